#include "engine/src/kernel/pair_scan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/src/store/embeddings.hpp"
#include "engine/tests/vectors.hpp"

namespace tarnu {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// How the caller's on_pair treats the positions of a reported pair.
enum class Skipping {
  kNone,         // nothing leaves the scan (clustering)
  kMergeLater,   // j leaves (duplicate merging)
  kSkipAhead,    // j and the two positions after it leave
  kDropKeeper,   // i leaves after its second pair
  kPreSkipped,   // every seventh position has left before the scan; j leaves
};

std::string name_of(Skipping mode) {
  switch (mode) {
    case Skipping::kNone: return "none";
    case Skipping::kMergeLater: return "merge-later";
    case Skipping::kSkipAhead: return "skip-ahead";
    case Skipping::kDropKeeper: return "drop-keeper";
    case Skipping::kPreSkipped: return "pre-skipped";
  }
  return "?";
}

constexpr Skipping kAllSkipping[] = {Skipping::kNone, Skipping::kMergeLater, Skipping::kSkipAhead,
                                     Skipping::kDropKeeper, Skipping::kPreSkipped};

struct Recording {
  Pairs pairs;
  Status status;
  SimilarityScanStats stats;
};

// Runs one scan (the fast one, or the reference loop) with a caller that
// skips as `mode` says and fails on its `fail_at`-th pair (counting from 0).
Recording record(bool fast, const std::vector<Embedding>& vectors, float threshold, Skipping mode,
                 std::size_t fail_at = std::numeric_limits<std::size_t>::max(),
                 ScanKernel kernel = ScanKernel::kBest) {
  Recording out;
  std::vector<bool> gone(vectors.size(), false);
  std::vector<int> kept(vectors.size(), 0);
  if (mode == Skipping::kPreSkipped) {
    for (std::size_t p = 3; p < vectors.size(); p += 7) gone[p] = true;
  }
  const PairSkip skipped = [&](std::size_t p) { return bool(gone[p]); };
  const PairAction on_pair = [&](std::size_t i, std::size_t j) -> Status {
    if (out.pairs.size() == fail_at) return std::unexpected(TarnuError::invalid_input("stop here"));
    out.pairs.emplace_back(i, j);
    switch (mode) {
      case Skipping::kNone: break;
      case Skipping::kMergeLater:
      case Skipping::kPreSkipped: gone[j] = true; break;
      case Skipping::kSkipAhead:
        for (std::size_t p = j; p < std::min(vectors.size(), j + 3); ++p) gone[p] = true;
        break;
      case Skipping::kDropKeeper:
        if (++kept[i] == 2) gone[i] = true;
        break;
    }
    return ok();
  };
  out.status = fast ? for_each_similar_pair(vectors, threshold, skipped, on_pair, &out.stats, kernel)
                    : for_each_similar_pair_reference(vectors, threshold, skipped, on_pair);
  return out;
}

// The fast scan must report exactly the reference's pairs, in its order.
void expect_same_pairs(const std::vector<Embedding>& vectors, float threshold, Skipping mode,
                       SimilarityScanStats* stats = nullptr, ScanKernel kernel = ScanKernel::kBest) {
  const Recording reference = record(false, vectors, threshold, mode);
  const Recording fast = record(true, vectors, threshold, mode, std::numeric_limits<std::size_t>::max(), kernel);
  ASSERT_TRUE(reference.status.has_value());
  ASSERT_TRUE(fast.status.has_value()) << fast.status.error().message();
  ASSERT_EQ(fast.pairs, reference.pairs) << "threshold " << threshold << ", skipping " << name_of(mode);
  if (stats != nullptr) *stats = fast.stats;
}

struct DataSet {
  std::vector<Embedding> vectors;
  std::size_t planted = 0;  // pairs built at a chosen similarity near the threshold
};

// n vectors of dimension `dim`, mostly Gaussian with scales from 1e-3 to 1e3,
// mixed with: exact and scaled copies of earlier vectors; pairs at exactly
// the threshold and at 1, 10, 100 and 1000 ulps on either side of it (this
// spans the error margin of every dimension tested); zero vectors; vectors
// with a NaN or an infinite element; vectors with huge or subnormal
// elements; vectors of other lengths and empty ones.
DataSet make_data(std::size_t n, std::size_t dim, float threshold, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_real_distribution<float> exponent(-3.0f, 3.0f);
  DataSet data;
  auto& v = data.vectors;
  constexpr int kOffsets[] = {0, 1, -1, 10, -10, 100, -100, 1000, -1000};
  std::size_t next_offset = 0;
  while (v.size() < n) {
    const float kind = unit(rng);
    const std::size_t earlier = v.empty() ? 0 : std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng);
    const bool has_partner = !v.empty() && v[earlier].size() == dim;
    if (kind < 0.25f && has_partner && threshold > -1.0f && threshold < 1.0f) {
      const float target = ulps_from(threshold, kOffsets[next_offset++ % std::size(kOffsets)]);
      if (std::optional<Embedding> b = at_similarity(v[earlier], target, rng)) {
        v.push_back(std::move(*b));
        ++data.planted;
        continue;
      }
    }
    if (kind < 0.32f && has_partner) {
      Embedding copy = v[earlier];
      if (kind < 0.29f) {
        for (float& x : copy) x *= 3.0f;
      }
      v.push_back(std::move(copy));
    } else if (kind < 0.34f) {
      v.push_back(Embedding(dim, 0.0f));
    } else if (kind < 0.36f) {
      Embedding bad = gaussian(dim, rng);
      bad[dim / 2] = kind < 0.35f ? kNaN : (kind < 0.355f ? kInf : -kInf);
      v.push_back(std::move(bad));
    } else if (kind < 0.38f) {
      v.push_back(gaussian(dim, rng, kind < 0.37f ? 1e37f : 1e-41f));
    } else if (kind < 0.43f) {
      v.push_back(kind < 0.41f ? gaussian(dim + 1, rng) : Embedding{});
    } else {
      v.push_back(gaussian(dim, rng, std::pow(10.0f, exponent(rng))));
    }
  }
  return data;
}

// --- The fast scan against the reference --------------------------------------------

struct Shape {
  std::size_t dimension;
  std::size_t count;
};

class SimilarScanTest : public testing::TestWithParam<std::tuple<Shape, ScanKernel>> {};

TEST_P(SimilarScanTest, SamePairsAsTheReference) {
  const auto [shape, kernel] = GetParam();
  // The engine's thresholds (duplicates, clusters, centroids strictly above
  // 0.85), and some the engine does not use: exactly 1, 0 and below.
  const float thresholds[] = {0.95f, 0.7f, std::nextafter(0.85f, 2.0f), 1.0f, 0.0f, -0.5f};
  for (const float threshold : thresholds) {
    const DataSet data =
        make_data(shape.count, shape.dimension, threshold, static_cast<std::uint32_t>(shape.dimension * 1000 + shape.count));
    for (const Skipping mode : kAllSkipping) {
      SCOPED_TRACE("threshold " + std::to_string(threshold) + ", skipping " + name_of(mode));
      expect_same_pairs(data.vectors, threshold, mode, nullptr, kernel);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    SimilarShapes, SimilarScanTest,
    testing::Combine(testing::Values(Shape{384, 0}, Shape{384, 1}, Shape{384, 2}, Shape{1, 300}, Shape{3, 300},
                                     Shape{17, 300}, Shape{384, 300}, Shape{385, 300}, Shape{17, 1000}),
                     testing::Values(ScanKernel::kBest, ScanKernel::kPortable)),
    [](const testing::TestParamInfo<std::tuple<Shape, ScanKernel>>& info) {
      const Shape shape = std::get<0>(info.param);
      return "d" + std::to_string(shape.dimension) + "_n" + std::to_string(shape.count) +
             (std::get<1>(info.param) == ScanKernel::kBest ? "_best" : "_portable");
    });

// Pairs at exactly the threshold are similar and one ulp below are not; the
// estimate cannot tell them apart, so they must reach the exact recheck.
TEST(SimilarScanBoundaryTest, PlantedPairsAtTheThresholdAreRecheckedAndDecidedExactly) {
  for (const std::size_t dim : {3u, 17u, 384u}) {
    for (const float threshold : {0.95f, 0.7f}) {
      const DataSet data = make_data(300, dim, threshold, 7);
      ASSERT_GE(data.planted, 40u) << "dimension " << dim;
      SimilarityScanStats stats;
      expect_same_pairs(data.vectors, threshold, Skipping::kNone, &stats);
      // At least the pairs at 0 and ±1 ulp lie inside every margin.
      EXPECT_GE(stats.rechecked, data.planted / 3) << "dimension " << dim << ", threshold " << threshold;
    }
  }
}

TEST(SimilarScanBoundaryTest, ExactlyAtTheThresholdIsSimilarAndOneUlpBelowIsNot) {
  std::mt19937 rng(11);
  const Embedding a = gaussian(384, rng);
  const std::optional<Embedding> at = at_similarity(a, 0.95f, rng);
  const std::optional<Embedding> below = at_similarity(a, std::nextafter(0.95f, 0.0f), rng);
  ASSERT_TRUE(at.has_value() && below.has_value());
  const std::vector<Embedding> vectors = {a, *below, *at};
  const Recording fast = record(true, vectors, 0.95f, Skipping::kNone);
  EXPECT_EQ(fast.pairs, (Pairs{{0, 2}}));
  EXPECT_EQ(fast.stats.rechecked, 2u);
}

// Every pair similar: the candidates of a block outgrow the buffer's cap and
// the scan retries with smaller blocks, still in order.
TEST(SimilarScanBoundaryTest, EveryPairSimilarStillComesInOrder) {
  std::mt19937 rng(5);
  std::vector<Embedding> vectors;
  for (int p = 0; p < 3000; ++p) vectors.push_back(gaussian(2, rng));
  std::vector<std::uint64_t> reference;
  ASSERT_TRUE(for_each_similar_pair_reference(
                  vectors, -1.0f, [](std::size_t) { return false; },
                  [&](std::size_t i, std::size_t j) -> Status {
                    reference.push_back(std::uint64_t{i} << 32 | j);
                    return ok();
                  })
                  .has_value());
  ASSERT_EQ(reference.size(), 3000u * 2999u / 2);
  std::size_t seen = 0;
  bool same = true;
  ASSERT_TRUE(for_each_similar_pair(
                  vectors, -1.0f, [](std::size_t) { return false; },
                  [&](std::size_t i, std::size_t j) -> Status {
                    same = same && seen < reference.size() && reference[seen] == (std::uint64_t{i} << 32 | j);
                    ++seen;
                    return ok();
                  })
                  .has_value());
  EXPECT_TRUE(same);
  EXPECT_EQ(seen, reference.size());
}

// --- Special vectors and thresholds -----------------------------------------------------

struct SpecialCase {
  std::string name;
  std::vector<Embedding> vectors;
  float threshold;
  Pairs expected;
};

class SimilarScanSpecialTest : public testing::TestWithParam<SpecialCase> {};

TEST_P(SimilarScanSpecialTest, ReportsWhatTheReferenceReports) {
  const SpecialCase& c = GetParam();
  const Recording reference = record(false, c.vectors, c.threshold, Skipping::kNone);
  const Recording fast = record(true, c.vectors, c.threshold, Skipping::kNone);
  ASSERT_TRUE(fast.status.has_value());
  EXPECT_EQ(reference.pairs, c.expected);
  EXPECT_EQ(fast.pairs, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    SimilarCases, SimilarScanSpecialTest,
    testing::Values(
        SpecialCase{"ZeroVectorsNeverMatchAPositiveThreshold", {{0, 0}, {0, 0}, {1, 1}}, 0.5f, {}},
        SpecialCase{"ZeroVectorsMatchEverythingAtThresholdZero", {{0, 0}, {1, 1}, {0, 0}}, 0.0f, {{0, 1}, {0, 2}, {1, 2}}},
        SpecialCase{"NonFiniteElementsNeverMatch", {{kNaN, 1}, {1, 1}, {kInf, 1}, {1, 1}, {-kInf, 0}}, -1.0f, {{1, 3}}},
        SpecialCase{"NaNThresholdMatchesNothing", {{1, 1}, {1, 1}}, kNaN, {}},
        SpecialCase{"OtherLengthsAndEmptyVectorsNeverMatch", {{1, 1}, {1, 1, 0}, {}, {}, {2, 2}}, 0.9f, {{0, 4}}},
        SpecialCase{"HugeAndSubnormalElementsAreScaledAlike",
                    {{3e38f, 3e38f, 1}, {1e-44f, 1e-44f, 0}, {-3e38f, -3e38f, 0}},
                    0.95f,
                    {{0, 1}}},
        SpecialCase{"IdenticalVectorsReachThresholdOne", {{0.1f, 0.2f, 0.3f}, {0.1f, 0.2f, 0.3f}, {0.3f, 0.2f, 0.1f}}, 1.0f,
                    {{0, 1}}},
        SpecialCase{"OneDimensionalVectorsMatchBySign", {{2}, {-1}, {5}, {0}}, 0.99f, {{0, 2}}},
        SpecialCase{"NothingReachesAThresholdAboveOnePointOne", {{1, 2}, {1, 2}}, 1.1f, {}}),
    [](const testing::TestParamInfo<SpecialCase>& info) { return info.param.name; });

TEST(SimilarScanSpecialTest, VectorsTooLongToEstimateAreComparedExactly) {
  const std::size_t dim = (std::size_t{1} << 20) + 1;
  std::vector<Embedding> vectors(3, Embedding(dim, 1.0f));
  vectors[2][0] = -1.0f;
  const Recording fast = record(true, vectors, 0.99f, Skipping::kNone);
  EXPECT_EQ(fast.pairs, (Pairs{{0, 1}, {0, 2}, {1, 2}}));
  EXPECT_EQ(fast.stats.rechecked, 3u);
}

// --- Failures -----------------------------------------------------------------------------

TEST(SimilarScanFailureTest, TheFirstFailureOfOnPairEndsTheScan) {
  const DataSet data = make_data(300, 17, 0.7f, 3);
  const Recording all = record(false, data.vectors, 0.7f, Skipping::kMergeLater);
  ASSERT_GE(all.pairs.size(), 10u);
  for (const std::size_t fail_at : {std::size_t{0}, std::size_t{5}, all.pairs.size() - 1}) {
    const Recording fast = record(true, data.vectors, 0.7f, Skipping::kMergeLater, fail_at);
    ASSERT_FALSE(fast.status.has_value());
    EXPECT_EQ(fast.status.error().message(), "invalid input: stop here");
    EXPECT_EQ(fast.pairs, Pairs(all.pairs.begin(), all.pairs.begin() + static_cast<std::ptrdiff_t>(fail_at)));
  }
}

}  // namespace
}  // namespace tarnu
