"""Region search: greedy subgraph growth, the exhaustive best-path search and
the chain layout, checked on small examples and call for call against the
plain-Python transcription (results, exceptions and chip access logs)."""

import collections
import random

import pytest
from layout_devkit import chips
from layout_devkit import reference as ref
from layout_devkit.chips import RecordingChip
from layout_devkit.compare import normalise, outcome, raised

from velmora.qcompiler.mapping import layout

NAN = float("nan")


def logged(fn, chip, *args, **kwargs):
    """The outcome of fn(chip, ...) and the chip's access log."""
    return outcome(fn, chip, *args, **kwargs), list(chip.log)


def check_same(name, make_chip, *args, **kwargs):
    """Runs the module's and the transcription's `name` on fresh chips from
    make_chip() and asserts the same outcome and access log; returns it."""
    mine = logged(getattr(layout, name), make_chip(), *args, **kwargs)
    theirs = logged(getattr(ref, name), make_chip(), *args, **kwargs)
    assert mine == theirs
    return mine


class Budget(list):
    """An access log that makes the chip fail at its `limit`-th access."""

    def __init__(self, limit):
        super().__init__()
        self.limit = limit

    def append(self, item):
        if len(self) >= self.limit:
            raise RuntimeError(f"chip access {len(self)} failed")
        super().append(item)


def failing_copy(base, limit):
    chip = RecordingChip.wrap(base)
    log = Budget(limit)
    chip.log = chip._recording_graph._log = log
    chip.readout_err._log = chip.single_err._log = log
    return chip


def small_chip(rng):
    """Chips small enough for the transcription's path search."""
    opts = {}
    roll = rng.random()
    if roll < 0.3:
        opts["int_scores"] = True
    elif roll < 0.5:
        opts["tie_scores"] = True
    if rng.random() < 0.3:
        opts["relabel"] = True
    kind = rng.choice(["line", "ring", "grid", "lattice", "random"])
    if kind == "line":
        return chips.line_chip(rng.randint(1, 12), rng, **opts)
    if kind == "ring":
        return chips.ring_chip(rng.randint(1, 12), rng, **opts)
    if kind == "grid":
        return chips.grid_chip(rng.randint(1, 4), rng.randint(1, 4), rng, **opts)
    if kind == "lattice":
        return chips.lattice_chip(rng.randint(2, 4), rng.randint(2, 4), rng, **opts)
    return chips.random_graph_chip(rng, rng.randint(2, 12), rng.uniform(0.1, 0.4),
                                   connected=rng.random() < 0.7, **opts)


def counter(*pairs):
    return collections.Counter({frozenset(p): 1 for p in pairs})


# -- greedy growth ------------------------------------------------------------

# couplers 0-1, 0-2, 0-3, 1-3; qubit 1 scores best, 2 and 3 tie
PENALTY_CHIP = dict(nodes=[0, 1, 2, 3],
                    couplers={(0, 1): 0.01, (0, 2): 0.01, (0, 3): 0.01, (1, 3): 0.01},
                    scores={0: 1.0, 1: 2.0, 2: 1.0, 3: 1.0})


@pytest.mark.parametrize("chip_args, seed, size, stretched, expected", [
    (PENALTY_CHIP, 0, 3, False, [0, 1, 3]),
    (PENALTY_CHIP, 0, 3, True, [0, 1, 2]),
    (PENALTY_CHIP, 0, 10, True, [0, 1, 2, 3]),
    (dict(nodes=range(5), couplers={(i, i + 1): 0.01 for i in range(4)},
          scores=dict.fromkeys(range(5), 1.0)), 2, 3, False, [2, 3, 4]),
    (dict(nodes=range(5), couplers={(i, i + 1): 0.01 for i in range(4)},
          scores=dict.fromkeys(range(5), 1.0)), 2, 3, True, [2, 3, 4]),
    # a seed's component smaller than size: the whole component
    (dict(nodes=[0, 1, 2], couplers={(0, 1): 0.01}), 1, 3, False, [1, 0]),
    (dict(nodes=[0, 1, 2], couplers={(0, 1): 0.01}), 2, 3, True, [2]),
    # equal scores between a float and an int: the greater qubit wins
    (dict(nodes=[0, 1, 2], couplers={(0, 1): 0.01, (0, 2): 0.01},
          scores={0: 0, 1: 1, 2: 1.0}), 0, 2, False, [0, 2]),
])
def test_growth_examples(chip_args, seed, size, stretched, expected):
    outcome_ = check_same("_grow_connected_subgraph",
                          lambda: RecordingChip(**chip_args), seed, size, stretched)
    assert outcome_[0] == ("value", normalise(expected))


@pytest.mark.parametrize("size", [1, 0, -5, False, 1.0, 0.5])
def test_growth_to_one_qubit_asks_only_the_seed_neighbours(size):
    chip = RecordingChip.wrap(chips.grid_chip(3, 3))
    assert layout._grow_connected_subgraph(chip, 4, size) == [4]
    assert chip.log == [("ag",), ("neighbors", 4)]


@pytest.mark.parametrize("size, stretched", [
    (2.5, True), (3.0, False), (NAN, False), (float("inf"), True), (True, False),
    (10 ** 30, False), (-10 ** 30, True), (4, 1), (4, []), (4, "yes"),
])
def test_growth_size_and_mode_by_the_host_rules(size, stretched):
    base = chips.lattice_chip(3, 4, int_scores=True)
    check_same("_grow_connected_subgraph", lambda: RecordingChip.wrap(base), 5, size, stretched)


def test_growth_refusals_match():
    base = chips.line_chip(4)
    for size in [None, "3", object()]:
        result = check_same("_grow_connected_subgraph", lambda: RecordingChip.wrap(base), 1, size)
        assert result[0][0] == "raised" and result[0][1] is TypeError

    class Fragile:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    # the mode is asked at each step, after the step's scoring
    result = check_same("_grow_connected_subgraph", lambda: RecordingChip.wrap(base),
                        1, 3, Fragile())
    assert result[0][:2] == ("raised", ZeroDivisionError)
    assert result[1][-1][0] == "qubit_score"


def test_growth_nan_scores_follow_the_frontier_order():
    nodes = list(range(9))
    # distinct NaN objects: a NaN key never replaces, nothing replaces it
    scores = {q: (float("nan") if q % 3 == 0 else float(q % 4)) for q in nodes}
    base = chips.grid_chip(3, 3)
    for stretched in (False, True):
        for seed in nodes:
            check_same("_grow_connected_subgraph",
                       lambda: RecordingChip(nodes, base._init_args[1], scores=scores),
                       seed, 9, stretched)


@pytest.mark.parametrize("rng_seed", range(6))
def test_growth_matches_reference(rng_seed):
    rng = random.Random(rng_seed)
    for _ in range(40):
        base = chips.random_chip(rng)
        seed = rng.choice(base.ag.nodes())
        size = rng.randint(-1, len(base.ag.nodes()) + 2)
        stretched = rng.random() < 0.5
        check_same("_grow_connected_subgraph", lambda base=base: RecordingChip.wrap(base),
                   seed, size, stretched=stretched)


def test_growth_prefix_property():
    base = chips.lattice_chip(4, 5, int_scores=True)
    full = layout._grow_connected_subgraph(base, 7, 20, True)
    for k in range(1, 21):
        assert layout._grow_connected_subgraph(base, 7, k, True) == full[:k]


# -- best-path search ---------------------------------------------------------

def lattice(**opts):
    return chips.lattice_chip(3, 4, **opts)


@pytest.mark.parametrize("length, top_k, expected", [
    (1, 50, [11]),           # best single qubit
    (0, 50, None),           # nothing is ever complete
    (-2, 50, None),
    (13, 50, None),          # above the cap
    (3, 0, None),            # no start qubit
    (3, -12, None),
    (13 - 1, 50, None),      # a path of 12 needs every qubit: none exists here
])
def test_path_examples(length, top_k, expected):
    scores = {q: float(q) for q in range(12)}
    base = chips.lattice_chip(3, 4)

    def make():
        return RecordingChip(base.ag.nodes(), base._init_args[1], scores=scores)

    result = check_same("_find_best_path", make, length, top_k)
    assert result[0] == ("value", normalise(expected))
    if length > 12:
        assert result[1] == []


def test_path_of_twelve_is_searched_and_thirteen_refused():
    line = chips.line_chip(13, tie_scores=True)
    chip = RecordingChip.wrap(line)
    assert layout._find_best_path(chip, 13) is None and chip.log == []
    assert layout._find_best_path(line, 12) == list(range(12))


@pytest.mark.parametrize("cap, length, searched", [
    (3, 3, True), (3, 4, False), (0, 1, False), (20, 13, True), (2.5, 3, False),
    (2.5, 2, True),
])
def test_cap_is_read_from_the_namespace_at_each_call(monkeypatch, cap, length, searched):
    monkeypatch.setattr(layout, "_MAX_EXHAUSTIVE_PATH", cap)
    monkeypatch.setattr(ref, "_MAX_EXHAUSTIVE_PATH", cap)
    base = chips.line_chip(14)
    result = check_same("_find_best_path", lambda: RecordingChip.wrap(base), length)
    assert (result[1] != []) is searched
    if searched:
        assert len(result[0][1][1]) == length


def test_cap_that_cannot_be_compared(monkeypatch):
    # (rebinding keeps the name's place in the namespace, deleting would not)
    monkeypatch.setattr(layout, "_MAX_EXHAUSTIVE_PATH", None)
    chip = RecordingChip.wrap(chips.line_chip(3))
    with pytest.raises(TypeError, match="'>' not supported"):
        layout._find_best_path(chip, 2)
    assert chip.log == []


@pytest.mark.parametrize("top_k", [None, 0, 1, 2, 5, -1, -5, -100, 100, 10 ** 30, True])
@pytest.mark.parametrize("opts", [{}, {"tie_scores": True}, {"int_scores": True}])
def test_path_start_bound_is_a_slice_end(top_k, opts):
    base = lattice(**opts)
    check_same("_find_best_path", lambda: RecordingChip.wrap(base), 4, top_k)


@pytest.mark.parametrize("top_k", [1.5, "3", [1]])
def test_path_bad_start_bound_raises_after_the_ranking(top_k):
    base = chips.line_chip(4)
    result = check_same("_find_best_path", lambda: RecordingChip.wrap(base), 2, top_k)
    assert result[0][1] is TypeError
    assert result[1][-1][0] == "qubit_score"


@pytest.mark.parametrize("length", [3.0, 2.5, True, 10 ** 30, -10 ** 30])
def test_path_length_compared_by_the_host(length):
    base = chips.grid_chip(2, 3, int_scores=True)
    check_same("_find_best_path", lambda: RecordingChip.wrap(base), length)


def test_path_ties_and_nan_scores():
    base = chips.ring_chip(6)
    couplers = base._init_args[1]
    for scores in [dict.fromkeys(range(6), 1.0),
                   {0: NAN, 1: 1.0, 2: 1.0, 3: 2.0, 4: 2.0, 5: 1.0},
                   {q: float("-inf") if q == 4 else 1 for q in range(6)},
                   {q: 0.1 * q for q in range(6)}]:
        for length in (1, 2, 3, 6):
            check_same("_find_best_path",
                       lambda scores=scores: RecordingChip(list(range(6)), couplers, scores=scores),
                       length, 3)


def test_path_qubits_outside_nodes_are_scored_when_a_path_needs_them():
    chip = RecordingChip([0, 1, 2], {(0, 1): 0.01, (1, 2): 0.01},
                         scores={0: 3.0, 1: 2.0, 2: 1.0})
    chip._recording_graph._graph._nodes = [0]  # nodes() yields only qubit 0
    theirs = RecordingChip([0, 1, 2], {(0, 1): 0.01, (1, 2): 0.01},
                           scores={0: 3.0, 1: 2.0, 2: 1.0})
    theirs._recording_graph._graph._nodes = [0]
    assert layout._find_best_path(chip, 3) == ref._find_best_path(theirs, 3) == [0, 1, 2]
    assert chip.log == theirs.log


@pytest.mark.parametrize("rng_seed", range(8))
def test_path_matches_reference(rng_seed):
    rng = random.Random(100 + rng_seed)
    for _ in range(25):
        base = small_chip(rng)
        length = rng.randint(-1, 7)
        top_k = rng.choice([50, None, 0, 1, 3, -1, -4, 100])
        check_same("_find_best_path", lambda base=base: RecordingChip.wrap(base), length, top_k)


# -- chain layout ---------------------------------------------------------------

def chain_chip():
    return RecordingChip.wrap(chips.lattice_chip(3, 4))


@pytest.mark.parametrize("inter, n, order", [
    (counter((0, 1)), 2, [0, 1]),
    (counter((0, 2), (0, 1)), 3, [1, 0, 2]),
    (collections.Counter({frozenset((0, 1)): 3, frozenset((1, 2)): 1}), 3, [0, 1, 2]),
    (collections.Counter({(0, 1): 1, (1, 0): 2, (1, 2): 1}), 3, [0, 1, 2]),
    (counter((3, 1), (1, 0), (0, 2), (2, 4)), 5, [3, 1, 0, 2, 4]),
    (counter(), 0, None),
    (counter(), 1, None),
    (counter((0, 1)), 3, None),                       # qubit 2 takes no part
    (counter((0, 1), (1, 2), (2, 0)), 3, None),       # ring
    (counter((0, 1), (2, 3)), 4, None),               # two chains
    (counter((0, 1), (1, 2), (1, 3), (3, 4)), 5, None),  # stuck walk
    (counter(*[(i, i + 1) for i in range(12)]), 13, None),  # above the cap
    (collections.Counter({(0, 0): 1, (0, 1): 1}), 2, None),  # self pair
    # not a chain, yet walked through in the partner sets' order (an
    # ascending walk would get stuck at 6)
    (counter((0, 4), (2, 8), (5, 1), (5, 2), (6, 0), (6, 2), (7, 3), (7, 4), (8, 6)), 9,
     [1, 5, 2, 8, 6, 0, 4, 7, 3]),
])
def test_chain_examples(inter, n, order):
    mine, log = check_same("_chain_layout", chain_chip, inter, n)
    if order is None:
        assert mine == ("value", normalise((None, None)))
        if n == 13:
            assert log == []
    else:
        score, placed = mine[1][1]
        assert score[0] == "float"
        assert [k for k, _ in placed[1]] == [("int", q) for q in order]


@pytest.mark.parametrize("inter, n, error", [
    (counter((0, 5)), 3, KeyError(5)),
    (counter((7, 0)), 3, KeyError(7)),
    (counter((0, 1)), -1, KeyError(0)),
    (collections.Counter({(0, 1, 2): 1}), 3, ValueError("too many values to unpack (expected 2)")),
    (collections.Counter({(0,): 1}), 3, ValueError("need more than 1 value to unpack")),
    (collections.Counter({(): 1}), 3, ValueError("need more than 0 values to unpack")),
    (collections.Counter({(0, 9): 1, (0,): 1}), 3, KeyError(9)),
    (counter((0, 1)), 2.0, TypeError("'float' object cannot be interpreted as an integer")),
])
def test_chain_refusals(inter, n, error):
    result, log = check_same("_chain_layout", chain_chip, inter, n)
    assert result == raised(error) and log == []


def test_chain_hands_off_through_the_namespace(monkeypatch):
    seen = []
    score = object()

    def path(chip, length):
        seen.append(("path", chip, length))
        return (5, 6, 7)

    def evaluate(chip, placed, interactions):
        seen.append(("eval", chip, dict(placed), interactions))
        return score

    inter = counter((2, 0), (0, 1))
    chip = chain_chip()
    monkeypatch.setattr(layout, "_find_best_path", path)
    monkeypatch.setattr(layout, "_eval_layout", evaluate)
    got_score, placed = layout._chain_layout(chip, inter, 3)
    assert got_score is score
    assert list(placed.items()) == [(1, 5), (0, 6), (2, 7)]
    assert seen == [("path", chip, 3), ("eval", chip, placed, inter)]

    monkeypatch.setattr(layout, "_find_best_path", lambda chip, length: None)
    assert layout._chain_layout(chip, inter, 3) == (None, None)
    monkeypatch.setattr(layout, "_find_best_path", lambda chip, length: [5, 6])
    with pytest.raises(IndexError):
        layout._chain_layout(chip, inter, 3)
    assert chip.log == []


def test_driver_hands_chain_and_growth_through_the_namespace(monkeypatch):
    base = chips.line_chip(5)
    placed = {0: 1, 1: 2, 2: 3}
    calls = []

    def chain(chip, interactions, n):
        calls.append(("chain", n))
        return (0.5, placed)

    monkeypatch.setattr(layout, "_chain_layout", chain)
    assert layout.generate_layout("CZ Q0 Q1\nCZ Q1 Q2\n", base) is placed

    # a chain that is not on couplers falls through to growth
    monkeypatch.setattr(layout, "_chain_layout", lambda chip, i, n: (1.0, {0: 0, 1: 4, 2: 2}))
    grown = []

    def grow(chip, seed, size, stretched=None):
        region = [seed] + [q for q in chip.ag.nodes() if q != seed][:size - 1]
        grown.append((seed, size, stretched, region))
        return region

    def score(chip, subgraph, interactions, log_degree):
        # the driver passes on the very region the growth returned; a score
        # that never wins leaves no candidate, so nothing is refined
        assert any(subgraph is g[3] for g in grown)
        return (float("-inf"), {})

    monkeypatch.setattr(layout, "_grow_connected_subgraph", grow)
    monkeypatch.setattr(layout, "_score_subgraph", score)
    assert layout.generate_layout("CZ Q0 Q1\nCZ Q1 Q2\n", base) is None
    # every qubit, best first, seeds both modes (two pairs on three qubits
    # are sparse)
    seeds = sorted(range(5), key=base.qubit_score, reverse=True)
    assert [g[:3] for g in grown] == [(q, 3, mode) for q in seeds for mode in (False, True)]
    assert calls == [("chain", 3)]


def test_chain_score_is_the_evaluation_of_its_layout():
    chip = chips.lattice_chip(3, 4)
    inter = collections.Counter({frozenset((0, 1)): 2, frozenset((1, 2)): 5})
    score, placed = layout._chain_layout(chip, inter, 3)
    assert score == ref._eval_layout(chip, placed, inter)
    assert list(placed.values()) == ref._find_best_path(chip, 3)


@pytest.mark.parametrize("rng_seed", range(6))
def test_chain_matches_reference(rng_seed):
    rng = random.Random(200 + rng_seed)
    for _ in range(30):
        base = small_chip(rng)
        if rng.random() < 0.6:
            text = chips.chain_qcis(rng.randint(0, 7), rng)
        else:
            text = chips.random_qcis(rng, 7)
        n, inter = ref._extract_interactions(text)
        if any(len(k) != 2 for k in inter):
            continue
        if rng.random() < 0.2:
            n += rng.choice([-1, 1])
        check_same("_chain_layout", lambda base=base: RecordingChip.wrap(base), inter, n)


# -- chip failures ----------------------------------------------------------------

@pytest.mark.parametrize("name, args", [
    ("_grow_connected_subgraph", (5, 8, False)),
    ("_grow_connected_subgraph", (5, 8, True)),
    ("_find_best_path", (4, 5)),
    ("_chain_layout", (counter((0, 1), (1, 2), (3, 2)), 4)),
])
def test_chip_failure_propagates_at_the_same_access(name, args):
    base = chips.lattice_chip(3, 4, int_scores=True)
    full = len(check_same(name, lambda: RecordingChip.wrap(base), *args)[1])
    for limit in sorted({0, 1, 2, full // 3, full // 2, full - 1}):
        result = check_same(name, lambda limit=limit: failing_copy(base, limit), *args)
        assert result[0] == raised(RuntimeError(f"chip access {limit} failed"))
