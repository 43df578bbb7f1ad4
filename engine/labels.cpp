// Label assignment: every lattice cell takes the index of its nearest palette colour, optionally after
// sharpening the lattice's lightness texture, held to its previous label unless clearly beaten.
#include <algorithm>
#include <cstddef>

#include "engine/engine_impl.hpp"

namespace qvl {

namespace {

// Lightness of the cell sharpened against the 3 x 3 binomial blur of the unsharpened lattice.
// `above`, `row` and `below` are the clamped neighbour rows, `left` and `right` the clamped columns.
float sharpened_lightness(const Lab* above, const Lab* row, const Lab* below, std::size_t left, std::size_t x,
                          std::size_t right, float texture) {
    const float blur = (above[left].L + 2.0f * above[x].L + above[right].L + 2.0f * row[left].L + 4.0f * row[x].L +
                        2.0f * row[right].L + below[left].L + 2.0f * below[x].L + below[right].L) /
                       16.0f;
    const float centre = row[x].L;
    const float u = (centre - blur) * texture + centre;
    return std::clamp(u, 0.0f, 1.0f);
}

}  // namespace

void Engine::Impl::assign_lattice() {
    stats.label_changes = 0;
    const bool valid = labels_valid;
    const float texture = config.texture_priority;
    const float hysteresis = config.assignment_hysteresis;
    const std::size_t width = lattice_width;
    const std::size_t height = lattice_height;
    std::uint32_t changes = 0;
    SearchTable table;
    build_search_table(table);

    for (std::size_t y = 0; y < height; ++y) {
        const Lab* row = lattice.data() + y * width;
        const Lab* above = lattice.data() + (y > 0 ? y - 1 : 0) * width;
        const Lab* below = lattice.data() + (y + 1 < height ? y + 1 : y) * width;
        std::uint16_t* out = labels.data() + y * width;
        for (std::size_t x = 0; x < width; ++x) {
            Lab query = row[x];
            if (texture > 0.0f) {
                const std::size_t left = x > 0 ? x - 1 : 0;
                const std::size_t right = x + 1 < width ? x + 1 : x;
                query.L = sharpened_lightness(above, row, below, left, x, right, texture);
            }
            const std::uint16_t previous = valid ? out[x] : 0;
            const TableMatch nearest = nearest_in(table, query, previous);
            std::uint16_t label = nearest.label;
            if (valid && label != previous) {
                // A different entry must beat the previous one by the hysteresis margin. Valid labels
                // index the palette, so the search started at the previous label and measured it.
                if (hysteresis > 0.0f && nearest.distance >= (1.0f - hysteresis) * nearest.start_distance) {
                    label = previous;
                } else {
                    ++changes;
                }
            }
            out[x] = label;
        }
    }

    stats.label_changes = changes;
    labels_valid = true;
}

}  // namespace qvl
