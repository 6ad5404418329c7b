// How an in-memory copy of a table keeps up with the table: the one protocol
// that the vector index (the embeddings) and the text index (the turns' full
// text) both follow, and the one place that reads their change counters.
//
// Following a table
// =================
//
// Triggers in the database file move the table's change counter
// (TableChanges, change_counters.hpp) on every change of the table, in any
// connection of any process, and roll it back with a rolled-back change. The
// follower remembers the counter as of which the copy holds the table
// (`seen`); the copy remembers the largest row id it read (`max_id`). A
// search goes as follows.
//
//   1. The counter is read outside any transaction. A loaded copy whose
//      counter is unchanged is current, at the cost of that one read,
//      whatever else other connections committed; a copy given up whose
//      counter is unchanged stays given up at the same cost. A copy whose
//      answer needs nothing but memory (the text index) answers there and
//      then. A copy whose answer reads rows back from the table (the vector
//      index) goes on to 2 in every case, since those rows must be of the
//      state the copy holds.
//   2. (The test sync point "TableFollower::BetweenCounterReads".)
//   3. A read transaction begins, and the counter is read again (`now`): the
//      snapshot of this transaction is what the copy is brought to, and what
//      the caller's work reads. Whatever committed since 1, this read sees.
//   4. When `now` differs from `seen` (or the copy is not loaded), the copy
//      takes the step `now` calls for, reading in the same snapshot:
//        - nothing held, or `rewrites` moved (a row changed in place, or came
//          in below an id already read: only a whole load can place it): the
//          whole table is loaded;
//        - else, `deletions` moved: the ids still in the table are read and
//          the rows that are gone leave the copy;
//        - then every row with an id above max_id is read, since every append
//          lies above every id before it.
//      The copy then checks itself against what the database says of the
//      table (verify: the text index compares the full-text index's row and
//      token totals; the vector index has nothing to compare), and `seen`
//      becomes `now`.
//   5. The caller's work (the search) runs in the same transaction.
//
// Since 3 to 5 read one snapshot, the counter, the catch-up and the search
// agree: no re-read of the counter after the catch-up is needed, and none
// could ever differ. A commit that lands between the two counter reads is
// caught up with in 4, like any other; that is the one race there is, and
// the sync point between the reads lets a test force it. A step that reads
// a later state than the counter of 1 does no harm for the same reason.
//
// A copy gives up (kGivenUp) when it cannot hold the table (the vector index
// over its budget) or does not agree with the database (the text index
// whose rows and tokens are not the full-text index's). It holds nothing
// then, and the table answers, until the counter moves and the copy judges
// a new load worth trying (retry_worthwhile). A read that fails half-way
// leaves the copy unloaded: half a catch-up must not pass for a whole one.
// The copies are consulted in autocommit mode only, so they never hold rows
// that are not committed.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/src/copies/change_counters.hpp"
#include "engine/src/db.hpp"
#include "engine/src/error.hpp"
#include "engine/src/sync_point.hpp"

namespace tarnu {

// Where a copy stands. Every state but kLoaded holds no row.
enum class CopyState {
  // Turned off (a vector index with a budget of 0): the table answers.
  kDisabled,
  // Nothing held: the next search loads the whole table.
  kUnloaded,
  // The table as of the counter last read (`seen`), or later.
  kLoaded,
  // The last load or catch-up could not be kept (over budget, or not what
  // the database holds). Tried again only once the counter moves and the
  // copy finds a retry worthwhile.
  kGivenUp,
};

// The operations a copy provides to the follower. Each reads the table
// through `db`, inside the read transaction of the step; none of them
// changes the follower's state.
class FollowedCopy {
 public:
  // Reads the whole table into the copy, which holds nothing when called.
  // False when the copy cannot keep it (it is then given up).
  virtual Result<bool> load_all(Connection& db) = 0;
  // Takes the rows no longer in the table out of the copy.
  virtual Status drop_deleted(Connection& db) = 0;
  // Reads every row above the largest id read so far (every row, when none
  // was). False when the copy cannot keep them.
  virtual Result<bool> append_after(Connection& db) = 0;
  // Whether what the copy holds agrees with what the database says of the
  // table, after a load or catch-up. False gives the copy up.
  virtual Result<bool> verify(Connection& db) = 0;
  // Whether a copy given up at counter `seen` should load the table again,
  // now that the counter is `now` (different).
  virtual Result<bool> retry_worthwhile(Connection& db, const TableChanges& seen, const TableChanges& now) = 0;
  // Drops every row held. Allocates nothing, so that it can run when memory
  // ran out.
  virtual void release() noexcept = 0;
  // Whether the copy holds no row (checked on every change of state).
  virtual bool holds_nothing() const noexcept = 0;

 protected:
  ~FollowedCopy() = default;
};

// What the caller's work reads: only the copy's memory (then a current copy
// answers without a transaction), or the table too (then the work always
// runs in the read transaction in which the copy was checked).
enum class FollowerWork { kReadsCopyOnly, kReadsTable };

class TableFollower {
 public:
  // Follows `table` for `copy`, which must outlive the follower. Starts
  // kUnloaded, or kDisabled when `enabled` is false.
  TableFollower(CountedTable table, FollowedCopy& copy, FollowerWork work, bool enabled = true);
  TableFollower(const TableFollower&) = delete;
  TableFollower& operator=(const TableFollower&) = delete;

  // Ties the copy to `db`'s connection. A copy that followed another
  // connection is dropped (kUnloaded, unless kDisabled). Returns whether it
  // was dropped, so that the copy can drop what else it tied to the old
  // connection.
  bool attach(Connection& db);

  // Brings the copy up to date with the table as `db` sees it, then runs
  // `work(db)` (Result<T>) over the current copy, in the read transaction
  // of the catch-up when there was one or when the work reads the table.
  // Returns the work's value; absent when the copy cannot be used (disabled
  // or given up), the work not run; a failure to read the counter or the
  // table (the copy is then unloaded), or the work's own failure (the copy
  // is left as it is), as the error. `db` must be in autocommit mode.
  // std::bad_alloc from the copy or the work passes through, any
  // transaction rolled back: the caller releases the copy.
  template <class Work>
  auto follow(Connection& db, Work&& work)
      -> Result<std::optional<typename std::invoke_result_t<Work&, Connection&>::value_type>>;

  // Drops the copy's rows and enters `to` (any state but kLoaded).
  void drop(CopyState to) noexcept;

  CopyState state() const { return state_; }
  // The counter as of which the copy holds the table (kLoaded), or was given
  // up (kGivenUp).
  const TableChanges& seen() const { return seen_; }
  // How many times the whole table has been read into memory.
  std::size_t full_loads() const { return full_loads_; }

 private:
  // What the counter read outside a transaction says.
  enum class Glance { kCurrent, kBehind, kUnusable };

  void enter(CopyState to);
  Result<Glance> glance(Connection& db);
  // Steps 3 and 4; true when the copy is loaded and current.
  Result<bool> catch_up(Connection& db);
  Result<bool> take_step(Connection& db, const TableChanges& now);
  Result<bool> load(Connection& db);

  const CountedTable table_;
  FollowedCopy& copy_;
  const FollowerWork work_;
  // The connection the copy follows (its sqlite3 handle); another one starts
  // it afresh.
  const void* attached_ = nullptr;
  CopyState state_;
  // kLoaded and kGivenUp: the counter when the copy last looked. Meaningless
  // otherwise.
  TableChanges seen_;
  std::size_t full_loads_ = 0;
};

template <class Work>
auto TableFollower::follow(Connection& db, Work&& work)
    -> Result<std::optional<typename std::invoke_result_t<Work&, Connection&>::value_type>> {
  using Value = typename std::invoke_result_t<Work&, Connection&>::value_type;
  using Answer = std::optional<Value>;
  attach(db);
  TARNU_ASSIGN_OR_RETURN(const Glance first, glance(db));
  if (first == Glance::kUnusable) return Answer();
  if (first == Glance::kCurrent && work_ == FollowerWork::kReadsCopyOnly) {
    TARNU_ASSIGN_OR_RETURN(Value value, work(db));
    return Answer(std::move(value));
  }
  TARNU_TEST_SYNC_POINT("TableFollower::BetweenCounterReads");
  return read_transaction(db, [&](Connection& conn) -> Result<Answer> {
    TARNU_ASSIGN_OR_RETURN(const bool current, catch_up(conn));
    if (!current) return Answer();
    TARNU_ASSIGN_OR_RETURN(Value value, work(conn));
    return Answer(std::move(value));
  });
}

}  // namespace tarnu
