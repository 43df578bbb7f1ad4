// Palette tracking: seeding from the bifurcation runs, the learning step, the displayed colours, and
// the weighted colour distance with its warm-started nearest-colour search.
#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/engine_impl.hpp"
#include "engine/search_kernel.hpp"

namespace qvl {

namespace {

// The bound of an evaluation that must run to the end.
constexpr float unbounded = FLT_MAX;
// Most seed samples a reseed splits.
constexpr std::uint32_t max_seed_samples = 1536;

// Weighted colour distance with the query's chroma already known, so a search computes it once.
// Terms are added in the order lightness, chroma, hue, alpha; the partial sum is returned as soon as
// it reaches the bound.
inline float weighted_distance(const Config& config, const Lab& query, float query_chroma, const PaletteColor& color,
                               float bound) {
    const float color_chroma = color.chroma;
    const float lightness = config.lightness_weight * (query.L - color.L);
    float sum = lightness * lightness;
    if (sum >= bound) return sum;

    const float chroma = config.chroma_weight * (query_chroma - color_chroma);
    sum += chroma * chroma;
    if (sum >= bound) return sum;

    if (query_chroma > hue_chroma_floor && color_chroma > hue_chroma_floor) {
        // 2 (P - X) is the squared hue difference: the squared a-b distance less the squared chroma difference.
        const float product = color_chroma * query_chroma;
        float dot = query.a * color.a + query.b * color.b;
        dot = std::min(std::max(dot, -product), product);
        const float hue_weight = config.hue_weight;
        sum += (product - dot) * 2.0f * (hue_weight * hue_weight);
        if (sum >= bound) return sum;
    }

    const float alpha = config.alpha_weight * (query.alpha - color.alpha);
    sum += alpha * alpha;
    return sum;
}

// Index of the k-th seed sample of n samples split into d seed samples.
std::uint32_t seed_index(std::uint64_t k, std::uint64_t n, std::uint64_t d) {
    return static_cast<std::uint32_t>(k * n / d);
}

}  // namespace

float Engine::Impl::color_distance(const Lab& query, const PaletteColor& color, float bound) const {
    return weighted_distance(config, query, hypot_float(query.a, query.b), color, bound);
}

NearestColor Engine::Impl::nearest_color(const Lab& query, std::uint16_t previous) const {
    SearchTable table;
    build_search_table(table);
    const TableMatch match = nearest_in(table, query, previous);
    return NearestColor{match.label, match.distance};
}

void Engine::Impl::build_search_table(SearchTable& table) const {
    const std::size_t n = std::min(palette.size(), max_palette_size);
    table.size = n;
    for (std::size_t j = 0; j < n; ++j) {
        const PaletteColor& c = palette[j];
        table.L[j] = c.L;
        table.a[j] = c.a;
        table.b[j] = c.b;
        table.chroma[j] = c.chroma;
        table.alpha[j] = c.alpha;
        const std::uint32_t gate = c.chroma > hue_chroma_floor ? ~std::uint32_t{0} : 0;
        const std::uint32_t index = static_cast<std::uint32_t>(j);
        std::memcpy(&table.hue_gate[j], &gate, sizeof gate);
        std::memcpy(&table.index[j], &index, sizeof index);
    }
    table.uniform_alpha = n > 0;
    for (std::size_t j = 1; j < n; ++j) table.uniform_alpha = table.uniform_alpha && table.alpha[j] == table.alpha[0];
}

namespace {

// Whether the lightness walk from `lightness` visits entry x before entry y: nearer in lightness
// first; on equal gaps the darker side first; the darker side walks down the lightness order (lighter,
// then higher index first) and the lighter side walks up it (darker, then lower index first).
bool visited_before(const SearchTable& table, float lightness, std::size_t x, std::size_t y) {
    const float lx = table.L[x];
    const float ly = table.L[y];
    const float gx = std::fabs(lightness - lx);
    const float gy = std::fabs(lightness - ly);
    if (gx != gy) return gx < gy;
    const bool darker_x = lx < lightness;
    const bool darker_y = ly < lightness;
    if (darker_x != darker_y) return darker_x;
    if (lx != ly) return darker_x ? lx > ly : lx < ly;
    return darker_x ? x > y : x < y;
}

#if defined(__SSE2__)
// Distances of the query to every table entry, four at a time, with the single-precision steps of
// weighted_distance in its order; lanes past the table are infinite. Returns the smallest.
float measure_sse2(const SearchTable& table, const Lab& query, float query_chroma, const SearchWeights& w,
                   float* distance) {
    const std::size_t n = table.size;
    const __m128 qL = _mm_set1_ps(query.L);
    const __m128 qa = _mm_set1_ps(query.a);
    const __m128 qb = _mm_set1_ps(query.b);
    const __m128 qc = _mm_set1_ps(query_chroma);
    const __m128 qalpha = _mm_set1_ps(query.alpha);
    const __m128 wl = _mm_set1_ps(w.lightness);
    const __m128 wc = _mm_set1_ps(w.chroma);
    const __m128 wh2 = _mm_set1_ps(w.hue_squared);
    const __m128 wa = _mm_set1_ps(w.alpha);
    const __m128 two = _mm_set1_ps(2.0f);
    const __m128 floor = _mm_set1_ps(hue_chroma_floor);
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 infinite = _mm_set1_ps(INFINITY);
    const __m128 lane = _mm_set_ps(3.0f, 2.0f, 1.0f, 0.0f);
    const bool query_has_hue = query_chroma > hue_chroma_floor;
    __m128 smallest = infinite;
    for (std::size_t j = 0; j < n; j += 4) {
        const __m128 lightness = _mm_mul_ps(wl, _mm_sub_ps(qL, _mm_load_ps(&table.L[j])));
        __m128 sum = _mm_mul_ps(lightness, lightness);
        const __m128 pc = _mm_load_ps(&table.chroma[j]);
        const __m128 chroma = _mm_mul_ps(wc, _mm_sub_ps(qc, pc));
        sum = _mm_add_ps(sum, _mm_mul_ps(chroma, chroma));
        if (query_has_hue) {
            const __m128 product = _mm_mul_ps(pc, qc);
            __m128 dot = _mm_add_ps(_mm_mul_ps(qa, _mm_load_ps(&table.a[j])), _mm_mul_ps(qb, _mm_load_ps(&table.b[j])));
            dot = _mm_min_ps(_mm_max_ps(dot, _mm_xor_ps(product, sign)), product);
            const __m128 hue = _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(product, dot), two), wh2);
            sum = _mm_add_ps(sum, _mm_and_ps(_mm_cmpgt_ps(pc, floor), hue));
        }
        const __m128 alpha = _mm_mul_ps(wa, _mm_sub_ps(qalpha, _mm_load_ps(&table.alpha[j])));
        sum = _mm_add_ps(sum, _mm_mul_ps(alpha, alpha));
        if (j + 4 > n) {
            const __m128 inside =
                _mm_cmplt_ps(_mm_add_ps(lane, _mm_set1_ps(static_cast<float>(j))), _mm_set1_ps(static_cast<float>(n)));
            sum = _mm_or_ps(_mm_and_ps(inside, sum), _mm_andnot_ps(inside, infinite));
        }
        _mm_store_ps(&distance[j], sum);
        smallest = _mm_min_ps(smallest, sum);
    }
    smallest = _mm_min_ps(smallest, _mm_shuffle_ps(smallest, smallest, _MM_SHUFFLE(1, 0, 3, 2)));
    smallest = _mm_min_ps(smallest, _mm_shuffle_ps(smallest, smallest, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(smallest);
}
#endif

#if defined(QVL_SEARCH_AVX2)
// The same distances eight at a time, on processors that have AVX2; the arithmetic is identical
// (separate multiplies and adds, no fused steps).
__attribute__((target("avx2"))) float measure_avx2(const SearchTable& table, const Lab& query, float query_chroma,
                                                   const SearchWeights& w, float* distance) {
    const std::size_t n = table.size;
    const __m256 qL = _mm256_set1_ps(query.L);
    const __m256 qa = _mm256_set1_ps(query.a);
    const __m256 qb = _mm256_set1_ps(query.b);
    const __m256 qc = _mm256_set1_ps(query_chroma);
    const __m256 qalpha = _mm256_set1_ps(query.alpha);
    const __m256 wl = _mm256_set1_ps(w.lightness);
    const __m256 wc = _mm256_set1_ps(w.chroma);
    const __m256 wh2 = _mm256_set1_ps(w.hue_squared);
    const __m256 wa = _mm256_set1_ps(w.alpha);
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 floor = _mm256_set1_ps(hue_chroma_floor);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 infinite = _mm256_set1_ps(INFINITY);
    const __m256 lane = _mm256_set_ps(7.0f, 6.0f, 5.0f, 4.0f, 3.0f, 2.0f, 1.0f, 0.0f);
    const bool query_has_hue = query_chroma > hue_chroma_floor;
    __m256 smallest = infinite;
    for (std::size_t j = 0; j < n; j += 8) {
        const __m256 lightness = _mm256_mul_ps(wl, _mm256_sub_ps(qL, _mm256_load_ps(&table.L[j])));
        __m256 sum = _mm256_mul_ps(lightness, lightness);
        const __m256 pc = _mm256_load_ps(&table.chroma[j]);
        const __m256 chroma = _mm256_mul_ps(wc, _mm256_sub_ps(qc, pc));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(chroma, chroma));
        if (query_has_hue) {
            const __m256 product = _mm256_mul_ps(pc, qc);
            __m256 dot = _mm256_add_ps(_mm256_mul_ps(qa, _mm256_load_ps(&table.a[j])),
                                       _mm256_mul_ps(qb, _mm256_load_ps(&table.b[j])));
            dot = _mm256_min_ps(_mm256_max_ps(dot, _mm256_xor_ps(product, sign)), product);
            const __m256 hue = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(product, dot), two), wh2);
            sum = _mm256_add_ps(sum, _mm256_and_ps(_mm256_cmp_ps(pc, floor, _CMP_GT_OQ), hue));
        }
        const __m256 alpha = _mm256_mul_ps(wa, _mm256_sub_ps(qalpha, _mm256_load_ps(&table.alpha[j])));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(alpha, alpha));
        if (j + 8 > n) {
            const __m256 inside = _mm256_cmp_ps(_mm256_add_ps(lane, _mm256_set1_ps(static_cast<float>(j))),
                                                _mm256_set1_ps(static_cast<float>(n)), _CMP_LT_OQ);
            sum = _mm256_blendv_ps(infinite, sum, inside);
        }
        _mm256_store_ps(&distance[j], sum);
        smallest = _mm256_min_ps(smallest, sum);
    }
    __m128 half = _mm_min_ps(_mm256_castps256_ps128(smallest), _mm256_extractf128_ps(smallest, 1));
    half = _mm_min_ps(half, _mm_shuffle_ps(half, half, _MM_SHUFFLE(1, 0, 3, 2)));
    half = _mm_min_ps(half, _mm_shuffle_ps(half, half, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(half);
}
#endif

}  // namespace

// The walk's result is the entry of smallest distance, the start entry winning every tie and among
// the others the first one visited in lightness order. So the search measures the query against
// every entry at once and settles a tie between other entries by that visiting order. Each distance is computed with
// the same single-precision steps as weighted_distance, and an evaluation that the walk would stop early at its bound
// could never have won.
TableMatch Engine::Impl::nearest_in(const SearchTable& table, const Lab& query, std::uint16_t previous) const {
    const std::size_t n = table.size;
    if (n == 0) return TableMatch{};
    const std::uint16_t start = static_cast<std::uint16_t>(std::min<std::size_t>(previous, n - 1));
    const float query_chroma = hypot_float(query.a, query.b);
    alignas(32) float distance[max_palette_size];
    const SearchWeights weights{config.lightness_weight, config.chroma_weight, config.hue_weight * config.hue_weight,
                                config.alpha_weight};
#if defined(QVL_SEARCH_AVX2)
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    const bool wide = has_avx2 && vectors_allow(vector_avx2);
    const float best = wide ? measure_avx2(table, query, query_chroma, weights, distance)
                            : measure_sse2(table, query, query_chroma, weights, distance);
#elif defined(__SSE2__)
    const float best = measure_sse2(table, query, query_chroma, weights, distance);
#else
    float best = INFINITY;
    for (std::size_t j = 0; j < n; ++j) {
        const PaletteColor entry{table.L[j], table.a[j], table.b[j], table.chroma[j], table.alpha[j], {}};
        distance[j] = weighted_distance(config, query, query_chroma, entry, unbounded);
        best = distance[j] < best ? distance[j] : best;
    }
#endif
    const float start_distance = distance[start];
    if (!(best < start_distance)) return TableMatch{start, start_distance, start_distance};
    std::size_t winner = n;
#if defined(__SSE2__)
    const __m128 best_lanes = _mm_set1_ps(best);
    for (std::size_t j = 0; j < n; j += 4) {
        int hits = _mm_movemask_ps(_mm_cmpeq_ps(_mm_load_ps(&distance[j]), best_lanes));
        while (hits != 0) {
            const std::size_t k = j + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
            if (winner == n || visited_before(table, query.L, k, winner)) winner = k;
            hits &= hits - 1;
        }
    }
#else
    for (std::size_t j = 0; j < n; ++j) {
        if (distance[j] == best && (winner == n || visited_before(table, query.L, j, winner))) winner = j;
    }
#endif
    return TableMatch{static_cast<std::uint16_t>(winner), best, start_distance};
}

namespace {

#if defined(QVL_SEARCH_AVX512)
// GCC 12 takes the undefined upper lanes inside some AVX-512 intrinsics for uninitialised values.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
// batch8_avx2 for sixteen lanes.
QVL_AVX512_TARGET unsigned batch16_avx512(const SearchTable& table, const SearchTable& sorted, const QueryBatch& batch,
                                          std::size_t first, const SearchWeights& w, bool all_hue, BatchMatch& result) {
    QueryLanes16 q;
    q.L = _mm512_loadu_ps(&batch.L[first]);
    q.a = _mm512_loadu_ps(&batch.a[first]);
    q.b = _mm512_loadu_ps(&batch.b[first]);
    q.alpha = _mm512_loadu_ps(&batch.alpha[first]);
    q.chroma = hypot16(q.a, q.b);
    q.has_hue = _mm512_cmp_ps_mask(q.chroma, _mm512_set1_ps(hue_chroma_floor), _CMP_GT_OQ);
    const __m512i previous =
        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&batch.previous[first])));
    const SearchLanes16 found = search16_avx512(table, sorted, q, previous, w, all_hue);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&result.label[first]), _mm512_cvtepi32_epi16(found.label));
    _mm512_storeu_ps(&result.distance[first], found.distance);
    _mm512_storeu_ps(&result.start_distance[first], found.start_distance);
    return found.ties;
}
#pragma GCC diagnostic pop
#endif

#if defined(QVL_SEARCH_AVX2)
// One batch lane group: the kernel's result, with tied lanes settled by the walk's visiting order.
__attribute__((target("avx2"))) unsigned batch8_avx2(const SearchTable& table, const SearchTable& sorted,
                                                     const QueryBatch& batch, std::size_t first, const SearchWeights& w,
                                                     BatchMatch& result) {
    const SearchLanes found = search8_avx2(
        table, sorted, load_queries_avx2(&batch.L[first], &batch.a[first], &batch.b[first], &batch.alpha[first]),
        _mm256_cvtepu16_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(&batch.previous[first]))), w);
    const __m128i packed =
        _mm_packus_epi32(_mm256_castsi256_si128(found.label), _mm256_extracti128_si256(found.label, 1));
    _mm_store_si128(reinterpret_cast<__m128i*>(&result.label[first]), packed);
    _mm256_store_ps(&result.distance[first], found.distance);
    _mm256_store_ps(&result.start_distance[first], found.start_distance);
    return found.ties;
}
#endif

}  // namespace

void Engine::Impl::nearest_batch(const SearchTable& table, const SearchTable& sorted, QueryBatch& batch,
                                 BatchMatch& result) const {
    const std::size_t count = std::min(batch.size, QueryBatch::capacity);
    if (table.size == 0) {
        for (std::size_t i = 0; i < count; ++i) {
            result.label[i] = 0;
            result.distance[i] = 0.0f;
            result.start_distance[i] = 0.0f;
        }
        return;
    }
#if defined(QVL_SEARCH_AVX2)
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    if (has_avx2 && vectors_allow(vector_avx2)) {
        // Lanes past the batch repeat its first query; their results are never read.
        for (std::size_t i = count; i % 8 != 0; ++i) {
            batch.L[i] = batch.L[0];
            batch.a[i] = batch.a[0];
            batch.b[i] = batch.b[0];
            batch.alpha[i] = batch.alpha[0];
            batch.previous[i] = batch.previous[0];
        }
        const SearchWeights weights{config.lightness_weight, config.chroma_weight,
                                    config.hue_weight * config.hue_weight, config.alpha_weight};
        std::size_t first = 0;
#if defined(QVL_SEARCH_AVX512)
        static const bool has_avx512 = search16_supported();
        if (has_avx512 && vectors_allow(vector_avx512)) {
            bool all_hue = true;
            for (std::size_t j = 0; j < table.size; ++j) all_hue = all_hue && table.chroma[j] > hue_chroma_floor;
            for (std::size_t i = count; i % 16 != 0; ++i) {
                batch.L[i] = batch.L[0];
                batch.a[i] = batch.a[0];
                batch.b[i] = batch.b[0];
                batch.alpha[i] = batch.alpha[0];
                batch.previous[i] = batch.previous[0];
            }
            for (; first < count; first += 16) {
                unsigned ties = batch16_avx512(table, sorted, batch, first, weights, all_hue, result);
                while (ties != 0) {
                    const std::size_t i = first + static_cast<std::size_t>(__builtin_ctz(ties));
                    ties &= ties - 1;
                    if (i >= count) continue;
                    const TableMatch match =
                        nearest_in(table, Lab{batch.L[i], batch.a[i], batch.b[i], batch.alpha[i]}, batch.previous[i]);
                    result.label[i] = match.label;
                    result.distance[i] = match.distance;
                    result.start_distance[i] = match.start_distance;
                }
            }
        }
#endif
        for (; first < count; first += 8) {
            unsigned ties = batch8_avx2(table, sorted, batch, first, weights, result);
            while (ties != 0) {
                const std::size_t i = first + static_cast<std::size_t>(__builtin_ctz(ties));
                ties &= ties - 1;
                if (i >= count) continue;
                const TableMatch match =
                    nearest_in(table, Lab{batch.L[i], batch.a[i], batch.b[i], batch.alpha[i]}, batch.previous[i]);
                result.label[i] = match.label;
                result.distance[i] = match.distance;
                result.start_distance[i] = match.start_distance;
            }
        }
        return;
    }
#endif
    for (std::size_t i = 0; i < count; ++i) {
        const TableMatch match =
            nearest_in(table, Lab{batch.L[i], batch.a[i], batch.b[i], batch.alpha[i]}, batch.previous[i]);
        result.label[i] = match.label;
        result.distance[i] = match.distance;
        result.start_distance[i] = match.start_distance;
    }
}

void Engine::Impl::update_palette() {
    if (!reuse_samples) fill_samples();
    reuse_samples = false;
    if (samples.empty()) return;
    if (!palette_ready || palette.size() != config.colors) seed_palette(samples);

    // One learning step: every entry moves toward the weighted mean of the samples nearest to it.
    std::array<double, max_palette_size> weight_sum{};
    std::array<double, max_palette_size> lightness_sum{};
    std::array<double, max_palette_size> a_sum{};
    std::array<double, max_palette_size> b_sum{};
    std::array<double, max_palette_size> alpha_sum{};
    SearchTable table;
    build_search_table(table);
    SearchTable sorted;
    sort_by_lightness(table, sorted);
    QueryBatch batch;
    BatchMatch found;
    const std::size_t count = samples.size();
    for (std::size_t first = 0; first < count; first += QueryBatch::capacity) {
        batch.size = std::min(count - first, QueryBatch::capacity);
        for (std::size_t k = 0; k < batch.size; ++k) {
            const Lab& sample = samples[first + k];
            batch.L[k] = sample.L;
            batch.a[k] = sample.a;
            batch.b[k] = sample.b;
            batch.alpha[k] = sample.alpha;
            batch.previous[k] = sample_labels[first + k];
        }
        nearest_batch(table, sorted, batch, found);
        for (std::size_t k = 0; k < batch.size; ++k) {
            const std::size_t i = first + k;
            const Lab& sample = samples[i];
            const std::uint16_t j = found.label[k];
            sample_labels[i] = j;
            const double w = sample_weights[i];
            weight_sum[j] += w;
            lightness_sum[j] += static_cast<double>(sample.L) * w;
            a_sum[j] += static_cast<double>(sample.a) * w;
            b_sum[j] += static_cast<double>(sample.b) * w;
            alpha_sum[j] += static_cast<double>(sample.alpha) * w;
        }
    }

    const float rate = config.prior_learning_rate;
    const std::size_t n = palette_centers.size();
    for (std::size_t j = 0; j < n; ++j) {
        const double w = weight_sum[j];
        if (!(w > 0.0)) continue;
        const Lab mean{static_cast<float>(lightness_sum[j] / w), static_cast<float>(a_sum[j] / w),
                       static_cast<float>(b_sum[j] / w), static_cast<float>(alpha_sum[j] / w)};
        Lab& centre = palette_centers[j];
        Lab& parent = parent_centers[j];
        const Lab delta{(mean.L - centre.L) * rate, (mean.a - centre.a) * rate, (mean.b - centre.b) * rate,
                        (mean.alpha - centre.alpha) * rate};
        centre.L += delta.L;
        centre.a += delta.a;
        centre.b += delta.b;
        centre.alpha += delta.alpha;
        parent.L += delta.L;
        parent.a += delta.a;
        parent.b += delta.b;
        parent.alpha += delta.alpha;
    }
    refresh_palette();
}

void Engine::Impl::seed_palette(const std::vector<Lab>& palette_samples) {
    palette.clear();
    palette_centers.clear();
    parent_centers.clear();

    const std::uint64_t sample_count = palette_samples.size();
    const std::uint32_t seed_count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(sample_count, max_seed_samples));
    std::vector<Leaf> leaves = bifurcate(seed_count, false);
    if (leaves.empty()) return;
    const std::size_t m = leaves.size();

    if (config.family_priority > 0.0f && config.colors >= 4) {
        // Colour family: the family run's most distinct leaf replaces the standard entry whose loss hurts least.
        const std::vector<Leaf> family = bifurcate(seed_count, true);
        std::vector<PaletteColor> standard(m);
        for (std::size_t j = 0; j < m; ++j) standard[j] = make_color(leaves[j].mean);

        std::size_t chosen = 0;
        double best_score = -1.0;
        for (std::size_t i = 0; i < family.size(); ++i) {
            float gap = unbounded;
            for (const PaletteColor& color : standard)
                gap = std::min(gap, color_distance(family[i].mean, color, unbounded));
            double weight = 0.0;
            for (const std::uint32_t member : family[i].members) weight += static_cast<double>(sample_weights[member]);
            const double score = std::sqrt(weight / static_cast<double>(seed_count)) * static_cast<double>(gap);
            if (score > best_score) {
                best_score = score;
                chosen = i;
            }
        }
        const Lab family_mean = family[chosen].mean;
        const PaletteColor family_color = make_color(family_mean);

        // The distance of every seed sample to the family colour does not depend on the replaced entry.
        std::vector<float> family_distance(seed_count);
        for (std::uint32_t k = 0; k < seed_count; ++k) {
            const std::uint32_t s = seed_index(k, sample_count, seed_count);
            family_distance[k] = color_distance(palette_samples[s], family_color, unbounded);
        }
        std::size_t replaced = 0;
        double best_loss = DBL_MAX;
        for (std::size_t r = 0; r < m; ++r) {
            double loss = 0.0;
            for (std::uint32_t k = 0; k < seed_count; ++k) {
                const std::uint32_t s = seed_index(k, sample_count, seed_count);
                const Lab& sample = palette_samples[s];
                const float sample_chroma = hypot_float(sample.a, sample.b);
                float error = family_distance[k];
                for (std::size_t j = 0; j < m; ++j) {
                    if (j == r) continue;
                    error = std::min(error, weighted_distance(config, sample, sample_chroma, standard[j], error));
                }
                loss += static_cast<double>(sample_weights[s] * error);
            }
            if (loss < best_loss) {
                best_loss = loss;
                replaced = r;
            }
        }
        // Centre and parent coincide, so node separation never displaces the family colour.
        leaves[replaced].mean = family_mean;
        leaves[replaced].anchor = family_mean;
    }

    for (const Leaf& leaf : leaves) {
        palette_centers.push_back(leaf.mean);
        parent_centers.push_back(leaf.anchor);
    }
    // Fewer leaves than colours: entry k repeats leaf k mod m.
    for (std::size_t k = m; k < config.colors; ++k) {
        palette_centers.push_back(palette_centers[k % m]);
        parent_centers.push_back(parent_centers[k % m]);
    }
    refresh_palette();
    palette_ready = true;
}

void Engine::Impl::refresh_palette() {
    const std::size_t n = palette_centers.size();
    const float separation = config.node_separation;
    palette.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        const Lab& centre = palette_centers[j];
        const Lab& parent = parent_centers[j];
        const Lab shown{parent.L + (centre.L - parent.L) * separation, parent.a + (centre.a - parent.a) * separation,
                        parent.b + (centre.b - parent.b) * separation,
                        parent.alpha + (centre.alpha - parent.alpha) * separation};
        palette[j] = make_color(shown);
    }

    // Stable insertion sort by lightness: at most 64 entries, and no scratch allocation.
    lightness_order.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint16_t entry = static_cast<std::uint16_t>(j);
        const float lightness = palette[j].L;
        std::size_t at = j;
        while (at > 0 && lightness < palette[lightness_order[at - 1]].L) {
            lightness_order[at] = lightness_order[at - 1];
            --at;
        }
        lightness_order[at] = entry;
    }
}

}  // namespace qvl
