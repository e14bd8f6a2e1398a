/*
 * Tests 64-bit integers for primality and uses that test to search an arithmetic progression with
 * step NthRoot around 2^BitSize + 1. The generator keeps one cursor and one flag per direction; a
 * cursor names the next untested candidate, and a cleared flag closes its direction. The
 * single-prime searches move these cursors, and the plural forms call them repeatedly through
 * Collect, which turns a failure into an exception carrying the partial result. Successive calls
 * on one generator therefore continue the walk instead of restarting it.
 */
#include "ring/primes.h"

#include <cmath>

namespace zelkfhe::ring {

namespace {

using u128 = unsigned __int128;

// The product is formed in 128 bits, since two 64-bit factors can overflow a word; the remainder
// is below m and fits again.
uint64_t MulMod(uint64_t a, uint64_t b, uint64_t m) {
  return static_cast<uint64_t>(static_cast<u128>(a) * b % m);
}

// Square-and-multiply from the lowest exponent bit: for e = 5 (binary 101) the result collects a
// and a^4. Starting from 1 % m gives the correct 0 when m is 1.
uint64_t PowMod(uint64_t a, uint64_t e, uint64_t m) {
  uint64_t r = 1 % m;
  a %= m;
  while (e != 0) {
    if (e & 1) r = MulMod(r, a, m);
    a = MulMod(a, a, m);
    e >>= 1;
  }
  return r;
}

// One strong-probable-prime round of odd n > 2 to base a (d odd, n-1 = d*2^s).
bool StrongProbablePrime(uint64_t n, uint64_t a, uint64_t d, int s) {
  uint64_t x = PowMod(a, d, n);
  if (x == 1 || x == n - 1) return true;
  // At most s - 1 squarings follow, ending at a^(d*2^(s-1)). A prime n must show n - 1 somewhere
  // on the way if a^d was not 1.
  for (int i = 1; i < s; i++) {
    x = MulMod(x, x, n);
    if (x == n - 1) return true;
  }
  return false;
}

const char* const kDownstreamExhausted =
    "cannot NextDownstreamPrime: prime list for downstream primes is exhausted (overlap with "
    "previous bit-size or prime < NthRoot";
const char* const kAlternatingExhausted =
    "cannot NextAlternatingPrime: prime list for both upstream and downstream primes is "
    "exhausted (overlap with previous/next bit-size or NthRoot > prime > 2^{64} ";

constexpr uint64_t kMax = ~uint64_t{0};

// With a zero step the searches would test the same candidate forever.
void CheckStep(uint64_t nthRoot) {
  if (nthRoot == 0) throw FatalError("cannot generate primes: NthRoot is zero");
}

}  // namespace

bool IsPrime(uint64_t x) {
  static constexpr uint64_t kSmall[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  if (x < 2) return false;
  for (uint64_t p : kSmall) {
    if (x % p == 0) return x == p;
  }
  // A composite below 41 * 41 = 1681 has a prime factor of at most 37, which the loop above would
  // have found.
  if (x < 41 * 41) return true;
  uint64_t d = x - 1;
  int s = 0;
  // Splits x - 1 into d * 2^s with d odd: x = 2017 gives 2016 = 63 * 2^5.
  while ((d & 1) == 0) {
    d >>= 1;
    s++;
  }
  // These twelve bases decide primality exactly for every n < 3.3e24.
  for (uint64_t a : kSmall) {
    if (!StrongProbablePrime(x, a, d, s)) return false;
  }
  return true;
}

NTTFriendlyPrimesGenerator NewNTTFriendlyPrimesGenerator(uint64_t BitSize, uint64_t NthRoot) {
  NTTFriendlyPrimesGenerator g;
  uint64_t pow = BitSize >= 64 ? 0 : (uint64_t{1} << BitSize);
  g.NextPrime = pow + 1;
  // For BitSize 10 and NthRoot 16 the cursors start at 1025 and 1009. If this subtraction wraps,
  // CheckPrevPrime below is false, so the wrapped value is not used.
  g.PrevPrime = g.NextPrime - NthRoot;
  g.CheckNextPrime = g.NextPrime <= kMax - NthRoot;
  g.CheckPrevPrime = g.NextPrime >= NthRoot;
  g.Size = static_cast<double>(BitSize);
  g.NthRoot = NthRoot;
  return g;
}

uint64_t NTTFriendlyPrimesGenerator::NextDownstreamPrime() {
  if (!CheckPrevPrime) throw Error(kDownstreamExhausted);
  CheckStep(NthRoot);
  uint64_t p = PrevPrime;
  for (;;) {
    // Stops once p has fallen to about 0.707 * 2^Size. The second test keeps the subtraction below
    // from wrapping. Clearing the flag makes later calls throw at once.
    if (Size - std::log2(static_cast<double>(p)) >= 0.5 || p < NthRoot) {
      CheckPrevPrime = false;
      throw Error(kDownstreamExhausted);
    }
    if (IsPrime(p)) {
      PrevPrime = p - NthRoot;
      CheckPrevPrime = true;
      return p;
    }
    p -= NthRoot;
  }
}

uint64_t NTTFriendlyPrimesGenerator::NextAlternatingPrime() {
  // The walk runs on local copies and writes the members back only when a prime is found, so
  // throwing leaves the generator as it was.
  uint64_t next = NextPrime, prev = PrevPrime;
  bool checkNext = CheckNextPrime, checkPrev = CheckPrevPrime;
  if (checkNext || checkPrev) CheckStep(NthRoot);
  for (;;) {
    if (!checkNext && !checkPrev) throw Error(kAlternatingExhausted);
    bool newCheckNext = checkNext, newCheckPrev = checkPrev;
    if (checkNext) {
      // The bound on next guarantees that adding NthRoot cannot overflow, both here and in the
      // cursor saved on success.
      if (std::log2(static_cast<double>(next)) - Size < 0.5 && next <= kMax - NthRoot) {
        if (IsPrime(next)) {
          NextPrime = next + NthRoot;
          PrevPrime = prev;
          CheckNextPrime = true;
          CheckPrevPrime = checkPrev;
          return next;
        }
        next += NthRoot;
        newCheckNext = true;
      } else {
        newCheckNext = false;
      }
    }
    if (checkPrev) {
      if (Size - std::log2(static_cast<double>(prev)) < 0.5 && prev >= NthRoot) {
        if (IsPrime(prev)) {
          // The upper candidate of this pass has already been rejected, so its advanced cursor is
          // saved too. With BitSize 10 and NthRoot 16, 1025 = 5 * 5 * 41 fails and 1009 is
          // returned, leaving the cursors at 1041 and 993.
          NextPrime = next;
          PrevPrime = prev - NthRoot;
          CheckNextPrime = newCheckNext;
          CheckPrevPrime = true;
          return prev;
        }
        prev -= NthRoot;
        newCheckPrev = true;
      } else {
        newCheckPrev = false;
      }
    }
    checkNext = newCheckNext;
    checkPrev = newCheckPrev;
  }
}

namespace {
template <class F>
std::vector<uint64_t> Collect(int k, F next) {
  if (k < 0) throw FatalError("cannot generate a negative number of primes");
  // Slots start at 0, so a failure on the second of three calls carries {p, 0, 0}.
  std::vector<uint64_t> primes(static_cast<size_t>(k), 0);
  for (size_t i = 0; i < primes.size(); i++) {
    try {
      primes[i] = next();
    } catch (const Error& e) {
      throw PrimesExhaustedError(e.what(), std::move(primes));
    }
  }
  return primes;
}
}  // namespace

std::vector<uint64_t> NTTFriendlyPrimesGenerator::NextDownstreamPrimes(int k) {
  return Collect(k, [this] { return NextDownstreamPrime(); });
}

std::vector<uint64_t> NTTFriendlyPrimesGenerator::NextAlternatingPrimes(int k) {
  return Collect(k, [this] { return NextAlternatingPrime(); });
}

}  // namespace zelkfhe::ring
