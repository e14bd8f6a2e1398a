// The extended ring Q×P: structure, element-wise operations, RNS scalars,
// small-norm basis extension, pools, uniform sampling and the binary form.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ring/modular_reduction.h"
#include "ring/primes.h"
#include "ring/ringqp/pool.h"
#include "ring/ringqp/ring.h"
#include "ring/ringqp/sampler.h"
#include "utils/buffer/buffer.h"
#include "utils/buffer/stream.h"
#include "utils/errors.h"
#include "utils/sampling/prng.h"

namespace zelkfhe::ringqp {
namespace {

// Exercises polynomials held as two residue halves, Q and an optional P, and checks that both
// halves move together. Tests build a small ring with makeRing, fill operands from a keyed
// generator, run an operation and compare the rows with plain modular arithmetic or with the
// inverse operation. The keyed generator makes runs repeatable, and a new sampler with the same
// seed replays the same polynomial. Level -1 stands for an absent half, and the scalar tests rely
// on P entries starting after the whole Q chain, whatever the current level.
constexpr int kN = 16;

// The FatalError handler stands first, so a fatal error gets its prefix even where it would also
// match Error. An empty result means nothing was thrown, so comparing with a message also fails
// when the call succeeds.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const FatalError& e) {
    return std::string("fatal: ") + e.what();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// The three Q primes are deliberately not sorted by size, and each is 1 modulo 2N = 32, as the NTT
// needs: 12288 = 384 * 32. Without P the second half is nullopt.
Ring makeRing(bool withP) {
  ring::Ring q = ring::NewRing(kN, std::vector<uint64_t>{12289, 134215681, 7681});
  if (!withP) return Ring(q, std::nullopt);
  ring::Ring p = ring::NewRing(kN, ring::NewNTTFriendlyPrimesGenerator(40, 2 * kN).NextDownstreamPrimes(2));
  return Ring(q, p);
}

std::shared_ptr<sampling::KeyedPRNG> keyed(uint8_t seed) { return sampling::NewKeyedPRNG(std::vector<uint8_t>(32, seed)); }

// The seed is cut to one byte, so seeds 256 apart give the same polynomial. A new generator per
// call makes the result depend on the seed and the ring alone.
void fill(const Ring& r, Poly& p, uint64_t seed) {
  auto s = NewUniformSampler(keyed(static_cast<uint8_t>(seed)), r);
  s.Read(p);
}

TEST(RingQP, Structure) {
  Ring r = makeRing(true);
  EXPECT_EQ(r.N(), kN);
  EXPECT_EQ(r.LevelQ(), 2);
  EXPECT_EQ(r.LevelP(), 1);
  EXPECT_EQ(r.OffsetP(), 3);
  // A P level of -1 removes the P ring altogether, while level 0 would keep one prime.
  Ring a = r.AtLevel(1, -1);
  EXPECT_EQ(a.LevelQ(), 1);
  EXPECT_FALSE(a.RingP.has_value());
  EXPECT_EQ(a.OffsetP(), 3);  // the chain length, whatever the level
  Poly p = r.AtLevel(0, 0).NewPoly();
  EXPECT_EQ(p.LevelQ(), 0);
  EXPECT_EQ(p.LevelP(), 0);
  EXPECT_EQ(errorOf([&] { r.AtLevel(3, 0); }), "fatal: level cannot be larger than max level");
  EXPECT_EQ(errorOf([&] { r.AtLevel(0, 2); }), "fatal: level cannot be larger than max level");
  // A default ring has neither half, so its degree is 0 and its level is -1.
  EXPECT_EQ(Ring().N(), 0);
  EXPECT_EQ(Ring().LevelQ(), -1);
}

TEST(RingQP, WithoutP) {
  Ring r = makeRing(false);
  EXPECT_EQ(r.N(), kN);
  EXPECT_EQ(r.LevelP(), -1);
  // Asking for P level 0 is accepted when there is no P ring, and P stays absent.
  Ring a = r.AtLevel(1, 0);
  EXPECT_FALSE(a.RingP.has_value());
  Poly p1 = r.NewPoly(), p2 = r.NewPoly(), p3 = r.NewPoly();
  EXPECT_EQ(p1.LevelP(), -1);
  fill(r, p1, 1);
  fill(r, p2, 2);
  // A P half present in the operands is left alone without a P ring.
  p3.P = ring::NewPoly(kN, 0);
  p3.P.Coeffs[0][0] = 99;
  r.Add(p1, p2, p3);
  for (int i = 0; i <= 2; i++) {
    const uint64_t q = r.RingQ->SubRingAt(i).Modulus;
    for (int j = 0; j < kN; j++) ASSERT_EQ(p3.Q.Coeffs[i][j], (p1.Q.Coeffs[i][j] + p2.Q.Coeffs[i][j]) % q);
  }
  EXPECT_EQ(p3.P.Coeffs[0][0], 99u);
  // One entry for each of the three Q primes and none for P.
  EXPECT_EQ(r.NewRNSScalar().size(), 3u);
}

TEST(RingQP, ElementWiseOperationsOnBothHalves) {
  Ring r = makeRing(true);
  Poly a = r.NewPoly(), b = r.NewPoly(), c = r.NewPoly(), d = r.NewPoly();
  fill(r, a, 3);
  fill(r, b, 4);
  // c = a - b, then d = c + b. Equality with a holds only if both halves wrap below zero and above
  // the modulus correctly.
  r.Sub(a, b, c);
  r.Add(c, b, d);
  EXPECT_TRUE(r.Equal(d, a));
  // NTT round trip and the product rule: Montgomery product with MForm(b)
  // equals the plain product.
  r.NTT(a, c);
  r.INTT(c, d);
  EXPECT_TRUE(d.Equal(a));
  Poly bm = r.NewPoly();
  // The extra Montgomery factor carried by bm cancels the one that MulCoeffsMontgomery divides
  // out, so c must equal a * b mod q.
  r.MForm(b, bm);
  r.MulCoeffsMontgomery(a, bm, c);
  // Recomputes z = x * y mod q row by row. The product needs 128 bits, since two P residues of
  // about 40 bits give about 80. A failed ASSERT leaves only this lambda, not the test. The ring
  // passed in must be present because it is dereferenced.
  auto check = [&](const std::optional<ring::Ring>& rr, const ring::Poly& x, const ring::Poly& y, const ring::Poly& z) {
    for (int i = 0; i <= rr->Level(); i++) {
      const uint64_t q = rr->SubRingAt(i).Modulus;
      for (int j = 0; j < kN; j++) {
        ASSERT_EQ(z.Coeffs[i][j], static_cast<uint64_t>((static_cast<unsigned __int128>(x.Coeffs[i][j]) * y.Coeffs[i][j]) % q));
      }
    }
  };
  check(r.RingQ, a.Q, b.Q, c.Q);
  check(r.RingP, a.P, b.P, c.P);
  // a + (-a) has to be stored as 0 in each row and not as the modulus, because it is compared with
  // a fresh zero polynomial.
  r.Neg(a, c);
  r.Add(a, c, d);
  Poly zero = r.NewPoly();
  EXPECT_TRUE(r.Equal(d, zero));
  // With index[j] = j the permutation moves nothing, so the output must equal the input in both
  // halves.
  std::vector<uint64_t> identity(kN);
  for (int j = 0; j < kN; j++) identity[j] = static_cast<uint64_t>(j);
  r.AutomorphismNTTWithIndex(a, identity, c);
  EXPECT_TRUE(c.Equal(a));
}

TEST(RingQP, RNSScalarLayout) {
  Ring full = makeRing(true);
  // Q is lowered to one prime, yet the scalar keeps the full layout: slot 0 is in use, slots 1 and
  // 2 are idle and stay 0, and P fills slots 3 and 4.
  Ring r = full.AtLevel(0, 1);
  const uint64_t v = 1234567890123ULL;
  ring::RNSScalar s = r.NewRNSScalarFromUInt64(v);
  ASSERT_EQ(s.size(), 5u);  // 3 Q primes, then 2 P primes
  EXPECT_EQ(s[0], v % 12289);
  EXPECT_EQ(s[1], 0u);
  EXPECT_EQ(s[2], 0u);
  EXPECT_EQ(s[3], v % r.RingP->SubRingAt(0).Modulus);
  EXPECT_EQ(s[4], v % r.RingP->SubRingAt(1).Modulus);

  // MulRNSScalarMontgomery reads the P part at the same offset.
  ring::RNSScalar m = s;
  // Converts one slot with the constants of its own prime. Only slots 0, 3 and 4 are converted
  // below.
  auto toMont = [&](const ring::SubRing& sr, size_t k) { m[k] = ring::MForm(s[k], sr.Modulus, sr.BRedConstant); };
  toMont(r.RingQ->SubRingAt(0), 0);
  toMont(r.RingP->SubRingAt(0), 3);
  toMont(r.RingP->SubRingAt(1), 4);
  Poly a = r.NewPoly(), out = r.NewPoly();
  fill(r, a, 5);
  r.MulRNSScalarMontgomery(a, m, out);
  Poly want = r.NewPoly();
  // MulScalar takes v in plain form, so it gives the reference for the product by the
  // Montgomery-form scalar m.
  r.MulScalar(a, v, want);
  EXPECT_TRUE(out.Equal(want));

  // Inverse, MulRNSScalar and SubRNSScalar over the same entries.
  ring::RNSScalar inv = m, prod(5), diff(5);
  // Inverse works in place and keeps Montgomery form, which is why m times inv is compared with
  // MForm(1) and not with 1.
  r.Inverse(inv);
  r.MulRNSScalar(m, inv, prod);
  // Visits the slots in use. Slot k >= 3 belongs to P prime k - 3, so slot 4 uses P prime 1.
  for (size_t k : {size_t(0), size_t(3), size_t(4)}) {
    const ring::SubRing& sr = k == 0 ? r.RingQ->SubRingAt(0) : r.RingP->SubRingAt(static_cast<int>(k - 3));
    EXPECT_EQ(prod[k] % sr.Modulus, ring::MForm(1, sr.Modulus, sr.BRedConstant)) << k;
  }
  r.SubRNSScalar(s, m, diff);
  for (size_t k : {size_t(0), size_t(3), size_t(4)}) {
    const ring::SubRing& sr = k == 0 ? r.RingQ->SubRingAt(0) : r.RingP->SubRingAt(static_cast<int>(k - 3));
    // Adding the modulus first keeps the unsigned difference from wrapping when m[k] is larger
    // than s[k].
    EXPECT_EQ(diff[k], (s[k] + sr.Modulus - m[k]) % sr.Modulus) << k;
  }
  EXPECT_EQ(diff[1], 0u);  // entries beyond the Q level are not touched
  // Four entries cannot reach slot 4, so the call is fatal. A result of 0 from rfind means the
  // message starts with the prefix.
  EXPECT_EQ(errorOf([&] { r.Inverse(std::span<uint64_t>(inv.data(), 4)); }).rfind("fatal: ", 0), 0u);
}

TEST(RingQP, ExtendBasisSmallNormAndCenter) {
  Ring r = makeRing(true);
  const uint64_t q0 = 12289;
  ring::Poly in = r.RingQ->NewPoly(), outQ = r.RingQ->NewPoly(), outP = r.RingP->NewPoly();
  // 6144 = (12289 - 1) / 2, so -6144 and 6144 are the two ends of the centred range of the first
  // prime.
  const int64_t vals[] = {-1, 1, 0, -6144, 6144, 5};
  for (int j = 0; j < kN; j++) {
    const int64_t v = vals[j % 6];
    for (int i = 0; i <= 2; i++) {
      const int64_t q = static_cast<int64_t>(r.RingQ->SubRingAt(i).Modulus);
      // The C++ remainder keeps the sign of v, so q is added before the second reduction: -1 gives
      // -1 + 12289 = 12288.
      in.Coeffs[i][j] = static_cast<uint64_t>(((v % q) + q) % q);
    }
  }
  ASSERT_EQ(in.Coeffs[0][0], q0 - 1);
  // The residue 12288 stands for -1 and must become p - 1 in each P row. Copying it unchanged
  // would turn it into +12288.
  r.ExtendBasisSmallNormAndCenter(in, 1, outQ, outP);
  EXPECT_TRUE(outQ.Equal(in));
  for (int i = 0; i <= 1; i++) {
    const int64_t p = static_cast<int64_t>(r.RingP->SubRingAt(i).Modulus);
    for (int j = 0; j < kN; j++) EXPECT_EQ(outP.Coeffs[i][j], static_cast<uint64_t>(((vals[j % 6] % p) + p) % p));
  }
  // In place on the Q side.
  r.ExtendBasisSmallNormAndCenter(in, 0, in, outP);
  // outQ still holds the copy from the first call, so this shows that using one polynomial as
  // input and output left it intact.
  EXPECT_TRUE(outQ.Equal(in));
}

TEST(RingQP, BigintDiagnostics) {
  Ring r = makeRing(true);
  Poly p = r.NewPoly();
  // Coefficient j holds (-1)^j (j + 1) in every row.
  auto setAll = [&](int j, int64_t v) {
    for (int h = 0; h < 2; h++) {
      const ring::Ring& rr = h == 0 ? *r.RingQ : *r.RingP;
      ring::Poly& half = h == 0 ? p.Q : p.P;
      for (int i = 0; i <= rr.Level(); i++) {
        const int64_t q = static_cast<int64_t>(rr.SubRingAt(i).Modulus);
        half.Coeffs[i][j] = static_cast<uint64_t>(((v % q) + q) % q);
      }
    }
  };
  // Gives 1, -2, 3, -4 and so on, with each value stored consistently in the Q and P rows.
  for (int j = 0; j < kN; j++) setAll(j, j % 2 ? -(j + 1) : (j + 1));
  std::vector<mpz_class> out(kN / 4);
  // A gap of 4 picks coefficients 0, 4, 8 and 12, which hold 1, 5, 9 and 13. Their indices are
  // even, so none is negative.
  r.PolyToBigintCentered(p, 4, out);
  for (int k = 0; k < kN / 4; k++) EXPECT_EQ(out[k], mpz_class(4 * k + 1)) << k;
  // Alternating +-1: sample standard deviation sqrt(N/(N-1)).
  for (int j = 0; j < kN; j++) setAll(j, j % 2 ? -1 : 1);
  // The mean is 0 and the squares sum to 16. Dividing by N - 1 = 15 gives sqrt(16/15), whose log2
  // is about 0.047.
  EXPECT_NEAR(r.Log2OfStandardDeviation(p), 0.5 * std::log2(double(kN) / (kN - 1)), 1e-12);
}

TEST(PolyQP, CopyResizeAndEqual) {
  Ring r = makeRing(true);
  Poly a = r.NewPoly();
  fill(r, a, 6);
  Poly b = a.CopyNew();
  EXPECT_TRUE(b.Equal(a));
  b.Q.Coeffs[2][3] ^= 1;
  EXPECT_FALSE(b.Equal(a));
  Poly c = r.NewPoly();
  // Copies Q rows 0 and 1 and P row 0. The rows above those levels keep the zeros of the new
  // polynomial, hence the two inequalities below.
  c.CopyLvl(1, 0, a);
  EXPECT_TRUE(std::equal(c.Q.Coeffs[1].begin(), c.Q.Coeffs[1].end(), a.Q.Coeffs[1].begin()));
  EXPECT_FALSE(std::equal(c.Q.Coeffs[2].begin(), c.Q.Coeffs[2].end(), a.Q.Coeffs[2].begin()));
  EXPECT_FALSE(std::equal(c.P.Coeffs[1].begin(), c.P.Coeffs[1].end(), a.P.Coeffs[1].begin()));
  Poly d = r.NewPoly();
  d.Copy(a);
  EXPECT_TRUE(d.Equal(a));
  // Equal contents are not enough: a copy must own separate rows, or a later write to one would
  // change the other.
  EXPECT_FALSE(d.Q.Coeffs[0].SameArray(a.Q.Coeffs[0]));
  Poly e(a.Q.CopyNew(), ring::Poly());
  e.Resize(0, 1);  // the empty P half takes the Q degree
  EXPECT_EQ(e.LevelQ(), 0);
  EXPECT_EQ(e.LevelP(), 1);
  EXPECT_EQ(e.P.N(), kN);
  e.Resize(0, -1);
  EXPECT_EQ(e.LevelP(), -1);
}

TEST(PolyQP, BinaryForm) {
  // Two rows of 8 words in Q, no P: 152 bytes of Q, then an empty polynomial.
  Poly p(ring::NewPoly(8, 1), ring::Poly());
  for (int i = 0; i < 2; i++) {
    for (int j = 0; j < 8; j++) p.Q.Coeffs[i][j] = 0x0102030405060708ULL * (i + 1) + j;
  }
  std::vector<uint8_t> b = p.MarshalBinary();
  // 8 bytes of row count, then two rows of 8 + 64 bytes, make 152. The empty P half adds a zero
  // count of 8 bytes, giving 160.
  ASSERT_EQ(b.size(), 160u);
  EXPECT_EQ(p.BinarySize(), 160);
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(b[8], 8);
  EXPECT_EQ(b[16], 0x08);  // little-endian first word
  EXPECT_EQ(b[23], 0x01);
  for (int k = 152; k < 160; k++) EXPECT_EQ(b[k], 0) << k;
  Poly back;
  back.UnmarshalBinary(b);
  EXPECT_TRUE(back.Equal(p));
  EXPECT_EQ(back.LevelP(), -1);

  // Both halves, through a stream.
  Ring r = makeRing(true);
  Poly full = r.NewPoly();
  fill(r, full, 7);
  std::vector<uint8_t> out;
  buffer::BufferedWriter w(out);
  EXPECT_EQ(full.WriteTo(w), full.BinarySize());
  // The writer buffers, so out is complete only after the flush.
  w.Flush();
  EXPECT_EQ(out, full.MarshalBinary());
  Poly got;
  buffer::BufferedReader rd{std::span<const uint8_t>(out)};
  EXPECT_EQ(got.ReadFrom(rd), full.BinarySize());
  EXPECT_TRUE(got.Equal(full));

  // Truncated bytes are an error and leave the receiver unchanged.
  std::vector<uint8_t> cut(out.begin(), out.end() - 5);
  EXPECT_THROW(got.UnmarshalBinary(cut), Error);
  EXPECT_TRUE(got.Equal(full));
}

TEST(BufferPoolQP, LevelsAndShapes) {
  Ring r = makeRing(true);
  BufferPool pool = NewPool(r);
  ASSERT_TRUE(pool.PoolQ && pool.PoolP);
  // Both halves draw from one storage, which works because their rows have the same length N.
  EXPECT_EQ(pool.PoolQ->Storage(), pool.PoolP->Storage());
  EXPECT_EQ(pool.GetLevel(), 2);
  BufferPool z = pool.AtLevel();
  EXPECT_EQ(z.PoolQ->GetLevel(), 0);
  EXPECT_EQ(z.PoolP->GetLevel(), 0);
  // A single level applies to Q, and P falls back to level 0.
  BufferPool one = pool.AtLevel(1);
  EXPECT_EQ(one.PoolQ->GetLevel(), 1);
  EXPECT_EQ(one.PoolP->GetLevel(), 0);
  BufferPool two = pool.AtLevel(2, 1);
  Poly p = two.GetBuffPolyQP();
  EXPECT_EQ(p.LevelQ(), 2);
  EXPECT_EQ(p.LevelP(), 1);
  EXPECT_EQ(p.Q.N(), kN);
  // The polynomial is moved back to the pool and must not be used afterwards.
  two.RecycleBuffPolyQP(std::move(p));
  const int three[] = {1, 1, 1};
  EXPECT_EQ(errorOf([&] { pool.AtLevel(three); }), "fatal: atlevel takes 2 parameters at most");
  auto s1 = std::make_shared<ring::UintPool>(kN), s2 = std::make_shared<ring::UintPool>(kN);
  const std::shared_ptr<ring::UintPool> pools[] = {s1, s2};
  EXPECT_EQ(errorOf([&] { NewPool(r, pools); }), "fatal: the method takes at most 1 argument but 2 were given");
  BufferPool shared = NewPool(r, std::span<const std::shared_ptr<ring::UintPool>>(pools, 1));
  EXPECT_EQ(shared.PoolQ->Storage(), s1);
  // Without P the P side stays absent.
  BufferPool q = NewPool(makeRing(false)).AtLevel(1, 1);
  EXPECT_FALSE(q.PoolP.has_value());
  EXPECT_EQ(q.GetBuffPolyQP().LevelP(), -1);
}

TEST(UniformSamplerQP, KeyedReadsQFirst) {
  Ring r = makeRing(true);
  Poly a = NewUniformSampler(keyed(8), r).ReadNew();
  Poly b = r.NewPoly();
  NewUniformSampler(keyed(8), r).Read(b);
  EXPECT_TRUE(a.Equal(b));
  // Q half: one complete ring read; P half: a second complete read.
  auto prng = keyed(8);
  // Both samplers advance the same generator, so these two reads must stay in this order. Swapping
  // them would give P the bytes that belong to Q.
  ring::Poly q = ring::NewUniformSampler(prng, *r.RingQ)->ReadNew();
  ring::Poly p = ring::NewUniformSampler(prng, *r.RingP)->ReadNew();
  EXPECT_TRUE(a.Q.Equal(q));
  EXPECT_TRUE(a.P.Equal(p));
  // Level -1 drops the Q sampler, so only P is drawn.
  UniformSampler s = NewUniformSampler(keyed(8), r).AtLevel(-1, 0);
  EXPECT_EQ(s.samplerQ, nullptr);
  Poly c = s.ReadNew();
  EXPECT_EQ(c.LevelQ(), -1);
  EXPECT_EQ(c.LevelP(), 0);
  EXPECT_EQ(errorOf([&] { NewUniformSampler(keyed(8), r).AtLevel(0, 2); }),
            "fatal: level cannot be larger than max level");
}

}  // namespace
}  // namespace zelkfhe::ringqp
