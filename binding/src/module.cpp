// The extension module `tarnu` and its working class `Tarnu`, which owns one
// memory: the engine's memory object with its database connection.
#include <memory>
#include <string>

#include "binding/src/args.hpp"
#include "binding/src/classes.hpp"
#include "binding/src/convert.hpp"
#include "binding/src/frame.hpp"
#include "binding/src/method.hpp"
#include "engine/src/memory.hpp"
#include "binding/src/py.hpp"
#include "binding/src/value_types.hpp"

namespace tarnu::py {
namespace {

// --- The Tarnu object -----------------------------------------------------------

// What a Tarnu instance holds. Kept behind a pointer so that the Python object
// stays a plain C struct and its contents can be deliberately leaked when the
// object dies on a foreign thread.
struct MemoryState {
  std::unique_ptr<tarnu::Tarnu> memory;
  // The host's consolidation provider object; empty while the built-in no-op
  // provider is installed. The host's object often refers back to the memory,
  // so the type takes part in garbage collection through this slot.
  Ref provider;
  unsigned long owner_thread = 0;
  UseState uses;
};

struct TarnuObject {
  PyObject_HEAD
  MemoryState* state;  // null only between allocation and initialisation
};

constexpr const char* kUnsendable = "tarnu::Tarnu is unsendable, but sent to another thread";
constexpr const char* kDroppedElsewhere = "tarnu::Tarnu is unsendable, but is being dropped on another thread";

PyTypeObject* tarnu_type();

TarnuObject* as_tarnu(PyObject* self) { return reinterpret_cast<TarnuObject*>(self); }

// Wraps a freshly opened memory in a new Tarnu, or raises its error.
Ref new_tarnu(Result<tarnu::Tarnu> opened) {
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
  state->owner_thread = current_thread();
  as_tarnu(object.get())->state = state.release();
  return object;
}

// None, or the error of a Status as an exception.
Ref none_or_raise(const Status& status) {
  if (!status.has_value()) {
    map_err(status.error());
    return Ref();
  }
  return none();
}

// --- The frame every method runs in ---------------------------------------------

constexpr char kClassName[] = "Tarnu";

// Runs method `M`: bind the arguments; for an instance method check self,
// then (unless it only checks self) the calling thread, and take a use,
// shared or exclusive as its kind says; then convert the arguments and run
// the body (call_body). The use is given back however the body ends.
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
        if (state->owner_thread != current_thread()) {
          raise_internal_failure(kUnsendable);
          return nullptr;
        }
        UseGuard use(state->uses, M.kind == Kind::kExclusive ? UseState::Mode::kExclusive : UseState::Mode::kShared);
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
// docstring.

constexpr auto kNew = method(
    "__new__", Kind::kStatic, params(arg("path", convert_str)),
    "Python wrapper for `Tarnu`.\n"
    "\n"
    "The store is reached through one SQLite connection, so the query and store\n"
    "methods only share the object; only the provider-setting method\n"
    "(`set_consolidation_provider`) needs it exclusively.",
    [](std::string path) { return new_tarnu(tarnu::Tarnu::open(path)); });

constexpr auto kInMemory = method(
    "in_memory", Kind::kStatic, params(), "",
    [] { return new_tarnu(tarnu::Tarnu::open_in_memory()); });

constexpr auto kOpenEncrypted = method(
    "open_encrypted", Kind::kStatic, params(arg("path", convert_str), arg("key", convert_str)), "",
    [](std::string path, std::string key) { return new_tarnu(tarnu::Tarnu::open_encrypted(path, key)); });

constexpr auto kRekey = method(
    "rekey", Kind::kShared, params(arg("new_key", convert_str)), "",
    [](MemoryState& state, std::string new_key) { return none_or_raise(state.memory->rekey(new_key)); });

constexpr auto kEnter = method(
    "__enter__", Kind::kSelfOnly, params(), "",
    [](PyObject* self) { return Ref::borrow(self); });

// Closes nothing: the database stays open until the object is destroyed, and
// returning False lets an exception from the block propagate.
constexpr auto kExit = method(
    "__exit__", Kind::kShared,
    params(arg("_exc_type", convert_object, Default::kNone), arg("_exc_val", convert_object, Default::kNone),
           arg("_exc_tb", convert_object, Default::kNone)),
    "",
    [](MemoryState&, Ref, Ref, Ref) { return to_python(false); });

// --- Type slots -----------------------------------------------------------------

int tarnu_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (MemoryState* state = as_tarnu(self)->state) Py_VISIT(state->provider.get());
  return 0;
}

int tarnu_clear(PyObject* self) {
  if (MemoryState* state = as_tarnu(self)->state) state->provider = Ref();
  return 0;
}

void tarnu_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (MemoryState* state = std::exchange(as_tarnu(self)->state, nullptr)) {
    if (state->owner_thread == current_thread()) {
      state->memory.reset();  // the connection closes before the provider goes
      delete state;
    } else {
      // The connection belongs to the owner thread; it is left open (leaked)
      // rather than touched from here.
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
      {Py_tp_methods, method_table<kInMemory, kOpenEncrypted, kRekey, kEnter, kExit>()},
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
  if (!add_class(module.get(), "Tarnu", tarnu_type()) || !add_value_classes(module.get())) return nullptr;
  g_module = Ref::borrow(module.get()).release();  // kept for the life of the process
  return module.release();
}

}  // namespace
}  // namespace tarnu::py

PyMODINIT_FUNC PyInit_tarnu(void) {
  return tarnu::py::guarded([] { return tarnu::py::create_module(); });
}
