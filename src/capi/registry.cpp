#include "capi/registry.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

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
  last = std::move(it->second.object);
  handles_.erase(it);
  lock.unlock();
}

HandleStore& Store() {
  static HandleStore* store = new HandleStore();  // lives until process end
  return *store;
}

char* CString(const char* s) noexcept {
  size_t n = std::strlen(s);
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (p != nullptr) std::memcpy(p, s, n + 1);
  return p;
}

}  // namespace zelkfhe::capi
