// Stretch analysis costs: the per-frame easing and packing pass, and one analysis of a sampled lattice.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "entropy/entropy_stretch.hpp"

namespace {

using qvl::entropy::Config;
using qvl::entropy::Profile;

// Premultiplied RGBA lattice image with smooth gradients, texture and a few transparent cells.
std::vector<std::uint8_t> lattice_image(int width, int height) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 4);
    std::uint32_t state = 2463534242u;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const int noise = static_cast<int>(state & 31);
            std::uint8_t* p = &bytes[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = static_cast<std::uint8_t>((x * 200) / width + noise);
            p[1] = static_cast<std::uint8_t>((y * 180) / height + ((x / 16) % 2) * 40 + noise / 2);
            p[2] = static_cast<std::uint8_t>(((x + y) * 120) / (width + height) + (state >> 8 & 63));
            p[3] = (x % 37 == 0 && y % 11 == 0) ? 0 : 255;
        }
    }
    return bytes;
}

Config chain_config() {
    Config config;
    config.chains = true;
    config.rgb_amount = 1.0f;
    config.brightness_amount = 0.5f;
    config.contrast_amount = 0.5f;
    return config;
}

// Baselines: one read pass over the lattice's floats (an integer maximum of their bits, which vectorizes),
// and one copy of them.
void BM_OneLatticePass(benchmark::State& state) {
    const Profile profile;
    for (auto _ : state) {
        std::uint32_t largest = 0;
        for (const float v : profile.current) {
            std::uint32_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            largest = bits > largest ? bits : largest;
        }
        benchmark::DoNotOptimize(largest);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(qvl::entropy::lattice_floats));
}
BENCHMARK(BM_OneLatticePass);

void BM_OneLatticeCopy(benchmark::State& state) {
    const Profile profile;
    std::vector<float> copy(profile.current.size());
    for (auto _ : state) {
        std::copy(profile.current.begin(), profile.current.end(), copy.begin());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(qvl::entropy::lattice_floats));
}
BENCHMARK(BM_OneLatticeCopy);

// Easing toward a fresh analysis' target, updating and packing every value.
void BM_AdvanceAndPackMoving(benchmark::State& state) {
    const std::vector<std::uint8_t> image = lattice_image(128, 72);
    Profile profile;
    const Config config;
    profile.analyze(image.data(), 128, 72, 128 * 4, config);
    std::vector<std::uint16_t> packed;
    for (auto _ : state) {
        benchmark::DoNotOptimize(profile.advance_and_pack(1.0 / 60.0, config, packed));
        if (profile.remaining < 1e-3f) {
            state.PauseTiming();
            profile.current = Profile().current;
            profile.dirty = true;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(qvl::entropy::lattice_floats));
}
BENCHMARK(BM_AdvanceAndPackMoving);

// A settled lattice: the step only repacks and compares.
void BM_AdvanceAndPackSettled(benchmark::State& state) {
    Profile profile;
    const Config config;
    std::vector<std::uint16_t> packed;
    profile.advance_and_pack(1.0 / 60.0, config, packed);
    for (auto _ : state) benchmark::DoNotOptimize(profile.advance_and_pack(1.0 / 60.0, config, packed));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(qvl::entropy::lattice_floats));
}
BENCHMARK(BM_AdvanceAndPackSettled);

// One analysis; arguments width, height and chains (0 off, 1 on with the Brightness and Contrast stages).
void BM_Analyze(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const Config config = state.range(2) ? chain_config() : Config{};
    const std::vector<std::uint8_t> image = lattice_image(width, height);
    Profile profile;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            profile.analyze(image.data(), width, height, static_cast<std::uint64_t>(width) * 4, config));
    }
}
BENCHMARK(BM_Analyze)
    ->ArgNames({"width", "height", "chains"})
    ->Args({128, 72, 0})
    ->Args({128, 72, 1})
    ->Args({256, 144, 0})
    ->Args({256, 144, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
