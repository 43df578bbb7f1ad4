// Palette samples with AVX-512: the structure filter eight samples side by side (their windows
// gathered with AVX2, the exponentials and sums in 8-lane double registers), and the colour bins of
// eight samples at a time.
#include <math.h>

#include <cstdint>

#include "engine/engine_impl.hpp"
#include "engine/x86/intrinsics.hpp"
#include "engine/x86/palette_samples_tpl.hpp"
#include "engine/x86/x86_kernels.hpp"

namespace qvl::x86 {

using namespace colour_bins;
using namespace fast_exp;

namespace {

constexpr std::size_t lanes = 8;

std::int64_t clamped(std::int64_t v, std::int64_t last) {
    if (v < 0) return 0;
    return v > last ? last : v;
}

// Cells of lanes j and j + 4 in the low and high halves.
inline __m256 load_cell_pair(const Lab& low, const Lab& high) {
    return _mm256_set_m128(_mm_loadu_ps(&high.L), _mm_loadu_ps(&low.L));
}

// Four registers of cell pairs turned into the channels of eight lanes, as _MM_TRANSPOSE4_PS in
// each half.
inline void transpose_pairs(__m256& r0, __m256& r1, __m256& r2, __m256& r3) {
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
    const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
    r0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    r1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    r2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    r3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// collect_windows for eight samples, one instance per radius so every loop has a fixed length.
template <int r>
void collect(const StructureFilter& filter, const std::int64_t* x, const std::int64_t* y, WindowBatch& batch) {
    constexpr int side = 2 * r + 1;
    const std::int64_t last_x = filter.width - 1;
    const std::int64_t last_y = filter.height - 1;
    const Lab* rows[lanes][side];
    std::int64_t columns[lanes][side];
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        for (int d = 0; d < side; ++d) {
            rows[lane][d] = filter.lattice + clamped(y[lane] + d - r, last_y) * filter.width;
            columns[lane][d] = clamped(x[lane] + d - r, last_x);
        }
    }
    const auto cell = [&rows, &columns](std::size_t lane, int dy, int dx) -> const Lab& {
        return rows[lane][dy][columns[lane][dx]];
    };
    __m256 centre_L = load_cell_pair(cell(0, r, r), cell(4, r, r));
    __m256 centre_a = load_cell_pair(cell(1, r, r), cell(5, r, r));
    __m256 centre_b = load_cell_pair(cell(2, r, r), cell(6, r, r));
    __m256 centre_alpha = load_cell_pair(cell(3, r, r), cell(7, r, r));
    transpose_pairs(centre_L, centre_a, centre_b, centre_alpha);
    const __m256 opaque_limit = _mm256_set1_ps(StructureFilter::opaque_alpha);
    const __m256 centre_opaque = _mm256_cmp_ps(centre_alpha, opaque_limit, _CMP_GT_OS);
    const __m256 range = _mm256_set1_ps(filter.range_factor);
    const __m256 all_set = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    std::size_t k = 0;
    for (int dy = 0; dy < side; ++dy) {
        for (int dx = 0; dx < side; ++dx, ++k) {
            __m256 cell_L = load_cell_pair(cell(0, dy, dx), cell(4, dy, dx));
            __m256 cell_a = load_cell_pair(cell(1, dy, dx), cell(5, dy, dx));
            __m256 cell_b = load_cell_pair(cell(2, dy, dx), cell(6, dy, dx));
            __m256 cell_alpha = load_cell_pair(cell(3, dy, dx), cell(7, dy, dx));
            transpose_pairs(cell_L, cell_a, cell_b, cell_alpha);
            const std::size_t at = k * lanes;
            const __m256 dl = _mm256_sub_ps(cell_L, centre_L);
            const __m256 da = _mm256_sub_ps(cell_a, centre_a);
            const __m256 db = _mm256_sub_ps(cell_b, centre_b);
            const __m256 distance =
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dl, dl), _mm256_mul_ps(da, da)), _mm256_mul_ps(db, db));
            _mm256_store_ps(batch.weight + at,
                            _mm256_sub_ps(_mm256_set1_ps(filter.spatial[k]), _mm256_mul_ps(distance, range)));
            _mm256_store_ps(batch.L + at, cell_L);
            _mm256_store_ps(batch.a + at, cell_a);
            _mm256_store_ps(batch.b + at, cell_b);
            _mm256_store_ps(batch.alpha + at, cell_alpha);
            const __m256 member = _mm256_xor_ps(
                _mm256_xor_ps(_mm256_cmp_ps(cell_alpha, opaque_limit, _CMP_GT_OS), centre_opaque), all_set);
            _mm256_store_si256(reinterpret_cast<__m256i*>(batch.member + at), _mm256_castps_si256(member));
        }
    }
}

}  // namespace

void collect_windows_avx512(const StructureFilter& filter, const std::int64_t* x, const std::int64_t* y,
                            WindowBatch& batch) {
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

// weighted_means for eight lanes in one register, the sums of cells that take no part in a lane
// kept by the mask.
void weighted_means_avx512(const StructureFilter& filter, const WindowBatch& batch, Lab* means) {
    __m512d w_sum = _mm512_setzero_pd();
    __m512d l_sum = _mm512_setzero_pd();
    __m512d a_sum = _mm512_setzero_pd();
    __m512d b_sum = _mm512_setzero_pd();
    __m512d alpha_sum = _mm512_setzero_pd();
    for (std::size_t k = 0; k < filter.cells; ++k) {
        const std::size_t at = k * lanes;
        const auto take = static_cast<__mmask8>(_mm256_movemask_ps(
            _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(batch.member + at)))));
        const __m512d w = _mm512_cvtps_pd(_mm256_load_ps(batch.weight + at));
        const __m512d next_w = _mm512_add_pd(w_sum, w);
        const __m512d next_l = _mm512_add_pd(l_sum, _mm512_mul_pd(w, _mm512_cvtps_pd(_mm256_load_ps(batch.L + at))));
        const __m512d next_a = _mm512_add_pd(a_sum, _mm512_mul_pd(w, _mm512_cvtps_pd(_mm256_load_ps(batch.a + at))));
        const __m512d next_b = _mm512_add_pd(b_sum, _mm512_mul_pd(w, _mm512_cvtps_pd(_mm256_load_ps(batch.b + at))));
        const __m512d next_alpha =
            _mm512_add_pd(alpha_sum, _mm512_mul_pd(w, _mm512_cvtps_pd(_mm256_load_ps(batch.alpha + at))));
        w_sum = _mm512_mask_mov_pd(w_sum, take, next_w);
        l_sum = _mm512_mask_mov_pd(l_sum, take, next_l);
        a_sum = _mm512_mask_mov_pd(a_sum, take, next_a);
        b_sum = _mm512_mask_mov_pd(b_sum, take, next_b);
        alpha_sum = _mm512_mask_mov_pd(alpha_sum, take, next_alpha);
    }
    const __m512d divisor = _mm512_max_pd(_mm512_set1_pd(StructureFilter::least_weight_sum), w_sum);
    alignas(32) float L[8], a[8], b[8], alpha[8];
    _mm256_store_ps(L, _mm512_cvtpd_ps(_mm512_div_pd(l_sum, divisor)));
    _mm256_store_ps(a, _mm512_cvtpd_ps(_mm512_div_pd(a_sum, divisor)));
    _mm256_store_ps(b, _mm512_cvtpd_ps(_mm512_div_pd(b_sum, divisor)));
    _mm256_store_ps(alpha, _mm512_cvtpd_ps(_mm512_div_pd(alpha_sum, divisor)));
    for (std::size_t j = 0; j < 8; ++j) means[j] = Lab{L[j], a[j], b[j], alpha[j]};
}

namespace {

__m512d splat(std::uint64_t bits) { return _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<long long>(bits))); }

// The fast exponential of eight lanes, the table read with two-register permutes.
__m256 exp8(__m256 x) {
    const __m512d xd = _mm512_cvtps_pd(x);
    const __m512d scale = splat(inverse_ln2_scaled);
    const __m512d shifter = splat(shift);
    const __m512d z = _mm512_fmadd_pd(scale, xd, shifter);
    const __m512i k = _mm512_castpd_si512(z);
    const __m512d kd = _mm512_sub_pd(z, shifter);
    const __m512d r = _mm512_fmsub_pd(scale, xd, kd);
    const __m512i low_entries = _mm512_permutex2var_epi64(_mm512_loadu_si512(table), k, _mm512_loadu_si512(table + 8));
    const __m512i high_entries =
        _mm512_permutex2var_epi64(_mm512_loadu_si512(table + 16), k, _mm512_loadu_si512(table + 24));
    const __m512i entry =
        _mm512_mask_blend_epi64(_mm512_test_epi64_mask(k, _mm512_set1_epi64(16)), low_entries, high_entries);
    const __m512i power = _mm512_add_epi64(entry, _mm512_slli_epi64(k, 47));
    const __m512d p = _mm512_fmadd_pd(splat(cubic[0]), r, splat(cubic[1]));
    const __m512d r2 = _mm512_mul_pd(r, r);
    __m512d y = _mm512_fmadd_pd(r, splat(cubic[2]), _mm512_set1_pd(1.0));
    y = _mm512_fmadd_pd(p, r2, y);
    y = _mm512_mul_pd(y, _mm512_castsi512_pd(power));
    return _mm512_cvtpd_ps(y);
}

}  // namespace

// exponentials for `count` values, a multiple of 8.
void exponentials_avx512(float* values, std::size_t count) {
    const __m256i top_mask = _mm256_set1_epi32(0x7ff);
    const __m256i large = _mm256_set1_epi32(large_top);
    for (std::size_t i = 0; i < count; i += 8) {
        const __m256 x = _mm256_loadu_ps(values + i);
        const __m256i top = _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(x), 20), top_mask);
        const int outside = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(top, large)));
        alignas(32) float arguments[8];
        _mm256_store_ps(arguments, x);
        _mm256_storeu_ps(values + i, exp8(x));
        if (outside == 0) continue;
        for (std::size_t j = 0; j < 8; ++j) {
            if (((outside >> j) & 1) != 0) values[i + j] = ::expf(arguments[j]);
        }
    }
}

namespace {

// Samples j and j + 4 in the low and high halves.
inline __m256 sample_pair(const Lab* samples, std::size_t j) {
    return _mm256_set_m128(_mm_loadu_ps(&samples[j + 4].L), _mm_loadu_ps(&samples[j].L));
}

// Truncation of eight values clamped to 0..top, NaN to 0.
inline __m256i bin_of8(__m256 v, float top) {
    const __m256 positive = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OS);
    return _mm256_cvttps_epi32(_mm256_and_ps(_mm256_min_ps(v, _mm256_set1_ps(top)), positive));
}

}  // namespace

// histogram_bins_avx2 for eight samples at a time, the double-precision steps in 8-lane registers.
void histogram_bins_avx512(const Lab* samples, std::size_t n, std::uint16_t* bins) {
    const __m512d infinity = _mm512_set1_pd(INFINITY);
    const __m512i sign = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ULL));
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 r0 = sample_pair(samples + i, 0), r1 = sample_pair(samples + i, 1),
                     r2 = sample_pair(samples + i, 2), r3 = sample_pair(samples + i, 3);
        const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
        const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
        const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
        const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
        const __m256 L = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 a = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 b = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));

        const __m256i lightness_bin = bin_of8(_mm256_mul_ps(L, _mm256_set1_ps(lightness_bin_scale)), 15.0f);
        const __m512d ad = _mm512_cvtps_pd(a);
        const __m512d bd = _mm512_cvtps_pd(b);
        const __m512d ax = _mm512_abs_pd(ad);
        const __m512d ay = _mm512_abs_pd(bd);
        const __m512d root = _mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(ad, ad), _mm512_mul_pd(bd, bd)));
        const __mmask8 infinite = static_cast<__mmask8>(_mm512_cmp_pd_mask(ax, infinity, _CMP_EQ_OQ) |
                                                        _mm512_cmp_pd_mask(ay, infinity, _CMP_EQ_OQ));
        const __mmask8 too_large = _mm512_cmp_pd_mask(root, _mm512_set1_pd(3.4028234663852886e38), _CMP_GT_OQ);
        const __m256 chroma =
            _mm512_cvtpd_ps(_mm512_mask_blend_pd(static_cast<__mmask8>(infinite | too_large), root, infinity));
        const __m256i chroma_bin = bin_of8(
            _mm256_mul_ps(_mm256_div_ps(chroma, _mm256_set1_ps(chroma_bin_range)), _mm256_set1_ps(chroma_bin_scale)),
            11.0f);
        const __m256 coloured_lanes = _mm256_cmp_ps(chroma, _mm256_set1_ps(hue_chroma_floor), _CMP_GE_OS);
        const int coloured = _mm256_movemask_ps(coloured_lanes);

        const __m512d z = _mm512_div_pd(_mm512_min_pd(ax, ay), _mm512_max_pd(ax, ay));
        const __mmask8 reduced = _mm512_cmp_pd_mask(z, _mm512_set1_pd(tan_pi_12), _CMP_GT_OQ);
        const __m512d shifted =
            _mm512_div_pd(_mm512_sub_pd(z, _mm512_set1_pd(inv_sqrt3)),
                          _mm512_add_pd(_mm512_set1_pd(1.0), _mm512_mul_pd(z, _mm512_set1_pd(inv_sqrt3))));
        const __m512d u = _mm512_mask_blend_pd(reduced, z, shifted);
        const __m512d u2 = _mm512_mul_pd(u, u);
        __m512d series = _mm512_sub_pd(_mm512_set1_pd(1.0 / 7.0), _mm512_mul_pd(u2, _mm512_set1_pd(1.0 / 9.0)));
        series = _mm512_sub_pd(_mm512_set1_pd(1.0 / 5.0), _mm512_mul_pd(u2, series));
        series = _mm512_sub_pd(_mm512_set1_pd(1.0 / 3.0), _mm512_mul_pd(u2, series));
        series = _mm512_sub_pd(_mm512_set1_pd(1.0), _mm512_mul_pd(u2, series));
        __m512d angle = _mm512_mul_pd(u, series);
        angle = _mm512_mask_blend_pd(reduced, angle, _mm512_add_pd(angle, _mm512_set1_pd(pi_6)));
        angle = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(ay, ax, _CMP_GT_OQ), angle,
                                     _mm512_sub_pd(_mm512_set1_pd(pi_2), angle));
        angle = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(ad, _mm512_setzero_pd(), _CMP_LT_OQ), angle,
                                     _mm512_sub_pd(_mm512_set1_pd(pi_d), angle));
        angle = _mm512_castsi512_pd(
            _mm512_xor_si512(_mm512_castpd_si512(angle), _mm512_and_si512(_mm512_castpd_si512(bd), sign)));
        const __m512d position =
            _mm512_mul_pd(_mm512_div_pd(_mm512_add_pd(angle, _mm512_set1_pd(pi_d)), _mm512_set1_pd(2.0 * pi_d)),
                          _mm512_set1_pd(static_cast<double>(hue_bin_scale)));
        const __m512d boundary = _mm512_roundscale_pd(_mm512_add_pd(position, _mm512_set1_pd(0.5)),
                                                      _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __mmask8 near =
            static_cast<__mmask8>(_mm512_cmp_pd_mask(boundary, _mm512_set1_pd(1.0), _CMP_GE_OQ) &
                                  _mm512_cmp_pd_mask(boundary, _mm512_set1_pd(23.0), _CMP_LE_OQ) &
                                  _mm512_cmp_pd_mask(_mm512_abs_pd(_mm512_sub_pd(position, boundary)),
                                                     _mm512_set1_pd(hue_boundary_margin), _CMP_LE_OQ));
        const __mmask8 finite = static_cast<__mmask8>(_mm512_cmp_pd_mask(ax, infinity, _CMP_LT_OQ) &
                                                      _mm512_cmp_pd_mask(ay, infinity, _CMP_LT_OQ));
        const int settled = static_cast<int>(static_cast<unsigned>(finite) & ~static_cast<unsigned>(near) & 0xFFu);
        const __m256i hue =
            _mm512_cvttpd_epi32(_mm512_min_pd(_mm512_max_pd(position, _mm512_setzero_pd()), _mm512_set1_pd(23.0)));
        const __m256i hue_bin_v = _mm256_and_si256(hue, _mm256_castps_si256(coloured_lanes));

        const __m256i bin = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_mullo_epi32(lightness_bin, _mm256_set1_epi32(static_cast<int>(lightness_stride))),
                             _mm256_mullo_epi32(chroma_bin, _mm256_set1_epi32(static_cast<int>(chroma_stride)))),
            hue_bin_v);
        alignas(32) std::int32_t out[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(out), bin);
        const int estimated = settled | ~coloured;
        for (std::size_t j = 0; j < 8; ++j) {
            bins[i + j] =
                ((estimated >> j) & 1) != 0 ? static_cast<std::uint16_t>(out[j]) : histogram_bin(samples[i + j]);
        }
    }
    for (; i < n; ++i) bins[i] = histogram_bin(samples[i]);
}

}  // namespace qvl::x86
