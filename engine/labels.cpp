// Label assignment. (placeholder until the stage is built)
#include "engine/engine_impl.hpp"

namespace qvl {

void Engine::Impl::assign_lattice() {}

}  // namespace qvl
