// The nearest-colour search for eight queries at once on processors with AVX2, shared by the
// palette's learning step and label assignment. Internal to the engine.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/engine_impl.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QVL_SEARCH_AVX2 1
#define QVL_SEARCH_AVX512 1
#define QVL_AVX512_TARGET __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,avx2")))
#endif

namespace qvl {
namespace {

// Chroma at or below which a colour has no hue.
constexpr float hue_chroma_floor = 1e-8f;

// The weights as the distance uses them (the hue weight squared).
struct SearchWeights {
    float lightness;
    float chroma;
    float hue_squared;
    float alpha;
};

#if defined(QVL_SEARCH_AVX2)
// hypot_float of four lanes: squares and sum in double, one square root, rounded to float.
__attribute__((target("avx2"))) inline __m128 hypot4(__m128 x, __m128 y) {
    const __m256d dx = _mm256_cvtps_pd(x);
    const __m256d dy = _mm256_cvtps_pd(y);
    const __m256d r = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)));
    const __m256d over = _mm256_cmp_pd(r, _mm256_set1_pd(3.4028234663852886e38), _CMP_GT_OQ);
    return _mm_blendv_ps(_mm256_cvtpd_ps(r), _mm_set1_ps(INFINITY), _mm256_cvtpd_ps(over));
}

// hypot_float of eight lanes.
__attribute__((target("avx2"))) inline __m256 hypot8(__m256 a, __m256 b) {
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
__attribute__((target("avx2"))) inline __m256 distance8(const QueryLanes& q, __m256 pL, __m256 pa, __m256 pb, __m256 pc,
                                                        __m256 palpha, __m256 hue_mask, bool with_hue, bool with_alpha,
                                                        const SearchWeights& w) {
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
__attribute__((target("avx2"))) inline QueryLanes load_queries_avx2(const float* L, const float* a, const float* b,
                                                                    const float* alpha) {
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

// The table ordered by ascending lightness (entries of equal lightness in index order), with each
// entry's own index kept in `index`.
inline void sort_by_lightness(const SearchTable& table, SearchTable& sorted) {
    const std::size_t n = table.size;
    std::size_t order[max_palette_size];
    for (std::size_t j = 0; j < n; ++j) {
        std::size_t at = j;
        while (at > 0 && table.L[j] < table.L[order[at - 1]]) {
            order[at] = order[at - 1];
            --at;
        }
        order[at] = j;
    }
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t j = order[k];
        sorted.L[k] = table.L[j];
        sorted.a[k] = table.a[j];
        sorted.b[k] = table.b[j];
        sorted.chroma[k] = table.chroma[j];
        sorted.alpha[k] = table.alpha[j];
        sorted.hue_gate[k] = table.hue_gate[j];
        sorted.index[k] = table.index[j];
    }
    sorted.uniform_alpha = table.uniform_alpha;
    sorted.size = n;
}

// The entry scan of search8_avx2 for one combination of terms: without hue when no query lane has
// hue, without alpha when every lane and every entry has the same alpha (that term is zero). Entries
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

    __attribute__((target("avx2"))) Scan8(const SearchTable& table, const QueryLanes& lanes, __m256i start_entry,
                                          __m256 start_distance, const SearchWeights& w)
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
    __attribute__((target("avx2"))) bool visit(std::size_t j) {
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
    __attribute__((target("avx2"))) void run() {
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
__attribute__((target("avx2"))) inline __m256 pick8(const float* column, __m256i index, std::size_t n) {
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
__attribute__((target("avx2"))) inline ScanResult8 run_scan8(const SearchTable& sorted, const QueryLanes& q,
                                                             __m256i start, __m256 start_distance,
                                                             const SearchWeights& w) {
    Scan8<Hue, Alpha> scan(sorted, q, start, start_distance, w);
    scan.run();
    return ScanResult8{scan.low, scan.best, scan.tie};
}

// Eight queries against every entry: the start entry wins unless another is strictly closer; the
// first closest of the others wins unless a further entry tied it, which only the lightness walk's
// visiting order can settle: those lanes are flagged in `ties` and their label must be found by the
// walk.
__attribute__((target("avx2"))) inline SearchLanes search8_avx2(const SearchTable& table, const SearchTable& sorted,
                                                                const QueryLanes& q, __m256i previous,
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
#endif

// GCC 12 takes the undefined upper lanes inside some AVX-512 intrinsics for uninitialised values.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
#if defined(QVL_SEARCH_AVX512)
// Whether the processor runs the sixteen-lane kernel below.
inline bool search16_supported() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}

// hypot_float of sixteen lanes, as hypot8: squares and sum in double, one square root, rounded to
// float; a result above the largest float and an infinite input give infinity.
QVL_AVX512_TARGET inline __m512 hypot16(__m512 a, __m512 b) {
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

// Sixteen query lanes, as QueryLanes.
struct QueryLanes16 {
    __m512 L, a, b, alpha, chroma;
    __mmask16 has_hue;
};

// column[index] in every lane, for indices below n.
QVL_AVX512_TARGET inline __m512 pick16(const float* c, __m512i index, std::size_t n) {
    if (n <= 16) return _mm512_permutexvar_ps(index, _mm512_loadu_ps(c));
    const __m512 low = _mm512_permutex2var_ps(_mm512_loadu_ps(c), index, _mm512_loadu_ps(c + 16));
    if (n <= 32) return low;
    const __m512 high = _mm512_permutex2var_ps(_mm512_loadu_ps(c + 32), index, _mm512_loadu_ps(c + 48));
    return _mm512_mask_blend_ps(_mm512_test_epi32_mask(index, _mm512_set1_epi32(32)), low, high);
}

// The smallest and largest lane.
QVL_AVX512_TARGET inline void lane_range16(__m512 v, float& smallest, float& largest) {
    const __m256 lo8 = _mm256_min_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
    const __m256 hi8 = _mm256_max_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
    __m128 lo4 = _mm_min_ps(_mm256_castps256_ps128(lo8), _mm256_extractf128_ps(lo8, 1));
    __m128 hi4 = _mm_max_ps(_mm256_castps256_ps128(hi8), _mm256_extractf128_ps(hi8, 1));
    lo4 = _mm_min_ps(lo4, _mm_shuffle_ps(lo4, lo4, _MM_SHUFFLE(1, 0, 3, 2)));
    hi4 = _mm_max_ps(hi4, _mm_shuffle_ps(hi4, hi4, _MM_SHUFFLE(1, 0, 3, 2)));
    largest = _mm_cvtss_f32(_mm_max_ss(hi4, _mm_shuffle_ps(hi4, hi4, _MM_SHUFFLE(2, 3, 0, 1))));
    smallest = _mm_cvtss_f32(_mm_min_ss(lo4, _mm_shuffle_ps(lo4, lo4, _MM_SHUFFLE(2, 3, 0, 1))));
}

// Result of the search for sixteen queries, as SearchLanes.
struct SearchLanes16 {
    __m512i label;
    __m512 distance;
    __m512 start_distance;
    __mmask16 ties;
};

// How the hue term enters a scan: not at all (no lane has hue), through each entry's gate and the
// lanes' hue mask, or everywhere (every lane and every entry has hue).
enum class HueTerm { none, gated, full };

// The entry scan of Scan8 over sixteen lanes, with the same arithmetic per lane. The start entry is
// measured like any other: its distance is the start distance to the bit, so it is never closer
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
    __m512 low;
    __m512i best;
    __mmask16 tie = 0;

    QVL_AVX512_TARGET Scan16(const SearchTable& table, const QueryLanes16& lanes, __m512i start_entry,
                             __m512 start_distance, const SearchWeights& w)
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
    QVL_AVX512_TARGET bool visit(std::size_t j) {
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

    QVL_AVX512_TARGET void run() {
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
QVL_AVX512_TARGET inline void run_scan16(const SearchTable& sorted, const QueryLanes16& q, __m512i start,
                                         __m512 start_distance, const SearchWeights& w, __m512& low, __m512i& best,
                                         __mmask16& tie) {
    Scan16<Hue, Alpha, Unit> scan(sorted, q, start, start_distance, w);
    scan.run();
    low = scan.low;
    best = scan.best;
    tie = scan.tie;
}

template <HueTerm Hue>
QVL_AVX512_TARGET inline void run_scan16(const SearchTable& sorted, const QueryLanes16& q, __m512i start,
                                         __m512 start_distance, const SearchWeights& w, bool alpha, __m512& low,
                                         __m512i& best, __mmask16& tie) {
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

// search8_avx2 for sixteen queries: the same winner, distances and tied lanes, lane by lane.
// `all_hue` says every entry of the table has hue.
QVL_AVX512_TARGET inline SearchLanes16 search16_avx512(const SearchTable& table, const SearchTable& sorted,
                                                       const QueryLanes16& q, __m512i previous, const SearchWeights& w,
                                                       bool all_hue) {
    const std::size_t n = table.size;
    const __m512i start = _mm512_min_epu32(previous, _mm512_set1_epi32(static_cast<int>(n - 1)));
    // The start entry's distance, with the steps of distance8.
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
#endif
#pragma GCC diagnostic pop

}  // namespace
}  // namespace qvl
