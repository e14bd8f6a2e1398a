/*
 * zelkfhe memory use: peak resident memory (getrusage) after each step of a
 * key holder's and an evaluator's work, for one parameter set.
 *
 *   memory_use [PARAMSET]     (2 = S128F64, default; 0 = PN10QP27; 1 = PN11QP54)
 *
 * Steps: context; keys (secret, public, bootstrap); the first evaluator and
 * one gate; each of two further evaluators on the same bootstrap key and one
 * gate on each; the bootstrap key's byte form; and, as a server would, the
 * key read back from it (the first one and its evaluators freed) with an
 * evaluator on it. Peak memory only grows; "now" shows what is held.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "zelkfhe.h"

static long peak_mb(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024; /* kilobytes on Linux */
}

/* Resident memory now (MB), from /proc/self/statm. */
static long now_mb(void) {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == NULL) return -1;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  fclose(f);
  return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024) / 1024;
}

static void report(const char* step) { printf("  %-26s %6ld %6ld\n", step, now_mb(), peak_mb()); }

static void check(int rc, const char* what) {
  if (rc != ZELKFHE_OK) {
    fprintf(stderr, "%s failed: %d\n", what, rc);
    exit(1);
  }
}

int main(int argc, char** argv) {
  if (argc > 2 ||
      (argc == 2 && strcmp(argv[1], "0") != 0 && strcmp(argv[1], "1") != 0 && strcmp(argv[1], "2") != 0)) {
    fprintf(stderr, "usage: memory_use [PARAMSET]   (PARAMSET: 2 = S128F64, default; 0 = PN10QP27, 1 = PN11QP54)\n");
    return argc == 2 && strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  int set = argc == 2 ? atoi(argv[1]) : ZELKFHE_PARAMS_DEFAULT;
  size_t ctx, sk, pk, bsk, enc, ev[3], x, r;
  printf("parameter set %d: resident memory in MB (now, peak)\n", set);
  report("start");
  check(zelkfhe_context_new(set, &ctx), "context_new");
  report("context");
  check(zelkfhe_keygen_all(ctx, &sk, &pk, &bsk), "keygen_all");
  report("keys");
  check(zelkfhe_encryptor_new_sk(ctx, sk, &enc), "encryptor_new_sk");
  check(zelkfhe_encrypt_bool(enc, true, &x), "encrypt_bool");
  for (int i = 0; i < 3; i++) {
    check(zelkfhe_evaluator_new(ctx, bsk, 0, &ev[i]), "evaluator_new");
    check(zelkfhe_and(ev[i], x, x, &r), "and");
    zelkfhe_ciphertext_free(r);
    char step[40];
    snprintf(step, sizeof step, "evaluator %d and a gate", i + 1);
    report(step);
  }
  uint8_t* data = NULL;
  size_t length = 0;
  check(zelkfhe_bootstrapkey_serialize(bsk, &data, &length), "bootstrapkey_serialize");
  report("bootstrap key serialized");
  printf("  (%zu bytes)\n", length);
  for (int i = 0; i < 3; i++) zelkfhe_evaluator_free(ev[i]);
  zelkfhe_bootstrapkey_free(bsk);
  size_t bsk2, ev2;
  check(zelkfhe_bootstrapkey_deserialize(ctx, data, length, &bsk2), "bootstrapkey_deserialize");
  zelkfhe_bytes_free(data);
  check(zelkfhe_evaluator_new(ctx, bsk2, 0, &ev2), "evaluator_new");
  check(zelkfhe_and(ev2, x, x, &r), "and");
  report("key read back, evaluator");
  zelkfhe_context_free(ctx);
  return 0;
}
