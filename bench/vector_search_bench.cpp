// Times search_by_vector beside the same scan written directly against the
// SQLite C API, on the same SQLCipher build and the same database file, and
// prints each figure with their ratio.
//
// The database is a plain (unencrypted) file in a fresh temporary directory,
// opened the way the engine opens memories (WAL), filled through
// store_embedding with 384-dimensional vectors whose elements are uniform in
// [-1, 1] from a fixed seed, and checkpointed before timing. The query comes
// from the same stream. Two row counts (10k, then 90k more for 100k) and two
// limits: 30, what a query for 10 results asks for, and one above the row
// count, where every kept hit is sorted and returned.
//
// The direct scan is what a careful C programmer would write: step through
// "SELECT node_type, node_id, embedding FROM embeddings", map the kind text,
// take the blob as it lies in SQLite's buffer, compute the double-precision
// cosine, keep positive similarities, stable-sort them descending and cut to
// the limit. Both scans must return identical hits; the program says so and
// exits with 1 when they do not.
//
// The two are timed alternately, run by run, so that the load of a shared
// machine falls on both alike; each figure is the median (and the minimum) of
// the runs. Absolute times vary between machines; the ratio is the figure.
//
// Run: make bench-vector   (or build/bench/tarnu_bench_vector_search)
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.hpp"
#include "engine/src/db.hpp"
#include "engine/src/schema.hpp"
#include "engine/src/store/embeddings.hpp"

namespace {

namespace fs = std::filesystem;
using tarnu::Connection;
using tarnu::NodeKind;
using tarnu::NodeRef;
using tarnu::VectorHit;

constexpr std::size_t kDimension = 384;
constexpr std::uint32_t kSeed = 42;

// --- The direct scan ------------------------------------------------------------

std::optional<NodeKind> kind_of(const unsigned char* text, int size) {
  const std::string_view kind(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  if (kind == "episode") return NodeKind::kEpisode;
  if (kind == "semantic") return NodeKind::kSemantic;
  if (kind == "preference") return NodeKind::kPreference;
  if (kind == "category") return NodeKind::kCategory;
  return std::nullopt;
}

std::vector<VectorHit> plain_c_search(sqlite3* db, std::span<const float> query, std::size_t limit) {
  std::vector<VectorHit> hits;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT node_type, node_id, embedding FROM embeddings", -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    std::exit(2);
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* kind_text = sqlite3_column_text(stmt, 0);
    if (kind_text == nullptr) continue;
    const std::optional<NodeKind> kind = kind_of(kind_text, sqlite3_column_bytes(stmt, 0));
    if (!kind.has_value()) continue;
    const std::int64_t id = sqlite3_column_int64(stmt, 1);
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 2));
    const std::size_t size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 2)) / sizeof(float);
    if (query.empty() || size != query.size()) continue;
    double dot = 0.0;
    double norm_q = 0.0;
    double norm_v = 0.0;
    for (std::size_t i = 0; i < size; ++i) {
      float element;
      std::memcpy(&element, blob + i * sizeof(float), sizeof element);
      const double x = query[i];
      const double y = element;
      dot += x * y;
      norm_q += x * x;
      norm_v += y * y;
    }
    const double denominator = std::sqrt(norm_q) * std::sqrt(norm_v);
    if (denominator == 0.0) continue;
    const float similarity = static_cast<float>(dot / denominator);
    if (!(similarity > 0.0f)) continue;
    hits.push_back(VectorHit{NodeRef{*kind, id}, similarity});
  }
  sqlite3_finalize(stmt);
  std::stable_sort(hits.begin(), hits.end(),
                   [](const VectorHit& a, const VectorHit& b) { return a.similarity > b.similarity; });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

// --- The engine's scan ------------------------------------------------------------

std::vector<VectorHit> tarnu_search(Connection& db, std::span<const float> query, std::size_t limit) {
  tarnu::Result<std::vector<VectorHit>> hits = tarnu::search_by_vector(db, query, std::nullopt, limit);
  if (!hits.has_value()) {
    std::fprintf(stderr, "search_by_vector: %s\n", hits.error().message().c_str());
    std::exit(2);
  }
  return std::move(*hits);
}

// --- Set-up and timing ----------------------------------------------------------------

using tarnu::bench::check;
using tarnu::bench::time_ms;

std::vector<float> random_vector(std::mt19937& random) {
  std::uniform_real_distribution<float> element(-1.0f, 1.0f);
  std::vector<float> vector(kDimension);
  for (float& x : vector) x = element(random);
  return vector;
}

// Stores rows first_id .. last_id - 1, three episodes to one semantic node,
// in one transaction, then folds the WAL back into the file.
void fill(Connection& db, std::mt19937& random, std::int64_t first_id, std::int64_t last_id) {
  check(tarnu::transact(db,
                        [&](Connection& conn) -> tarnu::Status {
                          for (std::int64_t id = first_id; id < last_id; ++id) {
                            const std::vector<float> vector = random_vector(random);
                            TARNU_TRY(tarnu::store_embedding(conn, id % 4 == 3 ? "semantic" : "episode", id,
                                                             vector, ""));
                          }
                          return tarnu::ok();
                        }),
        "fill");
  check(db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

struct Stats {
  double median_ms;
  double min_ms;
};

Stats stats_of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  const double median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2.0;
  return Stats{median, samples.front()};
}

bool same_hits(const std::vector<VectorHit>& a, const std::vector<VectorHit>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].node != b[i].node) return false;
    if (std::bit_cast<std::uint32_t>(a[i].similarity) != std::bit_cast<std::uint32_t>(b[i].similarity)) return false;
  }
  return true;
}

// Times both scans `runs` times each, alternating which goes first, prints
// one line of the table and returns whether their hits agree.
bool measure(Connection& db, sqlite3* raw, std::span<const float> query, std::int64_t rows, std::size_t limit,
             int runs) {
  // One untimed run each: warms the caches and gives the hits to compare.
  const std::vector<VectorHit> ours = tarnu_search(db, query, limit);
  const std::vector<VectorHit> theirs = plain_c_search(raw, query, limit);
  const bool agree = same_hits(ours, theirs);

  std::vector<double> tarnu_ms;
  std::vector<double> plain_ms;
  std::size_t sink = 0;
  for (int run = 0; run < runs; ++run) {
    auto engine = [&] { tarnu_ms.push_back(time_ms([&] { sink += tarnu_search(db, query, limit).size(); })); };
    auto direct = [&] { plain_ms.push_back(time_ms([&] { sink += plain_c_search(raw, query, limit).size(); })); };
    if (run % 2 == 0) {
      engine();
      direct();
    } else {
      direct();
      engine();
    }
  }
  const Stats t = stats_of(tarnu_ms);
  const Stats p = stats_of(plain_ms);
  const std::string limit_text = limit > static_cast<std::size_t>(rows) ? "all" : std::to_string(limit);
  std::printf("%8lld  %5s  %6zu  %4d  %8.2f (%7.2f)  %8.2f (%7.2f)  %5.2f (%5.2f)  %s\n", static_cast<long long>(rows),
              limit_text.c_str(), ours.size(), runs, t.median_ms, t.min_ms, p.median_ms, p.min_ms,
              t.median_ms / p.median_ms, t.min_ms / p.min_ms, agree ? "yes" : "NO");
  if (sink == 0) std::printf("(no hits)\n");
  return agree;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "tarnu_bench_vector_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path dir = pattern;
  const std::string path = (dir / "memory.db").string();

  bool agree = true;
  {
    tarnu::Result<Connection> opened = tarnu::open_db(path);
    if (!opened.has_value()) {
      std::fprintf(stderr, "open_db: %s\n", opened.error().message().c_str());
      return 2;
    }
    Connection db = std::move(*opened);
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite3_open_v2: %s\n", sqlite3_errmsg(raw));
      return 2;
    }

    std::mt19937 random(kSeed);
    const std::vector<float> query = random_vector(random);

    std::printf("search_by_vector beside the same scan through the SQLite C API (SQLCipher build, SQLite %s)\n",
                sqlite3_libversion());
    std::printf("plain file database in %s, WAL, checkpointed; %zu-dimensional vectors, seed %u\n",
                dir.c_str(), kDimension, kSeed);
    std::printf("ms: median (min) of the runs; ratio: tarnu / plain C, of the medians (of the minima)\n\n");
    std::printf("%8s  %5s  %6s  %4s  %18s  %18s  %13s  %s\n", "rows", "limit", "hits", "runs", "tarnu ms",
                "plain C ms", "ratio", "same hits");

    struct Size {
      std::int64_t rows;
      int runs;
    };
    std::int64_t stored = 0;
    for (const Size size : {Size{10'000, 31}, Size{100'000, 11}}) {
      fill(db, random, stored + 1, size.rows + 1);
      stored = size.rows;
      agree = measure(db, raw, query, size.rows, 30, size.runs) && agree;
      agree = measure(db, raw, query, size.rows, static_cast<std::size_t>(size.rows) + 1, size.runs) && agree;
    }
    sqlite3_close_v2(raw);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (!agree) {
    std::printf("\nthe two scans returned different hits\n");
    return 1;
  }
  return 0;
}
