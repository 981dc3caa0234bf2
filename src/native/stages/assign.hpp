// Assignment and scoring: layout evaluation, BFS assignment, and the scoring
// of a candidate region.
#pragma once

#include "chip/chip.hpp"
#include "namespace/module_namespace.hpp"
#include "stages/layout_data.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace velmora {

// A circuit whose logical qubits have at most this many partners each is
// chain-like: the chain path search is tried, and regions are also assigned
// by BFS.
inline constexpr std::size_t kChainPartners = 2;

// _eval_layout(chip, layout, interactions) through the module namespace.
// A rebound function's result is kept as it came in `score_object`, and is
// the double `score` only when it is a float.
Scored call_eval_layout(const ModuleNamespace& ns, Chip& chip, Layout& layout,
                        const Interactions& interactions);

// Interaction weight per logical qubit, for the qubits that interact:
// `weight[i]` is the summed count of qubit `qubits[i]` (ascending), any other
// qubit's is 0; and the object passed on to rebound functions (built on
// demand when native).  Sized by the pairs, not by the qubit numbers.
struct LogDegree {
  bool native = false;
  std::vector<Logical> qubits;
  std::vector<double> weight;
  PyRef object;
};
// The Python object of a native log_degree: a `Counter` as the driver builds
// it, built once and kept.
PyObject* log_degree_object(const ModuleNamespace& ns, const Interactions& interactions,
                            LogDegree& degree);

// _score_subgraph(chip, subgraph, interactions, log_degree).  Through the
// namespace, a rebound function's score is kept as call_eval_layout keeps it.
// The module's own score is the double `score`, or, where a rebound
// _eval_layout or _bfs_layout answered a value that is no float, the
// host's sum with it, kept as `score_object` when it is no float either.
Scored score_subgraph(const ModuleNamespace& ns, Chip& chip, Subgraph& subgraph,
                      const Interactions& interactions, LogDegree& degree);
Scored call_score_subgraph(const ModuleNamespace& ns, Chip& chip, Subgraph& subgraph,
                           const Interactions& interactions, LogDegree& degree);

// The BFS trials of one call's regions (defined where they run).
struct BfsTrialCache;

// The host set orders that scoring regions with the BFS assignment needs,
// read ahead (GIL held) so that the scoring itself can run without the
// interpreter: the partner sets once, and the qubit set of each region.
// The BFS assignment's `from collections import deque` is made `scorings`
// times, once for each scoring of a region the module makes.  The orders
// are made only for a circuit whose partner sets call for the BFS
// assignment (no logical qubit with more than two partners, every pair in
// 0 .. n-1); an empty one (`assigns` false) stands for any other.
struct BfsOrders {
  bool assigns = false;                       // the regions are assigned by BFS too
  std::vector<std::vector<Logical>> log_adj;  // partner sets, host order
  std::vector<std::vector<Qubit>> phy_order;  // per region, set(region), host order
  // Per region, the first region that can share its BFS trials: a trial's
  // outcome depends on the region's qubit set in set order (on the set
  // alone when no two of its qubits score the same), not on the region's
  // own order.  On the native chip such regions share their trials, worked
  // out as the regions are scored.
  std::vector<std::size_t> same_set;
  std::shared_ptr<BfsTrialCache> trials;
};
BfsOrders prepare_bfs_orders(const ModuleNamespace& ns, Chip& chip, const Interactions& interactions,
                             Logical n, const std::vector<Subgraph>& regions,
                             std::size_t scorings);
// The same orders worked out without the interpreter, for a native chip
// whose qubit ids and logical qubits are ints the host set model covers
// (IntSetOrder::usable() must have been asked with the GIL held); nothing
// when they need the host.  The imports are left to import_deques.
std::optional<BfsOrders> native_bfs_orders(const Chip& chip, const Interactions& interactions,
                                           Logical n, const std::vector<Subgraph>& regions);
// `from collections import deque`, once for each of `scorings` BFS
// assignments.
void import_deques(const ModuleNamespace& ns, std::size_t scorings);

// score_subgraph on `regions[region]` (each of length n) with the orders read
// ahead.  Runs no Python code when the chip's members run none and `ns`
// assumes the module's own functions (the caller may release the GIL).
Scored score_prepared_subgraph(const ModuleNamespace& ns, Chip& chip, Subgraph& subgraph,
                               const Interactions& interactions, LogDegree& degree,
                               const BfsOrders& orders, std::size_t region);

PyRef py_eval_layout(const ModuleNamespace& ns, PyObject* const* args);
PyRef py_bfs_layout(const ModuleNamespace& ns, PyObject* const* args);
PyRef py_score_subgraph(const ModuleNamespace& ns, PyObject* const* args);

}  // namespace velmora
