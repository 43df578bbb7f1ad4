// Palette samples: a stratified draw from the lattice, an optional edge-preserving structure filter,
// a local detail measure and weights that favour detail over sheer area.
#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/engine_impl.hpp"

namespace qvl {

namespace {

// Colour histogram: 16 lightness bins by 12 chroma bins by 24 hue bins.
constexpr std::size_t lightness_stride = 288;
constexpr std::size_t chroma_stride = 24;
constexpr std::size_t histogram_bins = 16 * lightness_stride;
constexpr float lightness_bin_scale = 15.999f;
constexpr float chroma_bin_scale = 11.999f;
constexpr float hue_bin_scale = 23.999f;
constexpr float chroma_bin_range = 0.4f;
// Below this chroma a sample has no hue bin of its own.
constexpr float hue_chroma_floor = 0.015f;
constexpr float pi = 3.1415927f;
constexpr float two_pi = 6.2831855f;
// A cell is opaque above this alpha; the structure filter never mixes opaque and clear cells.
constexpr float opaque_alpha = 4.0f / 255.0f;
constexpr float detail_floor = 1e-6f;
constexpr float max_detail_ratio = 4.0f;
constexpr float min_weight = 0.03f;
constexpr float max_weight = 30.0f;

// Truncates v clamped to 0..top; NaN falls into bin 0, so no index leaves its table.
std::size_t clamped_bin(float v, int top) {
    if (!(v > 0.0f)) return 0;
    if (v >= static_cast<float>(top)) return static_cast<std::size_t>(top);
    return static_cast<std::size_t>(v);
}

std::size_t histogram_bin(const Lab& sample) {
    const float chroma = hypot_float(sample.a, sample.b);
    const std::size_t lightness_bin = clamped_bin(sample.L * lightness_bin_scale, 15);
    const std::size_t chroma_bin = clamped_bin((chroma / chroma_bin_range) * chroma_bin_scale, 11);
    std::size_t hue_bin = 0;
    if (chroma >= hue_chroma_floor)
        hue_bin = clamped_bin(((std::atan2(sample.b, sample.a) + pi) / two_pi) * hue_bin_scale, 23);
    return lightness_bin * lightness_stride + chroma_bin * chroma_stride + hue_bin;
}

// Walks the sample cells (floor(i * total / n) + offset) mod total for i = 0, 1, ... with their
// coordinates, carrying quotient and remainder from one sample to the next instead of dividing.
class SampleWalk {
public:
    SampleWalk(std::uint32_t width, std::uint32_t height, std::uint64_t samples, std::uint64_t offset)
        : width_(width),
          height_(height),
          total_(std::uint64_t{width} * height),
          samples_(samples),
          step_(total_ / samples),
          extra_(total_ % samples),
          step_rows_(step_ / width),
          step_columns_(step_ % width),
          cell_(offset),
          x_(offset % width),
          y_(offset / width) {}

    std::uint64_t cell() const { return cell_; }
    std::uint32_t x() const { return static_cast<std::uint32_t>(x_); }
    std::uint32_t y() const { return static_cast<std::uint32_t>(y_); }

    void advance() {
        std::uint64_t carry = 0;
        remainder_ += extra_;
        if (remainder_ >= samples_) {
            remainder_ -= samples_;
            carry = 1;
        }
        cell_ += step_ + carry;
        x_ += step_columns_ + carry;
        y_ += step_rows_;
        if (x_ >= width_) {
            x_ -= width_;
            ++y_;
        }
        if (cell_ >= total_) {
            cell_ -= total_;
            y_ -= height_;
        }
    }

private:
    std::uint64_t width_;
    std::uint64_t height_;
    std::uint64_t total_;
    std::uint64_t samples_;
    std::uint64_t step_;
    std::uint64_t extra_;
    std::uint64_t step_rows_;
    std::uint64_t step_columns_;
    std::uint64_t remainder_ = 0;
    std::uint64_t cell_;
    std::uint64_t x_;
    std::uint64_t y_;
};

float abs_gap(float x, float y) { return std::fabs(x - y); }

}  // namespace

void Engine::Impl::fill_samples() {
    const std::uint64_t total = static_cast<std::uint64_t>(lattice_width) * lattice_height;
    const std::uint64_t n = std::min<std::uint64_t>(config.palette_samples, total);
    samples.resize(n);
    sample_detail.resize(n);
    sample_weights.resize(n);
    sample_labels.resize(n);
    sample_bins.resize(n);
    if (n == 0) return;

    const std::uint32_t lw = lattice_width;
    const std::uint32_t lh = lattice_height;
    const std::uint64_t offset = mix64((static_cast<std::uint64_t>(lw) << 32) | lh) % total;
    const int radius = static_cast<int>(config.structure_radius);
    const float threshold = config.structure_threshold;
    const bool filtered = radius > 0 && threshold > 0.0f;

    // Structure filter factors; a threshold so small that its square vanishes keeps the range factor finite.
    const float sigma = std::max(0.5f, 0.65f * static_cast<float>(radius));
    const float spatial_factor = 0.5f / (sigma * sigma);
    float range_factor = filtered ? 0.5f / (threshold * threshold) : 0.0f;
    if (!(range_factor <= FLT_MAX)) range_factor = FLT_MAX;
    std::array<float, 81> spatial{};
    if (filtered) {
        std::size_t at = 0;
        for (int dy = -radius; dy <= radius; ++dy)
            for (int dx = -radius; dx <= radius; ++dx)
                spatial[at++] = static_cast<float>(dx * dx + dy * dy) * spatial_factor;
    }

    const std::int64_t last_x = static_cast<std::int64_t>(lw) - 1;
    const std::int64_t last_y = static_cast<std::int64_t>(lh) - 1;
    SampleWalk walk(lw, lh, n, offset);
    for (std::uint64_t i = 0; i < n; ++i, walk.advance()) {
        const std::uint64_t cell = walk.cell();
        const std::uint32_t x = walk.x();
        const std::uint32_t y = walk.y();
        const Lab& c = lattice[cell];
        const Lab& right = lattice[cell - x + std::min<std::uint32_t>(x + 1, lw - 1)];
        const Lab& down = lattice[static_cast<std::uint64_t>(std::min<std::uint32_t>(y + 1, lh - 1)) * lw + x];

        if (!filtered) {
            samples[i] = c;
        } else {
            // Bilateral mean of the window; edge cells repeat where it reaches past the lattice.
            // First the exponents and members of the window, then the weights in one tight loop.
            const bool opaque = c.alpha > opaque_alpha;
            std::array<float, 81> exponents;
            std::array<const Lab*, 81> members;
            std::size_t count = 0;
            std::size_t at = 0;
            for (int dy = -radius; dy <= radius; ++dy) {
                const std::int64_t ny = std::min(std::max<std::int64_t>(static_cast<std::int64_t>(y) + dy, 0), last_y);
                const Lab* row = lattice.data() + static_cast<std::uint64_t>(ny) * lw;
                for (int dx = -radius; dx <= radius; ++dx, ++at) {
                    const std::int64_t nx =
                        std::min(std::max<std::int64_t>(static_cast<std::int64_t>(x) + dx, 0), last_x);
                    const Lab& nb = row[nx];
                    if ((nb.alpha > opaque_alpha) != opaque) continue;
                    const float dl = nb.L - c.L;
                    const float da = nb.a - c.a;
                    const float db = nb.b - c.b;
                    exponents[count] = -spatial[at] - ((dl * dl + da * da) + db * db) * range_factor;
                    members[count++] = &nb;
                }
            }
            for (std::size_t k = 0; k < count; ++k) exponents[k] = std::exp(exponents[k]);
            double w_sum = 0.0, l_sum = 0.0, a_sum = 0.0, b_sum = 0.0, alpha_sum = 0.0;
            for (std::size_t k = 0; k < count; ++k) {
                const double wd = exponents[k];
                const Lab& nb = *members[k];
                w_sum += wd;
                l_sum += wd * static_cast<double>(nb.L);
                a_sum += wd * static_cast<double>(nb.a);
                b_sum += wd * static_cast<double>(nb.b);
                alpha_sum += wd * static_cast<double>(nb.alpha);
            }
            const double divisor = std::max(w_sum, 1e-15);
            samples[i] = Lab{static_cast<float>(l_sum / divisor), static_cast<float>(a_sum / divisor),
                             static_cast<float>(b_sum / divisor), static_cast<float>(alpha_sum / divisor)};
        }

        // Detail comes from the raw cells, never from the filtered value.
        sample_detail[i] =
            (abs_gap(c.L, right.L) + abs_gap(c.L, down.L)) +
            0.5f * (((abs_gap(c.a, right.a) + abs_gap(c.b, right.b)) + abs_gap(c.a, down.a)) + abs_gap(c.b, down.b));
    }

    std::array<std::uint32_t, histogram_bins> histogram{};
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::size_t bin = histogram_bin(samples[i]);
        sample_bins[i] = static_cast<std::uint16_t>(bin);
        ++histogram[bin];
    }

    // Detail normaliser: the value of rank (9n - 9) / 10.
    detail_ranks.assign(sample_detail.begin(), sample_detail.end());
    const std::uint64_t rank = (9 * n - 9) / 10;
    std::nth_element(detail_ranks.begin(), detail_ranks.begin() + static_cast<std::ptrdiff_t>(rank),
                     detail_ranks.end());
    const float normaliser = std::max(detail_ranks[rank], detail_floor);

    // Population factor of each bin, computed once per populated bin.
    std::array<float, histogram_bins> population{};
    const float exponent = config.population_exponent - 1.0f;
    const float priority = config.detail_priority;
    double weight_sum = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::size_t bin = sample_bins[i];
        if (population[bin] == 0.0f) population[bin] = std::pow(static_cast<float>(histogram[bin]), exponent);
        const float ratio = std::min(std::max(sample_detail[i] / normaliser, 0.0f), max_detail_ratio);
        const float w = (ratio * priority + 1.0f) * population[bin];
        sample_weights[i] = w;
        weight_sum += static_cast<double>(w);
    }
    const float scale = static_cast<float>(static_cast<double>(n) / std::max(weight_sum, 1e-12));
    for (float& w : sample_weights) w = std::min(std::max(w * scale, min_weight), max_weight);
}

}  // namespace qvl
