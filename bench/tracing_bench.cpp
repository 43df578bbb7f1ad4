// Cost of one tracing pass (edge update, run merge, signature) over a full-size lattice, in steady
// state: the labels stay the same from frame to frame, so only the ages change.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "engine/engine_impl.hpp"

namespace {

std::uint32_t noise(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// Poster-like regions: slanted blocks of eight labels. Noise: an independent label per cell.
std::uint16_t region_label(std::uint32_t x, std::uint32_t y) {
    return static_cast<std::uint16_t>(noise((x + y / 3) / 24 * 7919 + y / 18) % 8);
}
std::uint16_t noise_label(std::uint32_t x, std::uint32_t y) {
    return static_cast<std::uint16_t>(noise(y * 4096 + x) % 8);
}

template <std::uint16_t (*label)(std::uint32_t, std::uint32_t)>
void BM_UpdateEdges(benchmark::State& state) {
    const auto lw = static_cast<std::uint32_t>(state.range(0));
    const auto lh = static_cast<std::uint32_t>(state.range(1));
    qvl::Config config;
    config.trace_width = lw;
    qvl::Engine engine(config);
    qvl::Engine::Impl& s = qvl::EngineAccess::impl(engine);
    s.lattice_width = s.frame_width = lw;
    s.lattice_height = s.frame_height = lh;
    s.labels.resize(std::size_t{lw} * lh);
    for (std::uint32_t y = 0; y < lh; ++y) {
        for (std::uint32_t x = 0; x < lw; ++x) s.labels[std::size_t{y} * lw + x] = label(x, y);
    }
    s.horizontal_edges.assign(std::size_t{lw - 1} * lh, qvl::EdgeState{});
    s.vertical_edges.assign(std::size_t{lw} * (lh - 1), qvl::EdgeState{});
    s.update_edges();
    for (auto _ : state) {
        s.update_edges();
        benchmark::DoNotOptimize(s.segment_signature);
    }
    state.counters["segments"] = static_cast<double>(s.segments.size());
    state.counters["edges/s"] =
        benchmark::Counter(static_cast<double>(s.horizontal_edges.size() + s.vertical_edges.size()),
                           benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK_TEMPLATE(BM_UpdateEdges, region_label)->Args({480, 270})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_UpdateEdges, noise_label)->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
