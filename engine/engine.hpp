// Public interface of the vector engine: settings, frame views, output records and the Engine handle.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qvl {

// Line effect drawn along the traces; any other value draws as emboss_sheen.
enum class EffectStyle : std::uint8_t { phosphor_traces = 0, liquid_metal = 1, emboss_sheen = 2 };

// How new glyph particles move; any other value moves them as falling.
enum class GlyphMotion : std::uint8_t { falling = 0, arcing = 1, mixed = 2 };

// Layout of a frame view; any other code is rejected.
enum class PixelFormat : std::uint8_t { rgba = 0, bgra = 1, nv12 = 2, i420 = 3 };

// What a draw command draws; every kind but glyph is drawn as a line.
enum class CommandKind : std::uint8_t {
    trace = 0,
    glyph = 1,
    glyph_trail = 2,
    emboss_shadow = 3,
    emboss_sheen = 4,
};

// Engine settings. The engine clamps every numeric field into its range and never refuses a record.
// The defaults are the CPU filter's values.
struct Config {
    std::uint32_t trace_width = 480;
    std::uint32_t colors = 8;
    std::uint32_t palette_samples = 4096;
    std::uint32_t segments = 2048;
    float detail_priority = 1.5f;
    float population_exponent = 0.7f;
    float family_priority = 0.0f;
    std::uint32_t structure_radius = 0;
    float structure_threshold = 0.065f;
    float texture_priority = 0.0f;
    float lightness_weight = 1.0f;
    float chroma_weight = 1.0f;
    float hue_weight = 1.0f;
    float alpha_weight = 0.7f;
    float node_separation = 1.0f;
    std::uint32_t minimum_leaf = 8;
    std::uint32_t bifurcation_refinement = 4;
    float prior_learning_rate = 0.14f;
    float assignment_hysteresis = 0.0f;
    std::uint32_t palette_update_interval = 1;
    float persistence = 0.86f;
    float glow = 0.65f;
    std::uint32_t glyph_particles = 256;
    std::uint32_t glyph_spawns_per_frame = 6;
    bool glyphs_enabled = true;
    bool palette_only = false;
    GlyphMotion glyph_motion = GlyphMotion::mixed;
    float frame_budget_ms = 100.0f / 3.0f;
    EffectStyle effect = EffectStyle::phosphor_traces;
};

// A frame the engine reads. The caller owns the memory: `height` rows in plane 0 and
// ceil(height / 2) chroma rows for the YUV formats.
struct FrameView {
    const std::uint8_t* plane0 = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int64_t stride0 = 0;
    PixelFormat format = PixelFormat::rgba;
    const std::uint8_t* plane1 = nullptr;
    const std::uint8_t* plane2 = nullptr;
    std::int64_t stride1 = 0;
    std::int64_t stride2 = 0;
    bool full_range = false;
};

// A frame the engine draws into; the same fields with writable planes.
struct MutableFrameView {
    std::uint8_t* plane0 = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int64_t stride0 = 0;
    PixelFormat format = PixelFormat::rgba;
    std::uint8_t* plane1 = nullptr;
    std::uint8_t* plane2 = nullptr;
    std::int64_t stride1 = 0;
    std::int64_t stride2 = 0;
    bool full_range = false;
};

// One palette entry; the floats describe exactly the displayed bytes.
struct PaletteColor {
    float L = 0.0f;
    float a = 0.0f;
    float b = 0.0f;
    float chroma = 0.0f;
    float alpha = 1.0f;
    std::array<std::uint8_t, 4> rgba{0, 0, 0, 255};
};

// One merged run of lattice boundary edges, in frame pixels.
struct TraceSegment {
    std::uint64_t id = 0;  // first edge of the run; top bit set for horizontal lines
    float x0 = 0.0f;
    float y0 = 0.0f;
    float x1 = 0.0f;
    float y1 = 0.0f;
    std::uint16_t label_a = 0;
    std::uint16_t label_b = 0;
    std::uint32_t age = 0;
};

// One stroke or glyph, in drawing order, in pixels of the frame given to process.
struct DrawCommand {
    CommandKind kind = CommandKind::trace;
    std::uint64_t id = 0;
    float x0 = 0.0f;
    float y0 = 0.0f;
    float x1 = 0.0f;
    float y1 = 0.0f;
    float width = 0.0f;
    float alpha = 0.0f;
    float glow = 0.0f;
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    char character = 0;
};

// Statistics of the last process call; all zero after a rejected frame.
struct FrameStats {
    double analysis_ms = 0.0;
    double assign_ms = 0.0;
    double trace_ms = 0.0;
    double effects_ms = 0.0;
    double total_ms = 0.0;
    std::uint32_t segment_count = 0;
    std::uint32_t glyph_count = 0;
    std::uint32_t cells_converted = 0;
    std::uint32_t cells_unchanged = 0;
    std::uint32_t label_changes = 0;
    std::uint32_t command_count = 0;
    bool within_budget = false;
};

// The vector engine. Move-only; a moved-from engine may only be destroyed or assigned to.
// References returned by the accessors and by process stay valid across process, set_config and
// moves, and become invalid on reset, destruction or move assignment onto the engine.
class Engine {
public:
    struct Impl;

    explicit Engine(Config config);
    ~Engine();
    Engine(Engine&& other) noexcept;
    Engine& operator=(Engine&& other) noexcept;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const Config& config() const;
    void set_config(const Config& config);
    void reset();
    const FrameStats& process(const FrameView& frame);
    void render(const FrameView& frame, const MutableFrameView& target) const;

    const std::vector<PaletteColor>& palette() const;
    const std::vector<std::uint16_t>& labels() const;
    const std::vector<TraceSegment>& active_segments() const;
    const std::vector<DrawCommand>& commands() const;
    std::uint32_t lattice_width() const;
    std::uint32_t lattice_height() const;
    std::string svg_snapshot() const;

private:
    friend struct EngineAccess;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvl
