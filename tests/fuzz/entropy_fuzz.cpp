// Fuzz target for the stretch analysis: lattice images of any size, stride and alpha in buffers sized
// exactly to what the call claims, easing steps of any dt (NaN and infinities included), lookups of any
// colour, and settings with extreme values, in any order. After every step the profile's lattices hold
// finite values with the fourth float of each entry 1, and the packed lattice matches `current`.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "entropy/entropy_stretch.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using qvl::entropy::Color;
using qvl::entropy::Config;
using qvl::entropy::Profile;
using qvl::fuzz::Input;
using qvl::fuzz::same_bytes;

double draw_dt(Input& in) {
    switch (in.byte() % 10) {
        case 0:
            return std::numeric_limits<double>::quiet_NaN();
        case 1:
            return INFINITY;
        case 2:
            return -INFINITY;
        case 3:
            return 0.0;
        case 4:
            return -1.0 / 60.0;
        case 5:
            return std::numeric_limits<double>::denorm_min();
        case 6:
            return std::numeric_limits<double>::max();
        default:
            return static_cast<double>(in.u16()) / 20000.0;
    }
}

Config draw_config(Input& in) {
    Config c;
    c.decorrelation = qvl::fuzz::draw_float(in);
    c.allocation = qvl::fuzz::draw_float(in);
    c.noise = qvl::fuzz::draw_float(in);
    c.gain = qvl::fuzz::draw_float(in);
    c.seconds = qvl::fuzz::draw_float(in);
    c.slew = qvl::fuzz::draw_float(in);
    c.chains = in.byte() & 1;
    c.rgb_amount = qvl::fuzz::draw_float(in);
    c.brightness_amount = qvl::fuzz::draw_float(in);
    c.contrast_amount = qvl::fuzz::draw_float(in);
    c.brightness_reference = qvl::fuzz::draw_float(in);
    c.chain_order = static_cast<std::int32_t>(in.byte() % 4 == 0 ? in.u32() : in.byte() % 8);
    return c;
}

Color draw_color(Input& in) {
    return {qvl::fuzz::draw_float(in), qvl::fuzz::draw_float(in), qvl::fuzz::draw_float(in)};
}

QVL_FUZZ_UNTRACED bool finite_lattice(const std::vector<float>& lattice) {
    if (lattice.size() != qvl::entropy::lattice_floats) return false;
    for (std::size_t i = 0; i < lattice.size(); i += 4) {
        if (!std::isfinite(lattice[i]) || !std::isfinite(lattice[i + 1]) || !std::isfinite(lattice[i + 2])) {
            return false;
        }
        if (lattice[i + 3] != 1.0f) return false;
    }
    return true;
}

// Everything a refused call must leave as it was. Kept in buffers reused across calls: lattice-sized
// allocations on every step would dominate the run time.
struct Snapshot {
    std::vector<float> current;
    std::vector<float> target;
    float remaining = 0.0f;
    bool dirty = false;
    std::uint64_t sample_count = 0;
    Color mean{};

    void take(const Profile& p) {
        current.assign(p.current.begin(), p.current.end());
        target.assign(p.target.begin(), p.target.end());
        remaining = p.remaining;
        dirty = p.dirty;
        sample_count = p.sample_count;
        mean = p.mean;
    }

    bool same(const Profile& p) const {
        return same_bytes(current, p.current) && same_bytes(target, p.target) &&
               std::memcmp(&remaining, &p.remaining, sizeof remaining) == 0 && dirty == p.dirty &&
               sample_count == p.sample_count && std::memcmp(&mean, &p.mean, sizeof mean) == 0;
    }
};

Snapshot snapshot;

void check_state(const Profile& p) {
    QVL_FUZZ_CHECK(finite_lattice(p.current));
    QVL_FUZZ_CHECK(finite_lattice(p.target));
    QVL_FUZZ_CHECK(std::isfinite(p.remaining) && p.remaining >= 0.0f);
    for (float m : p.mean) QVL_FUZZ_CHECK(std::isfinite(m));
    for (const auto& row : p.stretch) {
        for (double v : row) QVL_FUZZ_CHECK(std::isfinite(v));
    }
    for (const auto& curve : p.channel_curves) {
        for (float v : curve) QVL_FUZZ_CHECK(std::isfinite(v));
    }
    for (float v : p.luma_curve) QVL_FUZZ_CHECK(std::isfinite(v));
    QVL_FUZZ_CHECK(std::isfinite(p.midtone) && std::isfinite(p.brightness_power));
}

// Analyses a lattice image of the drawn size in a buffer of exactly (rows - 1) * stride + 4 * width
// bytes; refused calls must change nothing.
void run_analyze(Input& in, Profile& profile, const Config& config) {
    std::int32_t width;
    std::int32_t height;
    // One call in sixteen draws each side from the edge sizes (zero, negative, 1, and either side
    // of 512); otherwise both sides are 1 to 96.
    if (in.byte() % 16 == 0) {
        // Sizes at and beyond the limits.
        constexpr std::int32_t sides[] = {0, -1, 1, 511, 512, 513, std::numeric_limits<std::int32_t>::min()};
        width = sides[in.byte() % 7];
        height = sides[in.byte() % 7];
    } else {
        width = 1 + in.byte() % 96;
        height = 1 + in.byte() % 96;
    }
    // The call is expected to accept only sides from 1 to 512; `refused` below relies on this.
    const bool sized = width >= 1 && width <= 512 && height >= 1 && height <= 512;
    // Unsized calls still get a 4-byte row, so the stride cases stay defined without the drawn
    // width.
    const std::uint64_t row = sized ? 4 * static_cast<std::uint64_t>(width) : 4;
    std::uint64_t stride;
    switch (in.byte() % 7) {
        case 0:
            // Short strides are 1 to 4 bytes under a row; for width 1 the row is 4 and the stride
            // falls to 3, 2, 1 or 0.
            stride = row - 1 - in.byte() % 4;  // short
            break;
        case 1:
            stride = row + in.byte() % 61;  // padded
            break;
        case 2:
            stride = 0;
            break;
        case 3:
            // Only one row is ever read, so the stride may be as large as it gets.
            if (height == 1) {
                // `bytes` stays small here because the stride is multiplied by `height - 1`, which
                // is 0.
                stride = std::numeric_limits<std::uint64_t>::max() - in.byte();
                break;
            }
            [[fallthrough]];
        default:
            stride = row;
            break;
    }
    const bool readable = sized && stride >= row;
    // The buffer ends exactly at the last byte a conforming read can touch. For example, width 3,
    // height 2 and stride 16 give 16 + 12 = 28 bytes. Unreadable cases get a single byte.
    const std::size_t bytes =
        static_cast<std::size_t>(readable ? (static_cast<std::uint64_t>(height) - 1) * stride + row : 1);
    std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[bytes]);
    in.fill(data.get(), bytes);
    // Opaque images most of the time so that analyses pass the sample count.
    if (in.byte() % 4 != 0) {
        // Setting the high bit of every fourth byte makes each alpha at least 128.
        for (std::size_t i = 3; i < bytes; i += 4) data[i] |= 0x80;
    }
    // This copy lets the check after the call prove that `analyze` never writes to its input.
    const std::vector<std::uint8_t> before(data.get(), data.get() + bytes);
    const bool null_data = in.byte() % 32 == 0;

    snapshot.take(profile);
    const std::size_t samples_before = profile.samples.size();
    const bool accepted = profile.analyze(null_data ? nullptr : data.get(), width, height, stride, config);
    QVL_FUZZ_CHECK(std::memcmp(before.data(), data.get(), bytes) == 0);

    // Null data, sides outside 1..512 and short strides must be refused with `false`, leaving
    // every snapshot field and the sample list unchanged.
    const bool refused = null_data || !sized || stride < row;
    if (refused) {
        QVL_FUZZ_CHECK(!accepted);
        QVL_FUZZ_CHECK(snapshot.same(profile));
        QVL_FUZZ_CHECK(profile.samples.size() == samples_before);
        return;
    }
    // Every sized call, accepted or not, leaves one sample per pixel, each with channels in 0..1,
    // a bin under 512 and a finite, non-negative weight.
    QVL_FUZZ_CHECK(profile.samples.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (const Profile::Sample& s : profile.samples) {
        QVL_FUZZ_CHECK(s.r >= 0.0f && s.r <= 1.0f && s.g >= 0.0f && s.g <= 1.0f && s.b >= 0.0f && s.b <= 1.0f);
        QVL_FUZZ_CHECK(s.bin < 512 && std::isfinite(s.weight) && s.weight >= 0.0f);
    }
    // A call that gathers 15 samples or fewer is declined and leaves both lattices as they were.
    // An accepted call marks the profile dirty but leaves `current` unchanged.
    if (!accepted) {
        QVL_FUZZ_CHECK(profile.sample_count <= 15);
        QVL_FUZZ_CHECK(same_bytes(profile.current, snapshot.current) && same_bytes(profile.target, snapshot.target));
    } else {
        QVL_FUZZ_CHECK(profile.sample_count > 15 && profile.dirty);
        QVL_FUZZ_CHECK(same_bytes(profile.current, snapshot.current));
    }
}

void run_advance(Input& in, Profile& profile, const Config& config, std::vector<std::uint16_t>& packed) {
    const double dt = draw_dt(in);
    // NaN fails `dt > 0.0`, so NaN, zero, negative values and both infinities all count as
    // refused.
    const bool refused = !(dt > 0.0) || !std::isfinite(dt);
    snapshot.take(profile);
    // The low bit of the next byte picks between plain `advance` and `advance_and_pack`.
    if (in.byte() & 1) {
        const bool moved = profile.advance(dt, config);
        if (refused) {
            QVL_FUZZ_CHECK(!moved && snapshot.same(profile));
        } else {
            // A step that reports no movement must leave `current` bit for bit as it was.
            QVL_FUZZ_CHECK(moved || same_bytes(profile.current, snapshot.current));
        }
        return;
    }
    // This buffer is static so it is reused across calls instead of being allocated on each step.
    static std::vector<std::uint16_t> old_packed;
    old_packed.assign(packed.begin(), packed.end());
    const bool changed = profile.advance_and_pack(dt, config, packed);
    if (refused) {
        QVL_FUZZ_CHECK(!changed && snapshot.same(profile) && same_bytes(packed, old_packed));
        return;
    }
    QVL_FUZZ_CHECK(packed.size() == qvl::entropy::lattice_floats);
    // The packed lattice is exactly `current` packed value by value.
    static std::vector<std::uint16_t> repacked;
    qvl::entropy::pack_lattice(profile.current, repacked);
    QVL_FUZZ_CHECK(same_bytes(packed, repacked));
    // The return value must say exactly whether the packed bytes differ from the previous buffer.
    QVL_FUZZ_CHECK(changed == !same_bytes(packed, old_packed));
}

void run_lookup(Input& in, const Profile& profile, const Config& config) {
    // A default-constructed profile's lattice is built once and serves as the identity to compare
    // against.
    static const std::vector<float> identity = Profile().current;
    const Color rgb = draw_color(in);
    const Color out = profile.apply(rgb);
    for (float v : out) QVL_FUZZ_CHECK(std::isfinite(v));
    if (same_bytes(profile.current, identity)) {
        // The identity lattice gives back the colour held to 0..1.
        for (int c = 0; c < 3; ++c) {
            // NaN fails both comparisons and is held to 0. For example, 1.7 is held to 1.0 and -3
            // to 0.0.
            const float held = rgb[c] >= 0.0f ? (rgb[c] <= 1.0f ? rgb[c] : 1.0f) : 0.0f;
            QVL_FUZZ_CHECK(std::fabs(out[c] - held) <= 1e-5f);
        }
    }
    Color inside{};
    // Each channel takes its own byte, giving values from 0 to 1 in steps of 1/255.
    for (int c = 0; c < 3; ++c) inside[c] = static_cast<float>(in.byte()) / 255.0f;
    for (float v : profile.target_color(inside, config)) QVL_FUZZ_CHECK(std::isfinite(v));
}

// `pack_value` must map NaN, infinities and values at or below 0 to 0, values at or above 1 to
// 65535, and must never decrease between a value and the next float above it.
void check_packing(Input& in) {
    const float value = qvl::fuzz::draw_float(in);
    const std::uint16_t p = qvl::entropy::pack_value(value);
    if (!std::isfinite(value) || value <= 0.0f) {
        QVL_FUZZ_CHECK(p == 0);
    } else if (value >= 1.0f) {
        QVL_FUZZ_CHECK(p == 65535);
    } else {
        QVL_FUZZ_CHECK(p <= qvl::entropy::pack_value(std::nextafter(value, 2.0f)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    // One profile and packing buffer for the whole run, brought back to their constructed state.
    static Profile profile;
    static std::vector<std::uint16_t> packed;
    profile.reset();
    profile.samples.clear();
    packed.clear();
    Config config = draw_config(in);
    // Each input runs at most 16 steps and stops early once the bytes run out. The step byte mod 8
    // picks the action: 0 draws a new config, 1 resets, 2–3 analyse, 4–5 advance, 6 looks up a
    // colour, 7 checks packing. Only analysis and advancing are followed by the full state check.
    for (int step = 0; step < 16 && !in.empty(); ++step) {
        switch (in.byte() % 8) {
            case 0:
                config = draw_config(in);
                break;
            case 1:
                profile.reset();
                break;
            case 2:
            case 3:
                run_analyze(in, profile, config);
                check_state(profile);
                break;
            case 4:
            case 5:
                run_advance(in, profile, config, packed);
                check_state(profile);
                break;
            case 6:
                run_lookup(in, profile, config);
                break;
            default:
                check_packing(in);
                break;
        }
    }
    return 0;
}
