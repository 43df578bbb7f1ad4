// The processor's vector units, probed once, and the ceiling that caps which of them the engine's
// kernels may use. Internal to the engine.
#pragma once

#include <cstdint>

namespace qvl {

// What the processor offers, in the groups the kernels are built for (cmake/VectorKernels.cmake):
// each flag is the whole set one kind of kernel file is compiled with. All false off x86-64.
struct CpuFeatures {
    bool avx2 = false;         // AVX2 and FMA: the *_avx2 kernels
    bool avx512 = false;       // the above with AVX-512 F, DQ, BW and VL: the *_avx512 kernels
    bool avx512_vbmi = false;  // the above with AVX-512 VBMI: the *_avx512vbmi kernels
};

const CpuFeatures& cpu_features();

// The widest vector instructions the kernels may use, on top of what the processor has:
// vector_avx512, vector_avx2 (with the x86-64 baseline kernels) or vector_portable (no kernel at
// all: the portable code alone). It stays at vector_avx512 unless a test lowers it to run the
// narrower paths on a wider machine; every path gives the same results.
constexpr std::uint8_t vector_portable = 0;
constexpr std::uint8_t vector_avx2 = 1;
constexpr std::uint8_t vector_avx512 = 2;
std::uint8_t vector_ceiling();
void set_vector_ceiling(std::uint8_t ceiling);

}  // namespace qvl
