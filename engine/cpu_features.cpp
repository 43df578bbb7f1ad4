// The one probe of the processor, and the vector ceiling.
#include "engine/cpu_features.hpp"

#include <atomic>

namespace qvl {

namespace {

CpuFeatures probe() {
    CpuFeatures f;
#if defined(__x86_64__) && defined(__GNUC__)
    // The runtime's probe also checks that the system saves the wide registers.
    __builtin_cpu_init();
    f.avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    f.avx512 = f.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    f.avx512_vbmi = f.avx512 && __builtin_cpu_supports("avx512vbmi");
#endif
    return f;
}

std::atomic<std::uint8_t> widest_vectors{vector_avx512};

}  // namespace

const CpuFeatures& cpu_features() {
    static const CpuFeatures features = probe();
    return features;
}

std::uint8_t vector_ceiling() { return widest_vectors.load(std::memory_order_relaxed); }

void set_vector_ceiling(std::uint8_t ceiling) {
    widest_vectors.store(ceiling < vector_avx512 ? ceiling : vector_avx512, std::memory_order_relaxed);
}

}  // namespace qvl
