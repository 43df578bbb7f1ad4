// Host test harness: runs the built module inside the real libobs on an X display. start_host
// starts libobs with the OpenGL backend and loads the module through the host's own loader; the
// programs' main (host_main.cpp) runs the tests between start_host and stop_host and fails when
// host memory is left over. A program with a main of its own can start the host several times.
//
// Frames reach a filter under test through an asynchronous source of the harness's own, with two
// harness filters around it: one before it that can hand on a frame the test built (padded rows,
// odd sizes, a missing plane 0 — libobs's own copies are always tightly packed), and one after it
// that copies the filtered frame for the test and gives libobs back its own frame.
#pragma once

#include <obs-module.h>
#include <util/base.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace qvl::host {

// ---- the running host ------------------------------------------------------------------------

// Checks that the process can run libobs (DISPLAY names a display) and keeps the graphics
// libraries mapped for leak reports; false, with a message, when it cannot. Called once by main.
bool prepare_process();
// Starts libobs on the X display with the OpenGL backend, registers the harness's own sources and
// opens and initialises the module; a step that fails is a fatal test failure. One host at a time.
void start_host();
// Shuts libobs down: every source goes, and with it every host object.
void stop_host();

// The module opened and initialised by the harness.
obs_module_t* module();

// One line the host's log received.
struct LogLine {
    int level;
    std::string text;
};
// Every line logged while the host opened and initialised the module.
const std::vector<LogLine>& module_load_log();
// Path of the built module file.
const char* module_path();
// Waits until the video thread has run `count` more ticks.
void wait_ticks(int count);
// Waits until libobs has destroyed every source released before the call.
void wait_for_destruction();
// Host memory in use (bnum_allocs) once every source released before the call is destroyed.
long settled_allocs();

// The registration record libobs keeps in a source: its own copy of what the module registered,
// found by the id pointer it hands back (libobs keeps the copy right after the source's context).
// Null when no copy is found.
const obs_source_info* registered_record(obs_source_t* source);

// One callback field of a registration record, named for messages.
struct RecordField {
    const char* name;
    std::size_t offset;
};
#define QVL_RECORD_FIELD(field) \
    ::qvl::host::RecordField { #field, offsetof(obs_source_info, field) }

// Expects every listed callback of `record` to be set and every field besides them, the ids, the
// type, the output flags and get_name to be zero.
void expect_only_callbacks(obs_source_info record, std::initializer_list<RecordField> callbacks);

// The host's log goes to one handler of the harness's own for the whole process, installed before
// the host starts and never swapped while host threads log (libobs keeps its handler in plain
// globals); it passes every line on to the host's default handler. A collector registers with it
// under a lock for its lifetime and keeps the lines at or below its level.
class LogCollector {
public:
    explicit LogCollector(int max_level);
    ~LogCollector();
    LogCollector(const LogCollector&) = delete;
    LogCollector& operator=(const LogCollector&) = delete;

    std::vector<LogLine> lines() const;

private:
    friend void collect_log_line(int level, const char* text);

    int max_level_;
    std::vector<LogLine> lines_;  // guarded by the handler's lock
};

// Host log lines at error level, collected while the scope lives.
class ErrorLog {
public:
    ErrorLog() : collector_(LOG_ERROR) {}

    std::vector<std::string> lines() const;

private:
    LogCollector collector_;
};

// ---- owning wrappers -------------------------------------------------------------------------

struct SourceRelease {
    void operator()(obs_source_t* source) const { obs_source_release(source); }
};
struct DataRelease {
    void operator()(obs_data_t* data) const { obs_data_release(data); }
};
struct PropertiesRelease {
    void operator()(obs_properties_t* properties) const { obs_properties_destroy(properties); }
};
using SourcePtr = std::unique_ptr<obs_source_t, SourceRelease>;
using DataPtr = std::unique_ptr<obs_data_t, DataRelease>;
using PropertiesPtr = std::unique_ptr<obs_properties_t, PropertiesRelease>;

DataPtr make_data();

// Enters the graphics context for the scope.
class GraphicsScope {
public:
    GraphicsScope() { obs_enter_graphics(); }
    ~GraphicsScope() { obs_leave_graphics(); }
    GraphicsScope(const GraphicsScope&) = delete;
    GraphicsScope& operator=(const GraphicsScope&) = delete;
};

// ---- raw frames ------------------------------------------------------------------------------

// A raw video frame owned by the test: up to three planes of `rows` rows at `linesize` bytes,
// of which the first `row_bytes` bytes are pixels and the rest padding.
struct RawFrame {
    video_format format = VIDEO_FORMAT_NONE;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool full_range = false;
    int plane_count = 0;
    std::array<std::uint32_t, 3> linesize{};
    std::array<std::uint32_t, 3> row_bytes{};
    std::array<std::uint32_t, 3> rows{};
    std::array<std::vector<std::uint8_t>, 3> planes;
    bool has_plane0 = true;  // false: the frame is handed on with data[0] null

    // A frame of the format's plane layout with `padding` extra bytes per row, filled with a
    // colourful pattern that changes with `seed`; padding holds `padding_byte`.
    static RawFrame make(video_format format, std::uint32_t width, std::uint32_t height, std::uint32_t padding = 0,
                         bool full_range = false, std::uint32_t seed = 0);
    // Copies the planes of a host frame (its own line sizes).
    static RawFrame copy_of(const obs_source_frame& frame);

    // A host frame over this frame's planes, colour parameters filled for YUV formats.
    obs_source_frame host_frame();
    // The pixel bytes of every plane, row by row, without padding.
    std::vector<std::uint8_t> pixels() const;
    // The padding bytes of every plane, row by row.
    std::vector<std::uint8_t> padding() const;
};

constexpr std::uint8_t padding_byte = 0xA5;

// True when the harness can describe the planes of the format.
bool known_layout(video_format format);

// ---- the asynchronous rig ----------------------------------------------------------------------

// An asynchronous source with one filter under test between the two harness filters.
class AsyncRig {
public:
    // Creates the source and the filter `filter_id` with `settings` (null: its defaults).
    AsyncRig(const char* filter_id, obs_data_t* settings);
    ~AsyncRig();
    AsyncRig(const AsyncRig&) = delete;
    AsyncRig& operator=(const AsyncRig&) = delete;

    obs_source_t* source() const { return source_.get(); }
    obs_source_t* filter() const { return filter_.get(); }
    // Puts the source on output channel 0, so the video thread draws each frame while it is
    // current and the source's texture holds the last one for render_bgra. One rig at a time.
    void show_on_output();
    // Applies changed settings through the host, as the settings dialog does.
    void update(obs_data_t* settings);

    // Pushes the frame with obs_source_output_video (libobs copies it into packed planes) and
    // returns the frame that left the filter under test.
    RawFrame run(const RawFrame& frame);
    // Hands the frame itself to the filter under test (its line sizes, padding and plane
    // pointers intact) and returns it as it left the filter.
    RawFrame run_direct(const RawFrame& frame);

    struct Tap;

private:
    RawFrame push_and_capture(RawFrame trigger);

    bool shown_ = false;
    std::unique_ptr<Tap> tap_;
    SourcePtr source_;
    SourcePtr before_;
    SourcePtr filter_;
    SourcePtr after_;
};

// ---- synchronous pictures --------------------------------------------------------------------

// A synchronous video source of the harness's own that draws one of a set of fixed RGBA pictures
// (row 0 at the top, bytes passed to the host's default effect unconverted) and reports `space` as
// its colour space. Picture 0 is shown first.
SourcePtr make_picture_source(std::uint32_t width, std::uint32_t height,
                              const std::vector<std::vector<std::uint8_t>>& pictures,
                              gs_color_space space = GS_CS_SRGB);
// Shows picture `index` of a picture source from its next render on.
void show_picture(obs_source_t* source, int index);

// A picture source with one filter under test on it.
class FilterRig {
public:
    FilterRig(SourcePtr source, std::uint32_t width, std::uint32_t height, const char* filter_id, obs_data_t* settings);
    ~FilterRig();
    FilterRig(const FilterRig&) = delete;
    FilterRig& operator=(const FilterRig&) = delete;

    obs_source_t* source() const { return source_.get(); }
    obs_source_t* filter() const { return filter_.get(); }
    // The filter exists and its create returned an instance.
    bool created() const;
    // Applies settings through the host; a video filter takes them on its next tick.
    void update(obs_data_t* settings);
    // One render of the source through its filter in a host video frame of its own, as BGRA bytes.
    std::vector<std::uint8_t> render_bgra() const;

private:
    SourcePtr source_;
    SourcePtr filter_;
    std::uint32_t width_;
    std::uint32_t height_;
};

// RGBA bytes, row 0 at the top, of four opaque vertical blocks of saturated colours: a picture the
// vector filters posterise and trace at its block edges.
std::vector<std::uint8_t> block_picture(std::uint32_t width, std::uint32_t height);
// RGBA bytes as BGRA, the order of a read-back, or back.
std::vector<std::uint8_t> swap_red_blue(std::vector<std::uint8_t> pixels);
// Largest difference of any byte of two pictures; 256 when their sizes differ.
int max_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

// ---- GPU read-back ---------------------------------------------------------------------------

// Renders the source at width x height into a BGRA texture and reads it back; row 0 is the top.
std::vector<std::uint8_t> render_bgra(obs_source_t* source, std::uint32_t width, std::uint32_t height);

}  // namespace qvl::host
