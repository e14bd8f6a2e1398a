/*
 * Builds, checks and serializes the parameter set of the scheme: ring degree, prime chains Q and
 * P, distributions, scale and flags. A literal gets its defaults and, when only bit sizes are
 * given, generated primes; NewParameters then validates everything and creates the rings. The
 * accessors derive sizes, noise estimates, decomposition shapes and Galois elements from that
 * state. Serialization goes through the literal's JSON, so reading parameters back repeats the
 * same validation. Degenerate but usable parameters are reported by throwing a warning that
 * carries the finished object.
 */
#include "core/rlwe/parameters.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "ring/primes.h"
#include "ring/ringqp/ring.h"
#include "utils/buffer/reader.h"
#include "utils/buffer/writer.h"

namespace zelkfhe::rlwe {

namespace {

// Number of significant bits: 0 gives 0, 1 gives 1 and 8 gives 4.
int bitLen(uint64_t x) { return 64 - std::countl_zero(x); }

uint64_t powMod(uint64_t base, uint64_t exp, uint64_t mod) {
  // Wrapping 64-bit square-and-multiply; operands stay below mod <= 2^22.
  uint64_t r = 1 % mod;
  // Reduced before the first squaring, so products stay below 2^44 even for an arbitrary 64-bit
  // base. For 5^3 mod 16, r becomes 5, base becomes 25 mod 16 = 9, and r ends as 45 mod 16 = 13.
  base %= mod;
  while (exp > 0) {
    if (exp & 1) r = (r * base) % mod;
    base = (base * base) % mod;
    exp >>= 1;
  }
  return r;
}

template <class T>
std::string jsonArray(const std::vector<T>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) s += ",";
    s += std::to_string(v[i]);
  }
  return s + "]";
}

// Takes 64 bits so that a degree read from a literal is checked before it is narrowed to int.
void checkLogN(int64_t logN) {
  if (logN > MaxLogN) {
    throw Error(Sprintf("logN=%lld is larger than MaxLogN=%d", static_cast<long long>(logN), MaxLogN));
  }
  if (logN < MinLogN) {
    throw Error(Sprintf("logN=%lld is smaller than MinLogN=%d", static_cast<long long>(logN), MinLogN));
  }
}

}  // namespace

// One shared instance, created on first use. Two thirds is the density of nonzero coefficients; a
// fixed Hamming weight is not set.
ring::DistributionPtr DefaultXs() {
  static const ring::DistributionPtr d = std::make_shared<ring::Ternary>(0.6666666666666666, 0);
  return d;
}

// Standard deviation 3.2 with a bound of 19.2, which is six deviations.
ring::DistributionPtr DefaultXe() {
  static const ring::DistributionPtr d = std::make_shared<ring::DiscreteGaussian>(3.2, 19.2);
  return d;
}

// ---------------------------------------------------------------- literal JSON

std::string ParametersLiteral::MarshalJSON() const {
  // Fields at their default are left out; LogN and DefaultScale are always written. UnmarshalJSON
  // keeps the current value of a missing field, so the text reproduces the literal only when read
  // into a fresh one.
  std::string s = "{\"LogN\":" + std::to_string(LogN);
  if (LogNthRoot != 0) s += ",\"LogNthRoot\":" + std::to_string(LogNthRoot);
  if (!Q.empty()) s += ",\"Q\":" + jsonArray(Q);
  if (!P.empty()) s += ",\"P\":" + jsonArray(P);
  if (!LogQ.empty()) s += ",\"LogQ\":" + jsonArray(LogQ);
  if (!LogP.empty()) s += ",\"LogP\":" + jsonArray(LogP);
  if (Xe) s += ",\"Xe\":" + Xe->MarshalJSON();
  if (Xs) s += ",\"Xs\":" + Xs->MarshalJSON();
  if (RingType != ring::Type::Standard) s += ",\"RingType\":" + ring::MarshalTypeJSON(RingType);
  s += ",\"DefaultScale\":" + DefaultScale.MarshalJSON();
  if (NTTFlag) s += ",\"NTTFlag\":true";
  return s + "}";
}

namespace {

int64_t jsonInt(const nlohmann::json& v, const char* key) {
  if (!v.is_number_integer()) throw Error(Sprintf("ParametersLiteral: %s must be an integer", key));
  // The library stores non-negative numbers as unsigned, and a value above INT64_MAX would turn
  // negative in the conversion below.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    throw Error(Sprintf("ParametersLiteral: %s is out of range", key));
  }
  return v.get<int64_t>();
}

// Null counts as an empty list. Negative and fractional elements are refused instead of being
// converted.
std::vector<uint64_t> jsonUintArray(const nlohmann::json& v, const char* key) {
  if (v.is_null()) return {};
  if (!v.is_array()) throw Error(Sprintf("ParametersLiteral: %s must be an array", key));
  std::vector<uint64_t> out;
  for (const auto& e : v) {
    if (!e.is_number_integer() || (!e.is_number_unsigned() && e.get<int64_t>() < 0)) {
      throw Error(Sprintf("ParametersLiteral: %s must hold unsigned integers", key));
    }
    out.push_back(e.get<uint64_t>());
  }
  return out;
}

std::vector<int64_t> jsonIntArray(const nlohmann::json& v, const char* key) {
  if (v.is_null()) return {};
  if (!v.is_array()) throw Error(Sprintf("ParametersLiteral: %s must be an array", key));
  std::vector<int64_t> out;
  for (const auto& e : v) out.push_back(jsonInt(e, key));
  return out;
}

}  // namespace

void ParametersLiteral::UnmarshalJSON(std::string_view data) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    throw Error(std::string("invalid JSON: ") + e.what());
  }
  if (!j.is_object()) throw Error("ParametersLiteral: JSON text is not an object");
  // Starts from the current values, so absent keys keep them, and *this is replaced only after
  // every field has been accepted.
  ParametersLiteral lit = *this;
  if (j.contains("LogN")) lit.LogN = jsonInt(j["LogN"], "LogN");
  if (j.contains("LogNthRoot")) lit.LogNthRoot = jsonInt(j["LogNthRoot"], "LogNthRoot");
  if (j.contains("Q")) lit.Q = jsonUintArray(j["Q"], "Q");
  if (j.contains("P")) lit.P = jsonUintArray(j["P"], "P");
  if (j.contains("LogQ")) lit.LogQ = jsonIntArray(j["LogQ"], "LogQ");
  if (j.contains("LogP")) lit.LogP = jsonIntArray(j["LogP"], "LogP");
  // A null distribution counts as absent. If none was set before, NewParametersFromLiteral fills
  // in the default.
  if (j.contains("Xe") && !j["Xe"].is_null()) lit.Xe = ring::ParametersFromMap(j["Xe"]);
  if (j.contains("Xs") && !j["Xs"].is_null()) lit.Xs = ring::ParametersFromMap(j["Xs"]);
  // The ring type parser takes JSON text, so the value is turned back into text first.
  if (j.contains("RingType")) lit.RingType = ring::UnmarshalTypeJSON(j["RingType"].dump());
  if (j.contains("DefaultScale")) detail::scaleFromJSON(j["DefaultScale"], lit.DefaultScale);
  if (j.contains("NTTFlag")) {
    if (!j["NTTFlag"].is_boolean()) throw Error("ParametersLiteral: NTTFlag must be a boolean");
    lit.NTTFlag = j["NTTFlag"].get<bool>();
  }
  *this = std::move(lit);
}

// ---------------------------------------------------------------- distributions

Distribution NewDistribution(const ring::DistributionPtr& params, int logN) {
  Distribution d;
  d.DistributionParameters = params;
  if (auto g = dynamic_cast<const ring::DiscreteGaussian*>(params.get())) {
    d.Std = g->Sigma;
    d.AbsBound = g->Bound;
  } else if (auto t = dynamic_cast<const ring::Ternary*>(params.get())) {
    if (t->P != 0) {
      // A coefficient that is 1 or -1 with total probability P and otherwise 0 has variance P when
      // the signs are balanced; P = 2/3 gives a deviation of about 0.816.
      d.Std = std::sqrt(t->P);
    } else {
      // With a fixed weight the density comes from H and the degree. H = 192 and logN = 13 give
      // sqrt(192 / 8191), about 0.153.
      d.Std = std::sqrt(static_cast<double>(t->H) / (std::ldexp(1.0, logN) - 1));
    }
    d.AbsBound = 1;
  } else {
    // A null pointer also ends here, since both casts yield null for it.
    throw FatalError("invalid dist");
  }
  return d;
}

// ---------------------------------------------------------------- construction

void CheckModuli(std::span<const uint64_t> q, std::span<const uint64_t> p) {
  // Up to 61 bits: the lazy transforms keep values below 4q < 2^63.
  for (size_t i = 0; i < q.size(); i++) {
    // Allows 61 bits: a 61-bit value gives 60 and passes, a 62-bit one gives 61 and fails. Zero
    // has bit length 0, so the subtraction gives -1, which the unsigned cast turns into a huge
    // number that is refused too.
    if (static_cast<uint64_t>(bitLen(q[i]) - 1) > 60) {
      throw Error(Sprintf("a Qi bit-size (i=%zu) is larger than %d", i, 60));
    }
  }
  for (size_t i = 0; i < q.size(); i++) {
    if (!ring::IsPrime(q[i])) throw Error(Sprintf("a Qi (i=%zu) is not a prime", i));
  }
  for (size_t i = 0; i < p.size(); i++) {
    if (static_cast<uint64_t>(bitLen(p[i]) - 1) > 60) {
      throw Error(Sprintf("a Pi bit-size (i=%zu) is larger than %d", i, 60));
    }
  }
  for (size_t i = 0; i < p.size(); i++) {
    if (!ring::IsPrime(p[i])) throw Error(Sprintf("a Pi (i=%zu) is not a prime", i));
  }
}

// Primes are generated per bit size for both chains together, which keeps equal sizes distinct
// across Q and P. For logQ = {55, 45, 45} and logP = {55}, two primes of size 55 and two of size
// 45 are generated; Q takes the first 55 and P the second.
std::pair<std::vector<uint64_t>, std::vector<uint64_t>> GenModuli(int LogNthRoot, std::span<const int64_t> logQ,
                                                                  std::span<const int64_t> logP) {
  for (size_t i = 0; i < logQ.size(); i++) {
    if (logQ[i] <= 0 || logQ[i] > 60) {
      throw Error(Sprintf("logQ[%zu]=%lld is not in ]0, %d]", i, static_cast<long long>(logQ[i]), 60));
    }
  }
  for (size_t i = 0; i < logP.size(); i++) {
    // P may ask for 61 bits, one more than Q.
    if (logP[i] <= 0 || logP[i] > 61) {
      throw Error(Sprintf("logP[%zu]=%lld is not in ]0,%d]", i, static_cast<long long>(logP[i]), 61));
    }
  }
  // The upper limit keeps the shift that forms the root order well inside 64 bits.
  if (LogNthRoot < 1 || LogNthRoot > 62) throw Error(Sprintf("cannot GenModuli: invalid LogNthRoot=%d", LogNthRoot));
  std::map<int64_t, int> counts;
  for (int64_t b : logQ) counts[b]++;
  for (int64_t b : logP) counts[b]++;
  std::map<int64_t, std::vector<uint64_t>> primes;
  for (const auto& [b, c] : counts) {
    ring::NTTFriendlyPrimesGenerator g =
        ring::NewNTTFriendlyPrimesGenerator(static_cast<uint64_t>(b), uint64_t(1) << LogNthRoot);
    try {
      // Size 61 uses the downstream generator alone, because a prime just above 2^61 would have 62
      // bits and fail CheckModuli.
      primes[b] = b == 61 ? g.NextDownstreamPrimes(c) : g.NextAlternatingPrimes(c);
    } catch (const Error& e) {
      if (b == 61) {
        throw Error::Wrap(Sprintf("cannot GenModuli: failed to generate %d primes of bit-size=61 for LogNthRoot=%d: ",
                                  c, LogNthRoot),
                          e);
      }
      throw Error::Wrap(Sprintf("cannot GenModuli: failed to generate %d primes of bit-size=%lld for LogNthRoot=%d: ",
                                c, static_cast<long long>(b), LogNthRoot),
                        e);
    }
  }
  // Holds a cursor per bit size, shared by the two loops below so that no generated prime is
  // handed out twice.
  std::map<int64_t, size_t> next;
  std::pair<std::vector<uint64_t>, std::vector<uint64_t>> out;
  for (int64_t b : logQ) out.first.push_back(primes[b][next[b]++]);
  for (int64_t b : logP) out.second.push_back(primes[b][next[b]++]);
  return out;
}

Parameters NewParametersFromLiteral(const ParametersLiteral& lit0) {
  ParametersLiteral lit = lit0;
  if (!lit.Xs) lit.Xs = DefaultXs();
  if (!lit.Xe) lit.Xe = DefaultXe();
  // A zero scale means unset and becomes 1.
  if (lit.DefaultScale.Value.Sign() == 0) lit.DefaultScale = NewScale(1);
  if (lit.Q.empty() && lit.LogQ.empty()) {
    throw Error("rlwe.NewParametersFromLiteral: both Q and LogQ fields are empty");
  }
  if (!lit.Q.empty() && !lit.LogQ.empty()) {
    throw Error("rlwe.NewParametersFromLiteral: both Q and LogQ fields are set");
  }
  if (!lit.P.empty() && !lit.LogP.empty()) {
    throw Error("rlwe.NewParametersFromLiteral: both P and LogP fields are set");
  }
  // Checked here as NewParameters does, so that no prime generation runs
  // for an out-of-range degree.
  checkLogN(lit.LogN);
  std::vector<uint64_t> q = lit.Q, p = lit.P;
  if (!lit.LogQ.empty() || !lit.LogP.empty()) {
    std::pair<std::vector<uint64_t>, std::vector<uint64_t>> g;
    if (lit.RingType == ring::Type::Standard) {
      // A standard ring of degree N needs roots of order 2N, hence LogN + 1. A larger LogNthRoot
      // wins: LogN = 13 with LogNthRoot = 16 uses 16.
      int64_t lnr = std::max<int64_t>(lit.LogN + 1, lit.LogNthRoot);
      try {
        // The cap applies before the narrowing to int. A huge request becomes 63, which GenModuli
        // rejects, instead of wrapping into its valid range.
        g = GenModuli(static_cast<int>(std::min<int64_t>(lnr, 63)), lit.LogQ, lit.LogP);
      } catch (const Error& e) {
        throw Error::Wrap("rlwe.NewParametersFromLiteral: unable to generate standard ring moduli: ", e);
      }
    } else if (lit.RingType == ring::Type::ConjugateInvariant) {
      // The conjugate invariant ring needs roots of order 4N, one bit more than the standard ring.
      int64_t lnr = std::max<int64_t>(lit.LogN + 2, lit.LogNthRoot);
      try {
        g = GenModuli(static_cast<int>(std::min<int64_t>(lnr, 63)), lit.LogQ, lit.LogP);
      } catch (const Error& e) {
        throw Error::Wrap("rlwe.NewParametersFromLiteral: unable to generate conjugate invariant ring moduli: ", e);
      }
    }
    // Only a generated list replaces a given one, so explicit primes for one chain can be combined
    // with bit sizes for the other.
    if (!g.first.empty()) q = g.first;
    if (!g.second.empty()) p = g.second;
  }
  return NewParameters(static_cast<int>(lit.LogN), q, p, lit.Xs, lit.Xe, lit.RingType, lit.DefaultScale,
                       lit.NTTFlag);
}

Parameters NewParameters(int logN, std::span<const uint64_t> q, std::span<const uint64_t> p,
                         const ring::DistributionPtr& xs, const ring::DistributionPtr& xe, ring::Type ringType,
                         const Scale& defaultScale, bool NTTFlag) {
  // Degree and moduli are checked before the rings are built from them.
  checkLogN(logN);
  CheckModuli(q, p);
  Parameters params;
  params.logN_ = logN;
  params.qi_.assign(q.begin(), q.end());
  params.pi_.assign(p.begin(), p.end());
  params.ringType_ = ringType;
  params.defaultScale_ = defaultScale;
  params.nttFlag_ = NTTFlag;
  try {
    try {
      params.ringQ_ = ring::NewRingFromType(1 << logN, q, ringType);
    } catch (const Error& e) {
      throw Error::Wrap("initRings/ringQ: ", e);
    }
    // Without P, ringP_ is never assigned, and accessors such as LogP and RingQP test IsValid
    // before using it.
    if (!p.empty()) {
      try {
        params.ringP_ = ring::NewRingFromType(1 << logN, p, ringType);
      } catch (const Error& e) {
        throw Error::Wrap("initRings/ringP: ", e);
      }
    }
  } catch (const Error& e) {
    throw Error::Wrap("cannot NewParameters: ", e);
  }
  auto isSupported = [](const ring::DistributionParameters* d) {
    return dynamic_cast<const ring::Ternary*>(d) != nullptr || dynamic_cast<const ring::DiscreteGaussian*>(d) != nullptr;
  };
  if (!isSupported(xs.get())) {
    throw Error("secret distribution type must be Ternary or DiscretGaussian but is " +
                ring::DistributionTypeName(xs.get()));
  }
  // Validation runs before NewDistribution derives a deviation from the same fields.
  ring::ValidateDistribution(xs.get(), int64_t(1) << logN);
  params.xs_ = NewDistribution(xs, logN);
  if (!isSupported(xe.get())) {
    throw Error("error distribution type must be Ternary or DiscretGaussian but is " +
                ring::DistributionTypeName(xe.get()));
  }
  ring::ValidateDistribution(xe.get(), int64_t(1) << logN);
  params.xe_ = NewDistribution(xe, logN);

  std::string warning;
  // Reads xs_ and the degree, so it has to follow the assignments above.
  if (params.XsHammingWeight() == 0) warning = "warning secret standard HammingWeight is 0";
  if (params.xe_.Std <= 0) {
    warning = warning.empty() ? "warning error standard deviation 0" : warning + "; warning error standard deviation 0";
  }
  // Thrown last, when params is complete, so a catcher can take the object from the warning and
  // continue; UnmarshalJSON does so.
  if (!warning.empty()) throw ParametersWarning(warning, params);
  return params;
}

// ---------------------------------------------------------------- accessors

Parameters Parameters::StandardParameters() const {
  // The conjugate invariant ring of degree N sits inside the standard ring of degree 2N. Both need
  // roots of order 4N, so the same primes still fit after logN grows by one.
  if (ringType_ == ring::Type::Standard) return *this;
  if (ringType_ != ring::Type::ConjugateInvariant) throw Error("invalid ring type");
  Parameters out = *this;
  out.logN_ = logN_ + 1;
  out.ringType_ = ring::Type::Standard;
  out.ringQ_ = ring::NewRingFromType(1 << out.logN_, qi_, ring::Type::Standard);
  if (!pi_.empty()) out.ringP_ = ring::NewRingFromType(1 << out.logN_, pi_, ring::Type::Standard);
  return out;
}

// Stores the actual primes rather than their bit sizes, so a rebuild generates nothing and gets
// identical moduli.
rlwe::ParametersLiteral Parameters::ParametersLiteral() const {
  rlwe::ParametersLiteral lit;
  lit.LogN = logN_;
  lit.Q = qi_;
  lit.P = pi_;
  lit.Xe = xe_.DistributionParameters;
  lit.Xs = xs_.DistributionParameters;
  lit.RingType = ringType_;
  lit.DefaultScale = defaultScale_;
  lit.NTTFlag = nttFlag_;
  return lit;
}

uint64_t Parameters::NthRoot() const { return ringQ_.IsValid() ? ringQ_.NthRoot() : 0; }
// Subtracting one first makes a power of two yield its exponent: 2^15 - 1 has 15 bits.
int Parameters::LogNthRoot() const { return bitLen(NthRoot() - 1); }

// A chain without a valid ring stays an empty optional.
ringqp::Ring Parameters::RingQP() const {
  std::optional<ring::Ring> q, p;
  if (ringQ_.IsValid()) q = ringQ_;
  if (ringP_.IsValid()) p = ringP_;
  return ringqp::Ring(std::move(q), std::move(p));
}

// A fixed weight is returned as it is; otherwise the result is an estimate rounded up. P = 2/3 and
// N = 8192 give 5462.
int Parameters::XsHammingWeight() const {
  const ring::DistributionParameters* d = xs_.DistributionParameters.get();
  if (auto t = dynamic_cast<const ring::Ternary*>(d)) {
    if (t->H != 0) return static_cast<int>(t->H);
    return static_cast<int>(std::ceil(t->P * N()));
  }
  if (auto g = dynamic_cast<const ring::DiscreteGaussian*>(d)) {
    return static_cast<int>(std::ceil(g->Sigma * N() * 0.7978845608028654));
  }
  throw FatalError("invalid error distribution: must be DiscretGaussian, Ternary but is " +
                   ring::DistributionTypeName(d));
}

double Parameters::NoiseFreshPK() const {
  double h = XsHammingWeight();
  // With a P chain the estimate no longer depends on the error deviation: a weight of 5462 gives
  // 5463 / 12, and the square root is about 21.3. Without P, each term contributes the full error
  // variance.
  double v = PCount() > 0 ? (h + 1) / 12.0 : (h + 1) * xe_.Std * xe_.Std;
  // Doubles the variance, so the returned deviation grows by sqrt(2).
  if (ringType_ == ring::Type::ConjugateInvariant) v *= 2;
  return std::sqrt(v);
}

std::vector<uint64_t> Parameters::QP() const {
  std::vector<uint64_t> v = qi_;
  v.insert(v.end(), pi_.begin(), pi_.end());
  return v;
}

namespace {
// The empty product is 1, so PBigInt() is 1 without a P chain. Going through decimal text keeps
// all 64 bits even where unsigned long has 32.
mpz_class product(const std::vector<uint64_t>& v) {
  mpz_class r = 1;
  for (uint64_t x : v) r *= mpz_class(std::to_string(x));
  return r;
}
}  // namespace

mpz_class Parameters::QBigInt() const { return product(qi_); }
mpz_class Parameters::PBigInt() const { return product(pi_); }
mpz_class Parameters::QPBigInt() const { return product(QP()); }
double Parameters::LogQ() const { return ringQ_.IsValid() ? ringQ_.LogModuli() : 0; }
double Parameters::LogP() const { return ringP_.IsValid() ? ringP_.LogModuli() : 0; }

std::vector<int> Parameters::LogQi() const {
  std::vector<int> v;
  // Rounds to the nearest exponent, unlike MaxBit, which counts bits. A prime just above 2^55 is
  // 55 here but has 56 bits there.
  for (uint64_t q : qi_) v.push_back(static_cast<int>(std::round(std::log2(static_cast<double>(q)))));
  return v;
}

std::vector<int> Parameters::LogPi() const {
  std::vector<int> v;
  for (uint64_t p : pi_) v.push_back(static_cast<int>(std::round(std::log2(static_cast<double>(p)))));
  return v;
}

// Levels past the end of a chain are clamped to it, and levelP = -1 leaves P out.
int Parameters::MaxBit(int levelQ, int levelP) const {
  int m = 0;
  for (int i = 0; i <= levelQ && i < QCount(); i++) m = std::max(m, bitLen(qi_[static_cast<size_t>(i)]));
  if (!pi_.empty()) {
    for (int i = 0; i <= levelP && i < PCount(); i++) m = std::max(m, bitLen(pi_[static_cast<size_t>(i)]));
  }
  return m;
}

namespace {
// Estimates how many values below the largest modulus up to level can be summed in 64 bits; a
// modulus near 2^55 gives about 512. An absent chain returns -1 before the level is looked at.
int64_t overflowMargin(const std::vector<uint64_t>& chain, int level) {
  if (chain.empty()) return -1;
  if (level < 0) throw FatalError("level cannot be negative");
  if (level >= static_cast<int>(chain.size())) throw FatalError("level cannot be larger than max level");
  uint64_t m = *std::max_element(chain.begin(), chain.begin() + level + 1);
  return static_cast<int64_t>(std::ldexp(1.0, 64) / static_cast<double>(m));
}
}  // namespace

int64_t Parameters::QiOverflowMargin(int level) const { return overflowMargin(qi_, level); }
int64_t Parameters::PiOverflowMargin(int level) const { return overflowMargin(pi_, level); }

// Returns one digit count for each prime of the whole Q chain, whatever levelQ is. The base-two
// split applies only with at most one P prime in use; otherwise every count stays 1.
std::vector<int> Parameters::BaseTwoDecompositionVectorSize(int levelQ, int levelP, int base2) const {
  (void)levelQ;
  std::vector<int> out(qi_.size(), 1);
  if (base2 != 0 && levelP <= 0) {
    if (base2 < 0) throw FatalError("BaseTwoDecomposition cannot be negative");
    // Bit length, not a rounded logarithm: no residue may lose its top bit.
    for (size_t i = 0; i < qi_.size(); i++) out[i] = (bitLen(qi_[i]) + base2 - 1) / base2;
  }
  return out;
}

// Rounds up the number of groups when Q's primes are taken levelP + 1 at a time: levelQ = 4 and
// levelP = 1 split five primes into (4 + 1 + 1) / 2 = 3 groups. The case levelP = -1 is handled
// first because it would divide by zero.
int Parameters::BaseRNSDecompositionVectorSize(int levelQ, int levelP) const {
  if (levelP == -1) return levelQ + 1;
  return (levelQ + 1 + levelP) / (levelP + 1);
}

// Missing arguments default to the maximum levels, and arguments after the second are ignored.
std::pair<int, int> Parameters::UnpackLevelParams(std::span<const int> args) const {
  if (args.empty()) return {MaxLevelQ(), MaxLevelP()};
  if (args.size() == 1) return {args[0], MaxLevelP()};
  return {args[0], args[1]};
}

uint64_t Parameters::GaloisElement(int64_t k) const {
  uint64_t M = NthRoot();
  int64_t m = static_cast<int64_t>(M);
  // The C++ remainder keeps the sign of k, so M is added before the second reduction: k = -1 with
  // M = 16 becomes 15. Exponents may be reduced modulo M because, for a power of two M, the order
  // of an odd element divides M.
  int64_t kk = ((k % m) + m) % m;
  return powMod(GaloisGen, static_cast<uint64_t>(kk), M);
}

std::vector<uint64_t> Parameters::GaloisElements(std::span<const int64_t> k) const {
  std::vector<uint64_t> out;
  for (int64_t x : k) out.push_back(GaloisElement(x));
  return out;
}

// Raising to M - 1 inverts an odd element when M is a power of two. With M = 16, 5^15 is 13, and 5
// * 13 = 65 is 1 modulo 16. An even galEl has no inverse.
uint64_t Parameters::ModInvGaloisElement(uint64_t galEl) const {
  uint64_t M = NthRoot();
  return powMod(galEl, M - 1, M);
}

uint64_t Parameters::GaloisElementOrderTwoOrthogonalSubgroup() const {
  if (ringType_ == ring::Type::ConjugateInvariant) {
    throw FatalError("Cannot generate GaloisElementInverse if ringType is ConjugateInvariant");
  }
  // This is -1 modulo the root order, the map from X to its inverse, and applying it twice gives
  // the identity. The conjugate invariant ring is fixed by that map, hence the refusal above.
  return NthRoot() - 1;
}

// Recovers k with GaloisGen^k = galEl one bit at a time, lowest first. A mismatch sets the top bit
// a, and the shifts move it into place. For M = 16, generator 5 and galEl = 13, a is 2; 1 differs
// from 13^2 = 9, so k becomes 2, then 1 after the shift; 5 differs from 13, so k ends as 3. The
// result is a logarithm only if galEl is a power of GaloisGen.
uint64_t Parameters::SolveDiscreteLogGaloisElement(uint64_t galEl) const {
  uint64_t M = NthRoot();
  uint64_t a = M >> 3;
  uint64_t x = a, k = 0;
  // For M below 8 the loop would start with x = 0 and never reach its exit at x == 1.
  if (a == 0) return 0;
  for (;;) {
    if (powMod(GaloisGen, k, M) != powMod(galEl, x, M)) k |= a;
    if (x == 1) return k;
    x >>= 1;
    k >>= 1;
  }
}

// Compares the defining inputs only; the rings are derived from them.
bool Parameters::Equal(const Parameters& o) const {
  return logN_ == o.logN_ &&
         ring::DistributionEqual(xs_.DistributionParameters.get(), o.xs_.DistributionParameters.get()) &&
         ring::DistributionEqual(xe_.DistributionParameters.get(), o.xe_.DistributionParameters.get()) &&
         qi_ == o.qi_ && pi_ == o.pi_ && ringType_ == o.ringType_ && defaultScale_.Equal(o.defaultScale_) &&
         nttFlag_ == o.nttFlag_;
}

// ---------------------------------------------------------------- serialized forms

std::string Parameters::MarshalJSON() const { return ParametersLiteral().MarshalJSON(); }

void Parameters::UnmarshalJSON(std::string_view data) {
  // A fresh literal keeps the receiver's old values from filling in fields the text omits.
  rlwe::ParametersLiteral lit;
  lit.UnmarshalJSON(data);
  try {
    *this = NewParametersFromLiteral(lit);
  } catch (const ParametersWarning& w) {
    *this = w.Params;
    // The receiver is filled before the rethrow, so after a warning it holds the new parameters,
    // whereas any other error leaves it unchanged.
    throw;
  }
}

// The extra 4 bytes are the length prefix that WriteTo puts before the text.
int64_t Parameters::BinarySize() const { return static_cast<int64_t>(MarshalJSON().size()) + 4; }

int64_t Parameters::WriteTo(buffer::Writer& w) const {
  std::string s = MarshalJSON();
  int64_t n = 0;
  try {
    n += buffer::WriteUint32(w, static_cast<uint32_t>(s.size()));
  } catch (const Error& e) {
    throw Error::Wrap("buffer.WriteAsUint32[int]: ", e);
  }
  try {
    n += buffer::WriteUint8Slice(w, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  } catch (const Error& e) {
    throw Error::Wrap("io.Write.Write: ", e);
  }
  w.Flush();
  return n;
}

int64_t Parameters::ReadFrom(buffer::Reader& r) {
  uint32_t L = 0;
  int64_t n = 0;
  try {
    n += buffer::ReadUint32(r, L);
  } catch (const Error& e) {
    throw Error::Wrap("buffer.ReadAsUint64[int]: ", e);
  }
  std::vector<uint8_t> text;
  try {
    n += buffer::ReadSliceGrow(r, text, L);
  } catch (const Error& e) {
    throw Error::Wrap("io.Reader.Read: ", e);
  }
  // A ParametersWarning passes through here, so the byte count is not returned although the
  // parameters are set and the input is consumed.
  UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  return n;
}

std::vector<uint8_t> Parameters::MarshalBinary() const {
  buffer::Buffer b = buffer::NewBufferSize(BinarySize());
  WriteTo(b);
  return b.TakeBytes();
}

void Parameters::UnmarshalBinary(std::span<const uint8_t> data) {
  buffer::Buffer b = buffer::NewBuffer(data);
  ReadFrom(b);
}

// ---------------------------------------------------------------- evaluation-key shape

ResolvedEvaluationKeyParameters ResolveEvaluationKeyParameters(const Parameters& params) {
  return {params.MaxLevelQ(), params.MaxLevelP(), 0, false};
}

ResolvedEvaluationKeyParameters ResolveEvaluationKeyParameters(const Parameters& params,
                                                               const EvaluationKeyParameters& p) {
  ResolvedEvaluationKeyParameters r{p.LevelQ.value_or(params.MaxLevelQ()), p.LevelP.value_or(params.MaxLevelP()),
                                    p.BaseTwoDecomposition.value_or(0), p.Compressed};
  // Zero is valid and means no base-two split, which matches BaseTwoDecompositionVectorSize
  // leaving its counts at 1.
  if (r.BaseTwoDecomposition < 0) {
    throw FatalError(Sprintf("invalid BaseTwoDecomposition: must be non-negative but is %d", r.BaseTwoDecomposition));
  }
  return r;
}

ResolvedEvaluationKeyParameters ResolveEvaluationKeyParameters(const Parameters& params,
                                                               std::span<const EvaluationKeyParameters> evkParams) {
  // Only the first entry is used; an empty span selects the maximum levels, no split and no
  // compression.
  if (evkParams.empty()) return ResolveEvaluationKeyParameters(params);
  return ResolveEvaluationKeyParameters(params, evkParams[0]);
}

}  // namespace zelkfhe::rlwe
