// Lattice analysis: acceptance, sample reading, tile weights, stretch matrix, curves, luma statistics and
// the target fill.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "entropy/entropy_stretch.hpp"
#include "tests/support/frames.hpp"

namespace qvl::entropy {
namespace {

using test::Frame;

// Fed into settings and chain amounts to check that a non-number falls back to a floor or makes
// the chain skip a stage rather than spreading through the results.
constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
// Row-major unit matrix, compared exactly against the stretch when decorrelation is zero and
// approximately when the channels are independent.
const Matrix3 identity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// All four bytes start at zero, so every cell has alpha 0 and counts as invalid until put writes
// it. The padding is passed on to the Frame so tests can read through a stride wider than the row.
Frame image(std::uint32_t width, std::uint32_t height, std::size_t padding = 0) {
    Frame frame(PixelFormat::rgba, width, height, padding);
    frame.fill_packed(0, 0, 0, 0);
    return frame;
}

// Bytes are written in R, G, B, A order; the default alpha 255 makes the cell opaque and valid.
void put(Frame& frame, std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b,
         std::uint8_t a = 255) {
    std::uint8_t* p = frame.pixel(x, y);
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = a;
}

// A correlated, partly noisy, partly smooth image with premultiplied colour under the given alpha.
Frame textured(std::uint32_t width, std::uint32_t height, std::uint8_t alpha = 255) {
    // Fixed seed and local state, so every call with the same size yields the same pixels and runs
    // can be compared exactly.
    Frame frame = image(width, height);
    std::uint32_t state = 12345;
    const auto next = [&state] {
        // Linear congruential step; the top byte is returned, giving values 0..255.
        state = state * 1664525u + 1013904223u;
        return (state >> 24) & 0xFF;
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Checks whole 8 x 8 blocks: blocks where (x / 8 + y / 8) is a multiple of 3 get
            // smooth ramps, the rest get noise, so tiles differ in entropy and variance.
            const bool smooth = ((x / 8) + (y / 8)) % 3 == 0;
            // Horizontal ramp in smooth blocks, e.g. x = 0 gives 0 and x = width - 1 gives just
            // under 255; noise elsewhere.
            const std::uint32_t base = smooth ? (x * 255) / width : next();
            // Green follows base with weight 3/4 plus noise, which correlates the channels; the
            // largest value is (765 + 255) / 4 = 255, so it fits a byte.
            const std::uint32_t g = (3 * base + next()) / 4;
            // Blue is a vertical ramp in smooth blocks, otherwise a mix of base and twice the
            // noise, again at most 255.
            const std::uint32_t b = smooth ? (y * 255) / height : (base + 2 * next()) / 3;
            // Premultiplying by alpha keeps every channel at or below alpha, e.g. alpha 127 caps
            // channels at 127.
            put(frame, x, y, static_cast<std::uint8_t>(base * alpha / 255), static_cast<std::uint8_t>(g * alpha / 255),
                static_cast<std::uint8_t>(b * alpha / 255), alpha);
        }
    }
    return frame;
}

// Analyses plane 0 from its first row with the frame's own width, height and byte stride.
bool run(Profile& profile, Frame& frame, const Config& config = Config{}) {
    return profile.analyze(frame.planes[0].row(0), static_cast<std::int32_t>(frame.width),
                           static_cast<std::int32_t>(frame.height), frame.planes[0].stride, config);
}

// Turns the chain on and sets its three stage amounts; the other settings keep their defaults.
Config chained(float rgb, float brightness, float contrast) {
    Config config;
    config.chains = true;
    config.rgb_amount = rgb;
    config.brightness_amount = brightness;
    config.contrast_amount = contrast;
    return config;
}

// The lattice holds four floats per knot: three colour channels that must lie in [0, 1] and a
// fourth that is exactly 1.
void expect_lattice_in_range(const std::vector<float>& lattice) {
    ASSERT_EQ(lattice.size(), lattice_floats);
    for (std::size_t i = 0; i < lattice.size(); i += 4) {
        for (int c = 0; c < 3; ++c) ASSERT_TRUE(lattice[i + c] >= 0.0f && lattice[i + c] <= 1.0f) << i + c;
        ASSERT_EQ(lattice[i + 3], 1.0f) << i;
    }
}

// Each case runs on a copy of an analysed and advanced profile, so any change to its state can be
// measured against base.
TEST(AnalyzeAcceptance, RefusalsTooFewCellsAndAcceptanceLeaveTheirState) {
    Frame base_image = textured(16, 16);
    Profile base;
    ASSERT_TRUE(run(base, base_image));
    base.advance(0.05, Config{});  // clears dirty, moves current

    // One side of 513 is refused, while the same 513-wide frame read as 512 wide with its real
    // stride is accepted, so 512 is the largest side allowed.
    Frame big(PixelFormat::rgba, 513, 2);
    big.fill_packed(10, 20, 30, 255);
    Frame tall(PixelFormat::rgba, 2, 513);
    tall.fill_packed(10, 20, 30, 255);
    Frame one = image(1, 1);
    put(one, 0, 0, 10, 20, 30);
    Frame translucent = textured(8, 8, 127);
    Frame opaque_enough = textured(8, 8, 128);
    // Zeroes alpha from cell index valid onward in row-major order, leaving exactly valid opaque
    // cells.
    const auto with_valid = [](int valid) {
        Frame frame = textured(8, 8);
        for (int i = valid; i < 64; ++i) frame.pixel(i % 8, i / 8)[3] = 0;
        return frame;
    };
    Frame fifteen = with_valid(15);
    Frame sixteen = with_valid(16);

    enum class Outcome { refused, too_few, accepted };
    struct Case {
        const char* name;
        Frame* frame;
        std::int32_t width, height;
        // Added to the real stride; -1 gives a stride one byte shorter than a row of width * 4
        // bytes, which analyze must refuse.
        std::int64_t stride_change;
        bool null_data;
        Outcome outcome;
        // Number of valid cells the profile should record after the call.
        std::uint64_t sample_count;
    };
    // The threshold cases fix the limits: 15 valid cells are too few and 16 are enough, alpha 127
    // is invalid and alpha 128 is valid.
    const Case cases[] = {
        {"width 0", &opaque_enough, 0, 8, 0, false, Outcome::refused, 0},
        {"negative height", &opaque_enough, 8, -1, 0, false, Outcome::refused, 0},
        {"width 513", &big, 513, 2, 0, false, Outcome::refused, 0},
        {"height 513", &tall, 2, 513, 0, false, Outcome::refused, 0},
        {"stride one short", &opaque_enough, 8, 8, -1, false, Outcome::refused, 0},
        {"null data", &opaque_enough, 8, 8, 0, true, Outcome::refused, 0},
        {"one cell", &one, 1, 1, 0, false, Outcome::too_few, 1},
        {"alpha 127", &translucent, 8, 8, 0, false, Outcome::too_few, 0},
        {"15 valid cells", &fifteen, 8, 8, 0, false, Outcome::too_few, 15},
        {"16 valid cells", &sixteen, 8, 8, 0, false, Outcome::accepted, 16},
        {"alpha 128", &opaque_enough, 8, 8, 0, false, Outcome::accepted, 64},
        {"512 wide, fewer rows", &big, 512, 2, 0, false, Outcome::accepted, 1024},
    };
    for (const Case& c : cases) {
        // The Profile copy means every case starts from the same analysed, non-dirty state.
        Profile profile = base;
        const std::uint64_t stride = c.frame->planes[0].stride + c.stride_change;
        const std::uint8_t* data = c.null_data ? nullptr : c.frame->planes[0].row(0);
        const bool result = profile.analyze(data, c.width, c.height, stride, Config{});
        EXPECT_EQ(result, c.outcome == Outcome::accepted) << c.name;
        // No outcome of analyze moves current or remaining; only advance does.
        EXPECT_EQ(profile.current, base.current) << c.name;
        EXPECT_EQ(profile.remaining, base.remaining) << c.name;
        switch (c.outcome) {
            // A refusal leaves every analysed field as it was, including the sample buffer's size.
            case Outcome::refused:
                EXPECT_EQ(profile.sample_count, base.sample_count) << c.name;
                EXPECT_EQ(profile.samples.size(), base.samples.size()) << c.name;
                EXPECT_EQ(profile.stretch, base.stretch) << c.name;
                EXPECT_EQ(profile.target, base.target) << c.name;
                EXPECT_FALSE(profile.dirty) << c.name;
                break;
            // Too few cells still replaces the samples and count, but clears stretch, covariance
            // and curves to zero (the curve end would be 1 if reset to identity) while keeping the
            // old target and mean.
            case Outcome::too_few:
                EXPECT_EQ(profile.sample_count, c.sample_count) << c.name;
                EXPECT_EQ(profile.samples.size(), static_cast<std::size_t>(c.width) * c.height) << c.name;
                EXPECT_EQ(profile.stretch, Matrix3{}) << c.name;
                EXPECT_EQ(profile.covariance, Matrix3{}) << c.name;
                EXPECT_EQ(profile.channel_curves[0][64], 0.0f) << c.name;
                EXPECT_EQ(profile.target, base.target) << c.name;
                EXPECT_EQ(profile.mean, base.mean) << c.name;
                EXPECT_FALSE(profile.dirty) << c.name;
                break;
            case Outcome::accepted:
                EXPECT_EQ(profile.sample_count, c.sample_count) << c.name;
                // Acceptance marks the profile dirty and fills a new in-range target.
                EXPECT_TRUE(profile.dirty) << c.name;
                EXPECT_NE(profile.target, base.target) << c.name;
                expect_lattice_in_range(profile.target);
                break;
        }
    }
}

// A 12-byte row padding makes the stride wider than the 16 bytes of pixels, so reading by stride
// is tested and guards_intact checks that nothing outside the pixels is written.
TEST(AnalyzeSamples, ReadsPremultipliedCellsThroughTheStride) {
    Frame frame = image(4, 5, 12);
    for (std::uint32_t y = 0; y < 5; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) put(frame, x, y, 20, 40, 60);
    }
    // Un-premultiplied by alpha 128: red 64 / 128 = 0.5, green 200 / 128 clamps to 1. With eight
    // levels per channel the bin is r * 64 + g * 8 + b: 0.5 gives level 4, 1.0 clamps to 7, 0
    // gives 0.
    put(frame, 1, 0, 64, 200, 0, 128);  // green byte above alpha
    // Opaque values: 51 / 255 = 0.2 gives level 1, 102 / 255 = 0.4 gives level 3, 1.0 gives level
    // 7, so the bin is 64 + 24 + 7.
    put(frame, 2, 3, 51, 102, 255, 255);
    put(frame, 3, 4, 90, 90, 90, 127);  // invalid
    Profile profile;
    Frame other = textured(4, 5);
    // The first run fills every sample with textured values, so the second must actively reset the
    // invalid cell to zeros.
    ASSERT_TRUE(run(profile, other));  // leaves stale values in every sample
    ASSERT_TRUE(run(profile, frame));
    ASSERT_TRUE(frame.guards_intact());
    // Twenty cells minus the one with alpha 127.
    EXPECT_EQ(profile.sample_count, 19u);

    // Samples are indexed row-major as y * width + x, independent of the stride.
    const Profile::Sample& premultiplied = profile.samples[1];
    EXPECT_EQ(premultiplied.r, 0.5f);
    EXPECT_EQ(premultiplied.g, 1.0f);
    EXPECT_EQ(premultiplied.b, 0.0f);
    EXPECT_TRUE(premultiplied.valid);
    EXPECT_EQ(premultiplied.bin, 4 * 64 + 7 * 8 + 0);

    const Profile::Sample& opaque = profile.samples[3 * 4 + 2];
    EXPECT_EQ(opaque.r, 51.0f / 255.0f);
    EXPECT_EQ(opaque.g, 102.0f / 255.0f);
    EXPECT_EQ(opaque.b, 1.0f);
    EXPECT_EQ(opaque.bin, 1 * 64 + 3 * 8 + 7);

    const Profile::Sample& invalid = profile.samples[4 * 4 + 3];
    EXPECT_FALSE(invalid.valid);
    EXPECT_EQ(invalid.r, 0.0f);
    EXPECT_EQ(invalid.g, 0.0f);
    EXPECT_EQ(invalid.b, 0.0f);
    EXPECT_EQ(invalid.bin, 0);
    // Invalid cells carry their tile's weight.
    EXPECT_GT(invalid.weight, 0.0f);
    // The whole 4 x 5 image fits one tile, so the invalid cell shares the weight of cell (0, 0).
    EXPECT_EQ(invalid.weight, profile.samples[0].weight);
}

// Tiles are 8 x 8, narrowed at the right edge to 4 columns. Weight is entropy divided by log2 of
// the valid-cell count, times v / (noise^2 + v) with v the mean of the three channel variances; a
// 0 / 1 checkerboard has v = 0.25.
TEST(AnalyzeTiles, WeightIsNormalisedEntropyTimesVarianceShare) {
    // Tiles of the 20 x 16 image: top row checkerboard | flat | 4-wide checkerboard edge tile;
    // bottom row 3 valid cells | 4 valid cells (two black, two white) | three-colour edge tile.
    Frame frame = image(20, 16);
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 20; ++x) {
            const std::uint8_t v = (x + y) % 2 ? 255 : 0;
            // Columns 8..15 form the flat tile; the rest carry the checkerboard.
            if (x >= 8 && x < 16) {
                put(frame, x, y, 100, 150, 200);
            } else {
                put(frame, x, y, v, v, v);
            }
        }
        // Half black, a quarter red, a quarter blue: runs of unequal length.
        for (std::uint32_t x = 16; x < 20; ++x) {
            // Column x - 16 picks the colour: 1 is red, 3 is blue, 0 and 2 are black, giving runs
            // of one half, one quarter and one quarter.
            const std::uint32_t i = y * 4 + (x - 16);
            put(frame, x, y + 8, i % 4 == 1 ? 255 : 0, 0, i % 4 == 3 ? 255 : 0);
        }
    }
    // The three lone colours are the only valid cells of the bottom-left tile, which still gets
    // weight zero.
    put(frame, 0, 8, 255, 0, 0);
    put(frame, 3, 10, 0, 255, 0);
    put(frame, 7, 15, 0, 0, 255);
    // Two black and two white cells: entropy 1 bit over log2(4) = 2 gives half the share.
    put(frame, 8, 8, 0, 0, 0);
    put(frame, 9, 9, 0, 0, 0);
    put(frame, 10, 10, 255, 255, 255);
    put(frame, 15, 15, 255, 255, 255);

    Config config;
    Profile profile;
    ASSERT_TRUE(run(profile, frame, config));
    const double n = config.noise;
    // Share for variance 0.25, e.g. the 8 x 8 checkerboard weighs share * 1 bit / log2(64) = share
    // / 6, the 32-cell edge tile share / 5.
    const double share = 0.25 / (n * n + 0.25);
    const auto weight = [&](int x, int y) { return profile.samples[y * 20 + x].weight; };

    const struct {
        const char* name;
        int x0, y0, x1, y1;
        double expected;
    } tiles[] = {
        {"8 x 8 checkerboard", 0, 0, 8, 8, share / 6.0},
        {"flat", 8, 0, 16, 8, 0.0},
        {"edge checkerboard", 16, 0, 20, 8, share / 5.0},
        {"3 valid cells", 0, 8, 8, 16, 0.0},
        {"4 valid cells", 8, 8, 16, 16, share / 2.0},
        // entropy 1.5 bits of log2(32); variances 3/16, 0, 3/16
        {"three-colour edge", 16, 8, 20, 16, 0.3 * 0.125 / (n * n + 0.125)},
    };
    for (const auto& t : tiles) {
        for (int y = t.y0; y < t.y1; ++y) {
            for (int x = t.x0; x < t.x1; ++x) {
                ASSERT_FLOAT_EQ(weight(x, y), static_cast<float>(t.expected)) << t.name << " " << x << "," << y;
            }
        }
    }
}

// Grey ramp 0, 8, ..., 248 across x: all three channels equal, so every covariance entry equals
// the one variance.
TEST(AnalyzeStretch, GreyRampGivesThePredictedStretchAndStaysGrey) {
    Frame frame = image(32, 8);
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 32; ++x) {
            const auto v = static_cast<std::uint8_t>(x * 8);
            put(frame, x, y, v, v, v);
        }
    }
    Config config;
    Profile profile;
    ASSERT_TRUE(run(profile, frame, config));
    // Checked above 0.05 so the expected gains below come from a real spread, not the
    // zero-variance floor.
    const double variance = profile.covariance[0][0];
    ASSERT_GT(variance, 0.05);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) EXPECT_EQ(profile.covariance[i][j], variance);
    }
    // Eigenvalues 3 v, 0, 0: the grey axis gets 1/sqrt(3), the two others the largest gain.
    const double d = config.decorrelation;
    const double grey_gain = 1.0 / std::sqrt(3.0);
    const double other_gain = config.gain;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Whitening matrix for eigenvalues 3v, 0, 0: other_gain on the diagonal plus the grey
            // projector (all entries 1/3) scaled by grey_gain - other_gain; grey gain is sqrt(v /
            // 3v).
            const double w = (i == j ? other_gain : 0.0) + (grey_gain - other_gain) / 3.0;
            // The stretch blends whitening and identity by the decorrelation amount.
            EXPECT_NEAR(profile.stretch[i][j], d * w + (1.0 - d) * (i == j ? 1.0 : 0.0), 1e-9) << i << j;
        }
    }
    // Knot (k, k, k) is a grey, and a stretch along the grey axis keeps it grey.
    for (int k = 0; k < lattice_knots; ++k) {
        const float* entry = &profile.target[4 * lattice_index(k, k, k)];
        EXPECT_NEAR(entry[0], entry[1], 1e-5f) << k;
        EXPECT_NEAR(entry[1], entry[2], 1e-5f) << k;
    }
    expect_lattice_in_range(profile.target);
}

TEST(AnalyzeStretch, UncorrelatedChannelsGiveNearIdentityAndDecorrelationZeroGivesIdentity) {
    // Every tile holds all 8 x 8 red and green levels at one blue level: equal weights, independent channels
    // of equal variance.
    Frame frame = image(64, 8);
    // Levels 16, 48, ..., 240: red cycles with x % 8, green with y, blue with x / 8, so each tile
    // holds one blue level and every red-green pair.
    const auto level = [](std::uint32_t l) { return static_cast<std::uint8_t>(32 * l + 16); };
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) put(frame, x, y, level(x % 8), level(y), level(x / 8));
    }
    Profile profile;
    ASSERT_TRUE(run(profile, frame));
    for (int i = 0; i < 3; ++i) {
        // Independent channels of equal variance give each eigenvalue equal to the mean, so every
        // gain is 1.
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(profile.stretch[i][j], identity[i][j], 1e-6) << i << j;
    }

    Frame correlated = textured(40, 24);
    Config off;
    off.decorrelation = 0.0f;
    ASSERT_TRUE(run(profile, correlated, off));
    // Decorrelation 0 must give identity exactly, and 1 exactly the whitening matrix, with no
    // blend rounding.
    EXPECT_EQ(profile.stretch, identity);
    Config full;
    full.decorrelation = 1.0f;
    ASSERT_TRUE(run(profile, correlated, full));
    EXPECT_EQ(profile.stretch, whitening(profile.covariance, full.noise, full.gain));
}

// A uniform image has zero covariance, so every whitening gain drops to the 0.25 floor and the
// blend gives 1 - 0.75 * decorrelation on the diagonal.
TEST(AnalyzeStretch, UniformOrBlackImageShrinksTowardTheMeanByAQuarterGain) {
    for (const std::uint8_t grey : {std::uint8_t{0}, std::uint8_t{120}}) {
        Frame frame = image(24, 16);
        for (std::uint32_t y = 0; y < 16; ++y) {
            for (std::uint32_t x = 0; x < 24; ++x) put(frame, x, y, 40, grey, 200);
        }
        for (const bool chains : {false, true}) {
            Config config;
            config.chains = chains;
            Profile profile;
            ASSERT_TRUE(run(profile, frame, config));
            const double factor = 1.0 - 0.75 * config.decorrelation;
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    EXPECT_NEAR(profile.covariance[i][j], 0.0, 1e-12);
                    EXPECT_NEAR(profile.stretch[i][j], i == j ? factor : 0.0, 1e-9);
                }
            }
            for (int c = 0; c < 3; ++c) {
                // Curves fall back to the identity k / 64 when there is no spread.
                for (int k = 0; k <= 64; ++k) ASSERT_EQ(profile.channel_curves[c][k], static_cast<float>(k) / 64.0f);
            }
            expect_lattice_in_range(profile.target);
            // Knot index 32 is white (1, 1, 1); it is pulled toward the mean by the factor.
            const float* white = &profile.target[4 * lattice_index(32, 32, 32)];
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(white[c], profile.mean[c] + factor * (1.0 - profile.mean[c]), 1e-5) << c;
            }
            if (chains) {
                EXPECT_FALSE(profile.tonal_range_ok);
                EXPECT_EQ(profile.brightness_power, 1.0f);
                for (int k = 0; k <= 64; ++k) ASSERT_EQ(profile.luma_curve[k], static_cast<float>(k) / 64.0f);
            }
        }
    }
}

// Rotation by `angle` about the unit axis (x, y, z).
Matrix3 rotation(double x, double y, double z, double angle) {
    // Axis-angle rotation matrix for a unit axis; the axis must be unit length for the result to
    // be a rotation.
    const double c = std::cos(angle), s = std::sin(angle), t = 1.0 - c;
    return {{{t * x * x + c, t * x * y - s * z, t * x * z + s * y},
             {t * x * y + s * z, t * y * y + c, t * y * z - s * x},
             {t * x * z - s * y, t * y * z + s * x, t * z * z + c}}};
}

// Builds R * diag * R^T, used both for a covariance with given eigenvalues and for the expected
// whitening with given gains along the same eigenvectors.
Matrix3 rotated_diagonal(const Matrix3& r, const std::array<double, 3>& diagonal) {
    Matrix3 out{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) out[i][j] += r[i][k] * diagonal[k] * r[j][k];
        }
    }
    return out;
}

// The cases show each gain is sqrt(mean eigenvalue / eigenvalue), with the mean taken over the raw
// eigenvalues, a zero eigenvalue lifted to noise^2, and results capped at max_gain and floored at
// 0.25. E.g. mean 0.05, zero eigenvalue, noise 0.015 gives about 14.9, capped to 6.
TEST(Whitening, RotatedDiagonalCovarianceGivesRotatedGains) {
    const double inv3 = 1.0 / std::sqrt(3.0);
    const Matrix3 rotations[] = {
        identity,
        rotation(0, 0, 1, 0.5),
        rotation(1.0 / std::sqrt(14.0), 2.0 / std::sqrt(14.0), 3.0 / std::sqrt(14.0), 1.1),
        rotation(inv3, -inv3, inv3, 2.5),
    };
    const struct {
        std::array<double, 3> eigenvalues;
        double noise, max_gain;
        std::array<double, 3> gains;
    } cases[] = {
        // mean variance 0.02: gains sqrt(0.02 / lambda)
        {{0.04, 0.01, 0.01}, 0.015, 6.0, {std::sqrt(0.5), std::sqrt(2.0), std::sqrt(2.0)}},
        // the zero eigenvalue counts as noise^2 and its gain is capped
        {{0.12, 0.03, 0.0}, 0.015, 6.0, {std::sqrt(5.0 / 12.0), std::sqrt(5.0 / 3.0), 6.0}},
        {{0.12, 0.03, 0.0}, 0.1, 16.0, {std::sqrt(5.0 / 12.0), std::sqrt(5.0 / 3.0), std::sqrt(0.05) / 0.1}},
        // nothing varies: every gain is the quarter floor
        {{0.0, 0.0, 0.0}, 0.015, 6.0, {0.25, 0.25, 0.25}},
    };
    for (const auto& r : rotations) {
        for (const auto& c : cases) {
            const Matrix3 w = whitening(rotated_diagonal(r, c.eigenvalues), c.noise, c.max_gain);
            const Matrix3 expected = rotated_diagonal(r, c.gains);
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) EXPECT_NEAR(w[i][j], expected[i][j], 1e-9) << c.eigenvalues[0];
            }
        }
    }
}

// Chain with full RGB and half brightness and contrast; all four 65-entry curves must run from 0
// to 1, rise strictly, and at least one must bend by more than 0.01 from the identity.
TEST(AnalyzeCurves, StartAtZeroEndAtOneAndRise) {
    Frame frame = textured(48, 32);
    Profile profile;
    ASSERT_TRUE(run(profile, frame, chained(1, 0.5f, 0.5f)));
    ASSERT_TRUE(profile.tonal_range_ok);
    const std::array<float, 65>* curves[] = {&profile.channel_curves[0], &profile.channel_curves[1],
                                             &profile.channel_curves[2], &profile.luma_curve};
    bool bent = false;
    for (const auto* curve : curves) {
        EXPECT_EQ((*curve)[0], 0.0f);
        EXPECT_EQ((*curve)[64], 1.0f);
        for (int k = 1; k <= 64; ++k) {
            ASSERT_GT((*curve)[k], (*curve)[k - 1]) << k;
            bent = bent || std::fabs((*curve)[k] - k / 64.0f) > 0.01f;
        }
    }
    EXPECT_TRUE(bent);
    expect_lattice_in_range(profile.target);
}

// 100 cells filled row-major by group; the median grey sets midtone. The cases show midtone
// clamped to [0.01, 0.99], the reference clamped to at most 0.9, and the brightness power kept
// within [0.25, 4].
TEST(AnalyzeLuma, MedianFloorsAndBrightnessFactor) {
    struct Group {
        int count;
        std::uint8_t grey;
    };
    const struct {
        const char* name;
        std::vector<Group> groups;
        float reference;
        float midtone;
        float power;
    } cases[] = {
        {"median 0.3", {{40, 0}, {50, 77}, {10, 255}}, 0.5f, 0.3f, 0.35f / 0.15f},
        {"median 0.8", {{40, 0}, {50, 205}, {10, 255}}, 0.5f, 0.8f, 0.25f},
        {"reference clamped to 0.9", {{40, 0}, {50, 205}, {10, 255}}, 0.95f, 0.8f, 2.25f},
        {"median floored, factor capped", {{90, 0}, {10, 255}}, 0.5f, 0.01f, 4.0f},
        {"median capped, factor floored", {{10, 0}, {90, 255}}, 0.5f, 0.99f, 0.25f},
    };
    for (const auto& c : cases) {
        Frame frame = image(10, 10);
        int cell = 0;
        for (const Group& g : c.groups) {
            for (int i = 0; i < g.count; ++i, ++cell) put(frame, cell % 10, cell / 10, g.grey, g.grey, g.grey);
        }
        Config config;
        config.chains = true;
        config.brightness_reference = c.reference;
        Profile profile;
        ASSERT_TRUE(run(profile, frame, config)) << c.name;
        EXPECT_FLOAT_EQ(profile.midtone, c.midtone) << c.name;
        EXPECT_NEAR(profile.brightness_power, c.power, 1e-5f) << c.name;
        EXPECT_TRUE(profile.tonal_range_ok) << c.name;

        // Chains off clears the luma fields again.
        config.chains = false;
        ASSERT_TRUE(run(profile, frame, config));
        EXPECT_EQ(profile.midtone, 0.5f) << c.name;
        EXPECT_EQ(profile.brightness_power, 1.0f) << c.name;
        EXPECT_FALSE(profile.tonal_range_ok) << c.name;
        EXPECT_EQ(profile.luma_curve, (std::array<float, 65>{})) << c.name;
    }
}

// Without chains, the target is filled directly; it must equal the chain with full RGB and zero
// brightness and contrast at every knot (r / 32, g / 32, b / 32) to the bit.
TEST(AnalyzeFill, DirectFillEqualsTheChainBitForBit) {
    Frame frame = textured(40, 24);
    Profile direct;
    ASSERT_TRUE(run(direct, frame));
    for (int g = 0; g < lattice_knots; ++g) {
        for (int b = 0; b < lattice_knots; ++b) {
            for (int r = 0; r < lattice_knots; ++r) {
                const Color knot = {r / 32.0f, g / 32.0f, b / 32.0f};
                const Color chain = direct.target_color(knot, chained(1, 0, 0));
                const float* entry = &direct.target[4 * lattice_index(r, g, b)];
                ASSERT_EQ(entry[0], chain[0]);
                ASSERT_EQ(entry[1], chain[1]);
                ASSERT_EQ(entry[2], chain[2]);
            }
        }
    }
    // A non-number amount sends the fill through the chain, which skips that stage.
    Profile through_chain;
    // Brightness NaN is skipped and contrast 0 changes nothing, so this matches the direct fill
    // exactly.
    ASSERT_TRUE(run(through_chain, frame, chained(1, nan_value, 0)));
    EXPECT_EQ(through_chain.target, direct.target);
}

// Each setting set to NaN must give the same stretch, brightness power and target as that setting
// at its floor, with chains both off and on.
TEST(AnalyzeSettings, NonNumberSettingsFallBackToTheirFloors) {
    const Config base = chained(1, 0.7f, 0.6f);
    const struct {
        const char* name;
        std::function<void(Config&, float)> set;
        float floor;
    } fields[] = {
        {"decorrelation", [](Config& c, float v) { c.decorrelation = v; }, 0.0f},
        {"allocation", [](Config& c, float v) { c.allocation = v; }, 0.0f},
        {"gain", [](Config& c, float v) { c.gain = v; }, 1.0f},
        {"noise", [](Config& c, float v) { c.noise = v; }, 0.001f},
        {"brightness_reference", [](Config& c, float v) { c.brightness_reference = v; }, 0.1f},
    };
    Frame frame = textured(40, 24);
    for (const auto& f : fields) {
        for (const bool chains : {false, true}) {
            // Both start from the same chained base and differ only in the one field under test.
            Config broken = base, floored = base;
            broken.chains = floored.chains = chains;
            f.set(broken, nan_value);
            f.set(floored, f.floor);
            Profile a, b;
            ASSERT_TRUE(run(a, frame, broken)) << f.name;
            ASSERT_TRUE(run(b, frame, floored)) << f.name;
            EXPECT_EQ(a.stretch, b.stretch) << f.name;
            EXPECT_EQ(a.brightness_power, b.brightness_power) << f.name;
            EXPECT_EQ(a.target, b.target) << f.name;
            expect_lattice_in_range(a.target);
        }
    }
}

}  // namespace
}  // namespace qvl::entropy
