/* A downstream program of an installed zelkfhe: one bootstrapped AND of two
 * public-key encryptions, a byte ciphertext through its byte form, and a
 * circuit parsed, partitioned (the graph partitioner's library must link)
 * and evaluated. Exits 0 when every result decrypts to the plain answer. */
#include <stdio.h>

#include <zelkfhe.h>

#define CHECK(call)                                              \
  do {                                                           \
    int rc_ = (call);                                            \
    if (rc_ != ZELKFHE_OK) {                                     \
      fprintf(stderr, "%s failed: %d\n", #call, rc_);            \
      return 1;                                                  \
    }                                                            \
  } while (0)

int main(void) {
  size_t ctx, sk, pk, bsk, enc, dec, ev, x, y, r, byte, back, bit;
  bool out = false;
  uint8_t v = 0;
  uint8_t* data = NULL;
  size_t length = 0;
  CHECK(zelkfhe_context_new(ZELKFHE_PARAMS_PN10QP27, &ctx));
  CHECK(zelkfhe_keygen_all(ctx, &sk, &pk, &bsk));
  CHECK(zelkfhe_encryptor_new_pk(ctx, pk, &enc));
  CHECK(zelkfhe_decryptor_new(ctx, sk, &dec));
  CHECK(zelkfhe_evaluator_new(ctx, bsk, 0, &ev));
  CHECK(zelkfhe_encrypt_bool(enc, true, &x));
  CHECK(zelkfhe_encrypt_bool(enc, true, &y));
  CHECK(zelkfhe_and(ev, x, y, &r));
  CHECK(zelkfhe_decrypt_bool(dec, r, &out));
  CHECK(zelkfhe_encrypt_byte(enc, 0xa5, &byte));
  CHECK(zelkfhe_byte_ciphertext_serialize(byte, &data, &length));
  CHECK(zelkfhe_byte_ciphertext_deserialize(ctx, data, length, &back));
  zelkfhe_bytes_free(data);
  CHECK(zelkfhe_decrypt_byte(dec, back, &v));
  CHECK(zelkfhe_byte_ciphertext_bit(back, 0, &bit));
  bool low = false;
  CHECK(zelkfhe_decrypt_bool(dec, bit, &low));
  /* A 2-bit adder (sum mod 4) of x = 3 and y = 2: 1 = 0b01. */
  static const char adder[] = "4 8\n2 2 2\n1 2\n\n2 1 1 3 4 XOR\n2 1 0 2 5 AND\n2 1 0 2 6 XOR\n2 1 4 5 7 XOR\n";
  size_t circ, nGates = 0, ins[4], sums[2];
  CHECK(zelkfhe_circuit_parse(adder, sizeof adder - 1, &circ));
  CHECK(zelkfhe_circuit_describe(circ, NULL, NULL, &nGates, NULL, NULL, NULL));
  uint32_t owner[16];
  if (nGates == 0 || nGates > 16) return 1;
  CHECK(zelkfhe_circuit_partition(circ, 2, owner, nGates));
  for (int i = 0; i < 4; i++) CHECK(zelkfhe_encrypt_bool(enc, (0xb >> i) & 1, &ins[i])); /* x = 0b11, y = 0b10 */
  CHECK(zelkfhe_circuit_eval(bsk, circ, ins, 4, sums, 2, 1, NULL, NULL));
  bool s0 = true, s1 = true;
  CHECK(zelkfhe_decrypt_bool(dec, sums[0], &s0));
  CHECK(zelkfhe_decrypt_bool(dec, sums[1], &s1));
  char* version = zelkfhe_version();
  int ok = out && v == 0xa5 && low && s0 && !s1;
  printf("zelkfhe %s: 1 AND 1 = %d, byte 0x%02x, bit 0 = %d, 3 + 2 mod 4 = %d: %s\n", version ? version : "?", out, v,
         low, s0 + 2 * s1, ok ? "ok" : "WRONG");
  zelkfhe_bytes_free((uint8_t*)version);
  zelkfhe_context_free(ctx); /* the other handles die with the process */
  return ok ? 0 : 1;
}
