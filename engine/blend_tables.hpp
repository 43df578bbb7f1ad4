// One colour blended at one opacity, and the tables that apply it: a blend computed for every stored
// byte, its powers (k blends in one look-up), the inks that apply k blends to a byte through them or
// directly, and the cache that shares tables between the strokes of one render call.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "engine/drawing.hpp"

namespace qvl::drawing {

// One colour blended at one opacity: every blend of a stroke, or of a glyph's core or halo, maps a
// stored byte `old` of channel c to byte(old * keep + weighted[c]), channels in storage order.
struct Blend {
    float keep = 1.0f;  // 1 - A
    std::array<float, 3> weighted{};

    Blend() = default;
    Blend(const Channels& value, float opacity) : keep(1.0f - opacity) {
        for (std::size_t c = 0; c < 3; ++c) weighted[c] = static_cast<float>(value[c]) * opacity;
    }

    Blend(const MutableFrameView& target, std::uint8_t red, std::uint8_t green, std::uint8_t blue, float opacity)
        : Blend(channel_bytes(target, red, green, blue), opacity) {}

    std::uint8_t mix(std::size_t channel, std::uint8_t old) const {
        return byte(static_cast<float>(old) * keep + weighted[channel]);
    }
};

// Applies `map` k times to v. Iterating a byte map ends in a fixed point or a cycle; a fixed point
// or a two-cycle (the only cycles a monotone map has) ends the walk early.
template <typename Map>
std::uint8_t settle(Map map, std::uint8_t v, std::uint64_t k) {
    while (k > 0) {
        const std::uint8_t next = map(v);
        if (next == v) return v;
        if (k >= 2 && map(next) == v) return (k & 1) != 0 ? next : v;
        v = next;
        --k;
    }
    return v;
}

// Repeated blends up to this count are applied by table steps; longer ones settle.
constexpr std::uint64_t long_repeat = 64;
// Repeated direct blends up to this count are computed one by one; longer ones settle.
constexpr std::uint64_t direct_repeat = 16;
// Rows fetched ahead down a column of blends.
constexpr std::int64_t prefetch_rows = 8;
// Powers of a blend kept in its table: up to this many blends in one look-up.
constexpr std::uint32_t table_powers = 4;
// Tables of 8 and 16 blends in a row are kept beside them.
constexpr std::uint32_t doubled_powers = 2;

// The byte map that changes nothing: the source of the table of one blend.
constexpr std::array<std::uint8_t, 256> identity_bytes() {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(i);
    return t;
}
inline constexpr std::array<std::uint8_t, 256> identity_table = identity_bytes();

// The tables of 0 to table_powers blends of each channel, 0 being the identity: k <= table_powers blends
// of channel c take one look-up in powers[c][k].
using BlendPowers = const std::uint8_t* [3][table_powers + 1];

// A blend computed for every stored byte: after[p][c][old] is channel c of `old` blended p + 1
// times. Powers above the first are built when first asked for.
struct BlendTable {
    std::uint8_t after[table_powers][3][256];
    // doubled[i][c][old]: 8 << i blends in a row, for the long repeats of halos and chroma.
    std::uint8_t doubled[doubled_powers][3][256];
    std::uint32_t built;  // set by fill
    std::uint32_t doubled_built;
    BlendPowers all_powers;
    bool lookups_ready;
    const RendererKernels* kernels;  // set by fill: the kernels that fill and compose the byte maps

    // The table of one blend; the powers above it are built later.
    void fill(const Blend& blend, const RendererKernels& k);

    // Every power, built on the first call.
    const BlendPowers& lookups() {
        if (!lookups_ready) {
            for (std::size_t c = 0; c < 3; ++c) {
                all_powers[c][0] = identity_table.data();
                for (std::uint32_t k = 1; k <= table_powers; ++k) all_powers[c][k] = power(k, c);
            }
            lookups_ready = true;
        }
        return all_powers;
    }

    // The tables of all three channels for 8 << i blends, i < doubled_powers.
    const std::uint8_t (*doubled_rows(std::uint32_t i))[256] {
        if (doubled_built <= i) build_doubled(i);
        return doubled[i];
    }

    // Each doubled power is the one before applied twice.
    void build_doubled(std::uint32_t i);

    // The table of k blends in a row, 1 <= k <= table_powers: each power is the one before blended once
    // more, looked up in the table of one blend.
    const std::uint8_t* power(std::uint64_t k, std::size_t channel) { return rows(k)[channel]; }

    // The tables of all three channels for k blends, 1 <= k <= table_powers.
    const std::uint8_t (*rows(std::uint64_t k))[256] {
        if (built < k) build(k);
        return after[k - 1];
    }

    void build(std::uint64_t k);
};

// The look-ups that apply k blends of one channel (k <= long_repeat): the largest power as often
// as it fits, then the rest.
struct Steps {
    const std::uint8_t* table[long_repeat / table_powers + 1];
    std::size_t count = 0;

    Steps(BlendTable& blends, std::size_t channel, std::uint64_t k) {
        for (; k > table_powers; k -= table_powers) table[count++] = blends.power(table_powers, channel);
        table[count++] = blends.power(k, channel);
    }

    std::uint8_t operator()(std::uint8_t v) const {
        for (std::size_t i = 0; i < count; ++i) v = table[i][v];
        return v;
    }
};

// Blends computed per pixel, for strokes too small to pay for a table.
struct DirectInk {
    const Blend* blend;

    std::uint8_t apply(std::size_t channel, std::uint8_t v, std::uint64_t k) const {
        const auto map = [this, channel](std::uint8_t old) { return blend->mix(channel, old); };
        if (k > direct_repeat) return settle(map, v, k);
        for (; k > 0; --k) v = map(v);
        return v;
    }

    // k blends of the three colour bytes of `count` packed pixels, alpha set to 255.
    void pixels(std::uint8_t* p, std::int64_t count, std::uint64_t k) const {
        for (std::int64_t i = 0; i < count; ++i, p += 4) {
            p[0] = apply(0, p[0], k);
            p[1] = apply(1, p[1], k);
            p[2] = apply(2, p[2], k);
            p[3] = 255;
        }
    }

    // k blends of `count` samples of one channel, `step` bytes apart.
    void samples(std::size_t channel, std::uint8_t* p, std::int64_t count, std::int64_t step, std::uint64_t k) const {
        for (std::int64_t i = 0; i < count; ++i, p += step) *p = apply(channel, *p, k);
    }

    // The same for `rows` rows `stride` bytes apart.
    void pixel_block(std::uint8_t* p, std::int64_t stride, std::int64_t rows, std::int64_t count,
                     std::uint64_t k) const {
        for (std::int64_t r = 0; r < rows; ++r) pixels(p + r * stride, count, k);
    }

    void sample_block(std::size_t channel, std::uint8_t* p, std::int64_t stride, std::int64_t rows, std::int64_t count,
                      std::int64_t step, std::uint64_t k) const {
        for (std::int64_t r = 0; r < rows; ++r) samples(channel, p + r * stride, count, step, k);
    }
};

// Blends looked up in the stroke's table.
struct TableInk {
    BlendTable* blends;

    std::uint8_t apply(std::size_t channel, std::uint8_t v, std::uint64_t k) const {
        if (k > long_repeat) {
            const std::uint8_t* once = blends->power(1, channel);
            return settle([once](std::uint8_t old) { return once[old]; }, v, k);
        }
        return Steps(*blends, channel, k)(v);
    }

    void pixels(std::uint8_t* p, std::int64_t count, std::uint64_t k) const {
        if (k <= table_powers) {
            const std::uint8_t* t0 = blends->power(k, 0);
            const std::uint8_t* t1 = blends->power(k, 1);
            const std::uint8_t* t2 = blends->power(k, 2);
            for (std::int64_t i = 0; i < count; ++i, p += 4) {
                p[0] = t0[p[0]];
                p[1] = t1[p[1]];
                p[2] = t2[p[2]];
                p[3] = 255;
            }
            return;
        }
        if (k > long_repeat) {
            for (std::int64_t i = 0; i < count; ++i, p += 4) {
                p[0] = apply(0, p[0], k);
                p[1] = apply(1, p[1], k);
                p[2] = apply(2, p[2], k);
                p[3] = 255;
            }
            return;
        }
        const Steps s0(*blends, 0, k);
        const Steps s1(*blends, 1, k);
        const Steps s2(*blends, 2, k);
        for (std::int64_t i = 0; i < count; ++i, p += 4) {
            p[0] = s0(p[0]);
            p[1] = s1(p[1]);
            p[2] = s2(p[2]);
            p[3] = 255;
        }
    }

    void samples(std::size_t channel, std::uint8_t* p, std::int64_t count, std::int64_t step, std::uint64_t k) const {
        if (k > long_repeat) {
            for (std::int64_t i = 0; i < count; ++i, p += step) *p = apply(channel, *p, k);
            return;
        }
        if (k <= table_powers) {
            const std::uint8_t* t = blends->power(k, channel);
            for (std::int64_t i = 0; i < count; ++i, p += step) *p = t[*p];
            return;
        }
        const Steps s(*blends, channel, k);
        for (std::int64_t i = 0; i < count; ++i, p += step) *p = s(*p);
    }

    // The same for `rows` rows `stride` bytes apart; the rows of a column are fetched ahead.
    void pixel_block(std::uint8_t* p, std::int64_t stride, std::int64_t rows, std::int64_t count,
                     std::uint64_t k) const {
        if (k > table_powers) {
            for (std::int64_t r = 0; r < rows; ++r) pixels(p + r * stride, count, k);
            return;
        }
        const std::uint8_t* t0 = blends->power(k, 0);
        const std::uint8_t* t1 = blends->power(k, 1);
        const std::uint8_t* t2 = blends->power(k, 2);
        for (std::int64_t r = 0; r < rows; ++r, p += stride) {
            if (r + prefetch_rows < rows) __builtin_prefetch(p + prefetch_rows * stride, 1);
            std::uint8_t* q = p;
            for (std::int64_t i = 0; i < count; ++i, q += 4) {
                q[0] = t0[q[0]];
                q[1] = t1[q[1]];
                q[2] = t2[q[2]];
                q[3] = 255;
            }
        }
    }

    void sample_block(std::size_t channel, std::uint8_t* p, std::int64_t stride, std::int64_t rows, std::int64_t count,
                      std::int64_t step, std::uint64_t k) const {
        if (k > table_powers) {
            for (std::int64_t r = 0; r < rows; ++r) samples(channel, p + r * stride, count, step, k);
            return;
        }
        const std::uint8_t* t = blends->power(k, channel);
        for (std::int64_t r = 0; r < rows; ++r, p += stride) {
            if (r + prefetch_rows < rows) __builtin_prefetch(p + prefetch_rows * stride, 1);
            std::uint8_t* q = p;
            for (std::int64_t i = 0; i < count; ++i, q += step) *q = t[*q];
        }
    }
};

// Identifies a colour at an opacity (by its bits) among the tables of one render call.
inline std::uint64_t blend_key(const DrawCommand& command, float opacity) {
    std::uint32_t bits;
    std::memcpy(&bits, &opacity, sizeof bits);
    return std::uint64_t{1} << 63 | std::uint64_t{bits} << 24 | std::uint64_t{command.b} << 16 |
           std::uint64_t{command.g} << 8 | command.r;
}

// Tables built during one render call, for one target: strokes of one colour and opacity (the four
// halo strokes of a command, the dashes of one colour jitter) share them. A colour and opacity seen
// once is blended directly; the second time it comes, it gets a table. When every slot holds a table,
// further colours are blended directly.
class BlendCache {
public:
    explicit BlendCache(const RendererKernels& k) : kernels_(k) {}

    // The key's table; nullptr when it has none. At most max_tables of the slots are taken, so every
    // search ends at the key or at an empty slot.
    BlendTable* find(std::uint64_t key) {
        for (std::size_t i = slot_of(key);; i = (i + 1) & (slots - 1)) {
            if (keys_[i] == key) return &tables_[index_[i]];
            if (keys_[i] == 0) return nullptr;
        }
    }

    // A new table for a key that has none; nullptr when the cache is full.
    BlendTable* build(std::uint64_t key, const Blend& blend) {
        if (used_ == max_tables) return nullptr;
        std::size_t i = slot_of(key);
        while (keys_[i] != 0) i = (i + 1) & (slots - 1);
        keys_[i] = key;
        index_[i] = static_cast<std::uint8_t>(used_);
        BlendTable& table = tables_[used_++];
        table.fill(blend, kernels_);
        return &table;
    }

    // channel_bytes of a command's colour; YUV encodings are kept, since a few colours recur in
    // many strokes.
    Channels channels(const MutableFrameView& target, const DrawCommand& command) {
        if (!is_yuv(target)) return channel_bytes(target, command.r, command.g, command.b);
        const std::uint32_t key = 1u << 25 | (target.full_range ? 1u << 24 : 0u) | std::uint32_t{command.b} << 16 |
                                  std::uint32_t{command.g} << 8 | command.r;
        const std::size_t slot = static_cast<std::size_t>(mix64(key) % encoded_slots);
        if (encoded_keys_[slot] != key) {
            encoded_keys_[slot] = key;
            encoded_[slot] = channel_bytes(target, command.r, command.g, command.b);
        }
        return encoded_[slot];
    }

    // Whether the key was met before without a table; remembers it.
    bool seen(std::uint64_t key) {
        std::uint64_t& s = seen_[mix64(key) % seen_slots];
        if (s == key) return true;
        s = key;
        return false;
    }

private:
    static constexpr std::size_t max_tables = 72;
    static constexpr std::size_t slots = 1024;  // a power of two well above max_tables: searches mostly end at once
    static constexpr std::size_t seen_slots = 64;
    static constexpr std::size_t encoded_slots = 64;
    static_assert((slots & (slots - 1)) == 0 && max_tables < slots && max_tables <= 256, "slot and table counts");

    static std::size_t slot_of(std::uint64_t key) { return static_cast<std::size_t>(mix64(key) & (slots - 1)); }

    std::array<std::uint64_t, slots> keys_{};  // 0: empty; every key has its top bit set
    std::array<std::uint8_t, slots> index_{};  // the table of each taken slot
    std::array<std::uint64_t, seen_slots> seen_{};
    std::array<std::uint32_t, encoded_slots> encoded_keys_{};  // 0: empty; every key has bit 25 set
    std::array<Channels, encoded_slots> encoded_{};
    const RendererKernels& kernels_;
    std::size_t used_ = 0;
    BlendTable tables_[max_tables];
};

// Strokes estimated to blend fewer pixels than this are blended directly instead of through a new
// table.
constexpr double table_blends = 64.0;

// One of the two blends of a command (its halo strokes or the stroke itself), applied k times in a row
// to a stored byte: through a table when the cache has or builds one, else computed.
class CommandInk {
public:
    CommandInk(const MutableFrameView& target, const DrawCommand& command, float opacity, std::uint64_t blends,
               BlendCache& cache) {
        // An ink applied nowhere needs neither; one with a table needs no blend of its own.
        if (blends == 0) return;
        const std::uint64_t key = blend_key(command, opacity);
        table_ = cache.find(key);
        if (table_ != nullptr) return;
        blend_ = Blend(cache.channels(target, command), opacity);
        if (static_cast<double>(blends) >= table_blends || cache.seen(key)) table_ = cache.build(key, blend_);
    }

    // k blends of Count bytes: channel first + i of the byte at bytes[i]. Called once per pixel or
    // chroma sample of the wider strokes, so it is always inlined.
    template <std::size_t Count>
    __attribute__((always_inline)) void blend(std::uint8_t* const (&bytes)[Count], std::size_t first,
                                              std::uint64_t k) const {
        if (k == 0) return;
        if (table_ != nullptr && k <= table_powers) {
            const std::uint8_t(*once)[256] = table_->rows(k);
            for (std::size_t i = 0; i < Count; ++i) *bytes[i] = once[first + i][*bytes[i]];
            return;
        }
        if (table_ == nullptr || k > long_repeat) {
            for (std::size_t i = 0; i < Count; ++i) *bytes[i] = apply(first + i, *bytes[i], k);
            return;
        }
        // Sixteen, eight and four blends at a time, then the rest.
        auto step = [&](const std::uint8_t(*tables)[256]) {
            for (std::size_t i = 0; i < Count; ++i) *bytes[i] = tables[first + i][*bytes[i]];
        };
        for (; k >= 16; k -= 16) step(table_->doubled_rows(1));
        if (k >= 8) {
            step(table_->doubled_rows(0));
            k -= 8;
        }
        if (k > table_powers) {
            step(table_->rows(table_powers));
            k -= table_powers;
        }
        if (k > 0) step(table_->rows(k));
    }

    // The look-ups of every power of the ink's table; nullptr when it has none.
    const BlendPowers* powers() const { return table_ != nullptr ? &table_->lookups() : nullptr; }

    std::uint8_t apply(std::size_t channel, std::uint8_t v, std::uint64_t k) const {
        if (k == 0) return v;
        if (table_ == nullptr) return DirectInk{&blend_}.apply(channel, v, k);
        if (k <= table_powers) return table_->power(k, channel)[v];
        if (k > long_repeat) return TableInk{table_}.apply(channel, v, k);
        const std::uint8_t* most = table_->power(table_powers, channel);
        for (; k > table_powers; k -= table_powers) v = most[v];
        return table_->power(k, channel)[v];
    }

private:
    Blend blend_;
    BlendTable* table_ = nullptr;
};

// A blend of whole packed pixels, as the kernels take it. Thin strokes and glyphs blend each pixel
// a few times at most, too few to pay for a table, so their blends are computed.
inline PixelBlend pixel_blend(const MutableFrameView& target, const DrawCommand& command, float opacity) {
    const Blend blend(target, command.r, command.g, command.b, opacity);
    return {blend.keep, {blend.weighted[0], blend.weighted[1], blend.weighted[2], 0.0f}};
}

}  // namespace qvl::drawing
