// Effects compiled once per graphics context and shared by every filter instance. The host keeps
// every effect compiled under a file name until its graphics shut down (destroying one does
// nothing), so compiling one per instance would pile them up for as long as the host runs.
#pragma once

#include <obs-module.h>

#include <atomic>
#include <cstdint>

namespace qvl::plugin {

// Host sessions begun in this process. The host frees every effect when it shuts down but keeps the
// module loaded, and the graphics context of a later session can lie at the same address, so a slot
// holds only within the session it was filled in. The module is loaded once per session.
inline std::atomic<std::uint32_t> host_session{0};

// Starts a new host session: every slot compiles its effect again at its next use.
inline void begin_host_session() { host_session.fetch_add(1); }

struct SharedEffect {
    graphics_t* context = nullptr;
    std::uint32_t session = 0;
    gs_effect_t* effect = nullptr;
};

// The effect of `slot`, compiled now from `text` under `name` when the current graphics context of
// this session has none yet; an error text from the compiler is logged at `level` with
// `log_format` and released. Inside the graphics context.
inline gs_effect_t* compile_shared_effect(SharedEffect& slot, const char* text, const char* name, int level,
                                          const char* log_format) {
    graphics_t* context = gs_get_context();
    const std::uint32_t session = host_session.load();
    if (slot.effect != nullptr && slot.context == context && slot.session == session) return slot.effect;
    char* errors = nullptr;
    gs_effect_t* effect = gs_effect_create(text, name, &errors);
    if (errors != nullptr) {
        blog(level, log_format, errors);
        bfree(errors);
    }
    slot.context = context;
    slot.session = session;
    slot.effect = effect;
    return effect;
}

}  // namespace qvl::plugin
