"""The README's Python snippets run as written.

Each ```python block is run on its own, with the names it uses but never
defines (a chip, a circuit, a Qiskit backend, ...) given from the table
below; a name the table does not give fails the test, since a reader
could not run the snippet either.  Snippets that use Qiskit are skipped
where it is absent."""

import ast
import builtins
import importlib.util
import re
from pathlib import Path

import pytest
from layout_devkit import chips

from velmora.qcompiler.mapping.chip import bundled, bundled_json

README = Path(__file__).resolve().parent.parent / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"),
                    flags=re.DOTALL | re.MULTILINE)


def qiskit_backend():
    from qiskit.providers.fake_provider import GenericBackendV2

    return GenericBackendV2(num_qubits=5, seed=3)


def qiskit_circuit():
    from qiskit import QuantumCircuit

    circuit = QuantumCircuit(3)
    circuit.h(0)
    circuit.cx(0, 1)
    circuit.cx(1, 2)
    circuit.measure_all()
    return circuit


# What a reader is expected to bring: name -> how to make one.
GIVEN = {
    "chip": lambda: bundled("lattice_66"),
    "qcis": lambda: "CZ Q0 Q1\nCZ Q1 Q2\nCZ Q2 Q3\nM Q0 Q1 Q2 Q3\n",
    "circuits": lambda: ["CZ Q0 Q1\nCZ Q1 Q2\n", "CZ Q0 Q2\nCZ Q2 Q3\nCZ Q3 Q0\n"],
    "any_chip_object": lambda: chips.grid_chip(3, 3),
    "backend": qiskit_backend,
    "circuit": qiskit_circuit,
}
NEEDS_QISKIT = {"backend", "circuit"}


def free_names(source):
    """The names a snippet reads without binding them itself."""
    tree = ast.parse(source)
    bound, read = set(), set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Name):
            (read if isinstance(node.ctx, ast.Load) else bound).add(node.id)
        elif isinstance(node, ast.alias):
            bound.add((node.asname or node.name).split(".")[0])
    return read - bound - set(dir(builtins))


def test_every_snippet_is_found():
    assert BLOCKS and len(BLOCKS) == README.read_text(encoding="utf-8").count("```python")


@pytest.mark.parametrize("source", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_a_readme_snippet_runs_as_written(source, tmp_path, monkeypatch):
    needed = free_names(source)
    unknown = needed - GIVEN.keys()
    assert not unknown, f"the snippet uses {sorted(unknown)} without defining them"
    if ("qiskit" in source or needed & NEEDS_QISKIT) and \
            importlib.util.find_spec("qiskit") is None:
        pytest.skip("needs the Qiskit extra")
    # Files the snippets open, in the directory they run in.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "chip.json").write_text(bundled_json("grid_4x4"))
    namespace = {name: GIVEN[name]() for name in needed}
    exec(compile(source, str(README), "exec"), namespace)
