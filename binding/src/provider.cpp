#include "binding/src/provider.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "binding/src/convert.hpp"
#include "binding/src/value_types.hpp"

namespace tarnu::py {
namespace {

// The text of every operation once the collector has taken the host's object.
constexpr const char* kReleased = "the provider object has been released";

// Defaults for what an answer leaves out or gives in an unusable form.
constexpr float kDefaultConfidence = 1.0f;
constexpr float kDefaultValence = 0.0f;
constexpr const char* kDefaultDomain = "general";

// Holds the interpreter lock for a scope. A call that comes from a method of
// Tarnu already holds it and only nests; a call from a thread that does not
// hold it takes it here and gives it back at the end.
class InterpreterLock {
 public:
  InterpreterLock() : state_(PyGILState_Ensure()) {}
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;
  ~InterpreterLock() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

// The provider error for the pending Python exception, which is taken out of
// the interpreter: "<type's qualified name>: <str(exception)>".
TarnuError error_from_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return TarnuError::provider("SystemError: error return without exception set");
  PyErr_NormalizeException(&type, &value, &traceback);
  const Ref owned_type = Ref::steal(type);
  const Ref owned_value = Ref::steal(value);
  const Ref owned_traceback = Ref::steal(traceback);
  PyObject* exception = owned_value ? owned_value.get() : Py_None;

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
  return TarnuError::provider(std::move(text));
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

std::optional<float> optional_number(PyObject* value) {
  float number = 0.0f;
  if (value == nullptr) return std::nullopt;
  if (!convert_number(value, number)) {
    PyErr_Clear();
    return std::nullopt;
  }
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

PyConsolidationProvider::~PyConsolidationProvider() {
  if (!target_) return;
  if (!Py_IsInitialized()) {
    // No interpreter left to give the object back to.
    (void)target_.release();
    return;
  }
  InterpreterLock lock;
  target_ = Ref();
}

Result<std::vector<NewSemanticNode>> PyConsolidationProvider::extract_knowledge(std::span<const Episode> episodes) {
  InterpreterLock lock;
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
  const Ref argument = to_python(interaction);
  if (!argument) return failure();
  TARNU_ASSIGN_OR_RETURN(const Ref answer, call_host(target_.get(), "extract_impressions", argument.get()));
  return read_items(answer.get(), read_impression);
}

Result<bool> PyConsolidationProvider::detect_contradiction(const SemanticNode& a, const SemanticNode& b) {
  InterpreterLock lock;
  const Ref first = to_python(a);
  if (!first) return failure();
  const Ref second = to_python(b);
  if (!second) return failure();
  TARNU_ASSIGN_OR_RETURN(const Ref answer, call_host(target_.get(), "detect_contradiction", first.get(), second.get()));
  return read_bool(answer.get());
}

}  // namespace tarnu::py
