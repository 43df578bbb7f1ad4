// Palette tracking and nearest-colour search. (placeholder until the stage is built)
#include "engine/engine_impl.hpp"

namespace qvl {

void Engine::Impl::update_palette() {}

void Engine::Impl::seed_palette(const std::vector<Lab>&) {}

void Engine::Impl::refresh_palette() {}

float Engine::Impl::color_distance(const Lab&, const PaletteColor&, float) const { return 0.0f; }

NearestColor Engine::Impl::nearest_color(const Lab&, std::uint16_t) const { return {}; }

}  // namespace qvl
