// The Admin manager: status, purges and read-only lookups.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/error.hpp"
#include "engine/src/memory.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// The invalid-input text of reembed without an embedding provider.
inline constexpr std::string_view kReembedWithoutProviderMessage =
    "reembed needs an embedding provider: install one with set_embedding_provider";

// What reembed did.
struct ReembedReport {
  std::uint64_t embedded = 0;  // nodes given a vector by the current provider
  std::uint64_t failed = 0;    // nodes the provider failed on, left without a vector
  std::uint32_t centroids = 0;  // categories whose centroid was recomputed
};

// Told after each batch of reembed has committed: the nodes handled so far
// and the number of nodes the run visits (nodes deleted meanwhile are
// skipped, so `done` may end below `total`). A failure stops the run, the
// batches before it staying written.
using ReembedProgress = std::function<Status(std::uint64_t done, std::uint64_t total)>;

// Node texts shown for display are cut after this many characters.
inline constexpr std::size_t kLabelCharacters = 30;

// `text` unchanged when it has at most kLabelCharacters characters (Unicode
// scalar values, not bytes); otherwise its first kLabelCharacters characters
// followed by "...". Bytes that are not valid UTF-8 count one character each.
std::string truncate_label(std::string_view text);

class Admin {
 public:
  explicit Admin(Tarnu& memory) : memory_(memory) {}

  // The seven counts of the memory; the first failing count is returned.
  Result<MemoryStatus> status();

  // Deletes what `filter` selects, in one immediate transaction, and reports
  // the rows really deleted. Every episode and semantic node deleted takes
  // its embedding, its links and its strength row with it and leaves a
  // tombstone.
  //
  // - BySession: the session's episodes.
  // - ByEpisode: that one episode, if it exists (none is deleted, and no
  //   tombstone written, for an id that names no episode).
  // - OlderThan: the episodes with a timestamp before the given one.
  // - BelowStrength: the episodes and semantic nodes whose strength row has
  //   a retrieval strength below the threshold. Nodes without a strength row,
  //   preferences, impressions and categories stay; a category whose
  //   prototype goes takes another member as prototype, or is dissolved when
  //   none is left, and categories that lose members are recounted.
  // - All: every episode, impression, preference, embedding, link, strength
  //   row, category and semantic node (tombstones and conflicts stay). Only
  //   this form writes no tombstones.
  //
  // The report counts episodes, semantic nodes, links and embeddings deleted
  // (member_of links of dissolved categories included). A failure rolls the
  // purge back and is returned.
  Result<PurgeReport> purge(const PurgeFilter& filter);

  // Every category, or those at least `min_stability` stable
  // (list_categories).
  Result<std::vector<Category>> categories(std::optional<float> min_stability);

  // The preferences, of one domain or all (get_preferences).
  Result<std::vector<Preference>> preferences(std::optional<std::string_view> domain);

  // The impressions, of one domain or all, newest first, at most `limit`
  // when given (get_impressions).
  Result<std::vector<Impression>> impressions(std::optional<std::string_view> domain,
                                              std::optional<std::uint32_t> limit);

  // How many turns consolidation would still offer its provider: neither
  // consolidated nor reviewed (count_episodes_to_offer).
  Result<std::uint64_t> consolidation_backlog();

  // A short display text for a node: an episode's or a semantic node's
  // content, or a category's label, through truncate_label; absent when no
  // such node exists. A preference is not looked up: "preference#{id}".
  Result<std::optional<std::string>> node_content(NodeKind kind, std::int64_t id);

  // The category of a semantic node, if any (get_node_category).
  Result<std::optional<Category>> node_category(NodeId node_id);

  // The direct children of a category (get_subcategories).
  Result<std::vector<Category>> subcategories(std::int64_t parent_id);

  // Gives every stored node that has a text (the episodes' and semantic
  // nodes' contents, and the preferences as "{domain}: {preference}") a new
  // vector from the installed embedding provider, under its model name: for
  // a memory whose host changed models, so that the vectors of the old model
  // no longer sit beside the new model's. Only the nodes there when the run
  // begins are visited, `batch_size` at a time: one embed_batch call with no
  // transaction open, then one immediate transaction writing the batch, then
  // `progress` (when given). A node the provider fails on loses its old
  // vector. After the last batch, every category's centroid becomes the mean
  // of its members' new vectors, in one more transaction.
  //
  // Invalid input: kReembedWithoutProviderMessage; "batch_size must be
  // greater than 0". A stop of the provider, a failing write or a failing
  // `progress` ends the run with that failure; the batches written before it
  // stay, the centroids are not recomputed, and a later run does it all
  // again.
  Result<ReembedReport> reembed(std::uint32_t batch_size, const ReembedProgress& progress);

 private:
  Tarnu& memory_;
};

}  // namespace tarnu
