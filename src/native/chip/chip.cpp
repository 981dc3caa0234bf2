#include "chip/chip.hpp"

#include "chip/native_chip.hpp"

#include <algorithm>

namespace velmora {

AttrSite::Binds AttrSite::binds(PyTypeObject* type) {
#if PY_VERSION_HEX < 0x030B0000
  // Up to 3.10 an instance's attributes live in a plain dictionary that the
  // generic look-up finds through the type's dictionary offset.
  if (type->tp_getattro != PyObject_GenericGetAttr) return Binds::unknown;
  if (type == type_ && type->tp_version_tag == version_ &&
      PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG))
    return binds_;
  // The type's own look-up, which the generic look-up makes first anyway; it
  // leaves the answer in the interpreter's cache, so that look-up finds it
  // there without walking the bases again.
  PyObject* descr = _PyType_Lookup(type, name_);
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return Binds::unknown;
  type_ = type;
  version_ = type->tp_version_tag;
  method_ = nullptr;
  if (descr == nullptr) {
    binds_ = Binds::nothing;
  } else if (PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
    binds_ = Binds::method;
    method_ = descr;
  } else {
    binds_ = Binds::unknown;
  }
  return binds_;
#else
  (void)type;
  return Binds::unknown;
#endif
}

PyRef AttrSite::instance_value(PyObject* obj) {
  PyObject** slot = _PyObject_GetDictPtr(obj);
  if (slot == nullptr || *slot == nullptr) return {};
  PyRef dict = PyRef::borrow(*slot);
  PyObject* value = PyDict_GetItemWithError(dict.get(), name_);
  if (value == nullptr) check_error();
  return PyRef::borrow(value);
}

PyRef AttrSite::get(PyObject* obj) {
  if (binds(Py_TYPE(obj)) == Binds::nothing) {
    if (PyRef value = instance_value(obj)) return value;
  }
  return own(PyObject_GetAttr(obj, name_));
}

PyRef AttrSite::call(PyObject* const* args, std::size_t nargs) {
  PyObject* obj = args[0];
  const Binds b = binds(Py_TYPE(obj));
  if (b != Binds::unknown) {
    // Held from here on, as the interpreter holds what it found on the
    // type: the look-up in the instance and the call may change the type.
    PyRef method = PyRef::borrow(b == Binds::method ? method_ : nullptr);
    // An attribute of the instance's own comes first, as a plain value.
    if (PyRef own_value = instance_value(obj))
      return own(PyObject_Vectorcall(own_value.get(), args + 1, nargs - 1, nullptr));
    if (method) return own(PyObject_Vectorcall(method.get(), args, nargs, nullptr));
  }
  return own(PyObject_VectorcallMethod(name_, args, nargs, nullptr));
}

PyChip::PyChip(const ModuleNamespace& ns, PyObject* chip)
    : chip_(chip),
      ag_(ns.names().ag),
      nodes_(ns.names().nodes),
      edges_(ns.names().edges),
      neighbors_(ns.names().neighbors),
      qubit_score_(ns.names().qubit_score),
      coupling_(ns.names().coupling),
      cz_error_(ns.names().cz_error),
      distance_(ns.names().distance),
      readout_err_(ns.names().readout_err),
      single_err_(ns.names().single_err),
      get_(ns.names().get) {}

PyChip::~PyChip() = default;

namespace {

constexpr long kSmallInts = 1 << 16;

// The value of an exact int in 0 .. kSmallInts-1, else -1.
long small_int(PyObject* qubit) {
  if (!PyLong_CheckExact(qubit)) return -1;
#if PY_VERSION_HEX < 0x030C0000
  // Up to 3.11 an int keeps its sign in the size and its magnitude in
  // 30-bit digits; every small value fits one digit.
  const Py_ssize_t size = Py_SIZE(qubit);
  if (size == 0) return 0;
  if (size != 1) return -1;
  const auto v = static_cast<long>(reinterpret_cast<PyLongObject*>(qubit)->ob_digit[0]);
  return v < kSmallInts ? v : -1;
#else
  int overflow = 0;
  const long v = PyLong_AsLongAndOverflow(qubit, &overflow);
  return (overflow == 0 && v >= 0 && v < kSmallInts) ? v : -1;
#endif
}

}  // namespace

Qubit PyChip::seen_small(PyObject* qubit) const {
  const long small = only_ints_ ? small_int(qubit) : -1;
  if (small < 0 || static_cast<std::size_t>(small) >= small_.size()) return -1;
  return small_[static_cast<std::size_t>(small)] - 1;
}

Qubit PyChip::intern(PyObject* qubit) {
  if (const Qubit known = seen_small(qubit); known >= 0) return known;
  const long small = only_ints_ ? small_int(qubit) : -1;
  // A small int that is new here equals no qubit seen so far, which are all
  // ints of other values.
  if (small >= 0 && !index_) return add(qubit, small);
  if (!index_) build_index();
  // The dictionary look-up may run the qubit's __hash__ and __eq__; only the
  // integer it yields is used, so nothing borrowed outlives the call.
  PyObject* found = PyDict_GetItemWithError(index_.get(), qubit);
  if (found != nullptr) return static_cast<Qubit>(PyLong_AsLong(found));
  check_error();
  const auto next = static_cast<long>(objects_.size());
  PyRef value = own(PyLong_FromLong(next));
  check(PyDict_SetItem(index_.get(), qubit, value.get()));
  if (!PyLong_CheckExact(qubit)) {
    only_ints_ = false;
    small_.clear();
  }
  return add(qubit, small);
}

Qubit PyChip::add(PyObject* qubit, long small) {
  const auto next = static_cast<Qubit>(objects_.size());
  objects_.push_back(PyRef::borrow(qubit));
  if (only_ints_ && small >= 0) {
    const auto at = static_cast<std::size_t>(small);
    if (small_.size() <= at) small_.resize(at + 1, 0);
    small_[at] = next + 1;
  }
  return next;
}

// While every qubit seen is a small exact int, the table above is the whole
// index.  The dictionary is made when a qubit of any other kind turns up,
// by inserting the qubits seen in the order they were seen: the same table
// as inserting them one by one all along, so the look-ups that follow probe
// (and call a qubit's __eq__) exactly as they would have.
void PyChip::build_index() {
  index_ = own(PyDict_New());
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    PyRef value = own(PyLong_FromSize_t(i));
    check(PyDict_SetItem(index_.get(), objects_[i].get(), value.get()));
  }
}

bool PyChip::greater(Qubit a, Qubit b) {
  PyRef left = PyRef::borrow(qubit(a));
  PyRef right = PyRef::borrow(qubit(b));
  return check(PyObject_RichCompareBool(left.get(), right.get(), Py_GT)) == 1;
}

PyRef PyChip::graph() { return ag_.get(chip_); }

PyRef PyChip::call1(AttrSite& method, Qubit q) {
  PyRef arg = PyRef::borrow(qubit(q));
  PyObject* args[] = {chip_, arg.get()};
  return method.call(args, 2);
}

PyRef PyChip::call2(AttrSite& method, Qubit p, Qubit q) {
  PyRef first = PyRef::borrow(qubit(p));
  PyRef second = PyRef::borrow(qubit(q));
  PyObject* args[] = {chip_, first.get(), second.get()};
  return method.call(args, 3);
}

void PyChip::collect(PyObject* iterable, std::vector<Qubit>& out) {
  out.clear();
  if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
    // Interning a qubit not seen before can run Python code that changes a
    // list: re-read its size and hold each such item while it is interned.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(iterable); ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(iterable, i);
      const Qubit known = seen_small(item);
      if (known >= 0) {
        out.push_back(known);
        continue;
      }
      PyRef held = PyRef::borrow(item);
      out.push_back(intern(held.get()));
    }
    return;
  }
  PyRef it = own(PyObject_GetIter(iterable));
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) out.push_back(intern(item.get()));
  check_error();
}

void PyChip::nodes(std::vector<Qubit>& out) {
  PyRef ag = graph();
  PyObject* args[] = {ag.get()};
  PyRef result = nodes_.call(args, 1);
  collect(result.get(), out);
}

void PyChip::neighbors(Qubit q, std::vector<Qubit>& out) {
  PyRef ag = graph();
  PyRef arg = PyRef::borrow(qubit(q));
  PyObject* args[] = {ag.get(), arg.get()};
  PyRef result = neighbors_.call(args, 2);
  collect(result.get(), out);
}

void PyChip::edges(const std::function<void(Qubit, Qubit)>& visit) {
  PyRef ag = graph();
  PyObject* args[] = {ag.get()};
  PyRef result = edges_.call(args, 1);
  PyRef it = own(PyObject_GetIter(result.get()));
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    Two ends = unpack_two(item.get());
    const Qubit a = intern(ends.first.get());
    const Qubit b = intern(ends.second.get());
    visit(a, b);
  }
  check_error();
}

double PyChip::qubit_score(Qubit q) {
  PyRef r = call1(qubit_score_, q);
  return as_double(r.get(), "chip.qubit_score");
}

double PyChip::qubit_score(Qubit q, PyRef& answer) {
  answer = call1(qubit_score_, q);
  return as_double(answer.get(), "chip.qubit_score");
}

bool PyChip::coupling(Qubit p, Qubit q) {
  PyRef r = call2(coupling_, p, q);
  return check(PyObject_IsTrue(r.get())) == 1;
}

double PyChip::cz_error(Qubit p, Qubit q) {
  PyRef r = call2(cz_error_, p, q);
  return as_double(r.get(), "chip.cz_error");
}

double PyChip::distance(Qubit p, Qubit q) {
  PyRef r = call2(distance_, p, q);
  return as_double(r.get(), "chip.distance");
}

double PyChip::lookup_error(AttrSite& table_site, Qubit q, long fallback, const char* what) {
  PyRef table = table_site.get(chip_);
  PyRef key = PyRef::borrow(qubit(q));
  if (PyDict_CheckExact(table.get())) {
    // The built-in dict's get cannot be replaced: it hashes and compares the
    // key as this look-up does, and hands back the value or the fallback.
    PyObject* found = PyDict_GetItemWithError(table.get(), key.get());
    if (found == nullptr) {
      check_error();
      return static_cast<double>(fallback);
    }
    PyRef value = PyRef::borrow(found);
    return as_double(value.get(), what);
  }
  PyRef dflt = own(PyLong_FromLong(fallback));
  PyObject* args[] = {table.get(), key.get(), dflt.get()};
  PyRef r = get_.call(args, 3);
  return as_double(r.get(), what);
}

double PyChip::readout_err(Qubit q, long fallback) {
  return lookup_error(readout_err_, q, fallback, "chip.readout_err.get");
}

double PyChip::single_err(Qubit q, long fallback) {
  return lookup_error(single_err_, q, fallback, "chip.single_err.get");
}

const ChipCore* Chip::tables_for(std::span<const Qubit> qubits) const {
  const ChipCore* core = native_tables();
  if (core == nullptr) return nullptr;
  const int size = core->size();
  for (Qubit q : qubits)
    if (q < 0 || q >= size) return nullptr;
  return core;
}

std::unique_ptr<Chip> make_chip(const ModuleNamespace& ns, PyObject* chip) {
  // An instance of exactly the native chip type (a subclass may override
  // members) is answered from its tables.  The type is found only if its
  // module is loaded already, and the chip is looked at no further than its
  // type.
  //
  // The type once found is remembered (and kept alive): an instance of it is
  // a native chip whether or not its module is still listed.
  static PyTypeObject* known_type = nullptr;
  static const ChipApi* known_api = nullptr;
  if (known_type == nullptr || Py_TYPE(chip) != known_type) {
    const ChipApi* api = loaded_chip_api();
    if (api == nullptr || Py_TYPE(chip) != api->type) return std::make_unique<PyChip>(ns, chip);
    Py_INCREF(api->type);
    Py_XDECREF(known_type);
    known_type = api->type;
    known_api = api;
  }
  return std::make_unique<NativeChip>(chip, *known_api->core(chip));
}

}  // namespace velmora
