// The CPU vector filter inside the real host: registration, property sheet, frames in every
// format, settings and host memory.
#include <gtest/gtest.h>
#include <util/platform.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "tests/host/host_support.hpp"

namespace {

using qvl::host::AsyncRig;
using qvl::host::DataPtr;
using qvl::host::RawFrame;

constexpr const char* filter_id = "quorvel";

// The settings the filter hands to its engine for its defaults.
qvl::Config default_filter_config() {
    qvl::Config c;
    c.trace_width = 480;
    c.colors = 8;
    c.palette_samples = 4096;
    c.segments = 2048;
    c.detail_priority = 1.5f;
    c.population_exponent = 0.7f;
    c.family_priority = 0.0f;
    c.structure_radius = 0;
    c.structure_threshold = 0.065f;
    c.texture_priority = 0.0f;
    c.lightness_weight = 1.0f;
    c.chroma_weight = 1.0f;
    c.hue_weight = 1.0f;
    c.alpha_weight = 0.7f;
    c.node_separation = 1.0f;
    c.minimum_leaf = 8;
    c.bifurcation_refinement = 4;
    c.prior_learning_rate = 0.14f;
    c.assignment_hysteresis = 0.0f;
    c.palette_update_interval = 1;
    c.persistence = 0.86f;
    c.glow = 0.65f;
    c.glyph_particles = 256;
    c.glyph_spawns_per_frame = 6;
    c.glyphs_enabled = true;
    c.palette_only = false;
    c.glyph_motion = qvl::GlyphMotion::mixed;
    c.frame_budget_ms = 33.333332f;
    c.effect = qvl::EffectStyle::phosphor_traces;
    return c;
}

qvl::PixelFormat engine_format(video_format format) {
    switch (format) {
        case VIDEO_FORMAT_I420:
            return qvl::PixelFormat::i420;
        case VIDEO_FORMAT_NV12:
            return qvl::PixelFormat::nv12;
        case VIDEO_FORMAT_RGBA:
            return qvl::PixelFormat::rgba;
        default:
            return qvl::PixelFormat::bgra;
    }
}

// Runs a frame through a reference engine as the filter should: process, then render in place.
RawFrame reference_output(qvl::Engine& engine, RawFrame frame) {
    qvl::MutableFrameView target;
    target.plane0 = frame.planes[0].data();
    target.width = frame.width;
    target.height = frame.height;
    target.stride0 = frame.linesize[0];
    target.format = engine_format(frame.format);
    target.plane1 = frame.plane_count > 1 ? frame.planes[1].data() : nullptr;
    target.plane2 = frame.plane_count > 2 ? frame.planes[2].data() : nullptr;
    target.stride1 = frame.linesize[1];
    target.stride2 = frame.linesize[2];
    target.full_range = frame.full_range;
    const qvl::FrameView view{target.plane0, target.width,  target.height,  target.stride0, target.format,
                              target.plane1, target.plane2, target.stride1, target.stride2, target.full_range};
    engine.process(view);
    engine.render(view, target);
    return frame;
}

// ---- registration --------------------------------------------------------------------------

TEST(CpuFilterRegistration, IsAnAsyncVideoFilterWithItsSevenCallbacks) {
    bool listed = false;
    const char* id = nullptr;
    for (std::size_t i = 0; obs_enum_filter_types(i, &id); ++i) listed = listed || std::strcmp(id, filter_id) == 0;
    EXPECT_TRUE(listed);
    EXPECT_STREQ(obs_source_get_display_name(filter_id), "Quorvel");
    EXPECT_EQ(obs_get_source_output_flags(filter_id), 0x5u);

    qvl::host::SourcePtr filter(obs_source_create_private(filter_id, "registration", nullptr));
    ASSERT_TRUE(filter);
    EXPECT_EQ(obs_source_get_type(filter.get()), OBS_SOURCE_TYPE_FILTER);
    const obs_source_info* found = qvl::host::registered_record(filter.get());
    ASSERT_NE(found, nullptr);
    obs_source_info record = *found;
    EXPECT_STREQ(record.id, filter_id);
    EXPECT_EQ(record.output_flags, OBS_SOURCE_VIDEO | OBS_SOURCE_ASYNC);
    ASSERT_NE(record.get_name, nullptr);
    EXPECT_STREQ(record.get_name(nullptr), "Quorvel");

    // libobs fills in the unversioned id itself.
    EXPECT_STREQ(record.unversioned_id, filter_id);
    qvl::host::expect_only_callbacks(
        record, {QVL_RECORD_FIELD(create), QVL_RECORD_FIELD(destroy), QVL_RECORD_FIELD(get_defaults),
                 QVL_RECORD_FIELD(get_properties), QVL_RECORD_FIELD(update), QVL_RECORD_FIELD(filter_video)});
}

TEST(CpuFilterRegistration, ModuleEntryPoints) {
    obs_module_t* module = qvl::host::module();
    ASSERT_NE(module, nullptr);
    EXPECT_STREQ(obs_get_module_description(module),
                 "Posterizer Vantrel plus persistent realtime tracing and phosphor/metal/sheen effects");

    void* library = obs_get_module_lib(module);
    ASSERT_NE(library, nullptr);
    auto* version = reinterpret_cast<std::uint32_t (*)()>(os_dlsym(library, "obs_module_ver"));
    auto* current = reinterpret_cast<obs_module_t* (*)()>(os_dlsym(library, "obs_current_module"));
    ASSERT_NE(version, nullptr);
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(version(), 0x20020001u);
    EXPECT_EQ(current(), module);
    EXPECT_EQ(os_dlsym(library, "obs_module_unload"), nullptr);
}

// ---- property sheet and defaults -----------------------------------------------------------------

struct ListItem {
    const char* name;
    long long value;
};

struct Control {
    const char* key;
    const char* label;
    obs_property_type type;
    double min, max, step;
    std::vector<ListItem> items;
};

const std::vector<Control> controls = {
    {"qvl_colors", "Poster colors", OBS_PROPERTY_INT, 2, 32, 1, {}},
    {"qvl_trace_width", "Trace lattice width", OBS_PROPERTY_INT, 160, 960, 16, {}},
    {"qvl_segments", "Segments per frame", OBS_PROPERTY_INT, 64, 8192, 64, {}},
    {"qvl_persistence", "Trace history", OBS_PROPERTY_FLOAT, 0, 0.98, 0.01, {}},
    {"qvl_glyphs", "Independent glyph particles", OBS_PROPERTY_INT, 0, 2048, 32, {}},
    {"qvl_effect",
     "Effect",
     OBS_PROPERTY_LIST,
     0,
     0,
     0,
     {{"Phosphor traces", 0}, {"Liquid metal", 1}, {"Emboss + color sheen", 2}}},
    {"qvl_glyph_motion", "Glyph motion", OBS_PROPERTY_LIST, 0, 0, 0, {{"Falling", 0}, {"Arcing", 1}, {"Mixed", 2}}},
};

TEST(CpuFilterSettings, PropertySheetListsTheSevenControlsInOrder) {
    qvl::host::PropertiesPtr props(obs_get_source_properties(filter_id));
    ASSERT_TRUE(props);
    obs_property_t* p = obs_properties_first(props.get());
    for (const Control& c : controls) {
        SCOPED_TRACE(c.key);
        ASSERT_NE(p, nullptr) << "missing control";
        EXPECT_STREQ(obs_property_name(p), c.key);
        EXPECT_STREQ(obs_property_description(p), c.label);
        ASSERT_EQ(obs_property_get_type(p), c.type);
        if (c.type == OBS_PROPERTY_INT) {
            EXPECT_EQ(obs_property_int_type(p), OBS_NUMBER_SLIDER);
            EXPECT_EQ(obs_property_int_min(p), c.min);
            EXPECT_EQ(obs_property_int_max(p), c.max);
            EXPECT_EQ(obs_property_int_step(p), c.step);
        } else if (c.type == OBS_PROPERTY_FLOAT) {
            EXPECT_EQ(obs_property_float_type(p), OBS_NUMBER_SLIDER);
            EXPECT_EQ(obs_property_float_min(p), c.min);
            EXPECT_EQ(obs_property_float_max(p), c.max);
            EXPECT_EQ(obs_property_float_step(p), c.step);
        } else {
            EXPECT_EQ(obs_property_list_type(p), OBS_COMBO_TYPE_LIST);
            EXPECT_EQ(obs_property_list_format(p), OBS_COMBO_FORMAT_INT);
            ASSERT_EQ(obs_property_list_item_count(p), c.items.size());
            for (std::size_t i = 0; i < c.items.size(); ++i) {
                EXPECT_STREQ(obs_property_list_item_name(p, i), c.items[i].name);
                EXPECT_EQ(obs_property_list_item_int(p, i), c.items[i].value);
            }
        }
        obs_property_next(&p);
    }
    EXPECT_EQ(p, nullptr) << "more controls than the seven";
}

TEST(CpuFilterSettings, DefaultsHaveTheirValuesAndNumberTypes) {
    struct Default {
        const char* key;
        obs_data_number_type type;
        double value;
    };
    const Default table[] = {
        {"qvl_colors", OBS_DATA_NUM_INT, 8},       {"qvl_trace_width", OBS_DATA_NUM_INT, 480},
        {"qvl_segments", OBS_DATA_NUM_INT, 2048},  {"qvl_persistence", OBS_DATA_NUM_DOUBLE, 0.86},
        {"qvl_glyphs", OBS_DATA_NUM_INT, 256},     {"qvl_effect", OBS_DATA_NUM_INT, 0},
        {"qvl_glyph_motion", OBS_DATA_NUM_INT, 2},
    };
    DataPtr defaults(obs_get_source_defaults(filter_id));
    ASSERT_TRUE(defaults);
    for (const Default& d : table) {
        SCOPED_TRACE(d.key);
        EXPECT_TRUE(obs_data_has_default_value(defaults.get(), d.key));
        obs_data_item_t* item = obs_data_item_byname(defaults.get(), d.key);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(obs_data_item_numtype(item), d.type);
        obs_data_item_release(&item);
        if (d.type == OBS_DATA_NUM_INT) {
            EXPECT_EQ(obs_data_get_default_int(defaults.get(), d.key), static_cast<long long>(d.value));
        } else {
            EXPECT_EQ(obs_data_get_default_double(defaults.get(), d.key), d.value);
        }
    }
}

// ---- frames ----------------------------------------------------------------------------------------

struct FrameCase {
    const char* name;
    video_format format;
    std::uint32_t width, height;
    std::uint32_t padding;  // bytes after every row; only a direct hand-over keeps them
    bool full_range;
    bool direct;  // handed to the filter as built, not copied by libobs
};

std::string frame_case_name(const FrameCase& c) {
    return std::string(c.name) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
           (c.padding != 0 ? " padded" : "") + (c.full_range ? " full" : "") + (c.direct ? " direct" : "");
}

const FrameCase drawn_frames[] = {
    {"RGBA", VIDEO_FORMAT_RGBA, 96, 54, 0, false, false},   {"RGBA", VIDEO_FORMAT_RGBA, 37, 23, 12, false, true},
    {"BGRA", VIDEO_FORMAT_BGRA, 96, 54, 0, false, false},   {"BGRA", VIDEO_FORMAT_BGRA, 41, 19, 4, false, true},
    {"BGRX", VIDEO_FORMAT_BGRX, 96, 54, 0, false, false},   {"BGRX", VIDEO_FORMAT_BGRX, 33, 17, 8, false, true},
    {"NV12", VIDEO_FORMAT_NV12, 96, 54, 0, false, false},   {"NV12", VIDEO_FORMAT_NV12, 96, 54, 0, true, false},
    {"NV12", VIDEO_FORMAT_NV12, 45, 27, 6, true, true},     {"NV12", VIDEO_FORMAT_NV12, 45, 27, 3, false, true},
    {"I420", VIDEO_FORMAT_I420, 96, 54, 0, false, false},   {"I420", VIDEO_FORMAT_I420, 96, 54, 0, true, false},
    {"I420", VIDEO_FORMAT_I420, 39, 21, 5, false, true},    {"I420", VIDEO_FORMAT_I420, 39, 21, 7, true, true},
    {"NV12", VIDEO_FORMAT_NV12, 640, 360, 0, false, false},  // wider than the lattice
};

// Every accepted format comes back exactly as a separate engine with the filter's settings draws it,
// frame after frame; padding is never touched.
TEST(CpuFilterFrames, AcceptedFormatsAreDrawnLikeAnEngineWithTheFilterSettings) {
    for (const FrameCase& c : drawn_frames) {
        SCOPED_TRACE(frame_case_name(c));
        AsyncRig rig(filter_id, nullptr);
        qvl::Engine reference(default_filter_config());
        for (std::uint32_t seed = 0; seed < 3; ++seed) {
            SCOPED_TRACE("frame " + std::to_string(seed));
            const RawFrame input = RawFrame::make(c.format, c.width, c.height, c.padding, c.full_range, seed);
            const RawFrame output = c.direct ? rig.run_direct(input) : rig.run(input);
            ASSERT_EQ(output.format, c.format);
            const RawFrame expected = reference_output(reference, input);
            EXPECT_TRUE(output.pixels() == expected.pixels()) << "filtered frame differs from the engine's";
            if (c.direct) {
                EXPECT_EQ(output.padding(), input.padding());
            }
            if (c.format == VIDEO_FORMAT_BGRX) {
                // The undefined fourth byte is overwritten like alpha: a palette alpha, or 255
                // where a stroke or glyph was blended.
                std::set<std::uint8_t> alphas{255};
                for (const qvl::PaletteColor& p : reference.palette()) alphas.insert(p.rgba[3]);
                const std::vector<std::uint8_t> bytes = output.pixels();
                for (std::size_t i = 3; i < bytes.size(); i += 4) {
                    ASSERT_EQ(alphas.count(bytes[i]), 1u) << "fourth byte " << int{bytes[i]} << " at " << i;
                }
            }
        }
    }
}

// Share of the bytes (every `step`-th from `first`) taken by the `top` most frequent values.
double top_share(const std::vector<std::uint8_t>& bytes, std::size_t first, std::size_t step, std::size_t top) {
    std::vector<std::size_t> counts(256, 0);
    std::size_t total = 0;
    for (std::size_t i = first; i < bytes.size(); i += step, ++total) ++counts[bytes[i]];
    std::sort(counts.begin(), counts.end(), std::greater<>());
    std::size_t covered = 0;
    for (std::size_t i = 0; i < top; ++i) covered += counts[i];
    return total == 0 ? 0.0 : static_cast<double>(covered) / static_cast<double>(total);
}

// A real frame comes back as a poster: changed, and most of it in a few flat colours, where the
// ramps of the input spread over many values.
TEST(CpuFilterFrames, RealFramesComeBackPosterised) {
    const video_format formats[] = {VIDEO_FORMAT_RGBA, VIDEO_FORMAT_BGRA, VIDEO_FORMAT_BGRX, VIDEO_FORMAT_NV12,
                                    VIDEO_FORMAT_I420};
    for (video_format format : formats) {
        SCOPED_TRACE(std::to_string(format));
        AsyncRig rig(filter_id, nullptr);
        RawFrame input;
        RawFrame output;
        for (std::uint32_t seed = 0; seed < 3; ++seed) {
            input = RawFrame::make(format, 192, 108, 0, false, seed);
            output = rig.run(input);
        }
        const std::vector<std::uint8_t> before = input.pixels();
        const std::vector<std::uint8_t> after = output.pixels();
        ASSERT_EQ(after.size(), before.size());
        EXPECT_NE(after, before);
        // Green for the packed formats, luma for YUV: eight colours hold most of the poster.
        const bool packed = format == VIDEO_FORMAT_RGBA || format == VIDEO_FORMAT_BGRA || format == VIDEO_FORMAT_BGRX;
        const std::size_t first = packed ? 1 : 0;
        const std::size_t step = packed ? 4 : 1;
        const std::vector<std::uint8_t> luma_in(before.begin(), before.begin() + (packed ? before.size() : 192 * 108));
        const std::vector<std::uint8_t> luma_out(after.begin(), after.begin() + (packed ? after.size() : 192 * 108));
        EXPECT_LT(top_share(luma_in, first, step, 8), 0.4);
        EXPECT_GT(top_share(luma_out, first, step, 8), 0.6);
    }
}

// Formats the filter does not draw, and a frame without plane 0, come back byte for byte.
TEST(CpuFilterFrames, OtherFramesPassUntouched) {
    struct Case {
        const char* name;
        video_format format;
        bool has_plane0;
        bool direct;
    };
    const Case table[] = {
        {"YUY2", VIDEO_FORMAT_YUY2, true, false},
        {"I444", VIDEO_FORMAT_I444, true, false},
        {"I444 padded", VIDEO_FORMAT_I444, true, true},
        {"I420 without plane 0", VIDEO_FORMAT_I420, false, true},
        {"NV12 without plane 0", VIDEO_FORMAT_NV12, false, true},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        AsyncRig rig(filter_id, nullptr);
        RawFrame input = RawFrame::make(c.format, 64, 36, c.direct ? 4 : 0, false, 1);
        input.has_plane0 = c.has_plane0;
        const RawFrame output = c.direct ? rig.run_direct(input) : rig.run(input);
        ASSERT_EQ(output.format, c.format);
        EXPECT_EQ(output.has_plane0, c.has_plane0);
        if (!c.has_plane0) input.planes[0].clear();  // never handed on, so not compared
        EXPECT_TRUE(output.pixels() == input.pixels());
        if (c.direct) {
            EXPECT_EQ(output.padding(), input.padding());
        }
    }
}

// The host displays what the filter drew.
TEST(CpuFilterFrames, HostShowsTheFilteredFrame) {
    AsyncRig rig(filter_id, nullptr);
    rig.show_on_output();
    const RawFrame output = rig.run(RawFrame::make(VIDEO_FORMAT_BGRA, 64, 32, 0, false, 2));
    const std::vector<std::uint8_t> shown = qvl::host::render_bgra(rig.source(), 64, 32);
    EXPECT_TRUE(shown == output.pixels());
}

// ---- traces, strokes and glyphs ------------------------------------------------------------------

constexpr std::uint32_t block_width = 40;
constexpr std::uint32_t block_height = 30;

// A BGRA frame of flat blocks in seven colours, none of them near the trace and glyph green, moved
// `shift` pixels to the left: every block differs from its four neighbours, so edges run all over.
RawFrame block_frame(std::uint32_t shift) {
    static const std::uint8_t colors[7][3] = {{220, 40, 40}, {40, 60, 220},  {240, 220, 40}, {245, 245, 245},
                                              {20, 20, 30},  {200, 50, 200}, {40, 200, 230}};
    RawFrame frame = RawFrame::make(VIDEO_FORMAT_BGRA, 320, 180);
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        for (std::uint32_t x = 0; x < frame.width; ++x) {
            const std::uint32_t block = ((x + shift) / block_width + 3 * (y / block_height)) % 7;
            std::uint8_t* px = frame.planes[0].data() + std::size_t{y} * frame.linesize[0] + 4 * std::size_t{x};
            px[0] = colors[block][2];
            px[1] = colors[block][1];
            px[2] = colors[block][0];
            px[3] = 255;
        }
    }
    return frame;
}

// Pixels of a BGRA frame, marked as a set.
struct PixelMask {
    std::uint32_t width, height;
    std::vector<bool> marked;

    PixelMask(std::uint32_t w, std::uint32_t h) : width(w), height(h), marked(std::size_t{w} * h, false) {}
    bool at(long x, long y) const {
        return x >= 0 && y >= 0 && x < static_cast<long>(width) && y < static_cast<long>(height) &&
               marked[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)];
    }
    // Marks the box from (x0, y0) to (x1, y1), both included, clipped to the frame.
    void mark_box(long x0, long y0, long x1, long y1) {
        for (long y = std::max(y0, 0L); y <= std::min(y1, static_cast<long>(height) - 1); ++y) {
            for (long x = std::max(x0, 0L); x <= std::min(x1, static_cast<long>(width) - 1); ++x) {
                marked[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)] = true;
            }
        }
    }
    std::size_t count_in_box(long x0, long y0, long x1, long y1) const {
        std::size_t n = 0;
        for (long y = y0; y <= y1; ++y) {
            for (long x = x0; x <= x1; ++x) n += at(x, y) ? 1 : 0;
        }
        return n;
    }
};

// The pixels where two BGRA frames of the same size differ.
PixelMask changed_pixels(const RawFrame& a, const RawFrame& b) {
    PixelMask mask(a.width, a.height);
    for (std::uint32_t y = 0; y < a.height; ++y) {
        const std::uint8_t* pa = a.planes[0].data() + std::size_t{y} * a.linesize[0];
        const std::uint8_t* pb = b.planes[0].data() + std::size_t{y} * b.linesize[0];
        for (std::uint32_t x = 0; x < a.width; ++x) {
            mask.marked[std::size_t{y} * a.width + x] =
                std::memcmp(pa + 4 * std::size_t{x}, pb + 4 * std::size_t{x}, 4) != 0;
        }
    }
    return mask;
}

bool glyph_layer_kind(qvl::CommandKind kind) {
    return kind == qvl::CommandKind::glyph || kind == qvl::CommandKind::glyph_trail;
}

// Every pixel a command of the chosen layer may touch: the box around a stroke's rounded end points
// widened by its brush and one pixel of halo, or a glyph's 5 x 7 cell with its halo.
PixelMask command_reach(const std::vector<qvl::DrawCommand>& commands, bool glyph_layer, std::uint32_t width,
                        std::uint32_t height) {
    PixelMask reach(width, height);
    for (const qvl::DrawCommand& c : commands) {
        if (glyph_layer_kind(c.kind) != glyph_layer) continue;
        const long x0 = std::lround(c.x0), y0 = std::lround(c.y0);
        if (c.kind == qvl::CommandKind::glyph) {
            reach.mark_box(x0 - 3, y0 - 4, x0 + 3, y0 + 4);
            continue;
        }
        const long x1 = std::lround(c.x1), y1 = std::lround(c.y1);
        const long r = static_cast<long>(std::max(c.width, 0.0f) / 2.0f) + 1;
        reach.mark_box(std::min(x0, x1) - r, std::min(y0, y1) - r, std::max(x0, x1) + r, std::max(y0, y1) + r);
    }
    return reach;
}

// On a frame of coloured blocks the filter traces the block edges into segments, and its output is
// the full drawing of an engine with its settings, traces included.
TEST(CpuFilterTraces, BlockEdgesAreTracedAndDrawnLikeAnEngine) {
    AsyncRig rig(filter_id, nullptr);
    qvl::Engine reference(default_filter_config());
    for (std::uint32_t frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const std::uint32_t shift = 2 * frame;
        const RawFrame input = block_frame(shift);
        const RawFrame output = rig.run(input);
        const RawFrame expected = reference_output(reference, input);
        EXPECT_TRUE(output.pixels() == expected.pixels()) << "filtered frame differs from the engine's";

        // The lattice has one cell per pixel here, so every segment lies exactly on a block edge.
        const std::vector<qvl::TraceSegment>& segments = reference.active_segments();
        EXPECT_GT(segments.size(), 20u);
        for (const qvl::TraceSegment& s : segments) {
            SCOPED_TRACE("segment " + std::to_string(s.id));
            EXPECT_NE(s.label_a, s.label_b);
            if ((s.id >> 63) == 0) {
                EXPECT_EQ(s.x0, s.x1);
                EXPECT_EQ((static_cast<std::uint32_t>(s.x0) + shift) % block_width, 0u) << "x " << s.x0;
            } else {
                EXPECT_EQ(s.y0, s.y1);
                EXPECT_EQ(static_cast<std::uint32_t>(s.y0) % block_height, 0u) << "y " << s.y0;
            }
        }
    }
}

// Strokes and glyphs land on the poster where their commands reach and nowhere else. Two more
// engines on the same frames give the layers apart: one with the poster alone, one without glyphs.
TEST(CpuFilterTraces, StrokesAndGlyphsAreDrawnOverThePoster) {
    AsyncRig rig(filter_id, nullptr);
    qvl::Config config = default_filter_config();
    qvl::Engine reference(config);
    config.glyphs_enabled = false;
    qvl::Engine strokes_only(config);
    config.palette_only = true;
    qvl::Engine poster_only(config);

    for (std::uint32_t frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const RawFrame input = block_frame(2 * frame);
        const RawFrame output = rig.run(input);
        ASSERT_TRUE(output.pixels() == reference_output(reference, input).pixels());
        const RawFrame strokes = reference_output(strokes_only, input);
        const RawFrame poster = reference_output(poster_only, input);
        const std::uint32_t w = input.width, h = input.height;

        // The poster is made of palette colours only, the same palette the drawing engine has.
        ASSERT_EQ(poster_only.palette().size(), reference.palette().size());
        std::set<std::array<std::uint8_t, 4>> palette_bgra;
        for (std::size_t i = 0; i < reference.palette().size(); ++i) {
            const std::array<std::uint8_t, 4>& c = reference.palette()[i].rgba;
            EXPECT_EQ(poster_only.palette()[i].rgba, c);
            palette_bgra.insert({c[2], c[1], c[0], c[3]});
        }
        auto pixel_at = [](const RawFrame& f, long x, long y) {
            const std::uint8_t* p =
                f.planes[0].data() + static_cast<std::size_t>(y) * f.linesize[0] + 4 * static_cast<std::size_t>(x);
            return std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]};
        };
        std::size_t foreign = 0;
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                ASSERT_EQ(palette_bgra.count(pixel_at(poster, x, y)), 1u) << "poster pixel " << x << "," << y;
                foreign += palette_bgra.count(pixel_at(output, x, y)) == 0 ? 1 : 0;
            }
        }
        EXPECT_GT(foreign, 100u) << "few pixels outside the palette: nothing drawn";

        // Strokes: each trace changes the poster at its first point; nothing changes out of reach.
        const std::vector<qvl::DrawCommand>& commands = reference.commands();
        const PixelMask stroked = changed_pixels(strokes, poster);
        const PixelMask stroke_reach = command_reach(commands, false, w, h);
        std::size_t traces = 0;
        for (const qvl::DrawCommand& c : commands) {
            if (c.kind != qvl::CommandKind::trace) continue;
            ++traces;
            EXPECT_TRUE(stroked.at(std::lround(c.x0), std::lround(c.y0))) << "trace at " << c.x0 << "," << c.y0;
        }
        EXPECT_EQ(traces, std::min<std::size_t>(reference.active_segments().size(), config.segments));
        for (std::size_t i = 0; i < stroked.marked.size(); ++i) {
            ASSERT_TRUE(!stroked.marked[i] || stroke_reach.marked[i]) << "stroke pixel out of reach at " << i;
        }

        // Glyphs: present, each newborn one changes its cell, nothing out of reach. A newborn
        // glyph has no trail of its own, so the trail cannot stand in for it.
        const PixelMask glyphed = changed_pixels(output, strokes);
        const PixelMask glyph_reach = command_reach(commands, true, w, h);
        std::size_t glyphs = 0;
        std::size_t trails = 0;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const qvl::DrawCommand& c = commands[i];
            trails += c.kind == qvl::CommandKind::glyph_trail ? 1 : 0;
            if (c.kind != qvl::CommandKind::glyph) continue;
            ++glyphs;
            const bool newborn = i == 0 || commands[i - 1].kind != qvl::CommandKind::glyph_trail;
            const long x = std::lround(c.x0), y = std::lround(c.y0);
            if (!newborn || x < 2 || y < 3 || x + 2 >= static_cast<long>(w) || y + 3 >= static_cast<long>(h)) {
                continue;
            }
            // Every character lights at least ten pixels of its 5 x 7 cell.
            EXPECT_GE(glyphed.count_in_box(x - 2, y - 3, x + 2, y + 3), 10u)
                << "glyph '" << c.character << "' at " << x << "," << y;
        }
        // Six particles are born per frame and none dies within three frames; the older ones
        // draw a trail before their glyph.
        EXPECT_EQ(glyphs, 6u * (frame + 1));
        EXPECT_EQ(trails, 6u * frame);
        for (std::size_t i = 0; i < glyphed.marked.size(); ++i) {
            ASSERT_TRUE(!glyphed.marked[i] || glyph_reach.marked[i]) << "glyph pixel out of reach at " << i;
        }
    }
}

// ---- settings ------------------------------------------------------------------------------------

struct Setting {
    const char* key;
    long long integer;
    double real;  // used for "qvl_persistence"
};

void apply(obs_data_t* data, const std::vector<Setting>& settings) {
    for (const Setting& s : settings) {
        if (std::strcmp(s.key, "qvl_persistence") == 0) {
            obs_data_set_double(data, s.key, s.real);
        } else {
            obs_data_set_int(data, s.key, s.integer);
        }
    }
}

struct SettingsCase {
    const char* name;
    std::vector<Setting> initial;
    void (*expect_initial)(qvl::Config&);
    std::vector<Setting> change;
    void (*expect_change)(qvl::Config&);  // null: the change must not alter the output at all
};

void keep(qvl::Config&) {}

const SettingsCase settings_cases[] = {
    {"colors beyond the slider reach the engine",
     {{"qvl_colors", 40, 0}},
     [](qvl::Config& c) { c.colors = 40; },
     {{"qvl_colors", 100, 0}},
     [](qvl::Config& c) { c.colors = 100; }},
    {"effect takes the low 8 bits",
     {{"qvl_effect", 258, 0}},
     [](qvl::Config& c) { c.effect = qvl::EffectStyle::emboss_sheen; },
     {{"qvl_effect", 1, 0}, {"qvl_glyph_motion", 256 + 1, 0}},
     [](qvl::Config& c) {
         c.effect = qvl::EffectStyle::liquid_metal;
         c.glyph_motion = qvl::GlyphMotion::arcing;
     }},
    {"no glyphs, then every glyph",
     {{"qvl_glyphs", 0, 0}},
     [](qvl::Config& c) {
         c.glyph_particles = 0;
         c.glyphs_enabled = false;
     },
     {{"qvl_glyphs", -1, 0}},
     [](qvl::Config& c) {
         c.glyph_particles = 4294967295u;
         c.glyphs_enabled = true;
     }},
    {"glyph count takes the low 32 bits",
     {{"qvl_glyphs", (1LL << 32) + 64, 0}},
     [](qvl::Config& c) { c.glyph_particles = 64; },
     {{"qvl_glyphs", 1LL << 32, 0}},
     [](qvl::Config& c) {
         c.glyph_particles = 0;
         c.glyphs_enabled = false;
     }},
    {"trace history changes nothing", {}, keep, {{"qvl_persistence", 0, 0.2}}, nullptr},
    {"segments change keeps palette and labels",
     {},
     keep,
     {{"qvl_segments", 4, 0}},
     [](qvl::Config& c) { c.segments = 4; }},
    {"lattice width and colours change",
     {{"qvl_trace_width", 160, 0}},
     [](qvl::Config& c) { c.trace_width = 160; },
     {{"qvl_trace_width", 48, 0}, {"qvl_colors", 3, 0}},
     [](qvl::Config& c) {
         c.trace_width = 48;
         c.colors = 3;
     }},
};

// Every settings path ends in the engine as the unclamped low bits; a change applies from the
// next frame on, exactly as set_config on a separate engine.
TEST(CpuFilterSettings, SettingsReachTheEngineAsStored) {
    for (const SettingsCase& c : settings_cases) {
        SCOPED_TRACE(c.name);
        DataPtr initial = qvl::host::make_data();
        apply(initial.get(), c.initial);
        AsyncRig rig(filter_id, initial.get());
        qvl::Config config = default_filter_config();
        c.expect_initial(config);
        qvl::Engine reference(config);

        std::uint32_t seed = 0;
        auto compare_next_frames = [&](const char* phase) {
            for (int i = 0; i < 2; ++i, ++seed) {
                SCOPED_TRACE(std::string(phase) + " frame " + std::to_string(i));
                const RawFrame input = RawFrame::make(VIDEO_FORMAT_RGBA, 128, 72, 0, false, seed);
                const RawFrame output = rig.run(input);
                EXPECT_TRUE(output.pixels() == reference_output(reference, input).pixels());
            }
        };
        compare_next_frames("initial");

        DataPtr change = qvl::host::make_data();
        apply(change.get(), c.change);
        rig.update(change.get());
        if (c.expect_change != nullptr) {
            c.expect_change(config);
            reference.set_config(config);
        }
        compare_next_frames("changed");
    }
}

// ---- host memory ---------------------------------------------------------------------------------

// Instances made, fed, changed and destroyed one after another leave no host memory behind.
TEST(CpuFilterLifetime, ManyInstancesLeaveNoHostMemory) {
    const video_format formats[] = {VIDEO_FORMAT_RGBA, VIDEO_FORMAT_BGRX, VIDEO_FORMAT_NV12, VIDEO_FORMAT_I420};
    long before = 0;
    for (int round = 0; round < 16; ++round) {
        {
            AsyncRig rig(filter_id, nullptr);
            const video_format format = formats[round % 4];
            rig.run(RawFrame::make(format, 48 + 2 * static_cast<std::uint32_t>(round), 30, 0, false, 0));
            DataPtr change = qvl::host::make_data();
            obs_data_set_int(change.get(), "qvl_colors", 2 + round);
            obs_data_set_int(change.get(), "qvl_glyphs", round % 3 == 0 ? 0 : 512);
            rig.update(change.get());
            rig.run(RawFrame::make(format, 40, 24, 0, false, 1));
        }
        // The host releases destroyed sources in the background; count once it has finished.
        const long now = qvl::host::settled_allocs();
        // The first rounds settle what the host keeps between instances.
        if (round == 3) {
            before = now;
        } else if (round > 3) {
            EXPECT_EQ(now, before) << "round " << round;
        }
    }
}

}  // namespace
