// Declaring the module's classes: heap types created once per process from
// their type specs, instance allocation, and registration in the module.
#pragma once

#include "binding/src/py.hpp"

namespace tarnu::py {

// The type made from `type_spec`, created on first use and shared by every later
// use for the life of the process. Every class of the module is a heap type
// named "builtins.<Name>", derives from object, and (having no
// Py_TPFLAGS_BASETYPE, dict or weak-reference slots) cannot be subclassed and
// has no instance dictionary or weak references. Returns a borrowed
// reference, or null with an exception set.
PyTypeObject* class_type(PyType_Spec& type_spec);

// A new, zero-filled instance of `type` (through its tp_alloc).
Ref alloc_instance(PyTypeObject* type);

// The end of a heap type's tp_dealloc: frees the instance's memory and drops
// the reference that the instance held to its type.
void free_instance(PyObject* self, PyTypeObject* type);

// Adds `type` to `module` under `name` and appends the name to the module's
// __all__ list, creating the list with the first class.
bool add_class(PyObject* module, const char* name, PyTypeObject* type);

}  // namespace tarnu::py
