// Region search: connected regions grown greedily, and best simple paths for
// chain-shaped circuits.
#pragma once

#include "chip/chip.hpp"
#include "namespace/module_namespace.hpp"
#include "stages/layout_data.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace velmora {

// _grow_connected_subgraph(chip, seed, size, stretched): the regions grown
// from a seed, quality-first or stretched, for one call on one chip; the
// working buffers are kept from one region to the next.
class RegionGrower {
 public:
  explicit RegionGrower(Chip& chip);
  ~RegionGrower();
  RegionGrower(const RegionGrower&) = delete;
  RegionGrower& operator=(const RegionGrower&) = delete;

  Chip& chip() const { return chip_; }
  std::vector<Qubit> grow(Qubit seed, Logical size, bool stretched);

 private:
  class KeptTableGrowth;
  Chip& chip_;
  std::unique_ptr<KeptTableGrowth> tables_;  // for a native chip
};

// The same through the module namespace (the driver's call site).
Subgraph call_grow_connected_subgraph(const ModuleNamespace& ns, RegionGrower& grower, Qubit seed,
                                      Logical size, bool stretched);

// Start-qubit bound of the path search: a slice end with the host's rules.
struct TopK {
  bool all = false;     // None
  Py_ssize_t end = 50;  // may be negative
};

// _find_best_path(chip, length, top_k): the best simple path of `length`
// qubits, or nothing.  Reads _MAX_EXHAUSTIVE_PATH from the namespace.
std::optional<std::vector<Qubit>> find_best_path(const ModuleNamespace& ns, Chip& chip,
                                                 Logical length, TopK top_k);

// _chain_layout(chip, interactions, n).  `found` is whether the score is not
// None, all that the driver asks of it: false for (None, None), and for a
// placement that a rebound _eval_layout scored None.
Scored chain_layout(const ModuleNamespace& ns, Chip& chip, const Interactions& interactions,
                    Logical n);
Scored call_chain_layout(const ModuleNamespace& ns, Chip& chip, const Interactions& interactions,
                         Logical n);

// Python entries: `args` holds the parameters in signature order, defaults
// filled in (borrowed references).  They return a new reference.
PyRef py_grow_connected_subgraph(const ModuleNamespace& ns, PyObject* const* args);
PyRef py_find_best_path(const ModuleNamespace& ns, PyObject* const* args);
PyRef py_chain_layout(const ModuleNamespace& ns, PyObject* const* args);

}  // namespace velmora
