// The extension module `tarnu` and its working class `Tarnu`, which owns one
// memory: the engine's memory object with its database connection.
#include <memory>
#include <string>

#include "binding/src/args.hpp"
#include "binding/src/classes.hpp"
#include "binding/src/convert.hpp"
#include "binding/src/frame.hpp"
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
PyObject* new_tarnu(Result<tarnu::Tarnu> opened) {
  if (!opened.has_value()) {
    map_err(opened.error());
    return nullptr;
  }
  PyTypeObject* type = tarnu_type();
  if (type == nullptr) return nullptr;
  Ref object = alloc_instance(type);
  if (!object) return nullptr;
  auto state = std::make_unique<MemoryState>();
  state->memory = std::make_unique<tarnu::Tarnu>(std::move(*opened));
  state->owner_thread = current_thread();
  as_tarnu(object.get())->state = state.release();
  return object.release();
}

// Runs an instance method in the frame every method shares: bind the
// arguments, check self and the calling thread, take a use, then run `body`
// with the state and the bound arguments. The use is given back however the
// body ends.
template <class Body>
PyObject* instance_call(const Signature& signature, UseState::Mode mode, PyObject* self, PyObject* args,
                        PyObject* kwargs, Body&& body) {
  return guarded([&]() -> PyObject* {
    BoundArgs bound;
    if (!bound.bind(signature, args, kwargs)) return nullptr;
    PyTypeObject* type = tarnu_type();
    if (type == nullptr) return nullptr;
    if (self == nullptr || !PyObject_TypeCheck(self, type)) {
      raise_conversion_error(self != nullptr ? self : Py_None, "Tarnu");
      return nullptr;
    }
    MemoryState* state = as_tarnu(self)->state;
    if (state->owner_thread != current_thread()) {
      raise_internal_failure(kUnsendable);
      return nullptr;
    }
    UseGuard use(state->uses, mode);
    if (!use) return nullptr;
    return body(*state, bound);
  });
}

// None, or the error of a Status as an exception.
PyObject* none_or_raise(const Status& status) {
  if (!status.has_value()) {
    map_err(status.error());
    return nullptr;
  }
  return none().release();
}

// --- Methods --------------------------------------------------------------------

constexpr const char* kPathParams[] = {"path"};
constexpr Signature kNewSignature{"Tarnu.__new__()", kPathParams, 1};

PyObject* tarnu_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArgs bound;
    std::string path;
    if (!bound.bind(kNewSignature, args, kwargs) || !bound.convert(0, convert_str, path)) return nullptr;
    return new_tarnu(tarnu::Tarnu::open(path));
  });
}

constexpr Signature kInMemorySignature{"Tarnu.in_memory()", {}, 0};

PyObject* tarnu_in_memory(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArgs bound;
    if (!bound.bind(kInMemorySignature, args, kwargs)) return nullptr;
    return new_tarnu(tarnu::Tarnu::open_in_memory());
  });
}

constexpr const char* kOpenEncryptedParams[] = {"path", "key"};
constexpr Signature kOpenEncryptedSignature{"Tarnu.open_encrypted()", kOpenEncryptedParams, 2};

PyObject* tarnu_open_encrypted(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArgs bound;
    std::string path;
    std::string key;
    if (!bound.bind(kOpenEncryptedSignature, args, kwargs) || !bound.convert(0, convert_str, path) ||
        !bound.convert(1, convert_str, key)) {
      return nullptr;
    }
    return new_tarnu(tarnu::Tarnu::open_encrypted(path, key));
  });
}

constexpr const char* kRekeyParams[] = {"new_key"};
constexpr Signature kRekeySignature{"Tarnu.rekey()", kRekeyParams, 1};

PyObject* tarnu_rekey(PyObject* self, PyObject* args, PyObject* kwargs) {
  return instance_call(kRekeySignature, UseState::Mode::kShared, self, args, kwargs,
                       [](MemoryState& state, const BoundArgs& bound) -> PyObject* {
                         std::string key;
                         if (!bound.convert(0, convert_str, key)) return nullptr;
                         return none_or_raise(state.memory->rekey(key));
                       });
}

constexpr Signature kEnterSignature{"Tarnu.__enter__()", {}, 0};

PyObject* tarnu_enter(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArgs bound;
    if (!bound.bind(kEnterSignature, args, kwargs)) return nullptr;
    PyTypeObject* type = tarnu_type();
    if (type == nullptr) return nullptr;
    if (!PyObject_TypeCheck(self, type)) return raise_conversion_error(self, "Tarnu"), nullptr;
    return Ref::borrow(self).release();
  });
}

constexpr const char* kExitParams[] = {"_exc_type", "_exc_val", "_exc_tb"};
constexpr Signature kExitSignature{"Tarnu.__exit__()", kExitParams, 0};

PyObject* tarnu_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Closes nothing: the database stays open until the object is destroyed,
  // and returning False lets an exception from the block propagate.
  return instance_call(kExitSignature, UseState::Mode::kShared, self, args, kwargs,
                       [](MemoryState&, const BoundArgs&) -> PyObject* { return to_python(false).release(); });
}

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

PyMethodDef kTarnuMethods[] = {
    {"in_memory", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tarnu_in_memory)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "in_memory()\n--\n\n"},
    {"open_encrypted", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tarnu_open_encrypted)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "open_encrypted(path, key)\n--\n\n"},
    {"rekey", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tarnu_rekey)),
     METH_VARARGS | METH_KEYWORDS, "rekey($self, new_key)\n--\n\n"},
    {"__enter__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tarnu_enter)),
     METH_VARARGS | METH_KEYWORDS, "__enter__($self)\n--\n\n"},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tarnu_exit)),
     METH_VARARGS | METH_KEYWORDS, "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kTarnuDoc =
    "Tarnu(path)\n--\n\n"
    "Python wrapper for `Tarnu`.\n"
    "\n"
    "The store is reached through one SQLite connection, so the query and store\n"
    "methods only share the object; only the provider-setting method\n"
    "(`set_consolidation_provider`) needs it exclusively.";

PyTypeObject* tarnu_type() {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(tarnu_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(tarnu_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(tarnu_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(tarnu_clear)},
      {Py_tp_methods, kTarnuMethods},
      {Py_tp_doc, const_cast<char*>(kTarnuDoc)},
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
