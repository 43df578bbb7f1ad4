// The vector kernels of every stage: one table, filled once from the processor's features and the
// vector ceiling (cpu_features.hpp) by kernels.cpp. A stage calls its kernels through kernels(); each
// entry is the stage's portable function or an exact shortcut of it for wider registers, so every
// entry gives the same result to the bit. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/cpu_features.hpp"

namespace qvl {

// ---- sampling -----------------------------------------------------------------------------------

struct SamplingKernels {};

// ---- palette samples ----------------------------------------------------------------------------

struct PaletteSampleKernels {};

// ---- palette tracking ---------------------------------------------------------------------------

struct PaletteKernels {};

// ---- label assignment ---------------------------------------------------------------------------

struct LabelKernels {};

// ---- boundary tracing ---------------------------------------------------------------------------

struct TracingKernels {
    // Sets bit x of `bits` where a[x] != b[x], for x below count; the words past count stay clear.
    void (*mark_differences)(const std::uint16_t* a, const std::uint16_t* b, std::size_t count, std::uint64_t* bits,
                             std::size_t words);
};

void mark_differences(const std::uint16_t* a, const std::uint16_t* b, std::size_t count, std::uint64_t* bits,
                      std::size_t words);

// ---- frame renderer -----------------------------------------------------------------------------

struct RendererKernels {};

// ---- the table ----------------------------------------------------------------------------------

struct Kernels {
    SamplingKernels sampling;
    PaletteSampleKernels palette_samples;
    PaletteKernels palette;
    LabelKernels labels;
    TracingKernels tracing;
    RendererKernels renderer;
};

// The kernels for this processor under the current vector ceiling.
const Kernels& kernels();

}  // namespace qvl
