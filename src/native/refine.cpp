/*
 * Each entry point ignores its arguments, sets NotImplementedError with its own name and throws
 * PythonError, which guarded turns into NULL.
 */
#include "refine.hpp"

namespace velmora {
namespace { PyRef todo(const char* f) { PyErr_Format(PyExc_NotImplementedError, "%s is not built yet", f); throw PythonError{}; } }
PyRef py_build_cost_matrix(const Env&, PyObject* const*) { return todo("py_build_cost_matrix"); }
PyRef py_sa_cost(const Env&, PyObject* const*) { return todo("py_sa_cost"); }
PyRef py_refine_layout(const Env&, PyObject* const*) { return todo("py_refine_layout"); }
}  // namespace velmora
