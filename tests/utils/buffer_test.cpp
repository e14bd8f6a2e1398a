// Buffer, the buffered stream adapters and the read/write primitives.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "utils/buffer/buffer.h"
#include "utils/buffer/reader.h"
#include "utils/buffer/stream.h"
#include "utils/buffer/writer.h"
#include "utils/errors.h"

namespace zelkfhe::buffer {
namespace {

// Runs f and returns the text of its exception, so that tests can check the exact wording. If f
// throws nothing, the result is a text that matches none of the expected messages, and the
// comparison fails. Exceptions not derived from std::exception pass through.
std::string What(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(Buffer, WriteThatDoesNotFitFailsAndWritesNothing) {
  Buffer b = NewBufferSize(6);
  const uint8_t four[] = {1, 2, 3, 4};
  EXPECT_EQ(b.Write(four), 4);
  EXPECT_EQ(b.Available(), 2);
  // Two bytes are free and four are offered. A partial copy would leave 1, 2 in the last two
  // places, which the check of the contents would show.
  EXPECT_EQ(What([&] { b.Write(four); }), "buffer too small");
  EXPECT_EQ(b.WritePos(), 4);
  // Bytes returns the full storage of 6 bytes, including the part not yet written.
  EXPECT_EQ(b.Bytes(), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0}));
}

TEST(Buffer, ReadPeekDiscard) {
  Buffer b = NewBuffer(std::vector<uint8_t>{10, 11, 12, 13, 14});
  EXPECT_EQ(b.Size(), 5);
  // Peek does not move the read position, so the Discard that follows drops 10 and the Read after
  // it starts at 11.
  auto v = b.Peek(2);
  EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.end()), (std::vector<uint8_t>{10, 11}));
  EXPECT_EQ(b.Discard(1), 1);
  uint8_t two[2];
  EXPECT_EQ(b.Read(two), 2);
  EXPECT_EQ(two[0], 11);
  EXPECT_EQ(two[1], 12);
  // Only 13 and 14 are left. The failed Peek consumes neither, as the next Read still gets both.
  EXPECT_THROW(b.Peek(3), EOFError);
  uint8_t three[3] = {0, 0, 0};
  EXPECT_THROW(b.Read(three), EOFError);  // copies the 2 left, then reports the shortfall
  EXPECT_EQ(three[0], 13);
  EXPECT_EQ(three[1], 14);
  EXPECT_EQ(b.Size(), 0);
  EXPECT_THROW(b.Discard(1), EOFError);
  // Reset makes all five bytes readable again, even after reads that ended in an error.
  b.Reset();
  EXPECT_EQ(b.Size(), 5);
}

TEST(Primitives, LittleEndianBytes) {
  // The terms follow the writes in order: 1 + 2 + 4 + 8 + 6 + 4 + 8 = 33 bytes. The buffer is
  // filled exactly, so a primitive that wrote one byte too many would make a later write throw.
  Buffer b = NewBufferSize(1 + 2 + 4 + 8 + 2 * 3 + 4 + 8);
  WriteUint8(b, 0xAB);
  WriteUint16(b, 0x0102);
  WriteUint32(b, 0x01020304);
  WriteUint64(b, 0x0102030405060708ULL);
  const uint16_t s16[] = {0xA1A2, 0xB1B2, 0xC1C2};
  const uint32_t s32[] = {0xDEADBEEF};
  const uint64_t s64[] = {1};
  EXPECT_EQ(WriteUint16Slice(b, s16), 6);
  EXPECT_EQ(WriteUint32Slice(b, s32), 4);
  EXPECT_EQ(WriteUint64Slice(b, s64), 8);
  // The buffer is already full here. An empty slice still succeeds and returns 0, because it needs
  // no room.
  EXPECT_EQ(WriteUint64Slice(b, std::span<const uint64_t>()), 0);
  // Byte order is reversed within each word, while the words keep their order: 0xA1A2, 0xB1B2
  // becomes A2 A1 B2 B1.
  const std::vector<uint8_t> want = {0xAB, 0x02, 0x01, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x04,
                                     0x03, 0x02, 0x01, 0xA2, 0xA1, 0xB2, 0xB1, 0xC2, 0xC1, 0xEF, 0xBE, 0xAD,
                                     0xDE, 1,    0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ(b.Bytes(), want);

  // The encoding carries no type marks, so the reads have to repeat the types and counts of the
  // writes in the same order.
  SpanReader r(b.Bytes());
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  EXPECT_EQ(ReadUint8(r, u8), 1);
  EXPECT_EQ(ReadUint16(r, u16), 2);
  EXPECT_EQ(ReadUint32(r, u32), 4);
  // The read functions accept a reference or a pointer as target; this call covers the pointer
  // form.
  EXPECT_EQ(ReadUint64(r, &u64), 8);
  EXPECT_EQ(u8, 0xAB);
  EXPECT_EQ(u16, 0x0102);
  EXPECT_EQ(u32, 0x01020304u);
  EXPECT_EQ(u64, 0x0102030405060708ULL);
  uint16_t g16[3];
  uint32_t g32[1];
  uint64_t g64[1];
  EXPECT_EQ(ReadUint16Slice(r, g16), 6);
  EXPECT_EQ(ReadUint32Slice(r, g32), 4);
  EXPECT_EQ(ReadUint64Slice(r, g64), 8);
  EXPECT_EQ(g16[2], 0xC1C2);
  EXPECT_EQ(g32[0], 0xDEADBEEFu);
  EXPECT_EQ(g64[0], 1u);
  // All 33 bytes are consumed by now, so even a single byte is past the end.
  EXPECT_THROW(ReadUint8(r, u8), EOFError);
}

TEST(Primitives, NoRoomMessages) {
  struct Case {
    // Taking the Writer base lets one table drive all the primitives. The slice entries capture
    // the arrays above by reference, so those arrays must live as long as the table.
    std::function<void(Writer&)> write;
    const char* msg;
  };
  const uint8_t b8[] = {1};
  const uint16_t b16[] = {1};
  const uint32_t b32[] = {1};
  const uint64_t b64[] = {1};
  const Case cases[] = {
      {[](Writer& w) { WriteUint8(w, 1); }, "cannot WriteUint8: available buffer is zero even after flush"},
      {[](Writer& w) { WriteUint32(w, 1); }, "cannot WriteUint32: available buffer/4 is zero even after flush"},
      {[](Writer& w) { WriteUint64(w, 1); }, "cannot WriteUint64: available buffer/8 is zero even after flush"},
      {[&](Writer& w) { WriteUint8Slice(w, b8); },
       "cannot WriteUint8Slice: available buffer/2 is zero even after flush"},
      {[&](Writer& w) { WriteUint16Slice(w, b16); },
       "cannot WriteUint16Slice: available buffer/2 is zero even after flush"},
      {[&](Writer& w) { WriteUint32Slice(w, b32); },
       "cannot WriteUint32Slice: available buffer/4 is zero even after flush"},
      {[&](Writer& w) { WriteUint64Slice(w, b64); },
       "cannot WriteUint64Slice: available buffer/8 is zero even after flush"},
  };
  for (const auto& c : cases) {
    Buffer full = NewBufferSize(0);
    EXPECT_EQ(What([&] { c.write(full); }), c.msg);
  }
  // A slice that does not fit a Buffer's remaining room is not written short.
  Buffer b = NewBufferSize(12);
  const uint64_t two[] = {7, 8};
  // A word slice is not all or nothing the way Buffer::Write is. The 12 bytes take the word 7, the
  // 4 bytes left cannot hold the word 8, and the first word stays in the buffer after the throw.
  EXPECT_THROW(WriteUint64Slice(b, two), Error);
  EXPECT_EQ(b.WritePos(), 8);  // the first word, then the second finds no room
}

TEST(Primitives, NullTargets) {
  Buffer b = NewBufferSize(8);
  // The casts select the pointer overloads. A null target has to be reported with the name of the
  // function, before anything is stored through it.
  EXPECT_EQ(What([&] { ReadUint8(b, static_cast<uint8_t*>(nullptr)); }), "cannot ReadUint8: c is nil");
  EXPECT_EQ(What([&] { ReadUint32(b, static_cast<uint32_t*>(nullptr)); }), "cannot ReadUint32: c is nil");
  EXPECT_EQ(What([&] { ReadUint64(b, static_cast<uint64_t*>(nullptr)); }), "cannot ReadUint64: c is nil");
}

// 1000 words through a 4096-byte writer that already holds 4090 bytes: a
// flush before the first word, one after each full buffer, and the words
// arrive in order.
TEST(BufferedWriter, FlushesAroundLargeArrays) {
  // chunks records where the flushes fall and sink collects the joined bytes, so block boundaries
  // and content are checked separately.
  std::vector<size_t> chunks;
  std::vector<uint8_t> sink;
  BufferedWriter w([&](std::span<const uint8_t> p) {
    chunks.push_back(p.size());
    sink.insert(sink.end(), p.begin(), p.end());
  });
  std::vector<uint8_t> head(4090, 0x5A);
  w.Write(head);
  EXPECT_TRUE(chunks.empty());
  std::vector<uint64_t> words(1000);
  for (size_t i = 0; i < words.size(); i++) words[i] = i * 0x0101010101010101ULL + 3;
  // Only 4096 - 4090 = 6 bytes are free, too few for a word, so the head goes out alone. Then 512
  // words fill 4096 bytes and are flushed, and the last 488 words, 3904 bytes, wait for the
  // explicit Flush. Words are never split across two flushed blocks here.
  EXPECT_EQ(WriteUint64Slice(w, words), 8000);
  EXPECT_EQ(chunks, (std::vector<size_t>{4090, 4096}));
  w.Flush();
  EXPECT_EQ(chunks, (std::vector<size_t>{4090, 4096, 3904}));
  ASSERT_EQ(sink.size(), 4090u + 8000u);
  SpanReader r(std::span<const uint8_t>(sink).subspan(4090));
  std::vector<uint64_t> back(1000);
  ReadUint64Slice(r, back);
  EXPECT_EQ(back, words);
}

TEST(BufferedWriter, OstreamAndVectorSinks) {
  std::ostringstream os;
  std::vector<uint8_t> vec;
  BufferedWriter a(os), b(vec);
  std::vector<uint8_t> big(10000);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
  for (Writer* w : {static_cast<Writer*>(&a), static_cast<Writer*>(&b)}) {
    WriteUint32(*w, 0xCAFEBABE);
    // The 10000 bytes exceed the 4096-byte buffer, so one call has to deliver data to the sink
    // more than once without losing the order relative to the four bytes already buffered.
    w->Write(big);
    WriteUint8Slice(*w, big);
    w->Flush();
  }
  std::string s = os.str();
  EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.end()), vec);
  ASSERT_EQ(vec.size(), 4u + 20000u);
  // The low byte of 0xCAFEBABE comes first.
  EXPECT_EQ(vec[0], 0xBE);
  EXPECT_EQ(std::vector<uint8_t>(vec.begin() + 4, vec.begin() + 10004), big);
}

// Arrays longer than the 4096-byte read buffer read in buffer-sized chunks,
// also from a source that delivers only a few bytes per call.
TEST(BufferedReader, ArraysLongerThanTheBuffer) {
  std::vector<uint64_t> w64(1500);
  std::vector<uint32_t> w32(3000);
  std::vector<uint16_t> w16(5000);
  for (size_t i = 0; i < w64.size(); i++) w64[i] = i * 0x9E3779B97F4A7C15ULL;
  for (size_t i = 0; i < w32.size(); i++) w32[i] = static_cast<uint32_t>(i * 2654435761u);
  for (size_t i = 0; i < w16.size(); i++) w16[i] = static_cast<uint16_t>(i * 40503u);
  std::vector<uint8_t> bytes;
  {
    BufferedWriter w(bytes);
    WriteUint64Slice(w, w64);
    WriteUint32Slice(w, w32);
    WriteUint16Slice(w, w16);
    // The writer keeps the tail of the data in its own buffer until Flush, so bytes is complete
    // only after this call.
    w.Flush();
  }
  const std::string str(bytes.begin(), bytes.end());
  for (int mode = 0; mode < 3; mode++) {
    SCOPED_TRACE(mode);
    std::istringstream is(str);
    // The short-read source captures off by reference. It is declared inside the loop, so each
    // mode starts at the beginning of the data.
    size_t off = 0;
    std::unique_ptr<BufferedReader> r;
    if (mode == 0) {
      r = std::make_unique<BufferedReader>(is);
    } else if (mode == 1) {
      r = std::make_unique<BufferedReader>(std::span<const uint8_t>(bytes));
    } else {
      // Short reads: at most 5 bytes per call.
      r = std::make_unique<BufferedReader>([&](std::span<uint8_t> p) -> int64_t {
        // Five is no multiple of a word size, so words are cut across calls and must be joined by
        // the reader. At the end of the data k becomes 0, which the reader has to take as end of
        // input.
        size_t k = std::min({p.size(), bytes.size() - off, size_t{5}});
        std::copy_n(bytes.begin() + static_cast<long>(off), k, p.begin());
        off += k;
        return static_cast<int64_t>(k);
      });
    }
    // The total length is known only for the in-memory source; the stream and the callback report
    // -1.
    EXPECT_EQ(r->Remaining(), mode == 1 ? static_cast<int64_t>(bytes.size()) : -1);
    std::vector<uint64_t> r64(w64.size());
    std::vector<uint32_t> r32(w32.size());
    std::vector<uint16_t> r16(w16.size());
    EXPECT_EQ(ReadUint64Slice(*r, r64), 12000);
    EXPECT_EQ(ReadUint32Slice(*r, r32), 12000);
    EXPECT_EQ(ReadUint16Slice(*r, r16), 10000);
    EXPECT_EQ(r64, w64);
    EXPECT_EQ(r32, w32);
    EXPECT_EQ(r16, w16);
    uint8_t x;
    EXPECT_THROW(ReadUint8(*r, x), EOFError);
  }
}

TEST(BufferedReader, PeekLimitsAndRead) {
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  BufferedReader r(std::span<const uint8_t>(data), 16);
  // 17 is more than the 16-byte buffer and also more than the 10 bytes of data.
  EXPECT_THROW(r.Peek(17), Error);
  auto v = r.Peek(4);
  EXPECT_EQ(v[3], 4);
  // Bytes that were peeked at but not consumed still count as remaining.
  EXPECT_EQ(r.Remaining(), 10);
  EXPECT_EQ(r.Discard(3), 3);
  EXPECT_EQ(r.Remaining(), 7);
  uint8_t buf[20];
  EXPECT_EQ(Read(r, std::span(buf, 5)), 5);
  EXPECT_EQ(buf[0], 4);
  // After the 3 discarded and 5 read bytes only 9 and 10 are left, too few for another 5.
  EXPECT_THROW(Read(r, std::span(buf, 5)), EOFError);
}

TEST(ReadSlice, TruncatedInputIsEndOfData) {
  // 5 bytes cannot hold 2 uint32 values: the read stops with EOF, never
  // mis-decoding the partial value.
  const std::vector<uint8_t> data = {1, 0, 0, 0, 9};
  SpanReader r(data);
  uint32_t out[2] = {0, 0};
  EXPECT_THROW(ReadUint32Slice(r, out), EOFError);
  // The first value is stored before the second one fails, so after EOFError the target is partly
  // overwritten.
  EXPECT_EQ(out[0], 1u);
}

// The reader has 64 bytes: 8 items of 8 bytes fit exactly, while 9 items need 72 and are refused.
TEST(CheckCount, RefusesOverflowAndCountsBeyondTheInput) {
  const std::vector<uint8_t> data(64);
  SpanReader r(data);
  EXPECT_NO_THROW(CheckCount(r, 8, 8, "n"));
  EXPECT_THROW(CheckCount(r, 9, 8, "n"), Error);
  // 2^61 * 8 wraps to 0 in 64 bits, which a plain comparison with the remaining length would let
  // through.
  EXPECT_THROW(CheckCount(r, uint64_t{1} << 61, 8, "n"), Error);  // 2^64 bytes overflows
  EXPECT_EQ(What([&] { CheckCount(r, 100, 1, "vector length"); }), "vector length 100 exceeds the remaining input");
  std::istringstream is("");
  BufferedReader s(is);
  EXPECT_NO_THROW(CheckCount(s, uint64_t{1} << 40, 8, "n"));  // unknown length: grow while reading
  EXPECT_THROW(CheckCount(s, uint64_t{1} << 61, 8, "n"), Error);
}

TEST(ReadSliceGrow, ForgedCountsNeverAllocateFromTheCount) {
  // The marker value 42 shows whether a failed read has touched the output.
  std::vector<uint64_t> out = {42};
  // Known length: refused up front, out unchanged.
  const std::vector<uint8_t> data(16, 1);
  SpanReader r(data);
  // 2^40 words are 8 TiB, set against 16 bytes of input.
  EXPECT_THROW(ReadSliceGrow<uint64_t>(r, out, uint64_t{1} << 40), Error);
  EXPECT_EQ(out, std::vector<uint64_t>{42});
  // Unknown length: grows with the data and ends with EOF; out unchanged.
  std::istringstream is(std::string(4000, 'x'));
  BufferedReader s(is);
  // The 4000 bytes hold 500 whole words, so the input ends on a word boundary. That is still an
  // error, because the count asked for more.
  EXPECT_THROW(ReadSliceGrow<uint64_t>(s, out, uint64_t{1} << 40), EOFError);
  EXPECT_EQ(out, std::vector<uint64_t>{42});
  // A count that fits is read exactly, on both kinds of reader.
  std::vector<uint8_t> enc;
  {
    BufferedWriter w(enc);
    std::vector<uint64_t> v(20000);
    for (size_t i = 0; i < v.size(); i++) v[i] = i;
    WriteUint64Slice(w, v);
    w.Flush();
  }
  std::istringstream is2(std::string(enc.begin(), enc.end()));
  BufferedReader s2(is2);
  EXPECT_EQ(ReadSliceGrow<uint64_t>(s2, out, 20000), 160000);
  ASSERT_EQ(out.size(), 20000u);
  EXPECT_EQ(out[19999], 19999u);
  SpanReader r2(enc);
  EXPECT_EQ(ReadSliceGrow<uint64_t>(r2, out, 20000), 160000);
  EXPECT_EQ(out[12345], 12345u);
}

// An object whose BinarySize is wrong by `lie` bytes.
struct Sized {
  int64_t lie = 0;
  uint64_t v = 0x1122334455667788ULL;
  // This is what the helpers are told to expect, while WriteTo writes 8 bytes whatever lie holds.
  // With lie = 1 one announced byte is missing, and with lie = -1 the word meets room for only 7
  // bytes.
  int64_t BinarySize() const { return 8 + lie; }
  int64_t WriteTo(Writer& w) const { return WriteUint64(w, v); }
  int64_t ReadFrom(Reader& r) { return ReadUint64(r, v); }
};

TEST(MarshalHelpers, ExactSizeAndStreams) {
  Sized ok;
  auto bytes = MarshalBinaryOf(ok);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_THROW(MarshalBinaryOf(Sized{1}), Error);   // wrote fewer than announced
  EXPECT_THROW(MarshalBinaryOf(Sized{-1}), Error);  // does not fit
  // v starts at zero, so a match with ok.v can come only from the decoding.
  Sized back{0, 0};
  EXPECT_EQ(UnmarshalBinaryInto(back, bytes), 8);
  EXPECT_EQ(back.v, ok.v);
  std::ostringstream os;
  EXPECT_EQ(WriteToStream(ok, os), 8);
  // The stream is read back with no flush in between, so WriteToStream must have delivered all 8
  // bytes before it returned.
  std::istringstream is(os.str());
  Sized back2{0, 0};
  EXPECT_EQ(ReadFromStream(back2, is), 8);
  EXPECT_EQ(back2.v, ok.v);
}

}  // namespace
}  // namespace zelkfhe::buffer
