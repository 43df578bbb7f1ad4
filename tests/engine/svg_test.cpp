/*
 * Checks the SVG text the engine writes from its trace segments and draw commands, both from
 * internal state set by hand and from frames run through the whole pipeline. Fixed fragments pin
 * the exact skeleton, and xml_fault checks that the output is well formed within the small XML
 * subset it uses. Helpers read coordinates and attributes back out, so each element can be
 * compared with the segment or command behind it. Numbers must have exactly two decimals, be
 * rounded from the float's value, and not depend on the C or C++ global locale.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <clocale>
#include <cstdlib>
#include <locale>
#include <set>
#include <string>
#include <vector>

#include "engine/engine_impl.hpp"
#include "tests/support/frames.hpp"

namespace qvl {
namespace {

// Header written before any frame has set a size, so width, height and viewBox are all zero.
const std::string opening_empty =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"0\" height=\"0\" viewBox=\"0 0 0 0\" "
    "shape-rendering=\"geometricPrecision\">\n";
// Full-size background rectangle that follows the opening tag in every snapshot.
const std::string background = "<rect width=\"100%\" height=\"100%\" fill=\"#050907\"/>\n";
// Closes the single path that holds every trace segment. The segment coordinates go between the
// opening <path d=" and this tail, so an empty segment list leaves d empty.
const std::string trace_tail = "\" fill=\"none\" stroke=\"#82b361\" stroke-opacity=\".32\" stroke-width=\"1\"/>\n";
const std::string closing = "</svg>\n";

// A minimal well-formedness check for the subset of XML the snapshot uses: elements, quoted
// attributes and character data, one root element. Returns an empty string or the first fault.
std::string xml_fault(const std::string& text) {
    // Stack of element names still open. A closing tag must match the top of it.
    std::vector<std::string> open;
    std::size_t i = 0;
    bool root_seen = false;
    // Name characters include the hyphen of names such as stroke-width and the colon of prefixed
    // names.
    auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':'; };
    while (i < text.size()) {
        const char c = text[i];
        if (c != '<') {
            // Outside tags, a raw ampersand or greater-than sign is a fault, since the check reads
            // no entity references.
            if (c == '&' || c == '>') return "bare " + std::string(1, c) + " at " + std::to_string(i);
            // Only newlines may stand before, between or after the root element.
            if (open.empty() && c != '\n') return "text outside the root at " + std::to_string(i);
            ++i;
            continue;
        }
        ++i;
        if (i < text.size() && text[i] == '/') {
            // Closing tag: the name after the slash must equal the innermost open element and be
            // followed directly by '>'.
            const std::size_t start = ++i;
            while (i < text.size() && is_name(text[i])) ++i;
            const std::string name = text.substr(start, i - start);
            if (open.empty() || open.back() != name) return "unbalanced </" + name + ">";
            if (i >= text.size() || text[i] != '>') return "bad closing tag " + name;
            open.pop_back();
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && is_name(text[i])) ++i;
        const std::string name = text.substr(start, i - start);
        if (name.empty()) return "empty element name at " + std::to_string(start);
        // An element that opens when nothing is open, after the root was already seen, would be a
        // second root.
        if (open.empty() && root_seen) return "second root element " + name;
        root_seen = true;
        // Attribute names seen on this element, so that a repeated attribute is reported.
        std::set<std::string> attributes;
        while (true) {
            if (i >= text.size()) return "unterminated element " + name;
            // The element ends at '>' or at a self-closing '/>'. Before that, every attribute must
            // follow exactly one blank.
            if (text[i] == '>' || text.compare(i, 2, "/>") == 0) break;
            if (text[i] != ' ') return "no blank before attribute in " + name;
            const std::size_t attribute_start = ++i;
            while (i < text.size() && is_name(text[i])) ++i;
            const std::string attribute = text.substr(attribute_start, i - attribute_start);
            if (attribute.empty() || !attributes.insert(attribute).second) return "bad attribute in " + name;
            // Only double-quoted values written as name="..." are accepted. The scan then runs to
            // the next quote.
            if (text.compare(i, 2, "=\"") != 0) return "unquoted attribute " + attribute;
            i += 2;
            while (i < text.size() && text[i] != '"') {
                if (text[i] == '<' || text[i] == '&') return "markup inside attribute " + attribute;
                ++i;
            }
            // If no closing quote was found, i now lies past the end, and the next pass reports
            // the element as unterminated.
            ++i;
        }
        // An element ended by '>' stays open until its closing tag. A self-closing one is stepped
        // over without being pushed.
        if (text[i] == '>') {
            open.push_back(name);
            ++i;
        } else {
            i += 2;
        }
    }
    if (!open.empty()) return "unclosed <" + open.back() + ">";
    // An empty string means no fault was found.
    return root_seen ? "" : "no root element";
}

TEST(Svg, BeforeAnyFrameIsEmptySkeleton) {
    // An engine that has processed nothing writes zero size, the background, an empty trace path
    // and the closing tag.
    const Engine engine(Config{});
    const std::string text = engine.svg_snapshot();
    EXPECT_EQ(text, opening_empty + background + "<path d=\"" + trace_tail + closing);
    EXPECT_EQ(xml_fault(text), "");
}

TEST(Svg, PaletteOnlyFrameGivesSkeletonWithFrameSize) {
    Config config;
    // In palette-only mode the frame still sets the size in the header, but no segments or
    // commands are written.
    config.palette_only = true;
    Engine engine(config);
    test::Frame frame(PixelFormat::rgba, 64, 36);
    frame.fill_packed(10, 200, 30, 255);
    engine.process(frame.view());
    EXPECT_EQ(engine.svg_snapshot(),
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"36\" viewBox=\"0 0 64 36\" "
              "shape-rendering=\"geometricPrecision\">\n" +
                  background + "<path d=\"" + trace_tail + closing);
}

DrawCommand command(CommandKind kind, float x0, float y0, float x1, float y1, float width, float alpha, std::uint8_t r,
                    std::uint8_t g, std::uint8_t b, char character) {
    // Sets every field the snapshot could write. id and glow get fixed values that never appear in
    // the expected text, which shows that those fields are left out.
    DrawCommand c;
    c.kind = kind;
    c.id = 99;
    c.x0 = x0;
    c.y0 = y0;
    c.x1 = x1;
    c.y1 = y1;
    c.width = width;
    c.alpha = alpha;
    c.glow = 0.75f;
    c.r = r;
    c.g = g;
    c.b = b;
    c.character = character;
    return c;
}

TEST(Svg, SegmentsAndCommandsAreWrittenInListOrder) {
    Engine engine(Config{});
    // Writes segments and commands straight into the internal state without processing a frame, so
    // the expected text follows from the fields alone.
    Engine::Impl& s = EngineAccess::impl(engine);
    s.frame_width = 640;
    s.frame_height = 360;
    TraceSegment vertical;
    vertical.id = 1;
    vertical.x0 = vertical.x1 = 4.0f;
    vertical.y1 = 6.0f;
    TraceSegment horizontal;
    horizontal.id = std::uint64_t{1} << 63;
    horizontal.x1 = 6.5f;
    horizontal.y0 = horizontal.y1 = 1.25f;
    // Both segments go into the one trace path as M x0 y0 L x1 y1 groups in list order. The
    // top-bit id of the second does not appear, since ids are not written.
    s.segments = {vertical, horizontal};
    // Every kind other than glyph becomes its own stroked path with a round cap. A glyph becomes a
    // centred monospace text element holding its character, with its width as an integer font
    // size. Worked values: y 3.125 gives 3.12 and alpha 0.875 gives 0.88, both ties going to the
    // even digit. The colour 171, 205, 239 gives #abcdef.
    s.commands = {
        command(CommandKind::trace, 1.5f, 2.25f, 10.0f, 20.0f, 1.25f, 0.5f, 130, 179, 97, 0),
        command(CommandKind::glyph, -7.25f, 3.125f, 0.0f, 0.0f, 7.0f, 0.875f, 0, 255, 16, 'K'),
        command(CommandKind::glyph_trail, 0.0f, 1.0f, 2.0f, 3.0f, 0.5f, 1.0f, 171, 205, 239, 0),
        command(CommandKind::emboss_shadow, 5.0f, 5.0f, 6.0f, 6.0f, 2.0f, 0.25f, 1, 2, 3, 0),
        command(CommandKind::emboss_sheen, 7.0f, 8.0f, 9.0f, 10.0f, 3.0f, 0.125f, 250, 251, 252, 0),
    };
    const std::string text = engine.svg_snapshot();
    EXPECT_EQ(text,
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"360\" viewBox=\"0 0 640 360\" "
              "shape-rendering=\"geometricPrecision\">\n" +
                  background + "<path d=\"M4.00 0.00L4.00 6.00M0.00 1.25L6.50 1.25" + trace_tail +
                  "<path d=\"M1.50 2.25L10.00 20.00\" fill=\"none\" stroke=\"#82b361\" stroke-opacity=\"0.50\" "
                  "stroke-width=\"1.25\" stroke-linecap=\"round\"/>\n"
                  "<text x=\"-7.25\" y=\"3.12\" fill=\"#00ff10\" fill-opacity=\"0.88\" font-family=\"monospace\" "
                  "font-size=\"7\" text-anchor=\"middle\">K</text>\n"
                  "<path d=\"M0.00 1.00L2.00 3.00\" fill=\"none\" stroke=\"#abcdef\" stroke-opacity=\"1.00\" "
                  "stroke-width=\"0.50\" stroke-linecap=\"round\"/>\n"
                  "<path d=\"M5.00 5.00L6.00 6.00\" fill=\"none\" stroke=\"#010203\" stroke-opacity=\"0.25\" "
                  "stroke-width=\"2.00\" stroke-linecap=\"round\"/>\n"
                  "<path d=\"M7.00 8.00L9.00 10.00\" fill=\"none\" stroke=\"#fafbfc\" stroke-opacity=\"0.12\" "
                  "stroke-width=\"3.00\" stroke-linecap=\"round\"/>\n" +
                  closing);
    EXPECT_EQ(xml_fault(text), "");
}

// The number written for one coordinate, read back from the trace path.
std::string written(Engine& engine, float value) {
    // The first path in the text is the trace path, because a default engine has no commands. The
    // 10 characters skipped are <path d="M, and x0 ends at the following blank.
    Engine::Impl& s = EngineAccess::impl(engine);
    TraceSegment segment;
    segment.x0 = value;
    // Replacing the whole list leaves one segment whose other coordinates keep their defaults.
    s.segments = {segment};
    const std::string text = engine.svg_snapshot();
    const std::size_t start = text.find("<path d=\"M") + 10;
    return text.substr(start, text.find(' ', start) - start);
}

TEST(Svg, NumbersAreFixedTwoDecimalsCorrectlyRounded) {
    struct Case {
        float value;
        const char* text;
    };
    // 0.375 is an exact tie too and goes up to the even 8. 0.015f, like 1.005f, is stored just
    // below its half. Large values keep every integer digit of the float, never an exponent:
    // 123456789 is stored as 123456792. The minus sign of a value that rounds to zero is kept.
    const Case cases[] = {
        {0.0f, "0.00"},
        {12.5f, "12.50"},
        {0.125f, "0.12"},  // exact tie goes to the even digit
        {0.375f, "0.38"},
        {1234567.875f, "1234567.88"},  // no digit grouping
        {1.005f, "1.00"},              // the float lies below the half
        {0.015f, "0.01"},
        {-7.25f, "-7.25"},
        {-0.001f, "-0.00"},
        {-0.004999f, "-0.00"},
        {1e9f, "1000000000.00"},
        {123456789.0f, "123456792.00"},
        {FLT_MAX, "340282346638528859811704183484516925440.00"},
        {-FLT_MAX, "-340282346638528859811704183484516925440.00"},
    };
    Engine engine(Config{});
    // The value goes into the failure message to name the case.
    for (const Case& c : cases) EXPECT_EQ(written(engine, c.value), c.text) << c.value;
}

// Decimal comma and digit grouping, as a user's locale might set them.
struct CommaPunct : std::numpunct<char> {
    // Comma decimal point, dot separator and groups of three, unlike the classic format the
    // snapshot must keep.
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(Svg, TextDoesNotDependOnGlobalLocale) {
    Engine engine(Config{});
    Engine::Impl& s = EngineAccess::impl(engine);
    s.frame_width = 1920;
    s.frame_height = 1080;
    TraceSegment segment;
    segment.x0 = 1234.5f;
    segment.y1 = 1080.0f;
    s.segments = {segment};
    s.commands = {command(CommandKind::trace, 1000.25f, 0.5f, 2.0f, 3.0f, 1.5f, 0.5f, 1, 2, 3, 0)};
    // Reference text written under the locales in force when the test starts.
    const std::string classic = engine.svg_snapshot();

    // std::locale::global returns the locale it replaces, so that locale can be restored after the
    // localized snapshot.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    // Also switch the C library's numeric locale where a comma locale is installed.
    const std::string c_numeric = std::setlocale(LC_NUMERIC, nullptr);
    // The first installed comma locale wins. If none is installed, only the C++ global locale
    // differs and the test still runs.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) break;
    }
    const std::string localized = engine.svg_snapshot();
    // Both locales are restored before any expectation, so a failure cannot leave later tests
    // running under the comma format.
    std::setlocale(LC_NUMERIC, c_numeric.c_str());
    std::locale::global(previous);

    EXPECT_EQ(localized, classic);
    // These check that the reference itself uses a dot and no grouping, so the equality above
    // cannot pass with both texts localized.
    EXPECT_NE(classic.find("M1234.50 0.00"), std::string::npos);
    EXPECT_NE(classic.find("M1000.25 0.50"), std::string::npos);
}

// Attribute value of `name` within one element's text.
std::string attribute(const std::string& element, const std::string& name) {
    // The leading blank and the trailing =" stop a name from matching inside a longer one, such as
    // width inside stroke-width. A missing attribute gives an empty string.
    const std::size_t start = element.find(" " + name + "=\"");
    if (start == std::string::npos) return "";
    // Skips the blank, the '=' and the opening quote.
    const std::size_t value = start + name.size() + 3;
    return element.substr(value, element.find('"', value) - value);
}

// Two lower-case hex digits per channel, as the snapshot writes colours. For example, 130, 179, 97
// gives #82b361.
std::string hex_color(const DrawCommand& c) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "#";
    for (std::uint8_t v : {c.r, c.g, c.b}) {
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

void expect_near_text(const std::string& text, float value) {
    // Two-decimal output can be off by up to 0.005. The tolerance adds a small margin above that.
    EXPECT_NEAR(std::strtod(text.c_str(), nullptr), static_cast<double>(value), 0.0051) << text;
}

// A frame with many colour boundaries, traced and drawn by the whole pipeline.
TEST(Svg, EveryElementMatchesTheEnginesSegmentsAndCommands) {
    // Red follows a checkerboard of 12 by 16 pixels, green follows diagonal bands 20 pixels wide,
    // and blue is set where the two disagree, which gives many colour boundaries.
    Config config;
    config.trace_width = 48;
    config.colors = 4;
    Engine engine(config);
    test::Frame frame(PixelFormat::rgba, 96, 64);
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        for (std::uint32_t x = 0; x < frame.width; ++x) {
            std::uint8_t* p = frame.pixel(x, y);
            const bool a = ((x / 12) + (y / 16)) % 2 == 0;
            const bool b = (x + y) % 40 < 20;
            p[0] = a ? 230 : 20;
            p[1] = b ? 200 : 40;
            p[2] = a != b ? 180 : 10;
            p[3] = 255;
        }
    }
    // The snapshot reflects the engine state after the fourth frame.
    for (int n = 0; n < 4; ++n) engine.process(frame.view());
    const std::string text = engine.svg_snapshot();
    ASSERT_EQ(xml_fault(text), "");

    // Splits the text at newlines. Each element of the snapshot sits on its own line.
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const auto& segments = engine.active_segments();
    const auto& commands = engine.commands();
    ASSERT_FALSE(segments.empty());
    const auto glyphs = std::count_if(commands.begin(), commands.end(),
                                      [](const DrawCommand& c) { return c.kind == CommandKind::glyph; });
    // Requiring both glyphs and other commands makes sure both element forms below get checked.
    ASSERT_GT(glyphs, 0);
    ASSERT_LT(static_cast<std::size_t>(glyphs), commands.size());
    // Opening tag, background, trace path, one line per command, then the closing tag.
    ASSERT_EQ(lines.size(), 4 + commands.size());
    EXPECT_EQ(lines[0].rfind("<svg ", 0), 0u);
    EXPECT_EQ(attribute(lines[0], "width"), "96");
    EXPECT_EQ(attribute(lines[0], "height"), "64");

    const std::string path = attribute(lines[2], "d");
    // at walks through d. Each segment must supply exactly one M x y L x y group, in list order.
    std::size_t at = 0;
    for (const TraceSegment& segment : segments) {
        ASSERT_EQ(path.compare(at, 1, "M"), 0);
        char* end = nullptr;
        const char* p = path.c_str() + at + 1;
        EXPECT_NEAR(std::strtod(p, &end), segment.x0, 0.0051);
        EXPECT_NEAR(std::strtod(end, &end), segment.y0, 0.0051);
        ASSERT_EQ(*end, 'L');
        EXPECT_NEAR(std::strtod(end + 1, &end), segment.x1, 0.0051);
        EXPECT_NEAR(std::strtod(end, &end), segment.y1, 0.0051);
        at = static_cast<std::size_t>(end - path.c_str());
    }
    // Reaching the end of d shows the path holds no groups beyond the engine's segments.
    EXPECT_EQ(at, path.size());

    for (std::size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE("command " + std::to_string(i));
        const DrawCommand& c = commands[i];
        // Command lines begin after the opening tag, the background and the trace path.
        const std::string& element = lines[3 + i];
        if (c.kind == CommandKind::glyph) {
            ASSERT_EQ(element.rfind("<text ", 0), 0u);
            expect_near_text(attribute(element, "x"), c.x0);
            expect_near_text(attribute(element, "y"), c.y0);
            EXPECT_EQ(attribute(element, "fill"), hex_color(c));
            expect_near_text(attribute(element, "fill-opacity"), c.alpha);
            // The last 8 characters are the single character followed by the 7 of </text>.
            EXPECT_EQ(element.substr(element.size() - 8), std::string(1, c.character) + "</text>");
        } else {
            ASSERT_EQ(element.rfind("<path d=\"M", 0), 0u);
            char* end = nullptr;
            // Offset 10 skips <path d="M, as in written.
            EXPECT_NEAR(std::strtod(element.c_str() + 10, &end), c.x0, 0.0051);
            EXPECT_NEAR(std::strtod(end, &end), c.y0, 0.0051);
            ASSERT_EQ(*end, 'L');
            EXPECT_NEAR(std::strtod(end + 1, &end), c.x1, 0.0051);
            EXPECT_NEAR(std::strtod(end, &end), c.y1, 0.0051);
            EXPECT_EQ(*end, '"');
            EXPECT_EQ(attribute(element, "stroke"), hex_color(c));
            expect_near_text(attribute(element, "stroke-opacity"), c.alpha);
            expect_near_text(attribute(element, "stroke-width"), c.width);
            EXPECT_EQ(attribute(element, "stroke-linecap"), "round");
        }
    }
    EXPECT_EQ(lines.back(), "</svg>");
}

}  // namespace
}  // namespace qvl
