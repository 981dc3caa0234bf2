// Refinement: the position-aware cost model and the simulated-annealing
// search over it.
#pragma once

#include "chip.hpp"
#include "surface.hpp"
#include "types.hpp"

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

// _refine_layout(chip, layout, interactions, seed): a new layout with the
// keys of `layout` in its order.
Layout refine_layout(const Env& env, Chip& chip, Layout& layout,
                     const Interactions& interactions, PyObject* seed);
// Through the namespace; the result of a rebound function is kept as is in
// `object`.
Layout call_refine_layout(const Env& env, Chip& chip, Layout& layout,
                          const Interactions& interactions, PyObject* seed);

PyRef py_build_cost_matrix(const Env& env, PyObject* const* args);
PyRef py_sa_cost(const Env& env, PyObject* const* args);
PyRef py_refine_layout(const Env& env, PyObject* const* args);

}  // namespace velmora
