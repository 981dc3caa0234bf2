"""The Qiskit extra: chips from targets, circuits as QCIS, OpenQASM files and
the layout stage plugin, all in a real Qiskit pipeline."""

import json
import math
import re
import statistics
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

qiskit = pytest.importorskip("qiskit")

from qiskit import QuantumCircuit, transpile  # noqa: E402
from qiskit.circuit import Parameter  # noqa: E402
from qiskit.circuit.library import CXGate, CZGate, ECRGate, Measure, RZGate, SXGate, XGate  # noqa: E402
from qiskit.circuit.random import random_circuit  # noqa: E402
from qiskit.converters import circuit_to_dag  # noqa: E402
from qiskit.providers.fake_provider import GenericBackendV2  # noqa: E402
from qiskit.quantum_info import Operator  # noqa: E402
from qiskit.transpiler import (  # noqa: E402
    CouplingMap,
    InstructionProperties,
    PassManager,
    Target,
    TranspilerError,  # noqa: E402
)
from qiskit.transpiler.passes import CheckMap  # noqa: E402

from velmora.qcompiler.mapping import layout, qiskit_bridge, qiskit_plugin  # noqa: E402
from velmora.qcompiler.mapping.chip import Chip, bundled, bundled_names  # noqa: E402
from velmora.qcompiler.mapping.qiskit_bridge import (  # noqa: E402
    MissingExtraError,
    chip_from_target,
    circuit_to_qcis,
    layout_qcis,
    qcis_from_qasm_file,
    read_qasm,
    target_from_chip,
)
from velmora.qcompiler.mapping.qiskit_plugin import VelmoraLayout, VelmoraSearchLayout  # noqa: E402
from velmora.qcompiler.mapping.search import search_layout  # noqa: E402

CIRCUITS = Path(__file__).resolve().parent / "circuits"


# ---------------------------------------------------------------------------
# Chips from targets

def target_of(num_qubits, *instructions):
    """A Target from (gate, {qargs: error}) pairs; an error of None gives
    properties without an error, qargs None a gate on every qubit tuple."""
    target = Target(num_qubits=num_qubits)
    for gate, errors in instructions:
        if errors is None:
            target.add_instruction(gate)
        else:
            target.add_instruction(gate, {qargs: InstructionProperties(error=e)
                                          for qargs, e in errors.items()})
    return target


def on_all(n, error):
    """{(q,): error} for a target's qubits."""
    return {(q,): error for q in range(n)}


def per_qubit(n, error):
    """{q: error} for a chip's qubits."""
    return {q: error for q in range(n)}


RZ = RZGate(Parameter("t"))

CONVERSIONS = {
    # Several two-qubit kinds and both directions: the lowest error, the
    # first orientation and order seen (cz's missing error on 2-1 is cz's
    # mean, 0.01, below ecr's 0.05); no readout or single-qubit data: 0.
    "two-qubit kinds": (
        target_of(3, (CXGate(), {(0, 1): 0.03, (1, 0): 0.02}), (ECRGate(), {(1, 2): 0.05}),
                  (CZGate(), {(1, 0): 0.01, (2, 1): None})),
        Chip([(0, 1, 0.01), (1, 2, 0.01)],
             readout_err=per_qubit(3, 0.0), single_err=per_qubit(3, 0.0), qubits=range(3))),
    # A missing error is the instruction's mean elsewhere; the single-qubit
    # error is the worst gate's, and the error-free rz does not stand in for sx.
    "missing errors": (
        target_of(3, (CZGate(), {(0, 1): 0.01, (1, 2): None, (0, 2): 0.03}),
                  (RZ, on_all(3, 0.0)), (SXGate(), {(0,): 0.001, (1,): 0.003, (2,): None}),
                  (XGate(), {(0,): 0.004}),
                  (Measure(), {(0,): 0.1, (1,): None, (2,): 0.2})),
        Chip([(0, 1, 0.01), (1, 2, 0.02), (0, 2, 0.03)],
             readout_err={0: 0.1, 1: (0.1 + 0.2) / 2, 2: 0.2},
             single_err={0: 0.004, 1: 0.003, 2: 0.002}, qubits=range(3))),
    # An isolated qubit stays on the chip; without measure data of its own it
    # takes the device's mean readout error.
    "isolated qubit": (
        target_of(4, (CZGate(), {(0, 1): 0.02, (1, 2): 0.04}), (SXGate(), on_all(4, 0.001)),
                  (Measure(), {(0,): 0.01, (1,): 0.02, (2,): 0.03})),
        Chip([(0, 1, 0.02), (1, 2, 0.04)],
             readout_err={0: 0.01, 1: 0.02, 2: 0.03, 3: statistics.fmean([0.01, 0.02, 0.03])},
             single_err=per_qubit(4, 0.001), qubits=range(4))),
    # A two-qubit gate defined for every pair couples every pair.
    "global gate": (
        target_of(3, (CZGate(), None), (Measure(), on_all(3, 0.05))),
        Chip([(0, 1, 0.0), (0, 2, 0.0), (1, 2, 0.0)], readout_err=per_qubit(3, 0.05),
             single_err=per_qubit(3, 0.0), qubits=range(3))),
    # A bare coupling map: a device without error data.
    "coupling map": (
        CouplingMap([(2, 1), (1, 0), (0, 1)]),
        Chip([(2, 1, 0.0), (1, 0, 0.0)], readout_err=per_qubit(3, 0.0),
             single_err=per_qubit(3, 0.0), qubits=range(3))),
}


@pytest.mark.parametrize("case", CONVERSIONS)
def test_chip_from_target(case):
    device, expected = CONVERSIONS[case]
    chip = chip_from_target(device)
    assert chip == expected
    assert list(chip.ag.edges()) == list(expected.ag.edges())


DEAD_HARDWARE = {
    # A coupler dead both ways is left out, one dead one way keeps the other
    # way's error, and dead errors are no part of the stand-in for a missing
    # one (0-3 takes the mean of the working 0.01 and 0.03).
    "dead couplers": (
        target_of(4, (CZGate(), {(0, 1): 0.01, (1, 2): 1.0, (2, 1): 1.0, (2, 3): 1.0,
                                 (3, 2): 0.03, (0, 3): None}),
                  (Measure(), on_all(4, 0.02))),
        Chip([(0, 1, 0.01), (2, 3, 0.03), (0, 3, 0.02)], readout_err=per_qubit(4, 0.02),
             single_err=per_qubit(4, 0.0), qubits=range(4)),
        r"left out 1 dead couplers \(1-2\);"),
    # A qubit whose measure is dead goes with its couplers; the others keep
    # their device numbers, and 3's missing readout is the working ones' mean.
    "dead measure": (
        target_of(4, (CZGate(), {(0, 1): 0.01, (1, 2): 0.02, (2, 3): 0.03}),
                  (Measure(), {(0,): 0.02, (1,): 1.0, (2,): 0.04, (3,): None})),
        Chip([(2, 3, 0.03)], readout_err={0: 0.02, 2: 0.04, 3: 0.03},
             single_err={0: 0.0, 2: 0.0, 3: 0.0}, qubits=[0, 2, 3]),
        r"left out 1 qubits whose measure is dead \(1\) with their couplers;"),
}


@pytest.mark.parametrize("case", DEAD_HARDWARE)
def test_dead_hardware_is_left_out_with_one_warning(case):
    device, expected, message = DEAD_HARDWARE[case]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        chip = chip_from_target(device)
    [warning] = caught
    assert re.search(message, str(warning.message))
    assert chip == expected
    assert list(chip.ag.edges()) == list(expected.ag.edges())


def test_a_device_whose_every_coupler_is_dead_is_an_error():
    with pytest.raises(ValueError, match="every coupler of the device is dead"):
        chip_from_target(target_of(3, (CZGate(), {(0, 1): 1.0, (1, 2): 0.01}),
                                   (Measure(), {(0,): 0.01, (1,): 0.01, (2,): 1.5})))


@pytest.mark.parametrize("stage", [VelmoraLayout, VelmoraSearchLayout])
def test_layouts_keep_off_dead_hardware(stage):
    # A line 0 - 7 whose coupler 3-4 is dead and qubit 1's measure too: a
    # chain of three fits only on 4 .. 7, named by the device's numbers.
    line = target_of(8, (CZGate(), {(q, q + 1): 1.0 if q == 3 else 0.01 for q in range(7)}),
                     (Measure(), {(q,): 1.0 if q == 1 else 0.02 for q in range(8)}))
    qc = QuantumCircuit(3, 3)
    qc.cz(0, 1), qc.cz(1, 2), qc.measure(range(3), range(3))
    pm = PassManager([stage(line, seed=2)])
    with pytest.warns(UserWarning, match="dead couplers"):
        pm.run(qc)
    placed = [pm.property_set["layout"][q] for q in qc.qubits]
    assert set(placed) <= {4, 5, 6, 7}
    assert abs(placed[0] - placed[1]) == abs(placed[1] - placed[2]) == 1


@pytest.mark.parametrize("name", bundled_names())
def test_bundled_chips_round_trip_through_targets(name):
    chip = bundled(name)
    assert chip_from_target(target_from_chip(chip)) == chip


def test_backend_gives_its_target_and_name():
    backend = GenericBackendV2(5, coupling_map=CouplingMap.from_line(5), seed=7)
    chip = chip_from_target(backend)
    assert chip == chip_from_target(backend.target)
    assert chip.name == backend.name
    cx = backend.target["cx"]
    assert chip.cz_error(1, 2) == min(cx[(1, 2)].error, cx[(2, 1)].error)
    assert chip.single_err[3] == max(backend.target[g][(3,)].error for g in ("id", "rz", "sx", "x"))


def test_chip_from_target_refuses_what_is_no_device():
    with pytest.raises(TypeError, match="Target"):
        chip_from_target([(0, 1)])
    with pytest.raises(ValueError, match="0 .. n-1"):
        target_from_chip(Chip([(1, 2, 0.01)]))


# ---------------------------------------------------------------------------
# Circuits as QCIS

QCIS_GATES = {"X2P": lambda c, q: c.rx(math.pi / 2, q), "X2M": lambda c, q: c.rx(-math.pi / 2, q),
              "Y2P": lambda c, q: c.ry(math.pi / 2, q), "Y2M": lambda c, q: c.ry(-math.pi / 2, q)}


def circuit_of_qcis(text, num_qubits):
    """The unitary part of QCIS text as a Qiskit circuit (M lines left out)."""
    circuit = QuantumCircuit(num_qubits)
    for line in text.splitlines():
        gate, *args = line.split()
        qubits = [int(a[1:]) for a in args if a.startswith("Q")]
        if gate in QCIS_GATES:
            QCIS_GATES[gate](circuit, qubits[0])
        elif gate == "RZ":
            circuit.rz(float(args[1]), qubits[0])
        elif gate in ("CZ", "SWAP"):
            getattr(circuit, gate.lower())(*qubits)
        else:
            assert gate in ("M", "#"), line
    return circuit


def test_qcis_is_the_circuit_up_to_global_phase():
    qc = QuantumCircuit(4)
    qc.h(0), qc.cx(0, 1), qc.u(0.3, 0.7, -1.1, 2), qc.cz(2, 1), qc.swap(1, 3), qc.t(3)
    qc.ccx(0, 1, 2), qc.sdg(0), qc.cx(3, 0), qc.id(1), qc.barrier(), qc.sx(2)
    assert Operator(circuit_of_qcis(circuit_to_qcis(qc), 4)).equiv(Operator(qc))
    qc.measure_all()
    assert circuit_to_qcis(qc).splitlines()[-4:] == ["M Q0", "M Q1", "M Q2", "M Q3"]


def test_every_two_qubit_gate_counts_once_and_every_qubit_is_placed():
    qc = QuantumCircuit(6)
    qc.cx(0, 1), qc.rzz(0.4, 2, 1), qc.swap(2, 0), qc.cp(0.1, 1, 0), qc.ecr(3, 1)
    qc.reset(4), qc.h(3), qc.barrier()
    text = circuit_to_qcis(qc)
    num_log, interactions = layout._extract_interactions(text)
    assert num_log == 6
    assert list(interactions.items()) == [(frozenset({0, 1}), 2), (frozenset({1, 2}), 1),
                                          (frozenset({0, 2}), 1), (frozenset({1, 3}), 1)]
    assert "# rzz(0.4) Q2 Q1: one interaction, not its unitary" in text.splitlines()
    # The layout stage's own text reads the same.
    assert layout._extract_interactions(layout_qcis(circuit_to_dag(qc))) == (num_log, interactions)


def test_gates_on_three_qubits_are_decomposed_by_qiskit():
    qc = QuantumCircuit(3)
    qc.ccx(0, 1, 2)
    num_log, interactions = layout._extract_interactions(circuit_to_qcis(qc))
    assert num_log == 3 and sum(interactions.values()) == 6 and len(interactions) == 3


# Gates on disjoint qubits (2-0, then 5-3) that Qiskit's default topological
# order swaps; on grid_4x4 the two orders give different layouts.
DISJOINT_FIRST = [(2, 0), (5, 3), (3, 1), (0, 5)]


def test_one_circuit_gives_one_layout_whichever_way_it_comes_in(tmp_path):
    chip = bundled("grid_4x4")
    qcis = "".join(f"CZ Q{a} Q{b}\n" for a, b in DISJOINT_FIRST) + "M Q0 Q1 Q2 Q3 Q4 Q5\n"
    qasm = tmp_path / "disjoint.qasm"
    qasm.write_text('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[6];\ncreg c[6];\n'
                    + "".join(f"cz q[{a}],q[{b}];\n" for a, b in DISJOINT_FIRST)
                    + "measure q -> c;\n")
    qc = QuantumCircuit(6, 6)
    for a, b in DISJOINT_FIRST:
        qc.cz(a, b)
    qc.measure(range(6), range(6))
    expected = layout.generate_layout(qcis, chip, seed=3)
    stage = PassManager([VelmoraLayout(target_from_chip(chip), seed=3)])
    stage.run(qc)
    plugin = {i: stage.property_set["layout"][q] for i, q in enumerate(qc.qubits)}
    laid_out = [layout.generate_layout(text, chip, seed=3)
                for text in (qcis_from_qasm_file(qasm), circuit_to_qcis(qc))]
    assert laid_out + [plugin] == [expected] * 3


def test_a_gate_on_three_qubits_is_decomposed_where_it_stands():
    qc = QuantumCircuit(5)
    qc.cz(3, 4), qc.ccx(0, 1, 2), qc.cz(3, 4), qc.cswap(2, 3, 4), qc.cz(0, 1)

    def in_place(circuit, into, qubits):
        for inst in circuit.data:
            on = [qubits[circuit.find_bit(q).index] for q in inst.qubits]
            if len(on) > 2:   # cswap's definition holds a ccx
                in_place(inst.operation.definition, into, on)
            else:
                into.append(inst.operation, on)
        return into

    flat = in_place(qc, QuantumCircuit(5), range(5))
    expected = [f"CZ Q{flat.find_bit(a).index} Q{flat.find_bit(b).index}"
                for a, b in (inst.qubits for inst in flat.data if len(inst.qubits) == 2)]
    assert [line for line in circuit_to_qcis(qc).splitlines() if line.startswith("CZ")] == expected


def test_control_flow_has_no_qcis_form():
    qc = QuantumCircuit(2, 1)
    qc.measure(0, 0)
    with qc.if_test((qc.clbits[0], 1)):
        qc.x(1)
    with pytest.raises(ValueError, match="control flow"):
        circuit_to_qcis(qc)


# ---------------------------------------------------------------------------
# OpenQASM

def test_qasm2_file_reads_with_the_legacy_gates():
    path = CIRCUITS / "fredkin_n3.qasm"
    qc = read_qasm(path)
    assert qc.num_qubits == 3 and qc.count_ops()["cx"] == 8
    num_log, interactions = layout._extract_interactions(qcis_from_qasm_file(path))
    assert num_log == 3
    assert dict(interactions) == {frozenset({1, 2}): 4, frozenset({0, 1}): 2, frozenset({0, 2}): 2}


def test_qasm3_file_reads_as_its_qasm2_twin(tmp_path):
    pytest.importorskip("qiskit_qasm3_import")
    import qiskit.qasm3
    qasm3 = tmp_path / "adder.qasm"
    qasm3.write_text(qiskit.qasm3.dumps(read_qasm(CIRCUITS / "adder_n4.qasm")))
    twin = qcis_from_qasm_file(CIRCUITS / "adder_n4.qasm").splitlines()
    assert twin[0].startswith("# adder_n4.qasm: 4 qubits")
    assert qcis_from_qasm_file(qasm3).splitlines()[1:] == twin[1:]


@pytest.mark.parametrize("content", [
    b'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[2];\nfoo q[0];\n',
    b'OPENQASM 2.0;\nqreg q[2];\n// \xff\n',
])
def test_malformed_qasm_names_the_file(tmp_path, content):
    path = tmp_path / "bad.qasm"
    path.write_bytes(content)
    with pytest.raises(ValueError, match="bad.qasm"):
        read_qasm(path)


def test_measurements_of_undeclared_registers_are_left_out(tmp_path):
    path = tmp_path / "suite.qasm"
    path.write_text('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg reg[2];\ncreg out[2];\n'
                    'cx reg[0],reg[1];\nmeasure reg[0] -> out[0];\n'
                    'measure q[0] -> c[0];\nmeasure q[1] -> c[1];\n')
    with pytest.warns(UserWarning, match="left out 2 measurements"):
        circuit = read_qasm(path)
    assert circuit.num_qubits == 2 and circuit.count_ops() == {"cx": 1, "measure": 1}


def test_qasm3_without_its_importer_names_the_extra(monkeypatch, tmp_path):
    path = tmp_path / "bell.qasm"
    path.write_text('// a comment first\nOPENQASM 3.0;\ninclude "stdgates.inc";\n'
                    'qubit[2] q;\ncx q[0], q[1];\n')
    monkeypatch.setitem(sys.modules, "qiskit_qasm3_import", None)
    with pytest.raises(MissingExtraError, match=r"velmora-qcompiler-layout\[qasm3\]"):
        read_qasm(path)


@pytest.mark.parametrize("call", [
    lambda: qiskit_bridge.read_qasm(CIRCUITS / "adder_n4.qasm"),
    lambda: qiskit_bridge.chip_from_target(None),
    lambda: qiskit_bridge.target_from_chip(bundled("grid_4x4")),
    lambda: qiskit_bridge.circuit_to_qcis(None),
])
def test_missing_qiskit_names_the_extra(monkeypatch, call):
    monkeypatch.setitem(sys.modules, "qiskit", None)
    needs_qiskit = r"pip install 'velmora-qcompiler-layout\[qiskit\]'"
    with pytest.raises(MissingExtraError, match=needs_qiskit):
        call()


# ---------------------------------------------------------------------------
# The layout stage plugin

LINE_7 = [[0, 1], [1, 2], [1, 3], [3, 5], [4, 5], [5, 6]]


def device(name):
    if name == "generic_7":
        return GenericBackendV2(7, coupling_map=LINE_7, seed=11)
    return target_from_chip(bundled(name))


def velmora_transpile(circuit, backend, seed, level, method="velmora", **options):
    """transpile() with the velmora layout (or another velmora `method`), and
    what the layout stage saw: [(the DAG as a circuit, its gates in the order
    the DAG's nodes were added, and the layout it set as {dag qubit index:
    physical})]."""
    seen = []

    def watch(pass_, dag, property_set, **_):
        if isinstance(pass_, VelmoraLayout):
            chosen = property_set["layout"]
            as_added = QuantumCircuit(dag.qubits, dag.clbits)
            for node in dag.topological_op_nodes(key=lambda node: f"{node._node_id:020d}"):
                as_added.append(node.op, node.qargs, node.cargs)
            seen.append((as_added, {i: chosen[q] for i, q in enumerate(dag.qubits)}))

    device = {"target" if isinstance(backend, Target) else "backend": backend}
    out = transpile(circuit, **device, layout_method=method, seed_transpiler=seed,
                    optimization_level=level, callback=watch, **options)
    return out, seen


def respects_coupling(circuit, backend):
    check = PassManager([CheckMap(getattr(backend, "target", backend))])
    check.run(circuit)
    return check.property_set["is_swap_mapped"]


@pytest.mark.parametrize("name", ["generic_7", "grid_4x4", "lattice_66", "heavy_hex_127"])
@pytest.mark.parametrize("level", [0, 1, 3])
def test_transpile_lays_out_as_generate_layout(name, level):
    backend = device(name)
    chip = chip_from_target(backend)
    # At level 0 nothing changes a circuit of one- and two-qubit gates
    # before the layout, nor moves the layout afterwards.
    qc = random_circuit(6, 8, max_operands=2 if level == 0 else 3, measure=True,
                        seed=level + len(name))
    out, seen = velmora_transpile(qc, backend, seed=5, level=level)
    assert respects_coupling(out, backend)
    [(staged, chosen)] = seen
    assert chosen == layout.generate_layout(circuit_to_qcis(staged), chip, seed=5)
    if level == 0:
        expected = layout.generate_layout(circuit_to_qcis(qc), chip, seed=5)
        assert out.layout.initial_index_layout(filter_ancillas=True) == \
            [expected[q] for q in range(qc.num_qubits)]


def search_candidates(qcis, chip, seed):
    """The layouts the velmora-search stage judges by routing them."""
    folded = qiskit_plugin._with_single_errors(chip)
    return [search_layout(qcis, folded, seed + k, effort=qiskit_plugin.JUDGED_EFFORT)
            for k in range(qiskit_plugin._SEARCH_SEEDS)]


@pytest.mark.parametrize("name", ["generic_7", "lattice_66", "heavy_hex_127"])
@pytest.mark.parametrize("level", [0, 1, 3])
def test_velmora_search_lays_out_as_search_layout(name, level):
    backend = device(name)
    chip = chip_from_target(backend)
    qc = random_circuit(7, 12, max_operands=2 if level == 0 else 3, measure=True,
                        seed=level + len(name))
    out, seen = velmora_transpile(qc, backend, seed=4, level=level, method="velmora-search")
    assert respects_coupling(out, backend)
    [(staged, chosen)] = seen
    dag = circuit_to_dag(staged)
    assert chosen in search_candidates(qiskit_plugin.search_qcis(dag, layout_qcis(dag)), chip, 4)
    if level == 0:
        assert out.layout.initial_index_layout(filter_ancillas=True) == \
            [chosen[q] for q in range(qc.num_qubits)]


def test_transpiled_circuit_is_the_circuit():
    backend = device("generic_7")
    qc = random_circuit(5, 6, max_operands=2, seed=3)
    out, _ = velmora_transpile(qc, backend, seed=2, level=1)
    with_ancillas = QuantumCircuit(7).compose(qc, range(5))
    assert Operator.from_circuit(out).equiv(Operator(with_ancillas))


def test_control_flow_blocks_count_where_they_stand():
    qc = QuantumCircuit(4, 1)
    qc.cx(0, 1)
    qc.measure(0, 0)
    with qc.if_test((qc.clbits[0], 1)) as otherwise:
        qc.cx(3, 1)
    with otherwise:
        qc.cz(2, 3)
    qc.cz(0, 2)
    num_log, interactions = layout._extract_interactions(layout_qcis(circuit_to_dag(qc)))
    assert num_log == 4
    assert list(interactions) == [frozenset({0, 1}), frozenset({1, 3}), frozenset({2, 3}),
                                  frozenset({0, 2})]
    backend = GenericBackendV2(7, coupling_map=LINE_7, seed=11, control_flow=True)
    out, [(staged, chosen)] = velmora_transpile(qc, backend, seed=3, level=1)
    assert respects_coupling(out, backend)
    assert chosen == layout.generate_layout(layout_qcis(circuit_to_dag(staged)),
                                            chip_from_target(backend), seed=3)


def test_given_initial_layout_wins():
    out, seen = velmora_transpile(random_circuit(3, 4, max_operands=2, seed=1), device("grid_4x4"),
                                  seed=0, level=1, initial_layout=[5, 9, 6])
    assert seen == [] and out.layout.initial_index_layout(filter_ancillas=True) == [5, 9, 6]


def chain(n, pairs=None):
    qc = QuantumCircuit(n)
    for a, b in pairs if pairs is not None else zip(range(n - 1), range(1, n), strict=True):
        qc.cx(a, b)
    qc.measure_all()
    return qc


TWO_LINES = Target.from_configuration(["cz", "rz", "sx", "measure"], num_qubits=7,
                                      coupling_map=CouplingMap([(0, 1), (1, 2), (3, 4), (4, 5)]))


@pytest.mark.parametrize("case, backend, circuit", [
    # No error data at all: the coupling graph alone decides.
    ("no error data", Target.from_configuration(["cz", "rz", "sx", "measure"], num_qubits=5,
                                                coupling_map=CouplingMap.from_line(5)), chain(5)),
    # No two-qubit gates: every qubit placed all the same.
    ("no two-qubit gates", device("grid_4x4"), random_circuit(7, 3, max_operands=1, seed=2)),
    # A disconnected device: the interacting groups go to parts that hold them
    # (three, two and the qubits that interact with nobody).
    ("disconnected", TWO_LINES, chain(7, [(0, 1), (1, 2), (3, 4)])),
])
@pytest.mark.parametrize("method", ["velmora", "velmora-search"])
def test_devices_and_circuits_qiskit_users_meet(case, backend, circuit, method):
    out, [(_, chosen)] = velmora_transpile(circuit, backend, seed=1, level=1, method=method)
    assert sorted(chosen) == list(range(circuit.num_qubits))
    assert len(set(chosen.values())) == circuit.num_qubits
    assert respects_coupling(out, backend)
    if case == "disconnected":
        assert {chosen[0], chosen[1], chosen[2]} in ({0, 1, 2}, {3, 4, 5})
        assert {chosen[3], chosen[4]} in ({0, 1}, {1, 2}, {3, 4}, {4, 5})


@pytest.mark.parametrize("backend, circuit, message", [
    (TWO_LINES, chain(4), "a group of 4 interacting qubits does not fit"),
    (device("grid_4x4"), chain(17), "the circuit has 17 qubits but the device has 16"),
])
def test_layouts_that_cannot_be(backend, circuit, message):
    stage = qiskit.transpiler.generate_preset_pass_manager(
        1, target=getattr(backend, "target", backend), layout_method="velmora")
    with pytest.raises(TranspilerError, match=message):
        stage.run(circuit)


# ---------------------------------------------------------------------------
# The command-line tool on OpenQASM files

TOOL = [sys.executable, "-m", "velmora.qcompiler.mapping"]


def tool(*args, stdin=None):
    return subprocess.run([*TOOL, *map(str, args)], input=stdin, capture_output=True, text=True,
                          timeout=120)


def test_tool_lays_out_a_qasm2_file(tmp_path):
    path = CIRCUITS / "adder_n4.qasm"
    emitted = tmp_path / "adder_n4.qcis"
    run = subprocess.run([sys.executable, "-m", "velmora.qcompiler.mapping", str(path),
                          "--format", "json", "--emit-qcis", str(emitted)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    qcis = qcis_from_qasm_file(path)
    assert emitted.read_text(encoding="utf-8") == qcis
    expected = layout.generate_layout(qcis, bundled("lattice_66"), seed=0)
    assert json.loads(run.stdout)["layout"] == {str(q): p for q, p in expected.items()}


def test_tool_without_qiskit_names_the_extra():
    hide_qiskit = ("import sys; sys.modules['qiskit'] = None; "
                   "from velmora.qcompiler.mapping.cli import main; sys.exit(main(sys.argv[1:]))")
    run = subprocess.run([sys.executable, "-c", hide_qiskit, str(CIRCUITS / "adder_n4.qasm")],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 2
    assert "velmora-qcompiler-layout[qiskit]" in run.stderr


@pytest.mark.parametrize("source", ["stdin", "file named otherwise"])
def test_tool_reads_openqasm_by_its_header(tmp_path, source):
    """OpenQASM on standard input, or in a file whose name does not say so,
    is known by its OPENQASM line and laid out as the .qasm file is."""
    original = CIRCUITS / "fredkin_n3.qasm"
    if source == "stdin":
        run = tool("-", "--format", "json", stdin=original.read_text())
    else:
        renamed = tmp_path / "fredkin.txt"
        renamed.write_text(original.read_text())
        run = tool(renamed, "--format", "json")
    assert run.returncode == 0, run.stderr
    from_file = tool(original, "--format", "json")
    assert json.loads(run.stdout)["layout"] == json.loads(from_file.stdout)["layout"]


def test_tool_shows_the_readers_warning_as_one_line(tmp_path):
    path = tmp_path / "suite.qasm"
    path.write_text('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg reg[2];\ncx reg[0],reg[1];\n'
                    'measure q[0] -> c[0];\n')
    run = tool(path, "--format", "json")
    assert run.returncode == 0 and json.loads(run.stdout)["num_logical"] == 2
    assert run.stderr == (f"velmora-layout: warning: {path}: left out 1 measurements of "
                          "registers it does not declare\n")


QASM2 = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'


@pytest.mark.parametrize("text, message", [
    (QASM2 + "qreg q[2];\nfoo q[0];\n",
     "bad OpenQASM in {name}: {where}4,0: 'foo' is not defined in this scope"),
    (QASM2 + "qreg q[2];\ncreg c[1];\nmeasure q[0] -> c[0];\nif (c == 1) x q[1];\n",
     "cannot lay out {name}: .* has no QCIS form"),
    ("OPENQASM 2.0;\n", "{name} declares no qubits; nothing to lay out"),
])
@pytest.mark.parametrize("source", ["file", "stdin"])
def test_tool_on_openqasm_it_cannot_lay_out(tmp_path, text, message, source):
    path, emitted = tmp_path / "bad.qasm", tmp_path / "bad.qcis"
    path.write_text(text)
    if source == "file":
        run = tool(path, "--emit-qcis", emitted)
        name, where = path, "bad.qasm:"
    else:
        run = tool("-", "--emit-qcis", emitted, stdin=text)
        name, where = "standard input", ""
    assert (run.returncode, run.stdout) == (2, "")
    pattern = message.format(name=re.escape(str(name)), where=where)
    assert re.fullmatch(f"velmora-layout: error: {pattern}\n", run.stderr), run.stderr
    assert not emitted.exists()


def test_a_directory_contributes_its_qasm_files(tmp_path):
    for name in ("adder_n4.qasm", "fredkin_n3.qasm"):
        (tmp_path / name).write_text((CIRCUITS / name).read_text())
    (tmp_path / "pair.qcis").write_text("CZ Q0 Q1\n")
    (tmp_path / "notes.txt").write_text(QASM2)
    run = tool(tmp_path, "--format", "json")
    assert run.returncode == 0, run.stderr
    records = [json.loads(line) for line in run.stdout.splitlines()]
    assert [r["circuit"] for r in records] == [str(tmp_path / n) for n in
                                               ("adder_n4.qasm", "fredkin_n3.qasm", "pair.qcis")]
    assert [r["num_logical"] for r in records] == [4, 3, 2]
