// Palette samples with AVX2 and FMA: the library's exponential and the weighted means four lanes at
// a time, and the colour bins of four samples at a time.
#include <math.h>

#include <cstdint>
#include <cstring>

#include "engine/engine_impl.hpp"
#include "engine/x86/intrinsics.hpp"
#include "engine/x86/palette_samples_tpl.hpp"
#include "engine/x86/x86_kernels.hpp"

namespace qvl::x86 {

using namespace colour_bins;
using namespace fast_exp;

namespace {

// Arguments on which exponentials built another way round differently from the fast one.
constexpr std::uint32_t exp_probes[] = {0xbf80019e, 0xbf800399, 0xbf80052a, 0xbf800d24, 0xbfbef467, 0xbfcc3f19,
                                        0xbffa86aa, 0xc134b202, 0xc24a5f68, 0xc27c65d9, 0x00000000, 0x80000000,
                                        0xbe99999a, 0xc0a00000, 0xc2aeac4f, 0x3f000000};

__m256d splat(std::uint64_t bits) { return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(bits))); }

__m128 exp4(__m128 x) {
    const __m256d xd = _mm256_cvtps_pd(x);
    const __m256d scale = splat(inverse_ln2_scaled);
    const __m256d shifter = splat(shift);
    const __m256d z = _mm256_fmadd_pd(scale, xd, shifter);
    const __m256i k = _mm256_castpd_si256(z);
    const __m256d kd = _mm256_sub_pd(z, shifter);
    const __m256d r = _mm256_fmsub_pd(scale, xd, kd);
    const __m256i index = _mm256_and_si256(k, _mm256_set1_epi64x(31));
    const __m256i power = _mm256_add_epi64(_mm256_i64gather_epi64(reinterpret_cast<const long long*>(table), index, 8),
                                           _mm256_slli_epi64(k, 47));
    const __m256d p = _mm256_fmadd_pd(splat(cubic[0]), r, splat(cubic[1]));
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = _mm256_fmadd_pd(r, splat(cubic[2]), _mm256_set1_pd(1.0));
    y = _mm256_fmadd_pd(p, r2, y);
    y = _mm256_mul_pd(y, _mm256_castsi256_pd(power));
    return _mm256_cvtpd_ps(y);
}

}  // namespace

// exponentials for `count` values, a multiple of 4.
void exponentials_avx2(float* values, std::size_t count) {
    const __m128i top_mask = _mm_set1_epi32(0x7ff);
    const __m128i large = _mm_set1_epi32(large_top);
    for (std::size_t i = 0; i < count; i += 4) {
        const __m128 x = _mm_loadu_ps(values + i);
        const __m128i top = _mm_and_si128(_mm_srli_epi32(_mm_castps_si128(x), 20), top_mask);
        const int outside = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(top, large)));
        alignas(16) float arguments[4];
        _mm_store_ps(arguments, x);
        _mm_storeu_ps(values + i, exp4(x));
        if (outside == 0) continue;
        for (std::size_t j = 0; j < 4; ++j) {
            if (((outside >> j) & 1) != 0) values[i + j] = ::expf(arguments[j]);
        }
    }
}

// The fast exponential gives the library's expf on the probes.
bool exp_matches_library_avx2() {
    for (const std::uint32_t bits : exp_probes) {
        float x;
        std::memcpy(&x, &bits, sizeof x);
        alignas(16) float got[4];
        _mm_store_ps(got, exp4(_mm_set1_ps(x)));
        const float want = ::expf(x);
        if (std::memcmp(&got[0], &want, sizeof want) != 0) return false;
    }
    return true;
}

// weighted_means for four lanes in one register; the sums of cells that take no part in a lane are
// left as they were.
void weighted_means_avx2(const StructureFilter& filter, const WindowBatch& batch, Lab* means) {
    __m256d w_sum = _mm256_setzero_pd();
    __m256d l_sum = _mm256_setzero_pd();
    __m256d a_sum = _mm256_setzero_pd();
    __m256d b_sum = _mm256_setzero_pd();
    __m256d alpha_sum = _mm256_setzero_pd();
    for (std::size_t k = 0; k < filter.cells; ++k) {
        const std::size_t at = k * 4;
        const __m128 member = _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(batch.member + at)));
        const __m256d w = _mm256_cvtps_pd(_mm_load_ps(batch.weight + at));
        const __m256d next_w = _mm256_add_pd(w_sum, w);
        const __m256d next_l = _mm256_add_pd(l_sum, _mm256_mul_pd(w, _mm256_cvtps_pd(_mm_load_ps(batch.L + at))));
        const __m256d next_a = _mm256_add_pd(a_sum, _mm256_mul_pd(w, _mm256_cvtps_pd(_mm_load_ps(batch.a + at))));
        const __m256d next_b = _mm256_add_pd(b_sum, _mm256_mul_pd(w, _mm256_cvtps_pd(_mm_load_ps(batch.b + at))));
        const __m256d next_alpha =
            _mm256_add_pd(alpha_sum, _mm256_mul_pd(w, _mm256_cvtps_pd(_mm_load_ps(batch.alpha + at))));
        if (_mm_movemask_ps(member) == 0xf) {
            w_sum = next_w;
            l_sum = next_l;
            a_sum = next_a;
            b_sum = next_b;
            alpha_sum = next_alpha;
        } else {
            const __m256d take = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(member)));
            w_sum = _mm256_blendv_pd(w_sum, next_w, take);
            l_sum = _mm256_blendv_pd(l_sum, next_l, take);
            a_sum = _mm256_blendv_pd(a_sum, next_a, take);
            b_sum = _mm256_blendv_pd(b_sum, next_b, take);
            alpha_sum = _mm256_blendv_pd(alpha_sum, next_alpha, take);
        }
    }
    const __m256d divisor = _mm256_max_pd(_mm256_set1_pd(StructureFilter::least_weight_sum), w_sum);
    __m128 L = _mm256_cvtpd_ps(_mm256_div_pd(l_sum, divisor));
    __m128 a = _mm256_cvtpd_ps(_mm256_div_pd(a_sum, divisor));
    __m128 b = _mm256_cvtpd_ps(_mm256_div_pd(b_sum, divisor));
    __m128 alpha = _mm256_cvtpd_ps(_mm256_div_pd(alpha_sum, divisor));
    _MM_TRANSPOSE4_PS(L, a, b, alpha);
    _mm_storeu_ps(&means[0].L, L);
    _mm_storeu_ps(&means[1].L, a);
    _mm_storeu_ps(&means[2].L, b);
    _mm_storeu_ps(&means[3].L, alpha);
}

// Colour bins of four samples at a time with the steps of histogram_bin: chroma in double
// precision, the hue estimate without branches. Lanes whose hue lies near a bin boundary, or whose
// channels are not finite, take histogram_bin.
void histogram_bins_avx2(const Lab* samples, std::size_t n, std::uint16_t* bins) {
    const __m128 zero = _mm_setzero_ps();
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d infinity = _mm256_set1_pd(INFINITY);
    const __m128i lightness_stride_v = _mm_set1_epi32(static_cast<int>(lightness_stride));
    const __m128i chroma_stride_v = _mm_set1_epi32(static_cast<int>(chroma_stride));
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 L = _mm_loadu_ps(&samples[i].L);
        __m128 a = _mm_loadu_ps(&samples[i + 1].L);
        __m128 b = _mm_loadu_ps(&samples[i + 2].L);
        __m128 alpha = _mm_loadu_ps(&samples[i + 3].L);
        _MM_TRANSPOSE4_PS(L, a, b, alpha);
        (void)alpha;

        // Lightness and chroma bins: truncation of the value clamped to 0..top, NaN to 0.
        const auto bin_of = [zero](__m128 v, float top) {
            const __m128 positive = _mm_cmpgt_ps(v, zero);
            const __m128i index = _mm_cvttps_epi32(_mm_and_ps(_mm_min_ps(v, _mm_set1_ps(top)), positive));
            return index;
        };
        const __m128i lightness_bin = bin_of(_mm_mul_ps(L, _mm_set1_ps(lightness_bin_scale)), 15.0f);
        const __m256d ad = _mm256_cvtps_pd(a);
        const __m256d bd = _mm256_cvtps_pd(b);
        const __m256d ax = _mm256_andnot_pd(sign, ad);
        const __m256d ay = _mm256_andnot_pd(sign, bd);
        const __m256d root = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(ad, ad), _mm256_mul_pd(bd, bd)));
        const __m256d infinite =
            _mm256_or_pd(_mm256_cmp_pd(ax, infinity, _CMP_EQ_OQ), _mm256_cmp_pd(ay, infinity, _CMP_EQ_OQ));
        const __m256d too_large = _mm256_cmp_pd(root, _mm256_set1_pd(3.4028234663852886e38), _CMP_GT_OQ);
        const __m128 chroma = _mm256_cvtpd_ps(_mm256_blendv_pd(root, infinity, _mm256_or_pd(infinite, too_large)));
        const __m128i chroma_bin =
            bin_of(_mm_mul_ps(_mm_div_ps(chroma, _mm_set1_ps(chroma_bin_range)), _mm_set1_ps(chroma_bin_scale)), 11.0f);
        const auto coloured = _mm_movemask_ps(_mm_cmpge_ps(chroma, _mm_set1_ps(hue_chroma_floor)));

        // Hue estimate as in hue_bin, every branch a blend.
        const __m256d z = _mm256_div_pd(_mm256_min_pd(ax, ay), _mm256_max_pd(ax, ay));
        const __m256d reduced = _mm256_cmp_pd(z, _mm256_set1_pd(tan_pi_12), _CMP_GT_OQ);
        const __m256d shifted =
            _mm256_div_pd(_mm256_sub_pd(z, _mm256_set1_pd(inv_sqrt3)),
                          _mm256_add_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(z, _mm256_set1_pd(inv_sqrt3))));
        const __m256d u = _mm256_blendv_pd(z, shifted, reduced);
        const __m256d u2 = _mm256_mul_pd(u, u);
        __m256d series = _mm256_sub_pd(_mm256_set1_pd(1.0 / 7.0), _mm256_mul_pd(u2, _mm256_set1_pd(1.0 / 9.0)));
        series = _mm256_sub_pd(_mm256_set1_pd(1.0 / 5.0), _mm256_mul_pd(u2, series));
        series = _mm256_sub_pd(_mm256_set1_pd(1.0 / 3.0), _mm256_mul_pd(u2, series));
        series = _mm256_sub_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(u2, series));
        __m256d angle = _mm256_mul_pd(u, series);
        angle = _mm256_blendv_pd(angle, _mm256_add_pd(angle, _mm256_set1_pd(pi_6)), reduced);
        angle = _mm256_blendv_pd(angle, _mm256_sub_pd(_mm256_set1_pd(pi_2), angle), _mm256_cmp_pd(ay, ax, _CMP_GT_OQ));
        angle = _mm256_blendv_pd(angle, _mm256_sub_pd(_mm256_set1_pd(pi_d), angle),
                                 _mm256_cmp_pd(ad, _mm256_setzero_pd(), _CMP_LT_OQ));
        angle = _mm256_xor_pd(angle, _mm256_and_pd(bd, sign));
        const __m256d position =
            _mm256_mul_pd(_mm256_div_pd(_mm256_add_pd(angle, _mm256_set1_pd(pi_d)), _mm256_set1_pd(2.0 * pi_d)),
                          _mm256_set1_pd(static_cast<double>(hue_bin_scale)));
        const __m256d boundary = _mm256_floor_pd(_mm256_add_pd(position, _mm256_set1_pd(0.5)));
        const __m256d near = _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(boundary, _mm256_set1_pd(1.0), _CMP_GE_OQ),
                                                         _mm256_cmp_pd(boundary, _mm256_set1_pd(23.0), _CMP_LE_OQ)),
                                           _mm256_cmp_pd(_mm256_andnot_pd(sign, _mm256_sub_pd(position, boundary)),
                                                         _mm256_set1_pd(hue_boundary_margin), _CMP_LE_OQ));
        const __m256d finite =
            _mm256_and_pd(_mm256_cmp_pd(ax, infinity, _CMP_LT_OQ), _mm256_cmp_pd(ay, infinity, _CMP_LT_OQ));
        const int settled = _mm256_movemask_pd(_mm256_andnot_pd(near, finite));
        const __m128i hue =
            _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(position, _mm256_setzero_pd()), _mm256_set1_pd(23.0)));
        const __m128i hue_bin_v =
            _mm_and_si128(hue, _mm_castps_si128(_mm_cmpge_ps(chroma, _mm_set1_ps(hue_chroma_floor))));

        const __m128i bin = _mm_add_epi32(_mm_add_epi32(_mm_mullo_epi32(lightness_bin, lightness_stride_v),
                                                        _mm_mullo_epi32(chroma_bin, chroma_stride_v)),
                                          hue_bin_v);
        alignas(16) std::int32_t out[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(out), bin);
        const int estimated = settled | ~coloured;
        for (std::size_t j = 0; j < 4; ++j) {
            bins[i + j] =
                ((estimated >> j) & 1) != 0 ? static_cast<std::uint16_t>(out[j]) : histogram_bin(samples[i + j]);
        }
    }
    for (; i < n; ++i) bins[i] = histogram_bin(samples[i]);
}

}  // namespace qvl::x86
