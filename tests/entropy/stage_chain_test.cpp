// Stage chain: RGB, Brightness and Contrast stages, their amounts and the six orders.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "entropy/entropy_stretch.hpp"

namespace qvl::entropy {
namespace {

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();

// Rec. 709 luma weights; the hue test measures the tone stages' target luma with these.
float luma_of(const Color& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }

// A profile with hand-set statistics: a non-trivial stretch, bent curves, a midtone and a brightness factor.
Profile shaped_profile() {
    Profile p;
    p.sample_count = 500;
    p.mean = {0.45f, 0.5f, 0.35f};
    p.stretch = {{{1.3, -0.2, 0.05}, {0.1, 0.9, 0.15}, {-0.05, 0.25, 1.2}}};
    // Each curve has 65 knots, 0..64, with its own shape per channel and for luma, so every stage
    // and every channel changes colours differently.
    for (int k = 0; k <= 64; ++k) {
        const double x = k / 64.0;
        p.channel_curves[0][k] = static_cast<float>(std::pow(x, 0.7));
        p.channel_curves[1][k] = static_cast<float>(x * x);
        p.channel_curves[2][k] = static_cast<float>(0.5 - 0.5 * std::cos(3.14159265358979 * x));
        p.luma_curve[k] = static_cast<float>(std::pow(x, 0.6));
    }
    // The last knots are forced to exactly 1, because float pow and the truncated pi in the cosine
    // need not reach 1.
    p.channel_curves[0][64] = p.channel_curves[1][64] = p.channel_curves[2][64] = p.luma_curve[64] = 1.0f;
    p.midtone = 0.4f;
    p.brightness_power = 1.8f;
    p.tonal_range_ok = true;
    return p;
}

// Sets `chains`, so the three amounts and `chain_order` take effect; one amount of 1 with the
// others 0 isolates a single stage.
Config chained(float rgb, float brightness, float contrast, std::int32_t order = 0) {
    Config config;
    config.chains = true;
    config.rgb_amount = rgb;
    config.brightness_amount = brightness;
    config.contrast_amount = contrast;
    config.chain_order = order;
    return config;
}

const Color test_colors[] = {
    {0.9f, 0.5f, 0.1f}, {0.2f, 0.3f, 0.8f},   {0.0f, 0.0f, 0.0f},  {1.0f, 1.0f, 1.0f},
    {0.4f, 0.4f, 0.4f}, {0.05f, 0.95f, 0.6f}, {0.7f, 0.1f, 0.75f},
};

enum Stage { rgb, brightness, contrast };

Color one_stage(const Profile& p, Stage stage, const Color& x) {
    switch (stage) {
        case rgb:
            return p.target_color(x, chained(1, 0, 0));
        case brightness:
            return p.target_color(x, chained(0, 1, 0));
        case contrast:
            return p.target_color(x, chained(0, 0, 1));
    }
    return x;
}

TEST(StageChain, FewSamplesReturnTheInputWhateverTheSettings) {
    Profile p = shaped_profile();
    // With 15 samples the profile is treated as too thin, and `target_color` returns its input
    // untouched, even values outside 0..1; the 500 samples of `shaped_profile` are enough.
    p.sample_count = 15;
    Config off;
    const Config configs[] = {off, chained(1, 1, 1), chained(0.5f, 2, 0.3f, 4)};
    for (const Config& config : configs) {
        for (const Color in : {Color{0.3f, 0.6f, 0.9f}, Color{1.5f, -0.5f, 0.2f}}) {
            EXPECT_EQ(p.target_color(in, config), in);
        }
    }
}

TEST(StageChain, RgbStageAloneIgnoresAmountsWithChainsOffAndMatchesFullAmount) {
    const Profile p = shaped_profile();
    Config off_plain;
    Config off_odd;
    // With `chains` off, odd amounts and an order are set, and the result still equals the plain
    // default.
    off_odd.rgb_amount = 0.0f;
    off_odd.brightness_amount = 1.0f;
    off_odd.contrast_amount = 1.0f;
    off_odd.chain_order = 3;
    for (const Color& in : test_colors) {
        const Color expected = p.target_color(in, off_plain);
        EXPECT_EQ(p.target_color(in, off_odd), expected);
        for (std::int32_t order = 0; order < 6; ++order) {
            EXPECT_EQ(p.target_color(in, chained(1, 0, 0, order)), expected) << order;
            // Amount 3 acts as 1 and a negative brightness amount skips that stage, so every order
            // gives the plain RGB result.
            EXPECT_EQ(p.target_color(in, chained(3, -1, 0, order)), expected) << order;
        }
        for (int c = 0; c < 3; ++c) {
            EXPECT_GE(expected[c], 0.0f);
            EXPECT_LE(expected[c], 1.0f);
        }
    }
    // The stretch pulls the mean colour to itself; allocation 0 leaves it there.
    Config no_allocation;
    no_allocation.allocation = 0.0f;
    // Allocation 0 maps the stretched mean back onto the mean itself, within 1e-6 per channel.
    const Color at_mean = p.target_color(p.mean, no_allocation);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(at_mean[c], p.mean[c], 1e-6f);
    // Allocation 1 on a value stretched to exactly 1 reads the curve's last knot.
    Profile flat = shaped_profile();
    flat.stretch = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    Config full;
    full.allocation = 1.0f;
    // An identity stretch leaves white at 1; with allocation 1, each channel curve's last knot of
    // 1 is read.
    const Color white = flat.target_color({1.0f, 1.0f, 1.0f}, full);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(white[c], 1.0f, 1e-6f);
}

TEST(StageChain, ZeroOrNonNumberAmountsSkipEveryStage) {
    const Profile p = shaped_profile();
    const Color outside = {1.5f, -0.2f, 0.5f};
    // Zero, negative and NaN amounts all skip their stage. With all three skipped, even an
    // out-of-range colour comes back unclamped.
    const Config configs[] = {chained(0, 0, 0), chained(-1, -1, -1, 2), chained(nan_value, nan_value, nan_value, 5)};
    for (const Config& config : configs) {
        EXPECT_EQ(p.target_color(outside, config), outside);
        for (const Color& in : test_colors) EXPECT_EQ(p.target_color(in, config), in);
    }
    // A non-number amount skips only its own stage.
    for (const Color& in : test_colors) {
        // A NaN brightness amount behaves like 0, leaving the RGB stage's result alone.
        EXPECT_EQ(p.target_color(in, chained(1, nan_value, 0)), p.target_color(in, chained(1, 0, 0)));
        // A NaN contrast amount leaves only the brightness stage, even under order 1.
        EXPECT_EQ(p.target_color(in, chained(0, 1, nan_value, 1)), one_stage(p, brightness, in));
    }
}

TEST(StageChain, SixOrdersComposeTheStages) {
    const Profile p = shaped_profile();
    const struct {
        std::int32_t chain_order;
        Stage first, second, third;
    } orders[] = {
        {0, rgb, contrast, brightness},       {1, rgb, brightness, contrast},  {2, contrast, rgb, brightness},
        {3, contrast, brightness, rgb},       {4, brightness, rgb, contrast},  {5, brightness, contrast, rgb},
        {6, rgb, contrast, brightness},       {-1, rgb, contrast, brightness}, {INT_MAX, rgb, contrast, brightness},
        {INT_MIN, rgb, contrast, brightness},
    };
    // `chain_order` 0..5 picks one of the six stage orders. Values outside that range, including
    // 6, -1, INT_MAX and INT_MIN, fall back to order 0: RGB, contrast, brightness.
    for (const auto& o : orders) {
        for (const Color& in : test_colors) {
            const Color expected = one_stage(p, o.third, one_stage(p, o.second, one_stage(p, o.first, in)));
            EXPECT_EQ(p.target_color(in, chained(1, 1, 1, o.chain_order)), expected) << o.chain_order;
            // Amounts above 1 (2, 5, 1.5) act as 1, so they compose to the same result as full
            // amounts.
            EXPECT_EQ(p.target_color(in, chained(2, 5, 1.5f, o.chain_order)), expected) << o.chain_order;
        }
    }
    // The orders really differ.
    const Color in = {0.9f, 0.5f, 0.1f};
    EXPECT_NE(p.target_color(in, chained(1, 1, 1, 0)), p.target_color(in, chained(1, 1, 1, 3)));
}

TEST(StageChain, PartialAmountMixesHalfwayAndFullAmountIsExact) {
    const Profile p = shaped_profile();
    const struct {
        Stage stage;
        Config half, full, doubled;
    } stages[] = {
        {rgb, chained(0.5f, 0, 0), chained(1, 0, 0), chained(2, 0, 0)},
        {brightness, chained(0, 0.5f, 0), chained(0, 1, 0), chained(0, 2, 0)},
        {contrast, chained(0, 0, 0.5f), chained(0, 0, 1), chained(0, 0, 2)},
    };
    for (const auto& s : stages) {
        for (const Color& in : test_colors) {
            const Color full = p.target_color(in, s.full);
            // Amount 2 behaves exactly like 1.
            EXPECT_EQ(p.target_color(in, s.doubled), full);
            const Color half = p.target_color(in, s.half);
            // Half an amount gives the midpoint of the input and the full-amount result, channel
            // by channel.
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(half[c], 0.5f * (in[c] + full[c]), 1e-6f) << s.stage;
        }
    }
    // Every stage changes the saturated test colour, so the checks above are not vacuous.
    const Color in = {0.9f, 0.5f, 0.1f};
    EXPECT_NE(one_stage(p, rgb, in), in);
    EXPECT_NE(one_stage(p, brightness, in), in);
    EXPECT_NE(one_stage(p, contrast, in), in);
}

TEST(StageChain, BrightnessAndContrastHaveTheirOwnSkipTests) {
    Profile p = shaped_profile();
    p.brightness_power = 1.0f;
    // A brightness power of 1 skips the brightness stage, and `tonal_range_ok` false skips
    // contrast, so only the RGB stage acts in any order.
    p.tonal_range_ok = false;
    for (const Color& in : test_colors) {
        EXPECT_EQ(p.target_color(in, chained(0, 1, 1)), in);
        for (std::int32_t order = 0; order < 6; ++order) {
            EXPECT_EQ(p.target_color(in, chained(1, 1, 1, order)), one_stage(p, rgb, in));
        }
    }
}

TEST(StageChain, BrightnessMovesTheMedianGreyToTheReference) {
    // Median 0.3, reference 0.5: p = (0.7 * 0.5) / (0.5 * 0.3).
    Profile p = shaped_profile();
    // The grey map is y → p * y / ((p - 1) * y + 1). At 0.3 with p = 7/3, that is 0.7 / 1.4 = 0.5,
    // and 0 and 1 stay fixed.
    p.brightness_power = 0.35f / 0.15f;
    const struct { float in, out; } greys[] = {{0.0f, 0.0f}, {0.3f, 0.5f}, {1.0f, 1.0f}};
    for (const auto& g : greys) {
        const Color out = one_stage(p, brightness, {g.in, g.in, g.in});
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], g.out, 2e-6f) << g.in;
    }
}

TEST(StageChain, ContrastKeepsMidtoneAndEnds) {
    const Profile p = shaped_profile();
    // Contrast fixes black, white and the profile's 0.4 midtone.
    for (const float grey : {0.0f, p.midtone, 1.0f}) {
        const Color out = one_stage(p, contrast, {grey, grey, grey});
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], grey, 2e-6f) << grey;
    }
    // A straight luma curve leaves greys where they are; the bent one moves a grey below the midtone.
    Profile straight = shaped_profile();
    for (int k = 0; k <= 64; ++k) straight.luma_curve[k] = static_cast<float>(k) / 64.0f;
    const Color bent = one_stage(p, contrast, {0.2f, 0.2f, 0.2f});
    const Color same = one_stage(straight, contrast, {0.2f, 0.2f, 0.2f});
    EXPECT_NEAR(same[0], 0.2f, 1e-6f);
    // The bent luma curve, pow(x, 0.6), lifts a 0.2 grey by more than 0.01 over the straight
    // curve's result.
    EXPECT_GT(bent[0], same[0] + 0.01f);
}

TEST(StageChain, ToneKeepsHueByOneCommonShrinkFactor) {
    Profile p = shaped_profile();
    p.brightness_power = 4.0f;
    const Color in = {0.9f, 0.5f, 0.1f};
    const Color out = one_stage(p, brightness, in);
    const float y_in = luma_of(in);
    // Input luma is 0.2126 * 0.9 + 0.7152 * 0.5 + 0.0722 * 0.1 ≈ 0.556, so t ≈ 2.225 / 2.668 ≈
    // 0.834. Red's offset of ≈ 0.344 would overshoot 1, so all offsets shrink by ≈ 0.166 / 0.344 ≈
    // 0.48.
    const float t = 4.0f * y_in / (3.0f * y_in + 1.0f);
    // Red reaches 1; the three offsets from luma shrink by the same factor, which per-channel clipping would
    // not do, and the new luma is the target.
    EXPECT_NEAR(out[0], 1.0f, 1e-6f);
    EXPECT_NEAR(luma_of(out), t, 2e-6f);
    const float shrink = (out[0] - t) / (in[0] - y_in);
    EXPECT_LT(shrink, 1.0f);
    // The tolerance is looser than for luma because dividing by the small offsets magnifies float
    // error.
    EXPECT_NEAR((out[1] - t) / (in[1] - y_in), shrink, 1e-4f);
    EXPECT_NEAR((out[2] - t) / (in[2] - y_in), shrink, 1e-4f);
}

TEST(StageChain, NonNumberChannelsNeverReachACurveAsAnIndex) {
    // A full-amount stage clamps its result, so the colour leaves the chain inside 0..1.
    const Profile p = shaped_profile();
    const Config configs[] = {Config{}, chained(1, 1, 1), chained(1, 1, 1, 5), chained(0, 1, 1, 2)};
    for (const Config& config : configs) {
        // NaN red and blue come out within 0..1 with chains off, with all stages at full amount in
        // two orders, and with only brightness and contrast active.
        const Color out = p.target_color({nan_value, 0.5f, nan_value}, config);
        for (int c = 0; c < 3; ++c) {
            EXPECT_TRUE(out[c] >= 0.0f && out[c] <= 1.0f) << out[c];
        }
    }
}

}  // namespace
}  // namespace qvl::entropy
