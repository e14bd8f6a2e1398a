// RGSW encryption: every entry of both gadget ciphertexts receives a fresh
// RLWE encryption of zero (NTT and Montgomery form), then m·g is added to
// polynomial 0 of the entries of Value[0] and to polynomial 1 of those of
// Value[1].
//
// The RLWE encryptor is embedded: its operations act on RLWE ciphertexts
// unchanged, so Encrypt/EncryptZero accept either kind of target.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/rgsw/ciphertext.h"
#include "core/rlwe/buffer_pool.h"
#include "core/rlwe/element.h"
#include "core/rlwe/encryptor.h"
#include "core/rlwe/keys.h"
#include "core/rlwe/parameters.h"

namespace zelkfhe::rgsw {

class Encryptor : public rlwe::Encryptor {
 public:
  Encryptor() = default;
  Encryptor(rlwe::Encryptor enc, std::shared_ptr<rlwe::BufferPool> pool)
      : rlwe::Encryptor(std::move(enc)), pool_(std::move(pool)) {}

  using rlwe::Encryptor::Encrypt;
  using rlwe::Encryptor::EncryptZero;

  // ct <- RGSW(pt); pt null gives an encryption of zero. pt is read in the
  // form its metadata states and never modified. Errors of the RLWE
  // encryptions are thrown unchanged.
  void Encrypt(const rlwe::Plaintext* pt, Ciphertext& ct) const;
  void Encrypt(const rlwe::Plaintext& pt, Ciphertext& ct) const { Encrypt(&pt, ct); }
  void EncryptZero(Ciphertext& ct) const;

  // ct <- RGSW(pt) with every mask (polynomial 1 of each entry) read from
  // the keyed stream of seed, in the order half, RNS row, base-2 column (the
  // order ExpandSeeded reads them). Half 1 carries m·g·s in its bodies with a
  // uniform mask: the same distribution and the same decryption relation as
  // adding m·g to its masks, but the masks are pure seed output, so the
  // ciphertext can be stored as its bodies and the seed. The key must be a
  // secret key; pt in NTT form. Errors as for Encrypt.
  void EncryptSeeded(const rlwe::Plaintext& pt, std::span<const uint8_t> seed, Ciphertext& ct) const;

  // A new encryptor with that key (the RLWE encryptor's WithKey), same pool.
  Encryptor WithKey(std::shared_ptr<const rlwe::EncryptionKey> key) const;

 private:
  std::shared_ptr<rlwe::BufferPool> pool_;
};

// Rebuilds the masks of a seeded RGSW ciphertext from its seed: ct holds the
// bodies only (each entry one polynomial, degree-0 gadget ciphertexts of the
// key's shape); on return every entry is (body, mask) as EncryptSeeded made
// it. Throws Error when ct is not of that shape.
void ExpandSeeded(const rlwe::ParameterProvider& params, std::span<const uint8_t> seed, Ciphertext& ct);

// The RLWE encryptor for (params, key) and a new pool over RingQ and RingP.
Encryptor NewEncryptor(const rlwe::ParameterProvider& params, std::shared_ptr<const rlwe::EncryptionKey> key);

}  // namespace zelkfhe::rgsw
