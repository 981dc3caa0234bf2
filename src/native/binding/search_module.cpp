// The extension module velmora.qcompiler.mapping._search: the layout
// search's entry point (used by velmora.qcompiler.mapping.search).
//
// It reads its arguments into plain tables with the GIL held, then derives
// the chip's search tables and runs the whole search without it.  The chip
// is always a native `Chip`; its tables come through the `_chip` module's
// capsule, as the layout module finds them.

#include "chip/native_chip.hpp"
#include "host/text.hpp"
#include "qcis/lexer.hpp"
#include "search/pool.hpp"
#include "search/reader.hpp"
#include "search/search.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace velmora {
namespace {

// The largest effort a search takes, a thousand times the default budgets.
// The module exports it as MAX_EFFORT, the bound that search.py and the
// command-line tool check against.
constexpr double kMaxEffort = 1000.0;

const ChipCore& core_of(PyObject* chip) {
  static const ChipApi* api = nullptr;
  if (api == nullptr) {
    api = static_cast<const ChipApi*>(PyCapsule_Import(kChipCapsuleName, 0));
    if (api == nullptr) throw PythonError{};
    if (api->version != kChipApiVersion) fail(PyExc_ImportError, "the _chip module is of another version");
  }
  if (Py_TYPE(chip) != api->type) fail(PyExc_TypeError, "the search needs a native Chip (Chip.from_description makes one)");
  return *api->core(chip);
}

long long read_int(PyObject* value) {
  const long long v = PyLong_AsLongLong(value);
  if (v == -1) check_error();
  return v;
}

// A thread count: an int (not a bool) of at least 1, run as the threads
// the machine affords (search::usable_threads), however large.
int read_threads(PyObject* value) {
  if (!PyLong_Check(value) || PyBool_Check(value)) fail(PyExc_TypeError, "threads must be an int");
  int overflow = 0;
  const long long wanted = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (wanted == -1) check_error();
  if (overflow < 0 || (overflow == 0 && wanted < 1)) fail(PyExc_ValueError, "threads must be >= 1");
  return search::usable_threads(overflow > 0 ? std::numeric_limits<long long>::max() : wanted);
}

int read_logical(PyObject* value, int qubits) {
  const long long v = read_int(value);
  if (v < 0 || v >= qubits) fail(PyExc_ValueError, "logical qubit out of range");
  return static_cast<int>(v);
}

// ---------------------------------------------------------------------------
// Reading the circuit: natively where the text allows (search/reader.hpp),
// else with the host's reading of gate names and qubit numbers plugged into
// the same sink.

[[noreturn]] void fail_beyond() { fail(PyExc_ValueError, "a gate names a qubit beyond the circuit's qubits"); }

// The host's str.upper and int() on the text (host/text.hpp); numbers
// beyond 64 bits are out of the circuit's range either way.
struct HostText {
  PyObject* text;

  std::uint64_t packed_upper(std::size_t start, std::size_t end) const { return packed_upper_by_host(text, start, end); }

  template <typename Ch>
  bool number(const Ch*, std::size_t start, std::size_t end, long long& value) const {
    const HostInt n = int_by_host(text, start, end);
    value = n.overflow > 0 ? std::numeric_limits<long long>::max() : n.overflow < 0 ? -1 : n.value;
    return true;
  }
};

// The circuit of `qcis` on `qubits` logical qubits, read on up to `threads`
// threads where it is read natively.
search::Circuit read_circuit_text(PyObject* qcis, int qubits, int threads = 1) {
  if (!PyUnicode_Check(qcis)) fail(PyExc_TypeError, "qcis must be a str");
  if (PyUnicode_READY(qcis) < 0) throw PythonError{};
  search::Circuit circuit = search::empty_circuit(qubits);
  const search::ReadOutcome outcome =
      PyUnicode_IS_ASCII(qcis)
          ? search::read_ascii(PyUnicode_1BYTE_DATA(qcis), static_cast<std::size_t>(PyUnicode_GET_LENGTH(qcis)),
                               qubits, threads, circuit)
          : search::ReadOutcome::host;
  if (outcome == search::ReadOutcome::beyond) fail_beyond();
  if (outcome == search::ReadOutcome::read) return circuit;
  circuit = search::empty_circuit(qubits);
  const HostText host{qcis};
  search::GateSink<HostText> sink(qubits, circuit, host);
  with_text(qcis, [&](const auto* s, std::size_t n) { qcis::lex(s, 0, n, HostClasses{}, sink); });
  if (sink.outcome() == search::ReadOutcome::beyond) fail_beyond();
  circuit.link();
  return circuit;
}

// ---------------------------------------------------------------------------
// Reading ahead: the search's wrapper has the circuit read on another
// thread while the exact strategy lays it out (search::narrow).  It serves
// the search when it read the whole text natively and every gate is on the
// circuit's qubits; otherwise the search reads the text itself, errors and
// all.
constexpr const char* kAheadName = "velmora.qcompiler.mapping._search.read_ahead";

class ReadAhead {
 public:
  ReadAhead(PyObject* qcis, int threads) : text_(PyRef::borrow(qcis)) {
    if (!PyUnicode_IS_ASCII(qcis)) return;
    const Py_UCS1* text = PyUnicode_1BYTE_DATA(qcis);
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(qcis));
    try {
      search::refuse_injected(search::Fault::thread);
      worker_ = std::jthread([this, text, length, threads] {
        try {
          circuit_ = search::empty_circuit(search::kAheadQubits);
          read_ = search::read_ascii(text, length, search::kAheadQubits, threads, circuit_) == search::ReadOutcome::read;
        } catch (...) {   // out of memory: the search reads the text itself
        }
      });
    } catch (const std::exception&) {   // no thread to read on: the search reads the text itself
    }
  }

  // The circuit of `qcis` on `qubits` qubits, if the reading ahead serves.
  std::optional<search::Circuit> take(PyObject* qcis, int qubits) {
    if (worker_.joinable()) {
      GilReleased gil;
      worker_.join();
    }
    if (!read_ || qcis != text_.get() || !search::narrow(circuit_, qubits)) return std::nullopt;
    read_ = false;
    return std::move(circuit_);
  }

 private:
  PyRef text_;   // kept alive for the worker, which reads its characters
  search::Circuit circuit_;
  bool read_ = false;
  std::jthread worker_;   // last, so that it is joined first
};

// exact: None or {logical: physical qubit object}, covering every logical
// qubit once, on distinct qubits of the chip.
std::vector<int> read_exact(PyObject* exact, const ChipCore& core, int qubits) {
  if (exact == Py_None) return {};
  if (!PyDict_Check(exact)) fail(PyExc_TypeError, "the exact layout must be a dict or None");
  if (PyDict_GET_SIZE(exact) != qubits) fail(PyExc_ValueError, "the exact layout must place every logical qubit");
  std::vector<int> layout(static_cast<std::size_t>(qubits), -1);
  std::vector<char> used(static_cast<std::size_t>(core.size()), 0);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(exact, &pos, &key, &value)) {
    const int logical = read_logical(key, qubits);
    PyObject* index = PyDict_GetItemWithError(core.index.get(), value);
    if (index == nullptr) {
      check_error();
      fail(PyExc_ValueError, "the exact layout names a qubit the chip does not have");
    }
    const int p = static_cast<int>(read_int(index));
    if (used[p]) fail(PyExc_ValueError, "the exact layout places two logical qubits on one physical qubit");
    used[p] = 1;
    layout[logical] = p;
  }
  return layout;
}

// What the search's calling thread polls while the search runs: the
// interpreter's signal handlers and, when the caller gave one, its cancel
// event (any object with is_set()), each every few milliseconds.  Returns
// true to stop, with the handler's or is_set()'s exception set, if any.
class StopPoll {
 public:
  StopPoll(GilReleased& gil, PyObject* cancel) : gil_(gil), cancel_(cancel), last_(Clock::now()) {}

  static bool poll(void* self) { return static_cast<StopPoll*>(self)->stop(); }

  bool cancelled() const { return cancelled_; }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kCancelInterval{5};

  bool stop() {
    if (gil_.signals_pending()) return true;
    if (cancel_ == nullptr || Clock::now() - last_ < kCancelInterval) return false;
    last_ = Clock::now();
    GilReleased::Reacquired held;
    PyRef set = PyRef::steal(PyObject_CallMethod(cancel_, "is_set", nullptr));
    const int truth = set ? PyObject_IsTrue(set.get()) : -1;
    cancelled_ = truth > 0;
    return truth != 0;
  }

  GilReleased& gil_;
  PyObject* cancel_;
  Clock::time_point last_;
  bool cancelled_ = false;
};

// concurrent.futures.CancelledError, raised for a search its cancel event ended.
[[noreturn]] void fail_cancelled() {
  PyRef futures = own(PyImport_ImportModule("concurrent.futures"));
  PyRef type = own(PyObject_GetAttrString(futures.get(), "CancelledError"));
  PyErr_SetString(type.get(), "the search was cancelled");
  throw PythonError{};
}

// _search.read_ahead(qcis, threads) -> a capsule for search's `ahead`
PyObject* read_ahead(PyObject*, PyObject* args) {
  return guarded([&] {
    PyObject *qcis, *threads;
    if (!PyArg_ParseTuple(args, "UO:read_ahead", &qcis, &threads)) throw PythonError{};
    auto ahead = std::make_unique<ReadAhead>(qcis, read_threads(threads));
    PyRef capsule = own(PyCapsule_New(ahead.get(), kAheadName, [](PyObject* c) {
      delete static_cast<ReadAhead*>(PyCapsule_GetPointer(c, kAheadName));
    }));
    ahead.release();   // the capsule owns it now
    return capsule;
  });
}

// _search.search(chip, qcis, qubits, exact, seed, effort, threads[, ahead[, cancel]])
//   -> (layout dict or None, estimate, swaps, source)
PyObject* search(PyObject*, PyObject* args) {
  return guarded([&] {
    PyObject *chip, *qcis, *exact, *thread_count, *ahead = Py_None, *cancel = Py_None;
    int qubits;
    unsigned long long seed;
    double effort;
    if (!PyArg_ParseTuple(args, "OUiOKdO|OO:search", &chip, &qcis, &qubits, &exact, &seed, &effort, &thread_count,
                          &ahead, &cancel))
      throw PythonError{};
    if (qubits < 0) fail(PyExc_ValueError, "qubits must be >= 0");
    if (!(effort > 0.0 && effort <= kMaxEffort))
      fail(PyExc_ValueError, "effort must be > 0 and at most " + std::to_string(static_cast<int>(kMaxEffort)));
    const int threads = read_threads(thread_count);
    const ChipCore& core = core_of(chip);
    PyRef keep = PyRef::borrow(chip);   // the core lives as long as its chip

    std::optional<search::Circuit> read;
    if (ahead != Py_None) {
      auto* reading = static_cast<ReadAhead*>(PyCapsule_GetPointer(ahead, kAheadName));
      if (reading == nullptr) throw PythonError{};
      read = reading->take(qcis, qubits);
    }
    const search::Circuit circuit = read ? std::move(*read) : read_circuit_text(qcis, qubits, threads);
    const std::vector<int> exact_layout = read_exact(exact, core, qubits);

    search::SearchResult result;
    bool cancelled = false;
    {
      GilReleased gil;
      StopPoll stop(gil, cancel == Py_None ? nullptr : cancel);
      const search::SearchChip& tables = search::search_chip(core);
      search::SearchOptions options;
      options.seed = seed;
      options.effort = effort;
      options.threads = threads;
      result = search::search_layout(tables, circuit, exact_layout, options, StopPoll::poll, &stop);
      cancelled = stop.cancelled();
    }
    if (cancelled) fail_cancelled();
    if (result.interrupted) throw PythonError{};

    PyRef layout;
    if (result.physical.empty()) {
      layout = PyRef::borrow(Py_None);
    } else {
      layout = own(PyDict_New());
      for (int l = 0; l < qubits; ++l) {
        PyRef key = own(PyLong_FromLong(l));
        check(PyDict_SetItem(layout.get(), key.get(), core.objects[static_cast<std::size_t>(result.physical[l])].get()));
      }
    }
    return own(Py_BuildValue("(Odis)", layout.get(), result.estimate, result.swaps, result.source));
  });
}

// _search.estimate(chip, qcis, qubits, layout) -> (estimate, swaps)
// The sturdy estimate of one layout, as the search computes it for its
// finalists.
PyObject* estimate(PyObject*, PyObject* args) {
  return guarded([&] {
    PyObject *chip, *qcis, *placement;
    int qubits;
    if (!PyArg_ParseTuple(args, "OUiO!:estimate", &chip, &qcis, &qubits, &PyDict_Type, &placement))
      throw PythonError{};
    if (qubits < 1) fail(PyExc_ValueError, "qubits must be >= 1");
    const ChipCore& core = core_of(chip);
    PyRef keep = PyRef::borrow(chip);
    const search::Circuit circuit = read_circuit_text(qcis, qubits);
    std::vector<int> layout = read_exact(placement, core, qubits);
    search::RouteResult result;
    {
      GilReleased gil;
      const search::SearchChip& tables = search::search_chip(core);
      result = search::estimate_layout(tables, circuit, layout);
    }
    return own(Py_BuildValue("(di)", result.cost, result.swaps));
  });
}

// _search.read_circuit(qcis, qubits) -> ([(a, b, weight), ...], [measured, ...])
PyObject* read_circuit(PyObject*, PyObject* args) {
  return guarded([&] {
    PyObject* qcis;
    int qubits;
    if (!PyArg_ParseTuple(args, "Ui:read_circuit", &qcis, &qubits)) throw PythonError{};
    if (qubits < 0) fail(PyExc_ValueError, "qubits must be >= 0");
    const search::Circuit circuit = read_circuit_text(qcis, qubits);
    PyRef gates = own(PyList_New(static_cast<Py_ssize_t>(circuit.gates.size())));
    for (std::size_t i = 0; i < circuit.gates.size(); ++i) {
      PyObject* gate = Py_BuildValue("(iid)", circuit.gates[i].first, circuit.gates[i].second, circuit.weight[i]);
      if (gate == nullptr) throw PythonError{};
      PyList_SET_ITEM(gates.get(), static_cast<Py_ssize_t>(i), gate);
    }
    PyRef measured = own(PyList_New(0));
    for (int q = 0; q < qubits; ++q) {
      if (!circuit.measured[static_cast<std::size_t>(q)]) continue;
      PyRef number = own(PyLong_FromLong(q));
      check(PyList_Append(measured.get(), number.get()));
    }
    return own(Py_BuildValue("(OO)", gates.get(), measured.get()));
  });
}

PyMethodDef search_methods[] = {
    {"search", search, METH_VARARGS,
     "search(chip, qcis, qubits, exact, seed, effort, threads, ahead=None, cancel=None)\n--\n\n"
     "The layout search on a native Chip for a QCIS circuit of `qubits` logical\n"
     "qubits; exact is the exact strategy's layout or None, ahead what\n"
     "read_ahead(qcis, ...) returned or None, cancel None or an object whose\n"
     "is_set() turning true ends the search with CancelledError.  Returns\n"
     "(layout or None, estimate, swaps, source); use\n"
     "velmora.qcompiler.mapping.search."},
    {"read_ahead", read_ahead, METH_VARARGS,
     "read_ahead(qcis, threads)\n--\n\n"
     "Starts reading the circuit for a later search of the same qcis, on up\n"
     "to `threads` threads (an int >= 1) without the GIL; the search reads\n"
     "the text itself where the reading ahead does not serve it."},
    {"estimate", estimate, METH_VARARGS,
     "estimate(chip, qcis, qubits, layout)\n--\n\n"
     "The sturdy (estimate, swaps) of one layout, as the search judges its\n"
     "finalists: the estimate is the mean over several routings of -ln of the\n"
     "estimated success probability, swaps the fewest SWAPs among them."},
    {"read_circuit", read_circuit, METH_VARARGS,
     "read_circuit(qcis, qubits)\n--\n\n"
     "The circuit as the search reads it: its two-qubit gates in order as\n"
     "(a, b, weight) and its measured qubits."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef search_module = {
    PyModuleDef_HEAD_INIT,
    "velmora.qcompiler.mapping._search",
    "The native layout search (use velmora.qcompiler.mapping.search).",
    -1,
    search_methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace velmora

PyMODINIT_FUNC PyInit__search() {
  using velmora::PyRef;
  PyRef module = PyRef::steal(PyModule_Create(&velmora::search_module));
  if (!module) return nullptr;
  PyRef bound = PyRef::steal(PyFloat_FromDouble(velmora::kMaxEffort));
  if (!bound || PyModule_AddObjectRef(module.get(), "MAX_EFFORT", bound.get()) < 0) return nullptr;
  return module.release();
}
