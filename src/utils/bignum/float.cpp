/*
 * Implements the Float value type by giving each object its own MPFR number, initialised in every
 * constructor and cleared in the destructor. The receiver's precision governs: setters and
 * arithmetic round into whatever precision v_ already has, so the factories and operators first
 * set the precision of a fresh result and then compute into it. Conversions to integers and text
 * settle NaN and infinity themselves. Log2, Log and Exp reach the MPFR number through raw() and
 * follow the same pattern.
 */
#include "utils/bignum/float.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

namespace zelkfhe::bignum {

namespace {

constexpr mpfr_rnd_t kRnd = MPFR_RNDN;

// MPFR accepts a precision only from MPFR_PREC_MIN to MPFR_PREC_MAX, so a request of 0 becomes the
// minimum.
mpfr_prec_t ClampPrec(unsigned prec) {
  mpfr_prec_t p = static_cast<mpfr_prec_t>(prec);
  if (p < MPFR_PREC_MIN) p = MPFR_PREC_MIN;
  if (p > MPFR_PREC_MAX) p = MPFR_PREC_MAX;
  return p;
}

// ln 2 to 1233 decimal places.
constexpr const char* kLn2 =
    "0.6931471805599453094172321214581765680755001343602552541206800094933936219696947156058633"
    "269964186875420014810205706857336855202357581305570326707516350759619307275708283714351903"
    "070386238916734711233501153644979552391204751726815749320651555247341395258829504530070953"
    "263666426541042391578149520437404303855008019441706416715186447128399681717845469570262716"
    "310645461502572074024816377733896385506952606683411372738737229289564935470257626520988596"
    "932019650585547647033067936544325476327449512504060694381471046899465062201677204245245296"
    "126879465461931651746813926725041038025462596568691441928716082938031727143677826548775664"
    "850856740776484514644399404614226031930967354025744460703080960850474866385231381816767514"
    "386674766478908814371419854942315199735488037516586127535291661000710535582498794147295092"
    "931138971559982056543928717000721808576102523688921324497138932037843935308877482597017155"
    "910708823683627589842589185353024363421436706118923678919237231467232172053401649256872747"
    "782344535347648114941864238677677440606956265737960086707625719918473402265146283790488306"
    "203306114463007371948900274364396500258093651944304119115060809487930678651588709006052034"
    "68429736193841289652556539686022194122924207574321757489097706752"
    ;

// Takes ownership of s: the text is copied out and the block returned with mpfr_free_str, because
// MPFR allocated it and plain free may not match its allocator.
std::string FromMpfrString(char* s) {
  std::string out(s);
  mpfr_free_str(s);
  return out;
}

}  // namespace

Float::Float() { mpfr_init2(v_, kDefaultPrec); mpfr_set_zero(v_, 1); }
Float::~Float() { mpfr_clear(v_); }
Float::Float(const Float& o) {
  mpfr_init2(v_, mpfr_get_prec(o.v_));
  mpfr_set(v_, o.v_, kRnd);
}
Float::Float(Float&& o) noexcept {
  // Leave o as a valid zero of the same precision.
  mpfr_init2(v_, mpfr_get_prec(o.v_));
  // The swap hands over o's digits without copying them; o receives the freshly initialised
  // number, which is NaN until it is set to zero.
  mpfr_swap(v_, o.v_);
  mpfr_set_zero(o.v_, 1);
}
Float& Float::operator=(const Float& o) {
  if (this != &o) {
    // mpfr_set_prec discards the old value, so the copy must follow it; with the precisions equal
    // the copy is exact.
    mpfr_set_prec(v_, mpfr_get_prec(o.v_));
    mpfr_set(v_, o.v_, kRnd);
  }
  return *this;
}
Float& Float::operator=(Float&& o) noexcept {
  if (this != &o) mpfr_swap(v_, o.v_);
  return *this;
}

unsigned Float::Prec() const { return static_cast<unsigned>(mpfr_get_prec(v_)); }
Float& Float::SetPrec(unsigned prec) {
  // mpfr_prec_round keeps the value and rounds it, unlike mpfr_set_prec in the copy assignment.
  // Going from 3 bits to 2 turns 5 into 4, the tie going to the even mantissa.
  mpfr_prec_round(v_, ClampPrec(prec), kRnd);
  return *this;
}

Float& Float::SetInt64(int64_t v) {
  mpfr_set_sj(v_, static_cast<intmax_t>(v), kRnd);
  return *this;
}
Float& Float::SetUint64(uint64_t v) {
  mpfr_set_uj(v_, static_cast<uintmax_t>(v), kRnd);
  return *this;
}
Float& Float::SetFloat64(double v) {
  mpfr_set_d(v_, v, kRnd);
  return *this;
}
Float& Float::SetInt(const mpz_class& v) {
  mpfr_set_z(v_, v.get_mpz_t(), kRnd);
  return *this;
}
Float& Float::Set(const Float& v) {
  mpfr_set(v_, v.v_, kRnd);
  return *this;
}
bool Float::SetString(std::string_view s) {
  std::string str(s);
  if (str.empty()) return false;
  // Reject NaN texts and leading blanks, which the parser would accept.
  if (std::isspace(static_cast<unsigned char>(str[0]))) return false;
  for (char& c : str) {
    if (c == '_') return false;
  }
  mpfr_t t;
  // Parses into a temporary at the receiver's precision, so a failed parse leaves v_ alone and a
  // successful swap does not change the precision.
  mpfr_init2(t, mpfr_get_prec(v_));
  char* end = nullptr;
  mpfr_strtofr(t, str.c_str(), &end, 0, kRnd);
  // end must reach the full length: "1.5abc" stops after 1.5 and is refused, as is text with an
  // embedded zero byte.
  bool ok = end == str.c_str() + str.size() && !mpfr_nan_p(t);
  if (ok) mpfr_swap(t, v_);
  mpfr_clear(t);
  return ok;
}

double Float::Float64() const { return mpfr_get_d(v_, kRnd); }
int64_t Float::Int64() const {
  if (mpfr_nan_p(v_)) return 0;
  // Truncation is part of the range test, so a fraction just beyond the limit still fits.
  // Infinities do not fit and saturate by their sign.
  if (!mpfr_fits_intmax_p(v_, MPFR_RNDZ)) return mpfr_sgn(v_) < 0 ? INT64_MIN : INT64_MAX;
  intmax_t r = mpfr_get_sj(v_, MPFR_RNDZ);
  if (r > INT64_MAX) return INT64_MAX;
  if (r < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(r);
}
uint64_t Float::Uint64() const {
  if (mpfr_nan_p(v_) || mpfr_sgn(v_) <= 0) return 0;
  if (!mpfr_fits_uintmax_p(v_, MPFR_RNDZ)) return UINT64_MAX;
  uintmax_t r = mpfr_get_uj(v_, MPFR_RNDZ);
  return r > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(r);
}
mpz_class Float::Int() const {
  mpz_class r;
  if (mpfr_number_p(v_)) mpfr_get_z(r.get_mpz_t(), v_, MPFR_RNDZ);
  return r;
}
int Float::Sign() const {
  if (mpfr_nan_p(v_)) return 0;
  int s = mpfr_sgn(v_);
  return s < 0 ? -1 : (s > 0 ? 1 : 0);
}
bool Float::IsInf() const { return mpfr_inf_p(v_) != 0; }
bool Float::IsNaN() const { return mpfr_nan_p(v_) != 0; }
bool Float::IsInt() const { return mpfr_integer_p(v_) != 0; }

// NaN and infinity are answered before format is looked at, so an unsupported format letter throws
// only for finite values. A negative digits counts as 0.
std::string Float::Text(char format, int digits) const {
  if (mpfr_nan_p(v_)) return "NaN";
  if (mpfr_inf_p(v_)) return mpfr_sgn(v_) < 0 ? "-Inf" : "+Inf";
  if (digits < 0) digits = 0;
  const char* fmt = nullptr;
  switch (format) {
    case 'e': fmt = "%.*Re"; break;
    case 'E': fmt = "%.*RE"; break;
    case 'f': fmt = "%.*Rf"; break;
    case 'g': fmt = "%.*Rg"; break;
    case 'x': fmt = "%.*Ra"; break;
    default: throw FatalError(Sprintf("cannot Text: unsupported format %c", format));
  }
  char* s = nullptr;
  int n = mpfr_asprintf(&s, fmt, digits, v_);
  if (n < 0 || s == nullptr) throw Error("cannot Text: formatting failed");
  return FromMpfrString(s);
}

// MPFR lets the result be the same object as an operand, which is what makes z += b, passed on as
// Add(*this, b), work.
Float& Float::Add(const Float& a, const Float& b) { mpfr_add(v_, a.v_, b.v_, kRnd); return *this; }
Float& Float::Sub(const Float& a, const Float& b) { mpfr_sub(v_, a.v_, b.v_, kRnd); return *this; }
Float& Float::Mul(const Float& a, const Float& b) { mpfr_mul(v_, a.v_, b.v_, kRnd); return *this; }
Float& Float::Quo(const Float& a, const Float& b) { mpfr_div(v_, a.v_, b.v_, kRnd); return *this; }
Float& Float::Neg(const Float& a) { mpfr_neg(v_, a.v_, kRnd); return *this; }
Float& Float::Abs(const Float& a) { mpfr_abs(v_, a.v_, kRnd); return *this; }
Float& Float::Sqrt(const Float& a) { mpfr_sqrt(v_, a.v_, kRnd); return *this; }

int Float::Cmp(const Float& b) const {
  // Because of this, == holds between NaN and every number; test IsNaN first where that matters.
  if (mpfr_nan_p(v_) || mpfr_nan_p(b.v_)) return 0;
  int c = mpfr_cmp(v_, b.v_);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace {
Float WithPrecOf(const Float& a, const Float& b) {
  return NewFloat(nullptr, std::max(a.Prec(), b.Prec()));
}
}  // namespace

Float operator+(const Float& a, const Float& b) { Float z = WithPrecOf(a, b); z.Add(a, b); return z; }
Float operator-(const Float& a, const Float& b) { Float z = WithPrecOf(a, b); z.Sub(a, b); return z; }
Float operator*(const Float& a, const Float& b) { Float z = WithPrecOf(a, b); z.Mul(a, b); return z; }
Float operator/(const Float& a, const Float& b) { Float z = WithPrecOf(a, b); z.Quo(a, b); return z; }
Float operator-(const Float& a) { Float z = NewFloat(nullptr, a.Prec()); z.Neg(a); return z; }

Float NewFloat(std::nullptr_t, unsigned prec) {
  Float z;
  z.SetPrec(prec == 0 ? Float::kDefaultPrec : prec);
  z.SetInt64(0);
  return z;
}
Float NewFloat(long long x, unsigned prec) {
  Float z;
  // The precision must be set before the value. At the default 53 bits, 9007199254740993 (2^53 +
  // 1) would round to 9007199254740992, and widening afterwards could not restore the lost bit.
  z.SetPrec(prec == 0 ? 64 : prec);
  z.SetInt64(static_cast<int64_t>(x));
  return z;
}
Float NewFloat(int x, unsigned prec) { return NewFloat(static_cast<long long>(x), prec); }
Float NewFloat(long x, unsigned prec) { return NewFloat(static_cast<long long>(x), prec); }
Float NewFloat(unsigned long long x, unsigned prec) {
  Float z;
  z.SetPrec(prec == 0 ? 64 : prec);
  z.SetUint64(static_cast<uint64_t>(x));
  return z;
}
Float NewFloat(unsigned x, unsigned prec) { return NewFloat(static_cast<unsigned long long>(x), prec); }
Float NewFloat(unsigned long x, unsigned prec) { return NewFloat(static_cast<unsigned long long>(x), prec); }
Float NewFloat(double x, unsigned prec) {
  Float z;
  z.SetPrec(prec == 0 ? 53 : prec);
  z.SetFloat64(x);
  return z;
}
Float NewFloat(const mpz_class& x, unsigned prec) {
  Float z;
  if (prec == 0) {
    size_t bits = mpz_sizeinbase(x.get_mpz_t(), 2);
    // Enough bits to hold x exactly: 5 gets 64 bits, a 100-bit integer gets 100.
    prec = static_cast<unsigned>(std::max<size_t>(64, bits));
  }
  z.SetPrec(prec);
  z.SetInt(x);
  return z;
}
Float NewFloat(const Float& x, unsigned prec) {
  Float z;
  z.SetPrec(prec == 0 ? x.Prec() : prec);
  z.Set(x);
  return z;
}

Float Log2(unsigned prec) {
  Float z = NewFloat(nullptr, prec);
  // Rounds the decimal text straight to z's precision in one step. A prec of 0 gives the default
  // 53 bits through NewFloat.
  mpfr_set_str(z.raw(), kLn2, 10, kRnd);
  return z;
}

Float Log(const Float& x) {
  Float z = NewFloat(nullptr, x.Prec());
  mpfr_log(z.raw(), x.raw(), kRnd);
  return z;
}

Float Exp(const Float& x) {
  Float z = NewFloat(nullptr, x.Prec());
  mpfr_exp(z.raw(), x.raw(), kRnd);
  return z;
}

}  // namespace zelkfhe::bignum
