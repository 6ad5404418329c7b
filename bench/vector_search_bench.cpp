// Times search_by_vector beside the same scan written directly against the
// SQLite C API, on the same SQLCipher build and the same database file, and
// prints each figure with their ratio.
//
// The database is a plain (unencrypted) file in a fresh temporary directory,
// opened the way the engine opens memories (WAL), filled through
// store_embedding with 384-dimensional vectors whose elements are uniform in
// [-1, 1] from a fixed seed, and checkpointed before timing. The query comes
// from the same stream. Three row counts (10k, then 90k more for 100k, then
// 900k more for 1M; TARNU_BENCH_VECTOR_ROWS caps them) and two limits: 30, what a query for 10 results asks for, and one above the row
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
// A second table shows the in-memory index (VectorIndex) at 100k and 1M rows,
// beside search_by_vector, each size measured by a child run of this program
// that opens the file afresh, so that its peak resident memory is that of a
// process that only queries: the index's first search, which loads it; its
// warm searches over 200 random queries (30 at 1M) with limit 30 (median and
// 95th percentile, with the best kernel and with the portable one), against
// the table scan of the same queries, timed alternately; the rows it
// compared exactly per query; the memory it holds; the peak resident memory;
// and a store followed by a query, and a delete of an early row followed by
// a query, which show what keeping up with the connection's own writes
// costs. Every one of those searches must return the scan's hits bit for
// bit: the program prints "identical" or the first difference, and exits
// with 1 on a difference. Beside it, numpy's flat scan (M @ q, argpartition,
// one thread) of the same vectors with the same queries, the peer a user
// would pick; numpy comes from $TARNU_BENCH_PYTHON, .venv/bin/python or
// python3.
//
// Run: make bench-vector   (or build/bench/tarnu_bench_vector_search)
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "engine/src/copies/vector_index.hpp"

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
// in one transaction, then folds the WAL back into the file. Each vector is
// also appended to `matrix` (raw float32 rows), for the numpy scan.
void fill(Connection& db, std::mt19937& random, std::int64_t first_id, std::int64_t last_id, std::ofstream& matrix) {
  check(tarnu::transact(db,
                        [&](Connection& conn) -> tarnu::Status {
                          for (std::int64_t id = first_id; id < last_id; ++id) {
                            const std::vector<float> vector = random_vector(random);
                            TARNU_TRY(tarnu::store_embedding(conn, id % 4 == 3 ? "semantic" : "episode", id,
                                                             vector, ""));
                            matrix.write(reinterpret_cast<const char*>(vector.data()),
                                         static_cast<std::streamsize>(vector.size() * sizeof(float)));
                          }
                          return tarnu::ok();
                        }),
        "fill");
  matrix.flush();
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

// --- The in-memory index ---------------------------------------------------------------

struct Percentiles {
  double median_ms;
  double p95_ms;
};

Percentiles percentiles_of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return Percentiles{stats_of(samples).median_ms, samples[std::min(n - 1, (n * 95 + 99) / 100 - 1)]};
}

// The first difference between two hit lists, or empty when they agree.
std::string first_difference(const std::vector<VectorHit>& got, const std::vector<VectorHit>& want) {
  if (same_hits(got, want)) return {};
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at].node == want[at].node &&
         std::bit_cast<std::uint32_t>(got[at].similarity) == std::bit_cast<std::uint32_t>(want[at].similarity)) {
    ++at;
  }
  auto show = [](const std::vector<VectorHit>& hits, std::size_t i) {
    if (i >= hits.size()) return std::string("(end)");
    char text[96];
    std::snprintf(text, sizeof text, "%s:%lld @ %.9g", std::string(hits[i].node.kind_str()).c_str(),
                  static_cast<long long>(hits[i].node.id), static_cast<double>(hits[i].similarity));
    return std::string(text);
  };
  return "hit " + std::to_string(at) + ": " + show(got, at) + " instead of " + show(want, at);
}

struct IndexFigures {
  std::int64_t rows = 0;
  double load_ms = 0.0;
  Percentiles scan{};
  Percentiles warm{};
  Percentiles portable{};
  double rechecked_mean = 0.0;
  std::size_t rechecked_max = 0;
  std::size_t bytes = 0;
  double store_query_ms = 0.0;
  double delete_query_ms = 0.0;
  std::size_t loads = 0;
  double peak_rss_mb = 0.0;
  std::string difference;  // empty: every search identical
};

constexpr std::size_t kIndexLimit = 30;
// Queries and write rounds per size: each is checked against the table scan,
// which takes about a second at a million rows.
int index_queries(std::int64_t rows) { return rows >= 1'000'000 ? 30 : 200; }
int write_rounds(std::int64_t rows) { return rows >= 1'000'000 ? 3 : 15; }

// The index searches for `query`, checked against the scan; the first
// difference found is kept in `figures`.
std::vector<VectorHit> checked_search(tarnu::VectorIndex& index, Connection& db, std::span<const float> query,
                                      tarnu::VectorSearchStats& stats, tarnu::ScanKernel kernel,
                                      const std::vector<VectorHit>& want, IndexFigures& figures) {
  tarnu::Result<std::vector<VectorHit>> hits = index.search(db, query, kIndexLimit, &stats, kernel);
  if (!hits.has_value()) tarnu::bench::fail("VectorIndex::search: " + hits.error().message());
  if (!stats.cached) tarnu::bench::fail("VectorIndex::search did not answer from memory");
  if (figures.difference.empty()) figures.difference = first_difference(*hits, want);
  return std::move(*hits);
}

IndexFigures measure_index(Connection& db, std::mt19937& random, std::int64_t rows,
                           const std::vector<std::vector<float>>& queries) {
  IndexFigures figures;
  figures.rows = rows;
  tarnu::VectorIndex index;
  tarnu::VectorSearchStats stats;
  const int kIndexQueries = static_cast<int>(queries.size());
  const int kWriteRounds = write_rounds(rows);

  std::vector<VectorHit> want = tarnu_search(db, queries[0], kIndexLimit);
  // One search by the index for `query`, which must return `want`.
  auto search = [&](const std::vector<float>& query, tarnu::ScanKernel kernel = tarnu::ScanKernel::kBest) {
    checked_search(index, db, query, stats, kernel, want, figures);
  };
  figures.load_ms = time_ms([&] { search(queries[0]); });
  figures.bytes = index.memory_bytes();

  std::vector<double> scan_ms;
  std::vector<double> warm_ms;
  std::vector<double> portable_ms;
  double rechecked = 0.0;
  for (int q = 0; q < kIndexQueries; ++q) {
    const std::vector<float>& query = queries[static_cast<std::size_t>(q)];
    auto scan = [&] { scan_ms.push_back(time_ms([&] { want = tarnu_search(db, query, kIndexLimit); })); };
    auto warm = [&] {
      warm_ms.push_back(time_ms([&] { search(query); }));
      rechecked += static_cast<double>(stats.rechecked);
      figures.rechecked_max = std::max(figures.rechecked_max, stats.rechecked);
    };
    // The scan first: its hits are what the index must return.
    scan();
    if (q % 2 == 0) {
      warm();
      portable_ms.push_back(time_ms([&] { search(query, tarnu::ScanKernel::kPortable); }));
    } else {
      portable_ms.push_back(time_ms([&] { search(query, tarnu::ScanKernel::kPortable); }));
      warm();
    }
  }
  figures.scan = percentiles_of(scan_ms);
  figures.warm = percentiles_of(warm_ms);
  figures.portable = percentiles_of(portable_ms);
  figures.rechecked_mean = rechecked / kIndexQueries;

  // A store, then a query: the copy reads the one new row.
  std::vector<double> store_ms;
  std::vector<double> delete_ms;
  // Each round stores one row and deletes one, so the table keeps its size;
  // the stored rows take negative node ids, apart from those of fill().
  for (int round = 0; round < kWriteRounds; ++round) {
    const std::vector<float>& query = queries[static_cast<std::size_t>(round)];
    check(tarnu::store_embedding(db, "episode", -(rows + round + 1), random_vector(random), ""), "store");
    want = tarnu_search(db, query, kIndexLimit);
    store_ms.push_back(time_ms([&] { search(query); }));
    // A delete of an early row: the copy closes the gap, moving the rows
    // after it.
    check(db.execute_batch("DELETE FROM embeddings WHERE id = (SELECT min(id) FROM embeddings)"), "delete");
    want = tarnu_search(db, query, kIndexLimit);
    delete_ms.push_back(time_ms([&] { search(query); }));
  }
  figures.store_query_ms = stats_of(store_ms).median_ms;
  figures.delete_query_ms = stats_of(delete_ms).median_ms;
  figures.loads = index.full_loads();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  figures.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  return figures;
}

void print_index_header() {
  std::printf("VectorIndex (in-memory 8-bit copy) beside search_by_vector, limit %zu, random queries (200, or 30\n",
              kIndexLimit);
  std::printf("at 1M rows), each run in a process of its own that opens the file afresh\n");
  std::printf("ms: median / 95th percentile; ratio: scan / index, of the medians; rechecked: rows compared\n");
  std::printf("exactly per query, mean (max); MB: memory_bytes(); RSS: the process's peak resident memory;\n");
  std::printf("store+q, delete+q: a write by this connection, then a query\n\n");
  std::printf("%8s  %8s  %17s  %15s  %15s  %6s  %12s  %8s  %7s  %7s  %8s  %5s  %s\n", "rows", "load ms", "scan ms",
              "index ms", "portable ms", "ratio", "rechecked", "MB", "RSS MB", "store+q", "delete+q", "loads", "hits");
}

void print_index_row(const IndexFigures& f) {
  std::printf("%8lld  %8.1f  %7.2f / %7.2f  %6.2f / %6.2f  %6.2f / %6.2f  %6.1f  %5.1f (%4zu)  %8.1f  %7.1f  %7.2f"
              "  %8.2f  %5zu  %s\n",
              static_cast<long long>(f.rows), f.load_ms, f.scan.median_ms, f.scan.p95_ms, f.warm.median_ms,
              f.warm.p95_ms, f.portable.median_ms, f.portable.p95_ms, f.scan.median_ms / f.warm.median_ms,
              f.rechecked_mean, f.rechecked_max, static_cast<double>(f.bytes) / 1e6, f.peak_rss_mb,
              f.store_query_ms, f.delete_query_ms, f.loads, f.difference.empty() ? "identical" : f.difference.c_str());
  std::fflush(stdout);
}

// The child run of one size: opens `path`, measures the index with queries
// from `seed` (written to `queries_path` for the numpy scan), prints its row
// and returns the exit status (1 on a difference).
int index_child(const std::string& path, std::int64_t rows, std::uint32_t seed, const std::string& queries_path) {
  tarnu::Result<Connection> opened = tarnu::open_db(path);
  if (!opened.has_value()) tarnu::bench::fail("open_db: " + opened.error().message());
  std::mt19937 random(seed);
  std::vector<std::vector<float>> queries;
  std::ofstream out(queries_path, std::ios::binary | std::ios::trunc);
  for (int q = 0; q < index_queries(rows); ++q) {
    queries.push_back(random_vector(random));
    out.write(reinterpret_cast<const char*>(queries.back().data()),
              static_cast<std::streamsize>(kDimension * sizeof(float)));
  }
  out.close();
  const IndexFigures figures = measure_index(*opened, random, rows, queries);
  print_index_row(figures);
  return figures.difference.empty() ? 0 : 1;
}

// The interpreter for the numpy scan: $TARNU_BENCH_PYTHON, else the
// project's virtual environment when run from the repository root, else
// python3.
std::string python_command() {
  if (const char* chosen = std::getenv("TARNU_BENCH_PYTHON")) return chosen;
  if (fs::exists(".venv/bin/python")) return ".venv/bin/python";
  return "python3";
}

// numpy's flat scan of the same float32 matrix with the same queries, on one
// thread: M @ q, then argpartition and a sort of the limit best. Prints one
// line.
void numpy_scan(const std::string& matrix_path, const std::string& queries_path, std::int64_t rows) {
  const std::string script =
      "import sys, time\n"
      "try:\n"
      "    import numpy as np\n"
      "except ImportError:\n"
      "    print('%8d  numpy: not installed' % int(sys.argv[3])); sys.exit(0)\n"
      "m = np.fromfile(sys.argv[1], dtype=np.float32).reshape(-1, 384)[:int(sys.argv[3])]\n"
      "qs = np.fromfile(sys.argv[2], dtype=np.float32).reshape(-1, 384)\n"
      "t = []\n"
      "for q in qs:\n"
      "    s = time.perf_counter()\n"
      "    scores = m @ q\n"
      "    top = np.argpartition(-scores, 30)[:30]\n"
      "    top = top[np.argsort(-scores[top], kind='stable')]\n"
      "    t.append((time.perf_counter() - s) * 1000)\n"
      "t.sort()\n"
      "p50 = t[len(t) // 2]; p95 = t[min(len(t) - 1, (len(t) * 95 + 99) // 100 - 1)]\n"
      "print('%8d  numpy flat scan (1 thread): %.2f / %.2f ms (median / p95), %d queries' % (len(m), p50, p95, "
      "len(t)))\n";
  const std::string script_path = matrix_path + ".py";
  std::ofstream(script_path) << script;
  const std::string command = "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1 " + python_command() +
                              " " + script_path + " " + matrix_path + " " + queries_path + " " +
                              std::to_string(rows);
  std::fflush(stdout);
  if (std::system(command.c_str()) != 0) std::printf("%8lld  numpy scan failed\n", static_cast<long long>(rows));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "--index") {
    return index_child(argv[2], std::stoll(argv[3]), static_cast<std::uint32_t>(std::stoul(argv[4])), argv[5]);
  }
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
    const std::string matrix_path = (dir / "matrix.f32").string();
    const std::string queries_path = (dir / "queries.f32").string();
    std::ofstream matrix(matrix_path, std::ios::binary);
    // TARNU_BENCH_VECTOR_ROWS caps the sizes (the million-row size takes
    // minutes to fill and about 2 GB of disk).
    const char* cap_text = std::getenv("TARNU_BENCH_VECTOR_ROWS");
    const std::int64_t cap = cap_text != nullptr ? std::stoll(cap_text) : 1'000'000;
    for (const Size size : {Size{10'000, 31}, Size{100'000, 11}, Size{1'000'000, 3}}) {
      if (size.rows > cap) break;
      fill(db, random, stored + 1, size.rows + 1, matrix);
      stored = size.rows;
      agree = measure(db, raw, query, size.rows, 30, size.runs) && agree;
      agree = measure(db, raw, query, size.rows, static_cast<std::size_t>(size.rows) + 1, size.runs) && agree;
      if (size.rows < 100'000) continue;
      // The index in a process of its own, for its peak memory, then numpy
      // over the same vectors and queries.
      print_index_header();
      const std::string command = fs::read_symlink("/proc/self/exe").string() + " --index " + path + " " + std::to_string(size.rows) + " " +
                                  std::to_string(kSeed + 1) + " " + queries_path;
      std::fflush(stdout);
      if (std::system(command.c_str()) != 0) agree = false;
      numpy_scan(matrix_path, queries_path, size.rows);
      std::printf("\n");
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
