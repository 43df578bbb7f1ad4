// The x86-64 kernels of every stage, each defined in x86/<stage>_<isa>.cpp and built with that
// instruction set's flags (cmake/VectorKernels.cmake). Only kernels.cpp chooses among them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/kernels.hpp"

namespace qvl::x86 {

// ---- sampling -----------------------------------------------------------------------------------

// ---- palette samples ----------------------------------------------------------------------------

// ---- palette tracking ---------------------------------------------------------------------------

float measure_distances_sse2(const SearchTable& table, const Lab& query, float query_chroma, const SearchWeights& w,
                             float* distance);
std::uint64_t entries_at_distance_sse2(const float* distance, std::size_t n, float value);
float measure_distances_avx2(const SearchTable& table, const Lab& query, float query_chroma, const SearchWeights& w,
                             float* distance);
std::uint64_t search_batch_avx2(const SearchTable& table, const SearchTable& sorted, QueryBatch& batch,
                                std::size_t count, const SearchWeights& w, BatchMatch& result);
std::uint64_t search_batch_avx512(const SearchTable& table, const SearchTable& sorted, QueryBatch& batch,
                                  std::size_t count, const SearchWeights& w, BatchMatch& result);

// ---- label assignment ---------------------------------------------------------------------------

std::uint32_t assign_groups_avx2(const LabelRowContext& context, const Lab* cells, std::uint16_t* out,
                                 std::size_t begin, std::size_t end, std::uint64_t* per_cell);
std::uint32_t assign_groups_avx512(const LabelRowContext& context, const Lab* cells, std::uint16_t* out,
                                   std::size_t begin, std::size_t end, std::uint64_t* per_cell);

// ---- boundary tracing ---------------------------------------------------------------------------

void mark_differences_sse2(const std::uint16_t* a, const std::uint16_t* b, std::size_t count, std::uint64_t* bits,
                           std::size_t words);
void mark_differences_avx512(const std::uint16_t* a, const std::uint16_t* b, std::size_t count, std::uint64_t* bits,
                             std::size_t words);

// ---- frame renderer -----------------------------------------------------------------------------

}  // namespace qvl::x86
