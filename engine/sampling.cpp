// Lattice sampling and colour conversion: the sRGB decode table, sampling a frame at the centre of
// every lattice cell into OKLab (skipping cells whose raw pixel is unchanged), and turning an OKLab
// colour back into a displayable palette entry.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/engine_impl.hpp"
#include "engine/kernels.hpp"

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

}  // namespace

// Cube root of max(v, 0), correctly rounded to single precision for every positive float: a guess
// from the exponent bits (about 5 bits) and two Halley steps in double (about 45 bits). A negative
// or non-numeric value gives 0.
float cube_root(float v) {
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

namespace {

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

}  // namespace

void convert_cells(const CellColors& colors) {
    for (std::size_t i = 0; i < colors.count; ++i) {
        colors.lattice[colors.cell[i]] = linear_to_oklab(colors.r[i], colors.g[i], colors.b[i], colors.alpha[i]);
    }
}

namespace {

// Cells waiting for their OKLab values. Gathering them lets a kernel convert several cells at a
// time, with the same single-precision operations in the same order as linear_to_oklab.
class ConversionBatch {
public:
    ConversionBatch(Lab* lattice, void (*convert)(const CellColors&)) : convert_(convert) { colors_.lattice = lattice; }
    ConversionBatch(const ConversionBatch&) = delete;
    ConversionBatch& operator=(const ConversionBatch&) = delete;
    ~ConversionBatch() { flush(); }

    void add(std::size_t cell, float r, float g, float b, float alpha) {
        const std::size_t i = colors_.count;
        colors_.cell[i] = cell;
        colors_.r[i] = r;
        colors_.g[i] = g;
        colors_.b[i] = b;
        colors_.alpha[i] = alpha;
        if (++colors_.count == CellColors::capacity) flush();
    }

    void flush() {
        if (colors_.count != 0) convert_(colors_);
        colors_.count = 0;
    }

    // The waiting cells, for the YUV cell kernels, which add cells and convert them the same way.
    CellColors& waiting() { return colors_; }

private:
    void (*convert_)(const CellColors&);
    CellColors colors_;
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

// The BT.709 decoding tables (YuvTables) of one range.
constexpr YuvTables make_yuv_tables(bool full_range) {
    YuvTables t{};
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
// rounded, byte(v * 255) of the clamped value.
struct EncodedCodes {
    std::uint32_t red;
    std::uint32_t green;
    std::uint32_t blue;
};

inline std::uint32_t encoded_code(float v) {
    const float upper = v < 1.0f ? v : 1.0f;
    return byte((upper > 0.0f ? upper : 0.0f) * 255.0f);
}

inline EncodedCodes encoded_codes(float red, float green, float blue) {
    return {encoded_code(red), encoded_code(green), encoded_code(blue)};
}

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

// Cells `begin` to the end of one row of RGBA or BGRA pixels, one at a time; returns how many
// changed. Kept out of the frame loop, where the frame's state would take the registers of its
// tight loop over unchanged cells.
template <bool swap_red_blue>
[[gnu::noinline]] std::uint32_t sample_packed_cells(const SampleRow& row, std::uint32_t begin,
                                                    const std::array<float, 256>& decode, ConversionBatch& batch) {
    constexpr std::uint64_t code = format_key(swap_red_blue ? PixelFormat::bgra : PixelFormat::rgba);
    const std::uint8_t* pixels = row.row;
    const std::uint32_t* columns = row.columns;
    const std::size_t first = row.first;
    std::uint64_t* keys = row.keys;
    const std::size_t width = row.width;
    std::uint32_t changed = 0;
    for (std::size_t x = begin; x < width; ++x) {
        const std::uint8_t* p = pixels + 4 * std::size_t{columns[x]};
        const std::uint64_t key =
            (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24) |
            code;
        if (__builtin_expect(key == keys[x], 1)) continue;
        const float red = decode[swap_red_blue ? p[2] : p[0]];
        const float blue = decode[swap_red_blue ? p[0] : p[2]];
        batch.add(first + x, red, decode[p[1]], blue, alpha_of_byte[p[3]]);
        keys[x] = key;
        ++changed;
    }
    return changed;
}

// Cells `begin` to the end of one row of YUV pixels, one at a time; returns how many changed. U and
// V are at u[offset] and v[offset], with offset the chroma column times the sample pitch (2 for
// interleaved NV12, 1 for I420).
template <std::size_t chroma_pitch>
std::uint32_t sample_yuv_cells(const SampleRow& row, std::uint32_t begin, const YuvTables& yuv, CellColors& waiting) {
    const std::uint8_t* luma_row = row.row;
    const std::uint8_t* u_row = row.u;
    const std::uint8_t* v_row = row.v;
    const std::uint32_t* columns = row.columns;
    const float* decode = row.decode;
    const std::size_t first = row.first;
    std::uint64_t* keys = row.keys;
    const std::size_t width = row.width;
    std::uint32_t changed = 0;
    for (std::size_t x = begin; x < width; ++x) {
        const std::uint32_t sx = columns[x];
        const std::size_t chroma = chroma_pitch * std::size_t{sx >> 1};
        const std::uint32_t Y = luma_row[sx];
        const std::uint32_t U = u_row[chroma];
        const std::uint32_t V = v_row[chroma];
        const std::uint64_t key = (Y | U << 8 | V << 16) | row.key_code;
        if (__builtin_expect(key == keys[x], 1)) continue;
        const float y = yuv.luma[Y];
        const float red = y + yuv.red_from_v[V];
        const float green = y - yuv.green_from_u[U] - yuv.green_from_v[V];
        const float blue = y + yuv.blue_from_u[U];
        const EncodedCodes codes = encoded_codes(red, green, blue);
        const std::size_t i = waiting.count;
        waiting.cell[i] = first + x;
        waiting.r[i] = decode[codes.red];
        waiting.g[i] = decode[codes.green];
        waiting.b[i] = decode[codes.blue];
        waiting.alpha[i] = 1.0f;
        if (++waiting.count == CellColors::capacity) {
            convert_cells(waiting);
            waiting.count = 0;
        }
        keys[x] = key;
        ++changed;
    }
    return changed;
}

const std::uint8_t* plane_row(const std::uint8_t* plane, std::uint32_t row, std::int64_t stride) {
    return plane + static_cast<std::int64_t>(row) * stride;
}

// The plane rows of frame row sy: the packed pixels or the luma, and the chroma rows (for NV12 the
// interleaved row, V one byte after U).
struct PlaneRows {
    const std::uint8_t* row;
    const std::uint8_t* u;
    const std::uint8_t* v;
};

PlaneRows plane_rows(const FrameView& frame, std::uint32_t sy) {
    PlaneRows p{plane_row(frame.plane0, sy, frame.stride0), nullptr, nullptr};
    if (frame.format == PixelFormat::nv12) {
        p.u = plane_row(frame.plane1, sy >> 1, frame.stride1);
        p.v = p.u + 1;
    } else if (frame.format == PixelFormat::i420) {
        p.u = plane_row(frame.plane1, sy >> 1, frame.stride1);
        p.v = plane_row(frame.plane2, sy >> 1, frame.stride2);
    }
    return p;
}

// When the sampled columns are evenly spaced (a frame width that is a multiple of the lattice
// width, the usual case), the row kernels read a group of cells' values with plain loads and
// shuffles instead of a gather. 0 for spacing other than 1, 2 or 4.
std::uint32_t column_step(const std::uint32_t* columns, std::uint32_t width) {
    if (width < 2) return 0;
    const std::uint32_t step = columns[1] - columns[0];
    if (step != 1 && step != 2 && step != 4) return 0;
    for (std::uint32_t x = 2; x < width; ++x) {
        if (columns[x] - columns[x - 1] != step) return 0;
    }
    return step;
}

SampleRowKernel row_kernel_of(const SamplingKernels& k, PixelFormat format) {
    switch (format) {
        case PixelFormat::rgba:
            return k.rgba_row;
        case PixelFormat::bgra:
            return k.bgra_row;
        case PixelFormat::nv12:
            return k.nv12_row;
        case PixelFormat::i420:
            return k.i420_row;
    }
    return nullptr;
}

}  // namespace

std::uint32_t sample_nv12_cells(const SampleRow& row, std::uint32_t begin, const YuvTables& yuv, CellColors& waiting) {
    return sample_yuv_cells<2>(row, begin, yuv, waiting);
}

std::uint32_t sample_i420_cells(const SampleRow& row, std::uint32_t begin, const YuvTables& yuv, CellColors& waiting) {
    return sample_yuv_cells<1>(row, begin, yuv, waiting);
}

void Engine::Impl::fill_decode_table() {
    for (std::uint32_t i = 0; i < 256; ++i) {
        srgb_to_linear[i] = srgb_decode(i);
        std::uint32_t bits;
        std::memcpy(&bits, &srgb_to_linear[i], sizeof bits);
        for (std::uint32_t k = 0; k < 4; ++k)
            srgb_to_linear_bytes[256 * k + i] = static_cast<std::uint8_t>(bits >> (8 * k));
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

    const SamplingKernels& k = kernels().sampling;
    const std::uint32_t* columns = sample_columns.data();
    const YuvTables& yuv = frame.full_range ? full_range_tables : limited_range_tables;
    const bool packed = frame.format == PixelFormat::rgba || frame.format == PixelFormat::bgra;
    // A row kernel, where there is one, takes the leading cells of every row in whole groups and the
    // cell by cell code the rest. Its gather indices are signed 32-bit byte offsets.
    const SampleRowKernel row_kernel =
        wide_sampling && frame.width <= (std::uint32_t{1} << 28) ? row_kernel_of(k, frame.format) : nullptr;
    const std::uint64_t half_width = (std::uint64_t{frame.width} + 1) / 2;
    SampleRow in{};
    in.columns = columns;
    in.width = width;
    in.step = row_kernel != nullptr ? column_step(columns, width) : 0;
    in.luma_bytes = frame.width;
    in.chroma_bytes = frame.format == PixelFormat::nv12 ? 2 * half_width : half_width;
    // YUV keys also tell the range apart.
    in.key_code = format_key(frame.format) | std::uint64_t{!packed && frame.full_range ? 1u : 0u} << 40;
    in.full_range = frame.full_range;
    in.decode = srgb_to_linear.data();
    in.decode_bytes = srgb_to_linear_bytes.data();
    CentreSteps rows(frame.height, height);
    ConversionBatch batch(lattice.data(), k.convert_cells);
    std::uint32_t converted = 0;
    // The row after the last one repeats the last (the steps clamp to the frame).
    std::uint32_t next_sy = rows.next();
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint32_t sy = next_sy;
        next_sy = rows.next();
        const PlaneRows p = plane_rows(frame, sy);
        in.row = p.row;
        in.u = p.u;
        in.v = p.v;
        in.first = std::size_t{y} * width;
        in.cells = lattice.data() + in.first;
        in.keys = cell_keys.data() + in.first;
        std::uint32_t begin = 0;
        if (row_kernel != nullptr) {
            const PlaneRows next = plane_rows(frame, next_sy);
            in.next_row = next.row;
            in.next_u = next.u;
            in.next_v = next.v;
            begin = row_kernel(in, converted);
        }
        switch (frame.format) {
            case PixelFormat::rgba:
                converted += sample_packed_cells<false>(in, begin, srgb_to_linear, batch);
                break;
            case PixelFormat::bgra:
                converted += sample_packed_cells<true>(in, begin, srgb_to_linear, batch);
                break;
            case PixelFormat::nv12:
                converted += k.nv12_cells(in, begin, yuv, batch.waiting());
                break;
            case PixelFormat::i420:
                converted += k.i420_cells(in, begin, yuv, batch.waiting());
                break;
        }
    }
    batch.flush();
    stats.cells_converted = converted;
    stats.cells_unchanged = width * height - converted;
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
