// The x86-64 kernels of the easing pass, each defined in x86/lattice_pass_<isa>.cpp and built with that
// instruction set's flags (cmake/VectorKernels.cmake). Only lattice_pass.cpp chooses among them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "entropy/lattice_pass.hpp"

namespace qvl::entropy::x86 {

// detail::PassKernel eight values at a time.
std::size_t lattice_pass_sse2(unsigned work, float* now, const float* goal, std::uint16_t* out, std::size_t count,
                              float step, detail::PassResult& result);
// detail::PassKernel sixteen values at a time.
std::size_t lattice_pass_avx2(unsigned work, float* now, const float* goal, std::uint16_t* out, std::size_t count,
                              float step, detail::PassResult& result);

}  // namespace qvl::entropy::x86
