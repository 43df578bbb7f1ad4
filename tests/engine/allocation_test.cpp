// The steady state of the pipeline allocates nothing: after warm-up, accepted frames of unchanged size
// and settings run without a single heap allocation.
#include <gtest/gtest.h>

#include <vector>

#include "engine/engine.hpp"
#include "tests/support/allocation_counter.hpp"
#include "tests/support/frames.hpp"

namespace qvl {
namespace {

// A short moving clip: a drifting gradient with a moving hard-edged block and per-frame noise.
std::vector<test::Frame> moving_clip(PixelFormat format, std::uint32_t w, std::uint32_t h, int count) {
    // The block moves 6 pixels right per frame: frame 0 spans x 41 to 119, and frame 9 spans x 95
    // to 173.
    std::vector<test::Frame> frames;
    for (int t = 0; t < count; ++t) {
        test::Frame f(format, w, h, 0, true);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                // n is small per-pixel noise from 0 to 4, and its pattern shifts with t.
                const unsigned n = (x * 31 + y * 17 + static_cast<unsigned>(t) * 13) % 5;
                const bool block = x > 40 + 6u * t && x < 120 + 6u * t && y > 30 && y < 100;
                // The largest red is 199 + 4 = 203 and the largest green is 219 + 4 = 223, so the
                // casts never wrap.
                const auto r = static_cast<std::uint8_t>(block ? 230 : (x + 4 * t) % 200 + n);
                const auto g = static_cast<std::uint8_t>(block ? 40 : (y * 2) % 220 + n);
                const auto b = static_cast<std::uint8_t>(block ? 90 : (x + y) % 180);
                // For nv12, luma is the weighted average (r + 2g + b) / 4. Chroma is written once
                // per 2×2 block, at even x and y, as the interleaved pair b then r.
                if (format == PixelFormat::nv12) {
                    f.planes[0].row(y)[x] = static_cast<std::uint8_t>((r + 2 * g + b) / 4);
                    if ((x & 1) == 0 && (y & 1) == 0) {
                        f.planes[1].row(y / 2)[x] = b;
                        f.planes[1].row(y / 2)[x + 1] = r;
                    }
                } else {
                    std::uint8_t* p = f.pixel(x, y);
                    p[0] = r;
                    p[1] = g;
                    p[2] = b;
                    // Alpha is fully opaque.
                    p[3] = 255;
                }
            }
        }
        frames.push_back(std::move(f));
    }
    return frames;
}

struct AllocationCase {
    const char* name;
    PixelFormat format;
    Config config;
};

// This configuration runs palette-only, with glyphs off and structure, family, texture and
// hysteresis weighting switched on.
Config posteriser_settings() {
    Config c;
    c.colors = 24;
    c.structure_radius = 2;
    c.family_priority = 1.0f;
    c.texture_priority = 0.25f;
    c.assignment_hysteresis = 0.12f;
    c.palette_update_interval = 2;
    c.glyph_particles = 0;
    c.glyphs_enabled = false;
    c.palette_only = true;
    return c;
}

Config with_effect(EffectStyle effect) {
    Config c;
    c.effect = effect;
    return c;
}

TEST(SteadyState, AllocatesNothing) {
    const AllocationCase cases[] = {
        {"rgba phosphor", PixelFormat::rgba, with_effect(EffectStyle::phosphor_traces)},
        {"rgba emboss", PixelFormat::rgba, with_effect(EffectStyle::emboss_sheen)},
        {"nv12 liquid metal", PixelFormat::nv12, with_effect(EffectStyle::liquid_metal)},
        {"posteriser", PixelFormat::rgba, posteriser_settings()},
    };
    for (const AllocationCase& c : cases) {
        std::vector<test::Frame> clip = moving_clip(c.format, 320, 180, 10);
        // The target is a separate buffer of the same size and format, so rendering never alters
        // the clip frames it reads.
        test::Frame target = clip[0];
        Engine engine(c.config);
        // Three passes over the 10 frames (30 in all) let every buffer reach its working size
        // before counting starts.
        for (int warm = 0; warm < 3; ++warm) {
            for (const test::Frame& f : clip) {
                engine.process(f.view());
                engine.render(f.view(), target.mutable_view());
            }
        }
        // The 100 measured frames cycle through the same clip 10 times.
        const std::size_t before = test::allocation_count.load();
        for (int i = 0; i < 100; ++i) {
            const test::Frame& f = clip[static_cast<std::size_t>(i) % clip.size()];
            engine.process(f.view());
            engine.render(f.view(), target.mutable_view());
        }
        // Any allocation during the measured frames fails the case and reports its name.
        EXPECT_EQ(test::allocation_count.load() - before, 0u) << c.name;
    }
}

}  // namespace
}  // namespace qvl
