// Colour lattice: identity, packing and texture layout, lookup, reset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "entropy/entropy_stretch.hpp"

namespace qvl::entropy {
namespace {

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// Knot i lies at i / 32, and its code is round-half-up of (i / 32) * 65535 = 2047.96875 * i. For i
// ≤ 16 the fraction left is at least 0.5, so the code rounds up to 2048 * i; above 16 it rounds
// down. For example, knot 17 gives 34815.47 → 34815.
std::uint16_t packed_knot(int i) { return static_cast<std::uint16_t>(i <= 16 ? 2048 * i : 2048 * i - 1); }

TEST(PackedLattice, IdentityPacksKnotsToExactCodesInTextureLayout) {
    const Profile profile;
    ASSERT_EQ(profile.current.size(), lattice_floats);
    std::vector<std::uint16_t> packed;
    pack_lattice(profile.current, packed);
    ASSERT_EQ(packed.size(), lattice_floats);
    // The texture holds exactly one RGBA16 texel per lattice entry, so a row is `packed_width`
    // texels of 4 * 2 bytes.
    EXPECT_EQ(packed_width * packed_height, static_cast<int>(lattice_entries));
    EXPECT_EQ(packed_row_bytes, packed_width * 4 * sizeof(std::uint16_t));

    for (int g = 0; g < lattice_knots; ++g) {
        for (int b = 0; b < lattice_knots; ++b) {
            for (int r = 0; r < lattice_knots; ++r) {
                // Each entry takes four consecutive codes, red, green and blue first; the identity
                // alpha packs to 65535.
                const std::uint16_t* texel = &packed[4 * lattice_index(r, g, b)];
                ASSERT_EQ(texel[0], packed_knot(r));
                ASSERT_EQ(texel[1], packed_knot(g));
                ASSERT_EQ(texel[2], packed_knot(b));
                ASSERT_EQ(texel[3], 65535);
            }
        }
    }

    // Knots (R 3, G 7, B 11) sit in texture row 7, column 11 * 33 + 3.
    const int red = 3, green = 7, blue = 11;
    std::uint16_t texel[4];
    // The byte offset reads the texel straight out of the texture rows. Green selects the row, and
    // blue * 33 + red selects the column, so red varies fastest.
    std::memcpy(texel,
                reinterpret_cast<const std::uint8_t*>(packed.data()) + green * packed_row_bytes +
                    (blue * 33 + red) * 4 * sizeof(std::uint16_t),
                sizeof(texel));
    EXPECT_EQ(texel[0], 2048 * red);
    EXPECT_EQ(texel[1], 2048 * green);
    EXPECT_EQ(texel[2], 2048 * blue);
    EXPECT_EQ(texel[3], 65535);
    EXPECT_EQ(packed_knot(32), 65535);
    EXPECT_EQ(packed_knot(17), 34815);
}

TEST(PackedLattice, PackValueIsHalfUpAndSafeForEveryInput) {
    const struct {
        float value;
        std::uint16_t packed;
    } cases[] = {
        {0.0f, 0},     {0.5f, 32768},  {1.0f, 65535},  {1.0f / 65535.0f, 1}, {-0.25f, 0},    {-1e-9f, 0},
        {1.5f, 65535}, {1e30f, 65535}, {nan_value, 0}, {infinity, 0},        {-infinity, 0}, {-nan_value, 0},
    };
    // Rounding is half-up (0.5 → 32768, 1/65535 → 1), and finite values are clamped to 0..65535.
    // NaN and both infinities give 0; even +inf gives 0, while 1e30 gives 65535.
    for (const auto& c : cases) EXPECT_EQ(pack_value(c.value), c.packed) << c.value;
}

TEST(LatticeLookup, ClampsChannelsAndInterpolatesCurrent) {
    const Profile profile;
    const struct {
        Color in;
        Color out;
    } cases[] = {
        {{1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}},
        {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
        {{0.5f, 0.25f, 2.0f}, {0.5f, 0.25f, 1.0f}},
        {{-0.3f, 0.7f, 0.1f}, {0.0f, 0.7f, 0.1f}},
        {{nan_value, 0.3f, -nan_value}, {0.0f, 0.3f, 0.0f}},
        {{infinity, -infinity, 0.9f}, {1.0f, 0.0f, 0.9f}},
    };
    for (const auto& c : cases) {
        // On the identity lattice, a lookup returns the clamped input. NaN becomes 0 and +inf
        // becomes 1, which differs from `pack_value`'s handling of +inf.
        const Color out = profile.apply(c.in);
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(out[ch], c.out[ch], 1e-6f) << c.in[0] << " " << ch;
    }

    // The lookup reads `current` (not `target`) and reaches the last knot, never beyond it.
    Profile moved;
    // Only the corner entry (32, 32, 32) of `current` is changed. `target` keeps the identity, so
    // the results show which of the two arrays the lookup reads.
    float* last = &moved.current[4 * lattice_index(32, 32, 32)];
    last[0] = 0.25f;
    last[1] = 0.5f;
    last[2] = 0.75f;
    EXPECT_EQ(moved.apply({1.0f, 1.0f, 1.0f}), (Color{0.25f, 0.5f, 0.75f}));
    // Inputs past 1, including +inf, clamp to the last knot and return its value exactly.
    EXPECT_EQ(moved.apply({2.0f, 5.0f, infinity}), (Color{0.25f, 0.5f, 0.75f}));
    // Halfway between knots 31 and 32 along red only.
    const Color half = moved.apply({31.5f / 32.0f, 1.0f, 1.0f});
    EXPECT_NEAR(half[0], 0.5f * (31.0f / 32.0f) + 0.5f * 0.25f, 1e-6f);
}

TEST(ProfileReset, RestoresIdentityAndClearsStatisticsButKeepsSamples) {
    Profile profile;
    profile.samples.resize(7);
    profile.current[100] = 0.125f;
    profile.target[200] = 0.875f;
    profile.remaining = 0.5f;
    profile.dirty = true;
    profile.sample_count = 99;
    profile.stretch[0][0] = 2.0;
    profile.covariance[1][2] = 0.1;
    profile.channel_curves[2][64] = 1.0f;
    profile.luma_curve[3] = 0.2f;
    profile.midtone = 0.3f;
    profile.brightness_power = 2.0f;
    profile.tonal_range_ok = true;
    profile.mean = {0.1f, 0.2f, 0.3f};

    // Every statistic is set to a non-default value first, so each expectation below shows the
    // reset itself restoring it.
    profile.reset();
    const Profile fresh;
    EXPECT_EQ(profile.current, fresh.current);
    EXPECT_EQ(profile.target, fresh.current);
    // The sample buffer keeps its size across a reset, while `sample_count` returns to 0.
    EXPECT_EQ(profile.samples.size(), 7u);
    EXPECT_EQ(profile.remaining, 0.0f);
    EXPECT_FALSE(profile.dirty);
    EXPECT_EQ(profile.sample_count, 0u);
    EXPECT_EQ(profile.stretch, Matrix3{});
    EXPECT_EQ(profile.covariance, Matrix3{});
    EXPECT_EQ(profile.channel_curves, fresh.channel_curves);
    EXPECT_EQ(profile.luma_curve, fresh.luma_curve);
    EXPECT_EQ(profile.midtone, 0.5f);
    EXPECT_EQ(profile.brightness_power, 1.0f);
    EXPECT_FALSE(profile.tonal_range_ok);
    EXPECT_EQ(profile.mean, Color{});
    // A default profile's channel curves hold 0 at the last knot, so the reset curves are not an
    // identity ramp.
    EXPECT_EQ(fresh.channel_curves[0][64], 0.0f);
}

}  // namespace
}  // namespace qvl::entropy
