// The value classes through which records cross the Python boundary.
#pragma once

#include "py.hpp"

namespace tarnu::py {

// Adds the value classes to `module`, in their order, after Tarnu.
bool add_value_classes(PyObject* module);

}  // namespace tarnu::py
