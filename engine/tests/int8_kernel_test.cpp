#include "engine/src/kernel/int8_kernel.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/src/store/embeddings.hpp"
#include "engine/tests/vectors.hpp"

namespace tarnu {
namespace {

std::size_t padded(std::size_t d) { return (d + kInt8RowQuantum - 1) / kInt8RowQuantum * kInt8RowQuantum; }

// Every build sums the codes exactly, so each returns the bits of the
// estimate worked out here with 64-bit integers; codes at the ends of their
// ranges make every 32-bit partial sum as large as it can be.
TEST(Int8Kernel, EveryBuildReturnsTheExactSumsEstimate) {
  std::mt19937 rng(21);
  for (const std::size_t d : {1, 3, 31, 32, 33, 384, 511, 512, 513, 1100, 4096}) {
    const std::size_t stride = padded(d);
    for (const bool extreme : {false, true}) {
      constexpr std::size_t kRows = 37;
      std::vector<std::int16_t> q(stride, 0);
      std::vector<std::int8_t> rows(kRows * stride, 0);
      std::vector<float> factors(kRows);
      std::uniform_int_distribution<int> q_code(-32767, 32767);
      std::uniform_int_distribution<int> code(-127, 127);
      std::uniform_real_distribution<float> factor(1e-4f, 1.0f / 127);
      for (std::size_t k = 0; k < d; ++k) q[k] = static_cast<std::int16_t>(extreme ? 32767 : q_code(rng));
      for (std::size_t r = 0; r < kRows; ++r) {
        // Row 0 of the extreme set has every product at +32767·127, row 1 at
        // -32767·127.
        for (std::size_t k = 0; k < d; ++k) {
          rows[r * stride + k] = static_cast<std::int8_t>(extreme && r < 2 ? (r == 0 ? 127 : -127) : code(rng));
        }
        factors[r] = factor(rng);
      }
      const double scale = 1.0 / 32767 / std::sqrt(static_cast<double>(d));
      std::vector<float> best(kRows);
      std::vector<float> portable(kRows);
      estimate_int8_rows(q.data(), rows.data(), kRows, stride, factors.data(), scale, best.data(), ScanKernel::kBest);
      estimate_int8_rows(q.data(), rows.data(), kRows, stride, factors.data(), scale, portable.data(),
                         ScanKernel::kPortable);
      for (std::size_t r = 0; r < kRows; ++r) {
        std::int64_t dot = 0;
        for (std::size_t k = 0; k < stride; ++k) dot += std::int64_t{q[k]} * rows[r * stride + k];
        const float want = static_cast<float>(static_cast<double>(dot) * (static_cast<double>(factors[r]) * scale));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(best[r]), std::bit_cast<std::uint32_t>(want))
            << "d " << d << " row " << r;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(portable[r]), std::bit_cast<std::uint32_t>(want))
            << "d " << d << " row " << r;
      }
    }
  }
}

// The estimate of one stored row against one query, and its bound.
struct Estimate {
  float value;
  double bound;
};

Estimate estimate(const Embedding& query, const Embedding& row) {
  const std::size_t d = row.size();
  const std::size_t stride = padded(d);
  std::vector<std::int8_t> codes(stride);
  const float factor = quantize_row(row, d, vector_norm(row, d), codes.data(), stride);
  QuantizedQuery quantized;
  quantize_query(query, vector_norm(query, d), stride, quantized);
  float value = 0.0f;
  estimate_int8_rows(quantized.codes.data(), codes.data(), 1, stride, &factor, quantized.scale, &value);
  return Estimate{value, static_cast<double>(factor) * quantized.row_bound + quantized.fixed_bound};
}

// Vectors the bound must hold for: Gaussian at many scales, one large
// element among small ones (the coarsest codes), sparse, subnormal and huge
// elements, and rows built to err as much as rounding to codes can, every
// element half a step from a code with the query's signs along the error.
TEST(Int8Kernel, EstimatesStayWithinTheirBound) {
  std::mt19937 rng(22);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  double worst = 0.0;
  for (const std::size_t d : {1, 2, 5, 17, 64, 384, 1000, 3000}) {
    for (int trial = 0; trial < 60; ++trial) {
      Embedding query = gaussian(d, rng, trial % 3 == 0 ? 1e-30f : 1.0f);
      Embedding row = gaussian(d, rng, std::pow(10.0f, float(trial % 7) * 5.0f - 15.0f));
      switch (trial % 6) {
        case 0:
          break;
        case 1:  // one spike
          row[d / 2] *= 1000.0f;
          break;
        case 2:  // sparse
          for (float& x : row) x = unit(rng) < 0.9f ? 0.0f : x;
          row[0] = 1.0f;
          break;
        case 3:  // the row itself, or a multiple of it, as the query
          query = row;
          for (float& x : query) x *= 3.0f;
          break;
        case 4: {  // every element half a step off, the query along the error
          const float step = 1.0f / 127.0f;
          row[0] = 1.0f;
          for (std::size_t k = 1; k < d; ++k) {
            row[k] = (std::floor(row[k] * 10.0f) + 0.5f) * step * (unit(rng) < 0.5f ? 1.0f : -1.0f);
            row[k] = std::nextafter(row[k], 0.0f);
            query[k] = row[k] > 0.0f ? 1.0f : -1.0f;
          }
          break;
        }
        default:  // subnormal query elements beside normal ones
          for (std::size_t k = 0; k < d; k += 2) query[k] = 1e-42f;
          break;
      }
      const double norm = vector_norm(row, d);
      if (!estimable_norm(norm, d) || !(vector_norm(query, d) > 0.0)) continue;
      const Estimate e = estimate(query, row);
      const double exact = static_cast<double>(cosine_similarity(query, row));
      const double error = std::abs(static_cast<double>(e.value) - exact);
      EXPECT_LE(error, e.bound) << "d " << d << " trial " << trial;
      worst = std::max(worst, error / e.bound);
    }
  }
  // The bound is a worst case, and the half-step rows come close to it.
  EXPECT_GT(worst, 0.3);
}

// At 384 dimensions the bound of a Gaussian row is about 0.01, a fifth of the
// spread of random similarities: the estimate rules most rows out.
TEST(Int8Kernel, BoundOfTypicalEmbeddingsIsNarrow) {
  std::mt19937 rng(23);
  for (int trial = 0; trial < 20; ++trial) {
    const Estimate e = estimate(gaussian(384, rng), gaussian(384, rng));
    EXPECT_LT(e.bound, 0.015);
  }
}

}  // namespace
}  // namespace tarnu
