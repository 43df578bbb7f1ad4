// Boundary tracing on the x86-64 baseline: label rows compared 16 at a time.
#include <emmintrin.h>

#include <cstring>

#include "engine/x86/x86_kernels.hpp"

namespace qvl::x86 {

// Sets bit x % 64 of word x / 64 wherever a[x] != b[x], for x below count. bits must hold at least
// ceil(count / 64) words.
void mark_differences_sse2(const std::uint16_t* a, const std::uint16_t* b, std::size_t count, std::uint64_t* bits,
                           std::size_t words) {
    constexpr std::size_t word_bits = 64;
    // Both loops below only OR bits in. Zeroing all words first keeps bits from an earlier call
    // out of the result, and leaves bits at and past count at 0.
    std::memset(bits, 0, words * sizeof(std::uint64_t));
    std::size_t x = 0;
    // Blocks start at multiples of 16, so a block's 16 bits sit at shift 0, 16, 32 or 48 and never
    // straddle two words. For example, x = 48 fills bits 48..63 of word 0.
    for (; x + 16 <= count; x += 16) {
        const __m128i low = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x)));
        const __m128i high = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x + 8)),
                                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x + 8)));
        // Saturating packs turn each all-ones or zero lane into one byte, with low's eight lanes
        // first. Bit i of the movemask is therefore set when lane x + i is equal.
        const auto equal = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
        // Inverting turns equal into differ. The 0xffff mask drops the upper 16 bits that the
        // inversion sets.
        bits[x / word_bits] |= std::uint64_t{~equal & 0xffffu} << (x % word_bits);
    }
    // This loop handles the count % 16 leftover lanes one at a time. For count = 70, the block
    // loop covers 0..63 and this loop covers 64..69 in word 1.
    for (; x < count; ++x) {
        if (a[x] != b[x]) bits[x / word_bits] |= std::uint64_t{1} << (x % word_bits);
    }
}

}  // namespace qvl::x86
