// Assignment and scoring: the layout score, the BFS assignment of logical
// qubits onto a region, and the scoring of a region by its better assignment.
//
// The algorithms run on dense qubit indices, each written once over a chip
// access policy: the observed chip, whose every member call is a Python
// call made in the order the algorithm makes it, or a native chip's tables,
// which nothing can observe, so that whatever does not change between
// trials is worked out once.  Besides the chip calls, two things tie the
// algorithms to the interpreter: the partner sets and the region's qubit
// set are iterated in the host's set order, read from the set model or from
// real sets; and arguments handed in from Python are read by the host's
// protocols at the moment the algorithm reads them, so that an error in
// them surfaces between the same chip calls.

#include "stages/assign.hpp"

#include "stages/circuit.hpp"
#include "host/hostset.hpp"
#include "host/numbers.hpp"
#include "chip/native_chip.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

namespace velmora {
namespace {

// The score weights.  A gate on a coupler is worth one over the coupler's
// CZ error plus a floor, which keeps the divisor positive for a perfect
// coupler; the same ratio, with a qubit's score over the CZ error, ranks
// the places for a partner in the BFS assignment.
constexpr double kCzErrorFloor = 0.01;
// The penalty per gate and unit of distance of an interacting pair whose
// qubits are not coupled.
constexpr double kDistancePenalty = 0.15;
// The weight of the placed qubits' summed qubit_score in a BFS trial's
// total, and in the score of a region under either assignment.
constexpr double kTrialQubitWeight = 0.001;
constexpr double kRegionQubitWeight = 0.01;
// The BFS trials start from this many logical qubits of most partners.
constexpr std::size_t kTrialStarts = 3;

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
constexpr const char* kCountWhat = "the interaction counter";

// The host's ValueError for the maximum of nothing, in its own words
// (which changed in Python 3.12): raised by calling max() on ().
[[noreturn]] void raise_empty_max() {
  PyRef builtins = own(PyImport_ImportModule("builtins"));
  PyRef max = own(PyObject_GetAttrString(builtins.get(), "max"));
  PyRef empty = own(PyTuple_New(0));
  own(PyObject_CallOneArg(max.get(), empty.get()));
  PyErr_SetString(PyExc_ValueError, "max() arg is an empty sequence");
  throw PythonError{};
}

[[noreturn]] void raise_zero_division() {
  GilReleased::Reacquired gil;
  PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
  throw PythonError{};
}

// a / b for doubles, refusing a zero divisor as float division does.
double divide(double a, double b) {
  if (b == 0.0) raise_zero_division();
  return a / b;
}

// ---------------------------------------------------------------------------
// The score formulas, on any chip access: `Chip` itself, or a policy of the
// BFS assignment below, with qubit_score, coupling, cz_error and distance.

// The contribution of one interacting pair placed on pa, pb: coupling, then
// either the CZ error or the distance.  `count` is read only when the
// arithmetic needs it, after both chip calls, as the expression evaluates.
template <class Access, class Count>
void add_pair(Access& chip, Qubit pa, Qubit pb, Count&& count, double& edge_score) {
  if (chip.coupling(pa, pb)) {
    const double divisor = chip.cz_error(pa, pb) + kCzErrorFloor;
    edge_score += divide(count(), divisor);
  } else {
    const double d = chip.distance(pa, pb);
    edge_score -= (count() * d) * kDistancePenalty;
  }
}

// How well `to` takes a partner of the logical qubit on `from`: its score
// over the coupler's CZ error, asking for the score first.
template <class Access>
double placement_score(Access& chip, Qubit from, Qubit to) {
  const double score = chip.qubit_score(to);
  return divide(score, chip.cz_error(from, to) + kCzErrorFloor);
}

// The layout score of pairs[0 .. end) on a dense placement logical ->
// physical (`at`) that places each of them, pair by pair in the counter's
// order.
template <class Access>
double placed_pairs_score(Access& chip, const std::vector<Qubit>& at,
                          const std::vector<Interaction>& pairs, std::size_t end) {
  double edge_score = 0.0;
  for (std::size_t k = 0; k < end; ++k) {
    const Interaction& p = pairs[k];
    const Qubit pa = at[static_cast<std::size_t>(p.qa)];
    const Qubit pb = at[static_cast<std::size_t>(p.qb)];
    add_pair(chip, pa, pb, [&] { return p.cnt; }, edge_score);
  }
  return edge_score;
}

// The first of `pairs` with a logical qubit that `placed` refuses (qa
// asked first, as the layout is looked up), with that qubit; pairs.size()
// when there is none.
struct Unplaced {
  std::size_t pair;
  Logical qubit;
};

template <class Placed>
Unplaced first_unplaced(const std::vector<Interaction>& pairs, Placed&& placed) {
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    if (!placed(pairs[k].qa)) return {k, pairs[k].qa};
    if (!placed(pairs[k].qb)) return {k, pairs[k].qb};
  }
  return {pairs.size(), 0};
}

// The layout score of the counter's pairs on a dense placement
// logical -> physical (`at`, -1: no place).  At the first logical qubit
// without a place the look-up fails, after the pairs before it are scored.
template <class Access>
double dense_layout_score(Access& chip, const std::vector<Qubit>& at,
                          const std::vector<Interaction>& pairs) {
  const auto size = static_cast<Logical>(at.size());
  const Unplaced unplaced = first_unplaced(pairs, [&](Logical q) {
    return q >= 0 && q < size && at[static_cast<std::size_t>(q)] >= 0;
  });
  const double score = placed_pairs_score(chip, at, pairs, unplaced.pair);
  if (unplaced.pair < pairs.size()) raise_key_error(unplaced.qubit);
  return score;
}

// ---------------------------------------------------------------------------
// Layout evaluation on the three kinds of input.

// On a native layout.
double eval_native_layout(Chip& chip, const Layout& layout, const Interactions& inter) {
  Logical size = 0;
  for (Logical q : layout.logical) size = std::max(size, q + 1);
  const std::vector<Qubit> at = dense_layout(layout, static_cast<std::size_t>(size));
  return dense_layout_score(chip, at, inter.pairs);
}

// The physical qubit of `q` under a layout held as a Python mapping, by
// subscription.
Qubit subscript(Chip& chip, PyObject* mapping, PyObject* key) {
  PyRef phys = own(PyObject_GetItem(mapping, key));
  return chip.intern(phys.get());
}

Qubit subscript(Chip& chip, PyObject* mapping, Logical q) {
  PyRef key = own(PyLong_FromLongLong(q));
  return subscript(chip, mapping, key.get());
}

// Native pairs on a layout that came from Python code: looked up lazily,
// pair by pair, as `layout[qa]` and `layout[qb]`.
double eval_mapping_layout(Chip& chip, PyObject* mapping, const Interactions& inter) {
  double edge_score = 0.0;
  for (const Interaction& p : inter.pairs) {
    const Qubit pa = subscript(chip, mapping, p.qa);
    const Qubit pb = subscript(chip, mapping, p.qb);
    add_pair(chip, pa, pb, [&] { return p.cnt; }, edge_score);
  }
  return edge_score;
}

// Everything read from Python objects, entry by entry of `items()`.
double eval_python(const ModuleNamespace& ns, Chip& chip, PyObject* mapping, PyObject* counter) {
  PyRef items = own(PyObject_CallMethodNoArgs(counter, ns.names().items));
  PyRef it = own(PyObject_GetIter(items.get()));
  double edge_score = 0.0;
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    Two entry = unpack_two(item.get());
    Two key = unpack_two(entry.first.get());
    PyRef pa_obj = own(PyObject_GetItem(mapping, key.first.get()));
    PyRef pb_obj = own(PyObject_GetItem(mapping, key.second.get()));
    const Qubit pa = chip.intern(pa_obj.get());
    const Qubit pb = chip.intern(pb_obj.get());
    add_pair(chip, pa, pb, [&] { return as_double(entry.second.get(), kCountWhat); },
             edge_score);
  }
  check_error();
  return edge_score;
}

double eval_layout_natively(Chip& chip, Layout& layout, const Interactions& inter) {
  if (layout.native) return eval_native_layout(chip, layout, inter);
  return eval_mapping_layout(chip, layout.object.get(), inter);
}

// The counter a function reads: the driver's native pairs, or (`python`) the
// object a Python caller passed, read by the host's protocol at the point of
// use.
struct Counts {
  const Interactions& inter;
  bool python;
};

// A score as a rebound function returned it: kept as the object, and as a
// double when it is a float.  The region scoring and the BFS trials add and
// compare anything else as the host does.
Scored scored_result(PyRef result) {
  Scored s;
  s.found = true;
  if (PyFloat_CheckExact(result.get())) s.score = PyFloat_AS_DOUBLE(result.get());
  s.score_object = std::move(result);
  return s;
}

// The (score, layout) pair a rebound _bfs_layout or _score_subgraph
// returned, unpacked as `score, layout = ...`: the score kept as
// scored_result keeps it, the layout as its object (None: not found).
Scored scored_pair(PyRef result) {
  Two pair = unpack_two(result.get());
  Scored s = scored_result(std::move(pair.first));
  s.found = pair.second.get() != Py_None;
  s.layout.object = std::move(pair.second);
  return s;
}

// The score as a number of the host's arithmetic.
Num score_number(const Scored& s) {
  return s.score_object ? Num::of(s.score_object) : Num::real(s.score);
}

// The best of a run's totals as the host holds it: a float as a double,
// anything else as its object.
void keep_score(Scored& s, Num total) {
  if (total.is_float()) s.score = total.v;
  else s.score_object = std::move(total.o);
}

// _eval_layout through the namespace.  When the call handed the layout to
// Python code, the layout is marked as no longer native: that code may have
// changed the dictionary, which later readers then read by subscription.
Scored eval_through_namespace(const ModuleNamespace& ns, Chip& chip, Layout& layout, const Counts& counts) {
  if (PyRef fn = ns.rebound(Fn::eval_layout)) {
    PyObject* args[] = {chip.object(), layout_object(chip, layout), counts.inter.counter()};
    Scored s = scored_result(ModuleNamespace::call(fn.get(), args));
    layout.native = false;
    return s;
  }
  Scored s;
  s.found = true;
  if (counts.python)
    s.score = eval_python(ns, chip, layout_object(chip, layout), counts.inter.counter());
  else
    s.score = eval_layout_natively(chip, layout, counts.inter);
  return s;
}

// ---------------------------------------------------------------------------
// Reading the region and the partner sets.

// The region's qubits as `for p in subgraph` yields them.
void subgraph_items(Chip& chip, const Subgraph& sub, std::vector<Qubit>& out) {
  out.clear();
  if (!sub.object) {
    out = sub.qubits;
    return;
  }
  PyObject* obj = sub.object.get();
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
      PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(obj, i));
      out.push_back(chip.intern(item.get()));
    }
    return;
  }
  PyRef it = own(PyObject_GetIter(obj));
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) out.push_back(chip.intern(item.get()));
  check_error();
}

// len(subgraph).
Logical subgraph_length(const Subgraph& sub) {
  if (!sub.object) return static_cast<Logical>(sub.qubits.size());
  const Py_ssize_t n = PyObject_Length(sub.object.get());
  if (n < 0) throw PythonError{};
  return static_cast<Logical>(n);
}

// subgraph[i].
Qubit subgraph_at(Chip& chip, const Subgraph& sub, Logical i) {
  if (!sub.object) return sub.qubits[static_cast<std::size_t>(i)];
  return subscript(chip, sub.object.get(), i);
}

// subgraph[:n], iterated.
void subgraph_prefix(Chip& chip, const Subgraph& sub, Logical n, std::vector<Qubit>& out) {
  if (!sub.object) {
    out.assign(sub.qubits.begin(), sub.qubits.begin() + static_cast<std::ptrdiff_t>(n));
    return;
  }
  PyRef stop = own(PyLong_FromLongLong(n));
  PyRef slice = own(PySlice_New(nullptr, stop.get(), nullptr));
  PyRef part = own(PyObject_GetItem(sub.object.get(), slice.get()));
  Subgraph prefix;
  prefix.object = std::move(part);
  subgraph_items(chip, prefix, out);
}

// The keys of the counter as `for key in interactions` takes them apart,
// each logical qubit checked against the partner table's range 0 .. n-1 (qa,
// then qb, as `log_adj[qa]` and `log_adj[qb]` look them up).
struct Keys {
  Interactions read;                                // filled when read from Python
  const std::vector<Interaction>* native = nullptr;  // else the native pairs

  const std::vector<Interaction>& pairs() const { return native ? *native : read.pairs; }
};

Keys partner_keys(const ModuleNamespace& ns, const Counts& counts, Logical n) {
  Keys keys;
  if (counts.python) {
    keys.read = read_counter_keys(ns, counts.inter.counter(), n);
    return keys;
  }
  for (const Interaction& p : counts.inter.pairs) {
    if (p.qa < 0 || p.qa >= n) raise_key_error(p.qa);
    if (p.qb < 0 || p.qb >= n) raise_key_error(p.qb);
  }
  keys.native = &counts.inter.pairs;
  return keys;
}

// Distinct partners of each logical qubit 0 .. n-1, in order of first
// insertion (a set of one is its own order).
std::vector<std::vector<Logical>> partners_by_insertion(const std::vector<Interaction>& pairs,
                                                        Logical n) {
  std::vector<std::vector<Logical>> adj(static_cast<std::size_t>(n));
  auto add = [&](Logical q, Logical partner) {
    std::vector<Logical>& set = adj[static_cast<std::size_t>(q)];
    if (std::find(set.begin(), set.end(), partner) == set.end()) set.push_back(partner);
  };
  for (const Interaction& p : pairs) {
    add(p.qa, p.qb);
    add(p.qb, p.qa);
  }
  return adj;
}

// set(subgraph), in the host's iteration order, from a real set.
std::vector<Qubit> physical_set_order(Chip& chip, const Subgraph& sub) {
  std::optional<HostSet> set;
  if (sub.object) {
    set.emplace(sub.object.get());
  } else {
    set.emplace();
    for (Qubit q : sub.qubits) set->add(chip.qubit(q));
  }
  std::vector<Qubit> order;
  set->each([&](PyObject* item) { order.push_back(chip.intern(item)); });
  return order;
}

// How the BFS assignment's set orders are read where the set model does not
// give them.  `HostSets`, with the GIL held, reads them from real sets;
// `ModelSets`, for a native chip's tables and without the interpreter, has
// nothing but the model, and gives no order where it does not apply.  Each
// has:
//   ids(qubits)          the values of the region's qubits, if the model
//                        may take them (exact ints);
//   partners(set)        a partner set's order;
//   region(sub, ids)     set(region)'s order (`ids` null when there are
//                        none).
class HostSets {
 public:
  explicit HostSets(Chip& chip) : chip_(chip) {}

  std::optional<std::vector<long long>> ids(const std::vector<Qubit>& qubits) const {
    std::vector<long long> values;
    values.reserve(qubits.size());
    for (Qubit q : qubits) {
      PyObject* object = chip_.qubit(q);
      if (!PyLong_CheckExact(object)) return std::nullopt;
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(object, &overflow);
      if (overflow != 0) return std::nullopt;
      values.push_back(v);
    }
    return values;
  }

  static std::optional<std::vector<Logical>> partners(const std::vector<Logical>& partners) {
    HostSet set;
    for (Logical q : partners) set.add(q);
    return set.ints<Logical>();
  }

  // A set of exact ints orders by nothing but the values added and the
  // order of adding them (an int hashes by its value and compares without
  // running code): the order read from a real set is kept by those values,
  // for the later regions of the same call that were grown alike.
  std::optional<std::vector<Qubit>> region(const Subgraph& sub, const std::vector<long long>* ids) {
    if (ids == nullptr) return physical_set_order(chip_, sub);
    std::vector<Qubit> order;
    if (auto found = kept_.find(*ids); found != kept_.end()) {
      for (std::size_t at : found->second) order.push_back(sub.qubits[at]);
      return order;
    }
    order = physical_set_order(chip_, sub);
    if (order.size() != sub.qubits.size()) return order;  // repeated qubits: not kept
    std::vector<std::size_t> positions;
    for (Qubit q : order)
      positions.push_back(static_cast<std::size_t>(
          std::find(sub.qubits.begin(), sub.qubits.end(), q) - sub.qubits.begin()));
    kept_.emplace(*ids, std::move(positions));
    return order;
  }

 private:
  Chip& chip_;
  std::map<std::vector<long long>, std::vector<std::size_t>> kept_;
};

class ModelSets {
 public:
  explicit ModelSets(const Chip& chip) : chip_(chip) {}

  // The ids of the native tables, when they answer for every qubit.
  std::optional<std::vector<long long>> ids(const std::vector<Qubit>& qubits) const {
    const ChipCore* core = chip_.tables_for(qubits);
    if (core == nullptr) return std::nullopt;
    std::vector<long long> values;
    values.reserve(qubits.size());
    for (Qubit q : qubits) values.push_back(core->ids[static_cast<std::size_t>(q)]);
    return values;
  }

  static std::optional<std::vector<Logical>> partners(const std::vector<Logical>&) {
    return std::nullopt;
  }

  static std::optional<std::vector<Qubit>> region(const Subgraph&, const std::vector<long long>*) {
    return std::nullopt;
  }

 private:
  const Chip& chip_;
};

// The partner sets of the logical qubits 0 .. n-1 (every pair in range), in
// host order; none when `sets` has none.
template <class Sets>
std::optional<std::vector<std::vector<Logical>>> partner_set_orders(
    Sets& sets, const std::vector<Interaction>& pairs, Logical n) {
  std::vector<std::vector<Logical>> adj = partners_by_insertion(pairs, n);
  for (std::vector<Logical>& partners : adj) {
    if (partners.size() < 2) continue;
    std::optional<std::vector<Logical>> ordered = IntSetOrder::arrange(partners, partners);
    if (!ordered) ordered = sets.partners(partners);
    if (!ordered) return std::nullopt;
    partners = std::move(*ordered);
  }
  return adj;
}

// set(subgraph), in host order; none when `sets` has none.  A region
// object is always read as a real set, as iterating it may run code.
template <class Sets>
std::optional<std::vector<Qubit>> region_set_order(Sets& sets, const Subgraph& sub) {
  std::optional<std::vector<long long>> ids;
  if (!sub.object) ids = sets.ids(sub.qubits);
  if (ids) {
    if (std::optional<std::vector<Qubit>> ordered = IntSetOrder::arrange(sub.qubits, *ids))
      return ordered;
  }
  return sets.region(sub, ids ? &*ids : nullptr);
}

// `from collections import deque`, as the BFS assignment runs it first.
// Returns whether importing it again right away would do nothing: the
// module is a plain one, found the direct way, with deque in its dictionary.
bool import_deque(const ModuleNamespace& ns) {
  PyObject* name = name_of("deque");
  bool repeats = false;
  PyRef collections = ns.import_module(ns.names().collections, &repeats);
  PyRef deque = PyRef::steal(PyObject_GetAttr(collections.get(), name));
  if (!deque) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError, "cannot import name 'deque' from 'collections'");
    throw PythonError{};
  }
  return repeats && PyDict_GetItemWithError(PyModule_GetDict(collections.get()), name) != nullptr;
}

// A flag per qubit index that grows with the chip's interned qubits.
class QubitFlags {
 public:
  bool test(Qubit q) const {
    return static_cast<std::size_t>(q) < flags_.size() && flags_[static_cast<std::size_t>(q)];
  }
  void set(Qubit q) {
    if (static_cast<std::size_t>(q) >= flags_.size()) flags_.resize(static_cast<std::size_t>(q) + 1, 0);
    flags_[static_cast<std::size_t>(q)] = 1;
  }

 private:
  std::vector<char> flags_;
};

// ---------------------------------------------------------------------------
// BFS assignment.

// The partner sets with the up to kTrialStarts logical qubits of most
// partners (stably, by qubit number), and the region's qubit set with its
// order.
struct BfsInput {
  const std::vector<std::vector<Logical>>& log_adj;  // partner sets, host order
  const std::vector<Qubit>& phy_order;               // set(subgraph), host order
  std::vector<Logical> top_degree;
  QubitFlags in_phy;
};

BfsInput bfs_input(const std::vector<std::vector<Logical>>& log_adj,
                   const std::vector<Qubit>& phy_order) {
  BfsInput in{log_adj, phy_order, {}, {}};
  std::vector<Logical> order(log_adj.size());
  for (std::size_t q = 0; q < order.size(); ++q) order[q] = static_cast<Logical>(q);
  std::stable_sort(order.begin(), order.end(), [&](Logical a, Logical b) {
    return log_adj[static_cast<std::size_t>(a)].size() > log_adj[static_cast<std::size_t>(b)].size();
  });
  order.resize(std::min(kTrialStarts, order.size()));
  in.top_degree = std::move(order);
  for (Qubit q : phy_order) in.in_phy.set(q);
  return in;
}

// One trial of the BFS assignment: growth from seed_log on a seed qubit,
// each partner of a placed logical qubit taking the free neighbour of best
// placement score, then the fill-in of whatever the growth did not reach
// with the free qubit of best score; and the trial's total.
//
// `Access` is the chip as the trial sees it, in its own qubit numbers
// ("sites"), with:
//   candidates(cur, visit)   visit(site, score) for each neighbour of `cur`
//                            in the region, in the chip's neighbour order;
//                            score() forms its placement score;
//   best_unused(used, next)  the fill-in's max() over the region's qubits
//                            not used, by score (-1: none); `next` is the
//                            trial's cursor for an access that ranks them;
//   qubit_score, coupling, cz_error, distance on sites, as the chip's;
//   qubit(site)              the chip qubit of a site;
//   sites(), kSitesGrow      the number of sites, and whether it may grow
//                            while a trial runs.
template <class Access>
class BfsTrial {
 public:
  // `pairs`: the counter's, for the trials' totals.
  BfsTrial(Access& chip, const std::vector<std::vector<Logical>>& log_adj, Logical n,
           const std::vector<Interaction>& pairs)
      : chip_(chip),
        n_(static_cast<std::size_t>(n)),
        pairs_(pairs),
        // Every trial places each of 0 .. n-1: the look-ups of its layout
        // score first fail at the same pair.
        unplaced_(first_unplaced(pairs, [n](Logical q) { return q >= 0 && q < n; })),
        used_(chip.sites(), 0) {
    // The partner sets, flattened: logical q's partners, in set order, run
    // from partner_start_[q] to partner_start_[q + 1].
    partner_start_.reserve(n_ + 1);
    partner_start_.push_back(0);
    for (const std::vector<Logical>& partners : log_adj) {
      for (Logical q : partners) partners_.push_back(static_cast<std::size_t>(q));
      partner_start_.push_back(partners_.size());
    }
    at_.assign(n_, -1);
    order_.assign(n_, 0);
  }

  void run(Logical seed_log, int seed) {
    if (++stamp_ == 0) {  // wrapped: no stale mark may look current
      std::fill(used_.begin(), used_.end(), 0);
      stamp_ = 1;
    }
    std::fill(at_.begin(), at_.end(), -1);
    count_ = 0;
    place(static_cast<std::size_t>(seed_log), seed);
    // The placement order is the queue: the seed, then each qubit as the
    // growth places it; the fill-in comes after and is not expanded.
    for (std::size_t head = 0; head < count_; ++head) expand(order_[head]);
    fill_in();
  }

  // The last trial's total: the layout score, pair by pair in the
  // counter's order, plus kTrialQubitWeight times the scores of the qubits
  // of logical 0 .. n-1 summed in that order.
  double total() {
    const double score = placed_pairs_score(chip_, at_, pairs_, unplaced_.pair);
    if (unplaced_.pair < pairs_.size()) raise_key_error(unplaced_.qubit);
    double node_sum = 0.0;
    for (std::size_t q = 0; q < n_; ++q) node_sum += chip_.qubit_score(at_[q]);
    return score + node_sum * kTrialQubitWeight;
  }

  // The last trial's layout, in the order its qubits were placed.
  void layout(Layout& out) const {
    out.logical.clear();
    out.physical.clear();
    out.object = PyRef();
    out.native = true;
    for (std::size_t k = 0; k < count_; ++k) {
      const std::size_t q = order_[k];
      out.logical.push_back(static_cast<Logical>(q));
      out.physical.push_back(chip_.qubit(at_[q]));
    }
  }

  bool same_partners(const std::vector<std::vector<Logical>>& log_adj) const {
    if (log_adj.size() + 1 != partner_start_.size()) return false;
    for (std::size_t q = 0; q < log_adj.size(); ++q) {
      const std::vector<Logical>& partners = log_adj[q];
      if (partners.size() != partner_start_[q + 1] - partner_start_[q]) return false;
      for (std::size_t k = 0; k < partners.size(); ++k)
        if (static_cast<std::size_t>(partners[k]) != partners_[partner_start_[q] + k]) return false;
    }
    return true;
  }

 private:
  void place(std::size_t q, int site) {
    order_[count_++] = q;
    at_[q] = site;
    const auto i = static_cast<std::size_t>(site);
    if constexpr (Access::kSitesGrow) {
      if (i >= used_.size()) used_.resize(i + 1, 0);
    }
    used_[i] = stamp_;
  }

  bool used(int site) const {
    const auto i = static_cast<std::size_t>(site);
    if constexpr (Access::kSitesGrow) {
      if (i >= used_.size()) return false;
    }
    return used_[i] == stamp_;
  }

  void expand(std::size_t cur_log) {
    const int cur = at_[cur_log];
    for (std::size_t k = partner_start_[cur_log]; k < partner_start_[cur_log + 1]; ++k) {
      const std::size_t nb = partners_[k];
      if (at_[nb] >= 0) continue;
      int best_p = -1;
      double best_s = kMinusInf;
      chip_.candidates(cur, [&](int to, auto&& score) {
        if (used(to)) return;
        const double s = score();
        if (s > best_s) {
          best_s = s;
          best_p = to;
        }
      });
      if (best_p >= 0) place(nb, best_p);
    }
  }

  // max((p for p in phy_set if p not in used), key=chip.qubit_score)
  void fill_in() {
    std::size_t next = 0;
    for (std::size_t q = 0; q < n_; ++q) {
      if (at_[q] >= 0) continue;
      const int best = chip_.best_unused([this](int site) { return used(site); }, next);
      if (best < 0) {
        GilReleased::Reacquired gil;
        raise_empty_max();
      }
      place(q, best);
    }
  }

  Access& chip_;
  std::size_t n_;
  const std::vector<Interaction>& pairs_;
  Unplaced unplaced_;
  std::vector<std::uint32_t> used_;  // per site: the stamp of the trial that took it
  std::vector<std::size_t> partner_start_;
  std::vector<std::size_t> partners_;
  std::vector<int> at_;              // logical -> site, -1: not placed
  std::vector<std::size_t> order_;   // logical qubits in placement order
  std::size_t count_ = 0;
  std::uint32_t stamp_ = 0;
};

// The observed chip: every score, CZ error and neighbour list is asked of
// the chip when the trial needs it, on the chip's own qubits.
class ObservedChip {
 public:
  ObservedChip(Chip& chip, const BfsInput& in) : chip_(chip), in_(in) {}

  template <class Visit>
  void candidates(Qubit cur, Visit&& visit) {
    const std::vector<Qubit>* nbs = chip_.neighbor_list(cur);
    if (nbs == nullptr) {
      chip_.neighbors(cur, neighbors_);
      nbs = &neighbors_;
    }
    for (Qubit nb : *nbs) {
      if (!in_.in_phy.test(nb)) continue;
      visit(nb, [&] { return placement_score(chip_, cur, nb); });
    }
  }

  template <class Used>
  Qubit best_unused(Used&& used, std::size_t&) {
    Qubit best = -1;
    double best_key = 0.0;
    for (Qubit p : in_.phy_order) {
      if (used(p)) continue;
      const double key = chip_.qubit_score(p);
      if (best < 0 || key > best_key) {
        best = p;
        best_key = key;
      }
    }
    return best;
  }

  double qubit_score(Qubit q) { return chip_.qubit_score(q); }
  bool coupling(Qubit p, Qubit q) { return chip_.coupling(p, q); }
  double cz_error(Qubit p, Qubit q) { return chip_.cz_error(p, q); }
  double distance(Qubit p, Qubit q) { return chip_.distance(p, q); }
  Qubit qubit(Qubit q) const { return q; }
  // Neighbour lists may bring qubits the chip interns only then.
  static constexpr bool kSitesGrow = true;
  std::size_t sites() const { return static_cast<std::size_t>(chip_.count()); }

 private:
  Chip& chip_;
  const BfsInput& in_;
  std::vector<Qubit> neighbors_;
};

// A native chip's tables for one region whose qubits the chip all has.
// Nothing can observe the chip here, so whatever does not change between
// trials is worked out once, from the same values the chip's calls give
// and with the same formulas: the region's qubits are sites 0 .. m-1 (their
// place in set order), each with its neighbours in the region, in the
// chip's neighbour order, and their placement scores (a pair whose score
// would raise is left to be formed, and raise, when a trial reaches it);
// and the fill-in's ranking of the region by score.
class ChipTables {
 public:
  ChipTables(Chip& chip, const ChipCore& core, const std::vector<Qubit>& region)
      : chip_(chip), core_(core), region_(region) {
    const std::size_t m = region_.size();
    local_.assign(static_cast<std::size_t>(core.size()), -1);
    for (std::size_t i = 0; i < m; ++i)
      local_[static_cast<std::size_t>(region_[i])] = static_cast<int>(i);
    score_.reserve(m);
    for (Qubit p : region_) score_.push_back(core.scores[static_cast<std::size_t>(p)]);
    hops_.reserve(m);
    for (Qubit p : region_) hops_.push_back(core.hop_row(p));

    start_.reserve(m + 1);
    start_.push_back(0);
    for (std::size_t i = 0; i < m; ++i) {
      const int cur = static_cast<int>(i);
      for (int nb : core.adjacency[static_cast<std::size_t>(region_[i])]) {
        const int to = local_[static_cast<std::size_t>(nb)];
        if (to < 0) continue;
        Step step{to, false, 0.0};
        if (coupling(cur, to) && cz_error(cur, to) + kCzErrorFloor != 0.0)
          step = {to, true, placement_score(*this, cur, to)};
        steps_.push_back(step);
      }
      start_.push_back(steps_.size());
    }
    rank_region();
  }

  template <class Visit>
  void candidates(int cur, Visit&& visit) {
    const Step* first = steps_.data() + start_[static_cast<std::size_t>(cur)];
    const Step* last = steps_.data() + start_[static_cast<std::size_t>(cur) + 1];
    for (const Step* step = first; step != last; ++step)
      visit(step->to, [&] { return step->exact ? step->s : placement_score(*this, cur, step->to); });
  }

  // With the region ranked, each max() takes the first site of the ranking
  // not yet used, as the first strictly greatest key in set order wins
  // there.
  template <class Used>
  int best_unused(Used&& used, std::size_t& next) const {
    if (ranked_region_) {
      while (next < ranked_.size() && used(ranked_[next])) ++next;
      return next < ranked_.size() ? ranked_[next] : -1;
    }
    int best = -1;
    double best_key = 0.0;
    for (std::size_t i = 0; i < score_.size(); ++i) {
      if (used(static_cast<int>(i))) continue;
      if (best < 0 || score_[i] > best_key) {
        best = static_cast<int>(i);
        best_key = score_[i];
      }
    }
    return best;
  }

  double qubit_score(int site) const { return score_[static_cast<std::size_t>(site)]; }
  // Coupled qubits are those one hop apart.
  bool coupling(int a, int b) const { return hops_[static_cast<std::size_t>(a)].adjacent(qubit(b)); }
  // A pair without a coupler is asked of the chip, which raises its error.
  double cz_error(int a, int b) const {
    const int c = core_.coupler(qubit(a), qubit(b));
    return c >= 0 ? core_.cz[static_cast<std::size_t>(c)] : chip_.cz_error(qubit(a), qubit(b));
  }
  double distance(int a, int b) const {
    if (!core_.distances.empty()) [[unlikely]]
      return core_.distance(qubit(a), qubit(b));
    const Hop h = hops_[static_cast<std::size_t>(a)][qubit(b)];
    return h == kUnreachable ? kInfinity : static_cast<double>(h);
  }
  Qubit qubit(int site) const { return region_[static_cast<std::size_t>(site)]; }
  static constexpr bool kSitesGrow = false;
  std::size_t sites() const { return region_.size(); }

  int local(Qubit q) const { return local_[static_cast<std::size_t>(q)]; }
  const std::vector<Qubit>& region() const { return region_; }
  // Ranked, and no two scores equal.
  bool order_free() const { return order_free_; }

 private:
  struct Step {
    int to;
    bool exact;  // `s` holds the placement score
    double s;
  };

  // With no score NaN: the region in descending score, equal scores in set
  // order.
  void rank_region() {
    for (double key : score_)
      if (std::isnan(key)) return;
    for (std::size_t i : sort_descending(score_)) ranked_.push_back(static_cast<int>(i));
    ranked_region_ = true;
    order_free_ = true;
    for (std::size_t i = 1; i < ranked_.size(); ++i) {
      const double above = score_[static_cast<std::size_t>(ranked_[i - 1])];
      if (above == score_[static_cast<std::size_t>(ranked_[i])]) order_free_ = false;
    }
  }

  Chip& chip_;
  const ChipCore& core_;
  std::vector<Qubit> region_;       // set(region), host order: site -> chip qubit
  std::vector<int> local_;          // chip qubit -> site, -1 outside the region
  std::vector<double> score_;       // per site
  std::vector<HopRow> hops_;        // per site: its hop row
  std::vector<std::size_t> start_;  // per site: its steps from start_[i] to start_[i+1]
  std::vector<Step> steps_;
  bool ranked_region_ = false;
  bool order_free_ = false;
  std::vector<int> ranked_;
};

// sum(chip.qubit_score(layout[q]) for q in range(n)), from 0.
double placed_score_sum(Chip& chip, const Layout& layout, Logical n) {
  double sum = 0.0;
  if (layout.native) {
    const std::vector<Qubit> at = dense_layout(layout, static_cast<std::size_t>(n));
    for (Logical q = 0; q < n; ++q) {
      const Qubit p = at[static_cast<std::size_t>(q)];
      if (p < 0) raise_key_error(q);
      sum += chip.qubit_score(p);
    }
    return sum;
  }
  for (Logical q = 0; q < n; ++q) sum += chip.qubit_score(subscript(chip, layout.object.get(), q));
  return sum;
}

// The trials of a region on the observed chip, each scored as the
// assignment scores it: by _eval_layout through the namespace when it is
// rebound or the counter is a Python object (the trial's layout handed to
// it, and kept as that code left it), else natively on the trial's
// placement, which calls the chip alike.  The namespace is asked again at
// every trial, since a chip member may rebind the name.
class ObservedTrials {
 public:
  ObservedTrials(const ModuleNamespace& ns, Chip& chip, const BfsInput& in, const Counts& counts,
                 Logical n)
      : ns_(ns), chip_(chip), in_(in), counts_(counts), n_(n), access_(chip, in),
        trial_(access_, in.log_adj, n, counts.inter.pairs) {}
  ObservedTrials(const ObservedTrials&) = delete;
  ObservedTrials& operator=(const ObservedTrials&) = delete;

  // `_eval_layout(...) + node_sum * 0.001`: the sum of the qubit scores is
  // asked after the call, and the addition is the host's, whose result
  // need not be a float.
  Num total(std::size_t start, Qubit seed) {
    trial_.run(in_.top_degree[start], seed);
    evaluated_ = counts_.python || ns_.rebound(Fn::eval_layout);
    if (!evaluated_) return Num::real(trial_.total());
    trial_.layout(layout_);
    Scored evaluated = eval_through_namespace(ns_, chip_, layout_, counts_);
    const double node_sum = placed_score_sum(chip_, layout_, n_);
    return arith(score_number(evaluated), Num::real(node_sum * kTrialQubitWeight), Op::add);
  }

  // Keeps the last trial's layout as the best so far.
  void keep() {
    if (evaluated_) std::swap(kept_, layout_);
    else trial_.layout(kept_);
  }

  void layout(Layout& out) { out = std::move(kept_); }

 private:
  const ModuleNamespace& ns_;
  Chip& chip_;
  const BfsInput& in_;
  const Counts& counts_;
  Logical n_;
  ObservedChip access_;
  BfsTrial<ObservedChip> trial_;
  bool evaluated_ = false;  // the last trial went through the namespace
  Layout layout_;           // the last trial's, when it did
  Layout kept_;
};

// The trials of one region on a native chip's tables, for a counter whose
// qubits all lie in 0 .. n-1.  A trial depends on the region's qubit set
// (in set order) and its starting pair only, not on the region's own order:
// its total is kept, so that a region with the same set reads it instead
// of running the trial again.  A layout is built only for the winning
// trial, by running it again.
class TableTrials {
 public:
  TableTrials(Chip& chip, const ChipCore& core, const BfsInput& in, Logical n,
              const Interactions& inter)
      : chip_(chip),
        core_(core),
        pairs_(inter.pairs),
        tables_(chip, core, in.phy_order),
        trial_(tables_, in.log_adj, n, pairs_),
        top_degree_(in.top_degree),
        n_(static_cast<std::size_t>(n)) {
    const std::size_t m = tables_.region().size();
    totals_.assign(top_degree_.size() * m, 0.0);
    known_.assign(top_degree_.size() * m, 0);
  }
  TableTrials(const TableTrials&) = delete;
  TableTrials& operator=(const TableTrials&) = delete;

  // Whether the trials can run here: every logical qubit of the counter in
  // 0 .. n-1, the partner sets exactly those of 0 .. n-1.
  static bool applies(const BfsInput& in, Logical n, const Interactions& inter) {
    return static_cast<Logical>(in.log_adj.size()) == n && inter.within(n);
  }

  // Whether these trials are those of `in` on this chip and counter: the
  // same set order, or, when no two qubits of the region have the same
  // score, the same set.  The set's order enters a trial only through the
  // fill-in's ties between equal scores, so without ties a trial places
  // the same logical qubits on the same chip qubits whatever the order.
  bool serves(const Chip& chip, const ChipCore& core, const BfsInput& in, Logical n,
              const Interactions& inter) const {
    if (&chip != &chip_ || &core != &core_ || static_cast<std::size_t>(n) != n_ ||
        in.top_degree != top_degree_ || !trial_.same_partners(in.log_adj) || !same_pairs(inter))
      return false;
    const std::vector<Qubit>& region = tables_.region();
    if (in.phy_order == region) return true;
    if (!tables_.order_free() || in.phy_order.size() != region.size()) return false;
    // Set orders hold distinct qubits: of equal sizes, one inside the other
    // is the same set.
    for (Qubit q : in.phy_order)
      if (tables_.local(q) < 0) return false;
    return true;
  }

  // The total of the trial from top_degree[start] on seed (a qubit of the
  // region).
  double total(std::size_t start, Qubit seed) {
    const std::size_t cell =
        start * tables_.region().size() + static_cast<std::size_t>(tables_.local(seed));
    if (!known_[cell]) {
      trial_.run(top_degree_[start], tables_.local(seed));
      totals_[cell] = trial_.total();
      known_[cell] = 1;
    }
    return totals_[cell];
  }

  // Keeps that trial as the best so far.
  void keep(std::size_t start, Qubit seed) {
    kept_start_ = start;
    kept_seed_ = seed;
  }

  void layout(Layout& out) {
    trial_.run(top_degree_[kept_start_], tables_.local(kept_seed_));
    trial_.layout(out);
  }

 private:
  bool same_pairs(const Interactions& inter) const {
    if (inter.pairs.size() != pairs_.size()) return false;
    for (std::size_t k = 0; k < pairs_.size(); ++k) {
      const Interaction& p = inter.pairs[k];
      if (p.qa != pairs_[k].qa || p.qb != pairs_[k].qb || !same_bits(p.cnt, pairs_[k].cnt))
        return false;
    }
    return true;
  }

  static bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

  Chip& chip_;
  const ChipCore& core_;
  std::vector<Interaction> pairs_;  // the counter's, as when these trials were made
  ChipTables tables_;
  BfsTrial<ChipTables> trial_;
  std::vector<Logical> top_degree_;
  std::size_t n_;
  std::vector<double> totals_;  // per starting pair (top_degree index, site)
  std::vector<char> known_;
  std::size_t kept_start_ = 0;
  Qubit kept_seed_ = -1;
};

}  // namespace

// The BFS trials of the regions of one call, kept with the first region of
// each trial key (BfsOrders::same_set).
struct BfsTrialCache {
  std::vector<std::unique_ptr<TableTrials>> of_region;
};

namespace {

// The regions whose set order is `order` share their trials with the
// regions of the same key: (true, the qubits in ascending index) on a
// native chip that has them all with no two of their scores equal or NaN
// (TableTrials::serves), else (false, the set order).
std::pair<bool, std::vector<Qubit>> trial_key(const Chip& chip, const std::vector<Qubit>& order) {
  if (const ChipCore* core = chip.tables_for(order)) {
    std::vector<double> scores;
    scores.reserve(order.size());
    for (Qubit q : order) scores.push_back(core->scores[static_cast<std::size_t>(q)]);
    bool distinct =
        std::none_of(scores.begin(), scores.end(), [](double x) { return std::isnan(x); });
    if (distinct) std::sort(scores.begin(), scores.end());
    for (std::size_t i = 1; distinct && i < scores.size(); ++i)
      distinct = scores[i - 1] != scores[i];
    if (distinct) {
      std::vector<Qubit> qubits = order;
      std::sort(qubits.begin(), qubits.end());
      return {true, std::move(qubits)};
    }
  }
  return {false, order};
}

// Every trial of every starting pair; the first strictly best total wins,
// by the host's `total > best_total` (a comparison of doubles when both are
// floats).
// A trial from a qubit of the region's set runs on the native chip's tables
// when the chip is a native one that has every qubit of the region, the
// counter is the driver's and _eval_layout the module's own; any other on
// the observed chip.  `cache`, if given, keeps the table trials under
// `set_class`.
Scored run_bfs(const ModuleNamespace& ns, Chip& chip, const Subgraph& sub, const Counts& counts, Logical n,
               const BfsInput& in, BfsTrialCache* cache = nullptr, std::size_t set_class = 0) {
  Scored best;
  Num best_total = Num::real(kMinusInf);
  TableTrials* tables = nullptr;
  std::unique_ptr<TableTrials> local_tables;
  const ChipCore* core = !chip.observable() && !counts.python && !ns.rebound(Fn::eval_layout)
                             ? chip.tables_for(in.phy_order)
                             : nullptr;
  if (core != nullptr && TableTrials::applies(in, n, counts.inter)) {
    std::unique_ptr<TableTrials>* slot = &local_tables;
    if (cache != nullptr && set_class < cache->of_region.size())
      slot = &cache->of_region[set_class];
    if (!*slot || !(*slot)->serves(chip, *core, in, n, counts.inter))
      *slot = std::make_unique<TableTrials>(chip, *core, in, n, counts.inter);
    tables = slot->get();
  }
  std::optional<ObservedTrials> observed;
  bool best_on_tables = false;
  std::vector<Qubit> seeds;
  for (std::size_t start = 0; start < in.top_degree.size(); ++start) {
    // `for seed_phy in subgraph`: a native region's qubits as they are.
    const std::vector<Qubit>* starts = &sub.qubits;
    if (tables == nullptr || sub.object) {
      subgraph_items(chip, sub, seeds);
      starts = &seeds;
    }
    for (Qubit seed : *starts) {
      const bool on_tables = tables != nullptr && in.in_phy.test(seed);
      if (!on_tables && !observed) observed.emplace(ns, chip, in, counts, n);
      Num total = on_tables ? Num::real(tables->total(start, seed)) : observed->total(start, seed);
      if (compare(total, best_total, Py_GT)) {
        best_total = std::move(total);
        best.found = true;
        best_on_tables = on_tables;
        if (on_tables) tables->keep(start, seed);
        else observed->keep();
      }
    }
  }
  if (best.found) {
    if (best_on_tables) tables->layout(best.layout);
    else observed->layout(best.layout);
  }
  keep_score(best, std::move(best_total));
  return best;
}

// The BFS assignment reading its set orders from host sets now.
Scored run_bfs(const ModuleNamespace& ns, Chip& chip, const Subgraph& sub, const Counts& counts, Logical n) {
  HostSets sets(chip);
  const Keys keys = partner_keys(ns, counts, n);
  const std::vector<std::vector<Logical>> log_adj = *partner_set_orders(sets, keys.pairs(), n);
  const std::vector<Qubit> phy_order = *region_set_order(sets, sub);
  return run_bfs(ns, chip, sub, counts, n, bfs_input(log_adj, phy_order));
}

// _bfs_layout through the namespace; a rebound function's pair is unpacked
// and its layout kept as the object (None: not found).
Scored bfs_through_namespace(const ModuleNamespace& ns, Chip& chip, Subgraph& sub, const Counts& counts,
                             Logical n) {
  if (PyRef fn = ns.rebound(Fn::bfs_layout)) {
    PyRef count = own(PyLong_FromLongLong(n));
    PyObject* args[] = {chip.object(), subgraph_object(chip, sub), counts.inter.counter(),
                        count.get()};
    return scored_pair(ModuleNamespace::call(fn.get(), args));
  }
  import_deque(ns);
  return run_bfs(ns, chip, sub, counts, n);
}

// ---------------------------------------------------------------------------
// Subgraph scoring.

// log_degree.get(q, 0) for q in 0 .. n-1: the native weights, or calls on
// the object in ascending q, as sorted() computes its keys.
std::vector<double> degree_keys(const ModuleNamespace& ns, const LogDegree& degree, Logical n) {
  std::vector<double> keys(static_cast<std::size_t>(n), 0.0);
  if (!degree.native) {
    PyRef zero = own(PyLong_FromLong(0));
    for (Logical q = 0; q < n; ++q) {
      PyRef key = own(PyLong_FromLongLong(q));
      PyObject* args[] = {degree.object.get(), key.get(), zero.get()};
      PyRef value = own(PyObject_VectorcallMethod(ns.names().get, args, 3, nullptr));
      keys[static_cast<std::size_t>(q)] = as_double(value.get(), "log_degree.get");
    }
    return keys;
  }
  for (std::size_t i = 0; i < degree.qubits.size() && degree.qubits[i] < n; ++i)
    keys[static_cast<std::size_t>(degree.qubits[i])] = degree.weight[i];
  return keys;
}

// The largest number of distinct partners of a logical qubit 0 .. n-1.
std::size_t max_log_degree(const std::vector<Interaction>& pairs, Logical n) {
  std::size_t most = 0;
  for (const std::vector<Logical>& partners : partners_by_insertion(pairs, n))
    most = std::max(most, partners.size());
  return most;
}

// With `prepared`, the BFS assignment takes the set orders read ahead for
// the region `region` (its deque import made then, too).
Scored run_score_subgraph(const ModuleNamespace& ns, Chip& chip, Subgraph& sub, const Counts& counts,
                          const LogDegree& degree, const BfsOrders* prepared = nullptr,
                          std::size_t region = 0) {
  const Logical n = subgraph_length(sub);
  Scored best;
  best.found = true;
  if (n == 0) {
    best.layout.native = true;
    return best;
  }
  // Degree order: heaviest logical qubit on the region's first qubit.
  const std::vector<double> keys = degree_keys(ns, degree, n);
  Layout layout_a;
  layout_a.native = true;
  for (std::size_t i : sort_descending(keys)) layout_a.logical.push_back(static_cast<Logical>(i));
  for (Logical i = 0; i < n; ++i) layout_a.physical.push_back(subgraph_at(chip, sub, i));

  Scored score_a = eval_through_namespace(ns, chip, layout_a, counts);
  std::vector<Qubit> prefix;
  subgraph_prefix(chip, sub, n, prefix);
  double node_a = 0.0;
  for (Qubit p : prefix) node_a += chip.qubit_score(p);
  // The scores stay the host's numbers: a rebound function's score that is
  // no float is added and compared as the host adds and compares it, and
  // handed back as that sum.
  Num best_score = arith(Num::real(node_a * kRegionQubitWeight), score_number(score_a), Op::add);
  best.layout = std::move(layout_a);

  // Read ahead, the orders also say whether the BFS assignment runs.
  const bool bfs = prepared != nullptr
                       ? prepared->assigns
                       : max_log_degree(partner_keys(ns, counts, n).pairs(), n) <= kChainPartners;
  if (bfs) {
    Scored b;
    if (prepared != nullptr) {
      const std::size_t set_class =
          region < prepared->same_set.size() ? prepared->same_set[region] : region;
      b = run_bfs(ns, chip, sub, counts, n,
                  bfs_input(prepared->log_adj, prepared->phy_order[region]),
                  prepared->trials.get(), set_class);
    } else {
      b = bfs_through_namespace(ns, chip, sub, counts, n);
    }
    // A None layout (no trial scored above -inf) leaves the degree order.
    if (b.found) {
      const Num node_b = Num::real(placed_score_sum(chip, b.layout, n) * kRegionQubitWeight);
      if (compare(arith(node_b, score_number(b), Op::add), best_score, Py_GT)) {
        best_score = arith(node_b, score_number(b), Op::add);  // the host adds again
        best.layout = std::move(b.layout);
      }
    }
  }
  keep_score(best, std::move(best_score));
  return best;
}

PyRef pair_result(Chip& chip, Scored& s) {
  PyRef score = s.score_object ? s.score_object : own(PyFloat_FromDouble(s.score));
  PyObject* layout = s.found ? layout_object(chip, s.layout) : Py_None;
  return own(PyTuple_Pack(2, score.get(), layout));
}

}  // namespace

// ---------------------------------------------------------------------------

Scored call_eval_layout(const ModuleNamespace& ns, Chip& chip, Layout& layout,
                        const Interactions& interactions) {
  return eval_through_namespace(ns, chip, layout, Counts{interactions, false});
}

PyObject* log_degree_object(const ModuleNamespace& ns, const Interactions& interactions,
                            LogDegree& degree) {
  if (degree.object) return degree.object.get();
  PyRef factory = ns.global(ns.names().counter);
  PyRef counter = own(PyObject_CallNoArgs(factory.get()));
  PyRef items = own(PyObject_CallMethodNoArgs(interactions.counter(), ns.names().items));
  PyRef it = own(PyObject_GetIter(items.get()));
  auto add = [&](PyObject* q, PyObject* cnt) {
    PyRef old = own(PyObject_GetItem(counter.get(), q));
    PyRef sum = own(PyNumber_InPlaceAdd(old.get(), cnt));
    check(PyObject_SetItem(counter.get(), q, sum.get()));
  };
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    Two entry = unpack_two(item.get());
    Two key = unpack_two(entry.first.get());
    add(key.first.get(), entry.second.get());
    add(key.second.get(), entry.second.get());
  }
  check_error();
  degree.object = std::move(counter);
  return degree.object.get();
}

namespace {

// Which regions share their trials, and the cache they share them in.
void share_trials(const Chip& chip, std::size_t regions, BfsOrders& orders) {
  std::map<std::pair<bool, std::vector<Qubit>>, std::size_t> first;
  orders.same_set.reserve(regions);
  for (std::size_t i = 0; i < regions; ++i)
    orders.same_set.push_back(first.emplace(trial_key(chip, orders.phy_order[i]), i).first->second);
  orders.trials = std::make_shared<BfsTrialCache>();
  orders.trials->of_region.resize(regions);
}

// The orders for `regions`, the partner sets from `pairs` (all in 0 ..
// n-1); none when `sets` has none for one of them.
template <class Sets>
std::optional<BfsOrders> read_bfs_orders(Sets& sets, const Chip& chip,
                                         const std::vector<Interaction>& pairs, Logical n,
                                         const std::vector<Subgraph>& regions) {
  BfsOrders orders;
  orders.assigns = true;
  std::optional<std::vector<std::vector<Logical>>> log_adj = partner_set_orders(sets, pairs, n);
  if (!log_adj) return std::nullopt;
  orders.log_adj = std::move(*log_adj);
  orders.phy_order.reserve(regions.size());
  for (const Subgraph& sub : regions) {
    std::optional<std::vector<Qubit>> order = region_set_order(sets, sub);
    if (!order) return std::nullopt;
    orders.phy_order.push_back(std::move(*order));
  }
  share_trials(chip, regions.size(), orders);
  return orders;
}

// The region and the interaction counter of a call from Python, its second
// and third arguments, kept as the objects.
struct RegionArgs {
  Subgraph sub;
  Interactions inter;
};

RegionArgs region_args(PyObject* const* args) {
  RegionArgs in;
  in.sub.object = PyRef::borrow(args[1]);
  in.inter.object = PyRef::borrow(args[2]);
  return in;
}

}  // namespace

void import_deques(const ModuleNamespace& ns, std::size_t scorings) {
  // Nothing runs between these imports, so once one has done nothing the
  // rest would too.
  for (std::size_t i = 0; i < scorings; ++i)
    if (import_deque(ns)) break;
}

BfsOrders prepare_bfs_orders(const ModuleNamespace& ns, Chip& chip, const Interactions& interactions,
                             Logical n, const std::vector<Subgraph>& regions,
                             std::size_t scorings) {
  import_deques(ns, scorings);
  const Keys keys = partner_keys(ns, Counts{interactions, false}, n);
  HostSets sets(chip);
  return *read_bfs_orders(sets, chip, keys.pairs(), n, regions);
}

std::optional<BfsOrders> native_bfs_orders(const Chip& chip, const Interactions& interactions,
                                           Logical n, const std::vector<Subgraph>& regions) {
  // Without the interpreter the model reads qubit ids from native tables
  // only (asked here for no qubit in particular: whether the chip has them).
  const bool has_tables = chip.tables_for({}) != nullptr;
  if (!has_tables || !IntSetOrder::usable() || !interactions.within(n)) return std::nullopt;
  ModelSets sets(chip);
  return read_bfs_orders(sets, chip, interactions.pairs, n, regions);
}

Scored score_prepared_subgraph(const ModuleNamespace& ns, Chip& chip, Subgraph& subgraph,
                               const Interactions& interactions, LogDegree& degree,
                               const BfsOrders& orders, std::size_t region) {
  return run_score_subgraph(ns, chip, subgraph, Counts{interactions, false}, degree, &orders,
                            region);
}

Scored score_subgraph(const ModuleNamespace& ns, Chip& chip, Subgraph& subgraph,
                      const Interactions& interactions, LogDegree& degree) {
  return run_score_subgraph(ns, chip, subgraph, Counts{interactions, false}, degree);
}

Scored call_score_subgraph(const ModuleNamespace& ns, Chip& chip, Subgraph& subgraph,
                           const Interactions& interactions, LogDegree& degree) {
  if (PyRef fn = ns.rebound(Fn::score_subgraph)) {
    PyObject* args[] = {chip.object(), subgraph_object(chip, subgraph), interactions.counter(),
                        log_degree_object(ns, interactions, degree)};
    return scored_pair(ModuleNamespace::call(fn.get(), args));
  }
  return score_subgraph(ns, chip, subgraph, interactions, degree);
}

PyRef py_eval_layout(const ModuleNamespace& ns, PyObject* const* args) {
  std::unique_ptr<Chip> chip = make_chip(ns, args[0]);
  const double score = eval_python(ns, *chip, args[1], args[2]);
  return own(PyFloat_FromDouble(score));
}

PyRef py_bfs_layout(const ModuleNamespace& ns, PyObject* const* args) {
  std::unique_ptr<Chip> chip = make_chip(ns, args[0]);
  import_deque(ns);
  // range(n): an integer by __index__; a negative one is an empty range.
  PyRef index = own(PyNumber_Index(args[3]));
  int overflow = 0;
  Logical n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (n == -1) check_error();
  if (overflow > 0) {
    PyErr_SetString(PyExc_OverflowError, "number of logical qubits out of range");
    throw PythonError{};
  }
  n = std::max<Logical>(n, 0);
  RegionArgs in = region_args(args);
  Scored s = run_bfs(ns, *chip, in.sub, Counts{in.inter, true}, n);
  return pair_result(*chip, s);
}

PyRef py_score_subgraph(const ModuleNamespace& ns, PyObject* const* args) {
  std::unique_ptr<Chip> chip = make_chip(ns, args[0]);
  RegionArgs in = region_args(args);
  LogDegree degree;
  degree.object = PyRef::borrow(args[3]);
  Scored s = run_score_subgraph(ns, *chip, in.sub, Counts{in.inter, true}, degree);
  return pair_result(*chip, s);
}

}  // namespace velmora
