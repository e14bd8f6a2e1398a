/*
 * Arithmetic, comparison and serialization of scales, each a high-precision float with an optional
 * integer modulus. The NewScale overloads turn numbers into a Value at ScalePrecision through
 * detail::scaleToBigFloat, which refuses negative input with a FatalError. Whether Mod is present
 * decides if Mul and Div work on integers modulo Mod or on plain floats. Binary encoding wraps the
 * JSON text, and decoding reports malformed input as Error, not FatalError.
 */
#include "core/rlwe/scale.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "utils/bignum/int.h"

namespace zelkfhe::rlwe {

using bignum::Float;

namespace {

Float newFloat128() {
  Float f;
  f.SetPrec(ScalePrecision);
  f.SetUint64(0);
  return f;
}

Float floatOfInt(const mpz_class& v) {
  Float f = newFloat128();
  f.SetInt(v);
  return f;
}

// Floor division gives a remainder in [0, m) for positive m even when a is negative: -3 modulo 7
// yields 4, where truncating division would give -3. m must not be zero.
mpz_class modPositive(const mpz_class& a, const mpz_class& m) {
  mpz_class r;
  mpz_fdiv_r(r.get_mpz_t(), a.get_mpz_t(), m.get_mpz_t());
  return r;
}

// A JSON value holding a number as text (the written form) or as a number.
bool parseFloatValue(const nlohmann::json& j, Float& out) {
  Float f = newFloat128();
  if (j.is_string()) {
    if (!f.SetString(j.get<std::string>())) return false;
  } else if (j.is_number()) {
    // A bare JSON number has already been parsed to an integer or a double, so a fractional one
    // carries only double precision here; the string form keeps all its digits.
    if (!f.SetString(j.dump())) return false;
  } else {
    return false;
  }
  out = f;
  return true;
}

}  // namespace

namespace detail {

Float scaleToBigFloat(const Scale& x) {
  Float f = newFloat128();
  f.Set(x.Value);
  return f;
}

Float scaleToBigFloat(double x) {
  // NaN needs its own test because x < 0 is false for it.
  if (std::isnan(x) || std::isinf(x) || x < 0) {
    throw FatalError(Sprintf("scale cannot be negative, NaN or Inf, but is %f", x));
  }
  Float f = newFloat128();
  f.SetFloat64(x);
  return f;
}

Float scaleToBigFloat(const mpz_class& x) {
  if (sgn(x) < 0) throw FatalError(Sprintf("scale cannot be negative, but is %f", x.get_d()));
  return floatOfInt(x);
}

Float scaleToBigFloat(const Float& x) {
  if (x.IsNaN() || x.IsInf() || x.Sign() < 0) {
    throw FatalError(Sprintf("scale cannot be negative, but is %f", x.Float64()));
  }
  Float f = newFloat128();
  f.Set(x);
  return f;
}

std::string scaleText(const Float& v) { return v.Text('e', ScalePrecisionLog10); }

}  // namespace detail

Scale::Scale() : Value(newFloat128()) {}

// Rounds to nearest by adding one half before the fraction is dropped: 2.6 becomes 3.1, then 3.
mpz_class Scale::BigInt() const {
  Float half;
  half.SetPrec(Value.Prec());
  half.SetFloat64(0.5);
  Float t;
  t.SetPrec(Value.Prec());
  t.Add(Value, half);
  return t.Int();
}

double Scale::Float64() const { return Value.Float64(); }
uint64_t Scale::Uint64() const { return Value.Uint64(); }

double Scale::Log2() const {
  Float l = bignum::Log(Value);
  // bignum::Log2 takes a precision and supplies the constant ln 2; dividing by it changes the
  // natural logarithm to base 2.
  Float ln2 = bignum::Log2(l.Prec());
  Float r;
  r.SetPrec(l.Prec());
  r.Quo(l, ln2);
  return r.Float64();
}

// The result takes this scale's Mod; s1.Mod is not consulted. With Mod 7, 5 times 4 gives 20,
// stored as 6.
Scale Scale::Mul(const Scale& s1) const {
  Scale out;
  out.Mod = Mod;
  if (Mod) {
    out.Value = floatOfInt(modPositive(Value.Int() * s1.Value.Int(), *Mod));
  } else {
    out.Value.Mul(Value, s1.Value);
  }
  return out;
}

Scale Scale::Div(const Scale& s1) const {
  Scale out;
  out.Mod = Mod;
  if (Mod) {
    mpz_class inv;
    mpz_class b = s1.Value.Int();
    // Modular division multiplies by the inverse, which exists only if the divisor shares no
    // factor with Mod. With Mod 7, 6 / 4 uses the inverse 2: 12 reduces to 5, and 5 * 4 is again 6
    // modulo 7.
    if (mpz_invert(inv.get_mpz_t(), b.get_mpz_t(), Mod->get_mpz_t()) == 0) {
      throw FatalError("scale: divisor is not invertible modulo Mod");
    }
    out.Value = floatOfInt(modPositive(Value.Int() * inv, *Mod));
  } else {
    out.Value.Quo(Value, s1.Value);
  }
  return out;
}

// Comparison looks at Value alone, so scales with different Mod can be equal. On a tie Max and Min
// return this scale, along with its Mod.
int Scale::Cmp(const Scale& s1) const { return Value.Cmp(s1.Value); }
bool Scale::Equal(const Scale& s1) const { return Cmp(s1) == 0; }
Scale Scale::Max(const Scale& s1) const { return Cmp(s1) < 0 ? s1 : *this; }
Scale Scale::Min(const Scale& s1) const { return Cmp(s1) > 0 ? s1 : *this; }

// Computes -log2(|a - b| / max(a, b)), roughly the number of leading bits on which the two agree:
// 1024 against 1023 gives 10.
double Scale::Log2Delta(const Scale& s1) const {
  Float d = newFloat128();
  d.Sub(Value, s1.Value);
  d.Abs(d);
  Float m = newFloat128();
  m.Set(Value.Cmp(s1.Value) >= 0 ? Value : s1.Value);
  d.Quo(d, m);
  Float l = bignum::Log(d);
  Float ln2 = bignum::Log2(l.Prec());
  l.Quo(l, ln2);
  return -l.Float64();
}

// A larger log2Delta is stricter: 1024 and 1023 pass at 10 but not at 11.
bool Scale::InDelta(const Scale& s1, double log2Delta) const { return Log2Delta(s1) >= log2Delta; }

std::string Scale::MarshalJSON() const {
  // An absent modulus is written as zero, and scaleFromJSON sets Mod only from a nonzero value.
  std::string m = Mod ? detail::scaleText(floatOfInt(*Mod)) : detail::scaleText(newFloat128());
  return "{\"Value\":\"" + detail::scaleText(Value) + "\",\"Mod\":\"" + m + "\"}";
}

namespace detail {
// Decodes a scale object into s; throws Error and leaves s unchanged on
// malformed input.
void scaleFromJSON(const nlohmann::json& j, Scale& s) {
  if (!j.is_object() || !j.contains("Value") || !j.contains("Mod")) {
    throw Error("Scale: UnmarshalJSON: expected an object with Value and Mod");
  }
  Float v = newFloat128();
  if (!parseFloatValue(j["Value"], v) || v.IsInf()) throw Error("Scale: UnmarshalJSON: s.Value != exact");
  Float m = newFloat128();
  if (!parseFloatValue(j["Mod"], m) || m.IsInf()) throw Error("Scale: UnmarshalJSON: s.Mod != exact");
  // s is written only after both fields have parsed, so a bad Mod cannot leave a new Value behind.
  s.Value = v;
  if (m.Sign() != 0) s.Mod = m.Int();
}
}  // namespace detail

void Scale::UnmarshalJSON(std::string_view data) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    throw Error(std::string("invalid JSON: ") + e.what());
  }
  detail::scaleFromJSON(j, *this);
}

std::vector<uint8_t> Scale::MarshalBinary() const {
  std::string s = MarshalJSON();
  return std::vector<uint8_t>(s.begin(), s.end());
}

void Scale::UnmarshalBinary(std::span<const uint8_t> data) {
  UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Copies only the Value; Parameters::NewScale fills in Mod afterwards from the default scale.
Scale NewScale(const Scale& x) {
  Scale s;
  s.Value = detail::scaleToBigFloat(x);
  return s;
}
Scale NewScale(int x) { return NewScale(static_cast<long long>(x)); }
Scale NewScale(long x) { return NewScale(static_cast<long long>(x)); }
Scale NewScale(long long x) {
  if (x < 0) throw FatalError(Sprintf("scale cannot be negative, but is %f", static_cast<double>(x)));
  return NewScale(mpz_class(bignum::NewInt(x)));
}
Scale NewScale(unsigned x) { return NewScale(static_cast<unsigned long long>(x)); }
Scale NewScale(unsigned long x) { return NewScale(static_cast<unsigned long long>(x)); }
Scale NewScale(unsigned long long x) { return NewScale(mpz_class(bignum::NewInt(x))); }
Scale NewScale(double x) {
  Scale s;
  s.Value = detail::scaleToBigFloat(x);
  return s;
}
Scale NewScale(const mpz_class& x) {
  Scale s;
  s.Value = detail::scaleToBigFloat(x);
  return s;
}
Scale NewScale(const bignum::Float& x) {
  Scale s;
  s.Value = detail::scaleToBigFloat(x);
  return s;
}

}  // namespace zelkfhe::rlwe
