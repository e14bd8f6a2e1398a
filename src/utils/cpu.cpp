/*
 * Probes the processor once for its vector instruction sets, holds a process-wide level that can
 * be lowered but not raised above the probed one, and counts the CPUs the caller may run on.
 */
#include "utils/cpu.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace zelkfhe::utils {

const char* String(SimdLevel l) {
  switch (l) {
    case SimdLevel::Scalar:
      return "Scalar";
    case SimdLevel::AVX2:
      return "AVX2";
    case SimdLevel::AVX512:
      return "AVX512";
  }
  return "Invalid";
}

SimdLevel DetectedSimdLevel() {
  static const SimdLevel detected = [] {
    __builtin_cpu_init();
    // A level needs its whole feature set: a CPU with avx512f but no avx512vl drops to the AVX2
    // test.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
        __builtin_cpu_supports("fma")) {
      return SimdLevel::AVX512;
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
        __builtin_cpu_supports("fma")) {
      return SimdLevel::AVX2;
    }
    return SimdLevel::Scalar;
  }();
  return detected;
}

bool CPUHasAVX512IFMA() {
  static const bool has = [] {
    __builtin_cpu_init();
    // Tied to the detected level, so a later SetSimdLevel does not change the answer.
    return DetectedSimdLevel() == SimdLevel::AVX512 && __builtin_cpu_supports("avx512ifma");
  }();
  return has;
}

namespace detail {
std::atomic<int>& activeSimdLevel() {
  // Starts at the detected level on first use; being function-local, it is ready even for calls
  // made during static initialization.
  static std::atomic<int> level{static_cast<int>(DetectedSimdLevel())};
  return level;
}
}  // namespace detail

SimdLevel SetSimdLevel(SimdLevel l) {
  int want = static_cast<int>(l);
  int maxl = static_cast<int>(DetectedSimdLevel());
  // Clamps to what the CPU can run: asking for AVX512 on an AVX2 machine stores and returns AVX2.
  if (want > maxl) want = maxl;
  if (want < 0) want = 0;
  detail::activeSimdLevel().store(want, std::memory_order_relaxed);
  return static_cast<SimdLevel>(want);
}

int AvailableCPUs() {
  // The mask may hold more CPUs than the default cpu_set_t: grow it until
  // the kernel accepts it.
  for (int n = CPU_SETSIZE; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(static_cast<size_t>(n));
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(static_cast<size_t>(n));
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? count : 1;
    // EINVAL means the mask was too small, so retry at double size; other errors go to the
    // fallback.
    if (errno != EINVAL) break;
  }
  // hardware_concurrency may return 0 when unknown, hence the floor of 1.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace zelkfhe::utils
