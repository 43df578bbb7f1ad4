// The entropy-guided decorrelation stretch filter inside the real host: registration, property sheet
// and defaults, colour space, drawing through the identity lattice, adaptation, settings and memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/host/host_support.hpp"

namespace {

using qvl::host::DataPtr;
using qvl::host::SourcePtr;

constexpr const char* filter_id = "entropy_decorrelation_stretch";
constexpr const char* filter_name = "Entropy-Guided Decorrelation Stretch";

// ---- test pictures -------------------------------------------------------------------------------

enum class Pattern : long long {
    blocks = 0,  // opaque saturated blocks, a grey ramp and one transparent block
    muted = 1,   // low-contrast, strongly correlated channels around mid grey
};

constexpr std::uint32_t pattern_width = 96;
constexpr std::uint32_t pattern_height = 54;

std::uint32_t hash(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// RGBA bytes of a pattern, row 0 at the top.
std::vector<std::uint8_t> pattern_pixels(Pattern pattern) {
    static constexpr std::uint8_t blocks[8][4] = {
        {220, 40, 30, 255},   {30, 160, 60, 255}, {40, 70, 210, 255},  {240, 220, 40, 255},
        {250, 250, 250, 255}, {15, 15, 20, 255},  {200, 90, 200, 255}, {0, 0, 0, 0},
    };
    std::vector<std::uint8_t> pixels(std::size_t{pattern_width} * pattern_height * 4);
    for (std::uint32_t y = 0; y < pattern_height; ++y) {
        for (std::uint32_t x = 0; x < pattern_width; ++x) {
            std::uint8_t* p = &pixels[(std::size_t{y} * pattern_width + x) * 4];
            if (pattern == Pattern::blocks) {
                if (y < pattern_height / 3) {  // a ramp over every grey level the width allows
                    const auto v = static_cast<std::uint8_t>(x * 255 / (pattern_width - 1));
                    p[0] = v;
                    p[1] = v;
                    p[2] = static_cast<std::uint8_t>(255 - v);
                    p[3] = 255;
                } else {
                    std::memcpy(p, blocks[(x / 12 + 8 * ((y - pattern_height / 3) / 18)) % 8], 4);
                }
            } else {
                // Grey from 100 to 150 with a small shared tint: every channel follows the same signal.
                const std::uint32_t noise = hash(x * 131 + y * 977);
                const int level = 100 + static_cast<int>((x + y) * 50 / (pattern_width + pattern_height));
                const int tint = static_cast<int>(noise % 9) - 4;
                p[0] = static_cast<std::uint8_t>(level + tint + static_cast<int>(noise >> 8) % 3);
                p[1] = static_cast<std::uint8_t>(level + tint);
                p[2] = static_cast<std::uint8_t>(level - tint + static_cast<int>(noise >> 16) % 3);
                p[3] = 255;
            }
        }
    }
    return pixels;
}

SourcePtr make_pattern(Pattern pattern, gs_color_space space = GS_CS_SRGB) {
    return qvl::host::make_picture_source(pattern_width, pattern_height, {pattern_pixels(pattern)}, space);
}

// A pattern source with a stretch filter on it.
struct Rig : qvl::host::FilterRig {
    explicit Rig(Pattern pattern, obs_data_t* settings = nullptr)
        : FilterRig(make_pattern(pattern), pattern_width, pattern_height, filter_id, settings) {}

    // The filtered picture as RGBA bytes, one render in a new host video frame.
    std::vector<std::uint8_t> render() { return rgba_of(render_bgra()); }

    static std::vector<std::uint8_t> rgba_of(std::vector<std::uint8_t> bgra) {
        for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
        return bgra;
    }
};

// Largest difference of any byte of two pictures of the same size.
int max_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size()) return 256;
    int largest = 0;
    for (std::size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(int{a[i]} - int{b[i]}));
    return largest;
}

// Standard deviation of one channel over all pixels.
double channel_spread(const std::vector<std::uint8_t>& rgba, int channel) {
    const std::size_t count = rgba.size() / 4;
    double sum = 0.0;
    double squares = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double v = rgba[i * 4 + static_cast<std::size_t>(channel)];
        sum += v;
        squares += v * v;
    }
    const double mean = sum / static_cast<double>(count);
    return std::sqrt(std::max(0.0, squares / static_cast<double>(count) - mean * mean));
}

// Settings that let the lattice settle within about a second.
DataPtr fast_settings() {
    DataPtr settings = qvl::host::make_data();
    obs_data_set_double(settings.get(), "es_seconds", 0.05);
    obs_data_set_double(settings.get(), "es_slew", 2.0);
    obs_data_set_double(settings.get(), "es_hz", 30.0);
    return settings;
}

constexpr int settle_frames = 90;

// ---- registration ----------------------------------------------------------------------------

TEST(StretchFilterRegistration, IsAnSrgbVideoFilterWithItsEightCallbacks) {
    bool listed = false;
    const char* id = nullptr;
    for (std::size_t i = 0; obs_enum_filter_types(i, &id); ++i) listed = listed || std::strcmp(id, filter_id) == 0;
    EXPECT_TRUE(listed);
    EXPECT_STREQ(obs_source_get_display_name(filter_id), filter_name);
    EXPECT_EQ(obs_get_source_output_flags(filter_id), 0x8001u);

    SourcePtr filter(obs_source_create_private(filter_id, "registration", nullptr));
    ASSERT_TRUE(filter);
    EXPECT_EQ(obs_source_get_type(filter.get()), OBS_SOURCE_TYPE_FILTER);
    // The effect compiled and every graphics object was made: create returned an instance.
    EXPECT_NE(obs_obj_get_data(filter.get()), nullptr);
    const obs_source_info* found = qvl::host::registered_record(filter.get());
    ASSERT_NE(found, nullptr);
    obs_source_info record = *found;
    EXPECT_STREQ(record.id, filter_id);
    EXPECT_EQ(record.output_flags, OBS_SOURCE_VIDEO | OBS_SOURCE_SRGB);
    ASSERT_NE(record.get_name, nullptr);
    EXPECT_STREQ(record.get_name(nullptr), filter_name);

    // libobs fills in the unversioned id itself.
    EXPECT_STREQ(record.unversioned_id, filter_id);
    qvl::host::expect_only_callbacks(
        record, {QVL_RECORD_FIELD(create), QVL_RECORD_FIELD(destroy), QVL_RECORD_FIELD(get_defaults),
                 QVL_RECORD_FIELD(get_properties), QVL_RECORD_FIELD(update), QVL_RECORD_FIELD(video_render),
                 QVL_RECORD_FIELD(video_get_color_space)});
}

// ---- property sheet and defaults ---------------------------------------------------------------

struct Control {
    const char* key;
    const char* label;
    obs_property_type type;
    double min, max, step;
};

void expect_controls(obs_properties_t* props, const std::vector<Control>& controls) {
    obs_property_t* p = obs_properties_first(props);
    for (const Control& c : controls) {
        SCOPED_TRACE(c.key);
        ASSERT_NE(p, nullptr) << "missing control";
        EXPECT_STREQ(obs_property_name(p), c.key);
        EXPECT_STREQ(obs_property_description(p), c.label);
        ASSERT_EQ(obs_property_get_type(p), c.type);
        if (c.type == OBS_PROPERTY_INT) {
            EXPECT_EQ(obs_property_int_type(p), OBS_NUMBER_SLIDER);
            EXPECT_EQ(obs_property_int_min(p), c.min);
            EXPECT_EQ(obs_property_int_max(p), c.max);
            EXPECT_EQ(obs_property_int_step(p), c.step);
        } else if (c.type == OBS_PROPERTY_FLOAT) {
            EXPECT_EQ(obs_property_float_type(p), OBS_NUMBER_SLIDER);
            EXPECT_EQ(obs_property_float_min(p), c.min);
            EXPECT_EQ(obs_property_float_max(p), c.max);
            EXPECT_EQ(obs_property_float_step(p), c.step);
        }
        obs_property_next(&p);
    }
    EXPECT_EQ(p, nullptr) << "more controls than listed";
}

TEST(StretchFilterSettings, PropertySheetListsTheControlsInOrder) {
    qvl::host::PropertiesPtr props(obs_get_source_properties(filter_id));
    ASSERT_TRUE(props);
    expect_controls(props.get(),
                    {
                        {"es_strength", "Effect strength", OBS_PROPERTY_FLOAT, 0, 1, 0.01},
                        {"es_decorrelation", "Decorrelation stretch", OBS_PROPERTY_FLOAT, 0, 1, 0.01},
                        {"es_allocation", "Entropy color-range allocation", OBS_PROPERTY_FLOAT, 0, 1, 0.01},
                        {"es_chains", "Chains", OBS_PROPERTY_GROUP, 0, 0, 0},
                        {"es_seconds", "Profile adaptation (seconds)", OBS_PROPERTY_FLOAT, 0.05, 20, 0.05},
                        {"es_slew", "Maximum color change per second", OBS_PROPERTY_FLOAT, 0.01, 2, 0.01},
                        {"es_width", "Lattice columns", OBS_PROPERTY_INT, 32, 256, 8},
                        {"es_hz", "Analysis updates per second", OBS_PROPERTY_FLOAT, 1, 30, 1},
                        {"es_noise", "Noise floor", OBS_PROPERTY_FLOAT, 0.001, 0.1, 0.001},
                        {"es_gain", "Maximum decorrelation gain", OBS_PROPERTY_FLOAT, 1, 16, 0.25},
                        {"es_freeze", "Freeze current color assignment", OBS_PROPERTY_BOOL, 0, 0, 0},
                    });

    obs_property_t* group = obs_properties_get(props.get(), "es_chains");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(obs_property_group_type(group), OBS_GROUP_CHECKABLE);
    EXPECT_STREQ(obs_property_long_description(group),
                 "All stages learn from the same image entering this filter. Amounts and order affect composition "
                 "only. Zero brightness and contrast retain the current RGB look. Freeze holds the complete "
                 "assignment, including chain settings, until released.");
    obs_properties_t* chain = obs_property_group_content(group);
    ASSERT_NE(chain, nullptr);
    expect_controls(
        chain, {
                   {"es_rgb_amount", "RGB color amount", OBS_PROPERTY_FLOAT, 0, 1, 0.01},
                   {"es_brightness_amount", "Brightness stretch amount", OBS_PROPERTY_FLOAT, 0, 1, 0.01},
                   {"es_contrast_amount", "Entropy contrast stretch amount", OBS_PROPERTY_FLOAT, 0, 1, 0.01},
                   {"es_brightness_reference", "Brightness reference (midtone)", OBS_PROPERTY_FLOAT, 0.1, 0.9, 0.01},
                   {"es_chain_order", "Application order", OBS_PROPERTY_LIST, 0, 0, 0},
               });

    obs_property_t* order = obs_properties_get(chain, "es_chain_order");
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(obs_property_list_type(order), OBS_COMBO_TYPE_LIST);
    EXPECT_EQ(obs_property_list_format(order), OBS_COMBO_FORMAT_INT);
    const char* const items[] = {
        "RGB \u2192 Contrast \u2192 Brightness", "RGB \u2192 Brightness \u2192 Contrast",
        "Contrast \u2192 RGB \u2192 Brightness", "Contrast \u2192 Brightness \u2192 RGB",
        "Brightness \u2192 RGB \u2192 Contrast", "Brightness \u2192 Contrast \u2192 RGB",
    };
    ASSERT_EQ(obs_property_list_item_count(order), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_STREQ(obs_property_list_item_name(order, i), items[i]);
        EXPECT_EQ(obs_property_list_item_int(order, i), static_cast<long long>(i));
    }
}

TEST(StretchFilterSettings, DefaultsHaveTheirValuesAndTypes) {
    struct Default {
        const char* key;
        obs_data_type type;
        obs_data_number_type number;
        double value;
    };
    const Default table[] = {
        {"es_decorrelation", OBS_DATA_NUMBER, OBS_DATA_NUM_DOUBLE, 0.65},
        {"es_allocation", OBS_DATA_NUMBER, OBS_DATA_NUM_DOUBLE, 0.8},
        {"es_noise", OBS_DATA_NUMBER, OBS_DATA_NUM_DOUBLE, 0.015},
        {"es_gain", OBS_DATA_NUMBER, OBS_DATA_NUM_DOUBLE, 6},
        {"es_seconds", OBS_DATA_NUMBER, OBS_DATA_NUM_DOUBLE, 1.5},
        {"es_slew", OBS_DATA_NUMBER, OBS_DATA_NUM_DOUBLE, 0.25},
        {"es_chains", OBS_DATA_BOOLEAN, OBS_DATA_NUM_INVALID, 0},
        {"es_rgb_amount", OBS_DATA_NUMBER, OBS_DATA_NUM_DOUBLE, 1},
        {"es_brightness_amount", OBS_DATA_NUMBER, OBS_DATA_NUM_DOUBLE, 0},
        {"es_contrast_amount", OBS_DATA_NUMBER, OBS_DATA_NUM_DOUBLE, 0},
        {"es_brightness_reference", OBS_DATA_NUMBER, OBS_DATA_NUM_DOUBLE, 0.5},
        {"es_chain_order", OBS_DATA_NUMBER, OBS_DATA_NUM_INT, 0},
        {"es_width", OBS_DATA_NUMBER, OBS_DATA_NUM_INT, 128},
        {"es_hz", OBS_DATA_NUMBER, OBS_DATA_NUM_DOUBLE, 10},
        {"es_strength", OBS_DATA_NUMBER, OBS_DATA_NUM_DOUBLE, 1},
        {"es_freeze", OBS_DATA_BOOLEAN, OBS_DATA_NUM_INVALID, 0},
    };
    DataPtr defaults(obs_get_source_defaults(filter_id));
    ASSERT_TRUE(defaults);
    for (const Default& d : table) {
        SCOPED_TRACE(d.key);
        EXPECT_TRUE(obs_data_has_default_value(defaults.get(), d.key));
        obs_data_item_t* item = obs_data_item_byname(defaults.get(), d.key);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(obs_data_item_gettype(item), d.type);
        if (d.type == OBS_DATA_NUMBER) {
            EXPECT_EQ(obs_data_item_numtype(item), d.number);
        }
        obs_data_item_release(&item);
        if (d.type == OBS_DATA_BOOLEAN) {
            EXPECT_FALSE(obs_data_get_default_bool(defaults.get(), d.key));
        } else if (d.number == OBS_DATA_NUM_INT) {
            EXPECT_EQ(obs_data_get_default_int(defaults.get(), d.key), static_cast<long long>(d.value));
        } else {
            EXPECT_EQ(obs_data_get_default_double(defaults.get(), d.key), d.value);
        }
    }
}

// ---- colour space --------------------------------------------------------------------------------

// The filter produces its target's colour space, and sRGB without a target.
TEST(StretchFilterColorSpace, AnswersWithTheTargetsSpace) {
    const gs_color_space preferred[] = {GS_CS_SRGB, GS_CS_SRGB_16F, GS_CS_709_EXTENDED};
    SourcePtr lone(obs_source_create_private(filter_id, "lone", nullptr));
    ASSERT_TRUE(lone);
    const obs_source_info* record = qvl::host::registered_record(lone.get());
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->video_get_color_space, nullptr);
    EXPECT_EQ(record->video_get_color_space(obs_obj_get_data(lone.get()), 3, preferred), GS_CS_SRGB);

    for (gs_color_space space : {GS_CS_SRGB, GS_CS_SRGB_16F, GS_CS_709_EXTENDED}) {
        SCOPED_TRACE(static_cast<int>(space));
        SourcePtr source = make_pattern(Pattern::blocks, space);
        SourcePtr filter(obs_source_create_private(filter_id, "attached", nullptr));
        obs_source_filter_add(source.get(), filter.get());
        EXPECT_EQ(record->video_get_color_space(obs_obj_get_data(filter.get()), 3, preferred), space);
        obs_source_filter_remove(source.get(), filter.get());
    }
}

// ---- drawing ---------------------------------------------------------------------------------

// The harness draws the pattern's bytes unchanged without a filter, so it can stand for the input.
TEST(StretchFilterDraw, FreshFilterShowsItsInputThroughTheIdentityLattice) {
    const std::vector<std::uint8_t> input = pattern_pixels(Pattern::blocks);
    {
        SourcePtr plain = make_pattern(Pattern::blocks);
        qvl::host::wait_ticks(1);
        ASSERT_EQ(Rig::rgba_of(qvl::host::render_bgra(plain.get(), pattern_width, pattern_height)), input);
    }
    // Before the first analysis the texture holds the identity lattice: its 16-bit knots are off by
    // at most 1/131070, which moves no byte by more than one.
    Rig rig(Pattern::blocks);
    EXPECT_LE(max_difference(rig.render(), input), 1);
    // A transparent pixel stays transparent black.
    const std::vector<std::uint8_t> output = rig.render();
    const std::size_t transparent = (std::size_t{pattern_height - 1} * pattern_width + pattern_width - 1) * 4;
    ASSERT_EQ(std::vector<std::uint8_t>(input.begin() + transparent, input.begin() + transparent + 4),
              std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(std::vector<std::uint8_t>(output.begin() + transparent, output.begin() + transparent + 4),
              std::vector<std::uint8_t>(4, 0));
}

// A lattice learned from a muted, correlated picture stretches its colours apart; frozen, the
// lattice stays the identity however long the filter runs, and unfrozen it adapts.
TEST(StretchFilterDraw, LatticeAdaptsTowardTheStretchUnlessFrozen) {
    const std::vector<std::uint8_t> input = pattern_pixels(Pattern::muted);
    DataPtr settings = fast_settings();
    obs_data_set_bool(settings.get(), "es_freeze", true);
    Rig rig(Pattern::muted, settings.get());
    std::vector<std::uint8_t> output;
    for (int frame = 0; frame < settle_frames / 2; ++frame) output = rig.render();
    EXPECT_LE(max_difference(output, input), 1) << "the frozen lattice moved";

    obs_data_set_bool(settings.get(), "es_freeze", false);
    rig.update(settings.get());
    for (int frame = 0; frame < settle_frames; ++frame) output = rig.render();
    EXPECT_GT(max_difference(output, input), 8) << "the lattice did not adapt";
    // A decorrelation stretch widens the spread of the muted channels.
    for (int channel = 0; channel < 3; ++channel) {
        SCOPED_TRACE(channel);
        EXPECT_GT(channel_spread(output, channel), 2.0 * channel_spread(input, channel));
    }
    // Alpha is left as it was.
    for (std::size_t i = 3; i < output.size(); i += 4) ASSERT_EQ(output[i], 255);
}

// Renders twice on the graphics thread between two video frames, where the host's frame time
// cannot change.
struct RenderPair {
    obs_source_t* source = nullptr;
    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> second;

    static void run(void* data) {
        auto* pair = static_cast<RenderPair*>(data);
        pair->first = qvl::host::render_bgra(pair->source, pattern_width, pattern_height);
        pair->second = qvl::host::render_bgra(pair->source, pattern_width, pattern_height);
    }
};

// Renders within one host video frame capture, analyse and ease once: while the lattice moves from
// frame to frame, both renders of one frame draw the same picture.
TEST(StretchFilterDraw, RepeatedRendersOfOneFrameDrawTheSamePicture) {
    DataPtr settings = fast_settings();
    Rig rig(Pattern::muted, settings.get());
    std::vector<std::uint8_t> previous;
    int moved = 0;
    for (int frame = 0; frame < 30; ++frame) {
        SCOPED_TRACE(frame);
        qvl::host::wait_ticks(1);
        RenderPair pair;
        pair.source = rig.source();
        obs_queue_task(OBS_TASK_GRAPHICS, RenderPair::run, &pair, true);
        ASSERT_FALSE(pair.first.empty());
        EXPECT_EQ(pair.first, pair.second);
        if (!previous.empty() && previous != pair.first) ++moved;
        previous = pair.first;
    }
    EXPECT_GT(moved, 5) << "the lattice did not move between frames";
}

// Strength reaches the draw: half strength lies between the input and the full stretch, and a
// strength of zero (or below, clamped to zero) shows the input exactly.
TEST(StretchFilterDraw, StrengthMixesAndZeroPassesThrough) {
    const std::vector<std::uint8_t> input = pattern_pixels(Pattern::muted);
    DataPtr settings = fast_settings();
    Rig rig(Pattern::muted, settings.get());
    std::vector<std::uint8_t> full;
    for (int frame = 0; frame < settle_frames; ++frame) full = rig.render();
    ASSERT_GT(max_difference(full, input), 8);

    // Frozen, so the three pictures share one lattice.
    obs_data_set_bool(settings.get(), "es_freeze", true);
    rig.update(settings.get());
    full = rig.render();
    obs_data_set_double(settings.get(), "es_strength", 0.5);
    rig.update(settings.get());
    const std::vector<std::uint8_t> half = rig.render();
    for (std::size_t i = 0; i < input.size(); ++i) {
        const int low = std::min(input[i], full[i]);
        const int high = std::max(input[i], full[i]);
        ASSERT_GE(half[i], low - 1) << "byte " << i;
        ASSERT_LE(half[i], high + 1) << "byte " << i;
    }
    EXPECT_GT(max_difference(half, input), 2);

    for (double strength : {0.0, -0.5}) {
        SCOPED_TRACE(strength);
        obs_data_set_double(settings.get(), "es_strength", strength);
        rig.update(settings.get());
        EXPECT_EQ(rig.render(), input);
    }
}

// While the strength is zero nothing is analysed or eased: turned back on, the filter starts from
// the identity lattice.
TEST(StretchFilterDraw, ZeroStrengthStopsTheAnalysis) {
    const std::vector<std::uint8_t> input = pattern_pixels(Pattern::muted);
    DataPtr settings = fast_settings();
    obs_data_set_double(settings.get(), "es_strength", 0.0);
    Rig rig(Pattern::muted, settings.get());
    for (int frame = 0; frame < settle_frames / 2; ++frame) ASSERT_EQ(rig.render(), input);
    obs_data_set_double(settings.get(), "es_strength", 1.0);
    rig.update(settings.get());
    EXPECT_LE(max_difference(rig.render(), input), 1);
}

// ---- host memory -------------------------------------------------------------------------------

// Instances made, drawn, resized and destroyed one after another leave nothing of their own behind.
// The host keeps every effect compiled under a file name until it shuts down (its effect destroy
// leaves those alone), so each instance leaves the same fixed count, however much it drew; the
// harness checks that nothing at all is left after shutdown.
TEST(StretchFilterLifetime, ManyInstancesLeaveNoHostMemory) {
    std::vector<long> left;
    for (int round = 0; round < 20; ++round) {
        DataPtr settings = fast_settings();
        obs_data_set_int(settings.get(), "es_width", 32 + 8 * round);
        {
            Rig rig(round % 2 == 0 ? Pattern::blocks : Pattern::muted, settings.get());
            ASSERT_NE(obs_obj_get_data(rig.filter()), nullptr);
            for (int frame = 0; frame < round % 5; ++frame) rig.render();
            obs_data_set_int(settings.get(), "es_width", 40);
            rig.update(settings.get());
            rig.render();
        }
        left.push_back(qvl::host::settled_allocs());
    }
    // The first rounds settle what the host keeps between instances (the one compiled effect all
    // instances share); after that an instance leaves nothing behind.
    for (std::size_t round = 5; round < left.size(); ++round) EXPECT_EQ(left[round], left[4]) << round;
}

}  // namespace
