// Whole-pipeline cost of one frame (process + render) on a synthetic moving clip, against the cost
// of copying one 1920 x 1080 RGBA frame, measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/engine.hpp"

namespace {

constexpr std::uint32_t clip_width = 1920;
constexpr std::uint32_t clip_height = 1080;
// Moving runs cycle through these 12 frames; still runs use only frame 0.
constexpr int clip_frames = 12;

// Set once by measure_baseline before any benchmark runs; while it stays 0, report writes 0 for
// x_memcpy instead of dividing by it.
double baseline_ms = 0.0;

// Integer hash made of xor-shifts and multiplies, giving deterministic per-pixel, per-frame jitter
// without keeping random state.
std::uint32_t noise(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

std::uint8_t clamp_code(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// One RGB frame of the clip: moving gradients, three moving hard-edged shapes and a few codes of noise.
std::vector<std::uint8_t> clip_rgb(std::uint32_t w, std::uint32_t h, int t) {
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
    // Phase advances 0.15 radians per frame, so the 12 frames span 0 to 1.65 radians of movement.
    const float phase = 0.15f * static_cast<float>(t);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const float fx = static_cast<float>(x) / static_cast<float>(w);
            const float fy = static_cast<float>(y) / static_cast<float>(h);
            // The sine terms keep r in 28..228 and g in 28..228 before jitter; b stays in 38..218.
            int r = static_cast<int>(128 + 100 * std::sin(6.0f * fx + phase));
            int g = static_cast<int>(128 + 100 * std::sin(5.0f * fy - phase));
            int b = static_cast<int>(128 + 90 * std::cos(4.0f * (fx + fy) + 0.5f * phase));
            // Three boxes, each 0.16 of the width and 0.24 of the height, are centred near 0.2,
            // 0.5 and 0.8 across; a later box overwrites an earlier one where they overlap. Their
            // colours are (40, 220, 60), (130, 140, 120) and (220, 60, 180).
            for (int s = 0; s < 3; ++s) {
                const float cx = 0.2f + 0.3f * static_cast<float>(s) + 0.05f * std::sin(phase + static_cast<float>(s));
                const float cy = 0.5f + 0.2f * std::cos(phase * 0.7f + static_cast<float>(s));
                if (std::fabs(fx - cx) < 0.08f && std::fabs(fy - cy) < 0.12f) {
                    r = 40 + 90 * s;
                    g = 220 - 80 * s;
                    b = 60 + 60 * s;
                }
            }
            const std::uint32_t n = noise(x * 7919u + y * 104729u + static_cast<std::uint32_t>(t) * 1299709u);
            // Jitter lies in -3..3; blue takes it with the opposite sign, so the noise also shifts
            // hue slightly, not only brightness.
            const int jitter = static_cast<int>(n % 7) - 3;
            std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
            p[0] = clamp_code(r + jitter);
            p[1] = clamp_code(g + jitter);
            p[2] = clamp_code(b - jitter);
        }
    }
    return rgb;
}

// Owns the pixel planes of one clip frame; plane1 is filled only for nv12 and stays empty for
// rgba.
struct Frame {
    qvl::PixelFormat format;
    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint8_t> plane0, plane1;

    qvl::FrameView view() const {
        qvl::FrameView v;
        v.plane0 = plane0.data();
        v.width = width;
        v.height = height;
        v.format = format;
        // For nv12 both strides equal the width: luma is one byte per pixel, and each chroma row
        // holds interleaved UV pairs for every two pixels.
        if (format == qvl::PixelFormat::nv12) {
            v.stride0 = width;
            v.plane1 = plane1.data();
            v.stride1 = width;
        } else {
            v.stride0 = std::int64_t{width} * 4;
        }
        return v;
    }
    // Takes strides and format from view(), so the two views always agree; plane1 is set to null
    // when the frame has no second plane.
    qvl::MutableFrameView mutable_view() {
        const qvl::FrameView v = view();
        qvl::MutableFrameView m;
        m.plane0 = plane0.data();
        m.plane1 = plane1.empty() ? nullptr : plane1.data();
        m.width = v.width;
        m.height = v.height;
        m.stride0 = v.stride0;
        m.stride1 = v.stride1;
        m.format = v.format;
        return m;
    }
};

Frame to_frame(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h, qvl::PixelFormat format) {
    Frame f{format, w, h, {}, {}};
    // RGBA frames only get an opaque alpha byte appended; every other format goes through the NV12
    // conversion below.
    if (format == qvl::PixelFormat::rgba) {
        f.plane0.resize(std::size_t{w} * h * 4);
        for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
            std::memcpy(&f.plane0[i * 4], &rgb[i * 3], 3);
            f.plane0[i * 4 + 3] = 255;
        }
        return f;
    }
    // Limited-range BT.709 NV12.
    f.plane0.resize(std::size_t{w} * h);
    // Chroma has (h + 1) / 2 rows of w bytes, so 1080 rows of luma come with 540 rows of UV pairs.
    f.plane1.resize(std::size_t{w} * ((h + 1) / 2));
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
            const float r = p[0] / 255.0f, g = p[1] / 255.0f, b = p[2] / 255.0f;
            // BT.709 luma weights; 16 + 219 * luma maps 0..1 onto the limited range 16..235, and
            // the + 0.5 rounds to nearest.
            const float luma = 0.2126f * r + 0.7152f * g + 0.0722f * b;
            f.plane0[std::size_t{y} * w + x] = clamp_code(static_cast<int>(16 + 219 * luma + 0.5f));
            // Chroma is taken from the top-left pixel of each 2 x 2 block, not averaged over the
            // block.
            if ((x & 1) == 0 && (y & 1) == 0) {
                // cb and cr lie in -0.5..0.5 and map to 16..240 around 128; pure white gives luma
                // 1 and cb = cr = 0, so Y = 235 and U = V = 128.
                const float cb = (b - luma) / 1.8556f, cr = (r - luma) / 1.5748f;
                // x is even here, so the U and V bytes land at columns x and x + 1 of chroma row y
                // / 2.
                std::uint8_t* uv = &f.plane1[std::size_t{y / 2} * w + x];
                uv[0] = clamp_code(static_cast<int>(128 + 224 * cb + 0.5f));
                uv[1] = clamp_code(static_cast<int>(128 + 224 * cr + 0.5f));
            }
        }
    }
    return f;
}

// Clips are built on first use and cached in function statics, one per cache, so frame generation
// is paid once per format and never timed. Any format other than rgba uses the second cache.
const std::vector<Frame>& clip(qvl::PixelFormat format) {
    static std::vector<Frame> rgba, nv12;
    std::vector<Frame>& frames = format == qvl::PixelFormat::rgba ? rgba : nv12;
    if (frames.empty()) {
        for (int t = 0; t < clip_frames; ++t) {
            frames.push_back(to_frame(clip_rgb(clip_width, clip_height, t), clip_width, clip_height, format));
        }
    }
    return frames;
}

qvl::Config cpu_filter_config(qvl::EffectStyle effect) {
    qvl::Config c;  // the defaults are the CPU filter's fixed values and key defaults
    c.effect = effect;
    return c;
}

// Posteriser settings: 24 colours, palette updated every second frame, and glyphs off with
// palette_only set.
qvl::Config posteriser_config() {
    qvl::Config c;
    c.colors = 24;
    c.palette_samples = 4096;
    c.segments = 2048;
    c.detail_priority = 2.0f;
    c.population_exponent = 0.65f;
    c.family_priority = 1.0f;
    c.structure_radius = 2;
    c.structure_threshold = 0.065f;
    c.texture_priority = 0.25f;
    c.node_separation = 1.08f;
    c.prior_learning_rate = 0.08f;
    c.assignment_hysteresis = 0.12f;
    c.palette_update_interval = 2;
    c.glyph_particles = 0;
    c.glyphs_enabled = false;
    c.palette_only = true;
    return c;
}

// Averages the loop's own steady_clock total rather than the library's timing; for example 6 ms
// per frame against a 0.5 ms baseline reports x_memcpy = 12.
void report(benchmark::State& state, double total_ms) {
    const double per_frame = total_ms / static_cast<double>(state.iterations());
    state.counters["ms_per_frame"] = per_frame;
    state.counters["x_memcpy"] = baseline_ms > 0.0 ? per_frame / baseline_ms : 0.0;
}

// Runs process + render over the given frames; render draws into a separate target so every
// iteration sees an unmodified input, as the filter does with each new frame.
void run_pipeline(benchmark::State& state, const qvl::Config& config, const std::vector<Frame>& frames, bool moving) {
    qvl::Engine engine(config);
    // Copying frame 0 gives a render target with planes of the right format and size, kept apart
    // from the input frames.
    Frame target = frames[0];
    for (const Frame& f : frames) engine.process(f.view());  // warm up: palette seeded, buffers sized
    // Still content has a steady state of its own: the palette settles on the still picture.
    if (!moving) {
        // 120 extra passes on frame 0 give a still run its settled palette before timing starts.
        for (int i = 0; i < 120; ++i) engine.process(frames[0].view());
    }
    std::size_t i = 0;
    double total_ms = 0.0;
    double analysis_ms = 0.0, assign_ms = 0.0, trace_ms = 0.0, effects_ms = 0.0, render_ms = 0.0;
    for (auto _ : state) {
        // Moving runs walk the clip in order, wrapping after 12 frames; still runs always feed
        // frame 0.
        const Frame& f = frames[moving ? i++ % frames.size() : 0];
        const auto t0 = std::chrono::steady_clock::now();
        // Stage timings are read from the returned stats within this iteration, before the next
        // process call.
        const qvl::FrameStats& stats = engine.process(f.view());
        const auto t1 = std::chrono::steady_clock::now();
        engine.render(f.view(), target.mutable_view());
        const auto t2 = std::chrono::steady_clock::now();
        // The total covers process and render, t0 to t2; render_ms is its t1 to t2 share.
        total_ms += std::chrono::duration<double, std::milli>(t2 - t0).count();
        render_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
        analysis_ms += stats.analysis_ms;
        assign_ms += stats.assign_ms;
        trace_ms += stats.trace_ms;
        effects_ms += stats.effects_ms;
        benchmark::DoNotOptimize(target.plane0.data());
    }
    report(state, total_ms);
    // Where the time goes: the engine's own stage timings and the render call.
    const double frames_run = static_cast<double>(state.iterations());
    state.counters["analysis_ms"] = analysis_ms / frames_run;
    state.counters["assign_ms"] = assign_ms / frames_run;
    state.counters["trace_ms"] = trace_ms / frames_run;
    state.counters["effects_ms"] = effects_ms / frames_run;
    state.counters["render_ms"] = render_ms / frames_run;
}

// Timed with the same steady_clock accumulation as run_pipeline, so its x_memcpy is a same-run
// check close to 1.
void BM_Memcpy(benchmark::State& state) {
    const Frame& f = clip(qvl::PixelFormat::rgba)[0];
    std::vector<std::uint8_t> dst(f.plane0.size());
    double total_ms = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(dst.data(), f.plane0.data(), f.plane0.size());
        benchmark::ClobberMemory();
        const auto t1 = std::chrono::steady_clock::now();
        total_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    }
    report(state, total_ms);
}

void BM_CpuFilter(benchmark::State& state) {
    // Arguments are cast straight to the enums: format, effect and a moving flag.
    const auto format = static_cast<qvl::PixelFormat>(state.range(0));
    const auto effect = static_cast<qvl::EffectStyle>(state.range(1));
    const bool moving = state.range(2) != 0;
    run_pipeline(state, cpu_filter_config(effect), clip(format), moving);
}

// A 480 x 270 RGBA clip, built once in a function static, run as a moving clip.
void BM_PosteriserReadback(benchmark::State& state) {
    static std::vector<Frame> frames;
    if (frames.empty()) {
        for (int t = 0; t < clip_frames; ++t)
            frames.push_back(to_frame(clip_rgb(480, 270, t), 480, 270, qvl::PixelFormat::rgba));
    }
    run_pipeline(state, posteriser_config(), frames, true);
}

// Median of many copies, measured before the benchmarks so every case can report its ratio.
void measure_baseline() {
    const Frame& f = clip(qvl::PixelFormat::rgba)[0];
    std::vector<std::uint8_t> dst(f.plane0.size());
    std::vector<double> times;
    for (int i = 0; i < 200; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(dst.data(), f.plane0.data(), f.plane0.size());
        benchmark::ClobberMemory();
        const auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    // nth_element puts the 101st smallest of the 200 times at index 100, the upper median, without
    // a full sort.
    std::nth_element(times.begin(), times.begin() + 100, times.end());
    baseline_ms = times[100];
}

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
// ArgsProduct gives 2 formats x 3 effects with motion, 6 cases; the two Args add still runs of
// effect 0 for each format, 8 cases in all.
BENCHMARK(BM_CpuFilter)
    ->ArgNames({"format", "effect", "moving"})
    ->ArgsProduct({{0, 2}, {0, 1, 2}, {1}})
    ->Args({0, 0, 0})
    ->Args({2, 0, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PosteriserReadback)->Unit(benchmark::kMillisecond);

// A hand-written main lets measure_baseline run after flag parsing and before any benchmark, so
// every report can divide by baseline_ms.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    measure_baseline();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
