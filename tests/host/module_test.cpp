// The module as the host loads it: the five filters it registers, the line it logs, and a filter
// saved under the posteriser's earlier id loading from a scene.
#include <gtest/gtest.h>
#include <obs-module.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/host/host_support.hpp"

namespace {

// Counts exact matches rather than stopping at the first, so both a missing line and a repeated
// line fail.
TEST(ModuleLoad, LogsTheRegistrationLineOnceAtInfoLevel) {
    int found = 0;
    for (const qvl::host::LogLine& line : qvl::host::module_load_log()) {
        if (line.text == "[Quorvel] CPU, GPU Quorvel, Posterizer Vantrel, and Entropy Stretch filters registered") {
            ++found;
            EXPECT_EQ(line.level, LOG_INFO);
        }
    }
    EXPECT_EQ(found, 1);
}

TEST(ModuleLoad, RegistersFiveFiltersInOrderAndHidesTheLegacyId) {
    // Each entry gives an id, its display name, and whether it is offered, meaning its
    // OBS_SOURCE_CAP_DISABLED flag is clear.
    const struct {
        const char* id;
        const char* name;
        bool offered;
    } filters[] = {
        {"entropy_decorrelation_stretch", "Entropy-Guided Decorrelation Stretch", true},
        {"quorvel", "Quorvel", true},
        {"quorvel_gpu", "Quorvel (GPU)", true},
        {"posterizer_vantrel", "Posterizer Vantrel", true},
        {"corvane", "Corvane (legacy scene compatibility)", false},
    };
    std::vector<std::string> listed;
    const char* id = nullptr;
    // obs_enum_filter_types returns false past the last index, so listed holds every filter id in
    // registration order.
    for (std::size_t i = 0; obs_enum_filter_types(i, &id); ++i) listed.emplace_back(id);
    std::size_t previous = 0;
    for (const auto& f : filters) {
        SCOPED_TRACE(f.id);
        std::size_t at = 0;
        while (at < listed.size() && listed[at] != f.id) ++at;
        ASSERT_LT(at, listed.size()) << "not registered";
        // Only relative order is checked: other ids may sit between two listed ones, but none may
        // come earlier than its predecessor.
        EXPECT_GE(at, previous) << "registered out of order";
        previous = at;
        EXPECT_STREQ(obs_source_get_display_name(f.id), f.name);
        const std::uint32_t flags = obs_get_source_output_flags(f.id);
        // The legacy id stays registered so saved scenes load, but the disabled flag keeps it out
        // of the list of filters offered.
        EXPECT_EQ((flags & OBS_SOURCE_CAP_DISABLED) == 0, f.offered);
        EXPECT_NE(flags & OBS_SOURCE_VIDEO, 0u);
    }
}

TEST(ModuleLoad, AFilterSavedUnderTheLegacyIdLoadsFromAScene) {
    // The shape a scene file stores a filter in.
    qvl::host::DataPtr saved(obs_data_create_from_json(
        R"({"id": "corvane", "name": "saved posteriser", "settings": {"qvl_colors": 4, "qvl_trace_width": 240}})"));
    ASSERT_NE(saved, nullptr);
    // obs_load_source creates the source from the record's id, name and settings.
    qvl::host::SourcePtr filter(obs_load_source(saved.get()));
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(obs_source_get_id(filter.get()), "corvane");
    EXPECT_EQ(obs_source_get_type(filter.get()), OBS_SOURCE_TYPE_FILTER);
    qvl::host::DataPtr settings(obs_source_get_settings(filter.get()));
    EXPECT_EQ(obs_data_get_int(settings.get(), "qvl_colors"), 4);
    EXPECT_EQ(obs_data_get_int(settings.get(), "qvl_trace_width"), 240);
    // Drop this reference before waiting, so the filter's destruction happens inside this test.
    filter.reset();
    qvl::host::wait_for_destruction();
}

}  // namespace
