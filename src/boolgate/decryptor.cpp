/*
 * Recovers bits by computing the phase of a ciphertext and testing which half of [0, Q) its
 * constant coefficient falls in. Phase does the RLWE decryption, Decrypt makes the decision, and
 * the integer variants gather such decisions with element 0 as the least significant bit.
 */
#include "boolgate/decryptor.h"

#include "core/rlwe/element.h"
#include "utils/errors.h"

namespace zelkfhe::boolgate {

Decryptor::Decryptor(const Parameters& params, const SecretKey& sk)
    : params_(params), decryptor_(rlwe::NewDecryptor(params.paramsLWE, sk.SKLWE)), ringQ_(params.paramsLWE.RingQ()) {}

Decryptor NewDecryptor(const Parameters& params, const SecretKey& sk) { return Decryptor(params, sk); }

uint64_t Decryptor::Phase(const Ciphertext& ct) const {
  if (ct.Ct.Value.empty() || ct.Ct.Value[0].Coeffs.empty()) Fatal("index out of range [0] with length 0");
  const int level = ct.Ct.Value[0].Level();
  rlwe::Plaintext pt = rlwe::NewPlaintext(params_.paramsLWE, level);
  decryptor_.Decrypt(ct.Ct, pt);
  // In the NTT domain entry 0 is an evaluation, not the constant coefficient, so the inverse
  // transform must come before the read.
  if (pt.IsNTT()) ringQ_.AtLevel(pt.Level()).INTT(pt.Value, pt.Value);
  return pt.Value.Coeffs[0][0];
}

// With Q = 1024 true sits at 128 and false at 896, against a threshold of 512. Either way noise
// below about Q/8 leaves the decision unchanged.
bool Decryptor::Decrypt(const Ciphertext& ct) const { return Phase(ct) < params_.QLWE() / 2; }

namespace {
template <class T>
T decryptBits(const Decryptor& d, std::span<const Ciphertext> cts, size_t n) {
  // Checked before any decryption; surplus elements are ignored.
  if (cts.size() < n) Fatal(Sprintf("index out of range [%d] with length %d", static_cast<int>(cts.size()),
                                    static_cast<int>(cts.size())));
  T v = 0;
  // The cast before the shift gives the 1 the width of T, which bit 63 of a 64-bit result needs.
  for (size_t i = 0; i < n; i++)
    if (d.Decrypt(cts[i])) v = static_cast<T>(v | (static_cast<T>(1) << i));
  return v;
}
}  // namespace

uint8_t Decryptor::DecryptByte(std::span<const Ciphertext> cts) const { return decryptBits<uint8_t>(*this, cts, 8); }
uint32_t Decryptor::DecryptUint32(std::span<const Ciphertext> cts) const {
  return decryptBits<uint32_t>(*this, cts, 32);
}
uint64_t Decryptor::DecryptUint64(std::span<const Ciphertext> cts) const {
  return decryptBits<uint64_t>(*this, cts, 64);
}
std::array<uint64_t, 4> Decryptor::DecryptUint256(std::span<const Ciphertext> cts) const {
  std::array<uint64_t, 4> out{0, 0, 0, 0};
  // Clamping keeps the subspan offset within the span. With 100 elements word 1 gets only 36, and
  // the length check in decryptBits reports it.
  for (size_t w = 0; w < 4; w++) out[w] = decryptBits<uint64_t>(*this, cts.subspan(std::min(cts.size(), 64 * w)), 64);
  return out;
}

}  // namespace zelkfhe::boolgate
