/*
 * Turns native layouts and regions into Python objects on first request, keeping each in its
 * struct so later calls return the same object.
 */
#include "stages/layout_data.hpp"

namespace velmora {

PyObject* layout_object(Chip& chip, Layout& layout) {
  if (!layout.object) {
    PyRef dict = own(PyDict_New());
    for (std::size_t i = 0; i < layout.logical.size(); ++i) {
      PyRef key = own(PyLong_FromLongLong(layout.logical[i]));
      check(PyDict_SetItem(dict.get(), key.get(), chip.qubit(layout.physical[i])));
    }
    // Stored only once filled, so an exception midway leaves no partial dictionary cached.
    layout.object = std::move(dict);
  }
  return layout.object.get();
}

std::vector<Qubit> dense_layout(const Layout& layout, std::size_t n) {
  std::vector<Qubit> at(n, -1);
  for (std::size_t i = 0; i < layout.logical.size(); ++i) {
    const Logical q = layout.logical[i];
    // Out-of-range logical qubits are skipped: with n = 3, logical 5 writes nothing.
    if (q >= 0 && static_cast<std::size_t>(q) < n) at[static_cast<std::size_t>(q)] = layout.physical[i];
  }
  return at;
}

PyObject* subgraph_object(Chip& chip, Subgraph& sub) {
  if (!sub.object) sub.object = qubit_list(chip, sub.qubits);
  return sub.object.get();
}

}  // namespace velmora
