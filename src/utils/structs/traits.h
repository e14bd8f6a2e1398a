// Element capabilities of the generic containers.
//
// A primitive element (8/16/32/64-bit signed or unsigned integers, float,
// double) is serialized as its raw little-endian bits. Any other element type
// provides the members it is used with:
//   int64_t BinarySize() const;
//   int64_t WriteTo(buffer::Writer&) const;
//   int64_t ReadFrom(buffer::Reader&);
//   T CopyNew() const;                      (or std::shared_ptr<T>)
//   bool Equal(const T&) const;             (or Equal(const T*))
// and optionally `static constexpr const char* TypeName` for messages.
// Using a container operation with an element type that lacks the member
// throws the container's "does not comply" message.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <string>
#include <typeinfo>

#include "utils/buffer/buffer.h"

namespace zelkfhe::structs {

template <class T>
concept Primitive = (std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                     (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8)) ||
                    std::is_same_v<T, float> || std::is_same_v<T, double>;

template <class T>
concept BinarySizer = requires(const T& t) {
  { t.BinarySize() } -> std::convertible_to<int64_t>;
};
template <class T>
concept WriterTo = requires(const T& t, buffer::Writer& w) {
  { t.WriteTo(w) } -> std::convertible_to<int64_t>;
};
template <class T>
concept ReaderFrom = requires(T& t, buffer::Reader& r) {
  { t.ReadFrom(r) } -> std::convertible_to<int64_t>;
};
template <class T>
concept CopyNewerValue = requires(const T& t) {
  { t.CopyNew() } -> std::convertible_to<T>;
};
template <class T>
concept CopyNewerShared = requires(const T& t) {
  { t.CopyNew() } -> std::convertible_to<std::shared_ptr<T>>;
};
template <class T>
concept CopyNewer = CopyNewerValue<T> || CopyNewerShared<T>;
template <class T>
concept EquatableRef = requires(const T& a, const T& b) {
  { a.Equal(b) } -> std::convertible_to<bool>;
};
template <class T>
concept EquatablePtr = requires(const T& a, const T* b) {
  { a.Equal(b) } -> std::convertible_to<bool>;
};
template <class T>
concept Equatable = EquatableRef<T> || EquatablePtr<T>;

// The element type's name as messages spell it.
template <class T>
const char* TypeName() {
  if constexpr (requires { T::TypeName; }) {
    return T::TypeName;
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return "uint64";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return "uint32";
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return "uint16";
  } else if constexpr (std::is_same_v<T, int16_t>) {
    return "int16";
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return "uint8";
  } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, char>) {
    return "int8";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return sizeof(T) == 8 ? "uint64" : "uint";
  } else if constexpr (std::is_integral_v<T>) {
    return sizeof(T) == 8 ? "int64" : "int";
  } else {
    return typeid(T).name();
  }
}

// Deep copy of one element through its CopyNew.
template <CopyNewer T>
T CopyElement(const T& t) {
  if constexpr (CopyNewerValue<T>) {
    return t.CopyNew();
  } else {
    return *t.CopyNew();
  }
}

template <Equatable T>
bool EqualElement(const T& a, const T& b) {
  if constexpr (EquatableRef<T>) {
    return a.Equal(b);
  } else {
    return a.Equal(&b);
  }
}

}  // namespace zelkfhe::structs

namespace zelkfhe::structs::detail {

// Rethrows e with prefix before its text, keeping end-of-data errors
// recognisable as EOFError.
[[noreturn]] inline void Rewrap(const std::string& prefix, const Error& e) {
  if (dynamic_cast<const EOFError*>(&e) != nullptr) throw EOFError(prefix + e.what());
  throw Error::Wrap(prefix, e);
}

template <class T>
[[noreturn]] void NotComply(const char* container, const char* capability) {
  throw FatalError(Sprintf("%s component of type %s does not comply to %s", container, TypeName<T>(),
                           capability));
}

}  // namespace zelkfhe::structs::detail
