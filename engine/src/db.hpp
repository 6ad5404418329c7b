// The thin RAII layer over SQLite through which every store reaches the
// database, and the immediate-transaction frame.
//
// A store function reads like its SQL:
//
//   Result<std::vector<Episode>> episodes_in_session(Connection& db, std::string_view s) {
//     return db.query_rows("SELECT id, content FROM episodes WHERE session_id = ?1",
//                          read_episode, s);
//   }
//
// Statements are prepared once per connection and cached. Binds are typed and
// refuse anything that could narrow silently; column reads check the stored
// type and range and fail with the library messages below. Nothing here throws.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/src/error.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace tarnu {

// Messages of failures that the layer detects itself, in the database
// variant of TarnuError.
inline constexpr std::string_view kNoRowsMessage = "Query returned no rows";

// How long a connection waits for another connection's lock before it fails
// with "database is locked".
inline constexpr int kBusyTimeoutMs = 5000;

// Prepared statements kept per connection. The engine has about a hundred
// fixed statement texts; a query runs a few dozen of them.
inline constexpr std::size_t kStatementCacheCapacity = 256;

using BlobView = std::span<const std::uint8_t>;
using Blob = std::vector<std::uint8_t>;

// The storage class of a column value.
enum class ColumnType { kInteger, kReal, kText, kBlob, kNull };

// Turns a SQLite result code into the database error, taking the connection's
// own message when there is a connection, and "Error code {}: {}" otherwise.
// The operation text is empty.
TarnuError sqlite_error(sqlite3* db, int rc);

// Whether `error` is the database's report "database is locked": another
// connection held the lock for the whole busy timeout or, where SQLite will
// not wait for a lock, held it at all.
bool is_lock_timeout(const TarnuError& error);

class StatementCache;
struct CachedStatement;

namespace detail {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
}  // namespace detail

// The customisation point for values stored as TEXT and read into a type of
// their own (an enumeration stored as its text): a function
//
//   T from_column_text(std::string_view text, ColumnTag<T>)
//
// found by argument-dependent lookup makes Row::get<T> read a TEXT column
// through it. The function decides what an unknown text reads as.
template <class T>
struct ColumnTag {};

namespace detail {
template <class T>
concept ReadFromText = requires(std::string_view text) {
  { from_column_text(text, ColumnTag<T>{}) } -> std::same_as<T>;
};
}  // namespace detail

// A view of the current row of a statement that has just stepped onto a row.
// Valid until the statement steps again or is destroyed.
class Row {
 public:
  // Reads column `index` as T. Supported: std::int64_t, std::int32_t,
  // std::uint32_t, double, float (read as double, then narrowed), std::string,
  // std::string_view, Blob, BlobView, a type with a from_column_text reader
  // (see ColumnTag), and std::optional of any of these (NULL reads as absent).
  // Integers accept only INTEGER values; floating types accept INTEGER and
  // REAL; texts accept TEXT; blobs accept BLOB. A mismatch fails with
  // "Invalid column type {type} at index: {index}, name: {name}", an integer
  // outside T's range with "Integer {value} out of range at index {index}".
  //
  // std::string_view and BlobView are views of the statement's own buffer:
  // no copy, valid only until the statement steps again or goes away.
  template <class T>
  Result<T> get(int index) const;

  // Reads columns 0, 1, ... into `outs`, in order, the way bind_all binds:
  //
  //   TARNU_TRY(row.read_all(link.id, source_kind, link.source.id, ...));
  //
  // The first column that cannot be read ends the read with its error; the
  // outputs before it are filled, the rest untouched.
  template <class... Outs>
  Status read_all(Outs&... outs) const {
    int index = 0;
    Status status = ok();
    ((status.has_value() ? (status = read_into(index++, outs), 0) : 0), ...);
    return status;
  }

  ColumnType type(int index) const;
  int column_count() const;

 private:
  friend class Statement;
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  template <class T>
  Status read_into(int index, T& out) const {
    TARNU_ASSIGN_OR_RETURN(out, get<T>(index));
    return ok();
  }

  std::int64_t int64(int index) const;
  double real(int index) const;
  std::string_view text(int index) const;
  BlobView blob(int index) const;
  TarnuError type_error(int index) const;
  TarnuError range_error(std::int64_t value, int index) const;

  sqlite3_stmt* stmt_;
};

// A prepared statement. Either owned (finalised on destruction) or checked out
// of its connection's cache (reset, bindings cleared and handed back on
// destruction). A Statement must not outlive its Connection.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds ?1, ?2, ... in order.
  template <class... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status status = ok();
    ((status.has_value() ? (status = bind(++index, args), 0) : 0), ...);
    return status;
  }

  // Binds one numbered parameter. Signed integers up to 64 bits and unsigned
  // integers up to 32 bits bind as INTEGER; float and double as REAL (a float
  // is widened exactly); texts as TEXT; BlobView as BLOB; std::nullopt and
  // nullptr as NULL; an optional as its value or NULL. Anything else
  // (unsigned 64-bit, bool, char) does not compile.
  template <class T>
  Status bind(int index, const T& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, bool> || std::is_same_v<V, char>) {
      static_assert(sizeof(V) == 0, "bind a bool or char explicitly as an integer");
    } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
      return bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
      static_assert(sizeof(V) <= 4, "an unsigned 64-bit value may not fit an INTEGER");
      return bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<V>) {
      static_assert(sizeof(V) <= sizeof(double), "long double would narrow");
      return bind_double(index, static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
      return bind_text(index, std::string_view(value));
    } else if constexpr (std::is_same_v<V, BlobView> || std::is_same_v<V, Blob>) {
      return bind_blob(index, BlobView(value));
    } else if constexpr (std::is_same_v<V, std::nullopt_t> || std::is_same_v<V, std::nullptr_t>) {
      return bind_null(index);
    } else if constexpr (requires { typename V::value_type; value.has_value(); *value; }) {
      return value.has_value() ? bind(index, *value) : bind_null(index);
    } else {
      static_assert(sizeof(V) == 0, "no SQLite binding for this type");
    }
  }

  // Binds `pointer` to parameter `index` as SQLite's pointer value of type
  // `type`, which only a reader asking for that same type sees (an SQL
  // function of the engine); SQL itself sees NULL. `type` must outlive the
  // statement (a string literal); `pointer` stays the caller's, and must
  // outlive every step.
  Status bind_pointer(int index, void* pointer, const char* type);

  // Steps once: true when a row is available (read it with row()), false
  // when the statement is done.
  Result<bool> step();
  // Steps to completion, ignoring rows; returns the number of rows changed.
  Result<int> run();
  Row row() const { return Row(stmt_); }
  // Makes a statement that has run ready to be bound and run again (a
  // statement kept for many rows). The bindings stay until bound anew.
  void reset() noexcept;

  // Reads every remaining row with `read`, a callable taking a Row and
  // returning Result<T>. Rows that `read` rejects are skipped; an error while
  // stepping ends the list quietly with what was read so far. This is the
  // lenient rule of every multi-row read of the engine.
  template <class Read, class T = typename std::invoke_result_t<Read&, const Row&>::value_type>
  std::vector<T> collect(Read&& read) {
    std::vector<T> rows;
    for (;;) {
      Result<bool> stepped = step();
      if (!stepped.has_value() || !*stepped) break;
      Result<T> value = read(row());
      if (value.has_value()) rows.push_back(std::move(*value));
    }
    return rows;
  }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(sqlite3* db, StatementCache* cache, CachedStatement* entry);
  void release() noexcept;

  Status bind_int64(int index, std::int64_t value);
  Status bind_double(int index, double value);
  Status bind_text(int index, std::string_view value);
  Status bind_blob(int index, BlobView value);
  Status bind_null(int index);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Set while the statement is checked out of the cache.
  StatementCache* cache_ = nullptr;
  CachedStatement* entry_ = nullptr;
};

// The arguments of one call of an SQL function that the engine registered
// (Connection::create_function). Valid during the call only.
class FunctionArguments {
 public:
  // For the layer's own call path: `values` are the call's `count` arguments.
  FunctionArguments(int count, sqlite3_value** values) : count_(count), values_(values) {}

  int size() const { return count_; }
  ColumnType type(int index) const;
  // Argument `index` as an integer, converted as SQLite converts values to
  // integers (NULL and non-numeric text read as 0).
  std::int64_t int64(int index) const;

 private:
  int count_;
  sqlite3_value** values_;
};

// The body of an SQL function: runs once per call with the call's
// arguments. The call yields NULL, or fails with the message of the body's
// error.
using SqlFunction = std::function<Status(const FunctionArguments&)>;

// One open database connection, exclusively owned and closed on destruction.
// Not thread-safe: it is opened without SQLite's mutex and must be used by one
// thread at a time.
class Connection {
 public:
  // Flags of a normal open: read-write, create if missing, URI file names
  // accepted, no per-connection mutex.
  static const int kDefaultOpenFlags;

  // Opens `path` (":memory:" for a private in-memory database), asks for
  // extended result codes and sets a busy timeout of 5000 ms. A path holding
  // a NUL character fails before anything is opened.
  static Result<Connection> open(std::string_view path, int flags = kDefaultOpenFlags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a script of one or more statements without parameters, stepping
  // each through all of its rows.
  Status execute_batch(std::string_view sql);

  // Prepares a statement, from the per-connection cache when it was prepared
  // before. The SQL must hold exactly one statement. For the engine's fixed
  // statement texts.
  Result<Statement> prepare(std::string_view sql);
  // Prepares a statement that is finalised when it goes away and never enters
  // the cache. For SQL built at run time (a list of placeholders, a query's
  // own text), which would only push the fixed statements out.
  Result<Statement> prepare_uncached(std::string_view sql);

  // One statement with parameters ?1.. bound from `args`; returns the number
  // of rows it changed.
  template <class... Args>
  Result<int> execute(std::string_view sql, const Args&... args) {
    TARNU_ASSIGN_OR_RETURN(Statement stmt, prepare(sql));
    TARNU_TRY(stmt.bind_all(args...));
    return stmt.run();
  }

  // One INSERT with parameters ?1.. bound from `args`; returns the row id of
  // the row it inserted.
  template <class... Args>
  Result<std::int64_t> insert(std::string_view sql, const Args&... args) {
    TARNU_TRY(execute(sql, args...));
    return last_insert_rowid();
  }

  // The first row read with `read`; no row fails with "Query returned no
  // rows", and every failure (stepping, decoding) is returned.
  template <class Read, class... Args>
  auto query_one(std::string_view sql, Read&& read, const Args&... args)
      -> std::invoke_result_t<Read&, const Row&> {
    TARNU_ASSIGN_OR_RETURN(std::optional row, query_optional(sql, read, args...));
    if (!row.has_value()) return std::unexpected(TarnuError::database("", std::string(kNoRowsMessage)));
    return std::move(*row);
  }

  // Like query_one, but no row is an absent value rather than an error.
  template <class Read, class... Args,
            class T = typename std::invoke_result_t<Read&, const Row&>::value_type>
  Result<std::optional<T>> query_optional(std::string_view sql, Read&& read, const Args&... args) {
    TARNU_ASSIGN_OR_RETURN(Statement stmt, prepare(sql));
    TARNU_TRY(stmt.bind_all(args...));
    TARNU_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) return std::optional<T>();
    TARNU_ASSIGN_OR_RETURN(T value, read(stmt.row()));
    return std::optional<T>(std::move(value));
  }

  // A single value of the first column of the first row, e.g. a count.
  template <class T, class... Args>
  Result<T> query_value(std::string_view sql, const Args&... args) {
    return query_one(sql, [](const Row& row) { return row.get<T>(0); }, args...);
  }

  // A "SELECT count(*) ..." as an unsigned count.
  template <class... Args>
  Result<std::uint64_t> query_count(std::string_view sql, const Args&... args) {
    TARNU_ASSIGN_OR_RETURN(std::int64_t count, query_value<std::int64_t>(sql, args...));
    return static_cast<std::uint64_t>(count);
  }

  // Every row, read leniently (see Statement::collect). Preparing and binding
  // failures are returned.
  template <class Read, class... Args,
            class T = typename std::invoke_result_t<Read&, const Row&>::value_type>
  Result<std::vector<T>> query_rows(std::string_view sql, Read&& read, const Args&... args) {
    TARNU_ASSIGN_OR_RETURN(Statement stmt, prepare(sql));
    TARNU_TRY(stmt.bind_all(args...));
    return stmt.collect(read);
  }

  // Every row, strictly: a row that `read` rejects or a failure while
  // stepping is returned as the error. For reads that decide what a write
  // does, where a shortened list would be a silent partial result.
  template <class Read, class... Args,
            class T = typename std::invoke_result_t<Read&, const Row&>::value_type>
  Result<std::vector<T>> query_all(std::string_view sql, Read&& read, const Args&... args) {
    TARNU_ASSIGN_OR_RETURN(Statement stmt, prepare(sql));
    TARNU_TRY(stmt.bind_all(args...));
    std::vector<T> rows;
    for (;;) {
      TARNU_ASSIGN_OR_RETURN(const bool has_row, stmt.step());
      if (!has_row) return rows;
      TARNU_ASSIGN_OR_RETURN(T value, read(stmt.row()));
      rows.push_back(std::move(value));
    }
  }

  // Registers `body` as the SQL function `name` of this connection, taking
  // `arity` arguments (-1: any number), in place of any function of that name
  // and arity. It may be called from top-level SQL and from TEMP triggers and
  // views only, never from the schema of the database file, which may come
  // from elsewhere. The connection owns `body` until it closes or the
  // function is registered again. Returns the library's failure (`body` is
  // then destroyed).
  Status create_function(std::string_view name, int arity, SqlFunction body);

  // What the statement cache holds (for tests and diagnostics): how many
  // statements, and whether one for `sql` is among them.
  std::size_t cached_statement_count() const;
  bool is_cached(std::string_view sql) const;

  std::int64_t last_insert_rowid() const;
  // True between BEGIN and COMMIT/ROLLBACK (the connection is not in
  // autocommit mode).
  bool in_transaction() const;
  // Rolls back the open transaction, if any, ignoring any failure. Allocates
  // nothing, so it may run in a destructor.
  void rollback_quietly() noexcept;

  // Sets the passphrase through which database "main" is read and written:
  // the one way a key is set (PRAGMA key, its text quoted here and wiped
  // after use, never cached). Must come before the first read of the
  // database; a wrong passphrase shows only then. A passphrase holding a NUL
  // character is refused as any statement text holding one is (execute_batch).
  Status key(std::string_view passphrase);
  // Re-encrypts database "main", opened with key(), under `passphrase`
  // (PRAGMA rekey, handled as key() handles its text).
  Status rekey(std::string_view passphrase);

  // The file of database "main", as SQLite resolved it; empty for an
  // in-memory or temporary database.
  std::string filename() const;

  // Copies database "main" of this connection over database "main" of
  // `destination` with SQLite's online backup, in one step: the whole copy is
  // read under one read transaction, so it is one committed state of the
  // source, whatever other connections commit meanwhile (in WAL mode they go
  // on writing while it is read). The destination is written in one
  // transaction of its own and must not be used by anything else meanwhile.
  // Both databases must be plain, or both encrypted (their keys may differ);
  // otherwise, or when either side cannot be locked within the busy timeout,
  // the library's failure is returned and the destination is unchanged.
  Status backup_to(Connection& destination);

  // The raw handle, for the few library facilities this layer does not wrap.
  sqlite3* handle() const { return db_; }

 private:
  Connection(sqlite3* db);
  void close() noexcept;
  Result<Statement> prepare_raw(std::string_view sql, bool persistent, sqlite3_stmt*& raw);

  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

// How a transaction begins.
enum class TransactionMode {
  // BEGIN IMMEDIATE: the write lock up front.
  kImmediate,
  // BEGIN: no lock until the first read; reads then see one committed state
  // to the end. For a long read of a WAL database, which writers elsewhere
  // must not wait for (a write to another, attached database is allowed).
  kDeferred,
};

// Runs `body(conn)` as one immediate (or, by `mode`, deferred) transaction
// and returns its result.
//
// BEGIN IMMEDIATE takes the write lock up front (waiting up to the busy
// timeout), so the body never loses a race half-way. A failing body is rolled
// back and its own error returned; a failing COMMIT is rolled back and
// reported as a database error with the operation text "commit". Not
// re-entrant: a body must not call transact again.
//
// The rollback is tied to scope: however the body ends (an error, or an
// exception such as std::bad_alloc passing through), nothing it did stays and
// the connection leaves the transaction.
namespace detail {
// Rolls back on the way out unless the transaction has ended by then.
struct RollbackGuard {
  Connection& conn;
  ~RollbackGuard() { conn.rollback_quietly(); }
};
}  // namespace detail

template <class Body>
auto transact(Connection& conn, Body&& body, TransactionMode mode = TransactionMode::kImmediate)
    -> std::invoke_result_t<Body&, Connection&> {
  // Both statements come from the statement cache: a memory that stores one
  // turn per transaction would otherwise compile them again for every turn.
  TARNU_TRY(conn.execute(mode == TransactionMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  detail::RollbackGuard guard{conn};
  auto result = body(conn);
  if (!result.has_value()) return result;
  Result<int> committed = conn.execute("COMMIT");
  if (!committed.has_value()) {
    return std::unexpected(TarnuError::database("commit", committed.error().detail()));
  }
  return result;
}

// Runs `body(conn)` inside one read transaction and returns its result:
// every read of the body sees the database as one snapshot, taken at its
// first read, whatever other connections commit meanwhile (in WAL mode they
// go on writing). The transaction ends however the body ends. Not
// re-entrant, like transact.
template <class Body>
auto read_transaction(Connection& conn, Body&& body) -> std::invoke_result_t<Body&, Connection&> {
  TARNU_TRY(conn.execute("BEGIN DEFERRED"));
  detail::RollbackGuard guard{conn};
  return body(conn);
}

// --- Row::get ---------------------------------------------------------------

template <class T>
Result<T> Row::get(int index) const {
  if constexpr (detail::kIsOptional<T>) {
    using V = typename T::value_type;
    if (type(index) == ColumnType::kNull) return T();
    TARNU_ASSIGN_OR_RETURN(V value, get<V>(index));
    return T(std::move(value));
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(!std::is_same_v<T, bool> && (std::is_signed_v<T> || sizeof(T) <= 4),
                  "unsupported integer column type");
    if (type(index) != ColumnType::kInteger) return std::unexpected(type_error(index));
    const std::int64_t value = int64(index);
    if (!std::in_range<T>(value)) return std::unexpected(range_error(value, index));
    return static_cast<T>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    const ColumnType t = type(index);
    if (t != ColumnType::kInteger && t != ColumnType::kReal) return std::unexpected(type_error(index));
    return static_cast<T>(real(index));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    if (type(index) != ColumnType::kText) return std::unexpected(type_error(index));
    return T(text(index));
  } else if constexpr (detail::ReadFromText<T>) {
    if (type(index) != ColumnType::kText) return std::unexpected(type_error(index));
    return from_column_text(text(index), ColumnTag<T>{});
  } else if constexpr (std::is_same_v<T, Blob>) {
    if (type(index) != ColumnType::kBlob) return std::unexpected(type_error(index));
    const BlobView bytes = blob(index);
    return Blob(bytes.begin(), bytes.end());
  } else if constexpr (std::is_same_v<T, BlobView>) {
    if (type(index) != ColumnType::kBlob) return std::unexpected(type_error(index));
    return blob(index);
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}

}  // namespace tarnu
