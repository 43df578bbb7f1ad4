// The wide vector paths (AVX-512, AVX2) and the portable one must give the same engine output to the
// bit. A wide machine normally runs only its widest path, so the ceiling is lowered here to run the
// others on the same frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_impl.hpp"
#include "tests/support/frames.hpp"

namespace qvl {
namespace {

// Frame t of a short clip: gradients, a moving block, a few codes of noise; the last frames repeat.
void paint(test::Frame& frame, std::uint32_t t) {
    const std::uint32_t shown = t < 4 ? t : 4;
    for (std::size_t p = 0; p < 3; ++p) {
        test::Plane& plane = frame.planes[p];
        for (std::size_t y = 0; y < plane.rows; ++y) {
            std::uint8_t* row = plane.row(y);
            for (std::size_t x = 0; x < plane.row_bytes; ++x) {
                const bool block = x > 40 + 9 * shown && x < 120 + 9 * shown && y > 10 && y < 50;
                const auto jitter = static_cast<int>(mix64((std::uint64_t{shown} * 977 + y) * 4099 + x) % 7);
                const int base =
                    block ? 200 - 50 * static_cast<int>(p) : static_cast<int>((x * 3 + y * 5 * (p + 1)) % 256);
                row[x] = static_cast<std::uint8_t>((base + jitter) & 0xFF);
            }
        }
    }
    if (frame.format == PixelFormat::rgba || frame.format == PixelFormat::bgra) {
        for (std::uint32_t y = 0; y < frame.height; ++y) {
            for (std::uint32_t x = 0; x < frame.width; ++x) frame.pixel(x, y)[3] = (x + y) % 5 == 0 ? 128 : 255;
        }
    }
}

Config posteriser_like() {
    Config c;
    c.colors = 24;
    c.family_priority = 1.0f;
    c.structure_radius = 2;
    c.texture_priority = 0.25f;
    c.assignment_hysteresis = 0.12f;
    c.palette_only = true;
    return c;
}

// Everything one run leaves behind, frame after frame.
std::vector<std::uint8_t> run(const Config& config, PixelFormat format, bool full_range, std::uint32_t width) {
    std::vector<std::uint8_t> out;
    const auto put = [&out](const void* data, std::size_t bytes) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        out.insert(out.end(), p, p + bytes);
    };
    Engine engine(config);
    test::Frame frame(format, width, 77, 3, full_range);
    for (std::uint32_t t = 0; t < 7; ++t) {
        paint(frame, t);
        const FrameStats& stats = engine.process(frame.view());
        put(&stats.cells_converted, sizeof stats.cells_converted);
        put(&stats.label_changes, sizeof stats.label_changes);
        const Engine::Impl& s = EngineAccess::impl(engine);
        put(s.lattice.data(), s.lattice.size() * sizeof(Lab));
        put(s.samples.data(), s.samples.size() * sizeof(Lab));
        put(s.sample_weights.data(), s.sample_weights.size() * sizeof(float));
        put(s.labels.data(), s.labels.size() * sizeof(std::uint16_t));
        put(s.palette.data(), s.palette.size() * sizeof(PaletteColor));
        put(s.segments.data(), s.segments.size() * sizeof(TraceSegment));
        for (const DrawCommand& c : s.commands) {
            put(&c.x0, sizeof(float) * 4);
            put(&c.r, 3);
        }
        test::Frame target = frame;
        engine.render(frame.view(), target.mutable_view());
        for (const test::Plane& plane : target.planes) put(plane.storage.data(), plane.storage.size());
    }
    return out;
}

class VectorPaths : public ::testing::Test {
protected:
    void TearDown() override { set_vector_ceiling(vector_avx512); }
};

TEST_F(VectorPaths, EveryTierGivesTheSameFrames) {
    struct Case {
        const char* name;
        Config config;
        PixelFormat format;
        bool full_range;
        std::uint32_t width;
    };
    // A lattice a quarter of the frame's width gives the poster columns of four pixels, as at 1920 x 1080.
    Config quarter;
    quarter.trace_width = 64;
    const Case cases[] = {
        {"CPU filter, RGBA", Config{}, PixelFormat::rgba, false, 203},
        {"CPU filter, BGRA", Config{}, PixelFormat::bgra, false, 203},
        {"CPU filter, NV12", Config{}, PixelFormat::nv12, false, 203},
        {"CPU filter, I420 full range", Config{}, PixelFormat::i420, true, 203},
        {"posteriser settings, RGBA", posteriser_like(), PixelFormat::rgba, false, 203},
        {"four-pixel columns, RGBA", quarter, PixelFormat::rgba, false, 256},
        {"four-pixel columns, NV12", quarter, PixelFormat::nv12, false, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_vector_ceiling(vector_avx512);
        const std::vector<std::uint8_t> widest = run(c.config, c.format, c.full_range, c.width);
        for (const std::uint8_t tier : {vector_avx2, vector_portable}) {
            SCOPED_TRACE("tier " + std::to_string(tier));
            set_vector_ceiling(tier);
            EXPECT_TRUE(run(c.config, c.format, c.full_range, c.width) == widest);
        }
    }
}

}  // namespace
}  // namespace qvl
