/*
 * Fills the two gadget ciphertexts of an RGSW ciphertext with RLWE encryptions of zero, then adds
 * the message times the gadget vector on top. Plain encryption puts the second half's message in
 * polynomial 1, while the seeded form leaves polynomial 1 as pure stream output and adds m·s to
 * polynomial 0 instead. That is why a stored body and seed are enough for expansion to rebuild the
 * ciphertext. Seeded encryption and expansion must visit entries in the same order, which one
 * shared traversal helper fixes. Scratch polynomials come from a pool that encryptors derived by a
 * key change share.
 */
#include "core/rgsw/encryptor.h"

#include "ring/ringqp/ring.h"
#include "ring/ringqp/sampler.h"
#include "utils/errors.h"
#include "utils/sampling/prng.h"

namespace zelkfhe::rgsw {

Encryptor NewEncryptor(const rlwe::ParameterProvider& params, std::shared_ptr<const rlwe::EncryptionKey> key) {
  rlwe::Parameters p = params.GetRLWEParameters();
  return Encryptor(rlwe::NewEncryptor(p, std::move(key)), rlwe::NewPool(p.RingQP()));
}

Encryptor Encryptor::WithKey(std::shared_ptr<const rlwe::EncryptionKey> key) const {
  return Encryptor(rlwe::Encryptor::WithKey(std::move(key)), pool_);
}

// The matrix shape is read from half 0 and used to index half 1 too, so both halves must have
// equal shapes.
void Encryptor::EncryptZero(Ciphertext& ct) const {
  // One metadata record (NTT, Montgomery) shared by every encryption.
  auto md = std::make_shared<rlwe::MetaData>();
  md->IsNTT = true;
  md->IsMontgomery = true;
  const int rows = ct.Value[0].BaseRNSDecompositionVectorSize();
  for (int i = 0; i < rows; i++) {
    const size_t cols = ct.Value[0].Value[static_cast<size_t>(i)].size();
    for (size_t j = 0; j < cols; j++) {
      for (int k = 0; k < 2; k++) {
        rlwe::VectorQP& e = ct.Value[static_cast<size_t>(k)].Value[static_cast<size_t>(i)][j];
        if (e.LevelP() >= 0) {
          // The element takes copies of the Poly records, but their rows are shared handles, so
          // the encryption lands in ct itself.
          rlwe::Element<ringqp::Poly> el(md, {e[0], e[1]});
          rlwe::Encryptor::EncryptZero(el);
        } else {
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
  // ct already holds encryptions of zero here, so a null plaintext needs nothing more.
  if (pt == nullptr) return;
  ringqp::ScopedPolyQP scratch(*pool_);
  ring::Poly& buff = scratch->Q;
  const ring::Poly& m = pt->Value;
  const bool isNTT = pt->IsNTT();
  const bool isMont = pt->IsMontgomery();
  // The gadget step needs m in NTT and Montgomery form, so only the missing conversions run. A
  // Montgomery input outside the NTT domain gets just the transform, which is linear and keeps the
  // Montgomery factor.
  if (isNTT && isMont) {
    buff.CopyLvl(levelQ, m);
  } else if (isNTT) {
    ringQ.MForm(m, buff);
  } else {
    ringQ.NTT(m, buff);
    if (!isMont) ringQ.MForm(buff, buff);
  }
  rlwe::GadgetCiphertext* cts[2] = {&ct.Value[0], &ct.Value[1]};
  try {
    // With two targets, the position in the list picks the polynomial: the first receives m·g in
    // polynomial 0, the second in polynomial 1.
    rlwe::AddPolyTimesGadgetVectorToGadgetCiphertext(buff, std::span<rlwe::GadgetCiphertext* const>(cts, 2),
                                                     params.RingQP(), buff);
  } catch (const Error& e) {
    Fatal(e.what());
  }
}

namespace {

std::shared_ptr<sampling::KeyedPRNG> keyedPRNG(std::span<const uint8_t> seed) {
  try {
    return sampling::NewKeyedPRNG(seed);
  } catch (const std::exception& e) {
    throw FatalError(std::string("sampling.NewKeyedPRNG: ") + e.what());
  }
}

// Calls f(entry) for every entry in the order the masks are drawn: half,
// RNS row, base-2 column.
template <class F>
void forEachEntry(Ciphertext& ct, F&& f) {
  // With one RNS row and three columns per half, half 1's column 2 gets draw 1·3 + 2 = 5, counting
  // from 0. Changing this order makes stored seeds expand to the wrong masks.
  for (auto& half : ct.Value)
    for (auto& row : half.Value)
      for (rlwe::VectorQP& e : row) f(e);
}

}  // namespace

void Encryptor::EncryptSeeded(const rlwe::Plaintext& pt, std::span<const uint8_t> seed, Ciphertext& ct) const {
  // The key's polynomial is needed to form m·s below, so an encryption key of another kind is
  // refused.
  auto sk = std::dynamic_pointer_cast<const rlwe::SecretKey>(Key());
  if (!sk) throw Error("seeded RGSW encryption needs a secret key");
  if (!pt.IsNTT()) throw Error("seeded RGSW encryption needs an NTT plaintext");
  // One keyed encryptor serves the whole ciphertext, so each entry continues the stream where the
  // last one stopped.
  const rlwe::Encryptor keyed = withKeyedUniformSampling(keyedPRNG(seed));
  auto md = std::make_shared<rlwe::MetaData>();
  md->IsNTT = true;
  md->IsMontgomery = true;
  forEachEntry(ct, [&](rlwe::VectorQP& e) {
    if (e.size() != 2) throw Error("seeded RGSW encryption: entry of degree other than 1");
    if (e.LevelP() >= 0) {
      rlwe::Element<ringqp::Poly> el(md, {e[0], e[1]});
      keyed.EncryptZero(el);
    } else {
      rlwe::Ciphertext el(rlwe::Element<ring::Poly>(md, {e[0].Q, e[1].Q}));
      keyed.EncryptZero(el);
    }
  });
  const int levelQ = ct.LevelQ();
  const rlwe::Parameters params = GetRLWEParameters();
  const ring::Ring ringQ = params.RingQ().AtLevel(levelQ);
  ringqp::ScopedPolyQP scratch(*pool_);
  ringqp::ScopedPolyQP scratch2(*pool_);
  ring::Poly& m = scratch->Q;
  ring::Poly& ms = scratch2->Q;
  if (pt.IsMontgomery()) {
    m.CopyLvl(levelQ, pt.Value);
  } else {
    ringQ.MForm(pt.Value, m);
  }
  // Decryption computes c_0 + c_1·s, so m·g added to c_1 contributes m·g·s; adding that product to
  // c_0 gives the same result and leaves the mask alone.
  ringQ.MulCoeffsMontgomery(m, sk->Value.Q, ms);  // m·s, Montgomery form
  // Each half goes in a list of its own, because the first target is the one that receives its
  // term in polynomial 0.
  rlwe::GadgetCiphertext* half0[1] = {&ct.Value[0]};
  rlwe::GadgetCiphertext* half1[1] = {&ct.Value[1]};
  try {
    rlwe::AddPolyTimesGadgetVectorToGadgetCiphertext(m, half0, params.RingQP(), m);
    rlwe::AddPolyTimesGadgetVectorToGadgetCiphertext(ms, half1, params.RingQP(), ms);
  } catch (const Error& e) {
    rlwe::WipeSecret(m);
    rlwe::WipeSecret(ms);
    Fatal(e.what());
  }
  // Pooled buffers are not cleared, so a later borrower could otherwise read these values.
  rlwe::WipeSecret(m);  // the plaintext of a key coefficient
  rlwe::WipeSecret(ms);  // multiples of the secret key
}

void ExpandSeeded(const rlwe::ParameterProvider& params, std::span<const uint8_t> seed, Ciphertext& ct) {
  const rlwe::Parameters p = params.GetRLWEParameters();
  for (const auto& half : ct.Value) {
    // Checked before any level is read, since asking an empty matrix for its level is fatal rather
    // than an Error.
    if (half.Value.empty() || half.Value[0].empty()) throw Error("seeded RGSW ciphertext: empty gadget matrix");
    for (const auto& row : half.Value)
      for (const rlwe::VectorQP& e : row)
        if (e.size() != 1) throw Error("seeded RGSW ciphertext: an entry is not a single body");
  }
  const int levelQ = ct.Value[0].LevelQ(), levelP = ct.Value[0].LevelP();
  if (ct.Value[1].LevelQ() != levelQ || ct.Value[1].LevelP() != levelP) {
    throw Error("seeded RGSW ciphertext: halves of different levels");
  }
  ringqp::UniformSampler sampler = ringqp::NewUniformSampler(keyedPRNG(seed), p.RingQP()).AtLevel(levelQ, levelP);
  const ringqp::Ring rQP = p.RingQP().AtLevel(levelQ, levelP);
  forEachEntry(ct, [&](rlwe::VectorQP& e) {
    if (e[0].LevelQ() != levelQ || e[0].LevelP() != levelP) throw Error("seeded RGSW ciphertext: entries of different levels");
    ringqp::Poly a = rQP.NewPoly();
    sampler.Read(a);
    // The entry now has two polynomials, so expanding the same ciphertext again throws at the
    // single-body check.
    e.push_back(std::move(a));
  });
}

}  // namespace zelkfhe::rgsw
