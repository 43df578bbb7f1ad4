// Frame renderer. (placeholder until the stage is built)
#include "engine/engine_impl.hpp"

namespace qvl {

void Engine::Impl::render(const FrameView&, const MutableFrameView&) const {}

void Engine::Impl::line(const MutableFrameView&, const DrawCommand&, int, int, float) {}

}  // namespace qvl
