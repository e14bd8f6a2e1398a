/*
 * Converts the metadata of plaintexts and ciphertexts to JSON text of a fixed length and back; the
 * binary form is the same text as bytes. Writing builds the text and checks its length before
 * anything is sent. Reading takes exactly that many bytes, parses them into a copy, writes the
 * copy out again and accepts it only if both texts match. Parsers fill temporaries first, so a
 * failure leaves the receiver as it was. The combined type nests the texts of its two bases.
 */
#include "core/rlwe/metadata.h"

#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "utils/buffer/reader.h"
#include "utils/buffer/writer.h"

namespace zelkfhe::rlwe {

namespace {

// Keeps the low byte only and always yields two hex digits, which is what holds the text length
// constant. A dimension of -1 becomes 0xff, while 300 would be cut to 0x2c, so only -128 to 127
// survive a round trip.
std::string flagText(uint64_t v) { return Sprintf("\"0x%02x\"", static_cast<unsigned>(v & 0xff)); }

// Turns the library's exception into Error, so callers have one type to handle.
nlohmann::json parseJSON(std::string_view data) {
  try {
    return nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    throw Error(std::string("invalid JSON: ") + e.what());
  }
}

// Returns a reference into j, which must outlive it. The presence test has to come first, because
// operator[] on a const json object is undefined for a missing key.
const nlohmann::json& member(const nlohmann::json& j, const char* key, const char* what) {
  if (!j.is_object() || !j.contains(key)) throw Error(Sprintf("%s: UnmarshalJSON: missing field %s", what, key));
  return j[key];
}

// Bare JSON numbers are refused; the value must be quoted text.
uint64_t hexField(const nlohmann::json& v) {
  if (!v.is_string()) throw Error("hexconv: unsuccessful SetString");
  return hexconv(v.get<std::string>());
}

// Works on a copy and assigns at the end, so a throw halfway leaves out untouched. A flag is true
// only for the value 1; 0x02 reads as false.
void plaintextFromJSON(const nlohmann::json& j, PlaintextMetaData& out) {
  PlaintextMetaData m = out;
  detail::scaleFromJSON(member(j, "Scale", "PlaintextMetaData"), m.Scale);
  m.IsBatched = hexField(member(j, "IsBatched", "PlaintextMetaData")) == 1;
  m.IsBitReversed = hexField(member(j, "IsBitReversed", "PlaintextMetaData")) == 1;
  const nlohmann::json& dims = member(j, "LogDimensions", "PlaintextMetaData");
  if (!dims.is_array() || dims.size() != 2) throw Error("PlaintextMetaData: UnmarshalJSON: invalid LogDimensions");
  // The pass through int8_t restores the sign that flagText cut off: 0xff is read as 255 and
  // becomes -1.
  m.LogDimensions.Rows = static_cast<int8_t>(static_cast<uint8_t>(hexField(dims[0])));
  m.LogDimensions.Cols = static_cast<int8_t>(static_cast<uint8_t>(hexField(dims[1])));
  out = std::move(m);
}

void ciphertextFromJSON(const nlohmann::json& j, CiphertextMetaData& out) {
  CiphertextMetaData m;
  m.IsNTT = hexField(member(j, "IsNTT", "CiphertextMetaData")) == 1;
  m.IsMontgomery = hexField(member(j, "IsMontgomery", "CiphertextMetaData")) == 1;
  out = m;
}

// Writes a fixed-size text; refuses a text whose size differs from the size
// readers expect (scales outside the supported range).
int64_t writeFixed(buffer::Writer& w, const std::string& s, int64_t size) {
  // Checked before the write, so a refused text puts no bytes into the writer.
  if (static_cast<int64_t>(s.size()) != size) {
    throw Error(Sprintf("cannot WriteTo: metadata text is %zu bytes instead of %lld", s.size(),
                        static_cast<long long>(size)));
  }
  return buffer::WriteUint8Slice(
      w, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

std::string readFixed(buffer::Reader& r, int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  buffer::Read(r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  return s;
}

// Reads a fixed-size text into a copy of obj and keeps it only when it is the
// text the writer produces for the value read: the binary form has one
// spelling per value, so what is read can always be written again.
template <class M>
int64_t readCanonical(buffer::Reader& r, M& obj, const char* what) {
  // A flag spelled 0b01 has the right length and also parses to 1, but it is written back as 0x01,
  // so the comparison refuses it.
  const std::string text = readFixed(r, obj.BinarySize());
  M m = obj;
  m.UnmarshalJSON(text);
  if (m.MarshalJSON() != text) throw Error(Sprintf("%s: ReadFrom: metadata text not in its canonical form", what));
  obj = std::move(m);
  return obj.BinarySize();
}

std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// The view points at the caller's bytes without copying them, so it must not outlive them.
std::string_view textOf(std::span<const uint8_t> d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace

// Strips a sign, picks the base from the prefix, then parses the remaining digits. So 0x1f gives
// 31, 017 gives 15 and -5 gives 5.
uint64_t hexconv(std::string_view s) {
  std::string t(s);
  bool neg = false;
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    neg = t[i] == '-';
    i++;
  }
  int base = 10;
  // At least two characters are required, so a lone 0 stays a decimal zero. The 0x20 bit folds the
  // prefix letter to lower case, so 0X works like 0x.
  if (t.size() - i >= 2 && t[i] == '0') {
    char c = static_cast<char>(t[i + 1] | 0x20);
    if (c == 'x') base = 16, i += 2;
    else if (c == 'o') base = 8, i += 2;
    else if (c == 'b') base = 2, i += 2;
    else base = 8, i += 1;
  }
  std::string digits = t.substr(i);
  if (digits.empty() && base == 8 && i > 0 && t[i - 1] == '0') digits = "0";
  // GMP's parser would itself accept white space and a minus sign, so every character is checked
  // first; 0x-1 and an empty digit string are refused here.
  bool alnum = !digits.empty();
  for (char ch : digits) alnum = alnum && std::isalnum(static_cast<unsigned char>(ch));
  mpz_class v;
  if (!alnum || v.set_str(digits, base) != 0) {
    throw Error("hexconv: unsuccessful SetString");
  }
  (void)neg;  // the magnitude is taken
  mpz_class low;
  // Reduces modulo 2^64, so the export below fills at most one word; 2^64 + 5 gives 5.
  mpz_fdiv_r_2exp(low.get_mpz_t(), v.get_mpz_t(), 64);
  // Must start at zero, because mpz_export writes no word for the value 0.
  uint64_t out = 0;
  mpz_export(&out, nullptr, -1, sizeof(uint64_t), 0, 0, low.get_mpz_t());
  return out;
}

// ---------------------------------------------------------------- PlaintextMetaData

int64_t PlaintextMetaData::Slots() const { return int64_t(1) << LogSlots(); }
// The dimensions are logarithms, so they add: Rows = 1 and Cols = 12 give 13, and Slots() returns
// 8192.
int PlaintextMetaData::LogSlots() const { return static_cast<int>(LogDimensions.Rows + LogDimensions.Cols); }
double PlaintextMetaData::LogScale() const { return Scale.Log2(); }

bool PlaintextMetaData::Equal(const PlaintextMetaData& o) const {
  return Scale.Equal(o.Scale) && IsBatched == o.IsBatched && IsBitReversed == o.IsBitReversed &&
         LogDimensions == o.LogDimensions;
}

// Key order and spacing are part of the format, since ReadFrom compares whole texts. Only the
// scale's text could change the length.
std::string PlaintextMetaData::MarshalJSON() const {
  return "{\"Scale\":" + Scale.MarshalJSON() + ",\"IsBatched\":" + flagText(IsBatched) +
         ",\"IsBitReversed\":" + flagText(IsBitReversed) + ",\"LogDimensions\":[" +
         flagText(static_cast<uint64_t>(LogDimensions.Rows)) + "," +
         flagText(static_cast<uint64_t>(LogDimensions.Cols)) + "]}";
}

void PlaintextMetaData::UnmarshalJSON(std::string_view data) { plaintextFromJSON(parseJSON(data), *this); }
std::vector<uint8_t> PlaintextMetaData::MarshalBinary() const { return bytesOf(MarshalJSON()); }
void PlaintextMetaData::UnmarshalBinary(std::span<const uint8_t> d) { UnmarshalJSON(textOf(d)); }
int64_t PlaintextMetaData::WriteTo(buffer::Writer& w) const { return writeFixed(w, MarshalJSON(), BinarySize()); }
int64_t PlaintextMetaData::ReadFrom(buffer::Reader& r) { return readCanonical(r, *this, "PlaintextMetaData"); }

// ---------------------------------------------------------------- CiphertextMetaData

bool CiphertextMetaData::Equal(const CiphertextMetaData& o) const {
  return IsNTT == o.IsNTT && IsMontgomery == o.IsMontgomery;
}

std::string CiphertextMetaData::MarshalJSON() const {
  return "{\"IsNTT\":" + flagText(IsNTT) + ",\"IsMontgomery\":" + flagText(IsMontgomery) + "}";
}

void CiphertextMetaData::UnmarshalJSON(std::string_view data) { ciphertextFromJSON(parseJSON(data), *this); }
std::vector<uint8_t> CiphertextMetaData::MarshalBinary() const { return bytesOf(MarshalJSON()); }
void CiphertextMetaData::UnmarshalBinary(std::span<const uint8_t> d) { UnmarshalJSON(textOf(d)); }
int64_t CiphertextMetaData::WriteTo(buffer::Writer& w) const { return writeFixed(w, MarshalJSON(), BinarySize()); }
int64_t CiphertextMetaData::ReadFrom(buffer::Reader& r) { return readCanonical(r, *this, "CiphertextMetaData"); }

// ---------------------------------------------------------------- MetaData

bool MetaData::Equal(const MetaData& o) const {
  // The qualified names matter: a plain Equal would find this method again and recurse.
  return PlaintextMetaData::Equal(o) && CiphertextMetaData::Equal(o);
}

// The wrapper adds 44 characters to the two inner texts: 195 + 38 + 44 = 277.
std::string MetaData::MarshalJSON() const {
  return "{\"PlaintextMetaData\":" + PlaintextMetaData::MarshalJSON() +
         ",\"CiphertextMetaData\":" + CiphertextMetaData::MarshalJSON() + "}";
}

void MetaData::UnmarshalJSON(std::string_view data) {
  nlohmann::json j = parseJSON(data);
  PlaintextMetaData p = *this;
  CiphertextMetaData c = *this;
  plaintextFromJSON(member(j, "PlaintextMetaData", "MetaData"), p);
  ciphertextFromJSON(member(j, "CiphertextMetaData", "MetaData"), c);
  // Both halves have parsed by now, so an error in the second cannot leave the first already
  // replaced.
  static_cast<PlaintextMetaData&>(*this) = std::move(p);
  static_cast<CiphertextMetaData&>(*this) = c;
}

std::vector<uint8_t> MetaData::MarshalBinary() const { return bytesOf(MarshalJSON()); }
void MetaData::UnmarshalBinary(std::span<const uint8_t> d) { UnmarshalJSON(textOf(d)); }
int64_t MetaData::WriteTo(buffer::Writer& w) const { return writeFixed(w, MarshalJSON(), BinarySize()); }
int64_t MetaData::ReadFrom(buffer::Reader& r) { return readCanonical(r, *this, "MetaData"); }

}  // namespace zelkfhe::rlwe
