// External product RLWE x RGSW on its three paths.
#include "core/rgsw/evaluator.h"

#include <algorithm>

#include "core/rlwe/evaluator_workspace.h"
#include "core/rlwe/gadget_product_core.h"
#include "utils/errors.h"

namespace zelkfhe::rgsw {

namespace {

// Rejects operands the row loops would overrun: both polynomials need rows 0 to level with at
// least N words each. Components beyond the second are not examined.
void checkRows(const rlwe::Ciphertext& ct, int level, int N) {
  if (ct.Value.size() < 2) Fatal("external product: ciphertext must be of degree 1");
  for (size_t t = 0; t < 2; t++) {
    if (ct.Value[t].Level() < level) Fatal("level cannot be larger than max level");
    for (int u = 0; u <= level; u++)
      if (static_cast<int>(ct.Value[t].Coeffs[static_cast<size_t>(u)].size()) < N)
        Fatal("polynomial rows are too short");
  }
}

// Looks at the first row of each half and takes the larger column count; an empty half counts as
// 0.
size_t maxColumns(const Ciphertext& op1) {
  size_t c = 0;
  for (const auto& g : op1.Value)
    if (!g.Value.empty()) c = std::max(c, g.Value[0].size());
  return c;
}

}  // namespace

Evaluator::Evaluator(const rlwe::ParameterProvider& params, std::shared_ptr<const rlwe::EvaluationKeySet> evk)
    : rlwe::Evaluator(params, std::move(evk)) {}

Evaluator Evaluator::WithKey(std::shared_ptr<const rlwe::EvaluationKeySet> evk) const {
  Evaluator e(*this);
  e.SetKey(std::move(evk));
  return e;
}

// With two or more P primes the digits are RNS digits and MultipleP applies. The 64-bit lazy path
// needs a single Q prime, no P, and sums that stay exact for that modulus, column count and two
// halves. Everything else, including one P prime, takes the general bit-decomposition path.
ExternalProductPath Evaluator::SelectExternalProductPath(const Ciphertext& op1) const {
  const int levelQ = op1.LevelQ();
  const int levelP = op1.LevelP();
  if (levelP >= 1) return ExternalProductPath::MultipleP;
  if (levelQ == 0 && levelP == -1 &&
      Lazy64GadgetProductIsExact(params_.RingQ().SubRingAt(0).Modulus, static_cast<int>(maxColumns(op1)), 2))
    return ExternalProductPath::Lazy64;
  return ExternalProductPath::SinglePAndBitDecomp;
}

void Evaluator::ExternalProduct(const rlwe::Ciphertext& op0, const Ciphertext& op1, rlwe::Ciphertext& opOut) const {
  ExternalProductOnPath(op0, op1, opOut, SelectExternalProductPath(op1));
}

// Lets the caller force a path, but each case first checks that the key suits it.
// SinglePAndBitDecomp accepts every key with at most one P prime, so it can also be forced on a
// key for which Lazy64 would be selected.
void Evaluator::ExternalProductOnPath(const rlwe::Ciphertext& op0, const Ciphertext& op1, rlwe::Ciphertext& opOut,
                                      ExternalProductPath path) const {
  switch (path) {
    case ExternalProductPath::Lazy64:
      if (SelectExternalProductPath(op1) != ExternalProductPath::Lazy64) Fatal("external product path not applicable");
      externalProductLazy64(op0, op1, opOut);
      return;
    case ExternalProductPath::SinglePAndBitDecomp:
      if (op1.LevelP() > 0) Fatal("external product path not applicable");
      externalProductSinglePAndBitDecomp(op0, op1, opOut);
      return;
    case ExternalProductPath::MultipleP:
      if (op1.LevelP() < 1) Fatal("external product path not applicable");
      externalProductMultipleP(op0, op1, opOut);
      return;
  }
  // Reached only for a value outside the enumeration, since every case returns.
  Fatal("external product path not applicable");
}

// Both base-2 paths: the inverse transforms of both input polynomials are
// taken first, so opOut may be op0 and the accumulation writes opOut's rows
// directly.
static void bitDecompExternalProduct(const rlwe::Evaluator& ev, const rlwe::Parameters& params,
                                     rlwe::detail::Workspace& ws, const rlwe::Ciphertext& op0, const Ciphertext& op1,
                                     rlwe::Ciphertext& opOut, bool lazy64) {
  const int levelQ = op1.LevelQ();
  const int levelP = op1.LevelP();
  const int N = params.N();
  const ring::Ring rQ = params.RingQ().AtLevel(levelQ);
  checkRows(op0, levelQ, N);
  checkRows(opOut, levelQ, N);
  // Both input polynomials are copied to the workspace in coefficient form before any output is
  // written. Op0's rows are read as NTT values here.
  for (size_t k = 0; k < 2; k++) {
    for (int u = 0; u <= levelQ; u++) {
      const size_t uu = static_cast<size_t>(u);
      rQ.SubRingAt(u).INTT(op0.Value[k].Coeffs[uu], ws.inv[k].Coeffs[uu]);
      ws.inPtr[k][uu] = ws.inv[k].Coeffs[uu].data();
    }
  }
  rlwe::detail::BitDecompJob job;
  job.levelQ = levelQ;
  job.levelP = levelP;
  // Two halves: polynomial k of op0 is multiplied by op1.Value[k], and both products go into the
  // same pair of outputs.
  job.halves = 2;
  job.centredWhenW0 = false;
  job.allowLazy64 = lazy64;
  for (size_t t = 0; t < 2; t++) {
    job.in[t] = ws.inPtr[t].data();
    job.g[t] = &op1.Value[t];
    for (int u = 0; u <= levelQ; u++)
      ws.outQ[t][static_cast<size_t>(u)] = opOut.Value[t].Coeffs[static_cast<size_t>(u)].data();
    job.outQ[t] = ws.outQ[t].data();
    // With one P prime the accumulation also has a P part, kept in the workspace until the
    // division by P below. Without P there is no such output to set.
    if (levelP == 0) {
      ws.outP[t][0] = ws.accP[t].Coeffs[0].data();
      job.outP[t] = ws.outP[t].data();
    }
  }
  rlwe::detail::RunBitDecomp(params, job, ws);
  // Divides by P in place, turning the sum over QP into the result over Q. With levelP = -1 the
  // rows of opOut are already final.
  if (levelP == 0)
    for (size_t t = 0; t < 2; t++) ev.ModDownQPtoQNTT(levelQ, 0, opOut.Value[t], ws.accP[t], opOut.Value[t]);
}

void Evaluator::externalProductLazy64(const rlwe::Ciphertext& op0, const Ciphertext& op1,
                                      rlwe::Ciphertext& opOut) const {
  WorkspaceGuard ws(*this);
  bitDecompExternalProduct(*this, params_, *ws, op0, op1, opOut, true);
}

void Evaluator::externalProductSinglePAndBitDecomp(const rlwe::Ciphertext& op0, const Ciphertext& op1,
                                                   rlwe::Ciphertext& opOut) const {
  WorkspaceGuard ws(*this);
  bitDecompExternalProduct(*this, params_, *ws, op0, op1, opOut, false);
}

// Splits each polynomial of op0 into RNS digits, multiplies every digit with the matching key row
// and accumulates over Q and P, then divides by P. Reductions are delayed as long as the overflow
// margins allow.
void Evaluator::externalProductMultipleP(const rlwe::Ciphertext& op0, const Ciphertext& op1,
                                         rlwe::Ciphertext& opOut) const {
  const int levelQ = op1.LevelQ();
  const int levelP = op1.LevelP();
  const int N = params_.N();
  checkRows(op0, levelQ, N);
  checkRows(opOut, levelQ, N);
  if (params_.RingP() == nullptr) Fatal("level cannot be larger than max level");
  const ring::Ring rQ = params_.RingQ().AtLevel(levelQ);
  const ring::Ring rP = params_.RingP()->AtLevel(levelP);
  WorkspaceGuard ws(*this);
  // Polynomial 1 of op0 is read after products of polynomial 0 have been accumulated, so outputs
  // sharing memory with either input must go to the workspace first. The crossed pairs matter as
  // well, since opOut may hold op0's polynomials swapped.
  const bool inPlace = op0.Value[0].Coeffs[0].SameArray(opOut.Value[0].Coeffs[0]) ||
                       op0.Value[1].Coeffs[0].SameArray(opOut.Value[1].Coeffs[0]) ||
                       op0.Value[0].Coeffs[0].SameArray(opOut.Value[1].Coeffs[0]) ||
                       op0.Value[1].Coeffs[0].SameArray(opOut.Value[0].Coeffs[0]);
  ring::Poly* outQ[2] = {inPlace ? &ws->accQ[0] : &opOut.Value[0], inPlace ? &ws->accQ[1] : &opOut.Value[1]};
  const int nbPi = levelP + 1;
  // Rounds (levelQ + 1) / (levelP + 1) up. For levelQ = 4 and levelP = 1, five Q primes in groups
  // of two give 6 / 2 = 3 digits.
  const int B = (levelQ + levelP + 1) / (levelP + 1);
  // The lower bound of 1 keeps the remainders below defined; a margin of 1 would otherwise shift
  // to 0. At 1, the sum is reduced after every digit.
  const int64_t qiOverF = std::max<int64_t>(params_.QiOverflowMargin(levelQ) >> 1, 1);
  const int64_t piOverF = std::max<int64_t>(params_.PiOverflowMargin(levelP) >> 1, 1);
  int64_t reduce = 0;
  for (size_t k = 0; k < 2; k++) {
    const ring::Poly* c2NTT = &op0.Value[k];
    const ring::Poly* c2InvNTT = &op0.Value[k];
    // The decomposition needs the polynomial in both forms, so the one op0 does not have is
    // computed into inv[0]. That buffer is free again when k moves on.
    if (op0.IsNTT()) {
      rQ.INTT(op0.Value[k], ws->inv[0]);
      c2InvNTT = &ws->inv[0];
    } else {
      rQ.NTT(op0.Value[k], ws->inv[0]);
      c2NTT = &ws->inv[0];
    }
    for (int i = 0; i < B; i++) {
      DecomposeSingleNTT(levelQ, levelP, nbPi, i, *c2NTT, *c2InvNTT, ws->c2Q, ws->c2P);
      for (size_t t = 0; t < 2; t++) {
        const ringqp::Poly& g = op1.Value[k].Value[static_cast<size_t>(i)][0][t];
        // The very first product overwrites the accumulators, which therefore need no clearing.
        // All later ones, including those of the second polynomial, add to them.
        if (k == 0 && i == 0) {
          rQ.MulCoeffsMontgomeryLazy(g.Q, ws->c2Q, *outQ[t]);
          rP.MulCoeffsMontgomeryLazy(g.P, ws->c2P, ws->accP[t]);
        } else {
          rQ.MulCoeffsMontgomeryLazyThenAddLazy(g.Q, ws->c2Q, *outQ[t]);
          rP.MulCoeffsMontgomeryLazyThenAddLazy(g.P, ws->c2P, ws->accP[t]);
        }
      }
      // The counter runs across both polynomials because they share the accumulators. With qiOverF
      // = 4 and B = 3 there are six additions: the fourth triggers a reduction here, and the last
      // two are left for the final reduction after the loops.
      if (reduce % qiOverF == qiOverF - 1)
        for (size_t t = 0; t < 2; t++) rQ.Reduce(*outQ[t], *outQ[t]);
      if (reduce % piOverF == piOverF - 1)
        for (size_t t = 0; t < 2; t++) rP.Reduce(ws->accP[t], ws->accP[t]);
      reduce++;
    }
  }
  // Skipped when the last digit has just triggered a reduction. Q and P have separate margins and
  // are therefore tested separately.
  if (reduce % qiOverF != 0)
    for (size_t t = 0; t < 2; t++) rQ.Reduce(*outQ[t], *outQ[t]);
  if (reduce % piOverF != 0)
    for (size_t t = 0; t < 2; t++) rP.Reduce(ws->accP[t], ws->accP[t]);
  // In the aliased case this is the first write to opOut, at a point where op0 is no longer read.
  for (size_t t = 0; t < 2; t++) ModDownQPtoQNTT(levelQ, levelP, *outQ[t], ws->accP[t], opOut.Value[t]);
}

}  // namespace zelkfhe::rgsw
