// The seven settings the CPU and GPU vector filters share: keys, defaults, property controls and how
// they are read into an engine configuration.
#pragma once

#include <obs-module.h>

#include <cstdint>

#include "engine/engine.hpp"

namespace qvl::vector_settings {

// These strings are the keys under which the host stores each instance's values; renaming one
// would leave saved values unread.
constexpr const char* key_colors = "qvl_colors";
constexpr const char* key_trace_width = "qvl_trace_width";
constexpr const char* key_segments = "qvl_segments";
constexpr const char* key_persistence = "qvl_persistence";
constexpr const char* key_glyphs = "qvl_glyphs";
constexpr const char* key_effect = "qvl_effect";
constexpr const char* key_glyph_motion = "qvl_glyph_motion";

// set_defaults and initial_config use the same constants, so a new instance and the host's stored
// defaults agree.
constexpr long long default_colors = 8;
constexpr long long default_trace_width = 480;
constexpr long long default_segments = 2048;
constexpr double default_persistence = 0.86;
constexpr long long default_glyphs = 256;
constexpr long long default_effect = 0;
constexpr long long default_glyph_motion = 2;

// Low 32 bits of an integer setting; nothing is clamped here, the engine does that.
inline std::uint32_t read_u32(obs_data_t* settings, const char* key) {
    // The value is narrowed through uint64 and keeps only its low 32 bits. For example, -1 becomes
    // 4294967295, and 5000000000 becomes 705032704.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(obs_data_get_int(settings, key)));
}

// Keeps only the low 8 bits of the 32 (258 becomes 2). It is used for the two list settings, which
// are cast to enums.
inline std::uint8_t read_u8(obs_data_t* settings, const char* key) {
    return static_cast<std::uint8_t>(read_u32(settings, key));
}

// The double is narrowed to float, so 0.86 is stored as the nearest float, not exactly.
inline float read_float(obs_data_t* settings, const char* key) {
    return static_cast<float>(obs_data_get_double(settings, key));
}

// The vector filters' configuration: fixed values for the fields without a key, key defaults for
// the seven keyed fields.
inline Config initial_config() {
    // Every field below is assigned explicitly, so the result does not depend on Config's own
    // defaults for these fields.
    Config c;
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
    // 100/3 gives a frame budget of about 33.33 ms.
    c.frame_budget_ms = 100.0f / 3.0f;

    c.trace_width = static_cast<std::uint32_t>(default_trace_width);
    c.colors = static_cast<std::uint32_t>(default_colors);
    c.segments = static_cast<std::uint32_t>(default_segments);
    c.persistence = static_cast<float>(default_persistence);
    c.glyph_particles = static_cast<std::uint32_t>(default_glyphs);
    // This is true because the default glyph count of 256 is nonzero, the same rule read_settings
    // applies.
    c.glyphs_enabled = true;
    // Default 2 is the value the "Mixed" entry of the motion list stores, and effect 0 is
    // "Phosphor traces".
    c.glyph_motion = static_cast<GlyphMotion>(default_glyph_motion);
    c.effect = static_cast<EffectStyle>(default_effect);
    return c;
}

// Reads the seven keyed fields; a glyph count of 0 turns the glyph layer off.
inline void read_settings(obs_data_t* settings, Config& c) {
    // Only the keyed fields are overwritten; the fixed fields keep whatever the Config already
    // holds. Callers pass either a fresh initial_config or an instance's running config.
    c.colors = read_u32(settings, key_colors);
    c.trace_width = read_u32(settings, key_trace_width);
    c.segments = read_u32(settings, key_segments);
    c.persistence = read_float(settings, key_persistence);
    // The list stores 0 to 2, but any stored integer is cast after being cut to 8 bits.
    c.effect = static_cast<EffectStyle>(read_u8(settings, key_effect));
    c.glyph_particles = read_u32(settings, key_glyphs);
    // The glyph slider reaches 0, which is the only way to disable glyphs from the property sheet.
    c.glyphs_enabled = c.glyph_particles != 0;
    c.glyph_motion = static_cast<GlyphMotion>(read_u8(settings, key_glyph_motion));
}

inline void set_defaults(obs_data_t* settings) {
    // The host uses these values for any key an instance has not set.
    obs_data_set_default_int(settings, key_colors, default_colors);
    obs_data_set_default_int(settings, key_trace_width, default_trace_width);
    obs_data_set_default_int(settings, key_segments, default_segments);
    obs_data_set_default_double(settings, key_persistence, default_persistence);
    obs_data_set_default_int(settings, key_glyphs, default_glyphs);
    obs_data_set_default_int(settings, key_effect, default_effect);
    obs_data_set_default_int(settings, key_glyph_motion, default_glyph_motion);
}

// The property sheet of the seven settings; the filters label the trace width differently.
inline obs_properties_t* make_properties(const char* trace_width_label) {
    obs_properties_t* props = obs_properties_create();
    // Slider ranges bound only what the property sheet offers; read_u32 passes stored values
    // through unclamped.
    obs_properties_add_int_slider(props, key_colors, "Poster colors", 2, 32, 1);
    // The trace width steps by 16 from 160, so the default 480 lies on the slider's grid (160 + 20
    // × 16).
    obs_properties_add_int_slider(props, key_trace_width, trace_width_label, 160, 960, 16);
    // The default of 2048 is 32 steps of 64, so it also lies on the grid.
    obs_properties_add_int_slider(props, key_segments, "Segments per frame", 64, 8192, 64);
    obs_properties_add_float_slider(props, key_persistence, "Trace history", 0.0, 0.98, 0.01);
    obs_properties_add_int_slider(props, key_glyphs, "Independent glyph particles", 0, 2048, 32);

    // The integers 0 to 2 stored here are what read_u8 turns into EffectStyle.
    obs_property_t* effect =
        obs_properties_add_list(props, key_effect, "Effect", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
    obs_property_list_add_int(effect, "Phosphor traces", 0);
    obs_property_list_add_int(effect, "Liquid metal", 1);
    obs_property_list_add_int(effect, "Emboss + color sheen", 2);

    // Stored as 0 to 2 under key_glyph_motion and cast to GlyphMotion on read.
    obs_property_t* motion =
        obs_properties_add_list(props, key_glyph_motion, "Glyph motion", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
    obs_property_list_add_int(motion, "Falling", 0);
    obs_property_list_add_int(motion, "Arcing", 1);
    obs_property_list_add_int(motion, "Mixed", 2);
    return props;
}

}  // namespace qvl::vector_settings
