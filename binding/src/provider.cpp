#include "binding/src/provider.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "binding/src/convert.hpp"
#include "binding/src/frame.hpp"
#include "binding/src/value_types.hpp"
#include "engine/src/embedding_form.hpp"

namespace tarnu::py {
namespace {

// The text of every operation once the collector has taken the host's object.
constexpr const char* kReleased = "the provider object has been released";

// Defaults for what an answer leaves out or gives in an unusable form.
constexpr float kDefaultConfidence = 1.0f;
constexpr float kDefaultValence = 0.0f;
constexpr const char* kDefaultDomain = "general";

}  // namespace

Fetched fetch_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type != nullptr) PyErr_NormalizeException(&type, &value, &traceback);
  return {Ref::steal(type), Ref::steal(value), Ref::steal(traceback)};
}

bool restore_exception(Fetched& fetched) {
  if (!fetched.type) return false;
  PyErr_Restore(fetched.type.release(), fetched.value.release(), fetched.traceback.release());
  return true;
}

namespace {

// "<type's qualified name>: <str(exception)>".
std::string describe(const Fetched& fetched) {
  PyObject* exception = fetched.value ? fetched.value.get() : Py_None;
  std::string text = type_qualname(exception);
  text.append(": ");
  std::string message;
  const Ref shown = Ref::steal(PyObject_Str(exception));
  if (shown && convert_str(shown.get(), message)) {
    text.append(message);
  } else {
    PyErr_Clear();
    text.append("<exception str() failed>");
  }
  return text;
}

// Where a consolidation provider's call keeps an exception that is not an
// Exception (KeyboardInterrupt, SystemExit), so that it can be raised as it
// is once the operation has ended; null outside such a call.
thread_local Fetched* t_stop = nullptr;

// Points t_stop at `stop` for the length of a call of the host's code.
class CatchingStops {
 public:
  explicit CatchingStops(Fetched& stop) : previous_(std::exchange(t_stop, &stop)) {}
  CatchingStops(const CatchingStops&) = delete;
  CatchingStops& operator=(const CatchingStops&) = delete;
  ~CatchingStops() { t_stop = previous_; }

 private:
  Fetched* previous_;
};

// The provider error for the pending Python exception, which is taken out of
// the interpreter: "<type's qualified name>: <str(exception)>". Inside a
// consolidation provider's call, an exception that is not an Exception is
// kept for the caller to raise (see CatchingStops).
TarnuError error_from_exception() {
  Fetched fetched = fetch_exception();
  if (!fetched.type) return TarnuError::provider("SystemError: error return without exception set");
  TarnuError error = TarnuError::provider(describe(fetched));
  if (t_stop != nullptr && !PyErr_GivenExceptionMatches(fetched.type.get(), PyExc_Exception)) {
    *t_stop = std::move(fetched);
  }
  return error;
}

std::unexpected<TarnuError> failure() { return std::unexpected(error_from_exception()); }

// --- Reading the host's answers -----------------------------------------------------
// The optional readers never fail: whatever a read or a conversion raises is
// cleared, and the caller falls back to its default.

// Attribute `name` of `item`, or null when reading it fails.
Ref optional_attribute(PyObject* item, const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(item, name));
  if (!value) PyErr_Clear();
  return value;
}

std::optional<std::string> optional_text(PyObject* value) {
  std::string text;
  if (value == nullptr || !PyUnicode_Check(value)) return std::nullopt;
  if (!convert_str(value, text)) {
    PyErr_Clear();
    return std::nullopt;
  }
  return text;
}

// A float, an int, or an object with __float__ or __index__, narrowed to
// single precision. A str is not a number here, whatever it defines.
bool convert_number(PyObject* value, float& out) {
  if (PyUnicode_Check(value)) return raise_conversion_error(value, "PyFloat");
  return convert_f32(value, out);
}

// A confidence or valence: a number as above, absent when there is none or
// it does not convert. NaN counts as unusable too: the database stores it as
// NULL, which the NOT NULL column refuses, so one NaN from a model would fail
// every run over the same turns. Infinities are stored as they are.
std::optional<float> optional_number(PyObject* value) {
  float number = 0.0f;
  if (value == nullptr) return std::nullopt;
  if (!convert_number(value, number)) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (std::isnan(number)) return std::nullopt;
  return number;
}

// The elements of a sequence (anything with the sequence protocol but a str)
// each converted by `convert`; nullopt when `value` is no such sequence or
// one element does not convert.
template <class T>
std::optional<std::vector<T>> optional_sequence(PyObject* value, bool (*convert)(PyObject*, T&)) {
  if (value == nullptr || !PySequence_Check(value) || PyUnicode_Check(value)) return std::nullopt;
  Ref iterator = Ref::steal(PyObject_GetIter(value));
  if (!iterator) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<T> elements;
  while (Ref element = Ref::steal(PyIter_Next(iterator.get()))) {
    T converted{};
    if (!convert(element.get(), converted)) {
      PyErr_Clear();
      return std::nullopt;
    }
    elements.push_back(converted);
  }
  if (PyErr_Occurred() != nullptr) {  // the iteration itself failed
    PyErr_Clear();
    return std::nullopt;
  }
  return elements;
}

// Reads the required text attribute `name`: false with the exception set
// (AttributeError when missing, TypeError naming "PyString" when not a str).
bool required_text(PyObject* item, const char* name, std::string& out) {
  const Ref value = Ref::steal(PyObject_GetAttrString(item, name));
  return value && convert_str(value.get(), out);
}

// A knowledge item: `content` first (required), then the optional attributes
// in their order.
bool read_node(PyObject* item, NewSemanticNode& node) {
  if (!required_text(item, "content", node.content)) return false;

  const std::optional<std::string> type = optional_text(optional_attribute(item, "node_type").get());
  node.node_type = type.has_value() ? from_str<SemanticType>(*type).value_or(SemanticType::kFact) : SemanticType::kFact;

  node.confidence = optional_number(optional_attribute(item, "confidence").get()).value_or(kDefaultConfidence);

  node.source_episodes =
      optional_sequence<std::int64_t>(optional_attribute(item, "source_episodes").get(), convert_i64)
          .value_or(std::vector<std::int64_t>{});

  // None, like a missing or unusable embedding, leaves the node without one;
  // an empty sequence is an embedding all the same.
  const Ref embedding = optional_attribute(item, "embedding");
  node.embedding = embedding && embedding.get() != Py_None ? optional_sequence<float>(embedding.get(), convert_number)
                                                           : std::nullopt;
  return true;
}

// An impression item: `domain`, `observation` (required), `valence`.
bool read_impression(PyObject* item, NewImpression& impression) {
  impression.domain = optional_text(optional_attribute(item, "domain").get()).value_or(kDefaultDomain);
  if (!required_text(item, "observation", impression.observation)) return false;
  impression.valence = optional_number(optional_attribute(item, "valence").get()).value_or(kDefaultValence);
  return true;
}

// One record per item of `answer`, which must be a list (or a subclass).
// The first item that cannot be read ends the walk with its error.
template <class Record>
Result<std::vector<Record>> read_items(PyObject* answer, bool (*read)(PyObject*, Record&)) {
  if (!PyList_Check(answer)) return std::unexpected(TarnuError::provider(conversion_message(answer, "PyList")));
  std::vector<Record> records;
  // The length is read again on every step: reading an item runs the host's
  // code, which may change the list.
  for (Py_ssize_t i = 0; i < PyList_Size(answer); ++i) {
    const Ref item = Ref::borrow(PyList_GetItem(answer, i));
    if (!item) return failure();
    Record record{};
    if (!read(item.get(), record)) return failure();
    records.push_back(std::move(record));
  }
  return records;
}

// Whether `value` is a NumPy boolean: its type is named bool_ (NumPy 1) or
// bool (NumPy 2) in the module numpy.
bool is_numpy_bool(PyObject* value) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  const std::optional<std::string> module = optional_text(optional_attribute(type, "__module__").get());
  if (module != "numpy") return false;
  const std::optional<std::string> name = optional_text(optional_attribute(type, "__name__").get());
  return name == "bool_" || name == "bool";
}

// True or False, or a NumPy boolean through its __bool__ (which must give a
// Python bool); otherwise the TypeError naming "PyBool".
Result<bool> read_bool(PyObject* answer) {
  Ref value = Ref::borrow(answer);
  if (!PyBool_Check(value.get()) && is_numpy_bool(value.get())) {
    value = Ref::steal(PyObject_CallMethod(value.get(), "__bool__", nullptr));
    if (!value) return failure();
  }
  bool out = false;
  if (!convert_bool(value.get(), out)) return failure();
  return out;
}

// Calls the host's method `name` with the given arguments (a null ends the
// list); the answer, or the provider error for what the lookup or the call
// raised.
Result<Ref> call_host(PyObject* target, const char* name, PyObject* first, PyObject* second = nullptr) {
  if (target == nullptr) return std::unexpected(TarnuError::provider(kReleased));
  // The object stays alive for the call even if the host drops its last
  // other reference meanwhile.
  const Ref host = Ref::borrow(target);
  const Ref method = Ref::steal(PyObject_GetAttrString(host.get(), name));
  if (!method) return failure();
  Ref answer = Ref::steal(PyObject_CallFunctionObjArgs(method.get(), first, second, nullptr));
  if (!answer) return failure();
  return answer;
}

}  // namespace

HostObject::~HostObject() {
  if (!object_) return;
  if (!Py_IsInitialized()) {
    // No interpreter left to give the object back to.
    (void)object_.release();
    return;
  }
  InterpreterLock lock;
  object_ = Ref();
}

bool PyConsolidationProvider::restore_stop() {
  if (!stop_.type) return false;
  PyErr_Restore(stop_.type.release(), stop_.value.release(), stop_.traceback.release());
  return true;
}

void PyConsolidationProvider::clear_stop() { stop_ = Fetched{}; }

Result<std::vector<NewSemanticNode>> PyConsolidationProvider::extract_knowledge(std::span<const Episode> episodes) {
  InterpreterLock lock;
  const CatchingStops catching(stop_);
  const Ref batch = Ref::steal(PyList_New(static_cast<Py_ssize_t>(episodes.size())));
  if (!batch) return failure();
  for (std::size_t i = 0; i < episodes.size(); ++i) {
    Ref episode = to_python(episodes[i]);
    if (!episode) return failure();
    PyList_SetItem(batch.get(), static_cast<Py_ssize_t>(i), episode.release());  // steals
  }
  TARNU_ASSIGN_OR_RETURN(const Ref answer, call_host(target_.get(), "extract_knowledge", batch.get()));
  return read_items(answer.get(), read_node);
}

Result<std::vector<NewImpression>> PyConsolidationProvider::extract_impressions(const Interaction& interaction) {
  InterpreterLock lock;
  const CatchingStops catching(stop_);
  const Ref argument = to_python(interaction);
  if (!argument) return failure();
  TARNU_ASSIGN_OR_RETURN(const Ref answer, call_host(target_.get(), "extract_impressions", argument.get()));
  return read_items(answer.get(), read_impression);
}

Result<bool> PyConsolidationProvider::detect_contradiction(const SemanticNode& proposed, const SemanticNode& existing) {
  InterpreterLock lock;
  const CatchingStops catching(stop_);
  const Ref first = to_python(proposed);
  if (!first) return failure();
  const Ref second = to_python(existing);
  if (!second) return failure();
  TARNU_ASSIGN_OR_RETURN(const Ref answer, call_host(target_.get(), "detect_contradiction", first.get(), second.get()));
  return read_bool(answer.get());
}

namespace {

// Whether the host's object has the attribute `name`; a lookup that raises
// counts as absent.
bool host_has(PyObject* target, const char* name) {
  if (target == nullptr) return false;
  const Ref found = Ref::steal(PyObject_GetAttrString(target, name));
  if (!found) PyErr_Clear();
  return static_cast<bool>(found);
}

}  // namespace

bool PyConsolidationProvider::answers_contradictions() const {
  InterpreterLock lock;
  return host_has(target_.get(), "detect_contradictions") || host_has(target_.get(), "detect_contradiction");
}

Result<std::vector<bool>> PyConsolidationProvider::detect_contradictions(std::span<const KnowledgePair> pairs) {
  InterpreterLock lock;
  // Without the batch form, each pair through detect_contradiction (whose
  // own taking of the lock, held already, costs nothing).
  if (!host_has(target_.get(), "detect_contradictions")) return ConsolidationProvider::detect_contradictions(pairs);
  const CatchingStops catching(stop_);
  const Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
  if (!list) return failure();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    Ref proposed = to_python(pairs[i].proposed);
    if (!proposed) return failure();
    Ref existing = to_python(pairs[i].existing);
    if (!existing) return failure();
    PyObject* pair = PyTuple_Pack(2, proposed.get(), existing.get());
    if (pair == nullptr) return failure();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);  // steals
  }
  TARNU_ASSIGN_OR_RETURN(const Ref answer, call_host(target_.get(), "detect_contradictions", list.get()));
  if (!PyList_Check(answer.get())) {
    return std::unexpected(TarnuError::provider(conversion_message(answer.get(), "PyList")));
  }
  std::vector<bool> answers;
  for (Py_ssize_t i = 0; i < PyList_Size(answer.get()); ++i) {
    const Ref item = Ref::borrow(PyList_GetItem(answer.get(), i));
    if (!item) return failure();
    TARNU_ASSIGN_OR_RETURN(const bool contradicts, read_bool(item.get()));
    answers.push_back(contradicts);
  }
  if (answers.size() != pairs.size()) {
    return std::unexpected(TarnuError::provider("detect_contradictions returned " + std::to_string(answers.size()) +
                                                " answers for " + std::to_string(pairs.size()) + " pairs"));
  }
  return answers;
}

// --- The embedding provider -----------------------------------------------------------

namespace {

// Whether `value` looks like a NumPy array: it has a dimension count, an
// element type, and can convert itself and give its bytes. Lists and tuples,
// the common answers, are told apart without a failed attribute lookup.
bool is_array(PyObject* value) {
  if (PyList_Check(value) || PyTuple_Check(value)) return false;
  return PyObject_HasAttrString(value, "ndim") && PyObject_HasAttrString(value, "dtype") &&
         PyObject_HasAttrString(value, "astype") && PyObject_HasAttrString(value, "tobytes");
}

// The dimension count of an array, or -1 with an exception set.
long array_dimensions(PyObject* array) {
  const Ref ndim = Ref::steal(PyObject_GetAttrString(array, "ndim"));
  return ndim ? PyLong_AsLong(ndim.get()) : -1;
}

// Whether an array holds floats of some width (its dtype's kind is "f").
bool holds_floats(PyObject* array) {
  const Ref dtype = optional_attribute(array, "dtype");
  const std::optional<std::string> kind = optional_text(dtype ? optional_attribute(dtype.get(), "kind").get() : nullptr);
  return kind == "f";
}

// The elements of a float array as single precision, converted by the array
// itself (one rounding, from whatever float width it holds) and read from its
// little-endian bytes. False with an exception set when a call fails.
bool array_floats(PyObject* array, Embedding& out) {
  const Ref single = Ref::steal(PyObject_CallMethod(array, "astype", "s", "<f4"));
  if (!single) return false;
  const Ref bytes = Ref::steal(PyObject_CallMethod(single.get(), "tobytes", nullptr));
  if (!bytes) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
  out = decode_embedding(BlobView(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)));
  return true;
}

// The text of a number that is not finite, for the warning.
const char* non_finite_name(float value) {
  if (std::isnan(value)) return "nan";
  return value > 0.0f ? "inf" : "-inf";
}

// "" when every element is finite, else which one is not.
std::string first_non_finite(const Embedding& vector) {
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) {
      return "element " + std::to_string(i) + " is " + non_finite_name(vector[i]);
    }
  }
  return {};
}

// Reads one vector from the host's answer. False when it is none: then
// `problem` says why, or an exception (raised while reading) is pending.
bool read_vector(PyObject* answer, Embedding& out, std::string& problem) {
  const char* const kNotAVector = "its answer is no sequence of floats but ";
  if (PyUnicode_Check(answer) || PyBytes_Check(answer) || PyByteArray_Check(answer)) {
    problem = kNotAVector + type_qualname(answer);
    return false;
  }
  Embedding vector;
  if (is_array(answer)) {
    const long dimensions = array_dimensions(answer);
    if (dimensions < 0) return false;
    if (dimensions != 1) {
      problem = "its answer is a " + std::to_string(dimensions) + "-dimensional array, not a vector";
      return false;
    }
    if (holds_floats(answer)) {
      if (!array_floats(answer, vector)) return false;
      problem = first_non_finite(vector);
      if (!problem.empty()) return false;
      out = std::move(vector);
      return true;
    }
    // Arrays of other element types go element by element, like any sequence.
  }
  if (!PySequence_Check(answer)) {
    problem = kNotAVector + type_qualname(answer);
    return false;
  }
  const Ref iterator = Ref::steal(PyObject_GetIter(answer));
  if (!iterator) return false;
  while (const Ref element = Ref::steal(PyIter_Next(iterator.get()))) {
    double value = 0.0;
    if (PyUnicode_Check(element.get())) {
      problem = "element " + std::to_string(vector.size()) + " is a str";
      return false;
    }
    if (!convert_f64(element.get(), value)) {
      problem = "element " + std::to_string(vector.size());
      return false;
    }
    vector.push_back(narrow_to_float(value));
  }
  if (PyErr_Occurred() != nullptr) return false;
  problem = first_non_finite(vector);
  if (!problem.empty()) return false;
  out = std::move(vector);
  return true;
}

// The method `name` of the host's object, or null when it has none (or it is
// None), with no exception pending.
Ref optional_method(PyObject* host, const char* name) {
  Ref method = optional_attribute(host, name);
  if (method.get() == Py_None) return Ref();
  return method;
}

constexpr const char* kEpisodeWithout = "the episode is stored without a vector";
constexpr const char* kQueryWithout = "the query runs without a vector";

// What a warning about a batch says happens without the vectors: for one
// text, for some of them, and for the whole batch.
struct BatchConsequences {
  const char* one;
  const char* some;
  const char* all;
};

BatchConsequences consequences(EmbeddedTexts what) {
  switch (what) {
    case EmbeddedTexts::kEpisodes:
      return {kEpisodeWithout, "those episodes are stored without vectors", "the episodes are stored without vectors"};
    case EmbeddedTexts::kKnowledge:
      return {"the knowledge item is stored without a vector", "those knowledge items are stored without vectors",
              "the knowledge items are stored without vectors"};
    case EmbeddedTexts::kPreferences:
      return {"the preference is kept without a vector", "those preferences are kept without vectors",
              "the preferences are kept without vectors"};
    case EmbeddedTexts::kStoredNodes:
      return {"the node is left without a vector", "those nodes are left without vectors",
              "the nodes are left without vectors"};
  }
  return {kEpisodeWithout, "those texts get no vectors", "the texts get no vectors"};
}

}  // namespace

void PyEmbeddingProvider::keep_stop(Fetched raised) { stop_ = std::move(raised); }

void PyEmbeddingProvider::clear_stop() { stop_ = Fetched{}; }

bool PyEmbeddingProvider::restore_stop() { return restore_exception(stop_); }

bool PyEmbeddingProvider::take_exception(std::string& reason) {
  if (PyErr_Occurred() == nullptr) return false;
  Fetched raised = fetch_exception();
  const std::string described = describe(raised);
  if (!PyErr_GivenExceptionMatches(raised.type.get(), PyExc_Exception)) {
    // KeyboardInterrupt, SystemExit and the like end the operation.
    keep_stop(std::move(raised));
    reason = described;
    return true;
  }
  reason = reason.empty() ? described : reason + ": " + described;
  return false;
}

TarnuError PyEmbeddingProvider::fail(const char* method, std::string problem, const char* consequence) {
  if (take_exception(problem)) return TarnuError::provider(std::move(problem));
  std::string text = "embedding provider failed in ";
  text.append(method).append("(): ").append(problem).append("; ").append(consequence);
  // The host's warning filters may make the warning an error: a stop.
  if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) keep_stop(fetch_exception());
  return TarnuError::provider(std::move(text));
}

Result<Embedding> PyEmbeddingProvider::embed_one(const char* method, std::string_view text,
                                                 const char* consequence) {
  if (target_.get() == nullptr) return std::unexpected(fail(method, kReleased, consequence));
  const Ref argument = to_python(text);
  if (!argument) return std::unexpected(fail(method, "", consequence));
  const Ref host = Ref::borrow(target_.get());
  const Ref callable = Ref::steal(PyObject_GetAttrString(host.get(), method));
  if (!callable) return std::unexpected(fail(method, "", consequence));
  const Ref answer = Ref::steal(PyObject_CallFunctionObjArgs(callable.get(), argument.get(), nullptr));
  if (!answer) return std::unexpected(fail(method, "", consequence));
  Embedding vector;
  std::string problem;
  if (!read_vector(answer.get(), vector, problem)) {
    return std::unexpected(fail(method, "its answer is no finite float vector: " + problem, consequence));
  }
  return vector;
}

Result<Embedding> PyEmbeddingProvider::embed(std::string_view text) {
  InterpreterLock lock;
  clear_stop();
  return embed_one("embed", text, kEpisodeWithout);
}

Result<Embedding> PyEmbeddingProvider::embed_query(std::string_view text) {
  InterpreterLock lock;
  clear_stop();
  const bool has_own = target_.get() != nullptr && optional_method(target_.get(), "embed_query");
  return embed_one(has_own ? "embed_query" : "embed", text, kQueryWithout);
}

std::vector<Result<Embedding>> PyEmbeddingProvider::embed_batch(std::span<const std::string_view> texts,
                                                                 EmbeddedTexts what) {
  InterpreterLock lock;
  clear_stop();
  const BatchConsequences without = consequences(what);
  const Ref method = target_.get() != nullptr ? optional_method(target_.get(), "embed_batch") : Ref();
  if (!method) {
    // Text by text through embed; a stop ends the batch.
    std::vector<Result<Embedding>> vectors;
    vectors.reserve(texts.size());
    for (const std::string_view text : texts) {
      vectors.push_back(embed_one("embed", text, without.one));
      if (abandoned()) {
        vectors.resize(texts.size(), std::unexpected(vectors.back().error()));
        break;
      }
    }
    return vectors;
  }

  const auto everything_fails = [&](std::string problem) {
    return std::vector<Result<Embedding>>(texts.size(),
                                          std::unexpected(fail("embed_batch", std::move(problem), without.all)));
  };
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return everything_fails("");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Ref text = to_python(texts[i]);
    if (!text) return everything_fails("");
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text.release());  // steals
  }
  const Ref answer = Ref::steal(PyObject_CallFunctionObjArgs(method.get(), list.get(), nullptr));
  if (!answer) return everything_fails("");

  // A two-dimensional float array converts in one go; anything else is read
  // vector by vector.
  std::vector<Result<Embedding>> vectors;
  vectors.reserve(texts.size());
  if (is_array(answer.get()) && holds_floats(answer.get())) {
    const long dimensions = array_dimensions(answer.get());
    if (dimensions < 0) return everything_fails("");
    if (dimensions != 2) {
      return everything_fails("its answer is a " + std::to_string(dimensions) +
                              "-dimensional array, not one vector per text");
    }
    const Py_ssize_t rows = PyObject_Size(answer.get());
    if (rows < 0) return everything_fails("");
    if (static_cast<std::size_t>(rows) != texts.size()) {
      return everything_fails("its answer holds " + std::to_string(rows) + " vectors for " +
                              std::to_string(texts.size()) + " texts");
    }
    Embedding all;
    if (!array_floats(answer.get(), all)) return everything_fails("");
    const std::size_t width = texts.empty() ? 0 : all.size() / texts.size();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      Embedding vector(all.begin() + static_cast<std::ptrdiff_t>(i * width),
                       all.begin() + static_cast<std::ptrdiff_t>((i + 1) * width));
      if (std::string problem = first_non_finite(vector); !problem.empty()) {
        vectors.emplace_back(std::unexpected(TarnuError::provider(std::move(problem))));
      } else {
        vectors.emplace_back(std::move(vector));
      }
    }
  } else {
    if (PyUnicode_Check(answer.get()) || !PySequence_Check(answer.get())) {
      return everything_fails("its answer is no sequence of vectors but " + type_qualname(answer.get()));
    }
    const Py_ssize_t count = PySequence_Size(answer.get());
    if (count < 0) return everything_fails("");
    if (static_cast<std::size_t>(count) != texts.size()) {
      return everything_fails("its answer holds " + std::to_string(count) + " vectors for " +
                              std::to_string(texts.size()) + " texts");
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
      const Ref item = Ref::steal(PySequence_GetItem(answer.get(), i));
      if (!item) return everything_fails("");
      Embedding vector;
      std::string problem;
      if (read_vector(item.get(), vector, problem)) {
        vectors.emplace_back(std::move(vector));
        continue;
      }
      if (take_exception(problem)) {
        return std::vector<Result<Embedding>>(texts.size(), std::unexpected(TarnuError::provider(problem)));
      }
      vectors.emplace_back(std::unexpected(TarnuError::provider(std::move(problem))));
    }
  }

  // The unusable answers are reported together, in one warning for the
  // whole call.
  std::size_t unusable = 0;
  std::string first;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (vectors[i].has_value()) continue;
    if (unusable++ == 0) first = "text " + std::to_string(i) + ": " + vectors[i].error().detail();
  }
  if (unusable > 0) {
    const TarnuError error =
        fail("embed_batch",
             std::to_string(unusable) + " of its " + std::to_string(vectors.size()) +
                 " answers are no finite float vectors (the first, " + first + ")",
             unusable == 1 ? without.one : without.some);
    for (Result<Embedding>& vector : vectors) {
      if (!vector.has_value()) vector = std::unexpected(error);
    }
    if (abandoned()) return std::vector<Result<Embedding>>(texts.size(), std::unexpected(error));
  }
  return vectors;
}

std::optional<std::string> read_model_name(PyObject* object) {
  Ref name = Ref::steal(PyObject_GetAttrString(object, "name"));
  if (!name) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
    PyErr_Clear();
    return std::string();
  }
  if (name.get() == Py_None) return std::string();
  if (!PyUnicode_Check(name.get())) {
    raise(PyExc_TypeError, "the embedding provider's name must be a str (the model's name), not " +
                               type_qualname(name.get()));
    return std::nullopt;
  }
  std::string text;
  if (!convert_str(name.get(), text)) return std::nullopt;
  return text;
}

}  // namespace tarnu::py
