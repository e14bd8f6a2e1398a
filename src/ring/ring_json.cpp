// Textual form of a ring: a JSON array of sub-ring descriptions.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "ring/ring.h"
#include "utils/errors.h"

namespace zelkfhe::ring {

// One description per entry of list(), in list order; MarshalJSON keeps that order in the array,
// and UnmarshalJSON hands it on unchanged when it rebuilds the ring.
std::vector<subRingParametersLiteral> Ring::parametersLiteral() const {
  std::vector<subRingParametersLiteral> p;
  p.reserve(list().size());
  for (const auto& s : list()) p.push_back(s->parametersLiteral());
  return p;
}

std::string Ring::MarshalJSON() const {
  std::string out = "[";
  bool first = true;
  for (const auto& p : parametersLiteral()) {
    // The comma goes before every element but the first, so a ring without sub-rings still gives a
    // valid "[]".
    if (!first) out += ',';
    first = false;
    out += "{\"Type\":" + std::to_string(p.Type) + ",\"LogN\":" + std::to_string(p.LogN) +
           ",\"NthRoot\":" + std::to_string(p.NthRoot) + ",\"Modulus\":" + std::to_string(p.Modulus) +
           ",\"Factors\":";
    // null stands for factors that were not recorded, while "[]" is a recorded but empty list;
    // parseLiteral keeps the two apart on the way back.
    if (!p.Factors.has_value()) {
      out += "null";
    } else {
      out += '[';
      for (size_t i = 0; i < p.Factors->size(); i++) {
        if (i > 0) out += ',';
        out += std::to_string((*p.Factors)[i]);
      }
      out += ']';
    }
    out += ",\"PrimitiveRoot\":" + std::to_string(p.PrimitiveRoot) + "}";
  }
  out += "]";
  return out;
}

// The binary form is the bytes of the JSON text, with no length prefix or terminator.
std::vector<uint8_t> Ring::MarshalBinary() const {
  std::string s = MarshalJSON();
  return std::vector<uint8_t>(s.begin(), s.end());
}

namespace {

// An unsigned JSON integer no larger than max; null leaves the target as it is.
uint64_t getUint(const nlohmann::json& obj, const char* key, uint64_t max, uint64_t def) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return def;
  // The parser stores non-negative integers as unsigned, and the second test admits a signed value
  // that is not negative. -1 and 3.0 fail here, and so does an integer above 2^64 - 1, since the
  // parser turns it into a floating-point number.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
    throw Error(Sprintf("json: cannot unmarshal %s into field %s of an unsigned integer", it->type_name(), key));
  const uint64_t v = it->get<uint64_t>();
  if (v > max) throw Error(Sprintf("json: cannot unmarshal number %llu into field %s: out of range",
                                   static_cast<unsigned long long>(v), key));
  return v;
}

std::vector<subRingParametersLiteral> parseLiteral(std::string_view data) {
  nlohmann::json j;
  try {
    // Parser exceptions are rethrown as Error, so callers see one exception type for bad syntax
    // and for wrong field types.
    j = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
  if (!j.is_array()) throw Error(Sprintf("json: cannot unmarshal %s into a list of sub-ring descriptions", j.type_name()));
  std::vector<subRingParametersLiteral> out;
  for (const auto& o : j) {
    if (!o.is_object()) throw Error(Sprintf("json: cannot unmarshal %s into a sub-ring description", o.type_name()));
    subRingParametersLiteral p;
    // The limit of 255 is what makes the narrowing cast lossless: 256 is refused instead of
    // wrapping to 0. A missing key gives 0.
    p.Type = static_cast<uint8_t>(getUint(o, "Type", 255, 0));
    p.LogN = static_cast<uint8_t>(getUint(o, "LogN", 255, 0));
    p.NthRoot = static_cast<uint8_t>(getUint(o, "NthRoot", 255, 0));
    p.Modulus = getUint(o, "Modulus", UINT64_MAX, 0);
    p.PrimitiveRoot = getUint(o, "PrimitiveRoot", UINT64_MAX, 0);
    auto it = o.find("Factors");
    if (it != o.end() && !it->is_null()) {
      if (!it->is_array()) throw Error(Sprintf("json: cannot unmarshal %s into field Factors", it->type_name()));
      std::vector<uint64_t> f;
      for (const auto& v : *it) {
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
          throw Error(Sprintf("json: cannot unmarshal %s into a factor", v.type_name()));
        f.push_back(v.get<uint64_t>());
      }
      p.Factors = std::move(f);
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// Decodes and bounds the whole description before assigning the ring, so rejected text leaves the
// receiver as it was.
void Ring::UnmarshalJSON(std::string_view data) {
  const auto lit = parseLiteral(data);
  // Each sub-ring holds root tables of NthRoot words in total: bound what a
  // short description may make us allocate.
  constexpr uint64_t kMaxTableWords = uint64_t{1} << 26;
  uint64_t words = 0;
  for (const auto& p : lit) {
    const uint64_t n = p.LogN <= 20 ? (uint64_t{1} << p.LogN) : 0;
    // One term is at most 2^20 * 4 = 2^22 and the sum is checked after each addition, so it cannot
    // overflow. Sixteen such sub-rings reach exactly 2^26 and pass; a seventeenth throws.
    words += n * std::min<uint64_t>(p.NthRoot, 4);
    if (words > kMaxTableWords)
      throw Error("invalid ring: the sub-rings' root tables would exceed 2^26 words");
  }
  *this = newRingFromparametersLiteral(lit);
}

void Ring::UnmarshalBinary(std::span<const uint8_t> data) {
  UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace zelkfhe::ring
