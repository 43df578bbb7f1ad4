// One palette update (samples, search and learning step), label assignment, the sample draw alone and
// one reseed on a 480 x 270 lattice, at the CPU filter's and the posteriser's settings.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/engine_impl.hpp"

namespace {

using qvl::Config;
using qvl::Engine;
using qvl::EngineAccess;

// Frame width and height shared by every generated frame and view in this file; the Fixture
// lattices come from frames of this size.
constexpr std::uint32_t frame_width = 1920;
constexpr std::uint32_t frame_height = 1080;

// Coloured regions, gradients and noise; `shift` moves the pattern so the palette keeps tracking.
std::vector<std::uint8_t> varied_frame(std::uint32_t shift) {
    // Six base colours, one per region; varied_frame picks a row by region number and then offsets
    // all three channels.
    static const std::uint8_t bases[6][3] = {{200, 40, 40},  {40, 160, 60}, {30, 60, 200},
                                             {230, 210, 60}, {20, 20, 24},  {240, 240, 235}};
    // Tightly packed RGBA, 4 bytes per pixel, so the row stride set in view_of is frame_width * 4.
    std::vector<std::uint8_t> pixels(std::size_t{frame_width} * frame_height * 4);
    for (std::uint32_t y = 0; y < frame_height; ++y) {
        for (std::uint32_t x = 0; x < frame_width; ++x) {
            // x, y and shift go to different bit positions before qvl::mix64, so each pixel gets
            // its own noise and each shift gives a new noise field.
            const std::uint64_t noise = qvl::mix64((std::uint64_t{x} << 20) ^ y ^ (std::uint64_t{shift} << 40));
            // Regions are 160-pixel columns and 135-pixel bands, with each band offset by three
            // regions; for example x = 0, y = 0, shift = 0 gives region 0, and x = 152 with shift
            // = 1 gives (160 / 160) = 1, so each unit of shift moves the column edges 8 pixels
            // left.
            const std::uint32_t region = ((x + shift * 8) / 160 + (y / 135) * 3) % 6;
            std::uint8_t* p = pixels.data() + (std::size_t{y} * frame_width + x) * 4;
            for (int k = 0; k < 3; ++k) {
                // The offset is noise in -16..15 plus a vertical ramp (y % 135) / 3 - 20 in
                // -20..24; for example base 240, noise +15 and ramp +24 give 279, and base 20 with
                // -16 and -20 gives -16.
                const int v = bases[region][k] + static_cast<int>((noise >> (8 * k)) & 31) - 16 +
                              static_cast<int>((y % 135) / 3) - 20;
                // Clamping keeps results like the 279 and -16 above in the 0..255 byte range
                // instead of wrapping.
                p[k] = static_cast<std::uint8_t>(std::min(255, std::max(0, v)));
            }
            p[3] = 255;
        }
    }
    return pixels;
}

qvl::FrameView view_of(const std::vector<std::uint8_t>& pixels) {
    qvl::FrameView view;
    view.plane0 = pixels.data();
    view.width = frame_width;
    view.height = frame_height;
    view.stride0 = std::int64_t{frame_width} * 4;
    view.format = qvl::PixelFormat::rgba;
    return view;
}

// Starts from the Config defaults, turns off glyph particles and glyphs and sets palette_only;
// posteriser() builds on these same settings.
Config cpu_filter() {
    Config config;  // defaults: 4096 samples, 8 colours
    config.glyph_particles = 0;
    config.glyphs_enabled = false;
    config.palette_only = true;
    return config;
}

// Keeps cpu_filter()'s switches and raises the colour count to 24, adding structure radius,
// priority and hysteresis settings.
Config posteriser() {
    Config config = cpu_filter();
    config.colors = 24;
    config.structure_radius = 2;
    config.family_priority = 1.0f;
    config.texture_priority = 0.25f;
    config.assignment_hysteresis = 0.12f;
    return config;
}

// An engine seeded on one frame, with the lattices of two frames to alternate between.
struct Fixture {
    Engine engine;
    // Lattice left by processing the shift-1 frame; it is swapped with the engine's lattice on
    // each measured call.
    std::vector<qvl::Lab> other;

    // The shift-1 frame is processed first and its lattice copied, then the shift-0 frame is
    // processed, so the engine holds the frame-0 lattice and the fixture holds the frame-1
    // lattice.
    explicit Fixture(const Config& config) : engine(config) {
        const auto second = varied_frame(1);
        engine.process(view_of(second));
        other = EngineAccess::impl(engine).lattice;
        const auto first = varied_frame(0);
        engine.process(view_of(first));
    }
};

void update_palette(benchmark::State& state, const Config& config) {
    Fixture fixture(config);
    Engine::Impl& impl = EngineAccess::impl(fixture.engine);
    for (auto _ : state) {
        // Swapping rather than copying alternates the engine between the two lattices at no copy
        // cost, so each call sees a lattice that differs from the last.
        impl.lattice.swap(fixture.other);
        impl.update_palette();
        benchmark::DoNotOptimize(impl.palette.data());
    }
}

void fill_samples(benchmark::State& state, const Config& config) {
    Fixture fixture(config);
    Engine::Impl& impl = EngineAccess::impl(fixture.engine);
    for (auto _ : state) {
        impl.lattice.swap(fixture.other);
        // Only the sample draw from the current lattice is timed here, without the search or
        // learning step that update_palette adds.
        impl.fill_samples();
        benchmark::DoNotOptimize(impl.sample_weights.data());
    }
}

void reseed_palette(benchmark::State& state, const Config& config) {
    Fixture fixture(config);
    Engine::Impl& impl = EngineAccess::impl(fixture.engine);
    for (auto _ : state) {
        // No lattice swap here: each call reseeds from the impl.samples left by the fixture's last
        // process call.
        impl.seed_palette(impl.samples);
        benchmark::DoNotOptimize(impl.palette.data());
    }
}

// Label assignment of one lattice against a tracked palette, alternating between two lattices so
// most cells change every call, as with a camera.
void assign_lattice(benchmark::State& state, const Config& config) {
    Fixture fixture(config);
    Engine::Impl& impl = EngineAccess::impl(fixture.engine);
    for (auto _ : state) {
        impl.lattice.swap(fixture.other);
        impl.assign_lattice();
        benchmark::DoNotOptimize(impl.labels.data());
    }
}

// Each of the four measured steps is registered once with cpu_filter() and once with posteriser().
void BM_UpdatePaletteCpuFilter(benchmark::State& state) { update_palette(state, cpu_filter()); }
void BM_UpdatePalettePosteriser(benchmark::State& state) { update_palette(state, posteriser()); }
void BM_AssignLatticeCpuFilter(benchmark::State& state) { assign_lattice(state, cpu_filter()); }
void BM_AssignLatticePosteriser(benchmark::State& state) { assign_lattice(state, posteriser()); }
void BM_FillSamplesCpuFilter(benchmark::State& state) { fill_samples(state, cpu_filter()); }
void BM_FillSamplesPosteriser(benchmark::State& state) { fill_samples(state, posteriser()); }
void BM_ReseedPaletteCpuFilter(benchmark::State& state) { reseed_palette(state, cpu_filter()); }
void BM_ReseedPalettePosteriser(benchmark::State& state) { reseed_palette(state, posteriser()); }

// All eight cases report in microseconds.
BENCHMARK(BM_UpdatePaletteCpuFilter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdatePalettePosteriser)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AssignLatticeCpuFilter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AssignLatticePosteriser)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FillSamplesCpuFilter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FillSamplesPosteriser)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReseedPaletteCpuFilter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReseedPalettePosteriser)->Unit(benchmark::kMicrosecond);

}  // namespace

// Provides main, which parses the benchmark flags and runs every registered case.
BENCHMARK_MAIN();
