#include "utils/sampling/blake2.h"

#include <algorithm>
#include <cstring>

#include "utils/errors.h"

namespace zelkfhe::sampling {

namespace {

constexpr std::array<uint64_t, 8> kIV = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

inline uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
inline void store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

}  // namespace

// ---------------------------------------------------------------- BLAKE2b

Blake2b::Blake2b(int outLen, std::span<const uint8_t> key) {
  if (outLen < 1 || outLen > Size) throw Error("blake2b: invalid hash size");
  if (key.size() > static_cast<size_t>(MaxKeySize)) throw Error("blake2b: invalid key size");
  outLen_ = outLen;
  keyLen_ = static_cast<int>(key.size());
  h0_ = kIV;
  // Parameter block word 0: digest length, key length, fanout 1, depth 1.
  h0_[0] ^= static_cast<uint64_t>(outLen) | (static_cast<uint64_t>(keyLen_) << 8) | (1ULL << 16) | (1ULL << 24);
  keyBlock_.fill(0);
  if (!key.empty()) std::memcpy(keyBlock_.data(), key.data(), key.size());
  Reset();
}

Blake2b Blake2b::FromParameterBlock(const std::array<uint8_t, 64>& params) {
  if (params[0] < 1 || params[0] > Size) throw Error("blake2b: invalid hash size");
  Blake2b b{Raw{}};
  b.outLen_ = params[0];
  b.keyLen_ = 0;
  for (int i = 0; i < 8; i++) b.h0_[i] = kIV[i] ^ load64(params.data() + 8 * i);
  b.Reset();
  return b;
}

void Blake2b::Reset() {
  h_ = h0_;
  t_ = {0, 0};
  bufLen_ = 0;
  buf_.fill(0);
  if (keyLen_ > 0) {
    // The padded key is the first block of the message.
    buf_ = keyBlock_;
    bufLen_ = BlockSize;
  }
}

namespace {
#define ZK_B2_G(a, b, c, d, x, y)  \
  do {                             \
    v[a] = v[a] + v[b] + (x);      \
    v[d] = rotr(v[d] ^ v[a], 32);  \
    v[c] = v[c] + v[d];            \
    v[b] = rotr(v[b] ^ v[c], 24);  \
    v[a] = v[a] + v[b] + (y);      \
    v[d] = rotr(v[d] ^ v[a], 16);  \
    v[c] = v[c] + v[d];            \
    v[b] = rotr(v[b] ^ v[c], 63);  \
  } while (0)

// The BLAKE2b compression function F on state h with counter (t0, t1).
inline void compressBlock(uint64_t h[8], const uint8_t* block, uint64_t t0, uint64_t t1, bool last) {
  uint64_t m[16];
  for (int i = 0; i < 16; i++) m[i] = load64(block + 8 * i);
  uint64_t v[16];
  for (int i = 0; i < 8; i++) {
    v[i] = h[i];
    v[i + 8] = kIV[i];
  }
  v[12] ^= t0;
  v[13] ^= t1;
  if (last) v[14] = ~v[14];
#pragma GCC unroll 12
  for (int r = 0; r < 12; r++) {
    const uint8_t* s = kSigma[r];
    ZK_B2_G(0, 4, 8, 12, m[s[0]], m[s[1]]);
    ZK_B2_G(1, 5, 9, 13, m[s[2]], m[s[3]]);
    ZK_B2_G(2, 6, 10, 14, m[s[4]], m[s[5]]);
    ZK_B2_G(3, 7, 11, 15, m[s[6]], m[s[7]]);
    ZK_B2_G(0, 5, 10, 15, m[s[8]], m[s[9]]);
    ZK_B2_G(1, 6, 11, 12, m[s[10]], m[s[11]]);
    ZK_B2_G(2, 7, 8, 13, m[s[12]], m[s[13]]);
    ZK_B2_G(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; i++) h[i] ^= v[i] ^ v[i + 8];
}
#undef ZK_B2_G
}  // namespace

void Blake2b::compress(const uint8_t* block, bool last) { compressBlock(h_.data(), block, t_[0], t_[1], last); }

void Blake2b::Write(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    // A full buffer is compressed only once more data follows: the last
    // block must be compressed with the final flag.
    if (bufLen_ == BlockSize) {
      t_[0] += BlockSize;
      if (t_[0] < static_cast<uint64_t>(BlockSize)) t_[1]++;
      compress(buf_.data(), false);
      bufLen_ = 0;
    }
    size_t k = std::min(n, static_cast<size_t>(BlockSize - bufLen_));
    std::memcpy(buf_.data() + bufLen_, p, k);
    bufLen_ += static_cast<int>(k);
    p += k;
    n -= k;
  }
}

void Blake2b::Sum(std::span<uint8_t> out) const {
  if (out.size() < static_cast<size_t>(outLen_)) throw FatalError("blake2b: digest buffer too small");
  Blake2b c = *this;
  c.t_[0] += static_cast<uint64_t>(c.bufLen_);
  if (c.t_[0] < static_cast<uint64_t>(c.bufLen_)) c.t_[1]++;
  std::fill(c.buf_.begin() + c.bufLen_, c.buf_.end(), 0);
  c.compress(c.buf_.data(), true);
  uint8_t full[64];
  for (int i = 0; i < 8; i++) store64(full + 8 * i, c.h_[i]);
  std::memcpy(out.data(), full, static_cast<size_t>(outLen_));
}

std::array<uint8_t, 64> Blake2bSum512(std::span<const uint8_t> data) {
  Blake2b h;
  h.Write(data);
  std::array<uint8_t, 64> out{};
  h.Sum(out);
  return out;
}

// ---------------------------------------------------------------- BLAKE2Xb
//
// Root: BLAKE2b-512 keyed with the key, whose parameter block carries the XOF
// length field L in bytes 12..15. Output block i (64 bytes, or fewer for the
// last block of a fixed length): BLAKE2b of the 64-byte root digest with the
// parameter block {digest length, key 0, fanout 0, depth 0, leaf length 64,
// node offset i, XOF length L, node depth 0, inner length 64}.

namespace {
Blake2b makeRoot(uint32_t length, std::span<const uint8_t> key) {
  if (key.size() > static_cast<size_t>(Blake2b::MaxKeySize)) throw Error("blake2b: invalid key size");
  std::array<uint8_t, 64> p{};
  p[0] = 64;
  p[1] = static_cast<uint8_t>(key.size());
  p[2] = 1;  // fanout
  p[3] = 1;  // depth
  store32(p.data() + 12, length);
  Blake2b root = Blake2b::FromParameterBlock(p);
  if (!key.empty()) {
    // Keyed hashing: the key padded to a full block is absorbed first.
    std::array<uint8_t, Blake2b::BlockSize> kb{};
    std::memcpy(kb.data(), key.data(), key.size());
    root.Write(kb);
  }
  return root;
}

uint32_t lengthField(uint32_t size) {
  if (size == Blake2x::LengthFieldUnknown) throw Error("blake2b: XOF length too large");
  return size == Blake2x::OutputLengthUnknown ? Blake2x::LengthFieldUnknown : size;
}
}  // namespace

Blake2x::Blake2x(uint32_t size, std::span<const uint8_t> key)
    : pristine_(makeRoot(lengthField(size), key)), root_(pristine_), length_(lengthField(size)) {
  Reset();
}

void Blake2x::Reset() {
  // Blake2b::Reset would drop the absorbed key block (parameter-block states
  // are unkeyed), so restart from the copy taken after keying.
  root_ = pristine_;
  remaining_ = length_ == LengthFieldUnknown ? MaxOutputUnknown : length_;
  nodeOffset_ = 0;
  offset_ = 0;
  reading_ = false;
}

void Blake2x::Write(std::span<const uint8_t> data) {
  if (reading_) throw Error("blake2b: write to XOF after read");
  root_.Write(data);
}

void Blake2x::block(uint32_t index, int outLen, uint8_t* dst) const {
  // Parameter block {outLen, key 0, fanout 0, depth 0, leaf length 64, node
  // offset index, XOF length, node depth 0, inner length 64}; the message is
  // the 64-byte root digest, one final block.
  uint64_t h[8];
  for (int i = 0; i < 8; i++) h[i] = kIV[i];
  h[0] ^= static_cast<uint64_t>(outLen) | (uint64_t{64} << 32);
  h[1] ^= static_cast<uint64_t>(index) | (static_cast<uint64_t>(length_) << 32);
  h[2] ^= uint64_t{64} << 8;
  uint8_t msg[128] = {};
  std::memcpy(msg, rootHash_.data(), 64);
  compressBlock(h, msg, 64, 0, true);
  uint8_t full[64];
  for (int i = 0; i < 8; i++) store64(full + 8 * i, h[i]);
  std::memcpy(dst, full, static_cast<size_t>(outLen));
}

int64_t Blake2x::Read(std::span<uint8_t> out) {
  if (out.empty()) return 0;
  if (!reading_) {
    root_.Sum(rootHash_);
    reading_ = true;
  }
  if (remaining_ == 0) throw EOFError();
  size_t n = out.size();
  if (static_cast<uint64_t>(n) > remaining_) n = static_cast<size_t>(remaining_);
  uint8_t* p = out.data();
  size_t left = n;
  if (offset_ > 0) {
    size_t k = std::min(left, static_cast<size_t>(64 - offset_));
    std::memcpy(p, block_.data() + offset_, k);
    offset_ = (offset_ + static_cast<int>(k)) % 64;
    p += k;
    left -= k;
    remaining_ -= k;
  }
  while (left >= 64) {
    block(nodeOffset_++, 64, p);
    p += 64;
    left -= 64;
    remaining_ -= 64;
  }
  if (left > 0) {
    int len = remaining_ < 64 ? static_cast<int>(remaining_) : 64;
    block(nodeOffset_++, len, block_.data());
    std::memcpy(p, block_.data(), left);
    offset_ = static_cast<int>(left);
    remaining_ -= left;
  }
  return static_cast<int64_t>(n);
}

}  // namespace zelkfhe::sampling
