// libobs started, used and shut down several times in one process, as programs that embed the host
// do: every session opens the module again and every filter draws in each session as in the first,
// with no error line in the host log and no host memory left after each shutdown.
#include <gtest/gtest.h>
#include <util/bmem.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/host/host_support.hpp"

namespace {

constexpr int sessions = 6;
constexpr std::uint32_t width = 64;
constexpr std::uint32_t height = 32;

constexpr const char* gpu_ids[] = {"quorvel_gpu", "posterizer_vantrel", "corvane"};
constexpr const char* stretch_id = "entropy_decorrelation_stretch";
constexpr const char* cpu_id = "quorvel";

// What each filter drew in one session, by id.
using Drawn = std::map<std::string, std::vector<std::uint8_t>>;

// Creates, draws and destroys each filter of the module in turn.
void draw_every_filter(Drawn& drawn) {
    const std::vector<std::uint8_t> picture = qvl::host::block_picture(width, height);
    const std::vector<std::uint8_t> input = qvl::host::swap_red_blue(picture);
    for (const char* id : gpu_ids) {
        SCOPED_TRACE(id);
        qvl::host::FilterRig rig(qvl::host::make_picture_source(width, height, {picture}), width, height, id, nullptr);
        ASSERT_TRUE(rig.created());
        EXPECT_EQ(rig.render_bgra(), input) << "the first render passes the input through";
        drawn[id] = rig.render_bgra();
        EXPECT_NE(drawn[id], input) << "the analysis is not drawn";
    }
    {
        qvl::host::FilterRig rig(qvl::host::make_picture_source(width, height, {picture}), width, height, stretch_id,
                                 nullptr);
        ASSERT_TRUE(rig.created());
        // Before its first analysis the stretch filter draws through the identity lattice.
        EXPECT_LE(qvl::host::max_difference(rig.render_bgra(), input), 2) << stretch_id;
    }
    {
        qvl::host::AsyncRig rig(cpu_id, nullptr);
        ASSERT_NE(rig.filter(), nullptr);
        const qvl::host::RawFrame frame = qvl::host::RawFrame::make(VIDEO_FORMAT_BGRA, 128, 72, 0, false, 1);
        drawn[cpu_id] = rig.run(frame).pixels();
        EXPECT_NE(drawn[cpu_id], frame.pixels()) << cpu_id;
    }
    qvl::host::wait_for_destruction();
}

TEST(HostRestart, EveryFilterDrawsAlikeInEverySession) {
    const long baseline = bnum_allocs();
    Drawn first;
    for (int session = 0; session < sessions; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        qvl::host::ErrorLog log;
        qvl::host::start_host();
        Drawn drawn;
        if (!HasFatalFailure()) draw_every_filter(drawn);
        qvl::host::stop_host();
        if (HasFatalFailure()) return;

        EXPECT_TRUE(log.lines().empty()) << log.lines().front();
        EXPECT_EQ(bnum_allocs(), baseline) << "host memory left after obs_shutdown";
        if (session == 0) {
            first = drawn;
            continue;
        }
        for (const auto& [id, bytes] : first) EXPECT_TRUE(drawn[id] == bytes) << id << " draws otherwise";
    }
}

}  // namespace

// Sanitizer builds: the runtime's record of the dynamic thread-local storage of the host's libraries
// goes wrong at times once a host session has ended in a running process, and the leak check then
// scans a range that is not memory and crashes. The host memory of every session is counted above.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

int main(int argc, char** argv) {
    if (!qvl::host::prepare_process()) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
