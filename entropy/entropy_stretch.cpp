// Profile state, the colour lattice, its lookup, the bounded-rate easing and the 16-bit packing.
#include "entropy/entropy_stretch.hpp"

#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// On x86-64 with GCC or Clang the easing pass also has an AVX2 form, chosen at run time.
#if defined(__x86_64__) && defined(__GNUC__)
#define QVL_AVX2_PASS 1
#include <immintrin.h>
#else
#define QVL_AVX2_PASS 0
#endif

#include "entropy/lattice_pass.hpp"
#include "entropy/stage_math.hpp"

namespace qvl::entropy {

namespace {

constexpr double shortest_time_constant = 0.05;  // seconds
constexpr double slowest_slew = 0.001;           // lattice units per second
constexpr double longest_step = 0.1;             // seconds
constexpr double settled = 1e-7;                 // below this distance nothing moves

// The larger of a setting and its floor; a setting that is not a number takes the floor.
double at_least(float value, double floor) { return static_cast<double>(value) > floor ? value : floor; }

void write_identity(std::vector<float>& lattice) {
    lattice.resize(lattice_floats);
    float* entry = lattice.data();
    for (int g = 0; g < lattice_knots; ++g) {
        for (int b = 0; b < lattice_knots; ++b) {
            for (int r = 0; r < lattice_knots; ++r) {
                entry[0] = static_cast<float>(r) / 32.0f;
                entry[1] = static_cast<float>(g) / 32.0f;
                entry[2] = static_cast<float>(b) / 32.0f;
                entry[3] = 1.0f;
                entry += 4;
            }
        }
    }
}

// The packing rule, free of branches so it vectorizes: values that are not finite give 0, finite ones
// outside 0..1 the nearest end.
inline std::uint16_t pack(float value) {
    const float p = value * 65535.0f + 0.5f;
    const float low = p > 0.0f ? p : 0.0f;
    const float limited = low < 65535.0f ? low : 65535.0f;
    const float finite = std::fabs(value) <= std::numeric_limits<float>::max() ? limited : 0.0f;
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(finite));
}

// What one pass over the lattice does to each value, in this order: step it toward its goal, measure the
// distance left, pack it and compare it with the packed value it replaces.
enum Work : unsigned { move = 1, measure = 2, repack = 4 };

using detail::PassResult;
using detail::PassWidth;

template <unsigned W>
void pass_range(float* now, const float* goal, std::uint16_t* out, std::size_t begin, std::size_t end, float step,
                PassResult& result) {
    for (std::size_t i = begin; i < end; ++i) {
        float value = now[i];
        if (W & move) {
            value = value + (goal[i] - value) * step;
            now[i] = value;
        }
        if (W & measure) {
            const float left = std::fabs(goal[i] - value);
            result.largest = left > result.largest ? left : result.largest;
        }
        if (W & repack) {
            const std::uint16_t p = pack(value);
            result.differs |= static_cast<std::uint32_t>(p ^ out[i]);
            out[i] = p;
        }
    }
}

#if defined(__SSE2__)
// pack() for four values, as 32-bit integers 0..65535.
inline __m128i pack4(__m128 value) {
    const __m128 magnitude = _mm_and_ps(value, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
    const __m128 finite = _mm_cmple_ps(magnitude, _mm_set1_ps(std::numeric_limits<float>::max()));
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
    if (W & move) {
        value = _mm_add_ps(value, _mm_mul_ps(_mm_sub_ps(to, value), step));
        _mm_storeu_ps(now, value);
    }
    if (W & measure) {
        const __m128 left = _mm_and_ps(_mm_sub_ps(to, value), _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
        // A distance that is not a number is ignored, as in the scalar pass.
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

// Eight values at a time; returns how many were done. Sets the result from what it saw.
template <unsigned W>
std::size_t bulk_sse2(float* now, const float* goal, std::uint16_t* out, std::size_t count, float step,
                      PassResult& result) {
    std::size_t done = 0;
    const __m128 steps = _mm_set1_ps(step);
    __m128 largest_low = _mm_setzero_ps();  // two accumulators keep the loop-carried chains short
    __m128 largest_high = _mm_setzero_ps();
    __m128i changes = _mm_setzero_si128();
    for (; done + 8 <= count; done += 8) {
        const __m128 low = step4<W>(now + done, goal + done, steps, largest_low);
        const __m128 high = step4<W>(now + done + 4, goal + done + 4, steps, largest_high);
        if (W & repack) {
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
#endif

#if QVL_AVX2_PASS
// The same pass sixteen values at a time, for processors with AVX2: the same IEEE single-precision steps
// in wider registers, so the results are identical.
template <unsigned W>
__attribute__((target("avx2"))) std::size_t bulk_avx2(float* now, const float* goal, std::uint16_t* out,
                                                      std::size_t count, float step, PassResult& result) {
    const __m256 steps = _mm256_set1_ps(step);
    const __m256 magnitude_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 largest_finite = _mm256_set1_ps(std::numeric_limits<float>::max());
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
            if (W & move) {
                value = _mm256_add_ps(value, _mm256_mul_ps(_mm256_sub_ps(to, value), steps));
                _mm256_storeu_ps(from, value);
            }
            if (W & measure) {
                largest[h] = _mm256_max_ps(_mm256_and_ps(_mm256_sub_ps(to, value), magnitude_mask), largest[h]);
            }
            const __m256 finite = _mm256_cmp_ps(_mm256_and_ps(value, magnitude_mask), largest_finite, _CMP_LE_OQ);
            const __m256 p = _mm256_add_ps(_mm256_mul_ps(value, scale), half);
            const __m256 limited = _mm256_min_ps(_mm256_max_ps(p, _mm256_setzero_ps()), scale);
            packed[h] = _mm256_cvttps_epi32(_mm256_and_ps(limited, finite));
        }
        if (W & repack) {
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
#endif

// One pass over all values: in wide steps of the given width, the rest one by one.
template <unsigned W>
PassResult lattice_pass(PassWidth width, float* now, const float* goal, std::uint16_t* out, std::size_t count,
                        float step) {
    PassResult result;
    std::size_t done = 0;
#if QVL_AVX2_PASS
    if (width == PassWidth::avx2) done = bulk_avx2<W>(now, goal, out, count, step, result);
#endif
#if defined(__SSE2__)
    if (width == PassWidth::sse2) done = bulk_sse2<W>(now, goal, out, count, step, result);
#endif
    pass_range<W>(now, goal, out, done, count, step, result);
    return result;
}

template <unsigned W>
PassResult lattice_pass(float* now, const float* goal, std::uint16_t* out, std::size_t count, float step) {
    return lattice_pass<W>(detail::best_pass_width(), now, goal, out, count, step);
}

}  // namespace

namespace detail {

bool pass_width_available(PassWidth width) {
    switch (width) {
        case PassWidth::scalar:
            return true;
        case PassWidth::sse2:
#if defined(__SSE2__)
            return true;
#else
            return false;
#endif
        case PassWidth::avx2:
#if QVL_AVX2_PASS
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
    }
    return false;
}

PassWidth best_pass_width() {
    if (pass_width_available(PassWidth::avx2)) return PassWidth::avx2;
    if (pass_width_available(PassWidth::sse2)) return PassWidth::sse2;
    return PassWidth::scalar;
}

PassResult ease_and_pack_pass(PassWidth width, float* now, const float* goal, std::uint16_t* out, std::size_t count,
                              float step) {
    if (!pass_width_available(width)) width = PassWidth::scalar;
    return lattice_pass<move | measure | repack>(width, now, goal, out, count, step);
}

}  // namespace detail

std::uint16_t pack_value(float value) { return pack(value); }

void pack_lattice(const std::vector<float>& lattice, std::vector<std::uint16_t>& packed) {
    packed.resize(lattice.size());
    for (std::size_t i = 0; i < lattice.size(); ++i) packed[i] = pack(lattice[i]);
}

Profile::Profile() { reset(); }

void Profile::reset() {
    write_identity(current);
    target = current;
    remaining = 0.0f;
    dirty = false;
    sample_count = 0;
    covariance = Matrix3{};
    stretch = Matrix3{};
    channel_curves = {};
    luma_curve = {};
    midtone = 0.5f;
    brightness_power = 1.0f;
    tonal_range_ok = false;
    mean = Color{};
}

Color Profile::apply(Color rgb) const {
    int index[3];
    float fraction[3];
    for (int c = 0; c < 3; ++c) {
        const float u = 32.0f * detail::clamp01(rgb[c]);
        index[c] = detail::table_index(u, 32);
        fraction[c] = u - static_cast<float>(index[c]);
    }
    Color out{};
    for (int corner = 0; corner < 8; ++corner) {
        const int dr = corner & 1;
        const int dg = (corner >> 1) & 1;
        const int db = (corner >> 2) & 1;
        const float weight = (dr ? fraction[0] : 1.0f - fraction[0]) * (dg ? fraction[1] : 1.0f - fraction[1]) *
                             (db ? fraction[2] : 1.0f - fraction[2]);
        const float* entry = &current[4 * lattice_index(index[0] + dr, index[1] + dg, index[2] + db)];
        for (int c = 0; c < 3; ++c) out[c] += weight * entry[c];
    }
    return out;
}

bool Profile::advance(double dt, const Config& config) { return advance_impl(dt, config, nullptr); }

bool Profile::advance_and_pack(double dt, const Config& config, std::vector<std::uint16_t>& packed) {
    return advance_impl(dt, config, &packed);
}

bool Profile::advance_impl(double dt, const Config& config, std::vector<std::uint16_t>* packed) {
    if (!(dt > 0.0) || !std::isfinite(dt)) return false;
    dt = dt < longest_step ? dt : longest_step;

    double k = -std::expm1(-dt / at_least(config.seconds, shortest_time_constant));
    const std::size_t count = current.size();
    float* now = current.data();
    const float* goal = target.data();
    if (dirty) {
        remaining = lattice_pass<measure>(now, goal, nullptr, count, 0.0f).largest;
        dirty = false;
    }
    const double distance = remaining;
    const bool moving = distance >= settled;
    if (moving) {
        const double slew_bound = at_least(config.slew, slowest_slew) * dt / distance;
        k = slew_bound < k ? slew_bound : k;
    }
    const float step = static_cast<float>(k);

    if (packed == nullptr) {
        if (!moving) return false;
        remaining = lattice_pass<move | measure>(now, goal, nullptr, count, step).largest;
        return true;
    }

    const bool resized = packed->size() != count;
    packed->resize(count);
    if (moving) {
        const PassResult result = lattice_pass<move | measure | repack>(now, goal, packed->data(), count, step);
        remaining = result.largest;
        return resized || result.differs != 0;
    }
    return lattice_pass<repack>(now, goal, packed->data(), count, step).differs != 0 || resized;
}

}  // namespace qvl::entropy
