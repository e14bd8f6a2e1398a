// Adapters that make a Writer/Reader out of other byte sinks and sources:
//  * BufferedWriter: a 4096-byte (by default) buffer in front of a sink
//    (a std::ostream, a growing byte vector, or any callback);
//  * BufferedReader: a 4096-byte (by default) buffer in front of a source
//    (a std::istream, a byte span, or any callback);
//  * SpanReader: an unbuffered Reader straight over a byte span (no copy),
//    used by UnmarshalBinary.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <span>
#include <vector>

#include "utils/buffer/buffer.h"

namespace zelkfhe::buffer {

inline constexpr int64_t DefaultBufferSize = 4096;

class BufferedWriter final : public Writer {
 public:
  // The sink receives whole chunks and throws on failure.
  using Sink = std::function<void(std::span<const uint8_t>)>;
  explicit BufferedWriter(Sink sink, int64_t size = DefaultBufferSize);
  explicit BufferedWriter(std::ostream& os, int64_t size = DefaultBufferSize);
  // Appends to out (which must outlive the writer).
  explicit BufferedWriter(std::vector<uint8_t>& out, int64_t size = DefaultBufferSize);
  // Buffered bytes not yet flushed are NOT written by the destructor: call Flush.
  ~BufferedWriter() override = default;
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  int64_t Available() override { return static_cast<int64_t>(buf_.size()) - n_; }
  std::span<uint8_t> AvailableBuffer() override {
    return std::span<uint8_t>(buf_).subspan(static_cast<size_t>(n_));
  }
  void Flush() override;
  int64_t Write(std::span<const uint8_t> p) override;
  // Bytes currently buffered.
  int64_t Buffered() const { return n_; }
  int64_t BufferSize() const { return static_cast<int64_t>(buf_.size()); }

 private:
  Sink sink_;
  std::vector<uint8_t> buf_;
  int64_t n_ = 0;
};

class BufferedReader final : public Reader {
 public:
  // The source fills up to length(p) bytes and returns the count; 0 means end
  // of data. It throws on failure. remaining, when given, returns the number
  // of bytes the source still holds (not yet pulled into the buffer).
  using Source = std::function<int64_t(std::span<uint8_t>)>;
  explicit BufferedReader(Source source, int64_t size = DefaultBufferSize,
                          std::function<int64_t()> remaining = nullptr);
  explicit BufferedReader(std::istream& is, int64_t size = DefaultBufferSize);
  // Reads the bytes of data (which must outlive the reader).
  explicit BufferedReader(std::span<const uint8_t> data, int64_t size = DefaultBufferSize);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  int64_t Discard(int64_t n) override;
  std::span<const uint8_t> Peek(int64_t n) override;
  int64_t Read(std::span<uint8_t> p) override;
  int64_t Size() override { return static_cast<int64_t>(buf_.size()); }
  int64_t Remaining() override;
  // Bytes currently buffered.
  int64_t Buffered() const { return w_ - r_; }

 private:
  // Reads from the source until at least n bytes are buffered or the source ends.
  void fill(int64_t n);
  Source source_;
  std::function<int64_t()> remaining_;
  std::vector<uint8_t> buf_;
  int64_t r_ = 0, w_ = 0;
  bool eof_ = false;
  std::span<const uint8_t> span_;  // source of the span constructor
  size_t spanOff_ = 0;
};

// Unbuffered reader over a byte span; Size() and Remaining() are the bytes left.
class SpanReader final : public Reader {
 public:
  explicit SpanReader(std::span<const uint8_t> data) : data_(data) {}
  int64_t Discard(int64_t n) override;
  std::span<const uint8_t> Peek(int64_t n) override;
  int64_t Read(std::span<uint8_t> p) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size() - off_); }
  int64_t Remaining() override { return Size(); }
  int64_t Offset() const { return static_cast<int64_t>(off_); }

 private:
  std::span<const uint8_t> data_;
  size_t off_ = 0;
};

}  // namespace zelkfhe::buffer

namespace zelkfhe::buffer {

// The usual MarshalBinary: a Buffer of exactly obj.BinarySize() bytes filled
// by obj.WriteTo. A WriteTo that writes fewer bytes than BinarySize announced
// is an Error (one that writes more fails with "buffer too small").
template <class T>
std::vector<uint8_t> MarshalBinaryOf(const T& obj) {
  const int64_t size = obj.BinarySize();
  Buffer b = NewBufferSize(size);
  const int64_t n = obj.WriteTo(b);
  if (n != size || b.WritePos() != size) {
    throw Error(Sprintf("cannot MarshalBinary: wrote %lld bytes of %lld", static_cast<long long>(b.WritePos()),
                        static_cast<long long>(size)));
  }
  return b.TakeBytes();
}

// The usual UnmarshalBinary: obj.ReadFrom over the bytes (no copy). Bytes
// after the object are ignored.
template <class T>
int64_t UnmarshalBinaryInto(T& obj, std::span<const uint8_t> data) {
  SpanReader r(data);
  return obj.ReadFrom(r);
}

// WriteTo through a BufferedWriter over os, flushed at the end.
template <class T>
int64_t WriteToStream(const T& obj, std::ostream& os) {
  BufferedWriter w(os);
  const int64_t n = obj.WriteTo(w);
  w.Flush();
  return n;
}

// ReadFrom through a BufferedReader over is. The reader buffers ahead, so
// bytes of is after the object may be consumed too.
template <class T>
int64_t ReadFromStream(T& obj, std::istream& is) {
  BufferedReader r(is);
  return obj.ReadFrom(r);
}

}  // namespace zelkfhe::buffer
