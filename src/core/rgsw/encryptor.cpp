/*
 * Encrypts plaintexts into RGSW ciphertexts in two steps: EncryptZero fills every entry with a
 * fresh encryption of zero, and Encrypt then adds the message times the gadget vector on top. The
 * message is first brought to NTT and Montgomery form in a pooled scratch polynomial.
 */
#include "core/rgsw/encryptor.h"

#include "ring/ringqp/ring.h"
#include "utils/errors.h"

namespace zelkfhe::rgsw {

Encryptor NewEncryptor(const rlwe::ParameterProvider& params, std::shared_ptr<const rlwe::EncryptionKey> key) {
  rlwe::Parameters p = params.GetRLWEParameters();
  return Encryptor(rlwe::NewEncryptor(p, std::move(key)), rlwe::NewPool(p.RingQP()));
}

Encryptor Encryptor::WithKey(std::shared_ptr<const rlwe::EncryptionKey> key) const {
  return Encryptor(rlwe::Encryptor::WithKey(std::move(key)), pool_);
}

void Encryptor::EncryptZero(Ciphertext& ct) const {
  // One metadata record (NTT, Montgomery) shared by every encryption.
  auto md = std::make_shared<rlwe::MetaData>();
  md->IsNTT = true;
  md->IsMontgomery = true;
  // The dimensions come from Value[0] and are used for both halves, so the two must have the same
  // shape.
  const int rows = ct.Value[0].BaseRNSDecompositionVectorSize();
  for (int i = 0; i < rows; i++) {
    const size_t cols = ct.Value[0].Value[static_cast<size_t>(i)].size();
    for (size_t j = 0; j < cols; j++) {
      for (int k = 0; k < 2; k++) {
        rlwe::VectorQP& e = ct.Value[static_cast<size_t>(k)].Value[static_cast<size_t>(i)][j];
        if (e.LevelP() >= 0) {
          rlwe::Element<ringqp::Poly> el(md, {e[0], e[1]});
          rlwe::Encryptor::EncryptZero(el);
        } else {
          // Without P rows the entry is encrypted as a plain ciphertext over Q. The element is a
          // local wrapper; the encryption has to land in the rows of e.
          rlwe::Ciphertext el(rlwe::Element<ring::Poly>(md, {e[0].Q, e[1].Q}));
          rlwe::Encryptor::EncryptZero(el);
        }
      }
    }
  }
}

void Encryptor::Encrypt(const rlwe::Plaintext* pt, Ciphertext& ct) const {
  EncryptZero(ct);
  const int levelQ = ct.LevelQ();
  const rlwe::Parameters params = GetRLWEParameters();
  const ring::Ring ringQ = params.RingQ().AtLevel(levelQ);
  // Leaves after EncryptZero, so a null plaintext yields a valid encryption of zero.
  if (pt == nullptr) return;
  ringqp::ScopedPolyQP scratch(*pool_);
  ring::Poly& buff = scratch->Q;
  const ring::Poly& m = pt->Value;
  const bool isNTT = pt->IsNTT();
  const bool isMont = pt->IsMontgomery();
  if (isNTT && isMont) {
    buff.CopyLvl(levelQ, m);
  } else if (isNTT) {
    ringQ.MForm(m, buff);
  } else {
    // The NTT is linear and keeps a Montgomery factor already present, so the conversion is
    // applied only when it is missing.
    ringQ.NTT(m, buff);
    if (!isMont) ringQ.MForm(buff, buff);
  }
  rlwe::GadgetCiphertext* cts[2] = {&ct.Value[0], &ct.Value[1]};
  try {
    rlwe::AddPolyTimesGadgetVectorToGadgetCiphertext(buff, std::span<rlwe::GadgetCiphertext* const>(cts, 2),
                                                     params.RingQP(), buff);
  } catch (const Error& e) {
    Fatal(e.what());
  }
}

}  // namespace zelkfhe::rgsw
