// Glyph particles: a fixed pool of characters born on the traced segments that fall or arc away,
// fade over their life and leave a short trail.
#include <cmath>

#include "engine/engine_impl.hpp"

namespace qvl {

namespace {

// Fixed time step of one frame, whatever the real frame rate.
constexpr float time_step = 0.033333335f;
// Added to the vertical velocity once per step, not scaled by the time step; arcing_pull is added
// the same way after the rotation.
constexpr float falling_pull = 0.6f;
constexpr float arcing_pull = 0.13333334f;
// A particle dies once it is further than this outside the frame.
constexpr float frame_margin = 16.0f;
// Floors the divisor in the fade, so a zero max_life cannot divide by zero.
constexpr float min_max_life = 0.001f;
// Floors the segment length in spawn, so a zero-length segment still gives a finite velocity.
constexpr float min_arc_length = 0.001f;
constexpr std::uint64_t spawn_multiplier = 0x9E3779B97F4A7C15ULL;

// Eight characters, one for each value of the 3-bit index that spawn takes from bits 8 to 10 of
// the hash.
constexpr char glyphs[] = "01ZXKMSV";
constexpr std::uint8_t glyph_r = 130;
constexpr std::uint8_t glyph_g = 179;
constexpr std::uint8_t glyph_b = 97;

// Every glyph command has id 0, width 1 and the same fixed colour; only the geometry, alpha, glow
// and character vary.
DrawCommand glyph_command(CommandKind kind, float x0, float y0, float x1, float y1, float alpha, float glow,
                          char character) {
    DrawCommand command;
    command.kind = kind;
    command.id = 0;
    command.x0 = x0;
    command.y0 = y0;
    command.x1 = x1;
    command.y1 = y1;
    command.width = 1.0f;
    command.alpha = alpha;
    command.glow = glow;
    command.r = glyph_r;
    command.g = glyph_g;
    command.b = glyph_b;
    command.character = character;
    return command;
}

// One time step: turn or pull the velocity, age, then move with the new velocity.
void step(GlyphParticle& p) {
    p.prev_x = p.x;
    p.prev_y = p.y;
    if (p.arcing) {
        // Spin is in radians per unit time, so a spin of 0.55 turns the velocity by about 0.018
        // radians each step.
        const float theta = p.spin * time_step;
        const float c = std::cos(theta);
        const float s = std::sin(theta);
        const float vx = c * p.vx - s * p.vy;
        const float vy = s * p.vx + c * p.vy + arcing_pull;
        p.vx = vx;
        p.vy = vy;
    } else {
        p.vy = p.vy + falling_pull;
    }
    p.life = p.life - time_step;
    p.x = p.x + p.vx * time_step;
    p.y = p.y + p.vy * time_step;
}

float bits(std::uint64_t e, int shift, std::uint64_t mask) { return static_cast<float>((e >> shift) & mask); }

bool bit(std::uint64_t e, int index) { return ((e >> index) & 1) != 0; }

// Starts a particle at a hashed point of a hashed segment with hashed motion, life and character.
void spawn(GlyphParticle& p, std::uint64_t e, const std::vector<TraceSegment>& segments, GlyphMotion motion) {
    // The caller makes sure segments is not empty, because the modulo needs a non-zero size.
    const TraceSegment& segment = segments[e % segments.size()];
    const float dx = segment.x1 - segment.x0;
    const float dy = segment.y1 - segment.y0;
    // Bits 16 to 31 give t in 0..1, so 0x8000 puts the particle about halfway along the segment.
    const float t = bits(e, 16, 0xFFFF) / 65535.0f;
    // Setting prev equal to the position gives the first trail zero length.
    p.x = p.prev_x = segment.x0 + t * dx;
    p.y = p.prev_y = segment.y0 + t * dy;

    const auto mode = static_cast<std::uint8_t>(motion);
    const bool arcing = mode == static_cast<std::uint8_t>(GlyphMotion::arcing) ||
                        (mode == static_cast<std::uint8_t>(GlyphMotion::mixed) && bit(e, 33));
    if (arcing) {
        const float length = std::sqrt(dx * dx + dy * dy);
        const float len = length > min_arc_length ? length : min_arc_length;
        // The speed runs from 45 to 100, and bit 48 picks which way along the segment the particle
        // moves.
        float speed = bits(e, 40, 0xFF) * 55.0f / 255.0f + 45.0f;
        if (!bit(e, 48)) speed = -speed;
        p.vx = dx * speed / len;
        p.vy = dy * speed / len;
        // The spin magnitude runs from 0.55 to 1.45, and bit 49 picks its sign.
        float spin = bits(e, 50, 0x7F) * 0.9f / 127.0f + 0.55f;
        if (!bit(e, 49)) spin = -spin;
        p.spin = spin;
        p.arcing = 1;
    } else {
        // A falling particle drifts sideways between -14 and 14 and starts moving toward larger y
        // at 45 to 120.
        p.vx = bits(e, 40, 0xFF) * 28.0f / 255.0f - 14.0f;
        p.vy = bits(e, 48, 0xFF) * 75.0f / 255.0f + 45.0f;
        p.spin = 0.0f;
        p.arcing = 0;
    }
    // The life runs from 0.65 to 2.0, measured in the same units as time_step.
    p.life = p.max_life = bits(e, 24, 0xFF) * 1.35f / 255.0f + 0.65f;
    p.glyph = glyphs[(e >> 8) & 7];
    p.alive = 1;
}

}  // namespace

// Existing particles are stepped and drawn first, and free slots are refilled afterward, so slots
// freed this frame can be reused at once.
void Engine::Impl::emit_glyph_layer() {
    if (!config.glyphs_enabled) {
        for (GlyphParticle& p : particles) p.alive = 0;
        stats.glyph_count = 0;
        return;
    }

    const float g = config.glow;
    const float right = static_cast<float>(frame_width) + frame_margin;
    const float bottom = static_cast<float>(frame_height) + frame_margin;
    std::uint32_t count = 0;

    for (GlyphParticle& p : particles) {
        if (!p.alive) continue;
        step(p);
        // The particle is culled after it moves, so a particle is never drawn past its life or
        // outside the margin.
        if (p.life <= 0.0f || p.x < -frame_margin || p.x > right || p.y < -frame_margin || p.y > bottom) {
            p.alive = 0;
            continue;
        }
        ++count;
        // For example, a life of 0.5 and a max_life of 1.0 give a fade of 0.5, which draws the
        // trail at alpha 0.2 and the glyph at alpha 0.43.
        float fade = p.life / (p.max_life > min_max_life ? p.max_life : min_max_life);
        fade = fade < 0.0f ? 0.0f : (fade > 1.0f ? 1.0f : fade);
        commands.push_back(
            glyph_command(CommandKind::glyph_trail, p.prev_x, p.prev_y, p.x, p.y, 0.4f * fade, 0.45f * g, 0));
        commands.push_back(glyph_command(CommandKind::glyph, p.x, p.y, p.x, p.y, 0.86f * fade, g, p.glyph));
    }

    // Without segments no particle can be placed, so nothing is spawned.
    if (!segments.empty()) {
        const std::uint64_t spawns = config.glyph_spawns_per_frame;
        const std::uint64_t base = frame_counter * spawn_multiplier;
        std::uint64_t i = 0;
        for (std::size_t j = 0; j < particles.size() && i < spawns; ++j) {
            GlyphParticle& p = particles[j];
            if (p.alive) continue;
            // The seed mixes the frame, the spawn index and the slot, so each newborn gets its own
            // hash.
            spawn(p, mix64(base + i + 37 * static_cast<std::uint64_t>(j)), segments, config.glyph_motion);
            ++i;
            ++count;
            // Newborns neither move nor leave a trail on their first frame.
            commands.push_back(glyph_command(CommandKind::glyph, p.x, p.y, p.x, p.y, 0.86f, g, p.glyph));
        }
    }
    stats.glyph_count = count;
}

}  // namespace qvl
