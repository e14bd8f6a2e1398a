// Shared parts of the fuzz targets: one context of the first parameter set,
// made on first use and kept for the whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zelkfhe.h"

namespace zelkfhe::fuzz {

inline size_t Context() {
  static const size_t ctx = [] {
    size_t h = 0;
    if (zelkfhe_context_new(ZELKFHE_PARAMS_PN10QP27, &h) != 0) std::abort();
    return h;
  }();
  return ctx;
}

// Feeds the bytes to one C deserializer. Only 0 (then the object is
// released) and -7 are acceptable outcomes; anything else is a finding.
template <class F>
int Deserialize(F f, const uint8_t* data, size_t size) {
  size_t h = 0;
  const int rc = f(Context(), data, size, &h);
  if (rc == 0) {
    zelkfhe_ciphertext_free(h);
  } else if (rc != ZELKFHE_ERR_DESERIALIZATION) {
    std::abort();
  }
  return 0;
}

}  // namespace zelkfhe::fuzz
