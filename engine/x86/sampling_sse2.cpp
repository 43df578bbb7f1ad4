// Sampling on the x86-64 baseline: the waiting cells converted to OKLab four at a time, with the same
// single-precision operations in the same order as the portable linear_to_oklab, and the cell by
// cell YUV rows with the 8-bit codes of a cell's three channels taken in one register.
#include <emmintrin.h>

#include <cstring>

#include "engine/engine_impl.hpp"
#include "engine/x86/x86_kernels.hpp"

namespace qvl::x86 {

namespace {

// Cube roots of four lanes, each within [2^-90, 2^80]: the same exponent guess as cube_root (the
// division by three done in float, which is exact enough for a guess), one Halley step in single
// precision to about 15 bits, where nothing can overflow or underflow in that range, then one in
// double. Every result is correctly rounded, as with cube_root.
inline __m128 cube_root_lanes(__m128 x) {
    const __m128 third = _mm_mul_ps(_mm_cvtepi32_ps(_mm_castps_si128(x)), _mm_set1_ps(1.0f / 3.0f));
    __m128 t = _mm_castsi128_ps(_mm_add_epi32(_mm_cvttps_epi32(third), _mm_set1_epi32(709958130)));
    const __m128 t3 = _mm_mul_ps(_mm_mul_ps(t, t), t);
    t = _mm_div_ps(_mm_mul_ps(t, _mm_add_ps(_mm_add_ps(x, x), t3)), _mm_add_ps(_mm_add_ps(x, t3), t3));
    const auto halley = [](__m128d root, __m128d value) {
        const __m128d cube = _mm_mul_pd(_mm_mul_pd(root, root), root);
        return _mm_div_pd(_mm_mul_pd(root, _mm_add_pd(_mm_add_pd(value, value), cube)),
                          _mm_add_pd(_mm_add_pd(value, cube), cube));
    };
    const __m128d low = halley(_mm_cvtps_pd(t), _mm_cvtps_pd(x));
    const __m128d high = halley(_mm_cvtps_pd(_mm_movehl_ps(t, t)), _mm_cvtps_pd(_mm_movehl_ps(x, x)));
    return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
}

// cube_root of four lanes at once. Lanes at 0 or below give 0 (they compute the root of 1, which
// keeps subnormal arithmetic out of the way); a positive lane outside the vector range, never
// produced by colours in 0..1, sends all four through the scalar root.
inline __m128 cube_root4(__m128 x) {
    const __m128 in_range = _mm_and_ps(_mm_cmpge_ps(x, _mm_set1_ps(0x1p-90f)), _mm_cmple_ps(x, _mm_set1_ps(0x1p80f)));
    const __m128 not_positive = _mm_cmpngt_ps(x, _mm_setzero_ps());
    if (_mm_movemask_ps(_mm_or_ps(in_range, not_positive)) != 0xF) {
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, x);
        for (float& v : lanes) v = cube_root(v);
        return _mm_load_ps(lanes);
    }
    const __m128 safe = _mm_or_ps(_mm_and_ps(in_range, x), _mm_andnot_ps(in_range, _mm_set1_ps(1.0f)));
    return _mm_and_ps(cube_root_lanes(safe), in_range);
}

// c0 * x + c1 * y + c2 * z in four lanes, summed left to right as the scalar code does.
inline __m128 combine(float c0, __m128 x, float c1, __m128 y, float c2, __m128 z) {
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(c0), x), _mm_mul_ps(_mm_set1_ps(c1), y)),
                      _mm_mul_ps(_mm_set1_ps(c2), z));
}

// Converts the `lanes` (1 to 4) cells of the four-lane registers r, g, b and alpha.
inline void convert4(__m128 r, __m128 g, __m128 b, __m128 alpha, const std::size_t* cells, std::size_t lanes,
                     Lab* lattice) {
    const __m128 lc = cube_root4(combine(0.4122214708f, r, 0.5363325363f, g, 0.0514459929f, b));
    const __m128 mc = cube_root4(combine(0.2119034982f, r, 0.6806995451f, g, 0.1073969566f, b));
    const __m128 sc = cube_root4(combine(0.0883024619f, r, 0.2817188376f, g, 0.6299787005f, b));
    __m128 L = combine(0.2104542553f, lc, 0.7936177850f, mc, -0.0040720468f, sc);
    __m128 A = combine(1.9779984951f, lc, -2.4285922050f, mc, 0.4505937099f, sc);
    __m128 B = combine(0.0259040371f, lc, 0.7827717662f, mc, -0.8086757660f, sc);
    _MM_TRANSPOSE4_PS(L, A, B, alpha);
    const __m128 converted[4] = {L, A, B, alpha};
    for (std::size_t k = 0; k < lanes; ++k) {
        alignas(16) float lab[4];
        _mm_store_ps(lab, converted[k]);
        Lab& out = lattice[cells[k]];
        out.L = lab[0];
        out.a = lab[1];
        out.b = lab[2];
        out.alpha = lab[3];
    }
}

// The four lanes of a channel from cell i on, `lanes` of them taken and the rest 0.
inline __m128 channel_lanes(const float* channel, std::size_t i, std::size_t lanes) {
    if (lanes == 4) return _mm_load_ps(channel + i);
    alignas(16) float padded[4] = {};
    std::memcpy(padded, channel + i, lanes * sizeof(float));
    return _mm_load_ps(padded);
}

// 8-bit codes of the three encoded BT.709 channels, as the portable encoded_codes: each clamped to
// 0..1 (NaN to 1), scaled and rounded half up, without branches since the scaled value lies in 0..255.
inline void encoded_codes(float red, float green, float blue, std::uint32_t (&codes)[4]) {
    const __m128 unit = _mm_max_ps(_mm_min_ps(_mm_set_ps(0.0f, blue, green, red), _mm_set1_ps(1.0f)), _mm_setzero_ps());
    const __m128 scaled = _mm_mul_ps(unit, _mm_set1_ps(255.0f));
    const __m128i whole = _mm_cvttps_epi32(scaled);
    const __m128 fraction = _mm_sub_ps(scaled, _mm_cvtepi32_ps(whole));
    // The comparison mask is -1 where the fraction reaches one half.
    const __m128i rounded = _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(fraction, _mm_set1_ps(0.5f))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes), rounded);
}

// The portable sample_yuv_cells with these codes.
template <std::size_t chroma_pitch>
std::uint32_t sample_yuv_cells(const SampleRow& row, std::uint32_t begin, const YuvTables& yuv, CellColors& waiting) {
    const std::uint8_t* luma_row = row.row;
    const std::uint8_t* u_row = row.u;
    const std::uint8_t* v_row = row.v;
    const std::uint32_t* columns = row.columns;
    const float* decode = row.decode;
    const std::size_t first = row.first;
    std::uint64_t* keys = row.keys;
    const std::size_t width = row.width;
    std::uint32_t changed = 0;
    for (std::size_t x = begin; x < width; ++x) {
        const std::uint32_t sx = columns[x];
        const std::size_t chroma = chroma_pitch * std::size_t{sx >> 1};
        const std::uint32_t Y = luma_row[sx];
        const std::uint32_t U = u_row[chroma];
        const std::uint32_t V = v_row[chroma];
        const std::uint64_t key = (Y | U << 8 | V << 16) | row.key_code;
        if (__builtin_expect(key == keys[x], 1)) continue;
        const float y = yuv.luma[Y];
        const float red = y + yuv.red_from_v[V];
        const float green = y - yuv.green_from_u[U] - yuv.green_from_v[V];
        const float blue = y + yuv.blue_from_u[U];
        alignas(16) std::uint32_t codes[4];
        encoded_codes(red, green, blue, codes);
        const std::size_t i = waiting.count;
        waiting.cell[i] = first + x;
        waiting.r[i] = decode[codes[0]];
        waiting.g[i] = decode[codes[1]];
        waiting.b[i] = decode[codes[2]];
        waiting.alpha[i] = 1.0f;
        if (++waiting.count == CellColors::capacity) {
            convert_cells_sse2(waiting);
            waiting.count = 0;
        }
        keys[x] = key;
        ++changed;
    }
    return changed;
}

}  // namespace

void convert_cells_sse2(const CellColors& colors) {
    for (std::size_t i = 0; i < colors.count; i += 4) {
        const std::size_t lanes = colors.count - i < 4 ? colors.count - i : 4;
        convert4(channel_lanes(colors.r, i, lanes), channel_lanes(colors.g, i, lanes),
                 channel_lanes(colors.b, i, lanes), channel_lanes(colors.alpha, i, lanes), colors.cell + i, lanes,
                 colors.lattice);
    }
}

std::uint32_t sample_nv12_cells_sse2(const SampleRow& row, std::uint32_t begin, const YuvTables& yuv,
                                     CellColors& waiting) {
    return sample_yuv_cells<2>(row, begin, yuv, waiting);
}

std::uint32_t sample_i420_cells_sse2(const SampleRow& row, std::uint32_t begin, const YuvTables& yuv,
                                     CellColors& waiting) {
    return sample_yuv_cells<1>(row, begin, yuv, waiting);
}

}  // namespace qvl::x86
