"""The velmora layout as a layout stage of Qiskit's transpiler.

Registered under Qiskit's entry point group ``qiskit.transpiler.layout`` as
``velmora``, so that

    transpile(circuit, backend, layout_method="velmora", seed_transpiler=s)

and the preset pass managers place the circuit with `generate_layout` on
the chip built from the target (`qiskit_bridge.chip_from_target`), with
``seed=s`` (0 when no seed is given: the layout stays reproducible).  The
stage then runs Qiskit's usual ancilla allocation and layout application,
so routing and everything after it work as with Qiskit's own methods (at
optimization levels 1 to 3 Qiskit's VF2PostLayout may afterwards move the
routed circuit to an isomorphic set of better qubits, as it does after its
own layout methods).  An `initial_layout` given to the transpiler wins.
The circuit is read by `qiskit_bridge.layout_qcis`: every two-qubit gate
once for its pair, those inside control-flow blocks where the block stands.

A circuit that `generate_layout` cannot place in one connected region (a
device in several connected parts, or one with too few couplers) is placed
group by group instead: the groups of qubits that interact, largest first,
each with `generate_layout` on the qubits still free.  Only when a group
fits in no connected part of the free qubits is that an error.

A second name, ``velmora-search``, places the circuit with the layout search
(`search.search_layout`, same seed) instead: slower, for layouts that route
with fewer SWAPs.  A circuit it cannot place in one connected region is
placed group by group as above, with `generate_layout`.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING

from qiskit.transpiler import ConditionalController, Layout, PassManager, TranspilerError
from qiskit.transpiler.basepasses import AnalysisPass
from qiskit.transpiler.passes import SetLayout
from qiskit.transpiler.preset_passmanagers import common
from qiskit.transpiler.preset_passmanagers.plugin import PassManagerStagePlugin

from velmora.qcompiler.mapping import layout
from velmora.qcompiler.mapping.chip import Chip
from velmora.qcompiler.mapping.qiskit_bridge import chip_from_target, layout_qcis
from velmora.qcompiler.mapping.search import search_layout

if TYPE_CHECKING:
    from qiskit.dagcircuit import DAGCircuit
    from qiskit.providers import BackendV2
    from qiskit.transpiler import CouplingMap, PassManagerConfig, Target

__all__ = ["VelmoraLayout", "VelmoraLayoutPlugin", "VelmoraSearchLayout",
           "VelmoraSearchLayoutPlugin"]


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
    `search_layout`'s layout of the circuit, with the pass's seed."""

    def place(self, dag: DAGCircuit, qcis: str, chip: Chip) -> layout.Layout | None:
        # The search weighs the readout errors of the qubits measured, which
        # the two-qubit gates alone do not tell.
        index = {q: i for i, q in enumerate(dag.qubits)}
        measured = sorted({index[q] for node in dag.named_nodes("measure") for q in node.qargs})
        if measured:
            qcis += "M " + " ".join(f"Q{q}" for q in measured) + "\n"
        return search_layout(qcis, chip, self.seed)


class VelmoraSearchLayoutPlugin(VelmoraLayoutPlugin):
    """The layout stage ``layout_method="velmora-search"``: as ``velmora``,
    with the layout search placing the circuit."""

    layout_pass = VelmoraSearchLayout
