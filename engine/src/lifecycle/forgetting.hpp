// Forgetting: the periodic fading of retrieval strengths, and the archiving
// of episodes and semantic nodes whose storage and retrieval strengths have
// both fallen below their thresholds. What is archived leaves only its
// tombstone.
//
// Nothing here opens a transaction; the caller runs one forgetting inside one.
#pragma once

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Factor applied to every retrieval strength above 0.01, once per run.
inline constexpr float kRetrievalDecayFactor = 0.95f;
// A node is archived when its storage strength is below this ...
inline constexpr float kArchiveStorageThreshold = 0.1f;
// ... and its retrieval strength, after the run's decay, below this.
inline constexpr float kArchiveRetrievalThreshold = 0.05f;

// Decays every retrieval strength, then deletes the archivable episodes and
// semantic nodes with everything that hangs on them (embedding, links,
// strength row; a category whose prototype goes takes another member first,
// or is dissolved), each with its tombstone. Preferences and categories are
// never archived. Returns the report, or the first failure unchanged.
Result<ForgettingReport> forget(Connection& db);

}  // namespace tarnu
