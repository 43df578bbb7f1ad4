// Palette seeding and tracking through the engine: which cells decide the palette, split order,
// fill-up, the colour-family step, learning, settings changes and determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "engine/engine_impl.hpp"
#include "tests/support/frames.hpp"

namespace qvl {
namespace {

using Rgb = std::array<std::uint8_t, 3>;
using Painter = std::function<Rgb(std::uint32_t, std::uint32_t)>;

// Builds an RGBA test frame by calling the painter once per pixel in row order. Alpha is always
// written as 255, so only the painter's RGB varies between frames.
test::Frame paint(std::uint32_t width, std::uint32_t height, const Painter& painter) {
    test::Frame frame(PixelFormat::rgba, width, height, 8);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const Rgb c = painter(x, y);
            std::uint8_t* p = frame.pixel(x, y);
            p[0] = c[0];
            p[1] = c[1];
            p[2] = c[2];
            p[3] = 255;
        }
    }
    return frame;
}

// Coloured regions with gradients and a little noise; `shift` moves the pattern.
Rgb varied(std::uint32_t x, std::uint32_t y, std::uint32_t shift = 0) {
    // The noise hash mixes x, y and shift, with x moved up 20 bits and shift moved up 40 bits.
    // While x and y stay below 2^20, each coordinate triple therefore gives a different hash
    // input, and the same triple always gives the same noise.
    const std::uint64_t noise = mix64((static_cast<std::uint64_t>(x) << 20) ^ y ^ (std::uint64_t{shift} << 40));
    // Regions are 16 pixels wide and 12 tall, and each band of rows starts three regions further
    // along the cycle of six. For example x = 20, y = 13, shift 0 gives 1 + 3 = 4, the dark base.
    // A non-zero shift moves the region borders left by shift pixels.
    const std::uint32_t region = ((x + shift) / 16 + (y / 12) * 3) % 6;
    static const Rgb bases[6] = {{200, 40, 40},  {40, 160, 60}, {30, 60, 200},
                                 {230, 210, 60}, {20, 20, 24},  {240, 240, 235}};
    Rgb c = bases[region];
    for (int k = 0; k < 3; ++k) {
        // Each channel adds a nibble from a different byte of the noise, recentred to -8..7, plus
        // a vertical ramp of 0..11 inside each 12-row band. A value can therefore be up to 18
        // above its base before clamping, so base 240 with nibble 15 and y % 12 = 11 gives 258 and
        // clamps to 255.
        const int v = c[k] + static_cast<int>((noise >> (8 * k)) & 15) - 8 + static_cast<int>(y % 12);
        c[k] = static_cast<std::uint8_t>(std::min(255, std::max(0, v)));
    }
    return c;
}

// The baseline configuration used by most palette tests. Glyph particles and glyphs are both
// turned off.
Config base_config() {
    Config config;
    config.trace_width = 1920;  // one lattice cell per pixel
    config.glyph_particles = 0;
    config.glyphs_enabled = false;
    return config;
}

// A heavier setting with 24 colours, a structure filter of radius 2, and the family and texture
// priorities set. Several tests run the whole pipeline under it.
Config posteriser_config() {
    Config config = base_config();
    config.colors = 24;
    config.structure_radius = 2;
    config.family_priority = 1.0f;
    config.texture_priority = 0.25f;
    return config;
}

// Two palettes match only if they have the same length, equal rgba bytes, and bitwise-equal
// floats. Because memcmp reads five consecutive floats from L, this helper depends on PaletteColor
// laying those fields out contiguously after L.
bool same_palette(const std::vector<PaletteColor>& x, const std::vector<PaletteColor>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t j = 0; j < x.size(); ++j) {
        if (x[j].rgba != y[j].rgba) return false;
        if (std::memcmp(&x[j].L, &y[j].L, sizeof(float) * 5) != 0) return false;
    }
    return true;
}

// Bitwise equality, so 0.0 and -0.0 count as different, and so do two different NaNs.
bool same_lab(const Lab& x, const Lab& y) { return std::memcmp(&x, &y, sizeof(Lab)) == 0; }

// Each call uses a fresh engine, so no state carries over between calls. The frames are processed
// in the order given.
std::vector<PaletteColor> palette_after(const Config& config, const std::vector<const test::Frame*>& frames) {
    Engine engine(config);
    for (const test::Frame* frame : frames) engine.process(frame->view());
    return engine.palette();
}

TEST(Palette, OnlyTheSampledCellsDecideThePalette) {
    // Without detail weighting the neighbours of a sampled cell play no part.
    Config config = base_config();
    // A fixed sample count, so the probe below can check that exactly this many distinct cells
    // were chosen.
    config.palette_samples = 256;
    config.detail_priority = 0.0f;
    const std::uint32_t width = 64, height = 48;

    // Which cells are sampled: a lattice whose cells carry their own index.
    Engine::Impl probe(config);
    probe.lattice_width = width;
    probe.lattice_height = height;
    probe.lattice.resize(width * height);
    for (std::uint32_t c = 0; c < width * height; ++c) probe.lattice[c] = Lab{static_cast<float>(c), 0, 0, 1};
    probe.fill_samples();
    std::set<std::uint32_t> sampled;
    for (const Lab& s : probe.samples) sampled.insert(static_cast<std::uint32_t>(s.L));
    // 256 distinct indices means no cell was sampled twice.
    ASSERT_EQ(sampled.size(), 256u);

    const auto is_sampled = [&](std::uint32_t x, std::uint32_t y) { return sampled.count(y * width + x) != 0; };
    const test::Frame original = paint(width, height, [](std::uint32_t x, std::uint32_t y) { return varied(x, y); });
    // Every unsampled cell is painted magenta, yet the palette must match the reference. This
    // shows that unsampled cells have no influence.
    const test::Frame others_repainted = paint(width, height, [&](std::uint32_t x, std::uint32_t y) {
        return is_sampled(x, y) ? varied(x, y) : Rgb{255, 0, 255};
    });
    // Magenta goes only on sampled cells in the top half. Changing those cells alone must change
    // the palette.
    const test::Frame sampled_repainted = paint(width, height, [&](std::uint32_t x, std::uint32_t y) {
        return is_sampled(x, y) && y < height / 2 ? Rgb{255, 0, 255} : varied(x, y);
    });
    // Each palette is taken after two identical frames, so the comparison covers one update after
    // the seed as well as the seed itself.
    const auto reference = palette_after(config, {&original, &original});
    EXPECT_TRUE(same_palette(palette_after(config, {&others_repainted, &others_repainted}), reference));
    EXPECT_FALSE(same_palette(palette_after(config, {&sampled_repainted, &sampled_repainted}), reference));
}

TEST(Palette, StructureFilterOffMatchesUnfiltered) {
    const test::Frame frame = paint(96, 64, [](std::uint32_t x, std::uint32_t y) { return varied(x, y); });
    const struct {
        std::uint32_t radius;
        float threshold;
        bool same_as_unfiltered;
    } cases[] = {{0, 0.065f, true}, {2, 0.0f, true}, {4, 0.0f, true}, {2, 0.065f, false}};
    Config off = posteriser_config();
    off.structure_radius = 0;
    off.structure_threshold = 0.0f;
    // The reference turns both filter settings off and keeps the rest of posteriser_config.
    const auto reference = palette_after(off, {&frame});
    for (const auto& c : cases) {
        Config config = posteriser_config();
        config.structure_radius = c.radius;
        config.structure_threshold = c.threshold;
        EXPECT_EQ(same_palette(palette_after(config, {&frame}), reference), c.same_as_unfiltered)
            << c.radius << " " << c.threshold;
    }
}

TEST(Palette, SplitOrderAndFillUp) {
    // Black, dark grey and white thirds: white splits off first, then the darks are appended after it;
    // entries past the leaves repeat them in order.
    const Rgb white{255, 255, 255}, black{0, 0, 0}, grey{40, 40, 40};
    const test::Frame thirds = paint(90, 30, [&](std::uint32_t x, std::uint32_t) {
        return x < 30 ? black : x < 60 ? grey : white;
    });
    // A single flat colour leaves nothing to split, so every entry is expected to repeat that
    // colour.
    const test::Frame flat = paint(40, 30, [&](std::uint32_t, std::uint32_t) { return Rgb{30, 120, 200}; });
    const struct {
        const test::Frame* frame;
        std::uint32_t colors;
        std::vector<Rgb> expected;
    } cases[] = {
        {&thirds, 3, {white, black, grey}},
        {&thirds, 5, {white, black, grey, white, black}},
        {&thirds, 8, {white, black, grey, white, black, grey, white, black}},
        {&flat, 4, {Rgb{30, 120, 200}, Rgb{30, 120, 200}, Rgb{30, 120, 200}, Rgb{30, 120, 200}}},
    };
    for (const auto& c : cases) {
        Config config = base_config();
        config.colors = c.colors;
        Engine engine(config);
        engine.process(c.frame->view());
        const auto& palette = engine.palette();
        // The palette always has exactly `colors` entries, including those filled by repeating the
        // leaves.
        ASSERT_EQ(palette.size(), c.expected.size());
        for (std::size_t j = 0; j < palette.size(); ++j) {
            EXPECT_EQ(Rgb({palette[j].rgba[0], palette[j].rgba[1], palette[j].rgba[2]}), c.expected[j])
                << c.colors << " colours, entry " << j;
        }
        const auto& impl = EngineAccess::impl(engine);
        // lightness_order has one index per palette entry, repeated fill-up entries included.
        EXPECT_EQ(impl.lightness_order.size(), c.colors);
    }
}

// Reseeds the engine's current samples with and without the colour-family step; returns the
// entries whose centre or parent differ.
std::vector<std::size_t> family_changes(Engine::Impl& impl, float priority) {
    // The first seed runs with the family step disabled and copies the resulting centres and
    // parents. The second seed reseeds the same samples with the given priority. Both seeds share
    // their input, so any difference comes from the family step alone. The function writes
    // impl.config directly rather than calling set_config, and leaves impl holding the second
    // seed.
    impl.config.family_priority = 0.0f;
    impl.seed_palette(impl.samples);
    const auto centres = impl.palette_centers;
    const auto parents = impl.parent_centers;
    impl.config.family_priority = priority;
    impl.seed_palette(impl.samples);
    std::vector<std::size_t> changed;
    for (std::size_t j = 0; j < centres.size(); ++j)
        if (!same_lab(centres[j], impl.palette_centers[j]) || !same_lab(parents[j], impl.parent_centers[j]))
            changed.push_back(j);
    return changed;
}

TEST(Palette, FamilyStepReplacesOneEntryFromFourColoursUp) {
    const test::Frame frame = paint(96, 64, [](std::uint32_t x, std::uint32_t y) { return varied(x, y); });
    const struct {
        std::uint32_t colors;
        float priority;
        std::size_t replaced;
    } cases[] = {{3, 1.0f, 0}, {2, 4.0f, 0}, {4, 0.5f, 1}, {8, 1.0f, 1}, {24, 4.0f, 1}};
    for (const auto& c : cases) {
        Config config = base_config();
        config.colors = c.colors;
        Engine engine(config);
        engine.process(frame.view());
        Engine::Impl& impl = EngineAccess::impl(engine);
        const std::vector<std::size_t> changed = family_changes(impl, c.priority);
        ASSERT_EQ(changed.size(), c.replaced) << c.colors;
        for (const std::size_t j : changed) {
            // Centre and parent coincide, so every separation shows the family colour itself.
            EXPECT_TRUE(same_lab(impl.palette_centers[j], impl.parent_centers[j]));
            // Each separation is written into the config and refresh_palette recomputes the shown
            // colours from it. A replaced entry must show make_color of its centre every time.
            for (const float separation : {0.0f, 1.0f, 2.5f}) {
                impl.config.node_separation = separation;
                impl.refresh_palette();
                EXPECT_EQ(impl.palette[j].rgba, Engine::Impl::make_color(impl.palette_centers[j]).rgba);
            }
        }
    }
}

TEST(Palette, TrackingMovesTowardAShiftedColour) {
    // The left colour is reddish and the right is bluish. The shifted versions move both colours a
    // little, so the second frame gives the palette a nearby target.
    const Rgb left{180, 60, 50}, right{40, 90, 170};
    const Rgb left_shifted{196, 70, 50}, right_shifted{40, 100, 150};
    const auto halves = [](Rgb l, Rgb r) {
        return paint(40, 20, [=](std::uint32_t x, std::uint32_t) { return x < 20 ? l : r; });
    };
    const test::Frame before = halves(left, right);
    const test::Frame after = halves(left_shifted, right_shifted);
    // Rate 1 must jump straight to the target, while rate 0.14 covers 14% of the gap in one frame.
    for (const float rate : {1.0f, 0.14f}) {
        Config config = base_config();
        config.colors = 2;
        config.prior_learning_rate = rate;
        Engine engine(config);
        engine.process(before.view());
        const Engine::Impl& impl = EngineAccess::impl(engine);
        const std::vector<Lab> centres = impl.palette_centers;
        const std::vector<Lab> parents = impl.parent_centers;
        engine.process(after.view());
        // In the 40-cell-wide lattice, cells 0 and 39 are the first and last cells of row 0. They
        // hold the shifted left and right colours as the engine measured them.
        const Lab targets[2] = {impl.lattice[0], impl.lattice[39]};
        // The red half has the larger a channel, so the entry with the larger a is the one
        // tracking the left half.
        const std::size_t left_entry = impl.palette_centers[0].a > impl.palette_centers[1].a ? 0 : 1;
        for (std::size_t j = 0; j < 2; ++j) {
            const Lab& target = targets[j == left_entry ? 0 : 1];
            const Lab& moved = impl.palette_centers[j];
            // Each channel covers `rate` of the way, and the parent moves by the same step.
            EXPECT_NEAR(moved.L - centres[j].L, (target.L - centres[j].L) * rate, 1e-6f) << rate;
            EXPECT_NEAR(moved.a - centres[j].a, (target.a - centres[j].a) * rate, 1e-6f) << rate;
            EXPECT_NEAR(moved.b - centres[j].b, (target.b - centres[j].b) * rate, 1e-6f) << rate;
            EXPECT_NEAR(impl.parent_centers[j].L - parents[j].L, moved.L - centres[j].L, 1e-6f) << rate;
        }
        // If each frame covers `rate` of the remaining gap, 81 frames at 0.14 leave about 0.86^81,
        // roughly 5e-6, of it. That is far below one byte, so both rates should end up showing
        // exactly the shifted colours.
        for (int frame = 0; frame < 80; ++frame) engine.process(after.view());
        const auto& palette = engine.palette();
        const Rgb shown_left{palette[left_entry].rgba[0], palette[left_entry].rgba[1], palette[left_entry].rgba[2]};
        const Rgb shown_right{palette[1 - left_entry].rgba[0], palette[1 - left_entry].rgba[1],
                              palette[1 - left_entry].rgba[2]};
        EXPECT_EQ(shown_left, left_shifted) << rate;
        EXPECT_EQ(shown_right, right_shifted) << rate;
    }
}

TEST(Palette, EntryNoSampleChoseKeepsItsCentre) {
    // A flat frame fills every entry with the same colour; samples stay on entry 0, which wins every tie.
    const test::Frame before = paint(32, 16, [](std::uint32_t, std::uint32_t) { return Rgb{100, 100, 100}; });
    // The new flat colour differs from the old one. Only entries that samples were assigned to
    // should move toward it.
    const test::Frame after = paint(32, 16, [](std::uint32_t, std::uint32_t) { return Rgb{140, 100, 90}; });
    Engine engine(base_config());
    engine.process(before.view());
    const Engine::Impl& impl = EngineAccess::impl(engine);
    const std::vector<Lab> centres = impl.palette_centers;
    engine.process(after.view());
    // Entry 0 receives every sample, so it alone must move.
    EXPECT_FALSE(same_lab(impl.palette_centers[0], centres[0]));
    for (std::size_t j = 1; j < centres.size(); ++j) EXPECT_TRUE(same_lab(impl.palette_centers[j], centres[j])) << j;
}

TEST(Palette, SettingsChangesReseedInvalidateOrRecolour) {
    const test::Frame first = paint(96, 64, [](std::uint32_t x, std::uint32_t y) { return varied(x, y); });
    const test::Frame second = paint(96, 64, [](std::uint32_t x, std::uint32_t y) { return varied(x, y, 5); });
    // `reseeds` means the change must clear palette_ready so the next frame seeds a new palette.
    // `keeps_labels` means labels_valid must survive the change.
    const struct {
        const char* name;
        std::function<void(Config&)> change;
        bool reseeds;
        bool keeps_labels;
    } cases[] = {
        {"minimum_leaf", [](Config& c) { c.minimum_leaf = 9; }, true, false},
        {"bifurcation_refinement", [](Config& c) { c.bifurcation_refinement = 2; }, true, false},
        {"family_priority", [](Config& c) { c.family_priority = 2.0f; }, true, false},
        {"prior_learning_rate", [](Config& c) { c.prior_learning_rate = 0.5f; }, false, true},
        {"texture_priority", [](Config& c) { c.texture_priority = 0.5f; }, false, false},
    };
    for (const auto& c : cases) {
        Config config = posteriser_config();
        Engine engine(config);
        engine.process(first.view());
        const Engine::Impl& impl = EngineAccess::impl(engine);
        const std::vector<PaletteColor> before = engine.palette();
        // Captured before the change, because a setting that keeps labels can only keep them if
        // they were valid to begin with.
        const bool labels_valid = impl.labels_valid;
        c.change(config);
        engine.set_config(config);
        // set_config alone must leave the shown palette untouched, whatever the setting.
        EXPECT_TRUE(same_palette(engine.palette(), before)) << c.name << ": nothing changes before the next frame";
        EXPECT_EQ(impl.palette_ready, !c.reseeds) << c.name;
        EXPECT_EQ(impl.labels_valid, c.keeps_labels && labels_valid) << c.name;
        engine.process(second.view());
        // A reseed makes the palette that a fresh engine would seed from this frame.
        EXPECT_EQ(same_palette(engine.palette(), palette_after(config, {&second})), c.reseeds) << c.name;
    }
}

TEST(Palette, NodeSeparationRecoloursAtOnce) {
    const test::Frame frame = paint(96, 64, [](std::uint32_t x, std::uint32_t y) { return varied(x, y); });
    Config config = posteriser_config();
    Engine engine(config);
    engine.process(frame.view());
    const Engine::Impl& impl = EngineAccess::impl(engine);
    const std::vector<PaletteColor> before = engine.palette();
    const std::vector<Lab> centres = impl.palette_centers;
    const bool labels_valid = impl.labels_valid;
    // node_separation is applied by set_config straight away. It keeps palette_ready and leaves
    // labels_valid as it was.
    config.node_separation = 0.0f;
    engine.set_config(config);
    EXPECT_FALSE(same_palette(engine.palette(), before));
    EXPECT_TRUE(impl.palette_ready);
    EXPECT_EQ(impl.labels_valid, labels_valid);
    ASSERT_EQ(impl.palette_centers.size(), centres.size());
    for (std::size_t j = 0; j < centres.size(); ++j) {
        EXPECT_TRUE(same_lab(impl.palette_centers[j], centres[j]));
        // With separation 0, each entry shows the colour of its parent rather than its own centre.
        EXPECT_EQ(engine.palette()[j].rgba, Engine::Impl::make_color(impl.parent_centers[j]).rgba) << j;
    }
    // After the recolouring, lightness_order must still list the entries by non-decreasing L.
    for (std::size_t k = 1; k < impl.lightness_order.size(); ++k)
        EXPECT_LE(engine.palette()[impl.lightness_order[k - 1]].L, engine.palette()[impl.lightness_order[k]].L);
}

TEST(Palette, FewerColoursClampTheWarmStartLabels) {
    const test::Frame frame = paint(96, 64, [](std::uint32_t x, std::uint32_t y) { return varied(x, y); });
    Config config = posteriser_config();
    Engine engine(config);
    // The second frame gives sample_labels that were learned against the full 24-colour palette,
    // so some of them are 8 or above.
    engine.process(frame.view());
    engine.process(frame.view());
    const Engine::Impl& impl = EngineAccess::impl(engine);
    ASSERT_GE(*std::max_element(impl.sample_labels.begin(), impl.sample_labels.end()), 8u);
    config.colors = 8;
    engine.set_config(config);
    engine.process(frame.view());
    ASSERT_EQ(engine.palette().size(), 8u);
    EXPECT_EQ(impl.palette_centers.size(), 8u);
    EXPECT_EQ(impl.lightness_order.size(), 8u);
    // After the drop to 8 colours, every warm-start sample label and every cell label must be
    // below 8.
    EXPECT_LT(*std::max_element(impl.sample_labels.begin(), impl.sample_labels.end()), 8u);
    for (const std::uint16_t label : engine.labels()) ASSERT_LT(label, 8u);
}

TEST(Palette, TinyStructureThresholdStaysFinite) {
    const test::Frame frame = paint(96, 64, [](std::uint32_t x, std::uint32_t y) { return varied(x, y); });
    Config config = posteriser_config();
    // A threshold this close to zero must not produce infinities or NaNs in the samples or the
    // palette.
    config.structure_threshold = 1e-30f;
    Engine engine(config);
    for (int i = 0; i < 3; ++i) engine.process(frame.view());
    const Engine::Impl& impl = EngineAccess::impl(engine);
    for (const Lab& s : impl.samples) ASSERT_TRUE(std::isfinite(s.L) && std::isfinite(s.a) && std::isfinite(s.b));
    for (const PaletteColor& c : engine.palette()) ASSERT_TRUE(std::isfinite(c.L) && std::isfinite(c.chroma));
    // The palette still has 24 entries.
    EXPECT_EQ(engine.palette().size(), 24u);
}

TEST(Palette, SameFramesGiveBitIdenticalPalettes) {
    std::vector<test::Frame> frames;
    for (std::uint32_t shift = 0; shift < 6; ++shift)
        frames.push_back(paint(120, 68, [=](std::uint32_t x, std::uint32_t y) { return varied(x, y, shift); }));
    // Two engines fed the same frames must agree bit for bit after every frame, under both
    // configurations, in both the shown palette and the internal centres and parents.
    for (const Config& config : {base_config(), posteriser_config()}) {
        Engine one(config), two(config);
        for (const test::Frame& frame : frames) {
            one.process(frame.view());
            two.process(frame.view());
            ASSERT_TRUE(same_palette(one.palette(), two.palette()));
        }
        const auto& a = EngineAccess::impl(one);
        const auto& b = EngineAccess::impl(two);
        ASSERT_EQ(a.palette_centers.size(), b.palette_centers.size());
        for (std::size_t j = 0; j < a.palette_centers.size(); ++j) {
            EXPECT_TRUE(same_lab(a.palette_centers[j], b.palette_centers[j]));
            EXPECT_TRUE(same_lab(a.parent_centers[j], b.parent_centers[j]));
        }
    }
}

}  // namespace
}  // namespace qvl
