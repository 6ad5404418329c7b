#include "engine/src/db.hpp"

#include <string.h>

// The library is built with its codec (SQLCipher); its header declares the
// key functions only when told so.
#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlite3.h>

#include <chrono>
#include <iterator>
#include <list>
#include <string>
#include <thread>
#include <unordered_map>

namespace tarnu {
namespace {

std::string_view type_name(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// SQL and paths cross into SQLite as C strings, where a NUL would silently
// cut them short; refuse them instead.
Status check_no_nul(std::string_view text) {
  if (auto at = text.find('\0'); at != std::string_view::npos) {
    return std::unexpected(
        TarnuError::database("", "nul byte found in provided data at position: " + std::to_string(at)));
  }
  return ok();
}

const char* end_of(std::string_view text) { return text.data() + text.size(); }

}  // namespace

TarnuError sqlite_error(sqlite3* db, int rc) {
  if (db != nullptr) return TarnuError::database("", sqlite3_errmsg(db));
  return TarnuError::database("", "Error code " + std::to_string(rc) + ": " + sqlite3_errstr(rc));
}

bool is_lock_timeout(const TarnuError& error) {
  return error.kind() == TarnuError::Kind::kDatabase && error.detail() == sqlite3_errstr(SQLITE_BUSY);
}

// --- StatementCache -----------------------------------------------------------

// One prepared statement of the cache with the text it is keyed by. Entries
// live in one list, most recently used first, whether idle or checked out, so
// a statement going back costs no allocation and no key string.
struct CachedStatement {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool checked_out = false;
  // The entry's own place in the cache's list, for moving it to the front.
  std::list<CachedStatement>::iterator position;
};

// The prepared statements of one connection, keyed by their SQL text, at most
// kStatementCacheCapacity of them; preparing one more evicts the least recently
// used idle one. An entry is checked out while a Statement uses it, so two
// users of the same SQL (a read loop that runs a nested lookup) each get
// their own.
class StatementCache {
 public:
  using Entries = std::list<CachedStatement>;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  // An idle entry for `sql`, now checked out, or null.
  CachedStatement* take(std::string_view sql) {
    auto [first, last] = index_.equal_range(sql);
    for (auto it = first; it != last; ++it) {
      Entries::iterator entry = it->second;
      if (entry->checked_out) continue;
      entry->checked_out = true;
      entries_.splice(entries_.begin(), entries_, entry);
      return &*entry;
    }
    return nullptr;
  }

  // Adds a freshly prepared statement, checked out, evicting the least
  // recently used idle entry when the cache is full. If memory runs out
  // (std::bad_alloc), the statement is not added and stays the caller's to
  // finalise: an entry left behind would finalise it a second time.
  CachedStatement* add(std::string_view sql, sqlite3_stmt* stmt) {
    if (entries_.size() >= kStatementCacheCapacity) evict_one();
    entries_.push_front(CachedStatement{std::string(sql), stmt, true, {}});
    entries_.front().position = entries_.begin();
    try {
      index_.emplace(std::string_view(entries_.front().sql), entries_.begin());
    } catch (...) {
      entries_.pop_front();
      throw;
    }
    return &entries_.front();
  }

  // Takes back a checked-out entry: reset, bindings cleared, most recent.
  void give_back(CachedStatement* entry) noexcept {
    sqlite3_reset(entry->stmt);
    sqlite3_clear_bindings(entry->stmt);
    entry->checked_out = false;
    entries_.splice(entries_.begin(), entries_, entry->position);
  }

  void clear() noexcept {
    for (CachedStatement& entry : entries_) sqlite3_finalize(entry.stmt);
    index_.clear();
    entries_.clear();
  }

  std::size_t size() const { return entries_.size(); }
  bool contains(std::string_view sql) const { return index_.contains(sql); }

 private:
  // Finalises the least recently used idle entry, if any. When every entry
  // is checked out the cache grows past its bound until they come back.
  void evict_one() {
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
      if (entry->checked_out) continue;
      auto [first, last] = index_.equal_range(std::string_view(entry->sql));
      for (auto it = first; it != last; ++it) {
        if (&*it->second == &*entry) {
          index_.erase(it);
          break;
        }
      }
      sqlite3_finalize(entry->stmt);
      entries_.erase(std::next(entry).base());
      return;
    }
  }

  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  Entries entries_;
  // Keys are views of the entries' own texts.
  std::unordered_multimap<std::string_view, Entries::iterator, Hash, std::equal_to<>> index_;
};

// --- Row ----------------------------------------------------------------------

ColumnType Row::type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::kInteger;
    case SQLITE_FLOAT: return ColumnType::kReal;
    case SQLITE_TEXT: return ColumnType::kText;
    case SQLITE_BLOB: return ColumnType::kBlob;
    default: return ColumnType::kNull;
  }
}

int Row::column_count() const { return sqlite3_column_count(stmt_); }
std::int64_t Row::int64(int index) const { return sqlite3_column_int64(stmt_, index); }
double Row::real(int index) const { return sqlite3_column_double(stmt_, index); }

std::string_view Row::text(int index) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return data == nullptr ? std::string_view() : std::string_view(data, static_cast<std::size_t>(size));
}

BlobView Row::blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return data == nullptr ? BlobView() : BlobView(data, static_cast<std::size_t>(size));
}

TarnuError Row::type_error(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return TarnuError::database("", "Invalid column type " + std::string(type_name(sqlite3_column_type(stmt_, index))) +
                                     " at index: " + std::to_string(index) +
                                     ", name: " + (name == nullptr ? "" : name));
}

TarnuError Row::range_error(std::int64_t value, int index) const {
  return TarnuError::database("", "Integer " + std::to_string(value) + " out of range at index " + std::to_string(index));
}

// --- FunctionArguments ----------------------------------------------------------

ColumnType FunctionArguments::type(int index) const {
  switch (sqlite3_value_type(values_[index])) {
    case SQLITE_INTEGER: return ColumnType::kInteger;
    case SQLITE_FLOAT: return ColumnType::kReal;
    case SQLITE_TEXT: return ColumnType::kText;
    case SQLITE_BLOB: return ColumnType::kBlob;
    default: return ColumnType::kNull;
  }
}

std::int64_t FunctionArguments::int64(int index) const { return sqlite3_value_int64(values_[index]); }

namespace {

// The C entry point of every registered function: runs the body the
// connection holds for it. Nothing may unwind into the library, so an
// exception (an allocation failing) becomes the call's out-of-memory error.
void call_sql_function(sqlite3_context* context, int count, sqlite3_value** values) {
  auto* body = static_cast<SqlFunction*>(sqlite3_user_data(context));
  try {
    const Status status = (*body)(FunctionArguments(count, values));
    if (!status.has_value()) {
      const std::string message = status.error().message();
      sqlite3_result_error(context, message.c_str(), static_cast<int>(message.size()));
    }
  } catch (...) {
    sqlite3_result_error_nomem(context);
  }
}

void destroy_sql_function(void* body) { delete static_cast<SqlFunction*>(body); }

}  // namespace

// --- Statement ----------------------------------------------------------------

Statement::Statement(sqlite3* db, StatementCache* cache, CachedStatement* entry)
    : db_(db), stmt_(entry->stmt), cache_(cache), entry_(entry) {}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::exchange(other.cache_, nullptr);
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  if (entry_ != nullptr) {
    cache_->give_back(entry_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_ = nullptr;
  entry_ = nullptr;
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db_, rc));
}

Result<int> Statement::run() {
  for (;;) {
    TARNU_ASSIGN_OR_RETURN(bool has_row, step());
    if (!has_row) break;
  }
  return sqlite3_changes(db_);
}

void Statement::reset() noexcept {
  // The code returned repeats the last step's failure, already reported.
  (void)sqlite3_reset(stmt_);
}

Status Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return ok();
}

Status Statement::bind_double(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return ok();
}

Status Statement::bind_text(int index, std::string_view value) {
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return ok();
}

Status Statement::bind_blob(int index, BlobView value) {
  // A zero-length blob still binds as a BLOB, not as NULL.
  static constexpr std::uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  const int rc = sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return ok();
}

Status Statement::bind_pointer(int index, void* pointer, const char* type) {
  const int rc = sqlite3_bind_pointer(stmt_, index, pointer, type, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return ok();
}

Status Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return ok();
}

// --- Connection ---------------------------------------------------------------

const int Connection::kDefaultOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

Result<Connection> Connection::open(std::string_view path, int flags) {
  TARNU_TRY(check_no_nul(path));
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(std::string(path).c_str(), &raw, flags, nullptr);
  // Own the handle before looking at the result: a failed open may still
  // allocate one, and it must be closed either way.
  Connection conn(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return conn;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  if (cache_) cache_->clear();
  cache_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Status Connection::execute_batch(std::string_view sql) {
  TARNU_TRY(check_no_nul(sql));
  const char* tail = sql.data();
  const char* const end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &tail);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
    if (raw == nullptr) continue;  // only white space or a comment was left
    Statement stmt(db_, raw);
    TARNU_TRY(stmt.run());
  }
  return ok();
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (CachedStatement* cached = cache_->take(sql)) return Statement(db_, cache_.get(), cached);
  sqlite3_stmt* raw = nullptr;
  TARNU_ASSIGN_OR_RETURN(Statement stmt, prepare_raw(sql, true, raw));
  CachedStatement* entry = cache_->add(sql, raw);
  stmt.stmt_ = nullptr;  // the cache owns the handle now
  return Statement(db_, cache_.get(), entry);
}

Result<Statement> Connection::prepare_uncached(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  return prepare_raw(sql, false, raw);
}

// Prepares exactly one statement into an owned Statement; `raw` is its handle.
Result<Statement> Connection::prepare_raw(std::string_view sql, bool persistent, sqlite3_stmt*& raw) {
  TARNU_TRY(check_no_nul(sql));
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    persistent ? SQLITE_PREPARE_PERSISTENT : 0, &raw, &tail);
  Statement stmt(db_, raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  if (raw == nullptr) return std::unexpected(sqlite_error(nullptr, SQLITE_MISUSE));  // empty SQL
  if (std::string_view(tail, end_of(sql)).find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    return std::unexpected(TarnuError::database("", "Multiple statements provided"));
  }
  return stmt;
}

Status Connection::create_function(std::string_view name, int arity, SqlFunction body) {
  TARNU_TRY(check_no_nul(name));
  // The library takes the body over at once: it destroys it when the
  // function is replaced or the connection closes, and also when
  // registering fails.
  const int rc = sqlite3_create_function_v2(db_, std::string(name).c_str(), arity, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                            new SqlFunction(std::move(body)), call_sql_function, nullptr, nullptr,
                                            destroy_sql_function);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return ok();
}

std::size_t Connection::cached_statement_count() const { return cache_->size(); }
bool Connection::is_cached(std::string_view sql) const { return cache_->contains(sql); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

namespace {

// `PRAGMA name='value'` with the value as an SQL string literal: every single
// quote doubled, so no key can end the literal early. Pragmas take no bound
// parameters, so this is the only way to pass a key in as SQL. Run with
// execute_batch, never prepared: a cached statement would keep the key's
// text alive for the life of the connection.
std::string key_pragma(std::string_view name, std::string_view key) {
  std::string sql = "PRAGMA ";
  sql.append(name).append("='");
  for (char c : key) {
    sql.push_back(c);
    if (c == '\'') sql.push_back('\'');
  }
  sql.push_back('\'');
  return sql;
}

}  // namespace

Status Connection::key(std::string_view passphrase) {
  std::string sql = key_pragma("key", passphrase);
  const Status done = execute_batch(sql);
  explicit_bzero(sql.data(), sql.size());
  return done;
}

Status Connection::rekey(std::string_view passphrase) {
  std::string sql = key_pragma("rekey", passphrase);
  const Status done = execute_batch(sql);
  explicit_bzero(sql.data(), sql.size());
  return done;
}

std::string Connection::filename() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name != nullptr ? std::string(name) : std::string();
}

Status Connection::backup_to(Connection& destination) {
  sqlite3_backup* backup = sqlite3_backup_init(destination.db_, "main", db_, "main");
  if (backup == nullptr) return std::unexpected(sqlite_error(destination.db_, sqlite3_errcode(destination.db_)));
  // One step of every page holds the source's read transaction from the
  // first page to the last, so no commit elsewhere can restart the copy or
  // mix two states into it. A lock the step could not take (another
  // connection recovering the WAL, say) is waited for, up to the busy
  // timeout, as any statement would.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  int rc = sqlite3_backup_step(backup, -1);
  while ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rc = sqlite3_backup_step(backup, -1);
  }
  // finish releases the locks and rolls back an unfinished destination
  // transaction; it reports a failed step with the message on the
  // destination, all but a lock never taken, which it does not count.
  const int finished = sqlite3_backup_finish(backup);
  if (finished != SQLITE_OK) return std::unexpected(sqlite_error(destination.db_, finished));
  if (rc != SQLITE_DONE) return std::unexpected(TarnuError::database("", sqlite3_errstr(rc)));
  return ok();
}

void Connection::rollback_quietly() noexcept {
  if (db_ != nullptr && in_transaction()) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace tarnu
