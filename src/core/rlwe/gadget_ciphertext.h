// Gadget ciphertexts: a matrix of RLWE encryptions over Q×P of one plaintext
// times the entries of the gadget vector g[i][j] = P · 2^(j·w) · e_i
// (row i: RNS block i; column j: base-2 digit j of w bits). Key-switching keys
// and the two halves of RGSW ciphertexts have this shape.
//
// Every polynomial is stored in the NTT domain and in Montgomery form.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/rlwe/parameters.h"
#include "ring/poly.h"
#include "ring/ringqp/poly.h"
#include "ring/ringqp/ring.h"

namespace zelkfhe::buffer {
class Writer;
class Reader;
}  // namespace zelkfhe::buffer

namespace zelkfhe::rlwe {

// A vector of Q×P polynomials at the same levels. Binary form: u64 count,
// then each polynomial's Q×P form.
class VectorQP : public std::vector<ringqp::Poly> {
 public:
  using std::vector<ringqp::Poly>::vector;
  VectorQP() = default;
  explicit VectorQP(std::vector<ringqp::Poly> v) : std::vector<ringqp::Poly>(std::move(v)) {}

  // Levels of the first polynomial (-1 when empty).
  int LevelQ() const;
  int LevelP() const;
  VectorQP CopyNew() const;
  bool Equal(const VectorQP& other) const;

  int64_t BinarySize() const;
  int64_t WriteTo(buffer::Writer& w) const;
  // Checks the count against the input before allocating; on error the
  // receiver is unchanged.
  int64_t ReadFrom(buffer::Reader& r);
  std::vector<uint8_t> MarshalBinary() const;
  void UnmarshalBinary(std::span<const uint8_t> data);
};

// size zero polynomials of the Q×P ring restricted to (levelQ, levelP).
VectorQP NewVectorQP(const ParameterProvider& params, int size, int levelQ, int levelP);

class GadgetCiphertext {
 public:
  // Bit width w of the base-2 digits; 0: no base-2 decomposition.
  int BaseTwoDecomposition = 0;
  // Value[i][j]: RNS digit i, base-2 digit j.
  std::vector<std::vector<VectorQP>> Value;

  // Read entry [0][0]; fatal on an empty matrix.
  int Degree() const;
  int LevelQ() const;
  int LevelP() const;
  int BaseRNSDecompositionVectorSize() const { return static_cast<int>(Value.size()); }
  std::vector<int> BaseTwoDecompositionVectorSize() const;
  bool Equal(const GadgetCiphertext& other) const;
  GadgetCiphertext CopyNew() const;

  // u64 w, u64 rows, per row u64 columns, per entry its VectorQP form.
  int64_t BinarySize() const;
  int64_t WriteTo(buffer::Writer& w) const;
  // Validates counts and shapes (all entries of one degree and one shape) and
  // throws Error on malformed bytes; the receiver is unchanged then.
  int64_t ReadFrom(buffer::Reader& r);
  std::vector<uint8_t> MarshalBinary() const;
  void UnmarshalBinary(std::span<const uint8_t> data);
};

// Rows = BaseRNSDecompositionVectorSize(levelQ, levelP); row i has
// BaseTwoDecompositionVectorSize(levelQ, levelP, w)[i] columns; every entry
// degree+1 zero Q×P polynomials. A negative w fails fatally.
GadgetCiphertext NewGadgetCiphertext(const ParameterProvider& params, int Degree, int LevelQ, int LevelP,
                                     int BaseTwoDecomposition);

// Adds pt·g[i][j] (pt in NTT and Montgomery form) to polynomial 0 of the
// entries of cts[0] and to polynomial 1 of those of cts[1]. More than two
// ciphertexts: Error("cannot AddPolyTimesGadgetVectorToGadgetCiphertext:
// len(cts) should be <= 2"). buff: scratch over Q with levelQ+1 rows.
void AddPolyTimesGadgetVectorToGadgetCiphertext(const ring::Poly& pt, std::span<GadgetCiphertext* const> cts,
                                                const ringqp::Ring& ringQP, ring::Poly& buff);

}  // namespace zelkfhe::rlwe
