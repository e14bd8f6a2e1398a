/*
 * Supplies random bytes from a keyed stream or the operating system and turns such bytes into
 * bounded integers. Keyed reads advance one shared position under a mutex, so their output depends
 * on how many bytes were taken since construction or Reset. System reads keep no state. Both
 * integer samplers keep just enough bits to cover the largest result and redraw values out of
 * range, since a modulo reduction would favour small results.
 */
#include "utils/sampling/prng.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "utils/errors.h"

namespace zelkfhe::sampling {

// ---------------------------------------------------------------- keyed

KeyedPRNG::KeyedPRNG(std::span<const uint8_t> key)
    : key_(key.begin(), key.end()), xof_(Blake2x::OutputLengthUnknown, key) {}

int64_t KeyedPRNG::Read(std::span<uint8_t> buffer) {
  // Concurrent callers get disjoint segments, but which caller gets which depends on the order
  // they take the lock.
  std::lock_guard<std::mutex> lock(mutex_);
  return xof_.Read(buffer);
}

void KeyedPRNG::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  xof_.Reset();
}

std::shared_ptr<KeyedPRNG> NewKeyedPRNG(std::span<const uint8_t> key) {
  return std::make_shared<KeyedPRNG>(key);
}

// ---------------------------------------------------------------- system

namespace {
// Fills p from getrandom(2), retrying on EINTR and on short reads. A source
// that fails otherwise leaves no safe way on: the process is aborted.
void systemRandom(std::span<uint8_t> p) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t got = getrandom(p.data() + done, p.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "zelkfhe: the operating system's random source failed (errno %d)\n", errno);
      std::abort();
    }
    done += static_cast<size_t>(got);
  }
}
}  // namespace

int64_t ThreadSafePRNG::Read(std::span<uint8_t> buffer) {
  systemRandom(buffer);
  return static_cast<int64_t>(buffer.size());
}

std::shared_ptr<ThreadSafePRNG> NewThreadSafePRNG() {
  static const std::shared_ptr<ThreadSafePRNG> shared = std::make_shared<ThreadSafePRNG>();
  return shared;
}

mpz_class RandInt(const mpz_class& max) {
  if (sgn(max) <= 0) throw FatalError("cannot RandInt: max <= 0");
  // Rejection sampling over the bit length of max - 1.
  mpz_class top = max - 1;
  if (top == 0) return mpz_class(0);
  // For max = 1000, top is 999: bits = 10, bytes = 2, extra = 6, so the first byte is masked with
  // 0x03 and candidates span 0 to 1023.
  const size_t bits = mpz_sizeinbase(top.get_mpz_t(), 2);
  const size_t bytes = (bits + 7) / 8;
  const unsigned extra = static_cast<unsigned>(bytes * 8 - bits);
  std::vector<uint8_t> buf(bytes);
  mpz_class r;
  for (;;) {
    systemRandom(buf);
    buf[0] &= static_cast<uint8_t>(0xFFu >> extra);  // big-endian: clear the excess top bits
    mpz_import(r.get_mpz_t(), bytes, 1, 1, 1, 0, buf.data());
    if (r < max) return r;
  }
}

uint64_t RandUint64Below(PRNG& prng, uint64_t bound) {
  if (bound == 0) throw FatalError("cannot RandUint64Below: bound is zero");
  if (bound == 1) return 0;
  const uint64_t top = bound - 1;
  // The count of leading zeros is undefined for 0; the early return for bound 1 keeps top at 1 or
  // more. Bound 10 gives top 9, 4 bits and mask 15, so 10 to 15 are redrawn.
  const int bits = 64 - __builtin_clzll(top);
  const uint64_t mask = bits == 64 ? ~uint64_t{0} : ((uint64_t{1} << bits) - 1);
  uint8_t b[8];
  for (;;) {
    // Each attempt consumes 8 bytes, so rejections also move a keyed stream forward.
    prng.Read(b);
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | b[i];
    v &= mask;
    if (v < bound) return v;
  }
}

}  // namespace zelkfhe::sampling
