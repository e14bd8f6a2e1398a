// Gadget product: decomposition of a polynomial into digits, multiplication
// by the rows of a gadget ciphertext, accumulation and mod-down.
#include <algorithm>

#include "core/rlwe/evaluator.h"
#include "core/rlwe/evaluator_workspace.h"
#include "core/rlwe/gadget_product_core.h"
#include "core/rlwe/gadget_product_kernels.h"
#include "ring/modular_reduction.h"
#include "ring/ntt.h"
#include "ring/subring.h"
#include "ring/vec_ops.h"
#include "utils/errors.h"

namespace zelkfhe::rlwe {

namespace detail {

namespace {

inline std::span<const uint64_t> cs(const uint64_t* p, int n) { return {p, static_cast<size_t>(n)}; }
inline std::span<uint64_t> ms(uint64_t* p, int n) { return {p, static_cast<size_t>(n)}; }

// Keeps the low w bits, so w = 3 gives 7. Widths of 0 and of 64 or more give all ones, meaning the
// whole word is one digit, and avoid a shift that C++ leaves undefined.
uint64_t digitMask(int w) { return (w <= 0 || w >= 64) ? ~uint64_t{0} : ((uint64_t{1} << w) - 1); }

// Centred residue c of modulus s written modulo q (s/2 counts as negative).
inline void centredDigit(const uint64_t* src, uint64_t s, uint64_t* dst, const ring::SubRing& sr, int N) {
  // With s = 7 and q = 5, half is 3: c = 2 stays 2, while c = 3 stands for -4 and becomes 5 - 4 =
  // 1. When s - c is a multiple of q, t is 0 and the result is q itself, so outputs lie in [0, q]
  // and not strictly below q.
  const uint64_t half = s >> 1;
  const uint64_t q = sr.Modulus;
  const auto& u = sr.BRedConstant;
  for (int x = 0; x < N; x++) {
    const uint64_t c = src[x];
    if (c >= half) {
      const uint64_t t = ring::BRedAdd(s - c, q, u);
      dst[x] = q - t;
    } else {
      dst[x] = ring::BRedAdd(c, q, u);
    }
  }
}

// Every entry the product reads has two polynomials with rows of N words at
// the levels used (a key or RGSW ciphertext of other parameters would
// otherwise be read out of bounds).
void checkGadget(const GadgetCiphertext& g, int levelQ, int levelP, int N) {
  // RunBitDecomp uses one gadget row per Q modulus, hence levelQ + 1 rows are needed. Extra rows
  // are accepted and ignored.
  if (static_cast<int>(g.Value.size()) <= levelQ) Fatal("gadget ciphertext does not match the parameters");
  auto rowsOk = [N](const ring::Poly& p, int level) {
    // The level test comes first so that the loop below indexes existing rows.
    if (p.Level() < level) return false;
    for (int u = 0; u <= level; u++)
      if (static_cast<int>(p.Coeffs[static_cast<size_t>(u)].size()) < N) return false;
    return true;
  };
  for (int i = 0; i <= levelQ; i++) {
    const auto& row = g.Value[static_cast<size_t>(i)];
    if (row.empty()) Fatal("gadget ciphertext does not match the parameters");
    for (const VectorQP& e : row) {
      if (e.size() < 2) Fatal("gadget ciphertext does not match the parameters");
      for (size_t t = 0; t < 2; t++)
        if (!rowsOk(e[t].Q, levelQ) || (levelP >= 0 && !rowsOk(e[t].P, levelP)))
          Fatal("gadget ciphertext does not match the parameters");
    }
  }
}

}  // namespace

// The 64-bit path applies to a single Q modulus without P, so row 0 is the one row that matters.
// The widest half sets cols, and the exactness test then decides from the modulus, that digit
// count and the number of halves whether the sums can stay in 64 bits.
bool BitDecompUsesLazy64(const Parameters& params, const BitDecompJob& job) {
  if (!job.allowLazy64 || job.levelQ != 0 || job.levelP != -1) return false;
  size_t cols = 0;
  for (int h = 0; h < job.halves; h++) {
    if (job.g[h]->Value.empty()) return false;
    cols = std::max(cols, job.g[h]->Value[0].size());
  }
  return Evaluator::Lazy64GadgetProductIsExact(params.RingQ().SubRingAt(0).Modulus, static_cast<int>(cols), job.halves);
}

// Expects coefficient-form inputs, with in[h][i] holding residues modulo the i-th Q modulus, and
// leaves the results in the NTT domain. Products from all halves go into the same pair of outputs.
// The digit width comes from g[0] and is applied to every half, so the halves must share it.
void RunBitDecomp(const Parameters& params, const BitDecompJob& job, Workspace& ws) {
  const ring::Ring& rQ = params.RingQ();
  const ring::Ring* rP = params.RingP();
  const int N = params.N();
  const int levelQ = job.levelQ;
  const int levelP = job.levelP;
  const int w = job.g[0]->BaseTwoDecomposition;
  const uint64_t mask = digitMask(w);
  // Runs before either path, because from here on the key rows are handled as raw pointers that
  // carry no length.
  for (int h = 0; h < job.halves; h++) checkGadget(*job.g[h], levelQ, levelP, N);

  if (BitDecompUsesLazy64(params, job)) {
    // Every digit is transformed first, then one fused pass accumulates all
    // products in registers and reduces once per coefficient.
    const ring::SubRing& s = rQ.SubRingAt(0);
    const uint64_t q = s.Modulus;
    const bool small = (q >> 29) == 0;  // 8q < 2^32: 32x32-bit products suffice
    size_t count = 0;
    for (int h = 0; h < job.halves; h++) count += job.g[h]->Value[0].size();
    // Digits of all halves are alive at once for the single accumulation pass, so the storage is
    // sized to their total before any pointer into it is taken.
    ws.EnsureDigits(count);
    size_t m = 0;
    for (int h = 0; h < job.halves; h++) {
      const GadgetCiphertext& g = *job.g[h];
      const uint64_t* src = job.in[h][0];
      const auto& row = g.Value[0];
      const size_t m0 = m;
      // splitPtr restarts at 0 for each half while the digit rows continue at m0, so the second
      // half does not overwrite digits of the first.
      for (size_t j = 0; j < row.size(); j++) ws.splitPtr[j] = ws.digits[m0 + j].data();
      // The quick splitter is used while the largest shift, (columns - 1)·w, stays below 64. With
      // w = 16, four columns shift by at most 48 and qualify; five would reach 64 and go through
      // MaskVec. Width 0 also goes there, with shift 0 and a full mask, which copies the input.
      if (w != 0 && static_cast<int64_t>(row.size() - 1) * w < 64) {
        SplitDigits(src, w, mask, static_cast<int>(row.size()), ws.splitPtr.data(), static_cast<size_t>(N));
      } else {
        for (size_t j = 0; j < row.size(); j++)
          ring::MaskVec(cs(src, N), w == 0 ? 0 : static_cast<int>(j) * w, mask, ms(ws.splitPtr[j], N));
      }
      for (size_t j = 0; j < row.size(); j++, m++) {
        uint64_t* dst = ws.digits[m].data();
        s.NTTLazy(cs(dst, N), ms(dst, N));
        ws.dPtr[m] = dst;
        ws.k0Ptr[m] = row[j][0].Q.Coeffs[0].data();
        ws.k1Ptr[m] = row[j][1].Q.Coeffs[0].data();
      }
    }
    // Digit m is paired with polynomials 0 and 1 of its own key entry, giving the two output sums.
    // The path ends here because it is taken just when there is no P part to compute.
    DotLazy2IMForm(ws.dPtr.data(), ws.k0Ptr.data(), ws.k1Ptr.data(), static_cast<int>(count), job.outQ[0][0],
                   job.outQ[1][0], static_cast<size_t>(N), q, s.MRedConstant, small);
    return;
  }

  // General case, one modulus at a time: every digit is transformed modulo
  // that modulus, then one fused pass accumulates the exact 128-bit sums of
  // products and Montgomery-reduces once per coefficient (equal to the sum of
  // per-product Montgomery reductions after the final reduction).
  const bool hasP = levelP >= 0 && rP != nullptr;
  // Centring concerns whole RNS residues. Base-2 digits are non-negative bit slices and are used
  // as they are.
  const bool centred = (w == 0) && job.centredWhenW0;
  size_t count = 0;
  for (int h = 0; h < job.halves; h++)
    for (int i = 0; i <= levelQ; i++) count += job.g[h]->Value[static_cast<size_t>(i)].size();
  ws.EnsureDigits(count);
  // The digits are split again for every target modulus, because the in-place transform below
  // overwrites them. In exchange, the scratch needs one row per digit and not one per digit and
  // modulus.
  auto runModulus = [&](const ring::SubRing& s, bool isP, int u, uint64_t* o0, uint64_t* o1) {
    size_t m = 0;
    for (int h = 0; h < job.halves; h++) {
      const GadgetCiphertext& g = *job.g[h];
      for (int i = 0; i <= levelQ; i++) {
        const uint64_t qi = rQ.SubRingAt(i).Modulus;
        const auto& row = g.Value[static_cast<size_t>(i)];
        const uint64_t* src = job.in[h][i];
        const size_t C = row.size();
        for (size_t j = 0; j < C; j++) ws.splitPtr[j] = ws.digits[m + j].data();
        // Upper bound on a digit, used below to decide on a reduction. With w = 0 the mask is all
        // ones, so the bound is qi - 1; with w = 8 it is 255 unless qi is smaller.
        uint64_t maxDigit = std::min(mask, qi - 1);
        if (centred) {
          for (size_t j = 0; j < C; j++) centredDigit(src, qi, ws.splitPtr[j], s, N);
          // centredDigit has already reduced modulo the target and can return the modulus itself,
          // so this bound is inclusive and stays under the threshold below.
          maxDigit = s.Modulus;
        } else if (w == 0) {
          // The copied residues are still relative to qi and may exceed the target modulus.
          for (size_t j = 0; j < C; j++) std::copy(src, src + N, ws.splitPtr[j]);
        } else if (static_cast<int64_t>(C - 1) * w < 64) {
          SplitDigits(src, w, mask, static_cast<int>(C), ws.splitPtr.data(), static_cast<size_t>(N));
        } else {
          for (size_t j = 0; j < C; j++)
            ring::MaskVec(cs(src, N), static_cast<int>(j) * w, mask, ms(ws.splitPtr[j], N));
        }
        for (size_t j = 0; j < C; j++, m++) {
          uint64_t* dst = ws.digits[m].data();
          // Digits below four times the modulus go into the lazy transform as they are. A 50-bit
          // qi against a 40-bit target can exceed that bound, so the row is reduced first; an
          // 8-bit digit against the same target is not.
          if (maxDigit >= 4 * s.Modulus) ring::reducevec(cs(dst, N), ms(dst, N), s.Modulus, s.BRedConstant);
          s.NTTLazy(cs(dst, N), ms(dst, N));
          const VectorQP& e = row[j];
          ws.dPtr[m] = dst;
          // The key row must belong to the modulus of this run: index u counts within Q or within
          // P depending on isP. Keys are in Montgomery form and digits are not, so one Montgomery
          // reduction of a product yields the plain product.
          ws.k0Ptr[m] = (isP ? e[0].P : e[0].Q).Coeffs[static_cast<size_t>(u)].data();
          ws.k1Ptr[m] = (isP ? e[1].P : e[1].Q).Coeffs[static_cast<size_t>(u)].data();
        }
      }
    }
    DotLazy2MRed128(ws.dPtr.data(), ws.k0Ptr.data(), ws.k1Ptr.data(), static_cast<int>(count), o0, o1,
                    static_cast<size_t>(N), s.Modulus, s.MRedConstant, s.BRedConstant);
  };
  // Output rows are written modulus by modulus, while later runs still read the input rows of
  // every i. The input rows must therefore not share storage with outQ or outP.
  for (int u = 0; u <= levelQ; u++) runModulus(rQ.SubRingAt(u), false, u, job.outQ[0][u], job.outQ[1][u]);
  if (hasP)
    for (int u = 0; u <= levelP; u++) runModulus(rP->SubRingAt(u), true, u, job.outP[0][u], job.outP[1][u]);
}

}  // namespace detail

namespace {

void fillRows(const ring::Poly& p, int level, std::vector<const uint64_t*>& out) {
  for (int u = 0; u <= level; u++) out[static_cast<size_t>(u)] = p.Coeffs[static_cast<size_t>(u)].data();
}
void fillRows(ring::Poly& p, int level, std::vector<uint64_t*>& out) {
  for (int u = 0; u <= level; u++) out[static_cast<size_t>(u)] = p.Coeffs[static_cast<size_t>(u)].data();
}

// Must precede fillRows for caller-supplied polynomials, since the pointer tables keep no row
// lengths.
void checkRows(const ring::Poly& p, int level, int N) {
  if (p.Level() < level) Fatal("level cannot be larger than max level");
  for (int u = 0; u <= level; u++)
    if (static_cast<int>(p.Coeffs[static_cast<size_t>(u)].size()) < N) Fatal("polynomial rows are too short");
}

}  // namespace

namespace detail {
// Handles gadget ciphertexts with at most one P modulus. The input is brought to coefficient form,
// RunBitDecomp accumulates in the NTT domain, the P part is divided out there, and the outputs are
// transformed back if the caller works in coefficient form.
void GadgetProductSingle(const Evaluator& ev, const Parameters& params, int levelQ, int levelP, const ring::Poly& cx,
                         bool isNTT, const GadgetCiphertext& g, ring::Poly& out0, ring::Poly& out1,
                         detail::Workspace& ws) {
  const ring::Ring rQ = params.RingQ().AtLevel(levelQ);
  const int N = params.N();
  checkRows(cx, levelQ, N);
  checkRows(out0, levelQ, N);
  checkRows(out1, levelQ, N);
  // Digits are taken from coefficients, so an NTT input must be inverted first. That copy in
  // inv[0] also lets cx share storage with an output.
  if (isNTT) {
    for (int u = 0; u <= levelQ; u++)
      rQ.SubRingAt(u).INTT(cx.Coeffs[static_cast<size_t>(u)], ws.inv[0].Coeffs[static_cast<size_t>(u)]);
    fillRows(ws.inv[0], levelQ, ws.inPtr[0]);
  } else {
    // Here the caller's own rows are read during the product, so cx must not share storage with
    // out0 or out1.
    fillRows(cx, levelQ, ws.inPtr[0]);
  }
  fillRows(out0, levelQ, ws.outQ[0]);
  fillRows(out1, levelQ, ws.outQ[1]);
  detail::BitDecompJob job;
  job.levelQ = levelQ;
  job.levelP = levelP;
  job.halves = 1;
  job.in[0] = ws.inPtr[0].data();
  job.g[0] = &g;
  job.centredWhenW0 = true;
  job.outQ[0] = ws.outQ[0].data();
  job.outQ[1] = ws.outQ[1].data();
  // The P accumulators live in the workspace because the caller receives Q parts alone. With
  // levelP = -1 the outP pointers are not needed, as RunBitDecomp then skips the P run.
  if (levelP == 0) {
    fillRows(ws.accP[0], 0, ws.outP[0]);
    fillRows(ws.accP[1], 0, ws.outP[1]);
    job.outP[0] = ws.outP[0].data();
    job.outP[1] = ws.outP[1].data();
  }
  detail::RunBitDecomp(params, job, ws);
  if (levelP == 0) {
    // The gadget entries carry a factor P, and this division removes it. It works in place on the
    // Q part and must come before the inverse transform, since it expects NTT inputs.
    ev.ModDownQPtoQNTT(levelQ, 0, out0, ws.accP[0], out0);
    ev.ModDownQPtoQNTT(levelQ, 0, out1, ws.accP[1], out1);
  }
  if (!isNTT) {
    rQ.INTT(out0, out0);
    rQ.INTT(out1, out1);
  }
}
}  // namespace detail

void Evaluator::gadgetProductInto(int levelQ, const ring::Poly& cx, bool isNTT, const GadgetCiphertext& gadgetCt,
                                  ring::Poly& out0, ring::Poly& out1, detail::Workspace& ws) const {
  // A gadget ciphertext at a lower level than requested limits the product to the Q moduli it has.
  levelQ = std::min(levelQ, gadgetCt.LevelQ());
  const int levelP = gadgetCt.LevelP();
  // With at most one P modulus, a row covers one Q modulus and may be split into base-2 digits.
  // With more, a row covers a group of levelP + 1 moduli and needs a basis extension.
  if (levelP <= 0) {
    detail::GadgetProductSingle(*this, params_, levelQ, levelP, cx, isNTT, gadgetCt, out0, out1, ws);
    return;
  }
  // Multiple P moduli: the product is computed in the NTT domain and divided
  // by P there; a coefficient-form output is the inverse transform of that
  // (canonical) result.
  ring::Poly* outQ[2] = {&out0, &out1};
  ring::Poly* outP[2] = {&ws.accP[0], &ws.accP[1]};
  gadgetProductMultiplePLazy(levelQ, cx, isNTT, gadgetCt, outQ, outP, ws);
  const ring::Ring rQ = params_.RingQ().AtLevel(levelQ);
  for (size_t t = 0; t < 2; t++) {
    ModDownQPtoQNTT(levelQ, levelP, *outQ[t], *outP[t], *outQ[t]);
    if (!isNTT) rQ.INTT(*outQ[t], *outQ[t]);
  }
}

// The NTT flag of ct describes cx as well as the output, so the caller must set it to match the
// form of cx before the call.
void Evaluator::GadgetProduct(int levelQ, const ring::Poly& cx, const GadgetCiphertext& gadgetCt,
                              Ciphertext& ct) const {
  if (ct.Value.size() < 2) Fatal("GadgetProduct: output ciphertext must be of degree 1");
  WorkspaceGuard ws(*this);
  gadgetProductInto(levelQ, cx, ct.IsNTT(), gadgetCt, ct.Value[0], ct.Value[1], *ws);
}

// Stops before the division by P, leaving the result over Q×P so that a caller can add several
// products and call ModDown once. Unlike gadgetProductInto, levelQ is used as given and must not
// exceed the gadget ciphertext's level.
void Evaluator::GadgetProductLazy(int levelQ, const ring::Poly& cx, const GadgetCiphertext& gadgetCt,
                                  Element<ringqp::Poly>& ctQP) const {
  // The result has a P part as long as the key's, so the output must have room for it.
  if (ctQP.LevelP() < gadgetCt.LevelP())
    throw Error(Sprintf("ctQP.LevelP()=%d < gadgetCt.LevelP()=%d", ctQP.LevelP(), gadgetCt.LevelP()));
  const int levelP = gadgetCt.LevelP();
  if (levelP > 0) {
    WorkspaceGuard ws(*this);
    ring::Poly* outQ[2] = {&ctQP.Value[0].Q, &ctQP.Value[1].Q};
    ring::Poly* outP[2] = {&ctQP.Value[0].P, &ctQP.Value[1].P};
    gadgetProductMultiplePLazy(levelQ, cx, ctQP.IsNTT(), gadgetCt, outQ, outP, *ws);
  } else {
    WorkspaceGuard ws(*this);
    const int N = params_.N();
    const ring::Ring rQ = params_.RingQ().AtLevel(levelQ);
    checkRows(cx, levelQ, N);
    if (ctQP.IsNTT()) {
      for (int u = 0; u <= levelQ; u++)
        rQ.SubRingAt(u).INTT(cx.Coeffs[static_cast<size_t>(u)], ws->inv[0].Coeffs[static_cast<size_t>(u)]);
      fillRows(ws->inv[0], levelQ, ws->inPtr[0]);
    } else {
      fillRows(cx, levelQ, ws->inPtr[0]);
    }
    detail::BitDecompJob job;
    job.levelQ = levelQ;
    job.levelP = levelP;
    job.in[0] = ws->inPtr[0].data();
    job.g[0] = &gadgetCt;
    for (int t = 0; t < 2; t++) {
      checkRows(ctQP.Value[static_cast<size_t>(t)].Q, levelQ, N);
      fillRows(ctQP.Value[static_cast<size_t>(t)].Q, levelQ, ws->outQ[t]);
      job.outQ[t] = ws->outQ[t].data();
      if (levelP == 0) {
        checkRows(ctQP.Value[static_cast<size_t>(t)].P, 0, N);
        fillRows(ctQP.Value[static_cast<size_t>(t)].P, 0, ws->outP[t]);
        job.outP[t] = ws->outP[t].data();
      }
    }
    detail::RunBitDecomp(params_, job, *ws);
  }
  // Both branches leave their results in the NTT domain, so a coefficient-form output needs
  // inverse transforms of its Q and P parts.
  if (!ctQP.IsNTT()) {
    const ring::Ring rQ = params_.RingQ().AtLevel(levelQ);
    for (int t = 0; t < 2; t++) {
      rQ.INTT(ctQP.Value[static_cast<size_t>(t)].Q, ctQP.Value[static_cast<size_t>(t)].Q);
      if (levelP >= 0 && params_.RingP() != nullptr) {
        const ring::Ring rP = params_.RingP()->AtLevel(levelP);
        rP.INTT(ctQP.Value[static_cast<size_t>(t)].P, ctQP.Value[static_cast<size_t>(t)].P);
      }
    }
  }
}

// Sums digit i times row i over groups of levelP + 1 Q moduli. Column 0 is the one column read, so
// base-2 digits play no part here. Results stay in the NTT domain, undivided by P.
void Evaluator::gadgetProductMultiplePLazy(int levelQ, const ring::Poly& cx, bool isNTT,
                                           const GadgetCiphertext& gadgetCt, ring::Poly* const* outQ,
                                           ring::Poly* const* outP, detail::Workspace& wsr) const {
  const int levelP = gadgetCt.LevelP();
  const ring::Ring rQ = params_.RingQ().AtLevel(levelQ);
  if (params_.RingP() == nullptr) Fatal("level cannot be larger than max level");
  const ring::Ring rP = params_.RingP()->AtLevel(levelP);
  detail::Workspace* ws = &wsr;
  // The decomposition needs both forms: coefficients for the basis extension and NTT rows to copy.
  // One is the caller's polynomial, and inv[0] holds the other.
  const ring::Poly* cxNTT = &cx;
  const ring::Poly* cxInvNTT = &cx;
  if (isNTT) {
    rQ.INTT(cx, ws->inv[0]);
    cxInvNTT = &ws->inv[0];
  } else {
    rQ.NTT(cx, ws->inv[0]);
    cxNTT = &ws->inv[0];
  }
  const int B = params_.BaseRNSDecompositionVectorSize(levelQ, levelP);
  // Number of lazy terms that may be summed before a reduction. The margin is halved because lazy
  // terms are not fully reduced, and the floor of 1 keeps the modulo below from dividing by zero.
  const int64_t qiOverF = std::max<int64_t>(params_.QiOverflowMargin(levelQ) >> 1, 1);
  const int64_t piOverF = std::max<int64_t>(params_.PiOverflowMargin(levelP) >> 1, 1);
  for (int i = 0; i < B; i++) {
    DecomposeSingleNTT(levelQ, levelP, levelP + 1, i, *cxNTT, *cxInvNTT, ws->c2Q, ws->c2P);
    for (size_t t = 0; t < 2; t++) {
      const ringqp::Poly& k = gadgetCt.Value[static_cast<size_t>(i)][0][t];
      // The first digit overwrites the outputs, so callers need not clear them; later digits add
      // to them.
      if (i == 0) {
        rQ.MulCoeffsMontgomeryLazy(k.Q, ws->c2Q, *outQ[t]);
        rP.MulCoeffsMontgomeryLazy(k.P, ws->c2P, *outP[t]);
      } else {
        rQ.MulCoeffsMontgomeryLazyThenAddLazy(k.Q, ws->c2Q, *outQ[t]);
        rP.MulCoeffsMontgomeryLazyThenAddLazy(k.P, ws->c2P, *outP[t]);
      }
    }
    if (i % qiOverF == qiOverF - 1)
      for (size_t t = 0; t < 2; t++) rQ.Reduce(*outQ[t], *outQ[t]);
    if (i % piOverF == piOverF - 1)
      for (size_t t = 0; t < 2; t++) rP.Reduce(*outP[t], *outP[t]);
  }
  // Reduces the terms left since the last periodic reduction. With a limit of 4 and B = 6, the
  // loop reduced after i = 3 and terms 4 and 5 remain; with B = 8 it reduced after i = 7 and
  // nothing is left.
  if (B % qiOverF != 0)
    for (size_t t = 0; t < 2; t++) rQ.Reduce(*outQ[t], *outQ[t]);
  if (B % piOverF != 0)
    for (size_t t = 0; t < 2; t++) rP.Reduce(*outP[t], *outP[t]);
}

// Same accumulation as gadgetProductMultiplePLazy, but the digits arrive already extended and
// transformed, so one decomposition can serve many gadget ciphertexts. It also accepts keys
// without P, in which case rP is an empty ring and each use of it is guarded by hasP.
void Evaluator::gadgetProductMultiplePLazyHoisted(int levelQ, std::span<const ringqp::Poly> BuffQPDecompQP,
                                                  const GadgetCiphertext& gadgetCt, Element<ringqp::Poly>& ctQP) const {
  const int levelP = gadgetCt.LevelP();
  const ring::Ring rQ = params_.RingQ().AtLevel(levelQ);
  const bool hasP = levelP >= 0 && params_.RingP() != nullptr;
  const ring::Ring rP = hasP ? params_.RingP()->AtLevel(levelP) : ring::Ring();
  const int B = params_.BaseRNSDecompositionVectorSize(levelQ, levelP);
  if (static_cast<int>(BuffQPDecompQP.size()) < B) Fatal("GadgetProductHoisted: decomposition is too short");
  const int64_t qiOverF = std::max<int64_t>(params_.QiOverflowMargin(levelQ) >> 1, 1);
  const int64_t piOverF = hasP ? std::max<int64_t>(params_.PiOverflowMargin(levelP) >> 1, 1) : 1;
  for (int i = 0; i < B; i++) {
    const ringqp::Poly& d = BuffQPDecompQP[static_cast<size_t>(i)];
    for (size_t t = 0; t < 2; t++) {
      const ringqp::Poly& k = gadgetCt.Value[static_cast<size_t>(i)][0][t];
      if (i == 0) {
        rQ.MulCoeffsMontgomeryLazy(k.Q, d.Q, ctQP.Value[t].Q);
        if (hasP) rP.MulCoeffsMontgomeryLazy(k.P, d.P, ctQP.Value[t].P);
      } else {
        rQ.MulCoeffsMontgomeryLazyThenAddLazy(k.Q, d.Q, ctQP.Value[t].Q);
        if (hasP) rP.MulCoeffsMontgomeryLazyThenAddLazy(k.P, d.P, ctQP.Value[t].P);
      }
    }
    if (i % qiOverF == qiOverF - 1)
      for (size_t t = 0; t < 2; t++) rQ.Reduce(ctQP.Value[t].Q, ctQP.Value[t].Q);
    if (hasP && i % piOverF == piOverF - 1)
      for (size_t t = 0; t < 2; t++) rP.Reduce(ctQP.Value[t].P, ctQP.Value[t].P);
  }
  if (B % qiOverF != 0)
    for (size_t t = 0; t < 2; t++) rQ.Reduce(ctQP.Value[t].Q, ctQP.Value[t].Q);
  if (hasP && B % piOverF != 0)
    for (size_t t = 0; t < 2; t++) rP.Reduce(ctQP.Value[t].P, ctQP.Value[t].P);
}

void Evaluator::GadgetProductHoistedLazy(int levelQ, std::span<const ringqp::Poly> BuffQPDecompQP,
                                         const GadgetCiphertext& gadgetCt, Element<ringqp::Poly>& ctQP) const {
  // The accumulation reads column 0 alone, so a ciphertext with several base-2 columns would give
  // an incomplete sum.
  if (gadgetCt.BaseTwoDecomposition != 0) throw Error("method is unsupported for BaseTwoDecomposition != 0");
  if (ctQP.LevelP() < gadgetCt.LevelP())
    throw Error(Sprintf("ctQP.LevelP()=%d < gadgetCt.LevelP()=%d", ctQP.LevelP(), gadgetCt.LevelP()));
  gadgetProductMultiplePLazyHoisted(levelQ, BuffQPDecompQP, gadgetCt, ctQP);
  if (!ctQP.IsNTT()) {
    const int levelP = gadgetCt.LevelP();
    const ring::Ring rQ = params_.RingQ().AtLevel(levelQ);
    for (size_t t = 0; t < 2; t++) {
      rQ.INTT(ctQP.Value[t].Q, ctQP.Value[t].Q);
      if (levelP >= 0 && params_.RingP() != nullptr)
        params_.RingP()->AtLevel(levelP).INTT(ctQP.Value[t].P, ctQP.Value[t].P);
    }
  }
}

void Evaluator::GadgetProductHoisted(int levelQ, std::span<const ringqp::Poly> BuffQPDecompQP,
                                     const GadgetCiphertext& gadgetCt, Ciphertext& ct) const {
  if (ct.Value.size() < 2) Fatal("GadgetProductHoisted: output ciphertext must be of degree 1");
  WorkspaceGuard ws(*this);
  // ctQP takes its metadata from ct, so both carry the same NTT flag and ModDown converts between
  // forms in neither direction. The P parts use workspace rows.
  Element<ringqp::Poly> ctQP(ct.MetaData,
                             {ringqp::Poly(ct.Value[0], ws->accP[0]), ringqp::Poly(ct.Value[1], ws->accP[1])});
  if (gadgetCt.LevelP() < 0) {
    for (auto& v : ctQP.Value) v.P = ring::Poly();
  }
  // This entry point reports failure as fatal, so an Error thrown by the lazy product is turned
  // into one, with the callee's name in front.
  try {
    GadgetProductHoistedLazy(levelQ, BuffQPDecompQP, gadgetCt, ctQP);
  } catch (const Error& e) {
    Fatal(std::string("GadgetProductHoistedLazy: ") + e.what());
  }
  ModDown(levelQ, gadgetCt.LevelP(), ctQP, ct);
}

void Evaluator::DecomposeSingleNTT(int levelQ, int levelP, int nbPi, int i, const ring::Poly& c2NTT,
                                   const ring::Poly& c2InvNTT, ring::Poly& c2QiQ, ring::Poly& c2QiP) const {
  const ring::Ring rQ = params_.RingQ().AtLevel(levelQ);
  if (params_.RingP() == nullptr) Fatal("level cannot be larger than max level");
  const ring::Ring rP = params_.RingP()->AtLevel(levelP);
  decomposer_->DecomposeAndSplit(levelQ, levelP, nbPi, i, c2InvNTT, c2QiQ, c2QiP);
  // Digit i belongs to moduli p0idxst up to but excluding p0idxed; with nbPi = 2 and i = 1 these
  // are 2 and 3. Modulo those, the digit equals the input, so its NTT row is copied from c2NTT and
  // a transform is saved. The remaining rows come from the basis extension and must be
  // transformed.
  const int p0idxst = i * nbPi;
  const int p0idxed = p0idxst + nbPi;
  const int N = params_.N();
  for (int x = 0; x <= levelQ; x++) {
    auto dst = c2QiQ.Coeffs[static_cast<size_t>(x)].span().first(static_cast<size_t>(N));
    if (p0idxst <= x && x < p0idxed) {
      const auto src = c2NTT.Coeffs[static_cast<size_t>(x)].span().first(static_cast<size_t>(N));
      std::copy(src.begin(), src.end(), dst.begin());
    } else {
      rQ.SubRingAt(x).NTT(dst, dst);
    }
  }
  rP.NTT(c2QiP, c2QiP);
}

// Produces the digits that the hoisted products consume. The digit count B is derived from levelP
// while the grouping uses nbPi, so the two must agree; gadgetProductMultiplePLazy passes levelP +
// 1.
void Evaluator::DecomposeNTT(int levelQ, int levelP, int nbPi, const ring::Poly& c2, bool c2IsNTT,
                             std::span<ringqp::Poly> decompQP) const {
  const ring::Ring rQ = params_.RingQ().AtLevel(levelQ);
  WorkspaceGuard ws(*this);
  const ring::Poly* polyNTT = &c2;
  const ring::Poly* polyInvNTT = &c2;
  if (c2IsNTT) {
    rQ.INTT(c2, ws->inv[1]);
    polyInvNTT = &ws->inv[1];
  } else {
    rQ.NTT(c2, ws->inv[1]);
    polyNTT = &ws->inv[1];
  }
  const int B = params_.BaseRNSDecompositionVectorSize(levelQ, levelP);
  if (static_cast<int>(decompQP.size()) < B) Fatal("DecomposeNTT: decompQP is too short");
  for (int i = 0; i < B; i++)
    DecomposeSingleNTT(levelQ, levelP, nbPi, i, *polyNTT, *polyInvNTT, decompQP[static_cast<size_t>(i)].Q,
                       decompQP[static_cast<size_t>(i)].P);
}

void Evaluator::ModDownQPtoQNTT(int levelQ, int levelP, const ring::Poly& p1Q, const ring::Poly& p1P,
                                ring::Poly& p2Q) const {
  if (!basisExtender_) Fatal("level cannot be larger than max level");
  basisExtender_->ModDownQPtoQNTT(levelQ, levelP, p1Q, p1P, p2Q);
}

void Evaluator::ModDown(int levelQ, int levelP, const Element<ringqp::Poly>& ctQP, Ciphertext& ct) const {
  const ring::Ring rQ = params_.RingQ().AtLevel(levelQ);
  const bool qpNTT = ctQP.IsNTT();
  const bool ctNTT = ct.IsNTT();
  if (levelP != -1) {
    if (!basisExtender_) Fatal("level cannot be larger than max level");
    // A workspace of its own is taken here, so a caller's P accumulators, such as those of
    // GadgetProductHoisted, are not overwritten by the scratch rows used below.
    WorkspaceGuard ws(*this);
    const ring::Ring rP = params_.RingP()->AtLevel(levelP);
    for (size_t t = 0; t < 2; t++) {
      const ringqp::Poly& in = ctQP.Value[t];
      if (qpNTT && ctNTT) {
        basisExtender_->ModDownQPtoQNTT(levelQ, levelP, in.Q, in.P, ct.Value[t]);
      } else if (qpNTT) {
        // ctQP is const, so the inverse transforms go to scratch. Dividing in coefficient form
        // then gives the wanted output form without a forward transform.
        rQ.INTTLazy(in.Q, ws->accQ[0]);
        rP.INTTLazy(in.P, ws->c2P);
        basisExtender_->ModDownQPtoQ(levelQ, levelP, ws->accQ[0], ws->c2P, ct.Value[t]);
      } else {
        // Coefficient input is divided directly, and a forward transform follows just when ct is
        // in NTT form.
        basisExtender_->ModDownQPtoQ(levelQ, levelP, in.Q, in.P, ct.Value[t]);
        if (ctNTT) rQ.NTT(ct.Value[t], ct.Value[t]);
      }
    }
    return;
  }
  // Without P there is nothing to divide by, and the Q part is copied or changed to the form of
  // ct.
  for (size_t t = 0; t < 2; t++) {
    const ring::Poly& in = ctQP.Value[t].Q;
    if (qpNTT == ctNTT) {
      for (int u = 0; u <= levelQ; u++) {
        const auto& src = in.Coeffs[static_cast<size_t>(u)];
        auto& dst = ct.Value[t].Coeffs[static_cast<size_t>(u)];
        // When ct already holds these rows, the copy is skipped: std::copy does not allow the
        // destination to begin inside the source range.
        if (!src.SameArray(dst)) std::copy(src.begin(), src.end(), dst.begin());
      }
    } else if (qpNTT) {
      rQ.INTT(in, ct.Value[t]);
    } else {
      rQ.NTT(in, ct.Value[t]);
    }
  }
}

}  // namespace zelkfhe::rlwe
