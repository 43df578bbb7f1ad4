#include "tests/support/frames.hpp"

namespace qvl::test {

PackedImage::PackedImage(std::uint32_t w, std::uint32_t h, PixelFormat f, std::uint32_t padding)
    : width(w), height(h), stride(static_cast<std::int64_t>(w) * 4 + padding), format(f),
      bytes(static_cast<std::size_t>(stride) * h, 0) {}

std::uint8_t* PackedImage::pixel(std::uint32_t x, std::uint32_t y) {
    return bytes.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) + 4 * static_cast<std::size_t>(x);
}

void PackedImage::fill(std::uint8_t c0, std::uint8_t c1, std::uint8_t c2, std::uint8_t c3) {
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = pixel(x, y);
            p[0] = c0;
            p[1] = c1;
            p[2] = c2;
            p[3] = c3;
        }
    }
}

FrameView PackedImage::view() const {
    FrameView v;
    v.plane0 = bytes.data();
    v.width = width;
    v.height = height;
    v.stride0 = stride;
    v.format = format;
    return v;
}

MutableFrameView PackedImage::mutable_view() {
    MutableFrameView v;
    v.plane0 = bytes.data();
    v.width = width;
    v.height = height;
    v.stride0 = stride;
    v.format = format;
    return v;
}

}  // namespace qvl::test
