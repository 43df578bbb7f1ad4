// Trace effects. (placeholder until the stage is built)
#include "engine/engine_impl.hpp"

namespace qvl {

void Engine::Impl::emit_effects() { emit_glyph_layer(); }

}  // namespace qvl
