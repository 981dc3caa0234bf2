"""Quality-first layout search: layouts judged by what routing makes of them.

`search_layout(qcis, chip, seed=0, *, effort=1.0, threads=None)` returns a
layout of the same kind as `layout.generate_layout` ({logical: physical}, or
None when the circuit does not fit), chosen from a portfolio of candidates:
the exact strategy's own layout, perfect embeddings of the interaction graph
(a bounded subgraph-monomorphism search scored by error rates), long paths of
the chip for chain-like circuits, short chip cycles for rings that embed
nowhere, bidirectional routing trials from several starting layouts, a
local refinement of the best, and the best few moved, routing and all, onto
better qubits.  Each candidate is routed by a built-in SWAP router; the
finalists are judged by the mean of several routings, and the one with the
best estimated success probability (SWAPs and gates weighted by their
couplers' errors, plus the measured qubits' readout errors; SWAPs charged a
little extra) wins, never one estimated worse than the exact layout; ties go
to the exact layout, then to the earliest candidate.  The same arguments
give the same layout whatever the number of threads.

The search runs in C++ on the native chip without the GIL.  A chip that is
not a `Chip` is snapshotted first (`Chip.from_description`) under the
labels 0 .. n-1 in its `ag.nodes()` order, so that any hashable qubit
labels serve, and the layout found is handed back in the chip's own qubit
objects.  The snapshot reads the chip's numbers for the search's estimate:
an error rate of 1 or more is a dead part (rate 1: the estimate's largest
cost); a rate that is negative, NaN or not a real number is unknown and
counts as the chip's mean rate of that kind (0 without any known one); a
missing readout rate counts as the worst known readout; a distance that is
negative, NaN or not a real number means unreachable, and a qubit score
that is NaN or not a real number counts 0.
"""

from __future__ import annotations

import math
import numbers
import operator
import os
import random
from collections.abc import Hashable, Mapping, Sequence
from concurrent.futures import CancelledError
from typing import TYPE_CHECKING, Any, Protocol

from velmora.qcompiler.mapping import _search, layout
from velmora.qcompiler.mapping.chip import Chip

if TYPE_CHECKING:   # the chip contract's protocol lives in the layout module's stub
    from velmora.qcompiler.mapping.layout import ChipDescription

__all__ = ["search_layout", "DEFAULT_EFFORT", "MAX_EFFORT"]

DEFAULT_EFFORT = 1.0
MAX_EFFORT: float = _search.MAX_EFFORT

Layout = dict[int, Any]


class CancelEvent(Protocol):
    """What `cancel` takes: a threading.Event, or anything with is_set()."""

    def is_set(self) -> bool: ...


def _default_threads() -> int:
    if hasattr(os, "sched_getaffinity"):
        available = len(os.sched_getaffinity(0))
    else:
        available = os.cpu_count() or 1
    return max(1, min(8, available))


def _check_arguments(qcis: Any, seed: Any, effort: float, threads: Any, cancel: Any) -> int:
    """The arguments' types and ranges, before any work; the seed as the
    search's 64 bits."""
    if not isinstance(qcis, str):
        raise TypeError(f"qcis must be a str, not {type(qcis).__name__}")
    seed64 = random.Random(seed).getrandbits(64)
    if isinstance(effort, bool) or not isinstance(effort, numbers.Real):
        raise TypeError(f"effort must be an int or a float, not {type(effort).__name__}")
    if not 0 < effort <= MAX_EFFORT:   # NaN fails too
        raise ValueError(f"effort must be above 0 and at most {MAX_EFFORT:g}, not {effort!r}")
    if threads is not None:
        if isinstance(threads, bool) or not isinstance(threads, numbers.Integral):
            raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
        if threads < 1:
            raise ValueError(f"threads must be at least 1, not {threads!r}")
    if cancel is not None and not callable(getattr(cancel, "is_set", None)):
        raise TypeError("cancel must have an is_set() method (a threading.Event), "
                        f"not {type(cancel).__name__}")
    return seed64


def _real(value: object) -> float | None:
    """A chip number as a float, or None when it is NaN or not a real number."""
    if not isinstance(value, numbers.Real):
        return None
    try:
        number = float(value)
    except OverflowError:   # an int beyond floats
        number = math.copysign(math.inf, value)
    return None if math.isnan(number) else number


def _rates(values: Sequence[Any]) -> list[Any]:
    """Error rates read soundly: 1 or more a dead part (1.0), unknown ones
    (negative, NaN, not real) the mean of the known ones; a rate proper is
    kept as given."""
    read = []
    for value in values:
        number = _real(value)
        read.append(None if number is None or number < 0 else value if number < 1 else 1.0)
    known = [float(r) for r in read if r is not None]
    mean = sum(known) / len(known) if known else 0.0
    return [mean if r is None else r for r in read]


class _DenseGraph:
    def __init__(self, nodes: list[int], edges: list[tuple[int, ...]],
                 neighbors: list[list[int]]) -> None:
        self._nodes, self._edges, self._neighbors = nodes, edges, neighbors

    def nodes(self) -> list[int]:
        return self._nodes

    def edges(self) -> list[tuple[int, ...]]:
        return self._edges

    def neighbors(self, q: int) -> list[int]:
        return self._neighbors[q]


class _DenseChip:
    """`chip` under the labels 0 .. n-1 (its `ag.nodes()` order), its numbers
    read soundly for the estimate: what `Chip.from_description` snapshots
    for the search.  `qubits[i]` is the chip's own qubit object i."""

    def __init__(self, chip: ChipDescription) -> None:
        ag = chip.ag
        self.qubits = list(ag.nodes())
        self.index = {q: i for i, q in enumerate(self.qubits)}
        edges = [tuple(self.index[q] for q in edge) for edge in ag.edges()]
        neighbors = [[self.index[x] for x in ag.neighbors(q)] for q in self.qubits]
        self.ag = _DenseGraph(list(range(len(self.qubits))), edges, neighbors)
        self.readout_err = self._given_rates(chip.readout_err)
        self.single_err = self._given_rates(chip.single_err)
        cz = _rates([chip.cz_error(self.qubits[a], self.qubits[b]) for a, b in edges])
        self._cz: dict[tuple[int, int], Any] = {}
        for (a, b), rate in zip(edges, cz, strict=True):
            self._cz[a, b] = self._cz[b, a] = rate
        self._chip = chip

    def _given_rates(self, errors: Mapping[Any, Any]) -> dict[int, Any]:
        missing = object()
        given = {i: errors.get(q, missing) for i, q in enumerate(self.qubits)}
        given = {i: value for i, value in given.items() if value is not missing}
        return dict(zip(given, _rates(list(given.values())), strict=True))

    def qubit_score(self, q: int) -> Any:
        score = self._chip.qubit_score(self.qubits[q])
        return score if _real(score) is not None else 0.0

    def cz_error(self, p: int, q: int) -> Any:
        return self._cz[p, q]

    def distance(self, p: int, q: int) -> Any:
        d = self._chip.distance(self.qubits[p], self.qubits[q])
        number = _real(d)
        return d if number is not None and number >= 0 else math.inf


def search_layout(qcis: str, chip: ChipDescription, seed: Hashable = 0, *,
                  effort: float = DEFAULT_EFFORT, threads: int | None = None,
                  cancel: CancelEvent | None = None) -> Layout | None:
    """A layout of `qcis` on `chip` ({logical: physical}, or None), searched
    for the best estimated success probability after routing.

    `seed` is any value `random.Random` accepts; the same seed gives the
    same layout on any number of threads.  `effort` (an int or a float,
    above 0 and at most MAX_EFFORT) scales every budget of the search,
    counted in router steps rather than time (1.0 is the default: a few
    milliseconds for most circuits on the bundled chips, some tens for
    circuits of thousands of gates; 3.0 searches about three times as long,
    for slightly better layouts).  `threads` (an int of at least 1; not a
    bool) defaults to the processors available, at most 8; the search runs
    at most as many threads as the processors available, however many are
    asked for.  Every argument is checked before any work: a wrong type
    raises TypeError, a value out of range ValueError.

    `cancel`, an object with an `is_set()` method such as a
    `threading.Event`, lets another thread end a running search: once it is
    set the search stops within milliseconds and raises
    `concurrent.futures.CancelledError`.  Ctrl-C stops it as promptly, with
    KeyboardInterrupt.
    """
    seed64 = _check_arguments(qcis, seed, effort, threads, cancel)
    threads = _default_threads() if threads is None else operator.index(threads)
    if cancel is not None and cancel.is_set():
        raise CancelledError("the search was cancelled before it started")
    # The search's reading of the circuit runs on other threads while the
    # exact strategy lays it out.
    ahead = _search.read_ahead(qcis, threads)
    exact = layout.generate_layout(qcis, chip, seed)
    if exact is None or not exact:
        return exact
    if type(chip) is Chip:
        found, _estimate, _swaps, _source = _search.search(
            chip, qcis, len(exact), exact, seed64, float(effort), threads, ahead, cancel)
        return found
    dense = _DenseChip(chip)
    exact = {logical: dense.index[physical] for logical, physical in exact.items()}
    snapshot = Chip.from_description(dense)
    found, _estimate, _swaps, _source = _search.search(
        snapshot, qcis, len(exact), exact, seed64, float(effort), threads, ahead, cancel)
    if found is None:
        return None
    return {logical: dense.qubits[physical] for logical, physical in found.items()}
