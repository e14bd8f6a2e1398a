// Sources of random bytes. Everything random in the library is read through
// PRNG: ThreadSafePRNG gives the operating system's cryptographic randomness,
// KeyedPRNG the reproducible BLAKE2Xb stream of a key (open output length,
// length field 2^32-1), which compressed keys use to regenerate their
// uniform polynomials from a 32-byte seed.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "utils/sampling/blake2.h"

namespace zelkfhe::sampling {

class PRNG {
 public:
  virtual ~PRNG() = default;
  // Fills the whole buffer with the next random bytes and returns its length.
  // Throws on failure (EOFError when a keyed stream is exhausted).
  virtual int64_t Read(std::span<uint8_t> buffer) = 0;
};

class KeyedPRNG final : public PRNG {
 public:
  // Throws Error("blake2b: invalid key size") for a key over 64 bytes.
  explicit KeyedPRNG(std::span<const uint8_t> key);
  // Successive reads return successive segments of one stream. Serialised by
  // the generator's lock.
  int64_t Read(std::span<uint8_t> buffer) override;
  // Restarts the stream from its first byte.
  void Reset();
  // A copy of the key.
  std::vector<uint8_t> Key() const { return key_; }

 private:
  std::mutex mutex_;
  std::vector<uint8_t> key_;
  Blake2x xof_;
};

// Throws Error("blake2b: invalid key size") for a key over 64 bytes; callers
// wrap it as "sampling.NewKeyedPRNG: %w".
std::shared_ptr<KeyedPRNG> NewKeyedPRNG(std::span<const uint8_t> key);

// Operating-system randomness (getrandom). Stateless; any number of threads
// may use one instance. If the system cannot supply random bytes the process
// is aborted: no caller could go on safely.
class ThreadSafePRNG final : public PRNG {
 public:
  int64_t Read(std::span<uint8_t> buffer) override;
};

// The shared instance (never null).
std::shared_ptr<ThreadSafePRNG> NewThreadSafePRNG();

// A uniformly distributed integer in [0, max) from the operating system's
// source. max <= 0 fails fatally with "cannot RandInt: max <= 0".
mpz_class RandInt(const mpz_class& max);

// Uniform integer in [0, bound) drawn from prng by rejection (bound >= 1).
uint64_t RandUint64Below(PRNG& prng, uint64_t bound);

}  // namespace zelkfhe::sampling
