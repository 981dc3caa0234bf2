// Assignment and scoring: the layout score, the BFS assignment of logical
// qubits onto a region, and the scoring of a region by its better assignment.
//
// The algorithms run on dense qubit indices.  Three things tie them to the
// interpreter: every chip member call is a Python call made in the order the
// algorithm makes it; the partner sets and the region's qubit set are
// iterated in the host's set order, which is read from real sets built once
// per call; and arguments handed in from Python are read by the host's
// protocols at the moment the algorithm reads them, so that an error in them
// surfaces between the same chip calls.

#include "stages/assign.hpp"

#include "stages/circuit.hpp"
#include "host/hostset.hpp"
#include "chip/native_chip.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

namespace velmora {
namespace {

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

// The contribution of one interacting pair placed on pa, pb: coupling, then
// either the CZ error or the distance.  `count` is read only when the
// arithmetic needs it, after both chip calls, as the expression evaluates.
template <class Count>
void add_pair(Chip& chip, Qubit pa, Qubit pb, Count&& count, double& edge_score) {
  if (chip.coupling(pa, pb)) {
    const double divisor = chip.cz_error(pa, pb) + 0.01;
    edge_score += divide(count(), divisor);
  } else {
    const double d = chip.distance(pa, pb);
    edge_score -= (count() * d) * 0.15;
  }
}

// ---------------------------------------------------------------------------
// Layout evaluation on the three kinds of input.

// Native pairs on a layout given as a dense table logical -> physical (-1:
// absent) for the logical qubits 0 .. at.size()-1: the pairs are placed, in
// `placed` (a buffer the caller keeps), up to the first one whose logical
// qubit has no place, scored, and then the lookup fails.
double eval_dense_layout(Chip& chip, const std::vector<Qubit>& at, const Interactions& inter,
                         std::vector<PlacedPair>& placed) {
  const auto size = static_cast<Logical>(at.size());
  auto find = [&](Logical q) -> Qubit {
    if (q < 0 || q >= size) return -1;
    return at[static_cast<std::size_t>(q)];
  };
  placed.clear();
  Logical missing = -1;
  bool failed = false;
  for (const Interaction& p : inter.pairs) {
    const Qubit pa = find(p.qa);
    if (pa < 0) {
      missing = p.qa, failed = true;
      break;
    }
    const Qubit pb = find(p.qb);
    if (pb < 0) {
      missing = p.qb, failed = true;
      break;
    }
    placed.push_back({pa, pb, p.cnt});
  }
  const double score = eval_layout(chip, placed);
  if (failed) raise_key_error(missing);
  return score;
}

// The same on a native layout.
double eval_native_layout(Chip& chip, const Layout& layout, const Interactions& inter) {
  Logical size = 0;
  for (Logical q : layout.logical) size = std::max(size, q + 1);
  const std::vector<Qubit> at = dense_layout(layout, static_cast<std::size_t>(size));
  std::vector<PlacedPair> placed;
  placed.reserve(inter.pairs.size());
  return eval_dense_layout(chip, at, inter, placed);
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
// double when it is a float.  Anything else is converted where the
// arithmetic uses it (`add_score`, `score_value`), so that an error comes at
// that point.
Scored scored_result(PyRef result) {
  Scored s;
  s.found = true;
  if (PyFloat_CheckExact(result.get())) s.score = PyFloat_AS_DOUBLE(result.get());
  s.score_object = std::move(result);
  return s;
}

double score_value(const Scored& s, const char* what) {
  if (!s.score_object || PyFloat_CheckExact(s.score_object.get())) return s.score;
  return as_double(s.score_object.get(), what);
}

// `score + number` (or `number + score`) for a score that a rebound function
// may have returned: doubles for plain numbers, otherwise the host's
// addition, whose result (or error) is then read as a number.
double add_score(const Scored& s, double number, bool score_first, const char* what) {
  PyObject* obj = s.score_object.get();
  if (obj == nullptr || PyFloat_CheckExact(obj) || PyLong_CheckExact(obj)) {
    const double score = score_value(s, what);
    return score_first ? score + number : number + score;
  }
  PyRef other = own(PyFloat_FromDouble(number));
  PyRef sum = own(score_first ? PyNumber_Add(obj, other.get()) : PyNumber_Add(other.get(), obj));
  return as_double(sum.get(), what);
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

// Reorders each partner set of two or more into the host's iteration order
// of the set built from the same ints in the same order.
void into_host_set_order(std::vector<std::vector<Logical>>& adj) {
  for (std::vector<Logical>& partners : adj) {
    if (partners.size() < 2) continue;
    if (std::optional<std::vector<Logical>> ordered = IntSetOrder::arrange(partners, partners)) {
      partners = std::move(*ordered);
      continue;
    }
    PyRef set = own(PySet_New(nullptr));
    for (Logical q : partners) {
      PyRef number = own(PyLong_FromLongLong(q));
      check(PySet_Add(set.get(), number.get()));
    }
    PyRef it = own(PyObject_GetIter(set.get()));
    partners.clear();
    while (PyRef item = PyRef::steal(PyIter_Next(it.get())))
      partners.push_back(PyLong_AsLongLong(item.get()));
    check_error();
  }
}

// set(subgraph), in the host's iteration order.
std::vector<Qubit> physical_set_order(Chip& chip, const Subgraph& sub) {
  PyRef set = own(PySet_New(sub.object ? sub.object.get() : nullptr));
  if (!sub.object) {
    for (Qubit q : sub.qubits) check(PySet_Add(set.get(), chip.qubit(q)));
  }
  std::vector<Qubit> order;
  PyRef it = own(PyObject_GetIter(set.get()));
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) order.push_back(chip.intern(item.get()));
  check_error();
  return order;
}

// set(region) for a region of exact ints.  Such a set's iteration order
// depends on nothing but the values added and the order of adding them (an
// int hashes by its value and compares without running code), so the order
// read from a real set is kept in `kept`, by those values, for the later
// regions of the same call that were grown alike.
using SetOrders = std::map<std::vector<long long>, std::vector<std::size_t>>;

std::vector<Qubit> int_region_set_order(Chip& chip, const Subgraph& sub, SetOrders& kept) {
  std::vector<long long> values;
  values.reserve(sub.qubits.size());
  for (Qubit q : sub.qubits) {
    PyObject* object = chip.qubit(q);
    if (!PyLong_CheckExact(object)) return physical_set_order(chip, sub);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow != 0) return physical_set_order(chip, sub);
    values.push_back(v);
  }
  if (std::optional<std::vector<Qubit>> ordered = IntSetOrder::arrange(sub.qubits, values))
    return std::move(*ordered);
  std::vector<Qubit> order;
  if (auto found = kept.find(values); found != kept.end()) {
    for (std::size_t at : found->second) order.push_back(sub.qubits[at]);
    return order;
  }
  order = physical_set_order(chip, sub);
  if (order.size() != sub.qubits.size()) return order;  // repeated qubits: not kept
  std::vector<std::size_t> positions;
  for (Qubit q : order)
    positions.push_back(static_cast<std::size_t>(
        std::find(sub.qubits.begin(), sub.qubits.end(), q) - sub.qubits.begin()));
  kept.emplace(std::move(values), std::move(positions));
  return order;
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
  void clear() { std::fill(flags_.begin(), flags_.end(), 0); }

 private:
  std::vector<char> flags_;
};

// ---------------------------------------------------------------------------
// BFS assignment.

// The partner sets with the up to three logical qubits of most partners
// (stably, by qubit number), and the region's qubit set with its order.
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
  order.resize(std::min<std::size_t>(3, order.size()));
  in.top_degree = std::move(order);
  for (Qubit q : phy_order) in.in_phy.set(q);
  return in;
}

// log_adj: the partner sets of the logical qubits 0 .. n-1, in host order.
std::vector<std::vector<Logical>> partner_sets(const ModuleNamespace& ns, const Counts& counts, Logical n) {
  Keys keys = partner_keys(ns, counts, n);
  std::vector<std::vector<Logical>> log_adj = partners_by_insertion(keys.pairs(), n);
  into_host_set_order(log_adj);
  return log_adj;
}

// One trial's placement: BFS growth from seed_log on seed_phy, then the
// fill-in of whatever it did not reach, asking the chip for every score and
// CZ error as the assignment does.
class Trial {
 public:
  Trial(Chip& chip, const BfsInput& in, Logical n) : chip_(chip), in_(in), n_(n) {}

  // The trial's layout is built in `layout`, whose buffers the caller may
  // hand in again for the next trial.
  void run(Logical seed_log, Qubit seed_phy, Layout& layout) {
    layout.logical.clear();
    layout.physical.clear();
    layout.object = PyRef();
    layout.native = true;
    at_.assign(static_cast<std::size_t>(n_), -1);
    used_.clear();
    place(layout, seed_log, seed_phy);
    queue_.assign(1, seed_log);
    for (std::size_t head = 0; head < queue_.size(); ++head) expand(layout, queue_[head]);
    fill_in(layout);
  }

  // logical -> physical of the last run, every logical qubit 0 .. n-1 placed.
  const std::vector<Qubit>& placement() const { return at_; }

 private:
  void place(Layout& layout, Logical q, Qubit p) {
    layout.logical.push_back(q);
    layout.physical.push_back(p);
    at_[static_cast<std::size_t>(q)] = p;
    used_.set(p);
  }

  void expand(Layout& layout, Logical cur_log) {
    const Qubit cur_phy = at_[static_cast<std::size_t>(cur_log)];
    for (Logical nb_log : in_.log_adj[static_cast<std::size_t>(cur_log)]) {
      if (at_[static_cast<std::size_t>(nb_log)] >= 0) continue;
      Qubit best_p = -1;
      double best_s = kMinusInf;
      const std::vector<Qubit>* nbs = chip_.neighbor_list(cur_phy);
      if (nbs == nullptr) {
        chip_.neighbors(cur_phy, neighbors_);
        nbs = &neighbors_;
      }
      for (Qubit nb_phy : *nbs) {
        if (!in_.in_phy.test(nb_phy) || used_.test(nb_phy)) continue;
        const double score = chip_.qubit_score(nb_phy);
        const double s = divide(score, chip_.cz_error(cur_phy, nb_phy) + 0.01);
        if (s > best_s) {
          best_s = s;
          best_p = nb_phy;
        }
      }
      if (best_p >= 0) {
        place(layout, nb_log, best_p);
        queue_.push_back(nb_log);
      }
    }
  }

  // max((p for p in phy_set if p not in used), key=chip.qubit_score)
  void fill_in(Layout& layout) {
    for (Logical q = 0; q < n_; ++q) {
      if (at_[static_cast<std::size_t>(q)] >= 0) continue;
      Qubit best = -1;
      double best_key = 0.0;
      for (Qubit p : in_.phy_order) {
        if (used_.test(p)) continue;
        const double key = chip_.qubit_score(p);
        if (best < 0 || key > best_key) {
          best = p;
          best_key = key;
        }
      }
      if (best < 0) {
        GilReleased::Reacquired gil;
        raise_empty_max();
      }
      place(layout, q, best);
    }
  }

  Chip& chip_;
  const BfsInput& in_;
  Logical n_;
  std::vector<Qubit> at_;
  QubitFlags used_;
  std::vector<Logical> queue_;
  std::vector<Qubit> neighbors_;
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

// The trials of one region on a native chip's tables, for a region whose
// qubits the chip all has and a counter whose qubits all lie in 0 .. n-1.
// Nothing can observe the chip here, so whatever does not change between
// trials is worked out once, from the same values the chip's calls give and
// with the same arithmetic:
//   - the region's qubits get local numbers (their place in set order);
//   - each region qubit has its neighbours that lie in the region, in the
//     chip's neighbour order, each with its placement score
//     qubit_score(nb) / (cz_error(cur, nb) + 0.01), which is the same double
//     every time it is formed (a pair whose score would raise is left to be
//     formed, and raise, when a trial reaches it);
//   - the fill-in's ranking of the region by score.
// A trial depends on the region's qubit set (in set order) and its starting
// pair only, not on the region's own order: its total is kept, so that a
// region with the same set reads it instead of running the trial again.  A
// trial keeps its placement as logical -> local qubit with its placement
// order; a layout is built only for the winning trial, by running it again.
class CoreTrials {
 public:
  CoreTrials(Chip& chip, const ChipCore& core, const BfsInput& in, Logical n,
             const Interactions& inter)
      : chip_(chip),
        core_(core),
        region_(in.phy_order),
        top_degree_(in.top_degree),
        n_(static_cast<std::size_t>(n)) {
    const std::size_t m = region_.size();
    local_.assign(static_cast<std::size_t>(core.size()), -1);
    for (std::size_t i = 0; i < m; ++i)
      local_[static_cast<std::size_t>(region_[i])] = static_cast<int>(i);
    score_.reserve(m);
    for (Qubit p : region_) score_.push_back(core.scores[static_cast<std::size_t>(p)]);

    start_.reserve(m + 1);
    start_.push_back(0);
    for (std::size_t i = 0; i < m; ++i) {
      const Qubit cur = region_[i];
      for (int nb : core.adjacency[static_cast<std::size_t>(cur)]) {
        const int to = local_[static_cast<std::size_t>(nb)];
        if (to < 0) continue;
        Step step{to, false, 0.0};
        const int c = core.coupler(cur, nb);
        if (c >= 0) {
          const double divisor = core.cz[static_cast<std::size_t>(c)] + 0.01;
          if (divisor != 0.0) step = {to, true, score_[static_cast<std::size_t>(to)] / divisor};
        }
        steps_.push_back(step);
      }
      start_.push_back(steps_.size());
    }

    // The partner sets, flattened: logical q's partners, in set order, run
    // from partner_start_[q] to partner_start_[q + 1].
    partner_start_.reserve(n_ + 1);
    partner_start_.push_back(0);
    for (const std::vector<Logical>& partners : in.log_adj) {
      for (Logical q : partners) partners_.push_back(static_cast<std::size_t>(q));
      partner_start_.push_back(partners_.size());
    }

    rank_region();
    pairs_.reserve(inter.pairs.size());
    for (const Interaction& p : inter.pairs)
      pairs_.push_back({static_cast<std::size_t>(p.qa), static_cast<std::size_t>(p.qb), p.cnt});
    at_.assign(n_, -1);
    order_.assign(n_, 0);
    used_.assign(m, 0);
    totals_.assign(top_degree_.size() * m, 0.0);
    known_.assign(top_degree_.size() * m, 0);
  }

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
        in.top_degree != top_degree_ || !same_partners(in.log_adj) || !same_pairs(inter))
      return false;
    if (in.phy_order == region_) return true;
    if (!order_free_ || in.phy_order.size() != region_.size()) return false;
    // Set orders hold distinct qubits: of equal sizes, one inside the other
    // is the same set.
    for (Qubit q : in.phy_order)
      if (local(q) < 0) return false;
    return true;
  }

  // The total of the trial from top_degree[start] on seed_phy (a qubit of
  // the region).
  double total(std::size_t start, Qubit seed_phy) {
    const std::size_t cell = start * region_.size() + static_cast<std::size_t>(local(seed_phy));
    if (!known_[cell]) {
      totals_[cell] = run(top_degree_[start], seed_phy);
      known_[cell] = 1;
    }
    return totals_[cell];
  }

  // The layout of that trial, in the order its qubits were placed.
  void layout(std::size_t start, Qubit seed_phy, Layout& out) {
    run(top_degree_[start], seed_phy);
    out.logical.clear();
    out.physical.clear();
    out.object = PyRef();
    out.native = true;
    for (std::size_t k = 0; k < count_; ++k) {
      const std::size_t q = order_[k];
      out.logical.push_back(static_cast<Logical>(q));
      out.physical.push_back(region_[static_cast<std::size_t>(at_[q])]);
    }
  }

 private:
  struct Step {
    int to;      // local qubit
    bool exact;  // `s` holds the placement score
    double s;
  };
  struct Pair {
    std::size_t qa;
    std::size_t qb;
    double cnt;
  };

  int local(Qubit q) const { return local_[static_cast<std::size_t>(q)]; }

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

  bool same_pairs(const Interactions& inter) const {
    if (inter.pairs.size() != pairs_.size()) return false;
    for (std::size_t k = 0; k < pairs_.size(); ++k) {
      const Interaction& p = inter.pairs[k];
      if (static_cast<std::size_t>(p.qa) != pairs_[k].qa ||
          static_cast<std::size_t>(p.qb) != pairs_[k].qb || !same_bits(p.cnt, pairs_[k].cnt))
        return false;
    }
    return true;
  }

  static bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

  // One trial; its total: the layout score, pair by pair in the counter's
  // order, plus 0.001 times the scores of layout[0] .. layout[n-1] summed in
  // that order.
  double run(Logical seed_log, Qubit seed_phy) {
    if (++stamp_ == 0) {  // wrapped: no stale mark may look current
      std::fill(used_.begin(), used_.end(), 0);
      stamp_ = 1;
    }
    std::fill(at_.begin(), at_.end(), -1);
    count_ = 0;
    place(static_cast<std::size_t>(seed_log), local(seed_phy));
    // The placement order is the queue: the seed, then each qubit as the
    // growth places it; the fill-in comes after and is not expanded.
    for (std::size_t head = 0; head < count_; ++head) expand(order_[head]);
    fill_in();
    return trial_total();
  }

  void place(std::size_t q, int local) {
    order_[count_++] = q;
    at_[q] = local;
    used_[static_cast<std::size_t>(local)] = stamp_;
  }

  bool used(int local) const { return used_[static_cast<std::size_t>(local)] == stamp_; }

  void expand(std::size_t cur_log) {
    const int cur = at_[cur_log];
    const Step* first = steps_.data() + start_[static_cast<std::size_t>(cur)];
    const Step* last = steps_.data() + start_[static_cast<std::size_t>(cur) + 1];
    for (std::size_t k = partner_start_[cur_log]; k < partner_start_[cur_log + 1]; ++k) {
      const std::size_t nb = partners_[k];
      if (at_[nb] >= 0) continue;
      int best_p = -1;
      double best_s = kMinusInf;
      for (const Step* step = first; step != last; ++step) {
        if (used(step->to)) continue;
        const double s = step->exact ? step->s : placement_score(cur, step->to);
        if (s > best_s) {
          best_s = s;
          best_p = step->to;
        }
      }
      if (best_p >= 0) place(nb, best_p);
    }
  }

  // The placement score formed as the chip would: its errors are raised
  // here.
  double placement_score(int cur, int to) {
    const Qubit p = region_[static_cast<std::size_t>(cur)];
    const Qubit q = region_[static_cast<std::size_t>(to)];
    const double score = score_[static_cast<std::size_t>(to)];
    const int c = core_.coupler(p, q);
    const double cz = c >= 0 ? core_.cz[static_cast<std::size_t>(c)] : chip_.cz_error(p, q);
    return divide(score, cz + 0.01);
  }

  // With no score NaN, the region in descending score, equal scores in set
  // order: each max() of the fill-in then takes the first qubit of it not
  // yet used, as the first strictly greatest key in set order wins there.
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

  // max((p for p in phy_set if p not in used), key=chip.qubit_score)
  void fill_in() {
    std::size_t next = 0;
    for (std::size_t q = 0; q < n_; ++q) {
      if (at_[q] >= 0) continue;
      int best = -1;
      if (ranked_region_) {
        while (next < ranked_.size() && used(ranked_[next])) ++next;
        if (next < ranked_.size()) best = ranked_[next];
      } else {
        double best_key = 0.0;
        for (std::size_t i = 0; i < score_.size(); ++i) {
          if (used(static_cast<int>(i))) continue;
          if (best < 0 || score_[i] > best_key) {
            best = static_cast<int>(i);
            best_key = score_[i];
          }
        }
      }
      if (best < 0) {
        GilReleased::Reacquired gil;
        raise_empty_max();
      }
      place(q, best);
    }
  }

  double trial_total() const {
    double edge_score = 0.0;
    for (const Pair& p : pairs_) {
      const Qubit pa = region_[static_cast<std::size_t>(at_[p.qa])];
      const Qubit pb = region_[static_cast<std::size_t>(at_[p.qb])];
      const int c = core_.coupler(pa, pb);
      if (c >= 0) {
        edge_score += divide(p.cnt, core_.cz[static_cast<std::size_t>(c)] + 0.01);
      } else {
        edge_score -= (p.cnt * core_.distance(pa, pb)) * 0.15;
      }
    }
    double node_sum = 0.0;
    for (std::size_t q = 0; q < n_; ++q) node_sum += score_[static_cast<std::size_t>(at_[q])];
    return edge_score + node_sum * 0.001;
  }

  Chip& chip_;
  const ChipCore& core_;
  std::vector<Qubit> region_;       // set(region), host order: local -> chip qubit
  std::vector<Logical> top_degree_;
  std::size_t n_;
  std::vector<int> local_;          // chip qubit -> local qubit, -1 outside the region
  std::vector<double> score_;       // per local qubit
  std::vector<std::size_t> start_;  // per local qubit: its steps from start_[i] to start_[i+1]
  std::vector<Step> steps_;
  std::vector<std::size_t> partner_start_;
  std::vector<std::size_t> partners_;
  bool ranked_region_ = false;
  bool order_free_ = false;         // ranked, and no two scores equal
  std::vector<int> ranked_;
  std::vector<Pair> pairs_;
  std::vector<double> totals_;      // per starting pair (top_degree index, local qubit)
  std::vector<char> known_;
  std::vector<int> at_;             // logical -> local qubit, -1: not placed
  std::vector<std::size_t> order_;  // logical qubits in placement order
  std::size_t count_ = 0;
  std::vector<std::uint32_t> used_; // per local qubit: the stamp of the trial that took it
  std::uint32_t stamp_ = 0;
};

}  // namespace

// The trials of the regions of one call, kept with the first region of
// each trial key (BfsOrders::same_set).
struct BfsTrialCache {
  std::vector<std::unique_ptr<CoreTrials>> of_region;
};

namespace {

// The regions whose set order is `order` share their trials with the
// regions of the same key: (true, the qubits in ascending index) on a
// native chip that has them all with no two of their scores equal or NaN
// (CoreTrials::serves), else (false, the set order).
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

// Every trial of every starting pair; the first strictly best total wins.
// `cache`, if given, keeps the native trials under `set_class`.
Scored run_bfs(const ModuleNamespace& ns, Chip& chip, const Subgraph& sub, const Counts& counts, Logical n,
               const BfsInput& in, BfsTrialCache* cache = nullptr, std::size_t set_class = 0) {
  Scored best;
  best.score = kMinusInf;
  // With the module's own _eval_layout on native pairs and a chip whose
  // calls cannot be observed, a trial is scored from its dense placement
  // with buffers kept across trials: the same chip calls on the same
  // qubits, in the same order.  When the chip is a native one that has
  // every qubit of the region, a trial from a qubit of the region's set
  // runs on its tables (CoreTrials).
  const bool dense = !chip.observable() && !counts.python && !ns.rebound(Fn::eval_layout);
  const ChipCore* core = dense ? chip.tables_for(in.phy_order) : nullptr;
  std::unique_ptr<CoreTrials> local_trials;
  CoreTrials* trials = nullptr;
  if (core != nullptr && CoreTrials::applies(in, n, counts.inter)) {
    std::unique_ptr<CoreTrials>* slot = &local_trials;
    if (cache != nullptr && set_class < cache->of_region.size())
      slot = &cache->of_region[set_class];
    if (!*slot || !(*slot)->serves(chip, *core, in, n, counts.inter))
      *slot = std::make_unique<CoreTrials>(chip, *core, in, n, counts.inter);
    trials = slot->get();
  }
  Trial trial(chip, in, n);
  Layout layout;
  std::vector<PlacedPair> placed;
  std::vector<Qubit> seeds;
  // The best trial ran on the tables (its layout is built at the end) or
  // through `trial` (its layout is kept in `best`).
  bool best_on_tables = false;
  std::size_t best_start = 0;
  Qubit best_seed = -1;
  for (std::size_t start = 0; start < in.top_degree.size(); ++start) {
    const Logical seed_log = in.top_degree[start];
    // `for seed_phy in subgraph`: a native region's qubits as they are.
    const std::vector<Qubit>* starts = &sub.qubits;
    if (trials == nullptr || sub.object) {
      subgraph_items(chip, sub, seeds);
      starts = &seeds;
    }
    for (Qubit seed_phy : *starts) {
      const bool on_tables = trials != nullptr && in.in_phy.test(seed_phy);
      double total;
      if (on_tables) {
        total = trials->total(start, seed_phy);
      } else {
        trial.run(seed_log, seed_phy, layout);
        if (dense) {
          const std::vector<Qubit>& at = trial.placement();
          const double score = eval_dense_layout(chip, at, counts.inter, placed);
          double node_sum = 0.0;
          for (Logical q = 0; q < n; ++q)
            node_sum += chip.qubit_score(at[static_cast<std::size_t>(q)]);
          total = score + node_sum * 0.001;
        } else {
          Scored evaluated = eval_through_namespace(ns, chip, layout, counts);
          const double node_sum = placed_score_sum(chip, layout, n);
          total = add_score(evaluated, node_sum * 0.001, true, "_eval_layout");
        }
      }
      if (total > best.score) {
        best.score = total;
        best.found = true;
        best_on_tables = on_tables;
        if (on_tables) {
          best_start = start;
          best_seed = seed_phy;
        } else {
          best.layout.logical = layout.logical;
          best.layout.physical = layout.physical;
          best.layout.object = std::move(layout.object);
          best.layout.native = layout.native;
        }
      }
    }
  }
  if (best_on_tables) trials->layout(best_start, best_seed, best.layout);
  return best;
}

// The BFS assignment reading its set orders from host sets now.
Scored run_bfs(const ModuleNamespace& ns, Chip& chip, const Subgraph& sub, const Counts& counts, Logical n) {
  const std::vector<std::vector<Logical>> log_adj = partner_sets(ns, counts, n);
  const std::vector<Qubit> phy_order = physical_set_order(chip, sub);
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
    PyRef result = ModuleNamespace::call(fn.get(), args);
    Two pair = unpack_two(result.get());
    Scored s = scored_result(std::move(pair.first));
    s.found = pair.second.get() != Py_None;
    s.layout.object = std::move(pair.second);
    return s;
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
  if (degree.weight.empty() && degree.object) {
    PyRef zero = own(PyLong_FromLong(0));
    for (Logical q = 0; q < n; ++q) {
      PyRef key = own(PyLong_FromLongLong(q));
      PyObject* args[] = {degree.object.get(), key.get(), zero.get()};
      PyRef value = own(PyObject_VectorcallMethod(ns.names().get, args, 3, nullptr));
      keys[static_cast<std::size_t>(q)] = as_double(value.get(), "log_degree.get");
    }
    return keys;
  }
  const std::size_t known = std::min(keys.size(), degree.weight.size());
  std::copy_n(degree.weight.begin(), known, keys.begin());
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
  best.score = add_score(score_a, node_a * 0.01, false, "_eval_layout");
  best.layout = std::move(layout_a);

  // Read ahead, the orders also say whether the BFS assignment runs.
  const bool bfs = prepared != nullptr
                       ? prepared->assigns
                       : max_log_degree(partner_keys(ns, counts, n).pairs(), n) <= 2;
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
      const double node_b = placed_score_sum(chip, b.layout, n);
      const double final_b = add_score(b, node_b * 0.01, false, "_bfs_layout");
      if (final_b > best.score) {
        best.score = add_score(b, node_b * 0.01, false, "_bfs_layout");
        best.layout = std::move(b.layout);
      }
    }
  }
  return best;
}

PyRef pair_result(Chip& chip, Scored& s) {
  PyRef score = own(PyFloat_FromDouble(s.score));
  PyObject* layout = s.found ? layout_object(chip, s.layout) : Py_None;
  return own(PyTuple_Pack(2, score.get(), layout));
}

}  // namespace

// ---------------------------------------------------------------------------

double eval_layout(Chip& chip, std::span<const PlacedPair> pairs) {
  double edge_score = 0.0;
  for (const PlacedPair& p : pairs) add_pair(chip, p.pa, p.pb, [&] { return p.cnt; }, edge_score);
  return edge_score;
}

Scored call_eval_layout(const ModuleNamespace& ns, Chip& chip, Layout& layout,
                        const Interactions& interactions) {
  return eval_through_namespace(ns, chip, layout, Counts{interactions, false});
}

Scored bfs_layout(const ModuleNamespace& ns, Chip& chip, Subgraph& subgraph,
                  const Interactions& interactions, Logical n) {
  import_deque(ns);
  return run_bfs(ns, chip, subgraph, Counts{interactions, false}, std::max<Logical>(n, 0));
}

Scored call_bfs_layout(const ModuleNamespace& ns, Chip& chip, Subgraph& subgraph,
                       const Interactions& interactions, Logical n) {
  Scored s = bfs_through_namespace(ns, chip, subgraph, Counts{interactions, false},
                                   std::max<Logical>(n, 0));
  if (s.found) s.score = score_value(s, "_bfs_layout");
  return s;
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
  BfsOrders orders;
  orders.assigns = true;
  import_deques(ns, scorings);
  orders.log_adj = partner_sets(ns, Counts{interactions, false}, n);
  orders.phy_order.reserve(regions.size());
  SetOrders kept;
  for (const Subgraph& sub : regions)
    orders.phy_order.push_back(int_region_set_order(chip, sub, kept));
  share_trials(chip, regions.size(), orders);
  return orders;
}

std::optional<BfsOrders> native_bfs_orders(const Chip& chip, const Interactions& interactions,
                                           Logical n, const std::vector<Subgraph>& regions) {
  const ChipCore* core = chip.native_tables();
  if (core == nullptr || !IntSetOrder::usable() || !interactions.within(n)) return std::nullopt;
  BfsOrders orders;
  orders.assigns = true;
  orders.log_adj = partners_by_insertion(interactions.pairs, n);
  for (std::vector<Logical>& partners : orders.log_adj) {
    std::optional<std::vector<Logical>> ordered = IntSetOrder::arrange(partners, partners);
    if (!ordered) return std::nullopt;
    partners = std::move(*ordered);
  }
  orders.phy_order.reserve(regions.size());
  std::vector<long long> ids;
  for (const Subgraph& sub : regions) {
    ids.clear();
    for (Qubit q : sub.qubits) {
      if (q < 0 || q >= core->size()) return std::nullopt;
      ids.push_back(core->ids[static_cast<std::size_t>(q)]);
    }
    std::optional<std::vector<Qubit>> ordered = IntSetOrder::arrange(sub.qubits, ids);
    if (!ordered) return std::nullopt;
    orders.phy_order.push_back(std::move(*ordered));
  }
  share_trials(chip, regions.size(), orders);
  return orders;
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
    PyRef result = ModuleNamespace::call(fn.get(), args);
    Two pair = unpack_two(result.get());
    Scored s = scored_result(std::move(pair.first));
    s.found = pair.second.get() != Py_None;
    s.layout.object = std::move(pair.second);
    return s;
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
  Subgraph sub;
  sub.object = PyRef::borrow(args[1]);
  Interactions inter;
  inter.object = PyRef::borrow(args[2]);
  Scored s = run_bfs(ns, *chip, sub, Counts{inter, true}, n);
  return pair_result(*chip, s);
}

PyRef py_score_subgraph(const ModuleNamespace& ns, PyObject* const* args) {
  std::unique_ptr<Chip> chip = make_chip(ns, args[0]);
  Subgraph sub;
  sub.object = PyRef::borrow(args[1]);
  Interactions inter;
  inter.object = PyRef::borrow(args[2]);
  LogDegree degree;
  degree.object = PyRef::borrow(args[3]);
  Scored s = run_score_subgraph(ns, *chip, sub, Counts{inter, true}, degree);
  return pair_result(*chip, s);
}

}  // namespace velmora
