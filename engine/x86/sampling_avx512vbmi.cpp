// Lattice sampling with AVX-512: sixteen cells at a time (sampling_tpl.hpp), the decode table read
// by byte permutes (VBMI) instead of gathers; a row's last eight cells, where they are left, go
// through the eight-cell kernel.
#include <cstddef>
#include <cstdint>

#include "engine/engine_impl.hpp"
#include "engine/x86/intrinsics.hpp"
#include "engine/x86/sampling_tpl.hpp"
#include "engine/x86/x86_kernels.hpp"

namespace qvl::x86 {

namespace {

template <typename T, std::size_t n>
struct Table {
    T entries[n];
};

// Four bits set for each of the four cells of a nibble: the store mask of four Lab cells.
constexpr Table<std::uint16_t, 16> make_cell_masks() {
    Table<std::uint16_t, 16> masks{};
    for (unsigned i = 0; i < 16; ++i) {
        for (unsigned k = 0; k < 4; ++k) {
            if ((i >> k & 1) != 0) masks.entries[i] = static_cast<std::uint16_t>(masks.entries[i] | 0xFu << (4 * k));
        }
    }
    return masks;
}

constexpr Table<std::uint16_t, 16> cell_masks = make_cell_masks();

// Permute indices over two registers of n elements: element 2 m is element first + m of the first
// register, element 2 m + 1 the same element of the second. Bytes pair up into words, words into floats.
template <typename T, std::size_t n>
constexpr Table<T, n> interleaved(std::size_t first) {
    Table<T, n> index{};
    for (std::size_t m = 0; m < n / 2; ++m) {
        index.entries[2 * m] = static_cast<T>(first + m);
        index.entries[2 * m + 1] = static_cast<T>(n + first + m);
    }
    return index;
}

alignas(64) constexpr Table<std::uint8_t, 64> byte_pairs_low = interleaved<std::uint8_t, 64>(0);
alignas(64) constexpr Table<std::uint8_t, 64> byte_pairs_high = interleaved<std::uint8_t, 64>(32);
alignas(64) constexpr Table<std::uint16_t, 32> word_pairs_first = interleaved<std::uint16_t, 32>(0);
alignas(64) constexpr Table<std::uint16_t, 32> word_pairs_second = interleaved<std::uint16_t, 32>(16);

// The decode table's bytes of one 256-entry plane for 64 indices at once.
inline __m512i plane_bytes(const std::uint8_t* plane, __m512i index) {
    // Bit 6 of an index picks the second part of a pair, bit 7 the pair.
    const __m512i low = _mm512_permutex2var_epi8(_mm512_loadu_si512(plane), index, _mm512_loadu_si512(plane + 64));
    const __m512i high =
        _mm512_permutex2var_epi8(_mm512_loadu_si512(plane + 128), index, _mm512_loadu_si512(plane + 192));
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), low, high);
}

struct Avx512 {
    static constexpr std::uint32_t lanes = 16;
    static constexpr unsigned all_lanes = 0xFFFFu;
    using Floats = __m512;
    using Ints = __m512i;
    using Mask = __mmask16;   // a bit per lane where it holds
    using Half = __m256;      // half the lanes, for the steps in double
    using Doubles = __m512d;  // a half in double precision

    static Floats fill(float v) { return _mm512_set1_ps(v); }
    static Floats zero() { return _mm512_setzero_ps(); }
    static Floats add(Floats a, Floats b) { return _mm512_add_ps(a, b); }
    static Floats sub(Floats a, Floats b) { return _mm512_sub_ps(a, b); }
    static Floats mul(Floats a, Floats b) { return _mm512_mul_ps(a, b); }
    static Floats div(Floats a, Floats b) { return _mm512_div_ps(a, b); }
    static Floats min(Floats a, Floats b) { return _mm512_min_ps(a, b); }
    static Floats max(Floats a, Floats b) { return _mm512_max_ps(a, b); }
    static Floats to_floats(Ints a) { return _mm512_cvtepi32_ps(a); }
    static Ints truncate(Floats a) { return _mm512_cvttps_epi32(a); }
    static Ints bits(Floats a) { return _mm512_castps_si512(a); }
    static Floats from_bits(Ints a) { return _mm512_castsi512_ps(a); }
    static Floats load(const float* p) { return _mm512_load_ps(p); }
    static void store(float* p, Floats a) { _mm512_store_ps(p, a); }

    static Mask at_least(Floats a, Floats b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ); }
    static Mask at_most(Floats a, Floats b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
    static Mask not_above(Floats a, Floats b) { return _mm512_cmp_ps_mask(a, b, _CMP_NGT_UQ); }
    static Mask both(Mask a, Mask b) { return static_cast<Mask>(a & b); }
    static Mask either(Mask a, Mask b) { return static_cast<Mask>(a | b); }
    static bool all(Mask m) { return m == 0xFFFF; }
    // a where m holds, b elsewhere; a where m holds, 0 elsewhere.
    static Floats select(Mask m, Floats a, Floats b) { return _mm512_mask_blend_ps(m, b, a); }
    static Floats keep(Mask m, Floats a) { return _mm512_maskz_mov_ps(m, a); }

    static Ints fill32(std::int32_t v) { return _mm512_set1_epi32(v); }
    static Ints fill64(std::int64_t v) { return _mm512_set1_epi64(v); }
    static Ints and_bits(Ints a, Ints b) { return _mm512_and_si512(a, b); }
    static Ints or_bits(Ints a, Ints b) { return _mm512_or_si512(a, b); }
    static Ints sub32(Ints a, Ints b) { return _mm512_sub_epi32(a, b); }
    static Ints sub64(Ints a, Ints b) { return _mm512_sub_epi64(a, b); }
    static Ints shift_right(Ints a, unsigned n) { return _mm512_srli_epi32(a, n); }
    static Ints shift_left(Ints a, unsigned n) { return _mm512_slli_epi32(a, n); }
    static Ints increment_where(Ints a, Mask m) { return _mm512_mask_sub_epi32(a, m, a, _mm512_set1_epi32(-1)); }
    static Ints load_ints(const void* p) { return _mm512_loadu_si512(p); }
    static void store_ints(void* p, Ints a) { _mm512_storeu_si512(p, a); }
    // The low and high eight 32-bit lanes, widened to 64 bits; a bit per equal (lower) 64-bit lane.
    static Ints widen_low(Ints a) { return _mm512_cvtepu32_epi64(_mm512_castsi512_si256(a)); }
    static Ints widen_high(Ints a) { return _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(a, 1)); }
    static unsigned equal64(Ints a, Ints b) { return _mm512_cmpeq_epi64_mask(a, b); }
    static unsigned below64(Ints a, Ints b) { return _mm512_cmpgt_epi64_mask(b, a); }

    static Half low_half(Floats a) { return _mm512_castps512_ps256(a); }
    static Half high_half(Floats a) { return _mm512_extractf32x8_ps(a, 1); }
    static Floats join(Half low, Half high) { return _mm512_insertf32x8(_mm512_castps256_ps512(low), high, 1); }
    static Doubles widen(Half a) { return _mm512_cvtps_pd(a); }
    static Half narrow(Doubles a) { return _mm512_cvtpd_ps(a); }
    static Doubles fill(double v) { return _mm512_set1_pd(v); }
    static Doubles add(Doubles a, Doubles b) { return _mm512_add_pd(a, b); }
    static Doubles sub(Doubles a, Doubles b) { return _mm512_sub_pd(a, b); }
    static Doubles mul(Doubles a, Doubles b) { return _mm512_mul_pd(a, b); }
    static Ints bits(Doubles a) { return _mm512_castpd_si512(a); }

    // The lanes whose pixels are prefetched for the next row: packed pixels, luma bytes.
    static constexpr std::uint32_t packed_prefetch[] = {0, 4, 8, 12, 15};
    static constexpr std::uint32_t luma_prefetch[] = {0, 8, 15};

    // The sixteen 4-byte pixels of cells x to x + 15, `step` pixels apart from byte `offset` of the
    // row, when every load stays within the row's `row_bytes`; otherwise gathered at the columns.
    static Ints packed_pixels(const std::uint8_t* row, std::uint64_t offset, std::uint32_t step,
                              std::uint64_t row_bytes, const std::uint32_t* columns) {
        const std::uint8_t* p = row + offset;
        if (offset + 64 * std::uint64_t{step} <= row_bytes) {
            switch (step) {
                case 1:
                    return _mm512_loadu_si512(p);
                case 2:
                    return _mm512_permutex2var_epi32(
                        _mm512_loadu_si512(p),
                        _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30),
                        _mm512_loadu_si512(p + 64));
                case 4: {
                    const __m512i every_fourth =
                        _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 4, 8, 12, 16, 20, 24, 28);
                    const __m512i ab =
                        _mm512_permutex2var_epi32(_mm512_loadu_si512(p), every_fourth, _mm512_loadu_si512(p + 64));
                    const __m512i cd = _mm512_permutex2var_epi32(_mm512_loadu_si512(p + 128), every_fourth,
                                                                 _mm512_loadu_si512(p + 192));
                    return _mm512_shuffle_i64x2(ab, cd, _MM_SHUFFLE(1, 0, 1, 0));
                }
                default:
                    break;
            }
        }
        return _mm512_i32gather_epi32(_mm512_loadu_si512(columns), row, 4);
    }

    // Sixteen bytes `step` bytes apart (1, 2 or 4) from byte `offset` of a plane row, each in the low
    // byte of its lane (the bytes above it are not cleared), when the load stays within `row_bytes`;
    // otherwise gathered at the byte offsets `gather_index`.
    static Ints strided_bytes(const std::uint8_t* row, std::uint64_t offset, std::uint32_t step,
                              std::uint64_t row_bytes, Ints gather_index) {
        const std::uint8_t* p = row + offset;
        if (offset + 16 * std::uint64_t{step} <= row_bytes) {
            switch (step) {
                case 1:
                    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
                case 2:
                    return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
                case 4:
                    return _mm512_loadu_si512(p);
                default:
                    break;
            }
        }
        return _mm512_i32gather_epi32(gather_index, row, 1);
    }

    // decode[code] of the sixteen codes (0..255) of each colour channel, from the table's bytes: the
    // 48 codes are looked up in each byte plane at once, and the planes' bytes joined into floats.
    static const std::uint8_t* decode_table(const SampleRow& row) { return row.decode_bytes; }
    static void decode(const std::uint8_t* table, Ints red, Ints green, Ints blue, Floats& r, Floats& g, Floats& b) {
        const std::uint8_t* bytes = table;
        __m512i index = _mm512_castsi128_si512(_mm512_cvtepi32_epi8(red));
        index = _mm512_inserti32x4(index, _mm512_cvtepi32_epi8(green), 1);
        index = _mm512_inserti32x4(index, _mm512_cvtepi32_epi8(blue), 2);
        const __m512i b0 = plane_bytes(bytes, index);
        const __m512i b1 = plane_bytes(bytes + 256, index);
        const __m512i b2 = plane_bytes(bytes + 512, index);
        const __m512i b3 = plane_bytes(bytes + 768, index);
        const __m512i low_index = _mm512_load_si512(byte_pairs_low.entries);
        const __m512i high_index = _mm512_load_si512(byte_pairs_high.entries);
        const __m512i w01 = _mm512_permutex2var_epi8(b0, low_index, b1);
        const __m512i w23 = _mm512_permutex2var_epi8(b2, low_index, b3);
        const __m512i w01_high = _mm512_permutex2var_epi8(b0, high_index, b1);
        const __m512i w23_high = _mm512_permutex2var_epi8(b2, high_index, b3);
        const __m512i first_index = _mm512_load_si512(word_pairs_first.entries);
        const __m512i second_index = _mm512_load_si512(word_pairs_second.entries);
        r = _mm512_castsi512_ps(_mm512_permutex2var_epi16(w01, first_index, w23));
        g = _mm512_castsi512_ps(_mm512_permutex2var_epi16(w01, second_index, w23));
        b = _mm512_castsi512_ps(_mm512_permutex2var_epi16(w01_high, first_index, w23_high));
    }

    // Stores the OKLab values of a group's changed cells; unchanged cells keep their stored Lab.
    static void store_group(Lab* cells, unsigned changed, Floats L, Floats A, Floats B, Floats alpha) {
        const __m512 la_low = _mm512_unpacklo_ps(L, A);
        const __m512 la_high = _mm512_unpackhi_ps(L, A);
        const __m512 ba_low = _mm512_unpacklo_ps(B, alpha);
        const __m512 ba_high = _mm512_unpackhi_ps(B, alpha);
        // Cells 4i, 4i + 1, 4i + 2 and 4i + 3 in the 128-bit block i of c0, c1, c2 and c3.
        const __m512 c0 = _mm512_shuffle_ps(la_low, ba_low, _MM_SHUFFLE(1, 0, 1, 0));
        const __m512 c1 = _mm512_shuffle_ps(la_low, ba_low, _MM_SHUFFLE(3, 2, 3, 2));
        const __m512 c2 = _mm512_shuffle_ps(la_high, ba_high, _MM_SHUFFLE(1, 0, 1, 0));
        const __m512 c3 = _mm512_shuffle_ps(la_high, ba_high, _MM_SHUFFLE(3, 2, 3, 2));
        const __m512 t0 = _mm512_shuffle_f32x4(c0, c1, _MM_SHUFFLE(1, 0, 1, 0));
        const __m512 t1 = _mm512_shuffle_f32x4(c2, c3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m512 t2 = _mm512_shuffle_f32x4(c0, c1, _MM_SHUFFLE(3, 2, 3, 2));
        const __m512 t3 = _mm512_shuffle_f32x4(c2, c3, _MM_SHUFFLE(3, 2, 3, 2));
        const __m512 cell_values[4] = {
            _mm512_shuffle_f32x4(t0, t1, _MM_SHUFFLE(2, 0, 2, 0)),
            _mm512_shuffle_f32x4(t0, t1, _MM_SHUFFLE(3, 1, 3, 1)),
            _mm512_shuffle_f32x4(t2, t3, _MM_SHUFFLE(2, 0, 2, 0)),
            _mm512_shuffle_f32x4(t2, t3, _MM_SHUFFLE(3, 1, 3, 1)),
        };
        float* out = &cells[0].L;
        if (changed == 0xFFFFu) {
            for (int i = 0; i < 4; ++i) _mm512_storeu_ps(out + 16 * i, cell_values[i]);
        } else {
            for (int i = 0; i < 4; ++i) {
                _mm512_mask_storeu_ps(out + 16 * i, cell_masks.entries[changed >> (4 * i) & 0xFu], cell_values[i]);
            }
        }
    }
};

// The cells after the sixteen-cell groups of a row: a last group of eight, where one is left,
// through the eight-cell kernel.
std::uint32_t finish_row(const SampleRow& row, std::uint32_t done, SampleRowKernel eight_cells,
                         std::uint32_t& converted) {
    if (row.width - done < 8) return done;
    SampleRow rest = row;
    rest.columns += done;
    rest.width -= done;
    rest.cells += done;
    rest.keys += done;
    return done + eight_cells(rest, converted);
}

}  // namespace

std::uint32_t sample_rgba_row_avx512vbmi(const SampleRow& row, std::uint32_t& converted) {
    return finish_row(row, sample_packed_row<Avx512, false>(row, converted), sample_rgba_row_avx2, converted);
}

std::uint32_t sample_bgra_row_avx512vbmi(const SampleRow& row, std::uint32_t& converted) {
    return finish_row(row, sample_packed_row<Avx512, true>(row, converted), sample_bgra_row_avx2, converted);
}

std::uint32_t sample_nv12_row_avx512vbmi(const SampleRow& row, std::uint32_t& converted) {
    return finish_row(row, sample_yuv_row<Avx512, 2>(row, converted), sample_nv12_row_avx2, converted);
}

std::uint32_t sample_i420_row_avx512vbmi(const SampleRow& row, std::uint32_t& converted) {
    return finish_row(row, sample_yuv_row<Avx512, 1>(row, converted), sample_i420_row_avx2, converted);
}

}  // namespace qvl::x86
