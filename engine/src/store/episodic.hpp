// The episodic store: one row of `episodes` per conversation turn, with its
// speaker role, session, time and conversational context. The full-text
// index follows the table through its triggers.
//
// Reading a row: an unknown role text reads as the user's, and a context that
// is not valid JSON reads as the default context (the rest of the row is
// kept). List reads skip rows that cannot be read and end quietly, with what
// they have, at a failure while stepping; failures to prepare or bind are
// returned.
//
// None of these functions opens a transaction; delete_episodes is atomic only
// inside the caller's.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Inserts the episode (its embedding is not touched) and returns its new id.
// Nothing is validated. A context that cannot be written as JSON is the
// serialization error and writes nothing; database failures are returned.
Result<EpisodeId> store_episode(Connection& db, const NewEpisode& episode);

// The episode `id`. No such row is the not-found error "episode {id}"; a row
// that cannot be read, and any other failure, is the database error.
Result<Episode> get_episode(Connection& db, EpisodeId id);

// The number of episodes.
Result<std::uint64_t> count_episodes(Connection& db);

// The episodes whose session id equals `session_id` exactly, oldest first.
Result<std::vector<Episode>> get_episodes_by_session(Connection& db, std::string_view session_id);

// At most `limit` episodes, oldest first, that no link joins to a semantic
// node (in either direction, of any link type).
Result<std::vector<Episode>> get_unconsolidated_episodes(Connection& db, std::uint32_t limit);

// What delete_episodes removed: episode rows, and the embedding, link and
// strength rows that named one of them.
struct EpisodeDeletion {
  std::uint32_t episodes = 0;
  std::uint32_t embeddings = 0;
  std::uint32_t links = 0;
  std::uint32_t strengths = 0;

  friend bool operator==(const EpisodeDeletion&, const EpisodeDeletion&) = default;
};

// Deletes the episodes `ids` and everything derived from them; the one way
// episodes are deleted (purges and forgetting both come here).
//
// For each id: the episode row (its full-text entry follows through the
// table's trigger), its embedding (kind "episode"), every link whose source
// or target is that episode, and its strength row. Then a tombstone of kind
// "episode" with the reason "purge" is written for every id given, in list
// order: also for ids without a row, and twice for an id given twice.
//
// Any number of ids is accepted: they are deleted in chunks, each table
// through its index. The counts are of rows actually removed, so a missing or
// repeated id adds nothing, and a link between two deleted episodes counts
// once. An empty list returns zeros without touching the database.
//
// The first failure is returned and ends the deletion; what was done before
// it stays unless the caller's transaction rolls back, so callers run this
// inside transact.
Result<EpisodeDeletion> delete_episodes(Connection& db, std::span<const EpisodeId> ids);

}  // namespace tarnu
