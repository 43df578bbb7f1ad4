// Palette tracking: seeding from the bifurcation runs, the learning step, the displayed colours, and
// the weighted colour distance with its warm-started nearest-colour search.
#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/engine_impl.hpp"
#include "engine/kernels.hpp"

namespace qvl {

namespace {

// The bound of an evaluation that must run to the end.
constexpr float unbounded = FLT_MAX;
// Most seed samples a reseed splits.
constexpr std::uint32_t max_seed_samples = 1536;

SearchWeights search_weights(const Config& config) {
    return SearchWeights{config.lightness_weight, config.chroma_weight, config.hue_weight * config.hue_weight,
                         config.alpha_weight};
}

// Weighted colour distance with the query's chroma already known, so a search computes it once.
// Terms are added in the order lightness, chroma, hue, alpha; the partial sum is returned as soon as
// it reaches the bound.
inline float weighted_distance(const SearchWeights& w, const Lab& query, float query_chroma, const PaletteColor& color,
                               float bound) {
    const float color_chroma = color.chroma;
    const float lightness = w.lightness * (query.L - color.L);
    float sum = lightness * lightness;
    if (sum >= bound) return sum;

    const float chroma = w.chroma * (query_chroma - color_chroma);
    sum += chroma * chroma;
    if (sum >= bound) return sum;

    if (query_chroma > hue_chroma_floor && color_chroma > hue_chroma_floor) {
        // 2 (P - X) is the squared hue difference: the squared a-b distance less the squared chroma difference.
        const float product = color_chroma * query_chroma;
        float dot = query.a * color.a + query.b * color.b;
        dot = std::min(std::max(dot, -product), product);
        sum += (product - dot) * 2.0f * w.hue_squared;
        if (sum >= bound) return sum;
    }

    const float alpha = w.alpha * (query.alpha - color.alpha);
    sum += alpha * alpha;
    return sum;
}

// Index of the k-th seed sample of n samples split into d seed samples.
std::uint32_t seed_index(std::uint64_t k, std::uint64_t n, std::uint64_t d) {
    return static_cast<std::uint32_t>(k * n / d);
}

}  // namespace

float Engine::Impl::color_distance(const Lab& query, const PaletteColor& color, float bound) const {
    return weighted_distance(search_weights(config), query, hypot_float(query.a, query.b), color, bound);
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

void sort_by_lightness(const SearchTable& table, SearchTable& sorted) {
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

// The distances one entry at a time, each evaluation running to the end.
float measure_distances(const SearchTable& table, const Lab& query, float query_chroma, const SearchWeights& w,
                        float* distance) {
    float best = INFINITY;
    for (std::size_t j = 0; j < table.size; ++j) {
        const PaletteColor entry{table.L[j], table.a[j], table.b[j], table.chroma[j], table.alpha[j], {}};
        distance[j] = weighted_distance(w, query, query_chroma, entry, unbounded);
        best = distance[j] < best ? distance[j] : best;
    }
    return best;
}

// Every entry compared, the results gathered as bits.
std::uint64_t entries_at_distance(const float* distance, std::size_t n, float value) {
    std::uint64_t entries = 0;
    for (std::size_t j = 0; j < n; ++j) entries |= std::uint64_t{distance[j] == value} << j;
    return entries;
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

// The walk's result is the entry of smallest distance, the start entry winning every tie and among
// the others the first one visited in lightness order. So the search measures the query against
// every entry at once and settles a tie between other entries by that visiting order. Each distance
// is computed with the same single-precision steps as weighted_distance, and an evaluation that the
// walk would stop early at its bound could never have won.
TableMatch nearest_entry(const PaletteKernels& k, const SearchTable& table, const SearchWeights& w, const Lab& query,
                         std::uint16_t previous) {
    const std::size_t n = table.size;
    if (n == 0) return TableMatch{};
    const std::uint16_t start = static_cast<std::uint16_t>(std::min<std::size_t>(previous, n - 1));
    alignas(32) float distance[max_palette_size];
    const float best = k.measure(table, query, hypot_float(query.a, query.b), w, distance);
    const float start_distance = distance[start];
    if (!(best < start_distance)) return TableMatch{start, start_distance, start_distance};
    std::size_t winner = n;
    for (std::uint64_t nearest = k.entries_at_distance(distance, n, best); nearest != 0; nearest &= nearest - 1) {
        const std::size_t j = static_cast<std::size_t>(__builtin_ctzll(nearest));
        if (winner == n || visited_before(table, query.L, j, winner)) winner = j;
    }
    return TableMatch{static_cast<std::uint16_t>(winner), best, start_distance};
}

}  // namespace

TableMatch Engine::Impl::nearest_in(const SearchTable& table, const Lab& query, std::uint16_t previous) const {
    return nearest_entry(kernels().palette, table, search_weights(config), query, previous);
}

// The batch kernel settles every query it can; the rest, and without a kernel every query, take the
// one-query search.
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
    const PaletteKernels& k = kernels().palette;
    const SearchWeights weights = search_weights(config);
    std::uint64_t one_by_one = count < 64 ? (std::uint64_t{1} << count) - 1 : ~std::uint64_t{0};
    if (k.search_batch != nullptr) one_by_one = k.search_batch(table, sorted, batch, count, weights, result);
    for (; one_by_one != 0; one_by_one &= one_by_one - 1) {
        const std::size_t i = static_cast<std::size_t>(__builtin_ctzll(one_by_one));
        const TableMatch match = nearest_entry(
            k, table, weights, Lab{batch.L[i], batch.a[i], batch.b[i], batch.alpha[i]}, batch.previous[i]);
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
        const SearchWeights weights = search_weights(config);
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
                    error = std::min(error, weighted_distance(weights, sample, sample_chroma, standard[j], error));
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
