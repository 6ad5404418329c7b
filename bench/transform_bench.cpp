// Times the all-pairs similarity scan beside the plain double loop that
// defines it, checks that both report the same pairs, then times a whole
// transformation over a memory of semantic nodes.
//
// Data: 384-dimensional unit vectors from a fixed-seed generator, in the mix
// a memory of distilled knowledge might hold: about 90% unrelated vectors;
// about 5% near-duplicates of an earlier vector, at a cosine of 0.95 ± 0.02
// (so about half of them reach the duplicate threshold); about 5% members of
// clusters of some twenty vectors around a random centre, at a pairwise
// cosine of about 0.75 (above the clustering threshold of 0.7).
//
// (a) The scan alone, at 2k, 10k and 20k vectors and at the two thresholds
//     the engine uses: 0.95 as duplicate merging runs it (a merged vector
//     leaves the scan) and 0.7 as clustering runs it (nothing leaves). The
//     fast scan's time is the median of three runs, with its counts (pairs,
//     candidates, exact rechecks, share of the multiplications done), and
//     one run of the portable kernel, which CPUs without AVX2 get; the reference loop runs
//     once, and only up to 10k vectors unless --reference-20k is given (it
//     takes minutes there; --no-reference leaves it out). The two pair lists must be identical: the
//     program prints "identical" or the first difference, and exits with 1
//     on a difference.
// (b) transform() inside one transaction on a fresh in-memory database
//     holding 2k, 10k and 20k semantic nodes with those vectors as
//     embeddings, with its report's counts.
//
// Absolute times vary between machines and with the load of a shared one;
// the ratio is the figure.
//
// Run: make bench-transform   (or build/bench/tarnu_bench_transform [--reference-20k | --no-reference])
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.hpp"
#include "engine/src/db.hpp"
#include "engine/src/lifecycle/categories.hpp"
#include "engine/src/kernel/pair_scan.hpp"
#include "engine/src/lifecycle/transformation.hpp"
#include "engine/src/schema.hpp"
#include "engine/src/store/semantic.hpp"

namespace {

using tarnu::Embedding;
using tarnu::bench::time_ms;

constexpr std::size_t kDimension = 384;
constexpr std::uint64_t kSeed = 20240611;
constexpr std::size_t kSizes[] = {2000, 10000, 20000};

// Standard normal numbers by Box-Muller over a 64-bit Mersenne Twister, so
// that the data are the same with every standard library.
class Gaussian {
 public:
  explicit Gaussian(std::uint64_t seed) : bits_(seed) {}
  double uniform() { return static_cast<double>(bits_() >> 11) * 0x1p-53; }
  double next() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    const double u1 = 1.0 - uniform();  // (0, 1]
    const double u2 = uniform();
    const double radius = std::sqrt(-2.0 * std::log(u1));
    spare_ = radius * std::sin(2.0 * std::numbers::pi * u2);
    has_spare_ = true;
    return radius * std::cos(2.0 * std::numbers::pi * u2);
  }

 private:
  std::mt19937_64 bits_;
  bool has_spare_ = false;
  double spare_ = 0.0;
};

using Direction = std::vector<double>;

Direction random_unit(Gaussian& g) {
  Direction v(kDimension);
  double norm = 0.0;
  for (double& x : v) {
    x = g.next();
    norm += x * x;
  }
  norm = std::sqrt(norm);
  for (double& x : v) x /= norm;
  return v;
}

// cos·a + sin·r, r a random unit direction orthogonal to the unit a: a unit
// vector whose cosine with a is `cosine`.
Direction at_cosine(const Direction& a, double cosine, Gaussian& g) {
  Direction r = random_unit(g);
  double along = 0.0;
  for (std::size_t k = 0; k < kDimension; ++k) along += r[k] * a[k];
  double norm = 0.0;
  for (std::size_t k = 0; k < kDimension; ++k) {
    r[k] -= along * a[k];
    norm += r[k] * r[k];
  }
  norm = std::sqrt(norm);
  const double sine = std::sqrt(1.0 - cosine * cosine);
  Direction v(kDimension);
  for (std::size_t k = 0; k < kDimension; ++k) v[k] = cosine * a[k] + sine * r[k] / norm;
  return v;
}

Embedding to_float(const Direction& v) {
  Embedding f(v.size());
  for (std::size_t k = 0; k < v.size(); ++k) f[k] = static_cast<float>(v[k]);
  return f;
}

std::vector<Embedding> make_vectors(std::size_t n, std::uint64_t seed) {
  Gaussian g(seed);
  std::vector<Direction> centres;
  const std::size_t cluster_count = std::max<std::size_t>(1, n / 400);
  for (std::size_t c = 0; c < cluster_count; ++c) centres.push_back(random_unit(g));
  std::vector<Direction> directions;
  directions.reserve(n);
  for (std::size_t p = 0; p < n; ++p) {
    const double kind = g.uniform();
    if (p > 0 && kind < 0.05) {
      const Direction& original = directions[static_cast<std::size_t>(g.uniform() * static_cast<double>(p))];
      directions.push_back(at_cosine(original, 0.95 + 0.04 * (g.uniform() - 0.5), g));
    } else if (kind < 0.10) {
      // sqrt(0.75)·centre + sqrt(0.25)·noise: pairwise cosines near 0.75.
      const Direction& centre = centres[static_cast<std::size_t>(g.uniform() * static_cast<double>(cluster_count))];
      directions.push_back(at_cosine(centre, std::sqrt(0.75), g));
    } else {
      directions.push_back(random_unit(g));
    }
  }
  std::vector<Embedding> vectors;
  vectors.reserve(n);
  for (const Direction& d : directions) vectors.push_back(to_float(d));
  return vectors;
}

// --- (a) The scan ---------------------------------------------------------------

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// Runs a scan the way its caller does: with `merging`, the later vector of a
// reported pair leaves the scan, as in duplicate merging.
template <class Run>
Pairs run_scan(Run&& run, std::size_t n, bool merging) {
  Pairs pairs;
  std::vector<bool> merged(n, false);
  tarnu::bench::check(run([&](std::size_t p) { return bool(merged[p]); },
                          [&](std::size_t i, std::size_t j) -> tarnu::Status {
                            pairs.emplace_back(i, j);
                            if (merging) merged[j] = true;
                            return tarnu::ok();
                          }),
                      "scan");
  return pairs;
}

// "identical", or the first place the two lists part.
std::string compare(const Pairs& fast, const Pairs& reference) {
  const std::size_t common = std::min(fast.size(), reference.size());
  for (std::size_t k = 0; k < common; ++k) {
    if (fast[k] != reference[k]) {
      return "DIFFERENT at pair " + std::to_string(k) + ": fast (" + std::to_string(fast[k].first) + ", " +
             std::to_string(fast[k].second) + "), reference (" + std::to_string(reference[k].first) + ", " +
             std::to_string(reference[k].second) + ")";
    }
  }
  if (fast.size() != reference.size()) {
    return "DIFFERENT: fast reports " + std::to_string(fast.size()) + " pairs, reference " +
           std::to_string(reference.size());
  }
  return "identical";
}

bool bench_scan(std::size_t n, float threshold, bool merging, bool with_reference) {
  const std::vector<Embedding> vectors = make_vectors(n, kSeed);
  tarnu::SimilarityScanStats stats;
  Pairs fast;
  std::vector<double> times;
  for (int run = 0; run < 3; ++run) {
    times.push_back(time_ms([&] {
      fast = run_scan(
          [&](const tarnu::PairSkip& skipped, const tarnu::PairAction& on_pair) {
            return tarnu::for_each_similar_pair(vectors, threshold, skipped, on_pair, &stats);
          },
          n, merging);
    }));
  }
  std::sort(times.begin(), times.end());
  const double fast_ms = times[1];
  std::printf("  %6zu vectors  threshold %.2f %-9s fast %9.1f ms", n, static_cast<double>(threshold),
              merging ? "(merging)" : "", fast_ms);
  bool same = true;
  if (with_reference) {
    Pairs reference;
    const double reference_ms = time_ms([&] {
      reference = run_scan(
          [&](const tarnu::PairSkip& skipped, const tarnu::PairAction& on_pair) {
            return tarnu::for_each_similar_pair_reference(vectors, threshold, skipped, on_pair);
          },
          n, merging);
    });
    const std::string verdict = compare(fast, reference);
    same = verdict == "identical";
    std::printf("  reference %9.1f ms  x%6.1f  %s\n", reference_ms, reference_ms / fast_ms, verdict.c_str());
  } else {
    std::printf("  reference (not run)\n");
  }
  Pairs portable;
  const double portable_ms = time_ms([&] {
    portable = run_scan(
        [&](const tarnu::PairSkip& skipped, const tarnu::PairAction& on_pair) {
          return tarnu::for_each_similar_pair(vectors, threshold, skipped, on_pair, nullptr,
                                              tarnu::ScanKernel::kPortable);
        },
        n, merging);
  });
  const std::string portable_verdict = compare(portable, fast);
  same = same && portable_verdict == "identical";
  std::printf("          pairs %zu, candidates %zu, rechecked exactly %zu, work done %.1f%% of the full products;"
              " portable kernel %.1f ms, %s\n",
              stats.reported, stats.candidates, stats.rechecked,
              stats.dimensions_total > 0 ? 100.0 * stats.dimensions_used / stats.dimensions_total : 0.0, portable_ms,
              portable_verdict == "identical" ? "same pairs" : portable_verdict.c_str());
  return same;
}

// --- (b) transform --------------------------------------------------------------

void bench_transform(std::size_t n) {
  const std::vector<Embedding> vectors = make_vectors(n, kSeed);
  auto opened = tarnu::open_memory_db();
  if (!opened.has_value()) tarnu::bench::fail("open: " + opened.error().message());
  tarnu::Connection db = std::move(*opened);
  tarnu::bench::check(tarnu::transact(db,
                                      [&](tarnu::Connection& c) -> tarnu::Status {
                                        for (std::size_t p = 0; p < n; ++p) {
                                          tarnu::NewSemanticNode node;
                                          node.content = "fact number " + std::to_string(p) + " of the bench";
                                          node.confidence = 0.8f;
                                          node.embedding = vectors[p];
                                          TARNU_TRY(tarnu::store_semantic_node(c, node));
                                        }
                                        return tarnu::ok();
                                      }),
                      "store");
  tarnu::TransformationReport report;
  const double ms = time_ms([&] {
    auto result = tarnu::transact(db, [](tarnu::Connection& c) { return tarnu::transform(c); });
    if (!result.has_value()) tarnu::bench::fail("transform: " + result.error().message());
    report = *result;
  });
  std::printf("  %6zu nodes  transform %9.1f ms   merged %u, categories discovered %u, merged %u, dissolved %u, "
              "split %u\n",
              n, ms, report.duplicates_merged, report.categories_discovered, report.categories_merged,
              report.categories_dissolved, report.categories_split);
}

}  // namespace

int main(int argc, char** argv) {
  bool reference_20k = false;
  bool no_reference = false;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--reference-20k") == 0) {
      reference_20k = true;
    } else if (std::strcmp(argv[a], "--no-reference") == 0) {
      no_reference = true;
    } else {
      tarnu::bench::fail(std::string("usage: ") + argv[0] + " [--reference-20k | --no-reference]");
    }
  }
  std::printf("(a) all-pairs scan, %zu dimensions: fast (median of 3) beside the plain double loop\n", kDimension);
  bool same = true;
  for (const std::size_t n : kSizes) {
    const bool with_reference = !no_reference && (n <= 10000 || reference_20k);
    same = bench_scan(n, tarnu::kDuplicateThreshold, true, with_reference) && same;
    same = bench_scan(n, tarnu::kClusterThreshold, false, with_reference) && same;
  }
  std::printf("(b) transform() in one transaction, in-memory database, %zu-dimensional embeddings\n", kDimension);
  for (const std::size_t n : kSizes) bench_transform(n);
  return same ? 0 : 1;
}
