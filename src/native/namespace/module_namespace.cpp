/*
 * Looks up, imports and calls names as Python code running in the module would, so a name rebound
 * in the module or in builtins takes effect. rebound and binds_own compare a name's current
 * binding with the function object kept in the module state, by identity. A lookup, import or call
 * that fails leaves its Python exception set and throws PythonError, except in binds_own, which
 * answers false. The GIL must be held throughout.
 */
#include "namespace/module_namespace.hpp"

namespace velmora {

ModuleNamespace::ModuleNamespace(PyObject* module)
    : module_(module), state_(static_cast<ModuleState*>(PyModule_GetState(module))) {}

PyRef ModuleNamespace::global(PyObject* name) const {
  PyObject* dict = PyModule_GetDict(module_);
  PyObject* value = PyDict_GetItemWithError(dict, name);
  if (value == nullptr) {
    // A null result means either a missing key or a failed lookup; only a missing key may go on to
    // builtins.
    if (PyErr_Occurred()) throw PythonError{};
    PyObject* builtins = PyEval_GetBuiltins();
    value = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr;
    if (value == nullptr) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
      throw PythonError{};
    }
  }
  // The dict lends its reference, so taking one keeps the value alive if the name is rebound
  // later.
  return PyRef::borrow(value);
}

PyRef ModuleNamespace::import_module(PyObject* name, bool* repeats) const {
  if (repeats != nullptr) *repeats = false;
  PyObject* builtins = PyEval_GetBuiltins();
  PyObject* import = builtins ? PyDict_GetItemWithError(builtins, state_->names.import) : nullptr;
  if (import == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
    throw PythonError{};
  }
  PyObject* globals = PyModule_GetDict(module_);
  // With no from-list and level 0, importing "a.b" yields the package a on both paths.
  if (import == state_->import_func) {
    PyRef module = own(PyImport_ImportModuleLevelObject(name, globals, Py_None, Py_None, 0));
    if (repeats != nullptr) *repeats = PyModule_CheckExact(module.get());
    return module;
  }
  PyRef level = own(PyLong_FromLong(0));
  PyObject* args[] = {name, globals, Py_None, Py_None, level.get()};
  return own(PyObject_Vectorcall(import, args, 5, nullptr));
}

PyRef ModuleNamespace::rebound(Fn fn) const {
  // An empty result means the module's own function is still bound, not a failure.
  if (own_functions_) return {};
  const int i = static_cast<int>(fn);
  PyRef bound = global(state_->names.fn[i]);
  if (bound.get() == state_->own[i]) return {};
  return bound;
}

bool ModuleNamespace::binds_own(std::span<const Fn> fns) const {
  PyObject* dict = PyModule_GetDict(module_);
  for (Fn fn : fns) {
    const int i = static_cast<int>(fn);
    PyObject* bound = PyDict_GetItemWithError(dict, state_->names.fn[i]);
    if (bound == nullptr) {
      // A failed lookup also counts as not own, so its exception must not stay set.
      PyErr_Clear();
      return false;
    }
    if (bound != state_->own[i]) return false;
  }
  return true;
}

PyRef ModuleNamespace::call(PyObject* callable, std::span<PyObject* const> args, PyObject* kwnames) {
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  // Keyword values follow the positional ones in args: 5 values with 2 names leave 3 positional.
  const auto npos = static_cast<Py_ssize_t>(args.size()) - nkw;
  return own(PyObject_Vectorcall(callable, args.data(), static_cast<size_t>(npos), kwnames));
}

namespace {

[[noreturn]] void too_few(Py_ssize_t got) {
  PyErr_Format(PyExc_ValueError, "need more than %zd value%s to unpack", got,
               got == 1 ? "" : "s");
  throw PythonError{};
}

[[noreturn]] void too_many() {
  PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
  throw PythonError{};
}

}  // namespace

Two unpack_two(PyObject* value) {
  // Subclasses may override __iter__, so only exact tuples and lists are read directly.
  if (PyTuple_CheckExact(value) || PyList_CheckExact(value)) {
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
    if (size < 2) too_few(size);
    if (size > 2) too_many();
    PyObject** items = PySequence_Fast_ITEMS(value);
    return {PyRef::borrow(items[0]), PyRef::borrow(items[1])};
  }
  if (Py_TYPE(value)->tp_iter == nullptr && !PySequence_Check(value)) {
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                 Py_TYPE(value)->tp_name);
    throw PythonError{};
  }
  PyRef it = own(PyObject_GetIter(value));
  Two two;
  two.first = PyRef::steal(PyIter_Next(it.get()));
  if (!two.first) {
    // An exception raised by the iterator takes precedence over the count error.
    check_error();
    too_few(0);
  }
  two.second = PyRef::steal(PyIter_Next(it.get()));
  if (!two.second) {
    check_error();
    too_few(1);
  }
  // Asking for a third item proves the end, and stops even an endless iterator there.
  PyRef extra = PyRef::steal(PyIter_Next(it.get()));
  if (extra) too_many();
  check_error();
  return two;
}

}  // namespace velmora
