// The single-precision estimate of cosine_similarity that the all-pairs scan
// of duplicate merging and clustering runs, and the bound that keeps it
// exact (the vector search over the in-memory copy estimates from 8-bit
// codes instead, int8_kernel.hpp, and takes the norms, the range of norms it
// estimates and cosine_similarity's own error from here):
// each estimates in float with SIMD, then settles with cosine_similarity
// itself every case the estimate cannot decide, so it decides exactly as
// cosine_similarity does.
//
// The error bound
// ===============
//
// Let s = cosine_similarity(a, b) and c = a·b / (|a|·|b|) the exact cosine of
// two vectors of d <= kMaxEstimatedDimension (2^20) elements; u = 2^-24, the
// unit roundoff of float. An estimate e is a float dot product of d terms
// between operands that stand for the unit vectors a/|a| and b/|b|, in one of
// two forms:
//
//   - both scaled (the all-pairs scan): x_k = a_k / |a| and y_k = b_k / |b|,
//     each computed in double and rounded to float, and e = D(x, y);
//   - one scaled (a row against a unit query): x_k = a_k / |a| as above, y = b as
//     stored, and e = fl(D(x, b) · σ) with σ = 1 / |b| computed in double and
//     rounded to float, for |b| in [kMinEstimatedNorm, kMaxEstimatedNorm].
//
// D(x, y) is the float dot product, summed in any order, with or without
// fused multiply-adds. Then:
//
//   - scaling: |a| and |b| come from double sums of squares (norm()), within
//     a relative d·2^-53 < 2^-33, so each scaled element, or σ, is within a
//     relative u + 2^-32 of its exact value: the scaled operands put the dot
//     product within 2u + 2^-30 of c (Σ|â_k·b̂_k| <= 1 for the exact unit
//     vectors â, b̂);
//   - the float dot product: within γ_d·Σ|x_k·y_k| of the exact one, with
//     γ_d = d·u / (1 - d·u), for every summation order; for d <= 2^20 and
//     operands within 2u of unit length that is below 1.08·d·u once divided
//     by |b| in the one-scaled form;
//   - at most three float operations after it on values below 2 in
//     magnitude (the one-scaled form's product with σ; the rejection test of
//     the all-pairs scan, a product and a sum): below 3.1·u;
//   - results below float's normal range lose at most 2^-126 each (also
//     when the CPU flushes them to zero, or reads subnormal inputs as zero):
//     for d <= 2^20 operations, magnified by at most σ <= 2^60, below 2^-45;
//   - cosine_similarity errs by less than 2^-33 in double (its products of
//     widened floats are exact, its sums, roots and quotient err by at most
//     (d + 4)·2^-53) and rounds to float: |s - c| <= u + 2^-33.
//
// Hence |e - s| <= 1.08·d·u + 6.1·u + 2^-29 < B(d) = 1.1·d·u + 8u. No
// product or sum overflows: scaled elements are at most 1 + 2u, stored ones
// at most |b| <= 2^60. Vectors outside that range of norms, with a NaN or
// infinite element, or zero are never estimated: each path compares them
// with cosine_similarity alone.
//
// A path decides with the margin m = 2·B(d) (cosine_estimate_margin), which
// covers the bound twice: an estimate at least m above a bar is above it for
// cosine_similarity too, one at least m below is below it, and only the rest
// need cosine_similarity.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

namespace tarnu {

// The single-precision build a fast path runs. Every build gives the same
// results; kBest takes the fastest the CPU supports (AVX2 with FMA where
// present), kPortable the one for any x86-64 or other CPU, so that tests and
// benchmarks can reach it on any machine.
enum class ScanKernel { kBest, kPortable };

// Beyond this length the bound above is not worked out; such vectors are
// compared with cosine_similarity only.
inline constexpr std::size_t kMaxEstimatedDimension = std::size_t{1} << 20;
// The norms of stored vectors that the one-scaled form estimates.
inline constexpr double kMinEstimatedNorm = 0x1p-60;
inline constexpr double kMaxEstimatedNorm = 0x1p60;

// The Euclidean norm of the first `dimension` elements of `v`, in double.
// The squares are summed in four interleaved parts, faster than one running
// sum and as accurate for a scale; being non-negative, they sum to 0 only for
// a zero vector and to a non-finite value only for a vector with a NaN or
// infinite element.
template <class Vector>
double vector_norm(const Vector& v, std::size_t dimension) {
  double parts[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t k = 0; k < dimension; ++k) parts[k % 4] += static_cast<double>(v[k]) * static_cast<double>(v[k]);
  return std::sqrt((parts[0] + parts[1]) + (parts[2] + parts[3]));
}

// Whether a stored vector of this norm and length may be estimated in the
// one-scaled form (false for a NaN norm).
inline bool estimable_norm(double norm, std::size_t dimension) {
  return norm >= kMinEstimatedNorm && norm <= kMaxEstimatedNorm && dimension <= kMaxEstimatedDimension;
}

// The margin m = 2·B(d) around an estimate of a cosine of vectors of
// `dimension` elements (at most kMaxEstimatedDimension).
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

}  // namespace tarnu
