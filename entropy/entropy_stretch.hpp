// Entropy-guided decorrelation stretch analysis.
//
// A Profile learns the colour statistics of a small RGBA lattice image (analyze), builds a 33 x 33 x 33
// target colour lattice from them, eases the shown lattice toward that target at a bounded rate
// (advance, advance_and_pack) and packs it as 16-bit texture data. It takes no locks and keeps no
// reference to its arguments; one thread uses a profile at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvl::entropy {

// An RGB colour, channels nominally in 0..1.
using Color = std::array<float, 3>;
// A 3 x 3 matrix, row-major: matrix[row][column].
using Matrix3 = std::array<std::array<double, 3>, 3>;

// Analysis settings. The defaults are the stretch filter's. Each operation limits the fields it reads
// itself; a field that is not a number falls back to the low end of its range (see each field).
struct Config {
    float decorrelation = 0.65f;        // weight of the whitening matrix against the identity; clamped to 0..1
    float allocation = 0.8f;            // pull of a stretched value toward its allocation curve; clamped to 0..1
    float noise = 0.015f;               // noise floor of tile weights, whitening and the tonal range; at least 0.001
    float gain = 6.0f;                  // largest gain of one decorrelation axis; clamped to 1..16
    float seconds = 1.5f;               // easing time constant in seconds; at least 0.05
    float slew = 0.25f;                 // largest change of one lattice value per second; at least 0.001
    bool chains = false;                // run the three-stage chain instead of the RGB stage alone
    float rgb_amount = 1.0f;            // RGB stage amount with chains on; above 1 acts as 1, 0 or less skips it
    float brightness_amount = 0.0f;     // Brightness stage amount, likewise
    float contrast_amount = 0.0f;       // Contrast stage amount, likewise
    float brightness_reference = 0.5f;  // luma the luma median is moved to; clamped to 0.1..0.9
    // Stage order with chains on: 0 RGB, Contrast, Brightness; 1 RGB, Brightness, Contrast;
    // 2 Contrast, RGB, Brightness; 3 Contrast, Brightness, RGB; 4 Brightness, RGB, Contrast;
    // 5 Brightness, Contrast, RGB. Any other value acts as 0.
    std::int32_t chain_order = 0;
};

// Colour lattice: 33 knots per axis over 0..1 (knot i stands for i / 32). Entry (R, G, B) holds four
// floats (r, g, b, 1) at float index 4 * lattice_index(R, G, B); red varies fastest, then blue, then green.
inline constexpr int lattice_knots = 33;
inline constexpr std::size_t lattice_entries = 35937;
inline constexpr std::size_t lattice_floats = 4 * lattice_entries;

constexpr std::size_t lattice_index(int red, int green, int blue) {
    return static_cast<std::size_t>(green) * 1089 + static_cast<std::size_t>(blue) * 33 + static_cast<std::size_t>(red);
}

// Packed lattice: the lattice's floats as 16-bit unsigned values in the same order, uploaded unchanged as
// an RGBA16 texture of 1089 x 33 texels, 8712 bytes per row, no gap between rows. The texel at column
// x = B * 33 + R of row y = G holds the entry of knots (R, G, B).
inline constexpr int packed_width = 1089;
inline constexpr int packed_height = 33;
inline constexpr std::size_t packed_row_bytes = 8712;

// One packed value: the integer part of value * 65535 + 0.5 in single precision (0 -> 0, 0.5 -> 32768,
// 1 -> 65535). A value that is not finite packs to 0; finite values outside 0..1 pack to 0 or 65535.
std::uint16_t pack_value(float value);

// Packs a whole lattice, resizing `packed` to the lattice's length.
void pack_lattice(const std::vector<float>& lattice, std::vector<std::uint16_t>& packed);

// Whitening matrix of a symmetric covariance: V diag(g) V^T from a fixed 12-sweep Jacobi eigen-decomposition,
// each axis gain g_i = sigma / sqrt(max(lambda_i, noise^2)) limited to 0.25..max_gain, sigma being the root
// of the mean channel variance.
Matrix3 whitening(const Matrix3& matrix, double noise, double max_gain);

// The stretch filter's analysis state. A new or reset profile holds the identity lattice in `current` and
// `target` and a cleared statistics block.
class Profile {
public:
    // One analysed lattice cell.
    struct Sample {
        float r = 0.0f;  // straight (un-premultiplied) colour, 0..1
        float g = 0.0f;
        float b = 0.0f;
        float weight = 0.0f;    // entropy weight of the cell's 8 x 8 tile
        std::uint16_t bin = 0;  // index of the cell's 8 x 8 x 8 colour bin
        bool valid = false;     // the cell's alpha was at least 128
    };

    Profile();

    // Back to the constructed state; `samples` keeps its contents.
    void reset();

    // Analyses a lattice image of width x height cells of premultiplied RGBA bytes, rows `stride` bytes
    // apart. Refuses (false, profile unchanged) sizes outside 1..512, null data or a stride below 4 * width.
    // With 15 or fewer cells of alpha 128 or more it returns false after refreshing `samples` and the
    // statistics block, keeping `target` and `mean`. Otherwise it rebuilds every statistic, `mean` and
    // `target`, sets `dirty` and returns true; `current` only moves through the easing step.
    bool analyze(const std::uint8_t* data, std::int32_t width, std::int32_t height, std::uint64_t stride,
                 const Config& config);

    // One colour through the stage chain the last accepted analysis set up: the RGB stage alone with
    // chains off, the three mixed stages in `chain_order` with chains on. Unchanged while `sample_count`
    // is 15 or less.
    Color target_color(Color rgb, const Config& config) const;

    // Trilinear lookup of a colour in `current`; channels are clamped to 0..1 (one that is not a number acts as 0).
    Color apply(Color rgb) const;

    // Easing step: moves every value of `current` toward `target` by one common factor
    // k = min(1 - e^(-dt / seconds), slew * dt / remaining), dt capped at 0.1 s. A dt that is not a
    // finite positive number is refused: false, nothing changes. True when values moved.
    bool advance(double dt, const Config& config);

    // Easing step that packs `current` into `packed` in the same pass, resizing it first. True when any
    // packed value or the length changed. A refused dt leaves `packed` untouched.
    bool advance_and_pack(double dt, const Config& config, std::vector<std::uint16_t>& packed);

    // The step both of the above share; `packed` may be null (no packing).
    bool advance_impl(double dt, const Config& config, std::vector<std::uint16_t>* packed);

    std::vector<Sample> samples;  // one per cell of the last lattice image analysed, row by row
    std::vector<float> current;   // the colour lattice shown now
    std::vector<float> target;    // the colour lattice the last accepted analysis built
    float remaining = 0.0f;       // largest |target - current| as of the last easing step
    bool dirty = false;           // `target` was rebuilt since the last easing step

    // Statistics block, cleared together by reset and by every analysis that passes its size test.
    std::uint64_t sample_count = 0;                         // valid cells of the last analysis
    Matrix3 covariance{};                                   // weighted colour covariance
    Matrix3 stretch{};                                      // stretch matrix; row c gives output channel c
    std::array<std::array<float, 65>, 3> channel_curves{};  // allocation curve per channel, knot k at k / 64
    std::array<float, 65> luma_curve{};                     // entropy-weighted luma curve, knot k at k / 64
    float midtone = 0.5f;                                   // luma median (chains on)
    float brightness_power = 1.0f;                          // factor of the Brightness stage; exactly 1 means no change
    bool tonal_range_ok = false;                            // the analysed luma range exceeded the noise floor

    Color mean{};  // weighted mean colour of the last accepted analysis
};

}  // namespace qvl::entropy
