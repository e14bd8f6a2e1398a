/*
 * Implements the container of polynomials plus metadata behind ciphertexts and plaintexts, for
 * polynomials over Q and over Q×P. Shape queries look at the first polynomial only, so the code
 * relies on the polynomials of an element having equal shape. Copying, resizing and decoding act
 * on the element's vector, and Plaintext repeats these operations to keep its separate Value
 * handle in step. The constructors either allocate new polynomials or wrap existing ones as views.
 */
#include "core/rlwe/element.h"

#include <bit>

#include "core/rlwe/serialization_internal.h"

namespace zelkfhe::rlwe {

namespace {

// These overloads let the templates below read ring degree and Q level the same way for both
// polynomial types.
const ring::Poly& qHalf(const ring::Poly& p) { return p; }
const ring::Poly& qHalf(const ringqp::Poly& p) { return p.Q; }

template <class T>
constexpr const char* elementTypeName() {
  if constexpr (std::is_same_v<T, ring::Poly>) return "*rlwe.Element[ring.Poly]";
  else return "*rlwe.Element[ringqp.Poly]";
}

// N, LevelQ and LevelP trust the first polynomial, so decoded polynomials of differing shape must
// be rejected before they are stored.
template <class T>
void checkShapes(const std::vector<T>& v) {
  if constexpr (std::is_same_v<T, ring::Poly>) {
    internal::checkSameShape(v, "cannot ReadFrom: Element");
  } else {
    internal::checkSameShapeQP(v, "cannot ReadFrom: Element");
  }
}

}  // namespace

template <class T>
int Element<T>::N() const {
  return Value.empty() ? 0 : qHalf(Value[0]).N();
}

// Bit length of N - 1: for N = 4096, 4095 takes 12 bits and the result is 12. Needs an element
// with at least one polynomial.
template <class T>
int Element<T>::LogN() const {
  return 64 - std::countl_zero(static_cast<uint64_t>(N() - 1));
}

template <class T>
int Element<T>::LevelQ() const {
  return Value.empty() ? -1 : qHalf(Value[0]).Level();
}

// The Q-only type has no P level, and asking for it fails at run time rather than at compile time,
// since both types are instantiated in full.
template <class T>
int Element<T>::LevelP() const {
  if constexpr (std::is_same_v<T, ring::Poly>) {
    throw FatalError("cannot levelP on Element[ring.Poly]");
  } else {
    return Value.empty() ? -1 : Value[0].P.Level();
  }
}

template <class T>
Element<T> Element<T>::CopyNew() const {
  Element<T> out;
  if (MetaData) out.MetaData = std::make_shared<rlwe::MetaData>(*MetaData);
  out.Value.reserve(Value.size());
  for (const T& p : Value) out.Value.push_back(p.CopyNew());
  return out;
}

// Reuses the polynomials already present and appends deep copies for the rest. Polynomials beyond
// the source's count stay in place, so a destination of higher degree keeps its degree. Metadata
// is overwritten inside the existing object, and others holding that pointer see the change.
template <class T>
void Element<T>::Copy(const Element& other) {
  if (this == &other) return;
  for (size_t i = 0; i < other.Value.size(); i++) {
    if (i < Value.size()) {
      Value[i].Copy(other.Value[i]);
    } else {
      Value.push_back(other.Value[i].CopyNew());
    }
  }
  if (other.MetaData) {
    if (!MetaData) MetaData = std::make_shared<rlwe::MetaData>();
    if (MetaData != other.MetaData) *MetaData = *other.MetaData;
  }
}

template <class T>
void Element<T>::Resize(int degree, int level) {
  if constexpr (std::is_same_v<T, ring::Poly>) {
    if (degree < 0) throw FatalError("cannot Resize: degree cannot be negative");
    if (level < 0) throw FatalError("level cannot be negative");
    // The ring degree is taken from the existing polynomials, as the element keeps no parameters
    // of its own.
    int N = this->N();
    // Going from degree 2, level 5 to degree 1, level 3 first brings the three polynomials to
    // level 3, then drops the last one.
    if (!Value.empty() && Value[0].Level() != level) {
      for (ring::Poly& p : Value) p.Resize(level);
    }
    if (static_cast<int>(Value.size()) > degree + 1) {
      Value.resize(static_cast<size_t>(degree) + 1);
    } else {
      while (static_cast<int>(Value.size()) < degree + 1) Value.push_back(ring::NewPoly(N, level));
    }
  } else {
    (void)degree;
    (void)level;
    throw FatalError(std::string("can only resize Element[ring.Poly] but is ") + elementTypeName<T>());
  }
}

// Metadata counts: an element with metadata never equals one without it, even if the polynomials
// match.
template <class T>
bool Element<T>::Equal(const Element& other) const {
  if (static_cast<bool>(MetaData) != static_cast<bool>(other.MetaData)) return false;
  if (MetaData && !MetaData->Equal(*other.MetaData)) return false;
  if (Value.size() != other.Value.size()) return false;
  for (size_t i = 0; i < Value.size(); i++) {
    if (!Value[i].Equal(other.Value[i])) return false;
  }
  return true;
}

// The JSON form covers the metadata only; polynomials travel through the binary format.
template <class T>
std::string Element<T>::MarshalJSON() const {
  if (!MetaData) throw Error("cannot MarshalJSON: MetaData is nil");
  return MetaData->MarshalJSON();
}

template <class T>
void Element<T>::UnmarshalJSON(std::string_view data) {
  // Parsing works on a copy, so input that throws leaves the element's metadata as it was.
  rlwe::MetaData md = MetaData ? *MetaData : rlwe::MetaData();
  md.UnmarshalJSON(data);
  if (!MetaData) MetaData = std::make_shared<rlwe::MetaData>();
  *MetaData = std::move(md);
}

// Must match the layout of WriteTo: one flag byte, the metadata if present, an 8-byte count, then
// the polynomials. An element with neither metadata nor polynomials takes 1 + 8 = 9 bytes.
template <class T>
int64_t Element<T>::BinarySize() const {
  int64_t n = 1 + (MetaData ? MetaDataBinarySize : 0) + 8;
  for (const T& p : Value) n += p.BinarySize();
  return n;
}

template <class T>
int64_t Element<T>::WriteTo(buffer::Writer& w) const {
  int64_t n = buffer::WriteUint8(w, MetaData ? 1 : 0);
  if (MetaData) n += MetaData->WriteTo(w);
  n += buffer::WriteUint64(w, Value.size());
  for (const T& p : Value) n += p.WriteTo(w);
  w.Flush();
  return n;
}

// Decodes into locals and commits only after the shape check, so a failure leaves the element
// unchanged, though the reader has moved on. A stream without metadata does not clear metadata the
// element already has.
template <class T>
int64_t Element<T>::ReadFrom(buffer::Reader& r) {
  int64_t n = 0;
  uint8_t flag = 0;
  n += buffer::ReadUint8(r, flag);
  if (flag > 1) throw Error("cannot ReadFrom: invalid metadata flag");
  std::shared_ptr<rlwe::MetaData> md;
  if (flag == 1) {
    md = std::make_shared<rlwe::MetaData>(MetaData ? *MetaData : rlwe::MetaData());
    n += md->ReadFrom(r);
  }
  constexpr uint64_t minPoly = std::is_same_v<T, ring::Poly> ? 8 : 16;
  uint64_t count = internal::readCount(r, minPoly, "cannot ReadFrom: Element", n);
  std::vector<T> v = internal::readElements<T>(count, [&](T& p) { return p.ReadFrom(r); }, n);
  checkShapes(v);
  Value = std::move(v);
  if (md) {
    // Assigning through the pointer keeps the object's identity, so other elements sharing it see
    // the decoded metadata.
    if (MetaData) *MetaData = std::move(*md);
    else MetaData = std::move(md);
  }
  return n;
}

template <class T>
std::vector<uint8_t> Element<T>::MarshalBinary() const {
  return internal::marshalBinary(*this);
}

template <class T>
void Element<T>::UnmarshalBinary(std::span<const uint8_t> data) {
  internal::unmarshalBinary(*this, data);
}

// The template bodies live in this source file, so another element type would need its own
// instantiation here to link.
template class Element<ring::Poly>;
template class Element<ringqp::Poly>;

// ---------------------------------------------------------------- Ciphertext / Plaintext

rlwe::Plaintext Ciphertext::Plaintext() const {
  rlwe::Plaintext pt;
  // Metadata is shared, not copied: changing a flag through the plaintext changes it on the
  // ciphertext too.
  pt.MetaData = MetaData;
  if (!Value.empty()) pt.Polys().push_back(Value[0]);
  pt.Sync();
  return pt;
}

Plaintext::Plaintext(Element<ring::Poly> el) : Element<ring::Poly>(std::move(el)) { Sync(); }

// Value is a second handle to the first polynomial and hides the base class's vector, which
// Polys() reaches. Whatever changes that vector has to call this afterwards, or Value would go on
// referring to the previous polynomial.
void Plaintext::Sync() { Value = Polys().empty() ? ring::Poly() : Polys()[0]; }

Plaintext Plaintext::CopyNew() const { return Plaintext(Element<ring::Poly>::CopyNew()); }

void Plaintext::Copy(const Plaintext& other) {
  Element<ring::Poly>::Copy(other);
  Sync();
}

void Plaintext::Resize(int degree, int level) {
  Element<ring::Poly>::Resize(degree, level);
  Sync();
}

// Value is compared as well because it can be reassigned without touching the element's vector.
bool Plaintext::Equal(const Plaintext& other) const {
  return Element<ring::Poly>::Equal(other) && Value.Equal(other.Value);
}

int64_t Plaintext::ReadFrom(buffer::Reader& r) {
  int64_t n = Element<ring::Poly>::ReadFrom(r);
  Sync();
  return n;
}

// Goes through Plaintext's own ReadFrom so that Value is synced after decoding.
void Plaintext::UnmarshalBinary(std::span<const uint8_t> data) {
  buffer::SpanReader r(data);
  ReadFrom(r);
}

// ---------------------------------------------------------------- constructors

Element<ring::Poly> NewElement(const ParameterProvider& params, int degree) {
  Parameters p = params.GetRLWEParameters();
  return NewElement(p, degree, p.MaxLevelQ());
}

// Polynomials get levelQ + 1 rows, so degree 1 at level 3 gives two polynomials of four rows. The
// domain flag starts from the parameters' default.
Element<ring::Poly> NewElement(const ParameterProvider& params, int degree, int levelQ) {
  Parameters p = params.GetRLWEParameters();
  if (levelQ < 0) throw FatalError("level cannot be negative");
  if (levelQ > p.MaxLevelQ()) throw FatalError("level cannot be larger than max level");
  if (degree < 0) throw FatalError("cannot NewElement: degree cannot be negative");
  Element<ring::Poly> el;
  el.MetaData = std::make_shared<MetaData>();
  el.MetaData->IsNTT = p.NTTFlag();
  el.Value.reserve(static_cast<size_t>(degree) + 1);
  for (int i = 0; i <= degree; i++) el.Value.push_back(ring::NewPoly(p.N(), levelQ));
  return el;
}

Ciphertext NewCiphertext(const ParameterProvider& params, int degree) { return Ciphertext(NewElement(params, degree)); }
Ciphertext NewCiphertext(const ParameterProvider& params, int degree, int level) {
  return Ciphertext(NewElement(params, degree, level));
}
Plaintext NewPlaintext(const ParameterProvider& params) { return Plaintext(NewElement(params, 0)); }
Plaintext NewPlaintext(const ParameterProvider& params, int level) { return Plaintext(NewElement(params, 0, level)); }

// Builds views limited to the given level, so the element works on the caller's rows. Polynomials
// may have a higher level but not a lower one. Metadata stays null here, and the two wrappers
// below add it.
Element<ring::Poly> NewElementAtLevelFromPoly(int level, std::span<const ring::Poly> polys) {
  if (level < 0) throw FatalError("level cannot be negative");
  Element<ring::Poly> el;
  el.Value.reserve(polys.size());
  for (size_t i = 0; i < polys.size(); i++) {
    if (polys[i].Level() < level) {
      throw Error(Sprintf("cannot NewElementAtLevelFromPoly: provided ring.Poly[%zu] level is too small", i));
    }
    el.Value.push_back(polys[i].View(level));
  }
  return el;
}

Ciphertext NewCiphertextAtLevelFromPoly(int level, std::span<const ring::Poly> polys) {
  Element<ring::Poly> el;
  try {
    el = NewElementAtLevelFromPoly(level, polys);
  } catch (const Error& e) {
    throw Error::Wrap("cannot NewCiphertextAtLevelFromPoly: ", e);
  }
  // Fresh metadata does not take the NTT flag from any parameters, unlike NewElement, so the
  // caller has to set it to match the rows.
  el.MetaData = std::make_shared<MetaData>();
  return Ciphertext(std::move(el));
}

Plaintext NewPlaintextAtLevelFromPoly(int level, const ring::Poly& poly) {
  Element<ring::Poly> el = NewElementAtLevelFromPoly(level, std::span<const ring::Poly>(&poly, 1));
  el.MetaData = std::make_shared<MetaData>();
  return Plaintext(std::move(el));
}

}  // namespace zelkfhe::rlwe
