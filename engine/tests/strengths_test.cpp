/*
 * Tests the per-node strength statements against the node_strengths table, whose rows are keyed by
 * node kind and id: creating a row, strengthening it on access, suppressing retrieval, finding
 * archivable rows, deleting a row and multiplicative decay. The fixture writes and reads rows with
 * its own SQL, so each statement under test is judged only by the rows it leaves behind. The
 * expected access values fit a step of a twentieth of the gap to 1.0, capped at 1.0. Suppression
 * and decay multiply by a float factor widened to double.
 */
#include "engine/src/store/strengths.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/tests/store_fixture.hpp"

namespace tarnu {
namespace {

// One node_strengths row as read back by row_of, with the columns in the same order as its SELECT.
struct StrengthRow {
  double storage = 0.0;
  double retrieval = 0.0;
  std::int64_t access_count = 0;
  std::int64_t last_accessed = 0;
};

// Both refs share id 7 and differ only in kind, so tests can show that every statement matches on
// kind as well as id.
constexpr NodeRef kEpisode7{NodeKind::kEpisode, 7};
constexpr NodeRef kSemantic7{NodeKind::kSemantic, 7};

class StrengthsTest : public StoreTest {
 protected:
  // Writes a row with the given values, bypassing the statements under test.
  void put_row(std::string_view kind, std::int64_t id, double storage, double retrieval, std::int64_t count = 1,
               std::int64_t last_accessed = 100) {
    // An ASSERT in this void helper ends only the helper, not the calling test, which still goes
    // on to its checks.
    Result<int> put = db().execute(
        "INSERT INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, access_count, "
        "last_accessed) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        kind, id, storage, retrieval, count, last_accessed);
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  // Forwards to the string form, which tests also call directly to write kinds that NodeRef cannot
  // express, such as "Episode" or "node".
  void put_row(NodeRef node, double storage, double retrieval, std::int64_t count = 1,
               std::int64_t last_accessed = 100) {
    put_row(node.kind_str(), node.id, storage, retrieval, count, last_accessed);
  }

  // Returns nullopt both when no row exists and when the query fails; the EXPECT below marks a
  // failure, so a nullopt with a passing test means the row is absent.
  std::optional<StrengthRow> row_of(NodeRef node) {
    Result<std::optional<StrengthRow>> read = db().query_optional(
        "SELECT storage_strength, retrieval_strength, access_count, last_accessed FROM node_strengths "
        "WHERE node_type = ?1 AND node_id = ?2",
        [](const Row& row) -> Result<StrengthRow> {
          StrengthRow strength;
          TARNU_TRY(row.read_all(strength.storage, strength.retrieval, strength.access_count, strength.last_accessed));
          return strength;
        },
        node.kind_str(), node.id);
    EXPECT_TRUE(read.has_value()) << read.error().message();
    return read.value_or(std::nullopt);
  }

  // Counts every row, whatever its kind, so a stray insert by a statement under test shows up
  // here.
  std::int64_t row_count() { return scalar("SELECT count(*) FROM node_strengths"); }
};

// --- Rows created with a node ----------------------------------------------------

TEST_F(StrengthsTest, InitialRowStartsHalfLearnedAndFullyAccessible) {
  const std::int64_t before = unix_now();
  // The before and after timestamps bracket the call, so last_accessed must fall between them
  // without the test fixing the clock.
  ASSERT_TRUE(init_strength(db(), kEpisode7).has_value());
  const std::int64_t after = unix_now();

  std::optional<StrengthRow> row = row_of(kEpisode7);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->storage, 0.5);
  EXPECT_EQ(row->retrieval, 1.0);
  EXPECT_EQ(row->access_count, 1);
  EXPECT_GE(row->last_accessed, before);
  EXPECT_LE(row->last_accessed, after);
  // The engine's constant is a float, so the double read back is narrowed before the exact
  // comparison.
  EXPECT_EQ(static_cast<float>(row->storage), kInitialStorageStrength);
  EXPECT_EQ(row_count(), 1);
}

// init_strength must not overwrite or reset a row that already exists: all four columns keep the
// values written by put_row.
TEST_F(StrengthsTest, InitialRowLeavesAnExistingRowUntouched) {
  put_row(kEpisode7, 0.7, 0.2, 5, 123);
  ASSERT_TRUE(init_strength(db(), kEpisode7).has_value());

  std::optional<StrengthRow> row = row_of(kEpisode7);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->storage, 0.7);
  EXPECT_EQ(row->retrieval, 0.2);
  EXPECT_EQ(row->access_count, 5);
  EXPECT_EQ(row->last_accessed, 123);
}

// --- Access ------------------------------------------------------------------------

TEST_F(StrengthsTest, FirstAccessCreatesARowAboveTheInitialOne) {
  const std::int64_t before = unix_now();
  // With no row present, on_access inserts one with a storage strength above the initial 0.5,
  // rather than failing or updating nothing.
  ASSERT_TRUE(on_access(db(), kSemantic7).has_value());
  const std::int64_t after = unix_now();

  std::optional<StrengthRow> row = row_of(kSemantic7);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->storage, 0.6);
  EXPECT_EQ(row->retrieval, 1.0);
  EXPECT_EQ(row->access_count, 1);
  EXPECT_GE(row->last_accessed, before);
  EXPECT_LE(row->last_accessed, after);
  EXPECT_EQ(static_cast<float>(row->storage), kFirstAccessStorageStrength);
  EXPECT_EQ(row_count(), 1);
}

TEST_F(StrengthsTest, AccessLearnsAndRestoresRetrieval) {
  put_row(kEpisode7, 0.5, 0.3, 1, 100);
  // The untouched semantic row must come out unchanged, showing that the update matches on kind as
  // well as id.
  put_row(kSemantic7, 0.5, 0.3, 1, 100);  // same id, other kind
  const std::int64_t before = unix_now();
  ASSERT_TRUE(on_access(db(), kEpisode7).has_value());
  const std::int64_t after = unix_now();

  std::optional<StrengthRow> row = row_of(kEpisode7);
  ASSERT_TRUE(row.has_value());
  // 0.5 + (1 − 0.5) / 20 = 0.525; retrieval resets to 1.0 and the count goes from 1 to 2.
  EXPECT_DOUBLE_EQ(row->storage, 0.525);
  EXPECT_EQ(row->retrieval, 1.0);
  EXPECT_EQ(row->access_count, 2);
  EXPECT_GE(row->last_accessed, before);
  EXPECT_LE(row->last_accessed, after);

  std::optional<StrengthRow> other = row_of(kSemantic7);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->storage, 0.5);
  EXPECT_EQ(other->retrieval, 0.3);
  EXPECT_EQ(other->access_count, 1);
}

TEST_F(StrengthsTest, StorageStrengthClimbsTowardsOneAndNeverPassesIt) {
  ASSERT_TRUE(init_strength(db(), kEpisode7).has_value());
  double previous = 0.5;
  // Each step must not fall and must not pass 1.0; checking after every call catches one overshoot
  // that the final value could hide.
  for (int access = 1; access <= 1000; ++access) {
    ASSERT_TRUE(on_access(db(), kEpisode7).has_value());
    const double storage = row_of(kEpisode7)->storage;
    ASSERT_GE(storage, previous) << "access " << access;
    ASSERT_LE(storage, 1.0) << "access " << access;
    previous = storage;
  }
  // In double arithmetic the step eventually rounds away and the value
  // settles just under the ceiling.
  EXPECT_NEAR(row_of(kEpisode7)->storage, 1.0, 1e-12);
  // One from init_strength plus the 1000 accesses.
  EXPECT_EQ(row_of(kEpisode7)->access_count, 1001);
}

// Storage strength before one access, and after it.
class StorageCeilingTest : public StrengthsTest, public testing::WithParamInterface<std::tuple<double, double>> {};

// Cases traced by the step: 0.0 → 0.05, 0.6 → 0.6 + 0.4/20 = 0.62, 0.99 → 0.9905. For 1.5 the same
// step would give 1.475, so the expected 1.0 shows a cap and not just the step.
TEST_P(StorageCeilingTest, AccessCapsStorageAtOne) {
  const auto [start, expected] = GetParam();
  put_row(kEpisode7, start, 0.5);
  ASSERT_TRUE(on_access(db(), kEpisode7).has_value());
  EXPECT_DOUBLE_EQ(row_of(kEpisode7)->storage, expected) << "from " << start;
}

INSTANTIATE_TEST_SUITE_P(Strengths, StorageCeilingTest,
                         testing::Values(std::tuple(0.0, 0.05), std::tuple(0.6, 0.62), std::tuple(0.99, 0.9905),
                                         std::tuple(1.0, 1.0),
                                         // A row above the ceiling, written elsewhere, comes back to it.
                                         std::tuple(1.5, 1.0), std::tuple(7.0, 1.0)));

// --- Suppression -------------------------------------------------------------------

TEST_F(StrengthsTest, SuppressionScalesRetrievalByTheWidenedFactor) {
  put_row(kEpisode7, 0.5, 1.0, 3, 100);
  put_row(kSemantic7, 0.5, 1.0, 3, 100);
  ASSERT_TRUE(suppress_retrieval(db(), kEpisode7).has_value());

  std::optional<StrengthRow> row = row_of(kEpisode7);
  ASSERT_TRUE(row.has_value());
  // The factor is a float widened to double, so the exact expected value is that widened number
  // and not its decimal. Storage, count and last_accessed stay as written.
  EXPECT_EQ(row->retrieval, 0.8999999761581421);
  EXPECT_EQ(row->storage, 0.5);
  EXPECT_EQ(row->access_count, 3);
  EXPECT_EQ(row->last_accessed, 100);
  EXPECT_EQ(row_of(kSemantic7)->retrieval, 1.0);

  ASSERT_TRUE(suppress_retrieval(db(), kEpisode7).has_value());
  // A second call multiplies again instead of setting a fixed value, so two suppressions give the
  // factor squared.
  EXPECT_EQ(row_of(kEpisode7)->retrieval, 0.8999999761581421 * 0.8999999761581421);
}

// Suppression only updates rows, so a node without a row stays without one and the call still
// succeeds.
TEST_F(StrengthsTest, SuppressionOfANodeWithoutARowCreatesNothing) {
  ASSERT_TRUE(suppress_retrieval(db(), kEpisode7).has_value());
  EXPECT_EQ(row_count(), 0);
}

// --- Archivable nodes ----------------------------------------------------------

struct ArchivableCase {
  const char* name;
  double storage;
  double retrieval;
  bool archivable;
};

class ArchivableTest : public StrengthsTest, public testing::WithParamInterface<ArchivableCase> {};

// With the forgetting thresholds, 0.1 and 0.05 in single precision. Values
// written from floats compare with them exactly; a decimal written into the
// SQL lies below its own float, which is slightly larger.
TEST_P(ArchivableTest, BothStrengthsMustBeStrictlyBelowTheirThresholds) {
  const ArchivableCase& c = GetParam();
  put_row(kEpisode7, c.storage, c.retrieval);
  // Storage 0.5 and retrieval 1.0 are far above both thresholds, so every case's expected list
  // holds at most kEpisode7.
  put_row("semantic", 1, 0.5, 1.0);  // never archivable

  Result<std::vector<NodeRef>> found = find_archivable(db(), 0.1f, 0.05f);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, c.archivable ? std::vector<NodeRef>{kEpisode7} : std::vector<NodeRef>{});
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, ArchivableTest,
    testing::Values(ArchivableCase{"BothBelow", double(0.09f), double(0.04f), true},
                    ArchivableCase{"StorageAtThreshold", double(0.1f), double(0.04f), false},
                    ArchivableCase{"RetrievalAtThreshold", double(0.09f), double(0.05f), false},
                    ArchivableCase{"BothAtThreshold", double(0.1f), double(0.05f), false},
                    ArchivableCase{"OnlyRetrievalBelow", 0.5, 0.001, false},
                    ArchivableCase{"OnlyStorageBelow", 0.01, 1.0, false},
                    ArchivableCase{"DecimalStorageBelowWidenedThreshold", 0.1, double(0.04f), true}),
    [](const testing::TestParamInfo<ArchivableCase>& info) { return std::string(info.param.name); });

TEST_F(StrengthsTest, ArchivableSkipsUnknownKindsAndUnreadableRows) {
  // The four lower-case kinds that NodeRef knows are found; "Episode" differs only in case and
  // "node" is unknown, so both are skipped.
  put_row("episode", 1, 0.01, 0.01);
  put_row("semantic", 2, 0.01, 0.01);
  put_row("preference", 3, 0.01, 0.01);
  put_row("category", 4, 0.01, 0.01);
  put_row("Episode", 5, 0.01, 0.01);
  put_row("node", 6, 0.01, 0.01);
  // A text id and a fractional id cannot become a NodeRef; the call must skip them and still
  // succeed.
  exec("INSERT INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, access_count, "
       "last_accessed) VALUES ('episode', 'seven', 0.01, 0.01, 1, 1), ('episode', 8.5, 0.01, 0.01, 1, 1)");

  Result<std::vector<NodeRef>> found = find_archivable(db(), 0.1f, 0.05f);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  std::vector<NodeRef> nodes = *found;
  // The expected list is in id order, so the result is sorted by id before it is compared.
  std::sort(nodes.begin(), nodes.end(), [](NodeRef a, NodeRef b) { return a.id < b.id; });
  EXPECT_EQ(nodes, (std::vector<NodeRef>{{NodeKind::kEpisode, 1},
                                         {NodeKind::kSemantic, 2},
                                         {NodeKind::kPreference, 3},
                                         {NodeKind::kCategory, 4}}));
}

TEST_F(StrengthsTest, RowsWrittenByTheseStatementsAreNeverArchivable) {
  ASSERT_TRUE(init_strength(db(), kEpisode7).has_value());
  ASSERT_TRUE(on_access(db(), kSemantic7).has_value());
  // After 200 suppressions retrieval is far below 0.05, but storage stays at 0.5 or 0.6, which is
  // not below 0.1, so neither row is archivable.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(suppress_retrieval(db(), kEpisode7).has_value());
    ASSERT_TRUE(suppress_retrieval(db(), kSemantic7).has_value());
  }
  EXPECT_LT(row_of(kEpisode7)->retrieval, 0.05);
  EXPECT_EQ(find_archivable(db(), 0.1f, 0.05f), std::vector<NodeRef>{});
}

// --- Removal -------------------------------------------------------------------------

TEST_F(StrengthsTest, DeleteRemovesOnlyTheNodesRow) {
  put_row(kEpisode7, 0.5, 1.0);
  put_row(kSemantic7, 0.5, 1.0);
  put_row("episode", 8, 0.5, 1.0);

  ASSERT_TRUE(delete_strength(db(), kEpisode7).has_value());
  EXPECT_FALSE(row_of(kEpisode7).has_value());
  EXPECT_TRUE(row_of(kSemantic7).has_value());
  EXPECT_TRUE(row_of({NodeKind::kEpisode, 8}).has_value());
  // Deleting a row that no longer exists succeeds and changes nothing.
  ASSERT_TRUE(delete_strength(db(), kEpisode7).has_value());  // already gone
  EXPECT_EQ(row_count(), 2);
}

// --- Multiplicative decay ------------------------------------------------------------

TEST_F(StrengthsTest, DecayMultipliesEveryValueAboveTheFloor) {
  constexpr float kFactor = 0.95f;
  put_row("episode", 1, 0.5, 1.0);
  // 0.0105 sits just above the 0.01 floor and 0.01 sits at it. Only values strictly above the
  // floor decay, so rows 1 and 2 change and rows 3 and 4 do not.
  put_row("category", 2, 0.5, 0.0105);
  put_row("preference", 3, 0.5, 0.01);
  put_row("semantic", 4, 0.5, 0.005);

  Result<std::uint32_t> changed = apply_multiplicative_sql(db(), "node_strengths", "retrieval_strength", kFactor);
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_EQ(*changed, 2u);
  // is_cached looks up the exact SQL text, so this pins both the statement built from the table
  // and column names and its strict floor.
  EXPECT_TRUE(db().is_cached(
      "UPDATE node_strengths SET retrieval_strength = retrieval_strength * ?1 WHERE retrieval_strength > 0.01"));
  EXPECT_EQ(row_of({NodeKind::kEpisode, 1})->retrieval, 0.949999988079071);
  EXPECT_DOUBLE_EQ(row_of({NodeKind::kCategory, 2})->retrieval, 0.0105 * 0.949999988079071);
  EXPECT_EQ(row_of({NodeKind::kPreference, 3})->retrieval, 0.01);
  EXPECT_EQ(row_of({NodeKind::kSemantic, 4})->retrieval, 0.005);
  EXPECT_EQ(row_of({NodeKind::kEpisode, 1})->storage, 0.5);

  // The second run reaches the first row again; the second has fallen below
  // the floor (about 0.00998) and stays.
  changed = apply_multiplicative_sql(db(), "node_strengths", "retrieval_strength", kFactor);
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_EQ(*changed, 1u);
  // 1.0 times the widened factor twice is within 1e-7 of 0.9025.
  EXPECT_NEAR(row_of({NodeKind::kEpisode, 1})->retrieval, 0.9025, 1e-7);
  EXPECT_DOUBLE_EQ(row_of({NodeKind::kCategory, 2})->retrieval, 0.0105 * 0.949999988079071);
}

TEST_F(StrengthsTest, DecayWorksOnAnyTableAndColumn) {
  exec("INSERT INTO preferences (domain, preference, confidence, evidence_count, first_observed, last_reinforced) "
       "VALUES ('style', 'terse', 0.5, 1, 1, 1), ('style', 'formal', 0.01, 1, 1, 1)");
  Result<std::uint32_t> changed = apply_multiplicative_sql(db(), "preferences", "confidence", 0.5f);
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_EQ(*changed, 1u);
  // 0.5 × 0.5 = 0.25 exactly; the 0.01 row sits at the floor, which is why the count returned is
  // 1.
  EXPECT_EQ(real("SELECT confidence FROM preferences WHERE preference = 'terse'"), 0.25);

  // The column name goes into the SQL unchecked, so a bad name comes back as the database's own
  // error and not as a separate check.
  EXPECT_EQ(error_message(apply_multiplicative_sql(db(), "node_strengths", "nope", 0.5f)),
                       "database error in : no such column: nope");
}

// --- Database failures -----------------------------------------------------------

TEST_F(StrengthsTest, MissingTableIsADatabaseError) {
  // With the table gone, every statement returns the same database error rather than crashing or
  // returning an empty result.
  exec("DROP TABLE node_strengths");
  const std::string message = "database error in : no such table: node_strengths";
  EXPECT_EQ(error_message(init_strength(db(), kEpisode7)), message);
  EXPECT_EQ(error_message(on_access(db(), kEpisode7)), message);
  EXPECT_EQ(error_message(suppress_retrieval(db(), kEpisode7)), message);
  EXPECT_EQ(error_message(find_archivable(db(), 0.1f, 0.05f)), message);
  EXPECT_EQ(error_message(delete_strength(db(), kEpisode7)), message);
  EXPECT_EQ(error_message(apply_multiplicative_sql(db(), "node_strengths", "retrieval_strength", 0.95f)), message);
}

}  // namespace
}  // namespace tarnu
