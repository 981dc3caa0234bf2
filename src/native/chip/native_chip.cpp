#include "chip/native_chip.hpp"

#include "chip/choices.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmora {

namespace {

// Neighbours are listed in coupler order, which later fixes the order of searches: couplers (0,1),
// (2,0) give 0: [1,2], 1: [0], 2: [0]. Coupler ends must already be indices below the number of
// ids.
std::vector<std::vector<int>> derive_adjacency(const ChipParts& parts) {
  std::vector<std::vector<int>> adjacency(parts.ids.size());
  for (const auto& [a, b] : parts.couplers) {
    adjacency[static_cast<std::size_t>(a)].push_back(b);
    adjacency[static_cast<std::size_t>(b)].push_back(a);
  }
  return adjacency;
}

// True when the given distances are the hop counts, compared a row at a
// time so that no second n * n table is made.
bool same_as_hops(const std::vector<double>& given, const CoreTables& core) {
  const std::size_t n = core.ids.size();
  std::vector<Hop> row(n);
  std::vector<int> queue;
  for (std::size_t p = 0; p < n; ++p) {
    hop_row(static_cast<int>(p), core.first, core.flat, row.data(), queue);
    for (std::size_t q = 0; q < n; ++q) {
      const double hops = row[q] == kUnreachable ? kInfinity : static_cast<double>(row[q]);
      if (!(given[p * n + q] == hops)) return false;
    }
  }
  return true;
}

// The flat neighbour lists, the coupler look-up, each neighbour's coupler,
// and the components, numbered in the order of their first qubit.
// A component too large for the 16-bit hop counts is refused.
void derive_neighbour_tables(CoreTables& core) {
  const std::size_t n = core.ids.size();
  core.first.assign(n + 1, 0);
  for (std::size_t q = 0; q < n; ++q) {
    core.flat.insert(core.flat.end(), core.adjacency[q].begin(), core.adjacency[q].end());
    core.first[q + 1] = core.flat.size();
    core.max_degree = std::max(core.max_degree, core.adjacency[q].size());
  }
  core.couplers_by_pair = CouplerIndex(core.couplers);
  core.flat_coupler.reserve(core.flat.size());
  for (std::size_t q = 0; q < n; ++q)
    for (std::size_t i = core.first[q]; i < core.first[q + 1]; ++i)
      core.flat_coupler.push_back(core.coupler(static_cast<int>(q), core.flat[i]));

  core.component.assign(n, -1);
  std::vector<int> queue;
  for (int root = 0, label = 0; root < static_cast<int>(n); ++root) {
    if (core.component[static_cast<std::size_t>(root)] >= 0) continue;
    queue.assign(1, root);
    core.component[static_cast<std::size_t>(root)] = label;
    for (std::size_t head = 0; head < queue.size(); ++head)
      for (std::size_t i = core.first[queue[head]]; i < core.first[queue[head] + 1]; ++i)
        if (core.component[core.flat[i]] < 0) {
          core.component[core.flat[i]] = label;
          queue.push_back(core.flat[i]);
        }
    if (queue.size() > kMaxComponent) {
      PyErr_Format(PyExc_ValueError, "a chip's connected part holds at most %zu qubits, not %zu", kMaxComponent,
                   queue.size());
      throw PythonError{};
    }
    ++label;
  }
  core.hops = HopRows(n);
}

// Rows for walks of up to 16 qubits: past the exhaustive path lengths in
// use; longer paths bound the rest of the walk by the highest scores.
constexpr std::size_t kWalkRows = 16;

void derive_walk_bounds(ChipCore& core) {
  const std::size_t n = core.ids.size();
  core.walk_rows = std::min(kWalkRows, n);
  // A qubit without neighbours keeps minus infinity in every row, as no walk leaves it.
  core.walk_best.assign(core.walk_rows * n, -kInfinity);
  for (std::size_t r = 1; r <= core.walk_rows; ++r) {
    double* row = core.walk_best.data() + (r - 1) * n;
    // Each row builds on the finished row for walks one step shorter, so rows must be filled in
    // increasing r.
    const double* shorter = r > 1 ? row - n : nullptr;
    for (std::size_t q = 0; q < n; ++q) {
      for (int nb : core.adjacency[q]) {
        const auto at = static_cast<std::size_t>(nb);
        const double walk = shorter ? core.scores[at] + shorter[at] : core.scores[at];
        row[q] = std::max(row[q], walk);
      }
    }
  }
}

void derive_search_tables(ChipCore& core) {
  for (double v : core.scores)
    core.largest_score = std::isfinite(v) ? std::max(core.largest_score, std::fabs(v)) : kInfinity;
  derive_walk_bounds(core);
}

[[noreturn]] void raise_not_coupled(PyObject* p, PyObject* q) {
  PyRef message = own(PyUnicode_FromFormat("qubits %R and %R share no coupler", p, q));
  PyErr_SetObject(PyExc_KeyError, message.get());
  throw PythonError{};
}

}  // namespace

double default_score(const ChipCore& core, int q) {
  const auto i = static_cast<std::size_t>(q);
  const double readout = std::isnan(core.readout[i]) ? 0.0 : core.readout[i];
  const double single = std::isnan(core.single[i]) ? 0.0 : core.single[i];
  double mean = 1.0;
  const auto& nbs = core.adjacency[i];
  if (!nbs.empty()) {
    double sum = 0.0;
    for (int nb : nbs) sum += 1.0 - core.cz[static_cast<std::size_t>(core.coupler(q, nb))];
    mean = sum / static_cast<double>(nbs.size());
  }
  return (1.0 - readout) * (1.0 - single) * mean;
}

ChipCore build_core(ChipParts parts) {
  ChipCore core;
  const std::size_t n = parts.ids.size();
  std::vector<std::vector<int>> derived = derive_adjacency(parts);
  if (parts.adjacency.empty()) {
    core.adjacency = std::move(derived);
  } else {
    core.derived_adjacency = parts.adjacency == derived;
    core.adjacency = std::move(parts.adjacency);
  }
  core.ids = std::move(parts.ids);
  core.couplers = std::move(parts.couplers);
  core.cz = std::move(parts.cz);
  core.readout = std::move(parts.readout);
  core.single = std::move(parts.single);
  core.scores = std::move(parts.scores);
  derive_neighbour_tables(core);
  // Given distances that are the hop counts are answered from the hop rows.
  if (!parts.distances.empty() && !same_as_hops(parts.distances, core)) {
    core.hop_distances = false;
    core.distances = std::move(parts.distances);
  }
  for (std::size_t q = 0; q < n; ++q)
    if (std::isnan(core.scores[q])) core.scores[q] = default_score(core, static_cast<int>(q));
  derive_search_tables(core);

  core.index = own(PyDict_New());
  core.objects.reserve(n);
  for (std::size_t q = 0; q < n; ++q) {
    PyRef id = own(PyLong_FromLongLong(core.ids[q]));
    PyRef at = own(PyLong_FromSsize_t(static_cast<Py_ssize_t>(q)));
    check(PyDict_SetItem(core.index.get(), id.get(), at.get()));
    core.objects.push_back(std::move(id));
  }

  // The choices every layout of a circuit of that kind would make, made here
  // once over the access those layouts use.  Scores are never NaN, so the
  // plain stable order is the host's sorted() order.
  NativeChip tables(nullptr, core);
  core.best_coupler = best_coupler(tables);
  core.ranked = ranked_qubits(tables, n, ordered_descending);
  return core;
}

void raise_unknown_qubit(PyObject* qubit) {
  PyRef message = own(PyUnicode_FromFormat("qubit %R is not on the chip", qubit));
  PyErr_SetObject(PyExc_KeyError, message.get());
  throw PythonError{};
}

// ---------------------------------------------------------------------------
// NativeChip

void NativeChip::require(Qubit q) const {
  // Keeps foreign indices, which lie past the end of the tables, from being used to read them; the
  // message shows the object interned under that index.
  if (!known(q)) raise_unknown_qubit(qubit(q));
}

void NativeChip::nodes(std::vector<Qubit>& out) {
  out.resize(static_cast<std::size_t>(core_.size()));
  for (Qubit q = 0; q < core_.size(); ++q) out[static_cast<std::size_t>(q)] = q;
}

void NativeChip::neighbors(Qubit q, std::vector<Qubit>& out) {
  require(q);
  out = core_.adjacency[static_cast<std::size_t>(q)];
}

void NativeChip::edges(const std::function<void(Qubit, Qubit)>& visit) {
  // Stored order and orientation are kept, so between equal scores best_coupler picks the earlier
  // coupler.
  for (const auto& [a, b] : core_.couplers) visit(a, b);
}

double NativeChip::qubit_score(Qubit q) {
  require(q);
  return core_.scores[static_cast<std::size_t>(q)];
}

bool NativeChip::coupling(Qubit p, Qubit q) {
  require(p);
  require(q);
  return core_.coupler(p, q) >= 0;
}

double NativeChip::cz_error(Qubit p, Qubit q) {
  require(p);
  require(q);
  const int c = core_.coupler(p, q);
  // Must precede the read below, where -1 would become a huge index.
  if (c < 0) raise_not_coupled(qubit(p), qubit(q));
  return core_.cz[static_cast<std::size_t>(c)];
}

double NativeChip::distance(Qubit p, Qubit q) {
  require(p);
  require(q);
  return core_.distance(p, q);
}

// The error tables are mappings: a qubit they lack, the chip's own or not,
// gets the fallback, as `mapping.get(q, fallback)` does.
double NativeChip::readout_err(Qubit q, long fallback) {
  // A gap in the table and a foreign index both end up as NaN, so one test covers them; with
  // fallback 10 either gives 10.0.
  const double v = known(q) ? core_.readout[static_cast<std::size_t>(q)] : kNoValue;
  return std::isnan(v) ? static_cast<double>(fallback) : v;
}

double NativeChip::single_err(Qubit q, long fallback) {
  const double v = known(q) ? core_.single[static_cast<std::size_t>(q)] : kNoValue;
  return std::isnan(v) ? static_cast<double>(fallback) : v;
}

Qubit NativeChip::intern(PyObject* qubit) {
  // Python equality and hashing decide, as for any chip description: 3,
  // 3.0 and an int subclass equal to 3 are all qubit 3.
  PyObject* found = PyDict_GetItemWithError(core_.index.get(), qubit);
  if (found != nullptr) return static_cast<Qubit>(PyLong_AsLong(found));
  // A null result means either absent or a failed hash or comparison; only the first may go on.
  check_error();
  if (!foreign_index_) foreign_index_ = own(PyDict_New());
  found = PyDict_GetItemWithError(foreign_index_.get(), qubit);
  if (found != nullptr) return static_cast<Qubit>(PyLong_AsLong(found));
  check_error();
  // Foreign indices continue after the chip's own: with 5 qubits, the first foreign object gets 5
  // and the next 6.
  const long next = static_cast<long>(count());
  PyRef key = PyRef::borrow(qubit);
  PyRef value = own(PyLong_FromLong(next));
  // Entered in the dictionary before the vector, so a failed insertion throws without using up an
  // index.
  check(PyDict_SetItem(foreign_index_.get(), key.get(), value.get()));
  foreign_.push_back(std::move(key));
  return static_cast<Qubit>(next);
}

PyObject* NativeChip::qubit(Qubit q) const {
  if (known(q)) return core_.objects[static_cast<std::size_t>(q)].get();
  // The index must come from intern on this same object, as foreign numbering differs between
  // access objects.
  return foreign_[static_cast<std::size_t>(q - core_.size())].get();
}

bool NativeChip::greater(Qubit a, Qubit b) {
  // The chip's own ids compare as plain integers; a foreign object on either side needs Python's
  // comparison, which may run code or raise.
  if (known(a) && known(b))
    return core_.ids[static_cast<std::size_t>(a)] > core_.ids[static_cast<std::size_t>(b)];
  PyRef left = PyRef::borrow(qubit(a));
  PyRef right = PyRef::borrow(qubit(b));
  return check(PyObject_RichCompareBool(left.get(), right.get(), Py_GT)) == 1;
}

// ---------------------------------------------------------------------------

const ChipApi* loaded_chip_api() {
  // The interpreter's own module table: plain dictionary look-ups with
  // string keys, which run no Python code.
  PyObject* module_key = name_of(kChipModuleName);
  PyObject* capsule_key = name_of("_C_API");
  PyObject* modules = PyImport_GetModuleDict();
  if (modules == nullptr || !PyDict_Check(modules)) return nullptr;
  PyObject* module = PyDict_GetItem(modules, module_key);
  // The module is not imported here; when it is absent, make_chip falls back to the general Python
  // path.
  if (module == nullptr || !PyModule_Check(module)) return nullptr;
  PyObject* capsule = PyDict_GetItem(PyModule_GetDict(module), capsule_key);
  // Checks the capsule's name without setting an exception, so a mismatch is a quiet null.
  if (capsule == nullptr || !PyCapsule_IsValid(capsule, kChipCapsuleName)) return nullptr;
  const auto* api = static_cast<const ChipApi*>(PyCapsule_GetPointer(capsule, kChipCapsuleName));
  // A different version may lay out the structure differently, so nothing else in it is read
  // before this test.
  if (api == nullptr || api->version != kChipApiVersion) return nullptr;
  return api;
}

}  // namespace velmora
