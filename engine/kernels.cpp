// The one choice of every stage's kernels. Each stage starts from its portable functions; on x86-64
// a wider kernel replaces one where the processor has its whole instruction set and the vector
// ceiling allows it. Every kernel is an exact shortcut of the function it replaces.
#include "engine/kernels.hpp"

#include <array>

#include "engine/engine_impl.hpp"
#if defined(QVL_X86_KERNELS)
#include "engine/x86/x86_kernels.hpp"
#endif

namespace qvl {

namespace {

// The instruction sets a table may use: those of the processor, capped by the ceiling. At the
// portable ceiling no kernel is used at all, so the tests run the portable code on any machine.
struct Allowed {
    bool x86 = false;  // the x86-64 baseline (SSE2)
    bool avx2 = false;
    bool avx512 = false;
    bool avx512_vbmi = false;
};

Allowed allowed(std::uint8_t ceiling) {
    const CpuFeatures& cpu = cpu_features();
    Allowed a;
#if defined(QVL_X86_KERNELS)
    a.x86 = ceiling > vector_portable;
#endif
    a.avx2 = a.x86 && cpu.avx2 && ceiling >= vector_avx2;
    a.avx512 = a.x86 && cpu.avx512 && ceiling >= vector_avx512;
    a.avx512_vbmi = a.avx512 && cpu.avx512_vbmi;
    return a;
}

// ---- sampling -----------------------------------------------------------------------------------

SamplingKernels sampling_kernels([[maybe_unused]] const Allowed& allow) {
    SamplingKernels k{convert_cells, sample_nv12_cells, sample_i420_cells, nullptr, nullptr, nullptr, nullptr};
#if defined(QVL_X86_KERNELS)
    // The cell by cell YUV code takes the 8-bit codes of a cell's three channels in one register.
    if (allow.x86) {
        k.convert_cells = x86::convert_cells_sse2;
        k.nv12_cells = x86::sample_nv12_cells_sse2;
        k.i420_cells = x86::sample_i420_cells_sse2;
    }
    if (allow.avx2) {
        k.rgba_row = x86::sample_rgba_row_avx2;
        k.bgra_row = x86::sample_bgra_row_avx2;
        k.nv12_row = x86::sample_nv12_row_avx2;
        k.i420_row = x86::sample_i420_row_avx2;
    }
    // The sixteen-cell rows look the decode table up by bytes, which takes VBMI.
    if (allow.avx512_vbmi) {
        k.rgba_row = x86::sample_rgba_row_avx512vbmi;
        k.bgra_row = x86::sample_bgra_row_avx512vbmi;
        k.nv12_row = x86::sample_nv12_row_avx512vbmi;
        k.i420_row = x86::sample_i420_row_avx512vbmi;
    }
#endif
    return k;
}

// ---- palette samples ----------------------------------------------------------------------------

// The structure filter takes four samples a batch on x86-64 and eight with AVX-512. The wide
// exponentials stand in for the library's only where they give its expf on this system.
PaletteSampleKernels palette_sample_kernels([[maybe_unused]] const Allowed& allow) {
    PaletteSampleKernels k = portable_palette_sample_kernels;
#if defined(QVL_X86_KERNELS)
    const bool library_exp = allow.avx2 && x86::exp_matches_library_avx2();
    if (allow.x86) {
        k.lanes = 4;
        k.collect_windows = x86::collect_windows_sse2;
        k.weighted_means = x86::weighted_means_sse2;
    }
    if (allow.avx2) {
        if (library_exp) k.exponentials = x86::exponentials_avx2;
        k.weighted_means = x86::weighted_means_avx2;
        k.histogram_bins = x86::histogram_bins_avx2;
    }
    if (allow.avx512) {
        k.lanes = 8;
        k.collect_windows = x86::collect_windows8_avx2;
        if (library_exp) k.exponentials = x86::exponentials_avx512;
        k.weighted_means = x86::weighted_means_avx512;
        k.histogram_bins = x86::histogram_bins_avx512;
    }
#endif
    return k;
}

// ---- palette tracking ---------------------------------------------------------------------------

// The one-query search measures the table 4 (SSE2) or 8 (AVX2) entries at a time and finds the
// nearest entries 4 at a time; batches are searched 8 (AVX2) or 16 (AVX-512) queries at a time, the
// queries whose tie only the walk's visiting order settles left to the one-query search. Without a
// kernel, entries are measured one by one and a batch is searched query by query.
PaletteKernels palette_kernels([[maybe_unused]] const Allowed& allow) {
    PaletteKernels k{measure_distances, entries_at_distance, nullptr};
#if defined(QVL_X86_KERNELS)
    if (allow.x86) {
        k.measure = x86::measure_distances_sse2;
        k.entries_at_distance = x86::entries_at_distance_sse2;
    }
    if (allow.avx2) {
        k.measure = x86::measure_distances_avx2;
        k.search_batch = x86::search_batch_avx2;
    }
    if (allow.avx512) k.search_batch = x86::search_batch_avx512;
#endif
    return k;
}

// ---- label assignment ---------------------------------------------------------------------------

// Rows are labelled 8 (AVX2) or 16 (AVX-512) cells at a time, the cells whose tie only the walk's
// visiting order settles left to the per-cell search; without a kernel every cell takes it.
LabelKernels label_kernels([[maybe_unused]] const Allowed& allow) {
    LabelKernels k{nullptr};
#if defined(QVL_X86_KERNELS)
    if (allow.avx2) k.assign_groups = x86::assign_groups_avx2;
    if (allow.avx512) k.assign_groups = x86::assign_groups_avx512;
#endif
    return k;
}

// ---- boundary tracing ---------------------------------------------------------------------------

TracingKernels tracing_kernels([[maybe_unused]] const Allowed& allow) {
    TracingKernels k{mark_differences};
#if defined(QVL_X86_KERNELS)
    if (allow.x86) k.mark_differences = x86::mark_differences_sse2;
    if (allow.avx512) k.mark_differences = x86::mark_differences_avx512;
#endif
    return k;
}

// ---- frame renderer -----------------------------------------------------------------------------

RendererKernels renderer_kernels([[maybe_unused]] const Allowed& allow) {
    RendererKernels k{poster_bytes4,    poster_pixels4,  blend_bytes, compose_bytes,
                      blend_pixel_runs, blend_pixel_box, false};
#if defined(QVL_X86_KERNELS)
    if (allow.x86) {
        k.blend_bytes = x86::blend_bytes_sse2;
        k.blend_pixel_runs = x86::blend_pixel_runs_sse2;
        k.blend_pixel_box = x86::blend_pixel_box_sse2;
    }
    if (allow.avx512) {
        k.poster_pixels4 = x86::poster_pixels4_avx512;
        k.blend_bytes = x86::blend_bytes_avx512;
        k.glyph_tables = true;
    }
    if (allow.avx512_vbmi) {
        k.poster_bytes4 = x86::poster_bytes4_avx512vbmi;
        k.compose_bytes = x86::compose_bytes_avx512vbmi;
    }
#endif
    return k;
}

// ---- the table ----------------------------------------------------------------------------------

Kernels choose(std::uint8_t ceiling) {
    const Allowed allow = allowed(ceiling);
    Kernels k;
    k.sampling = sampling_kernels(allow);
    k.palette_samples = palette_sample_kernels(allow);
    k.palette = palette_kernels(allow);
    k.labels = label_kernels(allow);
    k.tracing = tracing_kernels(allow);
    k.renderer = renderer_kernels(allow);
    return k;
}

}  // namespace

const Kernels& kernels() {
    // One table per ceiling, filled on first use; the ceiling only picks among them.
    static const std::array<Kernels, 3> tables{choose(vector_portable), choose(vector_avx2), choose(vector_avx512)};
    return tables[vector_ceiling()];
}

}  // namespace qvl
