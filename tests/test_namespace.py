"""The module's namespace, docstrings, signatures and argument checks."""

import collections
import inspect
import sys

import pytest
from layout_devkit import reference

from velmora.qcompiler.mapping import layout

FUNCTIONS = [
    "_extract_interactions", "_grow_connected_subgraph", "_find_best_path",
    "_chain_layout", "_eval_layout", "_bfs_layout", "_score_subgraph",
    "_build_cost_matrix", "_sa_cost", "_refine_layout", "generate_layout",
]

SIGNATURES = {
    "_extract_interactions": "(qcis)",
    "_grow_connected_subgraph": "(chip, seed, size, stretched=False)",
    "_find_best_path": "(chip, length, top_k=50)",
    "_chain_layout": "(chip, interactions, n)",
    "_eval_layout": "(chip, layout, interactions)",
    "_bfs_layout": "(chip, subgraph, interactions, n)",
    "_score_subgraph": "(chip, subgraph, interactions, log_degree)",
    "_build_cost_matrix": "(chip, interactions, n)",
    "_sa_cost": "(layout, cost_m, chip, qubits_log)",
    "_refine_layout": "(chip, layout, interactions, seed=0)",
    "generate_layout": "(qcis, chip, seed=0)",
}


def test_namespace_binds_exactly_the_names_in_order():
    own = [k for k in vars(layout) if not (k.startswith("__") and k.endswith("__"))]
    assert own == ["Counter", *FUNCTIONS[:2], "_MAX_EXHAUSTIVE_PATH", *FUNCTIONS[2:]]
    assert layout.Counter is collections.Counter
    assert layout._MAX_EXHAUSTIVE_PATH == 12 and type(layout._MAX_EXHAUSTIVE_PATH) is int
    assert layout.__name__ == "velmora.qcompiler.mapping.layout"


def test_module_docstring():
    assert layout.__doc__ == (
        "Initial layout: map logical qubits to physical qubits.\n\n"
        "Strategy: 2-qubit edge enumeration \u2192 chain path search \u2192 greedy subgraph\n"
        "growth (quality-first / stretched) \u2192 BFS assignment \u2192 SA refinement.")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_docs_and_signatures(name):
    fn = getattr(layout, name)
    # Python 3.13 strips the indentation of the transcription's docstrings;
    # the module's keep it, as the exact check below shows.
    ref_doc = getattr(reference, name).__doc__
    assert (fn.__doc__ and inspect.cleandoc(fn.__doc__)) == (ref_doc and inspect.cleandoc(ref_doc))
    assert str(inspect.signature(fn)) == SIGNATURES[name]
    assert fn.__module__ == "velmora.qcompiler.mapping.layout"
    assert fn.__name__ == name


def test_docstrings_keep_their_indentation():
    assert layout._eval_layout.__doc__ == (
        "Score a logical->physical assignment.\n\n"
        "    Adjacent pairs contribute positive score; non-adjacent pairs are\n"
        "    penalised by their distance so the optimiser prefers layouts where\n"
        "    interacting qubits are *close* even when not directly coupled.\n    ")
    assert layout._bfs_layout.__doc__ == (
        "BFS-based assignment: match circuit interaction graph to physical topology.")


@pytest.mark.parametrize("call, message", [
    (lambda: layout._eval_layout(1, 2),
     "_eval_layout() takes exactly 3 positional arguments (2 given)"),
    (lambda: layout._find_best_path(1, 2, 3, 4),
     "_find_best_path() takes at most 3 positional arguments (4 given)"),
    (lambda: layout._find_best_path(1),
     "_find_best_path() takes at least 2 positional arguments (1 given)"),
    (lambda: layout._extract_interactions(),
     "_extract_interactions() takes exactly 1 positional argument (0 given)"),
    (lambda: layout._extract_interactions("", ""),
     "_extract_interactions() takes exactly 1 positional argument (2 given)"),
    # the count is the number of parameters filled before the first missing one
    (lambda: layout._bfs_layout(1, subgraph=2, n=4),
     "_bfs_layout() takes exactly 4 positional arguments (2 given)"),
    (lambda: layout._refine_layout(layout=1, interactions=2),
     "_refine_layout() takes at least 3 positional arguments (0 given)"),
    (lambda: layout._eval_layout(1, 2, 3, bogus=4),
     "_eval_layout() got an unexpected keyword argument 'bogus'"),
    (lambda: layout._eval_layout(1, 2, 3, chip=4),
     "_eval_layout() got multiple values for keyword argument 'chip'"),
    (lambda: layout._eval_layout(1, 2, 3, **{1: 2}),
     "_eval_layout() keywords must be strings"),
    # too many positional arguments is reported before keyword problems,
    # a missing argument before an unexpected keyword
    (lambda: layout._sa_cost(1, 2, 3, 4, 5, bogus=1),
     "_sa_cost() takes exactly 4 positional arguments (5 given)"),
    (lambda: layout._sa_cost(1, 2, bogus=1),
     "_sa_cost() takes exactly 4 positional arguments (2 given)"),
    (lambda: layout.generate_layout(None, object()),
     "Argument 'qcis' has incorrect type (expected str, got NoneType)"),
    (lambda: layout._extract_interactions(b"CZ Q0 Q1"),
     "Argument 'qcis' has incorrect type (expected str, got bytes)"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_str_subclass_is_refused_with_an_explanation():
    class Text(str):
        pass

    with pytest.raises(TypeError) as err:
        layout._extract_interactions(Text("CZ Q0 Q1"))
    text = str(err.value)
    assert text.startswith("Argument 'qcis' has incorrect type (expected str, got Text)")
    assert len(text) > len("Argument 'qcis' has incorrect type (expected str, got Text)")


def test_keywords_and_defaults():
    assert layout._extract_interactions(qcis="CZ Q0 Q1")[0] == 2
    assert layout.generate_layout(qcis="", chip=None) == {}
    assert layout._build_cost_matrix(chip=None, interactions=collections.Counter(), n=0) == {}
    # Keyword names made at run time are not the interned names of a call.
    made = {"".join(["q", "cis"]): "", "".join(["ch", "ip"]): None}
    assert not any(name is sys.intern(name) for name in made)
    assert layout.generate_layout(**made) == {}
