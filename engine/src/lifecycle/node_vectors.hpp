// The vectors of stored nodes made after the nodes themselves: those of the
// preferences that perfuming crystallised, and those of every node with a
// text when the host changes models. The embedding provider is always asked
// with no transaction open; what it answered is written afterwards, against
// the store as it is by then.
//
// Nothing here opens a transaction or calls a provider: the callers ask the
// provider between reading the texts and writing the vectors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// A stored node and the text its vector is made from.
struct NodeText {
  NodeRef node;
  std::string text;
};

// The text a preference's vector is made from: "{domain}: {preference}",
// the words by which the full-text search finds it too.
std::string preference_text(std::string_view domain, std::string_view preference);

// The texts of `nodes`, viewed in place, for the provider.
std::vector<std::string_view> texts_of(std::span<const NodeText> nodes);

// The preferences that have no vector, by id, with their texts.
Result<std::vector<NodeText>> preferences_without_vector(Connection& db);

// What write_node_vectors did.
struct NodeVectorWrite {
  std::uint64_t stored = 0;   // vectors written
  std::uint64_t cleared = 0;  // nodes left without a vector, the provider having failed on them
};

// Writes vectors[i] for nodes[i] under `model`, replacing the node's earlier
// vector; a node whose vector is absent loses its earlier vector, which lies
// in another space than the memory's. A node deleted since its text was read
// gets nothing and counts nowhere. Runs in the caller's transaction; the
// first failure is returned.
Result<NodeVectorWrite> write_node_vectors(Connection& db, std::span<const NodeText> nodes,
                                           std::span<const std::optional<Embedding>> vectors, std::string_view model);

// Walks every stored node that has a text (episodes, then semantic nodes,
// then preferences, each by id) in pages, for giving them all new vectors.
// Only the nodes there when the walk began are visited: a node stored later
// got its vector from the current provider already.
class NodeTextWalk {
 public:
  // Reads where each kind ends now, and how many nodes the walk will visit.
  static Result<NodeTextWalk> begin(Connection& db);

  // The nodes the walk visits, as counted when it began.
  std::uint64_t total() const { return total_; }

  // The next at most `limit` nodes (limit > 0), in walk order; empty at the
  // end. Nodes deleted meanwhile are skipped.
  Result<std::vector<NodeText>> next(Connection& db, std::uint32_t limit);

 private:
  static constexpr std::size_t kKinds = 3;

  // The largest id of each kind when the walk began (0: none).
  std::array<std::int64_t, kKinds> last_{};
  std::uint64_t total_ = 0;
  // The kind being walked, and the last id of it handed out.
  std::size_t kind_ = 0;
  std::int64_t after_ = 0;
};

}  // namespace tarnu
