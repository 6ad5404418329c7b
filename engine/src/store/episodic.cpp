#include "engine/src/store/episodic.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "engine/src/clock.hpp"
#include "engine/src/columns.hpp"

namespace tarnu {
namespace {

// Reads "id, content, role, session_id, timestamp, context_json". The role
// falls back to the user's (columns.hpp) and the context to its default, so
// only a missing or mistyped id, content, session or timestamp makes a row
// unreadable.
Result<Episode> read_episode(const Row& row) {
  Episode episode;
  std::string_view context_json;
  TARNU_TRY(row.read_all(episode.id, episode.content, episode.role, episode.session_id, episode.timestamp,
                         context_json));
  episode.context = from_json_or_default<EpisodeContext>(context_json);
  return episode;
}

// An episode counts as consolidated once any link joins it to a semantic
// node; there is no flag column. Each test is one index lookup per episode:
// the unary + keeps the planner from reading links by source_type alone (the
// prefix of the pair index, every link of every semantic node) instead of by
// their target, which made a count or a batch scan all knowledge links once
// per turn.
constexpr std::string_view kUnconsolidated =
    "NOT EXISTS ( SELECT 1 FROM links l WHERE l.target_type = 'episode' AND l.target_id = e.id "
    "AND +l.source_type = 'semantic' ) "
    "AND NOT EXISTS ( SELECT 1 FROM links l WHERE l.source_type = 'episode' AND l.source_id = e.id "
    "AND l.target_type = 'semantic' )";

// What a consolidation still offers: unconsolidated, and not passed over by
// a provider before.
constexpr std::string_view kNotReviewed =
    " AND NOT EXISTS ( SELECT 1 FROM reviewed_episodes r WHERE r.episode_id = e.id )";

// The episode columns read_episode reads, of the episodes `e` selected by
// `where`.
std::string select_episodes_where(std::string_view where) {
  return std::string("SELECT e.id, e.content, e.role, e.session_id, e.timestamp, e.context_json FROM episodes e "
                     "WHERE ") +
         std::string(where);
}

}  // namespace

Result<EpisodeId> store_episode(Connection& db, const NewEpisode& episode) {
  TARNU_ASSIGN_OR_RETURN(std::string context_json, to_json(episode.context));
  return db.insert(
      "INSERT INTO episodes (content, role, session_id, timestamp, context_json) VALUES (?1, ?2, ?3, ?4, ?5)",
      episode.content, as_str(episode.role), episode.session_id, episode.timestamp, context_json);
}

Result<Episode> get_episode(Connection& db, EpisodeId id) {
  return found_by_id(db.query_optional(
                         "SELECT id, content, role, session_id, timestamp, context_json FROM episodes WHERE id = ?1",
                         read_episode, id),
                     "episode", id);
}

Result<std::vector<Episode>> get_episodes(Connection& db, std::span<const EpisodeId> ids) {
  TARNU_ASSIGN_OR_RETURN(const std::string ids_json, to_json(ids));
  return db.query_rows(
      "SELECT e.id, e.content, e.role, e.session_id, e.timestamp, e.context_json FROM json_each(?1) j "
      "JOIN episodes e ON e.id = j.value ORDER BY j.key",
      read_episode, ids_json);
}

Result<bool> episode_exists(Connection& db, EpisodeId id) {
  TARNU_ASSIGN_OR_RETURN(const std::uint64_t found, db.query_count("SELECT count(*) FROM episodes WHERE id = ?1", id));
  return found > 0;
}

Result<std::optional<EpisodeId>> latest_turn_at_or_before(Connection& db, std::string_view session_id,
                                                           std::int64_t timestamp) {
  struct Turn {
    EpisodeId id = 0;
    std::int64_t timestamp = 0;
  };
  const auto read_turn = [](const Row& row) -> Result<Turn> {
    Turn turn;
    TARNU_TRY(row.read_all(turn.id, turn.timestamp));
    return turn;
  };
  // The session's newest row by id, straight from the session index.
  TARNU_ASSIGN_OR_RETURN(
      const std::optional<Turn> newest,
      db.query_optional("SELECT id, timestamp FROM episodes WHERE session_id = ?1 ORDER BY id DESC LIMIT 1",
                        read_turn, session_id));
  if (!newest.has_value()) return std::optional<EpisodeId>();
  if (newest->timestamp <= timestamp) {
    // No other row of the session has a larger id; one with a later time up
    // to `timestamp` would still win. They lie in the time index's window
    // after the newest row's time, which in a conversation stored in order
    // holds no more than the other sessions' turns since: the unary + keeps
    // the session index out of that search.
    TARNU_ASSIGN_OR_RETURN(const std::optional<Turn> later,
                           db.query_optional("SELECT id, timestamp FROM episodes WHERE timestamp > ?2 AND "
                                             "timestamp <= ?3 AND +session_id = ?1 "
                                             "ORDER BY timestamp DESC, id DESC LIMIT 1",
                                             read_turn, session_id, newest->timestamp, timestamp));
    return std::optional<EpisodeId>(later.has_value() ? later->id : newest->id);
  }
  // A turn older than the session's newest: a late arrival, searched over
  // the whole session.
  TARNU_ASSIGN_OR_RETURN(const std::optional<Turn> found,
                         db.query_optional("SELECT id, timestamp FROM episodes WHERE session_id = ?1 AND "
                                           "timestamp <= ?2 ORDER BY timestamp DESC, id DESC LIMIT 1",
                                           read_turn, session_id, timestamp));
  return found.has_value() ? std::optional<EpisodeId>(found->id) : std::optional<EpisodeId>();
}

Result<std::uint64_t> count_episodes(Connection& db) { return db.query_count("SELECT count(*) FROM episodes"); }

Result<std::vector<Episode>> get_episodes_by_session(Connection& db, std::string_view session_id) {
  return db.query_rows(
      "SELECT id, content, role, session_id, timestamp, context_json FROM episodes WHERE session_id = ?1 "
      "ORDER BY timestamp ASC",
      read_episode, session_id);
}

Result<std::vector<Episode>> get_unconsolidated_episodes(Connection& db, std::uint32_t limit) {
  static const std::string sql = select_episodes_where(kUnconsolidated) + " ORDER BY e.timestamp ASC LIMIT ?1";
  return db.query_rows(sql, read_episode, limit);
}

Result<std::vector<Episode>> get_episodes_to_offer(Connection& db, std::uint32_t limit) {
  static const std::string sql = select_episodes_where(std::string(kUnconsolidated) + std::string(kNotReviewed)) +
                                 " ORDER BY e.timestamp ASC, e.id ASC LIMIT ?1";
  return db.query_rows(sql, read_episode, limit);
}

Result<std::uint64_t> count_episodes_to_offer(Connection& db) {
  static const std::string sql =
      std::string("SELECT count(*) FROM episodes e WHERE ") + std::string(kUnconsolidated) + std::string(kNotReviewed);
  return db.query_count(sql);
}

Status mark_reviewed(Connection& db, std::span<const EpisodeId> ids) {
  const std::int64_t now = unix_now();
  for (const EpisodeId id : ids) {
    TARNU_TRY(db.execute(
        "INSERT OR IGNORE INTO reviewed_episodes (episode_id, reviewed_at) SELECT id, ?2 FROM episodes WHERE id = ?1",
        id, now));
  }
  return ok();
}

Result<std::vector<EpisodeId>> still_unconsolidated(Connection& db, std::span<const EpisodeId> ids) {
  static const std::string sql =
      std::string("SELECT count(*) FROM episodes e WHERE e.id = ?1 AND ") + std::string(kUnconsolidated);
  std::vector<EpisodeId> kept;
  for (const EpisodeId id : ids) {
    TARNU_ASSIGN_OR_RETURN(const std::uint64_t found, db.query_count(sql, id));
    if (found != 0) kept.push_back(id);
  }
  return kept;
}

Result<Deletion> delete_episodes(Connection& db, std::span<const EpisodeId> ids) {
  return delete_nodes_with_cascade(db, NodeKind::kEpisode, ids);
}

}  // namespace tarnu
