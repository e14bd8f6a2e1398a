// zelkfhe decrypt: the values of a ciphertext-vector file, one per line.
#include <cstdio>

#include "tool.h"

namespace zktool {

static const char* kHelp =
    "usage: zelkfhe decrypt --key secret.key --in FILE [--bin]\n"
    "\n"
    "Decrypts every value of a ciphertext-vector file and prints one line per\n"
    "value: hexadecimal, most significant digit first, ceil(width/4) digits\n"
    "(--bin: width binary digits, most significant first).\n";

int Decrypt(int argc, char** argv) {
  const Args a = Parse(argc, argv, {"key", "in"}, {"bin"});
  if (a.Flag("help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (!a.positional.empty()) Usage("decrypt: unexpected argument '" + a.positional[0] + "'");
  const std::string keyPath = a.Required("key"), in = a.Required("in");
  const bool bin = a.Flag("bin");
  Key key = LoadKey(keyPath, {KeyKind::Secret});
  Vector v = LoadVector(in, key.ctx.get());
  CheckSameKeySet(in, v.keySet, keyPath, key.keySet);
  Handle dec;
  Check(zelkfhe_decryptor_new(key.ctx.get(), key.key.get(), dec.out()), "decryptor");
  std::string text;
  size_t at = 0;
  for (uint32_t w : v.widths) {
    std::vector<bool> bits(w);
    for (uint32_t i = 0; i < w; i++) {
      bool b = false;
      Check(zelkfhe_decrypt_bool(dec.get(), v.bits[at + i].get(), &b), "decryption");
      bits[i] = b;
    }
    at += w;
    if (bin) {
      for (uint32_t i = w; i-- > 0;) text += bits[i] ? '1' : '0';
    } else {
      for (uint32_t d = (w + 3) / 4; d-- > 0;) {
        int digit = 0;
        for (int k = 0; k < 4; k++) {
          const uint32_t i = 4 * d + static_cast<uint32_t>(k);
          if (i < w && bits[i]) digit |= 1 << k;
        }
        text += "0123456789abcdef"[digit];
      }
    }
    text += '\n';
  }
  std::fputs(text.c_str(), stdout);
  if (std::fflush(stdout) != 0) Fail("cannot write to standard output");
  return 0;
}

}  // namespace zktool
