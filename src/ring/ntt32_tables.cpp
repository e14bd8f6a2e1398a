#include "ring/ntt32_tables.h"

#include <algorithm>
#include <cmath>

#include "ring/ntt_simd.h"
#include "utils/cpu.h"

namespace zelkfhe::ring::detail {

namespace {

// Element positions (within a block of 32) of the u and v lanes in the
// layouts of the in-register stages t = 8, 4, 2, 1 of the 32-bit transforms,
// as produced by the shuffles of ntt32_avx512.cpp from the natural layout
// (u = elements 0..15, v = 16..31).
struct Lanes32 {
  std::array<int, 16> u, v;
};

std::array<Lanes32, 4> tailLayouts32() {
  std::array<Lanes32, 4> r{};
  Lanes32 n{};
  for (int l = 0; l < 16; l++) {
    n.u[l] = l;
    n.v[l] = 16 + l;
  }
  // 128-bit chunks: u = (u0, u1, v0, v1), v = (u2, u3, v2, v3).
  Lanes32 a{};
  for (int l = 0; l < 16; l++) {
    a.u[l] = l < 8 ? n.u[l] : n.v[l - 8];
    a.v[l] = l < 8 ? n.u[l + 8] : n.v[l];
  }
  r[0] = a;
  // 64-bit units picked from (u, v) = units 0..15.
  const int iu[8] = {0, 1, 8, 9, 4, 5, 12, 13}, iv[8] = {2, 3, 10, 11, 6, 7, 14, 15};
  auto unit = [](const Lanes32& x, int k, int h) { return k < 8 ? x.u[2 * k + h] : x.v[2 * (k - 8) + h]; };
  Lanes32 b{};
  for (int k = 0; k < 8; k++) {
    for (int h = 0; h < 2; h++) {
      b.u[2 * k + h] = unit(a, iu[k], h);
      b.v[2 * k + h] = unit(a, iv[k], h);
    }
  }
  r[1] = b;
  // unpacklo/hi of 64-bit units within each 128-bit chunk.
  Lanes32 c{};
  for (int ch = 0; ch < 4; ch++) {
    for (int h = 0; h < 2; h++) {
      c.u[4 * ch + h] = b.u[4 * ch + h];
      c.u[4 * ch + 2 + h] = b.v[4 * ch + h];
      c.v[4 * ch + h] = b.u[4 * ch + 2 + h];
      c.v[4 * ch + 2 + h] = b.v[4 * ch + 2 + h];
    }
  }
  r[2] = c;
  // Even / odd 32-bit lanes of each chunk: u = (a0, a2, b0, b2), v = (a1, a3, b1, b3).
  Lanes32 d{};
  for (int ch = 0; ch < 4; ch++) {
    for (int h = 0; h < 2; h++) {
      d.u[4 * ch + 0 + h * 2] = (h == 0 ? c.u : c.v)[4 * ch + 0];
      d.u[4 * ch + 1 + h * 2] = (h == 0 ? c.u : c.v)[4 * ch + 2];
      d.v[4 * ch + 0 + h * 2] = (h == 0 ? c.u : c.v)[4 * ch + 1];
      d.v[4 * ch + 1 + h * 2] = (h == 0 ? c.u : c.v)[4 * ch + 3];
    }
  }
  r[3] = d;
  return r;
}

// The same for the AVX2 tails (blocks of 16, layouts of t = 4, 2, 1 from
// u = elements 0..7, v = 8..15), see ntt32_avx2.cpp.
std::array<Lanes32, 3> tailLayouts8() {
  std::array<Lanes32, 3> r{};
  Lanes32 a{}, b{}, c{};
  for (int l = 0; l < 4; l++) {  // 128-bit halves: u = (u0, v0), v = (u1, v1)
    a.u[l] = l;
    a.u[4 + l] = 8 + l;
    a.v[l] = 4 + l;
    a.v[4 + l] = 12 + l;
  }
  r[0] = a;
  for (int ch = 0; ch < 2; ch++) {  // unpacklo/hi of 64-bit units
    for (int h = 0; h < 2; h++) {
      b.u[4 * ch + h] = a.u[4 * ch + h];
      b.u[4 * ch + 2 + h] = a.v[4 * ch + h];
      b.v[4 * ch + h] = a.u[4 * ch + 2 + h];
      b.v[4 * ch + 2 + h] = a.v[4 * ch + 2 + h];
    }
  }
  r[1] = b;
  for (int ch = 0; ch < 2; ch++) {  // u = (a0, a2, b0, b2), v = (a1, a3, b1, b3)
    for (int h = 0; h < 2; h++) {
      const auto& x = h == 0 ? b.u : b.v;
      c.u[4 * ch + 2 * h] = x[4 * ch + 0];
      c.u[4 * ch + 2 * h + 1] = x[4 * ch + 2];
      c.v[4 * ch + 2 * h] = x[4 * ch + 1];
      c.v[4 * ch + 2 * h + 1] = x[4 * ch + 3];
    }
  }
  r[2] = c;
  return r;
}

// Per-lane twiddles of the in-register stages (distance 8 >> r, then 4 >> r
// for the AVX2 layouts) for blocks of `block` elements of `lanes` lanes.
template <size_t R>
void tailTwiddles(const std::array<Lanes32, R>& lay, size_t firstDist, size_t block, size_t lanes, size_t N,
                  const std::vector<uint32_t>& w, const std::vector<uint32_t>& ws, std::vector<uint32_t>& tw,
                  std::vector<uint32_t>& tws, std::vector<uint32_t>& twso) {
  const size_t nb = N / block;
  tw.assign(R * nb * lanes, 0);
  tws.assign(R * nb * lanes, 0);
  twso.assign(R * nb * lanes, 0);
  for (size_t r = 0; r < R; r++) {
    const size_t dist = firstDist >> r;
    for (size_t b = 0; b < nb; b++) {
      const size_t off = (r * nb + b) * lanes;
      for (size_t l = 0; l < lanes; l++) {
        const size_t e = block * b + static_cast<size_t>(lay[r].u[l]);
        const size_t k = N / (2 * dist) + e / (2 * dist);
        tw[off + l] = w[k];
        tws[off + l] = ws[k];
      }
      for (size_t l = 0; l < lanes; l += 2) twso[off + l] = tws[off + l + 1];
    }
  }
}

inline uint32_t shoup32(uint64_t w, uint64_t q) { return static_cast<uint32_t>((w << 32) / q); }

// The range [lo, hi] (in units of q, conservative) of the values after the
// L stages of the signed forward transform of inputs in [0, hi0 * q), or
// false where a value or a product input may leave (-2^31, 2^31). A signed
// Shoup product T = y*w - floor(y*ws / 2^32)*q with |ws - w*2^32/q| <= 1/2
// lies in (-e, 1 + e)*q for e = |y| / 2^33, so every stage widens the
// range by (1 + e)q on both sides.
bool signedRange(int L, uint64_t q, double hi0, double& lo, double& hi) {
  const double lim = 2147483648.0 / static_cast<double>(q) * (1 - 1e-9);
  const double eq = static_cast<double>(q) / 8589934592.0 * (1 + 1e-9);
  lo = 0;
  hi = hi0;
  for (int s = 0; s < L; s++) {
    const double m = std::max(-lo, hi);
    if (m >= lim) return false;
    const double step = 1 + m * eq + 1e-9;
    lo -= step;
    hi += step;
  }
  return std::max(-lo, hi) < lim;
}

// Centred twiddle w (or w - q) as a 32-bit word and its signed Shoup
// constant round(w * 2^32 / q).
void centred(uint64_t w, uint64_t q, uint32_t& wc, uint32_t& ws) {
  const bool neg = w > q / 2;
  const uint64_t a = neg ? q - w : w;
  const uint64_t r = ((a << 32) + q / 2) / q;  // < 2^31 for a <= (q - 1) / 2
  const int64_t sw = neg ? -static_cast<int64_t>(a) : static_cast<int64_t>(a);
  const int64_t sr = neg ? -static_cast<int64_t>(r) : static_cast<int64_t>(r);
  wc = static_cast<uint32_t>(sw);
  ws = static_cast<uint32_t>(sr);
}

// The signed forward schedule of t when it applies (see NTT32Table::sgn).
void buildSigned(NTT32Table& t, int L, uint64_t q, utils::SimdLevel detected) {
  double lo = 0, hi = 0, dlo = 0, dhi = 0;
  if (!signedRange(L, q, 4, lo, hi) || !signedRange(L, q, 1, dlo, dhi)) return;
  const auto C = static_cast<uint64_t>(std::ceil(-lo));
  const auto R = std::max<uint64_t>(C, static_cast<uint64_t>(std::ceil(hi)));
  const auto Rd = std::max<uint64_t>(C, static_cast<uint64_t>(std::ceil(dhi)));
  // x + C*q must not wrap for the largest x, and the result must fit.
  if (static_cast<double>(C) + hi >= 4294967296.0 / static_cast<double>(q) || R * q > (uint64_t{1} << 32)) return;
  const size_t N = t.N;
  t.sfw.resize(N);
  t.sfws.resize(N);
  for (size_t k = 0; k < N; k++) centred(t.fw[k], q, t.sfw[k], t.sfws[k]);
  if (detected >= utils::SimdLevel::AVX512)
    tailTwiddles(tailLayouts32(), 8, 32, 16, N, t.sfw, t.sfws, t.sftw, t.sftws, t.sftwso);
  if (detected >= utils::SimdLevel::AVX2)
    tailTwiddles(tailLayouts8(), 4, 16, 8, N, t.sfw, t.sfws, t.sftw8, t.sftws8, t.sftwso8);
  t.szero.assign(static_cast<size_t>(L), 0);
  t.szeroC.assign(static_cast<size_t>(L), 0);
  for (uint64_t b = R; b > 8; b = (b + 1) / 2) t.sredLazy[t.snLazy++] = static_cast<uint32_t>((b + 1) / 2 * q);
  for (uint64_t b = R; b > 1; b = (b + 1) / 2) t.sredExact[t.snExact++] = static_cast<uint32_t>((b + 1) / 2 * q);
  t.sgnC = static_cast<uint32_t>(C * q);
  t.rawBound = static_cast<uint32_t>(Rd);
  t.sgn = true;
}

}  // namespace

std::unique_ptr<NTT32Table> build32(const std::vector<uint64_t>& fw, const std::vector<uint64_t>& bw, uint64_t ninv,
                                    uint64_t lastW, size_t N, uint64_t q) {
  if (N < 128 || fw.size() < N || bw.size() < N || q >= (uint64_t{1} << 31)) return nullptr;
  auto t = std::make_unique<NTT32Table>();
  t->N = N;
  t->big = q >= (uint64_t{1} << 30);
  t->fw.resize(N);
  t->fws.resize(N);
  t->bw.resize(N);
  t->bws.resize(N);
  for (size_t k = 0; k < N; k++) {
    t->fw[k] = static_cast<uint32_t>(fw[k]);
    t->fws[k] = shoup32(fw[k], q);
    t->bw[k] = static_cast<uint32_t>(bw[k]);
    t->bws[k] = shoup32(bw[k], q);
  }
  t->ninv = static_cast<uint32_t>(ninv);
  t->ninvS = shoup32(ninv, q);
  t->lastW = static_cast<uint32_t>(lastW);
  t->lastWS = shoup32(lastW, q);
  // Per-lane tables only for the levels this CPU can run.
  const utils::SimdLevel detected = utils::DetectedSimdLevel();
  if (detected >= utils::SimdLevel::AVX512) {
    const auto lay = tailLayouts32();
    tailTwiddles(lay, 8, 32, 16, N, t->fw, t->fws, t->ftw, t->ftws, t->ftwso);
    tailTwiddles(lay, 8, 32, 16, N, t->bw, t->bws, t->btw, t->btws, t->btwso);
  }
  if (detected >= utils::SimdLevel::AVX2) {
    const auto lay8 = tailLayouts8();
    tailTwiddles(lay8, 4, 16, 8, N, t->fw, t->fws, t->ftw8, t->ftws8, t->ftwso8);
    tailTwiddles(lay8, 4, 16, 8, N, t->bw, t->bws, t->btw8, t->btws8, t->btwso8);
  }
  const Lanes32 last = tailLayouts32()[3];
  for (int l = 0; l < 16; l++) {
    t->packIdx[l] = static_cast<uint32_t>(last.u[l]);
    t->packIdx[16 + l] = static_cast<uint32_t>(last.v[l]);
    t->unpackIdx[2 * (last.u[l] / 8) * 8 + 2 * (last.u[l] % 8)] = static_cast<uint32_t>(l);
    t->unpackIdx[2 * (last.v[l] / 8) * 8 + 2 * (last.v[l] % 8)] = static_cast<uint32_t>(16 + l);
  }
  // Forward schedule: values below B*q; a stage adds 2q, so U is reduced
  // first by ceil(B/2)*q where B + 2 would not fit 32 bits.
  int L = 0;
  while ((size_t{1} << L) < N) L++;
  t->corr.assign(static_cast<size_t>(L), 0);
  t->corrC.assign(static_cast<size_t>(L), 0);
  t->bskip.assign(static_cast<size_t>(L), 0);
  t->bC.assign(static_cast<size_t>(L), static_cast<uint32_t>(2 * q));
  if (t->big) {
    t->redExact[0] = static_cast<uint32_t>(q);
    t->nExact = 1;
    t->rawBound = 2;
    return t;
  }
  const uint64_t lmax = (uint64_t{1} << 32) / q;
  // Backward schedule: values below Bq on entry (B >= 2, 2B <= lmax); the
  // difference is offset by Bq, the sum either left below 2Bq (when the next
  // stage still fits) or reduced by Bq.
  uint64_t Bb = 2;
  for (int s = 0; s < L; s++) {
    t->bC[s] = static_cast<uint32_t>(Bb * q);
    if (4 * Bb <= lmax || s == L - 1) {
      t->bskip[s] = 1;
      Bb *= 2;
    }
  }
  uint64_t B = 4;
  for (int s = 0; s < L; s++) {
    if (B + 2 > lmax) {
      const uint64_t c = (B + 1) / 2;
      t->corr[s] = 1;
      t->corrC[s] = static_cast<uint32_t>(c * q);
      B = c + 2;
    } else {
      B += 2;
    }
  }
  t->rawBound = static_cast<uint32_t>(B);
  for (uint64_t b = B; b > 8; b = (b + 1) / 2) t->redLazy[t->nLazy++] = static_cast<uint32_t>((b + 1) / 2 * q);
  for (uint64_t b = B; b > 1; b = (b + 1) / 2) t->redExact[t->nExact++] = static_cast<uint32_t>((b + 1) / 2 * q);
  buildSigned(*t, L, q, detected);
  return t;
}

namespace {

// The arguments of one transform at the active level (w16: AVX-512).
simd::NTT32Args args32(const NTT32Table* t, uint64_t q, bool forward, bool exact, bool w16) {
  simd::NTT32Args a{};
  a.q = static_cast<uint32_t>(q);
  a.N = t->N;
  a.big = t->big;
  a.unpackIdx = t->unpackIdx.data();
  a.packIdx = t->packIdx.data();
  if (forward) {
    a.w = t->fw.data();
    a.ws = t->fws.data();
    a.tw = (w16 ? t->ftw : t->ftw8).data();
    a.tws = (w16 ? t->ftws : t->ftws8).data();
    a.twso = (w16 ? t->ftwso : t->ftwso8).data();
    a.corr = t->corr.data();
    a.corrC = t->corrC.data();
    a.red = exact ? t->redExact.data() : t->redLazy.data();
    a.nred = exact ? t->nExact : t->nLazy;
    if (t->sgn) {
      a.w = t->sfw.data();
      a.ws = t->sfws.data();
      a.tw = (w16 ? t->sftw : t->sftw8).data();
      a.tws = (w16 ? t->sftws : t->sftws8).data();
      a.twso = (w16 ? t->sftwso : t->sftwso8).data();
      a.corr = t->szero.data();
      a.corrC = t->szeroC.data();
      a.red = exact ? t->sredExact.data() : t->sredLazy.data();
      a.nred = exact ? t->snExact : t->snLazy;
    }
    // With AVX-512, three or more subtractions cost more than one Barrett
    // step (with AVX2 the step measured no faster: its 16 registers are
    // short for the two blocks in flight).
    if (exact && (t->sgn ? t->snExact : t->nExact) >= 3 && w16) {
      a.barrett = true;
      a.barrettM = static_cast<uint32_t>((uint64_t{1} << 32) / q);
      a.nred = 0;
    }
  } else {
    a.w = t->bw.data();
    a.ws = t->bws.data();
    a.tw = (w16 ? t->btw : t->btw8).data();
    a.tws = (w16 ? t->btws : t->btws8).data();
    a.twso = (w16 ? t->btwso : t->btwso8).data();
    a.ninv = t->ninv;
    a.ninvS = t->ninvS;
    a.lastW = t->lastW;
    a.lastWS = t->lastWS;
    a.bskip = t->bskip.data();
    a.bC = t->bC.data();
  }
  return a;
}

// Whether t has the tables of the active level (w16 set for AVX-512).
bool ready32(const NTT32Table* t, bool& w16) {
  const utils::SimdLevel level = utils::ActiveSimdLevel();
  if (t == nullptr || level == utils::SimdLevel::Scalar) return false;
  w16 = level == utils::SimdLevel::AVX512;
  return !(w16 ? t->ftw : t->ftw8).empty();
}

}  // namespace

bool ready32(const NTT32Table* t) {
  bool w16 = false;
  return ready32(t, w16);
}

namespace {
// The arguments of a digit transform, with its prefetches.
simd::NTT32Args digitArgs32(const NTT32Table* t, uint64_t q, bool w16, bool raw, const void* pf, size_t pfBytes) {
  simd::NTT32Args a = args32(t, q, true, false, w16);
  if (raw) a.nred = 0;
  a.pf = static_cast<const char*>(pf);
  a.pfLines = pf == nullptr ? 0 : (pfBytes + 63) / 64;
  return a;
}
}  // namespace

bool run32Digit(const NTT32Table* t, uint64_t q, const uint64_t* in, int shift, uint32_t mask, uint64_t* out,
                bool raw, const void* pf, size_t pfBytes) {
  bool w16 = false;
  if (!ready32(t, w16) || shift < 0 || shift >= 32) return false;
  const simd::NTT32Args a = digitArgs32(t, q, w16, raw, pf, pfBytes);
  if (t->sgn) {
    if (w16) {
      simd::avx512::ntt32ForwardSigned(in, out, a, t->sgnC, true, shift, mask);
    } else {
      simd::avx2::ntt32ForwardSigned(in, out, a, t->sgnC, true, shift, mask);
    }
  } else if (w16) {
    simd::avx512::ntt32ForwardDigit(in, out, a, shift, mask);
  } else {
    simd::avx2::ntt32ForwardDigit(in, out, a, shift, mask);
  }
  return true;
}

bool run32Digit32(const NTT32Table* t, uint64_t q, const uint64_t* in, int shift, uint32_t mask, uint32_t* out,
                  bool raw, const void* pf, size_t pfBytes) {
  bool w16 = false;
  if (!ready32(t, w16) || !w16 || shift < 0 || shift >= 32) return false;
  const simd::NTT32Args a = digitArgs32(t, q, w16, raw, pf, pfBytes);
  simd::avx512::ntt32ForwardDigit32(in, out, a, t->sgnC, t->sgn, shift, mask);
  return true;
}

bool run32(const NTT32Table* t, uint64_t q, bool forward, bool exact, const uint64_t* in, uint64_t* out) {
  bool w16 = false;
  if (!ready32(t, w16)) return false;
  const simd::NTT32Args a = args32(t, q, forward, exact, w16);
  if (forward && t->sgn) {
    if (w16) {
      simd::avx512::ntt32ForwardSigned(in, out, a, t->sgnC, false, 0, 0);
    } else {
      simd::avx2::ntt32ForwardSigned(in, out, a, t->sgnC, false, 0, 0);
    }
  } else if (w16) {
    if (forward) {
      simd::avx512::ntt32Forward(in, out, a);
    } else {
      simd::avx512::ntt32Backward(in, out, a, !exact);
    }
  } else if (forward) {
    simd::avx2::ntt32Forward(in, out, a);
  } else {
    simd::avx2::ntt32Backward(in, out, a, !exact);
  }
  return true;
}

}  // namespace zelkfhe::ring::detail
