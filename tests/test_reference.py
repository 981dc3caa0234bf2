"""Sanity checks of the plain-Python reference against known values."""

import random
from collections import Counter

import pytest
from layout_devkit import chips
from layout_devkit import reference as ref
from layout_devkit.chips import PyChip, RecordingChip


def pairs(*items):
    """Interaction counter from (a, b, count) triples, in the given order."""
    c = Counter()
    for a, b, cnt in items:
        c[frozenset((a, b))] += cnt
    return c


def calls(chip, name):
    return [entry[1:] for entry in chip.log if entry[0] == name]


@pytest.mark.parametrize("obj, message", [
    ((), "need more than 0 values to unpack"),
    ((1,), "need more than 1 value to unpack"),
    (frozenset({2}), "need more than 1 value to unpack"),
    ((1, 2, 3), "too many values to unpack (expected 2)"),
    (iter(range(10)), "too many values to unpack (expected 2)"),
])
def test_unpack2_messages(obj, message):
    with pytest.raises(ValueError) as exc:
        ref._unpack2(obj)
    assert str(exc.value) == message


def test_unpack2_pulls_pairs_in_iteration_order():
    assert ref._unpack2(frozenset({5, 3})) == tuple(frozenset({5, 3}))
    assert ref._unpack2(iter("ab")) == ("a", "b")


@pytest.mark.parametrize("text, n, keys", [
    ("", 0, []),
    ("  \n\t\n", 0, []),
    ("CZ Q0 Q1\ncz Q1 Q0\nSWAP Q1 Q0", 2, [({0, 1}, 3)]),
    ("CZ Q3 Q1\r\nCZ Q0 Q2\r\n", 4, [({1, 3}, 1), ({0, 2}, 1)]),
    ("RZ Q3 1.5707", 4, []),
    ("M Q0 Q1 Q2", 3, []),
    ("H Q7\nCNOT Q0 Q1", 0, []),
    ("CZ Q1", 0, []),
    ("CZ Q1 Q2 Q9", 3, [({1, 2}, 1)]),
    ("CZ q1 q2\nFOO Q1,Q2", 0, []),
    ("CZ Q-3 Q-5", 0, [({-3, -5}, 1)]),
    ("CZ Q2 Q2", 3, [({2}, 1)]),
])
def test_extract_interactions(text, n, keys):
    got_n, inter = ref._extract_interactions(text)
    assert got_n == n
    assert type(inter) is Counter
    assert [(set(k), v) for k, v in inter.items()] == keys


@pytest.mark.parametrize("text", ["CZ Q1,Q2", "X2P Q", "CZ Q0 Q1.5"])
def test_extract_interactions_bad_qubit_token(text):
    with pytest.raises(ValueError, match="invalid literal for int"):
        ref._extract_interactions(text)


def test_qcis_type_is_checked():
    with pytest.raises(TypeError) as exc:
        ref.generate_layout(None, chips.line_chip(3))
    assert str(exc.value) == "Argument 'qcis' has incorrect type (expected str, got NoneType)"

    class Text(str):
        pass

    message = r"^Argument 'qcis' has incorrect type \(expected str, got Text\)"
    with pytest.raises(TypeError, match=message):
        ref._extract_interactions(Text("CZ Q0 Q1"))


def test_repeated_qubit_in_pair_is_refused():
    with pytest.raises(ValueError) as exc:
        ref.generate_layout("CZ Q2 Q2", chips.line_chip(4))
    assert str(exc.value) == "need more than 1 value to unpack"


# -- layout evaluation and cost model ---------------------------------------

def _eval_chip():
    # 0 -1- 1 -2- 2 -3- 3 with CZ errors 0.02, 0.0, 0.01
    return RecordingChip([0, 1, 2, 3], {(0, 1): 0.02, (1, 2): 0.0, (2, 3): 0.01})


@pytest.mark.parametrize("layout, inter, expected", [
    ({0: 0, 1: 1}, pairs((0, 1, 3)), 100.0),
    ({0: 1, 1: 2}, pairs((0, 1, 1)), 100.0),
    ({0: 0, 1: 3}, pairs((0, 1, 2)), -0.8999999999999999),
    ({0: 0, 1: 2, 2: 3}, pairs((1, 2, 1), (0, 1, 2)), 50.0 - 0.6),
    ({0: 0}, Counter(), 0.0),
])
def test_eval_layout_values(layout, inter, expected):
    chip = _eval_chip()
    assert ref._eval_layout(chip, layout, inter) == expected
    assert len(chip.log) == 2 * len(inter)


def test_eval_layout_coupled_versus_distance_two():
    chip = _eval_chip()
    inter = pairs((0, 1, 1))
    on_coupler = ref._eval_layout(chip, {0: 2, 1: 3}, inter)
    at_two = ref._eval_layout(chip, {0: 1, 1: 3}, inter)
    assert (on_coupler, at_two) == (50.0, -0.3)
    key = next(iter(inter))
    qa, qb = tuple(key)
    assert chip.log[-2] == ("coupling", {0: 1, 1: 3}[qa], {0: 1, 1: 3}[qb])


def test_cost_matrix_examples():
    cost = ref._build_cost_matrix(None, pairs((0, 1, 3), (1, 2, 1)), 3)
    assert cost == {0: {0: 0.0, 1: 3.0, 2: 0.0},
                    1: {0: 3.0, 1: 0.0, 2: 0.25},
                    2: {0: 0.0, 1: 0.25, 2: 0.0}}
    # Physical 0-1 coupled, physical 1 and 4 three hops apart.
    chip = RecordingChip.wrap(chips.line_chip(5))
    assert ref._sa_cost({0: 0, 1: 1, 2: 4}, cost, chip, (0, 1, 2)) == 0.5
    assert calls(chip, "distance") == [(0, 1), (1, 4)]

    cost = ref._build_cost_matrix(None, pairs((0, 2, 2), (0, 1, 2)), 3)
    assert (cost[0][2], cost[2][0], cost[0][1], cost[1][0]) == (2.0, 2.0, 1.0, 1.0)

    zeros = ref._build_cost_matrix(None, Counter(), 2)
    assert zeros == {0: {0: 0.0, 1: 0.0}, 1: {0: 0.0, 1: 0.0}}
    chip.log.clear()
    assert ref._sa_cost({0: 0, 1: 3}, zeros, chip, (0, 1)) == 0.0
    assert chip.log == []
    assert ref._build_cost_matrix(None, Counter(), 0) == {}
    with pytest.raises(KeyError):
        ref._build_cost_matrix(None, pairs((0, 3, 1)), 3)


# -- region search ------------------------------------------------------------

def _kite_chip():
    # couplers 0-1, 0-2, 0-3, 1-3; qubit 1 scores best, 2 and 3 alike
    return RecordingChip([0, 1, 2, 3], {(0, 1): 0.01, (0, 2): 0.01, (0, 3): 0.01, (1, 3): 0.01},
                         scores={0: 1.5, 1: 2.0, 2: 1.0, 3: 1.0})


@pytest.mark.parametrize("stretched, region", [(False, [0, 1, 3]), (True, [0, 1, 2])])
def test_grow_quality_first_versus_stretched(stretched, region):
    chip = _kite_chip()
    assert ref._grow_connected_subgraph(chip, 0, 3, stretched=stretched) == region
    # each frontier qubit scored once, in the order it entered the frontier
    assert calls(chip, "qubit_score") == [(1,), (2,), (3,)]


@pytest.mark.parametrize("stretched", [False, True])
def test_grow_line_ties_and_prefixes(stretched):
    chip = chips.line_chip(5, tie_scores=True)
    assert ref._grow_connected_subgraph(chip, 2, 3, stretched) == [2, 3, 4]
    full = ref._grow_connected_subgraph(chip, 2, 9, stretched)
    assert sorted(full) == [0, 1, 2, 3, 4]
    for k in range(1, 6):
        assert ref._grow_connected_subgraph(chip, 2, k, stretched) == full[:k]


def test_grow_size_one_only_asks_the_seed_neighbours():
    chip = _kite_chip()
    assert ref._grow_connected_subgraph(chip, 3, 1) == [3]
    assert chip.log == [("ag",), ("neighbors", 3)]


def test_find_best_path_cap_and_small_cases():
    chip = RecordingChip.wrap(chips.line_chip(13))
    assert ref._find_best_path(chip, 13) is None
    assert chip.log == []
    path = ref._find_best_path(chip, 12)
    assert len(path) == 12 and path in (list(range(12)), list(range(1, 13)),
                                        list(range(11, -1, -1)), list(range(12, 0, -1)))
    assert ref._find_best_path(chip, 5, top_k=0) is None
    assert ref._find_best_path(chip, 0) is None

    tied = PyChip([0, 1, 2, 3], {(0, 1): 0.01, (1, 2): 0.01, (2, 3): 0.01},
                  scores={0: 1, 1: 3, 2: 3, 3: 1})
    assert ref._find_best_path(tied, 1) == [1]
    # best pair {1, 2}: starts with the seed ranked first (1, earlier in nodes())
    assert ref._find_best_path(tied, 2) == [1, 2]
    assert ref._find_best_path(tied, 5) is None


def test_find_best_path_scores_each_node_once():
    chip = RecordingChip.wrap(chips.grid_chip(3, 3))
    path = ref._find_best_path(chip, 4)
    assert len(path) == 4
    assert calls(chip, "qubit_score") == [(q,) for q in range(9)]


def test_chain_layout_orders_from_lower_endpoint():
    chip = chips.line_chip(6)
    score, layout = ref._chain_layout(chip, pairs((0, 2, 1), (0, 1, 1)), 3)
    path = ref._find_best_path(chip, 3)
    assert list(layout.items()) == [(1, path[0]), (0, path[1]), (2, path[2])]
    assert score == ref._eval_layout(chip, layout, pairs((0, 2, 1), (0, 1, 1)))
    for inter, n in [(Counter(), 1), (pairs((0, 1, 1), (1, 2, 1), (2, 0, 1)), 3),
                     (pairs((0, 1, 1), (2, 3, 1)), 4), (pairs((0, 1, 1)), 3)]:
        assert ref._chain_layout(chip, inter, n) == (None, None)


# -- assignment ---------------------------------------------------------------

def test_bfs_trial_order_on_path():
    chip = PyChip(["A", "B", "C"], {("A", "B"): 0.01, ("B", "C"): 0.01},
                  scores={"A": 1.0, "B": 1.0, "C": 1.0})
    total, layout = ref._bfs_layout(chip, ["A", "B", "C"], pairs((0, 1, 1), (1, 2, 1)), 3)
    # logical 1 (two partners) on B beats the earlier trial with 1 on A;
    # the later equal trial 0-on-A keeps neither its total nor its order.
    assert list(layout.items()) == [(1, "B"), (0, "A"), (2, "C")]
    assert total == 100.0 + 3.0 * 0.001
    assert ref._bfs_layout(chip, [], Counter(), 3) == (float("-inf"), None)


def test_score_subgraph_keeps_degree_order_on_ties_and_stars():
    chip = chips.line_chip(4, tie_scores=True)
    # star: no BFS; logical 0 (heaviest) on the first region qubit
    star = pairs((0, 1, 1), (0, 2, 1), (0, 3, 1))
    score, layout = ref._score_subgraph(chip, [1, 0, 2, 3], star, Counter({0: 3, 1: 1, 2: 1, 3: 1}))
    assert list(layout.items()) == [(0, 1), (1, 0), (2, 2), (3, 3)]
    assert ref._score_subgraph(chip, [], star, Counter()) == (0.0, {})
    # one qubit, positive score: the BFS layout wins by 0.011 against 0.01
    score, layout = ref._score_subgraph(chip, [2], Counter(), Counter())
    assert (score, layout) == (1.0 * 0.01 + (0.0 + 1.0 * 0.001), {0: 2})


# -- refinement and the driver -----------------------------------------------

def test_refine_layout_properties():
    chip = chips.grid_chip(3, 3, random.Random(7))
    inter = pairs((0, 1, 2), (1, 2, 1), (2, 3, 1), (3, 4, 3))
    # corners and centre of the grid: no occupied qubit has an occupied
    # neighbour, so no move is ever made
    isolated = {0: 0, 1: 8, 2: 4, 3: 2, 4: 6}
    assert ref._refine_layout(chip, isolated, inter) == isolated
    start = {0: 0, 1: 5, 2: 1, 3: 4, 4: 2}
    out = ref._refine_layout(chip, start, inter, seed=5)
    assert out is not start and list(out) == list(start)
    assert sorted(out.values()) == sorted(start.values())
    assert ref._refine_layout(chip, start, inter, seed=-5) == out
    cost_m = ref._build_cost_matrix(chip, inter, 5)
    qubits = tuple(range(5))
    assert ref._sa_cost(out, cost_m, chip, qubits) < ref._sa_cost(start, cost_m, chip, qubits)
    assert ref._refine_layout(chip, start, Counter()) == start

    rec = RecordingChip.wrap(chip)
    single = {0: 4}
    copy = ref._refine_layout(rec, single, inter)
    assert copy == single and copy is not single and rec.log == []


@pytest.mark.parametrize("readout, chosen", [(10.4, {0: 2, 1: 3}), (10.6, {0: 0, 1: 1})])
def test_two_qubit_short_cut_defaults(readout, chosen):
    chip = RecordingChip([0, 1, 2, 3], {(0, 1): 0.0, (2, 3): 0.0},
                         readout={2: readout, 3: readout}, single={2: 0.0, 3: 0.0})
    assert ref.generate_layout("CZ Q0 Q1", chip) == chosen
    assert chip.log[:7] == [("ag",), ("edges",), ("cz_error", 0, 1),
                            ("readout_err", 0, 10), ("readout_err", 1, 10),
                            ("single_err", 0, 1), ("single_err", 1, 1)]


def test_two_qubit_short_cut_ties_and_no_couplers():
    # equal errors everywhere: the first edge of edges() wins, as yielded
    line = PyChip([0, 1, 2], {(0, 1): 0.01, (1, 2): 0.01})
    assert ref.generate_layout("CZ Q0 Q1", line) == {0: 0, 1: 1}
    turned = PyChip([0, 1, 2], {(1, 0): 0.01, (1, 2): 0.01})
    assert ref.generate_layout("X2P Q1", turned) == {0: 1, 1: 0}
    assert ref.generate_layout("M Q1", PyChip([0, 1], {})) is None
    chip = RecordingChip.wrap(chips.line_chip(3))
    assert ref.generate_layout("", chip) == {} and chip.log == []


def test_perfect_chain_is_returned_unrefined():
    chip = RecordingChip.wrap(chips.line_chip(8, random.Random(3)))
    qcis = chips.chain_qcis(5, random.Random(4))
    layout = ref.generate_layout(qcis, chip)
    # one nodes() call, the path search's: no seed ranking, no region
    # search, and no distance() calls, so no refinement
    assert calls(chip, "nodes") == [()]
    assert calls(chip, "distance") == []
    n, inter = ref._extract_interactions(qcis)
    assert layout == ref._chain_layout(chip, inter, n)[1]


def _largest_component(chip):
    nodes = chip.ag.nodes()
    return max((sum(chip.distance(p, q) != float("inf") for q in nodes) for p in nodes), default=0)


@pytest.mark.parametrize("case", range(6))
def test_generate_layout_gives_valid_layouts(case):
    rng = random.Random(1000 + case)
    chip = chips.random_chip(rng)
    qcis = chips.random_qcis(rng, 7)
    n, _ = ref._extract_interactions(qcis)
    layout = ref.generate_layout(qcis, chip, seed=case)
    assert (layout is None) == (n > _largest_component(chip))
    if layout is None:
        return
    assert sorted(layout) == list(range(n))
    assert len(set(layout.values())) == n
    assert set(layout.values()) <= set(chip.ag.nodes())
    assert ref.generate_layout(qcis, chip, seed=case) == layout
