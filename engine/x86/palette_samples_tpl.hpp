// What the AVX2 and AVX-512 palette-sample kernels share, included by each of their files alone.
#pragma once

#include <cstdint>

namespace qvl::x86 {

namespace {

// The library's expf step for step: 2^(k/32) from a table times a cubic in the remainder, in double
// precision with fused multiply-adds, rounded once to float. Arguments of magnitude 88 or more (or
// not a number) take the library call. Chosen only where the library gives the same values on
// arguments that tell differently built exponentials apart, so every weight stays the library's.
namespace fast_exp {

constexpr std::uint64_t table[32] = {0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
                                     0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
                                     0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
                                     0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
                                     0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
                                     0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
                                     0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
                                     0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540};
constexpr std::uint64_t inverse_ln2_scaled = 0x40471547652b82fe;  // 32 / ln 2
constexpr std::uint64_t shift = 0x4338000000000000;               // 1.5 * 2^52
constexpr std::uint64_t cubic[3] = {0x3ebc6af84b912394, 0x3f2ebfce50fac4f3, 0x3f962e42ff0c52d6};
constexpr int large_top = 0x42a;  // exponent and top mantissa bits just below 88

}  // namespace fast_exp

}  // namespace

}  // namespace qvl::x86
