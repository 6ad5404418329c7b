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
#include "engine/src/store/deletion.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Inserts the episode (its embedding is not touched) and returns its new id.
// Nothing is validated. A context that cannot be written as JSON is the
// serialization error and writes nothing; database failures are returned.
Result<EpisodeId> store_episode(Connection& db, const NewEpisode& episode);

// The episode `id`. No such row is the not-found error "episode {id}"; a row
// that cannot be read, and any other failure, is the database error.
Result<Episode> get_episode(Connection& db, EpisodeId id);

// The episodes `ids` that exist, in the order of `ids` (an id given twice
// comes twice).
Result<std::vector<Episode>> get_episodes(Connection& db, std::span<const EpisodeId> ids);

// Whether the episode `id` is stored. Database failures are returned.
Result<bool> episode_exists(Connection& db, EpisodeId id);

// The turn of session `session_id` that a turn stored at `timestamp` follows:
// the latest stored turn of that session, by timestamp then id, whose
// timestamp is `timestamp` or earlier; absent when there is none. Turns
// appended in time order cost two index probes however long the session.
Result<std::optional<EpisodeId>> latest_turn_at_or_before(Connection& db, std::string_view session_id,
                                                           std::int64_t timestamp);

// The number of episodes.
Result<std::uint64_t> count_episodes(Connection& db);

// The episodes whose session id equals `session_id` exactly, oldest first.
Result<std::vector<Episode>> get_episodes_by_session(Connection& db, std::string_view session_id);

// At most `limit` episodes, oldest first, that no link joins to a semantic
// node (in either direction, of any link type).
Result<std::vector<Episode>> get_unconsolidated_episodes(Connection& db, std::uint32_t limit);

// At most `limit` episodes, oldest first (equal timestamps by id), that a
// consolidation offers its provider: unconsolidated as above, and not
// reviewed, that is, not shown to a provider before without being cited.
Result<std::vector<Episode>> get_episodes_to_offer(Connection& db, std::uint32_t limit);

// How many episodes get_episodes_to_offer would list without a limit; one
// count, no row read into memory.
Result<std::uint64_t> count_episodes_to_offer(Connection& db);

// Records the episodes `ids` as reviewed, stamped now, so that no later
// consolidation offers them; they stay unconsolidated. Ids that name no
// episode, and episodes already reviewed, are left alone. A reviewed
// episode's row goes with the episode (a trigger of the table).
Status mark_reviewed(Connection& db, std::span<const EpisodeId> ids);

// Those of `ids`, in the given order, that still name an episode no link
// joins to a semantic node (as get_unconsolidated_episodes counts them).
// Every failure is returned: the answer decides what a consolidation writes.
Result<std::vector<EpisodeId>> still_unconsolidated(Connection& db, std::span<const EpisodeId> ids);

// Deletes the episodes `ids` and everything derived from them; the one way
// episodes are deleted (purges and forgetting both come here). This is
// delete_nodes_with_cascade (deletion.hpp) over the episodes: each row goes
// with its full-text entry (through the table's trigger), its embedding, its
// links and its strength row, and every id given gets a tombstone of kind
// "episode" with the reason "purge". Callers run it inside transact.
Result<Deletion> delete_episodes(Connection& db, std::span<const EpisodeId> ids);

}  // namespace tarnu
