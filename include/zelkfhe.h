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
 * Threads: any number of threads may call in at once. Contexts, encryptors
 * and decryptors may serve overlapping calls; an evaluator serves one gate
 * at a time (use one evaluator per thread; evaluators may share a bootstrap
 * key). Keys and ciphertexts are immutable and may be read concurrently.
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

/* Built-in parameter sets for zelkfhe_context_new. */
#define ZELKFHE_PARAMS_PN10QP27 0 /* N_LWE = 512, N_BR = 1024 (default) */
#define ZELKFHE_PARAMS_PN11QP54 1 /* N_LWE = 1024, N_BR = 2048 */

/* ---- version, errors, buffers ---------------------------------------- */
ZELKFHE_API char* zelkfhe_version(void);
ZELKFHE_API void zelkfhe_version_info(int* major, int* minor, int* patch);
ZELKFHE_API char* zelkfhe_error_string(int err);
ZELKFHE_API void zelkfhe_bytes_free(uint8_t* data);

/* ---- contexts and keys ------------------------------------------------ */
ZELKFHE_API int zelkfhe_context_new(int paramSet, size_t* out);
ZELKFHE_API int zelkfhe_context_params(size_t ctx, int* nLWE, int* nBR, uint64_t* qLWE, uint64_t* qBR);
ZELKFHE_API int zelkfhe_keygen_secret(size_t ctx, size_t* out);
ZELKFHE_API int zelkfhe_keygen_public(size_t ctx, size_t sk, size_t* out);
ZELKFHE_API int zelkfhe_keygen_bootstrap(size_t ctx, size_t sk, size_t* out);
ZELKFHE_API int zelkfhe_keygen_all(size_t ctx, size_t* skOut, size_t* pkOut, size_t* bskOut);

/* ---- encryptors, decryptor, evaluator --------------------------------- */
ZELKFHE_API int zelkfhe_encryptor_new_sk(size_t ctx, size_t sk, size_t* out);
ZELKFHE_API int zelkfhe_encryptor_new_pk(size_t ctx, size_t pk, size_t* out);
ZELKFHE_API int zelkfhe_decryptor_new(size_t ctx, size_t sk, size_t* out);
ZELKFHE_API int zelkfhe_evaluator_new(size_t ctx, size_t bsk, size_t sk, size_t* out);

/* ---- encryption and decryption ---------------------------------------- */
ZELKFHE_API int zelkfhe_encrypt_bool(size_t enc, bool value, size_t* out);
ZELKFHE_API int zelkfhe_encrypt_byte(size_t enc, uint8_t value, size_t* out);
ZELKFHE_API int zelkfhe_decrypt_bool(size_t dec, size_t ct, bool* out);
ZELKFHE_API int zelkfhe_decrypt_byte(size_t dec, size_t ct, uint8_t* out);
ZELKFHE_API int zelkfhe_ciphertext_clone(size_t ct, size_t* out);

/* ---- gates (each two- and three-input gate ends in a bootstrap) ------- */
ZELKFHE_API int zelkfhe_not(size_t eval, size_t ct, size_t* out);
ZELKFHE_API int zelkfhe_and(size_t eval, size_t ct1, size_t ct2, size_t* out);
ZELKFHE_API int zelkfhe_or(size_t eval, size_t ct1, size_t ct2, size_t* out);
ZELKFHE_API int zelkfhe_xor(size_t eval, size_t ct1, size_t ct2, size_t* out);
ZELKFHE_API int zelkfhe_nand(size_t eval, size_t ct1, size_t ct2, size_t* out);
ZELKFHE_API int zelkfhe_nor(size_t eval, size_t ct1, size_t ct2, size_t* out);
ZELKFHE_API int zelkfhe_xnor(size_t eval, size_t ct1, size_t ct2, size_t* out);
ZELKFHE_API int zelkfhe_mux(size_t eval, size_t sel, size_t ctTrue, size_t ctFalse, size_t* out);
ZELKFHE_API int zelkfhe_and3(size_t eval, size_t ct1, size_t ct2, size_t ct3, size_t* out);
ZELKFHE_API int zelkfhe_or3(size_t eval, size_t ct1, size_t ct2, size_t ct3, size_t* out);
ZELKFHE_API int zelkfhe_majority(size_t eval, size_t ct1, size_t ct2, size_t ct3, size_t* out);

/* ---- serialization ------------------------------------------------------
 * *_serialize: on success *data is a malloc'd buffer of *length bytes owned
 * by the caller (release with zelkfhe_bytes_free). -6 when the object cannot
 * be serialized, -3 when the buffer cannot be allocated (*length is then
 * written and *data is NULL). Byte ciphertexts cannot be serialized (-2).
 * *_deserialize: reads bytes written by the matching *_serialize for the
 * parameter set of context ctx and stores a new object under *out. The bytes
 * are untrusted: malformed, truncated or foreign (another parameter set)
 * input gives -7 and stores nothing; data may be NULL only when length is 0.
 * A bit ciphertext is a few KB, a bootstrap key tens to hundreds of MB. */
ZELKFHE_API int zelkfhe_secretkey_serialize(size_t sk, uint8_t** data, size_t* length);
ZELKFHE_API int zelkfhe_ciphertext_serialize(size_t ct, uint8_t** data, size_t* length);
ZELKFHE_API int zelkfhe_publickey_serialize(size_t pk, uint8_t** data, size_t* length);
ZELKFHE_API int zelkfhe_bootstrapkey_serialize(size_t bsk, uint8_t** data, size_t* length);
ZELKFHE_API int zelkfhe_secretkey_deserialize(size_t ctx, const uint8_t* data, size_t length, size_t* out);
ZELKFHE_API int zelkfhe_publickey_deserialize(size_t ctx, const uint8_t* data, size_t length, size_t* out);
ZELKFHE_API int zelkfhe_bootstrapkey_deserialize(size_t ctx, const uint8_t* data, size_t length, size_t* out);
ZELKFHE_API int zelkfhe_ciphertext_deserialize(size_t ctx, const uint8_t* data, size_t length, size_t* out);

/* ---- release (any free function deletes any handle; 0 and dead handles
 *      are ignored) ------------------------------------------------------ */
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
 *           4   u16       version (1)
 *           6   u16       parameter-set number (0 or 1)
 *           8   u32       number of values V (at least 1)
 *          12   u32       number of bits B = the sum of the widths
 *          16   V x u32   the widths (each at least 1), values in order
 *   then B times: u32 L, then L bytes of one bit ciphertext exactly as
 *   zelkfhe_ciphertext_serialize writes it; the bits in order, value 0's
 *   first, each value least significant bit first. Nothing follows.
 *
 * zelkfhe_vector_serialize: cts holds nBits bit-ciphertext handles of one
 * parameter set, widths the nValues widths (their sum must be nBits, -2
 * otherwise); on success *data is a malloc'd buffer of *length bytes
 * (release with zelkfhe_bytes_free).
 * zelkfhe_vector_info: checks and reads the header only (cheap; the
 * ciphertexts are not checked); any output pointer may be NULL.
 * zelkfhe_vector_deserialize: full read in the parameter set of context ctx;
 * writes nBits new handles to cts (capacity ctsCap entries) and the nValues
 * widths (capacity widthsCap). -10 when a capacity is too small; -7 for
 * malformed, truncated, overlong or foreign bytes (wrong magic, version or
 * set, widths that do not sum to the bit count, any ciphertext that is not
 * a valid one of the context's set); nothing is stored on failure. */
ZELKFHE_API int zelkfhe_vector_serialize(const size_t* cts, size_t nBits, const uint32_t* widths, size_t nValues,
                                         uint8_t** data, size_t* length);
ZELKFHE_API int zelkfhe_vector_info(const uint8_t* data, size_t length, int* paramSet, size_t* nValues,
                                    size_t* nBits);
ZELKFHE_API int zelkfhe_vector_deserialize(size_t ctx, const uint8_t* data, size_t length, size_t* cts,
                                           size_t ctsCap, uint32_t* widths, size_t widthsCap);

#ifdef __cplusplus
}
#endif

#endif /* ZELKFHE_H */
