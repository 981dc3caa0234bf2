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

The search runs in C++ on the native chip without the GIL; a chip that is
not a `Chip` is snapshotted with `Chip.from_description` first.
"""

import os
import random

from velmora.qcompiler.mapping import _search, layout
from velmora.qcompiler.mapping.chip import Chip

__all__ = ["search_layout", "DEFAULT_EFFORT"]

DEFAULT_EFFORT = 1.0

def _default_threads():
    if hasattr(os, "sched_getaffinity"):
        available = len(os.sched_getaffinity(0))
    else:
        available = os.cpu_count() or 1
    return max(1, min(8, available))


def search_layout(qcis, chip, seed=0, *, effort=DEFAULT_EFFORT, threads=None):
    """A layout of `qcis` on `chip` ({logical: physical}, or None), searched
    for the best estimated success probability after routing.

    `seed` is any value `random.Random` accepts; the same seed gives the
    same layout on any number of threads.  `effort` scales every budget of
    the search, counted in router steps rather than time (1.0 is the
    default: a few milliseconds for most circuits on the bundled chips, some
    tens for circuits of thousands of gates; 3.0 searches about three times
    as long, for slightly better layouts).  `threads` defaults to the
    processors available, at most 8.
    """
    if not isinstance(qcis, str):
        raise TypeError(f"qcis must be a str, not {type(qcis).__name__}")
    if threads is None:
        threads = _default_threads()
    # The search's reading of the circuit runs on other threads while the
    # exact strategy lays it out.
    ahead = _search.read_ahead(qcis, threads)
    exact = layout.generate_layout(qcis, chip, seed)
    if exact is None or not exact:
        return exact
    native = chip if type(chip) is Chip else Chip.from_description(chip)
    seed64 = random.Random(seed).getrandbits(64)
    found, _estimate, _swaps, _source = _search.search(
        native, qcis, len(exact), exact, seed64, float(effort), int(threads), ahead)
    if found is None or native is chip:
        return found
    # The snapshot's qubits are equal to the caller's chip's own; hand those back.
    own = {q: q for q in chip.ag.nodes()}
    return {logical: own.get(physical, physical) for logical, physical in found.items()}
