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
#include "namespace/module_namespace.hpp"

#include <array>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>

namespace velmora {
namespace {

constexpr const char kModuleDoc[] =
    "Initial layout: map logical qubits to physical qubits.\n"
    "\n"
    "Strategy: 2-qubit edge enumeration \u2192 chain path search \u2192 greedy subgraph\n"
    "growth (quality-first / stretched) \u2192 BFS assignment \u2192 SA refinement.";

using Impl = PyRef (*)(const ModuleNamespace&, PyObject* const*);

// The module's functions, in the order of `Fn`.  Each is declared once, by
// the text signature that opens its docstring (CPython splits it off at
// "--"): the parameters, their names and defaults are read from it at
// compile time, and the binding checks and binds arguments by what it reads.
struct Function {
  Fn fn;
  const char* doc;
  Impl impl;
};

constexpr Function kFunctions[] = {
    {Fn::extract_interactions, "_extract_interactions(qcis)\n--\n\n", py_extract_interactions},
    {Fn::grow_connected_subgraph,
     "_grow_connected_subgraph(chip, seed, size, stretched=False)\n--\n\n"
     "Grow a connected subgraph from *seed*.\n\n"
     "    When *stretched* is True, frontier qubits that are already adjacent to\n"
     "    many selected qubits are penalised, producing a more chain/tree-like\n"
     "    subgraph shape for sparse interaction graphs.\n    ",
     py_grow_connected_subgraph},
    {Fn::find_best_path,
     "_find_best_path(chip, length, top_k=50)\n--\n\n"
     "Find the best simple path of *length* vertices in the full chip topology.\n\n"
     "    Searches exhaustively from the top *top_k* qubits, keeping the path with\n"
     "    the highest total qubit_score.  The search is exponential in *length*\n"
     "    (~5x per extra qubit on a 66-qubit degree-4 lattice: 3s at 12, 33s at 15),\n"
     "    so longer chains return None and fall back to the greedy subgraph\n"
     "    strategies.  Those score candidates with _eval_layout, which also weighs\n"
     "    cz_error, and measure no worse than this search past ~12 qubits.\n    ",
     py_find_best_path},
    {Fn::chain_layout,
     "_chain_layout(chip, interactions, n)\n--\n\n"
     "Map a chain-like interaction graph onto a physical path in the full chip.\n\n"
     "    Returns (score, layout) or (None, None) when no path of length *n* exists.\n    ",
     py_chain_layout},
    {Fn::eval_layout,
     "_eval_layout(chip, layout, interactions)\n--\n\n"
     "Score a logical->physical assignment.\n\n"
     "    Adjacent pairs contribute positive score; non-adjacent pairs are\n"
     "    penalised by their distance so the optimiser prefers layouts where\n"
     "    interacting qubits are *close* even when not directly coupled.\n    ",
     py_eval_layout},
    {Fn::bfs_layout,
     "_bfs_layout(chip, subgraph, interactions, n)\n--\n\n"
     "BFS-based assignment: match circuit interaction graph to physical topology.",
     py_bfs_layout},
    {Fn::score_subgraph,
     "_score_subgraph(chip, subgraph, interactions, log_degree)\n--\n\n"
     "Score subgraph: try BOTH assignment strategies, keep best.",
     py_score_subgraph},
    {Fn::build_cost_matrix,
     "_build_cost_matrix(chip, interactions, n)\n--\n\n"
     "Build a position-aware cost matrix for SA refinement.\n\n"
     "    Each interacting pair (qa, qb) contributes (1 - pos/total) to cost_m[qa][qb],\n"
     "    so earlier gates have higher weight.\n    ",
     py_build_cost_matrix},
    {Fn::sa_cost,
     "_sa_cost(layout, cost_m, chip, qubits_log)\n--\n\n"
     "Total cost: weighted sum of swap-distances between interacting pairs.",
     py_sa_cost},
    {Fn::refine_layout,
     "_refine_layout(chip, layout, interactions, seed=0)\n--\n\n"
     "SA refinement using a position-aware cost matrix.\n\n"
     "    Builds a cost matrix from interaction frequencies weighted by circuit\n"
     "    position, then optimises the layout to minimise total weighted SWAP-\n"
     "    distance across all interacting qubit pairs.\n    ",
     py_refine_layout},
    {Fn::generate_layout, "generate_layout(qcis, chip, seed=0)\n--\n\n", py_generate_layout},
};

// A text signature as read: "name(a, b, c=default)".  Only the last
// parameter may have a default, False or a small integer.
enum class Default { none, false_, integer };

struct Signature {
  bool valid = false;
  std::string_view name;
  std::array<std::string_view, kMaxParams> params{};
  int count = 0;     // number of parameters
  int required = 0;  // those without a default (they come first)
  Default dflt = Default::none;
  long default_int = 0;
  // The circuit text, a parameter named `qcis` first, must be exactly a str.
  bool checks_qcis = false;
};

constexpr Signature read_signature(std::string_view doc) {
  Signature sig;
  const std::size_t open = doc.find('(');
  const std::size_t close = doc.find(')');
  if (open == 0 || open == doc.npos || close == doc.npos || close < open ||
      doc.substr(close + 1, 5) != "\n--\n\n")
    return sig;
  sig.name = doc.substr(0, open);
  std::string_view rest = doc.substr(open + 1, close - open - 1);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(", ");
    std::string_view param = rest.substr(0, comma);
    rest = comma == rest.npos ? std::string_view() : rest.substr(comma + 2);
    if (sig.count == kMaxParams || sig.dflt != Default::none) return Signature{};
    const std::size_t eq = param.find('=');
    if (eq != param.npos) {
      const std::string_view value = param.substr(eq + 1);
      param = param.substr(0, eq);
      if (value == "False") {
        sig.dflt = Default::false_;
      } else {
        if (value.empty() || value.size() > 9) return Signature{};
        for (char c : value) {
          if (c < '0' || c > '9') return Signature{};
          sig.default_int = sig.default_int * 10 + (c - '0');
        }
        sig.dflt = Default::integer;
      }
    } else {
      ++sig.required;
    }
    if (param.empty()) return Signature{};
    sig.params[static_cast<std::size_t>(sig.count++)] = param;
  }
  sig.checks_qcis = sig.count > 0 && sig.params[0] == "qcis";
  sig.valid = true;
  return sig;
}

constexpr std::array<Signature, kFnCount> read_signatures() {
  std::array<Signature, kFnCount> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = read_signature(kFunctions[i].doc);
  return out;
}

constexpr std::array<Signature, kFnCount> kSignatures = read_signatures();

constexpr bool table_follows_fn() {
  for (int i = 0; i < kFnCount; ++i)
    if (static_cast<int>(kFunctions[i].fn) != i || !kSignatures[static_cast<std::size_t>(i)].valid)
      return false;
  return true;
}
static_assert(std::size(kFunctions) == kFnCount, "one entry per function of Fn");
static_assert(table_follows_fn(),
              "each entry in the order of Fn, with a text signature of at most kMaxParams "
              "parameters and at most one default, False or an integer, on the last");

// The function's name as a C string, for the method table and messages.
template <int F>
struct FunctionName {
  static constexpr std::string_view view = kSignatures[F].name;
  static constexpr std::array<char, view.size() + 1> text = [] {
    std::array<char, view.size() + 1> out{};
    for (std::size_t i = 0; i < view.size(); ++i) out[i] = view[i];
    return out;
  }();
  static constexpr const char* c_str() { return text.data(); }
};

[[noreturn]] void count_error(const char* name, const char* adverb, Py_ssize_t expected,
                              Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               name, adverb, expected, expected == 1 ? "" : "s", given);
  throw PythonError{};
}

PyRef make_default(const Signature& sig) {
  switch (sig.dflt) {
    case Default::false_:
      return PyRef::borrow(Py_False);
    case Default::integer:
      return own(PyLong_FromLong(sig.default_int));
    case Default::none:
      break;
  }
  return {};
}

// Binds (args, kwargs) to the parameters of `sig`, whose interned names are
// `names`.  The checks run in a fixed order: too many positional arguments,
// then a missing required one, then keyword problems in the order the
// keywords were given, then the type of `qcis`.
void parse(const Signature& sig, const char* name, PyObject* const* names, PyObject* args,
           PyObject* kwargs, std::array<PyObject*, kMaxParams>& values, PyRef& default_value) {
  values.fill(nullptr);
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  const bool has_optional = sig.required < sig.count;
  if (nargs > sig.count) count_error(name, has_optional ? "at most" : "exactly", sig.count, nargs);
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
      // Keywords written in a call are interned, like the names here; any
      // other str is compared by its characters.
      int match = -1;
      for (int i = 0; i < sig.count && match < 0; ++i)
        if (key == names[i]) match = i;
      for (int i = 0; i < sig.count && match < 0; ++i)
        if (PyUnicode_Compare(key, names[i]) == 0) match = i;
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
      count_error(name, has_optional ? "at least" : "exactly", sig.required, i);
  }
  switch (problem) {
    case not_string:
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name);
      throw PythonError{};
    case unexpected:
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, bad_key);
      throw PythonError{};
    case twice:
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name,
                   bad_key);
      throw PythonError{};
    case no_problem:
      break;
  }
  if (has_optional && values[static_cast<std::size_t>(sig.count - 1)] == nullptr) {
    default_value = make_default(sig);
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
  return guarded([&] {
    ModuleNamespace ns(module);
    std::array<PyObject*, kMaxParams> values;
    PyRef default_value;
    parse(kSignatures[F], FunctionName<F>::c_str(), ns.names().params[F], args, kwargs, values,
          default_value);
    return kFunctions[F].impl(ns, values.data());
  });
}

// CPython stores every method as a PyCFunction and calls it by its flags;
// the cast goes through a generic function pointer, as CPython's own
// modules do, to say so.
template <int F>
PyMethodDef method_def() {
  return {FunctionName<F>::c_str(),
          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<F>)),
          METH_VARARGS | METH_KEYWORDS, kFunctions[F].doc};
}

template <std::size_t... F>
std::array<PyMethodDef, kFnCount> method_defs(std::index_sequence<F...>) {
  return {method_def<static_cast<int>(F)>()...};
}

std::array<PyMethodDef, kFnCount> kMethods = method_defs(std::make_index_sequence<kFnCount>{});

ModuleState* state_of(PyObject* module) {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

// The module state's references (none before the state exists): names and
// own functions are all PyObject* laid out contiguously.
std::span<PyObject*> state_refs(PyObject* module) {
  static_assert(sizeof(ModuleState) % sizeof(PyObject*) == 0);
  ModuleState* st = state_of(module);
  if (st == nullptr) return {};
  return {reinterpret_cast<PyObject**>(st), sizeof(ModuleState) / sizeof(PyObject*)};
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
  for (PyObject* ref : state_refs(module)) Py_VISIT(ref);
  return 0;
}

int module_clear(PyObject* module) {
  for (PyObject*& ref : state_refs(module)) Py_CLEAR(ref);
  return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyObject* intern(std::string_view text) {
  PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (s == nullptr) throw PythonError{};
  PyUnicode_InternInPlace(&s);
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
    const Signature& sig = kSignatures[static_cast<std::size_t>(i)];
    n.fn[i] = intern(sig.name);
    for (int k = 0; k < sig.count; ++k) n.params[i][k] = intern(sig.params[static_cast<std::size_t>(k)]);
  }
}

// Binds the module's names in their fixed order: the docstring comes with
// the module object, then Counter, the functions, and _MAX_EXHAUSTIVE_PATH
// in its place between them.
int module_exec(PyObject* module) {
  PyRef done = PyRef::steal(guarded([module] {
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
      PyRef fn = own(PyCFunction_NewEx(&kMethods[static_cast<std::size_t>(i)], module,
                                       module_name.get()));
      check(PyDict_SetItem(dict, st->names.fn[i], fn.get()));
      st->own[i] = fn.release();
    }
    return PyRef::borrow(Py_None);
  }));
  return done ? 0 : -1;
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
