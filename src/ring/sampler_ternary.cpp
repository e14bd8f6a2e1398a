// Ternary sampling: coefficients in {-1, 0, 1}, either each non-zero with a
// probability P (a Knuth–Yao walk over the base-2 digits of 1-P and P, or
// plain bits for P = 1/2), or with exactly H non-zero coefficients at uniform
// positions.
#include <cmath>
#include <vector>

#include "ring/modular_reduction.h"
#include "ring/sampler.h"
#include "ring/sampler_internal.h"

namespace zelkfhe::ring {

namespace {

// Per-thread scratch reused across calls (sampling allocates only the first
// time a thread needs a larger buffer).
std::vector<uint8_t>& scratchBytes() {
  thread_local std::vector<uint8_t> b;
  return b;
}
std::vector<uint8_t>& scratchSignBytes() {
  thread_local std::vector<uint8_t> b;
  return b;
}
std::vector<uint32_t>& scratchIndex() {
  thread_local std::vector<uint32_t> b;
  return b;
}

std::span<uint8_t> sizedBytes(std::vector<uint8_t>& v, size_t n) {
  if (v.size() < n) v.resize(n);
  return std::span<uint8_t>(v.data(), n);
}

int bitLen32(uint32_t x) { return x == 0 ? 0 : 32 - __builtin_clz(x); }

// Uniform in [0, n) (n >= 1): 4 fresh big-endian bytes per attempt, masked to
// the bit length of n.
uint32_t randInt32(sampling::PRNG& prng, uint32_t n) {
  const int bl = bitLen32(n);
  const uint32_t mask = bl >= 32 ? 0xFFFFFFFFu : ((uint32_t(1) << bl) - 1);
  uint8_t b[4];
  for (;;) {
    detail::readPRNG(prng, b);
    uint32_t v = (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3])) & mask;
    if (v < n) return v;
  }
}

}  // namespace

std::shared_ptr<TernarySampler> NewTernarySampler(std::shared_ptr<sampling::PRNG> prng, const Ring& baseRing,
                                                  const Ternary& X, bool montgomery) {
  if (!prng) throw FatalError("NewTernarySampler: prng is nil");
  if ((X.P != 0) == (X.H != 0)) throw Error("invalid TernaryDistribution: at exactly one of (H, P) should be > 0");
  // H above N is lowered to N below, so only its sign matters here.
  ValidateDistribution(&X, X.H > 0 ? X.H : 0);

  std::shared_ptr<TernarySampler> s(new TernarySampler());
  s->prng = std::move(prng);
  s->baseRing = baseRing;

  auto values = std::make_shared<std::vector<TernarySampler::ValueTriple>>();
  for (const auto& sr : baseRing.SubRings()) {
    const uint64_t q = sr->Modulus;
    if (montgomery) {
      values->push_back({0, MForm(1, q, sr->BRedConstant), MForm(q - 1, q, sr->BRedConstant)});
    } else {
      values->push_back({0, 1, q - 1});
    }
  }
  s->matrixValues = std::move(values);

  if (X.P != 0) {
    s->sample = TernarySampler::Mode::Probability;
    s->invDensity = 1 - X.P;
    if (s->invDensity != 0.5) s->computeMatrixTernary(s->invDensity);
  } else {
    s->sample = TernarySampler::Mode::HammingWeight;
    s->hw = X.H > baseRing.N() ? baseRing.N() : X.H;
  }
  return s;
}

// Row 0: the first 55 base-2 digits of p (probability of a zero), row 1 those
// of 1 - p (probability of a non-zero coefficient).
void TernarySampler::computeMatrixTernary(double p) {
  const uint64_t a = static_cast<uint64_t>(std::ldexp(p, 56));
  const uint64_t b = static_cast<uint64_t>(std::ldexp(1 - p, 56));
  for (int i = 0; i < 55; i++) {
    matrixProba[0][static_cast<size_t>(i)] = static_cast<uint8_t>((a >> (55 - i)) & 1);
    matrixProba[1][static_cast<size_t>(i)] = static_cast<uint8_t>((b >> (55 - i)) & 1);
  }
}

std::shared_ptr<Sampler> TernarySampler::AtLevel(int level) const {
  std::shared_ptr<TernarySampler> s(new TernarySampler(*this));
  s->baseRing = baseRing.AtLevel(level);
  return s;
}

template <bool Add>
void TernarySampler::read(Poly& pol) const {
  detail::checkTarget(pol, baseRing.Level(), baseRing.N());
  if (sample == Mode::HammingWeight) {
    sampleSparse<Add>(pol);
  } else if (invDensity == 0.5) {
    sampleProbaHalf<Add>(pol);
  } else {
    sampleProba<Add>(pol);
  }
}

void TernarySampler::Read(Poly& pol) const { read<false>(pol); }
void TernarySampler::ReadAndAdd(Poly& pol) const { read<true>(pol); }

Poly TernarySampler::ReadNew() const {
  Poly p = baseRing.NewPoly();
  read<false>(p);
  return p;
}

// P = 1/2: N/8 coefficient bytes, then N/8 sign bytes; coefficient i uses bit
// i mod 8 of byte i div 8 of each.
template <bool Add>
void TernarySampler::sampleProbaHalf(Poly& pol) const {
  const int level = baseRing.Level();
  const size_t N = static_cast<size_t>(baseRing.N());
  std::span<uint8_t> buf = sizedBytes(scratchBytes(), N / 4);
  detail::readPRNG(*prng, buf);
  const uint8_t* coeffs = buf.data();
  const uint8_t* signs = buf.data() + N / 8;
  const auto& mv = *matrixValues;
  for (size_t i = 0; i < N; i++) {
    const unsigned c = (coeffs[i >> 3] >> (i & 7)) & 1;
    const unsigned s = (signs[i >> 3] >> (i & 7)) & 1;
    const size_t idx = c == 0 ? 0 : (s == 0 ? 1 : 2);
    for (int j = 0; j <= level; j++) {
      const size_t jj = static_cast<size_t>(j);
      detail::combine<Add>(pol.Coeffs[jj][i], mv[jj][idx], baseRing.SubRingAt(j).Modulus);
    }
  }
}

// Knuth–Yao walk. Bits come from an N-byte buffer in stream order (bit 0 to 7
// of each byte), refilled whole when a bit is needed past its end.
template <bool Add>
void TernarySampler::sampleProba(Poly& pol) const {
  if (invDensity == 0) throw FatalError("cannot sample -> p = 0");
  const int level = baseRing.Level();
  const size_t N = static_cast<size_t>(baseRing.N());
  std::span<uint8_t> buf = sizedBytes(scratchBytes(), N);
  detail::readPRNG(*prng, buf);
  size_t bytePos = 0;
  unsigned bitPos = 0;
  // The buffer is refilled when a bit is needed after its last byte.
  auto peekBit = [&]() -> unsigned {
    if (bytePos == N) {
      detail::readPRNG(*prng, buf);
      bytePos = 0;
    }
    return (buf[bytePos] >> bitPos) & 1;
  };
  auto advance = [&]() {
    if (++bitPos == 8) {
      bitPos = 0;
      ++bytePos;
    }
  };
  const auto& mv = *matrixValues;
  for (size_t i = 0; i < N; i++) {
    int64_t d = 0;
    size_t col = 0;
    int outcome = -1;
    while (outcome < 0) {
      const unsigned t = peekBit();
      d = 2 * d + 1 - static_cast<int64_t>(t);
      if (d > 1) {
        // Restart the walk; the new walk begins with the same bit.
        d = 0;
        col = 0;
        continue;
      }
      advance();
      for (int row = 1; row >= 0; row--) {
        d -= matrixProba[static_cast<size_t>(row)][col];
        if (d == -1) {
          outcome = row;
          break;
        }
      }
      if (outcome >= 0) break;
      if (++col == 55) {
        // No outcome within the 55 digits (probability about 2^-55): start a
        // new walk with the next bit.
        d = 0;
        col = 0;
      }
    }
    const unsigned s = peekBit();
    advance();
    const size_t idx = outcome == 0 ? 0 : (s == 0 ? 1 : 2);
    for (int j = 0; j <= level; j++) {
      const size_t jj = static_cast<size_t>(j);
      detail::combine<Add>(pol.Coeffs[jj][i], mv[jj][idx], baseRing.SubRingAt(j).Modulus);
    }
  }
}

// Exactly hw non-zero coefficients at uniform positions (partial
// Fisher–Yates over the index table), signs from ceil(hw/8) bytes drawn first.
template <bool Add>
void TernarySampler::sampleSparse(Poly& pol) const {
  const int level = baseRing.Level();
  const uint32_t N = static_cast<uint32_t>(baseRing.N());
  const uint32_t h = static_cast<uint32_t>(hw);
  if constexpr (!Add) {
    for (int j = 0; j <= level; j++) {
      uint64_t* row = pol.Coeffs[static_cast<size_t>(j)].data();
      std::fill(row, row + N, uint64_t(0));
    }
  }
  if (h == 0) return;
  std::vector<uint32_t>& index = scratchIndex();
  if (index.size() < N) index.resize(N);
  for (uint32_t k = 0; k < N; k++) index[k] = k;
  std::span<uint8_t> signs = sizedBytes(scratchSignBytes(), (h + 7) / 8);
  detail::readPRNG(*prng, signs);
  const auto& mv = *matrixValues;
  for (uint32_t i = 0; i < h; i++) {
    const uint32_t b = randInt32(*prng, N - i);
    const uint32_t k = index[b];
    const size_t idx = ((signs[i >> 3] >> (i & 7)) & 1) == 0 ? 1 : 2;
    for (int j = 0; j <= level; j++) {
      const size_t jj = static_cast<size_t>(j);
      detail::combine<Add>(pol.Coeffs[jj][k], mv[jj][idx], baseRing.SubRingAt(j).Modulus);
    }
    index[b] = index[N - i - 1];
  }
}

}  // namespace zelkfhe::ring
