// Metadata carried by every RLWE element: plaintext information (scale, slot
// dimensions, encoding flags) and the domain of the polynomials (NTT,
// Montgomery form).
//
// The JSON texts are fixed-size (readers rely on it):
//   CiphertextMetaData  38 bytes  {"IsNTT":"0x01","IsMontgomery":"0x00"}
//   PlaintextMetaData  195 bytes  {"Scale":S,"IsBatched":"0x00","IsBitReversed":"0x00","LogDimensions":["0x00","0x00"]}
//   MetaData           277 bytes  {"PlaintextMetaData":P,"CiphertextMetaData":C}
// The binary forms are the same texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/rlwe/scale.h"

namespace zelkfhe::buffer {
class Writer;
class Reader;
}  // namespace zelkfhe::buffer

namespace zelkfhe::rlwe {

// log2 of the dimensions of a plaintext's slot matrix.
struct Dimensions {
  int64_t Rows = 0;
  int64_t Cols = 0;
  bool operator==(const Dimensions&) const = default;
};

class PlaintextMetaData {
 public:
  rlwe::Scale Scale;
  Dimensions LogDimensions;
  bool IsBatched = false;
  bool IsBitReversed = false;

  int64_t Slots() const;
  int LogSlots() const;
  double LogScale() const;
  bool Equal(const PlaintextMetaData& other) const;

  int64_t BinarySize() const { return 2 * ScalePrecisionLog10 + 117; }
  std::string MarshalJSON() const;
  // Throws Error on malformed text; the receiver is left unchanged then.
  void UnmarshalJSON(std::string_view data);
  std::vector<uint8_t> MarshalBinary() const;
  void UnmarshalBinary(std::span<const uint8_t> data);
  int64_t WriteTo(buffer::Writer& w) const;
  // Reads exactly BinarySize() bytes and accepts only the text WriteTo
  // writes for the value read (Error otherwise, the receiver unchanged).
  int64_t ReadFrom(buffer::Reader& r);
};

class CiphertextMetaData {
 public:
  bool IsNTT = false;
  bool IsMontgomery = false;

  bool Equal(const CiphertextMetaData& other) const;

  int64_t BinarySize() const { return 38; }
  std::string MarshalJSON() const;
  void UnmarshalJSON(std::string_view data);
  std::vector<uint8_t> MarshalBinary() const;
  void UnmarshalBinary(std::span<const uint8_t> data);
  int64_t WriteTo(buffer::Writer& w) const;
  int64_t ReadFrom(buffer::Reader& r);
};

class MetaData : public PlaintextMetaData, public CiphertextMetaData {
 public:
  MetaData CopyNew() const { return *this; }
  bool Equal(const MetaData& other) const;

  int64_t BinarySize() const { return 2 * ScalePrecisionLog10 + 199; }
  std::string MarshalJSON() const;
  void UnmarshalJSON(std::string_view data);
  std::vector<uint8_t> MarshalBinary() const;
  void UnmarshalBinary(std::span<const uint8_t> data);
  int64_t WriteTo(buffer::Writer& w) const;
  int64_t ReadFrom(buffer::Reader& r);
};

// Integer text in any prefix notation (0x, 0o, 0b, leading 0 = octal, plain
// decimal), low 64 bits of its magnitude. Throws
// Error("hexconv: unsuccessful SetString").
uint64_t hexconv(std::string_view s);

}  // namespace zelkfhe::rlwe
