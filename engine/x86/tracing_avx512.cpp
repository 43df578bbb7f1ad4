// Boundary tracing with AVX-512: label rows compared 32 at a time, one compare giving 32 bits.
#include "engine/x86/intrinsics.hpp"
#include "engine/x86/x86_kernels.hpp"

namespace qvl::x86 {

// Lanes at and past count are neither read nor set.
void mark_differences_avx512(const std::uint16_t* a, const std::uint16_t* b, std::size_t count, std::uint64_t* bits,
                             std::size_t words) {
    constexpr std::size_t word_bits = 64;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t word = 0;
        for (std::size_t at = w * word_bits; at < count && at < (w + 1) * word_bits; at += 32) {
            const std::size_t n = count - at < 32 ? count - at : 32;
            const __mmask32 lanes = n == 32 ? ~__mmask32{0} : (__mmask32{1} << n) - 1;
            const __mmask32 differ = _mm512_mask_cmpneq_epi16_mask(lanes, _mm512_maskz_loadu_epi16(lanes, a + at),
                                                                   _mm512_maskz_loadu_epi16(lanes, b + at));
            word |= std::uint64_t{differ} << (at % word_bits);
        }
        bits[w] = word;
    }
}

}  // namespace qvl::x86
