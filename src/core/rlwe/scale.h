// The plaintext scaling factor: a 128-bit-precision real, optionally taken
// modulo an integer (then products and quotients are modular).
//
// The text form is fixed-size: {"Value":"V","Mod":"M"} with V and M in
// scientific notation with 39 digits after the point (111 bytes while the
// exponents have two digits). The binary form is the same text.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/bignum/float.h"
#include "utils/errors.h"

namespace zelkfhe::buffer {
class Writer;
class Reader;
}  // namespace zelkfhe::buffer

namespace zelkfhe::rlwe {

inline constexpr unsigned ScalePrecision = 128;
// Decimal digits of a 128-bit mantissa: ceil(128 / log2(10)).
inline constexpr int ScalePrecisionLog10 = 39;

class Scale {
 public:
  bignum::Float Value;          // precision ScalePrecision
  std::optional<mpz_class> Mod;  // arithmetic modulo Mod when present

  // Zero, no modulus.
  Scale();

  // floor(Value + 1/2).
  mpz_class BigInt() const;
  double Float64() const;
  uint64_t Uint64() const;
  double Log2() const;

  // Modular (with Mod) or real product / quotient; keeps the receiver's Mod.
  Scale Mul(const Scale& s1) const;
  Scale Div(const Scale& s1) const;
  int Cmp(const Scale& s1) const;
  // Equal values (Mod ignored).
  bool Equal(const Scale& s1) const;
  Scale Max(const Scale& s1) const;
  Scale Min(const Scale& s1) const;
  // -log2(|a - b| / max(a, b)): the number of leading bits on which both agree.
  double Log2Delta(const Scale& s1) const;
  bool InDelta(const Scale& s1, double log2Delta) const;

  int64_t BinarySize() const { return 2 * ScalePrecisionLog10 + 33; }
  std::string MarshalJSON() const;
  // Throws Error on malformed text and leaves the receiver unchanged.
  void UnmarshalJSON(std::string_view data);
  std::vector<uint8_t> MarshalBinary() const;
  void UnmarshalBinary(std::span<const uint8_t> data);
};

// Scale conversion (a new 128-bit real from x). Negative, NaN or infinite
// values fail fatally.
Scale NewScale(const Scale& x);
Scale NewScale(int x);
Scale NewScale(long x);
Scale NewScale(long long x);
Scale NewScale(unsigned x);
Scale NewScale(unsigned long x);
Scale NewScale(unsigned long long x);
Scale NewScale(double x);
Scale NewScale(const mpz_class& x);
Scale NewScale(const bignum::Float& x);
// Any other kind fails fatally with the "invalid scale.(type)" message.
template <class T>
Scale NewScale(const T&) {
  throw FatalError(
      "invalid scale.(type): must be int, int64, uint64, float64, *big.Int, *big.Float or *Scale "
      "but is " +
      bignum::detail::TypeName<T>());
}

namespace detail {
// The 128-bit value of any accepted scale input (fatal on a bad one).
bignum::Float scaleToBigFloat(const Scale& x);
bignum::Float scaleToBigFloat(double x);
bignum::Float scaleToBigFloat(const mpz_class& x);
bignum::Float scaleToBigFloat(const bignum::Float& x);
// Decodes a scale object (the parsed JSON form); throws Error and leaves s
// unchanged on malformed input.
void scaleFromJSON(const nlohmann::json& j, Scale& s);
// Fixed-width scientific text used by the scale JSON form.
std::string scaleText(const bignum::Float& v);
}  // namespace detail

}  // namespace zelkfhe::rlwe
