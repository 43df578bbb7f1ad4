// Profile state, the colour lattice, its lookup, the bounded-rate easing and the 16-bit packing.
#include "entropy/entropy_stretch.hpp"

#include <cmath>
#include <limits>

#include "entropy/lattice_pass.hpp"
#include "entropy/stage_math.hpp"

namespace qvl::entropy {

namespace {

// Floor for `config.seconds`; `at_least` also maps a setting that is not a number to this floor,
// because the comparison with NaN is false.
constexpr double shortest_time_constant = 0.05;  // seconds
constexpr double slowest_slew = 0.001;           // lattice units per second
constexpr double longest_step = 0.1;             // seconds
// Below this remaining distance the slew bound is skipped, so it is never divided by a near-zero
// distance. An unpacked step then returns false without touching `current`.
constexpr double settled = 1e-7;                 // below this distance nothing moves

// The larger of a setting and its floor; a setting that is not a number takes the floor.
double at_least(float value, double floor) { return static_cast<double>(value) > floor ? value : floor; }

// Loops green, then blue, then red, innermost. That is the order of `lattice_index` (red fastest,
// then blue, then green), so writing sequentially lands each knot at 4 * `lattice_index`. For
// example, knot (16, 0, 0) becomes (0.5, 0, 0, 1).
void write_identity(std::vector<float>& lattice) {
    lattice.resize(lattice_floats);
    float* entry = lattice.data();
    for (int g = 0; g < lattice_knots; ++g) {
        for (int b = 0; b < lattice_knots; ++b) {
            for (int r = 0; r < lattice_knots; ++r) {
                entry[0] = static_cast<float>(r) / 32.0f;
                entry[1] = static_cast<float>(g) / 32.0f;
                entry[2] = static_cast<float>(b) / 32.0f;
                entry[3] = 1.0f;
                entry += 4;
            }
        }
    }
}

// The packing rule, free of branches so it vectorizes: values that are not finite give 0, finite ones
// outside 0..1 the nearest end.
inline std::uint16_t pack(float value) {
    const float p = value * 65535.0f + 0.5f;
    const float low = p > 0.0f ? p : 0.0f;
    const float limited = low < 65535.0f ? low : 65535.0f;
    // The finite test is applied last because +infinity would otherwise clamp to 65535. NaN
    // already falls to 0 at `low`, and this test keeps it there.
    const float finite = std::fabs(value) <= std::numeric_limits<float>::max() ? limited : 0.0f;
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(finite));
}

using detail::PassResult;
using detail::PassWidth;
using detail::Work;

// `W` is a compile-time set of `Work` bits, so unused steps vanish. `out` is only read when
// `repack` is set. `measure` sees the value after this pass's move.
template <unsigned W>
void pass_range(float* now, const float* goal, std::uint16_t* out, std::size_t begin, std::size_t end, float step,
                PassResult& result) {
    for (std::size_t i = begin; i < end; ++i) {
        float value = now[i];
        if (W & Work::move) {
            value = value + (goal[i] - value) * step;
            now[i] = value;
        }
        if (W & Work::measure) {
            const float left = std::fabs(goal[i] - value);
            result.largest = left > result.largest ? left : result.largest;
        }
        if (W & Work::repack) {
            const std::uint16_t p = pack(value);
            // XOR is non-zero exactly when the old and new packed values differ. OR-ing it in
            // makes `differs` non-zero once any value in the range changed.
            result.differs |= static_cast<std::uint32_t>(p ^ out[i]);
            out[i] = p;
        }
    }
}

// One pass over all values: in wide steps of the given width, the rest one by one.
template <unsigned W>
PassResult lattice_pass(PassWidth width, float* now, const float* goal, std::uint16_t* out, std::size_t count,
                        float step) {
    PassResult result;
    const detail::PassKernel kernel = detail::pass_kernel(width);
    // The kernel must run first, because it assigns `result` rather than merging into it. The
    // portable pass then continues from `done` and folds its values into the same `result`. With
    // no kernel, `done` is 0 and the portable pass does everything.
    const std::size_t done = kernel != nullptr ? kernel(W, now, goal, out, count, step, result) : 0;
    pass_range<W>(now, goal, out, done, count, step, result);
    return result;
}

template <unsigned W>
PassResult lattice_pass(float* now, const float* goal, std::uint16_t* out, std::size_t count, float step) {
    return lattice_pass<W>(detail::best_pass_width(), now, goal, out, count, step);
}

}  // namespace

namespace detail {

PassResult ease_and_pack_pass(PassWidth width, float* now, const float* goal, std::uint16_t* out, std::size_t count,
                              float step) {
    // Gives tests the full move, measure and repack work at a chosen width. An unavailable width
    // gets a null kernel and runs scalar.
    return lattice_pass<Work::move | Work::measure | Work::repack>(width, now, goal, out, count, step);
}

}  // namespace detail

std::uint16_t pack_value(float value) { return pack(value); }

void pack_lattice(const std::vector<float>& lattice, std::vector<std::uint16_t>& packed) {
    packed.resize(lattice.size());
    for (std::size_t i = 0; i < lattice.size(); ++i) packed[i] = pack(lattice[i]);
}

Profile::Profile() { reset(); }

void Profile::reset() {
    write_identity(current);
    // Target equals current, so `remaining` 0 and `dirty` false mean no easing happens until an
    // analysis rebuilds `target`.
    target = current;
    remaining = 0.0f;
    dirty = false;
    sample_count = 0;
    covariance = Matrix3{};
    stretch = Matrix3{};
    channel_curves = {};
    luma_curve = {};
    midtone = 0.5f;
    brightness_power = 1.0f;
    tonal_range_ok = false;
    mean = Color{};
}

Color Profile::apply(Color rgb) const {
    int index[3];
    float fraction[3];
    for (int c = 0; c < 3; ++c) {
        // With channels clamped to 0..1, u lies in 0..32 and the index is at most 31, so index + 1
        // is always a valid knot. For r = 1: u = 32, index 31, fraction 1, so all of the red
        // weight falls on knot 32.
        const float u = 32.0f * detail::clamp01(rgb[c]);
        index[c] = detail::table_index(u, 32);
        fraction[c] = u - static_cast<float>(index[c]);
    }
    Color out{};
    // Bit 0 of `corner` picks the upper red knot, bit 1 green and bit 2 blue. The eight trilinear
    // weights sum to 1.
    for (int corner = 0; corner < 8; ++corner) {
        const int dr = corner & 1;
        const int dg = (corner >> 1) & 1;
        const int db = (corner >> 2) & 1;
        const float weight = (dr ? fraction[0] : 1.0f - fraction[0]) * (dg ? fraction[1] : 1.0f - fraction[1]) *
                             (db ? fraction[2] : 1.0f - fraction[2]);
        const float* entry = &current[4 * lattice_index(index[0] + dr, index[1] + dg, index[2] + db)];
        for (int c = 0; c < 3; ++c) out[c] += weight * entry[c];
    }
    return out;
}

bool Profile::advance(double dt, const Config& config) { return advance_impl(dt, config, nullptr); }

bool Profile::advance_and_pack(double dt, const Config& config, std::vector<std::uint16_t>& packed) {
    return advance_impl(dt, config, &packed);
}

bool Profile::advance_impl(double dt, const Config& config, std::vector<std::uint16_t>* packed) {
    // Written as !(dt > 0) so that NaN is refused too.
    if (!(dt > 0.0) || !std::isfinite(dt)) return false;
    dt = dt < longest_step ? dt : longest_step;

    // k = 1 - e^(-dt/seconds), computed with `expm1` to keep precision at small dt. For example,
    // dt 0.1 and seconds 1.5 give k ≈ 0.0645.
    double k = -std::expm1(-dt / at_least(config.seconds, shortest_time_constant));
    const std::size_t count = current.size();
    float* now = current.data();
    const float* goal = target.data();
    if (dirty) {
        // A rebuilt target invalidates `remaining`, so it is remeasured with a measure-only pass
        // (step 0) before the slew bound uses it.
        remaining = lattice_pass<Work::measure>(now, goal, nullptr, count, 0.0f).largest;
        dirty = false;
    }
    const double distance = remaining;
    const bool moving = distance >= settled;
    if (moving) {
        // Caps the largest single move, k * distance, at slew * dt. For example, slew 0.25, dt 0.1
        // and distance 0.5 give 0.05 < 0.0645, so k becomes 0.05.
        const double slew_bound = at_least(config.slew, slowest_slew) * dt / distance;
        k = slew_bound < k ? slew_bound : k;
    }
    const float step = static_cast<float>(k);

    if (packed == nullptr) {
        if (!moving) return false;
        remaining = lattice_pass<Work::move | Work::measure>(now, goal, nullptr, count, step).largest;
        return true;
    }

    // A length change is reported as a change even if every packed value happens to match.
    const bool resized = packed->size() != count;
    packed->resize(count);
    if (moving) {
        const PassResult result =
            lattice_pass<Work::move | Work::measure | Work::repack>(now, goal, packed->data(), count, step);
        remaining = result.largest;
        return resized || result.differs != 0;
    }
    // When settled, only a repack runs. This makes `packed` match `current` even when the caller's
    // buffer was stale, and `remaining` is left as it was.
    return lattice_pass<Work::repack>(now, goal, packed->data(), count, step).differs != 0 || resized;
}

}  // namespace qvl::entropy
