// Shared frame builders for the engine tests: owned frames in any of the four formats, with row
// padding and guard bytes after every row and plane, so a test can check that nothing outside the
// frame was written.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/engine.hpp"

namespace qvl::test {

constexpr std::uint8_t guard_byte = 0xA5;
constexpr std::size_t guard_tail = 64;

// One plane: `rows` rows of `row_bytes` bytes at `stride`, padding and a tail filled with guard bytes.
struct Plane {
    std::size_t row_bytes = 0;
    std::size_t rows = 0;
    std::size_t stride = 0;
    std::vector<std::uint8_t> storage;

    Plane() = default;
    Plane(std::size_t row_bytes, std::size_t rows, std::size_t padding);
    std::uint8_t* row(std::size_t y) { return storage.data() + y * stride; }
    const std::uint8_t* row(std::size_t y) const { return storage.data() + y * stride; }
    // True when every padding and tail byte still holds the guard value.
    bool guards_intact() const;
};

// An owned frame: one plane for RGBA / BGRA, Y + UV for NV12, Y + U + V for I420.
struct Frame {
    PixelFormat format = PixelFormat::rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool full_range = false;
    std::array<Plane, 3> planes;

    Frame(PixelFormat format, std::uint32_t width, std::uint32_t height, std::size_t padding = 0,
          bool full_range = false);

    // Packed formats: pointer to the 4 bytes of pixel (x, y).
    std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) { return planes[0].row(y) + 4 * std::size_t{x}; }
    // Fills every packed pixel with the four bytes (in memory order).
    void fill_packed(std::uint8_t c0, std::uint8_t c1, std::uint8_t c2, std::uint8_t c3);
    // Fills a YUV frame with one Y, U, V code.
    void fill_yuv(std::uint8_t y, std::uint8_t u, std::uint8_t v);
    bool guards_intact() const;

    FrameView view() const;
    MutableFrameView mutable_view();
};

}  // namespace qvl::test
