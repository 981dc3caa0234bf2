// Chip access: the one interface through which every algorithm reads the
// chip description.
//
// Algorithms see physical qubits as dense indices (`Qubit`), numbers as
// doubles, and never touch Python objects.  Each member function below is one
// use of the chip, made exactly when the algorithm calls it: implementations
// do not cache, so the order and number of the chip's member calls are those
// of the algorithm.  `PyChip` forwards to an arbitrary Python object; a native
// chip type plugs in behind the same interface.
#pragma once

#include "host/numbers.hpp"
#include "host/pyref.hpp"
#include "namespace/module_namespace.hpp"

#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace velmora {

// Dense index of a physical qubit, valid for one chip access object.
using Qubit = int;

struct ChipCore;

class Chip {
 public:
  virtual ~Chip() = default;

  // The caller's chip object (borrowed), passed on to rebound functions.
  virtual PyObject* object() const = 0;
  // True when member calls run Python code, so that their order and number
  // can be observed; algorithms with a cheaper equivalent may use it only
  // when this is false.
  virtual bool observable() const = 0;
  // The native tables when they answer for every one of `qubits` (each is
  // one of the chip's own, not merely interned); null otherwise.  With no
  // qubits: whether the chip has tables at all.
  const ChipCore* tables_for(std::span<const Qubit> qubits) const;

  // chip.ag.nodes(): every physical qubit, in the graph's order.
  virtual void nodes(std::vector<Qubit>& out) = 0;
  // chip.ag.neighbors(q), iterated once into `out`.
  virtual void neighbors(Qubit q, std::vector<Qubit>& out) = 0;
  // The chip's own neighbour list of q, the same qubits neighbors() gives,
  // for a chip whose calls cannot be observed and a qubit it answers for;
  // null otherwise (the caller then uses neighbors()).
  virtual const std::vector<Qubit>* neighbor_list(Qubit) { return nullptr; }
  // for a, b in chip.ag.edges(): `visit` runs for each coupler as soon as it
  // is yielded, so that the chip calls it makes interleave with the
  // iteration as they would in Python.
  virtual void edges(const std::function<void(Qubit, Qubit)>& visit) = 0;

  virtual double qubit_score(Qubit q) = 0;
  // qubit_score(q), handing back in `answer` the object the chip returned
  // (left empty by chips whose answers are not Python objects).  The host's
  // tuple comparison tells two NaN scores apart by identity: the same NaN
  // object twice compares equal there, two NaN objects do not.
  virtual double qubit_score(Qubit q, PyRef& answer) {
    answer = PyRef();
    return qubit_score(q);
  }
  virtual bool coupling(Qubit p, Qubit q) = 0;
  virtual double cz_error(Qubit p, Qubit q) = 0;
  virtual double distance(Qubit p, Qubit q) = 0;
  // chip.readout_err.get(q, fallback) and chip.single_err.get(q, fallback).
  virtual double readout_err(Qubit q, long fallback) = 0;
  virtual double single_err(Qubit q, long fallback) = 0;

  // The index of one of the chip's qubit objects (Python equality and
  // hashing decide which objects are the same qubit).
  virtual Qubit intern(PyObject* qubit) = 0;
  // The qubit object behind an index (borrowed; alive as long as *this).
  virtual PyObject* qubit(Qubit q) const = 0;
  // The host's `a > b` on two distinct qubits, for tie-breaks.
  virtual bool greater(Qubit a, Qubit b) = 0;
  // Number of qubits interned so far (indices are 0 .. count-1).
  virtual int count() const = 0;

 private:
  // The immutable tables of a native chip, whose qubits 0 .. size-1 are the
  // indices used here; null for any other chip.  Asked through tables_for.
  virtual const ChipCore* native_tables() const { return nullptr; }
};

// One attribute name, read or called as a method on objects of any type,
// with the interpreter's generic look-up.  For the last type it met, a site
// remembers what the type binds to the name (nothing, or a plain function),
// for as long as the type's version tag stays the same: the interpreter
// renews it whenever the type or one of its bases changes.  Then only the
// instance's own dictionary is looked in, which is what the generic look-up
// would do next.  Anything else (another kind of descriptor, a type with its
// own attribute look-up, a name not found) takes the interpreter's path.
class AttrSite {
 public:
  explicit AttrSite(PyObject* name) : name_(name) {}

  // obj.name
  PyRef get(PyObject* obj);
  // args[0].name(*args[1:nargs])
  PyRef call(PyObject* const* args, std::size_t nargs);

 private:
  enum class Binds { unknown, nothing, method };
  Binds binds(PyTypeObject* type);
  PyRef instance_value(PyObject* obj);  // empty when the instance lacks it

  PyObject* name_;                 // interned, held by the module
  PyTypeObject* type_ = nullptr;   // compared only, with its version tag
  unsigned int version_ = 0;
  Binds binds_ = Binds::unknown;
  PyObject* method_ = nullptr;     // held by the type's dictionary
};

// A chip description given as an arbitrary Python object.
class PyChip final : public Chip {
 public:
  PyChip(const ModuleNamespace& ns, PyObject* chip);
  ~PyChip() override;

  PyObject* object() const override { return chip_; }
  bool observable() const override { return true; }

  void nodes(std::vector<Qubit>& out) override;
  void neighbors(Qubit q, std::vector<Qubit>& out) override;
  void edges(const std::function<void(Qubit, Qubit)>& visit) override;
  double qubit_score(Qubit q) override;
  double qubit_score(Qubit q, PyRef& answer) override;
  bool coupling(Qubit p, Qubit q) override;
  double cz_error(Qubit p, Qubit q) override;
  double distance(Qubit p, Qubit q) override;
  double readout_err(Qubit q, long fallback) override;
  double single_err(Qubit q, long fallback) override;

  Qubit intern(PyObject* qubit) override;
  PyObject* qubit(Qubit q) const override { return objects_[q].get(); }
  bool greater(Qubit a, Qubit b) override;
  int count() const override { return static_cast<int>(objects_.size()); }

 private:
  PyRef graph();  // chip.ag, fetched anew at every use
  PyRef call1(AttrSite& method, Qubit q);
  PyRef call2(AttrSite& method, Qubit p, Qubit q);
  double lookup_error(AttrSite& table, Qubit q, long fallback, const char* what);
  void collect(PyObject* iterable, std::vector<Qubit>& out);
  // The index of a small exact int seen before while all qubits are ints,
  // else -1; found without running any Python code.
  Qubit seen_small(PyObject* qubit) const;
  Qubit add(PyObject* qubit, long small);  // a qubit not seen before
  void build_index();

  PyObject* chip_;                // borrowed: the caller holds it for the call
  AttrSite ag_, nodes_, edges_, neighbors_;
  AttrSite qubit_score_, coupling_, cz_error_, distance_;
  AttrSite readout_err_, single_err_, get_;
  PyRef index_;                   // dict: qubit object -> index; made when needed
  std::vector<PyRef> objects_;    // index -> qubit object
  // While every qubit seen is an exact int, small values find their index
  // here (0: not seen) without a dictionary look-up: int hashing and
  // equality run no Python code, so the dictionary would give the same.
  bool only_ints_ = true;
  std::vector<int> small_;
};

// The chip access object for a chip argument.
std::unique_ptr<Chip> make_chip(const ModuleNamespace& ns, PyObject* chip);

// A new list of the chip's qubit objects for these qubits.
inline PyRef qubit_list(const Chip& chip, const std::vector<Qubit>& qubits) {
  PyRef list = own(PyList_New(static_cast<Py_ssize_t>(qubits.size())));
  for (std::size_t i = 0; i < qubits.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(chip.qubit(qubits[i])));
  return list;
}

}  // namespace velmora
