// Reads typed values from a fuzzer's input bytes; past the end every read yields zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace qvl::fuzz
