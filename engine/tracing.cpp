// Boundary tracing: ages every lattice boundary edge, merges runs of edges into segments and hashes
// the segment list into one signature.
#include <cstddef>
#include <cstring>
#include <limits>

#include "engine/engine_impl.hpp"
#include "engine/kernels.hpp"

namespace qvl {

namespace {

constexpr std::uint64_t horizontal_line_bit = std::uint64_t{1} << 63;
constexpr std::uint32_t largest_age = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t word_bits = 64;

inline std::uint32_t smaller(std::uint32_t a, std::uint32_t b) { return b < a ? b : a; }

inline std::uint32_t pair_of(std::uint16_t a, std::uint16_t b) { return std::uint32_t{a} | (std::uint32_t{b} << 16); }

inline std::size_t lowest_bit(std::uint64_t word) { return static_cast<std::size_t>(__builtin_ctzll(word)); }

// True when four consecutive edges all have active 0 and age 0 (their label pairs may be anything).
inline bool group_is_clear(const EdgeState* e) {
    return ((e[0].active | e[1].active | e[2].active | e[3].active) | (e[0].age | e[1].age | e[2].age | e[3].age)) == 0;
}

inline void clear_edge(EdgeState& edge) {
    edge.active = 0;
    edge.age = 0;
}

// Edges whose bit is clear are no boundary this frame: active and age fall to 0, the pair stays.
// Groups of four that are already clear are only read, so unchanged regions dirty no memory.
void clear_inactive(EdgeState* edges, const std::uint64_t* active, std::size_t count) {
    std::size_t x = 0;
    for (; x + 4 <= count; x += 4) {
        const auto group = static_cast<unsigned>(active[x / word_bits] >> (x % word_bits)) & 0xfu;
        EdgeState* e = edges + x;
        if (group == 0) {
            if (group_is_clear(e)) continue;
            for (std::size_t k = 0; k < 4; ++k) clear_edge(e[k]);
        } else if (group != 0xfu) {
            // Boundary edges keep their state for advance(); the masks spare unpredictable branches.
            for (std::size_t k = 0; k < 4; ++k) {
                const std::uint32_t keep = 0u - (group >> k & 1u);
                e[k].active = static_cast<std::uint8_t>(e[k].active & keep);
                e[k].age &= keep;
            }
        }
    }
    for (; x < count; ++x) {
        if ((active[x / word_bits] >> (x % word_bits) & 1u) == 0) clear_edge(edges[x]);
    }
}

// Edges that were boundaries at the last trace (`before`) and are none now (`now`) fall to active 0
// and age 0. Every other edge off the boundary is at 0 already, so no other edge is read.
void clear_ended(EdgeState* edges, const std::uint64_t* before, const std::uint64_t* now, std::size_t words) {
    for (std::size_t w = 0; w < words; ++w) {
        for (std::uint64_t bits = before[w] & ~now[w]; bits != 0; bits &= bits - 1) {
            clear_edge(edges[w * word_bits + lowest_bit(bits)]);
        }
    }
}

// An edge that is a boundary this frame: it takes the pair and one more frame of age. The age stops
// at its largest value: wrapping to 0 would make an active edge look new and break "age at least 1".
inline std::uint32_t advance(EdgeState& edge, std::uint32_t pair) {
    const std::uint32_t age = edge.age + (edge.age != largest_age ? 1u : 0u);
    edge.active = 1;
    edge.labels = pair;
    edge.age = age;
    return age;
}

}  // namespace

void mark_differences(const std::uint16_t* a, const std::uint16_t* b, std::size_t count, std::uint64_t* bits,
                      std::size_t words) {
    std::memset(bits, 0, words * sizeof(std::uint64_t));
    for (std::size_t x = 0; x < count; ++x) {
        if (a[x] != b[x]) bits[x / word_bits] |= std::uint64_t{1} << (x % word_bits);
    }
}

// Boundary masks of the whole lattice, from label comparisons alone: one row of `across` bits per
// lattice row (bit x: cells x and x + 1 differ), then one row of `down` bits per pair of rows (bit x:
// cells (x, y) and (x, y + 1) differ). Whether a run goes on follows from these masks too, since the
// pair of an active edge is the two labels it separates.
void Engine::Impl::mark_boundaries() {
    const std::size_t lw = lattice_width;
    const std::size_t lh = lattice_height;
    const std::size_t words = (lw + word_bits - 1) / word_bits;
    const std::size_t size = words * (2 * lh - 1);
    // The masks of the last trace are kept: they tell which edges it left active.
    std::swap(boundary_masks, previous_masks);
    previous_masks_fit = masks_width == lw && masks_height == lh && previous_masks.size() == size;
    masks_width = lw;
    masks_height = lh;
    if (boundary_masks.size() != size) boundary_masks.resize(size);
    std::uint64_t* across = boundary_masks.data();
    std::uint64_t* down = across + words * lh;
    const TracingKernels& kernel = kernels().tracing;
    for (std::size_t y = 0; y < lh; ++y) {
        const std::uint16_t* row = labels.data() + y * lw;
        kernel.mark_differences(row, row + 1, lw - 1, across + y * words, words);
        if (y + 1 < lh) kernel.mark_differences(row, row + lw, lw, down + y * words, words);
    }
}

// Vertical lines from the edges between horizontal neighbours, row by row: a column's run goes on
// while the edge above continues it, and finished runs are then placed column by column, each
// column's runs already in row order.
void Engine::Impl::trace_vertical_lines(float cw, float ch) {
    const std::size_t lw = lattice_width;
    const std::size_t lh = lattice_height;
    const std::size_t pitch = lw - 1;
    const std::size_t words = (lw + word_bits - 1) / word_bits;
    const std::uint64_t* const across = boundary_masks.data();
    const std::uint64_t* const down = across + words * lh;
    if (open_runs.size() != pitch) open_runs.resize(pitch);
    run_counts.assign(pitch, 0);
    finished_runs.clear();
    // Masks of the last trace of this lattice size: only edges they mark can be off the boundary
    // with a state to clear. A lattice resized since then has all its edges at 0.
    const bool known = previous_masks_fit;
    ColumnRun* const open = open_runs.data();
    std::uint32_t* const counts = run_counts.data();
    // Filled field by field in place: a run assembled elsewhere and copied in whole would be read
    // back wider than it was written.
    const auto finish = [&](std::size_t x, std::size_t end, std::uint32_t pair) {
        ColumnRun& run = finished_runs.emplace_back();
        run.column = static_cast<std::uint32_t>(x);
        run.start = open[x].start;
        run.end = static_cast<std::uint32_t>(end);
        run.labels = pair;
        run.age = open[x].age;
        ++counts[x];
    };

    for (std::size_t y = 0; y < lh; ++y) {
        const std::uint16_t* row = labels.data() + y * lw;
        EdgeState* edges = horizontal_edges.data() + y * pitch;
        const std::uint64_t* active = across + y * words;
        if (known) {
            clear_ended(edges, previous_masks.data() + y * words, active, words);
        } else {
            clear_inactive(edges, active, pitch);
        }
        const auto start = static_cast<std::uint32_t>(y);
        for (std::size_t w = 0; w < words; ++w) {
            // An edge goes on from the row above when both are active and neither label changed.
            std::uint64_t goes_on = 0;
            if (y > 0) {
                const std::uint64_t* changed = down + (y - 1) * words;
                const std::uint64_t next = w + 1 < words ? changed[w + 1] << 63 : 0;
                const std::uint64_t above = (active - words)[w];
                goes_on = active[w] & above & ~(changed[w] | (changed[w] >> 1) | next);
                const std::uint16_t* upper = row - lw;
                for (std::uint64_t ends = above & ~goes_on; ends != 0; ends &= ends - 1) {
                    const std::size_t x = w * word_bits + lowest_bit(ends);
                    finish(x, y, pair_of(upper[x], upper[x + 1]));
                }
            }
            for (std::uint64_t bits = active[w]; bits != 0; bits &= bits - 1) {
                const std::size_t bit = lowest_bit(bits);
                const std::size_t x = w * word_bits + bit;
                const std::uint32_t age = advance(edges[x], pair_of(row[x], row[x + 1]));
                if ((goes_on >> bit & 1u) != 0) {
                    open[x].age = smaller(open[x].age, age);
                } else {
                    open[x] = ColumnRun{0, start, 0, 0, age};
                }
            }
        }
    }
    const std::uint16_t* last_row = labels.data() + (lh - 1) * lw;
    const std::uint64_t* last = across + (lh - 1) * words;
    for (std::size_t w = 0; w < words; ++w) {
        for (std::uint64_t bits = last[w]; bits != 0; bits &= bits - 1) {
            const std::size_t x = w * word_bits + lowest_bit(bits);
            finish(x, lh, pair_of(last_row[x], last_row[x + 1]));
        }
    }

    // Counts become each column's first slot; runs are placed in column order, then row order.
    std::uint32_t slot = 0;
    for (std::size_t x = 0; x < pitch; ++x) {
        const std::uint32_t count = counts[x];
        counts[x] = slot;
        slot += count;
    }
    segments.resize(slot);
    for (const ColumnRun& run : finished_runs) {
        TraceSegment& segment = segments[counts[run.column]++];
        segment.id = std::uint64_t{run.start} * pitch + run.column;
        segment.x0 = segment.x1 = static_cast<float>(run.column + 1) * cw;
        segment.y0 = static_cast<float>(run.start) * ch;
        segment.y1 = static_cast<float>(run.end) * ch;
        segment.label_a = static_cast<std::uint16_t>(run.labels & 0xffffu);
        segment.label_b = static_cast<std::uint16_t>(run.labels >> 16);
        segment.age = run.age;
    }
}

// Horizontal lines from the edges between vertical neighbours: each row is updated and merged
// rightward in the same pass.
void Engine::Impl::trace_horizontal_lines(float cw, float ch) {
    const std::size_t lw = lattice_width;
    const std::size_t lh = lattice_height;
    const std::size_t words = (lw + word_bits - 1) / word_bits;
    const std::uint64_t* const across = boundary_masks.data();
    const std::uint64_t* const down = across + words * lh;
    const bool known = previous_masks_fit;
    const auto append = [&](std::size_t y, std::size_t s, std::size_t e, std::uint32_t pair, std::uint32_t age) {
        TraceSegment& segment = segments.emplace_back();  // filled in place, as the runs above
        segment.id = (y * lw + s) | horizontal_line_bit;
        segment.x0 = static_cast<float>(s) * cw;
        segment.x1 = static_cast<float>(e) * cw;
        segment.y0 = segment.y1 = static_cast<float>(y + 1) * ch;
        segment.label_a = static_cast<std::uint16_t>(pair & 0xffffu);
        segment.label_b = static_cast<std::uint16_t>(pair >> 16);
        segment.age = age;
    };
    for (std::size_t y = 0; y + 1 < lh; ++y) {
        const std::uint16_t* upper = labels.data() + y * lw;
        const std::uint16_t* lower = upper + lw;
        EdgeState* edges = vertical_edges.data() + y * lw;
        const std::uint64_t* active = down + y * words;
        const std::uint64_t* upper_across = across + y * words;
        const std::uint64_t* lower_across = upper_across + words;
        if (known) {
            clear_ended(edges, previous_masks.data() + (lh + y) * words, active, words);
        } else {
            clear_inactive(edges, active, lw);
        }
        bool open = false;
        std::size_t s = 0;
        std::size_t last = 0;
        std::uint32_t pair = 0;
        std::uint32_t age = 0;
        std::uint64_t carry = 0;
        for (std::size_t w = 0; w < words; ++w) {
            // Edge x goes on from edge x - 1 when both are active and neither label changed.
            const std::uint64_t links = active[w] & ~upper_across[w] & ~lower_across[w];
            const std::uint64_t goes_on = active[w] & ((links << 1) | carry);
            carry = links >> 63;
            for (std::uint64_t bits = active[w]; bits != 0; bits &= bits - 1) {
                const std::size_t bit = lowest_bit(bits);
                const std::size_t x = w * word_bits + bit;
                const std::uint32_t edge_pair = pair_of(upper[x], lower[x]);
                const std::uint32_t edge_age = advance(edges[x], edge_pair);
                if ((goes_on >> bit & 1u) != 0) {
                    age = smaller(age, edge_age);
                } else {
                    if (open) append(y, s, last + 1, pair, age);
                    open = true;
                    s = x;
                    pair = edge_pair;
                    age = edge_age;
                }
                last = x;
            }
        }
        if (open) append(y, s, last + 1, pair, age);
    }
}

// The labels are those of the last trace, so every edge keeps its active flag and pair, the masks
// of that trace still hold, and the segments keep their runs: each active edge and each segment
// (whose age is the smallest of its edges') is one frame older.
void Engine::Impl::age_boundaries() {
    const std::size_t lw = lattice_width;
    const std::size_t lh = lattice_height;
    const std::size_t words = (lw + word_bits - 1) / word_bits;
    const std::uint64_t* const across = boundary_masks.data();
    const std::uint64_t* const down = across + words * lh;
    const auto age_row = [](EdgeState* edges, const std::uint64_t* active, std::size_t count_words) {
        for (std::size_t w = 0; w < count_words; ++w) {
            for (std::uint64_t bits = active[w]; bits != 0; bits &= bits - 1) {
                EdgeState& edge = edges[w * word_bits + lowest_bit(bits)];
                edge.age += edge.age != largest_age ? 1u : 0u;
            }
        }
    };
    if (lw >= 2) {
        for (std::size_t y = 0; y < lh; ++y) age_row(horizontal_edges.data() + y * (lw - 1), across + y * words, words);
    }
    for (std::size_t y = 0; y + 1 < lh; ++y) age_row(vertical_edges.data() + y * lw, down + y * words, words);
    for (TraceSegment& segment : segments) segment.age += segment.age != largest_age ? 1u : 0u;
}

void Engine::Impl::update_edges() {
    // The list is rebuilt from scratch; the vertical lines overwrite the first entries in place, so
    // the storage of earlier frames is reused without being cleared and refilled.
    if (lattice_width < 2) segments.clear();
    const float cw = static_cast<float>(frame_width) / static_cast<float>(lattice_width);
    const float ch = static_cast<float>(frame_height) / static_cast<float>(lattice_height);
    mark_boundaries();
    if (lattice_width >= 2) trace_vertical_lines(cw, ch);
    if (lattice_height >= 2) trace_horizontal_lines(cw, ch);

    // Signature over count, ids and label pairs; coordinates and ages do not enter it.
    std::uint64_t h = mix64(segments.size());
    for (const TraceSegment& segment : segments) {
        h = mix64(h ^ segment.id ^ (std::uint64_t{segment.label_a} << 16) ^ std::uint64_t{segment.label_b});
    }
    segment_signature = h;
}

}  // namespace qvl
