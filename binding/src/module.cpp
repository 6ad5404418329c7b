// The extension module `tarnu` and its working class `Tarnu`, which owns one
// memory: the engine's memory object with its database connection.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "binding/src/args.hpp"
#include "binding/src/classes.hpp"
#include "binding/src/convert.hpp"
#include "binding/src/frame.hpp"
#include "binding/src/method.hpp"
#include "binding/src/provider.hpp"
#include "binding/src/py.hpp"
#include "binding/src/text.hpp"
#include "binding/src/value_types.hpp"
#include "engine/src/managers/admin.hpp"
#include "engine/src/managers/episodes.hpp"
#include "engine/src/managers/graph.hpp"
#include "engine/src/managers/knowledge.hpp"
#include "engine/src/managers/lifecycle.hpp"
#include "engine/src/memory.hpp"
#include "engine/src/provider.hpp"

namespace tarnu::py {
namespace {

// --- The Tarnu object -----------------------------------------------------------

// What a Tarnu instance holds. Kept behind a pointer so that the Python object
// stays a plain C struct and its contents can be deliberately leaked when an
// object bound to its owner thread dies on another thread.
struct MemoryState {
  std::unique_ptr<tarnu::Tarnu> memory;  // null once closed
  // The installed consolidation provider: the no-op one until the host
  // installs its own object, a Python one from then on. The host's object
  // often refers back to the memory, so the type takes part in garbage
  // collection through this slot.
  std::variant<NoOpProvider, PyConsolidationProvider> provider;
  // The installed embedding provider, which the memory object owns; null
  // while there is none. Kept here too for the collector's traversal.
  PyEmbeddingProvider* embedding_provider = nullptr;
  unsigned long owner_thread = 0;
  // True: only the owner thread may call (the default). False: any thread
  // may, one call at a time under `lock`.
  bool check_same_thread = true;
  ThreadLock lock;
  // Set by close(), with the interpreter lock held (and `lock` for a memory
  // any thread may use); every call but close() is refused from then on.
  bool closed = false;
  UseState uses;

  // The lock a call holds: none for a memory bound to its owner thread.
  ThreadLock* call_lock() { return check_same_thread ? nullptr : &lock; }

  // Closes the memory, once: the host's objects go with the interpreter lock
  // held, the embedding provider first, while the connection is open. Then
  // the connection closes (the last one on a file checkpoints its log) and
  // the vector copy is freed without the lock; the consolidation provider
  // goes last. Called with the interpreter lock held, under an exclusive use
  // or when no call can reach the object any more (it is being freed).
  void close() {
    if (closed) return;
    closed = true;
    install_embedding_provider(none());
    without_interpreter([&] { memory.reset(); });
    auto previous = std::move(provider);
    provider.emplace<NoOpProvider>();
  }

  ConsolidationProvider& installed_provider() {
    return std::visit([](auto& installed) -> ConsolidationProvider& { return installed; }, provider);
  }

  // The host's object behind the installed provider (borrowed), or null.
  PyObject* provider_object() const {
    const auto* installed = std::get_if<PyConsolidationProvider>(&provider);
    return installed != nullptr ? installed->target() : nullptr;
  }

  // Installs a Python provider around `object` (a strong reference). The
  // previous provider is released last, once the slot is whole again:
  // dropping the previous object can run arbitrary Python code.
  void install_provider(Ref object) {
    auto previous = std::move(provider);
    provider.emplace<PyConsolidationProvider>(std::move(object));
  }

  // Installs an embedding provider around `object`, whose vectors are
  // recorded under `model_name`, or removes the provider when `object` is
  // None. The pointer here is updated first: replacing the memory's provider
  // drops the previous one, which can run Python code, and by then the
  // memory already holds the new one.
  void install_embedding_provider(Ref object, std::string model_name = {}) {
    std::unique_ptr<PyEmbeddingProvider> fresh;
    if (object.get() != Py_None) {
      fresh = std::make_unique<PyEmbeddingProvider>(std::move(object), std::move(model_name));
    }
    embedding_provider = fresh.get();
    memory->set_embedding_provider(std::move(fresh));
  }

  // The host's object behind the installed embedding provider, or null.
  PyObject* embedding_provider_object() const {
    return embedding_provider != nullptr ? embedding_provider->target() : nullptr;
  }

  // Drops the references to the host's objects (the collector breaking a
  // cycle). A call of a provider after that fails: a lifecycle operation
  // with the provider error, an embedding with its warning.
  void release_provider_objects() {
    if (auto* installed = std::get_if<PyConsolidationProvider>(&provider)) {
      const Ref released = installed->release_target();
    }
    if (embedding_provider != nullptr) {
      const Ref released = embedding_provider->release_target();
    }
  }

  // engine_call for an operation that may ask a provider. When a provider
  // stopped the operation (the host's interrupt, or an embedding warning
  // turned into an error), that exception is raised as it is, instead of
  // the operation's own failure.
  template <class Work, class Convert>
  Ref engine_call_or_stop(Work&& work, Convert&& convert);

  // Raises the exception that stopped the last operation in a provider, if
  // one did: true then.
  bool restore_stop() {
    if (auto* installed = std::get_if<PyConsolidationProvider>(&provider)) {
      if (installed->restore_stop()) return true;
    }
    return embedding_provider != nullptr && embedding_provider->restore_stop();
  }
};

struct TarnuObject {
  PyObject_HEAD
  MemoryState* state;  // null only between allocation and initialisation
};

constexpr const char* kUnsendable = "tarnu::Tarnu is unsendable, but sent to another thread";
constexpr const char* kDroppedElsewhere = "tarnu::Tarnu is unsendable, but is being dropped on another thread";
constexpr const char* kClosed = "this memory is closed";

PyTypeObject* tarnu_type();

TarnuObject* as_tarnu(PyObject* self) { return reinterpret_cast<TarnuObject*>(self); }

// Opens a memory by `open` without the interpreter lock (opening may wait for
// other processes that open or write the file), then wraps it in a new Tarnu,
// or raises its error.
template <class Open>
Ref new_tarnu(Open&& open, bool link_turns, bool check_same_thread) {
  Result<tarnu::Tarnu> opened = without_interpreter(std::forward<Open>(open));
  if (!opened.has_value()) {
    map_err(opened.error());
    return Ref();
  }
  PyTypeObject* type = tarnu_type();
  if (type == nullptr) return Ref();
  Ref object = alloc_instance(type);
  if (!object) return object;
  auto state = std::make_unique<MemoryState>();
  state->memory = std::make_unique<tarnu::Tarnu>(std::move(*opened));
  state->memory->set_link_turns(link_turns);
  state->owner_thread = current_thread();
  state->check_same_thread = check_same_thread;
  as_tarnu(object.get())->state = state.release();
  return object;
}

// The value of `result` converted by `convert` (called with nothing for a
// Status), or its error raised.
template <class T, class Convert>
Ref value_or_raise(Result<T>&& result, Convert&& convert) {
  if (!result.has_value()) {
    map_err(result.error());
    return Ref();
  }
  if constexpr (std::is_void_v<T>) {
    return convert();
  } else {
    return convert(*result);
  }
}

// What a method does with the engine: runs `work`, the engine's part (a
// lambda over arguments already converted), without the interpreter lock;
// then, with the lock back, converts its value by `convert` or raises its
// error.
template <class Work, class Convert>
Ref engine_call(Work&& work, Convert&& convert) {
  return value_or_raise(without_interpreter(std::forward<Work>(work)), std::forward<Convert>(convert));
}

template <class Work, class Convert>
Ref MemoryState::engine_call_or_stop(Work&& work, Convert&& convert) {
  if (auto* installed = std::get_if<PyConsolidationProvider>(&provider)) installed->clear_stop();
  auto result = without_interpreter(std::forward<Work>(work));
  if (restore_stop()) return Ref();
  return value_or_raise(std::move(result), std::forward<Convert>(convert));
}

// Converters of operation results, for engine_call.
constexpr auto kAsNone = [] { return none(); };
constexpr auto kAsValue = [](const auto& value) { return to_python(value); };
constexpr auto kAsList = [](const auto& records) { return to_python_list(records); };
constexpr auto kAsOptional = [](const auto& value) { return value.has_value() ? to_python(*value) : none(); };

// A new tuple holding `items`, or null when one of them is.
template <class... Items>
Ref tuple_of(Items&&... items) {
  Ref owned[] = {std::forward<Items>(items)...};
  for (const Ref& item : owned) {
    if (!item) return Ref();
  }
  Ref tuple = Ref::steal(PyTuple_New(sizeof...(Items)));
  if (!tuple) return tuple;
  for (std::size_t i = 0; i < sizeof...(Items); ++i) {
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), owned[i].release());  // steals
  }
  return tuple;
}

// (kind text, id) of a node reference.
Ref node_pair(const NodeRef& node) { return tuple_of(to_python(node.kind_str()), to_python(node.id)); }

// The reference a kind text and an id name, or ValueError
// "invalid node type: <quoted text>".
std::optional<NodeRef> node_ref_or_raise(const std::string& kind, std::int64_t id) {
  std::optional<NodeRef> node = NodeRef::from_parts(kind, id);
  if (!node.has_value()) raise(PyExc_ValueError, "invalid node type: " + quoted(kind));
  return node;
}

// --- The frame every method runs in ---------------------------------------------

constexpr char kClassName[] = "Tarnu";

// Runs method `M`: bind the arguments; for an instance method check self,
// then (unless it only checks self) the calling thread for a memory bound to
// its owner thread, or take the memory's lock for one any thread may use;
// refuse a closed memory (but to close()), and take a use, shared or
// exclusive as its kind says; then convert the arguments and run the body
// (call_body). The use and the lock are given back however the body ends.
template <auto& M>
PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArgs bound;
    if (!bound.bind(signature_of<kClassName, M>(), args, kwargs)) return nullptr;
    if constexpr (M.kind == Kind::kStatic) {
      return call_body<M>(bound).release();
    } else {
      PyTypeObject* type = tarnu_type();
      if (type == nullptr) return nullptr;
      if (self == nullptr || !PyObject_TypeCheck(self, type)) {
        raise_conversion_error(self != nullptr ? self : Py_None, kClassName);
        return nullptr;
      }
      if constexpr (M.kind == Kind::kSelfOnly) {
        return call_body<M>(bound, self).release();
      } else {
        MemoryState* state = as_tarnu(self)->state;
        if (state->check_same_thread && state->owner_thread != current_thread()) {
          raise_internal_failure(kUnsendable);
          return nullptr;
        }
        const ThreadLockHold held(state->call_lock());
        if (M.kind != Kind::kClosing && state->closed) {
          raise(PyExc_RuntimeError, kClosed);
          return nullptr;
        }
        UseGuard use(state->uses, M.kind == Kind::kShared ? UseState::Mode::kShared : UseState::Mode::kExclusive);
        if (!use) return nullptr;
        return call_body<M>(bound, *state).release();
      }
    }
  });
}

// The constructor `M`, run as the type's tp_new.
template <auto& M>
PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  static_assert(M.kind == Kind::kStatic, "a constructor takes no instance");
  return call<M>(nullptr, args, kwargs);
}

// The class's method table, in the order given.
template <auto&... M>
PyMethodDef* method_table() {
  static PyMethodDef table[] = {method_def<M>(&call<M>)..., {nullptr, nullptr, 0, nullptr}};
  return table;
}

// --- Methods --------------------------------------------------------------------
// One declaration each (see method.hpp). The constructor's text is the class's
// docstring. A body gets its arguments converted; it hands its engine call to
// engine_call (or new_tarnu), which runs it without the interpreter lock and
// converts the result once the lock is back.

constexpr auto kNew = method(
    "__new__", Kind::kStatic,
    params(arg("path", convert_str), keyword_arg("link_turns", convert_bool, Default::kFalse),
           keyword_arg("check_same_thread", convert_bool, Default::kTrue)),
    "Python wrapper for `Tarnu`.\n"
    "\n"
    "The store is reached through one SQLite connection, so the query and store\n"
    "methods only share the object; only the provider-setting method\n"
    "(`set_consolidation_provider`) needs it exclusively.\n"
    "\n"
    "With `link_turns` true, a turn stored without a `preceding_episode` follows\n"
    "the latest earlier turn of its session (by timestamp, then id): it is\n"
    "recorded as its preceding episode and joined to it by a temporal link.\n"
    "\n"
    "With `check_same_thread` true (the default), only the thread that opened\n"
    "the memory may call it; a call from another thread raises an exception\n"
    "derived from `BaseException`, and a memory freed on another thread\n"
    "leaves its connection open for the rest of the process. With it false,\n"
    "any thread may call any method, one call at a time: a thread waits for\n"
    "the call under way without holding up other threads' Python, and a\n"
    "memory freed on any thread closes its connection.\n"
    "\n"
    "`close()` (and leaving a `with` block) closes the connection; every call\n"
    "after it but `close()` raises `RuntimeError`.",
    [](std::string path, bool link_turns, bool check_same_thread) {
      return new_tarnu([&] { return tarnu::Tarnu::open(path); }, link_turns, check_same_thread);
    });

constexpr auto kInMemory = method(
    "in_memory", Kind::kStatic,
    params(keyword_arg("link_turns", convert_bool, Default::kFalse),
           keyword_arg("check_same_thread", convert_bool, Default::kTrue)),
    "",
    [](bool link_turns, bool check_same_thread) {
      return new_tarnu([] { return tarnu::Tarnu::open_in_memory(); }, link_turns, check_same_thread);
    });

constexpr auto kOpenEncrypted = method(
    "open_encrypted", Kind::kStatic,
    params(arg("path", convert_str), arg("key", convert_str), keyword_arg("link_turns", convert_bool, Default::kFalse),
           keyword_arg("check_same_thread", convert_bool, Default::kTrue)),
    "",
    [](std::string path, std::string key, bool link_turns, bool check_same_thread) {
      return new_tarnu([&] { return tarnu::Tarnu::open_encrypted(path, key); }, link_turns, check_same_thread);
    });

constexpr auto kRekey = method(
    "rekey", Kind::kShared, params(arg("new_key", convert_str)), "",
    [](MemoryState& state, std::string new_key) {
      return engine_call([&] { return Admin(*state.memory).rekey(new_key); }, kAsNone);
    });

// The memory methods, each one call of one manager operation.

constexpr auto kStoreEpisode = method(
    "store_episode", Kind::kShared, params(arg("episode", convert_new_episode)),
    "Store a new episode.  Accepts a `NewEpisode` object.",
    [](MemoryState& state, NewEpisode episode) {
      return state.engine_call_or_stop([&] { return Episodes(*state.memory).store(episode); }, kAsValue);
    });

constexpr auto kQuery = method(
    "query", Kind::kShared, params(arg("q", convert_query)), "Query memories.  Accepts a `Query` object.",
    [](MemoryState& state, Query query) {
      return state.engine_call_or_stop([&] { return Knowledge(*state.memory).query(query); }, kAsList);
    });

constexpr auto kPreferences = method(
    "preferences", Kind::kShared, params(arg("domain", convert_optional<convert_str>, Default::kNone)),
    "Get crystallized preferences, optionally filtered by domain.",
    [](MemoryState& state, std::optional<std::string> domain) {
      return engine_call([&] { return Admin(*state.memory).preferences(domain); }, kAsList);
    });

constexpr auto kKnowledge = method(
    "knowledge", Kind::kShared, params(arg("filter", convert_optional<convert_knowledge_filter>, Default::kNone)),
    "Get semantic knowledge nodes with optional filtering.\n"
    "\n"
    "Every field the filter sets applies: the node type, a confidence of at\n"
    "least `min_confidence`, the exact label of the node's category, and at\n"
    "most `limit` nodes in all. Most confident first, equal confidences in\n"
    "the type order fact, relationship, event, concept. Without a limit, the\n"
    "100 most confident nodes of each type.",
    [](MemoryState& state, std::optional<KnowledgeFilter> filter) {
      return engine_call([&] { return Knowledge(*state.memory).filter(filter); }, kAsList);
    });

constexpr auto kCategories = method(
    "categories", Kind::kShared, params(arg("min_stability", convert_optional<convert_f32>, Default::kNone)),
    "Get categories with optional minimum stability threshold.",
    [](MemoryState& state, std::optional<float> min_stability) {
      return engine_call([&] { return Admin(*state.memory).categories(min_stability); }, kAsList);
    });

constexpr auto kSubcategories = method(
    "subcategories", Kind::kShared, params(arg("parent_id", convert_i64)), "Get subcategories of a parent category.",
    [](MemoryState& state, std::int64_t parent_id) {
      return engine_call([&] { return Admin(*state.memory).subcategories(parent_id); }, kAsList);
    });

constexpr auto kNodeCategory = method(
    "node_category", Kind::kShared, params(arg("node_id", convert_i64)),
    "Get the category a semantic node belongs to, if any.",
    [](MemoryState& state, std::int64_t node_id) {
      return engine_call([&] { return Admin(*state.memory).node_category(node_id); }, kAsOptional);
    });

// Depth when None is given.
constexpr std::uint32_t kDefaultNeighborDepth = 1;

constexpr auto kNeighbors = method(
    "neighbors", Kind::kShared,
    params(arg("node_type", convert_str), arg("node_id", convert_i64), arg("depth", convert_optional<convert_u32>)),
    "Get graph neighbours of a node.  `node_type` is one of:\n"
    "\"episode\", \"semantic\", \"preference\", \"category\".",
    [](MemoryState& state, std::string node_type, std::int64_t node_id, std::optional<std::uint32_t> depth) -> Ref {
      const std::optional<NodeRef> node = node_ref_or_raise(node_type, node_id);
      if (!node.has_value()) return Ref();
      return engine_call([&] { return Graph(*state.memory).neighbors(*node, depth.value_or(kDefaultNeighborDepth)); },
                         [](const std::vector<Neighbor>& neighbors) {
                           return list_of(neighbors, [](const Neighbor& neighbor) {
                             return tuple_of(to_python(neighbor.first.kind_str()), to_python(neighbor.first.id),
                                             to_python(neighbor.second));
                           });
                         });
    });

constexpr auto kStrongestLink = method(
    "strongest_link", Kind::kShared, params(),
    "Return the strongest link in the graph as\n"
    "`((src_type, src_id), (dst_type, dst_id), weight)`, or `None`.",
    [](MemoryState& state) {
      return engine_call([&] { return Graph(*state.memory).strongest_link(); },
                         [](const std::optional<StrongestLink>& link) {
                           if (!link.has_value()) return none();
                           return tuple_of(node_pair(link->source), node_pair(link->target),
                                           to_python(link->forward_weight));
                         });
    });

constexpr auto kLinks = method(
    "links", Kind::kShared, params(arg("limit", convert_optional<convert_u32>, Default::kNone)),
    "The links of the graph as `PyLink` objects, strongest forward weight\n"
    "first (equal weights in id order), at most `limit` of them when given.",
    [](MemoryState& state, std::optional<std::uint32_t> limit) {
      return engine_call([&] { return Graph(*state.memory).links(limit); }, kAsList);
    });

constexpr auto kNodeContent = method(
    "node_content", Kind::kShared, params(arg("node_type", convert_str), arg("node_id", convert_i64)),
    "Resolve a node to a short content string (first ~30 chars), or `None`.",
    [](MemoryState& state, std::string node_type, std::int64_t node_id) -> Ref {
      const std::optional<NodeRef> node = node_ref_or_raise(node_type, node_id);
      if (!node.has_value()) return Ref();
      return engine_call([&] { return Admin(*state.memory).node_content(node->kind, node->id); }, kAsOptional);
    });

constexpr auto kKnowledgeBreakdown = method(
    "knowledge_breakdown", Kind::kShared, params(),
    "Count semantic nodes grouped by type.  Returns `{type_str: count}`.",
    [](MemoryState& state) {
      return engine_call([&] { return Knowledge(*state.memory).breakdown(); }, [](const SemanticTypeCounts& counts) {
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return dict;
        for (const auto& [type, count] : counts) {
          Ref key = to_python(type);
          Ref value = to_python(count);
          if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return Ref();
        }
        return dict;
      });
    });

constexpr auto kEpisodesBySession = method(
    "episodes_by_session", Kind::kShared, params(arg("session_id", convert_str)),
    "All episodes belonging to a session, ordered by timestamp.",
    [](MemoryState& state, std::string session_id) {
      return engine_call([&] { return Episodes(*state.memory).by_session(session_id); }, kAsList);
    });

constexpr auto kEpisode = method(
    "episode", Kind::kShared, params(arg("episode_id", convert_i64)),
    "The episode with this id, or `None` when no such turn is stored.",
    [](MemoryState& state, std::int64_t episode_id) {
      return engine_call([&] { return Episodes(*state.memory).find(episode_id); }, kAsOptional);
    });

constexpr auto kUnconsolidatedEpisodes = method(
    "unconsolidated_episodes", Kind::kShared,
    params(arg("limit", convert_optional<convert_u32>, Default::kNone)),
    "Episodes not yet consolidated into semantic nodes.\n"
    "\n"
    "Turns a provider read and passed over are listed too, though no\n"
    "consolidation offers them again (see `consolidation_backlog`).",
    [](MemoryState& state, std::optional<std::uint32_t> limit) {
      return engine_call(
          [&] {
            return Episodes(*state.memory).unconsolidated(limit.value_or(std::numeric_limits<std::uint32_t>::max()));
          },
          kAsList);
    });

constexpr auto kStatus = method(
    "status", Kind::kShared, params(), "",
    [](MemoryState& state) { return engine_call([&] { return Admin(*state.memory).status(); }, kAsValue); });

constexpr auto kPurgeByAge = method(
    "purge_by_age", Kind::kShared, params(arg("older_than", convert_i64)),
    "Delete all episodes older than the given Unix timestamp.",
    [](MemoryState& state, std::int64_t older_than) {
      return engine_call([&] { return Admin(*state.memory).purge({PurgeFilter::OlderThan{older_than}}); }, kAsValue);
    });

constexpr auto kDeleteEpisode = method(
    "delete_episode", Kind::kShared, params(arg("episode_id", convert_i64)),
    "Delete one episode with its embedding, links and strength row, as\n"
    "purge_by_age does.  An id that names no episode deletes nothing.",
    [](MemoryState& state, std::int64_t episode_id) {
      return engine_call([&] { return Admin(*state.memory).purge({PurgeFilter::ByEpisode{episode_id}}); },
                         kAsValue);
    });

constexpr auto kDeleteSession = method(
    "delete_session", Kind::kShared, params(arg("session_id", convert_str)),
    "Delete every episode of a session with its embeddings, links and\n"
    "strength rows, as purge_by_age does.",
    [](MemoryState& state, std::string session_id) {
      return engine_call(
          [&] { return Admin(*state.memory).purge({PurgeFilter::BySession{std::move(session_id)}}); }, kAsValue);
    });

constexpr auto kBackup = method(
    "backup", Kind::kShared,
    params(arg("path", convert_path), arg("new_key", convert_optional<convert_str>, Default::kNone)),
    "Write a consistent copy of the memory to `path` while it stays in use.\n"
    "\n"
    "The copy is plain for a plain memory and under the memory's own key for\n"
    "an encrypted one, or under `new_key` when given.  It is written beside\n"
    "`path` and renamed over it only when complete.",
    [](MemoryState& state, std::string path, std::optional<std::string> new_key) {
      return engine_call(
          [&] {
            std::optional<std::string_view> key;
            if (new_key.has_value()) key = *new_key;
            return Admin(*state.memory).backup(path, key);
          },
          kAsNone);
    });

constexpr auto kPurgeByWeakness = method(
    "purge_by_weakness", Kind::kShared, params(arg("_below_strength", convert_f32)),
    "Delete all nodes whose Hebbian strength is below `below_strength`.\n"
    "\n"
    "Episodes and semantic nodes whose retrieval strength is below the\n"
    "threshold go, with their embeddings, links and strength rows. Nodes\n"
    "without a strength row, preferences, impressions and categories stay;\n"
    "a category whose prototype goes takes another member as prototype, or\n"
    "is dissolved when none is left.",
    [](MemoryState& state, float below_strength) {
      return engine_call([&] { return Admin(*state.memory).purge({PurgeFilter::BelowStrength{below_strength}}); },
                         kAsValue);
    });

// The lifecycle, each one call of the Lifecycle manager. Consolidation and
// the dream lend the installed provider to the run.

constexpr auto kConsolidate = method(
    "consolidate", Kind::kShared, params(arg("max_batches", convert_optional<convert_u32>, Default::integer(1))),
    "Run consolidation (episodic -> semantic) using the stored provider.\n"
    "\n"
    "Runs up to `max_batches` batches of up to ten turns each, every batch\n"
    "written in its own transaction as soon as the provider has answered;\n"
    "`None` runs batches until fewer than three turns are left to offer, and\n"
    "0 runs none. Turns the provider reads and no item cites are not offered\n"
    "again. The report adds up the batches. If the provider fails, the\n"
    "batches before it stay written and the failure is raised: a\n"
    "`RuntimeError`, or the provider's own `KeyboardInterrupt` or\n"
    "`SystemExit` as it is.",
    [](MemoryState& state, std::optional<std::uint32_t> max_batches) {
      ConsolidationProvider& provider = state.installed_provider();
      return state.engine_call_or_stop([&] { return Lifecycle(*state.memory).consolidate(provider, max_batches); },
                                       kAsValue);
    });

constexpr auto kTransform = method(
    "transform", Kind::kShared, params(), "Run transformation (dedup, decay, prune).",
    [](MemoryState& state) { return engine_call([&] { return Lifecycle(*state.memory).transform(); }, kAsValue); });

constexpr auto kForget = method(
    "forget", Kind::kShared, params(), "Run forgetting (decay weak nodes).",
    [](MemoryState& state) { return engine_call([&] { return Lifecycle(*state.memory).forget(); }, kAsValue); });

constexpr auto kDream = method(
    "dream", Kind::kShared,
    params(arg("interaction", convert_optional<convert_interaction>, Default::kNone),
           arg("max_batches", convert_optional<convert_u32>, Default::integer(1))),
    "Run full dream cycle (consolidate + transform + forget).\n"
    "\n"
    "Consolidation runs as `consolidate(max_batches)` does. Given a\n"
    "`PyInteraction`, the dream also perfumes: the provider's\n"
    "`extract_impressions(interaction)` answers with impressions, and a\n"
    "domain that gathers five of them crystallises into a preference; the\n"
    "report's `perfuming` is then set, and None without an interaction.",
    [](MemoryState& state, std::optional<Interaction> interaction, std::optional<std::uint32_t> max_batches) {
      ConsolidationProvider& provider = state.installed_provider();
      return state.engine_call_or_stop(
          [&] { return Lifecycle(*state.memory).dream(provider, interaction, max_batches); }, kAsValue);
    });

// Exclusive: a provider method running under consolidate or dream on the
// same memory cannot replace the provider it is running in.
constexpr auto kSetConsolidationProvider = method(
    "set_consolidation_provider", Kind::kExclusive, params(arg("provider", convert_object)),
    "Replace the consolidation provider.  Pass a Python object that\n"
    "implements the provider protocol (duck-typed: needs `extract_knowledge`,\n"
    "`extract_impressions`, and `detect_contradiction` methods).",
    [](MemoryState& state, Ref provider) {
      state.install_provider(std::move(provider));
      return none();
    });

// Beyond the methods above: vectors from the host, and many turns at once.

constexpr auto kStoreEpisodes = method(
    "store_episodes", Kind::kShared, params(arg("episodes", convert_new_episodes)),
    "Store many episodes in one transaction and return their ids, in order.\n"
    "\n"
    "Each `NewEpisode` is stored exactly as `store_episode` stores it, all or\n"
    "nothing: an invalid episode (its place is named in the error) or a\n"
    "failing write stores none of them. An embedding provider with\n"
    "`embed_batch` is asked once for the whole list.",
    [](MemoryState& state, std::vector<NewEpisode> episodes) {
      return state.engine_call_or_stop([&] { return Episodes(*state.memory).store_many(episodes); }, kAsValue);
    });

// Exclusive, like the consolidation provider's setter.
constexpr auto kSetEmbeddingProvider = method(
    "set_embedding_provider", Kind::kExclusive, params(arg("provider", convert_object)),
    "Install the embedding provider, or remove it with `None`.\n"
    "\n"
    "The provider turns texts into vectors so that stored episodes and\n"
    "queries reach the vector retriever. It is duck-typed: `embed(text)`\n"
    "returns a vector (a sequence of floats or a one-dimensional NumPy\n"
    "array); the optional `embed_query(text)` is used for query texts and\n"
    "the optional `embed_batch(texts)`, returning one vector per text, by\n"
    "`store_episodes`. When a call raises an `Exception` or returns no\n"
    "finite float vector, a `RuntimeWarning` says so and the episode is\n"
    "stored, or the query runs, without a vector.\n"
    "\n"
    "With a provider installed, the knowledge that consolidation distils and\n"
    "the preferences that perfuming crystallises get their vectors from it\n"
    "too, so that a query meets every node in the provider's one space. The\n"
    "optional `name` attribute (a str) names the model; it is read once, here,\n"
    "and recorded beside every vector the provider makes.",
    [](MemoryState& state, Ref provider) -> Ref {
      std::string model_name;
      if (provider.get() != Py_None) {
        std::optional<std::string> name = read_model_name(provider.get());
        if (!name.has_value()) return Ref();
        model_name = std::move(*name);
      }
      state.install_embedding_provider(std::move(provider), std::move(model_name));
      return none();
    });

constexpr auto kSetVectorCacheBudget = method(
    "set_vector_cache_budget", Kind::kExclusive, params(arg("max_bytes", convert_u64)),
    "Set the memory the vector search may keep, in bytes (400 MiB by default).\n"
    "\n"
    "Vector search answers from an in-memory copy of the stored vectors while\n"
    "they fit this budget, and reads them from the database on every query\n"
    "beyond it; the results are the same either way. 0 turns the copy off.",
    [](MemoryState& state, std::uint64_t max_bytes) {
      const auto bytes =
          static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, std::numeric_limits<std::size_t>::max()));
      // A smaller budget may free the whole copy.
      without_interpreter([&] { Admin(*state.memory).set_vector_cache_budget(bytes); });
      return none();
    });

// Nodes embedded per provider call and per transaction when none is given.
constexpr std::uint32_t kDefaultReembedBatch = 256;

// The engine's view of the host's progress callable: called with the lock
// held; what it raises is kept in `raised` and stops the run.
ReembedProgress progress_reporter(PyObject* progress, Fetched& raised) {
  if (progress == Py_None) return {};
  return [progress, &raised](std::uint64_t done, std::uint64_t total) -> Status {
    InterpreterLock lock;
    const Ref done_number = to_python(done);
    const Ref total_number = to_python(total);
    if (done_number && total_number &&
        Ref::steal(PyObject_CallFunctionObjArgs(progress, done_number.get(), total_number.get(), nullptr))) {
      return ok();
    }
    raised = fetch_exception();
    return std::unexpected(TarnuError::provider("the progress callback raised"));
  };
}

// Runs `run` with the engine's view of the host's `progress` (None, or a
// callable: anything else is TypeError). An exception the callable raised
// stops the engine's work and is raised in place of the engine's failure.
template <class Run>
Ref with_progress(const Ref& progress, Run&& run) {
  if (progress.get() != Py_None && PyCallable_Check(progress.get()) == 0) {
    raise(PyExc_TypeError, "argument 'progress': '" + type_qualname(progress.get()) + "' object is not callable");
    return Ref();
  }
  Fetched raised;
  const ReembedProgress report_progress = progress_reporter(progress.get(), raised);
  Ref result = run(report_progress);
  if (raised.type) {
    // The engine's own failure stands for the callback's exception.
    PyErr_Clear();
    restore_exception(raised);
    return Ref();
  }
  return result;
}

constexpr auto kReembed = method(
    "reembed", Kind::kShared,
    params(arg("batch_size", convert_u32, Default::integer(kDefaultReembedBatch)),
           arg("progress", convert_object, Default::kNone)),
    "Give every stored node a new vector from the installed embedding provider.\n"
    "\n"
    "For a memory whose host changed models: the turns, the knowledge and the\n"
    "preferences (as \"domain: preference\") are embedded anew, `batch_size`\n"
    "texts per provider call, each batch written in its own transaction, and\n"
    "`progress(done, total)` is called after each batch when given. A node\n"
    "the provider fails on loses its old vector, which lies in another space.\n"
    "Then every category's centroid becomes the mean of its members' new\n"
    "vectors. Returns `{\"embedded\": n, \"failed\": n, \"centroids\": n}`:\n"
    "the nodes given a vector, those left without one, and the categories\n"
    "whose centroid was recomputed.\n"
    "\n"
    "Raises `RuntimeError` without an embedding provider. An exception from\n"
    "`progress` (or an interrupt in the provider) stops the run and is\n"
    "raised; the batches written before it stay, and running `reembed` again\n"
    "does the whole job.",
    [](MemoryState& state, std::uint32_t batch_size, Ref progress) -> Ref {
      return with_progress(progress, [&](const ReembedProgress& report_progress) {
        return state.engine_call_or_stop(
            [&] { return Lifecycle(*state.memory).reembed(batch_size, report_progress); },
            [](const ReembedReport& report) -> Ref {
              const Ref embedded = to_python(report.embedded);
              const Ref failed = to_python(report.failed);
              const Ref centroids = to_python(report.centroids);
              if (!embedded || !failed || !centroids) return Ref();
              Ref dict = Ref::steal(PyDict_New());
              if (!dict || PyDict_SetItemString(dict.get(), "embedded", embedded.get()) != 0 ||
                  PyDict_SetItemString(dict.get(), "failed", failed.get()) != 0 ||
                  PyDict_SetItemString(dict.get(), "centroids", centroids.get()) != 0) {
                return Ref();
              }
              return dict;
            });
      });
    });

// The errors of export and import: a refused file or memory is ValueError
// (the file's line in the message), a file that cannot be read or written
// OSError, anything else as every method maps it.
void map_transfer_err(const TarnuError& error) {
  if (error.kind() == TarnuError::Kind::kInvalidInput) {
    raise(PyExc_ValueError, error.detail());
  } else if (error.kind() == TarnuError::Kind::kSerialization) {
    raise(PyExc_OSError, error.detail());
  } else {
    map_err(error);
  }
}

// Runs work on the memory's files without the interpreter lock, its errors
// mapped as map_transfer_err maps them: a transfer's line count, or None.
template <class Work>
Ref transfer_call(Work&& work) {
  auto result = without_interpreter(std::forward<Work>(work));
  if (!result.has_value()) {
    map_transfer_err(result.error());
    return Ref();
  }
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return none();
  } else {
    return to_python(*result);
  }
}

constexpr auto kCheckOutputPath = method(
    "check_output_path", Kind::kShared, params(arg("path", convert_path)),
    "Raise ValueError when a file written at `path` could damage this memory.\n"
    "\n"
    "Refused: the memory's own file or its -wal, -shm or -journal file, by any\n"
    "spelling (relative, through '..', a symbolic or hard link); a directory;\n"
    "and the -wal, -shm or -journal name of any other existing file, which\n"
    "SQLite would take for that database's log or journal.  `export` and\n"
    "`backup` check their destination this way; a host that writes files of\n"
    "its own beside the memory can too.",
    [](MemoryState& state, std::string path) {
      return transfer_call([&] { return Admin(*state.memory).check_output_path(path); });
    });

constexpr auto kExport = method(
    "export", Kind::kShared,
    params(arg("path", convert_path), arg("progress", convert_object, Default::kNone)),
    "Write everything the memory holds to a JSON Lines file at `path`.\n"
    "\n"
    "Every table, row by row, from one consistent snapshot while other\n"
    "connections write; the format is versioned and documented in\n"
    "docs/export-format.md. The same memory always gives the same bytes.\n"
    "The file is written beside `path` and renamed into place once complete\n"
    "(readable by its owner only): a failure leaves no file. Returns the\n"
    "number of lines written. `progress(done, total)` is called now and then\n"
    "with rows written and rows in all; an exception from it stops the export\n"
    "and is raised. Raises `OSError` when the file cannot be written.",
    [](MemoryState& state, std::string path, Ref progress) -> Ref {
      return with_progress(progress, [&](const TransferProgress& report_progress) {
        return transfer_call([&] { return Admin(*state.memory).export_to(path, report_progress); });
      });
    });

constexpr auto kImportFile = method(
    "import_file", Kind::kShared,
    params(arg("path", convert_path), arg("progress", convert_object, Default::kNone)),
    "Load a file written by `export` into this memory, which must be empty.\n"
    "\n"
    "Ids, links, strengths and vectors come back as they were, and queries\n"
    "answer as they did in the exported memory. Everything is loaded in one\n"
    "transaction: any failure leaves the memory empty. Returns the number of\n"
    "lines read. `progress(done, total)` is called now and then with bytes\n"
    "read and the file's size; an exception from it stops the import and is\n"
    "raised. Raises `ValueError` for a memory that holds anything and for a\n"
    "file that is not a complete, valid export (\"line N: ...\"), `OSError`\n"
    "when the file cannot be read.",
    [](MemoryState& state, std::string path, Ref progress) -> Ref {
      return with_progress(progress, [&](const TransferProgress& report_progress) {
        return transfer_call([&] { return Admin(*state.memory).import_from(path, report_progress); });
      });
    });

constexpr auto kConsolidationBacklog = method(
    "consolidation_backlog", Kind::kShared, params(),
    "How many turns consolidation would still offer the provider.\n"
    "\n"
    "Counts the turns that no knowledge cites yet and that no provider has\n"
    "read and passed over; `consolidate(max_batches=None)` works through\n"
    "them until fewer than three are left.",
    [](MemoryState& state) {
      return engine_call([&] { return Admin(*state.memory).consolidation_backlog(); }, kAsValue);
    });

constexpr auto kImpressions = method(
    "impressions", Kind::kShared,
    params(arg("domain", convert_optional<convert_str>, Default::kNone),
           arg("limit", convert_optional<convert_u32>, Default::kNone)),
    "Get the stored impressions, newest first, optionally of one domain and\n"
    "at most `limit` of them.",
    [](MemoryState& state, std::optional<std::string> domain, std::optional<std::uint32_t> limit) {
      return engine_call([&] { return Admin(*state.memory).impressions(domain, limit); }, kAsList);
    });

constexpr auto kKnowledgeSources = method(
    "knowledge_sources", Kind::kShared, params(arg("node_id", convert_i64)),
    "Get the turns a semantic node was distilled from that are still stored.\n"
    "\n"
    "First the turns its `source_episodes` cites, in that order, then those\n"
    "its causal links reach besides (knowledge merged into it brings its\n"
    "links along), oldest first. An unknown node has none: `[]`.",
    [](MemoryState& state, std::int64_t node_id) {
      return engine_call([&] { return Knowledge(*state.memory).sources(node_id); }, kAsList);
    });

constexpr auto kKnowledgeHistory = method(
    "knowledge_history", Kind::kShared, params(arg("node_id", convert_i64)),
    "Get the history of a semantic node: the knowledge it replaced.\n"
    "\n"
    "When consolidation finds that newer knowledge contradicts older\n"
    "knowledge, the older is superseded: its `superseded_by` names the newer,\n"
    "and queries and listings leave it out. The history is every node whose\n"
    "chain of replacements ends at this one, oldest first, and the node\n"
    "itself last. A node that replaced nothing gives `[node]`; an unknown id\n"
    "gives `[]`.",
    [](MemoryState& state, std::int64_t node_id) {
      return engine_call([&] { return Knowledge(*state.memory).history(node_id); }, kAsList);
    });

// Exclusive: a provider running under a call of this memory cannot close
// it under that call.
constexpr auto kClose = method(
    "close", Kind::kClosing, params(),
    "Close the memory's connection.  Closing a closed memory does nothing;\n"
    "any other call on it raises RuntimeError.",
    [](MemoryState& state) {
      state.close();
      return none();
    });

// Enters a memory that is still open (the closed flag is read with the
// interpreter lock held, which close() holds when it sets it).
constexpr auto kEnter = method(
    "__enter__", Kind::kSelfOnly, params(), "",
    [](PyObject* self) -> Ref {
      if (as_tarnu(self)->state->closed) {
        raise(PyExc_RuntimeError, kClosed);
        return Ref();
      }
      return Ref::borrow(self);
    });

// Closes the memory as close() does; returning False lets an exception from
// the block propagate.
constexpr auto kExit = method(
    "__exit__", Kind::kClosing,
    params(arg("_exc_type", convert_object, Default::kNone), arg("_exc_val", convert_object, Default::kNone),
           arg("_exc_tb", convert_object, Default::kNone)),
    "",
    [](MemoryState& state, Ref, Ref, Ref) {
      state.close();
      return to_python(false);
    });

// --- Type slots -----------------------------------------------------------------

int tarnu_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (MemoryState* state = as_tarnu(self)->state) {
    Py_VISIT(state->provider_object());
    Py_VISIT(state->embedding_provider_object());
  }
  return 0;
}

int tarnu_clear(PyObject* self) {
  if (MemoryState* state = as_tarnu(self)->state) state->release_provider_objects();
  return 0;
}

void tarnu_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (MemoryState* state = std::exchange(as_tarnu(self)->state, nullptr)) {
    // No call holds the object any more, so nothing holds its lock either.
    if (state->closed || !state->check_same_thread || state->owner_thread == current_thread()) {
      state->close();
      delete state;
    } else {
      // The connection belongs to the owner thread; it is left open (leaked)
      // rather than touched from here. A sanitized build's leak check is told
      // that this leak is deliberate.
#if defined(__SANITIZE_ADDRESS__)
      __lsan_ignore_object(state);
#endif
      PyObject *saved_type, *saved_value, *saved_traceback;
      PyErr_Fetch(&saved_type, &saved_value, &saved_traceback);
      PyErr_SetString(PyExc_RuntimeError, kDroppedElsewhere);
      PyErr_WriteUnraisable(nullptr);
      PyErr_Restore(saved_type, saved_value, saved_traceback);
    }
  }
  free_instance(self, type);
}

PyTypeObject* tarnu_type() {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&construct<kNew>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(tarnu_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(tarnu_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(tarnu_clear)},
      // The methods, in the order Python lists them.
      {Py_tp_methods,
       method_table<kInMemory, kOpenEncrypted, kRekey, kStoreEpisode, kQuery, kPreferences, kKnowledge, kCategories,
                    kSubcategories, kNodeCategory, kNeighbors, kStrongestLink, kLinks, kNodeContent, kKnowledgeBreakdown,
                    kEpisodesBySession, kEpisode, kUnconsolidatedEpisodes, kStatus, kConsolidate, kTransform, kForget, kDream,
                    kPurgeByAge, kPurgeByWeakness, kSetConsolidationProvider, kStoreEpisodes, kSetEmbeddingProvider,
                    kSetVectorCacheBudget, kReembed, kConsolidationBacklog, kImpressions, kKnowledgeSources,
                    kKnowledgeHistory, kBackup, kCheckOutputPath,
                    kDeleteEpisode, kDeleteSession, kExport, kImportFile, kClose,
                    kEnter, kExit>()},
      {Py_tp_doc, const_cast<char*>(class_doc<kClassName, kNew>())},
      {0, nullptr},
  };
  static PyType_Spec type_spec = {"builtins.Tarnu", sizeof(TarnuObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                             slots};
  return class_type(type_spec);
}

// --- The module -----------------------------------------------------------------

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "tarnu",
    "",
    // Not -1: a re-import within the interpreter calls the init function
    // again, which hands back the one module object.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The interpreter the module was first imported into, and its module.
bool g_initialised = false;
std::int64_t g_interpreter = 0;
PyObject* g_module = nullptr;

PyObject* create_module() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (!g_initialised) {
    g_initialised = true;
    g_interpreter = interpreter;
  } else if (interpreter != g_interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "tarnu can be imported into one interpreter per process only; "
                    "sub-interpreters are not supported");
    return nullptr;
  }
  if (g_module != nullptr) return Ref::borrow(g_module).release();

  Ref module = Ref::steal(PyModule_Create2(&kModuleDef, PYTHON_ABI_VERSION));
  if (!module) return nullptr;
  if (!add_class(module.get(), "Tarnu", tarnu_type()) || !add_value_classes(module.get()) ||
      !add_class(module.get(), "WrongKeyError", reinterpret_cast<PyTypeObject*>(wrong_key_error_type()))) {
    return nullptr;
  }
  g_module = Ref::borrow(module.get()).release();  // kept for the life of the process
  return module.release();
}

}  // namespace
}  // namespace tarnu::py

PyMODINIT_FUNC PyInit_tarnu(void) {
  return tarnu::py::guarded([] { return tarnu::py::create_module(); });
}
