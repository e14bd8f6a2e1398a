// The exact multiply-accumulate of the wide-modulus products against a
// modular reference, at every SIMD level, on random rows salted with the
// extreme values of their ranges (digits below 8q, keys below q).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/rlwe/gadget_product_kernels.h"
#include "ring/modular_reduction.h"
#include "utils/cpu.h"

namespace zelkfhe::rlwe::detail {
namespace {

using u128 = unsigned __int128;

// One modulus and the number of rows summed. q has to be odd, because the Montgomery constant is
// an inverse modulo 2^64, and below 2^61, so that the digit bound 8q still fits in 64 bits;
// (2^61)-1 gives 8q = 2^64 - 8.
struct DotCase {
  uint64_t q;
  int count;
};

// Rows of n words below `bound`, every fourth word one of the edge values.
std::vector<std::vector<uint64_t>> rows(int count, size_t n, uint64_t bound, uint64_t q, std::mt19937_64& rng) {
  // For keys the bound is q itself, so the entries q and q + 1 are out of range there; the clamp
  // in the loop turns them into q - 1.
  const uint64_t edges[] = {0, 1, q - 1, q, q + 1, bound - 1, bound - 2, bound / 2};
  std::vector<std::vector<uint64_t>> r(static_cast<size_t>(count), std::vector<uint64_t>(n));
  for (auto& row : r)
    for (size_t i = 0; i < n; i++) {
      // A random draw picks the edge words, so they fall at irregular places in a row. Both
      // branches take one further draw, which keeps the stream at two draws per word.
      uint64_t x = (rng() % 4 == 0) ? edges[rng() % 8] : rng() % bound;
      row[i] = x < bound ? x : bound - 1;
    }
  return r;
}

// The pointers borrow the rows' storage: r must outlive the result and its rows must not be
// resized. A temporary passed here would leave them dangling.
std::vector<const uint64_t*> ptrs(const std::vector<std::vector<uint64_t>>& r) {
  std::vector<const uint64_t*> p;
  for (const auto& row : r) p.push_back(row.data());
  return p;
}

// The reference reduces after each product and each addition, then removes the factor 2^64 once at
// the end. The kernels must return that same fully reduced word, since the comparison is exact and
// not modulo q.
TEST(DotLazy2MRed128, MatchesModularReferenceAtEveryLevel) {
  // The gate ring's modulus, the largest moduli the transforms take, a modulus
  // where the SIMD bound is tight, and small ones (below the SIMD range).
  const DotCase cases[] = {{288230376151388161ULL, 12}, {288230376151388161ULL, 1},   {288230376151388161ULL, 13},
                           {(uint64_t{1} << 61) - 1, 4}, {(uint64_t{1} << 61) - 1, 3}, {(uint64_t{1} << 60) - 93, 64},
                           {(uint64_t{1} << 58) - 27, 512}, {(uint64_t{1} << 58) - 27, 511}, {1099511627689ULL, 1024},
                           {(uint64_t{1} << 20) + 7, 40},  {65537, 9}, {(uint64_t{1} << 58) - 27, 16},
                           {(uint64_t{1} << 58) - 27, 17}, {288230376151388161ULL, 6}, {1099511627689ULL, 16},
                           {65537, 16}, {3, 5}};
  const size_t n = 64;
  // One seeded stream feeds all cases in turn, so inserting a case or changing a count changes the
  // data of the cases after it.
  std::mt19937_64 rng(2024);
  const utils::SimdLevel saved = utils::ActiveSimdLevel();
  for (const DotCase& c : cases) {
    const uint64_t q = c.q, qInv = ring::GenMRedConstant(q);
    const auto bred = ring::GenBRedConstant(q);
    const auto d = rows(c.count, n, 8 * q, q, rng);
    const auto k0 = rows(c.count, n, q, q, rng), k1 = rows(c.count, n, q, q, rng);
    std::vector<uint64_t> want0(n), want1(n);
    for (size_t i = 0; i < n; i++) {
      uint64_t s0 = 0, s1 = 0;
      for (int m = 0; m < c.count; m++) {
        const size_t mm = static_cast<size_t>(m);
        // Widening one factor before the multiplication keeps the whole product, which is below
        // 2^125. Both terms of the sum are below q, so it stays under 2^62 and cannot wrap.
        s0 = (s0 + static_cast<uint64_t>(static_cast<u128>(k0[mm][i]) * d[mm][i] % q)) % q;
        s1 = (s1 + static_cast<uint64_t>(static_cast<u128>(k1[mm][i]) * d[mm][i] % q)) % q;
      }
      want0[i] = ring::IMForm(s0, q, qInv);
      want1[i] = ring::IMForm(s1, q, qInv);
    }
    const auto dp = ptrs(d), k0p = ptrs(k0), k1p = ptrs(k1);
    for (utils::SimdLevel lvl : {utils::SimdLevel::Scalar, utils::SimdLevel::AVX2, utils::SimdLevel::AVX512}) {
      // A returned level other than the requested one means the request did not take effect;
      // running on would test another level under the wrong label.
      if (utils::SetSimdLevel(lvl) != lvl) continue;
      // Starting from 1 shows that the kernel overwrites its outputs: adding to them would leave
      // the result off by one.
      std::vector<uint64_t> got0(n, 1), got1(n, 1);
      DotLazy2MRed128(dp.data(), k0p.data(), k1p.data(), c.count, got0.data(), got1.data(), n, q, qInv, bred);
      EXPECT_EQ(got0, want0) << "q=" << q << " count=" << c.count << " " << utils::String(lvl);
      EXPECT_EQ(got1, want1) << "q=" << q << " count=" << c.count << " " << utils::String(lvl);
    }
    // The twin is called directly, whatever the dispatcher chose above. It needs both the CPU
    // feature and a sum within its range.
    if (utils::CPUHasAVX512IFMA() && impl::DotLazy2MRed128FitsAVX512(q, c.count)) {
      std::vector<uint64_t> got0(n), got1(n);
      impl::DotLazy2MRed128AVX512(dp.data(), k0p.data(), k1p.data(), c.count, got0.data(), got1.data(), n, q, qInv);
      EXPECT_EQ(got0, want0) << "AVX-512 twin, q=" << q << " count=" << c.count;
      EXPECT_EQ(got1, want1) << "AVX-512 twin, q=" << q << " count=" << c.count;
    }
    // The loop above has changed the active level, so the detected one is asked for what the CPU
    // can run.
    if (utils::DetectedSimdLevel() != utils::SimdLevel::Scalar && impl::DotLazy2MRed128FitsAVX2(q, c.count)) {
      std::vector<uint64_t> got0(n), got1(n);
      impl::DotLazy2MRed128AVX2(dp.data(), k0p.data(), k1p.data(), c.count, got0.data(), got1.data(), n, q, qInv);
      EXPECT_EQ(got0, want0) << "AVX2 twin, q=" << q << " count=" << c.count;
      EXPECT_EQ(got1, want1) << "AVX2 twin, q=" << q << " count=" << c.count;
    }
  }
  utils::SetSimdLevel(saved);
}

TEST(DotLazy2MRed128, SumsAtTheEdgesOfTheirRange) {
  // Every coefficient pairs one digit edge with one key edge in all rows, so
  // the sums run from 0 to the largest the SIMD twins take (16 rows of
  // (8q-1)(q-1)), through the values where the 32x32-bit split parts and
  // the reduction's carries saturate. 140 coefficients: whole and partial
  // blocks of the AVX2 twin, and a last group of four (the dispatcher takes
  // the first 136).
  const uint64_t moduli[] = {(uint64_t{1} << 58) - 27, 288230376151388161ULL, (uint64_t{1} << 58) - 1, 3};
  const size_t n = 140, nd = 136;
  const utils::SimdLevel saved = utils::ActiveSimdLevel();
  for (const uint64_t q : moduli)
    for (const int count : {16, 15, 12, 1}) {
      const uint64_t qInv = ring::GenMRedConstant(q);
      const auto bred = ring::GenBRedConstant(q);
      // The neighbours (2^31)-1 and 2^31, like (2^29)-1 and 2^29 among the keys, go from all lower
      // bits set to a single higher bit.
      const uint64_t dEdges[] = {8 * q - 1, 8 * q - 2, 0, 1, (uint64_t{1} << 31) - 1, uint64_t{1} << 31, q - 1, 4 * q};
      const uint64_t kEdges[] = {q - 1, q - 2, 0, 1, (uint64_t{1} << 29) - 1, uint64_t{1} << 29, q / 2, (q + 1) / 2};
      std::vector<std::vector<uint64_t>> d(static_cast<size_t>(count), std::vector<uint64_t>(n)), k0 = d, k1 = d;
      std::vector<uint64_t> want0(n), want1(n);
      for (size_t i = 0; i < n; i++) {
        // i % 8 walks the digit edges while e stays fixed for eight coefficients, so 64
        // coefficients cover all 64 pairs for k0. The i / 64 term then shifts the pairing: i = 0
        // has e = 0, but i = 64 has e = (8 + 1) % 8 = 1.
        const size_t e = (i / 8 + i / 64) % 8;  // no period of a block
        // The clamp matters for q = 3, where 8q - 1 = 23 replaces both 2^31 edges, and the 2^29
        // key edges become 2.
        const uint64_t x = std::min(dEdges[i % 8], 8 * q - 1);
        // Adding i gives k1 a different edge index from k0 unless i is a multiple of 8, so swapped
        // outputs would show.
        const uint64_t y0 = std::min(kEdges[e], q - 1), y1 = std::min(kEdges[(e + i) % 8], q - 1);
        for (int m = 0; m < count; m++) {
          d[static_cast<size_t>(m)][i] = x;
          k0[static_cast<size_t>(m)][i] = y0;
          k1[static_cast<size_t>(m)][i] = y1;
        }
        const u128 c = static_cast<u128>(static_cast<unsigned>(count));
        // All rows are equal, so the sum is count·x·y. For q = 3, count 16, x = 23, y0 = 2: 46 % 3
        // = 1, then 16 % 3 = 1 goes into IMForm.
        want0[i] = ring::IMForm(static_cast<uint64_t>(c * (static_cast<u128>(x) * y0 % q) % q), q, qInv);
        want1[i] = ring::IMForm(static_cast<uint64_t>(c * (static_cast<u128>(x) * y1 % q) % q), q, qInv);
      }
      const auto dp = ptrs(d), k0p = ptrs(k0), k1p = ptrs(k1);
      for (utils::SimdLevel lvl : {utils::SimdLevel::Scalar, utils::SimdLevel::AVX2, utils::SimdLevel::AVX512}) {
        if (utils::SetSimdLevel(lvl) != lvl) continue;
        std::vector<uint64_t> got0(nd, 1), got1(nd, 1);
        DotLazy2MRed128(dp.data(), k0p.data(), k1p.data(), count, got0.data(), got1.data(), nd, q, qInv, bred);
        EXPECT_EQ(got0, std::vector<uint64_t>(want0.begin(), want0.begin() + nd))
            << "q=" << q << " count=" << count << " " << utils::String(lvl);
        EXPECT_EQ(got1, std::vector<uint64_t>(want1.begin(), want1.begin() + nd))
            << "q=" << q << " count=" << count << " " << utils::String(lvl);
      }
      // No range check guards this call: the moduli listed are below 2^58 and the counts at most
      // 16. Larger ones would need the check used in the first test.
      if (utils::DetectedSimdLevel() != utils::SimdLevel::Scalar) {
        std::vector<uint64_t> got0(n, 1), got1(n, 1);
        impl::DotLazy2MRed128AVX2(dp.data(), k0p.data(), k1p.data(), count, got0.data(), got1.data(), n, q, qInv);
        EXPECT_EQ(got0, want0) << "AVX2 twin, q=" << q << " count=" << count;
        EXPECT_EQ(got1, want1) << "AVX2 twin, q=" << q << " count=" << count;
      }
    }
  utils::SetSimdLevel(saved);
}

TEST(DotLazy2MRed128, SimdRangeFollowsTheSumBound) {
  const uint64_t q58 = 288230376151388161ULL;
  EXPECT_TRUE(impl::DotLazy2MRed128FitsAVX512(q58, 12));
  // With q rounded up to 2^58, 8q² is 2^119: 511 rows stay below 2^128 and 512 reach it.
  EXPECT_TRUE(impl::DotLazy2MRed128FitsAVX512(q58, 511));
  EXPECT_FALSE(impl::DotLazy2MRed128FitsAVX512(q58, 512));  // 512·8q² may reach 2^128
  // This is 2^61 + 1, whose 8q no longer fits in 64 bits, so even one row is refused.
  EXPECT_FALSE(impl::DotLazy2MRed128FitsAVX512(uint64_t{1} << 61 | 1, 1));
  // The sum is not the sole limit: this one is tiny, and the next, about 2^93, is also far below
  // 2^128, yet both are refused.
  EXPECT_FALSE(impl::DotLazy2MRed128FitsAVX512(65537, 4));
  EXPECT_FALSE(impl::DotLazy2MRed128FitsAVX512(1099511627689ULL, 1025));
  EXPECT_FALSE(impl::DotLazy2MRed128FitsAVX512(q58, 0));
  EXPECT_TRUE(impl::DotLazy2MRed128FitsAVX2(q58, 16));
  EXPECT_FALSE(impl::DotLazy2MRed128FitsAVX2(q58, 17));  // 17 partial products may pass 2^64
  EXPECT_FALSE(impl::DotLazy2MRed128FitsAVX2(q58, 0));
  // A single row isolates the limit on the modulus, which lies between this value and the accepted
  // one on the next line.
  EXPECT_FALSE(impl::DotLazy2MRed128FitsAVX2((uint64_t{1} << 58) + 27, 1));
  EXPECT_TRUE(impl::DotLazy2MRed128FitsAVX2((uint64_t{1} << 58) - 27, 1));
}

TEST(SplitDigits, EveryLevelGivesTheBaseDigits) {
  // Widths where the top digit is partial, full, and a single bit.
  struct Case {
    // Digit width in bits and number of digits. w·(count - 1) must stay below 64, or the reference
    // shift is undefined. Bits above w·count are dropped: {10, 6} ignores the top four.
    int w, count;
  };
  const Case cases[] = {{10, 6}, {7, 4}, {21, 3}, {1, 64}, {32, 2}};
  const size_t n = 24;  // not a multiple of 16
  std::mt19937_64 rng(7);
  std::vector<uint64_t> src(n);
  // The fixed words give digits that are all zero, all equal to the mask, and 1 followed by zeros.
  for (size_t i = 0; i < n; i++) src[i] = i < 3 ? std::vector<uint64_t>{0, ~uint64_t{0}, 1}[i] : rng();
  const utils::SimdLevel saved = utils::ActiveSimdLevel();
  for (const Case& c : cases) {
    const uint64_t mask = (uint64_t{1} << c.w) - 1;
    for (utils::SimdLevel lvl : {utils::SimdLevel::Scalar, utils::SimdLevel::AVX2, utils::SimdLevel::AVX512}) {
      if (utils::SetSimdLevel(lvl) != lvl) continue;
      // The filler 5 exposes words left unwritten, for instance where the source word 0 must give
      // 0.
      std::vector<std::vector<uint64_t>> got(static_cast<size_t>(c.count), std::vector<uint64_t>(n, 5));
      std::vector<uint64_t*> gp;
      for (auto& r : got) gp.push_back(r.data());
      SplitDigits(src.data(), c.w, mask, c.count, gp.data(), n);
      for (size_t j = 0; j < got.size(); j++)
        for (size_t i = 0; i < n; i++)
          ASSERT_EQ(got[j][i], (src[i] >> (static_cast<size_t>(c.w) * j)) & mask)
              << "w=" << c.w << " digit " << j << " i=" << i << " " << utils::String(lvl);
    }
  }
  utils::SetSimdLevel(saved);
}

}  // namespace
}  // namespace zelkfhe::rlwe::detail
