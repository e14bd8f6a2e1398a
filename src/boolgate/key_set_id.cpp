/*
 * Draws, compares and prints 16-byte identifiers, with the all-zero value reserved for "unknown".
 */
#include "boolgate/key_set_id.h"

#include "utils/sampling/prng.h"

namespace zelkfhe::boolgate {

KeySetId NewKeySetId() {
  KeySetId id{};
  auto prng = sampling::NewThreadSafePRNG();
  // An all-zero draw would read as unknown and match every key set, so it is drawn again.
  do {
    prng->Read(id);
  } while (!IsKnown(id));
  return id;
}

bool IsKnown(const KeySetId& id) {
  for (uint8_t b : id) {
    if (b != 0) return true;
  }
  return false;
}

bool SameKeySet(const KeySetId& a, const KeySetId& b) { return !IsKnown(a) || !IsKnown(b) || a == b; }

std::string ToHex(const KeySetId& id) {
  if (!IsKnown(id)) return "none";
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : id) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

}  // namespace zelkfhe::boolgate
