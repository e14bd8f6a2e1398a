// zelkfhe encrypt: one value of N bits into a ciphertext-vector file.
#include <cstdio>

#include "tool.h"

namespace zktool {

static const char* kHelp =
    "usage: zelkfhe encrypt --key FILE [--bits N] (--hex H | --bin B | --in-file F) --out FILE [--force]\n"
    "\n"
    "Encrypts one value of N bits with a public or a secret key file and writes\n"
    "it as a ciphertext vector (one value of width N). Bit i of the vector is\n"
    "bit i of the number (least significant first); the number is zero-extended\n"
    "to N bits and must fit in them.\n"
    "  --hex H      the number in hexadecimal, most significant digit first\n"
    "               (an optional 0x prefix; N defaults to 4 bits per digit)\n"
    "  --bin B      the number as 0s and 1s, most significant bit first\n"
    "               (N defaults to the number of digits)\n"
    "  --in-file F  the raw bytes of F: bit k of byte j is bit 8j+k\n"
    "               (N defaults to 8 bits per byte)\n"
    "  --bits N     1 to 16777216 (2^24; --in-file up to 2 MiB). Every bit is\n"
    "               one ciphertext: the output takes 8,543 bytes per bit for\n"
    "               set 0 (16,735 for set 1), and encrypting needs about 3.5\n"
    "               times that in memory (20,000 bits of set 0: 171 MB written,\n"
    "               588 MB of memory at the peak).\n"
    "  --force      replace FILE even when it holds a key (never done otherwise)\n";

// Bits of the number, least significant first (as many as the text holds).
static std::vector<bool> fromHex(std::string h) {
  // Only one prefix at the very start is dropped. A bare "0x" leaves an empty string and is
  // refused below.
  if (h.rfind("0x", 0) == 0 || h.rfind("0X", 0) == 0) h = h.substr(2);
  if (h.empty()) Usage("--hex: no digits");
  std::vector<bool> bits;
  // Digits are taken from the end, so the last one supplies bits 0 to 3. "1A" gives 0,1,0,1 for A
  // and then 1,0,0,0 for 1, which is 26. Leading zero digits still add four bits each to the
  // default width.
  for (size_t i = h.size(); i-- > 0;) {
    const char c = h[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      Usage(std::string("--hex: '") + c + "' is not a hexadecimal digit");
    }
    for (int k = 0; k < 4; k++) bits.push_back(((d >> k) & 1) != 0);
  }
  return bits;
}

static std::vector<bool> fromBin(const std::string& b) {
  if (b.empty()) Usage("--bin: no digits");
  std::vector<bool> bits;
  // Reading backwards puts the last character at bit 0: "110" becomes 0,1,1.
  for (size_t i = b.size(); i-- > 0;) {
    if (b[i] != '0' && b[i] != '1') Usage(std::string("--bin: '") + b[i] + "' is not 0 or 1");
    bits.push_back(b[i] == '1');
  }
  return bits;
}

static std::vector<bool> fromBytes(const Bytes& data) {
  std::vector<bool> bits;
  for (uint8_t byte : data) {
    // The bytes 01 80 set bit 0 and bit 15 of the 16 bits.
    for (int k = 0; k < 8; k++) bits.push_back(((byte >> k) & 1) != 0);
  }
  return bits;
}

// Whatever the source, the number becomes one bit vector, least significant first, which is then
// fitted to --bits. The arguments and the output location are dealt with before the key is loaded
// and the costly encryption starts. Each bit becomes one ciphertext at the same index, so the
// order of the vector is the order in the file.
int Encrypt(int argc, char** argv) {
  const Args a = Parse(argc, argv, {"key", "bits", "hex", "bin", "in-file", "out"}, {"force"});
  if (a.Flag("help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (!a.positional.empty()) Usage("unexpected argument '" + a.positional[0] + "'");
  const int sources = int(a.Has("hex")) + int(a.Has("bin")) + int(a.Has("in-file"));
  // The sum counts the sources given, so both none and two or more are refused.
  if (sources != 1) Usage("give exactly one of --hex, --bin, --in-file");
  const std::string keyPath = a.Required("key"), out = a.Required("out");
  const uint64_t maxBits = 1u << 24;
  // 0 stands for "no --bits given". It cannot clash with a real width, because the accepted range
  // starts at 1.
  const uint64_t nBits = a.Has("bits") ? ParseNumber("bits", a.Required("bits"), 1, maxBits) : 0;
  std::vector<bool> bits = a.Has("hex") ? fromHex(a.Required("hex"))
                           : a.Has("bin") ? fromBin(a.Required("bin"))
                                          : std::vector<bool>();
  if (a.Has("in-file")) {
    const Bytes raw = ReadFile(a.Required("in-file"));
    // The size is tested in bytes, 2^24 / 8 = 2097152, before the data is expanded to one element
    // per bit.
    if (raw.size() > maxBits / 8) Fail(a.Required("in-file") + ": too large (at most 2 MiB, 2^24 bits)");
    bits = fromBytes(raw);
  }
  if (nBits != 0) {
    // needed ends up one past the highest set bit, so leading zeros do not count: --hex 0F holds 8
    // bits but needs 4 and fits --bits 4. The number 0 needs no bits and fits every width. The
    // resize below therefore either cuts off zeros or appends them.
    size_t needed = bits.size();
    while (needed > 0 && !bits[needed - 1]) needed--;
    if (needed > nBits) {
      Usage("the number needs " + std::to_string(needed) + " bits, --bits " + std::to_string(nBits) +
            " is too few");
    }
    bits.resize(nBits, false);
  }
  // An empty --in-file without --bits ends up here, as empty hex and binary texts were refused
  // earlier. With --bits N the same empty file is encrypted as N zero bits.
  if (bits.empty()) Usage("no bits to encrypt (give --bits)");
  // Checked before the work: a key file at --out, an unwritable directory.
  OutputFile output(out, false, a.Flag("force"));

  Key key = LoadKey(keyPath, {KeyKind::Public, KeyKind::Secret});
  Handle enc;
  // Both kinds of key can encrypt, but the library has a separate constructor for each, so the
  // kind found in the file decides.
  Check(key.kind == KeyKind::Public ? zelkfhe_encryptor_new_pk(key.ctx.get(), key.key.get(), enc.out())
                                    : zelkfhe_encryptor_new_sk(key.ctx.get(), key.key.get(), enc.out()),
        "encryptor");
  // cts owns the ciphertexts, while hs only lists their raw handles for SaveVector. cts must
  // therefore stay alive until the vector is saved.
  std::vector<Handle> cts(bits.size());
  std::vector<size_t> hs(bits.size());
  for (size_t i = 0; i < bits.size(); i++) {
    Check(zelkfhe_encrypt_bool(enc.get(), bits[i], cts[i].out()), "encryption");
    hs[i] = cts[i].get();
  }
  SaveVector(output, hs, {static_cast<uint32_t>(bits.size())});
  return 0;
}

}  // namespace zktool
