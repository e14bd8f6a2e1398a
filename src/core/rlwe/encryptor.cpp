/*
 * Builds every encryption from an encryption of zero, to whose first polynomial Encrypt adds the
 * plaintext. NewEncryptor prepares the samplers, the optional basis extender and the scratch pool;
 * EncryptZero then picks one of three private routines from the key type and, for outputs over Q,
 * from whether the parameters have P. The metadata of the output must be set before EncryptZero
 * runs, because it decides the domain in which the polynomials are written. Derived encryptors are
 * copies that share these tools and replace just the key or the uniform sampler.
 */
#include "core/rlwe/encryptor.h"

#include <algorithm>

#include "ring/basis_extension.h"
#include "ring/ringqp/sampler.h"
#include "ring/sampler.h"
#include "utils/sampling/prng.h"

namespace zelkfhe::rlwe {

namespace {

// Every row of the polynomial holds n words (and there is at least one row).
bool rowsOfDegree(const ring::Poly& p, int n) {
  // With no rows the loop below would have nothing to reject, so a key without a polynomial would
  // pass.
  if (p.Coeffs.empty()) return false;
  for (const ring::Row& r : p.Coeffs) {
    if (static_cast<int>(r.size()) != n) return false;
  }
  return true;
}

const MetaData& metaOf(const std::shared_ptr<MetaData>& md) {
  // The metadata is required because there is no default domain: its NTT and Montgomery flags
  // steer the routines below.
  if (!md) throw FatalError("cannot EncryptZero: element has no metadata");
  return *md;
}

// The sampler restricted to level; the sampler itself at its own level (no
// allocation on the common path).
std::shared_ptr<ring::Sampler> samplerAt(const std::shared_ptr<ring::Sampler>& s, int level, int maxLevel) {
  return level == maxLevel ? s : s->AtLevel(level);
}

}  // namespace

Encryptor NewEncryptor(const ParameterProvider& params, std::shared_ptr<const EncryptionKey> key) {
  Encryptor enc;
  enc.params_ = params.GetRLWEParameters();
  const Parameters& p = enc.params_;
  // Must come before the ring is used: RingQ() and RingQP() are dereferenced by the sampler and
  // pool construction that follows.
  if (!p.IsValid()) throw FatalError("newEncryptor: parameters have no ring");
  enc.prng_ = sampling::NewThreadSafePRNG();
  try {
    // Both small-norm samplers cover Q only. Their values are carried to P later by
    // ExtendBasisSmallNormAndCenter, so that the Q and P rows represent the same small integer
    // instead of two unrelated draws.
    enc.xeSampler_ = ring::NewSampler(enc.prng_, p.RingQ(), p.Xe().DistributionParameters.get(), false);
    enc.xsSampler_ = ring::NewSampler(enc.prng_, p.RingQ(), p.Xs().DistributionParameters.get(), false);
  } catch (const Error& e) {
    throw FatalError(std::string("newEncryptor: ") + e.what());
  }
  // Stays null without P. EncryptZero on a Q element then goes to encryptZeroPkNoP, which needs no
  // mod-down.
  if (p.RingP() != nullptr) enc.basisextender_ = std::make_shared<ring::BasisExtender>(p.RingQ(), *p.RingP());
  enc.uniformSampler_ = std::make_shared<ringqp::UniformSampler>(ringqp::NewUniformSampler(enc.prng_, p.RingQP()));
  enc.pool_ = rlwe::NewPool(p.RingQP());
  if (key) {
    // The type is tested before checkKey, which ignores types it does not know and would let such
    // a key through.
    if (dynamic_cast<const SecretKey*>(key.get()) == nullptr && dynamic_cast<const PublicKey*>(key.get()) == nullptr) {
      throw FatalError(std::string("key must be either *rlwe.PublicKey, *rlwe.SecretKey or nil but have ") +
                       key->TypeName());
    }
    try {
      enc.checkKey(*key);
    } catch (const Error& e) {
      throw FatalError(std::string("key is not correct: ") + e.what());
    }
    enc.encKey_ = std::move(key);
  }
  return enc;
}

// Compares ring degrees only, on the Q rows, plus the count of two polynomials for a public key.
// Levels are compared in the encryptZero routines, since they depend on the element being filled.
void Encryptor::checkKey(const EncryptionKey& key) const {
  const int N = params_.N();
  if (auto sk = dynamic_cast<const SecretKey*>(&key)) {
    if (!rowsOfDegree(sk->Value.Q, N)) throw Error("sk ring degree does not match params ring degree");
  } else if (auto pk = dynamic_cast<const PublicKey*>(&key)) {
    if (pk->Value.size() != 2 || !rowsOfDegree(pk->Value[0].Q, N) || !rowsOfDegree(pk->Value[1].Q, N)) {
      throw Error("pk ring degree does not match params ring degree");
    }
  }
}

Encryptor Encryptor::WithKey(std::shared_ptr<const EncryptionKey> key) const {
  // The copy shares samplers and pool through their pointers. The receiver keeps its own key, also
  // when the new one is refused.
  Encryptor enc = *this;
  if (!key) return enc;
  if (dynamic_cast<const SecretKey*>(key.get()) == nullptr && dynamic_cast<const PublicKey*>(key.get()) == nullptr) {
    throw FatalError(std::string("invalid key type, want *rlwe.SecretKey, *rlwe.PublicKey or nil but have ") +
                     key->TypeName());
  }
  try {
    checkKey(*key);
  } catch (const Error& e) {
    throw FatalError(std::string("cannot WithKey: ") + e.what());
  }
  enc.encKey_ = std::move(key);
  return enc;
}

// Only the uniform polynomials follow the keyed stream; the error and ephemeral-key samplers keep
// the original generator, so those values are not reproducible from the keyed stream. Of the
// encryption routines here, encryptZeroSk alone draws uniform polynomials.
Encryptor Encryptor::withKeyedUniformSampling(std::shared_ptr<sampling::KeyedPRNG> prng) const {
  Encryptor enc = *this;
  enc.uniformSampler_ = std::make_shared<ringqp::UniformSampler>(ringqp::NewUniformSampler(prng, params_.RingQP()));
  return enc;
}

void Encryptor::Encrypt(const Plaintext* pt, Ciphertext& ct) const {
  if (pt == nullptr) {
    EncryptZero(ct);
    return;
  }
  // Must precede EncryptZero, which reads the flags to choose the domain. The fields are assigned
  // into ct's existing record, so another element sharing that record sees the change. Without
  // plaintext metadata ct keeps its own.
  if (pt->MetaData) {
    if (!ct.MetaData) ct.MetaData = std::make_shared<MetaData>();
    *ct.MetaData = *pt->MetaData;
  }
  // With ct at level 5 and pt at level 3, ct is cut to level 3 before anything is sampled, so that
  // the encryption of zero and the plaintext have the same rows for the addition below.
  int level = std::min(ct.Level(), pt->Level());
  ct.Resize(ct.Degree(), level);
  try {
    EncryptZero(ct);
  } catch (const Error& e) {
    throw Error::Wrap("cannot Encrypt: ", e);
  }
  // Adding to c_0 alone is enough: c_0 + c_1·s was a small error and becomes pt plus that error.
  params_.RingQ().AtLevel(level).Add(ct.Value[0], pt->Value, ct.Value[0]);
}

Ciphertext Encryptor::EncryptNew(const Plaintext& pt) const {
  Ciphertext ct = NewCiphertext(params_, 1, pt.Level());
  Encrypt(&pt, ct);
  return ct;
}

void Encryptor::EncryptZero(Ciphertext& ct) const { EncryptZero(static_cast<Element<ring::Poly>&>(ct)); }

void Encryptor::EncryptZero(Element<ring::Poly>& ct) const {
  if (!encKey_) throw Error("cannot encrypt: Encryptor has no encryption key");
  if (auto sk = dynamic_cast<const SecretKey*>(encKey_.get())) {
    encryptZeroSk(*sk, &ct, nullptr);
  } else if (auto pk = dynamic_cast<const PublicKey*>(encKey_.get())) {
    // Without P there is nothing to divide by, so the product with the key is formed directly over
    // Q.
    if (params_.PCount() == 0) encryptZeroPkNoP(*pk, ct);
    else encryptZeroPk(*pk, &ct, nullptr);
  }
}

void Encryptor::EncryptZero(Element<ringqp::Poly>& ct) const {
  if (!encKey_) throw Error("cannot encrypt: Encryptor has no encryption key");
  if (auto sk = dynamic_cast<const SecretKey*>(encKey_.get())) {
    encryptZeroSk(*sk, nullptr, &ct);
  } else if (auto pk = dynamic_cast<const PublicKey*>(encKey_.get())) {
    // No branch for missing P here: encryptZeroPk takes its P level from the element and skips the
    // basis extension when it is negative.
    encryptZeroPk(*pk, nullptr, &ct);
  }
}

Ciphertext Encryptor::EncryptZeroNew(int level) const {
  Ciphertext ct = NewCiphertext(params_, 1, level);
  try {
    EncryptZero(ct);
  } catch (const Error& e) {
    throw FatalError(e.what());
  }
  return ct;
}

// Secret-key encryption of zero: (c_0, c_1) = (e - a·s, a), in the element's
// domain. Extra polynomials (degree > 1) are set to zero, so the element still
// decrypts to e.
void Encryptor::encryptZeroSk(const SecretKey& sk, Element<ring::Poly>* ctQ, Element<ringqp::Poly>* ctQP) const {
  // Exactly one of ctQ and ctQP is non-null; each choice below between the two relies on it.
  const MetaData& md = metaOf(ctQ ? ctQ->MetaData : ctQP->MetaData);
  size_t count = ctQ ? ctQ->Value.size() : ctQP->Value.size();
  if (count == 0) throw Error("cannot EncryptZero: element has no polynomial");
  int levelQ = ctQ ? ctQ->Value[0].Level() : ctQP->Value[0].LevelQ();
  // Level -1 stands for no P rows, so a Q element is handled as a Q×P element whose P part is
  // empty.
  int levelP = ctQ ? -1 : ctQP->Value[0].LevelP();
  if (levelQ < 0) throw FatalError("level cannot be negative");
  if (levelQ > sk.LevelQ() || levelP > sk.LevelP()) throw FatalError("level cannot be larger than max level");
  ringqp::Ring rQP = params_.RingQP().AtLevel(levelQ, levelP);

  // The wrapper shares the row handles of the element, so writing c0 fills the ciphertext in
  // place.
  ringqp::Poly c0 = ctQ ? ringqp::Poly(ctQ->Value[0], ring::Poly()) : ctQP->Value[0];
  // An element of one polynomial receives only e - a·s. The mask a is still needed to compute it,
  // so it is drawn into a pool buffer and not returned.
  bool scratch = count < 2;
  BufferPool pool = pool_->AtLevelQP(levelQ, levelP);
  ringqp::Poly c1;
  if (scratch) {
    c1 = pool.GetBuffPolyQP();
  } else {
    c1 = ctQ ? ringqp::Poly(ctQ->Value[1], ring::Poly()) : ctQP->Value[1];
  }

  if (levelQ == params_.MaxLevelQ() && levelP == params_.MaxLevelP()) {
    uniformSampler_->Read(c1);
  } else {
    uniformSampler_->AtLevel(levelQ, levelP).Read(c1);
  }
  // The product needs NTT form. For a coefficient-form output the drawn words are taken as
  // coefficients and transformed here, then brought back at the end; for an NTT output they count
  // as already transformed. The transform is a bijection, so a is uniform either way.
  if (!md.IsNTT) rQP.NTT(c1, c1);

  samplerAt(xeSampler_, levelQ, params_.MaxLevelQ())->Read(c0.Q);
  // The error was sampled modulo Q only; its P rows must hold the same centered integer, or c0
  // would not be one small error over Q×P.
  if (levelP != -1) rQP.ExtendBasisSmallNormAndCenter(c0.Q, levelP, c0.Q, c0.P);
  rQP.NTT(c0, c0);
  // Montgomery multiplication by a key stored as s·R gives c1·s in whatever form c1 has. Reading
  // c1 as a·R, the product is a·s·R, so the error must become e·R before the subtraction; c1
  // itself needs no conversion, being uniform.
  if (md.IsMontgomery) rQP.MForm(c0, c0);
  rQP.MulCoeffsMontgomeryThenSub(c1, sk.Value, c0);

  if (!md.IsNTT) {
    rQP.INTT(c0, c0);
    // A scratch mask is dropped right after, so its inverse transform is skipped.
    if (!scratch) rQP.INTT(c1, c1);
  }
  if (scratch) pool.RecycleBuffPolyQP(std::move(c1));
  for (size_t i = 2; i < count; i++) {
    if (ctQ) ctQ->Value[i].Zero();
    else ctQP->Value[i].Q.Zero(), ctQP->Value[i].P.Zero();
  }
}

// Public-key encryption of zero through Q×P: (u·pk + (e_0, e_1)) / P.
void Encryptor::encryptZeroPk(const PublicKey& pk, Element<ring::Poly>* ctQ, Element<ringqp::Poly>* ctQP) const {
  const MetaData& md = metaOf(ctQ ? ctQ->MetaData : ctQP->MetaData);
  size_t count = ctQ ? ctQ->Value.size() : ctQP->Value.size();
  if (count < 2) throw Error("cannot EncryptZero: element must have at least two polynomials");
  int levelQ = ctQ ? ctQ->Value[0].Level() : ctQP->Value[0].LevelQ();
  // For a Q output the product is computed with one prime of P, row 0, which the mod-down below
  // then divides out.
  int levelP = ctQ ? 0 : ctQP->Value[0].LevelP();
  if (levelQ < 0) throw FatalError("level cannot be negative");
  if (levelQ > pk.LevelQ() || levelP > pk.LevelP()) throw FatalError("level cannot be larger than max level");
  ringqp::Ring rQP = params_.RingQP().AtLevel(levelQ, levelP);
  BufferPool pool = pool_->AtLevelQP(levelQ, levelP);

  // A Q output has no room for the P rows of the product, so it is built in pool buffers; a Q×P
  // output is written in place through shared rows.
  ringqp::Poly c0, c1;
  if (ctQ) {
    c0 = pool.GetBuffPolyQP();
    c1 = pool.GetBuffPolyQP();
  } else {
    c0 = ctQP->Value[0];
    c1 = ctQP->Value[1];
  }
  ringqp::Poly u = pool.GetBuffPolyQP();
  samplerAt(xsSampler_, levelQ, params_.MaxLevelQ())->Read(u.Q);
  if (levelP >= 0) rQP.ExtendBasisSmallNormAndCenter(u.Q, levelP, u.Q, u.P);
  rQP.NTT(u, u);
  rQP.MulCoeffsMontgomery(u, pk.Value[0], c0);
  rQP.MulCoeffsMontgomery(u, pk.Value[1], c1);
  // Back to coefficient form, where the errors are added without a transform of their own and
  // where the mod-down operates. The requested domain is restored afterwards.
  rQP.INTT(c0, c0);
  rQP.INTT(c1, c1);
  // The buffer of the ephemeral key is reused for the errors. It is read anew for each component,
  // so e_0 and e_1 are separate draws.
  for (ringqp::Poly* c : {&c0, &c1}) {
    samplerAt(xeSampler_, levelQ, params_.MaxLevelQ())->Read(u.Q);
    if (levelP >= 0) rQP.ExtendBasisSmallNormAndCenter(u.Q, levelP, u.Q, u.P);
    rQP.Add(*c, u, *c);
  }
  WipeSecret(u);  // the ephemeral key, then the errors
  // Recycling comes after the wipe because the pool may hand this buffer to another call.
  pool.RecycleBuffPolyQP(std::move(u));

  if (ctQ) {
    const ring::Ring ringQ = params_.RingQ().AtLevel(levelQ);
    // Divides by P, which shrinks the added errors along with the product, and writes the result
    // straight into the ciphertext rows. These are in coefficient form until the loop below
    // converts them.
    basisextender_->ModDownQPtoQ(levelQ, levelP, c0.Q, c0.P, ctQ->Value[0]);
    basisextender_->ModDownQPtoQ(levelQ, levelP, c1.Q, c1.P, ctQ->Value[1]);
    // Before the division these buffers hold the product and errors at full precision, so they are
    // wiped before going back to the pool.
    WipeSecret(c0);
    WipeSecret(c1);
    pool.RecycleBuffPolyQP(std::move(c0));
    pool.RecycleBuffPolyQP(std::move(c1));
    for (int i = 0; i < 2; i++) {
      if (md.IsNTT) ringQ.NTT(ctQ->Value[static_cast<size_t>(i)], ctQ->Value[static_cast<size_t>(i)]);
      if (md.IsMontgomery) ringQ.MForm(ctQ->Value[static_cast<size_t>(i)], ctQ->Value[static_cast<size_t>(i)]);
    }
    for (size_t i = 2; i < count; i++) ctQ->Value[i].Zero();
  } else {
    // No division here: a Q×P output keeps u·pk + (e_0, e_1) with its P rows, and c0 and c1 are
    // views of it.
    for (ringqp::Poly* c : {&c0, &c1}) {
      if (md.IsNTT) rQP.NTT(*c, *c);
      if (md.IsMontgomery) rQP.MForm(*c, *c);
    }
    for (size_t i = 2; i < count; i++) ctQP->Value[i].Q.Zero(), ctQP->Value[i].P.Zero();
  }
}

// Public-key encryption of zero without P: u·pk + (e_0, e_1) over Q.
void Encryptor::encryptZeroPkNoP(const PublicKey& pk, Element<ring::Poly>& ct) const {
  const MetaData& md = metaOf(ct.MetaData);
  if (ct.Value.size() < 2) throw Error("cannot EncryptZero: element must have at least two polynomials");
  int level = ct.Value[0].Level();
  if (level < 0) throw FatalError("level cannot be negative");
  if (level > params_.MaxLevelQ() || level > pk.LevelQ()) throw FatalError("level cannot be larger than max level");
  const ring::Ring ringQ = params_.RingQ().AtLevel(level);
  ring::BufferPool pool = pool_->PoolQ->AtLevel(level);
  ring::Poly u = pool.GetBuffPoly();
  samplerAt(xsSampler_, level, params_.MaxLevelQ())->Read(u);
  ringQ.NTT(u, u);
  ring::Poly& c0 = ct.Value[0];
  ring::Poly& c1 = ct.Value[1];
  ringQ.MulCoeffsMontgomery(u, pk.Value[0].Q, c0);
  ringQ.MulCoeffsMontgomery(u, pk.Value[1].Q, c1);
  std::shared_ptr<ring::Sampler> xe = samplerAt(xeSampler_, level, params_.MaxLevelQ());
  for (ring::Poly* c : {&c0, &c1}) {
    // Each branch costs one transform per component: for NTT output the error is transformed and
    // added, for coefficient output the product is brought back and the error is sampled directly
    // onto it.
    if (md.IsNTT) {
      xe->Read(u);
      ringQ.NTT(u, u);
      ringQ.Add(*c, u, *c);
    } else {
      ringQ.INTT(*c, *c);
      xe->ReadAndAdd(*c);
    }
    // Done after the error is added, so that product and error are scaled together.
    if (md.IsMontgomery) ringQ.MForm(*c, *c);
  }
  // On the coefficient path u is never overwritten and still holds the ephemeral key at this
  // point, so the wipe is needed on both paths.
  WipeSecret(u);  // the ephemeral key, then the errors
  pool.RecycleBuffPoly(std::move(u));
  for (size_t i = 2; i < ct.Value.size(); i++) ct.Value[i].Zero();
}

}  // namespace zelkfhe::rlwe
