/*
 * Adds nothing to the module and always reports success.
 */
#include "types.hpp"

namespace tarnu::py {

// The module argument goes unused and the result is always true.
bool add_value_classes(PyObject*) { return true; }

}  // namespace tarnu::py
