// The engine handle, settings clamping and the per-frame pipeline.
#include <chrono>
#include <cmath>
#include <utility>

#include "engine/engine_impl.hpp"

namespace qvl {

namespace {

// Clamps a float into lo..hi; NaN and +inf become hi, -inf becomes lo.
float clamp_float(float value, float lo, float hi) {
    // Written as a negated less-than because every comparison with NaN is false, so NaN falls to
    // hi here instead of reaching the lower test; -inf then fails value > lo and becomes lo.
    if (!(value < hi)) return hi;
    return value > lo ? value : lo;
}

std::uint32_t clamp_max(std::uint32_t value, std::uint32_t hi) { return value > hi ? hi : value; }

// Zero is lifted to 1 before the cap, so the result lies in 1..hi: segments 0 becomes 1 and 70000
// becomes 65536.
std::uint32_t nonzero_max(std::uint32_t value, std::uint32_t hi) { return clamp_max(value == 0 ? 1 : value, hi); }

// The difference is taken in whole nanoseconds and divided down, so fractions survive: 2,500,000
// ns gives 2.5 ms.
double elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1000000.0;
}

// Settings whose change makes the next frame reseed the palette.
bool palette_shape_differs(const Config& n, const Config& o) {
    // bifurcation_refinement, texture_priority and node_separation are not compared here;
    // set_config tests each of them on its own, with its own consequence.
    return n.colors != o.colors || n.palette_samples != o.palette_samples || n.detail_priority != o.detail_priority ||
           n.population_exponent != o.population_exponent || n.family_priority != o.family_priority ||
           n.structure_radius != o.structure_radius || n.structure_threshold != o.structure_threshold ||
           n.lightness_weight != o.lightness_weight || n.chroma_weight != o.chroma_weight ||
           n.hue_weight != o.hue_weight || n.alpha_weight != o.alpha_weight || n.minimum_leaf != o.minimum_leaf;
}

// Frame validity test, shared by the read and write views. Strides are compared in signed 64-bit
// against row sizes computed in 64-bit, so negative strides and huge widths are refused.
template <typename View>
bool view_accepted(const View& frame) {
    // The raw value is checked first, so a value above 3 is refused before the switch; the
    // trailing return false covers any value the switch names no case for.
    const auto format = static_cast<std::uint8_t>(frame.format);
    if (format > 3) return false;
    if (frame.plane0 == nullptr || frame.width == 0 || frame.height == 0) return false;
    const std::int64_t width = frame.width;
    // Packed rows take four bytes per pixel. Chroma width rounds up, so width 5 gives half_width
    // 3: nv12 interleaves U and V and needs stride1 of at least 6, while i420 keeps them in
    // separate planes that need at least 3 each.
    const std::int64_t packed_row = 4 * width;
    const std::int64_t half_width = (width + 1) / 2;
    switch (frame.format) {
        case PixelFormat::rgba:
        case PixelFormat::bgra:
            return frame.stride0 >= packed_row;
        case PixelFormat::nv12:
            return frame.stride0 >= width && frame.plane1 != nullptr && frame.stride1 >= 2 * half_width;
        case PixelFormat::i420:
            return frame.stride0 >= width && frame.plane1 != nullptr && frame.plane2 != nullptr &&
                   frame.stride1 >= half_width && frame.stride2 >= half_width;
    }
    return false;
}

}  // namespace

// Bounds: trace_width 32..1920, colors 2..64, and palette_samples from 8 * colors up to 65536. The
// order matters, because the sample floor reads the already clamped colors: colors 100 becomes 64,
// so at least 512 samples are kept.
Config Engine::Impl::sanitize(Config c) {
    c.trace_width = c.trace_width < 32 ? 32 : clamp_max(c.trace_width, 1920);
    c.colors = c.colors <= 2 ? 2 : clamp_max(c.colors, 64);
    if (c.palette_samples >= 65536) {
        c.palette_samples = 65536;
    } else if (c.palette_samples < 8 * c.colors) {
        c.palette_samples = 8 * c.colors;
    }
    c.segments = nonzero_max(c.segments, 65536);
    c.detail_priority = clamp_float(c.detail_priority, 0.0f, 8.0f);
    c.population_exponent = clamp_float(c.population_exponent, 0.1f, 1.0f);
    c.family_priority = clamp_float(c.family_priority, 0.0f, 4.0f);
    c.structure_radius = clamp_max(c.structure_radius, 4);
    c.structure_threshold = clamp_float(c.structure_threshold, 0.0f, 0.5f);
    c.texture_priority = clamp_float(c.texture_priority, 0.0f, 1.0f);
    c.lightness_weight = clamp_float(c.lightness_weight, 0.0f, 4.0f);
    c.chroma_weight = clamp_float(c.chroma_weight, 0.0f, 4.0f);
    c.hue_weight = clamp_float(c.hue_weight, 0.0f, 4.0f);
    c.alpha_weight = clamp_float(c.alpha_weight, 0.0f, 4.0f);
    c.node_separation = clamp_float(c.node_separation, 0.0f, 2.5f);
    c.minimum_leaf = nonzero_max(c.minimum_leaf, 256);
    c.bifurcation_refinement = clamp_max(c.bifurcation_refinement, 12);
    c.prior_learning_rate = clamp_float(c.prior_learning_rate, 0.001f, 1.0f);
    c.assignment_hysteresis = clamp_float(c.assignment_hysteresis, 0.0f, 0.5f);
    c.palette_update_interval = nonzero_max(c.palette_update_interval, 16);
    c.persistence = clamp_float(c.persistence, 0.0f, 0.98f);
    c.glow = clamp_float(c.glow, 0.0f, 1.0f);
    c.glyph_particles = clamp_max(c.glyph_particles, 8192);
    c.glyph_spawns_per_frame = clamp_max(c.glyph_spawns_per_frame, 512);
    // NaN fails the comparison and becomes 1 ms, while +inf passes unchanged.
    c.frame_budget_ms = c.frame_budget_ms > 1.0f ? c.frame_budget_ms : 1.0f;
    return c;
}

bool Engine::Impl::accepts(const FrameView& frame) { return view_accepted(frame); }

bool Engine::Impl::accepts(const MutableFrameView& frame) { return view_accepted(frame); }

// config is sanitized in the initialiser list, so the sizing calls in the body already see clamped
// values.
Engine::Impl::Impl(const Config& settings) : config(sanitize(settings)) {
    fill_decode_table();
    reserve_capacity();
    resize_particles();
}

void Engine::Impl::reserve_capacity() {
    // Example: segments 100 and glyph_particles 10 reserve 320 commands, and trace_width 320
    // reserves 1280 segments and order entries.
    const std::size_t strokes = static_cast<std::size_t>(config.segments) * 3;
    const std::size_t glyph_commands = static_cast<std::size_t>(config.glyph_particles) * 2;
    const std::size_t traced = static_cast<std::size_t>(config.trace_width) * 4;
    commands.reserve(strokes + glyph_commands);
    segments.reserve(traced);
    segment_order.reserve(traced);
}

// The particle count follows config.glyph_particles, so shrinking it drops the trailing particles.
void Engine::Impl::resize_particles() { particles.resize(config.glyph_particles); }

Engine::Engine(Config config) : impl_(std::make_unique<Impl>(config)) {}

Engine::~Engine() = default;

Engine::Engine(Engine&& other) noexcept = default;

// The old state is held in previous until the end of the block, so it is destroyed only after
// impl_ has taken the other engine's state. The other engine is left without one, and
// self-assignment changes nothing.
Engine& Engine::operator=(Engine&& other) noexcept {
    if (this != &other) {
        std::unique_ptr<Impl> previous = std::move(impl_);
        impl_ = std::move(other.impl_);
    }
    return *this;
}

const Config& Engine::config() const { return impl_->config; }

// The new settings are sanitized before they are compared. A palette-shaping or refinement change
// drops both the palette and the labels. Otherwise, a texture_priority change drops only the
// labels, and a node_separation change refreshes an existing palette in place. Capacity and
// particles then follow the new settings either way.
void Engine::set_config(const Config& settings) {
    Impl& s = *impl_;
    const Config n = Impl::sanitize(settings);
    const Config o = s.config;
    s.config = n;
    if (palette_shape_differs(n, o) || n.bifurcation_refinement != o.bifurcation_refinement) {
        s.palette_ready = false;
        s.labels_valid = false;
    } else {
        if (n.texture_priority != o.texture_priority) s.labels_valid = false;
        if (n.node_separation != o.node_separation && !s.palette_centers.empty()) s.refresh_palette();
    }
    s.reserve_capacity();
    s.resize_particles();
}

// The current, already sanitized settings are kept; every other piece of state, including the
// frame counter, palette and labels, starts over.
void Engine::reset() {
    // Build the new state completely before the old one is discarded.
    auto fresh = std::make_unique<Impl>(impl_->config);
    impl_ = std::move(fresh);
}

const FrameStats& Engine::process(const FrameView& frame) {
    using clock = std::chrono::steady_clock;
    Impl& s = *impl_;
    // Stats are cleared on every call, so a refused frame returns all-zero stats and leaves the
    // rest of the state untouched, including frame_counter.
    s.stats = FrameStats{};
    if (!Impl::accepts(frame)) return s.stats;

    const auto t0 = clock::now();
    // The lattice is trace_width columns capped at the frame width, and its rows keep the aspect
    // ratio, rounded, with at least 1. A 1920x1080 frame at trace_width 320 gives 320 x 180.
    const std::uint32_t lw = s.config.trace_width < frame.width ? s.config.trace_width : frame.width;
    const double rows =
        std::round(static_cast<double>(frame.height) * static_cast<double>(lw) / static_cast<double>(frame.width));
    const std::uint32_t lh = rows < 1.0 ? 1 : static_cast<std::uint32_t>(rows);
    // Any change of lattice or frame size rebuilds the per-cell arrays and edge arrays, drops the
    // segments, and marks the labels neither valid nor traced. A 320 x 180 lattice has 319 * 180
    // horizontal and 320 * 179 vertical edges.
    if (lw != s.lattice_width || lh != s.lattice_height || frame.width != s.frame_width ||
        frame.height != s.frame_height) {
        s.lattice_width = lw;
        s.lattice_height = lh;
        s.frame_width = frame.width;
        s.frame_height = frame.height;
        const std::size_t cells = static_cast<std::size_t>(lw) * lh;
        s.lattice.resize(cells);
        s.cell_keys.assign(cells, ~std::uint64_t{0});
        s.labels.resize(cells);
        s.horizontal_edges.assign(lw > 1 ? static_cast<std::size_t>(lw - 1) * lh : 0, EdgeState{});
        s.vertical_edges.assign(lh > 1 ? static_cast<std::size_t>(lw) * (lh - 1) : 0, EdgeState{});
        s.segments.clear();
        s.labels_valid = false;
        s.labels_traced = false;
    }

    s.prepare_lattice(frame);
    // The cell counts are exact below 2^32 cells; a frame that converted none left the lattice as it was.
    const std::uint64_t cells = std::uint64_t{s.lattice_width} * s.lattice_height;
    const bool lattice_unchanged = cells < (std::uint64_t{1} << 32) && s.stats.cells_converted == 0;
    if (!lattice_unchanged) s.samples_fresh = false;
    // The palette is rebuilt while it is not ready, on frame 0, and on every
    // palette_update_interval-th frame after that; sanitize keeps the interval at 1 or more, so
    // the modulo never divides by zero.
    if (!s.palette_ready || s.frame_counter % s.config.palette_update_interval == 0) {
        const Config& c = s.config;
        const Config& o = s.sampled_with;
        // Old samples are reused only if the lattice has not changed since they were drawn and
        // every setting that shapes sampling matches sampled_with.
        s.reuse_samples = s.samples_fresh && !s.samples.empty() && c.palette_samples == o.palette_samples &&
                          c.detail_priority == o.detail_priority && c.population_exponent == o.population_exponent &&
                          c.structure_radius == o.structure_radius && c.structure_threshold == o.structure_threshold;
        s.update_palette();
        s.samples_fresh = true;
        s.sampled_with = c;
    }

    const auto t1 = clock::now();
    // Matching weights are palette-shaping, so a change of them has already cleared labels_valid.
    // An assignment over valid labels that counts no change left every label as it was.
    bool labels_kept = true;
    // When nothing in the lattice changed and the labels are current, assignment is skipped and
    // zero changes are reported.
    if (lattice_unchanged && s.labels_current()) {
        s.stats.label_changes = 0;
    } else {
        const bool was_valid = s.labels_valid;
        s.assign_lattice();
        labels_kept = was_valid && s.stats.label_changes == 0 && cells < (std::uint64_t{1} << 32);
    }
    const auto t2 = clock::now();
    // In palette_only mode no segments or commands are produced, and labels_traced is cleared so
    // that the next full frame traces again.
    if (s.config.palette_only) {
        s.segments.clear();
        s.commands.clear();
        s.stats.glyph_count = 0;
        s.labels_traced = false;
    } else if (labels_kept && s.labels_traced) {
        s.age_boundaries();
    } else {
        s.update_edges();
        s.labels_traced = true;
    }
    const auto t3 = clock::now();
    if (!s.config.palette_only) s.emit_effects();
    const auto t4 = clock::now();

    s.stats.analysis_ms = elapsed_ms(t0, t1);
    s.stats.assign_ms = elapsed_ms(t1, t2);
    s.stats.trace_ms = elapsed_ms(t2, t3);
    s.stats.effects_ms = elapsed_ms(t3, t4);
    s.stats.total_ms = elapsed_ms(t0, t4);
    s.stats.segment_count = static_cast<std::uint32_t>(s.segments.size());
    s.stats.command_count = static_cast<std::uint32_t>(s.commands.size());
    // The budget is at least 1 ms after sanitize, and a frame meets it when its total time is no
    // greater.
    s.stats.within_budget = static_cast<double>(s.config.frame_budget_ms) >= s.stats.total_ms;
    // The counter advances only for accepted frames; it drives the palette interval and the effect
    // hashes.
    ++s.frame_counter;
    return s.stats;
}

void Engine::render(const FrameView& frame, const MutableFrameView& target) const {
    // Only the target is checked here; an invalid target is ignored without any signal.
    if (!Impl::accepts(target)) return;
    impl_->render(frame, target);
}

// These accessors return references into the current state; reset replaces that state, so
// references taken before a reset no longer refer to live data.
const std::vector<PaletteColor>& Engine::palette() const { return impl_->palette; }

const std::vector<std::uint16_t>& Engine::labels() const { return impl_->labels; }

const std::vector<TraceSegment>& Engine::active_segments() const { return impl_->segments; }

const std::vector<DrawCommand>& Engine::commands() const { return impl_->commands; }

std::uint32_t Engine::lattice_width() const { return impl_->lattice_width; }

std::uint32_t Engine::lattice_height() const { return impl_->lattice_height; }

std::string Engine::svg_snapshot() const { return impl_->svg_snapshot(); }

}  // namespace qvl
