// Label assignment: every lattice cell takes the index of its nearest palette colour, optionally after
// sharpening the lattice's lightness texture, held to its previous label unless clearly beaten.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "engine/engine_impl.hpp"
#include "engine/kernels.hpp"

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

// Copies the lightness of one lattice row into `out`, with the first and last cell repeated.
void copy_lightness(const Lab* row, std::size_t width, float* out) {
    out[0] = row[0].L;
    for (std::size_t x = 0; x < width; ++x) out[x + 1] = row[x].L;
    out[width + 1] = row[width - 1].L;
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
    SearchTable sorted;
    sort_by_lightness(table, sorted);

    // One cell through the per-cell search.
    const auto assign_cell = [&](const Lab* above, const Lab* row, const Lab* below, std::uint16_t* out,
                                 std::size_t x) {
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
    };

    // Rows are labelled in groups where a kernel applies, each group with the arithmetic of the
    // per-cell path; the cells a group cannot settle, and the end of the row, go cell by cell.
    const LabelKernels& kernel = kernels().labels;
    const std::size_t grouped =
        kernel.assign_groups != nullptr && table.size > 0 ? std::min(width - width % 8, widest_group_run) : 0;
    LabelRowContext context{&table,
                            &sorted,
                            SearchWeights{config.lightness_weight, config.chroma_weight,
                                          config.hue_weight * config.hue_weight, config.alpha_weight},
                            nullptr,
                            nullptr,
                            nullptr,
                            texture,
                            1.0f - hysteresis,
                            hysteresis > 0.0f,
                            valid,
                            true};
    for (std::size_t j = 0; j < table.size; ++j)
        context.all_hue = context.all_hue && table.chroma[j] > hue_chroma_floor;
    // Lightness rows for the grouped sharpening: lattice row k lives in slot k mod 3.
    const std::size_t stride = width + 2;
    std::size_t slot_row[3] = {~std::size_t{0}, ~std::size_t{0}, ~std::size_t{0}};
    const bool sharpen_rows = grouped > 0 && texture > 0.0f;
    if (sharpen_rows) lightness_rows.resize(3 * stride);
    const auto lightness_row = [&](std::size_t k) {
        float* slot = lightness_rows.data() + (k % 3) * stride;
        if (slot_row[k % 3] != k) {
            copy_lightness(lattice.data() + k * width, width, slot);
            slot_row[k % 3] = k;
        }
        return static_cast<const float*>(slot);
    };

    for (std::size_t y = 0; y < height; ++y) {
        const std::size_t up = y > 0 ? y - 1 : 0;
        const std::size_t down = y + 1 < height ? y + 1 : y;
        const Lab* row = lattice.data() + y * width;
        const Lab* above = lattice.data() + up * width;
        const Lab* below = lattice.data() + down * width;
        std::uint16_t* out = labels.data() + y * width;
        if (grouped > 0) {
            if (sharpen_rows) {
                context.above = lightness_row(up);
                context.row = lightness_row(y);
                context.below = lightness_row(down);
            }
            std::uint64_t per_cell[(widest_group_run + 63) / 64];
            const std::size_t words = (grouped + 63) / 64;
            std::fill(per_cell, per_cell + words, std::uint64_t{0});
            changes += kernel.assign_groups(context, row, out, 0, grouped, per_cell);
            for (std::size_t w = 0; w < words; ++w) {
                for (std::uint64_t bits = per_cell[w]; bits != 0; bits &= bits - 1) {
                    assign_cell(above, row, below, out, w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits)));
                }
            }
        }
        for (std::size_t x = grouped; x < width; ++x) assign_cell(above, row, below, out, x);
    }

    stats.label_changes = changes;
    labels_valid = true;
    assigned_table = table;
    assigned_texture = texture;
    assigned_hysteresis = hysteresis;
}

// A cell matched again against the same palette from the label it was given keeps that label: it
// was either the nearest entry (and the start entry wins every tie) or held by the hysteresis, which
// holds it again. So with the lattice unchanged since the last assignment (process checks that), the
// labels stand and no cell changes.
bool Engine::Impl::labels_current() const {
    if (!labels_valid || config.texture_priority != assigned_texture ||
        config.assignment_hysteresis != assigned_hysteresis)
        return false;
    SearchTable table;
    build_search_table(table);
    const std::size_t n = table.size;
    if (n != assigned_table.size || table.uniform_alpha != assigned_table.uniform_alpha) return false;
    const auto same = [n](const float* x, const float* y) { return std::memcmp(x, y, n * sizeof(float)) == 0; };
    return same(table.L, assigned_table.L) && same(table.a, assigned_table.a) && same(table.b, assigned_table.b) &&
           same(table.chroma, assigned_table.chroma) && same(table.alpha, assigned_table.alpha);
}

}  // namespace qvl
