// Element-wise kernels of the gadget products (internal). The scalar forms
// are the reference; the AVX2 and AVX-512 forms return exactly the same words and run
// only after the run-time CPU check. n is a multiple of 8 (of 16 for the
// packed keys).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelkfhe::blindrot::detail {

// a0 (=|+=) kb·d, a1 (=|+=) ka·d as plain 64-bit products; every operand
// below 2^32. `first` overwrites.
void macPlainScalar(const uint64_t* kb, const uint64_t* ka, const uint64_t* d, uint64_t* a0, uint64_t* a1, size_t n,
                    bool first);
void macPlainAVX512(const uint64_t* kb, const uint64_t* ka, const uint64_t* d, uint64_t* a0, uint64_t* a1, size_t n,
                    bool first);
void macPlainAVX2(const uint64_t* kb, const uint64_t* ka, const uint64_t* d, uint64_t* a0, uint64_t* a1, size_t n,
                  bool first);

// The same with the two key rows packed as 32-bit words, per block of 16
// coefficients 16 words of kb then 16 words of ka.
void macPackedScalar(const uint32_t* k, const uint64_t* d, uint64_t* a0, uint64_t* a1, size_t n, bool first);
void macPackedAVX512(const uint32_t* k, const uint64_t* d, uint64_t* a0, uint64_t* a1, size_t n, bool first);
void macPackedAVX2(const uint32_t* k, const uint64_t* d, uint64_t* a0, uint64_t* a1, size_t n, bool first);

// All rows of one external product at once, then the Montgomery reduction:
// out0 = IMForm(sum_r kb_r·d[r]), out1 = IMForm(sum_r ka_r·d[r]), with row r
// of the keys at k + r·2n (packed as for macPacked); the sums must fit in a
// word. out0/out1 may be rows d[r] (each block of 8 is read before it is
// written). Equals macPacked over the rows followed by imformSmall, without
// the accumulator passes.
void macPackedRowsScalar(const uint32_t* k, const uint64_t* const* d, int rows, uint64_t* out0, uint64_t* out1,
                         size_t n, uint64_t q, uint64_t qInv);
void macPackedRowsAVX512(const uint32_t* k, const uint64_t* const* d, int rows, uint64_t* out0, uint64_t* out1,
                         size_t n, uint64_t q, uint64_t qInv);
void macPackedRowsAVX2(const uint32_t* k, const uint64_t* const* d, int rows, uint64_t* out0, uint64_t* out1,
                       size_t n, uint64_t q, uint64_t qInv);

// macPackedRows with the rows of each product as 32-bit words d32[r] (the
// digit transforms, AVX-512 only) where d64[r] is null, else as 64-bit words
// d64[r] (the whole values' transforms); out0/out1 may be rows d64[r].
void macPackedRowsMixedScalar(const uint32_t* k, const uint32_t* const* d32, const uint64_t* const* d64, int rows,
                              uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv);
void macPackedRowsMixedAVX512(const uint32_t* k, const uint32_t* const* d32, const uint64_t* const* d64, int rows,
                              uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv);

// The same with unpacked 64-bit key rows kb[r], ka[r] (every operand below 2^32).
void macPlainRowsScalar(const uint64_t* const* kb, const uint64_t* const* ka, const uint64_t* const* d, int rows,
                        uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv);
void macPlainRowsAVX512(const uint64_t* const* kb, const uint64_t* const* ka, const uint64_t* const* d, int rows,
                        uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv);
void macPlainRowsAVX2(const uint64_t* const* kb, const uint64_t* const* ka, const uint64_t* const* d, int rows,
                      uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv);

// The transform of the last digit from the transform x of the whole value
// and those of the other m digits (linearity):
//   out = Shoup(x, cx) + 2q·m - sum_j Shoup(d[j], c[j])   in (0, 2q(m+1)),
// with cx = 2^{-w·m}, c[j] = 2^{w·j}·cx mod q and ws the Shoup companions
// floor(c·2^32 / q). Every input below 2^32, q < 2^29.
void lastDigitScalar(const uint64_t* x, const uint64_t* const* d, int m, const uint64_t* c, const uint64_t* cs,
                     uint64_t cx, uint64_t cxs, uint64_t q, uint64_t* out, size_t n);
void lastDigitAVX512(const uint64_t* x, const uint64_t* const* d, int m, const uint64_t* c, const uint64_t* cs,
                     uint64_t cx, uint64_t cxs, uint64_t q, uint64_t* out, size_t n);
void lastDigitAVX2(const uint64_t* x, const uint64_t* const* d, int m, const uint64_t* c, const uint64_t* cs,
                   uint64_t cx, uint64_t cxs, uint64_t q, uint64_t* out, size_t n);

// The same for wide moduli (the wide path), by Horner's rule:
//   h = d[m-1], then h = Shoup(h, 2^w) + d[j] for j = m-2 … 0 (h < 10q),
//   out = Shoup(x + 10q - h, cx)   in [0, 2q),
// with cx = 2^{-w·m} mod q and the Shoup companions floor(c·2^64 / q) of 2^w
// (w2s, below 2^32: q > 2^{w+32}) and of cx; x < q, every d below 8q, m >= 1,
// 11q < 2^64. pf0/pf1: rows of n words fetched towards the core along the way
// (the last digit's key rows), or null.
void lastDigitWideScalar(const uint64_t* x, const uint64_t* const* d, int m, int w, uint64_t w2s, uint64_t cx,
                         uint64_t cxs, uint64_t q, uint64_t* out, size_t n, const uint64_t* pf0, const uint64_t* pf1);
void lastDigitWideAVX512(const uint64_t* x, const uint64_t* const* d, int m, int w, uint64_t w2s, uint64_t cx,
                         uint64_t cxs, uint64_t q, uint64_t* out, size_t n, const uint64_t* pf0, const uint64_t* pf1);
void lastDigitWideAVX2(const uint64_t* x, const uint64_t* const* d, int m, int w, uint64_t w2s, uint64_t cx,
                       uint64_t cxs, uint64_t q, uint64_t* out, size_t n, const uint64_t* pf0, const uint64_t* pf1);

// a0 (=|+=) MRedLazy(kb, d), a1 (=|+=) MRedLazy(ka, d) (each term in
// (0, 2q)); keys < q < 2^61, d < 8q.
void macMontScalar(const uint64_t* kb, const uint64_t* ka, const uint64_t* d, uint64_t* a0, uint64_t* a1, size_t n,
                   bool first, uint64_t q, uint64_t qInv);
void macMontAVX512(const uint64_t* kb, const uint64_t* ka, const uint64_t* d, uint64_t* a0, uint64_t* a1, size_t n,
                   bool first, uint64_t q, uint64_t qInv);

// out[j][i] = (x[i] >> (w·j)) & (2^w - 1) for j < m (one pass over x);
// 0 < w, w·m <= 64.
void extractDigitsScalar(const uint64_t* x, int w, int m, uint64_t* const* out, size_t n);
void extractDigitsAVX2(const uint64_t* x, int w, int m, uint64_t* const* out, size_t n);
void extractDigitsAVX512(const uint64_t* x, int w, int m, uint64_t* const* out, size_t n);

// o0[i] = s0[idx[i]], o1[i] = s1[idx[i]] (idx[i] < n; no output aliases an
// input).
void permutePairScalar(const uint64_t* s0, const uint64_t* s1, const uint64_t* idx, uint64_t* o0, uint64_t* o1,
                       size_t n);
void permutePairAVX512(const uint64_t* s0, const uint64_t* s1, const uint64_t* idx, uint64_t* o0, uint64_t* o1,
                       size_t n);
void permutePairAVX2(const uint64_t* s0, const uint64_t* s1, const uint64_t* idx, uint64_t* o0, uint64_t* o1,
                     size_t n);

// out = a·2^-64 mod q (Montgomery reduction of one word), q < 2^32.
void imformSmallScalar(const uint64_t* a, uint64_t* out, size_t n, uint64_t q, uint64_t qInv);
void imformSmallAVX512(const uint64_t* a, uint64_t* out, size_t n, uint64_t q, uint64_t qInv);
void imformSmallAVX2(const uint64_t* a, uint64_t* out, size_t n, uint64_t q, uint64_t qInv);

}  // namespace zelkfhe::blindrot::detail
