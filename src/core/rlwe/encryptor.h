// RLWE encryption under a secret or a public key, and encryptions of zero
// (the building block of key generation).
//
// An encryptor keeps no state between calls: randomness comes from the
// operating-system generator (or a keyed stream for uniform polynomials,
// after withKeyedUniformSampling) and scratch from the thread-safe pool, so
// one encryptor may serve several threads.
#pragma once

#include <memory>

#include "core/rlwe/buffer_pool.h"
#include "core/rlwe/element.h"
#include "core/rlwe/keys.h"
#include "core/rlwe/parameters.h"

namespace zelkfhe::ring {
class Sampler;
class BasisExtender;
}  // namespace zelkfhe::ring
namespace zelkfhe::ringqp {
class UniformSampler;
}  // namespace zelkfhe::ringqp
namespace zelkfhe::sampling {
class PRNG;
class KeyedPRNG;
}  // namespace zelkfhe::sampling

namespace zelkfhe::rlwe {

class KeyGenerator;

class Encryptor : public ParameterProvider {
 public:
  Encryptor() = default;

  Parameters GetRLWEParameters() const override { return params_; }
  const std::shared_ptr<const EncryptionKey>& Key() const { return encKey_; }

  // A new encryptor with that key, sharing samplers and pool. A null key
  // keeps the current one. A key of the wrong ring degree fails fatally with
  // "cannot WithKey: ...".
  Encryptor WithKey(std::shared_ptr<const EncryptionKey> key) const;
  // A new encryptor whose uniform polynomials come from prng.
  Encryptor withKeyedUniformSampling(std::shared_ptr<sampling::KeyedPRNG> prng) const;

  // ct <- Enc(pt) at min(level(ct), level(pt)); ct takes pt's metadata.
  // pt null: EncryptZero(ct). Throws Error "cannot Encrypt: %w".
  void Encrypt(const Plaintext* pt, Ciphertext& ct) const;
  void Encrypt(const Plaintext& pt, Ciphertext& ct) const { Encrypt(&pt, ct); }
  Ciphertext EncryptNew(const Plaintext& pt) const;
  // Encryption of zero in the element's domain (its metadata decides NTT and
  // Montgomery form). Without key: Error("cannot encrypt: Encryptor has no
  // encryption key").
  void EncryptZero(Ciphertext& ct) const;
  void EncryptZero(Element<ring::Poly>& ct) const;
  void EncryptZero(Element<ringqp::Poly>& ct) const;
  Ciphertext EncryptZeroNew(int level) const;

 private:
  friend class KeyGenerator;
  friend Encryptor NewEncryptor(const ParameterProvider& params, std::shared_ptr<const EncryptionKey> key);

  void checkKey(const EncryptionKey& key) const;
  void encryptZeroSk(const SecretKey& sk, Element<ring::Poly>* ctQ, Element<ringqp::Poly>* ctQP) const;
  void encryptZeroPk(const PublicKey& pk, Element<ring::Poly>* ctQ, Element<ringqp::Poly>* ctQP) const;
  void encryptZeroPkNoP(const PublicKey& pk, Element<ring::Poly>& ct) const;

  Parameters params_;
  std::shared_ptr<const EncryptionKey> encKey_;
  std::shared_ptr<sampling::PRNG> prng_;
  std::shared_ptr<ring::Sampler> xeSampler_;
  std::shared_ptr<ring::Sampler> xsSampler_;
  std::shared_ptr<ring::BasisExtender> basisextender_;
  std::shared_ptr<ringqp::UniformSampler> uniformSampler_;
  std::shared_ptr<BufferPool> pool_;
};

// key: null, a SecretKey or a PublicKey (checked against the parameters;
// fatal "key is not correct: %w").
Encryptor NewEncryptor(const ParameterProvider& params, std::shared_ptr<const EncryptionKey> key = nullptr);

}  // namespace zelkfhe::rlwe
