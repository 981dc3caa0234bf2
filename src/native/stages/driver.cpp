// generate_layout: reads the circuit, settles the cases that need no search,
// and otherwise runs the candidate strategies: the chain path search, then
// region growth from the best-scored qubits with placement and scoring, and
// the refinement of the winner.

#include "stages/driver.hpp"

#include "stages/assign.hpp"
#include "chip/chip.hpp"
#include "stages/circuit.hpp"
#include "host/hostset.hpp"
#include "chip/native_chip.hpp"
#include "stages/refine.hpp"
#include "stages/region.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace velmora {
namespace {

constexpr std::size_t kMaxSeeds = 50;

// _extract_interactions(qcis) through the namespace, unpacked as
// `num_log, interactions = ...`.  A rebound reader's counter is read back
// with items(), after the empty-circuit test, by `read_counts`.
struct Extracted {
  Logical num_log = 0;
  Circuit circuit;      // native result, when the module's own reader ran
  PyRef counter;        // the counter object, when a rebound reader ran
};

Logical as_qubit_count(PyObject* value) {
  PyRef index = own(PyNumber_Index(value));
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (n == -1) check_error();
  if (overflow != 0) {
    PyErr_SetString(PyExc_OverflowError, "number of logical qubits out of range");
    throw PythonError{};
  }
  return n;
}

Extracted extract(const ModuleNamespace& ns, PyObject* qcis) {
  Extracted out;
  if (PyRef fn = ns.rebound(Fn::extract_interactions)) {
    PyObject* args[] = {qcis};
    PyRef result = ModuleNamespace::call(fn.get(), args);
    Two two = unpack_two(result.get());
    out.num_log = as_qubit_count(two.first.get());
    out.counter = std::move(two.second);
  } else {
    out.circuit = extract_interactions(ns, qcis);
    out.num_log = out.circuit.num_log;
  }
  return out;
}

Interactions interactions_of(const ModuleNamespace& ns, Extracted& ex) {
  if (!ex.counter) return std::move(ex.circuit.interactions);
  return read_counter_items(ns, ex.counter.get());
}

PyRef new_layout(Chip& chip, Qubit a, Qubit b) {
  PyRef dict = own(PyDict_New());
  PyRef zero = own(PyLong_FromLong(0));
  PyRef one = own(PyLong_FromLong(1));
  check(PyDict_SetItem(dict.get(), zero.get(), chip.qubit(a)));
  check(PyDict_SetItem(dict.get(), one.get(), chip.qubit(b)));
  return dict;
}

// Two logical qubits: the best single coupler, by CZ error and the mean
// readout and single-qubit errors of its ends.  A native chip has made the
// choice once, from the same numbers.
PyRef two_qubit_layout(Chip& chip) {
  if (const ChipCore* core = chip.native_tables()) {
    if (core->best_coupler < 0) return {};
    const auto [a, b] = core->couplers[static_cast<std::size_t>(core->best_coupler)];
    return new_layout(chip, a, b);
  }
  double best_score = -std::numeric_limits<double>::infinity();
  Qubit best_a = -1, best_b = -1;
  chip.edges([&](Qubit a, Qubit b) {
    const double cz = chip.cz_error(a, b);
    const double ro_a = chip.readout_err(a, kMissingReadout);
    const double ro_b = chip.readout_err(b, kMissingReadout);
    const double sg_a = chip.single_err(a, kMissingSingle);
    const double sg_b = chip.single_err(b, kMissingSingle);
    const double score = coupler_score(cz, ro_a, ro_b, sg_a, sg_b);
    if (score > best_score) {
      best_score = score;
      best_a = a;
      best_b = b;
    }
  });
  if (best_a < 0) return {};
  return new_layout(chip, best_a, best_b);
}

// log_degree: the summed counts of each logical qubit's pairs.  Only the
// qubits 0 .. num_log-1 are ever looked up, so only they are kept.
LogDegree build_log_degree(const Interactions& interactions, Logical num_log,
                           bool frozenset_keys) {
  LogDegree degree;
  degree.weight.assign(static_cast<std::size_t>(num_log), 0.0);
  auto add = [&](Logical q, double cnt) {
    if (q >= 0 && q < num_log) degree.weight[static_cast<std::size_t>(q)] += cnt;
  };
  for (const Interaction& p : interactions.pairs) {
    if (frozenset_keys && p.qa == p.qb) {
      // The reader's one-qubit key (a gate naming one qubit twice) cannot be
      // taken apart into qa and qb.
      PyErr_SetString(PyExc_ValueError, "need more than 1 value to unpack");
      throw PythonError{};
    }
    add(p.qa, p.cnt);
    add(p.qb, p.cnt);
  }
  return degree;
}

// The largest number of distinct partners of a logical qubit; a pair naming
// a qubit outside 0 .. num_log-1 raises KeyError as the partner table would.
// The reader's pairs are distinct unordered pairs of two qubits already; a
// counter from Python may name a pair twice (in both orders, say).
std::size_t max_partners(const Interactions& interactions, Logical num_log, bool distinct) {
  std::vector<std::pair<Logical, Logical>> seen;
  for (const Interaction& p : interactions.pairs) {
    if (p.qa < 0 || p.qa >= num_log) raise_key_error(p.qa);
    if (p.qb < 0 || p.qb >= num_log) raise_key_error(p.qb);
    seen.push_back(std::minmax(p.qa, p.qb));
  }
  if (!distinct) {
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  }
  std::vector<std::size_t> partners(static_cast<std::size_t>(num_log), 0);
  std::size_t most = 0;
  for (const auto& [a, b] : seen) {
    most = std::max(most, ++partners[static_cast<std::size_t>(a)]);
    if (b != a) most = std::max(most, ++partners[static_cast<std::size_t>(b)]);
  }
  return most;
}

// The physical qubit of logical `q` under a layout that may be native or a
// Python mapping (read by subscription).
Qubit placed(Chip& chip, const Layout& layout, const std::vector<Qubit>& dense, Logical q) {
  if (layout.native) return dense[static_cast<std::size_t>(q)];
  PyRef key = own(PyLong_FromLongLong(q));
  PyRef phys = own(PyObject_GetItem(layout.object.get(), key.get()));
  return chip.intern(phys.get());
}

bool is_perfect_chain(Chip& chip, const Layout& layout, const Interactions& interactions,
                      Logical num_log) {
  std::vector<Qubit> dense;
  if (layout.native) dense = dense_layout(layout, static_cast<std::size_t>(num_log));
  for (const Interaction& p : interactions.pairs) {
    const Qubit pa = placed(chip, layout, dense, p.qa);
    const Qubit pb = placed(chip, layout, dense, p.qb);
    if (!chip.coupling(pa, pb)) return false;
  }
  return true;
}

// The region-growth seeds: the chip's qubits by descending qubit_score,
// the first 50.
std::vector<Qubit> growth_seeds(Chip& chip) {
  if (const ChipCore* core = chip.native_tables()) {
    const std::size_t count = std::min(kMaxSeeds, core->ranked.size());
    return {core->ranked.begin(), core->ranked.begin() + static_cast<std::ptrdiff_t>(count)};
  }
  std::vector<Qubit> first;
  chip.nodes(first);
  // phy_scores: every qubit of the first nodes() call is interned by now.
  std::vector<double> score_of(static_cast<std::size_t>(chip.count()), 0.0);
  std::vector<bool> scored(score_of.size(), false);
  for (Qubit q : first) {
    score_of[static_cast<std::size_t>(q)] = chip.qubit_score(q);
    scored[static_cast<std::size_t>(q)] = true;
  }
  std::vector<Qubit> second;
  chip.nodes(second);
  std::vector<double> keys;
  keys.reserve(second.size());
  for (Qubit q : second) {
    if (static_cast<std::size_t>(q) >= scored.size() || !scored[static_cast<std::size_t>(q)]) {
      PyErr_SetObject(PyExc_KeyError, chip.qubit(q));
      throw PythonError{};
    }
    keys.push_back(score_of[static_cast<std::size_t>(q)]);
  }
  std::vector<Qubit> seeds;
  for (std::size_t i : sort_descending(keys)) {
    if (seeds.size() == kMaxSeeds) break;
    seeds.push_back(second[i]);
  }
  return seeds;
}

bool has_layout(const Scored& s) {
  return s.layout.native || (s.layout.object && s.layout.object.get() != Py_None);
}

// The functions the growth and scoring loop hands off to.
constexpr Fn kLoopFns[] = {Fn::grow_connected_subgraph, Fn::score_subgraph, Fn::eval_layout,
                           Fn::bfs_layout};

// Whether the growth and scoring loop can run without the interpreter: a
// chip whose members run no Python code, the module's own functions in the
// namespace, and degree weights that sort natively (no NaN).  Nothing in
// the loop can then run Python code that would rebind a name.
bool loop_runs_natively(const ModuleNamespace& ns, const Chip& chip, Logical num_log,
                        const LogDegree& degree) {
  if (chip.observable() || num_log < 1) return false;
  for (double w : degree.weight)
    if (std::isnan(w)) return false;
  return ns.binds_own(kLoopFns);
}

struct Best {
  Scored scored;
  double score = -std::numeric_limits<double>::infinity();

  void consider(Scored candidate) {
    if (candidate.score > score) {
      score = candidate.score;
      scored = std::move(candidate);
    }
  }
};

// The loop as the module runs it, with every hand-off through the namespace.
Scored grow_and_score(const ModuleNamespace& ns, Chip& chip, const std::vector<Qubit>& seeds,
                      Logical num_log, bool sparse, const Interactions& interactions,
                      LogDegree& degree) {
  Best best;
  RegionGrower grower(chip);
  for (Qubit physical_seed : seeds) {
    for (int mode = 0; mode < (sparse ? 2 : 1); ++mode) {
      Subgraph sub = call_grow_connected_subgraph(ns, grower, physical_seed, num_log, mode == 1);
      if (static_cast<Logical>(sub.qubits.size()) < num_log) continue;
      best.consider(call_score_subgraph(ns, chip, sub, interactions, degree));
    }
  }
  return std::move(best.scored);
}

// The same loop with the GIL released.  When the regions are also assigned
// by BFS, whose set orders are read from host sets, all regions are grown
// first, those orders are read with the GIL held, and then the regions are
// scored.  Neither growth nor scoring runs Python code, so doing all growth
// before all scoring changes nothing that can be observed.
//
// From one seed, the stretched growth often picks the very region the
// quality-first growth picked.  Scoring it again would give the same score,
// which cannot replace the first, so it is scored once (the BFS
// assignment's import is still made for each scoring the module makes).
//
// When the set orders are worked out natively, nothing between those
// imports and the end of the loop can be observed, so the imports are made
// after the scoring, with the GIL that the rest of the call takes back
// anyway: one stretch without the GIL from the first growth to the last
// scoring.  Should the scoring fail, the imports are made before its error
// is raised (an import that fails raises its own error instead, as it
// would have before the scoring).
//
// The refinement's search is then worked out in the same stretch, when
// `ahead` allows it: the winner's refinement takes the GIL back only for
// what it must do with it.
//
// `bfs`: the regions are also assigned by BFS (no logical qubit has more
// than two partners).
Scored grow_and_score_natively(const ModuleNamespace& ns, Chip& chip, const std::vector<Qubit>& seeds,
                               Logical num_log, bool sparse, bool bfs,
                               const Interactions& interactions, LogDegree& degree,
                               RefinementAhead& ahead) {
  const ModuleNamespace native = ns.assuming_own_functions();
  const BfsOrders none;
  if (bfs) IntSetOrder::usable();  // found with the GIL held, once
  std::vector<Subgraph> regions;  // with BFS: the regions to score, repeats left out
  std::size_t scorings = 0;       // the regions the module scores, repeats included
  Best best;
  std::optional<GilReleased> released(std::in_place);
  {
    RegionGrower grower(chip);
    std::vector<Qubit> quality;
    for (Qubit physical_seed : seeds) {
      quality.clear();
      for (int mode = 0; mode < (sparse ? 2 : 1); ++mode) {
        Subgraph sub =
            call_grow_connected_subgraph(native, grower, physical_seed, num_log, mode == 1);
        if (static_cast<Logical>(sub.qubits.size()) < num_log) continue;
        ++scorings;
        if (mode == 0) quality = sub.qubits;
        else if (sub.qubits == quality) continue;
        if (bfs)
          regions.push_back(std::move(sub));
        else
          best.consider(score_prepared_subgraph(native, chip, sub, interactions, degree, none, 0));
      }
      if (released->signals_pending()) throw PythonError{};
    }
  }
  if (!bfs || scorings == 0) {
    ahead.run(chip, best.scored.layout, interactions, *released);
    return std::move(best.scored);
  }
  // The BFS assignment's set orders, natively where the host's set model
  // covers them; its imports, one per scoring, with the GIL.
  std::optional<BfsOrders> orders = native_bfs_orders(chip, interactions, num_log, regions);
  const bool imports_after = orders.has_value();
  if (!imports_after) {
    GilReleased::Reacquired gil;
    orders = prepare_bfs_orders(ns, chip, interactions, num_log, regions, scorings);
  }
  try {
    for (std::size_t i = 0; i < regions.size(); ++i) {
      best.consider(
          score_prepared_subgraph(native, chip, regions[i], interactions, degree, *orders, i));
      if (released->signals_pending()) throw PythonError{};
    }
    ahead.run(chip, best.scored.layout, interactions, *released);
  } catch (...) {
    if (imports_after) {
      GilReleased::Reacquired gil;
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      PyRef kept_type = PyRef::steal(type);
      PyRef kept_value = PyRef::steal(value);
      PyRef kept_traceback = PyRef::steal(traceback);
      import_deques(ns, scorings);  // an import's own error comes first
      PyErr_Restore(kept_type.release(), kept_value.release(), kept_traceback.release());
    }
    throw;
  }
  // The native work's buffers are freed before the GIL is taken back.
  orders.reset();
  std::vector<Subgraph>().swap(regions);
  released.reset();
  if (imports_after) import_deques(ns, scorings);
  return std::move(best.scored);
}

// Region growth from each seed, quality-first and, for sparse circuits,
// stretched; the first best-scoring placement is refined.
// `from_reader`: the interactions are the module's own reader's.
PyRef general_strategy(const ModuleNamespace& ns, Chip& chip, PyObject* seed, Logical num_log,
                       const Interactions& interactions, LogDegree& degree, bool from_reader) {
  const bool chain_like = max_partners(interactions, num_log, from_reader) <= 2;
  if (chain_like) {
    Scored chain = call_chain_layout(ns, chip, interactions, num_log);
    if (chain.found && is_perfect_chain(chip, chain.layout, interactions, num_log))
      return PyRef::borrow(layout_object(chip, chain.layout));
  }
  const std::vector<Qubit> seeds = growth_seeds(chip);
  const auto num_pairs = static_cast<Logical>(interactions.pairs.size());
  const bool sparse = num_pairs <= 4 * num_log;

  RefinementAhead ahead;
  Scored best;
  if (loop_runs_natively(ns, chip, num_log, degree)) {
    ahead.allow(ns, seed);
    best = grow_and_score_natively(ns, chip, seeds, num_log, sparse, chain_like, interactions,
                                   degree, ahead);
  } else {
    best = grow_and_score(ns, chip, seeds, num_log, sparse, interactions, degree);
  }
  if (!has_layout(best)) return PyRef::borrow(Py_None);
  Layout refined = call_refine_layout(ns, chip, best.layout, interactions, seed, &ahead);
  return PyRef::borrow(layout_object(chip, refined));
}

}  // namespace

PyRef py_extract_interactions(const ModuleNamespace& ns, PyObject* const* args) {
  return circuit_result(extract_interactions(ns, args[0]));
}

PyRef py_generate_layout(const ModuleNamespace& ns, PyObject* const* args) {
  PyObject* qcis = args[0];
  PyObject* chip_object = args[1];
  PyObject* seed = args[2];

  Extracted ex = extract(ns, qcis);
  if (ex.num_log == 0) return own(PyDict_New());
  Interactions interactions = interactions_of(ns, ex);
  LogDegree degree = build_log_degree(interactions, std::max<Logical>(ex.num_log, 0), !ex.counter);

  std::unique_ptr<Chip> chip = make_chip(ns, chip_object);
  if (ex.num_log == 2) {
    if (PyRef layout = two_qubit_layout(*chip)) return layout;
  }
  if (ex.num_log < 0) {
    // range() of a negative count is empty: no partner sets, no region of
    // that size can be too small.
    ex.num_log = 0;
  }
  return general_strategy(ns, *chip, seed, ex.num_log, interactions, degree, !ex.counter);
}

}  // namespace velmora
