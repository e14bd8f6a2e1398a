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

/* Built-in parameter sets for zelkfhe_context_new. */
#define ZELKFHE_PARAMS_PN10QP27 0 /* N_LWE = 512, N_BR = 1024 (default) */
#define ZELKFHE_PARAMS_PN11QP54 1 /* N_LWE = 1024, N_BR = 2048 */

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

/* Makes the bootstrap key of secret key sk: what an evaluator needs, and
 * nothing from which the secret key can be recovered. Large and slow to
 * make: 68 MB serialized and about 0.3 s for set 0, 406 MB and about 2 s for
 * set 1 (see README.md).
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
 * shares the key (no copy) and owns its scratch memory (a few MB; for set 0
 * the first evaluator of a key also makes one 32 MB packed copy of the
 * blind-rotation keys shared by all evaluators of that key).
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
 * (68,349 bytes for set 0, 133,885 for set 1). Serialize: as the other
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
 * wires, likewise. Malformed text gives -7 and a last-error text naming the
 * line, e.g. "circuit line 12: wire 99 read before it is written". Lines
 * starting with '#' are comments; comments "# input I: NAME" and "# output
 * I: NAME" before the header name the values (zelkfhe_circuit_port_name).
 *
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
 * is 0). */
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

/* Evaluates the circuit under bootstrap key bsk on a pool of `threads`
 * threads (0 = every hardware thread), each with its own evaluator.
 * inputs: nInputs = nInputBits bit-ciphertext handles of bsk's parameter set
 * (all input values' bits in order, each value least significant bit first);
 * outputs: nOutputs = nOutputBits entries, written on success with new bit
 * ciphertexts the caller owns. -2 for counts that do not fit the circuit or
 * inputs of another parameter set, -11 when cancelled, -8 when a gate fails;
 * no output is written on failure. progress may be NULL. */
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
 * -2 for counts or owners that do not fit the circuit. */
typedef void (*zelkfhe_export_fn)(void* user, uint32_t wire, size_t ct);
ZELKFHE_API int zelkfhe_run_start(size_t bsk, size_t circ, const uint32_t* owner, size_t nOwner, uint32_t self,
                                  const size_t* inputs, size_t nInputs, int threads, zelkfhe_export_fn onExport,
                                  void* user, size_t* runOut);
/* Hands in import `wire` (any thread; ct is copied). -2 when the wire is not
 * an import of this part or was supplied already. */
ZELKFHE_API int zelkfhe_run_supply(size_t run, uint32_t wire, size_t ct);
/* Bootstraps of the local gates done so far and in total (pointers may be
 * NULL). */
ZELKFHE_API int zelkfhe_run_progress(size_t run, uint64_t* done, uint64_t* total);
/* Blocks until every local gate ran, the run failed or was cancelled; at
 * most once per run (-2 after). outputs: nOutputs = nOutputBits entries,
 * on success the output bits written here as new handles, 0 for output bits
 * of other parts. -11 when cancelled, -8 when a gate failed (nothing
 * written). */
ZELKFHE_API int zelkfhe_run_wait(size_t run, size_t* outputs, size_t nOutputs);
/* Ends a run early (any thread); its wait then returns -11. */
ZELKFHE_API int zelkfhe_run_cancel(size_t run);
/* Cancels a run still going, then releases the handle. */
ZELKFHE_API void zelkfhe_run_free(size_t run);

/* Splits the optimized gates into nParts parts for partial runs: writes
 * owner[g] in 0..nParts-1 for every gate (nOwner must be the circuit's nGates,
 * else -10; nParts 0 gives -2). Balances the bootstraps of every depth band
 * across the parts, so that no part waits for another to finish an earlier
 * stage, and keeps few ciphertexts crossing between parts (a graph
 * partitioner for circuits up to 131072 gates when the library was built with
 * one, a greedy placement otherwise). Deterministic: the same
 * circuit and nParts give the same table in every process of one build.
 * Input bits are meant to be read by part 0 and output bits gathered there. */
ZELKFHE_API int zelkfhe_circuit_partition(size_t circ, uint32_t nParts, uint32_t* owner, size_t nOwner);

#ifdef __cplusplus
}
#endif

#endif /* ZELKFHE_H */
