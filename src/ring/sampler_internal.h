// Helpers shared by the sampler implementations (not part of the public API).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "ring/poly.h"
#include "utils/errors.h"
#include "utils/sampling/prng.h"

namespace zelkfhe::ring::detail {

// Fills buf from the source; a failure of the source stops fatally with its
// message.
inline void readPRNG(sampling::PRNG& prng, std::span<uint8_t> buf) {
  try {
    prng.Read(buf);
  } catch (const FatalError&) {
    throw;
  } catch (const std::exception& e) {
    throw FatalError(e.what());
  }
}

// Fails fatally unless pol has at least level+1 rows of at least N words.
inline void checkTarget(const Poly& pol, int level, int N) {
  if (pol.Level() < level) throw FatalError("sampler: polynomial has fewer rows than the sampler's level");
  for (int j = 0; j <= level; j++) {
    if (pol.Coeffs[static_cast<size_t>(j)].size() < static_cast<size_t>(N)) {
      throw FatalError("sampler: polynomial row shorter than the ring degree");
    }
  }
}

inline uint64_t loadBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

inline uint64_t loadLE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

inline uint32_t loadLE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

// The combining rule: Read stores b, ReadAndAdd stores old + b reduced once.
template <bool Add>
inline void combine(uint64_t& dst, uint64_t b, uint64_t q) {
  if constexpr (Add) {
    uint64_t r = dst + b;
    dst = r >= q ? r - q : r;
  } else {
    (void)q;
    dst = b;
  }
}

}  // namespace zelkfhe::ring::detail
