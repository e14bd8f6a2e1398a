/*
 * Zeroes memory, then reports the range to an observer shared through an atomic pointer.
 */
#include "utils/wipe.h"

#include <atomic>
#include <cstring>

namespace zelkfhe::utils {

namespace {
std::atomic<WipeObserver> gObserver{nullptr};
}  // namespace

void SecureWipe(void* p, size_t n) noexcept {
  if (p == nullptr || n == 0) return;
  explicit_bzero(p, n);
  // A single load, so a concurrent reset cannot null f before the call.
  if (WipeObserver f = gObserver.load(std::memory_order_acquire)) f(p, n);
}

void SetWipeObserver(WipeObserver observer) noexcept { gObserver.store(observer, std::memory_order_release); }

}  // namespace zelkfhe::utils
