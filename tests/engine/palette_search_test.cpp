// Weighted colour distance and the warm-started nearest-colour search in lightness order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/engine_impl.hpp"
#include "engine/search_kernel.hpp"

namespace qvl {
namespace {

// Chroma is filled from a and b with hypot, so entry(0.5f, 0.1f, 0.0f) gets chroma 0.1; the other
// PaletteColor fields keep their defaults.
PaletteColor entry(float L, float a, float b, float alpha = 1.0f) {
    PaletteColor c;
    c.L = L;
    c.a = a;
    c.b = b;
    c.chroma = std::hypot(a, b);
    c.alpha = alpha;
    return c;
}

// Deterministic floats in [0, 1) from a seed.
struct UnitDraws {
    std::uint64_t seed;
    // Each draw advances the seed by a fixed constant, mixes it with mix64 and keeps the top 24
    // bits; dividing by 2^24 gives an exact float from 0 up to 1 - 2^-24, never 1.
    float operator()() {
        seed = mix64(seed + 0x9e3779b97f4a7c15ULL);
        return static_cast<float>(seed >> 40) / static_cast<float>(1u << 24);
    }
};

// An engine state holding exactly the given palette, with its lightness order.
struct SearchState {
    Engine::Impl impl;

    explicit SearchState(const Config& config = Config{}) : impl(config) {}

    // lightness_order lists palette indices by rising L; the stable sort keeps entries of equal
    // lightness in index order, which the tie tests below depend on.
    void set_palette(const std::vector<PaletteColor>& colors) {
        impl.palette = colors;
        impl.lightness_order.resize(colors.size());
        for (std::size_t j = 0; j < colors.size(); ++j) impl.lightness_order[j] = static_cast<std::uint16_t>(j);
        std::stable_sort(impl.lightness_order.begin(), impl.lightness_order.end(),
                         [&](std::uint16_t x, std::uint16_t y) { return colors[x].L < colors[y].L; });
    }
};

TEST(ColorDistance, SumsWeightedLightnessChromaHueAndAlphaTerms) {
    // Each term is the square of weight times difference: lightness 2 × 0.25 gives 0.25, chroma 3
    // × 0.1 gives 0.09, alpha 0.7 × 0.5 gives 0.1225; the hue cases show the remaining a-b
    // distance, 0.02 for a quarter turn and 0.04 for a half turn, scaled by the hue weight
    // squared, 4 × 0.02 = 0.08.
    const struct {
        const char* name;
        Lab query;
        PaletteColor color;
        float lightness_weight, chroma_weight, hue_weight, alpha_weight;
        float expected;
    } cases[] = {
        {"identical", {0.5f, 0.1f, -0.05f, 1.0f}, entry(0.5f, 0.1f, -0.05f), 1, 1, 1, 0.7f, 0.0f},
        {"lightness", {0.5f, 0, 0, 1}, entry(0.25f, 0, 0), 2, 1, 1, 1, 0.25f},
        {"chroma toward grey, no hue term", {0.5f, 0, 0, 1}, entry(0.5f, 0.1f, 0), 1, 3, 4, 1, 0.09f},
        {"quarter turn of hue", {0.5f, 0.1f, 0, 1}, entry(0.5f, 0, 0.1f), 1, 1, 1, 1, 0.02f},
        {"half turn of hue", {0.5f, 0.1f, 0, 1}, entry(0.5f, -0.1f, 0), 1, 1, 1, 1, 0.04f},
        {"hue weight squares", {0.5f, 0.1f, 0, 1}, entry(0.5f, 0, 0.1f), 1, 1, 2, 1, 0.08f},
        {"alpha", {0.5f, 0, 0, 0.5f}, entry(0.5f, 0, 0), 1, 1, 1, 0.7f, 0.1225f},
        {"zero weights", {0.9f, 0.2f, 0.1f, 0}, entry(0.1f, -0.2f, 0), 0, 0, 0, 0, 0.0f},
    };
    for (const auto& c : cases) {
        Config config;
        config.lightness_weight = c.lightness_weight;
        config.chroma_weight = c.chroma_weight;
        config.hue_weight = c.hue_weight;
        config.alpha_weight = c.alpha_weight;
        const Engine::Impl impl(config);
        // FLT_MAX as the bound lets every term be added, so the full weighted sum is compared.
        EXPECT_NEAR(impl.color_distance(c.query, c.color, FLT_MAX), c.expected, 1e-6f) << c.name;
    }
}

TEST(ColorDistance, StopsAtTheBoundWithThePartialSum) {
    const Engine::Impl impl(Config{});
    // Lightness term 0.0625, chroma term 0.01, alpha term 0.1225.
    const Lab query{0.5f, 0.1f, 0.0f, 0.5f};
    const PaletteColor color = entry(0.25f, 0.0f, 0.0f);
    // Terms are added lightness, chroma, alpha; the hue term is zero because the palette entry is
    // grey, and the sum is returned as soon as it is at least the bound.
    const struct {
        float bound;
        float expected;
    } cases[] = {
        {0.05f, 0.0625f},    // the lightness term alone reaches the bound
        {0.0625f, 0.0625f},  // "at least the bound" includes equality
        {0.07f, 0.0725f},    // ends after the chroma term
        {FLT_MAX, 0.0725f + 0.7f * 0.7f * 0.25f},
    };
    for (const auto& c : cases) EXPECT_NEAR(impl.color_distance(query, color, c.bound), c.expected, 1e-6f) << c.bound;
}

TEST(NearestColor, AgreesWithTheSmallestDistanceOverThePalette) {
    // Weight 0 removes lightness from the distance, and 3 makes it dominate, so the
    // lightness-ordered walk is checked at both extremes against a plain scan.
    for (const float lightness_weight : {1.0f, 0.0f, 3.0f}) {
        Config config;
        config.lightness_weight = lightness_weight;
        config.hue_weight = 2.0f;
        SearchState state(config);
        UnitDraws next_unit{12345};
        std::vector<PaletteColor> colors;
        // Every fifth entry is half transparent, so the alpha term also takes part.
        for (int j = 0; j < 24; ++j)
            colors.push_back(
                entry(next_unit(), next_unit() * 0.6f - 0.3f, next_unit() * 0.6f - 0.3f, j % 5 == 0 ? 0.5f : 1.0f));
        state.set_palette(colors);
        for (int q = 0; q < 2000; ++q) {
            const Lab query{next_unit(), next_unit() * 0.6f - 0.3f, next_unit() * 0.6f - 0.3f, 1.0f};
            // q % 30 runs to 29, so labels 24 to 29 lie past the 24-entry palette.
            const std::uint16_t previous = static_cast<std::uint16_t>(q % 30);  // some starts above the palette
            const NearestColor found = state.impl.nearest_color(query, previous);
            float smallest = FLT_MAX;
            for (const PaletteColor& c : colors)
                smallest = std::min(smallest, state.impl.color_distance(query, c, FLT_MAX));
            ASSERT_LT(found.label, colors.size());
            // Exact equality: the search must report the same float the plain scan computes, not
            // just a close one.
            EXPECT_EQ(found.distance, smallest) << "query " << q;
            EXPECT_EQ(state.impl.color_distance(query, colors[found.label], FLT_MAX), smallest) << "query " << q;
        }
    }
}

TEST(NearestColor, TieRules) {
    SearchState state;
    // Greys: entry 1 is lighter than the query by as much as entry 2 is darker.
    state.set_palette({entry(0.0f, 0, 0), entry(0.75f, 0, 0), entry(0.25f, 0, 0), entry(0.25f, 0, 0)});
    const Lab query{0.5f, 0, 0, 1};
    const struct {
        const char* name;
        std::uint16_t previous;
        std::uint16_t expected;
    } cases[] = {
        {"walking down from the query, the nearest darker entry is visited first", 0, 3},
        {"the previous label wins a tie", 1, 1},
        {"the previous label wins over an equal entry visited first", 2, 2},
        {"a previous label past the palette starts at the last entry", 900, 3},
    };
    // Starting at entry 0, the walk reaches entry 3 first because it sits just below the query in
    // lightness order; label 900 is clamped to entry 3.
    for (const auto& c : cases) {
        const NearestColor found = state.impl.nearest_color(query, c.previous);
        EXPECT_EQ(found.label, c.expected) << c.name;
        EXPECT_FLOAT_EQ(found.distance, 0.0625f) << c.name;
    }
}

TEST(NearestColor, TiesThatTheLightnessBoundDoesNotDecide) {
    // Grey query at 0.5; every entry lies at distance (5/16)^2, by chroma alone or by 3/16 of
    // lightness and 4/16 of chroma, so the walk evaluates each of them in full.
    SearchState state;
    // Entry 1 is 0.3125 away in chroma alone; entries 2 and 3 are 0.1875 away in lightness and
    // 0.25 in chroma, 0.03515625 + 0.0625; entry 0 lies at 0.25, so it never ties.
    state.set_palette({entry(0.0f, 0, 0), entry(0.5f, 0.3125f, 0), entry(0.6875f, 0.25f, 0), entry(0.3125f, 0, 0.25f)});
    const Lab query{0.5f, 0, 0, 1};
    const struct {
        const char* name;
        std::uint16_t previous;
        std::uint16_t expected;
    } cases[] = {
        {"previous entry at equal lightness keeps the tie", 1, 1},
        {"previous lighter entry keeps the tie", 2, 2},
        {"previous darker entry keeps the tie", 3, 3},
        {"from a far start the first entry visited wins", 0, 1},
    };
    for (const auto& c : cases) {
        const NearestColor found = state.impl.nearest_color(query, c.previous);
        EXPECT_EQ(found.label, c.expected) << c.name;
        // 0.09765625 is (5/16)^2 and exact in float, so equality is required.
        EXPECT_EQ(found.distance, 0.09765625f) << c.name;
    }
}

TEST(NearestColor, PreviousLabelBeyondAShrunkPaletteIsClamped) {
    SearchState state;
    std::vector<PaletteColor> colors;
    for (int j = 0; j < 8; ++j) colors.push_back(entry(0.1f * static_cast<float>(j), 0, 0));
    state.set_palette(colors);
    // Labels left over from a 24-colour palette start their search at entry 7.
    for (std::uint16_t previous = 8; previous < 24; ++previous) {
        // The query matches entry 7 exactly, so a clamped start finds it at once with distance 0.
        const NearestColor found = state.impl.nearest_color(Lab{0.7f, 0, 0, 1}, previous);
        EXPECT_EQ(found.label, 7u);
        EXPECT_EQ(found.distance, 0.0f);
    }
}

TEST(NearestColor, BatchedSearchAgreesWithOneQueryAtATime) {
    // Palettes with copied entries and entries of equal lightness make ties that only the walk's
    // visiting order settles; queries on palette colours and greys hit them.
    UnitDraws next_unit{777};
    // Sizes run from 2 entries up to 64, and both lightness weights are tried for each.
    for (const std::size_t n : {2u, 5u, 8u, 24u, 64u}) {
        for (const float lightness_weight : {1.0f, 0.0f}) {
            Config config;
            config.lightness_weight = lightness_weight;
            SearchState state(config);
            std::vector<PaletteColor> colors;
            for (std::size_t j = 0; j < n; ++j) {
                // From index 3 on, every third entry copies entry j / 2, so j = 3 repeats entry 1
                // and j = 6 repeats entry 3.
                if (j >= 2 && j % 3 == 0) {
                    colors.push_back(colors[j / 2]);
                } else {
                    // Indices 1, 5, 9 and so on share lightness 0.5; indices with j % 5 == 2 are
                    // grey and those with j % 7 == 3 are half transparent.
                    const float L = j % 4 == 1 ? 0.5f : next_unit();
                    colors.push_back(j % 5 == 2 ? entry(L, 0, 0)
                                                : entry(L, next_unit() * 0.6f - 0.3f, next_unit() * 0.6f - 0.3f,
                                                        j % 7 == 3 ? 0.5f : 1.0f));
                }
            }
            state.set_palette(colors);
            SearchTable table;
            // nearest_in searches the table as built, while nearest_batch also takes a copy sorted
            // by lightness.
            state.impl.build_search_table(table);
            SearchTable sorted;
            sort_by_lightness(table, sorted);
            for (int round = 0; round < 40; ++round) {
                QueryBatch batch;
                // Batch sizes cycle from 1 to QueryBatch::capacity, covering partly filled
                // batches.
                batch.size = 1 + static_cast<std::size_t>(round) % QueryBatch::capacity;
                for (std::size_t k = 0; k < batch.size; ++k) {
                    Lab q{next_unit(), next_unit() * 0.6f - 0.3f, next_unit() * 0.6f - 0.3f, 1.0f};
                    // Every third query is a palette colour and the next is grey, aiming at the
                    // ties built above.
                    if (k % 3 == 0) {
                        const PaletteColor& c = colors[k % n];
                        q = Lab{c.L, c.a, c.b, c.alpha};
                    } else if (k % 3 == 1) {
                        q.a = q.b = 0.0f;
                    }
                    batch.L[k] = q.L;
                    batch.a[k] = q.a;
                    batch.b[k] = q.b;
                    batch.alpha[k] = q.alpha;
                    // Previous labels run up to n + 2, so some start past the palette and are
                    // clamped.
                    batch.previous[k] = static_cast<std::uint16_t>((k * 5 + static_cast<std::size_t>(round)) % (n + 3));
                }
                // The reference search uses this copy, made before nearest_batch runs, so it sees
                // the queries exactly as built, whatever nearest_batch leaves in batch.
                const QueryBatch queries = batch;
                BatchMatch found;
                state.impl.nearest_batch(table, sorted, batch, found);
                for (std::size_t k = 0; k < queries.size; ++k) {
                    const Lab q{queries.L[k], queries.a[k], queries.b[k], queries.alpha[k]};
                    // The one-query search is the reference; label, distance and the distance at
                    // the starting entry must all match bit for bit.
                    const TableMatch expected = state.impl.nearest_in(table, q, queries.previous[k]);
                    ASSERT_EQ(found.label[k], expected.label) << "n " << n << " round " << round << " query " << k;
                    ASSERT_EQ(found.distance[k], expected.distance) << "n " << n << " query " << k;
                    ASSERT_EQ(found.start_distance[k], expected.start_distance) << "n " << n << " query " << k;
                }
            }
        }
    }
}

}  // namespace
}  // namespace qvl
