/*
 * Generates the keys for blind rotation and recasts them for the packed kernels.
 * GenEvaluationKeyNew reads the LWE secret as signed integers, encrypts the monomial X^{s_i} under
 * the RLWE key for each coefficient, and adds the automorphism keys. Packed and PackedAutomorphism
 * build, on first use, a second copy of those keys as 32-bit words through packKeys, guarded by a
 * once flag per copy, so the key vectors must be filled before either is called. packKeys also
 * folds the last digit's key row into the others with LastDigitConstants, which lets a product use
 * the whole value in place of its last digit.
 */
#include "core/rgsw/blindrot/keys.h"

#include <sys/mman.h>

#include <bit>
#include <map>
#include <new>

#include "core/rgsw/encryptor.h"
#include "core/rlwe/element.h"
#include "core/rlwe/keygenerator.h"
#include "ring/modular_reduction.h"
#include "utils/errors.h"
#include "utils/sampling/prng.h"
#include "utils/wipe.h"

namespace zelkfhe::blindrot {

// The reference points into the set's own vector, so it is valid only while the set lives and that
// vector is not resized.
const rgsw::Ciphertext& MemBlindRotationEvaluationKeySet::GetBlindRotationKey(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= BlindRotationKeys.size())
    Fatal(Sprintf("index out of range [%d] with length %d", i, static_cast<int>(BlindRotationKeys.size())));
  return BlindRotationKeys[static_cast<size_t>(i)];
}

std::shared_ptr<const rlwe::EvaluationKeySet> MemBlindRotationEvaluationKeySet::GetEvaluationKeySet() const {
  return rlwe::NewMemEvaluationKeySet(nullptr, AutomorphismKeys);
}

// Writes cx = 2^{-w(D-1)} and c[j] = 2^{wj}·cx mod q, so that the last digit is cx·x - sum_j
// c[j]·d[j]. Only D-1 entries of c are written. With q = 17, w = 2, D = 3: cx = 16^{-1} = 16, c[0]
// = 16 and c[1] = 4·16 mod 17 = 13.
void LastDigitConstants(uint64_t q, int w, int D, uint64_t* c, uint64_t& cx) {
  auto mulmod = [q](uint64_t a, uint64_t b) { return static_cast<uint64_t>(static_cast<ring::u128>(a) * b % q); };
  // This is the inverse of 2 only for odd q: for q = 17 it is 9, and 2·9 = 18 = 1 mod 17.
  const uint64_t twoInv = (q + 1) / 2;
  cx = 1;
  for (int i = 0; i < w * (D - 1); i++) cx = mulmod(cx, twoInv);
  uint64_t t = cx;
  for (int j = 0; j < D - 1; j++) {
    c[j] = t;
    for (int i = 0; i < w; i++) t = mulmod(t, 2);
  }
}

namespace {

// The packed (and folded) form of keys[i] = its gadget ciphertexts (halves)
// in order, or null when they are not all of one shape: one RNS row, no P
// part, base-2 digits of one width covering the modulus, N a multiple of 16,
// modulus below 2^29.
std::unique_ptr<PackedRGSWKeys> packKeys(const std::vector<std::vector<const rlwe::GadgetCiphertext*>>& keys,
                                         uint64_t modulus, bool signedDigits) {
  // The 2^29 bound keeps the word products of the fold below 2^64 and each folded value within 32
  // bits.
  if (keys.empty() || keys[0].empty() || keys[0].size() > 2 || modulus >= (uint64_t{1} << 29)) return nullptr;
  const rlwe::GadgetCiphertext& g0 = *keys[0][0];
  if (g0.Value.size() != 1 || g0.Value[0].empty() || g0.Value[0][0].empty() || g0.BaseTwoDecomposition <= 0)
    return nullptr;
  // Each gadget entry must be exactly two polynomials of one row each, since the packing below
  // reads only Coeffs[0] of both.
  auto shapeOk = [](const rlwe::GadgetCiphertext& g, int n, int w, size_t digits) {
    if (g.Value.size() != 1 || g.BaseTwoDecomposition != w || g.Value[0].size() != digits) return false;
    for (const auto& e : g.Value[0]) {
      if (e.size() != 2) return false;
      for (const auto& p : e)
        if (p.Q.Coeffs.size() != 1 || static_cast<int>(p.Q.Coeffs[0].size()) != n || !p.P.Coeffs.empty())
          return false;
    }
    return true;
  };
  auto pk = std::make_unique<PackedRGSWKeys>();
  pk->W = g0.BaseTwoDecomposition;
  pk->N = g0.Value[0][0][0].Q.N();
  pk->Digits0 = static_cast<int>(g0.Value[0].size());
  pk->Digits1 = keys[0].size() == 2 ? static_cast<int>(keys[0][1]->Value[0].size()) : 0;
  if (pk->N % 16 != 0) return nullptr;
  // The fold needs digits that cover every value below the modulus.
  const int64_t bits = std::bit_width(modulus - 1);
  // 64 is the size of the constant arrays below. Coverage is needed because the fold treats the
  // digits as adding up to the whole value: 4 digits of 7 bits cover a 28-bit modulus, 3 do not. A
  // count of 0 marks an absent second half.
  for (int digits : {pk->Digits0, pk->Digits1})
    if (digits > 64 || (digits != 0 && static_cast<int64_t>(digits) * pk->W < bits)) return nullptr;
  for (const auto& k : keys) {
    if (k.size() != keys[0].size()) return nullptr;
    for (size_t h = 0; h < k.size(); h++)
      if (!k[h] || !shapeOk(*k[h], pk->N, pk->W, static_cast<size_t>(h == 0 ? pk->Digits0 : pk->Digits1)))
        return nullptr;
  }
  if (signedDigits) {
    // Offset = sum over the digits of 2^(W-1)·2^(W·j): the unsigned digits of
    // v + Offset are the balanced digits of v moved up by 2^(W-1). It must
    // leave every value plus Offset below 2^32 (the digit transforms read
    // 32-bit words) and one digit count for both halves.
    if (pk->Digits1 != 0 && pk->Digits1 != pk->Digits0) return nullptr;
    const int D = pk->Digits0;
    if (pk->W >= 32 || pk->W * D > 40) return nullptr;
    ring::u128 off = 0;
    for (int j = 0; j < D; j++) off += static_cast<ring::u128>(1) << (pk->W * j + pk->W - 1);
    // With W = 7 and D = 4, Offset is 2^6 + 2^13 + 2^20 + 2^27 = 135274560, which stays far below
    // 2^32 even with a 29-bit modulus added.
    if (off + modulus >= (static_cast<ring::u128>(1) << 32)) return nullptr;
    pk->Signed = true;
    pk->Offset = static_cast<uint64_t>(off);
    // One more row per key, placed after the rows of all halves, holds the correction computed
    // below.
    pk->Extra = 1;
  }
  pk->Words = keys.size() * static_cast<size_t>(pk->Rows()) * pk->RowWords();
  constexpr size_t kHuge = size_t{1} << 21;
  // Rounded up to whole 2 MiB units, as std::aligned_alloc wants a size that is a multiple of the
  // alignment: 20000000 bytes become 10 units, 20971520 bytes.
  const size_t bytes = (pk->Words * sizeof(uint32_t) + kHuge - 1) / kHuge * kHuge;
  pk->Data.reset(static_cast<uint32_t*>(std::aligned_alloc(kHuge, bytes)));
  if (!pk->Data) throw std::bad_alloc();
  madvise(pk->Data.get(), bytes, MADV_HUGEPAGE);  // advice only: failure is harmless
  const size_t n = static_cast<size_t>(pk->N);
  const uint64_t q = modulus;
  auto mulmod = [q](uint64_t a, uint64_t b) { return static_cast<uint64_t>(static_cast<ring::u128>(a) * b % q); };
  const uint64_t half = (uint64_t{1} << (pk->W - 1)) % q, offModQ = pk->Offset % q;
  std::vector<uint64_t> corr(pk->Signed ? 2 * n : 0);
  for (size_t i = 0; i < keys.size(); i++) {
    // Runs on across the halves, so the second half's rows start at Digits0 and the correction
    // row, if there is one, comes last.
    int row = 0;
    // The correction accumulates over the halves of one key and must start from zero for the next.
    std::fill(corr.begin(), corr.end(), 0);
    for (const rlwe::GadgetCiphertext* g : keys[i]) {
      if (pk->Signed) {
        // The move by Offset adds Offset·R_last (the folded last row takes
        // the value itself) and the balanced digits are 2^(W-1) below the
        // unsigned ones: correction = Offset·R_last - 2^(W-1)·sum_j K_j, per
        // output polynomial, summed over the halves.
        const auto& rows = g->Value[0];
        const int digits = static_cast<int>(rows.size());
        uint64_t c[64], cx = 0;
        LastDigitConstants(q, pk->W, digits, c, cx);
        const uint64_t lastF = mulmod(offModQ, cx);
        for (size_t t = 0; t < 2; t++)
          for (size_t k = 0; k < n; k++) {
            uint64_t sum = 0;
            for (int j = 0; j < digits; j++) sum += rows[static_cast<size_t>(j)][t].Q.Coeffs[0][k] % q;
            const uint64_t v = mulmod(lastF, rows.back()[t].Q.Coeffs[0][k] % q);
            // Adding q before the subtraction keeps the unsigned expression from wrapping, as the
            // subtracted product is below q.
            corr[t * n + k] = (corr[t * n + k] + v + q - mulmod(half, sum % q)) % q;
          }
      }
      const auto& rows = g->Value[0];
      const int digits = static_cast<int>(rows.size());
      uint64_t c[64], cx = 0;
      LastDigitConstants(q, pk->W, digits, c, cx);
      const uint64_t* lastB = rows.back()[0].Q.Coeffs[0].data();
      const uint64_t* lastA = rows.back()[1].Q.Coeffs[0].data();
      for (int j = 0; j < digits; j++, row++) {
        uint32_t* dst = const_cast<uint32_t*>(pk->Row(static_cast<int>(i), row));
        const uint64_t* b = rows[static_cast<size_t>(j)][0].Q.Coeffs[0].data();
        const uint64_t* a = rows[static_cast<size_t>(j)][1].Q.Coeffs[0].data();
        // Shoup products by the digit's constant (words below q < 2^29).
        const uint64_t f = j == digits - 1 ? cx : c[j];
        // Shoup companion floor(f·2^32 / q). It gives the quotient of y·f by q to within one
        // without a division, so a single conditional subtraction then completes the reduction.
        const uint64_t fs = static_cast<uint64_t>((static_cast<ring::u128>(f) << 32) / q);
        auto red = [q](uint64_t v) { return v >= q ? v % q : v; };
        // Substituting the last digit cx·x - sum_j c[j]·d[j] into sum_j d[j]·K_j leaves
        // x·(cx·K_last) + sum_j d[j]·(K_j - c[j]·K_last) over the other digits. So the last row
        // becomes cx·K_last and every other row K_j - c[j]·K_last. With q = 17, c[j] = 16, K_j = 3
        // and K_last = 5: p = 80 - 4·17 = 12, and the result is 3 + 17 - 12 = 8.
        auto fold = [&](const uint64_t* k, const uint64_t* last, size_t t) {
          const uint64_t y = red(last[t]);
          uint64_t p = y * f - ((y * fs) >> 32) * q;  // in [0, 2q)
          p = p >= q ? p - q : p;
          if (j == digits - 1) return static_cast<uint32_t>(p);
          const uint64_t r = red(k[t]) + q - p;
          return static_cast<uint32_t>(r >= q ? r - q : r);
        };
        // Interleaves the two polynomials in blocks of 16, the layout macPacked reads: coefficient
        // 17 of b lands at dst[33] and that of a at dst[49].
        for (size_t blk = 0; blk < n; blk += 16)
          for (size_t l = 0; l < 16; l++) {
            dst[2 * blk + l] = fold(b, lastB, blk + l);
            dst[2 * blk + 16 + l] = fold(a, lastA, blk + l);
          }
      }
    }
    if (pk->Signed) {
      uint32_t* dst = const_cast<uint32_t*>(pk->Row(static_cast<int>(i), row));
      for (size_t blk = 0; blk < n; blk += 16)
        for (size_t l = 0; l < 16; l++) {
          dst[2 * blk + l] = static_cast<uint32_t>(corr[blk + l]);
          dst[2 * blk + 16 + l] = static_cast<uint32_t>(corr[n + blk + l]);
        }
    }
  }
  return pk;
}

}  // namespace

// The first call that completes fixes the result, null included: later calls get the same pointer
// whatever modulus or signedDigits they pass. If packing throws, the once flag stays unset and the
// next call tries again. The set keeps ownership of the packed keys.
const PackedRGSWKeys* MemBlindRotationEvaluationKeySet::Packed(uint64_t modulus, bool signedDigits) const {
  std::call_once(packedOnce_, [&] {
    std::vector<std::vector<const rlwe::GadgetCiphertext*>> keys;
    for (const auto& k : BlindRotationKeys) keys.push_back({&k.Value[0], &k.Value[1]});
    packed_ = packKeys(keys, modulus, signedDigits);
  });
  return packed_.get();
}

const PackedRGSWKeys* MemBlindRotationEvaluationKeySet::PackedAutomorphism(uint64_t modulus, bool signedDigits) const {
  std::call_once(packedAutOnce_, [&] {
    std::vector<std::vector<const rlwe::GadgetCiphertext*>> keys;
    for (const auto& k : AutomorphismKeys) {
      // One null key rules out packing altogether; returning here also completes the once, so the
      // keys are not looked at again.
      if (!k) return;
      // A single half per key, which packKeys records as Digits1 = 0.
      keys.push_back({k.get()});
    }
    packedAut_ = packKeys(keys, modulus, signedDigits);
  });
  return packedAut_.get();
}

// Undoes the NTT and then the Montgomery form on the first RNS row and centres the residues around
// zero. One row is enough as long as the coefficients are smaller than q/2 in absolute value. For
// q = 17, residue 16 becomes -1, 8 stays 8 and 9 becomes -8. The result is secret, and wiping it
// is left to the caller.
std::vector<int64_t> SecretKeySignedCoefficients(const rlwe::Parameters& paramsLWE, const rlwe::SecretKey& sk) {
  const ring::Ring& r = paramsLWE.RingQ();
  if (!r.IsValid() || r.MaxLevel() < 0 || sk.Value.Q.Coeffs.empty()) Fatal("level cannot be larger than max level");
  const ring::SubRing& s = r.SubRingAt(0);
  const size_t n = static_cast<size_t>(s.N);
  std::vector<uint64_t> row(n);
  s.INTT(std::span<const uint64_t>(sk.Value.Q.Coeffs[0].data(), n), row);
  s.IMForm(row, row);
  const uint64_t q = s.Modulus;
  std::vector<int64_t> out(n);
  for (size_t i = 0; i < n; i++)
    out[i] = row[i] > q / 2 ? -static_cast<int64_t>(q - row[i]) : static_cast<int64_t>(row[i]);
  // The scratch row held the secret key in the clear.
  utils::SecureWipe(std::span<uint64_t>(row));
  return out;
}

std::shared_ptr<MemBlindRotationEvaluationKeySet> GenEvaluationKeyNew(
    const rlwe::Parameters& paramsRLWE, const rlwe::SecretKey& skRLWE, const rlwe::Parameters& paramsLWE,
    const rlwe::SecretKey& skLWE, std::span<const rlwe::EvaluationKeyParameters> evkParams) {
  // 1. The LWE key as small signed integers (wiped however this function ends).
  std::vector<int64_t> skLWEInvNTT = SecretKeySignedCoefficients(paramsLWE, skLWE);
  // Declared after the vector it refers to, so it is destroyed first and wipes storage that still
  // exists, also when an exception leaves the function.
  struct WipeOnExit {
    std::vector<int64_t>& v;
    ~WipeOnExit() { utils::SecureWipe(std::span<int64_t>(v)); }
  } wipeSecret{skLWEInvNTT};

  // 2. RGSW encryptor keyed with the blind-rotation key.
  auto skShared = std::make_shared<const rlwe::SecretKey>(skRLWE.Value);
  rgsw::Encryptor enc = rgsw::NewEncryptor(paramsRLWE, skShared);

  // 3. Shape of every key.
  const rlwe::ResolvedEvaluationKeyParameters ev = rlwe::ResolveEvaluationKeyParameters(paramsRLWE, evkParams);

  // 4. One RGSW encryption of X^{s_i} per coefficient; one plaintext per value.
  const ring::Ring& ringQ = paramsRLWE.RingQ();
  const int N = ringQ.N();
  // Keyed by the coefficient value, so a ternary secret needs at most three plaintexts and NTTs
  // however long it is.
  std::map<int64_t, rlwe::Plaintext> cache;
  auto out = std::make_shared<MemBlindRotationEvaluationKeySet>();
  out->BlindRotationKeys.reserve(skLWEInvNTT.size());
  out->Seeds.reserve(skLWEInvNTT.size());
  auto osRandom = sampling::NewThreadSafePRNG();
  for (int64_t si : skLWEInvNTT) {
    auto it = cache.find(si);
    if (it == cache.end()) {
      rlwe::Plaintext pt = rlwe::NewPlaintext(paramsRLWE, ringQ.MaxLevel());
      *pt.MetaData = rlwe::MetaData();
      pt.MetaData->IsNTT = true;
      const int64_t twoN = 2 * static_cast<int64_t>(N);
      // C++ remainders take the sign of the dividend, hence the second step into [0, 2N). As X^N =
      // -1, an exponent k >= N is stored as -X^{k-N}: for N = 1024 and s_i = -1, k = 2047 and
      // coefficient 1023 is set to q_j - 1.
      int64_t k = ((si % twoN) + twoN) % twoN;
      pt.Value.Zero();
      for (int j = 0; j <= ringQ.MaxLevel(); j++) {
        const uint64_t qj = ringQ.SubRingAt(j).Modulus;
        if (k < N)
          pt.Value.Coeffs[static_cast<size_t>(j)][static_cast<size_t>(k)] = 1;
        else
          pt.Value.Coeffs[static_cast<size_t>(j)][static_cast<size_t>(k - N)] = qj - 1;
      }
      // Brings the values into the domain that IsNTT already announces; encryption must not see
      // them before this.
      ringQ.NTT(pt.Value, pt.Value);
      it = cache.emplace(si, std::move(pt)).first;
    }
    rgsw::Ciphertext ct = rgsw::NewCiphertext(paramsRLWE, ev.LevelQ, ev.LevelP, ev.BaseTwoDecomposition);
    // A fresh seed for every key, even where the plaintext is shared. Seeds[i] belongs to
    // BlindRotationKeys[i], so the two vectors must grow together.
    std::vector<uint8_t> seed(rlwe::EvaluationKey::SeedSize);
    osRandom->Read(seed);
    try {
      enc.EncryptSeeded(it->second, seed, ct);
    } catch (const Error& e) {
      throw FatalError(e.what());
    }
    out->BlindRotationKeys.push_back(std::move(ct));
    out->Seeds.push_back(std::move(seed));
  }

  // 5-7. Automorphism keys for 5^1 … 5^10 and 2N - 5.
  rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(paramsRLWE);
  // The order here is the order of AutomorphismKeys: the key for GaloisElement(k) is at index k -
  // 1 and the one for -5 mod 2N is last.
  std::vector<uint64_t> galEls;
  for (int k = 1; k <= windowSize; k++) galEls.push_back(paramsRLWE.GaloisElement(k));
  galEls.push_back(paramsRLWE.NthRoot() - 5);
  rlwe::EvaluationKeyParameters gkParams;
  gkParams.LevelQ = ev.LevelQ;
  gkParams.LevelP = ev.LevelP;
  gkParams.BaseTwoDecomposition = ev.BaseTwoDecomposition;
  gkParams.Compressed = true;  // masks from a fresh seed per key, expanded below
  std::vector<rlwe::GaloisKey> gks =
      kgen.GenGaloisKeysNew(galEls, skRLWE, std::span<const rlwe::EvaluationKeyParameters>(&gkParams, 1));
  out->AutomorphismKeys.reserve(gks.size());
  // Each key is expanded before it is moved behind a pointer to const, so the stored keys are
  // ready for use and for packing.
  for (auto& gk : gks) {
    try {
      gk.Expand(paramsRLWE);
    } catch (const Error& e) {
      throw FatalError(e.what());
    }
    out->AutomorphismKeys.push_back(std::make_shared<const rlwe::GaloisKey>(std::move(gk)));
  }
  return out;
}

}  // namespace zelkfhe::blindrot
