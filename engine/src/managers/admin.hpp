// The Admin manager: status, purges, read-only lookups, and the memory's
// files: its key, copies, exports and imports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/error.hpp"
#include "engine/src/memory.hpp"
#include "engine/src/text/label.hpp"
#include "engine/src/transfer/transfer.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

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

  // Re-encrypts the memory with `new_key` (Tarnu::rekey).
  Status rekey(std::string_view new_key);

  // A consistent copy of the memory at `path` while it stays in use, under
  // its own passphrase or `new_key` (backup_database, backup.hpp).
  Status backup(std::string_view path, std::optional<std::string_view> new_key);

  // Refuses `path` as the destination of a file written beside the memory
  // (check_output_path, output_path.hpp).
  Status check_output_path(std::string_view path);

  // Every row of the memory to a JSON Lines file at `path`, and back into an
  // empty memory (export_memory and import_memory, transfer.hpp); each
  // returns the lines written or read.
  Result<std::uint64_t> export_to(const std::string& path, const TransferProgress& progress);
  Result<std::uint64_t> import_from(const std::string& path, const TransferProgress& progress);

  // The bytes the in-memory copy of the vectors may hold (see
  // Tarnu::set_vector_cache_budget).
  void set_vector_cache_budget(std::size_t bytes);

 private:
  Tarnu& memory_;
};

}  // namespace tarnu
