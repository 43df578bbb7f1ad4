// Palette tracking with AVX-512: batches searched sixteen queries at a time.
#include "engine/engine_impl.hpp"
#include "engine/x86/intrinsics.hpp"
#include "engine/x86/search_avx512.hpp"
#include "engine/x86/x86_kernels.hpp"

namespace qvl::x86 {

// search_batch_avx2 with groups of sixteen queries.
std::uint64_t search_batch_avx512(const SearchTable& table, const SearchTable& sorted, QueryBatch& batch,
                                  std::size_t count, const SearchWeights& w, BatchMatch& result) {
    // Pads the tail up to the next multiple of sixteen with copies of query 0, so the last group's
    // sixteen-lane loads read defined values; the batch arrays need room for those slots. With
    // count 0 nothing is padded, no group runs and zero is returned.
    for (std::size_t i = count; i % 16 != 0; ++i) {
        batch.L[i] = batch.L[0];
        batch.a[i] = batch.a[0];
        batch.b[i] = batch.b[0];
        batch.alpha[i] = batch.alpha[0];
        batch.previous[i] = batch.previous[0];
    }
    bool all_hue = true;
    for (std::size_t j = 0; j < table.size; ++j) all_hue = all_hue && table.chroma[j] > hue_chroma_floor;
    std::uint64_t ties = 0;
    for (std::size_t first = 0; first < count; first += 16) {
        QueryLanes16 q;
        q.L = _mm512_loadu_ps(&batch.L[first]);
        q.a = _mm512_loadu_ps(&batch.a[first]);
        q.b = _mm512_loadu_ps(&batch.b[first]);
        q.alpha = _mm512_loadu_ps(&batch.alpha[first]);
        q.chroma = hypot16(q.a, q.b);
        q.has_hue = _mm512_cmp_ps_mask(q.chroma, _mm512_set1_ps(hue_chroma_floor), _CMP_GT_OQ);
        const __m512i previous =
            _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&batch.previous[first])));
        const SearchLanes16 found = search16(table, sorted, q, previous, w, all_hue);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(&result.label[first]), _mm512_cvtepi32_epi16(found.label));
        _mm512_storeu_ps(&result.distance[first], found.distance);
        _mm512_storeu_ps(&result.start_distance[first], found.start_distance);
        // Each group's tie bits land at its queries' positions; for example, the group starting at
        // 16 fills bits 16 to 31.
        ties |= std::uint64_t{found.ties} << first;
    }
    // Drops the bits of padding lanes: count 20 keeps mask (1 << 20) - 1. From 64 up that shift
    // would overflow, so all bits are returned.
    return count < 64 ? ties & ((std::uint64_t{1} << count) - 1) : ties;
}

}  // namespace qvl::x86
