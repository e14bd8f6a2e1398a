/*
 * Computes Boolean gates on encrypted bits. A bootstrapped gate first adds or subtracts its inputs
 * into sum_, then blind rotation looks the sum up in the gate's test polynomial and leaves the
 * result in brOut_, and finally a key switch and a modulus switch bring it back to the LWE key and
 * ring. NOT is the exception and works by negation alone. The scratch ciphertexts and rows belong
 * to the evaluator and are overwritten by every bootstrap, so one evaluator must not run two
 * bootstrapped gates at the same time.
 */
#include "boolgate/evaluator.h"

#include "ring/vec_ops.h"
#include "utils/errors.h"

namespace zelkfhe::boolgate {

Evaluator::Evaluator(const Parameters& params, std::shared_ptr<const BootstrapKey> bsk)
    : params_(params),
      bsk_(std::move(bsk)),
      ringQLWE_(params.paramsLWE.RingQ()),
      ringQBR_(params.paramsBR.RingQ()),
      eval_(params.paramsBR, params.paramsLWE) {
  if (!bsk_) Fatal("boolgate: the bootstrap key is nil");
  eval_.SetSignedDigits(params_.SignedDigits);
  // A key without KSK is accepted here: NOT and Copy need no key switch, and bootstrapSum throws
  // for the gates that do.
  if (bsk_->KSK) {
    ksEval_.emplace(rlwe::NewEvaluator(params_.paramsBR));
    const rlwe::EvaluationKey& k = *bsk_->KSK;
    // The direct kernel handles one modulus and one gadget component of the BR ring's degree;
    // other shapes go through ksEval_. The size tests stand before the indexing, so && keeps an
    // empty key from being read out of bounds.
    fastKeySwitch_ = ringQBR_.MaxLevel() == 0 && k.Value.size() == 1 && k.Value[0].size() > 0 &&
                     k.Value[0][0][0].Q.N() == params_.NBR() && blindrot::MakeGadgetView(k, kskView_);
  }
  scaleFactor_ = static_cast<double>(params_.QLWE()) / static_cast<double>(params_.QBR());
  sum_ = rlwe::NewCiphertext(params_.paramsLWE, 1, params_.paramsLWE.MaxLevelQ());
  tmp1_ = rlwe::NewCiphertext(params_.paramsLWE, 1, params_.paramsLWE.MaxLevelQ());
  tmp2_ = rlwe::NewCiphertext(params_.paramsLWE, 1, params_.paramsLWE.MaxLevelQ());
  brOut_ = rlwe::NewCiphertext(params_.paramsBR, 1, params_.paramsBR.MaxLevelQ());
  brOut_.MetaData->IsNTT = true;
  coeff0_ = ring::Row(static_cast<size_t>(params_.NBR()));
  coeff1_ = ring::Row(static_cast<size_t>(params_.NBR()));
}

std::unique_ptr<Evaluator> NewEvaluator(const Parameters& params, std::shared_ptr<const BootstrapKey> bsk) {
  return std::make_unique<Evaluator>(params, std::move(bsk));
}

// Carries the bootstrap key's identifier from the start, which is why gates that build their own
// output need not set Id again.
Ciphertext Evaluator::NewCiphertext() const {
  return Ciphertext(rlwe::NewCiphertext(params_.paramsLWE, 1, params_.paramsLWE.MaxLevelQ()), bsk_->Id, params_.Set);
}

// ---------------------------------------------------------------- linear

void Evaluator::combine(const rlwe::Ciphertext& ct1, int c1, const rlwe::Ciphertext* ct2, int c2,
                        const rlwe::Ciphertext* ct3, int c3) {
  // The level of ct1 governs the whole sum, so the other inputs must have at least that many
  // moduli.
  const int level = ct1.Level();
  const ring::Ring rq = level == ringQLWE_.Level() ? ringQLWE_ : ringQLWE_.AtLevel(level);
  if (sum_.Level() != level) sum_.Resize(1, level);
  for (size_t t = 0; t < 2; t++) {
    ring::Poly& out = sum_.Value[t];
    const ring::Poly& p1 = ct1.Value[t];
    // c1 is +1 or -1; c2 is +1, -1 or 0 (then there is no ct2).
    if (ct2 == nullptr) {
      if (c1 > 0)
        out.CopyLvl(level, p1);
      else
        rq.Neg(p1, out);
    } else if (c1 > 0 && c2 > 0) {
      rq.Add(p1, ct2->Value[t], out);
    } else if (c1 > 0) {
      rq.Sub(p1, ct2->Value[t], out);
    } else if (c2 > 0) {
      rq.Sub(ct2->Value[t], p1, out);
    } else {
      rq.Add(p1, ct2->Value[t], out);
      rq.Neg(out, out);
    }
    if (ct3 != nullptr) rq.Add(out, ct3->Value[t], out);
    // c3 is not a factor for ct3, which is added as it is: the value 2 doubles the sum and any
    // other value leaves it alone.
    if (c3 == 2) rq.Add(out, out, out);  // doubling of the whole sum
  }
  // Only ct1 is asked for its domain, so all inputs must be in the same one.
  sum_.MetaData->IsNTT = ct1.IsNTT();
}

// Negating both components negates the phase, which swaps +Q/8 and -Q/8. No bootstrap is spent, so
// the noise keeps its size, and the result stays under the input's key set and level.
Ciphertext Evaluator::NOT(const Ciphertext& ct) const {
  rlwe::Ciphertext out = rlwe::NewCiphertext(params_.paramsLWE, 1, ct.Level());
  ring::Ring rq = ringQLWE_.AtLevel(ct.Level());
  // Neg maps a zero coefficient to the modulus itself; reduce so that the
  // result is canonical (every coefficient below its modulus), as every
  // reader of ciphertext bytes demands.
  for (int k = 0; k < 2; ++k) {
    rq.Neg(ct.Ct.Value[k], out.Value[k]);
    rq.Reduce(out.Value[k], out.Value[k]);
  }
  out.MetaData->IsNTT = ct.IsNTT();
  return Ciphertext(std::move(out), ct.Id, ct.Set);
}

Ciphertext Evaluator::Copy(const Ciphertext& ct) const { return ct.CopyNew(); }

// ---------------------------------------------------------------- bootstrap

void Evaluator::bootstrapSum(const ring::Poly& testPoly, rlwe::Ciphertext& out) {
  // Checked before the costly blind rotation, whose result is under SKBR and could not be brought
  // back to SKLWE without this key.
  if (!bsk_->KSK) throw Error("bootstrap key does not contain key switching key");
  try {
    // Slot 0 selects the constant coefficient of sum_, where the bit is encoded. The inputs have
    // been fully read into sum_ by now, so out may be one of the gate's own inputs.
    eval_.EvaluateSlot(sum_, 0, testPoly, bsk_->BRK, brOut_);
  } catch (const FatalError&) {
    throw;
  } catch (const Error& e) {
    throw Error::Wrap("bootstrap: ", e);
  }
  sampleExtractAndKeySwitch(out);
}

// Consumes brOut_: the key switch overwrites it in place, and its rows are then reduced to the LWE
// ring's degree and modulus.
void Evaluator::sampleExtractAndKeySwitch(rlwe::Ciphertext& out) {
  // Key switch in the BR ring, NTT domain, to the image of SKLWE.
  if (fastKeySwitch_) {
    eval_.Kernels().KeySwitch(brOut_.Value[0].Coeffs[0], brOut_.Value[1].Coeffs[0], kskView_);
  } else {
    try {
      ksEval_->ApplyEvaluationKey(brOut_, *bsk_->KSK, brOut_);
    } catch (const FatalError&) {
      throw;
    } catch (const Error& e) {
      throw Error::Wrap("key switching failed: ", e);
    }
  }
  // Coefficient domain modulo Q_BR; the LWE-ring ciphertext is formed by the
  // coefficients at the multiples of the gap. Then Q_BR -> Q_LWE in double.
  const ring::SubRing& sBR = ringQBR_.SubRingAt(0);
  const ring::SubRing& sLWE = ringQLWE_.SubRingAt(0);
  const size_t nBR = static_cast<size_t>(params_.NBR()), nLWE = static_cast<size_t>(params_.N());
  // The key image is zero except at multiples of the gap, so those coefficients of the phase
  // depend only on the same positions of the ciphertext and form a valid ciphertext of the smaller
  // ring. With N_BR = 2048 and N_LWE = 1024 the gap is 2, and coefficients 0, 2, 4 become 0, 1, 2;
  // equal degrees give gap 1.
  const size_t gap = nBR / nLWE;
  const uint64_t qLWE = sLWE.Modulus;
  // Only the first modulus row is filled below, so an output with more rows is cut down to it.
  if (out.Level() != 0) out.Resize(1, 0);
  ring::Row* rows[2] = {&coeff0_, &coeff1_};
  for (size_t t = 0; t < 2; t++) {
    std::span<uint64_t> c(rows[t]->data(), nBR);
    // Scaling to the new modulus rounds integer coefficients, so it has to happen between this
    // inverse transform and the forward NTT in the LWE ring.
    sBR.INTT(std::span<const uint64_t>(brOut_.Value[t].Coeffs[0].data(), nBR), c);
    uint64_t* o = out.Value[t].Coeffs[0].data();
    for (size_t i = 0; i < nLWE; i++)
      o[i] = ModSwitchCoefficient(c[i * gap], scaleFactor_, qLWE);
    std::span<uint64_t> orow(o, nLWE);
    sLWE.NTT(orow, orow);
  }
  if (!out.MetaData) out.MetaData = std::make_shared<rlwe::MetaData>();
  out.MetaData->IsNTT = true;
}

// ---------------------------------------------------------------- gates

#define ZK_GATE2(NAME, C1, C2, DOUBLE, POLY)                                              \
  void Evaluator::NAME(const Ciphertext& ct1, const Ciphertext& ct2, Ciphertext& out) {   \
    combine(ct1.Ct, C1, &ct2.Ct, C2, nullptr, DOUBLE);                                    \
    bootstrapSum(bsk_->POLY, out.Ct);                                                     \
    out.Id = bsk_->Id;                                                                    \
  }                                                                                       \
  Ciphertext Evaluator::NAME(const Ciphertext& ct1, const Ciphertext& ct2) {              \
    Ciphertext out = NewCiphertext();                                                     \
    NAME(ct1, ct2, out);                                                                  \
    return out;                                                                           \
  }

// In units of x = 4·phase/Q_LWE a true input is +0.5 and a false one -0.5, so a plain sum is 1
// (both true), 0 (mixed) or -1 (both false). AND and NAND separate 1 from the rest, OR and NOR
// separate -1. XOR and XNOR double the sum: mixed inputs stay at 0, while both equal cases reach
// ±2, which are the same point modulo 4.
ZK_GATE2(AND, 1, 1, 0, TestPolyAND)
ZK_GATE2(OR, 1, 1, 0, TestPolyOR)
ZK_GATE2(NAND, 1, 1, 0, TestPolyNAND)
ZK_GATE2(NOR, 1, 1, 0, TestPolyNOR)
ZK_GATE2(XOR, 1, 1, 2, TestPolyXOR)
ZK_GATE2(XNOR, 1, 1, 2, TestPolyXNOR)
#undef ZK_GATE2

Ciphertext Evaluator::ANDNY(const Ciphertext& ct1, const Ciphertext& ct2) {
  Ciphertext out = NewCiphertext();
  // Negating ct1 in the sum gives (NOT ct1) AND ct2 in one bootstrap: x reaches 1 only for ct1
  // false and ct2 true.
  combine(ct1.Ct, -1, &ct2.Ct, 1, nullptr, 0);
  bootstrapSum(bsk_->TestPolyAND, out.Ct);
  return out;
}

Ciphertext Evaluator::ANDYN(const Ciphertext& ct1, const Ciphertext& ct2) {
  Ciphertext out = NewCiphertext();
  // Mirror case, ct1 AND (NOT ct2): x is 1 only for ct1 true and ct2 false.
  combine(ct1.Ct, 1, &ct2.Ct, -1, nullptr, 0);
  bootstrapSum(bsk_->TestPolyAND, out.Ct);
  return out;
}

Ciphertext Evaluator::ORNY(const Ciphertext& ct1, const Ciphertext& ct2) {
  Ciphertext out = NewCiphertext();
  // (NOT ct1) OR ct2: the sum falls to -1, the one false case, only for ct1 true and ct2 false.
  combine(ct1.Ct, -1, &ct2.Ct, 1, nullptr, 0);
  bootstrapSum(bsk_->TestPolyOR, out.Ct);
  return out;
}

Ciphertext Evaluator::ORYN(const Ciphertext& ct1, const Ciphertext& ct2) {
  Ciphertext out = NewCiphertext();
  // ct1 OR (NOT ct2): false only for ct1 false and ct2 true, where x is -1.
  combine(ct1.Ct, 1, &ct2.Ct, -1, nullptr, 0);
  bootstrapSum(bsk_->TestPolyOR, out.Ct);
  return out;
}

void Evaluator::MUX(const Ciphertext& sel, const Ciphertext& ctTrue, const Ciphertext& ctFalse, Ciphertext& out) {
  // OR(AND(sel, t), AND(NOT sel, f))
  combine(sel.Ct, 1, &ctTrue.Ct, 1, nullptr, 0);
  // Each bootstrap reuses sum_ and brOut_, so the two partial results must wait in tmp1_ and
  // tmp2_.
  bootstrapSum(bsk_->TestPolyAND, tmp1_);
  combine(sel.Ct, -1, &ctFalse.Ct, 1, nullptr, 0);
  bootstrapSum(bsk_->TestPolyAND, tmp2_);
  // At most one of the two products is true, so x is 0 or -1 here, and OR tells these apart. The
  // output is first written after this, so it may be the same object as an input.
  combine(tmp1_, 1, &tmp2_, 1, nullptr, 0);
  bootstrapSum(bsk_->TestPolyOR, out.Ct);
  out.Id = bsk_->Id;
}

Ciphertext Evaluator::MUX(const Ciphertext& sel, const Ciphertext& ctTrue, const Ciphertext& ctFalse) {
  Ciphertext out = NewCiphertext();
  MUX(sel, ctTrue, ctFalse, out);
  return out;
}

// g(g(ct1 + ct2) + ct3) for an associative gate g given by its test polynomial.
Ciphertext Evaluator::chain3(const ring::Poly& testPoly, const Ciphertext& ct1, const Ciphertext& ct2,
                             const Ciphertext& ct3) {
  Ciphertext out = NewCiphertext();
  combine(ct1.Ct, 1, &ct2.Ct, 1, nullptr, 0);
  // Costs two bootstraps; the first returns tmp1_ to a clean ±Q/8 encoding plus noise, so that ct3
  // can be added as in a two-input gate.
  bootstrapSum(testPoly, tmp1_);
  combine(tmp1_, 1, &ct3.Ct, 1, nullptr, 0);
  bootstrapSum(testPoly, out.Ct);
  return out;
}

Ciphertext Evaluator::AND3(const Ciphertext& ct1, const Ciphertext& ct2, const Ciphertext& ct3) {
  return chain3(bsk_->TestPolyAND, ct1, ct2, ct3);
}

Ciphertext Evaluator::OR3(const Ciphertext& ct1, const Ciphertext& ct2, const Ciphertext& ct3) {
  return chain3(bsk_->TestPolyOR, ct1, ct2, ct3);
}

Ciphertext Evaluator::NAND3(const Ciphertext& ct1, const Ciphertext& ct2, const Ciphertext& ct3) {
  // The final negation adds no third bootstrap.
  return NOT(AND3(ct1, ct2, ct3));
}

Ciphertext Evaluator::NOR3(const Ciphertext& ct1, const Ciphertext& ct2, const Ciphertext& ct3) {
  return NOT(OR3(ct1, ct2, ct3));
}

void Evaluator::MAJORITY(const Ciphertext& ct1, const Ciphertext& ct2, const Ciphertext& ct3, Ciphertext& out) {
  // Three inputs add up to x = 1.5, 0.5, -0.5 or -1.5 for three, two, one or no true bits, so the
  // sign is the majority and one bootstrap is enough.
  combine(ct1.Ct, 1, &ct2.Ct, 1, &ct3.Ct, 0);
  bootstrapSum(bsk_->TestPolyMAJORITY, out.Ct);
  out.Id = bsk_->Id;
}

Ciphertext Evaluator::MAJORITY(const Ciphertext& ct1, const Ciphertext& ct2, const Ciphertext& ct3) {
  Ciphertext out = NewCiphertext();
  MAJORITY(ct1, ct2, ct3, out);
  return out;
}

void Evaluator::Refresh(const Ciphertext& ct, Ciphertext& out) {
  // With a single input the sum is just a copy at x = ±0.5; the identity test polynomial returns
  // the same bit with the noise of a new bootstrap.
  combine(ct.Ct, 1, nullptr, 0, nullptr, 0);
  bootstrapSum(bsk_->TestPolyID, out.Ct);
  out.Id = bsk_->Id;
}

Ciphertext Evaluator::Refresh(const Ciphertext& ct) {
  Ciphertext out = NewCiphertext();
  Refresh(ct, out);
  return out;
}

}  // namespace zelkfhe::boolgate
