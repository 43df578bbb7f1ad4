// Lattice sampling and colour conversion. (placeholder until the stage is built)
#include "engine/engine_impl.hpp"

namespace qvl {

void Engine::Impl::fill_decode_table() {}

void Engine::Impl::prepare_lattice(const FrameView&) {}

PaletteColor Engine::Impl::make_color(const Lab&) { return PaletteColor{}; }

}  // namespace qvl
