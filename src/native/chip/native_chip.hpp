// The native chip description: immutable tables of one chip, and the chip
// access object that answers the layout algorithms from them.
//
// A `ChipCore` is built once (by the `_chip` extension module) and never
// changes afterwards.  Apart from the qubit objects and their look-up
// dictionary, which map Python integers to dense indices, it holds plain C++
// data, so `NativeChip` answers every chip question without running Python
// code; only the errors it raises (a qubit that is not on the chip, a pair
// without a coupler) need the interpreter.
//
// The `_chip` module and the `layout` module both compile this unit.  The
// layout module finds the chip type through a capsule the chip module
// exports (`ChipApi`), so that it imports nothing and touches a chip
// argument no further than its type.
#pragma once

#include "chip/chip.hpp"
#include "chip/core_tables.hpp"
#include "host/pyref.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// Everything a chip is built from, in dense indices.  `readout`, `single`
// and `scores` hold NaN for a value that was not given (error rates and
// scores are never NaN themselves).  `adjacency` and `distances` are
// optional: left empty they are derived from the couplers.
struct ChipParts {
  std::vector<long long> ids;                  // index -> qubit id, nodes() order
  std::vector<std::pair<int, int>> couplers;   // edges() order and orientation
  std::vector<double> cz;                      // per coupler
  std::vector<double> readout, single, scores; // per qubit
  std::vector<std::vector<int>> adjacency;     // per qubit, neighbors() order
  std::vector<double> distances;               // n * n, row-major, or empty
};

// The core with its Python side: the qubits as int objects, and int
// object -> index.
struct ChipCore : CoreTables {
  std::vector<PyRef> objects;
  PyRef index;
};

// Builds the core from checked parts (distinct ids, couplers between
// distinct known qubits without repeats, adjacency consistent with them).
// Derives what the parts leave out: neighbour lists (for each coupler (a, b)
// in order, b joins a's list and a joins b's), the default qubit scores
// (default_score) and the hop rows, which fill in breadth-first from each
// qubit as they are first read (infinity between components); given
// distances equal to the hop counts are not kept.  Raises ValueError for a
// connected part of more than kMaxComponent qubits.  Needs the interpreter
// only for the qubit objects and that error.
ChipCore build_core(ChipParts parts);

// The score of a qubit whose score was not given:
//     (1 - readout) * (1 - single) * mean(1 - cz over its couplers)
// with a missing error rate counting 0 and the mean taken as 1 for a qubit
// without couplers; the mean sums in neighbour order.
double default_score(const ChipCore& core, int q);

// Raises KeyError for a qubit object the chip does not have.
[[noreturn]] void raise_unknown_qubit(PyObject* qubit);

// The chip access object of a native chip.  Qubit indices below the chip's
// size are the chip's own qubits, in nodes() order; an object that is not a
// qubit of the chip can still be interned (as with any chip description,
// interning asks nothing of the chip), and every question about it then
// raises the error the chip's Python method raises.  `object` is the chip
// object that owns `core`, or null while the core is being built.
class NativeChip final : public Chip {
 public:
  NativeChip(PyObject* object, const ChipCore& core)
      : object_(PyRef::borrow(object)), core_(core) {}

  PyObject* object() const override { return object_.get(); }
  bool observable() const override { return false; }

  void nodes(std::vector<Qubit>& out) override;
  void neighbors(Qubit q, std::vector<Qubit>& out) override;
  const std::vector<Qubit>* neighbor_list(Qubit q) override {
    return known(q) ? &core_.adjacency[static_cast<std::size_t>(q)] : nullptr;
  }
  void edges(const std::function<void(Qubit, Qubit)>& visit) override;
  double qubit_score(Qubit q) override;
  bool coupling(Qubit p, Qubit q) override;
  double cz_error(Qubit p, Qubit q) override;
  double distance(Qubit p, Qubit q) override;
  double readout_err(Qubit q, long fallback) override;
  double single_err(Qubit q, long fallback) override;

  Qubit intern(PyObject* qubit) override;
  PyObject* qubit(Qubit q) const override;
  bool greater(Qubit a, Qubit b) override;
  int count() const override { return core_.size() + static_cast<int>(foreign_.size()); }

  const ChipCore& core() const { return core_; }

 private:
  const ChipCore* native_tables() const override { return &core_; }
  bool known(Qubit q) const { return q < core_.size(); }
  void require(Qubit q) const;

  PyRef object_;                 // keeps the core alive
  const ChipCore& core_;
  PyRef foreign_index_;          // dict: foreign object -> index, made on demand
  std::vector<PyRef> foreign_;   // index - size -> foreign object
};

// What the `_chip` module exports in its capsule `_C_API`.
struct ChipApi {
  int version;
  PyTypeObject* type;                        // the chip type (exact match only)
  const ChipCore* (*core)(PyObject* chip);   // the core of an instance of it
};
inline constexpr int kChipApiVersion = 3;
inline constexpr const char* kChipModuleName = "velmora.qcompiler.mapping._chip";
inline constexpr const char* kChipCapsuleName = "velmora.qcompiler.mapping._chip._C_API";

// The chip module's capsule if that module has been imported already, else
// null.  Imports nothing and runs no Python code.
const ChipApi* loaded_chip_api();

}  // namespace velmora
