// Bit decryption with the secret key: true exactly when the constant
// coefficient of the phase is below floor(Q/2).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "boolgate/ciphertext.h"
#include "boolgate/keys.h"
#include "boolgate/parameters.h"
#include "core/rlwe/decryptor.h"

namespace zelkfhe::boolgate {

class Decryptor {
 public:
  Decryptor(const Parameters& params, const SecretKey& sk);

  bool Decrypt(const Ciphertext& ct) const;
  int DecryptBit(const Ciphertext& ct) const { return Decrypt(ct) ? 1 : 0; }
  // Bit i of the result is set when element i decrypts to true; the spans
  // must hold 8, 32, 64 and 256 elements.
  uint8_t DecryptByte(std::span<const Ciphertext> cts) const;
  uint32_t DecryptUint32(std::span<const Ciphertext> cts) const;
  uint64_t DecryptUint64(std::span<const Ciphertext> cts) const;
  std::array<uint64_t, 4> DecryptUint256(std::span<const Ciphertext> cts) const;

  // The constant coefficient of the phase, in [0, Q).
  uint64_t Phase(const Ciphertext& ct) const;

 private:
  Parameters params_;
  rlwe::Decryptor decryptor_;
  ring::Ring ringQ_;
};

Decryptor NewDecryptor(const Parameters& params, const SecretKey& sk);

}  // namespace zelkfhe::boolgate
