// RGSW ciphertexts: two gadget ciphertexts of the same shape, the first
// encrypting m·g (m added to polynomial 0 of every entry), the second m·g·s
// (m added to polynomial 1). Every polynomial is in NTT and Montgomery form
// over Q×P.
//
// Binary form: the gadget-ciphertext form of Value[0] immediately followed by
// that of Value[1] (no header of its own).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/rlwe/gadget_ciphertext.h"
#include "core/rlwe/parameters.h"

namespace zelkfhe::buffer {
class Writer;
class Reader;
}  // namespace zelkfhe::buffer

namespace zelkfhe::rgsw {

class Ciphertext {
 public:
  std::array<rlwe::GadgetCiphertext, 2> Value;

  // Levels of Value[0] (fatal on an empty gadget matrix).
  int LevelQ() const { return Value[0].LevelQ(); }
  int LevelP() const { return Value[0].LevelP(); }

  bool Equal(const Ciphertext& other) const;
  Ciphertext CopyNew() const;

  int64_t BinarySize() const;
  int64_t WriteTo(buffer::Writer& w) const;
  // Reads Value[0] then Value[1]; throws Error on malformed bytes and when the
  // two halves differ in shape. On error the receiver is unchanged.
  int64_t ReadFrom(buffer::Reader& r);
  std::vector<uint8_t> MarshalBinary() const;
  void UnmarshalBinary(std::span<const uint8_t> data);
};

// Two NewGadgetCiphertext(params, 1, levelQ, levelP, BaseTwoDecomposition).
Ciphertext NewCiphertext(const rlwe::ParameterProvider& params, int levelQ, int levelP, int BaseTwoDecomposition);

}  // namespace zelkfhe::rgsw
