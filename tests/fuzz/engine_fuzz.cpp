// Fuzz target for the vector engine: frame views of any size, format and stride, settings with
// extreme values, and any sequence of set_config, process, render, reset and svg_snapshot calls.
// Planes are allocated to exactly what each view claims, so a read or write beyond them is caught
// by AddressSanitizer; row padding holds a guard pattern that render must leave untouched.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/engine_impl.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using qvl::fuzz::Input;

constexpr std::uint8_t guard = 0x5A;

void check(bool ok) {
    if (!ok) std::abort();
}

float draw_float(Input& in) {
    switch (in.byte() % 8) {
        case 0:
            return std::nanf("");
        case 1:
            return INFINITY;
        case 2:
            return -INFINITY;
        case 3:
            return 0.0f;
        case 4:
            return 3.4e38f;
        case 5:
            return 1e-30f;
        default:
            return static_cast<float>(static_cast<std::int16_t>(in.u16())) / 1000.0f;
    }
}

std::uint32_t draw_u32(Input& in) {
    switch (in.byte() % 6) {
        case 0:
            return 0;
        case 1:
            return 0xFFFFFFFFu;
        case 2:
            return in.u32();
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
    c.detail_priority = draw_float(in);
    c.population_exponent = draw_float(in);
    c.family_priority = draw_float(in);
    c.structure_radius = draw_u32(in);
    c.structure_threshold = draw_float(in);
    c.texture_priority = draw_float(in);
    c.lightness_weight = draw_float(in);
    c.chroma_weight = draw_float(in);
    c.hue_weight = draw_float(in);
    c.alpha_weight = draw_float(in);
    c.node_separation = draw_float(in);
    c.minimum_leaf = draw_u32(in);
    c.bifurcation_refinement = draw_u32(in);
    c.prior_learning_rate = draw_float(in);
    c.assignment_hysteresis = draw_float(in);
    c.palette_update_interval = draw_u32(in);
    c.persistence = draw_float(in);
    c.glow = draw_float(in);
    c.glyph_particles = draw_u32(in) % 9000;  // the pool is clamped to 8192 anyway; keep runs quick
    c.glyph_spawns_per_frame = draw_u32(in);
    c.glyphs_enabled = in.byte() & 1;
    c.palette_only = (in.byte() % 4) == 0;
    c.glyph_motion = static_cast<qvl::GlyphMotion>(in.byte());
    c.frame_budget_ms = draw_float(in);
    c.effect = static_cast<qvl::EffectStyle>(in.byte());
    return c;
}

// One plane sized exactly to the view's claim: `rows` rows of `stride` bytes (at least one byte).
struct Plane {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    std::int64_t stride = 0;
    std::size_t row_bytes = 0;
    std::size_t rows = 0;
};

Plane make_plane(Input& in, std::size_t row_bytes, std::size_t rows) {
    Plane p;
    p.row_bytes = row_bytes;
    p.rows = rows;
    switch (in.byte() % 8) {
        case 0:
            p.stride = static_cast<std::int64_t>(row_bytes) - 1 - in.byte() % 4;
            break;  // short
        case 1:
            p.stride = -static_cast<std::int64_t>(row_bytes);
            break;  // negative
        case 2:
            p.stride = static_cast<std::int64_t>(row_bytes + in.byte() % 17);
            break;  // padded
        default:
            p.stride = static_cast<std::int64_t>(row_bytes);
            break;
    }
    p.size = p.stride > 0 ? static_cast<std::size_t>(p.stride) * rows : 1;
    p.bytes.reset(new std::uint8_t[p.size]);
    std::memset(p.bytes.get(), guard, p.size);
    if (p.stride > 0) {
        const std::size_t used = std::min<std::size_t>(row_bytes, static_cast<std::size_t>(p.stride));
        for (std::size_t y = 0; y < rows; ++y) in.fill(p.bytes.get() + y * static_cast<std::size_t>(p.stride), used);
    }
    return p;
}

bool padding_intact(const Plane& p) {
    if (p.stride <= 0) return true;
    const auto stride = static_cast<std::size_t>(p.stride);
    for (std::size_t y = 0; y < p.rows; ++y) {
        for (std::size_t i = p.row_bytes; i < stride; ++i) {
            if (p.bytes[y * stride + i] != guard) return false;
        }
    }
    return true;
}

struct Frame {
    Plane planes[3];
    qvl::MutableFrameView view;
};

std::unique_ptr<Frame> make_frame(Input& in) {
    auto f = std::make_unique<Frame>();
    qvl::MutableFrameView& v = f->view;
    v.width = 1 + in.u16() % 300;
    v.height = 1 + in.u16() % 300;
    const std::uint8_t code = in.byte();
    v.format = static_cast<qvl::PixelFormat>(code % 16 < 12 ? code % 4 : code);
    v.full_range = in.byte() & 1;
    const std::size_t w = v.width, h = v.height, hw = (w + 1) / 2, hh = (h + 1) / 2;
    switch (v.format) {
        case qvl::PixelFormat::rgba:
        case qvl::PixelFormat::bgra:
            f->planes[0] = make_plane(in, 4 * w, h);
            break;
        case qvl::PixelFormat::nv12:
            f->planes[0] = make_plane(in, w, h);
            f->planes[1] = make_plane(in, 2 * hw, hh);
            break;
        default:
            f->planes[0] = make_plane(in, w, h);
            f->planes[1] = make_plane(in, hw, hh);
            f->planes[2] = make_plane(in, hw, hh);
            break;
    }
    v.plane0 = f->planes[0].bytes.get();
    v.stride0 = f->planes[0].stride;
    v.plane1 = f->planes[1].bytes.get();
    v.stride1 = f->planes[1].stride;
    v.plane2 = f->planes[2].bytes.get();
    v.stride2 = f->planes[2].stride;
    if (in.byte() % 32 == 0) v.plane0 = nullptr;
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

// Invariants that hold after every accepted frame.
void check_state(const qvl::Engine& engine) {
    const qvl::Engine::Impl& s = qvl::EngineAccess::impl(engine);
    const auto& palette = engine.palette();
    check(palette.size() == engine.config().colors);
    for (const qvl::PaletteColor& c : palette) {
        check(std::isfinite(c.L) && std::isfinite(c.a) && std::isfinite(c.b) && std::isfinite(c.chroma) &&
              std::isfinite(c.alpha));
    }
    for (std::uint16_t label : engine.labels()) check(label < palette.size());
    for (const qvl::Lab& cell : s.lattice) check(finite(cell));
    for (const qvl::Lab& c : s.palette_centers) check(finite(c));
    check(s.particles.size() == engine.config().glyph_particles);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    qvl::Engine engine(draw_config(in));
    std::unique_ptr<Frame> frame;
    for (int step = 0; step < 24 && !in.empty(); ++step) {
        switch (in.byte() % 8) {
            case 0:
                engine.set_config(draw_config(in));
                break;
            case 1:
                engine.reset();
                break;
            case 2:
                (void)engine.svg_snapshot();
                break;
            case 3:
                frame = make_frame(in);
                [[fallthrough]];
            default: {
                if (!frame) frame = make_frame(in);
                const qvl::FrameView view = read_view(frame->view);
                const qvl::FrameStats& stats = engine.process(view);
                const bool accepted = stats.cells_converted + stats.cells_unchanged > 0;
                if (accepted) check_state(engine);
                if (in.byte() & 1) {
                    engine.render(view, frame->view);
                    for (const Plane& p : frame->planes) check(padding_intact(p));
                }
                break;
            }
        }
    }
    return 0;
}
