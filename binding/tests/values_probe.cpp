// A test-only extension module, `tarnu_values_probe`, that reaches what the
// `tarnu` module offers Python only through memory operations: it builds each
// output value object from a record given as keyword arguments, runs the
// conversions of input objects into engine records, returning what they made,
// and calls the three operations of a Python consolidation provider directly
// (no lifecycle process reaches extract_impressions or detect_contradiction
// from Python).
//
// It is compiled from the same sources as `tarnu` but is a separate module,
// so it has its own copies of the value classes (registered on it as well):
// the conversions accept the probe's PyQuery, not tarnu's.
#include <array>
#include <concepts>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "binding/src/convert.hpp"
#include "binding/src/frame.hpp"
#include "binding/src/provider.hpp"
#include "binding/src/py.hpp"
#include "binding/src/value_types.hpp"
#include "binding/src/value_class.hpp"

namespace tarnu::py {
namespace {

// --- Records from keyword arguments -------------------------------------------------------

// The stage reports of a dream, each given as a dict of its counters.
template <class R>
concept StageReport = std::same_as<R, ConsolidationReport> || std::same_as<R, PerfumingReport> ||
                      std::same_as<R, TransformationReport> || std::same_as<R, ForgettingReport>;

// Converts a keyword's value into a field: enumerations from their text,
// lists of ids, optionals (None as absent), stage reports from dicts, the
// rest as the value classes convert them.
template <class E>
  requires std::is_enum_v<E>
bool load(PyObject* value, E& out);
template <class T>
bool load(PyObject* value, T& out);
bool load(PyObject* value, std::vector<std::int64_t>& out);
template <class T>
bool load(PyObject* value, std::optional<T>& out);
template <StageReport Report>
bool load(PyObject* value, Report& out);

template <class E>
  requires std::is_enum_v<E>
bool load(PyObject* value, E& out) {
  std::string text;
  if (!convert_str(value, text)) return false;
  const std::optional<E> member = from_str<E>(text);
  if (!member.has_value()) return invalid_value("member", text);
  out = *member;
  return true;
}

template <class T>
bool load(PyObject* value, T& out) {
  return from_python(value, out);
}

bool load(PyObject* value, std::vector<std::int64_t>& out) {
  if (!PyList_Check(value)) return raise_conversion_error(value, "PyList");
  std::vector<std::int64_t> items;
  for (Py_ssize_t i = 0; i < PyList_Size(value); ++i) {
    std::int64_t item = 0;
    if (!convert_i64(PyList_GetItem(value, i), item)) return false;
    items.push_back(item);
  }
  out = std::move(items);
  return true;
}

template <class T>
bool load(PyObject* value, std::optional<T>& out) {
  return convert_none_or(value, out, [](PyObject* v, T& inner) { return load(v, inner); });
}

// Fills fields of a record from a dict of keyword arguments. A keyword that
// names no field is an error, so a test cannot misspell a field unnoticed.
class Keywords {
 public:
  explicit Keywords(PyObject* kwargs) : kwargs_(kwargs) {}

  template <class T>
  Keywords& operator()(const char* name, T& out) {
    if (!ok_ || kwargs_ == nullptr) return *this;
    PyObject* value = PyDict_GetItemString(kwargs_, name);  // borrowed
    if (value == nullptr) return *this;
    ++used_;
    ok_ = convert_argument(name, value, [](PyObject* v, T& o) { return load(v, o); }, out);
    return *this;
  }

  bool ok() {
    if (ok_ && kwargs_ != nullptr && used_ != PyDict_Size(kwargs_)) {
      raise(PyExc_TypeError, "a keyword names no field of the record");
      return false;
    }
    return ok_;
  }

 private:
  PyObject* kwargs_;
  bool ok_ = true;
  Py_ssize_t used_ = 0;
};

bool fill(Keywords& k, ConsolidationReport& r) {
  return k("episodes_processed", r.episodes_processed)("nodes_created", r.nodes_created)(
             "links_created", r.links_created)("categories_assigned", r.categories_assigned)
      .ok();
}
bool fill(Keywords& k, PerfumingReport& r) {
  return k("impressions_stored", r.impressions_stored)("preferences_crystallized", r.preferences_crystallized)(
             "preferences_reinforced", r.preferences_reinforced)
      .ok();
}
bool fill(Keywords& k, TransformationReport& r) {
  return k("duplicates_merged", r.duplicates_merged)("links_decayed", r.links_decayed)("links_pruned",
                                                                                       r.links_pruned)(
             "preferences_decayed", r.preferences_decayed)("impressions_pruned", r.impressions_pruned)(
             "categories_discovered", r.categories_discovered)("categories_merged", r.categories_merged)(
             "categories_dissolved", r.categories_dissolved)("categories_split", r.categories_split)
      .ok();
}
bool fill(Keywords& k, ForgettingReport& r) {
  return k("nodes_decayed", r.nodes_decayed)("nodes_archived", r.nodes_archived).ok();
}

template <StageReport Report>
bool load(PyObject* value, Report& out) {
  if (!PyDict_Check(value)) return raise_conversion_error(value, "PyDict");
  Keywords k(value);
  return fill(k, out);
}

bool fill(Keywords& k, DreamReport& r) {
  return k("consolidation", r.consolidation)("perfuming", r.perfuming)("transformation", r.transformation)(
             "forgetting", r.forgetting)
      .ok();
}
bool fill(Keywords& k, PurgeReport& r) {
  return k("episodes_deleted", r.episodes_deleted)("nodes_deleted", r.nodes_deleted)("links_deleted",
                                                                                     r.links_deleted)(
             "embeddings_deleted", r.embeddings_deleted)
      .ok();
}
bool fill(Keywords& k, MemoryStatus& s) {
  return k("episode_count", s.episode_count)("semantic_node_count", s.semantic_node_count)(
             "preference_count", s.preference_count)("impression_count", s.impression_count)(
             "link_count", s.link_count)("embedding_count", s.embedding_count)("category_count", s.category_count)
      .ok();
}
bool fill(Keywords& k, Episode& e) {
  return k("id", e.id)("content", e.content)("role", e.role)("session_id", e.session_id)("timestamp", e.timestamp)
      .ok();
}
bool fill(Keywords& k, ScoredMemory& m) {
  return k("content", m.content)("score", m.score)("node_type", m.node.kind)("node_id", m.node.id)("role", m.role)(
             "timestamp", m.timestamp)
      .ok();
}
bool fill(Keywords& k, SemanticNode& n) {
  return k("id", n.id)("content", n.content)("node_type", n.node_type)("confidence", n.confidence)(
             "source_episodes", n.source_episodes)("created_at", n.created_at)("last_corroborated",
                                                                               n.last_corroborated)(
             "corroboration_count", n.corroboration_count)("category_id", n.category_id)
      .ok();
}
bool fill(Keywords& k, Preference& p) {
  return k("id", p.id)("domain", p.domain)("preference", p.preference)("confidence", p.confidence)(
             "evidence_count", p.evidence_count)("first_observed", p.first_observed)("last_reinforced",
                                                                                     p.last_reinforced)
      .ok();
}
bool fill(Keywords& k, Impression& i) {
  return k("id", i.id)("domain", i.domain)("observation", i.observation)("valence", i.valence)("timestamp",
                                                                                               i.timestamp)
      .ok();
}
bool fill(Keywords& k, Category& c) {
  return k("id", c.id)("label", c.label)("prototype_node", c.prototype_node)("member_count", c.member_count)(
             "created_at", c.created_at)("last_updated", c.last_updated)("stability", c.stability)("parent_id",
                                                                                                   c.parent_id)
      .ok();
}
bool fill(Keywords& k, Link& l) {
  return k("id", l.id)("source_type", l.source.kind)("source_id", l.source.id)("target_type", l.target.kind)(
             "target_id", l.target.id)("link_type", l.link_type)("forward_weight", l.forward_weight)(
             "backward_weight", l.backward_weight)("created_at", l.created_at)("last_activated", l.last_activated)(
             "activation_count", l.activation_count)
      .ok();
}
bool fill(Keywords& k, Interaction& i) {
  return k("text", i.text)("role", i.role)("session_id", i.session_id)("timestamp", i.timestamp).ok();
}

// make_<record>(**fields): the value object of a record built from keywords.
template <class Record>
PyObject* make(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    if (args != nullptr && PyTuple_Size(args) != 0) {
      raise(PyExc_TypeError, "fields are given by keyword");
      return nullptr;
    }
    Record record{};
    Keywords k(kwargs);
    if (!fill(k, record)) return nullptr;
    return to_python(record).release();
  });
}

// episodes(n): a list of n episodes with ids 1 to n, through to_python_list.
PyObject* episodes(PyObject*, PyObject* count) {
  return guarded([&]() -> PyObject* {
    std::uint32_t n = 0;
    if (!convert_u32(count, n)) return nullptr;
    std::vector<Episode> records(n);
    for (std::uint32_t i = 0; i < n; ++i) records[i].id = i + 1;
    return to_python_list(records).release();
  });
}

// --- Conversions of input objects ---------------------------------------------------------

// Each returns a dict of what the conversion produced; `value` names the
// parameter in a TypeError.

Ref dict_of(std::initializer_list<std::pair<const char*, Ref>> items) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return dict;
  for (const auto& [key, value] : items) {
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) return Ref();
  }
  return dict;
}

PyObject* convert_new_episode_probe(PyObject*, PyObject* value) {
  return guarded([&]() -> PyObject* {
    NewEpisode out;
    if (!convert_argument("value", value, convert_new_episode, out)) return nullptr;
    const EpisodeContext& c = out.context;
    return dict_of({{"content", to_python(out.content)},
                    {"role", to_python(out.role)},
                    {"session_id", to_python(out.session_id)},
                    {"timestamp", to_python(out.timestamp)},
                    {"topics", to_python(c.topics)},
                    {"mentioned_entities", to_python(c.mentioned_entities)},
                    {"sentiment", to_python(c.sentiment)},
                    {"conversation_turn", to_python(c.conversation_turn)},
                    {"preceding_episode", to_python(c.preceding_episode)},
                    {"embedding", to_python(out.embedding)}})
        .release();
  });
}

// The weights as a (full_text, vector, graph) tuple, or None.
Ref weights_of(const std::optional<FusionWeights>& weights) {
  if (!weights.has_value()) return none();
  return to_python(std::array<float, 3>{weights->full_text, weights->vector, weights->graph});
}

PyObject* convert_query_probe(PyObject*, PyObject* value) {
  return guarded([&]() -> PyObject* {
    Query out;
    if (!convert_argument("value", value, convert_query, out)) return nullptr;
    const QueryContext& c = out.context;
    return dict_of({{"text", to_python(out.text)},
                    {"max_results", to_python(static_cast<std::uint64_t>(out.max_results))},
                    {"session_id", to_python(c.session_id)},
                    {"since", to_python(c.since)},
                    {"until", to_python(c.until)},
                    {"category_id", to_python(c.category_id)},
                    {"topics", to_python(c.topics)},
                    {"mentioned_entities", to_python(c.mentioned_entities)},
                    {"sentiment", to_python(c.sentiment)},
                    {"exclude_terms", to_python(c.exclude_terms)},
                    {"current_timestamp", to_python(c.current_timestamp)},
                    {"fusion_weights", weights_of(out.fusion_weights)},
                    {"embedding", to_python(out.embedding)},
                    {"learn", to_python(out.learn)}})
        .release();
  });
}

PyObject* convert_knowledge_filter_probe(PyObject*, PyObject* value) {
  return guarded([&]() -> PyObject* {
    KnowledgeFilter out;
    if (!convert_argument("value", value, convert_knowledge_filter, out)) return nullptr;
    return dict_of({{"node_type", to_python(out.node_type)},
                    {"min_confidence", to_python(out.min_confidence)},
                    {"limit", to_python(out.limit)},
                    {"category", to_python(out.category)}})
        .release();
  });
}

// --- The Python provider ----------------------------------------------------------------
// Each wraps the object given in a PyConsolidationProvider, calls one
// operation and returns what it produced, or raises RuntimeError with the
// provider error's text.

template <class T, class Convert>
PyObject* result_or_raise(const Result<T>& result, Convert&& convert) {
  if (!result.has_value()) {
    map_err(result.error());
    return nullptr;
  }
  return convert(*result).release();
}

// extract_knowledge(provider, count, elsewhere=False): hands the provider the
// episodes 1..count (content "episode <id>") and returns one dict per node.
// With `elsewhere`, the call and the release of the provider both happen on a
// new thread that does not hold the interpreter lock.
PyObject* extract_knowledge_probe(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* object = nullptr;
    unsigned int count = 0;
    int elsewhere = 0;
    if (!PyArg_ParseTuple(args, "OI|p", &object, &count, &elsewhere)) return nullptr;
    std::vector<Episode> episodes(count);
    for (unsigned int i = 0; i < count; ++i) {
      episodes[i].id = i + 1;
      episodes[i].content = "episode " + std::to_string(i + 1);
    }
    auto provider = std::make_unique<PyConsolidationProvider>(Ref::borrow(object));
    Result<std::vector<NewSemanticNode>> result;
    if (elsewhere != 0) {
      PyThreadState* saved = PyEval_SaveThread();
      std::thread worker([&] {
        result = provider->extract_knowledge(episodes);
        provider.reset();
      });
      worker.join();
      PyEval_RestoreThread(saved);
    } else {
      result = provider->extract_knowledge(episodes);
    }
    return result_or_raise(result, [](const std::vector<NewSemanticNode>& nodes) {
      return list_of(nodes, [](const NewSemanticNode& node) {
        return dict_of({{"content", to_python(node.content)},
                        {"node_type", to_python(node.node_type)},
                        {"confidence", to_python(node.confidence)},
                        {"source_episodes", to_python(node.source_episodes)},
                        {"embedding", node.embedding.has_value() ? to_python(*node.embedding) : none()}});
      });
    });
  });
}

// extract_impressions(provider): the interaction is "hello" said by the
// assistant in session s1 at 42; one dict per impression.
PyObject* extract_impressions_probe(PyObject*, PyObject* object) {
  return guarded([&]() -> PyObject* {
    PyConsolidationProvider provider(Ref::borrow(object));
    const Interaction interaction{.text = "hello", .role = Role::kAssistant, .session_id = "s1", .timestamp = 42,
                                  .context = {}};
    return result_or_raise(provider.extract_impressions(interaction), [](const std::vector<NewImpression>& found) {
      return list_of(found, [](const NewImpression& impression) {
        return dict_of({{"domain", to_python(impression.domain)},
                        {"observation", to_python(impression.observation)},
                        {"valence", to_python(impression.valence)}});
      });
    });
  });
}

// detect_contradiction(provider): nodes 1 ("the sky is blue") and 2 ("the
// sky is green").
PyObject* detect_contradiction_probe(PyObject*, PyObject* object) {
  return guarded([&]() -> PyObject* {
    PyConsolidationProvider provider(Ref::borrow(object));
    SemanticNode a{};
    a.id = 1;
    a.content = "the sky is blue";
    SemanticNode b{};
    b.id = 2;
    b.content = "the sky is green";
    return result_or_raise(provider.detect_contradiction(a, b), [](bool answer) { return to_python(answer); });
  });
}

template <class Record>
PyMethodDef maker(const char* name) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&make<Record>)),
          METH_VARARGS | METH_KEYWORDS, nullptr};
}

PyMethodDef kMethods[] = {
    maker<ConsolidationReport>("consolidation_report"),
    maker<PerfumingReport>("perfuming_report"),
    maker<TransformationReport>("transformation_report"),
    maker<ForgettingReport>("forgetting_report"),
    maker<DreamReport>("dream_report"),
    maker<PurgeReport>("purge_report"),
    maker<MemoryStatus>("memory_status"),
    maker<Episode>("episode"),
    maker<ScoredMemory>("scored_memory"),
    maker<SemanticNode>("semantic_node"),
    maker<Preference>("preference"),
    maker<Impression>("impression"),
    maker<Category>("category"),
    maker<Link>("link"),
    maker<Interaction>("interaction"),
    {"episodes", &episodes, METH_O, nullptr},
    {"convert_new_episode", &convert_new_episode_probe, METH_O, nullptr},
    {"convert_query", &convert_query_probe, METH_O, nullptr},
    {"convert_knowledge_filter", &convert_knowledge_filter_probe, METH_O, nullptr},
    {"extract_knowledge", &extract_knowledge_probe, METH_VARARGS, nullptr},
    {"extract_impressions", &extract_impressions_probe, METH_O, nullptr},
    {"detect_contradiction", &detect_contradiction_probe, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "tarnu_values_probe", "", -1, kMethods, nullptr, nullptr, nullptr,
                       nullptr};

}  // namespace
}  // namespace tarnu::py

PyMODINIT_FUNC PyInit_tarnu_values_probe(void) {
  return tarnu::py::guarded([]() -> PyObject* {
    tarnu::py::Ref module = tarnu::py::Ref::steal(PyModule_Create(&tarnu::py::kModule));
    if (!module || !tarnu::py::add_value_classes(module.get())) return nullptr;
    return module.release();
  });
}
