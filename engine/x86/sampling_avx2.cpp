// Lattice sampling with AVX2: eight cells at a time (sampling_tpl.hpp), the decode table read by
// gathers.
#include <cstddef>
#include <cstdint>

#include "engine/engine_impl.hpp"
#include "engine/x86/intrinsics.hpp"
#include "engine/x86/sampling_tpl.hpp"
#include "engine/x86/x86_kernels.hpp"

namespace qvl::x86 {

namespace {

struct Avx2 {
    static constexpr std::uint32_t lanes = 8;
    static constexpr unsigned all_lanes = 0xFFu;
    using Floats = __m256;
    using Ints = __m256i;
    using Mask = __m256;      // all bits set in the lanes where it holds
    using Half = __m128;      // half the lanes, for the steps in double
    using Doubles = __m256d;  // a half in double precision

    static Floats fill(float v) { return _mm256_set1_ps(v); }
    static Floats zero() { return _mm256_setzero_ps(); }
    static Floats add(Floats a, Floats b) { return _mm256_add_ps(a, b); }
    static Floats sub(Floats a, Floats b) { return _mm256_sub_ps(a, b); }
    static Floats mul(Floats a, Floats b) { return _mm256_mul_ps(a, b); }
    static Floats div(Floats a, Floats b) { return _mm256_div_ps(a, b); }
    static Floats min(Floats a, Floats b) { return _mm256_min_ps(a, b); }
    static Floats max(Floats a, Floats b) { return _mm256_max_ps(a, b); }
    static Floats to_floats(Ints a) { return _mm256_cvtepi32_ps(a); }
    static Ints truncate(Floats a) { return _mm256_cvttps_epi32(a); }
    static Ints bits(Floats a) { return _mm256_castps_si256(a); }
    static Floats from_bits(Ints a) { return _mm256_castsi256_ps(a); }
    static Floats load(const float* p) { return _mm256_load_ps(p); }
    static void store(float* p, Floats a) { _mm256_store_ps(p, a); }

    static Mask at_least(Floats a, Floats b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    static Mask at_most(Floats a, Floats b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    static Mask not_above(Floats a, Floats b) { return _mm256_cmp_ps(a, b, _CMP_NGT_UQ); }
    static Mask both(Mask a, Mask b) { return _mm256_and_ps(a, b); }
    static Mask either(Mask a, Mask b) { return _mm256_or_ps(a, b); }
    static bool all(Mask m) { return _mm256_movemask_ps(m) == 0xFF; }
    // a where m holds, b elsewhere; a where m holds, 0 elsewhere.
    static Floats select(Mask m, Floats a, Floats b) { return _mm256_blendv_ps(b, a, m); }
    static Floats keep(Mask m, Floats a) { return _mm256_and_ps(a, m); }

    static Ints fill32(std::int32_t v) { return _mm256_set1_epi32(v); }
    static Ints fill64(std::int64_t v) { return _mm256_set1_epi64x(v); }
    static Ints and_bits(Ints a, Ints b) { return _mm256_and_si256(a, b); }
    static Ints or_bits(Ints a, Ints b) { return _mm256_or_si256(a, b); }
    static Ints sub32(Ints a, Ints b) { return _mm256_sub_epi32(a, b); }
    static Ints sub64(Ints a, Ints b) { return _mm256_sub_epi64(a, b); }
    static Ints shift_right(Ints a, int n) { return _mm256_srli_epi32(a, n); }
    static Ints shift_left(Ints a, int n) { return _mm256_slli_epi32(a, n); }
    static Ints increment_where(Ints a, Mask m) { return _mm256_sub_epi32(a, _mm256_castps_si256(m)); }
    static Ints load_ints(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    static void store_ints(void* p, Ints a) { _mm256_storeu_si256(static_cast<__m256i*>(p), a); }
    // The low and high four 32-bit lanes, widened to 64 bits; a bit per equal (lower) 64-bit lane.
    static Ints widen_low(Ints a) { return _mm256_cvtepu32_epi64(_mm256_castsi256_si128(a)); }
    static Ints widen_high(Ints a) { return _mm256_cvtepu32_epi64(_mm256_extracti128_si256(a, 1)); }
    static unsigned equal64(Ints a, Ints b) {
        return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(a, b))));
    }
    static unsigned below64(Ints a, Ints b) {
        return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(b, a))));
    }

    static Half low_half(Floats a) { return _mm256_castps256_ps128(a); }
    static Half high_half(Floats a) { return _mm256_extractf128_ps(a, 1); }
    static Floats join(Half low, Half high) { return _mm256_set_m128(high, low); }
    static Doubles widen(Half a) { return _mm256_cvtps_pd(a); }
    static Half narrow(Doubles a) { return _mm256_cvtpd_ps(a); }
    static Doubles fill(double v) { return _mm256_set1_pd(v); }
    static Doubles add(Doubles a, Doubles b) { return _mm256_add_pd(a, b); }
    static Doubles sub(Doubles a, Doubles b) { return _mm256_sub_pd(a, b); }
    static Doubles mul(Doubles a, Doubles b) { return _mm256_mul_pd(a, b); }
    static Ints bits(Doubles a) { return _mm256_castpd_si256(a); }

    // The lanes whose pixels are prefetched for the next row: packed pixels, luma bytes.
    static constexpr std::uint32_t packed_prefetch[] = {0, 4, 7};
    static constexpr std::uint32_t luma_prefetch[] = {0, 4, 7};

    // The eight 4-byte pixels of cells x to x + 7, `step` pixels apart from byte `offset` of the
    // row, when every load stays within the row's `row_bytes`; otherwise gathered at the columns.
    static Ints packed_pixels(const std::uint8_t* row, std::uint64_t offset, std::uint32_t step,
                              std::uint64_t row_bytes, const std::uint32_t* columns) {
        const std::uint8_t* p = row + offset;
        if (offset + 32 * std::uint64_t{step} <= row_bytes) {
            switch (step) {
                case 1:
                    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
                case 2: {
                    const __m256 a = _mm256_loadu_ps(reinterpret_cast<const float*>(p));
                    const __m256 b = _mm256_loadu_ps(reinterpret_cast<const float*>(p + 32));
                    // a0 a2 b0 b2 | a4 a6 b4 b6, then the middle quarters swapped.
                    const __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
                    return _mm256_permute4x64_epi64(_mm256_castps_si256(even), _MM_SHUFFLE(3, 1, 2, 0));
                }
                case 4: {
                    const __m256 a = _mm256_loadu_ps(reinterpret_cast<const float*>(p));
                    const __m256 b = _mm256_loadu_ps(reinterpret_cast<const float*>(p + 32));
                    const __m256 c = _mm256_loadu_ps(reinterpret_cast<const float*>(p + 64));
                    const __m256 d = _mm256_loadu_ps(reinterpret_cast<const float*>(p + 96));
                    // a0 b0 c0 d0 | a4 b4 c4 d4, then interleaved across the halves.
                    const __m256 ab = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 0, 0));
                    const __m256 cd = _mm256_shuffle_ps(c, d, _MM_SHUFFLE(0, 0, 0, 0));
                    const __m256 firsts = _mm256_shuffle_ps(ab, cd, _MM_SHUFFLE(2, 0, 2, 0));
                    return _mm256_permutevar8x32_epi32(_mm256_castps_si256(firsts),
                                                       _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
                }
                default:
                    break;
            }
        }
        return _mm256_i32gather_epi32(reinterpret_cast<const int*>(row), load_ints(columns), 4);
    }

    // Eight bytes `step` bytes apart (1, 2 or 4) from byte `offset` of a plane row, each in the low
    // byte of its lane (the bytes above it are not cleared), when the load stays within `row_bytes`;
    // otherwise gathered at the byte offsets `gather_index`.
    static Ints strided_bytes(const std::uint8_t* row, std::uint64_t offset, std::uint32_t step,
                              std::uint64_t row_bytes, Ints gather_index) {
        const std::uint8_t* p = row + offset;
        if (offset + 8 * std::uint64_t{step} <= row_bytes) {
            switch (step) {
                case 1:
                    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
                case 2:
                    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
                case 4:
                    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
                default:
                    break;
            }
        }
        return _mm256_i32gather_epi32(reinterpret_cast<const int*>(row), gather_index, 1);
    }

    // decode[code] of the eight codes (0..255) of each colour channel.
    static const float* decode_table(const SampleRow& row) { return row.decode; }
    static void decode(const float* table, Ints red, Ints green, Ints blue, Floats& r, Floats& g, Floats& b) {
        r = _mm256_i32gather_ps(table, red, 4);
        g = _mm256_i32gather_ps(table, green, 4);
        b = _mm256_i32gather_ps(table, blue, 4);
    }

    // Stores the OKLab values of a group's changed cells; unchanged cells keep their stored Lab.
    static void store_group(Lab* cells, unsigned changed, Floats L, Floats A, Floats B, Floats alpha) {
        // Eight (L, a, b, alpha) cells, two per register.
        const __m256 la_low = _mm256_unpacklo_ps(L, A);
        const __m256 la_high = _mm256_unpackhi_ps(L, A);
        const __m256 ba_low = _mm256_unpacklo_ps(B, alpha);
        const __m256 ba_high = _mm256_unpackhi_ps(B, alpha);
        const __m256 c04 = _mm256_shuffle_ps(la_low, ba_low, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 c15 = _mm256_shuffle_ps(la_low, ba_low, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 c26 = _mm256_shuffle_ps(la_high, ba_high, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 c37 = _mm256_shuffle_ps(la_high, ba_high, _MM_SHUFFLE(3, 2, 3, 2));
        __m256 pairs[4] = {_mm256_permute2f128_ps(c04, c15, 0x20), _mm256_permute2f128_ps(c26, c37, 0x20),
                           _mm256_permute2f128_ps(c04, c15, 0x31), _mm256_permute2f128_ps(c26, c37, 0x31)};
        float* out = &cells[0].L;
        if (changed != 0xFFu) {
            // Register i holds cells 2i and 2i + 1; unchanged cells keep their stored values.
            const __m256i changed_bits = _mm256_set1_epi32(static_cast<int>(changed));
            const __m256i first_pair = _mm256_setr_epi32(1, 1, 1, 1, 2, 2, 2, 2);
            for (int i = 0; i < 4; ++i) {
                const __m256i cell_bits = _mm256_slli_epi32(first_pair, 2 * i);
                const __m256i keep =
                    _mm256_cmpeq_epi32(_mm256_and_si256(changed_bits, cell_bits), _mm256_setzero_si256());
                pairs[i] = _mm256_blendv_ps(pairs[i], _mm256_loadu_ps(out + 8 * i), _mm256_castsi256_ps(keep));
            }
        }
        for (int i = 0; i < 4; ++i) _mm256_storeu_ps(out + 8 * i, pairs[i]);
    }
};

}  // namespace

std::uint32_t sample_rgba_row_avx2(const SampleRow& row, std::uint32_t& converted) {
    return sample_packed_row<Avx2, false>(row, converted);
}

std::uint32_t sample_bgra_row_avx2(const SampleRow& row, std::uint32_t& converted) {
    return sample_packed_row<Avx2, true>(row, converted);
}

std::uint32_t sample_nv12_row_avx2(const SampleRow& row, std::uint32_t& converted) {
    return sample_yuv_row<Avx2, 2>(row, converted);
}

std::uint32_t sample_i420_row_avx2(const SampleRow& row, std::uint32_t& converted) {
    return sample_yuv_row<Avx2, 1>(row, converted);
}

}  // namespace qvl::x86
