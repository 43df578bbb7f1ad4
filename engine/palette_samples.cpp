// Palette samples. (placeholder until the stage is built)
#include "engine/engine_impl.hpp"

namespace qvl {

void Engine::Impl::fill_samples() {}

}  // namespace qvl
