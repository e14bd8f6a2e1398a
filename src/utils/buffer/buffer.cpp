/*
 * Moves bytes in and out of one fixed array through two independent positions: writes advance n_,
 * reads advance off_, and neither looks at the other, so bytes not yet written can already be
 * read.
 */
#include "utils/buffer/buffer.h"

#include <algorithm>
#include <cstring>

namespace zelkfhe::buffer {

int64_t Buffer::Write(std::span<const uint8_t> p) {
  if (static_cast<int64_t>(p.size()) > Available()) throw Error("buffer too small");
  uint8_t* dst = buf_.data() + n_;
  // p may be the free part of this very buffer (encoded in place).
  if (!p.empty() && p.data() != dst) std::memmove(dst, p.data(), p.size());
  n_ += static_cast<int64_t>(p.size());
  return static_cast<int64_t>(p.size());
}

int64_t Buffer::Discard(int64_t k) {
  if (k < 0) throw Error("negative count");
  if (k > Size()) {
    // Skip what is left, then report the shortfall.
    off_ = static_cast<int64_t>(buf_.size());
    throw EOFError();
  }
  off_ += k;
  return k;
}

std::span<const uint8_t> Buffer::Peek(int64_t k) {
  if (k < 0) throw Error("negative count");
  if (k > Size()) throw EOFError();
  return std::span<const uint8_t>(buf_).subspan(static_cast<size_t>(off_), static_cast<size_t>(k));
}

int64_t Buffer::Read(std::span<uint8_t> p) {
  int64_t k = std::min<int64_t>(Size(), static_cast<int64_t>(p.size()));
  // The guard keeps memcpy away from the null pointers an empty span or vector may have.
  if (k > 0) std::memcpy(p.data(), buf_.data() + off_, static_cast<size_t>(k));
  // Moves before the throw, so after a short read the buffer is at its end and the copied bytes
  // are not returned again.
  off_ += k;
  if (k < static_cast<int64_t>(p.size())) throw EOFError();
  return k;
}

std::vector<uint8_t> Buffer::TakeBytes() {
  std::vector<uint8_t> out = std::move(buf_);
  buf_.clear();
  // Positions left behind would make Available() and Size() negative for the now empty array.
  n_ = off_ = 0;
  return out;
}

Buffer NewBuffer(std::span<const uint8_t> buff) {
  return Buffer(std::vector<uint8_t>(buff.begin(), buff.end()));
}

Buffer NewBufferSize(int64_t size) {
  if (size < 0) throw FatalError("cannot NewBufferSize: size is negative");
  return Buffer(std::vector<uint8_t>(static_cast<size_t>(size)));
}

}  // namespace zelkfhe::buffer
