// Lattice sampling of a 1920 x 1080 frame into a 480 x 270 lattice: every cell changed (two frames
// that differ in every pixel, alternating) and no cell changed (the same frame again), on the
// eight-cell path and on the portable path; and a 480 x 270 frame sampled pixel for pixel, the GPU
// filters' read-back size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/engine_impl.hpp"

namespace {

// Width and height in pixels; the same Size drives the plane sizes in make_planes and the strides
// in view_of, so the two always agree.
struct Size {
    std::uint32_t width;
    std::uint32_t height;
};

constexpr Size full_frame{1920, 1080};
constexpr Size readback_frame{480, 270};

// For RGBA and BGRA only luma is filled, holding the whole packed frame; NV12 keeps its
// interleaved chroma in chroma_u and leaves chroma_v empty; I420 fills all three.
struct Planes {
    std::vector<std::uint8_t> luma;
    std::vector<std::uint8_t> chroma_u;
    std::vector<std::uint8_t> chroma_v;
};

// Pseudo-random bytes; `variant` changes every byte.
std::vector<std::uint8_t> noise(std::size_t size, std::uint64_t variant) {
    // The first loop depends only on the index, so every call builds the same base pattern. The
    // second XORs every byte with the low byte of variant * 0x5b. Variant 0 leaves the pattern as
    // it is. Because 0x5b is odd, variants 0 to 255 give 256 different masks, so any two frames
    // with different variants in that range differ in every byte.
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(qvl::mix64(i) >> 8);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(b ^ (variant * 0x5b));
    return bytes;
}

Planes make_planes(qvl::PixelFormat format, Size size, std::uint64_t variant) {
    const std::uint32_t frame_width = size.width;
    const std::uint32_t frame_height = size.height;
    Planes p;
    // The area of one quarter-size chroma plane, rounded down for odd sizes. For 1920 x 1080 it is
    // 960 * 540 = 518400, so NV12 gets 1036800 interleaved chroma bytes and I420 gets two planes
    // of 518400. RGBA gets 4 * 1920 * 1080 = 8294400 bytes.
    const std::size_t half = (frame_width / 2) * (frame_height / 2);
    switch (format) {
        case qvl::PixelFormat::rgba:
        case qvl::PixelFormat::bgra:
            p.luma = noise(std::size_t{4} * frame_width * frame_height, variant);
            break;
        case qvl::PixelFormat::nv12:
            p.luma = noise(std::size_t{frame_width} * frame_height, variant);
            p.chroma_u = noise(2 * half, variant);
            break;
        case qvl::PixelFormat::i420:
            p.luma = noise(std::size_t{frame_width} * frame_height, variant);
            p.chroma_u = noise(half, variant);
            // The offset keeps V from repeating U's bytes within one frame.
            p.chroma_v = noise(half, variant + 7);
            break;
    }
    return p;
}

// The view only points into p's vectors, so p must outlive every use of the view.
qvl::FrameView view_of(const Planes& p, qvl::PixelFormat format, Size size) {
    const std::uint32_t frame_width = size.width;
    const std::uint32_t frame_height = size.height;
    qvl::FrameView view;
    view.plane0 = p.luma.data();
    view.width = frame_width;
    view.height = frame_height;
    view.format = format;
    const bool packed = format == qvl::PixelFormat::rgba || format == qvl::PixelFormat::bgra;
    // Packed rows take 4 bytes per pixel; a planar luma row takes 1.
    view.stride0 = packed ? 4 * frame_width : frame_width;
    // An empty plane becomes nullptr, so packed formats get no second or third plane and NV12 gets
    // no third plane.
    view.plane1 = p.chroma_u.empty() ? nullptr : p.chroma_u.data();
    view.plane2 = p.chroma_v.empty() ? nullptr : p.chroma_v.data();
    // An NV12 chroma row holds width / 2 interleaved U,V pairs, which is frame_width bytes. An
    // I420 chroma row holds width / 2 bytes.
    view.stride1 = format == qvl::PixelFormat::nv12 ? frame_width : frame_width / 2;
    view.stride2 = frame_width / 2;
    view.full_range = false;
    return view;
}

enum class Path { wide, portable };

void prepare_lattice(benchmark::State& state, qvl::PixelFormat format, bool every_cell_changed, Path path = Path::wide,
                     Size size = full_frame) {
    qvl::Config config;
    config.trace_width = 480;
    qvl::Engine engine(config);
    qvl::Engine::Impl& impl = qvl::EngineAccess::impl(engine);
    // Only this benchmark sets the sampling path; prepare_lattice_cycle keeps whatever the engine
    // starts with.
    impl.wide_sampling = path == Path::wide;
    const Planes first = make_planes(format, size, 0);
    const Planes second = make_planes(format, size, 1);
    const qvl::FrameView views[2] = {view_of(first, format, size), view_of(second, format, size)};
    // This setup call is untimed. The timed loop below calls only impl.prepare_lattice, not the
    // rest of process.
    engine.process(views[0]);  // sizes the lattice
    const std::size_t cells = std::size_t{impl.lattice_width} * impl.lattice_height;

    std::uint64_t converted = 0;
    std::size_t frame = 1;
    for (auto _ : state) {
        // frame starts at 1, so the first timed call gets views[1], which differs in every byte
        // from the views[0] that setup processed. After that the calls alternate 0, 1, 0, ... In
        // the unchanged case every call repeats views[0].
        impl.prepare_lattice(views[every_cell_changed ? frame & 1 : 0]);
        converted += impl.stats.cells_converted;
        ++frame;
        // Without these two calls the compiler could drop lattice writes that nothing reads.
        benchmark::DoNotOptimize(impl.lattice.data());
        benchmark::ClobberMemory();
    }
    // Every cell counts as processed on every iteration, whether it was converted or not.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cells));
    // Inverting the rate gives time per cell instead of cells per second.
    state.counters["ns_per_cell"] = benchmark::Counter(static_cast<double>(state.iterations() * cells),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // This is the average of stats.cells_converted per timed call. The guard avoids dividing by
    // zero when there are no iterations.
    state.counters["converted_per_frame"] =
        static_cast<double>(converted) / static_cast<double>(state.iterations() ? state.iterations() : 1);
}

void BM_PrepareLatticeRgbaAllChanged(benchmark::State& s) { prepare_lattice(s, qvl::PixelFormat::rgba, true); }
void BM_PrepareLatticeRgbaUnchanged(benchmark::State& s) { prepare_lattice(s, qvl::PixelFormat::rgba, false); }
void BM_PrepareLatticeBgraAllChanged(benchmark::State& s) { prepare_lattice(s, qvl::PixelFormat::bgra, true); }
void BM_PrepareLatticeNv12AllChanged(benchmark::State& s) { prepare_lattice(s, qvl::PixelFormat::nv12, true); }
void BM_PrepareLatticeNv12Unchanged(benchmark::State& s) { prepare_lattice(s, qvl::PixelFormat::nv12, false); }
void BM_PrepareLatticeI420AllChanged(benchmark::State& s) { prepare_lattice(s, qvl::PixelFormat::i420, true); }
void BM_PrepareLatticeRgbaAllChangedPortable(benchmark::State& s) {
    prepare_lattice(s, qvl::PixelFormat::rgba, true, Path::portable);
}
void BM_PrepareLatticeRgbaUnchangedPortable(benchmark::State& s) {
    prepare_lattice(s, qvl::PixelFormat::rgba, false, Path::portable);
}
void BM_PrepareLatticeNv12AllChangedPortable(benchmark::State& s) {
    prepare_lattice(s, qvl::PixelFormat::nv12, true, Path::portable);
}
void BM_PrepareLatticeI420AllChangedPortable(benchmark::State& s) {
    prepare_lattice(s, qvl::PixelFormat::i420, true, Path::portable);
}
void BM_PrepareLatticeReadbackAllChanged(benchmark::State& s) {
    prepare_lattice(s, qvl::PixelFormat::rgba, true, Path::wide, readback_frame);
}

// The conversion of one palette entry, with chroma bisection for an out-of-gamut request.
// Every cell changed on frames that are never in the cache: a cycle of twelve frames (96 MB of
// RGBA), as a moving clip reaches the filter, against one pair of frames that stays cached.
void prepare_lattice_cycle(benchmark::State& state, qvl::PixelFormat format, std::size_t frame_count) {
    qvl::Config config;
    config.trace_width = 480;
    qvl::Engine engine(config);
    qvl::Engine::Impl& impl = qvl::EngineAccess::impl(engine);
    std::vector<Planes> planes;
    // Frame i uses variant i, so with at most 256 frames no two frames of the cycle share any
    // byte.
    for (std::size_t i = 0; i < frame_count; ++i) planes.push_back(make_planes(format, full_frame, i));
    std::vector<qvl::FrameView> views;
    // Views are taken only after every Planes is in place. frame_count must be at least 1, because
    // views[0] and the modulo below rely on it.
    for (const Planes& p : planes) views.push_back(view_of(p, format, full_frame));
    engine.process(views[0]);
    const std::size_t cells = std::size_t{impl.lattice_width} * impl.lattice_height;
    std::size_t frame = 1;
    for (auto _ : state) {
        // The index runs 1, 2, ..., frame_count - 1, 0, ... With 12 full frames, each frame is
        // long evicted before it comes round again.
        impl.prepare_lattice(views[frame++ % frame_count]);
        benchmark::DoNotOptimize(impl.lattice.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_cell"] = benchmark::Counter(static_cast<double>(state.iterations() * cells),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PrepareLatticeRgbaClipUncached(benchmark::State& s) { prepare_lattice_cycle(s, qvl::PixelFormat::rgba, 12); }
void BM_PrepareLatticeNv12ClipUncached(benchmark::State& s) { prepare_lattice_cycle(s, qvl::PixelFormat::nv12, 12); }

void BM_MakeColorOutOfGamut(benchmark::State& state) {
    qvl::Lab request;
    request.L = 0.6f;
    request.a = 0.4f;
    request.b = 0.05f;
    request.alpha = 1.0f;
    for (auto _ : state) {
        // Marking the request as unknown on each iteration stops the compiler from computing the
        // conversion once outside the loop.
        benchmark::DoNotOptimize(request);
        benchmark::DoNotOptimize(qvl::Engine::Impl::make_color(request));
    }
}

}  // namespace

BENCHMARK(BM_PrepareLatticeRgbaAllChanged);
BENCHMARK(BM_PrepareLatticeRgbaUnchanged);
BENCHMARK(BM_PrepareLatticeBgraAllChanged);
BENCHMARK(BM_PrepareLatticeNv12AllChanged);
BENCHMARK(BM_PrepareLatticeNv12Unchanged);
BENCHMARK(BM_PrepareLatticeI420AllChanged);
BENCHMARK(BM_PrepareLatticeRgbaAllChangedPortable);
BENCHMARK(BM_PrepareLatticeRgbaUnchangedPortable);
BENCHMARK(BM_PrepareLatticeNv12AllChangedPortable);
BENCHMARK(BM_PrepareLatticeI420AllChangedPortable);
BENCHMARK(BM_PrepareLatticeReadbackAllChanged);
BENCHMARK(BM_PrepareLatticeRgbaClipUncached);
BENCHMARK(BM_PrepareLatticeNv12ClipUncached);
BENCHMARK(BM_MakeColorOutOfGamut);

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
