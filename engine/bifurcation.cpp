// Palette bifurcation. (placeholder until the stage is built)
#include "engine/engine_impl.hpp"

namespace qvl {

std::vector<Leaf> Engine::Impl::bifurcate(std::uint32_t, bool) const { return {}; }

SplitProposal Engine::Impl::propose_split(const std::vector<std::uint32_t>&, bool) const { return {}; }

}  // namespace qvl
