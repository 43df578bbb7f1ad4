// Module entry points and the CPU vector filter.
#include <obs-module.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/engine.hpp"
#include "plugin/entropy-filter.hpp"
#include "plugin/gpu-filter.hpp"
#include "plugin/shared-effect.hpp"
#include "plugin/vector-settings.hpp"

namespace {

using qvl::vector_settings::initial_config;
using qvl::vector_settings::read_settings;

// Holds the module handle the host passes to obs_module_set_pointer, and is returned by
// obs_current_module; it stays null until the host calls the setter.
obs_module_t* obs_module_pointer = nullptr;

// Module interface version the module is built for: 32.2.1 as major << 24 | minor << 16 | patch.
constexpr std::uint32_t module_interface_version = 0x20020001;

// ---------------------------------------------------------------------------------------------
// CPU vector filter: redraws every asynchronous frame in place with its own engine.

constexpr const char* filter_id = "quorvel";
constexpr const char* filter_name = "Quorvel";

// Per-instance state. The mutex is held by both update and video, so a frame is never drawn while
// the configuration is half rewritten.
struct CpuFilter {
    obs_source_t* source = nullptr;
    std::mutex mutex;
    qvl::Config config;
    // The engine is declared after config, so the initialiser engine(config) reads a config that
    // is already built from the initial values.
    qvl::Engine engine;

    explicit CpuFilter(const qvl::Config& initial) : config(initial), engine(config) {}
};

// Host video formats the filter draws into, as frame-view codes.
bool frame_format(video_format format, qvl::PixelFormat& code) {
    // Any format not listed returns false, and video then passes the frame through unchanged.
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

// Every instance shares the same display name, so the instance pointer is ignored.
const char* name(void*) { return filter_name; }

obs_properties_t* properties(void*) { return qvl::vector_settings::make_properties("Trace lattice width"); }

void defaults(obs_data_t* settings) { qvl::vector_settings::set_defaults(settings); }

// The unique_ptr owns the instance until release hands it to the host, which later returns it to
// destroy.
void* create(obs_data_t* settings, obs_source_t* source) {
    auto filter = std::make_unique<CpuFilter>(initial_config());
    filter->source = source;
    // Not yet visible to any other thread, so no lock.
    read_settings(settings, filter->config);
    // The engine was built from initial_config, so this applies the values just read from the
    // saved settings.
    filter->engine.set_config(filter->config);
    return filter.release();
}

// Each settings change rereads all seven keyed fields and pushes them into the engine under the
// instance lock.
void update(void* data, obs_data_t* settings) {
    auto* filter = static_cast<CpuFilter*>(data);
    std::lock_guard<std::mutex> lock(filter->mutex);
    read_settings(settings, filter->config);
    filter->engine.set_config(filter->config);
}

// Frees the object released in create.
void destroy(void* data) { delete static_cast<CpuFilter*>(data); }

// Edits the frame's own buffers and returns the same pointer. A null frame, a missing first plane
// or an unsupported format returns before the lock is taken.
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
    // Host line sizes are widened to signed 64-bit strides. All three planes are passed whatever
    // the format.
    view.stride0 = static_cast<std::int64_t>(frame->linesize[0]);
    view.format = code;
    view.plane1 = frame->data[1];
    view.plane2 = frame->data[2];
    view.stride1 = static_cast<std::int64_t>(frame->linesize[1]);
    view.stride2 = static_cast<std::int64_t>(frame->linesize[2]);
    view.full_range = frame->full_range;
    filter->engine.process(view);

    // The target points at the same planes as the view, so render draws over the very pixels
    // process just read.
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

// Value-initialised, so every callback not set here is null. OBS_SOURCE_ASYNC routes raw
// asynchronous frames to filter_video.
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

// Built once at static initialisation and registered by address, so it must outlive the module's
// registration.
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

// The session counter is bumped before any filter registers, so shared effects from an earlier
// session are not reused. Registration runs in the order entropy, CPU, then GPU, and the function
// always reports success.
__attribute__((visibility("default"))) bool obs_module_load(void) {
    // The host loads the module at the start of every session; effects of an earlier one are gone.
    qvl::plugin::begin_host_session();
    qvl_register_entropy_filter();
    // Passing sizeof info tells the host how large the record is.
    obs_register_source_s(&info, sizeof info);
    qvl_register_gpu_filter();
    blog(LOG_INFO, "[Quorvel] CPU, GPU Quorvel, Posterizer Vantrel, and Entropy Stretch filters registered");
    return true;
}

}  // extern "C"
