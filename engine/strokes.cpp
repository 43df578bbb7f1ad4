// Line commands: a square brush stamped at every centre of the command's Bresenham path, for the
// stroke and for each of its four halo strokes (the path shifted by one pixel). `draw_line` stamps the
// path run by run and is the general path; the others draw the same bytes from the counts of the
// stamps, visiting each pixel once.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "engine/blend_tables.hpp"
#include "engine/drawing.hpp"

namespace qvl::drawing {

namespace {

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

}  // namespace

// Draws a command's line shifted by (ox, oy) at opacity alpha * scale. Tables come from `cache`
// when given; without one a table is built for this call alone when the stroke is large enough.
void draw_line(const RendererKernels& k, const MutableFrameView& target, const DrawCommand& command, int ox, int oy,
               float scale, BlendCache* cache) {
    const std::int64_t x = round_coordinate(command.x0) + ox;
    const std::int64_t y = round_coordinate(command.y0) + oy;
    const std::int64_t x_end = round_coordinate(command.x1) + ox;
    const std::int64_t y_end = round_coordinate(command.y1) + oy;

    const std::int64_t rr = brush_radius(command.width);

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

namespace {

// A one-pixel stroke along a row or column of a packed frame with its halo strokes, drawn straight from the closed
// form of its counts: the centres [first, last] on line `line` take one stroke blend and a halo blend
// per neighbouring centre; the pixels beside them and the two beyond the ends take one halo blend.
// Along and across are frame columns and rows for a horizontal stroke, rows and columns otherwise.
void draw_thin_straight_packed(const RendererKernels& k, const MutableFrameView& t, const DrawCommand& command,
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

// A one-pixel straight stroke of a packed frame with halos, as `draw_thin_straight_packed`, looked up in the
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

}  // namespace

void draw_thin_straight(const RendererKernels& k, const MutableFrameView& t, const DrawCommand& command,
                        BlendCache& cache, const Stroke& stroke) {
    const bool horizontal = stroke.y == stroke.y_end;
    const std::int64_t line = horizontal ? stroke.y : stroke.x;
    const std::int64_t first = horizontal ? std::min(stroke.x, stroke.x_end) : std::min(stroke.y, stroke.y_end);
    const std::int64_t last = horizontal ? std::max(stroke.x, stroke.x_end) : std::max(stroke.y, stroke.y_end);
    if (is_yuv(t)) {
        draw_thin_straight_yuv(t, command, cache, horizontal, line, first, last, stroke.halo);
        return;
    }
    if (stroke.halo && draw_thin_straight_tables(t, command, cache, horizontal, line, first, last)) return;
    draw_thin_straight_packed(k, t, command, horizontal, line, first, last, stroke.halo);
}

// Every halo stroke is the stroke's path shifted by one pixel, and all four blend the same colour at the
// same opacity, so a pixel receives the halo blend H times and then the stroke's blend C times, where C
// counts the stroke's stamps covering it and H the stamps covering its four neighbours. A chroma sample
// receives the sums over the pixels of its 2 x 2 block inside the frame.
void draw_counted(const RendererKernels& k, const MutableFrameView& t, const DrawCommand& command, BlendCache& cache,
                  const Stroke& stroke, const StrokeBox& box) {
    const std::int64_t x = stroke.x;
    const std::int64_t y = stroke.y;
    const std::int64_t x_end = stroke.x_end;
    const std::int64_t y_end = stroke.y_end;
    const std::int64_t rr = stroke.rr;
    const bool halo = stroke.halo;
    const bool packed = !is_yuv(t);
    const std::int64_t h = halo ? 1 : 0;
    const std::int64_t left = box.left;
    const std::int64_t right = box.right;
    const std::int64_t top = box.top;
    const std::int64_t bottom = box.bottom;
    const std::int64_t gx = box.gx;
    const std::int64_t gy = box.gy;
    const std::int64_t gw = box.gw;
    const std::int64_t gh = box.gh;
    const std::int64_t dx = x_end > x ? x_end - x : x - x_end;
    const std::int64_t dy = y_end > y ? y_end - y : y - y_end;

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
        return;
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
        return;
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
}

}  // namespace qvl::drawing
