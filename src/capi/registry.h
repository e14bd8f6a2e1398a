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
#include <exception>
#include <memory>
#include <new>
#include <shared_mutex>
#include <string>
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
  Circuit,
  CircuitRun,
  Program,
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

// ---- the last failure of each thread (zelkfhe_last_error_message) ----
//
// Every non-zero return of a C function leaves a text on the calling thread:
// Fail(code, text) records a specific text; a Guard that returns a non-zero
// code no one described records the code's own string; an exception caught by
// a Guard records its what().

// The fixed string of an error code ("unknown error" for unknown codes).
const char* ErrorText(int code) noexcept;
// Records text (the code's own string when empty) as this thread's last
// failure and returns code.
int Fail(int code, const std::string& text = std::string()) noexcept;
// Records the code's own string unless a failure was recorded on this thread
// since `mark` (a value of FailureMark()); returns code.
int FailUnlessDescribed(int code, unsigned long mark) noexcept;
unsigned long FailureMark() noexcept;
// Empties this thread's last-failure text.
void ClearLastError() noexcept;
const char* LastErrorMessage() noexcept;

// Resolves handle h as an object of kind `want`: 0 on success, -1 when the
// handle names nothing, -2 when it names an object of another kind.
template <class T>
int Resolve(size_t h, Kind want, std::shared_ptr<T>* out) {
  StoredObject so;
  if (!Store().get(h, &so)) return Fail(ZELKFHE_ERR_NULL_POINTER, "handle " + std::to_string(h) + " names no object");
  if (so.kind != want) {
    return Fail(ZELKFHE_ERR_INVALID_PARAMETER, "handle " + std::to_string(h) + " names an object of another kind");
  }
  *out = std::static_pointer_cast<T>(so.object);
  return ZELKFHE_OK;
}

// Runs f and maps any exception escaping it to failCode, so that no C++
// exception ever crosses into C; a failure leaves its text (the exception's
// what(), or the code's string) as the thread's last error.
template <class F>
int Guard(int failCode, F&& f) noexcept {
  const unsigned long mark = FailureMark();
  try {
    const int rc = f();
    return rc == ZELKFHE_OK ? rc : FailUnlessDescribed(rc, mark);
  } catch (const std::bad_alloc&) {
    return Fail(failCode, ErrorText(ZELKFHE_ERR_ALLOCATION));
  } catch (const std::exception& e) {
    return Fail(failCode, e.what());
  } catch (...) {
    return Fail(failCode);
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
