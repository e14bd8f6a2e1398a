/*
 * zelkfhe client/server example: keys and ciphertexts travel through files.
 *
 *   client_server client  DIR [paramset] [a b]   make keys, encrypt bits a and b
 *   client_server server  DIR                    evaluate a AND b, a XOR b
 *   client_server decrypt DIR [a b]              decrypt and check the results
 *
 * The client writes DIR/paramset, DIR/secret.key (kept by the client),
 * DIR/public.key, DIR/bootstrap.key, DIR/a.ct and DIR/b.ct. The server reads
 * only the bootstrap key and the ciphertexts and writes DIR/and.ct and
 * DIR/xor.ct. Run the three steps as separate processes (or on separate
 * machines, copying the files). Sizes of the files are printed.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zelkfhe.h"

static void die(const char* what, int rc) {
  char* msg = zelkfhe_error_string(rc);
  fprintf(stderr, "%s failed: %d (%s)\n", what, rc, msg ? msg : "?");
  zelkfhe_bytes_free((uint8_t*)msg);
  exit(2);
}

static void path(char* out, size_t n, const char* dir, const char* name) {
  if (snprintf(out, n, "%s/%s", dir, name) >= (int)n) {
    fprintf(stderr, "path too long\n");
    exit(2);
  }
}

/* Writes the file with the given mode (0600 for the secret key: only its
 * owner may read it, from its creation on and also when it already existed). */
static void write_file(const char* dir, const char* name, const uint8_t* data, size_t len, mode_t mode) {
  char p[4096];
  FILE* f = NULL;
  int fd;
  path(p, sizeof p, dir, name);
  fd = open(p, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd >= 0 && (mode & 077) == 0 && fchmod(fd, mode) != 0) {
    close(fd);
    fd = -1;
  }
  if (fd >= 0 && (f = fdopen(fd, "wb")) == NULL) close(fd);
  if (f == NULL || fwrite(data, 1, len, f) != len || fclose(f) != 0) {
    fprintf(stderr, "cannot write %s\n", p);
    exit(2);
  }
  printf("  %-14s %10zu bytes\n", name, len);
}

/* Reads a whole file into a malloc'd buffer. */
static uint8_t* read_file(const char* dir, const char* name, size_t* len) {
  char p[4096];
  FILE* f;
  long size;
  uint8_t* data;
  path(p, sizeof p, dir, name);
  f = fopen(p, "rb");
  if (f == NULL || fseek(f, 0, SEEK_END) != 0 || (size = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0) {
    fprintf(stderr, "cannot read %s\n", p);
    exit(2);
  }
  data = malloc(size > 0 ? (size_t)size : 1);
  if (data == NULL || fread(data, 1, (size_t)size, f) != (size_t)size) {
    fprintf(stderr, "cannot read %s\n", p);
    exit(2);
  }
  fclose(f);
  *len = (size_t)size;
  return data;
}

typedef int (*serialize_fn)(size_t, uint8_t**, size_t*);
typedef int (*deserialize_fn)(size_t, const uint8_t*, size_t, size_t*);

static void save(serialize_fn f, size_t h, const char* dir, const char* name, mode_t mode) {
  uint8_t* data = NULL;
  size_t len = 0;
  int rc = f(h, &data, &len);
  if (rc != 0) die(name, rc);
  write_file(dir, name, data, len, mode);
  zelkfhe_bytes_free(data);
}

static size_t load(deserialize_fn f, size_t ctx, const char* dir, const char* name) {
  size_t len = 0, h = 0;
  uint8_t* data = read_file(dir, name, &len);
  int rc = f(ctx, data, len, &h);
  free(data);
  if (rc != 0) die(name, rc);
  return h;
}

/* A context of the parameter set recorded by the client. */
static size_t open_context(const char* dir) {
  size_t len = 0, ctx = 0;
  uint8_t* set = read_file(dir, "paramset", &len);
  int rc = len == 1 ? zelkfhe_context_new(set[0], &ctx) : ZELKFHE_ERR_INVALID_PARAMETER;
  free(set);
  if (rc != 0) die("context", rc);
  return ctx;
}

static int client(const char* dir, int paramset, bool a, bool b) {
  size_t ctx, sk, pk, bsk, enc, ca, cb;
  uint8_t set = (uint8_t)paramset;
  int rc;
  if ((rc = zelkfhe_context_new(paramset, &ctx)) != 0) die("context", rc);
  if ((rc = zelkfhe_keygen_all(ctx, &sk, &pk, &bsk)) != 0) die("keygen", rc);
  if ((rc = zelkfhe_encryptor_new_pk(ctx, pk, &enc)) != 0) die("encryptor", rc);
  if ((rc = zelkfhe_encrypt_bool(enc, a, &ca)) != 0) die("encrypt", rc);
  if ((rc = zelkfhe_encrypt_bool(enc, b, &cb)) != 0) die("encrypt", rc);
  printf("client (parameter set %d) wrote:\n", paramset);
  write_file(dir, "paramset", &set, 1, 0644);
  save(zelkfhe_secretkey_serialize, sk, dir, "secret.key", 0600);
  save(zelkfhe_publickey_serialize, pk, dir, "public.key", 0644);
  save(zelkfhe_bootstrapkey_serialize, bsk, dir, "bootstrap.key", 0644);
  save(zelkfhe_ciphertext_serialize, ca, dir, "a.ct", 0644);
  save(zelkfhe_ciphertext_serialize, cb, dir, "b.ct", 0644);
  return 0;
}

static int server(const char* dir) {
  size_t ctx = open_context(dir), ev, x, y;
  size_t bsk = load(zelkfhe_bootstrapkey_deserialize, ctx, dir, "bootstrap.key");
  size_t a = load(zelkfhe_ciphertext_deserialize, ctx, dir, "a.ct");
  size_t b = load(zelkfhe_ciphertext_deserialize, ctx, dir, "b.ct");
  int rc;
  if ((rc = zelkfhe_evaluator_new(ctx, bsk, 0, &ev)) != 0) die("evaluator", rc);
  if ((rc = zelkfhe_and(ev, a, b, &x)) != 0) die("and", rc);
  if ((rc = zelkfhe_xor(ev, a, b, &y)) != 0) die("xor", rc);
  printf("server wrote:\n");
  save(zelkfhe_ciphertext_serialize, x, dir, "and.ct", 0644);
  save(zelkfhe_ciphertext_serialize, y, dir, "xor.ct", 0644);
  return 0;
}

static int decrypt(const char* dir, int check, bool a, bool b) {
  size_t ctx = open_context(dir), dec;
  size_t sk = load(zelkfhe_secretkey_deserialize, ctx, dir, "secret.key");
  bool vand = false, vxor = false;
  int rc;
  if ((rc = zelkfhe_decryptor_new(ctx, sk, &dec)) != 0) die("decryptor", rc);
  if ((rc = zelkfhe_decrypt_bool(dec, load(zelkfhe_ciphertext_deserialize, ctx, dir, "and.ct"), &vand)) != 0)
    die("decrypt", rc);
  if ((rc = zelkfhe_decrypt_bool(dec, load(zelkfhe_ciphertext_deserialize, ctx, dir, "xor.ct"), &vxor)) != 0)
    die("decrypt", rc);
  printf("a AND b = %d, a XOR b = %d\n", vand, vxor);
  if (check && (vand != (a && b) || vxor != (a != b))) {
    fprintf(stderr, "wrong result\n");
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "client") == 0) {
    int set = argc >= 4 ? atoi(argv[3]) : ZELKFHE_PARAMS_DEFAULT;
    bool a = argc >= 6 ? atoi(argv[4]) != 0 : true, b = argc >= 6 ? atoi(argv[5]) != 0 : false;
    return client(argv[2], set, a, b);
  }
  if (argc == 3 && strcmp(argv[1], "server") == 0) return server(argv[2]);
  if (argc >= 3 && strcmp(argv[1], "decrypt") == 0) {
    int check = argc >= 5;
    return decrypt(argv[2], check, check && atoi(argv[3]) != 0, check && atoi(argv[4]) != 0);
  }
  fprintf(stderr, "usage: %s client DIR [paramset] [a b] | server DIR | decrypt DIR [a b]\n", argv[0]);
  return 2;
}
