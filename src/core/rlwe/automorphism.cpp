// Galois automorphisms X -> X^galEl with key switching back to the
// evaluator's key: plain, hoisted, and hoisted-lazy (result modulo Q×P).
#include <algorithm>

#include "core/rlwe/evaluator.h"
#include "core/rlwe/evaluator_workspace.h"
#include "core/rlwe/gadget_product_core.h"
#include "core/rlwe/gadget_product_kernels.h"
#include "utils/errors.h"

namespace zelkfhe::rlwe {

namespace {

// Gives `to` its own MetaData object instead of sharing the pointer, so later changes to the
// output's flags do not reach the input. When both already point to the same object, or the source
// has none, nothing is written.
void copyMetaData(const Element<ring::Poly>& from, Element<ring::Poly>& to) {
  if (!from.MetaData || from.MetaData == to.MetaData) return;
  if (!to.MetaData) {
    to.MetaData = std::make_shared<MetaData>(*from.MetaData);
  } else {
    *to.MetaData = *from.MetaData;
  }
}

// opOut.Value[t] <- σ(tmp[t]) on rows 0 … level.
void permute(const ring::Ring& rQ, int level, bool isNTT, std::span<const uint64_t> index, uint64_t galEl,
             ring::Poly (&tmp)[2], Ciphertext& opOut) {
  // Must run out of place: the result is written to opOut.Value while tmp is still being read, so
  // the two may not share rows. In the NTT domain σ is a reordering of slots given by index; in
  // the coefficient domain the ring computes it from galEl, and index goes unused.
  const int N = rQ.N();
  for (size_t t = 0; t < 2; t++) {
    if (isNTT) {
      for (int u = 0; u <= level; u++)
        detail::GatherIndex(tmp[t].Coeffs[static_cast<size_t>(u)].data(), index.data(),
                            opOut.Value[t].Coeffs[static_cast<size_t>(u)].data(), static_cast<size_t>(N));
    } else {
      rQ.Automorphism(tmp[t], galEl, opOut.Value[t]);
    }
  }
}

// The NTT branch of permute writes N words per row through raw pointers, so short rows have to be
// caught before it runs.
void checkOutRows(const Ciphertext& ct, int level, int N) {
  for (const auto& p : ct.Value) {
    if (p.Level() < level) Fatal("level cannot be larger than max level");
    for (int u = 0; u <= level; u++)
      if (static_cast<int>(p.Coeffs[static_cast<size_t>(u)].size()) < N) Fatal("polynomial rows are too short");
  }
}

}  // namespace

// Key-switches c1 first, adds c0 to the first component, then applies σ to both sums. Because c0
// joins before the permutation, one pass per component is enough. ctIn's polynomials are last read
// before permute writes opOut, so both may be the same ciphertext.
void Evaluator::Automorphism(const Ciphertext& ctIn, uint64_t galEl, Ciphertext& opOut) const {
  if (ctIn.Degree() != 1 || opOut.Degree() != 1)
    throw Error("cannot apply Automorphism: input and output Ciphertext must be of degree 1");
  // X -> X^1 is the identity, so no Galois key is looked up and the key set need not hold one.
  if (galEl == 1) {
    if (&opOut != &ctIn) opOut.Copy(ctIn);
    return;
  }
  std::shared_ptr<const GaloisKey> evk;
  try {
    evk = CheckAndGetGaloisKey(galEl);
  } catch (const Error& e) {
    throw Error::Wrap("cannot apply Automorphism: ", e);
  }
  // The common level of input, output and key: no row is left unwritten.
  const int level = std::min({opOut.Level(), ctIn.Level(), evk->LevelQ()});
  // With opOut at level 5, ctIn at 3 and the key at 4, level is 3 and opOut drops to 3.
  if (opOut.Level() != level) opOut.Resize(opOut.Degree(), level);
  const ring::Ring rQ = params_.RingQ().AtLevel(level);
  checkOutRows(opOut, level, params_.N());
  const std::span<const uint64_t> index = automorphismIndex_->Find(galEl);
  const bool isNTT = ctIn.IsNTT();
  WorkspaceGuard ws(*this);
  gadgetProductInto(level, ctIn.Value[1], isNTT, *evk, ws->tmpQ[0], ws->tmpQ[1], *ws);
  rQ.Add(ws->tmpQ[0], ctIn.Value[0], ws->tmpQ[0]);
  permute(rQ, level, isNTT, index, galEl, ws->tmpQ, opOut);
  copyMetaData(ctIn, opOut);
}

// Same steps as Automorphism, but the decomposition of c1 comes from the caller, who can reuse it
// for several galEl. The level is the caller's choice too and is not lowered to fit ctIn or the
// key.
void Evaluator::AutomorphismHoisted(int level, const Ciphertext& ctIn, std::span<const ringqp::Poly> c1DecompQP,
                                    uint64_t galEl, Ciphertext& opOut) const {
  if (ctIn.Degree() != 1 || opOut.Degree() != 1)
    throw Error("cannot apply AutomorphismHoisted: input and output Ciphertext must be of degree 1");
  if (galEl == 1) {
    if (&opOut != &ctIn) opOut.Copy(ctIn);
    return;
  }
  std::shared_ptr<const GaloisKey> evk;
  try {
    evk = CheckAndGetGaloisKey(galEl);
  } catch (const Error& e) {
    throw Error::Wrap("cannot apply AutomorphismHoisted: ", e);
  }
  if (opOut.Level() != level) opOut.Resize(opOut.Degree(), level);
  const ring::Ring rQ = params_.RingQ().AtLevel(level);
  const std::span<const uint64_t> index = automorphismIndex_->Find(galEl);
  WorkspaceGuard ws(*this);
  // ctTmp wraps the workspace polynomials without copying their rows, so the gadget product lands
  // in ws->tmpQ, where the next lines read it. It borrows ctIn's metadata for the domain flag.
  Ciphertext ctTmp(Element<ring::Poly>(ctIn.MetaData, {ws->tmpQ[0], ws->tmpQ[1]}));
  GadgetProductHoisted(level, c1DecompQP, *evk, ctTmp);
  rQ.Add(ws->tmpQ[0], ctIn.Value[0], ws->tmpQ[0]);
  permute(rQ, level, ctIn.IsNTT(), index, galEl, ws->tmpQ, opOut);
  copyMetaData(ctIn, opOut);
}

// Leaves the result modulo Q×P and scaled by P, so that several results can be summed before one
// division by P. The permutation follows the domain flag of ctQP, which must be set beforehand, as
// its metadata is not written here.
void Evaluator::AutomorphismHoistedLazy(int levelQ, const Ciphertext& ctIn, std::span<const ringqp::Poly> c1DecompQP,
                                        uint64_t galEl, Element<ringqp::Poly>& ctQP) const {
  std::shared_ptr<const GaloisKey> evk;
  try {
    evk = CheckAndGetGaloisKey(galEl);
  } catch (const Error& e) {
    throw Error::Wrap("cannot apply AutomorphismHoistedLazy: ", e);
  }
  const int levelP = evk->LevelP();
  if (ctQP.LevelP() < levelP)
    throw Error(Sprintf("ctQP.LevelP()=%d < GaloisKey[%llu].LevelP()=%d", ctQP.LevelP(),
                        static_cast<unsigned long long>(galEl), levelP));
  const ring::Ring rQ = params_.RingQ().AtLevel(levelQ);
  // Without P moduli the P halves stay empty polynomials, and the P steps below are skipped.
  const bool hasP = levelP >= 0 && params_.RingP() != nullptr;
  WorkspaceGuard ws(*this);
  Element<ringqp::Poly> ctTmp(ctIn.MetaData, {ringqp::Poly(ws->tmpQ[0], hasP ? ws->accP[0] : ring::Poly()),
                                              ringqp::Poly(ws->tmpQ[1], hasP ? ws->accP[1] : ring::Poly())});
  try {
    GadgetProductHoistedLazy(levelQ, c1DecompQP, *evk, ctTmp);
  } catch (const Error& e) {
    Fatal(std::string("eval.GadgetProductHoistedLazy: ") + e.what());
  }
  const std::span<const uint64_t> index = automorphismIndex_->Find(galEl);
  auto perm = [&](const ringqp::Poly& in, ringqp::Poly& out) {
    if (ctQP.IsNTT()) {
      rQ.AutomorphismNTTWithIndex(in.Q, index, out.Q);
      if (hasP) params_.RingP()->AtLevel(levelP).AutomorphismNTTWithIndex(in.P, index, out.P);
    } else {
      rQ.Automorphism(in.Q, galEl, out.Q);
      if (hasP) params_.RingP()->AtLevel(levelP).Automorphism(in.P, galEl, out.P);
    }
  };
  // The second component goes out first because its Q half then serves as scratch for P·c0.
  // Swapping this with the block below would destroy the result before it is permuted.
  perm(ctTmp.Value[1], ctQP.Value[1]);
  if (hasP) {
    // The gadget product carries a factor P, so c0 is multiplied by P to match: (P·c0 + P·x) / P =
    // c0 + x. Only the Q half needs the addition, because P·c0 is 0 modulo the primes of P.
    rQ.MulScalarBigint(ctIn.Value[0], params_.RingP()->AtLevel(levelP).Modulus(), ctTmp.Value[1].Q);
    rQ.Add(ctTmp.Value[0].Q, ctTmp.Value[1].Q, ctTmp.Value[0].Q);
  } else {
    rQ.Add(ctTmp.Value[0].Q, ctIn.Value[0], ctTmp.Value[0].Q);
  }
  perm(ctTmp.Value[0], ctQP.Value[0]);
}

}  // namespace zelkfhe::rlwe
