// The stage chain: RGB stretch and allocation, Brightness and Contrast stages in one of six orders.
//
// The chain runs stage by stage over a batch of colours (one row of lattice knots when filling the target,
// a single colour for target_color); every colour goes through exactly the same single-precision steps
// either way, and the batch loops vectorize.
#include <cstdint>

#include "entropy/entropy_stretch.hpp"
#include "entropy/stage_math.hpp"

// The stage loops are built twice on x86-64 Linux, for AVX2 and for the baseline, and the loader picks the
// one the processor runs; both perform the same IEEE single-precision operations, so results are identical.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
#define QVL_STAGE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QVL_STAGE_CLONES
#endif

namespace qvl::entropy {

namespace {

using detail::Batch;
using detail::clamp01;
using detail::luma;

enum class Stage { rgb, brightness, contrast };

constexpr Stage stage_orders[6][3] = {
    {Stage::rgb, Stage::contrast, Stage::brightness}, {Stage::rgb, Stage::brightness, Stage::contrast},
    {Stage::contrast, Stage::rgb, Stage::brightness}, {Stage::contrast, Stage::brightness, Stage::rgb},
    {Stage::brightness, Stage::rgb, Stage::contrast}, {Stage::brightness, Stage::contrast, Stage::rgb},
};

// Sets the colour's luma to t (clamped to 0..1), shrinking its offsets from luma by one common factor just
// enough that no channel leaves 0..1, so the hue is kept. The factor is the least of 1, (1 - t) / d over the
// positive offsets d and -t / d over the negative ones; with a common numerator the least quotient is the
// one of the largest offset, and rounding keeps order, so one division per side gives exactly that least.
inline Color tone(Color rgb, float t) {
    const float y = luma(rgb);
    const float level = clamp01(t);
    const float d[3] = {rgb[0] - y, rgb[1] - y, rgb[2] - y};
    float above = 0.0f;  // largest positive offset
    float below = 0.0f;  // most negative offset
    for (int c = 0; c < 3; ++c) {
        above = d[c] > above ? d[c] : above;
        below = d[c] < below ? d[c] : below;
    }
    const float up = (1.0f - level) / (above > 0.0f ? above : 1.0f);
    const float down = -level / (below < 0.0f ? below : -1.0f);
    float shrink = 1.0f;
    if (above > 0.0f) shrink = up < shrink ? up : shrink;
    if (below < 0.0f) shrink = down < shrink ? down : shrink;
    Color out;
    for (int c = 0; c < 3; ++c) out[c] = clamp01(level + d[c] * shrink);
    return out;
}

// What the stages read, in the precision they use.
struct Chain {
    detail::StretchMap map;
    const std::array<std::array<float, 65>, 3>* curves;
    const std::array<float, 65>* luma_curve;
    float allocation;
    float power;
    float midtone;
    float midtone_level;  // luma curve at the clamped midtone
};

Chain chain_of(const Profile& profile, const Config& config) {
    Chain chain{};
    chain.map = detail::stretch_map(profile);
    chain.curves = &profile.channel_curves;
    chain.luma_curve = &profile.luma_curve;
    chain.allocation = clamp01(config.allocation);
    chain.power = profile.brightness_power;
    chain.midtone = profile.midtone;
    chain.midtone_level = detail::curve_lookup(profile.luma_curve, clamp01(profile.midtone));
    return chain;
}

// Writes colour i of the batch: the stage's full result, or with a below 1 its mix with the stage's input.
inline void store_mixed(Batch& batch, int i, const Color& in, const Color& out, float a) {
    if (a == 1.0f) {
        batch.r[i] = out[0];
        batch.g[i] = out[1];
        batch.b[i] = out[2];
    } else {
        batch.r[i] = in[0] + (out[0] - in[0]) * a;
        batch.g[i] = in[1] + (out[1] - in[1]) * a;
        batch.b[i] = in[2] + (out[2] - in[2]) * a;
    }
}

inline Color color_at(const Batch& batch, int i) { return {batch.r[i], batch.g[i], batch.b[i]}; }

// The mixing amount of a stage: 0 (skip) for 0 or less or for one that is not a number, at most 1.
inline float stage_amount(float amount) {
    if (!(amount > 0.0f)) return 0.0f;
    return amount < 1.0f ? amount : 1.0f;
}

// Each stage runs in a few loops over the batch, keeping the curve lookups apart from the arithmetic so
// that the arithmetic vectorizes.

QVL_STAGE_CLONES void rgb_stage(const Chain& chain, Batch& batch, float a) {
    const detail::StretchMap& map = chain.map;
    const int n = batch.count;
    float y[3][lattice_knots];
    float v[3][lattice_knots];
    for (int i = 0; i < n; ++i) {
        const float from[3] = {batch.r[i] - map.m[0], batch.g[i] - map.m[1], batch.b[i] - map.m[2]};
        for (int c = 0; c < 3; ++c) {
            y[c][i] = detail::stretched(map.m[c], map.s[c][0] * from[0], map.s[c][1] * from[1], map.s[c][2] * from[2]);
        }
    }
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < n; ++i) v[c][i] = detail::curve_lookup((*chain.curves)[c], y[c][i]);
    }
    for (int i = 0; i < n; ++i) {
        Color out;
        for (int c = 0; c < 3; ++c) out[c] = detail::allocated(y[c][i], v[c][i], chain.allocation);
        store_mixed(batch, i, color_at(batch, i), out, a);
    }
}

QVL_STAGE_CLONES void brightness_stage(const Chain& chain, Batch& batch, float a) {
    const float p = chain.power;
    for (int i = 0; i < batch.count; ++i) {
        const Color in = color_at(batch, i);
        const float y = luma(in);
        store_mixed(batch, i, in, tone(in, p * y / ((p - 1.0f) * y + 1.0f)), a);
    }
}

QVL_STAGE_CLONES void contrast_stage(const Chain& chain, Batch& batch, float a) {
    const int n = batch.count;
    float level[lattice_knots];  // luma curve at each colour's clamped luma
    for (int i = 0; i < n; ++i) level[i] = detail::curve_lookup(*chain.luma_curve, clamp01(luma(color_at(batch, i))));
    const float m = chain.midtone;
    const float e_m = chain.midtone_level;
    for (int i = 0; i < n; ++i) {
        const Color in = color_at(batch, i);
        const float y = luma(in);
        const float e_y = level[i];
        // Both formulas are evaluated so the choice is a select; only the chosen one is used.
        const float below = m * e_y / e_m;
        const float above = m + (e_y - e_m) * (1.0f - m) / (1.0f - e_m);
        store_mixed(batch, i, in, tone(in, m >= y ? below : above), a);
    }
}

}  // namespace

namespace detail {

void chain_batch(const Profile& profile, const Config& config, Batch& batch) {
    const Chain chain = chain_of(profile, config);
    if (!config.chains) {
        rgb_stage(chain, batch, 1.0f);
        return;
    }
    const auto order = static_cast<std::uint32_t>(config.chain_order);
    for (const Stage stage : stage_orders[order <= 5 ? order : 0]) {
        switch (stage) {
            case Stage::rgb:
                if (const float a = stage_amount(config.rgb_amount); a > 0.0f) rgb_stage(chain, batch, a);
                break;
            case Stage::brightness:
                if (const float a = stage_amount(config.brightness_amount); a > 0.0f && chain.power != 1.0f) {
                    brightness_stage(chain, batch, a);
                }
                break;
            case Stage::contrast:
                if (const float a = stage_amount(config.contrast_amount); a > 0.0f && profile.tonal_range_ok) {
                    contrast_stage(chain, batch, a);
                }
                break;
        }
    }
}

}  // namespace detail

Color Profile::target_color(Color rgb, const Config& config) const {
    if (sample_count < detail::minimum_samples) return rgb;
    Batch batch;
    batch.count = 1;
    batch.r[0] = rgb[0];
    batch.g[0] = rgb[1];
    batch.b[0] = rgb[2];
    detail::chain_batch(*this, config, batch);
    return {batch.r[0], batch.g[0], batch.b[0]};
}

}  // namespace qvl::entropy
