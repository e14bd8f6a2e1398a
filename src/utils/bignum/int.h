// Big-integer helpers over gmpxx's mpz_class.
#pragma once

#include <cstdint>
#include <functional>
#include <gmpxx.h>
#include <span>
#include <string>
#include <string_view>

#include "utils/bignum/float.h"
#include "utils/errors.h"

namespace zelkfhe::bignum {

// NewInt(x): a new integer from x.
//  absent (nullptr / no argument) -> 0; machine integers -> their value;
//  a Float -> its integer part (truncation toward zero); text -> parsed with
//  base detection (optional sign, then 0x/0X hex, 0b/0B binary, 0o/0O or a
//  leading 0 octal, otherwise decimal; '_' may separate digits); a big integer
//  -> a copy. Unparsable text fails fatally. Any other kind fails fatally with
//  "cannot Newint: accepted types are ... but is %T".
mpz_class NewInt();
mpz_class NewInt(std::nullptr_t);
mpz_class NewInt(int x);
mpz_class NewInt(long x);
mpz_class NewInt(long long x);
mpz_class NewInt(unsigned x);
mpz_class NewInt(unsigned long x);
mpz_class NewInt(unsigned long long x);
mpz_class NewInt(const Float& x);
mpz_class NewInt(std::string_view s);
mpz_class NewInt(const std::string& s);
mpz_class NewInt(const char* s);
mpz_class NewInt(const mpz_class& x);
template <class U>
mpz_class NewInt(const __gmp_expr<mpz_t, U>& x) {
  return mpz_class(x);
}
template <class T>
mpz_class NewInt(const T&) {
  throw FatalError(
      "cannot Newint: accepted types are string, uint, uint64, int, int64, *big.Float, "
      "*big.Int, but is " +
      detail::TypeName<T>());
}

// i = a / b rounded to the nearest integer, halves away from zero. i may be the
// same object as a (but not as b). b = 0 fails fatally.
void DivRound(const mpz_class& a, const mpz_class& b, mpz_class& i);
// Convenience form returning the result.
mpz_class DivRound(const mpz_class& a, const mpz_class& b);

// A uniformly distributed integer in [0, max) drawn from `read`, which must
// fill the whole span it is given (or throw). Bytes are taken big-endian, the
// top byte masked to the bit length of max - 1, and draws >= max rejected.
// max <= 0 fails fatally; a throwing source fails fatally with
// "error: crypto/rand/bigint".
using ByteSource = std::function<void(std::span<uint8_t>)>;
mpz_class RandInt(const ByteSource& read, const mpz_class& max);

// Low 64 bits of |x| (what a conversion of a big integer to a word yields).
uint64_t Uint64Of(const mpz_class& x);
// x as a big integer (full 64-bit range, unlike mpz_class's unsigned long ctor
// on platforms where long is 32 bits).
mpz_class FromUint64(uint64_t x);

}  // namespace zelkfhe::bignum
