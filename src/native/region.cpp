/*
 * The three entry points share one helper that sets NotImplementedError before throwing
 * PythonError, since that type carries no message of its own.
 */
#include "region.hpp"

namespace velmora {
namespace { PyRef todo(const char* f) { PyErr_Format(PyExc_NotImplementedError, "%s is not built yet", f); throw PythonError{}; } }
PyRef py_grow_connected_subgraph(const Env&, PyObject* const*) { return todo("py_grow_connected_subgraph"); }
PyRef py_find_best_path(const Env&, PyObject* const*) { return todo("py_find_best_path"); }
PyRef py_chain_layout(const Env&, PyObject* const*) { return todo("py_chain_layout"); }
}  // namespace velmora
