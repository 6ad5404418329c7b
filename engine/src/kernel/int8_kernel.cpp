#include "engine/src/kernel/int8_kernel.hpp"

#include "engine/src/kernel/simd.hpp"

#if TARNU_SIMD_V3
#include <immintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnu {
namespace {

// Elements summed in 32-bit integers before the sum moves to 64 bits: 512
// products of at most 32767·127 stay below 2^31 in any lane and in their
// total.
constexpr std::size_t kBlock = 512;
static_assert(kBlock % kInt8RowQuantum == 0);
static_assert(kBlock * 32767 * 127 < (std::int64_t{1} << 31));

// fl(P · fl(λ · t)) in double, then rounded once to float.
[[gnu::always_inline]] inline float finish(std::int64_t dot, float factor, double scale) {
  return static_cast<float>(static_cast<double>(dot) * (static_cast<double>(factor) * scale));
}

// The sum of one block of products, [begin, end).
#if defined(__SSE2__)
// Every x86-64 CPU has SSE2: bytes widened to halfwords (each byte unpacked
// beside itself, then shifted right arithmetically), multiplied and summed in
// pairs into 32-bit lanes (pmaddwd).
[[gnu::always_inline]] inline std::int64_t block_dot(const std::int16_t* q, const std::int8_t* row,
                                                     std::size_t begin, std::size_t end) {
  __m128i acc = _mm_setzero_si128();
  for (std::size_t k = begin; k < end; k += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
    const __m128i low = _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8);
    const __m128i high = _mm_srai_epi16(_mm_unpackhi_epi8(x, x), 8);
    acc = _mm_add_epi32(acc, _mm_madd_epi16(low, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k))));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k + 8))));
  }
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
  return _mm_cvtsi128_si32(acc);
}
#else
[[gnu::always_inline]] inline std::int64_t block_dot(const std::int16_t* q, const std::int8_t* row,
                                                     std::size_t begin, std::size_t end) {
  std::int32_t sum = 0;
  for (std::size_t k = begin; k < end; ++k) sum += std::int32_t{q[k]} * std::int32_t{row[k]};
  return sum;
}
#endif

void int8_rows_portable(const std::int16_t* q, const std::int8_t* rows, std::size_t count, std::size_t stride,
                        const float* factors, double scale, float* out) {
  for (std::size_t r = 0; r < count; ++r) {
    const std::int8_t* row = rows + r * stride;
    std::int64_t dot = 0;
    for (std::size_t b = 0; b < stride; b += kBlock) dot += block_dot(q, row, b, std::min(stride, b + kBlock));
    out[r] = finish(dot, factors[r], scale);
  }
}

using Int8Rows = void (*)(const std::int16_t*, const std::int8_t*, std::size_t, std::size_t, const float*, double,
                          float*);

#if TARNU_SIMD_V3
// Each 32 bytes of a row: sign-extended to two vectors of 16 halfwords,
// multiplied with the query's halfwords and summed in pairs into 32-bit lanes
// (vpmaddwd), one stream front to back.
TARNU_TARGET_V3 void int8_rows_v3(const std::int16_t* q, const std::int8_t* rows, std::size_t count,
                                  std::size_t stride, const float* factors, double scale, float* out) {
  for (std::size_t r = 0; r < count; ++r) {
    const std::int8_t* row = rows + r * stride;
    std::int64_t dot = 0;
    for (std::size_t b = 0; b < stride; b += kBlock) {
      const std::size_t end = std::min(stride, b + kBlock);
      __m256i low = _mm256_setzero_si256();
      __m256i high = _mm256_setzero_si256();
      for (std::size_t k = b; k < end; k += kInt8RowQuantum) {
        const __m256i x0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k)));
        const __m256i x1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k + 16)));
        const __m256i y0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k));
        const __m256i y1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k + 16));
        low = _mm256_add_epi32(low, _mm256_madd_epi16(x0, y0));
        high = _mm256_add_epi32(high, _mm256_madd_epi16(x1, y1));
      }
      // Each lane and every partial sum of lanes is a sum of at most kBlock
      // products: no 32-bit step overflows.
      __m256i sum = _mm256_add_epi32(low, high);
      __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
      half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
      half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xB1));
      dot += _mm_cvtsi128_si32(half);
    }
    out[r] = finish(dot, factors[r], scale);
  }
}
#else
constexpr Int8Rows int8_rows_v3 = nullptr;
#endif

}  // namespace

void quantize_query(std::span<const float> query, double norm, std::size_t stride, QuantizedQuery& out) {
  const std::size_t d = query.size();
  out.codes.assign(stride, 0);
  double largest = 0.0;
  double sum = 0.0;
  for (std::size_t k = 0; k < d; ++k) {
    const double x = std::abs(static_cast<double>(query[k]) / norm);
    largest = std::max(largest, x);
    sum += x;
  }
  const double t = largest / 32767.0;
  for (std::size_t k = 0; k < d; ++k) {
    const double code = std::nearbyint(static_cast<double>(query[k]) / norm / t);
    out.codes[k] = static_cast<std::int16_t>(std::clamp(code, -32767.0, 32767.0));
  }
  // The constants of the bound in int8_kernel.hpp.
  constexpr double kSlack = 1.0 + 0x1p-20;
  constexpr double kU = 0x1p-24;
  const double root = std::sqrt(static_cast<double>(d));
  const double row_norm = 1.0 + root / 254.0 * kSlack;
  const double query_error = t * root * (0.5 + 0x1p-37);
  const double product = (1.0 + query_error + 0x1p-32) * row_norm;
  out.scale = t;
  out.row_bound = sum * 0.5 * kSlack;
  out.fixed_bound = (query_error * row_norm * kSlack + 0x1p-29 + 3.0 * kU * product + kU + 0x1p-33) * kSlack;
}

void estimate_int8_rows(const std::int16_t* q, const std::int8_t* rows, std::size_t count, std::size_t stride,
                        const float* factors, double scale, float* out, ScanKernel kernel) {
  simd::pick_build<Int8Rows>(kernel, int8_rows_portable, int8_rows_v3)(q, rows, count, stride, factors, scale, out);
}

}  // namespace tarnu
