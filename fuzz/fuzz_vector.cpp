// Arbitrary bytes through the ciphertext-vector readers: the header reader,
// then the full reader with arrays of the size the header gives (and once
// with arrays one entry short). Only 0, -7 and (for the short arrays) -10 are
// acceptable; a read that passes must store handles that decrypt.
#include <vector>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t ctx = zelkfhe::fuzz::Context();
  int set = -1;
  size_t nValues = 0, nBits = 0;
  const int info = zelkfhe_vector_info(size == 0 ? nullptr : data, size, &set, &nValues, &nBits);
  if (info == ZELKFHE_ERR_DESERIALIZATION) return 0;
  if (info != 0 || nBits > size / 4 || nValues > size / 4 || set < 0 || set > 2) std::abort();
  std::vector<size_t> cts(nBits, 0);
  std::vector<uint32_t> widths(nValues, 0);
  if (nBits > 0) {
    const int rc = zelkfhe_vector_deserialize(ctx, data, size, cts.data(), nBits - 1, widths.data(), nValues);
    if (rc != ZELKFHE_ERR_OUT_OF_RANGE && rc != ZELKFHE_ERR_DESERIALIZATION) std::abort();
  }
  const int rc = zelkfhe_vector_deserialize(ctx, data, size, cts.data(), nBits, widths.data(), nValues);
  if (rc == ZELKFHE_ERR_DESERIALIZATION) return 0;
  if (rc != 0) std::abort();
  uint64_t sum = 0;
  for (uint32_t w : widths) sum += w;
  if (sum != nBits) std::abort();
  for (size_t h : cts) {
    if (h == 0) std::abort();
    zelkfhe_ciphertext_free(h);
  }
  return 0;
}
