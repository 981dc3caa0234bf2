"""The refinement: position-aware cost matrix, layout cost and the
simulated-annealing search, checked against worked values, against the
host's random stream and against the plain-Python transcription (results,
float bits, insertion order, exceptions and chip call logs)."""

import collections
import fractions
import random
import sys

import pytest
from layout_devkit import chips
from layout_devkit import reference as ref
from layout_devkit.compare import normalise, outcome

from velmora.qcompiler.mapping import layout


def pairs(*items):
    """Interaction counter from (a, b, count) triples, in the given order."""
    c = collections.Counter()
    for a, b, cnt in items:
        c[frozenset((a, b))] += cnt
    return c


@pytest.fixture
def rebind():
    """Rebinds attributes of modules for one test."""
    saved = []

    def set_(module, name, value):
        saved.append((module, name, getattr(module, name)))
        setattr(module, name, value)

    yield set_
    for module, name, value in reversed(saved):
        setattr(module, name, value)


class Untouchable:
    """An argument that must not be used at all."""

    def __getattr__(self, name):
        raise AssertionError("touched: " + name)


# ---------------------------------------------------------------------------
# Cost matrix


def test_cost_matrix_worked_example_and_its_cost():
    cost_m = layout._build_cost_matrix(None, pairs((0, 1, 3), (1, 2, 1)), 3)
    assert cost_m == {0: {0: 0.0, 1: 3.0, 2: 0.0},
                      1: {0: 3.0, 1: 0.0, 2: 0.25},
                      2: {0: 0.0, 1: 0.25, 2: 0.0}}
    assert [list(row) for row in cost_m.values()] == [[0, 1, 2]] * 3 and list(cost_m) == [0, 1, 2]
    assert all(type(w) is float for row in cost_m.values() for w in row.values())
    chip = chips.RecordingChip.wrap(chips.line_chip(6))
    # distance 1 between the qubits of 0 and 1, 3 between those of 1 and 2
    cost = layout._sa_cost({0: 0, 1: 1, 2: 4}, cost_m, chip, (0, 1, 2))
    assert cost == 0.5 and type(cost) is float
    assert chip.log == [("distance", 0, 1), ("distance", 1, 4)]


def test_pair_seen_first_weighs_more():
    cost_m = layout._build_cost_matrix(None, pairs((0, 2, 2), (0, 1, 2)), 3)
    assert cost_m[0][2] == cost_m[2][0] == 2.0
    assert cost_m[0][1] == cost_m[1][0] == 1.0


@pytest.mark.parametrize("n, expected", [
    (0, {}),
    (1, {0: {0: 0.0}}),
    (2, {0: {0: 0.0, 1: 0.0}, 1: {0: 0.0, 1: 0.0}}),
])
def test_empty_counter_gives_zeros_and_zero_cost(n, expected):
    cost_m = layout._build_cost_matrix(None, collections.Counter(), n)
    assert cost_m == expected
    chip = chips.RecordingChip.wrap(chips.line_chip(3))
    assert layout._sa_cost({q: q for q in range(n)}, cost_m, chip, tuple(range(n))) == 0.0
    assert chip.log == []


def _odd_counters():
    keyed = collections.Counter()
    keyed[(1, 0)] = 2
    keyed[(0, 1)] = 3      # the same unordered pair twice: both add up
    keyed[(2, 2)] = 1      # a diagonal entry, added twice
    keyed[(True, 2)] = 4   # True looks up as 1
    return [
        pairs((0, 1, 3), (1, 2, 1)),
        pairs((2, 0, 1), (1, 3, 5), (0, 1, 2), (3, 2, 7)),
        collections.Counter({frozenset((0, 1)): 0.1, frozenset((1, 2)): 0.7,
                             frozenset((0, 2)): 1e-300}),
        collections.Counter({frozenset((0, 1)): 2**60 + 1, frozenset((1, 2)): 3}),
        collections.Counter({frozenset((0, 1)): fractions.Fraction(1, 3),
                             frozenset((1, 2)): fractions.Fraction(2, 7)}),
        collections.Counter({frozenset((0, 1)): True, frozenset((1, 2)): 0}),
        collections.Counter({frozenset((0, 1)): -2, frozenset((1, 2)): 1}),
        collections.Counter({frozenset((0, 1)): float("nan")}),
        collections.Counter({(0, 1.0): 1, (1, 2): 2}),
        keyed,
    ]


@pytest.mark.parametrize("counter", _odd_counters())
def test_cost_matrix_matches_reference_to_the_bit(counter):
    mine = layout._build_cost_matrix(None, counter, 4)
    theirs = ref._build_cost_matrix(None, counter, 4)
    # every float bit, the entry types and the insertion order
    assert normalise(mine) == normalise(theirs)


class ItemsOnly(dict):
    """A mapping whose items() yields whatever it was given."""

    def __init__(self, items, values=(1,)):
        super().__init__()
        self._items = items
        self._values = values

    def items(self):
        return self._items

    def values(self):
        return self._values


@pytest.mark.parametrize("counter, n", [
    (pairs((0, 3, 1)), 3),                                   # qubit n
    (pairs((0, 1, 1), (-1, 2, 1)), 3),                       # negative qubit
    (collections.Counter({frozenset({1}): 2}), 3),           # a one-qubit key
    (collections.Counter({(0, 1, 2): 2}), 3),                # three qubits
    (ItemsOnly([((0, 1), 1, 5)]), 3),                        # item of three
    (ItemsOnly([((0, 1),)]), 3),                             # item of one
    (ItemsOnly([(5, 1)]), 3),                                # key not iterable
    (collections.Counter({frozenset((0, 1)): "x"}), 3),      # count not a number
    (pairs((0, 1, 1)), 2.0),                                 # n not an integer
    (collections.Counter({frozenset((0, 1)): 2**1100}), 3),  # total beyond a float
])
def test_cost_matrix_errors_match_reference(counter, n):
    mine = outcome(layout._build_cost_matrix, None, counter, n)
    theirs = outcome(ref._build_cost_matrix, None, counter, n)
    assert theirs[0] == "raised" and mine == theirs


# ---------------------------------------------------------------------------
# Layout cost


class OddChip(chips.RecordingChip):
    """Distances given by a table, for costs with unusual numbers."""

    def __init__(self, table):
        super().__init__([0, 1, 2, 3], {(0, 1): 0.01, (1, 2): 0.01, (2, 3): 0.01})
        self.table = table

    def distance(self, p, q):
        self.log.append(("distance", p, q))
        value = self.table[frozenset((p, q))]
        if isinstance(value, Exception):
            raise value
        return value


def _sa_cases():
    f = fractions.Fraction
    nan = float("nan")
    base = {0: {1: 2.0, 2: 0.5, 3: 0.0}, 1: {2: -1.0, 3: 1.5}, 2: {3: 3.0}}
    dist = {frozenset((a, b)): a + b for a in range(4) for b in range(4) if a != b}
    return [
        (base, dist, (0, 1, 2, 3), {0: 0, 1: 1, 2: 2, 3: 3}),
        (base, dist, [3, 1, 0, 2, 1], {0: 0, 1: 1, 2: 2, 3: 3}),        # repeats, any order
        (base, {**dist, frozenset((0, 1)): 0.5}, (0, 1, 2, 3), {0: 0, 1: 1, 2: 2, 3: 3}),
        (base, {**dist, frozenset((0, 2)): 2**60 + 1}, (0, 1, 2, 3), {0: 0, 1: 1, 2: 2, 3: 3}),
        (base, {**dist, frozenset((2, 3)): f(7, 3)}, (0, 1, 2, 3), {0: 0, 1: 1, 2: 2, 3: 3}),
        ({0: {1: 3, 2: nan}, 1: {2: 0}}, dist, (0, 1, 2), {0: 0, 1: 1, 2: 2}),  # NaN not skipped
        ({0: {1: f(1, 2)}}, dist, (0, 1), {0: 0, 1: 1}),
        ({0: {1: 2.0}}, dist, (0, 1), {0: 1, 1: 1}),                   # distance 0
        (base, dist, (0, 1, 2, 3), {0: 0, 1: 1, 3: 3}),                # KeyError from layout
        ({0: {1: 1.0}}, dist, (0, 1, 2), {0: 0, 1: 1, 2: 2}),          # KeyError from cost_m
        (base, {**dist, frozenset((1, 3)): RuntimeError("chip")}, (0, 1, 2, 3),
         {0: 0, 1: 1, 2: 2, 3: 3}),
        (base, {**dist, frozenset((0, 1)): None}, (0, 1, 2, 3), {0: 0, 1: 1, 2: 2, 3: 3}),
    ]


@pytest.mark.parametrize("cost_m, table, qubits_log, lay", _sa_cases())
def test_sa_cost_matches_reference(cost_m, table, qubits_log, lay):
    mine_chip, their_chip = OddChip(table), OddChip(table)
    mine = outcome(layout._sa_cost, lay, cost_m, mine_chip, qubits_log)
    theirs = outcome(ref._sa_cost, lay, cost_m, their_chip, qubits_log)
    assert mine == theirs
    assert mine_chip.log == their_chip.log


# ---------------------------------------------------------------------------
# Refinement: small layouts and argument errors


@pytest.mark.parametrize("lay", [{}, {0: 7}, {"anything": 3}])
def test_fewer_than_two_qubits_copy_the_layout_and_touch_nothing(lay):
    result = layout._refine_layout(Untouchable(), lay, Untouchable(), Untouchable())
    assert result == lay and result is not lay and type(result) is dict


class Keys(dict):
    """A mapping whose keys() answers differently from its items."""

    def keys(self):
        return [1, 0]


@pytest.mark.parametrize("lay", [
    [0, 1],                      # no keys()
    {0: 0, "a": 1},              # keys that do not compare
    {0: 0, 5: 1},                # keys other than 0 .. n-1
    {1: 1, 2: 2, 3: 3},
    {0.0: 0, 1.0: 1, 2: 2},      # equal to 0 .. n-1 as dict keys
    Keys({0: 0, 1: 1}),
])
def test_refine_argument_errors_and_odd_keys_match_reference(lay):
    chip = chips.line_chip(4)
    counter = pairs((0, 1, 2), (1, 2, 1))
    a, b = chips.RecordingChip.wrap(chip), chips.RecordingChip.wrap(chip)
    mine = outcome(layout._refine_layout, a, lay, counter, 3)
    theirs = outcome(ref._refine_layout, b, lay, counter, 3)
    assert mine == theirs
    assert a.log == b.log


def test_counter_errors_come_before_any_chip_use():
    chip = chips.RecordingChip.wrap(chips.line_chip(4))
    with pytest.raises(KeyError) as err:
        layout._refine_layout(chip, {0: 0, 1: 1}, pairs((0, 2, 1)))
    assert err.value.args == (2,) and chip.log == []


class FlatChip(chips.RecordingChip):
    """Every distance is 2, whatever the qubits."""

    def distance(self, p, q):
        self.log.append(("distance", p, q))
        return 2


def test_unhashable_physical_qubits_fail_where_the_reverse_map_is_built():
    chip = FlatChip([0, 1], {(0, 1): 0.01})
    lay = {0: [0], 1: [1]}
    mine = outcome(layout._refine_layout, chip, lay, pairs((0, 1, 1)))
    theirs = outcome(ref._refine_layout, FlatChip([0, 1], {(0, 1): 0.01}), lay, pairs((0, 1, 1)))
    assert mine == theirs and mine[:2] == ("raised", TypeError)
    assert chip.log == [("distance", [0], [1])]


def test_seed_errors_come_after_the_starting_cost():
    chip = chips.RecordingChip.wrap(chips.line_chip(4))
    mine = outcome(layout._refine_layout, chip, {0: 0, 1: 2}, pairs((0, 1, 1)), seed=[1])
    theirs = outcome(ref._refine_layout, chips.RecordingChip.wrap(chip), {0: 0, 1: 2},
                     pairs((0, 1, 1)), seed=[1])
    assert mine == theirs and mine[:2] == ("raised", TypeError)
    assert chip.log == [("distance", 0, 2)]


# ---------------------------------------------------------------------------
# The random stream


class HubChip:
    """Logical qubits on hubs whose neighbours are all free leaves: no move is
    ever made, and each proposal shows the logical qubit drawn (by the hub it
    asks about) and draws a neighbour among `leaves[i]` leaves."""

    def __init__(self, leaves):
        self.log = []
        self._nbrs = {("hub", i): [("leaf", i, j) for j in range(k)] for i, k in enumerate(leaves)}
        self.ag = self

    def neighbors(self, q):
        self.log.append(q)
        return self._nbrs[q]

    def distance(self, p, q):
        raise AssertionError("no pair interacts")


def expected_hub_log(leaves, seed):
    """The hubs asked about, drawn with the host's own generator."""
    rng = random.Random(seed)
    qubits_log = tuple(range(len(leaves)))
    asked = []
    for _ in range(6300):
        q = rng.choice(qubits_log)
        asked.append(("hub", q))
        if leaves[q]:
            rng.choice(list(range(leaves[q])))
    return asked


SEEDS = [0, 1, 5, -5, 12345, 2**31 - 1, 2**32, 2**32 + 1, -2**64 + 3, 2**100, 2**1000 + 7,
         3.5, "text", b"bytes"]


@pytest.mark.parametrize("leaves", [
    (1, 2, 3, 5, 64, 65, 1000, 0),
    (1, 1),
    (2, 0, 3),
    tuple(range(65)),
    (7,) * 64,
])
@pytest.mark.parametrize("seed", SEEDS)
def test_draws_follow_the_host_generator(leaves, seed):
    chip = HubChip(leaves)
    lay = {i: ("hub", i) for i in range(len(leaves))}
    result = layout._refine_layout(chip, lay, collections.Counter(), seed)
    assert result == lay
    assert chip.log == expected_hub_log(leaves, seed)


@pytest.mark.parametrize("seed", [0, 3, -5, 2**100, 987654321])
def test_acceptance_draws_follow_the_reference(seed):
    # Every pair of a ring is occupied and the counter is empty: every proposal
    # moves, every move costs 0 and draws its acceptance number.
    chip = chips.ring_chip(5)
    lay = {0: 3, 1: 0, 2: 4, 3: 1, 4: 2}
    a, b = chips.RecordingChip.wrap(chip), chips.RecordingChip.wrap(chip)
    mine = layout._refine_layout(a, lay, collections.Counter(), seed)
    theirs = ref._refine_layout(b, lay, collections.Counter(), seed)
    assert list(mine.items()) == list(theirs.items()) == list(lay.items())
    assert a.log == b.log


def test_seed_and_its_negation_give_the_same_refinement():
    chip = chips.grid_chip(2, 3, random.Random(4))
    lay = {0: 0, 1: 5, 2: 1, 3: 4, 4: 2}
    counter = pairs((0, 1, 3), (1, 2, 2), (2, 3, 1), (3, 4, 2), (0, 4, 1), (1, 3, 1))
    five = layout._refine_layout(chip, lay, counter, 5)
    assert five == layout._refine_layout(chip, lay, counter, -5)
    assert five == ref._refine_layout(chip, lay, counter, 5)
    assert five != lay  # the search did move something


def test_seed_none_is_accepted():
    chip = chips.grid_chip(2, 3)
    lay = {0: 0, 1: 5, 2: 2}
    result = layout._refine_layout(chip, lay, pairs((0, 1, 1), (1, 2, 1)), None)
    assert list(result) == [0, 1, 2] and sorted(result.values()) == [0, 2, 5]


def test_standard_generator_is_drawn_natively():
    called = []

    def profile(frame, event, arg):
        drawing = ("choice", "random", "_randbelow_with_getrandbits")
        if event == "call" and frame.f_code.co_name in drawing:
            called.append(frame.f_code.co_name)

    chip = chips.ring_chip(4)
    sys.setprofile(profile)
    try:
        layout._refine_layout(chip, {0: 0, 1: 1, 2: 2, 3: 3}, pairs((0, 2, 1)), 1)
    finally:
        sys.setprofile(None)
    assert called == []


def test_replaced_generator_class_is_called(rebind):
    draws = collections.Counter()

    class Counting(random.Random):
        def choice(self, seq):
            draws["choice"] += 1
            return super().choice(seq)

        def random(self):
            draws["random"] += 1
            return super().random()

    chip = chips.grid_chip(2, 3, random.Random(2))
    rebind(random, "Random", Counting)
    lay = {0: 4, 1: 0, 2: 5, 3: 1}
    counter = pairs((0, 1, 2), (2, 3, 1), (0, 3, 1))
    a, b = chips.RecordingChip.wrap(chip), chips.RecordingChip.wrap(chip)
    mine = layout._refine_layout(a, lay, counter, 11)
    mine_draws = dict(draws)
    theirs = ref._refine_layout(b, lay, counter, 11)
    assert list(mine.items()) == list(theirs.items()) and a.log == b.log
    assert mine_draws["choice"] > 6300 and mine_draws["random"] > 0
    assert dict(draws) == {k: 2 * v for k, v in mine_draws.items()}


def test_patched_generator_method_is_called(rebind):
    # A generator that always draws the first item and accepts nothing uphill.
    rebind(random.Random, "choice", lambda self, seq: seq[0])
    rebind(random.Random, "random", lambda self: 0.999)
    chip = chips.line_chip(4)
    lay = {0: 1, 1: 0, 2: 3, 3: 2}
    counter = pairs((0, 1, 1), (2, 3, 1), (1, 2, 5))
    a, b = chips.RecordingChip.wrap(chip), chips.RecordingChip.wrap(chip)
    mine = layout._refine_layout(a, lay, counter, 0)
    theirs = ref._refine_layout(b, lay, counter, 0)
    assert list(mine.items()) == list(theirs.items()) and a.log == b.log
    # logical qubit 0 is always drawn, and moves between physical qubits 0 and 1
    assert {entry[1] for entry in a.log if entry[0] == "neighbors"} == {0, 1}


# ---------------------------------------------------------------------------
# Hand-offs through the namespace


def recorder(module, name, rebind, calls):
    """Rebinds module.name to a wrapper of the reference function that records
    a snapshot of every call."""
    original = getattr(ref, name)

    def wrapper(*args):
        calls.append(tuple(dict(a) if type(a) is dict else a for a in args))
        return original(*args)

    rebind(module, name, wrapper)


def test_rebound_cost_functions_see_the_reference_calls(rebind):
    chip = chips.grid_chip(2, 3, random.Random(9))
    lay = {2: 4, 0: 0, 1: 5, 3: 1}
    counter = pairs((0, 1, 2), (1, 2, 1), (2, 3, 3), (0, 3, 1))
    mine_calls, their_calls = [], []
    for module, calls in ((layout, mine_calls), (ref, their_calls)):
        recorder(module, "_build_cost_matrix", rebind, calls)
        recorder(module, "_sa_cost", rebind, calls)
    a, b = chips.RecordingChip.wrap(chip), chips.RecordingChip.wrap(chip)
    mine = layout._refine_layout(a, lay, counter, seed=4)
    theirs = ref._refine_layout(b, lay, counter, seed=4)
    assert list(mine.items()) == list(theirs.items()) and a.log == b.log
    assert mine_calls[0] == (a, counter, 4)
    assert len(mine_calls) > 2
    assert mine_calls[1:] == [(c[0], c[1], a, c[3]) for c in their_calls[1:]]


class Matrix:
    """A cost matrix object read by subscription, with integer weights."""

    def __init__(self, rows):
        self.rows = rows
        self.reads = 0

    def __getitem__(self, qa):
        self.reads += 1
        return self.rows[qa]


def test_rebound_matrix_is_read_by_subscription(rebind):
    rows = {0: {1: 3, 2: 0, 3: 1}, 1: {2: 2, 3: 0}, 2: {3: 5}, 3: {}}
    chip = chips.grid_chip(2, 3, random.Random(3))
    lay = {0: 0, 1: 5, 2: 1, 3: 3}
    results = []
    for module in (layout, ref):
        matrix = Matrix(rows)
        rebind(module, "_build_cost_matrix", lambda chip_, inter, n, m=matrix: m)
        rec = chips.RecordingChip.wrap(chip)
        results.append((list(module._refine_layout(rec, lay, Untouchable(), 2).items()),
                        rec.log, matrix.reads))
    assert results[0] == results[1]


def test_rebound_costs_of_other_types(rebind):
    # Integer costs: deltas are ints, exp() gets -delta / t as a float.
    def int_cost(lay, cost_m, chip, qubits_log):
        return sum(abs(lay[q] - q) for q in qubits_log)

    chip = chips.ring_chip(5)
    lay = {0: 2, 1: 4, 2: 0, 3: 1, 4: 3}
    results = []
    for module in (layout, ref):
        rebind(module, "_sa_cost", int_cost)
        rec = chips.RecordingChip.wrap(chip)
        refined = module._refine_layout(rec, lay, pairs((0, 1, 1)), 8)
        results.append((list(refined.items()), rec.log))
    assert results[0] == results[1] and results[0][0] != list(lay.items())


# ---------------------------------------------------------------------------
# A cost function rebound while the refinement runs


def _int_cost(lay, cost_m, chip, qubits_log):
    return sum(abs(lay[q] - q) for q in qubits_log)


def _raising_cost(*args):
    raise RuntimeError("rebound cost")


# "same" is the transcription's own function: the search must go on exactly
# as before; the others change it from the next move on.
REBOUND_COSTS = {"same": ref._sa_cost, "other": _int_cost, "raising": _raising_cost}


class RebindingChip(chips.RecordingChip):
    """Rebinds `module._sa_cost` to `replacement` in its k-th distance call."""

    def distance(self, p, q):
        self.calls += 1
        if self.calls == self.k:
            self.rebind(self.module, "_sa_cost", self.replacement)
        return super().distance(p, q)


@pytest.mark.parametrize("entry", ["refine", "generate"])
@pytest.mark.parametrize("k", [1, 150])  # early on, after some moves
@pytest.mark.parametrize("cost", sorted(REBOUND_COSTS))
def test_cost_rebound_by_a_chip_member_is_used_from_the_next_move(rebind, entry, k, cost):
    chip = chips.grid_chip(2, 3, random.Random(5))
    counter = pairs((0, 1, 2), (1, 2, 1), (2, 3, 3), (0, 3, 1))
    text = "CZ Q0 Q1\nCZ Q1 Q2\nCZ Q2 Q0\nCZ Q2 Q3\nCZ Q3 Q4\n"
    seen = []
    for module in (layout, ref):
        rec = RebindingChip.wrap(chip)
        rec.calls, rec.k, rec.module, rec.replacement, rec.rebind = (
            0, k, module, REBOUND_COSTS[cost], rebind)
        if entry == "refine":
            got = outcome(module._refine_layout, rec, {0: 4, 1: 0, 2: 5, 3: 1}, counter, 7)
        else:
            got = outcome(module.generate_layout, text, rec, 7)
        seen.append((repr(got), rec.log, rec.calls >= k))
    assert seen[0] == seen[1] and seen[0][2]
    assert (cost == "raising") == (got[0] == "raised")


def test_cost_rebound_by_the_generator_on_a_native_chip(rebind):
    # The generator's own methods are the only Python code that a search on
    # a native chip runs.
    py_chip = chips.grid_chip(2, 3, random.Random(5))
    lay = {0: 4, 1: 0, 2: 5, 3: 1}
    counter = pairs((0, 1, 2), (1, 2, 1), (2, 3, 3), (0, 3, 1))
    results = []
    for module, chip in ((layout, _native_twin(py_chip)), (ref, py_chip)):
        draws = []

        class Rebinding(random.Random):
            def random(self, module=module, draws=draws):
                draws.append(None)
                if len(draws) == 20:
                    rebind(module, "_sa_cost", _int_cost)
                return super().random()

        rebind(random, "Random", Rebinding)
        results.append((list(module._refine_layout(chip, lay, counter, 7).items()), len(draws)))
    assert results[0] == results[1] and results[0][1] > 20


def test_generator_handing_back_a_qubit_off_a_native_chip(rebind):
    # A proposal onto a qubit that is no one's moves nothing, on the tables too.
    choice = random.Random.choice
    rebind(random.Random, "choice",
           lambda self, seq: 99 if type(seq) is list and self.random() < 0.3 else choice(self, seq))
    py_chip = chips.grid_chip(2, 3, random.Random(5))
    lay = {0: 4, 1: 0, 2: 5, 3: 1}
    counter = pairs((0, 1, 2), (1, 2, 1), (2, 3, 3), (0, 3, 1))
    mine = layout._refine_layout(_native_twin(py_chip), lay, counter, 7)
    assert list(mine.items()) == list(ref._refine_layout(py_chip, lay, counter, 7).items())


# ---------------------------------------------------------------------------
# Differential runs against the transcription


def random_case(rng):
    chip = chips.random_chip(rng)
    nodes = chip.ag.nodes()
    n = rng.randint(2, min(7, len(nodes)))
    lay = dict(zip(rng.sample(range(n), n), rng.sample(nodes, n), strict=True))
    counter = collections.Counter()
    for _ in range(rng.randint(0, 3 * n)):
        a, b = rng.sample(range(n), 2)
        counter[frozenset((a, b))] += rng.choice([1, 1, 2, 3, 0.5])
    seed = rng.choice([0, 1, -5, 2**100, rng.randrange(10**9)])
    return chip, lay, counter, seed


@pytest.mark.parametrize("case", range(10))
def test_refine_matches_reference(case):
    chip, lay, counter, seed = random_case(random.Random(1000 + case))
    a, b = chips.RecordingChip.wrap(chip), chips.RecordingChip.wrap(chip)
    mine = layout._refine_layout(a, lay, counter, seed)
    theirs = ref._refine_layout(b, lay, counter, seed)
    assert list(mine.items()) == list(theirs.items())
    assert a.log == b.log


@pytest.mark.parametrize("stages", [
    # the stages before the refinement run as the transcription's: the driver
    # hands a Python layout and its native pairs to the refinement
    ("_chain_layout", "_grow_connected_subgraph", "_score_subgraph"),
    (),  # every stage native: the refinement gets a native layout
])
def test_refine_from_the_driver_matches_reference(rebind, stages):
    for name in stages:
        rebind(layout, name, getattr(ref, name))
    readers = {module: module._extract_interactions for module in (layout, ref)}
    rng = random.Random(77)
    for case in range(6):
        chip = chips.lattice_chip(3, 4, rng)
        n = rng.randint(4, 6)
        text = chips.dense_qcis(rng, n, 12)
        for module, reader in readers.items():
            rebind(module, "_extract_interactions", reader)
        if case % 2:
            # fractional counts from a rebound reader
            counter = collections.Counter()
            for _ in range(10):
                counter[frozenset(rng.sample(range(n), 2))] += rng.choice([0.5, 1, 2.25])
            for module in readers:
                rebind(module, "_extract_interactions", lambda qcis, n=n, c=counter: (n, c))
        a, b = chips.RecordingChip.wrap(chip), chips.RecordingChip.wrap(chip)
        seed = rng.randrange(100)
        try:
            mine = layout.generate_layout(text, a, seed)
        except NotImplementedError as exc:
            pytest.skip(str(exc))
        theirs = ref.generate_layout(text, b, seed)
        assert list(mine.items()) == list(theirs.items())
        assert a.log == b.log


@pytest.mark.parametrize("case", range(4))
def test_refine_on_a_native_chip_matches_reference(case):
    # A native chip answers from its tables; the refinement keeps the
    # distances it has asked for, which must not change the result.
    chip_module = pytest.importorskip("velmora.qcompiler.mapping.chip")
    py_chip, lay, counter, seed = random_case(random.Random(2000 + case))
    if any(q < 0 for q in py_chip.ag.nodes()):
        pytest.skip("native chips hold non-negative qubits only")
    native = chip_module.Chip.from_description(py_chip)
    mine = layout._refine_layout(native, lay, counter, seed)
    theirs = ref._refine_layout(py_chip, lay, counter, seed)
    assert list(mine.items()) == list(theirs.items())


def test_rebound_refinement_gets_the_seed_by_keyword_and_its_result_is_returned(rebind):
    for name in ("_chain_layout", "_grow_connected_subgraph", "_score_subgraph"):
        rebind(layout, name, getattr(ref, name))
    calls = {layout: [], ref: []}
    result = object()
    for module in (layout, ref):
        rebind(module, "_refine_layout",
               lambda *args, seen=calls[module], **kwargs: seen.append((args, kwargs)) or result)
    chip = chips.grid_chip(2, 3, random.Random(6))
    text = "CZ Q0 Q1\nCZ Q0 Q2\nCZ Q0 Q3\n"
    seed = 2**70
    try:
        mine = layout.generate_layout(text, chip, seed)
    except NotImplementedError as exc:
        pytest.skip(str(exc))
    assert mine is result and ref.generate_layout(text, chip, seed) is result
    (args, kwargs), = calls[layout]
    (their_args, _), = calls[ref]
    assert args[0] is chip and kwargs == {"seed": seed} and kwargs["seed"] is seed
    assert args[2] == collections.Counter({frozenset((0, q)): 1 for q in (1, 2, 3)})
    assert list(args[1].items()) == list(their_args[1].items())


# ---------------------------------------------------------------------------
# Seeding the generator, and the native chip's incremental cost


NATIVE_SEEDS = [0, 1, -1, 5, -5, 2**32 - 1, 2**32, 2**32 + 1, -(2**64 + 3), 2**100 + 7,
                True, False]


@pytest.mark.parametrize("seed", NATIVE_SEEDS)
def test_int_and_bool_seeds_give_the_host_stream(seed):
    leaves = (1, 2, 3, 5, 64, 65, 0)
    chip = HubChip(leaves)
    lay = {i: ("hub", i) for i in range(len(leaves))}
    layout._refine_layout(chip, lay, collections.Counter(), seed)
    assert chip.log == expected_hub_log(leaves, seed)


def _native_twin(py_chip):
    chip_module = pytest.importorskip("velmora.qcompiler.mapping.chip")
    return chip_module.Chip.from_description(py_chip)


def _counter_for(rng, n, pairs_, counts):
    counter = collections.Counter()
    for _ in range(pairs_):
        counter[frozenset(rng.sample(range(n), 2))] += rng.choice(counts)
    return counter


@pytest.mark.parametrize("seed", NATIVE_SEEDS)
def test_native_chip_refinement_matches_reference_for_seeds(seed):
    rng = random.Random(31)
    py_chip = chips.lattice_chip(4, 6, rng)
    n = 14
    lay = dict(zip(range(n), rng.sample(py_chip.ag.nodes(), n), strict=True))
    counter = _counter_for(rng, n, 20, [1, 2, 3, 0.5])
    mine = layout._refine_layout(_native_twin(py_chip), lay, counter, seed)
    theirs = ref._refine_layout(py_chip, lay, counter, seed)
    assert list(mine.items()) == list(theirs.items())


def _two_components():
    # a 3x4 grid and a separate ring of 5: distances of inf between them
    nodes = list(range(17))
    edges = [(r * 4 + c, r * 4 + c + 1) for r in range(3) for c in range(3)]
    edges += [(r * 4 + c, r * 4 + c + 4) for r in range(2) for c in range(4)]
    edges += [(12 + i, 12 + (i + 1) % 5) for i in range(5)]
    rng = random.Random(8)
    return chips.PyChip(nodes, {e: rng.uniform(0.001, 0.05) for e in edges})


@pytest.mark.parametrize("case", range(8))
def test_incremental_cost_on_native_chip_matches_reference(case):
    # Larger layouts, with counts that give weights of many bit patterns, a
    # chip with unreachable qubits (infinite distances, NaN deltas), NaN
    # weights, and layouts that leave free qubits and isolated logical ones.
    rng = random.Random(500 + case)
    if case % 4 == 3:
        py_chip = _two_components()
    else:
        py_chip = chips.lattice_chip(6, 11, rng) if case % 2 else chips.grid_chip(5, 6, rng)
    nodes = py_chip.ag.nodes()
    n = rng.randint(8, min(40, len(nodes)))
    lay = dict(zip(rng.sample(range(n), n), rng.sample(nodes, n), strict=True))
    counts = [1, 2, 3, 0.1, 0.7, 1e-9, 5.25]
    if case == 6:
        counts.append(float("nan"))
    counter = _counter_for(rng, n, rng.randint(n // 2, 3 * n), counts)
    seed = rng.choice([0, 7, -3, 2**70 + 1])
    mine = layout._refine_layout(_native_twin(py_chip), lay, counter, seed)
    theirs = ref._refine_layout(py_chip, lay, counter, seed)
    assert list(mine.items()) == list(theirs.items())


@pytest.mark.parametrize("seed", [5, 2**40, True])
def test_native_chip_generate_layout_matches_reference(seed):
    rng = random.Random(12)
    py_chip = chips.lattice_chip(6, 11, rng)
    native = _native_twin(py_chip)
    for n in (10, 20):
        text = chips.sparse_qcis(rng, n, 3 * n)
        mine = layout.generate_layout(text, native, seed)
        theirs = ref.generate_layout(text, py_chip, seed)
        assert list(mine.items()) == list(theirs.items())


class OddInt(int):
    """An int subclass whose own __abs__ the generator never uses."""

    def __abs__(self):
        raise AssertionError("abs of the seed")


def _counting(rebind, owner, name, calls):
    original = getattr(owner, name)

    def wrapper(*args, **kwargs):
        calls.append(name)
        return original(*args, **kwargs)

    rebind(owner, name, wrapper)


@pytest.mark.parametrize("patch", ["__init__", "seed", "base seed"])
def test_patched_seeding_is_called(rebind, patch):
    import _random
    calls = []
    if patch == "base seed":
        _counting(rebind, _random.Random, "seed", calls)
    else:
        _counting(rebind, random.Random, patch, calls)
    rng = random.Random(6)
    py_chip = chips.lattice_chip(3, 5, rng)
    lay = dict(zip(range(8), rng.sample(py_chip.ag.nodes(), 8), strict=True))
    counter = _counter_for(rng, 8, 12, [1, 2])
    del calls[:]
    mine = layout._refine_layout(_native_twin(py_chip), lay, counter, 9)
    assert calls  # the host made the generator through the patched function
    theirs = ref._refine_layout(py_chip, lay, counter, 9)
    assert list(mine.items()) == list(theirs.items())


@pytest.mark.parametrize("seed", [OddInt(5), 5.0, 2.5, "seed", None])
def test_other_seed_types_are_seeded_by_the_host(rebind, seed):
    calls = []
    _counting(rebind, random.Random, "seed", calls)
    rng = random.Random(3)
    py_chip = chips.lattice_chip(3, 5, rng)
    lay = dict(zip(range(7), rng.sample(py_chip.ag.nodes(), 7), strict=True))
    counter = _counter_for(rng, 7, 10, [1, 3])
    del calls[:]
    mine = layout._refine_layout(_native_twin(py_chip), lay, counter, seed)
    assert calls == ["seed"]
    if seed is not None:
        theirs = ref._refine_layout(py_chip, lay, counter, seed)
        assert list(mine.items()) == list(theirs.items())


def test_seeding_is_seen_by_a_profiler():
    # With a profile function set, random.Random(seed) is made by the host, so
    # the profiler sees its __init__ and seed as it would in the transcription.
    seen = []
    random_globals = vars(random)

    def profile(frame, event, arg):
        if event == "call" and frame.f_globals is random_globals:
            seen.append(frame.f_code.co_name)

    chip = _native_twin(chips.ring_chip(6))
    sys.setprofile(profile)
    try:
        layout._refine_layout(chip, {0: 0, 1: 2, 2: 4}, pairs((0, 1, 1), (1, 2, 1)), 3)
    finally:
        sys.setprofile(None)
    assert "__init__" in seen and "seed" in seen
