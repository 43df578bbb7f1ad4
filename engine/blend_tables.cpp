// The out-of-line parts of the blend tables, and the portable kernels that fill and compose byte maps
// and blend whole packed pixels.
#include "engine/blend_tables.hpp"

#include <cstring>

#include "engine/kernels.hpp"

namespace qvl {

// A source of 0, 1, ... 255 gives the table of one blend.
void blend_bytes(std::uint8_t* after, const std::uint8_t* source, float keep, float weighted) {
    // With any other 256-byte source, after[o] is source[o] blended once more. This is how each
    // power is built from the one before.
    for (int o = 0; o < 256; ++o) after[o] = byte(static_cast<float>(source[o]) * keep + weighted);
}

void compose_bytes(std::uint8_t* after, const std::uint8_t* first, const std::uint8_t* source) {
    // after is source followed by first. For example, a source of two blends and a first of one
    // blend give three blends.
    for (int v = 0; v < 256; ++v) after[v] = first[source[v]];
}

namespace {

// One blend of the colour bytes of the packed pixel at p.
void mix_pixel(const PixelBlend& blend, std::uint8_t* p) {
    // Only bytes 0 to 2 change; the callers set alpha afterwards.
    for (std::size_t c = 0; c < 3; ++c) p[c] = byte(static_cast<float>(p[c]) * blend.keep + blend.weighted[c]);
}

}  // namespace

void blend_pixel_runs(const PixelBlend& halo, const PixelBlend& core, const PixelRun* runs, std::size_t count) {
    for (std::size_t r = 0; r < count; ++r) {
        const PixelRun& run = runs[r];
        std::uint8_t* p = run.first;
        for (std::uint32_t i = 0; i < run.count; ++i, p += run.step) {
            // Every pixel of a run takes all its halo blends before its core blends.
            for (std::uint32_t k = run.halos; k > 0; --k) mix_pixel(halo, p);
            for (std::uint32_t k = run.cores; k > 0; --k) mix_pixel(core, p);
            p[3] = 255;
        }
    }
}

// Each count packs three blend counts. Bits 0-7 are halo blends applied first, bits 8-15 are core
// blends, and the bits from 16 up are halo blends applied last. For 0x010302, that is 2 halo, 3
// core, then 1 halo. A count of zero leaves the pixel, alpha included, untouched.
void blend_pixel_box(std::uint8_t* first, std::int64_t stride, std::int64_t width, std::int64_t height,
                     const PixelCounts* counts, std::int64_t counts_stride, const PixelBlend& halo,
                     const PixelBlend& core) {
    for (std::int64_t y = 0; y < height; ++y, first += stride, counts += counts_stride) {
        std::uint8_t* p = first;
        for (std::int64_t x = 0; x < width; ++x, p += 4) {
            const PixelCounts n = counts[x];
            if (n == 0) continue;
            for (PixelCounts k = n & 0xFF; k > 0; --k) mix_pixel(halo, p);
            for (PixelCounts k = (n >> 8) & 0xFF; k > 0; --k) mix_pixel(core, p);
            for (PixelCounts k = n >> 16; k > 0; --k) mix_pixel(halo, p);
            p[3] = 255;
        }
    }
}

namespace drawing {

// Resetting built, doubled_built and lookups_ready means a reused table rebuilds its higher powers
// for the new blend when they are next asked for. The kernels are kept here for those later
// builds.
void BlendTable::fill(const Blend& blend, const RendererKernels& k) {
    kernels = &k;
    for (std::size_t c = 0; c < 3; ++c) {
        k.blend_bytes(after[0][c], identity_table.data(), blend.keep, blend.weighted[c]);
    }
    built = 1;
    doubled_built = 0;
    lookups_ready = false;
}

// doubled[0] is the highest table power composed with itself, 4 + 4 = 8 blends, and each later
// entry doubles the one before. Every entry up to i is built in order.
__attribute__((noinline)) void BlendTable::build_doubled(std::uint32_t i) {
    for (; doubled_built <= i; ++doubled_built) {
        for (std::size_t c = 0; c < 3; ++c) {
            const std::uint8_t* half = doubled_built == 0 ? power(table_powers, c) : doubled[doubled_built - 1][c];
            kernels->compose_bytes(doubled[doubled_built][c], half, half);
        }
    }
}

// after[b] is one blend applied after b blends, so b + 1 in all. built counts the ready powers.
__attribute__((noinline)) void BlendTable::build(std::uint64_t k) {
    for (; built < k; ++built) {
        for (std::size_t c = 0; c < 3; ++c) {
            kernels->compose_bytes(after[built][c], after[0][c], after[built - 1][c]);
        }
    }
}

}  // namespace drawing

}  // namespace qvl
