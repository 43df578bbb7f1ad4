// Lattice sampling a group of cells at a time, written once for two register widths:
// sampling_avx2.cpp instantiates it with eight lanes, sampling_avx512vbmi.cpp with sixteen. Each
// first defines its lanes `Simd`: the register types, their operations, and the few steps that each
// width does its own way (reading a group's pixels, the decode look-up, storing converted cells).
//
// The raw pixels of a group are read, its keys compared at once, and a group with any changed cell
// is converted as a whole (a cell's Lab depends only on its key, but unchanged cells keep their
// stored values). The cube root is division-free and correctly rounded, so every lane gives exactly
// the result of the portable code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/engine_impl.hpp"
#include "engine/x86/intrinsics.hpp"
#include "engine/x86/x86_kernels.hpp"

namespace qvl::x86 {

namespace {

// Reciprocal cube root from the exponent bits (bias - bits / 3), and a first Newton step with
// constants fitted to that guess, y (k1 - k2 x y^3), which leaves it within 1.1e-3.
constexpr std::int32_t reciprocal_root_bias = 0x549e8000;
constexpr float first_step_offset = 1.358935774f;
constexpr float first_step_scale = 0.35855f;

// Whether m^3 < x, decided exactly. m is the midpoint of two neighbouring floats (at most 25
// significant bits) and m^3 lies within a factor of two of x: m^2 is exact, its upper 26 bits times
// m and its lower bits times m are exact products, and the first differs from x by an exact amount.
bool cube_below(double m, double x) {
    const double square = m * m;
    std::uint64_t bits;
    std::memcpy(&bits, &square, sizeof bits);
    bits &= ~((std::uint64_t{1} << 27) - 1);
    double upper;
    std::memcpy(&upper, &bits, sizeof upper);
    const double lower = square - upper;
    return upper * m - x < -(lower * m);
}

// The correctly rounded cube root of x when f is within one unit of it: the neighbour above or
// below when the exact root passes the midpoint between f and that neighbour.
float settle_root(float x, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    const std::uint32_t neighbour_bits[2] = {bits + 1, bits - 1};
    float above;
    float below;
    std::memcpy(&above, &neighbour_bits[0], sizeof above);
    std::memcpy(&below, &neighbour_bits[1], sizeof below);
    const double value = x;
    if (cube_below((static_cast<double>(f) + static_cast<double>(above)) * 0.5, value)) return above;
    if (!cube_below((static_cast<double>(f) + static_cast<double>(below)) * 0.5, value)) return below;
    return f;
}

template <class Simd>
typename Simd::Floats settle_roots(typename Simd::Floats x, typename Simd::Floats roots, unsigned lanes) {
    alignas(64) float values[Simd::lanes];
    alignas(64) float results[Simd::lanes];
    Simd::store(values, x);
    Simd::store(results, roots);
    for (std::uint32_t k = 0; k < Simd::lanes; ++k) {
        if ((lanes >> k & 1) != 0) results[k] = settle_root(values[k], results[k]);
    }
    return Simd::load(results);
}

// Cube roots in double of half the lanes from y, the reciprocal root to within 2.5e-6: t = x y^2 and
// e = 1 - t y, then t (1 - e)^(-2/3) to second order in e, within 2^-50 of the exact root. Gives the
// float rounding and a bit per lane whose root lies within 2^-46 of the midpoint between two floats,
// where that rounding is not certain: the 29 bits that the rounding drops are then within 2^6 of
// half their range.
template <class Simd>
inline typename Simd::Half rounded_root(typename Simd::Half x, typename Simd::Half y, unsigned& uncertain) {
    using Doubles = typename Simd::Doubles;
    const Doubles xd = Simd::widen(x);
    const Doubles yd = Simd::widen(y);
    const Doubles xy = Simd::mul(xd, yd);
    const Doubles t = Simd::mul(xy, yd);
    const Doubles e = Simd::sub(Simd::fill(1.0), Simd::mul(xy, Simd::mul(yd, yd)));
    const Doubles series = Simd::add(Simd::mul(e, Simd::fill(5.0 / 9.0)), Simd::fill(2.0 / 3.0));
    const Doubles root = Simd::add(t, Simd::mul(Simd::mul(t, e), series));
    const typename Simd::Ints dropped =
        Simd::and_bits(Simd::sub64(Simd::bits(root), Simd::fill64((std::int64_t{1} << 28) - 64)),
                       Simd::fill64((std::int64_t{1} << 29) - 1));
    uncertain = Simd::below64(dropped, Simd::fill64(128));
    return Simd::narrow(root);
}

// cube_root of `count` registers, each step taken for all registers before the next so that their
// chains overlap. Lanes at 0 or below give 0; a positive lane outside [2^-90, 2^80], never produced
// by colours in 0..1, sends all lanes through the scalar root. In that range: the reciprocal root
// guessed from the exponent bits, two Newton steps in single precision, one second-order step in
// double, and an exact decision for a root next to a rounding boundary.
template <class Simd, std::size_t count>
inline void cube_roots(typename Simd::Floats (&x)[count]) {
    using Floats = typename Simd::Floats;
    typename Simd::Mask in_range[count];
    bool covered = true;
    for (std::size_t k = 0; k < count; ++k) {
        in_range[k] = Simd::both(Simd::at_least(x[k], Simd::fill(0x1p-90f)), Simd::at_most(x[k], Simd::fill(0x1p80f)));
        const typename Simd::Mask not_positive = Simd::not_above(x[k], Simd::zero());
        covered = covered && Simd::all(Simd::either(in_range[k], not_positive));
    }
    if (!covered) {
        for (std::size_t k = 0; k < count; ++k) {
            alignas(64) float lanes[Simd::lanes];
            Simd::store(lanes, x[k]);
            for (float& v : lanes) v = cube_root(v);
            x[k] = Simd::load(lanes);
        }
        return;
    }
    Floats y[count];
    Floats x_third[count];
    for (std::size_t k = 0; k < count; ++k) {
        x[k] = Simd::select(in_range[k], x[k], Simd::fill(1.0f));
        const Floats bits_third = Simd::mul(Simd::to_floats(Simd::bits(x[k])), Simd::fill(1.0f / 3.0f));
        y[k] = Simd::from_bits(Simd::sub32(Simd::fill32(reciprocal_root_bias), Simd::truncate(bits_third)));
        x_third[k] = Simd::mul(x[k], Simd::fill(1.0f / 3.0f));
    }
    for (std::size_t k = 0; k < count; ++k) {
        const Floats x_scaled = Simd::mul(x[k], Simd::fill(first_step_scale));
        const Floats cube = Simd::mul(Simd::mul(x_scaled, y[k]), Simd::mul(y[k], y[k]));
        y[k] = Simd::mul(y[k], Simd::sub(Simd::fill(first_step_offset), cube));
    }
    // y (4/3 - x y^3 / 3), to within 2.5e-6.
    for (std::size_t k = 0; k < count; ++k) {
        const Floats cube = Simd::mul(Simd::mul(x_third[k], y[k]), Simd::mul(y[k], y[k]));
        y[k] = Simd::mul(y[k], Simd::sub(Simd::fill(4.0f / 3.0f), cube));
    }
    unsigned any_uncertain = 0;
    unsigned uncertain[count];
    for (std::size_t k = 0; k < count; ++k) {
        unsigned low_uncertain;
        unsigned high_uncertain;
        const typename Simd::Half low = rounded_root<Simd>(Simd::low_half(x[k]), Simd::low_half(y[k]), low_uncertain);
        const typename Simd::Half high =
            rounded_root<Simd>(Simd::high_half(x[k]), Simd::high_half(y[k]), high_uncertain);
        uncertain[k] = low_uncertain | high_uncertain << (Simd::lanes / 2);
        any_uncertain |= uncertain[k];
        y[k] = Simd::join(low, high);
    }
    if (any_uncertain != 0) {
        for (std::size_t k = 0; k < count; ++k) {
            if (uncertain[k] != 0) y[k] = settle_roots<Simd>(x[k], y[k], uncertain[k]);
        }
    }
    for (std::size_t k = 0; k < count; ++k) x[k] = Simd::keep(in_range[k], y[k]);
}

// c0 * x + c1 * y + c2 * z in every lane, summed left to right as the scalar code does.
template <class Simd>
inline typename Simd::Floats combine(float c0, typename Simd::Floats x, float c1, typename Simd::Floats y, float c2,
                                     typename Simd::Floats z) {
    return Simd::add(Simd::add(Simd::mul(Simd::fill(c0), x), Simd::mul(Simd::fill(c1), y)),
                     Simd::mul(Simd::fill(c2), z));
}

// A group with at least one changed cell: its linear sRGB colours, alpha, which of its cells changed,
// and where they go.
template <class Simd>
struct PendingGroup {
    typename Simd::Floats r;
    typename Simd::Floats g;
    typename Simd::Floats b;
    typename Simd::Floats alpha;
    unsigned changed;  // a bit per changed cell
    Lab* cells;
};

// Converts `count` groups to OKLab together, so that their cube roots overlap, and stores them.
template <class Simd, std::size_t count>
inline void convert_groups(const PendingGroup<Simd>* groups) {
    using Floats = typename Simd::Floats;
    Floats lms[3 * count];
    for (std::size_t k = 0; k < count; ++k) {
        const PendingGroup<Simd>& c = groups[k];
        lms[3 * k] = combine<Simd>(0.4122214708f, c.r, 0.5363325363f, c.g, 0.0514459929f, c.b);
        lms[3 * k + 1] = combine<Simd>(0.2119034982f, c.r, 0.6806995451f, c.g, 0.1073969566f, c.b);
        lms[3 * k + 2] = combine<Simd>(0.0883024619f, c.r, 0.2817188376f, c.g, 0.6299787005f, c.b);
    }
    cube_roots<Simd>(lms);
    for (std::size_t k = 0; k < count; ++k) {
        const Floats lc = lms[3 * k];
        const Floats mc = lms[3 * k + 1];
        const Floats sc = lms[3 * k + 2];
        Simd::store_group(groups[k].cells, groups[k].changed,
                          combine<Simd>(0.2104542553f, lc, 0.7936177850f, mc, -0.0040720468f, sc),
                          combine<Simd>(1.9779984951f, lc, -2.4285922050f, mc, 0.4505937099f, sc),
                          combine<Simd>(0.0259040371f, lc, 0.7827717662f, mc, -0.8086757660f, sc), groups[k].alpha);
    }
}

// Collects changed groups, filled in place, and converts them two at a time.
template <class Simd>
class GroupConverter {
public:
    GroupConverter() = default;
    GroupConverter(const GroupConverter&) = delete;
    GroupConverter& operator=(const GroupConverter&) = delete;

    // The group to fill next; push() queues it.
    PendingGroup<Simd>& next() { return pending_[count_]; }

    void push() {
        if (++count_ == 2) {
            convert_groups<Simd, 2>(pending_);
            count_ = 0;
        }
    }

    void finish() {
        if (count_ == 1) convert_groups<Simd, 1>(pending_);
        count_ = 0;
    }

private:
    PendingGroup<Simd> pending_[2];
    std::size_t count_ = 0;
};

// Change keys of a group: the new keys and a bit per cell whose key differs from the stored one.
template <class Simd>
struct KeyGroup {
    typename Simd::Ints low;
    typename Simd::Ints high;
    unsigned changed;
};

template <class Simd>
inline KeyGroup<Simd> compare_keys(typename Simd::Ints raw, typename Simd::Ints code, const std::uint64_t* keys) {
    KeyGroup<Simd> k;
    k.low = Simd::or_bits(Simd::widen_low(raw), code);
    k.high = Simd::or_bits(Simd::widen_high(raw), code);
    const unsigned same = Simd::equal64(Simd::load_ints(keys), k.low) |
                          Simd::equal64(Simd::load_ints(keys + Simd::lanes / 2), k.high) << (Simd::lanes / 2);
    k.changed = ~same & Simd::all_lanes;
    return k;
}

template <class Simd>
inline void store_keys(const KeyGroup<Simd>& k, std::uint64_t* keys) {
    Simd::store_ints(keys, k.low);
    Simd::store_ints(keys + Simd::lanes / 2, k.high);
}

// Brings a pixel of the next lattice row towards the cache while this row is converted.
inline void prefetch(const std::uint8_t* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0); }

// Leading cells of one row of RGBA or BGRA pixels, a group at a time; returns how many were done.
template <class Simd, bool swap_red_blue>
std::uint32_t sample_packed_row(const SampleRow& given, std::uint32_t& converted) {
    using Ints = typename Simd::Ints;
    // Copies, which the stores of keys and cells cannot alias.
    const SampleRow row = given;
    const auto* decode = Simd::decode_table(row);
    std::uint32_t changed_cells = 0;
    const std::uint32_t* columns = row.columns;
    const Ints code = Simd::fill64(static_cast<std::int64_t>(row.key_code));
    const Ints low_byte = Simd::fill32(0xFF);
    const std::uint64_t row_bytes = 4 * std::uint64_t{columns[row.width - 1]} + 4;
    GroupConverter<Simd> converter;
    std::uint32_t x = 0;
    for (; x + Simd::lanes <= row.width; x += Simd::lanes) {
        for (std::uint32_t lane : Simd::packed_prefetch) prefetch(row.next_row + 4 * std::size_t{columns[x + lane]});
        const Ints pixels =
            Simd::packed_pixels(row.row, 4 * std::uint64_t{columns[x]}, row.step, row_bytes, columns + x);
        const KeyGroup<Simd> k = compare_keys<Simd>(pixels, code, row.keys + x);
        if (k.changed == 0) continue;
        store_keys<Simd>(k, row.keys + x);
        changed_cells += static_cast<std::uint32_t>(__builtin_popcount(k.changed));
        const Ints byte0 = Simd::and_bits(pixels, low_byte);
        const Ints byte1 = Simd::and_bits(Simd::shift_right(pixels, 8), low_byte);
        const Ints byte2 = Simd::and_bits(Simd::shift_right(pixels, 16), low_byte);
        PendingGroup<Simd>& group = converter.next();
        Simd::decode(decode, swap_red_blue ? byte2 : byte0, byte1, swap_red_blue ? byte0 : byte2, group.r, group.g,
                     group.b);
        group.alpha = Simd::div(Simd::to_floats(Simd::shift_right(pixels, 24)), Simd::fill(255.0f));
        group.changed = k.changed;
        group.cells = row.cells + x;
        converter.push();
    }
    converter.finish();
    converted += changed_cells;
    return x;
}

// Leading cells of one row of YUV pixels, a group at a time, as far as every 4-byte read stays
// inside the rows. Returns how many cells were done.
template <class Simd, std::size_t chroma_pitch>
std::uint32_t sample_yuv_row(const SampleRow& given, std::uint32_t& converted) {
    using Floats = typename Simd::Floats;
    using Ints = typename Simd::Ints;
    // Copies, which the stores of keys and cells cannot alias.
    const SampleRow row = given;
    const auto* decode = Simd::decode_table(row);
    std::uint32_t changed_cells = 0;
    const std::uint32_t* columns = row.columns;
    const Floats luma_offset = Simd::fill(row.full_range ? 0.0f : 16.0f);
    const Floats luma_divisor = Simd::fill(row.full_range ? 255.0f : 219.0f);
    const Floats chroma_zero = Simd::fill(128.0f);
    const Floats chroma_divisor = Simd::fill(row.full_range ? 255.0f : 224.0f);
    const Ints code = Simd::fill64(static_cast<std::int64_t>(row.key_code));
    const Ints low_byte = Simd::fill32(0xFF);
    const Floats one = Simd::fill(1.0f);
    const Floats half = Simd::fill(0.5f);
    const Floats full_scale = Simd::fill(255.0f);
    // Chroma columns advance by step / 2 samples; with step 1 they repeat in pairs and are gathered.
    const std::uint32_t chroma_step = row.step < 2 ? 0 : (chroma_pitch == 2 ? row.step : row.step / 2);
    GroupConverter<Simd> converter;
    std::uint32_t x = 0;
    for (; x + Simd::lanes <= row.width; x += Simd::lanes) {
        const std::uint64_t last = columns[x + Simd::lanes - 1];
        if (last + 4 > row.luma_bytes || chroma_pitch * (last >> 1) + 4 > row.chroma_bytes) break;
        for (std::uint32_t lane : Simd::luma_prefetch) prefetch(row.next_row + columns[x + lane]);
        for (std::uint32_t lane : {0u, Simd::lanes - 1}) {
            const std::size_t at = chroma_pitch * (columns[x + lane] >> 1);
            prefetch(row.next_u + at);
            if (chroma_pitch == 1) prefetch(row.next_v + at);
        }
        const Ints sx = Simd::load_ints(columns + x);
        const Ints chroma =
            chroma_pitch == 2 ? Simd::shift_left(Simd::shift_right(sx, 1), 1) : Simd::shift_right(sx, 1);
        const std::uint64_t chroma_offset = chroma_pitch * std::uint64_t{columns[x] >> 1};
        const Ints Y = Simd::and_bits(Simd::strided_bytes(row.row, columns[x], row.step, row.luma_bytes, sx), low_byte);
        const Ints u_word = Simd::strided_bytes(row.u, chroma_offset, chroma_step, row.chroma_bytes, chroma);
        const Ints U = Simd::and_bits(u_word, low_byte);
        const Ints V =
            chroma_pitch == 2
                ? Simd::and_bits(Simd::shift_right(u_word, 8), low_byte)
                : Simd::and_bits(Simd::strided_bytes(row.v, chroma_offset, chroma_step, row.chroma_bytes, chroma),
                                 low_byte);
        const Ints raw = Simd::or_bits(Simd::or_bits(Y, Simd::shift_left(U, 8)), Simd::shift_left(V, 16));
        const KeyGroup<Simd> k = compare_keys<Simd>(raw, code, row.keys + x);
        if (k.changed == 0) continue;
        store_keys<Simd>(k, row.keys + x);
        changed_cells += static_cast<std::uint32_t>(__builtin_popcount(k.changed));
        // The table entries' own operations, done in the lanes: y clamped to 0..1, then the chroma terms.
        const Floats y = Simd::min(
            Simd::max(Simd::div(Simd::sub(Simd::to_floats(Y), luma_offset), luma_divisor), Simd::zero()), one);
        const Floats cb = Simd::div(Simd::sub(Simd::to_floats(U), chroma_zero), chroma_divisor);
        const Floats cr = Simd::div(Simd::sub(Simd::to_floats(V), chroma_zero), chroma_divisor);
        const Floats red = Simd::add(y, Simd::mul(Simd::fill(1.5748f), cr));
        const Floats green =
            Simd::sub(Simd::sub(y, Simd::mul(Simd::fill(0.187324f), cb)), Simd::mul(Simd::fill(0.468124f), cr));
        const Floats blue = Simd::add(y, Simd::mul(Simd::fill(1.8556f), cb));
        // 8-bit codes as the portable encoded_codes computes them: clamped to 0..1, scaled, rounded
        // half up.
        Ints codes[3];
        const Floats channels[3] = {red, green, blue};
        for (int c = 0; c < 3; ++c) {
            const Floats unit = Simd::max(Simd::min(channels[c], one), Simd::zero());
            const Floats scaled = Simd::mul(unit, full_scale);
            const Ints whole = Simd::truncate(scaled);
            const Floats fraction = Simd::sub(scaled, Simd::to_floats(whole));
            codes[c] = Simd::increment_where(whole, Simd::at_least(fraction, half));
        }
        PendingGroup<Simd>& group = converter.next();
        Simd::decode(decode, codes[0], codes[1], codes[2], group.r, group.g, group.b);
        group.alpha = one;
        group.changed = k.changed;
        group.cells = row.cells + x;
        converter.push();
    }
    converter.finish();
    converted += changed_cells;
    return x;
}

}  // namespace

}  // namespace qvl::x86
