// The module namespace as the rest of the code sees it: the per-module state,
// the callables by name, and the namespace look-ups that every internal
// hand-off goes through.
//
// A Python module finds the functions it calls, and the globals it reads, in
// its namespace at the moment of the call.  This one does the same: before
// each internal call it looks the name up in the module dictionary.  While
// the name still holds the module's own function, the callee runs natively on
// native data; once someone has rebound it, whatever is bound there is called
// with Python arguments, as a Python module would.
#pragma once

#include "host/pyref.hpp"

#include <cstddef>
#include <span>

namespace velmora {

// The module's callables, in the order the namespace binds them.
enum class Fn {
  extract_interactions,
  grow_connected_subgraph,
  find_best_path,
  chain_layout,
  eval_layout,
  bfs_layout,
  score_subgraph,
  build_cost_matrix,
  sa_cost,
  refine_layout,
  generate_layout,
};
inline constexpr int kFnCount = 11;
// The most parameters a function has.
inline constexpr int kMaxParams = 4;

// Interned attribute and global names, created once per module object.
struct Names {
  PyObject* ag;
  PyObject* nodes;
  PyObject* edges;
  PyObject* neighbors;
  PyObject* qubit_score;
  PyObject* coupling;
  PyObject* cz_error;
  PyObject* distance;
  PyObject* readout_err;
  PyObject* single_err;
  PyObject* get;
  PyObject* items;
  PyObject* keys;
  PyObject* values;
  PyObject* counter;          // "Counter"
  PyObject* max_path;         // "_MAX_EXHAUSTIVE_PATH"
  PyObject* stretched;        // keyword names used in hand-offs
  PyObject* seed;
  PyObject* kw_stretched;     // ("stretched",)
  PyObject* kw_seed;          // ("seed",)
  PyObject* import;           // "__import__"
  PyObject* collections;      // modules imported at call time
  PyObject* math;
  PyObject* random;
  PyObject* fn[kFnCount];     // function names, for the namespace look-ups
  PyObject* params[kFnCount][kMaxParams];  // each function's parameter names (null past the last)
};

struct ModuleState {
  Names names;
  PyObject* own[kFnCount];    // the module's own function objects
  PyObject* import_func;      // the builtins' __import__ when the module was made
};

// Per-call view of the module: what a native function needs to reach the
// namespace.  Cheap to copy; valid while the module object is alive, which
// the call in progress guarantees.
class ModuleNamespace {
 public:
  explicit ModuleNamespace(PyObject* module);

  const Names& names() const { return state_->names; }
  PyObject* module() const { return module_; }

  // Null when `fn` still names the module's own function (run it natively);
  // otherwise the object bound to the name now.
  PyRef rebound(Fn fn) const;

  // Whether the namespace binds each of `fns` to the module's own function
  // now (a plain look-up in the module dictionary, which runs no Python
  // code and raises nothing).
  bool binds_own(std::span<const Fn> fns) const;

  // A view for a stretch of native work during which no Python code runs,
  // so that nothing can rebind a name: its `rebound` answers "not rebound"
  // without the interpreter, as `binds_own` found before the stretch.
  ModuleNamespace assuming_own_functions() const {
    ModuleNamespace ns = *this;
    ns.own_functions_ = true;
    return ns;
  }

  // A global read as Python code reads it: the module dictionary, then the
  // builtins, else NameError.
  PyRef global(PyObject* name) const;

  // `import name` as the module's code would run it: the builtins'
  // __import__ is called, unless it is still the one the interpreter had
  // when the module was made; then the interpreter's import machinery is
  // used directly, as that __import__ would, which finds a module already
  // imported in sys.modules without running Python code.
  //
  // `repeats`, if given, tells whether importing the name again right away,
  // with no code run in between, would do nothing at all: the import went
  // the direct way and found a plain module, which sits in sys.modules.
  PyRef import_module(PyObject* name, bool* repeats = nullptr) const;

  // Calls a rebound callable with positional arguments and, optionally, one
  // trailing keyword argument named by `kwnames` (a 1-tuple).
  static PyRef call(PyObject* callable, std::span<PyObject* const> args,
                    PyObject* kwnames = nullptr);

 private:
  PyObject* module_;
  ModuleState* state_;
  bool own_functions_ = false;
};

// Takes a value apart into exactly two items by iterating it, with the
// messages of sequence unpacking ("too many values to unpack (expected 2)",
// "need more than 1 value to unpack").
struct Two {
  PyRef first, second;
};
Two unpack_two(PyObject* value);

}  // namespace velmora
