// Palette samples: a stratified draw from the lattice, an optional edge-preserving structure filter,
// a local detail measure and weights that favour detail over sheer area.
#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/engine_impl.hpp"
#include "engine/x86/intrinsics.hpp"

namespace qvl {

namespace {

// Colour histogram: 16 lightness bins by 12 chroma bins by 24 hue bins.
constexpr std::size_t lightness_stride = 288;
constexpr std::size_t chroma_stride = 24;
constexpr std::size_t histogram_bins = 16 * lightness_stride;
constexpr float lightness_bin_scale = 15.999f;
constexpr float chroma_bin_scale = 11.999f;
constexpr float hue_bin_scale = 23.999f;
constexpr float chroma_bin_range = 0.4f;
// Below this chroma a sample has no hue bin of its own.
constexpr float hue_chroma_floor = 0.015f;
constexpr float pi = 3.1415927f;
constexpr float two_pi = 6.2831855f;
// A cell is opaque above this alpha; the structure filter never mixes opaque and clear cells.
constexpr float opaque_alpha = 4.0f / 255.0f;
constexpr float detail_floor = 1e-6f;
constexpr float max_detail_ratio = 4.0f;
constexpr float min_weight = 0.03f;
constexpr float max_weight = 30.0f;
constexpr int max_radius = 4;
constexpr std::size_t max_window = (2 * max_radius + 1) * (2 * max_radius + 1);

// Truncates v clamped to 0..top; NaN falls into bin 0, so no index leaves its table.
std::size_t clamped_bin(float v, int top) {
    if (!(v > 0.0f)) return 0;
    if (v >= static_cast<float>(top)) return static_cast<std::size_t>(top);
    return static_cast<std::size_t>(v);
}

// The hue bin is the angle atan2(b, a) scaled to 0..23.999. A double-precision estimate of that
// position, good to about 1e-7, settles the bin wherever it lies farther than this from a bin
// boundary; only positions this close are measured with the library's angle, which then decides.
constexpr double hue_boundary_margin = 1e-3;

std::size_t library_hue_bin(float a, float b) {
    return clamped_bin(((std::atan2(b, a) + pi) / two_pi) * hue_bin_scale, 23);
}

std::size_t hue_bin(float a, float b) {
    if (!std::isfinite(a) || !std::isfinite(b)) return library_hue_bin(a, b);
    // Angle in the first octant from atan of the smaller over the larger magnitude: atan(z) is
    // pi/6 + atan(u) with |u| <= tan(pi/12) above tan(pi/12), then five terms of its series.
    constexpr double tan_pi_12 = 0.2679491924311227;
    constexpr double inv_sqrt3 = 0.5773502691896258;
    constexpr double pi_6 = 0.5235987755982988;
    constexpr double pi_2 = 1.5707963267948966;
    constexpr double pi_d = 3.141592653589793;
    const double ax = std::fabs(static_cast<double>(a));
    const double ay = std::fabs(static_cast<double>(b));
    const double z = std::min(ax, ay) / std::max(ax, ay);
    const bool reduced = z > tan_pi_12;
    const double u = reduced ? (z - inv_sqrt3) / (1.0 + z * inv_sqrt3) : z;
    const double u2 = u * u;
    double angle = u * (1.0 - u2 * (1.0 / 3.0 - u2 * (1.0 / 5.0 - u2 * (1.0 / 7.0 - u2 * (1.0 / 9.0)))));
    if (reduced) angle += pi_6;
    if (ay > ax) angle = pi_2 - angle;
    if (a < 0.0f) angle = pi_d - angle;
    if (std::signbit(b)) angle = -angle;
    const double position = (angle + pi_d) / (2.0 * pi_d) * static_cast<double>(hue_bin_scale);
    const double boundary = std::floor(position + 0.5);
    if (boundary >= 1.0 && boundary <= 23.0 && std::fabs(position - boundary) <= hue_boundary_margin)
        return library_hue_bin(a, b);
    if (position < 1.0) return 0;
    if (position >= 23.0) return 23;
    return static_cast<std::size_t>(position);
}

std::size_t histogram_bin(const Lab& sample) {
    const float chroma = hypot_float(sample.a, sample.b);
    const std::size_t lightness_bin = clamped_bin(sample.L * lightness_bin_scale, 15);
    const std::size_t chroma_bin = clamped_bin((chroma / chroma_bin_range) * chroma_bin_scale, 11);
    const std::size_t hue = chroma >= hue_chroma_floor ? hue_bin(sample.a, sample.b) : 0;
    return lightness_bin * lightness_stride + chroma_bin * chroma_stride + hue;
}

// Colour bins of four samples at a time with the steps of histogram_bin: chroma in double
// precision, the hue estimate without branches. Lanes whose hue lies near a bin boundary, or whose
// channels are not finite, take histogram_bin.
__attribute__((target("avx2"))) void histogram_bins_avx2(const Lab* samples, std::size_t n, std::uint16_t* bins) {
    constexpr double tan_pi_12 = 0.2679491924311227;
    constexpr double inv_sqrt3 = 0.5773502691896258;
    constexpr double pi_6 = 0.5235987755982988;
    constexpr double pi_2 = 1.5707963267948966;
    constexpr double pi_d = 3.141592653589793;
    const __m128 zero = _mm_setzero_ps();
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d infinity = _mm256_set1_pd(INFINITY);
    const __m128i lightness_stride_v = _mm_set1_epi32(static_cast<int>(lightness_stride));
    const __m128i chroma_stride_v = _mm_set1_epi32(static_cast<int>(chroma_stride));
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 L = _mm_loadu_ps(&samples[i].L);
        __m128 a = _mm_loadu_ps(&samples[i + 1].L);
        __m128 b = _mm_loadu_ps(&samples[i + 2].L);
        __m128 alpha = _mm_loadu_ps(&samples[i + 3].L);
        _MM_TRANSPOSE4_PS(L, a, b, alpha);
        (void)alpha;

        // Lightness and chroma bins: truncation of the value clamped to 0..top, NaN to 0.
        const auto bin_of = [zero](__m128 v, float top) {
            const __m128 positive = _mm_cmpgt_ps(v, zero);
            const __m128i index = _mm_cvttps_epi32(_mm_and_ps(_mm_min_ps(v, _mm_set1_ps(top)), positive));
            return index;
        };
        const __m128i lightness_bin = bin_of(_mm_mul_ps(L, _mm_set1_ps(lightness_bin_scale)), 15.0f);
        const __m256d ad = _mm256_cvtps_pd(a);
        const __m256d bd = _mm256_cvtps_pd(b);
        const __m256d ax = _mm256_andnot_pd(sign, ad);
        const __m256d ay = _mm256_andnot_pd(sign, bd);
        const __m256d root = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(ad, ad), _mm256_mul_pd(bd, bd)));
        const __m256d infinite =
            _mm256_or_pd(_mm256_cmp_pd(ax, infinity, _CMP_EQ_OQ), _mm256_cmp_pd(ay, infinity, _CMP_EQ_OQ));
        const __m256d too_large = _mm256_cmp_pd(root, _mm256_set1_pd(3.4028234663852886e38), _CMP_GT_OQ);
        const __m128 chroma = _mm256_cvtpd_ps(_mm256_blendv_pd(root, infinity, _mm256_or_pd(infinite, too_large)));
        const __m128i chroma_bin =
            bin_of(_mm_mul_ps(_mm_div_ps(chroma, _mm_set1_ps(chroma_bin_range)), _mm_set1_ps(chroma_bin_scale)), 11.0f);
        const auto coloured = _mm_movemask_ps(_mm_cmpge_ps(chroma, _mm_set1_ps(hue_chroma_floor)));

        // Hue estimate as in hue_bin, every branch a blend.
        const __m256d z = _mm256_div_pd(_mm256_min_pd(ax, ay), _mm256_max_pd(ax, ay));
        const __m256d reduced = _mm256_cmp_pd(z, _mm256_set1_pd(tan_pi_12), _CMP_GT_OQ);
        const __m256d shifted =
            _mm256_div_pd(_mm256_sub_pd(z, _mm256_set1_pd(inv_sqrt3)),
                          _mm256_add_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(z, _mm256_set1_pd(inv_sqrt3))));
        const __m256d u = _mm256_blendv_pd(z, shifted, reduced);
        const __m256d u2 = _mm256_mul_pd(u, u);
        __m256d series = _mm256_sub_pd(_mm256_set1_pd(1.0 / 7.0), _mm256_mul_pd(u2, _mm256_set1_pd(1.0 / 9.0)));
        series = _mm256_sub_pd(_mm256_set1_pd(1.0 / 5.0), _mm256_mul_pd(u2, series));
        series = _mm256_sub_pd(_mm256_set1_pd(1.0 / 3.0), _mm256_mul_pd(u2, series));
        series = _mm256_sub_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(u2, series));
        __m256d angle = _mm256_mul_pd(u, series);
        angle = _mm256_blendv_pd(angle, _mm256_add_pd(angle, _mm256_set1_pd(pi_6)), reduced);
        angle = _mm256_blendv_pd(angle, _mm256_sub_pd(_mm256_set1_pd(pi_2), angle), _mm256_cmp_pd(ay, ax, _CMP_GT_OQ));
        angle = _mm256_blendv_pd(angle, _mm256_sub_pd(_mm256_set1_pd(pi_d), angle),
                                 _mm256_cmp_pd(ad, _mm256_setzero_pd(), _CMP_LT_OQ));
        angle = _mm256_xor_pd(angle, _mm256_and_pd(bd, sign));
        const __m256d position =
            _mm256_mul_pd(_mm256_div_pd(_mm256_add_pd(angle, _mm256_set1_pd(pi_d)), _mm256_set1_pd(2.0 * pi_d)),
                          _mm256_set1_pd(static_cast<double>(hue_bin_scale)));
        const __m256d boundary = _mm256_floor_pd(_mm256_add_pd(position, _mm256_set1_pd(0.5)));
        const __m256d near = _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(boundary, _mm256_set1_pd(1.0), _CMP_GE_OQ),
                                                         _mm256_cmp_pd(boundary, _mm256_set1_pd(23.0), _CMP_LE_OQ)),
                                           _mm256_cmp_pd(_mm256_andnot_pd(sign, _mm256_sub_pd(position, boundary)),
                                                         _mm256_set1_pd(hue_boundary_margin), _CMP_LE_OQ));
        const __m256d finite =
            _mm256_and_pd(_mm256_cmp_pd(ax, infinity, _CMP_LT_OQ), _mm256_cmp_pd(ay, infinity, _CMP_LT_OQ));
        const int settled = _mm256_movemask_pd(_mm256_andnot_pd(near, finite));
        const __m128i hue =
            _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(position, _mm256_setzero_pd()), _mm256_set1_pd(23.0)));
        const __m128i hue_bin_v =
            _mm_and_si128(hue, _mm_castps_si128(_mm_cmpge_ps(chroma, _mm_set1_ps(hue_chroma_floor))));

        const __m128i bin = _mm_add_epi32(_mm_add_epi32(_mm_mullo_epi32(lightness_bin, lightness_stride_v),
                                                        _mm_mullo_epi32(chroma_bin, chroma_stride_v)),
                                          hue_bin_v);
        alignas(16) std::int32_t out[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(out), bin);
        const int estimated = settled | ~coloured;
        for (std::size_t j = 0; j < 4; ++j) {
            bins[i + j] = ((estimated >> j) & 1) != 0 ? static_cast<std::uint16_t>(out[j])
                                                      : static_cast<std::uint16_t>(histogram_bin(samples[i + j]));
        }
    }
    for (; i < n; ++i) bins[i] = static_cast<std::uint16_t>(histogram_bin(samples[i]));
}

// Samples j and j + 4 in the low and high halves.
__attribute__((target("avx2"))) inline __m256 sample_pair(const Lab* samples, std::size_t j) {
    return _mm256_set_m128(_mm_loadu_ps(&samples[j + 4].L), _mm_loadu_ps(&samples[j].L));
}

// Truncation of eight values clamped to 0..top, NaN to 0.
__attribute__((target("avx2"))) inline __m256i bin_of8(__m256 v, float top) {
    const __m256 positive = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OS);
    return _mm256_cvttps_epi32(_mm256_and_ps(_mm256_min_ps(v, _mm256_set1_ps(top)), positive));
}

// histogram_bins_avx2 for eight samples at a time, the double-precision steps in 8-lane registers.
__attribute__((target("avx2,avx512f,avx512dq"))) void histogram_bins_avx512(const Lab* samples, std::size_t n,
                                                                            std::uint16_t* bins) {
    constexpr double tan_pi_12 = 0.2679491924311227;
    constexpr double inv_sqrt3 = 0.5773502691896258;
    constexpr double pi_6 = 0.5235987755982988;
    constexpr double pi_2 = 1.5707963267948966;
    constexpr double pi_d = 3.141592653589793;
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
            bins[i + j] = ((estimated >> j) & 1) != 0 ? static_cast<std::uint16_t>(out[j])
                                                      : static_cast<std::uint16_t>(histogram_bin(samples[i + j]));
        }
    }
    for (; i < n; ++i) bins[i] = static_cast<std::uint16_t>(histogram_bin(samples[i]));
}

// Walks the sample cells (floor(i * total / n) + offset) mod total for i = 0, 1, ... with their
// coordinates, carrying quotient and remainder from one sample to the next instead of dividing.
class SampleWalk {
public:
    SampleWalk(std::uint32_t width, std::uint32_t height, std::uint64_t samples, std::uint64_t offset)
        : width_(width),
          height_(height),
          total_(std::uint64_t{width} * height),
          samples_(samples),
          step_(total_ / samples),
          extra_(total_ % samples),
          step_rows_(step_ / width),
          step_columns_(step_ % width),
          cell_(offset),
          x_(offset % width),
          y_(offset / width) {}

    std::uint64_t cell() const { return cell_; }
    std::uint32_t x() const { return static_cast<std::uint32_t>(x_); }
    std::uint32_t y() const { return static_cast<std::uint32_t>(y_); }

    void advance() {
        std::uint64_t carry = 0;
        remainder_ += extra_;
        if (remainder_ >= samples_) {
            remainder_ -= samples_;
            carry = 1;
        }
        cell_ += step_ + carry;
        x_ += step_columns_ + carry;
        y_ += step_rows_;
        if (x_ >= width_) {
            x_ -= width_;
            ++y_;
        }
        if (cell_ >= total_) {
            cell_ -= total_;
            y_ -= height_;
        }
    }

private:
    std::uint64_t width_;
    std::uint64_t height_;
    std::uint64_t total_;
    std::uint64_t samples_;
    std::uint64_t step_;
    std::uint64_t extra_;
    std::uint64_t step_rows_;
    std::uint64_t step_columns_;
    std::uint64_t remainder_ = 0;
    std::uint64_t cell_;
    std::uint64_t x_;
    std::uint64_t y_;
};

float abs_gap(float x, float y) { return std::fabs(x - y); }

// The window cells of four samples side by side: entry [k][lane] belongs to window cell k (rows,
// then columns) of the lane's sample. `weight` holds the exponents, then their exponentials;
// `member` has all bits set where the cell's opacity state matches the centre's.
struct WindowBatch {
    static constexpr std::size_t lanes = 4;
    alignas(16) float weight[max_window][lanes];
    alignas(16) float L[max_window][lanes];
    alignas(16) float a[max_window][lanes];
    alignas(16) float b[max_window][lanes];
    alignas(16) float alpha[max_window][lanes];
    alignas(16) float member[max_window][lanes];
};

// Settings of the structure filter shared by every sample of one call.
struct StructureFilter {
    const Lab* lattice = nullptr;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::size_t cells = 0;  // (2 radius + 1)^2
    float range_factor = 0.0f;
    std::array<float, max_window> spatial{};  // minus the spatial term, window order
};

inline __m128 load_cell(const Lab& cell) { return _mm_loadu_ps(&cell.L); }

// Windows of the samples at (x[lane], y[lane]): per cell the exponent, the channels and whether it
// takes part. Edge cells repeat where a window reaches past the lattice. One instance per radius,
// so every loop has a fixed length.
template <int r>
void collect_windows(const StructureFilter& filter, const std::int64_t (&x)[WindowBatch::lanes],
                     const std::int64_t (&y)[WindowBatch::lanes], WindowBatch& batch) {
    constexpr std::size_t lanes = WindowBatch::lanes;
    constexpr int side = 2 * r + 1;
    const std::int64_t last_x = filter.width - 1;
    const std::int64_t last_y = filter.height - 1;
    const Lab* rows[lanes][side];
    std::int64_t columns[lanes][side];
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        for (int d = 0; d < side; ++d) {
            rows[lane][d] =
                filter.lattice + std::min(std::max<std::int64_t>(y[lane] + d - r, 0), last_y) * filter.width;
            columns[lane][d] = std::min(std::max<std::int64_t>(x[lane] + d - r, 0), last_x);
        }
    }
    __m128 centre_L = load_cell(rows[0][r][columns[0][r]]);
    __m128 centre_a = load_cell(rows[1][r][columns[1][r]]);
    __m128 centre_b = load_cell(rows[2][r][columns[2][r]]);
    __m128 centre_alpha = load_cell(rows[3][r][columns[3][r]]);
    _MM_TRANSPOSE4_PS(centre_L, centre_a, centre_b, centre_alpha);
    const __m128 opaque_limit = _mm_set1_ps(opaque_alpha);
    const __m128 centre_opaque = _mm_cmpgt_ps(centre_alpha, opaque_limit);
    const __m128 range = _mm_set1_ps(filter.range_factor);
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
            _mm_store_ps(batch.weight[k], _mm_sub_ps(_mm_set1_ps(filter.spatial[k]), _mm_mul_ps(distance, range)));
            _mm_store_ps(batch.L[k], cell_L);
            _mm_store_ps(batch.a[k], cell_a);
            _mm_store_ps(batch.b[k], cell_b);
            _mm_store_ps(batch.alpha[k], cell_alpha);
            _mm_store_ps(batch.member[k], _mm_xor_ps(_mm_xor_ps(_mm_cmpgt_ps(cell_alpha, opaque_limit), centre_opaque),
                                                     _mm_castsi128_ps(_mm_set1_epi32(-1))));
        }
    }
}

// The library's expf step for step: 2^(k/32) from a table times a cubic in the remainder, in double
// precision with fused multiply-adds, rounded once to float. Arguments of magnitude 88 or more (or
// not a number) take the library call. Used only where the library gives the same values on
// arguments that tell differently built exponentials apart, so every weight stays the library's.
namespace fast_exp {

constexpr std::uint64_t table[32] = {0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
                                     0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
                                     0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
                                     0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
                                     0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
                                     0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
                                     0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
                                     0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540};
constexpr std::uint64_t inverse_ln2_scaled = 0x40471547652b82fe;  // 32 / ln 2
constexpr std::uint64_t shift = 0x4338000000000000;               // 1.5 * 2^52
constexpr std::uint64_t cubic[3] = {0x3ebc6af84b912394, 0x3f2ebfce50fac4f3, 0x3f962e42ff0c52d6};
constexpr int large_top = 0x42a;  // exponent and top mantissa bits just below 88

// Arguments on which exponentials built another way round differently from this one.
constexpr std::uint32_t probes[] = {0xbf80019e, 0xbf800399, 0xbf80052a, 0xbf800d24, 0xbfbef467, 0xbfcc3f19,
                                    0xbffa86aa, 0xc134b202, 0xc24a5f68, 0xc27c65d9, 0x00000000, 0x80000000,
                                    0xbe99999a, 0xc0a00000, 0xc2aeac4f, 0x3f000000};

__attribute__((target("avx2,fma"))) inline __m256d splat(std::uint64_t bits) {
    return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(bits)));
}

__attribute__((target("avx2,fma"))) __m128 exp4(__m128 x) {
    const __m256d xd = _mm256_cvtps_pd(x);
    const __m256d scale = splat(inverse_ln2_scaled);
    const __m256d shifter = splat(shift);
    const __m256d z = _mm256_fmadd_pd(scale, xd, shifter);
    const __m256i k = _mm256_castpd_si256(z);
    const __m256d kd = _mm256_sub_pd(z, shifter);
    const __m256d r = _mm256_fmsub_pd(scale, xd, kd);
    const __m256i index = _mm256_and_si256(k, _mm256_set1_epi64x(31));
    const __m256i power = _mm256_add_epi64(_mm256_i64gather_epi64(reinterpret_cast<const long long*>(table), index, 8),
                                           _mm256_slli_epi64(k, 47));
    const __m256d p = _mm256_fmadd_pd(splat(cubic[0]), r, splat(cubic[1]));
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = _mm256_fmadd_pd(r, splat(cubic[2]), _mm256_set1_pd(1.0));
    y = _mm256_fmadd_pd(p, r2, y);
    y = _mm256_mul_pd(y, _mm256_castsi256_pd(power));
    return _mm256_cvtpd_ps(y);
}

// Replaces each of `count` values (a multiple of 4) by its exponential.
__attribute__((target("avx2,fma"))) void exponentials(float* values, std::size_t count) {
    const __m128i top_mask = _mm_set1_epi32(0x7ff);
    const __m128i large = _mm_set1_epi32(large_top);
    for (std::size_t i = 0; i < count; i += 4) {
        const __m128 x = _mm_loadu_ps(values + i);
        const __m128i top = _mm_and_si128(_mm_srli_epi32(_mm_castps_si128(x), 20), top_mask);
        const int outside = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(top, large)));
        alignas(16) float arguments[4];
        _mm_store_ps(arguments, x);
        _mm_storeu_ps(values + i, exp4(x));
        if (outside == 0) continue;
        for (std::size_t j = 0; j < 4; ++j) {
            if (((outside >> j) & 1) != 0) values[i + j] = std::exp(arguments[j]);
        }
    }
}

__attribute__((target("avx2,fma,avx512f"))) inline __m512d splat8(std::uint64_t bits) {
    return _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<long long>(bits)));
}

// exp4 for eight lanes, the table read with two-register permutes instead of a gather.
__attribute__((target("avx2,fma,avx512f"))) __m256 exp8(__m256 x) {
    const __m512d xd = _mm512_cvtps_pd(x);
    const __m512d scale = splat8(inverse_ln2_scaled);
    const __m512d shifter = splat8(shift);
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
    const __m512d p = _mm512_fmadd_pd(splat8(cubic[0]), r, splat8(cubic[1]));
    const __m512d r2 = _mm512_mul_pd(r, r);
    __m512d y = _mm512_fmadd_pd(r, splat8(cubic[2]), _mm512_set1_pd(1.0));
    y = _mm512_fmadd_pd(p, r2, y);
    y = _mm512_mul_pd(y, _mm512_castsi512_pd(power));
    return _mm512_cvtpd_ps(y);
}

// exponentials for `count` values, a multiple of 8.
__attribute__((target("avx2,fma,avx512f"))) void exponentials8(float* values, std::size_t count) {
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
            if (((outside >> j) & 1) != 0) values[i + j] = std::exp(arguments[j]);
        }
    }
}

__attribute__((target("avx2,fma"))) bool matches_library() {
    for (const std::uint32_t bits : probes) {
        float x;
        std::memcpy(&x, &bits, sizeof x);
        alignas(16) float got[4];
        _mm_store_ps(got, exp4(_mm_set1_ps(x)));
        const float want = std::exp(x);
        if (std::memcmp(&got[0], &want, sizeof want) != 0) return false;
    }
    return true;
}

}  // namespace fast_exp

bool fast_exponentials() {
    static const bool usable =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && fast_exp::matches_library();
    return usable && vectors_allow(vector_avx2);
}

// The bilateral means of one batch from its exponentials: per lane the double-precision sums over
// the participating cells in window order, the sums of cells that take no part left as they were.
__m128d select(__m128d mask, __m128d yes, __m128d no) {
    return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
}

void weighted_means(const StructureFilter& filter, const WindowBatch& batch, Lab (&out)[WindowBatch::lanes]) {
    __m128d w_sum[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    __m128d l_sum[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    __m128d a_sum[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    __m128d b_sum[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    __m128d alpha_sum[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    for (std::size_t k = 0; k < filter.cells; ++k) {
        const __m128 member = _mm_load_ps(batch.member[k]);
        const bool every_lane = _mm_movemask_ps(member) == 0xf;
        const __m128 w4 = _mm_load_ps(batch.weight[k]);
        const __m128 l4 = _mm_load_ps(batch.L[k]);
        const __m128 a4 = _mm_load_ps(batch.a[k]);
        const __m128 b4 = _mm_load_ps(batch.b[k]);
        const __m128 alpha4 = _mm_load_ps(batch.alpha[k]);
        for (std::size_t h = 0; h < 2; ++h) {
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
        const __m128d divisor = _mm_max_pd(_mm_set1_pd(1e-15), w_sum[h]);
        alignas(16) float L[4], a[4], b[4], alpha[4];
        _mm_store_ps(L, _mm_cvtpd_ps(_mm_div_pd(l_sum[h], divisor)));
        _mm_store_ps(a, _mm_cvtpd_ps(_mm_div_pd(a_sum[h], divisor)));
        _mm_store_ps(b, _mm_cvtpd_ps(_mm_div_pd(b_sum[h], divisor)));
        _mm_store_ps(alpha, _mm_cvtpd_ps(_mm_div_pd(alpha_sum[h], divisor)));
        for (std::size_t j = 0; j < 2; ++j) out[2 * h + j] = Lab{L[j], a[j], b[j], alpha[j]};
    }
}

// The same sums with all four lanes in one vector.
__attribute__((target("avx2"))) void weighted_means_avx2(const StructureFilter& filter, const WindowBatch& batch,
                                                         Lab (&out)[WindowBatch::lanes]) {
    __m256d w_sum = _mm256_setzero_pd();
    __m256d l_sum = _mm256_setzero_pd();
    __m256d a_sum = _mm256_setzero_pd();
    __m256d b_sum = _mm256_setzero_pd();
    __m256d alpha_sum = _mm256_setzero_pd();
    for (std::size_t k = 0; k < filter.cells; ++k) {
        const __m128 member = _mm_load_ps(batch.member[k]);
        const __m256d w = _mm256_cvtps_pd(_mm_load_ps(batch.weight[k]));
        const __m256d next_w = _mm256_add_pd(w_sum, w);
        const __m256d next_l = _mm256_add_pd(l_sum, _mm256_mul_pd(w, _mm256_cvtps_pd(_mm_load_ps(batch.L[k]))));
        const __m256d next_a = _mm256_add_pd(a_sum, _mm256_mul_pd(w, _mm256_cvtps_pd(_mm_load_ps(batch.a[k]))));
        const __m256d next_b = _mm256_add_pd(b_sum, _mm256_mul_pd(w, _mm256_cvtps_pd(_mm_load_ps(batch.b[k]))));
        const __m256d next_alpha =
            _mm256_add_pd(alpha_sum, _mm256_mul_pd(w, _mm256_cvtps_pd(_mm_load_ps(batch.alpha[k]))));
        if (_mm_movemask_ps(member) == 0xf) {
            w_sum = next_w;
            l_sum = next_l;
            a_sum = next_a;
            b_sum = next_b;
            alpha_sum = next_alpha;
        } else {
            const __m256d take = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(member)));
            w_sum = _mm256_blendv_pd(w_sum, next_w, take);
            l_sum = _mm256_blendv_pd(l_sum, next_l, take);
            a_sum = _mm256_blendv_pd(a_sum, next_a, take);
            b_sum = _mm256_blendv_pd(b_sum, next_b, take);
            alpha_sum = _mm256_blendv_pd(alpha_sum, next_alpha, take);
        }
    }
    const __m256d divisor = _mm256_max_pd(_mm256_set1_pd(1e-15), w_sum);
    __m128 L = _mm256_cvtpd_ps(_mm256_div_pd(l_sum, divisor));
    __m128 a = _mm256_cvtpd_ps(_mm256_div_pd(a_sum, divisor));
    __m128 b = _mm256_cvtpd_ps(_mm256_div_pd(b_sum, divisor));
    __m128 alpha = _mm256_cvtpd_ps(_mm256_div_pd(alpha_sum, divisor));
    _MM_TRANSPOSE4_PS(L, a, b, alpha);
    _mm_storeu_ps(&out[0].L, L);
    _mm_storeu_ps(&out[1].L, a);
    _mm_storeu_ps(&out[2].L, b);
    _mm_storeu_ps(&out[3].L, alpha);
}

// Exponentials and means of one batch; only the first `used` lanes are stored.
void finish_batch(const StructureFilter& filter, WindowBatch& batch, std::size_t used, bool wide, Lab* out) {
    float* const exponents = &batch.weight[0][0];
    const std::size_t count = filter.cells * WindowBatch::lanes;
    Lab means[WindowBatch::lanes];
    if (wide) {
        fast_exp::exponentials(exponents, count);
        weighted_means_avx2(filter, batch, means);
    } else {
        for (std::size_t i = 0; i < count; ++i) exponents[i] = std::exp(exponents[i]);
        weighted_means(filter, batch, means);
    }
    for (std::size_t lane = 0; lane < used; ++lane) out[lane] = means[lane];
}

// The window cells of eight samples side by side, as WindowBatch, for the AVX-512 sums.
struct WindowBatch8 {
    static constexpr std::size_t lanes = 8;
    alignas(32) float weight[max_window][lanes];
    alignas(32) float L[max_window][lanes];
    alignas(32) float a[max_window][lanes];
    alignas(32) float b[max_window][lanes];
    alignas(32) float alpha[max_window][lanes];
    alignas(32) float member[max_window][lanes];
};

// Cells of lanes j and j + 4 in the low and high halves.
__attribute__((target("avx2"))) inline __m256 load_cell_pair(const Lab& low, const Lab& high) {
    return _mm256_set_m128(_mm_loadu_ps(&high.L), _mm_loadu_ps(&low.L));
}

// Four registers of cell pairs turned into the channels of eight lanes, as _MM_TRANSPOSE4_PS in
// each half.
__attribute__((target("avx2"))) inline void transpose_pairs(__m256& r0, __m256& r1, __m256& r2, __m256& r3) {
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
    const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
    r0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    r1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    r2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    r3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// collect_windows for eight samples.
template <int r>
__attribute__((target("avx2"))) void collect_windows8(const StructureFilter& filter, const std::int64_t* x,
                                                      const std::int64_t* y, WindowBatch8& batch) {
    constexpr std::size_t lanes = WindowBatch8::lanes;
    constexpr int side = 2 * r + 1;
    const std::int64_t last_x = filter.width - 1;
    const std::int64_t last_y = filter.height - 1;
    const Lab* rows[lanes][side];
    std::int64_t columns[lanes][side];
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        for (int d = 0; d < side; ++d) {
            rows[lane][d] =
                filter.lattice + std::min(std::max<std::int64_t>(y[lane] + d - r, 0), last_y) * filter.width;
            columns[lane][d] = std::min(std::max<std::int64_t>(x[lane] + d - r, 0), last_x);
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
    const __m256 opaque_limit = _mm256_set1_ps(opaque_alpha);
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
            const __m256 dl = _mm256_sub_ps(cell_L, centre_L);
            const __m256 da = _mm256_sub_ps(cell_a, centre_a);
            const __m256 db = _mm256_sub_ps(cell_b, centre_b);
            const __m256 distance =
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dl, dl), _mm256_mul_ps(da, da)), _mm256_mul_ps(db, db));
            _mm256_store_ps(batch.weight[k],
                            _mm256_sub_ps(_mm256_set1_ps(filter.spatial[k]), _mm256_mul_ps(distance, range)));
            _mm256_store_ps(batch.L[k], cell_L);
            _mm256_store_ps(batch.a[k], cell_a);
            _mm256_store_ps(batch.b[k], cell_b);
            _mm256_store_ps(batch.alpha[k], cell_alpha);
            _mm256_store_ps(
                batch.member[k],
                _mm256_xor_ps(_mm256_xor_ps(_mm256_cmp_ps(cell_alpha, opaque_limit, _CMP_GT_OS), centre_opaque),
                              all_set));
        }
    }
}

// The sums of weighted_means_avx2 for eight lanes in one register.
__attribute__((target("avx2,avx512f"))) void weighted_means_avx512(const StructureFilter& filter,
                                                                   const WindowBatch8& batch,
                                                                   Lab (&out)[WindowBatch8::lanes]) {
    __m512d w_sum = _mm512_setzero_pd();
    __m512d l_sum = _mm512_setzero_pd();
    __m512d a_sum = _mm512_setzero_pd();
    __m512d b_sum = _mm512_setzero_pd();
    __m512d alpha_sum = _mm512_setzero_pd();
    for (std::size_t k = 0; k < filter.cells; ++k) {
        const auto take = static_cast<__mmask8>(_mm256_movemask_ps(_mm256_load_ps(batch.member[k])));
        const __m512d w = _mm512_cvtps_pd(_mm256_load_ps(batch.weight[k]));
        const __m512d next_w = _mm512_add_pd(w_sum, w);
        const __m512d next_l = _mm512_add_pd(l_sum, _mm512_mul_pd(w, _mm512_cvtps_pd(_mm256_load_ps(batch.L[k]))));
        const __m512d next_a = _mm512_add_pd(a_sum, _mm512_mul_pd(w, _mm512_cvtps_pd(_mm256_load_ps(batch.a[k]))));
        const __m512d next_b = _mm512_add_pd(b_sum, _mm512_mul_pd(w, _mm512_cvtps_pd(_mm256_load_ps(batch.b[k]))));
        const __m512d next_alpha =
            _mm512_add_pd(alpha_sum, _mm512_mul_pd(w, _mm512_cvtps_pd(_mm256_load_ps(batch.alpha[k]))));
        w_sum = _mm512_mask_mov_pd(w_sum, take, next_w);
        l_sum = _mm512_mask_mov_pd(l_sum, take, next_l);
        a_sum = _mm512_mask_mov_pd(a_sum, take, next_a);
        b_sum = _mm512_mask_mov_pd(b_sum, take, next_b);
        alpha_sum = _mm512_mask_mov_pd(alpha_sum, take, next_alpha);
    }
    const __m512d divisor = _mm512_max_pd(_mm512_set1_pd(1e-15), w_sum);
    alignas(32) float L[8], a[8], b[8], alpha[8];
    _mm256_store_ps(L, _mm512_cvtpd_ps(_mm512_div_pd(l_sum, divisor)));
    _mm256_store_ps(a, _mm512_cvtpd_ps(_mm512_div_pd(a_sum, divisor)));
    _mm256_store_ps(b, _mm512_cvtpd_ps(_mm512_div_pd(b_sum, divisor)));
    _mm256_store_ps(alpha, _mm512_cvtpd_ps(_mm512_div_pd(alpha_sum, divisor)));
    for (std::size_t j = 0; j < 8; ++j) out[j] = Lab{L[j], a[j], b[j], alpha[j]};
}

// Exponentials and means of one batch of eight; only the first `used` lanes are stored.
void finish_batch8(const StructureFilter& filter, WindowBatch8& batch, std::size_t used, Lab* out) {
    fast_exp::exponentials8(&batch.weight[0][0], filter.cells * WindowBatch8::lanes);
    Lab means[WindowBatch8::lanes];
    weighted_means_avx512(filter, batch, means);
    for (std::size_t lane = 0; lane < used; ++lane) out[lane] = means[lane];
}

bool avx512_available() {
    static const bool available = __builtin_cpu_supports("avx512f");
    return available && vectors_allow(vector_avx512);
}

}  // namespace

void Engine::Impl::fill_samples() {
    const std::uint64_t total = static_cast<std::uint64_t>(lattice_width) * lattice_height;
    const std::uint64_t n = std::min<std::uint64_t>(config.palette_samples, total);
    samples.resize(n);
    sample_detail.resize(n);
    sample_weights.resize(n);
    sample_labels.resize(n);
    sample_bins.resize(n);
    if (n == 0) return;

    const std::uint32_t lw = lattice_width;
    const std::uint32_t lh = lattice_height;
    const std::uint64_t offset = mix64((static_cast<std::uint64_t>(lw) << 32) | lh) % total;
    const int radius = static_cast<int>(config.structure_radius);
    const float threshold = config.structure_threshold;
    const bool filtered = radius > 0 && threshold > 0.0f;

    // Structure filter factors; a threshold so small that its square vanishes keeps the range factor finite.
    StructureFilter filter;
    if (filtered) {
        const float sigma = std::max(0.5f, 0.65f * static_cast<float>(radius));
        const float spatial_factor = 0.5f / (sigma * sigma);
        float range_factor = 0.5f / (threshold * threshold);
        if (!(range_factor <= FLT_MAX)) range_factor = FLT_MAX;
        filter.lattice = lattice.data();
        filter.width = lw;
        filter.height = lh;
        filter.cells = static_cast<std::size_t>((2 * radius + 1) * (2 * radius + 1));
        filter.range_factor = range_factor;
        std::size_t at = 0;
        for (int dy = -radius; dy <= radius; ++dy)
            for (int dx = -radius; dx <= radius; ++dx)
                filter.spatial[at++] = -(static_cast<float>(dx * dx + dy * dy) * spatial_factor);
    }
    const bool wide = wide_samples && fast_exponentials();
    using Collect = void (*)(const StructureFilter&, const std::int64_t(&)[WindowBatch::lanes],
                             const std::int64_t(&)[WindowBatch::lanes], WindowBatch&);
    constexpr Collect collectors[max_radius] = {collect_windows<1>, collect_windows<2>, collect_windows<3>,
                                                collect_windows<4>};
    const Collect collect = filtered ? collectors[radius - 1] : nullptr;

    // Eight samples side by side where the processor has AVX-512.
    using Collect8 = void (*)(const StructureFilter&, const std::int64_t*, const std::int64_t*, WindowBatch8&);
    constexpr Collect8 collectors8[max_radius] = {collect_windows8<1>, collect_windows8<2>, collect_windows8<3>,
                                                  collect_windows8<4>};
    const bool eight = filtered && wide && avx512_available();
    const Collect8 collect8 = eight ? collectors8[radius - 1] : nullptr;
    const std::size_t lanes = eight ? WindowBatch8::lanes : WindowBatch::lanes;

    WindowBatch batch;
    WindowBatch8 batch8;
    std::int64_t batch_x[WindowBatch8::lanes] = {};
    std::int64_t batch_y[WindowBatch8::lanes] = {};
    std::int64_t(&batch_x4)[WindowBatch::lanes] = *reinterpret_cast<std::int64_t(*)[WindowBatch::lanes]>(batch_x);
    std::int64_t(&batch_y4)[WindowBatch::lanes] = *reinterpret_cast<std::int64_t(*)[WindowBatch::lanes]>(batch_y);
    std::size_t batched = 0;
    SampleWalk walk(lw, lh, n, offset);
    for (std::uint64_t i = 0; i < n; ++i, walk.advance()) {
        const std::uint64_t cell = walk.cell();
        const std::uint32_t x = walk.x();
        const std::uint32_t y = walk.y();
        const Lab& c = lattice[cell];
        const Lab& right = lattice[cell - x + std::min<std::uint32_t>(x + 1, lw - 1)];
        const Lab& down = lattice[static_cast<std::uint64_t>(std::min<std::uint32_t>(y + 1, lh - 1)) * lw + x];

        if (!filtered) {
            samples[i] = c;
        } else {
            // Bilateral mean of the window, four or eight samples side by side; a short last batch repeats
            // its first sample in the unused lanes.
            batch_x[batched] = x;
            batch_y[batched] = y;
            if (++batched == lanes || i + 1 == n) {
                for (std::size_t lane = batched; lane < lanes; ++lane) {
                    batch_x[lane] = batch_x[0];
                    batch_y[lane] = batch_y[0];
                }
                if (eight) {
                    collect8(filter, batch_x, batch_y, batch8);
                    finish_batch8(filter, batch8, batched, &samples[i + 1 - batched]);
                } else {
                    collect(filter, batch_x4, batch_y4, batch);
                    finish_batch(filter, batch, batched, wide, &samples[i + 1 - batched]);
                }
                batched = 0;
            }
        }

        // Detail comes from the raw cells, never from the filtered value.
        sample_detail[i] =
            (abs_gap(c.L, right.L) + abs_gap(c.L, down.L)) +
            0.5f * (((abs_gap(c.a, right.a) + abs_gap(c.b, right.b)) + abs_gap(c.a, down.a)) + abs_gap(c.b, down.b));
    }

    if (wide_samples && avx512_available() && __builtin_cpu_supports("avx512dq")) {
        histogram_bins_avx512(samples.data(), n, sample_bins.data());
    } else if (wide_samples && __builtin_cpu_supports("avx2") && vectors_allow(vector_avx2)) {
        histogram_bins_avx2(samples.data(), n, sample_bins.data());
    } else {
        for (std::uint64_t i = 0; i < n; ++i) sample_bins[i] = static_cast<std::uint16_t>(histogram_bin(samples[i]));
    }
    std::array<std::uint32_t, histogram_bins> histogram{};
    for (std::uint64_t i = 0; i < n; ++i) ++histogram[sample_bins[i]];

    // Detail normaliser: the value of rank (9n - 9) / 10.
    detail_ranks.assign(sample_detail.begin(), sample_detail.end());
    const std::uint64_t rank = (9 * n - 9) / 10;
    std::nth_element(detail_ranks.begin(), detail_ranks.begin() + static_cast<std::ptrdiff_t>(rank),
                     detail_ranks.end());
    const float normaliser = std::max(detail_ranks[rank], detail_floor);

    // Population factor of each bin, computed once per populated bin.
    std::array<float, histogram_bins> population{};
    const float exponent = config.population_exponent - 1.0f;
    const float priority = config.detail_priority;
    double weight_sum = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::size_t bin = sample_bins[i];
        if (population[bin] == 0.0f) population[bin] = std::pow(static_cast<float>(histogram[bin]), exponent);
        const float ratio = std::min(std::max(sample_detail[i] / normaliser, 0.0f), max_detail_ratio);
        const float w = (ratio * priority + 1.0f) * population[bin];
        sample_weights[i] = w;
        weight_sum += static_cast<double>(w);
    }
    const float scale = static_cast<float>(static_cast<double>(n) / std::max(weight_sum, 1e-12));
    for (float& w : sample_weights) w = std::min(std::max(w * scale, min_weight), max_weight);
}

}  // namespace qvl
