// Frame renderer on the x86-64 baseline: the colour bytes of a packed pixel blended side by side,
// and blend tables filled four bytes per step.
#include <emmintrin.h>

#include <cstring>

#include "engine/x86/x86_kernels.hpp"

namespace qvl::x86 {

namespace {

// A PixelBlend in registers.
struct Mix4 {
    __m128 keep;
    __m128 weighted;

    // Lane i of `weighted` is element i of blend.weighted, so each colour byte can get its own
    // addend; lane 3 is computed too, but store_pixel overwrites that byte with 255.
    explicit Mix4(const PixelBlend& blend) : keep(_mm_set1_ps(blend.keep)), weighted(_mm_loadu_ps(blend.weighted)) {}

    // byte(old * keep + weighted) in every lane of 32-bit values 0..255, as `byte` rounds.
    __m128i operator()(__m128i old) const {
        const __m128 v = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(old), keep), weighted);
        const __m128 held = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));  // max(NaN, 0) is 0
        const __m128i whole = _mm_cvttps_epi32(held);
        const __m128 fraction = _mm_sub_ps(held, _mm_cvtepi32_ps(whole));
        // The comparison yields -1 in lanes where the fraction is at least 0.5, so subtracting it
        // adds one there: held 3.5 gives whole 3, fraction 0.5, result 4, while 3.49 stays 3.
        return _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(fraction, _mm_set1_ps(0.5f))));
    }
};

// Widens the four bytes at p to four 32-bit lanes, byte 0 in lane 0; memcpy lets p have any
// alignment.
__m128i load_pixel(const std::uint8_t* p) {
    std::uint32_t bits;
    std::memcpy(&bits, p, 4);
    const __m128i none = _mm_setzero_si128();
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(bits)), none), none);
}

// Stores the colour bytes of v with alpha 255.
void store_pixel(std::uint8_t* p, __m128i v) {
    // Lanes hold 0..255, so neither saturating pack changes a value and the low 32 bits are the
    // four bytes in their original order.
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(v, v), v);
    const std::uint32_t bits = static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed)) | 0xFF000000u;
    std::memcpy(p, &bits, 4);
}

}  // namespace

// Walks `height` rows `stride` bytes apart and `width` 4-byte pixels per row, reading each pixel's
// packed counts from a counts row that advances by counts_stride.
void blend_pixel_box_sse2(std::uint8_t* first, std::int64_t stride, std::int64_t width, std::int64_t height,
                          const PixelCounts* counts, std::int64_t counts_stride, const PixelBlend& halo,
                          const PixelBlend& core) {
    const Mix4 glow_mix(halo);
    const Mix4 core_mix(core);
    for (std::int64_t y = 0; y < height; ++y, first += stride, counts += counts_stride) {
        std::uint8_t* p = first;
        for (std::int64_t x = 0; x < width; ++x, p += 4) {
            const PixelCounts n = counts[x];
            // A zero count skips the store, so such a pixel keeps its bytes, alpha included.
            if (n == 0) continue;
            __m128i v = load_pixel(p);
            // The mixes are applied in sequence and their order matters: n = 0x010302 gives two
            // halo passes, three core passes, then one more halo pass.
            for (PixelCounts k = n & 0xFF; k > 0; --k) v = glow_mix(v);
            for (PixelCounts k = (n >> 8) & 0xFF; k > 0; --k) v = core_mix(v);
            for (PixelCounts k = n >> 16; k > 0; --k) v = glow_mix(v);
            store_pixel(p, v);
        }
    }
}

// Every pixel of a run gets run.halos halo passes and then run.cores core passes, with the same
// rounding after each pass as in the box variant.
void blend_pixel_runs_sse2(const PixelBlend& halo, const PixelBlend& core, const PixelRun* runs, std::size_t count) {
    const Mix4 glow_mix(halo);
    const Mix4 core_mix(core);
    for (std::size_t r = 0; r < count; ++r) {
        const PixelRun& run = runs[r];
        std::uint8_t* p = run.first;
        // run.step counts bytes, since p is a byte pointer.
        for (std::uint32_t i = 0; i < run.count; ++i, p += run.step) {
            __m128i v = load_pixel(p);
            for (std::uint32_t k = run.halos; k > 0; --k) v = glow_mix(v);
            for (std::uint32_t k = run.cores; k > 0; --k) v = core_mix(v);
            store_pixel(p, v);
        }
    }
}

// The same products, sum and rounding as `byte`: NaN and values below 0.5 give 0, values from 254.5
// on give 255, and in between the exact fraction decides.
void blend_bytes_sse2(std::uint8_t* after, const std::uint8_t* source, float keep, float weighted) {
    const __m128 keep4 = _mm_set1_ps(keep);
    const __m128 weighted4 = _mm_set1_ps(weighted);
    const __m128 zero = _mm_setzero_ps();
    const __m128 top = _mm_set1_ps(255.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128i none = _mm_setzero_si128();
    for (int o = 0; o < 256; o += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + o));
        const __m128i low = _mm_unpacklo_epi8(bytes, none);
        const __m128i high = _mm_unpackhi_epi8(bytes, none);
        // The 16 bytes become four vectors of four 32-bit values, in byte order.
        const __m128i words[4] = {_mm_unpacklo_epi16(low, none), _mm_unpackhi_epi16(low, none),
                                  _mm_unpacklo_epi16(high, none), _mm_unpackhi_epi16(high, none)};
        __m128i rounded[4];
        for (int q = 0; q < 4; ++q) {
            const __m128 v = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(words[q]), keep4), weighted4);
            const __m128 held = _mm_min_ps(_mm_max_ps(v, zero), top);  // max(NaN, 0) is 0
            const __m128i whole = _mm_cvttps_epi32(held);
            const __m128 fraction = _mm_sub_ps(held, _mm_cvtepi32_ps(whole));
            rounded[q] = _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(fraction, half)));
        }
        // Packing keeps lane order, so the 16 results land at after + o in the same order as their
        // source bytes.
        const __m128i result =
            _mm_packus_epi16(_mm_packs_epi32(rounded[0], rounded[1]), _mm_packs_epi32(rounded[2], rounded[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(after + o), result);
    }
}

}  // namespace qvl::x86
