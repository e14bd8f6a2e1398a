/*
 * Implements the life cycle of the key types: copying, wiping, expansion and binary encoding.
 * Secret polynomials sit in reference-counted rows, so destroying or assigning a SecretKey clears
 * only rows that nobody else holds. An evaluation key stores either two polynomials per gadget
 * entry or one plus a seed, and Expand turns the second form into the first. Galois keys put two
 * numbers in front of that encoding, and MemEvaluationKeySet nests the encodings behind presence
 * flags. The readers parse into local objects and assign them at the end, so input rejected midway
 * leaves the previous key in place.
 */
#include "core/rlwe/keys.h"

#include <sstream>

#include "core/rlwe/serialization_internal.h"
#include "ring/ringqp/sampler.h"
#include "utils/sampling/prng.h"
#include "utils/wipe.h"

namespace zelkfhe::rlwe {

namespace {
// Formats sizes for the error messages of Expand: {1, 2, 3} gives "[1 2 3]" and an empty vector
// gives "[]".
std::string intList(const std::vector<int>& v) {
  std::ostringstream s;
  s << "[";
  for (size_t i = 0; i < v.size(); i++) s << (i ? " " : "") << v[i];
  s << "]";
  return s.str();
}
}  // namespace

// ---------------------------------------------------------------- SecretKey / PublicKey

void WipeSecret(ring::Poly& p) noexcept {
  // Clears rows whether or not they are shared, so it suits scratch polynomials that nobody else
  // still reads. WipeSoleRows is the variant for shared rows.
  for (ring::Row& r : p.Coeffs) utils::SecureWipe(r.span());
}

void WipeSecret(ringqp::Poly& p) noexcept {
  WipeSecret(p.Q);
  WipeSecret(p.P);
}

void WipeSoleRows(ringqp::Poly& p) noexcept {
  // A count of 1 means p is the only holder, so the values would otherwise be released uncleared.
  // Rows with other holders are left alone, because clearing them would destroy a live key. Copies
  // of a secret thus leave the wipe to the last SecretKey holding the row.
  for (ring::Poly* q : {&p.Q, &p.P})
    for (ring::Row& r : q->Coeffs)
      if (r.use_count() == 1) utils::SecureWipe(r.span());
}

SecretKey::~SecretKey() { WipeSoleRows(Value); }

SecretKey& SecretKey::operator=(const SecretKey& o) {
  if (this != &o) {
    ringqp::Poly v = o.Value;  // shares o's rows first: a self-share is kept
    WipeSoleRows(Value);
    Value = std::move(v);
  }
  return *this;
}

SecretKey& SecretKey::operator=(SecretKey&& o) noexcept {
  if (this != &o) {
    // The old rows have to be cleared before the move below, which would release them with their
    // contents intact. The self-move test keeps a key from wiping itself.
    WipeSoleRows(Value);
    Value = std::move(o.Value);
  }
  return *this;
}

int64_t SecretKey::BinarySize() const { return Value.BinarySize(); }
int64_t SecretKey::WriteTo(buffer::Writer& w) const { return Value.WriteTo(w); }
int64_t SecretKey::ReadFrom(buffer::Reader& r) {
  ringqp::Poly p;
  int64_t n = p.ReadFrom(r);
  // Checked on the local polynomial, so a key whose parts disagree in shape is rejected before
  // Value changes.
  internal::checkSameShapeQP(std::span<const ringqp::Poly>(&p, 1), "cannot ReadFrom: SecretKey");
  Value = std::move(p);
  return n;
}
std::vector<uint8_t> SecretKey::MarshalBinary() const { return internal::marshalBinary(*this); }
void SecretKey::UnmarshalBinary(std::span<const uint8_t> data) { internal::unmarshalBinary(*this, data); }

int64_t PublicKey::BinarySize() const { return Value.BinarySize(); }
int64_t PublicKey::WriteTo(buffer::Writer& w) const { return Value.WriteTo(w); }
int64_t PublicKey::ReadFrom(buffer::Reader& r) {
  VectorQP v;
  int64_t n = v.ReadFrom(r);
  // A public key is an encryption of zero of degree one, so any count other than two cannot be
  // used for encryption.
  if (v.size() != 2) throw Error("cannot ReadFrom: PublicKey: must hold two polynomials");
  Value = std::move(v);
  return n;
}
std::vector<uint8_t> PublicKey::MarshalBinary() const { return internal::marshalBinary(*this); }
void PublicKey::UnmarshalBinary(std::span<const uint8_t> data) { internal::unmarshalBinary(*this, data); }

// Allocates only; GenSecretKey fills the polynomial in.
SecretKey NewSecretKey(const ParameterProvider& params) {
  return SecretKey(params.GetRLWEParameters().RingQP().NewPoly());
}

PublicKey NewPublicKey(const ParameterProvider& params) {
  Parameters p = params.GetRLWEParameters();
  return PublicKey(NewVectorQP(p, 2, p.MaxLevelQ(), p.MaxLevelP()));
}

// ---------------------------------------------------------------- EvaluationKey

bool EvaluationKey::IsCompressed() const { return Degree() == 0; }

EvaluationKey EvaluationKey::CopyNew() const {
  EvaluationKey k(GadgetCiphertext::CopyNew());
  // The gadget part knows nothing of the seed. Without this line a copy of a compressed key could
  // be neither expanded nor written.
  k.Seed = Seed;
  return k;
}

// Restores the uniform polynomial of every entry by replaying the keyed generator from Seed. The
// parameters must be those the key was made with, since the moduli shape the samples. A given
// buffer must be a degree-0 gadget ciphertext of exactly the key's shape; with null, storage is
// allocated here.
void EvaluationKey::Expand(const ParameterProvider& params, GadgetCiphertext* buffer) {
  if (Degree() != 0) throw Error("evaluation key is not compressed");
  if (Seed.empty()) throw Error("seed is missing");
  Parameters p = params.GetRLWEParameters();
  std::shared_ptr<sampling::KeyedPRNG> prng;
  try {
    prng = sampling::NewKeyedPRNG(Seed);
  } catch (const std::exception& e) {
    throw FatalError(std::string("sampling.NewKeyedPRNG: ") + e.what());
  }
  int levelQ = LevelQ(), levelP = LevelP();
  // The sampler has to run at the key's own levels, because the residues drawn per polynomial
  // determine where the next one starts in the stream.
  ringqp::UniformSampler sampler = ringqp::NewUniformSampler(prng, p.RingQP()).AtLevel(levelQ, levelP);

  GadgetCiphertext own;
  bool external = buffer != nullptr;
  if (!external) {
    // Degree 0 provides one polynomial per entry, just enough for the missing half.
    own = NewGadgetCiphertext(p, 0, levelQ, levelP, BaseTwoDecomposition);
    buffer = &own;
  } else {
    // The loop below indexes the buffer with the key's dimensions, so each dimension and level is
    // compared before anything is written to it.
    if (buffer->Degree() != 0) throw Error(Sprintf("invalid buffer, degree should be 0 but is %d", buffer->Degree()));
    if (buffer->BaseRNSDecompositionVectorSize() != BaseRNSDecompositionVectorSize()) {
      throw Error(Sprintf("invalid buffer BaseRNSDecompositionVectorSize, should be %d but is %d",
                          BaseRNSDecompositionVectorSize(), buffer->BaseRNSDecompositionVectorSize()));
    }
    if (buffer->BaseTwoDecompositionVectorSize() != BaseTwoDecompositionVectorSize()) {
      throw Error("invalid buffer BaseTwoDecompositionVectorSize, should be " +
                  intList(BaseTwoDecompositionVectorSize()) + " but is " +
                  intList(buffer->BaseTwoDecompositionVectorSize()));
    }
    if (buffer->LevelQ() != levelQ) {
      throw Error(Sprintf("invalid buffer levelQ, should be %d but is %d", levelQ, buffer->LevelQ()));
    }
    if (buffer->LevelP() != levelP) {
      throw Error(Sprintf("invalid buffer levelP, should be %d but is %d", levelP, buffer->LevelP()));
    }
  }
  // The expanded entries are collected aside and swapped in at the end, so an exception during
  // sampling leaves the key compressed and usable.
  std::vector<std::vector<VectorQP>> value(Value.size());
  for (size_t i = 0; i < Value.size(); i++) {
    // Rows outside, entries inside: the order in which genEvaluationKey consumed the same stream.
    for (size_t j = 0; j < Value[i].size(); j++) {
      ringqp::Poly& a = buffer->Value[i][j][0];
      sampler.Read(a);
      // The key owns its polynomials: a caller's buffer is only scratch.
      value[i].push_back(VectorQP{Value[i][j][0], external ? a.CopyNew() : a});
    }
  }
  // From here on each entry holds two polynomials. Seed stays set, but WriteTo ignores it for a
  // key that is not compressed.
  Value = std::move(value);
}

int64_t EvaluationKey::BinarySize() const {
  // The seed is stored without a length prefix, so it adds exactly SeedSize bytes.
  return GadgetCiphertext::BinarySize() + (IsCompressed() ? static_cast<int64_t>(SeedSize) : 0);
}

int64_t EvaluationKey::WriteTo(buffer::Writer& w) const {
  bool compressed = IsCompressed();
  // Tested before the first byte goes out, so a compressed key without a full seed does not leave
  // a partial record in the writer.
  if (compressed && Seed.size() != SeedSize) throw Error("writing compressed evaluation key: the seed is nil");
  int64_t n = GadgetCiphertext::WriteTo(w);
  if (compressed) {
    n += buffer::WriteUint8Slice(w, Seed);
    w.Flush();
  }
  return n;
}

int64_t EvaluationKey::ReadFrom(buffer::Reader& r) {
  GadgetCiphertext g;
  int64_t n = g.ReadFrom(r);
  std::vector<uint8_t> seed;
  // No separate flag is stored for compression: degree 0 in the gadget part tells the reader that
  // SeedSize more bytes follow.
  if (g.Degree() == 0) {
    seed.resize(SeedSize);
    n += buffer::Read(r, seed);
  }
  static_cast<GadgetCiphertext&>(*this) = std::move(g);
  // For an uncompressed key the local seed is empty, which also drops a seed left from an earlier
  // value.
  Seed = std::move(seed);
  return n;
}

std::vector<uint8_t> EvaluationKey::MarshalBinary() const { return internal::marshalBinary(*this); }
void EvaluationKey::UnmarshalBinary(std::span<const uint8_t> data) { internal::unmarshalBinary(*this, data); }

EvaluationKey NewEvaluationKey(const ParameterProvider& params) {
  return NewEvaluationKey(params, EvaluationKeyParameters{});
}

EvaluationKey NewEvaluationKey(const ParameterProvider& params, const EvaluationKeyParameters& evkParams) {
  Parameters p = params.GetRLWEParameters();
  ResolvedEvaluationKeyParameters r = ResolveEvaluationKeyParameters(p, evkParams);
  // Gives the same shape as KeyGenerator::newEvaluationKeyShaped, so a key allocated here can be
  // passed to GenEvaluationKey for filling.
  return EvaluationKey(NewGadgetCiphertext(p, r.Compressed ? 0 : 1, r.LevelQ, r.LevelP, r.BaseTwoDecomposition));
}

RelinearizationKey NewRelinearizationKey(const ParameterProvider& params) {
  return RelinearizationKey(NewEvaluationKey(params));
}
RelinearizationKey NewRelinearizationKey(const ParameterProvider& params, const EvaluationKeyParameters& evkParams) {
  return RelinearizationKey(NewEvaluationKey(params, evkParams));
}

// ---------------------------------------------------------------- GaloisKey

GaloisKey GaloisKey::CopyNew() const {
  GaloisKey k;
  static_cast<EvaluationKey&>(k) = EvaluationKey::CopyNew();
  k.GaloisElement = GaloisElement;
  k.NthRoot = NthRoot;
  return k;
}

bool GaloisKey::Equal(const GaloisKey& other) const {
  // The two integers are compared first, so keys for different elements are told apart without
  // going through the polynomials.
  return GaloisElement == other.GaloisElement && NthRoot == other.NthRoot && EvaluationKey::Equal(other);
}

// The 16 bytes are GaloisElement and NthRoot at 8 bytes each.
int64_t GaloisKey::BinarySize() const { return 16 + EvaluationKey::BinarySize(); }

int64_t GaloisKey::WriteTo(buffer::Writer& w) const {
  int64_t n = buffer::WriteUint64(w, GaloisElement);
  n += buffer::WriteUint64(w, NthRoot);
  n += EvaluationKey::WriteTo(w);
  return n;
}

int64_t GaloisKey::ReadFrom(buffer::Reader& r) {
  // Fields are read in the order WriteTo emits them: element, root order, then the evaluation key.
  // They reach the object only after the last read succeeds.
  uint64_t g = 0, nth = 0;
  int64_t n = buffer::ReadUint64(r, g);
  n += buffer::ReadUint64(r, nth);
  EvaluationKey k;
  n += k.ReadFrom(r);
  static_cast<EvaluationKey&>(*this) = std::move(k);
  GaloisElement = g;
  NthRoot = nth;
  return n;
}

std::vector<uint8_t> GaloisKey::MarshalBinary() const { return internal::marshalBinary(*this); }
void GaloisKey::UnmarshalBinary(std::span<const uint8_t> data) { internal::unmarshalBinary(*this, data); }

GaloisKey NewGaloisKey(const ParameterProvider& params) { return NewGaloisKey(params, EvaluationKeyParameters{}); }

GaloisKey NewGaloisKey(const ParameterProvider& params, const EvaluationKeyParameters& evkParams) {
  GaloisKey k;
  static_cast<EvaluationKey&>(k) = NewEvaluationKey(params, evkParams);
  // GaloisElement is not chosen here; GenGaloisKey sets it together with the key content.
  k.NthRoot = params.GetRLWEParameters().NthRoot();
  return k;
}

// ---------------------------------------------------------------- MemEvaluationKeySet

std::shared_ptr<const GaloisKey> MemEvaluationKeySet::GetGaloisKey(uint64_t galEl) const {
  // An unset map, an element that is not listed and a null entry all end in the same error, so a
  // returned pointer is never null.
  if (GaloisKeys) {
    auto it = GaloisKeys->find(galEl);
    if (it != GaloisKeys->end() && it->second) return it->second;
  }
  throw Error(Sprintf("GaloisKey[%llu] is nil", static_cast<unsigned long long>(galEl)));
}

// Elements come out in increasing order, as the map stores them. An unset map gives an empty list.
std::vector<uint64_t> MemEvaluationKeySet::GetGaloisKeysList() const {
  std::vector<uint64_t> out;
  if (GaloisKeys) {
    for (const auto& [g, k] : *GaloisKeys) out.push_back(g);
  }
  return out;
}

std::shared_ptr<const rlwe::RelinearizationKey> MemEvaluationKeySet::GetRelinearizationKey() const {
  // Throws instead of returning null, which spares callers a check of their own.
  if (!RelinearizationKey) throw Error("RelinearizationKey is nil");
  return RelinearizationKey;
}

int64_t MemEvaluationKeySet::BinarySize() const {
  // The two ones are the presence flags. With no relinearization key the total is 2 bytes if the
  // map is unset, and 2 + 4 = 6 bytes if it is set but empty, since the count is then written too.
  int64_t n = 1 + (RelinearizationKey ? RelinearizationKey->BinarySize() : 0) + 1;
  if (GaloisKeys) {
    n += 4;
    for (const auto& [g, k] : *GaloisKeys) n += 8 + k->BinarySize();
  }
  return n;
}

int64_t MemEvaluationKeySet::WriteTo(buffer::Writer& w) const {
  // Layout: flag, optional relinearization key, flag, then optionally a 32-bit count followed by
  // pairs of element and key. An empty map and an unset one are encoded differently.
  int64_t n = buffer::WriteUint8(w, RelinearizationKey ? 1 : 0);
  if (RelinearizationKey) n += RelinearizationKey->WriteTo(w);
  n += buffer::WriteUint8(w, GaloisKeys ? 1 : 0);
  if (GaloisKeys) {
    n += buffer::WriteUint32(w, static_cast<uint32_t>(GaloisKeys->size()));
    for (const auto& [g, k] : *GaloisKeys) {  // std::map: increasing keys
      n += buffer::WriteUint64(w, g);
      n += k->WriteTo(w);
    }
  }
  w.Flush();
  return n;
}

int64_t MemEvaluationKeySet::ReadFrom(buffer::Reader& r) {
  // Reading merges into the set: a section whose flag is 0 leaves the current member untouched.
  int64_t n = 0;
  uint8_t flag = 0;
  n += buffer::ReadUint8(r, flag);
  if (flag > 1) throw Error("cannot ReadFrom: MemEvaluationKeySet: invalid flag");
  std::shared_ptr<rlwe::RelinearizationKey> rlk;
  if (flag == 1) {
    rlk = std::make_shared<rlwe::RelinearizationKey>();
    n += rlk->ReadFrom(r);
  }
  n += buffer::ReadUint8(r, flag);
  if (flag > 1) throw Error("cannot ReadFrom: MemEvaluationKeySet: invalid flag");
  std::optional<GaloisKeyMap> gks;
  if (flag == 1) {
    // Starts from a copy of the present map, so keys already held survive unless the input carries
    // the same element. An element repeated in the input keeps its last key.
    gks = GaloisKeys ? *GaloisKeys : GaloisKeyMap();
    uint32_t count = 0;
    // The count comes from the input, so it is checked before the loop trusts it. The minimum per
    // entry is 8 + 16 = 24 bytes, so a count of 10 needs at least 240.
    n += buffer::ReadUint32(r, count);
    // Each entry takes at least its key and the two numbers of a Galois key.
    buffer::CheckCount(r, count, 24, "cannot ReadFrom: MemEvaluationKeySet");
    for (uint32_t i = 0; i < count; i++) {
      uint64_t g = 0;
      n += buffer::ReadUint64(r, g);
      auto k = std::make_shared<GaloisKey>();
      n += k->ReadFrom(r);
      (*gks)[g] = std::move(k);
    }
  }
  // Members are replaced only now, after both sections have been parsed.
  if (rlk) RelinearizationKey = std::move(rlk);
  if (gks) GaloisKeys = std::move(gks);
  return n;
}

std::vector<uint8_t> MemEvaluationKeySet::MarshalBinary() const { return internal::marshalBinary(*this); }
void MemEvaluationKeySet::UnmarshalBinary(std::span<const uint8_t> data) { internal::unmarshalBinary(*this, data); }

std::shared_ptr<MemEvaluationKeySet> NewMemEvaluationKeySet(std::shared_ptr<const RelinearizationKey> rlk,
                                                            std::span<const std::shared_ptr<const GaloisKey>> gks) {
  auto s = std::make_shared<MemEvaluationKeySet>();
  s->RelinearizationKey = std::move(rlk);
  // Sets the map even when gks is empty, so such a set is written with flag 1 and a count of 0.
  s->GaloisKeys.emplace();
  for (const auto& k : gks) {
    // Null pointers are skipped, and of two keys for the same element the later one is kept.
    if (k) (*s->GaloisKeys)[k->GaloisElement] = k;
  }
  return s;
}

}  // namespace zelkfhe::rlwe
