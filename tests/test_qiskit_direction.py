"""Pairs whose two directions differ in error: the search stage's routed
circuits run on the better direction, through Qiskit's later stages too."""

import math

import pytest

qiskit = pytest.importorskip("qiskit")

from qiskit import QuantumCircuit, transpile  # noqa: E402
from qiskit.circuit import Measure, Parameter  # noqa: E402
from qiskit.circuit.equivalence_library import SessionEquivalenceLibrary  # noqa: E402
from qiskit.circuit.library import (  # noqa: E402
    CU1Gate,
    CXGate,
    CZGate,
    ECRGate,
    RZGate,
    SXGate,
    XGate,
)
from qiskit.converters import circuit_to_dag, dag_to_circuit  # noqa: E402
from qiskit.quantum_info import Operator  # noqa: E402
from qiskit.transpiler import InstructionProperties, PassManager, Target  # noqa: E402
from qiskit.transpiler.passes import BasisTranslator, Optimize1qGatesDecomposition  # noqa: E402

from velmora.qcompiler.mapping.qiskit_plugin import OrientTwoQubitGates  # noqa: E402


def device(n, gate, ways, single=1e-4):
    """A Target on n qubits: `gate` with {qargs: (error, duration)}, rz
    (free), sx and x of error `single`, and measure."""
    target = Target(num_qubits=n, dt=1e-9)
    target.add_instruction(gate, {q: InstructionProperties(error=e, duration=d)
                                  for q, (e, d) in ways.items()})
    target.add_instruction(RZGate(Parameter("t")),
                           {(q,): InstructionProperties(error=0.0, duration=0.0) for q in range(n)})
    for one in (SXGate(), XGate()):
        target.add_instruction(one, {(q,): InstructionProperties(error=single, duration=3.5e-8)
                                     for q in range(n)})
    target.add_instruction(Measure(), {(q,): InstructionProperties(error=0.01, duration=1e-6)
                                       for q in range(n)})
    return target


def ways(*pairs):
    """Both directions of each (a, b, error a->b, error b->a): the better
    direction is the slower one, as Qiskit's synthesis would not guess."""
    table = {}
    for a, b, there, back in pairs:
        table[(a, b)] = (there, 3e-7 if there < back else 1e-7)
        table[(b, a)] = (back, 3e-7 if back < there else 1e-7)
    return table


def log_esp(circuit, target):
    return sum(math.log1p(-target[i.operation.name][tuple(circuit.find_bit(q).index
                                                          for q in i.qubits)].error)
               for i in circuit.data if i.operation.name in target)


def worse_way(circuit, target):
    """The two-qubit gates of a final circuit that run on a pair's worse direction."""
    found = []
    for inst in circuit.data:
        if inst.operation.num_qubits == 2:
            qargs = tuple(circuit.find_bit(q).index for q in inst.qubits)
            ways = target[inst.operation.name]
            if ways[qargs].error > ways[qargs[::-1]].error:
                found.append(qargs)
    return found


# A line 0-1-2-3 whose better directions alternate.
LINE = ways((0, 1, 0.02, 0.001), (1, 2, 0.001, 0.02), (2, 3, 0.02, 0.001))


def mixed_circuit():
    """Gates in both directions, a block Qiskit's optimisation shortens, and
    a pair that needs a SWAP on the line."""
    qc = QuantumCircuit(4)
    qc.h(range(4))
    qc.cx(0, 1)
    qc.cx(1, 0)
    qc.cp(0.3, 2, 1)
    qc.cx(3, 2)
    for k in range(4):
        qc.cx(1, 2)
        qc.rx(0.2 + k, 1)
        qc.ry(0.1 * k + 0.3, 2)
    qc.cx(0, 3)
    qc.rzz(0.4, 3, 1)
    return qc


@pytest.mark.parametrize("level", [2, 3])
def test_the_search_stage_runs_every_gate_on_the_better_direction(level):
    target = device(4, CZGate(), LINE)
    qc = mixed_circuit()
    out = transpile(qc, target=target, layout_method="velmora-search", seed_transpiler=11,
                    optimization_level=level)
    assert worse_way(out, target) == []
    assert Operator.from_circuit(out).equiv(Operator(qc))
    # Qiskit's later stages still run on the output: scheduling included.
    measured = qc.copy()
    measured.measure_all()
    scheduled = transpile(measured, target=target, layout_method="velmora-search",
                          seed_transpiler=11, optimization_level=level, scheduling_method="alap")
    assert worse_way(scheduled, target) == []
    assert len(scheduled.op_start_times) == len(scheduled.data)


def translated(circuit, target):
    basis = list(target.operation_names)
    dag = BasisTranslator(SessionEquivalenceLibrary, basis).run(circuit_to_dag(circuit))
    return dag_to_circuit(Optimize1qGatesDecomposition(basis=basis).run(dag))


TURNS = {
    # On CZs, a symmetric gate swaps its qubits and the CX turns: the
    # Hadamards merge into those its translation has anyway.  An iSWAP's
    # translation runs one CZ each way, so turning it gains nothing.
    **{f"cz device, {name}": (device(2, CZGate(), ways((0, 1, 0.02, 0.001))), make, turns)
       for name, make, turns in [
           ("cx", lambda qc: qc.cx(0, 1), True), ("cz", lambda qc: qc.cz(0, 1), True),
           ("cp", lambda qc: qc.cp(0.7, 0, 1), True),
           ("cu1", lambda qc: qc.append(CU1Gate(0.7), [0, 1]), True),
           ("cs", lambda qc: qc.cs(0, 1), True), ("csdg", lambda qc: qc.csdg(0, 1), True),
           ("swap", lambda qc: qc.swap(0, 1), True), ("iswap", lambda qc: qc.iswap(0, 1), False),
           ("rxx", lambda qc: qc.rxx(0.7, 0, 1), True), ("ryy", lambda qc: qc.ryy(0.7, 0, 1), True),
           ("rzz", lambda qc: qc.rzz(0.7, 0, 1), True)]},
    # On CXs the four Hadamards are paid: worth it for a large gain only.
    "cx device, large gain": (device(2, CXGate(), ways((0, 1, 0.05, 0.001)), single=0.001),
                              lambda qc: qc.cx(0, 1), True),
    "cx device, small gain": (device(2, CXGate(), ways((0, 1, 0.011, 0.010)), single=0.01),
                              lambda qc: qc.cx(0, 1), False),
    # Already on the better direction.
    "better already": (device(2, CZGate(), ways((0, 1, 0.001, 0.02))),
                       lambda qc: qc.cx(0, 1), False),
    # A direction the target lacks (one-way ECRs) or without error data.
    "one way": (device(2, ECRGate(), {(1, 0): (0.001, 3e-7)}), lambda qc: qc.cz(0, 1), False),
    "unknown error": (device(2, CZGate(), {(0, 1): (0.02, 1e-7), (1, 0): (None, 3e-7)}),
                      lambda qc: qc.cz(0, 1), False),
    # An open control is no CX that turns with Hadamards.
    "open control": (device(2, CZGate(), ways((0, 1, 0.02, 0.001))),
                     lambda qc: qc.cx(0, 1, ctrl_state=0), False),
}


@pytest.mark.parametrize("case", TURNS)
def test_orienting_keeps_the_unitary_and_never_costs_more(case):
    target, make, turns = TURNS[case]
    qc = QuantumCircuit(2)
    qc.rx(0.3, 0)
    qc.ry(0.5, 1)
    make(qc)
    qc.rx(0.2, 1)
    out = PassManager([OrientTwoQubitGates(target)]).run(qc)
    assert Operator(out).equiv(Operator(qc))
    [before] = [i for i in qc.data if i.operation.num_qubits == 2]
    [after] = [i for i in out.data if i.operation.num_qubits == 2]
    assert (after.qubits == before.qubits[::-1]) is turns
    if turns:
        assert log_esp(translated(out, target), target) > log_esp(translated(qc, target), target)
    else:
        assert out == qc
