// Palette samples: a stratified draw from the lattice, an optional edge-preserving structure filter,
// a local detail measure and weights that favour detail over sheer area.
#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/engine_impl.hpp"
#include "engine/kernels.hpp"

namespace qvl {

using namespace colour_bins;

namespace {

constexpr std::size_t histogram_size = 16 * lightness_stride;
constexpr float detail_floor = 1e-6f;
constexpr float max_detail_ratio = 4.0f;
constexpr float min_weight = 0.03f;
constexpr float max_weight = 30.0f;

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

}  // namespace

// The structure filter of one sample: per window cell (edge cells repeat where the window reaches
// past the lattice) the exponent of its bilateral weight, its channels and whether it takes part.
void collect_windows(const StructureFilter& filter, const std::int64_t* x, const std::int64_t* y, WindowBatch& batch) {
    const int r = filter.radius;
    const auto clamped = [](std::int64_t v, std::int64_t last) { return std::min(std::max<std::int64_t>(v, 0), last); };
    const Lab& centre = filter.lattice[y[0] * filter.width + x[0]];
    const bool centre_opaque = centre.alpha > StructureFilter::opaque_alpha;
    std::size_t k = 0;
    for (int dy = -r; dy <= r; ++dy) {
        const Lab* row = filter.lattice + clamped(y[0] + dy, filter.height - 1) * filter.width;
        for (int dx = -r; dx <= r; ++dx, ++k) {
            const Lab& cell = row[clamped(x[0] + dx, filter.width - 1)];
            const float dl = cell.L - centre.L;
            const float da = cell.a - centre.a;
            const float db = cell.b - centre.b;
            const float distance = (dl * dl + da * da) + db * db;
            batch.weight[k] = filter.spatial[k] - distance * filter.range_factor;
            batch.L[k] = cell.L;
            batch.a[k] = cell.a;
            batch.b[k] = cell.b;
            batch.alpha[k] = cell.alpha;
            batch.member[k] = (cell.alpha > StructureFilter::opaque_alpha) == centre_opaque ? ~0u : 0u;
        }
    }
}

void exponentials(float* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) values[i] = std::exp(values[i]);
}

// The bilateral mean of one sample from its exponentials: double-precision sums over the cells that
// take part, in window order. A sum below least_weight_sum divides by that instead; NaN stays NaN.
void weighted_means(const StructureFilter& filter, const WindowBatch& batch, Lab* means) {
    double w_sum = 0.0, l_sum = 0.0, a_sum = 0.0, b_sum = 0.0, alpha_sum = 0.0;
    for (std::size_t k = 0; k < filter.cells; ++k) {
        if (batch.member[k] == 0) continue;
        const double w = batch.weight[k];
        w_sum += w;
        l_sum += w * static_cast<double>(batch.L[k]);
        a_sum += w * static_cast<double>(batch.a[k]);
        b_sum += w * static_cast<double>(batch.b[k]);
        alpha_sum += w * static_cast<double>(batch.alpha[k]);
    }
    const double divisor = StructureFilter::least_weight_sum > w_sum ? StructureFilter::least_weight_sum : w_sum;
    means[0] = Lab{static_cast<float>(l_sum / divisor), static_cast<float>(a_sum / divisor),
                   static_cast<float>(b_sum / divisor), static_cast<float>(alpha_sum / divisor)};
}

namespace {

// One batch through the structure filter: windows, exponentials, means. Only the first `used`
// lanes are stored.
void filter_batch(const PaletteSampleKernels& k, const StructureFilter& filter, const std::int64_t* x,
                  const std::int64_t* y, WindowBatch& batch, std::size_t used, Lab* out) {
    k.collect_windows(filter, x, y, batch);
    k.exponentials(batch.weight, filter.cells * k.lanes);
    Lab means[WindowBatch::max_lanes];
    k.weighted_means(filter, batch, means);
    for (std::size_t lane = 0; lane < used; ++lane) out[lane] = means[lane];
}

// Detail of one channel between neighbouring cells.
float abs_gap(float x, float y) { return std::fabs(x - y); }

// Truncates v clamped to 0..top; NaN falls into bin 0, so no index leaves its table.
std::size_t clamped_bin(float v, int top) {
    if (!(v > 0.0f)) return 0;
    if (v >= static_cast<float>(top)) return static_cast<std::size_t>(top);
    return static_cast<std::size_t>(v);
}

// The hue bin is the angle atan2(b, a) scaled to 0..23.999. A double-precision estimate of that
// position, good to about 1e-7, settles the bin away from the bin boundaries; only positions within
// hue_boundary_margin of one are measured with the library's angle, which then decides.
std::size_t library_hue_bin(float a, float b) {
    constexpr float pi = 3.1415927f;
    constexpr float two_pi = 6.2831855f;
    return clamped_bin(((std::atan2(b, a) + pi) / two_pi) * hue_bin_scale, 23);
}

std::size_t hue_bin(float a, float b) {
    if (!std::isfinite(a) || !std::isfinite(b)) return library_hue_bin(a, b);
    // Angle in the first octant from atan of the smaller over the larger magnitude.
    const double ax = std::fabs(static_cast<double>(a));
    const double ay = std::fabs(static_cast<double>(b));
    const double z = std::min(ax, ay) / std::max(ax, ay);
    const bool reduced = z > tan_pi_12;
    const double u = reduced ? (z - inv_sqrt3) / (1.0 + z * inv_sqrt3) : z;
    const double u2 = u * u;
    double angle = u * (1.0 - u2 * (1.0 / 3.0 - u2 * (1.0 / 5.0 - u2 * (1.0 / 7.0 - u2 * (1.0 / 9.0)))));
    if (reduced) angle += pi_6;
    if (ay > ax) angle = pi_2 - angle;
    if (a < 0.0f) angle = pi_d - angle;
    if (std::signbit(b)) angle = -angle;
    const double position = (angle + pi_d) / (2.0 * pi_d) * static_cast<double>(hue_bin_scale);
    const double boundary = std::floor(position + 0.5);
    if (boundary >= 1.0 && boundary <= 23.0 && std::fabs(position - boundary) <= hue_boundary_margin)
        return library_hue_bin(a, b);
    if (position < 1.0) return 0;
    if (position >= 23.0) return 23;
    return static_cast<std::size_t>(position);
}

}  // namespace

std::uint16_t histogram_bin(const Lab& sample) {
    const float chroma = hypot_float(sample.a, sample.b);
    const std::size_t lightness_bin = clamped_bin(sample.L * lightness_bin_scale, 15);
    const std::size_t chroma_bin = clamped_bin((chroma / chroma_bin_range) * chroma_bin_scale, 11);
    const std::size_t hue = chroma >= colour_bins::hue_chroma_floor ? hue_bin(sample.a, sample.b) : 0;
    return static_cast<std::uint16_t>(lightness_bin * lightness_stride + chroma_bin * chroma_stride + hue);
}

void histogram_bins(const Lab* samples, std::size_t n, std::uint16_t* bins) {
    for (std::size_t i = 0; i < n; ++i) bins[i] = histogram_bin(samples[i]);
}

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
    StructureFilter filter;
    if (filtered) {
        const float sigma = std::max(0.5f, 0.65f * static_cast<float>(radius));
        const float spatial_factor = 0.5f / (sigma * sigma);
        float range_factor = 0.5f / (threshold * threshold);
        if (!(range_factor <= FLT_MAX)) range_factor = FLT_MAX;
        filter.lattice = lattice.data();
        filter.width = lw;
        filter.height = lh;
        filter.radius = radius;
        filter.cells = static_cast<std::size_t>((2 * radius + 1) * (2 * radius + 1));
        filter.range_factor = range_factor;
        std::size_t at = 0;
        for (int dy = -radius; dy <= radius; ++dy)
            for (int dx = -radius; dx <= radius; ++dx)
                filter.spatial[at++] = -(static_cast<float>(dx * dx + dy * dy) * spatial_factor);
    }
    // The kernels of this processor, or the portable code alone where wide_samples is off.
    const PaletteSampleKernels& k = wide_samples ? kernels().palette_samples : portable_palette_sample_kernels;
    const std::size_t lanes = k.lanes;

    WindowBatch batch;
    std::int64_t batch_x[WindowBatch::max_lanes] = {};
    std::int64_t batch_y[WindowBatch::max_lanes] = {};
    std::size_t batched = 0;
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
            // Bilateral mean of the window, the kernels' lanes of samples side by side; a short last batch
            // repeats its first sample in the unused lanes.
            batch_x[batched] = x;
            batch_y[batched] = y;
            if (++batched == lanes || i + 1 == n) {
                for (std::size_t lane = batched; lane < lanes; ++lane) {
                    batch_x[lane] = batch_x[0];
                    batch_y[lane] = batch_y[0];
                }
                filter_batch(k, filter, batch_x, batch_y, batch, batched, &samples[i + 1 - batched]);
                batched = 0;
            }
        }

        // Detail comes from the raw cells, never from the filtered value.
        sample_detail[i] =
            (abs_gap(c.L, right.L) + abs_gap(c.L, down.L)) +
            0.5f * (((abs_gap(c.a, right.a) + abs_gap(c.b, right.b)) + abs_gap(c.a, down.a)) + abs_gap(c.b, down.b));
    }

    k.histogram_bins(samples.data(), static_cast<std::size_t>(n), sample_bins.data());
    std::array<std::uint32_t, histogram_size> histogram{};
    for (std::uint64_t i = 0; i < n; ++i) ++histogram[sample_bins[i]];

    // Detail normaliser: the value of rank (9n - 9) / 10.
    detail_ranks.assign(sample_detail.begin(), sample_detail.end());
    const std::uint64_t rank = (9 * n - 9) / 10;
    std::nth_element(detail_ranks.begin(), detail_ranks.begin() + static_cast<std::ptrdiff_t>(rank),
                     detail_ranks.end());
    const float normaliser = std::max(detail_ranks[rank], detail_floor);

    // Population factor of each bin, computed once per populated bin.
    std::array<float, histogram_size> population{};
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
