// Lattice sampling and colour conversion: the sRGB decode table, sampling a frame at the centre of
// every lattice cell into OKLab (skipping cells whose raw pixel is unchanged), and turning an OKLab
// colour back into a displayable palette entry.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#define QVL_SAMPLING_AVX2 1
#include "engine/x86/intrinsics.hpp"
#endif

#include "engine/engine_impl.hpp"

namespace qvl {

namespace {

// sRGB transfer function, 8-bit code to linear light (the values of Impl::srgb_to_linear).
float srgb_decode(std::uint32_t code) {
    const float c = static_cast<float>(code) / 255.0f;
    if (c <= 0.04045f) return c / 12.92f;
    return std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// sRGB transfer function, linear light to encoded 0..1; 1 or more and NaN encode as full scale.
float srgb_encode(float v) {
    constexpr float inverse_gamma = 0.41666666f;
    if (!(v < 1.0f)) return 1.055f * std::pow(1.0f, inverse_gamma) - 0.055f;
    if (v <= 0.0f) return 0.0f;
    if (v <= 0.0031308f) return 12.92f * v;
    return 1.055f * std::pow(v, inverse_gamma) - 0.055f;
}

// Cube root of max(v, 0), correctly rounded to single precision for every positive float: a guess
// from the exponent bits (about 5 bits) and two Halley steps in double (about 45 bits). A negative
// or non-numeric value gives 0.
inline float cube_root(float v) {
    if (!(v > 0.0f)) return 0.0f;
    if (v == std::numeric_limits<float>::infinity()) return v;
    double scale = 1.0;
    if (v < std::numeric_limits<float>::min()) {
        // Subnormal: bring into the normal range first; 2^24 scales the root by 2^8.
        v *= 16777216.0f;
        scale = 1.0 / 256.0;
    }
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // Dividing the biased exponent by three, with the bias put back: (127 - 127/3 - 0.033) * 2^23.
    bits = bits / 3 + 709958130u;
    float guess;
    std::memcpy(&guess, &bits, sizeof guess);
    const double x = v;
    double t = guess;
    double t3 = t * t * t;
    t = t * (x + x + t3) / (x + t3 + t3);
    t3 = t * t * t;
    t = t * (x + x + t3) / (x + t3 + t3);
    return static_cast<float>(t * scale);
}

// Linear sRGB to OKLab (the published forward matrices and the cube-root step).
inline Lab linear_to_oklab(float r, float g, float b, float alpha) {
    const float l = 0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b;
    const float m = 0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b;
    const float s = 0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b;
    const float lc = cube_root(l);
    const float mc = cube_root(m);
    const float sc = cube_root(s);
    Lab out;
    out.L = 0.2104542553f * lc + 0.7936177850f * mc - 0.0040720468f * sc;
    out.a = 1.9779984951f * lc - 2.4285922050f * mc + 0.4505937099f * sc;
    out.b = 0.0259040371f * lc + 0.7827717662f * mc - 0.8086757660f * sc;
    out.alpha = alpha;
    return out;
}

#if defined(__SSE2__)
// Cube roots of four lanes, each within [2^-90, 2^80]: the same exponent guess (the division by
// three done in float, which is exact enough for a guess), one Halley step in single precision to
// about 15 bits, where nothing can overflow or underflow in that range, then one in double. Every
// result is correctly rounded, as with cube_root.
inline __m128 cube_root_lanes(__m128 x) {
    const __m128 third = _mm_mul_ps(_mm_cvtepi32_ps(_mm_castps_si128(x)), _mm_set1_ps(1.0f / 3.0f));
    __m128 t = _mm_castsi128_ps(_mm_add_epi32(_mm_cvttps_epi32(third), _mm_set1_epi32(709958130)));
    const __m128 t3 = _mm_mul_ps(_mm_mul_ps(t, t), t);
    t = _mm_div_ps(_mm_mul_ps(t, _mm_add_ps(_mm_add_ps(x, x), t3)), _mm_add_ps(_mm_add_ps(x, t3), t3));
    const auto halley = [](__m128d root, __m128d value) {
        const __m128d cube = _mm_mul_pd(_mm_mul_pd(root, root), root);
        return _mm_div_pd(_mm_mul_pd(root, _mm_add_pd(_mm_add_pd(value, value), cube)),
                          _mm_add_pd(_mm_add_pd(value, cube), cube));
    };
    const __m128d low = halley(_mm_cvtps_pd(t), _mm_cvtps_pd(x));
    const __m128d high = halley(_mm_cvtps_pd(_mm_movehl_ps(t, t)), _mm_cvtps_pd(_mm_movehl_ps(x, x)));
    return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
}

// cube_root of four lanes at once. Lanes at 0 or below give 0 (they compute the root of 1, which
// keeps subnormal arithmetic out of the way); a positive lane outside the vector range, never
// produced by colours in 0..1, sends all four through the scalar root.
inline __m128 cube_root4(__m128 x) {
    const __m128 in_range = _mm_and_ps(_mm_cmpge_ps(x, _mm_set1_ps(0x1p-90f)), _mm_cmple_ps(x, _mm_set1_ps(0x1p80f)));
    const __m128 not_positive = _mm_cmpngt_ps(x, _mm_setzero_ps());
    if (_mm_movemask_ps(_mm_or_ps(in_range, not_positive)) != 0xF) {
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, x);
        for (float& v : lanes) v = cube_root(v);
        return _mm_load_ps(lanes);
    }
    const __m128 safe = _mm_or_ps(_mm_and_ps(in_range, x), _mm_andnot_ps(in_range, _mm_set1_ps(1.0f)));
    return _mm_and_ps(cube_root_lanes(safe), in_range);
}

// c0 * x + c1 * y + c2 * z in four lanes, summed left to right as the scalar code does.
inline __m128 combine(float c0, __m128 x, float c1, __m128 y, float c2, __m128 z) {
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(c0), x), _mm_mul_ps(_mm_set1_ps(c1), y)),
                      _mm_mul_ps(_mm_set1_ps(c2), z));
}
#endif

// Cells waiting for their OKLab values. Gathering them lets the conversion run on four cells at a
// time, with the same single-precision operations in the same order as linear_to_oklab.
class ConversionBatch {
public:
    explicit ConversionBatch(Lab* lattice) : lattice_(lattice) {}
    ConversionBatch(const ConversionBatch&) = delete;
    ConversionBatch& operator=(const ConversionBatch&) = delete;
    ~ConversionBatch() { flush(); }

    void add(std::size_t cell, float r, float g, float b, float alpha) {
        cell_[count_] = cell;
        r_[count_] = r;
        g_[count_] = g;
        b_[count_] = b;
        alpha_[count_] = alpha;
        if (++count_ == capacity) flush();
    }

    void flush() {
#if defined(__SSE2__)
        for (std::size_t i = count_; i % 4 != 0; ++i) r_[i] = g_[i] = b_[i] = alpha_[i] = 0.0f;
        for (std::size_t i = 0; i < count_; i += 4) {
            const __m128 r = _mm_load_ps(r_ + i);
            const __m128 g = _mm_load_ps(g_ + i);
            const __m128 b = _mm_load_ps(b_ + i);
            const __m128 lc = cube_root4(combine(0.4122214708f, r, 0.5363325363f, g, 0.0514459929f, b));
            const __m128 mc = cube_root4(combine(0.2119034982f, r, 0.6806995451f, g, 0.1073969566f, b));
            const __m128 sc = cube_root4(combine(0.0883024619f, r, 0.2817188376f, g, 0.6299787005f, b));
            __m128 L = combine(0.2104542553f, lc, 0.7936177850f, mc, -0.0040720468f, sc);
            __m128 A = combine(1.9779984951f, lc, -2.4285922050f, mc, 0.4505937099f, sc);
            __m128 B = combine(0.0259040371f, lc, 0.7827717662f, mc, -0.8086757660f, sc);
            __m128 alpha = _mm_load_ps(alpha_ + i);
            _MM_TRANSPOSE4_PS(L, A, B, alpha);
            const __m128 cells[4] = {L, A, B, alpha};
            const std::size_t lanes = count_ - i < 4 ? count_ - i : 4;
            for (std::size_t k = 0; k < lanes; ++k) {
                alignas(16) float lab[4];
                _mm_store_ps(lab, cells[k]);
                Lab& out = lattice_[cell_[i + k]];
                out.L = lab[0];
                out.a = lab[1];
                out.b = lab[2];
                out.alpha = lab[3];
            }
        }
#else
        for (std::size_t i = 0; i < count_; ++i) lattice_[cell_[i]] = linear_to_oklab(r_[i], g_[i], b_[i], alpha_[i]);
#endif
        count_ = 0;
    }

private:
    static constexpr std::size_t capacity = 64;
    Lab* lattice_;
    std::size_t count_ = 0;
    std::size_t cell_[capacity];
    alignas(16) float r_[capacity];
    alignas(16) float g_[capacity];
    alignas(16) float b_[capacity];
    alignas(16) float alpha_[capacity];
};

struct LinearRgb {
    float r;
    float g;
    float b;
};

// OKLab to linear sRGB (the published inverse matrices).
LinearRgb oklab_to_linear(float L, float a, float b) {
    const float lc = L + 0.3963377774f * a + 0.2158037573f * b;
    const float mc = L - 0.1055613458f * a - 0.0638541728f * b;
    const float sc = L - 0.0894841775f * a - 1.2914855480f * b;
    const float l = lc * lc * lc;
    const float m = mc * mc * mc;
    const float s = sc * sc * sc;
    return {4.0767416621f * l - 3.3077115913f * m + 0.2309699292f * s,
            -1.2684380046f * l + 2.6097574011f * m - 0.3413193965f * s,
            -0.0041960863f * l - 0.7034186147f * m + 1.7076147010f * s};
}

bool in_unit(float v) { return v >= 0.0f && v <= 1.0f; }

// Red, then green, then blue must lie in 0..1; NaN is out of gamut.
bool in_gamut(const LinearRgb& c) { return in_unit(c.r) && in_unit(c.g) && in_unit(c.b); }

// Clamps into 0..1; NaN becomes 1.
float clamp_unit(float v) {
    if (std::isnan(v)) return 1.0f;
    if (v < 0.0f) return 0.0f;
    return v > 1.0f ? 1.0f : v;
}

constexpr std::uint32_t chroma_steps = 14;
constexpr float grey_chroma = 1e-8f;

// BT.709 decoding tables for one range, indexed by the 8-bit code. Each entry is the exact value of
// the per-pixel expression it replaces, so a cell costs additions only.
struct YuvTables {
    std::array<float, 256> luma{};          // y, clamped to 0..1
    std::array<float, 256> red_from_v{};    // 1.5748 cr
    std::array<float, 256> green_from_u{};  // 0.187324 cb
    std::array<float, 256> green_from_v{};  // 0.468124 cr
    std::array<float, 256> blue_from_u{};   // 1.8556 cb
};

constexpr YuvTables make_yuv_tables(bool full_range) {
    YuvTables t;
    const float d = full_range ? 255.0f : 224.0f;
    for (int i = 0; i < 256; ++i) {
        const float code = static_cast<float>(i);
        float y = full_range ? code / 255.0f : (code - 16.0f) / 219.0f;
        y = y < 0.0f ? 0.0f : (y >= 1.0f ? 1.0f : y);
        const float c = (code - 128.0f) / d;
        t.luma[i] = y;
        t.red_from_v[i] = 1.5748f * c;
        t.green_from_u[i] = 0.187324f * c;
        t.green_from_v[i] = 0.468124f * c;
        t.blue_from_u[i] = 1.8556f * c;
    }
    return t;
}

constexpr YuvTables limited_range_tables = make_yuv_tables(false);
constexpr YuvTables full_range_tables = make_yuv_tables(true);

// alpha = byte / 255 for every byte.
constexpr std::array<float, 256> make_alpha_table() {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = static_cast<float>(i) / 255.0f;
    return t;
}

constexpr std::array<float, 256> alpha_of_byte = make_alpha_table();

// 8-bit codes of the three encoded BT.709 channels: each clamped to 0..1 (NaN to 1), scaled and
// rounded. Equal to byte(v * 255) of the clamped value, computed without branches since the scaled
// value lies in 0..255.
struct EncodedCodes {
    std::uint32_t red;
    std::uint32_t green;
    std::uint32_t blue;
};

#if defined(__SSE2__)
inline EncodedCodes encoded_codes(float red, float green, float blue) {
    const __m128 unit = _mm_max_ps(_mm_min_ps(_mm_set_ps(0.0f, blue, green, red), _mm_set1_ps(1.0f)), _mm_setzero_ps());
    const __m128 scaled = _mm_mul_ps(unit, _mm_set1_ps(255.0f));
    const __m128i whole = _mm_cvttps_epi32(scaled);
    const __m128 fraction = _mm_sub_ps(scaled, _mm_cvtepi32_ps(whole));
    // The comparison mask is -1 where the fraction reaches one half.
    const __m128i rounded = _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(fraction, _mm_set1_ps(0.5f))));
    alignas(16) std::uint32_t codes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(codes), rounded);
    return {codes[0], codes[1], codes[2]};
}
#else
inline std::uint32_t encoded_code(float v) {
    const float upper = v < 1.0f ? v : 1.0f;
    return byte((upper > 0.0f ? upper : 0.0f) * 255.0f);
}

inline EncodedCodes encoded_codes(float red, float green, float blue) {
    return {encoded_code(red), encoded_code(green), encoded_code(blue)};
}
#endif

// Cell-centre positions min(floor(size * (2i + 1) / (2n)), size - 1) for i = 0, 1, ..., stepped
// as a quotient and remainder so that nothing overflows for any 32-bit size and count.
class CentreSteps {
public:
    CentreSteps(std::uint32_t size, std::uint32_t count)
        : size_(size),
          denominator_(2 * std::uint64_t{count}),
          step_quotient_(2 * std::uint64_t{size} / denominator_),
          step_remainder_(2 * std::uint64_t{size} % denominator_),
          quotient_(size / denominator_),
          remainder_(size % denominator_) {}

    std::uint32_t next() {
        const std::uint64_t last = size_ - 1;
        const std::uint32_t position = static_cast<std::uint32_t>(quotient_ < last ? quotient_ : last);
        quotient_ += step_quotient_;
        remainder_ += step_remainder_;
        if (remainder_ >= denominator_) {
            remainder_ -= denominator_;
            ++quotient_;
        }
        return position;
    }

private:
    std::uint64_t size_;
    std::uint64_t denominator_;
    std::uint64_t step_quotient_;
    std::uint64_t step_remainder_;
    std::uint64_t quotient_;
    std::uint64_t remainder_;
};

constexpr std::uint64_t format_key(PixelFormat format) {
    return std::uint64_t{static_cast<std::uint8_t>(format)} << 32;
}

// The lattice row of one frame row: index of its first cell, the keys, the running count of
// conversions and the batch that converts them.
struct CellRow {
    std::size_t first;
    std::uint64_t* keys;
    std::uint32_t converted;
    ConversionBatch& batch;
};

// Cells `begin` to `width` - 1 of one row of RGBA or BGRA pixels.
template <bool swap_red_blue>
void sample_packed_row(const std::uint8_t* row, const std::uint32_t* columns, std::uint32_t begin, std::uint32_t width,
                       const std::array<float, 256>& decode, CellRow& out) {
    constexpr std::uint64_t code = format_key(swap_red_blue ? PixelFormat::bgra : PixelFormat::rgba);
    for (std::uint32_t x = begin; x < width; ++x) {
        const std::uint8_t* p = row + 4 * std::size_t{columns[x]};
        const std::uint64_t key =
            (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24) |
            code;
        if (key == out.keys[x]) continue;
        const float red = decode[swap_red_blue ? p[2] : p[0]];
        const float blue = decode[swap_red_blue ? p[0] : p[2]];
        out.batch.add(out.first + x, red, decode[p[1]], blue, alpha_of_byte[p[3]]);
        out.keys[x] = key;
        ++out.converted;
    }
}

// Cells `begin` to `width` - 1 of one row of YUV pixels. U and V are at u_row[offset] and
// v_row[offset], with offset the chroma column times the sample pitch (2 for interleaved NV12, 1 for
// I420).
template <std::size_t chroma_pitch>
void sample_yuv_row(const std::uint8_t* luma_row, const std::uint8_t* u_row, const std::uint8_t* v_row,
                    const std::uint32_t* columns, std::uint32_t begin, std::uint32_t width, std::uint64_t code,
                    const YuvTables& yuv, const std::array<float, 256>& decode, CellRow& out) {
    for (std::uint32_t x = begin; x < width; ++x) {
        const std::uint32_t sx = columns[x];
        const std::size_t chroma = chroma_pitch * std::size_t{sx >> 1};
        const std::uint32_t Y = luma_row[sx];
        const std::uint32_t U = u_row[chroma];
        const std::uint32_t V = v_row[chroma];
        const std::uint64_t key = (Y | U << 8 | V << 16) | code;
        if (key == out.keys[x]) continue;
        const float y = yuv.luma[Y];
        const float red = y + yuv.red_from_v[V];
        const float green = y - yuv.green_from_u[U] - yuv.green_from_v[V];
        const float blue = y + yuv.blue_from_u[U];
        const EncodedCodes codes = encoded_codes(red, green, blue);
        out.batch.add(out.first + x, decode[codes.red], decode[codes.green], decode[codes.blue], 1.0f);
        out.keys[x] = key;
        ++out.converted;
    }
}

const std::uint8_t* plane_row(const std::uint8_t* plane, std::uint32_t row, std::int64_t stride) {
    return plane + static_cast<std::int64_t>(row) * stride;
}

#if defined(QVL_SAMPLING_AVX2)
// Eight cells at a time with AVX2: the raw pixels are gathered, keys compared eight at a time, and a
// group with any changed cell is converted as a whole (a cell's Lab depends only on its key, but
// unchanged cells keep their stored values). The cube root is division-free and correctly rounded,
// so it gives exactly the results of cube_root.

// Reciprocal cube root from the exponent bits (bias - bits / 3), and a first Newton step with
// constants fitted to that guess, y (k1 - k2 x y^3), which leaves it within 1.1e-3.
constexpr std::int32_t reciprocal_root_bias = 0x549e8000;
constexpr float first_step_offset = 1.358935774f;
constexpr float first_step_scale = 0.35855f;

// Whether m^3 < x, decided exactly. m is the midpoint of two neighbouring floats (at most 25
// significant bits) and m^3 lies within a factor of two of x: m^2 is exact, its upper 26 bits times
// m and its lower bits times m are exact products, and the first differs from x by an exact amount.
bool cube_below(double m, double x) {
    const double square = m * m;
    std::uint64_t bits;
    std::memcpy(&bits, &square, sizeof bits);
    bits &= ~((std::uint64_t{1} << 27) - 1);
    double upper;
    std::memcpy(&upper, &bits, sizeof upper);
    const double lower = square - upper;
    return upper * m - x < -(lower * m);
}

// The correctly rounded cube root of x when f is within one unit of it: the neighbour above or
// below when the exact root passes the midpoint between f and that neighbour.
float settle_root(float x, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    const std::uint32_t neighbour_bits[2] = {bits + 1, bits - 1};
    float above;
    float below;
    std::memcpy(&above, &neighbour_bits[0], sizeof above);
    std::memcpy(&below, &neighbour_bits[1], sizeof below);
    const double value = x;
    if (cube_below((static_cast<double>(f) + static_cast<double>(above)) * 0.5, value)) return above;
    if (!cube_below((static_cast<double>(f) + static_cast<double>(below)) * 0.5, value)) return below;
    return f;
}

__attribute__((target("avx2"))) __m256 settle_roots(__m256 x, __m256 roots, int lanes) {
    alignas(32) float values[8];
    alignas(32) float results[8];
    _mm256_store_ps(values, x);
    _mm256_store_ps(results, roots);
    for (int k = 0; k < 8; ++k) {
        if ((lanes >> k & 1) != 0) results[k] = settle_root(values[k], results[k]);
    }
    return _mm256_load_ps(results);
}

// Four cube roots in double from y, the reciprocal root to within 2.5e-6: t = x y^2 and
// e = 1 - t y, then t (1 - e)^(-2/3) to second order in e, within 2^-50 of the exact root. Gives the float
// rounding and a mask of the lanes whose root lies within 2^-46 of the midpoint between two floats,
// where that rounding is not certain: the 29 bits that the rounding drops are then within 2^6 of
// half their range.
__attribute__((target("avx2"))) inline __m128 rounded_root4(__m128 x, __m128 y, __m256i& uncertain) {
    const __m256d xd = _mm256_cvtps_pd(x);
    const __m256d yd = _mm256_cvtps_pd(y);
    const __m256d xy = _mm256_mul_pd(xd, yd);
    const __m256d t = _mm256_mul_pd(xy, yd);
    const __m256d e = _mm256_sub_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(xy, _mm256_mul_pd(yd, yd)));
    const __m256d series = _mm256_add_pd(_mm256_mul_pd(e, _mm256_set1_pd(5.0 / 9.0)), _mm256_set1_pd(2.0 / 3.0));
    const __m256d root = _mm256_add_pd(t, _mm256_mul_pd(_mm256_mul_pd(t, e), series));
    const __m256i dropped =
        _mm256_and_si256(_mm256_sub_epi64(_mm256_castpd_si256(root), _mm256_set1_epi64x((std::int64_t{1} << 28) - 64)),
                         _mm256_set1_epi64x((std::int64_t{1} << 29) - 1));
    uncertain = _mm256_cmpgt_epi64(_mm256_set1_epi64x(128), dropped);
    return _mm256_cvtpd_ps(root);
}

// Correctly rounded cube roots of `count` registers of lanes within [2^-90, 2^80], each step taken
// for all registers before the next so that their chains overlap: the reciprocal root guessed from
// the exponent bits, two Newton steps in single precision, one second-order step in double, and an
// exact decision for a root next to a rounding boundary.
template <std::size_t count>
__attribute__((target("avx2"))) inline void cube_root_lanes8(__m256 (&x)[count]) {
    __m256 y[count];
    __m256 x_third[count];
    for (std::size_t k = 0; k < count; ++k) {
        const __m256 bits_third =
            _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_castps_si256(x[k])), _mm256_set1_ps(1.0f / 3.0f));
        y[k] = _mm256_castsi256_ps(
            _mm256_sub_epi32(_mm256_set1_epi32(reciprocal_root_bias), _mm256_cvttps_epi32(bits_third)));
        x_third[k] = _mm256_mul_ps(x[k], _mm256_set1_ps(1.0f / 3.0f));
    }
    for (std::size_t k = 0; k < count; ++k) {
        const __m256 x_scaled = _mm256_mul_ps(x[k], _mm256_set1_ps(first_step_scale));
        const __m256 cube = _mm256_mul_ps(_mm256_mul_ps(x_scaled, y[k]), _mm256_mul_ps(y[k], y[k]));
        y[k] = _mm256_mul_ps(y[k], _mm256_sub_ps(_mm256_set1_ps(first_step_offset), cube));
    }
    // y (4/3 - x y^3 / 3), to within 2.5e-6.
    for (std::size_t k = 0; k < count; ++k) {
        const __m256 cube = _mm256_mul_ps(_mm256_mul_ps(x_third[k], y[k]), _mm256_mul_ps(y[k], y[k]));
        y[k] = _mm256_mul_ps(y[k], _mm256_sub_ps(_mm256_set1_ps(4.0f / 3.0f), cube));
    }
    int any_uncertain = 0;
    int uncertain[count];
    for (std::size_t k = 0; k < count; ++k) {
        __m256i low_uncertain;
        __m256i high_uncertain;
        const __m128 low = rounded_root4(_mm256_castps256_ps128(x[k]), _mm256_castps256_ps128(y[k]), low_uncertain);
        const __m128 high =
            rounded_root4(_mm256_extractf128_ps(x[k], 1), _mm256_extractf128_ps(y[k], 1), high_uncertain);
        uncertain[k] = _mm256_movemask_pd(_mm256_castsi256_pd(low_uncertain)) |
                       _mm256_movemask_pd(_mm256_castsi256_pd(high_uncertain)) << 4;
        any_uncertain |= uncertain[k];
        y[k] = _mm256_set_m128(high, low);
    }
    if (any_uncertain != 0) {
        for (std::size_t k = 0; k < count; ++k) {
            if (uncertain[k] != 0) y[k] = settle_roots(x[k], y[k], uncertain[k]);
        }
    }
    for (std::size_t k = 0; k < count; ++k) x[k] = y[k];
}

// cube_root of `count` registers of eight lanes. Lanes at 0 or below give 0; a positive lane
// outside the vector range, never produced by colours in 0..1, sends all lanes through the scalar root.
template <std::size_t count>
__attribute__((target("avx2"))) inline void cube_root8(__m256 (&x)[count]) {
    __m256 in_range[count];
    int covered = 0xFF;
    for (std::size_t k = 0; k < count; ++k) {
        in_range[k] = _mm256_and_ps(_mm256_cmp_ps(x[k], _mm256_set1_ps(0x1p-90f), _CMP_GE_OQ),
                                    _mm256_cmp_ps(x[k], _mm256_set1_ps(0x1p80f), _CMP_LE_OQ));
        const __m256 not_positive = _mm256_cmp_ps(x[k], _mm256_setzero_ps(), _CMP_NGT_UQ);
        covered &= _mm256_movemask_ps(_mm256_or_ps(in_range[k], not_positive));
    }
    if (covered != 0xFF) {
        for (std::size_t k = 0; k < count; ++k) {
            alignas(32) float lanes[8];
            _mm256_store_ps(lanes, x[k]);
            for (float& v : lanes) v = cube_root(v);
            x[k] = _mm256_load_ps(lanes);
        }
        return;
    }
    for (std::size_t k = 0; k < count; ++k) x[k] = _mm256_blendv_ps(_mm256_set1_ps(1.0f), x[k], in_range[k]);
    cube_root_lanes8(x);
    for (std::size_t k = 0; k < count; ++k) x[k] = _mm256_and_ps(x[k], in_range[k]);
}

// c0 * x + c1 * y + c2 * z in eight lanes, summed left to right as the scalar code does.
__attribute__((target("avx2"))) inline __m256 combine8(float c0, __m256 x, float c1, __m256 y, float c2, __m256 z) {
    return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(c0), x), _mm256_mul_ps(_mm256_set1_ps(c1), y)),
                         _mm256_mul_ps(_mm256_set1_ps(c2), z));
}

// Change keys of eight cells: the new keys and a bit per cell whose key differs from the stored one.
struct KeyGroup {
    __m256i low;
    __m256i high;
    unsigned changed;
};

__attribute__((target("avx2"))) inline KeyGroup compare_keys(__m256i raw, __m256i code, const std::uint64_t* keys) {
    KeyGroup k;
    k.low = _mm256_or_si256(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(raw)), code);
    k.high = _mm256_or_si256(_mm256_cvtepu32_epi64(_mm256_extracti128_si256(raw, 1)), code);
    const __m256i same_low = _mm256_cmpeq_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys)), k.low);
    const __m256i same_high =
        _mm256_cmpeq_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + 4)), k.high);
    const unsigned same = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(same_low))) |
                          static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(same_high))) << 4;
    k.changed = ~same & 0xFFu;
    return k;
}

__attribute__((target("avx2"))) inline void store_keys(const KeyGroup& k, std::uint64_t* keys) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(keys), k.low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(keys + 4), k.high);
}

// Eight cells with at least one changed: their linear sRGB colours, alpha, which of them changed, and
// where they go.
struct PendingGroup {
    __m256 r;
    __m256 g;
    __m256 b;
    __m256 alpha;
    unsigned changed;  // a bit per changed cell
    Lab* cells;
};

// Stores the OKLab cells of one group; unchanged cells keep their stored Lab.
__attribute__((target("avx2"))) inline void store_group(const PendingGroup& group, __m256 L, __m256 A, __m256 B) {
    // Eight (L, a, b, alpha) cells, two per register.
    const __m256 la_low = _mm256_unpacklo_ps(L, A);
    const __m256 la_high = _mm256_unpackhi_ps(L, A);
    const __m256 ba_low = _mm256_unpacklo_ps(B, group.alpha);
    const __m256 ba_high = _mm256_unpackhi_ps(B, group.alpha);
    const __m256 c04 = _mm256_shuffle_ps(la_low, ba_low, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 c15 = _mm256_shuffle_ps(la_low, ba_low, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 c26 = _mm256_shuffle_ps(la_high, ba_high, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 c37 = _mm256_shuffle_ps(la_high, ba_high, _MM_SHUFFLE(3, 2, 3, 2));
    __m256 pairs[4] = {_mm256_permute2f128_ps(c04, c15, 0x20), _mm256_permute2f128_ps(c26, c37, 0x20),
                       _mm256_permute2f128_ps(c04, c15, 0x31), _mm256_permute2f128_ps(c26, c37, 0x31)};
    float* out = &group.cells[0].L;
    if (group.changed != 0xFFu) {
        // Register i holds cells 2i and 2i + 1; unchanged cells keep their stored values.
        const __m256i changed = _mm256_set1_epi32(static_cast<int>(group.changed));
        const __m256i first_pair = _mm256_setr_epi32(1, 1, 1, 1, 2, 2, 2, 2);
        for (int i = 0; i < 4; ++i) {
            const __m256i cell_bits = _mm256_slli_epi32(first_pair, 2 * i);
            const __m256i keep = _mm256_cmpeq_epi32(_mm256_and_si256(changed, cell_bits), _mm256_setzero_si256());
            pairs[i] = _mm256_blendv_ps(pairs[i], _mm256_loadu_ps(out + 8 * i), _mm256_castsi256_ps(keep));
        }
    }
    for (int i = 0; i < 4; ++i) _mm256_storeu_ps(out + 8 * i, pairs[i]);
}

// Converts `count` groups to OKLab together, so that their cube roots overlap, and stores them.
template <std::size_t count>
__attribute__((target("avx2"))) inline void convert_groups(const PendingGroup* groups) {
    __m256 lms[3 * count];
    for (std::size_t k = 0; k < count; ++k) {
        const PendingGroup& c = groups[k];
        lms[3 * k] = combine8(0.4122214708f, c.r, 0.5363325363f, c.g, 0.0514459929f, c.b);
        lms[3 * k + 1] = combine8(0.2119034982f, c.r, 0.6806995451f, c.g, 0.1073969566f, c.b);
        lms[3 * k + 2] = combine8(0.0883024619f, c.r, 0.2817188376f, c.g, 0.6299787005f, c.b);
    }
    cube_root8(lms);
    for (std::size_t k = 0; k < count; ++k) {
        const __m256 lc = lms[3 * k];
        const __m256 mc = lms[3 * k + 1];
        const __m256 sc = lms[3 * k + 2];
        store_group(groups[k], combine8(0.2104542553f, lc, 0.7936177850f, mc, -0.0040720468f, sc),
                    combine8(1.9779984951f, lc, -2.4285922050f, mc, 0.4505937099f, sc),
                    combine8(0.0259040371f, lc, 0.7827717662f, mc, -0.8086757660f, sc));
    }
}

// The same conversion with AVX-512: two groups side by side in sixteen lanes, the double-precision
// step in halves of eight. Every lane takes the operations of the eight-lane code in the same order.
#define QVL_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512dq,avx512vl,avx512bw,avx512vbmi")))

QVL_TARGET_AVX512 inline __m256 high_half(__m512 x) { return _mm512_extractf32x8_ps(x, 1); }

QVL_TARGET_AVX512 inline __m512 join(__m256 low, __m256 high) {
    return _mm512_insertf32x8(_mm512_castps256_ps512(low), high, 1);
}

QVL_TARGET_AVX512 inline __m512 combine16(float c0, __m512 x, float c1, __m512 y, float c2, __m512 z) {
    return _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(c0), x), _mm512_mul_ps(_mm512_set1_ps(c1), y)),
                         _mm512_mul_ps(_mm512_set1_ps(c2), z));
}

// rounded_root4 for eight lanes, with a bit per uncertain lane.
QVL_TARGET_AVX512 inline __m256 rounded_root8(__m256 x, __m256 y, __mmask8& uncertain) {
    const __m512d xd = _mm512_cvtps_pd(x);
    const __m512d yd = _mm512_cvtps_pd(y);
    const __m512d xy = _mm512_mul_pd(xd, yd);
    const __m512d t = _mm512_mul_pd(xy, yd);
    const __m512d e = _mm512_sub_pd(_mm512_set1_pd(1.0), _mm512_mul_pd(xy, _mm512_mul_pd(yd, yd)));
    const __m512d series = _mm512_add_pd(_mm512_mul_pd(e, _mm512_set1_pd(5.0 / 9.0)), _mm512_set1_pd(2.0 / 3.0));
    const __m512d root = _mm512_add_pd(t, _mm512_mul_pd(_mm512_mul_pd(t, e), series));
    const __m512i dropped =
        _mm512_and_si512(_mm512_sub_epi64(_mm512_castpd_si512(root), _mm512_set1_epi64((std::int64_t{1} << 28) - 64)),
                         _mm512_set1_epi64((std::int64_t{1} << 29) - 1));
    uncertain = _mm512_cmpgt_epi64_mask(_mm512_set1_epi64(128), dropped);
    return _mm512_cvtpd_ps(root);
}

QVL_TARGET_AVX512 __m512 settle_roots16(__m512 x, __m512 roots, unsigned lanes) {
    alignas(64) float values[16];
    alignas(64) float results[16];
    _mm512_store_ps(values, x);
    _mm512_store_ps(results, roots);
    for (int k = 0; k < 16; ++k) {
        if ((lanes >> k & 1) != 0) results[k] = settle_root(values[k], results[k]);
    }
    return _mm512_load_ps(results);
}

// cube_root8 for `count` registers of sixteen lanes.
template <std::size_t count>
QVL_TARGET_AVX512 inline void cube_root16(__m512 (&x)[count]) {
    __mmask16 in_range[count];
    bool covered = true;
    for (std::size_t k = 0; k < count; ++k) {
        in_range[k] = static_cast<__mmask16>(_mm512_cmp_ps_mask(x[k], _mm512_set1_ps(0x1p-90f), _CMP_GE_OQ) &
                                             _mm512_cmp_ps_mask(x[k], _mm512_set1_ps(0x1p80f), _CMP_LE_OQ));
        const __mmask16 not_positive = _mm512_cmp_ps_mask(x[k], _mm512_setzero_ps(), _CMP_NGT_UQ);
        covered = covered && static_cast<__mmask16>(in_range[k] | not_positive) == 0xFFFF;
    }
    if (!covered) {
        for (std::size_t k = 0; k < count; ++k) {
            alignas(64) float lanes[16];
            _mm512_store_ps(lanes, x[k]);
            for (float& v : lanes) v = cube_root(v);
            x[k] = _mm512_load_ps(lanes);
        }
        return;
    }
    __m512 y[count];
    __m512 x_third[count];
    for (std::size_t k = 0; k < count; ++k) {
        x[k] = _mm512_mask_blend_ps(in_range[k], _mm512_set1_ps(1.0f), x[k]);
        const __m512 bits_third =
            _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_castps_si512(x[k])), _mm512_set1_ps(1.0f / 3.0f));
        y[k] = _mm512_castsi512_ps(
            _mm512_sub_epi32(_mm512_set1_epi32(reciprocal_root_bias), _mm512_cvttps_epi32(bits_third)));
        x_third[k] = _mm512_mul_ps(x[k], _mm512_set1_ps(1.0f / 3.0f));
    }
    for (std::size_t k = 0; k < count; ++k) {
        const __m512 x_scaled = _mm512_mul_ps(x[k], _mm512_set1_ps(first_step_scale));
        const __m512 cube = _mm512_mul_ps(_mm512_mul_ps(x_scaled, y[k]), _mm512_mul_ps(y[k], y[k]));
        y[k] = _mm512_mul_ps(y[k], _mm512_sub_ps(_mm512_set1_ps(first_step_offset), cube));
    }
    for (std::size_t k = 0; k < count; ++k) {
        const __m512 cube = _mm512_mul_ps(_mm512_mul_ps(x_third[k], y[k]), _mm512_mul_ps(y[k], y[k]));
        y[k] = _mm512_mul_ps(y[k], _mm512_sub_ps(_mm512_set1_ps(4.0f / 3.0f), cube));
    }
    unsigned any_uncertain = 0;
    unsigned uncertain[count];
    for (std::size_t k = 0; k < count; ++k) {
        __mmask8 low_uncertain;
        __mmask8 high_uncertain;
        const __m256 low = rounded_root8(_mm512_castps512_ps256(x[k]), _mm512_castps512_ps256(y[k]), low_uncertain);
        const __m256 high = rounded_root8(high_half(x[k]), high_half(y[k]), high_uncertain);
        uncertain[k] = unsigned{low_uncertain} | unsigned{high_uncertain} << 8;
        any_uncertain |= uncertain[k];
        y[k] = join(low, high);
    }
    if (any_uncertain != 0) {
        for (std::size_t k = 0; k < count; ++k) {
            if (uncertain[k] != 0) y[k] = settle_roots16(x[k], y[k], uncertain[k]);
        }
    }
    for (std::size_t k = 0; k < count; ++k) x[k] = _mm512_maskz_mov_ps(in_range[k], y[k]);
}

// Converts 2 `pairs` groups, two to a register, and stores them.
template <std::size_t pairs>
QVL_TARGET_AVX512 inline void convert_groups16(const PendingGroup* groups) {
    __m512 lms[3 * pairs];
    for (std::size_t k = 0; k < pairs; ++k) {
        const PendingGroup& first = groups[2 * k];
        const PendingGroup& second = groups[2 * k + 1];
        const __m512 r = join(first.r, second.r);
        const __m512 g = join(first.g, second.g);
        const __m512 b = join(first.b, second.b);
        lms[3 * k] = combine16(0.4122214708f, r, 0.5363325363f, g, 0.0514459929f, b);
        lms[3 * k + 1] = combine16(0.2119034982f, r, 0.6806995451f, g, 0.1073969566f, b);
        lms[3 * k + 2] = combine16(0.0883024619f, r, 0.2817188376f, g, 0.6299787005f, b);
    }
    cube_root16(lms);
    for (std::size_t k = 0; k < pairs; ++k) {
        const __m512 lc = lms[3 * k];
        const __m512 mc = lms[3 * k + 1];
        const __m512 sc = lms[3 * k + 2];
        const __m512 L = combine16(0.2104542553f, lc, 0.7936177850f, mc, -0.0040720468f, sc);
        const __m512 A = combine16(1.9779984951f, lc, -2.4285922050f, mc, 0.4505937099f, sc);
        const __m512 B = combine16(0.0259040371f, lc, 0.7827717662f, mc, -0.8086757660f, sc);
        store_group(groups[2 * k], _mm512_castps512_ps256(L), _mm512_castps512_ps256(A), _mm512_castps512_ps256(B));
        store_group(groups[2 * k + 1], high_half(L), high_half(A), high_half(B));
    }
}

// The sixteen-lane paths also look the decode table up by bytes, which takes AVX512-VBMI.
bool avx512_available() {
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                                  __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512vbmi");
    return available && vectors_allow(vector_avx512);
}

// Collects changed groups, filled in place, and converts them two at a time, or four at a time in
// pairs where the processor has AVX-512.
class GroupConverter {
public:
    explicit GroupConverter(bool wide) : wide_(wide), capacity_(wide ? 4 : 2) {}
    GroupConverter(const GroupConverter&) = delete;
    GroupConverter& operator=(const GroupConverter&) = delete;

    // The group to fill next; push() queues it.
    PendingGroup& next() { return pending_[count_]; }

    __attribute__((target("avx2"))) void push() {
        if (++count_ == capacity_) {
            if (wide_) {
                convert_groups16<2>(pending_);
            } else {
                convert_groups<2>(pending_);
            }
            count_ = 0;
        }
    }

    __attribute__((target("avx2"))) void finish() {
        std::size_t done = 0;
        if (wide_ && count_ >= 2) {
            convert_groups16<1>(pending_);
            done = 2;
        }
        if (count_ - done == 1) convert_groups<1>(pending_ + done);
        count_ = 0;
    }

private:
    PendingGroup pending_[4];
    bool wide_;
    std::size_t capacity_;
    std::size_t count_ = 0;
};

// Brings the pixels of the next lattice row's cells x to x + 7 towards the cache while this row is
// converted: the first, middle and last of them, `size` bytes per pixel.
inline void prefetch_group(const std::uint8_t* next_row, const std::uint32_t* columns, std::size_t size) {
    for (int lane : {0, 4, 7}) {
        _mm_prefetch(reinterpret_cast<const char*>(next_row + size * columns[lane]), _MM_HINT_T0);
    }
}

template <std::size_t chroma_pitch>
inline void prefetch_chroma_group(const std::uint8_t* next_row, const std::uint32_t* columns) {
    for (int lane : {0, 7}) {
        _mm_prefetch(reinterpret_cast<const char*>(next_row + chroma_pitch * (columns[lane] >> 1)), _MM_HINT_T0);
    }
}

// The eight sampled columns of cells x to x + 7.
__attribute__((target("avx2"))) inline __m256i load_columns(const std::uint32_t* columns) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns));
}

// When the sampled columns are evenly spaced (a frame width that is a multiple of the lattice
// width, the usual case), eight cells' values are read with plain loads and shuffles instead of a
// gather. These return 0 for spacing other than 1, 2 or 4.
std::uint32_t column_step(const std::uint32_t* columns, std::uint32_t width) {
    if (width < 2) return 0;
    const std::uint32_t step = columns[1] - columns[0];
    if (step != 1 && step != 2 && step != 4) return 0;
    for (std::uint32_t x = 2; x < width; ++x) {
        if (columns[x] - columns[x - 1] != step) return 0;
    }
    return step;
}

// The eight 4-byte pixels of cells x to x + 7, `step` pixels apart from byte `offset` of the row,
// when every load stays within the row's `row_bytes`; otherwise gathered at `gather_index`.
__attribute__((target("avx2"))) inline __m256i packed_pixels(const std::uint8_t* row, std::uint64_t offset,
                                                             std::uint32_t step, std::uint64_t row_bytes,
                                                             __m256i gather_index) {
    const std::uint8_t* p = row + offset;
    if (offset + 32 * std::uint64_t{step} <= row_bytes) {
        switch (step) {
            case 1:
                return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            case 2: {
                const __m256 a = _mm256_loadu_ps(reinterpret_cast<const float*>(p));
                const __m256 b = _mm256_loadu_ps(reinterpret_cast<const float*>(p + 32));
                // a0 a2 b0 b2 | a4 a6 b4 b6, then the middle quarters swapped.
                const __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
                return _mm256_permute4x64_epi64(_mm256_castps_si256(even), _MM_SHUFFLE(3, 1, 2, 0));
            }
            case 4: {
                const __m256 a = _mm256_loadu_ps(reinterpret_cast<const float*>(p));
                const __m256 b = _mm256_loadu_ps(reinterpret_cast<const float*>(p + 32));
                const __m256 c = _mm256_loadu_ps(reinterpret_cast<const float*>(p + 64));
                const __m256 d = _mm256_loadu_ps(reinterpret_cast<const float*>(p + 96));
                // a0 b0 c0 d0 | a4 b4 c4 d4, then interleaved across the halves.
                const __m256 ab = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 0, 0));
                const __m256 cd = _mm256_shuffle_ps(c, d, _MM_SHUFFLE(0, 0, 0, 0));
                const __m256 firsts = _mm256_shuffle_ps(ab, cd, _MM_SHUFFLE(2, 0, 2, 0));
                return _mm256_permutevar8x32_epi32(_mm256_castps_si256(firsts),
                                                   _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
            }
            default:
                break;
        }
    }
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(row), gather_index, 4);
}

// Eight bytes `step` bytes apart (1, 2 or 4) from byte `offset` of a plane row, each in the low byte
// of its lane (the bytes above it are not cleared), when the load stays within `row_bytes`;
// otherwise gathered at the byte offsets `gather_index`.
__attribute__((target("avx2"))) inline __m256i strided_bytes(const std::uint8_t* row, std::uint64_t offset,
                                                             std::uint32_t step, std::uint64_t row_bytes,
                                                             __m256i gather_index) {
    const std::uint8_t* p = row + offset;
    if (offset + 8 * std::uint64_t{step} <= row_bytes) {
        switch (step) {
            case 1:
                return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
            case 2:
                return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            case 4:
                return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            default:
                break;
        }
    }
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(row), gather_index, 1);
}

// Leading cells of one row of RGBA or BGRA pixels, eight at a time; returns how many were done.
template <bool swap_red_blue>
__attribute__((target("avx2"))) std::uint32_t sample_packed_row_avx2(
    const std::uint8_t* row, const std::uint8_t* next_row, const std::uint32_t* columns, std::uint32_t width,
    std::uint32_t step, const float* decode, bool wide, Lab* cells, std::uint64_t* keys, std::uint32_t& converted) {
    const __m256i code =
        _mm256_set1_epi64x(static_cast<long long>(format_key(swap_red_blue ? PixelFormat::bgra : PixelFormat::rgba)));
    const __m256i low_byte = _mm256_set1_epi32(0xFF);
    const std::uint64_t row_bytes = 4 * std::uint64_t{columns[width - 1]} + 4;
    GroupConverter converter(wide);
    std::uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        prefetch_group(next_row, columns + x, 4);
        const __m256i pixels =
            packed_pixels(row, 4 * std::uint64_t{columns[x]}, step, row_bytes, load_columns(columns + x));
        const KeyGroup k = compare_keys(pixels, code, keys + x);
        if (k.changed == 0) continue;
        store_keys(k, keys + x);
        converted += static_cast<std::uint32_t>(__builtin_popcount(k.changed));
        const __m256i byte0 = _mm256_and_si256(pixels, low_byte);
        const __m256i byte1 = _mm256_and_si256(_mm256_srli_epi32(pixels, 8), low_byte);
        const __m256i byte2 = _mm256_and_si256(_mm256_srli_epi32(pixels, 16), low_byte);
        PendingGroup& group = converter.next();
        group.r = _mm256_i32gather_ps(decode, swap_red_blue ? byte2 : byte0, 4);
        group.g = _mm256_i32gather_ps(decode, byte1, 4);
        group.b = _mm256_i32gather_ps(decode, swap_red_blue ? byte0 : byte2, 4);
        group.alpha = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(pixels, 24)), _mm256_set1_ps(255.0f));
        group.changed = k.changed;
        group.cells = cells + x;
        converter.push();
    }
    converter.finish();
    return x;
}

// Leading cells of one row of YUV pixels, eight at a time, as far as every 4-byte read stays inside
// the rows: luma_bytes and chroma_bytes are the row lengths of the luma and chroma planes. Returns
// how many cells were done.
template <std::size_t chroma_pitch>
__attribute__((target("avx2"))) std::uint32_t sample_yuv_row_avx2(
    const std::uint8_t* luma_row, const std::uint8_t* u_row, const std::uint8_t* v_row, const std::uint8_t* next_luma,
    const std::uint8_t* next_u, const std::uint8_t* next_v, const std::uint32_t* columns, std::uint32_t width,
    std::uint32_t step, std::uint64_t luma_bytes, std::uint64_t chroma_bytes, std::uint64_t key_code, bool full_range,
    const float* decode, bool wide, Lab* cells, std::uint64_t* keys, std::uint32_t& converted) {
    const __m256 luma_offset = _mm256_set1_ps(full_range ? 0.0f : 16.0f);
    const __m256 luma_divisor = _mm256_set1_ps(full_range ? 255.0f : 219.0f);
    const __m256 chroma_zero = _mm256_set1_ps(128.0f);
    const __m256 chroma_divisor = _mm256_set1_ps(full_range ? 255.0f : 224.0f);
    const __m256i code = _mm256_set1_epi64x(static_cast<long long>(key_code));
    const __m256i low_byte = _mm256_set1_epi32(0xFF);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 full_scale = _mm256_set1_ps(255.0f);
    // Chroma columns advance by step / 2 samples; with step 1 they repeat in pairs and are gathered.
    const std::uint32_t chroma_step = step < 2 ? 0 : (chroma_pitch == 2 ? step : step / 2);
    GroupConverter converter(wide);
    std::uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const std::uint64_t last = columns[x + 7];
        if (last + 4 > luma_bytes || chroma_pitch * (last >> 1) + 4 > chroma_bytes) break;
        prefetch_group(next_luma, columns + x, 1);
        prefetch_chroma_group<chroma_pitch>(next_u, columns + x);
        if (chroma_pitch == 1) prefetch_chroma_group<chroma_pitch>(next_v, columns + x);
        const __m256i sx = load_columns(columns + x);
        const __m256i chroma =
            chroma_pitch == 2 ? _mm256_slli_epi32(_mm256_srli_epi32(sx, 1), 1) : _mm256_srli_epi32(sx, 1);
        const std::uint64_t chroma_offset = chroma_pitch * std::uint64_t{columns[x] >> 1};
        const __m256i Y = _mm256_and_si256(strided_bytes(luma_row, columns[x], step, luma_bytes, sx), low_byte);
        const __m256i u_word = strided_bytes(u_row, chroma_offset, chroma_step, chroma_bytes, chroma);
        const __m256i U = _mm256_and_si256(u_word, low_byte);
        const __m256i V =
            chroma_pitch == 2
                ? _mm256_and_si256(_mm256_srli_epi32(u_word, 8), low_byte)
                : _mm256_and_si256(strided_bytes(v_row, chroma_offset, chroma_step, chroma_bytes, chroma), low_byte);
        const __m256i raw = _mm256_or_si256(_mm256_or_si256(Y, _mm256_slli_epi32(U, 8)), _mm256_slli_epi32(V, 16));
        const KeyGroup k = compare_keys(raw, code, keys + x);
        if (k.changed == 0) continue;
        store_keys(k, keys + x);
        converted += static_cast<std::uint32_t>(__builtin_popcount(k.changed));
        // The table entries' own operations, done in the lanes: y clamped to 0..1, then the chroma terms.
        const __m256 y =
            _mm256_min_ps(_mm256_max_ps(_mm256_div_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(Y), luma_offset), luma_divisor),
                                        _mm256_setzero_ps()),
                          one);
        const __m256 cb = _mm256_div_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(U), chroma_zero), chroma_divisor);
        const __m256 cr = _mm256_div_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(V), chroma_zero), chroma_divisor);
        const __m256 red = _mm256_add_ps(y, _mm256_mul_ps(_mm256_set1_ps(1.5748f), cr));
        const __m256 green = _mm256_sub_ps(_mm256_sub_ps(y, _mm256_mul_ps(_mm256_set1_ps(0.187324f), cb)),
                                           _mm256_mul_ps(_mm256_set1_ps(0.468124f), cr));
        const __m256 blue = _mm256_add_ps(y, _mm256_mul_ps(_mm256_set1_ps(1.8556f), cb));
        // 8-bit codes as encoded_codes computes them: clamped to 0..1, scaled, rounded half up.
        __m256i codes[3];
        const __m256 channels[3] = {red, green, blue};
        for (int c = 0; c < 3; ++c) {
            const __m256 unit = _mm256_max_ps(_mm256_min_ps(channels[c], one), _mm256_setzero_ps());
            const __m256 scaled = _mm256_mul_ps(unit, full_scale);
            const __m256i whole = _mm256_cvttps_epi32(scaled);
            const __m256 fraction = _mm256_sub_ps(scaled, _mm256_cvtepi32_ps(whole));
            codes[c] = _mm256_sub_epi32(whole, _mm256_castps_si256(_mm256_cmp_ps(fraction, half, _CMP_GE_OQ)));
        }
        PendingGroup& group = converter.next();
        group.r = _mm256_i32gather_ps(decode, codes[0], 4);
        group.g = _mm256_i32gather_ps(decode, codes[1], 4);
        group.b = _mm256_i32gather_ps(decode, codes[2], 4);
        group.alpha = one;
        group.changed = k.changed;
        group.cells = cells + x;
        converter.push();
    }
    converter.finish();
    return x;
}

// Sixteen cells at a time with AVX-512 (the packed formats): as the eight-cell path, each register
// holding sixteen cells.
struct PendingGroup16 {
    __m512 r;
    __m512 g;
    __m512 b;
    __m512 alpha;
    unsigned changed;  // a bit per changed cell
    Lab* cells;
};

// Four bits set for each of the four cells of a nibble: the store mask of four Lab cells.
constexpr std::array<std::uint16_t, 16> make_cell_masks() {
    std::array<std::uint16_t, 16> masks{};
    for (unsigned i = 0; i < 16; ++i) {
        for (unsigned k = 0; k < 4; ++k) {
            if ((i >> k & 1) != 0) masks[i] = static_cast<std::uint16_t>(masks[i] | 0xFu << (4 * k));
        }
    }
    return masks;
}

constexpr std::array<std::uint16_t, 16> cell_masks = make_cell_masks();

// Stores the OKLab cells of one group of sixteen; unchanged cells keep their stored Lab.
QVL_TARGET_AVX512 inline void store_group16(const PendingGroup16& group, __m512 L, __m512 A, __m512 B) {
    const __m512 la_low = _mm512_unpacklo_ps(L, A);
    const __m512 la_high = _mm512_unpackhi_ps(L, A);
    const __m512 ba_low = _mm512_unpacklo_ps(B, group.alpha);
    const __m512 ba_high = _mm512_unpackhi_ps(B, group.alpha);
    // Cells 4i, 4i + 1, 4i + 2 and 4i + 3 in the 128-bit block i of c0, c1, c2 and c3.
    const __m512 c0 = _mm512_shuffle_ps(la_low, ba_low, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 c1 = _mm512_shuffle_ps(la_low, ba_low, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512 c2 = _mm512_shuffle_ps(la_high, ba_high, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 c3 = _mm512_shuffle_ps(la_high, ba_high, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512 t0 = _mm512_shuffle_f32x4(c0, c1, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 t1 = _mm512_shuffle_f32x4(c2, c3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 t2 = _mm512_shuffle_f32x4(c0, c1, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512 t3 = _mm512_shuffle_f32x4(c2, c3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512 cells[4] = {
        _mm512_shuffle_f32x4(t0, t1, _MM_SHUFFLE(2, 0, 2, 0)), _mm512_shuffle_f32x4(t0, t1, _MM_SHUFFLE(3, 1, 3, 1)),
        _mm512_shuffle_f32x4(t2, t3, _MM_SHUFFLE(2, 0, 2, 0)), _mm512_shuffle_f32x4(t2, t3, _MM_SHUFFLE(3, 1, 3, 1))};
    float* out = &group.cells[0].L;
    if (group.changed == 0xFFFFu) {
        for (int i = 0; i < 4; ++i) _mm512_storeu_ps(out + 16 * i, cells[i]);
    } else {
        for (int i = 0; i < 4; ++i) {
            _mm512_mask_storeu_ps(out + 16 * i, cell_masks[group.changed >> (4 * i) & 0xFu], cells[i]);
        }
    }
}

template <std::size_t count>
QVL_TARGET_AVX512 inline void convert_groups16(const PendingGroup16* groups) {
    __m512 lms[3 * count];
    for (std::size_t k = 0; k < count; ++k) {
        const PendingGroup16& c = groups[k];
        lms[3 * k] = combine16(0.4122214708f, c.r, 0.5363325363f, c.g, 0.0514459929f, c.b);
        lms[3 * k + 1] = combine16(0.2119034982f, c.r, 0.6806995451f, c.g, 0.1073969566f, c.b);
        lms[3 * k + 2] = combine16(0.0883024619f, c.r, 0.2817188376f, c.g, 0.6299787005f, c.b);
    }
    cube_root16(lms);
    for (std::size_t k = 0; k < count; ++k) {
        const __m512 lc = lms[3 * k];
        const __m512 mc = lms[3 * k + 1];
        const __m512 sc = lms[3 * k + 2];
        store_group16(groups[k], combine16(0.2104542553f, lc, 0.7936177850f, mc, -0.0040720468f, sc),
                      combine16(1.9779984951f, lc, -2.4285922050f, mc, 0.4505937099f, sc),
                      combine16(0.0259040371f, lc, 0.7827717662f, mc, -0.8086757660f, sc));
    }
}

// Collects changed groups of sixteen and converts them two at a time.
class GroupConverter16 {
public:
    GroupConverter16() = default;
    GroupConverter16(const GroupConverter16&) = delete;
    GroupConverter16& operator=(const GroupConverter16&) = delete;

    PendingGroup16& next() { return pending_[count_]; }

    QVL_TARGET_AVX512 void push() {
        if (++count_ == 2) {
            convert_groups16<2>(pending_);
            count_ = 0;
        }
    }

    QVL_TARGET_AVX512 void finish() {
        if (count_ == 1) convert_groups16<1>(pending_);
        count_ = 0;
    }

private:
    PendingGroup16 pending_[2];
    std::size_t count_ = 0;
};

// Permute indices over two registers of n elements: element 2 m is element first + m of the first
// register, element 2 m + 1 the same element of the second. Bytes pair up into words, words into floats.
template <typename T, std::size_t n>
constexpr std::array<T, n> interleaved(std::size_t first) {
    std::array<T, n> index{};
    for (std::size_t m = 0; m < n / 2; ++m) {
        index[2 * m] = static_cast<T>(first + m);
        index[2 * m + 1] = static_cast<T>(n + first + m);
    }
    return index;
}

alignas(64) constexpr std::array<std::uint8_t, 64> byte_pairs_low = interleaved<std::uint8_t, 64>(0);
alignas(64) constexpr std::array<std::uint8_t, 64> byte_pairs_high = interleaved<std::uint8_t, 64>(32);
alignas(64) constexpr std::array<std::uint16_t, 32> word_pairs_first = interleaved<std::uint16_t, 32>(0);
alignas(64) constexpr std::array<std::uint16_t, 32> word_pairs_second = interleaved<std::uint16_t, 32>(16);

// The decode table's bytes of one 256-entry plane for 64 indices at once.
QVL_TARGET_AVX512 inline __m512i plane_bytes(const std::uint8_t* plane, __m512i index) {
    // Bit 6 of an index picks the second part of a pair, bit 7 the pair.
    const __m512i low = _mm512_permutex2var_epi8(_mm512_loadu_si512(plane), index, _mm512_loadu_si512(plane + 64));
    const __m512i high =
        _mm512_permutex2var_epi8(_mm512_loadu_si512(plane + 128), index, _mm512_loadu_si512(plane + 192));
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), low, high);
}

// decode[code] for the sixteen codes (0..255) of each colour channel, from the table's bytes: the 48
// codes are looked up in each byte plane at once, and the planes' bytes joined into floats.
QVL_TARGET_AVX512 inline void decode16(const std::uint8_t* bytes, __m512i red, __m512i green, __m512i blue,
                                       __m512& r, __m512& g, __m512& b) {
    __m512i index = _mm512_castsi128_si512(_mm512_cvtepi32_epi8(red));
    index = _mm512_inserti32x4(index, _mm512_cvtepi32_epi8(green), 1);
    index = _mm512_inserti32x4(index, _mm512_cvtepi32_epi8(blue), 2);
    const __m512i b0 = plane_bytes(bytes, index);
    const __m512i b1 = plane_bytes(bytes + 256, index);
    const __m512i b2 = plane_bytes(bytes + 512, index);
    const __m512i b3 = plane_bytes(bytes + 768, index);
    const __m512i low_index = _mm512_load_si512(byte_pairs_low.data());
    const __m512i high_index = _mm512_load_si512(byte_pairs_high.data());
    const __m512i w01 = _mm512_permutex2var_epi8(b0, low_index, b1);
    const __m512i w23 = _mm512_permutex2var_epi8(b2, low_index, b3);
    const __m512i w01_high = _mm512_permutex2var_epi8(b0, high_index, b1);
    const __m512i w23_high = _mm512_permutex2var_epi8(b2, high_index, b3);
    const __m512i first_index = _mm512_load_si512(word_pairs_first.data());
    const __m512i second_index = _mm512_load_si512(word_pairs_second.data());
    r = _mm512_castsi512_ps(_mm512_permutex2var_epi16(w01, first_index, w23));
    g = _mm512_castsi512_ps(_mm512_permutex2var_epi16(w01, second_index, w23));
    b = _mm512_castsi512_ps(_mm512_permutex2var_epi16(w01_high, first_index, w23_high));
}

// The sixteen 4-byte pixels of cells x to x + 15, as packed_pixels.
QVL_TARGET_AVX512 inline __m512i packed_pixels16(const std::uint8_t* row, std::uint64_t offset, std::uint32_t step,
                                                 std::uint64_t row_bytes, const std::uint32_t* columns) {
    const std::uint8_t* p = row + offset;
    if (offset + 64 * std::uint64_t{step} <= row_bytes) {
        switch (step) {
            case 1:
                return _mm512_loadu_si512(p);
            case 2:
                return _mm512_permutex2var_epi32(
                    _mm512_loadu_si512(p), _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30),
                    _mm512_loadu_si512(p + 64));
            case 4: {
                const __m512i every_fourth =
                    _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 4, 8, 12, 16, 20, 24, 28);
                const __m512i ab =
                    _mm512_permutex2var_epi32(_mm512_loadu_si512(p), every_fourth, _mm512_loadu_si512(p + 64));
                const __m512i cd =
                    _mm512_permutex2var_epi32(_mm512_loadu_si512(p + 128), every_fourth, _mm512_loadu_si512(p + 192));
                return _mm512_shuffle_i64x2(ab, cd, _MM_SHUFFLE(1, 0, 1, 0));
            }
            default:
                break;
        }
    }
    return _mm512_i32gather_epi32(_mm512_loadu_si512(columns), row, 4);
}

// Leading cells of one row of RGBA or BGRA pixels, sixteen at a time; returns how many were done.
template <bool swap_red_blue>
QVL_TARGET_AVX512 std::uint32_t sample_packed_row_avx512(const std::uint8_t* row, const std::uint8_t* next_row,
                                                         const std::uint32_t* columns, std::uint32_t width,
                                                         std::uint32_t step, const std::uint8_t* decode, Lab* cells,
                                                         std::uint64_t* keys, std::uint32_t& converted) {
    const __m512i code =
        _mm512_set1_epi64(static_cast<long long>(format_key(swap_red_blue ? PixelFormat::bgra : PixelFormat::rgba)));
    const __m512i low_byte = _mm512_set1_epi32(0xFF);
    const std::uint64_t row_bytes = 4 * std::uint64_t{columns[width - 1]} + 4;
    GroupConverter16 converter;
    std::uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        for (int lane : {0, 4, 8, 12, 15}) {
            _mm_prefetch(reinterpret_cast<const char*>(next_row + 4 * std::size_t{columns[x + lane]}), _MM_HINT_T0);
        }
        const __m512i pixels = packed_pixels16(row, 4 * std::uint64_t{columns[x]}, step, row_bytes, columns + x);
        const __m512i low = _mm512_or_si512(_mm512_cvtepu32_epi64(_mm512_castsi512_si256(pixels)), code);
        const __m512i high = _mm512_or_si512(_mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(pixels, 1)), code);
        const unsigned same = unsigned{_mm512_cmpeq_epi64_mask(_mm512_loadu_si512(keys + x), low)} |
                              unsigned{_mm512_cmpeq_epi64_mask(_mm512_loadu_si512(keys + x + 8), high)} << 8;
        const unsigned changed = ~same & 0xFFFFu;
        if (changed == 0) continue;
        _mm512_storeu_si512(keys + x, low);
        _mm512_storeu_si512(keys + x + 8, high);
        converted += static_cast<std::uint32_t>(__builtin_popcount(changed));
        const __m512i byte0 = _mm512_and_si512(pixels, low_byte);
        const __m512i byte1 = _mm512_and_si512(_mm512_srli_epi32(pixels, 8), low_byte);
        const __m512i byte2 = _mm512_and_si512(_mm512_srli_epi32(pixels, 16), low_byte);
        PendingGroup16& group = converter.next();
        decode16(decode, swap_red_blue ? byte2 : byte0, byte1, swap_red_blue ? byte0 : byte2, group.r, group.g, group.b);
        group.alpha = _mm512_div_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(pixels, 24)), _mm512_set1_ps(255.0f));
        group.changed = changed;
        group.cells = cells + x;
        converter.push();
    }
    converter.finish();
    return x;
}

// Sixteen bytes `step` bytes apart, as strided_bytes.
QVL_TARGET_AVX512 inline __m512i strided_bytes16(const std::uint8_t* row, std::uint64_t offset, std::uint32_t step,
                                                 std::uint64_t row_bytes, __m512i gather_index) {
    const std::uint8_t* p = row + offset;
    if (offset + 16 * std::uint64_t{step} <= row_bytes) {
        switch (step) {
            case 1:
                return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            case 2:
                return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
            case 4:
                return _mm512_loadu_si512(p);
            default:
                break;
        }
    }
    return _mm512_i32gather_epi32(gather_index, row, 1);
}

// Leading cells of one row of YUV pixels, sixteen at a time, as sample_yuv_row_avx2.
template <std::size_t chroma_pitch>
QVL_TARGET_AVX512 std::uint32_t sample_yuv_row_avx512(
    const std::uint8_t* luma_row, const std::uint8_t* u_row, const std::uint8_t* v_row, const std::uint8_t* next_luma,
    const std::uint8_t* next_u, const std::uint8_t* next_v, const std::uint32_t* columns, std::uint32_t width,
    std::uint32_t step, std::uint64_t luma_bytes, std::uint64_t chroma_bytes, std::uint64_t key_code, bool full_range,
    const std::uint8_t* decode, Lab* cells, std::uint64_t* keys, std::uint32_t& converted) {
    const __m512 luma_offset = _mm512_set1_ps(full_range ? 0.0f : 16.0f);
    const __m512 luma_divisor = _mm512_set1_ps(full_range ? 255.0f : 219.0f);
    const __m512 chroma_zero = _mm512_set1_ps(128.0f);
    const __m512 chroma_divisor = _mm512_set1_ps(full_range ? 255.0f : 224.0f);
    const __m512i code = _mm512_set1_epi64(static_cast<long long>(key_code));
    const __m512i low_byte = _mm512_set1_epi32(0xFF);
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 half = _mm512_set1_ps(0.5f);
    const __m512 full_scale = _mm512_set1_ps(255.0f);
    const std::uint32_t chroma_step = step < 2 ? 0 : (chroma_pitch == 2 ? step : step / 2);
    GroupConverter16 converter;
    std::uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const std::uint64_t last = columns[x + 15];
        if (last + 4 > luma_bytes || chroma_pitch * (last >> 1) + 4 > chroma_bytes) break;
        for (int lane : {0, 8, 15}) {
            _mm_prefetch(reinterpret_cast<const char*>(next_luma + columns[x + lane]), _MM_HINT_T0);
        }
        for (int lane : {0, 15}) {
            const std::size_t at = chroma_pitch * (columns[x + lane] >> 1);
            _mm_prefetch(reinterpret_cast<const char*>(next_u + at), _MM_HINT_T0);
            if (chroma_pitch == 1) _mm_prefetch(reinterpret_cast<const char*>(next_v + at), _MM_HINT_T0);
        }
        const __m512i sx = _mm512_loadu_si512(columns + x);
        const __m512i chroma =
            chroma_pitch == 2 ? _mm512_slli_epi32(_mm512_srli_epi32(sx, 1), 1) : _mm512_srli_epi32(sx, 1);
        const std::uint64_t chroma_offset = chroma_pitch * std::uint64_t{columns[x] >> 1};
        const __m512i Y = _mm512_and_si512(strided_bytes16(luma_row, columns[x], step, luma_bytes, sx), low_byte);
        const __m512i u_word = strided_bytes16(u_row, chroma_offset, chroma_step, chroma_bytes, chroma);
        const __m512i U = _mm512_and_si512(u_word, low_byte);
        const __m512i V =
            chroma_pitch == 2
                ? _mm512_and_si512(_mm512_srli_epi32(u_word, 8), low_byte)
                : _mm512_and_si512(strided_bytes16(v_row, chroma_offset, chroma_step, chroma_bytes, chroma), low_byte);
        const __m512i raw = _mm512_or_si512(_mm512_or_si512(Y, _mm512_slli_epi32(U, 8)), _mm512_slli_epi32(V, 16));
        const __m512i low = _mm512_or_si512(_mm512_cvtepu32_epi64(_mm512_castsi512_si256(raw)), code);
        const __m512i high = _mm512_or_si512(_mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(raw, 1)), code);
        const unsigned same = unsigned{_mm512_cmpeq_epi64_mask(_mm512_loadu_si512(keys + x), low)} |
                              unsigned{_mm512_cmpeq_epi64_mask(_mm512_loadu_si512(keys + x + 8), high)} << 8;
        const unsigned changed = ~same & 0xFFFFu;
        if (changed == 0) continue;
        _mm512_storeu_si512(keys + x, low);
        _mm512_storeu_si512(keys + x + 8, high);
        converted += static_cast<std::uint32_t>(__builtin_popcount(changed));
        const __m512 y =
            _mm512_min_ps(_mm512_max_ps(_mm512_div_ps(_mm512_sub_ps(_mm512_cvtepi32_ps(Y), luma_offset), luma_divisor),
                                        _mm512_setzero_ps()),
                          one);
        const __m512 cb = _mm512_div_ps(_mm512_sub_ps(_mm512_cvtepi32_ps(U), chroma_zero), chroma_divisor);
        const __m512 cr = _mm512_div_ps(_mm512_sub_ps(_mm512_cvtepi32_ps(V), chroma_zero), chroma_divisor);
        const __m512 red = _mm512_add_ps(y, _mm512_mul_ps(_mm512_set1_ps(1.5748f), cr));
        const __m512 green = _mm512_sub_ps(_mm512_sub_ps(y, _mm512_mul_ps(_mm512_set1_ps(0.187324f), cb)),
                                           _mm512_mul_ps(_mm512_set1_ps(0.468124f), cr));
        const __m512 blue = _mm512_add_ps(y, _mm512_mul_ps(_mm512_set1_ps(1.8556f), cb));
        __m512i codes[3];
        const __m512 channels[3] = {red, green, blue};
        for (int c = 0; c < 3; ++c) {
            const __m512 unit = _mm512_max_ps(_mm512_min_ps(channels[c], one), _mm512_setzero_ps());
            const __m512 scaled = _mm512_mul_ps(unit, full_scale);
            const __m512i whole = _mm512_cvttps_epi32(scaled);
            const __m512 fraction = _mm512_sub_ps(scaled, _mm512_cvtepi32_ps(whole));
            // One more where the fraction reaches one half.
            codes[c] = _mm512_mask_sub_epi32(whole, _mm512_cmp_ps_mask(fraction, half, _CMP_GE_OQ), whole,
                                             _mm512_set1_epi32(-1));
        }
        PendingGroup16& group = converter.next();
        decode16(decode, codes[0], codes[1], codes[2], group.r, group.g, group.b);
        group.alpha = one;
        group.changed = changed;
        group.cells = cells + x;
        converter.push();
    }
    converter.finish();
    return x;
}

bool avx2_available() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available && vectors_allow(vector_avx2);
}
#endif

}  // namespace

void Engine::Impl::fill_decode_table() {
    for (std::uint32_t i = 0; i < 256; ++i) {
        srgb_to_linear[i] = srgb_decode(i);
        std::uint32_t bits;
        std::memcpy(&bits, &srgb_to_linear[i], sizeof bits);
        for (std::uint32_t k = 0; k < 4; ++k) srgb_to_linear_bytes[256 * k + i] = static_cast<std::uint8_t>(bits >> (8 * k));
    }
}

void Engine::Impl::update_sample_columns(std::uint32_t frame_columns) {
    if (sample_columns.size() == lattice_width && sample_columns_frame_width == frame_columns) return;
    sample_columns.resize(lattice_width);
    sample_columns_frame_width = frame_columns;
    CentreSteps columns(frame_columns, lattice_width);
    for (std::uint32_t& sx : sample_columns) sx = columns.next();
}

void Engine::Impl::prepare_lattice(const FrameView& frame) {
    stats.cells_converted = 0;
    stats.cells_unchanged = 0;
    const std::uint32_t width = lattice_width;
    const std::uint32_t height = lattice_height;
    if (width == 0 || height == 0) return;
    update_sample_columns(frame.width);

    const std::uint32_t* columns = sample_columns.data();
    const YuvTables& yuv = frame.full_range ? full_range_tables : limited_range_tables;
    const std::uint64_t yuv_code = format_key(frame.format) | std::uint64_t{frame.full_range ? 1u : 0u} << 40;
#if defined(QVL_SAMPLING_AVX2)
    // Gather indices are signed 32-bit byte offsets.
    const bool wide = wide_sampling && avx2_available() && frame.width <= (std::uint32_t{1} << 28);
    const std::uint64_t luma_bytes = frame.width;
    const std::uint64_t half_width = (std::uint64_t{frame.width} + 1) / 2;
    const std::uint32_t step = wide ? column_step(columns, width) : 0;
    const bool avx512 = wide && avx512_available();
#endif
    CentreSteps rows(frame.height, height);
    ConversionBatch batch(lattice.data());
    CellRow out{0, cell_keys.data(), 0, batch};
    // The row after the last one repeats the last (the steps clamp to the frame).
    std::uint32_t next_sy = rows.next();
    for (std::uint32_t y = 0; y < height; ++y, out.first += width, out.keys += width) {
        const std::uint32_t sy = next_sy;
        next_sy = rows.next();
        const std::uint8_t* row = plane_row(frame.plane0, sy, frame.stride0);
#if defined(QVL_SAMPLING_AVX2)
        const std::uint8_t* next_row = plane_row(frame.plane0, next_sy, frame.stride0);
#endif
        Lab* cells = lattice.data() + out.first;
        std::uint32_t begin = 0;
        switch (frame.format) {
            case PixelFormat::rgba:
#if defined(QVL_SAMPLING_AVX2)
                if (wide) {
                    if (avx512) {
                        begin = sample_packed_row_avx512<false>(row, next_row, columns, width, step,
                                                                srgb_to_linear_bytes.data(), cells, out.keys, out.converted);
                    }
                    if (width - begin >= 8) {
                        begin += sample_packed_row_avx2<false>(row, next_row, columns + begin, width - begin, step,
                                                               srgb_to_linear.data(), avx512, cells + begin,
                                                               out.keys + begin, out.converted);
                    }
                }
#endif
                sample_packed_row<false>(row, columns, begin, width, srgb_to_linear, out);
                break;
            case PixelFormat::bgra:
#if defined(QVL_SAMPLING_AVX2)
                if (wide) {
                    if (avx512) {
                        begin = sample_packed_row_avx512<true>(row, next_row, columns, width, step,
                                                               srgb_to_linear_bytes.data(), cells, out.keys, out.converted);
                    }
                    if (width - begin >= 8) {
                        begin += sample_packed_row_avx2<true>(row, next_row, columns + begin, width - begin, step,
                                                              srgb_to_linear.data(), avx512, cells + begin,
                                                              out.keys + begin, out.converted);
                    }
                }
#endif
                sample_packed_row<true>(row, columns, begin, width, srgb_to_linear, out);
                break;
            case PixelFormat::nv12: {
                const std::uint8_t* uv = plane_row(frame.plane1, sy >> 1, frame.stride1);
#if defined(QVL_SAMPLING_AVX2)
                if (wide) {
                    const std::uint8_t* next_uv = plane_row(frame.plane1, next_sy >> 1, frame.stride1);
                    if (avx512) {
                        begin = sample_yuv_row_avx512<2>(row, uv, uv + 1, next_row, next_uv, next_uv, columns, width,
                                                         step, luma_bytes, 2 * half_width, yuv_code, frame.full_range,
                                                         srgb_to_linear_bytes.data(), cells, out.keys, out.converted);
                    }
                    if (width - begin >= 8) {
                        begin += sample_yuv_row_avx2<2>(row, uv, uv + 1, next_row, next_uv, next_uv, columns + begin,
                                                        width - begin, step, luma_bytes, 2 * half_width, yuv_code,
                                                        frame.full_range, srgb_to_linear.data(), avx512, cells + begin,
                                                        out.keys + begin, out.converted);
                    }
                }
#endif
                sample_yuv_row<2>(row, uv, uv + 1, columns, begin, width, yuv_code, yuv, srgb_to_linear, out);
                break;
            }
            case PixelFormat::i420: {
                const std::uint8_t* u = plane_row(frame.plane1, sy >> 1, frame.stride1);
                const std::uint8_t* v = plane_row(frame.plane2, sy >> 1, frame.stride2);
#if defined(QVL_SAMPLING_AVX2)
                if (wide) {
                    const std::uint8_t* next_u = plane_row(frame.plane1, next_sy >> 1, frame.stride1);
                    const std::uint8_t* next_v = plane_row(frame.plane2, next_sy >> 1, frame.stride2);
                    if (avx512) {
                        begin = sample_yuv_row_avx512<1>(row, u, v, next_row, next_u, next_v, columns, width, step,
                                                         luma_bytes, half_width, yuv_code, frame.full_range,
                                                         srgb_to_linear_bytes.data(), cells, out.keys, out.converted);
                    }
                    if (width - begin >= 8) {
                        begin += sample_yuv_row_avx2<1>(row, u, v, next_row, next_u, next_v, columns + begin,
                                                        width - begin, step, luma_bytes, half_width, yuv_code,
                                                        frame.full_range, srgb_to_linear.data(), avx512, cells + begin,
                                                        out.keys + begin, out.converted);
                    }
                }
#endif
                sample_yuv_row<1>(row, u, v, columns, begin, width, yuv_code, yuv, srgb_to_linear, out);
                break;
            }
        }
    }
    batch.flush();
    stats.cells_converted = out.converted;
    stats.cells_unchanged = width * height - out.converted;
}

PaletteColor Engine::Impl::make_color(const Lab& color) {
    const float L = clamp_unit(color.L);
    const float alpha = clamp_unit(color.alpha);
    LinearRgb rgb = oklab_to_linear(L, color.a, color.b);
    const float chroma = hypot_float(color.a, color.b);
    if (!in_gamut(rgb) && chroma > grey_chroma) {
        // Largest in-gamut chroma at the same lightness and hue, to within chroma / 2^14.
        const float hue_a = color.a / chroma;
        const float hue_b = color.b / chroma;
        float lo = 0.0f;
        float hi = chroma;
        for (std::uint32_t step = 0; step < chroma_steps; ++step) {
            const float mid = (hi + lo) * 0.5f;
            if (in_gamut(oklab_to_linear(L, mid * hue_a, mid * hue_b))) {
                lo = mid;
            } else {
                hi = mid;
            }
        }
        rgb = oklab_to_linear(L, lo * hue_a, lo * hue_b);
    }

    PaletteColor out;
    out.rgba[0] = byte(srgb_encode(rgb.r) * 255.0f);
    out.rgba[1] = byte(srgb_encode(rgb.g) * 255.0f);
    out.rgba[2] = byte(srgb_encode(rgb.b) * 255.0f);
    out.rgba[3] = byte(alpha * 255.0f);

    // Describe the colour that is displayed, not the one requested.
    const Lab shown = linear_to_oklab(srgb_decode(out.rgba[0]), srgb_decode(out.rgba[1]), srgb_decode(out.rgba[2]),
                                      alpha_of_byte[out.rgba[3]]);
    out.L = shown.L;
    out.a = shown.a;
    out.b = shown.b;
    out.chroma = hypot_float(shown.a, shown.b);
    out.alpha = shown.alpha;
    return out;
}

}  // namespace qvl
