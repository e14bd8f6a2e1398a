// Buffered byte streams used by every serializer.
//
// Writer / Reader are the two abstract stream interfaces. Every fallible
// operation throws: zelkfhe::EOFError at end of data, zelkfhe::Error for any
// other failure. Counts are int64_t bytes.
//
// Buffer is an in-memory buffer over one byte array that implements both
// interfaces: writes fill the array from the front (never past its end,
// never short), reads consume it from the front.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "utils/errors.h"

namespace zelkfhe::buffer {

// Buffered byte sink.
class Writer {
 public:
  virtual ~Writer() = default;
  // Number of free bytes in the buffer.
  virtual int64_t Available() = 0;
  // The free part of the buffer: Available() bytes that a caller may encode
  // into and then pass (as a prefix) to Write, which then copies nothing.
  virtual std::span<uint8_t> AvailableBuffer() = 0;
  // Pushes buffered bytes to the underlying sink (throws on a sink error).
  virtual void Flush() = 0;
  // Writes all of p (throws when it cannot) and returns length(p).
  virtual int64_t Write(std::span<const uint8_t> p) = 0;
};

// Buffered byte source.
class Reader {
 public:
  virtual ~Reader() = default;
  // Skips n bytes; throws EOFError when fewer than n remain (having skipped them).
  virtual int64_t Discard(int64_t n) = 0;
  // The next n bytes without consuming them; the view is valid until the next
  // operation on the reader. Throws EOFError when fewer than n bytes remain and
  // Error when n exceeds what one Peek may return (Size()).
  virtual std::span<const uint8_t> Peek(int64_t n) = 0;
  // Reads up to length(p) bytes; returns the count (0 only at end of data or
  // for an empty p). Buffer::Read throws EOFError when it copies fewer.
  virtual int64_t Read(std::span<uint8_t> p) = 0;
  // Largest n that one Peek may return: the buffer size of a buffered
  // reader, the remaining bytes of a Buffer.
  virtual int64_t Size() = 0;
  // Exact number of bytes that can still be read, or -1 when unknown (a
  // stream). Readers of counts use it to refuse lengths the input cannot hold.
  virtual int64_t Remaining() { return -1; }
};

class Buffer final : public Writer, public Reader {
 public:
  Buffer() = default;
  // A buffer over existing bytes (n = off = 0): reads return them, writes
  // overwrite them from the front.
  explicit Buffer(std::vector<uint8_t> buff) : buf_(std::move(buff)) {}

  // Writer
  int64_t Available() override { return static_cast<int64_t>(buf_.size()) - n_; }
  std::span<uint8_t> AvailableBuffer() override {
    return std::span<uint8_t>(buf_).subspan(static_cast<size_t>(n_));
  }
  void Flush() override {}
  // Throws Error("buffer too small") and writes nothing when p does not fit.
  int64_t Write(std::span<const uint8_t> p) override;

  // Reader
  int64_t Discard(int64_t k) override;
  std::span<const uint8_t> Peek(int64_t k) override;
  // Copies min(remaining, length(p)) bytes; throws EOFError when that is
  // fewer than length(p) (after copying them).
  int64_t Read(std::span<uint8_t> p) override;
  int64_t Size() override { return static_cast<int64_t>(buf_.size()) - off_; }
  int64_t Remaining() override { return Size(); }

  // The whole byte array.
  const std::vector<uint8_t>& Bytes() const { return buf_; }
  std::vector<uint8_t>& Bytes() { return buf_; }
  // Moves the byte array out (the buffer becomes empty).
  std::vector<uint8_t> TakeBytes();
  void Reset() { n_ = off_ = 0; }
  int64_t WritePos() const { return n_; }
  int64_t ReadPos() const { return off_; }

 private:
  std::vector<uint8_t> buf_;
  int64_t n_ = 0;    // write position
  int64_t off_ = 0;  // read position
};

// A buffer over a copy of the given bytes.
Buffer NewBuffer(std::span<const uint8_t> buff);
// A buffer over size zero bytes (size < 0 fails fatally).
Buffer NewBufferSize(int64_t size);

}  // namespace zelkfhe::buffer
