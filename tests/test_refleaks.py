"""Reference and memory leaks: every function, on its success and its error
paths, called many times in a loop.

Release builds of CPython have no sys.gettotalrefcount, so three things
are watched instead: the reference counts of the argument objects (chip,
counter, layout, region, qubit objects, seed) must come back exactly, those
of None, True and False (which C code most easily over- or under-references,
but the interpreter itself moves a little) must not drift with the number
of calls, and neither the objects the garbage collector tracks nor the
interpreter's allocated blocks may grow with the number of calls (an object
leaked per call adds one per call).  Blocks have a floor of BLOCKS_FLOOR
per round (see there): for the slowest functions, called 10 to 30 times a
round, one leaked int or float per call goes under it, while a leak inside
their loops (thousands per call) does not.  The last tests check that this
measurement does catch a function leaking one reference, or one new
object, per call.
"""

import collections
import ctypes
import gc
import sys

import pytest
from layout_devkit import chips, reference

from velmora.qcompiler.mapping import layout

BASE = 10 ** 15  # qubit labels that are not cached small ints


def big_labels(chip, base=BASE):
    """The same chip with each qubit q relabelled base + q (fresh int
    objects, whose reference counts mean something)."""
    nodes, couplers, scores, readout, single = chip._init_args
    m = {q: base + q for q in nodes}
    return chips.PyChip(
        [m[q] for q in nodes],
        {(m[a], m[b]): e for (a, b), e in couplers.items()},
        scores=None if scores is None else {m[q]: s for q, s in scores.items()},
        readout={m[q]: e for q, e in readout.items()},
        single={m[q]: e for q, e in single.items()})


class Failing(Exception):
    pass


class FailingChip(chips.PyChip):
    """Raises Failing from one member, at every call."""

    def __init__(self, chip, member):
        super().__init__(*chip._init_args)
        self._member = member

    def _maybe_fail(self, name):
        if name == self._member:
            raise Failing(name)

    def qubit_score(self, q):
        self._maybe_fail("qubit_score")
        return super().qubit_score(q)

    def coupling(self, p, q):
        self._maybe_fail("coupling")
        return super().coupling(p, q)

    def cz_error(self, p, q):
        self._maybe_fail("cz_error")
        return super().cz_error(p, q)

    def distance(self, p, q):
        self._maybe_fail("distance")
        return super().distance(p, q)


GRID = big_labels(chips.grid_chip(3, 3))
Q = [BASE + i for i in range(9)]          # equal to GRID's qubits, not the same objects
QUBITS = GRID.ag.nodes()                  # the chip's own qubit objects
SEED = 10 ** 20 + 7

CHAIN_QCIS = chips.chain_qcis(4)                               # 0-1-2-3
STAR_QCIS = "CZ Q0 Q1\nCZ Q0 Q2\nCZ Q0 Q3\nCZ Q1 Q2\nM Q0 Q1 Q2 Q3\n"
CHAIN = layout._extract_interactions(CHAIN_QCIS)[1]
STAR = layout._extract_interactions(STAR_QCIS)[1]
SUB = [QUBITS[0], QUBITS[1], QUBITS[4], QUBITS[3]]             # a connected square
LAYOUT = {0: QUBITS[0], 1: QUBITS[1], 2: QUBITS[4], 3: QUBITS[3]}
BAD_LAYOUT = {0: QUBITS[0], 1: QUBITS[1]}                      # 2 and 3 missing
DEGREE = collections.Counter({0: 3, 1: 2, 2: 2, 3: 1})
COST = reference._build_cost_matrix(GRID, STAR, 4)
QLOG = (0, 1, 2, 3)
ONE_KEY = collections.Counter({frozenset({2}): 1})
OUT_OF_RANGE = collections.Counter({frozenset({0, 7}): 1})

WATCHED = [GRID, CHAIN, STAR, SUB, LAYOUT, BAD_LAYOUT, DEGREE, COST, QLOG, ONE_KEY,
           OUT_OF_RANGE, CHAIN_QCIS, STAR_QCIS, SEED, *QUBITS]
SINGLETONS = [None, True, False]


FAIL = {m: FailingChip(GRID, m) for m in ("qubit_score", "coupling", "cz_error", "distance")}
WATCHED += list(FAIL.values())

L = layout
# (id, call, exception expected or None, calls per measurement)
CASES = [
    # successes
    ("extract", lambda: L._extract_interactions(STAR_QCIS), None, 300),
    ("extract-empty", lambda: L._extract_interactions(""), None, 300),
    ("grow", lambda: L._grow_connected_subgraph(GRID, QUBITS[4], 5), None, 200),
    ("grow-stretched", lambda: L._grow_connected_subgraph(GRID, QUBITS[0], 5, stretched=True),
     None, 200),
    ("grow-equal-seed", lambda: L._grow_connected_subgraph(GRID, Q[4], 3), None, 200),
    ("path", lambda: L._find_best_path(GRID, 4, top_k=3), None, 100),
    ("path-too-long", lambda: L._find_best_path(GRID, 13), None, 300),
    ("chain", lambda: L._chain_layout(GRID, CHAIN, 4), None, 60),
    ("chain-none", lambda: L._chain_layout(GRID, STAR, 4), None, 200),
    ("eval", lambda: L._eval_layout(GRID, LAYOUT, STAR), None, 300),
    ("bfs", lambda: L._bfs_layout(GRID, SUB, CHAIN, 4), None, 100),
    ("score", lambda: L._score_subgraph(GRID, SUB, CHAIN, DEGREE), None, 100),
    ("score-dense", lambda: L._score_subgraph(GRID, SUB, STAR, DEGREE), None, 100),
    ("cost-matrix", lambda: L._build_cost_matrix(GRID, STAR, 4), None, 300),
    ("sa-cost", lambda: L._sa_cost(LAYOUT, COST, GRID, QLOG), None, 300),
    ("refine", lambda: L._refine_layout(GRID, LAYOUT, STAR, seed=SEED), None, 20),
    ("refine-one", lambda: L._refine_layout(GRID, {0: QUBITS[2]}, STAR), None, 300),
    ("generate-empty", lambda: L.generate_layout("", GRID), None, 300),
    ("generate-pair", lambda: L.generate_layout("CZ Q0 Q1\n", GRID), None, 200),
    ("generate-chain", lambda: L.generate_layout(CHAIN_QCIS, GRID), None, 40),
    ("generate-general", lambda: L.generate_layout(STAR_QCIS, GRID, SEED), None, 10),
    ("generate-too-big", lambda: L.generate_layout(chips.chain_qcis(12), GRID), None, 20),
    # argument errors
    ("args-count", lambda: L._eval_layout(GRID, LAYOUT), TypeError, 300),
    ("args-keyword", lambda: L._eval_layout(GRID, LAYOUT, STAR, bogus=SEED), TypeError, 300),
    ("args-twice", lambda: L._sa_cost(LAYOUT, COST, GRID, QLOG, layout=LAYOUT), TypeError, 300),
    ("qcis-type", lambda: L.generate_layout(SEED, GRID), TypeError, 300),
    # errors from the text and the arguments
    ("bad-literal", lambda: L._extract_interactions("CZ Q0 Q1\nCZ Q1,Q2\n"), ValueError, 300),
    ("overflow", lambda: L.generate_layout("CZ Q0 Q" + "9" * 30, GRID), OverflowError, 300),
    ("one-qubit-key", lambda: L.generate_layout("CZ Q2 Q2\nCZ Q0 Q1\n", GRID), ValueError, 300),
    ("layout-missing", lambda: L._eval_layout(GRID, BAD_LAYOUT, STAR), KeyError, 300),
    ("counter-range", lambda: L._chain_layout(GRID, OUT_OF_RANGE, 4), KeyError, 300),
    ("counter-one-key", lambda: L._bfs_layout(GRID, SUB, ONE_KEY, 4), ValueError, 300),
    ("cost-missing", lambda: L._sa_cost(LAYOUT, {0: {}}, GRID, QLOG), KeyError, 300),
    ("refine-not-mapping", lambda: L._refine_layout(GRID, SEED, STAR), AttributeError, 300),
    # errors from the chip
    ("grow-chip", lambda: L._grow_connected_subgraph(FAIL["qubit_score"], QUBITS[0], 4),
     Failing, 200),
    ("path-chip", lambda: L._find_best_path(FAIL["qubit_score"], 4), Failing, 200),
    ("eval-chip", lambda: L._eval_layout(FAIL["cz_error"], LAYOUT, STAR), Failing, 200),
    ("bfs-chip", lambda: L._bfs_layout(FAIL["cz_error"], SUB, CHAIN, 4), Failing, 200),
    ("score-chip", lambda: L._score_subgraph(FAIL["coupling"], SUB, CHAIN, DEGREE), Failing, 200),
    ("sa-chip", lambda: L._sa_cost(LAYOUT, COST, FAIL["distance"], QLOG), Failing, 200),
    ("refine-chip", lambda: L._refine_layout(FAIL["distance"], LAYOUT, STAR), Failing, 200),
    ("generate-pair-chip", lambda: L.generate_layout("CZ Q0 Q1", FAIL["cz_error"]), Failing, 200),
    ("generate-chip", lambda: L.generate_layout(STAR_QCIS, FAIL["qubit_score"]), Failing, 200),
    ("generate-late-chip", lambda: L.generate_layout(STAR_QCIS, FAIL["distance"]), Failing, 100),
]


try:
    from velmora.qcompiler.mapping.chip import Chip
except ImportError:
    Chip = None
if Chip is not None:
    # The native chip: answered from its tables, with the GIL released.
    NATIVE = Chip.from_description(chips.grid_chip(3, 3))
    NATIVE_LAYOUT = {0: 0, 1: 1, 2: 4, 3: 3}
    WATCHED += [NATIVE, NATIVE_LAYOUT]
    CASES += [
        ("native-grow", lambda: L._grow_connected_subgraph(NATIVE, 4, 5, True), None, 200),
        ("native-path", lambda: L._find_best_path(NATIVE, 5), None, 200),
        ("native-score", lambda: L._score_subgraph(NATIVE, [0, 1, 4, 3], CHAIN, DEGREE),
         None, 200),
        ("native-refine", lambda: L._refine_layout(NATIVE, NATIVE_LAYOUT, STAR, SEED), None, 30),
        ("native-generate", lambda: L.generate_layout(STAR_QCIS, NATIVE, SEED), None, 30),
        ("native-chain", lambda: L.generate_layout(CHAIN_QCIS, NATIVE), None, 200),
        ("native-unknown-qubit", lambda: L._grow_connected_subgraph(NATIVE, 99, 3), KeyError,
         200),
        ("native-bad-layout", lambda: L._eval_layout(NATIVE, BAD_LAYOUT, STAR), KeyError, 200),
    ]


def run(call, expected):
    if expected is None:
        call()
        return
    try:
        call()
    except expected:
        return
    raise AssertionError(f"{expected.__name__} not raised")


def measure(call, expected, n, watched=WATCHED):
    """Over n calls: the reference-count changes of `watched`, the growth
    of allocated blocks and the growth of objects the collector tracks."""
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    singletons = [sys.getrefcount(o) for o in SINGLETONS]
    tracked = len(gc.get_objects())
    blocks = sys.getallocatedblocks()
    for _ in range(n):
        run(call, expected)
    gc.collect()
    grown = sys.getallocatedblocks() - blocks
    grown_tracked = len(gc.get_objects()) - tracked
    after = [sys.getrefcount(o) for o in watched]
    changed = {repr(o)[:60]: a - r for o, a, r in zip(watched, after, refs, strict=True) if a != r}
    for o, r in zip(SINGLETONS, singletons, strict=True):
        if abs(sys.getrefcount(o) - r) >= max(8, n // 3):
            changed[repr(o)] = sys.getrefcount(o) - r
    return changed, grown, grown_tracked


# Allocated blocks also move with the interpreter's caches (the method
# cache keeps attribute-name strings alive, a few hundred at most), so the
# block count has a floor; containers and other tracked objects have none.
BLOCKS_FLOOR = 64


def assert_no_leak(call, expected, n, watched=WATCHED, rounds=3):
    """Fails when every one of `rounds` rounds of n calls (after a warm-up)
    changed a reference count or grew by n/3 objects or more: a leak of one
    object per call grows by n in each round, while caches settle."""
    for _ in range(max(3, n // 5)):
        run(call, expected)
    results = [measure(call, expected, n, watched) for _ in range(rounds)]

    def clean(result):
        changed, grown, grown_tracked = result
        return (not changed and grown_tracked < max(1, n // 3)
                and grown < max(BLOCKS_FLOOR, n // 3))

    if any(clean(r) for r in results):
        return
    changed, grown, grown_tracked = results[-1]
    assert not changed, f"reference counts changed: {changed}"
    raise AssertionError(f"after each round of {n} calls: {[r[1] for r in results]} more blocks, "
                         f"{[r[2] for r in results]} more objects")


@pytest.mark.parametrize("call, expected, n", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_no_leak(call, expected, n):
    assert_no_leak(call, expected, n)


# Hand-offs to rebound functions: Python arguments are built for the callee
# and its results converted back; each is a place to lose a reference.
REBOUND = [
    ("_eval_layout", lambda: L._score_subgraph(GRID, SUB, CHAIN, DEGREE), 100),
    ("_bfs_layout", lambda: L._score_subgraph(GRID, SUB, CHAIN, DEGREE), 50),
    ("_find_best_path", lambda: L._chain_layout(GRID, CHAIN, 4), 50),
    ("_build_cost_matrix", lambda: L._refine_layout(GRID, LAYOUT, STAR, seed=SEED), 10),
    ("_sa_cost", lambda: L._refine_layout(GRID, LAYOUT, STAR, seed=SEED), 10),
    ("_extract_interactions", lambda: L.generate_layout("CZ Q0 Q1", GRID), 100),
    ("_chain_layout", lambda: L.generate_layout(CHAIN_QCIS, GRID), 30),
    ("_grow_connected_subgraph", lambda: L.generate_layout(STAR_QCIS, GRID, SEED), 10),
    ("_score_subgraph", lambda: L.generate_layout(STAR_QCIS, GRID, SEED), 10),
    ("_refine_layout", lambda: L.generate_layout(STAR_QCIS, GRID, SEED), 10),
]


@pytest.mark.parametrize("name, call, n", REBOUND, ids=[r[0] for r in REBOUND])
def test_no_leak_through_rebound_functions(rebind, name, call, n):
    rebind(name, getattr(reference, name))
    assert_no_leak(call, None, n)


@pytest.mark.parametrize("name, call, n", REBOUND, ids=[r[0] for r in REBOUND])
def test_no_leak_when_rebound_function_raises(rebind, name, call, n):
    def boom(*args, **kwargs):
        raise Failing(name)

    rebind(name, boom)
    assert_no_leak(call, Failing, max(n, 50))


# The measurement itself: a function leaking one reference of an argument,
# or one new object, per call must be caught.

_kept = []


def leak_reference(obj):
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(obj))


def leak_new_object():
    leak_reference(object())


def refine_star():
    return L._refine_layout(GRID, LAYOUT, STAR, seed=SEED)


def extract_star():
    return L._extract_interactions(STAR_QCIS)


LEAKS = [
    ("C reference to the chip", lambda: (extract_star(), leak_reference(GRID)), 100),
    ("C reference to a qubit", lambda: (extract_star(), leak_reference(QUBITS[3])), 100),
    ("C reference to None", lambda: (extract_star(), leak_reference(None)), 100),
    ("C new object", lambda: (extract_star(), leak_new_object()), 300),
    ("Python reference", lambda: (extract_star(), _kept.append(STAR)), 100),
    ("Python new container", lambda: (extract_star(), _kept.append({})), 100),
    ("slow, C reference to the seed", lambda: (refine_star(), leak_reference(SEED)), 10),
    ("slow, C reference to True", lambda: (refine_star(), leak_reference(True)), 10),
    ("slow, Python new container", lambda: (refine_star(), _kept.append([])), 10),
]


@pytest.mark.parametrize("call, n", [c[1:] for c in LEAKS], ids=[c[0] for c in LEAKS])
def test_measurement_catches_a_leak_of_one_per_call(call, n):
    try:
        with pytest.raises(AssertionError):
            assert_no_leak(call, None, n)
    finally:
        _kept.clear()
