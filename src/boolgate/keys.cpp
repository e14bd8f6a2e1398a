/*
 * Builds one RLWE key generator per ring and draws a secret key from each, while the public key
 * comes from the LWE half alone.
 */
#include "boolgate/keys.h"

namespace zelkfhe::boolgate {

KeyGenerator::KeyGenerator(const Parameters& params)
    : params_(params),
      kgenLWE_(rlwe::NewKeyGenerator(params.paramsLWE)),
      kgenBR_(rlwe::NewKeyGenerator(params.paramsBR)),
      ringQBR_(params.paramsBR.RingQ()),
      scaleBR_(static_cast<double>(params.QBR()) * 0.125) {}

KeyGenerator NewKeyGenerator(const Parameters& params) { return KeyGenerator(params); }

SecretKey KeyGenerator::GenSecretKey() const {
  SecretKey sk;
  sk.SKLWE = std::make_shared<const rlwe::SecretKey>(kgenLWE_.GenSecretKeyNew());
  sk.SKBR = std::make_shared<const rlwe::SecretKey>(kgenBR_.GenSecretKeyNew());
  sk.Id = NewKeySetId();
  return sk;
}

PublicKey KeyGenerator::GenPublicKey(const SecretKey& sk) const {
  // sk must already hold SKLWE; SKBR is not used here.
  PublicKey pk;
  pk.PKLWE = std::make_shared<const rlwe::PublicKey>(kgenLWE_.GenPublicKeyNew(*sk.SKLWE));
  pk.Id = sk.Id;
  return pk;
}

std::pair<SecretKey, PublicKey> KeyGenerator::GenKeyPair() const {
  SecretKey sk = GenSecretKey();
  // The public key is made before sk is moved into the result, and it takes over the identifier of
  // sk.
  PublicKey pk = GenPublicKey(sk);
  return {std::move(sk), std::move(pk)};
}

}  // namespace zelkfhe::boolgate
