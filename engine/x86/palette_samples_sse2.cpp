// Palette samples on the x86-64 baseline: the structure filter four samples side by side, one sample
// per lane of each register.
#include <emmintrin.h>

#include <cstdint>

#include "engine/engine_impl.hpp"
#include "engine/x86/x86_kernels.hpp"

namespace qvl::x86 {

namespace {

// Four samples per batch; each cell of the batch arrays holds four floats, with lane j at offset k
// * 4 + j.
constexpr std::size_t lanes = 4;

// Edge replication: negative values read index 0 and values past last read last.
std::int64_t clamped(std::int64_t v, std::int64_t last) {
    if (v < 0) return 0;
    return v > last ? last : v;
}

// Reads the four floats of one Lab from L onward as a row; the transposes below turn four such
// rows into channels.
inline __m128 load_cell(const Lab& cell) { return _mm_loadu_ps(&cell.L); }

// collect_windows for four samples, one instance per radius so every loop has a fixed length.
template <int r>
void collect(const StructureFilter& filter, const std::int64_t* x, const std::int64_t* y, WindowBatch& batch) {
    constexpr int side = 2 * r + 1;
    const std::int64_t last_x = filter.width - 1;
    const std::int64_t last_y = filter.height - 1;
    // Row pointers and clamped columns are set per lane and offset, so the window loop below does
    // no clamping.
    const Lab* rows[lanes][side];
    std::int64_t columns[lanes][side];
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        for (int d = 0; d < side; ++d) {
            rows[lane][d] = filter.lattice + clamped(y[lane] + d - r, last_y) * filter.width;
            columns[lane][d] = clamped(x[lane] + d - r, last_x);
        }
    }
    // Loads the centre cells at offset (r, r); after the transpose, lane j of each register holds
    // sample j's channel.
    __m128 centre_L = load_cell(rows[0][r][columns[0][r]]);
    __m128 centre_a = load_cell(rows[1][r][columns[1][r]]);
    __m128 centre_b = load_cell(rows[2][r][columns[2][r]]);
    __m128 centre_alpha = load_cell(rows[3][r][columns[3][r]]);
    _MM_TRANSPOSE4_PS(centre_L, centre_a, centre_b, centre_alpha);
    const __m128 opaque_limit = _mm_set1_ps(StructureFilter::opaque_alpha);
    // _mm_cmpgt_ps is ordered, so a NaN alpha counts as not opaque.
    const __m128 centre_opaque = _mm_cmpgt_ps(centre_alpha, opaque_limit);
    const __m128 range = _mm_set1_ps(filter.range_factor);
    // k walks the cells row by row, in the order of filter.spatial and of the batch arrays.
    std::size_t k = 0;
    for (int dy = 0; dy < side; ++dy) {
        for (int dx = 0; dx < side; ++dx, ++k) {
            __m128 cell_L = load_cell(rows[0][dy][columns[0][dx]]);
            __m128 cell_a = load_cell(rows[1][dy][columns[1][dx]]);
            __m128 cell_b = load_cell(rows[2][dy][columns[2][dx]]);
            __m128 cell_alpha = load_cell(rows[3][dy][columns[3][dx]]);
            _MM_TRANSPOSE4_PS(cell_L, cell_a, cell_b, cell_alpha);
            const __m128 dl = _mm_sub_ps(cell_L, centre_L);
            const __m128 da = _mm_sub_ps(cell_a, centre_a);
            const __m128 db = _mm_sub_ps(cell_b, centre_b);
            const __m128 distance = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dl, dl), _mm_mul_ps(da, da)), _mm_mul_ps(db, db));
            const std::size_t at = k * lanes;
            // Stores the spatial term minus range_factor times the squared Lab distance; at the
            // centre cell this is spatial[k] alone. The aligned stores need the batch arrays to be
            // 16-byte aligned.
            _mm_store_ps(batch.weight + at, _mm_sub_ps(_mm_set1_ps(filter.spatial[k]), _mm_mul_ps(distance, range)));
            _mm_store_ps(batch.L + at, cell_L);
            _mm_store_ps(batch.a + at, cell_a);
            _mm_store_ps(batch.b + at, cell_b);
            _mm_store_ps(batch.alpha + at, cell_alpha);
            // Tests whether the opacity flags of cell and centre are equal: the result is all ones
            // when both are above opaque_alpha or both are not, and zero otherwise.
            const __m128 member = _mm_xor_ps(_mm_xor_ps(_mm_cmpgt_ps(cell_alpha, opaque_limit), centre_opaque),
                                             _mm_castsi128_ps(_mm_set1_epi32(-1)));
            _mm_store_si128(reinterpret_cast<__m128i*>(batch.member + at), _mm_castps_si128(member));
        }
    }
}

__m128d select(__m128d mask, __m128d yes, __m128d no) {
    // Bitwise select: it is exact only when each mask lane is all ones or all zeros, which the
    // widened member words are.
    return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
}

}  // namespace

void collect_windows_sse2(const StructureFilter& filter, const std::int64_t* x, const std::int64_t* y,
                          WindowBatch& batch) {
    // Radii other than 1, 2 and 3 take the radius-4 instance.
    switch (filter.radius) {
        case 1:
            return collect<1>(filter, x, y, batch);
        case 2:
            return collect<2>(filter, x, y, batch);
        case 3:
            return collect<3>(filter, x, y, batch);
        default:
            return collect<4>(filter, x, y, batch);
    }
}

// weighted_means for four lanes, two per register; the sums of cells that take no part in a lane
// are left as they were.
void weighted_means_sse2(const StructureFilter& filter, const WindowBatch& batch, Lab* means) {
    // Index 0 holds lanes 0 and 1 as doubles, and index 1 holds lanes 2 and 3.
    __m128d w_sum[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    __m128d l_sum[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    __m128d a_sum[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    __m128d b_sum[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    __m128d alpha_sum[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    for (std::size_t k = 0; k < filter.cells; ++k) {
        const std::size_t at = k * lanes;
        const __m128 member = _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(batch.member + at)));
        // When all four lanes take part the selects are skipped, with the same result.
        const bool every_lane = _mm_movemask_ps(member) == 0xf;
        const __m128 w4 = _mm_load_ps(batch.weight + at);
        const __m128 l4 = _mm_load_ps(batch.L + at);
        const __m128 a4 = _mm_load_ps(batch.a + at);
        const __m128 b4 = _mm_load_ps(batch.b + at);
        const __m128 alpha4 = _mm_load_ps(batch.alpha + at);
        for (std::size_t h = 0; h < 2; ++h) {
            // For h = 0 this widens floats 0 and 1; for h = 1, movehl first brings floats 2 and 3
            // down.
            const auto half = [h](__m128 v) { return _mm_cvtps_pd(h == 0 ? v : _mm_movehl_ps(v, v)); };
            const __m128d w = half(w4);
            const __m128d next_w = _mm_add_pd(w_sum[h], w);
            const __m128d next_l = _mm_add_pd(l_sum[h], _mm_mul_pd(w, half(l4)));
            const __m128d next_a = _mm_add_pd(a_sum[h], _mm_mul_pd(w, half(a4)));
            const __m128d next_b = _mm_add_pd(b_sum[h], _mm_mul_pd(w, half(b4)));
            const __m128d next_alpha = _mm_add_pd(alpha_sum[h], _mm_mul_pd(w, half(alpha4)));
            if (every_lane) {
                w_sum[h] = next_w;
                l_sum[h] = next_l;
                a_sum[h] = next_a;
                b_sum[h] = next_b;
                alpha_sum[h] = next_alpha;
            } else {
                const __m128d take =
                    _mm_castps_pd(h == 0 ? _mm_unpacklo_ps(member, member) : _mm_unpackhi_ps(member, member));
                w_sum[h] = select(take, next_w, w_sum[h]);
                l_sum[h] = select(take, next_l, l_sum[h]);
                a_sum[h] = select(take, next_a, a_sum[h]);
                b_sum[h] = select(take, next_b, b_sum[h]);
                alpha_sum[h] = select(take, next_alpha, alpha_sum[h]);
            }
        }
    }
    for (std::size_t h = 0; h < 2; ++h) {
        // The divisor is at least least_weight_sum, so a lane whose sum is smaller, such as zero
        // when no cell took part, is divided by that floor instead.
        const __m128d divisor = _mm_max_pd(_mm_set1_pd(StructureFilter::least_weight_sum), w_sum[h]);
        alignas(16) float L[4], a[4], b[4], alpha[4];
        // _mm_cvtpd_ps fills only floats 0 and 1; the upper pair is zero and unused.
        _mm_store_ps(L, _mm_cvtpd_ps(_mm_div_pd(l_sum[h], divisor)));
        _mm_store_ps(a, _mm_cvtpd_ps(_mm_div_pd(a_sum[h], divisor)));
        _mm_store_ps(b, _mm_cvtpd_ps(_mm_div_pd(b_sum[h], divisor)));
        _mm_store_ps(alpha, _mm_cvtpd_ps(_mm_div_pd(alpha_sum[h], divisor)));
        // Half h writes means 2h and 2h + 1.
        for (std::size_t j = 0; j < 2; ++j) means[2 * h + j] = Lab{L[j], a[j], b[j], alpha[j]};
    }
}

}  // namespace qvl::x86
