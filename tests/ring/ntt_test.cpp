#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ring/modular_reduction.h"
#include "ring/ntt.h"
#include "ring/ntt32_tables.h"
#include "ring/ntt_simd.h"
#include "ring/vec_ops.h"
#include "utils/cpu.h"
#include "utils/errors.h"

namespace zelkfhe::ring {
namespace {

using utils::SimdLevel;
using Vec = std::vector<uint64_t>;
using u128 = unsigned __int128;

struct Prime {
  uint64_t q, g;                  // modulus and a generator of Z_q^*
  std::vector<uint64_t> factors;  // distinct prime factors of q - 1
};

const Prime kP12289{12289, 11, {2, 3}};
const Prime kP25{33550337, 3, {2, 8191}};
const Prime kP26{67104769, 17, {2, 3, 43, 127}};
const Prime kP27{134215681, 7, {2, 3, 5, 17, 257}};
const Prime kP28{268369921, 23, {2, 3, 5, 7, 13}};
const Prime kP29{536813569, 7, {2, 3, 809}};
const Prime kP30{1073692673, 3, {2, 13, 71}};
const Prime kP31{2147377153, 5, {2, 3, 23, 29, 131}};  // just below 2^31
const Prime kP40{1099511480321ULL, 3, {2, 5, 11, 19, 149, 431}};
const Prime kP55{36028797018652673ULL, 6, {2, 13, 17, 9950331473ULL}};
const Prime kP58{288230376151388161ULL, 11, {2, 3, 5, 7, 1021, 72932693}};
// Above 2^58 (32q exceeds 2^63) and still with room for every value of a
// forward transform of 1024 words.
const Prime kP58h{407619307041619969ULL, 11, {2, 3, 224797, 6148537}};
// The largest modulus (just below 2^64 / 24) whose 32-point forward transform
// still leaves every value unreduced: 32q does not fit a word.
const Prime kP59{768614336404560769ULL, 11, {2, 3, 3989, 31333, 16014421}};
// Just below 2^59: the largest moduli whose AVX2 inverse transform lets the
// values between passes reach 8q (16q still fits a signed comparison).
const Prime kP59e{576460752303415297ULL, 5, {2, 3, 47, 178481, 2796203}};
const Prime kP61{2305843009213554689ULL, 3, {2, 1019, 4871, 56708411}};

uint64_t rev(uint64_t x, int bits) {
  uint64_t r = 0;
  for (int i = 0; i < bits; i++) r |= ((x >> i) & 1) << (bits - 1 - i);
  return r;
}

int log2i(uint64_t n) {
  int l = 0;
  while ((uint64_t{1} << l) < n) l++;
  return l;
}

uint64_t mulmod(uint64_t a, uint64_t b, uint64_t q) { return static_cast<uint64_t>(static_cast<u128>(a) * b % q); }

// Root tables built from the generator: RootsForward[k] = MForm(psi^rev(k)).
std::shared_ptr<NTTTable> makeTable(const Prime& p, uint64_t nthRoot, bool finalize = true) {
  const uint64_t q = p.q;
  for (uint64_t f : p.factors) EXPECT_NE(ModExp(p.g, (q - 1) / f, q), 1u) << "not a generator";
  const auto u = GenBRedConstant(q);
  const uint64_t qInv = GenMRedConstant(q);
  auto t = std::make_shared<NTTTable>();
  t->NthRoot = nthRoot;
  t->PrimitiveRoot = p.g;
  const uint64_t n = nthRoot / 2;
  t->NInv = MForm(ModExp(n, q - 2, q), q, u);
  const uint64_t c = (q - 1) / nthRoot;
  const uint64_t psiM = MForm(ModExp(p.g, c, q), q, u);
  const uint64_t psiInvM = MForm(ModExp(p.g, q - 1 - c, q), q, u);
  t->RootsForward.assign(n, 0);
  t->RootsBackward.assign(n, 0);
  const int bits = log2i(n);
  t->RootsForward[0] = t->RootsBackward[0] = MForm(1, q, u);
  for (uint64_t j = 1; j < n; j++) {
    t->RootsForward[rev(j, bits)] = MRed(t->RootsForward[rev(j - 1, bits)], psiM, q, qInv);
    t->RootsBackward[rev(j, bits)] = MRed(t->RootsBackward[rev(j - 1, bits)], psiInvM, q, qInv);
  }
  if (finalize) t->Finalize(q);
  return t;
}

std::unique_ptr<NumberTheoreticTransformer> makeStandard(const Prime& p, int N, bool finalize = true) {
  return NewNumberTheoreticTransformerStandardFromConstants(N, p.q, GenMRedConstant(p.q), GenBRedConstant(p.q),
                                                            makeTable(p, 2 * static_cast<uint64_t>(N), finalize));
}

std::unique_ptr<NumberTheoreticTransformer> makeCI(const Prime& p, int N) {
  return NewNumberTheoreticTransformerConjugateInvariantFromConstants(
      N, p.q, GenMRedConstant(p.q), GenBRedConstant(p.q), makeTable(p, 4 * static_cast<uint64_t>(N)));
}

Vec randomVec(size_t n, uint64_t bound, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Vec v(n);
  for (auto& x : v) x = rng() % bound;
  return v;
}

struct LevelGuard {
  ~LevelGuard() { utils::SetSimdLevel(utils::DetectedSimdLevel()); }
};

std::vector<SimdLevel> levels() {
  std::vector<SimdLevel> out{SimdLevel::Scalar};
  if (utils::DetectedSimdLevel() >= SimdLevel::AVX2) out.push_back(SimdLevel::AVX2);
  if (utils::DetectedSimdLevel() >= SimdLevel::AVX512) out.push_back(SimdLevel::AVX512);
  return out;
}

TEST(NTTTest, RootTableProperties) {
  const uint64_t q = kP12289.q, qInv = GenMRedConstant(q);
  auto t = makeTable(kP12289, 2048);
  ASSERT_EQ(t->RootsForward.size(), 1024u);
  const auto u = GenBRedConstant(q);
  EXPECT_EQ(t->RootsForward[0], MForm(1, q, u));
  EXPECT_EQ(t->RootsBackward[0], MForm(1, q, u));
  const uint64_t f1 = IMForm(t->RootsForward[1], q, qInv), b1 = IMForm(t->RootsBackward[1], q, qInv);
  EXPECT_EQ(mulmod(f1, f1, q), q - 1);  // a primitive fourth root of unity
  EXPECT_EQ(mulmod(f1, b1, q), 1u);
  EXPECT_EQ(mulmod(IMForm(t->NInv, q, qInv), 1024, q), 1u);
}

// The forward transform of X holds psi^(2 rev(k) + 1) at index k.
TEST(NTTTest, ForwardOfXIsOddPowersOfPsi) {
  LevelGuard guard;
  for (int N : {8, 16, 1024}) {
    const uint64_t q = kP12289.q;
    const uint64_t psi = ModExp(kP12289.g, (q - 1) / (2 * static_cast<uint64_t>(N)), q);
    auto ntt = makeStandard(kP12289, N);
    for (SimdLevel l : levels()) {
      utils::SetSimdLevel(l);
      Vec x(N, 0), out(N);
      x[1] = 1;
      ntt->Forward(x, out);
      for (int k = 0; k < N; k++) {
        ASSERT_EQ(out[k], ModExp(psi, 2 * rev(k, log2i(N)) + 1, q)) << "N=" << N << " k=" << k;
      }
    }
  }
}

// Known answer for a tiny transform: (1 + 2X + ... + 8X^7) over 12289, N = 8.
TEST(NTTTest, SmallKnownAnswer) {
  const uint64_t q = kP12289.q;
  auto ntt = makeStandard(kP12289, 8);
  Vec a{1, 2, 3, 4, 5, 6, 7, 8}, out(8);
  ntt->Forward(a, out);
  const uint64_t psi = ModExp(11, (q - 1) / 16, q);
  for (int k = 0; k < 8; k++) {
    const uint64_t x = ModExp(psi, 2 * rev(k, 3) + 1, q);
    uint64_t v = 0, xp = 1;
    for (int i = 0; i < 8; i++) {
      v = (v + mulmod(a[i], xp, q)) % q;
      xp = mulmod(xp, x, q);
    }
    EXPECT_EQ(out[k], v) << k;
  }
}

TEST(NTTTest, RoundTripBothTypes) {
  LevelGuard guard;
  struct Case {
    const Prime* p;
    int N;
    bool ci;
  } cases[] = {
      {&kP12289, 8, false}, {&kP12289, 16, false}, {&kP12289, 1024, false}, {&kP58, 2048, false},
      {&kP12289, 8, true},  {&kP12289, 16, true},  {&kP12289, 1024, true},  {&kP58, 512, true},
      {&kP27, 512, true},
  };
  for (const auto& c : cases) {
    auto ntt = c.ci ? makeCI(*c.p, c.N) : makeStandard(*c.p, c.N);
    const Vec a = randomVec(c.N, c.p->q, c.N + c.ci);
    for (SimdLevel l : levels()) {
      utils::SetSimdLevel(l);
      Vec f(c.N), b(c.N);
      ntt->Forward(a, f);
      ntt->Backward(f, b);
      ASSERT_EQ(b, a) << "N=" << c.N << " ci=" << c.ci << " " << utils::String(l);
      // in place, lazy outputs reduced by the caller
      Vec x = a;
      ntt->ForwardLazy(x, x);
      for (int i = 0; i < c.N; i++) ASSERT_EQ(x[i] % c.p->q, f[i]);
      ntt->Forward(a, x);
      ntt->BackwardLazy(x, x);
      for (int i = 0; i < c.N; i++) ASSERT_EQ(x[i] % c.p->q, a[i]) << "N=" << c.N << " ci=" << c.ci;
    }
  }
}

Vec negacyclic(const Vec& a, const Vec& b, uint64_t q) {
  const size_t N = a.size();
  Vec c(N, 0);
  for (size_t i = 0; i < N; i++) {
    for (size_t j = 0; j < N; j++) {
      const uint64_t p = mulmod(a[i], b[j], q);
      const size_t k = i + j;
      if (k < N) {
        c[k] = (c[k] + p) % q;
      } else {
        c[k - N] = (c[k - N] + q - p) % q;
      }
    }
  }
  return c;
}

TEST(NTTTest, NegacyclicProduct) {
  LevelGuard guard;
  for (const Prime* p : {&kP12289, &kP27, &kP58}) {
    for (int N : {16, 256}) {
      auto ntt = makeStandard(*p, N);
      const Vec a = randomVec(N, p->q, 1), b = randomVec(N, p->q, 2);
      const Vec want = negacyclic(a, b, p->q);
      const auto u = GenBRedConstant(p->q);
      const uint64_t qInv = GenMRedConstant(p->q);
      for (SimdLevel l : levels()) {
        utils::SetSimdLevel(l);
        Vec fa(N), fb(N), c(N);
        ntt->Forward(a, fa);
        ntt->Forward(b, fb);
        mformvec(fb, fb, p->q, u);
        mulcoeffsmontgomeryvec(fa, fb, c, p->q, qInv);
        ntt->Backward(c, c);
        ASSERT_EQ(c, want) << p->q << " N=" << N << " " << utils::String(l);
      }
    }
  }
}

// Every SIMD level against the portable reference on random inputs.
TEST(NTTTest, DifferentialAgainstReference) {
  LevelGuard guard;
  struct Case {
    const Prime* p;
    int N;
  } cases[] = {
      {&kP12289, 512}, {&kP12289, 1024}, {&kP12289, 2048}, {&kP27, 512}, {&kP27, 1024},
      {&kP58, 512},    {&kP58, 1024},    {&kP58, 2048},    {&kP30, 1024}, {&kP40, 1024},
      {&kP61, 1024},   {&kP27, 16},      {&kP58, 32},
      // 32-bit lane transforms (q < 2^31, N >= 128) and their reduction
      // schedules: none needed (12289, 2^27), every few stages (2^28, 2^29),
      // every stage (2^30), values kept below 2q (2^31).
      {&kP27, 2048},   {&kP31, 512},     {&kP31, 1024},  {&kP31, 2048}, {&kP28, 1024},
      {&kP29, 2048},   {&kP30, 512},     {&kP27, 128},   {&kP31, 128},  {&kP12289, 256},
      {&kP27, 4096},
      // backward sums left unreduced through the first 4 (2^26) and 5 (2^25)
      // stages, the first pass of N = 128 and of wider rows.
      {&kP26, 1024},   {&kP26, 128},     {&kP25, 2048},  {&kP25, 128},
      // AVX-512 products of 64-bit moduli left unreduced through the whole
      // transform: every split of the stages into passes of three, two and
      // one (N = 16 .. 4096), another modulus of that range.
      {&kP58, 16},     {&kP58, 64},      {&kP58, 128},   {&kP58, 256},  {&kP58, 4096},
      {&kP55, 1024},   {&kP55, 2048},    {&kP59, 16},    {&kP59, 32},
      // AVX2: the last forward stage's reductions by unsigned comparisons
      // where 32q exceeds 2^63.
      {&kP58h, 512},   {&kP58h, 1024},
      // AVX2 inverse: values between passes up to 8q (q < 2^59), every split
      // of its stages (register pass, pairs, a last single stage).
      {&kP59e, 16},    {&kP59e, 32},     {&kP59e, 128},  {&kP59e, 2048}, {&kP59e, 4096},
  };
  for (const auto& c : cases) {
    const uint64_t q = c.p->q;
    const int N = c.N;
    auto ntt = makeStandard(*c.p, N);
    const auto& table = makeTable(*c.p, 2 * static_cast<uint64_t>(N), false);
    const uint64_t qInv = GenMRedConstant(q);
    const auto u = GenBRedConstant(q);
    for (int trial = 0; trial < 5; trial++) {
      // forward inputs in [0, 4q) (trial 0: [0, q)), backward inputs in [0, 2q);
      // trial 3: every input at its bound minus one; trial 4: zero (backward
      // lazy outputs must then be q, not 0).
      Vec fin = randomVec(N, trial == 0 ? q : 4 * q, 100 + trial);
      Vec bin = randomVec(N, 2 * q, 200 + trial);
      if (trial == 3) {
        fin.assign(N, 4 * q - 1);
        bin.assign(N, 2 * q - 1);
      } else if (trial == 4) {
        fin.assign(N, 0);
        bin.assign(N, 0);
      }
      Vec refF(N), refFL(N), refB(N), refBL(N);
      NTTStandard(fin, refF, N, q, qInv, u, table->RootsForward);
      NTTStandardLazy(fin, refFL, N, q, qInv, table->RootsForward);
      INTTStandard(bin, refB, N, table->NInv, q, qInv, table->RootsBackward);
      INTTStandardLazy(bin, refBL, N, table->NInv, q, qInv, table->RootsBackward);
      for (SimdLevel l : levels()) {
        utils::SetSimdLevel(l);
        const std::string ctx = "q=" + std::to_string(q) + " N=" + std::to_string(N) + " " + utils::String(l);
        Vec f(N), fl(N), b(N), bl = bin;
        ntt->Forward(fin, f);
        ntt->ForwardLazy(fin, fl);
        ntt->Backward(bin, b);
        ntt->BackwardLazy(bl, bl);  // in place
        ASSERT_EQ(f, refF) << ctx;
        ASSERT_EQ(b, refB) << ctx;
        for (int i = 0; i < N; i++) {
          ASSERT_LT(fl[i], 8 * q) << ctx;
          ASSERT_EQ(fl[i] % q, refF[i]) << ctx;
          ASSERT_GT(bl[i], 0u) << ctx;
          ASSERT_LT(bl[i], 2 * q) << ctx;
          ASSERT_EQ(bl[i] % q, refB[i]) << ctx;
        }
        if (l == SimdLevel::Scalar) {
          ASSERT_EQ(fl, refFL) << ctx;
          ASSERT_EQ(bl, refBL) << ctx;
        }
        Vec inplace = fin;
        ntt->Forward(inplace, inplace);
        ASSERT_EQ(inplace, refF) << ctx;
      }
    }
  }
}

// The 32-bit lane transform of a digit taken on loading: the same words as
// the level's lazy transform of the extracted digit (without the final
// reductions: congruent words below the table's raw bound), and none at the
// portable level (callers extract and transform there); its 32-bit output
// form (AVX-512) gives the same words.
TEST(NTTTest, DigitTransformMatchesTransformOfDigits) {
  LevelGuard guard;
  struct Case {
    const Prime* p;
    int N, w;
  } cases[] = {{&kP27, 1024, 7}, {&kP27, 128, 9}, {&kP31, 1024, 10}, {&kP30, 512, 8}, {&kP12289, 256, 3}};
  for (const auto& c : cases) {
    const uint64_t q = c.p->q;
    const size_t N = static_cast<size_t>(c.N);
    auto ntt = makeStandard(*c.p, c.N);
    auto table = makeTable(*c.p, 2 * N, false);
    const uint64_t qInv = GenMRedConstant(q);
    const auto u = GenBRedConstant(q);
    Vec fw(N), bw(N);
    for (size_t k = 0; k < N; k++) {
      fw[k] = IMForm(table->RootsForward[k], q, qInv);
      bw[k] = IMForm(table->RootsBackward[k], q, qInv);
    }
    const uint64_t ninv = IMForm(table->NInv, q, qInv);
    auto t32 = detail::build32(fw, bw, ninv, mulmod(bw[1], ninv, q), N, q);
    ASSERT_NE(t32, nullptr);
    Vec x = randomVec(N, q, 7);
    x[0] = q - 1;
    x[1] = 0;
    const uint32_t mask = (uint32_t{1} << c.w) - 1;
    for (SimdLevel l : levels()) {
      utils::SetSimdLevel(l);
      for (int shift = 0; shift < log2i(q); shift += c.w) {
        const std::string ctx = "q=" + std::to_string(q) + " N=" + std::to_string(N) + " shift=" +
                                std::to_string(shift) + " " + utils::String(l);
        Vec d(N), want(N), ref(N), got(N, 0);
        for (size_t i = 0; i < N; i++) d[i] = (x[i] >> shift) & mask;
        ntt->ForwardLazy(d, want);
        NTTStandard(d, ref, c.N, q, qInv, u, table->RootsForward);
        const bool ran = detail::run32Digit(t32.get(), q, x.data(), shift, mask, got.data());
        ASSERT_EQ(ran, l != SimdLevel::Scalar) << ctx;
        ASSERT_EQ(ran, detail::ready32(t32.get())) << ctx;
        if (!ran) continue;
        ASSERT_EQ(got, want) << ctx;
        Vec raw(N, 0);
        ASSERT_TRUE(detail::run32Digit(t32.get(), q, x.data(), shift, mask, raw.data(), true)) << ctx;
        for (size_t i = 0; i < N; i++) {
          ASSERT_LT(got[i], 8 * q) << ctx;
          ASSERT_EQ(got[i] % q, ref[i]) << ctx;
          ASSERT_LT(raw[i], uint64_t{t32->rawBound} * q) << ctx;
          ASSERT_LE(uint64_t{t32->rawBound} * q, uint64_t{1} << 32) << ctx;
          ASSERT_EQ(raw[i] % q, ref[i]) << ctx;
        }
        // The 32-bit output form: the same words, lazy and raw, at AVX-512 only.
        for (bool rw : {false, true}) {
          std::vector<uint32_t> got32(N, 0xdeadbeefu);
          const bool ran32 = detail::run32Digit32(t32.get(), q, x.data(), shift, mask, got32.data(), rw);
          ASSERT_EQ(ran32, l == SimdLevel::AVX512) << ctx;
          if (!ran32) continue;
          const Vec& w64 = rw ? raw : got;
          for (size_t i = 0; i < N; i++) ASSERT_EQ(uint64_t{got32[i]}, w64[i]) << ctx << " raw=" << rw << " i=" << i;
        }
      }
    }
  }
}

// Which moduli and sizes take the signed forward schedule of the 32-bit lane
// transforms (no value leaves 32 signed bits, so no corrections and no
// offsets), and the raw bound of its digit transforms that the blind
// rotation's accumulation relies on.
TEST(NTTTest, SignedForwardScheduleWhereItFits) {
  struct Case {
    uint64_t q;
    size_t N;
    bool sgn;
    uint32_t rawBound;  // 0: not checked
  } cases[] = {{12289, 512, true, 11},      {12289, 4096, true, 14},     {134215681, 128, true, 9},
               {134215681, 1024, true, 12}, {134215681, 2048, false, 0}, {268369921, 256, false, 0},
               {536813569, 1024, false, 0}, {2147377153, 1024, false, 0}};
  for (const auto& c : cases) {
    const std::string ctx = "q=" + std::to_string(c.q) + " N=" + std::to_string(c.N);
    const Vec w(c.N, 1);
    auto t = detail::build32(w, w, 1, 1, c.N, c.q);
    ASSERT_NE(t, nullptr) << ctx;
    EXPECT_EQ(t->sgn, c.sgn) << ctx;
    if (c.rawBound != 0) {
      EXPECT_EQ(t->rawBound, c.rawBound) << ctx;
    }
    EXPECT_LE(uint64_t{t->rawBound} * c.q, uint64_t{1} << 32) << ctx;
    if (t->sgn) {
      EXPECT_EQ(t->sgnC % c.q, 0u) << ctx;
      EXPECT_EQ(t->sfw.size(), c.N) << ctx;
    }
  }
}

TEST(NTTTest, DifferentialConjugateInvariant) {
  LevelGuard guard;
  struct Case {
    const Prime* p;
    int N;
  } cases[] = {{&kP12289, 16}, {&kP12289, 1024}, {&kP27, 512}, {&kP58, 1024}, {&kP40, 256},
               {&kP61, 2048}, {&kP31, 1024}, {&kP29, 256},   {&kP27, 128}};
  for (const auto& c : cases) {
    const uint64_t q = c.p->q;
    const int N = c.N;
    auto ntt = makeCI(*c.p, N);
    const auto table = makeTable(*c.p, 4 * static_cast<uint64_t>(N), false);
    const uint64_t qInv = GenMRedConstant(q);
    const auto u = GenBRedConstant(q);
    for (int trial = 0; trial < 2; trial++) {
      const Vec fin = randomVec(N, trial == 0 ? q : 2 * q, 300 + trial);
      const Vec bin = randomVec(N, 2 * q, 400 + trial);
      Vec refF(N), refB(N);
      NTTConjugateInvariant(fin, refF, N, q, qInv, u, table->RootsForward);
      INTTConjugateInvariant(bin, refB, N, table->NInv, q, qInv, table->RootsBackward);
      for (SimdLevel l : levels()) {
        utils::SetSimdLevel(l);
        const std::string ctx = "q=" + std::to_string(q) + " N=" + std::to_string(N) + " " + utils::String(l);
        Vec f(N), fl = fin, b(N), bl(N);
        ntt->Forward(fin, f);
        ntt->ForwardLazy(fl, fl);  // in place
        ntt->Backward(bin, b);
        ntt->BackwardLazy(bin, bl);
        ASSERT_EQ(f, refF) << ctx;
        ASSERT_EQ(b, refB) << ctx;
        for (int i = 0; i < N; i++) {
          ASSERT_LT(fl[i], 8 * q) << ctx;
          ASSERT_EQ(fl[i] % q, refF[i]) << ctx;
          ASSERT_GT(bl[i], 0u) << ctx;
          ASSERT_LT(bl[i], 2 * q) << ctx;
          ASSERT_EQ(bl[i] % q, refB[i]) << ctx;
        }
      }
    }
  }
}

// The reference lazy ranges: forward below 8q (below 6q for inputs below 4q,
// per the schedule), backward in (0, 2q), for both ring types.
TEST(NTTTest, ReferenceLazyBounds) {
  for (int N : {8, 16, 64, 1024}) {
    for (bool ci : {false, true}) {
      const Prime& p = kP12289;
      const uint64_t q = p.q, qInv = GenMRedConstant(q);
      auto t = makeTable(p, (ci ? 4 : 2) * static_cast<uint64_t>(N));
      const Vec in4 = randomVec(N, ci ? q : 4 * q, N);
      const Vec in2 = randomVec(N, 2 * q, N + 1);
      Vec f(N), b(N);
      if (ci) {
        nttCoreConjugateInvariantLazy(in4, f, N, q, qInv, t->RootsForward);
        INTTConjugateInvariantLazy(in2, b, N, t->NInv, q, qInv, t->RootsBackward);
      } else {
        nttCoreLazy(in4, f, N, q, qInv, t->RootsForward);
        INTTStandardLazy(in2, b, N, t->NInv, q, qInv, t->RootsBackward);
      }
      for (int i = 0; i < N; i++) {
        ASSERT_LT(f[i], 8 * q);
        ASSERT_GT(b[i], 0u);
        ASSERT_LT(b[i], 2 * q);
      }
    }
  }
}

void expectFatal(const std::function<void()>& f, const std::string& msg) {
  try {
    f();
    FAIL() << "no error, expected: " << msg;
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), msg);
  }
}

TEST(NTTTest, LengthViolationsFailFatally) {
  auto t = makeTable(kP12289, 32);
  const uint64_t q = kP12289.q, qInv = GenMRedConstant(q);
  Vec p1(16), shortv(8), roots8(t->RootsForward.begin(), t->RootsForward.begin() + 8);
  const std::string tail = ": ensure that len(p1)=16, len(p2)=8 and len(roots)=16 >= N=16";
  expectFatal([&] { nttCoreLazy(p1, shortv, 16, q, qInv, t->RootsForward); }, "cannot nttCoreLazy" + tail);
  expectFatal([&] { inttCoreLazy(p1, shortv, 16, q, qInv, t->RootsBackward); }, "cannot inttCoreLazy" + tail);
  expectFatal([&] { NTTStandard(p1, shortv, 16, q, qInv, GenBRedConstant(q), t->RootsForward); },
              "cannot nttCoreLazy" + tail);
  Vec p2(16);
  expectFatal([&] { nttCoreLazy(p1, p2, 16, q, qInv, roots8); },
              "cannot nttCoreLazy: ensure that len(p1)=16, len(p2)=16 and len(roots)=8 >= N=16");
  auto t2 = makeTable(kP12289, 64);
  const std::string tail2 = ": ensure that len(p1)=16, len(p2)=8 and len(roots)=32 >= N=16";
  expectFatal([&] { nttCoreConjugateInvariantLazy(p1, shortv, 16, q, qInv, t2->RootsForward); },
              "cannot nttCoreConjugateInvariantLazy" + tail2);
  expectFatal([&] { inttCoreConjugateInvariantLazy(p1, shortv, 16, q, qInv, t2->RootsBackward); },
              "cannot inttCoreConjugateInvariantLazy" + tail2);
  // The transformers check before any fast path runs.
  LevelGuard guard;
  auto ntt = makeStandard(kP12289, 16);
  for (SimdLevel l : levels()) {
    utils::SetSimdLevel(l);
    expectFatal([&] { ntt->Forward(p1, shortv); }, "cannot nttCoreLazy" + tail);
    expectFatal([&] { ntt->BackwardLazy(p1, shortv); }, "cannot inttCoreLazy" + tail);
  }
}

TEST(NTTTest, UnfinalizedTableUsesReference) {
  LevelGuard guard;
  auto ntt = makeStandard(kP27, 1024, false);
  auto fin = makeStandard(kP27, 1024, true);
  const Vec a = randomVec(1024, kP27.q, 9);
  Vec x(1024), y(1024);
  ntt->Forward(a, x);
  fin->Forward(a, y);
  EXPECT_EQ(x, y);
}

// The forward transform that prefetches memory on the way returns exactly the
// words of ForwardLazy, on every path (the spread prefetches of the wide
// AVX-512 transform, the 32-bit lanes, the reference and the
// conjugate-invariant ring), in place or not.
TEST(NTTTest, ForwardLazyPrefetchingEqualsForwardLazy) {
  LevelGuard guard;
  const Vec keys = randomVec(4096, ~uint64_t{0}, 5);
  struct Case {
    const Prime* p;
    int N;
    bool ci;
  } cases[] = {{&kP58, 2048, false}, {&kP58, 32, false}, {&kP61, 1024, false}, {&kP27, 1024, false},
               {&kP40, 512, false},  {&kP58, 1024, true}, {&kP12289, 8, false}};
  for (const auto& c : cases) {
    auto ntt = c.ci ? makeCI(*c.p, c.N) : makeStandard(*c.p, c.N);
    const Vec in = randomVec(static_cast<size_t>(c.N), 4 * c.p->q, 17);
    for (SimdLevel l : levels()) {
      utils::SetSimdLevel(l);
      Vec want(static_cast<size_t>(c.N)), got(static_cast<size_t>(c.N)), inplace = in;
      ntt->ForwardLazy(in, want);
      ForwardLazyPrefetching(*ntt, in, got, {keys.data(), 8192}, {keys.data() + 2048, 100});
      ForwardLazyPrefetching(*ntt, inplace, inplace, {nullptr, 0}, {keys.data(), 64});
      EXPECT_EQ(got, want) << "q=" << c.p->q << " N=" << c.N << " " << utils::String(l);
      EXPECT_EQ(inplace, want) << "q=" << c.p->q << " N=" << c.N << " " << utils::String(l);
    }
  }
}

// Inputs vouched below 2^52 or 2^32 (the digits of a gadget decomposition):
// the same words as ForwardLazy on every path, for digits, for inputs at the
// bound (2^bits - 1, or 4q - 1 below it) and for both halves at different
// bounds.
TEST(NTTTest, ForwardLazyPrefetchingOfSmallInputsEqualsForwardLazy) {
  LevelGuard guard;
  const Vec keys = randomVec(4096, ~uint64_t{0}, 6);
  struct Case {
    const Prime* p;
    int N;
  } cases[] = {{&kP58, 2048}, {&kP58, 256}, {&kP58, 128}, {&kP58, 64}, {&kP58, 32}, {&kP61, 1024}, {&kP55, 4096},
               {&kP40, 512}};
  for (const auto& c : cases) {
    for (int bits : {52, 32}) {
      auto ntt = makeStandard(*c.p, c.N);
      const size_t n = static_cast<size_t>(c.N);
      const uint64_t top = std::min(uint64_t{1} << bits, 4 * c.p->q);
      Vec digits = randomVec(n, 1024, 18), wide = randomVec(n, top, 19), atBound(n, top - 1), split(n, top - 1);
      for (size_t i = n / 2; i < n; i++) split[i] = 1023;
      for (const Vec* in : {&digits, &wide, &atBound, &split}) {
        for (SimdLevel l : levels()) {
          utils::SetSimdLevel(l);
          Vec want(n), got(n), inplace = *in;
          ntt->ForwardLazy(*in, want);
          ForwardLazyPrefetching(*ntt, *in, got, {keys.data(), 8192}, {keys.data() + 2048, 100}, bits);
          ForwardLazyPrefetching(*ntt, inplace, inplace, {nullptr, 0}, {nullptr, 0}, bits);
          EXPECT_EQ(got, want) << "q=" << c.p->q << " N=" << c.N << " " << utils::String(l);
          EXPECT_EQ(inplace, want) << "q=" << c.p->q << " N=" << c.N << " bits=" << bits << " " << utils::String(l);
        }
      }
    }
  }
}

// The transform of a digit read on the fly equals the split digit's
// transform word for word, on every path (the wide AVX2 transform, the
// portable split otherwise): the shapes of the 58-bit gadget (w = 10, digits
// 0 .. 5) and others, x at 0, q - 1, 4q - 1 and random, in place or not.
TEST(NTTTest, ForwardLazyPrefetchingDigitEqualsSplitThenTransform) {
  LevelGuard guard;
  const Vec keys = randomVec(4096, ~uint64_t{0}, 7);
  struct Case {
    const Prime* p;
    int N, w, digits;
  } cases[] = {{&kP58, 2048, 10, 6}, {&kP58, 256, 10, 6}, {&kP58, 32, 10, 6},  {&kP58, 16, 10, 6},
               {&kP58, 2048, 20, 3}, {&kP58, 1024, 40, 2}, {&kP61, 1024, 10, 7}, {&kP40, 512, 8, 6},
               {&kP27, 1024, 7, 4}};
  for (const auto& c : cases) {
    auto ntt = makeStandard(*c.p, c.N);
    const size_t n = static_cast<size_t>(c.N);
    const uint64_t q = c.p->q, mask = (uint64_t{1} << c.w) - 1;
    Vec mixed = randomVec(n, q, 20);
    mixed[0] = 0, mixed[1] = q - 1, mixed[n - 1] = q - 1;
    for (const Vec& x : {Vec(n, 0), Vec(n, q - 1), Vec(n, 4 * q - 1), randomVec(n, q, 21), mixed}) {
      for (int j = 0; j < c.digits; j++) {
        const int shift = c.w * j;
        for (SimdLevel l : levels()) {
          utils::SetSimdLevel(l);
          Vec want(n), got(n, 7), inplace = x;
          for (size_t i = 0; i < n; i++) want[i] = (x[i] >> shift) & mask;
          ntt->ForwardLazy(want, want);
          ForwardLazyPrefetchingDigit(*ntt, x, shift, mask, got, {keys.data(), 8192}, {keys.data() + 2048, 100});
          ForwardLazyPrefetchingDigit(*ntt, inplace, shift, mask, inplace, {nullptr, 0}, {nullptr, 0});
          const std::string ctx = "q=" + std::to_string(q) + " N=" + std::to_string(n) + " w=" +
                                  std::to_string(c.w) + " j=" + std::to_string(j) + " x[1]=" + std::to_string(x[1]) +
                                  " " + utils::String(l);
          ASSERT_EQ(got, want) << ctx;
          ASSERT_EQ(inplace, want) << ctx;
        }
      }
    }
  }
}


// The wide AVX-512 forward transform with either product, whatever the CPU
// chooses: Mul64L (ws = floor(w 2^64 / q)) and, with IFMA, Mul52x2 (the
// halves of floor(w 2^104 / q)); the tail's twiddles per lane or spread from
// the tables; inputs below 4q, at 4q - 1, and digits vouched small. Exact
// outputs equal the reference; lazy ones are congruent and below 8q. Every
// split of the memory stages (N = 32 .. 2048) and the largest modulus of
// N = 32.
TEST(NTTTest, WideForwardProductsMatchReference) {
  if (utils::DetectedSimdLevel() != SimdLevel::AVX512) GTEST_SKIP() << "no AVX-512";
  struct Case {
    const Prime* p;
    int N;
  } cases[] = {{&kP58, 32}, {&kP58, 64}, {&kP58, 128}, {&kP58, 256}, {&kP58, 512},
               {&kP58, 2048}, {&kP59, 32}, {&kP55, 1024}};
  for (const auto& c : cases) {
    const uint64_t q = c.p->q;
    const size_t n = static_cast<size_t>(c.N);
    const auto table = makeTable(*c.p, 2 * n);
    const uint64_t qInv = GenMRedConstant(q);
    Vec w(n), ws(n), s52(n), h52(n);
    for (size_t k = 0; k < n; k++) {
      w[k] = IMForm(table->RootsForward[k], q, qInv);
      ws[k] = static_cast<uint64_t>((static_cast<u128>(w[k]) << 64) / q);
      const u128 a = static_cast<u128>(w[k]) << 52;
      s52[k] = static_cast<uint64_t>(a / q);
      h52[k] = static_cast<uint64_t>((static_cast<u128>(static_cast<uint64_t>(a % q)) << 52) / q);
    }
    // Per-lane twiddles of the stages t = 4, 2, 1 (see simd::NTTArgs::tail).
    auto tail = [&](const Vec& second, bool high) {
      Vec t(9 * n / 2);
      for (size_t g = 0; g < n / 16; g++) {
        for (size_t l = 0; l < 8; l++) {
          const size_t src[3] = {n / 8 + 2 * g + l / 4, n / 4 + 4 * g + l / 2, n / 2 + 8 * g + l};
          for (size_t st = 0; st < 3; st++) {
            uint64_t* d = t.data() + st * (3 * n / 2) + 24 * g + l;
            d[0] = w[src[st]];
            d[8] = second[src[st]];
            d[16] = high ? second[src[st]] >> 32 : h52[src[st]];
          }
        }
      }
      return t;
    };
    const Vec tail64 = tail(ws, true), tail52 = tail(s52, false);
    const Vec inputs[3] = {randomVec(n, 4 * q, 31), Vec(n, 4 * q - 1), randomVec(n, 1024, 32)};
    for (int kind = 0; kind < (utils::CPUHasAVX512IFMA() ? 2 : 1); kind++) {
      for (int withTail = 0; withTail < 2; withTail++) {
        for (int in = 0; in < 3; in++) {
          const std::string ctx = "q=" + std::to_string(q) + " N=" + std::to_string(n) +
                                  " kind=" + std::to_string(kind) + " tail=" + std::to_string(withTail) +
                                  " input=" + std::to_string(in);
          simd::NTTArgs a{};
          a.w = w.data();
          a.ws = ws.data();
          a.q = q;
          a.N = n;
          if (withTail) a.tail = kind == 1 ? tail52.data() : tail64.data();
          if (kind == 1) {
            a.s52 = s52.data();
            a.h52 = h52.data();
          }
          a.small = in == 2;
          Vec ref(n), exact(n), lazy(n);
          NTTStandard(inputs[in], ref, c.N, q, qInv, GenBRedConstant(q), table->RootsForward);
          simd::avx512::nttForward(inputs[in].data(), exact.data(), a, simd::kShoup64, true);
          simd::avx512::nttForward(inputs[in].data(), lazy.data(), a, simd::kShoup64, false);
          ASSERT_EQ(exact, ref) << ctx;
          for (size_t i = 0; i < n; i++) {
            ASSERT_LT(lazy[i], 8 * q) << ctx;
            ASSERT_EQ(lazy[i] % q, ref[i]) << ctx;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelkfhe::ring
