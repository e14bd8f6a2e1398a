// RLWE decryption: evaluates a ciphertext at the secret key,
// c_0 + c_1·s + … + c_d·s^d, in the ciphertext's domain.
#pragma once

#include <memory>

#include "core/rlwe/element.h"
#include "core/rlwe/keys.h"
#include "core/rlwe/parameters.h"
#include "ring/pool.h"
#include "ring/ring.h"

namespace zelkfhe::rlwe {

class Decryptor : public ParameterProvider {
 public:
  Decryptor() = default;
  Parameters GetRLWEParameters() const override { return params_; }

  // pt <- m + e at min(level(ct), level(pt)), with a copy of ct's metadata.
  void Decrypt(const Ciphertext& ct, Plaintext& pt) const;
  Plaintext DecryptNew(const Ciphertext& ct) const;
  // Shares parameters, ring and pool (the key is not checked).
  Decryptor WithKey(std::shared_ptr<const SecretKey> sk) const;
  const std::shared_ptr<const SecretKey>& Key() const { return sk_; }

 private:
  friend Decryptor NewDecryptor(const ParameterProvider& params, std::shared_ptr<const SecretKey> sk);
  Parameters params_;
  ring::Ring ringQ_;
  ring::BufferPool poolQ_;
  std::shared_ptr<const SecretKey> sk_;
};

// A key of another ring degree (or a null key) fails fatally with "cannot
// NewDecryptor: secret_key ring degree does not match parameters ring degree".
Decryptor NewDecryptor(const ParameterProvider& params, std::shared_ptr<const SecretKey> sk);

}  // namespace zelkfhe::rlwe
