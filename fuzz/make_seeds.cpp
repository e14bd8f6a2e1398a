// Writes the seed corpora of the fuzz targets into <dir>/<target>/: valid
// objects of the first parameter set made through the C interface (a
// bootstrap key only as prefixes: a whole one is too large to mutate), and
// small object streams for the framing reader.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "utils/buffer/object_stream.h"
#include "utils/buffer/stream.h"
#include "utils/buffer/writer.h"
#include "zelkfhe.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Ends the process with status 1 on a non-zero code, so callers go on without testing results.
// Seeds written before a failure stay on disk.
void check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "make_seeds: %s failed (%d)\n", what, rc);
    std::exit(1);
  }
}

// Fits every serializer of this one signature: the malloc'd buffer is copied into a vector and
// released here, so callers have nothing to free.
Bytes take(int (*f)(size_t, uint8_t**, size_t*), size_t h) {
  uint8_t* p = nullptr;
  size_t n = 0;
  check(f(h, &p, &n), "serialize");
  Bytes b(p, p + n);
  zelkfhe_bytes_free(p);
  return b;
}

// Writes at most max bytes, which is how the prefix seeds are cut: with max 4096 a longer object
// leaves its first 4096 bytes, and a shorter one is written whole. An existing file of that name
// is replaced.
void put(const std::filesystem::path& dir, const std::string& name, const Bytes& b, size_t max = SIZE_MAX) {
  std::filesystem::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(std::min(max, b.size())));
  if (!f) {
    std::fprintf(stderr, "make_seeds: cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
}

// Encodes one record of two array fields, the first with elements of 3 and 1 bytes, the second
// with a single element of 2 bytes.
Bytes smallRecord() {
  using namespace zelkfhe::buffer;
  const std::vector<Bytes> xs = {{1, 2, 3}, {4}}, ys = {{5, 6}};
  const std::vector<Bytes>* vs[2] = {&xs, &ys};
  const char* names[2] = {"BlindRotationKeys", "AutomorphismKeys"};
  const char* arrays[2] = {"[]rgsw.Ciphertext", "[]*rlwe.GaloisKey"};
  const char* elems[2] = {"rgsw.Ciphertext", "rlwe.GaloisKey"};
  ObjectStreamWriter::ArrayField fields[2];
  for (int f = 0; f < 2; f++) {
    const std::vector<Bytes>& v = *vs[f];
    fields[f].name = names[f];
    fields[f].arrayTypeName = arrays[f];
    fields[f].elemTypeName = elems[f];
    fields[f].count = v.size();
    // The callbacks run only in EncodeRecord, after this loop has ended. Capturing v by reference
    // still works because it refers to xs or ys, which live until the function returns.
    fields[f].elemSize = [&v](uint64_t i) { return static_cast<int64_t>(v[i].size()); };
    fields[f].writeElem = [&v](uint64_t i, Writer& w) { return WriteUint8Slice(w, v[i]); };
  }
  Bytes out;
  BufferedWriter w(out);
  ObjectStreamWriter(w).EncodeRecord("blindrot.MemBlindRotationEvaluationKeySet", fields);
  // Must come before the return, or bytes still held in the writer would be missing from out.
  w.Flush();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  size_t ctx = 0, sk = 0, pk = 0, bsk = 0, enc = 0, t = 0, f = 0;
  // Must be the set that the fuzz targets' shared context uses, since the readers refuse objects
  // of another set with -7.
  check(zelkfhe_context_new(ZELKFHE_PARAMS_PN10QP27, &ctx), "context");
  check(zelkfhe_keygen_all(ctx, &sk, &pk, &bsk), "keygen");
  check(zelkfhe_encryptor_new_pk(ctx, pk, &enc), "encryptor");
  check(zelkfhe_encrypt_bool(enc, true, &t), "encrypt");
  check(zelkfhe_encrypt_bool(enc, false, &f), "encrypt");
  // Keys whole (envelope and checksum) and as their bare bodies (the earlier
  // format, where mutations reach the key readers past the checksum).
  const auto body = [](const Bytes& b) { return Bytes(b.begin() + 32, b.end() - 32); };
  const Bytes skBytes = take(zelkfhe_secretkey_serialize, sk), pkBytes = take(zelkfhe_publickey_serialize, pk);
  put(dir / "secretkey", "sk", skBytes);
  put(dir / "secretkey", "sk_body", body(skBytes));
  put(dir / "publickey", "pk", pkBytes);
  put(dir / "publickey", "pk_body", body(pkBytes));
  const Bytes ct = take(zelkfhe_ciphertext_serialize, t);
  put(dir / "ciphertext", "true", ct);
  put(dir / "ciphertext", "false", take(zelkfhe_ciphertext_serialize, f));
  size_t byte = 0;
  // 0xa5 is 10100101 in binary, so the byte holds encryptions of both bit values.
  check(zelkfhe_encrypt_byte(enc, 0xa5, &byte), "encrypt_byte");
  put(dir / "byteciphertext", "a5", take(zelkfhe_byte_ciphertext_serialize, byte));
  const Bytes key = body(take(zelkfhe_bootstrapkey_serialize, bsk));
  put(dir / "bootstrapkey", "prefix4k", key, 4096);
  put(dir / "bootstrapkey", "prefix64k", key, 65536);
  // The compressed-key target adds its own envelope, with length and checksum computed over its
  // input, so its seeds must be bare bodies. A cut prefix therefore still gets past the checksum.
  const Bytes compressed = body(take(zelkfhe_bootstrapkey_serialize_compressed, bsk));
  put(dir / "bootstrapkey_compressed", "prefix4k", compressed, 4096);
  put(dir / "bootstrapkey_compressed", "prefix64k", compressed, 65536);
  put(dir / "object_stream", "ciphertext", ct);
  put(dir / "object_stream", "record", smallRecord());
  put(dir / "object_stream", "bootstrapkey", key, 8192);
  {
    const size_t bits[3] = {t, f, t};
    // The widths must sum to the 3 bits passed. Value 0 is the single bit 1; value 1 takes the
    // bits 0, 1, least significant first, and so is 2.
    const uint32_t widths[2] = {1, 2};
    uint8_t* p = nullptr;
    size_t n = 0;
    check(zelkfhe_vector_serialize(bits, 3, widths, 2, &p, &n), "vector");
    const Bytes v(p, p + n);
    zelkfhe_bytes_free(p);
    put(dir / "vector", "three_bits", v);
    put(dir / "vector", "header", v, 24);
  }
  // Copies up to but not including the terminating NUL, so the seeds hold text only.
  const auto text = [](const char* s) { return Bytes(s, s + std::strlen(s)); };
  // Adds two 2-bit values modulo 4: wires 0-1 and 2-3 are the inputs, 4 is the carry, and 6-7 are
  // the sum. For 1 + 1, wires 0 and 2 are 1, so wire 4 is 1, wire 6 is 0 and wire 7 is 1, giving
  // 2.
  put(dir / "circuit", "adder2",
      text("4 8\n2 2 2\n1 2\n\n2 1 0 2 4 AND\n2 1 1 3 5 XOR\n2 1 0 2 6 XOR\n2 1 5 4 7 XOR\n"));
  // The MAND line packs two ANDs: wire 7 is 0 AND 2, wire 8 is 1 AND 3. The one output value is 3
  // bits wide, on wires 18 to 20.
  put(dir / "circuit", "every_op",
      text("14 21\n2 2 2\n1 3\n\n1 1 1 4 EQ\n1 1 0 5 INV\n1 1 5 6 EQW\n4 2 0 1 2 3 7 8 MAND\n"
           "2 1 7 8 9 OR\n2 1 9 4 10 NAND\n2 1 10 2 11 NOR\n2 1 11 3 12 XNOR\n3 1 12 6 0 13 MUX\n"
           "3 1 13 1 2 14 MAJ\n3 1 14 3 13 15 AND3\n3 1 15 14 1 18 OR3\n2 1 15 9 19 XOR\n"
           "2 1 3 15 20 AND\n"));
  // BLIF bodies (the fuzz target puts a .model line before them).
  put(dir / "blif", "adder2",
      text(".inputs a[0] a[1] b[0] b[1]\n.outputs s[0] s[1] c\n.subckt XOR A=a[0] B=b[0] Y=s[0]\n"
           ".subckt AND A=a[0] B=b[0] Y=k\n.names a[1] b[1] k s[1]\n100 1\n010 1\n001 1\n111 1\n"
           ".subckt MAJ A=a[1] B=b[1] C=k Y=c\n.end\n"));
  // The cover of g lists where it is 0, so g is NOT(x AND y), while the cover of f lists where it
  // is 1. Nothing reads u, which gives the parser a gate to drop.
  put(dir / "blif", "covers",
      text("# every kind of statement\n.inputs x y z \\\n w\n.outputs f g h one\n.names x y z w f\n1-0- 1\n"
           "-11- 1\n0001 1\n.names x y g\n11 0\n.names one\n1\n.conn g h2\n"
           ".subckt MUX S=x A=h2 B=f Y=h\n.subckt ANDNOT A=y B=z Y=u\n.attr a b\n.end\n"));
  // The size printed is that of the body, 64 bytes less than the serialized key with its header
  // and checksum.
  std::printf("seeds written to %s (bootstrap key %zu bytes)\n", dir.c_str(), key.size());
  return 0;
}
