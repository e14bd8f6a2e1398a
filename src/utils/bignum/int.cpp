/*
 * Builds mpz_class integers from machine words, text and random bytes, and adds rounded division
 * and low-word extraction. Signed machine types funnel into the long long overload and unsigned
 * ones into the unsigned long long overload, which hands the word to mpz_import because mpz_class
 * has no constructor for that type. Bad text, a zero divisor and a non-positive random bound all
 * throw FatalError.
 */
#include "utils/bignum/int.h"

#include <cstring>
#include <string>
#include <vector>

namespace zelkfhe::bignum {

mpz_class NewInt() { return mpz_class(0); }
mpz_class NewInt(std::nullptr_t) { return mpz_class(0); }
mpz_class NewInt(long x) { return NewInt(static_cast<long long>(x)); }
mpz_class NewInt(int x) { return NewInt(static_cast<long>(x)); }
mpz_class NewInt(long long x) {
  // Negating in unsigned arithmetic also covers the lowest value: -2^63 gives the magnitude 2^63,
  // which a signed negation could not hold.
  unsigned long long m = x < 0 ? 0ULL - static_cast<unsigned long long>(x) : static_cast<unsigned long long>(x);
  mpz_class r = NewInt(m);
  if (x < 0) r = -r;
  return r;
}
mpz_class NewInt(unsigned long long x) {
  mpz_class r;
  mpz_import(r.get_mpz_t(), 1, -1, sizeof(x), 0, 0, &x);
  return r;
}
mpz_class NewInt(unsigned x) { return NewInt(static_cast<unsigned long long>(x)); }
mpz_class NewInt(unsigned long x) { return NewInt(static_cast<unsigned long long>(x)); }
mpz_class NewInt(const Float& x) { return x.Int(); }
mpz_class NewInt(const mpz_class& x) { return x; }
mpz_class NewInt(const std::string& s) { return NewInt(std::string_view(s)); }
mpz_class NewInt(const char* s) {
  if (s == nullptr) return mpz_class(0);
  return NewInt(std::string_view(s));
}

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

[[noreturn]] void BadText(std::string_view s) {
  throw FatalError("cannot NewInt: invalid integer text \"" + std::string(s) + "\"");
}

}  // namespace

// Strips sign and base prefix, then copies the digits without separators for mpz_set_str. "-0x_ff"
// leaves "_ff" in base 16, yields the digits "ff" and returns -255; "089" is refused because 8 is
// no octal digit.
mpz_class NewInt(std::string_view s) {
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) BadText(s);
  int base = 10;
  bool prefixed = false;  // a base prefix lets '_' follow it directly
  if (t.size() >= 2 && t[0] == '0') {
    char p = t[1];
    if (p == 'x' || p == 'X') base = 16, prefixed = true;
    else if (p == 'b' || p == 'B') base = 2, prefixed = true;
    else if (p == 'o' || p == 'O') base = 8, prefixed = true;
    else base = 8;  // leading 0: octal
    if (prefixed) t.remove_prefix(2);
    else t.remove_prefix(1);
    if (prefixed && t.empty()) BadText(s);
    if (!prefixed) prefixed = true;  // "0_7" is accepted as octal like "07"
  }
  // Keep digits, validate separators: '_' only between digits or after a prefix.
  std::string digits;
  digits.reserve(t.size());
  bool prevDigit = prefixed;  // position just after a prefix counts as a digit
  for (char c : t) {
    if (c == '_') {
      if (!prevDigit) BadText(s);
      prevDigit = false;
      continue;
    }
    if (DigitValue(c) >= base) BadText(s);
    digits.push_back(c);
    prevDigit = true;
  }
  if (!prevDigit) BadText(s);  // trailing '_'
  mpz_class r;
  if (digits.empty()) {
    r = 0;  // plain "0" (prefix digit only)
  } else if (mpz_set_str(r.get_mpz_t(), digits.c_str(), base) != 0) {
    BadText(s);
  }
  if (neg) r = -r;
  return r;
}

void DivRound(const mpz_class& a, const mpz_class& b, mpz_class& i) {
  if (sgn(b) == 0) throw FatalError("division by zero");
  mpz_class ac = a;
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), ac.get_mpz_t(), b.get_mpz_t());
  // Twice the remainder against |b| tells whether to move away from zero. For -7 / 2, q is -3 and
  // r is -1; 2 is not below 2 and the signs differ, so i becomes -4. The direction comes from the
  // operands since q may be 0, as in -1 / 2, which gives -1.
  mpz_class r2 = abs(r) * 2;
  if (cmp(r2, abs(b)) < 0) {
    i = q;
  } else if ((sgn(ac) < 0) == (sgn(b) < 0)) {
    i = q + 1;
  } else {
    i = q - 1;
  }
}

mpz_class DivRound(const mpz_class& a, const mpz_class& b) {
  mpz_class i;
  DivRound(a, b, i);
  return i;
}

mpz_class RandInt(const ByteSource& read, const mpz_class& max) {
  if (sgn(max) <= 0) throw FatalError("cannot RandInt: argument to RandInt is <= 0");
  mpz_class n = max - 1;
  size_t bitLen = sgn(n) == 0 ? 0 : mpz_sizeinbase(n.get_mpz_t(), 2);
  if (bitLen == 0) return mpz_class(0);
  size_t k = (bitLen + 7) / 8;
  unsigned b = static_cast<unsigned>(bitLen % 8);
  // A bit length divisible by 8 uses the whole top byte; a mask of 0 bits would clear it.
  if (b == 0) b = 8;
  std::vector<uint8_t> bytes(k);
  mpz_class r;
  for (;;) {
    try {
      read(std::span<uint8_t>(bytes));
    } catch (const std::exception&) {
      throw FatalError("error: crypto/rand/bigint");
    }
    bytes[0] &= static_cast<uint8_t>((1u << b) - 1);
    mpz_import(r.get_mpz_t(), k, 1, 1, 1, 0, bytes.data());
    // For max = 300, max - 1 has 9 bits, so two bytes masked to 9 bits give 0 to 511, and values
    // from 300 up are drawn again. Reducing them modulo max would favour small results.
    if (cmp(r, max) < 0) return r;
  }
}

uint64_t Uint64Of(const mpz_class& x) {
  uint64_t w = 0;
  size_t count = 0;
  mpz_class m = abs(x);
  mpz_class lo = m;
  mpz_fdiv_r_2exp(lo.get_mpz_t(), m.get_mpz_t(), 64);
  // lo is below 2^64, so at most one word is written to w; for zero, mpz_export reports a count of
  // 0. -5 gives 5 and 2^64 + 3 gives 3.
  mpz_export(&w, &count, -1, sizeof(w), 0, 0, lo.get_mpz_t());
  return count == 0 ? 0 : w;
}

mpz_class FromUint64(uint64_t x) { return NewInt(static_cast<unsigned long long>(x)); }

}  // namespace zelkfhe::bignum
