// The nearest-colour search for sixteen queries at once with AVX-512, shared by the palette's
// learning step and label assignment. Included only by *_avx512.cpp kernel files; everything here
// is local to the including file.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/engine_impl.hpp"
#include "engine/kernels.hpp"
#include "engine/x86/intrinsics.hpp"

namespace qvl::x86 {
namespace {

// hypot_float of sixteen lanes: squares and sum in double, one square root, rounded to float; a
// result above the largest float and an infinite input give infinity.
inline __m512 hypot16(__m512 a, __m512 b) {
    const __m512d max_float = _mm512_set1_pd(3.4028234663852886e38);
    const __m512d a0 = _mm512_cvtps_pd(_mm512_castps512_ps256(a));
    const __m512d a1 = _mm512_cvtps_pd(_mm512_extractf32x8_ps(a, 1));
    const __m512d b0 = _mm512_cvtps_pd(_mm512_castps512_ps256(b));
    const __m512d b1 = _mm512_cvtps_pd(_mm512_extractf32x8_ps(b, 1));
    const __m512d r0 = _mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(a0, a0), _mm512_mul_pd(b0, b0)));
    const __m512d r1 = _mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(a1, a1), _mm512_mul_pd(b1, b1)));
    const __mmask16 over =
        static_cast<__mmask16>(_mm512_cmp_pd_mask(r0, max_float, _CMP_GT_OQ) |
                               (static_cast<unsigned>(_mm512_cmp_pd_mask(r1, max_float, _CMP_GT_OQ)) << 8));
    const __m512 r = _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(r0)), _mm512_cvtpd_ps(r1), 1);
    const __m512 magnitude = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
    const __m512 infinite = _mm512_set1_ps(INFINITY);
    const __mmask16 any_infinite =
        static_cast<__mmask16>(over | _mm512_cmp_ps_mask(_mm512_and_ps(a, magnitude), infinite, _CMP_EQ_OQ) |
                               _mm512_cmp_ps_mask(_mm512_and_ps(b, magnitude), infinite, _CMP_EQ_OQ));
    return _mm512_mask_blend_ps(any_infinite, r, infinite);
}

// The sixteen query lanes of a batch, with what every distance evaluation needs of them.
struct QueryLanes16 {
    __m512 L, a, b, alpha, chroma;
    __mmask16 has_hue;
};

// column[index] in every lane, for indices below n.
inline __m512 pick16(const float* column, __m512i index, std::size_t n) {
    if (n <= 16) return _mm512_permutexvar_ps(index, _mm512_loadu_ps(column));
    const __m512 low = _mm512_permutex2var_ps(_mm512_loadu_ps(column), index, _mm512_loadu_ps(column + 16));
    if (n <= 32) return low;
    const __m512 high = _mm512_permutex2var_ps(_mm512_loadu_ps(column + 32), index, _mm512_loadu_ps(column + 48));
    return _mm512_mask_blend_ps(_mm512_test_epi32_mask(index, _mm512_set1_epi32(32)), low, high);
}

// The smallest and largest lane.
inline void lane_range16(__m512 v, float& smallest, float& largest) {
    const __m256 lo8 = _mm256_min_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
    const __m256 hi8 = _mm256_max_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
    __m128 lo4 = _mm_min_ps(_mm256_castps256_ps128(lo8), _mm256_extractf128_ps(lo8, 1));
    __m128 hi4 = _mm_max_ps(_mm256_castps256_ps128(hi8), _mm256_extractf128_ps(hi8, 1));
    lo4 = _mm_min_ps(lo4, _mm_shuffle_ps(lo4, lo4, _MM_SHUFFLE(1, 0, 3, 2)));
    hi4 = _mm_max_ps(hi4, _mm_shuffle_ps(hi4, hi4, _MM_SHUFFLE(1, 0, 3, 2)));
    largest = _mm_cvtss_f32(_mm_max_ss(hi4, _mm_shuffle_ps(hi4, hi4, _MM_SHUFFLE(2, 3, 0, 1))));
    smallest = _mm_cvtss_f32(_mm_min_ss(lo4, _mm_shuffle_ps(lo4, lo4, _MM_SHUFFLE(2, 3, 0, 1))));
}

// Result of the search for sixteen queries.
struct SearchLanes16 {
    __m512i label;          // the winner of every lane
    __m512 distance;        // its distance
    __m512 start_distance;  // the distance of the entry the lane started from
    __mmask16 ties;         // lanes whose winner only the walk's visiting order can settle
};

// How the hue term enters a scan: not at all (no lane has hue), through each entry's gate and the
// lanes' hue mask, or everywhere (every lane and every entry has hue).
enum class HueTerm { none, gated, full };

// The entry scan of search16 for one combination of terms, without alpha when every lane and every
// entry has the same alpha (that term is zero).
//
// Every lane begins at its start entry and its distance; an entry replaces the lane's best only when
// strictly closer, and `tie` records that a later entry equalled the current best. The start entry
// is measured like any other: its distance is the start distance to the bit, so it is never closer
// than the best, and where it equals the best no other entry has moved the lane yet, so the tie it
// marks is either cleared by a closer entry or ignored because the lane keeps its start. With unit
// lightness and chroma weights their products are skipped (1 x d is d). Clamping the dot product to
// -P..P is the range instruction's smaller magnitude with the dot product's sign: for P >= 0 it gives
// the clamp's value except a zero's sign, which P - X does not keep.
template <HueTerm Hue, bool Alpha, bool Unit>
struct Scan16 {
    const SearchTable& sorted;
    const QueryLanes16& q;
    __m512 wl, wc, wh, wa;
    __m512 low;         // smallest distance so far
    __m512i best;       // the entry reaching it first (the start entry until beaten)
    __mmask16 tie = 0;  // another entry reached it too

    Scan16(const SearchTable& table, const QueryLanes16& lanes, __m512i start_entry, __m512 start_distance,
           const SearchWeights& w)
        : sorted(table),
          q(lanes),
          wl(_mm512_set1_ps(w.lightness)),
          wc(_mm512_set1_ps(w.chroma)),
          wh(_mm512_set1_ps(2.0f * w.hue_squared)),
          wa(_mm512_set1_ps(w.alpha)),
          low(start_distance),
          best(start_entry) {}

    // Measures entry j, unless (with Prune) its lightness term alone exceeds the best distance in
    // every lane: such an entry can neither win nor tie, and the function returns true.
    template <bool Prune = true>
    bool visit(std::size_t j) {
        const __m512 pc = _mm512_set1_ps(sorted.chroma[j]);
        __m512 lightness = _mm512_sub_ps(q.L, _mm512_set1_ps(sorted.L[j]));
        if (!Unit) lightness = _mm512_mul_ps(wl, lightness);
        __m512 sum = _mm512_mul_ps(lightness, lightness);
        if (Prune && _mm512_cmp_ps_mask(sum, low, _CMP_GT_OQ) == 0xFFFF) return true;
        __m512 chroma = _mm512_sub_ps(q.chroma, pc);
        if (!Unit) chroma = _mm512_mul_ps(wc, chroma);
        sum = _mm512_add_ps(sum, _mm512_mul_ps(chroma, chroma));
        if (Hue != HueTerm::none) {
            const __m512 product = _mm512_mul_ps(pc, q.chroma);
            __m512 dot = _mm512_add_ps(_mm512_mul_ps(q.a, _mm512_set1_ps(sorted.a[j])),
                                       _mm512_mul_ps(q.b, _mm512_set1_ps(sorted.b[j])));
            dot = _mm512_range_ps(dot, product, 0x02);
            const __m512 hue = _mm512_mul_ps(_mm512_sub_ps(product, dot), wh);
            if (Hue == HueTerm::full) {
                sum = _mm512_add_ps(sum, hue);
            } else {
                std::uint32_t gate_bits;
                std::memcpy(&gate_bits, &sorted.hue_gate[j], sizeof gate_bits);
                const __mmask16 gate = gate_bits != 0 ? q.has_hue : static_cast<__mmask16>(0);
                sum = _mm512_add_ps(sum, _mm512_maskz_mov_ps(gate, hue));
            }
        }
        if (Alpha) {
            const __m512 alpha = _mm512_mul_ps(wa, _mm512_sub_ps(q.alpha, _mm512_set1_ps(sorted.alpha[j])));
            sum = _mm512_add_ps(sum, _mm512_mul_ps(alpha, alpha));
        }
        std::int32_t index;
        std::memcpy(&index, &sorted.index[j], sizeof index);
        const __mmask16 closer = _mm512_cmp_ps_mask(sum, low, _CMP_LT_OQ);
        const __mmask16 equal = _mm512_cmp_ps_mask(sum, low, _CMP_EQ_OQ);
        tie = static_cast<__mmask16>((tie & ~closer) | equal);
        low = _mm512_mask_blend_ps(closer, low, sum);
        best = _mm512_mask_blend_epi32(closer, best, _mm512_set1_epi32(index));
        return false;
    }

    // Every entry whose lightness lies within the lanes' lightness range, then outward in both
    // directions until the lightness term alone rules out the rest: beyond the range every lane's
    // lightness gap only grows.
    void run() {
        float darkest, lightest;
        lane_range16(q.L, darkest, lightest);
        const std::size_t n = sorted.size;
        std::size_t begin = 0;
        while (begin < n && sorted.L[begin] < darkest) ++begin;
        std::size_t end = begin;
        while (end < n && !(sorted.L[end] > lightest)) ++end;
        // Within the lanes' lightness range the check seldom skips an entry and its branch costs more
        // than measuring one; measuring an entry the walk would skip changes nothing.
        for (std::size_t j = begin; j < end; ++j) visit<false>(j);
        for (std::size_t j = end; j < n; ++j) {
            if (visit(j)) break;
        }
        for (std::size_t j = begin; j-- > 0;) {
            if (visit(j)) break;
        }
    }
};

template <HueTerm Hue, bool Alpha, bool Unit>
inline void run_scan16(const SearchTable& sorted, const QueryLanes16& q, __m512i start, __m512 start_distance,
                       const SearchWeights& w, __m512& low, __m512i& best, __mmask16& tie) {
    Scan16<Hue, Alpha, Unit> scan(sorted, q, start, start_distance, w);
    scan.run();
    low = scan.low;
    best = scan.best;
    tie = scan.tie;
}

template <HueTerm Hue>
inline void run_scan16(const SearchTable& sorted, const QueryLanes16& q, __m512i start, __m512 start_distance,
                       const SearchWeights& w, bool alpha, __m512& low, __m512i& best, __mmask16& tie) {
    const bool unit = w.lightness == 1.0f && w.chroma == 1.0f;
    if (alpha && unit) {
        run_scan16<Hue, true, true>(sorted, q, start, start_distance, w, low, best, tie);
    } else if (alpha) {
        run_scan16<Hue, true, false>(sorted, q, start, start_distance, w, low, best, tie);
    } else if (unit) {
        run_scan16<Hue, false, true>(sorted, q, start, start_distance, w, low, best, tie);
    } else {
        run_scan16<Hue, false, false>(sorted, q, start, start_distance, w, low, best, tie);
    }
}

// Sixteen queries against every entry: the start entry wins unless another is strictly closer; the
// first closest of the others wins unless a further entry tied it, which only the lightness walk's
// visiting order can settle: those lanes are flagged in `ties` and their label must be found by the
// walk. The same winners, distances and tied lanes as the eight-lane search, lane by lane.
// `all_hue` says every entry of the table has hue.
inline SearchLanes16 search16(const SearchTable& table, const SearchTable& sorted, const QueryLanes16& q,
                              __m512i previous, const SearchWeights& w, bool all_hue) {
    const std::size_t n = table.size;
    const __m512i start = _mm512_min_epu32(previous, _mm512_set1_epi32(static_cast<int>(n - 1)));
    // The start entry's distance, from its own colour picked into every lane, with every term.
    const __m512 pc = pick16(table.chroma, start, n);
    const __m512 lightness = _mm512_mul_ps(_mm512_set1_ps(w.lightness), _mm512_sub_ps(q.L, pick16(table.L, start, n)));
    __m512 start_distance = _mm512_mul_ps(lightness, lightness);
    const __m512 chroma = _mm512_mul_ps(_mm512_set1_ps(w.chroma), _mm512_sub_ps(q.chroma, pc));
    start_distance = _mm512_add_ps(start_distance, _mm512_mul_ps(chroma, chroma));
    {
        const __m512 product = _mm512_mul_ps(pc, q.chroma);
        __m512 dot =
            _mm512_add_ps(_mm512_mul_ps(q.a, pick16(table.a, start, n)), _mm512_mul_ps(q.b, pick16(table.b, start, n)));
        dot = _mm512_min_ps(_mm512_max_ps(dot, _mm512_xor_ps(product, _mm512_set1_ps(-0.0f))), product);
        const __m512 hue = _mm512_mul_ps(_mm512_sub_ps(product, dot), _mm512_set1_ps(2.0f * w.hue_squared));
        const __mmask16 gate = static_cast<__mmask16>(
            q.has_hue &
            _mm512_test_epi32_mask(_mm512_castps_si512(pick16(table.hue_gate, start, n)), _mm512_set1_epi32(-1)));
        start_distance = _mm512_add_ps(start_distance, _mm512_maskz_mov_ps(gate, hue));
    }
    {
        const __m512 alpha =
            _mm512_mul_ps(_mm512_set1_ps(w.alpha), _mm512_sub_ps(q.alpha, pick16(table.alpha, start, n)));
        start_distance = _mm512_add_ps(start_distance, _mm512_mul_ps(alpha, alpha));
    }

    const bool any_hue = q.has_hue != 0;
    const float alpha0 = _mm512_cvtss_f32(q.alpha);
    const bool uniform_alpha = _mm512_cmp_ps_mask(q.alpha, _mm512_set1_ps(alpha0), _CMP_EQ_OQ) == 0xFFFF;
    const bool with_alpha = !(uniform_alpha && table.uniform_alpha && table.alpha[0] == alpha0);
    __m512 smallest;
    __m512i winner;
    __mmask16 tied;
    if (!any_hue) {
        run_scan16<HueTerm::none>(sorted, q, start, start_distance, w, with_alpha, smallest, winner, tied);
    } else if (q.has_hue == 0xFFFF && all_hue) {
        run_scan16<HueTerm::full>(sorted, q, start, start_distance, w, with_alpha, smallest, winner, tied);
    } else {
        run_scan16<HueTerm::gated>(sorted, q, start, start_distance, w, with_alpha, smallest, winner, tied);
    }
    SearchLanes16 result;
    result.label = winner;
    result.distance = smallest;
    result.start_distance = start_distance;
    result.ties = static_cast<__mmask16>(tied & _mm512_cmpneq_epi32_mask(winner, start));
    return result;
}

}  // namespace
}  // namespace qvl::x86
