// Key generation: secret keys, public keys, evaluation (key-switching) keys,
// relinearization keys, Galois keys and the ring-swap key pair. Every key is
// an encryption made with the embedded encryptor. Stateless between calls.
#pragma once

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/rlwe/buffer_pool.h"
#include "core/rlwe/encryptor.h"
#include "core/rlwe/keys.h"
#include "core/rlwe/parameters.h"

namespace zelkfhe::rlwe {

class KeyGenerator : public Encryptor {
 public:
  KeyGenerator() = default;

  SecretKey GenSecretKeyNew() const;
  void GenSecretKey(SecretKey& sk) const;
  // Exactly hw non-zero coefficients (hw = 0 fails fatally).
  SecretKey GenSecretKeyWithHammingWeightNew(int hw) const;
  void GenSecretKeyWithHammingWeight(int hw, SecretKey& sk) const;

  PublicKey GenPublicKeyNew(const SecretKey& sk) const;
  void GenPublicKey(const SecretKey& sk, PublicKey& pk) const;
  std::pair<SecretKey, PublicKey> GenKeyPairNew() const;

  // Key from skIn to skOut (either may have a smaller ring degree).
  EvaluationKey GenEvaluationKeyNew(const SecretKey& skIn, const SecretKey& skOut,
                                    std::span<const EvaluationKeyParameters> evkParams = {}) const;
  EvaluationKey GenEvaluationKeyNew(const SecretKey& skIn, const SecretKey& skOut,
                                    const EvaluationKeyParameters& evkParams) const;
  void GenEvaluationKey(const SecretKey& skIn, const SecretKey& skOut, EvaluationKey& evk) const;

  RelinearizationKey GenRelinearizationKeyNew(const SecretKey& sk,
                                              std::span<const EvaluationKeyParameters> evkParams = {}) const;
  RelinearizationKey GenRelinearizationKeyNew(const SecretKey& sk, const EvaluationKeyParameters& evkParams) const;
  void GenRelinearizationKey(const SecretKey& sk, RelinearizationKey& rlk) const;

  GaloisKey GenGaloisKeyNew(uint64_t galEl, const SecretKey& sk,
                            std::span<const EvaluationKeyParameters> evkParams = {}) const;
  GaloisKey GenGaloisKeyNew(uint64_t galEl, const SecretKey& sk, const EvaluationKeyParameters& evkParams) const;
  void GenGaloisKey(uint64_t galEl, const SecretKey& sk, GaloisKey& gk) const;
  // Fills every present key; absent (null) ones are created with the default
  // shape. Lengths must agree (fatal "galEls and gks must have the same
  // length").
  void GenGaloisKeys(std::span<const uint64_t> galEls, const SecretKey& sk,
                     std::vector<std::shared_ptr<GaloisKey>>& gks) const;
  std::vector<GaloisKey> GenGaloisKeysNew(std::span<const uint64_t> galEls, const SecretKey& sk,
                                          std::span<const EvaluationKeyParameters> evkParams = {}) const;

  // (stdToCi, ciToStd).
  std::pair<EvaluationKey, EvaluationKey> GenEvaluationKeysForRingSwapNew(
      const SecretKey& skStd, const SecretKey& skConjugateInvariant,
      std::span<const EvaluationKeyParameters> evkParams = {}) const;

 private:
  friend KeyGenerator NewKeyGenerator(const ParameterProvider& params);
  void genSecretKeyFromSampler(ring::Sampler& sampler, SecretKey& sk) const;
  void genEvaluationKey(const ring::Poly& skIn, const ringqp::Poly& skOut, EvaluationKey& evk) const;
  EvaluationKey newEvaluationKeyShaped(std::span<const EvaluationKeyParameters> evkParams) const;

  std::shared_ptr<BufferPool> kpool_;
};

KeyGenerator NewKeyGenerator(const ParameterProvider& params);

}  // namespace zelkfhe::rlwe
