// Rings and sub-rings: construction, constants, root tables, level views,
// conversions, big-integer helpers and the JSON/binary forms.
#include <gtest/gtest.h>

#include <random>

#include "ring/modular_reduction.h"
#include "ring/ntt.h"
#include "ring/ring.h"
#include "utils/errors.h"

namespace zelkfhe::ring {
namespace {

const uint64_t kQ27 = 134215681;              // 27-bit, = 1 mod 2048
const uint64_t kQ58 = 288230376151388161ULL;  // 58-bit, = 1 mod 4096

// Returns the message, or an empty string when nothing was thrown. FatalError is caught ahead of
// Error and gets a prefix, so a comparison also pins which of the two kinds was raised.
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

TEST(Ring, PrimitiveRootAndFactorsOf12289) {
  const uint64_t q = 12289;
  Ring r = NewRing(1024, std::vector<uint64_t>{q});
  const SubRing& s = r.SubRingAt(0);
  // q - 1 = 12288 = 2^12 * 3, and each prime factor is listed once whatever its power.
  EXPECT_EQ(s.Factors, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(s.NTTTable->PrimitiveRoot, 11u);
  EXPECT_EQ(s.NthRoot(), 2048u);
  // Every g from 3 to 10 is a quadratic residue, hence rejected.
  for (uint64_t g = 3; g <= 10; g++) EXPECT_EQ(ModExp(g, (q - 1) / 2, q), 1u) << g;
  auto [g, f] = PrimitiveRoot(q);
  EXPECT_EQ(g, 11u);
  EXPECT_EQ(f, (std::vector<uint64_t>{2, 3}));
  // 12289 needs 14 bits, so the mask covers exactly those.
  EXPECT_EQ(s.Mask, (uint64_t{1} << 14) - 1);
  // The product wraps modulo 2^64, so this says that the constant is the inverse of q modulo 2^64.
  EXPECT_EQ(s.MRedConstant * q, 1u);
}

TEST(Ring, RootTables) {
  for (uint64_t q : {uint64_t{12289}, kQ27, kQ58}) {
    Ring r = NewRing(1024, std::vector<uint64_t>{q});
    const SubRing& s = r.SubRingAt(0);
    const NTTTable& t = *s.NTTTable;
    const auto& u = s.BRedConstant;
    ASSERT_EQ(t.RootsForward.size(), 1024u);
    ASSERT_EQ(t.RootsBackward.size(), 1024u);
    EXPECT_EQ(t.RootsForward[0], MForm(1, q, u));
    EXPECT_EQ(t.RootsBackward[0], MForm(1, q, u));
    // The generator raised to (q - 1) / 2048 has order 2048 = 2N, which makes psi the root from
    // which both tables are built.
    const uint64_t psi = ModExp(t.PrimitiveRoot, (q - 1) / 2048, q);
    // RootsForward[1] = MForm(psi^(n/2)), a primitive 4th root of unity.
    const uint64_t i4 = IMForm(t.RootsForward[1], q, s.MRedConstant);
    EXPECT_EQ(i4, ModExp(psi, 512, q));
    // The square of a primitive 4th root of unity is -1, stored as q - 1.
    EXPECT_EQ(BRed(i4, i4, q, u), q - 1);
    // MRed of two values in Montgomery form stays in that form, so one IMForm brings the product
    // back to a plain 1: the two tables hold inverse roots.
    EXPECT_EQ(IMForm(MRed(t.RootsForward[1], t.RootsBackward[1], q, s.MRedConstant), q, s.MRedConstant), 1u);
    // Every entry k holds psi^rev(k) (spot checks).
    for (uint64_t k : {uint64_t{2}, uint64_t{3}, uint64_t{513}, uint64_t{1023}}) {
      uint64_t rev = 0;
      // Reverses the 10 index bits of a table of 1024 entries: 2 becomes 256, 3 becomes 768, while
      // 513 and 1023 map to themselves.
      for (int b = 0; b < 10; b++) rev |= ((k >> b) & 1) << (9 - b);
      EXPECT_EQ(IMForm(t.RootsForward[k], q, s.MRedConstant), ModExp(psi, rev, q));
      // psi^(q - 2) is the inverse of psi modulo the prime q, by Fermat's little theorem.
      EXPECT_EQ(IMForm(t.RootsBackward[k], q, s.MRedConstant), ModExp(ModExp(psi, q - 2, q), rev, q));
    }
    // NInv = MForm(N^-1).
    EXPECT_EQ(BRed(IMForm(t.NInv, q, s.MRedConstant), 1024, q, u), 1u);
  }
}

TEST(Ring, ConstructionErrors) {
  struct Case {
    int N;
    std::vector<uint64_t> moduli;
    std::string err;
  };
  // The expected texts also fix the order of the checks: 12291 = 3 * 17 * 241 is 3 modulo 32, so
  // it breaks the NthRoot rule too, yet the primality message is the one reported. For degree 8192
  // the modulus is prime, but 12288 is not divisible by 16384.
  const std::vector<Case> cases = {
      {1024, {12289, 12289}, "invalid ModuliChain (moduli are not distinct)"},
      {4, {12289}, "invalid ring degree: must be a power of 2 greater than 8"},
      {24, {12289}, "invalid ring degree: must be a power of 2 greater than 8"},
      {1024, {}, "invalid ModuliChain (must be a non-empty []uint64)"},
      {8192, {12289}, "invalid modulus: 12289 != 1 mod NthRoot)"},
      {16, {12291}, "invalid modulus: 12291 is not prime)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf([&] { NewRing(c.N, c.moduli); }), c.err) << c.N;
  EXPECT_EQ(errorOf([&] { NewRingFromType(16, std::vector<uint64_t>{12289}, static_cast<Type>(7)); }),
            "invalid ring type");
}

TEST(Ring, PrimitiveRootChecks) {
  EXPECT_EQ(errorOf([] { CheckFactors(12288, std::vector<uint64_t>{2, 4}); }), "composite factor");
  // Dividing 12288 by every power of 2 leaves 3, so the list does not account for the whole of q -
  // 1.
  EXPECT_EQ(errorOf([] { CheckFactors(12288, std::vector<uint64_t>{2}); }), "incomplete factor list");
  // 3 is one of the quadratic residues modulo 12289, so its order is too small.
  EXPECT_EQ(errorOf([] { CheckPrimitiveRoot(3, 12289, std::vector<uint64_t>{2, 3}); }), "invalid primitive root");
  EXPECT_EQ(errorOf([] { CheckPrimitiveRoot(11, 12289, std::vector<uint64_t>{2, 3}); }), "");
  EXPECT_EQ(errorOf([] { PrimitiveRoot(12289, std::vector<uint64_t>{3}); }), "incomplete factor list");
}

TEST(Ring, AccessorsAndLevels) {
  const std::vector<uint64_t> moduli = {kQ27, kQ58, 12289};
  Ring r = NewRing(1024, moduli);
  EXPECT_EQ(r.N(), 1024);
  EXPECT_EQ(r.LogN(), 10);
  EXPECT_EQ(r.NthRoot(), 2048u);
  EXPECT_EQ(r.ModuliChainLength(), 3);
  EXPECT_EQ(r.MaxLevel(), 2);
  EXPECT_EQ(r.Level(), 2);
  EXPECT_EQ(r.ModuliChain(), moduli);
  EXPECT_EQ(r.Type(), Type::Standard);
  EXPECT_NEAR(r.LogModuli(), std::log2(double(kQ27)) + std::log2(double(kQ58)) + std::log2(12289.0), 1e-9);
  EXPECT_EQ(r.MRedConstants()[1], GenMRedConstant(kQ58));
  EXPECT_EQ(r.BRedConstants()[2], GenBRedConstant(12289));
  // The 64-bit moduli go through decimal text because mpz_class has no constructor for them on
  // platforms where long is 32 bits.
  mpz_class Q = mpz_class(std::to_string(kQ27)) * mpz_class(std::to_string(kQ58)) * 12289;
  EXPECT_EQ(r.Modulus(), Q);
  // Dropping modulus j needs one constant for each modulus below it, so three moduli give rows of
  // one and two entries.
  ASSERT_EQ(r.RescaleConstants().size(), 2u);
  EXPECT_EQ(r.RescaleConstants()[1].size(), 2u);
  // Row j-1, entry k: MForm(-q_j^-1 mod q_k).
  {
    const SubRing& s0 = r.SubRingAt(0);
    uint64_t v = IMForm(r.RescaleConstants()[0][0], kQ27, s0.MRedConstant);
    // If v is minus the inverse of the second modulus, multiplying by that modulus gives -1, which
    // is kQ27 - 1. The larger modulus is reduced first so that both factors are below kQ27.
    EXPECT_EQ(BRed(v, kQ58 % kQ27, kQ27, s0.BRedConstant), kQ27 - 1);
  }

  Ring r0 = r.AtLevel(0);
  EXPECT_EQ(r0.Level(), 0);
  EXPECT_EQ(r0.Modulus(), mpz_class(std::to_string(kQ27)));
  // Lowering the level hides moduli without removing them, so the maximum stays that of the full
  // chain.
  EXPECT_EQ(r0.MaxLevel(), 2);
  // Views share everything but the level.
  EXPECT_EQ(&r0.SubRings(), &r.SubRings());
  EXPECT_EQ(&r0.ModulusAtLevel(), &r.ModulusAtLevel());
  EXPECT_EQ(&r0.Pool(), &r.Pool());
  EXPECT_EQ(r0.NewPoly().Level(), 0);
  EXPECT_EQ(errorOf([&] { r.AtLevel(-1); }), "fatal: level cannot be negative");
  EXPECT_EQ(errorOf([&] { r.AtLevel(3); }), "fatal: level cannot be larger than max level");
}

TEST(Ring, TypeConversions) {
  Ring r = NewRing(1024, std::vector<uint64_t>{12289, kQ27});
  Ring ci = r.ConjugateInvariantRing();
  EXPECT_EQ(ci.Type(), Type::ConjugateInvariant);
  // This type needs NthRoot = 4N where the standard one needs 2N. Halving the degree therefore
  // keeps NthRoot at 2048, and the same moduli and primitive roots remain usable.
  EXPECT_EQ(ci.N(), 512);
  EXPECT_EQ(ci.NthRoot(), 2048u);
  EXPECT_EQ(ci.SubRingAt(0).NTTTable->PrimitiveRoot, 11u);
  EXPECT_EQ(ci.ModuliChain(), r.ModuliChain());
  Ring back = ci.StandardRing();
  EXPECT_EQ(back.Type(), Type::Standard);
  EXPECT_EQ(back.N(), 1024);
  EXPECT_EQ(back.NthRoot(), 2048u);
  // Converting to the type a ring already has must not halve or double its degree again.
  EXPECT_EQ(ci.ConjugateInvariantRing().N(), 512);
  EXPECT_EQ(r.StandardRing().N(), 1024);

  Ring c2 = NewRingFromType(16, std::vector<uint64_t>{12289}, Type::ConjugateInvariant);
  EXPECT_EQ(c2.NthRoot(), 64u);
  EXPECT_EQ(c2.Type(), Type::ConjugateInvariant);
}

TEST(Ring, TypeText) {
  EXPECT_STREQ(String(Type::Standard), "Standard");
  EXPECT_STREQ(String(Type::ConjugateInvariant), "ConjugateInvariant");
  EXPECT_STREQ(String(static_cast<Type>(9)), "Invalid");
  EXPECT_EQ(MarshalTypeJSON(Type::ConjugateInvariant), "\"ConjugateInvariant\"");
  EXPECT_EQ(UnmarshalTypeJSON("\"Standard\""), Type::Standard);
  EXPECT_EQ(UnmarshalTypeJSON("\"ConjugateInvariant\""), Type::ConjugateInvariant);
  // String gives this word for an unknown type, but it is not accepted back as input.
  EXPECT_EQ(errorOf([] { UnmarshalTypeJSON("\"Invalid\""); }), "invalid ring type: Invalid");
  EXPECT_NE(errorOf([] { UnmarshalTypeJSON("\"Standard"); }), "");
}

TEST(Ring, MonomialXi) {
  Ring r = NewRing(16, std::vector<uint64_t>{12289, 40961});
  struct Case {
    int i;
    int index;
    bool negative;
  };
  // In this ring X^16 = -1, so exponents repeat with period 32 and the upper half of each period
  // is negated. For example 31 = 16 + 15 gives -X^15, and -17 + 32 = 15 gives +X^15.
  const std::vector<Case> cases = {{0, 0, false}, {3, 3, false}, {16, 0, true},  {-1, 15, true},
                                   {35, 3, false}, {-16, 0, true}, {-17, 15, false}, {31, 15, true}};
  for (const auto& c : cases) {
    Poly p = r.NewMonomialXi(c.i);
    ASSERT_EQ(p.Level(), 1);
    for (int k = 0; k < 2; k++) {
      const uint64_t q = r.SubRingAt(k).Modulus;
      for (int j = 0; j < 16; j++) {
        // A coefficient of -1 is stored as q - 1, which differs from row to row because each row
        // has its own modulus.
        uint64_t want = j == c.index ? (c.negative ? q - 1 : 1) : 0;
        EXPECT_EQ(p.Coeffs[k][j], want) << "i=" << c.i << " j=" << j;
      }
    }
  }
  EXPECT_TRUE(r.NewMonomialXi(2 * 16 + 3).Equal(r.NewMonomialXi(3)));
}

TEST(Ring, BigintConversions) {
  const std::vector<uint64_t> moduli = {12289, 40961};
  Ring r = NewRing(16, moduli);
  const mpz_class Q = mpz_class(12289) * 40961;
  std::vector<mpz_class> in(16);
  // The inputs run from -8000024 to 7000021, well inside half of Q = 503369729, so the centered
  // conversion must return them unchanged.
  for (int j = 0; j < 16; j++) in[j] = mpz_class(j * 1000003) - mpz_class(8 * 1000003);
  in[5] = Q / 2;  // floor(Q/2) maps to floor(Q/2) - Q when centered
  Poly p = r.NewPoly();
  r.SetCoefficientsBigint(in, p);
  // The % operator keeps the sign of its left operand, so the modulus is added and the result
  // reduced once more: -7000021 leaves -7580, which becomes 4709.
  EXPECT_EQ(p.Coeffs[0][1], static_cast<uint64_t>(mpz_class(((1 - 8) * 1000003 % 12289 + 12289) % 12289).get_ui()));

  std::vector<mpz_class> out(16);
  r.PolyToBigint(p, 1, out);
  for (int j = 0; j < 16; j++) {
    // GMP's % also rounds toward zero, hence the correction for negative inputs.
    mpz_class want = in[j] % Q;
    if (want < 0) want += Q;
    EXPECT_EQ(out[j], want) << j;
  }
  std::vector<mpz_class> centered(16);
  r.PolyToBigintCentered(p, 1, centered);
  for (int j = 0; j < 16; j++) {
    const mpz_class want = j == 5 ? mpz_class(Q / 2 - Q) : in[j];
    EXPECT_EQ(centered[j], want) << j;
  }
  // With a gap of 4 only every fourth coefficient is converted, so 16 coefficients fill 4 outputs
  // and output k comes from coefficient 4k.
  std::vector<mpz_class> gapped(4);
  r.PolyToBigint(p, 4, gapped);
  EXPECT_EQ(gapped[1], out[4]);
  EXPECT_EQ(gapped[3], out[12]);
  auto text = r.PolyToString(p);
  ASSERT_EQ(text.size(), 16u);
  EXPECT_EQ(text[8], "0");
  EXPECT_EQ(text[9], "1000003");
}

TEST(Ring, Log2OfStandardDeviation) {
  Ring r = NewRing(16, std::vector<uint64_t>{12289});
  Poly p = r.NewPoly();
  // +-4 alternating: mean 0, sample variance 16*16/15.
  for (int j = 0; j < 16; j++) p.Coeffs[0][j] = (j % 2) ? 4 : 12289 - 4;
  EXPECT_NEAR(r.Log2OfStandardDeviation(p), std::log2(std::sqrt(16.0 * 16 / 15)), 1e-12);
}

// ---------------------------------------------------------------- JSON / binary

TEST(Ring, JSONKnownText) {
  Ring r = NewRing(1024, std::vector<uint64_t>{12289});
  // NthRoot is written as a multiple of N, so 2048 appears as 2, and the degree is written as its
  // logarithm.
  EXPECT_EQ(r.MarshalJSON(),
            "[{\"Type\":0,\"LogN\":10,\"NthRoot\":2,\"Modulus\":12289,\"Factors\":[2,3],\"PrimitiveRoot\":11}]");
  auto bin = r.MarshalBinary();
  EXPECT_EQ(std::string(bin.begin(), bin.end()), r.MarshalJSON());
}

TEST(Ring, JSONRoundTrip) {
  for (Type t : {Type::Standard, Type::ConjugateInvariant}) {
    Ring r = NewRingFromType(512, std::vector<uint64_t>{kQ58, kQ27, 12289}, t);
    Ring d;
    d.UnmarshalJSON(r.MarshalJSON());
    EXPECT_EQ(d.Type(), t);
    EXPECT_EQ(d.N(), 512);
    EXPECT_EQ(d.NthRoot(), r.NthRoot());
    EXPECT_EQ(d.ModuliChain(), r.ModuliChain());
    EXPECT_EQ(d.Level(), 2);
    EXPECT_EQ(d.Modulus(), r.Modulus());
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(d.SubRingAt(i).Factors, r.SubRingAt(i).Factors);
      EXPECT_EQ(d.SubRingAt(i).NTTTable->PrimitiveRoot, r.SubRingAt(i).NTTTable->PrimitiveRoot);
      // The root tables are not part of the text, so equality here shows that decoding rebuilds
      // them from the modulus and the primitive root.
      EXPECT_EQ(d.SubRingAt(i).NTTTable->RootsForward, r.SubRingAt(i).NTTTable->RootsForward);
    }
    EXPECT_EQ(d.RescaleConstants(), r.RescaleConstants());
    Ring b;
    b.UnmarshalBinary(r.MarshalBinary());
    EXPECT_EQ(b.MarshalJSON(), r.MarshalJSON());
  }
}

// Builds the text of one sub-ring without the enclosing list. nth is the multiple of N, and
// factors is pasted in as raw JSON so that a case can pass null or invalid entries.
std::string lit(int type, int logN, int nth, uint64_t q, const std::string& factors, uint64_t g) {
  return "{\"Type\":" + std::to_string(type) + ",\"LogN\":" + std::to_string(logN) +
         ",\"NthRoot\":" + std::to_string(nth) + ",\"Modulus\":" + std::to_string(q) + ",\"Factors\":" + factors +
         ",\"PrimitiveRoot\":" + std::to_string(g) + "}";
}

TEST(Ring, JSONDecoderValidation) {
  const std::string ok = lit(0, 4, 2, 12289, "[2,3]", 11);
  struct Case {
    std::string json;
    std::string err;  // "" = accepted; "*" = any error
  };
  // Most cases change one field of the valid text, so the message shows which check fired. A root
  // of 2 * 12289 is nonzero as a number but zero modulo q, and must be refused like 0 itself. Near
  // the end, the second sub-ring is at odds with the first in turn by modulus, by degree and by
  // NthRoot alone.
  const std::vector<Case> cases = {
      {"[" + ok + "]", ""},
      {"[" + lit(0, 4, 2, 12289, "null", 11) + "]", ""},  // factors absent: recomputed
      {"[" + lit(1, 4, 4, 12289, "[2,3]", 11) + "]", ""},
      {"[]", "invalid ring: the sub-ring list is empty"},
      {"[" + lit(0, 2, 2, 12289, "[2,3]", 11) + "]", "invalid ring degree: LogN=2 must be between 3 and 20"},
      {"[" + lit(0, 21, 2, 12289, "[2,3]", 11) + "]", "invalid ring degree: LogN=21 must be between 3 and 20"},
      {"[" + lit(0, 0, 2, 12289, "[2,3]", 11) + "]", "invalid ring degree: LogN=0 must be between 3 and 20"},
      {"[" + lit(0, 4, 1, 12289, "[2,3]", 11) + "]", "invalid ring type: NthRoot must be at least 2N but is 1N"},
      {"[" + lit(0, 4, 0, 12289, "[2,3]", 11) + "]", "invalid ring type: NthRoot must be at least 2N but is 0N"},
      {"[" + lit(0, 4, 4, 12289, "[2,3]", 11) + "]", "invalid ring type: NthRoot must be 2N but is 4N"},
      {"[" + lit(1, 4, 2, 12289, "[2,3]", 11) + "]", "invalid ring type: NthRoot must be at least 4N but is 2N"},
      {"[" + lit(1, 4, 8, 12289, "[2,3]", 11) + "]", "invalid ring type: NthRoot must be 4N but is 8N"},
      {"[" + lit(2, 4, 2, 12289, "[2,3]", 11) + "]", "invalid ring type"},
      {"[" + lit(0, 4, 2, 0, "[2,3]", 11) + "]", "invalid modulus: 0 must be in [3, 2^61)"},
      {"[" + lit(0, 4, 2, 2, "[]", 1) + "]", "invalid modulus: 2 must be in [3, 2^61)"},
      {"[" + lit(0, 4, 2, 2305843009213693953ULL, "[2]", 3) + "]",
       "invalid modulus: 2305843009213693953 must be in [3, 2^61)"},
      {"[" + lit(0, 4, 2, 12289, "[2,3]", 0) + "]", "invalid primitive root: 0 is zero modulo 12289"},
      {"[" + lit(0, 4, 2, 12289, "[2,3]", 2 * 12289) + "]", "invalid primitive root: 24578 is zero modulo 12289"},
      {"[" + lit(0, 4, 2, 12289, "[2,3]", 3) + "]", "invalid primitive root"},
      {"[" + lit(0, 4, 2, 12289, "[2]", 11) + "]", "incomplete factor list"},
      {"[" + lit(0, 4, 2, 12289, "[]", 11) + "]", "incomplete factor list"},
      {"[" + lit(0, 4, 2, 12289, "[0,2,3]", 11) + "]", "composite factor"},
      {"[" + lit(0, 4, 2, 12289, "[6,2,3]", 11) + "]", "composite factor"},
      {"[" + lit(0, 4, 2, 12291, "[2,3]", 11) + "]", "*"},
      {"[" + lit(0, 4, 2, 12289 + 2 * 16, "null", 11) + "]", "*"},  // 12321 = 111^2
      {"[" + ok + "," + ok + "]", "invalid ModuliChain (moduli are not distinct)"},
      {"[" + ok + "," + lit(0, 5, 2, 40961, "null", 3) + "]",
       "invalid SubRings: all SubRings must have the same ring degree and NthRoot"},
      {"[" + ok + "," + lit(1, 4, 4, 40961, "null", 3) + "]",
       "invalid SubRings: all SubRings must have the same ring degree and NthRoot"},
      {"{\"Type\":0}", "*"},
      {"[1]", "*"},
      {"[{\"Type\":-1}]", "*"},
      {"[{\"Type\":300}]", "*"},
      {"[{\"Modulus\":1.5}]", "*"},
      {"[" + lit(0, 4, 2, 12289, "[-2]", 11) + "]", "*"},
      {"[" + ok, "*"},
      {"", "*"},
  };
  // The starting ring has modulus 40961, unlike the first sub-ring in each accepted case, so a
  // partial overwrite would change its JSON.
  const Ring orig = NewRing(16, std::vector<uint64_t>{40961});
  for (const auto& c : cases) {
    Ring r = orig;
    std::string e = errorOf([&] { r.UnmarshalJSON(c.json); });
    if (c.err == "*") {
      EXPECT_NE(e, "") << c.json;
      // Bad input must raise the ordinary Error. The rfind call with position 0 only tests whether
      // the text starts with the fatal prefix.
      EXPECT_EQ(e.rfind("fatal", 0), std::string::npos) << c.json << " -> " << e;
    } else {
      EXPECT_EQ(e, c.err) << c.json;
    }
    if (!e.empty()) {
      EXPECT_EQ(r.MarshalJSON(), orig.MarshalJSON()) << "receiver modified: " << c.json;
    }
  }
}

TEST(Ring, JSONDecoderBoundsTableSizes) {
  // 33 sub-rings of degree 2^20 would need more than 2^26 words of root
  // tables: refused before anything is built.
  std::string j = "[";
  // Two tables of 2^20 words for each of 33 sub-rings make 69206016 words, just over 2^26 =
  // 67108864; 32 sub-rings would meet the limit exactly.
  for (int i = 0; i < 33; i++) {
    if (i > 0) j += ",";
    // These moduli are distinct but do not suit this degree: 12289 is not 1 modulo 2^21. Getting
    // the size message therefore shows that the size check comes before the modulus checks.
    j += lit(0, 20, 2, 12289 + 2 * static_cast<uint64_t>(i), "null", 11);
  }
  j += "]";
  Ring r;
  try {
    r.UnmarshalJSON(j);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "invalid ring: the sub-rings' root tables would exceed 2^26 words");
  }
  EXPECT_FALSE(r.IsValid());
}

TEST(Ring, JSONDecodedRingComputes) {
  Ring r = NewRing(64, std::vector<uint64_t>{12289, 40961});
  Ring d;
  d.UnmarshalJSON(r.MarshalJSON());
  Poly a = r.NewPoly(), b = r.NewPoly(), c = r.NewPoly();
  // Values below 12289 are valid residues for both moduli.
  for (int k = 0; k < 2; k++)
    for (int j = 0; j < 64; j++) a.Coeffs[k][j] = (j * 7 + k) % 12289;
  r.NTT(a, b);
  d.NTT(a, c);
  EXPECT_TRUE(b.Equal(c));
}

// ---------------------------------------------------------------- NTT (ring level)

TEST(Ring, NTTRoundTripBothTypes) {
  std::mt19937_64 rng(1);
  for (Type t : {Type::Standard, Type::ConjugateInvariant}) {
    // 8 is the smallest degree used here. At 512 the conjugate-invariant type needs an NthRoot of
    // 2048, which divides q - 1 for both moduli.
    for (int N : {8, 16, 512}) {
      Ring r = NewRingFromType(N, std::vector<uint64_t>{kQ27, kQ58}, t);
      Poly a = r.NewPoly();
      for (int k = 0; k < 2; k++)
        for (int j = 0; j < N; j++) a.Coeffs[k][j] = rng() % r.SubRingAt(k).Modulus;
      Poly b = r.NewPoly(), c = r.NewPoly(), d = r.NewPoly();
      r.NTT(a, b);
      r.INTT(b, c);
      EXPECT_TRUE(c.Equal(a)) << N;
      r.NTTLazy(a, d);
      for (int k = 0; k < 2; k++) {
        const uint64_t q = r.SubRingAt(k).Modulus;
        for (int j = 0; j < N; j++) {
          // Lazy outputs are only congruent to the reduced ones. The bound of 8q still fits in a
          // word, since both moduli are below 2^58.
          ASSERT_LT(d.Coeffs[k][j], 8 * q);
          ASSERT_EQ(d.Coeffs[k][j] % q, b.Coeffs[k][j]);
        }
      }
      r.INTTLazy(b, d);
      for (int k = 0; k < 2; k++) {
        const uint64_t q = r.SubRingAt(k).Modulus;
        for (int j = 0; j < N; j++) {
          // The lazy inverse keeps its outputs strictly between 0 and 2q, so a zero coefficient
          // has to come back as q. Code that negates by subtracting from 2q can rely on this
          // range.
          ASSERT_GT(d.Coeffs[k][j], 0u);
          ASSERT_LT(d.Coeffs[k][j], 2 * q);
          ASSERT_EQ(d.Coeffs[k][j] % q, a.Coeffs[k][j]);
        }
      }
      // In place.
      Poly e = a.CopyNew();
      // Source and destination are the same polynomial, so the transform must not read a word
      // after overwriting it.
      r.NTT(e, e);
      EXPECT_TRUE(e.Equal(b));
    }
  }
}

TEST(Ring, NTTNegacyclicProduct) {
  const int N = 64;
  Ring r = NewRing(N, std::vector<uint64_t>{12289, kQ58});
  std::mt19937_64 rng(2);
  Poly a = r.NewPoly(), b = r.NewPoly();
  for (int k = 0; k < 2; k++)
    for (int j = 0; j < N; j++) {
      a.Coeffs[k][j] = rng() % r.SubRingAt(k).Modulus;
      b.Coeffs[k][j] = rng() % r.SubRingAt(k).Modulus;
    }
  Poly fa = r.NewPoly(), fb = r.NewPoly(), prod = r.NewPoly();
  r.NTT(a, fa);
  r.NTT(b, fb);
  // Montgomery multiplication divides by 2^64. Putting exactly one factor in Montgomery form
  // cancels that, so prod holds plain values; converting both or neither would leave a stray power
  // of 2^64.
  r.MForm(fb, fb);
  r.MulCoeffsMontgomery(fa, fb, prod);
  r.INTT(prod, prod);
  for (int k = 0; k < 2; k++) {
    const SubRing& s = r.SubRingAt(k);
    std::vector<uint64_t> want(N, 0);
    for (int i = 0; i < N; i++)
      for (int j = 0; j < N; j++) {
        // The reference product uses Barrett reduction on plain values, so it shares neither the
        // transform nor the Montgomery steps with the result being tested.
        uint64_t m = BRed(a.Coeffs[k][i], b.Coeffs[k][j], s.Modulus, s.BRedConstant);
        int d = i + j;
        // X^64 = -1, so a term of degree 64 or more wraps around with its sign flipped: i + j = 70
        // is subtracted at index 6. The modulus is added before the subtraction to keep the
        // unsigned value from going below zero.
        if (d >= N)
          want[d - N] = (want[d - N] + s.Modulus - m) % s.Modulus;
        else
          want[d] = (want[d] + m) % s.Modulus;
      }
    for (int j = 0; j < N; j++) EXPECT_EQ(prod.Coeffs[k][j], want[j]) << k << " " << j;
  }
}

}  // namespace
}  // namespace zelkfhe::ring

namespace zelkfhe::ring {
namespace {

TEST(Ring, DefaultConstructedRingFailsFatally) {
  // A default-constructed ring is only a target for decoding, as in the JSON tests. Until then the
  // calls below must raise FatalError instead of reading sub-rings that do not exist.
  Ring r;
  EXPECT_FALSE(r.IsValid());
  EXPECT_THROW(r.N(), FatalError);
  EXPECT_THROW(r.Modulus(), FatalError);
  EXPECT_THROW(r.Pool(), FatalError);
  EXPECT_THROW(r.NewPoly(), FatalError);
}

}  // namespace
}  // namespace zelkfhe::ring
