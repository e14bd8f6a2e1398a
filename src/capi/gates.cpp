// Bootstrap-key, evaluator and gate functions of the C interface.
#include "capi/context.h"
#include "capi/registry.h"

using namespace zelkfhe;
using capi::Kind;
using capi::Resolve;

namespace {

// Resolves a bit-ciphertext argument of a gate and checks that it belongs to
// the evaluator's key set (when both are known).
int resolveInput(const capi::EvaluatorRecord& ev, size_t evh, size_t h, std::shared_ptr<boolgate::Ciphertext>* out) {
  // Must come first: the two checks below dereference *out, which is set only when the handle
  // resolves to a bit ciphertext. ZK_TRY returns the error code from this function otherwise.
  ZK_TRY(Resolve(h, Kind::BitCiphertext, out));
  // The shape is compared with the evaluator's own copy of the parameters, so a ciphertext of
  // other LWE dimensions is refused with -2 before a gate reads its words.
  if (!capi::FitsLWE(ev.params, **out)) return capi::Fail(ZELKFHE_ERR_INVALID_PARAMETER);
  // The evaluator's key set is that of the bootstrap key it was built from. An identifier that is
  // unknown on either side passes, so this check rejects only a proven mismatch.
  return capi::SameKeySet((*out)->Id, h, "ciphertext", ev.eval->BootstrapKeyPtr()->Id, evh, "evaluator");
}

// Moves a gate result into a new registry object. *out is assigned after put has returned, so an
// exception while storing leaves the caller's handle variable untouched.
int store(boolgate::Ciphertext&& ct, size_t* out) {
  *out = capi::Store().put(Kind::BitCiphertext, std::make_shared<boolgate::Ciphertext>(std::move(ct)));
  return ZELKFHE_OK;
}

// Shared path of the one-input gates: resolve the evaluator, check the input against it, then run
// f under the evaluator's lock and store what it returns. f takes the evaluator and the ciphertext
// and returns a new ciphertext by value, so the input handle stays valid and unchanged.
template <class F>
int gate1(size_t eval, size_t ct, size_t* out, F&& f) {
  if (out == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_OPERATION, [&] {
    std::shared_ptr<capi::EvaluatorRecord> ev;
    std::shared_ptr<boolgate::Ciphertext> a;
    ZK_TRY(Resolve(eval, Kind::Evaluator, &ev));
    // Needs ev already resolved, because the input is checked against that evaluator's parameters
    // and key set.
    ZK_TRY(resolveInput(*ev, eval, ct, &a));
    // Taken only after the inputs are accepted, so a bad handle fails without waiting for a
    // running gate. Declared after ev, the lock is released before this call's share of the record
    // goes, so the mutex cannot be destroyed while held even if the handle is freed meanwhile.
    std::lock_guard<std::mutex> lock(ev->mu);
    return store(f(*ev->eval, *a), out);
  });
}

// Two-input form of gate1. ct1 and ct2 may be the same handle; a and b then share one object,
// which f receives as const in both places.
template <class F>
int gate2(size_t eval, size_t ct1, size_t ct2, size_t* out, F&& f) {
  if (out == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_OPERATION, [&] {
    std::shared_ptr<capi::EvaluatorRecord> ev;
    std::shared_ptr<boolgate::Ciphertext> a, b;
    ZK_TRY(Resolve(eval, Kind::Evaluator, &ev));
    // Operands are checked left to right, so when both are bad the error text describes ct1.
    ZK_TRY(resolveInput(*ev, eval, ct1, &a));
    ZK_TRY(resolveInput(*ev, eval, ct2, &b));
    // Held until the lambda returns, which covers both the gate and the storing of its result.
    std::lock_guard<std::mutex> lock(ev->mu);
    return store(f(*ev->eval, *a, *b), out);
  });
}

// Three-input form of gate1. The operands reach f in the order of the parameters, which matters
// for gates that are not symmetric, such as MUX.
template <class F>
int gate3(size_t eval, size_t ct1, size_t ct2, size_t ct3, size_t* out, F&& f) {
  if (out == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_OPERATION, [&] {
    std::shared_ptr<capi::EvaluatorRecord> ev;
    std::shared_ptr<boolgate::Ciphertext> a, b, c;
    ZK_TRY(Resolve(eval, Kind::Evaluator, &ev));
    ZK_TRY(resolveInput(*ev, eval, ct1, &a));
    ZK_TRY(resolveInput(*ev, eval, ct2, &b));
    ZK_TRY(resolveInput(*ev, eval, ct3, &c));
    // The shares a, b and c keep the inputs alive while this call waits for the lock, even if
    // another thread frees their handles.
    std::lock_guard<std::mutex> lock(ev->mu);
    return store(f(*ev->eval, *a, *b, *c), out);
  });
}

using Ev = boolgate::Evaluator;
using Ct = boolgate::Ciphertext;

}  // namespace

extern "C" {

int zelkfhe_keygen_bootstrap(size_t ctx, size_t sk, size_t* out) {
  return capi::FromContextAndSecretKey(ctx, sk, out, Kind::BootstrapKey,
                                       [](capi::Context& c, const boolgate::SecretKey& s) {
                                         return c.kgen.GenBootstrapKey(s);
                                       });
}

// Makes a secret key, its public key and its bootstrap key in one call. All generation is done
// before the first handle is stored, so a failure there leaves the three outputs unwritten.
int zelkfhe_keygen_all(size_t ctx, size_t* skOut, size_t* pkOut, size_t* bskOut) {
  if (skOut == nullptr || pkOut == nullptr || bskOut == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_OPERATION, [&] {
    std::shared_ptr<capi::Context> c;
    ZK_TRY(Resolve(ctx, Kind::Context, &c));
    auto [sk, pk] = c->kgen.GenKeyPair();
    // Has to run while sk still holds the key, since the next statement moves it into the
    // registry.
    std::shared_ptr<boolgate::BootstrapKey> bsk = c->kgen.GenBootstrapKey(sk);
    *skOut = capi::Store().put(Kind::SecretKey, std::make_shared<boolgate::SecretKey>(std::move(sk)));
    *pkOut = capi::Store().put(Kind::PublicKey, std::make_shared<boolgate::PublicKey>(std::move(pk)));
    *bskOut = capi::Store().put(Kind::BootstrapKey, std::move(bsk));
    return ZELKFHE_OK;
  });
}

// Builds an evaluator from a context and a bootstrap key. The key must belong to the context's
// parameter set and carry its key-switching key, or the call returns -2.
int zelkfhe_evaluator_new(size_t ctx, size_t bsk, size_t sk, size_t* out) {
  (void)sk;  // ignored (kept in the prototype): the evaluator needs no secret key
  if (out == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_OPERATION, [&] {
    std::shared_ptr<capi::Context> c;
    std::shared_ptr<boolgate::BootstrapKey> b;
    ZK_TRY(Resolve(ctx, Kind::Context, &c));
    ZK_TRY(Resolve(bsk, Kind::BootstrapKey, &b));
    if (!capi::SameParameters(c->params, b->params)) return capi::Fail(ZELKFHE_ERR_INVALID_PARAMETER);
    // No gate could bootstrap without the key-switching key.
    if (!b->KSK) return capi::Fail(ZELKFHE_ERR_INVALID_PARAMETER, "bootstrap key has no key-switching key");
    // The record is filled in completely before it is stored, so no other thread can resolve the
    // handle and find a null eval.
    auto rec = std::make_shared<capi::EvaluatorRecord>();
    // The record has its own Parameters, so resolveInput does not need the context handle to stay
    // in the registry.
    rec->params = c->params;
    // resolveInput later reads the key-set identifier through this evaluator's BootstrapKeyPtr.
    rec->eval = boolgate::NewEvaluator(c->params, b);
    *out = capi::Store().put(Kind::Evaluator, std::move(rec));
    return ZELKFHE_OK;
  });
}

int zelkfhe_not(size_t eval, size_t ct, size_t* out) {
  return gate1(eval, ct, out, [](Ev& e, const Ct& a) { return e.NOT(a); });
}
int zelkfhe_and(size_t eval, size_t ct1, size_t ct2, size_t* out) {
  return gate2(eval, ct1, ct2, out, [](Ev& e, const Ct& a, const Ct& b) { return e.AND(a, b); });
}
int zelkfhe_or(size_t eval, size_t ct1, size_t ct2, size_t* out) {
  return gate2(eval, ct1, ct2, out, [](Ev& e, const Ct& a, const Ct& b) { return e.OR(a, b); });
}
int zelkfhe_xor(size_t eval, size_t ct1, size_t ct2, size_t* out) {
  return gate2(eval, ct1, ct2, out, [](Ev& e, const Ct& a, const Ct& b) { return e.XOR(a, b); });
}
int zelkfhe_nand(size_t eval, size_t ct1, size_t ct2, size_t* out) {
  return gate2(eval, ct1, ct2, out, [](Ev& e, const Ct& a, const Ct& b) { return e.NAND(a, b); });
}
int zelkfhe_nor(size_t eval, size_t ct1, size_t ct2, size_t* out) {
  return gate2(eval, ct1, ct2, out, [](Ev& e, const Ct& a, const Ct& b) { return e.NOR(a, b); });
}
int zelkfhe_xnor(size_t eval, size_t ct1, size_t ct2, size_t* out) {
  return gate2(eval, ct1, ct2, out, [](Ev& e, const Ct& a, const Ct& b) { return e.XNOR(a, b); });
}
// The selector goes first, then the input chosen when it is 1, then the one chosen when it is 0.
// Swapping the last two would invert the choice.
int zelkfhe_mux(size_t eval, size_t sel, size_t ctTrue, size_t ctFalse, size_t* out) {
  return gate3(eval, sel, ctTrue, ctFalse, out,
               [](Ev& e, const Ct& s, const Ct& t, const Ct& f) { return e.MUX(s, t, f); });
}
int zelkfhe_and3(size_t eval, size_t ct1, size_t ct2, size_t ct3, size_t* out) {
  return gate3(eval, ct1, ct2, ct3, out, [](Ev& e, const Ct& a, const Ct& b, const Ct& c) { return e.AND3(a, b, c); });
}
int zelkfhe_or3(size_t eval, size_t ct1, size_t ct2, size_t ct3, size_t* out) {
  return gate3(eval, ct1, ct2, ct3, out, [](Ev& e, const Ct& a, const Ct& b, const Ct& c) { return e.OR3(a, b, c); });
}
int zelkfhe_majority(size_t eval, size_t ct1, size_t ct2, size_t ct3, size_t* out) {
  return gate3(eval, ct1, ct2, ct3, out,
               [](Ev& e, const Ct& a, const Ct& b, const Ct& c) { return e.MAJORITY(a, b, c); });
}

}  // extern "C"
