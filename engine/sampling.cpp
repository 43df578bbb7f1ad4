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

template <bool swap_red_blue>
void sample_packed_row(const std::uint8_t* row, const std::uint32_t* columns, std::uint32_t width,
                       const std::array<float, 256>& decode, CellRow& out) {
    constexpr std::uint64_t code = format_key(swap_red_blue ? PixelFormat::bgra : PixelFormat::rgba);
    for (std::uint32_t x = 0; x < width; ++x) {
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

// Chroma planes of one frame row: U and V are at u_row[offset] and v_row[offset], with offset the
// chroma column times the sample pitch (2 for interleaved NV12, 1 for I420).
template <std::size_t chroma_pitch>
void sample_yuv_row(const std::uint8_t* luma_row, const std::uint8_t* u_row, const std::uint8_t* v_row,
                    const std::uint32_t* columns, std::uint32_t width, std::uint64_t code, const YuvTables& yuv,
                    const std::array<float, 256>& decode, CellRow& out) {
    for (std::uint32_t x = 0; x < width; ++x) {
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

}  // namespace

void Engine::Impl::fill_decode_table() {
    for (std::uint32_t i = 0; i < 256; ++i) srgb_to_linear[i] = srgb_decode(i);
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
    CentreSteps rows(frame.height, height);
    ConversionBatch batch(lattice.data());
    CellRow out{0, cell_keys.data(), 0, batch};
    for (std::uint32_t y = 0; y < height; ++y, out.first += width, out.keys += width) {
        const std::uint32_t sy = rows.next();
        const std::uint8_t* row = plane_row(frame.plane0, sy, frame.stride0);
        switch (frame.format) {
            case PixelFormat::rgba:
                sample_packed_row<false>(row, columns, width, srgb_to_linear, out);
                break;
            case PixelFormat::bgra:
                sample_packed_row<true>(row, columns, width, srgb_to_linear, out);
                break;
            case PixelFormat::nv12: {
                const std::uint8_t* uv = plane_row(frame.plane1, sy >> 1, frame.stride1);
                sample_yuv_row<2>(row, uv, uv + 1, columns, width, yuv_code, yuv, srgb_to_linear, out);
                break;
            }
            case PixelFormat::i420:
                sample_yuv_row<1>(row, plane_row(frame.plane1, sy >> 1, frame.stride1),
                                  plane_row(frame.plane2, sy >> 1, frame.stride2), columns, width, yuv_code, yuv,
                                  srgb_to_linear, out);
                break;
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
