"""Assignment and scoring: _eval_layout, _bfs_layout and _score_subgraph.

Worked values and error cases are checked against literal expectations;
the rest is compared with the plain-Python transcription (layout_devkit.reference)
call for call: results to the last bit, dict insertion order, exception type
and text, and the sequence of chip member calls a RecordingChip logs.
"""

import itertools
import math
import random
from collections import Counter

import pytest
from layout_devkit import chips
from layout_devkit import reference as ref
from layout_devkit.chips import PyChip, RecordingChip
from layout_devkit.compare import attempt, outcome, raised, settled
from test_generate import _Score, _Summed

from velmora.qcompiler.mapping import layout as mod

try:  # the host's wording of the empty-maximum error (it changed in 3.12)
    max(())
except ValueError as exc:
    EMPTY_MAX = str(exc)

INF = float("inf")
NAN = float("nan")


def pairs(*items):
    """Interaction counter from (a, b, count) triples, in the given order."""
    c = Counter()
    for a, b, cnt in items:
        c[frozenset((a, b))] += cnt
    return c


def degrees(inter):
    """log_degree as the driver builds it."""
    deg = Counter()
    for key, cnt in inter.items():
        qa, qb = key
        deg[qa] += cnt
        deg[qb] += cnt
    return deg


def calls(chip, name):
    return [entry[1:] for entry in chip.log if entry[0] == name]


def same_as_reference(name, base, *args):
    """Runs the module's and the reference's function on recording copies of
    `base`; asserts equal outcomes and call logs; returns the module's
    attempt (its result or its exception) and log."""
    mine, theirs = RecordingChip.wrap(base), RecordingChip.wrap(base)
    got = attempt(getattr(mod, name), mine, *args)
    assert settled(got) == settled(attempt(getattr(ref, name), theirs, *args))
    assert mine.log == theirs.log
    return got, mine.log


def placed_items(attempted):
    """The layout items of an attempt that returned (score, layout)."""
    (_, lay), exc = attempted
    assert exc is None
    return list(lay.items())


@pytest.fixture
def rebind():
    """Rebinds attributes of the module and of the reference for one test."""
    saved = []

    def set_(name, value, *targets):
        for target in targets or (mod, ref):
            saved.append((target, name, getattr(target, name)))
            setattr(target, name, value)

    yield set_
    for target, name, value in reversed(saved):
        setattr(target, name, value)


def line4():
    """0-1-2-3 with CZ errors 0.02, 0.0, 0.01."""
    return PyChip([0, 1, 2, 3], {(0, 1): 0.02, (1, 2): 0.0, (2, 3): 0.01},
                  scores={0: 0.5, 1: 0.9, 2: 0.7, 3: 0.6})


IDENTITY = {0: 0, 1: 1, 2: 2, 3: 3}


# ---------------------------------------------------------------------------
# _eval_layout


@pytest.mark.parametrize("inter, lay, expected, log", [
    (pairs((0, 1, 3)), IDENTITY, 100.0, [("coupling", 0, 1), ("cz_error", 0, 1)]),
    (pairs((1, 2, 1)), IDENTITY, 100.0, [("coupling", 1, 2), ("cz_error", 1, 2)]),
    (pairs((0, 3, 2)), IDENTITY, -0.8999999999999999,
     [("coupling", 0, 3), ("distance", 0, 3)]),
    (pairs((2, 3, 1)), IDENTITY, 50.0, [("coupling", 2, 3), ("cz_error", 2, 3)]),
    (pairs((2, 3, 1)), {2: 1, 3: 3}, -0.3, [("coupling", 1, 3), ("distance", 1, 3)]),
    (Counter(), IDENTITY, 0.0, []),
    ({}, {}, 0.0, []),
])
def test_eval_layout_worked_values(inter, lay, expected, log):
    chip = RecordingChip.wrap(line4())
    got = mod._eval_layout(chip, lay, inter)
    assert type(got) is float and got.hex() == expected.hex()
    assert chip.log == log
    same_as_reference("_eval_layout", line4(), lay, inter)


def test_eval_layout_sums_in_counter_order_to_the_last_bit():
    chip = line4()
    inter = pairs((0, 1, 1), (0, 3, 7), (1, 2, 3), (0, 2, 1), (2, 3, 5))
    expected = 0.0
    for key, cnt in inter.items():
        qa, qb = key
        if chip.coupling(qa, qb):
            expected += cnt / (chip.cz_error(qa, qb) + 0.01)
        else:
            expected -= (cnt * chip.distance(qa, qb)) * 0.15
    assert mod._eval_layout(chip, IDENTITY, inter).hex() == expected.hex()


def test_eval_layout_asks_the_chip_in_key_orientation_only():
    chip = RecordingChip([3, 5], {(3, 5): 0.02})
    mod._eval_layout(chip, {3: 5, 5: 3}, {(5, 3): 1, frozenset((3, 5)): 1})
    first, second = tuple(frozenset((3, 5)))
    lay = {3: 5, 5: 3}
    assert calls(chip, "coupling") == [(3, 5), (lay[first], lay[second])]


class ItemsOnly:
    """A counter stand-in that offers only items(), yielding given entries."""

    def __init__(self, entries):
        self.entries = entries

    def items(self):
        return iter(self.entries)


@pytest.mark.parametrize("inter, lay, exc, message, log", [
    (None, IDENTITY, AttributeError, "'NoneType' object has no attribute 'items'", []),
    ({frozenset((0, 1)): 1, frozenset({2}): 1}, IDENTITY, ValueError,
     "need more than 1 value to unpack", [("coupling", 0, 1), ("cz_error", 0, 1)]),
    ({(0, 1, 2): 1}, IDENTITY, ValueError, "too many values to unpack (expected 2)", []),
    (ItemsOnly([((0, 1), 1, 9)]), IDENTITY, ValueError,
     "too many values to unpack (expected 2)", []),
    (ItemsOnly([((0, 1),)]), IDENTITY, ValueError, "need more than 1 value to unpack", []),
    (pairs((0, 1, 1), (1, 5, 1)), {0: 0, 1: 1}, KeyError, "5",
     [("coupling", 0, 1), ("cz_error", 0, 1)]),
    (pairs((0, 3, 1), (4, 1, 1)), IDENTITY, KeyError, "4",
     [("coupling", 0, 3), ("distance", 0, 3)]),
])
def test_eval_layout_errors(inter, lay, exc, message, log):
    chip = RecordingChip.wrap(line4())
    with pytest.raises(exc) as info:
        mod._eval_layout(chip, lay, inter)
    assert str(info.value) == message
    assert chip.log == log
    same_as_reference("_eval_layout", line4(), lay, inter)


def test_eval_layout_zero_divisor_and_nan_pass_through():
    chip = PyChip([0, 1, 2], {(0, 1): -0.01, (1, 2): NAN})
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        mod._eval_layout(chip, {0: 0, 1: 1}, pairs((0, 1, 1)))
    assert math.isnan(mod._eval_layout(chip, {1: 1, 2: 2}, pairs((1, 2, 1))))
    same_as_reference("_eval_layout", chip, {0: 0, 1: 1}, pairs((0, 1, 1)))


def test_eval_layout_chip_errors_propagate_after_earlier_calls():
    chip = RecordingChip.wrap(line4())  # cz_error raises KeyError off couplers
    chip.coupling = lambda p, q: True
    with pytest.raises(KeyError):
        mod._eval_layout(chip, IDENTITY, pairs((0, 1, 1), (0, 3, 1)))
    assert chip.log == [("cz_error", 0, 1), ("cz_error", 0, 3)]


# ---------------------------------------------------------------------------
# _bfs_layout


@pytest.mark.parametrize("sub, inter, n", [
    ([0, 1, 2], Counter(), 0),
    ([], pairs((0, 1, 1)), 2),
    ([0, 1], Counter(), -3),
])
def test_bfs_layout_without_trials(sub, inter, n):
    chip = RecordingChip.wrap(line4())
    assert mod._bfs_layout(chip, sub, inter, n) == (-INF, None)
    assert chip.log == []


def test_bfs_layout_chain_on_a_path_keeps_the_centre_trial():
    a, b, c = 10, 20, 30
    chip = RecordingChip([a, b, c], {(a, b): 0.01, (b, c): 0.01},
                         scores={a: 1.0, b: 1.0, c: 1.0})
    total, lay = mod._bfs_layout(chip, [a, b, c], pairs((0, 1, 1), (1, 2, 1)), 3)
    assert list(lay.items()) == [(1, b), (0, a), (2, c)]
    assert total == 1 / 0.02 + 1 / 0.02 + 3.0 * 0.001
    same_as_reference("_bfs_layout", chip, [a, b, c], pairs((0, 1, 1), (1, 2, 1)), 3)


def test_bfs_layout_without_edges_fills_in_by_score():
    chip = PyChip([0, 1, 2, 3, 4], {(0, 1): 0.01, (1, 2): 0.01, (2, 3): 0.01, (3, 4): 0.01},
                  scores={0: 0.1, 1: 0.5, 2: 0.9, 3: 0.5, 4: 0.3})
    got, log = same_as_reference("_bfs_layout", chip, [4, 3, 2, 1, 0], Counter(), 4)
    items = placed_items(got)
    # seed_log 0 on 4 wins (every total is equal); 1, 2, 3 fill in by score,
    # the first of the equal 0.5 scores in set order (small ints: 1 before 3).
    assert items == [(0, 4), (1, 2), (2, 1), (3, 3)]
    assert not any(entry[0] == "neighbors" for entry in log)
    # 3 starting qubits x 5 places; each trial's fill-in scores the free qubits.
    assert len([e for e in log if e[0] == "qubit_score"]) == 15 * ((4 + 3 + 2) + 4)


@pytest.mark.parametrize("sub, inter, n, exc, message", [
    ([0, 0], Counter(), 2, ValueError, EMPTY_MAX),
    ([0, 1, 2], pairs((0, 5, 1)), 3, KeyError, "5"),
    ([0, 1, 2], {(7, 1): 1}, 3, KeyError, "7"),
    ([0, 1, 2], {frozenset({1}): 1}, 3, ValueError, "need more than 1 value to unpack"),
    ([0, 1, 2], None, 3, TypeError, "'NoneType' object is not iterable"),
    ([0, 1, 2], Counter(), 2.0, TypeError, "'float' object cannot be interpreted as an integer"),
    (None, Counter(), 2, TypeError, "'NoneType' object is not iterable"),
])
def test_bfs_layout_errors(sub, inter, n, exc, message):
    (_, err), _ = same_as_reference("_bfs_layout", line4(), sub, inter, n)
    assert type(err) is exc and str(err) == message


def test_bfs_layout_nan_scores_never_win():
    chip = PyChip([0, 1, 2], {(0, 1): 0.01, (1, 2): 0.01}, scores={0: NAN, 1: NAN, 2: NAN})
    assert mod._bfs_layout(chip, [0, 1, 2], pairs((0, 1, 1)), 3) == (-INF, None)
    # A NaN first key stays the fill-in's maximum; a NaN neighbour never wins.
    chip = PyChip([0, 1, 2, 3], {(0, 1): 0.01, (1, 2): 0.01, (0, 3): NAN},
                  scores={0: 1.0, 1: NAN, 2: 2.0, 3: 0.5})
    for inter, n in [(Counter(), 3), (pairs((0, 1, 1)), 4), (pairs((0, 1, 1), (1, 2, 1)), 4)]:
        same_as_reference("_bfs_layout", chip, [0, 1, 2, 3], inter, n)


def test_bfs_layout_equal_totals_keep_the_earliest_trial():
    chip = chips.ring_chip(6, tie_scores=True)
    base = PyChip(list(range(6)), {(i, (i + 1) % 6): 0.02 for i in range(6)},
                  scores={q: 1.0 for q in range(6)})
    for c in (chip, base):
        got, _ = same_as_reference("_bfs_layout", c, [2, 3, 4, 5], pairs((0, 1, 1)), 2)
    assert placed_items(got)[0] == (0, 2)


# ---------------------------------------------------------------------------
# _score_subgraph


def test_score_subgraph_empty_region():
    chip = RecordingChip.wrap(line4())
    got = mod._score_subgraph(chip, [], pairs((0, 1, 1)), Counter())
    assert got == (0.0, {}) and type(got[1]) is dict and chip.log == []


def test_score_subgraph_star_runs_no_bfs():
    chip = chips.grid_chip(3, 3)
    inter = pairs((0, 1, 1), (0, 2, 1), (0, 3, 1))
    got, log = same_as_reference("_score_subgraph", chip, [4, 1, 3, 5], inter, degrees(inter))
    assert placed_items(got)[0] == (0, 4)
    assert not any(entry[0] == "neighbors" for entry in log)


def test_score_subgraph_chain_runs_bfs():
    chip = chips.line_chip(5)
    inter = pairs((0, 1, 2), (1, 2, 1))
    _, log = same_as_reference("_score_subgraph", chip, [1, 2, 3], inter, degrees(inter))
    assert any(entry[0] == "neighbors" for entry in log)


def test_score_subgraph_single_qubit_bfs_wins_on_positive_score():
    chip = PyChip([7], {}, scores={7: 2.0})
    got, _ = same_as_reference("_score_subgraph", chip, [7], Counter(), {})
    (score, _), _ = got
    assert placed_items(got) == [(0, 7)] and score == 2.0 * 0.01 + (0.0 + 2.0 * 0.001)


@pytest.mark.parametrize("log_degree, order", [
    ({2: 5}, [2, 0, 1, 3]),
    (Counter({1: 2, 2: 2}), [1, 2, 0, 3]),
    ({0: -1}, [1, 2, 3, 0]),
])
def test_score_subgraph_degree_order(rebind, log_degree, order):
    seen = []

    def first_eval(chip, lay, inter):
        seen.append(list(lay.items()))
        return 0.0

    rebind("_eval_layout", first_eval, mod)
    inter = pairs((0, 1, 1), (0, 2, 1), (0, 3, 1), (1, 2, 1))  # no BFS for degree 3
    sub = [6, 5, 4, 3]
    mod._score_subgraph(chips.line_chip(8), sub, inter, log_degree)
    assert seen == [list(zip(order, sub, strict=True))]


def test_score_subgraph_reads_log_degree_by_get():
    asked = []

    class Weights:
        def get(self, q, default):
            asked.append((q, default))
            return {1: 3}.get(q, default)

    mod._score_subgraph(chips.line_chip(4), [0, 1, 2], Counter(), Weights())
    assert asked == [(0, 0), (1, 0), (2, 0)]


@pytest.mark.parametrize("offset, keeps_a", [(0.0, True), (1e-9, False)])
def test_score_subgraph_bfs_must_be_strictly_better(rebind, offset, keeps_a):
    chip = PyChip([0, 1, 2], {(0, 1): 0.01, (1, 2): 0.01}, scores={0: 0.0, 1: 0.0, 2: 0.0})
    inter = pairs((0, 1, 1), (1, 2, 1))
    # Every qubit scores 0: the degree order {1: 0, 0: 1, 2: 2} scores its
    # layout score alone.
    layout_a = {1: 0, 0: 1, 2: 2}
    best_a = ref._eval_layout(chip, layout_a, inter)
    other = {0: 2, 1: 1, 2: 0}
    handed = []

    def fake_bfs(chip_, sub, inter_, n):
        handed.append((chip_, sub, inter_, n))
        return (best_a + offset, other)

    rebind("_bfs_layout", fake_bfs, mod)
    sub = [0, 1, 2]
    score, lay = mod._score_subgraph(chip, sub, inter, degrees(inter))
    assert handed == [(chip, sub, inter, 3)] and handed[0][1] is sub and handed[0][2] is inter
    if keeps_a:
        assert score == best_a and list(lay.items()) == list(layout_a.items())
    else:
        assert score == best_a + offset and lay is other


def test_score_subgraph_none_bfs_layout_keeps_degree_order(rebind):
    rebind("_bfs_layout", lambda chip, sub, inter, n: (INF, None))
    inter = pairs((0, 1, 1))
    got, log = same_as_reference("_score_subgraph", chips.line_chip(3), [0, 1], inter,
                                 degrees(inter))
    assert placed_items(got) == [(0, 0), (1, 1)]
    assert [e for e in log if e[0] == "qubit_score"] == [("qubit_score", 0), ("qubit_score", 1)]


@pytest.mark.parametrize("sub, log_degree, exc", [
    (None, {}, TypeError),
    (5, {}, TypeError),
    ({0: 1}, {}, TypeError),
    ([0, 1], None, AttributeError),
])
def test_score_subgraph_argument_protocol_errors(sub, log_degree, exc):
    (_, err), _ = same_as_reference("_score_subgraph", line4(), sub, Counter(), log_degree)
    assert type(err) is exc


def test_score_subgraph_reads_region_by_len_index_and_slice():
    class Region:
        def __init__(self, items):
            self.items = items
            self.log = []

        def __len__(self):
            self.log.append("len")
            return len(self.items)

        def __getitem__(self, i):
            self.log.append(("getitem", i if isinstance(i, int) else (i.start, i.stop, i.step)))
            return self.items[i]

    inter = pairs((0, 1, 1), (0, 2, 1), (0, 3, 1))
    mine, theirs = Region([1, 2, 0, 3]), Region([1, 2, 0, 3])
    assert outcome(mod._score_subgraph, chips.grid_chip(2, 2), mine, inter, degrees(inter)) == \
        outcome(ref._score_subgraph, chips.grid_chip(2, 2), theirs, inter, degrees(inter))
    assert mine.log == theirs.log


def test_score_subgraph_key_error_comes_from_the_degree_order_layout():
    got, log = same_as_reference("_score_subgraph", line4(), [0, 1], pairs((0, 1, 1), (1, 4, 1)),
                                 {})
    assert settled(got) == raised(KeyError(4)) and log[-1] == ("cz_error", 0, 1)


# ---------------------------------------------------------------------------
# Hand-offs through the module namespace


def test_bfs_layout_calls_eval_layout_through_namespace(rebind):
    handed = []

    def fake_eval(chip, lay, inter):
        handed.append(lay)
        return len(handed) % 3  # an int score, added as the host adds it

    rebind("_eval_layout", fake_eval)
    inter = pairs((0, 1, 1), (1, 2, 1))
    chip = chips.line_chip(5)
    handed.clear()
    got, _ = same_as_reference("_bfs_layout", chip, [1, 2, 3, 4], inter, 3)
    handed.clear()
    total, lay = mod._bfs_layout(chip, [1, 2, 3, 4], inter, 3)
    assert len(handed) == 3 * 4
    assert any(lay is h for h in handed)


def test_score_subgraph_eval_rebound_may_change_the_layout(rebind):
    def mutating_eval(chip, lay, inter):
        lay[0], lay[1] = lay[1], lay[0]
        return 1.5

    rebind("_eval_layout", mutating_eval)
    inter = pairs((0, 1, 1))
    same_as_reference("_score_subgraph", chips.line_chip(4), [0, 1], inter, degrees(inter))
    same_as_reference("_bfs_layout", chips.line_chip(4), [0, 1, 2], inter, 2)


@pytest.mark.parametrize("value", [None, "x"])
def test_rebound_eval_non_number_fails_where_the_arithmetic_does(rebind, value):
    rebind("_eval_layout", lambda chip, lay, inter: value)
    inter = pairs((0, 1, 1))
    got, log = same_as_reference("_bfs_layout", chips.line_chip(3), [0, 1], inter, 2)
    assert type(got[1]) is TypeError
    # The trial's own qubit scores are asked before the addition fails.
    assert log[-2:] == [("qubit_score", 0), ("qubit_score", 1)]


_LINE = pairs((0, 1, 1), (1, 2, 1), (2, 3, 1))  # assigned by BFS too
_STAR4 = pairs((0, 1, 1), (0, 2, 1), (0, 3, 1))


# A rebound _eval_layout's or _bfs_layout's score that is no float is added
# to the qubit scores and compared as the host does it, each operation made
# once and in the transcription's order, and the sum is handed back as it
# came; one that cannot be added or compared raises the host's error.  The
# rebound _bfs_layout puts the logical qubits on the region reversed.
@pytest.mark.parametrize("inter, eval_score, bfs_score", [
    (_STAR4, lambda log: _Summed(1.5, log), None),
    (_LINE, lambda log: _Summed(1.5, log), lambda log: -1.0),
    (_LINE, lambda log: _Summed(-9.0, log), lambda log: 2.0),
    (_LINE, None, lambda log: _Summed(99.0, log)),
    (_LINE, None, lambda log: _Summed(-9.0, log)),
    (_LINE, lambda log: _Summed(1.5, log), lambda log: _Summed(len(log), log)),
    (_STAR4, lambda log: _Score(1.5, log), None),
    (_LINE, None, lambda log: 1j),
], ids=["eval", "eval beats bfs", "bfs beats eval", "bfs wins", "bfs loses", "both",
        "cannot add", "cannot compare"])
def test_score_subgraph_keeps_rebound_score_objects(inter, eval_score, bfs_score):
    def run(module):
        log = []
        chip = RecordingChip.wrap(line4())
        with pytest.MonkeyPatch.context() as patch:
            if eval_score:
                patch.setattr(module, "_eval_layout", lambda chip, lay, inter: eval_score(log))
            if bfs_score:
                patch.setattr(module, "_bfs_layout", lambda chip, sub, inter, n: (
                    bfs_score(log), {q: sub[n - 1 - q] for q in range(n)}))
            try:
                score, placed = module._score_subgraph(chip, [0, 1, 2, 3], inter, degrees(inter))
                got = (type(score), getattr(score, "value", score), list(placed.items()))
            except Exception as e:  # noqa: BLE001 - the exception is the outcome
                got = raised(e)
        return got, log, chip.log

    assert run(mod) == run(ref)


class _Added(_Summed):
    """A _Summed that a float also adds to from the right: `score + x` is an
    _Added too."""

    def __add__(self, other):
        self.log.append(("+", self.value, other))
        return _Added(self.value + other, self.log)


# The BFS trials add a rebound _eval_layout's score to the trial's qubit
# scores and compare each total with the best so far as the host does, and
# hand back the best total as it came.  A float compared with an object goes
# to the object's reflected comparison; a big int is converted as float
# addition converts it.  `i` counts the calls, one per trial.
@pytest.mark.parametrize("eval_score", [
    lambda i, log: _Added(i % 5, log),
    lambda i, log: _Added(i, log) if i > 2 else float(i),
    lambda i, log: _Added(5.0, log) if i == 1 else float(i),
    lambda i, log: 2 ** 53 + i,
    lambda i, log: 1j,
], ids=["objects", "floats then objects", "object then floats", "big ints", "cannot compare"])
def test_bfs_layout_keeps_rebound_score_objects(eval_score):
    def run(module):
        log, calls = [], itertools.count(1)
        chip = RecordingChip.wrap(line4())
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(module, "_eval_layout",
                          lambda chip, lay, inter: eval_score(next(calls), log))
            try:
                score, placed = module._bfs_layout(chip, [0, 1, 2, 3], _LINE, 4)
                got = (type(score), getattr(score, "value", score), list(placed.items()))
            except Exception as e:  # noqa: BLE001 - the exception is the outcome
                got = raised(e)
        return got, log, chip.log

    assert run(mod) == run(ref)


def test_generate_layout_hands_counter_log_degree_to_score_subgraph(rebind):
    handed = []

    def fake_score(chip, sub, inter, log_degree):
        handed.append((sub, inter, log_degree))
        return (float(len(handed)), {q: p for q, p in enumerate(sub)})

    rebind("_score_subgraph", fake_score, mod)
    rebind("_grow_connected_subgraph", ref._grow_connected_subgraph, mod)
    rebind("_refine_layout", lambda chip, lay, inter, seed=0: lay, mod)
    text = "CZ Q0 Q1\nCZ Q0 Q2\nCZ Q0 Q3\nCZ Q1 Q0\nM Q0 Q1 Q2 Q3"
    mod.generate_layout(text, chips.grid_chip(3, 3))
    log_degree = handed[0][2]
    assert type(log_degree) is Counter and log_degree == {0: 4, 1: 2, 2: 1, 3: 1}
    assert list(log_degree) == [0, 1, 2, 3]
    assert all(h[2] is log_degree and h[1] is handed[0][1] for h in handed)
    assert len(handed) == 2 * 9


# ---------------------------------------------------------------------------
# Differential runs against the reference


def random_counter(rng, n):
    """A counter over logical qubits 0 .. n-1: a chain, a ring or random pairs."""
    roll = rng.random()
    if roll < 0.35 and n >= 2:
        triples = [(i, i + 1, rng.randint(1, 3)) for i in range(n - 1)]
        if rng.random() < 0.4 and n >= 3:
            triples.append((n - 1, 0, rng.randint(1, 3)))
        rng.shuffle(triples)
    else:
        triples = []
        for _ in range(rng.randint(0, 2 * n)):
            if n >= 2:
                a, b = rng.sample(range(n), 2)
                triples.append((a, b, rng.randint(1, 4)))
    return pairs(*triples)


def random_case(rng):
    chip = chips.random_chip(rng)
    nodes = list(chip.ag.nodes())
    n = rng.randint(1, min(8, len(nodes)))
    sub = ref._grow_connected_subgraph(chip, rng.choice(nodes), n, stretched=rng.random() < 0.5)
    return chip, sub, random_counter(rng, len(sub))


@pytest.mark.parametrize("seed", range(8))
def test_differential_python_entries(seed):
    rng = random.Random(seed)
    for _ in range(25):
        chip, sub, inter = random_case(rng)
        n = len(sub)
        lay = dict(zip(rng.sample(range(n), n), sub, strict=False))
        same_as_reference("_eval_layout", chip, lay, inter)
        same_as_reference("_bfs_layout", chip, sub, inter, n)
        same_as_reference("_bfs_layout", chip, sub, inter, max(0, n - rng.randint(0, 2)))
        same_as_reference("_score_subgraph", chip, sub, inter, degrees(inter))


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("python_regions", [False, True])
def test_differential_generate_layout_native_path(rebind, seed, python_regions):
    # The refinement is left out (and, with python_regions, the chain search
    # too, while region growth comes from the reference and hands over
    # Python lists), so the comparison covers the driver's native hand-offs
    # to region scoring, BFS and evaluation.
    rebind("_refine_layout", lambda chip, lay, inter, seed=0: lay)
    if python_regions:
        rebind("_grow_connected_subgraph", ref._grow_connected_subgraph)
        rebind("_chain_layout", lambda chip, inter, n: (None, None))
    rng = random.Random(100 + seed + 10 * python_regions)
    for _ in range(6):
        chip = chips.random_chip(rng)
        text = chips.random_qcis(rng, min(8, len(list(chip.ag.nodes()))))
        mine, theirs = RecordingChip.wrap(chip), RecordingChip.wrap(chip)
        got = outcome(mod.generate_layout, text, mine)
        want = outcome(ref.generate_layout, text, theirs)
        assert got == want
        assert mine.log == theirs.log


def degree_two_qcis(rng, n):
    """A circuit on n qubits whose interaction graph has no qubit with more
    than two partners: paths and cycles over a random labelling (a part of
    one qubit stays isolated), 1 to 3 gates per link, gates shuffled."""
    perm = list(range(n))
    rng.shuffle(perm)
    links = []
    start = 0
    while start < n:
        part = perm[start:start + rng.randint(1, n - start)]
        start += len(part)
        ring = [(part[-1], part[0])] if len(part) >= 3 and rng.random() < 0.4 else []
        for link in list(zip(part, part[1:], strict=False)) + ring:
            links.extend([link] * rng.randint(1, 3))
    rng.shuffle(links)
    return chips._render(rng, n, links)


class Turning(list):
    """A region whose iteration starts one place later every time."""

    turns = 0

    def __iter__(self):
        Turning.turns += 1
        k = Turning.turns % len(self) if self else 0
        return iter(list.__getitem__(self, slice(k, None)) + list.__getitem__(self, slice(None, k)))


def grown_as(kind, grow_list=ref._grow_connected_subgraph):
    """_grow_connected_subgraph of the reference handing back its region as
    a list, or as a Turning list."""
    def grow(chip, seed, n, stretched=False):
        sub = grow_list(chip, seed, n, stretched=stretched)
        return Turning(sub) if kind == "turning" else sub
    return grow


@pytest.mark.parametrize("seed, regions", [(s, "native") for s in range(6)] +
                         [(s, kind) for s in range(2) for kind in ("list", "turning")])
def test_differential_native_chip_bfs_assignment(rebind, monkeypatch, seed, regions):
    # On the native chip type the growth and scoring loop runs without the
    # interpreter, and regions that share their qubit set share their BFS
    # trials; with regions grown in Python (lists, or sequences that iterate
    # differently every time) each region's trials run on the chip's tables
    # where they start from a qubit of the region's set.  Circuits whose
    # qubits have at most two partners have every region assigned by BFS
    # too; the refinement is left out on both sides, so the kept placement
    # itself is compared.
    from velmora.qcompiler.mapping import chip as chipmod

    def keep(chip, lay, inter, seed=0):
        return lay

    rebind("_refine_layout", keep)
    monkeypatch.setattr(ref, "_refine_layout", keep)
    if regions != "native":
        rebind("_grow_connected_subgraph", grown_as(regions))
        monkeypatch.setattr(ref, "_grow_connected_subgraph", grown_as(regions))
    rng = random.Random(700 + seed)
    sources = [chips.lattice_chip(rng=rng, **opts)
               for opts in ({}, {"relabel": True}, {"tie_scores": True}, {"int_scores": True})]
    sources += [chips.random_chip(rng) for _ in range(2)]
    if regions != "native":
        sources = sources[1:3] + sources[-1:]
    for source in sources:
        native = chipmod.Chip.from_description(source)
        size = len(list(native.ag.nodes()))
        for _ in range(2):
            text = degree_two_qcis(rng, rng.randint(1, min(17, size)))
            Turning.turns = 0
            got = outcome(mod.generate_layout, text, native)
            Turning.turns = 0
            assert got == outcome(ref.generate_layout, text, native)
    if regions != "native":
        return
    lattice = chipmod.bundled("lattice_66")
    for text in (chips.chain_qcis(13 + seed % 2, rng), chips.ring_qcis(13 + seed % 3)):
        Turning.turns = 0
        got = outcome(mod.generate_layout, text, lattice)
        Turning.turns = 0
        assert got == outcome(ref.generate_layout, text, lattice)
        assert got is not None and got[0] != "raised"



class Drifting(list):
    """A region each iteration of which yields one qubit more from `extra`,
    qubits outside the region's set."""

    def __init__(self, items, extra):
        super().__init__(items)
        self.extra, self.turns = list(extra), 0

    def __iter__(self):
        self.turns += 1
        return iter(list(list.__iter__(self)) + self.extra[:self.turns])


def drifting_growth(chip, seed, n, stretched=False, grow=ref._grow_connected_subgraph):
    """The reference's growth, handing back a Drifting region whose extra
    qubits are the rest of the chip, best score first."""
    sub = grow(chip, seed, n, stretched=stretched)
    rest = sorted((q for q in chip.ag.nodes() if q not in sub), key=chip.qubit_score, reverse=True)
    return Drifting(sub, rest)


@pytest.mark.parametrize("seed", range(3))
def test_differential_bfs_seeds_from_outside_the_region_set(rebind, seed):
    # Every round of BFS trials starts from the qubits the region yields at
    # that moment.  On the native chip the seeds of the region's set run on
    # its tables and the others on the chip's members, and the best trial
    # may come from either kind (here mostly an outside seed, after table
    # trials); on a Python chip the marks of used qubits grow with the
    # qubits the chip interns.  The chain search and the refinement are left
    # out, so that every circuit's regions are scored and the kept placement
    # is compared.
    from velmora.qcompiler.mapping import chip as chipmod

    rebind("_refine_layout", lambda chip, lay, inter, seed=0: lay)
    rebind("_chain_layout", lambda chip, inter, n: (None, None))
    rebind("_grow_connected_subgraph", drifting_growth)
    rng = random.Random(900 + seed)
    for _ in range(6):
        source = chips.lattice_chip(3, 4, rng=rng, tie_scores=rng.random() < 0.5)
        text = degree_two_qcis(rng, rng.randint(2, 8))
        mine, theirs = RecordingChip.wrap(source), RecordingChip.wrap(source)
        got = outcome(mod.generate_layout, text, mine)
        assert got == outcome(ref.generate_layout, text, theirs)
        assert mine.log == theirs.log
        native = chipmod.Chip.from_description(source)
        got = outcome(mod.generate_layout, text, native)
        assert got == outcome(ref.generate_layout, text, native)
        assert got is not None and got[0] != "raised"
