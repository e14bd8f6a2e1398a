/*
 * Finds the highest SIMD level the CPU supports and holds the level that dispatching kernels read.
 * Detection runs once and is cached; the active level starts there and can be changed, but not
 * above it.
 */
#include "utils/cpu.h"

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
    // Tested from the top down; avx2, bmi2 and fma are required here too, so AVX512 includes all
    // that AVX2 promises.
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
    // Uses the detected level, so SetSimdLevel does not change this answer.
    return DetectedSimdLevel() == SimdLevel::AVX512 && __builtin_cpu_supports("avx512ifma");
  }();
  return has;
}

namespace detail {
std::atomic<int>& activeSimdLevel() {
  static std::atomic<int> level{static_cast<int>(DetectedSimdLevel())};
  return level;
}
}  // namespace detail

SimdLevel SetSimdLevel(SimdLevel l) {
  int want = static_cast<int>(l);
  int maxl = static_cast<int>(DetectedSimdLevel());
  // On a CPU whose detected level is AVX2 (1), a request for AVX512 (2) stores and returns 1.
  if (want > maxl) want = maxl;
  if (want < 0) want = 0;
  detail::activeSimdLevel().store(want, std::memory_order_relaxed);
  return static_cast<SimdLevel>(want);
}

}  // namespace zelkfhe::utils
