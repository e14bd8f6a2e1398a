// Self-describing object streams: the envelope in which the scheme writes
// its lattice objects (keys, ciphertexts, key sets).
//
// A stream is a sequence of messages, each preceded by its length in bytes
// (unsigned varint). A message starts with a signed varint type number: a
// negative number -t opens a type description of type t, a positive number t
// a value of type t. A writer numbers the types from 65 upward in the order it
// first meets them and describes each type once, before its first value; one
// value is written per stream (each stream is begun by a fresh writer), so
// every stream is self-contained.
//
// Types:
//   binary  an object carrying its own serialized form. Value: a zero byte,
//           the form's length (uvarint) and the form.
//   array   an array of binary objects. Described by its element type.
//   record  named array fields. Value: for each non-empty field the field
//           number delta (uvarint, relative to the previous field written,
//           starting from 0 = "before field 1"), the element count (uvarint)
//           and per element its length (uvarint) and form; then a zero byte.
// Type description body: kind byte (1 binary, 2 array, 3 record), name
// (uvarint length + bytes), then for an array the element type number
// (uvarint), for a record the field count (uvarint) and per field its name
// and type number.
//
// Unsigned varints: one byte below 128; otherwise a byte holding 256 - n
// followed by the n big-endian value bytes without leading zeros (n <= 8).
// Signed varints map x >= 0 to 2x and x < 0 to 2(-x-1)+1 first.
//
// The reader accepts exactly one value of the expected type and reads
// nothing past its last message. It is bounded against hostile bytes: every
// length and count is checked against the bytes left in its message (and the
// message length against the input) before anything is allocated or read,
// at most MaxTypes descriptions are accepted, names are short, and every
// loop is bounded by bytes actually consumed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/buffer/buffer.h"

namespace zelkfhe::buffer {

// ---------------------------------------------------------------- varints

inline constexpr int MaxVarintLen = 9;

// Bytes taken by the unsigned varint of x (1 … 9).
int UvarintSize(uint64_t x);
// Encodes x into dst (at least MaxVarintLen bytes); returns the byte count.
int PutUvarint(uint8_t* dst, uint64_t x);
uint64_t EncodeSignedVarint(int64_t x);
int64_t DecodeSignedVarint(uint64_t u);
int VarintSize(int64_t x);

int64_t WriteUvarint(Writer& w, uint64_t x);
int64_t WriteVarint(Writer& w, int64_t x);
// Reads a minimally encoded uvarint. Throws EOFError at end of data and
// Error("object stream: invalid varint") for a length byte above 8 or a
// non-minimal encoding.
int64_t ReadUvarint(Reader& r, uint64_t& x);
int64_t ReadVarint(Reader& r, int64_t& x);

// ---------------------------------------------------------------- limited reader

// A reader over the next n bytes of another reader. Reading past the limit
// is end of data; Remaining() never exceeds the limit.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& r, int64_t n) : r_(r), n_(n) {}
  int64_t Discard(int64_t k) override;
  std::span<const uint8_t> Peek(int64_t k) override;
  int64_t Read(std::span<uint8_t> p) override;
  int64_t Size() override;
  int64_t Remaining() override;
  // Bytes of the limit not yet consumed.
  int64_t Left() const { return n_; }

 private:
  Reader& r_;
  int64_t n_;
};

// ---------------------------------------------------------------- writer

// Serializes one object's form into the writer (returns the bytes written).
using WriteFunc = std::function<int64_t(Writer&)>;

class ObjectStreamWriter {
 public:
  explicit ObjectStreamWriter(Writer& w) : w_(w) {}

  // Writes a value of the binary type typeName whose form is `size` bytes
  // written by `write` (a different count throws Error). Returns the bytes
  // written, descriptions included. The writer is not flushed.
  int64_t EncodeBinary(std::string_view typeName, int64_t size, const WriteFunc& write);

  // Any object with BinarySize() and WriteTo(Writer&).
  template <class T>
  int64_t Encode(std::string_view typeName, const T& obj) {
    return EncodeBinary(typeName, obj.BinarySize(), [&obj](Writer& w) { return obj.WriteTo(w); });
  }

  struct ArrayField {
    std::string_view name;           // field name
    std::string_view arrayTypeName;  // e.g. "[]rgsw.Ciphertext"
    std::string_view elemTypeName;   // e.g. "rgsw.Ciphertext"
    uint64_t count = 0;
    std::function<int64_t(uint64_t i)> elemSize;
    std::function<int64_t(uint64_t i, Writer&)> writeElem;
  };
  // Writes a value of the record type typeName made of array fields.
  int64_t EncodeRecord(std::string_view typeName, std::span<const ArrayField> fields);

 private:
  // The type number of a type, describing it first when it is new.
  int64_t binaryType(std::string_view name, int64_t& written);
  int64_t arrayType(std::string_view name, std::string_view elem, int64_t& written);
  int64_t writeDescription(int64_t id, uint8_t kind, std::string_view name, std::span<const uint8_t> extra);

  Writer& w_;
  std::map<std::string, int64_t, std::less<>> types_;
  int64_t nextID_ = 65;
};

// ---------------------------------------------------------------- reader

class ObjectStreamReader {
 public:
  // At most this many type descriptions per stream.
  static constexpr int MaxTypes = 16;
  // Longest type or field name accepted.
  static constexpr uint64_t MaxNameLength = 128;
  // Longest message accepted from a stream of unknown length.
  static constexpr uint64_t MaxMessageSize = uint64_t{1} << 36;

  explicit ObjectStreamReader(Reader& r) : r_(r) {}

  // Reads the value of the binary type typeName. body gets a reader over
  // exactly the form's `size` bytes and must consume all of them (leftover
  // bytes throw Error). Returns the bytes read, descriptions included.
  using ReadFunc = std::function<void(Reader&, int64_t size)>;
  int64_t DecodeBinary(std::string_view typeName, const ReadFunc& body);

  // Any object with ReadFrom(Reader&).
  template <class T>
  int64_t Decode(std::string_view typeName, T& obj) {
    return DecodeBinary(typeName, [&obj](Reader& r, int64_t) { obj.ReadFrom(r); });
  }

  struct ArrayField {
    std::string_view name;
    std::string_view arrayTypeName;
    std::string_view elemTypeName;
    // Called once per field with its element count (0 for a field the value
    // leaves out), before any element is read: refuse counts here.
    std::function<void(uint64_t count)> begin;
    // Reads element i from a reader over exactly its `size` bytes.
    std::function<void(uint64_t i, Reader&, int64_t size)> readElem;
  };
  // Reads the value of the record type typeName. The stream's description
  // must name exactly these fields (in any order) with these types.
  int64_t DecodeRecord(std::string_view typeName, std::span<const ArrayField> fields);

 private:
  struct TypeInfo {
    uint8_t kind = 0;
    std::string name;
    int64_t elem = 0;                                   // array
    std::vector<std::pair<std::string, int64_t>> fields;  // record
  };
  // Reads description messages until a value message; returns the length
  // of that message (its type number not yet read).
  int64_t nextValue();
  void readDescription(LimitedReader& msg, int64_t id);
  const TypeInfo& lookup(int64_t id) const;
  bool isBinary(int64_t id, std::string_view name) const;

  Reader& r_;
  std::map<int64_t, TypeInfo> types_;
  int64_t read_ = 0;
};

}  // namespace zelkfhe::buffer
