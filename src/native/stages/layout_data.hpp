// Native data shared by the algorithms: interaction lists and layouts.
#pragma once

#include "chip/chip.hpp"
#include "host/numbers.hpp"
#include "host/pyref.hpp"

#include <cstdint>
#include <vector>

namespace velmora {

// Logical qubit number, as the circuit names it.
using Logical = std::int64_t;

// One distinct interacting pair of the counter.  `qa` and `qb` come in the
// order in which iterating the pair's key yields them: later stages ask the
// chip about the pair in that orientation only.
struct Interaction {
  Logical qa;
  Logical qb;
  double cnt;
  bool swapped = false;  // the pair first appeared as (qb, qa)
};

// The interaction counter: native pairs in the counter's order, and the
// counter object itself, which hand-offs to rebound functions pass on.
struct Interactions {
  std::vector<Interaction> pairs;
  // The counter object (see counter()); empty while the reader's counter is
  // still to be made.
  mutable PyRef object;
  // When set, counter() makes the counter on first use: an instance of this
  // type (the genuine collections.Counter, whose construction runs no code
  // but its own) filled with the pairs' first appearances and counts.
  PyObject* deferred_type = nullptr;

  // The counter object (borrowed).
  PyObject* counter() const;
  // Whether every pair's qubits lie in 0 .. n-1.
  bool within(Logical n) const;
};

// A layout: logical qubit -> physical qubit, in insertion order.  Layouts
// built natively have `logical`/`physical` filled and `object` empty until a
// hand-off needs it; layouts that came from Python code have `object` set,
// and the native form only where a consumer has read it.
struct Layout {
  std::vector<Logical> logical;
  std::vector<Qubit> physical;
  PyRef object;
  bool native = false;  // logical/physical are filled
};

// The Python dictionary of a layout (built once and kept in `layout`).
PyObject* layout_object(Chip& chip, Layout& layout);

// A dense table logical -> physical for the logical qubits 0 .. n-1 (-1 for
// absent ones), from a native layout.
std::vector<Qubit> dense_layout(const Layout& layout, std::size_t n);

}  // namespace velmora

namespace velmora {

// A region of the chip: distinct physical qubits in the order chosen.  Native
// regions have `qubits` filled; a region returned by Python code keeps its
// object, which is passed on unchanged, and `qubits` holds what reading it
// with len() and indexing gave.
struct Subgraph {
  std::vector<Qubit> qubits;
  PyRef object;
};

// The Python list of a native region (built once and kept).
PyObject* subgraph_object(Chip& chip, Subgraph& sub);

// A placement with its score, the (score, layout) pairs of the assignment
// stages.  `found` false stands for (None, None) or a None layout.
struct Scored {
  bool found = false;
  double score = 0.0;
  PyRef score_object;  // the score as Python code returned it, if it did
  Layout layout;
};

}  // namespace velmora
