/*
 * Writes and reads typed values as a sequence of messages, each a length followed by a signed type
 * number. A negative number introduces a type description, a positive one a value of a type
 * already described. The writer sends each description once, before the first value that needs it,
 * and remembers the name; the reader collects descriptions in nextValue until a value message
 * comes up, then checks the recorded type against the expected names. Nested LimitedReader objects
 * confine messages, values and elements to their stated lengths, and leftover bytes are an error.
 * Both ends therefore have to keep one object for the whole stream.
 */
#include "utils/buffer/object_stream.h"

#include <algorithm>
#include <limits>

#include "utils/buffer/reader.h"
#include "utils/buffer/stream.h"
#include "utils/buffer/writer.h"
#include "utils/errors.h"

namespace zelkfhe::buffer {

namespace {

// These bytes go into the stream and are switched on in readDescription, so changing one makes
// existing streams unreadable.
constexpr uint8_t kindBinary = 1;
constexpr uint8_t kindArray = 2;
constexpr uint8_t kindRecord = 3;

[[noreturn]] void fail(const std::string& what) { throw Error("object stream: " + what); }

// Appends the uvarint of x to out.
void appendUvarint(std::vector<uint8_t>& out, uint64_t x) {
  uint8_t tmp[MaxVarintLen];
  const int n = PutUvarint(tmp, x);
  out.insert(out.end(), tmp, tmp + n);
}

void appendName(std::vector<uint8_t>& out, std::string_view name) {
  appendUvarint(out, name.size());
  out.insert(out.end(), name.begin(), name.end());
}

int64_t checkedAdd(int64_t a, int64_t b) {
  if (b < 0 || a > std::numeric_limits<int64_t>::max() - b) fail("value too large");
  return a + b;
}

}  // namespace

// ---------------------------------------------------------------- varints

int UvarintSize(uint64_t x) {
  if (x < 128) return 1;
  int n = 0;
  // Counts the significant bytes, to which one marker byte is added: 127 takes 1 byte, 128 takes
  // 2, 300 takes 3 and the largest 64-bit value 9.
  for (uint64_t v = x; v != 0; v >>= 8) n++;
  return n + 1;
}

int PutUvarint(uint8_t* dst, uint64_t x) {
  if (x < 128) {
    dst[0] = static_cast<uint8_t>(x);
    return 1;
  }
  const int n = UvarintSize(x) - 1;
  // The marker is 256 minus the byte count, from 248 to 255, so it cannot be mistaken for a
  // single-byte value below 128. 300 becomes 254, 1, 44: two bytes follow, high byte first.
  dst[0] = static_cast<uint8_t>(256 - n);
  for (int i = 0; i < n; i++) dst[1 + i] = static_cast<uint8_t>(x >> (8 * (n - 1 - i)));
  return n + 1;
}

uint64_t EncodeSignedVarint(int64_t x) {
  const uint64_t u = static_cast<uint64_t>(x);
  // The sign goes to the lowest bit so that small magnitudes stay short: 3 becomes 6 and -3
  // becomes 5. Complementing instead of negating keeps the lowest int64_t in range.
  return x < 0 ? ((~u) << 1) | 1 : u << 1;
}

int64_t DecodeSignedVarint(uint64_t u) {
  const uint64_t v = u >> 1;
  return static_cast<int64_t>((u & 1) != 0 ? ~v : v);
}

int VarintSize(int64_t x) { return UvarintSize(EncodeSignedVarint(x)); }

int64_t WriteUvarint(Writer& w, uint64_t x) {
  uint8_t tmp[MaxVarintLen];
  const int n = PutUvarint(tmp, x);
  return w.Write(std::span<const uint8_t>(tmp, static_cast<size_t>(n)));
}

int64_t WriteVarint(Writer& w, int64_t x) { return WriteUvarint(w, EncodeSignedVarint(x)); }

int64_t ReadUvarint(Reader& r, uint64_t& x) {
  uint8_t b = 0;
  ReadUint8(r, b);
  if (b < 128) {
    x = b;
    return 1;
  }
  const int n = 256 - b;
  // Must come before the read, since tmp holds 8 bytes and the marker could ask for up to 128.
  if (n > 8) fail("invalid varint");
  uint8_t tmp[8];
  Read(r, std::span<uint8_t>(tmp, static_cast<size_t>(n)));
  // Refuses a leading zero byte, and the test after the loop refuses values that fit one byte.
  // Each number thus has one accepted form, and the returned count equals UvarintSize(x).
  if (tmp[0] == 0) fail("invalid varint");
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | tmp[i];
  if (v < 128) fail("invalid varint");
  x = v;
  return n + 1;
}

int64_t ReadVarint(Reader& r, int64_t& x) {
  uint64_t u = 0;
  const int64_t n = ReadUvarint(r, u);
  x = DecodeSignedVarint(u);
  return n;
}

// ---------------------------------------------------------------- limited reader

int64_t LimitedReader::Discard(int64_t k) {
  if (k > n_) {
    const int64_t left = n_;
    r_.Discard(left);
    n_ = 0;
    throw EOFError();
  }
  r_.Discard(k);
  n_ -= k;
  return k;
}

std::span<const uint8_t> LimitedReader::Peek(int64_t k) {
  if (k > n_) throw EOFError();
  return r_.Peek(k);
}

int64_t LimitedReader::Read(std::span<uint8_t> p) {
  const size_t k = static_cast<size_t>(std::min<int64_t>(n_, static_cast<int64_t>(p.size())));
  if (k == 0) {
    if (p.empty()) return 0;
    throw EOFError();
  }
  const int64_t got = r_.Read(p.first(k));
  // Counts what the inner reader delivered, which may be less than k. The throw after it reports
  // that the limit, not the inner reader, cut the request short.
  n_ -= got;
  if (k < p.size()) throw EOFError();
  return got;
}

int64_t LimitedReader::Size() { return std::min(r_.Size(), n_); }

int64_t LimitedReader::Remaining() {
  const int64_t inner = r_.Remaining();
  // An unknown inner length stays unknown: the limit is only an upper bound, and the stream may
  // end sooner.
  return inner < 0 ? -1 : std::min(inner, n_);
}

// ---------------------------------------------------------------- writer

int64_t ObjectStreamWriter::writeDescription(int64_t id, uint8_t kind, std::string_view name,
                                             std::span<const uint8_t> extra) {
  std::vector<uint8_t> body;
  uint8_t tmp[MaxVarintLen];
  // The negated type number marks the message as a description. The body is built in memory
  // because its length has to be written first.
  const int idLen = PutUvarint(tmp, EncodeSignedVarint(-id));
  body.insert(body.end(), tmp, tmp + idLen);
  body.push_back(kind);
  appendName(body, name);
  body.insert(body.end(), extra.begin(), extra.end());
  int64_t n = WriteUvarint(w_, body.size());
  n += w_.Write(body);
  return n;
}

// The name alone is the key, so one name has to stand for one type throughout the writer's life.
// written grows only when a description is actually sent.
int64_t ObjectStreamWriter::binaryType(std::string_view name, int64_t& written) {
  auto it = types_.find(name);
  if (it != types_.end()) return it->second;
  const int64_t id = nextID_++;
  types_.emplace(std::string(name), id);
  written += writeDescription(id, kindBinary, name, {});
  return id;
}

int64_t ObjectStreamWriter::arrayType(std::string_view name, std::string_view elem, int64_t& written) {
  auto it = types_.find(name);
  if (it != types_.end()) return it->second;
  // The element type comes first because the reader refuses an array whose element type it has not
  // yet seen.
  const int64_t elemID = binaryType(elem, written);
  const int64_t id = nextID_++;
  types_.emplace(std::string(name), id);
  std::vector<uint8_t> extra;
  appendUvarint(extra, static_cast<uint64_t>(elemID));
  written += writeDescription(id, kindArray, name, extra);
  return id;
}

int64_t ObjectStreamWriter::EncodeBinary(std::string_view typeName, int64_t size, const WriteFunc& write) {
  if (size < 0) fail("negative size");
  int64_t n = 0;
  const int64_t id = binaryType(typeName, n);
  // Covers everything after the length itself. For type number 65 and size 10: 2 bytes of number,
  // the zero byte, 1 byte of size and the 10 bytes make 14.
  const int64_t msgLen = checkedAdd(VarintSize(id) + 1 + UvarintSize(static_cast<uint64_t>(size)), size);
  n += WriteUvarint(w_, static_cast<uint64_t>(msgLen));
  n += WriteVarint(w_, id);
  n += WriteUint8(w_, 0);
  n += WriteUvarint(w_, static_cast<uint64_t>(size));
  const int64_t k = write(w_);
  if (k != size) {
    throw Error(Sprintf("object stream: %.*s wrote %lld bytes of %lld", static_cast<int>(typeName.size()),
                        typeName.data(), static_cast<long long>(k), static_cast<long long>(size)));
  }
  return n + k;
}

int64_t ObjectStreamWriter::EncodeRecord(std::string_view typeName, std::span<const ArrayField> fields) {
  int64_t n = 0;
  int64_t id = 0;
  auto it = types_.find(typeName);
  if (it != types_.end()) {
    id = it->second;
  } else {
    std::vector<int64_t> fieldIDs;
    // Describes the field types before the record takes its number, so every type precedes its
    // users in the stream. Later records of the same name skip this branch and must therefore pass
    // the same fields in the same order.
    for (const ArrayField& f : fields) fieldIDs.push_back(arrayType(f.arrayTypeName, f.elemTypeName, n));
    id = nextID_++;
    types_.emplace(std::string(typeName), id);
    std::vector<uint8_t> extra;
    appendUvarint(extra, fields.size());
    for (size_t i = 0; i < fields.size(); i++) {
      appendName(extra, fields[i].name);
      appendUvarint(extra, static_cast<uint64_t>(fieldIDs[i]));
    }
    n += writeDescription(id, kindRecord, typeName, extra);
  }
  // Message length: type number, the non-empty fields, the terminator.
  int64_t msgLen = VarintSize(id) + 1;
  size_t last = 0;
  for (size_t f = 0; f < fields.size(); f++) {
    if (fields[f].count == 0) continue;
    // Field numbers start at 1 and are sent as the distance from the last field sent; empty fields
    // are left out. If only the first and third have elements, the distances are 1 and 2.
    msgLen += UvarintSize(f + 1 - last) + UvarintSize(fields[f].count);
    last = f + 1;
    for (uint64_t i = 0; i < fields[f].count; i++) {
      const int64_t s = fields[f].elemSize(i);
      if (s < 0) fail("negative size");
      // With type number 65 and one field of two 3-byte elements the total is 2 + 1 + 1 + 1 + 2 *
      // (1 + 3) = 13.
      msgLen = checkedAdd(msgLen, checkedAdd(UvarintSize(static_cast<uint64_t>(s)), s));
    }
  }
  int64_t body = 0;
  n += WriteUvarint(w_, static_cast<uint64_t>(msgLen));
  body += WriteVarint(w_, id);
  last = 0;
  for (size_t f = 0; f < fields.size(); f++) {
    if (fields[f].count == 0) continue;
    body += WriteUvarint(w_, f + 1 - last);
    last = f + 1;
    body += WriteUvarint(w_, fields[f].count);
    for (uint64_t i = 0; i < fields[f].count; i++) {
      // Asked a second time, so elemSize must give the same answer as in the first pass, whose
      // total has already been sent.
      const int64_t s = fields[f].elemSize(i);
      body += WriteUvarint(w_, static_cast<uint64_t>(s));
      const int64_t k = fields[f].writeElem(i, w_);
      if (k != s) fail("element size changed while writing");
      body += k;
    }
  }
  body += WriteUint8(w_, 0);
  if (body != msgLen) fail("record size changed while writing");
  return n + body;
}

// ---------------------------------------------------------------- reader

namespace {

std::string readName(LimitedReader& msg) {
  uint64_t len = 0;
  ReadUvarint(msg, len);
  if (len == 0 || len > ObjectStreamReader::MaxNameLength) fail("invalid type name");
  std::string s(static_cast<size_t>(len), '\0');
  Read(msg, std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  return s;
}

}  // namespace

const ObjectStreamReader::TypeInfo& ObjectStreamReader::lookup(int64_t id) const {
  auto it = types_.find(id);
  if (it == types_.end()) fail(Sprintf("unknown type %lld", static_cast<long long>(id)));
  return it->second;
}

bool ObjectStreamReader::isBinary(int64_t id, std::string_view name) const {
  auto it = types_.find(id);
  return it != types_.end() && it->second.kind == kindBinary && it->second.name == name;
}

void ObjectStreamReader::readDescription(LimitedReader& msg, int64_t id) {
  if (types_.size() >= static_cast<size_t>(MaxTypes)) fail("too many types");
  if (types_.count(id) != 0) fail(Sprintf("type %lld described twice", static_cast<long long>(id)));
  TypeInfo t;
  ReadUint8(msg, t.kind);
  t.name = readName(msg);
  switch (t.kind) {
    case kindBinary:
      break;
    case kindArray: {
      uint64_t e = 0;
      ReadUvarint(msg, e);
      auto it = types_.find(static_cast<int64_t>(e));
      // Numbers above the int64_t range are refused as well, because the cast in the lookup would
      // have changed them. Requiring an already described binary type rules out cycles.
      if (e > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) || it == types_.end() ||
          it->second.kind != kindBinary) {
        fail("array of an undescribed type");
      }
      t.elem = static_cast<int64_t>(e);
      break;
    }
    case kindRecord: {
      uint64_t count = 0;
      ReadUvarint(msg, count);
      if (count == 0 || count > static_cast<uint64_t>(MaxTypes)) fail("invalid field count");
      for (uint64_t i = 0; i < count; i++) {
        std::string name = readName(msg);
        uint64_t e = 0;
        ReadUvarint(msg, e);
        auto it = types_.find(static_cast<int64_t>(e));
        if (e > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) || it == types_.end() ||
            it->second.kind != kindArray) {
          fail("field of an undescribed type");
        }
        t.fields.emplace_back(std::move(name), static_cast<int64_t>(e));
      }
      break;
    }
    default:
      fail("invalid type kind");
  }
  if (msg.Left() != 0) fail("extra bytes in type description");
  types_.emplace(id, std::move(t));
}

// Returns the length of the next value message with the reader left at its type number, so the
// caller reads that number again. read_ then includes the length prefix but not yet the message,
// which the caller adds once decoding succeeds.
int64_t ObjectStreamReader::nextValue() {
  // Each description adds a type, so this loop ends after at most MaxTypes+1
  // messages.
  for (;;) {
    uint64_t len = 0;
    read_ += ReadUvarint(r_, len);
    const int64_t left = r_.Remaining();
    if (len == 0) fail("empty message");
    if ((left >= 0 && len > static_cast<uint64_t>(left)) || len > MaxMessageSize) {
      throw EOFError(Sprintf("object stream: message of %llu bytes exceeds the input",
                             static_cast<unsigned long long>(len)));
    }
    const int64_t msgLen = static_cast<int64_t>(len);
    // Peek the type number without consuming it: a value message is handed
    // back whole.
    LimitedReader msg(r_, msgLen);
    const int64_t k = std::min<int64_t>(msgLen, std::min<int64_t>(MaxVarintLen, msg.Size()));
    if (k <= 0) throw EOFError();
    std::span<const uint8_t> head = msg.Peek(k);
    SpanReader hr(head);
    int64_t id = 0;
    const int64_t idLen = ReadVarint(hr, id);
    if (id > 0) return msgLen;
    // The lowest int64_t has no positive counterpart, so -id below would overflow.
    if (id == 0 || id == std::numeric_limits<int64_t>::min()) fail("invalid type number");
    msg.Discard(idLen);
    readDescription(msg, -id);
    read_ += msgLen;
  }
}

int64_t ObjectStreamReader::DecodeBinary(std::string_view typeName, const ReadFunc& body) {
  const int64_t msgLen = nextValue();
  LimitedReader msg(r_, msgLen);
  int64_t id = 0;
  ReadVarint(msg, id);
  if (!isBinary(id, typeName)) {
    auto it = types_.find(id);
    fail(Sprintf("type mismatch: got %s, want %.*s", it == types_.end() ? "an unknown type" : it->second.name.c_str(),
                 static_cast<int>(typeName.size()), typeName.data()));
  }
  uint8_t zero = 0;
  ReadUint8(msg, zero);
  if (zero != 0) fail("invalid value header");
  uint64_t size = 0;
  ReadUvarint(msg, size);
  if (size != static_cast<uint64_t>(msg.Left())) fail("value length does not match its message");
  LimitedReader form(msg, static_cast<int64_t>(size));
  body(form, static_cast<int64_t>(size));
  if (form.Left() != 0) fail(Sprintf("%lld unread bytes in value", static_cast<long long>(form.Left())));
  read_ += msgLen;
  // A running count that includes prefixes and descriptions, not the size of this value alone.
  return read_;
}

int64_t ObjectStreamReader::DecodeRecord(std::string_view typeName, std::span<const ArrayField> fields) {
  const int64_t msgLen = nextValue();
  LimitedReader msg(r_, msgLen);
  int64_t id = 0;
  ReadVarint(msg, id);
  const TypeInfo& t = lookup(id);
  if (t.kind != kindRecord || t.name != typeName || t.fields.size() != fields.size()) {
    fail(Sprintf("type mismatch: got %s, want %.*s", t.name.c_str(), static_cast<int>(typeName.size()),
                 typeName.data()));
  }
  // Map the stream's field numbers to the expected fields.
  std::vector<size_t> target(t.fields.size());
  std::vector<bool> used(fields.size(), false);
  for (size_t i = 0; i < t.fields.size(); i++) {
    size_t j = 0;
    while (j < fields.size() && fields[j].name != t.fields[i].first) j++;
    // Equal field counts plus the used check pair every expected field with exactly one stream
    // field, though the order may differ: stream order b, a against fields a, b gives target 1, 0.
    if (j == fields.size() || used[j]) fail("record fields do not match: " + t.fields[i].first);
    const TypeInfo& at = lookup(t.fields[i].second);
    if (at.name != fields[j].arrayTypeName || !isBinary(at.elem, fields[j].elemTypeName)) {
      fail("record field of the wrong type: " + t.fields[i].first);
    }
    used[j] = true;
    target[i] = j;
  }
  std::vector<bool> seen(fields.size(), false);
  uint64_t fieldNum = 0;  // 1-based number of the last field read
  for (;;) {
    uint64_t delta = 0;
    ReadUvarint(msg, delta);
    if (delta == 0) break;
    // fieldNum never exceeds the field count, so the subtraction cannot wrap, and the index into
    // target stays in range. As delta is at least 1 here, no field comes twice.
    if (delta > t.fields.size() - fieldNum) fail("invalid field number");
    fieldNum += delta;
    const ArrayField& f = fields[target[fieldNum - 1]];
    seen[target[fieldNum - 1]] = true;
    uint64_t count = 0;
    ReadUvarint(msg, count);
    // Every element takes at least its one-byte length.
    if (count > static_cast<uint64_t>(msg.Left())) fail("array count exceeds its message");
    // begin is called once per field: here with the count before its elements, or with 0 after the
    // loop when the stream left the field out.
    f.begin(count);
    for (uint64_t i = 0; i < count; i++) {
      uint64_t size = 0;
      ReadUvarint(msg, size);
      if (size > static_cast<uint64_t>(msg.Left())) fail("element length exceeds its message");
      LimitedReader elem(msg, static_cast<int64_t>(size));
      f.readElem(i, elem, static_cast<int64_t>(size));
      if (elem.Left() != 0) fail(Sprintf("%lld unread bytes in element", static_cast<long long>(elem.Left())));
    }
  }
  if (msg.Left() != 0) fail("extra bytes after the record");
  for (size_t j = 0; j < fields.size(); j++) {
    if (!seen[j]) fields[j].begin(0);
  }
  read_ += msgLen;
  return read_;
}

}  // namespace zelkfhe::buffer
