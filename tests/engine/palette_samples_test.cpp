// Palette samples: positions, structure filter, detail, colour bins and weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <vector>

#include "engine/engine_impl.hpp"

namespace qvl {
namespace {

// An engine state whose lattice is filled directly by the test.
struct SampleState {
    Engine::Impl impl;

    explicit SampleState(const Config& config = Config{}) : impl(config) {}

    void set_lattice(std::uint32_t width, std::uint32_t height,
                     const std::function<Lab(std::uint32_t, std::uint32_t)>& cell) {
        impl.lattice_width = width;
        impl.lattice_height = height;
        impl.lattice.resize(static_cast<std::size_t>(width) * height);
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x)
                impl.lattice[static_cast<std::size_t>(y) * width + x] = cell(x, y);
    }

    // Lattice whose cells carry their own index in L, so each sample names the cell it came from.
    void set_indexed_lattice(std::uint32_t width, std::uint32_t height) {
        set_lattice(width, height, [width](std::uint32_t x, std::uint32_t y) {
            return Lab{static_cast<float>(y * width + x), 0.0f, 0.0f, 1.0f};
        });
    }

    std::uint32_t sampled_cell(std::size_t i) const { return static_cast<std::uint32_t>(impl.samples[i].L); }
};

Config with_budget(std::uint32_t budget) {
    Config config;
    config.palette_samples = budget;
    return Engine::Impl::sanitize(config);
}

TEST(PaletteSamples, PositionsAreStratifiedFromTheHashedOffset) {
    SampleState state(with_budget(4096));
    state.set_indexed_lattice(480, 270);
    state.impl.fill_samples();
    ASSERT_EQ(state.impl.samples.size(), 4096u);
    const auto cell = [](std::uint32_t x, std::uint32_t y) { return y * 480 + x; };
    EXPECT_EQ(state.sampled_cell(0), 103219u);
    EXPECT_EQ(state.sampled_cell(0), cell(19, 215));
    EXPECT_EQ(state.sampled_cell(1), cell(50, 215));
    EXPECT_EQ(state.sampled_cell(2), cell(82, 215));
    EXPECT_EQ(state.sampled_cell(4095), cell(467, 214));
    for (std::size_t i = 1; i < 4096; ++i) {
        const std::uint32_t step = (state.sampled_cell(i) + 129600 - state.sampled_cell(i - 1)) % 129600;
        EXPECT_TRUE(step == 31 || step == 32) << i;
        if (i != 834) {
            EXPECT_GT(state.sampled_cell(i), state.sampled_cell(i - 1)) << "wraps only at sample 834";
        }
    }
    EXPECT_LT(state.sampled_cell(834), state.sampled_cell(833));
}

TEST(PaletteSamples, BudgetAtLeastTheCellCountSamplesEveryCellFromTheOffset) {
    for (const std::uint32_t budget : {16u, 100u, 65536u}) {
        SampleState state(with_budget(budget));
        state.set_indexed_lattice(4, 3);
        state.impl.fill_samples();
        ASSERT_EQ(state.impl.samples.size(), 12u) << budget;
        for (std::uint32_t i = 0; i < 12; ++i) EXPECT_EQ(state.sampled_cell(i), (i + 1) % 12) << budget;
    }
}

TEST(PaletteSamples, ResizesLabelsKeepingTheirValues) {
    SampleState state(with_budget(64));
    state.impl.sample_labels = {5, 6, 7};
    state.set_indexed_lattice(10, 10);
    state.impl.fill_samples();
    ASSERT_EQ(state.impl.sample_labels.size(), 64u);
    EXPECT_EQ(state.impl.sample_labels[2], 7u);
    EXPECT_EQ(state.impl.sample_labels[63], 0u);

    state.impl.lattice_width = 0;
    state.impl.lattice_height = 0;
    state.impl.fill_samples();
    EXPECT_TRUE(state.impl.samples.empty());
    EXPECT_TRUE(state.impl.sample_weights.empty());
    EXPECT_TRUE(state.impl.sample_labels.empty());
}

TEST(PaletteSamples, ColourBins) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        Lab color;
        std::uint16_t bin;
    } cases[] = {
        {{1.0f, 0.0f, 0.0f, 1}, 4320},     {{0.5f, 0.1f, 0.0f, 1}, 2075}, {{0.5f, -0.1f, 0.0f, 1}, 2087},
        {{0.5f, 0.0f, -0.1f, 1}, 2069},    {{0.2f, 0.3f, 0.3f, 1}, 1142}, {{0.5f, 0.01f, 0.01f, 1}, 7 * 288},
        {{1.5f, 0.0f, 0.0f, 1}, 15 * 288}, {{-0.2f, 0.0f, 0.0f, 1}, 0},   {{0.0f, 0.0f, 0.9f, 1}, 11 * 24 + 17},
        {{nan, nan, nan, 1}, 0},
    };
    for (const auto& c : cases) {
        SampleState state;
        state.set_lattice(1, 1, [&](std::uint32_t, std::uint32_t) { return c.color; });
        state.impl.fill_samples();
        ASSERT_EQ(state.impl.sample_bins.size(), 1u);
        EXPECT_EQ(state.impl.sample_bins[0], c.bin) << c.color.L << " " << c.color.a << " " << c.color.b;
    }
}

// Hues on and beside every colour-bin boundary, in every quadrant and at the near-grey chroma floor,
// with a few clear cells; lightness and chroma wander so the cells differ from their neighbours.
Lab boundary_cell(std::uint32_t x, std::uint32_t y) {
    const std::uint32_t i = y * 40 + x;
    const double pi = 3.141592653589793;
    const double boundary = (static_cast<double>(i % 25) * 2.0 * pi / 23.999) - pi;
    const double nudge[] = {0.0, 1e-7, -1e-7, 1e-4, -2e-4, 0.02};
    const double angle = boundary + nudge[(i / 25) % 6];
    const double chroma = (i % 7 == 0) ? 0.015 : 0.02 + 0.05 * static_cast<double>(i % 9);
    return Lab{0.05f * static_cast<float>(i % 19), static_cast<float>(chroma * std::cos(angle)),
               static_cast<float>(chroma * std::sin(angle)), (i % 11 == 0) ? 0.0f : 1.0f};
}

TEST(PaletteSamples, VectorPathsGiveThePortableResultsBitForBit) {
    const auto bits = [](const std::vector<float>& v) {
        std::vector<std::uint32_t> out(v.size());
        std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
        return out;
    };
    for (const std::uint32_t radius : {0u, 1u, 2u, 3u, 4u}) {
        Config config;
        config.palette_samples = 1000;
        config.structure_radius = radius;
        std::vector<std::vector<std::uint32_t>> results[2];
        std::vector<std::uint16_t> bins[2];
        for (const bool wide : {true, false}) {
            SampleState state(config);
            state.impl.wide_samples = wide;
            state.set_lattice(40, 30, boundary_cell);
            state.impl.fill_samples();
            std::vector<float> values;
            for (const Lab& v : state.impl.samples) values.insert(values.end(), {v.L, v.a, v.b, v.alpha});
            results[wide].push_back(bits(values));
            results[wide].push_back(bits(state.impl.sample_detail));
            results[wide].push_back(bits(state.impl.sample_weights));
            bins[wide] = state.impl.sample_bins;
        }
        EXPECT_EQ(results[0], results[1]) << "radius " << radius;
        EXPECT_EQ(bins[0], bins[1]) << "radius " << radius;
    }
}

TEST(PaletteSamples, HueJustPastABinBoundaryTakesThatBin) {
    // Colours of chroma 0.1 a few units in the last place past the boundary of the given hue bin, in
    // every quadrant; an angle estimate good to 1e-6 alone would put each into the bin below.
    const struct {
        float a, b;
        std::uint16_t hue;
    } cases[] = {
        {-0x1.8ba3eap-4f, -0x1.a81086p-6f, 1}, {-0x1.62b7cep-4f, -0x1.999d18p-5f, 2},
        {-0x1.219eap-4f, -0x1.21a37ap-4f, 3},  {-0x1.999134p-5f, -0x1.62bb32p-4f, 4},
        {-0x1.a7f602p-6f, -0x1.8ba5acp-4f, 5}, {0x1.a82b0cp-6f, -0x1.8ba22ap-4f, 7},
        {0x1.99a8fcp-5f, -0x1.62b462p-4f, 8},  {0x1.21a854p-4f, -0x1.2199c6p-4f, 9},
        {0x1.62be98p-4f, -0x1.998552p-5f, 10}, {0x1.8ba774p-4f, -0x1.a7db7ep-6f, 11},
        {0x1.8ba066p-4f, 0x1.a8459p-6f, 13},   {0x1.62b0f4p-4f, 0x1.99b4dep-5f, 14},
    };
    constexpr std::uint32_t count = sizeof(cases) / sizeof(cases[0]);
    for (const bool wide : {true, false}) {
        SampleState state(with_budget(count));
        state.impl.wide_samples = wide;
        // Lightness carries the case index and stays in lightness bin 7; chroma 0.1 is chroma bin 2.
        state.set_lattice(count, 1, [&](std::uint32_t x, std::uint32_t) {
            return Lab{0.45f + static_cast<float>(x) / 1024.0f, cases[x].a, cases[x].b, 1.0f};
        });
        state.impl.fill_samples();
        ASSERT_EQ(state.impl.samples.size(), count);
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto x = static_cast<std::uint32_t>(std::lround((state.impl.samples[i].L - 0.45f) * 1024.0f));
            EXPECT_EQ(state.impl.sample_bins[i], 7 * 288 + 2 * 24 + cases[x].hue) << "case " << x << " wide " << wide;
        }
    }
}

TEST(PaletteSamples, SingleCellHasNoDetailAndWeightOne) {
    SampleState state;
    state.set_lattice(1, 1, [](std::uint32_t, std::uint32_t) { return Lab{0.4f, 0.1f, 0.1f, 1.0f}; });
    state.impl.fill_samples();
    ASSERT_EQ(state.impl.samples.size(), 1u);
    EXPECT_EQ(state.impl.sample_detail[0], 0.0f);
    EXPECT_EQ(state.impl.sample_weights[0], 1.0f);
}

TEST(PaletteSamples, DetailComparesTheRawCellWithItsRightAndLowerNeighbours) {
    // Column x has lightness 0.1 x, row y adds 0.01 y; a and b are 0.1 and 0.2 in the last column.
    const auto cell = [](std::uint32_t x, std::uint32_t y) {
        const bool last = x == 3;
        return Lab{0.1f * static_cast<float>(x) + 0.01f * static_cast<float>(y), last ? 0.1f : 0.0f, last ? 0.2f : 0.0f,
                   1.0f};
    };
    for (const std::uint32_t radius : {0u, 3u}) {
        Config config;
        config.structure_radius = radius;
        SampleState state(config);
        state.set_lattice(4, 3, cell);
        state.impl.fill_samples();
        ASSERT_EQ(state.impl.samples.size(), 12u);
        // Sample i is cell (i + 1) mod 12 on this lattice.
        for (std::uint32_t i = 0; i < 12; ++i) {
            const std::uint32_t c = (i + 1) % 12;
            const std::uint32_t x = c % 4;
            const std::uint32_t y = c / 4;
            float expected = (x < 3 ? 0.1f : 0.0f) + (y < 2 ? 0.01f : 0.0f);
            if (x == 2) expected += 0.5f * (0.1f + 0.2f);
            EXPECT_NEAR(state.impl.sample_detail[i], expected, 1e-6f) << "radius " << radius << " cell " << c;
        }
    }
}

TEST(PaletteSamples, WeightsFollowDetailAgainstThePercentile) {
    // One colour bin: grey, lightness 0.4375 to 0.5. Only the bumped cells and their left neighbours have detail.
    const struct {
        const char* name;
        std::uint32_t cells;
        std::vector<std::pair<std::uint32_t, float>> bumps;
        float detail_priority;
        float detailed_over_flat;
    } cases[] = {
        // The 90th percentile detail is 0, so the normaliser is 1e-6 and the ratio caps at 4.
        {"ratio capped at four", 20, {{10, 0.48f}}, 1.5f, 1.0f + 4.0f * 1.5f},
        // Details 0.02 (twice) and 0.01 (twice) of 10: the normaliser is 0.02, ratio 1 for the largest.
        {"detail equal to the normaliser", 10, {{4, 0.48f}, {7, 0.47f}}, 2.0f, 1.0f + 2.0f},
        {"no detail priority", 20, {{10, 0.48f}}, 0.0f, 1.0f},
    };
    for (const auto& c : cases) {
        Config config;
        config.detail_priority = c.detail_priority;
        SampleState state(config);
        state.set_lattice(c.cells, 1, [&](std::uint32_t x, std::uint32_t) {
            for (const auto& bump : c.bumps)
                if (bump.first == x) return Lab{bump.second, 0, 0, 1};
            return Lab{0.46f, 0, 0, 1};
        });
        state.impl.fill_samples();
        const auto& detail = state.impl.sample_detail;
        const auto& weights = state.impl.sample_weights;
        const float largest = *std::max_element(detail.begin(), detail.end());
        float flat = 0.0f, detailed = 0.0f;
        double sum = 0.0;
        for (std::size_t i = 0; i < weights.size(); ++i) {
            if (detail[i] == 0.0f) flat = weights[i];
            if (detail[i] == largest) detailed = weights[i];
            sum += weights[i];
        }
        EXPECT_NEAR(detailed / flat, c.detailed_over_flat, 1e-5f) << c.name;
        EXPECT_NEAR(sum / static_cast<double>(weights.size()), 1.0, 1e-6) << c.name;
    }
}

TEST(PaletteSamples, BinWeightGrowsAsPopulationToTheExponent) {
    // 90 cells in one bin and 10 in another, no detail weighting.
    for (const float exponent : {1.0f, 0.7f, 0.1f}) {
        Config config;
        config.detail_priority = 0.0f;
        config.population_exponent = exponent;
        config.palette_samples = 100;
        SampleState state(Engine::Impl::sanitize(config));
        state.set_lattice(100, 1, [](std::uint32_t x, std::uint32_t) { return Lab{x < 90 ? 0.3f : 0.8f, 0, 0, 1}; });
        state.impl.fill_samples();
        ASSERT_EQ(state.impl.samples.size(), 100u);
        double crowded = 0.0, sparse = 0.0;
        for (std::size_t i = 0; i < 100; ++i)
            (state.impl.samples[i].L < 0.5f ? crowded : sparse) += state.impl.sample_weights[i];
        EXPECT_NEAR(crowded / sparse, std::pow(9.0, static_cast<double>(exponent)), 1e-4) << exponent;
    }
}

TEST(PaletteSamples, WeightsStayWithinTheirClamp) {
    // A crowded grey bin against many one-sample bins at the flattest population exponent.
    const struct {
        std::uint32_t lonely;
        std::uint32_t crowd;
        float expected_min;
        float expected_max;
    } cases[] = {
        {1, 999, -1.0f, 30.0f},     // the lonely sample reaches the top of the clamp
        {300, 3700, 0.03f, -1.0f},  // the crowd falls to the bottom of the clamp
    };
    for (const auto& c : cases) {
        Config config;
        config.detail_priority = 0.0f;
        config.population_exponent = 0.1f;
        config.palette_samples = 65536;
        SampleState state(config);
        const std::uint32_t cells = c.lonely + c.crowd;
        state.set_lattice(cells, 1, [&](std::uint32_t x, std::uint32_t) {
            if (x >= c.lonely) return Lab{0.5f, 0, 0, 1};
            // Distinct bins: lightness bin x mod 16, hue bin x / 16, chroma bin 5.
            const float hue = (static_cast<float>(x / 16) + 0.5f) / 24.0f * 6.2831855f - 3.1415927f;
            return Lab{(static_cast<float>(x % 16) + 0.5f) / 16.0f, 0.19f * std::cos(hue), 0.19f * std::sin(hue), 1};
        });
        state.impl.fill_samples();
        std::set<std::uint16_t> lonely_bins;
        for (std::size_t i = 0; i < state.impl.samples.size(); ++i)
            if (state.impl.samples[i].a != 0.0f) lonely_bins.insert(state.impl.sample_bins[i]);
        ASSERT_EQ(lonely_bins.size(), c.lonely);
        const auto [lo, hi] = std::minmax_element(state.impl.sample_weights.begin(), state.impl.sample_weights.end());
        EXPECT_GE(*lo, 0.03f);
        EXPECT_LE(*hi, 30.0f);
        if (c.expected_min > 0) {
            EXPECT_EQ(*lo, c.expected_min);
        }
        if (c.expected_max > 0) {
            EXPECT_EQ(*hi, c.expected_max);
        }
    }
}

// A lattice of two flat halves (L 0.2 and 0.8) with a cell of zero opacity in the dark half.
Lab two_halves(std::uint32_t x, std::uint32_t y) {
    if (x == 2 && y == 2) return Lab{0.9f, 0.05f, 0.0f, 0.0f};
    const float ripple = ((x + y) % 2 == 0) ? 0.01f : -0.01f;
    return Lab{(x < 6 ? 0.2f : 0.8f) + ripple, 0.0f, 0.0f, 1.0f};
}

TEST(PaletteSamples, StructureFilterOffWhenRadiusOrThresholdIsZero) {
    const struct {
        std::uint32_t radius;
        float threshold;
    } cases[] = {{0, 0.065f}, {3, 0.0f}, {0, 0.0f}};
    for (const auto& c : cases) {
        Config config;
        config.structure_radius = c.radius;
        config.structure_threshold = c.threshold;
        SampleState state(config);
        state.set_lattice(12, 8, two_halves);
        state.impl.fill_samples();
        ASSERT_EQ(state.impl.samples.size(), 96u);
        // Every cell is sampled once; the samples are the cells themselves, bit for bit.
        using Key = std::array<float, 4>;
        std::vector<Key> sampled, cells;
        for (const Lab& v : state.impl.samples) sampled.push_back({v.L, v.a, v.b, v.alpha});
        for (const Lab& v : state.impl.lattice) cells.push_back({v.L, v.a, v.b, v.alpha});
        std::sort(sampled.begin(), sampled.end());
        std::sort(cells.begin(), cells.end());
        EXPECT_EQ(sampled, cells) << c.radius << " " << c.threshold;
    }
}

TEST(PaletteSamples, StructureFilterSmoothsWithinRegionsAndKeepsOpacityApart) {
    Config config;
    config.structure_radius = 2;
    config.structure_threshold = 0.065f;
    SampleState state(config);
    state.set_lattice(12, 8, two_halves);
    state.impl.fill_samples();
    for (std::size_t i = 0; i < state.impl.samples.size(); ++i) {
        const Lab& sample = state.impl.samples[i];
        if (sample.alpha == 0.0f) {
            // The only clear cell has no partner: it keeps its own value.
            EXPECT_EQ(sample.L, 0.9f);
            EXPECT_EQ(sample.a, 0.05f);
            continue;
        }
        EXPECT_EQ(sample.alpha, 1.0f);
        const float base = sample.L < 0.5f ? 0.2f : 0.8f;
        // The ripple is smoothed, and the other half lies far beyond the threshold.
        EXPECT_LT(std::fabs(sample.L - base), 0.006f) << i;
        EXPECT_EQ(sample.a, 0.0f) << "the clear cell's colour must not leak into opaque samples";
    }
}

TEST(PaletteSamples, TinyThresholdKeepsSamplesFiniteAndBinsInRange) {
    for (const float threshold : {1e-30f, 1e-20f, std::numeric_limits<float>::denorm_min()}) {
        Config config;
        config.structure_radius = 4;
        config.structure_threshold = threshold;
        SampleState state(config);
        state.set_lattice(12, 8, two_halves);
        state.impl.fill_samples();
        for (std::size_t i = 0; i < state.impl.samples.size(); ++i) {
            const Lab& sample = state.impl.samples[i];
            // Every other cell differs from the centre, so only the centre keeps any weight.
            EXPECT_TRUE(std::isfinite(sample.L) && std::isfinite(sample.a) && std::isfinite(sample.b) &&
                        std::isfinite(sample.alpha))
                << threshold << " sample " << i;
            EXPECT_LT(state.impl.sample_bins[i], 4608u);
            EXPECT_TRUE(std::isfinite(state.impl.sample_weights[i]));
        }
    }
}

}  // namespace
}  // namespace qvl
