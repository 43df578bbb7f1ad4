// Easing of the shown lattice toward the target and packing in the same pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "entropy/entropy_stretch.hpp"
#include "entropy/lattice_pass.hpp"

namespace qvl::entropy {
namespace {

constexpr double nan_time = std::numeric_limits<double>::quiet_NaN();
constexpr double infinite_time = std::numeric_limits<double>::infinity();
constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();

// A profile whose target differs from the identity at the given float positions.
Profile with_offsets(std::initializer_list<std::pair<std::size_t, float>> offsets) {
    // Starts from the default profile, whose target equals its identity `current` (a fresh profile
    // advances by 0 in the packing test). Only the listed float slots of `target` move, and
    // `dirty` is raised so the next advance measures the new distance.
    Profile profile;
    for (const auto& [index, delta] : offsets) profile.target[index] = profile.current[index] + delta;
    profile.dirty = true;
    return profile;
}

// The reference packing of the untouched identity lattice; the tests compare every pass's output
// vector against this.
std::vector<std::uint16_t> packed_identity() {
    std::vector<std::uint16_t> packed;
    pack_lattice(Profile().current, packed);
    return packed;
}

TEST(Easing, RefusedTimeStepChangesNothing) {
    // Zero, negative and non-finite steps are all refused. Plus infinity is refused outright
    // rather than capped, unlike the finite 5.0 s step in the slew test.
    for (const double dt : {0.0, -0.01, -infinite_time, nan_time, infinite_time}) {
        Profile profile = with_offsets({{0, 0.5f}});
        // Five slots of 77 show that a refused step leaves the output alone, including its wrong
        // length, since a successful pack would resize it to `lattice_floats`.
        std::vector<std::uint16_t> packed(5, 77);
        EXPECT_FALSE(profile.advance_and_pack(dt, Config{}, packed)) << dt;
        EXPECT_EQ(packed, std::vector<std::uint16_t>(5, 77));
        EXPECT_FALSE(profile.advance(dt, Config{}));
        // A refused step keeps `dirty` set, so the pending target is measured on the next accepted
        // step instead of being lost.
        EXPECT_TRUE(profile.dirty);
        EXPECT_EQ(profile.current, Profile().current);
        EXPECT_EQ(profile.remaining, 0.0f);
    }
}

TEST(Easing, PackingReportsOnlyChangedContents) {
    Profile profile;
    std::vector<std::uint16_t> packed;
    // The lattice does not move here; the call reports true only because the empty vector had to
    // be filled.
    EXPECT_TRUE(profile.advance_and_pack(1.0 / 60.0, Config{}, packed));
    EXPECT_EQ(packed, packed_identity());
    // Same lattice, already packed: nothing differs, so the call reports false.
    EXPECT_FALSE(profile.advance_and_pack(1.0 / 60.0, Config{}, packed));

    // A wrong length is fixed and reported even when the common prefix already matches.
    for (const std::size_t length : {std::size_t{10}, lattice_floats - 1, lattice_floats + 4}) {
        std::vector<std::uint16_t> wrong = packed;
        wrong.resize(length, 9);
        // Lengths of 10, one short and four long all come back exactly as the identity packing,
        // and each reports a change.
        EXPECT_TRUE(profile.advance_and_pack(0.02, Config{}, wrong)) << length;
        EXPECT_EQ(wrong, packed_identity());
    }

    // One stale value is repacked and reported.
    packed[12345] ^= 1;
    EXPECT_TRUE(profile.advance_and_pack(0.02, Config{}, packed));
    EXPECT_EQ(packed, packed_identity());

    // A new target equal to the shown lattice measures 0 and moves nothing.
    profile.dirty = true;
    // Raising `dirty` without changing `target` measures a distance of 0, so nothing moves,
    // `remaining` stays 0 and `dirty` is cleared.
    EXPECT_FALSE(profile.advance(0.05, Config{}));
    EXPECT_EQ(profile.remaining, 0.0f);
    EXPECT_FALSE(profile.dirty);
}

TEST(Easing, OneStepMovesByTheSlewBoundWhenItIsSmaller) {
    // 1 - e^(-0.1 / 1.5) = 0.064 exceeds 0.25 * 0.1 / 0.5 = 0.05, so k = 0.05.
    Profile profile = with_offsets({{4, 0.5f}});
    std::vector<std::uint16_t> packed;
    // Slot 4 is entry 1's red channel, which starts at 1/32 on the identity lattice, so the test
    // checks the difference from that start rather than an absolute value.
    EXPECT_TRUE(profile.advance_and_pack(0.1, Config{}, packed));
    EXPECT_FLOAT_EQ(profile.current[4] - Profile().current[4], 0.025f);
    EXPECT_FLOAT_EQ(profile.remaining, 0.475f);
    EXPECT_FALSE(profile.dirty);
    // The packed slot holds the code of the moved value, so packing sees this step's result, not
    // the previous one.
    EXPECT_EQ(packed[4], pack_value(profile.current[4]));

    // dt above 0.1 s acts as 0.1 s.
    Profile capped = with_offsets({{4, 0.5f}});
    // 5.0 s is clamped to the same 0.1 s step as above, so both profiles land on identical floats.
    EXPECT_TRUE(capped.advance(5.0, Config{}));
    EXPECT_EQ(capped.current, profile.current);
}

TEST(Easing, TimeConstantBindsWhenSlewIsLoose) {
    Config config;
    config.slew = 100.0f;
    Profile profile = with_offsets({{0, 0.5f}});
    // With slew 100 the slew bound is 100 * 0.05 / 0.5 = 10, far above 1 - e^(-0.05 / 1.5) ≈
    // 0.0328, so the time constant sets the fraction.
    ASSERT_TRUE(profile.advance(0.05, config));
    // Slot 0 starts at 0, so the value itself is 0.5 times the fraction; expm1 keeps that small
    // fraction precise.
    EXPECT_NEAR(profile.current[0], 0.5 * -std::expm1(-0.05 / 1.5), 1e-7);
}

TEST(Easing, FloorsApplyToTinyZeroAndNonNumberSettings) {
    struct Case {
        const char* name;
        float seconds, slew;
        float reference_seconds, reference_slew;
    };
    // Each bad setting is paired with the floor it should fall back to: seconds at or below 0, or
    // NaN, act as 0.05; slew at or below 0, or NaN, acts as 0.001.
    const Case cases[] = {
        {"seconds 0", 0.0f, 100.0f, 0.05f, 100.0f},        {"seconds negative", -3.0f, 100.0f, 0.05f, 100.0f},
        {"seconds NaN", nan_value, 100.0f, 0.05f, 100.0f}, {"slew 0", 0.05f, 0.0f, 0.05f, 0.001f},
        {"slew NaN", 0.05f, nan_value, 0.05f, 0.001f},     {"both NaN", nan_value, nan_value, 0.05f, 0.001f},
    };
    for (const Case& c : cases) {
        Config config, reference;
        config.seconds = c.seconds;
        config.slew = c.slew;
        reference.seconds = c.reference_seconds;
        reference.slew = c.reference_slew;
        Profile profile = with_offsets({{0, 0.5f}, {9, 0.25f}});
        Profile expected = with_offsets({{0, 0.5f}, {9, 0.25f}});
        std::vector<std::uint16_t> packed, expected_packed;
        EXPECT_TRUE(profile.advance_and_pack(0.05, config, packed)) << c.name;
        expected.advance_and_pack(0.05, reference, expected_packed);
        // The floors are doubles, the reference settings their nearest floats.
        EXPECT_NEAR(profile.current[0], expected.current[0], 1e-9f) << c.name;
        EXPECT_NEAR(profile.current[9], expected.current[9], 1e-9f) << c.name;
        EXPECT_NEAR(profile.remaining, expected.remaining, 1e-7f) << c.name;
        EXPECT_EQ(packed, expected_packed) << c.name;
        // A positive value proves that even the floored settings make progress instead of
        // freezing.
        EXPECT_GT(profile.current[0], 0.0f) << c.name;
    }

    // The slew floor alone: 0.001 * 0.1 / 0.5 = 0.0002 of the distance.
    Config stuck;
    stuck.slew = nan_value;
    Profile profile = with_offsets({{0, 0.5f}});
    ASSERT_TRUE(profile.advance(0.1, stuck));
    // The time fraction 1 - e^(-0.1 / 1.5) ≈ 0.064 is far above 0.0002, so the slew floor binds
    // and 0.5 * 0.0002 = 0.0001.
    EXPECT_NEAR(profile.current[0], 0.0001f, 1e-9f);
}

TEST(Easing, AllValuesMoveByOneCommonFraction) {
    Config config;
    config.slew = 100.0f;
    // Slot 4002 is entry 1000's blue channel; it moves downward, which tests a negative offset.
    Profile profile = with_offsets({{0, 0.5f}, {6, 0.2f}, {4 * 1000 + 2, -0.4f}});
    const Profile start = profile;
    ASSERT_TRUE(profile.advance(0.03, config));
    const double a = (profile.current[0] - start.current[0]) / 0.5;
    const double b = (profile.current[6] - start.current[6]) / 0.2;
    const double c = (profile.current[4002] - start.current[4002]) / -0.4;
    EXPECT_GT(a, 0.0);
    EXPECT_NEAR(a, b, 1e-6);
    EXPECT_NEAR(a, c, 1e-6);
    // Slot 3 is entry 0's alpha; with no offset it stays at the identity's 1.0.
    EXPECT_EQ(profile.current[3], 1.0f);
}

TEST(Easing, ConvergesWithoutOvershootAndStopsReportingChange) {
    Config config;
    config.seconds = 0.2f;
    config.slew = 0.5f;
    Profile profile = with_offsets({{0, 0.9f}, {5, 0.3f}, {128, -0.3f}});
    std::vector<std::uint16_t> packed;
    const double dt = 1.0 / 30.0;
    // With slew 0.5 per second, one step moves at most 0.5 / 30 ≈ 0.0167, so the 0.9 offset is
    // slew-bound for well over ten steps before the time constant takes over.
    const int steps = 600;  // 20 s, a hundred time constants
    int last_change = -1;
    for (int step = 0; step < steps; ++step) {
        const std::vector<float> before = profile.current;
        if (profile.advance_and_pack(dt, config, packed)) last_change = step;
        for (const std::size_t i : {std::size_t{0}, std::size_t{5}, std::size_t{128}}) {
            const float goal = profile.target[i];
            // Never past the target, never faster than the slew bound.
            ASSERT_LE(std::fabs(goal - profile.current[i]), std::fabs(goal - before[i]));
            // The target stays on the same side before and after each step, so no value crosses
            // it.
            ASSERT_EQ(goal >= before[i], goal >= profile.current[i]);
            ASSERT_LE(std::fabs(profile.current[i] - before[i]), 0.5 * dt + 1e-6);
        }
    }
    EXPECT_GT(last_change, 10);
    // Changes stop being reported well before the last step, so a settled lattice stops repacking.
    EXPECT_LT(last_change, steps / 2);
    std::vector<std::uint16_t> expected;
    pack_lattice(profile.target, expected);
    // Single precision settles a hair short of the target, so a value on a rounding edge may pack one lower.
    for (std::size_t i = 0; i < packed.size(); ++i) ASSERT_LE(std::abs(int{packed[i]} - int{expected[i]}), 1) << i;
    // Once settled, a further pass neither moves the floats enough to change a code nor reports a
    // change.
    EXPECT_FALSE(profile.advance_and_pack(dt, config, packed));
}

TEST(EasingPass, EveryVectorWidthMatchesTheScalarPassBitForBit) {
    // An odd length exercises every tail; odd values exercise the packing edge cases.
    const std::size_t count = 1000 + 13;
    std::vector<float> now(count), goal(count);
    std::vector<std::uint16_t> out(count);
    const float odd[] = {nan_value,
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         -0.25f,
                         1.75f,
                         0.0f,
                         1.0f,
                         0.5f};
    for (std::size_t i = 0; i < count; ++i) {
        // `now` spans 0..1 in steps of 0.01 and `goal` spans 0..1 in steps of 1/88; the output is
        // seeded with i * 977 truncated to 16 bits, so most slots start out stale.
        now[i] = static_cast<float>((i * 37) % 101) / 100.0f;
        goal[i] = static_cast<float>((i * 53) % 89) / 88.0f;
        out[i] = static_cast<std::uint16_t>(i * 977);
        // Every 97th `now` and every 89th `goal` takes one of the edge values: NaN, the
        // infinities, out-of-range values and the exact ends.
        if (i % 97 == 5) now[i] = odd[(i / 97) % 8];
        if (i % 89 == 7) goal[i] = odd[(i / 89 + 3) % 8];
    }
    // A byte comparison, because NaN never equals itself under `==` and a sign of zero must match
    // as well.
    const auto bits_equal = [](const std::vector<float>& a, const std::vector<float>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
    };

    std::vector<float> scalar_now = now;
    std::vector<std::uint16_t> scalar_out = out;
    const detail::PassResult scalar = detail::ease_and_pack_pass(detail::PassWidth::scalar, scalar_now.data(),
                                                                 goal.data(), scalar_out.data(), count, 0.37f);
    EXPECT_NE(scalar.differs, 0u);
    EXPECT_GT(scalar.largest, 0.0f);
    for (const auto width : {detail::PassWidth::sse2, detail::PassWidth::avx2}) {
        // A width the CPU cannot run is skipped, so on such machines only the scalar pass is
        // checked.
        if (!detail::pass_width_available(width)) continue;
        std::vector<float> wide_now = now;
        std::vector<std::uint16_t> wide_out = out;
        const detail::PassResult wide =
            detail::ease_and_pack_pass(width, wide_now.data(), goal.data(), wide_out.data(), count, 0.37f);
        EXPECT_TRUE(bits_equal(wide_now, scalar_now)) << static_cast<int>(width);
        EXPECT_EQ(wide_out, scalar_out) << static_cast<int>(width);
        EXPECT_EQ(wide.largest, scalar.largest) << static_cast<int>(width);
        EXPECT_NE(wide.differs, 0u) << static_cast<int>(width);
        // Packing the same values again changes nothing.
        const detail::PassResult again =
            detail::ease_and_pack_pass(width, wide_now.data(), goal.data(), wide_out.data(), count, 0.0f);
        EXPECT_EQ(again.differs, 0u) << static_cast<int>(width);
        EXPECT_EQ(wide_out, scalar_out) << static_cast<int>(width);
    }
}

}  // namespace
}  // namespace qvl::entropy
