// Effect programs of the GPU vector filter and the posteriser, handed to the host's effect
// compiler by name. Each program is the shader file of that name in plugin/effects/, embedded at build
// time; each text starts with a line break.
#pragma once

#include "plugin/effects/quorvel-overlay.effect.hpp"
#include "plugin/effects/quorvel-poster.effect.hpp"
#include "plugin/effects/quorvel-trail.effect.hpp"

namespace qvl::plugin {

// Poster pass: every pixel takes the palette colour of its lattice cell's label and the input's
// alpha; the posteriser adds contour and detail ink and a saturation and contrast look.
inline constexpr const char* poster_effect_name = "quorvel-poster.effect";
inline constexpr const char* poster_effect_text = effects::quorvel_poster_effect;

// Overlay triangles in their vertex colours.
inline constexpr const char* overlay_effect_name = "quorvel-overlay.effect";
inline constexpr const char* overlay_effect_text = effects::quorvel_overlay_effect;

// A trail image with its alpha scaled by decay.
inline constexpr const char* trail_effect_name = "quorvel-trail.effect";
inline constexpr const char* trail_effect_text = effects::quorvel_trail_effect;

}  // namespace qvl::plugin
