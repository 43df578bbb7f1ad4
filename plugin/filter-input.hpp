// Drawing a filter's input from the target and parent its render callback read once.
//
// The host's removal of a filter clears the filter's parent and target on another thread, with no
// lock its renderer holds, while the graphics thread may be inside the filter's render callback.
// obs_source_skip_video_filter reads the parent again and uses it unchecked, so the render
// callbacks pass their input through with draw_input instead, which takes what it draws from the
// caller and makes the same choice the host's skip makes.
#pragma once

#include <obs-module.h>

namespace qvl::plugin {

// Draws `target` into the current render target: a parent that is the target itself and draws
// neither asynchronous frames nor on its own is drawn with the default effect; any other target is
// drawn through its own render (an earlier filter's output, or the parent's frames while the
// host renders its filter chain). `parent` may be null.
inline void draw_input(obs_source_t* target, obs_source_t* parent) {
    const bool plain_parent = parent != nullptr && target == parent &&
                              (obs_source_get_output_flags(parent) & (OBS_SOURCE_ASYNC | OBS_SOURCE_CUSTOM_DRAW)) == 0;
    if (plain_parent) {
        obs_source_default_render(target);
    } else {
        obs_source_video_render(target);
    }
}

}  // namespace qvl::plugin
