// Element-wise kernels over arrays of words modulo one prime q.
//
// Every kernel loops over j < p1.size() in blocks of eight: p1.size() should
// be a multiple of 8 (a partial last block is still handled, element by
// element) and the other arrays at least as long. The output may be the
// very same array as an input (in-place), never an array overlapping it at an
// offset. No kernel allocates. u is the Barrett constant of q, qInv its
// Montgomery constant; "scalarMont" arguments are in Montgomery form and < q.
//
// The kernels dispatch on utils::ActiveSimdLevel(); every SIMD path returns
// exactly the words of the portable path.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zelkfhe::ring {


// p3 = CRed(p1 + p2)                                     [0,q) -> [0,q)
void addvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3, uint64_t modulus);
// p3 = p1 + p2
void addlazyvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3);
// p3 = CRed(p1 + q - p2)
void subvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3, uint64_t modulus);
// p3 = p1 + q - p2                                       [0,q) -> [0,2q)
void sublazyvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3, uint64_t modulus);
// p2 = q - p1 (zero becomes q)
void negvec(std::span<const uint64_t> p1, std::span<uint64_t> p2, uint64_t modulus);
// p2 = BRedAdd(p1) / BRedAddLazy(p1)
void reducevec(std::span<const uint64_t> p1, std::span<uint64_t> p2, uint64_t modulus, const std::array<uint64_t, 2>& bredconstant);
void reducelazyvec(std::span<const uint64_t> p1, std::span<uint64_t> p2, uint64_t modulus, const std::array<uint64_t, 2>& bredconstant);
// p3 = lo(p1*p2); p3 += lo(p1*p2)
void mulcoeffslazyvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3);
void mulcoeffslazythenaddlazyvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3);
// Barrett products.
void mulcoeffsbarrettvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3, uint64_t modulus, const std::array<uint64_t, 2>& bredconstant);
void mulcoeffsbarrettlazyvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3, uint64_t modulus, const std::array<uint64_t, 2>& bredconstant);
void mulcoeffsthenaddvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3, uint64_t modulus, const std::array<uint64_t, 2>& bredconstant);
void mulcoeffsbarrettthenaddlazyvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3, uint64_t modulus,
                                    const std::array<uint64_t, 2>& bredconstant);
// Montgomery products (one operand of each product below q).
void mulcoeffsmontgomeryvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3, uint64_t modulus, uint64_t mredconstant);
void mulcoeffsmontgomerylazyvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3, uint64_t modulus, uint64_t mredconstant);
void mulcoeffsmontgomerythenaddvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3, uint64_t modulus, uint64_t mredconstant);
void mulcoeffsmontgomerythenaddlazyvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3, uint64_t modulus,
                                       uint64_t mredconstant);
void mulcoeffsmontgomerylazythenaddlazyvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3, uint64_t modulus,
                                           uint64_t mredconstant);
void mulcoeffsmontgomerythensubvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3, uint64_t modulus, uint64_t mredconstant);
void mulcoeffsmontgomerythensublazyvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3, uint64_t modulus,
                                       uint64_t mredconstant);
void mulcoeffsmontgomerylazythensublazyvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3, uint64_t modulus,
                                           uint64_t mredconstant);
void mulcoeffsmontgomerylazythenNegvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3, uint64_t modulus,
                                       uint64_t mredconstant);
// p3 = MRed(p1 + p2, scalarMont)
void addlazythenmulscalarmontgomeryvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, uint64_t scalarMont, std::span<uint64_t> p3, uint64_t modulus,
                                       uint64_t mredconstant);
// p2 = MRed(p1 + scalar0, scalarMont1)
void addscalarlazythenmulscalarmontgomeryvec(std::span<const uint64_t> p1, uint64_t scalar0, uint64_t scalarMont1, std::span<uint64_t> p2,
                                             uint64_t modulus, uint64_t mredconstant);
void addscalarvec(std::span<const uint64_t> p1, uint64_t scalar, std::span<uint64_t> p2, uint64_t modulus);
void addscalarlazyvec(std::span<const uint64_t> p1, uint64_t scalar, std::span<uint64_t> p2);
// p2 = scalar + 2q - p1
void addscalarlazythenNegTwoModuluslazyvec(std::span<const uint64_t> p1, uint64_t scalar, std::span<uint64_t> p2, uint64_t modulus);
void subscalarvec(std::span<const uint64_t> p1, uint64_t scalar, std::span<uint64_t> p2, uint64_t modulus);
void mulscalarmontgomeryvec(std::span<const uint64_t> p1, uint64_t scalarMont, std::span<uint64_t> p2, uint64_t modulus, uint64_t mredconstant);
void mulscalarmontgomerylazyvec(std::span<const uint64_t> p1, uint64_t scalarMont, std::span<uint64_t> p2, uint64_t modulus,
                                uint64_t mredconstant);
void mulscalarmontgomerythenaddvec(std::span<const uint64_t> p1, uint64_t scalarMont, std::span<uint64_t> p2, uint64_t modulus,
                                   uint64_t mredconstant);
// p2 = CRed(MRed(p1, scalarMont1) + scalar0)
void mulscalarmontgomerythenaddscalarvec(std::span<const uint64_t> p1, uint64_t scalar0, uint64_t scalarMont1, std::span<uint64_t> p2,
                                         uint64_t modulus, uint64_t mredconstant);
// p3 = MRed(p1 + 2q - p2, scalarMont)
void subthenmulscalarmontgomeryTwoModulusvec(std::span<const uint64_t> p1, std::span<const uint64_t> p2, uint64_t scalarMont, std::span<uint64_t> p3,
                                             uint64_t modulus, uint64_t mredconstant);
void mformvec(std::span<const uint64_t> p1, std::span<uint64_t> p2, uint64_t modulus, const std::array<uint64_t, 2>& bredconstant);
void mformlazyvec(std::span<const uint64_t> p1, std::span<uint64_t> p2, uint64_t modulus, const std::array<uint64_t, 2>& bredconstant);
void imformvec(std::span<const uint64_t> p1, std::span<uint64_t> p2, uint64_t modulus, uint64_t mredconstant);
// p2 = (p1 >> w) & mask; w >= 64 gives 0; w < 0 fails fatally with
// "negative shift amount".
void MaskVec(std::span<const uint64_t> p1, int w, uint64_t mask, std::span<uint64_t> p2);
// p1 = 0
void ZeroVec(std::span<uint64_t> p1);

}  // namespace zelkfhe::ring
