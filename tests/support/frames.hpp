// Shared frame builders for the engine tests.
#pragma once

#include "engine/engine.hpp"

#include <cstdint>
#include <vector>

namespace qvl::test {

// An owned packed (RGBA or BGRA) image with an optional row padding.
struct PackedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int64_t stride = 0;
    PixelFormat format = PixelFormat::rgba;
    std::vector<std::uint8_t> bytes;

    PackedImage(std::uint32_t w, std::uint32_t h, PixelFormat f = PixelFormat::rgba, std::uint32_t padding = 0);
    std::uint8_t* pixel(std::uint32_t x, std::uint32_t y);
    void fill(std::uint8_t c0, std::uint8_t c1, std::uint8_t c2, std::uint8_t c3);
    FrameView view() const;
    MutableFrameView mutable_view();
};

}  // namespace qvl::test
