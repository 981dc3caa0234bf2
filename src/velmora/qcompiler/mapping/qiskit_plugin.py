"""The velmora layout as a layout stage of Qiskit's transpiler.

Registered under Qiskit's entry point group ``qiskit.transpiler.layout`` as
``velmora``, so that

    transpile(circuit, backend, layout_method="velmora", seed_transpiler=s)

and the preset pass managers place the circuit with `generate_layout` on
the chip built from the target (`qiskit_bridge.chip_from_target`), with
``seed=s`` (0 when no seed is given: the layout stays reproducible).  The
stage then runs Qiskit's usual ancilla allocation and layout application,
so routing and everything after it work as with Qiskit's own methods
(except VF2PostLayout, which Qiskit's presets run only after their own
layout stage).  An `initial_layout` given to the transpiler wins.
The circuit is read by `qiskit_bridge.layout_qcis`: every two-qubit gate
once for its pair, those inside control-flow blocks where the block stands.

A circuit that `generate_layout` cannot place in one connected region (a
device in several connected parts, or one with too few couplers) is placed
group by group instead: the groups of qubits that interact, largest first,
each with `generate_layout` on the qubits still free.  Only when a group
fits in no connected part of the free qubits is that an error.

A second name, ``velmora-search``, is a whole layout and routing stage on a
target: the layout search's layouts from a few seeds are each routed by
SabreSwap as the presets run it, on the live couplers (error below 1), and
the one whose routed circuit has the least estimated error once optimised
(`routed_cost`) is laid out with that routing; VF2PostLayout may then move
the routed circuit, kept only when that lowers the estimate.  On a target
whose pairs have two directions of different errors, the routed gates then
run on the better direction (`OrientTwoQubitGates`), and at levels 2 and 3
the blocks Qiskit's optimisation would shorten are resynthesised first, on
the better direction too.  Qiskit's routing stage then finds nothing left
to route.  With another routing
method, a given initial layout or a bare coupling map it only places the
circuit with `search.search_layout`.  A circuit the search cannot place in
one connected region is placed group by group as above, with
`generate_layout`.  The search's effort comes from the plugin's `effort`,
else the environment variable ``VELMORA_SEARCH_EFFORT`` (`transpile` builds
plugins without arguments), else `JUDGED_EFFORT` per seed where routings are
judged and the search's default where the stage only places the circuit.
"""

from __future__ import annotations

import math
import os
import threading
from collections.abc import Callable, Generator, Iterable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from contextlib import closing
from typing import TYPE_CHECKING, Any

from qiskit.circuit import Gate, QuantumCircuit
from qiskit.circuit.equivalence_library import SessionEquivalenceLibrary
from qiskit.circuit.library import (
    CPhaseGate,
    CSdgGate,
    CSGate,
    CU1Gate,
    CXGate,
    CZGate,
    HGate,
    RXXGate,
    RYYGate,
    RZZGate,
    SwapGate,
    iSwapGate,
)
from qiskit.converters import circuit_to_dag, dag_to_circuit
from qiskit.transpiler import (
    ConditionalController,
    CouplingMap,
    InstructionProperties,
    Layout,
    PassManager,
    Target,
    TranspilerError,
)
from qiskit.transpiler.basepasses import AnalysisPass, TransformationPass
from qiskit.transpiler.passes import (
    ApplyLayout,
    BarrierBeforeFinalMeasurements,
    BasisTranslator,
    CheckMap,
    EnlargeWithAncilla,
    FilterOpNodes,
    FullAncillaAllocation,
    Optimize1qGatesDecomposition,
    SabreSwap,
    SetLayout,
    TwoQubitPeepholeOptimization,
    VF2PostLayout,
)
from qiskit.transpiler.passes.layout.vf2_post_layout import VF2PostLayoutStopReason
from qiskit.transpiler.preset_passmanagers import common
from qiskit.transpiler.preset_passmanagers.plugin import PassManagerStagePlugin

from velmora.qcompiler.mapping import layout
from velmora.qcompiler.mapping.batch import default_jobs
from velmora.qcompiler.mapping.chip import Chip
from velmora.qcompiler.mapping.qiskit_bridge import DEAD, chip_from_target, layout_qcis
from velmora.qcompiler.mapping.search import DEFAULT_EFFORT, MAX_EFFORT, search_layout

if TYPE_CHECKING:
    from qiskit.dagcircuit import DAGCircuit
    from qiskit.providers import BackendV2
    from qiskit.transpiler import PassManagerConfig

__all__ = ["EFFORT_VARIABLE", "JUDGED_EFFORT", "KeepBetterPostLayout", "OrientTwoQubitGates",
           "VelmoraLayout", "VelmoraLayoutPlugin", "VelmoraSearchLayout",
           "VelmoraSearchLayoutPlugin", "routed_cost", "search_effort"]


def _groups(num_qubits: int, interactions: Iterable[frozenset[int]]) -> list[list[int]]:
    """The logical qubits in groups that interact (isolated qubits alone),
    largest first, equal sizes by their lowest qubit."""
    parent = list(range(num_qubits))

    def root(q: int) -> int:
        while parent[q] != q:
            parent[q] = parent[parent[q]]
            q = parent[q]
        return q

    for pair in interactions:
        a, b = pair
        parent[root(a)] = root(b)
    groups: dict[int, list[int]] = {}
    for q in range(num_qubits):
        groups.setdefault(root(q), []).append(q)
    return sorted(groups.values(), key=len, reverse=True)


def _free_chip(chip: Chip, used: set[int]) -> Chip:
    """The part of `chip` on the qubits not in `used`, errors kept."""
    free = [q for q in chip.ag.nodes() if q not in used]
    return Chip([(a, b, chip.cz_error(a, b)) for a, b in chip.ag.edges()
                 if a not in used and b not in used],
                readout_err={q: chip.readout_err[q] for q in free if q in chip.readout_err},
                single_err={q: chip.single_err[q] for q in free if q in chip.single_err},
                qubits=free)


def _place_by_group(chip: Chip, num_qubits: int, interactions: layout.Interactions,
                    seed: int) -> dict[int, int]:
    """{logical: physical}: each group of interacting qubits, largest first,
    laid out by `generate_layout` on the qubits the groups before it left free."""
    placement: dict[int, int] = {}
    for group in _groups(num_qubits, interactions):
        index = {q: i for i, q in enumerate(group)}
        lines = []
        for pair, count in interactions.items():
            a, b = pair
            if a in index:
                lines += [f"CZ Q{index[a]} Q{index[b]}"] * count
        lines.append(f"RZ Q{len(group) - 1} 0")
        free = _free_chip(chip, set(placement.values()))
        part = layout.generate_layout("\n".join(lines), free, seed=seed)
        if part is None:
            largest = max((len(c) for c in _components(free)), default=0)
            raise TranspilerError(
                f"velmora layout: a group of {len(group)} interacting qubits does not fit in any "
                f"connected part of the device's free qubits (the largest has {largest}); "
                "qubits that interact must lie in one connected part of the device")
        placement.update((group[i], p) for i, p in part.items())
    return dict(sorted(placement.items()))


def _components(chip: Chip) -> Iterator[list[int]]:
    """The chip's connected parts, as lists of qubits."""
    seen: set[int] = set()
    for start in chip.ag.nodes():
        if start in seen:
            continue
        seen.add(start)
        part, stack = [start], [start]
        while stack:
            for q in chip.ag.neighbors(stack.pop()):
                if q not in seen:
                    seen.add(q)
                    part.append(q)
                    stack.append(q)
        yield part


class VelmoraLayout(AnalysisPass):
    """Sets ``property_set["layout"]`` to the velmora layout of the circuit
    on `target` (a Target, a backend or a CouplingMap; see the module
    documentation)."""

    def __init__(self, target: Target | BackendV2 | CouplingMap, seed: int | None = None) -> None:
        super().__init__()
        self.target = target
        self.seed = 0 if seed is None else seed
        self._chip: Chip | None = None

    @property
    def chip(self) -> Chip:
        """The chip of the target, built at the first use."""
        if self._chip is None:
            self._chip = chip_from_target(self.target)
        return self._chip

    def run(self, dag: DAGCircuit) -> None:
        chip = self.chip
        if dag.num_qubits() > len(chip):
            raise TranspilerError(f"velmora layout: the circuit has {dag.num_qubits()} qubits "
                                  f"but the device has {len(chip)}")
        try:
            qcis = layout_qcis(dag)
        except ValueError as exc:
            raise TranspilerError(f"velmora layout: {exc}") from None
        placement = self.place(dag, qcis, chip)
        if placement is None:
            num_log, interactions = layout._extract_interactions(qcis)
            placement = _place_by_group(chip, num_log, interactions, self.seed)
        self.property_set["layout"] = Layout({dag.qubits[q]: p for q, p in placement.items()})

    def place(self, dag: DAGCircuit, qcis: str, chip: Chip) -> layout.Layout | None:
        """The layout of the circuit (`qcis`: its two-qubit gates), or None
        when no connected region holds it."""
        return layout.generate_layout(qcis, chip, seed=self.seed)


class VelmoraLayoutPlugin(PassManagerStagePlugin):
    """The layout stage ``layout_method="velmora"``: a given initial layout,
    else the velmora layout, then Qiskit's ancilla allocation and layout
    application."""

    layout_pass: type[VelmoraLayout] = VelmoraLayout

    def pass_manager(self, pass_manager_config: PassManagerConfig,
                     optimization_level: int | None = None) -> PassManager:
        device: Target | CouplingMap | None = pass_manager_config.target
        if device is None:
            device = pass_manager_config.coupling_map
        stage: PassManager = PassManager([SetLayout(pass_manager_config.initial_layout)])
        if device is not None:
            stage.append(ConditionalController(
                self.layout_pass(device, seed=pass_manager_config.seed_transpiler),
                condition=lambda property_set: not property_set["layout"]))
        stage += common.generate_embed_passmanager(device)
        return stage


class VelmoraSearchLayout(VelmoraLayout):
    """`VelmoraLayout` with the layout search: ``property_set["layout"]`` is
    `search_layout`'s layout of the circuit, with the pass's seed and
    `effort`.  Given `trials`, the search's picks from a few seeds are each
    routed by SabreSwap with that many trials on the live couplers, the
    routed circuit of lowest estimated error (`routed_cost`) decides, and
    its routing is kept for the stage to hand on."""

    def __init__(self, target: Target | BackendV2 | CouplingMap, seed: int | None = None,
                 effort: float = DEFAULT_EFFORT, trials: int | None = None) -> None:
        super().__init__(target, seed)
        self.effort = effort
        self.trials = trials

    def place(self, dag: DAGCircuit, qcis: str, chip: Chip) -> layout.Layout | None:
        two_qubit, qcis = qcis, search_qcis(dag, qcis)
        if self.trials is None:
            return search_layout(qcis, chip, self.seed, effort=self.effort)
        # Judged by routing: the search from several seeds, on the chip whose
        # couplers carry the one-qubit errors of the gates that come with a
        # two-qubit gate once translated (which on real devices can be far
        # worse than the couplers).  A first layout that needs no SWAP has
        # nothing to gain from routing and stands.
        folded = _with_single_errors(chip)
        with closing(_seed_searches(qcis, folded, self.seed, self.effort)) as searches:
            first = next(searches)
            # The interacting pairs come from the two-qubit gates alone,
            # without reading the measurements and one-qubit gates added for
            # the search.
            if first is None or _needs_no_swap(two_qubit, first, chip):
                return first
            # Seeds disagree where the search's landscape is rugged, and
            # there more seeds find better layouts; where the first
            # _AGREEING_SEEDS give one layout, more rarely give another.
            candidates = [first]
            for k in range(1, _SEARCH_SEEDS):
                if k == _AGREEING_SEEDS and len(candidates) == 1:
                    break
                found = next(searches)
                # The first search placed the circuit, so every search does.
                assert found is not None
                if found not in candidates:
                    candidates.append(found)
        if len(candidates) == 1:
            return first
        circuit = dag_to_circuit(dag)
        maps = (_coupling(chip, live=False), _coupling(chip, live=True))
        routings = [self._route(circuit, dag, placement, maps) for placement in candidates]
        costs = [math.inf if r is None else _circuit_cost(r[0], chip) for r in routings]
        best = costs.index(min(costs))
        # The stage's own routing of the winner would be this same routing
        # (same passes, router, seed and trials): it is handed on instead.
        self.property_set[_JUDGED] = routings[best]
        return candidates[best]

    def _route(self, circuit: QuantumCircuit, dag: DAGCircuit, placement: layout.Layout,
               maps: tuple[CouplingMap, CouplingMap]) -> tuple[QuantumCircuit, Layout] | None:
        """The circuit laid out by `placement` and routed on the live
        couplers, with its final layout; None if they cannot route it."""
        assert self.trials is not None
        every, live = maps
        placed = Layout({dag.qubits[q]: p for q, p in placement.items()})
        stage = PassManager([SetLayout(placed), *_embed_passes(every),
                             *_routing_passes([live], self.seed, self.trials)])
        try:
            routed = stage.run(circuit)
        except TranspilerError:   # a layout across parts of the live couplers
            return None
        return routed, stage.property_set["final_layout"]


def _seed_searches(qcis: str, chip: Chip, seed: int,
                   effort: float) -> Generator[layout.Layout | None, None, None]:
    """`search_layout`'s layouts from the seeds seed, seed + 1, ... (of
    _SEARCH_SEEDS), in that order.  With more than one core the later seeds'
    searches run beside the first, the cores shared out between them (a
    search's layout does not depend on its threads); the searches still
    running when the generator is closed are cancelled.  The first runs on
    the calling thread, so that Ctrl-C stops it as it stops any search."""
    cores = default_jobs()
    if cores == 1:
        for k in range(_SEARCH_SEEDS):
            yield search_layout(qcis, chip, seed + k, effort=effort)
        return
    threads = max(1, cores // _SEARCH_SEEDS)
    cancel = threading.Event()
    with ThreadPoolExecutor(_SEARCH_SEEDS - 1) as pool:
        try:
            later = [pool.submit(search_layout, qcis, chip, seed + k, effort=effort,
                                 threads=threads, cancel=cancel)
                     for k in range(1, _SEARCH_SEEDS)]
            yield search_layout(qcis, chip, seed, effort=effort, threads=threads)
            for future in later:
                yield future.result()
        finally:
            cancel.set()


def search_qcis(dag: DAGCircuit, qcis: str) -> str:
    """What the search reads of a DAG whose two-qubit gates `qcis` gives
    (`layout_qcis`): those, with the qubits measured and each qubit's
    one-qubit gates, whose readout and single-qubit errors the two-qubit
    gates alone do not tell."""
    index = {q: i for i, q in enumerate(dag.qubits)}
    measured = sorted({index[q] for node in dag.named_nodes("measure") for q in node.qargs})
    if measured:
        qcis += "M " + " ".join(f"Q{q}" for q in measured) + "\n"
    return qcis + "".join(f"X2P Q{q}\n" * count for q, count in _one_qubit_runs(dag, index).items())


def _one_qubit_runs(dag: DAGCircuit, index: dict[Any, int]) -> dict[int, int]:
    """Per qubit, its runs of one-qubit gates that are not phases, each run
    ending at another operation on the qubit.  Qiskit merges a run into one
    rotation of a pulse or two, and does a phase by turning the qubit's frame,
    without a pulse: a run stands for the pulses the qubit will carry."""
    runs: dict[int, int] = {}
    in_run: set[int] = set()
    for node in dag.topological_op_nodes():
        if node.name in _PHASES:
            continue
        # A standard gate is known for a gate without building its operation.
        if len(node.qargs) == 1 and (node.is_standard_gate() or isinstance(node.op, Gate)):
            q = index[node.qargs[0]]
            if q not in in_run:
                in_run.add(q)
                runs[q] = runs.get(q, 0) + 1
        else:
            in_run.difference_update(index[q] for q in node.qargs)
    return runs


# One-qubit gates that only change a phase.
_PHASES = frozenset({"rz", "p", "u1", "z", "s", "sdg", "t", "tdg", "id"})


def _needs_no_swap(qcis: str, placement: layout.Layout, chip: Chip) -> bool:
    """Whether every interacting pair of `qcis` lands on a live coupler."""
    _, interactions = layout._extract_interactions(qcis)
    for pair in interactions:
        a, b = (placement[q] for q in pair)
        if not chip.coupling(a, b) or chip.cz_error(a, b) >= DEAD:
            return False
    return True


def routed_cost(dag: DAGCircuit, chip: Chip, relabel: Sequence[int] | None = None) -> float:
    """The estimated error of a routed DAG on `chip` once Qiskit has
    optimised it, minus the log of its success probability.  The two-qubit
    gates that follow each other on one pair (one-qubit gates between them
    allowed) make a block, which the optimisation resynthesises in at most
    three of the device's two-qubit gates: a block costs its gates' worth in
    device gates (a CX-like gate one, a SWAP three, another gate two), at
    most three, each at its coupler's error with a one-qubit gate on both
    qubits.  One-qubit gates cost the qubit's single-qubit error,
    measurements its readout error; a measurement or a barrier ends the
    blocks of its qubits.  `relabel` first moves DAG qubit i to physical
    qubit relabel[i].  A gate on a dead coupler (error 1) costs inf."""
    index = {q: i if relabel is None else relabel[i] for i, q in enumerate(dag.qubits)}
    # Names and directive flags are read off the nodes: building each
    # node's operation object would cost more than the estimate itself.
    return _cost_of(((node.name, node.is_directive(), [index[q] for q in node.qargs])
                     for node in dag.topological_op_nodes()), chip)


def _circuit_cost(circuit: QuantumCircuit, chip: Chip) -> float:
    """`routed_cost` of a routed circuit (read without a DAG)."""
    index = {q: i for i, q in enumerate(circuit.qubits)}
    return _cost_of(((inst.name, inst.is_directive(), [index[q] for q in inst.qubits])
                     for inst in circuit.data), chip)


def _cost_of(operations: Iterable[tuple[str, bool, list[int]]], chip: Chip) -> float:
    cost = 0.0
    blocks: dict[int, _Block] = {}   # the open block of each qubit

    def close(q: int) -> float:
        block = blocks.pop(q, None)
        if block is None:
            return 0.0
        blocks.pop(block.a if q == block.b else block.b, None)
        return min(block.gates, _MOST_PER_BLOCK) * block.each

    for name, directive, qubits in operations:
        if directive:
            cost += sum(close(q) for q in qubits)
        elif len(qubits) == 2:
            a, b = qubits
            # A pair the chip does not couple: a coupler that chip_from_target
            # left out as dead (a re-placement may propose one).
            if not chip.coupling(a, b):
                return math.inf
            error = chip.cz_error(a, b)
            if error >= DEAD:
                return math.inf
            block = blocks.get(a)
            if block is None or block is not blocks.get(b):
                cost += close(a) + close(b)
                # The device's two-qubit gate comes with one-qubit gates on
                # both qubits once translated.
                block = blocks[a] = blocks[b] = _Block(
                    a, b, -(math.log1p(-error) + _single_log(chip, a) + _single_log(chip, b)))
            block.gates += _DEVICE_GATES.get(name, _OTHER_GATE)
        elif name == "measure":
            cost += close(qubits[0]) - _log_success(chip.readout_err.get(qubits[0], 0.0))
        elif len(qubits) == 1:
            cost -= _single_log(chip, qubits[0])
    return cost + sum(close(q) for q in list(blocks))


class _Block:
    """Two-qubit gates in a row on the pair (a, b): the device gates they
    are worth so far, and the cost of one device gate on the pair."""

    __slots__ = ("a", "b", "each", "gates")

    def __init__(self, a: int, b: int, each: float) -> None:
        self.a, self.b, self.each, self.gates = a, b, each, 0


# The device two-qubit gates a gate is worth once translated: gates locally
# equivalent to a CX one, a SWAP and an arbitrary two-qubit unitary three,
# any other (controlled rotations and phases, two-qubit rotations) two.  A
# block of gates on one pair is resynthesised in at most _MOST_PER_BLOCK.
_DEVICE_GATES = {"cx": 1, "cz": 1, "ecr": 1, "cy": 1, "ch": 1, "swap": 3, "unitary": 3}
_OTHER_GATE = 2
_MOST_PER_BLOCK = 3


def _with_single_errors(chip: Chip) -> Chip:
    """`chip` with each live coupler's error raised by the one-qubit gates
    that come with a two-qubit gate on it (one on each of its qubits)."""
    def kept(q: int) -> float:
        return math.exp(_single_log(chip, q))

    return Chip([(a, b, e if e >= DEAD else 1 - (1 - e) * kept(a) * kept(b))
                 for a, b in chip.ag.edges() for e in [chip.cz_error(a, b)]],
                readout_err=dict(chip.readout_err), single_err=dict(chip.single_err),
                qubits=list(chip.ag.nodes()))


def _single_log(chip: Chip, q: int) -> float:
    """log(1 - single-qubit error) of qubit `q`."""
    return _log_success(chip.single_err.get(q, 0.0))


def _log_success(error: float) -> float:
    """log(1 - error), an error of 1 or more read as _ALMOST_ONE."""
    return math.log1p(-min(error, _ALMOST_ONE))


# A readout or one-qubit error of 1 makes the estimate large but finite, so
# that layouts which cannot avoid such a qubit still compare.
_ALMOST_ONE = 1 - 1e-9

# The label of the barrier that keeps final measurements last while routing
# (removed after routing, as Qiskit's routing stage removes its own).
_BARRIER = "velmora.routing.barrier"

# Searches (seeds) whose layouts are routed and judged: all of them only
# when the first _AGREEING_SEEDS do not all give the same layout.
_SEARCH_SEEDS = 3
_AGREEING_SEEDS = 2

# The property that says whether the laid-out circuit needed no SWAP.
_NO_SWAP = "velmora_search_needs_no_swap"

# The property that holds the winner's routing from judging it (routed
# circuit, final layout), for the stage to hand on rather than route again.
_JUDGED = "velmora_search_judged_routing"

# SabreSwap's trials in Qiskit's preset pass managers, by optimization level.
_PRESET_TRIALS = {0: 5, 1: 5, 2: 20, 3: 20}


def _coupling(chip: Chip, live: bool) -> CouplingMap:
    """The chip's couplers both ways (only those of error below 1 if `live`),
    on every qubit of the chip."""
    pairs = [(a, b) for a, b in chip.ag.edges() if not live or chip.cz_error(a, b) < DEAD]
    coupling = CouplingMap(pairs + [(b, a) for a, b in pairs])
    for q in chip.ag.nodes():
        if q not in coupling.physical_qubits:
            coupling.add_physical_qubit(q)
    return coupling


def _embed_passes(every: CouplingMap) -> list[Any]:
    """Qiskit's passes that apply a set layout on the qubits of `every`,
    ancillas included."""
    return [FullAncillaAllocation(every), EnlargeWithAncilla(), ApplyLayout()]


def _routing_passes(maps: list[CouplingMap], seed: int, trials: int) -> list[Any]:
    """SabreSwap as Qiskit's presets run it (decay heuristic, `trials`
    trials, final measurements kept last) on the first of `maps` (the live
    couplers; then, when the layout spans parts that only dead couplers
    join, every coupler) on which it can route the circuit."""
    return [BarrierBeforeFinalMeasurements(label=_BARRIER),
            _Route([SabreSwap(m, heuristic="decay", seed=seed, trials=trials) for m in maps]),
            FilterOpNodes(lambda node: getattr(node, "label", None) != _BARRIER)]


class _Route(TransformationPass):
    """The first of `routers` that can route the circuit, unless the layout
    stage already routed it so while judging its layout."""

    def __init__(self, routers: list[Any]) -> None:
        super().__init__()
        self.routers = routers

    def run(self, dag: DAGCircuit) -> DAGCircuit:
        judged = self.property_set[_JUDGED]
        if judged is not None:
            # The judging routing started from no permutation; the one that
            # applying the layout left (elided SWAPs) comes first, as
            # SabreSwap composes it.
            circuit, permutation = judged
            before = self.property_set["final_layout"]
            self.property_set["final_layout"] = permutation if before is None else \
                before.compose(permutation, dag.qubits)
            return circuit_to_dag(circuit, copy_operations=False)
        for router in self.routers[:-1]:
            router.property_set = self.property_set
            try:
                routed: DAGCircuit = router.run(dag)
                return routed
            except TranspilerError:
                continue
        self.routers[-1].property_set = self.property_set
        last: DAGCircuit = self.routers[-1].run(dag)
        return last


class KeepBetterPostLayout(AnalysisPass):
    """Drops VF2PostLayout's re-placement of the routed circuit
    (``property_set["post_layout"]``) unless it lowers `routed_cost` on the
    chip of `stage`."""

    def __init__(self, stage: VelmoraLayout) -> None:
        super().__init__()
        self.stage = stage

    def run(self, dag: DAGCircuit) -> None:
        post = self.property_set["post_layout"]
        if post is None:
            return
        chip = self.stage.chip
        if not routed_cost(dag, chip, [post[q] for q in dag.qubits]) < routed_cost(dag, chip):
            self.property_set["post_layout"] = None
            self.property_set["VF2PostLayout_stop_reason"] = \
                VF2PostLayoutStopReason.NO_BETTER_SOLUTION_FOUND


class OrientTwoQubitGates(TransformationPass):
    """Runs each two-qubit gate of a laid-out circuit in the direction of its
    pair that costs the target least.  A target may give a pair's two
    directions different errors, and Qiskit's translation keeps the
    direction a gate has: a gate on the worse direction pays it.  A gate
    whose unitary stays the same when its qubits swap places (CZ, SWAP,
    controlled phases, two-qubit rotations) just swaps them; a CX turns round
    between Hadamards on both qubits, CX(a, b) = (H⊗H) CX(b, a) (H⊗H).  A
    gate turns only where the turned form, translated into the target's
    gates with its one-qubit gates merged, has the lower estimated error.
    Other gates, and pairs where the target leaves some gate's error on a
    direction unknown (a direction it lacks, as with one-way ECRs, or no
    error data), keep their direction."""

    def __init__(self, target: Target) -> None:
        super().__init__()
        self.target = target
        # (gate name, turned) -> the device gates of its translation, as
        # (device gate, qubits 0/1 of the gate), or None if it has none.
        self._device_gates: dict[tuple[str, bool], list[tuple[str, tuple[int, ...]]] | None] = {}

    def run(self, dag: DAGCircuit) -> DAGCircuit:
        index = {q: i for i, q in enumerate(dag.qubits)}
        turned: set[int] = set()   # node ids
        for node in dag.two_qubit_ops():
            op = node.op
            # By name and class: an open control or a gate of the caller's
            # own under a standard name is left alone.
            if op.base_class is not _TURNABLE.get(op.name):
                continue
            qubits = (index[node.qargs[0]], index[node.qargs[1]])
            kept = self._cost(op, False, qubits)
            turn = self._cost(op, True, qubits)
            if kept is not None and turn is not None and turn < kept:
                turned.add(node._node_id)
        if not turned:
            return dag
        oriented = dag.copy_empty_like()
        for node in dag.topological_op_nodes():
            if node._node_id not in turned:
                oriented.apply_operation_back(node.op, node.qargs, node.cargs, check=False)
                continue
            a, b = node.qargs
            for gate, on in _turned_form(node.op):
                oriented.apply_operation_back(gate, tuple((a, b)[i] for i in on), check=False)
        return oriented

    def _cost(self, op: Gate, turned: bool, qubits: tuple[int, int]) -> float | None:
        """-log of the success probability of `op` on `qubits` (turned round
        if `turned`) once translated into the target's gates, or None when
        an error it needs is unknown."""
        key = (op.name, turned)
        if key not in self._device_gates:
            self._device_gates[key] = self._translate(op, turned)
        gates = self._device_gates[key]
        if gates is None:
            return None
        cost = 0.0
        for name, on in gates:
            props = self.target[name].get(tuple(qubits[i] for i in on))
            error = getattr(props, "error", None)
            if error is None:
                # A one-qubit gate without data counts as free, as rz is.
                if len(on) == 2:
                    return None
                continue
            cost -= _log_success(error)
        return cost

    def _translate(self, op: Gate, turned: bool) -> list[tuple[str, tuple[int, ...]]] | None:
        # The gate's kind decides its translation, not its angles: one
        # generic angle stands for them all.
        gate = _TURNABLE[op.name](*[_GENERIC_ANGLE] * len(op.params))
        form = _turned_form(gate) if turned else [(gate, (0, 1))]
        circuit = QuantumCircuit(2)
        for part, on in form:
            circuit.append(part, on)
        basis = list(self.target.operation_names)
        try:
            translated = Optimize1qGatesDecomposition(basis=basis).run(
                BasisTranslator(SessionEquivalenceLibrary, basis).run(circuit_to_dag(circuit)))
        except TranspilerError:   # no translation into the target's gates
            return None
        return [(node.op.name, tuple(translated.find_bit(q).index for q in node.qargs))
                for node in translated.op_nodes()]


def _turned_form(gate: Gate) -> list[tuple[Gate, tuple[int, ...]]]:
    """`gate` on qubits (0, 1) written as gates running it from 1 to 0."""
    if gate.name not in _SYMMETRIC:   # a CX
        hadamards = [(HGate(), (0,)), (HGate(), (1,))]
        return [*hadamards, (gate, (1, 0)), *hadamards]
    return [(gate, (1, 0))]


# Two-qubit gates whose unitary stays the same when the qubits swap
# places, and the CX; OrientTwoQubitGates turns these round.
_SYMMETRIC: dict[str, Callable[..., Gate]] = {
    "cz": CZGate, "cp": CPhaseGate, "cu1": CU1Gate, "cs": CSGate, "csdg": CSdgGate,
    "swap": SwapGate, "iswap": iSwapGate, "rxx": RXXGate, "ryy": RYYGate, "rzz": RZZGate}
_TURNABLE = {**_SYMMETRIC, "cx": CXGate}
# An angle with no special value, for translating a gate of any angle.
_GENERIC_ANGLE = 0.123


def _both_directions(target: Target) -> Iterator[tuple[str, tuple[int, ...],
                                                        InstructionProperties,
                                                        InstructionProperties]]:
    """(gate, qubits, properties on them, properties the other way) of every
    pair on which the target has a two-qubit gate both ways, each pair once."""
    for name in target.operation_names:
        ways = target[name]
        for qargs, there in ways.items():
            if qargs is not None and len(qargs) == 2 and qargs[0] < qargs[1]:
                back = ways.get(qargs[::-1])
                if there is not None and back is not None:
                    yield name, qargs, there, back


def _directions_differ(target: Target) -> bool:
    """Whether some pair's two directions have different known errors."""
    return any(None not in (there.error, back.error) and there.error != back.error
               for _, _, there, back in _both_directions(target))


def _ranked_by_error(target: Target) -> Target:
    """A copy of `target` in which the faster of a pair's two directions is
    the one of lower error: each pair whose errors and durations disagree
    swaps its durations.  Qiskit's two-qubit synthesis runs a block in the
    faster direction, then the better one; on this copy both agree."""
    ranked = Target(num_qubits=target.num_qubits, dt=target.dt,
                    granularity=target.granularity, min_length=target.min_length,
                    pulse_alignment=target.pulse_alignment,
                    acquire_alignment=target.acquire_alignment,
                    qubit_properties=target.qubit_properties,
                    concurrent_measurements=target.concurrent_measurements)
    swapped: dict[str, dict[tuple[int, ...], InstructionProperties]] = {}
    for name, qargs, there, back in _both_directions(target):
        if None in (there.error, back.error, there.duration, back.duration):
            continue
        if (there.error - back.error) * (there.duration - back.duration) < 0:
            swapped.setdefault(name, {}).update({
                qargs: InstructionProperties(duration=back.duration, error=there.error),
                qargs[::-1]: InstructionProperties(duration=there.duration, error=back.error)})
    for name in target.operation_names:
        ways = target[name]
        ranked.add_instruction(target.operation_from_name(name),
                               None if None in ways else {**ways, **swapped.get(name, {})},
                               name=name)
    return ranked


class VelmoraSearchLayoutPlugin(VelmoraLayoutPlugin):
    """The layout stage ``layout_method="velmora-search"``: as ``velmora``,
    with the layout search placing the circuit.  On a target with Qiskit's
    own router (routing_method sabre or default), the search's picks from a
    few seeds are judged by their SabreSwap routings, the winner's routing
    is the stage's and VF2PostLayout may move it onto better qubits when that
    lowers the estimated error (the presets run VF2PostLayout only after
    their own layout stage).

    `effort` is the search's effort (each seed's, where the stage judges
    routings); None takes it from the environment variable
    ``VELMORA_SEARCH_EFFORT`` (transpile builds plugins without arguments),
    else JUDGED_EFFORT where the stage judges routings and the search's
    default where it only places the circuit."""

    def __init__(self, effort: float | None = None) -> None:
        self.effort = effort

    def pass_manager(self, pass_manager_config: PassManagerConfig,
                     optimization_level: int | None = None) -> PassManager:
        config = pass_manager_config
        level = 2 if optimization_level is None else optimization_level
        target = config.target
        judged = target is not None and config.initial_layout is None and \
            config.routing_method in (None, "default", "sabre")
        default = JUDGED_EFFORT if judged else DEFAULT_EFFORT
        effort = search_effort(default) if self.effort is None else self.effort
        if target is None or not judged:
            # Nothing to judge routings by, or a router of the caller's choice.
            device: Target | CouplingMap | None = target or config.coupling_map
            stage = PassManager([SetLayout(config.initial_layout)])
            if device is not None:
                stage.append(ConditionalController(
                    VelmoraSearchLayout(device, config.seed_transpiler, effort),
                    condition=lambda property_set: not property_set["layout"]))
            embedded: PassManager = stage + common.generate_embed_passmanager(device)
            return embedded
        trials = _PRESET_TRIALS.get(level, _PRESET_TRIALS[3])
        search = VelmoraSearchLayout(target, config.seed_transpiler, effort, trials)
        chip = search.chip
        every, live = _coupling(chip, live=False), _coupling(chip, live=True)
        stage = PassManager([search, *_embed_passes(every),
                             CheckMap(target, property_set_field=_NO_SWAP),
                             *_routing_passes([live, every], search.seed, trials)])
        limits = common.get_vf2_limits(level)
        if limits.call_limit and limits.max_trials:
            # As after Qiskit's own layout stage, a layout that needed no
            # SWAP (there: VF2Layout's) is not re-placed.
            stage.append(ConditionalController(
                [VF2PostLayout(target, seed=-1, call_limit=limits.call_limit,
                               max_trials=limits.max_trials, strict_direction=False),
                 KeepBetterPostLayout(search)],
                condition=lambda property_set: not property_set[_NO_SWAP]))
            stage.append(ConditionalController(
                ApplyLayout(),
                condition=lambda property_set: property_set["post_layout"] is not None))
        # The chip rates a pair by its better direction; where the target's
        # two directions of a pair differ, the stage makes the circuit run
        # on the better one.  Qiskit's optimisation (levels 2 and 3)
        # resynthesises the blocks it can shorten in the pair's faster
        # direction, whatever its error: resynthesised here first, on the
        # target with durations ranked by error, they leave it nothing to
        # shorten.  The gates left then turn where that pays.
        if _directions_differ(target):
            if level >= 2:
                stage.append(TwoQubitPeepholeOptimization(
                    _ranked_by_error(target), approximation_degree=config.approximation_degree))
            stage.append(OrientTwoQubitGates(target))
        return stage


# transpile() builds stage plugins without arguments: the search's effort
# for layout_method="velmora-search" comes from this environment variable.
EFFORT_VARIABLE = "VELMORA_SEARCH_EFFORT"

# Each seed's effort by default where the stage judges the seeds' layouts
# by their routings.  There the seeds' variety finds most of what a longer
# search would, and three searches at the search's own default take several
# times what the rest of transpile takes on a small circuit; this quarter
# keeps nearly all of the judged stage's gain (about 1.5 % more two-qubit
# gates than at the full default) for under half its time.
JUDGED_EFFORT = 0.25


def search_effort(default: float = DEFAULT_EFFORT) -> float:
    """The effort in ``VELMORA_SEARCH_EFFORT``, or `default`; a value that
    is no number above 0 and at most MAX_EFFORT is a TranspilerError."""
    text = os.environ.get(EFFORT_VARIABLE)
    if text is None:
        return default
    try:
        effort = float(text)
    except ValueError:
        effort = math.nan
    if not 0 < effort <= MAX_EFFORT:
        raise TranspilerError(f"{EFFORT_VARIABLE}={text!r}: the search's effort is a number "
                              f"above 0 and at most {MAX_EFFORT:g}")
    return effort
