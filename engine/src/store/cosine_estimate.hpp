// What the fast similarity paths share: they estimate cosine_similarity in
// single precision with SIMD, then settle every case the estimate cannot
// decide with cosine_similarity itself, so they decide exactly as it does.
// This header holds the bound that tells them which cases those are, the
// outward rounding of a bound to float, and the choice of kernel.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

namespace tarnu {

// The single-precision kernel a fast path runs on. Every kernel gives the
// same results; kBest takes the fastest the CPU supports (AVX2 with FMA
// where present), kPortable the one for any x86-64 or other CPU, so that
// tests and benchmarks can reach it on any machine.
enum class ScanKernel { kBest, kPortable };

// Beyond this length the error bound below is not worked out; such vectors
// are compared with cosine_similarity only.
inline constexpr std::size_t kMaxEstimatedDimension = std::size_t{1} << 20;

// The margin m = 2·B(d) around an estimate of a cosine of vectors of
// `dimension` elements (at most kMaxEstimatedDimension), where
//
//   B(d) = 1.1·d·u + 8u,   u = 2^-24 (the unit roundoff of float),
//
// bounds the distance between the estimate and cosine_similarity's value.
// Each fast path derives B for its own way of estimating (the scaling, the
// float dot product of d terms, cosine_similarity's own error and rounding,
// underflow) next to its kernel; the margin doubles it for safety.
inline double cosine_estimate_margin(std::size_t dimension) {
  return 2.0 * (1.1 * static_cast<double>(dimension) + 8.0) * 0x1p-24;
}

// The largest float not above `x`.
inline float round_down(double x) {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}

// The smallest float not below `x`.
inline float round_up(double x) {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

// Whether code built for x86-64-v3 (AVX2, FMA) runs on this CPU. The fast
// kernels are built for it beside a portable build and chosen by this, once,
// rather than by the compiler's function multiversioning, whose resolver
// g++ 12 mishandles for functions of internal linkage.
inline bool cpu_runs_x86_64_v3() {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("x86-64-v3");
#else
  return false;
#endif
}

}  // namespace tarnu
