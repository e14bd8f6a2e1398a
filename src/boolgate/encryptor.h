// Bit encryption with the secret key (Encryptor) or the public key
// (BitwisePublicEncryptor). Both produce ciphertexts of the same form:
// degree 1, LWE ring, top level, NTT domain; true encodes as floor(Q/8),
// false as Q - floor(Q/8). Encryptors keep no state between calls and may
// serve overlapping calls. Every ciphertext carries the key's key-set
// identifier.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "boolgate/ciphertext.h"
#include "boolgate/integer.h"
#include "boolgate/keys.h"
#include "boolgate/parameters.h"
#include "core/rlwe/encryptor.h"

namespace zelkfhe::boolgate {

class Encryptor {
 public:
  Encryptor(const Parameters& params, const SecretKey& sk);

  // Throws Error "encrypt: %w" when the RLWE encryptor fails.
  Ciphertext Encrypt(bool value) const;
  Ciphertext EncryptBit(int bit) const { return Encrypt(bit != 0); }
  // Element i encrypts bit i; failures throw "encrypt bit %d: %w".
  std::vector<Ciphertext> EncryptByte(uint8_t b) const;
  std::vector<Ciphertext> EncryptUint32(uint32_t v) const;
  std::vector<Ciphertext> EncryptUint64(uint64_t v) const;
  // Element 64·w + i encrypts bit i of word w (word 0 least significant).
  std::vector<Ciphertext> EncryptUint256(const std::array<uint64_t, 4>& v) const;

 private:
  Parameters params_;
  rlwe::Encryptor encryptor_;
  KeySetId id_{};  // given to every ciphertext
};

class BitwisePublicEncryptor {
 public:
  BitwisePublicEncryptor(const Parameters& params, const PublicKey& pk);

  // Throws Error "public key encrypt: %w" when the RLWE encryptor fails.
  Ciphertext Encrypt(bool value) const;
  // t.NumBits() bits: bit i of value for i < 64, false above; a code without
  // width gives an empty vector. Failures throw "bit %d: %w".
  BitCiphertext EncryptUint64(uint64_t value, FheUintType t) const;

 private:
  Parameters params_;
  rlwe::Encryptor enc_;
  KeySetId id_{};  // given to every ciphertext
};

Encryptor NewEncryptor(const Parameters& params, const SecretKey& sk);
BitwisePublicEncryptor NewBitwisePublicEncryptor(const Parameters& params, const PublicKey& pk);

// The constant coefficient encoding a bit: floor(Q/8) (true) or Q - floor(Q/8).
uint64_t EncodeBit(uint64_t Q, bool value);

}  // namespace zelkfhe::boolgate
