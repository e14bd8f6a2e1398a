// Encrypted integers as vectors of bit ciphertexts (least significant first)
// and the type codes naming their widths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "boolgate/ciphertext.h"

namespace zelkfhe::boolgate {

// An unsigned 8-bit code naming an encrypted integer width.
class FheUintType {
 public:
  constexpr FheUintType(uint8_t v = 0) : value_(v) {}  // NOLINT: implicit by design
  constexpr uint8_t Value() const { return value_; }
  constexpr operator uint8_t() const { return value_; }  // NOLINT
  // "ebool", "euint4", … "euint256"; "unknown" for codes above 8.
  std::string String() const;
  // 1, 4, 8, 16, 32, 64, 128, 160, 256; 0 for codes above 8.
  int NumBits() const;

 private:
  uint8_t value_;
};

inline constexpr FheUintType EBool{0}, EUint4{1}, EUint8{2}, EUint16{3}, EUint32{4}, EUint64{5}, EUint128{6},
    EUint160{7}, EUint256{8};

// A typed vector of bit ciphertexts; element i holds bit i.
class BitCiphertext {
 public:
  BitCiphertext() = default;
  BitCiphertext(std::vector<Ciphertext> bits, int numBits, FheUintType fheType)
      : bits_(std::move(bits)), numBits_(numBits), fheType_(fheType) {}

  FheUintType Type() const { return fheType_; }
  int NumBits() const { return numBits_; }
  const std::vector<Ciphertext>& Bits() const { return bits_; }

 private:
  std::vector<Ciphertext> bits_;
  int numBits_ = 0;
  FheUintType fheType_;
};

// The serialized form of a BitCiphertext with its header values beside it.
struct CompactCiphertext {
  std::vector<uint8_t> Data;
  int NumBits = 0;
  FheUintType Type;
};

}  // namespace zelkfhe::boolgate
