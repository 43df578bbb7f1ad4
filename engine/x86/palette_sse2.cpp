// Palette tracking on the x86-64 baseline: one query measured against four table entries at a time,
// and the nearest of them found four at a time.
#include <emmintrin.h>

#include <cmath>

#include "engine/engine_impl.hpp"
#include "engine/x86/x86_kernels.hpp"

namespace qvl::x86 {

// The portable distances with the same single-precision steps (separate multiplies and adds); the
// slots past the table up to the next multiple of four are infinite.
float measure_distances_sse2(const SearchTable& table, const Lab& query, float query_chroma, const SearchWeights& w,
                             float* distance) {
    const std::size_t n = table.size;
    const __m128 qL = _mm_set1_ps(query.L);
    const __m128 qa = _mm_set1_ps(query.a);
    const __m128 qb = _mm_set1_ps(query.b);
    const __m128 qc = _mm_set1_ps(query_chroma);
    const __m128 qalpha = _mm_set1_ps(query.alpha);
    const __m128 wl = _mm_set1_ps(w.lightness);
    const __m128 wc = _mm_set1_ps(w.chroma);
    const __m128 wh2 = _mm_set1_ps(w.hue_squared);
    const __m128 wa = _mm_set1_ps(w.alpha);
    const __m128 two = _mm_set1_ps(2.0f);
    const __m128 floor = _mm_set1_ps(hue_chroma_floor);
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 infinite = _mm_set1_ps(INFINITY);
    const __m128 lane = _mm_set_ps(3.0f, 2.0f, 1.0f, 0.0f);
    const bool query_has_hue = query_chroma > hue_chroma_floor;
    __m128 smallest = infinite;
    for (std::size_t j = 0; j < n; j += 4) {
        const __m128 lightness = _mm_mul_ps(wl, _mm_sub_ps(qL, _mm_load_ps(&table.L[j])));
        __m128 sum = _mm_mul_ps(lightness, lightness);
        const __m128 pc = _mm_load_ps(&table.chroma[j]);
        const __m128 chroma = _mm_mul_ps(wc, _mm_sub_ps(qc, pc));
        sum = _mm_add_ps(sum, _mm_mul_ps(chroma, chroma));
        if (query_has_hue) {
            const __m128 product = _mm_mul_ps(pc, qc);
            __m128 dot = _mm_add_ps(_mm_mul_ps(qa, _mm_load_ps(&table.a[j])), _mm_mul_ps(qb, _mm_load_ps(&table.b[j])));
            dot = _mm_min_ps(_mm_max_ps(dot, _mm_xor_ps(product, sign)), product);
            const __m128 hue = _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(product, dot), two), wh2);
            sum = _mm_add_ps(sum, _mm_and_ps(_mm_cmpgt_ps(pc, floor), hue));
        }
        const __m128 alpha = _mm_mul_ps(wa, _mm_sub_ps(qalpha, _mm_load_ps(&table.alpha[j])));
        sum = _mm_add_ps(sum, _mm_mul_ps(alpha, alpha));
        if (j + 4 > n) {
            const __m128 inside =
                _mm_cmplt_ps(_mm_add_ps(lane, _mm_set1_ps(static_cast<float>(j))), _mm_set1_ps(static_cast<float>(n)));
            sum = _mm_or_ps(_mm_and_ps(inside, sum), _mm_andnot_ps(inside, infinite));
        }
        _mm_store_ps(&distance[j], sum);
        smallest = _mm_min_ps(smallest, sum);
    }
    smallest = _mm_min_ps(smallest, _mm_shuffle_ps(smallest, smallest, _MM_SHUFFLE(1, 0, 3, 2)));
    smallest = _mm_min_ps(smallest, _mm_shuffle_ps(smallest, smallest, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(smallest);
}

// Lanes past n are read (the distance array has room for them) but not reported.
std::uint64_t entries_at_distance_sse2(const float* distance, std::size_t n, float value) {
    const __m128 lanes = _mm_set1_ps(value);
    std::uint64_t entries = 0;
    for (std::size_t j = 0; j < n; j += 4) {
        const auto equal = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(_mm_load_ps(distance + j), lanes)));
        entries |= std::uint64_t{equal} << j;
    }
    return n < 64 ? entries & ((std::uint64_t{1} << n) - 1) : entries;
}

}  // namespace qvl::x86
