// The following of a table by its in-memory copies (table_follower.hpp),
// shown through both copies: the vector index over the embeddings and the
// text index over the turns. Each test runs once per copy; what differs
// between the tables (how a row is written, what a search asks) is behind
// FollowedTable.
#include "engine/src/copies/table_follower.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/src/copies/text_index.hpp"
#include "engine/src/copies/vector_index.hpp"
#include "engine/src/managers/episodes.hpp"
#include "engine/src/managers/knowledge.hpp"
#include "engine/src/store/embeddings.hpp"
#include "engine/src/store/episodic.hpp"
#include "engine/src/sync_point.hpp"
#include "engine/tests/temp_dir.hpp"
#include "engine/tests/turn_statement.hpp"
#include "engine/tests/vectors.hpp"

namespace tarnu {
namespace {

constexpr std::string_view kBetweenCounterReads = "TableFollower::BetweenCounterReads";

// A search's hits, each as its row (or node) and the bits of its score.
using Answer = std::vector<std::string>;

void run_sql(Connection& db, std::string_view sql) {
  const Status status = db.execute_batch(sql);
  ASSERT_TRUE(status.has_value()) << sql << ": " << status.error().message();
}

// A followed table and its copy, as the tests drive them. "The probe" is a
// search that a row written by probe_row() matches better than any other.
class FollowedTable {
 public:
  virtual ~FollowedTable() = default;
  virtual std::string_view table() const = 0;
  virtual CountedTable counted() const = 0;

  // Appends a row through `db`: the probe's best match when `probe`, else an
  // ordinary one. Returns the label it shows under in an answer.
  virtual std::string append(Connection& db, bool probe) = 0;
  // Rewrites row `id` in place into the probe's best match; returns its label.
  virtual std::string rewrite(Connection& db, std::int64_t id) = 0;
  // Inserts the probe's best match with row id `id` (free, below the largest).
  virtual void insert_at(Connection& db, std::int64_t id) = 0;
  // Replaces the row of the thing that row `id` holds with a new row: what
  // the engine does when a turn's or a node's row is written again.
  virtual void replace(Connection& db, std::int64_t id) = 0;
  // Commits changes through `theirs` that leave the table alone.
  virtual void leave_alone(Tarnu& theirs) = 0;
  // One step of a writer that keeps changing the table.
  virtual void churn(Connection& db, int step, std::mt19937& rng) = 0;
  virtual int churn_steps() const = 0;

  // The probe through `mine`'s copy; absent when not answered from memory.
  virtual std::optional<Answer> probe(Tarnu& mine) = 0;
  // The probe as the table answers it.
  virtual Answer probe_table(Tarnu& mine) = 0;
  // Searches enough to compare the whole copy with the table, each answered
  // from memory and equal to the table's answer.
  virtual void expect_current(Tarnu& mine) = 0;

  virtual CopyState state(Tarnu& mine) = 0;
  virtual TableChanges seen(Tarnu& mine) = 0;
  virtual std::size_t full_loads(Tarnu& mine) = 0;

  // Writes 40 ordinary rows (ids 1 to 40), in turns through `mine` and
  // `theirs`, then searches through `mine` so that its copy is loaded.
  void fill_and_load(Tarnu& mine, Tarnu& theirs) {
    for (int i = 0; i < 40; ++i) append(i % 2 ? mine.db() : theirs.db(), false);
    expect_current(mine);
    ASSERT_EQ(state(mine), CopyState::kLoaded);
    ASSERT_EQ(full_loads(mine), 1u);
  }
};

// --- The vector index ---------------------------------------------------------------

std::string label(const VectorHit& hit) {
  return std::string(hit.node.kind_str()) + ":" + std::to_string(hit.node.id) + "@" +
         std::to_string(std::bit_cast<std::uint32_t>(hit.similarity));
}

Answer labels(const std::vector<VectorHit>& hits) {
  Answer out;
  for (const VectorHit& hit : hits) out.push_back(label(hit));
  return out;
}

class FollowedEmbeddings final : public FollowedTable {
 public:
  FollowedEmbeddings() : probe_(gaussian(kDimension, rng_)) {}

  std::string_view table() const override { return "embeddings"; }
  CountedTable counted() const override { return CountedTable::kEmbeddings; }

  std::string append(Connection& db, bool probe) override {
    // Episodes are nodes 1 to 40 when the table is filled; later rows are
    // semantic nodes of their own.
    const bool filling = next_episode_ <= 40;
    const std::string_view kind = filling ? "episode" : "semantic";
    const std::int64_t node = filling ? next_episode_++ : next_semantic_++;
    const Embedding v = probe ? probe_ : gaussian(kDimension, rng_);
    EXPECT_TRUE(store_embedding(db, kind, node, v, "").has_value());
    return std::string(kind) + ":" + std::to_string(node) + "@";
  }

  std::string rewrite(Connection& db, std::int64_t id) override {
    EXPECT_TRUE(db.execute("UPDATE embeddings SET embedding = ?1 WHERE id = ?2", encode_embedding(probe_), id)
                    .has_value());
    const Result<std::string> node = db.query_one(
        "SELECT node_type || ':' || node_id FROM embeddings WHERE id = ?1",
        [](const Row& row) { return row.get<std::string>(0); }, id);
    EXPECT_TRUE(node.has_value());
    return node.value_or("") + "@";
  }

  void insert_at(Connection& db, std::int64_t id) override {
    EXPECT_TRUE(db.execute("INSERT INTO embeddings (id, node_type, node_id, embedding, created_at) "
                           "VALUES (?1, 'category', 4, ?2, 0)",
                           id, encode_embedding(probe_))
                    .has_value());
  }

  void replace(Connection& db, std::int64_t id) override {
    // Episode `id` holds row `id`: its second vector replaces the first.
    EXPECT_TRUE(store_embedding(db, "episode", id, probe_, "").has_value());
  }

  // Turns stored without a vector, what a query learns, an open that stamps
  // the file.
  void leave_alone(Tarnu& theirs) override {
    for (const char* text : {"the sea was calm", "a storm at sea", "calm after the storm"}) {
      NewEpisode episode;
      episode.content = text;
      episode.session_id = "theirs";
      ASSERT_TRUE(Episodes(theirs).store(episode).has_value());
    }
    Query words;
    words.text = "calm sea";
    words.max_results = 5;
    const Result<std::vector<ScoredMemory>> found = Knowledge(theirs).query(words);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    ASSERT_FALSE(found->empty());
    run_sql(theirs.db(), "UPDATE node_strengths SET access_count = access_count + 1");
    Result<Tarnu> another = Tarnu::open(theirs.db().filename());
    ASSERT_TRUE(another.has_value()) << another.error().message();
  }

  void churn(Connection& db, int step, std::mt19937& rng) override {
    EXPECT_TRUE(store_embedding(db, "semantic", step, gaussian(kDimension, rng), "").has_value());
    if (step % 3 == 0) {
      EXPECT_TRUE(store_embedding(db, "episode", 1 + step % 40, probe_, "").has_value());
    }
    if (step % 7 == 0) {
      EXPECT_TRUE(db.execute("DELETE FROM embeddings WHERE node_id = ?1", (step * 13) % 1000).has_value());
    }
  }
  int churn_steps() const override { return 1000; }

  std::optional<Answer> probe(Tarnu& mine) override {
    VectorSearchStats stats;
    const Result<std::vector<VectorHit>> hits = mine.vector_index().search(mine.db(), probe_, 5, &stats);
    EXPECT_TRUE(hits.has_value()) << hits.error().message();
    if (!hits.has_value() || !stats.cached) return std::nullopt;
    return labels(*hits);
  }

  Answer probe_table(Tarnu& mine) override {
    const Result<std::vector<VectorHit>> hits = search_by_vector(mine.db(), probe_, std::nullopt, 5);
    EXPECT_TRUE(hits.has_value()) << hits.error().message();
    return hits.has_value() ? labels(*hits) : Answer();
  }

  void expect_current(Tarnu& mine) override {
    std::mt19937 rng(99);
    for (int q = 0; q < 4; ++q) {
      const Embedding query = q == 0 ? probe_ : gaussian(kDimension, rng);
      for (const std::size_t limit : {1, 2, 10, 1000}) {
        VectorSearchStats stats;
        const Result<std::vector<VectorHit>> scan = search_by_vector(mine.db(), query, std::nullopt, limit);
        const Result<std::vector<VectorHit>> fast = mine.vector_index().search(mine.db(), query, limit, &stats);
        ASSERT_TRUE(scan.has_value()) << scan.error().message();
        ASSERT_TRUE(fast.has_value()) << fast.error().message();
        EXPECT_TRUE(stats.cached) << "query " << q << " limit " << limit;
        EXPECT_EQ(labels(*fast), labels(*scan)) << "query " << q << " limit " << limit;
      }
    }
  }

  CopyState state(Tarnu& mine) override { return mine.vector_index().state(); }
  TableChanges seen(Tarnu& mine) override { return mine.vector_index().seen_changes(); }
  std::size_t full_loads(Tarnu& mine) override { return mine.vector_index().full_loads(); }

 private:
  static constexpr std::size_t kDimension = 8;
  std::mt19937 rng_{11};
  Embedding probe_;
  std::int64_t next_episode_ = 1;
  std::int64_t next_semantic_ = 1;
};

// --- The text index -------------------------------------------------------------------

Answer labels(const std::vector<RankedDocument>& rows) {
  Answer out;
  for (const RankedDocument& row : rows) {
    out.push_back(std::to_string(row.rowid) + "@" + std::to_string(std::bit_cast<std::uint64_t>(row.rank)));
  }
  return out;
}

class FollowedTurns final : public FollowedTable {
 public:
  std::string_view table() const override { return "episodes"; }
  CountedTable counted() const override { return CountedTable::kEpisodes; }

  std::string append(Connection& db, bool probe) override {
    NewEpisode episode;
    episode.content = probe ? kProbeText : ordinary_text();
    episode.session_id = "s";
    episode.timestamp = 1000;
    const Result<EpisodeId> id = store_episode(db, episode);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return std::to_string(id.value_or(0)) + "@";
  }

  std::string rewrite(Connection& db, std::int64_t id) override {
    EXPECT_TRUE(db.execute("UPDATE episodes SET content = ?1 WHERE id = ?2", kProbeText, id).has_value());
    return std::to_string(id) + "@";
  }

  void insert_at(Connection& db, std::int64_t id) override {
    EXPECT_TRUE(db.execute("INSERT INTO episodes (id, content, role, session_id, timestamp) "
                           "VALUES (?1, ?2, 'user', 's', 1000)",
                           id, kProbeText)
                    .has_value());
  }

  // A turn is never written twice; the nearest is a turn deleted and another
  // appended.
  void replace(Connection& db, std::int64_t id) override {
    EXPECT_TRUE(db.execute("DELETE FROM episodes WHERE id = ?1", id).has_value());
    append(db, true);
  }

  // Columns the full-text index does not hold.
  void leave_alone(Tarnu& theirs) override {
    run_sql(theirs.db(), "UPDATE episodes SET role = 'assistant' WHERE id < 10");
  }

  void churn(Connection& db, int step, std::mt19937& rng) override {
    NewEpisode episode;
    episode.content = random_text(rng);
    episode.session_id = "s";
    episode.timestamp = 1000;
    EXPECT_TRUE(store_episode(db, episode).has_value());
    if (step % 5 == 0) {
      EXPECT_TRUE(db.execute("DELETE FROM episodes WHERE id = ?1", std::int64_t{step % 200}).has_value());
    }
  }
  int churn_steps() const override { return 600; }

  std::optional<Answer> probe(Tarnu& mine) override {
    const std::optional<std::vector<RankedDocument>> rows = mine.text_index().search(mine.db(), kProbe, 5);
    if (!rows.has_value()) return std::nullopt;
    return labels(*rows);
  }

  Answer probe_table(Tarnu& mine) override { return labels(statement_rows(mine.db(), kProbe, 5)); }

  void expect_current(Tarnu& mine) override {
    for (const std::string_view expression :
         {kProbe, std::string_view("lake"), std::string_view("the OR lake OR beach OR kids"),
          std::string_view("the lake"), std::string_view("kids")}) {
      for (const std::uint32_t limit : {1u, 5u, 10u, 1000u}) {
        const std::optional<std::vector<RankedDocument>> copied = mine.text_index().search(mine.db(), expression, limit);
        ASSERT_TRUE(copied.has_value()) << "declined: " << expression;
        EXPECT_EQ(labels(*copied), labels(statement_rows(mine.db(), expression, limit)))
            << expression << " limit " << limit;
      }
    }
  }

  CopyState state(Tarnu& mine) override { return mine.text_index().state(); }
  TableChanges seen(Tarnu& mine) override { return mine.text_index().seen_changes(); }
  std::size_t full_loads(Tarnu& mine) override { return mine.text_index().full_loads(); }

 private:
  // The probe word is in no ordinary turn, so the probe's turn comes first.
  static constexpr std::string_view kProbeText = "zebra zebra";
  static constexpr std::string_view kProbe = "zebra OR kids";

  std::string ordinary_text() { return next_++ % 3 ? "the lake at dawn" : "kids on the beach"; }

  static std::string random_text(std::mt19937& rng) {
    static constexpr std::string_view kWords[] = {"the", "lake", "beach", "kids", "at", "dawn", "café", "Straße"};
    std::uniform_int_distribution<int> length(0, 10);
    std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
    std::string text;
    for (int i = length(rng); i > 0; --i) {
      if (!text.empty()) text += ' ';
      text += kWords[word(rng)];
    }
    return text;
  }

  int next_ = 0;
};

// --- Both -------------------------------------------------------------------------------

struct CopyKind {
  const char* name;
  std::function<std::unique_ptr<FollowedTable>()> make;
};

void PrintTo(const CopyKind& c, std::ostream* os) { *os << c.name; }

const CopyKind kCopies[] = {
    {"vector", [] { return std::unique_ptr<FollowedTable>(std::make_unique<FollowedEmbeddings>()); }},
    {"text", [] { return std::unique_ptr<FollowedTable>(std::make_unique<FollowedTurns>()); }},
};

std::string name_of(std::string name) {
  for (char& c : name) c = c == ' ' ? '_' : c;
  return name;
}

// Clears a sync point's callback however the test ends.
struct SyncPointCallback {
  SyncPointCallback(std::string_view name, std::function<void()> callback) : name(name) {
    sync_point::set_callback(name, std::move(callback));
  }
  ~SyncPointCallback() { sync_point::clear_callback(name); }
  std::string_view name;
};

// --- A commit between the two counter reads ------------------------------------------------

// What another connection commits exactly between the counter read outside
// the search's transaction and the one inside it.
enum class Between { kAppend, kDelete, kRewrite };

struct BetweenCase {
  const char* name;
  Between change;
};

void PrintTo(const BetweenCase& c, std::ostream* os) { *os << c.name; }

std::string counter_text(const TableChanges& c) {
  return "version " + std::to_string(c.version) + ", deletions " + std::to_string(c.deletions) + ", rewrites " +
         std::to_string(c.rewrites);
}

class TableFollowerRaceTest : public TempDirTest, public testing::WithParamInterface<std::tuple<CopyKind, BetweenCase>> {};

// The search whose first counter read missed the commit still answers with
// it: the copy catches up inside the transaction (its counter is the one the
// commit left), appends and deletions without a whole load.
TEST_P(TableFollowerRaceTest, ACommitBetweenTheCounterReadsIsInTheAnswer) {
  static_assert(sync_point::kEnabled, "the engine's tests are built with sync points");
  const auto& [kind, between] = GetParam();
  const std::unique_ptr<FollowedTable> followed = kind.make();
  Tarnu mine = open_memory();
  Tarnu theirs = open_memory();
  followed->fill_and_load(mine, theirs);
  // The probe's best match, which the deletion takes away.
  const std::string probe_row = followed->append(mine.db(), true);
  ASSERT_TRUE(followed->probe(mine).has_value());
  // A change before the search, so that its first read sees the counter move
  // and goes on to the transaction even where a current copy would answer
  // from memory at once.
  followed->append(theirs.db(), false);
  const std::size_t loads = followed->full_loads(mine);

  std::string changed_row;
  bool passed = false;
  const SyncPointCallback callback(kBetweenCounterReads, [&] {
    ASSERT_FALSE(passed) << "one search passes the point once";
    passed = true;
    switch (between.change) {
      case Between::kAppend:
        changed_row = followed->append(theirs.db(), true);
        break;
      case Between::kDelete:
        run_sql(theirs.db(), "DELETE FROM " + std::string(followed->table()) + " WHERE id = (SELECT max(id) - 1 FROM " +
                                 std::string(followed->table()) + ")");
        break;
      case Between::kRewrite:
        changed_row = followed->rewrite(theirs.db(), 10);
        break;
    }
  });
  const std::optional<Answer> answer = followed->probe(mine);
  ASSERT_TRUE(passed);
  ASSERT_TRUE(answer.has_value()) << "not answered from memory";
  EXPECT_EQ(*answer, followed->probe_table(mine));
  ASSERT_FALSE(answer->empty());
  const auto holds_row = [&](const std::string& row) {
    return std::ranges::any_of(*answer, [&](const std::string& hit) { return hit.starts_with(row); });
  };
  if (between.change == Between::kDelete) {
    EXPECT_FALSE(holds_row(probe_row)) << probe_row;
  } else {
    // The row written between the reads ties with the probe's own best match.
    EXPECT_TRUE(holds_row(changed_row)) << changed_row;
  }
  const Result<TableChanges> counter = read_table_changes(theirs.db(), followed->counted());
  ASSERT_TRUE(counter.has_value());
  EXPECT_EQ(counter_text(followed->seen(mine)), counter_text(*counter));
  EXPECT_EQ(followed->full_loads(mine), loads + (between.change == Between::kRewrite ? 1 : 0));
  EXPECT_EQ(followed->state(mine), CopyState::kLoaded);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TableFollowerRaceTest,
    testing::Combine(testing::ValuesIn(kCopies),
                     testing::Values(BetweenCase{"append", Between::kAppend}, BetweenCase{"delete", Between::kDelete},
                                     BetweenCase{"rewrite", Between::kRewrite})),
    [](const testing::TestParamInfo<std::tuple<CopyKind, BetweenCase>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// --- Another connection's writes --------------------------------------------------------------

// Every kind of write another connection can make to the followed table,
// with the whole loads it may cost: the engine's own (new rows,
// replacements, deletions), what rolls back and what leaves the table alone
// cost none; rows changed in place or put below an id already read cost one.
struct ForeignWrite {
  const char* name;
  std::function<void(FollowedTable&, Tarnu&)> run;
  std::size_t loads;
};

void PrintTo(const ForeignWrite& w, std::ostream* os) { *os << w.name; }

std::string sql_on(const FollowedTable& followed, std::string_view before, std::string_view after) {
  return std::string(before) + std::string(followed.table()) + std::string(after);
}

const ForeignWrite kForeignWrites[] = {
    {"append", [](FollowedTable& f, Tarnu& theirs) { f.append(theirs.db(), true); }, 0},
    {"replace", [](FollowedTable& f, Tarnu& theirs) { f.replace(theirs.db(), 20); }, 0},
    {"delete", [](FollowedTable& f, Tarnu& theirs) { run_sql(theirs.db(), sql_on(f, "DELETE FROM ", " WHERE id % 3 = 0")); },
     0},
    {"all three in one transaction",
     [](FollowedTable& f, Tarnu& theirs) {
       ASSERT_TRUE(transact(theirs.db(), [&](Connection& c) -> Status {
                     f.replace(c, 5);
                     f.append(c, true);
                     TARNU_TRY(c.execute_batch(sql_on(f, "DELETE FROM ", " WHERE id IN (1, 2, 39)")));
                     return ok();
                   }).has_value());
     },
     0},
    {"rolled back",
     [](FollowedTable& f, Tarnu& theirs) {
       run_sql(theirs.db(), "BEGIN");
       f.replace(theirs.db(), 3);
       f.append(theirs.db(), true);
       run_sql(theirs.db(), sql_on(f, "DELETE FROM ", " WHERE id > 30"));
       f.rewrite(theirs.db(), 4);
       run_sql(theirs.db(), "ROLLBACK");
     },
     0},
    {"left alone", [](FollowedTable& f, Tarnu& theirs) { f.leave_alone(theirs); }, 0},
    {"every row deleted", [](FollowedTable& f, Tarnu& theirs) { run_sql(theirs.db(), sql_on(f, "DELETE FROM ", "")); },
     0},
    {"update in place", [](FollowedTable& f, Tarnu& theirs) { f.rewrite(theirs.db(), 10); }, 1},
    {"insert below the largest id",
     [](FollowedTable& f, Tarnu& theirs) {
       run_sql(theirs.db(), sql_on(f, "DELETE FROM ", " WHERE id = 10"));
       f.insert_at(theirs.db(), 10);
     },
     1},
};

class TableFollowerWriteTest : public TempDirTest,
                               public testing::WithParamInterface<std::tuple<CopyKind, ForeignWrite>> {};

TEST_P(TableFollowerWriteTest, IsSeenByTheCopy) {
  const auto& [kind, write] = GetParam();
  const std::unique_ptr<FollowedTable> followed = kind.make();
  Tarnu mine = open_memory();
  Tarnu theirs = open_memory();
  followed->fill_and_load(mine, theirs);
  write.run(*followed, theirs);
  followed->expect_current(mine);
  EXPECT_EQ(followed->full_loads(mine), 1 + write.loads);
  // This connection's own write on top.
  followed->append(mine.db(), true);
  followed->expect_current(mine);
  EXPECT_EQ(followed->full_loads(mine), 1 + write.loads);
}

INSTANTIATE_TEST_SUITE_P(Writes, TableFollowerWriteTest,
                         testing::Combine(testing::ValuesIn(kCopies), testing::ValuesIn(kForeignWrites)),
                         [](const testing::TestParamInfo<std::tuple<CopyKind, ForeignWrite>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  name_of(std::get<1>(info.param).name);
                         });

// --- A writer racing the searches ---------------------------------------------------------------

class TableFollowerRacingWriterTest : public TempDirTest, public testing::WithParamInterface<CopyKind> {};

// Searches while another thread's connection keeps appending, replacing and
// deleting rows: each may meet a commit anywhere in its catch-up, and the
// copy still ends equal to the table, without a whole load after the first.
TEST_P(TableFollowerRacingWriterTest, SearchesEndCurrent) {
  const std::unique_ptr<FollowedTable> followed = GetParam().make();
  Tarnu mine = open_memory();
  {
    Tarnu theirs = open_memory();
    followed->fill_and_load(mine, theirs);
  }
  std::atomic<bool> done = false;
  std::thread writer([&] {
    Result<Tarnu> theirs = Tarnu::open(mine.db().filename());
    EXPECT_TRUE(theirs.has_value());
    std::mt19937 rng(15);
    for (int step = 0; theirs.has_value() && step < followed->churn_steps(); ++step) {
      followed->churn(theirs->db(), step, rng);
    }
    done = true;
  });
  std::size_t searches = 0;
  for (; !done; ++searches) (void)followed->probe(mine);
  writer.join();
  EXPECT_GT(searches, 0u);
  followed->expect_current(mine);
  EXPECT_EQ(followed->full_loads(mine), 1u);
}

INSTANTIATE_TEST_SUITE_P(Copies, TableFollowerRacingWriterTest, testing::ValuesIn(kCopies),
                         [](const testing::TestParamInfo<CopyKind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnu
