// zelkfhe decrypt: the values of a ciphertext-vector file, one per line.
#include <cstdio>

#include "tool.h"

namespace zktool {

static const char* kHelp =
    "usage: zelkfhe decrypt --key secret.key --in FILE [--bin | --dec]\n"
    "\n"
    "Decrypts every value of a ciphertext-vector file and prints one line per\n"
    "value: hexadecimal, most significant digit first, ceil(width/4) digits\n"
    "(--bin: width binary digits, most significant first; --dec: the unsigned\n"
    "number in decimal, without leading zeros).\n";

// The unsigned number of the bits (least significant first) in decimal.
static std::string decimal(const std::vector<bool>& bits) {
  // The limb count is rounded up, so 33 bits take two limbs and a value of width 0 takes none.
  std::vector<uint32_t> limbs((bits.size() + 31) / 32, 0);  // base 2^32, least significant first
  for (size_t i = 0; i < bits.size(); i++) {
    if (bits[i]) limbs[i / 32] |= uint32_t{1} << (i % 32);
  }
  std::string out;
  while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  // Traced for 2^32, limbs {0, 1}: the first round leaves limbs {4} and remainder 294967296, the
  // second leaves no limbs and remainder 4. The digits come out last one first, hence the reversal
  // at the end.
  while (!limbs.empty()) {  // divide by 10^9, the remainder gives nine digits
    uint64_t rem = 0;
    for (size_t k = limbs.size(); k-- > 0;) {
      // rem stays below 10^9, so the shifted value fits in 64 bits and the quotient fits back into
      // one 32-bit limb.
      const uint64_t cur = (rem << 32) | limbs[k];
      limbs[k] = static_cast<uint32_t>(cur / 1000000000u);
      rem = cur % 1000000000u;
    }
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
    // While limbs remain, the group is padded to nine digits, because its zeros lie inside the
    // number. The top group stops when rem runs out, which keeps leading zeros away.
    for (int d = 0; d < 9 && (rem != 0 || !limbs.empty()); d++) {
      out += static_cast<char>('0' + rem % 10);
      rem /= 10;
    }
  }
  if (out.empty()) return std::string(1, '0');
  return std::string(out.rbegin(), out.rend());
}

// The key is loaded first because the vector is read in the key's context and parameter set. All
// lines are gathered in text and written after the loop, so nothing is printed before the last bit
// has been decrypted.
int Decrypt(int argc, char** argv) {
  const Args a = Parse(argc, argv, {"key", "in"}, {"bin", "dec"});
  if (a.Flag("help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (!a.positional.empty()) Usage("unexpected argument '" + a.positional[0] + "'");
  const std::string keyPath = a.Required("key"), in = a.Required("in");
  const bool bin = a.Flag("bin"), inDecimal = a.Flag("dec");
  if (bin && inDecimal) Usage("give at most one of --bin and --dec");
  Key key = LoadKey(keyPath, {KeyKind::Secret});
  Vector v = LoadVector(in, key.ctx.get(), key.set, keyPath);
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
    // v.bits is flat over all values: with widths 8 and 4, the second value is read from indexes 8
    // to 11.
    at += w;
    if (inDecimal) {
      text += decimal(bits);
    } else if (bin) {
      for (uint32_t i = w; i-- > 0;) text += bits[i] ? '1' : '0';
    } else {
      // A width that is no multiple of 4 leaves the top digit partly filled: for width 6, digit 1
      // covers bits 4 to 7, and bits 6 and 7 count as 0.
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
  // Standard output is buffered, so a write error may show up only when it is flushed.
  if (std::fflush(stdout) != 0) Fail("cannot write to standard output");
  return 0;
}

}  // namespace zktool
