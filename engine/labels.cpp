// Label assignment: every lattice cell takes the index of its nearest palette colour, optionally after
// sharpening the lattice's lightness texture, held to its previous label unless clearly beaten.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "engine/engine_impl.hpp"
#include "engine/search_kernel.hpp"

namespace qvl {

namespace {

// Lightness of the cell sharpened against the 3 x 3 binomial blur of the unsharpened lattice.
// `above`, `row` and `below` are the clamped neighbour rows, `left` and `right` the clamped columns.
float sharpened_lightness(const Lab* above, const Lab* row, const Lab* below, std::size_t left, std::size_t x,
                          std::size_t right, float texture) {
    const float blur = (above[left].L + 2.0f * above[x].L + above[right].L + 2.0f * row[left].L + 4.0f * row[x].L +
                        2.0f * row[right].L + below[left].L + 2.0f * below[x].L + below[right].L) /
                       16.0f;
    const float centre = row[x].L;
    const float u = (centre - blur) * texture + centre;
    return std::clamp(u, 0.0f, 1.0f);
}

// What one group of cells needs besides its lattice row.
struct RowContext {
    const SearchTable* table;
    const SearchTable* sorted;  // the table by ascending lightness
    SearchWeights weights;
    const float* above;  // lightness rows with the edge cell repeated: entry x + 1 is column x
    const float* row;
    const float* below;
    const float* chroma;  // the chroma of every cell of the row, from row_chroma_avx2
    float texture;
    float keep_factor;  // 1 - hysteresis
    bool hysteresis;
    bool valid;
    bool all_hue;  // every palette entry has hue
};

#if defined(QVL_SEARCH_AVX2)
// hypot_float of a and b of the first `count` cells of a row (a multiple of 8). Computed for the whole
// row before any cell is matched, so the square roots overlap instead of stalling each group.
__attribute__((target("avx2"))) void row_chroma_avx2(const Lab* cells, std::size_t count, float* chroma) {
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

// Labels eight cells from column x on, with the arithmetic of the per-cell path. Returns the number of
// label changes, or -1 without writing anything when a tie needs the walk's visiting order.
__attribute__((target("avx2"))) int assign8_avx2(const RowContext& c, const Lab* cells, std::uint16_t* out,
                                                 std::size_t x) {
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
    q.chroma = _mm256_loadu_ps(c.chroma + x);
    q.has_hue = _mm256_cmp_ps(q.chroma, _mm256_set1_ps(hue_chroma_floor), _CMP_GT_OQ);

    const __m256i previous = c.valid ? _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(out + x)))
                                     : _mm256_setzero_si256();
    const SearchLanes found = search8_avx2(*c.table, *c.sorted, q, previous, c.weights);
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
#endif

// GCC 12 takes the undefined upper lanes inside some AVX-512 intrinsics for uninitialised values.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
#if defined(QVL_SEARCH_AVX512)
// row_chroma_avx2 sixteen cells at a time, for the first `count` cells (a multiple of 16).
QVL_AVX512_TARGET void row_chroma_avx512(const Lab* cells, std::size_t count, float* chroma) {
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

// assign8_avx2 for sixteen cells from column x on, with the same arithmetic. Cells whose winner
// only the walk's visiting order can settle are left to the per-cell path: their bits are returned
// in `ties`, their labels are left as they were, and they are not counted.
QVL_AVX512_TARGET int assign16_avx512(const RowContext& c, const Lab* cells, std::uint16_t* out, std::size_t x,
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
        const __m512 blur = _mm512_mul_ps(sum, _mm512_set1_ps(0.0625f));
        const __m512 centre = q.L;
        const __m512 u = _mm512_add_ps(_mm512_mul_ps(_mm512_sub_ps(centre, blur), _mm512_set1_ps(c.texture)), centre);
        const __m512 one = _mm512_set1_ps(1.0f);
        const __m512 low =
            _mm512_mask_blend_ps(_mm512_cmp_ps_mask(u, _mm512_setzero_ps(), _CMP_LT_OQ), u, _mm512_setzero_ps());
        q.L = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(one, u, _CMP_LT_OQ), low, one);
    }
    q.chroma = _mm512_loadu_ps(c.chroma + x);
    q.has_hue = _mm512_cmp_ps_mask(q.chroma, _mm512_set1_ps(hue_chroma_floor), _CMP_GT_OQ);

    const __m512i previous = c.valid
                                 ? _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + x)))
                                 : _mm512_setzero_si512();
    const SearchLanes16 found = search16_avx512(*c.table, *c.sorted, q, previous, c.weights, c.all_hue);
    ties = found.ties;

    __m512i label = found.label;
    int changes = 0;
    if (c.valid) {
        const __mmask16 changed = _mm512_cmpneq_epi32_mask(label, previous);
        __mmask16 counted = changed;
        if (c.hysteresis) {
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
#endif
#pragma GCC diagnostic pop

// Copies the lightness of one lattice row into `out`, with the first and last cell repeated.
void copy_lightness(const Lab* row, std::size_t width, float* out) {
    out[0] = row[0].L;
    for (std::size_t x = 0; x < width; ++x) out[x + 1] = row[x].L;
    out[width + 1] = row[width - 1].L;
}

}  // namespace

void Engine::Impl::assign_lattice() {
    stats.label_changes = 0;
    const bool valid = labels_valid;
    const float texture = config.texture_priority;
    const float hysteresis = config.assignment_hysteresis;
    const std::size_t width = lattice_width;
    const std::size_t height = lattice_height;
    std::uint32_t changes = 0;
    SearchTable table;
    build_search_table(table);
    SearchTable sorted;
    sort_by_lightness(table, sorted);

    // One cell through the per-cell search.
    const auto assign_cell = [&](const Lab* above, const Lab* row, const Lab* below, std::uint16_t* out,
                                 std::size_t x) {
        Lab query = row[x];
        if (texture > 0.0f) {
            const std::size_t left = x > 0 ? x - 1 : 0;
            const std::size_t right = x + 1 < width ? x + 1 : x;
            query.L = sharpened_lightness(above, row, below, left, x, right, texture);
        }
        const std::uint16_t previous = valid ? out[x] : 0;
        const TableMatch nearest = nearest_in(table, query, previous);
        std::uint16_t label = nearest.label;
        if (valid && label != previous) {
            // A different entry must beat the previous one by the hysteresis margin. Valid labels
            // index the palette, so the search started at the previous label and measured it.
            if (hysteresis > 0.0f && nearest.distance >= (1.0f - hysteresis) * nearest.start_distance) {
                label = previous;
            } else {
                ++changes;
            }
        }
        out[x] = label;
    };

#if defined(QVL_SEARCH_AVX2)
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    const bool wide = has_avx2 && vectors_allow(vector_avx2);
#else
    constexpr bool wide = false;
#endif
#if defined(QVL_SEARCH_AVX512)
    static const bool has_avx512 = search16_supported();
    const bool widest = wide && has_avx512 && vectors_allow(vector_avx512);
#endif
    constexpr std::size_t widest_group_run = 1920;  // the widest lattice; wider rows end cell by cell
    const std::size_t grouped = wide && table.size > 0 ? std::min(width - width % 8, widest_group_run) : 0;
    RowContext context{&table,
                       &sorted,
                       SearchWeights{config.lightness_weight, config.chroma_weight,
                                     config.hue_weight * config.hue_weight, config.alpha_weight},
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       texture,
                       1.0f - hysteresis,
                       hysteresis > 0.0f,
                       valid,
                       true};
    for (std::size_t j = 0; j < table.size; ++j)
        context.all_hue = context.all_hue && table.chroma[j] > hue_chroma_floor;
    // Lightness rows for the grouped sharpening: lattice row k lives in slot k mod 3.
    const std::size_t stride = width + 2;
    std::size_t slot_row[3] = {~std::size_t{0}, ~std::size_t{0}, ~std::size_t{0}};
    const bool sharpen_rows = grouped > 0 && texture > 0.0f;
    if (sharpen_rows) lightness_rows.resize(3 * stride);
    const auto lightness_row = [&](std::size_t k) {
        float* slot = lightness_rows.data() + (k % 3) * stride;
        if (slot_row[k % 3] != k) {
            copy_lightness(lattice.data() + k * width, width, slot);
            slot_row[k % 3] = k;
        }
        return static_cast<const float*>(slot);
    };

#if defined(QVL_SEARCH_AVX2)
    alignas(32) float row_chroma[widest_group_run];
#endif
    for (std::size_t y = 0; y < height; ++y) {
        const std::size_t up = y > 0 ? y - 1 : 0;
        const std::size_t down = y + 1 < height ? y + 1 : y;
        const Lab* row = lattice.data() + y * width;
        const Lab* above = lattice.data() + up * width;
        const Lab* below = lattice.data() + down * width;
        std::uint16_t* out = labels.data() + y * width;
        std::size_t x = 0;
#if defined(QVL_SEARCH_AVX2)
        if (grouped > 0) {
            if (sharpen_rows) {
                context.above = lightness_row(up);
                context.row = lightness_row(y);
                context.below = lightness_row(down);
            }
#if defined(QVL_SEARCH_AVX512)
            if (widest) {
                const std::size_t grouped16 = grouped - grouped % 16;
                row_chroma_avx512(row, grouped16, row_chroma);
                row_chroma_avx2(row + grouped16, grouped - grouped16, row_chroma + grouped16);
                context.chroma = row_chroma;
                for (; x < grouped16; x += 16) {
                    unsigned ties = 0;
                    changes += static_cast<std::uint32_t>(assign16_avx512(context, row, out, x, ties));
                    while (ties != 0) {
                        assign_cell(above, row, below, out, x + static_cast<std::size_t>(__builtin_ctz(ties)));
                        ties &= ties - 1;
                    }
                }
            } else
#endif
            {
                row_chroma_avx2(row, grouped, row_chroma);
                context.chroma = row_chroma;
            }
            for (; x < grouped; x += 8) {
                const int group_changes = assign8_avx2(context, row, out, x);
                if (group_changes >= 0) {
                    changes += static_cast<std::uint32_t>(group_changes);
                } else {
                    for (std::size_t k = x; k < x + 8; ++k) assign_cell(above, row, below, out, k);
                }
            }
        }
#endif
        for (; x < width; ++x) assign_cell(above, row, below, out, x);
    }

    stats.label_changes = changes;
    labels_valid = true;
    assigned_table = table;
    assigned_texture = texture;
    assigned_hysteresis = hysteresis;
}

// A cell matched again against the same palette from the label it was given keeps that label: it
// was either the nearest entry (and the start entry wins every tie) or held by the hysteresis, which
// holds it again. So with the lattice unchanged since the last assignment (process checks that), the
// labels stand and no cell changes.
bool Engine::Impl::labels_current() const {
    if (!labels_valid || config.texture_priority != assigned_texture ||
        config.assignment_hysteresis != assigned_hysteresis)
        return false;
    SearchTable table;
    build_search_table(table);
    const std::size_t n = table.size;
    if (n != assigned_table.size || table.uniform_alpha != assigned_table.uniform_alpha) return false;
    const auto same = [n](const float* x, const float* y) { return std::memcmp(x, y, n * sizeof(float)) == 0; };
    return same(table.L, assigned_table.L) && same(table.a, assigned_table.a) && same(table.b, assigned_table.b) &&
           same(table.chroma, assigned_table.chroma) && same(table.alpha, assigned_table.alpha);
}

}  // namespace qvl
