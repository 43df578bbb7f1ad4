// The stage chain: RGB stretch and allocation, Brightness and Contrast stages in one of six orders.
//
// The chain runs stage by stage over a batch of colours (one row of lattice knots when filling the target,
// a single colour for target_color); every colour goes through exactly the same single-precision steps
// either way, and the batch loops vectorize.
#include <cstdint>

#include "entropy/entropy_stretch.hpp"
#include "entropy/stage_math.hpp"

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

inline Color rgb_result(const Chain& chain, const Color& x) {
    const detail::StretchMap& map = chain.map;
    Color out;
    for (int c = 0; c < 3; ++c) {
        const float y = detail::stretched(map.m[c], map.s[c][0] * (x[0] - map.m[0]), map.s[c][1] * (x[1] - map.m[1]),
                                          map.s[c][2] * (x[2] - map.m[2]));
        out[c] = detail::allocate((*chain.curves)[c], y, chain.allocation);
    }
    return out;
}

inline Color brightness_result(const Chain& chain, const Color& x) {
    const float y = luma(x);
    const float p = chain.power;
    return tone(x, p * y / ((p - 1.0f) * y + 1.0f));
}

inline Color contrast_result(const Chain& chain, const Color& x) {
    const float y = luma(x);
    const float m = chain.midtone;
    const float e_m = chain.midtone_level;
    const float e_y = detail::curve_lookup(*chain.luma_curve, clamp01(y));
    const float below = m * e_y / e_m;
    const float above = m + (e_y - e_m) * (1.0f - m) / (1.0f - e_m);
    return tone(x, m >= y ? below : above);
}

// Runs one stage over the batch, mixed with its input by the stage's amount; an amount of 0 or less, or one
// that is not a number, skips the stage.
template <typename Full>
void run_stage(Batch& batch, float amount, Full full) {
    if (!(amount > 0.0f)) return;
    const float a = amount < 1.0f ? amount : 1.0f;
    if (a == 1.0f) {
        for (int i = 0; i < batch.count; ++i) {
            const Color out = full(Color{batch.r[i], batch.g[i], batch.b[i]});
            batch.r[i] = out[0];
            batch.g[i] = out[1];
            batch.b[i] = out[2];
        }
        return;
    }
    for (int i = 0; i < batch.count; ++i) {
        const Color in = {batch.r[i], batch.g[i], batch.b[i]};
        const Color out = full(in);
        batch.r[i] = in[0] + (out[0] - in[0]) * a;
        batch.g[i] = in[1] + (out[1] - in[1]) * a;
        batch.b[i] = in[2] + (out[2] - in[2]) * a;
    }
}

}  // namespace

namespace detail {

void chain_batch(const Profile& profile, const Config& config, Batch& batch) {
    const Chain chain = chain_of(profile, config);
    const auto rgb = [&chain](const Color& x) { return rgb_result(chain, x); };
    if (!config.chains) {
        run_stage(batch, 1.0f, rgb);
        return;
    }
    const auto order = static_cast<std::uint32_t>(config.chain_order);
    for (const Stage stage : stage_orders[order <= 5 ? order : 0]) {
        switch (stage) {
            case Stage::rgb:
                run_stage(batch, config.rgb_amount, rgb);
                break;
            case Stage::brightness:
                if (chain.power != 1.0f) {
                    run_stage(batch, config.brightness_amount,
                              [&chain](const Color& x) { return brightness_result(chain, x); });
                }
                break;
            case Stage::contrast:
                if (profile.tonal_range_ok) {
                    run_stage(batch, config.contrast_amount,
                              [&chain](const Color& x) { return contrast_result(chain, x); });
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
