// Keys of the gate scheme and their generator.
//
// A SecretKey holds one RLWE secret key per ring: SKLWE encrypts and decrypts
// bits, SKBR is the key under which blind rotation runs. The PublicKey is an
// RLWE public key of the LWE ring made from SKLWE. Keys are immutable and
// shared (std::shared_ptr<const ...>). Each key carries the identifier of
// its key set (key_set_id.h): drawn with the secret key, copied into the
// public and bootstrap keys made from it.
#pragma once

#include <memory>
#include <utility>

#include "boolgate/key_set_id.h"
#include "boolgate/parameters.h"
#include "core/rlwe/keygenerator.h"
#include "core/rlwe/keys.h"
#include "ring/ring.h"

namespace zelkfhe::boolgate {

class BootstrapKey;

struct SecretKey {
  std::shared_ptr<const rlwe::SecretKey> SKLWE;
  std::shared_ptr<const rlwe::SecretKey> SKBR;
  KeySetId Id{};
};

struct PublicKey {
  std::shared_ptr<const rlwe::PublicKey> PKLWE;
  KeySetId Id{};
};

// Draws from the operating system's random source; keeps no state between
// calls, so one generator may serve overlapping calls.
class KeyGenerator {
 public:
  explicit KeyGenerator(const Parameters& params);

  const Parameters& Params() const { return params_; }
  // Q_BR / 8 as the double nearest to Q_BR times 0.125.
  double ScaleBR() const { return scaleBR_; }

  // Two independent keys, SKLWE first, and a new key-set identifier.
  SecretKey GenSecretKey() const;
  PublicKey GenPublicKey(const SecretKey& sk) const;
  std::pair<SecretKey, PublicKey> GenKeyPair() const;
  // Blind-rotation keys, key-switching key and the eight test polynomials
  // (bootstrap_key.cpp). Fails only fatally.
  std::shared_ptr<BootstrapKey> GenBootstrapKey(const SecretKey& sk) const;

 private:
  Parameters params_;
  rlwe::KeyGenerator kgenLWE_;
  rlwe::KeyGenerator kgenBR_;
  ring::Ring ringQBR_;
  double scaleBR_ = 0;
};

KeyGenerator NewKeyGenerator(const Parameters& params);

}  // namespace zelkfhe::boolgate
