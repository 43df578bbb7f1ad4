// Reads typed values from a fuzzer's input bytes; past the end every read yields zeros.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

// Stops the run when an invariant fails, naming it, so that the fuzzer saves the input.
#define QVL_FUZZ_CHECK(condition)                                                                  \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

// Checks that walk whole buffers stay out of the coverage feedback: instrumented, they would cost
// more than the code under test and guide nothing.
#define QVL_FUZZ_UNTRACED __attribute__((no_sanitize("coverage")))

namespace qvl::fuzz {

// Bit-for-bit equality of two buffers.
template <typename T>
QVL_FUZZ_UNTRACED bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) | static_cast<std::uint32_t>(u16()) << 16; }
    double unit() { return static_cast<double>(u32()) / 4294967295.0; }

    // Fills `n` bytes by repeating the remaining input (zeros when there is none).
    void fill(std::uint8_t* out, std::size_t n) {
        if (empty()) {
            std::memset(out, 0, n);
            return;
        }
        const std::size_t left = size_ - pos_;
        for (std::size_t i = 0; i < n; ++i) out[i] = data_[pos_ + (i * 7 + i / left) % left];
        pos_ += left < 16 ? left : 16;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A float that is often extreme: NaN, infinities, signed zeros, the largest and the smallest
// magnitudes, any bit pattern, or an ordinary value.
inline float draw_float(Input& in) {
    switch (in.byte() % 12) {
        case 0:
            return std::numeric_limits<float>::quiet_NaN();
        case 1:
            return INFINITY;
        case 2:
            return -INFINITY;
        case 3:
            return 0.0f;
        case 4:
            return -0.0f;
        case 5:
            return std::numeric_limits<float>::max();
        case 6:
            return -std::numeric_limits<float>::max();
        case 7:
            return std::numeric_limits<float>::denorm_min();
        case 8: {
            // Any bit pattern.
            const std::uint32_t bits = in.u32();
            float value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        default:
            return static_cast<float>(static_cast<std::int16_t>(in.u16())) / 1000.0f;
    }
}

}  // namespace qvl::fuzz
