"""generate_layout end to end: the candidate strategies, their hand-offs
through the module namespace, and agreement with the plain-Python
transcription."""

import collections
import random

import pytest
from layout_devkit import chips, reference
from layout_devkit.chips import circuits_and_chips
from layout_devkit.compare import outcome, raised

from velmora.qcompiler.mapping import layout


def spy(rebind, name):
    """Wraps a module function so that its calls are recorded."""
    original = getattr(layout, name)
    calls = []

    def wrapper(*args, **kwargs):
        calls.append((args, kwargs))
        return original(*args, **kwargs)

    rebind(name, wrapper)
    return calls


def forbid(rebind, name):
    def fail(*args, **kwargs):
        raise AssertionError(name + " must not be called")

    rebind(name, fail)


def test_perfect_chain_is_returned_unrefined(rebind):
    chip = chips.RecordingChip.wrap(chips.grid_chip(3, 3, random.Random(1)))
    forbid(rebind, "_refine_layout")
    forbid(rebind, "_grow_connected_subgraph")
    result = layout.generate_layout(chips.chain_qcis(4), chip)
    assert sorted(result) == [0, 1, 2, 3]
    assert all(chip.coupling(result[q], result[q + 1]) for q in range(3))


def test_qubit_with_three_partners_skips_the_chain(rebind):
    forbid(rebind, "_chain_layout")
    chip = chips.grid_chip(3, 3, random.Random(2))
    result = layout.generate_layout("CZ Q0 Q1\nCZ Q0 Q2\nCZ Q0 Q3\n", chip)
    assert sorted(result) == [0, 1, 2, 3]


@pytest.mark.parametrize("returned", [
    "uncoupled",  # a chain layout with one pair off the couplers is dropped
])
def test_imperfect_chain_is_dropped(rebind, returned):
    chip = chips.line_chip(6, random.Random(3))
    refined = spy(rebind, "_refine_layout")
    rebind("_chain_layout", lambda chip_, inter, n: (1e9, {0: 0, 1: 1, 2: 5}))
    result = layout.generate_layout("CZ Q0 Q1\nCZ Q1 Q2\n", chip)
    assert len(refined) == 1 and result != {0: 0, 1: 1, 2: 5}


@pytest.mark.parametrize("value, message", [
    (None, "cannot unpack non-iterable NoneType object"),
    ((1, 2, 3), "too many values to unpack (expected 2)"),
])
def test_chain_result_must_be_a_pair(rebind, value, message):
    rebind("_chain_layout", lambda *args: value)
    with pytest.raises((TypeError, ValueError)) as err:
        layout.generate_layout("CZ Q0 Q1\nCZ Q1 Q2\n", chips.line_chip(4))
    assert str(err.value) == message


def test_only_the_fifty_best_qubits_seed_and_modes_in_order(rebind):
    rng = random.Random(4)
    chip = chips.random_graph_chip(rng, 60, 0.1, connected=True)
    grown = spy(rebind, "_grow_connected_subgraph")
    layout.generate_layout("CZ Q0 Q1\nCZ Q0 Q2\nCZ Q0 Q3\n", chip)
    seeds = [args[1] for args, _ in grown[::2]]
    ranked = sorted(chip.ag.nodes(), key=chip.qubit_score, reverse=True)
    assert seeds == ranked[:50]
    assert [kw["stretched"] for _, kw in grown[:4]] == [False, True, False, True]
    assert all(args[2] == 4 for args, _ in grown)


@pytest.mark.parametrize("pairs, modes", [(40, [False, True]), (41, [False])])
def test_stretched_growth_only_for_sparse_circuits(rebind, pairs, modes):
    all_pairs = [(a, b) for a in range(10) for b in range(a + 1, 10)][:pairs]
    text = "".join(f"CZ Q{a} Q{b}\n" for a, b in all_pairs)
    grown = spy(rebind, "_grow_connected_subgraph")
    layout.generate_layout(text, chips.lattice_chip(3, 4, random.Random(5)))
    assert [kw["stretched"] for _, kw in grown[:len(modes)]] == modes
    assert len(grown) == 12 * len(modes)


def test_equal_candidates_keep_the_first(rebind):
    chip = chips.grid_chip(2, 3, random.Random(6), tie_scores=True)
    rebind("_score_subgraph",
           lambda chip_, sub, inter, deg: (1.0, {q: sub[q] for q in range(len(sub))}))
    refined = spy(rebind, "_refine_layout")
    layout.generate_layout("CZ Q0 Q1\nCZ Q1 Q2\nCZ Q2 Q0\n", chip, seed=7)
    (args, kwargs), = refined
    first = layout._grow_connected_subgraph(chip, chip.ag.nodes()[0], 3)
    assert args[1] == {q: first[q] for q in range(3)} and kwargs == {"seed": 7}


@pytest.mark.parametrize("text, chip", [
    ("CZ Q0 Q1\nCZ Q1 Q2\nCZ Q2 Q0\n", chips.line_chip(2)),  # chip too small
    ("CZ Q0 Q1", chips.PyChip([0, 1, 2], {})),              # no couplers
    ("CZ Q0 Q3", chips.PyChip([], {})),                      # no qubits
])
def test_no_candidate_gives_none(text, chip):
    assert layout.generate_layout(text, chip) is None


def test_one_logical_qubit_is_placed_and_refined(rebind):
    refined = spy(rebind, "_refine_layout")
    chip = chips.line_chip(3, random.Random(8))
    result = layout.generate_layout("X2P Q0", chip)
    best = max(chip.ag.nodes(), key=chip.qubit_score)
    assert result == {0: best} and len(refined) == 1


def test_negative_qubit_in_a_pair_raises_key_error():
    with pytest.raises(KeyError) as err:
        layout.generate_layout("CZ Q-1 Q2\nX2P Q0", chips.line_chip(4))
    assert err.value.args == (-1,)


def test_seed_is_passed_by_keyword_and_seeds_agree_in_sign():
    chip = chips.lattice_chip(3, 4, random.Random(9))
    text = chips.sparse_qcis(random.Random(10), 9, 14)
    assert layout.generate_layout(text, chip, seed=5) == layout.generate_layout(text, chip, seed=-5)


@pytest.mark.parametrize("case", list(circuits_and_chips(300, 2024)), ids=lambda c: str(c[0]))
def test_agrees_with_transcription(case):
    _, text, chip, seed = case
    mine = chips.RecordingChip.wrap(chip)
    theirs = chips.RecordingChip.wrap(chip)
    try:
        expected = reference.generate_layout(text, theirs, seed=seed)
    except Exception as exc:  # the module must fail the same way
        with pytest.raises(type(exc)) as err:
            layout.generate_layout(text, mine, seed=seed)
        assert str(err.value) == str(exc)
    else:
        result = layout.generate_layout(text, mine, seed=seed)
        assert (None if result is None else list(result.items())) == \
               (None if expected is None else list(expected.items()))
    assert mine.log == theirs.log


def agree_with_transcription(text, chip, seed=0):
    mine = chips.RecordingChip.wrap(chip)
    theirs = chips.RecordingChip.wrap(chip)
    expected = reference.generate_layout(text, theirs, seed=seed)
    result = layout.generate_layout(text, mine, seed=seed)
    assert list(result.items()) == list(expected.items())
    assert mine.log == theirs.log


# Pairs whose numbers share a slot of the key's hash table (1 and 9, 0 and
# 8, ...) and pairs that do not, in both orders of first appearance: the
# chip is asked about each pair in the order its key iterates.
@pytest.mark.parametrize("pairs", [
    [(1, 9), (9, 17), (17, 1), (0, 8), (16, 8)],
    [(9, 1), (17, 9), (1, 17), (8, 0), (8, 16)],
    [(3, 11), (11, 19), (2, 5), (5, 13), (12, 4)],
    [(19, 3), (6, 14), (14, 7), (15, 7), (10, 2), (18, 10)],
])
def test_pairs_are_taken_in_the_keys_order(pairs):
    text = "".join(f"CZ Q{a} Q{b}\n" for a, b in pairs) + "M Q19\n"
    agree_with_transcription(text, chips.grid_chip(4, 5, random.Random(len(pairs))))


def test_counter_patched_after_earlier_calls_runs_at_the_start(monkeypatch):
    chip = chips.RecordingChip.wrap(chips.grid_chip(3, 3, random.Random(4)))
    text = "CZ Q0 Q1\nCZ Q1 Q2\nCZ Q2 Q3\n"
    layout.generate_layout(text, chip)
    original = collections.Counter.update

    def update(self, *args, **kwargs):
        chip.log.append(("Counter.update",))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(collections.Counter, "update", update)
    chip.log.clear()
    layout.generate_layout(text, chip)
    mine = chip.log[:]
    chip.log.clear()
    reference.generate_layout(text, chip)
    # The transcription also counts log_degree in a Counter; the module
    # keeps those weights natively.
    assert mine[0] == ("Counter.update",) and mine.count(("Counter.update",)) == 1
    calls = [entry for entry in chip.log if entry != ("Counter.update",)]
    assert mine[1:] == calls


class _AliasGraph:
    """Answers some neighbours with equal objects of another kind."""

    def __init__(self, graph, alias):
        self._graph, self._alias = graph, alias

    def nodes(self):
        return self._graph.nodes()

    def edges(self):
        return self._graph.edges()

    def neighbors(self, q):
        return [self._alias.get(nb, nb) for nb in self._graph.neighbors(q)]


class _Int(int):
    pass


# Qubits met first as small ints and later as equal objects of another
# kind (a float, a bool, an int subclass) are the same qubits.
@pytest.mark.parametrize("alias", [
    {q: float(q) for q in range(6)},
    {q: _Int(q) for q in range(6)},
    {1: True, 4: 4.0},
])
@pytest.mark.parametrize("text", [chips.chain_qcis(4, random.Random(3)),
                                  chips.sparse_qcis(random.Random(4), 5, 7)])
def test_equal_qubits_of_other_kinds_are_one_qubit(alias, text):
    chip = chips.grid_chip(2, 3, random.Random(5))
    mine, theirs = chips.RecordingChip.wrap(chip), chips.RecordingChip.wrap(chip)
    mine.ag, theirs.ag = _AliasGraph(mine.ag, alias), _AliasGraph(theirs.ag, alias)
    expected = reference.generate_layout(text, theirs)
    assert list(layout.generate_layout(text, mine).items()) == list(expected.items())
    assert mine.log == theirs.log


def _twisted_chip(twist, log):
    """A plain chip whose members are found in unusual ways; every call of a
    member is logged."""
    base = chips.grid_chip(3, 3, random.Random(6))
    graph = base.ag

    class Graph:
        def nodes(self):
            log.append(("nodes",))
            return graph.nodes()

        def edges(self):
            return graph.edges()

        def neighbors(self, q):
            log.append(("neighbors", q))
            if twist == "class rebound" and len(log) == 40:
                # From now on the class answers in reverse order; the look-up
                # that follows gives the class a new version tag at once.
                type(self).neighbors = (
                    lambda s, q: log.append(("rev", q)) or graph.neighbors(q)[::-1])
                assert self.nodes
            if twist == "instance shadow" and len(log) == 40:
                self.neighbors = lambda q: log.append(("own", q)) or graph.neighbors(q)[::-1]
            return graph.neighbors(q)

    class Chip(chips.PyChip):
        def qubit_score(self, q):
            log.append(("qubit_score", q))
            return super().qubit_score(q)

    chip = Chip(*base._init_args)
    chip.ag = Graph()
    if twist == "instance method":
        chip.qubit_score = lambda q: log.append(("own score", q)) or base.qubit_score(q)
    if twist == "getattribute hook":
        Chip.__getattribute__ = lambda self, name: (
            (lambda q: log.append(("hooked", q)) or base.qubit_score(q))
            if name == "qubit_score" else object.__getattribute__(self, name))
    if twist == "ag property":
        Chip.ag = property(lambda self: log.append(("ag",)) or self.__dict__["_graph"])
        chip.__dict__["_graph"] = Graph()
    return chip


# Members found on the instance, rebound on the class or on the instance in
# the middle of a call, behind a property or a __getattribute__ hook: every call
# is the one a plain attribute look-up would make at that moment.
@pytest.mark.parametrize("twist", ["plain", "class rebound", "instance shadow",
                                   "instance method", "getattribute hook", "ag property"])
@pytest.mark.parametrize("text", [chips.chain_qcis(5, random.Random(7)),
                                  chips.ring_qcis(6)])
def test_members_are_looked_up_afresh(twist, text):
    def run(fn):
        log = []
        result = fn(text, _twisted_chip(twist, log), seed=2)
        return list(result.items()), log

    mine, theirs = run(layout.generate_layout), run(reference.generate_layout)
    assert mine == theirs
    kinds = {entry[0] for entry in theirs[1]}
    assert twist == "plain" or kinds & {"rev", "own", "own score", "hooked", "ag"}


class _Colliding(str):
    """An instance-dictionary key that looks like `neighbors` to the hash
    table, and drops the graph class's method when compared with it."""

    def __hash__(self):
        return hash("neighbors")

    def __eq__(self, other):
        if other == "neighbors" and "neighbors" in vars(self.cls):
            del self.cls.neighbors
        return str.__eq__(self, other)


# The method found on the class is held while the instance's dictionary is
# looked in, as the interpreter holds it: a comparison there that removes
# it from the class leaves this call intact, and the next call fails.
def test_method_removed_during_its_own_look_up():
    def run(fn):
        base = chips.grid_chip(2, 3, random.Random(8))

        class Graph:
            def nodes(self):
                return base.ag.nodes()

            def edges(self):
                return base.ag.edges()

            def neighbors(self, q):
                return base.ag.neighbors(q)

        chip = chips.PyChip(*base._init_args)
        chip.ag = Graph()
        key = _Colliding("other")
        key.cls = Graph
        chip.ag.__dict__[key] = None
        with pytest.raises(AttributeError) as err:
            fn(chips.chain_qcis(4, random.Random(9)), chip)
        return str(err.value), "neighbors" in vars(Graph)

    assert run(layout.generate_layout) == run(reference.generate_layout) == (
        "'Graph' object has no attribute 'neighbors'", False)


# ---------------------------------------------------------------------------
# What rebound functions hand back, and qubits of other kinds


class _Score:
    """A score that is no number: it compares with floats and other scores
    by its value, and logs every comparison."""

    def __init__(self, value, log):
        self.value, self.log = value, log

    def _value(self, other):
        return other.value if isinstance(other, _Score) else other

    def __gt__(self, other):
        self.log.append((">", self.value, self._value(other)))
        return self.value > self._value(other)

    def __lt__(self, other):
        self.log.append(("<", self.value, self._value(other)))
        return self.value < self._value(other)


class _Summed(_Score):
    """A score that is no number but adds to one: `x + score` is a _Summed
    too; every addition is logged."""

    def __radd__(self, other):
        self.log.append(("+", other, self.value))
        return _Summed(other + self.value, self.log)


def _scored_by(make):
    """Rebinds _score_subgraph to the module's own with its score replaced by
    make(score, call number, log)."""
    def rebind(module, log):
        own = module._score_subgraph
        calls = []

        def score_subgraph(chip, sub, inter, degree):
            score, placed = own(chip, sub, inter, degree)
            calls.append(sub)
            return make(score, len(calls), log), placed
        return {"_score_subgraph": score_subgraph,
                "_refine_layout": lambda chip, placed, inter, seed=0: dict(placed)}
    return rebind


def _evaluated_by(make):
    """Rebinds _eval_layout to answer make(log) at every call."""
    def rebind(module, log):
        return {"_eval_layout": lambda chip, placed, inter: make(log)}
    return rebind


def _chain_scored(answer):
    """Rebinds _eval_layout to answer `answer` for the chain (its first call)
    and the module's own score afterwards."""
    def rebind(module, log):
        own = module._eval_layout

        def eval_layout(chip, placed, inter):
            log.append(len(log))
            return answer if len(log) == 1 else own(chip, placed, inter)
        return {"_eval_layout": eval_layout}
    return rebind


_STAR = "CZ Q0 Q1\nCZ Q0 Q2\nCZ Q0 Q3\n"
_CHAIN = "CZ Q0 Q1\nCZ Q1 Q2\nCZ Q2 Q3\n"


# Scores compared as the host compares them: objects that are no numbers
# (each comparison made once, in the transcription's order), integers past
# 2**53 (exactly: as doubles the second seed's score would tie with the
# first's), a score that cannot be compared, regions scored by a rebound
# _eval_layout's objects (summed with the qubit scores as the host sums
# them); a chain whose score is None is dropped, one scored by a str is kept.
@pytest.mark.parametrize("text, rebind, error", [
    (_STAR, _scored_by(lambda s, i, log: _Score(s, log)), None),
    (_STAR, _scored_by(lambda s, i, log: 2 ** 53 + (i == 3) if i in (1, 3) else 0), None),
    (_STAR, _scored_by(lambda s, i, log: object()), TypeError),
    (_STAR, _evaluated_by(lambda log: _Summed(len(log) % 3 + 0.5, log)), None),
    (_CHAIN, _chain_scored(None), None),
    (_CHAIN, _chain_scored("perfect"), None),
], ids=["objects", "big ints", "incomparable", "evaluated objects", "None chain", "str chain"])
def test_rebound_scores_are_compared_as_the_host_compares_them(text, rebind, error):
    def run(module):
        log = []
        chip = chips.RecordingChip.wrap(chips.grid_chip(3, 3, random.Random(11)))
        with pytest.MonkeyPatch.context() as patch:
            for name, fn in rebind(module, log).items():
                patch.setattr(module, name, fn)
            result = outcome(module.generate_layout, text, chip, seed=1)
        return result, log, chip.log

    mine, theirs = run(layout), run(reference)
    assert mine == theirs
    assert theirs[0][:2] == ("raised", error) if error else theirs[0][0] == "value"


class _ChangingNodes(chips.Graph):
    """A graph whose second nodes() call yields one qubit more."""

    def __init__(self, graph, extra):
        super().__init__(graph.nodes(), graph.edges())
        self.extra, self.calls = extra, 0

    def nodes(self):
        self.calls += 1
        return super().nodes() + ([self.extra] if self.calls == 2 else [])


# The qubit the scores lack is the KeyError's one argument, a tuple too.
@pytest.mark.parametrize("extra", [(9, 9), 9, None])
def test_qubit_missing_from_the_first_nodes_call_is_the_key_error(extra):
    def run(fn):
        nodes = [(0, 0), (0, 1), (1, 1), (1, 0)]
        ring = {(nodes[i], nodes[(i + 1) % 4]): 0.01 * (i + 1) for i in range(4)}
        chip = chips.RecordingChip(nodes, ring)
        chip.ag = _ChangingNodes(chip.ag._graph, extra)
        return outcome(fn, "CZ Q0 Q1\nCZ Q1 Q2\nCZ Q2 Q0\n", chip), chip.log

    mine, theirs = run(layout.generate_layout), run(reference.generate_layout)
    assert mine == theirs and theirs[0] == raised(KeyError(extra))
