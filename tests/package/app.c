/* A downstream program of an installed zelkfhe: one bootstrapped AND of two
 * public-key encryptions, and a byte ciphertext through its byte form.
 * Exits 0 when every result decrypts to the plain answer. */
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
  char* version = zelkfhe_version();
  int ok = out && v == 0xa5 && low;
  printf("zelkfhe %s: 1 AND 1 = %d, byte 0x%02x, bit 0 = %d: %s\n", version ? version : "?", out, v, low,
         ok ? "ok" : "WRONG");
  zelkfhe_bytes_free((uint8_t*)version);
  zelkfhe_context_free(ctx); /* the other handles die with the process */
  return ok ? 0 : 1;
}
