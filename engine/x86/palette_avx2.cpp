// Palette tracking with AVX2: one query measured against eight table entries at a time, and batches
// searched eight queries at a time.
#include <cmath>

#include "engine/engine_impl.hpp"
#include "engine/x86/intrinsics.hpp"
#include "engine/x86/search_avx2.hpp"
#include "engine/x86/x86_kernels.hpp"

namespace qvl::x86 {

// The distances of measure_distances_sse2 eight at a time, with identical arithmetic (separate
// multiplies and adds, no fused steps); the slots past the table up to the next multiple of eight
// are infinite.
float measure_distances_avx2(const SearchTable& table, const Lab& query, float query_chroma, const SearchWeights& w,
                             float* distance) {
    const std::size_t n = table.size;
    const __m256 qL = _mm256_set1_ps(query.L);
    const __m256 qa = _mm256_set1_ps(query.a);
    const __m256 qb = _mm256_set1_ps(query.b);
    const __m256 qc = _mm256_set1_ps(query_chroma);
    const __m256 qalpha = _mm256_set1_ps(query.alpha);
    const __m256 wl = _mm256_set1_ps(w.lightness);
    const __m256 wc = _mm256_set1_ps(w.chroma);
    const __m256 wh2 = _mm256_set1_ps(w.hue_squared);
    const __m256 wa = _mm256_set1_ps(w.alpha);
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 floor = _mm256_set1_ps(hue_chroma_floor);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 infinite = _mm256_set1_ps(INFINITY);
    const __m256 lane = _mm256_set_ps(7.0f, 6.0f, 5.0f, 4.0f, 3.0f, 2.0f, 1.0f, 0.0f);
    const bool query_has_hue = query_chroma > hue_chroma_floor;
    __m256 smallest = infinite;
    for (std::size_t j = 0; j < n; j += 8) {
        const __m256 lightness = _mm256_mul_ps(wl, _mm256_sub_ps(qL, _mm256_load_ps(&table.L[j])));
        __m256 sum = _mm256_mul_ps(lightness, lightness);
        const __m256 pc = _mm256_load_ps(&table.chroma[j]);
        const __m256 chroma = _mm256_mul_ps(wc, _mm256_sub_ps(qc, pc));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(chroma, chroma));
        if (query_has_hue) {
            const __m256 product = _mm256_mul_ps(pc, qc);
            // The hue term is 2 × (product of the two chromas − dot product of the a/b pairs) ×
            // the squared hue weight; clamping the dot to [−product, product] keeps that term
            // between 0 and 4 × product × weight. For example, product 3 and dot 3.2 give a hue
            // term of 0 rather than a negative one.
            __m256 dot = _mm256_add_ps(_mm256_mul_ps(qa, _mm256_load_ps(&table.a[j])),
                                       _mm256_mul_ps(qb, _mm256_load_ps(&table.b[j])));
            dot = _mm256_min_ps(_mm256_max_ps(dot, _mm256_xor_ps(product, sign)), product);
            const __m256 hue = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(product, dot), two), wh2);
            // An entry whose own chroma is not above the floor fails the compare, so its hue term
            // is masked to zero and only lightness, chroma and alpha count for it.
            sum = _mm256_add_ps(sum, _mm256_and_ps(_mm256_cmp_ps(pc, floor, _CMP_GT_OQ), hue));
        }
        const __m256 alpha = _mm256_mul_ps(wa, _mm256_sub_ps(qalpha, _mm256_load_ps(&table.alpha[j])));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(alpha, alpha));
        // Only the last group can reach past the table. With n = 10, the group at j = 8 keeps
        // lanes 8 and 9 and sets lanes 10 to 15 to infinity, so padding never wins the minimum.
        if (j + 8 > n) {
            const __m256 inside = _mm256_cmp_ps(_mm256_add_ps(lane, _mm256_set1_ps(static_cast<float>(j))),
                                                _mm256_set1_ps(static_cast<float>(n)), _CMP_LT_OQ);
            sum = _mm256_blendv_ps(infinite, sum, inside);
        }
        _mm256_store_ps(&distance[j], sum);
        // The running minimum is reduced across lanes below. An empty table skips the loop and
        // returns infinity.
        smallest = _mm256_min_ps(smallest, sum);
    }
    // The two 128-bit halves are folded, then pairs of lanes, then neighbours, leaving the overall
    // minimum in lane 0.
    __m128 half = _mm_min_ps(_mm256_castps256_ps128(smallest), _mm256_extractf128_ps(smallest, 1));
    half = _mm_min_ps(half, _mm_shuffle_ps(half, half, _MM_SHUFFLE(1, 0, 3, 2)));
    half = _mm_min_ps(half, _mm_shuffle_ps(half, half, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(half);
}

// Groups of eight queries; lanes past the batch repeat its first query, and their results are never
// read. A group's tied lanes come back for the walk.
std::uint64_t search_batch_avx2(const SearchTable& table, const SearchTable& sorted, QueryBatch& batch,
                                std::size_t count, const SearchWeights& w, BatchMatch& result) {
    // This pads the batch to a multiple of eight. For count 13, slots 13 to 15 copy query 0, so
    // every group is complete. For count 0 nothing is padded and no group runs.
    for (std::size_t i = count; i % 8 != 0; ++i) {
        batch.L[i] = batch.L[0];
        batch.a[i] = batch.a[0];
        batch.b[i] = batch.b[0];
        batch.alpha[i] = batch.alpha[0];
        batch.previous[i] = batch.previous[0];
    }
    std::uint64_t ties = 0;
    for (std::size_t first = 0; first < count; first += 8) {
        const SearchLanes found =
            search8(table, sorted, load_queries(&batch.L[first], &batch.a[first], &batch.b[first], &batch.alpha[first]),
                    _mm256_cvtepu16_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(&batch.previous[first]))), w);
        const __m128i packed =
            _mm_packus_epi32(_mm256_castsi256_si128(found.label), _mm256_extracti128_si256(found.label, 1));
        _mm_store_si128(reinterpret_cast<__m128i*>(&result.label[first]), packed);
        _mm256_store_ps(&result.distance[first], found.distance);
        _mm256_store_ps(&result.start_distance[first], found.start_distance);
        // Each group's eight tie bits are shifted to the position of its first query in the batch.
        ties |= std::uint64_t{found.ties} << first;
    }
    // Padded lanes are removed from the result. For count 13 the mask is 0x1FFF, so ties found in
    // lanes 13 to 15 are dropped.
    return count < 64 ? ties & ((std::uint64_t{1} << count) - 1) : ties;
}

}  // namespace qvl::x86
