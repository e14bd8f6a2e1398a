// Error types shared by every layer.
//
// Two kinds of failure exist:
//  * Error      - an ordinary failure of a fallible operation (bad input bytes,
//                 parameters that cannot be built, a stream error, ...). A caller
//                 that wraps it prefixes its own text: Error::Wrap("ctx: ", e).
//  * FatalError - a contract violation by the caller (bad level, wrong sizes,
//                 absent object where one is required). The message is fixed.
// Both derive from std::exception; the C interface catches everything at its
// boundary, so neither ever reaches a C caller.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace zelkfhe {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& msg) : std::runtime_error(msg) {}
  // Returns a new error whose text is prefix followed by the inner error's text.
  static Error Wrap(const std::string& prefix, const std::exception& inner) {
    return Error(prefix + inner.what());
  }
};

// End of data while reading a stream (the io.EOF of the streams).
class EOFError : public Error {
 public:
  EOFError() : Error("EOF") {}
  explicit EOFError(const std::string& msg) : Error(msg) {}
};

class FatalError : public std::logic_error {
 public:
  explicit FatalError(const std::string& msg) : std::logic_error(msg) {}
};

// printf-style formatting for messages ("%d" takes long long via casts, etc.).
inline std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

[[noreturn]] inline void Fatal(const std::string& msg) { throw FatalError(msg); }

}  // namespace zelkfhe
