"""Qiskit's devices and circuits for the layout stage (the optional extra
``velmora-qcompiler-layout[qiskit]``).

Importing this module needs no Qiskit: each function imports it when called
and raises `MissingExtraError`, naming the extra to install, when it is not
there.  The layout stage plugin for Qiskit's transpiler lives in
`velmora.qcompiler.mapping.qiskit_plugin`.

Chips from Qiskit devices (`chip_from_target`)
    A `Target`, a backend (through its `target`) or a bare `CouplingMap`
    becomes a native `Chip` whose qubits are the device's, 0 .. n-1 (less
    any dead ones, below):

    - A coupler for every pair of qubits that some two-qubit gate of the
      target acts on, in either direction; couplers come in the order in
      which their pairs first appear among the target's two-qubit gates, in
      the orientation of that first appearance.  A two-qubit gate the target
      defines for every pair (qargs None) couples every pair.
    - A coupler's CZ error is the lowest error among the two-qubit gates on
      its pair, both directions counted: where a device gives a pair's two
      directions different errors, the search stage of
      `velmora.qcompiler.mapping.qiskit_plugin` runs the routed circuit's
      gates on the better one (`OrientTwoQubitGates`).  Qiskit's own
      routing after a layout plugin keeps the circuit's directions, so
      there the lower error is the best case, not the rule.
    - A qubit's readout error is the error of `measure` on it; its
      single-qubit error is the highest error among the single-qubit gates
      on it.  The highest, because a rotation needs the physical pulses
      (sx, x) while virtual gates (rz) report no error and would hide them.
      Measurement, reset and delay are not gates and never count as one.
    - A missing error (no properties, or error None) of an instruction on
      some qubits is the mean of that instruction's known errors on the
      device (so that an sx without data on one qubit is a typical sx, and
      the error-free rz cannot stand for it); an instruction with no error
      anywhere is left out.  A coupler or qubit left without any error is
      given the mean of its kind (CZ, readout, single-qubit) over the
      device, and when none of that kind is known at all, 0: data that is
      missing neither attracts the layout nor drives it away, and a device
      without error data is laid out by its coupling graph alone.  Dead
      errors (below) are no part of these means: a broken coupler's 1.0
      says that it fails, not what a typical one costs.
    - Dead hardware is left out: a coupler whose every two-qubit gate
      reports an error of 1 or more (`DEAD`), and a qubit whose `measure`
      does, with its couplers.  One warning names what was left out; the
      other qubits keep their device numbers as the chip's labels, so that a
      layout on the chip is one on the device.  A device whose every
      coupler is dead is a ValueError that says so.
    - Qubits without couplers stay on the chip, isolated; a disconnected
      device gives a chip of several components.

    `target_from_chip` goes the other way (cz both ways on each coupler;
    rz with error 0, sx and x with the single-qubit error; measure with the
    readout error), and a chip whose qubits are 0 .. n-1 in that order, with
    every error known and no qubit scores of its own, comes back equal.

Circuits from Qiskit (`circuit_to_qcis`)
    The circuit's QCIS text, in which every two-qubit gate is one CZ (or
    SWAP) line on its pair, in the circuit's own order; a gate on three or
    more qubits is replaced where it stands by Qiskit's own `Unroll3qOrMore`
    decomposition of it.  The plugins read a DAG in the order in which its
    nodes were added (`layout_qcis`), which for the DAG of a circuit is the
    circuit's order: QCIS text, an OpenQASM file, a `QuantumCircuit` and the
    plugins' DAG of one circuit give one layout.  (Qiskit's default
    topological order would not do: it lets gates on disjoint qubits change
    places.)  Inside transpile the init stage comes first: with a target it
    decomposes three-qubit gates its own way, its parts following the rest
    of the DAG where they may, and from optimization level 1 on it also
    simplifies the circuit.

OpenQASM (`read_qasm`, `read_qasm_text`, `qcis_from_qasm_file`, `qcis_from_qasm_text`)
    OpenQASM 2 through Qiskit's loader with the legacy qelib1.inc gates that
    benchmark suites use; OpenQASM 3 through Qiskit's importer when
    qiskit-qasm3-import is installed (the extra ``[qasm3]``).  The version
    statement decides (`openqasm_version`); without one, OpenQASM 2.
    Includes are read only from the including file's folder and below
    (standard input and text: the working directory) and from the folders
    an `include_path` adds; `declared_qubits` counts a program's qubits
    before it is parsed.
"""

from __future__ import annotations

import os
import re
import statistics
import warnings
from collections.abc import Callable, Iterable, Iterator, Sequence
from importlib import import_module
from pathlib import Path
from types import ModuleType
from typing import TYPE_CHECKING, Literal, NoReturn

if TYPE_CHECKING:
    # Qiskit's own annotations where it is installed; Any where it is not.
    from qiskit.circuit import Gate, Instruction, QuantumCircuit, Qubit
    from qiskit.dagcircuit import DAGCircuit, DAGOpNode
    from qiskit.providers import BackendV2
    from qiskit.synthesis import OneQubitEulerDecomposer
    from qiskit.transpiler import CouplingMap, Target

    from velmora.qcompiler.mapping.chip import Chip
    from velmora.qcompiler.mapping.layout import ChipDescription

__all__ = ["MissingExtraError", "require_qiskit", "chip_from_target", "target_from_chip",
           "circuit_to_qcis", "declared_qubits", "openqasm_version", "read_qasm", "read_qasm_text",
           "qcis_from_qasm_file", "qcis_from_qasm_text"]

DISTRIBUTION = "velmora-qcompiler-layout"


class MissingExtraError(ImportError):
    """A feature needs an optional extra that is not installed; the message
    says what to install."""


def _require(module: str, extra: str, feature: str) -> ModuleType:
    try:
        return import_module(module)
    except ModuleNotFoundError as exc:
        # Only the package itself missing; a broken installation says its own.
        if exc.name != module:
            raise
        raise MissingExtraError(f"{feature} needs {module}: "
                                f"pip install '{DISTRIBUTION}[{extra}]'") from None


def require_qiskit(feature: str) -> ModuleType:
    """The qiskit module, or `MissingExtraError` saying that `feature` needs it."""
    return _require("qiskit", "qiskit", feature)


# ---------------------------------------------------------------------------
# Chips


# An instruction whose error is at least this fails every time: dead hardware.
DEAD = 1.0


def _known_mean(known: Sequence[float]) -> float:
    """The stand-in for a missing error: the mean of the known ones, 0 without any."""
    return statistics.fmean(known) if known else 0.0


def _combine(pick: Callable[[float, float], float], current: float | None,
             error: float | None) -> float | None:
    """`pick` (min or max) of two errors, either of which may be unknown (None)."""
    if current is None or error is None:
        return error if current is None else current
    return pick(current, error)


def _filled(table: dict[int, float | None], qubits: Sequence[int]) -> dict[int, float]:
    """{qubit: error} for every one of `qubits`, missing errors stood in for
    by the mean of the others' (dead ones left out of it)."""
    stand_in = _known_mean([e for q in qubits if (e := table.get(q)) is not None and e < DEAD])
    return {q: stand_in if (error := table.get(q)) is None else error for q in qubits}


# What a coupler, a qubit's readout or its single-qubit gates take from a
# target's instruction: the instruction's (qargs, error) on each qubit tuple
# (qargs None: on every tuple).
ErrorKind = Literal["cz", "readout", "single"]
InstructionErrors = list[tuple[tuple[int, ...] | None, float | None]]


def chip_from_target(device: Target | BackendV2 | CouplingMap, *, name: str | None = None) -> Chip:
    """The native `Chip` of a Qiskit `Target`, a backend (its `target`) or a
    `CouplingMap` (a device without error data); the module documentation
    gives the rules.  `name` names the chip (default: the backend's name or
    the target's description)."""
    require_qiskit("a chip from a Qiskit target")
    from qiskit.circuit import Gate, Measure
    from qiskit.transpiler import CouplingMap, Target

    from velmora.qcompiler.mapping.chip import Chip

    target = getattr(device, "target", device)
    entries: list[tuple[ErrorKind, InstructionErrors]] = []
    n: int
    if isinstance(target, CouplingMap):
        n = target.size()
        entries.append(("cz", [((a, b), None) for a, b in target.get_edges()]))
    elif isinstance(target, Target):
        n = target.num_qubits or 0
        for op_name in target.operation_names:
            op = target.operation_from_name(op_name)
            kind: ErrorKind
            # Classes stand for variable-width operations (control flow).
            if isinstance(op, Measure):
                kind = "readout"
            elif isinstance(op, Gate) and op.num_qubits in (1, 2):
                kind = "single" if op.num_qubits == 1 else "cz"
            else:
                continue
            entries.append((kind, [(qargs, getattr(props, "error", None))
                                   for qargs, props in target[op_name].items()]))
    else:
        raise TypeError("chip_from_target() takes a Qiskit Target, a backend or a CouplingMap, "
                        f"not {type(device).__name__}")
    if n == 0:
        raise ValueError("the target has no qubits")

    # frozenset pair -> (the pair as first seen, its lowest error, whether
    # some gate on it works)
    couplers: dict[frozenset[int], tuple[tuple[int, ...], float | None, bool]] = {}
    readout: dict[int, float | None] = {}
    single: dict[int, float | None] = {}
    measured_alive: dict[int, bool] = {}
    for kind, instructions in entries:
        # A dead gate's error says that it fails, not what a typical one costs.
        known = [e for _, e in instructions if e is not None and e < DEAD]
        instruction_mean = _known_mean(known) if known else None
        for qargs, error in instructions:
            alive = error is None or error < DEAD
            if error is None:
                error = instruction_mean
            every: list[tuple[int, ...]]
            if qargs is None:
                every = [(a, b) for a in range(n) for b in range(a + 1, n)] if kind == "cz" \
                    else [(q,) for q in range(n)]
            else:
                every = [qargs]
            for on in every:
                if kind == "cz":
                    first_seen, lowest, working = couplers.get(frozenset(on), (on, None, False))
                    couplers[frozenset(on)] = (first_seen,
                                               _combine(min, lowest, error) if alive else lowest,
                                               working or alive)
                else:
                    (q,) = on
                    if kind == "readout":
                        readout[q] = _combine(min, readout.get(q), error)
                        measured_alive[q] = measured_alive.get(q, False) or alive
                    else:
                        single[q] = _combine(max, single.get(q), error)
    dead_qubits = sorted(q for q, alive in measured_alive.items() if not alive)
    dead_couplers = [pair for pair, _, working in couplers.values() if not working]
    kept = [(pair, error) for pair, error, working in couplers.values()
            if working and not any(q in dead_qubits for q in pair)]
    if couplers and not kept:
        raise ValueError(f"every coupler of the device is dead or on a dead qubit ({len(couplers)} "
                         f"couplers: two-qubit gates or measure report an error >= {DEAD:g})")
    if dead_couplers or dead_qubits:
        _warn_left_out(dead_couplers, dead_qubits)
    qubits = [q for q in range(n) if q not in dead_qubits]
    coupler_mean = _known_mean([e for _, e in kept if e is not None])
    if name is None:
        name = getattr(device, "name", None) or getattr(target, "description", None) or None
    return Chip([(a, b, coupler_mean if e is None else e) for (a, b), e in kept],
                readout_err=_filled(readout, qubits), single_err=_filled(single, qubits),
                qubits=qubits, name=name if isinstance(name, str) else None)


def _warn_left_out(couplers: Sequence[tuple[int, ...]], qubits: Sequence[int]) -> None:
    parts = []
    if couplers:
        parts.append(f"{len(couplers)} dead couplers ("
                     + ", ".join(f"{a}-{b}" for a, b in couplers) + ")")
    if qubits:
        parts.append(f"{len(qubits)} qubits whose measure is dead ("
                     + ", ".join(map(str, qubits)) + ") with their couplers")
    # stacklevel 3: the caller of chip_from_target.
    warnings.warn(f"chip_from_target: left out {' and '.join(parts)}; a dead gate reports an "
                  f"error >= {DEAD:g}", stacklevel=3)


def target_from_chip(chip: ChipDescription) -> Target:
    """A Qiskit `Target` of a chip description whose qubits are 0 .. n-1: cz
    both ways on every coupler with its CZ error, rz (error 0), sx and x with
    the qubit's single-qubit error and measure with its readout error (None
    where the chip has none)."""
    require_qiskit("a Qiskit target from a chip")
    from qiskit.circuit import Measure, Parameter
    from qiskit.circuit.library import CZGate, RZGate, SXGate, XGate
    from qiskit.transpiler import InstructionProperties, Target

    qubits = list(chip.ag.nodes())
    n = len(qubits)
    if sorted(qubits) != list(range(n)):
        raise ValueError("a Target numbers its qubits 0 .. n-1; this chip's qubits are "
                         f"{qubits[:8]}{' ...' if n > 8 else ''}")
    target = Target(num_qubits=n, description=getattr(chip, "name", None))
    cz: dict[tuple[int, int], InstructionProperties] = {}
    for a, b in chip.ag.edges():
        props = InstructionProperties(error=chip.cz_error(a, b))
        cz[(a, b)] = props
        cz[(b, a)] = props
    target.add_instruction(CZGate(), cz)
    target.add_instruction(RZGate(Parameter("theta")),
                           {(q,): InstructionProperties(error=0.0) for q in range(n)})
    single = {(q,): InstructionProperties(error=chip.single_err.get(q)) for q in range(n)}
    target.add_instruction(SXGate(), single)
    target.add_instruction(XGate(), dict(single))
    target.add_instruction(Measure(), {(q,): InstructionProperties(error=chip.readout_err.get(q))
                                       for q in range(n)})
    return target


# ---------------------------------------------------------------------------
# Circuits


def _node_order(node: DAGOpNode) -> str:
    # A DAG numbers its nodes as they are added (and a circuit's DAG adds
    # them in the circuit's order): as a tie-break key, zero-padded so that
    # the strings sort as the numbers do.
    return f"{node._node_id:020d}"


def _in_order(dag: DAGCircuit) -> Iterator[DAGOpNode]:
    """The DAG's operation nodes in the order in which they were added: the
    topological order that breaks every tie by the node added first.  For
    the DAG of a circuit that is the circuit's own order (Qiskit's default
    tie-break, by qubits, lets gates on disjoint qubits change places)."""
    nodes: Iterator[DAGOpNode] = dag.topological_op_nodes(key=_node_order)
    return nodes


def _instructions(circuit: QuantumCircuit) -> Iterator[tuple[Instruction, list[int]]]:
    """(operation, qubit numbers) of every instruction in the circuit's
    order, a gate on three or more qubits replaced where it stands by
    Qiskit's `Unroll3qOrMore` decomposition of it."""
    from qiskit.circuit import QuantumCircuit
    from qiskit.converters import circuit_to_dag
    from qiskit.transpiler.passes import Unroll3qOrMore

    for inst in circuit.data:
        op = inst.operation
        _check_op(op)
        qubits = [circuit.find_bit(q).index for q in inst.qubits]
        if len(qubits) <= 2 or getattr(op, "_directive", False):
            yield op, qubits
            continue
        alone = QuantumCircuit(len(qubits), len(inst.clbits))
        alone.append(op, range(len(qubits)), range(len(inst.clbits)))
        dag = Unroll3qOrMore().run(circuit_to_dag(alone))
        for node in _in_order(dag):
            yield node.op, [qubits[dag.find_bit(q).index] for q in node.qargs]


def _refuse(op: Instruction, what: str) -> NoReturn:
    raise ValueError(f"{what} {op.name!r} has no QCIS form")


def _check_op(op: Instruction) -> None:
    """Refuses what the layout stage cannot read: control flow and classical conditions."""
    from qiskit.circuit import ControlFlowOp

    if isinstance(op, ControlFlowOp):
        _refuse(op, "control flow")
    # Qiskit 1.x still has c_if conditions (the public `condition` warns of
    # its removal); 2.x has only control flow, and no such attribute.
    if getattr(op, "_condition", None) is not None:
        _refuse(op, "classically conditioned operation")


def _interaction_pairs(dag: DAGCircuit,
                       index: dict[Qubit, int]) -> Iterator[tuple[str, int, int]]:
    """(name, a, b) of every two-qubit gate in the order in which the DAG's
    nodes were added (`_in_order`), with `index` mapping
    the DAG's qubits to numbers; the gates of control-flow blocks count in
    the place of their operation, block after block (for the layout, every
    branch may run)."""
    from qiskit.circuit import ControlFlowOp
    from qiskit.converters import circuit_to_dag

    for node in _in_order(dag):
        qubits = [index[q] for q in node.qargs]
        if isinstance(node.op, ControlFlowOp):
            # Every block has the operation's qubits, in its order.
            for block in node.op.blocks:
                yield from _interaction_pairs(circuit_to_dag(block),
                                              dict(zip(block.qubits, qubits, strict=True)))
        elif getattr(node.op, "_directive", False):
            continue
        elif len(qubits) == 2:
            yield node.op.name, qubits[0], qubits[1]
        elif len(qubits) > 2:
            raise ValueError(f"gate {node.op.name!r} acts on {len(qubits)} qubits; "
                             "decompose it first (Qiskit's Unroll3qOrMore)")


def layout_qcis(dag: DAGCircuit) -> str:
    """The QCIS text that `generate_layout` reads for a DAG: one CZ (or
    SWAP) line per two-qubit gate, then the last qubit named so that every
    qubit is counted.  It reads as `circuit_to_qcis` of the same circuit does
    (same qubit count, same interactions in the circuit's order, for a DAG
    whose gates act on at most two qubits) without writing
    single-qubit gates, and it reads circuits that QCIS cannot write: the
    two-qubit gates of control-flow blocks count too."""
    index = {q: i for i, q in enumerate(dag.qubits)}
    lines = [f"{'SWAP' if name == 'swap' else 'CZ'} Q{a} Q{b}"
             for name, a, b in _interaction_pairs(dag, index)]
    if dag.num_qubits():
        lines.append(f"RZ Q{dag.num_qubits() - 1} 0")
    return "\n".join(lines) + "\n"


def _single_qubit_lines(op: Gate, q: int, decomposer: OneQubitEulerDecomposer) -> Iterator[str]:
    from qiskit.quantum_info import Operator

    try:
        matrix = Operator(op).data
    except Exception as exc:  # unbound parameters, gates without a definition
        raise ValueError(f"cannot write gate {op.name!r} on Q{q} as QCIS: {exc}") from None
    for inst in decomposer(matrix).data:
        if inst.operation.name == "rz":
            yield f"RZ Q{q} {float(inst.operation.params[0])!r}"
        else:  # sx: a quarter turn about X, up to global phase
            yield f"X2P Q{q}"


def circuit_to_qcis(circuit: QuantumCircuit) -> str:
    """A Qiskit `QuantumCircuit` as QCIS text for `generate_layout` (see the
    module documentation for the order and the decomposition).

    The text is the circuit up to global phase wherever QCIS can say it:
    cz, swap and cx (Y2M, CZ, Y2P on the target) exactly, single-qubit gates
    as RZ and X2P sequences, measure as M.  Any other two-qubit gate is
    written as one CZ on its pair after a comment line naming it: for the
    layout a gate counts once for its pair, whatever its kind.  Resets become
    comments, barriers and delays are left out, and every qubit that no line
    names gets an identity ``RZ Qk 0`` so that the layout places it too.
    Control flow and classically conditioned operations raise ValueError."""
    require_qiskit("writing a Qiskit circuit as QCIS")
    from qiskit.synthesis import OneQubitEulerDecomposer

    decomposer = OneQubitEulerDecomposer("ZSX")
    lines = [f"# {circuit.name}: {circuit.num_qubits} qubits, written by velmora"]
    named: set[int] = set()
    for op, qubits in _instructions(circuit):
        if getattr(op, "_directive", False) or op.name == "delay" or not qubits:
            continue
        if op.name == "measure":
            lines.append(f"M Q{qubits[0]}")
        elif op.name == "reset":
            lines.append(f"# reset Q{qubits[0]} (QCIS has no reset)")
            continue
        elif len(qubits) == 2:
            a, b = qubits
            if op.name == "cx":
                lines += [f"Y2M Q{b}", f"CZ Q{a} Q{b}", f"Y2P Q{b}"]
            elif op.name in ("cz", "swap"):
                lines.append(f"{op.name.upper()} Q{a} Q{b}")
            else:
                params = "(" + ", ".join(str(p) for p in op.params) + ")" if op.params else ""
                lines += [f"# {op.name}{params} Q{a} Q{b}: one interaction, not its unitary",
                          f"CZ Q{a} Q{b}"]
        elif len(qubits) == 1:
            from qiskit.circuit import Gate

            if not isinstance(op, Gate):
                _refuse(op, "instruction")
            written = list(_single_qubit_lines(op, qubits[0], decomposer))
            if not written:
                continue
            lines += written
        else:
            _refuse(op, "instruction")
        named.update(qubits)
    idle = [q for q in range(circuit.num_qubits) if q not in named]
    if idle:
        lines.append("# qubits without gates, named so that the layout places them")
        lines += [f"RZ Q{q} 0" for q in idle]
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------
# OpenQASM

_VERSION = re.compile(r"\A(?:\s|//[^\n]*\n|/\*.*?\*/)*OPENQASM\s+(\d+)", re.DOTALL)


def openqasm_version(text: str) -> int | None:
    """The major version named by the OPENQASM statement that opens `text`
    (after white space and comments only); None when something else opens it."""
    version = _VERSION.match(text)
    return None if version is None else int(version.group(1))


_UNDECLARED = re.compile(r":\d+,\d+: '(\w+)' is not defined in this scope")

# What the loaders' text must hold before it is parsed.  Comments are blanked
# (lines kept) so that an include or a number in one counts for nothing.
_COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.DOTALL)
_INCLUDE = re.compile(r'\binclude\s*"([^"\n]*)"\s*;')
# Integers, not the digits of a real number or a name.
_INTEGER = re.compile(r"(?<![\w.])\d+(?![\w.])")
# OpenQASM 2 `qreg q[n];`, OpenQASM 3 `qubit[n] q;`, and `qubit q;`.
_QUBITS = re.compile(r"\bqreg\s+\w+\s*\[\s*(\d+)\s*\]|\bqubit\s*\[\s*(\d+)\s*\]|"
                     r"\bqubit\s+\w+\s*;")
# Files the loaders know without reading one.
_BUILT_IN_INCLUDES = frozenset({"qelib1.inc", "stdgates.inc"})
# Qiskit's OpenQASM 2 lexer fails (with a panic, not an error) on an
# integer past 64 bits; a program needs none as large as this.
_INTEGER_END = 2**63
# Includes followed from one program, at most (cycles are read once).
_MAX_INCLUDED_FILES = 256


def _code(text: str) -> str:
    return _COMMENT.sub(lambda comment: re.sub(r"[^\n]", " ", comment.group()), text)


def _line_of(text: str, position: int) -> int:
    return text.count("\n", 0, position) + 1


def declared_qubits(text: str) -> int:
    """How many qubits an OpenQASM program declares, read from its text
    alone (registers sized by a literal), before any parsing: a circuit
    too large for the chip can be refused before Qiskit builds it."""
    return sum(int(size or single or 1) for size, single in
               (match.groups() for match in _QUBITS.finditer(_code(text))))


def _include_folders(path: Path | None,
                     include_path: Iterable[str | os.PathLike[str]]) -> tuple[Path, ...]:
    """Where includes are looked for: the including file's folder (the
    working directory for text), then the caller's folders in order."""
    return (Path(".") if path is None else path.parent, *map(Path, include_path))


def _check_source(text: str, where: str, folders: tuple[Path, ...]) -> None:
    """Refuses, before Qiskit reads anything, a program (or a file it
    includes) that includes a file outside `folders` (an absolute path, a
    `..` out of them, a symlink leading out), or holds an integer too large
    for the lexer.  Raises ValueError naming the place, never quoting a
    file's content."""
    roots = [Path(os.path.realpath(folder)) for folder in folders]
    read: set[Path] = set()
    pending = [(text, where)]
    while pending:
        source, place = pending.pop()
        code = _code(source)
        for number in _INTEGER.finditer(code):
            if len(number.group()) > 18 and int(number.group()) >= _INTEGER_END:
                raise ValueError(f"{place}line {_line_of(code, number.start())}: "
                                 f"the number {number.group()} is out of range")
        for include in _INCLUDE.finditer(code):
            name = include.group(1)
            if name in _BUILT_IN_INCLUDES:
                continue
            # The first folder that holds the name, as the loader looks.
            found = next((folder / name for folder in folders if (folder / name).is_file()),
                         None)
            if found is None:
                continue  # the loader reports it missing
            real = Path(os.path.realpath(found))
            if not any(real.is_relative_to(root) for root in roots):
                raise ValueError(
                    f"{place}line {_line_of(code, include.start())}: include \"{name}\" is "
                    f"outside the folders includes may come from: {', '.join(map(str, folders))}")
            if real not in read and len(read) < _MAX_INCLUDED_FILES:
                read.add(real)
                pending.append((real.read_text(encoding="utf-8", errors="replace"),
                                f"included file {name}, "))


# An error the loader places in a file: "file:line,column: message".
_PLACED_ERROR = re.compile(r"\A(?P<file>[^\n:]*):(?P<line>\d+),(?P<column>\d+): ")


def _without_included_content(message: str, own_names: Sequence[str]) -> str:
    """`message`, cut to its place when that is in another file than the
    program itself: what Qiskit says there may quote that file's content."""
    placed = _PLACED_ERROR.match(message)
    if placed is None or placed.group("file") in own_names:
        return message
    return (f"included file {placed.group('file')}, line {placed.group('line')}, "
            f"column {placed.group('column')}: not valid OpenQASM")


def _is_parser_panic(exc: BaseException) -> bool:
    """Whether `exc` is the panic of Qiskit's native parser: a BaseException
    (pyo3's PanicException), so that it escapes `except Exception`."""
    return type(exc).__name__ == "PanicException" and type(exc).__module__ == "pyo3_runtime"


def _load_qasm2(text: str, name: str, path: Path | None,
                folders: tuple[Path, ...]) -> QuantumCircuit:
    """The circuit of OpenQASM 2 text (from the file `path`, if one), through
    Qiskit's loader, with includes looked for in `folders` only.

    Files of some benchmark suites end in measurements of registers that
    they never declare (`measure q[0] -> c[0];` after `qreg reg[4];`).
    Those measurements act on no qubit of the circuit: they are left out,
    with a warning, and the rest is read as written."""
    import qiskit.qasm2

    legacy = qiskit.qasm2.LEGACY_CUSTOM_INSTRUCTIONS
    try:
        if path is None:
            return qiskit.qasm2.loads(text, include_path=folders, custom_instructions=legacy)
        return qiskit.qasm2.load(path, include_path=folders, include_input_directory=None,
                                 custom_instructions=legacy)
    except qiskit.qasm2.QASM2ParseError as exc:
        error = exc
    left_out = 0
    # Each round leaves out the measurements naming one more undeclared
    # register (a file names at most a quantum and a classical one).
    while (undeclared := _UNDECLARED.search(str(error))) is not None:
        measure = re.compile(rf"^[ \t]*measure\b[^;\n]*\b{undeclared.group(1)}\s*\[[^;\n]*;[ \t]*$",
                             re.MULTILINE)
        text, count = measure.subn("", text)
        if count == 0:
            break
        left_out += count
        try:
            circuit = qiskit.qasm2.loads(text, include_path=folders,
                                         custom_instructions=legacy)
        except qiskit.qasm2.QASM2ParseError as exc:
            error = exc
            continue
        # The caller of read_qasm or read_qasm_text is named as the place.
        warnings.warn(f"{name}: left out {left_out} measurements of registers it does not declare",
                      stacklevel=4)
        return circuit
    raise error


def _parse_qasm(text: str, name: str, path: Path | None,
                include_path: Iterable[str | os.PathLike[str]]) -> QuantumCircuit:
    folders = _include_folders(path, include_path)
    try:
        _check_source(text, "", folders)
        if openqasm_version(text) == 3:
            _require("qiskit_qasm3_import", "qasm3", "reading OpenQASM 3")
            import qiskit.qasm3

            circuit: QuantumCircuit = qiskit.qasm3.loads(text)
            return circuit
        return _load_qasm2(text, name, path, folders)
    except MissingExtraError:
        raise
    except Exception as exc:
        if isinstance(exc, (OSError, MemoryError)):
            raise
        # The loaders raise their own error types (QASM2ParseError,
        # QASM3ImporterError, the OpenQASM 3 parser's, and even a bare
        # IndexError for a qubit out of range): one ValueError for the caller.
        message = _error_message(exc)
        own_names = ["<input>"] if path is None else [str(path), path.name]
        message = _without_included_content(message, own_names)
        if path is None:  # Qiskit's name for text it was given
            message = message.removeprefix("<input>:")
        raise ValueError(f"{name}: {message}") from exc
    except BaseException as exc:
        if not _is_parser_panic(exc):
            raise
        raise ValueError(f"{name}: the OpenQASM parser failed on this program") from None


def _error_message(exc: Exception) -> str:
    """What an exception says (Qiskit's own errors print their message quoted)."""
    from qiskit.exceptions import QiskitError

    message: str = exc.message if isinstance(exc, QiskitError) else str(exc)
    return message


IncludePath = Iterable[str | os.PathLike[str]]


def read_qasm(path: str | os.PathLike[str], *, include_path: IncludePath = ()) -> QuantumCircuit:
    """A `QuantumCircuit` from an OpenQASM 2 or 3 file (its version
    statement decides; without one, OpenQASM 2), named after the file.

    Includes are read only from the file's folder and below (besides the
    built-in qelib1.inc), and from the folders of `include_path` after it:
    an include outside them (an absolute path, `..` out of them) is an
    error, and an error in an included file names its place, never its
    content.  An unreadable file raises OSError, a malformed one ValueError
    naming the file, a missing extra `MissingExtraError`; measurements left
    out (see `_load_qasm2`) are a UserWarning naming the file."""
    require_qiskit("reading OpenQASM")
    try:
        text = Path(path).read_text(encoding="utf-8")
    except UnicodeDecodeError as exc:
        raise ValueError(f"{path}: not UTF-8 text ({exc.reason})") from None
    circuit = _parse_qasm(text, str(path), Path(path), include_path)
    circuit.name = Path(path).name
    return circuit


def read_qasm_text(text: str, *, name: str, include_path: IncludePath = ()) -> QuantumCircuit:
    """A `QuantumCircuit` from OpenQASM 2 or 3 text, read as `read_qasm`
    reads a file's, with includes read from the working directory and
    below, then from the folders of `include_path`.  `name` names the
    circuit and opens the messages of its errors and warnings."""
    require_qiskit("reading OpenQASM")
    circuit = _parse_qasm(text, name, None, include_path)
    circuit.name = name
    return circuit


def qcis_from_qasm_file(path: str | os.PathLike[str], *, include_path: IncludePath = ()) -> str:
    """The QCIS text of an OpenQASM file: `circuit_to_qcis(read_qasm(path))`."""
    return circuit_to_qcis(read_qasm(path, include_path=include_path))


def qcis_from_qasm_text(text: str, *, name: str, include_path: IncludePath = ()) -> str:
    """The QCIS text of OpenQASM text: `circuit_to_qcis(read_qasm_text(text, name=name))`."""
    return circuit_to_qcis(read_qasm_text(text, name=name, include_path=include_path))
