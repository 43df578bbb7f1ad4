// Small single-precision helpers shared by the lattice analysis and the stage chain.
#pragma once

#include <array>

#include "entropy/entropy_stretch.hpp"

namespace qvl::entropy::detail {

inline constexpr float luma_red = 0.2126f;
inline constexpr float luma_green = 0.7152f;
inline constexpr float luma_blue = 0.0722f;

// Fewest valid samples for which the statistics mean anything.
inline constexpr std::uint64_t minimum_samples = 16;

// Clamps to lo..hi; a value that is not a number becomes lo, so it can never reach a table index.
inline float clamp_number(float value, float lo, float hi) { return value > lo ? (value < hi ? value : hi) : lo; }

inline float clamp01(float value) { return clamp_number(value, 0.0f, 1.0f); }

inline float luma(const Color& rgb) { return luma_red * rgb[0] + luma_green * rgb[1] + luma_blue * rgb[2]; }

// Position of a value in 0..1 on a table of `intervals` intervals: index at most intervals - 1, so 1 reaches
// the last knot with fraction 1.
inline int table_index(float position, int intervals) {
    const int index = static_cast<int>(position);
    return index < intervals - 1 ? index : intervals - 1;
}

// Linear lookup of a value already clamped to 0..1 in a 65-knot curve.
inline float curve_lookup(const std::array<float, 65>& curve, float value) {
    const float u = 64.0f * value;
    const int i = table_index(u, 64);
    return curve[i] + (curve[i + 1] - curve[i]) * (u - static_cast<float>(i));
}

// Stretch matrix and mean in the single precision the per-colour mapping uses.
struct StretchMap {
    float s[3][3];
    float m[3];
};

inline StretchMap stretch_map(const Profile& profile) {
    StretchMap map{};
    for (int c = 0; c < 3; ++c) {
        for (int j = 0; j < 3; ++j) map.s[c][j] = static_cast<float>(profile.stretch[c][j]);
        map.m[c] = profile.mean[c];
    }
    return map;
}

// Stretch about the mean, clamped to 0..1, from the three per-channel products S[c][j] * (x_j - m_j).
inline float stretched(float mean_c, float from_r, float from_g, float from_b) {
    return clamp01(((from_r + mean_c) + from_g) + from_b);
}

// Moves a stretched value y toward its allocation curve's value v by `allocation` (already clamped to 0..1).
inline float allocated(float y, float v, float allocation) { return y + (v - y) * allocation; }

// Colours as separate channel arrays, at most one row of lattice knots.
struct Batch {
    float r[lattice_knots];
    float g[lattice_knots];
    float b[lattice_knots];
    int count = 0;
};

// The stage chain of Profile::target_color over a batch of colours, in place. The caller has checked that
// the profile holds enough samples.
void chain_batch(const Profile& profile, const Config& config, Batch& batch);

}  // namespace qvl::entropy::detail
