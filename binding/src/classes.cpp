/*
 * Creates, caches, allocates and registers the module's heap classes. class_type makes each type
 * once, keyed by the address of its spec, and keeps a strong reference that is never released.
 * alloc_instance and free_instance call the type's own tp_alloc and tp_free slots. add_class then
 * exposes a created type on the module and lists its name in __all__.
 */
#include "binding/src/classes.hpp"

#include <unordered_map>

namespace tarnu::py {

PyTypeObject* class_type(PyType_Spec& type_spec) {
  // Types are never freed: instances may outlive the module object.
  static std::unordered_map<const PyType_Spec*, PyObject*> types;
  // The cache is keyed by the spec's address, so one spec object always maps to the same type and
  // a second spec with equal contents gets a new one.
  if (auto found = types.find(&type_spec); found != types.end()) {
    return reinterpret_cast<PyTypeObject*>(found->second);
  }
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) return nullptr;
  types.emplace(&type_spec, type);
  return reinterpret_cast<PyTypeObject*>(type);
}

Ref alloc_instance(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return Ref::steal(alloc(type, 0));
}

void free_instance(PyObject* self, PyTypeObject* type) {
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  // The memory is freed before the type's reference is dropped; the instance held that reference
  // to its type.
  free(self);
  Py_DECREF(type);
}

bool add_class(PyObject* module, const char* name, PyTypeObject* type) {
  if (type == nullptr) return false;
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* existing = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (existing == nullptr) {
    Ref created = Ref::steal(PyList_New(0));
    if (!created || PyDict_SetItemString(dict, "__all__", created.get()) < 0) return false;
    existing = created.get();  // the dict keeps it alive
  }
  Ref type_name = Ref::steal(PyUnicode_FromString(name));
  if (!type_name || PyList_Append(existing, type_name.get()) < 0) return false;
  // PyModule_AddObject takes the reference only on success, so it is added here and given back on
  // failure.
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
    Py_DECREF(type);
    return false;
  }
  return true;
}

}  // namespace tarnu::py
