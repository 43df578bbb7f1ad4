// Lattice analysis: tile entropy weights, colour bins, weighted moments, whitening, allocation curves,
// luma statistics and the fill of the target lattice.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "entropy/entropy_stretch.hpp"
#include "entropy/stage_math.hpp"

namespace qvl::entropy {

namespace {

using detail::clamp01;
using detail::clamp_number;

constexpr std::int32_t largest_side = 512;
constexpr int tile_size = 8;
constexpr int tile_cells = tile_size * tile_size;
constexpr int colour_bins = 512;
constexpr int histogram_bins = 64;
constexpr int curve_knots = 65;
constexpr float lowest_noise = 0.001f;
constexpr double flat_histogram = 1e-10;
constexpr double density_cap = 8.0;
constexpr double density_share = 0.8;
constexpr double density_floor = 0.2;
constexpr int jacobi_sweeps = 12;
constexpr double negligible_coupling = 1e-15;

using Histogram = std::array<double, histogram_bins>;
using Curve = std::array<float, curve_knots>;

// log2(n) and (k/n) log2(k/n) for tiles of up to 64 cells, built once per process.
struct LogTerms {
    double log2n[tile_cells + 1];
    double plogp[tile_cells + 1][tile_cells + 1];  // [k][n]
};

const LogTerms& log_terms() {
    static const LogTerms terms = [] {
        LogTerms t{};
        for (int n = 1; n <= tile_cells; ++n) {
            t.log2n[n] = std::log2(static_cast<double>(n));
            for (int k = 1; k <= n; ++k) {
                const double share = static_cast<double>(k) / n;
                t.plogp[k][n] = share * std::log2(share);
            }
        }
        return t;
    }();
    return terms;
}

int colour_bin(float r, float g, float b) {
    return detail::table_index(8.0f * r, 8) * 64 + detail::table_index(8.0f * g, 8) * 8 +
           detail::table_index(8.0f * b, 8);
}

int tile_code(float r, float g, float b) {
    return detail::table_index(32.0f * r, 32) * 1024 + detail::table_index(32.0f * g, 32) * 32 +
           detail::table_index(32.0f * b, 32);
}

int histogram_bin(float value) { return detail::table_index(64.0f * clamp01(value), histogram_bins); }

// Straight colour of every cell; cells with alpha below 128 are zeroed. Returns the valid count.
std::uint64_t read_cells(const std::uint8_t* data, int width, int height, std::uint64_t stride,
                         std::vector<Profile::Sample>& samples) {
    // c / a rounded once to single precision: a double reciprocal is close enough that the product rounds
    // to the same float as the quotient for every byte pair.
    double inverse_alpha[256] = {};
    for (int a = 128; a < 256; ++a) inverse_alpha[a] = 1.0 / a;

    std::uint64_t valid = 0;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* cell = data + static_cast<std::uint64_t>(y) * stride;
        Profile::Sample* sample = samples.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x, cell += 4, ++sample) {
            const int alpha = cell[3];
            if (alpha < 128) {
                *sample = Profile::Sample{};
                continue;
            }
            const double inverse = inverse_alpha[alpha];
            const auto straight = [inverse](std::uint8_t byte) {
                const float value = static_cast<float>(byte * inverse);
                return value < 1.0f ? value : 1.0f;
            };
            sample->r = straight(cell[0]);
            sample->g = straight(cell[1]);
            sample->b = straight(cell[2]);
            sample->weight = 0.0f;
            sample->valid = true;
            ++valid;
        }
    }
    return valid;
}

// Scratch for tile entropy: occurrences of each 15-bit colour code in the tile being weighed, and a two-level
// bitmap of the codes present, which yields them in ascending order without sorting. All zero between tiles.
struct CodeTable {
    std::array<std::uint8_t, 32768> counts{};
    std::array<std::uint64_t, 512> present{};  // bit c % 64 of word c / 64
    std::array<std::uint64_t, 8> words{};      // bit w % 64 of entry w / 64: word w of `present` is non-zero
};

int lowest_bit(std::uint64_t bits) {
#if defined(__GNUC__)
    return __builtin_ctzll(bits);
#else
    int index = 0;
    while (!(bits & 1u)) bits >>= 1, ++index;
    return index;
#endif
}

// Colour entropy of a tile's codes in bits: -sum (k/l) log2(k/l) over the runs of equal codes, in ascending
// code order, as a sort of the codes would give them.
double tile_entropy(const int* codes, int l, CodeTable& table) {
    for (int i = 0; i < l; ++i) {
        const int code = codes[i];
        ++table.counts[code];
        table.present[code >> 6] |= std::uint64_t{1} << (code & 63);
        table.words[code >> 12] |= std::uint64_t{1} << ((code >> 6) & 63);
    }
    const LogTerms& terms = log_terms();
    double entropy = 0.0;
    for (int top = 0; top < 8; ++top) {
        for (std::uint64_t words = table.words[top]; words != 0; words &= words - 1) {
            const int word = top * 64 + lowest_bit(words);
            for (std::uint64_t bits = table.present[word]; bits != 0; bits &= bits - 1) {
                std::uint8_t& run = table.counts[word * 64 + lowest_bit(bits)];
                entropy -= terms.plogp[run][l];
                run = 0;
            }
            table.present[word] = 0;
        }
        table.words[top] = 0;
    }
    return entropy;
}

// Weight of one tile: normalised colour entropy times L / (n^2 + L), L the mean channel variance.
float tile_weight(const std::vector<Profile::Sample>& samples, int width, int x0, int y0, int x1, int y1,
                  double noise_squared, CodeTable& table) {
    int codes[tile_cells];
    int l = 0;
    float sum[3] = {0.0f, 0.0f, 0.0f};
    float squares[3] = {0.0f, 0.0f, 0.0f};
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const Profile::Sample& s = samples[static_cast<std::size_t>(y) * width + x];
            if (!s.valid) continue;
            codes[l++] = tile_code(s.r, s.g, s.b);
            const float v[3] = {s.r, s.g, s.b};
            for (int c = 0; c < 3; ++c) {
                sum[c] += v[c];
                squares[c] += v[c] * v[c];
            }
        }
    }
    if (l <= 3) return 0.0f;

    const double entropy = tile_entropy(codes, l, table);
    const float count = static_cast<float>(l);
    double spread = 0.0;
    for (int c = 0; c < 3; ++c) {
        const float average = sum[c] / count;
        float variance = squares[c] / count - average * average;
        if (variance < 0.0f) variance = 0.0f;
        spread += static_cast<double>(variance / 3.0f);
    }
    return static_cast<float>((entropy / log_terms().log2n[l]) * spread / (noise_squared + spread));
}

void weigh_tiles(std::vector<Profile::Sample>& samples, int width, int height, double noise_squared) {
    CodeTable table;
    for (int y0 = 0; y0 < height; y0 += tile_size) {
        const int y1 = std::min(y0 + tile_size, height);
        for (int x0 = 0; x0 < width; x0 += tile_size) {
            const int x1 = std::min(x0 + tile_size, width);
            const float weight = tile_weight(samples, width, x0, y0, x1, y1, noise_squared, table);
            if (weight == 0.0f) continue;  // cells were written with weight 0
            for (int y = y0; y < y1; ++y) {
                for (int x = x0; x < x1; ++x) samples[static_cast<std::size_t>(y) * width + x].weight = weight;
            }
        }
    }
}

// Turns an importance histogram into a normalised running-sum curve: two 1-2-1 smoothing passes, a density
// capped at 8 and floored at 0.2, knot 0 at 0 and knot 64 at 1. A flat histogram gives the identity.
void build_curve(const Histogram& histogram, bool usable, Curve& curve) {
    Histogram h = histogram;
    for (int pass = 0; pass < 2; ++pass) {
        const Histogram previous = h;
        for (int i = 0; i < histogram_bins; ++i) {
            const double left = previous[i > 0 ? i - 1 : 0];
            const double right = previous[i < histogram_bins - 1 ? i + 1 : histogram_bins - 1];
            h[i] = (left + 2.0 * previous[i] + right) / 4.0;
        }
    }
    double total = 0.0;
    for (double v : h) total += v;

    curve[0] = 0.0f;
    if (!usable || !(total >= flat_histogram)) {
        for (int k = 1; k < curve_knots; ++k) curve[k] = static_cast<float>(k) / 64.0f;
        return;
    }
    double density[histogram_bins];
    double density_total = 0.0;
    for (int i = 0; i < histogram_bins; ++i) {
        density[i] = std::min(64.0 * h[i] / total, density_cap) * density_share + density_floor;
        density_total += density[i];
    }
    double running = 0.0;
    for (int i = 0; i < histogram_bins; ++i) {
        running += density[i];
        curve[i + 1] = static_cast<float>(running / density_total);
    }
    curve[curve_knots - 1] = 1.0f;
}

// Per 8 x 8 x 8 colour bin: number of valid cells and sum of their weights. Stores each cell's bin.
struct BinTotals {
    std::array<double, colour_bins> count{};
    std::array<double, colour_bins> weight{};
};

BinTotals bin_colours(std::vector<Profile::Sample>& samples) {
    BinTotals bins;
    for (Profile::Sample& s : samples) {
        if (!s.valid) continue;
        const int bin = colour_bin(s.r, s.g, s.b);
        s.bin = static_cast<std::uint16_t>(bin);
        bins.count[bin] += 1.0;
        bins.weight[bin] += s.weight;
    }
    return bins;
}

// Weighted mean (returned) and covariance of the valid cells, each weighing 0.05 + weight^2.
std::array<double, 3> weighted_moments(const std::vector<Profile::Sample>& samples, Matrix3& covariance) {
    double total = 0.0;
    double first[3] = {0.0, 0.0, 0.0};
    double second[3][3] = {};
    for (const Profile::Sample& s : samples) {
        if (!s.valid) continue;
        const double c = 0.05 + static_cast<double>(s.weight * s.weight);
        const double x[3] = {s.r, s.g, s.b};
        total += c;
        for (int i = 0; i < 3; ++i) {
            first[i] += c * x[i];
            for (int j = 0; j < 3; ++j) second[i][j] += c * x[i] * x[j];
        }
    }
    std::array<double, 3> average;
    for (int i = 0; i < 3; ++i) average[i] = first[i] / total;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) covariance[i][j] = second[i][j] / total - average[i] * average[j];
    }
    return average;
}

// The whitening matrix blended with the identity by `decorrelation`.
Matrix3 stretch_matrix(const Matrix3& covariance, double noise, const Config& config) {
    const Matrix3 whitened = whitening(covariance, noise, clamp_number(config.gain, 1.0f, 16.0f));
    const double d = clamp01(config.decorrelation);
    Matrix3 stretch{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) stretch[i][j] = d * whitened[i][j] + (1.0 - d) * (i == j ? 1.0 : 0.0);
    }
    return stretch;
}

// Importance of each colour bin: (weight sum / (4 + N))^2 / N^0.75, 0 for empty bins.
std::array<double, colour_bins> bin_importance(const BinTotals& bins) {
    std::array<double, colour_bins> importance{};
    for (int bin = 0; bin < colour_bins; ++bin) {
        const double count = bins.count[bin];
        if (count > 0.0) {
            const double share = bins.weight[bin] / (4.0 + count);
            importance[bin] = share * share / std::pow(count, 0.75);
        }
    }
    return importance;
}

// Histograms of each channel's stretched values, weighed by the cells' bin importance, turned into curves.
void allocation_curves(Profile& profile, const std::array<double, colour_bins>& importance) {
    const detail::StretchMap map = detail::stretch_map(profile);
    Histogram histograms[3] = {};
    for (const Profile::Sample& s : profile.samples) {
        if (!s.valid) continue;
        const float from[3] = {s.r - map.m[0], s.g - map.m[1], s.b - map.m[2]};
        for (int c = 0; c < 3; ++c) {
            const float y =
                detail::stretched(map.m[c], map.s[c][0] * from[0], map.s[c][1] * from[1], map.s[c][2] * from[2]);
            histograms[c][histogram_bin(y)] += importance[s.bin];
        }
    }
    for (int c = 0; c < 3; ++c) build_curve(histograms[c], true, profile.channel_curves[c]);
}

// Luma median from 64 luma bins: the bin where the running count reaches half, interpolated inside it.
float luma_median(const Histogram& counts, std::uint64_t sample_count) {
    const double half = 0.5 * static_cast<double>(sample_count);
    double running = 0.0;
    for (int k = 0; k < histogram_bins; ++k) {
        const double count = counts[k];
        if (count > 0.0 && running + count >= half) {
            const float m = static_cast<float>((k + (half - running) / count) / 64.0);
            return m < 0.01f ? 0.01f : m;
        }
        running += count;
    }
    return 1.0f;
}

// Luma median, brightness factor, tonal range and luma curve (chains on only).
void analyze_luma(Profile& profile, const Config& config, float noise) {
    Histogram counts{};
    Histogram weights{};
    float lowest = 1.0f;
    float highest = 0.0f;
    for (const Profile::Sample& s : profile.samples) {
        if (!s.valid) continue;
        const float y = detail::luma({s.r, s.g, s.b});
        const int bin = histogram_bin(y);
        counts[bin] += 1.0;
        weights[bin] += s.weight;
        lowest = y < lowest ? y : lowest;
        highest = y > highest ? y : highest;
    }

    const float median = luma_median(counts, profile.sample_count);
    profile.midtone = median < 0.99f ? median : 0.99f;
    profile.tonal_range_ok = highest - lowest > noise;
    if (profile.tonal_range_ok) {
        const double reference = clamp_number(config.brightness_reference, 0.1f, 0.9f);
        const double m = profile.midtone;
        const double p = ((1.0 - m) * reference) / ((1.0 - reference) * m);
        profile.brightness_power = static_cast<float>(std::min(4.0, std::max(0.25, p)));
    } else {
        profile.brightness_power = 1.0f;
    }

    Histogram importance{};
    for (int k = 0; k < histogram_bins; ++k) {
        const double count = counts[k];
        if (count > 0.0) {
            const double share = weights[k] / (4.0 + count);
            importance[k] = share * share * std::pow(count, 0.25);
        }
    }
    build_curve(importance, profile.tonal_range_ok, profile.luma_curve);
}

// Writes every knot of the target lattice through the stage chain, row by row of red knots. When the chain
// could only run the RGB stage at full amount, that stage runs alone (the direct fill).
void fill_target(Profile& profile, const Config& config) {
    Config fill = config;
    fill.chains = config.chains &&
                  !(config.rgb_amount >= 1.0f && config.brightness_amount <= 0.0f && config.contrast_amount <= 0.0f);
    float* entry = profile.target.data();
    detail::Batch row;
    row.count = lattice_knots;
    for (int g = 0; g < lattice_knots; ++g) {
        for (int b = 0; b < lattice_knots; ++b) {
            for (int r = 0; r < lattice_knots; ++r) {
                row.r[r] = static_cast<float>(r) / 32.0f;
                row.g[r] = static_cast<float>(g) / 32.0f;
                row.b[r] = static_cast<float>(b) / 32.0f;
            }
            detail::chain_batch(profile, fill, row);
            for (int r = 0; r < lattice_knots; ++r, entry += 4) {
                entry[0] = row.r[r];
                entry[1] = row.g[r];
                entry[2] = row.b[r];
                entry[3] = 1.0f;
            }
        }
    }
}

}  // namespace

Matrix3 whitening(const Matrix3& matrix, double noise, double max_gain) {
    Matrix3 a = matrix;
    Matrix3 v{};
    for (int i = 0; i < 3; ++i) v[i][i] = 1.0;

    constexpr int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int sweep = 0; sweep < jacobi_sweeps; ++sweep) {
        for (const auto& pair : pairs) {
            const int p = pair[0];
            const int q = pair[1];
            if (std::fabs(a[p][q]) < negligible_coupling) continue;
            const double theta = 0.5 * std::atan2(2.0 * a[p][q], a[q][q] - a[p][p]);
            const double c = std::cos(theta);
            const double s = std::sin(theta);
            for (int i = 0; i < 3; ++i) {
                const double ip = a[i][p];
                const double iq = a[i][q];
                a[i][p] = c * ip - s * iq;
                a[i][q] = s * ip + c * iq;
            }
            for (int j = 0; j < 3; ++j) {
                const double pj = a[p][j];
                const double qj = a[q][j];
                a[p][j] = c * pj - s * qj;
                a[q][j] = s * pj + c * qj;
            }
            for (int i = 0; i < 3; ++i) {
                const double ip = v[i][p];
                const double iq = v[i][q];
                v[i][p] = c * ip - s * iq;
                v[i][q] = s * ip + c * iq;
            }
        }
    }

    const double sigma = std::sqrt(std::max((matrix[0][0] + matrix[1][1] + matrix[2][2]) / 3.0, 0.0));
    const double floor = noise * noise;
    double gain[3];
    for (int i = 0; i < 3; ++i) {
        gain[i] = std::min(max_gain, std::max(0.25, sigma / std::sqrt(std::max(a[i][i], floor))));
    }
    Matrix3 w{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) sum += v[i][k] * gain[k] * v[j][k];
            w[i][j] = sum;
        }
    }
    return w;
}

bool Profile::analyze(const std::uint8_t* data, std::int32_t width, std::int32_t height, std::uint64_t stride,
                      const Config& config) {
    if (width < 1 || width > largest_side || height < 1 || height > largest_side || data == nullptr ||
        stride < 4 * static_cast<std::uint64_t>(width)) {
        return false;
    }
    samples.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    log_terms();

    sample_count = 0;
    covariance = Matrix3{};
    stretch = Matrix3{};
    channel_curves = {};
    luma_curve = {};
    midtone = 0.5f;
    brightness_power = 1.0f;
    tonal_range_ok = false;

    sample_count = read_cells(data, width, height, stride, samples);
    if (sample_count < detail::minimum_samples) return false;

    const float n = config.noise > lowest_noise ? config.noise : lowest_noise;
    const double noise = n;
    weigh_tiles(samples, width, height, noise * noise);

    const BinTotals bins = bin_colours(samples);
    const std::array<double, 3> average = weighted_moments(samples, covariance);
    stretch = stretch_matrix(covariance, noise, config);
    for (int c = 0; c < 3; ++c) mean[c] = static_cast<float>(average[c]);
    allocation_curves(*this, bin_importance(bins));

    if (config.chains) analyze_luma(*this, config, n);
    fill_target(*this, config);
    dirty = true;
    return true;
}

}  // namespace qvl::entropy
