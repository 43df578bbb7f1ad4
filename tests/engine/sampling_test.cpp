// Lattice sampling, change keys and colour conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "engine/engine_impl.hpp"
#include "tests/support/frames.hpp"

namespace qvl {
namespace {

using test::Frame;

// Builds a default Config with only trace_width set. In the cases below it acts as the lattice
// width whenever the frame is wider, and the lattice height keeps the frame's aspect: 100 x 75 at
// 32 gives 32 x 24, and 1920 x 1080 at 480 gives 480 x 270.
Config lattice_config(std::uint32_t trace_width) {
    Config config;
    config.trace_width = trace_width;
    return config;
}

// Reaches the engine's private implementation through EngineAccess. The tests can then read the
// lattice, the per-cell change keys and the decode table directly.
const Engine::Impl& state(const Engine& engine) { return EngineAccess::impl(engine); }

// Low 32 bits of a cell's key: the four raw bytes (or Y | U << 8 | V << 16) it was converted from.
std::uint32_t raw_of(const Engine& engine, std::size_t cell) {
    // Bits above 32 hold the format code and, for YUV only, the range flag, so masking them leaves
    // just the sampled bytes.
    return static_cast<std::uint32_t>(state(engine).cell_keys[cell] & 0xffffffffu);
}

// Exact float equality with no tolerance. The tests use it to require bit-for-bit matching
// conversions; a NaN field never compares equal.
bool same_lab(const Lab& p, const Lab& q) { return p.L == q.L && p.a == q.a && p.b == q.b && p.alpha == q.alpha; }

// A size mismatch fails at once. Otherwise every cell must pass same_lab in order.
bool same_lattice(const std::vector<Lab>& p, const std::vector<Lab>& q) {
    if (p.size() != q.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (!same_lab(p[i], q[i])) return false;
    }
    return true;
}

// Lab of one RGBA pixel as the lattice holds it.
Lab lattice_lab(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    // A 1 x 1 frame gives a one-cell lattice sampling its only pixel, so lattice[0] is exactly
    // what any cell holds for these four bytes. A fresh engine each call means no earlier key can
    // suppress the conversion.
    Frame frame(PixelFormat::rgba, 1, 1);
    frame.fill_packed(r, g, b, a);
    Engine engine(lattice_config(32));
    engine.process(frame.view());
    return state(engine).lattice[0];
}

// The cases pin the rounding rule: exact halves go away from zero (0.5 to 1, 2.5 to 3, 127.5 to
// 128) and values just below a half go down. Results clamp to 0..255, with -0.5 clamping to 0. NaN
// maps to 0 and the infinities and 4e9 saturate.
TEST(Byte, RoundsHalfAwayFromZeroAndClamps) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, int> cases[] = {
        {254.5f, 255}, {254.49998f, 254}, {0.5f, 1}, {0.49999997f, 0}, {-0.5f, 0},    {-0.6f, 0},
        {300.0f, 255}, {-3.0f, 0},        {2.5f, 3}, {1.4999999f, 1},  {127.5f, 128}, {0.0f, 0},
        {nan, 0},      {inf, 255},        {-inf, 0}, {4e9f, 255},      {-4e9f, 0},
    };
    // Streaming the input value makes a failing case identify itself.
    for (const auto& [value, expected] : cases) EXPECT_EQ(byte(value), expected) << value;
}

// The table has 256 entries, one per sRGB code. Codes 10 and 11 sit on either side of the sRGB
// transfer function's break at 0.04045, so they check both the linear segment (10 / 255 / 12.92 =
// 0.0030353) and the power segment.
TEST(DecodeTable, HoldsLinearLightOfEverySrgbCode) {
    Engine engine(Config{});
    const auto& table = state(engine).srgb_to_linear;
    const std::pair<int, float> known[] = {{0, 0.0f},          {10, 0.0030352699f}, {11, 0.0033465358f},
                                           {128, 0.21586050f}, {188, 0.50288646f},  {255, 1.0f}};
    for (const auto& [code, linear] : known) EXPECT_NEAR(table[code], linear, 2e-7f) << code;
    // A strictly increasing table means no two codes decode to the same linear value.
    for (int i = 1; i < 256; ++i) EXPECT_LT(table[i - 1], table[i]) << i;
}

// The expected values are reference OKLab coordinates for white, black and the three primaries,
// matched to 2e-5. Alpha must be exactly code / 255, so 128 gives 128/255 and 51 gives 0.2,
// whatever the colour.
TEST(Conversion, PrimariesMatchOklabReferenceValues) {
    struct Case {
        std::uint8_t r, g, b, a;
        float L, ca, cb, alpha;
    };
    const Case cases[] = {
        {255, 255, 255, 255, 1.0f, 0.0f, 0.0f, 1.0f},
        {0, 0, 0, 0, 0.0f, 0.0f, 0.0f, 0.0f},
        {255, 0, 0, 128, 0.62796f, 0.22486f, 0.12585f, 128.0f / 255.0f},
        {0, 255, 0, 255, 0.86644f, -0.23389f, 0.17950f, 1.0f},
        {0, 0, 255, 51, 0.45201f, -0.03246f, -0.31153f, 0.2f},
    };
    for (const Case& c : cases) {
        const Lab lab = lattice_lab(c.r, c.g, c.b, c.a);
        EXPECT_NEAR(lab.L, c.L, 2e-5f);
        EXPECT_NEAR(lab.a, c.ca, 2e-5f);
        EXPECT_NEAR(lab.b, c.cb, 2e-5f);
        EXPECT_EQ(lab.alpha, c.alpha);
    }
}

// Every pixel holds its own coordinates (x in bytes 0-1, y in bytes 2-3), so a cell's key tells which
// pixel it sampled.
Frame coordinate_frame(std::uint32_t width, std::uint32_t height) {
    // Each coordinate is stored as a little-endian 16-bit value, so raw_of's low half is x and its
    // high half is y. This works for axes up to 65535, which covers the 50000-row frame below.
    Frame frame(PixelFormat::rgba, width, height, 12);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = frame.pixel(x, y);
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(x >> 8);
            p[2] = static_cast<std::uint8_t>(y);
            p[3] = static_cast<std::uint8_t>(y >> 8);
        }
    }
    return frame;
}

struct SampledPixel {
    std::uint32_t x;
    std::uint32_t y;
};

// Cells are stored row-major. The widening to size_t happens before the multiply so tall lattices
// do not wrap the index.
SampledPixel sampled_pixel(const Engine& engine, std::uint32_t cx, std::uint32_t cy) {
    const std::uint32_t raw = raw_of(engine, std::size_t{cy} * engine.lattice_width() + cx);
    // Splits the raw value back into the x and y that coordinate_frame wrote.
    return {raw & 0xffffu, raw >> 16};
}

// Every case fits pixel = (2 * cell + 1) * frame_size / (2 * lattice_size), truncated. For
// example, cell 15 of 32 across 100 pixels gives 31 * 100 / 64 = 48.4, so pixel 48. For 1920 x
// 1080 at 480, cell 479 gives 959 * 1920 / 960 = 1918.
TEST(Sampling, EachCellSamplesThePixelAtItsCentre) {
    struct Case {
        std::uint32_t width, height, trace_width;
        std::uint32_t cell_x, cell_y, pixel_x, pixel_y;
    };
    const Case cases[] = {
        {1, 1, 32, 0, 0, 0, 0},         // a single cell samples the single pixel
        {100, 75, 32, 0, 0, 1, 1},      // 32 x 24 lattice
        {100, 75, 32, 15, 11, 48, 35},  // 3100 / 64 and 1725 / 48 truncate
        {100, 75, 32, 31, 23, 98, 73},
        {33, 5, 32, 31, 0, 32, 0},   // 33 x 63 / 64 = 32.48
        {32, 9, 480, 17, 8, 17, 8},  // frame width equal to lattice width samples sx = x
        {1920, 1080, 480, 479, 269, 1918, 1078},
    };
    for (const Case& c : cases) {
        Frame frame = coordinate_frame(c.width, c.height);
        Engine engine(lattice_config(c.trace_width));
        engine.process(frame.view());
        const SampledPixel p = sampled_pixel(engine, c.cell_x, c.cell_y);
        EXPECT_EQ(p.x, c.pixel_x) << c.width << "x" << c.height << " cell " << c.cell_x << "," << c.cell_y;
        EXPECT_EQ(p.y, c.pixel_y) << c.width << "x" << c.height << " cell " << c.cell_x << "," << c.cell_y;
    }
}

// Paints only the sampled pixels white: every cell is white, and repainting all other pixels
// converts nothing.
TEST(Sampling, OnlyTheSampledPixelsMatter) {
    // A 100 x 75 frame at trace width 32 gives a 32 x 24 lattice. The probe frame's coordinate
    // bytes reveal which pixel each cell reads.
    constexpr std::uint32_t width = 100;
    constexpr std::uint32_t height = 75;
    Engine engine(lattice_config(32));
    Frame probe = coordinate_frame(width, height);
    engine.process(probe.view());
    const std::uint32_t cells = engine.lattice_width() * engine.lattice_height();
    std::set<std::pair<std::uint32_t, std::uint32_t>> sampled;
    for (std::uint32_t cy = 0; cy < engine.lattice_height(); ++cy) {
        for (std::uint32_t cx = 0; cx < engine.lattice_width(); ++cx) {
            const SampledPixel p = sampled_pixel(engine, cx, cy);
            ASSERT_LT(p.x, width);
            ASSERT_LT(p.y, height);
            sampled.insert({p.x, p.y});
        }
    }
    // With no two cells sharing a pixel, painting the sampled set touches exactly one pixel per
    // cell, so the counts below can equal the cell count.
    ASSERT_EQ(sampled.size(), cells);  // one distinct pixel per cell

    Frame frame(PixelFormat::rgba, width, height, 12);
    // Alpha 255 in every pixel makes each sampled pixel's bytes differ from its probe value, whose
    // alpha byte is y >> 8 and is 0 here. Every cell's key therefore changes.
    frame.fill_packed(0, 0, 0, 255);
    for (const auto& [x, y] : sampled) {
        std::uint8_t* p = frame.pixel(x, y);
        p[0] = p[1] = p[2] = 255;
    }
    // Each cell converts once, and every cell must then hold exactly the Lab of a lone white RGBA
    // pixel.
    EXPECT_EQ(engine.process(frame.view()).cells_converted, cells);
    const Lab white = lattice_lab(255, 255, 255, 255);
    for (const Lab& cell : state(engine).lattice) ASSERT_TRUE(same_lab(cell, white));

    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Only green bytes of unsampled pixels change. If any cell read from a pixel other
            // than its own, it would register a change here.
            if (sampled.count({x, y}) == 0) frame.pixel(x, y)[1] = 77;
        }
    }
    const FrameStats& stats = engine.process(frame.view());
    EXPECT_EQ(stats.cells_converted, 0u);
    EXPECT_EQ(stats.cells_unchanged, cells);
    EXPECT_TRUE(frame.guards_intact());
}

// Row positions need more than 32 bits once the lattice is tall: 50000 x 99999 wraps.
TEST(Sampling, TallFrameSamplesItsLowerRowsCorrectly) {
    constexpr std::uint32_t width = 32;
    constexpr std::uint32_t height = 50000;
    Frame frame = coordinate_frame(width, height);
    Engine engine(lattice_config(32));
    engine.process(frame.view());
    ASSERT_EQ(engine.lattice_width(), width);
    ASSERT_EQ(engine.lattice_height(), height);
    for (std::uint32_t cy = height / 2; cy < height; ++cy) {
        // Steps of 31 visit just the first and last columns, 0 and 31.
        for (std::uint32_t cx = 0; cx < width; cx += 31) {
            const SampledPixel p = sampled_pixel(engine, cx, cy);
            ASSERT_EQ(p.x, cx);
            ASSERT_EQ(p.y, cy);
        }
    }
    // The last cell samples pixel (31, 49999), whose bytes are x, 0 and the low and high bytes of
    // y. Building that pixel directly must give the same Lab.
    const Lab bottom = lattice_lab(31, 0, (height - 1) & 0xff, (height - 1) >> 8);
    EXPECT_TRUE(same_lab(state(engine).lattice.back(), bottom));
}

// From the cases, the low 32 bits are the raw bytes (or Y | U << 8 | V << 16), bits 32-39 are a
// format code and bit 40 is the range flag. The format codes are rgba 0, bgra 1, nv12 2 and i420
// 3. The range flag appears only for nv12 and i420; bgra with full_range set still has only its
// format code above bit 31.
TEST(ChangeKeys, PackTheRawValuesWithFormatAndRange) {
    struct Case {
        PixelFormat format;
        bool full_range;
        std::uint64_t key;
    };
    // Packed pixel bytes 1 2 3 4; YUV codes Y = 1, U = 2, V = 3.
    const Case cases[] = {
        {PixelFormat::rgba, false, 0x0004030201ull}, {PixelFormat::bgra, true, 0x0104030201ull},
        {PixelFormat::nv12, false, 0x0200030201ull}, {PixelFormat::nv12, true, 0x010200030201ull},
        {PixelFormat::i420, false, 0x0300030201ull}, {PixelFormat::i420, true, 0x010300030201ull},
    };
    for (const Case& c : cases) {
        // A uniform 3 x 3 frame gives every cell the same bytes, so every key must equal the one
        // expected value.
        Frame frame(c.format, 3, 3, 5, c.full_range);
        if (c.format == PixelFormat::rgba || c.format == PixelFormat::bgra) {
            frame.fill_packed(1, 2, 3, 4);
        } else {
            frame.fill_yuv(1, 2, 3);
        }
        Engine engine(lattice_config(32));
        engine.process(frame.view());
        for (std::uint64_t key : state(engine).cell_keys) EXPECT_EQ(key, c.key) << static_cast<int>(c.format);
    }
}

// A frame whose every byte differs from its neighbours, in any of the four formats.
Frame varied_frame(PixelFormat format, std::uint32_t width, std::uint32_t height) {
    // The mixed input packs plane, row and byte index into separate bit ranges, at 40, 20 and 0.
    // Each position therefore hashes a distinct value as long as rows and row bytes stay below
    // 2^20.
    Frame frame(format, width, height, 3);
    for (std::size_t p = 0; p < frame.planes.size(); ++p) {
        test::Plane& plane = frame.planes[p];
        for (std::size_t r = 0; r < plane.rows; ++r) {
            for (std::size_t i = 0; i < plane.row_bytes; ++i)
                plane.row(r)[i] = static_cast<std::uint8_t>(mix64(p << 40 | r << 20 | i));
        }
    }
    return frame;
}

// A 64 x 48 frame at trace width 32 gives 32 x 24 cells. The first pass converts all of them; an
// identical second pass must find every key unchanged and leave the lattice bit-for-bit as it was.
TEST(ChangeKeys, IdenticalFrameConvertsNothing) {
    for (PixelFormat format : {PixelFormat::rgba, PixelFormat::bgra, PixelFormat::nv12, PixelFormat::i420}) {
        const Frame frame = varied_frame(format, 64, 48);
        Engine engine(lattice_config(32));
        const std::uint32_t first = engine.process(frame.view()).cells_converted;
        const std::vector<Lab> before = state(engine).lattice;
        const FrameStats& stats = engine.process(frame.view());
        EXPECT_EQ(first, 32u * 24u);
        EXPECT_EQ(stats.cells_converted, 0u);
        EXPECT_EQ(stats.cells_unchanged, 32u * 24u);
        EXPECT_TRUE(same_lattice(state(engine).lattice, before));
    }
}

// The bytes do not change, but the format code in each key does. Every cell must reconvert, and
// the result must read byte 0 as blue and byte 2 as red.
TEST(ChangeKeys, SameBytesAsBgraReconvertEveryCellWithRedAndBlueSwapped) {
    Frame frame(PixelFormat::rgba, 40, 20, 4);
    frame.fill_packed(220, 90, 10, 200);
    Engine engine(lattice_config(32));
    engine.process(frame.view());
    EXPECT_TRUE(same_lab(state(engine).lattice[0], lattice_lab(220, 90, 10, 200)));

    FrameView as_bgra = frame.view();
    as_bgra.format = PixelFormat::bgra;
    const FrameStats& stats = engine.process(as_bgra);
    EXPECT_EQ(stats.cells_converted, engine.lattice_width() * engine.lattice_height());
    EXPECT_EQ(stats.cells_unchanged, 0u);
    const Lab swapped = lattice_lab(10, 90, 220, 200);
    for (const Lab& cell : state(engine).lattice) ASSERT_TRUE(same_lab(cell, swapped));
}

// Only the range flag changes, so the raw bytes match but bit 40 of each key differs and every
// cell must reconvert.
TEST(ChangeKeys, RangeFlagToggleReconvertsEveryYuvCell) {
    for (PixelFormat format : {PixelFormat::nv12, PixelFormat::i420}) {
        Frame frame(format, 40, 20, 2, false);
        frame.fill_yuv(240, 128, 128);
        Engine engine(lattice_config(32));
        engine.process(frame.view());
        const Lab limited = state(engine).lattice[0];
        FrameView full = frame.view();
        full.full_range = true;
        const FrameStats& stats = engine.process(full);
        EXPECT_EQ(stats.cells_converted, engine.lattice_width() * engine.lattice_height());
        EXPECT_EQ(stats.cells_unchanged, 0u);
        // 240 is above limited-range white but below full-range white.
        EXPECT_NEAR(limited.L, 1.0f, 1e-6f);
        EXPECT_LT(state(engine).lattice[0].L, 0.99f);
    }
}

Lab yuv_lab(PixelFormat format, bool full_range, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    // A 2 x 2 frame holds exactly one chroma sample, so filling it sets one complete YUV colour.
    // Cell 0 then samples it.
    Frame frame(format, 2, 2, 1, full_range);
    frame.fill_yuv(y, u, v);
    Engine engine(lattice_config(32));
    engine.process(frame.view());
    return state(engine).lattice[0];
}

// Limited range maps Y 16..235 to 0..255 and clamps outside that span. For example, Y 126 gives
// (126 - 16) * 255 / 219 = 128.08, which rounds to 128. Neutral chroma 128 must give a Lab
// identical to the grey RGBA pixel, not just close to it.
TEST(YuvDecoding, BlackWhiteAndGreyInBothRanges) {
    struct Case {
        bool full_range;
        std::uint8_t y;
        std::uint8_t rgb;  // the grey sRGB code it decodes to
    };
    const Case cases[] = {
        {false, 16, 0},    {false, 0, 0}, {false, 235, 255}, {false, 255, 255},
        {false, 126, 128}, {true, 0, 0},  {true, 255, 255},  {true, 128, 128},
    };
    for (PixelFormat format : {PixelFormat::nv12, PixelFormat::i420}) {
        for (const Case& c : cases) {
            const Lab lab = yuv_lab(format, c.full_range, c.y, 128, 128);
            const Lab grey = lattice_lab(c.rgb, c.rgb, c.rgb, 255);
            EXPECT_TRUE(same_lab(lab, grey)) << "Y " << int{c.y} << " full " << c.full_range;
            EXPECT_NEAR(lab.a, 0.0f, 1e-6f);
            EXPECT_NEAR(lab.b, 0.0f, 1e-6f);
        }
        // Limited black must give L of exactly zero and limited white L within 1e-6 of one.
        // Full-range 128 is sRGB grey 128, whose L is about 0.59987.
        EXPECT_EQ(yuv_lab(format, false, 16, 128, 128).L, 0.0f);
        EXPECT_NEAR(yuv_lab(format, false, 235, 128, 128).L, 1.0f, 1e-6f);
        EXPECT_NEAR(yuv_lab(format, true, 128, 128, 128).L, 0.59987f, 1e-5f);
    }
}

// A YUV colour decodes to the sRGB codes of its rounded, clamped R'G'B' and then like that RGBA pixel.
TEST(YuvDecoding, ColoursPassThroughEightBitCodes) {
    struct Case {
        bool full_range;
        std::uint8_t y, u, v;
        std::uint8_t r, g, b;
    };
    // The expected codes come from rounding each R'G'B' component to the nearest code and
    // clamping. The notes on each case mark which channel clamps or rounds up, so a decoder
    // skipping either step would miss by one code.
    const Case cases[] = {
        {true, 255, 128, 255, 255, 196, 255},  // G' 195.55 rounds up, R' clamps at 1
        {true, 100, 60, 200, 213, 79, 0},      // B' clamps at 0
        {false, 63, 102, 240, 255, 1, 0},      // G' 0.58 rounds up to 1
        {false, 32, 240, 118, 1, 0, 255},
    };
    for (PixelFormat format : {PixelFormat::nv12, PixelFormat::i420}) {
        for (const Case& c : cases) {
            EXPECT_TRUE(same_lab(yuv_lab(format, c.full_range, c.y, c.u, c.v), lattice_lab(c.r, c.g, c.b, 255)))
                << int{c.y} << " " << int{c.u} << " " << int{c.v};
        }
    }
}

// V drives red and U drives blue; a mix-up of the chroma planes would swap them.
TEST(YuvDecoding, ChromaComesFromTheRightPlane) {
    for (PixelFormat format : {PixelFormat::nv12, PixelFormat::i420}) {
        // High V with neutral U must push a toward red, and high U with neutral V must push b
        // toward blue. YUV input carries no alpha, so both decode fully opaque.
        const Lab reddish = yuv_lab(format, true, 100, 128, 220);
        const Lab bluish = yuv_lab(format, true, 100, 220, 128);
        EXPECT_GT(reddish.a, 0.1f);
        EXPECT_LT(bluish.b, -0.1f);
        EXPECT_EQ(reddish.alpha, 1.0f);
        EXPECT_EQ(bluish.alpha, 1.0f);
    }
}

// Each 2 x 2 block of a 4 x 4 frame has its own chroma sample.
TEST(YuvDecoding, ChromaIsSampledAtHalfResolution) {
    // Luma is 10 * row + column. NV12 interleaves U then V in plane 1, while I420 keeps U in plane
    // 1 and V in plane 2, each with one sample per 2 x 2 block.
    for (PixelFormat format : {PixelFormat::nv12, PixelFormat::i420}) {
        Frame frame(format, 4, 4, 3, true);
        for (std::uint32_t r = 0; r < 4; ++r) {
            for (std::uint32_t x = 0; x < 4; ++x) frame.planes[0].row(r)[x] = static_cast<std::uint8_t>(10 * r + x);
        }
        for (std::uint32_t r = 0; r < 2; ++r) {
            for (std::uint32_t c = 0; c < 2; ++c) {
                const auto u = static_cast<std::uint8_t>(100 + 2 * r + c);
                const auto v = static_cast<std::uint8_t>(200 + 2 * r + c);
                if (format == PixelFormat::nv12) {
                    frame.planes[1].row(r)[2 * c] = u;
                    frame.planes[1].row(r)[2 * c + 1] = v;
                } else {
                    frame.planes[1].row(r)[c] = u;
                    frame.planes[2].row(r)[c] = v;
                }
            }
        }
        Engine engine(lattice_config(32));
        engine.process(frame.view());
        ASSERT_EQ(engine.lattice_width(), 4u);
        for (std::uint32_t y = 0; y < 4; ++y) {
            for (std::uint32_t x = 0; x < 4; ++x) {
                // Blocks are numbered row-major over the half-resolution grid. Pixel (3, 2), for
                // instance, is in block 2 * 1 + 1 = 3, so its raw value is 23 | 103 << 8 | 203 <<
                // 16.
                const std::uint32_t block = 2 * (y >> 1) + (x >> 1);
                const std::uint32_t expected = (10 * y + x) | (100 + block) << 8 | (200 + block) << 16;
                EXPECT_EQ(raw_of(engine, 4 * y + x), expected) << x << "," << y;
            }
        }
        EXPECT_TRUE(frame.guards_intact());
    }
}

// Sets every field explicitly so no Lab member is left at whatever its default is.
Lab lab_of(float L, float a, float b, float alpha) {
    Lab c;
    c.L = L;
    c.a = a;
    c.b = b;
    c.alpha = alpha;
    return c;
}

// The entry's floats must be exactly what the lattice holds for its bytes.
void expect_describes_its_bytes(const PaletteColor& color) {
    const Lab shown = lattice_lab(color.rgba[0], color.rgba[1], color.rgba[2], color.rgba[3]);
    EXPECT_EQ(color.L, shown.L);
    EXPECT_EQ(color.a, shown.a);
    EXPECT_EQ(color.b, shown.b);
    EXPECT_EQ(color.alpha, shown.alpha);
    EXPECT_EQ(color.chroma, std::hypot(color.a, color.b));
}

// OKLab L 0.5 with no chroma is in gamut. All three channels must stay equal, and the returned
// floats may differ from the request only by the rounding to byte 99.
TEST(MakeColor, InGamutGreyKeepsEqualChannels) {
    const PaletteColor grey = Engine::Impl::make_color(lab_of(0.5f, 0.0f, 0.0f, 1.0f));
    EXPECT_EQ(grey.rgba[0], grey.rgba[1]);
    EXPECT_EQ(grey.rgba[1], grey.rgba[2]);
    EXPECT_EQ(grey.rgba[0], 99);  // OKLab L 0.5 is sRGB 99
    EXPECT_EQ(grey.rgba[3], 255);
    EXPECT_NEAR(grey.L, 0.5f, 3e-3f);
    EXPECT_NEAR(grey.a, 0.0f, 1e-6f);
    EXPECT_NEAR(grey.b, 0.0f, 1e-6f);
    expect_describes_its_bytes(grey);
}

// L clamps to 0..1 and alpha to 0..1 before rounding. NaN in either is expected to give 255. At L
// 0, nonzero a and b still give pure black. Alpha 0.5 is 127.5, which rounds up to 128 under the
// byte rule.
TEST(MakeColor, ClampsLightnessAndAlpha) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float L, a, b, alpha;
        std::uint8_t grey, alpha_byte;
    };
    const Case cases[] = {
        {1.7f, 0.0f, 0.0f, 1.7f, 255, 255}, {-0.4f, 0.0f, 0.0f, -1.0f, 0, 0},   {nan, 0.0f, 0.0f, nan, 255, 255},
        {0.0f, 0.3f, -0.2f, 0.5f, 0, 128},  {0.0f, -0.1f, 0.25f, 1.0f, 0, 255}, {1.0f, 0.0f, 0.0f, 0.0f, 255, 0},
    };
    for (const Case& c : cases) {
        const PaletteColor color = Engine::Impl::make_color(lab_of(c.L, c.a, c.b, c.alpha));
        EXPECT_EQ(color.rgba[0], c.grey) << c.L;
        EXPECT_EQ(color.rgba[1], c.grey) << c.L;
        EXPECT_EQ(color.rgba[2], c.grey) << c.L;
        EXPECT_EQ(color.rgba[3], c.alpha_byte) << c.alpha;
        expect_describes_its_bytes(color);
    }
}

// Out-of-gamut colours lose chroma at constant lightness and hue and end on the gamut's edge;
// clipping each channel instead would turn the hue.
TEST(MakeColor, SaturatedColourLosesChromaAtSameHue) {
    // Each entry is a lightness and a hue angle in radians. The requested chroma of 0.4 lies
    // outside the sRGB gamut for all of them.
    const std::pair<float, float> requests[] = {{0.6f, 0.0f},  {0.6f, 1.2f}, {0.7f, 2.5f}, {0.5f, -1.6f},
                                                {0.8f, -0.6f}, {0.3f, 3.0f}, {0.9f, 1.9f}};
    for (const auto& [L, hue] : requests) {
        const float requested = 0.4f;
        const PaletteColor color =
            Engine::Impl::make_color(lab_of(L, requested * std::cos(hue), requested * std::sin(hue), 1.0f));
        // Chroma must shrink but stay above 0.03, so the colour is reduced rather than collapsed
        // to grey.
        EXPECT_LT(color.chroma, requested) << hue;
        EXPECT_GT(color.chroma, 0.03f) << hue;
        // Distance from the requested hue's half-line, within the rounding to bytes.
        EXPECT_NEAR(color.b * std::cos(hue) - color.a * std::sin(hue), 0.0f, 0.006f) << hue;
        // A positive projection onto the hue direction shows the colour stays on the requested
        // half-line rather than crossing to the opposite hue.
        EXPECT_GT(color.a * std::cos(hue) + color.b * std::sin(hue), 0.0f) << hue;
        EXPECT_NEAR(color.L, L, 0.01f) << hue;
        const auto [lo, hi] = std::minmax({color.rgba[0], color.rgba[1], color.rgba[2]});
        // A channel at 0 or 1, or at 254 or 255, after rounding places the colour on the gamut
        // boundary rather than inside it.
        EXPECT_TRUE(lo <= 1 || hi >= 254) << hue;  // on the edge of the gamut
        expect_describes_its_bytes(color);
    }
}

TEST(MakeColor, FloatsDescribeTheReturnedBytes) {
    // The requests mix in-gamut colours, partial alpha, zero alpha, a near-zero chroma of 1e-9,
    // and a far out-of-gamut chroma.
    const Lab requests[] = {lab_of(0.6f, 0.4f, 0.0f, 1.0f),    lab_of(0.45f, -0.05f, 0.08f, 0.3f),
                            lab_of(0.98f, 0.01f, 0.01f, 0.9f), lab_of(0.2f, 0.02f, -0.1f, 0.0f),
                            lab_of(0.7f, 1e-9f, 0.0f, 1.0f),   lab_of(0.5f, 3.0f, -3.0f, 1.0f)};
    for (const Lab& request : requests) expect_describes_its_bytes(Engine::Impl::make_color(request));
}

// Every byte of every plane from a hash of its position and a seed.
void paint_hashed(Frame& frame, std::uint64_t seed) {
    for (test::Plane& plane : frame.planes) {
        for (std::size_t y = 0; y < plane.rows; ++y) {
            for (std::size_t i = 0; i < plane.row_bytes; ++i) {
                // Row and byte index go in separate halves of the mixed input, and the seed
                // changes every byte. Bits 24 and up of the hash give each byte.
                plane.row(y)[i] = static_cast<std::uint8_t>(mix64(seed ^ (y << 32 | i)) >> 24);
            }
        }
    }
}

// Compares the stored bytes, so it is stricter than same_lab: 0.0 and -0.0 match there but not
// here.
bool same_bits(const std::vector<Lab>& p, const std::vector<Lab>& q) {
    return p.size() == q.size() && std::memcmp(p.data(), q.data(), p.size() * sizeof(Lab)) == 0;
}

// The eight-cell path (where the processor has it) and the portable path give the same lattice, keys
// and counts, over row tails, odd frame widths, evenly and unevenly spaced columns, and frames where
// only some cells change.
TEST(SamplingPaths, EightCellAndPortablePathsAgree) {
    struct Case {
        PixelFormat format;
        std::uint32_t width, height, trace_width;
        bool full_range;
    };
    const Case cases[] = {
        {PixelFormat::rgba, 1920, 1080, 480, false}, {PixelFormat::bgra, 211, 97, 61, false},
        {PixelFormat::nv12, 1919, 301, 480, false},  {PixelFormat::nv12, 67, 45, 67, true},
        {PixelFormat::i420, 1001, 63, 333, true},    {PixelFormat::i420, 35, 7, 35, false},
        {PixelFormat::rgba, 5, 3, 32, false},        {PixelFormat::bgra, 240, 31, 120, false},
        {PixelFormat::nv12, 482, 17, 241, false},    {PixelFormat::i420, 960, 41, 240, true},
    };
    for (const Case& c : cases) {
        Frame frame(c.format, c.width, c.height, 3, c.full_range);
        Engine wide(lattice_config(c.trace_width));
        Engine portable(lattice_config(c.trace_width));
        EngineAccess::impl(portable).wide_sampling = false;
        for (std::uint64_t step = 0; step < 4; ++step) {
            // Frame 0 converts everything; later frames repaint one plane byte in sixteen.
            if (step == 0) {
                paint_hashed(frame, 1);
            } else {
                for (test::Plane& plane : frame.planes) {
                    for (std::size_t y = 0; y < plane.rows; ++y) {
                        // Each row repaints bytes whose index is congruent to (y + step) mod 16.
                        // The pattern moves every frame, and cells whose sampled bytes are all
                        // skipped keep their keys.
                        for (std::size_t i = (y + step) % 16; i < plane.row_bytes; i += 16) {
                            // A repainted byte can hash to its old value. Both engines see the
                            // same bytes, though, so the counts must still agree.
                            plane.row(y)[i] = static_cast<std::uint8_t>(mix64(step * 977 + i + y) >> 40);
                        }
                    }
                }
            }
            const FrameStats w = wide.process(frame.view());
            const FrameStats p = portable.process(frame.view());
            EXPECT_EQ(w.cells_converted, p.cells_converted) << c.width << "x" << c.height << " frame " << step;
            EXPECT_EQ(w.cells_unchanged, p.cells_unchanged) << c.width << "x" << c.height << " frame " << step;
            // Keys are compared directly, so both paths must pack format, range and raw bytes
            // identically.
            EXPECT_EQ(state(wide).cell_keys, state(portable).cell_keys) << c.width << "x" << c.height;
            EXPECT_TRUE(same_bits(state(wide).lattice, state(portable).lattice))
                << c.width << "x" << c.height << " frame " << step;
            if (step > 0) {
                // Guarantees the later frames mix unchanged cells with changed ones, instead of
                // reconverting everything on both paths.
                EXPECT_GT(w.cells_unchanged, 0u);
            }
        }
        EXPECT_TRUE(frame.guards_intact());
    }
}

// A cell whose pixel is unchanged keeps its stored value even when its neighbours are converted.
TEST(ChangeKeys, UnchangedCellBesideChangedOnesKeepsItsValue) {
    for (const bool wide : {true, false}) {
        for (PixelFormat format : {PixelFormat::rgba, PixelFormat::nv12}) {
            // A 64 x 16 frame at trace width 64 gives a 64 x 16 lattice. Row 0's cell x samples
            // pixel x of row 0, by (2x + 1) * 64 / 128 = x.
            Frame frame(format, 64, 16, 0);
            paint_hashed(frame, 5);
            Engine engine(lattice_config(64));
            Engine::Impl& impl = EngineAccess::impl(engine);
            impl.wide_sampling = wide;
            engine.process(frame.view());
            Lab marker;
            marker.L = -7.0f;
            // Overwriting cell 3 with an out-of-range L exposes any reconversion: converting its
            // unchanged pixel would replace the marker.
            impl.lattice[3] = marker;
            const Lab before = impl.lattice[4];
            // Cells 0-2 and 4-7 of the first row change; cell 3 does not.
            for (std::uint32_t x : {0u, 1u, 2u, 4u, 5u, 6u, 7u}) {
                // In RGBA each pixel is four bytes, so byte 0 is red. In NV12, plane 0 holds one
                // luma byte per pixel. Flipping the top bit always changes the byte, and so the
                // key.
                std::uint8_t* luma = frame.planes[0].row(0) + (format == PixelFormat::rgba ? 4 * std::size_t{x} : x);
                luma[0] = static_cast<std::uint8_t>(luma[0] ^ 0x80);
            }
            const FrameStats& stats = engine.process(frame.view());
            // Seven cells changed, so exactly seven conversions must run, with cell 4 getting a
            // new value and cell 3 keeping the marker.
            EXPECT_EQ(stats.cells_converted, 7u) << wide;
            EXPECT_TRUE(same_lab(impl.lattice[3], marker)) << wide;
            EXPECT_FALSE(same_lab(impl.lattice[4], before)) << wide;
        }
    }
}

// One cell in three unchanged, so the pattern of changed cells differs from one group of cells to
// the next: every unchanged cell keeps its stored value wherever it sits, and every changed one is
// converted.
TEST(ChangeKeys, ScatteredUnchangedCellsKeepTheirValues) {
    for (const bool wide : {true, false}) {
        for (PixelFormat format : {PixelFormat::bgra, PixelFormat::i420}) {
            Frame frame(format, 64, 16, 0);
            paint_hashed(frame, 9);
            Engine engine(lattice_config(64));
            Engine::Impl& impl = EngineAccess::impl(engine);
            impl.wide_sampling = wide;
            engine.process(frame.view());
            Lab marker;
            marker.L = -3.0f;
            // Copies only the first lattice row, the 64 cells this test touches.
            std::vector<Lab> before(impl.lattice.begin(), impl.lattice.begin() + 64);
            for (std::uint32_t x = 0; x < 64; ++x) {
                if (x % 3 == 1) {
                    impl.lattice[x] = marker;
                } else {
                    std::uint8_t* luma =
                        frame.planes[0].row(0) + (format == PixelFormat::bgra ? 4 * std::size_t{x} : x);
                    // For BGRA, byte 0 of the pixel is blue; for I420 it is the pixel's luma. The
                    // flip guarantees a different key either way.
                    luma[0] = static_cast<std::uint8_t>(luma[0] ^ 0x80);
                }
            }
            const FrameStats& stats = engine.process(frame.view());
            EXPECT_EQ(stats.cells_converted, 43u) << wide;
            for (std::uint32_t x = 0; x < 64; ++x) {
                if (x % 3 == 1) {
                    EXPECT_TRUE(same_lab(impl.lattice[x], marker)) << wide << " cell " << x;
                } else {
                    // Each changed cell must differ from its old value, showing it was actually
                    // reconverted and not skipped along with its unchanged neighbours.
                    EXPECT_FALSE(same_lab(impl.lattice[x], before[x])) << wide << " cell " << x;
                }
            }
        }
    }
}

}  // namespace
}  // namespace qvl
