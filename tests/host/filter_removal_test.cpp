// The GPU-drawn filters taken off a shown source and put on another, over and over, from the test's
// thread while the graphics thread draws both sources: the host's removal clears the filter's parent
// and target with no lock the renderer holds, so a render may lose them at any point. The two
// sources differ in size, so the GPU filters rebuild and pass their input through on the first
// render after each move; the stretch filter is also run at strength 0 and on a source whose colour
// space it does not stretch, where it always passes its input through.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_support.hpp"

namespace {

using qvl::host::DataPtr;
using qvl::host::SourcePtr;

// What the filter draws once the moves are over.
enum class Afterwards { analysis, input, anything };

struct Case {
    const char* id;
    double strength;  // the stretch filter's "es_strength"; negative: the filter's defaults
    gs_color_space space;
    Afterwards afterwards;
};

const Case cases[] = {
    {"quorvel_gpu", -1.0, GS_CS_SRGB, Afterwards::analysis},
    {"posterizer_vantrel", -1.0, GS_CS_SRGB, Afterwards::analysis},
    {"corvane", -1.0, GS_CS_SRGB, Afterwards::analysis},
    {"entropy_decorrelation_stretch", 1.0, GS_CS_SRGB, Afterwards::anything},
    {"entropy_decorrelation_stretch", 0.0, GS_CS_SRGB, Afterwards::input},
    {"entropy_decorrelation_stretch", 1.0, GS_CS_709_EXTENDED, Afterwards::anything},
};

constexpr int moves = 160;

struct Shown {
    std::uint32_t width;
    std::uint32_t height;
    SourcePtr source;
};

Shown make_shown(std::uint32_t width, std::uint32_t height, gs_color_space space) {
    return {width, height,
            qvl::host::make_picture_source(width, height, {qvl::host::block_picture(width, height)}, space)};
}

TEST(FilterRemoval, AFilterMovedBetweenShownSourcesWhileTheyAreDrawn) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " strength " + std::to_string(c.strength) + " space " +
                     std::to_string(c.space));
        DataPtr settings = qvl::host::make_data();
        if (c.strength >= 0.0) obs_data_set_double(settings.get(), "es_strength", c.strength);
        Shown shown[2] = {make_shown(64, 32, c.space), make_shown(40, 24, c.space)};
        ASSERT_TRUE(shown[0].source && shown[1].source);
        SourcePtr filter(obs_source_create_private(c.id, "moved filter", settings.get()));
        ASSERT_TRUE(filter);
        ASSERT_NE(obs_obj_get_data(filter.get()), nullptr);

        qvl::host::ErrorLog log;
        obs_set_output_source(0, shown[0].source.get());
        obs_set_output_source(1, shown[1].source.get());
        // The video tick that first sees a source shown walks its filters without the host's lock
        // (a race of the host's own with any filter change): let it pass before the moves begin.
        qvl::host::wait_ticks(3);
        int on = 0;
        obs_source_filter_add(shown[on].source.get(), filter.get());
        for (int move = 0; move < moves; ++move) {
            // Spread over a video frame and more, so that removals land at every point of a render
            // and some attachments last for a render or two.
            std::this_thread::sleep_for(std::chrono::microseconds(1000 * (move * 7 % 19)));
            obs_source_filter_remove(shown[on].source.get(), filter.get());
            if (move % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300 * (move % 11)));
            on = 1 - on;
            obs_source_filter_add(shown[on].source.get(), filter.get());
        }
        qvl::host::wait_ticks(3);
        // The filter still draws where it is.
        const Shown& last = shown[on];
        const std::vector<std::uint8_t> input =
            qvl::host::swap_red_blue(qvl::host::block_picture(last.width, last.height));
        const std::vector<std::uint8_t> drawn = qvl::host::render_bgra(last.source.get(), last.width, last.height);
        ASSERT_EQ(drawn.size(), input.size());
        if (c.afterwards == Afterwards::analysis) {
            EXPECT_NE(drawn, input);
        } else if (c.afterwards == Afterwards::input) {
            EXPECT_EQ(drawn, input);
        }

        obs_set_output_source(0, nullptr);
        obs_set_output_source(1, nullptr);
        qvl::host::wait_ticks(3);  // and the one that sees them hidden
        obs_source_filter_remove(shown[on].source.get(), filter.get());
        qvl::host::wait_ticks(1);
        EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    }
}

}  // namespace
