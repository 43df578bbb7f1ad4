/*
 * Builds the owned test frames: the Plane constructor lays each plane out with guard bytes in its
 * row padding and tail, the Frame constructor sizes one to three planes by pixel format, and the
 * fill methods write only the visible bytes of each row. The views hand the engine raw plane
 * pointers and strides, and guards_intact afterwards checks that nothing past a row's bytes or the
 * plane's end was written.
 */
#include "tests/support/frames.hpp"

#include <algorithm>
#include <cstring>

namespace qvl::test {

Plane::Plane(std::size_t bytes_per_row, std::size_t row_count, std::size_t padding)
    : row_bytes(bytes_per_row),
      rows(row_count),
      stride(bytes_per_row + padding),
      storage(stride * row_count + guard_tail, guard_byte) {
    for (std::size_t y = 0; y < rows; ++y) std::memset(row(y), 0, row_bytes);
}

bool Plane::guards_intact() const {
    for (std::size_t y = 0; y < rows; ++y) {
        for (std::size_t i = row_bytes; i < stride; ++i) {
            if (row(y)[i] != guard_byte) return false;
        }
    }
    // The tail begins right after the last row's padding, at stride * rows.
    return std::all_of(storage.begin() + static_cast<std::ptrdiff_t>(stride * rows), storage.end(),
                       [](std::uint8_t b) { return b == guard_byte; });
}

Frame::Frame(PixelFormat f, std::uint32_t w, std::uint32_t h, std::size_t padding, bool full)
    : format(f), width(w), height(h), full_range(full) {
    // Rounding up keeps a chroma sample for an odd last column or row: a width of 5 gives 3.
    const std::size_t half_w = (std::size_t{w} + 1) / 2;
    const std::size_t half_h = (std::size_t{h} + 1) / 2;
    switch (f) {
        case PixelFormat::nv12:
            planes[0] = Plane(w, h, padding);
            // NV12 interleaves U and V in one plane, so each chroma row holds two bytes per
            // sample.
            planes[1] = Plane(2 * half_w, half_h, padding);
            break;
        case PixelFormat::i420:
            planes[0] = Plane(w, h, padding);
            planes[1] = Plane(half_w, half_h, padding);
            planes[2] = Plane(half_w, half_h, padding);
            break;
        default:
            planes[0] = Plane(4 * std::size_t{w}, h, padding);
            break;
    }
}

// Writes through pixel, so it assumes the four-bytes-per-pixel layout of plane 0 and leaves row
// padding untouched.
void Frame::fill_packed(std::uint8_t c0, std::uint8_t c1, std::uint8_t c2, std::uint8_t c3) {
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

void Frame::fill_yuv(std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    for (std::size_t r = 0; r < planes[0].rows; ++r) std::memset(planes[0].row(r), y, planes[0].row_bytes);
    if (format == PixelFormat::nv12) {
        for (std::size_t r = 0; r < planes[1].rows; ++r) {
            // Each step writes one U then one V byte; row_bytes is 2 * half_w here, so it is
            // always even.
            for (std::size_t i = 0; i < planes[1].row_bytes; i += 2) {
                planes[1].row(r)[i] = u;
                planes[1].row(r)[i + 1] = v;
            }
        }
    } else {
        for (std::size_t r = 0; r < planes[1].rows; ++r) std::memset(planes[1].row(r), u, planes[1].row_bytes);
        for (std::size_t r = 0; r < planes[2].rows; ++r) std::memset(planes[2].row(r), v, planes[2].row_bytes);
    }
}

bool Frame::guards_intact() const {
    return std::all_of(planes.begin(), planes.end(), [](const Plane& p) { return p.guards_intact(); });
}

FrameView Frame::view() const {
    FrameView v;
    v.plane0 = planes[0].storage.data();
    v.width = width;
    v.height = height;
    v.stride0 = static_cast<std::int64_t>(planes[0].stride);
    v.format = format;
    // Planes the format does not use stay default-constructed with empty storage, so they get a
    // null pointer and a stride of 0.
    v.plane1 = planes[1].storage.empty() ? nullptr : planes[1].storage.data();
    v.plane2 = planes[2].storage.empty() ? nullptr : planes[2].storage.data();
    v.stride1 = static_cast<std::int64_t>(planes[1].stride);
    v.stride2 = static_cast<std::int64_t>(planes[2].stride);
    v.full_range = full_range;
    return v;
}

// Builds the same fields as view(), so a change to one must be made in both.
MutableFrameView Frame::mutable_view() {
    MutableFrameView v;
    v.plane0 = planes[0].storage.data();
    v.width = width;
    v.height = height;
    v.stride0 = static_cast<std::int64_t>(planes[0].stride);
    v.format = format;
    v.plane1 = planes[1].storage.empty() ? nullptr : planes[1].storage.data();
    v.plane2 = planes[2].storage.empty() ? nullptr : planes[2].storage.data();
    v.stride1 = static_cast<std::int64_t>(planes[1].stride);
    v.stride2 = static_cast<std::int64_t>(planes[2].stride);
    v.full_range = full_range;
    return v;
}

}  // namespace qvl::test
