/*
 * Provides bit reversal of indices and the greatest common divisor.
 */
#include "utils/utils.h"

namespace zelkfhe::utils {

// Reverses all 64 bits, then shifts the wanted ones down: index 3 with bitLen 4 gives 12. Index
// bits from bitLen upward are dropped.
uint64_t BitReverse64(uint64_t index, int bitLen) {
  if (bitLen <= 0 || bitLen > 64) return 0;
  uint64_t x = index;
  x = ((x >> 1) & 0x5555555555555555ULL) | ((x & 0x5555555555555555ULL) << 1);
  x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((x & 0x0F0F0F0F0F0F0F0FULL) << 4);
  x = __builtin_bswap64(x);
  return x >> (64 - bitLen);  // shift in [0, 63]
}

uint64_t GCD(uint64_t a, uint64_t b) {
  // A zero b returns a unchanged, so GCD(0, 0) is 0.
  while (b != 0) {
    uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

}  // namespace zelkfhe::utils
