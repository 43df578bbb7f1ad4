// The easing pass for processors with AVX2: sixteen values at a time, in the same IEEE single-precision steps
// as the portable pass in wider registers, so the results are identical.
#include <immintrin.h>

#include <limits>

#include "entropy/x86/x86_kernels.hpp"

namespace qvl::entropy::x86 {

namespace {

using detail::PassResult;
using detail::Work;

// A constant, so no out-of-line copy of the library's inline function is built with this file's flags.
constexpr float largest_float = std::numeric_limits<float>::max();

template <unsigned W>
std::size_t bulk(float* now, const float* goal, std::uint16_t* out, std::size_t count, float step, PassResult& result) {
    const __m256 steps = _mm256_set1_ps(step);
    const __m256 magnitude_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 largest_finite = _mm256_set1_ps(largest_float);
    const __m256 scale = _mm256_set1_ps(65535.0f);
    const __m256 half = _mm256_set1_ps(0.5f);
    __m256 largest[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
    __m256i changes = _mm256_setzero_si256();
    std::size_t done = 0;
    for (; done + 16 <= count; done += 16) {
        __m256i packed[2];
        for (int h = 0; h < 2; ++h) {
            float* from = now + done + 8 * h;
            __m256 value = _mm256_loadu_ps(from);
            const __m256 to = _mm256_loadu_ps(goal + done + 8 * h);
            if (W & Work::move) {
                value = _mm256_add_ps(value, _mm256_mul_ps(_mm256_sub_ps(to, value), steps));
                _mm256_storeu_ps(from, value);
            }
            if (W & Work::measure) {
                largest[h] = _mm256_max_ps(_mm256_and_ps(_mm256_sub_ps(to, value), magnitude_mask), largest[h]);
            }
            const __m256 finite = _mm256_cmp_ps(_mm256_and_ps(value, magnitude_mask), largest_finite, _CMP_LE_OQ);
            const __m256 p = _mm256_add_ps(_mm256_mul_ps(value, scale), half);
            const __m256 limited = _mm256_min_ps(_mm256_max_ps(p, _mm256_setzero_ps()), scale);
            packed[h] = _mm256_cvttps_epi32(_mm256_and_ps(limited, finite));
        }
        if (W & Work::repack) {
            // packus works within 128-bit lanes; the permute restores the order of the sixteen values.
            const __m256i fresh = _mm256_permute4x64_epi64(_mm256_packus_epi32(packed[0], packed[1]), 0xD8);
            __m256i* slot = reinterpret_cast<__m256i*>(out + done);
            changes = _mm256_or_si256(changes, _mm256_xor_si256(fresh, _mm256_loadu_si256(slot)));
            _mm256_storeu_si256(slot, fresh);
        }
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_max_ps(largest[0], largest[1]));
    float m = lanes[0];
    for (int i = 1; i < 8; ++i) m = lanes[i] > m ? lanes[i] : m;
    result.largest = m;
    result.differs = _mm256_testz_si256(changes, changes) ? 0u : 1u;
    return done;
}

}  // namespace

// The sets of work the stage runs; any other is left to the portable pass.
std::size_t lattice_pass_avx2(unsigned work, float* now, const float* goal, std::uint16_t* out, std::size_t count,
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
