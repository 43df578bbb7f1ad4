// The GPU vector filter and the posteriser inside the real host: registration, effects, property
// sheets, the one-call-late poster, the trail, settings and host memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "plugin/gpu-effects.hpp"
#include "tests/host/host_support.hpp"

namespace {

using qvl::host::DataPtr;
using qvl::host::SourcePtr;

// Registered ids of the three filters under test; every section below creates or inspects the
// legacy id alongside the posteriser.
constexpr const char* gpu_id = "quorvel_gpu";
constexpr const char* poster_id = "posterizer_vantrel";
constexpr const char* legacy_id = "corvane";

// ---- a synchronous test picture ------------------------------------------------------------------

constexpr std::uint32_t image_width = 64;
// At width 64, picture 0's blocks are 16 columns wide each, with edges at x = 16, 32 and 48, which
// the contour test samples around.
constexpr std::uint32_t image_height = 32;

using Rgb = std::array<std::uint8_t, 3>;

// Picture 0: four vertical blocks; picture 1: one flat colour.
constexpr Rgb block_colors[4] = {{220, 40, 30}, {30, 160, 60}, {40, 70, 210}, {240, 220, 40}};
// Picture 1 uses this colour, and the flat-poster test compares against it channel by channel in
// BGRA's reversed order.
constexpr Rgb flat_color = {200, 100, 50};

Rgb picture_color(int picture, std::uint32_t x) {
    // The block index is 4*x/width. For x = 0..15 it is 0, x = 47 gives 188/64 = 2 and x = 63
    // gives 252/64 = 3, so it stays below 4 while x < image_width.
    return picture == 0 ? block_colors[4 * x / image_width] : flat_color;
}

// RGBA bytes of a picture, row 0 at the top.
std::vector<std::uint8_t> picture_rgba(int picture) {
    // Pixels are appended row by row with alpha 255, so every test picture is opaque and tightly
    // packed at 4 bytes per pixel.
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t y = 0; y < image_height; ++y) {
        for (std::uint32_t x = 0; x < image_width; ++x) {
            const Rgb c = picture_color(picture, x);
            bytes.insert(bytes.end(), {c[0], c[1], c[2], 255});
        }
    }
    return bytes;
}

// Both test pictures with one filter under test; picture 0 is shown first.
class PictureRig : public qvl::host::FilterRig {
public:
    // Builds a two-texture picture source and hands it to FilterRig, which creates the filter with
    // these settings and attaches it to the source.
    PictureRig(const char* filter_id, obs_data_t* settings)
        : FilterRig(qvl::host::make_picture_source(image_width, image_height, {picture_rgba(0), picture_rgba(1)}),
                    image_width, image_height, filter_id, settings) {}

    // Only switches the texture index the source draws; the change shows up in the next render.
    void show(int picture) { qvl::host::show_picture(source(), picture); }
    // Each call waits for a video tick of its own before reading back, so consecutive calls see
    // consecutive frames of the filter.
    std::vector<std::uint8_t> render() { return render_bgra(); }
};

// The picture's own bytes in BGRA, as a render reads them back.
std::vector<std::uint8_t> picture_bytes(int picture) {
    std::vector<std::uint8_t> bytes = picture_rgba(picture);
    // Swaps bytes 0 and 2 of every 4-byte pixel, turning R,G,B,A into B,G,R,A; the i + 3 bound
    // leaves a trailing partial pixel untouched.
    for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) std::swap(bytes[i], bytes[i + 2]);
    return bytes;
}

// Reads each pixel's four bytes as one 32-bit value, so alpha counts as part of the colour. Only
// the number of values is used, so byte order does not matter.
std::set<std::uint32_t> distinct_colors(const std::vector<std::uint8_t>& bgra) {
    std::set<std::uint32_t> colors;
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
        std::uint32_t value;
        std::memcpy(&value, bgra.data() + i, 4);
        colors.insert(value);
    }
    return colors;
}

// Sum over every byte of its distance from the most frequent colour of the picture: what strokes
// and trails add to a flat poster.
long residue(const std::vector<std::uint8_t>& bgra) {
    // Counts every whole pixel value to find the most frequent one, the mode.
    std::map<std::uint32_t, std::size_t> counts;
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
        std::uint32_t value;
        std::memcpy(&value, bgra.data() + i, 4);
        ++counts[value];
    }
    std::uint32_t mode = 0;
    std::size_t best = 0;
    // std::map iterates in ascending order and only a strictly larger count replaces the mode, so
    // a tie keeps the smaller value.
    for (const auto& [value, count] : counts) {
        if (count > best) {
            best = count;
            mode = value;
        }
    }
    std::uint8_t m[4];
    std::memcpy(m, &mode, 4);
    long sum = 0;
    // m[i % 4] is the mode's byte for byte i's channel. With a BGRA mode of 50,100,200,255, an
    // opaque black pixel adds 50 + 100 + 200 + 0 = 350, and a pixel equal to the mode adds 0.
    for (std::size_t i = 0; i < bgra.size(); ++i) sum += std::abs(int{bgra[i]} - int{m[i % 4]});
    return sum;
}

// The posteriser's engine settings for its defaults.
qvl::Config poster_default_config() {
    // Mirrors the posteriser's sheet defaults in poster_controls, such as 24 colours, width 480
    // and 4096 samples, together with the remaining engine fields. The poster test compares the
    // filter pixel by pixel with an engine built from this, so a default changed on either side
    // must change here too.
    qvl::Config c;
    c.trace_width = 480;
    c.colors = 24;
    c.palette_samples = 4096;
    c.segments = 2048;
    c.detail_priority = 2.0f;
    c.population_exponent = 0.65f;
    c.family_priority = 1.0f;
    c.structure_radius = 2;
    c.structure_threshold = 0.065f;
    c.texture_priority = 0.25f;
    c.lightness_weight = 1.0f;
    c.chroma_weight = 1.0f;
    c.hue_weight = 1.0f;
    c.alpha_weight = 0.7f;
    c.node_separation = 1.08f;
    c.minimum_leaf = 8;
    c.bifurcation_refinement = 4;
    c.prior_learning_rate = 0.08f;
    c.assignment_hysteresis = 0.12f;
    c.palette_update_interval = 2;
    c.persistence = 0.86f;
    c.glow = 0.65f;
    c.glyph_particles = 0;
    c.glyph_spawns_per_frame = 6;
    c.glyphs_enabled = false;
    c.palette_only = true;
    c.glyph_motion = qvl::GlyphMotion::mixed;
    c.frame_budget_ms = 33.333332f;
    c.effect = qvl::EffectStyle::phosphor_traces;
    return c;
}

// Look values that leave the poster colours as they are.
DataPtr neutral_look() {
    // Sets contour and interior ink to 0 and saturation and contrast to 1. The tests that compare
    // exact palette colours or count colours start from this, so ink lines add no darker pixels.
    DataPtr s = qvl::host::make_data();
    obs_data_set_double(s.get(), "qvl_contour_strength", 0.0);
    obs_data_set_double(s.get(), "qvl_interior_ink", 0.0);
    obs_data_set_double(s.get(), "qvl_look_saturation", 1.0);
    obs_data_set_double(s.get(), "qvl_look_contrast", 1.0);
    return s;
}

// ---- registration --------------------------------------------------------------------------------

struct RecordCase {
    // Expected id, display name and output flags of one registered filter.
    const char* id;
    const char* name;
    std::uint32_t flags;
};
// The legacy entry's flags differ from the other two; the end of the registration test reads that
// difference through OBS_SOURCE_CAP_DISABLED.
const RecordCase records[] = {
    {gpu_id, "Quorvel (GPU)", 0x8001},
    {poster_id, "Posterizer Vantrel", 0x8001},
    {legacy_id, "Corvane (legacy scene compatibility)", 0x8401},
};

// Copy of a registered record, as libobs keeps it for a new instance.
obs_source_info record_of(const char* id) {
    // A private instance is created only to reach its record, and the SourcePtr releases it on
    // return after the record has been copied out. A failed creation or search yields a
    // value-initialised record, whose null id fails the ASSERT_STREQ in the test.
    SourcePtr filter(obs_source_create_private(id, "registration", nullptr));
    const obs_source_info* found = filter ? qvl::host::registered_record(filter.get()) : nullptr;
    return found != nullptr ? *found : obs_source_info{};
}

TEST(GpuFilterRegistration, ThreeFiltersWithTheirIdsNamesFlagsAndCallbacks) {
    for (const RecordCase& c : records) {
        SCOPED_TRACE(c.id);
        bool listed = false;
        const char* id = nullptr;
        // obs_enum_filter_types returns false past the last type. The loop ORs the matches, so a
        // listing at any position counts.
        for (std::size_t i = 0; obs_enum_filter_types(i, &id); ++i) listed = listed || std::strcmp(id, c.id) == 0;
        EXPECT_TRUE(listed);
        EXPECT_STREQ(obs_source_get_display_name(c.id), c.name);
        EXPECT_EQ(obs_get_source_output_flags(c.id), c.flags);

        obs_source_info record = record_of(c.id);
        ASSERT_STREQ(record.id, c.id);
        EXPECT_EQ(record.type, OBS_SOURCE_TYPE_FILTER);
        ASSERT_NE(record.get_name, nullptr);
        EXPECT_STREQ(record.get_name(nullptr), c.name);
        // Each listed callback must be set and every other field beyond id, type, flags and name
        // must be zero. The helper zeroes those and compares the rest with an empty record, so an
        // extra callback fails the check.
        qvl::host::expect_only_callbacks(
            record, {QVL_RECORD_FIELD(create), QVL_RECORD_FIELD(destroy), QVL_RECORD_FIELD(get_defaults),
                     QVL_RECORD_FIELD(get_properties), QVL_RECORD_FIELD(update), QVL_RECORD_FIELD(video_render)});
    }

    // The legacy id is the posteriser in everything but id, flags and name; the GPU vector
    // filter shares destroy, update and render with it.
    const obs_source_info gpu = record_of(gpu_id);
    const obs_source_info poster = record_of(poster_id);
    const obs_source_info legacy = record_of(legacy_id);
    // Equal pointers mean the two ids share one function. The legacy get_name must differ because
    // it returns the other display name.
    EXPECT_EQ(legacy.create, poster.create);
    EXPECT_EQ(legacy.destroy, poster.destroy);
    EXPECT_EQ(legacy.get_defaults, poster.get_defaults);
    EXPECT_EQ(legacy.get_properties, poster.get_properties);
    EXPECT_EQ(legacy.update, poster.update);
    EXPECT_EQ(legacy.video_render, poster.video_render);
    EXPECT_NE(legacy.get_name, poster.get_name);
    // The GPU filter has its own create but reuses the posteriser's destroy, update and render.
    EXPECT_EQ(gpu.destroy, poster.destroy);
    EXPECT_EQ(gpu.update, poster.update);
    EXPECT_EQ(gpu.video_render, poster.video_render);
    EXPECT_NE(gpu.create, poster.create);
    // Hidden from the list of filters a user can add.
    EXPECT_NE(obs_get_source_output_flags(legacy_id) & OBS_SOURCE_CAP_DISABLED, 0u);
    EXPECT_EQ(obs_get_source_output_flags(poster_id) & OBS_SOURCE_CAP_DISABLED, 0u);
}

// ---- effects -------------------------------------------------------------------------------------

TEST(GpuFilterEffects, CompileWithTheirParametersAndDrawTechnique) {
    struct EffectCase {
        const char* name;
        const char* text;
        std::vector<const char*> parameters;
    };
    const EffectCase effects[] = {
        {qvl::plugin::poster_effect_name,
         qvl::plugin::poster_effect_text,
         {"ViewProj", "image", "label_image", "palette_image", "label_texel", "source_texel", "contour_strength",
          "interior_ink", "line_reach", "look_saturation", "look_contrast", "look_enabled"}},
        {qvl::plugin::overlay_effect_name, qvl::plugin::overlay_effect_text, {"ViewProj"}},
        {qvl::plugin::trail_effect_name, qvl::plugin::trail_effect_text, {"ViewProj", "image", "decay"}},
    };
    // The harness makes every compile and destroy call of the loop inside this scope, as it does
    // with its other graphics calls.
    qvl::host::GraphicsScope graphics;
    for (const EffectCase& c : effects) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text[0], '\n');
        char* errors = nullptr;
        gs_effect_t* effect = gs_effect_create(c.text, c.name, &errors);
        // Compile errors come back as an allocated string, which is printed on failure and
        // released with bfree before the next effect.
        EXPECT_EQ(errors, nullptr) << errors;
        bfree(errors);
        ASSERT_NE(effect, nullptr);
        EXPECT_NE(gs_effect_get_technique(effect, "Draw"), nullptr);
        // The count must equal the list, so an extra parameter fails the test just as a missing
        // one does.
        EXPECT_EQ(gs_effect_get_num_params(effect), c.parameters.size());
        for (const char* parameter : c.parameters) {
            EXPECT_NE(gs_effect_get_param_by_name(effect, parameter), nullptr) << parameter;
        }
        gs_effect_destroy(effect);
    }
}

// ---- settings ------------------------------------------------------------------------------------

struct Control {
    // The key and label must match the property's name and description, in sheet order.
    const char* key;
    const char* label;
    obs_property_type type;
    // min, max and step apply only to number sliders. value is the default, stored as a double
    // even for integers and lists.
    double min, max, step, value;
    // For list controls, each item's display name and integer value, in order.
    std::vector<std::pair<const char*, long long>> items;
};

// The effect list defaults to 0, "Phosphor traces"; glyph motion defaults to 2, "Mixed".
const Control gpu_controls[] = {
    {"qvl_colors", "Poster colors", OBS_PROPERTY_INT, 2, 32, 1, 8, {}},
    {"qvl_trace_width", "Analysis/trace width", OBS_PROPERTY_INT, 160, 960, 16, 480, {}},
    {"qvl_segments", "Segments per frame", OBS_PROPERTY_INT, 64, 8192, 64, 2048, {}},
    {"qvl_persistence", "Trace history", OBS_PROPERTY_FLOAT, 0, 0.98, 0.01, 0.86, {}},
    {"qvl_glyphs", "Independent glyph particles", OBS_PROPERTY_INT, 0, 2048, 32, 256, {}},
    {"qvl_effect",
     "Effect",
     OBS_PROPERTY_LIST,
     0,
     0,
     0,
     0,
     {{"Phosphor traces", 0}, {"Liquid metal", 1}, {"Emboss + color sheen", 2}}},
    {"qvl_glyph_motion", "Glyph motion", OBS_PROPERTY_LIST, 0, 0, 0, 2, {{"Falling", 0}, {"Arcing", 1}, {"Mixed", 2}}},
};

// The legacy id shares this whole sheet, as it shares get_properties and get_defaults with the
// posteriser.
const Control poster_controls[] = {
    {"qvl_colors", "Colors", OBS_PROPERTY_INT, 2, 64, 1, 24, {}},
    {"qvl_contour_strength", "Graphic contour strength", OBS_PROPERTY_FLOAT, 0, 1, 0.01, 0.16, {}},
    {"qvl_interior_ink", "Interior detail ink", OBS_PROPERTY_FLOAT, 0, 0.5, 0.01, 0.06, {}},
    {"qvl_line_reach", "Ink line reach", OBS_PROPERTY_FLOAT, 0, 2.5, 0.05, 0.65, {}},
    {"qvl_look_saturation", "Look saturation", OBS_PROPERTY_FLOAT, 0.5, 1.8, 0.01, 1.06, {}},
    {"qvl_look_contrast", "Look contrast", OBS_PROPERTY_FLOAT, 0.5, 1.8, 0.01, 1.04, {}},
    {"qvl_trace_width", "Analysis resolution (width)", OBS_PROPERTY_INT, 160, 960, 16, 480, {}},
    {"qvl_palette_samples", "Palette sample budget", OBS_PROPERTY_INT, 512, 16384, 512, 4096, {}},
    {"qvl_node_separation", "Node separation", OBS_PROPERTY_FLOAT, 0, 2.5, 0.01, 1.08, {}},
    {"qvl_lightness_weight", "Lightness weight", OBS_PROPERTY_FLOAT, 0, 4, 0.05, 1, {}},
    {"qvl_chroma_weight", "Chroma weight", OBS_PROPERTY_FLOAT, 0, 4, 0.05, 1, {}},
    {"qvl_hue_weight", "Hue weight", OBS_PROPERTY_FLOAT, 0, 4, 0.05, 1, {}},
    {"qvl_alpha_weight", "Alpha weight", OBS_PROPERTY_FLOAT, 0, 4, 0.05, 0.7, {}},
    {"qvl_detail_priority", "Detail priority", OBS_PROPERTY_FLOAT, 0, 8, 0.1, 2, {}},
    {"qvl_population_exponent", "Area exponent", OBS_PROPERTY_FLOAT, 0.1, 1, 0.01, 0.65, {}},
    {"qvl_family_priority", "Color-family priority", OBS_PROPERTY_FLOAT, 0, 4, 0.05, 1, {}},
    {"qvl_structure_radius", "Structure radius", OBS_PROPERTY_INT, 0, 4, 1, 2, {}},
    {"qvl_structure_threshold", "Structure edge threshold", OBS_PROPERTY_FLOAT, 0, 0.25, 0.005, 0.065, {}},
    {"qvl_texture_priority", "Texture assignment priority", OBS_PROPERTY_FLOAT, 0, 1, 0.01, 0.25, {}},
    {"qvl_prior_learning_rate", "Temporal prior learning", OBS_PROPERTY_FLOAT, 0.01, 1, 0.01, 0.08, {}},
    {"qvl_assignment_hysteresis", "Color stability", OBS_PROPERTY_FLOAT, 0, 0.5, 0.01, 0.12, {}},
    {"qvl_palette_update_interval", "Palette refresh interval (frames)", OBS_PROPERTY_INT, 1, 8, 1, 2, {}},
    {"qvl_minimum_leaf", "Minimum bifurcation leaf", OBS_PROPERTY_INT, 1, 64, 1, 8, {}},
    {"qvl_bifurcation_refinement", "Bifurcation refinement passes", OBS_PROPERTY_INT, 0, 12, 1, 4, {}},
};

// Walks the sheet's properties and the listed controls in lockstep. Each property must match its
// control's key, label and type, then its slider range and step or its list items. The defaults
// object must hold a default of the matching numeric kind.
void expect_sheet(const char* id, const Control* controls, std::size_t count) {
    SCOPED_TRACE(id);
    qvl::host::PropertiesPtr props(obs_get_source_properties(id));
    ASSERT_TRUE(props);
    DataPtr defaults(obs_get_source_defaults(id));
    ASSERT_TRUE(defaults);
    obs_property_t* p = obs_properties_first(props.get());
    for (std::size_t i = 0; i < count; ++i) {
        const Control& c = controls[i];
        SCOPED_TRACE(c.key);
        // A sheet shorter than the list stops here, rather than dereferencing null in the checks
        // below.
        ASSERT_NE(p, nullptr) << "missing control";
        EXPECT_STREQ(obs_property_name(p), c.key);
        EXPECT_STREQ(obs_property_description(p), c.label);
        ASSERT_EQ(obs_property_get_type(p), c.type);
        obs_data_item_t* item = obs_data_item_byname(defaults.get(), c.key);
        ASSERT_NE(item, nullptr);
        EXPECT_TRUE(obs_data_has_default_value(defaults.get(), c.key));
        if (c.type == OBS_PROPERTY_FLOAT) {
            EXPECT_EQ(obs_property_float_type(p), OBS_NUMBER_SLIDER);
            EXPECT_EQ(obs_property_float_min(p), c.min);
            EXPECT_EQ(obs_property_float_max(p), c.max);
            EXPECT_EQ(obs_property_float_step(p), c.step);
            EXPECT_EQ(obs_data_item_numtype(item), OBS_DATA_NUM_DOUBLE);
            EXPECT_EQ(obs_data_get_default_double(defaults.get(), c.key), c.value);
        } else {
            if (c.type == OBS_PROPERTY_INT) {
                EXPECT_EQ(obs_property_int_type(p), OBS_NUMBER_SLIDER);
                EXPECT_EQ(obs_property_int_min(p), c.min);
                EXPECT_EQ(obs_property_int_max(p), c.max);
                EXPECT_EQ(obs_property_int_step(p), c.step);
            } else {
                EXPECT_EQ(obs_property_list_type(p), OBS_COMBO_TYPE_LIST);
                EXPECT_EQ(obs_property_list_format(p), OBS_COMBO_FORMAT_INT);
                ASSERT_EQ(obs_property_list_item_count(p), c.items.size());
                for (std::size_t k = 0; k < c.items.size(); ++k) {
                    EXPECT_STREQ(obs_property_list_item_name(p, k), c.items[k].first);
                    EXPECT_EQ(obs_property_list_item_int(p, k), c.items[k].second);
                }
            }
            EXPECT_EQ(obs_data_item_numtype(item), OBS_DATA_NUM_INT);
            // Integer and list defaults are written as whole numbers in the table, so the cast
            // back to long long is exact.
            EXPECT_EQ(obs_data_get_default_int(defaults.get(), c.key), static_cast<long long>(c.value));
        }
        // Releases the reference taken by obs_data_item_byname; obs_property_next then moves p on
        // and sets it to null after the last property.
        obs_data_item_release(&item);
        obs_property_next(&p);
    }
    // A sheet longer than the list leaves p non-null after the loop.
    EXPECT_EQ(p, nullptr) << "more controls than listed";
}

TEST(GpuFilterSettings, PropertySheetsAndDefaults) {
    expect_sheet(gpu_id, gpu_controls, std::size(gpu_controls));
    expect_sheet(poster_id, poster_controls, std::size(poster_controls));
    expect_sheet(legacy_id, poster_controls, std::size(poster_controls));
}

// ---- the poster ----------------------------------------------------------------------------------

// The first render passes the input through; every later one shows the analysis of the picture
// captured one render earlier: each pixel the palette colour of its cell's label (the lattice is
// the picture's own size here), exactly as an engine with the posteriser's settings gives it.
TEST(GpuFilterPoster, ShowsTheEnginesPaletteColoursOneRenderLate) {
    // Two colours are fewer than the four blocks, four match them, and 24 is the posteriser's
    // default.
    for (int colors : {2, 4, 24}) {
        SCOPED_TRACE(colors);
        DataPtr settings = neutral_look();
        obs_data_set_int(settings.get(), "qvl_colors", colors);
        PictureRig rig(poster_id, settings.get());
        ASSERT_TRUE(rig.created());
        // Nothing has been analysed yet, so the input itself comes back, already in BGRA.
        EXPECT_EQ(rig.render(), picture_bytes(0)) << "the first render passes the input through";

        qvl::Config config = poster_default_config();
        config.colors = static_cast<std::uint32_t>(colors);
        qvl::Engine reference(config);
        std::vector<std::uint8_t> rgba(std::size_t{image_width} * image_height * 4);
        const std::vector<std::uint8_t> bgra = picture_bytes(0);
        // Turns the expected BGRA back into RGBA for the engine, which gives exactly
        // picture_rgba(0).
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            rgba[i] = bgra[i + 2];
            rgba[i + 1] = bgra[i + 1];
            rgba[i + 2] = bgra[i];
            rgba[i + 3] = bgra[i + 3];
        }
        qvl::FrameView view;
        view.plane0 = rgba.data();
        view.width = image_width;
        view.height = image_height;
        view.stride0 = 4 * image_width;
        view.full_range = true;
        // Each pass steps the reference once and renders once. Because the filter shows its
        // analysis one render late, the reference's k-th step matches the filter's render number k
        // + 1, the first render having passed the input through.
        for (int frame = 1; frame <= 4; ++frame) {
            SCOPED_TRACE(frame);
            reference.process(view);
            const std::vector<std::uint8_t> out = rig.render();
            ASSERT_EQ(out.size(), bgra.size());
            ASSERT_EQ(reference.labels().size(), std::size_t{image_width} * image_height);
            // The poster can never show more colours than its palette holds, whatever the labels
            // are.
            EXPECT_LE(distinct_colors(out).size(), static_cast<std::size_t>(colors));
            std::size_t mismatches = 0;
            for (std::size_t i = 0; i < reference.labels().size(); ++i) {
                const auto& expected = reference.palette().at(reference.labels()[i]).rgba;
                const std::uint8_t* px = out.data() + 4 * i;
                // px is BGRA, so px[2] is compared with the expected red. One level of difference
                // is allowed per colour channel, while alpha must stay exactly 255.
                const bool same = std::abs(px[2] - expected[0]) <= 1 && std::abs(px[1] - expected[1]) <= 1 &&
                                  std::abs(px[0] - expected[2]) <= 1 && px[3] == 255;
                // Only the first mismatch is reported in detail; every one is still counted.
                if (!same && mismatches++ == 0) {
                    ADD_FAILURE() << "pixel " << i << ": " << int{px[2]} << "," << int{px[1]} << "," << int{px[0]}
                                  << "," << int{px[3]} << " instead of " << int{expected[0]} << "," << int{expected[1]}
                                  << "," << int{expected[2]};
                }
            }
            EXPECT_EQ(mismatches, 0u);
        }
    }
}

// With its default look the posteriser inks the label contours: the columns on both sides of a
// block edge are darker than the middle of the blocks, and the picture keeps its alpha.
TEST(GpuFilterPoster, DefaultLookInksContours) {
    // No neutral look here: the default ink settings are meant to draw contours.
    DataPtr settings = qvl::host::make_data();
    obs_data_set_int(settings.get(), "qvl_colors", 4);
    PictureRig rig(poster_id, settings.get());
    ASSERT_TRUE(rig.created());
    // This first render passes the input through and is discarded.
    rig.render();
    const std::vector<std::uint8_t> out = rig.render();
    // Samples row 16, the middle of the 32 rows, and sums B, G and R as a rough brightness.
    const auto brightness = [&](std::uint32_t x) {
        const std::uint8_t* px = out.data() + 4 * (std::size_t{16} * image_width + x);
        EXPECT_EQ(px[3], 255);
        return px[0] + px[1] + px[2];
    };
    for (std::uint32_t edge : {16u, 32u, 48u}) {
        SCOPED_TRACE(edge);
        // For edge 16, x = 15 must be darker than x = 8 inside block 0, and x = 16 darker than x =
        // 24 inside block 1.
        EXPECT_LT(brightness(edge - 1), brightness(edge - 8));
        EXPECT_LT(brightness(edge), brightness(edge + 8));
    }
}

// A filter saved under the legacy id renders byte for byte as the posteriser with the same settings.
TEST(GpuFilterPoster, LegacyIdRendersAsThePosteriser) {
    DataPtr settings = qvl::host::make_data();
    obs_data_set_int(settings.get(), "qvl_colors", 5);
    obs_data_set_double(settings.get(), "qvl_line_reach", 1.5);
    PictureRig poster(poster_id, settings.get());
    // Both rigs take the same settings object, so any difference in output can only come from the
    // id.
    PictureRig legacy(legacy_id, settings.get());
    ASSERT_TRUE(poster.created());
    ASSERT_TRUE(legacy.created());
    for (int frame = 0; frame < 6; ++frame) {
        SCOPED_TRACE(frame);
        // Switching to the flat picture at frame 3 makes the six comparisons cover the
        // pass-through, the block analysis and the one-late switch to the flat picture.
        if (frame == 3) {
            poster.show(1);
            legacy.show(1);
        }
        EXPECT_EQ(poster.render(), legacy.render());
    }
}

// Lattices of every width modulo 4, so that the label texture's rows are of every length the
// driver pads to 4 bytes (the sanitizer build reports any read past the label bytes). The vertical
// blocks give every row of the posteriser's poster the same colours, which a wrong row pitch would
// shear; the vector filter draws its analysis over them.
TEST(GpuFilterPoster, LatticesOfEveryWidthModuloFourDrawTheirRows) {
    for (const char* id : {poster_id, gpu_id}) {
        for (int columns : {32, 33, 34, 35}) {
            SCOPED_TRACE(std::string(id) + ", " + std::to_string(columns) + " columns");
            DataPtr settings = neutral_look();
            // Widths 32 to 35 are all below the 64-pixel picture, so the lattice takes these
            // widths and covers every remainder modulo 4.
            obs_data_set_int(settings.get(), "qvl_trace_width", columns);
            obs_data_set_int(settings.get(), "qvl_colors", 4);
            PictureRig rig(id, settings.get());
            ASSERT_TRUE(rig.created());
            // Created after the rig, so the check at the end sees what the renders log rather than
            // the creation.
            qvl::host::ErrorLog log;
            EXPECT_EQ(rig.render(), picture_bytes(0)) << "the first render passes the input through";
            const std::vector<std::uint8_t> out = rig.render();
            ASSERT_EQ(out.size(), picture_bytes(0).size());
            EXPECT_NE(out, picture_bytes(0));
            // Only the posteriser's output is checked row by row; the vector filter draws strokes
            // that make rows differ.
            if (std::strcmp(id, poster_id) == 0) {
                EXPECT_LE(distinct_colors(out).size(), 4u);
                const std::size_t row = 4 * std::size_t{image_width};
                for (std::size_t y = 1; y < image_height; ++y) {
                    // Every row must equal row 0 byte for byte, which a wrong label row pitch
                    // would break by shifting the block edges from row to row.
                    EXPECT_TRUE(std::equal(out.begin(), out.begin() + row, out.begin() + y * row)) << "row " << y;
                }
            }
            // GoogleTest evaluates the streamed message only on failure, so front() is never
            // called on an empty list.
            EXPECT_TRUE(log.lines().empty()) << log.lines().front();
        }
    }
}

// ---- settings at the next render -----------------------------------------------------------------

TEST(GpuFilterSettings, UpdatesApplyAtTheNextRender) {
    DataPtr settings = neutral_look();
    obs_data_set_int(settings.get(), "qvl_colors", 8);
    PictureRig rig(poster_id, settings.get());
    ASSERT_TRUE(rig.created());
    rig.render();
    // Eight palette colours for four flat blocks give exactly four colours.
    EXPECT_EQ(distinct_colors(rig.render()).size(), 4u) << "eight colours keep the four blocks apart";

    obs_data_set_int(settings.get(), "qvl_colors", 2);
    // The update waits two video ticks, so the next render already uses two colours.
    rig.update(settings.get());
    EXPECT_LE(distinct_colors(rig.render()).size(), 2u);

    // A trace width that changes the lattice (64 to 40 columns) rebuilds: that render passes
    // through, the next one shows the new analysis.
    obs_data_set_int(settings.get(), "qvl_trace_width", 40);
    rig.update(settings.get());
    EXPECT_EQ(rig.render(), picture_bytes(0));
    EXPECT_LE(distinct_colors(rig.render()).size(), 2u);
    // One that keeps it (both widths at or above the picture's) does not.
    obs_data_set_int(settings.get(), "qvl_trace_width", 480);
    rig.update(settings.get());
    // Going from 40 to 480 changes the lattice back to 64 columns, so this render rebuilds and
    // passes through; it is consumed here.
    rig.render();
    obs_data_set_int(settings.get(), "qvl_trace_width", 960);
    rig.update(settings.get());
    // 480 and 960 both give the picture's own 64 columns, so no rebuild happens and the output is
    // the analysis, not the input.
    EXPECT_NE(rig.render(), picture_bytes(0));
}

// ---- the GPU vector filter -------------------------------------------------------------------------

// Strokes are drawn into a trail that fades by "Trace history" per render: once the picture
// turns flat, the strokes of the blocks linger and fade with 0.9, and are gone at once with 0.
TEST(GpuFilterTrail, StrokesFadeByTheTraceHistory) {
    std::map<double, std::vector<long>> residues;
    // Persistence 0 keeps only the current strokes; 0.9 keeps a fading trail to compare against.
    for (double persistence : {0.0, 0.9}) {
        DataPtr settings = qvl::host::make_data();
        obs_data_set_double(settings.get(), "qvl_persistence", persistence);
        // Glyphs are off, so strokes alone account for the residue.
        obs_data_set_int(settings.get(), "qvl_glyphs", 0);
        PictureRig rig(gpu_id, settings.get());
        ASSERT_TRUE(rig.created());
        EXPECT_EQ(rig.render(), picture_bytes(0)) << "the first render passes the input through";
        const std::vector<std::uint8_t> drawn = rig.render();
        // The poster alone would give at most four colours here, so more than four means strokes
        // were drawn.
        EXPECT_GT(distinct_colors(drawn).size(), 4u) << "no strokes over the poster";
        // Four more renders build up the trail before the picture changes.
        for (int frame = 0; frame < 4; ++frame) rig.render();
        rig.show(1);
        rig.render();  // still the analysis of the blocks
        // Records the residue of 24 renders of the flat picture for each persistence.
        for (int frame = 0; frame < 24; ++frame) residues[persistence].push_back(residue(rig.render()));
    }
    const std::vector<long>& faded = residues[0.9];
    const std::vector<long>& current = residues[0.0];
    // For the first 8 renders, the fading trail's residue must exceed 1.5 times the current-only
    // residue, using integer division.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_GT(faded[i], current[i] + current[i] / 2) << i;
    // A fade of 0.9 per render leaves 0.9^23, about 0.089 of the first value, after 23 more
    // renders, well below the required half.
    EXPECT_LT(faded.back(), faded.front() / 2) << "the trail does not fade";
    // No render may grow by 10% or more over the one before it, so the trail never brightens
    // again.
    for (std::size_t i = 1; i < faded.size(); ++i) EXPECT_LT(faded[i], faded[i - 1] + faded[i - 1] / 10) << i;
}

// A flat picture has no boundaries: with glyphs off the engine draws nothing, the output is the
// flat poster, and the empty overlay raises no graphics errors.
TEST(GpuFilterTrail, APictureWithoutStrokesDrawsOnlyThePoster) {
    DataPtr settings = qvl::host::make_data();
    obs_data_set_int(settings.get(), "qvl_glyphs", 0);
    PictureRig rig(gpu_id, settings.get());
    ASSERT_TRUE(rig.created());
    // The flat picture is shown before the first render, so even the pass-through render is flat.
    rig.show(1);
    qvl::host::ErrorLog log;
    for (int frame = 0; frame < 5; ++frame) {
        SCOPED_TRACE(frame);
        const std::vector<std::uint8_t> out = rig.render();
        const std::set<std::uint32_t> colors = distinct_colors(out);
        // Exactly one colour: no stroke, glyph or ink pixel, and an empty overlay drawn over
        // nothing.
        ASSERT_EQ(colors.size(), 1u);
        // out[0] is blue, so it is compared with flat_color[2], and out[2] with red.
        EXPECT_NEAR(out[0], flat_color[2], 1);
        EXPECT_NEAR(out[1], flat_color[1], 1);
        EXPECT_NEAR(out[2], flat_color[0], 1);
    }
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

// ---- host memory ---------------------------------------------------------------------------------

TEST(GpuFilterLifetime, ManyInstancesLeaveNoHostMemory) {
    // The rounds cycle through the ids, so each of the three filters is created and destroyed five
    // times.
    const char* ids[] = {gpu_id, poster_id, legacy_id};
    long before = 0;
    for (int round = 0; round < 15; ++round) {
        {
            DataPtr settings = qvl::host::make_data();
            // Colours run from 2 to 16 across the rounds, so palettes of many sizes are allocated.
            obs_data_set_int(settings.get(), "qvl_colors", 2 + round);
            PictureRig rig(ids[round % 3], settings.get());
            ASSERT_TRUE(rig.created());
            for (int frame = 0; frame < 3; ++frame) rig.render();
            // Widths 32 to 46 are all below 64 and differ every round, so each update rebuilds the
            // lattice.
            obs_data_set_int(settings.get(), "qvl_trace_width", 32 + round);
            rig.update(settings.get());
            rig.render();
            rig.render();
        }
        // The host releases destroyed sources in the background; count once it has finished.
        const long now = qvl::host::settled_allocs();
        // The first rounds settle what the host keeps between instances (the shared effects).
        if (round == 2) {
            before = now;
        } else if (round > 2) {
            // Every later round must return to exactly the baseline, so any per-instance leak
            // shows up as growth.
            EXPECT_EQ(now, before) << "round " << round;
        }
    }
}

}  // namespace
