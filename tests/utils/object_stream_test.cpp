// The object-stream framing: varints, exact bytes of a small stream, records,
// and hostile input (truncation, forged lengths, wrong types).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "utils/buffer/buffer.h"
#include "utils/buffer/object_stream.h"
#include "utils/buffer/reader.h"
#include "utils/buffer/stream.h"
#include "utils/buffer/writer.h"
#include "utils/errors.h"

namespace zelkfhe::buffer {
namespace {

using Bytes = std::vector<uint8_t>;

// The array has room for the longest form, and n tells how much of it PutUvarint used.
Bytes Uvarint(uint64_t x) {
  uint8_t tmp[MaxVarintLen];
  int n = PutUvarint(tmp, x);
  return Bytes(tmp, tmp + n);
}

// Values below 128 take one byte. Larger ones start with the negated number of value bytes,
// followed by the value with its high byte first: 256 needs two bytes, so it becomes fe (-2), 01,
// 00.
TEST(Varint, KnownEncodings) {
  struct Case {
    uint64_t x;
    Bytes want;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0xff, 0x80}},
      {255, {0xff, 0xff}},
      {256, {0xfe, 0x01, 0x00}},
      {0x123456, {0xfd, 0x12, 0x34, 0x56}},
      {~uint64_t{0}, {0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Uvarint(c.x), c.want) << c.x;
    EXPECT_EQ(UvarintSize(c.x), static_cast<int>(c.want.size()));
    SpanReader r(c.want);
    uint64_t got = 0;
    EXPECT_EQ(ReadUvarint(r, got), static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(got, c.x);
  }
}

// A non-negative x maps to 2x and a negative one to -2x - 1, so the sign sits in the lowest bit:
// 65 gives 130 and -65 gives 129. INT64_MIN maps to 2^64 - 1, so the full range fits.
TEST(Varint, SignedMapping) {
  const std::pair<int64_t, uint64_t> cases[] = {{0, 0}, {1, 2}, {-1, 1}, {65, 130}, {-65, 129},
                                                {INT64_MAX, ~uint64_t{1}}, {INT64_MIN, ~uint64_t{0}}};
  for (auto [x, u] : cases) {
    EXPECT_EQ(EncodeSignedVarint(x), u) << x;
    EXPECT_EQ(DecodeSignedVarint(u), x) << x;
  }
}

// A value has exactly one accepted encoding, so longer spellings of the same number are refused.
TEST(Varint, RefusesInvalidEncodings) {
  const Bytes bad[] = {
      {0xf7, 1, 2, 3, 4, 5, 6, 7, 8, 9},  // nine value bytes
      {0xff, 0x05},                       // below 128 in long form
      {0xfe, 0x00, 0x80},                 // leading zero byte
  };
  for (const Bytes& b : bad) {
    SpanReader r(b);
    uint64_t x = 0;
    EXPECT_THROW(ReadUvarint(r, x), Error);
  }
  Bytes shortInput{0xfd, 0x01};
  SpanReader r(shortInput);
  uint64_t x = 0;
  // fd announces three value bytes and only one follows. Input that merely ends too early is
  // reported as EOFError.
  EXPECT_THROW(ReadUvarint(r, x), EOFError);
}

// An object whose form is its bytes.
struct Blob {
  Bytes data;
  int64_t BinarySize() const { return static_cast<int64_t>(data.size()); }
  int64_t WriteTo(Writer& w) const { return WriteUint8Slice(w, data); }
  // Takes everything the reader has left, so Remaining must be a known length; -1 would turn into
  // a huge count. Reading into tmp first keeps data unchanged if the read throws.
  int64_t ReadFrom(Reader& r) {
    Bytes tmp;
    ReadSliceGrow(r, tmp, static_cast<uint64_t>(r.Remaining()));
    data = tmp;
    return static_cast<int64_t>(data.size());
  }
};

Bytes EncodeBlob(std::string_view type, const Bytes& data) {
  Bytes out;
  BufferedWriter w(out);
  ObjectStreamWriter enc(w);
  const int64_t n = enc.Encode(type, Blob{data});
  w.Flush();
  // The count returned by Encode must cover the type description as well as the value. The
  // comparison makes sense only after Flush, when out holds every byte.
  EXPECT_EQ(n, static_cast<int64_t>(out.size()));
  return out;
}

TEST(ObjectStream, ExactBytesOfABinaryValue) {
  const Bytes got = EncodeBlob("T", {0xaa, 0xbb, 0xcc});
  // A message starts with the number of bytes that follow its length: 05 covers ff 81 01 01 'T',
  // and 07 covers ff 82 00 03 aa bb cc. The description carries the negated type number, the value
  // the positive one.
  const Bytes want = {
      // type description: length 5, type -65 (signed 129 = ff 81), kind 1, name "T"
      0x05, 0xff, 0x81, 0x01, 0x01, 'T',
      // value: length 6, type 65 (signed 130 = ff 82), zero byte, form length 3, form
      0x07, 0xff, 0x82, 0x00, 0x03, 0xaa, 0xbb, 0xcc};
  EXPECT_EQ(got, want);
  SpanReader r(got);
  Blob b;
  EXPECT_EQ(ObjectStreamReader(r).Decode("T", b), static_cast<int64_t>(got.size()));
  EXPECT_EQ(b.data, (Bytes{0xaa, 0xbb, 0xcc}));
}

TEST(ObjectStream, StreamsAreSelfContainedAndNothingPastTheValueIsRead) {
  Bytes two = EncodeBlob("A", {1, 2});
  const Bytes second = EncodeBlob("B", Bytes(300, 7));
  const size_t firstLen = two.size();
  two.insert(two.end(), second.begin(), second.end());
  two.push_back(0x99);  // trailing garbage
  SpanReader r(two);
  Blob a, b;
  // Both streams describe their type under number 65, so each one gets a reader of its own; a
  // single reader would refuse the second description as a repeat.
  ObjectStreamReader(r).Decode("A", a);
  EXPECT_EQ(r.Offset(), static_cast<int64_t>(firstLen));
  ObjectStreamReader(r).Decode("B", b);
  // Only the trailing 0x99 is left unread.
  EXPECT_EQ(r.Offset(), static_cast<int64_t>(two.size() - 1));
  EXPECT_EQ(a.data, (Bytes{1, 2}));
  EXPECT_EQ(b.data, Bytes(300, 7));
}

TEST(ObjectStream, LargeValueThroughBufferedStreams) {
  Bytes big(20000);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 31);
  std::stringstream ss;
  {
    BufferedWriter w(ss);
    ObjectStreamWriter(w).Encode("Big", Blob{big});
    w.Flush();
  }
  BufferedReader r(ss);
  Bytes got;
  ObjectStreamReader(r).DecodeBinary("Big", [&got](Reader& in, int64_t size) {
    // The source is a stream of unknown length, so the callback has to rely on the size argument
    // and cannot ask the reader how much is left.
    EXPECT_EQ(in.Remaining(), -1);
    ReadSliceGrow(in, got, static_cast<uint64_t>(size));
  });
  EXPECT_EQ(got, big);
}

struct RecordFixture {
  std::vector<Bytes> xs, ys;
};

Bytes EncodeRecord(const RecordFixture& f) {
  Bytes out;
  BufferedWriter w(out);
  ObjectStreamWriter enc(w);
  // The callbacks keep a reference to v, so the fixture must outlive the EncodeRecord call. For
  // the same index, elemSize must give exactly the number of bytes that writeElem produces.
  auto field = [](std::string_view name, std::string_view at, std::string_view et, const std::vector<Bytes>& v) {
    ObjectStreamWriter::ArrayField a;
    a.name = name;
    a.arrayTypeName = at;
    a.elemTypeName = et;
    a.count = v.size();
    a.elemSize = [&v](uint64_t i) { return static_cast<int64_t>(v[i].size()); };
    a.writeElem = [&v](uint64_t i, Writer& wr) { return WriteUint8Slice(wr, v[i]); };
    return a;
  };
  const ObjectStreamWriter::ArrayField fields[] = {field("Xs", "[]X", "X", f.xs), field("Ys", "[]Y", "Y", f.ys)};
  const int64_t n = enc.EncodeRecord("Rec", fields);
  w.Flush();
  EXPECT_EQ(n, static_cast<int64_t>(out.size()));
  return out;
}

RecordFixture DecodeRecord(std::span<const uint8_t> data, uint64_t maxCount = 100) {
  RecordFixture f;
  auto field = [maxCount](std::string_view name, std::string_view at, std::string_view et, std::vector<Bytes>& v) {
    ObjectStreamReader::ArrayField a;
    a.name = name;
    a.arrayTypeName = at;
    a.elemTypeName = et;
    // The count comes from the stream, so it is compared with maxCount before assign allocates
    // anything. The assign also creates the elements that readElem later fills by index.
    a.begin = [&v, maxCount](uint64_t n) {
      if (n > maxCount) throw Error("too many");
      v.assign(n, {});
    };
    a.readElem = [&v](uint64_t i, Reader& r, int64_t size) {
      v[i].resize(static_cast<size_t>(size));
      ReadUint8Slice(r, v[i]);
    };
    return a;
  };
  // The fields are listed in the opposite order to EncodeRecord, so the round trip succeeds only
  // if their position in this list does not matter.
  const ObjectStreamReader::ArrayField fields[] = {field("Ys", "[]Y", "Y", f.ys), field("Xs", "[]X", "X", f.xs)};
  SpanReader r(data);
  ObjectStreamReader(r).DecodeRecord("Rec", fields);
  return f;
}

TEST(ObjectStream, RecordRoundTripsIncludingAnEmptyField) {
  // The first record also has an element of length 0 and one of 200 bytes, whose length no longer
  // fits the one-byte varint form.
  const RecordFixture cases[] = {
      {{{1, 2, 3}, {}, Bytes(200, 5)}, {{9}}},
      {{}, {{4, 4}, {5}}},
      {{}, {}},
  };
  for (const RecordFixture& c : cases) {
    RecordFixture got = DecodeRecord(EncodeRecord(c));
    EXPECT_EQ(got.xs, c.xs);
    EXPECT_EQ(got.ys, c.ys);
  }
}

// Runs f and reports whether it threw Error (never anything else).
bool FailsCleanly(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error&) {
    return true;
  }
  // Reaching this line means that f threw nothing. Other exception types are not caught here and
  // fail the running test.
  return false;
}

TEST(ObjectStream, EveryTruncationAndByteFlipFailsCleanly) {
  const Bytes rec = EncodeRecord({{{1, 2, 3}, Bytes(130, 1)}, {{7}}});
  // Covers every proper prefix, starting with the empty input.
  for (size_t n = 0; n < rec.size(); n++) {
    EXPECT_TRUE(FailsCleanly([&] { DecodeRecord(std::span<const uint8_t>(rec).first(n)); })) << n;
  }
  // Flipping a byte either fails cleanly or still yields a record.
  for (size_t i = 0; i < rec.size(); i++) {
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
      Bytes b = rec;
      b[i] ^= bit;
      // The decoded record is not compared, since a flip inside an element yields a valid record
      // with other content. Flipping 0x80 turns a small length into a long-form mark: 05 becomes
      // 85, which announces 123 value bytes. An exception other than Error would leave the loop
      // and fail the test.
      try {
        DecodeRecord(b);
      } catch (const Error&) {
      }
    }
  }
  const Bytes bin = EncodeBlob("T", Bytes(200, 3));
  for (size_t n = 0; n < bin.size(); n++) {
    Blob b;
    SpanReader r(std::span<const uint8_t>(bin).first(n));
    EXPECT_TRUE(FailsCleanly([&] { ObjectStreamReader(r).Decode("T", b); })) << n;
  }
}

TEST(ObjectStream, RefusesHostileStreams) {
  const Bytes valid = EncodeBlob("T", {1, 2, 3});
  auto decode = [](const Bytes& b) {
    SpanReader r(b);
    Blob blob;
    ObjectStreamReader(r).Decode("T", blob);
  };
  // Wrong expected type.
  EXPECT_TRUE(FailsCleanly([&] {
    SpanReader r(valid);
    Blob blob;
    ObjectStreamReader(r).Decode("U", blob);
  }));
  // A record read as a binary value and the reverse.
  const Bytes rec = EncodeRecord({{{1}}, {}});
  EXPECT_TRUE(FailsCleanly([&] { decode(rec); }));
  EXPECT_TRUE(FailsCleanly([&] { DecodeRecord(valid); }));
  // A forged message length far beyond the input.
  Bytes forged = {0xf8, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  // f8 announces eight value bytes, which spell 2^63 - 1, and a single byte of message follows.
  EXPECT_TRUE(FailsCleanly([&] { decode(forged); }));
  // A value of a type never described.
  Bytes undescribed = {0x04, 0x02, 0x00, 0x01, 0x05};
  // 02 is type number 1 in the signed mapping, and no description comes before it.
  EXPECT_TRUE(FailsCleanly([&] { decode(undescribed); }));
  // The form length disagrees with the message length.
  Bytes mismatch = valid;
  // Index 10 is the form length: 6 bytes of description, then 07 ff 82 00. Changing 3 to 2 leaves
  // one byte of the message unaccounted for.
  mismatch[10] = 0x02;
  EXPECT_TRUE(FailsCleanly([&] { decode(mismatch); }));
  // Endless descriptions are cut off after MaxTypes.
  Bytes many;
  for (int t = 0; t < 40; t++) {
    // The numbers run from -65 to -104, which map to 129 to 207, so a single value byte after ff
    // is enough and the form is a valid varint.
    const Bytes d = {0xff, static_cast<uint8_t>(EncodeSignedVarint(-(65 + t))), 0x01, 0x01, 'T'};
    many.push_back(static_cast<uint8_t>(d.size()));
    many.insert(many.end(), d.begin(), d.end());
  }
  EXPECT_TRUE(FailsCleanly([&] { decode(many); }));
  // The same type described twice.
  Bytes twice;
  // The first six bytes of valid are its type description, so putting them in front of the whole
  // stream describes type 65 twice.
  for (size_t i = 0; i < 6; i++) twice.push_back(valid[i]);
  for (uint8_t x : valid) twice.push_back(x);
  EXPECT_TRUE(FailsCleanly([&] { decode(twice); }));
  // A record whose array count is refused by the caller before allocation.
  RecordFixture big;
  // 150 elements exceed the default maxCount of 100, so the Error comes from the begin callback
  // and has to pass through the decoder.
  big.xs.assign(150, Bytes{1});
  EXPECT_TRUE(FailsCleanly([&] { DecodeRecord(EncodeRecord(big)); }));
}

TEST(ObjectStream, UnreadBytesOfAFormAreAnError) {
  const Bytes b = EncodeBlob("T", {1, 2, 3});
  SpanReader r(b);
  EXPECT_TRUE(FailsCleanly([&] {
    // The callback takes one of the three bytes. The decoder must notice the two left over instead
    // of skipping them silently.
    ObjectStreamReader(r).DecodeBinary("T", [](Reader& in, int64_t) {
      uint8_t x;
      ReadUint8(in, x);
    });
  }));
}

TEST(LimitedReader, StopsAtTheLimit) {
  const Bytes b = {1, 2, 3, 4, 5};
  SpanReader r(b);
  LimitedReader l(r, 3);
  EXPECT_EQ(l.Size(), 3);
  EXPECT_EQ(l.Remaining(), 3);
  uint8_t two[2];
  EXPECT_EQ(l.Read(two), 2);
  EXPECT_EQ(l.Left(), 1);
  // One byte is left under the limit, although the source itself still holds three.
  EXPECT_THROW(l.Peek(2), EOFError);
  EXPECT_THROW(l.Read(two), EOFError);
  // The failed Read still took the last permitted byte, 2 + 1 = 3, and the bytes 4 and 5 stay in
  // the source for the next reader.
  EXPECT_EQ(r.Offset(), 3);
}

}  // namespace
}  // namespace zelkfhe::buffer
