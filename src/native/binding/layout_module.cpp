// The binding: registers the callables with the interpreter, parses their
// arguments, and turns native failures into Python exceptions.
//
// Every function takes (args, kwargs) rather than the vectorcall convention:
// with METH_FASTCALL the interpreter itself refuses a non-string keyword with
// its own message before the function runs, and the message here is fixed.

#include "stages/assign.hpp"
#include "stages/driver.hpp"
#include "stages/refine.hpp"
#include "stages/region.hpp"
#include "binding/module_namespace.hpp"

#include <array>
#include <new>
#include <stdexcept>

namespace velmora {
namespace {

constexpr const char kModuleDoc[] =
    "Initial layout: map logical qubits to physical qubits.\n"
    "\n"
    "Strategy: 2-qubit edge enumeration \u2192 chain path search \u2192 greedy subgraph\n"
    "growth (quality-first / stretched) \u2192 BFS assignment \u2192 SA refinement.";

using Impl = PyRef (*)(const ModuleNamespace&, PyObject* const*);

enum class Default { none, false_, fifty, zero };

struct Signature {
  const char* name;
  std::array<const char*, 4> params;
  int count;       // number of parameters
  int required;    // those without a default (they come first)
  Default dflt;    // default of the last parameter, when it has one
  bool checks_qcis;
  Impl impl;
};

constexpr int kMaxParams = 4;
static_assert(sizeof(Names::params[0]) / sizeof(PyObject*) == kMaxParams);

const Signature kSignatures[kFnCount] = {
    {"_extract_interactions", {"qcis"}, 1, 1, Default::none, true, py_extract_interactions},
    {"_grow_connected_subgraph", {"chip", "seed", "size", "stretched"}, 4, 3, Default::false_,
     false, py_grow_connected_subgraph},
    {"_find_best_path", {"chip", "length", "top_k"}, 3, 2, Default::fifty, false,
     py_find_best_path},
    {"_chain_layout", {"chip", "interactions", "n"}, 3, 3, Default::none, false, py_chain_layout},
    {"_eval_layout", {"chip", "layout", "interactions"}, 3, 3, Default::none, false,
     py_eval_layout},
    {"_bfs_layout", {"chip", "subgraph", "interactions", "n"}, 4, 4, Default::none, false,
     py_bfs_layout},
    {"_score_subgraph", {"chip", "subgraph", "interactions", "log_degree"}, 4, 4, Default::none,
     false, py_score_subgraph},
    {"_build_cost_matrix", {"chip", "interactions", "n"}, 3, 3, Default::none, false,
     py_build_cost_matrix},
    {"_sa_cost", {"layout", "cost_m", "chip", "qubits_log"}, 4, 4, Default::none, false,
     py_sa_cost},
    {"_refine_layout", {"chip", "layout", "interactions", "seed"}, 4, 3, Default::zero, false,
     py_refine_layout},
    {"generate_layout", {"qcis", "chip", "seed"}, 3, 2, Default::zero, true, py_generate_layout},
};

[[noreturn]] void count_error(const Signature& sig, const char* adverb, Py_ssize_t expected,
                              Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               sig.name, adverb, expected, expected == 1 ? "" : "s", given);
  throw PythonError{};
}

PyRef make_default(Default d) {
  switch (d) {
    case Default::false_:
      return PyRef::borrow(Py_False);
    case Default::fifty:
      return own(PyLong_FromLong(50));
    case Default::zero:
      return own(PyLong_FromLong(0));
    case Default::none:
      break;
  }
  return {};
}

// Binds (args, kwargs) to the parameters of `sig`.  The checks run in a fixed
// order: too many positional arguments, then a missing required one, then
// keyword problems in the order the keywords were given, then the type of
// `qcis`.
void parse(const Signature& sig, PyObject* const* names, PyObject* args, PyObject* kwargs,
           std::array<PyObject*, kMaxParams>& values, PyRef& default_value) {
  values.fill(nullptr);
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  const bool has_optional = sig.required < sig.count;
  if (nargs > sig.count) count_error(sig, has_optional ? "at most" : "exactly", sig.count, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) values[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);

  // First keyword problem, reported after the missing-argument check.
  PyObject* bad_key = nullptr;
  enum { no_problem, not_string, unexpected, twice } problem = no_problem;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        if (problem == no_problem) problem = not_string;
        continue;
      }
      // Keywords written in a call are interned, like the names here.
      int match = -1;
      for (int i = 0; i < sig.count && match < 0; ++i)
        if (key == names[i]) match = i;
      for (int i = 0; i < sig.count && match < 0; ++i)
        if (PyUnicode_CompareWithASCIIString(key, sig.params[static_cast<std::size_t>(i)]) == 0)
          match = i;
      if (match < 0) {
        if (problem == no_problem) problem = unexpected, bad_key = key;
        continue;
      }
      if (match < nargs) {
        if (problem == no_problem) problem = twice, bad_key = key;
        continue;
      }
      values[static_cast<std::size_t>(match)] = value;
    }
  }
  for (int i = 0; i < sig.required; ++i) {
    if (values[static_cast<std::size_t>(i)] == nullptr)
      count_error(sig, has_optional ? "at least" : "exactly", sig.required, i);
  }
  switch (problem) {
    case not_string:
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
      throw PythonError{};
    case unexpected:
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name,
                   bad_key);
      throw PythonError{};
    case twice:
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                   sig.name, bad_key);
      throw PythonError{};
    case no_problem:
      break;
  }
  if (has_optional && values[static_cast<std::size_t>(sig.count - 1)] == nullptr) {
    default_value = make_default(sig.dflt);
    values[static_cast<std::size_t>(sig.count - 1)] = default_value.get();
  }
  if (sig.checks_qcis) {
    PyObject* qcis = values[0];
    if (!PyUnicode_CheckExact(qcis)) {
      const bool subclass = PyUnicode_Check(qcis);
      PyRef note = own(PyUnicode_FromString(
          subclass ? "; a subclass of str is not accepted, pass str(qcis) instead" : ""));
      PyErr_Format(PyExc_TypeError,
                   "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U", "qcis",
                   "str", Py_TYPE(qcis)->tp_name, "", note.get());
      throw PythonError{};
    }
  }
}

template <int F>
PyObject* entry(PyObject* module, PyObject* args, PyObject* kwargs) {
  const Signature& sig = kSignatures[F];
  try {
    ModuleNamespace ns(module);
    std::array<PyObject*, kMaxParams> values;
    PyRef default_value;
    parse(sig, ns.names().params[F], args, kwargs, values, default_value);
    return sig.impl(ns, values.data()).release();
  } catch (const PythonError&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {  // a container larger than memory can hold
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
    return nullptr;
  }
}

// CPython stores every method as a PyCFunction and calls it by its flags;
// the cast goes through a generic function pointer, as CPython's own
// modules do, to say so.
template <int F>
PyCFunction method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<F>));
}

// Text signature, then the docstring, in the form CPython splits at "--".
PyMethodDef kMethods[kFnCount] = {
    {"_extract_interactions", method<0>(), METH_VARARGS | METH_KEYWORDS,
     "_extract_interactions(qcis)\n--\n\n"},
    {"_grow_connected_subgraph", method<1>(),
     METH_VARARGS | METH_KEYWORDS,
     "_grow_connected_subgraph(chip, seed, size, stretched=False)\n--\n\n"
     "Grow a connected subgraph from *seed*.\n\n"
     "    When *stretched* is True, frontier qubits that are already adjacent to\n"
     "    many selected qubits are penalised, producing a more chain/tree-like\n"
     "    subgraph shape for sparse interaction graphs.\n    "},
    {"_find_best_path", method<2>(), METH_VARARGS | METH_KEYWORDS,
     "_find_best_path(chip, length, top_k=50)\n--\n\n"
     "Find the best simple path of *length* vertices in the full chip topology.\n\n"
     "    Searches exhaustively from the top *top_k* qubits, keeping the path with\n"
     "    the highest total qubit_score.  The search is exponential in *length*\n"
     "    (~5x per extra qubit on a 66-qubit degree-4 lattice: 3s at 12, 33s at 15),\n"
     "    so longer chains return None and fall back to the greedy subgraph\n"
     "    strategies.  Those score candidates with _eval_layout, which also weighs\n"
     "    cz_error, and measure no worse than this search past ~12 qubits.\n    "},
    {"_chain_layout", method<3>(), METH_VARARGS | METH_KEYWORDS,
     "_chain_layout(chip, interactions, n)\n--\n\n"
     "Map a chain-like interaction graph onto a physical path in the full chip.\n\n"
     "    Returns (score, layout) or (None, None) when no path of length *n* exists.\n    "},
    {"_eval_layout", method<4>(), METH_VARARGS | METH_KEYWORDS,
     "_eval_layout(chip, layout, interactions)\n--\n\n"
     "Score a logical->physical assignment.\n\n"
     "    Adjacent pairs contribute positive score; non-adjacent pairs are\n"
     "    penalised by their distance so the optimiser prefers layouts where\n"
     "    interacting qubits are *close* even when not directly coupled.\n    "},
    {"_bfs_layout", method<5>(), METH_VARARGS | METH_KEYWORDS,
     "_bfs_layout(chip, subgraph, interactions, n)\n--\n\n"
     "BFS-based assignment: match circuit interaction graph to physical topology."},
    {"_score_subgraph", method<6>(), METH_VARARGS | METH_KEYWORDS,
     "_score_subgraph(chip, subgraph, interactions, log_degree)\n--\n\n"
     "Score subgraph: try BOTH assignment strategies, keep best."},
    {"_build_cost_matrix", method<7>(), METH_VARARGS | METH_KEYWORDS,
     "_build_cost_matrix(chip, interactions, n)\n--\n\n"
     "Build a position-aware cost matrix for SA refinement.\n\n"
     "    Each interacting pair (qa, qb) contributes (1 - pos/total) to cost_m[qa][qb],\n"
     "    so earlier gates have higher weight.\n    "},
    {"_sa_cost", method<8>(), METH_VARARGS | METH_KEYWORDS,
     "_sa_cost(layout, cost_m, chip, qubits_log)\n--\n\n"
     "Total cost: weighted sum of swap-distances between interacting pairs."},
    {"_refine_layout", method<9>(), METH_VARARGS | METH_KEYWORDS,
     "_refine_layout(chip, layout, interactions, seed=0)\n--\n\n"
     "SA refinement using a position-aware cost matrix.\n\n"
     "    Builds a cost matrix from interaction frequencies weighted by circuit\n"
     "    position, then optimises the layout to minimise total weighted SWAP-\n"
     "    distance across all interacting qubit pairs.\n    "},
    {"generate_layout", method<10>(), METH_VARARGS | METH_KEYWORDS,
     "generate_layout(qcis, chip, seed=0)\n--\n\n"},
};

ModuleState* state_of(PyObject* module) {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

PyObject** state_refs(ModuleState* st, std::size_t& count) {
  // Names and own functions are all PyObject* laid out contiguously.
  static_assert(sizeof(ModuleState) % sizeof(PyObject*) == 0);
  count = sizeof(ModuleState) / sizeof(PyObject*);
  return reinterpret_cast<PyObject**>(st);
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* st = state_of(module);
  if (st == nullptr) return 0;
  std::size_t count;
  PyObject** refs = state_refs(st, count);
  for (std::size_t i = 0; i < count; ++i) Py_VISIT(refs[i]);
  return 0;
}

int module_clear(PyObject* module) {
  ModuleState* st = state_of(module);
  if (st == nullptr) return 0;
  std::size_t count;
  PyObject** refs = state_refs(st, count);
  for (std::size_t i = 0; i < count; ++i) Py_CLEAR(refs[i]);
  return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw PythonError{};
  return s;
}

void init_names(Names& n) {
  n.ag = intern("ag");
  n.nodes = intern("nodes");
  n.edges = intern("edges");
  n.neighbors = intern("neighbors");
  n.qubit_score = intern("qubit_score");
  n.coupling = intern("coupling");
  n.cz_error = intern("cz_error");
  n.distance = intern("distance");
  n.readout_err = intern("readout_err");
  n.single_err = intern("single_err");
  n.get = intern("get");
  n.items = intern("items");
  n.keys = intern("keys");
  n.values = intern("values");
  n.counter = intern("Counter");
  n.max_path = intern("_MAX_EXHAUSTIVE_PATH");
  n.stretched = intern("stretched");
  n.seed = intern("seed");
  n.kw_stretched = PyTuple_Pack(1, n.stretched);
  if (n.kw_stretched == nullptr) throw PythonError{};
  n.kw_seed = PyTuple_Pack(1, n.seed);
  if (n.kw_seed == nullptr) throw PythonError{};
  n.import = intern("__import__");
  n.collections = intern("collections");
  n.math = intern("math");
  n.random = intern("random");
  for (int i = 0; i < kFnCount; ++i) {
    n.fn[i] = intern(kSignatures[i].name);
    for (int k = 0; k < kSignatures[i].count; ++k)
      n.params[i][k] = intern(kSignatures[i].params[static_cast<std::size_t>(k)]);
  }
}

// Binds the module's names in their fixed order: the docstring comes with
// the module object, then Counter, the functions, and _MAX_EXHAUSTIVE_PATH
// in its place between them.
int module_exec(PyObject* module) {
  try {
    ModuleState* st = state_of(module);
    init_names(st->names);
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* import = builtins ? PyDict_GetItemWithError(builtins, st->names.import) : nullptr;
    if (import == nullptr && PyErr_Occurred()) throw PythonError{};
    st->import_func = Py_XNewRef(import);
    PyObject* dict = PyModule_GetDict(module);
    PyRef collections = own(PyImport_ImportModule("collections"));
    PyRef counter = own(PyObject_GetAttr(collections.get(), st->names.counter));
    check(PyDict_SetItem(dict, st->names.counter, counter.get()));
    PyRef module_name = own(PyModule_GetNameObject(module));
    for (int i = 0; i < kFnCount; ++i) {
      if (i == static_cast<int>(Fn::find_best_path)) {
        PyRef cap = own(PyLong_FromLong(12));
        check(PyDict_SetItem(dict, st->names.max_path, cap.get()));
      }
      PyRef fn = own(PyCFunction_NewEx(&kMethods[i], module, module_name.get()));
      check(PyDict_SetItem(dict, st->names.fn[i], fn.get()));
      st->own[i] = fn.release();
    }
    return 0;
  } catch (const PythonError&) {
    return -1;
  }
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "layout",
    kModuleDoc,
    sizeof(ModuleState),
    nullptr,  // functions are bound by module_exec, in their fixed order
    kSlots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace
}  // namespace velmora

PyMODINIT_FUNC PyInit_layout(void) { return PyModuleDef_Init(&velmora::kModule); }
