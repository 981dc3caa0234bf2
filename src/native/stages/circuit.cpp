// Circuit reading: the exact reader, the QCIS lexer's sink that produces
// what the line-by-line Python reading produces (qcis/lexer.hpp).  The
// common forms (ASCII gate names, qubit numbers made of an optional sign and
// ASCII digits with single underscores between digits) are decided
// natively; everything rarer is handed to the host's own str.upper and
// int() (host/text.hpp), so the results and the error messages are the
// host's.
#include "stages/circuit.hpp"

#include "chip/chip.hpp"
#include "host/hostset.hpp"
#include "host/text.hpp"
#include "qcis/lexer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

namespace {

// ---------------------------------------------------------------------------
// Gate names

enum class Gate { two_qubit, single_qubit, ignored };

// Gate class of a packed upper-cased name (qcis::packed).
Gate gate_of_upper(std::uint64_t name) {
  if (qcis::pulse_gate(name)) return Gate::single_qubit;
  switch (name) {
    case qcis::packed("CZ"):
    case qcis::packed("SWAP"):
      return Gate::two_qubit;
    case qcis::packed("RZ"):
    case qcis::packed("M"):
      return Gate::single_qubit;
    default:
      return Gate::ignored;
  }
}

// ---------------------------------------------------------------------------
// Qubit numbers
//
// Qubit numbers are unbounded integers in the host and int64 here.  A number
// outside int64 raises OverflowError ("qubit number out of range in 'Q...'")
// when it would enter the result: as one of a pair's two numbers, or as a
// single-qubit gate's operand above the running maximum.  The largest int64
// counts as out of range there too, since the qubit count (one more) would
// not fit.  Numbers the host reads and then discards (a two-qubit gate's
// third qubit, a very negative single-qubit operand, which cannot raise the
// maximum) are accepted as the host accepts them.  The OverflowError is
// raised only after the whole text has been read, so a text the host refuses
// always raises the host's own error for its first bad token.

enum class Range : signed char { below = -1, within = 0, above = 1 };

struct Number {
  Logical value = 0;
  Range range = Range::within;
};

constexpr Logical kMaxQubit = std::numeric_limits<Logical>::max() - 1;

// int(text[start:end], 10) by the host: non-ASCII digits, literals beyond
// int64 and invalid literals (which raise the host's ValueError).
Number number_by_host(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
  const HostInt v = int_by_host(text, static_cast<std::size_t>(start), static_cast<std::size_t>(end));
  Number n;
  n.value = static_cast<Logical>(v.value);
  n.range = v.overflow < 0 ? Range::below : v.overflow > 0 ? Range::above : Range::within;
  return n;
}

// Longer literals go to the host whatever they hold: it limits the number of
// digits (leading zeros included) that int() converts, and applies that
// limit, whose value is the host's setting, with its own ValueError.
constexpr Py_ssize_t kLongestNative = 64;

// int(text[start:end], 10): an optional sign, then ASCII digits with single
// underscores between digits, natively; anything else by the host.
template <typename Ch>
Number parse_number(PyObject* text, const Ch* s, Py_ssize_t start, Py_ssize_t end) {
  if (end - start > kLongestNative) return number_by_host(text, start, end);
  Py_ssize_t p = start;
  bool negative = false;
  if (p < end && (s[p] == '+' || s[p] == '-')) {
    negative = s[p] == '-';
    ++p;
  }
  if (p == end) return number_by_host(text, start, end);
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max() / 10;
  for (;;) {
    const Ch c = s[p];
    if (c < '0' || c > '9') return number_by_host(text, start, end);
    if (magnitude > kLimit) return number_by_host(text, start, end);
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    if (magnitude < static_cast<std::uint64_t>(c - '0')) return number_by_host(text, start, end);
    ++p;
    if (p == end) break;
    if (s[p] == '_') {
      ++p;
      if (p == end) return number_by_host(text, start, end);  // trailing underscore
    }
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Logical>::max());
  Number n;
  if (negative) {
    if (magnitude > kMax + 1) return number_by_host(text, start, end);
    n.value = magnitude == kMax + 1 ? std::numeric_limits<Logical>::min()
                                    : -static_cast<Logical>(magnitude);
  } else {
    if (magnitude > kMax) return number_by_host(text, start, end);
    n.value = static_cast<Logical>(magnitude);
  }
  return n;
}

// ---------------------------------------------------------------------------
// Pair tally: distinct unordered pairs in first-appearance order.

struct Pair {
  Logical first;   // qubits[0] and qubits[1] of the first appearance
  Logical second;
  std::int64_t count;
};

class PairTable {
 public:
  PairTable() { pairs_.reserve(kScanned); }

  // Counts one gate on (a, b); returns the pair's index.
  std::size_t add(Logical a, Logical b) {
    const Logical lo = a < b ? a : b;
    const Logical hi = a < b ? b : a;
    if (slots_.empty()) {
      // A few pairs are found faster by looking at each than by hashing.
      for (std::size_t k = 0; k < pairs_.size(); ++k) {
        Pair& p = pairs_[k];
        if ((p.first == lo && p.second == hi) || (p.first == hi && p.second == lo)) {
          p.count += 1;
          return k;
        }
      }
      pairs_.push_back({a, b, 1});
      if (pairs_.size() == kScanned) index_all();
      return pairs_.size() - 1;
    }
    std::size_t mask = slots_.size() - 1;
    std::size_t i = hash(lo, hi) & mask;
    for (;;) {
      Slot& slot = slots_[i];
      if (slot.index == 0) break;
      if (slot.lo == lo && slot.hi == hi) {
        pairs_[slot.index - 1].count += 1;
        return slot.index - 1;
      }
      i = (i + 1) & mask;
    }
    pairs_.push_back({a, b, 1});
    slots_[i] = {lo, hi, pairs_.size()};
    if (pairs_.size() * 2 > slots_.size()) grow();
    return pairs_.size() - 1;
  }

  const std::vector<Pair>& pairs() const { return pairs_; }

 private:
  struct Slot {
    Logical lo = 0;
    Logical hi = 0;
    std::size_t index = 0;  // pair index + 1; 0 for an empty slot
  };

  static constexpr std::size_t kScanned = 8;

  // From kScanned pairs on, every pair has a slot in the hash table.
  void index_all() {
    slots_.resize(4 * kScanned);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t k = 0; k < pairs_.size(); ++k) {
      const Logical lo = std::min(pairs_[k].first, pairs_[k].second);
      const Logical hi = std::max(pairs_[k].first, pairs_[k].second);
      std::size_t i = hash(lo, hi) & mask;
      while (slots_[i].index != 0) i = (i + 1) & mask;
      slots_[i] = {lo, hi, k + 1};
    }
  }

  static std::size_t hash(Logical lo, Logical hi) {
    std::uint64_t x = static_cast<std::uint64_t>(lo) * 0x9E3779B97F4A7C15ull ^
                      static_cast<std::uint64_t>(hi);
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<std::size_t>(x);
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.index == 0) continue;
      std::size_t i = hash(slot.lo, slot.hi) & mask;
      while (slots_[i].index != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::vector<Pair> pairs_;
};

// ---------------------------------------------------------------------------
// The counter

// The genuine collections.Counter, and the __missing__ it defines, looked up
// once and kept for the life of the process.
struct GenuineCounter {
  PyObject* type = nullptr;
  PyObject* missing = nullptr;
  PyObject* collections = nullptr;  // the module's dictionary
};

const GenuineCounter& genuine_counter() {
  static GenuineCounter genuine;
  if (genuine.type == nullptr) {
    PyRef collections = own(PyImport_ImportModule("collections"));
    PyRef type = own(PyObject_GetAttrString(collections.get(), "Counter"));
    if (!PyType_Check(type.get())) {
      PyErr_SetString(PyExc_TypeError, "collections.Counter is not a type");
      throw PythonError{};
    }
    PyObject* dict = reinterpret_cast<PyTypeObject*>(type.get())->tp_dict;
    PyObject* missing = PyDict_GetItemString(dict, "__missing__");  // borrowed
    Py_XINCREF(missing);
    genuine.missing = missing;
    genuine.collections = Py_NewRef(PyModule_GetDict(collections.get()));
    genuine.type = type.release();
  }
  return genuine;
}

// What the class finds for `name` along its MRO (borrowed; null if nothing).
PyObject* lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

// Whether item access and assignment on instances of `type` are dict's own
// and a missing key counts 0 by the genuine __missing__: setting each key's
// final count then leaves the same dictionary as counting line by line with
// `counter[key] += 1`.  (Comparing slots would not do: a Python subclass of
// dict gets slots of its own even where it inherits these methods unchanged.)
bool counts_like_dict(PyTypeObject* type) {
  const GenuineCounter& genuine = genuine_counter();
  auto dicts_own = [type](const char* name) {
    return lookup(type, name_of(name)) == lookup(&PyDict_Type, name_of(name));
  };
  return dicts_own("__getitem__") && dicts_own("__setitem__") && genuine.missing != nullptr &&
         lookup(type, name_of("__missing__")) == genuine.missing;
}

// A function of the collections module under this qualified name.
bool is_collections_function(PyObject* fn, const char* qualname) {
  return is_function_of(fn, genuine_counter().collections, qualname);
}

// True when `factory` is the genuine Counter, counting as a dict does, whose
// construction runs only its own code (Counter.__init__ and Counter.update
// on no arguments): making it later, when something needs the object,
// cannot be told apart from making it before the text is read.
//
// The answer depends only on the class, so it is remembered with the
// class's version tag, which the interpreter renews whenever an attribute
// of the class or of a base is set or deleted.
bool construction_can_wait(PyObject* factory) {
  const GenuineCounter& genuine = genuine_counter();
  if (factory != genuine.type) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(factory);
  static unsigned int checked_version = 0;  // 0: none checked
  const bool tagged = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
  if (tagged && checked_version != 0 && type->tp_version_tag == checked_version) return true;
  const bool silent =
      counts_like_dict(type) &&
      lookup(type, name_of("__new__")) == lookup(&PyDict_Type, name_of("__new__")) &&
      is_collections_function(lookup(type, name_of("__init__")), "Counter.__init__") &&
      is_collections_function(lookup(type, name_of("update")), "Counter.update");
  // The look-ups above assign a tag if the class had none.
  checked_version = silent && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)
                        ? type->tp_version_tag
                        : 0;
  return silent;
}

// True when `counter` is a fresh, empty instance of the genuine Counter that
// counts as a dict does.
bool counts_natively(PyObject* factory, PyObject* counter) {
  const GenuineCounter& genuine = genuine_counter();
  if (factory != genuine.type) return false;
  PyTypeObject* type = Py_TYPE(counter);
  if (reinterpret_cast<PyObject*>(type) != genuine.type) return false;
  if (!PyDict_Check(counter) || PyDict_GET_SIZE(counter) != 0) return false;
  return counts_like_dict(type);
}

// frozenset((a, b)), as the Python reading builds each key.
PyRef make_key(PyObject* a, PyObject* b) {
  PyRef items = own(PyTuple_Pack(2, a, b));
  return own(PyFrozenSet_New(items.get()));
}

// ---------------------------------------------------------------------------
// The pass over the text

struct Reader {
  Reader(PyObject* text_, PyObject* counter_, bool replay_, PyObject* one_)
      : text(text_), counter(counter_), replay(replay_), one(one_) {}

  PyObject* text;
  PyObject* counter;
  bool replay;    // update `counter` with `counter[key] += 1` at each pair
  PyObject* one;  // the int 1

  PairTable table;
  Logical max_q = -1;
  GilReleased* released = nullptr;  // set while the text is read without the GIL
  std::uint32_t gates = 0;
  // The first number out of range (see above), raised after the pass.
  Py_ssize_t overflow_start = -1;
  Py_ssize_t overflow_end = -1;

  void note_overflow(Py_ssize_t start, Py_ssize_t end) {
    if (overflow_start < 0) {
      overflow_start = start;
      overflow_end = end;
    }
  }

  // A two-qubit line's first two qubit numbers.
  void pair(Number a, Py_ssize_t a_start, Py_ssize_t a_end, Number b, Py_ssize_t b_start,
            Py_ssize_t b_end) {
    if (a.range != Range::within || a.value > kMaxQubit) return note_overflow(a_start, a_end);
    if (b.range != Range::within || b.value > kMaxQubit) return note_overflow(b_start, b_end);
    table.add(a.value, b.value);
    if (replay) {
      PyRef qa = own(PyLong_FromLongLong(a.value));
      PyRef qb = own(PyLong_FromLongLong(b.value));
      PyRef key = make_key(qa.get(), qb.get());
      PyRef old = own(PyObject_GetItem(counter, key.get()));
      PyRef updated = own(PyNumber_InPlaceAdd(old.get(), one));
      check(PyObject_SetItem(counter, key.get(), updated.get()));
    }
    if (a.value > max_q) max_q = a.value;
    if (b.value > max_q) max_q = b.value;
  }

  // A single-qubit line's qubit number.
  void single(Number q, Py_ssize_t start, Py_ssize_t end) {
    if (q.range == Range::below) return;  // below -1: never the maximum
    if (q.range == Range::above || q.value > kMaxQubit) return note_overflow(start, end);
    if (q.value > max_q) max_q = q.value;
  }

  // The lexer's sink (qcis::lex).
  Gate line_gate = Gate::ignored;
  int qubits = 0;   // the line's qubit operands so far
  Number first, second;
  Py_ssize_t first_start = 0, first_end = 0, second_start = 0, second_end = 0;

  template <typename Ch>
  bool gate(const Ch* s, std::size_t start, std::size_t end, bool ascii) {
    if (released != nullptr && (++gates & 0xffff) == 0 && released->signals_pending())
      throw PythonError{};
    line_gate = gate_of_upper(ascii ? qcis::packed_upper(s + start, end - start)
                                    : packed_upper_by_host(text, start, end));
    qubits = 0;
    return line_gate != Gate::ignored;
  }

  template <typename Ch>
  bool qubit(const Ch* s, std::size_t token, std::size_t end) {
    const auto start = static_cast<Py_ssize_t>(token), stop = static_cast<Py_ssize_t>(end);
    const Number q = parse_number(text, s, start + 1, stop);
    if (line_gate == Gate::single_qubit) {
      single(q, start, stop);
    } else if (qubits == 0) {
      first = q, first_start = start, first_end = stop;
    } else if (qubits == 1) {
      second = q, second_start = start, second_end = stop;
    }
    ++qubits;
    return true;
  }

  bool line() {
    if (line_gate == Gate::two_qubit && qubits >= 2)
      pair(first, first_start, first_end, second, second_start, second_end);
    return true;
  }

  [[noreturn]] void raise_overflow() {
    PyRef token = own(PyUnicode_Substring(text, overflow_start, overflow_end));
    PyErr_Format(PyExc_OverflowError, "qubit number out of range in %.200R", token.get());
    throw PythonError{};
  }
};

// The pair's orientation when its key, frozenset((first, second)),
// iterates as (second, first): worked out from the set's table for ints
// that are their own hash, else read from a real set filled the way the
// key is (first, then second).
bool key_reverses(const Pair& p) {
  if (p.first == p.second) return false;
  if (std::optional<bool> reversed = IntSetOrder::pair_reversed(p.first, p.second))
    return *reversed;
  GilReleased::Reacquired gil;  // the pairs may be oriented without the GIL
  HostSet key;
  key.add(p.first);
  key.add(p.second);
  return key.ints<long long>().front() == p.second;
}

// The native pairs, each in the orientation in which its key (built from
// its first appearance) iterates.
void orient(const std::vector<Pair>& pairs, std::vector<Interaction>& out) {
  out.reserve(pairs.size());
  for (const Pair& p : pairs) {
    Interaction inter;
    inter.cnt = static_cast<double>(p.count);
    inter.swapped = key_reverses(p);
    inter.qa = inter.swapped ? p.second : p.first;
    inter.qb = inter.swapped ? p.first : p.second;
    out.push_back(inter);
  }
}

// Sets each pair's final count in `counter`, in the pairs' order, with keys
// built from the first appearances.
void fill(const std::vector<Interaction>& pairs, PyObject* counter) {
  for (const Interaction& p : pairs) {
    PyRef a = own(PyLong_FromLongLong(p.swapped ? p.qb : p.qa));
    PyRef b = own(PyLong_FromLongLong(p.swapped ? p.qa : p.qb));
    PyRef key = make_key(a.get(), b.get());
    PyRef count = own(PyLong_FromDouble(p.cnt));
    check(PyDict_SetItem(counter, key.get(), count.get()));
  }
}

// A logical qubit number handed in from Python: an int (subclasses
// included); with n >= 0 also in 0 .. n-1.  Anything else is KeyError(item).
Logical logical(PyObject* item, Logical n) {
  if (PyLong_Check(item)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (v == -1 && overflow == 0) check_error();
    if (overflow == 0 && (n < 0 || (v >= 0 && v < n))) return static_cast<Logical>(v);
  }
  raise_key_error(item);
}

constexpr const char* kCountWhat = "the interaction counter";

// Texts at least this long (some 25 microseconds of reading) are read, and
// their pairs oriented, with the GIL released.  While other threads want
// the GIL, taking it back costs a thread tens of microseconds of waiting,
// so shorter reads keep it.
constexpr Py_ssize_t kReadWithoutGil = 8192;

}  // namespace

Circuit extract_interactions(const ModuleNamespace& ns, PyObject* qcis) {
  PyRef factory = ns.global(ns.names().counter);
  // The genuine Counter is made only when something asks for the object.
  const bool deferred = construction_can_wait(factory.get());
  PyRef counter;
  if (!deferred) counter = own(PyObject_CallNoArgs(factory.get()));
  if (PyUnicode_READY(qcis) < 0) throw PythonError{};

  PyRef one = own(PyLong_FromLong(1));
  const bool replay = !deferred && !counts_natively(factory.get(), counter.get());
  Reader reader(qcis, counter.get(), replay, one.get());

  const Py_ssize_t length = PyUnicode_GET_LENGTH(qcis);
  // A long text is read without the GIL (a str never changes, and the
  // caller holds it): the rare tokens that need the host take it back.
  // Replaying the counter's updates needs the interpreter throughout.
  std::optional<GilReleased> released;
  if (!replay && length >= kReadWithoutGil) {
    IntSetOrder::usable();  // found with the GIL held, for orient() below
    released.emplace();
  }
  reader.released = released ? &*released : nullptr;
  with_text(qcis, [&](const auto* s, std::size_t n) { qcis::lex(s, 0, n, HostClasses{}, reader); });
  reader.released = nullptr;
  Circuit circuit;
  circuit.num_log = reader.max_q + 1;
  // Orienting the pairs is native work too, done before the GIL is taken
  // back; a text the host refuses raises before it.
  if (reader.overflow_start < 0) orient(reader.table.pairs(), circuit.interactions.pairs);
  released.reset();
  if (reader.overflow_start >= 0) reader.raise_overflow();

  if (deferred) {
    circuit.interactions.deferred_type = factory.get();  // kept by genuine_counter()
  } else {
    if (!replay) fill(circuit.interactions.pairs, counter.get());
    circuit.interactions.object = std::move(counter);
  }
  return circuit;
}

PyRef circuit_result(const Circuit& circuit) {
  PyRef n = own(PyLong_FromLongLong(circuit.num_log));
  return own(PyTuple_Pack(2, n.get(), circuit.interactions.counter()));
}

PyObject* Interactions::counter() const {
  if (!object && deferred_type != nullptr) {
    PyRef made = own(PyObject_CallNoArgs(deferred_type));
    fill(pairs, made.get());
    object = std::move(made);
  }
  return object.get();
}

bool Interactions::within(Logical n) const {
  return std::all_of(pairs.begin(), pairs.end(), [n](const Interaction& p) {
    return p.qa >= 0 && p.qa < n && p.qb >= 0 && p.qb < n;
  });
}

// Entries are checked in the order a consumer takes them apart: the item
// into key and count, the key into qa and qb, the range of qa, then of qb,
// then the count.
Interactions read_counter_items(const ModuleNamespace& ns, PyObject* counter, Logical n) {
  Interactions result;
  result.object = PyRef::borrow(counter);
  PyRef items = own(PyObject_CallMethodNoArgs(counter, ns.names().items));
  PyRef it = own(PyObject_GetIter(items.get()));
  for (;;) {
    PyRef item = PyRef::steal(PyIter_Next(it.get()));
    if (!item) break;
    Two entry = unpack_two(item.get());
    Two key = unpack_two(entry.first.get());
    Interaction inter;
    inter.qa = logical(key.first.get(), n);
    inter.qb = logical(key.second.get(), n);
    inter.cnt = as_double(entry.second.get(), kCountWhat);
    result.pairs.push_back(inter);
  }
  check_error();
  return result;
}

Interactions read_counter_keys(const ModuleNamespace&, PyObject* counter, Logical n) {
  Interactions result;
  result.object = PyRef::borrow(counter);
  PyRef it = own(PyObject_GetIter(counter));
  for (;;) {
    PyRef item = PyRef::steal(PyIter_Next(it.get()));
    if (!item) break;
    Two key = unpack_two(item.get());
    Interaction inter;
    inter.qa = logical(key.first.get(), n);
    inter.qb = logical(key.second.get(), n);
    inter.cnt = 0.0;
    result.pairs.push_back(inter);
  }
  check_error();
  return result;
}

void raise_key_error(Logical q) {
  GilReleased::Reacquired gil;  // callers may run without the GIL
  PyRef number = own(PyLong_FromLongLong(q));
  raise_key_error(number.get());
}

}  // namespace velmora
