// Label assignment: texture sharpening, hysteresis, warm starts and the count of changed labels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <vector>

#include "engine/engine_impl.hpp"
#include "tests/support/frames.hpp"

namespace qvl {
namespace {

using test::Frame;

// Distances depend on lightness alone: d = (L1 - L2)^2.
Config lightness_only() {
    Config c;
    c.lightness_weight = 1.0f;
    c.chroma_weight = 0.0f;
    c.hue_weight = 0.0f;
    c.alpha_weight = 0.0f;
    return c;
}

// An engine whose lattice and grey palette are set directly.
struct Lattice {
    Engine engine;
    Engine::Impl& impl = EngineAccess::impl(engine);

    Lattice(const Config& config, std::uint32_t width, std::uint32_t height, const std::vector<float>& lightness,
            const std::vector<float>& palette_lightness)
        : engine(config) {
        impl.lattice_width = width;
        impl.lattice_height = height;
        impl.lattice.clear();
        for (float L : lightness) impl.lattice.push_back(Lab{L, 0.0f, 0.0f, 1.0f});
        impl.labels.assign(lightness.size(), 0);
        for (float L : palette_lightness) {
            PaletteColor c;
            c.L = L;
            impl.palette.push_back(c);
        }
        impl.lightness_order.resize(impl.palette.size());
        std::iota(impl.lightness_order.begin(), impl.lightness_order.end(), std::uint16_t{0});
        std::stable_sort(impl.lightness_order.begin(), impl.lightness_order.end(),
                         [&](std::uint16_t x, std::uint16_t y) { return impl.palette[x].L < impl.palette[y].L; });
    }
};

TEST(LabelSharpening, LightnessIsSharpenedAgainstTheBlurOfTheUnsharpenedLattice) {
    const struct {
        const char* name;
        std::uint32_t width, height;
        std::vector<float> lattice;
        float texture;
        std::size_t cell;
        std::vector<float> palette;
        std::uint16_t expected;
    } cases[] = {
        // The blur of a single cell is the cell itself.
        {"one cell", 1, 1, {0.6f}, 1.0f, 0, {0.55f, 0.6f, 0.65f}, 1},
        // Blur 0.5, so 0.9 sharpens to 1.1 and is clamped to 1.
        {"clamped to one", 3, 1, {0.1f, 0.9f, 0.1f}, 0.5f, 1, {0.9f, 1.0f, 1.1f}, 1},
        {"clamped to one, vertically", 1, 3, {0.1f, 0.9f, 0.1f}, 0.5f, 1, {0.9f, 1.0f, 1.1f}, 1},
        {"clamped to zero", 3, 1, {0.9f, 0.1f, 0.9f}, 0.5f, 1, {-0.1f, 0.0f, 0.1f}, 1},
        {"no texture priority", 3, 1, {0.1f, 0.9f, 0.1f}, 0.0f, 1, {0.9f, 1.0f, 1.1f}, 0},
        // Blur 0.5 gives 0.7; a left neighbour already sharpened to 0.35 would give 0.7125.
        {"neighbours unsharpened", 3, 1, {0.4f, 0.6f, 0.4f}, 1.0f, 1, {0.7f, 0.7125f, 0.6f}, 0},
        // Corners repeat their edge cells: blur (9a + 3b + 3c + d) / 16 = 0.4, so 0.4 stays; zero
        // padding would give 0.575.
        {"top left corner", 2, 2, {0.4f, 0.8f, 0.0f, 0.4f}, 1.0f, 0, {0.4f, 0.575f}, 0},
        {"bottom right corner", 2, 2, {0.4f, 0.8f, 0.0f, 0.4f}, 1.0f, 3, {0.4f, 0.575f}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = lightness_only();
        config.texture_priority = c.texture;
        Lattice s(config, c.width, c.height, c.lattice, c.palette);
        const std::vector<Lab> before = s.impl.lattice;
        s.impl.assign_lattice();
        EXPECT_EQ(s.impl.labels[c.cell], c.expected);
        for (std::size_t k = 0; k < before.size(); ++k) EXPECT_EQ(s.impl.lattice[k].L, before[k].L) << k;
        EXPECT_TRUE(s.impl.labels_valid);
    }
}

TEST(LabelHysteresis, AnotherEntryMustBeatThePreviousByTheMargin) {
    // One cell of L 0 whose previous entry 0 lies at distance 1; entry 1 lies at `closer`.
    const struct {
        float hysteresis;
        float closer;
        bool valid;
        std::uint16_t label;
        std::uint32_t changes;
    } cases[] = {
        {0.12f, 0.9f, true, 0, 0}, {0.12f, 0.8f, true, 1, 1}, {0.0f, 0.9f, true, 1, 1}, {0.12f, 0.9f, false, 1, 0},
        {0.5f, 0.6f, true, 0, 0},  {0.5f, 0.4f, true, 1, 1},  {0.0f, 1.0f, true, 0, 0},  // an equal distance keeps the
                                                                                         // previous entry
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "hysteresis " << c.hysteresis << " closer " << c.closer << " valid "
                                        << c.valid);
        Config config = lightness_only();
        config.assignment_hysteresis = c.hysteresis;
        // A block of four cells, all borderline in the same way.
        Lattice s(config, 2, 2, {0.0f, 0.0f, 0.0f, 0.0f}, {1.0f, -std::sqrt(c.closer)});
        s.impl.labels_valid = c.valid;
        s.impl.assign_lattice();
        EXPECT_EQ(s.impl.labels, std::vector<std::uint16_t>(4, c.label));
        EXPECT_EQ(s.impl.stats.label_changes, 4 * c.changes);
    }
}

TEST(LabelHysteresis, AnExactlyEqualMarginHoldsTheCellInEveryRowWidth) {
    // Cells of L 0 whose previous entry (L 1) lies at distance 1; with hysteresis 0.4375 another entry
    // must come closer than 0.5625, which entry 1 at L -0.75 reaches exactly and so does not.
    Config config = lightness_only();
    config.assignment_hysteresis = 0.4375f;
    for (const std::uint32_t width : {1u, 8u, 16u, 27u}) {
        for (const float other : {-0.75f, -0.7f}) {
            SCOPED_TRACE(testing::Message() << "width " << width << " other " << other);
            Lattice s(config, width, 2, std::vector<float>(2 * width, 0.0f), {1.0f, other});
            s.impl.labels_valid = true;
            s.impl.assign_lattice();
            const bool moves = other > -0.75f;
            EXPECT_EQ(s.impl.labels, std::vector<std::uint16_t>(2 * width, moves ? 1 : 0));
            EXPECT_EQ(s.impl.stats.label_changes, moves ? 2 * width : 0u);
        }
    }
}

TEST(LabelWarmStart, EqualEntriesKeepTheLabelTheSearchStartedFrom) {
    // Four identical entries: every cell keeps its previous label while labels are valid, and starts
    // from entry 0 when they are not.
    for (bool valid : {true, false}) {
        Lattice s(lightness_only(), 4, 1, {0.5f, 0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.5f});
        s.impl.labels = {3, 1, 0, 2};
        s.impl.labels_valid = valid;
        s.impl.assign_lattice();
        const std::vector<std::uint16_t> expected =
            valid ? std::vector<std::uint16_t>{3, 1, 0, 2} : std::vector<std::uint16_t>(4, 0);
        EXPECT_EQ(s.impl.labels, expected);
        EXPECT_EQ(s.impl.stats.label_changes, 0u);
    }
}

TEST(LabelTies, RowsOfManyCellsFollowTheWalksVisitingOrder) {
    // Greys 0, 0.75, 0.25, 0.25 and every cell at 0.5: entries 2 and 3 tie below entry 1's equal gap.
    // From entry 0 the walk visits entry 3 first (the lighter end of the darker side, higher index
    // first) and keeps it; any other previous entry is among the closest and keeps the cell. Rows of
    // 19 cells cover cells matched in groups and the cells left over.
    const std::uint32_t width = 19, height = 3;
    for (bool valid : {true, false}) {
        SCOPED_TRACE(valid ? "labels valid" : "labels invalid");
        Lattice s(lightness_only(), width, height, std::vector<float>(width * height, 0.5f),
                  {0.0f, 0.75f, 0.25f, 0.25f});
        std::vector<std::uint16_t> expected(width * height);
        std::uint32_t changes = 0;
        for (std::size_t k = 0; k < expected.size(); ++k) {
            const std::uint16_t previous = static_cast<std::uint16_t>((k * 7 / 3) % 4);
            s.impl.labels[k] = previous;
            const std::uint16_t start = valid ? previous : 0;
            expected[k] = start == 0 ? 3 : start;
            if (valid && previous == 0) ++changes;
        }
        s.impl.labels_valid = valid;
        s.impl.assign_lattice();
        EXPECT_EQ(s.impl.labels, expected);
        EXPECT_EQ(s.impl.stats.label_changes, changes);
    }
}

// A 32 x 16 RGBA frame (one pixel per lattice cell): left half red, right half blue, with an
// optional blue block painted into the red half.
Frame two_colour_frame(bool with_block, std::uint32_t width = 32) {
    Frame f(PixelFormat::rgba, width, 16, 8);
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const bool blue = x >= width / 2 || (with_block && x >= 3 && x < 7 && y >= 5 && y < 8);
            std::uint8_t* p = f.pixel(x, y);
            p[0] = blue ? 20 : 230;
            p[1] = 30;
            p[2] = blue ? 220 : 40;
            p[3] = 255;
        }
    }
    return f;
}

Config pipeline_config() {
    Config c;
    c.trace_width = 32;
    c.colors = 2;
    c.palette_only = true;
    c.palette_update_interval = 16;
    return c;
}

TEST(LabelChanges, CountExactlyTheCellsWhoseLabelChanged) {
    Engine engine(pipeline_config());
    const Frame plain = two_colour_frame(false);
    const Frame painted = two_colour_frame(true);

    EXPECT_EQ(engine.process(plain.view()).label_changes, 0u) << "first frame";
    const std::vector<std::uint16_t> first = engine.labels();
    ASSERT_EQ(first.size(), 32u * 16u);
    ASSERT_NE(first[0], first[31]);

    EXPECT_EQ(engine.process(plain.view()).label_changes, 0u) << "same frame";
    EXPECT_EQ(engine.labels(), first);

    EXPECT_EQ(engine.process(painted.view()).label_changes, 12u) << "4 x 3 block repainted";
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 32; ++x) {
            const bool block = x >= 3 && x < 7 && y >= 5 && y < 8;
            EXPECT_EQ(engine.labels()[y * 32 + x], block ? first[31] : first[y * 32 + x]) << x << "," << y;
        }
    }
    EXPECT_EQ(engine.process(plain.view()).label_changes, 12u) << "block painted back";
    EXPECT_EQ(engine.labels(), first);
}

TEST(LabelChanges, AreNotCountedOnTheFirstFrameAfterAnInvalidatingEvent) {
    const struct {
        const char* name;
        std::function<void(Engine&)> event;
        std::uint32_t width;
    } events[] = {
        {"reset", [](Engine& e) { e.reset(); }, 32},
        {"colors changed",
         [](Engine& e) {
             Config c = e.config();
             c.colors = 3;
             e.set_config(c);
         },
         32},
        {"texture priority changed",
         [](Engine& e) {
             Config c = e.config();
             c.texture_priority = 0.5f;
             e.set_config(c);
         },
         32},
        {"frame resized", [](Engine&) {}, 40},
    };
    for (const auto& e : events) {
        SCOPED_TRACE(e.name);
        Engine engine(pipeline_config());
        engine.process(two_colour_frame(false).view());
        e.event(engine);
        EXPECT_EQ(engine.process(two_colour_frame(true, e.width).view()).label_changes, 0u);
        EXPECT_TRUE(EngineAccess::impl(engine).labels_valid);
        // From the next frame on changes count again.
        EXPECT_GT(engine.process(two_colour_frame(false, e.width).view()).label_changes, 0u);
    }
}

TEST(LabelSharpening, RepeatedStaticFramesDoNotDriftTheLattice) {
    Config config = pipeline_config();
    config.colors = 6;
    config.texture_priority = 1.0f;
    Engine engine(config);
    Frame frame(PixelFormat::rgba, 32, 16, 4);
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 32; ++x) {
            std::uint8_t* p = frame.pixel(x, y);
            p[0] = static_cast<std::uint8_t>(8 * x);
            p[1] = static_cast<std::uint8_t>((x * 37 + y * 91) % 256);
            p[2] = static_cast<std::uint8_t>(16 * y);
            p[3] = 255;
        }
    }
    engine.process(frame.view());
    const std::vector<Lab> lattice = EngineAccess::impl(engine).lattice;
    const std::vector<std::uint16_t> labels = engine.labels();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(engine.process(frame.view()).label_changes, 0u) << i;
        EXPECT_EQ(engine.labels(), labels) << i;
        const std::vector<Lab>& now = EngineAccess::impl(engine).lattice;
        ASSERT_EQ(now.size(), lattice.size());
        for (std::size_t k = 0; k < now.size(); ++k) ASSERT_EQ(now[k].L, lattice[k].L) << i << " cell " << k;
    }
}

TEST(LabelChanges, UnchangedFramesKeepExactlyTheLabelsMatchingWouldGive) {
    // A smooth gradient, then the same gradient shifted a little so that hysteresis holds cells
    // between entries, held still while matching and sampling settings change. The palette is seeded
    // once and not updated again until a sampling setting changes, so frames after the shift change
    // neither the lattice nor the palette. Every frame's samples, palette, labels and change count
    // must equal those of sampling and matching the frame anew.
    const auto gradient = [](int shift) {
        Frame f(PixelFormat::rgba, 64, 36, 0);
        for (std::uint32_t y = 0; y < 36; ++y) {
            for (std::uint32_t x = 0; x < 64; ++x) {
                std::uint8_t* p = f.pixel(x, y);
                p[0] = static_cast<std::uint8_t>(x * 3 + static_cast<std::uint32_t>(shift));
                p[1] = static_cast<std::uint8_t>(y * 7);
                p[2] = static_cast<std::uint8_t>(255 - x * 2);
                p[3] = 255;
            }
        }
        return f;
    };
    const Frame before = gradient(0);
    const Frame after = gradient(5);
    Config config;
    config.trace_width = 64;
    config.assignment_hysteresis = 0.4f;
    config.palette_update_interval = 1000;
    Engine engine(config);
    Engine::Impl& impl = EngineAccess::impl(engine);
    std::uint32_t released = 0;
    for (int frame = 0; frame < 60; ++frame) {
        SCOPED_TRACE(frame);
        const Frame& picture = frame < 5 ? before : after;
        Config changed = config;
        if (frame >= 20) changed.assignment_hysteresis = 0.0f;
        if (frame >= 30) changed.node_separation = 1.3f;
        if (frame >= 40) changed.texture_priority = 0.4f;
        if (frame >= 50) changed.detail_priority = 3.0f;  // reseeds from samples weighted anew
        engine.set_config(changed);
        if (frame == 0) {
            engine.process(picture.view());
            continue;
        }
        Engine::Impl anew = impl;
        engine.process(picture.view());
        anew.stats = FrameStats{};
        anew.prepare_lattice(picture.view());
        if (!anew.palette_ready || anew.frame_counter % anew.config.palette_update_interval == 0) anew.update_palette();
        anew.assign_lattice();
        ASSERT_EQ(impl.sample_weights, anew.sample_weights);
        ASSERT_EQ(impl.palette.size(), anew.palette.size());
        for (std::size_t j = 0; j < impl.palette.size(); ++j) ASSERT_EQ(impl.palette[j].L, anew.palette[j].L) << j;
        ASSERT_EQ(impl.labels, anew.labels);
        ASSERT_EQ(impl.stats.label_changes, anew.stats.label_changes);
        if (frame == 20) released = impl.stats.label_changes;
    }
    EXPECT_GT(released, 0u) << "dropping the hysteresis moves the cells it held";
}

TEST(LabelGroups, EveryRowWidthGivesEachCellTheLabelOfItsOwnSearch) {
    // Cells are matched sixteen or eight at a time where the processor allows, and one by one at the
    // end of a row. Widths cover every mix of those; palettes with copied entries make ties that only
    // the walk's visiting order settles, and cells on palette colours hit them. Every cell must get
    // the label of its own search, held by the hysteresis margin, and the count must be the cells
    // whose label changed.
    std::uint64_t draw = 99;
    const auto unit = [&draw] { return static_cast<float>(mix64(++draw) >> 40) / 16777216.0f; };
    for (const std::uint32_t n : {5u, 8u, 24u}) {
        for (const float hysteresis : {0.0f, 0.12f}) {
            Config config;
            config.assignment_hysteresis = hysteresis;
            std::vector<PaletteColor> colors;
            for (std::uint32_t j = 0; j < n; ++j) {
                PaletteColor c;
                if (j >= 2 && j % 3 == 0) {
                    c = colors[j / 2];
                } else {
                    c.L = unit();
                    c.a = unit() * 0.6f - 0.3f;
                    c.b = j % 5 == 2 ? 0.0f : unit() * 0.6f - 0.3f;
                    c.chroma = std::hypot(c.a, c.b);
                }
                colors.push_back(c);
            }
            for (const std::uint32_t width : {1u, 7u, 8u, 15u, 16u, 17u, 24u, 27u, 40u, 47u}) {
                SCOPED_TRACE(testing::Message() << "n " << n << " hysteresis " << hysteresis << " width " << width);
                const std::uint32_t height = 3;
                Engine engine(config);
                Engine::Impl& impl = EngineAccess::impl(engine);
                impl.palette = colors;
                impl.lattice_width = width;
                impl.lattice_height = height;
                impl.lattice.clear();
                impl.labels.clear();
                for (std::uint32_t k = 0; k < width * height; ++k) {
                    const PaletteColor& c = colors[mix64(++draw) % n];
                    impl.lattice.push_back(k % 3 == 0 ? Lab{c.L, c.a, c.b, 1.0f}
                                                      : Lab{unit(), unit() * 0.6f - 0.3f, unit() * 0.6f - 0.3f, 1.0f});
                    impl.labels.push_back(static_cast<std::uint16_t>(mix64(++draw) % n));
                }
                impl.labels_valid = true;
                const std::vector<std::uint16_t> previous = impl.labels;
                SearchTable table;
                impl.build_search_table(table);
                impl.assign_lattice();
                std::uint32_t changes = 0;
                for (std::size_t k = 0; k < previous.size(); ++k) {
                    const TableMatch nearest = impl.nearest_in(table, impl.lattice[k], previous[k]);
                    const bool moves =
                        nearest.label != previous[k] && nearest.distance < (1.0f - hysteresis) * nearest.start_distance;
                    ASSERT_EQ(impl.labels[k], moves ? nearest.label : previous[k]) << "cell " << k;
                    changes += moves ? 1 : 0;
                }
                EXPECT_EQ(impl.stats.label_changes, changes);
            }
        }
    }
}

}  // namespace
}  // namespace qvl
