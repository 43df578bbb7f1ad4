// Fuzz target for the vector engine: frame views of any size, format and stride, settings with
// extreme values, and any sequence of set_config, process, render, reset and svg_snapshot calls.
// Planes are allocated to exactly what each view claims (the last row ends at its last pixel, a
// negative stride runs from the top row at the end of the block down to its start), so a read or
// write beyond them is caught by AddressSanitizer; row padding holds a guard pattern that render
// must leave untouched, and process must leave every byte of its frame as it was.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_impl.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using qvl::fuzz::Input;

constexpr std::uint8_t guard = 0x5A;

std::uint32_t draw_u32(Input& in) {
    switch (in.byte() % 7) {
        case 0:
            return 0;
        case 1:
            return 0xFFFFFFFFu;
        case 2:
            return in.u32();
        case 3:
        case 4:
            return in.byte() % 70;  // inside the small ranges (colours, radius, refinement, intervals)
        default:
            return in.u16() % 3000;
    }
}

qvl::Config draw_config(Input& in) {
    qvl::Config c;
    c.trace_width = draw_u32(in);
    c.colors = draw_u32(in);
    c.palette_samples = draw_u32(in);
    c.segments = draw_u32(in);
    c.detail_priority = qvl::fuzz::draw_float(in);
    c.population_exponent = qvl::fuzz::draw_float(in);
    c.family_priority = qvl::fuzz::draw_float(in);
    c.structure_radius = draw_u32(in);
    c.structure_threshold = qvl::fuzz::draw_float(in);
    c.texture_priority = qvl::fuzz::draw_float(in);
    c.lightness_weight = qvl::fuzz::draw_float(in);
    c.chroma_weight = qvl::fuzz::draw_float(in);
    c.hue_weight = qvl::fuzz::draw_float(in);
    c.alpha_weight = qvl::fuzz::draw_float(in);
    c.node_separation = qvl::fuzz::draw_float(in);
    c.minimum_leaf = draw_u32(in);
    c.bifurcation_refinement = draw_u32(in);
    c.prior_learning_rate = qvl::fuzz::draw_float(in);
    c.assignment_hysteresis = qvl::fuzz::draw_float(in);
    c.palette_update_interval = draw_u32(in);
    c.persistence = qvl::fuzz::draw_float(in);
    c.glow = qvl::fuzz::draw_float(in);
    c.glyph_particles = draw_u32(in);
    c.glyph_spawns_per_frame = draw_u32(in);
    c.glyphs_enabled = in.byte() & 1;
    c.palette_only = (in.byte() % 4) == 0;
    c.glyph_motion = static_cast<qvl::GlyphMotion>(in.byte());
    c.frame_budget_ms = qvl::fuzz::draw_float(in);
    c.effect = static_cast<qvl::EffectStyle>(in.byte());
    return c;
}

// Pixel contents drawn from a few input bytes, so that a frame costs the same few bytes whatever its
// size and the rest of the input still drives the call sequence: hashed noise, blocks of four
// colours (edges to trace), one flat colour, or the input's next bytes repeated.
struct Painter {
    std::uint8_t mode = 0;
    std::uint32_t seed = 0;
    std::uint32_t block = 1;
    std::uint8_t colors[4][4] = {};
    std::uint8_t raw[16] = {};

    explicit Painter(Input& in) : mode(in.byte() % 4) {
        if (mode == 0) seed = in.u32();
        if (mode == 1) {
            seed = in.u32();
            block = 1 + in.byte() % 32;
        }
        const int color_count = mode == 1 ? 4 : mode == 2 ? 1 : 0;
        for (int c = 0; c < color_count; ++c) {
            for (std::uint8_t& channel : colors[c]) channel = in.byte();
        }
        if (mode == 3) {
            for (std::uint8_t& b : raw) b = in.byte();
        }
    }

    // Byte `i` of row `y` of a plane with `bpp` bytes per pixel.
    std::uint8_t at(std::size_t y, std::size_t i, std::size_t bpp) const {
        const std::size_t x = i / bpp;
        switch (mode) {
            case 0:
                return static_cast<std::uint8_t>(qvl::mix64(seed ^ (std::uint64_t{y} << 32) ^ i) >> 24);
            case 1: {
                const std::uint64_t cell = (x / block) * 0x9E3779B1u + (y / block) * 0x85EBCA77u + seed;
                return colors[qvl::mix64(cell) % 4][i % bpp % 4];
            }
            case 2:
                return colors[0][i % bpp % 4];
            default:
                return raw[(y * 7 + i) % sizeof raw];
        }
    }
};

// One plane sized exactly to the view's claim: `rows` rows of `row_bytes` bytes, `stride` bytes
// apart, the last row ending the block. `first` is the top row the view points at.
struct Plane {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint8_t* first = nullptr;
    std::size_t size = 0;
    std::int64_t stride = 0;
    std::size_t row_bytes = 0;
    std::size_t rows = 0;
};

Plane make_plane(Input& in, const Painter& painter, std::size_t row_bytes, std::size_t rows, std::size_t bpp) {
    Plane p;
    p.row_bytes = row_bytes;
    p.rows = rows;
    const auto row = static_cast<std::int64_t>(row_bytes);
    switch (in.byte() % 8) {
        case 0:
            p.stride = row - 1 - in.byte() % 4;  // short, down to negative for tiny rows
            break;
        case 1:
            p.stride = -row - in.byte() % 9;  // negative: bottom-up rows
            break;
        case 2:
        case 3:
            p.stride = row + in.byte() % 17;  // padded
            break;
        default:
            p.stride = row;
            break;
    }
    // Rows that overlap (a short stride) still claim only the span from the first row to the end of the last.
    const std::size_t step = static_cast<std::size_t>(p.stride < 0 ? -p.stride : p.stride);
    p.size = (rows - 1) * step + row_bytes;
    p.bytes.reset(new std::uint8_t[p.size]);
    std::memset(p.bytes.get(), guard, p.size);
    p.first = p.stride < 0 ? p.bytes.get() + (rows - 1) * step : p.bytes.get();
    for (std::size_t y = 0; y < rows; ++y) {
        std::uint8_t* out = p.first + static_cast<std::int64_t>(y) * p.stride;
        for (std::size_t i = 0; i < row_bytes; ++i) out[i] = painter.at(y, i, bpp);
    }
    return p;
}
// The guard bytes between rows of a padded plane are untouched.
QVL_FUZZ_UNTRACED bool plane_padding_intact(const Plane& p) {
    if (p.stride <= static_cast<std::int64_t>(p.row_bytes)) return true;
    const auto stride = static_cast<std::size_t>(p.stride);
    for (std::size_t y = 0; y + 1 < p.rows; ++y) {
        for (std::size_t i = p.row_bytes; i < stride; ++i) {
            if (p.bytes[y * stride + i] != guard) return false;
        }
    }
    return true;
}

struct Frame {
    Plane planes[3];
    qvl::MutableFrameView view;

    QVL_FUZZ_UNTRACED void contents(std::vector<std::uint8_t>& out) const {
        std::size_t size = 0;
        for (const Plane& p : planes) size += p.size;
        out.resize(size);
        std::size_t at = 0;
        for (const Plane& p : planes) {
            if (p.size > 0) std::memcpy(out.data() + at, p.bytes.get(), p.size);
            at += p.size;
        }
    }
    bool padding_intact() const {
        for (const Plane& p : planes) {
            if (!plane_padding_intact(p)) return false;
        }
        return true;
    }
};

std::unique_ptr<Frame> make_frame(Input& in) {
    auto f = std::make_unique<Frame>();
    qvl::MutableFrameView& v = f->view;
    // Sizes up to a few hundred pixels, now and then a side of 0 or 1.
    v.width = in.byte() % 64 == 0 ? in.byte() % 2 : 1 + in.u16() % 300;
    v.height = in.byte() % 64 == 0 ? in.byte() % 2 : 1 + in.u16() % 300;
    const std::uint8_t code = in.byte();
    v.format = static_cast<qvl::PixelFormat>(code % 16 < 12 ? code % 4 : code);
    v.full_range = in.byte() & 1;
    // A side of 0 still gets one byte of storage so that every plane pointer is real.
    const std::size_t w = v.width > 0 ? v.width : 1, h = v.height > 0 ? v.height : 1;
    const std::size_t hw = (w + 1) / 2, hh = (h + 1) / 2;
    const Painter painter(in);
    switch (v.format) {
        case qvl::PixelFormat::rgba:
        case qvl::PixelFormat::bgra:
            f->planes[0] = make_plane(in, painter, 4 * w, h, 4);
            break;
        case qvl::PixelFormat::nv12:
            f->planes[0] = make_plane(in, painter, w, h, 1);
            f->planes[1] = make_plane(in, painter, 2 * hw, hh, 2);
            break;
        default:
            f->planes[0] = make_plane(in, painter, w, h, 1);
            f->planes[1] = make_plane(in, painter, hw, hh, 1);
            f->planes[2] = make_plane(in, painter, hw, hh, 1);
            break;
    }
    v.plane0 = f->planes[0].first;
    v.stride0 = f->planes[0].stride;
    v.plane1 = f->planes[1].first;
    v.stride1 = f->planes[1].stride;
    v.plane2 = f->planes[2].first;
    v.stride2 = f->planes[2].stride;
    const std::uint8_t missing = in.byte();
    if (missing % 32 == 0) v.plane0 = nullptr;
    if (missing % 32 == 1) v.plane1 = nullptr;
    if (missing % 32 == 2) v.plane2 = nullptr;
    return f;
}

qvl::FrameView read_view(const qvl::MutableFrameView& m) {
    qvl::FrameView v;
    v.plane0 = m.plane0;
    v.width = m.width;
    v.height = m.height;
    v.stride0 = m.stride0;
    v.format = m.format;
    v.plane1 = m.plane1;
    v.plane2 = m.plane2;
    v.stride1 = m.stride1;
    v.stride2 = m.stride2;
    v.full_range = m.full_range;
    return v;
}

bool finite(const qvl::Lab& c) {
    return std::isfinite(c.L) && std::isfinite(c.a) && std::isfinite(c.b) && std::isfinite(c.alpha);
}

bool finite(const qvl::PaletteColor& c) {
    return std::isfinite(c.L) && std::isfinite(c.a) && std::isfinite(c.b) && std::isfinite(c.chroma) &&
           std::isfinite(c.alpha);
}

bool finite(const qvl::DrawCommand& c) {
    return std::isfinite(c.x0) && std::isfinite(c.y0) && std::isfinite(c.x1) && std::isfinite(c.y1) &&
           std::isfinite(c.width) && std::isfinite(c.alpha) && std::isfinite(c.glow);
}

// Invariants that hold after every accepted frame of `width` x `height` pixels.
QVL_FUZZ_UNTRACED void check_state(const qvl::Engine& engine, const qvl::FrameStats& stats, std::uint32_t width,
                                   std::uint32_t height) {
    const qvl::Engine::Impl& s = qvl::EngineAccess::impl(engine);
    const qvl::Config& config = engine.config();
    const auto& palette = engine.palette();
    QVL_FUZZ_CHECK(palette.size() == config.colors);
    for (const qvl::PaletteColor& c : palette) QVL_FUZZ_CHECK(finite(c));

    const std::uint32_t lw = engine.lattice_width(), lh = engine.lattice_height();
    QVL_FUZZ_CHECK(lw >= 1 && lw <= width && lw <= config.trace_width && lh >= 1 && lh <= height);
    QVL_FUZZ_CHECK(engine.labels().size() == std::size_t{lw} * lh && s.lattice.size() == engine.labels().size());
    for (std::uint16_t label : engine.labels()) QVL_FUZZ_CHECK(label < palette.size());
    for (const qvl::Lab& cell : s.lattice) QVL_FUZZ_CHECK(finite(cell));
    for (const qvl::Lab& c : s.palette_centers) QVL_FUZZ_CHECK(finite(c));
    QVL_FUZZ_CHECK(s.particles.size() == config.glyph_particles);

    // Segments lie on the frame; an end at the far edge is a product of float cell sizes and may
    // pass it by a rounding step.
    const float fw = static_cast<float>(width) * (1.0f + 1e-6f), fh = static_cast<float>(height) * (1.0f + 1e-6f);
    for (const qvl::TraceSegment& t : engine.active_segments()) {
        QVL_FUZZ_CHECK(t.label_a < palette.size() && t.label_b < palette.size());
        QVL_FUZZ_CHECK(t.x0 >= 0.0f && t.x0 <= fw && t.x1 >= 0.0f && t.x1 <= fw);
        QVL_FUZZ_CHECK(t.y0 >= 0.0f && t.y0 <= fh && t.y1 >= 0.0f && t.y1 <= fh);
    }
    for (const qvl::DrawCommand& c : engine.commands()) QVL_FUZZ_CHECK(finite(c));
    QVL_FUZZ_CHECK(stats.segment_count == engine.active_segments().size());
    QVL_FUZZ_CHECK(stats.command_count == engine.commands().size());
    if (config.palette_only) QVL_FUZZ_CHECK(engine.commands().empty() && engine.active_segments().empty());
}

// The snapshot is one document whose numbers are all finite.
void check_svg(const std::string& svg) {
    QVL_FUZZ_CHECK(svg.rfind("<svg ", 0) == 0);
    QVL_FUZZ_CHECK(svg.size() >= 7 && svg.compare(svg.size() - 7, 7, "</svg>\n") == 0);
    QVL_FUZZ_CHECK(svg.find("nan") == std::string::npos && svg.find("inf") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    qvl::Engine engine(draw_config(in));
    std::unique_ptr<Frame> frame;
    for (int step = 0; step < 24 && !in.empty(); ++step) {
        switch (in.byte() % 10) {
            case 0:
                engine.set_config(draw_config(in));
                break;
            case 1:
                engine.reset();
                break;
            case 2:
                check_svg(engine.svg_snapshot());
                break;
            case 3: {
                // Render into another frame that was never processed: its own format, strides and
                // maybe size, over the labels of the last accepted frame.
                std::unique_ptr<Frame> other = make_frame(in);
                const qvl::FrameView source =
                    frame && (in.byte() & 1) ? read_view(frame->view) : read_view(other->view);
                engine.render(source, other->view);
                QVL_FUZZ_CHECK(other->padding_intact());
                break;
            }
            case 4:
                frame = make_frame(in);
                [[fallthrough]];
            default: {
                if (!frame) frame = make_frame(in);
                const qvl::FrameView view = read_view(frame->view);
                static std::vector<std::uint8_t> before, after;
                frame->contents(before);
                const qvl::FrameStats& stats = engine.process(view);
                frame->contents(after);
                QVL_FUZZ_CHECK(qvl::fuzz::same_bytes(before, after));
                const bool accepted = stats.cells_converted + stats.cells_unchanged > 0;
                if (accepted) check_state(engine, stats, view.width, view.height);
                if (in.byte() & 1) {
                    engine.render(view, frame->view);
                    QVL_FUZZ_CHECK(frame->padding_intact());
                }
                break;
            }
        }
    }
    return 0;
}
