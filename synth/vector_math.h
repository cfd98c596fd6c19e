// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// sin and exp over arrays, four at a time where the CPU can: glibc's vector
// variants (libmvec, AVX2 with FMA) are about ten times as fast as the scalar
// sin and twice as fast as exp, and agree with them to within an ulp or so.
// Elsewhere, or when switched off, the scalar functions serve, and they stay
// the reference the vector results are checked against.

#include <cstddef>

namespace varnelo::synth {

// Whether this CPU runs the vector variants (AVX2 and FMA).
// Thread: any. Real-time safe: yes.
bool cpuHasVectorMath();

// Whether the renderers use the vector variants: by default when the CPU
// has them. Tests that check exact values switch them off first.
// Thread: any, before the renders it should affect. Real-time safe: yes.
bool vectorMathEnabled();
void setVectorMathEnabled(bool enabled);

// out[i] = sin(in[i]) (exp(in[i])) for i < count, with the vector variants
// when they are enabled, else std::sin (std::exp). `in` and `out` may be the
// same array.
// Thread: any. Real-time safe: yes.
void sinArray(const double* in, double* out, std::size_t count);
void expArray(const double* in, double* out, std::size_t count);

}  // namespace varnelo::synth
