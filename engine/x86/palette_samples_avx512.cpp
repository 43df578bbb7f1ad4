// Palette samples with AVX-512: the exponentials and weighted means of eight samples side by side in
// 8-lane double registers, and the colour bins of eight samples at a time.
#include <cstdint>

#include "engine/x86/palette_samples_tpl.hpp"
#include "engine/x86/x86_kernels.hpp"

namespace qvl::x86 {

namespace {

// Eight lanes: floats and 32-bit integers in AVX registers, their doubles in AVX-512 registers.
struct Avx512 {
    // Eight lanes per step, so the batch arrays read through this set hold eight floats per cell.
    static constexpr std::size_t lanes = 8;
    using Floats = __m256;
    using Doubles = __m512d;
    using Ints = __m256i;
    using Mask = __mmask8;

    static Floats load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, Floats v) { _mm256_storeu_ps(p, v); }
    static void store(std::int32_t* p, Ints v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static Floats set(float v) { return _mm256_set1_ps(v); }
    static Doubles set(double v) { return _mm512_set1_pd(v); }
    static Ints set(int v) { return _mm256_set1_epi32(v); }
    static Doubles bits(std::uint64_t v) { return _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<long long>(v))); }
    static Doubles widen(Floats v) { return _mm512_cvtps_pd(v); }
    static Floats narrow(Doubles v) { return _mm512_cvtpd_ps(v); }
    // Eight doubles truncate to eight 32-bit integers, filling a 256-bit register.
    static Ints truncate(Doubles v) { return _mm512_cvttpd_epi32(v); }

    static Floats mul(Floats a, Floats b) { return _mm256_mul_ps(a, b); }
    static Floats div(Floats a, Floats b) { return _mm256_div_ps(a, b); }
    // Ordered predicate: NaN lanes compare false, as in the AVX2 set.
    static Floats at_least(Floats a, Floats b) { return _mm256_cmp_ps(a, b, _CMP_GE_OS); }
    static int lanes_set(Floats mask) { return _mm256_movemask_ps(mask); }
    // Truncation of v clamped to 0..top, NaN to 0.
    static Ints bin_of(Floats v, float top) {
        // As in the AVX2 set, NaN and non-positive lanes fail the compare and are zeroed, and min
        // caps the rest at top.
        const __m256 positive = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OS);
        return _mm256_cvttps_epi32(_mm256_and_ps(_mm256_min_ps(v, _mm256_set1_ps(top)), positive));
    }
    // Lanes whose exponent and top mantissa bits lie above `top`.
    static int above_top(Floats x, int top) {
        // Takes bits 20 to 30 of each float, the exponent and top three mantissa bits without the
        // sign, and compares them as signed integers against top.
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(x), 20), _mm256_set1_epi32(0x7ff));
        return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(high, _mm256_set1_epi32(top))));
    }

    static Doubles add(Doubles a, Doubles b) { return _mm512_add_pd(a, b); }
    static Doubles sub(Doubles a, Doubles b) { return _mm512_sub_pd(a, b); }
    static Doubles mul(Doubles a, Doubles b) { return _mm512_mul_pd(a, b); }
    static Doubles div(Doubles a, Doubles b) { return _mm512_div_pd(a, b); }
    static Doubles min(Doubles a, Doubles b) { return _mm512_min_pd(a, b); }
    static Doubles max(Doubles a, Doubles b) { return _mm512_max_pd(a, b); }
    static Doubles sqrt(Doubles v) { return _mm512_sqrt_pd(v); }
    static Doubles abs(Doubles v) { return _mm512_abs_pd(v); }
    // Rounds toward negative infinity without raising the inexact flag, which is floor.
    static Doubles floor(Doubles v) { return _mm512_roundscale_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
    static Doubles flip_sign(Doubles v, Doubles sign_of) {
        // Only the sign bit of sign_of is kept, and the XOR flips v's sign where it is set.
        const __m512i sign = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ULL));
        return _mm512_castsi512_pd(
            _mm512_xor_si512(_mm512_castpd_si512(v), _mm512_and_si512(_mm512_castpd_si512(sign_of), sign)));
    }
    static Doubles fmadd(Doubles a, Doubles b, Doubles c) { return _mm512_fmadd_pd(a, b, c); }
    static Doubles fmsub(Doubles a, Doubles b, Doubles c) { return _mm512_fmsub_pd(a, b, c); }
    // The table read with two-register permutes instead of a gather.
    static Doubles power(Doubles z) {
        const __m512i k = _mm512_castpd_si512(z);
        // Each permute picks, by the low four bits of k, one of sixteen entries held in two
        // registers: entries 0 to 15 here and 16 to 31 below. Bit 4 of k then chooses between
        // them, so the entry is table[k mod 32]. Example: k = 53 has low bits 5 and bit 4 set,
        // which gives table[21].
        const __m512i low_entries =
            _mm512_permutex2var_epi64(_mm512_loadu_si512(fast_exp::table), k, _mm512_loadu_si512(fast_exp::table + 8));
        const __m512i high_entries = _mm512_permutex2var_epi64(_mm512_loadu_si512(fast_exp::table + 16), k,
                                                               _mm512_loadu_si512(fast_exp::table + 24));
        const __m512i entry =
            _mm512_mask_blend_epi64(_mm512_test_epi64_mask(k, _mm512_set1_epi64(16)), low_entries, high_entries);
        // As in the AVX2 set, k << 47 carries bit 5 of k and above into the exponent field from
        // bit 52 up.
        return _mm512_castsi512_pd(_mm512_add_epi64(entry, _mm512_slli_epi64(k, 47)));
    }

    static Mask equal(Doubles a, Doubles b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static Mask greater(Doubles a, Doubles b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static Mask less(Doubles a, Doubles b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static Mask at_least(Doubles a, Doubles b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
    static Mask at_most(Doubles a, Doubles b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    // Masks combine as plain integer bit operations.
    static Mask either(Mask a, Mask b) { return static_cast<Mask>(a | b); }
    static Mask both(Mask a, Mask b) { return static_cast<Mask>(a & b); }
    static Mask but_not(Mask a, Mask b) { return static_cast<Mask>(a & ~b); }
    static int lanes_set(Mask m) { return m; }
    // A masked sum costs as much as a plain one: no lane test.
    static bool every(Mask) { return false; }
    static Doubles blend(Mask m, Doubles no, Doubles yes) { return _mm512_mask_blend_pd(m, no, yes); }

    static Ints add(Ints a, Ints b) { return _mm256_add_epi32(a, b); }
    static Ints mul(Ints a, Ints b) { return _mm256_mullo_epi32(a, b); }
    static Ints keep(Ints v, Floats mask) { return _mm256_and_si256(v, _mm256_castps_si256(mask)); }

    static Mask members(const std::uint32_t* member) {
        // Member words are 0 or all ones; movemask gathers their sign bits, bit j for lane j.
        const __m256i lanes_taken = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(member));
        return static_cast<Mask>(_mm256_movemask_ps(_mm256_castsi256_ps(lanes_taken)));
    }
    // Samples j and j + 4 in the low and high halves, then as _MM_TRANSPOSE4_PS in each half.
    static void load_channels(const Lab* samples, Floats& L, Floats& a, Floats& b) {
        // pair(j) holds sample j in the low half and sample j + 4 in the high half. Per-half
        // transposes then give L, a and b in lanes 0 to 7 in sample order; alpha's row is never
        // formed.
        const auto pair = [samples](std::size_t j) {
            return _mm256_set_m128(_mm_loadu_ps(&samples[j + 4].L), _mm_loadu_ps(&samples[j].L));
        };
        const __m256 r0 = pair(0), r1 = pair(1), r2 = pair(2), r3 = pair(3);
        const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
        const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
        const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
        const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
        L = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        a = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        b = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    }
    static void store_means(Floats L, Floats a, Floats b, Floats alpha, Lab* means) {
        // The lanes go out through aligned stack arrays and are reassembled as one Lab per sample,
        // with means[j] taken from lane j.
        alignas(32) float l_lanes[8], a_lanes[8], b_lanes[8], alpha_lanes[8];
        _mm256_store_ps(l_lanes, L);
        _mm256_store_ps(a_lanes, a);
        _mm256_store_ps(b_lanes, b);
        _mm256_store_ps(alpha_lanes, alpha);
        for (std::size_t j = 0; j < 8; ++j) means[j] = Lab{l_lanes[j], a_lanes[j], b_lanes[j], alpha_lanes[j]};
    }
};

}  // namespace

// count must be a multiple of eight; there is no scalar tail.
void exponentials_avx512(float* values, std::size_t count) { fast_exponentials<Avx512>(values, count); }

void weighted_means_avx512(const StructureFilter& filter, const WindowBatch& batch, Lab* means) {
    // Writes eight means; because every is always false, each cell's sums pass through the masked
    // blends.
    lane_weighted_means<Avx512>(filter, batch, means);
}

void histogram_bins_avx512(const Lab* samples, std::size_t n, std::uint16_t* bins) {
    // Up to seven trailing samples go through histogram_bin.
    lane_histogram_bins<Avx512>(samples, n, bins);
}

}  // namespace qvl::x86
