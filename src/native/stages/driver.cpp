// generate_layout: reads the circuit, settles the cases that need no search,
// and otherwise runs the candidate strategies: the chain path search, then
// region growth from the best-scored qubits with placement and scoring, and
// the refinement of the winner.

#include "stages/driver.hpp"

#include "chip/chip.hpp"
#include "chip/choices.hpp"
#include "chip/native_chip.hpp"
#include "host/hostset.hpp"
#include "stages/assign.hpp"
#include "stages/circuit.hpp"
#include "stages/refine.hpp"
#include "stages/region.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace velmora {
namespace {

// Regions are grown from this many of the best-scored qubits.
constexpr std::size_t kMaxSeeds = 50;
// A circuit of at most this many distinct pairs per logical qubit is
// sparse: its regions are also grown stretched.
constexpr Logical kSparsePairsPerQubit = 4;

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

// Two logical qubits: the best single coupler (best_coupler), which a native
// chip has chosen once already.
PyRef two_qubit_layout(Chip& chip) {
  const ChipCore* core = chip.tables_for({});
  const std::optional<std::pair<Qubit, Qubit>> coupler =
      core != nullptr ? core->best_coupler : best_coupler(chip);
  if (!coupler) return {};
  return new_layout(chip, coupler->first, coupler->second);
}

// log_degree: the summed counts of each logical qubit's pairs.  Only the
// qubits 0 .. num_log-1 are ever looked up, so only those of them that
// interact are kept, each summing its counts in pair order.
LogDegree build_log_degree(const Interactions& interactions, Logical num_log,
                           bool frozenset_keys) {
  LogDegree degree;
  degree.native = true;
  auto wanted = [&](Logical q) { return q >= 0 && q < num_log; };
  for (const Interaction& p : interactions.pairs) {
    if (frozenset_keys && p.qa == p.qb) {
      // The reader's one-qubit key (a gate naming one qubit twice) cannot be
      // taken apart into qa and qb.
      PyErr_SetString(PyExc_ValueError, "need more than 1 value to unpack");
      throw PythonError{};
    }
    for (Logical q : {p.qa, p.qb})
      if (wanted(q)) degree.qubits.push_back(q);
  }
  std::sort(degree.qubits.begin(), degree.qubits.end());
  degree.qubits.erase(std::unique(degree.qubits.begin(), degree.qubits.end()), degree.qubits.end());
  degree.weight.assign(degree.qubits.size(), 0.0);
  auto add = [&](Logical q, double cnt) {
    if (!wanted(q)) return;
    const auto at = std::lower_bound(degree.qubits.begin(), degree.qubits.end(), q) - degree.qubits.begin();
    degree.weight[static_cast<std::size_t>(at)] += cnt;
  };
  for (const Interaction& p : interactions.pairs) {
    add(p.qa, p.cnt);
    add(p.qb, p.cnt);
  }
  return degree;
}

// The largest number of distinct partners of a logical qubit; a pair naming
// a qubit outside 0 .. num_log-1 raises KeyError as the partner table would.
// The reader's pairs are distinct unordered pairs of two qubits already; a
// counter from Python may name a pair twice (in both orders, say).  Counted
// over the distinct pairs' ends, whatever the qubit numbers.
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
  std::vector<Logical> ends;
  for (const auto& [a, b] : seen) {
    ends.push_back(a);
    if (b != a) ends.push_back(b);
  }
  std::sort(ends.begin(), ends.end());
  std::size_t most = 0;
  for (std::size_t i = 0, j = 0; i < ends.size(); i = j) {
    while (j < ends.size() && ends[j] == ends[i]) ++j;
    most = std::max(most, j - i);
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

// The region-growth seeds: the best-scored qubits (ranked_qubits), which a
// native chip has ranked once already.
std::vector<Qubit> growth_seeds(Chip& chip) {
  if (const ChipCore* core = chip.tables_for({})) {
    const std::size_t count = std::min(kMaxSeeds, core->ranked.size());
    return {core->ranked.begin(), core->ranked.begin() + static_cast<std::ptrdiff_t>(count)};
  }
  return ranked_qubits(chip, kMaxSeeds,
                       [](const std::vector<double>& keys) { return sort_descending(keys); });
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

// The best candidate so far, as `if score > best_score:` from best_score =
// float("-inf") keeps it: the first of equal scores stays, NaN never wins.
// A score that is not a float (a rebound _score_subgraph may hand back any
// object, and the module's own sums what a rebound _eval_layout or
// _bfs_layout answered) is kept as it came and compared as the host
// compares it, which may run Python code; floats are compared as doubles.
class Best {
 public:
  void consider(Scored candidate) {
    const bool greater = is_float(candidate) && !score_object_ ? candidate.score > score_
                                                                : host_greater(candidate);
    if (!greater) return;
    score_ = candidate.score;
    score_object_ = is_float(candidate) ? PyRef() : candidate.score_object;
    scored_ = std::move(candidate);
  }
  Scored& scored() { return scored_; }

 private:
  static bool is_float(const Scored& s) {
    return !s.score_object || PyFloat_CheckExact(s.score_object.get());
  }
  bool host_greater(const Scored& candidate) const {
    PyRef score = is_float(candidate) ? own(PyFloat_FromDouble(candidate.score))
                                      : candidate.score_object;
    PyRef best = score_object_ ? score_object_ : own(PyFloat_FromDouble(score_));
    return check(PyObject_RichCompareBool(score.get(), best.get(), Py_GT)) == 1;
  }

  Scored scored_;
  double score_ = -std::numeric_limits<double>::infinity();
  PyRef score_object_;  // the best score as it came, when it is not a float
};

// The growth and scoring loop: from each seed, the quality-first region
// and, for sparse circuits, the stretched one; each region of the full size
// is scored, and the first best-scoring placement wins.  `Loop` is how the
// loop reaches the chip and the stages (ObservedLoop, TablesLoop): it grows a
// region, scores it (now or later), hears when a seed is done, and hands
// back the winner.
template <class Loop>
Scored grow_and_score(Loop& loop, const std::vector<Qubit>& seeds, Logical num_log, bool sparse) {
  Best best;
  for (Qubit physical_seed : seeds) {
    for (int mode = 0; mode < (sparse ? 2 : 1); ++mode) {
      const bool stretched = mode == 1;
      Subgraph sub = loop.grow(physical_seed, num_log, stretched);
      if (static_cast<Logical>(sub.qubits.size()) < num_log) continue;
      loop.score(std::move(sub), stretched, best);
    }
    loop.seed_done();
  }
  return loop.finish(best);
}

// Every step as the module's namespace binds it, each made when the loop
// reaches it: the loop for any chip whose members run Python code, or any
// namespace in which a function of the loop is rebound.
class ObservedLoop {
 public:
  ObservedLoop(const ModuleNamespace& ns, Chip& chip, const Interactions& interactions,
               LogDegree& degree)
      : ns_(ns), chip_(chip), interactions_(interactions), degree_(degree), grower_(chip) {}

  Subgraph grow(Qubit seed, Logical size, bool stretched) {
    return call_grow_connected_subgraph(ns_, grower_, seed, size, stretched);
  }
  void score(Subgraph sub, bool, Best& best) {
    best.consider(call_score_subgraph(ns_, chip_, sub, interactions_, degree_));
  }
  void seed_done() {}
  Scored finish(Best& best) { return std::move(best.scored()); }

 private:
  const ModuleNamespace& ns_;
  Chip& chip_;
  const Interactions& interactions_;
  LogDegree& degree_;
  RegionGrower grower_;
};

// The loop on a chip's tables with the GIL released: a chip whose members
// run no Python code and the module's own functions (loop_runs_natively), so
// nothing in the loop can rebind a name or observe when a step is made.
//
// From one seed, the stretched growth often picks the very region the
// quality-first growth picked.  Scoring it again would give the same score,
// which cannot replace the first, so it is scored once (the BFS
// assignment's import is still made for each scoring the module makes).
//
// When the regions are also assigned by BFS (`bfs`: no logical qubit has
// more than two partners), whose set orders are read from host sets, all
// regions are grown first, those orders are read, and then the regions are
// scored.  Neither growth nor scoring runs Python code, so doing all growth
// before all scoring changes nothing that can be observed.  Where the host's
// set model covers the orders they are worked out natively, and then nothing
// between the BFS assignment's imports and the end of the loop can be
// observed either: the imports are made after the scoring, with the GIL that
// the rest of the call takes back anyway, and the loop is one stretch
// without the GIL from the first growth to the last scoring.  Should the
// scoring fail, the imports are made before its error is raised (an import
// that fails raises its own error instead, as it would have before the
// scoring).  Otherwise the orders and imports are made with the GIL held.
//
// The refinement's search is then worked out in the same stretch, when
// `ahead` allows it: the winner's refinement takes the GIL back only for
// what it must do with it.
class TablesLoop {
 public:
  TablesLoop(const ModuleNamespace& ns, Chip& chip, Logical num_log, bool bfs,
             const Interactions& interactions, LogDegree& degree, RefinementAhead& ahead)
      : ns_(ns), own_(ns.assuming_own_functions()), chip_(chip), num_log_(num_log), bfs_(bfs),
        interactions_(interactions), degree_(degree), ahead_(ahead) {
    if (bfs_) IntSetOrder::usable();  // found with the GIL held, once
    released_.emplace();
    grower_.emplace(chip);
  }

  Subgraph grow(Qubit seed, Logical size, bool stretched) {
    return call_grow_connected_subgraph(own_, *grower_, seed, size, stretched);
  }
  void score(Subgraph sub, bool stretched, Best& best) {
    ++scorings_;
    if (!stretched) quality_ = sub.qubits;
    else if (sub.qubits == quality_) return;
    if (bfs_)
      regions_.push_back(std::move(sub));
    else
      best.consider(score_prepared_subgraph(own_, chip_, sub, interactions_, degree_, kNoOrders, 0));
  }
  void seed_done() {
    quality_.clear();
    if (released_->signals_pending()) throw PythonError{};
  }
  Scored finish(Best& best) {
    grower_.reset();
    if (bfs_ && scorings_ > 0) score_regions(best);
    else ahead_.run(chip_, best.scored().layout, interactions_, *released_);
    Scored winner = std::move(best.scored());
    // The native work's buffers are freed before the GIL is taken back.
    std::vector<Subgraph>().swap(regions_);
    released_.reset();
    if (imports_after_) import_deques(ns_, scorings_);
    return winner;
  }

 private:
  void score_regions(Best& best) {
    std::optional<BfsOrders> orders = native_bfs_orders(chip_, interactions_, num_log_, regions_);
    imports_after_ = orders.has_value();
    if (!imports_after_) {
      GilReleased::Reacquired gil;
      orders = prepare_bfs_orders(ns_, chip_, interactions_, num_log_, regions_, scorings_);
    }
    try {
      for (std::size_t i = 0; i < regions_.size(); ++i) {
        best.consider(
            score_prepared_subgraph(own_, chip_, regions_[i], interactions_, degree_, *orders, i));
        if (released_->signals_pending()) throw PythonError{};
      }
      ahead_.run(chip_, best.scored().layout, interactions_, *released_);
    } catch (...) {
      if (imports_after_) {
        GilReleased::Reacquired gil;
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyRef kept_type = PyRef::steal(type);
        PyRef kept_value = PyRef::steal(value);
        PyRef kept_traceback = PyRef::steal(traceback);
        import_deques(ns_, scorings_);  // an import's own error comes first
        PyErr_Restore(kept_type.release(), kept_value.release(), kept_traceback.release());
      }
      throw;
    }
  }

  static inline const BfsOrders kNoOrders{};

  const ModuleNamespace& ns_;
  const ModuleNamespace own_;  // assumes the module's own functions
  Chip& chip_;
  const Logical num_log_;
  const bool bfs_;
  const Interactions& interactions_;
  LogDegree& degree_;
  RefinementAhead& ahead_;
  std::vector<Subgraph> regions_;  // with BFS: the regions to score, repeats left out
  std::size_t scorings_ = 0;       // the regions the module scores, repeats included
  std::vector<Qubit> quality_;     // the seed's quality-first region
  bool imports_after_ = false;
  std::optional<GilReleased> released_;
  std::optional<RegionGrower> grower_;  // made and dropped without the GIL
};

// Region growth from each seed, quality-first and, for sparse circuits,
// stretched; the first best-scoring placement is refined.
// `from_reader`: the interactions are the module's own reader's.
PyRef general_strategy(const ModuleNamespace& ns, Chip& chip, PyObject* seed, Logical num_log,
                       const Interactions& interactions, LogDegree& degree, bool from_reader) {
  const bool chain_like = max_partners(interactions, num_log, from_reader) <= kChainPartners;
  if (chain_like) {
    // The chain's score is only tested for None (`found`); a rebound
    // _eval_layout or _chain_layout may have answered anything else.
    Scored chain = call_chain_layout(ns, chip, interactions, num_log);
    if (chain.found && is_perfect_chain(chip, chain.layout, interactions, num_log))
      return PyRef::borrow(layout_object(chip, chain.layout));
  }
  const std::vector<Qubit> seeds = growth_seeds(chip);
  const auto num_pairs = static_cast<Logical>(interactions.pairs.size());
  const bool sparse = num_pairs <= kSparsePairsPerQubit * num_log;

  RefinementAhead ahead;
  Scored best;
  if (loop_runs_natively(ns, chip, num_log, degree)) {
    ahead.allow(ns, seed);
    TablesLoop loop(ns, chip, num_log, chain_like, interactions, degree, ahead);
    best = grow_and_score(loop, seeds, num_log, sparse);
  } else {
    ObservedLoop loop(ns, chip, interactions, degree);
    best = grow_and_score(loop, seeds, num_log, sparse);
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
