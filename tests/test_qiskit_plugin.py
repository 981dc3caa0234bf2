"""The layout stage ``velmora-search`` end to end in Qiskit's presets: its
candidates judged by their routings, the routing and the re-placement it
runs, its effort, and the stages that run after it."""

import math

import pytest

qiskit = pytest.importorskip("qiskit")

from qiskit import QuantumCircuit, transpile  # noqa: E402
from qiskit.circuit import Measure, Parameter  # noqa: E402
from qiskit.circuit.library import CZGate, QFTGate, RZGate, SXGate, UnitaryGate  # noqa: E402
from qiskit.circuit.random import random_circuit  # noqa: E402
from qiskit.converters import circuit_to_dag  # noqa: E402
from qiskit.providers.fake_provider import GenericBackendV2  # noqa: E402
from qiskit.quantum_info import Operator  # noqa: E402
from qiskit.transpiler import (  # noqa: E402
    InstructionProperties,
    Target,
    TranspilerError,  # noqa: E402
)
from qiskit.transpiler.passes import CheckMap  # noqa: E402

from velmora.qcompiler.mapping import qiskit_plugin  # noqa: E402
from velmora.qcompiler.mapping.chip import Chip  # noqa: E402
from velmora.qcompiler.mapping.qiskit_bridge import layout_qcis  # noqa: E402
from velmora.qcompiler.mapping.qiskit_plugin import (  # noqa: E402
    DEFAULT_EFFORT,
    EFFORT_VARIABLE,
    VelmoraSearchLayoutPlugin,
    routed_cost,
)

LINE_7 = [[0, 1], [1, 2], [1, 3], [3, 5], [4, 5], [5, 6]]


def generic_7():
    return GenericBackendV2(7, coupling_map=LINE_7, seed=11)


def search_transpile(circuit, backend, seed, level, **options):
    return transpile(circuit, backend, layout_method="velmora-search", seed_transpiler=seed,
                     optimization_level=level, **options)


def two_qubit_pairs(circuit):
    return {frozenset(circuit.find_bit(q).index for q in inst.qubits)
            for inst in circuit.data if inst.operation.num_qubits == 2}


def qft(n):
    qc = QuantumCircuit(n)
    qc.append(QFTGate(n), range(n))   # with its final SWAPs: a permutation to keep track of
    return qc


def reversed_for_later_seeds(monkeypatch):
    """Makes every search but the first of a stage return its layout on the
    physical qubits reversed, so that the stage judges distinct candidates."""
    real = qiskit_plugin.search_layout

    def spy(qcis, chip, seed=0, **options):
        found = real(qcis, chip, seed, **options)
        if found is None or seed % qiskit_plugin._SEARCH_SEEDS == 0:
            return found
        physical = sorted(found.values())
        return {q: physical[len(physical) - 1 - physical.index(p)] for q, p in found.items()}

    monkeypatch.setattr(qiskit_plugin, "search_layout", spy)


@pytest.mark.parametrize("level", [1, 2, 3])
@pytest.mark.parametrize("make", [lambda: qft(5),
                                  lambda: random_circuit(6, 10, max_operands=2, seed=3),
                                  lambda: random_circuit(5, 12, max_operands=3, seed=4)])
@pytest.mark.parametrize("distinct", [False, True])
def test_the_routed_circuit_is_the_circuit(monkeypatch, level, make, distinct):
    # The stage lays out, routes (or hands on the winner's routing from
    # judging it) and may re-place the circuit itself: the layouts and the
    # final permutation it hands on must still describe it.
    if distinct:
        reversed_for_later_seeds(monkeypatch)
    qc = make()
    backend = generic_7()
    out = search_transpile(qc, backend, seed=level * qiskit_plugin._SEARCH_SEEDS, level=level)
    with_ancillas = QuantumCircuit(7).compose(qc, range(qc.num_qubits))
    assert Operator.from_circuit(out).equiv(Operator(with_ancillas))


@pytest.mark.parametrize("distinct", [False, True])
def test_the_seeds_searched_side_by_side_give_what_one_core_gives(monkeypatch, distinct):
    # On several cores the seeds' searches run at once, each on its share of
    # the cores: the stage's output must not change.
    if distinct:
        reversed_for_later_seeds(monkeypatch)
    qc = random_circuit(7, 12, max_operands=2, seed=5)
    backend = generic_7()
    outputs = []
    for cores in (1, 4):
        monkeypatch.setattr(qiskit_plugin, "default_jobs", lambda cores=cores: cores)
        outputs.append(search_transpile(qc, backend, seed=3, level=3))
    assert outputs[0] == outputs[1]
    assert outputs[0].layout.initial_layout == outputs[1].layout.initial_layout


@pytest.mark.parametrize("failing", [0, 1])
def test_a_failing_search_beside_others_propagates(monkeypatch, failing):
    # An error in any seed's search reaches the caller unchanged, and the
    # searches still running are cancelled rather than waited for.
    real = qiskit_plugin.search_layout
    cancels = []

    class Failure(Exception):
        pass

    def spy(qcis, chip, seed=0, **options):
        if seed == 3 + failing:
            raise Failure(seed)
        if options.get("cancel") is not None:
            cancels.append(options["cancel"])
        return real(qcis, chip, seed, **options)

    monkeypatch.setattr(qiskit_plugin, "search_layout", spy)
    monkeypatch.setattr(qiskit_plugin, "default_jobs", lambda: 4)
    with pytest.raises(Failure):
        search_transpile(random_circuit(7, 12, max_operands=2, seed=5), generic_7(), seed=3,
                         level=3)
    assert cancels and all(cancel.is_set() for cancel in cancels)


def ring_target(dead):
    """A ring of 6 qubits with cz, sx, rz and measure; the couplers in `dead`
    report error 1 (broken), the others 0.01."""
    ring = [(q, (q + 1) % 6) for q in range(6)]
    target = Target(num_qubits=6)
    cz = {}
    for a, b in ring:
        error = 1.0 if frozenset((a, b)) in dead else 0.01
        cz[(a, b)] = InstructionProperties(error=error)
        cz[(b, a)] = InstructionProperties(error=error)
    target.add_instruction(CZGate(), cz)
    target.add_instruction(RZGate(Parameter("t")), {(q,): InstructionProperties(error=0.0)
                                                    for q in range(6)})
    target.add_instruction(SXGate(), {(q,): InstructionProperties(error=0.001) for q in range(6)})
    target.add_instruction(Measure(), {(q,): InstructionProperties(error=0.02) for q in range(6)})
    return target


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_routing_never_uses_a_dead_coupler(seed):
    # A ring circuit on a ring device embeds perfectly only across the dead
    # coupler: the stage must route around it instead.
    target = ring_target(dead={frozenset((5, 0))})
    qc = QuantumCircuit(6)
    for q in range(6):
        qc.cz(q, (q + 1) % 6)
    qc.measure_all()
    out = transpile(qc, target=target, layout_method="velmora-search", seed_transpiler=seed,
                    optimization_level=3)
    assert frozenset((5, 0)) not in two_qubit_pairs(out)
    check = CheckMap(target)
    check(out)
    assert check.property_set["is_swap_mapped"]


def dag_of(*gates, measure=()):
    qc = QuantumCircuit(3, 3)
    for name, qubits in gates:
        getattr(qc, name)(*qubits)
    for q in measure:
        qc.measure(q, q)
    return circuit_to_dag(qc)


CHIP = Chip([(0, 1, 0.01), (1, 2, 0.1), (0, 2, 1.0)], readout_err={0: 0.02, 1: 0.05, 2: 0.5},
            single_err={0: 0.001, 1: 0.002, 2: 0.003}, qubits=range(4))


def log_kept(*errors):
    return -sum(math.log(1 - e) for e in errors)


@pytest.mark.parametrize("dag, relabel, expected", [
    # A two-qubit gate at its coupler's error and one one-qubit gate on each
    # of its qubits (what its translation brings).
    (dag_of(("cz", (0, 1))), None, log_kept(0.01, 0.001, 0.002)),
    # A SWAP is three such gates.
    (dag_of(("swap", (1, 2))), None, 3 * log_kept(0.1, 0.002, 0.003)),
    # One-qubit gates at the single-qubit error, measurements at the readout
    # error; a barrier costs nothing.
    (dag_of(("sx", (1,)), ("barrier", (0, 1, 2)), measure=(2,)), None, log_kept(0.002, 0.5)),
    # Relabelled first: the cz lands on (1, 2), the measurement on qubit 0.
    (dag_of(("cz", (0, 1)), measure=(2,)), [1, 2, 0], log_kept(0.1, 0.002, 0.003, 0.02)),
    # Gates in a row on one pair, one-qubit gates between them, make a block
    # that costs what its gates are worth in device gates (a cp two), at
    # most three; a measurement or a barrier ends the block.
    (dag_of(("cz", (0, 1)), ("sx", (0,)), ("swap", (1, 0))), None,
     3 * log_kept(0.01, 0.001, 0.002) + log_kept(0.001)),
    (dag_of(("cp", (math.pi / 3, 0, 1))), None, 2 * log_kept(0.01, 0.001, 0.002)),
    (dag_of(("cz", (0, 1)), ("cz", (1, 2)), ("cz", (0, 1))), None,
     2 * log_kept(0.01, 0.001, 0.002) + log_kept(0.1, 0.002, 0.003)),
    (dag_of(("cz", (0, 1)), ("barrier", (0, 1)), ("cz", (0, 1)), measure=(1,)), None,
     2 * log_kept(0.01, 0.001, 0.002) + log_kept(0.05)),
    # A dead coupler, and a pair the chip does not couple (one left out).
    (dag_of(("cz", (0, 1)), ("cz", (0, 2))), None, math.inf),
    (dag_of(("cz", (0, 1))), [0, 3, 1], math.inf),
])
def test_routed_cost(dag, relabel, expected):
    assert routed_cost(dag, CHIP, relabel) == pytest.approx(expected)


def test_the_search_reads_each_qubits_runs_of_one_qubit_gates():
    # A run of one-qubit gates (phases inside it do not end it; a gate that
    # is no standard one counts too) is one X2P line; a two-qubit gate or a
    # measurement ends it; phases alone make none.
    qc = QuantumCircuit(3, 1)
    qc.h(0)
    qc.rz(0.3, 0)
    qc.x(0)
    qc.cz(0, 1)
    qc.sx(0)
    qc.append(UnitaryGate([[0, 1], [1, 0]]), [2])
    qc.t(2)
    qc.measure(2, 0)
    qc.sx(2)
    qc.barrier(1)
    qc.s(1)
    dag = circuit_to_dag(qc)
    two_qubit = layout_qcis(dag)
    assert qiskit_plugin.search_qcis(dag, two_qubit) == \
        two_qubit + "M Q2\n" + "X2P Q0\n" * 2 + "X2P Q2\n" * 2


def test_the_effort_reaches_the_search(monkeypatch):
    efforts = []
    real = qiskit_plugin.search_layout

    def spy(qcis, chip, seed=0, **options):
        efforts.append(options["effort"])
        return real(qcis, chip, seed, **options)

    def efforts_of(run):
        efforts.clear()
        run()
        return set(efforts)

    monkeypatch.setattr(qiskit_plugin, "search_layout", spy)
    qc = random_circuit(5, 6, max_operands=2, seed=1)
    backend = generic_7()
    monkeypatch.delenv(EFFORT_VARIABLE, raising=False)
    # By default: each judged seed's effort, or the search's own where the
    # stage only places the circuit for a router of the caller's choice.
    assert efforts_of(lambda: search_transpile(qc, backend, seed=1, level=2)) == \
        {qiskit_plugin.JUDGED_EFFORT}
    assert efforts_of(lambda: search_transpile(qc, backend, seed=1, level=2,
                                               routing_method="basic")) == {DEFAULT_EFFORT}
    monkeypatch.setenv(EFFORT_VARIABLE, "2.5")
    assert efforts_of(lambda: search_transpile(qc, backend, seed=1, level=2)) == {2.5}
    # A plugin built with an effort of its own, in a preset pass manager.
    pm = qiskit.transpiler.generate_preset_pass_manager(2, backend, seed_transpiler=1)
    pm.layout = VelmoraSearchLayoutPlugin(effort=0.5).pass_manager(
        qiskit.transpiler.PassManagerConfig.from_backend(backend, seed_transpiler=1), 2)
    assert efforts_of(lambda: pm.run(qc)) == {0.5}


@pytest.mark.parametrize("value", ["0", "-1", "1001", "lots", "nan"])
def test_a_bad_effort_in_the_environment_is_an_error(monkeypatch, value):
    monkeypatch.setenv(EFFORT_VARIABLE, value)
    with pytest.raises(TranspilerError, match=EFFORT_VARIABLE):
        search_transpile(random_circuit(3, 3, max_operands=2, seed=0), generic_7(), seed=0,
                         level=2)


@pytest.mark.parametrize("options", [
    {"routing_method": "basic"},              # another router routes what the stage laid out
    {"initial_layout": [6, 4, 5, 3]},         # a given layout wins
    {"scheduling_method": "alap"},            # the later stages run on the routed circuit
])
def test_other_stages_around_the_search(options):
    qc = random_circuit(4, 8, max_operands=2, measure=True, seed=7)
    backend = generic_7()
    out = search_transpile(qc, backend, seed=3, level=3, **options)
    check = CheckMap(backend.target)
    check(out)
    assert check.property_set["is_swap_mapped"]
    if "initial_layout" in options:
        assert out.layout.initial_index_layout(filter_ancillas=True) == options["initial_layout"]
    if "scheduling_method" in options:
        assert out.op_start_times is not None and len(out.op_start_times) == len(out.data)
