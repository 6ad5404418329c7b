// The 8-bit estimate of cosine_similarity that the in-memory vector copy
// scans with, and the bound that lets the copy decide exactly.
//
// A stored row v (d elements, finite, norm in the range the estimate covers,
// see estimable_norm) is kept as d signed bytes c_k = round(v_k / s), with
// the row's step s = max|v_k| / 127 (in double), and one float factor
// λ = fl(s / |v|). The query a is kept as 16-bit codes p_k = round(â_k / t),
// â_k = a_k / |a| in double, with t = max|â_k| / 32767. The estimate of a
// row is
//
//   e = fl(P · fl(λ · t)),   P = Σ p_k·c_k,
//
// where the sum P is taken in integers, exactly, by every build of the
// kernel: the estimate is the same bits whichever build ran, and the only
// floating-point steps are the product above.
//
// The error bound
// ===============
//
// Let c = a·v / (|a|·|v|) be the exact cosine and s* = cosine_similarity(a,
// v); u = 2^-24; d <= kMaxEstimatedDimension = 2^20, so √d <= 1024. Write
// the exact unit query q = a / |a|, and
//
//   v = s·c + δ,        |δ_k| <= s·(1/2 + 2^-45)
//   q = t·p + ε + η,    |ε_k| <= t·(1/2 + 2^-37),  |η_k| <= |q_k|·2^-32
//
// (c_k rounds the double product v_k·fl(1/s), within 127·2^-52 < 2^-45 of
// the exact quotient v_k / s, to the nearest integer; p_k likewise with 32767·2^-53; η is the error
// of â against q, as |a| comes from a double sum of squares within a
// relative d·2^-53 <= 2^-33 of the exact norm). Then, with σ = s / |v|,
//
//   c = q·v/|v| = σ·t·P + σ·(ε·c) + σ·(η·c) + (q·δ)/|v|
//
// and the terms are bounded as follows:
//
//   (A) |q·δ|/|v| <= σ·(1/2 + 2^-45)·Σ|q_k|. Σ|q_k| is within 2^-31
//       (relative) of the double sum Q1 = Σ|â_k|, and σ within u + 2^-32 of
//       λ: (A) <= λ·Q1·(1/2)·(1 + 2^-20).
//   (B) σ·|ε·c| <= t·(1/2 + 2^-37)·σ·Σ|c_k|, and σ·Σ|c_k| <= √d·σ·‖c‖ <=
//       √d·(1 + σ·‖δ‖/s) <= √d·(1 + √d·(1/2 + 2^-45)·σ), with σ <= (1 +
//       2^-52)/127 (max|v_k| <= |v|). So (B) <= t·√d·(1 + √d/254)·(1/2)·(1 +
//       2^-20).
//   (C) σ·|η·c| <= 2^-32·‖σ·c‖ <= 2^-32·(1 + √d/254·(1 + 2^-20)) < 2^-29.
//   (D) the product: |σ·t·P| <= ‖t·p‖·‖σ·c‖ <= M = (1 + √d·t·(1/2 + 2^-37) +
//       2^-32)·(1 + √d/254·(1 + 2^-20)); λ errs from σ by u + 2^-32, the two
//       roundings in double by 2^-52 together and the float result by u:
//       |e - σ·t·P| <= (2u + 2^-31)·M <= 3u·M. A float result below the
//       normal range (or flushed to zero) loses at most 2^-126 more, far
//       below what the (1 + 2^-20) factors below add to F >= u.
//   (E) cosine_similarity: |s* - c| <= u + 2^-33 (cosine_kernel.hpp).
//
// Hence |e - s*| <= λ·R + F with the query's constants
//
//   R = Q1/2·(1 + 2^-20),    F = ((B) + 2^-29 + 3u·M + u + 2^-33)·(1 + 2^-20),
//
// (row_bound and fixed_bound of QuantizedQuery, computed in double and
// enlarged by the (1 + 2^-20) factors, which cover their own rounding). No
// overflow anywhere: |p_k·c_k| <= 32767·127 < 2^22, so a block of 512
// products sums below 2^31 in 32-bit lanes, and P, below 2^42, is exact in
// 64-bit integers and in double. For typical 384-dimension embeddings λ·R is
// about 0.01 and F about 5·10^-5.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/src/kernel/cosine_kernel.hpp"

namespace tarnu {

// Rows of codes handed to estimate_int8_rows are padded with zero codes to a
// multiple of this many bytes (one 256-bit load), so the kernel runs whole
// vectors; the zeros add exact zeros.
inline constexpr std::size_t kInt8RowQuantum = 32;

// The codes of the stored row `v` of `dimension` elements whose norm `norm`
// (vector_norm) is estimable: `stride` bytes at `codes`, zero past the
// dimension. Returns the row's factor λ = s / |v| rounded to float, which
// lies in [1 / (127·√d), 1 / 127] (about).
template <class Vector>
float quantize_row(const Vector& v, std::size_t dimension, double norm, std::int8_t* codes, std::size_t stride) {
  double largest = 0.0;
  for (std::size_t k = 0; k < dimension; ++k) largest = std::max(largest, std::abs(static_cast<double>(v[k])));
  const double step = largest / 127.0;
  const double inverse = 1.0 / step;
  // Adding and taking away 1.5·2^52 rounds a double below 2^51 in magnitude
  // to the nearest integer (ties to even), as nearbyint does in the default
  // rounding mode, without the library call that nearbyint is on CPUs
  // without SSE4.1.
  constexpr double kRound = 0x1.8p52;
  for (std::size_t k = 0; k < dimension; ++k) {
    const double code = (static_cast<double>(v[k]) * inverse + kRound) - kRound;
    codes[k] = static_cast<std::int8_t>(std::clamp(code, -127.0, 127.0));
  }
  std::fill(codes + dimension, codes + stride, std::int8_t{0});
  return static_cast<float>(step / norm);
}

// A query in the form the 8-bit kernel reads, with its error bound: an
// estimate e of a row with factor λ is within λ·row_bound + fixed_bound of
// cosine_similarity.
struct QuantizedQuery {
  // `stride` codes, zero past the dimension.
  std::vector<std::int16_t> codes;
  // t: the value of one code.
  double scale = 0.0;
  double row_bound = 0.0;
  double fixed_bound = 0.0;
};

// Quantises `query` (finite, with a positive norm `norm` from vector_norm,
// at most kMaxEstimatedDimension elements) for rows of `stride` codes into
// `out`, reusing its memory. May throw std::bad_alloc.
void quantize_query(std::span<const float> query, double norm, std::size_t stride, QuantizedQuery& out);

// The estimate of `count` rows: out[r] = fl(P_r · fl(factors[r] · scale)),
// where row r's `stride` codes start `r * stride` bytes after `rows` and
// P_r = Σ q_k·row_k exactly. `stride` is a multiple of kInt8RowQuantum.
// Every kernel returns the same bits.
void estimate_int8_rows(const std::int16_t* q, const std::int8_t* rows, std::size_t count, std::size_t stride,
                        const float* factors, double scale, float* out, ScanKernel kernel = ScanKernel::kBest);

}  // namespace tarnu
