// Numbers with the host's semantics: how a value that a chip or a rebound
// function returned is read as a double, how the host's arithmetic and
// comparisons treat numbers that need not be floats, and how its stable
// descending sort orders float keys.
//
// Each piece models one host behaviour and takes the host's own path
// wherever the model would not be exact: a float is a double, and an exact
// int is converted as the host converts it before float arithmetic; any
// other value goes through the number protocol, so that results, their
// types and errors are the host's.
#pragma once

#include "host/pyref.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace velmora {

// A real that is neither a float nor an int read as a double: through
// __index__ or __float__; anything else raises TypeError naming `what` and
// the type.
double other_real_as_double(PyObject* value, const char* what);

// Reads a number the chip (or a caller) returned as a double: int and float,
// subclasses included, directly; other reals as other_real_as_double reads
// them.  Inline: every number a chip member returns passes through here.
inline double as_double(PyObject* value, const char* what) {
  if (PyFloat_Check(value)) return PyFloat_AS_DOUBLE(value);
  if (PyLong_Check(value)) {
    const double d = PyLong_AsDouble(value);
    if (d == -1.0) check_error();
    return d;
  }
  return other_real_as_double(value, what);
}

// A value of the host's arithmetic: a float held as a double, any other
// value as its object.
struct Num {
  double v = 0.0;
  PyRef o;  // empty: a float of value v

  static Num real(double x) { return Num{x, {}}; }
  static Num of(PyRef x) {
    if (PyFloat_CheckExact(x.get())) return real(PyFloat_AS_DOUBLE(x.get()));
    return Num{0.0, std::move(x)};
  }
  bool is_float() const { return !o; }
  PyRef object() const { return o ? o : own(PyFloat_FromDouble(v)); }
};

enum class Op { add, iadd, sub, mul, div };

// The operand as the host's float arithmetic sees it, when it is a float or
// an exact int (converted with PyLong_AsDouble, which raises OverflowError
// for one too large).
inline bool float_operand(const Num& x, double& out) {
  if (x.is_float()) {
    out = x.v;
    return true;
  }
  if (!PyLong_CheckExact(x.o.get())) return false;
  out = PyLong_AsDouble(x.o.get());
  if (out == -1.0) check_error();
  return true;
}

// `a op b` as the host evaluates it: on doubles, in this operand order, for
// a float with a float or an exact int; through the number protocol for a
// division by zero and for everything else.
inline Num arith(const Num& a, const Num& b, Op op) {
  double x = 0.0, y = 0.0;
  if ((a.is_float() || b.is_float()) && float_operand(a, x) && float_operand(b, y) &&
      !(op == Op::div && y == 0.0)) {
    switch (op) {
      case Op::add:
      case Op::iadd:
        return Num::real(x + y);
      case Op::sub:
        return Num::real(x - y);
      case Op::mul:
        return Num::real(x * y);
      case Op::div:
        return Num::real(x / y);
    }
  }
  PyRef left = a.object();
  PyRef right = b.object();
  switch (op) {
    case Op::add:
      return Num::of(own(PyNumber_Add(left.get(), right.get())));
    case Op::iadd:
      return Num::of(own(PyNumber_InPlaceAdd(left.get(), right.get())));
    case Op::sub:
      return Num::of(own(PyNumber_Subtract(left.get(), right.get())));
    case Op::mul:
      return Num::of(own(PyNumber_Multiply(left.get(), right.get())));
    case Op::div:
      break;
  }
  return Num::of(own(PyNumber_TrueDivide(left.get(), right.get())));
}

inline Num int_num(long value) { return Num{0.0, own(PyLong_FromLong(value))}; }

// The host's `a < b` (op Py_LT), `a <= b` (Py_LE) or `a > b` (Py_GT).
inline bool compare(const Num& a, const Num& b, int op) {
  if (a.is_float() && b.is_float())
    return op == Py_LT ? a.v < b.v : op == Py_LE ? a.v <= b.v : a.v > b.v;
  PyRef left = a.object();
  PyRef right = b.object();
  return check(PyObject_RichCompareBool(left.get(), right.get(), op)) == 1;
}

// `x < 0` and `x <= 0` against the int 0.
inline bool below_zero(const Num& x) {
  return x.is_float() ? x.v < 0 : compare(x, int_num(0), Py_LT);
}
inline bool at_most_zero(const Num& x) {
  return x.is_float() ? x.v <= 0 : compare(x, int_num(0), Py_LE);
}

// -x
inline Num negated(const Num& x) {
  if (x.is_float()) return Num::real(-x.v);
  return Num::of(own(PyNumber_Negative(x.o.get())));
}

// math.exp(x).  For a float argument the host's math.exp is the C library's
// exp; an argument of another type goes to the function of the module
// `math` given.
inline Num exp_of(PyObject* math, const Num& x) {
  if (x.is_float()) return Num::real(std::exp(x.v));
  PyRef fn = own(PyObject_GetAttr(math, name_of("exp")));
  return Num::of(own(PyObject_CallOneArg(fn.get(), x.o.get())));
}

// The order in which the host's stable `sorted(..., reverse=True)` puts
// items with these keys, for keys that are totally ordered (no NaN among
// them): descending, equal keys in input order.
inline std::vector<std::size_t> ordered_descending(const std::vector<double>& keys) {
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&keys](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
  return order;
}

// The same order for any keys.  Keys that are not totally ordered (NaN) are
// sorted by the host itself, whose result then depends on its merge order.
std::vector<std::size_t> sort_descending(const std::vector<double>& keys);

}  // namespace velmora
