// Blind-rotation key material: one RGSW encryption of X^{s_i} per coefficient
// s_i of an LWE secret key, plus the automorphism keys for X -> X^{5^k}
// (k = 1 .. 10) and X -> X^{-5}, all in the blind-rotation ring.
//
// A key set is immutable once generated and is shared (std::shared_ptr) by
// every evaluator that uses it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/rgsw/ciphertext.h"
#include "core/rlwe/keys.h"
#include "core/rlwe/parameters.h"

namespace zelkfhe::blindrot {

// Blind rotation never applies more than this many accumulated generator
// steps at once, so automorphism keys exist for 5^1 … 5^10 only.
inline constexpr int windowSize = 10;

// Abstract access to blind-rotation keys and automorphism keys.
class BlindRotationEvaluationKeySet {
 public:
  virtual ~BlindRotationEvaluationKeySet() = default;
  // The RGSW key of LWE coefficient i (a reference into the key set, valid as
  // long as the key set lives). Throws Error when the key cannot be provided.
  virtual const rgsw::Ciphertext& GetBlindRotationKey(int i) const = 0;
  // An RLWE evaluation-key set holding the automorphism keys. Throws Error
  // when it cannot be provided.
  virtual std::shared_ptr<const rlwe::EvaluationKeySet> GetEvaluationKeySet() const = 0;
};

// The constants of the last digit of a base-2^w gadget of D digits modulo an
// odd q: whenever x = sum_{j<D} x_j·2^{wj}, x_{D-1} = cx·x - sum_{j<D-1}
// c[j]·x_j (mod q), with cx = 2^{-w(D-1)} and c[j] = 2^{wj}·cx mod q. The same
// holds for the transforms of x and of its digits. c holds D-1 words.
void LastDigitConstants(uint64_t q, int w, int D, uint64_t* c, uint64_t& cx);

// The RGSW keys (or gadget keys, with Digits1 = 0) of a single-modulus ring
// below 2^29, repacked for streaming:
// each key occupies Rows() rows (the digits of half 0, then of half 1); a row
// holds, per block of 16 coefficients, the 16 words of polynomial 0 and then
// the 16 words of polynomial 1 as 32-bit values (one 512-bit load holds 16
// keys). Blind rotation streams every
// key once per gate, so halving the bytes read halves its memory traffic.
//
// The rows are folded for the last digit: with K_j the rows of one half
// (NTT and Montgomery form, D digits) and the constants of LastDigitConstants,
// row j < D-1 holds K_j - c[j]·K_{D-1} and row D-1 holds cx·K_{D-1} (mod q,
// reduced). Since the digits of x in [0, q) cover it, the gadget product
//   sum_{j<D} NTT(x_j)·K_j = sum_{j<D-1} NTT(x_j)·(row j) + NTT(x)·(row D-1),
// so a product transforms D-1 digits per half and reads the whole value's
// transform, which the caller holds, in place of the last digit's.
struct PackedRGSWKeys {
  int N = 0;
  int W = 0;                // digit width
  int Digits0 = 0;          // digits of half 0
  int Digits1 = 0;          // digits of half 1
  // Signed digits: the product is that of the balanced digits d_j in
  // [-2^(W-1), 2^(W-1)) of each value (the low digits; the top one takes the
  // rest), which halves the noise of unsigned digits of the same width. The
  // kernels extract the unsigned digits of value + Offset (every digit moved
  // up by 2^(W-1)) and sum one more row per key: the transform of the
  // all-ones polynomial times the folded correction of that move.
  bool Signed = false;
  uint64_t Offset = 0;
  int Extra = 0;  // rows after the digits' (1 when Signed)
  // Rows of all keys, 2 MiB aligned (transparent huge pages where offered:
  // the stream then needs few TLB entries).
  std::unique_ptr<uint32_t, void (*)(uint32_t*)> Data{nullptr, [](uint32_t* p) { std::free(p); }};
  size_t Words = 0;
  int Rows() const { return Digits0 + Digits1 + Extra; }
  size_t RowWords() const { return 2 * static_cast<size_t>(N); }
  const uint32_t* Row(int key, int row) const {
    return Data.get() + (static_cast<size_t>(key) * static_cast<size_t>(Rows()) + static_cast<size_t>(row)) * RowWords();
  }
};

// In-memory key set, made by GenEvaluationKeyNew.
class MemBlindRotationEvaluationKeySet final : public BlindRotationEvaluationKeySet {
 public:
  // Element i encrypts X^{s_i} (one per LWE key coefficient).
  std::vector<rgsw::Ciphertext> BlindRotationKeys;
  // Keys for the Galois elements 5^1 … 5^10 and 2N - 5, in that order. Each
  // keeps the seed of its masks (EvaluationKey::Seed) when it was made from
  // one (expanded: degree 1 with a seed).
  std::vector<std::shared_ptr<const rlwe::GaloisKey>> AutomorphismKeys;
  // Seeds[i]: the seed (rlwe::EvaluationKey::SeedSize bytes) from which the
  // masks of BlindRotationKeys[i] were drawn (rgsw::Encryptor::EncryptSeeded);
  // empty when the keys were read in full form and their seeds are unknown.
  std::vector<std::vector<uint8_t>> Seeds;

  // BlindRotationKeys[i]; an index outside the array fails fatally.
  const rgsw::Ciphertext& GetBlindRotationKey(int i) const override;
  // A fresh rlwe::MemEvaluationKeySet without relinearization key whose Galois
  // map enters every automorphism key under its own Galois element.
  std::shared_ptr<const rlwe::EvaluationKeySet> GetEvaluationKeySet() const override;

  // The packed copy of BlindRotationKeys (built on the first call, then
  // shared), or null when the keys do not have that shape (one RNS row, no
  // P part, base-2 digits covering the modulus, modulus below 2^29, equal
  // shapes).
  // With signedDigits the copy is of the signed-digit form (see
  // PackedRGSWKeys); the first call decides the form of every later one.
  const PackedRGSWKeys* Packed(uint64_t modulus, bool signedDigits = false) const;
  // The automorphism keys packed the same way, key i being AutomorphismKeys[i]
  // (its digits as half 0, Digits1 = 0), or null when they do not have that
  // shape (as for Packed, and all with the same digits).
  const PackedRGSWKeys* PackedAutomorphism(uint64_t modulus, bool signedDigits = false) const;

 private:
  mutable std::once_flag packedOnce_, packedAutOnce_;
  mutable std::unique_ptr<PackedRGSWKeys> packed_, packedAut_;
};

// Generates the blind-rotation keys of skLWE (a key of the LWE ring paramsLWE)
// under skRLWE (a key of the blind-rotation ring paramsRLWE). Only the first
// element of evkParams is used (absent levels resolve to the ring's maximum
// levels). Every mask polynomial (of the RGSW keys and of the automorphism
// keys) is drawn from a keyed stream whose seed is 32 fresh bytes of the
// operating system's source (never derived from a secret) and kept in the key
// set, so the keys can also be stored as their bodies and seeds. Fails only
// fatally.
std::shared_ptr<MemBlindRotationEvaluationKeySet> GenEvaluationKeyNew(
    const rlwe::Parameters& paramsRLWE, const rlwe::SecretKey& skRLWE, const rlwe::Parameters& paramsLWE,
    const rlwe::SecretKey& skLWE, std::span<const rlwe::EvaluationKeyParameters> evkParams = {});

// The signed coefficients (centered in (-q/2, q/2]) of the first modulus row
// of an LWE secret key (which is stored in NTT and Montgomery form).
std::vector<int64_t> SecretKeySignedCoefficients(const rlwe::Parameters& paramsLWE, const rlwe::SecretKey& sk);

}  // namespace zelkfhe::blindrot
