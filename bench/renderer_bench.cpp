// Poster rendering of a 1920 x 1080 frame against a memcpy of the same frame in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/engine_impl.hpp"

namespace {

using qvl::Engine;
using qvl::EngineAccess;
using qvl::PixelFormat;

constexpr std::uint32_t frame_width = 1920;
constexpr std::uint32_t frame_height = 1080;

std::size_t frame_bytes(PixelFormat format) {
    const std::size_t pixels = std::size_t{frame_width} * frame_height;
    return format == PixelFormat::nv12 ? pixels + pixels / 2 : 4 * pixels;
}

// An owned 1920 x 1080 frame filled with a colourful pattern.
struct Image {
    PixelFormat format;
    std::vector<std::uint8_t> storage;

    explicit Image(PixelFormat f) : format(f), storage(frame_bytes(f)) {
        for (std::size_t i = 0; i < storage.size(); ++i) {
            storage[i] = static_cast<std::uint8_t>(qvl::mix64(i / 97) >> 56);
        }
    }

    qvl::MutableFrameView view() {
        qvl::MutableFrameView v;
        v.plane0 = storage.data();
        v.width = frame_width;
        v.height = frame_height;
        v.format = format;
        if (format == PixelFormat::nv12) {
            v.stride0 = frame_width;
            v.plane1 = storage.data() + std::size_t{frame_width} * frame_height;
            v.stride1 = frame_width;
        } else {
            v.stride0 = 4 * std::int64_t{frame_width};
        }
        return v;
    }
};

qvl::FrameView as_input(const qvl::MutableFrameView& m) {
    qvl::FrameView v;
    v.plane0 = m.plane0;
    v.width = m.width;
    v.height = m.height;
    v.stride0 = m.stride0;
    v.format = m.format;
    v.plane1 = m.plane1;
    v.plane2 = m.plane2;
    v.stride1 = m.stride1;
    v.stride2 = m.stride2;
    v.full_range = m.full_range;
    return v;
}

// Analyses one frame in palette-only mode; labels and palette are filled directly when the
// analysis left no palette, so the poster always has real work to do.
Engine analysed_engine(Image& image, std::uint32_t trace_width) {
    qvl::Config config;
    config.palette_only = true;
    config.trace_width = trace_width;
    Engine engine(config);
    engine.process(as_input(image.view()));
    Engine::Impl& impl = EngineAccess::impl(engine);
    if (impl.palette.empty()) {
        impl.palette.resize(config.colors);
        for (std::size_t i = 0; i < impl.palette.size(); ++i) {
            impl.palette[i].rgba = {static_cast<std::uint8_t>(30 * i), static_cast<std::uint8_t>(200 - 20 * i),
                                    static_cast<std::uint8_t>(90 + 15 * i), 255};
        }
        for (std::size_t k = 0; k < impl.labels.size(); ++k) {
            impl.labels[k] = static_cast<std::uint16_t>(qvl::mix64(k / 3) % config.colors);
        }
    }
    return engine;
}

void BM_Memcpy(benchmark::State& state, PixelFormat format) {
    const std::vector<std::uint8_t> source(frame_bytes(format), 7);
    std::vector<std::uint8_t> target(frame_bytes(format));
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

void BM_Poster(benchmark::State& state, PixelFormat format) {
    Image image(format);
    const Engine engine = analysed_engine(image, static_cast<std::uint32_t>(state.range(0)));
    const qvl::MutableFrameView target = image.view();
    const qvl::FrameView input = as_input(target);
    for (auto _ : state) {
        engine.render(input, target);
        benchmark::DoNotOptimize(image.storage.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.storage.size()));
}

BENCHMARK_CAPTURE(BM_Memcpy, rgba, PixelFormat::rgba)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Poster, rgba, PixelFormat::rgba)->Arg(480)->Arg(1920)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Memcpy, nv12, PixelFormat::nv12)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Poster, nv12, PixelFormat::nv12)->Arg(480)->Arg(1920)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
