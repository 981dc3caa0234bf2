// The extension module velmora.qcompiler.mapping._chip: the native chip
// description type `Chip` (re-exported by velmora.qcompiler.mapping.chip),
// its graph view, and the capsule through which the layout module
// recognises it.
//
// Every question the type answers from Python goes through the same
// NativeChip members the layout algorithms use, so the two cannot disagree.

#include "chip/native_chip.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace velmora {
namespace {

// ---------------------------------------------------------------------------
// Errors

// repr() of an object, for messages.
std::string repr_of(PyObject* value) {
  // The std::string is copied out of the object's UTF-8 buffer before `r` is released, so the
  // caller owns its text. An exception raised by the object's own __repr__ replaces the message
  // that was being built.
  PyRef r = own(PyObject_Repr(value));
  const char* text = PyUnicode_AsUTF8(r.get());
  if (text == nullptr) throw PythonError{};
  return text;
}

// Goes through a Python float so that the message shows the number as Python prints it: 1.5 gives
// "1.5", where std::to_string would give "1.500000".
std::string number_text(double v) {
  PyRef f = own(PyFloat_FromDouble(v));
  return repr_of(f.get());
}

// Writes a pair the way Python prints a tuple, so pair_text(3, 1) gives "(3, 1)". Callers put a
// word in front of it, as in "distance(3, 1)".
std::string pair_text(long long a, long long b) {
  return "(" + std::to_string(a) + ", " + std::to_string(b) + ")";
}

// METH_FASTCALL hands the argument array over unchecked, so the count has to be tested before
// args[0] or args[1] is read. With one argument to distance the message is "distance() takes
// exactly 2 arguments (1 given)".
void check_nargs(Py_ssize_t nargs, Py_ssize_t expected, const char* name) {
  if (nargs != expected) {
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd argument%s (%zd given)", name, expected,
                 expected == 1 ? "" : "s", nargs);
    throw PythonError{};
  }
}

// ---------------------------------------------------------------------------
// Reading values

// A qubit id: a non-negative integer (int, or an object with __index__ that
// is not a bool).
long long read_id(PyObject* value, const std::string& where) {
  // bool is a subclass of int and has __index__, so it has to be refused by name; otherwise True
  // would pass as qubit 1.
  if (PyBool_Check(value) || !PyIndex_Check(value))
    fail(PyExc_TypeError, "qubit ids are integers, got " + repr_of(value) + " in " + where);
  PyRef index = own(PyNumber_Index(value));
  // An int too wide for long long sets `overflow` and leaves no Python exception, while a real
  // failure returns -1 with one pending. The two are therefore tested apart.
  int overflow = 0;
  const long long id = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (id == -1) check_error();
  // A huge negative int sets `overflow` as well, so it gets this message and not the "too large"
  // one below.
  if (overflow != 0 || id < 0)
    fail(PyExc_ValueError, "qubit ids are non-negative integers, got " + repr_of(value) + " in " + where);
  // Ids up to and including 2^53 pass; that is the range in which a double holds every integer
  // exactly.
  if (id > (1LL << 53))
    fail(PyExc_ValueError, "qubit id " + repr_of(value) + " in " + where + " is too large");
  return id;
}

// A real number: int and float, subclasses included (bool is one), or
// anything with __float__ or __index__, as the layout reads a chip's numbers.
double read_number(PyObject* value, const std::string& what) {
  // The type is tested before converting, so a str or None gets a message that names the value in
  // question and not the generic one of the conversion.
  if (!PyFloat_Check(value) && !PyIndex_Check(value) &&
      (Py_TYPE(value)->tp_as_number == nullptr ||
       Py_TYPE(value)->tp_as_number->nb_float == nullptr))
    fail(PyExc_TypeError, what + " must be a number, not " + repr_of(value));
  // The int branch raises OverflowError for an int beyond the range of a double. That failure and
  // others return -1.0, which is also a legal number, hence the check for a pending error next.
  const double v = PyLong_Check(value) ? PyLong_AsDouble(value) : PyFloat_AsDouble(value);
  if (v == -1.0) check_error();
  // NaN marks "no value" when error_mapping and chip_document read the tables, so it must not
  // enter as data. Infinity passes here; read_rate refuses it by its range, while scores and
  // distances may hold it.
  if (std::isnan(v)) fail(PyExc_ValueError, what + " is NaN");
  return v;
}

// An error rate: a number from 0 to 1.
double read_rate(PyObject* value, const std::string& what) {
  // NaN is out already when the range is tested. That matters, since both comparisons below are
  // false for NaN and would let it through.
  const double v = read_number(value, what);
  if (v < 0.0 || v > 1.0)
    fail(PyExc_ValueError, what + " is " + number_text(v) + "; error rates lie between 0 and 1");
  return v;
}

// Takes a value apart into exactly `n` items.
std::vector<PyRef> read_items(PyObject* value, std::size_t n, const std::string& what) {
  // Types that have only __iter__, such as sets and generators, are accepted as well as sequences.
  // What is neither gets a TypeError, and a wrong length gets a ValueError.
  if (!PySequence_Check(value) && Py_TYPE(value)->tp_iter == nullptr)
    fail(PyExc_TypeError, what + " must hold " + std::to_string(n) + " items, got " + repr_of(value));
  // PySequence_Fast returns a list or tuple as it is and collects other iterables into a new list,
  // so a generator is consumed once, here.
  PyRef seq = own(PySequence_Fast(value, "not iterable"));
  const auto size = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get()));
  if (size != n)
    fail(PyExc_ValueError, what + " must hold " + std::to_string(n) + " items, got " + repr_of(value));
  // The items are borrowed from `seq`, which is released on return, so each one goes into a PyRef
  // of its own.
  std::vector<PyRef> items;
  for (std::size_t i = 0; i < n; ++i)
    items.push_back(PyRef::borrow(PySequence_Fast_GET_ITEM(seq.get(), static_cast<Py_ssize_t>(i))));
  return items;
}

// The vector holds its own references, so callers may pass a temporary iterable and loop over the
// result after that temporary is gone.
std::vector<PyRef> read_list(PyObject* iterable) {
  PyRef it = own(PyObject_GetIter(iterable));
  std::vector<PyRef> items;
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) items.push_back(std::move(item));
  // PyIter_Next returns null both at the end and on an exception. Without this check an iterator
  // that fails half-way would look like a shorter list.
  check_error();
  return items;
}

// (key, value) pairs of a mapping, in its order.
std::vector<std::pair<PyRef, PyRef>> read_mapping(PyObject* mapping, const char* what) {
  // Anything with items() (dicts, read-only views, user mappings) will do;
  // lists and other sequences will not.
  if (!PyDict_Check(mapping) && !PyObject_HasAttrString(mapping, "items"))
    fail(PyExc_TypeError, std::string(what) + " must be a mapping from qubit to value, not " +
                              Py_TYPE(mapping)->tp_name);
  // PyMapping_Items builds a new list, so changes made to the mapping while the values are
  // converted (a __float__ may run any code) do not disturb the loop.
  PyRef items = own(PyMapping_Items(mapping));
  std::vector<std::pair<PyRef, PyRef>> out;
  for (PyRef& item : read_list(items.get())) {
    // A user-defined items() may yield anything, so the shape of each pair is checked before it is
    // taken apart.
    std::vector<PyRef> kv = read_items(item.get(), 2, std::string(what) + " item");
    out.emplace_back(std::move(kv[0]), std::move(kv[1]));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Collecting the parts of a chip

std::uint64_t pair_key(int a, int b) {
  // Ordering the two indices first gives both orientations one key: pair_key(3, 1) and pair_key(1,
  // 3) are both (3 << 32) | 1. The indices must be non-negative, or the conversion to unsigned
  // would spill into the other half.
  const auto lo = static_cast<std::uint64_t>(std::min(a, b));
  const auto hi = static_cast<std::uint64_t>(std::max(a, b));
  return (hi << 32) | lo;
}

// Collects qubits and couplers with their checks; indices follow the order
// in which qubits are added.
class PartsBuilder {
 public:
  // The strict way in, for sources that list their qubits: a repeated id is an error here, where
  // find_or_add would return the index it already has.
  int add_qubit(long long id, const std::string& where) {
    if (at_.count(id) != 0) fail(PyExc_ValueError, "qubit " + std::to_string(id) + " is listed twice in " + where);
    return add(id);
  }
  // Returns -1 for an id that has not been added; indices themselves start at 0.
  int find(long long id) const {
    auto it = at_.find(id);
    return it == at_.end() ? -1 : it->second;
  }
  // Used when the constructor gets no qubit list, so that the first appearance of an id fixes its
  // index and later ones find it again.
  int find_or_add(long long id) {
    const int i = find(id);
    return i >= 0 ? i : add(id);
  }
  // An index for a qubit that must be known already.
  int known(long long id, const std::string& where) const {
    // `where` becomes the start of the message, so callers pass text that names the place in the
    // input that mentioned the qubit.
    const int i = find(id);
    if (i < 0) fail(PyExc_ValueError, where + " names qubit " + std::to_string(id) + ", which is not among the qubits");
    return i;
  }
  // Takes indices, not ids, and leaves self-couplers to the caller, who must call
  // fail_self_coupler first. The orientation is stored as given, while the duplicate test ignores
  // it: after (0, 1), adding (1, 0) fails.
  void add_coupler(int a, int b, double cz) {
    if (!keys_.insert(pair_key(a, b)).second) {
      const long long ia = parts.ids[static_cast<std::size_t>(a)], ib = parts.ids[static_cast<std::size_t>(b)];
      fail(PyExc_ValueError, "duplicate coupler " + pair_text(ia, ib) + ": qubits " + std::to_string(ia) +
                                 " and " + std::to_string(ib) + " are coupled already");
    }
    // couplers and cz grow together, so that cz[c] belongs to couplers[c]. The snapshot code
    // relies on this when it fills in cz by position later.
    parts.couplers.emplace_back(a, b);
    parts.cz.push_back(cz);
  }
  // Knows only the couplers added so far, so neighbour lists can be checked only after the last
  // add_coupler.
  bool coupled(int a, int b) const { return keys_.count(pair_key(a, b)) != 0; }
  std::size_t size() const { return parts.ids.size(); }
  long long id(int q) const { return parts.ids[static_cast<std::size_t>(q)]; }

  // Sizes the per-qubit tables once every qubit is known.
  void finish_qubits() {
    // kNoValue stays in place for qubits the input gives no number for. Calling this before the
    // last qubit is added would leave the tables too short for the indices written to them.
    parts.readout.assign(size(), kNoValue);
    parts.single.assign(size(), kNoValue);
    parts.scores.assign(size(), kNoValue);
  }

  // Public because the parsing functions write the tables, the neighbour lists and the distances
  // directly. Qubits and couplers should go through the methods, which keep at_ and keys_ in step.
  ChipParts parts;

 private:
  // The next free index is the current length of parts.ids, so at_ and parts.ids stay inverse to
  // each other. The caller has made sure the id is new; a second emplace would be ignored while
  // the vector still grew.
  int add(long long id) {
    const int i = static_cast<int>(parts.ids.size());
    at_.emplace(id, i);
    parts.ids.push_back(id);
    return i;
  }
  // From qubit id to index, the reverse of parts.ids.
  std::unordered_map<long long, int> at_;
  // The pair_key of each coupler added, for the duplicate test and for coupled().
  std::unordered_set<std::uint64_t> keys_;
};


// Shared by the constructor, the snapshot and the JSON reader, so a self-coupler reads the same
// from all three. `where` already names the coupler.
[[noreturn]] void fail_self_coupler(long long id, const std::string& where) {
  fail(PyExc_ValueError, where + " couples qubit " + std::to_string(id) + " to itself");
}

// Neighbour lists given by a source (a snapshot or a JSON document) must
// describe exactly the couplers: each partner once, never the qubit itself.
void add_neighbors(PartsBuilder& b, const std::vector<std::size_t>& degree, int q,
                   const std::vector<long long>& partners, const std::string& where) {
  // `degree` must count all couplers, and b.parts.adjacency must already have one slot per qubit;
  // the callers see to both. The list is stored only after it has passed every check.
  std::vector<int> list;
  std::unordered_set<int> seen;
  for (long long id : partners) {
    // The checks run from general to specific: the id must be a qubit at all, then not q, then not
    // repeated, then joined to q. The first that fails decides the message.
    const int nb = b.known(id, where);
    if (nb == q) fail(PyExc_ValueError, where + " yields qubit " + std::to_string(id) + " itself");
    if (!seen.insert(nb).second) fail(PyExc_ValueError, where + " yields qubit " + std::to_string(id) + " twice");
    if (!b.coupled(q, nb))
      fail(PyExc_ValueError, where + " yields qubit " + std::to_string(id) + ", but there is no coupler " +
                                 pair_text(b.id(q), id));
    list.push_back(nb);
  }
  // The partners are distinct and all coupled to q by now, so the list cannot be longer than the
  // degree and the subtraction cannot wrap. With degree 3 and two partners listed, the message
  // says it misses 1.
  if (list.size() != degree[static_cast<std::size_t>(q)])
    fail(PyExc_ValueError, where + " misses " + std::to_string(degree[static_cast<std::size_t>(q)] - list.size()) +
                               " of the qubit's couplers");
  // The order of the source is kept, since it may differ from the order that the couplers alone
  // would give.
  b.parts.adjacency[static_cast<std::size_t>(q)] = std::move(list);
}

// Each coupler counts once at either end: (0, 1) and (1, 2) give the degrees 1, 2, 1. As
// duplicates and self-couplers have been refused, a degree is also the number of different
// partners.
std::vector<std::size_t> coupler_degrees(const PartsBuilder& b) {
  std::vector<std::size_t> degree(b.size(), 0);
  for (const auto& [a, c] : b.parts.couplers) {
    ++degree[static_cast<std::size_t>(a)];
    ++degree[static_cast<std::size_t>(c)];
  }
  return degree;
}

// A checked table item that still carries the qubit's id, because its index may not exist yet when
// the table is read.
struct Entry {
  long long id;
  double value;
};

// Reads and checks one optional mapping without touching the builder. `rate` selects the 0 to 1
// range; scores are read without it and may be any number but NaN.
std::vector<Entry> read_table(PyObject* mapping, const char* what, const char* value_name, bool rate) {
  std::vector<Entry> out;
  // None means that the argument was left out and gives an empty table, just as an empty mapping
  // does.
  if (mapping == Py_None) return out;
  for (auto& [key, value] : read_mapping(mapping, what)) {
    const long long id = read_id(key.get(), what);
    const std::string name = std::string(value_name) + " of qubit " + std::to_string(id);
    out.push_back({id, rate ? read_rate(value.get(), name) : read_number(value.get(), name)});
  }
  return out;
}

// One function serves the three tables, which `table` selects as a pointer to member. It needs
// finish_qubits() to have run; an id that is not among the qubits fails in known().
void fill_table(PartsBuilder& b, const std::vector<Entry>& entries, std::vector<double> ChipParts::*table,
                const char* what) {
  for (const Entry& e : entries) (b.parts.*table)[static_cast<std::size_t>(b.known(e.id, what))] = e.value;
}

// The constructor's arguments, checked.
PartsBuilder parts_from_arguments(PyObject* couplers, PyObject* readout, PyObject* single, PyObject* scores,
                                PyObject* qubits) {
  // The input is read in full before any coupler is added, because without a qubit list the set of
  // qubits is complete only after the tables have been read. from_networkx comes through here too.
  PartsBuilder b;
  const bool listed = qubits != Py_None;
  if (listed) {
    // A bytes object iterates as small ints and would pass for a list of qubit ids, so text and
    // bytes are refused outright.
    if (PyUnicode_Check(qubits) || PyBytes_Check(qubits))
      fail(PyExc_TypeError, "qubits must be an iterable of qubit ids");
    // With a list given, its order fixes the indices, and `take` below adds no qubits of its own.
    for (PyRef& item : read_list(qubits)) b.add_qubit(read_id(item.get(), "qubits"), "qubits");
  }

  struct Raw {
    long long a, b;
    double cz;
  };
  // Couplers wait here as ids until every qubit has an index.
  std::vector<Raw> raw;
  // Checks one coupler and, when no list was given, registers its ends, a before b. That is what
  // makes the qubit order that of first appearance.
  auto take = [&](PyObject* qa, PyObject* qb, PyObject* err) {
    const long long a = read_id(qa, "couplers"), c = read_id(qb, "couplers");
    const std::string name = "coupler " + pair_text(a, c);
    if (a == c) fail_self_coupler(a, name);
    raw.push_back({a, c, read_rate(err, "cz error of " + name)});
    if (!listed) {
      b.find_or_add(a);
      b.find_or_add(c);
    }
  };
  // Only a real dict is read as pair to error. Other objects, user mappings among them, are
  // iterated and must yield triples. A dict may hold both (0, 1) and (1, 0); the second then fails
  // in add_coupler.
  if (PyDict_Check(couplers)) {
    // {(a, b): cz_error, ...}
    for (auto& [key, value] : read_mapping(couplers, "couplers")) {
      std::vector<PyRef> ends = read_items(key.get(), 2, "a key of couplers");
      take(ends[0].get(), ends[1].get(), value.get());
    }
  } else {
    for (PyRef& item : read_list(couplers)) {
      std::vector<PyRef> t = read_items(item.get(), 3, "a coupler (a, b, cz_error)");
      take(t[0].get(), t[1].get(), t[2].get());
    }
  }

  // The tables are read in both cases, but their ids are matched to qubits only in fill_table,
  // after the indices are final.
  const std::vector<Entry> ro = read_table(readout, "readout_err", "readout error", true);
  const std::vector<Entry> sg = read_table(single, "single_err", "single-qubit error", true);
  const std::vector<Entry> sc = read_table(scores, "qubit_scores", "score", false);
  if (!listed) {
    // Qubits named only by the tables follow those of the couplers, ascending.
    std::vector<long long> rest;
    // An id may be named by several tables; it is collected each time and reduced to one by the
    // sort and unique below. Couplers [(4, 2, 0.01)] with readout errors for 7 and 1 give the
    // qubit order 4, 2, 1, 7.
    for (const auto* t : {&ro, &sg, &sc})
      for (const Entry& e : *t)
        if (b.find(e.id) < 0) rest.push_back(e.id);
    std::sort(rest.begin(), rest.end());
    rest.erase(std::unique(rest.begin(), rest.end()), rest.end());
    for (long long id : rest) b.find_or_add(id);
  }
  // No qubit may be added after this line, since the tables now have their final size.
  b.finish_qubits();
  for (const Raw& r : raw) {
    const std::string name = "coupler " + pair_text(r.a, r.b);
    // With a given list, known() is what refuses a coupler whose end is not on it. Without one
    // both ends were added in `take`, so the lookups succeed.
    b.add_coupler(b.known(r.a, name), b.known(r.b, name), r.cz);
  }
  fill_table(b, ro, &ChipParts::readout, "readout_err");
  fill_table(b, sg, &ChipParts::single, "single_err");
  fill_table(b, sc, &ChipParts::scores, "qubit_scores");
  return b;
}

// ---------------------------------------------------------------------------
// The Chip object

struct ChipObject {
  // tp_alloc supplies zeroed memory and runs no C++ constructors, so the members are raw pointers.
  // The object owns all four; new_chip fills them and chip_dealloc releases them.
  PyObject_HEAD
  ChipCore* core;
  PyObject* name;     // str
  PyObject* readout;  // read-only mapping qubit -> readout error
  PyObject* single;   // read-only mapping qubit -> single-qubit error
};

// The view owns a reference to its chip, so `chip.ag` stays usable after the caller drops the
// chip. The chip keeps no pointer back, so the two form no reference cycle.
struct GraphObject {
  PyObject_HEAD
  PyObject* chip;     // the ChipObject it views
};

// Declared ahead because chip_richcompare and chip_get_ag use the type objects, while their
// definitions need those functions.
extern PyTypeObject ChipType;
extern PyTypeObject GraphType;

// Casts without a check, so `self` must be a Chip or an instance of a subclass. The reference is
// good for as long as that object lives.
const ChipCore& core_of(PyObject* self) { return *reinterpret_cast<ChipObject*>(self)->core; }

// The same access in the form that goes into chip_api, and so to users of the capsule. The pointer
// is borrowed: the chip still owns the core, and the caller must keep the chip alive.
const ChipCore* api_core(PyObject* chip) { return reinterpret_cast<ChipObject*>(chip)->core; }

// Builds the mapping behind chip.readout_err or chip.single_err, keyed by the chip's own qubit
// objects in index order.
PyRef error_mapping(const ChipCore& core, const std::vector<double>& table) {
  PyRef dict = own(PyDict_New());
  for (std::size_t q = 0; q < table.size(); ++q) {
    // Leaving out qubits without a value lets `in` and get() tell "not given" from an error of
    // 0.0.
    if (std::isnan(table[q])) continue;
    PyRef v = own(PyFloat_FromDouble(table[q]));
    check(PyDict_SetItem(dict.get(), core.objects[q].get(), v.get()));
  }
  // The proxy is the only thing that keeps the dict, so Python code gets no handle through which
  // to change it.
  return own(PyDictProxy_New(dict.get()));
}

// The last step of every way to make a chip. It takes the parts over and treats a null name like
// None; a `type` that is a subclass gives an instance of that subclass.
PyRef new_chip(PyTypeObject* type, PartsBuilder&& b, PyObject* name) {
  if (name == nullptr || name == Py_None) {
    // All three branches leave `name` as an owned reference, new or counted up, so that name_ref
    // can take it over in the same way.
    name = PyUnicode_FromString("chip");
    if (name == nullptr) throw PythonError{};
  } else if (!PyUnicode_Check(name)) {
    fail(PyExc_TypeError, std::string("a chip's name must be a str, not ") + Py_TYPE(name)->tp_name);
  } else {
    Py_INCREF(name);
  }
  PyRef name_ref = PyRef::steal(name);
  // build_core and the mappings may throw, so they come before the allocation. Until then each
  // piece has an owner that frees it on the way out.
  auto core = std::make_unique<ChipCore>(build_core(std::move(b.parts)));
  PyRef readout = error_mapping(*core, core->readout);
  PyRef single = error_mapping(*core, core->single);
  PyRef self = own(type->tp_alloc(type, 0));
  auto* obj = reinterpret_cast<ChipObject*>(self.get());
  // Nothing from here on can fail. The owners hand their pointers to the object one by one, and a
  // half-filled chip is never returned.
  obj->core = core.release();
  obj->name = name_ref.release();
  obj->readout = readout.release();
  obj->single = single.release();
  return self;
}

PyObject* chip_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kwlist[] = {"couplers", "readout_err", "single_err", "qubit_scores", "qubits", "name", nullptr};
    PyObject* couplers = nullptr;
    PyObject* readout = Py_None;
    PyObject* single = Py_None;
    PyObject* scores = Py_None;
    PyObject* qubits = Py_None;
    PyObject* name = Py_None;
    // Only couplers is required, and all arguments may also be given by keyword. The parsed
    // pointers are borrowed from args and kwargs, which outlive this call.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOO:Chip", const_cast<char**>(kwlist), &couplers, &readout,
                                     &single, &scores, &qubits, &name))
      throw PythonError{};
    return new_chip(type, parts_from_arguments(couplers, readout, single, scores, qubits), name);
  });
}

void chip_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<ChipObject*>(self);
  // Deleting a null pointer does nothing and Py_XDECREF accepts null, so an object whose zeroed
  // fields were not filled is released correctly too.
  delete obj->core;
  Py_XDECREF(obj->name);
  Py_XDECREF(obj->readout);
  Py_XDECREF(obj->single);
  // tp_free is looked up through the object's own type, so instances of subclasses go back to the
  // allocator they came from.
  Py_TYPE(self)->tp_free(self);
}

// A distance as Python sees it: hop counts are ints, infinity a float.
PyRef distance_object(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) <= 9007199254740992.0)
    return own(PyLong_FromDouble(d));
  return own(PyFloat_FromDouble(d));
}

// Every member below asks the same NativeChip the layout module uses.
PyObject* chip_qubit_score(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] {
    check_nargs(nargs, 1, "qubit_score");
    // A light view over the chip's tables, made for this call. intern() has to come first, as it
    // turns the Python object into the Qubit that the questions take.
    NativeChip chip(self, core_of(self));
    const Qubit q = chip.intern(args[0]);
    return own(PyFloat_FromDouble(chip.qubit_score(q)));
  });
}

// A member of two qubits: `answer` gets the chip and the pair, interned in
// argument order.
template <class Answer>
PyObject* pair_member(PyObject* self, PyObject* const* args, Py_ssize_t nargs, const char* name, Answer answer) {
  // The three two-argument methods differ only in `answer`, so the argument count, the interning
  // and the error path are written once here. p is interned before q, so when both are unknown the
  // error is about p.
  return guarded([&] {
    check_nargs(nargs, 2, name);
    NativeChip chip(self, core_of(self));
    const Qubit p = chip.intern(args[0]);
    const Qubit q = chip.intern(args[1]);
    return answer(chip, p, q);
  });
}

PyObject* chip_coupling(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return pair_member(self, args, nargs, "coupling", [](NativeChip& chip, Qubit p, Qubit q) {
    // Py_True and Py_False are existing objects and not new references, hence borrow where the
    // other answers use own.
    return PyRef::borrow(chip.coupling(p, q) ? Py_True : Py_False);
  });
}

PyObject* chip_cz_error(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return pair_member(self, args, nargs, "cz_error", [](NativeChip& chip, Qubit p, Qubit q) {
    return own(PyFloat_FromDouble(chip.cz_error(p, q)));
  });
}

PyObject* chip_distance(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return pair_member(self, args, nargs, "distance", [](NativeChip& chip, Qubit p, Qubit q) {
    return distance_object(chip.distance(p, q));
  });
}

// --- Chip.from_description --------------------------------------------------

PyRef call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args) {
  // Snapshot sources go through this for ag.nodes(), distance() and the rest, so any Python object
  // with the right methods will do. A Python exception from the method ends the snapshot.
  PyRef method = own(PyUnicode_InternFromString(name));
  // PyObject_VectorcallMethod expects the object itself as the first argument and counts it in the
  // size.
  std::vector<PyObject*> argv{obj};
  argv.insert(argv.end(), args.begin(), args.end());
  return own(PyObject_VectorcallMethod(method.get(), argv.data(), argv.size(), nullptr));
}

// chip.distance(p, q) once per unordered pair, row by row.  While every
// answer is the hop count, nothing is kept (the chip derives those); the
// first that is not makes the whole table, the hop counts read so far
// included.
void read_distances(PyObject* source, const std::vector<PyRef>& nodes, PartsBuilder& b) {
  // Needs the neighbour lists to be complete, since the hop counts are worked out from them. An
  // empty b.parts.distances afterwards means that every answer was the hop count.
  const std::size_t n = nodes.size();
  // The neighbour lists laid end to end: those of qubit q are flat[first[q]] up to, not including,
  // flat[first[q + 1]]. For the chain 0-1-2, flat is 1, 0, 2, 1 and first is 0, 1, 3, 4.
  std::vector<std::size_t> first{0};
  std::vector<int> flat;
  for (const std::vector<int>& nbs : b.parts.adjacency) {
    flat.insert(flat.end(), nbs.begin(), nbs.end());
    first.push_back(flat.size());
  }
  std::vector<Hop> row(n);
  std::vector<int> queue;
  // Turns an unreachable hop into infinity, so a source that answers float('inf') between
  // components still counts as giving hop counts.
  auto hops = [&](std::size_t j) { return row[j] == kUnreachable ? kInfinity : static_cast<double>(row[j]); };
  for (std::size_t i = 0; i < n; ++i) {
    // Row i is worked out once and then compared with the source's answers for every j.
    hop_row(static_cast<int>(i), first, flat, row.data(), queue);
    // Starting at j = i asks for the diagonal too, so a source whose distance(q, q) is not 0 is
    // copied as it answers.
    for (std::size_t j = i; j < n; ++j) {
      const std::string what = "distance" + pair_text(b.id(static_cast<int>(i)), b.id(static_cast<int>(j)));
      const double d = read_number(call_method(source, "distance", {nodes[i].get(), nodes[j].get()}).get(), what);
      if (d < 0.0) fail(PyExc_ValueError, what + " is negative");
      std::vector<double>& table = b.parts.distances;
      // The test for an empty table makes the switch one-way: once a table exists, later answers
      // are stored even when they equal the hop count.
      if (table.empty() && d == hops(j)) continue;
      if (table.empty()) {
        // Rows 0 .. i-1 and row i up to j were the hop counts.
        table.assign(n * n, 0.0);
        std::vector<Hop> earlier(n);
        // Example: three qubits in a chain, and the source answers 0, 1 and then 5 for distance(0,
        // 2). At i = 0, j = 2 this writes 0 and 1 for the pairs already read, and the line after
        // the block stores the 5 in both places.
        for (std::size_t p = 0; p <= i; ++p) {
          hop_row(static_cast<int>(p), first, flat, earlier.data(), queue);
          // Earlier rows are filled to the end, row i only up to j, where the answer at hand goes.
          // Each value is mirrored because only the upper half is asked for.
          for (std::size_t q = p; q < (p < i ? n : j); ++q) {
            const double h = earlier[q] == kUnreachable ? kInfinity : static_cast<double>(earlier[q]);
            table[p * n + q] = table[q * n + p] = h;
          }
        }
      }
      // The source is asked for (i, j) alone, so its answer serves both orders.
      table[i * n + j] = table[j * n + i] = d;
    }
  }
}

PyObject* chip_from_description(PyObject* cls, PyObject* source) {
  return guarded([&] {
    // The sequence of calls to the source is promised in this method's docstring, so moving a line
    // here can change what a source with side effects sees.
    PyRef ag = own(PyObject_GetAttrString(source, "ag"));
    std::vector<PyRef> nodes = read_list(call_method(ag.get(), "nodes", {}).get());
    std::vector<PyRef> edges = read_list(call_method(ag.get(), "edges", {}).get());
    PyRef readout_map = own(PyObject_GetAttrString(source, "readout_err"));
    PyRef single_map = own(PyObject_GetAttrString(source, "single_err"));

    PartsBuilder b;
    // The position in `nodes` becomes the qubit's index; the loops below depend on nodes[i] and
    // index i being the same qubit.
    for (PyRef& q : nodes) b.add_qubit(read_id(q.get(), "ag.nodes()"), "ag.nodes()");
    b.finish_qubits();
    std::vector<std::vector<PyRef>> ends;
    for (PyRef& e : edges) {
      std::vector<PyRef> two = read_items(e.get(), 2, "an item of ag.edges()");
      const long long a = read_id(two[0].get(), "ag.edges()"), c = read_id(two[1].get(), "ag.edges()");
      const std::string name = "ag.edges() item " + pair_text(a, c);
      if (a == c) fail_self_coupler(a, name);
      // The error is only a placeholder. cz_error() is asked for after all the questions about
      // single qubits, and the value is written into parts.cz[c] then.
      b.add_coupler(b.known(a, name), b.known(c, name), kNoValue);
      // The source's own objects are kept so that cz_error() gets the very values and orientation
      // that edges() yielded.
      ends.push_back(std::move(two));
    }

    // Both lines must follow the last coupler and precede the loop: add_neighbors compares with
    // these degrees and writes into these slots.
    const std::vector<std::size_t> degree = coupler_degrees(b);
    b.parts.adjacency.resize(b.size());
    // A fresh object that no source can hold, passed as the default of get() and recognised by
    // identity. An entry that is really None therefore does not count as absent; read_rate refuses
    // it.
    PyRef missing = own(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      PyObject* q = nodes[i].get();
      const std::string qname = std::to_string(b.id(static_cast<int>(i)));
      std::vector<long long> partners;
      const std::string where = "ag.neighbors(" + qname + ")";
      for (PyRef& nb : read_list(call_method(ag.get(), "neighbors", {q}).get()))
        partners.push_back(read_id(nb.get(), where));
      add_neighbors(b, degree, static_cast<int>(i), partners, where);
      b.parts.scores[i] = read_number(call_method(source, "qubit_score", {q}).get(), "qubit_score(" + qname + ")");
      PyRef r = call_method(readout_map.get(), "get", {q, missing.get()});
      // A qubit the mapping lacks keeps the kNoValue set by finish_qubits().
      if (r.get() != missing.get()) b.parts.readout[i] = read_rate(r.get(), "readout_err.get(" + qname + ")");
      PyRef s = call_method(single_map.get(), "get", {q, missing.get()});
      if (s.get() != missing.get()) b.parts.single[i] = read_rate(s.get(), "single_err.get(" + qname + ")");
    }
    // ends[c] and couplers[c] were appended in the same pass, so one index serves both.
    for (std::size_t c = 0; c < ends.size(); ++c) {
      const auto [a, z] = b.parts.couplers[c];
      b.parts.cz[c] = read_rate(call_method(source, "cz_error", {ends[c][0].get(), ends[c][1].get()}).get(),
                               "cz_error" + pair_text(b.id(a), b.id(z)));
    }
    // Comes after the neighbour lists are in place, as the hop counts are derived from them.
    read_distances(source, nodes, b);
    PyRef name = PyRef::steal(PyObject_GetAttrString(source, "name"));
    // The name is optional, so a failed lookup or a name that is not a str is dropped with its
    // error, and new_chip falls back to its default. Clearing matters: returning a result with an
    // exception pending is an error in the C API.
    if (!name || !PyUnicode_Check(name.get())) {
      PyErr_Clear();
      name = PyRef();
    }
    return new_chip(reinterpret_cast<PyTypeObject*>(cls), std::move(b), name.get());
  });
}

// --- JSON ------------------------------------------------------------------

PyRef import_json() { return own(PyImport_ImportModule("json")); }

// A field of a JSON object: null when absent and not required.
PyObject* field(PyObject* object, const char* key, const std::string& where, bool required) {
  // The reference is borrowed from the dict. A field that is present with the JSON value null
  // comes back as Py_None, not as a null pointer, so "readout_error": null is refused by read_rate
  // and does not count as missing.
  PyObject* v = PyDict_GetItemString(object, key);
  if (v == nullptr && required) fail(PyExc_ValueError, "chip JSON: " + where + " lacks the field '" + key + "'");
  return v;
}

// Rejecting unknown fields turns a misspelt optional one, such as "readout_err", into an error;
// otherwise its value would be dropped without a word.
void only_fields(PyObject* object, std::initializer_list<const char*> allowed, const std::string& where) {
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(object, &pos, &key, &value)) {
    // Stays null for a key that is not a str, which then counts as unknown. A str that cannot be
    // written as UTF-8, such as a lone surrogate, leaves an exception behind, and the next line
    // raises it.
    const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    if (k == nullptr) check_error();
    bool ok = false;
    for (const char* a : allowed) ok = ok || (k != nullptr && std::strcmp(a, k) == 0);
    if (!ok) fail(PyExc_ValueError, "chip JSON: unknown field " + repr_of(key) + " in " + where);
  }
}

// Returns its argument so that the check can be wrapped around a lookup. The same holds for
// json_list.
PyObject* json_object(PyObject* value, const std::string& where) {
  if (!PyDict_Check(value)) fail(PyExc_ValueError, "chip JSON: " + where + " must be an object");
  return value;
}

PyObject* json_list(PyObject* value, const std::string& where) {
  if (!PyList_Check(value)) fail(PyExc_ValueError, "chip JSON: " + where + " must be a list");
  return value;
}

// Works in stages: the ids of all qubits, then the couplers, then the values and neighbour lists,
// and the distances last. Neighbour lists can be checked only against known couplers, so the qubit
// entries are walked twice.
PartsBuilder parts_from_document(PyObject* doc) {
  json_object(doc, "the document");
  only_fields(doc, {"format", "version", "name", "description", "qubits", "couplers", "distances"}, "the document");
  PyObject* format = field(doc, "format", "the document", true);
  if (!PyUnicode_Check(format) || PyUnicode_CompareWithASCIIString(format, "velmora-chip") != 0)
    fail(PyExc_ValueError, "chip JSON: format must be \"velmora-chip\", not " + repr_of(format));
  PyObject* version = field(doc, "version", "the document", true);
  // The exact type test keeps out true, which is an int to Python and equals 1, as well as 1.0.
  if (!PyLong_CheckExact(version) || PyLong_AsLong(version) != 1)
    fail(PyExc_ValueError, "chip JSON: unsupported version " + repr_of(version) + " (this reader knows version 1)");
  PyObject* qubits = json_list(field(doc, "qubits", "the document", true), "'qubits'");
  PyObject* couplers = json_list(field(doc, "couplers", "the document", true), "'couplers'");

  PartsBuilder b;
  // PyList items are held: only this function sees the freshly parsed lists.
  const Py_ssize_t n = PyList_GET_SIZE(qubits);
  for (Py_ssize_t k = 0; k < n; ++k) {
    const std::string where = "qubit entry " + std::to_string(k);
    PyObject* entry = json_object(PyList_GET_ITEM(qubits, k), where);
    // "x" and "y" are let through here but not read, so coordinates do not survive from_json()
    // followed by to_json().
    only_fields(entry, {"id", "readout_error", "single_error", "score", "neighbors", "x", "y"}, where);
    b.add_qubit(read_id(field(entry, "id", where, true), where), "'qubits'");
  }
  b.finish_qubits();
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(couplers); ++k) {
    const std::string where = "coupler entry " + std::to_string(k);
    PyObject* entry = json_object(PyList_GET_ITEM(couplers, k), where);
    only_fields(entry, {"qubits", "cz_error"}, where);
    std::vector<PyRef> ends = read_items(field(entry, "qubits", where, true), 2, where + " field 'qubits'");
    const long long a = read_id(ends[0].get(), where), c = read_id(ends[1].get(), where);
    const std::string name = "coupler " + pair_text(a, c);
    if (a == c) fail_self_coupler(a, name);
    // Both ends are looked up before the error is read, so an unknown qubit is reported ahead of a
    // bad cz_error.
    const int ia = b.known(a, name), ic = b.known(c, name);
    b.add_coupler(ia, ic, read_rate(field(entry, "cz_error", where, true), "cz error of " + name));
  }
  const std::vector<std::size_t> degree = coupler_degrees(b);
  int with_neighbors = 0;
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* entry = PyList_GET_ITEM(qubits, k);
    const std::string qname = "qubit " + std::to_string(b.id(static_cast<int>(k)));
    const auto i = static_cast<std::size_t>(k);
    // Absent fields leave the kNoValue from finish_qubits() in place. The entries were checked to
    // be objects in the first pass, so they are used without another test.
    if (PyObject* v = field(entry, "readout_error", qname, false)) b.parts.readout[i] = read_rate(v, "readout error of " + qname);
    if (PyObject* v = field(entry, "single_error", qname, false)) b.parts.single[i] = read_rate(v, "single-qubit error of " + qname);
    if (PyObject* v = field(entry, "score", qname, false)) b.parts.scores[i] = read_number(v, "score of " + qname);
    if (PyObject* v = field(entry, "neighbors", qname, false)) {
      // The table is sized at the first qubit that brings a list. If none does, it stays empty,
      // which is different from a table of empty lists.
      if (with_neighbors++ == 0) b.parts.adjacency.resize(b.size());
      std::vector<long long> partners;
      const std::string where = "the neighbors of " + qname;
      for (PyRef& nb : read_list(json_list(v, where))) partners.push_back(read_id(nb.get(), where));
      // An empty list is right only for a qubit without couplers; add_neighbors compares the
      // length with the degree.
      add_neighbors(b, degree, static_cast<int>(k), partners, where);
    }
  }
  // A mixture would leave empty lists for the qubits without the field, even where they have
  // couplers.
  if (with_neighbors != 0 && with_neighbors != n)
    fail(PyExc_ValueError, "chip JSON: 'neighbors' must be given for every qubit or for none");
  if (PyObject* rows = field(doc, "distances", "the document", false)) {
    json_list(rows, "'distances'");
    const auto size = static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(PyList_GET_SIZE(rows)) != size)
      fail(PyExc_ValueError, "chip JSON: 'distances' must have one row per qubit");
    // Row-major: the distance from qubit i to qubit j is at i * size + j, so with 3 qubits (1, 2)
    // is entry 5. The document gives both halves, and each entry is read from its own place.
    b.parts.distances.assign(size * size, 0.0);
    for (std::size_t i = 0; i < size; ++i) {
      PyObject* row = json_list(PyList_GET_ITEM(rows, static_cast<Py_ssize_t>(i)), "a row of 'distances'");
      if (static_cast<std::size_t>(PyList_GET_SIZE(row)) != size)
        fail(PyExc_ValueError, "chip JSON: every row of 'distances' must have one entry per qubit");
      for (std::size_t j = 0; j < size; ++j) {
        PyObject* v = PyList_GET_ITEM(row, static_cast<Py_ssize_t>(j));
        const std::string what = "distance" + pair_text(b.id(static_cast<int>(i)), b.id(static_cast<int>(j)));
        // null is how chip_document writes infinity, so it is read back as infinity here.
        const double d = v == Py_None ? kInfinity : read_number(v, what);
        if (d < 0.0) fail(PyExc_ValueError, "chip JSON: " + what + " is negative");
        b.parts.distances[i * size + j] = d;
      }
    }
  }
  return b;
}

PyObject* chip_from_json(PyObject* cls, PyObject* text) {
  return guarded([&] {
    // These are the types json.loads takes; testing here gives the error in terms of from_json().
    if (!PyUnicode_Check(text) && !PyBytes_Check(text) && !PyByteArray_Check(text))
      fail(PyExc_TypeError, std::string("from_json() takes the JSON text (str or bytes), not ") + Py_TYPE(text)->tp_name);
    PyRef json = import_json();
    PyRef doc = call_method(json.get(), "loads", {text});
    PartsBuilder b = parts_from_document(doc.get());
    // A borrowed reference that `doc` keeps alive until new_chip has taken its own. A missing or
    // null name gives the default, and any other value that is not a str is a TypeError.
    PyObject* name = PyDict_Check(doc.get()) ? PyDict_GetItemString(doc.get(), "name") : nullptr;
    return new_chip(reinterpret_cast<PyTypeObject*>(cls), std::move(b), name);
  });
}

PyRef float_object(double v) { return own(PyFloat_FromDouble(v)); }

// The inverse of parts_from_document: a field written here must also be in the lists only_fields
// accepts there, or the chip's own output could not be read back.
PyRef chip_document(PyObject* self) {
  const ChipCore& core = core_of(self);
  PyRef doc = own(PyDict_New());
  // PyDict_SetItemString takes a reference of its own, so `value` can drop the one it holds on
  // return.
  auto put = [](PyObject* dict, const char* key, PyRef value) { check(PyDict_SetItemString(dict, key, value.get())); };
  put(doc.get(), "format", own(PyUnicode_FromString("velmora-chip")));
  put(doc.get(), "version", own(PyLong_FromLong(1)));
  put(doc.get(), "name", PyRef::borrow(reinterpret_cast<ChipObject*>(self)->name));
  const auto n = static_cast<std::size_t>(core.size());
  PyRef qubits = own(PyList_New(0));
  for (std::size_t q = 0; q < n; ++q) {
    PyRef entry = own(PyDict_New());
    put(entry.get(), "id", PyRef::borrow(core.objects[q].get()));
    if (!std::isnan(core.readout[q])) put(entry.get(), "readout_error", float_object(core.readout[q]));
    if (!std::isnan(core.single[q])) put(entry.get(), "single_error", float_object(core.single[q]));
    // Written even when it came from the default formula, so reading the document back does not
    // depend on computing the score again.
    put(entry.get(), "score", float_object(core.scores[q]));
    // One flag covers the whole chip, so either all qubits get "neighbors" or none does, as the
    // reader demands.
    if (!core.derived_adjacency) {
      PyRef nbs = own(PyList_New(0));
      for (int nb : core.adjacency[q]) check(PyList_Append(nbs.get(), core.objects[static_cast<std::size_t>(nb)].get()));
      put(entry.get(), "neighbors", std::move(nbs));
    }
    check(PyList_Append(qubits.get(), entry.get()));
  }
  put(doc.get(), "qubits", std::move(qubits));
  PyRef couplers = own(PyList_New(0));
  for (std::size_t c = 0; c < core.couplers.size(); ++c) {
    PyRef entry = own(PyDict_New());
    const auto [a, b] = core.couplers[c];
    PyRef ends = own(PyList_New(2));
    // PyList_SET_ITEM takes over the reference it is given, and the object still belongs to the
    // core, hence Py_NewRef. The pair keeps the coupler's stored orientation.
    PyList_SET_ITEM(ends.get(), 0, Py_NewRef(core.objects[static_cast<std::size_t>(a)].get()));
    PyList_SET_ITEM(ends.get(), 1, Py_NewRef(core.objects[static_cast<std::size_t>(b)].get()));
    put(entry.get(), "qubits", std::move(ends));
    put(entry.get(), "cz_error", float_object(core.cz[c]));
    check(PyList_Append(couplers.get(), entry.get()));
  }
  put(doc.get(), "couplers", std::move(couplers));
  // Left out when the distances are plain hop counts, which keeps the document from growing with
  // the square of the number of qubits.
  if (!core.hop_distances) {
    PyRef rows = own(PyList_New(0));
    for (std::size_t p = 0; p < n; ++p) {
      PyRef row = own(PyList_New(0));
      for (std::size_t q = 0; q < n; ++q) {
        const double d = core.distances[p * n + q];
        // Standard JSON has no literal for infinity, so null stands for it. Whole distances are
        // written as ints.
        PyRef v = std::isinf(d) ? PyRef::borrow(Py_None) : distance_object(d);
        check(PyList_Append(row.get(), v.get()));
      }
      check(PyList_Append(rows.get(), row.get()));
    }
    put(doc.get(), "distances", std::move(rows));
  }
  return doc;
}

PyObject* chip_to_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kwlist[] = {"indent", nullptr};
    PyObject* indent = Py_None;
    // The $ makes indent keyword-only. Its value goes to json.dumps untouched, so None gives the
    // compact single-line form and 2 an indented one.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$O:to_json", const_cast<char**>(kwlist), &indent))
      throw PythonError{};
    PyRef json = import_json();
    PyRef doc = chip_document(self);
    PyRef dumps = own(PyObject_GetAttrString(json.get(), "dumps"));
    PyRef pos = own(PyTuple_Pack(1, doc.get()));
    PyRef kw = own(Py_BuildValue("{sO}", "indent", indent));
    return own(PyObject_Call(dumps.get(), pos.get(), kw.get()));
  });
}

// Pickles as Chip.from_json(chip.to_json()): the JSON form holds every
// table exactly (floats are written with their shortest round-trip repr).
PyObject* chip_reduce(PyObject* self, PyObject*) {
  return guarded([&] {
    // Both methods are looked up by name, on the object and on its own type, so a subclass is
    // restored as that subclass and its overrides are used.
    PyRef text = own(PyObject_CallMethod(self, "to_json", nullptr));
    PyRef ctor = own(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "from_json"));
    // Gives (from_json, (text,)), the callable and argument tuple that pickle expects from
    // __reduce__.
    return own(Py_BuildValue("(O(O))", ctor.get(), text.get()));
  });
}

// --- Chip.from_networkx ------------------------------------------------------

PyObject* chip_from_networkx(PyObject* cls, PyObject* graph) {
  return guarded([&] {
    // The graph's nodes and edges are called with data=True, so each item comes with its attribute
    // dict.
    PyRef data_kw = own(Py_BuildValue("{sO}", "data", Py_True));
    PyRef no_args = own(PyTuple_New(0));
    // The graph is turned into the very containers the constructor accepts. Nearly all checking is
    // then left to parts_from_arguments, and both ways in follow the same rules.
    PyRef qubits = own(PyList_New(0));
    PyRef readout = own(PyDict_New());
    PyRef single = own(PyDict_New());
    PyRef scores = own(PyDict_New());
    PyRef nodes_fn = own(PyObject_GetAttrString(graph, "nodes"));
    for (PyRef& item : read_list(own(PyObject_Call(nodes_fn.get(), no_args.get(), data_kw.get())).get())) {
      std::vector<PyRef> nd = read_items(item.get(), 2, "an item of graph.nodes(data=True)");
      check(PyList_Append(qubits.get(), nd[0].get()));
      // A node without an attribute dict still counts as a qubit; it just has no values.
      if (!PyDict_Check(nd[1].get())) continue;
      for (auto [key, table] : {std::pair{"readout_error", readout.get()}, std::pair{"single_error", single.get()},
                                std::pair{"score", scores.get()}})
        if (PyObject* v = PyDict_GetItemString(nd[1].get(), key)) check(PyDict_SetItem(table, nd[0].get(), v));
    }
    PyRef couplers = own(PyList_New(0));
    PyRef edges_fn = own(PyObject_GetAttrString(graph, "edges"));
    for (PyRef& item : read_list(own(PyObject_Call(edges_fn.get(), no_args.get(), data_kw.get())).get())) {
      std::vector<PyRef> e = read_items(item.get(), 3, "an item of graph.edges(data=True)");
      // cz_error has no default, so an edge without it is an error that shows both ends.
      PyObject* cz = PyDict_Check(e[2].get()) ? PyDict_GetItemString(e[2].get(), "cz_error") : nullptr;
      if (cz == nullptr)
        fail(PyExc_ValueError, "graph edge (" + repr_of(e[0].get()) + ", " + repr_of(e[1].get()) +
                                   ") has no 'cz_error' attribute");
      PyRef triple = own(PyTuple_Pack(3, e[0].get(), e[1].get(), cz));
      // A directed graph with edges both from 0 to 1 and from 1 to 0 yields the pair twice and
      // fails later as a duplicate coupler.
      check(PyList_Append(couplers.get(), triple.get()));
    }
    PyRef name = PyRef::steal(PyObject_GetAttrString(graph, "name"));
    // An unnamed networkx graph has the empty string as its name. That case, a missing attribute
    // and a name that is not a str all lead to the default name.
    if (!name || !PyUnicode_Check(name.get()) || PyUnicode_GetLength(name.get()) == 0) {
      PyErr_Clear();
      name = PyRef();
    }
    return new_chip(reinterpret_cast<PyTypeObject*>(cls),
                    parts_from_arguments(couplers.get(), readout.get(), single.get(), scores.get(), qubits.get()),
                    name.get());
  });
}

// --- protocol slots ---------------------------------------------------------

Py_ssize_t chip_len(PyObject* self) { return core_of(self).size(); }

PyObject* chip_repr(PyObject* self) {
  const ChipCore& core = core_of(self);
  const char* type_name = Py_TYPE(self)->tp_name;
  // The static type's name carries the module path, and only the part after the last dot is shown.
  // A subclass made in Python has no dot in its name and is shown whole.
  if (const char* dot = std::strrchr(type_name, '.')) type_name = dot + 1;
  return PyUnicode_FromFormat("<%s %R: %d qubits, %zd couplers>", type_name,
                              reinterpret_cast<ChipObject*>(self)->name, core.size(),
                              static_cast<Py_ssize_t>(core.couplers.size()));
}

bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  // NaN is unequal to itself, so two chips that both lack a value would differ without the second
  // test. A missing value against 0.0 still counts as different.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  return true;
}

// Two chips are equal when every member answers alike; names do not count.
PyObject* chip_richcompare(PyObject* self, PyObject* other, int op) {
  // Orderings and foreign types return NotImplemented, which lets Python ask the other operand and
  // then fall back to its default.
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &ChipType)) Py_RETURN_NOTIMPLEMENTED;
  const ChipCore& a = core_of(self);
  const ChipCore& b = core_of(other);
  // Order and orientation count: the coupler (0, 1) on one chip and (1, 0) on the other make them
  // unequal, as edges() would answer differently.
  const bool equal = a.ids == b.ids && a.couplers == b.couplers && same_values(a.cz, b.cz) &&
                     same_values(a.readout, b.readout) && same_values(a.single, b.single) &&
                     same_values(a.scores, b.scores) && a.adjacency == b.adjacency &&
                     same_values(a.distances, b.distances);
  // For == this gives `equal`, for != its opposite.
  return PyBool_FromLong(equal == (op == Py_EQ));
}

Py_hash_t chip_hash(PyObject* self) {
  // Mixes in only fields that chip_richcompare compares, so equal chips get equal hashes. The
  // fields left out cost at most a collision, and the two error tables among them can hold NaN.
  // Adding the name would break the rule, as equality ignores it.
  const ChipCore& core = core_of(self);
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ULL; };
  auto mix_double = [&](double d) {
    if (d == 0.0) d = 0.0;  // -0.0 equals 0.0
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    mix(bits);
  };
  for (long long id : core.ids) mix(static_cast<std::uint64_t>(id));
  // pair_key is the same for both orientations, while equality tells them apart. Mixing in the
  // first index separates (0, 1) from (1, 0).
  for (const auto& [a, b] : core.couplers) mix(pair_key(a, b) ^ (static_cast<std::uint64_t>(a) << 20));
  for (double v : core.cz) mix_double(v);
  for (double v : core.scores) mix_double(v);
  auto result = static_cast<Py_hash_t>(h >> 1);
  // A hash of -1 signals an error to the interpreter, so it must not be returned as a result.
  return result == -1 ? -2 : result;
}

PyObject* chip_get_ag(PyObject* self, void*) {
  // Each access makes a new view, so `chip.ag is chip.ag` is False. PyObject_New does not clear
  // the memory, so the chip field has to be set before the view is handed out.
  auto* view = PyObject_New(GraphObject, &GraphType);
  if (view == nullptr) return nullptr;
  Py_INCREF(self);
  view->chip = self;
  return reinterpret_cast<PyObject*>(view);
}

PyObject* chip_get_readout(PyObject* self, void*) {
  // Hands out the one mapping built in new_chip, with a new reference, so reading the attribute
  // again costs no copy.
  return Py_NewRef(reinterpret_cast<ChipObject*>(self)->readout);
}

PyObject* chip_get_single(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<ChipObject*>(self)->single);
}

PyObject* chip_get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<ChipObject*>(self)->name); }

// ---------------------------------------------------------------------------
// The graph view

void graph_dealloc(PyObject* self) {
  // Releasing the view may release the chip too, if this was the last reference to it.
  // PyObject_Free matches the PyObject_New in chip_get_ag.
  Py_XDECREF(reinterpret_cast<GraphObject*>(self)->chip);
  PyObject_Free(self);
}

PyObject* graph_chip(PyObject* self) { return reinterpret_cast<GraphObject*>(self)->chip; }

PyObject* graph_nodes(PyObject* self, PyObject*) {
  return guarded([&] {
    // The view holds no data of its own; its methods read the tables of the chip behind it.
    NativeChip chip(graph_chip(self), core_of(graph_chip(self)));
    std::vector<Qubit> out;
    chip.nodes(out);
    return qubit_list(chip, out);
  });
}

PyObject* graph_edges(PyObject* self, PyObject*) {
  return guarded([&] {
    NativeChip chip(graph_chip(self), core_of(graph_chip(self)));
    PyRef list = own(PyList_New(0));
    chip.edges([&](Qubit a, Qubit b) {
      // PyTuple_Pack takes its own references, so the tuple outlives the NativeChip it was made
      // with.
      PyRef pair = own(PyTuple_Pack(2, chip.qubit(a), chip.qubit(b)));
      check(PyList_Append(list.get(), pair.get()));
    });
    return list;
  });
}

PyObject* graph_neighbors(PyObject* self, PyObject* q) {
  return guarded([&] {
    NativeChip chip(graph_chip(self), core_of(graph_chip(self)));
    std::vector<Qubit> out;
    // An object that is not one of the chip's qubits fails in intern(), before any neighbours are
    // read.
    chip.neighbors(chip.intern(q), out);
    return qubit_list(chip, out);
  });
}

PyObject* graph_repr(PyObject* self) {
  const ChipCore& core = core_of(graph_chip(self));
  return PyUnicode_FromFormat("<coupling graph of %R: %d qubits, %zd couplers>",
                              reinterpret_cast<ChipObject*>(graph_chip(self))->name, core.size(),
                              static_cast<Py_ssize_t>(core.couplers.size()));
}

Py_ssize_t graph_len(PyObject* self) { return core_of(graph_chip(self)).size(); }

// ---------------------------------------------------------------------------
// Type and module definitions

PyMethodDef graph_methods[] = {
    {"nodes", graph_nodes, METH_NOARGS, "nodes()\n--\n\nA new list of the chip's qubits, in the chip's qubit order."},
    {"edges", graph_edges, METH_NOARGS,
     "edges()\n--\n\nA new list of the couplers as (a, b) tuples, in coupler order and orientation."},
    {"neighbors", graph_neighbors, METH_O,
     "neighbors(q)\n--\n\nA new list of the qubits coupled to q, in the chip's neighbour order\n"
     "(KeyError for a qubit that is not on the chip)."},
    {nullptr, nullptr, 0, nullptr},
};

// The first slot is the length and the others are empty, so a view supports len() but neither
// indexing nor iteration.
PySequenceMethods graph_as_sequence = {graph_len, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The METH_FASTCALL and METH_KEYWORDS functions do not have the signature of PyCFunction. The
// flags tell the interpreter how to call them, so flag and function must be changed together; the
// step through void (*)() keeps compilers from warning about the cast.
PyMethodDef chip_methods[] = {
    {"qubit_score", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(chip_qubit_score)), METH_FASTCALL,
     "qubit_score(q)\n--\n\nThe qubit's score (a float; higher is better)."},
    {"coupling", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(chip_coupling)), METH_FASTCALL,
     "coupling(p, q)\n--\n\nTrue when p and q share a coupler (either orientation)."},
    {"cz_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(chip_cz_error)), METH_FASTCALL,
     "cz_error(p, q)\n--\n\nThe CZ error of the coupler p-q (either orientation); KeyError when\n"
     "p and q share no coupler."},
    {"distance", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(chip_distance)), METH_FASTCALL,
     "distance(p, q)\n--\n\nThe hop count from p to q as an int (0 from a qubit to itself), or\n"
     "float('inf') when they lie in different components."},
    {"from_description", chip_from_description, METH_O | METH_CLASS,
     "from_description(chip)\n--\n\n"
     "A snapshot of any chip description object.  Asks, in this order:\n"
     "chip.ag once, ag.nodes() once, ag.edges() once, chip.readout_err and\n"
     "chip.single_err once each; then for each qubit in nodes() order\n"
     "ag.neighbors(q), chip.qubit_score(q), readout_err.get(q, <missing>) and\n"
     "single_err.get(q, <missing>); then chip.cz_error(a, b) once per coupler as\n"
     "edges() yields it; then chip.distance(p, q) once per unordered pair\n"
     "(p before q in nodes() order, p == q included).  The snapshot answers\n"
     "what the source answered, neighbour order and distances included\n"
     "(numbers come back as floats, whole distances as ints).  Qubits must\n"
     "be non-negative ints, and edges(), neighbors() and the errors must be\n"
     "consistent; a `name` attribute that is a str is kept."},
    {"from_json", chip_from_json, METH_O | METH_CLASS,
     "from_json(text)\n--\n\nA chip from its JSON document (see the class documentation)."},
    {"from_networkx", chip_from_networkx, METH_O | METH_CLASS,
     "from_networkx(graph)\n--\n\n"
     "A chip from a networkx-style graph: node order gives the qubit order,\n"
     "edge order the coupler order.  Edges need the attribute \"cz_error\";\n"
     "nodes may carry \"readout_error\", \"single_error\" and \"score\"; the\n"
     "graph's name, if not empty, names the chip."},
    {"to_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(chip_to_json)), METH_VARARGS | METH_KEYWORDS,
     "to_json(*, indent=None)\n--\n\nThe chip's JSON document as text; from_json() restores the chip exactly."},
    {"__reduce__", chip_reduce, METH_NOARGS, "Pickles the chip through its JSON document."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make the attributes read-only from Python, which the hash depends on.
PyGetSetDef chip_getset[] = {
    {"ag", chip_get_ag, nullptr, "The coupling graph: nodes(), edges(), neighbors(q).", nullptr},
    {"readout_err", chip_get_readout, nullptr,
     "Read-only mapping qubit -> readout error (qubits without one are absent).", nullptr},
    {"single_err", chip_get_single, nullptr,
     "Read-only mapping qubit -> single-qubit gate error (qubits without one are absent).", nullptr},
    {"name", chip_get_name, nullptr, "The chip's name.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PySequenceMethods chip_as_sequence = {chip_len, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The first line and the "--" after it follow the form from which Python takes __text_signature__,
// so the argument list there should match kwlist in chip_new.
const char chip_doc[] =
    "Chip(couplers, readout_err=None, single_err=None, qubit_scores=None, qubits=None, name=None)\n"
    "--\n\n"
    "A chip description held in native tables.\n"
    "\n"
    "couplers      an iterable of (a, b, cz_error) triples, or a dict\n"
    "              {(a, b): cz_error}; the order is that of ag.edges()\n"
    "readout_err   optional mapping qubit -> readout error\n"
    "single_err    optional mapping qubit -> single-qubit gate error\n"
    "qubit_scores  optional mapping qubit -> score (qubits it lacks get the\n"
    "              default score below)\n"
    "qubits        optional list of every qubit, in the order of ag.nodes();\n"
    "              without it: the order of first appearance in couplers,\n"
    "              then the qubits named only by the mappings, ascending\n"
    "name          the chip's name (default \"chip\")\n"
    "\n"
    "Qubits are non-negative ints; error rates are numbers from 0 to 1.\n"
    "Self-couplers, duplicate couplers (in either orientation), qubits\n"
    "missing from `qubits`, negative or NaN values and a connected part of\n"
    "more than 65535 qubits raise ValueError; values of the wrong type raise\n"
    "TypeError.  A chip is immutable.\n"
    "\n"
    "Members (the chip description contract): ag.nodes(), ag.edges(),\n"
    "ag.neighbors(q) (for each coupler (a, b) in order, b joins the list of a\n"
    "and a the list of b), qubit_score(q), coupling(p, q), cz_error(p, q),\n"
    "distance(p, q) (the hop count, an int; float('inf') between components:\n"
    "a breadth-first search from p, made the first time p's distances are\n"
    "read and kept, in a byte a qubit), readout_err and single_err.  A qubit\n"
    "that is not on the chip raises KeyError naming it.  The layout search\n"
    "grows connected regions and so never meets an infinite distance; a\n"
    "layout spread over two components scores negative infinity.\n"
    "\n"
    "Default qubit score:\n"
    "    (1 - readout) * (1 - single) * mean(1 - cz over the qubit's couplers)\n"
    "with a missing error rate counting 0 and the mean taken as 1 for a\n"
    "qubit without couplers, so low errors score high.\n"
    "\n"
    "JSON document (from_json / to_json):\n"
    "    {\"format\": \"velmora-chip\", \"version\": 1, \"name\": \"...\",\n"
    "     \"qubits\": [{\"id\": 0, \"readout_error\": 0.02, \"single_error\": 0.001,\n"
    "                 \"score\": 0.93}, ...],\n"
    "     \"couplers\": [{\"qubits\": [0, 1], \"cz_error\": 0.01}, ...]}\n"
    "\"format\", \"version\", \"qubits\", \"couplers\", and each qubit's \"id\" and\n"
    "each coupler's \"qubits\" and \"cz_error\" are required; \"name\",\n"
    "\"description\", a qubit's \"readout_error\", \"single_error\", \"score\" and\n"
    "drawing coordinates \"x\", \"y\" (ignored here) are optional; any other\n"
    "field is an error.  to_json() writes every score, and two optional\n"
    "fields only when they cannot be derived from the couplers (snapshots):\n"
    "a qubit's \"neighbors\" (its neighbour order) and \"distances\" (one row\n"
    "per qubit in qubit order, null for infinity).\n"
    "\n"
    "The chip pickles (through its JSON document).  When the layout module\n"
    "receives an instance of exactly this type it answers every chip\n"
    "question from the native tables, with the results these methods give.";

// A static type object with the slots both of this module's types fill;
// each adds its own to what this returns.
PyTypeObject static_type(const char* name, Py_ssize_t basicsize, destructor dealloc, reprfunc repr,
                         PySequenceMethods* sequence, unsigned long flags, const char* doc, PyMethodDef* methods) {
  // The type pointer in the header is left null for PyType_Ready to fill in. Slots not set here
  // are zero, and PyType_Ready inherits what it can from the base.
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = name;
  t.tp_basicsize = basicsize;
  t.tp_dealloc = dealloc;
  t.tp_repr = repr;
  t.tp_as_sequence = sequence;
  t.tp_flags = flags;
  t.tp_doc = doc;
  t.tp_methods = methods;
  return t;
}

// No tp_new is set, and a static type based directly on object does not inherit one, so Python
// code cannot create a graph view by calling the type.
PyTypeObject GraphType =
    static_type("velmora.qcompiler.mapping.chip.ChipGraph", sizeof(GraphObject), graph_dealloc, graph_repr,
                &graph_as_sequence, Py_TPFLAGS_DEFAULT,
                "The coupling graph of a Chip (a view; obtained as chip.ag).", graph_methods);

// Adds the slots the graph view does not have. Py_TPFLAGS_BASETYPE allows subclasses, which is why
// new_chip takes the type as an argument.
PyTypeObject ChipType = [] {
  PyTypeObject t = static_type("velmora.qcompiler.mapping.chip.Chip", sizeof(ChipObject), chip_dealloc, chip_repr,
                               &chip_as_sequence, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, chip_doc, chip_methods);
  // Hash and comparison are set as a pair, since they have to agree on which chips are equal.
  t.tp_hash = chip_hash;
  t.tp_richcompare = chip_richcompare;
  t.tp_getset = chip_getset;
  t.tp_new = chip_new;
  return t;
}();

// Has static storage because the capsule hands out its address, which must stay good for as long
// as other modules use it.
const ChipApi chip_api = {kChipApiVersion, &ChipType, api_core};

PyModuleDef chip_module = {
    PyModuleDef_HEAD_INIT,
    "velmora.qcompiler.mapping._chip",
    "The native chip description type (use velmora.qcompiler.mapping.chip).",
    -1,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace velmora

PyMODINIT_FUNC PyInit__chip() {
  using namespace velmora;
  // Both types must be ready before an instance is made or the module exposes them. The graph type
  // is not added to the module, so nothing else would prepare it.
  if (PyType_Ready(&GraphType) < 0 || PyType_Ready(&ChipType) < 0) return nullptr;
  PyObject* module = PyModule_Create(&chip_module);
  if (module == nullptr) return nullptr;
  // There is no destructor because the capsule points at static data. The cast only removes const
  // for the void* parameter.
  PyObject* capsule = PyCapsule_New(const_cast<ChipApi*>(&chip_api), kChipCapsuleName, nullptr);
  // PyModule_AddObject takes the reference over only when it succeeds, so on failure the capsule
  // still has to be released here. Py_XDECREF covers the case in which it was not created.
  if (capsule == nullptr || PyModule_AddObject(module, "_C_API", capsule) < 0) {
    Py_XDECREF(capsule);
    Py_DECREF(module);
    return nullptr;
  }
  // The module will own one reference to the type, so one is added for it first and taken back if
  // the call fails.
  Py_INCREF(&ChipType);
  if (PyModule_AddObject(module, "Chip", reinterpret_cast<PyObject*>(&ChipType)) < 0) {
    Py_DECREF(&ChipType);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
