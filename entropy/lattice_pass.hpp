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

}  // namespace qvl::entropy::detail
