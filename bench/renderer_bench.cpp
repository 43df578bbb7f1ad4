// Poster rendering of a 1920 x 1080 frame against a memcpy of the same frame in the same run, and
// the strokes and glyphs drawn on top of it.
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

// Luma plus half-size chroma for nv12: 2,073,600 + 1,036,800 = 3,110,400 bytes, against 8,294,400
// for rgba.
std::size_t frame_bytes(PixelFormat format) {
    const std::size_t pixels = std::size_t{frame_width} * frame_height;
    return format == PixelFormat::nv12 ? pixels + pixels / 2 : 4 * pixels;
}

// An owned 1920 x 1080 frame filled with a colourful pattern.
struct Image {
    PixelFormat format;
    std::vector<std::uint8_t> storage;

    // Each run of 97 consecutive bytes shares the top byte of qvl::mix64(i / 97); for nv12 both
    // planes are filled this way.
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
            // The chroma plane starts right after the luma plane in the same storage.
            v.plane1 = storage.data() + std::size_t{frame_width} * frame_height;
            v.stride1 = frame_width;
        } else {
            v.stride0 = 4 * std::int64_t{frame_width};
        }
        return v;
    }
};

// Copies every field, so a render given this input and the source view reads and writes the same
// buffer.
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
    // trace_width comes from the benchmark argument (480 or 1920 for BM_Poster), and palette_only
    // is set for the single analysis.
    qvl::Config config;
    config.palette_only = true;
    config.trace_width = trace_width;
    Engine engine(config);
    engine.process(as_input(image.view()));
    Engine::Impl& impl = EngineAccess::impl(engine);
    // Fallback palette: colour i is (30i, 200 - 20i, 90 + 15i), so i = 3 gives (90, 140, 135).
    if (impl.palette.empty()) {
        impl.palette.resize(config.colors);
        for (std::size_t i = 0; i < impl.palette.size(); ++i) {
            impl.palette[i].rgba = {static_cast<std::uint8_t>(30 * i), static_cast<std::uint8_t>(200 - 20 * i),
                                    static_cast<std::uint8_t>(90 + 15 * i), 255};
        }
        for (std::size_t k = 0; k < impl.labels.size(); ++k) {
            // Each run of three consecutive cells shares a hashed label in 0..colors - 1.
            impl.labels[k] = static_cast<std::uint16_t>(qvl::mix64(k / 3) % config.colors);
        }
    }
    return engine;
}

void BM_Memcpy(benchmark::State& state, PixelFormat format) {
    // Memcpy speed does not depend on content, so the source is a constant fill.
    const std::vector<std::uint8_t> source(frame_bytes(format), 7);
    std::vector<std::uint8_t> target(frame_bytes(format));
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    // Bytes processed lets the report compare throughput with BM_Poster's.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

void BM_Poster(benchmark::State& state, PixelFormat format) {
    Image image(format);
    const Engine engine = analysed_engine(image, static_cast<std::uint32_t>(state.range(0)));
    // Input and target share image.storage, so from the second iteration on, render reads the
    // previous iteration's output.
    const qvl::MutableFrameView target = image.view();
    const qvl::FrameView input = as_input(target);
    for (auto _ : state) {
        engine.render(input, target);
        benchmark::DoNotOptimize(image.storage.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.storage.size()));
}

// Stroke and glyph workloads on top of the poster, shaped as the trace effects and the glyph layer
// emit them at the default glow: 2048 horizontal and vertical dashes of 3 to 120 pixels, or 256
// glyph particles (a short trail and the glyph itself). The poster alone is BM_Poster/480.
// short_dashes: the phosphor dashes as tracing emits them on camera content, 1 to 20 pixels long
// (mostly short) and one in ten diagonal.
enum Workload : std::int64_t { phosphor = 0, liquid_metal = 1, emboss = 2, glyph_layer = 3, short_dashes = 4 };

// Glow level at which all workloads are built, mirroring the effects' default glow.
constexpr float bench_glow = 0.65f;

// Fills the geometry, width, alpha, glow and colour of one command; the character is set by the
// caller where needed.
qvl::DrawCommand command_of(qvl::CommandKind kind, float x0, float y0, float x1, float y1, float width, float alpha,
                            float glow, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    qvl::DrawCommand c;
    c.kind = kind;
    c.x0 = x0;
    c.y0 = y0;
    c.x1 = x1;
    c.y1 = y1;
    c.width = width;
    c.alpha = alpha;
    c.glow = glow;
    c.r = r;
    c.g = g;
    c.b = b;
    return c;
}

std::vector<qvl::DrawCommand> workload_commands(Workload workload) {
    std::vector<qvl::DrawCommand> out;
    const float g = bench_glow;
    // 256 particles, each a trail plus a glyph, give 512 commands.
    if (workload == glyph_layer) {
        const char characters[] = "01ZXKMSV";
        for (std::uint64_t i = 0; i < 256; ++i) {
            const std::uint64_t h = qvl::mix64(i + 77);
            // Fractional offsets keep particle positions off whole-pixel coordinates.
            const float x = static_cast<float>(h % frame_width) + 0.3f;
            const float y = static_cast<float>((h >> 16) % frame_height) + 0.6f;
            // dx is in -3..3 and dy in 1..4, so each trail runs from (x - dx, y - dy) up to the
            // particle.
            const float dx = static_cast<float>((h >> 32) % 7) - 3.0f;
            const float dy = static_cast<float>((h >> 40) % 4) + 1.0f;
            // fade is in 0..0.999 and scales the alpha of both commands; the trail's glow is 0.45
            // * 0.65, about 0.29.
            const float fade = static_cast<float>((h >> 48) % 1000) / 1000.0f;
            out.push_back(command_of(qvl::CommandKind::glyph_trail, x - dx, y - dy, x, y, 1.0f, 0.4f * fade, 0.45f * g,
                                     130, 179, 97));
            qvl::DrawCommand glyph =
                command_of(qvl::CommandKind::glyph, x, y, x, y, 1.0f, 0.86f * fade, g, 130, 179, 97);
            // Eight shift bits modulo 8 pick one of the eight characters, leaving out the
            // terminating zero.
            glyph.character = characters[(h >> 56) % 8];
            out.push_back(glyph);
        }
        return out;
    }
    if (workload == short_dashes) {
        for (std::uint64_t i = 0; i < 2048; ++i) {
            const std::uint64_t h = qvl::mix64(i + 5);
            const float x0 = static_cast<float>((h >> 8) % frame_width) + 0.25f;
            const float y0 = static_cast<float>((h >> 24) % frame_height);
            // run = 1 + a * b / 19 with a, b in 0..19 and integer division, giving 1..20 weighted
            // toward short; for example a = 5, b = 6 gives 1 + 30 / 19 = 2, and a = b = 19 gives
            // 20.
            const float run = static_cast<float>(1 + ((h >> 40) % 20) * ((h >> 45) % 20) / 19);
            // One in ten dashes is diagonal, moving run across and run / 2 down.
            const bool diagonal = (h >> 50) % 10 == 0;
            const bool horizontal = (h & 1) != 0;
            const float x1 = horizontal || diagonal ? x0 + run : x0;
            const float y1 = !horizontal || diagonal ? y0 + (diagonal ? run / 2.0f : run) : y0;
            const auto jitter = static_cast<std::uint8_t>((h >> 56) & 31);
            // Width 0.65 * 0.65 + 1 = 1.4225, the same phosphor stroke as the long-dash workload.
            out.push_back(command_of(qvl::CommandKind::trace, x0, y0, x1, y1, 0.65f * g + 1.0f, 0.82f, g,
                                     123 + jitter / 2, 167 + jitter, 92 + jitter / 3));
        }
        return out;
    }
    // The remaining workloads share 2048 dashes with runs of 3.5..120.5 pixels, differing only in
    // their commands.
    for (std::uint64_t i = 0; i < 2048; ++i) {
        const std::uint64_t h = qvl::mix64(i + 1);
        const bool horizontal = (h & 1) != 0;
        const float x0 = static_cast<float>((h >> 8) % frame_width) + 0.25f;
        const float y0 = static_cast<float>((h >> 24) % frame_height);
        const float run = static_cast<float>(3 + (h >> 40) % 118) + 0.5f;
        const float x1 = horizontal ? x0 + run : x0;
        const float y1 = horizontal ? y0 : y0 + run;
        const auto jitter = static_cast<std::uint8_t>((h >> 56) & 31);
        const qvl::CommandKind trace = qvl::CommandKind::trace;
        if (workload == phosphor) {
            // Jitter in 0..31 keeps phosphor colours in r 123..138, g 167..198, b 92..102.
            out.push_back(command_of(trace, x0, y0, x1, y1, 0.65f * g + 1.0f, 0.82f, g, 123 + jitter / 2, 167 + jitter,
                                     92 + jitter / 3));
        } else if (workload == liquid_metal) {
            // Liquid-metal glow is 0.4 * 0.65 + 0.35 = 0.61; the colours reach at most 234, so
            // they fit in a byte.
            out.push_back(command_of(trace, x0, y0, x1, y1, 2.2f, 0.88f, 0.4f * g + 0.35f, 190 + jitter, 197 + jitter,
                                     203 + jitter));
        } else {
            // Emboss draws a dark shadow one pixel down and right, then the sheen, so 2048 dashes
            // give 4096 commands.
            out.push_back(command_of(qvl::CommandKind::emboss_shadow, x0 + 1.0f, y0 + 1.0f, x1 + 1.0f, y1 + 1.0f, 2.0f,
                                     0.72f, 0.0f, 12, 16, 14));
            out.push_back(command_of(qvl::CommandKind::emboss_sheen, x0, y0, x1, y1, 1.25f, 0.92f, g,
                                     static_cast<std::uint8_t>(30 * (jitter % 8)), 120, 200));
        }
    }
    return out;
}

// Poster at trace width 480 plus the chosen command list, written straight into the engine so
// render draws it on top.
void BM_Strokes(benchmark::State& state, PixelFormat format) {
    Image image(format);
    Engine engine = analysed_engine(image, 480);
    EngineAccess::impl(engine).commands = workload_commands(static_cast<Workload>(state.range(0)));
    const qvl::MutableFrameView target = image.view();
    const qvl::FrameView input = as_input(target);
    for (auto _ : state) {
        engine.render(input, target);
        benchmark::DoNotOptimize(image.storage.data());
        benchmark::ClobberMemory();
    }
    // Command counts are 2048 for phosphor, liquid metal and short dashes, 4096 for emboss and 512
    // for the glyph layer.
    state.counters["commands"] = static_cast<double>(EngineAccess::impl(engine).commands.size());
}

// Each format's memcpy is registered next to its poster case, so the pairs run close together in
// the same run.
BENCHMARK_CAPTURE(BM_Memcpy, rgba, PixelFormat::rgba)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Poster, rgba, PixelFormat::rgba)->Arg(480)->Arg(1920)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Memcpy, nv12, PixelFormat::nv12)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Poster, nv12, PixelFormat::nv12)->Arg(480)->Arg(1920)->Unit(benchmark::kMicrosecond);
// Workloads: 0 phosphor traces, 1 liquid metal, 2 emboss with sheen, 3 glyph layer.
BENCHMARK_CAPTURE(BM_Strokes, rgba, PixelFormat::rgba)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
// DenseRange(0, 4) also covers workload 4, short_dashes.
BENCHMARK_CAPTURE(BM_Strokes, nv12, PixelFormat::nv12)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace

// Provides main, which parses the benchmark flags and runs every registered case.
BENCHMARK_MAIN();
