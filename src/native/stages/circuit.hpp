// Circuit reading: QCIS text -> number of logical qubits and the interaction
// counter; and reading interaction counters handed in from Python.
#pragma once

#include "namespace/module_namespace.hpp"
#include "stages/layout_data.hpp"

namespace velmora {

struct Circuit {
  Logical num_log = 0;
  Interactions interactions;  // `object` is the counter, filled as Python would
};

// Reads `qcis` (exactly a str).  The counter is made by calling the module's
// current `Counter` with no arguments; its keys are frozensets of the two
// qubit numbers of each pair's first appearance, in first-appearance order.
Circuit extract_interactions(const ModuleNamespace& ns, PyObject* qcis);

// The Python result of _extract_interactions: a new tuple (n, counter).
PyRef circuit_result(const Circuit& circuit);

// Reads a counter handed in from Python, by the protocol its consumer uses:
// `items()` for the (key, count) entries, or plain iteration for the keys
// alone (counts then read as 0).  Each key is taken apart into two items;
// when `n` is given (>= 0), an item outside 0 .. n-1 raises KeyError with the
// item, in the order qa then qb of each pair, as a dict lookup would.
Interactions read_counter_items(const ModuleNamespace& ns, PyObject* counter, Logical n = -1);
Interactions read_counter_keys(const ModuleNamespace& ns, PyObject* counter, Logical n = -1);

// KeyError for a logical qubit number (as a Python int).
[[noreturn]] void raise_key_error(Logical q);

}  // namespace velmora
