// Arbitrary bytes through the object-stream reader, read both as a binary
// value and as a record of two arrays; whatever is read must survive a write
// and a second read unchanged.
#include <cstdlib>
#include <span>
#include <vector>

#include "utils/buffer/object_stream.h"
#include "utils/buffer/reader.h"
#include "utils/buffer/stream.h"
#include "utils/buffer/writer.h"
#include "utils/errors.h"

using namespace zelkfhe;
using namespace zelkfhe::buffer;

namespace {

using Bytes = std::vector<uint8_t>;

// Returns false for input the reader rejects. The out buffer may then hold a partial body, so
// callers look at it only after true.
bool decodeBinary(std::span<const uint8_t> in, Bytes& out) {
  try {
    SpanReader r(in);
    ObjectStreamReader(r).DecodeBinary("rlwe.Ciphertext", [&out](Reader& body, int64_t size) {
      ReadSliceGrow(body, out, static_cast<uint64_t>(size));
    });
    return true;
  } catch (const Error&) {
    // Only the library's Error counts as a rejection; an exception of another type is not caught
    // here and ends the run.
    return false;
  }
}

// Slot 0 of out receives the blind-rotation elements and slot 1 the automorphism elements, each
// kept as raw bytes without parsing the key inside.
bool decodeRecord(std::span<const uint8_t> in, std::vector<Bytes> (&out)[2]) {
  const char* names[2] = {"BlindRotationKeys", "AutomorphismKeys"};
  const char* arrays[2] = {"[]rgsw.Ciphertext", "[]*rlwe.GaloisKey"};
  const char* elems[2] = {"rgsw.Ciphertext", "rlwe.GaloisKey"};
  ObjectStreamReader::ArrayField fields[2];
  for (int f = 0; f < 2; f++) {
    fields[f].name = names[f];
    fields[f].arrayTypeName = arrays[f];
    fields[f].elemTypeName = elems[f];
    // The slots must exist before readElem indexes them, so begin sizes the array from the
    // announced count. With a count of 3, elements 0 to 2 are valid and start empty.
    fields[f].begin = [&out, f](uint64_t n) { out[f].assign(static_cast<size_t>(n), Bytes()); };
    fields[f].readElem = [&out, f](uint64_t i, Reader& r, int64_t size) {
      ReadSliceGrow(r, out[f][static_cast<size_t>(i)], static_cast<uint64_t>(size));
    };
  }
  try {
    SpanReader r(in);
    ObjectStreamReader(r).DecodeRecord("blindrot.MemBlindRotationEvaluationKeySet", fields);
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  Bytes value;
  if (decodeBinary(in, value)) {
    Bytes again;
    BufferedWriter w(again);
    ObjectStreamWriter(w).EncodeBinary("rlwe.Ciphertext", static_cast<int64_t>(value.size()),
                                       [&value](Writer& wr) { return WriteUint8Slice(wr, value); });
    // Flush before reading the buffer back, because the writer may still hold bytes.
    w.Flush();
    Bytes back;
    // The decoded values are compared, not the streams, so the input itself need not match the
    // bytes the writer produces.
    if (!decodeBinary(again, back) || back != value) std::abort();
  }
  std::vector<Bytes> rec[2];
  if (decodeRecord(in, rec)) {
    Bytes again;
    BufferedWriter w(again);
    const char* names[2] = {"BlindRotationKeys", "AutomorphismKeys"};
    const char* arrays[2] = {"[]rgsw.Ciphertext", "[]*rlwe.GaloisKey"};
    const char* elems[2] = {"rgsw.Ciphertext", "rlwe.GaloisKey"};
    ObjectStreamWriter::ArrayField fields[2];
    for (int f = 0; f < 2; f++) {
      fields[f].name = names[f];
      fields[f].arrayTypeName = arrays[f];
      fields[f].elemTypeName = elems[f];
      fields[f].count = rec[f].size();
      // The index f is captured by value because EncodeRecord calls these functions after the loop
      // has ended; rec is captured by reference and outlives the call.
      fields[f].elemSize = [&rec, f](uint64_t i) { return static_cast<int64_t>(rec[f][i].size()); };
      fields[f].writeElem = [&rec, f](uint64_t i, Writer& wr) { return WriteUint8Slice(wr, rec[f][i]); };
    }
    ObjectStreamWriter(w).EncodeRecord("blindrot.MemBlindRotationEvaluationKeySet", fields);
    w.Flush();
    std::vector<Bytes> back[2];
    // Each array is compared on its own, so a changed count, element length or byte, or an element
    // moved between arrays, aborts.
    if (!decodeRecord(again, back) || back[0] != rec[0] || back[1] != rec[1]) std::abort();
  }
  return 0;
}
