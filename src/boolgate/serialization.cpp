/*
 * Turns keys, bit ciphertexts and encrypted integers into bytes and back. Keys and single
 * ciphertexts are encoded twice, first against a counter and then into memory of exactly the
 * counted size, so an encoder must yield the same number of bytes both times. Keys travel in an
 * envelope with a header and a checksum, ciphertexts without one. Readers take the parts in the
 * order the writers put them, check the decoded keys and ciphertexts against the parameter set,
 * and assign to the caller's object only at the end, so a failed read leaves it unchanged.
 */
#include "boolgate/serialization.h"

#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "boolgate/serialization_internal.h"
#include "core/rgsw/blindrot/keys.h"
#include "utils/buffer/object_stream.h"
#include "utils/buffer/reader.h"
#include "utils/buffer/stream.h"
#include "utils/buffer/writer.h"
#include "utils/errors.h"
#include "utils/sampling/blake2.h"
#include "utils/wipe.h"

namespace zelkfhe::boolgate {

namespace {

constexpr const char* fieldBlindRotationKeys = "BlindRotationKeys";
constexpr const char* fieldAutomorphismKeys = "AutomorphismKeys";
constexpr const char* typeRGSWArray = "[]rgsw.Ciphertext";
constexpr const char* typeGaloisKeyArray = "[]*rlwe.GaloisKey";
constexpr uint32_t maxPolyRows = 64;

// A writer that only counts: used to size the output exactly before writing.
class countingWriter final : public buffer::Writer {
 public:
  // Writers may fill the scratch directly; it may have held key material.
  ~countingWriter() override { utils::SecureWipe(std::span<uint8_t>(scratch_)); }
  int64_t Available() override { return static_cast<int64_t>(scratch_.size()); }
  // The same 64 KiB are offered on every call, so later bytes overwrite earlier ones; only the
  // count in n_ moves forward.
  std::span<uint8_t> AvailableBuffer() override { return scratch_; }
  void Flush() override {}
  // Counts p wherever it lies, whether the encoder filled the scratch or passes memory of its own.
  int64_t Write(std::span<const uint8_t> p) override {
    n_ += static_cast<int64_t>(p.size());
    return static_cast<int64_t>(p.size());
  }
  int64_t Count() const { return n_; }

 private:
  std::vector<uint8_t> scratch_ = std::vector<uint8_t>(1 << 16);
  int64_t n_ = 0;
};

// A writer into memory of a size known in advance: the whole free part is
// offered to encoders, so the bytes are encoded in place, never copied.
class spanWriter final : public buffer::Writer {
 public:
  explicit spanWriter(std::span<uint8_t> out) : out_(out) {}
  // Write refuses anything past the end, so n_ stays at or below the size and this difference
  // cannot wrap.
  int64_t Available() override { return static_cast<int64_t>(out_.size() - n_); }
  std::span<uint8_t> AvailableBuffer() override { return out_.subspan(n_); }
  void Flush() override {}
  int64_t Write(std::span<const uint8_t> p) override {
    // Compared with the free space rather than by adding to n_, so a huge p.size() cannot overflow
    // the test. It fires when the second pass writes more than the first one counted.
    if (p.size() > out_.size() - n_) throw Error("serialized size changed while writing");
    // Bytes that an encoder placed straight into AvailableBuffer() already start at out_ + n_ and
    // need no copy. Other bytes are moved there, and memmove allows for an overlap.
    if (!p.empty() && p.data() != out_.data() + n_) std::memmove(out_.data() + n_, p.data(), p.size());
    n_ += p.size();
    return static_cast<int64_t>(p.size());
  }
  size_t Count() const { return n_; }

 private:
  std::span<uint8_t> out_;
  size_t n_ = 0;
};

// Runs write twice: once to count, once into the memory allocate gives for
// exactly that size.
void marshalInto(const std::function<void(buffer::Writer&)>& write, const Allocate& allocate) {
  // An encoder that throws does so in this counting pass, before allocate is called.
  countingWriter cw;
  write(cw);
  const auto size = static_cast<size_t>(cw.Count());
  spanWriter sw(std::span<uint8_t>(allocate(size), size));
  write(sw);
  // The writer itself stops an excess; this catches a second pass that came out shorter and would
  // leave the tail of the memory unwritten.
  if (sw.Count() != size) throw Error("serialized size changed while writing");
}

// The bytes of MarshalBinaryInto(obj, …) as a vector.
template <class T>
std::vector<uint8_t> marshalToVector(const T& obj) {
  std::vector<uint8_t> out;
  // The callback runs once per object, so the pointer into out stays valid until the encoder is
  // done.
  MarshalBinaryInto(obj, [&out](size_t size) {
    out.resize(size);
    return out.data();
  });
  return out;
}

// ---- the key-file envelope (see serialization.h) ----

constexpr uint8_t envelopeMagic[4] = {'Z', 'K', 'K', 'F'};
constexpr uint16_t envelopeVersion = 2;
// The 32 bytes are magic (0-3), version (4-5), kind (6), a zero byte (7), identifier (8-23) and
// body size (24-31), with both numbers stored low byte first.
constexpr size_t envelopeHeader = 32;
constexpr size_t envelopeSum = 32;

// Hashes data into out, which must have room for envelopeSum bytes. The writer and ReadKeyInfo
// share it, so a change here makes existing key files fail their check.
void checksum(std::span<const uint8_t> data, std::span<uint8_t> out) {
  sampling::Blake2b h(static_cast<int>(envelopeSum));
  h.Write(data);
  h.Sum(out);
  h.Reset();  // its buffer held the last bytes of the key
}

// Writes the envelope of kind `kind` around the body that `body` writes,
// into memory of exactly the right size, then its checksum.
void marshalEnveloped(KeyFormat kind, const KeySetId& id, const std::function<void(buffer::Writer&)>& body,
                      const Allocate& allocate) {
  // The size is needed before any output exists: allocate wants the total, and the header stores
  // the body size ahead of the body.
  countingWriter cw;
  body(cw);
  const auto size = static_cast<size_t>(cw.Count());
  const size_t total = envelopeHeader + size + envelopeSum;
  uint8_t* p = allocate(total);
  // Clearing the header also sets byte 7 to zero, which ReadKeyInfo insists on.
  std::memset(p, 0, envelopeHeader);
  std::memcpy(p, envelopeMagic, 4);
  p[4] = static_cast<uint8_t>(envelopeVersion);
  p[5] = static_cast<uint8_t>(envelopeVersion >> 8);
  p[6] = static_cast<uint8_t>(kind);
  std::memcpy(p + 8, id.data(), id.size());
  // Low byte first: a body of 1000 bytes (0x3E8) is stored as E8 03 followed by six zero bytes.
  for (int i = 0; i < 8; i++) p[24 + i] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i));
  spanWriter sw(std::span<uint8_t>(p + envelopeHeader, size));
  body(sw);
  if (sw.Count() != size) throw Error("serialized size changed while writing");
  // Comes last because it covers the header and the finished body. With a body of 1000 bytes it
  // hashes bytes 0 to 1031 and fills bytes 1032 to 1063, for a total of 1064.
  checksum(std::span<const uint8_t>(p, envelopeHeader + size), std::span<uint8_t>(p + envelopeHeader + size, envelopeSum));
}

// Gives the words for the error in openEnvelope. The return after the switch serves Earlier and
// any value outside the enumeration.
const char* formatName(KeyFormat k) {
  switch (k) {
    case KeyFormat::SecretKey: return "a secret key";
    case KeyFormat::PublicKey: return "a public key";
    case KeyFormat::BootstrapKey: return "a bootstrap key";
    case KeyFormat::CompressedBootstrapKey: return "a compressed bootstrap key";
    case KeyFormat::Earlier: break;
  }
  return "an object of the earlier format";
}

// The body of data for a reader of `want` (one or two accepted kinds) and
// the envelope's identifier; data itself and the unknown identifier for the
// earlier format.
std::span<const uint8_t> openEnvelope(std::span<const uint8_t> data, std::initializer_list<KeyFormat> want,
                                      KeySetId& id, KeyFormat& kind) {
  // Both outputs are set before the first return, so data of the earlier format gives the caller
  // defined values too.
  id = KeySetId{};
  kind = KeyFormat::Earlier;
  // Without the magic the whole input is the body. Input shorter than 4 bytes also goes this way
  // and is left to the decoder to refuse.
  if (data.size() < 4 || std::memcmp(data.data(), envelopeMagic, 4) != 0) return data;
  // This checks length, checksum, version and kind, so the subtraction in the last line cannot
  // wrap and the body is known to be undamaged.
  KeyInfo info = ReadKeyInfo(data);
  kind = info.format;
  bool ok = false;
  for (KeyFormat k : want) ok = ok || k == kind;
  // Only the first accepted kind is named, so callers list the usual one first. A public key given
  // to the secret-key reader yields "holds a public key, not a secret key".
  if (!ok) throw Error(std::string("holds ") + formatName(kind) + ", not " + formatName(*want.begin()));
  id = info.id;
  return data.subspan(envelopeHeader, data.size() - envelopeHeader - envelopeSum);
}

// Runs f and puts prefix before the message of an exception it throws, so that a failure names the
// part it came from. A FatalError passes through unchanged. The return type is that of f, so
// callables returning nothing work as well.
template <class F>
auto wrap(const char* prefix, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const FatalError&) {
    throw;
  } catch (const std::exception& e) {
    throw Error::Wrap(prefix, e);
  }
}

// A reader consumes exactly its input: bytes after the object are refused.
void expectEnd(buffer::SpanReader& r) {
  if (r.Remaining() != 0) {
    throw Error(Sprintf("%lld unexpected bytes after the object", static_cast<long long>(r.Remaining())));
  }
}

void writeCiphertext(buffer::Writer& w, const Ciphertext& ct) {
  buffer::ObjectStreamWriter(w).Encode(TypeCiphertext, ct.Ct);
}

Ciphertext readCiphertext(buffer::Reader& r, const Parameters& params) {
  rlwe::Ciphertext c;
  buffer::ObjectStreamReader(r).Decode(TypeCiphertext, c);
  // The stream holds no identifier, so the ciphertext gets the unknown one, which SameKeySet
  // accepts beside any key set. The set number likewise comes from params, not from the input.
  Ciphertext ct(std::move(c), KeySetId{}, params.Set);
  CheckCiphertext(params, ct);
  return ct;
}

void writeBRK(buffer::Writer& w, const blindrot::MemBlindRotationEvaluationKeySet& brk) {
  // Checked before the record is set up, since the callbacks below dereference these pointers
  // without a test.
  for (const auto& k : brk.AutomorphismKeys) {
    if (!k) throw Error("automorphism key is nil");
  }
  buffer::ObjectStreamWriter::ArrayField fields[2];
  fields[0].name = fieldBlindRotationKeys;
  fields[0].arrayTypeName = typeRGSWArray;
  fields[0].elemTypeName = TypeRGSWCiphertext;
  fields[0].count = brk.BlindRotationKeys.size();
  // The callbacks hold brk by reference, which is sound because they are used only within the
  // EncodeRecord call at the end.
  fields[0].elemSize = [&brk](uint64_t i) { return brk.BlindRotationKeys[i].BinarySize(); };
  fields[0].writeElem = [&brk](uint64_t i, buffer::Writer& wr) { return brk.BlindRotationKeys[i].WriteTo(wr); };
  fields[1].name = fieldAutomorphismKeys;
  fields[1].arrayTypeName = typeGaloisKeyArray;
  fields[1].elemTypeName = TypeGaloisKey;
  fields[1].count = brk.AutomorphismKeys.size();
  fields[1].elemSize = [&brk](uint64_t i) { return brk.AutomorphismKeys[i]->BinarySize(); };
  fields[1].writeElem = [&brk](uint64_t i, buffer::Writer& wr) { return brk.AutomorphismKeys[i]->WriteTo(wr); };
  buffer::ObjectStreamWriter(w).EncodeRecord(TypeBlindRotationKeySet, fields);
}

// Reads the record written by writeBRK, with the same field names, types and order. Each begin
// callback settles the element count, and each readElem decodes one element and checks it at once,
// so a bad key stops the read early.
std::shared_ptr<blindrot::MemBlindRotationEvaluationKeySet> readBRK(buffer::Reader& r, const Parameters& params) {
  auto brk = std::make_shared<blindrot::MemBlindRotationEvaluationKeySet>();
  // One key per coefficient of the LWE ring: 512 for PN10QP27, 1024 for S128F64.
  const uint64_t wantKeys = static_cast<uint64_t>(params.N());
  const uint64_t wantAuto = static_cast<uint64_t>(blindrot::windowSize) + 1;
  buffer::ObjectStreamReader::ArrayField fields[2];
  fields[0].name = fieldBlindRotationKeys;
  fields[0].arrayTypeName = typeRGSWArray;
  fields[0].elemTypeName = TypeRGSWCiphertext;
  fields[0].begin = [&](uint64_t n) {
    // The count comes from the input, so it is compared before memory is sized by it.
    if (n != wantKeys) {
      throw Error(Sprintf("%llu blind-rotation keys, want %llu", static_cast<unsigned long long>(n),
                          static_cast<unsigned long long>(wantKeys)));
    }
    brk->BlindRotationKeys.resize(static_cast<size_t>(n));
  };
  fields[0].readElem = [&](uint64_t i, buffer::Reader& in, int64_t) {
    rgsw::Ciphertext& k = brk->BlindRotationKeys[static_cast<size_t>(i)];
    k.ReadFrom(in);
    checkBlindRotationKey(params, k);
  };
  fields[1].name = fieldAutomorphismKeys;
  fields[1].arrayTypeName = typeGaloisKeyArray;
  fields[1].elemTypeName = TypeGaloisKey;
  fields[1].begin = [&](uint64_t n) {
    if (n != wantAuto) {
      throw Error(Sprintf("%llu automorphism keys, want %llu", static_cast<unsigned long long>(n),
                          static_cast<unsigned long long>(wantAuto)));
    }
    brk->AutomorphismKeys.reserve(static_cast<size_t>(n));
  };
  fields[1].readElem = [&](uint64_t i, buffer::Reader& in, int64_t) {
    auto k = std::make_shared<rlwe::GaloisKey>();
    k->ReadFrom(in);
    // The check receives the index as well as the key, so an element is judged for the place it
    // takes in the list.
    checkAutomorphismKey(params, static_cast<size_t>(i), *k);
    // Appended rather than stored at i, so positions match the indices only when elements arrive
    // in ascending order.
    brk->AutomorphismKeys.push_back(std::move(k));
  };
  buffer::ObjectStreamReader(r).DecodeRecord(TypeBlindRotationKeySet, fields);
  return brk;
}

// Ties a member of BootstrapKey to its error prefixes and name, so that writer and reader walk one
// table and cannot disagree on the order.
struct namedPoly {
  ring::Poly BootstrapKey::*field;
  const char* serializeErr;
  const char* deserializeErr;
  const char* name;
};

// The order of the test polynomials in the bootstrap-key form.
constexpr namedPoly testPolys[] = {
    {&BootstrapKey::TestPolyAND, "serialize TestPolyAND: ", "deserialize TestPolyAND: ", "TestPolyAND"},
    {&BootstrapKey::TestPolyOR, "serialize TestPolyOR: ", "deserialize TestPolyOR: ", "TestPolyOR"},
    {&BootstrapKey::TestPolyNAND, "serialize TestPolyNAND: ", "deserialize TestPolyNAND: ", "TestPolyNAND"},
    {&BootstrapKey::TestPolyNOR, "serialize TestPolyNOR: ", "deserialize TestPolyNOR: ", "TestPolyNOR"},
    {&BootstrapKey::TestPolyXOR, "serialize TestPolyXOR: ", "deserialize TestPolyXOR: ", "TestPolyXOR"},
    {&BootstrapKey::TestPolyXNOR, "serialize TestPolyXNOR: ", "deserialize TestPolyXNOR: ", "TestPolyXNOR"},
    {&BootstrapKey::TestPolyID, "serialize TestPolyID: ", "deserialize TestPolyID: ", "TestPolyID"},
    {&BootstrapKey::TestPolyMAJORITY, "serialize TestPolyMAJORITY: ", "deserialize TestPolyMAJORITY: ",
     "TestPolyMAJORITY"},
};

}  // namespace

// Returns a default KeyInfo for data without the magic. Otherwise it verifies the whole envelope,
// which means hashing all of the data, and then reports kind and identifier without decoding the
// body.
KeyInfo ReadKeyInfo(std::span<const uint8_t> data) {
  KeyInfo info;
  if (data.size() < 4 || std::memcmp(data.data(), envelopeMagic, 4) != 0) return info;
  // At least 64 bytes are required, which keeps the subtraction in the size test below from
  // wrapping.
  if (data.size() < envelopeHeader + envelopeSum) throw Error("corrupted: the key file is truncated");
  const uint16_t version = static_cast<uint16_t>(data[4] | (data[5] << 8));
  uint64_t size = 0;
  for (int i = 0; i < 8; i++) size |= static_cast<uint64_t>(data[24 + i]) << (8 * i);
  // The announced size must match exactly: a file of 1064 bytes has to announce 1000. This also
  // bounds size before it is used as an offset.
  if (size != data.size() - envelopeHeader - envelopeSum) {
    throw Error(Sprintf("corrupted: the key file holds %llu bytes, its header announces %llu",
                        static_cast<unsigned long long>(data.size()),
                        static_cast<unsigned long long>(size + envelopeHeader + envelopeSum)));
  }
  uint8_t sum[envelopeSum];
  checksum(data.first(envelopeHeader + static_cast<size_t>(size)), sum);
  if (std::memcmp(sum, data.data() + envelopeHeader + size, envelopeSum) != 0) {
    throw Error("corrupted: the checksum does not match the contents");
  }
  // Checked after the checksum: a damaged header reads as corruption.
  if (version != envelopeVersion) throw Error(Sprintf("unsupported key format version %u", version));
  // The last valid kind byte. A kind added after CompressedBootstrapKey is refused until this
  // constant names it.
  constexpr auto lastKind = static_cast<uint8_t>(KeyFormat::CompressedBootstrapKey);
  if (data[6] < 1 || data[6] > lastKind || data[7] != 0) throw Error(Sprintf("unknown key kind %u", data[6]));
  info.format = static_cast<KeyFormat>(data[6]);
  std::memcpy(info.id.data(), data.data() + 8, info.id.size());
  return info;
}

// ---------------------------------------------------------------- building blocks

void serializeSecretKey(buffer::Writer& w, const rlwe::SecretKey& sk) {
  buffer::ObjectStreamWriter(w).Encode(TypeSecretKey, sk);
}

// Only decodes; callers check the result against its ring with checkSecretKeyOf.
rlwe::SecretKey deserializeSecretKey(buffer::Reader& r) {
  rlwe::SecretKey sk;
  buffer::ObjectStreamReader(r).Decode(TypeSecretKey, sk);
  return sk;
}

void serializePoly(buffer::Writer& w, const ring::Poly& p) {
  // The form is a 32-bit row count, then for each row a 32-bit length and its 64-bit words. One
  // row of 1024 words takes 4 + 4 + 8·1024 = 8200 bytes.
  if (p.Coeffs.size() > std::numeric_limits<uint32_t>::max()) throw Error("polynomial has too many rows");
  buffer::WriteUint32(w, static_cast<uint32_t>(p.Coeffs.size()));
  for (const ring::Row& row : p.Coeffs) {
    if (row.size() > std::numeric_limits<uint32_t>::max()) throw Error("polynomial row is too long");
    buffer::WriteUint32(w, static_cast<uint32_t>(row.size()));
    buffer::WriteUint64Slice(w, row.span());
  }
}

ring::Poly deserializePoly(buffer::Reader& r) {
  uint32_t rows = 0;
  buffer::ReadUint32(r, rows);
  // One row per modulus: far fewer than any forged count.
  if (rows > maxPolyRows) throw Error(Sprintf("polynomial row count %u is too large", rows));
  // Each row needs at least the 4 bytes of its length, hence the element size passed here, before
  // the vector is sized.
  buffer::CheckCount(r, rows, 4, "polynomial row count");
  std::vector<ring::Row> coeffs(rows);
  for (ring::Row& row : coeffs) {
    uint32_t n = 0;
    buffer::ReadUint32(r, n);
    buffer::CheckCount(r, n, 8, "polynomial row length");
    // An empty row has no words to read and keeps its default value.
    if (n == 0) continue;
    // The storage needs no clearing because the next read fills the whole row.
    row = ring::Row::Uninitialized(n);
    buffer::ReadUint64Slice(r, row.span());
  }
  return ring::Poly(std::move(coeffs));
}

// ---------------------------------------------------------------- SecretKey

void MarshalBinaryInto(const SecretKey& sk, const Allocate& allocate) {
  // Both pointers are tested before any encoding, since the body callback dereferences them.
  if (!sk.SKLWE) throw Error("serialize SKLWE: the key is nil");
  if (!sk.SKBR) throw Error("serialize SKBR: the key is nil");
  marshalEnveloped(KeyFormat::SecretKey, sk.Id, [&sk](buffer::Writer& w) {
    wrap("serialize SKLWE: ", [&] { serializeSecretKey(w, *sk.SKLWE); });
    wrap("serialize SKBR: ", [&] { serializeSecretKey(w, *sk.SKBR); });
  }, allocate);
}

std::vector<uint8_t> MarshalBinary(const SecretKey& sk) { return marshalToVector(sk); }

void UnmarshalBinary(SecretKey& sk, std::span<const uint8_t> data, const Parameters& params) {
  SecretKey out;
  KeyFormat kind;
  // One reader runs through the body, so SKLWE must be taken before SKBR, as they were written.
  buffer::SpanReader r(openEnvelope(data, {KeyFormat::SecretKey}, out.Id, kind));
  out.SKLWE = wrap("deserialize SKLWE: ", [&] {
    auto k = std::make_shared<const rlwe::SecretKey>(deserializeSecretKey(r));
    // Inside the wrapped callable, so a key of the wrong ring is reported with the same prefix as
    // a decoding failure.
    checkSecretKeyOf(params.paramsLWE, *k, "SKLWE");
    return k;
  });
  out.SKBR = wrap("deserialize SKBR: ", [&] {
    auto k = std::make_shared<const rlwe::SecretKey>(deserializeSecretKey(r));
    checkSecretKeyOf(params.paramsBR, *k, "SKBR");
    return k;
  });
  // Must precede the assignment, so that input with trailing bytes leaves sk as it was.
  expectEnd(r);
  sk = std::move(out);
}

// ---------------------------------------------------------------- PublicKey

void MarshalBinaryInto(const PublicKey& pk, const Allocate& allocate) {
  if (!pk.PKLWE) throw Error("serialize PKLWE: the key is nil");
  marshalEnveloped(KeyFormat::PublicKey, pk.Id, [&pk](buffer::Writer& w) {
    wrap("serialize PKLWE: ", [&] { buffer::ObjectStreamWriter(w).Encode(TypePublicKey, *pk.PKLWE); });
  }, allocate);
}

std::vector<uint8_t> MarshalBinary(const PublicKey& pk) { return marshalToVector(pk); }

void UnmarshalBinary(PublicKey& pk, std::span<const uint8_t> data, const Parameters& params) {
  KeySetId id;
  KeyFormat kind;
  buffer::SpanReader r(openEnvelope(data, {KeyFormat::PublicKey}, id, kind));
  PublicKey out = wrap("deserialize PKLWE: ", [&] {
    rlwe::PublicKey k;
    buffer::ObjectStreamReader(r).Decode(TypePublicKey, k);
    // The identifier comes from the envelope and is the unknown one for the earlier format.
    PublicKey p{std::make_shared<const rlwe::PublicKey>(std::move(k)), id};
    CheckPublicKey(params, p);
    return p;
  });
  expectEnd(r);
  pk = std::move(out);
}

// ---------------------------------------------------------------- Ciphertext

void MarshalBinaryInto(const Ciphertext& ct, const Allocate& allocate) {
  // No envelope is written, so the ciphertext's identifier is not stored and does not survive a
  // round trip.
  marshalInto([&ct](buffer::Writer& w) { writeCiphertext(w, ct); }, allocate);
}

std::vector<uint8_t> MarshalBinary(const Ciphertext& ct) { return marshalToVector(ct); }

void UnmarshalBinary(Ciphertext& ct, std::span<const uint8_t> data, const Parameters& params) {
  buffer::SpanReader r(data);
  Ciphertext c = readCiphertext(r, params);
  expectEnd(r);
  ct = std::move(c);
}

// ---------------------------------------------------------------- BootstrapKey

void MarshalBinaryInto(const BootstrapKey& bsk, const Allocate& allocate) {
  // The cast also yields null for a null BRK, so a missing key set and one of another type meet
  // the same error.
  auto brk = std::dynamic_pointer_cast<const blindrot::MemBlindRotationEvaluationKeySet>(bsk.BRK);
  if (!brk) throw Error("serialize BRK: the key set is not an in-memory key set");
  marshalEnveloped(KeyFormat::BootstrapKey, bsk.Id, [&](buffer::Writer& w) {
    wrap("serialize BRK: ", [&] { writeBRK(w, *brk); });
    // The test polynomials follow BRK in the order of testPolys, and the reader walks the same
    // table.
    for (const namedPoly& np : testPolys) wrap(np.serializeErr, [&] { serializePoly(w, bsk.*np.field); });
    wrap("serialize KSK: ", [&] {
      // The presence byte is 1 when a key-switching key follows and 0 when there is none.
      // UnmarshalBinary refuses a key written with 0.
      buffer::WriteUint8(w, bsk.KSK ? 1 : 0);
      if (bsk.KSK) buffer::ObjectStreamWriter(w).Encode(TypeEvaluationKey, *bsk.KSK);
    });
  }, allocate);
}

std::vector<uint8_t> MarshalBinary(const BootstrapKey& bsk) { return marshalToVector(bsk); }

void MarshalBinaryCompressedInto(const BootstrapKey& bsk, const Allocate& allocate) {
  if (!bsk.HasSeeds()) {
    throw Error("the seeds of the key's masks are unknown (it was read in full form): only the full form can be written");
  }
  marshalEnveloped(KeyFormat::CompressedBootstrapKey, bsk.Id,
                   [&](buffer::Writer& w) { writeCompressedBootstrapKey(w, bsk); }, allocate);
}

std::vector<uint8_t> MarshalBinaryCompressed(const BootstrapKey& bsk) {
  // marshalToVector would call the full-form writer, so the compressed one gets its own vector
  // here.
  std::vector<uint8_t> out;
  MarshalBinaryCompressedInto(bsk, [&out](size_t size) {
    out.resize(size);
    return out.data();
  });
  return out;
}

void UnmarshalBinary(BootstrapKey& bsk, std::span<const uint8_t> data, const Parameters& params) {
  KeySetId id;
  KeyFormat kind;
  const std::span<const uint8_t> body =
      openEnvelope(data, {KeyFormat::BootstrapKey, KeyFormat::CompressedBootstrapKey}, id, kind);
  // Only the compressed kind branches off. Full-form keys and data of the earlier format, whose
  // identifier is unknown, both continue below.
  if (kind == KeyFormat::CompressedBootstrapKey) {
    buffer::SpanReader r(body);
    BootstrapKey out = readCompressedBootstrapKey(r, params);
    expectEnd(r);
    // The body reader is not given the identifier, so it is set from the envelope here.
    out.Id = id;
    bsk = std::move(out);
    return;
  }
  buffer::SpanReader r(body);
  BootstrapKey out;
  // SetTestPolynomials receives nothing but out, so the parameters must be in place before it is
  // called.
  out.params = params;
  out.Id = id;
  out.BRK = wrap("deserialize BRK: ", [&] { return readBRK(r, params); });
  // The stored test polynomials are checked and then replaced by those of
  // the parameter set: they are public functions of it, and a key written by
  // an earlier release carries narrower decision margins.
  for (const namedPoly& np : testPolys) {
    wrap(np.deserializeErr, [&] {
      // Although p is dropped after the check, it has to be read to bring the reader to the next
      // part and finally to the KSK.
      ring::Poly p = deserializePoly(r);
      checkTestPoly(params, p, np.name);
    });
  }
  SetTestPolynomials(out);
  out.KSK = wrap("deserialize KSK: ", [&]() -> std::shared_ptr<const rlwe::EvaluationKey> {
    uint8_t present = 0;
    buffer::ReadUint8(r, present);
    // Without it no gate can bootstrap: such a key is refused where it enters.
    if (present == 0) throw Error("the key-switching key is absent");
    if (present != 1) throw Error("invalid presence byte");
    rlwe::EvaluationKey k;
    buffer::ObjectStreamReader(r).Decode(TypeEvaluationKey, k);
    // Checked before the key becomes shared and const, while a failure still leaves bsk untouched.
    checkKeySwitchingKey(params, k);
    return std::make_shared<const rlwe::EvaluationKey>(std::move(k));
  });
  expectEnd(r);
  bsk = std::move(out);
}

// ---------------------------------------------------------------- BitCiphertext

std::vector<uint8_t> MarshalBinary(const BitCiphertext& ct) {
  std::vector<std::vector<uint8_t>> bits;
  bits.reserve(ct.Bits().size());
  // The header takes 5 bytes, 4 for the bit count and 1 for the type code. Each bit adds a 4-byte
  // length and its data, so four bits of 1000 bytes each give 5 + 4·1004 = 4021.
  int64_t total = 5;
  for (size_t i = 0; i < ct.Bits().size(); i++) {
    // The string from Sprintf lives until the end of the full expression, so the prefix is still
    // valid if wrap uses it.
    bits.push_back(wrap(Sprintf("bit %d: ", static_cast<int>(i)).c_str(), [&] { return MarshalBinary(ct.Bits()[i]); }));
    // The length is stored in 32 bits, so a larger value would be cut off.
    if (bits.back().size() > std::numeric_limits<uint32_t>::max()) throw Error("bit ciphertext too large");
    total += 4 + static_cast<int64_t>(bits.back().size());
  }
  buffer::Buffer b = buffer::NewBufferSize(total);
  // The header takes NumBits(), while the loop below writes Bits(). The two must agree, because
  // the reader expects exactly as many bits as the header says.
  buffer::WriteUint32(b, static_cast<uint32_t>(ct.NumBits()));
  buffer::WriteUint8(b, ct.Type().Value());
  for (const auto& bytes : bits) {
    buffer::WriteUint32(b, static_cast<uint32_t>(bytes.size()));
    b.Write(bytes);
  }
  return b.TakeBytes();
}

void UnmarshalBinary(BitCiphertext& ct, std::span<const uint8_t> data, const Parameters& params) {
  buffer::SpanReader r(data);
  uint32_t numBits = 0;
  uint8_t type = 0;
  buffer::ReadUint32(r, numBits);
  buffer::ReadUint8(r, type);
  // The count is cast to int at the end, so larger values are refused first.
  if (numBits > static_cast<uint32_t>(std::numeric_limits<int>::max())) throw Error("too many bits");
  // Each bit needs at least its 4-byte length, so a count the remaining input cannot hold is
  // refused before the loop.
  buffer::CheckCount(r, numBits, 4, "bit count");
  // Grows with the bits actually read, never ahead of the input.
  std::vector<Ciphertext> bits;
  for (uint32_t i = 0; i < numBits; i++) {
    uint32_t n = 0;
    buffer::ReadUint32(r, n);
    buffer::CheckCount(r, n, 1, "bit length");
    // The reader started at the front of data, so its offset indexes data directly. For the first
    // bit it is 9, after 5 header bytes and 4 length bytes. Discard then steps over the bytes
    // taken.
    const std::span<const uint8_t> bytes = data.subspan(static_cast<size_t>(r.Offset()), n);
    r.Discard(n);
    Ciphertext c;
    // This overload demands that its input is used up, so each bit must fill its announced length
    // exactly.
    wrap(Sprintf("bit %d: ", static_cast<int>(i)).c_str(), [&] { UnmarshalBinary(c, bytes, params); });
    bits.push_back(std::move(c));
  }
  expectEnd(r);
  ct = BitCiphertext(std::move(bits), static_cast<int>(numBits), FheUintType(type));
}

CompactCiphertext ToCompact(const BitCiphertext& ct) {
  CompactCiphertext c;
  // Data already contains the bit count and type code; the two fields below repeat them so that
  // users need not parse the header.
  c.Data = MarshalBinary(ct);
  c.NumBits = ct.NumBits();
  c.Type = ct.Type();
  return c;
}

}  // namespace zelkfhe::boolgate
