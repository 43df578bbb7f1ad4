// SVG snapshot: the last frame's segments and draw commands as one SVG document.
#include <charconv>

#include "engine/engine_impl.hpp"

namespace qvl {

namespace {

// Rough text sizes used to reserve the document once.
constexpr std::size_t skeleton_chars = 320;
// Each segment adds an "M x y L x y" pair of four two-decimal numbers to the shared path; this is
// only an estimate, and the string still grows past the reserve if needed.
constexpr std::size_t segment_chars = 40;
constexpr std::size_t command_chars = 200;

// Fixed-point with two decimals, correctly rounded from the widened value, independent of the
// process locale. 64 characters hold every finite float.
void append_number(std::string& out, float value) {
    char text[64];
    const auto result =
        std::to_chars(text, text + sizeof text, static_cast<double>(value), std::chars_format::fixed, 2);
    out.append(text, result.ptr);
}

void append_unsigned(std::string& out, std::uint32_t value) {
    // The largest 32-bit value has ten digits, so sixteen characters always suffice.
    char text[16];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

void append_color(std::string& out, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    static constexpr char digits[] = "0123456789abcdef";
    // Each channel becomes two lowercase hex digits from its high and low nibble, for example r =
    // 200 = 0xc8 gives "c8"; the array holds exactly seven characters with no terminator, so
    // sizeof appends all of them.
    const char text[7] = {'#',           digits[r >> 4], digits[r & 15], digits[g >> 4], digits[g & 15], digits[b >> 4],
                          digits[b & 15]};
    out.append(text, sizeof text);
}

// The glyph is centred horizontally on x0 via text-anchor, and its character is written as is
// between the tags.
void append_glyph(std::string& out, const DrawCommand& command) {
    out += "<text x=\"";
    append_number(out, command.x0);
    out += "\" y=\"";
    append_number(out, command.y0);
    out += "\" fill=\"";
    append_color(out, command.r, command.g, command.b);
    out += "\" fill-opacity=\"";
    append_number(out, command.alpha);
    out += "\" font-family=\"monospace\" font-size=\"7\" text-anchor=\"middle\">";
    out += command.character;
    out += "</text>\n";
}

// Draws one straight line from (x0, y0) to (x1, y1) with round caps, using the command's own width
// and opacity.
void append_stroke(std::string& out, const DrawCommand& command) {
    out += "<path d=\"M";
    append_number(out, command.x0);
    out += ' ';
    append_number(out, command.y0);
    out += 'L';
    append_number(out, command.x1);
    out += ' ';
    append_number(out, command.y1);
    out += "\" fill=\"none\" stroke=\"";
    append_color(out, command.r, command.g, command.b);
    out += "\" stroke-opacity=\"";
    append_number(out, command.alpha);
    out += "\" stroke-width=\"";
    append_number(out, command.width);
    out += "\" stroke-linecap=\"round\"/>\n";
}

}  // namespace

std::string Engine::Impl::svg_snapshot() const {
    std::string out;
    // Reserving once from the segment and command counts avoids repeated reallocation while
    // appending.
    out.reserve(skeleton_chars + segments.size() * segment_chars + commands.size() * command_chars);

    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"";
    append_unsigned(out, frame_width);
    out += "\" height=\"";
    append_unsigned(out, frame_height);
    // The viewBox matches the pixel size, so frame coordinates map one to one onto the output.
    out += "\" viewBox=\"0 0 ";
    append_unsigned(out, frame_width);
    out += ' ';
    append_unsigned(out, frame_height);
    out += "\" shape-rendering=\"geometricPrecision\">\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"#050907\"/>\n";

    // Every segment goes into a single path element as its own M-L subpath, so segments stay
    // unconnected; with no segments the path data is empty.
    out += "<path d=\"";
    for (const TraceSegment& segment : segments) {
        out += 'M';
        append_number(out, segment.x0);
        out += ' ';
        append_number(out, segment.y0);
        out += 'L';
        append_number(out, segment.x1);
        out += ' ';
        append_number(out, segment.y1);
    }
    out += "\" fill=\"none\" stroke=\"#82b361\" stroke-opacity=\".32\" stroke-width=\"1\"/>\n";

    // Commands keep their order, so later ones paint over earlier ones; every kind other than
    // glyph is drawn as a stroke.
    for (const DrawCommand& command : commands) {
        if (command.kind == CommandKind::glyph) {
            append_glyph(out, command);
        } else {
            append_stroke(out, command);
        }
    }

    out += "</svg>\n";
    return out;
}

}  // namespace qvl
