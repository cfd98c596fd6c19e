// SPDX-License-Identifier: GPL-3.0-or-later
#include "synth/vector_math.h"

#include <immintrin.h>

#include <atomic>
#include <cmath>

// glibc's AVX2 variants, as the vector function ABI names them: four
// doubles in, four out. Declared with the instruction set they need, which
// only the functions below that call them enable.
#if defined(__clang__)
extern "C" __attribute__((target("avx2,fma"))) __m256d _ZGVdN4v_sin(__m256d x);
extern "C" __attribute__((target("avx2,fma"))) __m256d _ZGVdN4v_exp(__m256d x);
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
extern "C" __m256d _ZGVdN4v_sin(__m256d x);
extern "C" __m256d _ZGVdN4v_exp(__m256d x);
#pragma GCC pop_options
#endif

namespace varnelo::synth {
namespace {

// -1 until first asked, then 0 or 1; constant-initialised, so that it can
// be asked from any static initialiser.
std::atomic<int> cpuHas{-1};
// -1: whatever the CPU allows; 0 or 1: as set. Written by tests and the
// start-up, read by the render thread.
std::atomic<int> chosen{-1};
static_assert(std::atomic<int>::is_always_lock_free);

using VectorFunction = __m256d (*)(__m256d);

__attribute__((target("avx2,fma"))) void applyVector(VectorFunction vector, const double* in,
                                                     double* out, std::size_t count) {
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) _mm256_storeu_pd(out + i, vector(_mm256_loadu_pd(in + i)));
    if (i == count) return;
    // The last one to three: padded with zeros, so that every lane computes
    // something harmless.
    alignas(32) double tail[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t k = 0; i + k < count; ++k) tail[k] = in[i + k];
    _mm256_store_pd(tail, vector(_mm256_load_pd(tail)));
    for (std::size_t k = 0; i + k < count; ++k) out[i + k] = tail[k];
}

}  // namespace

bool cpuHasVectorMath() {
    int has = cpuHas.load(std::memory_order_relaxed);
    if (has < 0) {
        // The CPUID instruction: no system call, no lock.
        __builtin_cpu_init();
        has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? 1 : 0;
        cpuHas.store(has, std::memory_order_relaxed);
    }
    return has == 1;
}

bool vectorMathEnabled() {
    const int choice = chosen.load(std::memory_order_relaxed);
    return choice < 0 ? cpuHasVectorMath() : choice == 1;
}

void setVectorMathEnabled(bool on) {
    chosen.store(on && cpuHasVectorMath() ? 1 : 0, std::memory_order_relaxed);
}

void sinArray(const double* in, double* out, std::size_t count) {
    if (vectorMathEnabled()) {
        applyVector(&_ZGVdN4v_sin, in, out, count);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) out[i] = std::sin(in[i]);
}

void expArray(const double* in, double* out, std::size_t count) {
    if (vectorMathEnabled()) {
        applyVector(&_ZGVdN4v_exp, in, out, count);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) out[i] = std::exp(in[i]);
}

}  // namespace varnelo::synth
