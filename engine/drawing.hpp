// Pieces shared by the renderer's drawing steps: the glow threshold, the colour bytes of a target,
// rounded coordinates and brushes, and the entry point of each step. Internal to the renderer.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/engine_impl.hpp"
#include "engine/kernels.hpp"

namespace qvl::drawing {

// Halo strokes and glyph halos are drawn only above this glow.
constexpr float glow_threshold = 0.01f;
// Opacity factor of each of the four halo strokes around a line.
constexpr float line_halo_scale = 0.2f;

// Rounded coordinates are held to this magnitude so that no conversion leaves the integer range.
constexpr double coordinate_limit = 1073741824.0;

struct Yuv {
    std::uint8_t y = 0;
    std::uint8_t u = 0;
    std::uint8_t v = 0;
};

// BT.709 encode of sRGB-encoded bytes (no linearisation) into full or limited range codes.
inline Yuv encode_bt709(std::uint8_t red, std::uint8_t green, std::uint8_t blue, bool full_range) {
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
inline std::int64_t round_coordinate(float value) {
    const double rounded = std::round(static_cast<double>(value));
    if (!(rounded == rounded)) return 0;
    return static_cast<std::int64_t>(std::clamp(rounded, -coordinate_limit, coordinate_limit));
}

// Half side rr of a command's square brush, of side 2 rr + 1; NaN and negative widths draw one pixel.
inline std::int64_t brush_radius(float width) {
    const float half = std::floor(width / 2.0f);
    return half >= 1.0f ? static_cast<std::int64_t>(std::min<double>(half, coordinate_limit)) : 0;
}

// A colour's three bytes in a target's storage order: the colour bytes of a packed pixel (R, G, B, or
// B, G, R for BGRA), or Y, U and V.
using Channels = std::array<std::uint8_t, 3>;

inline bool is_yuv(const MutableFrameView& target) {
    return target.format == PixelFormat::nv12 || target.format == PixelFormat::i420;
}

// A colour's bytes in the target's storage order.
inline Channels channel_bytes(const MutableFrameView& target, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    Channels value = {red, green, blue};
    if (target.format == PixelFormat::bgra) std::swap(value[0], value[2]);
    if (is_yuv(target)) {
        const Yuv yuv = encode_bt709(red, green, blue, target.full_range);
        value = {yuv.y, yuv.u, yuv.v};
    }
    return value;
}

// The blends of one packed pixel, as the kernels take them: each count below 256.
constexpr PixelCounts pixel_counts(std::uint32_t halos, std::uint32_t cores, std::uint32_t halos_after) {
    return halos | cores << 8 | halos_after << 16;
}

// ---- the poster (poster.cpp) ----------------------------------------------------------------------

// Paints every pixel of the target with the palette colour of its lattice cell's label.
void draw_poster(const RendererKernels& k, const MutableFrameView& target, const std::vector<PaletteColor>& palette,
                 const std::uint16_t* labels, std::uint32_t lattice_width, std::uint32_t lattice_height);

// ---- line commands (strokes.cpp) ------------------------------------------------------------------

class BlendCache;

// A line command's end points rounded to pixels, its brush and whether it has halo strokes.
struct Stroke {
    std::int64_t x;
    std::int64_t y;
    std::int64_t x_end;
    std::int64_t y_end;
    std::int64_t rr;  // brush half side
    bool halo;

    explicit Stroke(const DrawCommand& command)
        : x(round_coordinate(command.x0)),
          y(round_coordinate(command.y0)),
          x_end(round_coordinate(command.x1)),
          y_end(round_coordinate(command.y1)),
          rr(brush_radius(command.width)),
          halo(command.glow > glow_threshold) {}

    // A row or a column of centres (a single point included).
    bool straight() const { return x == x_end || y == y_end; }
};

// The pixels a stroke and its halo strokes can blend, inside the frame, and the grid that holds their
// counts: the box and, with halos, a border of one count around it.
struct StrokeBox {
    std::int64_t left;
    std::int64_t right;
    std::int64_t top;
    std::int64_t bottom;
    std::int64_t gx;  // the grid's top left pixel and size
    std::int64_t gy;
    std::int64_t gw;
    std::int64_t gh;

    StrokeBox(const MutableFrameView& t, const Stroke& s) {
        const std::int64_t h = s.halo ? 1 : 0;
        const std::int64_t reach = s.rr + h;
        left = std::max<std::int64_t>(std::min(s.x, s.x_end) - reach, 0);
        right = std::min<std::int64_t>(std::max(s.x, s.x_end) + reach, t.width - 1);
        top = std::max<std::int64_t>(std::min(s.y, s.y_end) - reach, 0);
        bottom = std::min<std::int64_t>(std::max(s.y, s.y_end) + reach, t.height - 1);
        gx = left - h;
        gy = top - h;
        gw = right - left + 1 + 2 * h;
        gh = bottom - top + 1 + 2 * h;
    }

    bool empty() const { return left > right || top > bottom; }
    std::int64_t grid_size() const { return gw * gh; }
};

// Cells of the count grid of one command.
constexpr std::int64_t grid_cells = 4096;

// A one-pixel row or column with its halo strokes, in a packed or YUV frame, drawn from the closed form
// of its counts.
void draw_thin_straight(const RendererKernels& k, const MutableFrameView& t, const DrawCommand& command,
                        BlendCache& cache, const Stroke& stroke);

// A stroke with its halo strokes, from the counts of its stamps in a grid over its box, one visit
// per pixel; the grid must fit grid_cells.
void draw_counted(const RendererKernels& k, const MutableFrameView& t, const DrawCommand& command, BlendCache& cache,
                  const Stroke& stroke, const StrokeBox& box);

// Draws a command's line shifted by (ox, oy) at opacity alpha * scale, stamp by stamp. Tables come
// from `cache` when given; without one a table is built for this call alone when the stroke is large
// enough.
void draw_line(const RendererKernels& k, const MutableFrameView& target, const DrawCommand& command, int ox, int oy,
               float scale, BlendCache* cache);

// ---- glyphs (glyph_drawing.cpp) ------------------------------------------------------------------

// Draws a glyph command: the lit pixels of its character, each with its halo when the glow is above
// the threshold.
void draw_glyph(const RendererKernels& k, const MutableFrameView& target, const DrawCommand& command);

}  // namespace qvl::drawing
