// The GPU and stretch filters drawn by the host while they belong to no source, as a filter made
// with obs_source_create_private is until it is added to one: they draw nothing and leave the
// host's filter chain alone, and once attached the same instance draws as a new one does.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/host/host_support.hpp"

namespace {

constexpr std::uint32_t width = 64;
constexpr std::uint32_t height = 32;

struct Case {
    const char* id;
    // Largest difference from the input of the first render once attached: the GPU filters pass
    // their input through, the stretch filter draws it through its identity lattice.
    int first_render_tolerance;
    // The GPU filters show their analysis from the second render on.
    bool second_render_differs;
};

const Case cases[] = {
    {"quorvel_gpu", 0, true},
    {"posterizer_vantrel", 0, true},
    {"corvane", 0, true},
    {"entropy_decorrelation_stretch", 1, false},
};

std::vector<std::uint8_t> render(obs_source_t* source) {
    qvl::host::wait_ticks(1);
    return qvl::host::render_bgra(source, width, height);
}

TEST(UnattachedFilter, DrawsNothingAndDrawsAsUsualOnceAttached) {
    const std::vector<std::uint8_t> picture = qvl::host::block_picture(width, height);
    const std::vector<std::uint8_t> input = qvl::host::swap_red_blue(picture);
    const std::vector<std::uint8_t> cleared(input.size(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        qvl::host::ErrorLog log;
        qvl::host::SourcePtr filter(obs_source_create_private(c.id, "unattached", nullptr));
        ASSERT_TRUE(filter);
        ASSERT_NE(obs_obj_get_data(filter.get()), nullptr);
        for (int frame = 0; frame < 2; ++frame) EXPECT_EQ(render(filter.get()), cleared) << frame;

        qvl::host::SourcePtr source = qvl::host::make_picture_source(width, height, {picture});
        ASSERT_TRUE(source);
        obs_source_filter_add(source.get(), filter.get());
        EXPECT_LE(qvl::host::max_difference(render(source.get()), input), c.first_render_tolerance);
        if (c.second_render_differs) {
            EXPECT_NE(render(source.get()), input);
        }
        obs_source_filter_remove(source.get(), filter.get());
        EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    }
}

}  // namespace
