// The RLWE evaluator: key switching with an explicit evaluation key (also
// between two ring degrees), relinearization, Galois automorphisms (plain and
// hoisted), and the gadget product with its decompositions and mod-down.
//
// Ownership and sharing:
//  * The evaluation-key set is held through std::shared_ptr: an evaluator
//    keeps every key set it uses alive (SetKey/WithKey take a share).
//  * Parameters, basis extender, decomposer, the scratch workspaces and the
//    automorphism index cache are shared with evaluators derived by WithKey.
//    Index tables depend only on (N, NthRoot, Galois element), so sharing the
//    cache between key sets is exact; a table is computed once per evaluator
//    family and never per call.
//
// Threads: every operation is const and takes its scratch from a thread-safe
// stack of workspaces allocated at construction (a new workspace is made only
// when more threads than workspaces run at once), so several threads may use
// one evaluator on distinct outputs. The index cache is read under a shared
// lock; a late insertion (CheckAndGetGaloisKey of an element not listed by the
// key set) takes the exclusive lock. SetKey itself is not synchronized with
// operations running on the same evaluator.
//
// Errors: the operations documented as returning an error throw
// zelkfhe::Error with the quoted text; contract violations throw
// zelkfhe::FatalError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/rlwe/element.h"
#include "core/rlwe/gadget_ciphertext.h"
#include "core/rlwe/keys.h"
#include "core/rlwe/parameters.h"
#include "ring/basis_extension.h"
#include "ring/poly.h"
#include "ring/ring.h"
#include "ring/ringqp/poly.h"

namespace zelkfhe::rlwe {

namespace detail {
struct Workspace;
class WorkspaceStack;
}  // namespace detail

// Cache of NTT-domain automorphism index tables by Galois element. Safe for
// concurrent readers; insertion is guarded by an exclusive lock. Tables are
// never removed, so a span returned by Find stays valid while the cache lives.
class AutomorphismIndexCache {
 public:
  AutomorphismIndexCache(int N, uint64_t NthRoot) : n_(N), nthRoot_(NthRoot) {}
  // The table of galEl, or an empty span.
  std::span<const uint64_t> Find(uint64_t galEl) const;
  // The table of galEl, computed and inserted when absent. A failure of the
  // table computation is fatal (its message).
  std::span<const uint64_t> GetOrInsert(uint64_t galEl);
  size_t Size() const;

 private:
  int n_;
  uint64_t nthRoot_;
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<const std::vector<uint64_t>>> tables_;
};

class Evaluator {
 public:
  Evaluator() = default;
  // NewEvaluator(params, evk): evk may be null.
  explicit Evaluator(const ParameterProvider& params, std::shared_ptr<const EvaluationKeySet> evk = nullptr);
  virtual ~Evaluator() = default;
  Evaluator(const Evaluator&) = default;
  Evaluator& operator=(const Evaluator&) = default;
  Evaluator(Evaluator&&) noexcept = default;
  Evaluator& operator=(Evaluator&&) noexcept = default;

  const Parameters& GetRLWEParameters() const { return params_; }

  // A new evaluator sharing everything but the key set. evk must be present
  // (fatal "evaluation key set cannot be nil").
  Evaluator WithKey(std::shared_ptr<const EvaluationKeySet> evk) const;
  // In-place form of WithKey: installs evk (a share of it is kept) and makes
  // sure the index table of every element it lists is cached. Installing the
  // key set already installed costs nothing.
  void SetKey(std::shared_ptr<const EvaluationKeySet> evk);
  const std::shared_ptr<const EvaluationKeySet>& EvaluationKeySetPtr() const { return evk_; }

  // The key set's operations (Error "evaluation key interface is nil" without
  // a key set).
  std::shared_ptr<const GaloisKey> GetGaloisKey(uint64_t galEl) const;
  std::vector<uint64_t> GetGaloisKeysList() const;
  std::shared_ptr<const RelinearizationKey> GetRelinearizationKey() const;

  // Errors: "evaluation key interface is nil"; "<inner>: key for galEl %d =
  // 5^{%d} key is missing". Caches the element's index table.
  std::shared_ptr<const GaloisKey> CheckAndGetGaloisKey(uint64_t galEl) const;
  // Errors: "evaluation key interface is nil"; "<inner>: relineariztion key is
  // missing".
  std::shared_ptr<const RelinearizationKey> CheckAndGetRelinearizationKey() const;
  // The cached permutation of galEl (empty when absent).
  std::span<const uint64_t> AutomorphismIndex(uint64_t galEl) const;

  // ---- key switching and automorphisms (ctIn and opOut may be the same)
  // Degree-1 ciphertexts; switches between ring degrees when NIn != NOut.
  void ApplyEvaluationKey(const Ciphertext& ctIn, const EvaluationKey& evk, Ciphertext& opOut) const;
  void Relinearize(const Ciphertext& ctIn, Ciphertext& opOut) const;
  void Automorphism(const Ciphertext& ctIn, uint64_t galEl, Ciphertext& opOut) const;
  void AutomorphismHoisted(int level, const Ciphertext& ctIn, std::span<const ringqp::Poly> c1DecompQP, uint64_t galEl,
                           Ciphertext& opOut) const;
  void AutomorphismHoistedLazy(int levelQ, const Ciphertext& ctIn, std::span<const ringqp::Poly> c1DecompQP,
                               uint64_t galEl, Element<ringqp::Poly>& ctQP) const;

  // Returns (degree, level). Null pointers stand for absent operands.
  std::pair<int, int> InitOutputBinaryOp(const Element<ring::Poly>* op0, const Element<ring::Poly>* op1,
                                         int opInTotalMaxDegree, Element<ring::Poly>* opOut) const;
  std::pair<int, int> InitOutputUnaryOp(const Element<ring::Poly>* op0, Element<ring::Poly>* opOut) const;

  // ---- gadget product (cx read as NTT form when the output is marked NTT;
  // cx must not share rows with the output)
  void GadgetProduct(int levelQ, const ring::Poly& cx, const GadgetCiphertext& gadgetCt, Ciphertext& ct) const;
  // Error "ctQP.LevelP()=%d < gadgetCt.LevelP()=%d".
  void GadgetProductLazy(int levelQ, const ring::Poly& cx, const GadgetCiphertext& gadgetCt,
                         Element<ringqp::Poly>& ctQP) const;
  void GadgetProductHoisted(int levelQ, std::span<const ringqp::Poly> BuffQPDecompQP, const GadgetCiphertext& gadgetCt,
                            Ciphertext& ct) const;
  // Errors "method is unsupported for BaseTwoDecomposition != 0",
  // "ctQP.LevelP()=%d < gadgetCt.LevelP()=%d".
  void GadgetProductHoistedLazy(int levelQ, std::span<const ringqp::Poly> BuffQPDecompQP,
                                const GadgetCiphertext& gadgetCt, Element<ringqp::Poly>& ctQP) const;
  // decompQP: BaseRNSDecompositionVectorSize(levelQ, levelP) polynomials at
  // (levelQ, levelP). Needs a P ring.
  void DecomposeNTT(int levelQ, int levelP, int nbPi, const ring::Poly& c2, bool c2IsNTT,
                    std::span<ringqp::Poly> decompQP) const;
  void DecomposeSingleNTT(int levelQ, int levelP, int nbPi, int i, const ring::Poly& c2NTT, const ring::Poly& c2InvNTT,
                          ring::Poly& c2QiQ, ring::Poly& c2QiP) const;
  void ModDown(int levelQ, int levelP, const Element<ringqp::Poly>& ctQP, Ciphertext& ct) const;
  void ModDownQPtoQNTT(int levelQ, int levelP, const ring::Poly& p1Q, const ring::Poly& p1P, ring::Poly& p2Q) const;

  // ---- shared tools
  // Null without a P ring.
  const ring::BasisExtender* BasisExtender() const { return basisExtender_.get(); }
  const ring::Decomposer& Decomposer() const { return *decomposer_; }
  const std::shared_ptr<AutomorphismIndexCache>& IndexCache() const { return automorphismIndex_; }

  // True when `products` gadget products of `columns` digits each can be
  // accumulated as plain 64-bit sums without any reduction:
  // products·columns·8·q0² < 2^64 (the lazy forward transform outputs lie
  // below 8q, the key values below q). The external product (two products)
  // and the automorphism key switch (one) use it with one Q modulus, no P.
  static bool Lazy64GadgetProductIsExact(uint64_t q0, int columns, int products);

 protected:
  // Scratch of the calling thread (returned when the guard is destroyed).
  class WorkspaceGuard {
   public:
    explicit WorkspaceGuard(const Evaluator& e);
    ~WorkspaceGuard();
    WorkspaceGuard(const WorkspaceGuard&) = delete;
    WorkspaceGuard& operator=(const WorkspaceGuard&) = delete;
    detail::Workspace& operator*() { return *ws_; }
    detail::Workspace* operator->() { return ws_.get(); }

   private:
    detail::WorkspaceStack* stack_;
    std::unique_ptr<detail::Workspace> ws_;
  };

  // Multiple-P product into outQ/outP (NTT domain, reduced); cx read in the
  // domain isNTT states.
  void gadgetProductMultiplePLazy(int levelQ, const ring::Poly& cx, bool isNTT, const GadgetCiphertext& gadgetCt,
                                  ring::Poly* const* outQ, ring::Poly* const* outP, detail::Workspace& ws) const;
  // GadgetProduct into rows 0 … levelQ of out0/out1 (not sharing rows with
  // cx), in the domain isNTT states, with the given workspace.
  void gadgetProductInto(int levelQ, const ring::Poly& cx, bool isNTT, const GadgetCiphertext& gadgetCt,
                         ring::Poly& out0, ring::Poly& out1, detail::Workspace& ws) const;
  void gadgetProductMultiplePLazyHoisted(int levelQ, std::span<const ringqp::Poly> BuffQPDecompQP,
                                         const GadgetCiphertext& gadgetCt, Element<ringqp::Poly>& ctQP) const;
  // out_t <- key switch of ctIn (rows 0 … level); out may be ctIn's rows.
  void applyEvaluationKey(int level, const Ciphertext& ctIn, const EvaluationKey& evk, ring::Poly& out0,
                          ring::Poly& out1, detail::Workspace& ws) const;

  Parameters params_;
  std::shared_ptr<const EvaluationKeySet> evk_;
  std::shared_ptr<AutomorphismIndexCache> automorphismIndex_;
  std::shared_ptr<const ring::BasisExtender> basisExtender_;
  std::shared_ptr<const ring::Decomposer> decomposer_;
  std::shared_ptr<detail::WorkspaceStack> workspaces_;
};

// NewEvaluator.
inline Evaluator NewEvaluator(const ParameterProvider& params, std::shared_ptr<const EvaluationKeySet> evk = nullptr) {
  return Evaluator(params, std::move(evk));
}

// Ring-degree switching of the rows that opOut has (ctIn needs at least
// those polynomials and rows). NTT form; large to small needs ringQLargeDim.
void SwitchCiphertextRingDegreeNTT(const Ciphertext& ctIn, const ring::Ring* ringQLargeDim, Ciphertext& opOut);
// Coefficient form (small to large: opOut must be zero beforehand).
void SwitchCiphertextRingDegree(const Ciphertext& ctIn, Ciphertext& opOut);

}  // namespace zelkfhe::rlwe
