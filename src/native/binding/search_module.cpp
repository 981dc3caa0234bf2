// The extension module velmora.qcompiler.mapping._search: the layout
// search's entry point (used by velmora.qcompiler.mapping.search).
//
// It reads its arguments into plain tables with the GIL held, then derives
// the chip's search tables and runs the whole search without it.  The chip
// is always a native `Chip`; its tables come through the `_chip` module's
// capsule, as the layout module finds them.

#include "chip/native_chip.hpp"
#include "search/search.hpp"

#include <algorithm>
#include <array>
#include <bit>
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

[[noreturn]] void fail(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PythonError{};
}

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

int read_logical(PyObject* value, int qubits) {
  const long long v = read_int(value);
  if (v < 0 || v >= qubits) fail(PyExc_ValueError, "logical qubit out of range");
  return static_cast<int>(v);
}

// ---------------------------------------------------------------------------
// Reading the circuit: its two-qubit gates in order and its measured qubits,
// as the layout module reads QCIS text (lines as str.splitlines() makes
// them, tokens as str.split() does, the gate name upper-cased, a qubit
// token "Q" followed by what int() reads).  A CZ or SWAP line is a gate on
// its first two qubit tokens, a SWAP weighing three CZs; an M line measures
// its qubits.  Gates naming a qubit twice or a negative one are left out.
//
// Text that is all ASCII with qubit numbers of plain digits (every circuit
// in practice) is read natively; anything else goes through the
// interpreter's own str and int operations.
class CircuitReader {
 public:
  explicit CircuitReader(int qubits) : qubits_(qubits) {
    circuit_.qubits = qubits;
    circuit_.measured.assign(static_cast<std::size_t>(qubits), 0);
  }

  // A long text is read in stretches of whole lines on up to `threads`
  // threads (which touch nothing of the interpreter's).
  search::Circuit read(PyObject* qcis, int threads = 1) {
    if (!PyUnicode_Check(qcis)) fail(PyExc_TypeError, "qcis must be a str");
    const Outcome outcome = PyUnicode_IS_ASCII(qcis)
                                ? read_ascii(PyUnicode_1BYTE_DATA(qcis), PyUnicode_GET_LENGTH(qcis), threads)
                                : Outcome::host;
    if (outcome == Outcome::beyond) fail_beyond();
    if (outcome == Outcome::host) {
      circuit_.gates.clear();
      circuit_.weight.clear();
      std::fill(circuit_.measured.begin(), circuit_.measured.end(), 0);
      read_host(qcis);
    }
    circuit_.link();
    return std::move(circuit_);
  }

  // How reading a stretch of ASCII text ended: read in full, at a qubit
  // number that needs the host's reading (not an optional sign and a short
  // run of ASCII digits), or at a gate on a qubit beyond the circuit's.
  enum class Outcome { read, host, beyond };

  // Reads ASCII text, touching nothing of the interpreter's, into the
  // circuit that `take` then hands out (its links made); `read` unless the
  // text needs more than the native reading.
  Outcome read_ascii_only(const Py_UCS1* text, Py_ssize_t length, int threads) {
    const Outcome outcome = read_ascii(text, length, threads);
    if (outcome == Outcome::read) circuit_.link();
    return outcome;
  }
  search::Circuit take() { return std::move(circuit_); }

 private:
  enum class Gate { other, two_qubit, measure };

  // The gate class of an upper-cased name, and a two-qubit gate's weight.
  static Gate classify(const std::string& name, double& weight) {
    if (name == "CZ" || name == "SWAP") {
      weight = name == "CZ" ? 1.0 : 3.0;
      return Gate::two_qubit;
    }
    return name == "M" ? Gate::measure : Gate::other;
  }

  // Adds a line's gate to `into`; false when it names a qubit beyond the
  // circuit's.
  bool line_done(Gate gate, double weight, const std::vector<long long>& qubits, search::Circuit& into) const {
    if (gate == Gate::measure) {
      for (long long q : qubits)
        if (q >= 0 && q < qubits_) into.measured[static_cast<std::size_t>(q)] = 1;
    } else if (gate == Gate::two_qubit && qubits.size() >= 2) {
      const long long a = qubits[0], b = qubits[1];
      if (a == b || a < 0 || b < 0) return true;
      if (a >= qubits_ || b >= qubits_) return false;
      into.gates.emplace_back(static_cast<int>(a), static_cast<int>(b));
      into.weight.push_back(weight);
    }
    return true;
  }

  [[noreturn]] static void fail_beyond() {
    fail(PyExc_ValueError, "a gate names a qubit beyond the circuit's qubits");
  }

  // White space of str.split in ASCII, and the line boundaries of
  // str.splitlines among it.
  enum Byte : unsigned char { ordinary, space, line_break };
  static constexpr std::array<Byte, 256> kBytes = [] {
    std::array<Byte, 256> bytes{};
    for (int c = 0x0a; c <= 0x0d; ++c) bytes[c] = line_break;
    for (int c = 0x1c; c <= 0x1e; ++c) bytes[c] = line_break;
    bytes['\t'] = bytes[0x1f] = bytes[' '] = space;
    return bytes;
  }();

  // The gate class of an ASCII name, as classify finds it upper-cased.
  static Gate classify_ascii(const Py_UCS1* name, std::size_t size, double& weight) {
    auto is = [](Py_UCS1 c, char upper) { return (c | 0x20) == (upper | 0x20); };
    if (size == 2 && is(name[0], 'C') && is(name[1], 'Z')) {
      weight = 1.0;
      return Gate::two_qubit;
    }
    if (size == 4 && is(name[0], 'S') && is(name[1], 'W') && is(name[2], 'A') && is(name[3], 'P')) {
      weight = 3.0;
      return Gate::two_qubit;
    }
    return size == 1 && is(name[0], 'M') ? Gate::measure : Gate::other;
  }

  // The next line boundary at or after i (n if none), eight bytes at a
  // time: the boundaries are among the control bytes, below 0x20, and the
  // lowest byte the test flags is the first of those (in ASCII text, which
  // has no byte above 0x7f to confuse it).
  static std::size_t line_end(const Py_UCS1* text, std::size_t i, std::size_t n) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, text + i, 8);
      const std::uint64_t control = (word - 0x20 * ones) & ~word & highs;
      if (control == 0) {
        i += 8;
        continue;
      }
      i += static_cast<std::size_t>(std::countr_zero(control) / 8);
      if (kBytes[text[i]] == line_break) return i;
      ++i;   // a tab or 0x1f: the line goes on
    }
    while (i < n && kBytes[text[i]] != line_break) ++i;
    return i;
  }

  // Reads the lines of text[begin .. end-1] into `into`, which has the
  // circuit's measured table.  Lines of other gates, most of a circuit, are
  // skipped to their end unread.
  Outcome read_stretch(const Py_UCS1* text, std::size_t begin, std::size_t n, search::Circuit& into) const {
    auto kind = [&](std::size_t i) { return kBytes[text[i]]; };
    std::vector<long long> qubits;
    for (std::size_t i = begin; i < n;) {
      if (kind(i) != ordinary) {
        ++i;
        continue;
      }
      const std::size_t name = i;
      while (i < n && kind(i) == ordinary) ++i;
      double weight = 0.0;
      const Gate gate = classify_ascii(text + name, i - name, weight);
      if (gate == Gate::other) {
        i = line_end(text, i, n);
        continue;
      }
      qubits.clear();
      for (;;) {
        while (i < n && kind(i) == space) ++i;
        if (i == n || kind(i) == line_break) break;
        const std::size_t token = i;
        while (i < n && kind(i) == ordinary) ++i;
        if (text[token] != 'Q') continue;
        long long value = 0;
        if (!plain_number(reinterpret_cast<const char*>(text + token + 1), i - token - 1, value)) return Outcome::host;
        qubits.push_back(value);
      }
      if (!line_done(gate, weight, qubits, into)) return Outcome::beyond;
    }
    return Outcome::read;
  }

  // Reads ASCII text into circuit_.  Stretches start after a line
  // boundary, where the whole text's reading starts a line too, and are
  // joined in order; the first stretch that ends early decides, as the
  // first such line would.
  Outcome read_ascii(const Py_UCS1* text, Py_ssize_t length, int threads) {
    constexpr std::size_t kStretch = std::size_t{1} << 19;
    const std::size_t n = static_cast<std::size_t>(length);
    const std::size_t parts = std::clamp<std::size_t>(n / kStretch, 1, static_cast<std::size_t>(std::max(threads, 1)));
    std::vector<std::size_t> starts{0};
    for (std::size_t k = 1; k < parts; ++k) {
      const std::size_t at = line_end(text, std::max(starts.back(), k * (n / parts)), n);
      if (at >= n) break;
      starts.push_back(at + 1);
    }
    starts.push_back(n);
    std::vector<search::Circuit> stretches(starts.size() - 1);
    std::vector<Outcome> outcomes(stretches.size(), Outcome::read);
    std::vector<std::exception_ptr> errors(stretches.size());   // out of memory, on a helper
    auto read_part = [&](std::size_t k) {
      try {
        stretches[k].measured.assign(static_cast<std::size_t>(qubits_), 0);
        outcomes[k] = read_stretch(text, starts[k], starts[k + 1], stretches[k]);
      } catch (...) {
        errors[k] = std::current_exception();
      }
    };
    {
      std::vector<std::jthread> helpers;
      for (std::size_t k = 1; k < stretches.size(); ++k) helpers.emplace_back(read_part, k);
      read_part(0);
    }
    for (const std::exception_ptr& error : errors)
      if (error) std::rethrow_exception(error);
    for (std::size_t k = 0; k < stretches.size(); ++k) {
      if (outcomes[k] != Outcome::read) return outcomes[k];
      search::Circuit& part = stretches[k];
      circuit_.gates.insert(circuit_.gates.end(), part.gates.begin(), part.gates.end());
      circuit_.weight.insert(circuit_.weight.end(), part.weight.begin(), part.weight.end());
      for (std::size_t q = 0; q < part.measured.size(); ++q) circuit_.measured[q] |= part.measured[q];
    }
    return Outcome::read;
  }

  static bool plain_number(const char* digits, std::size_t size, long long& value) {
    std::size_t k = 0;
    bool negative = false;
    if (k < size && (digits[k] == '+' || digits[k] == '-')) negative = digits[k++] == '-';
    if (k == size || size - k > 15) return false;
    long long v = 0;
    for (; k < size; ++k) {
      if (digits[k] < '0' || digits[k] > '9') return false;
      v = v * 10 + (digits[k] - '0');
    }
    value = negative ? -v : v;
    return true;
  }

  void read_host(PyObject* qcis) {
    PyRef lines = own(PyUnicode_Splitlines(qcis, 0));
    std::vector<long long> qubits;
    for (Py_ssize_t l = 0; l < PyList_GET_SIZE(lines.get()); ++l) {
      PyRef tokens = own(PyUnicode_Split(PyList_GET_ITEM(lines.get(), l), nullptr, -1));
      const Py_ssize_t count = PyList_GET_SIZE(tokens.get());
      if (count == 0) continue;
      PyRef upper = own(PyObject_CallMethod(PyList_GET_ITEM(tokens.get(), 0), "upper", nullptr));
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(upper.get(), &size);
      if (text == nullptr) throw PythonError{};
      double weight = 0.0;
      const Gate gate = classify(std::string(text, static_cast<std::size_t>(size)), weight);
      if (gate == Gate::other) continue;
      qubits.clear();
      for (Py_ssize_t t = 1; t < count; ++t) {
        PyObject* token = PyList_GET_ITEM(tokens.get(), t);
        if (PyUnicode_READ_CHAR(token, 0) != 'Q') continue;
        PyRef rest = own(PyUnicode_Substring(token, 1, PyUnicode_GET_LENGTH(token)));
        PyRef number = own(PyLong_FromUnicodeObject(rest.get(), 10));
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
        if (v == -1 && overflow == 0) check_error();
        // Numbers beyond 64 bits are out of the circuit's range either way.
        qubits.push_back(overflow > 0 ? std::numeric_limits<long long>::max() : overflow < 0 ? -1 : v);
      }
      if (!line_done(gate, weight, qubits, circuit_)) fail_beyond();
    }
  }

  int qubits_;
  search::Circuit circuit_;
};

// ---------------------------------------------------------------------------
// Reading ahead: the search's wrapper has the circuit read on other threads
// while the exact strategy lays it out, which decides the number of qubits.
// The reading ahead assumes kAheadQubits of them and serves the search when
// it read the whole text natively and every gate is on the circuit's
// qubits: it then holds what CircuitReader(qubits).read(qcis) would give
// (measured qubits beyond the circuit's are left out by either reading).
// Otherwise the search reads the text itself, errors and all.
constexpr int kAheadQubits = 1 << 12;
constexpr const char* kAheadName = "velmora.qcompiler.mapping._search.read_ahead";

class ReadAhead {
 public:
  ReadAhead(PyObject* qcis, int threads) : text_(PyRef::borrow(qcis)) {
    if (!PyUnicode_IS_ASCII(qcis)) return;
    const Py_UCS1* text = PyUnicode_1BYTE_DATA(qcis);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(qcis);
    worker_ = std::jthread([this, text, length, threads] {
      try {
        CircuitReader reader(kAheadQubits);
        if (reader.read_ascii_only(text, length, threads) != CircuitReader::Outcome::read) return;
        circuit_ = reader.take();
        read_ = true;
      } catch (...) {   // out of memory: the search reads the text itself
      }
    });
  }

  // The circuit of `qcis` on `qubits` qubits, if the reading ahead serves.
  std::optional<search::Circuit> take(PyObject* qcis, int qubits) {
    if (worker_.joinable()) {
      GilReleased gil;
      worker_.join();
    }
    if (!read_ || qcis != text_.get() || qubits > kAheadQubits) return std::nullopt;
    for (const auto& [a, b] : circuit_.gates)
      if (a >= qubits || b >= qubits) return std::nullopt;
    read_ = false;
    circuit_.qubits = qubits;
    circuit_.measured.resize(static_cast<std::size_t>(qubits));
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

bool poll_signals(void* gil) { return static_cast<GilReleased*>(gil)->signals_pending(); }

// _search.read_ahead(qcis, threads) -> a capsule for search's `ahead`
PyObject* read_ahead(PyObject*, PyObject* args) {
  return guarded([&] {
    PyObject *qcis, *threads;
    if (!PyArg_ParseTuple(args, "UO:read_ahead", &qcis, &threads)) throw PythonError{};
    // A thread count the search refuses is the search's to report, after
    // the exact strategy has run: the reading ahead then uses one thread.
    int overflow = 0;
    const long wanted = PyLong_Check(threads) ? PyLong_AsLongAndOverflow(threads, &overflow) : 1;
    if (wanted == -1) check_error();
    const int readers = overflow > 0 ? std::numeric_limits<int>::max()
                                     : static_cast<int>(std::clamp<long>(wanted, 1, std::numeric_limits<int>::max()));
    auto ahead = std::make_unique<ReadAhead>(qcis, readers);
    PyRef capsule = own(PyCapsule_New(ahead.get(), kAheadName, [](PyObject* c) {
      delete static_cast<ReadAhead*>(PyCapsule_GetPointer(c, kAheadName));
    }));
    ahead.release();   // the capsule owns it now
    return capsule;
  });
}

// _search.search(chip, qcis, qubits, exact, seed, effort, threads[, ahead])
//   -> (layout dict or None, estimate, swaps, source)
PyObject* search(PyObject*, PyObject* args) {
  return guarded([&] {
    PyObject *chip, *qcis, *exact, *ahead = Py_None;
    int qubits, threads;
    unsigned long long seed;
    double effort;
    if (!PyArg_ParseTuple(args, "OUiOKdi|O:search", &chip, &qcis, &qubits, &exact, &seed, &effort, &threads, &ahead))
      throw PythonError{};
    if (qubits < 0) fail(PyExc_ValueError, "qubits must be >= 0");
    if (!(effort > 0.0 && effort <= 1000.0)) fail(PyExc_ValueError, "effort must be > 0 and at most 1000");
    if (threads < 1) fail(PyExc_ValueError, "threads must be >= 1");
    const ChipCore& core = core_of(chip);
    PyRef keep = PyRef::borrow(chip);   // the core lives as long as its chip

    std::optional<search::Circuit> read;
    if (ahead != Py_None) {
      auto* reading = static_cast<ReadAhead*>(PyCapsule_GetPointer(ahead, kAheadName));
      if (reading == nullptr) throw PythonError{};
      read = reading->take(qcis, qubits);
    }
    const search::Circuit circuit = read ? std::move(*read) : CircuitReader(qubits).read(qcis, threads);
    const std::vector<int> exact_layout = read_exact(exact, core, qubits);

    search::SearchResult result;
    {
      GilReleased gil;
      const search::SearchChip& tables = search::search_chip(core);
      search::SearchOptions options;
      options.seed = seed;
      options.effort = effort;
      options.threads = threads;
      result = search::search_layout(tables, circuit, exact_layout, options, poll_signals, &gil);
    }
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
    const search::Circuit circuit = CircuitReader(qubits).read(qcis);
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
    const search::Circuit circuit = CircuitReader(qubits).read(qcis);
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
     "search(chip, qcis, qubits, exact, seed, effort, threads, ahead=None)\n--\n\n"
     "The layout search on a native Chip for a QCIS circuit of `qubits` logical\n"
     "qubits; exact is the exact strategy's layout or None, ahead what\n"
     "read_ahead(qcis, ...) returned or None.  Returns (layout or None,\n"
     "estimate, swaps, source); use velmora.qcompiler.mapping.search."},
    {"read_ahead", read_ahead, METH_VARARGS,
     "read_ahead(qcis, threads)\n--\n\n"
     "Starts reading the circuit for a later search of the same qcis, on up\n"
     "to `threads` threads (one if that is not a positive int) without the\n"
     "GIL; the search reads the text itself where the reading ahead does not\n"
     "serve it."},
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

PyMODINIT_FUNC PyInit__search() { return PyModule_Create(&velmora::search_module); }
