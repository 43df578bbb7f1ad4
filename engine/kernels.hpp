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

struct Lab;

// Cells waiting for their OKLab values: the cell's index in the lattice, its linear sRGB colour and
// alpha, one array per channel.
struct CellColors {
    static constexpr std::size_t capacity = 64;
    Lab* lattice = nullptr;
    std::size_t count = 0;
    std::size_t cell[capacity];
    alignas(16) float r[capacity];
    alignas(16) float g[capacity];
    alignas(16) float b[capacity];
    alignas(16) float alpha[capacity];
};

// BT.709 decoding tables for one range, indexed by the 8-bit code. Each entry is the exact value of
// the per-pixel expression it replaces, so a cell costs additions only.
struct YuvTables {
    float luma[256];          // y, clamped to 0..1
    float red_from_v[256];    // 1.5748 cr
    float green_from_u[256];  // 0.187324 cb
    float green_from_v[256];  // 0.468124 cr
    float blue_from_u[256];   // 1.8556 cb
};

// One lattice row of a frame for the row functions: the plane rows it samples, those of the next
// lattice row (only prefetched, and only set for the row kernels), its sampled columns and its
// cells. NV12 reads U at u[2 c] and V at v[2 c] with v = u + 1, I420 at u[c] and v[c], for chroma
// column c; the packed formats read `row` alone.
struct SampleRow {
    const std::uint8_t* row;
    const std::uint8_t* u;
    const std::uint8_t* v;
    const std::uint8_t* next_row;
    const std::uint8_t* next_u;
    const std::uint8_t* next_v;
    const std::uint32_t* columns;  // sampled frame column of each cell
    std::uint32_t width;           // cells in the row
    std::uint32_t step;            // the columns' even spacing (1, 2 or 4), or 0
    std::uint64_t luma_bytes;      // row lengths of the luma and chroma planes (YUV)
    std::uint64_t chroma_bytes;
    std::uint64_t key_code;  // the format's bits of a change key
    bool full_range;
    const float* decode;               // the sRGB decode table
    const std::uint8_t* decode_bytes;  // its bytes, plane by plane (Impl::srgb_to_linear_bytes)
    std::size_t first;                 // lattice index of the row's first cell
    Lab* cells;                        // the row's cells and their change keys
    std::uint64_t* keys;
};

// Samples the leading cells of a row, as many as the kernel takes in whole groups, exactly as the
// cell by cell code would: keys, converted cells and the count of them. Returns how many cells it
// took.
using SampleRowKernel = std::uint32_t (*)(const SampleRow& row, std::uint32_t& converted);

// Samples cells `begin` to the end of a YUV row one at a time: changed cells join `waiting`, which
// is converted by the table's convert_cells whenever it fills. Returns how many cells changed.
using YuvCellsKernel = std::uint32_t (*)(const SampleRow& row, std::uint32_t begin, const YuvTables& yuv,
                                         CellColors& waiting);

struct SamplingKernels {
    // lattice[cell[i]] = the OKLab colour of waiting cell i.
    void (*convert_cells)(const CellColors& colors);
    YuvCellsKernel nv12_cells;
    YuvCellsKernel i420_cells;
    // Row kernels of the four formats; all null where there are none.
    SampleRowKernel rgba_row;
    SampleRowKernel bgra_row;
    SampleRowKernel nv12_row;
    SampleRowKernel i420_row;
};

void convert_cells(const CellColors& colors);
std::uint32_t sample_nv12_cells(const SampleRow& row, std::uint32_t begin, const YuvTables& yuv, CellColors& waiting);
std::uint32_t sample_i420_cells(const SampleRow& row, std::uint32_t begin, const YuvTables& yuv, CellColors& waiting);
// Cube root of max(v, 0), correctly rounded; the kernels leave lanes outside their range to it.
float cube_root(float v);

// ---- palette samples ----------------------------------------------------------------------------

struct Lab;

// Colour histogram: 16 lightness bins by 12 chroma bins by 24 hue bins (histogram_bin).
namespace colour_bins {
constexpr std::size_t lightness_stride = 288;
constexpr std::size_t chroma_stride = 24;
constexpr float lightness_bin_scale = 15.999f;
constexpr float chroma_bin_scale = 11.999f;
constexpr float hue_bin_scale = 23.999f;
constexpr float chroma_bin_range = 0.4f;
// Below this chroma a sample has no hue bin of its own.
constexpr float hue_chroma_floor = 0.015f;
// A double-precision estimate of the hue position settles the bin wherever it lies farther than
// this from a bin boundary; positions this close are measured with the library's angle.
constexpr double hue_boundary_margin = 1e-3;
// The estimate's angle in the first octant: atan(z) is pi/6 + atan(u) with |u| <= tan(pi/12) above
// tan(pi/12), then five terms of its series.
constexpr double tan_pi_12 = 0.2679491924311227;
constexpr double inv_sqrt3 = 0.5773502691896258;
constexpr double pi_6 = 0.5235987755982988;
constexpr double pi_2 = 1.5707963267948966;
constexpr double pi_d = 3.141592653589793;
}  // namespace colour_bins

// The structure filter's window reaches at most this far; a window has (2 radius + 1)^2 cells.
constexpr int max_structure_radius = 4;
constexpr std::size_t max_structure_window = (2 * max_structure_radius + 1) * (2 * max_structure_radius + 1);

// Settings of the structure filter shared by every sample of one call.
struct StructureFilter {
    // A cell is opaque above this alpha; the filter never mixes opaque and clear cells.
    static constexpr float opaque_alpha = 4.0f / 255.0f;
    // The weighted mean divides by the weight sum, or by this where the sum is smaller.
    static constexpr double least_weight_sum = 1e-15;

    const Lab* lattice = nullptr;
    std::int64_t width = 0;
    std::int64_t height = 0;
    int radius = 0;         // 1 to max_structure_radius
    std::size_t cells = 0;  // (2 radius + 1)^2
    float range_factor = 0.0f;
    float spatial[max_structure_window] = {};  // minus the spatial term, window order
};

// The windows of a batch of samples side by side, `lanes` of them as the kernels take: entry
// [k * lanes + lane] belongs to window cell k (rows, then columns) of the lane's sample. `weight`
// holds the exponents, then their exponentials; `member` has all bits set where the cell's opacity
// state matches the centre's.
struct WindowBatch {
    static constexpr std::size_t max_lanes = 8;
    static constexpr std::size_t capacity = max_structure_window * max_lanes;
    alignas(32) float weight[capacity];
    alignas(32) float L[capacity];
    alignas(32) float a[capacity];
    alignas(32) float b[capacity];
    alignas(32) float alpha[capacity];
    alignas(32) std::uint32_t member[capacity];
};

// The structure filter takes a batch in three steps: the windows of `lanes` samples at (x[lane],
// y[lane]), the exponentials of their `cells * lanes` exponents, and the weighted mean of each
// lane's window into means[lane]. The three entries of a table take the same number of lanes.
struct PaletteSampleKernels {
    std::size_t lanes;  // samples per batch, at most WindowBatch::max_lanes
    void (*collect_windows)(const StructureFilter& filter, const std::int64_t* x, const std::int64_t* y,
                            WindowBatch& batch);
    void (*exponentials)(float* values, std::size_t count);
    void (*weighted_means)(const StructureFilter& filter, const WindowBatch& batch, Lab* means);
    // The colour histogram bin of each of n samples.
    void (*histogram_bins)(const Lab* samples, std::size_t n, std::uint16_t* bins);
};

// The portable entries, one sample per batch; a kernel hands histogram_bin the lanes it cannot settle.
void collect_windows(const StructureFilter& filter, const std::int64_t* x, const std::int64_t* y, WindowBatch& batch);
void exponentials(float* values, std::size_t count);
void weighted_means(const StructureFilter& filter, const WindowBatch& batch, Lab* means);
void histogram_bins(const Lab* samples, std::size_t n, std::uint16_t* bins);
std::uint16_t histogram_bin(const Lab& sample);

inline constexpr PaletteSampleKernels portable_palette_sample_kernels{1, collect_windows, exponentials, weighted_means,
                                                                      histogram_bins};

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

// Fill patterns a poster kernel takes: one per palette entry, indexed by label.
constexpr std::size_t poster_patterns = 64;

// One blend of whole packed pixels: colour byte c of a pixel becomes byte(old * keep + weighted[c]),
// the blend of the renderer's strokes; weighted[3], for the alpha lane, is 0 and unused.
struct PixelBlend {
    float keep;
    float weighted[4];
};

// `count` packed pixels `step` bytes apart from `first`, each blended `halos` times with a halo
// blend, then `cores` times with a stroke's, and its alpha set to 255.
struct PixelRun {
    std::uint8_t* first;
    std::int64_t step;
    std::uint32_t count;
    std::uint32_t halos;
    std::uint32_t cores;
};

// The blends of one packed pixel, a count per byte from the lowest: halo blends, then core blends,
// then halo blends again. A pixel with none keeps its alpha; the others get alpha 255.
using PixelCounts = std::uint32_t;

struct RendererKernels {
    // Poster columns of four bytes of a one- or two-byte plane, from column 0 on: column c starts at
    // row + 4 c and takes an 8-byte store of patterns[cells[c]] (byte j of a column is byte j mod 2 of
    // its pattern, the next column overwriting the rest). Returns how many of the `count` columns it
    // wrote; a kernel writes a multiple of its width and leaves the others to the caller.
    std::uint32_t (*poster_bytes4)(std::uint8_t* row, const std::uint16_t* cells, std::uint32_t count,
                                   const std::uint64_t* patterns);
    // The same for columns of four packed pixels, row + 16 c, each pixel the first four bytes of its
    // entry's pattern.
    std::uint32_t (*poster_pixels4)(std::uint8_t* row, const std::uint16_t* cells, std::uint32_t count,
                                    const std::uint64_t* patterns);
    // after[o] = byte(source[o] * keep + weighted) for the 256 bytes o: blends one byte map.
    void (*blend_bytes)(std::uint8_t* after, const std::uint8_t* source, float keep, float weighted);
    // after[v] = first[source[v]] for every byte v: one byte map applied after another.
    void (*compose_bytes)(std::uint8_t* after, const std::uint8_t* first, const std::uint8_t* source);
    // Blends `count` runs in order, with the halo and stroke blends of one colour.
    void (*blend_pixel_runs)(const PixelBlend& halo, const PixelBlend& core, const PixelRun* runs, std::size_t count);
    // Blends a box of packed pixels, `width` pixels from `first` on each of `height` rows `stride`
    // bytes apart: pixel x of row y as counts[y * counts_stride + x] says.
    void (*blend_pixel_box)(std::uint8_t* first, std::int64_t stride, std::int64_t width, std::int64_t height,
                            const PixelCounts* counts, std::int64_t counts_stride, const PixelBlend& halo,
                            const PixelBlend& core);
    // Whether blend_bytes fills sixteen bytes at a time: YUV glyphs then look their blends up in
    // tables rather than computing them.
    bool glyph_tables;
};

std::uint32_t poster_bytes4(std::uint8_t* row, const std::uint16_t* cells, std::uint32_t count,
                            const std::uint64_t* patterns);
std::uint32_t poster_pixels4(std::uint8_t* row, const std::uint16_t* cells, std::uint32_t count,
                             const std::uint64_t* patterns);
void blend_bytes(std::uint8_t* after, const std::uint8_t* source, float keep, float weighted);
void compose_bytes(std::uint8_t* after, const std::uint8_t* first, const std::uint8_t* source);
void blend_pixel_runs(const PixelBlend& halo, const PixelBlend& core, const PixelRun* runs, std::size_t count);
void blend_pixel_box(std::uint8_t* first, std::int64_t stride, std::int64_t width, std::int64_t height,
                     const PixelCounts* counts, std::int64_t counts_stride, const PixelBlend& halo,
                     const PixelBlend& core);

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
