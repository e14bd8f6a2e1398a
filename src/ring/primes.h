// Word-sized primality and generation of NTT-friendly primes
// (q = 1 mod NthRoot, NthRoot a power of two).
#pragma once

#include <cstdint>
#include <vector>

#include "utils/errors.h"

namespace zelkfhe::ring {

// Exact primality of x (deterministic Miller-Rabin over 128-bit products).
bool IsPrime(uint64_t x);

// Thrown by the plural Next...Primes forms: carries the primes found before the
// generator ran dry (the failing slot and later slots hold 0).
class PrimesExhaustedError : public Error {
 public:
  PrimesExhaustedError(const std::string& msg, std::vector<uint64_t> primes)
      : Error(msg), Primes(std::move(primes)) {}
  std::vector<uint64_t> Primes;
};

// Walks the progression 2^BitSize + 1 +- k*NthRoot and returns the primes met
// whose size stays within half a bit of BitSize. A plain value type; the
// Next... operations update it in place.
struct NTTFriendlyPrimesGenerator {
  double Size = 0;
  uint64_t NextPrime = 0;
  uint64_t PrevPrime = 0;
  uint64_t NthRoot = 0;
  bool CheckNextPrime = false;
  bool CheckPrevPrime = false;

  // Next prime below the previous one; throws Error when the window (or the
  // lower bound NthRoot) is exhausted.
  uint64_t NextDownstreamPrime();
  // k primes from NextDownstreamPrime; throws PrimesExhaustedError.
  std::vector<uint64_t> NextDownstreamPrimes(int k);
  // Next prime of the up/down alternating walk; throws Error when both
  // directions are exhausted (the generator is then left unchanged).
  uint64_t NextAlternatingPrime();
  // k primes from NextAlternatingPrime; throws PrimesExhaustedError.
  std::vector<uint64_t> NextAlternatingPrimes(int k);
};

NTTFriendlyPrimesGenerator NewNTTFriendlyPrimesGenerator(uint64_t BitSize, uint64_t NthRoot);

}  // namespace zelkfhe::ring
