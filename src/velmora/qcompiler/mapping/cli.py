"""velmora-layout: lay out circuits on a chip from the command line.

    velmora-layout CIRCUIT... [--chip CHIP] [--seed N] [--format table|json]
                   [--svg OUT.svg] [--emit-qcis OUT.qcis] [--jobs N]
                   [--files-from LIST] [--search [--effort X]] [--no-estimate]
                   [--dask ADDRESS] [--version]

Circuits are QCIS text, or OpenQASM read through the Qiskit extra
(velmora-qcompiler-layout[qiskit]).

One circuit: prints its initial layout (logical qubit -> physical qubit),
every interacting pair with the coupler it lands on (or its distance when it
lands on no coupler), the layout's score and the layout search's estimate
of it after routing.  Several circuits (or a directory, or a list of
paths): the same per circuit, in the order given, laid out on a pool of
threads or, with --dask, on a Dask cluster; JSON output is then one line
per circuit.

A user's mistake is one line on standard error and exit status 2, with
nothing written to standard output (in a batch: the circuit is skipped, the
others go on, and the exit status is 2 at the end).  When the reader of
standard output goes away the tool stops quietly with status 141, as a tool
killed by SIGPIPE does; Ctrl-C gives 130, SIGTERM 143 and SIGHUP 129, each
after removing any file half-written.
"""

from __future__ import annotations

import argparse
import difflib
import errno
import functools
import json
import math
import os
import re
import signal
import stat
import sys
import tempfile
import threading
import warnings
from collections import deque
from collections.abc import Generator, Iterable, Iterator, Sequence
from concurrent.futures import Executor
from contextlib import ExitStack, closing, contextmanager, suppress
from dataclasses import dataclass
from importlib import metadata
from pathlib import Path
from typing import Any, TextIO

from tqdm import tqdm

from velmora.qcompiler.mapping import _search, batch, layout, qiskit_bridge, svg
from velmora.qcompiler.mapping.chip import Chip, bundled_json, bundled_names
from velmora.qcompiler.mapping.search import DEFAULT_EFFORT, MAX_EFFORT

PROG = "velmora-layout"
DISTRIBUTION = "velmora-qcompiler-layout"
DEFAULT_CHIP = "lattice_66"
STDIN = "-"
# Exit statuses: a user's mistake; then what a shell reports for a process
# killed by SIGPIPE (its reader went away) and by SIGINT (Ctrl-C).
EXIT_USER_ERROR = 2
EXIT_BROKEN_PIPE = 128 + 13
EXIT_INTERRUPTED = 128 + 2

EPILOG = """\
examples:
  velmora-layout circuit.qcis
      lay out circuit.qcis on the bundled 66-qubit lattice
  velmora-layout circuit.qcis --chip mychip.json --seed 7 --format json
  cat circuit.qcis | velmora-layout - --svg layout.svg
      read the circuit from standard input and draw the layout
  velmora-layout adder.qasm --emit-qcis adder.qcis
      an OpenQASM circuit (with the [qiskit] extra), also written as QCIS
  velmora-layout circuits/ --format json > layouts.jsonl
      every .qcis (and .qasm) file of a directory, one JSON line each, on all cores
  find . -name '*.qcis' | velmora-layout --files-from - --jobs 4

bundled chips (usable as --chip NAME): {names}
"""


class UserError(Exception):
    """A mistake in the command line or its inputs: one line, exit status 2."""


def positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Place the logical qubits of circuits (QCIS, or OpenQASM with "
                    "the [qiskit] extra) on the physical qubits of a chip, preferring "
                    "coupled, low-error qubits.",
        epilog=EPILOG.format(names=", ".join(bundled_names())),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version",
                        version=f"%(prog)s {metadata.version(DISTRIBUTION)}")
    parser.add_argument("circuits", metavar="CIRCUIT", nargs="*",
                        help="circuit file (QCIS, or OpenQASM: a .qasm file or text that "
                             "opens with OPENQASM), a directory (its .qcis and .qasm files, "
                             "by name), or - to read one circuit from standard input")
    parser.add_argument("--files-from", metavar="LIST",
                        help="also lay out the circuits whose paths LIST holds, "
                             "one a line (- : standard input)")
    parser.add_argument("--chip", metavar="CHIP", default=DEFAULT_CHIP,
                        help="chip description: a JSON file in the velmora-chip "
                             "format, or the name of a bundled chip "
                             f"(default: {DEFAULT_CHIP})")
    parser.add_argument("--seed", type=int, default=0, metavar="N",
                        help="seed of the refinement's random generator (default: 0); "
                             "the same seed always gives the same layout")
    parser.add_argument("--format", choices=("table", "json"), default="table",
                        help="output format (default: table; json: one document, "
                             "or one line per circuit for several)")
    parser.add_argument("--svg", metavar="OUT.svg",
                        help="also write a picture of the chip with the layout "
                             "(one circuit only)")
    parser.add_argument("--emit-qcis", metavar="OUT.qcis",
                        help="also write the circuit as the QCIS text that was laid out "
                             "(one circuit only; for OpenQASM, its conversion)")
    parser.add_argument("--include-path", metavar="DIR", action="append", default=[],
                        help="also read OpenQASM includes from DIR (repeatable); by "
                             "default only the including file's folder and below (standard "
                             "input: the working directory), and qelib1.inc")
    parser.add_argument("--jobs", type=positive_int, default=batch.default_jobs(),
                        metavar="N",
                        help="threads laying out circuits side by side "
                             "(default: the machine's cores)")
    parser.add_argument("--search", action="store_true",
                        help="lay out with the quality-first layout search rather than "
                             "the exact strategy: slower, but its layouts need fewer "
                             "SWAPs once routed; the same seed gives the same layout")
    parser.add_argument("--effort", type=search_effort, metavar="X",
                        help="scale the search's budgets (with --search only; "
                             f"default: {DEFAULT_EFFORT}, higher searches longer)")
    parser.add_argument("--no-estimate", dest="estimate", action="store_false",
                        help="leave out the built-in router's estimate of the layout "
                             "(SWAPs and success probability after routing)")
    parser.add_argument("--dask", metavar="ADDRESS",
                        help="lay out a batch on a running Dask cluster: its scheduler's "
                             "address (tcp://host:8786) or scheduler file (needs the "
                             "[dask] extra)")
    return parser


def search_effort(text: str) -> float:
    value = float(text)
    # The range the search takes (a NaN fails the test too).
    if not 0 < value <= MAX_EFFORT:
        raise argparse.ArgumentTypeError(f"must be above 0 and at most {MAX_EFFORT:g}, not {text}")
    return value


def strategy(args: argparse.Namespace, jobs: int = 1, threads: int | None = None,
             cancel: threading.Event | None = None) -> batch.LayoutStrategy:
    """How the tool lays out each circuit, `jobs` circuits at a time: the
    exact strategy, or with --search the layout search (on `threads`
    threads each, default: a share of the cores; stopped once `cancel` is
    set)."""
    if args.effort is not None and not args.search:
        raise UserError("--effort sets the layout search's budget; give --search too")
    return batch.layout_strategy(args.search, args.effort, jobs=jobs, threads=threads,
                                 cancel=cancel)


def display_name(path: str) -> str:
    return "standard input" if path == STDIN else path


def printable(text: str) -> str:
    """`text` with every character that is not printable (a newline, an
    escape sequence's ESC) escaped as Python writes it, so that a name from
    a chip or a path cannot break a line or drive the terminal."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def warn(message: str) -> None:
    """One line on standard error, kept clear of a progress bar."""
    tqdm.write(f"{PROG}: warning: {printable(message)}", file=sys.stderr)


# Reading circuits.  read_circuit is the one place that knows file formats:
# whatever it accepts it hands on as QCIS text, and CIRCUIT_SUFFIXES names
# the files it takes from a directory.  OpenQASM (a .qasm file, or a
# circuit whose text opens with an OPENQASM statement, as on standard
# input) is read through the Qiskit extra.
QCIS_SUFFIX = ".qcis"
OPENQASM_SUFFIX = ".qasm"
CIRCUIT_SUFFIXES = (QCIS_SUFFIX, OPENQASM_SUFFIX)


# A circuit's or chip's text, at most: far more than any circuit a layout
# takes in reasonable time, and a bound on what a device such as /dev/zero
# can make the tool read.
MAX_INPUT_BYTES = 256 << 20


@dataclass(frozen=True)
class Reading:
    """How the tool reads circuits: the folders OpenQASM includes may also
    come from, and whether each path is the run's one circuit (a device or
    fifo is read then, not in a batch)."""

    include_path: tuple[str, ...] = ()
    alone: bool = True


def read_input(path: str, what: str, alone: bool = True) -> bytes:
    """The bytes at `path` (- : standard input), at most MAX_INPUT_BYTES.
    Unless `alone`, only a regular file is read: in a batch a device or a
    fifo would stall or flood every circuit after it."""
    name = display_name(path)
    try:
        if path == STDIN:
            data = sys.stdin.buffer.read(MAX_INPUT_BYTES + 1)
        else:
            # Opened without waiting, so that a fifo with no writer is
            # refused in a batch rather than waited for; as the one circuit
            # it is opened again, waiting for its writer.
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            with open(fd, "rb") as f:
                regular = stat.S_ISREG(os.fstat(fd).st_mode)
                if regular:
                    data = f.read(MAX_INPUT_BYTES + 1)
            if not regular:
                if not alone:
                    raise UserError(f"cannot read {what} {name}: not a regular file "
                                    "(a device or fifo can only be the one circuit)")
                with open(path, "rb") as f:
                    data = f.read(MAX_INPUT_BYTES + 1)
    except OSError as exc:
        raise UserError(f"cannot read {what} {name}: {exc.strerror}") from None
    except MemoryError:
        raise UserError(f"cannot read {what} {name}: out of memory") from None
    if len(data) > MAX_INPUT_BYTES:
        raise UserError(f"cannot read {what} {name}: larger than "
                        f"{MAX_INPUT_BYTES >> 20} MiB")
    return data


def decoded(data: bytes, what: str, name: str) -> str:
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise UserError(f"{what} {name} is not UTF-8 text: {exc.reason}") from None


def read_circuit(path: str, reading: Reading = Reading(), chip: Chip | None = None) -> str:
    """The circuit at `path` (- : standard input) as QCIS text; OpenQASM
    declaring more qubits than `chip` holds is refused before conversion."""
    name = display_name(path)
    text = decoded(read_input(path, "circuit", reading.alone), "circuit", name)
    if (path != STDIN and path.endswith(OPENQASM_SUFFIX)
            or qiskit_bridge.openqasm_version(text) is not None):
        return read_openqasm(path, text, reading, chip)
    return text


def read_openqasm(path: str, text: str, reading: Reading, chip: Chip | None) -> str:
    """The QCIS text of the OpenQASM circuit at `path`, whose text is
    `text`: standard input is read from it, a file by Qiskit's loader (its
    includes resolved beside it).  The reader's warnings are shown, a line
    each."""
    name = display_name(path)
    declared = qiskit_bridge.declared_qubits(text)
    if chip is not None and declared > len(chip):
        raise UserError(f"{name} needs {declared} qubits but chip {chip.name} has {len(chip)}")
    try:
        with warnings.catch_warnings(record=True) as caught:
            try:
                if path == STDIN:
                    circuit = qiskit_bridge.read_qasm_text(
                        text, name=name, include_path=reading.include_path)
                else:
                    circuit = qiskit_bridge.read_qasm(path, include_path=reading.include_path)
            finally:
                for warning in caught:
                    warn(str(warning.message))
    except qiskit_bridge.MissingExtraError as exc:
        looks = (f"{name}: " if path.endswith(OPENQASM_SUFFIX)
                 else f"{name} looks like OpenQASM; ")
        raise UserError(looks + str(exc)) from None
    except OSError as exc:
        raise UserError(f"cannot read circuit {name}: {exc.strerror}") from None
    except ValueError as exc:
        # The reader's message starts with the circuit's name.
        raise UserError(f"bad OpenQASM in {name}: "
                        + str(exc).removeprefix(f"{name}: ")) from None
    if circuit.num_qubits == 0:
        raise UserError(f"{name} declares no qubits; nothing to lay out")
    try:
        return qiskit_bridge.circuit_to_qcis(circuit)
    except ValueError as exc:
        raise UserError(f"cannot lay out {name}: {exc}") from None


def not_a_file(entry: Path) -> str:
    """What a directory entry that is no regular file is instead."""
    try:
        mode = entry.stat().st_mode
    except FileNotFoundError:
        return "dangling symlink"
    except OSError as exc:
        return "symlink loop" if exc.errno == errno.ELOOP else exc.strerror or "unreadable"
    kind = ("directory" if stat.S_ISDIR(mode) else "fifo" if stat.S_ISFIFO(mode)
            else "device" if stat.S_ISCHR(mode) or stat.S_ISBLK(mode) else "socket")
    return f"link to a {kind}" if entry.is_symlink() else kind


def directory_circuits(folder: str) -> list[str]:
    """The circuit files of a directory, by name: its .qcis files, and its
    .qasm files where the Qiskit extra is installed (without it they are
    left out, with a warning, and the others laid out)."""
    named = [p for p in Path(folder).iterdir() if p.suffix in CIRCUIT_SUFFIXES]
    found = sorted(str(p) for p in named if p.is_file())
    skipped = sorted(f"{p.name} ({not_a_file(p)})" for p in named if not p.is_file())
    if skipped:
        warn(f"{len(skipped)} {' or '.join(CIRCUIT_SUFFIXES)} entries of directory {folder} "
             f"skipped, not being regular files: {', '.join(skipped)}")
    openqasm = [p for p in found if p.endswith(OPENQASM_SUFFIX)]
    if openqasm:
        try:
            qiskit_bridge.require_qiskit("reading OpenQASM")
        except qiskit_bridge.MissingExtraError as exc:
            found = [p for p in found if not p.endswith(OPENQASM_SUFFIX)]
            if not found:
                raise UserError(f"directory {folder} holds only {OPENQASM_SUFFIX} files: "
                                f"{exc}") from None
            files = "file" if len(openqasm) == 1 else "files"
            warn(f"{len(openqasm)} {OPENQASM_SUFFIX} {files} of directory {folder} "
                 f"left out: {exc}")
    if not found:
        raise UserError(f"no {' or '.join(CIRCUIT_SUFFIXES)} file in directory {folder}")
    return found


# The gates whose qubits the layout module's reader counts, by name after
# upper-casing; it holds qubit numbers, and the count one past the largest,
# as signed 64-bit integers.
TWO_QUBIT_GATES = frozenset({"CZ", "SWAP"})
ONE_QUBIT_GATES = frozenset({"X2P", "X2M", "Y2P", "Y2M", "XY2P", "XY2M", "RZ", "M"})
QUBIT_NUMBER_END = 2**63 - 1
BYTE_ORDER_MARK = "\ufeff"
# A two-qubit gate's line with a third Q token: white space within a line is
# any that str.split() takes but the line boundaries of str.splitlines().
_SPACE = r"[^\S\n\r\x0b\x0c\x1c-\x1e\x85\u2028\u2029]"
THIRD_OPERAND = re.compile(rf"^{_SPACE}*(?:CZ|SWAP)(?:{_SPACE}+\S+){{2}}{_SPACE}+Q",
                           re.IGNORECASE | re.MULTILINE)


def qcis_fault(qcis: str) -> str | None:
    """The first mistake in `qcis`, read line by line as the layout module
    reads it, as "line N: what is wrong"; None when there is none.

    The module raises on a token that is no qubit number or is out of its
    range, without a line; it takes a negative number, or a two-qubit gate
    on one qubit, for a circuit that it then cannot lay out."""
    if qcis.startswith(BYTE_ORDER_MARK):
        return ("line 1: the text opens with a byte-order mark (U+FEFF), "
                "read as part of its first token")
    for number, line in enumerate(qcis.splitlines(), 1):
        tokens = line.split()
        if not tokens:
            continue
        gate = tokens[0].upper()
        if gate not in TWO_QUBIT_GATES and gate not in ONE_QUBIT_GATES:
            continue
        qubits: list[tuple[int, str]] = []
        for token in tokens[1:]:
            if not token.startswith("Q"):
                continue
            try:
                qubit = int(token[1:])
            except ValueError:
                return f"line {number}: {token!r} is not a qubit (Q and a decimal number)"
            if qubit < 0:
                return f"line {number}: {token!r} has a negative qubit number"
            if qubit >= QUBIT_NUMBER_END:
                return f"line {number}: the qubit number of {token!r} is out of range"
            qubits.append((qubit, token))
        if gate in TWO_QUBIT_GATES and len(qubits) > 2:
            return (f"line {number}: {tokens[0]} acts on two qubits, not {len(qubits)} "
                    f"({' '.join(token for _, token in qubits)})")
        if gate in TWO_QUBIT_GATES and len(qubits) >= 2 and qubits[0][0] == qubits[1][0]:
            return (f"line {number}: {tokens[0]} acts on one qubit twice "
                    f"({qubits[0][1]} and {qubits[1][1]})")
    return None


def read_interactions(qcis: str, name: str) -> tuple[int, layout.Interactions]:
    """The circuit's logical qubit count and interacting pairs, or a
    UserError that says which line is wrong."""
    failure: Exception | None = None
    try:
        num_log, interactions = layout._extract_interactions(qcis)
    except (ValueError, OverflowError) as exc:
        failure = exc
    # Only a text that the reader refused, or that holds a sign after a Q,
    # a pair of one qubit, a byte-order mark or a third operand, is read
    # again line by line.
    if (failure is not None or "Q-" in qcis or min(map(len, interactions), default=2) != 2
            or qcis.startswith(BYTE_ORDER_MARK) or THIRD_OPERAND.search(qcis)):
        fault = qcis_fault(qcis)
        if fault is not None:
            raise UserError(f"bad QCIS in {name}, {fault}")
        if failure is not None:
            raise UserError(f"bad QCIS in {name}: {failure}")
    if num_log == 0:
        raise UserError(f"{name} holds no QCIS gate on a qubit (such as CZ Q0 Q1 "
                        "or M Q0); nothing to lay out")
    return num_log, interactions


@dataclass(frozen=True)
class Estimate:
    """What the layout search's built-in router makes of a layout, as the
    search judges its finalists: the SWAPs it inserts and log10 of the
    estimated success probability of the routed circuit."""

    swaps: int
    log10_success: float

    def as_json(self) -> dict[str, Any]:
        return {"swaps": self.swaps, "log10_success": self.log10_success}


def estimate_layout(chip: Chip, qcis: str, num_logical: int,
                    placement: dict[int, int]) -> Estimate:
    cost, swaps = _search.estimate(chip, qcis, num_logical, placement)
    # The router's cost is -ln of the estimated success probability.
    return Estimate(swaps, -cost / math.log(10))


# What the table says of the two figures, after them.
SCORE_MEANING = ("gates/(cz error + 0.01) per coupled pair, -0.15 * gates * distance "
                 "per other pair, summed; higher is better")
ESTIMATE_MEANING = ("log10 of the success probability once the built-in router has "
                    "routed the layout; higher is better")


@dataclass(frozen=True)
class PlacedCircuit:
    """One circuit's layout with what the tool reports about it."""

    name: str
    num_logical: int
    placement: dict[int, int]
    pairs: list[dict[str, Any]]
    score: float
    estimate: Estimate | None

    def as_json(self, chip: Chip, seed: int) -> dict[str, Any]:
        record = {"circuit": self.name, "chip": chip.name, "seed": seed,
                  "num_logical": self.num_logical,
                  "layout": {str(q): self.placement[q] for q in sorted(self.placement)},
                  "pairs": self.pairs, "score": self.score}
        if self.estimate is not None:
            record["estimate"] = self.estimate.as_json()
        return record

    def table(self, chip: Chip) -> str:
        lines = [f"chip {printable(chip.name)}: {self.num_logical} logical qubits placed", "",
                 "logical  physical"]
        lines += [f"{q:>7}  {self.placement[q]:>8}" for q in sorted(self.placement)]
        if self.pairs:
            lines += ["", "pair (logical)  physical   gates  coupler"]
            for p in self.pairs:
                qa, qb = p["logical"]
                pa, pb = p["physical"]
                where = (f"cz error {p['cz_error']:.4g}" if p["coupled"]
                         else f"not coupled, distance {p['distance']}")
                lines.append(f"{qa:>5} - {qb:<7} {pa:>4} - {pb:<4} {p['count']:>5}  {where}")
        coupled = sum(1 for p in self.pairs if p["coupled"])
        lines += ["", f"{coupled} of {len(self.pairs)} interacting pairs on couplers",
                  f"score {self.score:.6g}: {SCORE_MEANING}"]
        if self.estimate is not None:
            swaps = "SWAP" if self.estimate.swaps == 1 else "SWAPs"
            lines.append(f"estimate {self.estimate.log10_success:.6g} with "
                         f"{self.estimate.swaps} {swaps}: {ESTIMATE_MEANING}")
        return "\n".join(lines) + "\n"


def describe(chip: Chip, placement: dict[int, int],
             interactions: layout.Interactions) -> tuple[list[dict[str, Any]], float]:
    """The interacting pairs as placed, and the layout's score."""
    pairs = []
    for key, count in interactions.items():
        qa, qb = key
        pa, pb = placement[qa], placement[qb]
        entry: dict[str, Any] = {"logical": [qa, qb], "physical": [pa, pb], "count": count}
        if chip.coupling(pa, pb):
            entry["coupled"] = True
            entry["cz_error"] = chip.cz_error(pa, pb)
        else:
            entry["coupled"] = False
            entry["distance"] = chip.distance(pa, pb)
        pairs.append(entry)
    return pairs, layout._eval_layout(chip, placement, interactions)


@dataclass(frozen=True)
class CheckedCircuit:
    """A circuit read and found fit to lay out on the chip."""

    name: str
    qcis: str
    num_logical: int
    interactions: layout.Interactions


def read_checked(path: str, chip: Chip, reading: Reading = Reading()) -> CheckedCircuit:
    name = display_name(path)
    try:
        qcis = read_circuit(path, reading, chip)
        num_log, interactions = read_interactions(qcis, name)
    except MemoryError:
        raise UserError(f"out of memory reading circuit {name}") from None
    if num_log > len(chip):
        raise UserError(f"{name} needs {num_log} qubits but chip {chip.name} has {len(chip)}")
    return CheckedCircuit(name, qcis, num_log, interactions)


# A circuit's layout and its estimate (None: left out or no layout).
Outcome = tuple[dict[int, int] | None, Estimate | None]


@dataclass(frozen=True)
class LayOut:
    """What is done for a circuit on the batch's pool or an executor's
    workers (a plain object, so that it pickles): its layout and, unless
    left out, its estimate, from (QCIS text, logical qubits)."""

    place: batch.LayoutStrategy
    seed: int
    estimate: bool

    def __call__(self, chip: Chip, job: tuple[str, int]) -> Outcome:
        qcis, num_logical = job
        placement = self.place(qcis, chip, self.seed)
        if placement is None or not self.estimate:
            return placement, None
        return placement, estimate_layout(chip, qcis, num_logical, placement)


def placed(circuit: CheckedCircuit, chip: Chip, outcome: Outcome) -> PlacedCircuit:
    """The circuit with its layout (None: the layout stage found none)."""
    placement, estimate = outcome
    if placement is None:
        raise UserError(f"no connected region of {circuit.num_logical} qubits on chip "
                        f"{chip.name} for {circuit.name}")
    pairs, score = describe(chip, placement, circuit.interactions)
    return PlacedCircuit(circuit.name, circuit.num_logical, placement, pairs, score, estimate)


def lay_out_batch(paths: Iterable[str], chip: Chip, jobs: int, work: LayOut,
                  reading: Reading = Reading(alone=False), executor: Executor | None = None,
                  ) -> Generator[PlacedCircuit | UserError, None, None]:
    """Each path read, laid out and described as run_one does, in order,
    with the failures as values.  Only `work` (the layout and its estimate)
    runs on the pool, or on the executor's workers: reading, checking and
    describing hold the GIL throughout, and done on the pool's threads they
    would make those threads queue for it (measured: no gain past a few
    threads); here they run on the calling thread while the pool lays out
    (which also keeps the reader's warnings to one thread)."""
    read: deque[CheckedCircuit | UserError] = deque()

    def jobs_of() -> Iterator[tuple[str, int] | None]:
        for path in paths:
            try:
                item: CheckedCircuit | UserError = read_checked(path, chip, reading)
            except UserError as exc:
                item = exc
            read.append(item)
            yield None if isinstance(item, UserError) else (item.qcis, item.num_logical)

    with closing(batch.map_with_chip(functools.partial(_skipping, work), jobs_of(), chip,
                                     jobs, executor)) as results:
        for outcome in results:
            item = read.popleft()
            if isinstance(item, UserError):
                yield item
                continue
            try:
                yield placed(item, chip, outcome)
            except UserError as exc:
                yield exc


def _skipping(work: LayOut, chip: Chip, job: tuple[str, int] | None) -> Outcome:
    """`work` for a circuit that was read; nothing for one that failed."""
    return (None, None) if job is None else work(chip, job)


def read_file_text(path: str, what: str) -> str:
    return decoded(read_input(path, what), what, path)


def load_chip(choice: str) -> tuple[Chip, str]:
    """The chip and its JSON text (which also holds drawing coordinates)."""
    names = bundled_names()
    if choice in names:
        text, source = bundled_json(choice), f"bundled chip {choice}"
    elif not os.path.exists(choice):
        close = difflib.get_close_matches(choice, names, n=1)
        hint = f"did you mean {close[0]}? " if close else ""
        raise UserError(f"cannot read chip {choice}: no such file, nor a bundled chip "
                        f"({hint}bundled: {', '.join(names)})")
    else:
        text, source = read_file_text(choice, "chip"), f"chip {choice}"
    try:
        return Chip.from_json(text), text
    except (ValueError, TypeError, KeyError) as exc:
        raise UserError(f"bad {source}: {exc}") from None
    except RecursionError:
        raise UserError(f"bad {source}: nested too deeply") from None
    except MemoryError:
        raise UserError(f"out of memory reading {source}") from None


def circuit_paths(args: argparse.Namespace) -> tuple[list[str], bool]:
    """The circuits to lay out, in order, and whether they form a batch
    (several circuits, a directory or a list: JSON Lines output)."""
    given: list[str] = list(args.circuits)
    if args.files_from is not None:
        listing = (sys.stdin.read() if args.files_from == STDIN
                   else read_file_text(args.files_from, "list"))
        given += [line.strip() for line in listing.splitlines() if line.strip()]
    if given.count(STDIN) > (0 if args.files_from == STDIN else 1):
        raise UserError("standard input can hold one circuit or the list of paths, once")
    paths = []
    is_batch = len(given) > 1 or args.files_from is not None
    for path in given:
        # A directory named as a circuit file is one, that cannot be read.
        if path != STDIN and os.path.isdir(path) and not path.endswith(CIRCUIT_SUFFIXES):
            is_batch = True
            paths += directory_circuits(path)
        else:
            paths.append(path)
    if not paths:
        raise UserError("no circuit given (a file, a directory, - or --files-from LIST)")
    return paths, is_batch


def write_in_place(target: str, data: bytes) -> None:
    """Writes `data` to what `target` names as it is (a device, a fifo, a
    descriptor's /proc link): it cannot be replaced, and must not be."""
    try:
        with open(target, "wb") as f:
            f.write(data)
    except OSError as exc:
        raise UserError(f"cannot write {target}: {exc.strerror}") from None


def keep_owner(fd: int, old: os.stat_result) -> None:
    """Gives the file open on `fd` the owner and group of `old`, as far as
    this process may (an ordinary user keeps the group at best)."""
    for uid in (old.st_uid, -1):
        try:
            os.fchown(fd, uid, old.st_gid)
            return
        except PermissionError:
            continue


@contextmanager
def output_file(target: str, text: str) -> Iterator[None]:
    """Writes `text` to `target` so that a failed run changes nothing: entered
    before anything goes to standard output, it fails then if `target`
    cannot be written, and the file is in place once the block succeeds.

    A regular file (or a name not yet taken) is written beside its final
    place and moved over it at the end, atomically, with the old file's mode
    and, where permitted, its owner; a symlink is followed to that file.
    Anything else (a device, a fifo, a /proc link to a descriptor) is
    written in place at once, since replacing it would destroy it."""
    if not os.path.basename(target):
        raise UserError(f"cannot write {target!r}: not a file name")
    data = text.encode("utf-8")
    try:
        old: os.stat_result | None = os.stat(target)
    except FileNotFoundError:
        old = None
    except OSError as exc:
        raise UserError(f"cannot write {target}: {exc.strerror}") from None
    real = os.path.realpath(target)
    if old is not None and not (stat.S_ISREG(old.st_mode) and os.path.exists(real)
                                and os.path.samestat(old, os.stat(real))):
        write_in_place(target, data)
        yield
        return
    if old is not None and not os.access(real, os.W_OK):
        raise UserError(f"cannot write {target}: {os.strerror(errno.EACCES)}")
    try:
        # A short name of its own, whatever the length of the target's.
        fd, staging = tempfile.mkstemp(prefix=f".{PROG}-", suffix=".tmp",
                                       dir=os.path.dirname(real))
    except OSError as exc:
        raise UserError(f"cannot write {target}: {exc.strerror}") from None
    try:
        try:
            if old is None:
                os.fchmod(fd, 0o666 & ~current_umask())
            else:
                os.fchmod(fd, stat.S_IMODE(old.st_mode))
                keep_owner(fd, old)
            with open(fd, "wb", closefd=False) as f:
                f.write(data)
        except OSError as exc:
            raise UserError(f"cannot write {target}: {exc.strerror}") from None
        yield
        try:
            os.replace(staging, real)
        except OSError as exc:
            raise UserError(f"cannot write {target}: {exc.strerror}") from None
    finally:
        os.close(fd)
        with suppress(FileNotFoundError):
            os.unlink(staging)


def current_umask() -> int:
    # Read by setting it; the tool runs one thread when it writes its files.
    mask = os.umask(0o22)
    os.umask(mask)
    return mask


def run_one(path: str, chip: Chip, chip_text: str, args: argparse.Namespace,
            out: TextIO) -> int:
    circuit = read_checked(path, chip, Reading(tuple(args.include_path)))
    work = LayOut(strategy(args), args.seed, args.estimate)
    result = placed(circuit, chip, work(chip, (circuit.qcis, circuit.num_logical)))
    if args.format == "json":
        text = json.dumps(result.as_json(chip, args.seed), indent=2) + "\n"
    else:
        text = result.table(chip)
    files: list[tuple[str, str]] = []
    if args.emit_qcis is not None:
        files.append((args.emit_qcis, circuit.qcis))
    if args.svg is not None:
        # The coordinates are read from the chip document only for drawing:
        # the native chip keeps none.
        try:
            picture = svg.draw(chip, json.loads(chip_text), result.placement, result.pairs)
        except ValueError as exc:
            raise UserError(f"cannot draw chip {chip.name}: {exc}") from None
        files.append((args.svg, picture))
    with ExitStack() as stack:
        for target, content in files:
            stack.enter_context(output_file(target, content))
        out.write(text)
        out.flush()
    return 0


@contextmanager
def dask_executor(address: str) -> Iterator[tuple[Executor, int]]:
    """An executor on the Dask cluster whose scheduler is at `address` (or
    whose scheduler file it is), and how many tasks its workers run at once."""
    try:
        from distributed import Client
    except ImportError:
        raise UserError("--dask needs Dask's distributed: "
                        f"pip install '{DISTRIBUTION}[dask]'") from None
    try:
        if os.path.isfile(address):
            client = Client(scheduler_file=address, timeout=DASK_CONNECT_SECONDS)
        else:
            client = Client(address, timeout=DASK_CONNECT_SECONDS)
    except (OSError, ValueError) as exc:
        raise UserError(f"cannot reach the Dask scheduler at {address}: {exc}") from None
    with client:
        # Identical tasks (a circuit given twice) are laid out each time, as
        # on one machine, rather than merged by their keys.
        yield client.get_executor(pure=False), max(1, sum(client.nthreads().values()))


# How long the tool waits for a Dask scheduler to answer.
DASK_CONNECT_SECONDS = 30


def run_batch(paths: Sequence[str], chip: Chip, args: argparse.Namespace, out: TextIO) -> int:
    with ExitStack() as stack:
        executor: Executor | None = None
        jobs = args.jobs
        if args.dask is not None:
            executor, jobs = stack.enter_context(dask_executor(args.dask))
        # On a cluster each search runs on one thread: the workers share the
        # work.  Here the searches still running when the batch ends early
        # (Ctrl-C, a broken pipe) are stopped.
        cancel = threading.Event() if executor is None else None
        work = LayOut(strategy(args, jobs, threads=None if executor is None else 1,
                               cancel=cancel), args.seed, args.estimate)
        results = lay_out_batch(paths, chip, jobs, work,
                                Reading(tuple(args.include_path), alone=False), executor)
        failed = report_batch(paths, chip, args, out, results if cancel is None
                              else batch.cancelling(results, cancel))
    print(f"{PROG}: {len(paths) - failed} of {len(paths)} circuits laid out"
          + (f", {failed} failed" if failed else ""), file=sys.stderr)
    return EXIT_USER_ERROR if failed else 0


def report_batch(paths: Sequence[str], chip: Chip, args: argparse.Namespace, out: TextIO,
                 batch_results: Generator[PlacedCircuit | UserError, None, None]) -> int:
    """Writes each circuit's record as it comes; the number that failed."""
    failed = 0
    # The bar shows only on a terminal; tqdm.write keeps it below whatever
    # goes to a terminal beside it.  Leaving the block early (a broken pipe,
    # Ctrl-C) cancels the circuits not yet started.
    with tqdm(total=len(paths), unit="circuit", file=sys.stderr, leave=False,
              disable=not sys.stderr.isatty()) as bar, closing(batch_results) as results:
        for path, result in zip(paths, results, strict=True):
            if isinstance(result, UserError):
                failed += 1
                bar.write(f"{PROG}: error: {printable(str(result))}", file=sys.stderr)
                record = (json.dumps({"circuit": display_name(path), "error": str(result)})
                          + "\n" if args.format == "json" else "")
            elif args.format == "json":
                record = json.dumps(result.as_json(chip, args.seed)) + "\n"
            else:
                record = f"== {printable(result.name)} ==\n{result.table(chip)}\n"
            if record:
                bar.write(record, file=out, end="")
            bar.update()
    out.flush()
    return failed


def run(args: argparse.Namespace, out: TextIO) -> int:
    paths, is_batch = circuit_paths(args)
    if is_batch and args.svg is not None:
        raise UserError("--svg draws one circuit's layout; give one circuit")
    if is_batch and args.emit_qcis is not None:
        raise UserError("--emit-qcis writes one circuit's QCIS; give one circuit")
    if not is_batch and args.dask is not None:
        raise UserError("--dask lays out a batch on a cluster; give several circuits, "
                        "a directory or --files-from")
    chip, chip_text = load_chip(args.chip)
    if is_batch:
        return run_batch(paths, chip, args, out)
    return run_one(paths[0], chip, chip_text, args, out)


class Terminated(BaseException):
    """SIGTERM or SIGHUP, raised where the tool is, so that it cleans up on
    the way out as it does on Ctrl-C (a BaseException: nothing that catches
    errors must catch it)."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def terminated(signum: int, frame: object) -> None:
    raise Terminated(signum)


STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    # A signal ignored when the tool starts (nohup) stays ignored.
    previous = {sig: signal.signal(sig, terminated) for sig in STOP_SIGNALS
                if signal.getsignal(sig) is signal.SIG_DFL}
    try:
        return run(args, sys.stdout)
    except UserError as exc:
        print(f"{PROG}: error: {printable(str(exc))}", file=sys.stderr)
        return EXIT_USER_ERROR
    except BrokenPipeError:
        # The reader went away.  Standard output goes to /dev/null so that
        # the interpreter's last flush at exit finds nothing to complain of.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_BROKEN_PIPE
    except MemoryError:
        # Past the reading, which names its file: a layout of a circuit too
        # large for this machine.
        print(f"{PROG}: error: out of memory", file=sys.stderr)
        return EXIT_USER_ERROR
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except Terminated as exc:
        return 128 + exc.signum
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)


if __name__ == "__main__":
    sys.exit(main())
