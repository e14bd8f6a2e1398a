// Arbitrary bytes through zelkfhe_byte_ciphertext_deserialize.
#include "fuzz_common.h"

// Accepted handles are released through zelkfhe_ciphertext_free, which takes any kind of handle.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zelkfhe::fuzz::Deserialize(zelkfhe_byte_ciphertext_deserialize, data, size);
}
