/*
 * Checks vector kernels for modular arithmetic by running them on seeded pseudo-random words and
 * comparing the output, element by element, with a scalar formula for the same index. A table
 * pairs each kernel call with its formula, and the main test walks that table for several moduli,
 * input ranges, lengths and SIMD levels. Smaller tests cover output written over an input,
 * hand-worked values modulo 17, extreme shift counts and the choice of level itself. The SIMD
 * level outlives a single call and is shared between tests, so tests that change it hold a guard
 * object that puts the detected level back.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ring/modular_reduction.h"
#include "ring/vec_ops.h"
#include "utils/cpu.h"
#include "utils/errors.h"

namespace zelkfhe::ring {
namespace {

using utils::SimdLevel;
using Vec = std::vector<uint64_t>;

// Restores the detected level when a test ends.
struct LevelGuard {
  // Being a destructor, this also runs when a failed ASSERT returns early from a test, so a low
  // level cannot leak into the tests that follow.
  ~LevelGuard() { utils::SetSimdLevel(utils::DetectedSimdLevel()); }
};

// Lists the levels to test in ascending order, with Scalar always first. The comparisons rely on
// the enum being ordered, so a CPU detected as AVX2 gives {Scalar, AVX2} and one detected as
// AVX512 gives all three.
std::vector<SimdLevel> levels() {
  std::vector<SimdLevel> out{SimdLevel::Scalar};
  if (utils::DetectedSimdLevel() >= SimdLevel::AVX2) out.push_back(SimdLevel::AVX2);
  if (utils::DetectedSimdLevel() >= SimdLevel::AVX512) out.push_back(SimdLevel::AVX512);
  return out;
}

// Operands and constants for one modulus. makeInputs fills this aggregate by position, so the
// order of the fields must match its brace list.
struct Inputs {
  uint64_t q, qInv;
  std::array<uint64_t, 2> u;
  Vec a, b, c;     // a: any word, b and c: below q
  // Keeping both below q bounds their sum by 2q - 2 and keeps ar + q - br between 1 and 2q - 1, so
  // one conditional subtraction is enough to reduce either.
  Vec ar, br;      // both below q
  uint64_t s, s0;  // scalars below q
};

// aBound = 0: a holds any words; else a is below aBound.
Inputs makeInputs(uint64_t q, size_t n, uint64_t seed, uint64_t aBound = 0) {
  // A fixed seed gives the same words on every run, so a failure can be reproduced.
  std::mt19937_64 rng(seed);
  // Brace initialisers are evaluated left to right, so s is drawn before s0, and both before any
  // vector element. Reordering the draws changes all the data that follows.
  Inputs in{q, GenMRedConstant(q), GenBRedConstant(q), Vec(n), Vec(n), Vec(n), Vec(n), Vec(n), rng() % q,
            rng() % q};
  for (size_t i = 0; i < n; i++) {
    in.a[i] = aBound ? rng() % aBound : rng();
    in.b[i] = rng() % q;
    in.c[i] = rng() % q;
    in.ar[i] = rng() % q;
    in.br[i] = rng() % q;
  }
  // edge values
  in.a[0] = 0;
  // The largest value the bound allows: with q = 12289 and aBound = 2q = 24578 this is 24577, and
  // without a bound it is the all-ones word. These fixed slots reach index 4 with no length check,
  // so n must be at least 5. Index 3 makes both reduced operands zero, where a difference or
  // negation gives exactly q before reduction, and index 4 gives the largest sum, 2q - 2.
  in.a[1] = aBound ? aBound - 1 : ~0ULL;
  in.b[2] = 0;
  in.ar[3] = 0;
  in.br[3] = 0;
  in.ar[4] = q - 1;
  in.br[4] = q - 1;
  return in;
}

// One table row. Since out starts as c, kernels that accumulate into their output can be tested
// like the others: their formulas read I.c[j] as the old value, while the rest simply overwrite
// it.
struct KernelCase {
  const char* name;
  // Runs the kernel on copies of the inputs and writes into out (initialised to c).
  std::function<void(const Inputs&, Vec& out)> run;
  // Expected value at index j.
  std::function<uint64_t(const Inputs&, size_t j)> want;
};

std::vector<KernelCase> kernelCases() {
  // Formulas without a final CRed state the exact unreduced word, not just a value congruent to
  // it. For sublazyvec with ar = br = 0 the expected result is q, and a kernel returning 0 would
  // fail. Products such as I.a[j] * I.b[j] wrap modulo 2^64 on purpose, as unsigned arithmetic
  // does.
  return {
      {"addvec", [](const Inputs& I, Vec& o) { addvec(I.ar, I.br, o, I.q); },
       [](const Inputs& I, size_t j) { return CRed(I.ar[j] + I.br[j], I.q); }},
      {"addlazyvec", [](const Inputs& I, Vec& o) { addlazyvec(I.ar, I.br, o); },
       [](const Inputs& I, size_t j) { return I.ar[j] + I.br[j]; }},
      {"subvec", [](const Inputs& I, Vec& o) { subvec(I.ar, I.br, o, I.q); },
       [](const Inputs& I, size_t j) { return CRed(I.ar[j] + I.q - I.br[j], I.q); }},
      {"sublazyvec", [](const Inputs& I, Vec& o) { sublazyvec(I.ar, I.br, o, I.q); },
       [](const Inputs& I, size_t j) { return I.ar[j] + I.q - I.br[j]; }},
      {"negvec", [](const Inputs& I, Vec& o) { negvec(I.ar, o, I.q); },
       [](const Inputs& I, size_t j) { return I.q - I.ar[j]; }},
      {"reducevec", [](const Inputs& I, Vec& o) { reducevec(I.a, o, I.q, I.u); },
       [](const Inputs& I, size_t j) { return I.a[j] % I.q; }},
      {"reducelazyvec", [](const Inputs& I, Vec& o) { reducelazyvec(I.a, o, I.q, I.u); },
       [](const Inputs& I, size_t j) { return BRedAddLazy(I.a[j], I.q, I.u); }},
      {"mulcoeffslazyvec", [](const Inputs& I, Vec& o) { mulcoeffslazyvec(I.a, I.b, o); },
       [](const Inputs& I, size_t j) { return I.a[j] * I.b[j]; }},
      {"mulcoeffslazythenaddlazyvec", [](const Inputs& I, Vec& o) { mulcoeffslazythenaddlazyvec(I.a, I.b, o); },
       [](const Inputs& I, size_t j) { return I.c[j] + I.a[j] * I.b[j]; }},
      {"mulcoeffsbarrettvec", [](const Inputs& I, Vec& o) { mulcoeffsbarrettvec(I.a, I.a, o, I.q, I.u); },
       [](const Inputs& I, size_t j) {
         // Widening one factor before multiplying keeps the full product; a 64-bit product would
         // lose its high half. Plain 128-bit remainder also makes this expectation independent of
         // the Barrett helpers.
         return static_cast<uint64_t>(static_cast<unsigned __int128>(I.a[j]) * I.a[j] % I.q);
       }},
      {"mulcoeffsbarrettlazyvec", [](const Inputs& I, Vec& o) { mulcoeffsbarrettlazyvec(I.a, I.b, o, I.q, I.u); },
       [](const Inputs& I, size_t j) { return BRedLazy(I.a[j], I.b[j], I.q, I.u); }},
      {"mulcoeffsthenaddvec", [](const Inputs& I, Vec& o) { mulcoeffsthenaddvec(I.a, I.b, o, I.q, I.u); },
       [](const Inputs& I, size_t j) { return CRed(I.c[j] + BRed(I.a[j], I.b[j], I.q, I.u), I.q); }},
      {"mulcoeffsbarrettthenaddlazyvec",
       [](const Inputs& I, Vec& o) { mulcoeffsbarrettthenaddlazyvec(I.a, I.b, o, I.q, I.u); },
       [](const Inputs& I, size_t j) { return I.c[j] + BRed(I.a[j], I.b[j], I.q, I.u); }},
      {"mulcoeffsmontgomeryvec", [](const Inputs& I, Vec& o) { mulcoeffsmontgomeryvec(I.a, I.b, o, I.q, I.qInv); },
       [](const Inputs& I, size_t j) { return MRed(I.a[j], I.b[j], I.q, I.qInv); }},
      {"mulcoeffsmontgomerylazyvec",
       [](const Inputs& I, Vec& o) { mulcoeffsmontgomerylazyvec(I.a, I.b, o, I.q, I.qInv); },
       [](const Inputs& I, size_t j) { return MRedLazy(I.a[j], I.b[j], I.q, I.qInv); }},
      {"mulcoeffsmontgomerythenaddvec",
       [](const Inputs& I, Vec& o) { mulcoeffsmontgomerythenaddvec(I.a, I.b, o, I.q, I.qInv); },
       [](const Inputs& I, size_t j) { return CRed(I.c[j] + MRed(I.a[j], I.b[j], I.q, I.qInv), I.q); }},
      {"mulcoeffsmontgomerythenaddlazyvec",
       [](const Inputs& I, Vec& o) { mulcoeffsmontgomerythenaddlazyvec(I.a, I.b, o, I.q, I.qInv); },
       [](const Inputs& I, size_t j) { return I.c[j] + MRed(I.a[j], I.b[j], I.q, I.qInv); }},
      {"mulcoeffsmontgomerylazythenaddlazyvec",
       [](const Inputs& I, Vec& o) { mulcoeffsmontgomerylazythenaddlazyvec(I.a, I.b, o, I.q, I.qInv); },
       [](const Inputs& I, size_t j) { return I.c[j] + MRedLazy(I.a[j], I.b[j], I.q, I.qInv); }},
      {"mulcoeffsmontgomerythensubvec",
       [](const Inputs& I, Vec& o) { mulcoeffsmontgomerythensubvec(I.a, I.b, o, I.q, I.qInv); },
       [](const Inputs& I, size_t j) { return CRed(I.c[j] + I.q - MRed(I.a[j], I.b[j], I.q, I.qInv), I.q); }},
      {"mulcoeffsmontgomerythensublazyvec",
       [](const Inputs& I, Vec& o) { mulcoeffsmontgomerythensublazyvec(I.a, I.b, o, I.q, I.qInv); },
       [](const Inputs& I, size_t j) { return I.c[j] + I.q - MRed(I.a[j], I.b[j], I.q, I.qInv); }},
      {"mulcoeffsmontgomerylazythensublazyvec",
       [](const Inputs& I, Vec& o) { mulcoeffsmontgomerylazythensublazyvec(I.a, I.b, o, I.q, I.qInv); },
       [](const Inputs& I, size_t j) { return I.c[j] + 2 * I.q - MRedLazy(I.a[j], I.b[j], I.q, I.qInv); }},
      {"mulcoeffsmontgomerylazythenNegvec",
       [](const Inputs& I, Vec& o) { mulcoeffsmontgomerylazythenNegvec(I.a, I.b, o, I.q, I.qInv); },
       [](const Inputs& I, size_t j) { return 2 * I.q - MRedLazy(I.a[j], I.b[j], I.q, I.qInv); }},
      {"addlazythenmulscalarmontgomeryvec",
       [](const Inputs& I, Vec& o) { addlazythenmulscalarmontgomeryvec(I.ar, I.br, I.s, o, I.q, I.qInv); },
       [](const Inputs& I, size_t j) { return MRed(I.ar[j] + I.br[j], I.s, I.q, I.qInv); }},
      {"addscalarlazythenmulscalarmontgomeryvec",
       [](const Inputs& I, Vec& o) { addscalarlazythenmulscalarmontgomeryvec(I.ar, I.s0, I.s, o, I.q, I.qInv); },
       [](const Inputs& I, size_t j) { return MRed(I.ar[j] + I.s0, I.s, I.q, I.qInv); }},
      {"addscalarvec", [](const Inputs& I, Vec& o) { addscalarvec(I.ar, I.s, o, I.q); },
       [](const Inputs& I, size_t j) { return CRed(I.ar[j] + I.s, I.q); }},
      {"addscalarlazyvec", [](const Inputs& I, Vec& o) { addscalarlazyvec(I.ar, I.s, o); },
       [](const Inputs& I, size_t j) { return I.ar[j] + I.s; }},
      {"addscalarlazythenNegTwoModuluslazyvec",
       [](const Inputs& I, Vec& o) { addscalarlazythenNegTwoModuluslazyvec(I.ar, I.s, o, I.q); },
       [](const Inputs& I, size_t j) { return I.s + 2 * I.q - I.ar[j]; }},
      {"subscalarvec", [](const Inputs& I, Vec& o) { subscalarvec(I.ar, I.s, o, I.q); },
       [](const Inputs& I, size_t j) { return CRed(I.ar[j] + I.q - I.s, I.q); }},
      {"mulscalarmontgomeryvec", [](const Inputs& I, Vec& o) { mulscalarmontgomeryvec(I.a, I.s, o, I.q, I.qInv); },
       [](const Inputs& I, size_t j) { return MRed(I.a[j], I.s, I.q, I.qInv); }},
      {"mulscalarmontgomerylazyvec",
       [](const Inputs& I, Vec& o) { mulscalarmontgomerylazyvec(I.a, I.s, o, I.q, I.qInv); },
       [](const Inputs& I, size_t j) { return MRedLazy(I.a[j], I.s, I.q, I.qInv); }},
      {"mulscalarmontgomerythenaddvec",
       [](const Inputs& I, Vec& o) { mulscalarmontgomerythenaddvec(I.a, I.s, o, I.q, I.qInv); },
       [](const Inputs& I, size_t j) { return CRed(I.c[j] + MRed(I.a[j], I.s, I.q, I.qInv), I.q); }},
      {"mulscalarmontgomerythenaddscalarvec",
       [](const Inputs& I, Vec& o) { mulscalarmontgomerythenaddscalarvec(I.a, I.s0, I.s, o, I.q, I.qInv); },
       [](const Inputs& I, size_t j) { return CRed(MRed(I.a[j], I.s, I.q, I.qInv) + I.s0, I.q); }},
      {"subthenmulscalarmontgomeryTwoModulusvec",
       [](const Inputs& I, Vec& o) { subthenmulscalarmontgomeryTwoModulusvec(I.ar, I.br, I.s, o, I.q, I.qInv); },
       [](const Inputs& I, size_t j) { return MRed(I.ar[j] + 2 * I.q - I.br[j], I.s, I.q, I.qInv); }},
      {"mformvec", [](const Inputs& I, Vec& o) { mformvec(I.a, o, I.q, I.u); },
       [](const Inputs& I, size_t j) {
         // The expected value is a * 2^64 mod q, found by wide division instead of the MForm
         // helpers. The cast must come before the shift, because shifting a 64-bit value by 64 is
         // undefined.
         return static_cast<uint64_t>((static_cast<unsigned __int128>(I.a[j] % I.q) << 64) % I.q);
       }},
      {"mformlazyvec", [](const Inputs& I, Vec& o) { mformlazyvec(I.a, o, I.q, I.u); },
       [](const Inputs& I, size_t j) { return MFormLazy(I.a[j], I.q, I.u); }},
      {"imformvec", [](const Inputs& I, Vec& o) { imformvec(I.a, o, I.q, I.qInv); },
       [](const Inputs& I, size_t j) { return IMForm(I.a[j], I.q, I.qInv); }},
      {"MaskVec", [](const Inputs& I, Vec& o) { MaskVec(I.a, 13, 0x3ff, o); },
       [](const Inputs& I, size_t j) { return (I.a[j] >> 13) & 0x3ff; }},
      {"ZeroVec", [](const Inputs&, Vec& o) { ZeroVec(o); }, [](const Inputs&, size_t) { return uint64_t{0}; }},
  };
}

// Every kernel at every available SIMD level equals its formula word for word.
TEST(VecOpsTest, KernelsMatchFormulasAtEveryLevel) {
  // Declared before the loops so that it covers every exit from them.
  LevelGuard guard;
  // The moduli run from 14 bits up to 2^61 - 1. Even for the largest, the biggest lazy sums, below
  // 3q, stay under 2^63 and do not wrap.
  const uint64_t moduli[] = {12289, 134215681, 288230376151388161ULL, 2305843009213693951ULL};
  for (uint64_t q : moduli) {
   // a: any words, then below 2q (both operands of the products below 2^32 for
   // the small moduli), then a mix
   for (uint64_t aBound : {uint64_t{0}, 2 * q, uint64_t{1} << 32}) {
   // 13: a partial last block is handled element by element
   for (size_t n : {size_t{1024}, size_t{13}}) {
    // Built outside the level loop, so every level sees identical data. Mixing q, aBound and n
    // into the seed varies the data between combinations.
    const Inputs in = makeInputs(q, n, q + aBound + n, aBound);
    for (SimdLevel l : levels()) {
      // SetSimdLevel returns the level really in force. Without this check a lowered level would
      // pass while testing the wrong code path.
      ASSERT_EQ(utils::SetSimdLevel(l), l);
      for (const auto& k : kernelCases()) {
        // A fresh copy for each kernel, because the previous one overwrote its output and
        // accumulating kernels need c as their start value.
        Vec out = in.c;
        k.run(in, out);
        for (size_t j = 0; j < out.size(); j++) {
          // ASSERT stops the whole test at the first wrong word, which avoids up to 1024 messages
          // for one broken kernel.
          ASSERT_EQ(out[j], k.want(in, j)) << k.name << " q=" << q << " level=" << utils::String(l) << " j=" << j;
        }
      }
    }
   }
   }
  }
}

// Output may be the same vector as the first operand. Each kernel runs once into a separate vector
// and once over its own input, and the two results must agree at every level.
TEST(VecOpsTest, InPlaceEqualsOutOfPlace) {
  LevelGuard guard;
  const uint64_t q = 134215681;
  const Inputs in = makeInputs(q, 64, 7);
  for (SimdLevel l : levels()) {
    utils::SetSimdLevel(l);
    Vec out(64);
    addvec(in.ar, in.br, out, q);
    Vec inplace = in.ar;
    addvec(inplace, in.br, inplace, q);
    EXPECT_EQ(inplace, out);
    Vec m = in.a;
    // Here m is both source and destination, so an element must be read before its slot is
    // written. in.a stays untouched for the comparison run below.
    mulcoeffsmontgomeryvec(m, in.b, m, q, in.qInv);
    Vec m2(64);
    mulcoeffsmontgomeryvec(in.a, in.b, m2, q, in.qInv);
    EXPECT_EQ(m, m2);
  }
}

TEST(VecOpsTest, KnownValues) {
  // The pairs hit the borders of reduction: 1 + 16 = 17 becomes 0, 16 + 16 = 32 becomes 15, and 8
  // - 9 = -1 becomes 16. No guard is needed, as the level is not changed.
  const uint64_t q = 17;
  Vec a{0, 1, 2, 16, 8, 9, 15, 3}, b{0, 16, 15, 16, 9, 8, 3, 0}, o(8);
  addvec(a, b, o, q);
  EXPECT_EQ(o, (Vec{0, 0, 0, 15, 0, 0, 1, 3}));
  subvec(a, b, o, q);
  EXPECT_EQ(o, (Vec{0, 2, 4, 0, 16, 1, 12, 3}));
  negvec(a, o, q);
  EXPECT_EQ(o, (Vec{17, 16, 15, 1, 9, 8, 2, 14}));  // zero becomes q
}

TEST(VecOpsTest, MaskVecShifts) {
  LevelGuard guard;
  // All-ones input makes each result depend on shift and mask alone, and the initial 5 shows that
  // a zero result was really written.
  Vec a(16, ~0ULL), o(16, 5);
  for (SimdLevel l : levels()) {
    utils::SetSimdLevel(l);
    // In C++ a 64-bit shift by 64 or more is undefined, so these two calls pin down that MaskVec
    // gives zero there. A shift of 63 is the last that leaves a bit, hence the 1 below.
    MaskVec(a, 64, ~0ULL, o);
    EXPECT_EQ(o, Vec(16, 0));
    MaskVec(a, 100, ~0ULL, o);
    EXPECT_EQ(o, Vec(16, 0));
    MaskVec(a, 63, ~0ULL, o);
    EXPECT_EQ(o, Vec(16, 1));
    MaskVec(a, 0, 0xff, o);
    EXPECT_EQ(o, Vec(16, 0xff));
    try {
      MaskVec(a, -1, 1, o);
      // Reached only if the call above did not throw. FAIL returns from the test, and the guard
      // still restores the level.
      FAIL() << "no error";
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), "negative shift amount");
    }
  }
}

TEST(VecOpsTest, SetSimdLevelClampsToTheCPU) {
  LevelGuard guard;
  EXPECT_EQ(utils::SetSimdLevel(SimdLevel::Scalar), SimdLevel::Scalar);
  EXPECT_EQ(utils::ActiveSimdLevel(), SimdLevel::Scalar);
  // Asking for the highest level yields whatever the CPU was detected to have, so this holds on
  // every machine: one with only AVX2 gets AVX2 back.
  EXPECT_EQ(utils::SetSimdLevel(SimdLevel::AVX512), utils::DetectedSimdLevel());
  EXPECT_STREQ(utils::String(SimdLevel::AVX2), "AVX2");
}

}  // namespace
}  // namespace zelkfhe::ring
