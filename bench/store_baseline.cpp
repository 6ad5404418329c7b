// The plain-C floor of storing conversation turns: the statements the engine
// runs for one stored episode without an embedding or a preceding turn, run
// directly through the SQLite C API on the same SQLCipher build, one
// immediate transaction per turn. bench/bench_store.py runs it beside
// Tarnu.store_episode and prints the two rates with their ratio.
//
// Usage: tarnu_bench_store_baseline TURNS_FILE DATABASE
//        tarnu_bench_store_baseline --version   (the SQLite version it links)
//
// TURNS_FILE holds one turn per line, four fields separated by tabs: role,
// session id, timestamp, content (no tab or newline inside a field).
// DATABASE must not exist yet; it is created as the engine creates a memory
// (open_db: the settings and the whole creation script), which is set-up and
// not timed. The floor then opens its own connection the way the engine does
// (same open flags, extended result codes, a 5000 ms busy timeout, WAL,
// foreign keys on, synchronous NORMAL) and stores every turn of the file:
//
//   BEGIN IMMEDIATE
//   INSERT INTO episodes (...) VALUES (?1, ?2, ?3, ?4, ?5)   -- its trigger fills the full-text index
//   INSERT OR IGNORE INTO node_strengths (...) VALUES (?1, ?2, 0.5, 1.0, 1, ?3)
//   COMMIT
//
// with ?5 the context JSON of the default context (what every turn stored
// from Python carries, written once here) and the strength stamped with the
// clock read per turn. All four statements are prepared once, persistent,
// and reset after each use; texts are bound without a copy. Only that loop is
// timed. Afterwards the counts of episodes, strength rows and full-text
// entries are checked against the number of turns.
//
// Prints one line: "turns=N seconds=S rate=R" (R turns per second).
#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.hpp"
#include "engine/src/db.hpp"
#include "engine/src/schema.hpp"
#include "engine/src/types.hpp"

namespace {

using tarnu::bench::fail;

struct Turn {
  std::string role;
  std::string session_id;
  std::int64_t timestamp = 0;
  std::string content;
};

std::vector<Turn> read_turns(const std::string& path) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path);
  std::vector<Turn> turns;
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    for (std::size_t tab; fields.size() < 3 && (tab = rest.find('\t')) != std::string_view::npos;) {
      fields.push_back(rest.substr(0, tab));
      rest.remove_prefix(tab + 1);
    }
    fields.push_back(rest);
    Turn turn;
    bool well_formed = fields.size() == 4;
    if (well_formed) {
      const char* end = fields[2].data() + fields[2].size();
      const std::from_chars_result parsed = std::from_chars(fields[2].data(), end, turn.timestamp);
      well_formed = parsed.ec == std::errc() && parsed.ptr == end;
    }
    if (!well_formed) fail(path + ":" + std::to_string(number) + ": expected role, session, timestamp, content");
    turn.role = fields[0];
    turn.session_id = fields[1];
    turn.content = fields[3];
    turns.push_back(std::move(turn));
  }
  return turns;
}

// --- The floor's own connection ---------------------------------------------------------

[[noreturn]] void fail_sql(sqlite3* db, const char* what) { fail(std::string(what) + ": " + sqlite3_errmsg(db)); }

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail_sql(db, sql);
}

sqlite3_stmt* prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK) {
    fail_sql(db, "prepare");
  }
  return stmt;
}

// Steps a statement that returns no row and resets it.
void run(sqlite3* db, sqlite3_stmt* stmt, const char* what) {
  if (sqlite3_step(stmt) != SQLITE_DONE) fail_sql(db, what);
  sqlite3_reset(stmt);
}

void bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
    fail_sql(db, "bind");
  }
}

void bind_int64(sqlite3* db, sqlite3_stmt* stmt, int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt, index, value) != SQLITE_OK) fail_sql(db, "bind");
}

std::int64_t count(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = prepare(db, sql);
  if (sqlite3_step(stmt) != SQLITE_ROW) fail_sql(db, sql);
  const std::int64_t value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return value;
}

// Stores every turn, one immediate transaction each; returns the seconds the
// loop took.
double store_all(sqlite3* db, const std::vector<Turn>& turns, std::string_view context_json) {
  sqlite3_stmt* begin = prepare(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* commit = prepare(db, "COMMIT");
  sqlite3_stmt* insert_episode = prepare(
      db, "INSERT INTO episodes (content, role, session_id, timestamp, context_json) VALUES (?1, ?2, ?3, ?4, ?5)");
  sqlite3_stmt* insert_strength = prepare(
      db,
      "INSERT OR IGNORE INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, "
      "access_count, last_accessed) VALUES (?1, ?2, 0.5, 1.0, 1, ?3)");
  // Every turn binds the same context and node kind.
  bind_text(db, insert_episode, 5, context_json);
  bind_text(db, insert_strength, 1, "episode");

  const auto start = std::chrono::steady_clock::now();
  for (const Turn& turn : turns) {
    run(db, begin, "BEGIN IMMEDIATE");
    bind_text(db, insert_episode, 1, turn.content);
    bind_text(db, insert_episode, 2, turn.role);
    bind_text(db, insert_episode, 3, turn.session_id);
    bind_int64(db, insert_episode, 4, turn.timestamp);
    run(db, insert_episode, "insert episode");
    bind_int64(db, insert_strength, 2, sqlite3_last_insert_rowid(db));
    bind_int64(db, insert_strength, 3, static_cast<std::int64_t>(std::time(nullptr)));
    run(db, insert_strength, "insert strength");
    run(db, commit, "COMMIT");
  }
  const auto end = std::chrono::steady_clock::now();

  for (sqlite3_stmt* stmt : {begin, commit, insert_episode, insert_strength}) sqlite3_finalize(stmt);
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s\n", sqlite3_libversion());
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TURNS_FILE DATABASE\n", argv[0]);
    return 2;
  }
  const std::vector<Turn> turns = read_turns(argv[1]);
  const std::string path = argv[2];
  if (std::filesystem::exists(path)) fail(path + " exists already; the floor stores into a new database");

  // The file as the engine creates it.
  {
    tarnu::Result<tarnu::Connection> created = tarnu::open_db(path);
    if (!created.has_value()) fail("open_db: " + created.error().message());
  }
  const tarnu::Result<std::string> context_json = tarnu::to_json(tarnu::EpisodeContext{});
  if (!context_json.has_value()) fail("to_json: " + context_json.error().message());

  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &db,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                     nullptr);
  if (opened != SQLITE_OK) fail_sql(db, "sqlite3_open_v2");
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  exec(db, "PRAGMA journal_mode = WAL;");
  exec(db, "PRAGMA foreign_keys = ON;");
  exec(db, "PRAGMA synchronous = NORMAL;");

  const double seconds = store_all(db, turns, *context_json);

  const auto expected = static_cast<std::int64_t>(turns.size());
  const std::int64_t episodes = count(db, "SELECT count(*) FROM episodes");
  const std::int64_t strengths = count(db, "SELECT count(*) FROM node_strengths WHERE node_type = 'episode'");
  const std::int64_t indexed = count(db, "SELECT count(*) FROM episodes_fts_docsize");
  if (episodes != expected || strengths != expected || indexed != expected) {
    fail("stored " + std::to_string(episodes) + " episodes, " + std::to_string(strengths) + " strength rows, " +
         std::to_string(indexed) + " full-text rows for " + std::to_string(expected) + " turns");
  }
  sqlite3_close_v2(db);

  std::printf("turns=%zu seconds=%.6f rate=%.1f\n", turns.size(), seconds,
              seconds > 0 ? static_cast<double>(turns.size()) / seconds : 0.0);
  return 0;
}
