// Serialized forms of the scheme's objects.
//
// The lattice objects inside (RLWE keys and ciphertexts, the blind-rotation
// key set, the key-switching key) are each written as one self-contained
// object stream (utils/buffer/object_stream.h) whose payload is the object's
// own binary form; test polynomials and the BitCiphertext header use a fixed
// little-endian layout:
//
//   SecretKey      stream(SKLWE) stream(SKBR)
//   PublicKey      stream(PKLWE)
//   Ciphertext     stream(rlwe::Ciphertext)
//   BootstrapKey   stream(BRK: record of BlindRotationKeys, AutomorphismKeys)
//                  poly(AND) poly(OR) poly(NAND) poly(NOR)
//                  poly(XOR) poly(XNOR) poly(ID) poly(MAJORITY)
//                  u8 1 + stream(KSK)  |  u8 0 (no key-switching key:
//                  written, but refused on read)
//   BitCiphertext  u32 numBits, u8 fheType, then per bit: u32 L, L bytes of
//                  the bit's Ciphertext form
//   poly           u32 R, then per row: u32 L and L u64 coefficients
//
// Keys are written inside an envelope that names the kind and the key set
// and ends in a checksum (all integers little-endian):
//
//   offset 0   4 bytes   magic "ZKKF"
//          4   u16       format version (2)
//          6   u8        kind: 1 secret key, 2 public key, 3 bootstrap key,
//                        4 compressed bootstrap key
//          7   u8        0
//          8   16 bytes  key-set identifier (all zero: unknown)
//         24   u64       body length L
//         32   L bytes   the body: the key's form above (kinds 1-3) or the
//                        compressed form below (kind 4)
//     32 + L   32 bytes  BLAKE2b-256 of bytes [0, 32 + L)
//
// A reader verifies the checksum before it looks at the body (any damage:
// "corrupted: ..."). Bytes without the magic are read as the earlier format
// (the bare body, as written before the envelope existed), with an unknown
// identifier; no earlier form can begin with the magic (an object stream
// begins with a message length, then a type number of at least 65).
//
// Compressed bootstrap key (kind 4): every mask polynomial is left out and
// regenerated from its seed on reading (rgsw::ExpandSeeded,
// rlwe::EvaluationKey::Expand); the test polynomials are left out too (they
// are rebuilt from the parameter set):
//   u32 n, then n times: 32-byte seed, gadget form of the bodies of half 0,
//          gadget form of the bodies of half 1 (one blind-rotation key each)
//   u32 m, then m times: the compressed GaloisKey form (automorphism keys)
//   the compressed EvaluationKey form of the key-switching key
// with n = N_LWE and m = 11; shapes are checked against the parameter set
// before anything is expanded, and the expanded key is checked as the full
// form is.
//
// A reader consumes exactly its input: bytes after the object are refused
// ("N unexpected bytes after the object"). The stored test polynomials of a
// bootstrap key are checked and then rebuilt from the parameter set. The
// bytes come from elsewhere and are not trusted: every reader checks counts
// against the input before allocating, and checks the result against the
// parameter set it is meant for (ring degrees, levels, gadget shapes, Galois
// elements, every coefficient below its modulus) before anything uses it. A
// failed read throws zelkfhe::Error and leaves the receiver unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <vector>

#include "boolgate/bootstrap_key.h"
#include "boolgate/ciphertext.h"
#include "boolgate/integer.h"
#include "boolgate/keys.h"
#include "boolgate/parameters.h"

#include "core/rlwe/keys.h"
#include "ring/poly.h"
#include "utils/buffer/buffer.h"

namespace zelkfhe::boolgate {

// MarshalBinaryInto writes the same bytes as MarshalBinary into memory of
// the caller's: the size is computed first, allocate(size) returns `size`
// writable bytes (or throws, for example std::bad_alloc), and the form is
// encoded there in place, so no second copy of the bytes is ever made. When
// writing fails after allocate, the memory is the caller's to release.
using Allocate = std::function<uint8_t*(size_t)>;

// The kinds of the key envelope; Earlier: bytes without an envelope.
enum class KeyFormat : uint8_t { Earlier = 0, SecretKey = 1, PublicKey = 2, BootstrapKey = 3, CompressedBootstrapKey = 4 };

struct KeyInfo {
  KeyFormat format = KeyFormat::Earlier;
  KeySetId id{};  // unknown for the earlier format
};

// The kind and identifier of serialized key bytes after verifying the
// envelope (length and checksum; the body is not parsed). Bytes of the earlier
// format give {Earlier, unknown}. Throws Error("corrupted: ...") for a
// damaged envelope and Error for an unknown version or kind.
KeyInfo ReadKeyInfo(std::span<const uint8_t> data);

// Errors: "serialize SKLWE: %w", "serialize SKBR: %w".
std::vector<uint8_t> MarshalBinary(const SecretKey& sk);
void MarshalBinaryInto(const SecretKey& sk, const Allocate& allocate);
// Errors: "deserialize SKLWE: %w", "deserialize SKBR: %w".
void UnmarshalBinary(SecretKey& sk, std::span<const uint8_t> data, const Parameters& params);

// Errors: "serialize PKLWE: %w" / "deserialize PKLWE: %w".
std::vector<uint8_t> MarshalBinary(const PublicKey& pk);
void MarshalBinaryInto(const PublicKey& pk, const Allocate& allocate);
void UnmarshalBinary(PublicKey& pk, std::span<const uint8_t> data, const Parameters& params);

// A degree-1 ciphertext of the LWE ring at its top level, NTT domain.
std::vector<uint8_t> MarshalBinary(const Ciphertext& ct);
void MarshalBinaryInto(const Ciphertext& ct, const Allocate& allocate);
void UnmarshalBinary(Ciphertext& ct, std::span<const uint8_t> data, const Parameters& params);

// Errors: "serialize BRK: %w", "serialize TestPolyAND: %w", …,
// "serialize KSK: %w" (and "deserialize …" when reading). The key set must be
// a MemBlindRotationEvaluationKeySet. Reading also sets bsk.params = params.
std::vector<uint8_t> MarshalBinary(const BootstrapKey& bsk);
void MarshalBinaryInto(const BootstrapKey& bsk, const Allocate& allocate);
void UnmarshalBinary(BootstrapKey& bsk, std::span<const uint8_t> data, const Parameters& params);
// The compressed form (kind 4), readable by UnmarshalBinary above. Throws
// Error unless bsk.HasSeeds().
std::vector<uint8_t> MarshalBinaryCompressed(const BootstrapKey& bsk);
void MarshalBinaryCompressedInto(const BootstrapKey& bsk, const Allocate& allocate);

// Errors: "bit %d: %w".
std::vector<uint8_t> MarshalBinary(const BitCiphertext& ct);
void UnmarshalBinary(BitCiphertext& ct, std::span<const uint8_t> data, const Parameters& params);
CompactCiphertext ToCompact(const BitCiphertext& ct);

// Throws Error("... does not fit the parameter set: ...") unless the object
// has the shapes of the parameter set (used by the readers above).
void CheckSecretKey(const Parameters& params, const SecretKey& sk);
void CheckPublicKey(const Parameters& params, const PublicKey& pk);
void CheckCiphertext(const Parameters& params, const Ciphertext& ct);
void CheckBootstrapKey(const Parameters& params, const BootstrapKey& bsk);

// ---- building blocks (exposed for tests) --------------------------------

// One object stream holding an RLWE secret key.
void serializeSecretKey(buffer::Writer& w, const rlwe::SecretKey& sk);
rlwe::SecretKey deserializeSecretKey(buffer::Reader& r);
// The fixed polynomial layout. Reading refuses counts the input cannot hold
// and more than 64 rows; end of data throws EOFError.
void serializePoly(buffer::Writer& w, const ring::Poly& p);
ring::Poly deserializePoly(buffer::Reader& r);

// Type names announced in the object streams.
inline constexpr const char* TypeSecretKey = "rlwe.SecretKey";
inline constexpr const char* TypePublicKey = "rlwe.PublicKey";
inline constexpr const char* TypeCiphertext = "rlwe.Ciphertext";
inline constexpr const char* TypeEvaluationKey = "rlwe.EvaluationKey";
inline constexpr const char* TypeGaloisKey = "rlwe.GaloisKey";
inline constexpr const char* TypeRGSWCiphertext = "rgsw.Ciphertext";
inline constexpr const char* TypeBlindRotationKeySet = "blindrot.MemBlindRotationEvaluationKeySet";

}  // namespace zelkfhe::boolgate
