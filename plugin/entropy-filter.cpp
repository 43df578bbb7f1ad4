// Entropy-guided decorrelation stretch filter: samples its input on a small lattice a few times a
// second, lets a qvl::entropy::Profile learn the colour statistics, and draws every pixel through the
// profile's eased 33 x 33 x 33 colour lattice, uploaded as a 16-bit texture.
#include "plugin/entropy-filter.hpp"

#include <obs-module.h>
#include <util/platform.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "entropy/entropy_stretch.hpp"
#include "plugin/effects/entropy-stretch.effect.hpp"
#include "plugin/filter-input.hpp"
#include "plugin/shared-effect.hpp"

namespace {

// The id under which qvl_register_entropy_filter registers the filter. The key strings below name
// the stored settings: read_settings, properties and defaults must all use the same key for a
// control, or it reads back as its default.
constexpr const char* filter_id = "entropy_decorrelation_stretch";
constexpr const char* filter_name = "Entropy-Guided Decorrelation Stretch";
constexpr const char* effect_file = "entropy-stretch.effect";

constexpr const char* key_strength = "es_strength";
constexpr const char* key_decorrelation = "es_decorrelation";
constexpr const char* key_allocation = "es_allocation";
constexpr const char* key_chains = "es_chains";
constexpr const char* key_rgb_amount = "es_rgb_amount";
constexpr const char* key_brightness_amount = "es_brightness_amount";
constexpr const char* key_contrast_amount = "es_contrast_amount";
constexpr const char* key_brightness_reference = "es_brightness_reference";
constexpr const char* key_chain_order = "es_chain_order";
constexpr const char* key_seconds = "es_seconds";
constexpr const char* key_slew = "es_slew";
constexpr const char* key_width = "es_width";
constexpr const char* key_hz = "es_hz";
constexpr const char* key_noise = "es_noise";
constexpr const char* key_gain = "es_gain";
constexpr const char* key_freeze = "es_freeze";

// These defaults lie inside the ranges that read_settings clamps to and that the sliders offer.
// Decorrelation and allocation are read without a clamp, so only their 0..1 sliders bound them.
constexpr double default_decorrelation = 0.65;
constexpr double default_allocation = 0.8;
constexpr double default_noise = 0.015;
constexpr double default_gain = 6.0;
constexpr double default_seconds = 1.5;
constexpr double default_slew = 0.25;
constexpr bool default_chains = false;
constexpr double default_rgb_amount = 1.0;
constexpr double default_brightness_amount = 0.0;
constexpr double default_contrast_amount = 0.0;
constexpr double default_brightness_reference = 0.5;
// Index into the six "Application order" entries, 0..5.
constexpr long long default_chain_order = 0;
constexpr long long default_width = 128;
constexpr double default_hz = 10.0;
constexpr double default_strength = 1.0;
constexpr bool default_freeze = false;

// Host graphics device type whose staging copies are put off to the next new frame.
constexpr int deferred_staging_device = 3;
// Largest number of lattice rows sampled per analysis.
constexpr int max_lattice_rows = 256;
// Turns os_gettime_ns differences into seconds for the easing step and the analysis interval.
constexpr std::int64_t nanoseconds_per_second = 1000000000;

// The shader file plugin/effects/entropy-stretch.effect, embedded at build time. Two techniques:
// "Sample" picks one source pixel per lattice cell at a sub-cell phase; "Draw" maps every pixel through
// the packed colour lattice (blue slices side by side along x, so the texture unit interpolates red and
// green and the shader only blue) and mixes by the strength.
constexpr const char* effect_text = qvl::plugin::effects::entropy_stretch_effect;

// One consistent set of values. update writes it under the filter's mutex, and render copies the
// whole struct under the same mutex, so a frame never mixes old and new settings.
struct EntropySettings {
    qvl::entropy::Config config;
    std::int32_t width = static_cast<std::int32_t>(default_width);
    double hz = default_hz;
    // At 0, render passes the input through without capturing, analysing or easing.
    float strength = static_cast<float>(default_strength);
    bool freeze = default_freeze;
};

// Per-instance state. The mutex guards only `settings`; every other field is used from create,
// destroy and render.
struct EntropyFilter {
    obs_source_t* source = nullptr;
    std::mutex mutex;
    EntropySettings settings;
    // Learns from read_back; its eased lattice is what reaches profile_texture.
    qvl::entropy::Profile profile;
    // CPU copy of the packed 16-bit lattice, filled by pack_lattice and advance_and_pack and
    // uploaded to profile_texture.
    std::vector<std::uint16_t> packed_lattice;
    // When set, a freshly sampled lattice stays in lattice_render with staging_pending raised, and
    // it is staged at the start of the next new frame (dropped if frozen).
    bool deferred_staging = false;
    bool staging_pending = false;
    gs_eparam_t* image_param = nullptr;
    gs_eparam_t* profile_param = nullptr;
    gs_eparam_t* strength_param = nullptr;
    gs_eparam_t* source_size_param = nullptr;
    gs_eparam_t* lattice_size_param = nullptr;
    gs_eparam_t* phase_param = nullptr;
    gs_effect_t* effect = nullptr;
    gs_texrender_t* source_render = nullptr;
    gs_texrender_t* lattice_render = nullptr;
    gs_texture_t* profile_texture = nullptr;
    // Two staging surfaces used in turn. stage_index is the one the next copy goes to, and
    // stage_ready marks a surface that holds a lattice not yet read. Reading happens on a later
    // new frame, never in the same pass as the copy.
    gs_stagesurf_t* stage_surfaces[2] = {nullptr, nullptr};
    bool stage_ready[2] = {false, false};
    std::int32_t stage_index = 0;
    // Cycles 0..3; bit 0 picks the x phase and bit 1 the y phase.
    std::int32_t phase_index = 0;
    // The sizes the staging surfaces were made for; ensure_staging compares the current ones
    // against them.
    std::int32_t lattice_width = 0;
    std::int32_t lattice_height = 0;
    std::uint32_t base_width = 0;
    std::uint32_t base_height = 0;
    // Zero means no frame yet, so the first easing step gets dt 0.
    std::int64_t last_tick = 0;
    // Starts at 0, so the first new frame finds a huge interval and samples at once.
    std::int64_t last_analysis = 0;
    // Together with frame_rendered, detects a second render of the same host video frame.
    std::uint64_t last_frame_time = 0;
    bool frame_rendered = false;
};

// Enters the host's graphics context for the scope.
class GraphicsContext {
public:
    // Objects made or destroyed by the gs_ calls in this file need this context; destroy and
    // create_graphics hold it for their whole body.
    GraphicsContext() { obs_enter_graphics(); }
    ~GraphicsContext() { obs_leave_graphics(); }
    GraphicsContext(const GraphicsContext&) = delete;
    GraphicsContext& operator=(const GraphicsContext&) = delete;
};

// Turns off sRGB encoding and linear sRGB reads for the scope, restoring both in reverse order.
class SrgbOff {
public:
    // The old framebuffer flag is read before it is turned off. The value returned by
    // gs_set_linear_srgb is kept as the setting to restore.
    SrgbOff() : framebuffer_srgb_(gs_framebuffer_srgb_enabled()) {
        gs_enable_framebuffer_srgb(false);
        linear_srgb_ = gs_set_linear_srgb(false);
    }
    // Restores in the reverse order of the constructor.
    ~SrgbOff() {
        gs_set_linear_srgb(linear_srgb_);
        gs_enable_framebuffer_srgb(framebuffer_srgb_);
    }
    SrgbOff(const SrgbOff&) = delete;
    SrgbOff& operator=(const SrgbOff&) = delete;

private:
    bool framebuffer_srgb_;
    bool linear_srgb_ = false;
};

// Example: clamp_to(300, 32, 256) gives 256, and clamp_to(40, 32, 256) gives 40.
template <typename T>
T clamp_to(T value, T low, T high) {
    // Plain comparisons: a value that is not a number passes unchanged.
    if (value < low) value = low;
    if (value > high) value = high;
    return value;
}

// No bounds: the host's double is only narrowed to float.
float read_float(obs_data_t* data, const char* key) { return static_cast<float>(obs_data_get_double(data, key)); }

// The value is narrowed first, so the bounds are compared in float.
float read_float(obs_data_t* data, const char* key, float low, float high) {
    return clamp_to(read_float(data, key), low, high);
}

// Low 32 bits of the host's 64-bit value, as a signed number.
std::int32_t read_int(obs_data_t* data, const char* key, std::int32_t low, std::int32_t high) {
    // Example: a stored 4294967596 (2^32 + 300) keeps its low bits, 300, and the width clamp then
    // makes it 256. A stored -1 stays -1 and clamps to the low bound.
    const auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(obs_data_get_int(data, key)));
    return clamp_to(static_cast<std::int32_t>(bits), low, high);
}

// Reads only the host data and never the filter, so update can call it before taking the lock.
EntropySettings read_settings(obs_data_t* data) {
    EntropySettings s;
    qvl::entropy::Config& c = s.config;
    // Unclamped: the host value goes straight into the config.
    c.decorrelation = read_float(data, key_decorrelation);
    c.allocation = read_float(data, key_allocation);
    c.noise = read_float(data, key_noise, 0.001f, 0.1f);
    c.gain = read_float(data, key_gain, 1.0f, 16.0f);
    c.seconds = read_float(data, key_seconds, 0.05f, 20.0f);
    c.slew = read_float(data, key_slew, 0.01f, 2.0f);
    // The checkable "Chains" group stores its checkbox as a bool under its own name, key_chains.
    c.chains = obs_data_get_bool(data, key_chains);
    c.rgb_amount = read_float(data, key_rgb_amount, 0.0f, 1.0f);
    c.brightness_amount = read_float(data, key_brightness_amount, 0.0f, 1.0f);
    c.contrast_amount = read_float(data, key_contrast_amount, 0.0f, 1.0f);
    c.brightness_reference = read_float(data, key_brightness_reference, 0.1f, 0.9f);
    // Matches the six values 0..5 that properties lists.
    c.chain_order = read_int(data, key_chain_order, 0, 5);
    s.width = read_int(data, key_width, 32, 256);
    // Clamped in double, so 1.0 / hz in process_new_frame lies between 1 s and about 33 ms.
    s.hz = clamp_to(obs_data_get_double(data, key_hz), 1.0, 30.0);
    s.strength = read_float(data, key_strength, 0.0f, 1.0f);
    s.freeze = obs_data_get_bool(data, key_freeze);
    return s;
}

// ---- host callbacks: settings and instances ----------------------------------------------------

const char* name(void*) { return filter_name; }

// Reports the target's colour space, or sRGB when the filter has no target yet.
gs_color_space color_space(void* data, size_t count, const gs_color_space* preferred_spaces) {
    auto* filter = static_cast<EntropyFilter*>(data);
    obs_source_t* target = obs_filter_get_target(filter->source);
    return target != nullptr ? obs_source_get_color_space(target, count, preferred_spaces) : GS_CS_SRGB;
}

// Each control uses the key and range that read_settings reads and clamps.
obs_properties_t* properties(void*) {
    obs_properties_t* props = obs_properties_create();
    obs_properties_add_float_slider(props, key_strength, "Effect strength", 0.0, 1.0, 0.01);
    obs_properties_add_float_slider(props, key_decorrelation, "Decorrelation stretch", 0.0, 1.0, 0.01);
    obs_properties_add_float_slider(props, key_allocation, "Entropy color-range allocation", 0.0, 1.0, 0.01);

    // The chain controls live in their own property set, which becomes the checkable group below.
    obs_properties_t* chain = obs_properties_create();
    obs_properties_add_float_slider(chain, key_rgb_amount, "RGB color amount", 0.0, 1.0, 0.01);
    obs_properties_add_float_slider(chain, key_brightness_amount, "Brightness stretch amount", 0.0, 1.0, 0.01);
    obs_properties_add_float_slider(chain, key_contrast_amount, "Entropy contrast stretch amount", 0.0, 1.0, 0.01);
    obs_properties_add_float_slider(chain, key_brightness_reference, "Brightness reference (midtone)", 0.1, 0.9, 0.01);
    obs_property_t* order =
        obs_properties_add_list(chain, key_chain_order, "Application order", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
    // The stored int is the list value; read_int clamps anything outside 0..5 back into range.
    obs_property_list_add_int(order, "RGB \u2192 Contrast \u2192 Brightness", 0);
    obs_property_list_add_int(order, "RGB \u2192 Brightness \u2192 Contrast", 1);
    obs_property_list_add_int(order, "Contrast \u2192 RGB \u2192 Brightness", 2);
    obs_property_list_add_int(order, "Contrast \u2192 Brightness \u2192 RGB", 3);
    obs_property_list_add_int(order, "Brightness \u2192 RGB \u2192 Contrast", 4);
    obs_property_list_add_int(order, "Brightness \u2192 Contrast \u2192 RGB", 5);
    obs_property_t* group = obs_properties_add_group(props, key_chains, "Chains", OBS_GROUP_CHECKABLE, chain);
    obs_property_set_long_description(
        group,
        "All stages learn from the same image entering this filter. Amounts and order affect composition only. "
        "Zero brightness and contrast retain the current RGB look. Freeze holds the complete assignment, "
        "including chain settings, until released.");

    // Slider bounds match the clamps in read_settings, so a slider value passes through unchanged.
    obs_properties_add_float_slider(props, key_seconds, "Profile adaptation (seconds)", 0.05, 20.0, 0.05);
    obs_properties_add_float_slider(props, key_slew, "Maximum color change per second", 0.01, 2.0, 0.01);
    obs_properties_add_int_slider(props, key_width, "Lattice columns", 32, 256, 8);
    obs_properties_add_float_slider(props, key_hz, "Analysis updates per second", 1.0, 30.0, 1.0);
    obs_properties_add_float_slider(props, key_noise, "Noise floor", 0.001, 0.1, 0.001);
    obs_properties_add_float_slider(props, key_gain, "Maximum decorrelation gain", 1.0, 16.0, 0.25);
    obs_properties_add_bool(props, key_freeze, "Freeze current color assignment");
    return props;
}

void defaults(obs_data_t* settings) {
    obs_data_set_default_double(settings, key_decorrelation, default_decorrelation);
    obs_data_set_default_double(settings, key_allocation, default_allocation);
    obs_data_set_default_double(settings, key_noise, default_noise);
    obs_data_set_default_double(settings, key_gain, default_gain);
    obs_data_set_default_double(settings, key_seconds, default_seconds);
    obs_data_set_default_double(settings, key_slew, default_slew);
    obs_data_set_default_bool(settings, key_chains, default_chains);
    obs_data_set_default_double(settings, key_rgb_amount, default_rgb_amount);
    obs_data_set_default_double(settings, key_brightness_amount, default_brightness_amount);
    obs_data_set_default_double(settings, key_contrast_amount, default_contrast_amount);
    obs_data_set_default_double(settings, key_brightness_reference, default_brightness_reference);
    obs_data_set_default_int(settings, key_chain_order, default_chain_order);
    obs_data_set_default_int(settings, key_width, default_width);
    obs_data_set_default_double(settings, key_hz, default_hz);
    obs_data_set_default_double(settings, key_strength, default_strength);
    obs_data_set_default_bool(settings, key_freeze, default_freeze);
}

// Parses outside the lock and only the assignment is guarded, so render's copy under the same
// mutex waits at most for one struct copy.
void update(void* data, obs_data_t* settings) {
    auto* filter = static_cast<EntropyFilter*>(data);
    const EntropySettings next = read_settings(settings);
    std::lock_guard<std::mutex> lock(filter->mutex);
    filter->settings = next;
}

// Releases both staging surfaces and forgets every lattice waiting in them.
void release_staging(EntropyFilter& filter) {
    for (gs_stagesurf_t*& surface : filter.stage_surfaces) {
        if (surface != nullptr) gs_stagesurface_destroy(surface);
        surface = nullptr;
    }
    filter.stage_ready[0] = false;
    filter.stage_ready[1] = false;
    filter.staging_pending = false;
    filter.stage_index = 0;
}

// Each pointer is checked, so this also handles the half-built filter that create passes on a
// failure. `graphics` is declared after `filter`, so the context is left before the struct is
// deleted, and all graphics objects are destroyed inside it.
void destroy(void* data) {
    if (data == nullptr) return;
    std::unique_ptr<EntropyFilter> filter(static_cast<EntropyFilter*>(data));
    GraphicsContext graphics;
    release_staging(*filter);
    if (filter->profile_texture != nullptr) gs_texture_destroy(filter->profile_texture);
    if (filter->source_render != nullptr) gs_texrender_destroy(filter->source_render);
    if (filter->lattice_render != nullptr) gs_texrender_destroy(filter->lattice_render);
    if (filter->effect != nullptr) gs_effect_destroy(filter->effect);
}

// Views the 16-bit samples as bytes for the graphics API. The pointer stays valid only while the
// vector is not resized.
const std::uint8_t* packed_bytes(const std::vector<std::uint16_t>& packed) {
    return reinterpret_cast<const std::uint8_t*>(packed.data());
}

// Passed to compile_shared_effect by every instance.
qvl::plugin::SharedEffect shared_effect;

// Compiles the effect (once per graphics context) and makes every graphics object whose size does
// not follow the input.
void create_graphics(EntropyFilter& filter) {
    GraphicsContext graphics;
    filter.effect = qvl::plugin::compile_shared_effect(shared_effect, effect_text, effect_file, LOG_WARNING,
                                                       "[Entropy Stretch] %s");
    // The device type is compared with deferred_staging_device and decides whether sample_lattice
    // stages at once or on the next new frame.
    filter.deferred_staging = gs_get_device_type() == deferred_staging_device;
    // The parameters are looked up only when compilation succeeded; create rejects a null effect
    // anyway.
    if (filter.effect != nullptr) {
        filter.image_param = gs_effect_get_param_by_name(filter.effect, "image");
        filter.profile_param = gs_effect_get_param_by_name(filter.effect, "profile");
        filter.strength_param = gs_effect_get_param_by_name(filter.effect, "strength");
        filter.source_size_param = gs_effect_get_param_by_name(filter.effect, "source_size");
        filter.lattice_size_param = gs_effect_get_param_by_name(filter.effect, "lattice_size");
        filter.phase_param = gs_effect_get_param_by_name(filter.effect, "phase");
    }
    filter.source_render = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
    filter.lattice_render = gs_texrender_create(GS_RGBA, GS_ZS_NONE);

    // The texture starts as the packed identity lattice: the input shows unchanged until the first
    // analysis has been eased in.
    qvl::entropy::pack_lattice(filter.profile.current, filter.packed_lattice);
    // One mip level. GS_DYNAMIC lets process_new_frame rewrite the texture with
    // gs_texture_set_image.
    const std::uint8_t* levels[1] = {packed_bytes(filter.packed_lattice)};
    filter.profile_texture =
        gs_texture_create(qvl::entropy::packed_width, qvl::entropy::packed_height, GS_RGBA16, 1, levels, GS_DYNAMIC);
}

// Settings are read before the graphics objects are made. Any null among the four objects create
// needs hands the partial filter to destroy and gives the host null.
void* create(obs_data_t* settings, obs_source_t* source) {
    auto filter = std::make_unique<EntropyFilter>();
    filter->source = source;
    // update is called before the filter is shared, so taking the lock here waits on nothing.
    update(filter.get(), settings);
    create_graphics(*filter);
    if (filter->effect == nullptr || filter->source_render == nullptr || filter->lattice_render == nullptr ||
        filter->profile_texture == nullptr) {
        destroy(filter.release());
        return nullptr;
    }
    return filter.release();
}

// ---- render ----------------------------------------------------------------------------------

// Copies the last sampled lattice into the staging surface whose turn it is.
void stage_lattice(EntropyFilter& filter) {
    const int i = filter.stage_index;
    gs_stage_texture(filter.stage_surfaces[i], gs_texrender_get_texture(filter.lattice_render));
    filter.stage_ready[i] = true;
    filter.stage_index = 1 - i;
}

// Lattice size for an input: at most `width` columns, the input's aspect ratio, 1 to 256 rows.
void lattice_size(std::int32_t width, std::uint32_t base_w, std::uint32_t base_h, std::int32_t& lw, std::int32_t& lh) {
    const auto columns = static_cast<std::int32_t>(base_w);
    lw = width < columns ? width : columns;
    double rows = static_cast<double>(lw) * static_cast<double>(base_h) / static_cast<double>(base_w) + 0.5;
    // Limited before the conversion so that a very tall input converts in range.
    rows = clamp_to(rows, 1.0, static_cast<double>(max_lattice_rows));
    lh = static_cast<std::int32_t>(rows);
}

// Keeps the staging surfaces sized to the lattice; false when one of them cannot be made.
bool ensure_staging(EntropyFilter& filter, std::uint32_t base_w, std::uint32_t base_h, std::int32_t lw,
                    std::int32_t lh) {
    // Unchanged sizes with both surfaces present cost nothing. Any change rebuilds both surfaces
    // and drops every waiting lattice.
    if (base_w == filter.base_width && base_h == filter.base_height && lw == filter.lattice_width &&
        lh == filter.lattice_height && filter.stage_surfaces[0] != nullptr && filter.stage_surfaces[1] != nullptr) {
        return true;
    }
    release_staging(filter);
    // Forces the next render to count as a new frame, even within the same host frame, so capture
    // and sampling run at the new size.
    filter.frame_rendered = false;
    filter.lattice_width = lw;
    filter.lattice_height = lh;
    filter.base_width = base_w;
    filter.base_height = base_h;
    const auto w = static_cast<std::uint32_t>(lw);
    const auto h = static_cast<std::uint32_t>(lh);
    filter.stage_surfaces[0] = gs_stagesurface_create(w, h, GS_RGBA);
    filter.stage_surfaces[1] = gs_stagesurface_create(w, h, GS_RGBA);
    // On failure the sizes are already recorded. The null surface fails the early-return test, so
    // the next render tries again.
    return filter.stage_surfaces[0] != nullptr && filter.stage_surfaces[1] != nullptr;
}

// Renders the target into `source_render` at its base size, colour premultiplied by alpha.
bool capture_input(EntropyFilter& filter, obs_source_t* target) {
    gs_texrender_reset(filter.source_render);
    gs_viewport_push();
    gs_projection_push();
    gs_matrix_push();
    if (!gs_texrender_begin(filter.source_render, filter.base_width, filter.base_height)) {
        gs_matrix_pop();
        gs_projection_pop();
        gs_viewport_pop();
        return false;
    }
    vec4 transparent;
    vec4_zero(&transparent);
    // Transparent black is the destination the blend below relies on.
    gs_clear(GS_CLEAR_COLOR, &transparent, 0.0f, 0);
    gs_matrix_identity();
    gs_ortho(0.0f, static_cast<float>(filter.base_width), 0.0f, static_cast<float>(filter.base_height), -100.0f,
             100.0f);
    // Source-alpha colour and additive-over alpha on transparent black leave premultiplied colour.
    gs_blend_state_push();
    // Example: a source colour of 0.8 with alpha 0.5 gives colour 0.8*0.5 = 0.4 and alpha 0.5*1 +
    // 0 = 0.5.
    gs_blend_function_separate(GS_BLEND_SRCALPHA, GS_BLEND_INVSRCALPHA, GS_BLEND_ONE, GS_BLEND_INVSRCALPHA);
    qvl::plugin::draw_input(target, obs_filter_get_parent(filter.source));
    gs_blend_state_pop();
    gs_texrender_end(filter.source_render);
    gs_matrix_pop();
    gs_projection_pop();
    gs_viewport_pop();
    return true;
}

// Feeds every staged lattice that maps to the profile, surface 0 first.
void read_back(EntropyFilter& filter, const qvl::entropy::Config& config) {
    for (int i = 0; i < 2; ++i) {
        if (!filter.stage_ready[i]) continue;
        std::uint8_t* data = nullptr;
        std::uint32_t pitch = 0;
        // A surface that cannot be mapped keeps its lattice for the next new frame.
        if (!gs_stagesurface_map(filter.stage_surfaces[i], &data, &pitch)) continue;
        // The mapped data is lattice_height rows of RGBA 8-bit pixels, `pitch` bytes apart; pitch
        // can exceed 4 * lattice_width.
        filter.profile.analyze(data, filter.lattice_width, filter.lattice_height, pitch, config);
        gs_stagesurface_unmap(filter.stage_surfaces[i]);
        // Cleared only after a successful map, so a surface that could not be mapped is read on a
        // later frame.
        filter.stage_ready[i] = false;
    }
}

// Draws the capture into the lattice image at the next sub-cell phase and stages it (or leaves it
// for the next new frame where staging is deferred).
void sample_lattice(EntropyFilter& filter) {
    gs_texrender_reset(filter.lattice_render);
    gs_viewport_push();
    gs_projection_push();
    gs_matrix_push();
    gs_blend_state_push();
    // Without blending, the Sample output replaces each lattice pixel, alpha included.
    gs_enable_blending(false);
    if (gs_texrender_begin(filter.lattice_render, filter.lattice_width, filter.lattice_height)) {
        const auto lw = static_cast<float>(filter.lattice_width);
        const auto lh = static_cast<float>(filter.lattice_height);
        gs_matrix_identity();
        gs_ortho(0.0f, lw, 0.0f, lh, -100.0f, 100.0f);

        gs_texture_t* src = gs_texrender_get_texture(filter.source_render);
        gs_effect_set_texture(filter.image_param, src);
        vec2 size;
        vec2_set(&size, static_cast<float>(filter.base_width), static_cast<float>(filter.base_height));
        gs_effect_set_vec2(filter.source_size_param, &size);
        vec2_set(&size, lw, lh);
        gs_effect_set_vec2(filter.lattice_size_param, &size);
        vec2 phase;
        // phase_index 0 gives (0.25, 0.25), 1 gives (0.75, 0.25), 2 gives (0.25, 0.75) and 3 gives
        // (0.75, 0.75). Four analyses therefore cover four points inside each cell.
        vec2_set(&phase, (filter.phase_index & 1) != 0 ? 0.75f : 0.25f, (filter.phase_index & 2) != 0 ? 0.75f : 0.25f);
        gs_effect_set_vec2(filter.phase_param, &phase);
        // Advances only when the texrender began, so a failed begin repeats the same phase next
        // time.
        filter.phase_index = (filter.phase_index + 1) % 4;

        while (gs_effect_loop(filter.effect, "Sample")) {
            gs_draw_sprite(src, 0, static_cast<std::uint32_t>(filter.lattice_width),
                           static_cast<std::uint32_t>(filter.lattice_height));
        }
        gs_texrender_end(filter.lattice_render);

        // The lattice waits in lattice_render, and process_new_frame stages it at the start of the
        // next new frame.
        if (filter.deferred_staging) {
            filter.staging_pending = true;
        } else {
            stage_lattice(filter);
        }
    }
    gs_blend_state_pop();
    gs_matrix_pop();
    gs_projection_pop();
    gs_viewport_pop();
}

// Capture, read-back, easing and sampling for one new host video frame; false when the capture
// failed and the call must pass its input through.
bool process_new_frame(EntropyFilter& filter, obs_source_t* target, const EntropySettings& settings,
                       std::uint64_t frame_time) {
    filter.frame_rendered = true;
    filter.last_frame_time = frame_time;
    if (filter.staging_pending) {
        // When frozen, a pending lattice is dropped, not staged.
        if (!settings.freeze) stage_lattice(filter);
        filter.staging_pending = false;
    }
    if (!capture_input(filter, target)) {
        // A failed capture leaves no frame marked as rendered, so a further render of the same
        // host frame tries again.
        filter.frame_rendered = false;
        return false;
    }

    const auto now = static_cast<std::int64_t>(os_gettime_ns());
    // Example: a previous tick 100 ms earlier gives dt 0.1. The first frame gives 0. last_tick
    // changes only here, so frames skipped by render's early returns fold into one larger dt.
    const double dt =
        filter.last_tick != 0 ? static_cast<double>(now - filter.last_tick) / nanoseconds_per_second : 0.0;
    filter.last_tick = now;

    // last_tick has already moved, so unfreezing does not ease over the whole frozen time.
    // last_analysis has not, so a sample usually follows at once.
    if (settings.freeze) {
        // The shown lattice holds; lattices waiting for read-back are dropped.
        filter.stage_ready[0] = false;
        filter.stage_ready[1] = false;
        return true;
    }
    read_back(filter, settings.config);
    // The texture is rewritten only on a true result; otherwise it keeps its previous contents.
    if (filter.profile.advance_and_pack(dt, settings.config, filter.packed_lattice)) {
        gs_texture_set_image(filter.profile_texture, packed_bytes(filter.packed_lattice),
                             static_cast<std::uint32_t>(qvl::entropy::packed_row_bytes), false);
    }
    const double since_analysis = static_cast<double>(now - filter.last_analysis) / nanoseconds_per_second;
    // Measured from the last sample, not the last frame. Example: at hz 10 the interval is 0.1 s,
    // so at 60 frames per second a sample comes roughly every six frames.
    if (since_analysis >= 1.0 / settings.hz) {
        sample_lattice(filter);
        filter.last_analysis = now;
    }
    return true;
}

// Draws the capture through the colour lattice, mixed with the input by the strength.
void draw_stretched(EntropyFilter& filter, const EntropySettings& settings, std::uint32_t base_w,
                    std::uint32_t base_h) {
    gs_texture_t* src = gs_texrender_get_texture(filter.source_render);
    gs_effect_set_texture(filter.image_param, src);
    gs_effect_set_texture(filter.profile_param, filter.profile_texture);
    gs_effect_set_float(filter.strength_param, settings.strength);
    gs_blend_state_push();
    gs_blend_function(GS_BLEND_ONE, GS_BLEND_INVSRCALPHA);
    while (gs_effect_loop(filter.effect, "Draw")) gs_draw_sprite(src, 0, base_w, base_h);
    gs_blend_state_pop();
}

// Every early return draws the input unchanged, except when target or parent is missing, where
// nothing is drawn.
void render(void* data, gs_effect_t*) {
    auto* filter = static_cast<EntropyFilter*>(data);
    // A filter that belongs to no source has no input and no chain to pass through: it draws
    // nothing. The target and parent are read once: the host may clear them meanwhile.
    obs_source_t* target = obs_filter_get_target(filter->source);
    obs_source_t* parent = obs_filter_get_parent(filter->source);
    if (target == nullptr || parent == nullptr) return;
    EntropySettings settings;
    {
        std::lock_guard<std::mutex> lock(filter->mutex);
        settings = filter->settings;
    }

    // Only an sRGB target on an sRGB canvas is processed; any other pair, or strength 0, is passed
    // through without capture or analysis.
    const gs_color_space spaces[] = {GS_CS_SRGB, GS_CS_SRGB_16F, GS_CS_709_EXTENDED};
    if (obs_source_get_color_space(target, 3, spaces) != GS_CS_SRGB || gs_get_color_space() != GS_CS_SRGB ||
        settings.strength == 0.0f) {
        qvl::plugin::draw_input(target, parent);
        return;
    }
    const std::uint32_t base_w = obs_source_get_base_width(target);
    const std::uint32_t base_h = obs_source_get_base_height(target);
    // Guards the division by base_w in lattice_size and the zero-sized render targets.
    if (base_w == 0 || base_h == 0) {
        qvl::plugin::draw_input(target, parent);
        return;
    }
    std::int32_t lw = 0;
    std::int32_t lh = 0;
    lattice_size(settings.width, base_w, base_h, lw, lh);
    // The input shows unchanged until both staging surfaces exist.
    if (!ensure_staging(*filter, base_w, base_h, lw, lh)) {
        qvl::plugin::draw_input(target, parent);
        return;
    }

    bool drawn = false;
    {
        // Covers the capture, the sampling and the final draw. It is restored before any fallback
        // draw_input below.
        const SrgbOff srgb_off;
        // Repeated renders of one host video frame only draw the capture again.
        const std::uint64_t frame_time = obs_get_video_frame_time();
        // A repeated render skips the capture and draws the existing source_render again through
        // the current texture.
        const bool repeated = filter->frame_rendered && frame_time == filter->last_frame_time;
        if (repeated || process_new_frame(*filter, target, settings, frame_time)) {
            draw_stretched(*filter, settings, base_w, base_h);
            drawn = true;
        }
    }
    // Reached only when process_new_frame failed to capture.
    if (!drawn) qvl::plugin::draw_input(target, parent);
}

}  // namespace

void qvl_register_entropy_filter() {
    obs_source_info record;
    // Zeroing leaves every callback not set below as null.
    std::memset(&record, 0, sizeof record);
    record.id = filter_id;
    record.type = OBS_SOURCE_TYPE_FILTER;
    // OBS_SOURCE_SRGB marks the filter as handling sRGB itself, which matches the SrgbOff scope in
    // render.
    record.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_SRGB;
    record.get_name = name;
    record.create = create;
    record.destroy = destroy;
    record.get_defaults = defaults;
    record.get_properties = properties;
    record.update = update;
    record.video_render = render;
    record.video_get_color_space = color_space;
    // The struct's size is passed with it, so the host knows how many fields this build fills in.
    obs_register_source_s(&record, sizeof record);
}
