// Cost of one frame of trace effects and glyph particles at the CPU filter's defaults (2048 picks,
// 256 particles) on a 1920 x 1080 frame, for each line style, alone and with the frame rendered.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/engine_impl.hpp"

namespace {

using qvl::Engine;
using qvl::EngineAccess;

constexpr std::uint32_t frame_width = 1920;
constexpr std::uint32_t frame_height = 1080;
constexpr std::size_t segment_count = 4096;

// A 1920 x 1080 RGBA frame of hashed 40-pixel tiles, so the analysis finds a full palette.
std::vector<std::uint8_t> tile_frame() {
    std::vector<std::uint8_t> rgba(std::size_t{frame_width} * frame_height * 4);
    for (std::uint32_t y = 0; y < frame_height; ++y) {
        for (std::uint32_t x = 0; x < frame_width; ++x) {
            const std::uint64_t h = qvl::mix64((y / 40) * 1000 + x / 40);
            std::uint8_t* p = &rgba[(std::size_t{y} * frame_width + x) * 4];
            p[0] = static_cast<std::uint8_t>(h);
            p[1] = static_cast<std::uint8_t>(h >> 8);
            p[2] = static_cast<std::uint8_t>(h >> 16);
            p[3] = 255;
        }
    }
    return rgba;
}

// Horizontal and vertical runs of 4 to 200 pixels spread over the frame, as tracing gives them.
std::vector<qvl::TraceSegment> traced_segments(std::size_t palette_size) {
    std::vector<qvl::TraceSegment> out(segment_count);
    for (std::size_t i = 0; i < segment_count; ++i) {
        const std::uint64_t h = qvl::mix64(i + 1);
        qvl::TraceSegment& s = out[i];
        const bool horizontal = (h & 1) != 0;
        s.id = (horizontal ? std::uint64_t{1} << 63 : 0) | i;
        s.x0 = static_cast<float>((h >> 8) % frame_width);
        s.y0 = static_cast<float>((h >> 24) % frame_height);
        const float run = static_cast<float>(4 + (h >> 40) % 197);
        s.x1 = horizontal ? s.x0 + run : s.x0;
        s.y1 = horizontal ? s.y0 : s.y0 + run;
        s.label_a = static_cast<std::uint16_t>((h >> 50) % palette_size);
        s.label_b = static_cast<std::uint16_t>((s.label_a + 1) % palette_size);
        s.age = 1;
    }
    return out;
}

struct Scene {
    std::vector<std::uint8_t> input = tile_frame();
    std::vector<std::uint8_t> output = input;
    Engine engine;

    explicit Scene(qvl::EffectStyle effect) : engine(config(effect)) {
        engine.process(view());
        Engine::Impl& impl = EngineAccess::impl(engine);
        if (impl.palette.size() < 2) impl.palette.resize(8);
        impl.segments = traced_segments(impl.palette.size());
        impl.segment_signature = 0x5EED;
        // Fill the particle pool to its steady level before measuring.
        for (int k = 0; k < 90; ++k) frame();
    }

    static qvl::Config config(qvl::EffectStyle effect) {
        qvl::Config c;  // the defaults are the CPU filter's values
        c.effect = effect;
        return c;
    }

    qvl::FrameView view() const {
        qvl::FrameView v;
        v.plane0 = input.data();
        v.width = frame_width;
        v.height = frame_height;
        v.stride0 = 4 * std::int64_t{frame_width};
        v.format = qvl::PixelFormat::rgba;
        return v;
    }

    qvl::MutableFrameView target() {
        qvl::MutableFrameView v;
        v.plane0 = output.data();
        v.width = frame_width;
        v.height = frame_height;
        v.stride0 = 4 * std::int64_t{frame_width};
        v.format = qvl::PixelFormat::rgba;
        return v;
    }

    void frame() {
        Engine::Impl& impl = EngineAccess::impl(engine);
        impl.emit_effects();
        ++impl.frame_counter;
    }
};

void report(benchmark::State& state, const Scene& scene) {
    const Engine::Impl& impl = EngineAccess::impl(scene.engine);
    state.counters["commands"] = static_cast<double>(impl.commands.size());
    state.counters["glyphs"] = static_cast<double>(impl.stats.glyph_count);
}

void BM_EmitEffects(benchmark::State& state) {
    Scene scene(static_cast<qvl::EffectStyle>(state.range(0)));
    for (auto _ : state) {
        scene.frame();
        benchmark::DoNotOptimize(EngineAccess::impl(scene.engine).commands.data());
    }
    report(state, scene);
}

void BM_EmitEffectsAndRender(benchmark::State& state) {
    Scene scene(static_cast<qvl::EffectStyle>(state.range(0)));
    for (auto _ : state) {
        scene.frame();
        scene.engine.render(scene.view(), scene.target());
        benchmark::DoNotOptimize(scene.output.data());
    }
    report(state, scene);
}

// Styles: 0 phosphor traces, 1 liquid metal, 2 emboss with sheen.
BENCHMARK(BM_EmitEffects)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmitEffectsAndRender)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
