// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Treats denormal floats as zero on the current thread while in scope. A
// reverb tail decaying towards silence passes through denormal values,
// which the CPU handles many times slower; flushing them keeps the render
// time flat. The previous mode is restored on exit, so an offline render on
// an ordinary thread leaves that thread as it found it.

#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace varnelo::synth {

class ScopedFlushDenormals {
  public:
    // Thread: any; affects only the calling thread. Real-time safe: yes.
    ScopedFlushDenormals() {
#if defined(__SSE__) || defined(__x86_64__)
        saved_ = _mm_getcsr();
        _mm_setcsr(saved_ | 0x8040u);  // flush-to-zero and denormals-are-zero
#elif defined(__aarch64__)
        std::uint64_t fpcr;
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
        saved_ = fpcr;
        __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr | (1ull << 24)));
#endif
    }

    ~ScopedFlushDenormals() {
#if defined(__SSE__) || defined(__x86_64__)
        _mm_setcsr(static_cast<unsigned>(saved_));
#elif defined(__aarch64__)
        __asm__ __volatile__("msr fpcr, %0" : : "r"(saved_));
#endif
    }

    ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

  private:
    std::uint64_t saved_ = 0;
};

}  // namespace varnelo::synth
