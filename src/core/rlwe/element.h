// Elements: a vector of polynomials (over Q, or over Q×P) with shared
// metadata. Ciphertexts (degree d = d+1 polynomials) and plaintexts (one
// polynomial) are elements over Q.
//
// Ownership: Value holds Poly records, whose rows are shared handles (see
// ring/poly.h); MetaData is a shared record that several elements may point
// to (a ciphertext and the plaintext view of its first polynomial).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/rlwe/metadata.h"
#include "core/rlwe/parameters.h"
#include "ring/poly.h"
#include "ring/ringqp/poly.h"
#include "ring/ringqp/ring.h"

namespace zelkfhe::buffer {
class Writer;
class Reader;
}  // namespace zelkfhe::buffer

namespace zelkfhe::rlwe {

// Size of the metadata block in the element binary form.
inline constexpr int64_t MetaDataBinarySize = 2 * ScalePrecisionLog10 + 199;

template <class T>
class Element {
 public:
  std::shared_ptr<rlwe::MetaData> MetaData;  // may be null
  std::vector<T> Value;

  Element() = default;
  Element(std::shared_ptr<rlwe::MetaData> md, std::vector<T> v) : MetaData(std::move(md)), Value(std::move(v)) {}

  int N() const;
  int LogN() const;
  int Degree() const { return static_cast<int>(Value.size()) - 1; }
  int Level() const { return LevelQ(); }
  int LevelQ() const;
  // Q×P elements only; ring::Poly elements fail fatally with
  // "cannot levelP on Element[ring.Poly]".
  int LevelP() const;
  Element& El() { return *this; }
  const Element& El() const { return *this; }

  Element CopyNew() const;
  // Copies other's polynomials (and metadata, when present) into the receiver.
  void Copy(const Element& other);
  // ring::Poly elements only (others fail fatally).
  void Resize(int degree, int level);
  bool Equal(const Element& other) const;

  // Metadata flags (false without metadata).
  bool IsNTT() const { return MetaData && MetaData->IsNTT; }
  bool IsMontgomery() const { return MetaData && MetaData->IsMontgomery; }

  // JSON of the metadata only.
  std::string MarshalJSON() const;
  void UnmarshalJSON(std::string_view data);

  // u8 flag (1: metadata follows), 277 metadata bytes, u64 count, then the
  // polynomials (ringqp::Poly: Q form then P form).
  int64_t BinarySize() const;
  int64_t WriteTo(buffer::Writer& w) const;
  // Checks counts before allocating; on error the receiver is unchanged.
  int64_t ReadFrom(buffer::Reader& r);
  std::vector<uint8_t> MarshalBinary() const;
  void UnmarshalBinary(std::span<const uint8_t> data);
};

extern template class Element<ring::Poly>;
extern template class Element<ringqp::Poly>;

class Plaintext;

class Ciphertext : public Element<ring::Poly> {
 public:
  Ciphertext() = default;
  explicit Ciphertext(Element<ring::Poly> el) : Element<ring::Poly>(std::move(el)) {}
  // A plaintext viewing the first polynomial and sharing the metadata record.
  rlwe::Plaintext Plaintext() const;
  Ciphertext CopyNew() const { return Ciphertext(Element<ring::Poly>::CopyNew()); }
};

class Plaintext : public Element<ring::Poly> {
 public:
  // Designates the same polynomial (same rows) as Element::Value[0].
  ring::Poly Value;

  Plaintext() = default;
  explicit Plaintext(Element<ring::Poly> el);
  Element<ring::Poly>& El() { return *this; }
  const Element<ring::Poly>& El() const { return *this; }
  std::vector<ring::Poly>& Polys() { return Element<ring::Poly>::Value; }
  const std::vector<ring::Poly>& Polys() const { return Element<ring::Poly>::Value; }

  Plaintext CopyNew() const;
  void Copy(const Plaintext& other);
  void Resize(int degree, int level);
  bool Equal(const Plaintext& other) const;
  int64_t ReadFrom(buffer::Reader& r);
  void UnmarshalBinary(std::span<const uint8_t> data);
  // Re-points Value to the first polynomial of the element.
  void Sync();
};

// degree+1 zero polynomials at level (default MaxLevelQ), new metadata with
// IsNTT = params.NTTFlag(). Bad levels fail fatally.
Element<ring::Poly> NewElement(const ParameterProvider& params, int degree);
Element<ring::Poly> NewElement(const ParameterProvider& params, int degree, int levelQ);
Ciphertext NewCiphertext(const ParameterProvider& params, int degree);
Ciphertext NewCiphertext(const ParameterProvider& params, int degree, int level);
Plaintext NewPlaintext(const ParameterProvider& params);
Plaintext NewPlaintext(const ParameterProvider& params, int level);

// Views (shared rows) of rows 0 … level of the given polynomials; no
// metadata. Throws Error("cannot NewElementAtLevelFromPoly: provided
// ring.Poly[%d] level is too small").
Element<ring::Poly> NewElementAtLevelFromPoly(int level, std::span<const ring::Poly> polys);
// The same with new, zero metadata.
Ciphertext NewCiphertextAtLevelFromPoly(int level, std::span<const ring::Poly> polys);
Plaintext NewPlaintextAtLevelFromPoly(int level, const ring::Poly& poly);

}  // namespace zelkfhe::rlwe
