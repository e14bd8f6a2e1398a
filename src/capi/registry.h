// The process-wide handle registry behind the C interface.
//
// Every object a C caller can name lives here under a handle: an unsigned
// integer issued from 1 upward and never reused. The registry holds one share
// (std::shared_ptr) of each object; objects that refer to one another hold
// shares too, and a call that resolved a handle keeps its own share for the
// duration of the call, so freeing a handle never destroys an object that is
// still in use.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "zelkfhe.h"

namespace zelkfhe::capi {

enum class Kind {
  Context,
  SecretKey,
  PublicKey,
  BootstrapKey,
  SecretKeyEncryptor,
  PublicKeyEncryptor,
  Decryptor,
  Evaluator,
  BitCiphertext,
  ByteCiphertext,
};

struct StoredObject {
  Kind kind;
  std::shared_ptr<void> object;
};

class HandleStore {
 public:
  size_t put(Kind kind, std::shared_ptr<void> object);
  // Returns false when no object is stored under h.
  bool get(size_t h, StoredObject* out) const;
  void remove(size_t h);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<size_t, StoredObject> handles_;
  size_t nextID_ = 1;
};

HandleStore& Store();

// Resolves handle h as an object of kind `want`: 0 on success, -1 when the
// handle names nothing, -2 when it names an object of another kind.
template <class T>
int Resolve(size_t h, Kind want, std::shared_ptr<T>* out) {
  StoredObject so;
  if (!Store().get(h, &so)) return ZELKFHE_ERR_NULL_POINTER;
  if (so.kind != want) return ZELKFHE_ERR_INVALID_PARAMETER;
  *out = std::static_pointer_cast<T>(so.object);
  return ZELKFHE_OK;
}

// Runs f and maps any exception escaping it to failCode, so that no C++
// exception ever crosses into C.
template <class F>
int Guard(int failCode, F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return failCode;
  }
}

// Returns the code of expr from the enclosing function unless it is 0.
#define ZK_TRY(expr)                         \
  do {                                       \
    int zk_rc_ = (expr);                     \
    if (zk_rc_ != ZELKFHE_OK) return zk_rc_; \
  } while (0)

// A copy of s in a fresh malloc'd, NUL-terminated buffer (null when the
// allocator fails).
char* CString(const char* s) noexcept;

}  // namespace zelkfhe::capi
