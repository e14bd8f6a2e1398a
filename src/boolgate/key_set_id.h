// The identifier of a key set.
//
// Key generation draws 16 random bytes from the operating system's source
// when it makes a secret key; the public key and the bootstrap key made from
// that secret key copy them, and so does every ciphertext made by an
// encryptor or an evaluator of those keys. Objects that meet (a key and a
// ciphertext, an evaluator and its inputs) can so tell that they belong to
// one key set. All zero bytes stand for "unknown": objects read from a file
// written before identifiers existed carry no identifier and are accepted
// anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zelkfhe::boolgate {

using KeySetId = std::array<uint8_t, 16>;

// 16 bytes from the operating system's random source (never all zero).
KeySetId NewKeySetId();
// False for the all-zero identifier.
bool IsKnown(const KeySetId& id);
// False only when both identifiers are known and differ.
bool SameKeySet(const KeySetId& a, const KeySetId& b);
// 32 lowercase hexadecimal digits, or "none" for the unknown identifier.
std::string ToHex(const KeySetId& id);

}  // namespace zelkfhe::boolgate
