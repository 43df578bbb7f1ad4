// Module entry points and the CPU vector filter.
#include <obs-module.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/engine.hpp"
#include "plugin/entropy-filter.hpp"

namespace {

obs_module_t* obs_module_pointer = nullptr;

// Module interface version the module is built for: 32.2.1 as major << 24 | minor << 16 | patch.
constexpr std::uint32_t module_interface_version = 0x20020001;

// ---------------------------------------------------------------------------------------------
// CPU vector filter: redraws every asynchronous frame in place with its own engine.

constexpr const char* filter_id = "quorvel";
constexpr const char* filter_name = "Quorvel";

constexpr const char* key_colors = "qvl_colors";
constexpr const char* key_trace_width = "qvl_trace_width";
constexpr const char* key_segments = "qvl_segments";
constexpr const char* key_persistence = "qvl_persistence";
constexpr const char* key_glyphs = "qvl_glyphs";
constexpr const char* key_effect = "qvl_effect";
constexpr const char* key_glyph_motion = "qvl_glyph_motion";

constexpr long long default_colors = 8;
constexpr long long default_trace_width = 480;
constexpr long long default_segments = 2048;
constexpr double default_persistence = 0.86;
constexpr long long default_glyphs = 256;
constexpr long long default_effect = 0;
constexpr long long default_glyph_motion = 2;

struct CpuFilter {
    obs_source_t* source = nullptr;
    std::mutex mutex;
    qvl::Config config;
    qvl::Engine engine;

    explicit CpuFilter(const qvl::Config& initial) : config(initial), engine(config) {}
};

// The settings the filter starts from: fixed values for the fields without a key, key defaults
// for the seven keyed fields.
qvl::Config initial_config() {
    qvl::Config c;
    c.palette_samples = 4096;
    c.detail_priority = 1.5f;
    c.population_exponent = 0.7f;
    c.family_priority = 0.0f;
    c.structure_radius = 0;
    c.structure_threshold = 0.065f;
    c.texture_priority = 0.0f;
    c.lightness_weight = 1.0f;
    c.chroma_weight = 1.0f;
    c.hue_weight = 1.0f;
    c.alpha_weight = 0.7f;
    c.node_separation = 1.0f;
    c.minimum_leaf = 8;
    c.bifurcation_refinement = 4;
    c.prior_learning_rate = 0.14f;
    c.assignment_hysteresis = 0.0f;
    c.palette_update_interval = 1;
    c.glow = 0.65f;
    c.glyph_spawns_per_frame = 6;
    c.palette_only = false;
    c.frame_budget_ms = 100.0f / 3.0f;

    c.trace_width = static_cast<std::uint32_t>(default_trace_width);
    c.colors = static_cast<std::uint32_t>(default_colors);
    c.segments = static_cast<std::uint32_t>(default_segments);
    c.persistence = static_cast<float>(default_persistence);
    c.glyph_particles = static_cast<std::uint32_t>(default_glyphs);
    c.glyphs_enabled = true;
    c.glyph_motion = static_cast<qvl::GlyphMotion>(default_glyph_motion);
    c.effect = static_cast<qvl::EffectStyle>(default_effect);
    return c;
}

// Low 32 bits of an integer setting; the engine clamps, this never does.
std::uint32_t low32(obs_data_t* settings, const char* key) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(obs_data_get_int(settings, key)));
}

std::uint8_t low8(obs_data_t* settings, const char* key) { return static_cast<std::uint8_t>(low32(settings, key)); }

void read_settings(obs_data_t* settings, qvl::Config& c) {
    c.colors = low32(settings, key_colors);
    c.trace_width = low32(settings, key_trace_width);
    c.segments = low32(settings, key_segments);
    c.persistence = static_cast<float>(obs_data_get_double(settings, key_persistence));
    c.effect = static_cast<qvl::EffectStyle>(low8(settings, key_effect));
    c.glyph_particles = low32(settings, key_glyphs);
    c.glyphs_enabled = c.glyph_particles != 0;
    c.glyph_motion = static_cast<qvl::GlyphMotion>(low8(settings, key_glyph_motion));
}

// Host video formats the filter draws into, as frame-view codes.
bool frame_format(video_format format, qvl::PixelFormat& code) {
    switch (format) {
        case VIDEO_FORMAT_I420:
            code = qvl::PixelFormat::i420;
            return true;
        case VIDEO_FORMAT_NV12:
            code = qvl::PixelFormat::nv12;
            return true;
        case VIDEO_FORMAT_RGBA:
            code = qvl::PixelFormat::rgba;
            return true;
        case VIDEO_FORMAT_BGRA:
        case VIDEO_FORMAT_BGRX:  // the fourth byte is read and written as alpha
            code = qvl::PixelFormat::bgra;
            return true;
        default:
            return false;
    }
}

const char* name(void*) { return filter_name; }

obs_properties_t* properties(void*) {
    obs_properties_t* props = obs_properties_create();
    obs_properties_add_int_slider(props, key_colors, "Poster colors", 2, 32, 1);
    obs_properties_add_int_slider(props, key_trace_width, "Trace lattice width", 160, 960, 16);
    obs_properties_add_int_slider(props, key_segments, "Segments per frame", 64, 8192, 64);
    obs_properties_add_float_slider(props, key_persistence, "Trace history", 0.0, 0.98, 0.01);
    obs_properties_add_int_slider(props, key_glyphs, "Independent glyph particles", 0, 2048, 32);

    obs_property_t* effect =
        obs_properties_add_list(props, key_effect, "Effect", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
    obs_property_list_add_int(effect, "Phosphor traces", 0);
    obs_property_list_add_int(effect, "Liquid metal", 1);
    obs_property_list_add_int(effect, "Emboss + color sheen", 2);

    obs_property_t* motion =
        obs_properties_add_list(props, key_glyph_motion, "Glyph motion", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
    obs_property_list_add_int(motion, "Falling", 0);
    obs_property_list_add_int(motion, "Arcing", 1);
    obs_property_list_add_int(motion, "Mixed", 2);
    return props;
}

void defaults(obs_data_t* settings) {
    obs_data_set_default_int(settings, key_colors, default_colors);
    obs_data_set_default_int(settings, key_trace_width, default_trace_width);
    obs_data_set_default_int(settings, key_segments, default_segments);
    obs_data_set_default_double(settings, key_persistence, default_persistence);
    obs_data_set_default_int(settings, key_glyphs, default_glyphs);
    obs_data_set_default_int(settings, key_effect, default_effect);
    obs_data_set_default_int(settings, key_glyph_motion, default_glyph_motion);
}

void* create(obs_data_t* settings, obs_source_t* source) {
    auto filter = std::make_unique<CpuFilter>(initial_config());
    filter->source = source;
    // Not yet visible to any other thread, so no lock.
    read_settings(settings, filter->config);
    filter->engine.set_config(filter->config);
    return filter.release();
}

void update(void* data, obs_data_t* settings) {
    auto* filter = static_cast<CpuFilter*>(data);
    std::lock_guard<std::mutex> lock(filter->mutex);
    read_settings(settings, filter->config);
    filter->engine.set_config(filter->config);
}

void destroy(void* data) { delete static_cast<CpuFilter*>(data); }

obs_source_frame* video(void* data, obs_source_frame* frame) {
    if (frame == nullptr || frame->data[0] == nullptr) return frame;
    qvl::PixelFormat code{};
    if (!frame_format(frame->format, code)) return frame;

    auto* filter = static_cast<CpuFilter*>(data);
    std::lock_guard<std::mutex> lock(filter->mutex);
    qvl::FrameView view;
    view.plane0 = frame->data[0];
    view.width = frame->width;
    view.height = frame->height;
    view.stride0 = static_cast<std::int64_t>(frame->linesize[0]);
    view.format = code;
    view.plane1 = frame->data[1];
    view.plane2 = frame->data[2];
    view.stride1 = static_cast<std::int64_t>(frame->linesize[1]);
    view.stride2 = static_cast<std::int64_t>(frame->linesize[2]);
    view.full_range = frame->full_range;
    filter->engine.process(view);

    qvl::MutableFrameView target;
    target.plane0 = frame->data[0];
    target.width = view.width;
    target.height = view.height;
    target.stride0 = view.stride0;
    target.format = code;
    target.plane1 = frame->data[1];
    target.plane2 = frame->data[2];
    target.stride1 = view.stride1;
    target.stride2 = view.stride2;
    target.full_range = view.full_range;
    // A frame that process rejected fails the same test here and is left untouched.
    filter->engine.render(view, target);
    return frame;
}

obs_source_info make_info() {
    obs_source_info record{};
    record.id = filter_id;
    record.type = OBS_SOURCE_TYPE_FILTER;
    record.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_ASYNC;
    record.get_name = name;
    record.create = create;
    record.destroy = destroy;
    record.get_defaults = defaults;
    record.get_properties = properties;
    record.update = update;
    record.filter_video = video;
    return record;
}

const obs_source_info info = make_info();

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void obs_module_set_pointer(obs_module_t* module) {
    obs_module_pointer = module;
}

__attribute__((visibility("default"))) obs_module_t* obs_current_module(void) { return obs_module_pointer; }

__attribute__((visibility("default"))) uint32_t obs_module_ver(void) { return module_interface_version; }

__attribute__((visibility("default"))) const char* obs_module_description(void) {
    return "Posterizer Vantrel plus persistent realtime tracing and phosphor/metal/sheen effects";
}

__attribute__((visibility("default"))) bool obs_module_load(void) {
    qvl_register_entropy_filter();
    obs_register_source_s(&info, sizeof info);
    return true;
}

}  // extern "C"
