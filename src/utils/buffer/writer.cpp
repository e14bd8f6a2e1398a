/*
 * Writes fixed-width integers to a Writer in little-endian order. A scalar call first secures
 * room, then encodes into the writer's own free span and passes that span to Write; WriteUint8
 * passes a local byte instead. Slice calls forward to the WriteSlice template, which does its own
 * chunking and flushing.
 */
#include "utils/buffer/writer.h"

namespace zelkfhe::buffer {

namespace detail {
void ThrowNoRoomSlice(size_t width) {
  // Word admits only the widths 1, 2, 4 and 8, so default stands for 8.
  switch (width) {
    case 1: throw Error("cannot WriteUint8Slice: available buffer/2 is zero even after flush");
    case 2: throw Error("cannot WriteUint16Slice: available buffer/2 is zero even after flush");
    case 4: throw Error("cannot WriteUint32Slice: available buffer/4 is zero even after flush");
    default: throw Error("cannot WriteUint64Slice: available buffer/8 is zero even after flush");
  }
}
}  // namespace detail

namespace {
// Makes room for width bytes (one flush at most) or throws msg.
void room(Writer& w, int64_t width, const char* msg) {
  if (w.Available() < width) {
    w.Flush();
    // Checked again because a flush may not free enough: a writer with a 4-byte buffer can never
    // take a uint64.
    if (w.Available() < width) throw Error(msg);
  }
}
}  // namespace

int64_t WriteUint8(Writer& w, uint8_t c) {
  room(w, 1, "cannot WriteUint8: available buffer is zero even after flush");
  const uint8_t b[1] = {c};
  return w.Write(b);
}

int64_t WriteUint16(Writer& w, uint16_t c) {
  room(w, 2, "cannot WriteUint16: available buffer/2 is zero even after flush");
  // Taken after room, since a flush can change where the free space begins; 0x1234 is then stored
  // as 0x34, 0x12.
  std::span<uint8_t> dst = w.AvailableBuffer();
  PutUint16(dst.data(), c);
  return w.Write(dst.first(2));
}

int64_t WriteUint32(Writer& w, uint32_t c) {
  room(w, 4, "cannot WriteUint32: available buffer/4 is zero even after flush");
  std::span<uint8_t> dst = w.AvailableBuffer();
  PutUint32(dst.data(), c);
  return w.Write(dst.first(4));
}

int64_t WriteUint64(Writer& w, uint64_t c) {
  room(w, 8, "cannot WriteUint64: available buffer/8 is zero even after flush");
  std::span<uint8_t> dst = w.AvailableBuffer();
  PutUint64(dst.data(), c);
  return w.Write(dst.first(8));
}

int64_t WriteUint8Slice(Writer& w, std::span<const uint8_t> c) { return WriteSlice<uint8_t>(w, c); }
int64_t WriteUint16Slice(Writer& w, std::span<const uint16_t> c) { return WriteSlice<uint16_t>(w, c); }
int64_t WriteUint32Slice(Writer& w, std::span<const uint32_t> c) { return WriteSlice<uint32_t>(w, c); }
int64_t WriteUint64Slice(Writer& w, std::span<const uint64_t> c) { return WriteSlice<uint64_t>(w, c); }

}  // namespace zelkfhe::buffer
