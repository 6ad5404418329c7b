/*
 * Exercises the Connection wrapper around SQLite from the outside: typed column reads and their
 * error texts, parameter binding, prepare and open failures, lenient multi-row reads, the
 * prepared-statement cache, transact, SQL functions and online backup. Most tests open a private
 * in-memory database through open_memory. Tests that need a file, a second connection or a key
 * derive from TempDirTest and use its connect and path helpers. Error texts are compared whole, so
 * each expected string pins the exact message format, including the empty context after "database
 * error in". Parameterised suites pair inputs with expected results, and their PrintTo overloads
 * label each case.
 */
#include "engine/src/db.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/columns.hpp"
#include "engine/tests/failing_allocation.hpp"
#include "engine/tests/temp_dir.hpp"

namespace tarnu {
namespace {

namespace fs = std::filesystem;

// Opens a fresh in-memory database for one test; it uses EXPECT_TRUE rather than ASSERT_TRUE
// because a fatal gtest assertion cannot be used in a function that returns a value.
Connection open_memory() {
  Result<Connection> db = Connection::open(":memory:");
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return std::move(*db);
}

// Runs one or more statements as a batch; ASSERT_TRUE is allowed because the function returns
// void, but a fatal failure only ends this helper, not the calling test.
void exec(Connection& db, std::string_view sql) {
  const Status status = db.execute_batch(sql);
  ASSERT_TRUE(status.has_value()) << sql << ": " << status.error().message();
}

// Reads column 0 as a 64-bit integer and serves as the row decoder for query_rows, so a row
// holding NULL, text or a real yields an error for that row.
Result<std::int64_t> read_int64(const Row& row) { return row.get<std::int64_t>(0); }

// The rows of t(x, v) as "x:v" texts in order of x, to compare whole tables.
std::vector<std::string> rows_of(Connection& db) {
  // The || concatenation makes SQLite produce text, so each row reads as std::string; row (1, 'a')
  // becomes "1:a".
  Result<std::vector<std::string>> rows = db.query_rows(
      "SELECT x || ':' || v FROM t ORDER BY x", [](const Row& row) { return row.get<std::string>(0); });
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
  // On a failed query the expectation above records the failure, and the empty list returned then
  // also fails the caller's comparison.
  return rows.value_or(std::vector<std::string>{});
}

// --- Column reads -------------------------------------------------------------------

// The message of reading column `index` of the first row of `sql` as T.
template <class T>
std::string read_error(Connection& db, std::string_view sql, int index) {
  // The lambda captures index by value so one template serves every column; query_one hands it
  // only the first row.
  Result<T> value = db.query_one(sql, [index](const Row& row) { return row.get<T>(index); });
  // Returns a sentinel that no expected message equals, so an unexpected success fails EXPECT_EQ
  // with a readable diff.
  if (value.has_value()) return "(read succeeded)";
  return value.error().message();
}

// One entry in the table of read failures: the query, which read_error instantiation to apply, the
// column, and the exact expected message.
struct ReadErrorCase {
  const char* sql;
  // Points at a read_error<T> instantiation, which lets cases with different target types share
  // one list of parameters.
  std::string (*read)(Connection&, std::string_view, int);
  int index;
  const char* message;
};

// gtest calls this overload to print the parameter in failure output, so a failing case shows its
// SQL instead of the struct's raw bytes.
void PrintTo(const ReadErrorCase& c, std::ostream* os) { *os << c.sql; }

class ColumnReadErrorTest : public testing::TestWithParam<ReadErrorCase> {};

// Each case gets its own connection, so no state carries over between parameters.
TEST_P(ColumnReadErrorTest, Message) {
  Connection db = open_memory();
  const ReadErrorCase& c = GetParam();
  EXPECT_EQ(c.read(db, c.sql, c.index), c.message);
}

// Type errors name the storage class found, the index and the column's name, which is its AS
// alias; range errors give the integer and index but no name. 4294967296 is 2^32, one past the
// uint32 maximum, and the int32 pair lie one past each end, 2^31 and -2^31 - 1. WHERE 0 yields an
// empty result.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColumnReadErrorTest,
    testing::Values(
        ReadErrorCase{"SELECT NULL AS x", &read_error<std::int64_t>, 0,
                      "database error in : Invalid column type Null at index: 0, name: x"},
        ReadErrorCase{"SELECT NULL AS f", &read_error<float>, 0,
                      "database error in : Invalid column type Null at index: 0, name: f"},
        ReadErrorCase{"SELECT 1 AS a, 1.5 AS r", &read_error<std::int64_t>, 1,
                      "database error in : Invalid column type Real at index: 1, name: r"},
        ReadErrorCase{"SELECT 'a' AS t", &read_error<double>, 0,
                      "database error in : Invalid column type Text at index: 0, name: t"},
        ReadErrorCase{"SELECT 7 AS i", &read_error<std::string>, 0,
                      "database error in : Invalid column type Integer at index: 0, name: i"},
        ReadErrorCase{"SELECT x'00' AS b", &read_error<std::string>, 0,
                      "database error in : Invalid column type Blob at index: 0, name: b"},
        ReadErrorCase{"SELECT 'a' AS t", &read_error<Blob>, 0,
                      "database error in : Invalid column type Text at index: 0, name: t"},
        ReadErrorCase{"SELECT -1 AS n", &read_error<std::uint32_t>, 0,
                      "database error in : Integer -1 out of range at index 0"},
        // An optional relaxes NULL only, not the range.
        ReadErrorCase{"SELECT -1 AS n", &read_error<std::optional<std::uint32_t>>, 0,
                      "database error in : Integer -1 out of range at index 0"},
        ReadErrorCase{"SELECT 0 AS a, 4294967296 AS n", &read_error<std::uint32_t>, 1,
                      "database error in : Integer 4294967296 out of range at index 1"},
        ReadErrorCase{"SELECT 2147483648 AS n", &read_error<std::int32_t>, 0,
                      "database error in : Integer 2147483648 out of range at index 0"},
        ReadErrorCase{"SELECT -2147483649 AS n", &read_error<std::int32_t>, 0,
                      "database error in : Integer -2147483649 out of range at index 0"},
        ReadErrorCase{"SELECT 1 WHERE 0", &read_error<std::int64_t>, 0,
                      "database error in : Query returned no rows"}));

TEST(ColumnReadTest, ReadsEachStorageClass) {
  Connection db = open_memory();
  // Each member's type selects the decoder that read_all applies to the column in the same
  // position.
  struct Values {
    std::optional<std::int64_t> null;
    std::optional<std::int64_t> seven;
    float real;
    double from_integer;
    std::uint32_t u32_max;
    std::string text;
    Blob blob;
  };
  // The seven columns map in order onto the seven members; 3 read into a double checks that an
  // integer widens to real, and 4294967295 is accepted at the very edge where 4294967296 is
  // rejected above.
  Result<Values> values = db.query_one(
      "SELECT NULL, 7, 2.5, 3, 4294967295, 'text', x'0102'", [](const Row& row) -> Result<Values> {
        Values v;
        // TARNU_TRY returns read_all's error from the lambda, so a failed column would surface as
        // values' error rather than as a partly filled struct.
        TARNU_TRY(row.read_all(v.null, v.seven, v.real, v.from_integer, v.u32_max, v.text, v.blob));
        return v;
      });
  ASSERT_TRUE(values.has_value()) << values.error().message();
  EXPECT_EQ(values->null, std::nullopt);
  EXPECT_EQ(values->seven, 7);
  // 2.5 is exact in binary, so comparing floats for equality is meaningful here.
  EXPECT_EQ(values->real, 2.5f);
  EXPECT_EQ(values->from_integer, 3.0);
  EXPECT_EQ(values->u32_max, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(values->text, "text");
  EXPECT_EQ(values->blob, (Blob{1, 2}));
}

// Views read the statement's own buffers, including an empty blob (which
// SQLite hands over as a null pointer).
TEST(ColumnReadTest, TextAndBlobViews) {
  Connection db = open_memory();
  // The statement is prepared directly rather than through query_one so that it, and the buffers
  // the views point into, stay alive for the checks below.
  Result<Statement> stmt = db.prepare("SELECT 'abc', x'00ff10', x'', NULL");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_EQ(stmt->step(), true);
  const Row row = stmt->row();
  std::string_view text;
  BlobView bytes;
  BlobView empty;
  std::optional<BlobView> null;
  // The fourth column is NULL, and reading it into the optional gives nullopt.
  ASSERT_TRUE(row.read_all(text, bytes, empty, null).has_value());
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(Blob(bytes.begin(), bytes.end()), (Blob{0x00, 0xff, 0x10}));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(null, std::nullopt);
  // Without an alias, a column's name is its expression text as written, here x'01'. A view
  // refuses a storage class other than its own rather than converting it.
  EXPECT_EQ(read_error<std::string_view>(db, "SELECT x'01'", 0),
            "database error in : Invalid column type Blob at index: 0, name: x'01'");
  EXPECT_EQ(read_error<BlobView>(db, "SELECT 'a'", 0),
            "database error in : Invalid column type Text at index: 0, name: 'a'");
}

// read_all stops at the first column that does not read and leaves the
// outputs after it alone.
TEST(ColumnReadTest, ReadAllStopsAtTheFirstError) {
  Connection db = open_memory();
  std::int64_t first = 0;
  std::uint32_t second = 0;
  // third starts at -1 so that any write by read_all would show, since the query's third column is
  // 3.
  std::int64_t third = -1;
  Result<bool> read = db.query_one("SELECT 1, -1 AS n, 3", [&](const Row& row) -> Result<bool> {
    TARNU_TRY(row.read_all(first, second, third));
    return true;
  });
  ASSERT_FALSE(read.has_value());
  // Index 1 is the -1 read into a uint32, which fails the range check before the third column is
  // reached.
  EXPECT_EQ(read.error().message(), "database error in : Integer -1 out of range at index 1");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(third, -1);
}

// Enumerations stored as text read leniently: a text that names no member
// reads as the stand-in the stores use. A non-text value is still an error.
TEST(ColumnReadTest, EnumerationTextsWithTheirStandIns) {
  Connection db = open_memory();
  // Decodes column 0 of a one-row query as a Role; the Result is compared directly with enum
  // values, so a failed read compares unequal.
  const auto role = [&](std::string_view sql) {
    return db.query_one(sql, [](const Row& row) { return row.get<Role>(0); });
  };
  EXPECT_EQ(role("SELECT 'assistant'"), Role::kAssistant);
  EXPECT_EQ(role("SELECT 'system'"), Role::kSystem);
  // Matching is exact: the capitalised 'Assistant' names no member and reads as kUser.
  EXPECT_EQ(role("SELECT 'Assistant'"), Role::kUser);
  EXPECT_EQ(role("SELECT ''"), Role::kUser);
  EXPECT_EQ(role("SELECT NULL").error().message(),
            "database error in : Invalid column type Null at index: 0, name: NULL");
  // 'idea' is not a SemanticType text and reads as kFact; the link texts are lowercase with
  // hyphens, as in 'co-retrieval'.
  EXPECT_EQ(db.query_one("SELECT 'concept', 'idea'",
                         [](const Row& row) -> Result<std::pair<SemanticType, SemanticType>> {
                           std::pair<SemanticType, SemanticType> types;
                           TARNU_TRY(row.read_all(types.first, types.second));
                           return types;
                         }),
            std::pair(SemanticType::kConcept, SemanticType::kFact));
  EXPECT_EQ(db.query_one("SELECT 'supersedes', 'co-retrieval'",
                         [](const Row& row) -> Result<std::pair<LinkType, LinkType>> {
                           std::pair<LinkType, LinkType> types;
                           TARNU_TRY(row.read_all(types.first, types.second));
                           return types;
                         }),
            std::pair(LinkType::kSupersedes, LinkType::kCoRetrieval));
}

// Each bound value arrives with its storage class; a float is widened
// exactly (0.95f is 0.949999988079071..., not 0.95).
TEST(BindTest, StorageClassesAndExactFloatWidening) {
  Connection db = open_memory();
  // typeof(?1) reports the storage class SQLite holds for the bound parameter; a failed query maps
  // to a text that matches none of the expected names.
  auto type_of = [&db](const auto& value) {
    return db.query_value<std::string>("SELECT typeof(?1)", value).value_or("(failed)");
  };
  EXPECT_EQ(type_of(std::int64_t{-1}), "integer");
  // The uint32 maximum, which does not fit a signed 32-bit int, still arrives as an integer.
  EXPECT_EQ(type_of(std::uint32_t{4294967295u}), "integer");
  EXPECT_EQ(type_of(0.95f), "real");
  EXPECT_EQ(type_of(std::string_view("")), "text");
  EXPECT_EQ(type_of(Blob{}), "blob");
  // A bare nullopt and an empty optional both bind NULL, while an engaged optional binds its
  // value.
  EXPECT_EQ(type_of(std::nullopt), "null");
  EXPECT_EQ(type_of(std::optional<std::int64_t>()), "null");
  EXPECT_EQ(type_of(std::optional<std::int64_t>(3)), "integer");

  // The float becomes a double before binding, so the stored real equals the float's exact value
  // rather than the decimal 0.95.
  EXPECT_EQ(db.query_value<double>("SELECT ?1", 0.95f), static_cast<double>(0.95f));
  // SQL comparison yields 1 for true, read here as an int64.
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT ?1 = 0.949999988079071", 0.95f), 1);
  // std::string("a\0b", 3) keeps the embedded NUL; the round trip shows that text is bound by its
  // length, not cut at the first NUL.
  EXPECT_EQ(db.query_value<std::string>("SELECT ?1", std::string("a\0b", 3)), std::string("a\0b", 3));
}

// --- Preparing and opening ------------------------------------------------------------

struct PrepareErrorCase {
  // A query that prepare must reject, paired with the exact message.
  const char* sql;
  const char* message;
};

void PrintTo(const PrepareErrorCase& c, std::ostream* os) { *os << c.sql; }

class PrepareErrorTest : public testing::TestWithParam<PrepareErrorCase> {};

TEST_P(PrepareErrorTest, Message) {
  Connection db = open_memory();
  Result<Statement> stmt = db.prepare(GetParam().sql);
  ASSERT_FALSE(stmt.has_value());
  EXPECT_EQ(stmt.error().message(), GetParam().message);
}

// Covers a parse error, a missing table found while preparing, and trailing SQL after the first
// statement, which prepare refuses rather than ignoring.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareErrorTest,
    testing::Values(PrepareErrorCase{"SELEC 1", "database error in : near \"SELEC\": syntax error"},
                    PrepareErrorCase{"SELECT * FROM nowhere", "database error in : no such table: nowhere"},
                    PrepareErrorCase{"SELECT 1; SELECT 2", "database error in : Multiple statements provided"}));

TEST_F(TempDirTest, OpenFailuresAreDatabaseErrors) {
  // std::string("\0b.db", 5) keeps the NUL inside the path, where a C string would end at it.
  const std::string with_nul = path("a") + std::string("\0b.db", 5);
  Result<Connection> nul = Connection::open(with_nul);
  ASSERT_FALSE(nul.has_value());
  // The reported position is where the NUL sits in the full path, which equals the length of
  // path("a").
  EXPECT_EQ(nul.error().message(),
            "database error in : nul byte found in provided data at position: " + std::to_string(with_nul.find('\0')));
  EXPECT_TRUE(fs::is_empty(dir_)) << "nothing may be created for a path with a NUL";

  // missing/ does not exist under the temp directory, so the open fails with SQLite's own message.
  Result<Connection> missing = Connection::open(path("missing/x.db"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "database error in : unable to open database file");
}

// --- Lenient multi-row reads --------------------------------------------------------

TEST(CollectTest, SkipsRowsThatDoNotDecode) {
  Connection db = open_memory();
  // In rowid order the rows are 1, NULL, 'a', 3, 2.5, 4. The NULL, text and real rows fail
  // read_int64 and drop out, leaving 1, 3, 4.
  exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (NULL), ('a'), (3), (2.5), (4)");
  // query_rows is compared straight against a vector, so the read as a whole succeeds even though
  // three rows failed to decode.
  EXPECT_EQ(db.query_rows("SELECT x FROM t ORDER BY rowid", read_int64),
            (std::vector<std::int64_t>{1, 3, 4}));
}

// An error while stepping ends the list with what was read before it; the
// read as a whole still succeeds.
TEST(CollectTest, EndsQuietlyAtAStepError) {
  Connection db = open_memory();
  // INTEGER PRIMARY KEY makes x the rowid, so the scan visits 1, 2, 3, 4 in order. The step for x
  // = 3 fails, and row 4 is never reached.
  exec(db, "CREATE TABLE t(x INTEGER PRIMARY KEY); INSERT INTO t VALUES (1), (2), (3), (4)");
  // For x = 3 the argument of abs() is the smallest 64-bit integer, whose
  // absolute value overflows: SQLite fails that step with "integer overflow".
  EXPECT_EQ(db.query_rows("SELECT CASE WHEN x = 3 THEN abs(x - 9223372036854775807 - 4) ELSE x END FROM t",
                          read_int64),
            (std::vector<std::int64_t>{1, 2}));
}

// --- Statement cache -----------------------------------------------------------------

TEST(StatementCacheTest, SameSqlTwiceWhileTheFirstIsLiveGivesTwoStatements) {
  Connection db = open_memory();
  Result<Statement> first = db.prepare("SELECT ?1");
  // The first statement is still checked out, so the cache cannot hand it out again and prepares a
  // second one with its own bindings.
  Result<Statement> second = db.prepare("SELECT ?1");
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_TRUE(first->bind_all(std::int64_t{1}).has_value());
  ASSERT_TRUE(second->bind_all(std::int64_t{2}).has_value());
  // Both statements are stepped before either is read, which would expose them if they shared one
  // underlying statement.
  ASSERT_EQ(first->step(), true);
  ASSERT_EQ(second->step(), true);
  EXPECT_EQ(first->row().get<std::int64_t>(0), 1);
  EXPECT_EQ(second->row().get<std::int64_t>(0), 2);
}

// A statement given back mid-iteration, with bindings in place, must come out
// of the cache again reset and with every parameter NULL.
TEST(StatementCacheTest, ReusedStatementStartsResetWithClearedBindings) {
  Connection db = open_memory();
  exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3)");
  // ?2 comes before ?1 in the text, and both must start out NULL when the statement is reused.
  constexpr std::string_view kSql = "SELECT x, ?2 FROM t WHERE x > ?1 ORDER BY x";
  {
    Result<Statement> stmt = db.prepare(kSql);
    ASSERT_TRUE(stmt.has_value());
    // bind_all binds in parameter order, so ?1 = 0 and ?2 = 'tag'.
    ASSERT_TRUE(stmt->bind_all(std::int64_t{0}, std::string_view("tag")).has_value());
    ASSERT_EQ(stmt->step(), true);
    EXPECT_EQ(stmt->row().get<std::string>(1), "tag");
    ASSERT_EQ(stmt->step(), true);
    // The block ends with row 3 still unread, so the statement goes back to the cache in the
    // middle of its rows.
    EXPECT_EQ(stmt->row().get<std::int64_t>(0), 2);
  }
  {
    // ?1 is NULL again, and x > NULL matches no row.
    Result<Statement> stmt = db.prepare(kSql);
    ASSERT_TRUE(stmt.has_value());
    EXPECT_EQ(stmt->step(), false);
  }
  Result<Statement> stmt = db.prepare(kSql);
  ASSERT_TRUE(stmt.has_value());
  // Only ?1 is bound this time, so ?2 must read back as NULL, showing that 'tag' did not survive.
  ASSERT_TRUE(stmt->bind(1, std::int64_t{0}).has_value());
  ASSERT_EQ(stmt->step(), true);
  EXPECT_EQ(stmt->row().get<std::int64_t>(0), 1);
  EXPECT_EQ(stmt->row().get<std::optional<std::string>>(1), std::nullopt);
}

// Once the cache is full, a new statement pushes out the least recently used
// one, never one still in use; a statement used all along stays cached.
TEST(StatementCacheTest, FullCacheEvictsTheLeastRecentlyUsed) {
  Connection db = open_memory();
  constexpr std::string_view kHot = "SELECT 'hot'";
  // Kept checked out for the whole loop, so it must never be evicted or reused while it is held.
  Result<Statement> held = db.prepare("SELECT 'held'");
  ASSERT_TRUE(held.has_value());
  // Each pass touches kHot, making it the most recently used, and then adds one new text; 2 *
  // capacity new texts push well past a full cache.
  for (std::size_t i = 0; i < 2 * kStatementCacheCapacity; ++i) {
    ASSERT_TRUE(db.prepare(kHot).has_value());
    ASSERT_TRUE(db.prepare("SELECT " + std::to_string(i)).has_value());
    EXPECT_LE(db.cached_statement_count(), kStatementCacheCapacity);
  }
  // The count stays at the capacity while new texts keep arriving, so older entries are being
  // evicted rather than the cache growing.
  EXPECT_EQ(db.cached_statement_count(), kStatementCacheCapacity);
  EXPECT_TRUE(db.is_cached(kHot));
  // The held statement still counts as cached although it is checked out.
  EXPECT_TRUE(db.is_cached("SELECT 'held'"));
  EXPECT_TRUE(db.is_cached("SELECT " + std::to_string(2 * kStatementCacheCapacity - 1)));
  EXPECT_FALSE(db.is_cached("SELECT 0"));

  // The statement kept checked out through all of that still works.
  ASSERT_EQ(held->step(), true);
  EXPECT_EQ(held->row().get<std::string>(0), "held");
}

TEST(StatementCacheTest, UncachedStatementsStayOutOfTheCache) {
  Connection db = open_memory();
  {
    // prepare_uncached yields a statement that the cache never records, even after it is dropped
    // at the end of the block.
    Result<Statement> stmt = db.prepare_uncached("SELECT ?1 + ?2");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind_all(std::int64_t{2}, std::int64_t{3}).has_value());
    ASSERT_EQ(stmt->step(), true);
    EXPECT_EQ(stmt->row().get<std::int64_t>(0), 5);
  }
  EXPECT_EQ(db.cached_statement_count(), 0u);
  EXPECT_FALSE(db.is_cached("SELECT ?1 + ?2"));
  // Uncached preparing applies the same single-statement rule as prepare.
  EXPECT_EQ(db.prepare_uncached("SELECT 1; SELECT 2").error().message(),
            "database error in : Multiple statements provided");
}

// Memory that runs out at any allocation of a prepare throws std::bad_alloc
// and leaves the cache sound: the statement is either cached once or
// finalised once, and the connection prepares, runs and closes as before.
TEST(StatementCacheTest, MemoryRunningOutWhilePreparingLeavesTheCacheSound) {
  // The allocation hooks are unavailable when sanitizers supply operator new, and the test then
  // skips rather than passing without testing anything.
  if (!testing_allocation::supported()) GTEST_SKIP() << "operator new is the sanitizers' here";
  // Fails allocation 1, then 2, and so on, until a prepare completes without reaching the injected
  // failure; that run ends the loop, so each allocation the prepare makes gets failed once.
  for (std::size_t n = 1;; ++n) {
    Connection db = open_memory();
    testing_allocation::fail_allocation(n);
    bool threw = false;
    // The result is discarded; only whether bad_alloc escapes matters.
    try {
      (void)db.prepare("SELECT 40 + 2");
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    // Reports whether the armed failure was reached and disarms it, so the checks below allocate
    // normally.
    const bool failed = testing_allocation::failed_and_disarm();
    // An injected failure must surface as a bad_alloc, and no bad_alloc may escape unless a
    // failure was injected.
    EXPECT_EQ(threw, failed) << "allocation " << n;
    // Running the same SQL again shows that whatever the failed prepare left in the cache is still
    // usable, and that at most one statement for it exists.
    EXPECT_EQ(db.query_value<std::int64_t>("SELECT 40 + 2"), 42) << "allocation " << n;
    EXPECT_LE(db.cached_statement_count(), 1u);
    if (!failed) break;
  }
}

// --- transact -------------------------------------------------------------------------

class TransactTest : public TempDirTest {
 protected:
  // Each test starts with a file database holding row (1, 'a'); a file is needed so that a second
  // connection from connect() sees committed data.
  void SetUp() override {
    TempDirTest::SetUp();
    db_ = connect();
    exec(*db_, "CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a')");
  }
  void TearDown() override {
    // The connection is closed first so that no open handle outlasts the base TearDown.
    db_.reset();
    TempDirTest::TearDown();
  }

  // Wrapped in an optional so the connection can be created in SetUp, after the temp directory
  // exists, and closed in TearDown.
  std::optional<Connection> db_;
};

TEST_F(TransactTest, SuccessfulBodyCommitsAndReturnsItsValue) {
  Result<int> result = transact(*db_, [](Connection& db) -> Result<int> {
    TARNU_TRY(db.execute("INSERT INTO t VALUES (2, 'b')"));
    TARNU_TRY(db.execute("UPDATE t SET v = 'z' WHERE x = 1"));
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_FALSE(db_->in_transaction());
  // A separate connection sees both changes, which shows they were committed and were not only
  // visible inside the transaction.
  Connection other = connect();
  EXPECT_EQ(rows_of(other), (std::vector<std::string>{"1:z", "2:b"}));

  // A body without a value commits the same way.
  Status status = transact(*db_, [](Connection& db) -> Status {
    TARNU_TRY(db.execute("DELETE FROM t WHERE x = ?1", std::int64_t{1}));
    return ok();
  });
  EXPECT_TRUE(status.has_value());
  // other is read again after the second commit, so it sees the deletion.
  EXPECT_EQ(rows_of(other), (std::vector<std::string>{"2:b"}));
}

TEST_F(TransactTest, FailingBodyLeavesNothingAndItsErrorIsReturned) {
  Result<int> result = transact(*db_, [](Connection& db) -> Result<int> {
    TARNU_TRY(db.execute("INSERT INTO t VALUES (2, 'b')"));
    TARNU_TRY(db.execute("UPDATE t SET v = 'z' WHERE x = 1"));
    // Both writes succeeded before the error, so only a rollback explains the unchanged table
    // checked below.
    return std::unexpected(TarnuError::not_found("episode 7"));
  });
  ASSERT_FALSE(result.has_value());
  // The body's error comes back unchanged, compared as a value with the same not_found error.
  EXPECT_EQ(result.error(), TarnuError::not_found("episode 7"));
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_EQ(rows_of(*db_), (std::vector<std::string>{"1:a"}));
}

// OR ROLLBACK makes SQLite end the transaction itself before the body
// returns; the caller must still see the body's error, not a complaint from a
// second ROLLBACK.
TEST_F(TransactTest, BodyErrorAfterSqliteRolledBackItself) {
  Status status = transact(*db_, [](Connection& db) -> Status {
    TARNU_TRY(db.execute("INSERT INTO t VALUES (2, 'b')"));
    // Row x = 1 already exists, so this insert breaks the primary key, and OR ROLLBACK also undoes
    // the earlier insert of row 2.
    TARNU_TRY(db.execute("INSERT OR ROLLBACK INTO t VALUES (1, 'again')"));
    return ok();
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "database error in : UNIQUE constraint failed: t.x");
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_EQ(rows_of(*db_), (std::vector<std::string>{"1:a"}));
}

// A deferred foreign key is checked only at COMMIT, which then fails and
// leaves the transaction open; transact must roll it back and name "commit".
TEST_F(TransactTest, FailedCommitIsRolledBackAndNamed) {
  exec(*db_, "PRAGMA foreign_keys = ON; "
             "CREATE TABLE child(p INTEGER REFERENCES t(x) DEFERRABLE INITIALLY DEFERRED)");
  bool body_ran = false;
  Status status = transact(*db_, [&body_ran](Connection& db) -> Status {
    body_ran = true;
    TARNU_TRY(db.execute("UPDATE t SET v = 'z'"));
    // 99 has no parent in t, but the deferred check lets this insert succeed until COMMIT.
    TARNU_TRY(db.execute("INSERT INTO child VALUES (99)"));
    return ok();
  });
  EXPECT_TRUE(body_ran);
  ASSERT_FALSE(status.has_value());
  // Compared as a value: the context is "commit" and the text is SQLite's constraint message.
  EXPECT_EQ(status.error(), TarnuError::database("commit", "FOREIGN KEY constraint failed"));
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_EQ(rows_of(*db_), (std::vector<std::string>{"1:a"}));
  // The child row is gone too, so the rollback covered the whole body and not only the failed
  // commit.
  EXPECT_EQ(db_->query_value<std::int64_t>("SELECT count(*) FROM child"), 0);
}

// An exception from the body (std::bad_alloc from any string or vector) must
// not leave the transaction open and the write lock held.
TEST_F(TransactTest, ThrowingBodyIsRolledBack) {
  // The body declares Status but leaves by throwing after a successful insert; EXPECT_THROW checks
  // that the exception reaches the caller.
  EXPECT_THROW((void)transact(*db_,
                              [](Connection& db) -> Status {
                                TARNU_TRY(db.execute("INSERT INTO t VALUES (2, 'b')"));
                                throw std::bad_alloc();
                              }),
               std::bad_alloc);
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_EQ(rows_of(*db_), (std::vector<std::string>{"1:a"}));
  // The next transaction starts normally, and another connection can write.
  Status status = transact(*db_, [](Connection& db) -> Status {
    TARNU_TRY(db.execute("INSERT INTO t VALUES (3, 'c')"));
    return ok();
  });
  EXPECT_TRUE(status.has_value()) << status.error().message();
  Connection other = connect();
  // This write from a second connection would fail if the first connection still held the write
  // lock.
  exec(other, "INSERT INTO t VALUES (4, 'd')");
  EXPECT_EQ(rows_of(other), (std::vector<std::string>{"1:a", "3:c", "4:d"}));
}

// Waits out the 5 s busy timeout.
TEST_F(TransactTest, BeginFailsWhileAnotherConnectionHoldsTheWriteLock) {
  // BEGIN IMMEDIATE takes the write lock at once, and other keeps it for the rest of the test.
  Connection other = connect();
  exec(other, "BEGIN IMMEDIATE");
  bool body_ran = false;
  Status status = transact(*db_, [&body_ran](Connection&) -> Status {
    body_ran = true;
    return ok();
  });
  // The body never runs, so the failure comes from starting the transaction.
  EXPECT_FALSE(body_ran);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().message().starts_with("database error in : ")) << status.error().message();
  // The context is empty: this error carries no operation name, unlike the failed commit above.
  EXPECT_EQ(status.error(), TarnuError::database("", "database is locked"));
  EXPECT_TRUE(is_lock_timeout(status.error()));
  EXPECT_FALSE(db_->in_transaction());
}

TEST(LockTimeoutTest, OnlyTheBusyReportIsALockTimeout) {
  // Only a database error with the exact busy text counts, whatever its context.
  EXPECT_TRUE(is_lock_timeout(TarnuError::database("commit", "database is locked")));
  // A similar text, another database message, or the busy text in a different error kind does not
  // count.
  EXPECT_FALSE(is_lock_timeout(TarnuError::database("", "database table is locked")));
  EXPECT_FALSE(is_lock_timeout(TarnuError::database("", "disk I/O error")));
  EXPECT_FALSE(is_lock_timeout(TarnuError::invalid_input("database is locked")));
}


// --- SQL functions ------------------------------------------------------------------

// The display text of a failure, or "(succeeded)".
template <class T>
std::string failure_of(const Result<T>& result) {
  // Turns a Result into text so that failures compare with EXPECT_EQ and successes show as a fixed
  // marker.
  return result.has_value() ? std::string("(succeeded)") : result.error().message();
}

// A function that records the integers it is called with.
struct Recorder {
  // Shared so that the recorded values outlive the Recorder and can be watched through a weak_ptr
  // once the connection holds the only owner.
  std::shared_ptr<std::vector<std::int64_t>> seen = std::make_shared<std::vector<std::int64_t>>();
  SqlFunction body() const {
    // The capture copies the shared_ptr, so the vector lives as long as the function body does.
    return [seen = seen](const FunctionArguments& args) {
      // Every argument is read as an int64 and appended in call order.
      for (int i = 0; i < args.size(); ++i) seen->push_back(args.int64(i));
      return ok();
    };
  }
};

// Callable from statements and TEMP triggers, whose text the engine writes;
// not from the file's own schema, which may come from anywhere.
TEST(SqlFunctionTest, RunsFromStatementsAndTempTriggersButNotFromTheFileSchema) {
  Connection db = open_memory();
  Recorder recorder;
  // In SQLite's convention, -1 as the argument count registers the function for any number of
  // arguments.
  ASSERT_TRUE(db.create_function("note", -1, recorder.body()).has_value());
  exec(db, "SELECT note(1, 2)");
  exec(db,
       "CREATE TABLE t (x INTEGER);"
       "CREATE TEMP TRIGGER t_note AFTER INSERT ON main.t BEGIN SELECT note(new.x); END;");
  // Fires the temp trigger, which passes new.x = 7.
  exec(db, "INSERT INTO t VALUES (7)");
  EXPECT_EQ(*recorder.seen, (std::vector<std::int64_t>{1, 2, 7}));

  // This trigger belongs to the main schema stored in the file, and calling note from it fails the
  // whole insert.
  exec(db, "CREATE TRIGGER t_note_too AFTER INSERT ON t BEGIN SELECT note(-1); END;");
  EXPECT_EQ(failure_of(db.execute("INSERT INTO t VALUES (8)")), "database error in : unsafe use of note()");
  exec(db, "DROP TRIGGER t_note_too; CREATE VIEW v AS SELECT note(-2);");
  EXPECT_EQ(failure_of(db.query_value<std::int64_t>("SELECT count(*) FROM v")),
            "database error in : unsafe use of note()");
  // Neither -1 nor -2 was recorded, so the body never ran for the refused calls.
  EXPECT_EQ(*recorder.seen, (std::vector<std::int64_t>{1, 2, 7}));
}

TEST(SqlFunctionTest, AFailingBodyFailsTheStatementWithItsMessage) {
  Connection db = open_memory();
  // The body's Status error becomes the statement's error, and its invalid-input text follows the
  // database prefix.
  ASSERT_TRUE(db.create_function("refuse", 1, [](const FunctionArguments&) -> Status {
                  return std::unexpected(TarnuError::invalid_input("no thanks"));
                }).has_value());
  EXPECT_EQ(failure_of(db.execute("SELECT refuse(1)")), "database error in : invalid input: no thanks");
}

// The connection owns the body: it goes when the function is registered
// again or the connection closes, and not before.
TEST(SqlFunctionTest, TheConnectionOwnsTheBody) {
  Recorder first;
  Recorder second;
  // The weak_ptrs observe the vectors without keeping them alive.
  std::weak_ptr<std::vector<std::int64_t>> first_seen = first.seen;
  std::weak_ptr<std::vector<std::int64_t>> second_seen = second.seen;
  {
    Connection db = open_memory();
    ASSERT_TRUE(db.create_function("note", 1, first.body()).has_value());
    // Resetting the Recorder leaves the registered body as the only owner of the first vector.
    first = {};
    EXPECT_FALSE(first_seen.expired());
    // Registering the same name and argument count replaces the body, which releases the first
    // vector.
    ASSERT_TRUE(db.create_function("note", 1, second.body()).has_value());
    EXPECT_TRUE(first_seen.expired());
    second = {};
    // Ownership moves with the connection, so the body still runs through moved.
    Connection moved = std::move(db);
    exec(moved, "SELECT note(3)");
    EXPECT_EQ(second_seen.lock()->back(), 3);
  }
  // Leaving the block closes the connection, which frees the last owner of the second vector.
  EXPECT_TRUE(second_seen.expired());
}

// --- Online backup --------------------------------------------------------------------

// (the source's passphrase, the destination's; empty: plain) and the failure
// expected, if any.
struct BackupCase {
  // Used as the test's name suffix, so it must be a valid gtest name.
  const char* name;
  std::string_view source_key;
  std::string_view destination_key;
  // Expected error text after the prefix, or empty when the copy must succeed.
  std::string_view failure;
};

void PrintTo(const BackupCase& c, std::ostream* os) { *os << c.name; }

class BackupTest : public TempDirTest, public testing::WithParamInterface<BackupCase> {
 protected:
  // Opens a file under the temp directory and applies the key right after opening, but only when
  // the key is non-empty.
  Connection keyed(std::string_view name, std::string_view key) {
    Connection db = connect(name);
    if (!key.empty()) {
      EXPECT_TRUE(db.key(key).has_value());
    }
    return db;
  }
};

TEST_P(BackupTest, CopiesEveryPageUnderTheDestinationsKeyOrRefusesAMix) {
  const BackupCase& c = GetParam();
  Connection source = keyed("source.db", c.source_key);
  // The source uses WAL journaling, and the copy must still hold both rows.
  ASSERT_TRUE(source.execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE t(x TEXT); "
                                   "INSERT INTO t VALUES ('one'), ('two');")
                  .has_value());
  Connection destination = keyed("copy.db", c.destination_key);
  const Status copied = source.backup_to(destination);
  if (!c.failure.empty()) {
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().message(), "database error in : " + std::string(c.failure));
    // A refused backup leaves the destination file at zero bytes.
    EXPECT_EQ(fs::file_size(path("copy.db")), 0u);
    return;
  }
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  // A fresh connection: the copy reads under its own key, and only under it.
  Connection reopened = keyed("copy.db", c.destination_key);
  EXPECT_EQ(reopened.query_value<std::int64_t>("SELECT count(*) FROM t").value_or(-1), 2);
  Connection plain = connect("copy.db");
  // A keyless connection can read the copy only when no destination key was used.
  EXPECT_EQ(plain.query_value<std::int64_t>("SELECT count(*) FROM t").has_value(), c.destination_key.empty());
}

// The last argument names each instance by BackupCase::name rather than by its index.
INSTANTIATE_TEST_SUITE_P(
    Db, BackupTest,
    testing::Values(BackupCase{"Plain", "", "", ""}, BackupCase{"SameKey", "k1", "k1", ""},
                    BackupCase{"OtherKey", "k1", "k2", ""},
                    BackupCase{"PlainIntoEncrypted", "", "k2", "backup is not supported with encrypted databases"},
                    BackupCase{"EncryptedIntoPlain", "k1", "", "backup is not supported with encrypted databases"}),
    [](const testing::TestParamInfo<BackupCase>& info) { return std::string(info.param.name); });

TEST_F(TempDirTest, BackupOfAConnectionIntoItselfIsRefused) {
  Connection db = connect();
  // Passing one connection as both source and destination is rejected with SQLite's message.
  const Status copied = db.backup_to(db);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message(), "database error in : source and destination must be distinct");
}

TEST_F(TempDirTest, FilenameIsTheResolvedFileOrEmptyInMemory) {
  // The name is compared with the resolved temp path, because the connection reports the resolved
  // file.
  EXPECT_EQ(fs::path(connect("a.db").filename()), fs::weakly_canonical(path("a.db")));
  Result<Connection> in_memory = Connection::open(":memory:");
  ASSERT_TRUE(in_memory.has_value());
  // An in-memory database has no file, so filename is the empty text.
  EXPECT_EQ(in_memory->filename(), "");
}

}  // namespace
}  // namespace tarnu
