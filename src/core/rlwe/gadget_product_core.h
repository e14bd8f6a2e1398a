// The base-2 / single-RNS-modulus accumulation shared by the gadget product
// and the external product (internal).
#pragma once

#include <cstdint>

#include "core/rlwe/evaluator_workspace.h"
#include "core/rlwe/gadget_ciphertext.h"
#include "core/rlwe/parameters.h"
#include "ring/poly.h"

namespace zelkfhe::rlwe {
class Evaluator;
}

namespace zelkfhe::rlwe::detail {

// Σ over halves h, rows i ≤ levelQ, columns j of digit_{h,i,j} · g[h][i][j][t]
// into output t = 0, 1, in the NTT domain, fully reduced. levelP is -1 (no
// P) or 0 (one P modulus). Inputs: levelQ+1 coefficient-form reduced rows per
// half. The digit of column j is the j-th unsigned group of w bits of the
// residue (w = g[0].BaseTwoDecomposition); with w = 0 it is the centred
// residue written modulo every modulus when `centredWhenW0`, else the
// unsigned residue.
//
// Accumulation: with one Q modulus, no P and Lazy64Exact (all products fit
// a word), plain 64-bit multiply-accumulate and one Montgomery reduction per
// coefficient at the end; otherwise lazy Montgomery products reduced within
// the parameters' overflow margins. Both give the same reduced words.
struct BitDecompJob {
  int levelQ = 0;
  int levelP = -1;
  int halves = 1;
  const uint64_t* const* in[2] = {nullptr, nullptr};
  const GadgetCiphertext* g[2] = {nullptr, nullptr};
  bool centredWhenW0 = true;
  // Allow the plain 64-bit accumulation when it is exact.
  bool allowLazy64 = true;
  uint64_t* const* outQ[2] = {nullptr, nullptr};
  uint64_t* const* outP[2] = {nullptr, nullptr};
};

// True when the job would run the plain 64-bit accumulation.
bool BitDecompUsesLazy64(const Parameters& params, const BitDecompJob& job);

void RunBitDecomp(const Parameters& params, const BitDecompJob& job, Workspace& ws);

// Gadget product with a gadget ciphertext of P level -1 or 0 into the rows
// 0 … levelQ of out0/out1 (which must not share rows with cx), using the
// workspace's inv[0], accP, c2Q/c2P and digit rows. isNTT: domain of cx and
// of the outputs. Mod-down by the P modulus when levelP == 0.
void GadgetProductSingle(const Evaluator& ev, const Parameters& params, int levelQ, int levelP, const ring::Poly& cx,
                         bool isNTT, const GadgetCiphertext& g, ring::Poly& out0, ring::Poly& out1, Workspace& ws);

}  // namespace zelkfhe::rlwe::detail
