// Private state of the vector engine, shared by the stage sources. Not part of the public interface.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/cpu_features.hpp"
#include "engine/engine.hpp"

namespace qvl {

// Working colour: OKLab with straight alpha in 0..1.
struct Lab {
    float L = 0.0f;
    float a = 0.0f;
    float b = 0.0f;
    float alpha = 0.0f;
};

// One boundary edge between two neighbouring lattice cells.
struct EdgeState {
    std::uint8_t active = 0;
    std::uint32_t age = 0;
    std::uint32_t labels = 0;  // low 16 bits: left or upper label; high 16 bits: right or lower label
};

// A run of boundary edges down one lattice column, collected while a frame is traced.
struct ColumnRun {
    std::uint32_t column = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t labels = 0;
    std::uint32_t age = 0;
};

// One slot of the glyph particle pool; a default slot is free.
struct GlyphParticle {
    std::uint8_t alive = 0;
    std::uint8_t arcing = 0;
    float x = 0.0f;
    float y = 0.0f;
    float prev_x = 0.0f;
    float prev_y = 0.0f;
    float vx = 0.0f;
    float vy = 0.0f;
    float spin = 0.0f;
    float life = 0.0f;
    float max_life = 1.0f;
    char glyph = 0;
};

// Best two-way split of one leaf; gain 0 and empty lists when no split is proposed.
struct SplitProposal {
    double gain = 0.0;
    std::vector<std::uint32_t> low;
    std::vector<std::uint32_t> high;
};

// One node of a palette seeding run.
struct Leaf {
    std::vector<std::uint32_t> members;
    Lab mean;
    Lab anchor;
    SplitProposal split;
};

// Result of the nearest-colour search.
struct NearestColor {
    std::uint16_t label = 0;
    float distance = 0.0f;
};

// Arrays indexed by palette entry have this many slots.
constexpr std::size_t max_palette_size = 64;

// SplitMix64 finaliser without its increment; every pseudo-random draw of the engine is this hash.
constexpr std::uint64_t mix64(std::uint64_t z) {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
}

// hypot of two floats, exactly as the C library's single-precision hypot (the squares and their sum
// in double, one square root, rounded to float), without the call.
inline float hypot_float(float a, float b) {
    if (std::isinf(a) || std::isinf(b)) return INFINITY;
    const double x = a;
    const double y = b;
    const double r = std::sqrt(x * x + y * y);
    return r > 3.4028234663852886e38 ? INFINITY : static_cast<float>(r);
}

// The palette laid out for the nearest-colour search: one plain array per channel, so one query is
// measured against several entries at a time.
struct SearchTable {
    alignas(32) float L[max_palette_size]{};
    alignas(32) float a[max_palette_size]{};
    alignas(32) float b[max_palette_size]{};
    alignas(32) float chroma[max_palette_size]{};
    alignas(32) float alpha[max_palette_size]{};
    alignas(32) float hue_gate[max_palette_size]{};  // all bits set where the chroma has a hue
    alignas(32) float index[max_palette_size]{};     // the entry's index as a 32-bit integer
    bool uniform_alpha = false;                      // every entry has the first entry's alpha
    std::size_t size = 0;
};

// The table ordered by ascending lightness (entries of equal lightness in index order), with each
// entry's own index kept in `index`; the batched search walks it (palette.cpp).
void sort_by_lightness(const SearchTable& table, SearchTable& sorted);

// Result of a search through the table: the nearest entry, its distance, and the distance of the
// entry the search started from.
struct TableMatch {
    std::uint16_t label = 0;
    float distance = 0.0f;
    float start_distance = 0.0f;
};

// Up to 64 queries of the search, one array per channel, each with the label its search starts from.
struct QueryBatch {
    static constexpr std::size_t capacity = 64;
    alignas(32) float L[capacity];
    alignas(32) float a[capacity];
    alignas(32) float b[capacity];
    alignas(32) float alpha[capacity];
    alignas(32) std::uint16_t previous[capacity];
    std::size_t size = 0;
};

// Results of a batch, per query as in TableMatch.
struct BatchMatch {
    alignas(32) std::uint16_t label[QueryBatch::capacity];
    alignas(32) float distance[QueryBatch::capacity];
    alignas(32) float start_distance[QueryBatch::capacity];
};

inline bool vectors_allow(std::uint8_t level) { return vector_ceiling() >= level; }

namespace {

// Rounds half away from zero and clamps to 0..255; NaN gives 0. Never casts an out-of-range float.
inline std::uint8_t byte(float v) {
    if (!(v >= 0.5f)) return 0;  // also NaN
    if (v >= 254.5f) return 255;
    // The fraction v - i is exact, so halves are detected without the rounding of v + 0.5.
    int i = static_cast<int>(v);
    if (v - static_cast<float>(i) >= 0.5f) ++i;
    return static_cast<std::uint8_t>(i);
}

}  // namespace

struct Engine::Impl {
    Config config;
    std::array<float, 256> srgb_to_linear{};
    // Byte k of the bits of srgb_to_linear[i] at 256 k + i, for look-ups 64 bytes at a time.
    std::array<std::uint8_t, 1024> srgb_to_linear_bytes{};
    std::vector<PaletteColor> palette;
    std::vector<Lab> samples;
    std::vector<float> sample_detail;
    std::vector<float> sample_weights;
    std::vector<std::uint16_t> sample_labels;
    std::vector<Lab> palette_centers;
    std::vector<Lab> parent_centers;
    std::vector<std::uint16_t> lightness_order;
    std::vector<Lab> lattice;
    std::vector<std::uint64_t> cell_keys;
    std::vector<std::uint16_t> labels;
    std::vector<EdgeState> horizontal_edges;
    std::vector<EdgeState> vertical_edges;
    std::vector<TraceSegment> segments;
    std::vector<DrawCommand> commands;
    std::vector<GlyphParticle> particles;
    std::vector<std::uint32_t> segment_order;
    FrameStats stats;
    std::uint32_t lattice_width = 0;
    std::uint32_t lattice_height = 0;
    std::uint32_t frame_width = 0;
    std::uint32_t frame_height = 0;
    std::uint64_t frame_counter = 0;
    std::uint64_t segment_signature = 0;
    std::uint64_t order_signature = ~std::uint64_t{0};
    std::uint64_t shuffle_epoch = 0;
    std::uint64_t order_cursor = 0;
    bool palette_ready = false;
    bool labels_valid = false;

    explicit Impl(const Config& settings);

    // Settings and records (engine.cpp).
    static Config sanitize(Config config);
    static bool accepts(const FrameView& frame);
    static bool accepts(const MutableFrameView& frame);
    void reserve_capacity();
    void resize_particles();

    // Lattice sampling and colour conversion (sampling.cpp).
    std::vector<std::uint32_t> sample_columns;     // sampled frame column of every lattice column
    std::uint32_t sample_columns_frame_width = 0;  // frame width sample_columns was computed for
    bool wide_sampling = true;  // eight cells at a time where the processor has AVX2; false forces the portable path
    void fill_decode_table();
    void update_sample_columns(std::uint32_t frame_columns);
    void prepare_lattice(const FrameView& frame);
    static PaletteColor make_color(const Lab& color);

    // Palette samples (palette_samples.cpp), with scratch buffers kept between updates.
    void fill_samples();
    std::vector<std::uint16_t> sample_bins;  // colour histogram bin of every sample
    std::vector<float> detail_ranks;         // copy of the detail values for the percentile selection
    bool wide_samples = true;  // vector exponentials where the processor allows; false forces the portable path

    // Palette bifurcation (bifurcation.cpp).
    std::vector<Leaf> bifurcate(std::uint32_t seed_count, bool family) const;
    SplitProposal propose_split(const std::vector<std::uint32_t>& members, bool family) const;

    // Palette tracking (palette.cpp).
    void update_palette();
    // The samples are drawn from the lattice and five settings alone. `samples_fresh` says they were
    // drawn from the current lattice with the settings in `sampled_with`; process sets `reuse_samples`
    // for one update when that still holds, so an unchanged frame does not draw them again.
    bool samples_fresh = false;
    bool reuse_samples = false;
    Config sampled_with;
    void seed_palette(const std::vector<Lab>& palette_samples);
    void refresh_palette();
    float color_distance(const Lab& query, const PaletteColor& color, float bound) const;
    NearestColor nearest_color(const Lab& query, std::uint16_t previous) const;
    void build_search_table(SearchTable& table) const;
    TableMatch nearest_in(const SearchTable& table, const Lab& query, std::uint16_t previous) const;
    // The search for every query of a batch; the same results as nearest_in query by query. `sorted`
    // is the table ordered by lightness (sort_by_lightness).
    void nearest_batch(const SearchTable& table, const SearchTable& sorted, QueryBatch& batch,
                       BatchMatch& result) const;

    // Label assignment (labels.cpp), with three lattice rows of lightness, edge cells repeated, kept
    // between frames so sharpening does not allocate.
    void assign_lattice();
    std::vector<float> lightness_rows;
    // What the last assignment matched with. A frame whose lattice, palette and matching settings all
    // equal them would give every cell the label it already has, so it keeps the labels as they are.
    SearchTable assigned_table;
    float assigned_texture = 0.0f;
    float assigned_hysteresis = 0.0f;
    bool labels_current() const;

    // Boundary tracing (tracing.cpp).
    void update_edges();
    void mark_boundaries();
    void trace_vertical_lines(float cw, float ch);
    void trace_horizontal_lines(float cw, float ch);
    // Whether the labels still equal those of the last trace (process keeps it): a frame that kept
    // them only ages the boundary edges and the segments by one frame.
    bool labels_traced = false;
    void age_boundaries();
    // Scratch of update_edges, kept between frames so tracing does not allocate: the open run and
    // the number of finished runs of every lattice column, and the finished runs in the order they end.
    std::vector<ColumnRun> open_runs;
    std::vector<std::uint32_t> run_counts;
    std::vector<ColumnRun> finished_runs;
    std::vector<std::uint64_t> boundary_masks;  // bit rows of differing neighbours, across then down
    std::vector<std::uint64_t> previous_masks;  // the same rows of the trace before
    std::size_t masks_width = 0;                // lattice size of boundary_masks
    std::size_t masks_height = 0;
    bool previous_masks_fit = false;  // previous_masks are of the current lattice size

    // Trace effects (effects.cpp) and glyph particles (glyphs.cpp).
    void emit_effects();
    void emit_glyph_layer();

    // Frame renderer (renderer.cpp; the drawing steps in poster.cpp, strokes.cpp and glyph_drawing.cpp).
    void render(const FrameView& frame, const MutableFrameView& target) const;
    static void line(const MutableFrameView& target, const DrawCommand& command, int ox, int oy, float scale);

    // SVG snapshot (svg.cpp).
    std::string svg_snapshot() const;
};

// Lets tests and benchmarks reach the private state of an engine.
struct EngineAccess {
    static Engine::Impl& impl(Engine& engine) { return *engine.impl_; }
    static const Engine::Impl& impl(const Engine& engine) { return *engine.impl_; }
};

}  // namespace qvl
