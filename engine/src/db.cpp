#include "engine/src/db.hpp"

#include <sqlite3.h>

#include <string>
#include <unordered_map>

namespace tarnu {
namespace {

// How long a writer waits for another connection's lock before failing.
constexpr int kBusyTimeoutMs = 5000;
// Idle prepared statements kept per connection; beyond this, statements that
// come back are finalised. A query runs a few dozen distinct statements.
constexpr std::size_t kMaxCachedStatements = 256;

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

// --- StatementCache -----------------------------------------------------------

// Idle prepared statements of one connection, keyed by their SQL text. A
// statement is removed while checked out, so two users of the same SQL (a
// read loop that runs a nested lookup) each get their own.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  sqlite3_stmt* take(std::string_view sql) {
    auto it = idle_.find(sql);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    sqlite3_stmt* stmt = it->second.back();
    it->second.pop_back();
    --size_;
    return stmt;
  }

  void give_back(sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (size_ >= kMaxCachedStatements) {
      sqlite3_finalize(stmt);
      return;
    }
    idle_[std::string(sqlite3_sql(stmt))].push_back(stmt);
    ++size_;
  }

  void clear() {
    for (auto& [sql, stmts] : idle_) {
      for (sqlite3_stmt* stmt : stmts) sqlite3_finalize(stmt);
    }
    idle_.clear();
    size_ = 0;
  }

 private:
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  sqlite3* db_;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, Hash, std::equal_to<>> idle_;
  std::size_t size_ = 0;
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

// --- Statement ----------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      home_(std::exchange(other.home_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::exchange(other.home_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  if (home_ != nullptr) {
    home_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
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

Status Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return ok();
}

// --- Connection ---------------------------------------------------------------

const int Connection::kDefaultOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>(db)) {}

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
    Statement stmt(db_, raw, nullptr);
    TARNU_TRY(stmt.run());
  }
  return ok();
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (sqlite3_stmt* cached = cache_->take(sql)) return Statement(db_, cached, cache_.get());
  TARNU_TRY(check_no_nul(sql));
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &raw, &tail);
  Statement stmt(db_, raw, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  if (raw == nullptr) return std::unexpected(sqlite_error(nullptr, SQLITE_MISUSE));  // empty SQL
  if (std::string_view(tail, end_of(sql)).find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    return std::unexpected(TarnuError::database("", "Multiple statements provided"));
  }
  // Only statements whose text is exactly `sql` go back to the cache, so the
  // cache key and sqlite3_sql() agree.
  if (std::string_view(sqlite3_sql(raw)) == sql) stmt.home_ = cache_.get();
  return stmt;
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace tarnu
