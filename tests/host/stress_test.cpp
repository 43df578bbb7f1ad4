// The CPU vector filter under load inside the real host: settings changed from another thread while
// frames of changing sizes and formats flow, and instances created and destroyed with frames in
// flight. The harness fails the program when host memory is left after shutdown.
#include <gtest/gtest.h>
#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tests/host/host_support.hpp"

namespace {

using qvl::host::AsyncRig;
using qvl::host::DataPtr;
using qvl::host::RawFrame;

constexpr const char* filter_id = "quorvel";

// A settings record that differs with `round` in every control the user can change.
DataPtr changing_settings(std::uint32_t round) {
    DataPtr settings = qvl::host::make_data();
    obs_data_t* s = settings.get();
    obs_data_set_int(s, "qvl_colors", 2 + round % 31);
    obs_data_set_int(s, "qvl_trace_width", 160 + 16 * (round * 7 % 51));
    obs_data_set_int(s, "qvl_segments", 64 + 64 * (round * 5 % 128));
    obs_data_set_double(s, "qvl_persistence", 0.01 * static_cast<double>(round * 3 % 99));
    obs_data_set_int(s, "qvl_glyphs", round % 4 == 0 ? 0 : 32 * (round * 11 % 65));
    obs_data_set_int(s, "qvl_effect", round % 3);
    obs_data_set_int(s, "qvl_glyph_motion", round / 3 % 3);
    return settings;
}

// Share of the values (one byte at `first`, then every `step` bytes) held by the `top` most frequent.
double top_share(const std::vector<std::uint8_t>& bytes, std::size_t first, std::size_t step, std::size_t top) {
    std::vector<std::size_t> counts(256, 0);
    std::size_t total = 0;
    for (std::size_t i = first; i < bytes.size(); i += step, ++total) ++counts[bytes[i]];
    std::sort(counts.rbegin(), counts.rend());
    std::size_t held = 0;
    for (std::size_t i = 0; i < top; ++i) held += counts[i];
    return total == 0 ? 0.0 : static_cast<double>(held) / static_cast<double>(total);
}

bool is_packed(video_format format) {
    return format == VIDEO_FORMAT_RGBA || format == VIDEO_FORMAT_BGRA || format == VIDEO_FORMAT_BGRX;
}

// Calls update from its own thread until stopped: through the host, which hands the settings to the
// filter on its next video tick, and straight into the filter's own callback, which runs at once
// beside the frames the video thread filters.
class SettingsChanger {
public:
    explicit SettingsChanger(obs_source_t* filter) : filter_(filter), thread_([this] { run(); }) {}
    ~SettingsChanger() { stop(); }
    SettingsChanger(const SettingsChanger&) = delete;
    SettingsChanger& operator=(const SettingsChanger&) = delete;

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::uint32_t rounds() const { return rounds_; }

private:
    void run() {
        const obs_source_info* record = qvl::host::registered_record(filter_);
        void* data = obs_obj_get_data(filter_);
        while (!stopping_) {
            const std::uint32_t round = rounds_;
            DataPtr settings = changing_settings(round);
            if (round % 2 == 0 || record == nullptr || record->update == nullptr) {
                obs_source_update(filter_, settings.get());
            } else {
                record->update(data, settings.get());
            }
            rounds_ = round + 1;
            std::this_thread::sleep_for(std::chrono::microseconds(500 + 700 * (round % 5)));
        }
    }

    obs_source_t* filter_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint32_t> rounds_{0};
    std::thread thread_;
};

struct Shape {
    video_format format;
    std::uint32_t width;
    std::uint32_t height;
};

// Sizes and formats the flow cycles through; odd and tiny sizes among them.
const Shape shapes[] = {
    {VIDEO_FORMAT_BGRA, 320, 180}, {VIDEO_FORMAT_NV12, 160, 90}, {VIDEO_FORMAT_RGBA, 97, 61},
    {VIDEO_FORMAT_I420, 255, 143}, {VIDEO_FORMAT_BGRX, 64, 36},  {VIDEO_FORMAT_NV12, 33, 17},
    {VIDEO_FORMAT_RGBA, 7, 5},     {VIDEO_FORMAT_I420, 1, 1},    {VIDEO_FORMAT_BGRA, 640, 360},
};

// Frames pass in lanes, one rig and one settings thread each, side by side: libobs lets a frame
// through only every other video tick, and lanes keep the run short without fewer frames.
constexpr std::uint32_t lanes = 3;
constexpr std::uint32_t frames_per_lane = 800;
constexpr std::uint32_t frames_per_shape = 6;

// Pushes the lane's frames through its rig and checks each one; returns how many were checked for
// the poster.
std::uint32_t run_lane(AsyncRig& rig, std::uint32_t lane) {
    std::uint32_t checked = 0;
    constexpr std::size_t shape_count = sizeof shapes / sizeof shapes[0];
    for (std::uint32_t n = 0; n < frames_per_lane; ++n) {
        const Shape& shape = shapes[(n / frames_per_shape + 3 * lane) % shape_count];
        // Every fourth frame is handed over directly with padded rows.
        const bool direct = n % 4 == 3;
        const RawFrame input =
            RawFrame::make(shape.format, shape.width, shape.height, direct ? 12 : 0, n % 3 == 0, n + lane);
        const RawFrame output = direct ? rig.run_direct(input) : rig.run(input);
        SCOPED_TRACE("lane " + std::to_string(lane) + " frame " + std::to_string(n) + " format " +
                     std::to_string(shape.format) + " " + std::to_string(shape.width) + "x" +
                     std::to_string(shape.height));

        EXPECT_EQ(output.format, input.format);
        EXPECT_EQ(output.width, input.width);
        EXPECT_EQ(output.height, input.height);
        const std::vector<std::uint8_t> before = input.pixels();
        const std::vector<std::uint8_t> after = output.pixels();
        if (after.size() != before.size()) {
            ADD_FAILURE() << "the frame came back with " << after.size() << " pixel bytes for " << before.size();
            continue;
        }
        if (direct) {
            EXPECT_EQ(output.padding(), input.padding());
        }

        // Frames large enough to tell: changed, and green (packed) or luma (YUV) largely in the few
        // values of the poster's colours (up to 32), where the input's ramps spread over many (the 32
        // most frequent hold at most a third). Traces at one lattice cell per pixel and glyphs cover
        // much of a small frame and blend into its colours, so the poster is not asked for more than
        // 0.36 of the green values or 0.45 of the luma values.
        if (shape.width * shape.height < 2000) continue;
        EXPECT_NE(after, before);
        const bool packed = is_packed(shape.format);
        const std::size_t first = packed ? 1 : 0, step = packed ? 4 : 1;
        const std::size_t plane0 = packed ? after.size() : std::size_t{shape.width} * shape.height;
        const std::vector<std::uint8_t> luma_in(before.begin(), before.begin() + plane0);
        const std::vector<std::uint8_t> luma_out(after.begin(), after.begin() + plane0);
        EXPECT_LT(top_share(luma_in, first, step, 32), 0.34);
        EXPECT_GT(top_share(luma_out, first, step, 32), packed ? 0.36 : 0.45);
        ++checked;
    }
    return checked;
}

TEST(CpuFilterStress, SettingsChangeFromAnotherThreadWhileFramesOfEveryShapeFlow) {
    std::vector<std::unique_ptr<AsyncRig>> rigs;
    for (std::uint32_t lane = 0; lane < lanes; ++lane) {
        DataPtr initial = changing_settings(lane);
        rigs.push_back(std::make_unique<AsyncRig>(filter_id, initial.get()));
        ASSERT_NE(rigs.back()->filter(), nullptr);
    }
    std::vector<std::unique_ptr<SettingsChanger>> changers;
    for (const auto& rig : rigs) changers.push_back(std::make_unique<SettingsChanger>(rig->filter()));

    std::vector<std::uint32_t> checked(lanes, 0);
    std::vector<std::thread> feeders;
    for (std::uint32_t lane = 0; lane < lanes; ++lane) {
        feeders.emplace_back([&, lane] { checked[lane] = run_lane(*rigs[lane], lane); });
    }
    for (std::thread& feeder : feeders) feeder.join();
    for (std::uint32_t lane = 0; lane < lanes; ++lane) {
        changers[lane]->stop();
        EXPECT_GT(changers[lane]->rounds(), 100u);
        EXPECT_GT(checked[lane], frames_per_lane / 2);
    }
}

// Instances live a few frames each, four at a time; each is released while its last frame may still
// be on its way through the video thread.
TEST(CpuFilterStress, InstancesComeAndGoWithFramesInFlight) {
    constexpr int instances = 100;
    constexpr std::size_t alive = 4;
    std::deque<std::unique_ptr<AsyncRig>> rigs;
    for (int i = 0; i < instances; ++i) {
        DataPtr settings = changing_settings(static_cast<std::uint32_t>(i));
        rigs.push_back(std::make_unique<AsyncRig>(filter_id, settings.get()));
        ASSERT_NE(rigs.back()->source(), nullptr);
        const Shape& shape = shapes[static_cast<std::size_t>(i) % 8];
        // One frame per new source: a source never gets a second frame of another shape.
        RawFrame frame =
            RawFrame::make(shape.format, shape.width, shape.height, 0, false, static_cast<std::uint32_t>(i));
        obs_source_frame host = frame.host_frame();
        obs_source_output_video(rigs.back()->source(), &host);
        if (i % 3 == 0) qvl::host::wait_ticks(1);
        if (rigs.size() > alive) rigs.pop_front();
    }
    rigs.clear();
    qvl::host::wait_for_destruction();
    // The host still runs frames through a new instance.
    AsyncRig rig(filter_id, nullptr);
    const RawFrame input = RawFrame::make(VIDEO_FORMAT_BGRA, 128, 72, 0, false, 1);
    EXPECT_NE(rig.run(input).pixels(), input.pixels());
}

}  // namespace
