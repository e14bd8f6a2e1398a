/*
 * Produces secret, public and key-switching keys from the sampler and encryption machinery of the
 * Encryptor base. The evaluation, relinearization, Galois and ring-swap generators prepare an
 * input and an output secret, then meet in genEvaluationKey, which fills the key with encryptions
 * of zero under the output secret and adds gadget multiples of the input secret. Key polynomials
 * stay in NTT and Montgomery form throughout, so secrets must already be in that form when they
 * arrive. Temporary polynomials come from the shared pool kpool_ and are wiped before they are
 * handed back, because they held secret coefficients.
 */
#include "core/rlwe/keygenerator.h"

#include "ring/ringqp/sampler.h"
#include "ring/sampler.h"
#include "utils/sampling/prng.h"

namespace zelkfhe::rlwe {

namespace {
// Describes the form in which genSecretKeyFromSampler leaves a secret, so that the zero
// encryptions written into keys use the same representation as the secrets they are combined with.
MetaData keyMetaData() {
  MetaData md;
  md.IsNTT = true;
  md.IsMontgomery = true;
  return md;
}
}  // namespace

KeyGenerator NewKeyGenerator(const ParameterProvider& params) {
  KeyGenerator kg;
  // Only the base part is assigned, and with no key attached. Methods that must encrypt derive a
  // keyed encryptor through WithKey for the duration of the call.
  static_cast<Encryptor&>(kg) = NewEncryptor(params, nullptr);
  kg.kpool_ = rlwe::NewPool(kg.GetRLWEParameters().RingQP());
  return kg;
}

// ---------------------------------------------------------------- secret and public keys

void KeyGenerator::genSecretKeyFromSampler(ring::Sampler& sampler, SecretKey& sk) const {
  // The small coefficients are drawn once, modulo Q, and the P residues are derived from them.
  // Drawing again for P would make the two halves represent different secrets.
  int levelQ = sk.LevelQ(), levelP = sk.LevelP();
  ringqp::Ring rQP = params_.RingQP().AtLevel(levelQ, levelP);
  sampler.AtLevel(levelQ)->Read(sk.Value.Q);
  // Must run before the NTT, since it works on the small coefficients themselves. A coefficient of
  // -1, held as q-1 modulo q, has to become p-1 modulo p rather than q-1. A key without P has a
  // negative levelP and skips this.
  if (levelP >= 0) rQP.ExtendBasisSmallNormAndCenter(sk.Value.Q, levelP, sk.Value.Q, sk.Value.P);
  rQP.NTT(sk.Value, sk.Value);
  rQP.MForm(sk.Value, sk.Value);
}

SecretKey KeyGenerator::GenSecretKeyNew() const {
  SecretKey sk = NewSecretKey(params_);
  GenSecretKey(sk);
  return sk;
}

void KeyGenerator::GenSecretKey(SecretKey& sk) const { genSecretKeyFromSampler(*xsSampler_, sk); }

SecretKey KeyGenerator::GenSecretKeyWithHammingWeightNew(int hw) const {
  SecretKey sk = NewSecretKey(params_);
  GenSecretKeyWithHammingWeight(hw, sk);
  return sk;
}

// Builds a ternary sampler for this call alone, on the generator's own prng_, instead of using
// xsSampler_. A weight the sampler rejects surfaces as FatalError before sk is touched.
void KeyGenerator::GenSecretKeyWithHammingWeight(int hw, SecretKey& sk) const {
  std::shared_ptr<ring::TernarySampler> s;
  try {
    s = ring::NewTernarySampler(prng_, params_.RingQ(), ring::Ternary(0, hw), false);
  } catch (const Error& e) {
    throw FatalError(e.what());
  }
  genSecretKeyFromSampler(*s, sk);
}

PublicKey KeyGenerator::GenPublicKeyNew(const SecretKey& sk) const {
  PublicKey pk = NewPublicKey(params_);
  GenPublicKey(sk, pk);
  return pk;
}

void KeyGenerator::GenPublicKey(const SecretKey& sk, PublicKey& pk) const {
  // The public key is a fresh encryption of zero under sk, so a keyed encryptor is needed only
  // here and the generator itself stays keyless.
  Encryptor enc = WithKey(std::make_shared<SecretKey>(sk));
  // The element views the key's polynomials: the encryption writes into them.
  Element<ringqp::Poly> el(std::make_shared<MetaData>(keyMetaData()), std::vector<ringqp::Poly>(pk.Value));
  try {
    enc.EncryptZero(el);
  } catch (const Error& e) {
    throw FatalError(e.what());
  }
}

std::pair<SecretKey, PublicKey> KeyGenerator::GenKeyPairNew() const {
  SecretKey sk = GenSecretKeyNew();
  PublicKey pk = GenPublicKeyNew(sk);
  return {std::move(sk), std::move(pk)};
}

// ---------------------------------------------------------------- evaluation keys

EvaluationKey KeyGenerator::newEvaluationKeyShaped(std::span<const EvaluationKeyParameters> evkParams) const {
  // Settles levels, decomposition and compression, then allocates only; genEvaluationKey supplies
  // the content. Degree 0 keeps one polynomial per gadget entry and is what IsCompressed later
  // tests, while degree 1 keeps two.
  ResolvedEvaluationKeyParameters r = ResolveEvaluationKeyParameters(params_, evkParams);
  return EvaluationKey(
      NewGadgetCiphertext(params_, r.Compressed ? 0 : 1, r.LevelQ, r.LevelP, r.BaseTwoDecomposition));
}

// Works in two passes: every entry first becomes an encryption of zero under skOut, then skIn
// times the gadget factors is added on top. The second pass adds to what is there, so the order
// cannot be swapped. Both secrets must be in NTT and Montgomery form at the full ring degree.
void KeyGenerator::genEvaluationKey(const ring::Poly& skIn, const ringqp::Poly& skOut, EvaluationKey& evk) const {
  Encryptor enc = WithKey(std::make_shared<SecretKey>(skOut));
  if (evk.IsCompressed()) {
    std::vector<uint8_t> seed(EvaluationKey::SeedSize);
    try {
      // A short read is thrown inside the try so that it takes the same fatal path as a failing
      // generator.
      if (prng_->Read(seed) != static_cast<int64_t>(seed.size())) throw Error("short read");
    } catch (const Error&) {
      throw FatalError("unable to sample evaluation key seed");
    }
    std::shared_ptr<sampling::KeyedPRNG> keyed;
    try {
      keyed = sampling::NewKeyedPRNG(seed);
    } catch (const std::exception& e) {
      throw FatalError(std::string("sampling.NewKeyedPRNG: ") + e.what());
    }
    // The seed must travel with the key: a compressed entry has no room for its uniform
    // polynomial, and Expand can recreate it only from these bytes.
    evk.Seed = std::move(seed);
    enc = enc.withKeyedUniformSampling(keyed);
  }
  auto md = std::make_shared<MetaData>(keyMetaData());
  // With a seeded generator this visiting order is part of the key format. Expand draws its
  // uniform polynomials row by row and entry by entry in the same way, and a different order would
  // pair them with the wrong entries.
  for (auto& row : evk.Value) {
    for (VectorQP& entry : row) {
      Element<ringqp::Poly> el(md, std::vector<ringqp::Poly>(entry));
      try {
        enc.EncryptZero(el);
      } catch (const Error& e) {
        throw FatalError(e.what());
      }
    }
  }
  // The scratch follows the key's own Q level, which may be lower than the maximum of the
  // parameters.
  ring::BufferPool pool = kpool_->PoolQ->AtLevel(evk.LevelQ());
  ring::Poly buff = pool.GetBuffPoly();
  GadgetCiphertext* cts[1] = {&evk};
  try {
    AddPolyTimesGadgetVectorToGadgetCiphertext(skIn, cts, params_.RingQP(), buff);
  } catch (const Error& e) {
    WipeSecret(buff);
    pool.RecycleBuffPoly(std::move(buff));
    throw FatalError(e.what());
  }
  WipeSecret(buff);  // held multiples of the input key
  pool.RecycleBuffPoly(std::move(buff));
}

EvaluationKey KeyGenerator::GenEvaluationKeyNew(const SecretKey& skIn, const SecretKey& skOut,
                                                std::span<const EvaluationKeyParameters> evkParams) const {
  EvaluationKey evk = newEvaluationKeyShaped(evkParams);
  GenEvaluationKey(skIn, skOut, evk);
  return evk;
}

EvaluationKey KeyGenerator::GenEvaluationKeyNew(const SecretKey& skIn, const SecretKey& skOut,
                                                const EvaluationKeyParameters& evkParams) const {
  // Wraps the single parameter set in a span of length one, which stays valid because evkParams
  // outlives the call.
  return GenEvaluationKeyNew(skIn, skOut, std::span<const EvaluationKeyParameters>(&evkParams, 1));
}

void KeyGenerator::GenEvaluationKey(const SecretKey& skIn, const SecretKey& skOut, EvaluationKey& evk) const {
  // The shape, including both levels, is taken from evk, so the caller decides it by how the key
  // was allocated. Asking for P residues when the parameters have no P ring is refused here,
  // before RingP is dereferenced below.
  const int levelP = evk.LevelP();
  if (levelP >= 0 && params_.RingP() == nullptr) throw FatalError("level cannot be larger than max level");
  const ring::Ring& ringQ = params_.RingQ();
  // Scratch at the maximum levels.
  ring::BufferPool poolQ = kpool_->PoolQ->AtLevel(ringQ.MaxLevel());
  ringqp::Poly buffQP(poolQ.GetBuffPoly(), ring::Poly());
  if (levelP >= 0) buffQP.P = kpool_->PoolP->AtLevel(levelP).GetBuffPoly();
  ring::Poly scratch = poolQ.GetBuffPoly();
  ring::Poly buffSkIn = poolQ.GetBuffPoly();

  // Output key: its NTT values spread to degree N (X -> Y^(N/n)), P residues
  // rebuilt from its first residue.
  buffQP.Q.Zero();
  // The buffer was zeroed first because pooled polynomials may carry old values. For a key of
  // degree 4 in a ring of degree 16, X becomes Y^4.
  ring::MapSmallDimensionToLargerDimensionNTT(skOut.Value.Q, buffQP.Q);
  // Limits the work to residues the output key really has. If skOut stops at level 2 and the ring
  // reaches level 5, the view covers residues 0 to 2 only.
  int outLevelQ = std::min(skOut.LevelQ(), ringQ.MaxLevel());
  ringqp::Poly keyOut(buffQP.Q.View(outLevelQ), buffQP.P);
  if (levelP >= 0) {
    ExtendBasisSmallNormAndCenterNTTMontgomery(ringQ, params_.RingP()->AtLevel(levelP), keyOut.Q, scratch, keyOut.P);
  }
  // Input key: every Q residue up to the output key's level rebuilt from the
  // first one, so an input key with fewer levels still gives a complete key.
  buffSkIn.Zero();
  ring::MapSmallDimensionToLargerDimensionNTT(skIn.Value.Q, buffSkIn);
  // Source and destination are the same polynomial: residue 0 is the input and the residues up to
  // outLevelQ are rewritten from it.
  ExtendBasisSmallNormAndCenterNTTMontgomery(ringQ, ringQ.AtLevel(outLevelQ), buffSkIn, scratch, buffSkIn);

  genEvaluationKey(buffSkIn, keyOut, evk);

  // Every scratch polynomial here held key coefficients.
  WipeSecret(buffSkIn);
  WipeSecret(scratch);
  WipeSecret(buffQP);
  poolQ.RecycleBuffPoly(std::move(buffSkIn));
  poolQ.RecycleBuffPoly(std::move(scratch));
  if (levelP >= 0) kpool_->PoolP->AtLevel(levelP).RecycleBuffPoly(std::move(buffQP.P));
  // keyOut.Q is a view into buffQP.Q, so it is let go before those rows return to the pool.
  keyOut = ringqp::Poly();
  poolQ.RecycleBuffPoly(std::move(buffQP.Q));
}

RelinearizationKey KeyGenerator::GenRelinearizationKeyNew(const SecretKey& sk,
                                                          std::span<const EvaluationKeyParameters> evkParams) const {
  RelinearizationKey rlk(newEvaluationKeyShaped(evkParams));
  GenRelinearizationKey(sk, rlk);
  return rlk;
}

RelinearizationKey KeyGenerator::GenRelinearizationKeyNew(const SecretKey& sk,
                                                          const EvaluationKeyParameters& evkParams) const {
  return GenRelinearizationKeyNew(sk, std::span<const EvaluationKeyParameters>(&evkParams, 1));
}

// Switches from s^2 to s. The secret is used as it stands, without the degree mapping of
// GenEvaluationKey, so sk must have the full ring degree and at least the Q and P levels of rlk.
void KeyGenerator::GenRelinearizationKey(const SecretKey& sk, RelinearizationKey& rlk) const {
  const int levelQ = rlk.LevelQ();
  ring::BufferPool pool = kpool_->PoolQ->AtLevel(levelQ);
  ring::Poly buff = pool.GetBuffPoly();
  buff.CopyLvl(levelQ, sk.Value.Q);
  // Each factor carries one Montgomery factor R and the multiplication removes one: (s·R)(s·R)/R =
  // s^2·R, the form genEvaluationKey expects.
  params_.RingQ().AtLevel(levelQ).MulCoeffsMontgomery(buff, sk.Value.Q, buff);  // s^2, Montgomery form
  genEvaluationKey(buff, sk.Value, rlk);
  WipeSecret(buff);
  pool.RecycleBuffPoly(std::move(buff));
}

GaloisKey KeyGenerator::GenGaloisKeyNew(uint64_t galEl, const SecretKey& sk,
                                        std::span<const EvaluationKeyParameters> evkParams) const {
  GaloisKey gk;
  static_cast<EvaluationKey&>(gk) = newEvaluationKeyShaped(evkParams);
  gk.NthRoot = params_.RingQ().NthRoot();
  GenGaloisKey(galEl, sk, gk);
  return gk;
}

GaloisKey KeyGenerator::GenGaloisKeyNew(uint64_t galEl, const SecretKey& sk,
                                        const EvaluationKeyParameters& evkParams) const {
  return GenGaloisKeyNew(galEl, sk, std::span<const EvaluationKeyParameters>(&evkParams, 1));
}

void KeyGenerator::GenGaloisKey(uint64_t galEl, const SecretKey& sk, GaloisKey& gk) const {
  const int levelQ = gk.LevelQ(), levelP = gk.LevelP();
  if (levelP >= 0 && params_.RingP() == nullptr) throw FatalError("level cannot be larger than max level");
  const ring::Ring& ringQ = params_.RingQ();
  // The output secret is sk under the inverse automorphism. A ciphertext switched to it and then
  // permuted by galEl ends up under sk again. With NthRoot 16 and galEl 5 the inverse is 13, since
  // 5·13 = 65 = 4·16 + 1.
  uint64_t galElInv = params_.ModInvGaloisElement(galEl);
  std::vector<uint64_t> index;
  try {
    // The permutation depends on the degree and the root order but not on a modulus, so one index
    // serves both the Q and the P residues.
    index = ring::AutomorphismNTTIndex(ringQ.N(), ringQ.NthRoot(), galElInv);
  } catch (const Error& e) {
    throw FatalError(e.what());
  }
  ring::BufferPool poolQ = kpool_->PoolQ->AtLevel(levelQ);
  ringqp::Poly buffQP(poolQ.GetBuffPoly(), ring::Poly());
  ringQ.AtLevel(levelQ).AutomorphismNTTWithIndex(sk.Value.Q, index, buffQP.Q);
  if (levelP >= 0) {
    buffQP.P = kpool_->PoolP->AtLevel(levelP).GetBuffPoly();
    params_.RingP()->AtLevel(levelP).AutomorphismNTTWithIndex(sk.Value.P, index, buffQP.P);
  }
  genEvaluationKey(sk.Value.Q, buffQP, gk);
  // The element is recorded only once the key material exists, so a failed generation does not
  // relabel gk.
  gk.GaloisElement = galEl;
  gk.NthRoot = ringQ.NthRoot();
  WipeSecret(buffQP);
  if (levelP >= 0) kpool_->PoolP->AtLevel(levelP).RecycleBuffPoly(std::move(buffQP.P));
  poolQ.RecycleBuffPoly(std::move(buffQP.Q));
}

void KeyGenerator::GenGaloisKeys(std::span<const uint64_t> galEls, const SecretKey& sk,
                                 std::vector<std::shared_ptr<GaloisKey>>& gks) const {
  if (galEls.size() != gks.size()) throw FatalError("galEls and gks must have the same length");
  // Existing keys keep their own shape and are overwritten in place. If one element fails, the
  // entries before it have already been filled.
  for (size_t i = 0; i < galEls.size(); i++) {
    if (!gks[i]) gks[i] = std::make_shared<GaloisKey>(GenGaloisKeyNew(galEls[i], sk));
    else GenGaloisKey(galEls[i], sk, *gks[i]);
  }
}

std::vector<GaloisKey> KeyGenerator::GenGaloisKeysNew(std::span<const uint64_t> galEls, const SecretKey& sk,
                                                      std::span<const EvaluationKeyParameters> evkParams) const {
  std::vector<GaloisKey> out;
  out.reserve(galEls.size());
  // Results follow the order of galEls, and a repeated element yields a second, independently
  // generated key.
  for (uint64_t g : galEls) out.push_back(GenGaloisKeyNew(g, sk, evkParams));
  return out;
}

std::pair<EvaluationKey, EvaluationKey> KeyGenerator::GenEvaluationKeysForRingSwapNew(
    const SecretKey& skStd, const SecretKey& skConjugateInvariant,
    std::span<const EvaluationKeyParameters> evkParams) const {
  // Only residues present in both secrets can be used, so the lower level wins.
  const int levelQ = std::min(skStd.LevelQ(), skConjugateInvariant.LevelQ());
  const ring::Ring ringQ = params_.RingQ().AtLevel(levelQ);
  // Holding the unfolded secret in a SecretKey means its rows are wiped by the destructor when the
  // function ends, also when a later step throws.
  SecretKey skOut(params_.RingQP().AtLevel(levelQ, params_.MaxLevelP()).NewPoly());
  ringQ.UnfoldConjugateInvariantToStandard(skConjugateInvariant.Value.Q.View(levelQ), skOut.Value.Q);
  if (params_.RingP() != nullptr) {
    ring::Poly scratch = ring::NewPoly(params_.N(), 0);
    ExtendBasisSmallNormAndCenterNTTMontgomery(ringQ, *params_.RingP(), skOut.Value.Q, scratch, skOut.Value.P);
    WipeSecret(scratch);
  }
  EvaluationKey stdToCi = newEvaluationKeyShaped(evkParams);
  // The same unfolded secret serves as output here and as input for the second key, which gives
  // the two directions of the swap.
  GenEvaluationKey(skStd, skOut, stdToCi);
  EvaluationKey ciToStd = newEvaluationKeyShaped(evkParams);
  GenEvaluationKey(skOut, skStd, ciToStd);
  return {std::move(stdToCi), std::move(ciToStd)};
}

}  // namespace zelkfhe::rlwe
