// The nearest-colour search for eight queries at once with AVX2, shared by the palette's learning
// step and label assignment. Included only by *_avx2.cpp kernel files; everything here is local to
// the including file.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "engine/engine_impl.hpp"
#include "engine/kernels.hpp"
#include "engine/x86/intrinsics.hpp"

namespace qvl::x86 {
namespace {

// hypot_float of four lanes: squares and sum in double, one square root, rounded to float.
inline __m128 hypot4(__m128 x, __m128 y) {
    const __m256d dx = _mm256_cvtps_pd(x);
    const __m256d dy = _mm256_cvtps_pd(y);
    const __m256d r = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)));
    const __m256d over = _mm256_cmp_pd(r, _mm256_set1_pd(3.4028234663852886e38), _CMP_GT_OQ);
    return _mm_blendv_ps(_mm256_cvtpd_ps(r), _mm_set1_ps(INFINITY), _mm256_cvtpd_ps(over));
}

// hypot_float of eight lanes.
inline __m256 hypot8(__m256 a, __m256 b) {
    const __m256 r = _mm256_set_m128(hypot4(_mm256_extractf128_ps(a, 1), _mm256_extractf128_ps(b, 1)),
                                     hypot4(_mm256_castps256_ps128(a), _mm256_castps256_ps128(b)));
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 infinite = _mm256_set1_ps(INFINITY);
    const __m256 any_infinite = _mm256_or_ps(_mm256_cmp_ps(_mm256_and_ps(a, magnitude), infinite, _CMP_EQ_OQ),
                                             _mm256_cmp_ps(_mm256_and_ps(b, magnitude), infinite, _CMP_EQ_OQ));
    return _mm256_blendv_ps(r, infinite, any_infinite);
}

// The eight query lanes of a batch, with what every distance evaluation needs of them.
struct QueryLanes {
    __m256 L, a, b, alpha, chroma, has_hue;
};

// Distances of eight queries to eight palette colours (one per lane, or one broadcast), with the
// single-precision steps of weighted_distance in its order. The hue term is added only where both
// chromas exceed the floor; adding a zero term leaves the sum unchanged. (P - X) * (2 w^2) equals
// ((P - X) * 2) * w^2 exactly, as doubling never rounds.
inline __m256 distance8(const QueryLanes& q, __m256 pL, __m256 pa, __m256 pb, __m256 pc, __m256 palpha, __m256 hue_mask,
                        bool with_hue, bool with_alpha, const SearchWeights& w) {
    const __m256 lightness = _mm256_mul_ps(_mm256_set1_ps(w.lightness), _mm256_sub_ps(q.L, pL));
    __m256 sum = _mm256_mul_ps(lightness, lightness);
    const __m256 chroma = _mm256_mul_ps(_mm256_set1_ps(w.chroma), _mm256_sub_ps(q.chroma, pc));
    sum = _mm256_add_ps(sum, _mm256_mul_ps(chroma, chroma));
    if (with_hue) {
        const __m256 product = _mm256_mul_ps(pc, q.chroma);
        __m256 dot = _mm256_add_ps(_mm256_mul_ps(q.a, pa), _mm256_mul_ps(q.b, pb));
        dot = _mm256_min_ps(_mm256_max_ps(dot, _mm256_xor_ps(product, _mm256_set1_ps(-0.0f))), product);
        const __m256 hue = _mm256_mul_ps(_mm256_sub_ps(product, dot), _mm256_set1_ps(2.0f * w.hue_squared));
        sum = _mm256_add_ps(sum, _mm256_and_ps(hue_mask, hue));
    }
    if (with_alpha) {
        const __m256 alpha = _mm256_mul_ps(_mm256_set1_ps(w.alpha), _mm256_sub_ps(q.alpha, palpha));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(alpha, alpha));
    }
    return sum;
}

// Eight queries from one array per channel.
inline QueryLanes load_queries(const float* L, const float* a, const float* b, const float* alpha) {
    QueryLanes q;
    q.L = _mm256_loadu_ps(L);
    q.a = _mm256_loadu_ps(a);
    q.b = _mm256_loadu_ps(b);
    q.alpha = _mm256_loadu_ps(alpha);
    q.chroma = hypot8(q.a, q.b);
    q.has_hue = _mm256_cmp_ps(q.chroma, _mm256_set1_ps(hue_chroma_floor), _CMP_GT_OQ);
    return q;
}

// Result of the search for eight queries.
struct SearchLanes {
    __m256i label;          // the winner of every lane
    __m256 distance;        // its distance
    __m256 start_distance;  // the distance of the entry the lane started from
    unsigned ties;          // lanes whose winner only the walk's visiting order can settle
};

// The entry scan of search8 for one combination of terms: without hue when no query lane has hue,
// without alpha when every lane and every entry has the same alpha (that term is zero). Entries
// without hue take the hue term through their gate, all-zero bits.
//
// Every lane begins at its start entry and its distance. An entry other than the start replaces the
// lane's best only when strictly closer; `tie` records that a later entry equalled the current best.
template <bool Hue, bool Alpha>
struct Scan8 {
    const SearchTable& sorted;
    const QueryLanes& q;
    __m256 start;  // the start entry of every lane, as 32-bit integers
    __m256 wl, wc, wh, wa;
    __m256 low;                        // smallest distance so far
    __m256 best;                       // the entry reaching it first (the start entry until beaten)
    __m256 tie = _mm256_setzero_ps();  // another entry reached it too

    Scan8(const SearchTable& table, const QueryLanes& lanes, __m256i start_entry, __m256 start_distance,
          const SearchWeights& w)
        : sorted(table),
          q(lanes),
          start(_mm256_castsi256_ps(start_entry)),
          wl(_mm256_set1_ps(w.lightness)),
          wc(_mm256_set1_ps(w.chroma)),
          wh(_mm256_set1_ps(2.0f * w.hue_squared)),
          wa(_mm256_set1_ps(w.alpha)),
          low(start_distance),
          best(start) {}

    // Measures entry j, unless its lightness term alone exceeds the best distance in every lane: such
    // an entry can neither win nor tie, and the function returns true without measuring further.
    bool visit(std::size_t j) {
        const __m256 pc = _mm256_broadcast_ss(&sorted.chroma[j]);
        const __m256 lightness = _mm256_mul_ps(wl, _mm256_sub_ps(q.L, _mm256_broadcast_ss(&sorted.L[j])));
        __m256 sum = _mm256_mul_ps(lightness, lightness);
        if (_mm256_movemask_ps(_mm256_cmp_ps(sum, low, _CMP_GT_OQ)) == 0xFF) return true;
        const __m256 chroma = _mm256_mul_ps(wc, _mm256_sub_ps(q.chroma, pc));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(chroma, chroma));
        if (Hue) {
            const __m256 product = _mm256_mul_ps(pc, q.chroma);
            __m256 dot = _mm256_add_ps(_mm256_mul_ps(q.a, _mm256_broadcast_ss(&sorted.a[j])),
                                       _mm256_mul_ps(q.b, _mm256_broadcast_ss(&sorted.b[j])));
            dot = _mm256_min_ps(_mm256_max_ps(dot, _mm256_xor_ps(product, _mm256_set1_ps(-0.0f))), product);
            const __m256 hue = _mm256_mul_ps(_mm256_sub_ps(product, dot), wh);
            const __m256 gate = _mm256_and_ps(q.has_hue, _mm256_broadcast_ss(&sorted.hue_gate[j]));
            sum = _mm256_add_ps(sum, _mm256_and_ps(gate, hue));
        }
        if (Alpha) {
            const __m256 alpha = _mm256_mul_ps(wa, _mm256_sub_ps(q.alpha, _mm256_broadcast_ss(&sorted.alpha[j])));
            sum = _mm256_add_ps(sum, _mm256_mul_ps(alpha, alpha));
        }
        const __m256 entry = _mm256_broadcast_ss(&sorted.index[j]);
        const __m256 other = _mm256_xor_ps(
            _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_castps_si256(entry), _mm256_castps_si256(start))),
            _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
        const __m256 closer = _mm256_and_ps(other, _mm256_cmp_ps(sum, low, _CMP_LT_OQ));
        const __m256 equal = _mm256_and_ps(other, _mm256_cmp_ps(sum, low, _CMP_EQ_OQ));
        tie = _mm256_or_ps(_mm256_andnot_ps(closer, tie), equal);
        low = _mm256_blendv_ps(low, sum, closer);
        best = _mm256_blendv_ps(best, entry, closer);
        return false;
    }

    // Every entry whose lightness lies within the lanes' lightness range, then outward in both
    // directions until the lightness term alone rules out the rest: beyond the range every lane's
    // lightness gap only grows.
    void run() {
        __m128 lo4 = _mm_min_ps(_mm256_castps256_ps128(q.L), _mm256_extractf128_ps(q.L, 1));
        __m128 hi4 = _mm_max_ps(_mm256_castps256_ps128(q.L), _mm256_extractf128_ps(q.L, 1));
        lo4 = _mm_min_ps(lo4, _mm_shuffle_ps(lo4, lo4, _MM_SHUFFLE(1, 0, 3, 2)));
        hi4 = _mm_max_ps(hi4, _mm_shuffle_ps(hi4, hi4, _MM_SHUFFLE(1, 0, 3, 2)));
        const float lightest = _mm_cvtss_f32(_mm_max_ss(hi4, _mm_shuffle_ps(hi4, hi4, _MM_SHUFFLE(2, 3, 0, 1))));
        const float darkest = _mm_cvtss_f32(_mm_min_ss(lo4, _mm_shuffle_ps(lo4, lo4, _MM_SHUFFLE(2, 3, 0, 1))));
        const std::size_t n = sorted.size;
        std::size_t begin = 0;
        while (begin < n && sorted.L[begin] < darkest) ++begin;
        std::size_t end = begin;
        while (end < n && !(sorted.L[end] > lightest)) ++end;
        for (std::size_t j = begin; j < end; ++j) visit(j);
        for (std::size_t j = end; j < n; ++j) {
            if (visit(j)) break;
        }
        for (std::size_t j = begin; j-- > 0;) {
            if (visit(j)) break;
        }
    }
};

// column[index] in every lane, for indices below n: tables of up to 32 entries are picked from
// registers, larger ones gathered.
inline __m256 pick8(const float* column, __m256i index, std::size_t n) {
    if (n > 32) return _mm256_i32gather_ps(column, index, 4);
    __m256 picked = _mm256_permutevar8x32_ps(_mm256_load_ps(column), index);
    for (std::size_t first = 8; first < n; first += 8) {
        const __m256 part = _mm256_permutevar8x32_ps(_mm256_load_ps(column + first), index);
        const __m256 inside =
            _mm256_castsi256_ps(_mm256_cmpgt_epi32(index, _mm256_set1_epi32(static_cast<int>(first) - 1)));
        picked = _mm256_blendv_ps(picked, part, inside);
    }
    return picked;
}

struct ScanResult8 {
    __m256 low, best, tie;
};

template <bool Hue, bool Alpha>
inline ScanResult8 run_scan8(const SearchTable& sorted, const QueryLanes& q, __m256i start, __m256 start_distance,
                             const SearchWeights& w) {
    Scan8<Hue, Alpha> scan(sorted, q, start, start_distance, w);
    scan.run();
    return ScanResult8{scan.low, scan.best, scan.tie};
}

// Eight queries against every entry: the start entry wins unless another is strictly closer; the
// first closest of the others wins unless a further entry tied it, which only the lightness walk's
// visiting order can settle: those lanes are flagged in `ties` and their label must be found by the
// walk.
inline SearchLanes search8(const SearchTable& table, const SearchTable& sorted, const QueryLanes& q, __m256i previous,
                           const SearchWeights& w) {
    const std::size_t n = table.size;
    const __m256i start = _mm256_min_epu32(previous, _mm256_set1_epi32(static_cast<int>(n - 1)));
    // The start entry's distance, from its own colour picked into every lane.
    const __m256 pc = pick8(table.chroma, start, n);
    const __m256 hue_mask = _mm256_and_ps(q.has_hue, pick8(table.hue_gate, start, n));
    const __m256 start_distance =
        distance8(q, pick8(table.L, start, n), pick8(table.a, start, n), pick8(table.b, start, n), pc,
                  pick8(table.alpha, start, n), hue_mask, true, true, w);

    const bool any_hue = _mm256_movemask_ps(q.has_hue) != 0;
    const float alpha0 = _mm256_cvtss_f32(q.alpha);
    const bool uniform_alpha = _mm256_movemask_ps(_mm256_cmp_ps(q.alpha, _mm256_set1_ps(alpha0), _CMP_EQ_OQ)) == 0xFF;
    const bool with_alpha = !(uniform_alpha && table.uniform_alpha && table.alpha[0] == alpha0);
    ScanResult8 found;
    if (any_hue && with_alpha) {
        found = run_scan8<true, true>(sorted, q, start, start_distance, w);
    } else if (any_hue) {
        found = run_scan8<true, false>(sorted, q, start, start_distance, w);
    } else if (with_alpha) {
        found = run_scan8<false, true>(sorted, q, start, start_distance, w);
    } else {
        found = run_scan8<false, false>(sorted, q, start, start_distance, w);
    }
    const __m256 smallest = found.low;
    const __m256 winner = found.best;
    const __m256 tied = found.tie;

    const __m256 moves = _mm256_xor_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_castps_si256(winner), start)),
                                       _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
    SearchLanes result;
    result.label = _mm256_castps_si256(winner);
    result.distance = smallest;
    result.start_distance = start_distance;
    result.ties = static_cast<unsigned>(_mm256_movemask_ps(_mm256_and_ps(moves, tied)));
    return result;
}

}  // namespace
}  // namespace qvl::x86
