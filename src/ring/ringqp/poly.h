// A polynomial over the extended ring Q×P: a Q half (residues modulo the Q
// primes) and a P half (residues modulo the P primes). A half with no rows is
// an absent half (parameters without P primes).
//
// Ownership follows ring::Poly: copying the record shares the rows of both
// halves; CopyNew makes a deep copy; Copy/CopyLvl copy words into existing
// rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ring/poly.h"

namespace zelkfhe::buffer {
class Writer;
class Reader;
}  // namespace zelkfhe::buffer

namespace zelkfhe::ringqp {

class Poly {
 public:
  ring::Poly Q;
  ring::Poly P;

  Poly() = default;
  Poly(ring::Poly q, ring::Poly p) : Q(std::move(q)), P(std::move(p)) {}

  // Rows of the half - 1 (-1 for an empty half).
  int LevelQ() const { return Q.Level(); }
  int LevelP() const { return P.Level(); }

  // Copies each half (ring::Poly::Copy).
  void Copy(const Poly& other);
  // Copies rows 0 … levelQ of Q and 0 … levelP of P, each half only when both
  // the receiver's and the source's half are non-empty.
  void CopyLvl(int levelQ, int levelP, const Poly& other);
  Poly CopyNew() const;
  // Resizes each half; an empty half that grows takes the degree of the other
  // half (ring::Poly::Resize otherwise). A negative level empties the half.
  void Resize(int levelQ, int levelP);
  // Both halves equal (same shapes and words).
  bool Equal(const Poly& other) const;
  bool operator==(const Poly& other) const { return Equal(other); }

  // Serialized form: the polynomial form of Q, then that of P (an empty half
  // is a polynomial with no rows: 8 zero bytes).
  int64_t BinarySize() const;
  int64_t WriteTo(buffer::Writer& w) const;
  // On error the receiver is left unchanged.
  int64_t ReadFrom(buffer::Reader& r);
  std::vector<uint8_t> MarshalBinary() const;
  void UnmarshalBinary(std::span<const uint8_t> p);
};

// levelQ+1 rows and levelP+1 rows of N zero words (a negative level gives an
// empty half).
Poly NewPoly(int N, int levelQ, int levelP);

}  // namespace zelkfhe::ringqp
