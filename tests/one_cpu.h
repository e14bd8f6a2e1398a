// Pins the calling process to the first CPU it may run on, as taskset -c N
// would, and gives the earlier mask back on Restore() or at the end of the
// scope (also when an assertion ends the test early).
#pragma once

#include <sched.h>

namespace zelkfhe::testing {

class PinnedToOneCpu {
 public:
  PinnedToOneCpu() {
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &saved_)) first++;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  PinnedToOneCpu(const PinnedToOneCpu&) = delete;
  PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;
  ~PinnedToOneCpu() { Restore(); }

  bool Pinned() const { return pinned_; }
  // The mask before pinning.
  const cpu_set_t& Saved() const { return saved_; }
  // Gives the earlier mask back; false when that fails.
  bool Restore() {
    if (!pinned_) return true;
    pinned_ = false;
    return sched_setaffinity(0, sizeof saved_, &saved_) == 0;
  }

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

}  // namespace zelkfhe::testing
