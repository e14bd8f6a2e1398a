// Noise measurement helpers for the gate tests: the phase error of a bit
// ciphertext, and the integer the blind rotation computes from a ciphertext
// when it switches the phase to Z_2N (rounding, then moving even non-zero
// mask coefficients to the nearest odd value), recomputed here with the secret key.
//
// Units: x = 4·phase/Q_LWE, so the encodings sit at x = ±0.5 and a gate
// decides on x. One step of Z_2N (N = N_BR) is 4/2N in x.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "boolgate/fixture.h"
#include "core/rgsw/blindrot/keys.h"
#include "ring/ring.h"

namespace zelkfhe::boolgate::testing {

// Running mean, standard deviation and largest magnitude.
struct Stat {
  double n = 0, s = 0, s2 = 0, mx = 0;
  void add(double v) {
    n++, s += v, s2 += v * v;
    mx = std::max(mx, std::abs(v));
  }
  void merge(const Stat& o) { n += o.n, s += o.s, s2 += o.s2, mx = std::max(mx, o.mx); }
  double mean() const { return n > 0 ? s / n : 0; }
  double sd() const { return n > 1 ? std::sqrt(std::max(0.0, (s2 - s * s / n) / (n - 1))) : 0; }
};

inline double centered(double v, double m) {
  v = std::fmod(v, m);
  if (v >= m / 2) v -= m;
  if (v < -m / 2) v += m;
  return v;
}

// Phase error of ct against the encoding of `want`, in units of x.
inline double PhaseErrorX(const GateKeys& k, const Ciphertext& ct, bool want) {
  const double Q = static_cast<double>(k.params.QLWE());
  const double e = static_cast<double>(k.dec->Phase(ct)) - static_cast<double>(EncodeBit(k.params.QLWE(), want));
  return 4.0 * centered(e, Q) / Q;
}

// What blind rotation sees of a ciphertext's phase.
struct Switched {
  double exact;  // 2N·phase/Q_LWE, centered in [-N, N)
  int64_t t;     // b̃ + Σ ã'_j·s_j mod 2N, centered
};

class SwitchProbe {
 public:
  explicit SwitchProbe(const GateKeys& k)
      : k_(k), s_(blindrot::SecretKeySignedCoefficients(k.params.paramsLWE, *k.sk.SKLWE)) {}

  // 2N, the size of the group the phase is switched to.
  int64_t TwoN() const { return 2 * k_.params.NBR(); }

  // The model of the switch error in steps of Z_2N: rounding of b (uniform,
  // variance 1/12) and, for every mask coefficient met by a non-zero key
  // coefficient, the switch to the nearest odd value (error uniform on
  // [−1/2, 1/2) when round(x) is odd, on [−1, −1/2) ∪ [1/2, 1) when it is
  // even: variance 1/3). Mean 0 for every key.
  double ModelVariance() const { return 1.0 / 12.0 + weight() / 3.0; }
  double ModelMean() const { return 0.0; }
  double weight() const {
    return static_cast<double>(std::count_if(s_.begin(), s_.end(), [](int64_t v) { return v != 0; }));
  }

  Switched Switch(const rlwe::Ciphertext& ct) const {
    const ring::SubRing& sr = k_.params.paramsLWE.RingQ().SubRingAt(0);
    const uint64_t q = sr.Modulus;
    const size_t n = static_cast<size_t>(k_.params.N());
    const uint64_t twoN = static_cast<uint64_t>(TwoN()), mask = twoN - 1;
    std::vector<uint64_t> b(n), a(n);
    sr.INTT(std::span<const uint64_t>(ct.Value[0].Coeffs[0].data(), n), b);
    sr.INTT(std::span<const uint64_t>(ct.Value[1].Coeffs[0].data(), n), a);
    // Written out here, independent of the evaluator's code.
    auto f2 = [&](uint64_t c) { return static_cast<uint64_t>(static_cast<unsigned __int128>(c) * twoN * 2 / q); };
    auto sw = [&](uint64_t c) { return ((f2(c) + 1) / 2) & mask; };
    // Even non-zero: to the odd neighbour nearer to c·2N/q (up on a tie).
    auto odd = [&](uint64_t c) {
      const uint64_t t = sw(c);
      if (t == 0 || (t & 1) == 1) return t;
      return (f2(c) & 1) ? t - 1 : t + 1;
    };
    // Exact phase (constant coefficient) and the switched one.
    __int128 ph = static_cast<__int128>(b[0]) + static_cast<__int128>(a[0]) * s_[0];
    uint64_t t = sw(b[0]) + odd(a[0]) * static_cast<uint64_t>(s_[0]);
    for (size_t j = 1; j < n; j++) {
      ph -= static_cast<__int128>(a[n - j]) * s_[j];
      t -= odd(a[n - j]) * static_cast<uint64_t>(s_[j]);
    }
    __int128 phm = ph % static_cast<__int128>(q);
    if (phm < 0) phm += q;
    Switched r;
    r.exact = centered(static_cast<double>(phm) * static_cast<double>(twoN) / static_cast<double>(q),
                       static_cast<double>(twoN));
    r.t = static_cast<int64_t>(t & mask);
    if (r.t >= static_cast<int64_t>(twoN / 2)) r.t -= static_cast<int64_t>(twoN);
    return r;
  }

 private:
  const GateKeys& k_;
  std::vector<int64_t> s_;
};

}  // namespace zelkfhe::boolgate::testing
