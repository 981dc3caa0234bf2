// Refinement: the position-aware cost model and the simulated-annealing
// search over it.
#pragma once

#include "chip/chip.hpp"
#include "namespace/module_namespace.hpp"
#include "stages/layout_data.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora {

// The cost matrix, dense and row-major over logical qubits 0 .. n-1; or, when
// a rebound function built it, that object (read by subscription).
struct CostMatrix {
  std::size_t n = 0;
  std::vector<double> w;
  PyRef object;
};

// _build_cost_matrix(chip, interactions, n) on native pairs.
CostMatrix build_cost_matrix(const Interactions& interactions, Logical n);

class HostRandom;

// The refinement's search worked out ahead of its turn, in a stretch without
// the GIL: the search that the standard generator, seeded from an int, makes
// on a native layout of a native chip's tables.  The refinement takes its
// result only when, at its turn, it finds it would make that very search:
// the same layout, native draws seeded from the same words, its own
// functions bound.  Everything it does with the GIL (imports, the
// generator's checks, the namespace look-ups) it still does, in its order.
class RefinementAhead {
 public:
  // Allows the search for `seed` to be worked out ahead when it is worth it:
  // an int seed, no tracing or profiling, and none of the refinement's
  // functions rebound now.  Asked with the GIL held, before the stretch.
  void allow(const ModuleNamespace& ns, PyObject* seed);
  // Works out, inside `released`, the search the refinement of `best` would
  // make, when allowed and when it would search this layout on the tables.
  void run(Chip& chip, const Layout& best, const Interactions& interactions,
           GilReleased& released);
  // The search worked out, if it is the one the refinement of this layout
  // would make with `rng`; null otherwise.
  const Layout* result_for(const HostRandom& rng, const std::vector<Logical>& order,
                           const std::vector<Qubit>& pos) const;

 private:
  std::optional<std::vector<std::uint32_t>> seed_words_;
  std::vector<Logical> order_;  // the layout searched: its logical qubits in order,
  std::vector<Qubit> pos_;      // and the physical qubit of each logical one
  std::optional<Layout> result_;
};

// _refine_layout(chip, layout, interactions, seed): a new layout with the
// keys of `layout` in its order.  `ahead`: its search, possibly worked out.
Layout refine_layout(const ModuleNamespace& ns, Chip& chip, Layout& layout,
                     const Interactions& interactions, PyObject* seed,
                     const RefinementAhead* ahead = nullptr);
// Through the namespace; the result of a rebound function is kept as is in
// `object`.
Layout call_refine_layout(const ModuleNamespace& ns, Chip& chip, Layout& layout,
                          const Interactions& interactions, PyObject* seed,
                          const RefinementAhead* ahead = nullptr);

PyRef py_build_cost_matrix(const ModuleNamespace& ns, PyObject* const* args);
PyRef py_sa_cost(const ModuleNamespace& ns, PyObject* const* args);
PyRef py_refine_layout(const ModuleNamespace& ns, PyObject* const* args);

}  // namespace velmora
