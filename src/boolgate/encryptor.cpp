/*
 * Turns plain bits into RLWE ciphertexts under a secret or a public key. The bit is placed in the
 * constant coefficient of a plaintext, encryptWith encrypts that, and the calling Encrypt then
 * stamps the key set identifier on the result. The integer methods take their value apart from the
 * least significant bit up and make one ciphertext per bit.
 */
#include "boolgate/encryptor.h"

#include "core/rlwe/element.h"
#include "utils/errors.h"

namespace zelkfhe::boolgate {

// Q - Q/8 stands for -floor(Q/8) modulo Q, so the two encodings are negatives of each other: Q =
// 97 gives 12 and 85, which add up to 97. Evaluator::NOT relies on this.
uint64_t EncodeBit(uint64_t Q, bool value) { return value ? Q / 8 : Q - Q / 8; }

namespace {

// Steps 1-3: the plaintext of the bit at the top level, in the NTT domain.
rlwe::Plaintext bitPlaintext(const Parameters& params, bool value) {
  const rlwe::Parameters& p = params.paramsLWE;
  rlwe::Plaintext pt = rlwe::NewPlaintext(p, p.MaxLevelQ());
  pt.Value.Coeffs[0][0] = EncodeBit(p.Q()[0], value);
  // The bit was written as a coefficient, so the transform has to follow that write; after an NTT
  // the same write would set a single evaluation point instead.
  if (pt.IsNTT()) p.RingQ().AtLevel(pt.Level()).NTT(pt.Value, pt.Value);
  return pt;
}

template <class Enc>
Ciphertext encryptWith(const Parameters& params, const Enc& enc, bool value, const char* prefix) {
  rlwe::Plaintext pt = bitPlaintext(params, value);
  rlwe::Ciphertext ct = rlwe::NewCiphertext(params.paramsLWE, 1, params.paramsLWE.MaxLevelQ());
  try {
    enc.Encrypt(pt, ct);
  } catch (const FatalError&) {
    // Caught ahead of std::exception so that a fatal error passes through unchanged instead of
    // becoming an ordinary Error with a prefix.
    throw;
  } catch (const std::exception& e) {
    throw Error::Wrap(prefix, e);
  }
  return Ciphertext(std::move(ct), KeySetId{}, params.Set);
}

template <class F>
std::vector<Ciphertext> encryptBits(int n, F bitOf, const Encryptor& enc) {
  std::vector<Ciphertext> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    try {
      out.push_back(enc.Encrypt(bitOf(i)));
    } catch (const FatalError&) {
      throw;
    } catch (const std::exception& e) {
      // The prefixes nest: a failure at bit 3 reads "encrypt bit 3: encrypt: ...".
      throw Error::Wrap(Sprintf("encrypt bit %d: ", i), e);
    }
  }
  return out;
}

}  // namespace

Encryptor::Encryptor(const Parameters& params, const SecretKey& sk)
    : params_(params), encryptor_(rlwe::NewEncryptor(params.paramsLWE, sk.SKLWE)), id_(sk.Id) {}

Encryptor NewEncryptor(const Parameters& params, const SecretKey& sk) { return Encryptor(params, sk); }

Ciphertext Encryptor::Encrypt(bool value) const {
  Ciphertext ct = encryptWith(params_, encryptor_, value, "encrypt: ");
  ct.Id = id_;
  return ct;
}

std::vector<Ciphertext> Encryptor::EncryptByte(uint8_t b) const {
  return encryptBits(8, [b](int i) { return ((b >> i) & 1) != 0; }, *this);
}

std::vector<Ciphertext> Encryptor::EncryptUint32(uint32_t v) const {
  return encryptBits(32, [v](int i) { return ((v >> i) & 1) != 0; }, *this);
}

std::vector<Ciphertext> Encryptor::EncryptUint64(uint64_t v) const {
  return encryptBits(64, [v](int i) { return ((v >> i) & 1) != 0; }, *this);
}

std::vector<Ciphertext> Encryptor::EncryptUint256(const std::array<uint64_t, 4>& v) const {
  // Bit 70, for example, comes from word 70 / 64 = 1 at shift 70 % 64 = 6.
  return encryptBits(256, [&v](int i) { return ((v[static_cast<size_t>(i / 64)] >> (i % 64)) & 1) != 0; }, *this);
}

BitwisePublicEncryptor::BitwisePublicEncryptor(const Parameters& params, const PublicKey& pk)
    : params_(params), enc_(rlwe::NewEncryptor(params.paramsLWE, pk.PKLWE)), id_(pk.Id) {}

BitwisePublicEncryptor NewBitwisePublicEncryptor(const Parameters& params, const PublicKey& pk) {
  return BitwisePublicEncryptor(params, pk);
}

Ciphertext BitwisePublicEncryptor::Encrypt(bool value) const {
  Ciphertext ct = encryptWith(params_, enc_, value, "public key encrypt: ");
  ct.Ct.MetaData->IsNTT = true;
  ct.Id = id_;
  return ct;
}

BitCiphertext BitwisePublicEncryptor::EncryptUint64(uint64_t value, FheUintType t) const {
  const int n = t.NumBits();
  std::vector<Ciphertext> bits;
  bits.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    // The i < 64 test must come first: shifting a 64-bit value by 64 or more is undefined.
    const bool bit = i < 64 && ((value >> i) & 1) != 0;
    try {
      bits.push_back(Encrypt(bit));
    } catch (const FatalError&) {
      throw;
    } catch (const std::exception& e) {
      throw Error::Wrap(Sprintf("bit %d: ", i), e);
    }
  }
  return BitCiphertext(std::move(bits), n, t);
}

}  // namespace zelkfhe::boolgate
