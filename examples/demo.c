/*
 * zelkfhe demo: add and compare two encrypted 8-bit numbers.
 *
 *   demo [A [B [PARAMSET]]]     (defaults: 23 200 0)
 *   demo --help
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
static int g_bootstraps;       /* bootstraps done so far */
static int g_total_bootstraps; /* bootstraps of the whole computation */

static const char* const kUsage =
    "usage: demo [A [B [PARAMSET]]]\n"
    "  Adds and compares two encrypted 8-bit numbers with bootstrapped gates.\n"
    "  A, B      integers in 0..255 (decimal; defaults 23 and 200)\n"
    "  PARAMSET  2 = S128F64 (default: 128-bit security, failure below 2^-64 per gate);\n"
    "            0 = PN10QP27 and 1 = PN11QP54 are BELOW 128-BIT SECURITY (about 65 and\n"
    "            60 bits), for research only\n";

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void die(const char* what, int rc) {
  char* msg = zelkfhe_error_string(rc);
  fprintf(stderr, "\n%s failed: %d (%s)\n", what, rc, msg ? msg : "?");
  zelkfhe_bytes_free((uint8_t*)msg);
  exit(1);
}

static void usage_error(const char* fmt, const char* arg) {
  fprintf(stderr, "demo: ");
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\n%s", kUsage);
  exit(2);
}

/* A live counter on a terminal; a line per quarter otherwise (logs). */
static void progress(int bootstraps) {
  int before = g_bootstraps;
  g_bootstraps += bootstraps;
  if (isatty(STDERR_FILENO)) {
    fprintf(stderr, "\r  bootstraps: %3d / %d", g_bootstraps, g_total_bootstraps);
    if (g_bootstraps == g_total_bootstraps) fprintf(stderr, "\n");
  } else if (g_bootstraps * 4 / g_total_bootstraps != before * 4 / g_total_bootstraps) {
    fprintf(stderr, "  bootstraps: %3d / %d\n", g_bootstraps, g_total_bootstraps);
  }
  fflush(stderr);
}

/* A two-input gate (one bootstrap). */
static size_t gate2(int (*fn)(size_t, size_t, size_t, size_t*), const char* name, size_t x, size_t y) {
  size_t out = 0;
  int rc = fn(g_eval, x, y, &out);
  if (rc != ZELKFHE_OK) die(name, rc);
  progress(1);
  return out;
}

/* A three-input gate of `bootstraps` bootstraps (MAJORITY 1, MUX 3). */
static size_t gate3(int (*fn)(size_t, size_t, size_t, size_t, size_t*), const char* name, int bootstraps,
                    size_t x, size_t y, size_t z) {
  size_t out = 0;
  int rc = fn(g_eval, x, y, z, &out);
  if (rc != ZELKFHE_OK) die(name, rc);
  progress(bootstraps);
  return out;
}

/* A decimal integer in lo..hi with nothing before or after it. */
static int parse_int(const char* s, int lo, int hi, const char* what) {
  long v = 0;
  if (*s == '\0' || strlen(s) > 3) usage_error(what, s);
  for (const char* p = s; *p; p++) {
    if (*p < '0' || *p > '9') usage_error(what, s);
    v = v * 10 + (*p - '0');
  }
  if (v < lo || v > hi) usage_error(what, s);
  return (int)v;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
  }
  if (argc > 4) usage_error("too many arguments (starting at '%s')", argv[4]);
  int a = argc > 1 ? parse_int(argv[1], 0, 255, "A must be an integer in 0..255, got '%s'") : 23;
  int b = argc > 2 ? parse_int(argv[2], 0, 255, "B must be an integer in 0..255, got '%s'") : 200;
  int set = argc > 3 ? parse_int(argv[3], 0, 2,
                                 "unknown parameter set '%s' (valid: 2 = S128F64, 0 = PN10QP27, 1 = PN11QP54)")
                     : ZELKFHE_PARAMS_DEFAULT;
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
  if ((rc = zelkfhe_evaluator_new(ctx, bsk, 0, &g_eval)) != ZELKFHE_OK) die("evaluator_new", rc);

  /* Encrypt the bits of a and b with the public key, least significant first. */
  size_t ea[8], eb[8], efalse;
  for (int i = 0; i < 8; i++) {
    if ((rc = zelkfhe_encrypt_bool(enc, (a >> i) & 1, &ea[i])) != ZELKFHE_OK) die("encrypt_bool", rc);
    if ((rc = zelkfhe_encrypt_bool(enc, (b >> i) & 1, &eb[i])) != ZELKFHE_OK) die("encrypt_bool", rc);
  }
  if ((rc = zelkfhe_encrypt_bool(enc, false, &efalse)) != ZELKFHE_OK) die("encrypt_bool", rc);

  /* Bootstraps: sum 2 for bit 0 and 3 per further bit (XOR, XOR, MAJORITY);
   * equality 8 XNOR + 7 AND; less-than 8 XOR + 8 MUX of three each. */
  g_total_bootstraps = (2 + 7 * 3) + (8 + 7) + (8 + 8 * 3);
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
      size_t c = gate3(zelkfhe_majority, "majority", 1, ea[i], eb[i], carry);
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
    size_t n = gate3(zelkfhe_mux, "mux", 3, d, eb[i], lt);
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
  printf("  %d bootstraps in %.3f s (%.2f ms per bootstrap); key generation %.2f s\n", g_bootstraps, tGates,
         1e3 * tGates / g_bootstraps, tKeys);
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
