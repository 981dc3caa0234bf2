// Refinement: the position-aware cost model and the simulated-annealing
// search over it.
#pragma once

#include "chip/chip.hpp"
#include "binding/module_namespace.hpp"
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

// A refinement's search worked out ahead of its turn, in a stretch without
// the GIL: the search that the standard generator, seeded from an int, makes
// on a native layout of a native chip.  The refinement takes its result
// only when, at its turn, it finds it would make that very search: the same
// layout, native draws seeded from the same words, its own functions bound.
// Everything it does with the GIL (imports, the generator's checks, the
// namespace look-ups) it still does, in its order.
struct Foreseen {
  std::vector<std::uint32_t> seed_words;
  std::vector<Logical> order;  // the layout searched: its logical qubits in order,
  std::vector<Qubit> pos;      // and the physical qubit of each logical one
  Layout result;
};

// The words a generator seeded with `seed` starts from, when a search for
// this seed is worth working out ahead: an int seed, no tracing or
// profiling, and none of the refinement's functions rebound now.
std::optional<std::vector<std::uint32_t>> foreseeable_seed(const ModuleNamespace& ns, PyObject* seed);

// The search the refinement of `layout` would make natively from the seed
// `seed_words`, run inside `released`; nothing when it would not search
// this layout on the chip's tables.
std::optional<Foreseen> refine_ahead(Chip& chip, const Layout& layout,
                                     const Interactions& interactions,
                                     const std::vector<std::uint32_t>& seed_words,
                                     GilReleased& released);

// _refine_layout(chip, layout, interactions, seed): a new layout with the
// keys of `layout` in its order.  `foreseen`: a search worked out ahead.
Layout refine_layout(const ModuleNamespace& ns, Chip& chip, Layout& layout,
                     const Interactions& interactions, PyObject* seed,
                     const Foreseen* foreseen = nullptr);
// Through the namespace; the result of a rebound function is kept as is in
// `object`.
Layout call_refine_layout(const ModuleNamespace& ns, Chip& chip, Layout& layout,
                          const Interactions& interactions, PyObject* seed,
                          const Foreseen* foreseen = nullptr);

PyRef py_build_cost_matrix(const ModuleNamespace& ns, PyObject* const* args);
PyRef py_sa_cost(const ModuleNamespace& ns, PyObject* const* args);
PyRef py_refine_layout(const ModuleNamespace& ns, PyObject* const* args);

}  // namespace velmora
