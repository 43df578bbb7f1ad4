// Frame renderer with AVX-512 VBMI: byte look-ups 64 at a time, for poster columns of four bytes and
// for composing blend tables.
#include "engine/x86/intrinsics.hpp"
#include "engine/x86/x86_kernels.hpp"

namespace qvl::x86 {

// Byte j of a column is byte j mod 2 of its entry's pattern, as the 8-byte stores leave it; sixteen
// columns per store.
std::uint32_t poster_bytes4_avx512vbmi(std::uint8_t* row, const std::uint16_t* cells, std::uint32_t count,
                                       const std::uint64_t* patterns) {
    static_assert(poster_patterns == 64, "one byte per entry in one register");
    alignas(64) std::uint8_t even[poster_patterns];
    alignas(64) std::uint8_t odd[poster_patterns];
    for (std::size_t i = 0; i < poster_patterns; ++i) {
        even[i] = static_cast<std::uint8_t>(patterns[i]);
        odd[i] = static_cast<std::uint8_t>(patterns[i] >> 8);
    }
    const __m512i even_table = _mm512_load_si512(even);
    const __m512i odd_table = _mm512_load_si512(odd);
    // Byte j takes the low byte of label j / 4.
    alignas(64) std::uint8_t spread[64];
    for (std::size_t j = 0; j < 64; ++j) spread[j] = static_cast<std::uint8_t>(2 * (j / 4));
    const __m512i spread_index = _mm512_load_si512(spread);
    const std::uint32_t whole = count - count % 16;
    for (std::uint32_t c = 0; c < whole; c += 16) {
        const __m512i labels = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells + c)));
        const __m512i index = _mm512_permutexvar_epi8(spread_index, labels);
        const __m512i bytes = _mm512_mask_blend_epi8(0xAAAAAAAAAAAAAAAAULL, _mm512_permutexvar_epi8(index, even_table),
                                                     _mm512_permutexvar_epi8(index, odd_table));
        _mm512_storeu_si512(row + 4 * std::size_t{c}, bytes);
    }
    return whole;
}

// 64 look-ups per step through four 64-byte parts of `first`.
void compose_bytes_avx512vbmi(std::uint8_t* after, const std::uint8_t* first, const std::uint8_t* source) {
    const __m512i part0 = _mm512_loadu_si512(first);
    const __m512i part1 = _mm512_loadu_si512(first + 64);
    const __m512i part2 = _mm512_loadu_si512(first + 128);
    const __m512i part3 = _mm512_loadu_si512(first + 192);
    for (int o = 0; o < 256; o += 64) {
        const __m512i index = _mm512_loadu_si512(source + o);
        // Bit 6 of an index picks the second part of a pair, bit 7 the pair.
        const __m512i low = _mm512_permutex2var_epi8(part0, index, part1);
        const __m512i high = _mm512_permutex2var_epi8(part2, index, part3);
        _mm512_storeu_si512(after + o, _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), low, high));
    }
}

}  // namespace qvl::x86
