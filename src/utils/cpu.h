// Run-time CPU detection and the SIMD level used by the dispatching kernels.
//
// The level is detected once (first use) from the CPU's feature flags; the
// library reads no environment variables. Tests and benchmarks may force a
// lower level through SetSimdLevel (never a level the CPU lacks).
#pragma once

#include <atomic>

namespace zelkfhe::utils {

enum class SimdLevel : int {
  Scalar = 0,  // portable code only
  AVX2 = 1,    // AVX2 + FMA + BMI2
  AVX512 = 2,  // AVX-512 F/DQ/BW/VL (IFMA is reported separately)
};

// "Scalar", "AVX2" or "AVX512".
const char* String(SimdLevel l);

// Highest level the running CPU (and operating system) supports.
SimdLevel DetectedSimdLevel();

// True when the CPU supports AVX-512 IFMA (52-bit multiply-add) in addition to
// the AVX512 level.
bool CPUHasAVX512IFMA();

namespace detail {
std::atomic<int>& activeSimdLevel();
}

// Level used by every dispatching kernel; initially DetectedSimdLevel().
inline SimdLevel ActiveSimdLevel() {
  return static_cast<SimdLevel>(detail::activeSimdLevel().load(std::memory_order_relaxed));
}

// Forces the dispatch level (clamped to DetectedSimdLevel()); returns the
// level actually set. Meant for tests and benchmarks.
SimdLevel SetSimdLevel(SimdLevel l);

// Number of CPUs this process may run on (its affinity mask, as taskset or a
// container's cpuset leave it), at least 1; asked anew at every call.
int AvailableCPUs();

}  // namespace zelkfhe::utils
