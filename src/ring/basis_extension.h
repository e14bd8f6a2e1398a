// Moving RNS polynomials between the Q basis and the auxiliary P basis:
//
//  * BasisExtender: exact fast base conversion Q -> P and P -> Q of centred
//    values ("mod up"), and the division by P (or by Q) with rounding that
//    follows a key switch ("mod down").
//  * Decomposer: the RNS gadget decomposition: digit i of a polynomial is its
//    centred residue modulo the product of one block of consecutive Q moduli,
//    written in the whole Q×P basis.
//
// Both are built once per ring pair and immutable afterwards; scratch comes
// from thread-safe pools, so several threads may call one object at once as
// long as they write different outputs. Steady-state calls allocate nothing:
// every big-integer constant (half moduli and their residues) is precomputed
// per level at construction.
//
// All values are plain residues in coefficient form (ModDownQPtoQNTT: NTT
// form). Outputs of the mod-up conversions are congruent to the exact values
// and below 3·t_j (not fully reduced); ModDown outputs are reduced.
#pragma once

#include <cstdint>
#include <gmpxx.h>
#include <optional>
#include <span>
#include <vector>

#include "ring/poly.h"
#include "ring/pool.h"
#include "ring/ring.h"

namespace zelkfhe::ring {

// Constants of the conversion from a source basis S = (s_0 … s_{k-1}) to a
// target basis T = (t_0 … t_{m-1}).
struct ModUpConstants {
  // entry i = (S/s_i)^-1 mod s_i, Montgomery form modulo s_i.
  std::vector<uint64_t> qoverqiinvqi;
  // [j][i] = (S/s_i) mod t_j, Montgomery form modulo t_j.
  std::vector<std::vector<uint64_t>> qoverqimodp;
  // [j][v] = (-v·S) mod t_j for v = 0 … k, plain form.
  std::vector<std::vector<uint64_t>> vtimesqmodp;

  // The moduli and Montgomery constants of both bases (kept so that the
  // kernels need nothing else).
  std::vector<uint64_t> source, sourceMRed, target, targetMRed;
};

// At most this many source moduli in one fast conversion.
inline constexpr int MaxModUpSourceModuli = 32;

ModUpConstants GenModUpConstants(std::span<const uint64_t> Q, std::span<const uint64_t> P);

// Exact fast base conversion: for the first k = p1.size() moduli of the
// source ring and the first m = p2.size() moduli of the target ring, writes
// into every target row a value congruent to the integer in [0, S) with the
// residues p1 (below 3·t_j when k·max(s_i) <= 2^64). MUC must convert from
// exactly these k moduli to a list starting with these m moduli. Rows hold at
// least N words (N a multiple of 8, N = the source ring's degree). More than
// 32 source moduli fail fatally with "ModUpExact: more than 32 source moduli".
void ModUpExact(std::span<const std::span<const uint64_t>> p1, std::span<const std::span<uint64_t>> p2,
                const Ring& ringQ, const Ring& ringP, const ModUpConstants& MUC);

class BasisExtender {
 public:
  // NewBasisExtender.
  BasisExtender(const Ring& ringQ, const Ring& ringP);

  // polP (levels 0 … levelP) <- centred extension of polQ (levels 0 … levelQ).
  void ModUpQtoP(int levelQ, int levelP, const Poly& polQ, Poly& polP) const;
  // polQ (levels 0 … levelQ) <- centred extension of polP (levels 0 … levelP).
  void ModUpPtoQ(int levelP, int levelQ, const Poly& polP, Poly& polQ) const;
  // p2Q <- round(x / P_levelP) mod q_0 … q_levelQ for x = (p1Q, p1P);
  // coefficient form, p1Q below 2q_i. p2Q may be p1Q.
  void ModDownQPtoQ(int levelQ, int levelP, const Poly& p1Q, const Poly& p1P, Poly& p2Q) const;
  // The same with inputs and output in NTT form.
  void ModDownQPtoQNTT(int levelQ, int levelP, const Poly& p1Q, const Poly& p1P, Poly& p2Q) const;
  // p2P <- round(x / Q_levelQ) mod p_0 … p_levelP; coefficient form. p2P may
  // be p1P.
  void ModDownQPtoP(int levelQ, int levelP, const Poly& p1Q, const Poly& p1P, Poly& p2P) const;

  const Ring& RingQ() const { return ringQ; }
  const Ring& RingP() const { return ringP; }
  // Scratch pools; they share one storage when the two degrees are equal.
  const BufferPool& PoolQ() const { return poolQ; }
  const BufferPool& PoolP() const { return poolP; }

  // Tables (read-only after construction).
  std::vector<ModUpConstants> constantsQtoP;
  std::vector<ModUpConstants> constantsPtoQ;
  std::vector<std::vector<uint64_t>> modDownConstantsPtoQ;
  std::vector<std::vector<uint64_t>> modDownConstantsQtoP;

 private:
  void modUp(int levelS, int levelT, const Ring& rS, const Ring& rT, const BufferPool& poolS,
             const ModUpConstants& muc, std::span<const uint64_t> halfModS, std::span<const uint64_t> halfModT,
             const Poly& polS, Poly& polT) const;

  Ring ringQ, ringP;
  BufferPool poolQ, poolP;
  // floor(Q_l/2) mod q_i (i <= l) and mod p_j (all j), per Q level l; and the
  // mirror for P levels.
  std::vector<std::vector<uint64_t>> qHalfModQ, qHalfModP;
  std::vector<std::vector<uint64_t>> pHalfModP, pHalfModQ;
};

inline BasisExtender NewBasisExtender(const Ring& ringQ, const Ring& ringP) { return BasisExtender(ringQ, ringP); }

class Decomposer {
 public:
  // NewDecomposer: builds the table when ringP is present.
  Decomposer(const Ring& ringQ, const std::optional<Ring>& ringP);

  // Writes digit BaseRNSDecompositionVectorSize (the digit index i) of p0Q
  // (coefficient form, reduced), with nbPi moduli per block, into p1Q (Q part,
  // levels 0 … levelQ) and p1P (P part, levels 0 … levelP; ignored without a
  // P ring). The rows of p1Q of the digit's own block receive only the final
  // subtraction: the caller replaces them with the input's residues.
  void DecomposeAndSplit(int levelQ, int levelP, int nbPi, int BaseRNSDecompositionVectorSize, const Poly& p0Q,
                         Poly& p1Q, Poly& p1P) const;

  const Ring& RingQ() const { return ringQ; }
  const std::optional<Ring>& RingP() const { return ringP; }

  // [nbPi-2][block i][j]: from the first j+2 moduli of block i to Q followed
  // by p_0 … p_{nbPi-1}. Empty without a P ring.
  std::vector<std::vector<std::vector<ring::ModUpConstants>>> ModUpConstants;

 private:
  Ring ringQ;
  std::optional<Ring> ringP;
  // Parallel to ModUpConstants: floor(Q_b/2) mod every Q modulus, then mod
  // p_0 … p_{nbPi-1}, for the block product Q_b of the entry's j+2 moduli.
  std::vector<std::vector<std::vector<std::vector<uint64_t>>>> qHalfTable;
};

inline Decomposer NewDecomposer(const Ring& ringQ, const std::optional<Ring>& ringP) {
  return Decomposer(ringQ, ringP);
}

}  // namespace zelkfhe::ring
