/*
 * Performs a blind rotation: it multiplies a test polynomial by a power of X set by one
 * coefficient of an RLWE ciphertext, using RGSW external products and ring automorphisms. Control
 * runs from key preparation through switching the ciphertext to Z_{2N} and filling the accumulator
 * to BlindRotateCore, which visits the mask coefficients grouped by their discrete logarithm to
 * base 5. InitTestPolynomial and scaleUp encode a real function as the test polynomial. The
 * accumulator, mask and group buffers are members overwritten on each run, so one Evaluator serves
 * one call at a time.
 */
#include "core/rgsw/blindrot/evaluator.h"

#include <gmpxx.h>

#include <climits>
#include <cmath>

#include "ring/modular_reduction.h"
#include "ring/vec_ops.h"
#include "utils/errors.h"

namespace zelkfhe::blindrot {

namespace {

// Marks entries of dlogTable_ that have no logarithm (the even values). Zero and small negative
// numbers are real logarithms, so they cannot serve as the marker.
constexpr int kNoLog = INT_MIN;

// t from f = floor(2·c·2N/q), i.e. twice the exact value x = c·2N/q rounded
// down: t = round(x) = floor((f + 1)/2) mod 2N. With makeOdd an even non-zero
// t moves to the nearest odd value: t − 1 when x < t (f odd), t + 1 when
// x ≥ t (f even, a tie goes up). The error then has mean 0 instead of +1/2.
uint64_t finishSwitch(uint64_t f, uint64_t mask, bool makeOdd) {
  uint64_t t = ((f + 1) >> 1) & mask;
  // With 2N = 16 and q = 97: c = 23 gives x = 3.79, f = 7, t = 4, moved down to 3; c = 25 gives x
  // = 4.12, f = 8, t = 4, moved up to 5. Zero stays zero because BlindRotateCore skips such
  // coefficients. An even t is at most 2N - 2, so t + 1 stays in range.
  if (makeOdd && t != 0 && (t & 1) == 0) t = (f & 1) ? t - 1 : t + 1;
  return t;
}

// One row, exactly in integers.
void switchRow(const uint64_t* c, uint64_t q, size_t n, uint64_t twoN, std::span<uint64_t> out, bool makeOdd) {
  // Reducing with a mask requires twoN to be a power of two. A value that rounds up to 2N itself
  // wraps to 0.
  const uint64_t mask = twoN - 1;
  for (size_t i = 0; i < n; i++) {
    // The cast comes first so that the whole product is formed in 128 bits; c·4N may exceed 64
    // bits.
    const uint64_t f = static_cast<uint64_t>(static_cast<ring::u128>(c[i]) * twoN * 2 / q);
    out[i] = finishSwitch(f, mask, makeOdd);
  }
}

}  // namespace

uint64_t switchCoefficientTo2N(uint64_t c, uint64_t q, uint64_t twoN, bool makeOdd) {
  return finishSwitch(static_cast<uint64_t>(static_cast<ring::u128>(c) * twoN * 2 / q), twoN - 1, makeOdd);
}

// Everything resolved once per blind-rotation key set.
struct Evaluator::KeyCache {
  // Held for two reasons: the views and packed pointers below refer to data of this set, and
  // prepareKeys recognizes a set by its address, which cannot be reused while it is held here.
  std::shared_ptr<const BlindRotationEvaluationKeySet> brk;
  std::shared_ptr<const rlwe::EvaluationKeySet> evk;
  // [0]: X -> X^{-5}; [v]: X -> X^{5^v}. Null when the set lacks the key.
  std::vector<std::shared_ptr<const rlwe::GaloisKey>> gk;
  // Why gk[v] is null. The text is kept rather than thrown, so a missing key matters only once
  // automorphism needs it.
  std::vector<std::string> gkErr;
  std::vector<GadgetView> aut;
  std::vector<GadgetView> brk0, brk1;  // halves of the RGSW key of each coefficient
  const PackedRGSWKeys* packed = nullptr;  // owned by the key set (kept alive by brk)
  // Packed automorphism keys (owned by the key set) and the key of each
  // window step in them (-1: use the view).
  const PackedRGSWKeys* packedAut = nullptr;
  std::vector<int> autKey;
};

// Maps 5^j to j and -5^j to -j modulo 2N, for 0 <= j < N/2. For N = 8 and generator 5: 1, 5, 9, 13
// map to 0, 1, 2, 3 and 11, 7, 3 map to -1, -2, -3. Both 1 and 2N - 1 map to 0, so callers must
// tell -1 apart themselves. N must be a power of two for the mask to reduce modulo 2N.
std::unordered_map<uint64_t, int> getGaloisElementInverseMap(uint64_t GaloisGen, int N) {
  if (N <= 0) Fatal(Sprintf("invalid N: N=%d should be greater than zero", N));
  std::unordered_map<uint64_t, int> m;
  const uint64_t twoN = 2 * static_cast<uint64_t>(N);
  const uint64_t mask = twoN - 1;
  uint64_t pow = 1;
  for (int j = 0; j < N / 2; j++) {
    m[pow] = j;
    m[twoN - pow] = -j;
    pow = (pow * GaloisGen) & mask;
  }
  return m;
}

// Switches the first nCoeffs coefficients of polQ, which must be in the coefficient domain, from Q
// to 2N. One modulus fits machine arithmetic; at higher levels each coefficient is rebuilt from
// its residues as a big integer, since the rounding depends on the full value modulo Q.
void modSwitchRLWETo2NLvl(const ring::Ring& ringQ, int level, const ring::Poly& polQ, int nCoeffs, uint64_t twoN,
                          std::span<uint64_t> pol2N, bool makeOdd) {
  if (level == 0) {
    switchRow(polQ.Coeffs[0].data(), ringQ.SubRingAt(0).Modulus, static_cast<size_t>(nCoeffs), twoN, pol2N, makeOdd);
    return;
  }
  ring::Ring r = ringQ.AtLevel(level);
  std::vector<mpz_class> coeffs(static_cast<size_t>(r.N()));
  r.PolyToBigint(polQ.View(level), 1, coeffs);
  const mpz_class Q = r.Modulus();
  const mpz_class twoNx2(static_cast<unsigned long>(twoN * 2));
  mpz_class f;
  for (size_t i = 0; i < static_cast<size_t>(nCoeffs); i++) {
    // f = floor(2·c·2N / Q) < 2·2N
    f = coeffs[i] * twoNx2;
    mpz_fdiv_q(f.get_mpz_t(), f.get_mpz_t(), Q.get_mpz_t());
    pol2N[i] = finishSwitch(mpz_get_ui(f.get_mpz_t()), twoN - 1, makeOdd);
  }
}

Evaluator::Evaluator(const rlwe::Parameters& paramsBR, const rlwe::Parameters& paramsLWE)
    : paramsBR_(paramsBR), paramsLWE_(paramsLWE) {
  ringQBR_ = paramsBR_.RingQ();
  ringQLWE_ = paramsLWE_.RingQ();
  nBR_ = paramsBR_.N();
  nLWE_ = paramsLWE_.N();
  mask2N_ = 2 * static_cast<uint64_t>(nBR_) - 1;
  const size_t nB = static_cast<size_t>(nBR_), nL = static_cast<size_t>(nLWE_);

  base_ = rgsw::NewEvaluator(paramsBR_);
  kernels_ = std::make_unique<GadgetKernels>(ringQBR_.SubRings()[0]);

  bMod2N_.assign(nL, 0);
  aMod2N_.assign(nL, 0);
  aTmp_.assign(nL, 0);
  lweRow_.assign(nL, 0);
  accumulator_ = rlwe::NewCiphertext(paramsBR_, 1, paramsBR_.MaxLevelQ());
  accumulator_.MetaData->IsNTT = true;

  galoisGenDiscreteLog_ = getGaloisElementInverseMap(GaloisGen, nBR_);
  // The map is flattened into an array indexed by the odd residue, so that grouping costs one load
  // per mask coefficient.
  dlogTable_.assign(2 * nB, kNoLog);
  for (const auto& [g, k] : galoisGenDiscreteLog_) dlogTable_[g] = k;

  // Slots run from 0 to N, slot N being the one for -1. Reading the end of slot s at groupStart_[s
  // + 1] takes one more entry, hence N + 2.
  groupStart_.assign(nB + 2, 0);
  groupFill_.assign(nB + 2, 0);
  groupMembers_.assign(nL, 0);
  groupNegOne_ = nBR_;  // exponents k in (-N/2, N/2) use slots k + N/2 in [1, N)

  // Monomials in the NTT domain. The forward transform evaluates at
  // psi^{e_k} (e_k odd); read psi and the e_k off the transform of X.
  const ring::SubRing& s = ringQBR_.SubRingAt(0);
  const uint64_t q = s.Modulus;
  std::vector<uint64_t> x(nB, 0), xN(nB, 0);
  x[1] = 1;
  s.NTT(x, xN);
  // Whatever order the transform uses, its first output for X is some primitive 2N-th root of
  // unity. Taking that as psi makes the other outputs odd powers of it, whose exponents are found
  // by lookup below.
  const uint64_t psi = xN[0];
  std::unordered_map<uint64_t, uint64_t> logOf;
  psiPowMont_.assign(2 * nB, 0);
  uint64_t p = 1;
  for (uint64_t j = 0; j < 2 * nB; j++) {
    logOf[p] = j;
    // Montgomery form, so that one Montgomery product with a plain test polynomial coefficient in
    // initAccumulator gives a plain result.
    psiPowMont_[j] = ring::MForm(p, q, s.BRedConstant);
    p = static_cast<uint64_t>(static_cast<ring::u128>(p) * psi % q);
  }
  slotExponent_.assign(nB, 0);
  for (size_t k = 0; k < nB; k++) {
    auto it = logOf.find(xN[k]);
    if (it == logOf.end()) Fatal("blind rotation: unexpected transform of X");
    slotExponent_[k] = it->second;
  }
  xPow_.assign(nB, 0);

  // Automorphism permutations and Galois elements: [0] 2N - 5, [v] 5^v.
  const uint64_t nthRoot = ringQBR_.NthRoot();
  galEl_.assign(windowSize + 1, 0);
  autIndex_.assign(windowSize + 1, {});
  galEl_[0] = nthRoot - GaloisGen;
  for (int v = 1; v <= windowSize; v++) galEl_[static_cast<size_t>(v)] = paramsBR_.GaloisElement(v);
  for (size_t v = 0; v <= static_cast<size_t>(windowSize); v++)
    autIndex_[v] = ring::AutomorphismNTTIndex(nBR_, nthRoot, galEl_[v]);
}

// Defaulted below the definition of KeyCache, so that the type behind keys_ is complete where it
// is moved or destroyed.
Evaluator::Evaluator(Evaluator&&) noexcept = default;
Evaluator& Evaluator::operator=(Evaluator&&) noexcept = default;
Evaluator::~Evaluator() = default;

Evaluator NewEvaluator(const rlwe::Parameters& paramsBR, const rlwe::Parameters& paramsLWE) {
  return Evaluator(paramsBR, paramsLWE);
}

// Resolves views, packed forms and Galois keys of BRK once; later calls with the same pointer
// return at once. Keys changed inside a set already prepared are therefore not resolved again. The
// new cache is installed last, so a throw on the way leaves the previous one in place.
void Evaluator::prepareKeys(const std::shared_ptr<const BlindRotationEvaluationKeySet>& BRK) {
  if (!BRK) Fatal("blind rotation: the key set is nil");
  if (keys_ && keys_->brk == BRK) return;
  if (ringQBR_.MaxLevel() != 0)
    throw Error("blind rotation: the blind-rotation ring must have a single modulus");
  auto kc = std::make_unique<KeyCache>();
  kc->brk = BRK;
  const size_t nL = static_cast<size_t>(nLWE_);
  kc->brk0.resize(nL);
  kc->brk1.resize(nL);
  for (size_t i = 0; i < nL; i++) {
    const rgsw::Ciphertext& key = BRK->GetBlindRotationKey(static_cast<int>(i));
    if (!MakeGadgetView(key.Value[0], kc->brk0[i]) || !MakeGadgetView(key.Value[1], kc->brk1[i]) ||
        kc->brk0[i].b.empty() || key.Value[0].Value[0][0][0].Q.N() != nBR_)
      throw Error(Sprintf("blind rotation: key %d is not a single-modulus RGSW key of the ring", static_cast<int>(i)));
  }
  if (auto mem = dynamic_cast<const MemBlindRotationEvaluationKeySet*>(BRK.get())) {
    kc->packed = mem->Packed(kernels_->Modulus(), signedDigits_);
    // Packed keys of another degree, or with a row count the kernel does not accept, are dropped,
    // and externalProduct then uses the views.
    if (kc->packed && (kc->packed->N != nBR_ || !kernels_->PlainFits(kc->packed->Rows()))) kc->packed = nullptr;
  }
  kc->evk = BRK->GetEvaluationKeySet();
  kc->gk.assign(windowSize + 1, nullptr);
  kc->gkErr.assign(windowSize + 1, "");
  kc->aut.assign(windowSize + 1, GadgetView{});
  for (size_t v = 0; v <= static_cast<size_t>(windowSize); v++) {
    const uint64_t g = galEl_[v];
    if (!kc->evk) {
      kc->gkErr[v] = "evaluation key interface is nil";
      continue;
    }
    try {
      kc->gk[v] = kc->evk->GetGaloisKey(g);
    } catch (const Error& e) {
      kc->gkErr[v] = Sprintf("%s: key for galEl %llu = 5^{%llu} key is missing", e.what(),
                             static_cast<unsigned long long>(g),
                             static_cast<unsigned long long>(paramsBR_.SolveDiscreteLogGaloisElement(g)));
      continue;
    }
    if (!kc->gk[v] || !MakeGadgetView(*kc->gk[v], kc->aut[v]))
      throw Error(Sprintf("blind rotation: automorphism key %llu is not a single-modulus key",
                          static_cast<unsigned long long>(g)));
  }
  // Packed automorphism keys are matched to window steps by pointer identity with the Galois key
  // found above. A step without a match keeps -1 and goes through its view.
  kc->autKey.assign(windowSize + 1, -1);
  if (auto mem = dynamic_cast<const MemBlindRotationEvaluationKeySet*>(BRK.get())) {
    kc->packedAut = mem->PackedAutomorphism(kernels_->Modulus(), signedDigits_);
    for (size_t v = 0; kc->packedAut && v <= static_cast<size_t>(windowSize); v++)
      for (size_t i = 0; i < mem->AutomorphismKeys.size(); i++)
        if (kc->gk[v] && mem->AutomorphismKeys[i] == kc->gk[v]) kc->autKey[v] = static_cast<int>(i);
  }
  if (kc->evk) base_ = base_.WithKey(kc->evk);
  keys_ = std::move(kc);
}

// Applies X -> X^{5^gen} to acc for gen from 1 to windowSize, or X -> X^{-5} for a negative gen,
// with the key switch back to the original secret. When the packed kernel returns false, the
// view-based one does the work.
void Evaluator::automorphism(rlwe::Ciphertext& acc, int gen) {
  const size_t v = gen < 0 ? 0 : static_cast<size_t>(gen);
  if (!keys_->gk[v]) throw Error("cannot apply Automorphism: " + keys_->gkErr[v]);
  if (keys_->autKey[v] >= 0 && kernels_->KeySwitchThenPermutePacked(acc.Value[0].Coeffs[0], acc.Value[1].Coeffs[0],
                                                                    *keys_->packedAut, keys_->autKey[v], autIndex_[v]))
    return;
  kernels_->KeySwitchThenPermute(acc.Value[0].Coeffs[0], acc.Value[1].Coeffs[0], keys_->aut[v], autIndex_[v]);
}

void Evaluator::externalProduct(rlwe::Ciphertext& acc, int keyIndex) {
  const size_t i = static_cast<size_t>(keyIndex);
  if (keys_->packed) {
    kernels_->ExternalProductPacked(acc.Value[0].Coeffs[0], acc.Value[1].Coeffs[0], *keys_->packed, keyIndex);
    return;
  }
  kernels_->ExternalProduct(acc.Value[0].Coeffs[0], acc.Value[1].Coeffs[0], keys_->brk0[i], keys_->brk1[i]);
}

// Handles the group of exponent k. v counts generator steps owed to acc but not yet applied; the
// new count is returned. Empty groups only raise v, so several steps merge into one key switch:
// with products at k = -7 and next at k = -4, and a window above 3, one X -> X^{5^3} replaces
// three automorphisms.
int Evaluator::evaluateFromDiscreteLogSets(int k, int v, rlwe::Ciphertext& acc) {
  const size_t slot = static_cast<size_t>(k + nBR_ / 2);
  const int begin = groupStart_[slot], end = groupStart_[slot + 1];
  if (begin != end) {
    // Owed steps must precede the products, since they apply only to what the accumulator already
    // holds.
    if (v != 0) {
      automorphism(acc, v);
      v = 0;
    }
    for (int m = begin; m < end; m++) externalProduct(acc, groupMembers_[static_cast<size_t>(m)]);
  }
  v++;
  // No key exists beyond 5^windowSize, so a full window is applied at once. At k = 1 nothing may
  // stay owed, because the last group is entered with v = 0.
  if (v == windowSize || k == 1) {
    automorphism(acc, v);
    v = 0;
  }
  return v;
}

// Each entry of a must be 0 or odd and below 2N; zeros contribute no rotation and are skipped. A
// product is followed by exactly the automorphisms that turn its exponent into a[i]: i generator
// steps for 5^i, and i steps, then -5, then N/2 - 1 steps for -5^i, as 5^{N/2} = 1 modulo 2N.
void Evaluator::BlindRotateCore(std::span<const uint64_t> a, rlwe::Ciphertext& acc,
                                const std::shared_ptr<const BlindRotationEvaluationKeySet>& BRK) {
  prepareKeys(BRK);
  if (a.size() > static_cast<size_t>(nLWE_)) Fatal("BlindRotateCore: too many mask coefficients");
  // Group the indices by discrete logarithm (counting sort, stable).
  std::fill(groupStart_.begin(), groupStart_.end(), 0);
  const int half = nBR_ / 2;
  for (size_t i = 0; i < a.size(); i++) {
    const uint64_t t = a[i];
    if (t == 0) continue;
    // Tested before the table lookup, where 2N - 1 has logarithm 0 just like 1 and would join the
    // wrong group.
    if (t == mask2N_) {
      groupStart_[static_cast<size_t>(groupNegOne_) + 1]++;
      continue;
    }
    if (t > mask2N_ || (t & 1) == 0)
      Fatal("getDiscreteLogSets: a[i] is not odd and thus not an element of Z_{2N}^{*} -> a[i] = (+/- 1) * g^{k} "
            "does not exist.");
    groupStart_[static_cast<size_t>(dlogTable_[t] + half) + 1]++;
  }
  // Counts were stored one slot ahead, so the running sum leaves in groupStart_[s] the first
  // position of group s. The copy in groupFill_ advances while members are placed, and groupStart_
  // keeps the boundaries for the rotation.
  for (size_t s = 1; s < groupStart_.size(); s++) groupStart_[s] += groupStart_[s - 1];
  std::copy(groupStart_.begin(), groupStart_.end(), groupFill_.begin());
  for (size_t i = 0; i < a.size(); i++) {
    const uint64_t t = a[i];
    if (t == 0) continue;
    const size_t slot = (t == mask2N_) ? static_cast<size_t>(groupNegOne_) : static_cast<size_t>(dlogTable_[t] + half);
    groupMembers_[static_cast<size_t>(groupFill_[slot]++)] = static_cast<int>(i);
  }

  int v = 0;
  for (int i = half - 1; i >= 1; i--) v = evaluateFromDiscreteLogSets(-i, v, acc);
  // -5^0 = 2N - 1: its products are negated by the X -> X^{-5} step and the
  // generator steps that follow (-5 · 5^{N/2-1} = -1).
  {
    const size_t slot = static_cast<size_t>(groupNegOne_);
    const int begin = groupStart_[slot], end = groupStart_[slot + 1];
    if (begin != end) {
      if (v != 0) {
        automorphism(acc, v);
        v = 0;
      }
      for (int m = begin; m < end; m++) externalProduct(acc, groupMembers_[static_cast<size_t>(m)]);
    }
  }
  // Applied even when no coefficient is negative, because initAccumulator counts on it. Steps
  // still owed in v may be carried across: maps X -> X^a commute with each other.
  automorphism(acc, -1);
  for (int i = half - 1; i >= 1; i--) v = evaluateFromDiscreteLogSets(i, v, acc);
  // The group of a[i] = 1, whose products need no later automorphism. The returned count is
  // dropped, as no group follows.
  evaluateFromDiscreteLogSets(0, 0, acc);
}

// Fills aMod2N_ and bMod2N_ from ct, leaving ct untouched. The mask is made odd so that its
// entries have discrete logarithms; the body is used only as an exponent of X, so it keeps plain
// rounding.
void Evaluator::loadAndSwitch(const rlwe::Ciphertext& ct) {
  const int level = ct.Level();
  const uint64_t twoN = mask2N_ + 1;
  const size_t nL = static_cast<size_t>(nLWE_);
  // Coefficient-domain residues of p reduced to Z_{2N}.
  auto reduce = [&](const ring::Poly& p, std::span<uint64_t> out, bool makeOdd) {
    if (level == 0) {
      const ring::SubRing& s = ringQLWE_.SubRingAt(0);
      const uint64_t* src = p.Coeffs[0].data();
      if (ct.IsNTT()) {
        s.INTT(std::span<const uint64_t>(src, nL), lweRow_);
        src = lweRow_.data();
      }
      switchRow(src, s.Modulus, nL, twoN, out, makeOdd);
      return;
    }
    ring::Ring rq = ringQLWE_.AtLevel(level);
    ring::Poly c = p.View(level);
    if (ct.IsNTT()) {
      c = rq.NewPoly();
      rq.INTT(p.View(level), c);
    }
    modSwitchRLWETo2NLvl(ringQLWE_, level, c, nLWE_, twoN, out, makeOdd);
  };
  // a'_0 = a_0; a'_j = -a_{N_LWE - j} (the mask of coefficient 0).
  reduce(ct.Value[1], aTmp_, true);
  aMod2N_[0] = aTmp_[0];
  // The sign comes from X^N = -1: coefficient 0 of a·s is a_0·s_0 minus the sum of a_{N-j}·s_j.
  // Negation modulo 2N keeps odd values odd and zero at zero, as BlindRotateCore requires.
  for (size_t j = 1; j < nL; j++) aMod2N_[j] = (0 - aTmp_[nL - j]) & mask2N_;
  reduce(ct.Value[0], bMod2N_, false);
}

// Moves the mask from coefficient prevIndex to index by multiplying it by X^d, with entries that
// wrap around negated. For four coefficients, (a0, -a3, -a2, -a1) becomes (a1, a0, -a3, -a2) when
// d = 1. The step must go forward, 0 <= d < N, since d is unsigned.
void Evaluator::rotateMaskTo(int index, int prevIndex) {
  const size_t d = static_cast<size_t>(index - prevIndex), n = static_cast<size_t>(nLWE_);
  for (size_t j = 0; j < n; j++) aTmp_[j] = aMod2N_[(j + n - d) % n];
  for (size_t j = 0; j < d; j++) aTmp_[j] = (0 - aTmp_[j]) & mask2N_;
  std::copy(aTmp_.begin(), aTmp_.end(), aMod2N_.begin());
}

// Sets acc to a noiseless encryption of F·X^b with zero mask, F being in the NTT domain. It starts
// from the image under X -> X^{-5} because the automorphisms of BlindRotateCore compose to
// -5^{-1}, which cancels it. For N = 8: 5^6·(-5) = 3 modulo 16, and 3·(-5) = 1.
void Evaluator::initAccumulator(const ring::Poly& testPoly, uint64_t bIndex, rlwe::Ciphertext& acc) {
  const ring::SubRing& s = ringQBR_.SubRingAt(0);
  const size_t n = static_cast<size_t>(nBR_);
  if (testPoly.Coeffs.empty() || testPoly.Coeffs[0].size() < n) Fatal("blind rotation: invalid test polynomial");
  // In the slot that evaluates at psi^e, X^b is psi^{e·b}; the exponent reduces modulo 2N because
  // psi has that order.
  for (size_t k = 0; k < n; k++) xPow_[k] = psiPowMont_[(slotExponent_[k] * bIndex) & mask2N_];
  // Value[1] = F·X^b (NTT), then Value[0] = its image under X -> X^{-5}.
  std::span<uint64_t> v1 = acc.Value[1].Coeffs[0];
  s.MulCoeffsMontgomery(std::span<const uint64_t>(testPoly.Coeffs[0].data(), n), xPow_, v1);
  uint64_t* v0 = acc.Value[0].Coeffs[0].data();
  const uint64_t* idx = autIndex_[0].data();
  for (size_t k = 0; k < n; k++) v0[k] = v1[idx[k]];
  std::fill(v1.begin(), v1.end(), 0);
}

// Rotates for one coefficient of ct and writes to opOut at level 0. The result stays in the NTT
// domain whatever paramsBR_.NTTFlag() says, unlike that of Evaluate. An index out of range is
// fatal here, while Evaluate skips it.
void Evaluator::EvaluateSlot(const rlwe::Ciphertext& ct, int index, const ring::Poly& testPoly,
                             const std::shared_ptr<const BlindRotationEvaluationKeySet>& BRK,
                             rlwe::Ciphertext& opOut) {
  prepareKeys(BRK);
  if (index < 0 || index >= nLWE_) Fatal("blind rotation: slot index out of range");
  loadAndSwitch(ct);
  if (index != 0) rotateMaskTo(index, 0);
  initAccumulator(testPoly, bMod2N_[static_cast<size_t>(index)], accumulator_);
  try {
    BlindRotateCore(aMod2N_, accumulator_, BRK);
  } catch (const FatalError&) {
    throw;
  } catch (const Error& e) {
    throw Error::Wrap("BlindRotateCore: ", e);
  }
  opOut.Value[0].CopyLvl(0, accumulator_.Value[0]);
  opOut.Value[1].CopyLvl(0, accumulator_.Value[1]);
  if (!opOut.MetaData) opOut.MetaData = std::make_shared<rlwe::MetaData>();
  opOut.MetaData->IsNTT = true;
  opOut.MetaData->IsMontgomery = false;
}

std::map<int, rlwe::Ciphertext> Evaluator::Evaluate(const rlwe::Ciphertext& ct,
                                                    const std::map<int, ring::Poly>& testPolyWithSlotIndex,
                                                    const std::shared_ptr<const BlindRotationEvaluationKeySet>& BRK) {
  std::map<int, rlwe::Ciphertext> res;
  prepareKeys(BRK);
  bool loaded = false;
  int prevIndex = 0;
  // The map iterates in ascending index order, which rotateMaskTo relies on: each mask is derived
  // from the previous one. The ciphertext is switched just once, and not at all if no index is in
  // range.
  for (const auto& [index, testPoly] : testPolyWithSlotIndex) {
    if (index < 0 || index >= nLWE_) continue;
    if (!loaded) {
      loadAndSwitch(ct);
      loaded = true;
    }
    if (index != prevIndex) rotateMaskTo(index, prevIndex);
    initAccumulator(testPoly, bMod2N_[static_cast<size_t>(index)], accumulator_);
    try {
      BlindRotateCore(aMod2N_, accumulator_, BRK);
    } catch (const FatalError&) {
      throw;
    } catch (const Error& e) {
      throw Error::Wrap("BlindRotateCore: ", e);
    }
    // Copied out because the next slot overwrites the accumulator.
    rlwe::Ciphertext out = accumulator_.CopyNew();
    if (!paramsBR_.NTTFlag()) {
      ring::Ring rq = ringQBR_.AtLevel(out.Level());
      rq.INTT(out.Value[0], out.Value[0]);
      rq.INTT(out.Value[1], out.Value[1]);
      out.MetaData->IsNTT = false;
    }
    res.emplace(index, std::move(out));
    prevIndex = index;
  }
  return res;
}

// Encodes value·scale as an integer modulo Q, halves rounding away from zero: -0.5 at scale 9
// gives -4.5, then 4.5 + 0.5 = 5, hence Q - 5.
uint64_t scaleUp(double value, double scale, uint64_t Q) {
  const bool neg = value < 0;
  double x = scale * value;
  if (std::isnan(x)) Fatal("NewFloat(NaN)");
  if (neg) x = -x;
  // x + 0.5 rounded to nearest (ties to even) in double, then truncated.
  const double sum = x + 0.5;
  uint64_t r;
  // From 2^64 on, converting the double to uint64_t would be undefined, so the reduction goes
  // through a big integer.
  if (sum >= 18446744073709551616.0) {
    mpz_class z;
    mpz_set_d(z.get_mpz_t(), std::trunc(sum));
    z %= mpz_class(static_cast<unsigned long>(Q));
    r = mpz_get_ui(z.get_mpz_t());
  } else {
    r = static_cast<uint64_t>(sum) % Q;
  }
  if (neg) return Q - r;
  return r;
}

// Builds F so that the constant coefficient of F·X^p is g at 2p/N, mapped from [-1, 1] to [a, b],
// for p from -N/2 to N/2 - 1. Outside that range X^N = -1 yields negated values. The result is in
// the NTT domain, as initAccumulator expects. g runs again for every modulus, so it must return
// the same value each time for the residues to agree.
ring::Poly InitTestPolynomial(const std::function<double(double)>& g, const rlwe::Scale& scale,
                              const ring::Ring& ringQ, double a, double b) {
  ring::Poly F = ringQ.NewPoly();
  const double sf64 = scale.Float64();
  const int N = ringQ.N();
  const double interval = 2.0 / N;
  auto normalize = [&](double x) { return (std::fma(b - a, x, b) + a) * 0.5; };
  for (int j = 0; j <= ringQ.Level(); j++) {
    const uint64_t qj = ringQ.SubRingAt(j).Modulus;
    uint64_t* row = F.Coeffs[static_cast<size_t>(j)].data();
    for (int i = 0; i <= N / 2; i++) row[i] = scaleUp(g(normalize(-interval * i)), sf64, qj);
    // Positive phases reach the constant coefficient by wrapping past X^N, which flips the sign;
    // storing -g cancels that. For N = 8 and p = 3 the constant coefficient is -F_5 = g(0.75),
    // before the mapping to [a, b].
    for (int i = N / 2 + 1; i < N; i++) row[i] = scaleUp(-g(normalize(interval * (N - i))), sf64, qj);
  }
  ringQ.NTT(F, F);
  return F;
}

}  // namespace zelkfhe::blindrot
