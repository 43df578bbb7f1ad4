// Palette bifurcation: repeated best two-way splits of the weighted seed samples.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "engine/engine_impl.hpp"

namespace qvl {

namespace {

using Feature = std::array<double, 4>;

// Weights below this count as this much wherever a mean is formed.
constexpr double weight_floor = 1e-15;
// Scatter and gains at or below this are no spread at all.
constexpr double scatter_floor = 1e-14;
// Power-iteration steps toward the principal axis.
constexpr int power_steps = 12;

// The explicit grouping fixes the order of summation. It matches the projections and
// squared_distance, so equal inputs give equal sums everywhere.
double squared_norm(const Feature& f) { return ((f[0] * f[0] + f[1] * f[1]) + f[2] * f[2]) + f[3] * f[3]; }

double squared_distance(const Feature& f, const Feature& m) {
    const double d0 = f[0] - m[0];
    const double d1 = f[1] - m[1];
    const double d2 = f[2] - m[2];
    const double d3 = f[3] - m[3];
    return ((d0 * d0 + d1 * d1) + d2 * d2) + d3 * d3;
}

// Weighted mean of the members' samples, all four components.
Lab weighted_mean(const std::vector<std::uint32_t>& members, const std::vector<Lab>& samples,
                  const std::vector<float>& weights) {
    // Sums are accumulated in double. The divisor is floored, so empty members or all-zero weights
    // give a zero Lab instead of a division by zero.
    double w_sum = 0.0, l_sum = 0.0, a_sum = 0.0, b_sum = 0.0, alpha_sum = 0.0;
    for (const std::uint32_t s : members) {
        const double w = weights[s];
        const Lab& c = samples[s];
        w_sum += w;
        l_sum += w * static_cast<double>(c.L);
        a_sum += w * static_cast<double>(c.a);
        b_sum += w * static_cast<double>(c.b);
        alpha_sum += w * static_cast<double>(c.alpha);
    }
    const double divisor = std::max(w_sum, weight_floor);
    return Lab{static_cast<float>(l_sum / divisor), static_cast<float>(a_sum / divisor),
               static_cast<float>(b_sum / divisor), static_cast<float>(alpha_sum / divisor)};
}

// Means of the two halves of an assignment (true = high half).
void half_means(const std::vector<Feature>& features, const std::vector<double>& weights,
                const std::vector<std::uint8_t>& high, Feature& low_mean, Feature& high_mean) {
    double w_low = 0.0, w_high = 0.0;
    Feature s_low{}, s_high{};
    for (std::size_t j = 0; j < features.size(); ++j) {
        const double w = weights[j];
        if (high[j]) {
            w_high += w;
            for (int c = 0; c < 4; ++c) s_high[c] += w * features[j][c];
        } else {
            w_low += w;
            for (int c = 0; c < 4; ++c) s_low[c] += w * features[j][c];
        }
    }
    // A half with no weight gets a zero mean instead of a NaN.
    w_low = std::max(w_low, weight_floor);
    w_high = std::max(w_high, weight_floor);
    for (int c = 0; c < 4; ++c) {
        low_mean[c] = s_low[c] / w_low;
        high_mean[c] = s_high[c] / w_high;
    }
}

}  // namespace

std::vector<Leaf> Engine::Impl::bifurcate(std::uint32_t seed_count, bool family) const {
    std::vector<Leaf> leaves;
    const std::uint64_t sample_count = samples.size();
    if (sample_count == 0 || seed_count == 0) return leaves;
    // d is the number of root members: every sample when there are no more samples than seeds.
    const std::uint64_t d = std::min<std::uint64_t>(seed_count, sample_count);

    Leaf root;
    root.members.resize(d);
    // The d members are spread evenly over the sample indices, computed in 64 bits so k *
    // sample_count cannot overflow. For 10 samples and 4 seeds, k * 10 / 4 gives 0, 2, 5, 7.
    for (std::uint64_t k = 0; k < d; ++k) root.members[k] = static_cast<std::uint32_t>(k * sample_count / d);
    root.mean = weighted_mean(root.members, samples, sample_weights);
    root.anchor = root.mean;
    root.split = propose_split(root.members, family);
    leaves.push_back(std::move(root));

    // Each round replaces one leaf by two, adding one. With config.colors of 1 or less, only the
    // root is returned.
    while (leaves.size() < config.colors) {
        // The leaf whose split removes the most scatter; the first of equal gains wins.
        std::size_t chosen = leaves.size();
        // best_gain starts at 0, so a proposal with a gain of 0 or less is never chosen.
        double best_gain = 0.0;
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            if (leaves[i].split.gain > best_gain) {
                best_gain = leaves[i].split.gain;
                chosen = i;
            }
        }
        // No leaf can be split any further, so fewer than config.colors leaves are returned.
        if (chosen == leaves.size()) break;

        // The parent is moved out before the erase, so its split's member lists pass to the
        // children without copying. Both children are appended at the end of the list.
        Leaf parent = std::move(leaves[chosen]);
        leaves.erase(leaves.begin() + static_cast<std::ptrdiff_t>(chosen));
        Leaf low;
        low.members = std::move(parent.split.low);
        low.mean = weighted_mean(low.members, samples, sample_weights);
        // The anchor of each child is the parent's mean; the root's anchor is its own mean.
        low.anchor = parent.mean;
        Leaf high;
        high.members = std::move(parent.split.high);
        high.mean = weighted_mean(high.members, samples, sample_weights);
        high.anchor = parent.mean;
        low.split = propose_split(low.members, false);
        high.split = propose_split(high.members, false);
        leaves.push_back(std::move(low));
        leaves.push_back(std::move(high));
    }
    return leaves;
}

SplitProposal Engine::Impl::propose_split(const std::vector<std::uint32_t>& members, bool family) const {
    SplitProposal result;
    const std::size_t n = members.size();
    const std::size_t min_leaf = config.minimum_leaf;
    // Each half needs at least min_leaf members. For example, with min_leaf 3, a leaf of 5 gets
    // the empty proposal.
    if (n < 2 * min_leaf) return result;

    // A family split favours hue and chroma over lightness.
    const float priority = config.family_priority;
    // The lightness multiplier divides the lightness scale, while the chroma and hue multipliers
    // scale theirs up. With priority 1, lightness features shrink by 2.85, chroma grows by 1.4 and
    // hue by 2.2.
    const float lightness_multiplier = family ? 1.0f + 1.85f * priority : 1.0f;
    const float chroma_multiplier = family ? 1.0f + 0.4f * priority : 1.0f;
    const float hue_multiplier = family ? 1.0f + 1.2f * priority : 1.0f;

    // Leaf statistics: weight, mean hue angle and mean chroma.
    std::vector<double> weights(n);
    std::vector<float> chromas(n);
    double w_total = 0.0, wa = 0.0, wb = 0.0, wc = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const Lab& s = samples[members[j]];
        const double w = sample_weights[members[j]];
        const float chroma = hypot_float(s.a, s.b);
        weights[j] = w;
        chromas[j] = chroma;
        w_total += w;
        wa += w * static_cast<double>(s.a);
        wb += w * static_cast<double>(s.b);
        wc += w * static_cast<double>(chroma);
    }
    const double w_floored = w_total < weight_floor ? weight_floor : w_total;
    // This is the direction of the weighted mean (a, b) vector, not an average of angles, so it
    // needs no division. With every a and b at zero it is 0.
    const double mean_hue = std::atan2(wb, wa);
    const double mean_chroma = wc / w_floored;

    // Features: lightness, chroma, hue arc about the mean hue, alpha.
    const float lightness_scale = config.lightness_weight / lightness_multiplier;
    const double chroma_scale = config.chroma_weight * chroma_multiplier;
    const double hue_scale = config.hue_weight * hue_multiplier;
    const float alpha_scale = config.alpha_weight;
    std::vector<Feature> features(n);
    Feature weighted_sum{};
    double weighted_square = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const Lab& s = samples[members[j]];
        const float chroma = chromas[j];
        const double hue_gap = static_cast<double>(std::atan2(s.b, s.a)) - mean_hue;
        // The gap is wrapped into [-pi, pi]. A hue of 3.0 against a mean of -3.0 gives a gap of
        // 6.0, which wraps to about -0.28.
        const double wrapped = std::atan2(std::sin(hue_gap), std::cos(hue_gap));
        Feature& f = features[j];
        f[0] = static_cast<double>(s.L * lightness_scale);
        f[1] = chroma_scale * static_cast<double>(chroma);
        // The angle is scaled by the geometric mean of the sample's chroma and the mean chroma, so
        // near-grey samples add little hue distance. The product is floored before the root.
        f[2] = std::sqrt(std::max(1e-8, static_cast<double>(chroma) * mean_chroma)) * hue_scale * wrapped;
        f[3] = static_cast<double>(s.alpha * alpha_scale);
        for (int c = 0; c < 4; ++c) weighted_sum[c] += weights[j] * f[c];
        // weighted_sum and weighted_square let the prefix scan form the high half's totals by
        // subtraction, without a second pass.
        weighted_square += weights[j] * squared_norm(f);
    }

    // Scatter about the feature mean.
    Feature mean;
    for (int c = 0; c < 4; ++c) mean[c] = weighted_sum[c] / w_floored;
    std::array<Feature, 4> scatter{};
    double total_scatter = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        Feature d;
        for (int c = 0; c < 4; ++c) d[c] = features[j][c] - mean[c];
        for (int k = 0; k < 4; ++k)
            for (int l = 0; l < 4; ++l) scatter[k][l] += weights[j] * d[k] * d[l];
        // total_scatter is the trace of the scatter matrix. It is the within-scatter that every
        // split's gain is measured against.
        total_scatter += weights[j] * squared_norm(d);
    }
    if (total_scatter <= scatter_floor) return result;

    // Principal axis by power iteration, starting on the lightness axis.
    Feature principal{1.0, 0.0, 0.0, 0.0};
    for (int step = 0; step < power_steps; ++step) {
        Feature u{};
        for (int k = 0; k < 4; ++k)
            u[k] = ((scatter[k][0] * principal[0] + scatter[k][1] * principal[1]) + scatter[k][2] * principal[2]) +
                   scatter[k][3] * principal[3];
        const double length = std::sqrt(squared_norm(u));
        // The product collapses when the start vector has no overlap with the spread. For example,
        // when lightness neither varies nor covaries, the first column is zero, and the principal
        // axis stays on lightness.
        if (length <= weight_floor) break;
        for (int k = 0; k < 4; ++k) principal[k] = u[k] / length;
    }

    // Along with the principal axis, each feature axis is tried on its own; the best gain over all
    // five is kept.
    const std::array<Feature, 5> axes{principal, Feature{1.0, 0.0, 0.0, 0.0}, Feature{0.0, 1.0, 0.0, 0.0},
                                      Feature{0.0, 0.0, 1.0, 0.0}, Feature{0.0, 0.0, 0.0, 1.0}};
    std::vector<double> projection(n);
    std::vector<std::uint32_t> order(n);
    std::vector<std::uint8_t> high(n);
    std::vector<std::uint8_t> next(n);
    const std::size_t refinement_passes = config.bifurcation_refinement;

    for (const Feature& axis : axes) {
        for (std::size_t j = 0; j < n; ++j) {
            const Feature& f = features[j];
            projection[j] = ((f[0] * axis[0] + f[1] * axis[1]) + f[2] * axis[2]) + f[3] * axis[3];
        }
        std::iota(order.begin(), order.end(), 0u);
        // The stable sort keeps equal projections in member order, so the same input always gives
        // the same cut.
        std::stable_sort(order.begin(), order.end(),
                         [&projection](std::uint32_t x, std::uint32_t y) { return projection[x] < projection[y]; });

        // Prefix scan for the cut with the smallest within-half squared error; the first minimum wins.
        double w_low = 0.0, q_low = 0.0;
        Feature f_low{};
        std::size_t cut = 0;
        double best_cost = 0.0;
        // k is the size of the low half. Stopping at n - min_leaf leaves at least min_leaf members
        // high; n >= 2 * min_leaf keeps the bound from wrapping. For n 10 and min_leaf 3, only k =
        // 3..7 pass the check below.
        for (std::size_t k = 1; k <= n - min_leaf; ++k) {
            const std::size_t added = order[k - 1];
            const double w = weights[added];
            w_low += w;
            for (int c = 0; c < 4; ++c) f_low[c] += w * features[added][c];
            q_low += w * squared_norm(features[added]);
            const double w_high = w_total - w_low;
            if (std::min(k, n - k) < min_leaf || !(w_low > weight_floor) || !(w_high > weight_floor)) continue;
            Feature f_high;
            for (int c = 0; c < 4; ++c) f_high[c] = weighted_sum[c] - f_low[c];
            const double cost =
                (q_low - squared_norm(f_low) / w_low) + ((weighted_square - q_low) - squared_norm(f_high) / w_high);
            // k starts at 1, so cut 0 only ever means that no cut has been accepted yet.
            if (cut == 0 || cost < best_cost) {
                best_cost = cost;
                cut = k;
            }
        }
        // Every cut on this axis leaves a half too small or too light, so the axis is skipped.
        if (cut == 0) continue;

        for (std::size_t k = 0; k < n; ++k) high[order[k]] = k >= cut ? 1 : 0;

        // Two-means refinement; a pass that leaves a half too small is dropped and ends it.
        Feature low_mean, high_mean;
        // pass advances only on an accepted change. The loop also ends when the assignment stops
        // changing. A member at equal distance from both means goes low.
        for (std::size_t pass = 0; pass < refinement_passes;) {
            half_means(features, weights, high, low_mean, high_mean);
            std::size_t high_count = 0;
            for (std::size_t j = 0; j < n; ++j) {
                next[j] = squared_distance(features[j], high_mean) < squared_distance(features[j], low_mean) ? 1 : 0;
                high_count += next[j];
            }
            if (high_count < min_leaf || n - high_count < min_leaf) break;
            if (next == high) break;
            high.swap(next);
            ++pass;
        }

        // The means are recomputed for the final assignment, because the last refinement pass may
        // have changed it.
        half_means(features, weights, high, low_mean, high_mean);
        double within = 0.0;
        for (std::size_t j = 0; j < n; ++j)
            within += weights[j] * squared_distance(features[j], high[j] ? high_mean : low_mean);
        const double gain = total_scatter - within;
        // A gain must beat the best so far by more than scatter_floor, so the earlier axis keeps
        // near-ties. This form of the test also rejects a NaN gain.
        if (!(gain > result.gain + scatter_floor)) continue;

        result.gain = gain;
        result.low.clear();
        result.high.clear();
        // Members keep their original order within each half.
        for (std::size_t j = 0; j < n; ++j) (high[j] ? result.high : result.low).push_back(members[j]);
    }
    return result;
}

}  // namespace qvl
