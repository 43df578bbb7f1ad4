// Frame renderer with AVX-512: poster columns of four pixels four columns per store, and blend
// tables filled sixteen bytes per step.
#include <cstring>

#include "engine/x86/intrinsics.hpp"
#include "engine/x86/x86_kernels.hpp"

namespace qvl::x86 {

// Every pixel of a column is the first four bytes of its entry's pattern; four columns per store.
std::uint32_t poster_pixels4_avx512(std::uint8_t* row, const std::uint16_t* cells, std::uint32_t count,
                                    const std::uint64_t* patterns) {
    static_assert(poster_patterns == 64, "one pixel per entry in four registers");
    alignas(64) std::uint32_t pixels[poster_patterns];
    for (std::size_t i = 0; i < poster_patterns; ++i) pixels[i] = static_cast<std::uint32_t>(patterns[i]);
    const __m512i t0 = _mm512_load_si512(pixels);
    const __m512i t1 = _mm512_load_si512(pixels + 16);
    const __m512i t2 = _mm512_load_si512(pixels + 32);
    const __m512i t3 = _mm512_load_si512(pixels + 48);
    const __m512i spread_index = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    const __m512i upper_half = _mm512_set1_epi32(32);
    const std::uint32_t whole = count - count % 4;
    for (std::uint32_t c = 0; c < whole; c += 4) {
        std::uint64_t four;
        std::memcpy(&four, cells + c, sizeof four);
        const __m512i labels =
            _mm512_cvtepu16_epi32(_mm256_castsi128_si256(_mm_cvtsi64_si128(static_cast<long long>(four))));
        const __m512i index = _mm512_permutexvar_epi32(spread_index, labels);
        const __mmask16 upper = _mm512_test_epi32_mask(index, upper_half);
        const __m512i low = _mm512_permutex2var_epi32(t0, index, t1);
        const __m512i high = _mm512_permutex2var_epi32(t2, index, t3);
        _mm512_storeu_si512(row + 16 * std::size_t{c}, _mm512_mask_blend_epi32(upper, low, high));
    }
    return whole;
}

// The same products, sum and rounding as `byte`, sixteen bytes per step.
void blend_bytes_avx512(std::uint8_t* after, const std::uint8_t* source, float keep, float weighted) {
    const __m512 keep16 = _mm512_set1_ps(keep);
    const __m512 weighted16 = _mm512_set1_ps(weighted);
    const __m512 zero = _mm512_setzero_ps();
    const __m512 top = _mm512_set1_ps(255.0f);
    const __m512 half = _mm512_set1_ps(0.5f);
    const __m512i one = _mm512_set1_epi32(1);
    for (int o = 0; o < 256; o += 16) {
        const __m512i words = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + o)));
        const __m512 v = _mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(words), keep16), weighted16);
        const __m512 held = _mm512_min_ps(_mm512_max_ps(v, zero), top);  // max(NaN, 0) is 0
        const __m512i whole = _mm512_cvttps_epi32(held);
        const __m512 fraction = _mm512_sub_ps(held, _mm512_cvtepi32_ps(whole));
        const __m512i rounded =
            _mm512_mask_add_epi32(whole, _mm512_cmp_ps_mask(fraction, half, _CMP_GE_OQ), whole, one);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(after + o), _mm512_cvtepi32_epi8(rounded));
    }
}

}  // namespace qvl::x86
