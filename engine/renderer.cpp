// Frame renderer: the poster of the current labels, then the draw commands on top in their order,
// written in place into an RGBA, BGRA, NV12 or I420 frame.
#include "engine/blend_tables.hpp"
#include "engine/drawing.hpp"
#include "engine/engine_impl.hpp"
#include "engine/kernels.hpp"

namespace qvl {

namespace drawing {

namespace {

// Straight strokes without halos whose grid is larger than this take the stamped path.
constexpr std::int64_t long_straight_cells = 96;
// Stamp cells a diagonal command's path may add to its grid.
constexpr std::int64_t grid_stamps = 16384;

// Draws a line command with its halo strokes: each halo stroke is the command's path shifted by one
// pixel left, right, up and down at opacity alpha * glow * line_halo_scale, drawn before the stroke
// when the glow is above the threshold. The stamped path, `draw_line`, is the general one: it stamps
// the brush at every centre of each path, run by run. The other two are exact shortcuts of it: all
// halo blends of a command are one blend, so they give every byte the same blends in the same order
// (its halo blends, then the stroke's) while visiting it once.
// - `draw_thin_straight`: one-pixel rows and columns, the contours of the default style, the most
//   common command. Their counts have a closed form, looked up in the tables of both inks when they
//   have them, else blended by the pixel-run kernel.
// - `draw_counted`: the other strokes whose counts fit a grid on the stack (short diagonals and short
//   wide strokes). The stamps are counted in a grid around the stroke, and every pixel is blended by
//   its counts; one-pixel brushes of packed frames through the pixel-box kernel.
// - `draw_line` for the rest: strokes whose grid would not fit; diagonals whose stamps would cost more
//   to count one by one than run by run; and long straight strokes without halos, which are one run
//   that the stamped path blends span by span.
void draw_stroke(const RendererKernels& k, const MutableFrameView& target, const DrawCommand& command,
                 BlendCache& cache) {
    const Stroke stroke(command);
    if (stroke.rr == 0 && stroke.straight()) {
        draw_thin_straight(k, target, command, cache, stroke);
        return;
    }
    const StrokeBox box(target, stroke);
    if (box.empty()) return;  // no stroke reaches the frame
    const std::int64_t dx = stroke.x_end > stroke.x ? stroke.x_end - stroke.x : stroke.x - stroke.x_end;
    const std::int64_t dy = stroke.y_end > stroke.y ? stroke.y_end - stroke.y : stroke.y - stroke.y_end;
    const double side = 2.0 * static_cast<double>(stroke.rr) + 1.0;
    // The grid lives on the stack.
    const bool fits = box.grid_size() <= grid_cells;
    // A long straight stroke without halos is one run, which the stamped path blends span by span.
    const bool one_long_run = !stroke.halo && stroke.straight() && box.grid_size() > long_straight_cells;
    // A diagonal stamps its whole brush into the grid at every centre.
    const bool many_stamps =
        dx != 0 && dy != 0 && static_cast<double>(std::max(dx, dy) + 1) * side * side > grid_stamps;
    if (fits && !one_long_run && !many_stamps) {
        draw_counted(k, target, command, cache, stroke, box);
        return;
    }
    if (stroke.halo) {
        const float halo = command.glow * line_halo_scale;
        draw_line(k, target, command, -1, 0, halo, &cache);
        draw_line(k, target, command, 1, 0, halo, &cache);
        draw_line(k, target, command, 0, -1, halo, &cache);
        draw_line(k, target, command, 0, 1, halo, &cache);
    }
    draw_line(k, target, command, 0, 0, 1.0f, &cache);
}

// Draws the commands in their order over the poster, sharing one cache of blend tables. Kept out of
// line: the cache takes about 340 KB of stack, and the poster drawn beneath it ran measurably slower.
__attribute__((noinline)) void draw_commands(const RendererKernels& k, const MutableFrameView& target,
                                             const std::vector<DrawCommand>& commands) {
    BlendCache cache(k);
    for (const DrawCommand& command : commands) {
        if (command.kind == CommandKind::glyph) {
            draw_glyph(k, target, command);
        } else {
            draw_stroke(k, target, command, cache);
        }
    }
}

}  // namespace

}  // namespace drawing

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

    const RendererKernels& k = kernels().renderer;
    drawing::draw_poster(k, target, palette, labels.data(), lattice_width, lattice_height);
    drawing::draw_commands(k, target, commands);
}

void Engine::Impl::line(const MutableFrameView& target, const DrawCommand& command, int ox, int oy, float scale) {
    drawing::draw_line(kernels().renderer, target, command, ox, oy, scale, nullptr);
}

}  // namespace qvl
