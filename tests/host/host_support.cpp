// libobs bring-up, the harness's own source and filters, frame capture and GPU read-back.
#include "tests/host/host_support.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <obs-nix-platform.h>
#include <util/bmem.h>
#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Last: Xlib defines macros (None, Bool) that clash with names in the headers above.
#include <X11/Xlib.h>
#undef None
#undef Bool

namespace qvl::host {

// Hands one line of the host's log to every registered collector.
void collect_log_line(int level, const char* text);

namespace {

constexpr const char* async_source_id = "qvl_test_async";
constexpr const char* before_filter_id = "qvl_test_before";
constexpr const char* after_filter_id = "qvl_test_after";

// Longest wait for the video thread before a test gives up.
constexpr std::chrono::seconds host_timeout{10};

obs_module_t* loaded_module = nullptr;

// What the module logged while the host loaded it.
std::vector<LogLine> load_log;

// The harness's log handler, the host's default handler it passes every line on to, and the
// collectors registered with it; the lock guards the list and every collector's lines.
std::mutex log_mutex;
std::vector<LogCollector*> log_collectors;
bool log_handler_installed = false;
log_handler_t host_log_handler = nullptr;
void* host_log_param = nullptr;

void handle_log(int level, const char* format, va_list args, void* /*param*/) {
    va_list copy;
    va_copy(copy, args);
    char text[4096];
    std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    collect_log_line(level, text);
    if (host_log_handler != nullptr) host_log_handler(level, format, args, host_log_param);
}

// Installs the handler once, before any host thread runs; later calls do nothing.
void install_log_handler() {
    if (log_handler_installed) return;
    base_get_log_handler(&host_log_handler, &host_log_param);
    base_set_log_handler(handle_log, nullptr);
    log_handler_installed = true;
}

// Video tick counter, advanced by a tick callback on the video thread.
std::mutex tick_mutex;
std::condition_variable tick_signal;
std::uint64_t tick_count = 0;

void on_tick(void*, float) {
    {
        std::lock_guard<std::mutex> lock(tick_mutex);
        ++tick_count;
    }
    tick_signal.notify_all();
}

// ---- plane layouts ----------------------------------------------------------------------------

struct Layout {
    int plane_count = 0;
    std::array<std::uint32_t, 3> row_bytes{};
    std::array<std::uint32_t, 3> rows{};
};

bool layout_of(video_format format, std::uint32_t width, std::uint32_t height, Layout& layout) {
    const std::uint32_t half_width = (width + 1) / 2;
    const std::uint32_t half_height = (height + 1) / 2;
    switch (format) {
        case VIDEO_FORMAT_RGBA:
        case VIDEO_FORMAT_BGRA:
        case VIDEO_FORMAT_BGRX:
            layout = {1, {4 * width, 0, 0}, {height, 0, 0}};
            return true;
        case VIDEO_FORMAT_YUY2:
            layout = {1, {4 * half_width, 0, 0}, {height, 0, 0}};
            return true;
        case VIDEO_FORMAT_NV12:
            layout = {2, {width, 2 * half_width, 0}, {height, half_height, 0}};
            return true;
        case VIDEO_FORMAT_I420:
            layout = {3, {width, half_width, half_width}, {height, half_height, half_height}};
            return true;
        case VIDEO_FORMAT_I444:
            layout = {3, {width, width, width}, {height, height, height}};
            return true;
        default:
            return false;
    }
}

bool is_packed_rgb(video_format format) {
    return format == VIDEO_FORMAT_RGBA || format == VIDEO_FORMAT_BGRA || format == VIDEO_FORMAT_BGRX;
}

// Twelve block colours (R, G, B); the pattern shifts them by the seed so frames differ.
constexpr std::uint8_t block_colors[12][3] = {
    {220, 40, 30},  {30, 160, 60},  {40, 70, 210},   {240, 220, 40}, {250, 250, 250}, {15, 15, 20},
    {200, 90, 200}, {60, 200, 210}, {130, 130, 130}, {250, 140, 20}, {90, 50, 20},    {160, 230, 140},
};

std::uint32_t block_of(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                       std::uint32_t seed) {
    const std::uint32_t column = 4 * x / width;
    const std::uint32_t row = 3 * y / height;
    return (column + 4 * row + seed) % 12;
}

// ---- harness source and filters ---------------------------------------------------------------

char async_source_token;

const char* async_source_name(void*) { return "qvl test async source"; }
void* async_source_create(obs_data_t*, obs_source_t*) { return &async_source_token; }
void async_source_destroy(void*) {}

// The data of both harness filters: the rig's tap, set once the rig has created the filter.
struct TapFilter {
    AsyncRig::Tap* tap = nullptr;
};

const char* before_filter_name(void*) { return "qvl test substitute"; }
const char* after_filter_name(void*) { return "qvl test capture"; }
void* tap_filter_create(obs_data_t*, obs_source_t*) { return new TapFilter; }
void tap_filter_destroy(void* data) { delete static_cast<TapFilter*>(data); }
obs_source_frame* before_filter_video(void* data, obs_source_frame* frame);
obs_source_frame* after_filter_video(void* data, obs_source_frame* frame);

void register_picture_source();

void register_harness_sources() {
    register_picture_source();

    obs_source_info source{};
    source.id = async_source_id;
    source.type = OBS_SOURCE_TYPE_INPUT;
    source.output_flags = OBS_SOURCE_ASYNC_VIDEO;
    source.get_name = async_source_name;
    source.create = async_source_create;
    source.destroy = async_source_destroy;
    obs_register_source(&source);

    obs_source_info before{};
    before.id = before_filter_id;
    before.type = OBS_SOURCE_TYPE_FILTER;
    before.output_flags = OBS_SOURCE_ASYNC_VIDEO;
    before.get_name = before_filter_name;
    before.create = tap_filter_create;
    before.destroy = tap_filter_destroy;
    before.filter_video = before_filter_video;
    obs_register_source(&before);

    obs_source_info after = before;
    after.id = after_filter_id;
    after.get_name = after_filter_name;
    after.filter_video = after_filter_video;
    obs_register_source(&after);
}

// ---- the running host ---------------------------------------------------------------------------

Display* host_display = nullptr;
bool host_started = false;

std::uint64_t current_ticks() {
    std::lock_guard<std::mutex> lock(tick_mutex);
    return tick_count;
}

}  // namespace

obs_module_t* module() { return loaded_module; }

void start_host() {
    // One connection for the whole process: Xvfb at times refuses a connection made right after
    // another one closed.
    if (host_display == nullptr) host_display = XOpenDisplay(nullptr);
    ASSERT_NE(host_display, nullptr) << "cannot open the X display " << std::getenv("DISPLAY");
    install_log_handler();
    obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
    obs_set_nix_platform_display(host_display);
    ASSERT_TRUE(obs_startup("en-US", nullptr, nullptr));

    obs_video_info video{};
    video.graphics_module = "libobs-opengl";
    video.fps_num = 60;
    video.fps_den = 1;
    video.base_width = 640;
    video.base_height = 360;
    video.output_width = 640;
    video.output_height = 360;
    video.output_format = VIDEO_FORMAT_BGRA;  // RGBA output gives blank raw frames here
    video.gpu_conversion = true;
    video.colorspace = VIDEO_CS_709;
    video.range = VIDEO_RANGE_PARTIAL;
    video.scale_type = OBS_SCALE_BILINEAR;
    ASSERT_EQ(obs_reset_video(&video), OBS_VIDEO_SUCCESS);

    register_harness_sources();
    obs_add_tick_callback(on_tick, nullptr);
    host_started = true;

    int opened = MODULE_ERROR;
    bool initialised = false;
    {
        LogCollector loading(LOG_DEBUG);
        opened = obs_open_module(&loaded_module, QVL_MODULE_PATH, QVL_MODULE_DATA_DIR);
        initialised = opened == MODULE_SUCCESS && obs_init_module(loaded_module);
        load_log = loading.lines();
    }
    ASSERT_EQ(opened, MODULE_SUCCESS);
    ASSERT_TRUE(initialised);
    // The first read-back after a video reset can come back blank.
    wait_ticks(3);
}

void stop_host() {
    if (host_started) obs_remove_tick_callback(on_tick, nullptr);
    host_started = false;
    // libobs 29.0.2 cannot shut down what it never started.
    if (obs_initialized()) obs_shutdown();
    loaded_module = nullptr;
}

bool prepare_process() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        std::fprintf(stderr,
                     "DISPLAY is not set: the host tests run libobs on an X display; start Xvfb and export "
                     "DISPLAY (scripts/test does)\n");
        return false;
    }
    // libobs unloads the graphics backend and the driver at shutdown, before leaks are reported;
    // kept mapped, the reports name these libraries, so their own leaks can be suppressed by name.
    // The backend's loader opens and closes libGL in every host session; kept mapped as well, no
    // library comes and goes between sessions, which the leak check at the exit of a program that
    // ran several sessions at times crashed on.
    for (const char* library :
         {"libobs-opengl.so.29", "libEGL_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "libGL.so.1"}) {
        dlopen(library, RTLD_NOW | RTLD_NODELETE);
    }
    install_log_handler();
    return true;
}

void collect_log_line(int level, const char* text) {
    std::lock_guard<std::mutex> lock(log_mutex);
    for (LogCollector* collector : log_collectors) {
        if (level <= collector->max_level_) collector->lines_.push_back(LogLine{level, text});
    }
}

LogCollector::LogCollector(int max_level) : max_level_(max_level) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_collectors.push_back(this);
}

LogCollector::~LogCollector() {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_collectors.erase(std::find(log_collectors.begin(), log_collectors.end(), this));
}

std::vector<LogLine> LogCollector::lines() const {
    std::lock_guard<std::mutex> lock(log_mutex);
    return lines_;
}

std::vector<std::string> ErrorLog::lines() const {
    std::vector<std::string> texts;
    for (const LogLine& line : collector_.lines()) texts.push_back(line.text);
    return texts;
}

const std::vector<LogLine>& module_load_log() { return load_log; }

const char* module_path() { return QVL_MODULE_PATH; }

void wait_ticks(int count) {
    std::unique_lock<std::mutex> lock(tick_mutex);
    const std::uint64_t target = tick_count + static_cast<std::uint64_t>(count);
    if (!tick_signal.wait_for(lock, host_timeout, [&] { return tick_count >= target; })) {
        ADD_FAILURE() << "the video thread did not tick";
    }
}

namespace {

// Runs an empty task on the host's queue of `type` and waits for it: each queue runs its tasks in
// order on one thread, so every task queued there before has run by then. False when it did not
// run within the timeout (the marker is then left to the task).
bool drain_task_queue(obs_task_type type) {
    struct Marker {
        std::mutex mutex;
        std::condition_variable ran_signal;
        bool ran = false;
    };
    auto* marker = new Marker;
    obs_queue_task(
        type,
        [](void* param) {
            auto* m = static_cast<Marker*>(param);
            std::lock_guard<std::mutex> lock(m->mutex);
            m->ran = true;
            m->ran_signal.notify_all();
        },
        marker, false);
    bool ran = false;
    {
        std::unique_lock<std::mutex> lock(marker->mutex);
        ran = marker->ran_signal.wait_for(lock, host_timeout, [&] { return marker->ran; });
    }
    if (ran) delete marker;
    return ran;
}

}  // namespace

void wait_for_destruction() {
    // A source's last release queues its teardown on the destruction thread; the graphics thread
    // may hold the last reference while it draws or ticks, and then releases it there. So wait for
    // the graphics queue, then for the destruction queue, and again while a round still changes
    // the host's memory (a teardown may release more).
    constexpr int most_rounds = 10;
    long previous = -1;
    for (int round = 0; round < most_rounds; ++round) {
        if (!drain_task_queue(OBS_TASK_GRAPHICS) || !drain_task_queue(OBS_TASK_DESTROY)) {
            ADD_FAILURE() << "the host did not run a queued task";
            return;
        }
        const long now = bnum_allocs();
        if (now == previous) return;
        previous = now;
    }
}

long settled_allocs() {
    wait_for_destruction();
    return bnum_allocs();
}

const obs_source_info* registered_record(obs_source_t* source) {
    const char* id = obs_source_get_id(source);
    const auto* base = reinterpret_cast<const unsigned char*>(source);
    // The context that precedes the copy is a few hundred bytes; the source is much larger.
    constexpr std::size_t search_limit = 1024;
    for (std::size_t offset = 0; offset < search_limit; offset += alignof(obs_source_info)) {
        const char* candidate = nullptr;
        std::memcpy(&candidate, base + offset, sizeof candidate);
        if (candidate != id) continue;
        const auto* record = reinterpret_cast<const obs_source_info*>(base + offset);
        if (record->type == obs_source_get_type(source) &&
            record->output_flags == obs_source_get_output_flags(source)) {
            return record;
        }
    }
    return nullptr;
}

void expect_only_callbacks(obs_source_info record, std::initializer_list<RecordField> callbacks) {
    auto* bytes = reinterpret_cast<unsigned char*>(&record);
    for (const RecordField& field : callbacks) {
        void* callback = nullptr;
        std::memcpy(&callback, bytes + field.offset, sizeof callback);
        EXPECT_NE(callback, nullptr) << field.name;
        std::memset(bytes + field.offset, 0, sizeof callback);
    }
    record.id = nullptr;
    record.unversioned_id = nullptr;
    record.type = OBS_SOURCE_TYPE_INPUT;  // 0
    record.output_flags = 0;
    record.get_name = nullptr;
    const obs_source_info zero{};
    EXPECT_EQ(std::memcmp(&record, &zero, sizeof record), 0) << "a field beyond the listed callbacks is set";
}

DataPtr make_data() { return DataPtr(obs_data_create()); }

// ---- raw frames ------------------------------------------------------------------------------

bool known_layout(video_format format) {
    Layout layout;
    return layout_of(format, 2, 2, layout);
}

RawFrame RawFrame::make(video_format format, std::uint32_t width, std::uint32_t height, std::uint32_t padding,
                        bool full_range, std::uint32_t seed) {
    RawFrame frame;
    frame.format = format;
    frame.width = width;
    frame.height = height;
    frame.full_range = full_range;
    Layout layout;
    if (!layout_of(format, width, height, layout)) return frame;
    frame.plane_count = layout.plane_count;
    for (int p = 0; p < layout.plane_count; ++p) {
        frame.row_bytes[p] = layout.row_bytes[p];
        frame.rows[p] = layout.rows[p];
        frame.linesize[p] = layout.row_bytes[p] + padding;
        frame.planes[p].assign(std::size_t{frame.linesize[p]} * frame.rows[p], padding_byte);
    }

    if (is_packed_rgb(format)) {
        const bool bgr = format != VIDEO_FORMAT_RGBA;
        for (std::uint32_t y = 0; y < height; ++y) {
            std::uint8_t* row = frame.planes[0].data() + std::size_t{y} * frame.linesize[0];
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::uint32_t block = block_of(x, y, width, height, seed);
                const std::uint32_t ramp = (x + 2 * y + 3 * seed) % 24;
                std::uint8_t* px = row + 4 * std::size_t{x};
                const std::uint8_t r = static_cast<std::uint8_t>((block_colors[block][0] + ramp) % 256);
                const std::uint8_t g = static_cast<std::uint8_t>((block_colors[block][1] + ramp) % 256);
                const std::uint8_t b = static_cast<std::uint8_t>(block_colors[block][2]);
                px[0] = bgr ? b : r;
                px[1] = g;
                px[2] = bgr ? r : b;
                // BGRX leaves its fourth byte undefined: fill it with junk. The other formats are
                // opaque but for one half-transparent block.
                if (format == VIDEO_FORMAT_BGRX) {
                    px[3] = static_cast<std::uint8_t>((7 * x + 3 * y + seed) % 256);
                } else {
                    px[3] = block == 4 ? 128 : 255;
                }
            }
        }
        return frame;
    }

    // Every other layout: luma-like ramps in plane 0, block-coloured chroma in the others.
    for (int p = 0; p < frame.plane_count; ++p) {
        for (std::uint32_t y = 0; y < frame.rows[p]; ++y) {
            std::uint8_t* row = frame.planes[p].data() + std::size_t{y} * frame.linesize[p];
            for (std::uint32_t i = 0; i < frame.row_bytes[p]; ++i) {
                std::uint32_t value;
                if (p == 0) {
                    const std::uint32_t x = format == VIDEO_FORMAT_YUY2 ? i / 2 : i;
                    const std::uint32_t block = block_of(x, y, width, height, seed);
                    value = 24 + (block * 17 + (x + y) / 2 + 5 * seed) % 200;
                } else {
                    // Chroma rows and columns cover two frame pixels except in I444.
                    const std::uint32_t scale = format == VIDEO_FORMAT_I444 ? 1 : 2;
                    const std::uint32_t x = format == VIDEO_FORMAT_NV12 ? i / 2 : i;
                    const std::uint32_t block =
                        block_of(std::min(x * scale, width - 1), std::min(y * scale, height - 1), width, height, seed);
                    const std::uint32_t which = format == VIDEO_FORMAT_NV12 ? i % 2 : static_cast<std::uint32_t>(p);
                    value = 68 + (block * (which == 1 ? 29 : 41)) % 120;
                }
                row[i] = static_cast<std::uint8_t>(value);
            }
        }
    }
    return frame;
}

RawFrame RawFrame::copy_of(const obs_source_frame& host) {
    RawFrame frame;
    frame.format = host.format;
    frame.width = host.width;
    frame.height = host.height;
    frame.full_range = host.full_range;
    frame.has_plane0 = host.data[0] != nullptr;
    Layout layout;
    if (!layout_of(host.format, host.width, host.height, layout)) return frame;
    frame.plane_count = layout.plane_count;
    for (int p = 0; p < layout.plane_count; ++p) {
        frame.row_bytes[p] = layout.row_bytes[p];
        frame.rows[p] = layout.rows[p];
        frame.linesize[p] = host.linesize[p];
        if (host.data[p] == nullptr) continue;
        const std::size_t size = std::size_t{host.linesize[p]} * layout.rows[p];
        frame.planes[p].assign(host.data[p], host.data[p] + size);
    }
    return frame;
}

obs_source_frame RawFrame::host_frame() {
    obs_source_frame host{};
    for (int p = 0; p < plane_count; ++p) {
        host.data[p] = planes[p].data();
        host.linesize[p] = linesize[p];
    }
    if (!has_plane0) host.data[0] = nullptr;
    host.width = width;
    host.height = height;
    host.format = format;
    host.full_range = full_range;
    host.timestamp = os_gettime_ns();
    video_format_get_parameters_for_format(VIDEO_CS_709, full_range ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL, format,
                                           host.color_matrix, host.color_range_min, host.color_range_max);
    return host;
}

std::vector<std::uint8_t> RawFrame::pixels() const {
    std::vector<std::uint8_t> out;
    for (int p = 0; p < plane_count; ++p) {
        if (planes[p].empty()) continue;
        for (std::uint32_t y = 0; y < rows[p]; ++y) {
            const std::uint8_t* row = planes[p].data() + std::size_t{y} * linesize[p];
            out.insert(out.end(), row, row + row_bytes[p]);
        }
    }
    return out;
}

std::vector<std::uint8_t> RawFrame::padding() const {
    std::vector<std::uint8_t> out;
    for (int p = 0; p < plane_count; ++p) {
        if (planes[p].empty()) continue;
        for (std::uint32_t y = 0; y < rows[p]; ++y) {
            const std::uint8_t* row = planes[p].data() + std::size_t{y} * linesize[p];
            out.insert(out.end(), row + row_bytes[p], row + linesize[p]);
        }
    }
    return out;
}

// ---- the rig -----------------------------------------------------------------------------------

// Shared by the two harness filters of one rig and the test thread.
struct AsyncRig::Tap {
    std::mutex mutex;
    std::condition_variable captured_signal;
    // The frame the substitute hands on in place of libobs's, when one is pending.
    bool substitute_pending = false;
    RawFrame substitute;
    obs_source_frame substitute_frame{};
    // libobs's own frame, given back by the capture filter.
    obs_source_frame* original = nullptr;
    bool captured = false;
    RawFrame result;
};

namespace {

obs_source_frame* before_filter_video(void* data, obs_source_frame* frame) {
    AsyncRig::Tap* tap = static_cast<TapFilter*>(data)->tap;
    if (tap == nullptr) return frame;
    std::lock_guard<std::mutex> lock(tap->mutex);
    if (!tap->substitute_pending) return frame;
    tap->substitute_pending = false;
    tap->original = frame;
    tap->substitute_frame = tap->substitute.host_frame();
    return &tap->substitute_frame;
}

obs_source_frame* after_filter_video(void* data, obs_source_frame* frame) {
    AsyncRig::Tap* tap = static_cast<TapFilter*>(data)->tap;
    if (tap == nullptr) return frame;
    {
        std::lock_guard<std::mutex> lock(tap->mutex);
        if (frame != nullptr) tap->result = RawFrame::copy_of(*frame);
        tap->captured = true;
        if (tap->original != nullptr) {
            frame = tap->original;
            tap->original = nullptr;
        }
    }
    tap->captured_signal.notify_all();
    return frame;
}

int rig_counter = 0;

SourcePtr make_tap_filter(const char* id, AsyncRig::Tap* tap, const std::string& name) {
    SourcePtr filter(obs_source_create_private(id, name.c_str(), nullptr));
    if (filter) static_cast<TapFilter*>(obs_obj_get_data(filter.get()))->tap = tap;
    return filter;
}

}  // namespace

AsyncRig::AsyncRig(const char* filter_id, obs_data_t* settings) : tap_(std::make_unique<Tap>()) {
    const std::string suffix = std::to_string(++rig_counter);
    source_.reset(obs_source_create(async_source_id, ("qvl rig source " + suffix).c_str(), nullptr, nullptr));
    before_ = make_tap_filter(before_filter_id, tap_.get(), "qvl rig before " + suffix);
    filter_.reset(obs_source_create_private(filter_id, ("qvl rig filter " + suffix).c_str(), settings));
    after_ = make_tap_filter(after_filter_id, tap_.get(), "qvl rig after " + suffix);
    if (!source_ || !before_ || !filter_ || !after_) {
        ADD_FAILURE() << "could not create the rig around " << filter_id;
        return;
    }
    obs_source_set_async_unbuffered(source_.get(), true);
    // libobs runs the filter added first first.
    obs_source_filter_add(source_.get(), before_.get());
    obs_source_filter_add(source_.get(), filter_.get());
    obs_source_filter_add(source_.get(), after_.get());
}

AsyncRig::~AsyncRig() {
    if (shown_) obs_set_output_source(0, nullptr);
    if (source_) {
        for (obs_source_t* f : {before_.get(), filter_.get(), after_.get()}) {
            if (f != nullptr) obs_source_filter_remove(source_.get(), f);
        }
    }
    after_.reset();
    filter_.reset();
    before_.reset();
    source_.reset();
}

void AsyncRig::show_on_output() {
    obs_set_output_source(0, source_.get());
    shown_ = true;
}

void AsyncRig::update(obs_data_t* settings) {
    obs_source_update(filter_.get(), settings);
    // Video filters apply settings on their next tick.
    wait_ticks(2);
}

RawFrame AsyncRig::push_and_capture(RawFrame trigger) {
    {
        std::lock_guard<std::mutex> lock(tap_->mutex);
        tap_->captured = false;
        tap_->result = RawFrame{};
    }
    obs_source_frame host = trigger.host_frame();
    obs_source_output_video(source_.get(), &host);
    RawFrame result;
    {
        std::unique_lock<std::mutex> lock(tap_->mutex);
        if (!tap_->captured_signal.wait_for(lock, host_timeout, [&] { return tap_->captured; })) {
            ADD_FAILURE() << "no frame left the filter chain";
            tap_->substitute_pending = false;
            return result;
        }
        result = std::move(tap_->result);
    }
    // The graphics thread may still read the current frame; let it finish before the next one.
    wait_ticks(1);
    return result;
}

RawFrame AsyncRig::run(const RawFrame& frame) { return push_and_capture(frame); }

RawFrame AsyncRig::run_direct(const RawFrame& frame) {
    {
        std::lock_guard<std::mutex> lock(tap_->mutex);
        tap_->substitute = frame;
        tap_->substitute_pending = true;
    }
    // libobs's own frame of the same format and size drives the chain.
    RawFrame trigger = RawFrame::make(frame.format, frame.width, frame.height, 0, frame.full_range);
    return push_and_capture(std::move(trigger));
}

// ---- GPU read-back ---------------------------------------------------------------------------

std::vector<std::uint8_t> render_bgra(obs_source_t* source, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> pixels;
    GraphicsScope graphics;
    gs_texrender_t* texrender = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
    gs_stagesurf_t* stage = gs_stagesurface_create(width, height, GS_BGRA);
    if (texrender != nullptr && stage != nullptr && gs_texrender_begin(texrender, width, height)) {
        vec4 clear_color;
        vec4_zero(&clear_color);
        gs_clear(GS_CLEAR_COLOR, &clear_color, 0.0f, 0);
        gs_ortho(0.0f, static_cast<float>(width), 0.0f, static_cast<float>(height), -100.0f, 100.0f);
        // The video thread shares the graphics context between renders: start from a known state.
        const bool framebuffer_srgb = gs_framebuffer_srgb_enabled();
        gs_enable_framebuffer_srgb(false);
        const bool linear_srgb = gs_set_linear_srgb(false);
        gs_blend_state_push();
        gs_reset_blend_state();
        gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
        obs_source_video_render(source);
        gs_blend_state_pop();
        gs_set_linear_srgb(linear_srgb);
        gs_enable_framebuffer_srgb(framebuffer_srgb);
        gs_texrender_end(texrender);

        gs_stage_texture(stage, gs_texrender_get_texture(texrender));
        std::uint8_t* data = nullptr;
        std::uint32_t linesize = 0;
        if (gs_stagesurface_map(stage, &data, &linesize)) {
            pixels.resize(std::size_t{width} * height * 4);
            for (std::uint32_t y = 0; y < height; ++y) {
                std::memcpy(pixels.data() + std::size_t{y} * width * 4, data + std::size_t{y} * linesize,
                            std::size_t{width} * 4);
            }
            gs_stagesurface_unmap(stage);
        }
    }
    if (stage != nullptr) gs_stagesurface_destroy(stage);
    if (texrender != nullptr) gs_texrender_destroy(texrender);
    return pixels;
}

// ---- synchronous pictures --------------------------------------------------------------------

namespace {

constexpr const char* picture_source_id = "qvl_test_picture";

struct PictureSource {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    gs_color_space space = GS_CS_SRGB;
    std::vector<gs_texture_t*> textures;
    std::atomic<int> shown{0};
};

const char* picture_name(void*) { return "qvl test picture"; }

void* picture_create(obs_data_t*, obs_source_t*) { return new PictureSource; }

void picture_destroy(void* data) {
    auto* picture = static_cast<PictureSource*>(data);
    {
        GraphicsScope graphics;
        for (gs_texture_t* texture : picture->textures) gs_texture_destroy(texture);
    }
    delete picture;
}

std::uint32_t picture_width(void* data) { return static_cast<PictureSource*>(data)->width; }
std::uint32_t picture_height(void* data) { return static_cast<PictureSource*>(data)->height; }

void picture_render(void* data, gs_effect_t* effect) {
    auto* picture = static_cast<PictureSource*>(data);
    const auto shown = static_cast<std::size_t>(picture->shown.load());
    if (shown >= picture->textures.size()) return;
    gs_texture_t* texture = picture->textures[shown];
    gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), texture);
    gs_draw_sprite(texture, 0, picture->width, picture->height);
}

gs_color_space picture_color_space(void* data, size_t, const gs_color_space*) {
    return static_cast<PictureSource*>(data)->space;
}

void register_picture_source() {
    obs_source_info info{};
    info.id = picture_source_id;
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_VIDEO;
    info.get_name = picture_name;
    info.create = picture_create;
    info.destroy = picture_destroy;
    info.get_width = picture_width;
    info.get_height = picture_height;
    info.video_render = picture_render;
    info.video_get_color_space = picture_color_space;
    obs_register_source(&info);
}

}  // namespace

SourcePtr make_picture_source(std::uint32_t width, std::uint32_t height,
                              const std::vector<std::vector<std::uint8_t>>& pictures, gs_color_space space) {
    SourcePtr source(obs_source_create_private(picture_source_id, "picture", nullptr));
    if (!source) return source;
    auto* picture = static_cast<PictureSource*>(obs_obj_get_data(source.get()));
    picture->width = width;
    picture->height = height;
    picture->space = space;
    GraphicsScope graphics;
    for (const std::vector<std::uint8_t>& pixels : pictures) {
        const std::uint8_t* levels[1] = {pixels.data()};
        picture->textures.push_back(gs_texture_create(width, height, GS_RGBA, 1, levels, 0));
    }
    return source;
}

std::vector<std::uint8_t> block_picture(std::uint32_t width, std::uint32_t height) {
    constexpr std::uint8_t colors[4][3] = {{220, 40, 30}, {30, 160, 60}, {40, 70, 210}, {240, 220, 40}};
    std::vector<std::uint8_t> pixels;
    pixels.reserve(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* c = colors[4 * x / width];
            pixels.insert(pixels.end(), {c[0], c[1], c[2], 255});
        }
    }
    return pixels;
}

std::vector<std::uint8_t> swap_red_blue(std::vector<std::uint8_t> pixels) {
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
    return pixels;
}

int max_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size()) return 256;
    int largest = 0;
    for (std::size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(int{a[i]} - int{b[i]}));
    return largest;
}

void show_picture(obs_source_t* source, int index) {
    static_cast<PictureSource*>(obs_obj_get_data(source))->shown = index;
}

FilterRig::FilterRig(SourcePtr source, std::uint32_t width, std::uint32_t height, const char* filter_id,
                     obs_data_t* settings)
    : source_(std::move(source)), width_(width), height_(height) {
    filter_.reset(obs_source_create_private(filter_id, "filter under test", settings));
    if (source_ && filter_) obs_source_filter_add(source_.get(), filter_.get());
}

FilterRig::~FilterRig() {
    if (source_ && filter_) obs_source_filter_remove(source_.get(), filter_.get());
}

bool FilterRig::created() const { return source_ && filter_ && obs_obj_get_data(filter_.get()) != nullptr; }

void FilterRig::update(obs_data_t* settings) {
    obs_source_update(filter_.get(), settings);
    wait_ticks(2);
}

std::vector<std::uint8_t> FilterRig::render_bgra() const {
    // The host draws a filter's input once per video frame and reuses it for later renders of the
    // same frame, so every render waits for a frame of its own.
    wait_ticks(1);
    return qvl::host::render_bgra(source_.get(), width_, height_);
}

}  // namespace qvl::host
