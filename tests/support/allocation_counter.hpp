// Counts every heap allocation of a test program, so a test can show that a frame allocates nothing.
// Include in exactly one source file of the program: it replaces the global allocation functions.
// The whole unaligned family is replaced so that every form pairs with its own release.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace qvl::test {

inline std::atomic<std::size_t> allocation_count{0};

inline void* counted_allocation(std::size_t size) noexcept {
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}

inline void* counted_allocation_or_throw(std::size_t size) {
    if (void* p = counted_allocation(size)) return p;
    throw std::bad_alloc();
}

}  // namespace qvl::test

void* operator new(std::size_t size) { return qvl::test::counted_allocation_or_throw(size); }
void* operator new[](std::size_t size) { return qvl::test::counted_allocation_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return qvl::test::counted_allocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return qvl::test::counted_allocation(size); }
// The compiler only sees free() inlined behind delete; the pairs above and below match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
