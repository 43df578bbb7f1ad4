// Label assignment with AVX-512: lattice cells labelled sixteen at a time.
#include <cstddef>
#include <cstdint>

#include "engine/engine_impl.hpp"
#include "engine/x86/intrinsics.hpp"
#include "engine/x86/search_avx512.hpp"
#include "engine/x86/x86_kernels.hpp"

namespace qvl::x86 {

namespace {

// hypot_float of a and b of the first `count` cells (a multiple of 16), for the whole run before any
// cell is matched.
void row_chroma16(const Lab* cells, std::size_t count, float* chroma) {
    const __m512i a_lanes = _mm512_setr_epi32(1, 5, 9, 13, 17, 21, 25, 29, 2, 6, 10, 14, 18, 22, 26, 30);
    for (std::size_t x = 0; x < count; x += 16) {
        const float* base = &cells[x].L;
        // a of cells 0-7 and b of cells 0-7, then the same of cells 8-15.
        const __m512 first = _mm512_permutex2var_ps(_mm512_loadu_ps(base), a_lanes, _mm512_loadu_ps(base + 16));
        const __m512 second = _mm512_permutex2var_ps(_mm512_loadu_ps(base + 32), a_lanes, _mm512_loadu_ps(base + 48));
        const __m512 a = _mm512_shuffle_f32x4(first, second, _MM_SHUFFLE(1, 0, 1, 0));
        const __m512 b = _mm512_shuffle_f32x4(first, second, _MM_SHUFFLE(3, 2, 3, 2));
        _mm512_storeu_ps(chroma + x, hypot16(a, b));
    }
}

// Labels sixteen cells from column x on, with the arithmetic of the per-cell path; `chroma` holds
// the chroma of every cell of the row. Returns the number of label changes. Cells whose winner only
// the walk's visiting order can settle are left to the per-cell path: their bits are returned in
// `ties`, their labels are left as they were, and they are not counted.
int assign16(const LabelRowContext& c, const float* chroma, const Lab* cells, std::uint16_t* out, std::size_t x,
             unsigned& ties) {
    const float* base = &cells[x].L;
    const __m512 r0 = _mm512_loadu_ps(base);
    const __m512 r1 = _mm512_loadu_ps(base + 16);
    const __m512 r2 = _mm512_loadu_ps(base + 32);
    const __m512 r3 = _mm512_loadu_ps(base + 48);
    // L and a, then b and alpha, of cells 0-7 (first) and 8-15 (second).
    const __m512i la = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
    const __m512i ba = _mm512_setr_epi32(2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31);
    const __m512 la0 = _mm512_permutex2var_ps(r0, la, r1);
    const __m512 la1 = _mm512_permutex2var_ps(r2, la, r3);
    const __m512 ba0 = _mm512_permutex2var_ps(r0, ba, r1);
    const __m512 ba1 = _mm512_permutex2var_ps(r2, ba, r3);
    QueryLanes16 q;
    q.L = _mm512_shuffle_f32x4(la0, la1, _MM_SHUFFLE(1, 0, 1, 0));
    q.a = _mm512_shuffle_f32x4(la0, la1, _MM_SHUFFLE(3, 2, 3, 2));
    q.b = _mm512_shuffle_f32x4(ba0, ba1, _MM_SHUFFLE(1, 0, 1, 0));
    q.alpha = _mm512_shuffle_f32x4(ba0, ba1, _MM_SHUFFLE(3, 2, 3, 2));
    if (c.texture > 0.0f) {
        const __m512 two = _mm512_set1_ps(2.0f);
        __m512 sum =
            _mm512_add_ps(_mm512_loadu_ps(c.above + x + 0), _mm512_mul_ps(two, _mm512_loadu_ps(c.above + x + 1)));
        sum = _mm512_add_ps(sum, _mm512_loadu_ps(c.above + x + 2));
        sum = _mm512_add_ps(sum, _mm512_mul_ps(two, _mm512_loadu_ps(c.row + x + 0)));
        sum = _mm512_add_ps(sum, _mm512_mul_ps(_mm512_set1_ps(4.0f), _mm512_loadu_ps(c.row + x + 1)));
        sum = _mm512_add_ps(sum, _mm512_mul_ps(two, _mm512_loadu_ps(c.row + x + 2)));
        sum = _mm512_add_ps(sum, _mm512_loadu_ps(c.below + x + 0));
        sum = _mm512_add_ps(sum, _mm512_mul_ps(two, _mm512_loadu_ps(c.below + x + 1)));
        sum = _mm512_add_ps(sum, _mm512_loadu_ps(c.below + x + 2));
        // Dividing by 16 and multiplying by 1/16 give the same float.
        const __m512 blur = _mm512_mul_ps(sum, _mm512_set1_ps(0.0625f));
        const __m512 centre = q.L;
        const __m512 u = _mm512_add_ps(_mm512_mul_ps(_mm512_sub_ps(centre, blur), _mm512_set1_ps(c.texture)), centre);
        const __m512 one = _mm512_set1_ps(1.0f);
        // std::clamp(u, 0, 1): below 0 gives 0, above 1 gives 1, anything else (-0 included) stays.
        const __m512 low =
            _mm512_mask_blend_ps(_mm512_cmp_ps_mask(u, _mm512_setzero_ps(), _CMP_LT_OQ), u, _mm512_setzero_ps());
        q.L = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(one, u, _CMP_LT_OQ), low, one);
    }
    q.chroma = _mm512_loadu_ps(chroma + x);
    q.has_hue = _mm512_cmp_ps_mask(q.chroma, _mm512_set1_ps(hue_chroma_floor), _CMP_GT_OQ);

    const __m512i previous = c.valid
                                 ? _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + x)))
                                 : _mm512_setzero_si512();
    const SearchLanes16 found = search16(*c.table, *c.sorted, q, previous, c.weights, c.all_hue);
    ties = found.ties;

    __m512i label = found.label;
    int changes = 0;
    if (c.valid) {
        const __mmask16 changed = _mm512_cmpneq_epi32_mask(label, previous);
        __mmask16 counted = changed;
        if (c.hysteresis) {
            // A different entry must beat the previous one by the hysteresis margin.
            const __mmask16 held = static_cast<__mmask16>(
                changed & _mm512_cmp_ps_mask(found.distance,
                                             _mm512_mul_ps(_mm512_set1_ps(c.keep_factor), found.start_distance),
                                             _CMP_GE_OQ));
            label = _mm512_mask_blend_epi32(held, label, previous);
            counted = static_cast<__mmask16>(changed & ~held);
        }
        changes = __builtin_popcount(static_cast<unsigned>(counted & ~found.ties));
    }
    // Tied cells keep their stored label for the per-cell path to read.
    const __m256i stored = _mm512_cvtepi32_epi16(label);
    _mm256_mask_storeu_epi16(out + x, static_cast<__mmask16>(~found.ties), stored);
    return changes;
}

}  // namespace

// Groups of sixteen cells; a last group of eight goes through the AVX2 kernel. Only the tied cells of
// a group are left to the per-cell path.
std::uint32_t assign_groups_avx512(const LabelRowContext& context, const Lab* cells, std::uint16_t* out,
                                   std::size_t begin, std::size_t end, std::uint64_t* per_cell) {
    const std::size_t end16 = end - (end - begin) % 16;
    alignas(64) float chroma[widest_group_run];
    row_chroma16(cells + begin, end16 - begin, chroma + begin);
    std::uint32_t changes = 0;
    for (std::size_t x = begin; x < end16; x += 16) {
        unsigned ties = 0;
        changes += static_cast<std::uint32_t>(assign16(context, chroma, cells, out, x, ties));
        per_cell[x / 64] |= std::uint64_t{ties} << (x % 64);
    }
    if (end16 < end) changes += assign_groups_avx2(context, cells, out, end16, end, per_cell);
    return changes;
}

}  // namespace qvl::x86
