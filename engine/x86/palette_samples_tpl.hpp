// The palette-sample kernels that are one algorithm at two widths, written once for the AVX2 and the
// AVX-512 files, each of which includes this header alone and instantiates the templates with its
// own register set W:
//   W::lanes    lanes per step (4 or 8)
//   W::Floats   the lanes in float; W::Doubles the same lanes in double; W::Ints in 32-bit integers
//   W::Mask     a per-lane result of comparing Doubles, and blend(mask, no, yes) picks by it
// and the operations below, each one instruction or a short fixed sequence of them.
#pragma once

#include <math.h>

#include <cstddef>
#include <cstdint>

#include "engine/engine_impl.hpp"
#include "engine/kernels.hpp"
#include "engine/x86/intrinsics.hpp"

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

// The fast exponential of W::lanes values. W::power(z) is 2^(k/32) for the integer k that the shift
// leaves in the low bits of z: the table entry of k mod 32 with k / 32 added to its exponent.
template <class W>
typename W::Floats fast_exponential(typename W::Floats x) {
    using Doubles = typename W::Doubles;
    const Doubles xd = W::widen(x);
    const Doubles scale = W::bits(fast_exp::inverse_ln2_scaled);
    const Doubles shifter = W::bits(fast_exp::shift);
    const Doubles z = W::fmadd(scale, xd, shifter);
    const Doubles r = W::fmsub(scale, xd, W::sub(z, shifter));
    const Doubles p = W::fmadd(W::bits(fast_exp::cubic[0]), r, W::bits(fast_exp::cubic[1]));
    const Doubles r2 = W::mul(r, r);
    Doubles y = W::fmadd(r, W::bits(fast_exp::cubic[2]), W::set(1.0));
    y = W::fmadd(p, r2, y);
    return W::narrow(W::mul(y, W::power(z)));
}

// Replaces each of `count` values (a multiple of W::lanes) by its exponential; the lanes whose
// argument is large or not a number take the library's.
template <class W>
void fast_exponentials(float* values, std::size_t count) {
    for (std::size_t i = 0; i < count; i += W::lanes) {
        const typename W::Floats x = W::load(values + i);
        const int outside = W::above_top(x, fast_exp::large_top);
        alignas(32) float arguments[W::lanes];
        W::store(arguments, x);
        W::store(values + i, fast_exponential<W>(x));
        if (outside == 0) continue;
        for (std::size_t j = 0; j < W::lanes; ++j) {
            if (((outside >> j) & 1) != 0) values[i + j] = ::expf(arguments[j]);
        }
    }
}

// The bilateral means of a batch of W::lanes samples from its exponentials: per lane the
// double-precision sums over the participating cells in window order, the sums of cells that take
// no part left as they were. W::every(take) lets a cell in which every lane takes part skip the
// blends, where that saves time.
template <class W>
void lane_weighted_means(const StructureFilter& filter, const WindowBatch& batch, Lab* means) {
    using Doubles = typename W::Doubles;
    Doubles w_sum = W::set(0.0);
    Doubles l_sum = W::set(0.0);
    Doubles a_sum = W::set(0.0);
    Doubles b_sum = W::set(0.0);
    Doubles alpha_sum = W::set(0.0);
    for (std::size_t k = 0; k < filter.cells; ++k) {
        const std::size_t at = k * W::lanes;
        const typename W::Mask take = W::members(batch.member + at);
        const Doubles w = W::widen(W::load(batch.weight + at));
        const Doubles next_w = W::add(w_sum, w);
        const Doubles next_l = W::add(l_sum, W::mul(w, W::widen(W::load(batch.L + at))));
        const Doubles next_a = W::add(a_sum, W::mul(w, W::widen(W::load(batch.a + at))));
        const Doubles next_b = W::add(b_sum, W::mul(w, W::widen(W::load(batch.b + at))));
        const Doubles next_alpha = W::add(alpha_sum, W::mul(w, W::widen(W::load(batch.alpha + at))));
        if (W::every(take)) {
            w_sum = next_w;
            l_sum = next_l;
            a_sum = next_a;
            b_sum = next_b;
            alpha_sum = next_alpha;
        } else {
            w_sum = W::blend(take, w_sum, next_w);
            l_sum = W::blend(take, l_sum, next_l);
            a_sum = W::blend(take, a_sum, next_a);
            b_sum = W::blend(take, b_sum, next_b);
            alpha_sum = W::blend(take, alpha_sum, next_alpha);
        }
    }
    const Doubles divisor = W::max(W::set(StructureFilter::least_weight_sum), w_sum);
    W::store_means(W::narrow(W::div(l_sum, divisor)), W::narrow(W::div(a_sum, divisor)),
                   W::narrow(W::div(b_sum, divisor)), W::narrow(W::div(alpha_sum, divisor)), means);
}

// Colour bins of W::lanes samples at a time with the steps of histogram_bin: chroma in double
// precision, the hue estimate without branches. Lanes whose hue lies near a bin boundary, or whose
// channels are not finite, take histogram_bin.
template <class W>
void lane_histogram_bins(const Lab* samples, std::size_t n, std::uint16_t* bins) {
    using namespace colour_bins;
    using Floats = typename W::Floats;
    using Doubles = typename W::Doubles;
    using Ints = typename W::Ints;
    using Mask = typename W::Mask;
    const Doubles infinity = W::set(static_cast<double>(INFINITY));
    const Doubles zero = W::set(0.0);
    std::size_t i = 0;
    for (; i + W::lanes <= n; i += W::lanes) {
        Floats L, a, b;
        W::load_channels(samples + i, L, a, b);

        // Lightness and chroma bins: truncation of the value clamped to 0..top, NaN to 0.
        const Ints lightness_bin = W::bin_of(W::mul(L, W::set(lightness_bin_scale)), 15.0f);
        const Doubles ad = W::widen(a);
        const Doubles bd = W::widen(b);
        const Doubles ax = W::abs(ad);
        const Doubles ay = W::abs(bd);
        const Doubles root = W::sqrt(W::add(W::mul(ad, ad), W::mul(bd, bd)));
        const Mask infinite = W::either(W::equal(ax, infinity), W::equal(ay, infinity));
        const Mask too_large = W::greater(root, W::set(3.4028234663852886e38));
        const Floats chroma = W::narrow(W::blend(W::either(infinite, too_large), root, infinity));
        const Ints chroma_bin =
            W::bin_of(W::mul(W::div(chroma, W::set(chroma_bin_range)), W::set(chroma_bin_scale)), 11.0f);
        const Floats coloured_lanes = W::at_least(chroma, W::set(colour_bins::hue_chroma_floor));
        const int coloured = W::lanes_set(coloured_lanes);

        // Hue estimate as in hue_bin, every branch a blend.
        const Doubles z = W::div(W::min(ax, ay), W::max(ax, ay));
        const Mask reduced = W::greater(z, W::set(tan_pi_12));
        const Doubles shifted = W::div(W::sub(z, W::set(inv_sqrt3)), W::add(W::set(1.0), W::mul(z, W::set(inv_sqrt3))));
        const Doubles u = W::blend(reduced, z, shifted);
        const Doubles u2 = W::mul(u, u);
        Doubles series = W::sub(W::set(1.0 / 7.0), W::mul(u2, W::set(1.0 / 9.0)));
        series = W::sub(W::set(1.0 / 5.0), W::mul(u2, series));
        series = W::sub(W::set(1.0 / 3.0), W::mul(u2, series));
        series = W::sub(W::set(1.0), W::mul(u2, series));
        Doubles angle = W::mul(u, series);
        angle = W::blend(reduced, angle, W::add(angle, W::set(pi_6)));
        angle = W::blend(W::greater(ay, ax), angle, W::sub(W::set(pi_2), angle));
        angle = W::blend(W::less(ad, zero), angle, W::sub(W::set(pi_d), angle));
        angle = W::flip_sign(angle, bd);
        const Doubles position =
            W::mul(W::div(W::add(angle, W::set(pi_d)), W::set(2.0 * pi_d)), W::set(static_cast<double>(hue_bin_scale)));
        const Doubles boundary = W::floor(W::add(position, W::set(0.5)));
        const Mask near = W::both(W::both(W::at_least(boundary, W::set(1.0)), W::at_most(boundary, W::set(23.0))),
                                  W::at_most(W::abs(W::sub(position, boundary)), W::set(hue_boundary_margin)));
        const Mask finite = W::both(W::less(ax, infinity), W::less(ay, infinity));
        const int settled = W::lanes_set(W::but_not(finite, near));
        const Ints hue = W::truncate(W::min(W::max(position, zero), W::set(23.0)));

        const Ints bin = W::add(W::add(W::mul(lightness_bin, W::set(static_cast<int>(lightness_stride))),
                                       W::mul(chroma_bin, W::set(static_cast<int>(chroma_stride)))),
                                W::keep(hue, coloured_lanes));
        alignas(32) std::int32_t out[W::lanes];
        W::store(out, bin);
        const int estimated = settled | ~coloured;
        for (std::size_t j = 0; j < W::lanes; ++j) {
            bins[i + j] =
                ((estimated >> j) & 1) != 0 ? static_cast<std::uint16_t>(out[j]) : histogram_bin(samples[i + j]);
        }
    }
    for (; i < n; ++i) bins[i] = histogram_bin(samples[i]);
}

}  // namespace

}  // namespace qvl::x86
