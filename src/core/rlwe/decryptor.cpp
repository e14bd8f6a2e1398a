/*
 * Decrypts by Horner's rule in the NTT domain, starting from the highest ciphertext component and
 * multiplying by the secret key once per step. NewDecryptor checks the key against the ring degree
 * and sets up the ring and pool, which copies made by WithKey go on using with another key.
 * Ciphertexts in coefficient form are transformed on the way in, and the result is transformed
 * back at the end.
 */
#include "core/rlwe/decryptor.h"

#include <algorithm>

namespace zelkfhe::rlwe {

Decryptor NewDecryptor(const ParameterProvider& params, std::shared_ptr<const SecretKey> sk) {
  Decryptor d;
  d.params_ = params.GetRLWEParameters();
  const int N = d.params_.N();
  bool ok = sk && !sk->Value.Q.Coeffs.empty();
  if (ok) {
    for (const ring::Row& r : sk->Value.Q.Coeffs) ok = ok && static_cast<int>(r.size()) == N;
  }
  if (!ok) throw FatalError("cannot NewDecryptor: secret_key ring degree does not match parameters ring degree");
  d.ringQ_ = d.params_.RingQ();
  d.poolQ_ = ring::NewPool(d.ringQ_);
  d.sk_ = std::move(sk);
  return d;
}

Decryptor Decryptor::WithKey(std::shared_ptr<const SecretKey> sk) const {
  Decryptor d = *this;
  d.sk_ = std::move(sk);
  return d;
}

Plaintext Decryptor::DecryptNew(const Ciphertext& ct) const {
  Plaintext pt = NewPlaintext(params_, ct.Level());
  Decrypt(ct, pt);
  return pt;
}

void Decryptor::Decrypt(const Ciphertext& ct, Plaintext& pt) const {
  // WithKey accepts a null key, so the check has to be made here.
  if (!sk_) throw FatalError("cannot Decrypt: Decryptor has no secret key");
  int level = std::min(ct.Level(), pt.Level());
  if (level < 0) throw FatalError("level cannot be negative");
  if (level > ringQ_.MaxLevel() || level > sk_->LevelQ()) throw FatalError("level cannot be larger than max level");
  if (ct.Value.empty()) throw FatalError("cannot Decrypt: ciphertext has no polynomial");
  pt.Resize(0, level);
  if (ct.MetaData) {
    if (!pt.MetaData) pt.MetaData = std::make_shared<MetaData>();
    if (pt.MetaData != ct.MetaData) *pt.MetaData = *ct.MetaData;
  }
  const bool isNTT = ct.IsNTT();
  const ring::Ring ringQ = ringQ_.AtLevel(level);
  const int d = ct.Degree();
  ring::Poly& out = pt.Value;
  if (isNTT) out.CopyLvl(level, ct.Value[static_cast<size_t>(d)]);
  else ringQ.NTTLazy(ct.Value[static_cast<size_t>(d)], out);
  if (d > 0) {
    ring::BufferPool pool = poolQ_.AtLevel(level);
    // The scratch polynomial is needed only to transform the lower components of a
    // coefficient-form ciphertext.
    ring::Poly buff = isNTT ? ring::Poly() : pool.GetBuffPoly();
    for (int i = d; i > 0; i--) {
      // For degree 2, out starts as c_2, becomes c_2·s + c_1 at i = 2, and (c_2·s + c_1)·s + c_0
      // at i = 1.
      ringQ.MulCoeffsMontgomery(out, sk_->Value.Q, out);
      if (isNTT) {
        ringQ.AddLazy(out, ct.Value[static_cast<size_t>(i - 1)], out);
      } else {
        ringQ.NTTLazy(ct.Value[static_cast<size_t>(i - 1)], buff);
        ringQ.AddLazy(out, buff, out);
      }
      // Fires at i = 7, 15 and so on: degree 9 reduces once inside the loop, and degree 2 relies
      // on the final reduction alone.
      if (i % 8 == 7) ringQ.Reduce(out, out);
    }
    if (!isNTT) pool.RecycleBuffPoly(std::move(buff));
  }
  // Always reduce after the loop, whatever the degree.
  ringQ.Reduce(out, out);
  if (!isNTT) ringQ.INTT(out, out);
}

}  // namespace zelkfhe::rlwe
