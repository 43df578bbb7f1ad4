// Glyph particle pool: motion, death rules, trails, spawning and the enable and pool settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/engine_impl.hpp"

namespace qvl {
namespace {

// The float nearest 1/30 s, which the tests take as one step per frame, so the longest life of 2 s
// lasts 60 steps.
constexpr float dt = 0.033333335f;
// The frame size that the death margins in DeathRules are measured from, for example 640 + 16 on
// the right.
constexpr std::uint32_t width = 640;
constexpr std::uint32_t height = 480;

// Builds a trace segment with label_b set to 1, an index within the two-entry palette that SetUp
// installs.
TraceSegment segment(std::uint64_t id, float x0, float y0, float x1, float y1) {
    TraceSegment s;
    s.id = id;
    s.x0 = x0;
    s.y0 = y0;
    s.x1 = x1;
    s.y1 = y1;
    s.label_b = 1;
    return s;
}

// Returns pointers into commands, kept in emission order. They stay valid only while that vector
// is unchanged, so they must not be used after the next frame() call.
std::vector<const DrawCommand*> of_kind(const std::vector<DrawCommand>& commands, CommandKind kind) {
    std::vector<const DrawCommand*> out;
    for (const DrawCommand& c : commands) {
        if (c.kind == kind) out.push_back(&c);
    }
    return out;
}

// An engine whose traced state is set directly; one horizontal segment unless a test sets others.
struct Glyphs : ::testing::Test {
    Engine engine{Config{}};
    // This is bound after engine is constructed, because members are initialised in declaration
    // order.
    Engine::Impl& impl = EngineAccess::impl(engine);

    // The fixture has a 640 x 480 frame, two default palette colours and one segment along y = 240
    // from x 20 to 620. Newborn particles are therefore expected on that line.
    void SetUp() override {
        impl.frame_width = width;
        impl.frame_height = height;
        impl.palette.assign(2, PaletteColor{});
        impl.segments = {segment(1, 20.0f, 240.0f, 620.0f, 240.0f)};
        impl.segment_signature = 99;
    }

    // Goes through set_config rather than writing impl.config, so the engine applies side effects
    // such as resizing the pool. The function pointer parameter accepts only captureless lambdas.
    void configure(void (*edit)(Config&)) {
        Config c = impl.config;
        edit(c);
        engine.set_config(c);
    }

    // Runs one effects step, then advances frame_counter. The returned reference is overwritten by
    // the next call.
    const std::vector<DrawCommand>& frame() {
        impl.emit_effects();
        ++impl.frame_counter;
        return impl.commands;
    }

    std::size_t alive() const {
        std::size_t n = 0;
        for (const GlyphParticle& p : impl.particles) n += p.alive ? 1 : 0;
        return n;
    }

    // Resetting the slot to a default particle first means arcing, spin and the previous position
    // start at their defaults. The glyph 'K' lets tests check the drawn character.
    GlyphParticle& place(std::size_t slot, float x, float y, float vx, float vy, float life, float max_life) {
        GlyphParticle& p = impl.particles[slot];
        p = GlyphParticle{};
        p.alive = 1;
        p.x = x;
        p.y = y;
        p.vx = vx;
        p.vy = vy;
        p.life = life;
        p.max_life = max_life;
        p.glyph = 'K';
        return p;
    }
};

// Newborns are drawn as zero-length glyphs at their birth point with full alpha 0.86. They get no
// trail because their previous position equals their position.
TEST_F(Glyphs, FirstFrameFillsTheFirstSlotsWithStillNewborns) {
    const auto& commands = frame();
    const auto glyphs = of_kind(commands, CommandKind::glyph);
    EXPECT_TRUE(of_kind(commands, CommandKind::glyph_trail).empty());
    ASSERT_EQ(glyphs.size(), 6u);
    EXPECT_EQ(impl.stats.glyph_count, 6u);
    // Spawning takes the lowest free slots first, so only slots 0 to 5 are alive.
    for (std::size_t j = 0; j < impl.particles.size(); ++j) EXPECT_EQ(impl.particles[j].alive, j < 6 ? 1 : 0);
    for (std::size_t j = 0; j < 6; ++j) {
        const GlyphParticle& p = impl.particles[j];
        const DrawCommand& c = *glyphs[j];
        EXPECT_EQ(c.id, 0u);
        EXPECT_EQ(c.x0, p.x);
        EXPECT_EQ(c.y0, p.y);
        EXPECT_EQ(c.x1, p.x);
        EXPECT_EQ(c.y1, p.y);
        EXPECT_EQ(p.prev_x, p.x);
        EXPECT_EQ(p.prev_y, p.y);
        EXPECT_FLOAT_EQ(p.y, 240.0f);  // born on the segment
        EXPECT_GE(p.x, 20.0f);
        EXPECT_LE(p.x, 620.0f);
        EXPECT_FLOAT_EQ(c.width, 1.0f);
        EXPECT_FLOAT_EQ(c.alpha, 0.86f);
        EXPECT_FLOAT_EQ(c.glow, impl.config.glow);
        EXPECT_EQ(c.r, 130);
        EXPECT_EQ(c.g, 179);
        EXPECT_EQ(c.b, 97);
        EXPECT_EQ(c.character, p.glyph);
        EXPECT_NE(std::strchr("01ZXKMSV", p.glyph), nullptr);
        EXPECT_EQ(p.life, p.max_life);
        EXPECT_GE(p.life, 0.65f);
        EXPECT_LE(p.life, 2.0f);
    }
}

// With no spawns and no segments, the four commands are exactly trail and glyph for each of the
// two placed particles, in slot order.
TEST_F(Glyphs, SurvivorsMoveOneStepAndDrawTrailThenGlyph) {
    configure([](Config& c) { c.glyph_spawns_per_frame = 0; });
    impl.segments.clear();
    place(0, 100.0f, 100.0f, 30.0f, 60.0f, 1.0f, 2.0f);
    GlyphParticle& arc = place(1, 300.0f, 200.0f, 40.0f, 0.0f, 2.0f, 2.0f);
    arc.arcing = 1;
    arc.spin = 1.5707964f / dt;  // a quarter turn in one step

    const auto& commands = frame();
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(impl.stats.glyph_count, 2u);

    const GlyphParticle& fall = impl.particles[0];
    EXPECT_FLOAT_EQ(fall.vx, 30.0f);
    // The velocity changes before the position does. For example, vy becomes 60 + 0.6 = 60.6, and
    // then y moves by 60.6 * dt to about 102.02.
    EXPECT_FLOAT_EQ(fall.vy, 60.6f);
    EXPECT_FLOAT_EQ(fall.x, 100.0f + 30.0f * dt);
    EXPECT_FLOAT_EQ(fall.y, 100.0f + 60.6f * dt);
    EXPECT_FLOAT_EQ(fall.life, 1.0f - dt);
    // Fade is life over max_life after the step: (1 - dt) / 2 ≈ 0.483. That gives trail alpha ≈
    // 0.193 and glyph alpha ≈ 0.416.
    const float fade = (1.0f - dt) / 2.0f;
    EXPECT_EQ(commands[0].kind, CommandKind::glyph_trail);
    // The trail runs from the position before the step to the new one.
    EXPECT_EQ(commands[0].x0, 100.0f);
    EXPECT_EQ(commands[0].y0, 100.0f);
    EXPECT_EQ(commands[0].x1, fall.x);
    EXPECT_EQ(commands[0].y1, fall.y);
    EXPECT_FLOAT_EQ(commands[0].alpha, 0.4f * fade);
    EXPECT_FLOAT_EQ(commands[0].glow, 0.45f * impl.config.glow);
    EXPECT_EQ(commands[0].character, 0);
    EXPECT_EQ(commands[1].kind, CommandKind::glyph);
    EXPECT_EQ(commands[1].x0, fall.x);
    EXPECT_EQ(commands[1].y1, fall.y);
    EXPECT_FLOAT_EQ(commands[1].alpha, 0.86f * fade);
    EXPECT_EQ(commands[1].character, 'K');

    // The arcing one turned its velocity a quarter (40, 0) -> (0, 40) plus the light pull.
    EXPECT_NEAR(arc.vx, 0.0f, 1e-4f);
    EXPECT_NEAR(arc.vy, 40.0f + 0.13333334f, 1e-4f);
    // x stays at 300 because the quarter turn makes vx 0 before the move is applied.
    EXPECT_NEAR(arc.x, 300.0f, 1e-4f);
    EXPECT_NEAR(arc.y, 200.0f + (40.0f + 0.13333334f) * dt, 1e-4f);
    // commands[3] is the arcing particle's glyph, faded by (2 - dt) / 2.
    EXPECT_FLOAT_EQ(commands[3].alpha, 0.86f * (2.0f - dt) / 2.0f);
}

// Each case clears the whole pool and places one particle at rest. Position and life are then
// judged after the step.
TEST_F(Glyphs, DeathRules) {
    configure([](Config& c) { c.glyph_spawns_per_frame = 0; });
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    struct Case {
        const char* name;
        float x, y, life;
        bool survives;
    };
    // Falling particles at rest move by 0.6 * dt = 0.02 px down in one step.
    const Case cases[] = {
        {"inside", 320.0f, 240.0f, 1.0f, true},
        {"right edge", w + 16.0f, 240.0f, 1.0f, true},
        {"beyond right", w + 16.5f, 240.0f, 1.0f, false},
        {"left edge", -16.0f, 240.0f, 1.0f, true},
        {"beyond left", -16.5f, 240.0f, 1.0f, false},
        {"beyond top", 320.0f, -16.05f, 1.0f, false},
        {"top edge", 320.0f, -16.02f, 1.0f, true},
        {"beyond bottom", 320.0f, h + 16.0f, 1.0f, false},
        {"last step", 320.0f, 240.0f, 0.05f, true},
        {"life runs out", 320.0f, 240.0f, 0.03f, false},
        {"life exactly one step", 320.0f, 240.0f, dt, false},
    };
    // These cases fix the limits. A particle dies once it is more than 16 px outside the frame.
    // For the top edge, -16.02 moves to -16.00 and survives, while -16.05 reaches -16.03 and dies.
    // On life, 0.05 - dt ≈ 0.017 survives, while exactly dt reaches 0 and dies, so life must stay
    // above zero.
    for (const Case& c : cases) {
        impl.particles.assign(impl.particles.size(), GlyphParticle{});
        place(0, c.x, c.y, 0.0f, 0.0f, c.life, 1.0f);
        const auto& commands = frame();
        EXPECT_EQ(impl.particles[0].alive, c.survives ? 1 : 0) << c.name;
        // The SetUp segment's trace commands are still emitted, so they are subtracted. A survivor
        // adds a trail and a glyph, which makes 2.
        EXPECT_EQ(commands.size() - of_kind(commands, CommandKind::trace).size(), c.survives ? 2u : 0u) << c.name;
        EXPECT_EQ(impl.stats.glyph_count, c.survives ? 1u : 0u) << c.name;
    }
}

TEST_F(Glyphs, MotionSettingChoosesFallingOrArcing) {
    struct Case {
        std::uint8_t motion;
        bool falls;
        bool arcs;
    };
    // Motion 0 falls only, 1 arcs only and 2 mixes both. Values 3 and 200 both behave like falling
    // only.
    const Case cases[] = {{0, true, false}, {1, false, true}, {2, true, true}, {3, true, false}, {200, true, false}};
    for (const Case& c : cases) {
        Config cfg = impl.config;
        cfg.glyph_motion = static_cast<GlyphMotion>(c.motion);
        // This asks for enough spawns to fill every slot in one frame, which the ASSERT on each
        // slot below requires.
        cfg.glyph_spawns_per_frame = 256;
        engine.set_config(cfg);
        impl.particles.assign(impl.particles.size(), GlyphParticle{});
        frame();
        int falling = 0;
        int arcing = 0;
        bool backward = false;
        bool forward = false;
        bool left_turn = false;
        bool right_turn = false;
        for (const GlyphParticle& p : impl.particles) {
            ASSERT_TRUE(p.alive);
            if (p.arcing) {
                ++arcing;
                // Along the horizontal segment, 45..100 px/s either way, turning at 0.55..1.45 rad/s.
                EXPECT_EQ(p.vy, 0.0f);
                EXPECT_GE(std::fabs(p.vx), 45.0f);
                EXPECT_LE(std::fabs(p.vx), 100.0f);
                EXPECT_GE(std::fabs(p.spin), 0.55f);
                EXPECT_LE(std::fabs(p.spin), 1.45f + 1e-6f);
                (p.vx < 0 ? backward : forward) = true;
                (p.spin < 0 ? right_turn : left_turn) = true;
            } else {
                ++falling;
                EXPECT_EQ(p.spin, 0.0f);
                // Falling particles start with no spin, vx within ±14 and vy between 45 and 120.
                EXPECT_GE(p.vx, -14.0f);
                EXPECT_LE(p.vx, 14.0f);
                EXPECT_GE(p.vy, 45.0f);
                EXPECT_LE(p.vy, 120.0f);
            }
        }
        EXPECT_EQ(falling > 0, c.falls) << "motion " << int(c.motion);
        EXPECT_EQ(arcing > 0, c.arcs) << "motion " << int(c.motion);
        if (c.arcs) {
            EXPECT_TRUE(backward && forward && left_turn && right_turn) << "motion " << int(c.motion);
        }
    }
}

TEST_F(Glyphs, DisablingKillsEveryParticleAndReenablingStartsEmpty) {
    // None of the 30 particles dies in five steps, because the shortest life of 0.65 s is well
    // above 5 * dt ≈ 0.167.
    for (int k = 0; k < 5; ++k) frame();
    ASSERT_EQ(alive(), 30u);
    configure([](Config& c) { c.glyphs_enabled = false; });
    const auto& commands = frame();
    EXPECT_EQ(alive(), 0u);
    EXPECT_EQ(impl.stats.glyph_count, 0u);
    EXPECT_EQ(of_kind(commands, CommandKind::glyph).size(), 0u);
    EXPECT_EQ(of_kind(commands, CommandKind::glyph_trail).size(), 0u);
    EXPECT_FALSE(commands.empty());  // the traces are still drawn

    // Re-enabling starts from an empty pool, so only one frame's six newborns appear, and they
    // have no trails.
    configure([](Config& c) { c.glyphs_enabled = true; });
    frame();
    EXPECT_EQ(alive(), 6u);
    EXPECT_EQ(impl.stats.glyph_count, 6u);
    EXPECT_TRUE(of_kind(impl.commands, CommandKind::glyph_trail).empty());
}

TEST_F(Glyphs, NoSpawnsOrNoPoolGivesNoGlyphs) {
    struct Case {
        std::uint32_t particles;
        std::uint32_t spawns;
    };
    // Spawns with an empty pool, a full pool with no spawns, and neither, all give no glyphs over
    // several frames.
    for (const Case c : {Case{256, 0}, Case{0, 6}, Case{0, 0}}) {
        Config cfg = impl.config;
        cfg.glyph_particles = c.particles;
        cfg.glyph_spawns_per_frame = c.spawns;
        engine.set_config(cfg);
        for (int k = 0; k < 3; ++k) {
            const auto& commands = frame();
            EXPECT_TRUE(of_kind(commands, CommandKind::glyph).empty());
            EXPECT_TRUE(of_kind(commands, CommandKind::glyph_trail).empty());
            EXPECT_EQ(impl.stats.glyph_count, 0u);
        }
        EXPECT_EQ(alive(), 0u);
    }
}

TEST_F(Glyphs, ParticlesOutliveTheirSegmentsOnlyByTheirLife) {
    // The mixed motion and the diagonal and vertical segments exercise spawning away from the
    // horizontal line.
    configure([](Config& c) { c.glyph_motion = GlyphMotion::mixed; });
    impl.segments = {segment(1, 100, 100, 540, 380), segment(2, 320, 20, 320, 460)};
    for (int k = 0; k < 20; ++k) frame();
    const std::size_t living = alive();
    ASSERT_GT(living, 0u);
    // Clearing the segments stops new spawns, but live particles go on moving and fading.
    impl.segments.clear();
    frame();
    EXPECT_GT(impl.stats.glyph_count, 0u);  // they go on moving and fading
    EXPECT_LE(alive(), living);
    // The longest life is 2 s, 60 steps.
    for (int k = 0; k < 60; ++k) frame();
    EXPECT_EQ(alive(), 0u);
    EXPECT_EQ(impl.stats.glyph_count, 0u);
}

// With a pool of one, the placed particle (life 0.01 < dt) dies in this frame. The same frame's
// spawn then reuses the slot. The result is a newborn on y = 240 at full alpha with no trail,
// which shows deaths are handled before spawning.
TEST_F(Glyphs, SlotFreedThisFrameTakesANewParticle) {
    configure([](Config& c) {
        c.glyph_particles = 1;
        c.glyph_spawns_per_frame = 1;
    });
    place(0, 300.0f, 100.0f, 0.0f, 0.0f, 0.01f, 1.0f);
    const auto& commands = frame();
    const auto glyphs = of_kind(commands, CommandKind::glyph);
    EXPECT_TRUE(of_kind(commands, CommandKind::glyph_trail).empty());
    ASSERT_EQ(glyphs.size(), 1u);
    EXPECT_FLOAT_EQ(glyphs[0]->y0, 240.0f);
    EXPECT_FLOAT_EQ(glyphs[0]->alpha, 0.86f);
    EXPECT_TRUE(impl.particles[0].alive);
    EXPECT_EQ(impl.stats.glyph_count, 1u);
}

TEST_F(Glyphs, FadeFollowsLifeAndFallsTowardZero) {
    configure([](Config& c) { c.glyph_spawns_per_frame = 0; });
    impl.segments.clear();
    // The commands come in slot order: [0] trail and [1] glyph of slot 0, then [2] and [3] for
    // slot 1.
    place(0, 320.0f, 10.0f, 0.0f, 0.0f, 5.0f, 0.0f);  // max_life 0 counts as 0.001: fade clamps to 1
    place(1, 100.0f, 10.0f, 0.0f, 0.0f, 0.4f, 0.4f);  // dies after 12 steps
    float previous = 1.0f;
    for (int k = 0; k < 11; ++k) {
        const auto& commands = frame();
        ASSERT_EQ(commands.size(), 4u);
        EXPECT_FLOAT_EQ(commands[1].alpha, 0.86f);
        EXPECT_FLOAT_EQ(commands[0].alpha, 0.4f);
        EXPECT_LT(commands[3].alpha, previous);
        EXPECT_FLOAT_EQ(commands[2].alpha / commands[3].alpha, 0.4f / 0.86f);
        previous = commands[3].alpha;
    }
    // After 11 steps, slot 1's fade is (0.4 - 11 * dt) / 0.4 ≈ 0.083, so its alpha is about 0.072.
    EXPECT_LT(previous, 0.86f * 0.1f);
}

TEST_F(Glyphs, ShrinkingThePoolKeepsTheFirstSlots) {
    for (int k = 0; k < 3; ++k) frame();
    const std::vector<GlyphParticle> before(impl.particles.begin(), impl.particles.begin() + 4);
    // set_config resizes the pool at once, without a frame, and slots 0 to 3 keep their particles
    // unchanged.
    configure([](Config& c) { c.glyph_particles = 4; });
    ASSERT_EQ(impl.particles.size(), 4u);
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(impl.particles[j].alive, before[j].alive);
        EXPECT_EQ(impl.particles[j].x, before[j].x);
        EXPECT_EQ(impl.particles[j].y, before[j].y);
        EXPECT_EQ(impl.particles[j].life, before[j].life);
        EXPECT_EQ(impl.particles[j].glyph, before[j].glyph);
    }
    // Growing the pool back does not restore the dropped particles: slot 4 was alive before the
    // shrink and is now dead.
    configure([](Config& c) { c.glyph_particles = 6; });
    ASSERT_EQ(impl.particles.size(), 6u);
    EXPECT_FALSE(impl.particles[4].alive);
    EXPECT_EQ(impl.particles[5].max_life, 1.0f);
}

}  // namespace
}  // namespace qvl
