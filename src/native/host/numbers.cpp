/*
 * Slow paths of the number helpers: a real that is neither float nor int is read through __index__
 * before __float__, and keys with a NaN are sorted by a real Python list. A failed Python call
 * leaves its exception set and throws PythonError.
 */
#include "host/numbers.hpp"

#include <cmath>

namespace velmora {

double other_real_as_double(PyObject* value, const char* what) {
  if (PyIndex_Check(value)) {
    PyRef index = own(PyNumber_Index(value));
    const double d = PyLong_AsDouble(index.get());
    if (d == -1.0) check_error();
    return d;
  }
  PyNumberMethods* nb = Py_TYPE(value)->tp_as_number;
  // PyNumber_Float would also parse text, so the slot is tested first: the str "1.5" has none and
  // gets the TypeError.
  if (nb != nullptr && nb->nb_float != nullptr) {
    PyRef f = own(PyNumber_Float(value));
    return PyFloat_AS_DOUBLE(f.get());
  }
  PyErr_Format(PyExc_TypeError, "%s returned a value of type %.200s, not a real number",
               what, Py_TYPE(value)->tp_name);
  throw PythonError{};
}

std::vector<std::size_t> sort_descending(const std::vector<double>& keys) {
  bool ordered = true;
  // Only NaN differs from itself: {1, 3, 3} stays native and gives {1, 2, 0}, while one NaN sends
  // all keys to the list sort.
  for (double k : keys) ordered = ordered && k == k;
  if (ordered) return ordered_descending(keys);
  std::vector<std::size_t> order(keys.size());
  // sorted(range(len(keys)), key=keys.__getitem__, reverse=True)
  const auto size = static_cast<Py_ssize_t>(keys.size());
  PyRef values = own(PyList_New(size));
  PyRef indices = own(PyList_New(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // PyList_SET_ITEM steals the reference, hence release().
    PyList_SET_ITEM(values.get(), i, own(PyFloat_FromDouble(keys[static_cast<std::size_t>(i)])).release());
    PyList_SET_ITEM(indices.get(), i, own(PyLong_FromSsize_t(i)).release());
  }
  PyRef getitem = own(PyObject_GetAttrString(values.get(), "__getitem__"));
  PyRef kwargs = own(Py_BuildValue("{sOsO}", "key", getitem.get(), "reverse", Py_True));
  PyRef sort = own(PyObject_GetAttrString(indices.get(), "sort"));
  PyRef no_args = own(PyTuple_New(0));
  own(PyObject_Call(sort.get(), no_args.get(), kwargs.get()));
  for (Py_ssize_t i = 0; i < size; ++i)
    order[static_cast<std::size_t>(i)] = static_cast<std::size_t>(PyLong_AsSsize_t(PyList_GET_ITEM(indices.get(), i)));
  return order;
}

}  // namespace velmora
