// GPU vector filter and posteriser: the engine analyses a small read-back of the filter's input one
// call late; its labels and palette drive the poster effect, and (vector filter) its draw commands
// are drawn as triangles into a decaying trail that is blended over the output.
#include "plugin/gpu-filter.hpp"

#include <graphics/vec2.h>
#include <graphics/vec3.h>
#include <obs-module.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/engine.hpp"
#include "engine/glyph_font.hpp"
#include "plugin/filter-input.hpp"
#include "plugin/gpu-effects.hpp"
#include "plugin/shared-effect.hpp"
#include "plugin/vector-settings.hpp"

namespace {

// The ids of the three registration records. The legacy id carries the posteriser's callbacks
// under a second name.
constexpr const char* gpu_id = "quorvel_gpu";
constexpr const char* poster_id = "posterizer_vantrel";
constexpr const char* poster_legacy_id = "corvane";

// Keys shared by both kinds, and the vector filter's seven (those of the CPU filter).
using qvl::vector_settings::key_colors;
using qvl::vector_settings::key_trace_width;
using qvl::vector_settings::read_float;
using qvl::vector_settings::read_u32;

// Keys of the posteriser.
constexpr const char* key_contour_strength = "qvl_contour_strength";
constexpr const char* key_interior_ink = "qvl_interior_ink";
constexpr const char* key_line_reach = "qvl_line_reach";
constexpr const char* key_look_saturation = "qvl_look_saturation";
constexpr const char* key_look_contrast = "qvl_look_contrast";
constexpr const char* key_palette_samples = "qvl_palette_samples";
constexpr const char* key_node_separation = "qvl_node_separation";
constexpr const char* key_lightness_weight = "qvl_lightness_weight";
constexpr const char* key_chroma_weight = "qvl_chroma_weight";
constexpr const char* key_hue_weight = "qvl_hue_weight";
constexpr const char* key_alpha_weight = "qvl_alpha_weight";
constexpr const char* key_detail_priority = "qvl_detail_priority";
constexpr const char* key_population_exponent = "qvl_population_exponent";
constexpr const char* key_family_priority = "qvl_family_priority";
constexpr const char* key_structure_radius = "qvl_structure_radius";
constexpr const char* key_structure_threshold = "qvl_structure_threshold";
constexpr const char* key_texture_priority = "qvl_texture_priority";
constexpr const char* key_prior_learning_rate = "qvl_prior_learning_rate";
constexpr const char* key_assignment_hysteresis = "qvl_assignment_hysteresis";
constexpr const char* key_palette_update_interval = "qvl_palette_update_interval";
constexpr const char* key_minimum_leaf = "qvl_minimum_leaf";
constexpr const char* key_bifurcation_refinement = "qvl_bifurcation_refinement";

// Trace widths the engine accepts; the analysis size follows the same clamp.
constexpr std::uint32_t trace_width_min = 32;
constexpr std::uint32_t trace_width_max = 1920;
// Floor on the analysis columns, applied after the base-width cap. A 20-pixel-wide input still
// gets 32 columns, so the lattice can be wider than its input.
constexpr std::uint32_t lattice_columns_min = 32;

// The palette texture is one row of this many RGBA texels. Engine palettes longer than this are
// cut off in read_back, and unused slots stay zero; the Colors control's maximum of 64 matches it.
constexpr std::uint32_t palette_slots = 64;
// 4 bytes × 64 slots = 256 bytes, the row length handed to the palette upload.
constexpr std::uint32_t palette_row_bytes = 4 * palette_slots;

// The overlay's one dynamic vertex buffer; every quad is two triangles of six vertices.
constexpr std::uint32_t overlay_vertex_capacity = 262144;
// The capacity fits 262144 / 6 = 43690 whole quads, so writing stops at 262140 vertices.
constexpr std::uint32_t quad_vertices = 6;

// Look values of the posteriser's poster effect.
struct PosterLook {
    // Placeholders only: read_look sets every field from the settings.
    float contour_strength = 0.0f;
    float interior_ink = 0.0f;
    float line_reach = 1.0f;
    float look_saturation = 1.0f;
    float look_contrast = 1.0f;
};

// One per filter instance. The mutex guards only pending_config and pending_look, which gpu_update
// writes; the render callback copies them into the active pair under the lock. Every other field
// is touched by create, destroy and the render callback.
struct GpuFilter {
    obs_source_t* source = nullptr;
    // True for the posteriser and its legacy id. It skips the trail renders, overlay effect and
    // vertex buffer, and turns on the poster effect's look.
    bool poster_mode = false;
    std::mutex mutex;
    qvl::Config pending_config;
    qvl::Config active_config;
    // Receives active_config before each render and is reset by rebuild whenever the lattice
    // changes.
    qvl::Engine engine;
    gs_effect_t* poster_effect = nullptr;
    gs_effect_t* overlay_effect = nullptr;
    gs_effect_t* trail_effect = nullptr;
    // Lattice-size render of the filter's input; its texture is what gets staged for read-back.
    gs_texrender_t* source_render = nullptr;
    // Ping-pong pair. trail_index names the render holding the latest trail, and trail_valid stays
    // false until a trail pass completes after a rebuild.
    std::array<gs_texrender_t*, 2> trail_renders{};
    std::uint64_t trail_index = 0;
    bool trail_valid = false;
    // Two surfaces alternate, so the surface mapped on a call is the one staged on the call before
    // it.
    std::array<gs_stagesurf_t*, 2> stage_surfaces{};
    // Set by capture once a surface holds staged pixels, and cleared by rebuild because a surface
    // from the old size no longer exists.
    std::array<bool, 2> stage_ready{};
    std::uint64_t stage_index = 0;
    // GS_R8 texture of lattice size, one label byte per cell.
    gs_texture_t* label_texture = nullptr;
    gs_texture_t* palette_texture = nullptr;
    gs_vertbuffer_t* overlay_buffer = nullptr;
    // Holds lattice width × height bytes; rebuild resizes it.
    std::vector<std::uint8_t> label_bytes;
    std::array<std::uint8_t, palette_row_bytes> palette_bytes{};
    // Zero until the first rebuild. A target with a zero size never reaches the size comparison,
    // so the first drawn call always rebuilds.
    std::uint32_t base_width = 0;
    std::uint32_t base_height = 0;
    std::uint32_t lattice_width = 0;
    std::uint32_t lattice_height = 0;
    // False until a read_back maps a surface. Until then the render passes its input through
    // unchanged.
    bool labels_ready = false;
    PosterLook pending_look;
    PosterLook active_look;

    // The engine and both configs start from the same value; gpu_create_impl then replaces the
    // configs with the settings' values.
    explicit GpuFilter(const qvl::Config& initial) : pending_config(initial), active_config(initial), engine(initial) {}
};

// Enters the graphics context for the scope.
class GraphicsScope {
public:
    // The constructor and destructor pair the enter and leave calls. Copying is deleted so one
    // scope cannot leave the context twice.
    GraphicsScope() { obs_enter_graphics(); }
    ~GraphicsScope() { obs_leave_graphics(); }
    GraphicsScope(const GraphicsScope&) = delete;
    GraphicsScope& operator=(const GraphicsScope&) = delete;
};

// ---- settings --------------------------------------------------------------------------------

// The vector filter's configuration: the CPU filter's fixed values and its seven settings.
qvl::Config read_config(obs_data_t* settings) {
    qvl::Config c = qvl::vector_settings::initial_config();
    qvl::vector_settings::read_settings(settings, c);
    return c;
}

// Starts from the shared fixed values, reads only the posteriser's controls, and fixes the rest:
// 2048 segments, no glyphs, palette only.
qvl::Config read_poster_config(obs_data_t* settings) {
    qvl::Config c = qvl::vector_settings::initial_config();
    c.trace_width = read_u32(settings, key_trace_width);
    c.colors = read_u32(settings, key_colors);
    c.palette_samples = read_u32(settings, key_palette_samples);
    c.segments = 2048;
    c.detail_priority = read_float(settings, key_detail_priority);
    c.population_exponent = read_float(settings, key_population_exponent);
    c.family_priority = read_float(settings, key_family_priority);
    c.structure_radius = read_u32(settings, key_structure_radius);
    c.structure_threshold = read_float(settings, key_structure_threshold);
    c.texture_priority = read_float(settings, key_texture_priority);
    c.lightness_weight = read_float(settings, key_lightness_weight);
    c.chroma_weight = read_float(settings, key_chroma_weight);
    c.hue_weight = read_float(settings, key_hue_weight);
    c.alpha_weight = read_float(settings, key_alpha_weight);
    c.node_separation = read_float(settings, key_node_separation);
    c.minimum_leaf = read_u32(settings, key_minimum_leaf);
    c.bifurcation_refinement = read_u32(settings, key_bifurcation_refinement);
    c.prior_learning_rate = read_float(settings, key_prior_learning_rate);
    c.assignment_hysteresis = read_float(settings, key_assignment_hysteresis);
    c.palette_update_interval = read_u32(settings, key_palette_update_interval);
    c.persistence = 0.86f;
    c.glyph_particles = 0;
    c.glyphs_enabled = false;
    c.palette_only = true;
    c.glyph_motion = qvl::GlyphMotion::mixed;
    c.effect = qvl::EffectStyle::phosphor_traces;
    return c;
}

// The five look values go to the poster effect, not the engine.
PosterLook read_look(obs_data_t* settings) {
    PosterLook look;
    look.contour_strength = read_float(settings, key_contour_strength);
    look.interior_ink = read_float(settings, key_interior_ink);
    look.line_reach = read_float(settings, key_line_reach);
    look.look_saturation = read_float(settings, key_look_saturation);
    look.look_contrast = read_float(settings, key_look_contrast);
    return look;
}

const char* gpu_name(void*) { return "Quorvel (GPU)"; }
const char* poster_name(void*) { return "Posterizer Vantrel"; }
const char* poster_legacy_name(void*) { return "Corvane (legacy scene compatibility)"; }

// The same properties as the CPU filter, with the width control labelled for analysis and trace.
obs_properties_t* gpu_properties(void*) { return qvl::vector_settings::make_properties("Analysis/trace width"); }

void gpu_defaults(obs_data_t* settings) { qvl::vector_settings::set_defaults(settings); }

// One posteriser control: its widget, range, step and default.
struct PosterControl {
    const char* key;
    const char* label;
    bool integer;
    double min;
    double max;
    double step;
    double default_value;
};

// One table drives both the sliders and the defaults, so each key's widget, range and default
// always agree. For example, Colors becomes an int slider from 2 to 64 in steps of 1, with default
// 24. The analysis width range of 160 to 960 lies inside the engine's clamp of 32 to 1920.
constexpr PosterControl poster_controls[] = {
    {key_colors, "Colors", true, 2, 64, 1, 24},
    {key_contour_strength, "Graphic contour strength", false, 0, 1, 0.01, 0.16},
    {key_interior_ink, "Interior detail ink", false, 0, 0.5, 0.01, 0.06},
    {key_line_reach, "Ink line reach", false, 0, 2.5, 0.05, 0.65},
    {key_look_saturation, "Look saturation", false, 0.5, 1.8, 0.01, 1.06},
    {key_look_contrast, "Look contrast", false, 0.5, 1.8, 0.01, 1.04},
    {key_trace_width, "Analysis resolution (width)", true, 160, 960, 16, 480},
    {key_palette_samples, "Palette sample budget", true, 512, 16384, 512, 4096},
    {key_node_separation, "Node separation", false, 0, 2.5, 0.01, 1.08},
    {key_lightness_weight, "Lightness weight", false, 0, 4, 0.05, 1},
    {key_chroma_weight, "Chroma weight", false, 0, 4, 0.05, 1},
    {key_hue_weight, "Hue weight", false, 0, 4, 0.05, 1},
    {key_alpha_weight, "Alpha weight", false, 0, 4, 0.05, 0.7},
    {key_detail_priority, "Detail priority", false, 0, 8, 0.1, 2},
    {key_population_exponent, "Area exponent", false, 0.1, 1, 0.01, 0.65},
    {key_family_priority, "Color-family priority", false, 0, 4, 0.05, 1},
    {key_structure_radius, "Structure radius", true, 0, 4, 1, 2},
    {key_structure_threshold, "Structure edge threshold", false, 0, 0.25, 0.005, 0.065},
    {key_texture_priority, "Texture assignment priority", false, 0, 1, 0.01, 0.25},
    {key_prior_learning_rate, "Temporal prior learning", false, 0.01, 1, 0.01, 0.08},
    {key_assignment_hysteresis, "Color stability", false, 0, 0.5, 0.01, 0.12},
    {key_palette_update_interval, "Palette refresh interval (frames)", true, 1, 8, 1, 2},
    {key_minimum_leaf, "Minimum bifurcation leaf", true, 1, 64, 1, 8},
    {key_bifurcation_refinement, "Bifurcation refinement passes", true, 0, 12, 1, 4},
};

obs_properties_t* poster_properties(void*) {
    obs_properties_t* props = obs_properties_create();
    for (const PosterControl& c : poster_controls) {
        if (c.integer) {
            // Integer rows store whole values as doubles, so these casts lose nothing.
            obs_properties_add_int_slider(props, c.key, c.label, static_cast<int>(c.min), static_cast<int>(c.max),
                                          static_cast<int>(c.step));
        } else {
            obs_properties_add_float_slider(props, c.key, c.label, c.min, c.max, c.step);
        }
    }
    return props;
}

void poster_defaults(obs_data_t* settings) {
    for (const PosterControl& c : poster_controls) {
        if (c.integer) {
            // Integer keys get integer defaults, so read_u32 reads the same kind of value the int
            // slider writes.
            obs_data_set_default_int(settings, c.key, static_cast<long long>(c.default_value));
        } else {
            obs_data_set_default_double(settings, c.key, c.default_value);
        }
    }
}

// ---- creation and destruction ------------------------------------------------------------------

qvl::plugin::SharedEffect shared_poster_effect;
// Namespace-scope compile state, one per effect program, passed to every instance's compile call.
qvl::plugin::SharedEffect shared_overlay_effect;
qvl::plugin::SharedEffect shared_trail_effect;

// The overlay's vertex buffer: positions and packed colours only, zero-filled, owned by the buffer.
gs_vertbuffer_t* create_overlay_buffer() {
    // num starts at full capacity and both arrays are zero-filled. overlay_pass later lowers num
    // to the vertices written on each call.
    gs_vb_data* data = gs_vbdata_create();
    data->num = overlay_vertex_capacity;
    data->points = static_cast<vec3*>(bzalloc(sizeof(vec3) * overlay_vertex_capacity));
    data->colors = static_cast<std::uint32_t*>(bzalloc(sizeof(std::uint32_t) * overlay_vertex_capacity));
    return gs_vertexbuffer_create(data, GS_DYNAMIC);
}

// Releases every graphics object of the record; inside the graphics context.
void destroy_graphics(GpuFilter& f) {
    // Each pointer is nulled after release, so calling this again after a partial create or a
    // rebuild releases nothing twice.
    if (f.overlay_buffer != nullptr) gs_vertexbuffer_destroy(f.overlay_buffer);
    f.overlay_buffer = nullptr;
    if (f.label_texture != nullptr) gs_texture_destroy(f.label_texture);
    f.label_texture = nullptr;
    if (f.palette_texture != nullptr) gs_texture_destroy(f.palette_texture);
    f.palette_texture = nullptr;
    for (gs_stagesurf_t*& stage : f.stage_surfaces) {
        if (stage != nullptr) gs_stagesurface_destroy(stage);
        stage = nullptr;
    }
    if (f.source_render != nullptr) gs_texrender_destroy(f.source_render);
    f.source_render = nullptr;
    for (gs_texrender_t*& trail : f.trail_renders) {
        if (trail != nullptr) gs_texrender_destroy(trail);
        trail = nullptr;
    }
    // Each instance releases the effect pointers it got from compile_shared_effect, like its other
    // graphics objects.
    for (gs_effect_t** effect : {&f.poster_effect, &f.overlay_effect, &f.trail_effect}) {
        if (*effect != nullptr) gs_effect_destroy(*effect);
        *effect = nullptr;
    }
}

// Reads the configuration for its kind, then compiles effects inside the graphics context. The
// posteriser needs only the poster effect; the vector filter needs all three and the overlay
// buffer. Size-dependent objects are left for the first render's rebuild. On failure it releases
// whatever was made and returns null, and the unique_ptr deletes the record.
void* gpu_create_impl(obs_data_t* settings, obs_source_t* source, bool poster) {
    // Placeholder config: both branches below overwrite it from the settings.
    auto filter = std::make_unique<GpuFilter>(qvl::vector_settings::initial_config());
    GpuFilter& f = *filter;
    f.source = source;
    f.poster_mode = poster;
    if (poster) {
        f.pending_config = read_poster_config(settings);
        f.active_config = f.pending_config;
        f.pending_look = read_look(settings);
        f.active_look = f.pending_look;
    } else {
        f.pending_config = read_config(settings);
        f.active_config = f.pending_config;
    }
    // The engine was built with the placeholder, so the configuration read from settings must be
    // pushed here.
    f.engine.set_config(f.active_config);

    bool complete = false;
    {
        GraphicsScope graphics;
        f.poster_effect = qvl::plugin::compile_shared_effect(shared_poster_effect, qvl::plugin::poster_effect_text,
                                                             qvl::plugin::poster_effect_name, LOG_ERROR,
                                                             "[Quorvel GPU] poster shader: %s");
        if (poster) {
            complete = f.poster_effect != nullptr;
        } else {
            f.overlay_effect = qvl::plugin::compile_shared_effect(
                shared_overlay_effect, qvl::plugin::overlay_effect_text, qvl::plugin::overlay_effect_name, LOG_ERROR,
                "[Quorvel GPU] overlay shader: %s");
            f.trail_effect = qvl::plugin::compile_shared_effect(shared_trail_effect, qvl::plugin::trail_effect_text,
                                                                qvl::plugin::trail_effect_name, LOG_ERROR,
                                                                "[Quorvel GPU] trail shader: %s");
            // The buffer is made only when all three effects compiled; otherwise creation fails
            // anyway.
            if (f.poster_effect != nullptr && f.overlay_effect != nullptr && f.trail_effect != nullptr) {
                f.overlay_buffer = create_overlay_buffer();
            }
            complete = f.poster_effect != nullptr && f.overlay_effect != nullptr && f.trail_effect != nullptr &&
                       f.overlay_buffer != nullptr;
        }
    }
    // Ownership passes to the host, which hands the pointer back to update, render and destroy.
    if (complete) return filter.release();

    // A second scope, because the first one has already left the graphics context.
    GraphicsScope graphics;
    destroy_graphics(f);
    return nullptr;
}

void* gpu_create(obs_data_t* settings, obs_source_t* source) { return gpu_create_impl(settings, source, false); }

void* poster_create(obs_data_t* settings, obs_source_t* source) { return gpu_create_impl(settings, source, true); }

// Only records the new values under the lock. The render callback applies them on its next call,
// so no graphics object is touched from the settings thread.
void gpu_update(void* data, obs_data_t* settings) {
    auto* f = static_cast<GpuFilter*>(data);
    std::lock_guard<std::mutex> lock(f->mutex);
    f->pending_config = f->poster_mode ? read_poster_config(settings) : read_config(settings);
    if (f->poster_mode) f->pending_look = read_look(settings);
}

void gpu_destroy(void* data) {
    auto* f = static_cast<GpuFilter*>(data);
    // A failed create returns null; the host may still call destroy with it.
    if (f == nullptr) return;
    {
        GraphicsScope graphics;
        destroy_graphics(*f);
    }
    delete f;
}

// ---- overlay geometry ----------------------------------------------------------------------------

using qvl::glyph_columns;
using qvl::glyph_rows;
using qvl::glyph_rows_of;

// Glow strength factors of glyph cells and strokes, and the glow threshold.
constexpr float glyph_glow_factor = 0.16f;
// Glow alpha is alpha × glow × 0.18 × 255 for strokes, against 0.16 for glyph cells.
constexpr float stroke_glow_factor = 0.18f;
// Glow quads are drawn only for glow above 0.01, which spares near-invisible geometry.
constexpr float glow_threshold = 0.01f;
// A stroke shorter than this (base pixels) is drawn as a square of its width.
constexpr float point_stroke_length = 0.001f;

// An 8-bit alpha from a 0..255 value, rounded half away from zero; NaN gives 0.
std::uint32_t alpha_byte(float value) {
    // The negated comparison catches NaN as well as zero and negatives. For example, 127.5 rounds
    // to 128.
    if (!(value > 0.0f)) return 0;
    if (value >= 255.0f) return 255;
    return static_cast<std::uint32_t>(std::lroundf(value));
}

// A position in base pixels.
struct Point {
    float x;
    float y;
};

// Writes quads into the overlay's vertex arrays until the buffer is full.
class QuadWriter {
public:
    // Both arrays must hold overlay_vertex_capacity entries; count_ starts at zero for each build.
    QuadWriter(vec3* points, std::uint32_t* colors) : points_(points), colors_(colors) {}

    std::uint32_t count() const { return count_; }

    // A quad of width `width` along p..q in one colour; dropped when the buffer is full.
    void stroke(Point p, Point q, float width, std::uint32_t color) {
        // Checked before any write, so a quad is written whole or not at all and the count stays a
        // multiple of six.
        if (count_ + quad_vertices > overlay_vertex_capacity) return;
        const float half = width / 2.0f;
        const float dx = q.x - p.x;
        const float dy = q.y - p.y;
        const float length = std::sqrt(dx * dx + dy * dy);
        Point n;
        // A near-zero-length stroke has no direction. It is widened by half the width on each side
        // in x, with a vertical normal, giving a square. Width 4 at (10,10) spans x 8..12 and y
        // 8..12.
        if (length < point_stroke_length) {
            p.x -= half;
            q.x += half;
            n = {0.0f, half};
        } else {
            // The unit perpendicular scaled to half the width. From (0,0) to (10,0) with width 2,
            // n is (0,1), so the edges lie at y = ±1.
            n = {-dy * half / length, dx * half / length};
        }
        // Two triangles, (p+n, p−n, q+n) and (q+n, p−n, q−n), cover the rectangle.
        vertex(p.x + n.x, p.y + n.y, color);
        vertex(p.x - n.x, p.y - n.y, color);
        vertex(q.x + n.x, q.y + n.y, color);
        vertex(q.x + n.x, q.y + n.y, color);
        vertex(p.x - n.x, p.y - n.y, color);
        vertex(q.x - n.x, q.y - n.y, color);
    }

private:
    // No bounds check here: stroke's capacity test guards every call.
    void vertex(float x, float y, std::uint32_t color) {
        vec3_set(&points_[count_], x, y, 0.0f);
        colors_[count_] = color;
        ++count_;
    }

    vec3* points_;
    std::uint32_t* colors_;
    std::uint32_t count_ = 0;
};

// Draws the glyph's set bits as cell-sized squares, each with an optional wider glow quad drawn
// first so the solid square lands on top. The block's top-left corner sits 2.5 cells left of and
// 3.5 cells above p.
void glyph_quads(QuadWriter& out, const qvl::DrawCommand& c, Point p, float cell, std::uint32_t rgb,
                 std::uint32_t color) {
    const std::uint8_t* rows = glyph_rows_of(c.character);
    const std::uint32_t glow_color = rgb | alpha_byte(c.alpha * c.glow * glyph_glow_factor * 255.0f) << 24;
    const bool glow = c.glow > glow_threshold;
    const float left = p.x - 2.5f * cell;
    const float top = p.y - 3.5f * cell;
    for (int i = 0; i < glyph_rows; ++i) {
        for (int j = 0; j < glyph_columns; ++j) {
            // Column j tests bit glyph_columns − 1 − j, so column 0 reads the highest used bit of
            // the row.
            if ((rows[i] >> (glyph_columns - 1 - j) & 1) == 0) continue;
            const Point centre{left + (static_cast<float>(j) + 0.5f) * cell,
                               top + (static_cast<float>(i) + 0.5f) * cell};
            if (glow) {
                // The glow quad is 1.5 cells long and 2.8 cells wide around the cell's centre.
                out.stroke({centre.x - 0.75f * cell, centre.y}, {centre.x + 0.75f * cell, centre.y}, 2.8f * cell,
                           glow_color);
            }
            // Length equals width, so each lit cell becomes a square of side cell.
            out.stroke({centre.x - 0.5f * cell, centre.y}, {centre.x + 0.5f * cell, centre.y}, cell, color);
        }
    }
}

// Builds the quads of every command, scaled from engine pixels to base pixels; returns the count
// of vertices written.
std::uint32_t build_overlay(const std::vector<qvl::DrawCommand>& commands, float sx, float sy, gs_vb_data& data) {
    QuadWriter out(data.points, data.colors);
    const float cell_size = std::min(sx, sy);
    const float cell = cell_size > 1.0f ? cell_size : 1.0f;
    const float stroke_scale = std::sqrt(sx * sy);
    for (const qvl::DrawCommand& c : commands) {
        // Once no quad fits, no later command can add one, so the loop ends.
        if (out.count() + quad_vertices > overlay_vertex_capacity) break;  // every later quad is dropped too
        // Red sits in the low byte, then green and blue, with alpha in the top byte. Opaque pure
        // red packs as 0xFF0000FF.
        const std::uint32_t rgb = std::uint32_t{c.r} | std::uint32_t{c.g} << 8 | std::uint32_t{c.b} << 16;
        const std::uint32_t color = rgb | alpha_byte(c.alpha * 255.0f) << 24;
        const Point p{c.x0 * sx, c.y0 * sy};
        if (c.kind == qvl::CommandKind::glyph) {
            glyph_quads(out, c, p, cell, rgb, color);
            continue;
        }
        const Point q{c.x1 * sx, c.y1 * sy};
        const float width = std::clamp(stroke_scale * c.width, 1.0f, 10.0f);
        if (c.glow > glow_threshold) {
            const std::uint32_t glow_color = rgb | alpha_byte(c.alpha * c.glow * stroke_glow_factor * 255.0f) << 24;
            // The glow is 2 + width + 4 × glow pixels wide, drawn before the solid stroke.
            out.stroke(p, q, 2.0f + width + 4.0f * c.glow, glow_color);
        }
        out.stroke(p, q, width, color);
    }
    return out.count();
}

// ---- render ------------------------------------------------------------------------------------

// Columns: the clamped trace width, at most the base width, at least 32; rows in proportion.
void analysis_size(std::uint32_t trace_width, std::uint32_t base_width, std::uint32_t base_height,
                   std::uint32_t& columns, std::uint32_t& rows) {
    // With trace width 480 and base 1920×1080: 480 columns and round(1080 × 480 / 1920) = 270
    // rows. With base 20×10: min(480, 20) = 20, raised to 32 columns, and round(10 × 32 / 20) = 16
    // rows. Rows never drop below 1.
    const std::uint32_t t = std::clamp(trace_width, trace_width_min, trace_width_max);
    columns = std::max(std::min(t, base_width), lattice_columns_min);
    const long r = std::lround(static_cast<double>(base_height) * columns / base_width);
    rows = r < 1 ? 1 : static_cast<std::uint32_t>(r);
}

// Remakes every size-dependent object and resets the engine; false when one could not be made.
bool rebuild(GpuFilter& f, std::uint32_t base_width, std::uint32_t base_height, std::uint32_t w, std::uint32_t h) {
    // Destroys and recreates every size-dependent object, then records the new sizes so
    // gpu_render's comparison matches on later calls. It also clears the staging flags,
    // labels_ready and the trail, and resets the engine.
    if (f.label_texture != nullptr) gs_texture_destroy(f.label_texture);
    if (f.palette_texture != nullptr) gs_texture_destroy(f.palette_texture);
    for (gs_stagesurf_t* stage : f.stage_surfaces) {
        if (stage != nullptr) gs_stagesurface_destroy(stage);
    }
    if (f.source_render != nullptr) gs_texrender_destroy(f.source_render);
    f.label_texture = nullptr;
    f.palette_texture = nullptr;
    // The destroy loop above walks copies of the pointers, so the array is nulled here.
    f.stage_surfaces = {};
    f.source_render = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
    for (gs_texrender_t*& trail : f.trail_renders) {
        if (trail != nullptr) gs_texrender_destroy(trail);
        // Trail renders exist only for the vector filter; the posteriser's slots stay null.
        trail = f.poster_mode ? nullptr : gs_texrender_create(GS_RGBA, GS_ZS_NONE);
    }
    for (gs_stagesurf_t*& stage : f.stage_surfaces) stage = gs_stagesurface_create(w, h, GS_RGBA);
    // Zeroed labels, so the texture's first contents are well defined.
    f.label_bytes.assign(std::size_t{w} * h, 0);
    // Made without initial data: the driver reads that in rows padded to 4 bytes, past the end of
    // the label bytes for a width that is not a multiple of 4. The upload takes the row length.
    f.label_texture = gs_texture_create(w, h, GS_R8, 1, nullptr, GS_DYNAMIC);
    // Uploaded with a row length of w bytes, matching the unpadded label bytes.
    if (f.label_texture != nullptr) gs_texture_set_image(f.label_texture, f.label_bytes.data(), w, false);
    const std::uint8_t* palette_data = f.palette_bytes.data();
    // Starts from whatever palette bytes the record already holds.
    f.palette_texture = gs_texture_create(palette_slots, 1, GS_RGBA, 1, &palette_data, GS_DYNAMIC);

    f.base_width = base_width;
    f.base_height = base_height;
    f.lattice_width = w;
    f.lattice_height = h;
    // Staged surfaces from the old size are gone, so read_back must skip both slots until capture
    // refills them.
    f.stage_ready = {};
    f.stage_index = 0;
    f.labels_ready = false;
    f.trail_valid = false;
    f.trail_index = 0;
    f.engine.reset();

    bool complete = f.source_render != nullptr && f.stage_surfaces[0] != nullptr && f.stage_surfaces[1] != nullptr &&
                    f.label_texture != nullptr && f.palette_texture != nullptr;
    if (!f.poster_mode) complete = complete && f.trail_renders[0] != nullptr && f.trail_renders[1] != nullptr;
    return complete;
}

// Analyses the capture of the previous call and uploads the labels and palette.
void read_back(GpuFilter& f, std::uint64_t r) {
    // r is the surface not written on this call, so it holds the previous call's capture.
    gs_stagesurf_t* stage = f.stage_surfaces[r];
    if (!f.stage_ready[r] || stage == nullptr) return;
    std::uint8_t* data = nullptr;
    std::uint32_t linesize = 0;
    // If mapping fails, labels_ready keeps its value and the textures keep their last contents.
    if (!gs_stagesurface_map(stage, &data, &linesize)) return;
    qvl::FrameView view;
    view.plane0 = data;
    view.width = f.lattice_width;
    view.height = f.lattice_height;
    view.stride0 = static_cast<std::int64_t>(linesize);
    view.format = qvl::PixelFormat::rgba;
    view.full_range = true;
    // The view points into mapped memory, so processing must finish before the unmap.
    f.engine.process(view);
    gs_stagesurface_unmap(stage);

    const std::vector<std::uint16_t>& labels = f.engine.labels();
    // The shorter of the two lengths bounds the copy, so a label vector of another size cannot
    // overrun the bytes.
    const std::size_t count = std::min(labels.size(), f.label_bytes.size());
    // Only the low 8 bits of each label reach the R8 texture.
    for (std::size_t i = 0; i < count; ++i) f.label_bytes[i] = static_cast<std::uint8_t>(labels[i]);
    // Slots past the engine's palette length are zeroed, so stale colours from a longer palette do
    // not survive.
    f.palette_bytes.fill(0);
    const std::vector<qvl::PaletteColor>& palette = f.engine.palette();
    const std::size_t entries = std::min<std::size_t>(palette.size(), palette_slots);
    for (std::size_t i = 0; i < entries; ++i) {
        std::copy(palette[i].rgba.begin(), palette[i].rgba.end(), f.palette_bytes.begin() + 4 * i);
    }
    if (f.label_texture != nullptr) gs_texture_set_image(f.label_texture, f.label_bytes.data(), f.lattice_width, false);
    if (f.palette_texture != nullptr)
        gs_texture_set_image(f.palette_texture, f.palette_bytes.data(), palette_row_bytes, false);
    f.labels_ready = true;
}

// Clears colour only, to transparent black.
void clear_transparent() {
    vec4 clear_color;
    vec4_zero(&clear_color);
    gs_clear(GS_CLEAR_COLOR, &clear_color, 0.0f, 0);
}

// Maps base pixels onto whatever viewport is current. In capture the target is lattice-sized, so
// the base-size input is drawn scaled down to the lattice.
void base_projection(const GpuFilter& f) {
    gs_matrix_identity();
    gs_ortho(0.0f, static_cast<float>(f.base_width), 0.0f, static_cast<float>(f.base_height), -100.0f, 100.0f);
}

// Renders the filter's input at lattice size into staging surface `stage_index`.
void capture(GpuFilter& f) {
    obs_source_t* target = obs_filter_get_target(f.source);
    if (target == nullptr) return;
    obs_source_t* parent = obs_filter_get_parent(f.source);
    if (f.source_render != nullptr) gs_texrender_reset(f.source_render);
    gs_viewport_push();
    gs_projection_push();
    gs_matrix_push();
    if (f.source_render != nullptr && gs_texrender_begin(f.source_render, f.lattice_width, f.lattice_height)) {
        clear_transparent();
        base_projection(f);
        qvl::plugin::draw_input(target, parent);
        gs_texrender_end(f.source_render);
        gs_stagesurf_t* stage = f.stage_surfaces[f.stage_index];
        if (stage != nullptr) {
            gs_stage_texture(stage, gs_texrender_get_texture(f.source_render));
            f.stage_ready[f.stage_index] = true;
        }
    }
    gs_matrix_pop();
    gs_projection_pop();
    gs_viewport_pop();
}

// Draws the input through the poster effect; false when the host could not begin the filter.
bool poster_pass(GpuFilter& f) {
    // OBS_NO_DIRECT_RENDERING makes the host draw the input into its filter texture. The effect
    // then samples it, and process_filter_end draws the result at base size.
    if (!obs_source_process_filter_begin(f.source, GS_RGBA, OBS_NO_DIRECT_RENDERING)) return false;
    gs_effect_t* e = f.poster_effect;
    gs_effect_set_texture(gs_effect_get_param_by_name(e, "label_image"), f.label_texture);
    // The palette holds sRGB colour bytes: sampled as sRGB so that the sRGB-encoding output does
    // not encode them a second time.
    gs_effect_set_texture_srgb(gs_effect_get_param_by_name(e, "palette_image"), f.palette_texture);
    vec2 label_texel;
    // Reciprocal sizes for neighbour sampling; a 480×270 lattice gives 1/480 and 1/270.
    vec2_set(&label_texel, 1.0f / static_cast<float>(f.lattice_width), 1.0f / static_cast<float>(f.lattice_height));
    gs_effect_set_vec2(gs_effect_get_param_by_name(e, "label_texel"), &label_texel);
    vec2 source_texel;
    vec2_set(&source_texel, 1.0f / static_cast<float>(f.base_width), 1.0f / static_cast<float>(f.base_height));
    gs_effect_set_vec2(gs_effect_get_param_by_name(e, "source_texel"), &source_texel);
    gs_effect_set_float(gs_effect_get_param_by_name(e, "contour_strength"), f.active_look.contour_strength);
    gs_effect_set_float(gs_effect_get_param_by_name(e, "interior_ink"), f.active_look.interior_ink);
    gs_effect_set_float(gs_effect_get_param_by_name(e, "line_reach"), f.active_look.line_reach);
    gs_effect_set_float(gs_effect_get_param_by_name(e, "look_saturation"), f.active_look.look_saturation);
    gs_effect_set_float(gs_effect_get_param_by_name(e, "look_contrast"), f.active_look.look_contrast);
    // The vector filter gets the palette colours without the posteriser's contour, ink and look.
    gs_effect_set_float(gs_effect_get_param_by_name(e, "look_enabled"), f.poster_mode ? 1.0f : 0.0f);
    obs_source_process_filter_end(f.source, e, f.base_width, f.base_height);
    return true;
}

// Draws a trail texture over the current target with its alpha scaled by `decay`.
void draw_trail(GpuFilter& f, gs_texture_t* texture, float decay) {
    // Draws a full base-size sprite; callers choose the blend state.
    gs_effect_set_texture(gs_effect_get_param_by_name(f.trail_effect, "image"), texture);
    gs_effect_set_float(gs_effect_get_param_by_name(f.trail_effect, "decay"), decay);
    while (gs_effect_loop(f.trail_effect, "Draw")) gs_draw_sprite(texture, 0, f.base_width, f.base_height);
}

// Draws this call's overlay geometry into the current target.
void overlay_pass(GpuFilter& f) {
    // The buffer's own vertex data is rewritten in place, and num is lowered to the vertices
    // actually built.
    gs_vb_data* data = gs_vertexbuffer_get_data(f.overlay_buffer);
    if (data == nullptr) return;
    const float sx = static_cast<float>(f.base_width) / static_cast<float>(f.lattice_width);
    const float sy = static_cast<float>(f.base_height) / static_cast<float>(f.lattice_height);
    const std::uint32_t n = build_overlay(f.engine.commands(), sx, sy, *data);
    data->num = n;
    // The host's buffer upload fails and logs an error for an empty range, and nothing is drawn
    // then anyway.
    if (n >= 1) gs_vertexbuffer_flush(f.overlay_buffer);
    // Non-indexed triangles drawn with source-alpha blending in base-pixel projection.
    gs_load_vertexbuffer(f.overlay_buffer);
    gs_load_indexbuffer(nullptr);
    gs_projection_push();
    gs_matrix_push();
    base_projection(f);
    gs_blend_state_push();
    gs_blend_function(GS_BLEND_SRCALPHA, GS_BLEND_INVSRCALPHA);
    // A count of 0 would draw the whole buffer.
    if (n >= 1) {
        while (gs_effect_loop(f.overlay_effect, "Draw")) gs_draw(GS_TRIS, 0, n);
    }
    gs_blend_state_pop();
    gs_matrix_pop();
    gs_projection_pop();
}

// Fades the current trail into the other trail render and draws this call's overlay on top.
void trail_pass(GpuFilter& f) {
    // d is the render not holding the current trail, or 0 when no trail exists yet. The renders
    // swap roles each call.
    const std::uint64_t d = f.trail_valid ? 1 - f.trail_index : 0;
    gs_texrender_t* render = f.trail_renders[d];
    if (render != nullptr) gs_texrender_reset(render);
    gs_viewport_push();
    gs_projection_push();
    gs_matrix_push();
    if (render != nullptr && gs_texrender_begin(render, f.base_width, f.base_height)) {
        clear_transparent();
        base_projection(f);
        gs_texture_t* previous = f.trail_valid ? gs_texrender_get_texture(f.trail_renders[f.trail_index]) : nullptr;
        // The previous trail is drawn with blending off, so its pixels, alpha scaled by
        // persistence, replace the cleared target. With 0.86, a stroke drawn once has alpha 0.86
        // on the next call and about 0.74 on the one after.
        if (previous != nullptr) {
            gs_blend_state_push();
            gs_enable_blending(false);
            draw_trail(f, previous, f.active_config.persistence);
            gs_blend_state_pop();
        }
        overlay_pass(f);
        gs_texrender_end(render);
        // Only a trail that finished rendering becomes current.
        f.trail_index = d;
        f.trail_valid = true;
    }
    gs_matrix_pop();
    gs_projection_pop();
    gs_viewport_pop();
}

// Blends the current trail over the filter's output.
void composite(GpuFilter& f) {
    // Blends the trail at full strength over the poster pass's output, with source-alpha blending.
    if (!f.trail_valid) return;
    gs_projection_push();
    gs_matrix_push();
    base_projection(f);
    gs_texture_t* trail = gs_texrender_get_texture(f.trail_renders[f.trail_index]);
    if (trail != nullptr) {
        gs_blend_state_push();
        gs_enable_blending(true);
        gs_blend_function(GS_BLEND_SRCALPHA, GS_BLEND_INVSRCALPHA);
        draw_trail(f, trail, 1.0f);
        gs_blend_state_pop();
    }
    gs_matrix_pop();
    gs_projection_pop();
}

// Per call: copy pending settings, rebuild on a size change, read back the previous capture,
// capture this input, then draw. After a rebuild stage_index is 0, so r = 1 is skipped (not
// ready), capture fills 0, and stage_index becomes 1. The next call reads 0, fills 1 and sets
// stage_index to 0. The engine therefore always sees the input one call late.
void gpu_render(void* data, gs_effect_t*) {
    auto& f = *static_cast<GpuFilter*>(data);
    // A filter that belongs to no source has no input and no chain to pass through: it draws
    // nothing. The target and parent are read once: the host may clear them meanwhile.
    obs_source_t* target = obs_filter_get_target(f.source);
    obs_source_t* parent = obs_filter_get_parent(f.source);
    if (target == nullptr || parent == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        f.active_config = f.pending_config;
        f.active_look = f.pending_look;
    }
    // Applied on every call, so settings changes reach the engine before this call's analysis.
    f.engine.set_config(f.active_config);

    const std::uint32_t base_width = obs_source_get_base_width(target);
    const std::uint32_t base_height = obs_source_get_base_height(target);
    // A zero-size target cannot size the lattice; the input passes through.
    if (base_width == 0 || base_height == 0) {
        qvl::plugin::draw_input(target, parent);
        return;
    }

    std::uint32_t w = 0;
    std::uint32_t h = 0;
    analysis_size(f.active_config.trace_width, base_width, base_height, w, h);
    if (base_width != f.base_width || base_height != f.base_height || w != f.lattice_width || h != f.lattice_height) {
        // If an object could not be made, the input is drawn unchanged for this call.
        if (!rebuild(f, base_width, base_height, w, h)) {
            qvl::plugin::draw_input(target, parent);
            return;
        }
    }

    const std::uint64_t r = (f.stage_index + 1) & 1;
    read_back(f, r);
    capture(f);
    f.stage_index = r;

    // The first call after a rebuild has no labels yet, so the input passes through.
    if (!f.labels_ready) {
        qvl::plugin::draw_input(target, parent);
        return;
    }
    // When the host could not begin the filter, nothing is drawn for this call.
    if (!poster_pass(f)) return;
    // The posteriser stops after its poster pass, with no trail or overlay.
    if (f.poster_mode) return;
    trail_pass(f);
    composite(f);
}

// ---- registration --------------------------------------------------------------------------------

obs_source_info make_gpu_info() {
    // OBS_SOURCE_SRGB declares that the filter renders with sRGB awareness.
    obs_source_info record{};
    record.id = gpu_id;
    record.type = OBS_SOURCE_TYPE_FILTER;
    record.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_SRGB;
    record.get_name = gpu_name;
    record.create = gpu_create;
    record.destroy = gpu_destroy;
    record.get_defaults = gpu_defaults;
    record.get_properties = gpu_properties;
    record.update = gpu_update;
    record.video_render = gpu_render;
    return record;
}

obs_source_info make_poster_info() {
    obs_source_info record{};
    record.id = poster_id;
    record.type = OBS_SOURCE_TYPE_FILTER;
    record.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_SRGB;
    record.get_name = poster_name;
    record.create = poster_create;
    record.destroy = gpu_destroy;
    record.get_defaults = poster_defaults;
    record.get_properties = poster_properties;
    record.update = gpu_update;
    record.video_render = gpu_render;
    return record;
}

// The posteriser under its earlier id, kept out of the list of filters a user can add.
obs_source_info make_poster_legacy_info(const obs_source_info& poster) {
    obs_source_info record = poster;
    record.id = poster_legacy_id;
    // The copy shares every callback of the posteriser, so an instance under either id behaves the
    // same.
    record.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CAP_DISABLED | OBS_SOURCE_SRGB;
    record.get_name = poster_legacy_name;
    return record;
}

// Namespace-scope constants, so the addresses passed to registration stay valid.
const obs_source_info gpu_info = make_gpu_info();
const obs_source_info poster_info = make_poster_info();
const obs_source_info poster_legacy_info = make_poster_legacy_info(poster_info);

}  // namespace

// Registers all three records.
void qvl_register_gpu_filter() {
    obs_register_source_s(&gpu_info, sizeof gpu_info);
    obs_register_source_s(&poster_info, sizeof poster_info);
    obs_register_source_s(&poster_legacy_info, sizeof poster_legacy_info);
}
