// Boundary tracing. (placeholder until the stage is built)
#include "engine/engine_impl.hpp"

namespace qvl {

void Engine::Impl::update_edges() {}

}  // namespace qvl
