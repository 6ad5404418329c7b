// The plain records and enumerations that the engine passes around, their
// text forms, and the JSON forms of the two JSON columns.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/src/error.hpp"

namespace tarnu {

using EpisodeId = std::int64_t;  // an episodes.id
using NodeId = std::int64_t;     // a semantic_nodes.id
using Embedding = std::vector<float>;

// --- Enumerations -------------------------------------------------------------
// Each member's text is both what the database stores and what Python shows.
// from_str is exact: case-sensitive, no trimming, no prefixes.

enum class Role : std::uint8_t { kUser = 0, kAssistant = 1, kSystem = 2 };
enum class SemanticType : std::uint8_t { kFact = 0, kRelationship = 1, kEvent = 2, kConcept = 3 };
enum class LinkType : std::uint8_t {
  kTemporal = 0,
  kTopical = 1,
  kEntity = 2,
  kCausal = 3,
  kCoRetrieval = 4,
  kMemberOf = 5,
  kSupersedes = 6,
};
// The kind of node a NodeRef names, and so the table its id is a row of.
enum class NodeKind : std::uint8_t { kEpisode = 0, kSemantic = 1, kPreference = 2, kCategory = 3 };

std::string_view as_str(Role role);
std::string_view as_str(SemanticType type);
std::string_view as_str(LinkType type);
std::string_view as_str(NodeKind kind);

// from_str<Role>("user") is Role::kUser; an unknown text is absent.
template <class E>
std::optional<E> from_str(std::string_view text);
template <>
std::optional<Role> from_str<Role>(std::string_view text);
template <>
std::optional<SemanticType> from_str<SemanticType>(std::string_view text);
template <>
std::optional<LinkType> from_str<LinkType>(std::string_view text);
template <>
std::optional<NodeKind> from_str<NodeKind>(std::string_view text);

// A typed reference to any node of the memory.
struct NodeRef {
  NodeKind kind = NodeKind::kEpisode;
  std::int64_t id = 0;

  // The reference for a kind text and an id; absent when the text is not one
  // of the four kind texts. Any id is accepted.
  static std::optional<NodeRef> from_parts(std::string_view kind_text, std::int64_t id);

  std::string_view kind_str() const { return as_str(kind); }

  friend bool operator==(const NodeRef&, const NodeRef&) = default;
  // By kind, then id: a fixed order where a list must not depend on a hash.
  friend auto operator<=>(const NodeRef&, const NodeRef&) = default;
};

// --- Records ------------------------------------------------------------------

// The conversational context of an episode (episodes.context_json).
struct EpisodeContext {
  std::vector<std::string> topics;
  float sentiment = 0.0f;
  std::uint32_t conversation_turn = 0;
  std::vector<std::string> mentioned_entities;
  std::optional<EpisodeId> preceding_episode;

  friend bool operator==(const EpisodeContext&, const EpisodeContext&) = default;
};

// One stored conversation turn.
struct Episode {
  EpisodeId id = 0;
  std::string content;
  Role role = Role::kUser;
  std::string session_id;
  std::int64_t timestamp = 0;
  EpisodeContext context;
};

// The input for storing an episode.
struct NewEpisode {
  std::string content;
  Role role = Role::kUser;
  std::string session_id;
  std::int64_t timestamp = 0;
  EpisodeContext context;
  std::optional<Embedding> embedding;
};

// One knowledge node.
struct SemanticNode {
  NodeId id = 0;
  std::string content;
  SemanticType node_type = SemanticType::kFact;
  float confidence = 0.0f;
  std::vector<EpisodeId> source_episodes;
  std::int64_t created_at = 0;
  std::int64_t last_corroborated = 0;
  std::uint32_t corroboration_count = 0;
  std::optional<std::int64_t> category_id;
  // The node that replaced this one when a newer piece of knowledge
  // contradicted it, and when that was decided; both absent while it is live.
  std::optional<NodeId> superseded_by;
  std::optional<std::int64_t> superseded_at;
};

// What a consolidation provider proposes.
struct NewSemanticNode {
  std::string content;
  SemanticType node_type = SemanticType::kFact;
  float confidence = 0.0f;
  std::vector<EpisodeId> source_episodes;
  std::optional<Embedding> embedding;
  // The model `embedding` comes from, recorded beside it: the embedding
  // provider's name when that provider made it, empty otherwise.
  std::string embedding_model;
};

// One raw implicit observation.
struct Impression {
  std::int64_t id = 0;
  std::string domain;
  std::string observation;
  float valence = 0.0f;
  std::int64_t timestamp = 0;
};

// What a provider extracts from an interaction.
struct NewImpression {
  std::string domain;
  std::string observation;
  float valence = 0.0f;
};

// A crystallised preference.
struct Preference {
  std::int64_t id = 0;
  std::string domain;
  std::string preference;
  float confidence = 0.0f;
  std::uint32_t evidence_count = 0;
  std::int64_t first_observed = 0;
  std::int64_t last_reinforced = 0;
};

// An emergent category.
struct Category {
  std::int64_t id = 0;
  std::string label;
  NodeId prototype_node = 0;
  std::uint32_t member_count = 0;
  std::optional<Embedding> centroid;
  std::int64_t created_at = 0;
  std::int64_t last_updated = 0;
  float stability = 0.0f;
  std::optional<std::int64_t> parent_id;
};

// One directed, weighted link of the association graph.
struct Link {
  std::int64_t id = 0;
  NodeRef source;
  NodeRef target;
  LinkType link_type = LinkType::kTemporal;
  float forward_weight = 0.0f;
  float backward_weight = 0.0f;
  std::int64_t created_at = 0;
  std::int64_t last_activated = 0;
  std::uint32_t activation_count = 0;
};

// One exchange handed to the dream cycle for impression extraction.
struct Interaction {
  std::string text;
  Role role = Role::kUser;
  std::string session_id;
  std::int64_t timestamp = 0;
  EpisodeContext context;
};

// The optional filters and hints of a query.
struct QueryContext {
  std::optional<std::int64_t> current_timestamp;
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  std::vector<std::string> topics;
  std::vector<std::string> mentioned_entities;
  std::vector<std::string> exclude_terms;
  std::optional<std::string> session_id;
  float sentiment = 0.0f;
  std::optional<std::int64_t> category_id;
};

// Relative weights of the full-text, vector and graph rankings.
struct FusionWeights {
  float full_text = 0.0f;
  float vector = 0.0f;
  float graph = 0.0f;
};

// A retrieval request.
struct Query {
  std::string text;
  std::optional<Embedding> embedding;
  QueryContext context;
  std::size_t max_results = 0;
  std::optional<FusionWeights> fusion_weights;
  // False asks without any side effect: the query strengthens, links and
  // suppresses nothing, so it writes nothing at all.
  bool learn = true;
  // Whether knowledge that newer knowledge has replaced may answer; each
  // such result carries its superseded_by.
  bool include_superseded = false;
};

// One retrieval result.
struct ScoredMemory {
  NodeRef node;
  std::string content;
  double score = 0.0;
  std::int64_t timestamp = 0;
  std::optional<Role> role;  // episodes only
  // Superseded knowledge only (a query that asked for it): its replacement.
  std::optional<NodeId> superseded_by;
};

// Selects semantic nodes for listing.
struct KnowledgeFilter {
  std::optional<SemanticType> node_type;
  std::optional<float> min_confidence;
  std::optional<std::size_t> limit;
  std::optional<std::string> category;
};

// Selects what a purge deletes.
struct PurgeFilter {
  struct BySession {
    std::string session_id;
  };
  struct ByEpisode {
    std::int64_t episode_id = 0;
  };
  struct OlderThan {
    std::int64_t timestamp = 0;  // episodes strictly older are purged
  };
  struct BelowStrength {
    float retrieval_strength = 0.0f;  // nodes whose retrieval strength is lower are purged
  };
  struct All {};
  std::variant<BySession, ByEpisode, OlderThan, BelowStrength, All> selector;
};

// --- Reports --------------------------------------------------------------------
// Every counter counts what one run did.

struct ConsolidationReport {
  std::uint32_t episodes_processed = 0;
  std::uint32_t nodes_created = 0;
  std::uint32_t links_created = 0;
  std::uint32_t categories_assigned = 0;
};

struct PerfumingReport {
  std::uint32_t impressions_stored = 0;
  std::uint32_t preferences_crystallized = 0;
  std::uint32_t preferences_reinforced = 0;
};

struct TransformationReport {
  std::uint32_t duplicates_merged = 0;
  std::uint32_t links_decayed = 0;
  std::uint32_t links_pruned = 0;
  std::uint32_t preferences_decayed = 0;
  std::uint32_t impressions_pruned = 0;
  std::uint32_t categories_discovered = 0;
  std::uint32_t categories_merged = 0;
  std::uint32_t categories_dissolved = 0;
  std::uint32_t categories_split = 0;
};

struct ForgettingReport {
  std::uint32_t nodes_decayed = 0;
  std::uint32_t nodes_archived = 0;
};

struct DreamReport {
  ConsolidationReport consolidation;
  std::optional<PerfumingReport> perfuming;  // absent without an interaction
  TransformationReport transformation;
  ForgettingReport forgetting;
};

struct PurgeReport {
  std::uint32_t episodes_deleted = 0;
  std::uint32_t nodes_deleted = 0;
  std::uint32_t links_deleted = 0;
  std::uint32_t embeddings_deleted = 0;
};

struct MemoryStatus {
  std::uint64_t episode_count = 0;
  std::uint64_t semantic_node_count = 0;
  std::uint64_t preference_count = 0;
  std::uint64_t impression_count = 0;
  std::uint64_t link_count = 0;
  std::uint64_t embedding_count = 0;
  std::uint64_t category_count = 0;
};

// --- JSON columns ---------------------------------------------------------------

// Compact JSON of an episode context, keys in field order, for instance
// {"topics":[],"sentiment":0.0,"conversation_turn":0,"mentioned_entities":[],"preceding_episode":null}.
// The sentiment is its shortest round-trip text, or null when not finite.
Result<std::string> to_json(const EpisodeContext& context);
// Compact JSON array of episode ids, for instance [3,4].
Result<std::string> to_json(std::span<const EpisodeId> episodes);

// Reads a JSON column, or gives the type's default when the text is not valid
// JSON for the type (a damaged column reads as the default; nothing is
// reported). Context keys may come in any order and each is optional; unknown
// keys are ignored; a repeated key or a value of the wrong type is invalid.
template <class T>
T from_json_or_default(std::string_view text);
template <>
EpisodeContext from_json_or_default<EpisodeContext>(std::string_view text);
template <>
std::vector<EpisodeId> from_json_or_default<std::vector<EpisodeId>>(std::string_view text);

// The shortest decimal text that reads back as the same float, always with a
// digit after the point (0.5, 1.0, -0.0), in exponent form without a plus sign
// (1e-5, 1.5e16) when the magnitude is nonzero and below 1e-4 or at least 1e16.
// Non-finite values give NaN, inf or -inf.
std::string shortest_float_text(float value);

}  // namespace tarnu

template <>
struct std::hash<tarnu::NodeRef> {
  std::size_t operator()(const tarnu::NodeRef& ref) const noexcept {
    const auto kind = static_cast<std::uint64_t>(ref.kind);
    const auto id = static_cast<std::uint64_t>(ref.id);
    // Kind in the top bits; then a 64-bit mix so nearby ids spread out.
    std::uint64_t h = id ^ (kind << 62) ^ (kind * 0x9e3779b97f4a7c15ULL);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }
};
