// The main of the host test programs: libobs starts once before the program's tests and shuts down
// after them, and the program fails when host memory is left over.
#include <gtest/gtest.h>
#include <util/bmem.h>

#include "tests/host/host_support.hpp"

namespace {

class HostEnvironment : public ::testing::Environment {
public:
    void SetUp() override { qvl::host::start_host(); }

    void TearDown() override {
        qvl::host::stop_host();
        // Every host object the module and the tests made is gone once libobs has shut down.
        EXPECT_EQ(bnum_allocs(), 0) << "host memory left after obs_shutdown";
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (!qvl::host::prepare_process()) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new HostEnvironment);
    return RUN_ALL_TESTS();
}
