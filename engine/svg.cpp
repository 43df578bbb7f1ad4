// SVG snapshot. (placeholder until the stage is built)
#include "engine/engine_impl.hpp"

namespace qvl {

std::string Engine::Impl::svg_snapshot() const { return {}; }

}  // namespace qvl
