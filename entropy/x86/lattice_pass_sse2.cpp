// The easing pass on the x86-64 baseline: eight values at a time, in the same IEEE single-precision steps as
// the portable pass, so the results are identical.
#include <emmintrin.h>

#include <limits>

#include "entropy/x86/x86_kernels.hpp"

namespace qvl::entropy::x86 {

namespace {

using detail::PassResult;
using detail::Work;

// A constant, so no out-of-line copy of the library's inline function is built with this file's flags.
constexpr float largest_float = std::numeric_limits<float>::max();

// The packing rule for four values, as 32-bit integers 0..65535.
inline __m128i pack4(__m128 value) {
    const __m128 magnitude = _mm_and_ps(value, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
    const __m128 finite = _mm_cmple_ps(magnitude, _mm_set1_ps(largest_float));
    const __m128 p = _mm_add_ps(_mm_mul_ps(value, _mm_set1_ps(65535.0f)), _mm_set1_ps(0.5f));
    // maxps returns its second operand when the first is not a number, as p > 0 ? p : 0 does.
    const __m128 limited = _mm_min_ps(_mm_max_ps(p, _mm_setzero_ps()), _mm_set1_ps(65535.0f));
    return _mm_cvttps_epi32(_mm_and_ps(limited, finite));
}

// Narrows eight integers 0..65535 to 16 bits: shifted into the signed range, the saturating pack is exact.
inline __m128i narrow8(__m128i low, __m128i high) {
    const __m128i bias = _mm_set1_epi32(32768);
    const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(low, bias), _mm_sub_epi32(high, bias));
    return _mm_xor_si128(packed, _mm_set1_epi16(static_cast<short>(0x8000)));
}

// Four values through the move and measure steps; `largest` keeps a running maximum per lane.
template <unsigned W>
inline __m128 step4(float* now, const float* goal, __m128 step, __m128& largest) {
    __m128 value = _mm_loadu_ps(now);
    const __m128 to = _mm_loadu_ps(goal);
    if (W & Work::move) {
        value = _mm_add_ps(value, _mm_mul_ps(_mm_sub_ps(to, value), step));
        _mm_storeu_ps(now, value);
    }
    if (W & Work::measure) {
        const __m128 left = _mm_and_ps(_mm_sub_ps(to, value), _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
        // A distance that is not a number is ignored, as in the portable pass.
        largest = _mm_max_ps(left, largest);
    }
    return value;
}

float lanes_max(__m128 a, __m128 b) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, _mm_max_ps(a, b));
    float m = lanes[0];
    for (int i = 1; i < 4; ++i) m = lanes[i] > m ? lanes[i] : m;
    return m;
}

std::uint32_t lanes_or(__m128i v) {
    alignas(16) std::uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
    return lanes[0] | lanes[1] | lanes[2] | lanes[3];
}

template <unsigned W>
std::size_t bulk(float* now, const float* goal, std::uint16_t* out, std::size_t count, float step, PassResult& result) {
    std::size_t done = 0;
    const __m128 steps = _mm_set1_ps(step);
    __m128 largest_low = _mm_setzero_ps();  // two accumulators keep the loop-carried chains short
    __m128 largest_high = _mm_setzero_ps();
    __m128i changes = _mm_setzero_si128();
    for (; done + 8 <= count; done += 8) {
        const __m128 low = step4<W>(now + done, goal + done, steps, largest_low);
        const __m128 high = step4<W>(now + done + 4, goal + done + 4, steps, largest_high);
        if (W & Work::repack) {
            const __m128i fresh = narrow8(pack4(low), pack4(high));
            __m128i* slot = reinterpret_cast<__m128i*>(out + done);
            changes = _mm_or_si128(changes, _mm_xor_si128(fresh, _mm_loadu_si128(slot)));
            _mm_storeu_si128(slot, fresh);
        }
    }
    result.largest = lanes_max(largest_low, largest_high);
    result.differs = lanes_or(changes);
    return done;
}

}  // namespace

// The sets of work the stage runs; any other is left to the portable pass.
std::size_t lattice_pass_sse2(unsigned work, float* now, const float* goal, std::uint16_t* out, std::size_t count,
                              float step, PassResult& result) {
    switch (work) {
        case Work::measure:
            return bulk<Work::measure>(now, goal, out, count, step, result);
        case Work::move | Work::measure:
            return bulk<Work::move | Work::measure>(now, goal, out, count, step, result);
        case Work::move | Work::measure | Work::repack:
            return bulk<Work::move | Work::measure | Work::repack>(now, goal, out, count, step, result);
        case Work::repack:
            return bulk<Work::repack>(now, goal, out, count, step, result);
    }
    return 0;
}

}  // namespace qvl::entropy::x86
