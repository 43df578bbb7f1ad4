// Boundary tracing: ages every lattice boundary edge, merges runs of edges into segments and hashes
// the segment list into one signature.
#include <limits>

#include "engine/engine_impl.hpp"

namespace qvl {

namespace {

constexpr std::uint64_t horizontal_line_bit = std::uint64_t{1} << 63;
constexpr std::uint32_t largest_age = std::numeric_limits<std::uint32_t>::max();

// One edge between cells labelled a (left or upper) and b (right or lower). The age stops at its
// largest value: wrapping to 0 would make an active edge look new and break "age at least 1".
inline void update_edge(EdgeState& edge, std::uint16_t a, std::uint16_t b) {
    const bool active = a != b;
    const std::uint32_t age = edge.age;
    edge.active = active ? 1 : 0;
    edge.labels = active ? (std::uint32_t{a} | (std::uint32_t{b} << 16)) : edge.labels;
    edge.age = active ? age + (age != largest_age ? 1u : 0u) : 0u;
}

// Consecutive edges continue one run when both are active and carry the same ordered label pair.
inline bool continues(const EdgeState& edge, std::uint32_t pair) { return edge.active != 0 && edge.labels == pair; }

inline std::uint32_t smaller(std::uint32_t a, std::uint32_t b) { return b < a ? b : a; }

}  // namespace

// Vertical lines from the edges between horizontal neighbours. The edges are updated and merged in
// one row-major pass: a column's run goes on while the edge above continues it, and finished runs
// are then placed column by column, each column's runs already in row order.
void Engine::Impl::trace_vertical_lines(float cw, float ch) {
    const std::size_t lw = lattice_width;
    const std::size_t lh = lattice_height;
    const std::size_t pitch = lw - 1;
    if (open_runs.size() != pitch) open_runs.resize(pitch);
    run_counts.assign(pitch, 0);
    finished_runs.clear();
    ColumnRun* const open = open_runs.data();
    std::uint32_t* const counts = run_counts.data();
    const auto finish = [&](std::size_t x, std::size_t end, std::uint32_t pair) {
        ColumnRun run = open[x];
        run.column = static_cast<std::uint32_t>(x);
        run.end = static_cast<std::uint32_t>(end);
        run.labels = pair;
        finished_runs.push_back(run);
        ++counts[x];
    };

    for (std::size_t y = 0; y < lh; ++y) {
        const std::uint16_t* row = labels.data() + y * lw;
        EdgeState* edges = horizontal_edges.data() + y * pitch;
        if (y == 0) {
            for (std::size_t x = 0; x < pitch; ++x) {
                update_edge(edges[x], row[x], row[x + 1]);
                if (edges[x].active != 0) open[x] = ColumnRun{0, 0, 0, 0, edges[x].age};
            }
            continue;
        }
        const EdgeState* above = edges - pitch;
        const auto start = static_cast<std::uint32_t>(y);
        for (std::size_t x = 0; x < pitch; ++x) {
            EdgeState& edge = edges[x];
            update_edge(edge, row[x], row[x + 1]);
            const bool was_open = above[x].active != 0;
            const bool goes_on = was_open && continues(edge, above[x].labels);
            if (was_open && !goes_on) finish(x, y, above[x].labels);
            if (goes_on) {
                open[x].age = smaller(open[x].age, edge.age);
            } else if (edge.active != 0) {
                open[x] = ColumnRun{0, start, 0, 0, edge.age};
            }
        }
    }
    const EdgeState* last = horizontal_edges.data() + (lh - 1) * pitch;
    for (std::size_t x = 0; x < pitch; ++x) {
        if (last[x].active != 0) finish(x, lh, last[x].labels);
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
    const auto append = [&](std::size_t y, std::size_t s, std::size_t e, std::uint32_t pair, std::uint32_t age) {
        TraceSegment segment;
        segment.id = (y * lw + s) | horizontal_line_bit;
        segment.x0 = static_cast<float>(s) * cw;
        segment.x1 = static_cast<float>(e) * cw;
        segment.y0 = segment.y1 = static_cast<float>(y + 1) * ch;
        segment.label_a = static_cast<std::uint16_t>(pair & 0xffffu);
        segment.label_b = static_cast<std::uint16_t>(pair >> 16);
        segment.age = age;
        segments.push_back(segment);
    };
    for (std::size_t y = 0; y + 1 < lh; ++y) {
        const std::uint16_t* upper = labels.data() + y * lw;
        const std::uint16_t* lower = upper + lw;
        EdgeState* edges = vertical_edges.data() + y * lw;
        bool open = false;
        std::size_t s = 0;
        std::uint32_t pair = 0;
        std::uint32_t age = 0;
        for (std::size_t x = 0; x < lw; ++x) {
            EdgeState& edge = edges[x];
            update_edge(edge, upper[x], lower[x]);
            if (open && continues(edge, pair)) {
                age = smaller(age, edge.age);
                continue;
            }
            if (open) append(y, s, x, pair, age);
            open = edge.active != 0;
            s = x;
            pair = edge.labels;
            age = edge.age;
        }
        if (open) append(y, s, lw, pair, age);
    }
}

void Engine::Impl::update_edges() {
    // The list is rebuilt from scratch; the vertical lines overwrite the first entries in place, so
    // the storage of earlier frames is reused without being cleared and refilled.
    if (lattice_width < 2) segments.clear();
    const float cw = static_cast<float>(frame_width) / static_cast<float>(lattice_width);
    const float ch = static_cast<float>(frame_height) / static_cast<float>(lattice_height);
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
