// Wiping secret material: a zero fill the compiler may not drop as a dead
// store (explicit_bzero), for keys and for scratch that held secret values,
// before their memory is released or handed back to a pool.
#pragma once

#include <cstddef>
#include <span>

namespace zelkfhe::utils {

void SecureWipe(void* p, size_t n) noexcept;

template <class T>
void SecureWipe(std::span<T> s) noexcept {
  SecureWipe(static_cast<void*>(s.data()), s.size_bytes());
}

// Observation for tests: when set, called after every wipe with the range
// just wiped (from the wiping thread). Not for production use.
using WipeObserver = void (*)(const void* p, size_t n);
void SetWipeObserver(WipeObserver observer) noexcept;

}  // namespace zelkfhe::utils
