// The purges: which turns and knowledge each kind of purge selects, and
// their deletion through the one deletion path (deletion.hpp).
#pragma once

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Deletes what `filter` selects and reports the rows really deleted. Every
// episode and semantic node deleted takes its embedding, its links and its
// strength row with it and leaves a tombstone.
//
// - BySession: the session's episodes.
// - ByEpisode: that one episode, if it exists (none is deleted, and no
//   tombstone written, for an id that names no episode).
// - OlderThan: the episodes with a timestamp before the given one.
// - BelowStrength: the episodes and semantic nodes whose strength row has a
//   retrieval strength below the threshold. Nodes without a strength row,
//   preferences, impressions and categories stay; a category whose prototype
//   goes takes another member as prototype, or is dissolved when none is
//   left, and categories that lose members are recounted.
// - All: every episode, impression, preference, embedding, link, strength
//   row, category and semantic node (tombstones and conflicts stay). Only
//   this form writes no tombstones.
//
// The report counts episodes, semantic nodes, links and embeddings deleted
// (member_of links of dissolved categories included). The first failure is
// returned; the caller's transaction makes the purge all or nothing.
Result<PurgeReport> purge_matching(Connection& db, const PurgeFilter& filter);

}  // namespace tarnu
