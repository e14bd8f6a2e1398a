/*
 * Provides the groundwork on which the evaluator's operations run: reusable scratch, the cache of
 * automorphism index tables, key lookup and the checks on operands. The constructor builds the
 * tools once, and SetKey fills the index cache before a key set becomes current. An operation
 * borrows a workspace through WorkspaceGuard, which returns it on destruction. Copies made by
 * WithKey share all of this through pointers and differ only in their key set.
 */
#include "core/rlwe/evaluator.h"

#include <algorithm>
#include <mutex>

#include "core/rlwe/evaluator_workspace.h"
#include "utils/errors.h"

namespace zelkfhe::rlwe {

// ------------------------------------------------------------------ scratch
namespace detail {

// The rows hold arbitrary words, so whoever takes such a polynomial must write a row before
// reading it.
static ring::Poly scratchPoly(int N, int rows) {
  std::vector<ring::Row> r;
  r.reserve(static_cast<size_t>(rows));
  for (int i = 0; i < rows; i++) r.push_back(ring::Row::Uninitialized(static_cast<size_t>(N)));
  return ring::Poly(std::move(r));
}

Workspace::Workspace(int N_, int nQ_, int nP_) : N(N_), nQ(nQ_), nP(nP_) {
  // At least one P row is allocated even without P, so the P buffers are never empty. With nQ = 4
  // and nP = 0 the pointer tables below get 5 slots.
  const int p = std::max(nP, 1);
  for (int t = 0; t < 2; t++) {
    inv[t] = scratchPoly(N, nQ);
    tmpQ[t] = scratchPoly(N, nQ);
    accP[t] = scratchPoly(N, p);
    accQ[t] = scratchPoly(N, nQ);
    inPtr[t].assign(static_cast<size_t>(nQ + p), nullptr);
    outQ[t].assign(static_cast<size_t>(nQ + p), nullptr);
    outP[t].assign(static_cast<size_t>(nQ + p), nullptr);
  }
  c2Q = scratchPoly(N, nQ);
  c2P = scratchPoly(N, p);
  cw = ring::Row::Uninitialized(static_cast<size_t>(N));
}

// Grows on demand and never shrinks: asking for 3 digits and later for 2 allocates only the first
// time. Must be called before the first count entries are used, as the constructor creates no
// digit rows.
void Workspace::EnsureDigits(size_t count) {
  while (digits.size() < count) digits.push_back(ring::Row::Uninitialized(static_cast<size_t>(N)));
  // The four pointer tables are always resized together, so the size of dPtr speaks for the
  // others.
  if (dPtr.size() < count) {
    dPtr.resize(count);
    k0Ptr.resize(count);
    k1Ptr.resize(count);
    splitPtr.resize(count);
  }
}

WorkspaceStack::WorkspaceStack(int N, int nQ, int nP) : n_(N), nQ_(nQ), nP_(nP) {
  free_.reserve(8);
  // One workspace is ready from the start, so a single thread running one operation at a time does
  // not allocate here again.
  free_.push_back(std::make_unique<Workspace>(n_, nQ_, nP_));
}

// Takes the workspace returned last. The lock is released before the fallback allocation, so a
// thread that has to build a new workspace does not hold up the others.
std::unique_ptr<Workspace> WorkspaceStack::Pop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!free_.empty()) {
      std::unique_ptr<Workspace> ws = std::move(free_.back());
      free_.pop_back();
      return ws;
    }
  }
  return std::make_unique<Workspace>(n_, nQ_, nP_);
}

void WorkspaceStack::Push(std::unique_ptr<Workspace> ws) {
  std::lock_guard<std::mutex> g(mu_);
  // Nothing is freed here, so the stack settles at the largest number of workspaces that were in
  // use at once.
  free_.push_back(std::move(ws));
}

}  // namespace detail

Evaluator::WorkspaceGuard::WorkspaceGuard(const Evaluator& e) : stack_(e.workspaces_.get()) {
  // Reached by a default-constructed evaluator, which has no workspace stack.
  if (stack_ == nullptr) Fatal("evaluator is not initialized");
  ws_ = stack_->Pop();
}

// Also runs when an operation throws, so the workspace is not lost. The guard keeps a plain
// pointer to the stack, so the stack must outlive it.
Evaluator::WorkspaceGuard::~WorkspaceGuard() { stack_->Push(std::move(ws_)); }

// ------------------------------------------------------------ index cache
std::span<const uint64_t> AutomorphismIndexCache::Find(uint64_t galEl) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto it = tables_.find(galEl);
  if (it == tables_.end()) return {};
  // The span points into the separately allocated vector and not into the map, so a later
  // insertion that rehashes the map leaves it valid.
  return std::span<const uint64_t>(*it->second);
}

// The table is computed with no lock held, so readers are not blocked meanwhile. Two threads may
// compute the same table; emplace keeps the first one and both callers get a span of that.
std::span<const uint64_t> AutomorphismIndexCache::GetOrInsert(uint64_t galEl) {
  if (auto s = Find(galEl); !s.empty()) return s;
  std::shared_ptr<const std::vector<uint64_t>> table;
  try {
    table = std::make_shared<const std::vector<uint64_t>>(ring::AutomorphismNTTIndex(n_, nthRoot_, galEl));
  } catch (const Error& e) {
    Fatal(e.what());
  }
  std::unique_lock<std::shared_mutex> g(mu_);
  auto [it, inserted] = tables_.emplace(galEl, std::move(table));
  (void)inserted;  // a concurrent insertion of the same element won: same table
  return std::span<const uint64_t>(*it->second);
}

size_t AutomorphismIndexCache::Size() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return tables_.size();
}

// ------------------------------------------------------------ construction
Evaluator::Evaluator(const ParameterProvider& params, std::shared_ptr<const EvaluationKeySet> evk)
    : params_(params.GetRLWEParameters()) {
  const ring::Ring& rQ = params_.RingQ();
  const ring::Ring* rP = params_.RingP();
  if (rP != nullptr) basisExtender_ = std::make_shared<const ring::BasisExtender>(rQ, *rP);
  decomposer_ = std::make_shared<const ring::Decomposer>(
      rQ, rP != nullptr ? std::optional<ring::Ring>(*rP) : std::optional<ring::Ring>());
  automorphismIndex_ = std::make_shared<AutomorphismIndexCache>(params_.N(), rQ.SubRingAt(0).NthRoot());
  workspaces_ = std::make_shared<detail::WorkspaceStack>(params_.N(), params_.QCount(), params_.PCount());
  // Comes last because SetKey inserts into the index cache created above.
  if (evk) SetKey(std::move(evk));
}

void Evaluator::SetKey(std::shared_ptr<const EvaluationKeySet> evk) {
  if (!evk) Fatal("evaluation key set cannot be nil");
  // Compares pointers, not contents: an equal key set held in another object is installed again.
  if (evk == evk_) return;
  // The tables are filled before the key set is replaced, so if a table cannot be computed the
  // previous set stays installed.
  for (uint64_t galEl : evk->GetGaloisKeysList()) automorphismIndex_->GetOrInsert(galEl);
  evk_ = std::move(evk);
}

Evaluator Evaluator::WithKey(std::shared_ptr<const EvaluationKeySet> evk) const {
  // The copy shares the cache, so tables inserted for the new key set are also visible to this
  // evaluator, whose own key set does not change.
  Evaluator e(*this);
  e.SetKey(std::move(evk));
  return e;
}

// ---------------------------------------------------------------- key access
std::shared_ptr<const GaloisKey> Evaluator::GetGaloisKey(uint64_t galEl) const {
  if (!evk_) throw Error("evaluation key interface is nil");
  return evk_->GetGaloisKey(galEl);
}

std::vector<uint64_t> Evaluator::GetGaloisKeysList() const {
  if (!evk_) return {};
  return evk_->GetGaloisKeysList();
}

std::shared_ptr<const RelinearizationKey> Evaluator::GetRelinearizationKey() const {
  if (!evk_) throw Error("evaluation key interface is nil");
  return evk_->GetRelinearizationKey();
}

std::shared_ptr<const GaloisKey> Evaluator::CheckAndGetGaloisKey(uint64_t galEl) const {
  if (!evk_) throw Error("evaluation key interface is nil");
  std::shared_ptr<const GaloisKey> key;
  try {
    key = evk_->GetGaloisKey(galEl);
    // Thrown inside the try block so that a null key and a failed lookup get the same suffix. For
    // galEl 25 the text ends in "key for galEl 25 = 5^{2} key is missing".
    if (!key) throw Error(Sprintf("GaloisKey[%llu] is nil", static_cast<unsigned long long>(galEl)));
  } catch (const Error& e) {
    throw Error(Sprintf("%s: key for galEl %llu = 5^{%llu} key is missing", e.what(),
                        static_cast<unsigned long long>(galEl),
                        static_cast<unsigned long long>(params_.SolveDiscreteLogGaloisElement(galEl))));
  }
  // Covers an element that the key set serves without listing it. After this call
  // AutomorphismIndex finds its table.
  automorphismIndex_->GetOrInsert(galEl);
  return key;
}

std::shared_ptr<const RelinearizationKey> Evaluator::CheckAndGetRelinearizationKey() const {
  if (!evk_) throw Error("evaluation key interface is nil");
  try {
    auto rlk = evk_->GetRelinearizationKey();
    // Caught just below, which appends the same suffix as for a failed lookup.
    if (!rlk) throw Error("RelinearizationKey is nil");
    return rlk;
  } catch (const Error& e) {
    throw Error(std::string(e.what()) + ": relineariztion key is missing");
  }
}

// Looks up without computing, so the element must have been cached by SetKey or
// CheckAndGetGaloisKey before.
std::span<const uint64_t> Evaluator::AutomorphismIndex(uint64_t galEl) const { return automorphismIndex_->Find(galEl); }

bool Evaluator::Lazy64GadgetProductIsExact(uint64_t q0, int columns, int products) {
  // products·columns terms, each below 8q·q (lazy transform output times a
  // reduced key value), must sum below 2^64.
  if (q0 == 0 || columns <= 0 || products <= 0) return false;
  // With q0 = 2^29, 2 columns and 2 products the bound is 2^58·8·4 = 2^63, which fits; with 4
  // products it is 2^64 and is refused.
  const unsigned __int128 q2 = static_cast<unsigned __int128>(q0) * q0;
  const unsigned __int128 bound = q2 * 8u * static_cast<unsigned>(columns) * static_cast<unsigned>(products);
  // For q0 near 2^64 the bound can wrap even in 128 bits, so the square is tested by itself as
  // well.
  return (q2 >> 64) == 0 && (bound >> 64) == 0;
}

// ---------------------------------------------------------------- output init
std::pair<int, int> Evaluator::InitOutputBinaryOp(const Element<ring::Poly>* op0, const Element<ring::Poly>* op1,
                                                  int opInTotalMaxDegree, Element<ring::Poly>* opOut) const {
  if (op0 == nullptr || op1 == nullptr || opOut == nullptr) throw Error("op0, op1 and opOut cannot be nil");
  if (!op0->MetaData || !op1->MetaData || !opOut->MetaData) throw Error("op0, op1 and opOut MetaData cannot be nil");
  // Operands of degree 1 and 1 with an output of degree 2 at levels 5, 3 and 4 give (2, 3). The
  // pair is only returned; opOut is not resized here.
  const int degree = std::max({op0->Degree(), op1->Degree(), opOut->Degree()});
  const int level = std::min({op0->Level(), op1->Level(), opOut->Level()});
  const int totDegree = op0->Degree() + op1->Degree();
  if (totDegree == 0) throw Error("op0 and op1 cannot be both plaintexts");
  // With a limit of 2, two degree-1 operands are accepted, while degrees 2 and 1 add up to 3 and
  // are refused.
  if (totDegree > opInTotalMaxDegree)
    throw Error(Sprintf("op0 and op1 total degree cannot exceed %d but is %d", opInTotalMaxDegree, totDegree));
  // Both operands must match the parameters' flag, so taking op0's value for the output is the
  // same as taking op1's.
  if (op0->MetaData->IsNTT != op1->MetaData->IsNTT || op0->MetaData->IsNTT != params_.NTTFlag())
    throw Error(Sprintf("op0.El().IsNTT or op1.El().IsNTT != %s", params_.NTTFlag() ? "true" : "false"));
  opOut->MetaData->IsNTT = op0->MetaData->IsNTT;
  if (op0->MetaData->IsBatched != op1->MetaData->IsBatched) throw Error("op1.El().IsBatched != opOut.El().IsBatched");
  opOut->MetaData->IsBatched = op0->MetaData->IsBatched;
  // Takes the larger size per axis: column logarithms 12 and 13 give 13.
  opOut->MetaData->LogDimensions.Rows = std::max(op0->MetaData->LogDimensions.Rows, op1->MetaData->LogDimensions.Rows);
  opOut->MetaData->LogDimensions.Cols = std::max(op0->MetaData->LogDimensions.Cols, op1->MetaData->LogDimensions.Cols);
  return {degree, level};
}

std::pair<int, int> Evaluator::InitOutputUnaryOp(const Element<ring::Poly>* op0, Element<ring::Poly>* opOut) const {
  if (op0 == nullptr || opOut == nullptr) throw Error("op0 and opOut cannot be nil");
  if (!op0->MetaData || !opOut->MetaData) throw Error("op0 and opOut MetaData cannot be nil");
  if (op0->MetaData->IsNTT != params_.NTTFlag())
    throw Error(Sprintf("op0.IsNTT() != %s", params_.NTTFlag() ? "true" : "false"));
  // Only these three fields are written; the rest of opOut's metadata keeps its values.
  opOut->MetaData->IsNTT = op0->MetaData->IsNTT;
  opOut->MetaData->IsBatched = op0->MetaData->IsBatched;
  opOut->MetaData->LogDimensions = op0->MetaData->LogDimensions;
  // As in the binary case opOut takes part: its degree can raise the result and its level can
  // lower it.
  return {std::max(op0->Degree(), opOut->Degree()), std::min(op0->Level(), opOut->Level())};
}

}  // namespace zelkfhe::rlwe
