"""Injected faults: a chip whose members misbehave at their k-th call.

For each scenario (whole generate_layout runs down its strategies, and each
internal function called directly), a healthy run counts the calls of every
chip member.  Then, for each member in turn and each k from 1 to its count,
a fresh chip raises an exception of its own from that call, or from the
iteration of what that call returned.  The very exception object must reach
the caller unchanged, the arguments must be left as they were, no reference
may be lost or kept (chip, qubit objects, arguments, allocated blocks), and
the next call on a healthy chip must give the normal answer with the same
member calls.  The same for members returning values of the wrong type
(None, a string, a list of the wrong size): a clean exception or a normal
result, never SystemError or a crash.

The annealing makes some 6300 proposals, each with a few chip calls, so a
member's count there runs into the thousands; past EXHAUSTIVE_UP_TO calls
the sweep takes the first 200 calls, the last 10 and 40 evenly spread
between them.
VELMORA_FAULTS_EXHAUSTIVE=1 sweeps every k everywhere (slow: tens of
minutes).
"""

import collections
import copy
import gc
import os
import sys

import pytest
from layout_devkit import chips

from velmora.qcompiler.mapping import layout as L

EXHAUSTIVE = os.environ.get("VELMORA_FAULTS_EXHAUSTIVE") == "1"
EXHAUSTIVE_UP_TO = 400

MEMBERS = ("ag", "nodes", "edges", "neighbors", "qubit_score", "coupling", "cz_error",
           "distance", "readout_err", "single_err")
ITERABLES = ("nodes", "edges", "neighbors")


class Fault(Exception):
    """The exception a misbehaving member raises; compared by identity."""


def fault_ks(count):
    if EXHAUSTIVE or count <= EXHAUSTIVE_UP_TO:
        return list(range(1, count + 1))
    head = list(range(1, 201))
    tail = list(range(count - 9, count + 1))
    step = (count - 210) / 40
    middle = [201 + int(i * step) for i in range(40)]
    return sorted(set(head + middle + tail))


class _Graph:
    def __init__(self, chip):
        self._chip = chip

    def nodes(self):
        return self._chip._call("nodes", self._chip.base.ag.nodes)

    def edges(self):
        return self._chip._call("edges", self._chip.base.ag.edges)

    def neighbors(self, q):
        return self._chip._call("neighbors", lambda: self._chip.base.ag.neighbors(q))


class _Errors:
    def __init__(self, chip, name):
        self._chip = chip
        self._name = name

    def get(self, q, default):
        table = getattr(self._chip.base, self._name)
        return self._chip._call(self._name, lambda: table.get(q, default))


class FaultChip:
    """A chip description over `base` that counts its member calls; at the
    k-th call of `member` it does what `mode` says:

    raise  -- raise self.error
    iter   -- return an iterable that yields the first item, then raises
              self.error (for the graph's nodes, edges and neighbors)
    none / text / list -- return None, "x" or a list of three items
    """

    WRONG = {"none": None, "text": "x", "list": [1, 2, 3]}

    def __init__(self, base, member=None, k=0, mode="raise"):
        self.base = base
        self.member = member
        self.k = k
        self.mode = mode
        self.calls = collections.Counter()
        self.error = Fault(f"{member} call {k}")

    def _call(self, member, compute):
        self.calls[member] += 1
        if member != self.member or self.calls[member] != self.k:
            return compute()
        if self.mode == "raise":
            raise self.error
        if self.mode == "iter":
            return self._failing_iteration(compute())
        return copy.copy(self.WRONG[self.mode])

    def _failing_iteration(self, items):
        for item in items:
            yield item
            break
        raise self.error

    @property
    def ag(self):
        return self._call("ag", lambda: _Graph(self))

    @property
    def readout_err(self):
        return _Errors(self, "readout_err")

    @property
    def single_err(self):
        return _Errors(self, "single_err")

    def qubit_score(self, q):
        return self._call("qubit_score", lambda: self.base.qubit_score(q))

    def coupling(self, p, q):
        return self._call("coupling", lambda: self.base.coupling(p, q))

    def cz_error(self, p, q):
        return self._call("cz_error", lambda: self.base.cz_error(p, q))

    def distance(self, p, q):
        return self._call("distance", lambda: self.base.distance(p, q))


BASE = 10 ** 15


def big_labels(chip):
    nodes, couplers, scores, readout, single = chip._init_args
    m = {q: BASE + q for q in nodes}
    return chips.PyChip(
        [m[q] for q in nodes], {(m[a], m[b]): e for (a, b), e in couplers.items()},
        scores=None if scores is None else {m[q]: s for q, s in scores.items()},
        readout={m[q]: e for q, e in readout.items()},
        single={m[q]: e for q, e in single.items()})


CHIP = big_labels(chips.grid_chip(2, 3))          # 0 1 2 / 3 4 5
QUBITS = CHIP.ag.nodes()
PAIR_QCIS = "CZ Q0 Q1\nCZ Q1 Q0\nM Q0 Q1\n"
CHAIN_QCIS = chips.chain_qcis(4)
RING_QCIS = chips.ring_qcis(4)                    # degree 2, no ends: BFS path
STAR_QCIS = "CZ Q0 Q1\nCZ Q0 Q2\nCZ Q0 Q3\nCZ Q2 Q3\nCZ Q0 Q1\n"
CHAIN = L._extract_interactions(CHAIN_QCIS)[1]
RING = L._extract_interactions(RING_QCIS)[1]
STAR = L._extract_interactions(STAR_QCIS)[1]
SUB = [QUBITS[0], QUBITS[1], QUBITS[4], QUBITS[3]]
LAYOUT = {2: QUBITS[1], 0: QUBITS[0], 1: QUBITS[4], 3: QUBITS[3]}
DEGREE = collections.Counter({0: 4, 1: 2, 2: 2, 3: 2})
COST = {a: {b: float((a + b) % 3) for b in range(4)} for a in range(4)}
QLOG = (0, 1, 2, 3)
ARGS = [CHAIN, RING, STAR, SUB, LAYOUT, DEGREE, COST, QLOG]

SCENARIOS = {
    "generate-pair": lambda c: L.generate_layout(PAIR_QCIS, c),
    "generate-chain": lambda c: L.generate_layout(CHAIN_QCIS, c),
    "generate-ring": lambda c: L.generate_layout(RING_QCIS, c, 3),
    "generate-star": lambda c: L.generate_layout(STAR_QCIS, c, -5),
    "grow": lambda c: L._grow_connected_subgraph(c, QUBITS[1], 4, stretched=True),
    "path": lambda c: L._find_best_path(c, 4),
    "chain": lambda c: L._chain_layout(c, CHAIN, 4),
    "eval": lambda c: L._eval_layout(c, LAYOUT, STAR),
    "bfs": lambda c: L._bfs_layout(c, SUB, RING, 4),
    "score": lambda c: L._score_subgraph(c, SUB, RING, DEGREE),
    "sa-cost": lambda c: L._sa_cost(LAYOUT, COST, c, QLOG),
    "refine": lambda c: L._refine_layout(c, LAYOUT, STAR, seed=11),
}

try:
    from velmora.qcompiler.mapping.chip import Chip
except ImportError:
    Chip = None
if Chip is not None:
    # A native snapshot of the chip asks each member in turn.
    SCENARIOS["snapshot"] = lambda c: Chip.from_description(c).to_json()

_healthy = {}


def healthy(name):
    """The normal answer of a scenario and its member call counts."""
    if name not in _healthy:
        chip = FaultChip(CHIP)
        _healthy[name] = (SCENARIOS[name](chip), chip.calls)
    return _healthy[name]


def snapshot():
    # The arguments' contents by repr, which keeps no reference to them.
    return [repr(a) for a in ARGS], [sys.getrefcount(o) for o in ARGS + QUBITS]


def members_called(name):
    try:
        return [m for m in MEMBERS if healthy(name)[1][m]]
    except Exception:
        return list(MEMBERS)  # the test reports the failure of the healthy run


def sweep_cases(modes):
    cases = []
    for name in SCENARIOS:
        for member in members_called(name):
            for mode in modes:
                if mode == "iter" and member not in ITERABLES:
                    continue
                cases.append(pytest.param(name, member, mode, id=f"{name}-{member}-{mode}"))
    return cases


def check_next_call_is_normal(scenario, expected, expected_calls):
    chip = FaultChip(CHIP)
    assert scenario(chip) == expected
    assert chip.calls == expected_calls


def sweep(scenario, member, mode):
    """Runs `scenario` with `member` misbehaving at each k in turn and checks
    what must hold; raises AssertionError at the first violation."""
    healthy_chip = FaultChip(CHIP)
    expected = scenario(healthy_chip)
    calls = healthy_chip.calls
    ks = fault_ks(calls[member])
    # Warm-up, so that caches filled on first use do not count as growth.
    for k in ks[:3]:
        try:
            scenario(FaultChip(CHIP, member, k, mode))
        except Fault:
            pass
    gc.collect()
    before_args, before_refs = snapshot()
    tracked = len(gc.get_objects())
    blocks = sys.getallocatedblocks()
    for k in ks:
        chip = FaultChip(CHIP, member, k, mode)
        chip_refs = sys.getrefcount(chip)
        try:
            result = scenario(chip)
        except Fault as e:
            assert e is chip.error, f"another Fault than the one raised at call {k}"
            assert e.__context__ is None and e.__cause__ is None
        else:
            raise AssertionError(f"call {k} of {member} raised, but the call returned {result!r}")
        assert chip.calls[member] == k, "calls went on after the exception"
        chip.error.__traceback__ = None
        assert sys.getrefcount(chip) == chip_refs, f"chip reference kept at k={k}"
        if k in ks[:3]:
            check_next_call_is_normal(scenario, expected, calls)
    del chip
    gc.collect()
    grown = sys.getallocatedblocks() - blocks
    grown_tracked = len(gc.get_objects()) - tracked
    after_args, after_refs = snapshot()
    assert after_args == before_args, "arguments changed"
    assert after_refs == before_refs, "argument or qubit reference counts changed"
    # Containers and other tracked objects come back exactly (up to a few);
    # blocks also move with the interpreter's method cache, which keeps some
    # hundred attribute-name strings alive, hence the wider allowance.
    assert grown_tracked < max(3, len(ks) // 3), (
        f"{grown_tracked} objects more after {len(ks)} faults")
    assert grown < max(64, len(ks)), f"{grown} blocks more after {len(ks)} faults"
    check_next_call_is_normal(scenario, expected, calls)


@pytest.mark.parametrize("name, member, mode", sweep_cases(["raise", "iter"]))
def test_fault_at_every_call_propagates_unchanged(name, member, mode):
    sweep(SCENARIOS[name], member, mode)


# The sweep itself must catch what it is there to catch: a function that
# swallows the exception, replaces it, keeps a reference, or changes its
# arguments on the way out.

_kept = []


def swallows(c):
    try:
        return L._eval_layout(c, LAYOUT, STAR)
    except Fault:
        return 0.0


def replaces(c):
    try:
        return L._eval_layout(c, LAYOUT, STAR)
    except Fault as e:
        raise Fault("another") from e


def keeps_chip(c):
    _kept.append(c)
    return L._eval_layout(c, LAYOUT, STAR)


def changes_layout(c):
    try:
        return L._eval_layout(c, LAYOUT, STAR)
    finally:
        LAYOUT[100 + len(LAYOUT)] = QUBITS[5]


@pytest.mark.parametrize("faulty", [swallows, replaces, keeps_chip, changes_layout])
def test_sweep_catches_a_faulty_function(faulty):
    try:
        with pytest.raises(AssertionError):
            sweep(faulty, "cz_error", "raise")
    finally:
        _kept.clear()
        for key in [k for k in LAYOUT if k >= 100]:
            del LAYOUT[key]


@pytest.mark.parametrize("name, member, mode", sweep_cases(["none", "text", "list"]))
def test_wrong_return_type_is_refused_cleanly(name, member, mode):
    expected, calls = healthy(name)
    count = calls[member]
    before_args, before_refs = snapshot()
    for k in sorted({1, 2, 3, (count + 1) // 2, count}):
        chip = FaultChip(CHIP, member, k, mode)
        try:
            SCENARIOS[name](chip)
        except SystemError as e:
            raise AssertionError(f"SystemError for {member} returning "
                                 f"{FaultChip.WRONG[mode]!r} at call {k}: {e}") from e
        except (TypeError, ValueError, KeyError, AttributeError, IndexError):
            pass
    gc.collect()
    after_args, after_refs = snapshot()
    assert after_args == before_args
    assert after_refs == before_refs
    check_next_call_is_normal(SCENARIOS[name], expected, calls)


def test_fault_counts_cover_every_member():
    # The scenarios together reach every member, so no sweep is vacuous.
    reached = collections.Counter()
    for name in SCENARIOS:
        reached.update(healthy(name)[1])
    assert set(reached) == set(MEMBERS)
