#include "engine/src/store/episodic.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "engine/src/schema.hpp"
#include "engine/src/store/columns.hpp"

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

// Ids bound per statement when deleting. SQLite refuses more than 32766
// parameters in one statement; a few hundred keeps each statement small while
// the per-statement cost stays negligible next to the rows it deletes.
constexpr std::size_t kDeleteChunkSize = 500;

// Runs `head` followed by `placeholders` (the "(?,?,...)" list for `ids`) with
// the ids bound in order, and returns how many rows it deleted. The text
// depends on the chunk's length, so it is prepared outside the statement
// cache.
Result<std::uint32_t> delete_listed(Connection& db, std::string_view head, std::string_view placeholders,
                                    std::span<const EpisodeId> ids) {
  std::string sql;
  sql.reserve(head.size() + placeholders.size());
  sql.append(head).append(placeholders);
  TARNU_ASSIGN_OR_RETURN(Statement stmt, db.prepare_uncached(sql));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    TARNU_TRY(stmt.bind(static_cast<int>(i + 1), ids[i]));
  }
  TARNU_ASSIGN_OR_RETURN(int deleted, stmt.run());
  return static_cast<std::uint32_t>(deleted);
}

// "(?,?,...,?)" with one "?" per id.
std::string placeholder_list(std::size_t count) {
  std::string list = "(";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) list += ',';
    list += '?';
  }
  list += ')';
  return list;
}

// What one chunk deletes, in order, and where each statement's count goes.
// Links go by source, then by target: a link between two deleted episodes is
// gone by the time the second statement (or a later chunk) looks for it, so
// it is counted once.
struct ListedDelete {
  std::string_view head;  // the statement up to its "(?,?,...)" list
  std::uint32_t EpisodeDeletion::*count;
};
constexpr ListedDelete kChunkDeletes[] = {
    {"DELETE FROM episodes WHERE id IN ", &EpisodeDeletion::episodes},
    {"DELETE FROM embeddings WHERE node_type = 'episode' AND node_id IN ", &EpisodeDeletion::embeddings},
    {"DELETE FROM links WHERE source_type = 'episode' AND source_id IN ", &EpisodeDeletion::links},
    {"DELETE FROM links WHERE target_type = 'episode' AND target_id IN ", &EpisodeDeletion::links},
    {"DELETE FROM node_strengths WHERE node_type = 'episode' AND node_id IN ", &EpisodeDeletion::strengths},
};

// Deletes one chunk of ids from the four tables, adding to `deleted`.
Status delete_chunk(Connection& db, std::span<const EpisodeId> ids, EpisodeDeletion& deleted) {
  const std::string placeholders = placeholder_list(ids.size());
  for (const ListedDelete& statement : kChunkDeletes) {
    TARNU_ASSIGN_OR_RETURN(const std::uint32_t count, delete_listed(db, statement.head, placeholders, ids));
    deleted.*statement.count += count;
  }
  return ok();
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

Result<std::uint64_t> count_episodes(Connection& db) { return db.query_count("SELECT count(*) FROM episodes"); }

Result<std::vector<Episode>> get_episodes_by_session(Connection& db, std::string_view session_id) {
  return db.query_rows(
      "SELECT id, content, role, session_id, timestamp, context_json FROM episodes WHERE session_id = ?1 "
      "ORDER BY timestamp ASC",
      read_episode, session_id);
}

Result<std::vector<Episode>> get_unconsolidated_episodes(Connection& db, std::uint32_t limit) {
  // An episode counts as consolidated once any link joins it to a semantic
  // node; there is no flag column.
  return db.query_rows(
      "SELECT e.id, e.content, e.role, e.session_id, e.timestamp, e.context_json FROM episodes e "
      "WHERE NOT EXISTS ( SELECT 1 FROM links l WHERE l.target_type = 'episode' AND l.target_id = e.id "
      "AND l.source_type = 'semantic' ) "
      "AND NOT EXISTS ( SELECT 1 FROM links l WHERE l.source_type = 'episode' AND l.source_id = e.id "
      "AND l.target_type = 'semantic' ) "
      "ORDER BY e.timestamp ASC LIMIT ?1",
      read_episode, limit);
}

Result<EpisodeDeletion> delete_episodes(Connection& db, std::span<const EpisodeId> ids) {
  EpisodeDeletion deleted;
  for (std::size_t start = 0; start < ids.size(); start += kDeleteChunkSize) {
    const std::span<const EpisodeId> chunk = ids.subspan(start, std::min(kDeleteChunkSize, ids.size() - start));
    TARNU_TRY(delete_chunk(db, chunk, deleted));
    for (const EpisodeId id : chunk) {
      TARNU_TRY(record_tombstone(db, "episode", id, "purge"));
    }
  }
  return deleted;
}

}  // namespace tarnu
