// Palette tracking: seeding from the bifurcation runs, the learning step, the displayed colours, and
// the weighted colour distance with its warm-started nearest-colour search.
#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/engine_impl.hpp"

namespace qvl {

namespace {

// The bound of an evaluation that must run to the end.
constexpr float unbounded = FLT_MAX;
// Chroma at or below which a colour has no hue.
constexpr float hue_chroma_floor = 1e-8f;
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
    return weighted_distance(config, query, std::hypot(query.a, query.b), color, bound);
}

NearestColor Engine::Impl::nearest_color(const Lab& query, std::uint16_t previous) const {
    const std::size_t n = palette.size();
    const std::uint16_t start = static_cast<std::uint16_t>(std::min<std::size_t>(previous, n - 1));
    const float query_chroma = std::hypot(query.a, query.b);
    float best = weighted_distance(config, query, query_chroma, palette[start], unbounded);
    std::uint16_t label = start;

    const float wl = config.lightness_weight;
    const std::uint16_t* order = lightness_order.data();
    const auto first_not_darker =
        std::lower_bound(lightness_order.begin(), lightness_order.end(), query.L,
                         [this](std::uint16_t entry, float lightness) { return palette[entry].L < lightness; });
    // Positions hi.. (lighter side) and ..lo - 1 (darker side) are still to be visited.
    std::size_t hi = static_cast<std::size_t>(first_not_darker - lightness_order.begin());
    std::size_t lo = hi;

    for (;;) {
        // Walk outward from the query's lightness; when both sides are equally far, the darker goes first.
        std::uint16_t candidate;
        if (lo > 0 &&
            (hi == n || std::fabs(query.L - palette[order[lo - 1]].L) <= std::fabs(query.L - palette[order[hi]].L))) {
            candidate = order[--lo];
        } else if (hi < n) {
            candidate = order[hi++];
        } else {
            break;
        }
        const float gap = wl * std::fabs(query.L - palette[candidate].L);
        if (gap * gap >= best) break;  // every later candidate is at least as far in lightness
        if (candidate == start) continue;
        const float distance = weighted_distance(config, query, query_chroma, palette[candidate], best);
        if (distance < best) {
            best = distance;
            label = candidate;
        }
    }
    return NearestColor{label, best};
}

void Engine::Impl::update_palette() {
    fill_samples();
    if (samples.empty()) return;
    if (!palette_ready || palette.size() != config.colors) seed_palette(samples);

    // One learning step: every entry moves toward the weighted mean of the samples nearest to it.
    std::array<double, max_palette_size> weight_sum{};
    std::array<double, max_palette_size> lightness_sum{};
    std::array<double, max_palette_size> a_sum{};
    std::array<double, max_palette_size> b_sum{};
    std::array<double, max_palette_size> alpha_sum{};
    const std::size_t count = samples.size();
    for (std::size_t i = 0; i < count; ++i) {
        const Lab& sample = samples[i];
        const std::uint16_t j = nearest_color(sample, sample_labels[i]).label;
        sample_labels[i] = j;
        const double w = sample_weights[i];
        weight_sum[j] += w;
        lightness_sum[j] += static_cast<double>(sample.L) * w;
        a_sum[j] += static_cast<double>(sample.a) * w;
        b_sum[j] += static_cast<double>(sample.b) * w;
        alpha_sum[j] += static_cast<double>(sample.alpha) * w;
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
                const float sample_chroma = std::hypot(sample.a, sample.b);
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
