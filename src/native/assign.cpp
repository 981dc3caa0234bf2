/*
 * Provides three layout entry points that ignore their arguments, set a Python NotImplementedError
 * naming themselves and leave by throwing PythonError.
 */
#include "assign.hpp"

namespace velmora {
namespace { PyRef todo(const char* f) { PyErr_Format(PyExc_NotImplementedError, "%s is not built yet", f); throw PythonError{}; } }
PyRef py_eval_layout(const Env&, PyObject* const*) { return todo("py_eval_layout"); }
PyRef py_bfs_layout(const Env&, PyObject* const*) { return todo("py_bfs_layout"); }
PyRef py_score_subgraph(const Env&, PyObject* const*) { return todo("py_score_subgraph"); }
}  // namespace velmora
