/*
 * Converts polynomials held as residues modulo one set of primes to residues modulo another, and
 * builds division by a product of moduli and digit decomposition on top of that. The constructors
 * precompute tables for each source level or digit, and modUpExactCore does all conversions with
 * more than one source modulus. BasisExtender and Decomposer add half the source product before
 * that kernel and subtract it afterwards, so a residue is carried over as its signed
 * representative around zero. The ModDown methods convert the part to be dropped, subtract it and
 * multiply by a stored inverse, which is a rounded division. Scratch polynomials in BasisExtender
 * come from its two pools.
 */
#include "ring/basis_extension.h"

#include <cmath>

#include "ring/modular_reduction.h"
#include "ring/vec_ops.h"
#include "utils/errors.h"

namespace zelkfhe::ring {

namespace {

using u128 = unsigned __int128;

// One output row of a fast conversion: where it goes and the constants of
// its target modulus.
struct TargetRow {
  // Start of the row; the kernel adds the block offset itself.
  uint64_t* out;
  uint64_t t;
  // Inverse of t modulo 2^64, used to cancel the low word in the Montgomery reduction.
  uint64_t tInv;
  // Entry i is the product of all source moduli except number i, mod t, in Montgomery form.
  const uint64_t* qoverqimodp;  // k entries
  // Entry v is -v times the full source product, mod t.
  const uint64_t* vtimesqmodp;  // k+1 entries
};

// Exact fast base conversion over blocks of 8 coefficients.
//
// Per block: y_i = MRed(src_i + add_i, qoverqiinvqi_i) for every source
// modulus, v = trunc(sum_i double(y_i)/double(s_i)) per lane (additions in
// the order of i), then for every target row
//   out = hi - hi((lo·tInv)·t) + t + vtimesqmodp[v],  (hi, lo) = sum_i y_i·qoverqimodp_i.
// `targets(j)` gives target row j of nTargets.
template <bool AddBefore, class Targets>
void modUpExactCore(const uint64_t* const* src, size_t k, const uint64_t* add, const ModUpConstants& muc,
                    size_t N, size_t nTargets, const Targets& targets) {
  // The fixed first dimension is why callers run checkSourceCount before they get here.
  alignas(64) uint64_t y[MaxModUpSourceModuli][8];
  uint64_t v[8];
  const uint64_t* s = muc.source.data();
  const uint64_t* sInv = muc.sourceMRed.data();
  const uint64_t* qInvQi = muc.qoverqiinvqi.data();
  // N must be a multiple of 8. All sources of a block are read into y before any target row of
  // that block is written.
  for (size_t x = 0; x < N; x += 8) {
    double sum[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < k; i++) {
      const uint64_t* in = src[i] + x;
      const uint64_t a = AddBefore ? add[i] : 0;
      // Moduli and residues are below 2^63: the signed conversions are exact.
      const double si = static_cast<double>(static_cast<int64_t>(s[i]));
      for (int lane = 0; lane < 8; lane++) {
        // The sum in + a is passed on unreduced; both terms are below 2^63, so it cannot wrap.
        const uint64_t yi = MRed(in[lane] + a, qInvQi[i], s[i], sInv[i]);
        y[i][lane] = yi;
        // The fraction of the full sum is x/Q for the shifted value x and source product Q, so
        // rounding can spoil the truncation only near 0 or Q. Adding Q/2 beforehand moves small
        // signed values to the middle, far from both.
        sum[lane] += static_cast<double>(static_cast<int64_t>(yi)) / si;
      }
    }
    // The truncated sum counts how many times Q was added in excess. With sources 3 and 5 and x =
    // 7 (residues 1 and 2), y = 2 and 4, 2/3 + 4/5 = 1.47 gives v = 1, and 2·5 + 4·3 - 15 = 7.
    for (int lane = 0; lane < 8; lane++) v[lane] = static_cast<uint64_t>(sum[lane]);
    for (size_t j = 0; j < nTargets; j++) {
      const TargetRow tr = targets(j);
      uint64_t* out = tr.out + x;
      // Eight independent 128-bit accumulators (one per lane), summed in the
      // order of i.
      u128 acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (size_t i = 0; i < k; i++) {
        const uint64_t c = tr.qoverqimodp[i];
        for (int lane = 0; lane < 8; lane++) acc[lane] += static_cast<u128>(y[i][lane]) * c;
      }
      for (int lane = 0; lane < 8; lane++) {
        const uint64_t hi = static_cast<uint64_t>(acc[lane] >> 64), lo = static_cast<uint64_t>(acc[lane]);
        const uint64_t h = static_cast<uint64_t>((static_cast<u128>(lo * tr.tInv) * tr.t) >> 64);
        // hi - h can be negative, so t is added to keep the word from wrapping. The result is
        // congruent to the value but not fully reduced; it can exceed t.
        out[lane] = hi - h + tr.t + tr.vtimesqmodp[v[lane]];
      }
    }
  }
}

// Guards the stack arrays of MaxModUpSourceModuli entries here and in the callers.
void checkSourceCount(size_t k) {
  if (k > static_cast<size_t>(MaxModUpSourceModuli)) throw FatalError("ModUpExact: more than 32 source moduli");
}

// Fails fatally unless p has level+1 rows of at least N words.
void checkRows(const Poly& p, int level, int N, const char* what) {
  if (p.Level() < level) throw FatalError(Sprintf("%s: polynomial has fewer rows than level+1", what));
  for (int i = 0; i <= level; i++) {
    if (p.Coeffs[static_cast<size_t>(i)].size() < static_cast<size_t>(N)) {
      throw FatalError(Sprintf("%s: polynomial row shorter than the ring degree", what));
    }
  }
}

// Borrowed view of exactly N words with no check of its own; checkRows has to pass first.
std::span<const uint64_t> rowIn(const Poly& p, int i, int N) {
  return std::span<const uint64_t>(p.Coeffs[static_cast<size_t>(i)].data(), static_cast<size_t>(N));
}
std::span<uint64_t> rowOut(Poly& p, int i, int N) {
  return std::span<uint64_t>(p.Coeffs[static_cast<size_t>(i)].data(), static_cast<size_t>(N));
}

// floor(M/2) mod each modulus of `moduli`.
std::vector<uint64_t> halfResidues(const mpz_class& M, std::span<const uint64_t> moduli) {
  // For an odd M this is (M - 1)/2, so adding it and later subtracting it covers a range symmetric
  // around zero.
  mpz_class h = M >> 1;
  std::vector<uint64_t> out(moduli.size());
  for (size_t i = 0; i < moduli.size(); i++) out[i] = mpz_fdiv_ui(h.get_mpz_t(), moduli[i]);
  return out;
}

// entry[j][i] = (p_0·…·p_j)^-1 mod q_i in Montgomery form, j over the moduli of
// rP, i over those of rQ.
std::vector<std::vector<uint64_t>> genmodDownConstants(const Ring& rQ, const Ring& rP) {
  const auto& Q = rQ.SubRings();
  const auto& P = rP.SubRings();
  std::vector<std::vector<uint64_t>> c(P.size(), std::vector<uint64_t>(Q.size()));
  for (size_t j = 0; j < P.size(); j++) {
    for (size_t i = 0; i < Q.size(); i++) {
      const uint64_t qi = Q[i]->Modulus;
      // Inverse by Fermat's little theorem, so qi must be prime and must not divide P[j].
      uint64_t e = ModExp(P[j]->Modulus, qi - 2, qi);
      e = MForm(e, qi, Q[i]->BRedConstant);
      // Both factors are in Montgomery form, so the product stays in it and row j extends row j -
      // 1 by one more inverse.
      if (j > 0) e = MRed(e, c[j - 1][i], qi, Q[i]->MRedConstant);
      c[j][i] = e;
    }
  }
  return c;
}

}  // namespace

// Builds the tables for one fixed source set Q and all targets P. The source moduli must be
// distinct primes, because the inverses are taken as powers s - 2. A target may also be one of the
// sources, as in Decomposer; its full source product is then 0 mod t.
ModUpConstants GenModUpConstants(std::span<const uint64_t> Q, std::span<const uint64_t> P) {
  const size_t k = Q.size(), m = P.size();
  ModUpConstants c;
  c.source.assign(Q.begin(), Q.end());
  c.target.assign(P.begin(), P.end());
  std::vector<std::array<uint64_t, 2>> sB(k), tB(m);
  c.sourceMRed.resize(k);
  c.targetMRed.resize(m);
  for (size_t i = 0; i < k; i++) {
    sB[i] = GenBRedConstant(Q[i]);
    c.sourceMRed[i] = GenMRedConstant(Q[i]);
  }
  for (size_t j = 0; j < m; j++) {
    tB[j] = GenBRedConstant(P[j]);
    c.targetMRed[j] = GenMRedConstant(P[j]);
  }
  c.qoverqiinvqi.resize(k);
  c.qoverqimodp.assign(m, std::vector<uint64_t>(k));
  for (size_t i = 0; i < k; i++) {
    const uint64_t si = Q[i];
    // Starts from 1 in Montgomery form and multiplies in the other source moduli; the power si - 2
    // below then yields the inverse of that product, still in Montgomery form.
    uint64_t a = MForm(1, si, sB[i]);
    for (size_t u = 0; u < k; u++) {
      if (u != i) a = MRed(a, MForm(Q[u], si, sB[i]), si, c.sourceMRed[i]);
    }
    c.qoverqiinvqi[i] = ModexpMontgomery(a, static_cast<int64_t>(si - 2), si, c.sourceMRed[i], sB[i]);
    for (size_t j = 0; j < m; j++) {
      const uint64_t tj = P[j];
      // b starts as a plain 1 and each MRed with a Montgomery factor keeps it plain, so the
      // conversion at the end is needed.
      uint64_t b = 1;
      for (size_t u = 0; u < k; u++) {
        if (u != i) b = MRed(b, MForm(Q[u], tj, tB[j]), tj, c.targetMRed[j]);
      }
      c.qoverqimodp[j][i] = MForm(b, tj, tB[j]);
    }
  }
  // Each y_i/s_i is below 1, so v stays below k before rounding; the extra entry covers a sum
  // rounded up to k.
  c.vtimesqmodp.assign(m, std::vector<uint64_t>(k + 1));
  for (size_t j = 0; j < m; j++) {
    const uint64_t tj = P[j];
    uint64_t cc = 1;
    for (size_t u = 0; u < k; u++) cc = MRed(cc, MForm(Q[u], tj, tB[j]), tj, c.targetMRed[j]);
    const uint64_t w = tj - cc;
    c.vtimesqmodp[j][0] = 0;
    // The previous entry is below tj and w is at most tj, so one conditional subtraction is
    // enough. For sources 3 and 5 and target 11: 15 mod 11 = 4, w = 7, and the entries are 0, 7,
    // 3.
    for (size_t v = 1; v <= k; v++) c.vtimesqmodp[j][v] = CRed(c.vtimesqmodp[j][v - 1] + w, tj);
  }
  return c;
}

// Converts the representative in [0, Q), with no half shift, and leaves the outputs unreduced. p2
// may have fewer rows than the constants have targets; p1 must have exactly as many as their
// sources.
void ModUpExact(std::span<const std::span<const uint64_t>> p1, std::span<const std::span<uint64_t>> p2,
                const Ring& ringQ, const Ring& ringP, const ModUpConstants& MUC) {
  (void)ringP;
  const size_t k = p1.size(), m = p2.size();
  checkSourceCount(k);
  if (MUC.qoverqiinvqi.size() != k || MUC.qoverqimodp.size() < m) {
    throw FatalError("ModUpExact: constants do not match the number of rows");
  }
  const size_t N = static_cast<size_t>(ringQ.N());
  const uint64_t* src[MaxModUpSourceModuli];
  for (size_t i = 0; i < k; i++) {
    if (p1[i].size() < N) throw FatalError("ModUpExact: row shorter than the ring degree");
    src[i] = p1[i].data();
  }
  for (size_t j = 0; j < m; j++) {
    if (p2[j].size() < N) throw FatalError("ModUpExact: row shorter than the ring degree");
  }
  modUpExactCore<false>(src, k, nullptr, MUC, N, m, [&](size_t j) {
    return TargetRow{p2[j].data(), MUC.target[j], MUC.targetMRed[j], MUC.qoverqimodp[j].data(),
                     MUC.vtimesqmodp[j].data()};
  });
}

// ---------------------------------------------------------------- extender

BasisExtender::BasisExtender(const Ring& rQ, const Ring& rP) : ringQ(rQ), ringP(rP) {
  const std::vector<uint64_t> Q = ringQ.ModuliChain(), P = ringP.ModuliChain();
  std::span<const uint64_t> Qs(Q), Ps(P);
  // The factors Q/q_i change with the number of source moduli, so each source level needs its own
  // tables. Target rows do not depend on each other, so a lower target level just uses the first
  // rows.
  for (size_t l = 0; l < Q.size(); l++) constantsQtoP.push_back(GenModUpConstants(Qs.first(l + 1), Ps));
  for (size_t l = 0; l < P.size(); l++) constantsPtoQ.push_back(GenModUpConstants(Ps.first(l + 1), Qs));
  modDownConstantsPtoQ = genmodDownConstants(ringQ, ringP);
  modDownConstantsQtoP = genmodDownConstants(ringP, ringQ);

  auto storageQ = std::make_shared<UintPool>(ringQ.N());
  // Rings of equal degree share one store of row buffers, since their rows have the same length.
  auto storageP = ringP.N() == ringQ.N() ? storageQ : std::make_shared<UintPool>(ringP.N());
  // Scratch polynomials are made at the top level so that they fit a call at any level.
  poolQ = NewPool(ringQ.AtLevel(ringQ.MaxLevel()), storageQ);
  poolP = NewPool(ringP.AtLevel(ringP.MaxLevel()), storageP);

  for (size_t l = 0; l < Q.size(); l++) {
    // The residues modulo the source chain are added before a conversion from level l, those
    // modulo the target chain subtracted after it.
    qHalfModQ.push_back(halfResidues(ringQ.ModulusAtLevel()[l], Qs));
    qHalfModP.push_back(halfResidues(ringQ.ModulusAtLevel()[l], Ps));
  }
  for (size_t l = 0; l < P.size(); l++) {
    pHalfModP.push_back(halfResidues(ringP.ModulusAtLevel()[l], Ps));
    pHalfModQ.push_back(halfResidues(ringP.ModulusAtLevel()[l], Qs));
  }
}

// Signed conversion. With source product 15, half is 7: the residue 13 stands for -2, 13 + 7 = 20
// becomes 5, and 5 - 7 = -2 comes out, which is 9 modulo 11.
void BasisExtender::modUp(int levelS, int levelT, const Ring& rS, const Ring& rT, const BufferPool& poolS,
                          const ModUpConstants& muc, std::span<const uint64_t> halfModS,
                          std::span<const uint64_t> halfModT, const Poly& polS, Poly& polT) const {
  (void)rS.AtLevel(levelS);
  (void)rT.AtLevel(levelT);
  const int N = rS.N();
  checkRows(polS, levelS, N, "ModUp");
  checkRows(polT, levelT, N, "ModUp");
  checkSourceCount(static_cast<size_t>(levelS) + 1);

  // The shifted residues go to a scratch polynomial, so polS is left as it was.
  ScopedPoly buff(poolS);
  const uint64_t* src[MaxModUpSourceModuli];
  for (int i = 0; i <= levelS; i++) {
    const uint64_t s = rS.SubRingAt(i).Modulus;
    addscalarvec(rowIn(polS, i, N), halfModS[static_cast<size_t>(i)], rowOut(*buff, i, N), s);
    src[i] = buff->Coeffs[static_cast<size_t>(i)].data();
  }
  modUpExactCore<false>(src, static_cast<size_t>(levelS) + 1, nullptr, muc, static_cast<size_t>(N),
                        static_cast<size_t>(levelT) + 1, [&](size_t j) {
                          return TargetRow{polT.Coeffs[j].data(), muc.target[j], muc.targetMRed[j],
                                           muc.qoverqimodp[j].data(), muc.vtimesqmodp[j].data()};
                        });
  for (int j = 0; j <= levelT; j++) {
    const uint64_t t = rT.SubRingAt(j).Modulus;
    // Takes the half back out, modulo each target, from the unreduced words the kernel left.
    subscalarvec(rowIn(polT, j, N), halfModT[static_cast<size_t>(j)], rowOut(polT, j, N), t);
  }
}

void BasisExtender::ModUpQtoP(int levelQ, int levelP, const Poly& polQ, Poly& polP) const {
  (void)ringQ.AtLevel(levelQ);
  (void)ringP.AtLevel(levelP);
  // The source level picks the tables; the target level only limits how many rows are written.
  modUp(levelQ, levelP, ringQ, ringP, poolQ, constantsQtoP[static_cast<size_t>(levelQ)],
        qHalfModQ[static_cast<size_t>(levelQ)], qHalfModP[static_cast<size_t>(levelQ)], polQ, polP);
}

void BasisExtender::ModUpPtoQ(int levelP, int levelQ, const Poly& polP, Poly& polQ) const {
  (void)ringP.AtLevel(levelP);
  (void)ringQ.AtLevel(levelQ);
  modUp(levelP, levelQ, ringP, ringQ, poolP, constantsPtoQ[static_cast<size_t>(levelP)],
        pHalfModP[static_cast<size_t>(levelP)], pHalfModQ[static_cast<size_t>(levelP)], polP, polQ);
}

// Divides the value held jointly in p1Q and p1P by the product of the P moduli up to levelP,
// rounding to nearest, and leaves the quotient modulo Q. With that product 5 and value 13, the
// signed remainder is -2 and (13 + 2)/5 = 3.
void BasisExtender::ModDownQPtoQ(int levelQ, int levelP, const Poly& p1Q, const Poly& p1P, Poly& p2Q) const {
  (void)ringQ.AtLevel(levelQ);
  (void)ringP.AtLevel(levelP);
  const int N = ringQ.N();
  checkRows(p1Q, levelQ, N, "ModDownQPtoQ");
  checkRows(p2Q, levelQ, N, "ModDownQPtoQ");
  const std::vector<uint64_t>& c = modDownConstantsPtoQ[static_cast<size_t>(levelP)];
  ScopedPoly buffQ(poolQ);
  ModUpPtoQ(levelP, levelQ, p1P, *buffQ);
  for (int i = 0; i <= levelQ; i++) {
    const SubRing& s = ringQ.SubRingAt(i);
    // Computes (buffQ - p1Q)·(-c), which equals (p1Q - buffQ)·c; the modulus minus c is the
    // negated inverse in Montgomery form.
    subthenmulscalarmontgomeryTwoModulusvec(rowIn(*buffQ, i, N), rowIn(p1Q, i, N),
                                            s.Modulus - c[static_cast<size_t>(i)], rowOut(p2Q, i, N), s.Modulus,
                                            s.MRedConstant);
  }
}

void BasisExtender::ModDownQPtoQNTT(int levelQ, int levelP, const Poly& p1Q, const Poly& p1P, Poly& p2Q) const {
  const Ring rQ = ringQ.AtLevel(levelQ);
  const Ring rP = ringP.AtLevel(levelP);
  const int N = ringQ.N();
  checkRows(p1Q, levelQ, N, "ModDownQPtoQNTT");
  checkRows(p2Q, levelQ, N, "ModDownQPtoQNTT");
  checkRows(p1P, levelP, ringP.N(), "ModDownQPtoQNTT");
  const std::vector<uint64_t>& c = modDownConstantsPtoQ[static_cast<size_t>(levelP)];
  ScopedPoly buffP(poolP);
  ScopedPoly buffQ(poolQ);
  // Base conversion mixes the residues of one coefficient, so the P part has to leave the NTT
  // domain first. p1Q can stay in it, because the subtraction and the scalar product work slot by
  // slot.
  rP.INTTLazy(p1P, *buffP);
  ModUpPtoQ(levelP, levelQ, *buffP, *buffQ);
  // Brings the converted remainder to the domain of p1Q; subtracting before this step would mix
  // the two domains.
  rQ.NTTLazy(*buffQ, *buffQ);
  for (int i = 0; i <= levelQ; i++) {
    const SubRing& s = ringQ.SubRingAt(i);
    subthenmulscalarmontgomeryTwoModulusvec(rowIn(*buffQ, i, N), rowIn(p1Q, i, N),
                                            s.Modulus - c[static_cast<size_t>(i)], rowOut(p2Q, i, N), s.Modulus,
                                            s.MRedConstant);
  }
}

// Mirror of ModDownQPtoQ: divides by the product of the Q moduli up to levelQ and keeps the
// quotient modulo P.
void BasisExtender::ModDownQPtoP(int levelQ, int levelP, const Poly& p1Q, const Poly& p1P, Poly& p2P) const {
  (void)ringP.AtLevel(levelP);
  (void)ringQ.AtLevel(levelQ);
  const int N = ringP.N();
  checkRows(p1P, levelP, N, "ModDownQPtoP");
  checkRows(p2P, levelP, N, "ModDownQPtoP");
  const std::vector<uint64_t>& c = modDownConstantsQtoP[static_cast<size_t>(levelQ)];
  ScopedPoly buffP(poolP);
  ModUpQtoP(levelQ, levelP, p1Q, *buffP);
  for (int i = 0; i <= levelP; i++) {
    const SubRing& s = ringP.SubRingAt(i);
    subthenmulscalarmontgomeryTwoModulusvec(rowIn(*buffP, i, N), rowIn(p1P, i, N),
                                            s.Modulus - c[static_cast<size_t>(i)], rowOut(p2P, i, N), s.Modulus,
                                            s.MRedConstant);
  }
}

// ---------------------------------------------------------------- decomposer

Decomposer::Decomposer(const Ring& rQ, const std::optional<Ring>& rP) : ringQ(rQ), ringP(rP) {
  if (!ringP) return;
  const std::vector<uint64_t> Q = ringQ.ModuliChain(), P = ringP->ModuliChain();
  const size_t lenQ = Q.size(), lenP = P.size();
  // With fewer than two P moduli no table is built; digits of a single modulus still work, as
  // DecomposeAndSplit handles them without one.
  if (lenP < 2) return;
  ModUpConstants.resize(lenP - 1);
  qHalfTable.resize(lenP - 1);
  for (size_t lvlP = 0; lvlP + 1 < lenP; lvlP++) {
    const size_t nbPi = lvlP + 2;
    // The chain is cut into blocks of nbPi moduli: 7 moduli with nbPi = 3 give B = 3 blocks of
    // sizes 3, 3 and 1.
    const size_t B = static_cast<size_t>(std::ceil(static_cast<double>(lenQ) / static_cast<double>(nbPi)));
    std::vector<uint64_t> target(Q);
    // Targets are the whole Q chain followed by the first nbPi P moduli, so a modulus keeps its
    // chain position as row number.
    target.insert(target.end(), P.begin(), P.begin() + static_cast<std::ptrdiff_t>(nbPi));
    ModUpConstants[lvlP].resize(B);
    qHalfTable[lvlP].resize(B);
    for (size_t i = 0; i < B; i++) {
      const size_t bi = (i == B - 1 && lenQ % nbPi != 0) ? lenQ % nbPi : nbPi;
      // Entry j covers the first j + 2 moduli of the block, which is what remains of it at lower
      // levels. A block of one modulus gets no entry.
      for (size_t j = 0; j + 2 <= bi; j++) {
        std::span<const uint64_t> src(Q.data() + i * nbPi, j + 2);
        ModUpConstants[lvlP][i].push_back(GenModUpConstants(src, target));
        mpz_class QBig = 1;
        for (uint64_t q : src) QBig *= mpz_class(static_cast<unsigned long>(q));
        qHalfTable[lvlP][i].push_back(halfResidues(QBig, target));
      }
    }
  }
}

// Takes digit i, the residues modulo the i-th block of nbPi Q moduli cut off at levelQ, and
// extends its signed value to other moduli. Without a P ring, levelP is forced to -1 and p1P is
// never touched.
void Decomposer::DecomposeAndSplit(int levelQ, int levelP, int nbPi, int BaseRNSDecompositionVectorSize,
                                   const Poly& p0Q, Poly& p1Q, Poly& p1P) const {
  (void)ringQ.AtLevel(levelQ);
  const bool hasP = ringP.has_value();
  if (hasP) (void)ringP->AtLevel(levelP);
  if (!hasP) levelP = -1;
  const int i = BaseRNSDecompositionVectorSize;
  const int N = ringQ.N();
  if (nbPi < 1 || i < 0) throw FatalError("DecomposeAndSplit: invalid block size or digit index");
  const int lvlQStart = i * nbPi;
  if (lvlQStart > levelQ) throw FatalError("DecomposeAndSplit: digit index out of range");
  const int lvlQEnd = std::min(lvlQStart + nbPi, levelQ + 1);
  // Table index, equal to the number of moduli in the digit minus 2. For levelQ = 6 and nbPi = 3,
  // digit 0 has 3 moduli and gives 1; digit 2 has only row 6 and gives -1, the single-modulus
  // path.
  const int decompLvl = levelQ > nbPi * (i + 1) - 1 ? nbPi - 2 : (levelQ % nbPi) - 1;
  checkRows(p0Q, levelQ, N, "DecomposeAndSplit");
  checkRows(p1Q, levelQ, N, "DecomposeAndSplit");
  if (levelP >= 0) checkRows(p1P, levelP, N, "DecomposeAndSplit");

  if (decompLvl < 0) {
    const uint64_t s = ringQ.SubRingAt(lvlQStart).Modulus;
    const uint64_t half = s >> 1;
    const uint64_t* in = p0Q.Coeffs[static_cast<size_t>(lvlQStart)].data();
    auto writeRow = [&](const SubRing& sr, uint64_t* out) {
      const uint64_t q = sr.Modulus;
      for (int x = 0; x < N; x++) {
        uint64_t c = in[x];
        // Upper residues stand for negative values: with s = 7, 5 means -2 and is written as q -
        // 2. Reducing the magnitude first keeps the sign right when q is smaller than s.
        const bool neg = c >= half;
        if (neg) c = s - c;
        const uint64_t t = BRedAdd(c, q, sr.BRedConstant);
        out[x] = neg ? q - t : t;
      }
    };
    for (int u = 0; u <= levelQ; u++) writeRow(ringQ.SubRingAt(u), p1Q.Coeffs[static_cast<size_t>(u)].data());
    for (int u = 0; u <= levelP; u++) writeRow(ringP->SubRingAt(u), p1P.Coeffs[static_cast<size_t>(u)].data());
    return;
  }

  const size_t lvlPIdx = static_cast<size_t>(nbPi - 2);
  if (!hasP || lvlPIdx >= ModUpConstants.size() || static_cast<size_t>(i) >= ModUpConstants[lvlPIdx].size() ||
      static_cast<size_t>(decompLvl) >= ModUpConstants[lvlPIdx][static_cast<size_t>(i)].size()) {
    throw FatalError("DecomposeAndSplit: no decomposition table for this block");
  }
  // The tables hold only nbPi P moduli as targets, so a higher levelP would read past them.
  if (levelP > nbPi - 1) throw FatalError("DecomposeAndSplit: levelP exceeds the block size");
  const ring::ModUpConstants& muc = ModUpConstants[lvlPIdx][static_cast<size_t>(i)][static_cast<size_t>(decompLvl)];
  const std::vector<uint64_t>& half = qHalfTable[lvlPIdx][static_cast<size_t>(i)][static_cast<size_t>(decompLvl)];
  // The full chain length, not levelQ + 1: the P rows of the tables start after all Q moduli.
  const size_t lenQ = static_cast<size_t>(ringQ.ModuliChainLength());
  const size_t k = static_cast<size_t>(lvlQEnd - lvlQStart);
  checkSourceCount(k);

  const uint64_t* src[MaxModUpSourceModuli];
  for (size_t t = 0; t < k; t++) src[t] = p0Q.Coeffs[static_cast<size_t>(lvlQStart) + t].data();
  const size_t nLow = static_cast<size_t>(lvlQStart);
  const size_t nHigh = static_cast<size_t>(levelQ + 1 - lvlQEnd);
  const size_t nQ = nLow + nHigh;
  const size_t nTargets = nQ + static_cast<size_t>(levelP + 1);
  // `half` is ordered like the targets, so the offset lvlQStart selects its residues modulo the
  // digit's own moduli. The kernel adds them while reading, so no scratch copy is needed.
  modUpExactCore<true>(src, k, half.data() + lvlQStart, muc, static_cast<size_t>(N), nTargets, [&](size_t j) {
    size_t row;    // index into the constants (Q then P)
    uint64_t* out;
    if (j < nQ) {
      // Jumps over the digit's own moduli, which are sources here: with lvlQStart = 3 and lvlQEnd
      // = 6, j = 3 maps to row 6.
      const size_t u = j < nLow ? j : j - nLow + static_cast<size_t>(lvlQEnd);
      row = u;
      out = p1Q.Coeffs[u].data();
    } else {
      const size_t u = j - nQ;
      row = lenQ + u;
      out = p1P.Coeffs[u].data();
    }
    return TargetRow{out, muc.target[row], muc.targetMRed[row], muc.qoverqimodp[row].data(),
                     muc.vtimesqmodp[row].data()};
  });
  for (int u = 0; u <= levelQ; u++) {
    subscalarvec(rowIn(p1Q, u, N), half[static_cast<size_t>(u)], rowOut(p1Q, u, N), ringQ.SubRingAt(u).Modulus);
  }
  for (int u = 0; u <= levelP; u++) {
    subscalarvec(rowIn(p1P, u, N), half[lenQ + static_cast<size_t>(u)], rowOut(p1P, u, N),
                 ringP->SubRingAt(u).Modulus);
  }
}

}  // namespace zelkfhe::ring
