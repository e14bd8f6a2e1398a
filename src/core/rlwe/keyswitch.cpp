// Key switching with an explicit evaluation key (also between ring degrees),
// relinearization and ring-degree switching.
#include <algorithm>

#include "core/rlwe/evaluator.h"
#include "core/rlwe/evaluator_workspace.h"
#include "core/rlwe/gadget_product_core.h"
#include "ring/ntt.h"
#include "ring/subring.h"
#include "ring/vec_ops.h"
#include "utils/errors.h"

namespace zelkfhe::rlwe {

namespace {

// Does nothing when from has no metadata or both elements already share one object. An element
// without metadata gets a fresh copy, so later changes to from do not reach it; otherwise the
// existing object is overwritten in place, and other holders of that object see the new values.
void copyMetaData(const Element<ring::Poly>& from, Element<ring::Poly>& to) {
  if (!from.MetaData || from.MetaData == to.MetaData) return;
  if (!to.MetaData) {
    to.MetaData = std::make_shared<MetaData>(*from.MetaData);
  } else {
    *to.MetaData = *from.MetaData;
  }
}

// Copies rows 0 to level, taking the length from dst, so each source row must be at least as long.
// A row that is already the same array is skipped, because std::copy must not be given a
// destination that starts inside its source range.
void copyRows(const ring::Poly& src, int level, ring::Poly& dst) {
  for (int u = 0; u <= level; u++) {
    const auto& s = src.Coeffs[static_cast<size_t>(u)];
    auto& d = dst.Coeffs[static_cast<size_t>(u)];
    if (!s.SameArray(d)) std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(d.size()), d.begin());
  }
}

// Large-to-small switch of the rows opOut has, with a scratch row of NIn words.
void switchDownNTT(const ring::Poly* const* in, const ring::Ring& ringQLargeDim, Ciphertext& opOut,
                   std::span<uint64_t> scratch) {
  // Each row leaves the NTT domain, keeps one coefficient in gap, and is transformed again at
  // degree NOut. With NIn = 8 and NOut = 2 the gap is 4, and coefficients 0 and 4 survive. The
  // forward transform takes the large ring's root table, so it relies on that table's leading
  // entries serving the smaller degree.
  const int NIn = in[0]->N();
  const int NOut = opOut.Value[0].N();
  const int gap = NIn / NOut;
  const bool ci = ringQLargeDim.Type() == ring::Type::ConjugateInvariant;
  for (size_t i = 0; i < opOut.Value.size(); i++) {
    for (size_t j = 0; j < opOut.Value[i].Coeffs.size(); j++) {
      const ring::SubRing& s = ringQLargeDim.SubRingAt(static_cast<int>(j));
      s.INTT(in[i]->Coeffs[j], scratch);
      auto out = opOut.Value[i].Coeffs[j].span().first(static_cast<size_t>(NOut));
      for (int k = 0; k < NOut; k++) out[static_cast<size_t>(k)] = scratch[static_cast<size_t>(k * gap)];
      if (ci) {
        ring::NTTConjugateInvariant(out, out, NOut, s.Modulus, s.MRedConstant, s.BRedConstant,
                                    s.NTTTable->RootsForward);
      } else {
        ring::NTTStandard(out, out, NOut, s.Modulus, s.MRedConstant, s.BRedConstant, s.NTTTable->RootsForward);
      }
    }
  }
}

}  // namespace

// Shrinking needs ringQLargeDim to leave and re-enter the NTT domain; growing or equal degrees map
// the values directly, so callers may pass null there. The loops follow opOut, so polynomials that
// ctIn has beyond opOut's count are ignored.
void SwitchCiphertextRingDegreeNTT(const Ciphertext& ctIn, const ring::Ring* ringQLargeDim, Ciphertext& opOut) {
  const int NIn = ctIn.Value.empty() ? 0 : ctIn.Value[0].N();
  const int NOut = opOut.Value.empty() ? 0 : opOut.Value[0].N();
  if (NOut < NIn) {
    if (ringQLargeDim == nullptr) Fatal("SwitchCiphertextRingDegreeNTT: ringQLargeDim cannot be nil");
    std::vector<uint64_t> scratch(static_cast<size_t>(NIn));
    std::vector<const ring::Poly*> in;
    for (const auto& p : ctIn.Value) in.push_back(&p);
    if (in.size() < opOut.Value.size()) Fatal("SwitchCiphertextRingDegreeNTT: ctIn has too few polynomials");
    switchDownNTT(in.data(), *ringQLargeDim, opOut, scratch);
  } else {
    for (size_t i = 0; i < opOut.Value.size(); i++)
      ring::MapSmallDimensionToLargerDimensionNTT(ctIn.Value[i], opOut.Value[i]);
  }
  copyMetaData(ctIn, opOut);
}

// Coefficient-domain counterpart, which only moves words. For NIn = 4 and NOut = 16, gapIn is 4,
// and src[0..3] lands in dst[0], dst[4], dst[8] and dst[12]. The words in between are not written,
// so a caller that grows the degree must zero opOut first.
void SwitchCiphertextRingDegree(const Ciphertext& ctIn, Ciphertext& opOut) {
  const int NIn = ctIn.Value.empty() ? 0 : ctIn.Value[0].N();
  const int NOut = opOut.Value.empty() ? 0 : opOut.Value[0].N();
  int gapIn = 1, gapOut = 1;
  if (NIn > NOut) {
    gapOut = NIn / NOut;
  } else if (NIn > 0) {
    gapIn = NOut / NIn;
  }
  for (size_t i = 0; i < opOut.Value.size(); i++) {
    for (size_t j = 0; j < opOut.Value[i].Coeffs.size(); j++) {
      const auto& src = ctIn.Value[i].Coeffs[j];
      auto& dst = opOut.Value[i].Coeffs[j];
      for (int w0 = 0, w1 = 0; w0 < NOut; w0 += gapIn, w1 += gapOut)
        dst[static_cast<size_t>(w0)] = src[static_cast<size_t>(w1)];
    }
  }
  copyMetaData(ctIn, opOut);
}

void Evaluator::applyEvaluationKey(int level, const Ciphertext& ctIn, const EvaluationKey& evk, ring::Poly& out0,
                                   ring::Poly& out1, detail::Workspace& ws) const {
  const ring::Ring rQ = params_.RingQ().AtLevel(level);
  // The gadget product consumes ctIn.Value[1] before the outputs are
  // written, so ctIn and the outputs may be the same polynomials.
  gadgetProductInto(level, ctIn.Value[1], ctIn.IsNTT(), evk, ws.tmpQ[0], ws.tmpQ[1], ws);
  // The product pair stands in for ctIn.Value[1] under the new key, so only its first half is
  // combined with ctIn.Value[0]; the second half becomes out1 unchanged.
  rQ.Add(ctIn.Value[0], ws.tmpQ[0], out0);
  copyRows(ws.tmpQ[1], level, out1);
}

// The key works at the evaluator's degree N, which must be the larger of the two degrees. A small
// input is therefore embedded before the key is applied, and a small output is extracted
// afterwards.
void Evaluator::ApplyEvaluationKey(const Ciphertext& ctIn, const EvaluationKey& evk, Ciphertext& opOut) const {
  if (ctIn.Degree() != 1 || opOut.Degree() != 1)
    throw Error("cannot ApplyEvaluationKey: input and output Ciphertext must be of degree 1");
  const int NIn = ctIn.Value[0].N();
  const int NOut = opOut.Value[0].N();
  const int N = params_.N();
  if (NIn < NOut && NOut != N)
    throw Error("cannot ApplyEvaluationKey: opOut ring degree does not match evaluator params ring degree");
  if (NIn > NOut && NIn != N)
    throw Error("cannot ApplyEvaluationKey: ctIn ring degree does not match evaluator params ring degree");
  // Work at the common level of input, output and key, so that no row of the
  // result is left unwritten.
  const int level = std::min({ctIn.Level(), opOut.Level(), evk.LevelQ()});
  const ring::Ring ringQLargeDim = params_.RingQ().AtLevel(level);
  if (opOut.Level() > level) opOut.Resize(1, level);
  WorkspaceGuard ws(*this);
  if (NIn < NOut) {
    if (ctIn.IsNTT()) {
      SwitchCiphertextRingDegreeNTT(ctIn, nullptr, opOut);
    } else {
      // SwitchCiphertextRingDegree writes only every gapIn-th word, so stale values would
      // otherwise remain between them.
      for (auto& p : opOut.Value) p.Zero();
      SwitchCiphertextRingDegree(ctIn, opOut);
    }
    // opOut is input and output here. The degree switch has already copied ctIn's metadata into
    // it, which applyEvaluationKey needs because it asks its input for the NTT flag.
    applyEvaluationKey(level, opOut, evk, opOut.Value[0], opOut.Value[1], *ws);
  } else if (NIn > NOut) {
    // The result still has degree N and does not fit opOut, so it is built in accQ, which is
    // separate from the tmpQ pair that applyEvaluationKey uses itself.
    applyEvaluationKey(level, ctIn, evk, ws->accQ[0], ws->accQ[1], *ws);
    if (ctIn.IsNTT()) {
      const ring::Poly* tmp[2] = {&ws->accQ[0], &ws->accQ[1]};
      switchDownNTT(tmp, ringQLargeDim, opOut, ws->cw.span());
    } else {
      Ciphertext ctTmp(Element<ring::Poly>(ctIn.MetaData, {ws->accQ[0].View(level), ws->accQ[1].View(level)}));
      SwitchCiphertextRingDegree(ctTmp, opOut);
    }
  } else {
    applyEvaluationKey(level, ctIn, evk, opOut.Value[0], opOut.Value[1], *ws);
  }
  // Needed for equal degrees and for the NTT shrink, where no earlier step has copied the
  // metadata.
  copyMetaData(ctIn, opOut);
}

// Turns (c0, c1, c2) into (c0 + t0, c1 + t1), where (t0, t1) is the gadget product of c2 with the
// key from s^2 to s.
void Evaluator::Relinearize(const Ciphertext& ctIn, Ciphertext& opOut) const {
  if (ctIn.Degree() != 2)
    throw Error(Sprintf("cannot relinearize: ctIn.Degree() should be 2 but is %d", ctIn.Degree()));
  std::shared_ptr<const RelinearizationKey> rlk;
  try {
    rlk = CheckAndGetRelinearizationKey();
  } catch (const Error& e) {
    throw Error::Wrap("cannot relinearize: ", e);
  }
  const int level = std::min({ctIn.Level(), opOut.Level(), rlk->LevelQ()});
  const ring::Ring rQ = params_.RingQ().AtLevel(level);
  WorkspaceGuard ws(*this);
  // The product goes to the workspace before opOut is resized or written, so c2 is already
  // consumed when opOut is ctIn itself.
  gadgetProductInto(level, ctIn.Value[2], ctIn.IsNTT(), *rlk, ws->tmpQ[0], ws->tmpQ[1], *ws);
  if (opOut.Value.size() < 2) opOut.Resize(1, level);
  if (opOut.Level() > level) opOut.Resize(opOut.Degree(), level);
  rQ.Add(ctIn.Value[0], ws->tmpQ[0], opOut.Value[0]);
  rQ.Add(ctIn.Value[1], ws->tmpQ[1], opOut.Value[1]);
  // Drops the third polynomial that an output of degree 2 still carries, once both sums are done.
  opOut.Resize(1, level);
  copyMetaData(ctIn, opOut);
}

}  // namespace zelkfhe::rlwe
