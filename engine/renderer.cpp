// Frame renderer: the poster of the current labels, then the draw commands on top, written in place
// into an RGBA, BGRA, NV12 or I420 frame.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/engine_impl.hpp"

namespace qvl {

namespace {

// Halo strokes and glyph halos are drawn only above this glow.
constexpr float glow_threshold = 0.01f;
// Opacity factor of each of the four halo strokes around a line.
constexpr float line_halo_scale = 0.2f;
// Opacity factor of the four halo pixels around a lit glyph pixel.
constexpr float glyph_halo_scale = 0.16f;

// Rounded coordinates are held to this magnitude so that no conversion leaves the integer range.
constexpr double coordinate_limit = 1073741824.0;

constexpr int glyph_rows = 7;
constexpr int glyph_columns = 5;

struct GlyphBitmap {
    char character;
    std::uint8_t rows[glyph_rows];
};

// 5 x 7 font, one byte per row from the top; bit 4 is the leftmost column.
constexpr GlyphBitmap glyph_font[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x0A, 0x0A, 0x04}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
};

// Every character outside the font is drawn as a plus sign.
constexpr std::uint8_t glyph_plus[glyph_rows] = {0x04, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x04};

const std::uint8_t* glyph_rows_of(char character) {
    for (const GlyphBitmap& glyph : glyph_font) {
        if (glyph.character == character) return glyph.rows;
    }
    return glyph_plus;
}

struct Yuv {
    std::uint8_t y = 0;
    std::uint8_t u = 0;
    std::uint8_t v = 0;
};

// BT.709 encode of sRGB-encoded bytes (no linearisation) into full or limited range codes.
Yuv encode_bt709(std::uint8_t red, std::uint8_t green, std::uint8_t blue, bool full_range) {
    const float r = static_cast<float>(red);
    const float g = static_cast<float>(green);
    const float b = static_cast<float>(blue);
    const float luma = 0.2126f * r / 255.0f + 0.7152f * g / 255.0f + 0.0722f * b / 255.0f;
    const float cb = (b / 255.0f - luma) / 1.8556f;
    const float cr = (r / 255.0f - luma) / 1.5748f;
    Yuv out;
    if (full_range) {
        out.y = byte(luma * 255.0f);
        out.u = byte(cb * 255.0f + 128.0f);
        out.v = byte(cr * 255.0f + 128.0f);
    } else {
        out.y = byte(luma * 219.0f + 16.0f);
        out.u = byte(cb * 224.0f + 128.0f);
        out.v = byte(cr * 224.0f + 128.0f);
    }
    return out;
}

// Nearest integer, halves away from zero; NaN gives 0 and the result is held inside the int range.
std::int64_t round_coordinate(float value) {
    const double rounded = std::round(static_cast<double>(value));
    if (!(rounded == rounded)) return 0;
    return static_cast<std::int64_t>(std::clamp(rounded, -coordinate_limit, coordinate_limit));
}

// One colour blended at one opacity: the operands of every pixel blend of a command.
struct Ink {
    float keep = 1.0f;  // 1 - A
    float alpha = 0.0f;
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    Yuv yuv;

    Ink(const MutableFrameView& target, std::uint8_t red, std::uint8_t green, std::uint8_t blue, float opacity)
        : keep(1.0f - opacity), alpha(opacity), r(red), g(green), b(blue) {
        if (target.format == PixelFormat::nv12 || target.format == PixelFormat::i420) {
            yuv = encode_bt709(red, green, blue, target.full_range);
        }
    }

    void mix(std::uint8_t& old, std::uint8_t value) const {
        old = byte(static_cast<float>(old) * keep + static_cast<float>(value) * alpha);
    }
};

// Blends the ink into pixel (col, row), skipped when the pixel lies outside the frame. Packed
// formats get alpha 255; YUV formats blend the pixel's chroma sample once per luma pixel.
void blend_pixel(const MutableFrameView& t, std::int64_t col, std::int64_t row, const Ink& ink) {
    if (col < 0 || row < 0 || col >= static_cast<std::int64_t>(t.width) || row >= static_cast<std::int64_t>(t.height))
        return;
    switch (t.format) {
        case PixelFormat::rgba:
        case PixelFormat::bgra: {
            std::uint8_t* p = t.plane0 + row * t.stride0 + 4 * col;
            const bool rgba = t.format == PixelFormat::rgba;
            ink.mix(p[rgba ? 0 : 2], ink.r);
            ink.mix(p[1], ink.g);
            ink.mix(p[rgba ? 2 : 0], ink.b);
            p[3] = 255;
            break;
        }
        case PixelFormat::nv12: {
            ink.mix(t.plane0[row * t.stride0 + col], ink.yuv.y);
            std::uint8_t* uv = t.plane1 + (row >> 1) * t.stride1 + 2 * (col >> 1);
            ink.mix(uv[0], ink.yuv.u);
            ink.mix(uv[1], ink.yuv.v);
            break;
        }
        case PixelFormat::i420:
            ink.mix(t.plane0[row * t.stride0 + col], ink.yuv.y);
            ink.mix(t.plane1[(row >> 1) * t.stride1 + (col >> 1)], ink.yuv.u);
            ink.mix(t.plane2[(row >> 1) * t.stride2 + (col >> 1)], ink.yuv.v);
            break;
    }
}

// Steps the lattice columns of a row of `pixels` pixels: calls end_of(cell, end) for every column,
// where end = ceil((cell + 1) * pixels / cells) is one past its last pixel, so that column `cell`
// holds the pixels x with floor(cells * x / pixels) = cell. Exact 64-bit stepping, no division per
// column.
template <typename EndOf>
void step_column_ends(std::uint32_t pixels, std::uint32_t cells, EndOf end_of) {
    const std::uint64_t step_quotient = pixels / cells;
    const std::uint64_t step_remainder = pixels % cells;
    std::uint64_t quotient = 0;  // (cell + 1) * pixels = quotient * cells + remainder
    std::uint64_t remainder = 0;
    for (std::uint32_t cell = 0; cell < cells; ++cell) {
        quotient += step_quotient;
        remainder += step_remainder;
        if (remainder >= cells) {
            remainder -= cells;
            ++quotient;
        }
        end_of(cell, quotient + (remainder != 0 ? 1 : 0));
    }
}

// The pixel runs of the lattice columns, shared by every row of a call: column c covers pixels
// [start[c], start[c + 1]). Lattices wider than the table step their runs anew on each row.
class ColumnRuns {
public:
    static constexpr std::uint32_t capacity = 2048;

    ColumnRuns(std::uint32_t pixels, std::uint32_t cells)
        : pixels_(pixels),
          cells_(cells),
          last_cell_(static_cast<std::uint32_t>(std::uint64_t{cells} * (pixels - 1) / pixels)) {
        if (cells > capacity) return;
        start_[0] = 0;
        step_column_ends(pixels, cells, [&](std::uint32_t cell, std::uint64_t end) {
            start_[cell + 1] = static_cast<std::uint32_t>(end);
            longest_ = std::max(longest_, start_[cell + 1] - start_[cell]);
        });
    }

    bool stored() const { return cells_ <= capacity; }
    std::uint32_t pixels() const { return pixels_; }
    std::uint32_t cells() const { return cells_; }
    // Longest run in pixels; only known for stored runs.
    std::uint32_t longest() const { return longest_; }
    std::uint32_t start(std::uint32_t cell) const { return start_[cell]; }

    // Calls span(begin, end, cell) for every non-empty run from column `first` on, left to right.
    template <typename Span>
    void each(std::uint32_t first, Span span) const {
        if (!stored()) {
            std::uint64_t begin = 0;
            step_column_ends(pixels_, cells_, [&](std::uint32_t cell, std::uint64_t end) {
                if (end > begin) span(static_cast<std::size_t>(begin), static_cast<std::size_t>(end), cell);
                begin = end;
            });
            return;
        }
        for (std::uint32_t cell = first; cell < cells_; ++cell) {
            const std::uint32_t begin = start_[cell];
            const std::uint32_t end = start_[cell + 1];
            if (end > begin) span(begin, end, cell);
        }
    }

    // The same for chroma columns: sample c shows pixel min(2c + 1, W - 1), the lower right of its
    // 2 x 2 block. Pixel 2c + 1 lies in [begin, end) exactly when c lies in [begin / 2, end / 2);
    // with an odd width the last sample is clamped to pixel W - 1, which lies in the last run.
    template <typename Span>
    void each_chroma(std::uint32_t first, Span span) const {
        each(first, [&](std::size_t begin, std::size_t end, std::uint32_t cell) {
            if ((end >> 1) > (begin >> 1)) span(begin >> 1, end >> 1, cell);
        });
        if (pixels_ % 2 != 0) span(pixels_ / 2, pixels_ / 2 + 1, last_cell_);
    }

private:
    std::uint32_t pixels_;
    std::uint32_t cells_;
    std::uint32_t last_cell_;  // column of the last pixel
    std::uint32_t longest_ = 0;
    std::array<std::uint32_t, capacity + 1> start_;
};

// Lattice row containing pixel row y, in 64-bit so that tall frames do not wrap.
std::uint32_t cell_row(std::uint32_t y, std::uint32_t frame_rows, std::uint32_t cell_rows) {
    return static_cast<std::uint32_t>(std::uint64_t{cell_rows} * y / frame_rows);
}

// Fills bytes [begin, end) of a row with a pattern that repeats every Element bytes (Element divides
// 8), using 8-byte stores. A store may run past `end` as long as it stays inside the row: the runs
// are written left to right, so the next run overwrites the excess.
template <std::size_t Element>
inline void fill_span(std::uint8_t* row, std::size_t row_bytes, std::size_t begin, std::size_t end,
                      std::uint64_t pattern) {
    std::size_t x = begin;
    for (; x < end && x + 8 <= row_bytes; x += 8) std::memcpy(row + x, &pattern, 8);
    for (; x < end; x += Element) std::memcpy(row + x, &pattern, Element);
}

constexpr std::uint64_t repeat_byte(std::uint8_t v) { return 0x0101010101010101ULL * v; }
constexpr std::uint64_t repeat_pair(std::uint8_t first, std::uint8_t second) {
    return 0x0001000100010001ULL * (first | static_cast<std::uint64_t>(second) << 8);
}

// Rows up to this size (a 1920-pixel packed row) are built outside the frame.
constexpr std::size_t scratch_bytes = 8192;

// Fill patterns of every palette entry; unused slots stay zero.
using Patterns = std::array<std::uint64_t, max_palette_size>;

// Writes one plane of the poster, Element bytes per sample. Row y shows lattice row row_of(y); a row
// showing the same lattice row as the last one filled is a copy of it. Chroma planes take their
// columns from `each_chroma`.
template <std::size_t Element, bool Chroma, typename RowOf>
void poster_plane(std::uint8_t* plane, std::int64_t stride, std::uint32_t rows, std::uint32_t samples,
                  const ColumnRuns& runs, const std::uint16_t* labels, std::uint32_t lattice_width, RowOf row_of,
                  const Patterns& patterns) {
    const std::size_t row_bytes = Element * std::size_t{samples};
    // Runs of at most 8 bytes take one 8-byte store at their start each; a store past the run is
    // overwritten by the runs after it, empty runs included.
    const std::size_t longest = Chroma ? (std::size_t{runs.longest()} + 1) / 2 : runs.longest();
    const bool one_store = runs.stored() && Element * longest <= 8;
    const bool identity = lattice_width == runs.pixels();
    auto offset_of = [&](std::uint32_t cell) {
        return Element * std::size_t{Chroma ? runs.start(cell) >> 1 : runs.start(cell)};
    };
    // Starts never decrease, so the columns whose store stays inside the row come first.
    std::uint32_t one_store_cells = one_store ? runs.cells() : 0;
    while (one_store_cells > 0 && offset_of(one_store_cells - 1) + 8 > row_bytes) --one_store_cells;
    const std::uint32_t last = lattice_width - 1;
    // A row that fits is built in a scratch row, which stays in cache, and copied into the frame.
    std::uint8_t scratch[scratch_bytes];
    const bool use_scratch = row_bytes <= scratch_bytes;
    const std::uint8_t* filled = nullptr;
    std::uint32_t filled_row = 0;
    for (std::uint32_t y = 0; y < rows; ++y) {
        std::uint8_t* target_row = plane + static_cast<std::int64_t>(y) * stride;
        const std::uint32_t cy = row_of(y);
        if (filled != nullptr && cy == filled_row) {
            std::memcpy(target_row, filled, row_bytes);
            continue;
        }
        std::uint8_t* row = use_scratch ? scratch : target_row;
        const std::uint16_t* cells = labels + std::size_t{cy} * lattice_width;
        std::uint32_t cell = 0;
        if (identity) {
            // One column per pixel: a plain look-up per sample.
            for (std::uint32_t c = 0; c < samples; ++c) {
                const std::uint32_t pixel = !Chroma ? c : (2 * std::uint64_t{c} + 1 < last ? 2 * c + 1 : last);
                std::memcpy(row + Element * std::size_t{c}, &patterns[cells[pixel]], Element);
            }
            cell = runs.cells();
        } else {
            for (; cell < one_store_cells; ++cell) std::memcpy(row + offset_of(cell), &patterns[cells[cell]], 8);
        }
        // The rest of the row, near its end or with long runs, run by run.
        auto span = [&](std::size_t begin, std::size_t end, std::uint32_t c) {
            fill_span<Element>(row, row_bytes, Element * begin, Element * end, patterns[cells[c]]);
        };
        if (Chroma) {
            runs.each_chroma(cell, span);
        } else {
            runs.each(cell, span);
        }
        if (use_scratch) std::memcpy(target_row, scratch, row_bytes);
        filled = use_scratch ? scratch : target_row;
        filled_row = cy;
    }
}

void draw_glyph(const MutableFrameView& target, const DrawCommand& command) {
    const std::uint8_t* rows = glyph_rows_of(command.character);
    const std::int64_t cx = round_coordinate(command.x0);
    const std::int64_t cy = round_coordinate(command.y0);
    const bool halo = command.glow > glow_threshold;
    const Ink core(target, command.r, command.g, command.b, command.alpha);
    const Ink glow(target, command.r, command.g, command.b, command.glow * glyph_halo_scale * command.alpha);
    for (int i = 0; i < glyph_rows; ++i) {
        const std::int64_t row = cy - 3 + i;
        for (int bit = glyph_columns - 1; bit >= 0; --bit) {
            if (((rows[i] >> bit) & 1) == 0) continue;
            const std::int64_t col = cx + 2 - bit;
            if (halo) {
                blend_pixel(target, col - 1, row, glow);
                blend_pixel(target, col + 1, row, glow);
                blend_pixel(target, col, row - 1, glow);
                blend_pixel(target, col, row + 1, glow);
            }
            blend_pixel(target, col, row, core);
        }
    }
}

}  // namespace

void Engine::Impl::render(const FrameView& frame, const MutableFrameView& target) const {
    const auto format = static_cast<std::uint8_t>(target.format);
    if (format > 3 || target.plane0 == nullptr || labels.empty()) return;
    if (target.width != frame.width || target.height != frame.height || target.width == 0 || target.height == 0) return;
    const bool yuv = target.format == PixelFormat::nv12 || target.format == PixelFormat::i420;
    if (yuv && target.plane1 == nullptr) return;
    if (target.format == PixelFormat::i420 && target.plane2 == nullptr) return;
    // Labels always cover the lattice after an accepted frame; anything else has nothing to draw.
    if (lattice_width == 0 || lattice_height == 0 ||
        labels.size() < std::size_t{lattice_width} * std::size_t{lattice_height})
        return;

    const std::size_t colors = std::min(palette.size(), max_palette_size);
    const ColumnRuns runs(target.width, lattice_width);
    const std::uint16_t* cells = labels.data();
    const std::uint32_t width = lattice_width;
    const std::uint32_t height = lattice_height;
    const std::uint32_t frame_height = target.height;
    auto pixel_row = [&](std::uint32_t y) { return cell_row(y, frame_height, height); };
    if (yuv) {
        // Every palette entry is encoded once; slots above the palette stay zero.
        std::array<Yuv, max_palette_size> table{};
        for (std::size_t i = 0; i < colors; ++i) {
            const auto& rgba = palette[i].rgba;
            table[i] = encode_bt709(rgba[0], rgba[1], rgba[2], target.full_range);
        }
        Patterns luma{}, first{}, second{};
        const bool nv12 = target.format == PixelFormat::nv12;
        for (std::size_t i = 0; i < max_palette_size; ++i) {
            luma[i] = repeat_byte(table[i].y);
            first[i] = nv12 ? repeat_pair(table[i].u, table[i].v) : repeat_byte(table[i].u);
            second[i] = repeat_byte(table[i].v);
        }
        poster_plane<1, false>(target.plane0, target.stride0, frame_height, target.width, runs, cells, width, pixel_row,
                               luma);
        // Chroma row k shows pixel row min(2k + 1, H - 1).
        const std::uint32_t last_row = frame_height - 1;
        auto chroma_row = [&](std::uint32_t k) {
            return pixel_row(2 * std::uint64_t{k} + 1 < last_row ? 2 * k + 1 : last_row);
        };
        const std::uint32_t chroma_width = (target.width + 1) / 2;
        const std::uint32_t chroma_height = (frame_height + 1) / 2;
        if (nv12) {
            poster_plane<2, true>(target.plane1, target.stride1, chroma_height, chroma_width, runs, cells, width,
                                  chroma_row, first);
        } else {
            poster_plane<1, true>(target.plane1, target.stride1, chroma_height, chroma_width, runs, cells, width,
                                  chroma_row, first);
            poster_plane<1, true>(target.plane2, target.stride2, chroma_height, chroma_width, runs, cells, width,
                                  chroma_row, second);
        }
    } else {
        // Each palette entry as two pixels' bytes in memory order.
        Patterns pixels{};
        const bool bgra = target.format == PixelFormat::bgra;
        for (std::size_t i = 0; i < colors; ++i) {
            const auto& rgba = palette[i].rgba;
            const std::uint8_t bytes[8] = {bgra ? rgba[2] : rgba[0], rgba[1], bgra ? rgba[0] : rgba[2], rgba[3],
                                           bgra ? rgba[2] : rgba[0], rgba[1], bgra ? rgba[0] : rgba[2], rgba[3]};
            std::memcpy(&pixels[i], bytes, 8);
        }
        poster_plane<4, false>(target.plane0, target.stride0, frame_height, target.width, runs, cells, width, pixel_row,
                               pixels);
    }

    for (const DrawCommand& command : commands) {
        if (command.kind == CommandKind::glyph) {
            draw_glyph(target, command);
            continue;
        }
        if (command.glow > glow_threshold) {
            const float halo = command.glow * line_halo_scale;
            line(target, command, -1, 0, halo);
            line(target, command, 1, 0, halo);
            line(target, command, 0, -1, halo);
            line(target, command, 0, 1, halo);
        }
        line(target, command, 0, 0, 1.0f);
    }
}

void Engine::Impl::line(const MutableFrameView& target, const DrawCommand& command, int ox, int oy, float scale) {
    std::int64_t x = round_coordinate(command.x0) + ox;
    std::int64_t y = round_coordinate(command.y0) + oy;
    const std::int64_t x_end = round_coordinate(command.x1) + ox;
    const std::int64_t y_end = round_coordinate(command.y1) + oy;

    // Square brush of side 2 rr + 1; NaN and negative widths draw one pixel.
    const float half = std::floor(command.width / 2.0f);
    const std::int64_t rr = half >= 1.0f ? static_cast<std::int64_t>(std::min<double>(half, coordinate_limit)) : 0;

    const Ink ink(target, command.r, command.g, command.b, command.alpha * scale);
    const std::int64_t width = target.width;
    const std::int64_t height = target.height;
    // The brush is stamped in full; only the pixels inside the frame are visited, as each pixel
    // outside would be skipped by the blend anyway.
    auto stamp = [&](std::int64_t px, std::int64_t py) {
        const std::int64_t top = std::max<std::int64_t>(py - rr, 0);
        const std::int64_t bottom = std::min<std::int64_t>(py + rr, height - 1);
        const std::int64_t left = std::max<std::int64_t>(px - rr, 0);
        const std::int64_t right = std::min<std::int64_t>(px + rr, width - 1);
        for (std::int64_t row = top; row <= bottom; ++row) {
            for (std::int64_t col = left; col <= right; ++col) blend_pixel(target, col, row, ink);
        }
    };

    const std::int64_t dx = x_end > x ? x_end - x : x - x_end;
    const std::int64_t sx = x_end > x ? 1 : -1;
    const std::int64_t dy = -(y_end > y ? y_end - y : y - y_end);
    const std::int64_t sy = y_end > y ? 1 : -1;
    std::int64_t err = dx + dy;
    for (;;) {
        stamp(x, y);
        if (x == x_end && y == y_end) break;
        const std::int64_t e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

}  // namespace qvl
