// The easing and packing pass over the lattice, with a choice of vector width so tests can check that every
// width gives the same result.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvl::entropy::detail {

enum class PassWidth { scalar, sse2, avx2 };

// The widest pass the processor runs.
PassWidth best_pass_width();
bool pass_width_available(PassWidth width);

struct PassResult {
    float largest = 0.0f;       // largest |goal - value| after the pass
    std::uint32_t differs = 0;  // non-zero when a packed value changed
};

// Moves every value of `now` toward `goal` by `step`, measures the largest distance left, packs the values
// into `out` and reports whether any packed value changed. A width that is not available runs as scalar.
PassResult ease_and_pack_pass(PassWidth width, float* now, const float* goal, std::uint16_t* out, std::size_t count,
                              float step);

// What one pass over the lattice does to each value, in this order: step it toward its goal, measure the
// distance left, pack it and compare it with the packed value it replaces.
enum Work : unsigned { move = 1, measure = 2, repack = 4 };

// A kernel of the pass for wider registers: does `work` (a set of Work) on the leading values in whole vector
// steps, sets `result` from what it saw and returns how many values it did; the portable pass does the rest.
// Each kernel is an exact shortcut of the portable pass.
using PassKernel = std::size_t (*)(unsigned work, float* now, const float* goal, std::uint16_t* out, std::size_t count,
                                   float step, PassResult& result);

// The kernel of a width; null for the scalar width and for one the processor does not run.
PassKernel pass_kernel(PassWidth width);

}  // namespace qvl::entropy::detail
