#include "engine/src/copies/vector_index.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/src/managers/episodes.hpp"
#include "engine/src/managers/knowledge.hpp"
#include "engine/src/store/embeddings.hpp"
#include "engine/src/store/episodic.hpp"
#include "engine/src/store/semantic.hpp"
#include "engine/tests/failing_allocation.hpp"
#include "engine/tests/store_fixture.hpp"
#include "engine/tests/temp_dir.hpp"
#include "engine/tests/vectors.hpp"

namespace tarnu {
namespace {

namespace fs = std::filesystem;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A search result as it must match: each node with the bits of its similarity.
using Listing = std::vector<std::pair<NodeRef, std::uint32_t>>;

Listing listing(const std::vector<VectorHit>& hits) {
  Listing out;
  for (const VectorHit& hit : hits) out.emplace_back(hit.node, std::bit_cast<std::uint32_t>(hit.similarity));
  return out;
}

// Searches with the index and with the table scan, and expects the same
// hits, and the index to have answered from memory or not as `cached` says.
void expect_same_as_scan(VectorIndex& index, Connection& db, std::span<const float> query, std::size_t limit,
                         bool cached = true, ScanKernel kernel = ScanKernel::kBest,
                         VectorSearchStats* stats = nullptr) {
  const Result<std::vector<VectorHit>> scan = search_by_vector(db, query, std::nullopt, limit);
  VectorSearchStats st;
  const Result<std::vector<VectorHit>> fast = index.search(db, query, limit, &st, kernel);
  ASSERT_TRUE(scan.has_value()) << scan.error().message();
  ASSERT_TRUE(fast.has_value()) << fast.error().message();
  EXPECT_EQ(st.cached, cached) << "limit " << limit;
  if (stats != nullptr) *stats = st;
  const Listing got = listing(*fast);
  const Listing want = listing(*scan);
  if (got == want) return;
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  auto show = [](const Listing& l, std::size_t i) {
    if (i >= l.size()) return std::string("(end)");
    return std::string(l[i].first.kind_str()) + ":" + std::to_string(l[i].first.id) + " @ " +
           std::to_string(std::bit_cast<float>(l[i].second)) + " (bits " + std::to_string(l[i].second) + ")";
  };
  ADD_FAILURE() << "limit " << limit << ", query length " << query.size() << ": " << got.size() << " hits against "
                << want.size() << ", first difference at " << at << ": " << show(got, at) << " instead of "
                << show(want, at);
}

// --- Identity over many queries ----------------------------------------------------------

struct Shape {
  std::size_t dimension;
  std::size_t rows;
};

// A memory whose embeddings hold every kind of row a search must handle,
// and the queries to ask it.
struct Data {
  std::vector<Embedding> queries;
  // Queries with rows planted at, and one or two ulps around, one
  // similarity, and how many rows were planted for each.
  std::vector<std::pair<Embedding, std::size_t>> planted;
};

// Writes the rows: Gaussian vectors with scales from 1e-3 to 1e3, and also
// near the ends of the range the kernel estimates (1e-17, 1e16); exact
// copies and copies scaled by 3 and by 1/4 of earlier rows (ties for every
// query); zero vectors; vectors with a NaN or infinite element; vectors with
// subnormal or huge elements; vectors of other lengths and empty ones; rows
// of unknown kind texts and rows whose columns do not read. Around a few
// queries, rows at exactly one similarity and at ±1 and ±2 ulps of it, so
// that every limit cuts through exact ties and near-ties, and rows all but
// orthogonal to them.
Data fill(Connection& db, Shape shape, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_real_distribution<float> exponent(-3.0f, 3.0f);
  const std::size_t d = shape.dimension;
  Data data;
  std::vector<Embedding> rows;
  std::int64_t next_id = 1;
  auto store = [&](std::string_view kind, const Embedding& v) {
    ASSERT_TRUE(store_embedding(db, kind, next_id++, v, "").has_value());
    if (v.size() == d) rows.push_back(v);
  };
  constexpr std::string_view kKinds[] = {"episode", "episode", "semantic", "preference", "category"};

  for (int p = 0; p < 3 && d >= 2; ++p) {
    const Embedding query = gaussian(d, rng);
    std::size_t planted = 0;
    for (const int offset : {2, 1, 1, 0, 0, 0, 0, -1, -1, -2, 0, 1}) {
      if (std::optional<Embedding> v = at_similarity(query, ulps_from(0.5f, offset), rng)) {
        store(kKinds[planted % 5], *v);
        ++planted;
      }
    }
    data.planted.emplace_back(query, planted);
    // Rows orthogonal to the query but for rounding: similarities a few
    // ulps either side of 0, which only cosine_similarity can sign.
    for (int i = 0; i < 8; ++i) {
      const Embedding r = gaussian(d, rng);
      double along = 0.0;
      double norm = 0.0;
      for (std::size_t k = 0; k < d; ++k) {
        along += double(r[k]) * double(query[k]);
        norm += double(query[k]) * double(query[k]);
      }
      Embedding v(d);
      for (std::size_t k = 0; k < d; ++k) v[k] = static_cast<float>(double(r[k]) - along / norm * double(query[k]));
      store(kKinds[i % 5], v);
    }
  }
  while (rows.size() < shape.rows) {
    const float kind = unit(rng);
    const std::string_view node_kind = kKinds[static_cast<std::size_t>(unit(rng) * 4.99f)];
    if (kind < 0.15f && !rows.empty()) {
      Embedding copy = rows[std::uniform_int_distribution<std::size_t>(0, rows.size() - 1)(rng)];
      const float factor = kind < 0.08f ? 1.0f : (kind < 0.12f ? 3.0f : 0.25f);
      for (float& x : copy) x *= factor;
      store(node_kind, copy);
    } else if (kind < 0.17f) {
      store(node_kind, Embedding(d, 0.0f));
    } else if (kind < 0.19f) {
      Embedding bad = gaussian(d, rng);
      bad[d / 2] = kind < 0.18f ? kNaN : (kind < 0.185f ? kInf : -kInf);
      store(node_kind, bad);
    } else if (kind < 0.21f) {
      store(node_kind, gaussian(d, rng, kind < 0.20f ? 1e37f : 1e-41f));
    } else if (kind < 0.23f) {
      store(node_kind, gaussian(d, rng, kind < 0.22f ? 1e16f : 1e-17f));
    } else if (kind < 0.26f) {
      store(node_kind, kind < 0.245f ? gaussian(d + 1, rng) : Embedding{});
    } else if (kind < 0.27f) {
      store(kind < 0.265f ? "Episode" : "memory", gaussian(d, rng));
    } else {
      store(node_kind, gaussian(d, rng, std::pow(10.0f, exponent(rng))));
    }
  }
  // Rows whose node id, vector or kind does not read as an integer, a blob
  // or a text; each holds a copy of a query, so that reading it by mistake
  // would put it first.
  const Embedding target = data.planted.empty() ? gaussian(d, rng) : data.planted.front().first;
  const Blob bytes = encode_embedding(target);
  for (const std::string_view sql :
       {"INSERT INTO embeddings (node_type, node_id, embedding, created_at) VALUES ('episode', 'seven', ?1, 0)",
        "INSERT INTO embeddings (node_type, node_id, embedding, created_at) VALUES ('episode', 5.5, ?1, 0)",
        "INSERT INTO embeddings (node_type, node_id, embedding, created_at) VALUES ('episode', -1, 'text', 0)",
        "INSERT INTO embeddings (node_type, node_id, embedding, created_at) VALUES (x'65', 7, ?1, 0)"}) {
    const bool binds = std::string_view(sql).find("?1") != std::string_view::npos;
    const Result<int> inserted = binds ? db.execute(sql, bytes) : db.execute(sql);
    EXPECT_TRUE(inserted.has_value()) << sql << ": " << inserted.error().message();
  }

  // Queries: Gaussian ones, copies of stored rows, the planted ones, and
  // queries that are zero, not finite, tiny, huge or of other lengths.
  for (int i = 0; i < 40; ++i) data.queries.push_back(gaussian(d, rng));
  std::uniform_int_distribution<std::size_t> any_row(0, rows.size() - 1);
  for (int i = 0; i < 20; ++i) data.queries.push_back(rows[any_row(rng)]);
  data.queries.push_back(target);
  data.queries.push_back(Embedding(d, 0.0f));
  Embedding bad = gaussian(d, rng);
  bad[0] = kNaN;
  data.queries.push_back(bad);
  bad[0] = kInf;
  data.queries.push_back(bad);
  data.queries.push_back(gaussian(d, rng, 1e-41f));
  data.queries.push_back(gaussian(d, rng, 1e37f));
  data.queries.push_back(gaussian(d + 1, rng));
  data.queries.push_back(gaussian(d + 7, rng));
  return data;
}

class VectorIndexIdentityTest : public StoreTest, public testing::WithParamInterface<std::tuple<Shape, ScanKernel>> {};

TEST_P(VectorIndexIdentityTest, SameHitsAsTheScanForEveryQueryAndLimit) {
  const auto [shape, kernel] = GetParam();
  const Data data = fill(db(), shape, static_cast<std::uint32_t>(shape.dimension * 7919 + shape.rows));
  VectorIndex& index = memory().vector_index();
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{30},
                                  std::size_t{90}, shape.rows + 100}) {
    for (std::size_t q = 0; q < data.queries.size(); ++q) {
      SCOPED_TRACE("query " + std::to_string(q));
      // A limit of 0 keeps nothing: the table's own search answers at once.
      expect_same_as_scan(index, db(), data.queries[q], limit, limit != 0, kernel);
    }
  }
  // Every cut through the planted ties and near-ties.
  for (const auto& [query, planted] : data.planted) {
    if (shape.dimension >= 17) {
      EXPECT_GE(planted, 10u);
    }
    for (std::size_t limit = 1; limit <= planted + 3; ++limit) {
      expect_same_as_scan(index, db(), query, limit, true, kernel);
    }
  }
  EXPECT_EQ(index.full_loads(), 1u);
}

// The search over one kind of node answers as the scan of that kind does.
TEST_P(VectorIndexIdentityTest, SameHitsAsTheScanOfOneKind) {
  const Shape shape = std::get<0>(GetParam());
  const Data data = fill(db(), shape, static_cast<std::uint32_t>(shape.dimension * 104729 + shape.rows));
  VectorIndex& index = memory().vector_index();
  for (const NodeKind kind : {NodeKind::kEpisode, NodeKind::kSemantic, NodeKind::kCategory}) {
    for (const std::size_t limit : {std::size_t{1}, std::size_t{5}, std::size_t{30}, shape.rows + 100}) {
      for (std::size_t q = 0; q < data.queries.size(); q += 3) {
        SCOPED_TRACE(std::string(as_str(kind)) + ", limit " + std::to_string(limit) + ", query " + std::to_string(q));
        const Result<std::vector<VectorHit>> scan = search_by_vector(db(), data.queries[q], as_str(kind), limit);
        VectorSearchStats st;
        const Result<std::vector<VectorHit>> fast = index.search_kind(db(), data.queries[q], kind, limit, &st);
        ASSERT_TRUE(scan.has_value() && fast.has_value());
        EXPECT_TRUE(st.cached);
        EXPECT_EQ(listing(*fast), listing(*scan));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, VectorIndexIdentityTest,
    // Lengths that fill whole 32-code rows or spill into another (33), and
    // that the kernel sums in several blocks (1100).
    testing::Combine(testing::Values(Shape{384, 2000}, Shape{17, 600}, Shape{3, 300}, Shape{1, 200}, Shape{384, 3},
                                     Shape{33, 400}, Shape{1100, 300}),
                     testing::Values(ScanKernel::kBest, ScanKernel::kPortable)),
    [](const testing::TestParamInfo<std::tuple<Shape, ScanKernel>>& info) {
      const Shape shape = std::get<0>(info.param);
      return "d" + std::to_string(shape.dimension) + "_n" + std::to_string(shape.rows) +
             (std::get<1>(info.param) == ScanKernel::kBest ? "_best" : "_portable");
    });

// The estimate does the work: with a limit of 30 among 3000 random vectors,
// a few dozen rows beyond the 30 need cosine_similarity (the 8-bit estimate
// is within about 0.01 of it at 384 dimensions, where these similarities
// spread by about 0.05).
TEST_F(StoreTest, VectorIndexComparesFewRowsExactly) {
  std::mt19937 rng(5);
  for (std::int64_t id = 1; id <= 3000; ++id) {
    ASSERT_TRUE(store_embedding(db(), "episode", id, gaussian(384, rng), "").has_value());
  }
  for (const ScanKernel kernel : {ScanKernel::kBest, ScanKernel::kPortable}) {
    for (int q = 0; q < 10; ++q) {
      VectorSearchStats stats;
      expect_same_as_scan(memory().vector_index(), db(), gaussian(384, rng), 30, true, kernel, &stats);
      EXPECT_EQ(stats.estimated, 3000u);
      EXPECT_GE(stats.rechecked, 30u);
      EXPECT_LE(stats.rechecked, 120u);
    }
  }
}

// --- Following the table -------------------------------------------------------------------

class VectorIndexSyncTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (std::int64_t id = 1; id <= 60; ++id) store(id % 3 == 0 ? "semantic" : "episode", id, gaussian(16, rng_));
    query_ = gaussian(16, rng_);
  }

  VectorIndex& index() { return memory().vector_index(); }

  void store(std::string_view kind, std::int64_t id, const Embedding& v) {
    ASSERT_TRUE(store_embedding(db(), kind, id, v, "").has_value());
  }

  // Every row is a hit for some query: searching with a few queries and a
  // limit beyond the rows compares the whole copy with the table.
  void expect_current(bool cached = true) {
    std::mt19937 rng(99);
    for (int q = 0; q < 4; ++q) {
      expect_same_as_scan(index(), db(), q == 0 ? query_ : gaussian(16, rng), 1000, cached);
    }
    expect_same_as_scan(index(), db(), query_, 5, cached);
  }

  std::mt19937 rng_{3};
  Embedding query_;
};

TEST_F(VectorIndexSyncTest, OwnInsertsAndReplacementsAreReadWithoutLoadingAgain) {
  expect_current();
  for (std::int64_t id = 100; id < 110; ++id) store("preference", id, gaussian(16, rng_));
  expect_current();
  // The second vector of a node replaces its first: a query close to the
  // first must not find it any more.
  const Embedding first = gaussian(16, rng_);
  store("episode", 500, first);
  expect_same_as_scan(index(), db(), first, 1);
  store("episode", 500, gaussian(16, rng_));
  store("semantic", 3, gaussian(16, rng_));
  expect_same_as_scan(index(), db(), first, 1);
  expect_current();
  store("episode", 500, first);
  expect_current();
  EXPECT_EQ(index().full_loads(), 1u);
  EXPECT_TRUE(index().loaded());
}

struct DeletionCase {
  const char* name;
  std::function<void(Connection&)> run;
};

void PrintTo(const DeletionCase& c, std::ostream* os) { *os << c.name; }

class VectorIndexDeletionTest : public VectorIndexSyncTest, public testing::WithParamInterface<DeletionCase> {};

TEST_P(VectorIndexDeletionTest, DeletedRowsLeaveTheCopy) {
  expect_current();
  GetParam().run(db());
  expect_current();
  EXPECT_EQ(index().full_loads(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Deletions, VectorIndexDeletionTest,
    testing::Values(
        DeletionCase{"delete_episodes",
                     [](Connection& db) {
                       const std::vector<EpisodeId> ids = {1, 2, 4, 59, 1000};
                       ASSERT_TRUE(transact(db, [&](Connection& c) -> Status {
                                     TARNU_TRY(delete_episodes(c, ids));
                                     return ok();
                                   }).has_value());
                     }},
        DeletionCase{"delete_nodes",
                     [](Connection& db) {
                       const std::vector<NodeId> ids = {3, 30, 60};
                       ASSERT_TRUE(transact(db, [&](Connection& c) -> Status {
                                     TARNU_TRY(delete_nodes(c, ids));
                                     return ok();
                                   }).has_value());
                     }},
        DeletionCase{"some rows",
                     [](Connection& db) {
                       ASSERT_TRUE(db.execute_batch("DELETE FROM embeddings WHERE id % 4 = 1").has_value());
                     }},
        DeletionCase{"every row",
                     [](Connection& db) { ASSERT_TRUE(db.execute_batch("DELETE FROM embeddings").has_value()); }}),
    [](const testing::TestParamInfo<DeletionCase>& info) {
      std::string name = info.param.name;
      for (char& c : name) c = c == ' ' ? '_' : c;
      return name;
    });

// A rolled-back transaction leaves the table as it was: rows it deleted are
// back, rows it wrote are not. Inside it, the search is the table's own.
TEST_F(VectorIndexSyncTest, RolledBackWritesLeaveTheCopyAsItWas) {
  expect_current();
  exec("BEGIN");
  exec("DELETE FROM embeddings WHERE id % 2 = 0");
  store("episode", 700, query_);
  store("episode", 1, query_);  // replaces a row
  expect_current(false);
  exec("ROLLBACK");
  expect_current();
  EXPECT_EQ(index().full_loads(), 1u);
}

// Writes the engine never makes, which only a full load settles.
TEST_F(VectorIndexSyncTest, RowsChangedInPlaceOrInsertedBelowTheLargestIdLoadAgain) {
  expect_current();
  const Blob bytes = encode_embedding(query_);
  ASSERT_TRUE(db().execute("UPDATE embeddings SET embedding = ?1 WHERE id = 10", bytes).has_value());
  expect_current();
  EXPECT_EQ(index().full_loads(), 2u);
  exec("UPDATE embeddings SET node_type = 'episode', node_id = 900 WHERE id = 11");
  expect_current();
  exec("UPDATE embeddings SET id = 1000 WHERE id = 12");
  expect_current();
  exec("DELETE FROM embeddings WHERE id = 13");
  expect_current();
  ASSERT_TRUE(db().execute("INSERT INTO embeddings (id, node_type, node_id, embedding, created_at) "
                           "VALUES (13, 'category', 4, ?1, 0)",
                           bytes)
                  .has_value());
  expect_current();
}

// Changes that bypass the counter (it is written back to what it was): the
// copy holds codes of rows that are gone or different. A row read back for
// comparison then shows it, the table scan answers, and the next search
// loads the table again.
struct Bypass {
  const char* name;
  const char* sql;  // ?1: a vector far from row 10's
};

void PrintTo(const Bypass& b, std::ostream* os) { *os << b.name; }

class VectorIndexBypassTest : public VectorIndexSyncTest, public testing::WithParamInterface<Bypass> {};

TEST_P(VectorIndexBypassTest, RowsReadBackThatDifferGiveTheSearchToTheScan) {
  const Result<Embedding> row = db().query_one(
      "SELECT embedding FROM embeddings WHERE id = 10",
      [](const Row& r) -> Result<Embedding> { return decode_embedding(*r.get<BlobView>(0)); });
  ASSERT_TRUE(row.has_value());
  expect_same_as_scan(index(), db(), *row, 3);
  const Result<TableChanges> counter = read_table_changes(db(), CountedTable::kEmbeddings);
  ASSERT_TRUE(counter.has_value());
  Embedding opposite = *row;
  for (float& x : opposite) x = -x;
  const std::string_view sql = GetParam().sql;
  const Result<int> changed = sql.find("?1") != std::string_view::npos
                                  ? db().execute(sql, encode_embedding(opposite))
                                  : db().execute(sql);
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  ASSERT_TRUE(db().execute("UPDATE embedding_changes SET version = ?1, deletions = ?2, rewrites = ?3 WHERE id = 0",
                           counter->version, counter->deletions, counter->rewrites)
                  .has_value());
  expect_same_as_scan(index(), db(), *row, 3, false);
  EXPECT_FALSE(index().loaded());
  expect_current();
  EXPECT_EQ(index().full_loads(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Bypasses, VectorIndexBypassTest,
    testing::Values(Bypass{"vector_changed", "UPDATE embeddings SET embedding = ?1 WHERE id = 10"},
                    Bypass{"node_changed", "UPDATE embeddings SET node_id = 4321 WHERE id = 10"},
                    Bypass{"row_gone", "DELETE FROM embeddings WHERE id = 10"}),
    [](const testing::TestParamInfo<Bypass>& info) { return std::string(info.param.name); });

// A large delete is caught up like a small one: the ids still in the table
// are read, not the vectors.
TEST_F(VectorIndexSyncTest, LargeDeletesAreCaughtUpWithoutALoad) {
  for (std::int64_t id = 1000; id < 2200; ++id) store("episode", id, gaussian(16, rng_));
  expect_current();
  exec("DELETE FROM embeddings WHERE id % 7 <> 0");
  expect_current();
  EXPECT_EQ(index().full_loads(), 1u);
}

TEST_F(VectorIndexSyncTest, BudgetDecidesWhetherTheCopyIsKept) {
  // 60 rows of 16 elements take about 4 KB.
  index().set_budget(2048);
  expect_current(false);
  EXPECT_FALSE(index().loaded());
  EXPECT_EQ(index().memory_bytes(), 0u);
  // Not tried again on every query...
  EXPECT_EQ(index().full_loads(), 1u);
  store("episode", 200, gaussian(16, rng_));
  expect_current(false);
  EXPECT_EQ(index().full_loads(), 1u);
  // ...nor when rows have gone but too few for the rest to fit...
  exec("DELETE FROM embeddings WHERE id = 5");
  expect_current(false);
  EXPECT_EQ(index().full_loads(), 1u);
  // ...but when enough have gone, and when the budget changes.
  exec("DELETE FROM embeddings WHERE id > 10");
  expect_current();
  EXPECT_EQ(index().full_loads(), 2u);
  index().set_budget(512);
  expect_current(false);
  index().set_budget(1 << 20);
  expect_current();
  EXPECT_EQ(index().full_loads(), 4u);
  EXPECT_TRUE(index().loaded());
  EXPECT_GT(index().memory_bytes(), 9u * 16 * sizeof(float));
  EXPECT_LE(index().memory_bytes(), std::size_t{1} << 20);
  // A budget below what the copy holds frees it at once; 0 turns it off.
  index().set_budget(index().memory_bytes() - 1);
  EXPECT_FALSE(index().loaded());
  index().set_budget(0);
  expect_current(false);
  EXPECT_EQ(index().full_loads(), 4u);
  EXPECT_EQ(index().state(), CopyState::kDisabled);
}

// A copy that passes its budget while catching up sizes the table by the
// bytes per row of the whole copy, not of the rows that last read added:
// once enough rows have gone it is kept again, as a fresh index would be.
TEST_F(StoreTest, AnIndexThatOutgrewItsBudgetCachesAgainOnceRowsGo) {
  std::mt19937 rng(12);
  const Embedding query = gaussian(16, rng);
  // 4000 rows of 16 elements take about 260 KB, 4200 about 400 KB (the
  // first chunk doubles as it grows).
  constexpr std::size_t kBudget = 300'000;
  VectorIndex& index = memory().vector_index();
  index.set_budget(kBudget);
  auto store_rows = [&](std::int64_t first, std::int64_t last) {
    ASSERT_TRUE(transact(db(), [&](Connection& c) -> Status {
                  for (std::int64_t id = first; id <= last; ++id) {
                    TARNU_TRY(store_embedding(c, "episode", id, gaussian(16, rng), ""));
                  }
                  return ok();
                }).has_value());
  };
  store_rows(1, 4000);
  expect_same_as_scan(index, db(), query, 10);
  store_rows(4001, 4200);
  expect_same_as_scan(index, db(), query, 10, false);
  EXPECT_EQ(index.state(), CopyState::kGivenUp);
  ASSERT_TRUE(db().execute_batch("DELETE FROM embeddings WHERE id > 1000").has_value());
  VectorIndex fresh(kBudget);
  expect_same_as_scan(fresh, db(), query, 10);
  expect_same_as_scan(index, db(), query, 10);
  EXPECT_EQ(index.full_loads(), 2u);
}

// Memory that runs out at any allocation of a search, loading or catching up
// (the row lists of a matrix among them), costs that search its copy, never
// its answer: nothing is thrown, the table answers, and the next search loads
// again and answers the same.
TEST_F(StoreTest, MemoryRunningOutInASearchLeavesTheIndexWhole) {
  if (!testing_allocation::supported()) GTEST_SKIP() << "operator new is the sanitizers' here";
  std::mt19937 rng(13);
  const Embedding query = gaussian(16, rng);
  VectorIndex& index = memory().vector_index();
  std::int64_t next = 1;
  auto store_rows = [&](int count) {
    for (int i = 0; i < count; ++i) {
      Embedding v = gaussian(16, rng);
      if (i == 0) v[3] = kNaN;  // one row compared only exactly
      ASSERT_TRUE(store_embedding(db(), "episode", next++, v, "").has_value());
    }
  };
  store_rows(60);
  expect_same_as_scan(index, db(), query, 1000);
  std::size_t failures = 0;
  for (std::size_t n = 1; n < 1000; ++n) {
    store_rows(3);
    const Result<std::vector<VectorHit>> want = search_by_vector(db(), query, std::nullopt, 1000);
    ASSERT_TRUE(want.has_value());
    testing_allocation::fail_allocation(n);
    Result<std::vector<VectorHit>> got;
    EXPECT_NO_THROW(got = index.search(db(), query, 1000)) << "allocation " << n;
    const bool failed = testing_allocation::failed_and_disarm();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(listing(*got), listing(*want)) << "allocation " << n;
    expect_same_as_scan(index, db(), query, 1000);
    if (!failed) break;
    ++failures;
  }
  EXPECT_GT(failures, 10u);
}

// --- Other connections -------------------------------------------------------------------

class VectorIndexFileTest : public TempDirTest {
 protected:
  // Stores vectors of 8 elements for episodes 1 to 40 through `mine`, loads
  // its index with a search, and returns a query to search with.
  Embedding fill_and_load(Tarnu& mine, std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (std::int64_t id = 1; id <= 40; ++id) {
      EXPECT_TRUE(store_embedding(mine.db(), "episode", id, gaussian(8, rng), "").has_value());
    }
    Embedding query = gaussian(8, rng);
    expect_same_as_scan(mine.vector_index(), mine.db(), query, 100);
    return query;
  }
};

TEST_F(VectorIndexFileTest, AnotherConnectionsCommitsAreSeen) {
  Tarnu mine = open_memory();
  Tarnu theirs = open_memory();
  const Embedding query = fill_and_load(mine, 8);
  VectorIndex& index = mine.vector_index();
  ASSERT_TRUE(store_embedding(theirs.db(), "episode", 41, query, "").has_value());
  ASSERT_TRUE(theirs.db().execute_batch("DELETE FROM embeddings WHERE id <= 10").has_value());
  expect_same_as_scan(index, mine.db(), query, 100);
  // Their replacement of a node this connection wrote, then this
  // connection's own write on top.
  ASSERT_TRUE(store_embedding(theirs.db(), "episode", 20, query, "").has_value());
  ASSERT_TRUE(store_embedding(mine.db(), "semantic", 1, query, "").has_value());
  expect_same_as_scan(index, mine.db(), query, 100);
  expect_same_as_scan(index, mine.db(), query, 2);
  EXPECT_EQ(index.full_loads(), 1u);
}

// A page that cannot be read ends the table scan early, keeping what it
// read; the index then answers with that scan and stays unloaded.
TEST_F(VectorIndexFileTest, AFailureWhileLoadingLeavesTheSearchToTheScan) {
  std::mt19937 rng(9);
  // Vectors with positive elements only, so that every row is a hit.
  auto positive = [&rng] {
    Embedding v = gaussian(384, rng);
    for (float& x : v) x = std::abs(x);
    return v;
  };
  {
    Tarnu memory = open_memory();
    ASSERT_TRUE(transact(memory.db(), [&](Connection& db) -> Status {
                  for (std::int64_t id = 1; id <= 3000; ++id) {
                    TARNU_TRY(store_embedding(db, "episode", id, positive(), ""));
                  }
                  return ok();
                }).has_value());
  }
  {
    // Garbage over a page in the middle of the file, all of which holds
    // embeddings rows by now.
    const std::string file_path = path("memory.db");
    const auto size = static_cast<std::streamoff>(fs::file_size(file_path));
    std::fstream file(file_path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(size / 2 / 4096 * 4096);
    const std::string garbage(4096, '\x5A');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  Tarnu memory = open_memory();
  const Embedding query = positive();
  const Result<std::vector<VectorHit>> scan = search_by_vector(memory.db(), query, std::nullopt, 100000);
  ASSERT_TRUE(scan.has_value()) << scan.error().message();
  ASSERT_GT(scan->size(), 0u);
  ASSERT_LT(scan->size(), 3000u);  // the scan did stop early
  expect_same_as_scan(memory.vector_index(), memory.db(), query, 100000, false);
  EXPECT_FALSE(memory.vector_index().loaded());
}

// --- Through the memory object ---------------------------------------------------------------

TEST_F(StoreTest, QueriesSearchThroughTheMemoryObjectsIndex) {
  std::mt19937 rng(4);
  NewEpisode episode;
  episode.content = "a turn about the sea";
  episode.session_id = "s";
  episode.embedding = gaussian(8, rng);
  ASSERT_TRUE(Episodes(memory()).store(episode).has_value());
  Query query;
  query.text = "nothing in common";
  query.max_results = 3;
  query.embedding = episode.embedding;

  EXPECT_EQ(memory().vector_cache_budget(), kDefaultVectorCacheBudget);
  memory().set_vector_cache_budget(0);
  Result<std::vector<ScoredMemory>> results = Knowledge(memory()).query(query);
  ASSERT_TRUE(results.has_value()) << results.error().message();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_FALSE(memory().vector_index().loaded());

  memory().set_vector_cache_budget(kDefaultVectorCacheBudget);
  results = Knowledge(memory()).query(query);
  ASSERT_TRUE(results.has_value()) << results.error().message();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_TRUE(memory().vector_index().loaded());

  // The memory object moves with its index, which stays in use.
  Tarnu moved = std::move(memory());
  results = Knowledge(moved).query(query);
  ASSERT_TRUE(results.has_value()) << results.error().message();
  EXPECT_EQ(results->size(), 1u);
  EXPECT_EQ(moved.vector_index().full_loads(), 1u);
}

}  // namespace
}  // namespace tarnu
