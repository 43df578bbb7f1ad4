// The x86-64 kernels of every stage, each defined in x86/<stage>_<isa>.cpp and built with that
// instruction set's flags (cmake/VectorKernels.cmake). Only kernels.cpp chooses among them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/kernels.hpp"

namespace qvl::x86 {

// ---- sampling -----------------------------------------------------------------------------------

void convert_cells_sse2(const CellColors& colors);
std::uint32_t sample_nv12_cells_sse2(const SampleRow& row, std::uint32_t begin, const YuvTables& yuv,
                                     CellColors& waiting);
std::uint32_t sample_i420_cells_sse2(const SampleRow& row, std::uint32_t begin, const YuvTables& yuv,
                                     CellColors& waiting);
// Within each pixel format, the avx2 and avx512vbmi row samplers below have identical parameters.
// The choice between them depends only on which instruction set is available.
std::uint32_t sample_rgba_row_avx2(const SampleRow& row, std::uint32_t& converted);
std::uint32_t sample_bgra_row_avx2(const SampleRow& row, std::uint32_t& converted);
std::uint32_t sample_nv12_row_avx2(const SampleRow& row, std::uint32_t& converted);
std::uint32_t sample_i420_row_avx2(const SampleRow& row, std::uint32_t& converted);
std::uint32_t sample_rgba_row_avx512vbmi(const SampleRow& row, std::uint32_t& converted);
std::uint32_t sample_bgra_row_avx512vbmi(const SampleRow& row, std::uint32_t& converted);
std::uint32_t sample_nv12_row_avx512vbmi(const SampleRow& row, std::uint32_t& converted);
std::uint32_t sample_i420_row_avx512vbmi(const SampleRow& row, std::uint32_t& converted);

// ---- palette samples ----------------------------------------------------------------------------

// Four lanes per batch: windows and means on the x86-64 baseline, exponentials and means with AVX2.
void collect_windows_sse2(const StructureFilter& filter, const std::int64_t* x, const std::int64_t* y,
                          WindowBatch& batch);
void weighted_means_sse2(const StructureFilter& filter, const WindowBatch& batch, Lab* means);
void exponentials_avx2(float* values, std::size_t count);
// The sse2, avx2 and avx512 weighted_means share one parameter list. The same holds for the two
// exponentials and the two histogram_bins kernels, so one call site can take any of them.
void weighted_means_avx2(const StructureFilter& filter, const WindowBatch& batch, Lab* means);
// Whether exponentials_avx2 and exponentials_avx512 give the library's expf: checked on arguments
// that tell differently built exponentials apart.
bool exp_matches_library_avx2();
void histogram_bins_avx2(const Lab* samples, std::size_t n, std::uint16_t* bins);

// Eight lanes per batch: the windows gathered with AVX2, exponentials and means with AVX-512.
void collect_windows8_avx2(const StructureFilter& filter, const std::int64_t* x, const std::int64_t* y,
                           WindowBatch& batch);
void exponentials_avx512(float* values, std::size_t count);
void weighted_means_avx512(const StructureFilter& filter, const WindowBatch& batch, Lab* means);
void histogram_bins_avx512(const Lab* samples, std::size_t n, std::uint16_t* bins);

// ---- palette tracking ---------------------------------------------------------------------------

float measure_distances_sse2(const SearchTable& table, const Lab& query, float query_chroma, const SearchWeights& w,
                             float* distance);
std::uint64_t entries_at_distance_sse2(const float* distance, std::size_t n, float value);
// This kernel has the same parameters as measure_distances_sse2 above.
float measure_distances_avx2(const SearchTable& table, const Lab& query, float query_chroma, const SearchWeights& w,
                             float* distance);
std::uint64_t search_batch_avx2(const SearchTable& table, const SearchTable& sorted, QueryBatch& batch,
                                std::size_t count, const SearchWeights& w, BatchMatch& result);
// This kernel has the same parameters as search_batch_avx2. result and batch are passed by
// non-const reference, so the caller should expect either kernel to modify them.
std::uint64_t search_batch_avx512(const SearchTable& table, const SearchTable& sorted, QueryBatch& batch,
                                  std::size_t count, const SearchWeights& w, BatchMatch& result);

// ---- label assignment ---------------------------------------------------------------------------

std::uint32_t assign_groups_avx2(const LabelRowContext& context, const Lab* cells, std::uint16_t* out,
                                 std::size_t begin, std::size_t end, std::uint64_t* per_cell);
// This kernel has the same parameters as assign_groups_avx2.
std::uint32_t assign_groups_avx512(const LabelRowContext& context, const Lab* cells, std::uint16_t* out,
                                   std::size_t begin, std::size_t end, std::uint64_t* per_cell);

// ---- boundary tracing ---------------------------------------------------------------------------

void mark_differences_sse2(const std::uint16_t* a, const std::uint16_t* b, std::size_t count, std::uint64_t* bits,
                           std::size_t words);
// This gives the same words as the SSE2 version for every word below ceil(count / 64). It assigns
// each of the words outright instead of zeroing first, so words past count come out 0. It compares
// 32 lanes per masked compare, two per word, and masks the last partial block so no element at or
// past count is loaded.
void mark_differences_avx512(const std::uint16_t* a, const std::uint16_t* b, std::size_t count, std::uint64_t* bits,
                             std::size_t words);

// ---- frame renderer -----------------------------------------------------------------------------

void blend_bytes_sse2(std::uint8_t* after, const std::uint8_t* source, float keep, float weighted);
void blend_pixel_runs_sse2(const PixelBlend& halo, const PixelBlend& core, const PixelRun* runs, std::size_t count);
void blend_pixel_box_sse2(std::uint8_t* first, std::int64_t stride, std::int64_t width, std::int64_t height,
                          const PixelCounts* counts, std::int64_t counts_stride, const PixelBlend& halo,
                          const PixelBlend& core);
std::uint32_t poster_pixels4_avx512(std::uint8_t* row, const std::uint16_t* cells, std::uint32_t count,
                                    const std::uint64_t* patterns);
// This kernel has the same parameters as blend_bytes_sse2.
void blend_bytes_avx512(std::uint8_t* after, const std::uint8_t* source, float keep, float weighted);
// This kernel has the same parameters as poster_pixels4_avx512.
std::uint32_t poster_bytes4_avx512vbmi(std::uint8_t* row, const std::uint16_t* cells, std::uint32_t count,
                                       const std::uint64_t* patterns);
void compose_bytes_avx512vbmi(std::uint8_t* after, const std::uint8_t* first, const std::uint8_t* source);

}  // namespace qvl::x86
