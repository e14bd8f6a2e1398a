// Arbitrary bytes as the body of a compressed bootstrap key, through
// zelkfhe_bootstrapkey_deserialize: the input is wrapped in a key envelope of
// kind 4 with a correct checksum, so every input reaches the compressed
// reader (the checksum would stop almost all of them otherwise).
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "utils/sampling/blake2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> env(32 + size + 32, 0);
  std::memcpy(env.data(), "ZKKF", 4);
  env[4] = 2;  // version
  env[6] = 4;  // compressed bootstrap key
  for (int i = 0; i < 8; i++) env[24 + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i));
  if (size > 0) std::memcpy(env.data() + 32, data, size);
  zelkfhe::sampling::Blake2b h(32);
  h.Write(std::span<const uint8_t>(env.data(), 32 + size));
  h.Sum(std::span<uint8_t>(env.data() + 32 + size, 32));
  return zelkfhe::fuzz::Deserialize(zelkfhe_bootstrapkey_deserialize, env.data(), env.size());
}
