// Scalar modular arithmetic over one word-sized odd modulus q (< 2^61 for the
// lazy NTT ranges; the Barrett functions alone accept any q in [2, 2^63)).
//
// Barrett constant: {floor(2^128/q) >> 64, floor(2^128/q) mod 2^64}.
// Montgomery constant: q^-1 mod 2^64. Montgomery form of a: a*2^64 mod q.
// All functions are inline: they sit in every inner loop.
#pragma once

#include <array>
#include <cstdint>

namespace zelkfhe::ring {

using u128 = unsigned __int128;
using BRedConstantT = std::array<uint64_t, 2>;

std::array<uint64_t, 2> GenBRedConstant(uint64_t q);

constexpr uint64_t GenMRedConstant(uint64_t q) {
  uint64_t r = 1;
  for (int i = 0; i < 63; i++) {
    r *= q;
    q *= q;
  }
  return r;
}

inline uint64_t Hi64(u128 x) { return static_cast<uint64_t>(x >> 64); }

// x*y mod q in [0, 2q) for every x, y.
inline uint64_t BRedLazy(uint64_t x, uint64_t y, uint64_t q, const std::array<uint64_t, 2>& u) {
  u128 m = static_cast<u128>(x) * y;
  uint64_t ahi = Hi64(m), alo = static_cast<uint64_t>(m);
  u128 lo0 = static_cast<u128>(alo) * u[0];
  u128 lo1 = static_cast<u128>(alo) * u[1];
  u128 hi1 = static_cast<u128>(ahi) * u[1];
  // carry out of the three-word sum lo(alo*u0) + hi(alo*u1) + lo(ahi*u1)
  u128 s = static_cast<u128>(static_cast<uint64_t>(lo0)) + Hi64(lo1) + static_cast<uint64_t>(hi1);
  uint64_t c = Hi64(s);
  uint64_t t = ahi * u[0] + Hi64(lo0) + Hi64(hi1) + c;
  return alo - t * q;
}

inline uint64_t BRed(uint64_t x, uint64_t y, uint64_t q, const std::array<uint64_t, 2>& u) {
  uint64_t r = BRedLazy(x, y, q, u);
  return r >= q ? r - q : r;
}

inline uint64_t BRedAddLazy(uint64_t x, uint64_t q, const std::array<uint64_t, 2>& u) {
  return x - q * Hi64(static_cast<u128>(x) * u[0]);
}

inline uint64_t BRedAdd(uint64_t x, uint64_t q, const std::array<uint64_t, 2>& u) {
  uint64_t r = BRedAddLazy(x, q, u);
  return r >= q ? r - q : r;
}

inline uint64_t MRed(uint64_t x, uint64_t y, uint64_t q, uint64_t qInv) {
  u128 m = static_cast<u128>(x) * y;
  uint64_t mhi = Hi64(m), mlo = static_cast<uint64_t>(m);
  uint64_t t = mlo * qInv;
  uint64_t h = Hi64(static_cast<u128>(t) * q);
  uint64_t r = mhi - h;
  if (mhi < h) r += q;
  return r;
}

// In (0, 2q); MRedLazy(0, y) == q.
inline uint64_t MRedLazy(uint64_t x, uint64_t y, uint64_t q, uint64_t qInv) {
  u128 m = static_cast<u128>(x) * y;
  uint64_t mhi = Hi64(m), mlo = static_cast<uint64_t>(m);
  uint64_t t = mlo * qInv;
  uint64_t h = Hi64(static_cast<u128>(t) * q);
  return mhi + q - h;
}

inline uint64_t MFormLazy(uint64_t a, uint64_t q, const std::array<uint64_t, 2>& u) {
  uint64_t t = a * u[0] + Hi64(static_cast<u128>(a) * u[1]);
  return -(t * q);
}

inline uint64_t MForm(uint64_t a, uint64_t q, const std::array<uint64_t, 2>& u) {
  uint64_t r = MFormLazy(a, q, u);
  return r >= q ? r - q : r;
}

inline uint64_t IMForm(uint64_t a, uint64_t q, uint64_t qInv) {
  uint64_t h = Hi64(static_cast<u128>(a * qInv) * q);
  uint64_t r = q - h;
  return r >= q ? r - q : r;
}

inline uint64_t CRed(uint64_t a, uint64_t q) { return a >= q ? a - q : a; }

uint64_t ModExp(uint64_t x, uint64_t e, uint64_t p);
uint64_t ModExpPow2(uint64_t x, uint64_t e, uint64_t p);
uint64_t ModexpMontgomery(uint64_t x, int64_t e, uint64_t q, uint64_t qInv,
                          const std::array<uint64_t, 2>& u);

}  // namespace zelkfhe::ring
