// The x86 vector intrinsics, for the engine's wide paths. Internal to the engine.
#pragma once

// GCC 12's AVX-512 intrinsics start many results from a self-initialised undefined register, which
// its own uninitialised-value warnings then report inside the header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
