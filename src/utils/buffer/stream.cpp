/*
 * Moves bytes between callers and a sink or source through a fixed buffer, and also reads directly
 * from memory. The writer collects bytes up to n_ and hands them on when the buffer overflows or
 * Flush is called, so a final Flush is needed to deliver the tail. The buffered reader keeps its
 * unread bytes between r_ and w_, and fill tops them up for Peek, Discard and Read. The span
 * reader only advances an offset over its data.
 */
#include "utils/buffer/stream.h"

#include <algorithm>
#include <cstring>

namespace zelkfhe::buffer {

namespace {
// Buffers must hold the widest value a primitive moves in one piece.
constexpr int64_t kMinBufferSize = 16;

size_t checkedSize(int64_t size) {
  if (size < kMinBufferSize) throw FatalError("buffered stream: buffer size too small");
  return static_cast<size_t>(size);
}
}  // namespace

// ---------------------------------------------------------------- writer

BufferedWriter::BufferedWriter(Sink sink, int64_t size) : sink_(std::move(sink)), buf_(checkedSize(size)) {
  if (!sink_) throw FatalError("buffered stream: sink is nil");
}

BufferedWriter::BufferedWriter(std::ostream& os, int64_t size)
    : BufferedWriter(
          [&os](std::span<const uint8_t> p) {
            os.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
            if (!os) throw Error("write error: output stream failed");
          },
          size) {}

BufferedWriter::BufferedWriter(std::vector<uint8_t>& out, int64_t size)
    : BufferedWriter([&out](std::span<const uint8_t> p) { out.insert(out.end(), p.begin(), p.end()); },
                     size) {}

// n_ is cleared only after the sink returns, so the bytes stay buffered if it throws.
void BufferedWriter::Flush() {
  if (n_ == 0) return;
  sink_(std::span<const uint8_t>(buf_.data(), static_cast<size_t>(n_)));
  n_ = 0;
}

int64_t BufferedWriter::Write(std::span<const uint8_t> p) {
  const int64_t total = static_cast<int64_t>(p.size());
  uint8_t* dst = buf_.data() + n_;
  if (total <= Available()) {
    // p may be the free part of the buffer itself (encoded in place).
    if (total > 0 && p.data() != dst) std::memmove(dst, p.data(), p.size());
    n_ += total;
    return total;
  }
  // With a 16-byte buffer holding 10 bytes, a 40-byte write copies 6, flushes the full buffer and
  // passes the other 34 straight on. A 20-byte write would leave its last 14 buffered.
  while (!p.empty()) {
    // The buffer must be empty here, or these bytes would overtake earlier ones.
    if (n_ == 0 && static_cast<int64_t>(p.size()) >= BufferSize()) {
      // Large write with an empty buffer: pass it straight to the sink.
      sink_(p);
      break;
    }
    size_t k = std::min<size_t>(p.size(), static_cast<size_t>(Available()));
    std::memmove(buf_.data() + n_, p.data(), k);
    n_ += static_cast<int64_t>(k);
    p = p.subspan(k);
    if (!p.empty()) Flush();
  }
  return total;
}

// ---------------------------------------------------------------- reader

BufferedReader::BufferedReader(Source source, int64_t size, std::function<int64_t()> remaining)
    : source_(std::move(source)), remaining_(std::move(remaining)), buf_(checkedSize(size)) {
  if (!source_) throw FatalError("buffered stream: source is nil");
}

BufferedReader::BufferedReader(std::istream& is, int64_t size)
    : BufferedReader(
          [&is](std::span<uint8_t> p) -> int64_t {
            is.read(reinterpret_cast<char*>(p.data()), static_cast<std::streamsize>(p.size()));
            int64_t got = static_cast<int64_t>(is.gcount());
            // Reaching the end sets the stream's fail bit too, so only bad() counts as an error;
            // the short count is still delivered and a later call yields 0.
            if (is.bad()) throw Error("read error: input stream failed");
            return got;
          },
          size) {}

BufferedReader::BufferedReader(std::span<const uint8_t> data, int64_t size)
    : BufferedReader(
          [this](std::span<uint8_t> p) -> int64_t {
            size_t k = std::min(p.size(), span_.size() - spanOff_);
            if (k > 0) std::memcpy(p.data(), span_.data() + spanOff_, k);
            spanOff_ += k;
            return static_cast<int64_t>(k);
          },
          size, [this]() { return static_cast<int64_t>(span_.size() - spanOff_); }) {
  // The lambdas look at span_ only when called, so setting it after the delegated constructor is
  // early enough.
  span_ = data;
}

// Tries to have n unread bytes buffered; callers check the result, since the input may end first.
// n must fit the buffer, or a full buffer would offer the source no room and its 0 would be taken
// for the end.
void BufferedReader::fill(int64_t n) {
  // With 16 bytes of buffer, r_ = 10, w_ = 16 and n = 8, the 6 unread bytes move to the front and
  // the source is offered 10. Views from earlier peeks no longer hold their bytes after this.
  if (r_ > 0 && (w_ - r_) < n) {
    // Slide the unread bytes to the front.
    std::memmove(buf_.data(), buf_.data() + r_, static_cast<size_t>(w_ - r_));
    w_ -= r_;
    r_ = 0;
  }
  while (w_ - r_ < n && !eof_) {
    int64_t got = source_(std::span<uint8_t>(buf_).subspan(static_cast<size_t>(w_)));
    if (got <= 0) {
      // The end is remembered, so the source is not asked again.
      eof_ = true;
      break;
    }
    w_ += got;
  }
}

std::span<const uint8_t> BufferedReader::Peek(int64_t n) {
  if (n < 0) throw Error("negative count");
  if (n > Size()) throw Error("buffer full");
  fill(n);
  if (w_ - r_ < n) throw EOFError();
  return std::span<const uint8_t>(buf_).subspan(static_cast<size_t>(r_), static_cast<size_t>(n));
}

int64_t BufferedReader::Discard(int64_t n) {
  if (n < 0) throw Error("negative count");
  int64_t done = 0;
  while (done < n) {
    if (r_ == w_) {
      // Resetting both offsets offers the whole buffer to the source, which lets n exceed the
      // buffer size.
      r_ = w_ = 0;
      fill(1);
      if (r_ == w_) throw EOFError();
    }
    int64_t k = std::min(n - done, w_ - r_);
    r_ += k;
    done += k;
  }
  return done;
}

int64_t BufferedReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return 0;
  if (r_ == w_) {
    r_ = w_ = 0;
    fill(1);
    // The end of input is reported as 0, and a read may return fewer bytes than asked.
    if (r_ == w_) return 0;
  }
  size_t k = std::min(p.size(), static_cast<size_t>(w_ - r_));
  std::memcpy(p.data(), buf_.data() + r_, k);
  r_ += static_cast<int64_t>(k);
  return static_cast<int64_t>(k);
}

int64_t BufferedReader::Remaining() {
  if (!remaining_) return -1;
  // Bytes already taken from the source but still unread count too: 40 bytes with 16 buffered give
  // 16 + 24.
  return (w_ - r_) + remaining_();
}

// ---------------------------------------------------------------- span reader

int64_t SpanReader::Discard(int64_t n) {
  if (n < 0) throw Error("negative count");
  if (n > Size()) {
    // Running past the end consumes what was left before throwing, whereas a failed Peek leaves
    // the offset alone.
    off_ = data_.size();
    throw EOFError();
  }
  off_ += static_cast<size_t>(n);
  return n;
}

std::span<const uint8_t> SpanReader::Peek(int64_t n) {
  if (n < 0) throw Error("negative count");
  if (n > Size()) throw EOFError();
  return data_.subspan(off_, static_cast<size_t>(n));
}

int64_t SpanReader::Read(std::span<uint8_t> p) {
  size_t k = std::min(p.size(), data_.size() - off_);
  if (k > 0) std::memcpy(p.data(), data_.data() + off_, k);
  off_ += k;
  // A short read throws, but only after the available bytes are copied and consumed.
  if (k < p.size()) throw EOFError();
  return static_cast<int64_t>(k);
}

}  // namespace zelkfhe::buffer
