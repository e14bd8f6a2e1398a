/*
 * Keeps objects in a locked map from integer handles to shared pointers, and a failure text with a
 * counter for each thread. A lookup copies the entry out under a shared lock, so the caller's
 * share outlives a later removal. Guard notes the counter before its body runs; if the body fails
 * and the counter has not moved, the code's fixed string is recorded.
 */
#include "capi/registry.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace zelkfhe::capi {

size_t HandleStore::put(Kind kind, std::shared_ptr<void> object) {
  std::unique_lock lock(mu_);
  size_t h = nextID_++;
  handles_.emplace(h, StoredObject{kind, std::move(object)});
  return h;
}

bool HandleStore::get(size_t h, StoredObject* out) const {
  std::shared_lock lock(mu_);
  auto it = handles_.find(h);
  if (it == handles_.end()) return false;
  *out = it->second;
  return true;
}

void HandleStore::remove(size_t h) {
  std::shared_ptr<void> last;  // destroyed after the lock is released
  std::unique_lock lock(mu_);
  auto it = handles_.find(h);
  if (it == handles_.end()) return;
  // Moves the map's share out so that erasing the entry runs no destructor under the lock.
  last = std::move(it->second.object);
  handles_.erase(it);
  lock.unlock();
}

HandleStore& Store() {
  // Never deleted, so objects still stored at exit are not destroyed during static destruction.
  static HandleStore* store = new HandleStore();  // lives until process end
  return *store;
}

const char* ErrorText(int code) noexcept {
  switch (code) {
    case 0: return "success";
    case ZELKFHE_ERR_NULL_POINTER: return "null pointer";
    case ZELKFHE_ERR_INVALID_PARAMETER: return "invalid parameter";
    case ZELKFHE_ERR_ALLOCATION: return "allocation failed";
    case ZELKFHE_ERR_NOT_INITIALIZED: return "not initialized";
    case ZELKFHE_ERR_KEY_NOT_SET: return "key not set";
    case ZELKFHE_ERR_SERIALIZATION: return "serialization failed";
    case ZELKFHE_ERR_DESERIALIZATION: return "deserialization failed";
    case ZELKFHE_ERR_OPERATION: return "operation failed";
    case ZELKFHE_ERR_TYPE_MISMATCH: return "type mismatch";
    case ZELKFHE_ERR_OUT_OF_RANGE: return "out of range";
    case ZELKFHE_ERR_CANCELLED: return "cancelled";
    default: return "unknown error";
  }
}

namespace {

struct LastError {
  std::string text;
  unsigned long count = 0;  // failures recorded on this thread
};

LastError& Last() noexcept {
  thread_local LastError last;
  return last;
}

}  // namespace

int Fail(int code, const std::string& text) noexcept {
  LastError& l = Last();
  // Counted before the text is set, so the failure registers even if copying the text throws.
  l.count++;
  try {
    l.text = text.empty() ? std::string(ErrorText(code)) : text;
  } catch (...) {
    l.text.clear();  // no memory for the text: an empty one beats none
  }
  return code;
}

int FailUnlessDescribed(int code, unsigned long mark) noexcept {
  // A changed count means a text was already recorded since the mark, and it is kept.
  return Last().count != mark ? code : Fail(code);
}

unsigned long FailureMark() noexcept { return Last().count; }

void ClearLastError() noexcept { Last().text.clear(); }

const char* LastErrorMessage() noexcept { return Last().text.c_str(); }

char* CString(const char* s) noexcept {
  size_t n = std::strlen(s);
  char* p = static_cast<char*>(std::malloc(n + 1));
  // Copies n + 1 bytes to include the terminating NUL.
  if (p != nullptr) std::memcpy(p, s, n + 1);
  return p;
}

}  // namespace zelkfhe::capi
