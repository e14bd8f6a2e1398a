/*
 * zelkfhe demo: add and compare two encrypted 8-bit numbers.
 *
 *   demo [a] [b] [paramset]     (defaults: 23 200 0)
 *
 * Creates a context, makes a key family, encrypts the bits of a and b,
 * computes a + b with a ripple-carry adder and the comparisons a < b and
 * a == b from bootstrapped gates, decrypts, and prints the results next to
 * the plain computation. Exits non-zero if any result is wrong.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zelkfhe.h"

static size_t g_eval;
static int g_gates;
static int g_total_gates;

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void die(const char* what, int rc) {
  char* msg = zelkfhe_error_string(rc);
  fprintf(stderr, "\n%s failed: %d (%s)\n", what, rc, msg ? msg : "?");
  zelkfhe_bytes_free((uint8_t*)msg);
  exit(2);
}

/* A live counter on a terminal; a line per quarter otherwise (logs). */
static void progress(void) {
  g_gates++;
  if (isatty(STDERR_FILENO)) {
    fprintf(stderr, "\r  evaluating gates: %3d / %d", g_gates, g_total_gates);
    if (g_gates == g_total_gates) fprintf(stderr, "\n");
  } else if (g_gates * 4 / g_total_gates != (g_gates - 1) * 4 / g_total_gates) {
    fprintf(stderr, "  evaluating gates: %3d / %d\n", g_gates, g_total_gates);
  }
  fflush(stderr);
}

static size_t gate2(int (*fn)(size_t, size_t, size_t, size_t*), const char* name, size_t x, size_t y) {
  size_t out = 0;
  int rc = fn(g_eval, x, y, &out);
  if (rc != ZELKFHE_OK) die(name, rc);
  progress();
  return out;
}

static size_t gate3(int (*fn)(size_t, size_t, size_t, size_t, size_t*), const char* name, size_t x, size_t y,
                    size_t z) {
  size_t out = 0;
  int rc = fn(g_eval, x, y, z, &out);
  if (rc != ZELKFHE_OK) die(name, rc);
  progress();
  return out;
}

static int parse_byte(const char* s, const char* what) {
  char* end = NULL;
  long v = strtol(s, &end, 0);
  if (end == s || *end != '\0' || v < 0 || v > 255) {
    fprintf(stderr, "%s must be an integer in 0..255, got '%s'\n", what, s);
    exit(2);
  }
  return (int)v;
}

int main(int argc, char** argv) {
  int a = argc > 1 ? parse_byte(argv[1], "a") : 23;
  int b = argc > 2 ? parse_byte(argv[2], "b") : 200;
  int set = argc > 3 ? atoi(argv[3]) : 0;
  int rc;

  char* version = zelkfhe_version();
  printf("zelkfhe %s demo: a = %d, b = %d, parameter set %d\n", version ? version : "?", a, b, set);
  zelkfhe_bytes_free((uint8_t*)version);
  fflush(stdout);

  size_t ctx, sk, pk, bsk, enc, dec;
  if ((rc = zelkfhe_context_new(set, &ctx)) != ZELKFHE_OK) die("context_new", rc);
  int nLWE = 0, nBR = 0;
  uint64_t qLWE = 0, qBR = 0;
  zelkfhe_context_params(ctx, &nLWE, &nBR, &qLWE, &qBR);
  printf("  LWE ring: N = %d, Q = %llu; bootstrapping ring: N = %d, Q = %llu\n", nLWE, (unsigned long long)qLWE,
         nBR, (unsigned long long)qBR);
  fflush(stdout);

  double t0 = now_seconds();
  fprintf(stderr, "  generating keys (secret, public, bootstrap)...");
  if ((rc = zelkfhe_keygen_all(ctx, &sk, &pk, &bsk)) != ZELKFHE_OK) die("keygen_all", rc);
  double tKeys = now_seconds() - t0;
  fprintf(stderr, " done in %.2f s\n", tKeys);

  if ((rc = zelkfhe_encryptor_new_pk(ctx, pk, &enc)) != ZELKFHE_OK) die("encryptor_new_pk", rc);
  if ((rc = zelkfhe_decryptor_new(ctx, sk, &dec)) != ZELKFHE_OK) die("decryptor_new", rc);
  if ((rc = zelkfhe_evaluator_new(ctx, bsk, sk, &g_eval)) != ZELKFHE_OK) die("evaluator_new", rc);

  /* Encrypt the bits of a and b with the public key, least significant first. */
  size_t ea[8], eb[8], efalse;
  for (int i = 0; i < 8; i++) {
    if ((rc = zelkfhe_encrypt_bool(enc, (a >> i) & 1, &ea[i])) != ZELKFHE_OK) die("encrypt_bool", rc);
    if ((rc = zelkfhe_encrypt_bool(enc, (b >> i) & 1, &eb[i])) != ZELKFHE_OK) die("encrypt_bool", rc);
  }
  if ((rc = zelkfhe_encrypt_bool(enc, false, &efalse)) != ZELKFHE_OK) die("encrypt_bool", rc);

  /* sum: 2 gates for bit 0, 3 per further bit; equality: 8 XNOR + 7 AND;
   * less-than: 8 XOR + 8 MUX. */
  g_total_gates = (2 + 7 * 3) + (8 + 7) + (8 + 8);
  double t1 = now_seconds();

  /* Ripple-carry adder: s_i = a_i ^ b_i ^ c, c' = MAJORITY(a_i, b_i, c). */
  size_t sum[9];
  size_t carry = 0;
  for (int i = 0; i < 8; i++) {
    size_t x = gate2(zelkfhe_xor, "xor", ea[i], eb[i]);
    if (i == 0) {
      sum[0] = x;
      carry = gate2(zelkfhe_and, "and", ea[0], eb[0]);
    } else {
      sum[i] = gate2(zelkfhe_xor, "xor", x, carry);
      size_t c = gate3(zelkfhe_majority, "majority", ea[i], eb[i], carry);
      zelkfhe_ciphertext_free(x);
      zelkfhe_ciphertext_free(carry);
      carry = c;
    }
  }
  sum[8] = carry;

  /* a == b: every bit pair equal. */
  size_t eq = gate2(zelkfhe_xnor, "xnor", ea[0], eb[0]);
  for (int i = 1; i < 8; i++) {
    size_t e = gate2(zelkfhe_xnor, "xnor", ea[i], eb[i]);
    size_t n = gate2(zelkfhe_and, "and", eq, e);
    zelkfhe_ciphertext_free(e);
    zelkfhe_ciphertext_free(eq);
    eq = n;
  }

  /* a < b: scanning from the least significant bit, a differing bit pair
   * decides with b's bit; equal bits keep the decision so far. */
  size_t lt = efalse;
  for (int i = 0; i < 8; i++) {
    size_t d = gate2(zelkfhe_xor, "xor", ea[i], eb[i]);
    size_t n = gate3(zelkfhe_mux, "mux", d, eb[i], lt);
    zelkfhe_ciphertext_free(d);
    if (lt != efalse) zelkfhe_ciphertext_free(lt);
    lt = n;
  }
  double tGates = now_seconds() - t1;

  /* Decrypt. */
  int gotSum = 0;
  for (int i = 0; i < 9; i++) {
    bool bit = false;
    if ((rc = zelkfhe_decrypt_bool(dec, sum[i], &bit)) != ZELKFHE_OK) die("decrypt_bool", rc);
    gotSum |= (bit ? 1 : 0) << i;
  }
  bool gotEq = false, gotLt = false;
  if ((rc = zelkfhe_decrypt_bool(dec, eq, &gotEq)) != ZELKFHE_OK) die("decrypt_bool", rc);
  if ((rc = zelkfhe_decrypt_bool(dec, lt, &gotLt)) != ZELKFHE_OK) die("decrypt_bool", rc);

  int wantSum = a + b;
  bool wantEq = a == b, wantLt = a < b;
  int ok = gotSum == wantSum && gotEq == wantEq && gotLt == wantLt;
  printf("  %-8s %10s %10s\n", "", "encrypted", "plain");
  printf("  %-8s %10d %10d %s\n", "a + b", gotSum, wantSum, gotSum == wantSum ? "ok" : "WRONG");
  printf("  %-8s %10s %10s %s\n", "a == b", gotEq ? "true" : "false", wantEq ? "true" : "false",
         gotEq == wantEq ? "ok" : "WRONG");
  printf("  %-8s %10s %10s %s\n", "a < b", gotLt ? "true" : "false", wantLt ? "true" : "false",
         gotLt == wantLt ? "ok" : "WRONG");
  printf("  %d bootstrapped gates in %.3f s (%.2f ms per gate); key generation %.2f s\n", g_gates, tGates,
         1e3 * tGates / g_gates, tKeys);
  printf("%s\n", ok ? "all results correct" : "SOME RESULTS ARE WRONG");

  for (int i = 0; i < 9; i++) zelkfhe_ciphertext_free(sum[i]);
  for (int i = 0; i < 8; i++) {
    zelkfhe_ciphertext_free(ea[i]);
    zelkfhe_ciphertext_free(eb[i]);
  }
  zelkfhe_ciphertext_free(eq);
  zelkfhe_ciphertext_free(lt);
  zelkfhe_ciphertext_free(efalse);
  zelkfhe_evaluator_free(g_eval);
  zelkfhe_decryptor_free(dec);
  zelkfhe_encryptor_free(enc);
  zelkfhe_bootstrapkey_free(bsk);
  zelkfhe_publickey_free(pk);
  zelkfhe_secretkey_free(sk);
  zelkfhe_context_free(ctx);
  return ok ? 0 : 1;
}
