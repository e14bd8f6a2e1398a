// structs::Map<K, V>: keys (unsigned integers, 64-bit in every use) to shared
// values. Serialized form: a 4-byte entry count, then for each key in
// increasing order the key as 8 bytes followed by the value's own form, so
// equal maps serialize to identical bytes. V provides WriteTo, ReadFrom,
// BinarySize and CopyNew (traits.h) and is default-constructible for reading.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "utils/buffer/buffer.h"
#include "utils/buffer/reader.h"
#include "utils/buffer/stream.h"
#include "utils/buffer/writer.h"
#include "utils/errors.h"
#include "utils/structs/traits.h"

namespace zelkfhe::structs {

template <class K, class V>
class Map : public std::map<K, std::shared_ptr<V>> {
  static_assert(std::is_integral_v<K> && std::is_unsigned_v<K> && sizeof(K) <= 8,
                "map keys are unsigned integers");
  using Base = std::map<K, std::shared_ptr<V>>;

 public:
  using Base::Base;
  Map() = default;

  // 4 + sum over entries of (8 + value size). A null value fails fatally.
  int64_t BinarySize() const {
    if constexpr (!BinarySizer<V>) {
      detail::NotComply<V>("vector", "structs.BinarySizer");
    } else {
      int64_t n = 4;
      for (const auto& [k, v] : *this) n += 8 + checked(k, v).BinarySize();
      return n;
    }
  }

  int64_t WriteTo(buffer::Writer& w) const {
    if constexpr (!WriterTo<V>) {
      detail::NotComply<V>("vector", "structs.WriterTo");
    } else {
      if (this->size() > std::numeric_limits<uint32_t>::max()) {
        throw Error("cannot WriteTo: map has more than 2^32-1 entries");
      }
      int64_t n = buffer::WriteUint32(w, static_cast<uint32_t>(this->size()));
      // std::map iterates in increasing key order.
      for (const auto& [k, v] : *this) {
        const V& value = checked(k, v);
        n += buffer::WriteUint64(w, static_cast<uint64_t>(k));
        n += value.WriteTo(w);
      }
      w.Flush();
      return n;
    }
  }

  // Replaces the map's contents by the entries read from r; when a key
  // occurs twice the last value wins. On error the map is unchanged.
  int64_t ReadFrom(buffer::Reader& r) {
    if constexpr (!ReaderFrom<V>) {
      detail::NotComply<V>("vector", "structs.ReaderFrom");
    } else {
      uint32_t count = 0;
      int64_t n = buffer::ReadUint32(r, count);
      // Every entry holds at least its 8-byte key.
      buffer::CheckCount(r, count, 8, "map entry count");
      Base tmp;
      for (uint32_t i = 0; i < count; i++) {
        uint64_t key = 0;
        n += buffer::ReadUint64(r, key);
        if constexpr (sizeof(K) < 8) {
          if (key > std::numeric_limits<K>::max()) throw Error("cannot ReadFrom: map key out of range");
        }
        auto value = std::make_shared<V>();
        n += value->ReadFrom(r);
        tmp.insert_or_assign(static_cast<K>(key), std::move(value));
      }
      Base::swap(tmp);
      return n;
    }
  }

  std::vector<uint8_t> MarshalBinary() const { return buffer::MarshalBinaryOf(*this); }
  void UnmarshalBinary(std::span<const uint8_t> data) { buffer::UnmarshalBinaryInto(*this, data); }

  // A new map with the same keys and a CopyNew of every value.
  Map CopyNew() const {
    if constexpr (!CopyNewer<V>) {
      detail::NotComply<V>("vector", "structs.CopyNewer");
    } else {
      Map out;
      for (const auto& [k, v] : *this) {
        if constexpr (CopyNewerShared<V>) {
          out.emplace(k, checked(k, v).CopyNew());
        } else {
          out.emplace(k, std::make_shared<V>(checked(k, v).CopyNew()));
        }
      }
      return out;
    }
  }

  // Same keys and equal values (null values equal only null values).
  bool Equal(const Map& other) const {
    if constexpr (!Equatable<V>) {
      detail::NotComply<V>("vector", "structs.Equatable");
    } else {
      if (this->size() != other.size()) return false;
      auto it = other.begin();
      for (const auto& [k, v] : *this) {
        if (it->first != k) return false;
        if ((v == nullptr) != (it->second == nullptr)) return false;
        if (v != nullptr && v != it->second && !EqualElement(*v, *it->second)) return false;
        ++it;
      }
      return true;
    }
  }

 private:
  static const V& checked(K k, const std::shared_ptr<V>& v) {
    if (v == nullptr) {
      throw FatalError(Sprintf("map value at key %llu is nil", static_cast<unsigned long long>(k)));
    }
    return *v;
  }
};

}  // namespace zelkfhe::structs
