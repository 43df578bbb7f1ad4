// Frame renderer: the poster in all four formats, YUV codes, refusals, strokes and glyphs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "engine/engine_impl.hpp"
#include "tests/support/frames.hpp"

namespace qvl {
namespace {

using test::Frame;

// Only rgba is set. All other PaletteColor fields keep their defaults.
PaletteColor color_of(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    PaletteColor c;
    c.rgba = {r, g, b, a};
    return c;
}

// Five colours whose BT.709 codes are the standard ones in both ranges.
struct KnownColor {
    PaletteColor color;
    std::uint8_t limited[3];
    std::uint8_t full[3];
};

// Labels are used directly as indices into this table.
const KnownColor known_colors[] = {
    {color_of(0, 0, 0, 10), {16, 128, 128}, {0, 128, 128}},
    {color_of(255, 255, 255, 20), {235, 128, 128}, {255, 128, 128}},
    {color_of(255, 0, 0, 30), {63, 102, 240}, {54, 99, 255}},
    {color_of(0, 255, 0, 40), {173, 42, 26}, {182, 30, 12}},
    {color_of(0, 0, 255, 50), {32, 240, 118}, {18, 255, 116}},
};
// Labels are taken modulo this count, so it must equal the number of known_colors entries.
constexpr std::uint16_t known_count = 5;

// An engine whose renderer state is set directly: lattice size, labels, palette and commands.
struct Scene {
    // `engine` is declared before `impl` and is therefore constructed first, so the reference is
    // bound to a live engine.
    Engine engine{Config{}};
    Engine::Impl& impl = EngineAccess::impl(engine);

    // Sets the lattice size and labels directly, all labels zero, then appends the known colours
    // to the palette. No frame is ever processed.
    Scene(std::uint32_t lattice_width, std::uint32_t lattice_height) {
        impl.lattice_width = lattice_width;
        impl.lattice_height = lattice_height;
        impl.labels.assign(std::size_t{lattice_width} * lattice_height, 0);
        for (const KnownColor& k : known_colors) impl.palette.push_back(k.color);
    }

    // Neighbouring cells differ in both directions.
    void label_cells_by_position() {
        for (std::uint32_t cy = 0; cy < impl.lattice_height; ++cy) {
            for (std::uint32_t cx = 0; cx < impl.lattice_width; ++cx) {
                // The label is (cx + 2 cy) mod 5. Horizontal neighbours differ by 1 and vertical
                // neighbours by 2, and neither is 0 mod 5, so adjacent cells always carry
                // different labels. For example, cell (1, 1) gets 3.
                impl.labels[std::size_t{cy} * impl.lattice_width + cx] =
                    static_cast<std::uint16_t>((cx + 2 * std::uint64_t{cy}) % known_count);
            }
        }
    }

    std::uint16_t label_at(std::uint32_t cx, std::uint32_t cy) const {
        return impl.labels[std::size_t{cy} * impl.lattice_width + cx];
    }

    // Renders onto the same frame it reads, as a caller drawing in place would.
    void render(Frame& frame) const { engine.render(frame.view(), frame.mutable_view()); }
};

// Lattice column or row containing pixel p of n pixels over `cells` cells.
std::uint32_t containing(std::uint64_t p, std::uint64_t n, std::uint64_t cells) {
    // The product is taken in 64 bits, so a large cells x p cannot wrap. For example p = 4, n = 7
    // and cells = 3 gives 12 / 7 = 1.
    return static_cast<std::uint32_t>(cells * p / n);
}

std::vector<std::uint8_t> bytes_of(const Frame& f) {
    std::vector<std::uint8_t> all;
    // Concatenates each plane's storage in plane order, so two frames compare byte for byte.
    for (const test::Plane& p : f.planes) all.insert(all.end(), p.storage.begin(), p.storage.end());
    return all;
}

// Checks every pixel and chroma sample of a rendered poster against the labels of its cell.
void expect_poster(const Scene& s, const Frame& f) {
    const std::uint32_t w = s.impl.lattice_width;
    const std::uint32_t h = s.impl.lattice_height;
    int mismatches = 0;
    // Only the first five mismatches are reported, so one bad render doesn't flood the log.
    auto check = [&](bool ok, const char* what, std::uint32_t x, std::uint32_t y) {
        if (!ok && ++mismatches <= 5) ADD_FAILURE() << what << " at " << x << "," << y;
    };
    const bool yuv = f.format == PixelFormat::nv12 || f.format == PixelFormat::i420;
    for (std::uint32_t y = 0; y < f.height; ++y) {
        for (std::uint32_t x = 0; x < f.width; ++x) {
            const std::uint16_t label = s.label_at(containing(x, f.width, w), containing(y, f.height, h));
            const KnownColor& k = known_colors[label];
            if (yuv) {
                // YUV pixels are checked only on luma here. Chroma is checked per 2 x 2 block
                // below.
                const std::uint8_t* codes = f.full_range ? k.full : k.limited;
                check(f.planes[0].row(y)[x] == codes[0], "luma", x, y);
                continue;
            }
            const std::uint8_t* p = f.planes[0].row(y) + 4 * std::size_t{x};
            const auto& c = k.color.rgba;
            const bool bgra = f.format == PixelFormat::bgra;
            // BGRA swaps bytes 0 and 2, while green and alpha stay in place.
            check(p[0] == (bgra ? c[2] : c[0]) && p[1] == c[1] && p[2] == (bgra ? c[0] : c[2]) && p[3] == c[3], "pixel",
                  x, y);
        }
    }
    if (!yuv) return;
    for (std::uint32_t k = 0; k < (f.height + 1) / 2; ++k) {
        for (std::uint32_t c = 0; c < (f.width + 1) / 2; ++c) {
            // Each chroma sample takes the label at the lower-right pixel of its 2 x 2 block,
            // clamped to the last column or row. For a width of 5, sample c = 2 uses min(5, 4) =
            // 4.
            const std::uint32_t px = std::min(2 * c + 1, f.width - 1);
            const std::uint32_t py = std::min(2 * k + 1, f.height - 1);
            const KnownColor& kc = known_colors[s.label_at(containing(px, f.width, w), containing(py, f.height, h))];
            const std::uint8_t* codes = f.full_range ? kc.full : kc.limited;
            const bool nv12 = f.format == PixelFormat::nv12;
            // NV12 stores U and V interleaved in plane 1. I420 keeps U in plane 1 and V in plane
            // 2.
            const std::uint8_t u = nv12 ? f.planes[1].row(k)[2 * c] : f.planes[1].row(k)[c];
            const std::uint8_t v = nv12 ? f.planes[1].row(k)[2 * c + 1] : f.planes[2].row(k)[c];
            check(u == codes[1] && v == codes[2], "chroma", c, k);
        }
    }
}

struct FormatCase {
    PixelFormat format;
    bool full_range;
};

// full_range only changes the expected codes in the YUV formats.
const FormatCase every_format[] = {
    {PixelFormat::rgba, false}, {PixelFormat::bgra, false}, {PixelFormat::nv12, false},
    {PixelFormat::nv12, true},  {PixelFormat::i420, false}, {PixelFormat::i420, true},
};

TEST(RendererPoster, EveryFormatAndSizeTakesTheColourOfTheContainingCell) {
    const struct {
        std::uint32_t width, height, lattice_width, lattice_height;
    } sizes[] = {
        {1, 1, 1, 1},           {3, 1, 3, 1},
        {3, 1, 2, 1},           {5, 3, 5, 3},
        {5, 3, 3, 2},           {7, 5, 3, 2},
        {7, 5, 7, 5},           {7, 5, 2, 4},
        {64, 32, 32, 16},       {15, 3, 2, 1},
        {9, 9, 9, 9},           {33, 7, 4, 3},
        {1920, 1080, 480, 270}, {1920, 1080, 1920, 1080},
    };
    for (const auto& size : sizes) {
        Scene scene(size.lattice_width, size.lattice_height);
        scene.label_cells_by_position();
        for (const FormatCase& fc : every_format) {
            SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << " over " << size.lattice_width << "x"
                                            << size.lattice_height << " format " << static_cast<int>(fc.format)
                                            << " full " << fc.full_range);
            Frame frame(fc.format, size.width, size.height, 3, fc.full_range);
            scene.render(frame);
            expect_poster(scene, frame);
            EXPECT_TRUE(frame.guards_intact());
            // The poster overwrites every pixel, so a second render changes nothing.
            const std::vector<std::uint8_t> once = bytes_of(frame);
            scene.render(frame);
            EXPECT_EQ(bytes_of(frame), once);
        }
    }
}

TEST(RendererPoster, HalfSizeLatticeMapsPixelPairsToCells) {
    // A 32 x 16 lattice over a 64 x 32 frame makes containing() equal to x / 2 and y / 2.
    Scene scene(32, 16);
    scene.label_cells_by_position();
    Frame frame(PixelFormat::rgba, 64, 32);
    scene.render(frame);
    for (std::uint32_t y = 0; y < 32; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
            const auto& c = known_colors[scene.label_at(x / 2, y / 2)].color.rgba;
            const std::uint8_t* p = frame.pixel(x, y);
            ASSERT_EQ(std::vector<std::uint8_t>(p, p + 4), std::vector<std::uint8_t>(c.begin(), c.end()))
                << x << "," << y;
        }
    }
}

TEST(RendererPoster, AnalysedFrameIsDrawnInPlaceFromItsOwnLabels) {
    // 64 x 32 frame over a 32-column lattice: pixel (x, y) shows cell (x / 2, y / 2), alpha included.
    Config config;
    // trace_width 32 over a 64-pixel-wide frame gives a 32 x 16 lattice. The assertions below
    // confirm that size.
    config.trace_width = 32;
    config.palette_only = true;
    Engine engine(config);
    Frame frame(PixelFormat::rgba, 64, 32, 4);
    for (std::uint32_t y = 0; y < 32; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
            std::uint8_t* p = frame.pixel(x, y);
            p[0] = static_cast<std::uint8_t>(4 * x);
            p[1] = static_cast<std::uint8_t>(8 * y);
            p[2] = static_cast<std::uint8_t>(255 - 4 * x);
            p[3] = static_cast<std::uint8_t>(128 + 4 * y);
        }
    }
    engine.process(frame.view());
    ASSERT_EQ(engine.lattice_width(), 32u);
    ASSERT_EQ(engine.lattice_height(), 16u);
    // Source and target are the same buffer, so the renderer must draw from the labels it stored.
    // Reading the pixels it is overwriting would give a different result.
    engine.render(frame.view(), frame.mutable_view());
    for (std::uint32_t y = 0; y < 32; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
            // Alpha comes from the palette entry, not from the frame's original alpha.
            const auto& c = engine.palette()[engine.labels()[(y / 2) * 32 + x / 2]].rgba;
            const std::uint8_t* p = frame.pixel(x, y);
            ASSERT_EQ(std::vector<std::uint8_t>(p, p + 4), std::vector<std::uint8_t>(c.begin(), c.end()))
                << x << "," << y;
        }
    }
    EXPECT_TRUE(frame.guards_intact());
}

TEST(RendererPoster, OddSizedChromaTakesTheLowerRightPixelOfItsBlock) {
    // One label per pixel: chroma sample (c, k) must show the label of pixel (x, y) listed here.
    Scene scene(5, 3);
    // Labels are the pixel index modulo 5. Chroma is 3 x 2 here.
    for (std::uint16_t i = 0; i < 15; ++i) scene.impl.labels[i] = i % known_count;
    // These are min(2c + 1, 4) for c = 0..2 and min(2k + 1, 2) for k = 0..1, the clamped
    // lower-right pixel of each block.
    const std::uint32_t xs[] = {1, 3, 4};
    const std::uint32_t ys[] = {1, 2};
    for (PixelFormat format : {PixelFormat::nv12, PixelFormat::i420}) {
        Frame frame(format, 5, 3, 2);
        scene.render(frame);
        for (std::uint32_t k = 0; k < 2; ++k) {
            for (std::uint32_t c = 0; c < 3; ++c) {
                const KnownColor& expected = known_colors[scene.impl.labels[ys[k] * 5 + xs[c]]];
                const bool nv12 = format == PixelFormat::nv12;
                EXPECT_EQ(frame.planes[1].row(k)[nv12 ? 2 * c : c], expected.limited[1]) << c << "," << k;
                EXPECT_EQ(nv12 ? frame.planes[1].row(k)[2 * c + 1] : frame.planes[2].row(k)[c], expected.limited[2])
                    << c << "," << k;
            }
        }
    }
}

TEST(RendererPoster, TallAndWideFramesFindTheirCellWithoutWrapping) {
    // cells x pixel exceeds 32 bits here; each cell's label alternates, so a wrapped product shows.
    const struct {
        std::uint32_t width, height, lattice_width, lattice_height;
    } sizes[] = {{1, 70000, 1, 66000}, {70000, 1, 66000, 1}};
    for (const auto& size : sizes) {
        Scene scene(size.lattice_width, size.lattice_height);
        scene.label_cells_by_position();
        for (PixelFormat format : {PixelFormat::rgba, PixelFormat::nv12}) {
            SCOPED_TRACE(testing::Message()
                         << size.width << "x" << size.height << " format " << static_cast<int>(format));
            Frame frame(format, size.width, size.height, 1);
            scene.render(frame);
            expect_poster(scene, frame);
            EXPECT_TRUE(frame.guards_intact());
        }
    }
}

TEST(RendererRefusals, LeaveTheTargetByteIdentical) {
    struct Refusal {
        const char* name;
        bool with_labels;
        PixelFormat format;
        void (*edit)(FrameView&, MutableFrameView&);
        // A short stride is rejected only by the handle's own check, so the direct renderer call
        // is skipped for it.
        bool handle_only = false;  // the stride test belongs to the handle's validity test
    };
    const Refusal refusals[] = {
        {"no accepted frame yet", false, PixelFormat::rgba, [](FrameView&, MutableFrameView&) {}},
        {"input wider", true, PixelFormat::rgba, [](FrameView& in, MutableFrameView&) { in.width += 1; }},
        {"input shorter", true, PixelFormat::nv12, [](FrameView& in, MutableFrameView&) { in.height -= 1; }},
        {"null plane0", true, PixelFormat::rgba, [](FrameView&, MutableFrameView& t) { t.plane0 = nullptr; }},
        {"nv12 without plane1", true, PixelFormat::nv12, [](FrameView&, MutableFrameView& t) { t.plane1 = nullptr; }},
        {"i420 without plane2", true, PixelFormat::i420, [](FrameView&, MutableFrameView& t) { t.plane2 = nullptr; }},
        {"unknown format", true, PixelFormat::rgba,
         [](FrameView& in, MutableFrameView& t) {
             in.format = static_cast<PixelFormat>(4);
             t.format = static_cast<PixelFormat>(4);
         }},
        {"short stride", true, PixelFormat::bgra, [](FrameView&, MutableFrameView& t) { t.stride0 = 4 * 6 - 1; }, true},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        Scene scene(3, 2);
        scene.label_cells_by_position();
        // Clearing the labels makes the engine look as if it had never accepted a frame.
        if (!r.with_labels) scene.impl.labels.clear();
        Frame frame(r.format, 6, 4, 2);
        // Every byte of every plane is preset to 77, so any write, even one that writes the same
        // value a valid render would, shows as a change.
        for (test::Plane& p : frame.planes) {
            for (std::size_t y = 0; y < p.rows; ++y) std::fill(p.row(y), p.row(y) + p.row_bytes, std::uint8_t{77});
        }
        const std::vector<std::uint8_t> before = bytes_of(frame);
        FrameView in = frame.view();
        MutableFrameView target = frame.mutable_view();
        r.edit(in, target);
        scene.engine.render(in, target);
        // Both Engine::render and the Impl's own render must refuse without touching a single
        // byte.
        EXPECT_EQ(bytes_of(frame), before) << "through the handle";
        if (r.handle_only) continue;
        scene.impl.render(in, target);
        EXPECT_EQ(bytes_of(frame), before) << "through the renderer";
    }
}

// Drawing tests: a black poster with alpha 0, then commands through the renderer or `line`.
struct Canvas {
    // A 1 x 1 lattice whose only palette entry is black with alpha 0. The poster blacks out every
    // pixel, so any non-zero red byte afterwards comes from the commands.
    Scene scene{1, 1};
    Frame frame;

    explicit Canvas(PixelFormat format = PixelFormat::rgba, std::uint32_t width = 32, std::uint32_t height = 24)
        : frame(format, width, height, 4) {
        scene.impl.palette = {color_of(0, 0, 0, 0)};
    }

    void draw(const std::vector<DrawCommand>& commands) {
        scene.impl.commands = commands;
        scene.render(frame);
    }

    // Reads byte 0. That is red only in RGBA and is blue in BGRA.
    std::uint8_t red(std::uint32_t x, std::uint32_t y) { return frame.pixel(x, y)[0]; }

    // Every pixel whose red byte is not zero, with that byte.
    std::set<std::pair<std::pair<int, int>, int>> inked() {
        std::set<std::pair<std::pair<int, int>, int>> out;
        for (std::uint32_t y = 0; y < frame.height; ++y) {
            for (std::uint32_t x = 0; x < frame.width; ++x) {
                if (red(x, y) != 0) out.insert({{static_cast<int>(x), static_cast<int>(y)}, red(x, y)});
            }
        }
        return out;
    }
};

// Builds a white trace command. The glow defaults to zero, so no halo is drawn.
DrawCommand stroke(float x0, float y0, float x1, float y1, float width, float alpha, float glow = 0.0f) {
    DrawCommand c;
    c.kind = CommandKind::trace;
    c.x0 = x0;
    c.y0 = y0;
    c.x1 = x1;
    c.y1 = y1;
    c.width = width;
    c.alpha = alpha;
    c.glow = glow;
    c.r = c.g = c.b = 255;
    return c;
}

DrawCommand glyph(char character, float x, float y, float alpha, float glow) {
    // Reuses stroke for colour, alpha and glow. Only the start position matters for a glyph, which
    // ends up at (x, y).
    DrawCommand c = stroke(x, y, 0.0f, 0.0f, 0.0f, alpha, glow);
    c.kind = CommandKind::glyph;
    c.character = character;
    return c;
}

// White blended at opacity 0.5 onto black: 1, 2 and 3 blends give these red bytes.
int blends_at_half(std::uint8_t value) {
    switch (value) {
        case 0:
            return 0;
        case 128:
            return 1;
        case 192:
            return 2;
        case 224:
            return 3;
        default:
            return -1;
    }
}

TEST(RendererLine, BrushStampsBlendOncePerCoveringStamp) {
    struct Expect {
        int x0, x1, y0, y1, blends;
    };
    const struct {
        const char* name;
        DrawCommand command;
        std::vector<Expect> covered;
    } cases[] = {
        {"point, width 1", stroke(10.4f, 5.0f, 10.4f, 5.0f, 1.0f, 0.5f), {{10, 10, 5, 5, 1}}},
        {"point, width 2", stroke(10.4f, 5.0f, 10.4f, 5.0f, 2.0f, 0.5f), {{9, 11, 4, 6, 1}}},
        {"point, width 3.9", stroke(10.5f, 5.5f, 10.5f, 5.5f, 3.9f, 0.5f), {{10, 12, 5, 7, 1}}},
        {"point outside the frame, width 4", stroke(-10.6f, 5.0f, -10.6f, 5.0f, 4.0f, 0.5f), {}},
        {"point, NaN width", stroke(3.0f, 3.0f, 3.0f, 3.0f, std::nanf(""), 0.5f), {{3, 3, 3, 3, 1}}},
        {"horizontal, width 2",
         stroke(5.0f, 10.0f, 15.0f, 10.0f, 2.0f, 0.5f),
         {{6, 14, 9, 11, 3}, {5, 5, 9, 11, 2}, {15, 15, 9, 11, 2}, {4, 4, 9, 11, 1}, {16, 16, 9, 11, 1}}},
        {"diagonal, width 1",
         stroke(2.0f, 2.0f, 5.0f, 5.0f, 1.0f, 0.5f),
         {{2, 2, 2, 2, 1}, {3, 3, 3, 3, 1}, {4, 4, 4, 4, 1}, {5, 5, 5, 5, 1}}},
        {"steep, reversed, width 1",
         stroke(1.0f, 4.0f, 0.0f, 0.0f, 1.0f, 0.5f),
         {{1, 1, 4, 4, 1}, {1, 1, 3, 3, 1}, {0, 0, 2, 2, 1}, {0, 0, 1, 1, 1}, {0, 0, 0, 0, 1}}},
        {"leaving the frame",
         stroke(30.0f, 22.0f, 40.0f, 30.0f, 2.0f, 0.5f),
         {{29, 29, 21, 23, 1}, {30, 31, 21, 21, 1}, {30, 30, 22, 23, 2}, {31, 31, 22, 22, 2}, {31, 31, 23, 23, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Canvas canvas;
        // The arguments after the command are a pixel offset and an opacity scale. Here there is
        // no shift and full opacity.
        Engine::Impl::line(canvas.frame.mutable_view(), c.command, 0, 0, 1.0f);
        std::set<std::pair<int, int>> expected;
        for (const Expect& e : c.covered) {
            for (int y = e.y0; y <= e.y1; ++y) {
                for (int x = e.x0; x <= e.x1; ++x) {
                    expected.insert({x, y});
                    EXPECT_EQ(blends_at_half(canvas.red(x, y)), e.blends) << x << "," << y;
                }
            }
        }
        std::set<std::pair<int, int>> touched;
        for (const auto& p : canvas.inked()) touched.insert(p.first);
        // Besides the blend counts, no pixel outside the expected region may change.
        EXPECT_EQ(touched, expected);
        EXPECT_TRUE(canvas.frame.guards_intact());
    }
}

TEST(RendererLine, WideDiagonalBrushCountsEveryOverlappingStamp) {
    // Width 3 from (2, 2) to (4, 4): three 3 x 3 stamps on the diagonal.
    const int expected[5][5] = {
        {1, 1, 1, 0, 0}, {1, 2, 2, 1, 0}, {1, 2, 3, 2, 1}, {0, 1, 2, 2, 1}, {0, 0, 1, 1, 1},
    };
    Canvas canvas;
    Engine::Impl::line(canvas.frame.mutable_view(), stroke(2.0f, 2.0f, 4.0f, 4.0f, 3.0f, 0.5f), 0, 0, 1.0f);
    std::set<std::pair<int, int>> touched;
    for (const auto& p : canvas.inked()) touched.insert(p.first);
    std::set<std::pair<int, int>> covered;
    for (int y = 1; y <= 5; ++y) {
        for (int x = 1; x <= 5; ++x) {
            EXPECT_EQ(blends_at_half(canvas.red(x, y)), expected[y - 1][x - 1]) << x << "," << y;
            if (expected[y - 1][x - 1] != 0) covered.insert({x, y});
        }
    }
    EXPECT_EQ(touched, covered);
}

// Fills every sample of every plane with a pattern, so that each blend changes some byte.
void fill_pattern(Frame& frame) {
    for (std::size_t p = 0; p < frame.planes.size(); ++p) {
        test::Plane& plane = frame.planes[p];
        for (std::size_t y = 0; y < plane.rows; ++y) {
            for (std::size_t x = 0; x < plane.row_bytes; ++x) {
                // Values depend on column, row and plane, so neighbouring samples differ and a
                // misplaced blend shows up.
                plane.row(y)[x] = static_cast<std::uint8_t>(37 * x + 11 * y + 71 * p);
            }
        }
    }
}

TEST(RendererLine, WideStrokeEqualsItsStampsDrawnPixelByPixel) {
    // A stroke with centres start, start + step, ... (count of them) and a brush of side 2 rr + 1
    // must leave the same bytes as one-pixel points at every pixel of every stamp, chroma included.
    struct Case {
        const char* name;
        PixelFormat format;
        bool full_range;
        int x0, y0, step_x, step_y, count;
        float width;
    } cases[] = {
        {"packed diagonal over the top left corner", PixelFormat::rgba, false, -1, -1, 1, 1, 6, 3.0f},
        {"bgra anti-diagonal, width 5", PixelFormat::bgra, false, 7, 0, -1, 1, 7, 5.0f},
        {"nv12 vertical over the bottom edge", PixelFormat::nv12, false, 3, 4, 0, 1, 6, 5.0f},
        {"nv12 horizontal over the right edge", PixelFormat::nv12, true, 5, 3, 1, 0, 8, 3.0f},
        {"i420 vertical upwards from below the frame", PixelFormat::i420, false, 4, 9, 0, -1, 12, 3.0f},
        {"i420 anti-diagonal over the left edge", PixelFormat::i420, true, 2, 1, -1, 1, 5, 4.0f},
        {"nv12 point covering the frame", PixelFormat::nv12, false, 4, 3, 0, 0, 1, 21.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t width = 9;
        const std::uint32_t height = 7;
        Frame whole(c.format, width, height, 3, c.full_range);
        Frame pieces(c.format, width, height, 3, c.full_range);
        fill_pattern(whole);
        fill_pattern(pieces);
        // The last stamp centre, reached after count - 1 steps from the start.
        const int last_x = c.x0 + c.step_x * (c.count - 1);
        const int last_y = c.y0 + c.step_y * (c.count - 1);
        DrawCommand line = stroke(static_cast<float>(c.x0), static_cast<float>(c.y0), static_cast<float>(last_x),
                                  static_cast<float>(last_y), c.width, 0.3f);
        line.r = 200;
        line.g = 40;
        line.b = 90;
        Engine::Impl::line(whole.mutable_view(), line, 0, 0, 1.0f);
        // The brush radius is width / 2 truncated: 3 gives 1, 4 and 5 give 2, and 21 gives 10.
        const int rr = static_cast<int>(c.width / 2.0f);
        // Points are drawn stamp by stamp, in the same order as the stroke's stamps. Each pixel
        // therefore gets its blends in the same sequence, which is what makes byte-for-byte
        // equality possible.
        for (int i = 0; i < c.count; ++i) {
            const int cx = c.x0 + c.step_x * i;
            const int cy = c.y0 + c.step_y * i;
            for (int y = cy - rr; y <= cy + rr; ++y) {
                for (int x = cx - rr; x <= cx + rr; ++x) {
                    DrawCommand point = line;
                    point.x0 = point.x1 = static_cast<float>(x);
                    point.y0 = point.y1 = static_cast<float>(y);
                    point.width = 1.0f;
                    Engine::Impl::line(pieces.mutable_view(), point, 0, 0, 1.0f);
                }
            }
        }
        EXPECT_EQ(bytes_of(whole), bytes_of(pieces));
        EXPECT_TRUE(whole.guards_intact());
    }
}

TEST(RendererLine, OffsetAndScaleShiftTheStrokeAndItsOpacity) {
    Canvas canvas;
    // Offset (-1, 2) moves the point from (10, 5) to (9, 7). Scale 0.5 halves opacity 1, so white
    // onto black gives 128.
    Engine::Impl::line(canvas.frame.mutable_view(), stroke(10.0f, 5.0f, 10.0f, 5.0f, 1.0f, 1.0f), -1, 2, 0.5f);
    EXPECT_EQ(canvas.inked(), (std::set<std::pair<std::pair<int, int>, int>>{{{9, 7}, 128}}));
}

TEST(RendererLine, ZeroOpacityKeepsColourButSetsAlpha) {
    for (PixelFormat format : {PixelFormat::rgba, PixelFormat::bgra}) {
        Canvas canvas(format);
        // Pixels start as (10, 20, 30) with alpha 0. A zero-opacity stroke over x = 2..4 must keep
        // those colours and only raise alpha to 255 there.
        canvas.frame.fill_packed(10, 20, 30, 0);
        Engine::Impl::line(canvas.frame.mutable_view(), stroke(2.0f, 2.0f, 4.0f, 2.0f, 1.0f, 0.0f), 0, 0, 1.0f);
        for (std::uint32_t x = 0; x < 6; ++x) {
            const std::uint8_t* p = canvas.frame.pixel(x, 2);
            EXPECT_EQ(std::vector<std::uint8_t>(p, p + 4),
                      (std::vector<std::uint8_t>{10, 20, 30, static_cast<std::uint8_t>(x >= 2 && x <= 4 ? 255 : 0)}))
                << x;
        }
    }
}

TEST(RendererLine, BgraBlendsRedIntoByteTwo) {
    Canvas canvas(PixelFormat::bgra);
    DrawCommand c = stroke(1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f);
    c.g = 0;
    c.b = 0;
    Engine::Impl::line(canvas.frame.mutable_view(), c, 0, 0, 1.0f);
    const std::uint8_t* p = canvas.frame.pixel(1, 1);
    // Full-opacity red on BGRA must land in byte 2, with alpha set to 255.
    EXPECT_EQ(std::vector<std::uint8_t>(p, p + 4), (std::vector<std::uint8_t>{0, 0, 255, 255}));
}

TEST(RendererLine, YuvChromaBlendsOncePerLumaPixel) {
    // Blue at opacity 0.5 over limited-range black (16, 128, 128); blue is (32, 240, 118).
    for (PixelFormat format : {PixelFormat::nv12, PixelFormat::i420}) {
        SCOPED_TRACE(static_cast<int>(format));
        Frame frame(format, 4, 4, 2);
        frame.fill_yuv(16, 128, 128);
        DrawCommand c = stroke(0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.5f);
        c.r = c.g = 0;
        Engine::Impl::line(frame.mutable_view(), c, 0, 0, 1.0f);
        // Luma moves halfway from 16 to blue's 32, giving 24. Pixel (2, 0) and row 1 are outside
        // the stroke and keep 16.
        EXPECT_EQ(frame.planes[0].row(0)[0], 24);
        EXPECT_EQ(frame.planes[0].row(0)[1], 24);
        EXPECT_EQ(frame.planes[0].row(0)[2], 16);
        EXPECT_EQ(frame.planes[0].row(1)[0], 16);
        const bool nv12 = format == PixelFormat::nv12;
        // Two luma pixels share chroma sample (0, 0): U 128 -> 184 -> 212, V 128 -> 123 -> 121.
        EXPECT_EQ(frame.planes[1].row(0)[0], 212);
        EXPECT_EQ(nv12 ? frame.planes[1].row(0)[1] : frame.planes[2].row(0)[0], 121);
        // The next chroma sample, covering pixels 2 and 3, stays untouched at 128.
        EXPECT_EQ(nv12 ? frame.planes[1].row(0)[2] : frame.planes[1].row(0)[1], 128);
        EXPECT_TRUE(frame.guards_intact());
    }
}

TEST(RendererCommands, HaloStrokesAppearOnlyAboveTheGlowThreshold) {
    // A one-pixel white stroke at (10, 5): halos are the same point shifted by one pixel each way,
    // at opacity glow x 0.2.
    const struct {
        float glow;
        int halo;
    } cases[] = {{0.0f, 0}, {0.01f, 0}, {0.02f, 1}, {1.0f, 51}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.glow);
        Canvas canvas;
        canvas.draw({stroke(10.0f, 5.0f, 10.0f, 5.0f, 1.0f, 1.0f, c.glow)});
        std::set<std::pair<std::pair<int, int>, int>> expected{{{10, 5}, 255}};
        if (c.halo != 0) {
            for (const auto& p : {std::pair<int, int>{9, 5}, {11, 5}, {10, 4}, {10, 6}}) expected.insert({p, c.halo});
        }
        EXPECT_EQ(canvas.inked(), expected);
    }
}

TEST(RendererCommands, EndlessHaloOfTheWidestBrushSettlesEveryPixel) {
    // An endless glowing line whose brush covers the whole frame: every pixel takes thousands of
    // millions of halo blends at opacity 0.8, which settle it at the stroke's colour, and the stroke's
    // own blends at opacity 1e-6 leave that colour as it is.
    const struct {
        PixelFormat format;
        std::uint8_t settled;  // red byte, or luma code of white in limited range
    } cases[] = {
        {PixelFormat::rgba, 255}, {PixelFormat::bgra, 255}, {PixelFormat::nv12, 235}, {PixelFormat::i420, 235}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        Canvas canvas(c.format, 12, 8);
        // The start point lies far off-frame and the width is infinite, so every stamp covers the
        // whole frame and the line is extremely long.
        canvas.draw({stroke(-1e10f, 5.0f, 10.0f, 5.0f, INFINITY, 1e-6f, 4e6f)});
        for (std::uint32_t y = 0; y < 8; ++y) {
            for (std::uint32_t x = 0; x < 12; ++x) {
                const std::uint8_t* p =
                    canvas.frame.planes[0].row(y) +
                    (c.format == PixelFormat::rgba || c.format == PixelFormat::bgra ? 4 * std::size_t{x} : x);
                // Packed formats read byte 0 of each pixel. YUV formats read the luma plane, where
                // white in limited range is 235.
                ASSERT_EQ(p[0], c.settled) << x << "," << y;
            }
        }
        EXPECT_TRUE(canvas.frame.guards_intact());
    }
}

using Pixels = std::set<std::pair<int, int>>;

Pixels lit_pixels(Canvas& canvas) {
    Pixels out;
    // Only positions, without their red values.
    for (const auto& p : canvas.inked()) out.insert(p.first);
    return out;
}

TEST(RendererGlyphs, FontBitmapsAreCentredOnTheRoundedPosition) {
    const Pixels one{{20, 17}, {19, 18}, {20, 18}, {20, 19}, {20, 20},
                     {20, 21}, {20, 22}, {19, 23}, {20, 23}, {21, 23}};
    const Pixels plus{{20, 17}, {20, 18}, {20, 19}, {18, 20}, {19, 20}, {20, 20},
                      {21, 20}, {22, 20}, {20, 21}, {20, 22}, {20, 23}};
    const Pixels zero{{19, 17}, {20, 17}, {21, 17}, {18, 18}, {22, 18}, {18, 19}, {21, 19},
                      {22, 19}, {18, 20}, {20, 20}, {22, 20}, {18, 21}, {19, 21}, {22, 21},
                      {18, 22}, {22, 22}, {19, 23}, {20, 23}, {21, 23}};
    const struct {
        char character;
        float x, y;
        const Pixels* expected;
    } cases[] = {
        {'1', 20.0f, 20.0f, &one},  {'1', 19.5f, 20.4f, &one},   {'0', 20.0f, 20.0f, &zero},
        {'W', 20.0f, 20.0f, &plus}, {'\0', 20.0f, 20.0f, &plus}, {'k', 20.0f, 20.0f, &plus},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "character " << static_cast<int>(c.character));
        Canvas canvas(PixelFormat::rgba, 40, 30);
        canvas.draw({glyph(c.character, c.x, c.y, 1.0f, 0.0f)});
        EXPECT_EQ(lit_pixels(canvas), *c.expected);
    }
}

TEST(RendererGlyphs, EveryCharacterDrawsItsFontRows) {
    // Rows from the top; bit 4 is the leftmost column.
    const struct {
        char character;
        std::uint8_t rows[7];
    } font[] = {
        {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},  {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
        {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},  {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
        {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},  {'V', {0x11, 0x11, 0x11, 0x11, 0x0A, 0x0A, 0x04}},
        {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},  {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
        {'W', {0x04, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x04}},  {'z', {0x04, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x04}},
        {'\0', {0x04, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x04}},
    };
    for (const auto& f : font) {
        SCOPED_TRACE(testing::Message() << "character " << static_cast<int>(f.character));
        Canvas canvas;
        canvas.draw({glyph(f.character, 10.0f, 10.0f, 1.0f, 0.0f)});
        Pixels expected;
        for (int i = 0; i < 7; ++i) {
            for (int bit = 4; bit >= 0; --bit) {
                // Bit 4 maps to column x - 2 and bit 0 to column x + 2. Row i maps to y - 3 + i.
                if ((f.rows[i] >> bit) & 1) expected.insert({10 + 2 - bit, 10 - 3 + i});
            }
        }
        EXPECT_EQ(lit_pixels(canvas), expected);
    }
}

TEST(RendererGlyphs, HalosBlendAroundEveryLitPixelAboveTheThreshold) {
    // Glow 0.5 gives halo opacity 0.08: one halo blend of white onto black is 20, two are 39.
    Canvas canvas(PixelFormat::rgba, 40, 30);
    canvas.draw({glyph('1', 20.0f, 20.0f, 1.0f, 0.5f)});
    // (21, 20) and (18, 18) each touch one lit pixel, (20, 20) and (19, 18), so each gets one halo
    // blend: 255 x 0.08 = 20.4, stored as 20.
    EXPECT_EQ(canvas.red(21, 20), 20);
    EXPECT_EQ(canvas.red(18, 18), 20);
    // (21, 22) touches both (20, 22) and (21, 23), so it gets two halo blends: 20 + 235 x 0.08,
    // about 38.8, stored as 39.
    EXPECT_EQ(canvas.red(21, 22), 39);
    // (22, 20) touches no lit pixel of '1', so it stays black.
    EXPECT_EQ(canvas.red(22, 20), 0);
    EXPECT_EQ(canvas.red(20, 20), 255);

    Canvas at_threshold(PixelFormat::rgba, 40, 30);
    at_threshold.draw({glyph('1', 20.0f, 20.0f, 1.0f, 0.01f)});
    // At glow 0.01 no halo is drawn, leaving only the ten lit pixels of '1'.
    EXPECT_EQ(at_threshold.inked().size(), 10u);
}

TEST(RendererGlyphs, LitPixelsAlsoReceiveTheHalosOfLitNeighbours) {
    // Alpha 0.5, glow 1: a lit pixel is blended at 0.5 and, from the lit pixel below it, at 0.08.
    // Column 20 of '1' is lit from row 17 to 23.
    Canvas canvas(PixelFormat::rgba, 40, 30);
    canvas.draw({glyph('1', 20.0f, 20.0f, 0.5f, 1.0f)});
    // (20, 17): halo from (20, 18) after its own blend: 128 -> byte(128 x 0.92 + 20.4) = 138.
    EXPECT_EQ(canvas.red(20, 17), 138);
}

TEST(RendererGlyphs, GlyphsAtTheCornerAreClipped) {
    Canvas canvas(PixelFormat::rgba, 8, 6);
    // '?' draws the plus shape. At (0, 0) only its right and lower arms fall inside the frame. At
    // (7, 5) only the left and upper arms remain, and glow is on.
    canvas.draw({glyph('?', 0.0f, 0.0f, 1.0f, 0.0f), glyph('?', 7.0f, 5.0f, 1.0f, 1.0f)});
    const Pixels lit = lit_pixels(canvas);
    for (const auto& p : Pixels{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {0, 2}, {0, 3}}) EXPECT_TRUE(lit.count(p)) << p.first;
    // Lit pixels drawn at alpha 1 are already 255, so halos cannot change them.
    EXPECT_EQ(canvas.red(7, 5), 255);
    EXPECT_EQ(canvas.red(5, 5), 255);
    EXPECT_EQ(canvas.red(7, 2), 255);
    EXPECT_TRUE(canvas.frame.guards_intact());
}

TEST(RendererCommands, RenderingTwiceEqualsRenderingOnce) {
    for (const FormatCase& fc : every_format) {
        SCOPED_TRACE(static_cast<int>(fc.format));
        Scene scene(3, 2);
        scene.label_cells_by_position();
        // A stroke that crosses the frame, plus two glyphs, one with glow and one without.
        scene.impl.commands = {stroke(-3.0f, 1.0f, 9.0f, 6.0f, 3.0f, 0.6f, 0.8f), glyph('S', 4.0f, 3.0f, 0.7f, 0.9f),
                               glyph('1', 6.0f, 6.0f, 0.4f, 0.0f)};
        Frame frame(fc.format, 9, 7, 3, fc.full_range);
        scene.render(frame);
        const std::vector<std::uint8_t> once = bytes_of(frame);
        scene.render(frame);
        // The poster repaints every pixel before the commands are drawn, so a second render must
        // not stack more blends on the first.
        EXPECT_EQ(bytes_of(frame), once);
        EXPECT_TRUE(frame.guards_intact());
    }
}

// Draws a command `repeats` times as separate lines, stamp by stamp: with a glow, its four halo lines
// shifted by one pixel at opacity glow x 0.2, then its own line.
void draw_as_lines(const MutableFrameView& target, const DrawCommand& c, std::size_t repeats) {
    for (std::size_t r = 0; r < repeats; ++r) {
        // Halo lines are drawn for any positive glow. The glows used with this helper are 0 or
        // 0.65, both clear of the 0.01 to 0.02 threshold.
        if (c.glow > 0.0f) {
            for (const auto& offset : {std::pair<int, int>{-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
                // Each halo line is the whole command shifted by one pixel, at opacity scale glow
                // x 0.2.
                Engine::Impl::line(target, c, offset.first, offset.second, c.glow * 0.2f);
            }
        }
        Engine::Impl::line(target, c, 0, 0, 1.0f);
    }
}

TEST(RendererCommands, OnePixelStrokesEqualTheirHaloAndCoreLinesClippedAtEveryEdge) {
    // Rows, columns, points and diagonals, reversed, on even and odd lines and reaching past each edge of a
    // 32 x 24 frame.
    const float ends[][4] = {{3.0f, 5.0f, 9.0f, 5.0f},    {9.0f, 5.0f, 3.0f, 5.0f},     {4.0f, 2.0f, 4.0f, 11.0f},
                             {7.0f, 7.0f, 7.0f, 7.0f},    {-3.0f, 0.0f, 2.0f, 0.0f},    {28.0f, 23.0f, 35.0f, 23.0f},
                             {0.0f, -4.0f, 0.0f, 3.0f},   {31.0f, 20.0f, 31.0f, 30.0f}, {-1.0f, 8.0f, -1.0f, 12.0f},
                             {5.0f, 24.0f, 12.0f, 24.0f}, {2.0f, 3.0f, 9.0f, 6.0f},     {30.0f, -1.0f, 26.0f, 4.0f},
                             {4.0f, 10.0f, 11.0f, 10.0f}, {9.0f, 3.0f, 9.0f, 8.0f}};
    struct Size {
        std::uint32_t width;
        std::uint32_t height;
    };
    for (const PixelFormat format : {PixelFormat::rgba, PixelFormat::bgra, PixelFormat::nv12, PixelFormat::i420}) {
        // Odd sizes leave the last chroma blocks of a YUV frame one pixel wide or tall.
        for (const Size size : {Size{32, 24}, Size{31, 23}}) {
            for (const float glow : {0.65f, 0.0f}) {
                // A short stroke drawn once is blended directly; drawn again, it finds its colour in a table.
                for (const std::size_t repeats : {1u, 2u}) {
                    for (const auto& e : ends) {
                        SCOPED_TRACE(testing::Message() << static_cast<int>(format) << " " << size.width << "x"
                                                        << size.height << " glow " << glow << " x" << repeats << " "
                                                        << e[0] << "," << e[1] << " to " << e[2] << "," << e[3]);
                        // Width 1.42 halves to 0.71, which truncates to radius 0, so this is a
                        // one-pixel brush.
                        DrawCommand c = stroke(e[0], e[1], e[2], e[3], 1.42f, 0.82f, glow);
                        c.r = 200;
                        c.g = 120;
                        c.b = 40;
                        Canvas drawn(format, size.width, size.height);
                        drawn.draw(std::vector<DrawCommand>(repeats, c));
                        Canvas lines(format, size.width, size.height);
                        // Painting the poster with no commands gives `lines` the same starting
                        // bytes as `drawn` before the lines are added.
                        lines.draw({});
                        draw_as_lines(lines.frame.mutable_view(), c, repeats);
                        EXPECT_EQ(bytes_of(drawn.frame), bytes_of(lines.frame));
                        EXPECT_TRUE(drawn.frame.guards_intact());
                    }
                }
            }
        }
    }
}

TEST(RendererCommands, WideStrokesEqualTheirHaloAndCoreLinesOnEveryPath) {
    // Short and long rows, columns and diagonals of a 48 x 36 frame, some reaching past its edges: with
    // brushes of 3, 7 and 21 pixels they take the counted path when their grid is small and the stamped
    // path otherwise, and each must draw what its halo and core lines draw stamp by stamp.
    const float ends[][4] = {{10.0f, 12.0f, 16.0f, 12.0f}, {2.0f, 30.0f, 46.0f, 30.0f},  {20.0f, 3.0f, 20.0f, 9.0f},
                             {-4.0f, -2.0f, -4.0f, 40.0f}, {14.0f, 14.0f, 14.0f, 14.0f}, {5.0f, 6.0f, 13.0f, 10.0f},
                             {40.0f, 2.0f, 33.0f, 11.0f},  {-6.0f, 35.0f, 52.0f, -3.0f}, {46.0f, 1.0f, 47.0f, 34.0f}};
    for (const PixelFormat format : {PixelFormat::rgba, PixelFormat::bgra, PixelFormat::nv12, PixelFormat::i420}) {
        for (const std::uint32_t width : {48u, 47u}) {
            const std::uint32_t height = width == 48u ? 36u : 35u;
            for (const float brush : {3.0f, 7.0f, 21.0f}) {
                for (const float glow : {0.65f, 0.0f}) {
                    // Drawn twice, a colour finds its tables in the frame's cache.
                    for (const std::size_t repeats : {1u, 2u}) {
                        for (const auto& e : ends) {
                            SCOPED_TRACE(testing::Message()
                                         << static_cast<int>(format) << " " << width << "x" << height << " brush "
                                         << brush << " glow " << glow << " x" << repeats << " " << e[0] << "," << e[1]
                                         << " to " << e[2] << "," << e[3]);
                            // Brushes 3, 7 and 21 have radii 1, 3 and 10, so the widest brush
                            // covers most of the 48 x 36 frame.
                            DrawCommand c = stroke(e[0], e[1], e[2], e[3], brush, 0.35f, glow);
                            c.r = 30;
                            c.g = 170;
                            c.b = 220;
                            Canvas drawn(format, width, height);
                            drawn.draw(std::vector<DrawCommand>(repeats, c));
                            Canvas lines(format, width, height);
                            // Painting the poster with no commands gives `lines` the same starting
                            // bytes as `drawn` before the lines are added.
                            lines.draw({});
                            draw_as_lines(lines.frame.mutable_view(), c, repeats);
                            EXPECT_EQ(bytes_of(drawn.frame), bytes_of(lines.frame));
                            EXPECT_TRUE(drawn.frame.guards_intact());
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace qvl
