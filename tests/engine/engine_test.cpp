// Settings clamping, the frame validity test, lattice sizing, reset and the handle's ownership rules.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/engine_impl.hpp"
#include "tests/support/frames.hpp"

namespace qvl {
namespace {

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_value = std::numeric_limits<float>::infinity();
// The largest uint32, used to check that clamping treats it as large and lands on each upper
// bound.
constexpr std::uint32_t all_ones = 0xFFFFFFFFu;

// Edits a default Config and returns it through sanitize, so each case changes a single field from
// the defaults.
Config sanitized(const std::function<void(Config&)>& edit) {
    Config c;
    edit(c);
    return Engine::Impl::sanitize(c);
}

// A pointer to member lets one loop test every float field against its own lo..hi range.
struct FloatField {
    const char* name;
    float Config::*field;
    float lo;
    float hi;
};

// Each row gives a field's name, its member and the range sanitize keeps it in.
const FloatField float_fields[] = {
    {"detail_priority", &Config::detail_priority, 0.0f, 8.0f},
    {"population_exponent", &Config::population_exponent, 0.1f, 1.0f},
    {"family_priority", &Config::family_priority, 0.0f, 4.0f},
    {"structure_threshold", &Config::structure_threshold, 0.0f, 0.5f},
    {"texture_priority", &Config::texture_priority, 0.0f, 1.0f},
    {"lightness_weight", &Config::lightness_weight, 0.0f, 4.0f},
    {"chroma_weight", &Config::chroma_weight, 0.0f, 4.0f},
    {"hue_weight", &Config::hue_weight, 0.0f, 4.0f},
    {"alpha_weight", &Config::alpha_weight, 0.0f, 4.0f},
    {"node_separation", &Config::node_separation, 0.0f, 2.5f},
    {"prior_learning_rate", &Config::prior_learning_rate, 0.001f, 1.0f},
    {"assignment_hysteresis", &Config::assignment_hysteresis, 0.0f, 0.5f},
    {"persistence", &Config::persistence, 0.0f, 0.98f},
    {"glow", &Config::glow, 0.0f, 1.0f},
};

// NaN and +inf go to hi, -inf to lo, and 0 to lo, which is 0 for most fields but 0.1 for
// population_exponent and 0.001 for prior_learning_rate.
TEST(Sanitize, FloatFieldsClampIntoTheirRanges) {
    for (const FloatField& f : float_fields) {
        const struct {
            float in;
            float out;
        } cases[] = {
            {f.lo - 1.0f, f.lo}, {f.hi + 1.0f, f.hi}, {nan_value, f.hi}, {inf_value, f.hi},
            {-inf_value, f.lo},  {0.0f, f.lo},        {f.hi, f.hi},      {(f.lo + f.hi) / 2, (f.lo + f.hi) / 2},
        };
        for (const auto& c : cases) {
            const Config out = sanitized([&](Config& cfg) { cfg.*f.field = c.in; });
            // Exact equality is expected, since a clamped value is the bound itself.
            EXPECT_EQ(out.*f.field, c.out) << f.name << " from " << c.in;
        }
    }
}

// There is only a floor of 1: NaN, -inf and 0 become 1, while +inf and 1000 pass unchanged.
TEST(Sanitize, FrameBudgetHasOnlyAFloorOfOne) {
    const struct {
        float in;
        float out;
    } cases[] = {{nan_value, 1.0f}, {inf_value, inf_value}, {-inf_value, 1.0f}, {0.0f, 1.0f},
                 {1.0f, 1.0f},      {1.5f, 1.5f},           {1000.0f, 1000.0f}};
    for (const auto& c : cases) {
        EXPECT_EQ(sanitized([&](Config& cfg) { cfg.frame_budget_ms = c.in; }).frame_budget_ms, c.out) << c.in;
    }
}

// One field, its input and the expected clamped output.
struct IntCase {
    const char* name;
    std::uint32_t Config::*field;
    std::uint32_t in;
    std::uint32_t out;
};

TEST(Sanitize, IntegerFieldsClampAsUnsigned) {
    // Ranges: trace_width 32..1920, colors 2..64, segments 1..65536, structure_radius 0..4,
    // minimum_leaf 1..256, bifurcation_refinement 0..12, palette_update_interval 1..16,
    // glyph_particles up to 8192, glyph_spawns_per_frame up to 512.
    const IntCase cases[] = {
        {"trace_width", &Config::trace_width, 0, 32},
        {"trace_width", &Config::trace_width, 31, 32},
        {"trace_width", &Config::trace_width, 1921, 1920},
        {"trace_width", &Config::trace_width, all_ones, 1920},
        {"colors", &Config::colors, 0, 2},
        {"colors", &Config::colors, 1, 2},
        {"colors", &Config::colors, 40, 40},
        {"colors", &Config::colors, 100, 64},
        {"colors", &Config::colors, all_ones, 64},
        {"segments", &Config::segments, 0, 1},
        {"segments", &Config::segments, 65537, 65536},
        {"segments", &Config::segments, all_ones, 65536},
        {"structure_radius", &Config::structure_radius, 0, 0},
        {"structure_radius", &Config::structure_radius, 5, 4},
        {"structure_radius", &Config::structure_radius, all_ones, 4},
        {"minimum_leaf", &Config::minimum_leaf, 0, 1},
        {"minimum_leaf", &Config::minimum_leaf, 257, 256},
        {"minimum_leaf", &Config::minimum_leaf, all_ones, 256},
        {"bifurcation_refinement", &Config::bifurcation_refinement, 0, 0},
        {"bifurcation_refinement", &Config::bifurcation_refinement, 13, 12},
        {"palette_update_interval", &Config::palette_update_interval, 0, 1},
        {"palette_update_interval", &Config::palette_update_interval, 17, 16},
        {"palette_update_interval", &Config::palette_update_interval, all_ones, 16},
        {"glyph_particles", &Config::glyph_particles, 0, 0},
        {"glyph_particles", &Config::glyph_particles, all_ones, 8192},
        {"glyph_spawns_per_frame", &Config::glyph_spawns_per_frame, 0, 0},
        {"glyph_spawns_per_frame", &Config::glyph_spawns_per_frame, 513, 512},
    };
    for (const IntCase& c : cases) {
        EXPECT_EQ(sanitized([&](Config& cfg) { cfg.*c.field = c.in; }).*c.field, c.out) << c.name << " from " << c.in;
    }
}

// Samples are raised to 8 per clamped colour and capped at 65536, e.g. 0 colours clamp to 2 and
// give 16 samples, and 24 colours with 191 samples give 192.
TEST(Sanitize, PaletteSamplesFollowClampedColors) {
    const struct {
        std::uint32_t colors;
        std::uint32_t samples_in;
        std::uint32_t colors_out;
        std::uint32_t samples_out;
    } cases[] = {
        {0, 0, 2, 16},        {1, 10, 2, 16},     {100, 0, 64, 512},         {100, 600, 64, 600},
        {8, 70000, 8, 65536}, {8, 4096, 8, 4096}, {64, all_ones, 64, 65536}, {24, 191, 24, 192},
    };
    for (const auto& c : cases) {
        const Config out = sanitized([&](Config& cfg) {
            cfg.colors = c.colors;
            cfg.palette_samples = c.samples_in;
        });
        EXPECT_EQ(out.colors, c.colors_out);
        EXPECT_EQ(out.palette_samples, c.samples_out) << "colors " << c.colors << " samples " << c.samples_in;
    }
}

TEST(Sanitize, UncheckedFieldsPassAndClampingIsIdempotent) {
    // Booleans and out-of-range enum values pass through sanitize untouched.
    Config wild;
    wild.glyphs_enabled = false;
    wild.palette_only = true;
    wild.glyph_motion = static_cast<GlyphMotion>(7);
    wild.effect = static_cast<EffectStyle>(9);
    wild.trace_width = all_ones;
    wild.colors = 0;
    wild.palette_samples = 3;
    wild.detail_priority = nan_value;
    wild.prior_learning_rate = -inf_value;
    wild.frame_budget_ms = nan_value;
    const Config once = Engine::Impl::sanitize(wild);
    EXPECT_FALSE(once.glyphs_enabled);
    EXPECT_TRUE(once.palette_only);
    EXPECT_EQ(static_cast<int>(once.glyph_motion), 7);
    EXPECT_EQ(static_cast<int>(once.effect), 9);
    const Config twice = Engine::Impl::sanitize(once);
    // memcmp compares the whole object, so a second sanitize must change nothing, including the
    // fields that started as NaN or -inf.
    EXPECT_EQ(std::memcmp(&once, &twice, sizeof once), 0);
}

TEST(Mix64, MatchesTheFinalizer) {
    EXPECT_EQ(mix64(0), 0u);
    // SplitMix64's first output for seed 0 is the finaliser of its increment.
    EXPECT_EQ(mix64(0x9e3779b97f4a7c15ULL), 0xe220a8397b1dcdafULL);
}

// A small accepted frame for the pipeline tests.
test::Frame small_frame(std::uint32_t w = 8, std::uint32_t h = 6) {
    // A single flat colour (10,20,30); the default 8x6 size gives a 48-cell lattice, as the move
    // test checks.
    test::Frame f(PixelFormat::rgba, w, h);
    f.fill_packed(10, 20, 30, 255);
    return f;
}

TEST(ValidityTest, RejectedViewsChangeNothing) {
    test::Frame rgba = small_frame();
    // Odd widths round the chroma rows up to 3 samples, so nv12 needs stride1 6 and i420 needs 3
    // for each chroma plane.
    test::Frame nv12(PixelFormat::nv12, 5, 4);
    test::Frame i420(PixelFormat::i420, 5, 4);
    const struct {
        const char* name;
        std::function<FrameView()> make;
    } cases[] = {
        {"width 0",
         [&] {
             FrameView v = rgba.view();
             v.width = 0;
             return v;
         }},
        {"height 0",
         [&] {
             FrameView v = rgba.view();
             v.height = 0;
             return v;
         }},
        {"null plane0",
         [&] {
             FrameView v = rgba.view();
             v.plane0 = nullptr;
             return v;
         }},
        {"rgba stride 4w-1",
         [&] {
             FrameView v = rgba.view();
             // One byte short of 4 bytes per pixel for width 8.
             v.stride0 = 4 * 8 - 1;
             return v;
         }},
        {"negative stride",
         [&] {
             FrameView v = rgba.view();
             v.stride0 = -32;
             return v;
         }},
        {"width 2^30, tiny stride",
         [&] {
             FrameView v = rgba.view();
             // 2^30 px needs 2^32 bytes per row in RGBA, far above a stride of 32.
             v.width = 1u << 30;
             v.stride0 = 32;
             return v;
         }},
        {"width 2^31, stride wraps in 32 bits",
         [&] {
             FrameView v = rgba.view();
             // 4 x 2^31 is 2^33, which is 0 in 32 bits, so a stride of 0 would pass a product
             // computed in 32 bits.
             v.width = 1u << 31;
             v.stride0 = 0;
             return v;
         }},
        {"format 4",
         [&] {
             FrameView v = rgba.view();
             // Enum values outside the three formats used here.
             v.format = static_cast<PixelFormat>(4);
             return v;
         }},
        {"format 255",
         [&] {
             FrameView v = rgba.view();
             v.format = static_cast<PixelFormat>(255);
             return v;
         }},
        {"nv12 stride1 5 of 6",
         [&] {
             FrameView v = nv12.view();
             v.stride1 = 5;
             return v;
         }},
        {"nv12 null plane1",
         [&] {
             FrameView v = nv12.view();
             v.plane1 = nullptr;
             return v;
         }},
        {"nv12 luma stride short",
         [&] {
             FrameView v = nv12.view();
             // Luma needs 5 bytes per row at width 5, and 4 is short.
             v.stride0 = 4;
             return v;
         }},
        {"i420 stride2 2 of 3",
         [&] {
             FrameView v = i420.view();
             v.stride2 = 2;
             return v;
         }},
        {"i420 stride1 2 of 3",
         [&] {
             FrameView v = i420.view();
             v.stride1 = 2;
             return v;
         }},
        {"i420 null plane2",
         [&] {
             FrameView v = i420.view();
             v.plane2 = nullptr;
             return v;
         }},
    };
    // Each case starts from an engine that already accepted a frame, so a rejection must keep that
    // frame's state, not only an empty one.
    for (const auto& c : cases) {
        Engine engine(Config{});
        engine.process(rgba.view());
        const Engine::Impl& s = EngineAccess::impl(engine);
        const std::uint64_t frames = s.frame_counter;
        const std::uint32_t lw = engine.lattice_width(), lh = engine.lattice_height();
        const std::vector<std::uint16_t> labels = engine.labels();
        const FrameStats& stats = engine.process(c.make());
        // A rejected frame reports zero time, zero counts and within_budget false.
        EXPECT_EQ(stats.total_ms, 0.0) << c.name;
        EXPECT_EQ(stats.cells_converted + stats.cells_unchanged + stats.command_count + stats.segment_count, 0u)
            << c.name;
        EXPECT_FALSE(stats.within_budget) << c.name;
        EXPECT_EQ(s.frame_counter, frames) << c.name;
        EXPECT_EQ(engine.lattice_width(), lw) << c.name;
        EXPECT_EQ(engine.lattice_height(), lh) << c.name;
        EXPECT_EQ(engine.labels(), labels) << c.name;
    }
}

TEST(ValidityTest, MinimalStridesAreAccepted) {
    test::Frame nv12(PixelFormat::nv12, 5, 3);
    test::Frame i420(PixelFormat::i420, 5, 3);
    // Each view is accepted: the counter reaches 1 and the lattice is 5 wide, below the default
    // trace width.
    for (FrameView v : {nv12.view(), i420.view()}) {
        Engine engine(Config{});
        engine.process(v);
        EXPECT_EQ(EngineAccess::impl(engine).frame_counter, 1u);
        EXPECT_EQ(engine.lattice_width(), 5u);
    }
}

// Width is min(frame width, 480), and height is scaled by the same factor, rounded, with a floor
// of 1: 1000x5 gives 2.4 → 2, 1000x1 gives 0.48 → 1, and 481x2 gives 1.996 → 2.
TEST(LatticeSizing, FollowsTraceWidthAndAspect) {
    const struct {
        std::uint32_t w, h, lw, lh;
    } cases[] = {
        {1920, 1080, 480, 270}, {320, 240, 320, 240},    {1000, 3, 480, 1}, {1000, 1, 480, 1},
        {1000, 5, 480, 2},      {1000, 3125, 480, 1500}, {1, 1, 1, 1},      {481, 2, 480, 2},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.trace_width = 480;
        Engine engine(cfg);
        test::Frame f(PixelFormat::i420, c.w, c.h);
        engine.process(f.view());
        EXPECT_EQ(engine.lattice_width(), c.lw) << c.w << "x" << c.h;
        EXPECT_EQ(engine.lattice_height(), c.lh) << c.w << "x" << c.h;
        const Engine::Impl& s = EngineAccess::impl(engine);
        // Lattice, keys and labels hold one entry per cell; horizontal edges are lw - 1 per row
        // and vertical edges lw per pair of rows, e.g. 479 * 270 and 480 * 269.
        const std::size_t cells = std::size_t{c.lw} * c.lh;
        EXPECT_EQ(s.lattice.size(), cells);
        EXPECT_EQ(s.cell_keys.size(), cells);
        EXPECT_EQ(engine.labels().size(), cells);
        EXPECT_EQ(s.horizontal_edges.size(), std::size_t{c.lw - 1} * c.lh);
        EXPECT_EQ(s.vertical_edges.size(), std::size_t{c.lw} * (c.lh - 1));
    }
}

TEST(LatticeSizing, AFrameSizeChangeAloneResetsLatticeState) {
    Engine engine(Config{});
    Engine::Impl& s = EngineAccess::impl(engine);
    test::Frame half = small_frame(960, 540);
    test::Frame full = small_frame(1920, 1080);
    // Both sizes map to the same 480x270 lattice, so only the frame size differs.
    engine.process(half.view());
    // Valid labels, an aged edge, a stray segment and zeroed keys are planted to see each of them
    // cleared.
    s.labels_valid = true;
    s.horizontal_edges[3].age = 9;
    s.segments.push_back(TraceSegment{});
    std::fill(s.cell_keys.begin(), s.cell_keys.end(), 0);
    const FrameStats& stats = engine.process(full.view());
    EXPECT_EQ(engine.lattice_width(), 480u);
    EXPECT_EQ(engine.lattice_height(), 270u);
    EXPECT_EQ(s.frame_width, 1920u);
    EXPECT_EQ(s.horizontal_edges[3].age, 0u);
    // 480 * 270 = 129600 converted cells means every cell was redone.
    EXPECT_EQ(stats.cells_converted, 480u * 270u);  // every key was reset
    EXPECT_EQ(stats.label_changes, 0u);             // labels counted as invalid
    EXPECT_TRUE(s.segments.empty());                // a flat frame has no boundaries
}

TEST(Pipeline, PaletteUpdatesOnTheConfiguredCadence) {
    // A seeded palette is updated on the frames whose counter is a multiple of the interval; an
    // update draws fresh samples, so emptied samples show whether it ran.
    Config cfg;
    cfg.palette_update_interval = 3;
    Engine engine(cfg);
    Engine::Impl& s = EngineAccess::impl(engine);
    test::Frame f = small_frame(32, 16);
    std::vector<bool> updated;
    // Counters 0..7 with interval 3 update at 0, 3 and 6.
    for (int frame = 0; frame < 8; ++frame) {
        s.samples.clear();
        engine.process(f.view());
        updated.push_back(!s.samples.empty());
    }
    EXPECT_EQ(updated, (std::vector<bool>{true, false, false, true, false, false, true, false}));

    // Without a fitting palette every accepted frame updates.
    Config more = cfg;
    more.colors = 5;
    engine.set_config(more);
    s.samples.clear();
    engine.process(f.view());
    EXPECT_FALSE(s.samples.empty());
    // Changing colors clears palette_ready, so frame 8, not a multiple of 3, still updates and
    // fits five colours.
    EXPECT_EQ(engine.palette().size(), 5u);
}

TEST(Pipeline, PaletteOnlyFramesDrawNothing) {
    Config cfg;
    cfg.palette_only = true;
    Engine engine(cfg);
    // Four quadrants of distinct colour give boundaries, yet palette_only must yield no segments,
    // glyphs or commands.
    test::Frame f(PixelFormat::rgba, 64, 32);
    for (std::uint32_t y = 0; y < 32; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
            std::uint8_t* p = f.pixel(x, y);
            p[0] = x < 32 ? 250 : 10;
            p[1] = y < 16 ? 30 : 200;
            p[2] = 90;
            p[3] = 255;
        }
    }
    for (int frame = 0; frame < 3; ++frame) {
        const FrameStats& stats = engine.process(f.view());
        EXPECT_EQ(stats.segment_count, 0u);
        EXPECT_EQ(stats.glyph_count, 0u);
        EXPECT_EQ(stats.command_count, 0u);
        EXPECT_TRUE(engine.commands().empty());
        EXPECT_TRUE(engine.active_segments().empty());
    }
    cfg.palette_only = false;
    engine.set_config(cfg);
    // Clearing the flag makes the same frame yield segments.
    EXPECT_GT(engine.process(f.view()).segment_count, 0u);
}

// Colors, minimum_leaf, hue_weight and refinement clear both flags; texture_priority clears labels
// only; the other fields shown clear neither. The comparison is after clamping, so 100 and 64
// colours count as equal.
TEST(SetConfig, ChangeClasses) {
    const struct {
        const char* name;
        std::uint32_t base_colors;
        std::function<void(Config&)> edit;
        bool palette_ready_after;
        bool labels_valid_after;
    } cases[] = {
        {"equal settings", 8, [](Config&) {}, true, true},
        {"colors", 8, [](Config& c) { c.colors = 12; }, false, false},
        {"minimum_leaf", 8, [](Config& c) { c.minimum_leaf = 3; }, false, false},
        {"hue_weight", 8, [](Config& c) { c.hue_weight = 2; }, false, false},
        {"bifurcation_refinement", 8, [](Config& c) { c.bifurcation_refinement = 2; }, false, false},
        {"texture_priority", 8, [](Config& c) { c.texture_priority = 0.5f; }, true, false},
        {"node_separation", 8, [](Config& c) { c.node_separation = 1.5f; }, true, true},
        {"segments", 8, [](Config& c) { c.segments = 64; }, true, true},
        {"trace_width", 8, [](Config& c) { c.trace_width = 160; }, true, true},
        {"glow and persistence", 8,
         [](Config& c) {
             c.glow = 0.1f;
             c.persistence = 0.2f;
         },
         true, true},
        {"colors beyond the clamp, same clamped value", 100, [](Config& c) { c.colors = 64; }, true, true},
    };
    for (const auto& c : cases) {
        Config base;
        base.colors = c.base_colors;
        Engine engine(base);
        Engine::Impl& s = EngineAccess::impl(engine);
        s.palette_ready = true;
        s.labels_valid = true;
        Config next = base;
        c.edit(next);
        engine.set_config(next);
        EXPECT_EQ(s.palette_ready, c.palette_ready_after) << c.name;
        EXPECT_EQ(s.labels_valid, c.labels_valid_after) << c.name;
    }
}

TEST(SetConfig, NanSetTwiceIsNotAChange) {
    Engine engine(Config{});
    Engine::Impl& s = EngineAccess::impl(engine);
    Config cfg;
    cfg.detail_priority = nan_value;
    engine.set_config(cfg);
    // The stored value is the clamped 8, not NaN.
    EXPECT_EQ(engine.config().detail_priority, 8.0f);
    s.palette_ready = true;
    s.labels_valid = true;
    // Setting the same NaN again leaves both flags set, because the comparison uses clamped
    // values, while a NaN would never compare equal to itself.
    engine.set_config(cfg);
    EXPECT_TRUE(s.palette_ready);
    EXPECT_TRUE(s.labels_valid);
}

// Shrinking to 32 keeps the first 32 particles, and growing to 40 keeps them and adds dead ones
// with max_life 1.
TEST(SetConfig, ParticlePoolResizesAndKeepsSurvivors) {
    Engine engine(Config{});
    Engine::Impl& s = EngineAccess::impl(engine);
    ASSERT_EQ(s.particles.size(), 256u);
    for (std::size_t i = 0; i < s.particles.size(); ++i) s.particles[i].x = static_cast<float>(i);
    Config cfg;
    cfg.glyph_particles = 32;
    engine.set_config(cfg);
    ASSERT_EQ(s.particles.size(), 32u);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(s.particles[i].x, static_cast<float>(i));
    cfg.glyph_particles = 40;
    engine.set_config(cfg);
    ASSERT_EQ(s.particles.size(), 40u);
    EXPECT_EQ(s.particles[31].x, 31.0f);
    EXPECT_EQ(s.particles[39].alive, 0);
    EXPECT_EQ(s.particles[39].max_life, 1.0f);
    // Command capacity stays at least 2048 * 3 + 40 * 2 = 6224.
    EXPECT_GE(s.commands.capacity(), std::size_t{2048} * 3 + 40 * 2);
}

TEST(Engine, ConstructionReservesAndSizesThePool) {
    Config cfg;
    cfg.segments = 100;
    cfg.glyph_particles = 7;
    cfg.trace_width = 64;
    Engine engine(cfg);
    const Engine::Impl& s = EngineAccess::impl(engine);
    // Capacities follow segments * 3 + particles * 2 = 307 commands and trace_width * 4 = 256
    // segments and order entries.
    EXPECT_GE(s.commands.capacity(), 100u * 3 + 7 * 2);
    EXPECT_GE(s.segments.capacity(), 64u * 4);
    EXPECT_GE(s.segment_order.capacity(), 64u * 4);
    EXPECT_EQ(s.particles.size(), 7u);
    // order_signature starts with all bits set, and there is no lattice before the first frame.
    EXPECT_EQ(s.order_signature, ~std::uint64_t{0});
    EXPECT_FALSE(s.palette_ready);
    EXPECT_EQ(engine.lattice_width(), 0u);
}

TEST(Engine, ResetKeepsSettingsAndClearsEverythingElse) {
    Config cfg;
    cfg.colors = 5;
    Engine engine(cfg);
    test::Frame f = small_frame();
    engine.process(f.view());
    engine.process(f.view());
    EngineAccess::impl(engine).palette_ready = true;
    // Reset keeps the config and a pool of 256 particles but clears the lattice, the labels, the
    // counter and palette_ready.
    engine.reset();
    const Engine::Impl& s = EngineAccess::impl(engine);
    EXPECT_EQ(engine.config().colors, 5u);
    EXPECT_EQ(engine.lattice_width(), 0u);
    EXPECT_TRUE(engine.labels().empty());
    EXPECT_EQ(s.frame_counter, 0u);
    EXPECT_FALSE(s.palette_ready);
    EXPECT_EQ(s.particles.size(), 256u);
    // The next frame restarts at counter 1 with an 8-wide lattice.
    engine.process(f.view());
    EXPECT_EQ(s.frame_counter, 1u);
    EXPECT_EQ(engine.lattice_width(), 8u);
}

TEST(Engine, MovesKeepReferencesValid) {
    Engine source(Config{});
    test::Frame f = small_frame();
    source.process(f.view());
    const std::vector<std::uint16_t>& labels = source.labels();
    const Config& config = source.config();
    // References taken before the move still point at the moved engine's labels and config, so the
    // state moves along with the handle.
    Engine moved(std::move(source));
    EXPECT_EQ(&moved.labels(), &labels);
    EXPECT_EQ(&moved.config(), &config);
    Engine assigned(Config{});
    assigned = std::move(moved);
    EXPECT_EQ(&assigned.labels(), &labels);
    const FrameStats& stats = assigned.process(f.view());
    // process returns a reference to the stats held in the moved state.
    EXPECT_EQ(&stats, &EngineAccess::impl(assigned).stats);
    EXPECT_EQ(labels.size(), 48u);
    Engine& self = assigned;
    // Self move-assignment through a reference must leave the same labels in place.
    assigned = std::move(self);
    EXPECT_EQ(&assigned.labels(), &labels);
}

}  // namespace
}  // namespace qvl
