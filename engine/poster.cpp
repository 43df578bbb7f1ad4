// The poster: every pixel of the frame takes the palette colour of its lattice cell's label, written
// plane by plane for RGBA, BGRA, NV12 and I420 frames. Chroma samples show the lower right pixel of
// their 2 x 2 block.
#include <algorithm>
#include <array>
#include <cstring>

#include "engine/drawing.hpp"
#include "engine/kernels.hpp"

namespace qvl {

namespace {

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

namespace drawing {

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

}  // namespace

void draw_poster(const RendererKernels& k, const MutableFrameView& target, const std::vector<PaletteColor>& palette,
                 const std::uint16_t* labels, std::uint32_t lattice_width, std::uint32_t lattice_height) {
    const bool yuv = is_yuv(target);
    const std::size_t colors = std::min(palette.size(), max_palette_size);
    const ColumnRuns runs(target.width, lattice_width);
    const std::uint16_t* cells = labels;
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
}

}  // namespace drawing

}  // namespace qvl
