// Frame renderer: the poster of the current labels, then the draw commands on top, written in place
// into an RGBA, BGRA, NV12 or I420 frame.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "engine/engine_impl.hpp"
#include "engine/glyph_font.hpp"
#include "engine/kernels.hpp"

namespace qvl {

namespace {

// Halo strokes and glyph halos are drawn only above this glow.
constexpr float glow_threshold = 0.01f;
// Opacity factor of each of the four halo strokes around a line.
constexpr float line_halo_scale = 0.2f;
// Opacity factor of the four halo pixels around a lit glyph pixel.
constexpr float glyph_halo_scale = 0.16f;

// Rounded coordinates are held to this magnitude so that no conversion leaves the integer range.
constexpr double coordinate_limit = 1073741824.0;

struct Yuv {
    std::uint8_t y = 0;
    std::uint8_t u = 0;
    std::uint8_t v = 0;
};

// BT.709 encode of sRGB-encoded bytes (no linearisation) into full or limited range codes.
Yuv encode_bt709(std::uint8_t red, std::uint8_t green, std::uint8_t blue, bool full_range) {
    const float r = static_cast<float>(red);
    const float g = static_cast<float>(green);
    const float b = static_cast<float>(blue);
    const float luma = 0.2126f * r / 255.0f + 0.7152f * g / 255.0f + 0.0722f * b / 255.0f;
    const float cb = (b / 255.0f - luma) / 1.8556f;
    const float cr = (r / 255.0f - luma) / 1.5748f;
    Yuv out;
    if (full_range) {
        out.y = byte(luma * 255.0f);
        out.u = byte(cb * 255.0f + 128.0f);
        out.v = byte(cr * 255.0f + 128.0f);
    } else {
        out.y = byte(luma * 219.0f + 16.0f);
        out.u = byte(cb * 224.0f + 128.0f);
        out.v = byte(cr * 224.0f + 128.0f);
    }
    return out;
}

// Nearest integer, halves away from zero; NaN gives 0 and the result is held inside the int range.
std::int64_t round_coordinate(float value) {
    const double rounded = std::round(static_cast<double>(value));
    if (!(rounded == rounded)) return 0;
    return static_cast<std::int64_t>(std::clamp(rounded, -coordinate_limit, coordinate_limit));
}

// Steps the lattice columns of a row of `pixels` pixels: calls end_of(cell, end) for every column,
// where end = ceil((cell + 1) * pixels / cells) is one past its last pixel, so that column `cell`
// holds the pixels x with floor(cells * x / pixels) = cell. Exact 64-bit stepping, no division per
// column.
template <typename EndOf>
void step_column_ends(std::uint32_t pixels, std::uint32_t cells, EndOf end_of) {
    const std::uint64_t step_quotient = pixels / cells;
    const std::uint64_t step_remainder = pixels % cells;
    std::uint64_t quotient = 0;  // (cell + 1) * pixels = quotient * cells + remainder
    std::uint64_t remainder = 0;
    for (std::uint32_t cell = 0; cell < cells; ++cell) {
        quotient += step_quotient;
        remainder += step_remainder;
        if (remainder >= cells) {
            remainder -= cells;
            ++quotient;
        }
        end_of(cell, quotient + (remainder != 0 ? 1 : 0));
    }
}

// The pixel runs of the lattice columns, shared by every row of a call: column c covers pixels
// [start[c], start[c + 1]). Lattices wider than the table step their runs anew on each row.
class ColumnRuns {
public:
    static constexpr std::uint32_t capacity = 2048;

    ColumnRuns(std::uint32_t pixels, std::uint32_t cells)
        : pixels_(pixels),
          cells_(cells),
          last_cell_(static_cast<std::uint32_t>(std::uint64_t{cells} * (pixels - 1) / pixels)) {
        if (cells > capacity) return;
        start_[0] = 0;
        step_column_ends(pixels, cells, [&](std::uint32_t cell, std::uint64_t end) {
            start_[cell + 1] = static_cast<std::uint32_t>(end);
            longest_ = std::max(longest_, start_[cell + 1] - start_[cell]);
        });
    }

    bool stored() const { return cells_ <= capacity; }
    std::uint32_t pixels() const { return pixels_; }
    std::uint32_t cells() const { return cells_; }
    // Longest run in pixels; only known for stored runs.
    std::uint32_t longest() const { return longest_; }
    std::uint32_t start(std::uint32_t cell) const { return start_[cell]; }

    // Calls span(begin, end, cell) for every non-empty run from column `first` on, left to right.
    template <typename Span>
    void each(std::uint32_t first, Span span) const {
        if (!stored()) {
            std::uint64_t begin = 0;
            step_column_ends(pixels_, cells_, [&](std::uint32_t cell, std::uint64_t end) {
                if (end > begin) span(static_cast<std::size_t>(begin), static_cast<std::size_t>(end), cell);
                begin = end;
            });
            return;
        }
        for (std::uint32_t cell = first; cell < cells_; ++cell) {
            const std::uint32_t begin = start_[cell];
            const std::uint32_t end = start_[cell + 1];
            if (end > begin) span(begin, end, cell);
        }
    }

    // The same for chroma columns: sample c shows pixel min(2c + 1, W - 1), the lower right of its
    // 2 x 2 block. Pixel 2c + 1 lies in [begin, end) exactly when c lies in [begin / 2, end / 2);
    // with an odd width the last sample is clamped to pixel W - 1, which lies in the last run.
    template <typename Span>
    void each_chroma(std::uint32_t first, Span span) const {
        each(first, [&](std::size_t begin, std::size_t end, std::uint32_t cell) {
            if ((end >> 1) > (begin >> 1)) span(begin >> 1, end >> 1, cell);
        });
        if (pixels_ % 2 != 0) span(pixels_ / 2, pixels_ / 2 + 1, last_cell_);
    }

private:
    std::uint32_t pixels_;
    std::uint32_t cells_;
    std::uint32_t last_cell_;  // column of the last pixel
    std::uint32_t longest_ = 0;
    std::array<std::uint32_t, capacity + 1> start_;
};

// Lattice row containing pixel row y, in 64-bit so that tall frames do not wrap.
std::uint32_t cell_row(std::uint32_t y, std::uint32_t frame_rows, std::uint32_t cell_rows) {
    return static_cast<std::uint32_t>(std::uint64_t{cell_rows} * y / frame_rows);
}

// Fills bytes [begin, end) of a row with a pattern that repeats every Element bytes (Element divides
// 8), using 8-byte stores. A store may run past `end` as long as it stays inside the row: the runs
// are written left to right, so the next run overwrites the excess.
template <std::size_t Element>
inline void fill_span(std::uint8_t* row, std::size_t row_bytes, std::size_t begin, std::size_t end,
                      std::uint64_t pattern) {
    std::size_t x = begin;
    for (; x < end && x + 8 <= row_bytes; x += 8) std::memcpy(row + x, &pattern, 8);
    for (; x < end; x += Element) std::memcpy(row + x, &pattern, Element);
}

constexpr std::uint64_t repeat_byte(std::uint8_t v) { return 0x0101010101010101ULL * v; }
constexpr std::uint64_t repeat_pair(std::uint8_t first, std::uint8_t second) {
    return 0x0001000100010001ULL * (first | static_cast<std::uint64_t>(second) << 8);
}

// Stores an 8-byte pattern `bytes` / 8 times in a row, bytes 16 or 32, in 16-byte stores.
inline void store_wide(std::uint8_t* target, std::uint64_t pattern, std::size_t bytes) {
    std::uint8_t wide[16];
    std::memcpy(wide, &pattern, 8);
    std::memcpy(wide + 8, &pattern, 8);
    std::memcpy(target, wide, 16);
    if (bytes == 32) std::memcpy(target + 16, wide, 16);
}

// Fill patterns of every palette entry; unused slots stay zero.
using Patterns = std::array<std::uint64_t, max_palette_size>;

static_assert(max_palette_size == poster_patterns, "the poster kernels take one pattern per palette entry");

}  // namespace

std::uint32_t poster_bytes4(std::uint8_t* row, const std::uint16_t* cells, std::uint32_t count,
                            const std::uint64_t* patterns) {
    for (std::uint32_t c = 0; c < count; ++c) std::memcpy(row + 4 * std::size_t{c}, &patterns[cells[c]], 8);
    return count;
}

std::uint32_t poster_pixels4(std::uint8_t* row, const std::uint16_t* cells, std::uint32_t count,
                             const std::uint64_t* patterns) {
    for (std::uint32_t c = 0; c < count; ++c) store_wide(row + 16 * std::size_t{c}, patterns[cells[c]], 16);
    return count;
}

namespace {

// Rows of the poster fetched ahead of the one being written.
constexpr std::uint32_t poster_ahead = 3;

// Writes one plane of the poster, Element bytes per sample. Row y shows lattice row row_of(y); a row
// showing the same lattice row as the last one filled is a copy of it. Chroma planes take their
// columns from `each_chroma`.
template <std::size_t Element, bool Chroma, typename RowOf>
void poster_plane(const RendererKernels& k, std::uint8_t* plane, std::int64_t stride, std::uint32_t rows,
                  std::uint32_t samples, const ColumnRuns& runs, const std::uint16_t* labels,
                  std::uint32_t lattice_width, RowOf row_of, const Patterns& patterns) {
    const std::size_t row_bytes = Element * std::size_t{samples};
    // The kernels read a copy of the patterns: handing them the caller's array would let the compiler
    // assume that the row stores below change it, and keep it from vectorising the look-ups.
    const Patterns kernel_patterns = patterns;
    // Runs of at most 32 bytes take one store of 8, 16 or 32 bytes at their start each; a store past
    // the run is overwritten by the runs after it, empty runs included.
    const std::size_t longest = Element * (Chroma ? (std::size_t{runs.longest()} + 1) / 2 : runs.longest());
    const std::size_t store = longest <= 8 ? 8 : longest <= 16 ? 16 : 32;
    const bool one_store = runs.stored() && longest <= 32;
    const bool identity = lattice_width == runs.pixels();
    auto offset_of = [&](std::uint32_t cell) {
        return Element * std::size_t{Chroma ? runs.start(cell) >> 1 : runs.start(cell)};
    };
    // Starts never decrease, so the columns whose store stays inside the row come first.
    std::uint32_t one_store_cells = one_store ? runs.cells() : 0;
    while (one_store_cells > 0 && offset_of(one_store_cells - 1) + store > row_bytes) --one_store_cells;
    // Bytes between the starts of neighbouring columns when they are all the same, else 0.
    std::size_t uniform = one_store_cells > 1 ? offset_of(1) : 0;
    for (std::uint32_t c = 1; c < one_store_cells && uniform != 0; ++c) {
        if (offset_of(c) != c * uniform) uniform = 0;
    }
    const std::uint32_t last = lattice_width - 1;
    const std::uint8_t* filled = nullptr;
    std::uint32_t filled_row = 0;
    for (std::uint32_t y = 0; y < rows; ++y) {
        std::uint8_t* target_row = plane + static_cast<std::int64_t>(y) * stride;
        // The target is usually far from the caches when a frame is drawn; fetching the rows ahead
        // for writing keeps the stores from waiting on each line.
        if (y + poster_ahead < rows) {
            const std::uint8_t* ahead = target_row + poster_ahead * stride;
            for (std::size_t b = 0; b < row_bytes; b += 64) __builtin_prefetch(ahead + b, 1, 3);
        }
        const std::uint32_t cy = row_of(y);
        if (filled != nullptr && cy == filled_row) {
            std::memcpy(target_row, filled, row_bytes);
            continue;
        }
        // Built in place: the row stays in cache for the copies into the rows after it.
        std::uint8_t* row = target_row;
        const std::uint16_t* cells = labels + std::size_t{cy} * lattice_width;
        std::uint32_t cell = 0;
        if (identity) {
            // One column per pixel: a plain look-up per sample.
            for (std::uint32_t c = 0; c < samples; ++c) {
                const std::uint32_t pixel = !Chroma ? c : (2 * std::uint64_t{c} + 1 < last ? 2 * c + 1 : last);
                std::memcpy(row + Element * std::size_t{c}, &patterns[cells[pixel]], Element);
            }
            cell = runs.cells();
        } else if (uniform != 0) {
            // Columns of one width: the stores step by it. Four bytes or four packed pixels a column
            // (1920 pixels over 480 columns) go through the kernels, which write many at once.
            if (Element <= 2 && uniform == 4 && store == 8) {
                cell = k.poster_bytes4(row, cells, one_store_cells, kernel_patterns.data());
            } else if (Element == 4 && uniform == 16 && store == 16) {
                cell = k.poster_pixels4(row, cells, one_store_cells, kernel_patterns.data());
            }
            std::uint8_t* at = row + std::size_t{cell} * uniform;
            if (store == 8) {
                for (; cell < one_store_cells; ++cell, at += uniform) std::memcpy(at, &patterns[cells[cell]], 8);
            } else {
                for (; cell < one_store_cells; ++cell, at += uniform) store_wide(at, patterns[cells[cell]], store);
            }
        } else if (store == 8) {
            for (; cell < one_store_cells; ++cell) std::memcpy(row + offset_of(cell), &patterns[cells[cell]], 8);
        } else {
            for (; cell < one_store_cells; ++cell) store_wide(row + offset_of(cell), patterns[cells[cell]], store);
        }
        // The rest of the row, near its end or with long runs, run by run.
        auto span = [&](std::size_t begin, std::size_t end, std::uint32_t c) {
            fill_span<Element>(row, row_bytes, Element * begin, Element * end, patterns[cells[c]]);
        };
        if (Chroma) {
            runs.each_chroma(cell, span);
        } else {
            runs.each(cell, span);
        }
        filled = target_row;
        filled_row = cy;
    }
}

// One colour blended at one opacity: every blend of a stroke, or of a glyph's core or halo, maps a
// stored byte `old` of channel c to byte(old * keep + weighted[c]). Channels are in storage order:
// the colour bytes of a packed pixel (R, G, B, or B, G, R for BGRA), or Y, U and V.
using Channels = std::array<std::uint8_t, 3>;

bool is_yuv(const MutableFrameView& target) {
    return target.format == PixelFormat::nv12 || target.format == PixelFormat::i420;
}

// A colour's bytes in the target's storage order.
Channels channel_bytes(const MutableFrameView& target, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    Channels value = {red, green, blue};
    if (target.format == PixelFormat::bgra) std::swap(value[0], value[2]);
    if (is_yuv(target)) {
        const Yuv yuv = encode_bt709(red, green, blue, target.full_range);
        value = {yuv.y, yuv.u, yuv.v};
    }
    return value;
}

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

}  // namespace

// A source of 0, 1, ... 255 gives the table of one blend.
void blend_bytes(std::uint8_t* after, const std::uint8_t* source, float keep, float weighted) {
    for (int o = 0; o < 256; ++o) after[o] = byte(static_cast<float>(source[o]) * keep + weighted);
}

void compose_bytes(std::uint8_t* after, const std::uint8_t* first, const std::uint8_t* source) {
    for (int v = 0; v < 256; ++v) after[v] = first[source[v]];
}

namespace {

// The byte map that changes nothing: the source of the table of one blend.
constexpr std::array<std::uint8_t, 256> identity_bytes() {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr std::array<std::uint8_t, 256> identity_table = identity_bytes();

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

    void fill(const Blend& blend, const RendererKernels& k) {
        kernels = &k;
        for (std::size_t c = 0; c < 3; ++c) {
            k.blend_bytes(after[0][c], identity_table.data(), blend.keep, blend.weighted[c]);
        }
        built = 1;
        doubled_built = 0;
        lookups_ready = false;
    }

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
    __attribute__((noinline)) void build_doubled(std::uint32_t i) {
        for (; doubled_built <= i; ++doubled_built) {
            for (std::size_t c = 0; c < 3; ++c) {
                const std::uint8_t* half = doubled_built == 0 ? power(table_powers, c) : doubled[doubled_built - 1][c];
                kernels->compose_bytes(doubled[doubled_built][c], half, half);
            }
        }
    }

    // The table of k blends in a row, 1 <= k <= table_powers: each power is the one before blended once
    // more, looked up in the table of one blend.
    const std::uint8_t* power(std::uint64_t k, std::size_t channel) { return rows(k)[channel]; }

    // The tables of all three channels for k blends, 1 <= k <= table_powers.
    const std::uint8_t (*rows(std::uint64_t k))[256] {
        if (built < k) build(k);
        return after[k - 1];
    }

    __attribute__((noinline)) void build(std::uint64_t k) {
        for (; built < k; ++built) {
            for (std::size_t c = 0; c < 3; ++c) {
                kernels->compose_bytes(after[built][c], after[0][c], after[built - 1][c]);
            }
        }
    }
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
std::uint64_t blend_key(const DrawCommand& command, float opacity) {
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

// Consecutive stamp centres of a stroke along one row (horizontal) or one column.
struct Run {
    std::int64_t line;   // row of a horizontal run, column of a vertical one
    std::int64_t first;  // first and last centre along the run, first <= last
    std::int64_t last;
    bool horizontal;
};

// Number of centres of [first, last] within rr of p, for p within rr of the run.
inline std::uint64_t covering(std::int64_t first, std::int64_t last, std::int64_t rr, std::int64_t p) {
    return static_cast<std::uint64_t>(std::min(last - p, rr) + std::min(p - first, rr) + 1);
}

// Blends chroma samples [cx0, cx1] of chroma row cy, sample cx k_of(cx) times (0: untouched);
// samples of equal count are blended as one span.
template <typename Ink, typename CountOf>
void blend_chroma_row(const MutableFrameView& t, const Ink& ink, std::int64_t cy, std::int64_t cx0, std::int64_t cx1,
                      CountOf k_of) {
    const bool interleaved = t.format == PixelFormat::nv12;
    const std::int64_t step = interleaved ? 2 : 1;
    std::uint8_t* u = t.plane1 + cy * t.stride1;
    std::uint8_t* v = interleaved ? u + 1 : t.plane2 + cy * t.stride2;
    std::int64_t start = cx0;
    std::uint64_t k = k_of(cx0);
    for (std::int64_t cx = cx0 + 1;; ++cx) {
        const bool end = cx > cx1;
        const std::uint64_t next = end ? 0 : k_of(cx);
        if (end || next != k) {
            if (k != 0) {
                ink.samples(1, u + step * start, cx - start, step, k);
                ink.samples(2, v + step * start, cx - start, step, k);
            }
            if (end) return;
            start = cx;
            k = next;
        }
    }
}

// Blends a run's stamps straight into the frame. Every row a horizontal run covers has the same
// counts: rising over the first columns, flat in the middle, falling over the last; every row a
// vertical run covers has one count across the brush.
template <typename Ink>
void draw_run(const MutableFrameView& t, const Ink& ink, const Run& run, std::int64_t rr) {
    const std::int64_t width = t.width;
    const std::int64_t height = t.height;
    const bool packed = t.format == PixelFormat::rgba || t.format == PixelFormat::bgra;
    // Centres further than rr outside the frame cover nothing.
    if (run.line + rr < 0 || run.line - rr >= (run.horizontal ? height : width)) return;
    const std::int64_t first = std::max(run.first, -rr);
    const std::int64_t last = std::min(run.last, (run.horizontal ? width : height) - 1 + rr);
    if (first > last) return;
    const std::int64_t lo = std::max<std::int64_t>(run.line - rr, 0);  // brush rows or columns
    const std::int64_t hi = std::min(run.line + rr, (run.horizontal ? height : width) - 1);
    const std::int64_t begin = std::max<std::int64_t>(first - rr, 0);  // covered along the run
    const std::int64_t end = std::min(last + rr, (run.horizontal ? width : height) - 1);
    auto k_at = [&](std::int64_t p) { return covering(first, last, rr, p); };
    // Blends samples [from, to] of one row of luma or packed pixels.
    auto blend_row = [&](std::int64_t row, std::int64_t from, std::int64_t to, std::uint64_t k) {
        if (from > to) return;
        if (packed) {
            ink.pixels(t.plane0 + row * t.stride0 + 4 * from, to - from + 1, k);
        } else {
            ink.samples(0, t.plane0 + row * t.stride0 + from, to - from + 1, 1, k);
        }
    };

    if (run.horizontal) {
        const std::int64_t flat0 = std::max(std::min(first + rr, last - rr), begin);
        const std::int64_t flat1 = std::min(std::max(first + rr, last - rr), end);
        for (std::int64_t row = lo; row <= hi; ++row) {
            for (std::int64_t col = begin; col <= std::min(end, flat0 - 1); ++col) blend_row(row, col, col, k_at(col));
            if (flat0 <= flat1) blend_row(row, flat0, flat1, k_at(flat0));
            for (std::int64_t col = std::max(begin, flat1 + 1); col <= end; ++col) blend_row(row, col, col, k_at(col));
        }
        if (packed) return;
        for (std::int64_t cy = lo >> 1; cy <= hi >> 1; ++cy) {
            const auto rows = static_cast<std::uint64_t>(std::min(2 * cy + 1, hi) - std::max(2 * cy, lo) + 1);
            blend_chroma_row(t, ink, cy, begin >> 1, end >> 1, [&](std::int64_t cx) {
                const std::uint64_t left = 2 * cx >= begin ? k_at(2 * cx) : 0;
                const std::uint64_t right = 2 * cx + 1 <= end ? k_at(2 * cx + 1) : 0;
                return rows * (left + right);
            });
        }
    } else {
        // Rows [flat0, flat1] are covered by the most stamps.
        const std::int64_t flat0 = std::max(std::min(first + rr, last - rr), begin);
        const std::int64_t flat1 = std::min(std::max(first + rr, last - rr), end);
        for (std::int64_t row = begin; row <= std::min(end, flat0 - 1); ++row) blend_row(row, lo, hi, k_at(row));
        if (flat0 <= flat1) {
            if (packed) {
                ink.pixel_block(t.plane0 + flat0 * t.stride0 + 4 * lo, t.stride0, flat1 - flat0 + 1, hi - lo + 1,
                                k_at(flat0));
            } else {
                ink.sample_block(0, t.plane0 + flat0 * t.stride0 + lo, t.stride0, flat1 - flat0 + 1, hi - lo + 1, 1,
                                 k_at(flat0));
            }
        }
        for (std::int64_t row = std::max(begin, flat1 + 1); row <= end; ++row) blend_row(row, lo, hi, k_at(row));
        if (packed) return;
        // Chroma rows of equal luma counts are blended as one block, column group by column group:
        // the first and last sample may hold one brush column, the others two.
        auto rows_k = [&](std::int64_t cy) {
            std::uint64_t k = 0;
            for (std::int64_t row = std::max(2 * cy, begin); row <= std::min(2 * cy + 1, end); ++row) k += k_at(row);
            return k;
        };
        const bool interleaved = t.format == PixelFormat::nv12;
        const std::int64_t step = interleaved ? 2 : 1;
        const std::int64_t cx0 = lo >> 1;
        const std::int64_t cx1 = hi >> 1;
        auto block = [&](std::int64_t cy, std::int64_t rows, std::uint64_t k) {
            std::uint8_t* u = t.plane1 + cy * t.stride1;
            std::uint8_t* v = interleaved ? u + 1 : t.plane2 + cy * t.stride2;
            const std::int64_t v_stride = interleaved ? t.stride1 : t.stride2;
            std::int64_t cx = cx0;
            while (cx <= cx1) {
                const std::int64_t columns = std::min(2 * cx + 1, hi) - std::max(2 * cx, lo) + 1;
                std::int64_t next = cx + 1;
                while (next <= cx1 && std::min(2 * next + 1, hi) - std::max(2 * next, lo) + 1 == columns) ++next;
                const std::uint64_t kc = k * static_cast<std::uint64_t>(columns);
                ink.sample_block(1, u + step * cx, t.stride1, rows, next - cx, step, kc);
                ink.sample_block(2, v + step * cx, v_stride, rows, next - cx, step, kc);
                cx = next;
            }
        };
        std::int64_t start = begin >> 1;
        std::uint64_t k = rows_k(start);
        for (std::int64_t cy = start + 1;; ++cy) {
            const bool done = cy > end >> 1;
            const std::uint64_t next = done ? 0 : rows_k(cy);
            if (done || next != k) {
                block(start, cy - start, k);
                if (done) break;
                start = cy;
                k = next;
            }
        }
    }
}

// Half-open pixel rectangle.
struct Rect {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = 0;
    std::int64_t bottom = 0;
};

// Calls emit(run) for the runs of stamp centres of the Bresenham path from (x, y) to
// (x_end, y_end): horizontal runs when the path is at least as wide as it is tall, vertical ones
// otherwise.
template <typename Emit>
void trace_path(std::int64_t x, std::int64_t y, std::int64_t x_end, std::int64_t y_end, Emit emit) {
    if (y == y_end) {
        emit(Run{y, std::min(x, x_end), std::max(x, x_end), true});
        return;
    }
    if (x == x_end) {
        emit(Run{x, std::min(y, y_end), std::max(y, y_end), false});
        return;
    }
    const std::int64_t dx = x_end > x ? x_end - x : x - x_end;
    const std::int64_t sx = x_end > x ? 1 : -1;
    const std::int64_t dy = -(y_end > y ? y_end - y : y - y_end);
    const std::int64_t sy = y_end > y ? 1 : -1;
    const bool horizontal = dx >= -dy;
    std::int64_t err = dx + dy;
    std::int64_t start = horizontal ? x : y;  // first centre of the current run
    while (x != x_end || y != y_end) {
        const std::int64_t px = x;
        const std::int64_t py = y;
        const std::int64_t e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
        if (horizontal && y != py) {
            emit(Run{py, std::min(start, px), std::max(start, px), true});
            start = x;
        } else if (!horizontal && x != px) {
            emit(Run{px, std::min(start, py), std::max(start, py), false});
            start = y;
        }
    }
    if (horizontal) {
        emit(Run{y, std::min(start, x), std::max(start, x), true});
    } else {
        emit(Run{x, std::min(start, y), std::max(start, y), false});
    }
}

// Pixels of the counting tile.
constexpr std::int64_t tile_cells = 4096;
constexpr std::size_t batch_runs = 64;
// At most this many stamps are counted at once, so that a pixel's count fits its 16-bit cell.
constexpr std::int64_t batch_stamps = 16383;

// Blends the stamps of a stroke that is neither a row nor a column: every stamp of a square brush of side 2 rr + 1
// blends each pixel it covers inside the frame once, and a YUV chroma sample once per blend of a luma pixel it belongs
// to. All these blends are the same, so the stamps covering a pixel are counted first and the pixel is blended that
// many times in a row, visiting it once. Runs are batched while their boxes overlap enough, and a batch is counted tile
// by tile.
template <typename Ink>
class StrokeCoverage {
public:
    StrokeCoverage(const MutableFrameView& target, Ink ink, std::int64_t rr)
        : target_(target), ink_(ink), rr_(rr), width_(target.width), height_(target.height) {}

    void add(Run run) {
        // Centres further than rr outside the frame cover nothing.
        if (run.line + rr_ < 0 || run.line - rr_ >= (run.horizontal ? height_ : width_)) return;
        const std::int64_t along = run.horizontal ? width_ : height_;
        std::int64_t first = std::max(run.first, -rr_);
        const std::int64_t last = std::min(run.last, along - 1 + rr_);
        while (first <= last) {
            const std::int64_t end = std::min(last, first + (batch_stamps - 1));
            push(Run{run.line, first, end, run.horizontal});
            first = end + 1;
        }
    }

    void finish() { flush(); }

private:
    Rect box_of(const Run& run) const {
        const std::int64_t lo = std::max<std::int64_t>(run.line - rr_, 0);
        const std::int64_t first = std::max<std::int64_t>(run.first - rr_, 0);
        if (run.horizontal) {
            return {first, lo, std::min(run.last + rr_ + 1, width_), std::min(run.line + rr_ + 1, height_)};
        }
        return {lo, first, std::min(run.line + rr_ + 1, width_), std::min(run.last + rr_ + 1, height_)};
    }

    static double area(const Rect& r) {
        return static_cast<double>(r.right - r.left) * static_cast<double>(r.bottom - r.top);
    }

    void push(const Run& run) {
        const Rect box = box_of(run);
        const std::int64_t stamps = run.last - run.first + 1;
        if (run_count_ > 0) {
            const Rect joined{std::min(bounds_.left, box.left), std::min(bounds_.top, box.top),
                              std::max(bounds_.right, box.right), std::max(bounds_.bottom, box.bottom)};
            // A batch whose bounds would be mostly uncovered is drawn first.
            if (run_count_ == batch_runs || stamps_ + stamps > batch_stamps ||
                area(joined) > 2.0 * (box_area_ + area(box))) {
                flush();
            } else {
                bounds_ = joined;
            }
        }
        if (run_count_ == 0) {
            bounds_ = box;
            box_area_ = 0.0;
            stamps_ = 0;
        }
        runs_[run_count_++] = run;
        box_area_ += area(box);
        stamps_ += stamps;
    }

    void flush() {
        if (run_count_ == 0) return;
        const std::int64_t tile_width = std::min(bounds_.right - bounds_.left, tile_cells);
        const std::int64_t tile_height =
            std::max<std::int64_t>(1, std::min(bounds_.bottom - bounds_.top, tile_cells / tile_width));
        for (std::int64_t top = bounds_.top; top < bounds_.bottom; top += tile_height) {
            for (std::int64_t left = bounds_.left; left < bounds_.right; left += tile_width) {
                const Rect tile{left, top, std::min(left + tile_width, bounds_.right),
                                std::min(top + tile_height, bounds_.bottom)};
                std::fill_n(counts_.begin(), (tile.right - tile.left) * (tile.bottom - tile.top), std::uint16_t{0});
                for (std::size_t i = 0; i < run_count_; ++i) count(runs_[i], tile);
                apply(tile);
            }
        }
        run_count_ = 0;
    }

    // Adds the stamps of a run to the counts of a tile.
    void count(const Run& run, const Rect& tile) {
        const std::int64_t w = tile.right - tile.left;
        if (run.horizontal) {
            const std::int64_t top = std::max(run.line - rr_, tile.top);
            const std::int64_t bottom = std::min(run.line + rr_ + 1, tile.bottom);
            const std::int64_t left = std::max(run.first - rr_, tile.left);
            const std::int64_t right = std::min(run.last + rr_ + 1, tile.right);
            for (std::int64_t row = top; row < bottom; ++row) {
                std::uint16_t* cells = counts_.data() + (row - tile.top) * w;
                for (std::int64_t col = left; col < right; ++col) {
                    std::uint16_t& cell = cells[col - tile.left];
                    cell = static_cast<std::uint16_t>(cell + covering(run.first, run.last, rr_, col));
                }
            }
        } else {
            const std::int64_t top = std::max(run.first - rr_, tile.top);
            const std::int64_t bottom = std::min(run.last + rr_ + 1, tile.bottom);
            const std::int64_t left = std::max(run.line - rr_, tile.left);
            const std::int64_t right = std::min(run.line + rr_ + 1, tile.right);
            for (std::int64_t row = top; row < bottom; ++row) {
                std::uint16_t* cells = counts_.data() + (row - tile.top) * w - tile.left;
                const auto k = static_cast<std::uint16_t>(covering(run.first, run.last, rr_, row));
                for (std::int64_t col = left; col < right; ++col)
                    cells[col] = static_cast<std::uint16_t>(cells[col] + k);
            }
        }
    }

    // Blends the luma or packed pixels of a tile row, runs of equal counts as one span.
    void apply_row(std::int64_t row, const Rect& tile) {
        const std::int64_t w = tile.right - tile.left;
        const std::uint16_t* k = counts_.data() + (row - tile.top) * w;
        std::uint8_t* line = target_.plane0 + row * target_.stride0;
        const bool packed = target_.format == PixelFormat::rgba || target_.format == PixelFormat::bgra;
        std::int64_t start = 0;
        for (std::int64_t i = 1; i <= w; ++i) {
            if (i < w && k[i] == k[start]) continue;
            if (k[start] != 0) {
                const std::int64_t col = tile.left + start;
                if (packed) {
                    ink_.pixels(line + 4 * col, i - start, k[start]);
                } else {
                    ink_.samples(0, line + col, i - start, 1, k[start]);
                }
            }
            start = i;
        }
    }

    // A chroma sample is blended once per blend of each luma pixel of its 2 x 2 block in the tile.
    void apply(const Rect& tile) {
        for (std::int64_t row = tile.top; row < tile.bottom; ++row) apply_row(row, tile);
        if (target_.format == PixelFormat::rgba || target_.format == PixelFormat::bgra) return;
        const std::int64_t w = tile.right - tile.left;
        for (std::int64_t cy = tile.top >> 1; cy <= (tile.bottom - 1) >> 1; ++cy) {
            const std::int64_t row0 = std::max(2 * cy, tile.top);
            const std::int64_t row1 = std::min(2 * cy + 1, tile.bottom - 1);
            blend_chroma_row(target_, ink_, cy, tile.left >> 1, (tile.right - 1) >> 1, [&](std::int64_t cx) {
                const std::int64_t col0 = std::max(2 * cx, tile.left);
                const std::int64_t col1 = std::min(2 * cx + 1, tile.right - 1);
                std::uint64_t k = 0;
                for (std::int64_t row = row0; row <= row1; ++row) {
                    const std::uint16_t* cells = counts_.data() + (row - tile.top) * w;
                    for (std::int64_t col = col0; col <= col1; ++col) k += cells[col - tile.left];
                }
                return k;
            });
        }
    }

    const MutableFrameView& target_;
    Ink ink_;
    std::int64_t rr_;
    std::int64_t width_;
    std::int64_t height_;
    std::array<Run, batch_runs> runs_;
    std::size_t run_count_ = 0;
    Rect bounds_;
    double box_area_ = 0.0;  // sum of the runs' box areas
    std::int64_t stamps_ = 0;
    std::array<std::uint16_t, tile_cells> counts_;
};

// Draws a command's line shifted by (ox, oy) at opacity alpha * scale. Tables come from `cache`
// when given; without one a table is built for this call alone when the stroke is large enough.
void draw_line(const RendererKernels& k, const MutableFrameView& target, const DrawCommand& command, int ox, int oy,
               float scale, BlendCache* cache) {
    const std::int64_t x = round_coordinate(command.x0) + ox;
    const std::int64_t y = round_coordinate(command.y0) + oy;
    const std::int64_t x_end = round_coordinate(command.x1) + ox;
    const std::int64_t y_end = round_coordinate(command.y1) + oy;

    // Square brush of side 2 rr + 1; NaN and negative widths draw one pixel.
    const float half = std::floor(command.width / 2.0f);
    const std::int64_t rr = half >= 1.0f ? static_cast<std::int64_t>(std::min<double>(half, coordinate_limit)) : 0;

    const float opacity = command.alpha * scale;
    auto draw = [&](auto ink) {
        // A straight row or column is one run; any other path is counted run by run.
        if (x == x_end || y == y_end) {
            trace_path(x, y, x_end, y_end, [&](const Run& run) { draw_run(target, ink, run, rr); });
            return;
        }
        StrokeCoverage<decltype(ink)> coverage(target, ink, rr);
        trace_path(x, y, x_end, y_end, [&](const Run& run) { coverage.add(run); });
        coverage.finish();
    };

    const std::uint64_t key = blend_key(command, opacity);
    BlendTable* table = cache != nullptr ? cache->find(key) : nullptr;
    if (table == nullptr) {
        const Blend blend(target, command.r, command.g, command.b, opacity);
        const double side = 2.0 * static_cast<double>(rr) + 1.0;
        const double stamps =
            static_cast<double>(std::max(x_end > x ? x_end - x : x - x_end, y_end > y ? y_end - y : y - y_end)) + 1.0;
        if (stamps * side * side < table_blends) {
            draw(DirectInk{&blend});
            return;
        }
        if (cache != nullptr) table = cache->build(key, blend);
        if (table == nullptr) {
            BlendTable own;
            own.fill(blend, k);
            draw(TableInk{&own});
            return;
        }
    }
    draw(TableInk{table});
}

// Cells of the count grid of one command.
constexpr std::int64_t grid_cells = 4096;
// Straight strokes without halos covering more grid cells than this take the run-by-run path.
constexpr std::int64_t long_straight_cells = 96;
// Stamp cells a command's path may add to its grid.
constexpr std::int64_t grid_stamps = 16384;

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

// One blend of the colour bytes of the packed pixel at p.
void mix_pixel(const PixelBlend& blend, std::uint8_t* p) {
    for (std::size_t c = 0; c < 3; ++c) p[c] = byte(static_cast<float>(p[c]) * blend.keep + blend.weighted[c]);
}

}  // namespace

void blend_pixel_runs(const PixelBlend& halo, const PixelBlend& core, const PixelRun* runs, std::size_t count) {
    for (std::size_t r = 0; r < count; ++r) {
        const PixelRun& run = runs[r];
        std::uint8_t* p = run.first;
        for (std::uint32_t i = 0; i < run.count; ++i, p += run.step) {
            for (std::uint32_t k = run.halos; k > 0; --k) mix_pixel(halo, p);
            for (std::uint32_t k = run.cores; k > 0; --k) mix_pixel(core, p);
            p[3] = 255;
        }
    }
}

void blend_pixel_box(std::uint8_t* first, std::int64_t stride, std::int64_t width, std::int64_t height,
                     const PixelCounts* counts, std::int64_t counts_stride, const PixelBlend& halo,
                     const PixelBlend& core) {
    for (std::int64_t y = 0; y < height; ++y, first += stride, counts += counts_stride) {
        std::uint8_t* p = first;
        for (std::int64_t x = 0; x < width; ++x, p += 4) {
            const PixelCounts n = counts[x];
            if (n == 0) continue;
            for (PixelCounts k = n & 0xFF; k > 0; --k) mix_pixel(halo, p);
            for (PixelCounts k = (n >> 8) & 0xFF; k > 0; --k) mix_pixel(core, p);
            for (PixelCounts k = n >> 16; k > 0; --k) mix_pixel(halo, p);
            p[3] = 255;
        }
    }
}

namespace {

// The blends of one packed pixel, as the kernels take them: each count below 256.
constexpr PixelCounts pixel_counts(std::uint32_t halos, std::uint32_t cores, std::uint32_t halos_after) {
    return halos | cores << 8 | halos_after << 16;
}

// A blend of whole packed pixels, as the kernels take it. Thin strokes and glyphs blend each pixel
// a few times at most, too few to pay for a table, so their blends are computed.
PixelBlend pixel_blend(const MutableFrameView& target, const DrawCommand& command, float opacity) {
    const Blend blend(target, command.r, command.g, command.b, opacity);
    return {blend.keep, {blend.weighted[0], blend.weighted[1], blend.weighted[2], 0.0f}};
}

// A one-pixel stroke along a row or column of a packed frame with its halo strokes, drawn straight from the closed
// form of its counts: the centres [first, last] on line `line` take one stroke blend and a halo blend
// per neighbouring centre; the pixels beside them and the two beyond the ends take one halo blend.
// Along and across are frame columns and rows for a horizontal stroke, rows and columns otherwise.
void draw_thin_straight(const RendererKernels& k, const MutableFrameView& t, const DrawCommand& command,
                        bool horizontal, std::int64_t line, std::int64_t first, std::int64_t last, bool halo) {
    const std::int64_t along_size = horizontal ? t.width : t.height;
    const std::int64_t across_size = horizontal ? t.height : t.width;
    const std::int64_t a0 = std::max<std::int64_t>(first, 0);
    const std::int64_t a1 = std::min(last, along_size - 1);
    const std::int64_t along_step = horizontal ? 4 : t.stride0;
    auto at = [&](std::int64_t along, std::int64_t across) {
        return horizontal ? t.plane0 + across * t.stride0 + 4 * along : t.plane0 + along * t.stride0 + 4 * across;
    };
    // The two lines beside, the two ends and at most three runs on the line.
    PixelRun runs[7];
    std::size_t count = 0;
    auto add = [&](std::int64_t along, std::int64_t across, std::int64_t pixels, std::uint32_t halos,
                   std::uint32_t cores) {
        if (pixels > 0) {
            runs[count++] = {at(along, across), along_step, static_cast<std::uint32_t>(pixels), halos, cores};
        }
    };
    if (halo) {
        for (std::int64_t across = line - 1; across <= line + 1; across += 2) {
            if (across >= 0 && across < across_size) add(a0, across, a1 - a0 + 1, 1, 0);
        }
    }
    if (line >= 0 && line < across_size) {
        if (halo && first - 1 >= 0 && first - 1 < along_size) add(first - 1, line, 1, 1, 0);
        if (halo && last + 1 >= 0 && last + 1 < along_size) add(last + 1, line, 1, 1, 0);
        if (!halo) {
            add(a0, line, a1 - a0 + 1, 0, 1);
        } else if (a0 <= a1) {
            // A halo blend per neighbouring centre: one at the end centres, two between them.
            if (a0 == first) add(first, line, 1, first < last ? 1 : 0, 1);
            const std::int64_t inner0 = std::max(a0, first + 1);
            const std::int64_t inner1 = std::min(a1, last - 1);
            add(inner0, line, inner1 - inner0 + 1, 2, 1);
            if (a1 == last && last > first) add(last, line, 1, 1, 1);
        }
    }
    k.blend_pixel_runs(pixel_blend(t, command, command.alpha * (command.glow * line_halo_scale)),
                       pixel_blend(t, command, command.alpha * 1.0f), runs, count);
}

// A one-pixel straight stroke of a packed frame with halos, as `draw_thin_straight`, looked up in the
// tables of its two inks when both have them and the stroke and its halos lie inside the frame.
// Returns false, drawing nothing, otherwise.
bool draw_thin_straight_tables(const MutableFrameView& t, const DrawCommand& command, BlendCache& cache,
                               bool horizontal, std::int64_t line, std::int64_t first, std::int64_t last) {
    const std::int64_t along_size = horizontal ? t.width : t.height;
    const std::int64_t across_size = horizontal ? t.height : t.width;
    if (first < 1 || last + 2 > along_size || line < 1 || line + 2 > across_size) return false;
    const auto pixels = static_cast<std::uint64_t>(3 * (last - first + 3));
    const CommandInk core(t, command, command.alpha * 1.0f, pixels, cache);
    const CommandInk glow(t, command, command.alpha * (command.glow * line_halo_scale), pixels, cache);
    const BlendPowers* core_powers = core.powers();
    const BlendPowers* glow_powers = glow.powers();
    if (core_powers == nullptr || glow_powers == nullptr) return false;
    const BlendPowers& g = *glow_powers;
    const BlendPowers& c = *core_powers;
    // One halo blend; one then the stroke's; two then the stroke's. Alpha is set to 255.
    auto halo_once = [&g](std::uint8_t* p) {
        p[0] = g[0][1][p[0]];
        p[1] = g[1][1][p[1]];
        p[2] = g[2][1][p[2]];
        p[3] = 255;
    };
    auto end_centre = [&g, &c](std::uint8_t* p) {
        p[0] = c[0][1][g[0][1][p[0]]];
        p[1] = c[1][1][g[1][1][p[1]]];
        p[2] = c[2][1][g[2][1][p[2]]];
        p[3] = 255;
    };
    auto inner_centre = [&g, &c](std::uint8_t* p) {
        p[0] = c[0][1][g[0][2][p[0]]];
        p[1] = c[1][1][g[1][2][p[1]]];
        p[2] = c[2][1][g[2][2][p[2]]];
        p[3] = 255;
    };
    const std::int64_t along_step = horizontal ? 4 : t.stride0;
    const std::int64_t across_step = horizontal ? t.stride0 : 4;
    std::uint8_t* centre = t.plane0 + line * across_step;
    for (std::uint8_t* beside : {centre - across_step, centre + across_step}) {
        std::uint8_t* p = beside + first * along_step;
        for (std::int64_t a = first; a <= last; ++a, p += along_step) halo_once(p);
    }
    std::uint8_t* p = centre + (first - 1) * along_step;
    halo_once(p);
    p += along_step;
    if (first == last) {
        p[0] = c[0][1][p[0]];
        p[1] = c[1][1][p[1]];
        p[2] = c[2][1][p[2]];
        p[3] = 255;
    } else {
        end_centre(p);
        p += along_step;
        for (std::int64_t a = first + 1; a < last; ++a, p += along_step) inner_centre(p);
        end_centre(p);
    }
    halo_once(p + along_step);
    return true;
}

// Number of the centres [first, last] among positions [a, b].
inline std::int64_t centres_in(std::int64_t first, std::int64_t last, std::int64_t a, std::int64_t b) {
    return std::max<std::int64_t>(std::min(b, last) - std::max(a, first) + 1, 0);
}

// A one-pixel stroke along a row or column of a YUV frame with its halo strokes, drawn from the closed
// form of its counts: a pixel takes one stroke blend if it is a centre of [first, last] on line `line`
// and one halo blend per centre among its four neighbours; a chroma sample takes the sums over the
// pixels of its 2 x 2 block inside the frame. Along and across are as for `draw_thin_straight`, and
// [b0, b1] x [c0, c1] are the pixels the strokes reach inside the frame. blend(p, channel, halos,
// strokes) applies the counts to one byte.
template <typename BlendByte>
void thin_straight_yuv_bytes(const MutableFrameView& t, bool horizontal, std::int64_t line, std::int64_t first,
                             std::int64_t last, bool halo, std::int64_t b0, std::int64_t b1, std::int64_t c0,
                             std::int64_t c1, BlendByte blend) {
    const std::int64_t along_size = horizontal ? t.width : t.height;
    const std::int64_t across_size = horizontal ? t.height : t.width;
    // Luma: the lines beside the stroke take one halo blend beside each centre; the stroke's line one
    // per neighbouring centre, then the stroke's blend on the centres.
    const std::int64_t along_step = horizontal ? 1 : t.stride0;
    const std::int64_t across_step = horizontal ? t.stride0 : 1;
    const std::int64_t a0 = std::max<std::int64_t>(first, 0);
    const std::int64_t a1 = std::min(last, along_size - 1);
    if (halo) {
        for (std::int64_t across = line - 1; across <= line + 1; across += 2) {
            if (across < 0 || across >= across_size) continue;
            std::uint8_t* p = t.plane0 + across * across_step + a0 * along_step;
            for (std::int64_t a = a0; a <= a1; ++a, p += along_step) blend(p, 0, 1, 0);
        }
    }
    if (line >= 0 && line < across_size) {
        std::uint8_t* centre_line = t.plane0 + line * across_step;
        if (halo && first - 1 >= 0 && first - 1 < along_size) blend(centre_line + (first - 1) * along_step, 0, 1, 0);
        if (halo && last + 1 >= 0 && last + 1 < along_size) blend(centre_line + (last + 1) * along_step, 0, 1, 0);
        std::uint8_t* p = centre_line + a0 * along_step;
        for (std::int64_t a = a0; a <= a1; ++a, p += along_step) {
            blend(p, 0, static_cast<std::uint64_t>(halo ? (a > first ? 1 : 0) + (a < last ? 1 : 0) : 0), 1);
        }
    }

    // Chroma: the one or two chroma lines across the strokes, each with whether its block holds the
    // stroke's line and how many of the lines beside it.
    const bool interleaved = t.format == PixelFormat::nv12;
    const std::int64_t step = interleaved ? 2 : 1;
    struct ChromaLine {
        std::int64_t index;
        bool on_line;
        std::int64_t beside_lines;
    };
    ChromaLine lines[2];
    std::size_t line_count = 0;
    for (std::int64_t cr = c0 >> 1; cr <= c1 >> 1; ++cr) {
        const std::int64_t q0 = 2 * cr;
        const std::int64_t q1 = std::min(2 * cr + 1, across_size - 1);
        auto holds = [&](std::int64_t q) { return q0 <= q && q <= q1; };
        lines[line_count++] = {cr, holds(line), halo ? (holds(line - 1) ? 1 : 0) + (holds(line + 1) ? 1 : 0) : 0};
    }
    for (std::int64_t ca = b0 >> 1; ca <= b1 >> 1; ++ca) {
        const std::int64_t p0 = 2 * ca;
        const std::int64_t p1 = std::min(2 * ca + 1, along_size - 1);
        const std::int64_t centres = centres_in(first, last, p0, p1);
        const std::int64_t beside =
            halo ? centres_in(first, last, p0 - 1, p1 - 1) + centres_in(first, last, p0 + 1, p1 + 1) : 0;
        for (std::size_t i = 0; i < line_count; ++i) {
            const ChromaLine& l = lines[i];
            const auto cores = static_cast<std::uint64_t>(l.on_line ? centres : 0);
            const auto halos = static_cast<std::uint64_t>((l.on_line ? beside : 0) + l.beside_lines * centres);
            if ((cores | halos) == 0) continue;
            const std::int64_t cx = horizontal ? ca : l.index;
            const std::int64_t cy = horizontal ? l.index : ca;
            std::uint8_t* u = t.plane1 + cy * t.stride1 + step * cx;
            std::uint8_t* v = interleaved ? u + 1 : t.plane2 + cy * t.stride2 + cx;
            blend(u, 1, halos, cores);
            blend(v, 2, halos, cores);
        }
    }
}

// Powers that change nothing, for an ink that is never applied.
static_assert(table_powers == 4, "one identity per power and channel");
constexpr BlendPowers identity_powers = {
    {identity_table.data(), identity_table.data(), identity_table.data(), identity_table.data(), identity_table.data()},
    {identity_table.data(), identity_table.data(), identity_table.data(), identity_table.data(), identity_table.data()},
    {identity_table.data(), identity_table.data(), identity_table.data(), identity_table.data(),
     identity_table.data()}};

inline std::uint8_t blend_through(const BlendPowers& powers, std::size_t channel, std::uint8_t v, std::uint64_t k) {
    for (; k > table_powers; k -= table_powers) v = powers[channel][table_powers][v];
    return powers[channel][k][v];
}

// The table look-ups of `thin_straight_yuv_bytes` for a stroke with halos whose pixels and chroma
// blocks all lie inside the frame, the common case: every count is known from the pixel's place, so
// each byte takes its few look-ups without a loop. Returns false, drawing nothing, for other strokes.
bool thin_straight_yuv_inside(const MutableFrameView& t, bool horizontal, std::int64_t line, std::int64_t first,
                              std::int64_t last, const BlendPowers& glow, const BlendPowers& core) {
    const std::int64_t along_size = horizontal ? t.width : t.height;
    const std::int64_t across_size = horizontal ? t.height : t.width;
    // The pixels beyond the ends and beside the line, and the chroma blocks holding them, are whole.
    if (first < 1 || 2 * ((last + 1) >> 1) + 2 > along_size) return false;
    if (line < 1 || 2 * ((line + 1) >> 1) + 2 > across_size) return false;

    // Luma: one halo blend beside each centre on the lines beside; on the stroke's line one beyond
    // each end, one then the stroke's blend on the end centres, two then the stroke's on the others.
    const std::int64_t along_step = horizontal ? 1 : t.stride0;
    const std::int64_t across_step = horizontal ? t.stride0 : 1;
    const std::uint8_t* g1 = glow[0][1];
    const std::uint8_t* g2 = glow[0][2];
    const std::uint8_t* c1 = core[0][1];
    std::uint8_t* centre = t.plane0 + line * across_step;
    for (std::uint8_t* beside : {centre - across_step, centre + across_step}) {
        std::uint8_t* p = beside + first * along_step;
        for (std::int64_t a = first; a <= last; ++a, p += along_step) *p = g1[*p];
    }
    std::uint8_t* p = centre + (first - 1) * along_step;
    *p = g1[*p];
    p += along_step;
    if (first == last) {
        *p = c1[*p];
    } else {
        *p = c1[g1[*p]];
        p += along_step;
        for (std::int64_t a = first + 1; a < last; ++a, p += along_step) *p = c1[g2[*p]];
        *p = c1[g1[*p]];
    }
    p += along_step;
    *p = g1[*p];

    // Chroma: the block row (or column) holding the line also holds one line beside it; the other
    // holds the other line beside it. A block with `centres` centres takes that many halo blends from
    // the line beside it and, on the line's own, one per centre beside its pixels and that many of
    // the stroke's blends.
    const bool interleaved = t.format == PixelFormat::nv12;
    const std::int64_t step = interleaved ? 2 : 1;
    const std::int64_t on = line >> 1;
    const std::int64_t off = (line & 1) != 0 ? on + 1 : on - 1;
    auto u_at = [&](std::int64_t index) { return horizontal ? t.plane1 + index * t.stride1 : t.plane1 + step * index; };
    auto v_at = [&](std::int64_t index) {
        if (interleaved) return u_at(index) + 1;
        return horizontal ? t.plane2 + index * t.stride2 : t.plane2 + index;
    };
    const std::int64_t u_step = horizontal ? step : t.stride1;
    const std::int64_t v_step = interleaved ? u_step : (horizontal ? 1 : t.stride2);
    const auto span = static_cast<std::uint64_t>(last - first);
    auto centre_at = [&](std::int64_t q) { return static_cast<std::uint64_t>(q - first) <= span ? 1u : 0u; };
    const std::int64_t ca0 = (first - 1) >> 1;
    const std::int64_t ca1 = (last + 1) >> 1;
    std::uint8_t* u_on = u_at(on) + ca0 * u_step;
    std::uint8_t* v_on = v_at(on) + ca0 * v_step;
    std::uint8_t* u_off = u_at(off) + ca0 * u_step;
    std::uint8_t* v_off = v_at(off) + ca0 * v_step;
    for (std::int64_t ca = ca0; ca <= ca1; ++ca, u_on += u_step, v_on += v_step, u_off += u_step, v_off += v_step) {
        const std::int64_t q = 2 * ca;
        const unsigned centres = centre_at(q) + centre_at(q + 1);
        const unsigned halos = centre_at(q - 1) + 2 * centres + centre_at(q + 2);
        // At most six halo blends: up to table_powers, then the rest.
        const unsigned most = halos < table_powers ? halos : table_powers;
        *u_on = core[1][centres][glow[1][halos - most][glow[1][most][*u_on]]];
        *v_on = core[2][centres][glow[2][halos - most][glow[2][most][*v_on]]];
        *u_off = glow[1][centres][*u_off];
        *v_off = glow[2][centres][*v_off];
    }
    return true;
}

// Draws a one-pixel straight stroke of a YUV frame, looking its blends up straight in the tables when
// both inks have one.
void draw_thin_straight_yuv(const MutableFrameView& t, const DrawCommand& command, BlendCache& cache, bool horizontal,
                            std::int64_t line, std::int64_t first, std::int64_t last, bool halo) {
    const std::int64_t along_size = horizontal ? t.width : t.height;
    const std::int64_t across_size = horizontal ? t.height : t.width;
    const std::int64_t h = halo ? 1 : 0;
    // The pixels the strokes reach, inside the frame.
    const std::int64_t b0 = std::max<std::int64_t>(first - h, 0);
    const std::int64_t b1 = std::min(last + h, along_size - 1);
    const std::int64_t c0 = std::max<std::int64_t>(line - h, 0);
    const std::int64_t c1 = std::min(line + h, across_size - 1);
    if (b0 > b1 || c0 > c1) return;
    const auto pixels = static_cast<std::uint64_t>((b1 - b0 + 1) * (c1 - c0 + 1));
    const float halo_scale = command.glow * line_halo_scale;
    const CommandInk core(t, command, command.alpha * 1.0f, pixels, cache);
    const CommandInk glow(t, command, command.alpha * halo_scale, halo ? pixels : 0, cache);
    const BlendPowers* core_powers = core.powers();
    const BlendPowers* glow_powers = halo ? glow.powers() : &identity_powers;
    if (core_powers != nullptr && glow_powers != nullptr) {
        if (halo && thin_straight_yuv_inside(t, horizontal, line, first, last, *glow_powers, *core_powers)) return;
        thin_straight_yuv_bytes(t, horizontal, line, first, last, halo, b0, b1, c0, c1,
                                [&](std::uint8_t* p, std::size_t channel, std::uint64_t halos, std::uint64_t cores) {
                                    const std::uint8_t v = blend_through(*glow_powers, channel, *p, halos);
                                    *p = blend_through(*core_powers, channel, v, cores);
                                });
        return;
    }
    thin_straight_yuv_bytes(t, horizontal, line, first, last, halo, b0, b1, c0, c1,
                            [&](std::uint8_t* p, std::size_t channel, std::uint64_t halos, std::uint64_t cores) {
                                *p = core.apply(channel, glow.apply(channel, *p, halos), cores);
                            });
}

// Draws a one-pixel stroke of a packed frame from the grid of its counts over the `width` x `height`
// box at `first`: `grid` points at the count of the box's top left pixel, `grid_width` counts a row,
// and with halos the grid has a border of one count around the box. A one-pixel brush blends each
// pixel a few times at most, computed in place: the centres of the path are distinct, so a pixel is a
// centre once at most and has four centres beside it at most.
void draw_thin_grid(const RendererKernels& k, const MutableFrameView& t, const DrawCommand& command,
                    const std::uint32_t* grid, std::int64_t grid_width, bool halo, std::uint8_t* first,
                    std::int64_t width, std::int64_t height) {
    PixelCounts counts[grid_cells];
    for (std::int64_t r = 0; r < height; ++r) {
        const std::uint32_t* g = grid + r * grid_width;
        PixelCounts* n = counts + r * width;
        if (halo) {
            for (std::int64_t c = 0; c < width; ++c) {
                n[c] = pixel_counts(g[c - 1] + g[c + 1] + g[c - grid_width] + g[c + grid_width], g[c], 0);
            }
        } else {
            for (std::int64_t c = 0; c < width; ++c) n[c] = pixel_counts(0, g[c], 0);
        }
    }
    k.blend_pixel_box(first, t.stride0, width, height, counts, width,
                      pixel_blend(t, command, command.alpha * (command.glow * line_halo_scale)),
                      pixel_blend(t, command, command.alpha * 1.0f));
}

// Draws a line command with its halo strokes in one visit per pixel. Every halo stroke is the stroke's
// path shifted by one pixel, and all four blend the same colour at the same opacity, so a pixel
// receives the halo blend H times and then the stroke's blend C times, where C counts the stroke's
// stamps covering it and H the stamps covering its four neighbours. A chroma sample receives the sums
// over the pixels of its 2 x 2 block inside the frame. The counts are gathered in a grid around the
// stroke; returns false, drawing nothing, for strokes whose grid would be too large.
bool draw_stroke_command(const RendererKernels& k, const MutableFrameView& t, const DrawCommand& command,
                         BlendCache& cache) {
    const std::int64_t x = round_coordinate(command.x0);
    const std::int64_t y = round_coordinate(command.y0);
    const std::int64_t x_end = round_coordinate(command.x1);
    const std::int64_t y_end = round_coordinate(command.y1);
    const float half = std::floor(command.width / 2.0f);
    const std::int64_t rr = half >= 1.0f ? static_cast<std::int64_t>(std::min<double>(half, coordinate_limit)) : 0;
    const bool halo = command.glow > glow_threshold;
    const bool packed = t.format == PixelFormat::rgba || t.format == PixelFormat::bgra;
    if (packed && rr == 0 && (x == x_end || y == y_end)) {
        if (halo) {
            const bool horizontal = y == y_end;
            if (draw_thin_straight_tables(t, command, cache, horizontal, horizontal ? y : x,
                                          horizontal ? std::min(x, x_end) : std::min(y, y_end),
                                          horizontal ? std::max(x, x_end) : std::max(y, y_end))) {
                return true;
            }
        }
        if (y == y_end) {
            draw_thin_straight(k, t, command, true, y, std::min(x, x_end), std::max(x, x_end), halo);
        } else {
            draw_thin_straight(k, t, command, false, x, std::min(y, y_end), std::max(y, y_end), halo);
        }
        return true;
    }
    if (rr == 0 && (x == x_end || y == y_end)) {
        if (y == y_end) {
            draw_thin_straight_yuv(t, command, cache, true, y, std::min(x, x_end), std::max(x, x_end), halo);
        } else {
            draw_thin_straight_yuv(t, command, cache, false, x, std::min(y, y_end), std::max(y, y_end), halo);
        }
        return true;
    }
    const std::int64_t h = halo ? 1 : 0;
    const std::int64_t reach = rr + h;
    // The pixels any of the strokes can blend, inside the frame.
    const std::int64_t left = std::max<std::int64_t>(std::min(x, x_end) - reach, 0);
    const std::int64_t right = std::min<std::int64_t>(std::max(x, x_end) + reach, t.width - 1);
    const std::int64_t top = std::max<std::int64_t>(std::min(y, y_end) - reach, 0);
    const std::int64_t bottom = std::min<std::int64_t>(std::max(y, y_end) + reach, t.height - 1);
    if (left > right || top > bottom) return true;
    // The grid holds the stroke's counts for these pixels and their neighbours.
    const std::int64_t gx = left - h;
    const std::int64_t gy = top - h;
    const std::int64_t gw = right - left + 1 + 2 * h;
    const std::int64_t gh = bottom - top + 1 + 2 * h;
    if (gw * gh > grid_cells) return false;
    // A long straight stroke without halos is one run, which the run-by-run path blends span by span.
    if (!halo && (x == x_end || y == y_end) && gw * gh > long_straight_cells) return false;
    const std::int64_t dx = x_end > x ? x_end - x : x - x_end;
    const std::int64_t dy = y_end > y ? y_end - y : y - y_end;
    const double side = 2.0 * static_cast<double>(rr) + 1.0;
    if (dx != 0 && dy != 0 && static_cast<double>(std::max(dx, dy) + 1) * side * side > grid_stamps) return false;

    std::uint32_t grid[grid_cells];
    std::fill_n(grid, gw * gh, 0u);
    if (dx == 0 || dy == 0) {
        // One row or column of centres: counts rise over the first pixels along it, stay flat, then fall.
        const bool horizontal = dy == 0;
        const std::int64_t line = horizontal ? y : x;
        const std::int64_t first = horizontal ? std::min(x, x_end) : std::min(y, y_end);
        const std::int64_t last = horizontal ? std::max(x, x_end) : std::max(y, y_end);
        // Grid rows (horizontal) or columns (vertical) within rr of the line, and the pixels along it
        // within rr of the centres.
        const std::int64_t across0 = std::max(line - rr, horizontal ? gy : gx);
        const std::int64_t across1 = std::min(line + rr, horizontal ? gy + gh - 1 : gx + gw - 1);
        const std::int64_t along0 = std::max(first - rr, horizontal ? gx : gy);
        const std::int64_t along1 = std::min(last + rr, horizontal ? gx + gw - 1 : gy + gh - 1);
        for (std::int64_t along = along0; along <= along1; ++along) {
            const auto k = static_cast<std::uint32_t>(covering(first, last, rr, along));
            for (std::int64_t across = across0; across <= across1; ++across) {
                const std::int64_t r = horizontal ? across - gy : along - gy;
                const std::int64_t c = horizontal ? along - gx : across - gx;
                grid[r * gw + c] = k;
            }
        }
    } else {
        // Bresenham walk of the centres, each stamping its brush.
        const std::int64_t sx = x_end > x ? 1 : -1;
        const std::int64_t sy = y_end > y ? 1 : -1;
        std::int64_t err = dx - dy;
        std::int64_t px = x;
        std::int64_t py = y;
        for (;;) {
            const std::int64_t r0 = std::max(py - rr, gy);
            const std::int64_t r1 = std::min(py + rr, gy + gh - 1);
            const std::int64_t c0 = std::max(px - rr, gx);
            const std::int64_t c1 = std::min(px + rr, gx + gw - 1);
            for (std::int64_t r = r0; r <= r1; ++r) {
                for (std::int64_t c = c0; c <= c1; ++c) ++grid[(r - gy) * gw + (c - gx)];
            }
            if (px == x_end && py == y_end) break;
            const std::int64_t e2 = 2 * err;
            if (e2 >= -dy) {
                err -= dy;
                px += sx;
            }
            if (e2 <= dx) {
                err += dx;
                py += sy;
            }
        }
    }

    const std::int64_t bw = right - left + 1;
    const std::int64_t bh = bottom - top + 1;
    if (packed && rr == 0) {
        draw_thin_grid(k, t, command, grid + h * gw + h, gw, halo, t.plane0 + top * t.stride0 + 4 * left, bw, bh);
        return true;
    }
    // Tables pay off from a few dozen blends on; every pixel of the box is visited once.
    const auto pixels = static_cast<std::uint64_t>((right - left + 1) * (bottom - top + 1));
    const float halo_scale = command.glow * line_halo_scale;
    CommandInk core(t, command, command.alpha * 1.0f, pixels, cache);
    // Without halo strokes the halo ink is never applied.
    CommandInk glow(t, command, command.alpha * halo_scale, halo ? pixels : 0, cache);
    if (packed) {
        for (std::int64_t r = 0; r < bh; ++r) {
            std::uint8_t* p = t.plane0 + (top + r) * t.stride0 + 4 * left;
            const std::uint32_t* g = grid + (r + h) * gw + h;
            for (std::int64_t c = 0; c < bw; ++c, p += 4) {
                // A count reaches 2^31 for the widest brushes, so four of them are summed in 64 bits.
                const std::uint64_t hk = halo ? std::uint64_t{g[c - 1]} + g[c + 1] + g[c - gw] + g[c + gw] : 0;
                if ((g[c] | hk) == 0) continue;
                std::uint8_t* const bytes[3] = {p, p + 1, p + 2};
                glow.blend(bytes, 0, hk);
                core.blend(bytes, 0, g[c]);
                p[3] = 255;
            }
        }
        return true;
    }
    // Stroke and halo counts of every pixel of the box, row by row.
    std::uint32_t core_counts[grid_cells];
    std::uint64_t halo_counts[grid_cells];
    for (std::int64_t r = 0; r < bh; ++r) {
        const std::uint32_t* g = grid + (r + h) * gw + h;
        std::uint32_t* cc = core_counts + r * bw;
        std::uint64_t* hc = halo_counts + r * bw;
        for (std::int64_t c = 0; c < bw; ++c) cc[c] = g[c];
        if (halo) {
            for (std::int64_t c = 0; c < bw; ++c) hc[c] = std::uint64_t{g[c - 1]} + g[c + 1] + g[c - gw] + g[c + gw];
        } else {
            std::fill_n(hc, bw, std::uint64_t{0});
        }
    }
    for (std::int64_t r = 0; r < bh; ++r) {
        std::uint8_t* line = t.plane0 + (top + r) * t.stride0 + left;
        const std::uint32_t* cc = core_counts + r * bw;
        const std::uint64_t* hc = halo_counts + r * bw;
        for (std::int64_t c = 0; c < bw; ++c) {
            if ((cc[c] | hc[c]) == 0) continue;
            std::uint8_t* const bytes[1] = {line + c};
            glow.blend(bytes, 0, hc[c]);
            core.blend(bytes, 0, cc[c]);
        }
    }
    // A chroma sample takes the sums over its block's pixels in the box: first over the block's one or
    // two rows, then over its one or two columns.
    const bool interleaved = t.format == PixelFormat::nv12;
    const std::int64_t step = interleaved ? 2 : 1;
    std::uint64_t core_pairs[grid_cells];
    std::uint64_t halo_pairs[grid_cells];
    for (std::int64_t cy = top >> 1; cy <= bottom >> 1; ++cy) {
        const std::int64_t r0 = std::max(2 * cy, top) - top;
        const std::int64_t r1 = std::min(2 * cy + 1, bottom) - top;
        for (std::int64_t c = 0; c < bw; ++c) {
            core_pairs[c] = std::uint64_t{core_counts[r0 * bw + c]} + (r1 != r0 ? core_counts[r1 * bw + c] : 0);
            halo_pairs[c] = std::uint64_t{halo_counts[r0 * bw + c]} + (r1 != r0 ? halo_counts[r1 * bw + c] : 0);
        }
        std::uint8_t* u = t.plane1 + cy * t.stride1;
        std::uint8_t* v = interleaved ? u + 1 : t.plane2 + cy * t.stride2;
        for (std::int64_t cx = left >> 1; cx <= right >> 1; ++cx) {
            const std::int64_t c0 = std::max(2 * cx, left) - left;
            const std::int64_t c1 = std::min(2 * cx + 1, right) - left;
            const std::uint64_t c = core_pairs[c0] + (c1 != c0 ? core_pairs[c1] : 0);
            const std::uint64_t hk = halo_pairs[c0] + (c1 != c0 ? halo_pairs[c1] : 0);
            if ((c | hk) == 0) continue;
            std::uint8_t* const bytes[2] = {u + step * cx, v + step * cx};
            glow.blend(bytes, 1, hk);
            core.blend(bytes, 1, c);
        }
    }
    return true;
}

// Blends pixel (col, row) of a YUV frame, skipped when it lies outside the frame: its luma, and its
// chroma sample once per luma pixel. Mix is anything with mix(channel, byte).
template <PixelFormat Format, typename Mix>
inline void blend_pixel(const MutableFrameView& t, std::int64_t col, std::int64_t row, const Mix& mix) {
    if (col < 0 || row < 0 || col >= static_cast<std::int64_t>(t.width) || row >= static_cast<std::int64_t>(t.height))
        return;
    std::uint8_t* luma = t.plane0 + row * t.stride0 + col;
    *luma = mix.mix(0, *luma);
    std::uint8_t* u = Format == PixelFormat::nv12 ? t.plane1 + (row >> 1) * t.stride1 + 2 * (col >> 1)
                                                  : t.plane1 + (row >> 1) * t.stride1 + (col >> 1);
    std::uint8_t* v = Format == PixelFormat::nv12 ? u + 1 : t.plane2 + (row >> 1) * t.stride2 + (col >> 1);
    *u = mix.mix(1, *u);
    *v = mix.mix(2, *v);
}

// One blend of each channel looked up in a filled table.
struct TableMix {
    const BlendTable* table;

    std::uint8_t mix(std::size_t channel, std::uint8_t v) const { return table->after[0][channel][v]; }
};

// Every lit font pixel, row by row and left to right, first blends the halo into its four
// neighbours (left, right, above, below) when the glow is above the threshold, then its core.
template <PixelFormat Format, typename Mix>
void draw_glyph_with(const MutableFrameView& target, const DrawCommand& command, const Mix& core, const Mix& glow) {
    const std::uint8_t* rows = glyph_rows_of(command.character);
    const std::int64_t cx = round_coordinate(command.x0);
    const std::int64_t cy = round_coordinate(command.y0);
    const bool halo = command.glow > glow_threshold;
    for (int i = 0; i < glyph_rows; ++i) {
        const std::int64_t row = cy - 3 + i;
        for (int bit = glyph_columns - 1; bit >= 0; --bit) {
            if (((rows[i] >> bit) & 1) == 0) continue;
            const std::int64_t col = cx + 2 - bit;
            if (halo) {
                blend_pixel<Format>(target, col - 1, row, glow);
                blend_pixel<Format>(target, col + 1, row, glow);
                blend_pixel<Format>(target, col, row - 1, glow);
                blend_pixel<Format>(target, col, row + 1, glow);
            }
            blend_pixel<Format>(target, col, row, core);
        }
    }
}

template <PixelFormat Format>
void draw_yuv_glyph(const RendererKernels& k, const MutableFrameView& target, const DrawCommand& command) {
    const Blend core(target, command.r, command.g, command.b, command.alpha);
    const Blend glow(target, command.r, command.g, command.b, command.glow * glyph_halo_scale * command.alpha);
    // A YUV glyph blends each chroma sample a dozen times and more; where tables are filled sixteen
    // bytes at a time, looking its blends up is the cheaper way.
    if (k.glyph_tables) {
        BlendTable core_table;
        BlendTable glow_table;
        core_table.fill(core, k);
        if (command.glow > glow_threshold) glow_table.fill(glow, k);
        draw_glyph_with<Format>(target, command, TableMix{&core_table}, TableMix{&glow_table});
        return;
    }
    draw_glyph_with<Format>(target, command, core, glow);
}

// The blends of a packed glyph, pixel by pixel over the font and a border of one pixel, which the
// halos reach. The blends of `draw_glyph_with` meet each pixel in reading order: a halo blend from
// each lit neighbour above or left of it, its own core blend if it is lit, then a halo blend from each
// lit neighbour right of or below it. Blends of different pixels do not meet, so a box of these
// counts draws the same glyph.
struct GlyphCounts {
    PixelCounts at[glyph_rows + 2][glyph_columns + 2]{};
};

constexpr GlyphCounts glyph_counts(const std::uint8_t (&rows)[glyph_rows], bool halo) {
    auto lit = [&rows](int i, int j) -> std::uint32_t {
        if (i < 0 || i >= glyph_rows || j < 0 || j >= glyph_columns) return 0;
        return (rows[i] >> (glyph_columns - 1 - j)) & 1u;
    };
    GlyphCounts box;
    for (int i = -1; i <= glyph_rows; ++i) {
        for (int j = -1; j <= glyph_columns; ++j) {
            box.at[i + 1][j + 1] =
                halo ? pixel_counts(lit(i - 1, j) + lit(i, j - 1), lit(i, j), lit(i, j + 1) + lit(i + 1, j))
                     : pixel_counts(0, lit(i, j), 0);
        }
    }
    return box;
}

constexpr std::size_t font_glyphs = sizeof glyph_font / sizeof glyph_font[0];

// The counts of every glyph of the font, the plus sign last, with halos or without.
struct FontCounts {
    GlyphCounts glyph[2][font_glyphs + 1]{};
};

constexpr FontCounts font_counts() {
    FontCounts counts;
    for (int halo = 0; halo < 2; ++halo) {
        for (std::size_t g = 0; g < font_glyphs; ++g) {
            counts.glyph[halo][g] = glyph_counts(glyph_font[g].rows, halo != 0);
        }
        counts.glyph[halo][font_glyphs] = glyph_counts(glyph_plus, halo != 0);
    }
    return counts;
}

constexpr FontCounts font_glyph_counts = font_counts();

// The counts of the glyph a character is drawn with.
const GlyphCounts& glyph_counts_of(char character, bool halo) {
    const std::uint8_t* rows = glyph_rows_of(character);
    std::size_t g = 0;  // the plus sign when no glyph of the font has these rows
    while (g < font_glyphs && glyph_font[g].rows != rows) ++g;
    return font_glyph_counts.glyph[halo ? 1 : 0][g];
}

// A glyph of a packed frame, drawn in one visit per pixel from its counts.
void draw_packed_glyph(const RendererKernels& k, const MutableFrameView& target, const DrawCommand& command) {
    const bool halo = command.glow > glow_threshold;
    const GlyphCounts& counts = glyph_counts_of(command.character, halo);
    // Box pixel (i, j) lies at frame column left + j and row top + i.
    const std::int64_t left = round_coordinate(command.x0) + 2 - glyph_columns;
    const std::int64_t top = round_coordinate(command.y0) - 4;
    // The box inside the frame.
    const std::int64_t i0 = std::max<std::int64_t>(0, -top);
    const std::int64_t i1 = std::min<std::int64_t>(glyph_rows + 1, target.height - 1 - top);
    const std::int64_t j0 = std::max<std::int64_t>(0, -left);
    const std::int64_t j1 = std::min<std::int64_t>(glyph_columns + 1, target.width - 1 - left);
    if (i0 > i1 || j0 > j1) return;
    k.blend_pixel_box(target.plane0 + (top + i0) * target.stride0 + 4 * (left + j0), target.stride0, j1 - j0 + 1,
                      i1 - i0 + 1, &counts.at[i0][j0], glyph_columns + 2,
                      pixel_blend(target, command, command.glow * glyph_halo_scale * command.alpha),
                      pixel_blend(target, command, command.alpha));
}

// Kept out of line: inlined into the render call, it costs the poster loops there a few percent.
__attribute__((noinline)) void draw_glyph(const RendererKernels& k, const MutableFrameView& target,
                                          const DrawCommand& command) {
    switch (target.format) {
        case PixelFormat::rgba:
        case PixelFormat::bgra:
            draw_packed_glyph(k, target, command);
            break;
        case PixelFormat::nv12:
            draw_yuv_glyph<PixelFormat::nv12>(k, target, command);
            break;
        case PixelFormat::i420:
            draw_yuv_glyph<PixelFormat::i420>(k, target, command);
            break;
    }
}
}  // namespace

void Engine::Impl::render(const FrameView& frame, const MutableFrameView& target) const {
    const auto format = static_cast<std::uint8_t>(target.format);
    if (format > 3 || target.plane0 == nullptr || labels.empty()) return;
    if (target.width != frame.width || target.height != frame.height || target.width == 0 || target.height == 0) return;
    const bool yuv = target.format == PixelFormat::nv12 || target.format == PixelFormat::i420;
    if (yuv && target.plane1 == nullptr) return;
    if (target.format == PixelFormat::i420 && target.plane2 == nullptr) return;
    // Labels always cover the lattice after an accepted frame; anything else has nothing to draw.
    if (lattice_width == 0 || lattice_height == 0 ||
        labels.size() < std::size_t{lattice_width} * std::size_t{lattice_height})
        return;

    const RendererKernels& k = kernels().renderer;
    const std::size_t colors = std::min(palette.size(), max_palette_size);
    const ColumnRuns runs(target.width, lattice_width);
    const std::uint16_t* cells = labels.data();
    const std::uint32_t width = lattice_width;
    const std::uint32_t height = lattice_height;
    const std::uint32_t frame_height = target.height;
    auto pixel_row = [&](std::uint32_t y) { return cell_row(y, frame_height, height); };
    if (yuv) {
        // Every palette entry is encoded once; slots above the palette stay zero.
        std::array<Yuv, max_palette_size> table{};
        for (std::size_t i = 0; i < colors; ++i) {
            const auto& rgba = palette[i].rgba;
            table[i] = encode_bt709(rgba[0], rgba[1], rgba[2], target.full_range);
        }
        Patterns luma{}, first{}, second{};
        const bool nv12 = target.format == PixelFormat::nv12;
        for (std::size_t i = 0; i < max_palette_size; ++i) {
            luma[i] = repeat_byte(table[i].y);
            first[i] = nv12 ? repeat_pair(table[i].u, table[i].v) : repeat_byte(table[i].u);
            second[i] = repeat_byte(table[i].v);
        }
        poster_plane<1, false>(k, target.plane0, target.stride0, frame_height, target.width, runs, cells, width,
                               pixel_row, luma);
        // Chroma row k shows pixel row min(2k + 1, H - 1).
        const std::uint32_t last_row = frame_height - 1;
        auto chroma_row = [&](std::uint32_t k) {
            return pixel_row(2 * std::uint64_t{k} + 1 < last_row ? 2 * k + 1 : last_row);
        };
        const std::uint32_t chroma_width = (target.width + 1) / 2;
        const std::uint32_t chroma_height = (frame_height + 1) / 2;
        if (nv12) {
            poster_plane<2, true>(k, target.plane1, target.stride1, chroma_height, chroma_width, runs, cells, width,
                                  chroma_row, first);
        } else {
            poster_plane<1, true>(k, target.plane1, target.stride1, chroma_height, chroma_width, runs, cells, width,
                                  chroma_row, first);
            poster_plane<1, true>(k, target.plane2, target.stride2, chroma_height, chroma_width, runs, cells, width,
                                  chroma_row, second);
        }
    } else {
        // Each palette entry as two pixels' bytes in memory order.
        Patterns pixels{};
        const bool bgra = target.format == PixelFormat::bgra;
        for (std::size_t i = 0; i < colors; ++i) {
            const auto& rgba = palette[i].rgba;
            const std::uint8_t bytes[8] = {bgra ? rgba[2] : rgba[0], rgba[1], bgra ? rgba[0] : rgba[2], rgba[3],
                                           bgra ? rgba[2] : rgba[0], rgba[1], bgra ? rgba[0] : rgba[2], rgba[3]};
            std::memcpy(&pixels[i], bytes, 8);
        }
        poster_plane<4, false>(k, target.plane0, target.stride0, frame_height, target.width, runs, cells, width,
                               pixel_row, pixels);
    }

    BlendCache cache(k);
    for (const DrawCommand& command : commands) {
        if (command.kind == CommandKind::glyph) {
            draw_glyph(k, target, command);
            continue;
        }
        if (draw_stroke_command(k, target, command, cache)) continue;
        if (command.glow > glow_threshold) {
            const float halo = command.glow * line_halo_scale;
            draw_line(k, target, command, -1, 0, halo, &cache);
            draw_line(k, target, command, 1, 0, halo, &cache);
            draw_line(k, target, command, 0, -1, halo, &cache);
            draw_line(k, target, command, 0, 1, halo, &cache);
        }
        draw_line(k, target, command, 0, 0, 1.0f, &cache);
    }
}

void Engine::Impl::line(const MutableFrameView& target, const DrawCommand& command, int ox, int oy, float scale) {
    draw_line(kernels().renderer, target, command, ox, oy, scale, nullptr);
}

}  // namespace qvl
