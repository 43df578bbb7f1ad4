// Segment rotation, dash geometry and the three line styles of the effect stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <vector>

#include "engine/engine_impl.hpp"
#include "tests/support/allocation_counter.hpp"
#include "tests/support/frames.hpp"

namespace qvl {
namespace {

// Default segment signature for set_segments; the rotation tests compare order_signature against
// it and use signature + 1 to force a rebuild.
constexpr std::uint64_t signature = 0x5EED5EED12345678ULL;

// Builds a segment with age 1 and labels 0 and 1 unless given; the emboss test relies on label_a
// choosing the palette entry of the sheen.
TraceSegment segment(std::uint64_t id, float x0, float y0, float x1, float y1, std::uint16_t label_a = 0,
                     std::uint16_t label_b = 1) {
    TraceSegment s;
    s.id = id;
    s.x0 = x0;
    s.y0 = y0;
    s.x1 = x1;
    s.y1 = y1;
    s.label_a = label_a;
    s.label_b = label_b;
    s.age = 1;
    return s;
}

// n horizontal segments of 300 px, ids 100, 101, ...
std::vector<TraceSegment> rows(std::size_t n) {
    std::vector<TraceSegment> out;
    for (std::size_t i = 0; i < n; ++i) {
        // Rows sit 4 px apart at y = 4i, and ids are 100 + i, so a command's id minus 100 is the
        // index that segment_order holds for it.
        const float y = 4.0f * static_cast<float>(i);
        out.push_back(segment(100 + i, 10.0f, y, 310.0f, y));
    }
    return out;
}

// Opaque palette entry; the tests compare only the first three channels.
PaletteColor color(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    PaletteColor c;
    c.rgba = {r, g, b, 255};
    return c;
}

// An engine whose traced state is set directly; glyphs are off unless a test turns them on.
struct Effects : ::testing::Test {
    // Glyphs start off so that frame() yields only segment commands and the command counts in the
    // tests stay exact.
    Engine engine{with([](Config& c) { c.glyphs_enabled = false; })};
    // Internal state is reached directly, so tests set segments, palette and frame size without
    // processing any pixels.
    Engine::Impl& impl = EngineAccess::impl(engine);

    // Takes a plain function pointer, so only lambdas without captures can be passed.
    static Config with(void (*edit)(Config&)) {
        Config c;
        edit(c);
        return c;
    }

    // Replaces the segments and their signature together; the rotation rebuilds its order when the
    // signature or the segment count differs from the one it was built for.
    void set_segments(std::vector<TraceSegment> list, std::uint64_t sig = signature) {
        impl.segments = std::move(list);
        impl.segment_signature = sig;
    }

    // Starts from the current config so edits add up, and goes through set_config so clamping
    // applies, e.g. segments 0 would become 1.
    void configure(void (*edit)(Config&)) {
        Config c = impl.config;
        edit(c);
        engine.set_config(c);
    }

    // A 640x480 frame and three colours; colour 0 is (200,10,20), and the emboss test expects
    // label_a to pick from this list.
    void SetUp() override {
        impl.frame_width = 640;
        impl.frame_height = 480;
        impl.palette = {color(200, 10, 20), color(30, 220, 40), color(50, 60, 230)};
    }

    // One traced frame, counted as process counts it.
    const std::vector<DrawCommand>& frame() {
        // The counter advances after emitting; the dashes are cut differently on each frame
        // counter, so leaving out the increment would repeat the same dashes.
        impl.emit_effects();
        ++impl.frame_counter;
        return impl.commands;
    }
};

// With one pick per frame and 10 segments, 10 frames make a cycle; each cycle's ids, once sorted,
// must be exactly 100..109, so no segment repeats or is skipped.
TEST_F(Effects, RotationDrawsEverySegmentOncePerCycle) {
    configure([](Config& c) { c.segments = 1; });
    const std::size_t n = 10;
    set_segments(rows(n));
    // Two full cycles of n frames each, collected separately so the orders can be compared.
    std::vector<std::uint64_t> cycles[2];
    for (std::vector<std::uint64_t>& drawn : cycles) {
        for (std::size_t k = 0; k < n; ++k) {
            const auto& commands = frame();
            ASSERT_EQ(commands.size(), 1u);
            drawn.push_back(commands[0].id);
        }
        std::vector<std::uint64_t> sorted = drawn;
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(sorted[i], 100 + i);
    }
    // The reshuffle is lazy and runs when a pick finds the cursor at the end, so after 20 frames
    // only the one at frame 11 has happened and the cursor sits at 10.
    EXPECT_EQ(impl.shuffle_epoch, 1u);
    // The second cycle walks a reshuffled order, not a replay of the first.
    EXPECT_NE(cycles[0], cycles[1]);
}

TEST_F(Effects, RotationReshufflesTheCurrentOrderAndRebuildsOnChange) {
    const std::size_t n = 8;
    set_segments(rows(n));
    configure([](Config& c) { c.segments = 1; });
    frame();
    // The first frame builds the order for the current signature.
    EXPECT_EQ(impl.order_signature, signature);
    std::vector<std::uint32_t> first = impl.segment_order;
    // The order must be a permutation of 0..n-1, one index into segments for each segment.
    std::vector<std::uint32_t> sorted = first;
    std::sort(sorted.begin(), sorted.end());
    for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(sorted[i], i);

    // Cursor in the middle (2 of 8 used); a frame of n picks draws the rest, reshuffles and goes on.
    frame();
    // Eight picks from cursor 2 take the six left in first[2..7], then reshuffle (epoch 1) and
    // take two from the new order, which leaves the cursor at 2.
    configure([](Config& c) { c.segments = 8; });
    const auto& commands = frame();
    ASSERT_EQ(commands.size(), n);
    for (std::size_t k = 0; k + 2 < n; ++k) EXPECT_EQ(commands[k].id, 100 + first[k + 2]);
    EXPECT_EQ(impl.shuffle_epoch, 1u);
    EXPECT_EQ(impl.order_cursor, 2u);
    EXPECT_EQ(commands[6].id, 100 + impl.segment_order[0]);
    EXPECT_EQ(commands[7].id, 100 + impl.segment_order[1]);

    // A new signature restarts from a fresh permutation of the signature alone.
    set_segments(rows(n), signature + 1);
    configure([](Config& c) { c.segments = 1; });
    frame();
    // A rebuild resets the epoch to 0, and the single pick leaves the cursor at 1.
    EXPECT_EQ(impl.shuffle_epoch, 0u);
    EXPECT_EQ(impl.order_cursor, 1u);
    EXPECT_EQ(impl.order_signature, signature + 1);
    const std::vector<std::uint32_t> rebuilt = impl.segment_order;
    // Switching back to the first signature gives first again, although another order was built in
    // between, because the rebuild restarts at epoch 0.
    set_segments(rows(n), signature);
    frame();
    EXPECT_EQ(impl.segment_order, first);

    // A count change with the same signature rebuilds too.
    set_segments(rows(n + 1), signature);
    frame();
    // Nine segments give a nine-entry order, built fresh with the cursor after one pick.
    EXPECT_EQ(impl.segment_order.size(), n + 1);
    EXPECT_EQ(impl.order_cursor, 1u);
    // rebuilt came from signature + 1, so differing from first shows the signature changes the
    // permutation.
    EXPECT_NE(rebuilt, first);
}

// With one segment every pick uses up the order, so from the second frame on each frame reshuffles
// first: the epoch equals the frame index k while the cursor stays at 1.
TEST_F(Effects, SingleSegmentIsDrawnEveryFrameAndAdvancesTheEpoch) {
    set_segments({segment(7, 0, 0, 50, 50)});
    for (std::uint64_t k = 0; k < 4; ++k) {
        const auto& commands = frame();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].id, 7u);
        EXPECT_EQ(impl.shuffle_epoch, k);
        EXPECT_EQ(impl.order_cursor, 1u);
    }
}

TEST_F(Effects, NoSegmentsClearsCommandsKeepsOrderAndStillRunsGlyphs) {
    set_segments(rows(5));
    // Two picks per frame leave an order and a cursor in the middle, to be compared after the
    // empty frame.
    configure([](Config& c) { c.segments = 2; });
    frame();
    ASSERT_FALSE(impl.commands.empty());
    // Glyphs are turned on and one live particle at (100,100) with full life is planted, so the
    // glyph stage has something to emit.
    configure([](Config& c) { c.glyphs_enabled = true; });
    GlyphParticle& p = impl.particles[0];
    p.alive = 1;
    p.x = p.y = 100.0f;
    p.life = p.max_life = 1.0f;

    const std::vector<std::uint32_t> order = impl.segment_order;
    const std::uint64_t cursor = impl.order_cursor;
    // An empty list with signature 0 must leave the order, the cursor and order_signature as they
    // were.
    set_segments({}, 0);
    const auto& commands = frame();
    EXPECT_EQ(impl.segment_order, order);
    EXPECT_EQ(impl.order_cursor, cursor);
    EXPECT_EQ(impl.order_signature, signature);
    ASSERT_EQ(commands.size(), 2u);  // the living particle's trail and glyph only
    EXPECT_EQ(commands[0].kind, CommandKind::glyph_trail);
    EXPECT_EQ(commands[1].kind, CommandKind::glyph);
    EXPECT_EQ(impl.stats.glyph_count, 1u);
}

// effect is a raw byte cast to EffectStyle; kinds is the command pattern repeated once for each
// picked segment.
struct StyleCase {
    std::uint8_t effect;
    std::vector<CommandKind> kinds;  // per pick, in order
};

TEST_F(Effects, EachStyleEmitsItsCommandsPerPick) {
    // Values 0 and 1 give one trace command per pick, while 2 and the larger values tested here (7
    // and 255) give the emboss pair, shadow first and then sheen.
    const StyleCase cases[] = {
        {0, {CommandKind::trace}},
        {1, {CommandKind::trace}},
        {2, {CommandKind::emboss_shadow, CommandKind::emboss_sheen}},
        {7, {CommandKind::emboss_shadow, CommandKind::emboss_sheen}},
        {255, {CommandKind::emboss_shadow, CommandKind::emboss_sheen}},
    };
    // n segments, the segments limit, and the expected picks, min(limit, n): 5 segments with limit
    // 3 give 3, and limit 2048 gives 5.
    struct Picks {
        std::size_t n;
        std::uint32_t limit;
        std::size_t picks;
    };
    const Picks counts[] = {{5, 3, 3}, {5, 5, 5}, {5, 2048, 5}, {1, 1, 1}};
    for (const StyleCase& c : cases) {
        for (const Picks& k : counts) {
            Config cfg = impl.config;
            cfg.effect = static_cast<EffectStyle>(c.effect);
            cfg.segments = k.limit;
            engine.set_config(cfg);
            set_segments(rows(k.n));
            const auto& commands = frame();
            // The size is picks times pattern length, e.g. 3 emboss picks give 6 commands.
            ASSERT_EQ(commands.size(), k.picks * c.kinds.size()) << "effect " << int(c.effect);
            for (std::size_t i = 0; i < commands.size(); ++i) {
                EXPECT_EQ(commands[i].kind, c.kinds[i % c.kinds.size()]) << "effect " << int(c.effect);
                EXPECT_EQ(commands[i].character, 0);
                // i - i % size is the first command of the same pick, so both commands of an
                // emboss pair must carry one id.
                EXPECT_EQ(commands[i].id, commands[i - i % c.kinds.size()].id);
                EXPECT_GE(commands[i].id, 100u);
                EXPECT_LT(commands[i].id, 100u + k.n);
            }
        }
    }
}

TEST_F(Effects, StyleFieldsFollowTheGlow) {
    set_segments(rows(64));
    // For glow 0.65, the phosphor width is 0.65 * 0.65 + 1 = 1.4225 and the liquid_metal glow is
    // 0.4 * 0.65 + 0.35 = 0.61.
    for (const float g : {0.0f, 0.65f, 1.0f}) {
        Config cfg = impl.config;
        cfg.glow = g;

        cfg.effect = EffectStyle::phosphor_traces;
        engine.set_config(cfg);
        for (const DrawCommand& c : frame()) {
            EXPECT_FLOAT_EQ(c.width, 0.65f * g + 1.0f);
            EXPECT_FLOAT_EQ(c.alpha, 0.82f);
            EXPECT_FLOAT_EQ(c.glow, g);
        }

        cfg.effect = EffectStyle::liquid_metal;
        engine.set_config(cfg);
        for (const DrawCommand& c : frame()) {
            EXPECT_FLOAT_EQ(c.width, 2.2f);
            EXPECT_FLOAT_EQ(c.alpha, 0.88f);
            EXPECT_FLOAT_EQ(c.glow, 0.4f * g + 0.35f);
        }

        // The emboss shadow ignores glow (0), while the sheen carries it unchanged.
        cfg.effect = EffectStyle::emboss_sheen;
        engine.set_config(cfg);
        for (const DrawCommand& c : frame()) {
            const bool shadow = c.kind == CommandKind::emboss_shadow;
            EXPECT_FLOAT_EQ(c.width, shadow ? 2.0f : 1.25f);
            EXPECT_FLOAT_EQ(c.alpha, shadow ? 0.72f : 0.92f);
            EXPECT_FLOAT_EQ(c.glow, shadow ? 0.0f : g);
        }
    }
}

// Jitter below its centre darkens the colour; an unsigned difference would wrap to white.
TEST_F(Effects, JitteredColoursStayInTheirBands) {
    // With 256 rows all 256 are picked each frame, so four frames give 1024 commands, enough to
    // reach every jitter value.
    set_segments(rows(256));
    struct Band {
        int lo;
        int hi;
    };
    Config cfg = impl.config;
    cfg.effect = EffectStyle::phosphor_traces;
    engine.set_config(cfg);
    // Bands per channel for phosphor; red spans 123..137, and both ends must actually be reached.
    const Band phosphor[3] = {{123, 137}, {167, 192}, {92, 103}};
    int min_r = 255;
    int max_r = 0;
    for (int k = 0; k < 4; ++k) {
        for (const DrawCommand& c : frame()) {
            const int channel[3] = {c.r, c.g, c.b};
            for (int i = 0; i < 3; ++i) {
                EXPECT_GE(channel[i], phosphor[i].lo);
                EXPECT_LE(channel[i], phosphor[i].hi);
            }
            min_r = std::min(min_r, channel[0]);
            max_r = std::max(max_r, channel[0]);
        }
    }
    EXPECT_EQ(min_r, 123);
    EXPECT_EQ(max_r, 137);

    cfg.effect = EffectStyle::liquid_metal;
    engine.set_config(cfg);
    std::set<int> reds;
    for (int k = 0; k < 4; ++k) {
        for (const DrawCommand& c : frame()) {
            EXPECT_GE(c.r, 190);
            EXPECT_LE(c.r, 221);
            // liquid_metal adds one shared jitter to all three channels, so green and blue stay 7
            // and 13 above red.
            EXPECT_EQ(c.g - c.r, 7);
            EXPECT_EQ(c.b - c.r, 13);
            reds.insert(c.r);
        }
    }
    EXPECT_EQ(reds.size(), 32u);  // all 32 jitter values occur
}

TEST_F(Effects, EmbossShadowIsTheSheenMovedOnePixelInPaletteColour) {
    Config cfg = impl.config;
    cfg.effect = EffectStyle::emboss_sheen;
    engine.set_config(cfg);
    // label_a beyond the palette wraps around it: 4 % 3 = 1, 5 % 3 = 2.
    set_segments({segment(1, 0, 0, 400, 0, 0), segment(2, 5, 5, 5, 300, 4), segment(3, 9, 9, 300, 200, 5)});
    // The expected sheen for each id: label_a 0, 4 and 5 pick palette entries 0, 1 and 2.
    const std::map<std::uint64_t, std::array<std::uint8_t, 3>> sheen = {
        {1, {200, 10, 20}}, {2, {30, 220, 40}}, {3, {50, 60, 230}}};
    // Each of the three frames draws all three segments as shadow and sheen pairs.
    for (int k = 0; k < 3; ++k) {
        const auto& commands = frame();
        ASSERT_EQ(commands.size(), 6u);
        for (std::size_t i = 0; i < commands.size(); i += 2) {
            const DrawCommand& shadow = commands[i];
            const DrawCommand& top = commands[i + 1];
            EXPECT_EQ(shadow.id, top.id);
            // The shadow moves both ends by +1 in x and in y.
            EXPECT_FLOAT_EQ(shadow.x0, top.x0 + 1.0f);
            EXPECT_FLOAT_EQ(shadow.y0, top.y0 + 1.0f);
            EXPECT_FLOAT_EQ(shadow.x1, top.x1 + 1.0f);
            EXPECT_FLOAT_EQ(shadow.y1, top.y1 + 1.0f);
            using Rgb = std::array<std::uint8_t, 3>;
            const Rgb shadow_rgb{shadow.r, shadow.g, shadow.b};
            const Rgb top_rgb{top.r, top.g, top.b};
            // The shadow colour is a fixed (12,16,14), whatever the label.
            EXPECT_EQ(shadow_rgb, (Rgb{12, 16, 14}));
            EXPECT_EQ(top_rgb, sheen.at(top.id));
        }
    }
    // Without a palette the sheen falls back to black instead of reading past an empty list.
    impl.palette.clear();
    const auto& commands = frame();
    ASSERT_EQ(commands.size(), 6u);
    // commands[1] is the first sheen, and its channel sum is 0 only if every channel is 0.
    EXPECT_EQ(commands[1].r + commands[1].g + commands[1].b, 0);
}

// Every dash lies on its segment and is min(D, segment length) long, D in 3..20 (short) or 18..120 (long).
TEST_F(Effects, DashesLieOnTheirSegments) {
    // Horizontal, vertical running upward, a diagonal of length 500, 1.5 px (shorter than any
    // dash), 0.0005 px (under the 0.001 limit), zero length, and a diagonal of about 41.2 px.
    const std::vector<TraceSegment> list = {
        segment(1, 10, 20, 610, 20),       segment(2, 30, 400, 30, 10),      segment(3, 0, 0, 300, 400),
        segment(4, 100, 100, 101.5f, 100), segment(5, 50, 50, 50.0005f, 50), segment(6, 70, 70, 70, 70),
        segment(7, 600, 5, 590, 45),
    };
    set_segments(list);
    int long_dashes = 0;
    int short_dashes = 0;
    for (int k = 0; k < 200; ++k) {
        for (const DrawCommand& c : frame()) {
            // The ids are 1..7, so id - 1 indexes list.
            const TraceSegment& s = list[c.id - 1];
            const float dx = s.x1 - s.x0;
            const float dy = s.y1 - s.y0;
            const float len = std::sqrt(dx * dx + dy * dy);
            const float dash = std::hypot(c.x1 - c.x0, c.y1 - c.y0);
            // Segments of length 0.001 or less come out with their own endpoints.
            if (len <= 0.001f) {
                EXPECT_FLOAT_EQ(c.x0, s.x0);
                EXPECT_FLOAT_EQ(c.y0, s.y0);
                EXPECT_FLOAT_EQ(c.x1, s.x1);
                EXPECT_FLOAT_EQ(c.y1, s.y1);
                continue;
            }
            // Both ends on the segment: their fractions along it lie in 0..1 with no sideways offset.
            for (const auto& [px, py] : {std::pair{c.x0, c.y0}, std::pair{c.x1, c.y1}}) {
                // along is the projection over len squared, 0 at the start and 1 at the end;
                // across is the signed sideways distance in px.
                const float along = ((px - s.x0) * dx + (py - s.y0) * dy) / (len * len);
                const float across = ((px - s.x0) * dy - (py - s.y0) * dx) / len;
                EXPECT_GE(along, -1e-5f);
                EXPECT_LE(along, 1.0f + 1e-5f);
                EXPECT_NEAR(across, 0.0f, 1e-3f);
            }
            // Dash goes from start toward end.
            EXPECT_GE((c.x1 - c.x0) * dx + (c.y1 - c.y0) * dy, 0.0f);
            if (len < 3.0f) {
                EXPECT_NEAR(dash, len, 1e-4f);  // shorter than any dash: drawn whole
            } else {
                EXPECT_GE(dash, 3.0f - 1e-3f);
                // The upper bound is the smaller of the long maximum, 120, and the segment, so
                // segment 7 caps its dashes at about 41.2.
                EXPECT_LE(dash, std::min(120.0f, len) + 1e-3f);
                // Dashes between 17.5 and 20.5 fit either range and are counted as neither.
                if (dash > 20.5f) ++long_dashes;
                if (dash < 17.5f) ++short_dashes;
            }
        }
    }
    // Three of the hash bits choose a long dash, so about 7 in 8 are long.
    EXPECT_GT(long_dashes, 4 * short_dashes);
    EXPECT_GT(short_dashes, 0);
}

TEST_F(Effects, SameStateGivesTheSameCommandsAndFramesDiffer) {
    set_segments(rows(3));
    // A twin with the same config, frame size, palette and segments, also at frame counter 0, must
    // emit identical commands.
    Engine twin{impl.config};
    Engine::Impl& other = EngineAccess::impl(twin);
    other.frame_width = impl.frame_width;
    other.frame_height = impl.frame_height;
    other.palette = impl.palette;
    other.segments = impl.segments;
    other.segment_signature = impl.segment_signature;
    impl.emit_effects();
    other.emit_effects();
    ASSERT_EQ(impl.commands.size(), other.commands.size());
    for (std::size_t i = 0; i < impl.commands.size(); ++i) {
        EXPECT_EQ(impl.commands[i].id, other.commands[i].id);
        EXPECT_EQ(impl.commands[i].x0, other.commands[i].x0);
        EXPECT_EQ(impl.commands[i].x1, other.commands[i].x1);
        EXPECT_EQ(impl.commands[i].r, other.commands[i].r);
    }
    // The next frame of the same segments cuts different dashes.
    const std::vector<DrawCommand> before = impl.commands;
    // Both counters advance, but only impl runs after this, over three frames.
    ++impl.frame_counter;
    ++other.frame_counter;
    int moved = 0;
    for (int k = 0; k < 3; ++k) {
        impl.emit_effects();
        for (const DrawCommand& c : impl.commands) {
            // moved counts commands with a matching id but a different x0; the rows are
            // horizontal, so x0 alone shows a new cut.
            for (const DrawCommand& b : before) moved += (b.id == c.id && b.x0 != c.x0) ? 1 : 0;
        }
        ++impl.frame_counter;
    }
    EXPECT_GT(moved, 0);
}

TEST_F(Effects, SteadyFramesAllocateNothing) {
    // Defaults of the CPU filter: 2048 picks, 256 particles, glyphs on.
    engine.set_config(Config{});
    std::vector<TraceSegment> list;
    // 1500 diagonal segments in a 60-wide grid, with labels cycling over the three palette
    // entries; with 2048 picks every segment is drawn each frame, so each frame after the first
    // also reshuffles.
    for (std::uint64_t i = 0; i < 1500; ++i) {
        const float x = static_cast<float>(i % 60) * 10.0f;
        const float y = static_cast<float>(i / 60) * 18.0f;
        list.push_back(segment(i + 1, x, y, x + 9.0f, y + 17.0f, static_cast<std::uint16_t>(i % 3)));
    }
    set_segments(list);
    for (const std::uint8_t effect : {0, 1, 2}) {
        Config cfg = impl.config;
        cfg.effect = static_cast<EffectStyle>(effect);
        engine.set_config(cfg);
        frame();  // the first frame of a signature may size the order
        // The count is taken after the warm-up frame; the 90 frames that follow must leave it
        // unchanged.
        const std::size_t before = test::allocation_count.load();
        for (int k = 0; k < 90; ++k) frame();
        EXPECT_EQ(test::allocation_count.load(), before) << "effect " << int(effect);
        // Glyphs run here too, so the particle stage must also emit within reserved capacity.
        EXPECT_GT(impl.stats.glyph_count, 0u);
    }
}

// Through the whole pipeline: a two-colour split traces segments, and each frame cuts its dashes from them.
TEST(EffectsPipeline, ProcessedFramesDrawDashesOfTheActiveSegments) {
    // 128x64 RGBA split at x = 64 into a reddish left half and a bluish right half.
    test::Frame frame(PixelFormat::rgba, 128, 64);
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        for (std::uint32_t x = 0; x < frame.width; ++x) {
            std::uint8_t* px = frame.pixel(x, y);
            const bool left = x < 64;
            px[0] = left ? 230 : 20;
            px[1] = left ? 40 : 60;
            px[2] = left ? 30 : 210;
            px[3] = 255;
        }
    }
    // Two colours and four picks per frame.
    Config cfg;
    cfg.colors = 2;
    cfg.segments = 4;
    Engine engine(cfg);
    for (int k = 0; k < 3; ++k) {
        const FrameStats& stats = engine.process(frame.view());
        const auto& segments = engine.active_segments();
        ASSERT_FALSE(segments.empty());
        std::set<std::uint64_t> ids;
        for (const TraceSegment& s : segments) ids.insert(s.id);
        std::size_t traces = 0;
        for (const DrawCommand& c : engine.commands()) {
            // Only trace commands are checked against the active ids, because glyph commands share
            // the list.
            if (c.kind != CommandKind::trace) continue;
            ++traces;
            EXPECT_EQ(ids.count(c.id), 1u);
        }
        // The trace count is min(4, segment count), one trace per pick.
        EXPECT_EQ(traces, std::min<std::size_t>(4, segments.size()));
        // glyph_count grows by 6 each frame: 6, 12 and 18 over the three frames.
        EXPECT_EQ(stats.glyph_count, static_cast<std::uint32_t>(6 * (k + 1)));
        // command_count covers every command, glyphs included.
        EXPECT_EQ(stats.command_count, engine.commands().size());
    }
}

}  // namespace
}  // namespace qvl
