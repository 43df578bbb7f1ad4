// Effects compiled once per graphics context and shared by every filter instance. The host keeps
// every effect compiled under a file name until its graphics shut down (destroying one does
// nothing), so compiling one per instance would pile them up for as long as the host runs.
#pragma once

#include <obs-module.h>

namespace qvl::plugin {

struct SharedEffect {
    graphics_t* context = nullptr;
    gs_effect_t* effect = nullptr;
};

// The effect of `slot`, compiled now from `text` under `name` when the current graphics context has
// none yet; an error text from the compiler is logged at `level` with `log_format` and released.
// Inside the graphics context.
inline gs_effect_t* compile_shared_effect(SharedEffect& slot, const char* text, const char* name, int level,
                                          const char* log_format) {
    graphics_t* context = gs_get_context();
    if (slot.effect != nullptr && slot.context == context) return slot.effect;
    char* errors = nullptr;
    gs_effect_t* effect = gs_effect_create(text, name, &errors);
    if (errors != nullptr) {
        blog(level, log_format, errors);
        bfree(errors);
    }
    slot.context = context;
    slot.effect = effect;
    return effect;
}

}  // namespace qvl::plugin
