// The vector kernels of every stage: one table, filled once from the processor's features and the
// vector ceiling (cpu_features.hpp) by kernels.cpp. A stage calls its kernels through kernels(); each
// entry is the stage's portable function or an exact shortcut of it for wider registers, so every
// entry gives the same result to the bit. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/cpu_features.hpp"

namespace qvl {

// ---- sampling -----------------------------------------------------------------------------------

struct SamplingKernels {};

// ---- palette samples ----------------------------------------------------------------------------

struct PaletteSampleKernels {};

// ---- palette tracking ---------------------------------------------------------------------------

struct Lab;
struct SearchTable;
struct QueryBatch;
struct BatchMatch;

// Chroma at or below which a colour has no hue.
constexpr float hue_chroma_floor = 1e-8f;

// The weights as the distance uses them (the hue weight squared).
struct SearchWeights {
    float lightness;
    float chroma;
    float hue_squared;
    float alpha;
};

struct PaletteKernels {
    // Distances of the query (its chroma given) to every table entry, with the single-precision steps
    // of the weighted distance in its order; returns the smallest. `distance` is 32-byte aligned with
    // room for max_palette_size values; a kernel sets the slots past the table it measures to infinity.
    float (*measure)(const SearchTable& table, const Lab& query, float query_chroma, const SearchWeights& w,
                     float* distance);
    // The entries (bit j: entry j) among the first n whose distance equals `value`. `distance` is
    // 32-byte aligned with room for max_palette_size values.
    std::uint64_t (*entries_at_distance)(const float* distance, std::size_t n, float value);
    // Searches the first `count` queries of a batch, many at once, from the table and the table in
    // lightness order; lanes past `count` may be overwritten. Returns the queries (bit i: query i)
    // whose winner only the walk's visiting order can settle: their results are not set. Null when
    // no kernel applies: every query takes the one-query search.
    std::uint64_t (*search_batch)(const SearchTable& table, const SearchTable& sorted, QueryBatch& batch,
                                  std::size_t count, const SearchWeights& w, BatchMatch& result);
};

float measure_distances(const SearchTable& table, const Lab& query, float query_chroma, const SearchWeights& w,
                        float* distance);
std::uint64_t entries_at_distance(const float* distance, std::size_t n, float value);

// ---- label assignment ---------------------------------------------------------------------------

// The longest run of a lattice row that the group kernels label; wider rows end cell by cell.
constexpr std::size_t widest_group_run = 1920;

// What the group kernels need of one lattice row besides its cells.
struct LabelRowContext {
    const SearchTable* table;
    const SearchTable* sorted;  // the table by ascending lightness
    SearchWeights weights;
    const float* above;  // lightness rows with the edge cell repeated: entry x + 1 is column x
    const float* row;
    const float* below;
    float texture;
    float keep_factor;  // 1 - hysteresis
    bool hysteresis;
    bool valid;
    bool all_hue;  // every palette entry has hue
};

struct LabelKernels {
    // Labels cells begin..end of a lattice row (begin a multiple of 16, end a multiple of 8 and at
    // most widest_group_run) with the arithmetic of the per-cell path; returns the number of label
    // changes. The cells it leaves to the per-cell path (at least those whose winner only the walk's
    // visiting order can settle) keep their label, are not counted, and get their bit set in
    // `per_cell` (bit x % 64 of word x / 64). Null when no kernel applies: every cell takes the
    // per-cell path.
    std::uint32_t (*assign_groups)(const LabelRowContext& context, const Lab* cells, std::uint16_t* out,
                                   std::size_t begin, std::size_t end, std::uint64_t* per_cell);
};

// ---- boundary tracing ---------------------------------------------------------------------------

struct TracingKernels {
    // Sets bit x of `bits` where a[x] != b[x], for x below count; the words past count stay clear.
    void (*mark_differences)(const std::uint16_t* a, const std::uint16_t* b, std::size_t count, std::uint64_t* bits,
                             std::size_t words);
};

void mark_differences(const std::uint16_t* a, const std::uint16_t* b, std::size_t count, std::uint64_t* bits,
                      std::size_t words);

// ---- frame renderer -----------------------------------------------------------------------------

struct RendererKernels {};

// ---- the table ----------------------------------------------------------------------------------

struct Kernels {
    SamplingKernels sampling;
    PaletteSampleKernels palette_samples;
    PaletteKernels palette;
    LabelKernels labels;
    TracingKernels tracing;
    RendererKernels renderer;
};

// The kernels for this processor under the current vector ceiling.
const Kernels& kernels();

}  // namespace qvl
