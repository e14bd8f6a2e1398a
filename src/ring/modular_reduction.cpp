/*
 * Computes the Barrett constant with GMP, since 2^128 does not fit a machine word, and provides
 * three square-and-multiply powers that differ in how they reduce: Barrett, power-of-two mask and
 * Montgomery.
 */
#include "ring/modular_reduction.h"

#include <gmpxx.h>

#include "utils/errors.h"

namespace zelkfhe::ring {

std::array<uint64_t, 2> GenBRedConstant(uint64_t q) {
  if (q == 0) throw FatalError("division by zero");
  mpz_class two128(1);
  mpz_mul_2exp(two128.get_mpz_t(), two128.get_mpz_t(), 128);
  mpz_class qq;
  mpz_import(qq.get_mpz_t(), 1, -1, sizeof(q), 0, 0, &q);
  mpz_class quo;
  mpz_tdiv_q(quo.get_mpz_t(), two128.get_mpz_t(), qq.get_mpz_t());
  // The quotient has at most 128 bits (q = 1 gives exactly 2^128, whose words are
  // truncated to {0, 0} as a two-word value).
  uint64_t words[3] = {0, 0, 0};
  size_t count = 0;
  mpz_export(words, &count, -1, sizeof(uint64_t), 0, 0, quo.get_mpz_t());
  // The export is least significant word first, while the Barrett functions expect the high word
  // at index 0.
  return {words[1], words[0]};
}

uint64_t ModExp(uint64_t x, uint64_t e, uint64_t p) {
  const std::array<uint64_t, 2> u = GenBRedConstant(p);
  uint64_t result = 1;
  while (e != 0) {
    if (e & 1) result = BRed(result, x, p, u);
    x = BRed(x, x, p, u);
    e >>= 1;
  }
  return result;
}

uint64_t ModExpPow2(uint64_t x, uint64_t e, uint64_t p) {
  uint64_t result = 1;
  while (e != 0) {
    if (e & 1) result *= x;
    x *= x;
    e >>= 1;
  }
  // Products may wrap modulo 2^64 because p must be a power of two, so the mask keeps exact low
  // bits.
  return result & (p - 1);
}

uint64_t ModexpMontgomery(uint64_t x, int64_t e, uint64_t q, uint64_t qInv, const std::array<uint64_t, 2>& u) {
  // Starts from 1 in Montgomery form, so x must be in that form and the result is too; e <= 0
  // returns this value.
  uint64_t result = MForm(1, q, u);
  while (e > 0) {
    if (e & 1) result = MRed(result, x, q, qInv);
    x = MRed(x, x, q, qInv);
    e >>= 1;
  }
  return result;
}

}  // namespace zelkfhe::ring
