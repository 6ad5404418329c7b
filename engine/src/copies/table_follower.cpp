/*
 * Carries out the follower's state machine: glance reads the counter outside a transaction,
 * catch_up reads it again inside one, and take_step chooses a whole load, a deletion sweep plus
 * append, or a retry decision from the state and the counter fields that moved. Every move out of
 * kLoaded goes through drop, which releases the rows before enter checks the transition.
 */
#include "engine/src/copies/table_follower.hpp"

#include <cassert>

namespace tarnu {
namespace {

// The transitions of CopyState, [from][to]. A whole load always starts from
// kUnloaded; catching up keeps kLoaded; a given-up copy loads again only by
// way of kUnloaded.
constexpr std::size_t kStates = 4;
// Rows are the current state and columns the next; kDisabled reaches only kDisabled or kUnloaded,
// so a copy turned back on always starts empty.
constexpr bool kTransitions[kStates][kStates] = {
    //              kDisabled kUnloaded kLoaded kGivenUp
    /* kDisabled */ {true, true, false, false},
    /* kUnloaded */ {true, true, true, true},
    /* kLoaded   */ {true, true, true, true},
    /* kGivenUp  */ {true, true, false, true},
};

[[maybe_unused]] constexpr bool allowed(CopyState from, CopyState to) {
  return kTransitions[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
}

}  // namespace

TableFollower::TableFollower(CountedTable table, FollowedCopy& copy, FollowerWork work, bool enabled)
    : table_(table), copy_(copy), work_(work), state_(enabled ? CopyState::kUnloaded : CopyState::kDisabled) {}

void TableFollower::enter(CopyState to) {
  assert(allowed(state_, to));
  state_ = to;
  // Checked after the move: every state but kLoaded must find the copy empty, which is why drop
  // releases before it enters.
  assert(state_ == CopyState::kLoaded || copy_.holds_nothing());
}

void TableFollower::drop(CopyState to) noexcept {
  assert(to != CopyState::kLoaded);
  copy_.release();
  enter(to);
}

bool TableFollower::attach(Connection& db) {
  if (attached_ == db.handle()) return false;
  attached_ = db.handle();
  // A different handle drops the copy, but a disabled copy stays kDisabled rather than being
  // turned on.
  drop(state_ == CopyState::kDisabled ? CopyState::kDisabled : CopyState::kUnloaded);
  return true;
}

Result<TableFollower::Glance> TableFollower::glance(Connection& db) {
  if (state_ == CopyState::kDisabled) return Glance::kUnusable;
  const Result<TableChanges> last = read_table_changes(db, table_);
  if (!last.has_value()) {
    drop(CopyState::kUnloaded);
    return std::unexpected(last.error());
  }
  // kUnloaded is behind whatever the counter reads, since seen_ means nothing there; kGivenUp with
  // an unchanged counter falls to kUnusable.
  if (state_ == CopyState::kUnloaded || *last != seen_) return Glance::kBehind;
  return state_ == CopyState::kLoaded ? Glance::kCurrent : Glance::kUnusable;
}

Result<bool> TableFollower::catch_up(Connection& db) {
  const Result<bool> current = [&]() -> Result<bool> {
    TARNU_ASSIGN_OR_RETURN(const TableChanges now, read_table_changes(db, table_));
    if (state_ == CopyState::kLoaded && now == seen_) return true;
    return take_step(db, now);
  }();
  // A failure half-way leaves rows of unknown standing.
  if (!current.has_value()) drop(CopyState::kUnloaded);
  return current;
}

Result<bool> TableFollower::take_step(Connection& db, const TableChanges& now) {
  bool kept = false;
  switch (state_) {
    case CopyState::kDisabled:
      return false;
    case CopyState::kGivenUp: {
      // An unchanged counter never asks the copy, and a refused retry records now, so the same
      // state is not judged twice.
      TARNU_ASSIGN_OR_RETURN(const bool retry, now == seen_ ? Result<bool>(false)
                                                            : copy_.retry_worthwhile(db, seen_, now));
      if (!retry) {
        seen_ = now;
        return false;
      }
      TARNU_ASSIGN_OR_RETURN(kept, load(db));
      break;
    }
    case CopyState::kUnloaded: {
      TARNU_ASSIGN_OR_RETURN(kept, load(db));
      break;
    }
    case CopyState::kLoaded: {
      // Example: seen_ {10,2,1} and now {12,2,2}: rewrites moved, so the table is reloaded whole
      // and the deletion and append steps are skipped.
      if (now.rewrites != seen_.rewrites) {
        TARNU_ASSIGN_OR_RETURN(kept, load(db));
        break;
      }
      if (now.deletions != seen_.deletions) TARNU_TRY(copy_.drop_deleted(db));
      TARNU_ASSIGN_OR_RETURN(kept, copy_.append_after(db));
      break;
    }
  }
  // Set before verify, so a copy given up below keeps the counter it was given up at.
  seen_ = now;
  if (kept) {
    TARNU_ASSIGN_OR_RETURN(kept, copy_.verify(db));
  }
  if (!kept) {
    drop(CopyState::kGivenUp);
    return false;
  }
  enter(CopyState::kLoaded);
  return true;
}

Result<bool> TableFollower::load(Connection& db) {
  drop(CopyState::kUnloaded);
  ++full_loads_;
  return copy_.load_all(db);
}

}  // namespace tarnu
