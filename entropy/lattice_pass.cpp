// The one choice of the easing pass's kernels, from one probe of the processor made on first use. Off
// x86-64 there is no kernel and the portable pass does all the work.
#include "entropy/lattice_pass.hpp"

#if defined(QVL_X86_KERNELS)
#include "entropy/x86/x86_kernels.hpp"
#endif

namespace qvl::entropy::detail {

namespace {

struct PassKernels {
    PassKernel sse2 = nullptr;
    PassKernel avx2 = nullptr;
};

PassKernels choose() {
    PassKernels k;
#if defined(QVL_X86_KERNELS)
    // The x86-64 baseline always has SSE2. The AVX2 kernel is built with AVX2 and FMA; the runtime's probe
    // also checks that the system saves the wide registers.
    k.sse2 = x86::lattice_pass_sse2;
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) k.avx2 = x86::lattice_pass_avx2;
#endif
    return k;
}

const PassKernels& kernels() {
    static const PassKernels k = choose();
    return k;
}

}  // namespace

PassKernel pass_kernel(PassWidth width) {
    switch (width) {
        case PassWidth::scalar:
            return nullptr;
        case PassWidth::sse2:
            return kernels().sse2;
        case PassWidth::avx2:
            return kernels().avx2;
    }
    return nullptr;
}

bool pass_width_available(PassWidth width) { return width == PassWidth::scalar || pass_kernel(width) != nullptr; }

PassWidth best_pass_width() {
    if (pass_width_available(PassWidth::avx2)) return PassWidth::avx2;
    if (pass_width_available(PassWidth::sse2)) return PassWidth::sse2;
    return PassWidth::scalar;
}

}  // namespace qvl::entropy::detail
