/*
 * zelkfhe - fully homomorphic encryption of boolean circuits.
 *
 * Public C interface. Every library object (context, key, encryptor,
 * decryptor, evaluator, ciphertext) is named by an opaque handle, an unsigned
 * integer issued from 1 upward and never reused; 0 names nothing. Every
 * fallible function returns 0 on success or a negative ZELKFHE_ERR_* code.
 *
 * Calling convention of every fallible function:
 *   1. a null required output pointer gives ZELKFHE_ERR_NULL_POINTER;
 *   2. handle arguments are resolved in parameter order: a handle that names
 *      no live object gives ZELKFHE_ERR_NULL_POINTER;
 *   3. an object of the wrong kind gives ZELKFHE_ERR_INVALID_PARAMETER;
 *   4. the operation runs; on failure nothing is stored and no output is
 *      written.
 *
 * Strings and byte buffers returned by the library are allocated with
 * malloc and belong to the caller: release them with zelkfhe_bytes_free
 * (or free).
 *
 * Threads: any number of threads may call in at once, and every object may
 * be shared between threads. Contexts, encryptors and decryptors serve
 * overlapping calls in parallel. An evaluator is safe to share too, but it
 * runs one gate at a time: overlapping gate calls on one evaluator wait for
 * each other. The fast way to use several cores is one evaluator per thread,
 * all of them made from one bootstrap key (the key is shared, not copied).
 * Keys and ciphertexts are immutable and may be read concurrently. Freeing a
 * handle while another thread uses it is safe: the object lives until the
 * last call using it returns.
 *
 * Each function below lists the codes it returns; "-1/-2 as usual" means
 * the calling-convention codes above for its pointers and handles.
 */
#ifndef ZELKFHE_H
#define ZELKFHE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define ZELKFHE_API
#else
#define ZELKFHE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes. */
#define ZELKFHE_OK 0
#define ZELKFHE_ERR_NULL_POINTER (-1)      /* "null pointer" */
#define ZELKFHE_ERR_INVALID_PARAMETER (-2) /* "invalid parameter" */
#define ZELKFHE_ERR_ALLOCATION (-3)        /* "allocation failed" */
#define ZELKFHE_ERR_NOT_INITIALIZED (-4)   /* "not initialized" */
#define ZELKFHE_ERR_KEY_NOT_SET (-5)       /* "key not set" */
#define ZELKFHE_ERR_SERIALIZATION (-6)     /* "serialization failed" */
#define ZELKFHE_ERR_DESERIALIZATION (-7)   /* "deserialization failed" */
#define ZELKFHE_ERR_OPERATION (-8)         /* "operation failed" */
#define ZELKFHE_ERR_TYPE_MISMATCH (-9)     /* "type mismatch" */
#define ZELKFHE_ERR_OUT_OF_RANGE (-10)     /* "out of range" */

/* Built-in parameter sets for zelkfhe_context_new (zelkfhe_params_describe
 * gives every parameter of each).
 *
 * S128F64 is the default and the only set for real data: the lattice
 * estimator puts every key of it at 128 bits or more (131 bits for the
 * bootstrapping ring's key, which the bootstrap key exposes), and every gate
 * fails with probability below 2^-64.
 *
 * PN10QP27 and PN11QP54 are BELOW 128-BIT SECURITY: the key-switching key
 * inside their bootstrap keys is estimated at about 65 and 60 bits, and
 * breaking it yields the secret key. They stay for files and peers made with
 * them and for research; do not protect real data with them. */
#define ZELKFHE_PARAMS_PN10QP27 0 /* about 65 bits: N_LWE = 512, N_BR = 1024 */
#define ZELKFHE_PARAMS_PN11QP54 1 /* about 60 bits: N_LWE = 1024, N_BR = 2048 */
#define ZELKFHE_PARAMS_S128F64 2  /* 128 bits, failure < 2^-64 (default): N_LWE = N_BR = 1024 */
#define ZELKFHE_PARAMS_DEFAULT ZELKFHE_PARAMS_S128F64

/* ---- version, errors, buffers ---------------------------------------- */

/* The library's version as "MAJOR.MINOR.PATCH" in a new malloc'd string the
 * caller releases with zelkfhe_bytes_free; NULL when it cannot be allocated. */
ZELKFHE_API char* zelkfhe_version(void);

/* Writes the version's three numbers to every pointer that is not NULL. */
ZELKFHE_API void zelkfhe_version_info(int* major, int* minor, int* patch);

/* The message of code err ("success" for 0, the texts beside the codes above,
 * "unknown error" for any other value) in a new malloc'd string the caller
 * releases with zelkfhe_bytes_free; NULL when it cannot be allocated. */
ZELKFHE_API char* zelkfhe_error_string(int err);

/* Releases a buffer or string returned by the library (free); NULL is
 * ignored. */
ZELKFHE_API void zelkfhe_bytes_free(uint8_t* data);

/* ---- contexts and keys ------------------------------------------------ */

/* Makes a context of built-in parameter set paramSet (ZELKFHE_PARAMS_*) and
 * stores its handle in *out. A context holds the parameters and the key
 * generator; keys, encryptors, decryptors, evaluators and deserialized
 * objects are made from it and keep what they need of it (freeing the context
 * does not invalidate them).
 * Returns 0; -1 when out is NULL; -2 when paramSet names no set; -3 when the
 * context cannot be made. */
ZELKFHE_API int zelkfhe_context_new(int paramSet, size_t* out);

/* Describes built-in parameter set paramSet (0, 1, 2, ...; the sets are
 * numbered without gaps, so callers may count up until -2) as one JSON object
 * in a new malloc'd, NUL-terminated string the caller releases with
 * zelkfhe_bytes_free: "id", "name", "default", "summary"; "lwe_ring" and
 * "bootstrapping_ring" (N, Q, log2_Q, special_modulus_P, secret and error
 * distributions); "decomposition" of every bootstrap-key component (base_log2,
 * digits); "blind_rotation" and "key_switch" (moduli, bases, digits);
 * "failure_probability" (the worst measured log2 per gate); "instances": the
 * LWE instances an attacker sees, one per way a secret is exposed, each with
 * "name", "n", "q" (a decimal string above 2^53), "sigma", "secret", "m" (null
 * for unbounded), "estimated_bits" and "estimated_bits_rough" (the lattice
 * estimator's full and core-SVP estimates at release) and "exposed_by". Needs no context.
 * Returns 0; -1 when json is NULL; -2 when paramSet names no set; -3 when the
 * string cannot be allocated. */
ZELKFHE_API int zelkfhe_params_describe(int paramSet, char** json);

/* Writes the context's ring degrees (nLWE, nBR) and moduli (qLWE, qBR; for
 * the bootstrapping ring the product of its primes) to every output pointer
 * that is not NULL (all may be NULL).
 * Returns 0; -1/-2 as usual for ctx; -8 on an internal failure. */
ZELKFHE_API int zelkfhe_context_params(size_t ctx, int* nLWE, int* nBR, uint64_t* qLWE, uint64_t* qBR);

/* Samples a new secret key (a key of each ring) from the system's random
 * source and stores it under *out.
 * Returns 0; -1/-2 as usual (out, ctx); -8 on failure. */
ZELKFHE_API int zelkfhe_keygen_secret(size_t ctx, size_t* out);

/* Makes a public key of secret key sk (encryption without the secret key).
 * Returns 0; -1/-2 as usual (out, ctx, sk); -2 also when sk belongs to
 * another parameter set; -8 on failure. */
ZELKFHE_API int zelkfhe_keygen_public(size_t ctx, size_t sk, size_t* out);

/* Makes the bootstrap key of secret key sk: what an evaluator needs. It is
 * public key material: for S128F64 recovering the secret key from it is as
 * hard as breaking a 128-bit lattice problem; for PN10QP27 and PN11QP54 its
 * key-switching key is far weaker (about 65 and 60 bits) and may let an
 * attacker who holds it recover the secret key. Large and slow to make (see
 * README.md for the sizes and times of every set). Its mask polynomials are
 * drawn from seeds it keeps, so it can also be written in compressed form
 * (half the size, see zelkfhe_bootstrapkey_serialize_compressed); it carries
 * sk's key set.
 * Returns 0; -1/-2 as usual (out, ctx, sk); -2 also when sk belongs to
 * another parameter set; -8 on failure. */
ZELKFHE_API int zelkfhe_keygen_bootstrap(size_t ctx, size_t sk, size_t* out);

/* Makes a secret key, its public key and its bootstrap key in one call and
 * stores the three handles; none is written unless all three were made.
 * Returns 0; -1 when any output pointer is NULL; -1/-2 as usual for ctx; -8
 * on failure. */
ZELKFHE_API int zelkfhe_keygen_all(size_t ctx, size_t* skOut, size_t* pkOut, size_t* bskOut);

/* ---- encryptors, decryptor, evaluator --------------------------------- */

/* Makes an encryptor that encrypts with secret key sk (the key holder's
 * encryptor; ciphertexts slightly less noisy than public-key ones).
 * Returns 0; -1/-2 as usual (out, ctx, sk); -2 also when sk belongs to
 * another parameter set; -8 on failure. */
ZELKFHE_API int zelkfhe_encryptor_new_sk(size_t ctx, size_t sk, size_t* out);

/* Makes an encryptor that encrypts with public key pk (anyone's encryptor).
 * Returns 0; -1/-2 as usual (out, ctx, pk); -2 also when pk belongs to
 * another parameter set; -8 on failure. */
ZELKFHE_API int zelkfhe_encryptor_new_pk(size_t ctx, size_t pk, size_t* out);

/* Makes a decryptor of secret key sk.
 * Returns 0; -1/-2 as usual (out, ctx, sk); -2 also when sk belongs to
 * another parameter set; -8 on failure. */
ZELKFHE_API int zelkfhe_decryptor_new(size_t ctx, size_t sk, size_t* out);

/* Makes an evaluator of bootstrap key bsk: the object that runs gates. It
 * shares the key (no copy) and owns its scratch memory (a few MB; for sets 0
 * and 2 the first evaluator of a key also makes one packed copy of the
 * blind-rotation keys, 32 MB and 101 MB, shared by all evaluators of that
 * key).
 * sk is IGNORED: it is neither resolved nor checked, the evaluator needs no
 * secret key; pass 0 (the parameter stays for source compatibility).
 * Returns 0; -1/-2 as usual (out, ctx, bsk); -2 also when bsk belongs to
 * another parameter set; -8 on failure.
 * Threads: gate calls on one evaluator may overlap; they are serialized. */
ZELKFHE_API int zelkfhe_evaluator_new(size_t ctx, size_t bsk, size_t sk, size_t* out);

/* ---- encryption and decryption ----------------------------------------
 * A bit ciphertext encrypts one bit; it is what the gates take and give. A
 * byte ciphertext is eight bit ciphertexts, bit i (from the least
 * significant) at index i; the gates do not take it: take its bits out with
 * zelkfhe_byte_ciphertext_bit and put results back together with
 * zelkfhe_byte_ciphertext_from_bits. */

/* Encrypts value with encryptor enc (of either kind) into a new bit
 * ciphertext stored under *out.
 * Returns 0; -1/-2 as usual (out, enc); -8 on failure. */
ZELKFHE_API int zelkfhe_encrypt_bool(size_t enc, bool value, size_t* out);

/* Encrypts the eight bits of value into a new byte ciphertext.
 * Returns 0; -1/-2 as usual (out, enc); -8 on failure. */
ZELKFHE_API int zelkfhe_encrypt_byte(size_t enc, uint8_t value, size_t* out);

/* Decrypts bit ciphertext ct with decryptor dec into *out.
 * Returns 0; -1/-2 as usual (out, dec, ct); -2 also when ct is a byte
 * ciphertext or belongs to another parameter set; -8 on failure. */
ZELKFHE_API int zelkfhe_decrypt_bool(size_t dec, size_t ct, bool* out);

/* Decrypts byte ciphertext ct with decryptor dec into *out.
 * Returns 0; -1/-2 as usual (out, dec, ct); -2 also when ct is a bit
 * ciphertext or belongs to another parameter set; -8 on failure. */
ZELKFHE_API int zelkfhe_decrypt_byte(size_t dec, size_t ct, uint8_t* out);

/* Copies bit ciphertext ct into a new handle (a byte ciphertext gives -2:
 * use zelkfhe_byte_ciphertext_clone).
 * Returns 0; -1/-2 as usual (out, ct); -8 on failure. */
ZELKFHE_API int zelkfhe_ciphertext_clone(size_t ct, size_t* out);

/* ---- byte ciphertexts --------------------------------------------------- */

/* Copies bit i (0 = least significant .. 7) of byte ciphertext ct into a new
 * bit ciphertext stored under *out; the byte is unchanged.
 * Returns 0; -1/-2 as usual (out, ct); -10 when i is not in 0..7; -8 on
 * failure. */
ZELKFHE_API int zelkfhe_byte_ciphertext_bit(size_t ct, int i, size_t* out);

/* Makes a new byte ciphertext whose bit i is a copy of bit ciphertext
 * bits[i] (the bit handles stay valid and unchanged; a handle may appear
 * more than once).
 * Returns 0; -1 when bits or out is NULL or a handle names nothing; -2 when
 * a handle is not a bit ciphertext or the eight are not of one parameter
 * set; -8 on failure. */
ZELKFHE_API int zelkfhe_byte_ciphertext_from_bits(const size_t bits[8], size_t* out);

/* Copies byte ciphertext ct into a new handle.
 * Returns 0; -1/-2 as usual (out, ct); -8 on failure. */
ZELKFHE_API int zelkfhe_byte_ciphertext_clone(size_t ct, size_t* out);

/* Byte form of a byte ciphertext (all integers little-endian):
 *   u32 8, u8 2, then for each bit i = 0..7: u32 L and the L bytes that
 *   zelkfhe_ciphertext_serialize writes for bit i
 * (68,349 bytes for set 0, 133,885 for sets 1 and 2). Serialize: as the other
 * *_serialize functions below (*data malloc'd, owned by the caller; -1/-2 as
 * usual, -3, -6). Deserialize: reads exactly that form for the parameter set
 * of context ctx: the count 8 and the code 2, every bit a valid ciphertext of
 * the set, and every input byte consumed; anything else (truncated, trailing
 * bytes, another set, any altered field) gives -7 and stores nothing. */
ZELKFHE_API int zelkfhe_byte_ciphertext_serialize(size_t ct, uint8_t** data, size_t* length);
ZELKFHE_API int zelkfhe_byte_ciphertext_deserialize(size_t ctx, const uint8_t* data, size_t length, size_t* out);

/* ---- gates ---------------------------------------------------------------
 * Each gate reads bit ciphertexts and stores its result in a new bit
 * ciphertext under *out (the inputs are unchanged; an input handle may be
 * given more than once, as in x AND x). Every two- and three-input gate ends
 * in a bootstrap, so the result has the noise of a fresh encryption and
 * gates chain without limit. Costs in bootstraps: NOT 0 (a negation), AND,
 * OR, XOR, NAND, NOR, XNOR and MAJORITY 1, AND3 and OR3 2, MUX 3.
 * All of them return 0; -1 when out is NULL or a handle names nothing; -2
 * when eval is not an evaluator, an input is not a bit ciphertext (a byte
 * ciphertext gives -2) or belongs to another parameter set than the
 * evaluator; -8 when the gate fails.
 * Threads: gate calls on one evaluator from several threads are safe and run
 * one after the other; use one evaluator per thread for parallel gates. */

/* out = NOT ct (no bootstrap; the result carries ct's noise). */
ZELKFHE_API int zelkfhe_not(size_t eval, size_t ct, size_t* out);
/* out = ct1 AND ct2, ct1 OR ct2, ct1 XOR ct2, NOT(ct1 AND ct2),
 * NOT(ct1 OR ct2), NOT(ct1 XOR ct2). */
ZELKFHE_API int zelkfhe_and(size_t eval, size_t ct1, size_t ct2, size_t* out);
ZELKFHE_API int zelkfhe_or(size_t eval, size_t ct1, size_t ct2, size_t* out);
ZELKFHE_API int zelkfhe_xor(size_t eval, size_t ct1, size_t ct2, size_t* out);
ZELKFHE_API int zelkfhe_nand(size_t eval, size_t ct1, size_t ct2, size_t* out);
ZELKFHE_API int zelkfhe_nor(size_t eval, size_t ct1, size_t ct2, size_t* out);
ZELKFHE_API int zelkfhe_xnor(size_t eval, size_t ct1, size_t ct2, size_t* out);
/* out = sel ? ctTrue : ctFalse (three bootstraps). */
ZELKFHE_API int zelkfhe_mux(size_t eval, size_t sel, size_t ctTrue, size_t ctFalse, size_t* out);
/* out = ct1 AND ct2 AND ct3, ct1 OR ct2 OR ct3 (two bootstraps each), and
 * the majority of the three (one bootstrap). */
ZELKFHE_API int zelkfhe_and3(size_t eval, size_t ct1, size_t ct2, size_t ct3, size_t* out);
ZELKFHE_API int zelkfhe_or3(size_t eval, size_t ct1, size_t ct2, size_t ct3, size_t* out);
ZELKFHE_API int zelkfhe_majority(size_t eval, size_t ct1, size_t ct2, size_t ct3, size_t* out);

/* ---- serialization ------------------------------------------------------
 * *_serialize(h, &data, &length): writes the byte form of the object named
 * by h. On success *data is a malloc'd buffer of *length bytes owned by the
 * caller (release with zelkfhe_bytes_free). Returns 0; -1 when data or length
 * is NULL or h names nothing; -2 when h names an object of another kind
 * (zelkfhe_ciphertext_serialize takes bit ciphertexts only; byte ciphertexts
 * have zelkfhe_byte_ciphertext_serialize); -6 when the object cannot be
 * serialized; -3 when the buffer cannot be allocated (*length is then written
 * and *data is NULL).
 * *_deserialize(ctx, data, length, &out): reads bytes written by the matching
 * *_serialize for the parameter set of context ctx and stores a new object
 * under *out (owned by the caller; the bytes are not kept). The bytes are
 * untrusted: malformed, truncated or foreign (another parameter set) input
 * gives -7 and stores nothing; reading never allocates much more than the
 * input's size. Returns 0; -1 when out is NULL, when data is NULL with a
 * length above 0, or when ctx names nothing; -2 when ctx is not a context;
 * -7 as said; -3 when memory runs out.
 * A bit ciphertext is a few KB, a bootstrap key tens to hundreds of MB.
 * Threads: any number of calls may run at once, also on one object. */
ZELKFHE_API int zelkfhe_secretkey_serialize(size_t sk, uint8_t** data, size_t* length);
ZELKFHE_API int zelkfhe_ciphertext_serialize(size_t ct, uint8_t** data, size_t* length);
ZELKFHE_API int zelkfhe_publickey_serialize(size_t pk, uint8_t** data, size_t* length);
ZELKFHE_API int zelkfhe_bootstrapkey_serialize(size_t bsk, uint8_t** data, size_t* length);
ZELKFHE_API int zelkfhe_secretkey_deserialize(size_t ctx, const uint8_t* data, size_t length, size_t* out);
ZELKFHE_API int zelkfhe_publickey_deserialize(size_t ctx, const uint8_t* data, size_t length, size_t* out);
ZELKFHE_API int zelkfhe_bootstrapkey_deserialize(size_t ctx, const uint8_t* data, size_t length, size_t* out);
ZELKFHE_API int zelkfhe_ciphertext_deserialize(size_t ctx, const uint8_t* data, size_t length, size_t* out);

/* Key formats. zelkfhe_secretkey_serialize, zelkfhe_publickey_serialize and
 * zelkfhe_bootstrapkey_serialize(_compressed) write the key inside an
 * envelope (integers little-endian):
 *   offset 0   4 bytes   magic "ZKKF"
 *          4   u16       format version (2)
 *          6   u8        kind: 1 secret key, 2 public key, 3 bootstrap key,
 *                        4 compressed bootstrap key
 *          7   u8        0
 *          8   16 bytes  key-set identifier (all zero: unknown)
 *         24   u64       body length L
 *         32   L bytes   the key itself
 *     32 + L   32 bytes  BLAKE2b-256 checksum of bytes [0, 32 + L)
 * The readers verify the length and the checksum before anything else: any
 * changed, missing or added byte gives -7 with a last-error text starting
 * "corrupted". A key of another kind gives -7 too (a public key given to
 * zelkfhe_secretkey_deserialize). Bytes without the magic are read as the
 * format of release 1 (the bare key, no identifier, no checksum), so key
 * files written before this version still load; such a key has an unknown
 * key set.
 *
 * Key sets. zelkfhe_keygen_secret draws a key-set identifier (16 random
 * bytes); the public and bootstrap keys made from the secret key carry it,
 * and so does every bit ciphertext made by an encryptor of those keys or by
 * an evaluator of that bootstrap key, and every ciphertext vector written of
 * such bits (zelkfhe_vector_serialize). The bare ciphertext forms
 * (zelkfhe_ciphertext_serialize, zelkfhe_byte_ciphertext_serialize) carry no
 * identifier: a ciphertext read from them has an unknown key set. Where two
 * objects of known, different key sets meet, the call returns -2 and leaves
 * a last-error text naming both handles ("ciphertext handle 12 is of another
 * key set than decryptor handle 5 (key set ..., not ...)"): decryption, the
 * gates, zelkfhe_byte_ciphertext_from_bits, zelkfhe_vector_serialize,
 * zelkfhe_circuit_eval and zelkfhe_run_start. An object of unknown key set
 * is accepted everywhere. */

/* Writes the key-set identifier of h (a secret, public or bootstrap key, or a
 * bit ciphertext) to id[0..15] and whether it is known to *known (false, and
 * id all zero, for objects read from the earlier formats).
 * Returns 0; -1 when id or known is NULL or h names nothing; -2 when h is of
 * another kind. Threads: any. */
ZELKFHE_API int zelkfhe_key_set_id(size_t h, uint8_t id[16], bool* known);

/* The compressed form of bootstrap key bsk: every uniformly random mask
 * polynomial of the key (blind-rotation keys, automorphism keys, key-switching
 * key) is left out and stored as the 32-byte seed it is regenerated from, and
 * the test polynomials are left out (they are functions of the parameter
 * set). About half the size of zelkfhe_bootstrapkey_serialize's form (set 0:
 * 34.2 MB in place of 68.2 MB). The seeds are fresh random bytes drawn at key
 * generation, never derived from a secret: masks are public, and the form
 * holds nothing the full form does not. zelkfhe_bootstrapkey_deserialize
 * reads both forms with the same checks (truncated, trailing, foreign or
 * altered bytes give -7 and store nothing); reading the compressed form costs
 * the regeneration of the masks (a fraction of key generation).
 * Only a key whose seeds are known can be written so: one made by
 * zelkfhe_keygen_bootstrap or zelkfhe_keygen_all, or read from a compressed
 * form. A key read from the full form gives -6.
 * Returns 0; -1/-2 as for the other *_serialize functions; -3 when the buffer
 * cannot be allocated; -6 as said. *data is malloc'd and owned by the caller
 * (zelkfhe_bytes_free). Threads: any number of calls at once. */
ZELKFHE_API int zelkfhe_bootstrapkey_serialize_compressed(size_t bsk, uint8_t** data, size_t* length);

/* ---- release -------------------------------------------------------------
 * Each free function ends the handle it is given (any free function deletes
 * a handle of any kind; 0 and dead handles are ignored, so freeing twice is
 * harmless). The object itself is destroyed once no other object and no
 * running call uses it: an evaluator keeps its bootstrap key alive, for
 * instance. Never fails; safe from any thread. */
ZELKFHE_API void zelkfhe_context_free(size_t ctx);
ZELKFHE_API void zelkfhe_secretkey_free(size_t sk);
ZELKFHE_API void zelkfhe_publickey_free(size_t pk);
ZELKFHE_API void zelkfhe_bootstrapkey_free(size_t bsk);
ZELKFHE_API void zelkfhe_encryptor_free(size_t enc);
ZELKFHE_API void zelkfhe_decryptor_free(size_t dec);
ZELKFHE_API void zelkfhe_evaluator_free(size_t eval);
ZELKFHE_API void zelkfhe_ciphertext_free(size_t ct);

/* ---- last error, ciphertext vectors, circuits ------------------------
 *
 * ZELKFHE_ERR_CANCELLED: a circuit run ended early because its progress
 * callback returned non-zero or zelkfhe_run_cancel was called. */
#define ZELKFHE_ERR_CANCELLED (-11) /* "cancelled" */

/* The text of the most recent failure on the calling thread: every function
 * that returns a non-zero code leaves one there (for example "circuit line
 * 12: wire 99 read before it is written"), at least the code's own string
 * ("" when no call on this thread has failed). The text is owned by the
 * library and valid until the calling thread's next zelkfhe_* call; a later
 * success does not necessarily clear it, so read it only after a failure. */
ZELKFHE_API const char* zelkfhe_last_error_message(void);

/* Ciphertext vectors: an array of bit ciphertexts grouped into values of
 * given bit widths, as one versioned byte form (all integers
 * little-endian):
 *
 *   offset  0   4 bytes   magic "ZKCV"
 *           4   u16       version (2)
 *           6   u16       parameter-set number (0, 1 or 2)
 *           8   u32       number of values V (at least 1)
 *          12   u32       number of bits B = the sum of the widths
 *          16   16 bytes  key-set identifier of the bits (all zero: unknown)
 *          32   V x u32   the widths (each at least 1), values in order
 *   then B times: u32 L, then L bytes of one bit ciphertext exactly as
 *   zelkfhe_ciphertext_serialize writes it; the bits in order, value 0's
 *   first, each value least significant bit first. Nothing follows.
 * Version 1 (written before key-set identifiers) is still read: it has no
 * identifier field, the widths start at offset 16. Bits of no known key set
 * (made with keys of that earlier release) are written in version 1, so
 * that release reads them too.
 *
 * zelkfhe_vector_serialize: cts holds nBits bit-ciphertext handles of one
 * parameter set, widths the nValues widths (their sum must be nBits, -2
 * otherwise); the bits' known key sets must agree (-2 naming two handles
 * otherwise) and that key set is written (unknown when none is known); on
 * success *data is a malloc'd buffer of *length bytes
 * (release with zelkfhe_bytes_free).
 * zelkfhe_vector_info: checks and reads the header only (cheap; the
 * ciphertexts are not checked); any output pointer may be NULL.
 * zelkfhe_vector_deserialize: full read in the parameter set of context ctx;
 * writes nBits new handles to cts (capacity ctsCap entries) and the nValues
 * widths (capacity widthsCap). -10 when a capacity is too small; -7 for
 * malformed, truncated, overlong or foreign bytes (wrong magic, version or
 * set, widths that do not sum to the bit count, any ciphertext that is not
 * a valid one of the context's set); nothing is stored on failure. Every new
 * bit has the vector's key set.
 * zelkfhe_vector_key_set: the key-set identifier of the header (as
 * zelkfhe_vector_info, header only) to id[0..15], *known false for version 1
 * or an unknown key set; -1 when id or known is NULL, -7 for a bad header. */
ZELKFHE_API int zelkfhe_vector_serialize(const size_t* cts, size_t nBits, const uint32_t* widths, size_t nValues,
                                         uint8_t** data, size_t* length);
ZELKFHE_API int zelkfhe_vector_info(const uint8_t* data, size_t length, int* paramSet, size_t* nValues,
                                    size_t* nBits);
ZELKFHE_API int zelkfhe_vector_deserialize(size_t ctx, const uint8_t* data, size_t length, size_t* cts,
                                           size_t ctsCap, uint32_t* widths, size_t widthsCap);
ZELKFHE_API int zelkfhe_vector_key_set(const uint8_t* data, size_t length, uint8_t id[16], bool* known);

/* Circuits. A circuit handle names an immutable circuit that any number of
 * threads may use at once. zelkfhe_circuit_parse reads Bristol Fashion text:
 *
 *   ngates nwires
 *   niv w_1 ... w_niv          input values and their bit widths (each at least 1)
 *   nov w_1 ... w_nov          output values and their bit widths (each at least 1)
 *   nin nout in_1 ... in_nin out_1 ... out_nout OP      one gate per line
 *
 * with OP one of XOR, AND, INV, EQ (`1 1 c w EQ`: constant c in {0, 1}), EQW
 * (copy), MAND (`2n n a_1..a_n b_1..b_n o_1..o_n MAND`: n ANDs), and as an
 * extension OR, NAND, NOR, XNOR, MUX (`3 1 s t f o MUX`: s ? t : f), MAJ,
 * AND3, OR3. Input value v's wires are consecutive, least significant bit
 * first, the values in order from wire 0; the output values are the last
 * wires, likewise. Lines end in \n or \r\n (text after a lone \r is
 * refused), and a circuit has at least one output value. Malformed text
 * gives -7 and a last-error text naming the line, e.g. "circuit line 12:
 * wire 99 read before it is written"; bytes it quotes from the text outside
 * printable ASCII (a NUL, say) appear as \xNN. Lines starting with '#'
 * are comments; comments "# input I: NAME" and "# output I: NAME" before
 * the header name the values (zelkfhe_circuit_port_name).
 *
 * Memory: the declared wire count may exceed the number of whitespace-
 * separated tokens on the gate lines by at most 65536 (every further wire is
 * an input bit a gate reads or a wire a gate writes, each named by a token),
 * so what parsing takes follows the tokens present, not the counts the text
 * announces nor its whitespace: a small multiple of the text's size (a
 * text of 10^6 gates, 18 MB, parses in about 0.15 s and 110 MB; 4 MB
 * declaring a million input bits nothing reads, the most wires per byte the
 * bound allows, in 45 MB).

 * The same function reads BLIF netlists (a text whose first statement starts
 * with '.', as yosys and ABC write): one combinational .model with .inputs,
 * .outputs, .names covers, .subckt gates of the library BUF NOT AND NAND OR
 * NOR XOR XNOR ANDNOT ORNOT MAJ AND3 OR3 MUX (pins A B C S, output Y; MUX is
 * S ? B : A) and .end; .latch is refused. Bit names name[i] form one value
 * `name` of width max(i)+1 (bit i at position i), the values in the order of
 * their first appearance; other names are 1-bit values. Errors name the line
 * as for Bristol Fashion text.
 *
 * The text is optimized once, when parsed: constants are propagated (a
 * constant is a trivial, noiseless ciphertext), NOT and copies cost no
 * bootstrap, gates that reach no output are dropped. Gate indices below are
 * indices into this optimized circuit, whose gates are in a topological
 * order. Op codes of zelkfhe_circuit_gate: */
#define ZELKFHE_GATE_XOR 0
#define ZELKFHE_GATE_AND 1
#define ZELKFHE_GATE_OR 2
#define ZELKFHE_GATE_NAND 3
#define ZELKFHE_GATE_NOR 4
#define ZELKFHE_GATE_XNOR 5
#define ZELKFHE_GATE_NOT 6
#define ZELKFHE_GATE_COPY 7
#define ZELKFHE_GATE_CONST0 8
#define ZELKFHE_GATE_CONST1 9
#define ZELKFHE_GATE_MUX 10 /* in[0] ? in[1] : in[2] */
#define ZELKFHE_GATE_MAJ 11
#define ZELKFHE_GATE_AND3 12
#define ZELKFHE_GATE_OR3 13

/* text: length bytes (not necessarily NUL-terminated; NULL only when length
 * is 0). Returns 0 and the circuit's handle in *out; -1 when out is NULL or
 * text is NULL with length above 0; -7 for malformed text (as above); -3 when
 * memory runs out. The functions below return 0; -1/-2 as usual for circ and
 * the required output pointers; -3 when memory runs out. */
ZELKFHE_API int zelkfhe_circuit_parse(const char* text, size_t length, size_t* out);
/* Numbers of input and output values, gates and bootstraps of the optimized
 * circuit, bootstraps of the circuit as parsed, and its depth (bootstraps on
 * the longest input-to-output path). Any output pointer may be NULL. */
ZELKFHE_API int zelkfhe_circuit_describe(size_t circ, size_t* nInputs, size_t* nOutputs, size_t* nGates,
                                         size_t* bootstrapsBefore, size_t* bootstraps, size_t* depth);
/* Bit width of input (output) value i; -10 when i is out of range. */
ZELKFHE_API int zelkfhe_circuit_input_width(size_t circ, size_t i, uint32_t* width);
ZELKFHE_API int zelkfhe_circuit_output_width(size_t circ, size_t i, uint32_t* width);
/* Gate i of the optimized circuit (-10 when out of range): its op code, its
 * input wires (in[k] = UINT32_MAX beyond the op's arity), its output wire and
 * its bootstrap cost. Any output pointer may be NULL. */
ZELKFHE_API int zelkfhe_circuit_gate(size_t circ, size_t i, int* op, uint32_t in[3], uint32_t* outWire,
                                     uint32_t* bootstraps);
/* Number of wires, of input bits (all input values; wires 0..nInputBits-1)
 * and of output bits (the last nOutputBits wires). Any pointer may be NULL. */
ZELKFHE_API int zelkfhe_circuit_wires(size_t circ, size_t* nWires, size_t* nInputBits, size_t* nOutputBits);
/* The name of input value i (output value i when `output` is non-zero) as
 * the text gave it ("a[7:0]", "c"; "" when the text named no values), NUL
 * terminated into name (capacity bytes; name may be NULL when capacity is
 * 0); *length receives the name's length without the NUL in every case where
 * i is in range. -1 for a NULL length (or NULL name with a capacity), -10
 * when i is out of range or the capacity is below length + 1. Any thread. */
ZELKFHE_API int zelkfhe_circuit_port_name(size_t circ, int output, size_t i, char* name, size_t capacity,
                                          size_t* length);
/* Bristol Fashion text of the optimized circuit (the gates of
 * zelkfhe_circuit_gate), with the value names as leading comment lines when
 * the circuit has them; zelkfhe_circuit_parse reads it back to the same
 * circuit and names. *text (NUL terminated, *length bytes before the NUL) is
 * malloc'd and belongs to the caller: release it with zelkfhe_bytes_free.
 * -1 for NULL pointers or a dead handle, -2 for a handle of another kind, -3
 * when memory runs out. Any thread. */
ZELKFHE_API int zelkfhe_circuit_write(size_t circ, uint8_t** text, size_t* length);
ZELKFHE_API void zelkfhe_circuit_free(size_t circ);

/* Progress of a run: bootstraps done and in total; a non-zero return
 * cancels the run. Called on the thread that called zelkfhe_circuit_eval,
 * each time the count changes. */
typedef int (*zelkfhe_progress_fn)(void* user, uint64_t done, uint64_t total);

/* Thread counts (zelkfhe_circuit_eval, zelkfhe_run_start): 0 means one
 * thread per CPU this process may run on (its affinity mask, as taskset or a
 * container's cpuset leave it, not the machine's CPU count); any count is
 * capped at four per such CPU and at the number of gates to run; a negative
 * count gives -2. Each thread has its own evaluator (about 1 MB of scratch
 * for set 0). A thread the system refuses to start, or memory that runs out
 * for a thread's evaluator, gives -3 and a last-error text; nothing is
 * written. */

/* Evaluates the circuit under bootstrap key bsk on a pool of `threads`
 * threads (see the thread counts above), each with its own evaluator.
 * inputs: nInputs = nInputBits bit-ciphertext handles of bsk's parameter set
 * (all input values' bits in order, each value least significant bit first);
 * outputs: nOutputs = nOutputBits entries, written on success with new bit
 * ciphertexts the caller owns. -2 for counts that do not fit the circuit or
 * inputs of another parameter set, -11 when cancelled, -8 when a gate fails,
 * -3 when threads or memory run out; no output is written on failure.
 * progress may be NULL. */
ZELKFHE_API int zelkfhe_circuit_eval(size_t bsk, size_t circ, const size_t* inputs, size_t nInputs,
                                     size_t* outputs, size_t nOutputs, int threads, zelkfhe_progress_fn progress,
                                     void* user);

/* Partial runs (distributed evaluation). A run evaluates the gates of one
 * part of the optimized circuit in the background: owner holds, per gate,
 * the part that evaluates it (nOwner = nGates; NULL and 0 for every gate
 * here) and self names this part. inputs holds nInputBits handles, 0 where
 * this part does not have that input bit. A wire that a local gate reads but
 * that is written elsewhere (or an input bit given as 0) is an import: hand it
 * in with zelkfhe_run_supply while the run goes. Every locally written wire
 * that another part reads, or that is an output wire, is passed to onExport
 * (if not NULL) as soon as it exists, as a new bit-ciphertext handle the
 * callee owns; onExport runs on a worker thread and should return quickly.
 * threads: see the thread counts above.
 * Returns 0 and the run's handle in *runOut; -1 as usual (runOut, inputs,
 * owner, bsk, circ, input handles); -2 for counts or owners that do not fit
 * the circuit, inputs of another parameter set or a negative thread count;
 * -3 when threads or memory run out (no run is left behind).
 *
 * What onExport may call: any zelkfhe_* function except zelkfhe_run_wait
 * and zelkfhe_run_free, of this or any other run: from inside an export
 * callback both return -2 with a last-error text and leave the run as it
 * is (waiting there would block a thread the runs need; freeing would make a
 * run wait for its own thread). zelkfhe_run_supply (handing an export to
 * another run of this process), zelkfhe_run_cancel, zelkfhe_run_progress and
 * the ciphertext, serialization and free functions are fine. Should the last
 * use of a run handle end on a worker (another thread freed the run while
 * the callback used it), the run's threads finish on their own. */
typedef void (*zelkfhe_export_fn)(void* user, uint32_t wire, size_t ct);
ZELKFHE_API int zelkfhe_run_start(size_t bsk, size_t circ, const uint32_t* owner, size_t nOwner, uint32_t self,
                                  const size_t* inputs, size_t nInputs, int threads, zelkfhe_export_fn onExport,
                                  void* user, size_t* runOut);
/* Hands in import `wire` (any thread; ct is copied). Returns 0; -1/-2 as
 * usual (run, ct); -2 when the wire is not an import of this part or was
 * supplied already, also after the run ended; a first supply of a wire after
 * the run ended returns 0 and is dropped. */
ZELKFHE_API int zelkfhe_run_supply(size_t run, uint32_t wire, size_t ct);
/* Bootstraps of the local gates done so far and in total (pointers may be
 * NULL). */
ZELKFHE_API int zelkfhe_run_progress(size_t run, uint64_t* done, uint64_t* total);
/* Blocks until every local gate ran, the run failed or was cancelled; at
 * most once per run (-2 after). outputs: nOutputs = nOutputBits entries,
 * on success the output bits written here as new handles, 0 for output bits
 * of other parts. -11 when cancelled, -8 when a gate failed, -3 when a
 * worker ran out of memory (nothing written); -2 when called from inside an
 * export callback (see zelkfhe_run_start). */
ZELKFHE_API int zelkfhe_run_wait(size_t run, size_t* outputs, size_t nOutputs);
/* Ends a run early (any thread); its wait then returns -11. */
ZELKFHE_API int zelkfhe_run_cancel(size_t run);
/* Cancels a run still going, then releases the handle (its threads are
 * joined unless a wait already did). Returns 0, also for 0 and dead handles;
 * -2 when called from inside an export callback, which leaves the run as it
 * is (see zelkfhe_run_start). */
ZELKFHE_API int zelkfhe_run_free(size_t run);

/* Most parts zelkfhe_circuit_partition makes. */
#define ZELKFHE_MAX_PARTS 4096

/* Splits the optimized gates into nParts parts for partial runs: writes
 * owner[g] in 0..nParts-1 for every gate (nOwner must be the circuit's nGates,
 * else -10; nParts 0, above the circuit's gate count (1 for a circuit without
 * gates) or above ZELKFHE_MAX_PARTS gives -2; -3 when memory runs out;
 * nothing is written on failure). Time grows with gates x parts: about 1 s
 * for 800 000 gates in 1024 parts, 3 s in 4096 (memory stays that of the
 * circuit's graph). Balances the bootstraps of every depth band
 * across the parts, so that no part waits for another to finish an earlier
 * stage, and keeps few ciphertexts crossing between parts (a graph
 * partitioner for circuits up to 131072 gates when the library was built with
 * one, a greedy placement otherwise). Deterministic: the same
 * circuit and nParts give the same table in every process of one build.
 * Input bits are meant to be read by part 0 and output bits gathered there. */
ZELKFHE_API int zelkfhe_circuit_partition(size_t circ, uint32_t nParts, uint32_t* owner, size_t nOwner);

/* ---- word programs: encrypted integers ---------------------------------
 *
 * A program records integer expressions on words (values of 1 to 4096 bits,
 * least significant bit first; two's complement where an operation is
 * signed) and turns the ones asked for into one optimized circuit, run like
 * any other with zelkfhe_circuit_eval (all cores, progress, cancellation).
 * Values are numbered from 0 in the order they are made: inputs, plaintext
 * constants (folded into the circuit: `x * 3` costs one adder, `x < 100` one
 * pass over x) and results of operations. Values carry only a width; the
 * operation says signed or unsigned. Every result wraps to its width.
 *
 * Division by zero: DIV_U gives all ones and REM_U the dividend; DIV_S and
 * FLOORDIV_S give -1, REM_S and FLOORMOD_S the dividend. DIV_S truncates
 * toward zero and REM_S has the dividend's sign (C); FLOORDIV_S rounds
 * toward minus infinity and FLOORMOD_S has the divisor's sign (Python's //
 * and %). MIN / -1 gives MIN, remainder 0.
 *
 * Operation codes (args: value arguments a, b, c; k, m: plaintext
 * immediates; n: the width of a). Unless said otherwise a and b have one
 * width and the result has n bits; comparisons give one bit. */
#define ZELKFHE_WORD_ADD 0
#define ZELKFHE_WORD_SUB 1
#define ZELKFHE_WORD_MUL 2        /* low n bits of a * b */
#define ZELKFHE_WORD_MULW_U 3     /* all 2n bits of a * b, unsigned */
#define ZELKFHE_WORD_MULW_S 4     /* all 2n bits of a * b, signed */
#define ZELKFHE_WORD_DIV_U 5
#define ZELKFHE_WORD_REM_U 6
#define ZELKFHE_WORD_DIV_S 7
#define ZELKFHE_WORD_REM_S 8
#define ZELKFHE_WORD_FLOORDIV_S 9
#define ZELKFHE_WORD_FLOORMOD_S 10
#define ZELKFHE_WORD_NEG 11       /* -a */
#define ZELKFHE_WORD_ABS 12       /* |a| of signed a; |MIN| = MIN */
#define ZELKFHE_WORD_AND 13
#define ZELKFHE_WORD_OR 14
#define ZELKFHE_WORD_XOR 15
#define ZELKFHE_WORD_NOT 16       /* ~a */
#define ZELKFHE_WORD_EQ 17
#define ZELKFHE_WORD_NE 18
#define ZELKFHE_WORD_LT_U 19
#define ZELKFHE_WORD_LE_U 20
#define ZELKFHE_WORD_GT_U 21
#define ZELKFHE_WORD_GE_U 22
#define ZELKFHE_WORD_LT_S 23
#define ZELKFHE_WORD_LE_S 24
#define ZELKFHE_WORD_GT_S 25
#define ZELKFHE_WORD_GE_S 26
#define ZELKFHE_WORD_MIN_U 27
#define ZELKFHE_WORD_MAX_U 28
#define ZELKFHE_WORD_MIN_S 29
#define ZELKFHE_WORD_MAX_S 30
#define ZELKFHE_WORD_SELECT 31    /* a ? b : c; a one bit */
#define ZELKFHE_WORD_SHL 32       /* a << k; k >= n gives 0 (no gate) */
#define ZELKFHE_WORD_SHR_U 33     /* a >> k, logical */
#define ZELKFHE_WORD_SHR_S 34     /* a >> k, arithmetic */
#define ZELKFHE_WORD_ROTL 35      /* rotations by k mod n */
#define ZELKFHE_WORD_ROTR 36
#define ZELKFHE_WORD_SHL_BY 37    /* the same by unsigned value b of any width */
#define ZELKFHE_WORD_SHR_U_BY 38
#define ZELKFHE_WORD_SHR_S_BY 39
#define ZELKFHE_WORD_ROTL_BY 40
#define ZELKFHE_WORD_ROTR_BY 41
#define ZELKFHE_WORD_ZEXT 42      /* a zero-extended or truncated to k bits */
#define ZELKFHE_WORD_SEXT 43      /* a sign-extended or truncated to k bits */
#define ZELKFHE_WORD_CONCAT 44    /* one or more values, the first lowest */
#define ZELKFHE_WORD_SLICE 45     /* bits k .. k+m-1 of a (m bits) */
#define ZELKFHE_WORD_SUM 46       /* one or more values of one width */
#define ZELKFHE_WORD_POPCOUNT 47  /* set bits of a, bit_width(n) bits */

/* Makes an empty program and stores its handle in *out.
 * Returns 0; -1 when out is NULL; -3 when memory runs out. */
ZELKFHE_API int zelkfhe_program_new(size_t* out);

/* Adds an input value of width bits (1..4096) and writes its number to
 * *value. Returns 0; -1/-2 as usual (value, prog); -2 for a bad width. */
ZELKFHE_API int zelkfhe_program_input(size_t prog, uint32_t width, size_t* value);

/* Adds a plaintext constant: the low width bits of the nWords little-endian
 * 64-bit words (missing high words are zero; words may be NULL when nWords is
 * 0). Returns 0; -1/-2 as usual; -2 for a bad width. */
ZELKFHE_API int zelkfhe_program_constant(size_t prog, uint32_t width, const uint64_t* words, size_t nWords,
                                         size_t* value);

/* Adds the value of operation op (ZELKFHE_WORD_*) on the nArgs values args
 * and immediates k, m (0 where unused); writes its number to *value and its
 * width to *width (may be NULL). -2 with a last-error text saying what to do
 * for an unknown op, a wrong number of arguments, an argument that is no
 * value of this program, operands of different widths ("ADD: operands of 32
 * and 16 bits; resize one to the other's width (ZEXT or SEXT) first") or a
 * result width outside 1..4096. */
ZELKFHE_API int zelkfhe_program_op(size_t prog, int op, const size_t* args, size_t nArgs, uint32_t k, uint32_t m,
                                   size_t* value, uint32_t* width);

/* Lowers the nOutputs values outputs into one optimized circuit and stores a
 * new circuit handle (see the circuit functions above) under *circ. Its
 * output values are the outputs in order; its input values are the
 * program's inputs that the outputs depend on, in the order they were made:
 * their numbers are written to inputs (capacity inputsCap) and their count
 * to *nInputs. Constructions are chosen for `threads` threads (0 = every CPU
 * this process may run on): ripple-carry adders and comparators (fewest bootstraps)
 * or parallel-prefix ones (about log2 n deep instead of n), whichever is
 * expected to finish first. -10 when inputsCap is too small (*nInputs is
 * then written, nothing else); -2 for an output that is no value of this
 * program or a negative thread count; -3 when memory runs out.
 * Threads: calls on one program are serialized; the circuit is independent
 * of the program afterwards. */
ZELKFHE_API int zelkfhe_program_compile(size_t prog, const size_t* outputs, size_t nOutputs, int threads,
                                        size_t* inputs, size_t inputsCap, size_t* nInputs, size_t* circ);

/* Ends the program handle (circuits made from it stay valid). */
ZELKFHE_API void zelkfhe_program_free(size_t prog);

#ifdef __cplusplus
}
#endif

#endif /* ZELKFHE_H */
