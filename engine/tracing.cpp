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

void Engine::Impl::update_edges() {
    segments.clear();
    const std::size_t lw = lattice_width;
    const std::size_t lh = lattice_height;
    const float cw = static_cast<float>(frame_width) / static_cast<float>(lattice_width);
    const float ch = static_cast<float>(frame_height) / static_cast<float>(lattice_height);
    const std::uint16_t* const cells = labels.data();

    // Edges between horizontal neighbours, then between vertical neighbours, both row-major.
    if (lw >= 2) {
        EdgeState* edge = horizontal_edges.data();
        for (std::size_t y = 0; y < lh; ++y) {
            const std::uint16_t* row = cells + y * lw;
            for (std::size_t x = 0; x + 1 < lw; ++x) update_edge(*edge++, row[x], row[x + 1]);
        }
    }
    if (lh >= 2) {
        EdgeState* edge = vertical_edges.data();
        for (std::size_t y = 0; y + 1 < lh; ++y) {
            const std::uint16_t* upper = cells + y * lw;
            const std::uint16_t* lower = upper + lw;
            for (std::size_t x = 0; x < lw; ++x) update_edge(*edge++, upper[x], lower[x]);
        }
    }

    // Vertical lines: each column of horizontal-neighbour edges scanned downward.
    if (lw >= 2) {
        const std::size_t pitch = lw - 1;
        for (std::size_t x = 0; x < pitch; ++x) {
            const EdgeState* column = horizontal_edges.data() + x;
            std::size_t r = 0;
            while (r < lh) {
                const EdgeState& first = column[r * pitch];
                if (first.active == 0) {
                    ++r;
                    continue;
                }
                const std::size_t s = r;
                const std::uint32_t pair = first.labels;
                std::uint32_t age = first.age;
                for (++r; r < lh && continues(column[r * pitch], pair); ++r) age = smaller(age, column[r * pitch].age);
                TraceSegment segment;
                segment.id = s * pitch + x;
                segment.x0 = segment.x1 = static_cast<float>(x + 1) * cw;
                segment.y0 = static_cast<float>(s) * ch;
                segment.y1 = static_cast<float>(r) * ch;
                segment.label_a = static_cast<std::uint16_t>(pair & 0xffffu);
                segment.label_b = static_cast<std::uint16_t>(pair >> 16);
                segment.age = age;
                segments.push_back(segment);
            }
        }
    }

    // Horizontal lines: each row of vertical-neighbour edges scanned rightward.
    if (lh >= 2) {
        for (std::size_t y = 0; y + 1 < lh; ++y) {
            const EdgeState* row = vertical_edges.data() + y * lw;
            const float line_y = static_cast<float>(y + 1) * ch;
            std::size_t c = 0;
            while (c < lw) {
                const EdgeState& first = row[c];
                if (first.active == 0) {
                    ++c;
                    continue;
                }
                const std::size_t s = c;
                const std::uint32_t pair = first.labels;
                std::uint32_t age = first.age;
                for (++c; c < lw && continues(row[c], pair); ++c) age = smaller(age, row[c].age);
                TraceSegment segment;
                segment.id = (y * lw + s) | horizontal_line_bit;
                segment.x0 = static_cast<float>(s) * cw;
                segment.x1 = static_cast<float>(c) * cw;
                segment.y0 = segment.y1 = line_y;
                segment.label_a = static_cast<std::uint16_t>(pair & 0xffffu);
                segment.label_b = static_cast<std::uint16_t>(pair >> 16);
                segment.age = age;
                segments.push_back(segment);
            }
        }
    }

    // Signature over count, ids and label pairs; coordinates and ages do not enter it.
    std::uint64_t h = mix64(segments.size());
    for (const TraceSegment& segment : segments) {
        h = mix64(h ^ segment.id ^ (std::uint64_t{segment.label_a} << 16) ^ std::uint64_t{segment.label_b});
    }
    segment_signature = h;
}

}  // namespace qvl
