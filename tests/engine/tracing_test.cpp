/*
 * Checks the tracing stage that turns the label lattice into boundary segments. It covers which
 * cell edges become active, how runs of edges merge into segments, and their ids, order and
 * coordinates. It also covers how edge and segment ages grow, saturate and reset, and the
 * signature taken over ids and label pairs. The Tracing fixture writes labels into the engine's
 * internal state and calls update_edges directly. The pipeline tests instead feed frames through
 * process and read public accessors. The last test runs two engines side by side, so frames that
 * keep their labels must match a full trace.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/engine_impl.hpp"
#include "tests/support/frames.hpp"

namespace qvl {
namespace {

// Set on the ids of horizontal lines, which come from edges between stacked cells. Such an id is
// this bit or'd with row times lattice width plus column. Vertical line ids are row times (width -
// 1) plus column, without the bit.
constexpr std::uint64_t top_bit = std::uint64_t{1} << 63;

// An engine whose lattice is set by hand; trace() runs the tracing stage on the given labels.
class Tracing : public ::testing::Test {
protected:
    // engine is declared before s so that it is built first. s refers into it for the whole test.
    Engine engine{Config{}};
    Engine::Impl& s = EngineAccess::impl(engine);

    // Sizes the lattice, the frame and both edge arrays as a first frame of that size would.
    void size(std::uint32_t lw, std::uint32_t lh, std::uint32_t fw, std::uint32_t fh) {
        // horizontal_edges holds one entry per side-by-side cell pair, lw - 1 per row.
        // vertical_edges holds one per stacked pair, lw per boundary row. Either is empty when the
        // lattice has a single column or row, and every entry starts as a default EdgeState.
        s.lattice_width = lw;
        s.lattice_height = lh;
        s.frame_width = fw;
        s.frame_height = fh;
        s.labels.assign(std::size_t{lw} * lh, 0);
        s.horizontal_edges.assign(lw > 1 ? std::size_t{lw - 1} * lh : 0, EdgeState{});
        s.vertical_edges.assign(lh > 1 ? std::size_t{lw} * (lh - 1) : 0, EdgeState{});
    }

    // One string per lattice row, one digit per cell.
    const std::vector<TraceSegment>& trace(const std::vector<std::string>& rows) {
        std::size_t i = 0;
        for (const std::string& row : rows) {
            // at throws on more digits than cells, and the expectation below catches fewer, so a
            // wrong row count fails instead of leaving old labels in place.
            for (char c : row) s.labels.at(i++) = static_cast<std::uint16_t>(c - '0');
        }
        EXPECT_EQ(i, s.labels.size());
        // Runs only the edge update and segment building. The returned reference is the engine's
        // own list, so it changes on the next call.
        s.update_edges();
        return s.segments;
    }

    std::vector<std::uint32_t> ages() const {
        std::vector<std::uint32_t> out;
        for (const TraceSegment& segment : s.segments) out.push_back(segment.age);
        return out;
    }
};

// One expected segment: its id, its end points, and the label pair in the order the segment stores
// it.
struct Expected {
    std::uint64_t id;
    float x0, y0, x1, y1;
    int a, b;
};

void expect_segments(const std::vector<TraceSegment>& got, const std::vector<Expected>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(got[i].id, want[i].id);
        EXPECT_EQ(got[i].x0, want[i].x0);
        EXPECT_EQ(got[i].y0, want[i].y0);
        EXPECT_EQ(got[i].x1, want[i].x1);
        EXPECT_EQ(got[i].y1, want[i].y1);
        EXPECT_EQ(got[i].label_a, want[i].a);
        EXPECT_EQ(got[i].label_b, want[i].b);
        // Each segment checked here comes from a boundary seen for the first time, so its age is
        // 1.
        EXPECT_EQ(got[i].age, 1u);
    }
}

TEST_F(Tracing, VerticalSplitGivesOneSegmentWithLeftLabelFirst) {
    size(4, 3, 8, 6);
    // Cells are 2 by 2. The split lies between columns 1 and 2, which is edge index 1 of row 0, at
    // x = 2 * 2 = 4, from y 0 to 6.
    expect_segments(trace({"0011", "0011", "0011"}), {{1, 4, 0, 4, 6, 0, 1}});
}

TEST_F(Tracing, HorizontalSplitSetsTopBitAndUpperLabelFirst) {
    size(3, 4, 6, 12);
    // Cells are 2 by 3. The boundary under row 1 lies at y = 2 * 3 = 6 and spans the full width.
    expect_segments(trace({"222", "222", "777", "777"}), {{(1 * 3 + 0) | top_bit, 0, 6, 6, 6, 2, 7}});
}

TEST_F(Tracing, CellSizeIsComputedInSinglePrecision) {
    // 640 / 480 is inexact in single precision, yet 3 cells of it give exactly 4.
    size(480, 1, 640, 2);
    // Cells 0 to 2 keep label 0, so the only active edge lies between cells 2 and 3, at index 2
    // and x = 3 * (640f / 480f).
    for (std::size_t x = 3; x < 480; ++x) s.labels[x] = 1;
    s.update_edges();
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].id, 2u);
    EXPECT_EQ(s.segments[0].x0, 4.0f);
    EXPECT_EQ(s.segments[0].x1, 4.0f);
    // With a single lattice row, the line spans the whole frame height of 2.
    EXPECT_EQ(s.segments[0].y1, 2.0f);
}

// Run merging and list order on unit cells, so coordinates equal lattice positions.
TEST_F(Tracing, RunsBreakWherePairChangesOrEdgeIsInactive) {
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        std::vector<Expected> segments;
    };
    // A segment's id is the index of the first edge of its run. A run ends where the pair or its
    // order changes, as at row 3 of the reversed case (ids 0 and 3), or where an edge is inactive,
    // as in the gap cases. Vertical lines are listed before horizontal ones.
    const Case cases[] = {
        {"uniform frame", {"333", "333"}, {}},
        {"reversed pair in a column",
         {"35", "35", "35", "53", "53"},
         {{0, 1, 0, 1, 3, 3, 5},
          {3, 1, 3, 1, 5, 5, 3},
          {(2 * 2 + 0) | top_bit, 0, 3, 1, 3, 3, 5},
          {(2 * 2 + 1) | top_bit, 1, 3, 2, 3, 5, 3}}},
        {"gap in a column with equal pairs",
         {"35", "35", "55", "35"},
         {{0, 1, 0, 1, 2, 3, 5},
          {3, 1, 3, 1, 4, 3, 5},
          {(1 * 2 + 0) | top_bit, 0, 2, 1, 2, 3, 5},
          {(2 * 2 + 0) | top_bit, 0, 3, 1, 3, 5, 3}}},
        {"gap in a row",
         {"0000", "1011"},
         {{3, 1, 1, 1, 2, 1, 0},
          {4, 2, 1, 2, 2, 0, 1},
          {0 | top_bit, 0, 1, 1, 1, 0, 1},
          {2 | top_bit, 2, 1, 4, 1, 0, 1}}},
        {"vertical lines by column, then horizontal lines by row",
         {"012", "012", "222"},
         {{0, 1, 0, 1, 2, 0, 1},
          {1, 2, 0, 2, 2, 1, 2},
          {(1 * 3 + 0) | top_bit, 0, 2, 1, 2, 0, 2},
          {(1 * 3 + 1) | top_bit, 1, 2, 2, 2, 1, 2}}},
        {"one column gives horizontal lines only",
         {"4", "4", "6", "4"},
         {{1 | top_bit, 0, 2, 1, 2, 4, 6}, {2 | top_bit, 0, 3, 1, 3, 6, 4}}},
        {"one row gives vertical lines only", {"44699"}, {{1, 2, 0, 2, 1, 4, 6}, {2, 3, 0, 3, 1, 6, 9}}},
        {"one cell", {"7"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lw = static_cast<std::uint32_t>(c.rows[0].size());
        const auto lh = static_cast<std::uint32_t>(c.rows.size());
        // Unit cells: the frame is as large as the lattice.
        size(lw, lh, lw, lh);
        expect_segments(trace(c.rows), c.segments);
    }
}

TEST_F(Tracing, AgesCountStaticFramesAndNewEdgeMakesRunYoung) {
    // 2 by 3 unit lattice: a column boundary over rows 0 and 1, plus a horizontal boundary under
    // row 1 at column 1.
    size(2, 3, 2, 3);
    for (std::uint32_t frame = 1; frame <= 3; ++frame) {
        trace({"01", "01", "00"});
        EXPECT_EQ(ages(), (std::vector<std::uint32_t>{frame, frame}));
    }
    // The run grows by one new edge at its far end: same id, whole run age 1.
    trace({"01", "01", "01"});
    // The bottom cell now matches the ones above, so the horizontal boundary is gone. The
    // remaining run still starts at edge 0 and keeps id 0.
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].id, 0u);
    EXPECT_EQ(s.segments[0].y1, 3.0f);
    EXPECT_EQ(s.segments[0].age, 1u);
    trace({"01", "01", "01"});
    EXPECT_EQ(ages(), (std::vector<std::uint32_t>{2}));
    // A frame without the boundary starts it over.
    trace({"00", "00", "00"});
    EXPECT_TRUE(s.segments.empty());
    trace({"01", "01", "01"});
    // After a frame without the boundary, the run starts again at age 1.
    EXPECT_EQ(ages(), (std::vector<std::uint32_t>{1}));
}

TEST_F(Tracing, AgeStopsAtLargestValueInsteadOfWrapping) {
    constexpr std::uint32_t largest = std::numeric_limits<std::uint32_t>::max();
    size(2, 1, 2, 1);
    // Fields in order: active, age, labels. labels packs the first label in the low 16 bits and
    // the second in the high 16 bits, here 0 and 1 as "01" gives.
    s.horizontal_edges[0] = EdgeState{1, largest - 1, 0 | (1u << 16)};
    trace({"01"});
    EXPECT_EQ(ages(), (std::vector<std::uint32_t>{largest}));
    trace({"01"});
    // Later frames hold the age at the maximum, for both the edge and the segment.
    EXPECT_EQ(ages(), (std::vector<std::uint32_t>{largest}));
    EXPECT_EQ(s.horizontal_edges[0].age, largest);
}

TEST_F(Tracing, InactiveEdgeKeepsItsLastPair) {
    size(2, 1, 2, 1);
    trace({"25"});
    trace({"55"});
    // Becoming inactive sets the age to 0 but keeps the pair 2, 5 that was last seen.
    EXPECT_EQ(s.horizontal_edges[0].active, 0);
    EXPECT_EQ(s.horizontal_edges[0].age, 0u);
    EXPECT_EQ(s.horizontal_edges[0].labels, 2u | (5u << 16));
}

TEST_F(Tracing, SignatureFollowsIdsAndLabelPairsOnly) {
    size(4, 2, 4, 2);
    // The preset value shows that each trace overwrites the signature. No segments give 0.
    s.segment_signature = 12345;
    trace({"0000", "0000"});
    EXPECT_EQ(s.segment_signature, 0u);

    trace({"0011", "0011"});
    const std::uint64_t split = s.segment_signature;
    EXPECT_NE(split, 0u);
    // Ages and coordinates do not enter it.
    trace({"0011", "0011"});
    EXPECT_EQ(s.segment_signature, split);
    // A new frame width changes the cell size and so the coordinates, but not the signature.
    s.frame_width = 40;
    trace({"0011", "0011"});
    EXPECT_EQ(s.segment_signature, split);

    const std::vector<std::vector<std::string>> changed = {
        {"0022", "0022"},  // other pair
        {"1100", "1100"},  // reversed pair
        {"0001", "0001"},  // boundary moved: other id
        {"0011", "0001"},  // one segment more
    };
    for (const auto& rows : changed) {
        trace(rows);
        EXPECT_NE(s.segment_signature, split) << rows[0] << "/" << rows[1];
        EXPECT_NE(s.segment_signature, 0u);
    }
}

// Public interface: a black and white frame traced by the whole pipeline.
test::Frame split_frame(std::uint32_t width, std::uint32_t height) {
    test::Frame frame(PixelFormat::rgba, width, height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Left half black, right half white: one vertical boundary at the middle.
            const std::uint8_t v = x < width / 2 ? 0 : 255;
            std::uint8_t* p = frame.pixel(x, y);
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    }
    return frame;
}

Config narrow_config() {
    Config config;
    config.trace_width = 32;
    config.colors = 2;
    return config;
}

std::vector<std::uint32_t> segment_ages(const Engine& engine) {
    std::vector<std::uint32_t> out;
    for (const TraceSegment& segment : engine.active_segments()) out.push_back(segment.age);
    return out;
}

TEST(TracingPipeline, SplitFrameTracesOneAgingLineAndResizeResetsAges) {
    Engine engine(narrow_config());
    const test::Frame frame = split_frame(64, 32);
    for (std::uint32_t n = 1; n <= 3; ++n) {
        // Each frame of the same picture gives one segment whose age equals the frame count.
        ASSERT_EQ(engine.process(frame.view()).segment_count, 1u);
        EXPECT_EQ(segment_ages(engine), (std::vector<std::uint32_t>{n}));
    }
    const TraceSegment& line = engine.active_segments()[0];
    // Id 15 is the edge between columns 15 and 16 of row 0 in a 32-wide lattice. x0 is 32, the
    // middle of the 64-pixel frame.
    EXPECT_EQ(line.id, 15u);
    EXPECT_EQ(line.x0, 32.0f);
    EXPECT_EQ(line.y0, 0.0f);
    EXPECT_EQ(line.y1, 32.0f);
    EXPECT_NE(line.label_a, line.label_b);

    // Same lattice (32 x 16), other frame size: ages start over.
    const test::Frame smaller = split_frame(32, 16);
    engine.process(smaller.view());
    // The frame size changed although the lattice did not, and the segment restarts at age 1.
    EXPECT_EQ(segment_ages(engine), (std::vector<std::uint32_t>{1}));
    engine.process(smaller.view());
    // Other lattice size.
    const test::Frame taller = split_frame(64, 48);
    engine.process(taller.view());
    EXPECT_EQ(segment_ages(engine), (std::vector<std::uint32_t>{1}));
}

TEST(TracingPipeline, PaletteOnlyFramesKeepEdgeAges) {
    Config config = narrow_config();
    Engine engine(config);
    const test::Frame frame = split_frame(64, 32);
    engine.process(frame.view());
    engine.process(frame.view());
    // Signature after two traced frames, with the segment at age 2.
    const std::uint64_t signature = EngineAccess::impl(engine).segment_signature;

    config.palette_only = true;
    engine.set_config(config);
    // A palette-only frame gives no segments and leaves the signature unchanged.
    EXPECT_EQ(engine.process(frame.view()).segment_count, 0u);
    EXPECT_TRUE(engine.active_segments().empty());
    EXPECT_EQ(EngineAccess::impl(engine).segment_signature, signature);

    config.palette_only = false;
    engine.set_config(config);
    engine.process(frame.view());
    // Age 3 after two traced frames and one palette-only frame: the palette-only frame neither
    // reset the edge ages nor advanced them.
    EXPECT_EQ(segment_ages(engine), (std::vector<std::uint32_t>{3}));
}

// Frames that keep every label only age the edges and segments; an engine made to trace every
// frame in full must agree with it field by field, through moves, still frames and palette-only
// frames.
TEST(TracingPipeline, FramesThatKeepTheLabelsAgeLikeAFullTrace) {
    Config config;
    config.trace_width = 48;
    config.colors = 4;
    config.assignment_hysteresis = 0.2f;
    Engine aged(config);
    Engine traced(config);
    test::Frame frame(PixelFormat::rgba, 96, 54);
    // Draws a 30 by 30 block moved right by shift pixels over a gradient background.
    const auto paint = [&](std::uint32_t shift) {
        for (std::uint32_t y = 0; y < 54; ++y) {
            for (std::uint32_t x = 0; x < 96; ++x) {
                std::uint8_t* p = frame.pixel(x, y);
                const bool block = x >= 20 + shift && x < 50 + shift && y >= 10 && y < 40;
                p[0] = block ? 230 : static_cast<std::uint8_t>(x * 2);
                p[1] = block ? 40 : static_cast<std::uint8_t>(y * 4);
                p[2] = static_cast<std::uint8_t>(block ? 90 : 160);
                p[3] = 255;
            }
        }
    };
    // Shift of the block per frame; -1 turns palette-only mode on for that frame.
    const int steps[] = {0, 0, 0, 4, 4, 4, 4, -1, 4, 4, 9, 9, -1, -1, 9, 2, 2, 2};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        // A negative step turns on palette-only mode and skips painting, so the frame keeps the
        // last picture.
        config.palette_only = steps[i] < 0;
        aged.set_config(config);
        traced.set_config(config);
        if (steps[i] >= 0) paint(static_cast<std::uint32_t>(steps[i]));
        // Clearing labels_traced before every frame makes this engine trace in full. aged keeps
        // its flag.
        EngineAccess::impl(traced).labels_traced = false;
        aged.process(frame.view());
        traced.process(frame.view());
        const Engine::Impl& a = EngineAccess::impl(aged);
        const Engine::Impl& b = EngineAccess::impl(traced);
        ASSERT_EQ(a.labels, b.labels);
        ASSERT_EQ(a.segments.size(), b.segments.size());
        for (std::size_t k = 0; k < a.segments.size(); ++k) {
            EXPECT_EQ(a.segments[k].id, b.segments[k].id);
            EXPECT_EQ(a.segments[k].age, b.segments[k].age);
            EXPECT_EQ(a.segments[k].label_a, b.segments[k].label_a);
            EXPECT_EQ(a.segments[k].y1, b.segments[k].y1);
        }
        EXPECT_EQ(a.segment_signature, b.segment_signature);
        // Activity and age must match on every edge, but labels are compared only where the edge
        // is active.
        const auto same_edges = [](const std::vector<EdgeState>& x, const std::vector<EdgeState>& y) {
            if (x.size() != y.size()) return false;
            for (std::size_t k = 0; k < x.size(); ++k) {
                if (x[k].active != y[k].active || x[k].age != y[k].age || (x[k].active && x[k].labels != y[k].labels))
                    return false;
            }
            return true;
        };
        EXPECT_TRUE(same_edges(a.horizontal_edges, b.horizontal_edges));
        EXPECT_TRUE(same_edges(a.vertical_edges, b.vertical_edges));
    }
    // The still frames did take the short way.
    EXPECT_TRUE(EngineAccess::impl(aged).labels_traced);
}

}  // namespace
}  // namespace qvl
