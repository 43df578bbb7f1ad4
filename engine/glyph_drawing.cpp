// Glyph commands: the lit pixels of a character of the font, each blending its core and, when the glow
// is above the threshold, a halo into its four neighbours.
#include <algorithm>
#include <cstdint>

#include "engine/blend_tables.hpp"
#include "engine/drawing.hpp"
#include "engine/glyph_font.hpp"

namespace qvl::drawing {

namespace {

// Opacity factor of the four halo pixels around a lit glyph pixel.
constexpr float glyph_halo_scale = 0.16f;

// Blends pixel (col, row) of a YUV frame, skipped when it lies outside the frame: its luma, and its
// chroma sample once per luma pixel. Mix is anything with mix(channel, byte).
template <PixelFormat Format, typename Mix>
inline void blend_pixel(const MutableFrameView& t, std::int64_t col, std::int64_t row, const Mix& mix) {
    if (col < 0 || row < 0 || col >= static_cast<std::int64_t>(t.width) || row >= static_cast<std::int64_t>(t.height))
        return;
    std::uint8_t* luma = t.plane0 + row * t.stride0 + col;
    *luma = mix.mix(0, *luma);
    std::uint8_t* u = Format == PixelFormat::nv12 ? t.plane1 + (row >> 1) * t.stride1 + 2 * (col >> 1)
                                                  : t.plane1 + (row >> 1) * t.stride1 + (col >> 1);
    std::uint8_t* v = Format == PixelFormat::nv12 ? u + 1 : t.plane2 + (row >> 1) * t.stride2 + (col >> 1);
    *u = mix.mix(1, *u);
    *v = mix.mix(2, *v);
}

// One blend of each channel looked up in a filled table.
struct TableMix {
    const BlendTable* table;

    std::uint8_t mix(std::size_t channel, std::uint8_t v) const { return table->after[0][channel][v]; }
};

// Every lit font pixel, row by row and left to right, first blends the halo into its four
// neighbours (left, right, above, below) when the glow is above the threshold, then its core.
template <PixelFormat Format, typename Mix>
void draw_glyph_with(const MutableFrameView& target, const DrawCommand& command, const Mix& core, const Mix& glow) {
    const std::uint8_t* rows = glyph_rows_of(command.character);
    const std::int64_t cx = round_coordinate(command.x0);
    const std::int64_t cy = round_coordinate(command.y0);
    const bool halo = command.glow > glow_threshold;
    for (int i = 0; i < glyph_rows; ++i) {
        const std::int64_t row = cy - 3 + i;
        for (int bit = glyph_columns - 1; bit >= 0; --bit) {
            if (((rows[i] >> bit) & 1) == 0) continue;
            const std::int64_t col = cx + 2 - bit;
            if (halo) {
                blend_pixel<Format>(target, col - 1, row, glow);
                blend_pixel<Format>(target, col + 1, row, glow);
                blend_pixel<Format>(target, col, row - 1, glow);
                blend_pixel<Format>(target, col, row + 1, glow);
            }
            blend_pixel<Format>(target, col, row, core);
        }
    }
}

template <PixelFormat Format>
void draw_yuv_glyph(const RendererKernels& k, const MutableFrameView& target, const DrawCommand& command) {
    const Blend core(target, command.r, command.g, command.b, command.alpha);
    const Blend glow(target, command.r, command.g, command.b, command.glow * glyph_halo_scale * command.alpha);
    // A YUV glyph blends each chroma sample a dozen times and more; where tables are filled sixteen
    // bytes at a time, looking its blends up is the cheaper way.
    if (k.glyph_tables) {
        BlendTable core_table;
        BlendTable glow_table;
        core_table.fill(core, k);
        if (command.glow > glow_threshold) glow_table.fill(glow, k);
        draw_glyph_with<Format>(target, command, TableMix{&core_table}, TableMix{&glow_table});
        return;
    }
    draw_glyph_with<Format>(target, command, core, glow);
}

// The blends of a packed glyph, pixel by pixel over the font and a border of one pixel, which the
// halos reach. The blends of `draw_glyph_with` meet each pixel in reading order: a halo blend from
// each lit neighbour above or left of it, its own core blend if it is lit, then a halo blend from each
// lit neighbour right of or below it. Blends of different pixels do not meet, so a box of these
// counts draws the same glyph.
struct GlyphCounts {
    PixelCounts at[glyph_rows + 2][glyph_columns + 2]{};
};

constexpr GlyphCounts glyph_counts(const std::uint8_t (&rows)[glyph_rows], bool halo) {
    auto lit = [&rows](int i, int j) -> std::uint32_t {
        if (i < 0 || i >= glyph_rows || j < 0 || j >= glyph_columns) return 0;
        return (rows[i] >> (glyph_columns - 1 - j)) & 1u;
    };
    GlyphCounts box;
    for (int i = -1; i <= glyph_rows; ++i) {
        for (int j = -1; j <= glyph_columns; ++j) {
            box.at[i + 1][j + 1] =
                halo ? pixel_counts(lit(i - 1, j) + lit(i, j - 1), lit(i, j), lit(i, j + 1) + lit(i + 1, j))
                     : pixel_counts(0, lit(i, j), 0);
        }
    }
    return box;
}

constexpr std::size_t font_glyphs = sizeof glyph_font / sizeof glyph_font[0];

// The counts of every glyph of the font, the plus sign last, with halos or without.
struct FontCounts {
    GlyphCounts glyph[2][font_glyphs + 1]{};
};

constexpr FontCounts font_counts() {
    FontCounts counts;
    for (int halo = 0; halo < 2; ++halo) {
        for (std::size_t g = 0; g < font_glyphs; ++g) {
            counts.glyph[halo][g] = glyph_counts(glyph_font[g].rows, halo != 0);
        }
        counts.glyph[halo][font_glyphs] = glyph_counts(glyph_plus, halo != 0);
    }
    return counts;
}

constexpr FontCounts font_glyph_counts = font_counts();

// The counts of the glyph a character is drawn with.
const GlyphCounts& glyph_counts_of(char character, bool halo) {
    const std::uint8_t* rows = glyph_rows_of(character);
    std::size_t g = 0;  // the plus sign when no glyph of the font has these rows
    while (g < font_glyphs && glyph_font[g].rows != rows) ++g;
    return font_glyph_counts.glyph[halo ? 1 : 0][g];
}

// A glyph of a packed frame, drawn in one visit per pixel from its counts.
void draw_packed_glyph(const RendererKernels& k, const MutableFrameView& target, const DrawCommand& command) {
    const bool halo = command.glow > glow_threshold;
    const GlyphCounts& counts = glyph_counts_of(command.character, halo);
    // Box pixel (i, j) lies at frame column left + j and row top + i.
    const std::int64_t left = round_coordinate(command.x0) + 2 - glyph_columns;
    const std::int64_t top = round_coordinate(command.y0) - 4;
    // The box inside the frame.
    const std::int64_t i0 = std::max<std::int64_t>(0, -top);
    const std::int64_t i1 = std::min<std::int64_t>(glyph_rows + 1, target.height - 1 - top);
    const std::int64_t j0 = std::max<std::int64_t>(0, -left);
    const std::int64_t j1 = std::min<std::int64_t>(glyph_columns + 1, target.width - 1 - left);
    if (i0 > i1 || j0 > j1) return;
    k.blend_pixel_box(target.plane0 + (top + i0) * target.stride0 + 4 * (left + j0), target.stride0, j1 - j0 + 1,
                      i1 - i0 + 1, &counts.at[i0][j0], glyph_columns + 2,
                      pixel_blend(target, command, command.glow * glyph_halo_scale * command.alpha),
                      pixel_blend(target, command, command.alpha));
}

}  // namespace

void draw_glyph(const RendererKernels& k, const MutableFrameView& target, const DrawCommand& command) {
    switch (target.format) {
        case PixelFormat::rgba:
        case PixelFormat::bgra:
            draw_packed_glyph(k, target, command);
            break;
        case PixelFormat::nv12:
            draw_yuv_glyph<PixelFormat::nv12>(k, target, command);
            break;
        case PixelFormat::i420:
            draw_yuv_glyph<PixelFormat::i420>(k, target, command);
            break;
    }
}

}  // namespace qvl::drawing
