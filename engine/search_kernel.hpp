// Forwards to engine_impl.hpp, which declares the search table and its lightness order
// (sort_by_lightness); the search kernels themselves live in x86/search_*.hpp. Internal to the engine.
#pragma once

#include "engine/engine_impl.hpp"
