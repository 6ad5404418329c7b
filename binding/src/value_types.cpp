/*
 * Defines the Python value classes over the engine's records and reports, and converts between
 * those objects and engine records in both directions. Each class is a ClassDef: a name, a
 * representation built with join, and an attribute table. add_value_classes registers all of them.
 * Output classes wrap a copy of an engine record through the to_python overloads. The four input
 * classes hold plain field structs whose assignments are checked by per-field converters; the
 * convert_* functions copy such an object's fields under a shared use, turn role and node-type
 * texts into enumerations, check rules that span fields, and build the engine record.
 */
#include "binding/src/value_types.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/src/convert.hpp"
#include "binding/src/text.hpp"
#include "binding/src/value_class.hpp"

namespace tarnu::py {
namespace {

// --- Representation helpers -------------------------------------------------------

void append(std::string& out, std::string_view text) { out.append(text); }
// String literals and std::string are not integral, so they convert to string_view and take the
// overload above. Only integer values reach this one.
template <std::integral T>
void append(std::string& out, T value) {
  // std::to_string gives plain decimal with a leading '-' for negatives, so -3 becomes "-3"; no
  // grouping or padding is added.
  out.append(std::to_string(value));
}

// Texts and integers (in plain decimal) one after another.
template <class... Parts>
std::string join(const Parts&... parts) {
  // The fold appends the parts left to right in argument order, so join("id=", 5, ")") yields
  // "id=5)".
  std::string out;
  (append(out, parts), ...);
  return out;
}

// "None", or "Some(" and the rendered value and ")".
template <class T, class Render>
std::string some_or_none(const std::optional<T>& value, Render&& render) {
  // `render` must return something append accepts. An absent value gives the bare text None, and
  // limit 3 gives "Some(3)".
  return value.has_value() ? join("Some(", render(*value), ")") : std::string("None");
}

// Widening float to double is exact, so fixed_point rounds the float's exact stored value. For
// example, 0.8f, stored as 0.800000011920928955..., becomes "0.800".
std::string three_decimals(float value) { return fixed_point(static_cast<double>(value), 3); }

// --- Reports ------------------------------------------------------------------------

std::string repr_consolidation(const ConsolidationReport& r) {
  // Only the four counters are shown, each as plain decimal, in the same order as the attribute
  // table below.
  return join("ConsolidationReport(episodes_processed=", r.episodes_processed, ", nodes_created=", r.nodes_created,
              ", links_created=", r.links_created, ", categories_assigned=", r.categories_assigned, ")");
}
// Has no Constructor, so it is an output class: its attributes are read-only, and calling
// PyConsolidationReport() from Python raises "No constructor defined for PyConsolidationReport".
constexpr ClassDef kConsolidationReport{
    "builtins.PyConsolidationReport", repr_consolidation,
    attributes(field<&ConsolidationReport::episodes_processed>("episodes_processed"),
               field<&ConsolidationReport::nodes_created>("nodes_created"),
               field<&ConsolidationReport::links_created>("links_created"),
               field<&ConsolidationReport::categories_assigned>("categories_assigned"))};

std::string repr_perfuming(const PerfumingReport& r) {
  // Each counter is an integer field, so join renders it through std::to_string.
  return join("PerfumingReport(impressions_stored=", r.impressions_stored,
              ", preferences_crystallized=", r.preferences_crystallized,
              ", preferences_reinforced=", r.preferences_reinforced, ")");
}
// An output class, like the other reports: built only from C++ through to_python.
constexpr ClassDef kPerfumingReport{
    "builtins.PyPerfumingReport", repr_perfuming,
    attributes(field<&PerfumingReport::impressions_stored>("impressions_stored"),
               field<&PerfumingReport::preferences_crystallized>("preferences_crystallized"),
               field<&PerfumingReport::preferences_reinforced>("preferences_reinforced"))};

// Shows only the first three counters.
std::string repr_transformation(const TransformationReport& r) {
  return join("TransformationReport(duplicates_merged=", r.duplicates_merged, ", links_decayed=", r.links_decayed,
              ", links_pruned=", r.links_pruned, ")");
}
// The table exposes all nine counters as attributes, even though the representation above shows
// only three.
constexpr ClassDef kTransformationReport{
    "builtins.PyTransformationReport", repr_transformation,
    attributes(field<&TransformationReport::duplicates_merged>("duplicates_merged"),
               field<&TransformationReport::links_decayed>("links_decayed"),
               field<&TransformationReport::links_pruned>("links_pruned"),
               field<&TransformationReport::preferences_decayed>("preferences_decayed"),
               field<&TransformationReport::impressions_pruned>("impressions_pruned"),
               field<&TransformationReport::categories_discovered>("categories_discovered"),
               field<&TransformationReport::categories_merged>("categories_merged"),
               field<&TransformationReport::categories_dissolved>("categories_dissolved"),
               field<&TransformationReport::categories_split>("categories_split"))};

std::string repr_forgetting(const ForgettingReport& r) {
  // Both counters print as plain decimal integers.
  return join("ForgettingReport(nodes_decayed=", r.nodes_decayed, ", nodes_archived=", r.nodes_archived, ")");
}
// Read-only; each read converts the counter with to_python.
constexpr ClassDef kForgettingReport{
    "builtins.PyForgettingReport", repr_forgetting,
    attributes(field<&ForgettingReport::nodes_decayed>("nodes_decayed"),
               field<&ForgettingReport::nodes_archived>("nodes_archived"))};

// The stage reports appear as their own representations in quoted form; a
// perfuming report, when there is one, only as "...".
std::string repr_dream(const DreamReport& r) {
  // quoted adds the surrounding double quotes. The nested representations hold only names, digits
  // and punctuation, so nothing inside them gets escaped. The "..." and None stand unquoted.
  return join("DreamReport(consolidation=", quoted(repr_consolidation(r.consolidation)),
              ", perfuming=", r.perfuming.has_value() ? "..." : "None",
              ", transformation=", quoted(repr_transformation(r.transformation)),
              ", forgetting=", quoted(repr_forgetting(r.forgetting)), ")");
}
// Each nested read builds a new object from a copy of the sub-report, so report.consolidation is
// report.consolidation is False. An absent perfuming report reads as None.
constexpr ClassDef kDreamReport{
    "builtins.PyDreamReport", repr_dream,
    attributes(nested<&DreamReport::consolidation, kConsolidationReport>("consolidation"),
               nested<&DreamReport::perfuming, kPerfumingReport>("perfuming"),
               nested<&DreamReport::transformation, kTransformationReport>("transformation"),
               nested<&DreamReport::forgetting, kForgettingReport>("forgetting"))};

std::string repr_purge(const PurgeReport& r) {
  // The four deletion counts appear in the same order as the attributes.
  return join("PurgeReport(episodes_deleted=", r.episodes_deleted, ", nodes_deleted=", r.nodes_deleted,
              ", links_deleted=", r.links_deleted, ", embeddings_deleted=", r.embeddings_deleted, ")");
}
// Read-only output class over PurgeReport.
constexpr ClassDef kPurgeReport{
    "builtins.PyPurgeReport", repr_purge,
    attributes(field<&PurgeReport::episodes_deleted>("episodes_deleted"),
               field<&PurgeReport::nodes_deleted>("nodes_deleted"),
               field<&PurgeReport::links_deleted>("links_deleted"),
               field<&PurgeReport::embeddings_deleted>("embeddings_deleted"))};

std::string repr_status(const MemoryStatus& s) {
  // The representation shortens the names (episodes rather than episode_count), while the
  // attributes below keep the record's field names.
  return join("MemoryStatus(episodes=", s.episode_count, ", semantic_nodes=", s.semantic_node_count,
              ", preferences=", s.preference_count, ", impressions=", s.impression_count, ", links=", s.link_count,
              ", embeddings=", s.embedding_count, ", categories=", s.category_count, ")");
}
// Seven read-only counters. Python sees the field names that the representation above shortens.
constexpr ClassDef kMemoryStatus{
    "builtins.PyMemoryStatus", repr_status,
    attributes(field<&MemoryStatus::episode_count>("episode_count"),
               field<&MemoryStatus::semantic_node_count>("semantic_node_count"),
               field<&MemoryStatus::preference_count>("preference_count"),
               field<&MemoryStatus::impression_count>("impression_count"),
               field<&MemoryStatus::link_count>("link_count"),
               field<&MemoryStatus::embedding_count>("embedding_count"),
               field<&MemoryStatus::category_count>("category_count"))};

// --- Records --------------------------------------------------------------------------

std::string repr_episode(const Episode& e) {
  // The role enumeration is shown as its text and quoted. The content and timestamp are left out
  // of the representation.
  return join("Episode(id=", e.id, ", role=", quoted(as_str(e.role)), ", session_id=", quoted(e.session_id), ")");
}
constexpr ClassDef kEpisode{
    "builtins.PyEpisode", repr_episode,
    attributes(field<&Episode::id>("id"),
               field<&Episode::content>("content"),
               field<&Episode::role>("role"),
               field<&Episode::session_id>("session_id"),
               field<&Episode::timestamp>("timestamp"))};

std::string repr_scored(const ScoredMemory& m) {
  // The score is rounded ties-to-even to exactly four decimals, so a score of 0.5 shows as
  // "0.5000". The node kind is quoted; the node id is plain decimal.
  return join("ScoredMemory(score=", fixed_point(m.score, 4), ", node_type=", quoted(m.node.kind_str()),
              ", node_id=", m.node.id, ")");
}
// node_type and node_id are both read through the nested NodeRef by a two-member path: node_type
// reads record.node.kind, and node_id reads record.node.id.
constexpr ClassDef kScoredMemory{
    "builtins.PyScoredMemory", repr_scored,
    attributes(field<&ScoredMemory::content>("content"),
               field<&ScoredMemory::score>("score"),
               field<&ScoredMemory::node, &NodeRef::kind>("node_type",
                                                          "(type_str, id) tuple identifying the source node"),
               field<&ScoredMemory::node, &NodeRef::id>("node_id"),
               field<&ScoredMemory::role>("role"),
               field<&ScoredMemory::timestamp>("timestamp"),
               field<&ScoredMemory::superseded_by>("superseded_by"))};

std::string repr_semantic(const SemanticNode& n) {
  // The confidence is a float shown with three decimals through three_decimals.
  return join("SemanticNode(id=", n.id, ", node_type=", quoted(as_str(n.node_type)),
              ", confidence=", three_decimals(n.confidence), ")");
}
// source_episodes is a vector field, so each read returns a new Python list. superseded_by and
// superseded_at read as None when absent.
constexpr ClassDef kSemanticNode{
    "builtins.PySemanticNode", repr_semantic,
    attributes(field<&SemanticNode::id>("id"),
               field<&SemanticNode::content>("content"),
               field<&SemanticNode::node_type>("node_type"),
               field<&SemanticNode::confidence>("confidence"),
               field<&SemanticNode::source_episodes>("source_episodes"),
               field<&SemanticNode::created_at>("created_at"),
               field<&SemanticNode::last_corroborated>("last_corroborated"),
               field<&SemanticNode::corroboration_count>("corroboration_count"),
               field<&SemanticNode::superseded_by>("superseded_by"),
               field<&SemanticNode::superseded_at>("superseded_at"))};

std::string repr_preference(const Preference& p) {
  // The domain is quoted; the preference text itself is not shown.
  return join("Preference(id=", p.id, ", domain=", quoted(p.domain), ", confidence=", three_decimals(p.confidence),
              ")");
}
// Read-only output class over Preference.
constexpr ClassDef kPreference{
    "builtins.PyPreference", repr_preference,
    attributes(field<&Preference::id>("id"),
               field<&Preference::domain>("domain"),
               field<&Preference::preference>("preference"),
               field<&Preference::confidence>("confidence"),
               field<&Preference::evidence_count>("evidence_count"),
               field<&Preference::first_observed>("first_observed"),
               field<&Preference::last_reinforced>("last_reinforced"))};

std::string repr_impression(const Impression& i) {
  // The valence is shown with three decimals, as confidence is for nodes and preferences.
  return join("Impression(id=", i.id, ", domain=", quoted(i.domain), ", valence=", three_decimals(i.valence), ")");
}
// Read-only output class over Impression.
constexpr ClassDef kImpression{
    "builtins.PyImpression", repr_impression,
    attributes(field<&Impression::id>("id"),
               field<&Impression::domain>("domain"),
               field<&Impression::observation>("observation"),
               field<&Impression::valence>("valence"),
               field<&Impression::timestamp>("timestamp"))};

std::string repr_category(const Category& c) {
  // member_count prints as a plain integer and the label is quoted.
  return join("Category(id=", c.id, ", label=", quoted(c.label), ", member_count=", c.member_count, ")");
}
// No attribute is declared for the centroid, and to_python below drops it before wrapping.
constexpr ClassDef kCategory{
    "builtins.PyCategory", repr_category,
    attributes(field<&Category::id>("id"),
               field<&Category::label>("label"),
               field<&Category::prototype_node>("prototype_node"),
               field<&Category::member_count>("member_count"),
               field<&Category::created_at>("created_at"),
               field<&Category::last_updated>("last_updated"),
               field<&Category::stability>("stability"),
               field<&Category::parent_id>("parent_id"))};

// "Link(id=5, semantic:3 -[causal]-> episode:7)": the texts stand unquoted.
std::string repr_link(const Link& l) {
  // The node kinds and the link type are appended raw with no quoted(), so a kind text holding ':'
  // or ']' would blur the layout.
  return join("Link(id=", l.id, ", ", l.source.kind_str(), ":", l.source.id, " -[", as_str(l.link_type), "]-> ",
              l.target.kind_str(), ":", l.target.id, ")");
}
// The source and target NodeRef fields are flattened into four attributes through member paths, so
// Python sees no nested node object.
constexpr ClassDef kLink{
    "builtins.PyLink", repr_link,
    attributes(field<&Link::id>("id"),
               field<&Link::source, &NodeRef::kind>("source_type", "(type_str, id) for source node"),
               field<&Link::source, &NodeRef::id>("source_id"),
               field<&Link::target, &NodeRef::kind>("target_type", "(type_str, id) for target node"),
               field<&Link::target, &NodeRef::id>("target_id"),
               field<&Link::link_type>("link_type"),
               field<&Link::forward_weight>("forward_weight"),
               field<&Link::backward_weight>("backward_weight"),
               field<&Link::created_at>("created_at"),
               field<&Link::last_activated>("last_activated"),
               field<&Link::activation_count>("activation_count"))};

// --- Input classes ----------------------------------------------------------------------
// They hold what Python gave them: a role or node type stays text until the
// object is converted for a memory operation. What can be checked on a value
// alone (a vector's numbers, the fusion weights) is checked when it is
// assigned, as a ValueError that names the attribute.

// A sentiment: any number that stays finite in single precision. A NaN or an
// infinity would make every score of a query that compares with it NaN or
// infinite.
bool convert_sentiment(PyObject* value, float& out) {
  // The number is converted into a local variable, so `out` stays untouched on any failure.
  float sentiment = 0.0f;
  if (!convert_f32(value, sentiment)) return false;
  // The check runs on the value after it is narrowed to single precision, so it catches whatever
  // arrives there as NaN or an infinity.
  if (!std::isfinite(sentiment)) {
    // The message shows the refused value through shortest_float_text.
    raise(PyExc_ValueError, "sentiment must be a finite number, not " + shortest_float_text(sentiment));
    return false;
  }
  out = sentiment;
  return true;
}

// A vector given in place of the embedding provider's, for a turn or a
// query: a list or tuple of at least one number, each finite once narrowed
// to single precision.
bool convert_embedding(PyObject* value, Embedding& out) {
  // The vector is filled locally and moved into `out` only after every check passes.
  Embedding vector;
  // convert_items converts each item with convert_f32 and builds its error prefix with
  // item_prefix.
  if (!convert_items(value, vector, convert_f32, item_prefix)) return false;
  // An empty list or tuple converts without error, so emptiness needs its own check.
  if (vector.empty()) {
    raise(PyExc_ValueError, "embedding must not be empty");
    return false;
  }
  // The items are scanned in order and the first bad one is reported. For [1.0, nan] the message
  // names item 1.
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) {
      raise(PyExc_ValueError, join("embedding must hold finite numbers: item ", i, " is ",
                                   shortest_float_text(vector[i])));
      return false;
    }
  }
  out = std::move(vector);
  return true;
}

// The relative weights of the full-text, vector and graph rankings, in that
// order, as the attribute holds them.
using Weights = std::array<float, 3>;
// The index order matches Weights and the FusionWeights fields assigned in convert_query: 0 is
// full_text, 1 is vector, 2 is graph.
constexpr std::array<const char*, 3> kWeightNames = {"full_text", "vector", "graph"};

// Exactly three numbers, each finite and not negative.
bool convert_fusion_weights(PyObject* value, Weights& out) {
  // Any number of items is first collected into a vector, so a wrong length is reported with its
  // count. For (1, 2) the message ends "not 2".
  std::vector<float> weights;
  if (!convert_items(value, weights, convert_f32, item_prefix)) return false;
  if (weights.size() != kWeightNames.size()) {
    raise(PyExc_ValueError,
          join("fusion_weights must be three numbers (full_text, vector, graph), not ", weights.size()));
    return false;
  }
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // -0.0f < 0.0f is false, so a negative zero passes as a weight of zero.
    if (!std::isfinite(weights[i]) || weights[i] < 0.0f) {
      raise(PyExc_ValueError, join("fusion_weights: the ", kWeightNames[i],
                                   " weight must be finite and at least 0, not ", shortest_float_text(weights[i])));
      return false;
    }
  }
  // The length is known to be three here, so the copy fills `out` exactly.
  std::ranges::copy(weights, out.begin());
  return true;
}

// The record of PyNewEpisode. The constructor starts from this struct's default value, so each
// default here must match the "=" default in the signature text.
struct NewEpisodeFields {
  std::string content;
  // Kept as text. convert_new_episode turns it into a Role and raises ValueError for an unknown
  // one.
  std::string role;
  std::string session_id;
  // The constructor requires timestamp, so this 0 is replaced on every construction.
  std::int64_t timestamp = 0;
  // Keyword-only: the context and the turn's own vector.
  std::vector<std::string> topics;
  std::vector<std::string> mentioned_entities;
  // Assigned only through convert_sentiment, so any value stored here is finite.
  float sentiment = 0.0f;
  std::uint32_t conversation_turn = 0;
  std::optional<std::int64_t> preceding_episode;
  // Absent means no vector was given. A given one has passed convert_embedding.
  std::optional<Embedding> embedding;
};

std::string repr_new_episode(const NewEpisodeFields& e) {
  // Only the role and session are shown, both quoted.
  return join("NewEpisode(role=", quoted(e.role), ", session_id=", quoted(e.session_id), ")");
}
// required 4, positional 4: content, role, session_id and timestamp must be given and may be
// positional, and every later parameter is keyword-only. A static_assert in ValueClass checks the
// signature text against this table when the code is compiled.
constexpr ClassDef kNewEpisode{
    "builtins.PyNewEpisode", repr_new_episode,
    attributes(writable<&NewEpisodeFields::content>("content"),
               writable<&NewEpisodeFields::role>("role"),
               writable<&NewEpisodeFields::session_id>("session_id"),
               writable<&NewEpisodeFields::timestamp>("timestamp"),
               writable<&NewEpisodeFields::topics>("topics"),
               writable<&NewEpisodeFields::mentioned_entities>("mentioned_entities"),
               writable<&NewEpisodeFields::sentiment, convert_sentiment>("sentiment"),
               writable<&NewEpisodeFields::conversation_turn>("conversation_turn"),
               writable<&NewEpisodeFields::preceding_episode>("preceding_episode"),
               writable<&NewEpisodeFields::embedding, convert_optional<convert_embedding>>("embedding")),
    Constructor{"PyNewEpisode(content, role, session_id, timestamp, *, topics=[], mentioned_entities=[], "
                "sentiment=0.0, conversation_turn=0, preceding_episode=None, embedding=None)\n--\n\n",
                4, 4}};

// The record of PyQuery. Its defaults must match the text signature: max_results 5, learn true,
// and everything else empty or absent.
struct QueryFields {
  std::string text;
  // Any unsigned 64-bit value is accepted here; the static_assert before convert_query ensures
  // Query::max_results has the same size.
  std::uint64_t max_results = 5;
  // Keyword-only: the context, the fusion weights, the query's own vector
  // and whether it learns.
  std::optional<std::string> session_id;
  // since and until are checked against each other only in convert_query, because each can be
  // assigned alone.
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  std::optional<std::int64_t> category_id;
  std::vector<std::string> topics;
  std::vector<std::string> mentioned_entities;
  float sentiment = 0.0f;
  std::vector<std::string> exclude_terms;
  std::optional<std::int64_t> current_timestamp;
  // Present only after convert_fusion_weights has accepted exactly three finite, non-negative
  // numbers.
  std::optional<Weights> fusion_weights;
  std::optional<Embedding> embedding;
  bool learn = true;
  bool include_superseded = false;
};

std::string repr_query(const QueryFields& q) {
  // Only the quoted text and max_results are shown.
  return join("Query(text=", quoted(q.text), ", max_results=", q.max_results, ")");
}
// required 1, positional 2: text must be given, and max_results may follow by position.
// PyQuery("x", 10) binds both; any third positional argument is refused, since the remaining
// parameters are keyword-only.
constexpr ClassDef kQuery{
    "builtins.PyQuery", repr_query,
    attributes(writable<&QueryFields::text>("text"),
               writable<&QueryFields::max_results>("max_results"),
               writable<&QueryFields::session_id>("session_id"),
               writable<&QueryFields::since>("since"),
               writable<&QueryFields::until>("until"),
               writable<&QueryFields::category_id>("category_id"),
               writable<&QueryFields::topics>("topics"),
               writable<&QueryFields::mentioned_entities>("mentioned_entities"),
               writable<&QueryFields::sentiment, convert_sentiment>("sentiment"),
               writable<&QueryFields::exclude_terms>("exclude_terms"),
               writable<&QueryFields::current_timestamp>("current_timestamp"),
               writable<&QueryFields::fusion_weights, convert_optional<convert_fusion_weights>>("fusion_weights"),
               writable<&QueryFields::embedding, convert_optional<convert_embedding>>("embedding"),
               writable<&QueryFields::learn>("learn"),
               writable<&QueryFields::include_superseded>("include_superseded")),
    Constructor{"PyQuery(text, max_results=5, *, session_id=None, since=None, until=None, category_id=None, "
                "topics=[], mentioned_entities=[], sentiment=0.0, exclude_terms=[], current_timestamp=None, "
                "fusion_weights=None, embedding=None, learn=True, include_superseded=False)\n--\n\n",
                1, 2}};

// The record of PyInteraction. All four fields are required, so the defaults never reach Python.
struct InteractionFields {
  std::string text;
  std::string role;
  std::string session_id;
  std::int64_t timestamp = 0;
};

std::string repr_interaction(const InteractionFields& i) {
  // The text is not shown; only the quoted role and session are.
  return join("Interaction(role=", quoted(i.role), ", session_id=", quoted(i.session_id), ")");
}
// With no positional count given, the default kEveryParameter is clamped to the four attributes,
// so all four parameters may be positional.
constexpr ClassDef kInteraction{
    "builtins.PyInteraction", repr_interaction,
    attributes(writable<&InteractionFields::text>("text"),
               writable<&InteractionFields::role>("role"),
               writable<&InteractionFields::session_id>("session_id"),
               writable<&InteractionFields::timestamp>("timestamp")),
    Constructor{"PyInteraction(text, role, session_id, timestamp)\n--\n\n", 4}};

// Every field is optional, so a default record filters nothing, and PyKnowledgeFilter() is a valid
// call.
struct KnowledgeFilterFields {
  std::optional<std::string> node_type;
  std::optional<float> min_confidence;
  std::optional<std::uint64_t> limit;
  // Passed on as text, and convert_knowledge_filter does not check it.
  std::optional<std::string> category;
};

// The category is not shown.
std::string repr_knowledge_filter(const KnowledgeFilterFields& f) {
  // With every field absent this gives "KnowledgeFilter(node_type=None, min_confidence=None,
  // limit=None)".
  return join("KnowledgeFilter(node_type=", some_or_none(f.node_type, [](const std::string& t) { return quoted(t); }),
              ", min_confidence=", some_or_none(f.min_confidence, shortest_float_text),
              ", limit=", some_or_none(f.limit, [](std::uint64_t n) { return std::to_string(n); }), ")");
}
// required 0 and all positional: every parameter may be omitted or given by position.
constexpr ClassDef kKnowledgeFilter{
    "builtins.PyKnowledgeFilter", repr_knowledge_filter,
    attributes(writable<&KnowledgeFilterFields::node_type>("node_type"),
               writable<&KnowledgeFilterFields::min_confidence>("min_confidence"),
               writable<&KnowledgeFilterFields::limit>("limit"),
               writable<&KnowledgeFilterFields::category>("category")),
    Constructor{"PyKnowledgeFilter(node_type=None, min_confidence=None, limit=None, category=None)\n--\n\n", 0}};

}  // namespace

// The && chain stops at the first class that fails to be added, leaving the classes before it in
// the module and skipping the rest. Each nested report class is registered before the dream report
// that holds it.
bool add_value_classes(PyObject* module) {
  return add_value_class<kConsolidationReport>(module) && add_value_class<kPerfumingReport>(module) &&
         add_value_class<kTransformationReport>(module) && add_value_class<kForgettingReport>(module) &&
         add_value_class<kDreamReport>(module) && add_value_class<kPurgeReport>(module) &&
         add_value_class<kMemoryStatus>(module) && add_value_class<kEpisode>(module) &&
         add_value_class<kScoredMemory>(module) && add_value_class<kSemanticNode>(module) &&
         add_value_class<kPreference>(module) && add_value_class<kImpression>(module) &&
         add_value_class<kCategory>(module) && add_value_class<kLink>(module) &&
         add_value_class<kNewEpisode>(module) && add_value_class<kQuery>(module) &&
         add_value_class<kInteraction>(module) && add_value_class<kKnowledgeFilter>(module);
}

// Always returns false, so a converter can return it directly. invalid_value("role", "bot") raises
// ValueError: invalid role: "bot".
bool invalid_value(std::string_view what, std::string_view text) {
  raise(PyExc_ValueError, join("invalid ", what, ": ", quoted(text)));
  return false;
}

// --- Input objects to engine records -------------------------------------------------------

bool convert_new_episode(PyObject* value, NewEpisode& out) {
  // A local copy is taken under a shared use of the Python object, so its fields can be moved out
  // afterwards without touching the object.
  NewEpisodeFields fields;
  if (!ValueClass<kNewEpisode>::copy(value, fields)) return false;
  // from_str gives no value for text that names no Role, and the caller gets a ValueError quoting
  // that text.
  const std::optional<Role> role = from_str<Role>(fields.role);
  if (!role.has_value()) return invalid_value("role", fields.role);
  NewEpisode episode;
  episode.content = std::move(fields.content);
  episode.role = *role;
  episode.session_id = std::move(fields.session_id);
  episode.timestamp = fields.timestamp;
  episode.context.topics = std::move(fields.topics);
  episode.context.mentioned_entities = std::move(fields.mentioned_entities);
  episode.context.sentiment = fields.sentiment;
  episode.context.conversation_turn = fields.conversation_turn;
  episode.context.preceding_episode = fields.preceding_episode;
  episode.embedding = std::move(fields.embedding);
  // `out` is assigned only once every step has succeeded, so a failure leaves it as it was.
  out = std::move(episode);
  return true;
}

bool convert_new_episodes(PyObject* value, std::vector<NewEpisode>& out) {
  // The lambda builds the message prefix for each item, so a bad third item is reported under
  // "episodes[2]: ".
  return convert_items(value, out, convert_new_episode,
                       [](std::size_t i) { return "episodes[" + std::to_string(i) + "]: "; });
}

// PyQuery accepts any unsigned 64-bit max_results, which the query's machine
// word must hold unchanged.
static_assert(sizeof(Query::max_results) == sizeof(std::uint64_t));

bool convert_query(PyObject* value, Query& out) {
  QueryFields fields;
  // Copying also checks that the value is a PyQuery. Any other object raises the TypeError from
  // ValueClass::copy.
  if (!ValueClass<kQuery>::copy(value, fields)) return false;
  // The two bounds are assigned one at a time, so only a query about to run
  // can tell whether they leave any time between them.
  if (fields.since.has_value() && fields.until.has_value() && *fields.until < *fields.since) {
    // Equal bounds pass. since=10 with until=5 raises "until (5) is before since (10)".
    raise(PyExc_ValueError, join("until (", *fields.until, ") is before since (", *fields.since, ")"));
    return false;
  }
  Query query;
  query.text = std::move(fields.text);
  query.max_results = fields.max_results;
  query.context.session_id = std::move(fields.session_id);
  query.context.since = fields.since;
  query.context.until = fields.until;
  query.context.category_id = fields.category_id;
  query.context.topics = std::move(fields.topics);
  query.context.mentioned_entities = std::move(fields.mentioned_entities);
  query.context.sentiment = fields.sentiment;
  query.context.exclude_terms = std::move(fields.exclude_terms);
  query.context.current_timestamp = fields.current_timestamp;
  // Without weights, query.fusion_weights keeps the default from a default-constructed Query.
  if (fields.fusion_weights.has_value()) {
    const Weights& w = *fields.fusion_weights;
    query.fusion_weights = FusionWeights{.full_text = w[0], .vector = w[1], .graph = w[2]};
  }
  query.embedding = std::move(fields.embedding);
  query.learn = fields.learn;
  query.include_superseded = fields.include_superseded;
  out = std::move(query);
  return true;
}

bool convert_interaction(PyObject* value, Interaction& out) {
  InteractionFields fields;
  // Same pattern as convert_new_episode: copy the fields, resolve the role, then move the fields
  // into the engine record.
  if (!ValueClass<kInteraction>::copy(value, fields)) return false;
  const std::optional<Role> role = from_str<Role>(fields.role);
  if (!role.has_value()) return invalid_value("role", fields.role);
  Interaction interaction;
  interaction.text = std::move(fields.text);
  interaction.role = *role;
  interaction.session_id = std::move(fields.session_id);
  interaction.timestamp = fields.timestamp;
  out = std::move(interaction);
  return true;
}

// Only node_type is resolved to an enumeration. min_confidence, limit and category pass through
// unchecked.
bool convert_knowledge_filter(PyObject* value, KnowledgeFilter& out) {
  KnowledgeFilterFields fields;
  if (!ValueClass<kKnowledgeFilter>::copy(value, fields)) return false;
  KnowledgeFilter filter;
  if (fields.node_type.has_value()) {
    // The parsed result is stored first and then tested, so an unknown type leaves
    // filter.node_type empty, which triggers the error.
    filter.node_type = from_str<SemanticType>(*fields.node_type);
    if (!filter.node_type.has_value()) return invalid_value("node_type", *fields.node_type);
  }
  filter.min_confidence = fields.min_confidence;
  filter.limit = fields.limit;
  filter.category = std::move(fields.category);
  out = std::move(filter);
  return true;
}

// --- Engine records to value objects ----------------------------------------------------------

Ref to_python(const Episode& episode) {
  // The context is not shown, so not kept.
  return ValueClass<kEpisode>::make(Episode{.id = episode.id,
                                            .content = episode.content,
                                            .role = episode.role,
                                            .session_id = episode.session_id,
                                            .timestamp = episode.timestamp,
                                            .context = {}});
}
// make takes its record by value, so each Python object holds its own copy of the engine record.
Ref to_python(const ScoredMemory& memory) { return ValueClass<kScoredMemory>::make(memory); }
Ref to_python(const SemanticNode& node) { return ValueClass<kSemanticNode>::make(node); }
Ref to_python(const Preference& preference) { return ValueClass<kPreference>::make(preference); }
Ref to_python(const Impression& impression) { return ValueClass<kImpression>::make(impression); }
// The Category is rebuilt field by field so that the copy held by Python omits the centroid.
Ref to_python(const Category& category) {
  // Nor is the centroid, which can be a long vector.
  return ValueClass<kCategory>::make(Category{.id = category.id,
                                              .label = category.label,
                                              .prototype_node = category.prototype_node,
                                              .member_count = category.member_count,
                                              .centroid = std::nullopt,
                                              .created_at = category.created_at,
                                              .last_updated = category.last_updated,
                                              .stability = category.stability,
                                              .parent_id = category.parent_id});
}
// Link keeps every field; the two NodeRef values are read through member paths.
Ref to_python(const Link& link) { return ValueClass<kLink>::make(link); }
Ref to_python(const ConsolidationReport& report) { return ValueClass<kConsolidationReport>::make(report); }
Ref to_python(const PerfumingReport& report) { return ValueClass<kPerfumingReport>::make(report); }
Ref to_python(const TransformationReport& report) { return ValueClass<kTransformationReport>::make(report); }
Ref to_python(const ForgettingReport& report) { return ValueClass<kForgettingReport>::make(report); }
// The whole DreamReport, sub-reports included, is copied into one object. The nested attributes
// then copy each sub-report again on every read.
Ref to_python(const DreamReport& report) { return ValueClass<kDreamReport>::make(report); }
Ref to_python(const PurgeReport& report) { return ValueClass<kPurgeReport>::make(report); }
Ref to_python(const MemoryStatus& status) { return ValueClass<kMemoryStatus>::make(status); }
// The role is turned back into its text, so the object holds the same form a Python-built
// PyInteraction does and can pass through convert_interaction again.
Ref to_python(const Interaction& interaction) {
  return ValueClass<kInteraction>::make(InteractionFields{.text = interaction.text,
                                                          .role = std::string(as_str(interaction.role)),
                                                          .session_id = interaction.session_id,
                                                          .timestamp = interaction.timestamp});
}

}  // namespace tarnu::py
