// One encrypted bit: a degree-1 RLWE ciphertext of the LWE ring at its top
// level, normally in the NTT domain. The constant coefficient of its phase is
// +floor(Q/8) for true and Q - floor(Q/8) for false (plus noise).
//
// A Ciphertext is immutable once made by an encryptor or a gate; copies share
// their polynomials (use CopyNew for a deep copy). Id names the key set of
// the encryptor or evaluator that made it (unknown for ciphertexts read from
// their bare byte form, which carries no identifier).
#pragma once

#include <cstdint>

#include "boolgate/key_set_id.h"
#include "core/rlwe/element.h"

namespace zelkfhe::boolgate {

class Ciphertext {
 public:
  rlwe::Ciphertext Ct;
  // The key set the bit was made under (unknown: all zeros).
  KeySetId Id{};
  // The built-in parameter set the bit was made in (Parameters::Set), -1 when
  // unknown. Sets may share the LWE ring's shape, so the shape alone does not
  // tell them apart.
  int Set = -1;

  Ciphertext() = default;
  explicit Ciphertext(rlwe::Ciphertext ct, const KeySetId& id = KeySetId{}, int set = -1)
      : Ct(std::move(ct)), Id(id), Set(set) {}

  const rlwe::Ciphertext& RLWE() const { return Ct; }
  int Level() const { return Ct.Level(); }
  int N() const { return Ct.N(); }
  int Degree() const { return Ct.Degree(); }
  bool IsNTT() const { return Ct.IsNTT(); }
  Ciphertext CopyNew() const { return Ciphertext(Ct.CopyNew(), Id, Set); }
  bool Equal(const Ciphertext& other) const { return Ct.Equal(other.Ct); }
};

}  // namespace zelkfhe::boolgate
