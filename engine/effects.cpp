// Trace effects: each frame a bounded number of segments, taken in a persistent shuffled rotation,
// is drawn as one dash each in the configured line style; the glyph layer follows.
#include <cmath>
#include <utility>

#include "engine/engine_impl.hpp"

namespace qvl {

namespace {

// Bit fields of a pick's hash.
constexpr std::uint64_t length_field = 0xFFFF;  // bits 0-15: length fraction
constexpr int position_shift = 16;              // bits 16-31: position fraction
constexpr int long_dash_shift = 32;             // bits 32-34: any set means a long dash
constexpr std::uint64_t long_dash_field = 0x7;
constexpr int jitter_shift = 56;  // bits 56-60: colour jitter 0..31
constexpr std::uint64_t jitter_field = 0x1F;

// Segments this short are drawn whole.
constexpr float min_dash_segment = 0.001f;

struct Dash {
    float x0;
    float y0;
    float x1;
    float y1;
};

// One Fisher-Yates pass over the order, each swap chosen by mix64 of the running seed.
void shuffle_order(std::vector<std::uint32_t>& order, std::uint64_t s) {
    for (std::uint64_t i = order.size(); i >= 2; --i) {
        s = mix64(s + i);
        const std::uint64_t j = s % i;
        std::swap(order[i - 1], order[j]);
    }
}

// The piece of the segment chosen by the hash: long or short, placed anywhere along it.
Dash cut_dash(const TraceSegment& segment, std::uint64_t f) {
    const float o = static_cast<float>(f & length_field) / 65535.0f;
    const float h = static_cast<float>((f >> position_shift) & 0xFFFF) / 65535.0f;
    const bool long_dash = ((f >> long_dash_shift) & long_dash_field) != 0;
    const float dx = segment.x1 - segment.x0;
    const float dy = segment.y1 - segment.y0;
    const float len = std::sqrt(dx * dx + dy * dy);
    const float dash_length = long_dash ? o * 102.0f + 18.0f : o * 17.0f + 3.0f;
    float a = 0.0f;
    float b = 1.0f;
    if (len > min_dash_segment) {
        const float q = dash_length / len;
        const float v = q < 1.0f ? q : 1.0f;
        a = h * (1.0f - v);
        b = a + v;
    }
    return {segment.x0 + a * dx, segment.y0 + a * dy, segment.x0 + b * dx, segment.y0 + b * dy};
}

DrawCommand stroke(CommandKind kind, std::uint64_t id, const Dash& dash, float width, float alpha, float glow,
                   std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    DrawCommand command;
    command.kind = kind;
    command.id = id;
    command.x0 = dash.x0;
    command.y0 = dash.y0;
    command.x1 = dash.x1;
    command.y1 = dash.y1;
    command.width = width;
    command.alpha = alpha;
    command.glow = glow;
    command.r = r;
    command.g = g;
    command.b = b;
    command.character = 0;
    return command;
}

}  // namespace

void Engine::Impl::emit_effects() {
    commands.clear();
    const std::size_t n = segments.size();
    if (n != 0) {
        if (order_signature != segment_signature || segment_order.size() != n) {
            segment_order.resize(n);
            for (std::size_t i = 0; i < n; ++i) segment_order[i] = static_cast<std::uint32_t>(i);
            shuffle_epoch = 0;
            order_cursor = 0;
            order_signature = segment_signature;
            shuffle_order(segment_order, segment_signature);
        }

        const std::size_t picks = config.segments < n ? config.segments : n;
        const float g = config.glow;
        const auto style = static_cast<std::uint8_t>(config.effect);
        for (std::size_t pick = 0; pick < picks; ++pick) {
            // Walk the rotation; a used-up permutation is reshuffled in place for the next epoch.
            std::uint64_t position;
            if (order_cursor == segment_order.size()) {
                ++shuffle_epoch;
                if (segment_order.size() >= 2) shuffle_order(segment_order, segment_signature ^ mix64(shuffle_epoch));
                position = 0;
                order_cursor = 1;
            } else {
                position = order_cursor++;
            }
            const TraceSegment& segment = segments[segment_order[position]];

            const std::uint64_t f = mix64(mix64(shuffle_epoch + 1) ^ frame_counter ^ segment.id);
            const Dash dash = cut_dash(segment, f);
            // Signed, so jitter below 15 darkens instead of wrapping.
            const int jitter = static_cast<int>((f >> jitter_shift) & jitter_field);
            const float centred = static_cast<float>(jitter - 15);

            if (style == static_cast<std::uint8_t>(EffectStyle::phosphor_traces)) {
                commands.push_back(stroke(CommandKind::trace, segment.id, dash, 0.65f * g + 1.0f, 0.82f, g,
                                          byte(0.45f * centred + 130.0f), byte(0.8f * centred + 179.0f),
                                          byte(0.35f * centred + 97.0f)));
            } else if (style == static_cast<std::uint8_t>(EffectStyle::liquid_metal)) {
                commands.push_back(stroke(CommandKind::trace, segment.id, dash, 2.2f, 0.88f, 0.4f * g + 0.35f,
                                          static_cast<std::uint8_t>(jitter + 190),
                                          static_cast<std::uint8_t>(jitter + 197),
                                          static_cast<std::uint8_t>(jitter + 203)));
            } else {
                const Dash shadow{dash.x0 + 1.0f, dash.y0 + 1.0f, dash.x1 + 1.0f, dash.y1 + 1.0f};
                commands.push_back(
                    stroke(CommandKind::emboss_shadow, segment.id, shadow, 2.0f, 0.72f, 0.0f, 12, 16, 14));
                // The palette is never empty while segments exist; a default entry stands in otherwise.
                const PaletteColor sheen = palette.empty() ? PaletteColor{} : palette[segment.label_a % palette.size()];
                commands.push_back(stroke(CommandKind::emboss_sheen, segment.id, dash, 1.25f, 0.92f, g, sheen.rgba[0],
                                          sheen.rgba[1], sheen.rgba[2]));
            }
        }
    }
    emit_glyph_layer();
}

}  // namespace qvl
