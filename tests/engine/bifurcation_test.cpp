// Palette bifurcation: the best two-way split of a leaf and the order of the seeding run's leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/engine_impl.hpp"

namespace qvl {
namespace {

// An engine state whose samples and weights are set directly by the test.
struct SplitState {
    Engine::Impl impl;

    explicit SplitState(const Config& config = Config{}) : impl(Engine::Impl::sanitize(config)) {}

    void set_samples(const std::vector<Lab>& samples, float weight = 1.0f) {
        impl.samples = samples;
        impl.sample_weights.assign(samples.size(), weight);
    }

    std::vector<std::uint32_t> all_members() const {
        std::vector<std::uint32_t> members(impl.samples.size());
        for (std::size_t i = 0; i < members.size(); ++i) members[i] = static_cast<std::uint32_t>(i);
        return members;
    }
};

// count copies of each colour, the groups one after another.
std::vector<Lab> groups(const std::vector<Lab>& colors, std::size_t count) {
    std::vector<Lab> samples;
    for (const Lab& c : colors) samples.insert(samples.end(), count, c);
    return samples;
}

const Lab black{0.0f, 0.0f, 0.0f, 1.0f};
const Lab dark_grey{0.27f, 0.0f, 0.0f, 1.0f};
const Lab white{1.0f, 0.0f, 0.0f, 1.0f};

Config with(std::uint32_t colors, std::uint32_t minimum_leaf) {
    Config config;
    config.colors = colors;
    config.minimum_leaf = minimum_leaf;
    return config;
}

TEST(ProposeSplit, EachHalfHoldsAtLeastTheMinimumLeaf) {
    const struct {
        std::size_t members;
        std::uint32_t minimum_leaf;
        bool splits;
    } cases[] = {
        {16, 8, true}, {15, 8, false}, {2, 1, true}, {1, 1, false}, {512, 256, true}, {511, 256, false},
    };
    for (const auto& c : cases) {
        SplitState state(with(8, c.minimum_leaf));
        // Black and white alternate, so every leaf of two or more members has spread.
        std::vector<Lab> samples;
        for (std::size_t i = 0; i < c.members; ++i) samples.push_back(i % 2 == 0 ? black : white);
        state.set_samples(samples);
        const SplitProposal split = state.impl.propose_split(state.all_members(), false);
        if (!c.splits) {
            EXPECT_EQ(split.gain, 0.0) << c.members;
            EXPECT_TRUE(split.low.empty() && split.high.empty()) << c.members;
            continue;
        }
        EXPECT_GT(split.gain, 1e-14) << c.members;
        EXPECT_GE(split.low.size(), c.minimum_leaf);
        EXPECT_GE(split.high.size(), c.minimum_leaf);
        EXPECT_EQ(split.low.size() + split.high.size(), c.members);
        // Both lists keep member order.
        EXPECT_TRUE(std::is_sorted(split.low.begin(), split.low.end()));
        EXPECT_TRUE(std::is_sorted(split.high.begin(), split.high.end()));
        for (const std::uint32_t s : split.low) EXPECT_EQ(state.impl.samples[s].L, 0.0f) << "black goes low";
        for (const std::uint32_t s : split.high) EXPECT_EQ(state.impl.samples[s].L, 1.0f) << "white goes high";
    }
}

TEST(ProposeSplit, NoSpreadNoSplit) {
    const struct {
        const char* name;
        std::vector<Lab> samples;
        float weight_scale;
    } cases[] = {
        {"identical samples", groups({dark_grey}, 40), 1.0f},
        {"all colour weights zero", groups({black, white, Lab{0.5f, 0.2f, -0.1f, 0.3f}}, 20), 0.0f},
    };
    for (const auto& c : cases) {
        Config config = with(8, 2);
        config.lightness_weight = c.weight_scale;
        config.chroma_weight = c.weight_scale;
        config.hue_weight = c.weight_scale;
        config.alpha_weight = c.weight_scale;
        SplitState state(config);
        state.set_samples(c.samples);
        EXPECT_EQ(state.impl.propose_split(state.all_members(), false).gain, 0.0) << c.name;
        const std::vector<Leaf> leaves = state.impl.bifurcate(static_cast<std::uint32_t>(c.samples.size()), false);
        ASSERT_EQ(leaves.size(), 1u) << c.name;
        EXPECT_EQ(leaves[0].members.size(), c.samples.size());
    }
}

TEST(ProposeSplit, RefinementThatEmptiesAHalfIsDropped) {
    // Four blacks and a white with a minimum leaf of 2: the best cut leaves one black with the white,
    // and the refinement pass that would move it low is dropped because the high half would be too small.
    for (const std::uint32_t refinement : {0u, 4u}) {
        Config config = with(8, 2);
        config.bifurcation_refinement = refinement;
        SplitState state(config);
        state.set_samples({black, black, black, black, white});
        const SplitProposal split = state.impl.propose_split(state.all_members(), false);
        EXPECT_EQ(split.low, (std::vector<std::uint32_t>{0, 1, 2})) << refinement;
        EXPECT_EQ(split.high, (std::vector<std::uint32_t>{3, 4})) << refinement;
        EXPECT_NEAR(split.gain, 0.8 - 0.5, 1e-12) << refinement;
    }
}

TEST(ProposeSplit, KeepsTheAxisWithTheLargestGain) {
    // Dark opaque and light clear groups with a mid-grey opaque sample: by lightness alone the lone
    // sample could go either way, but counting opacity it belongs with the opaque group.
    std::vector<Lab> samples = groups({Lab{0.2f, 0.0f, 0.0f, 1.0f}, Lab{0.8f, 0.0f, 0.0f, 0.0f}}, 6);
    samples.push_back(Lab{0.5f, 0.0f, 0.0f, 1.0f});
    Config config = with(8, 1);
    SplitState state(config);
    state.set_samples(samples);
    const SplitProposal split = state.impl.propose_split(state.all_members(), false);
    EXPECT_EQ(split.low.size(), 7u);
    EXPECT_EQ(split.high.size(), 6u);
    for (const std::uint32_t s : split.low) EXPECT_EQ(state.impl.samples[s].alpha, 1.0f);
    for (const std::uint32_t s : split.high) EXPECT_EQ(state.impl.samples[s].alpha, 0.0f);
}

TEST(ProposeSplit, FamilyFlagFavoursHueOverLightnessOnlyWhenPrioritySet) {
    // Four groups: dark and light, each in two opposite hues of low chroma.
    const Lab dark_red{0.2f, 0.05f, 0.01f, 1.0f}, dark_green{0.2f, -0.05f, 0.01f, 1.0f};
    const Lab light_red{0.8f, 0.05f, 0.01f, 1.0f}, light_green{0.8f, -0.05f, 0.01f, 1.0f};
    const std::vector<Lab> samples = groups({dark_red, light_green, light_red, dark_green}, 10);
    const struct {
        float priority;
        bool family;
        bool splits_by_hue;
    } cases[] = {{0.0f, false, false}, {0.0f, true, false}, {4.0f, false, false}, {4.0f, true, true}};
    for (const auto& c : cases) {
        Config config = with(8, 2);
        config.family_priority = c.priority;
        SplitState state(config);
        state.set_samples(samples);
        const SplitProposal split = state.impl.propose_split(state.all_members(), c.family);
        ASSERT_EQ(split.low.size(), 20u);
        const Lab& first = state.impl.samples[split.low[0]];
        for (const std::uint32_t s : split.low) {
            if (c.splits_by_hue) {
                EXPECT_EQ(state.impl.samples[s].a, first.a) << c.priority << " " << c.family;
            } else {
                EXPECT_EQ(state.impl.samples[s].L, first.L) << c.priority << " " << c.family;
            }
        }
    }
}

TEST(Bifurcate, LeavesAreRemovedAndTheirChildrenAppended) {
    // Black, dark grey and white in equal parts: the first split separates white, the second the
    // two darks, which are appended after white.
    const std::vector<Lab> samples = groups({black, dark_grey, white}, 30);
    const struct {
        std::uint32_t colors;
        std::vector<float> lightness;
    } cases[] = {{2, {0.135f, 1.0f}}, {3, {1.0f, 0.0f, 0.27f}}, {8, {1.0f, 0.0f, 0.27f}}};
    for (const auto& c : cases) {
        SplitState state(with(c.colors, 8));
        state.set_samples(samples);
        const std::vector<Leaf> leaves = state.impl.bifurcate(90, false);
        ASSERT_EQ(leaves.size(), c.lightness.size()) << c.colors;
        for (std::size_t i = 0; i < leaves.size(); ++i)
            EXPECT_NEAR(leaves[i].mean.L, c.lightness[i], 1e-6f) << c.colors << " leaf " << i;
        if (c.colors == 2) continue;
        // Anchors: white was split from the root, the darks from their common parent.
        const float root = (0.0f + 0.27f + 1.0f) / 3.0f;
        EXPECT_NEAR(leaves[0].anchor.L, root, 1e-6f);
        EXPECT_NEAR(leaves[1].anchor.L, 0.135f, 1e-6f);
        EXPECT_NEAR(leaves[2].anchor.L, 0.135f, 1e-6f);
        EXPECT_EQ(leaves[1].members.size(), 30u);
    }
}

TEST(Bifurcate, RootTakesEvenlySpacedSeedSamples) {
    SplitState state(with(2, 1));
    state.set_samples(groups({dark_grey}, 4096));
    const std::vector<Leaf> leaves = state.impl.bifurcate(1536, false);
    ASSERT_EQ(leaves.size(), 1u);
    const std::vector<std::uint32_t>& m = leaves[0].members;
    ASSERT_EQ(m.size(), 1536u);
    EXPECT_EQ(std::vector<std::uint32_t>(m.begin(), m.begin() + 8),
              (std::vector<std::uint32_t>{0, 2, 5, 8, 10, 13, 16, 18}));
    EXPECT_EQ(std::vector<std::uint32_t>(m.end() - 3, m.end()), (std::vector<std::uint32_t>{4088, 4090, 4093}));
    EXPECT_EQ(leaves[0].anchor.L, leaves[0].mean.L);
}

TEST(Bifurcate, FirstOfEqualGainsSplitsFirst) {
    // Two mirror-image pairs: after the root split both children have equal gains; the low one splits.
    const Lab a{0.125f, 0, 0, 1}, b{0.375f, 0, 0, 1}, c{0.625f, 0, 0, 1}, d{0.875f, 0, 0, 1};
    SplitState state(with(3, 2));
    state.set_samples(groups({a, b, c, d}, 4));
    const std::vector<Leaf> leaves = state.impl.bifurcate(16, false);
    ASSERT_EQ(leaves.size(), 3u);
    EXPECT_EQ(leaves[0].mean.L, 0.75f);
    EXPECT_EQ(leaves[1].mean.L, 0.125f);
    EXPECT_EQ(leaves[2].mean.L, 0.375f);
}

TEST(Bifurcate, FamilyRunWithoutPriorityMatchesTheStandardRun) {
    std::vector<Lab> samples;
    for (int i = 0; i < 300; ++i) {
        const float t = static_cast<float>(i);
        samples.push_back(Lab{0.5f + 0.4f * std::sin(t * 0.37f), 0.2f * std::cos(t * 0.91f), 0.15f * std::sin(t * 1.3f),
                              i % 7 == 0 ? 0.5f : 1.0f});
    }
    SplitState state(with(12, 4));
    state.set_samples(samples);
    const std::vector<Leaf> standard = state.impl.bifurcate(300, false);
    const std::vector<Leaf> family = state.impl.bifurcate(300, true);
    ASSERT_EQ(standard.size(), 12u);
    ASSERT_EQ(family.size(), standard.size());
    for (std::size_t i = 0; i < standard.size(); ++i) EXPECT_EQ(family[i].members, standard[i].members) << i;
}

}  // namespace
}  // namespace qvl
