// BLAKE2b (RFC 7693) and the BLAKE2X extendable-output construction over it
// (BLAKE2Xb), the generator behind the keyed pseudo-random stream.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zelkfhe::sampling {

// Incremental BLAKE2b.
class Blake2b {
 public:
  static constexpr int Size = 64;        // largest digest, bytes
  static constexpr int BlockSize = 128;  // compression block, bytes
  static constexpr int MaxKeySize = 64;

  // Digest of outLen bytes (1..64), keyed with key (0..64 bytes); other
  // lengths throw Error("blake2b: invalid hash size") /
  // Error("blake2b: invalid key size").
  explicit Blake2b(int outLen = Size, std::span<const uint8_t> key = {});
  // Starts from an explicit 64-byte parameter block (no key; byte 0 is the
  // digest length, 1..64).
  static Blake2b FromParameterBlock(const std::array<uint8_t, 64>& params);

  void Write(std::span<const uint8_t> data);
  // Writes the digest (outLen bytes) into out[0..outLen) of a copy of the
  // state: the hash itself can keep absorbing. out must hold outLen bytes.
  void Sum(std::span<uint8_t> out) const;
  // Back to the state right after construction (key block included).
  void Reset();
  int OutLen() const { return outLen_; }

 private:
  struct Raw {};
  explicit Blake2b(Raw) {}
  void compress(const uint8_t* block, bool last);
  std::array<uint64_t, 8> h_{};
  std::array<uint64_t, 8> h0_{};  // state after parameter initialisation
  std::array<uint64_t, 2> t_{};
  std::array<uint8_t, BlockSize> buf_{};
  std::array<uint8_t, BlockSize> keyBlock_{};
  int bufLen_ = 0;
  int outLen_ = Size;
  int keyLen_ = 0;
};

// BLAKE2b-512 of data.
std::array<uint8_t, 64> Blake2bSum512(std::span<const uint8_t> data);

// BLAKE2Xb: an extendable-output function. With a fixed length L (1 ..
// 2^32-2 bytes) it outputs exactly L bytes; with OutputLengthUnknown the
// length field is 2^32-1 and up to 2^38 bytes (2^32 blocks of 64) are given.
class Blake2x {
 public:
  static constexpr uint32_t OutputLengthUnknown = 0;
  static constexpr uint32_t LengthFieldUnknown = 0xFFFFFFFFu;
  static constexpr uint64_t MaxOutputUnknown = uint64_t{1} << 38;

  // Throws Error("blake2b: invalid key size") for a key over 64 bytes and
  // Error("blake2b: XOF length too large") for size 2^32-1.
  Blake2x(uint32_t size, std::span<const uint8_t> key);

  // Absorbs input; only before the first Read (afterwards throws Error).
  void Write(std::span<const uint8_t> data);
  // Fills out with the next bytes of the output and returns the count. When
  // fewer bytes remain than requested, fills that many and returns them; once
  // nothing remains throws EOFError (a read of an empty span returns 0).
  int64_t Read(std::span<uint8_t> out);
  // Back to the freshly keyed state with no input absorbed.
  void Reset();
  // The length field value (2^32-1 for an open length).
  uint32_t LengthField() const { return length_; }

 private:
  void block(uint32_t index, int outLen, uint8_t* dst) const;
  Blake2b pristine_;  // root state right after keying
  Blake2b root_;
  std::array<uint8_t, 64> rootHash_{};
  std::array<uint8_t, 64> block_{};
  uint32_t length_;
  uint64_t remaining_ = 0;
  uint32_t nodeOffset_ = 0;
  int offset_ = 0;  // bytes of block_ already handed out (0 = none buffered)
  bool reading_ = false;
};

}  // namespace zelkfhe::sampling
