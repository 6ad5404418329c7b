// Node strengths, after the dual-strength model of memory: per node a storage
// strength (how well it is learned; grows with use, never falls) and a
// retrieval strength (how accessible it is now; back to 1.0 on every access,
// suppressed when a competing memory wins, and fading over time). One row of
// node_strengths per node, keyed by (kind text, id).
//
// A node need not have a row: one created without it gets its first row on
// its first access. Every failure is the database error. None of these
// functions opens a transaction.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// The constants of the model. The suppression factor is bound to its
// statement, widened from single precision; the others are written as exact
// decimals in the statements themselves, and are given here for code that
// reasons about the stored values in single precision.
inline constexpr float kInitialStorageStrength = 0.5f;      // row created with its node
inline constexpr float kFirstAccessStorageStrength = 0.6f;  // row created by a first access
inline constexpr float kStorageLearningRate = 0.05f;        // share of the distance to the ceiling per access
inline constexpr float kStorageCeiling = 1.0f;
inline constexpr float kRetrievalStrengthAfterAccess = 1.0f;
inline constexpr float kSuppressionFactor = 0.9f;
inline constexpr float kDecayFloor = 0.01f;  // retrieval strengths at or below it no longer decay

// Gives a newly created node its row: storage 0.5, retrieval 1.0, access
// count 1, last accessed now. A node that already has a row keeps it
// untouched.
Status init_strength(Connection& db, NodeRef node);

// Records an access of the node: a node without a row gets storage 0.6,
// retrieval 1.0, count 1; an existing row moves its storage strength a
// twentieth of the way to 1.0 (capped at 1.0, even from above), resets its
// retrieval strength to 1.0 and counts the access. Last accessed becomes now.
Status on_access(Connection& db, NodeRef node);

// Multiplies the node's retrieval strength by kSuppressionFactor, when a
// competing memory won a retrieval. A node without a row is left without one.
Status suppress_retrieval(Connection& db, NodeRef node);

// The nodes whose storage strength is below `storage_threshold` and whose
// retrieval strength is below `retrieval_threshold` (both strict; the
// thresholds are compared as their values widened to double), in the order
// the database yields them. Rows that cannot be read or name an unknown kind
// are skipped; a failure while stepping ends the list with what was read;
// failures to prepare or bind are returned.
Result<std::vector<NodeRef>> find_archivable(Connection& db, float storage_threshold, float retrieval_threshold);

// Deletes the node's row, if it has one.
Status delete_strength(Connection& db, NodeRef node);

// Multiplies `column` of `table` by `factor` (widened to double) in every row
// where it is above 0.01, and returns how many rows changed. Values at or
// below 0.01 stay as they are, so a repeated decay settles instead of
// approaching zero forever.
//
// The two names are pasted into the statement as they are: pass only names
// written in the engine's code, never text from outside.
Result<std::uint32_t> apply_multiplicative_sql(Connection& db, std::string_view table, std::string_view column,
                                               float factor);

}  // namespace tarnu
