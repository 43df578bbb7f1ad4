// Label assignment with AVX2: lattice cells labelled eight at a time.
#include <cstddef>
#include <cstdint>

#include "engine/engine_impl.hpp"
#include "engine/x86/intrinsics.hpp"
#include "engine/x86/search_avx2.hpp"
#include "engine/x86/x86_kernels.hpp"

namespace qvl::x86 {

namespace {

// hypot_float of a and b of the first `count` cells (a multiple of 8). Computed for the whole run
// before any cell is matched, so the square roots overlap instead of stalling each group.
void row_chroma(const Lab* cells, std::size_t count, float* chroma) {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (std::size_t x = 0; x < count; x += 8) {
        const float* base = &cells[x].L;
        const __m256 t0 = _mm256_unpacklo_ps(_mm256_loadu_ps(base), _mm256_loadu_ps(base + 8));
        const __m256 t2 = _mm256_unpacklo_ps(_mm256_loadu_ps(base + 16), _mm256_loadu_ps(base + 24));
        const __m256 t1 = _mm256_unpackhi_ps(_mm256_loadu_ps(base), _mm256_loadu_ps(base + 8));
        const __m256 t3 = _mm256_unpackhi_ps(_mm256_loadu_ps(base + 16), _mm256_loadu_ps(base + 24));
        const __m256 a = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t0, t2, 0xEE), order);
        const __m256 b = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t1, t3, 0x44), order);
        _mm256_storeu_ps(chroma + x, hypot8(a, b));
    }
}

// Labels eight cells from column x on, with the arithmetic of the per-cell path; `chroma` holds the
// chroma of every cell of the row. Returns the number of label changes, or -1 without writing
// anything when a tie needs the walk's visiting order.
int assign8(const LabelRowContext& c, const float* chroma, const Lab* cells, std::uint16_t* out, std::size_t x) {
    // Eight cells of four channels, transposed to one register per channel in cell order.
    const float* base = &cells[x].L;
    const __m256 r0 = _mm256_loadu_ps(base);
    const __m256 r1 = _mm256_loadu_ps(base + 8);
    const __m256 r2 = _mm256_loadu_ps(base + 16);
    const __m256 r3 = _mm256_loadu_ps(base + 24);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
    const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    QueryLanes q;
    q.L = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t0, t2, 0x44), order);
    q.a = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t0, t2, 0xEE), order);
    q.b = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t1, t3, 0x44), order);
    q.alpha = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t1, t3, 0xEE), order);
    if (c.texture > 0.0f) {
        const __m256 two = _mm256_set1_ps(2.0f);
        __m256 sum =
            _mm256_add_ps(_mm256_loadu_ps(c.above + x + 0), _mm256_mul_ps(two, _mm256_loadu_ps(c.above + x + 1)));
        sum = _mm256_add_ps(sum, _mm256_loadu_ps(c.above + x + 2));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(two, _mm256_loadu_ps(c.row + x + 0)));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_set1_ps(4.0f), _mm256_loadu_ps(c.row + x + 1)));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(two, _mm256_loadu_ps(c.row + x + 2)));
        sum = _mm256_add_ps(sum, _mm256_loadu_ps(c.below + x + 0));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(two, _mm256_loadu_ps(c.below + x + 1)));
        sum = _mm256_add_ps(sum, _mm256_loadu_ps(c.below + x + 2));
        // Dividing by 16 and multiplying by 1/16 give the same float.
        const __m256 blur = _mm256_mul_ps(sum, _mm256_set1_ps(0.0625f));
        const __m256 centre = q.L;
        const __m256 u = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(centre, blur), _mm256_set1_ps(c.texture)), centre);
        const __m256 zero = _mm256_setzero_ps();
        const __m256 one = _mm256_set1_ps(1.0f);
        // std::clamp(u, 0, 1): below 0 gives 0, above 1 gives 1, anything else (-0 included) stays.
        const __m256 low = _mm256_blendv_ps(u, zero, _mm256_cmp_ps(u, zero, _CMP_LT_OQ));
        q.L = _mm256_blendv_ps(low, one, _mm256_cmp_ps(one, u, _CMP_LT_OQ));
    }
    q.chroma = _mm256_loadu_ps(chroma + x);
    q.has_hue = _mm256_cmp_ps(q.chroma, _mm256_set1_ps(hue_chroma_floor), _CMP_GT_OQ);

    const __m256i previous = c.valid ? _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(out + x)))
                                     : _mm256_setzero_si256();
    const SearchLanes found = search8(*c.table, *c.sorted, q, previous, c.weights);
    if (found.ties != 0) return -1;

    __m256i label = found.label;
    int changes = 0;
    if (c.valid) {
        const __m256 changed =
            _mm256_castsi256_ps(_mm256_xor_si256(_mm256_cmpeq_epi32(label, previous), _mm256_set1_epi32(-1)));
        __m256 counted = changed;
        if (c.hysteresis) {
            // A different entry must beat the previous one by the hysteresis margin.
            const __m256 held = _mm256_and_ps(
                changed, _mm256_cmp_ps(found.distance,
                                       _mm256_mul_ps(_mm256_set1_ps(c.keep_factor), found.start_distance), _CMP_GE_OQ));
            label =
                _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(label), _mm256_castsi256_ps(previous), held));
            counted = _mm256_andnot_ps(held, changed);
        }
        changes = __builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(counted)));
    }
    const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(label), _mm256_extracti128_si256(label, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), packed);
    return changes;
}

}  // namespace

// A group with a tie is left whole to the per-cell path.
std::uint32_t assign_groups_avx2(const LabelRowContext& context, const Lab* cells, std::uint16_t* out,
                                 std::size_t begin, std::size_t end, std::uint64_t* per_cell) {
    alignas(32) float chroma[widest_group_run];
    row_chroma(cells + begin, end - begin, chroma + begin);
    std::uint32_t changes = 0;
    for (std::size_t x = begin; x < end; x += 8) {
        const int group_changes = assign8(context, chroma, cells, out, x);
        if (group_changes >= 0) {
            changes += static_cast<std::uint32_t>(group_changes);
        } else {
            per_cell[x / 64] |= std::uint64_t{0xFF} << (x % 64);
        }
    }
    return changes;
}

}  // namespace qvl::x86
