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

// ---- label assignment ---------------------------------------------------------------------------

// ---- boundary tracing ---------------------------------------------------------------------------

void mark_differences_sse2(const std::uint16_t* a, const std::uint16_t* b, std::size_t count, std::uint64_t* bits,
                           std::size_t words);
void mark_differences_avx512(const std::uint16_t* a, const std::uint16_t* b, std::size_t count, std::uint64_t* bits,
                             std::size_t words);

// ---- frame renderer -----------------------------------------------------------------------------

}  // namespace qvl::x86
