// Arbitrary-precision binary floating-point numbers (a thin value type over
// MPFR) and the helpers that build them.
//
// A Float carries its own mantissa precision in bits. Every operation rounds to
// nearest, ties to even. Binary operators (a + b, ...) return a new Float whose
// precision is the larger of the two operands' precisions; the member forms
// (z.Add(a, b), z += a, ...) round into z's own precision.
#pragma once

// <cstdint> and GMP come before MPFR so that its intmax_t functions are declared.
#include <compare>
#include <cstdint>
#include <gmpxx.h>
#include <mpfr.h>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "utils/errors.h"

namespace zelkfhe::bignum {

class Float {
 public:
  static constexpr unsigned kDefaultPrec = 53;

  Float();  // zero with 53 bits of precision
  ~Float();
  Float(const Float& o);
  Float(Float&& o) noexcept;
  Float& operator=(const Float& o);  // takes the value and the precision of o
  Float& operator=(Float&& o) noexcept;

  // Precision in bits (at least 1).
  unsigned Prec() const;
  // Changes the precision, rounding the value to it (0 is taken as 1).
  Float& SetPrec(unsigned prec);

  // Setters round the value to the receiver's precision.
  Float& SetInt64(int64_t v);
  Float& SetUint64(uint64_t v);
  Float& SetFloat64(double v);
  Float& SetInt(const mpz_class& v);
  Float& Set(const Float& v);
  // Parses a decimal (or 0x-prefixed hexadecimal) number, with optional sign,
  // fraction and exponent ("1.5", "-2e-3", "0x1.8p+1", "Inf"). Returns false
  // and leaves the receiver unchanged when the whole text is not a number.
  bool SetString(std::string_view s);

  double Float64() const;      // nearest double
  int64_t Int64() const;       // truncated toward zero, saturated
  uint64_t Uint64() const;     // truncated toward zero, saturated (negative -> 0)
  mpz_class Int() const;       // truncated toward zero (Inf/NaN -> 0)
  int Sign() const;            // -1, 0, +1 (NaN -> 0)
  bool IsInf() const;
  bool IsNaN() const;
  bool IsInt() const;

  // Formats the value: 'e' -> d.ddde+XX with `digits` digits after the point
  // (at least two exponent digits), 'f' -> fixed point, 'g' -> shortest of
  // the two, 'x' -> hexadecimal mantissa 0x1.hhhp+E with `digits` hex digits.
  std::string Text(char format, int digits) const;

  // z = a op b rounded to z's precision; returns *this.
  Float& Add(const Float& a, const Float& b);
  Float& Sub(const Float& a, const Float& b);
  Float& Mul(const Float& a, const Float& b);
  Float& Quo(const Float& a, const Float& b);
  Float& Neg(const Float& a);
  Float& Abs(const Float& a);
  Float& Sqrt(const Float& a);

  Float& operator+=(const Float& b) { return Add(*this, b); }
  Float& operator-=(const Float& b) { return Sub(*this, b); }
  Float& operator*=(const Float& b) { return Mul(*this, b); }
  Float& operator/=(const Float& b) { return Quo(*this, b); }

  // -1, 0, +1; NaN compares as equal to everything.
  int Cmp(const Float& b) const;

  mpfr_ptr raw() { return v_; }
  mpfr_srcptr raw() const { return v_; }

 private:
  mpfr_t v_;
};

Float operator+(const Float& a, const Float& b);
Float operator-(const Float& a, const Float& b);
Float operator*(const Float& a, const Float& b);
Float operator/(const Float& a, const Float& b);
Float operator-(const Float& a);
inline bool operator==(const Float& a, const Float& b) { return a.Cmp(b) == 0; }
inline std::strong_ordering operator<=>(const Float& a, const Float& b) {
  int c = a.Cmp(b);
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

namespace detail {
// Go-style spelling of a type name for error messages.
template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, double>) return "float64";
  else if constexpr (std::is_same_v<U, float>) return "float32";
  else if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_same_v<U, int8_t> || std::is_same_v<U, char> || std::is_same_v<U, signed char>) return "int8";
  else if constexpr (std::is_same_v<U, uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<U, int16_t>) return "int16";
  else if constexpr (std::is_same_v<U, uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<U, long double>) return "float128";
  else return typeid(U).name();
}
}  // namespace detail

// NewFloat(x, prec): a new real of precision prec set from x. prec = 0 takes
// the precision from x: 64 for integers, 53 for doubles, max(64, bit length)
// for big integers, the source's precision for reals, 53 when x is absent.
Float NewFloat(std::nullptr_t, unsigned prec);
Float NewFloat(int x, unsigned prec);
Float NewFloat(long x, unsigned prec);
Float NewFloat(long long x, unsigned prec);
Float NewFloat(unsigned x, unsigned prec);
Float NewFloat(unsigned long x, unsigned prec);
Float NewFloat(unsigned long long x, unsigned prec);
Float NewFloat(double x, unsigned prec);
Float NewFloat(const mpz_class& x, unsigned prec);
Float NewFloat(const Float& x, unsigned prec);
// Integer expressions (a * b, ...) are evaluated first.
template <class U>
Float NewFloat(const __gmp_expr<mpz_t, U>& x, unsigned prec) {
  return NewFloat(mpz_class(x), prec);
}
// Any other kind fails fatally.
template <class T>
Float NewFloat(const T&, unsigned) {
  throw FatalError(
      "invalid x.(type): valide types are int, int64, uint, uint64, float64, *big.Int or "
      "*big.Float but is " +
      detail::TypeName<T>());
}

// The constant ln 2 rounded to prec bits (exact to the last bit up to ~4000 bits).
Float Log2(unsigned prec);
// Natural logarithm of x at x's precision.
Float Log(const Float& x);
// e^x at x's precision.
Float Exp(const Float& x);

}  // namespace zelkfhe::bignum
