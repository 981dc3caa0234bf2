"""The native chip description type: its members, construction and its
errors, the JSON and pickle forms, snapshots of other chip descriptions,
the bundled chips, and the layout module answering it natively with the
results it gives through the chip's Python methods."""

import collections
import collections.abc
import json
import math
import pickle
import random
import subprocess
import sys
import threading
from pathlib import Path

import pytest
from layout_devkit import chips
from layout_devkit import reference as ref
from layout_devkit.compare import outcome, raised

from velmora.qcompiler.mapping import chip as chipmod
from velmora.qcompiler.mapping import layout
from velmora.qcompiler.mapping.chip import Chip

INF = float("inf")
ROOT = Path(__file__).resolve().parent.parent


def small():
    """A line 0-1-2 (coupler 1 given as (2, 1)), a pair 3-4, a lone qubit 5."""
    return Chip([(0, 1, 0.01), (2, 1, 0.02), (3, 4, 0.03)],
                readout_err={0: 0.02, 1: 0.03, 2: 0.04, 3: 0.05, 4: 0.06, 5: 0.07},
                single_err={0: 0.001, 1: 0.002}, name="small")


def answers(chip):
    """Everything a chip description answers, as plain data."""
    nodes = list(chip.ag.nodes())
    out = {"nodes": nodes, "edges": [tuple(e) for e in chip.ag.edges()],
           "neighbors": {q: list(chip.ag.neighbors(q)) for q in nodes},
           "score": {q: float(chip.qubit_score(q)) for q in nodes},
           "readout": {q: chip.readout_err.get(q, 10) for q in nodes},
           "single": {q: chip.single_err.get(q, 1) for q in nodes},
           "coupling": {}, "cz": {}, "distance": {}}
    for p in nodes:
        for q in nodes:
            coupled = bool(chip.coupling(p, q))
            out["coupling"][p, q] = coupled
            if coupled:
                out["cz"][p, q] = chip.cz_error(p, q)
            out["distance"][p, q] = chip.distance(p, q)
    return out


def random_sources(count, seed=5):
    rng = random.Random(seed)
    return [chips.random_chip(rng) for _ in range(count)]


# ---------------------------------------------------------------------------
# Members


def test_members_answer_the_chip_description_contract():
    c = small()
    assert c.ag.nodes() == [0, 1, 2, 3, 4, 5]
    assert c.ag.edges() == [(0, 1), (2, 1), (3, 4)]
    assert [c.ag.neighbors(q) for q in range(6)] == [[1], [0, 2], [1], [4], [3], []]
    assert c.coupling(1, 2) is True and c.coupling(2, 1) is True
    assert c.coupling(0, 2) is False and c.coupling(0, 0) is False
    assert c.cz_error(1, 2) == c.cz_error(2, 1) == 0.02
    assert c.distance(0, 2) == 2 and type(c.distance(0, 2)) is int
    assert c.distance(1, 1) == 0
    assert c.distance(0, 3) == INF and c.distance(5, 4) == INF
    assert c.readout_err.get(5, 10) == 0.07 and c.single_err.get(5, 1) == 1
    assert c.readout_err.get(99, 10) == 10
    assert len(c) == 6 and c.name == "small"
    assert repr(c) == "<Chip 'small': 6 qubits, 3 couplers>"
    with pytest.raises(TypeError):
        c.readout_err[0] = 0.5
    # Each access gives new lists: changing one does not change the chip.
    c.ag.nodes().append(7)
    c.ag.neighbors(1).clear()
    assert c.ag.nodes() == [0, 1, 2, 3, 4, 5] and c.ag.neighbors(1) == [0, 2]


def test_default_score_formula():
    c = small()
    assert c.qubit_score(1) == (1 - 0.03) * (1 - 0.002) * (((1 - 0.01) + (1 - 0.02)) / 2)
    assert c.qubit_score(3) == (1 - 0.05) * (1 - 0.0) * (1 - 0.03)
    assert c.qubit_score(5) == (1 - 0.07) * 1.0 * 1.0          # no coupler
    given = Chip([(0, 1, 0.01)], qubit_scores={0: 7})
    assert given.qubit_score(0) == 7.0
    assert given.qubit_score(1) == 1.0 * 1.0 * (1 - 0.01)    # not given: formula


@pytest.mark.parametrize("call", [
    lambda c: c.qubit_score(99), lambda c: c.ag.neighbors(99), lambda c: c.coupling(0, 99),
    lambda c: c.coupling(99, 0), lambda c: c.cz_error(99, 0), lambda c: c.distance(0, 99),
    lambda c: c.distance("0", 0)])
def test_unknown_qubit_raises_key_error_naming_it(call):
    with pytest.raises(KeyError, match="99|'0'"):
        call(small())


def test_uncoupled_cz_error_is_a_key_error():
    with pytest.raises(KeyError, match="qubits 0 and 2 share no coupler"):
        small().cz_error(0, 2)


def test_qubits_equal_to_an_id_are_that_qubit():
    c = small()
    assert c.qubit_score(1.0) == c.qubit_score(True) == c.qubit_score(1)
    assert c.ag.neighbors(1.0) == [0, 2]


class _Errors(collections.abc.Mapping):
    """A user-defined mapping (not a dict)."""

    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, q):
        return self._data[q]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


@pytest.mark.parametrize("kwargs, nodes", [
    (dict(couplers=[(5, 3, 0.01), (3, 9, 0.02)]), [5, 3, 9]),
    (dict(couplers=[(5, 3, 0.01)], readout_err={8: 0.1, 1: 0.1}, qubit_scores={4: 1}),
     [5, 3, 1, 4, 8]),
    (dict(couplers=[(5, 3, 0.01)], qubits=[3, 7, 5]), [3, 7, 5]),
    (dict(couplers={(2, 0): 0.01, (0, 1): 0.02}), [2, 0, 1]),
    (dict(couplers=[]), []),
    (dict(couplers=[], single_err=_Errors({3: 0.001, 2: 0.002})), [2, 3]),
])
def test_qubit_order(kwargs, nodes):
    assert Chip(**kwargs).ag.nodes() == nodes


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(couplers=[(1, 1, 0.01)]), ValueError, r"coupler \(1, 1\) couples qubit 1 to itself"),
    (dict(couplers=[(0, 1, 0.01), (0, 1, 0.02)]), ValueError, r"duplicate coupler \(0, 1\)"),
    (dict(couplers=[(0, 1, 0.01), (1, 0, 0.02)]), ValueError, r"duplicate coupler \(1, 0\)"),
    (dict(couplers=[(0, 1, -0.01)]), ValueError, r"cz error of coupler \(0, 1\) is -0.01"),
    (dict(couplers=[(0, 1, float("nan"))]), ValueError, r"cz error of coupler \(0, 1\) is NaN"),
    (dict(couplers=[(0, 1, 1.5)]), ValueError, "between 0 and 1"),
    (dict(couplers=[(0, 1, "0.1")]), TypeError, "must be a number"),
    (dict(couplers=[(0, 1, 0.1)], readout_err={1: float("nan")}), ValueError,
     "readout error of qubit 1 is NaN"),
    (dict(couplers=[(0, 1, 0.1)], single_err={0: -1}), ValueError,
     "single-qubit error of qubit 0 is -1.0"),
    (dict(couplers=[(0, 1, 0.1)], qubit_scores={0: float("nan")}), ValueError,
     "score of qubit 0 is NaN"),
    (dict(couplers=[(0, 1, 0.1)], qubits=[0]), ValueError,
     r"coupler \(0, 1\) names qubit 1, which is not"),
    (dict(couplers=[(0, 1, 0.1)], qubits=[0, 1], readout_err={2: 0.1}), ValueError,
     "names qubit 2"),
    (dict(couplers=[], qubits=[0, 1, 0]), ValueError, "qubit 0 is listed twice"),
    (dict(couplers=[(-1, 1, 0.1)]), ValueError, "non-negative integers, got -1"),
    (dict(couplers=[("a", 1, 0.1)]), TypeError, "qubit ids are integers, got 'a'"),
    (dict(couplers=[(0.0, 1, 0.1)]), TypeError, "qubit ids are integers, got 0.0"),
    (dict(couplers=[(0, 1)]), ValueError, r"a coupler \(a, b, cz_error\) must hold 3 items"),
    (dict(couplers=[5]), TypeError, "must hold 3 items"),
    (dict(couplers=[(0, 1, 0.1)], readout_err=[0.1]), TypeError, "readout_err must be a mapping"),
    (dict(couplers=[(0, 1, 0.1)], name=5), TypeError, "name must be a str"),
])
def test_construction_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        Chip(**kwargs)


def test_errors_from_the_caller_propagate_unchanged():
    class Boom(Exception):
        pass

    def couplers():
        yield (0, 1, 0.1)
        raise Boom

    with pytest.raises(Boom):
        Chip(couplers())


# ---------------------------------------------------------------------------
# JSON and pickle


def snapshots(count=12, seed=5):
    return [Chip.from_description(src) for src in random_sources(count, seed)]


@pytest.mark.parametrize("index", range(12))
def test_json_and_pickle_round_trips(index):
    c = snapshots()[index]
    again = Chip.from_json(c.to_json())
    assert again == c and hash(again) == hash(c) and answers(again) == answers(c)
    assert Chip.from_description(c) == c
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(c, protocol))
        assert type(back) is Chip and back == c and back.name == c.name
        assert answers(back) == answers(c)


def test_json_format_fields():
    doc = json.loads(small().to_json(indent=1))
    assert doc["format"] == "velmora-chip" and doc["version"] == 1 and doc["name"] == "small"
    assert doc["qubits"][1] == {"id": 1, "readout_error": 0.03, "single_error": 0.002,
                                "score": small().qubit_score(1)}
    assert doc["qubits"][5] == {"id": 5, "readout_error": 0.07, "score": 0.9299999999999999}
    assert doc["couplers"][1] == {"qubits": [2, 1], "cz_error": 0.02}
    assert "distances" not in doc and all("neighbors" not in q for q in doc["qubits"])
    # Optional per-qubit fields may be left out; drawing coordinates are allowed.
    text = json.dumps({"format": "velmora-chip", "version": 1,
                       "qubits": [{"id": 0, "x": 0, "y": 1}, {"id": 1}],
                       "couplers": [{"qubits": [0, 1], "cz_error": 0.01}]})
    c = Chip.from_json(text)
    assert c.name == "chip" and dict(c.readout_err) == {} and c.qubit_score(0) == 0.99


def _doc():
    return {"format": "velmora-chip", "version": 1, "name": "x",
            "qubits": [{"id": 0, "readout_error": 0.02}, {"id": 1}, {"id": 2}],
            "couplers": [{"qubits": [0, 1], "cz_error": 0.01},
                         {"qubits": [1, 2], "cz_error": 0.02}]}


def _without(path):
    def edit(doc):
        *head, last = path
        for key in head:
            doc = doc[key]
        del doc[last]
    return edit


def _set(path, value):
    def edit(doc):
        *head, last = path
        for key in head:
            doc = doc[key]
        doc[last] = value
    return edit


@pytest.mark.parametrize("edit, message", [
    (_without(["format"]), "the document lacks the field 'format'"),
    (_without(["qubits"]), "lacks the field 'qubits'"),
    (_without(["couplers"]), "lacks the field 'couplers'"),
    (_without(["qubits", 1, "id"]), "qubit entry 1 lacks the field 'id'"),
    (_without(["couplers", 1, "cz_error"]), "coupler entry 1 lacks the field 'cz_error'"),
    (_without(["couplers", 0, "qubits"]), "coupler entry 0 lacks the field 'qubits'"),
    (_set(["format"], "other"), "format must be"),
    (_set(["version"], 2), "unsupported version 2"),
    (_set(["qubits", 0, "readout"], 0.1), "unknown field 'readout' in qubit entry 0"),
    (_set(["qubits", 0, "readout_error"], -0.5), "readout error of qubit 0 is -0.5"),
    (_set(["qubits", 2, "id"], 1), "qubit 1 is listed twice"),
    (_set(["couplers", 1, "qubits"], [1, 1]), "couples qubit 1 to itself"),
    (_set(["couplers", 1, "qubits"], [1, 0]), r"duplicate coupler \(1, 0\)"),
    (_set(["couplers", 1, "qubits"], [1, 7]), "names qubit 7, which is not among the qubits"),
    (_set(["couplers", 1, "qubits"], [1]), "must hold 2 items"),
    (_set(["couplers", 1, "cz_error"], None), "must be a number"),
    (_set(["qubits", 0, "neighbors"], [1]),
     "'neighbors' must be given for every qubit or for none"),
    (_set(["distances"], [[0]]), "one row per qubit"),
    (_set(["qubits"], {}), "'qubits' must be a list"),
])
def test_json_errors(edit, message):
    doc = _doc()
    Chip.from_json(json.dumps(doc))      # the base document is valid
    edit(doc)
    with pytest.raises((ValueError, TypeError), match=message):
        Chip.from_json(json.dumps(doc))


def test_json_text_errors():
    with pytest.raises(ValueError):
        Chip.from_json("{not json")
    with pytest.raises(ValueError, match="the document must be an object"):
        Chip.from_json("[]")
    with pytest.raises(TypeError, match="str or bytes"):
        Chip.from_json(5)


# ---------------------------------------------------------------------------
# Snapshots


class Reordered(chips.PyChip):
    """A PyChip whose neighbour lists are reversed and whose distances are
    doubled: a snapshot must keep both, as neither follows from couplers."""

    class _Graph(chips.Graph):
        def neighbors(self, q):
            return list(reversed(self._adj[q]))

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.ag = self._Graph(self.ag.nodes(), self.ag.edges())
        self.name = "reordered"

    def distance(self, p, q):
        return 2 * super().distance(p, q)


@pytest.mark.parametrize("index", range(20))
def test_snapshot_answers_what_the_source_answers(index):
    source = random_sources(20, seed=11)[index]
    assert answers(Chip.from_description(source)) == answers(source)


def test_snapshot_keeps_neighbour_order_and_distances_through_json_and_pickle():
    base = chips.grid_chip(3, 3, random.Random(2))
    source = Reordered(*base._init_args)
    snap = Chip.from_description(source)
    assert snap.name == "reordered"
    assert answers(snap) == answers(source)
    assert snap.ag.neighbors(4) == [7, 5, 3, 1]
    doc = json.loads(snap.to_json())
    assert doc["qubits"][4]["neighbors"] == [7, 5, 3, 1] and doc["distances"][0][8] == 8
    assert answers(Chip.from_json(snap.to_json())) == answers(source)
    assert answers(pickle.loads(pickle.dumps(snap))) == answers(source)


def test_snapshot_asks_each_member_once_in_the_documented_order():
    base = chips.lattice_chip(2, 3, random.Random(4))
    source = chips.RecordingChip.wrap(base)
    Chip.from_description(source)
    nodes = base.ag.nodes()
    expected = [("ag",), ("nodes",), ("edges",)]
    for q in nodes:
        expected += [("neighbors", q), ("qubit_score", q)]
    expected += [("cz_error", a, b) for a, b in base.ag.edges()]
    expected += [("distance", p, q) for i, p in enumerate(nodes) for q in nodes[i:]]
    logged = [e for e in source.log if e[0] not in ("readout_err", "single_err")]
    assert logged == expected
    lookups = [e[:2] for e in source.log if e[0] in ("readout_err", "single_err")]
    assert lookups == [(t, q) for q in nodes for t in ("readout_err", "single_err")]


class _Int(int):
    """An int subclass with a conversion of its own, which reading the int
    directly does not use."""

    def __float__(self):
        return 0.5


# Numbers are read as the layout reads a chip's: int subclasses (bool is
# one) by their value.
@pytest.mark.parametrize("number", [True, False, _Int(3)])
def test_snapshot_reads_int_subclasses_as_ints(number):
    base = chips.line_chip(3, random.Random(6))
    source = chips.PyChip(*base._init_args[:2], scores={0: number, 1: 0.5, 2: 0.25})
    source.distance = lambda p, q: number if p != q else 0
    snap = Chip.from_description(source)
    assert snap.qubit_score(0) == snap.distance(0, 2) == int(number)
    text = chips.chain_qcis(3, random.Random(7))
    assert layout.generate_layout(text, snap) == layout.generate_layout(text, source)


def test_snapshot_of_a_chip_lacking_error_entries():
    base = chips.line_chip(3, random.Random(1))
    src = chips.PyChip(*base._init_args[:3], readout={0: 0.05}, single={})
    snap = Chip.from_description(src)
    assert dict(snap.readout_err) == {0: 0.05} and dict(snap.single_err) == {}
    assert answers(snap) == answers(src)


class _Broken(chips.PyChip):
    def __init__(self, neighbors, edges=None):
        super().__init__([0, 1, 2], {(0, 1): 0.01, (1, 2): 0.02})
        self._neighbors = neighbors
        if edges is not None:
            self.ag._edges = edges
        self.ag.neighbors = lambda q: self._neighbors.get(q, self.ag._adj[q])


@pytest.mark.parametrize("source, message", [
    (_Broken({1: [0]}), r"ag.neighbors\(1\) misses 1 of the qubit's couplers"),
    (_Broken({0: [1, 1]}), r"ag.neighbors\(0\) yields qubit 1 twice"),
    (_Broken({0: [0]}), r"ag.neighbors\(0\) yields qubit 0 itself"),
    (_Broken({0: [2]}), r"yields qubit 2, but there is no coupler \(0, 2\)"),
    (_Broken({}, edges=[(0, 1), (1, 0)]), "duplicate coupler"),
    (_Broken({}, edges=[(0, 5)]), "names qubit 5"),
])
def test_inconsistent_source_is_refused(source, message):
    with pytest.raises(ValueError, match=message):
        Chip.from_description(source)


def test_exception_of_the_source_propagates_unchanged():
    class Boom(Exception):
        pass

    source = chips.RecordingChip.wrap(chips.line_chip(4))
    error = Boom()

    def distance(p, q):
        raise error
    source.distance = distance
    with pytest.raises(Boom) as info:
        Chip.from_description(source)
    assert info.value is error


# ---------------------------------------------------------------------------
# networkx


class FakeGraph:
    """The part of the networkx graph interface that from_networkx reads."""

    def __init__(self, nodes, edges, name=""):
        self._nodes, self._edges, self.name = nodes, edges, name

    def nodes(self, data=False):
        return list(self._nodes.items())

    def edges(self, data=False):
        return [(a, b, d) for (a, b), d in self._edges.items()]


def test_from_networkx_style_graph():
    g = FakeGraph({2: {"readout_error": 0.03, "single_error": 0.001}, 0: {"score": 5}, 7: {}},
                  {(2, 0): {"cz_error": 0.02}}, name="fake")
    c = Chip.from_networkx(g)
    assert c.name == "fake" and c.ag.nodes() == [2, 0, 7] and c.ag.edges() == [(2, 0)]
    assert c.cz_error(0, 2) == 0.02 and c.qubit_score(0) == 5.0
    assert dict(c.readout_err) == {2: 0.03} and c.distance(7, 0) == INF
    with pytest.raises(ValueError, match=r"graph edge \(0, 7\) has no 'cz_error'"):
        Chip.from_networkx(FakeGraph({0: {}, 7: {}}, {(0, 7): {"weight": 1}}))


def test_from_networkx():
    nx = pytest.importorskip("networkx")
    g = nx.Graph(name="nx")
    g.add_node(0, readout_error=0.02)
    g.add_node(1, readout_error=0.03, single_error=0.002)
    g.add_edge(0, 1, cz_error=0.01)
    c = Chip.from_networkx(g)
    assert c.ag.edges() == [(0, 1)] and c.readout_err.get(1) == 0.03 and c.name == "nx"


# ---------------------------------------------------------------------------
# Bundled chips


def test_bundled_chips():
    names = chipmod.bundled_names()
    assert {"lattice_66", "heavy_hex_127"} <= set(names)
    lattice = chipmod.bundled("lattice_66")
    shape = chips.lattice_chip(6, 11)
    assert lattice.ag.nodes() == shape.ag.nodes() and lattice.ag.edges() == shape.ag.edges()
    assert len(lattice.ag.edges()) == 105
    assert max(len(lattice.ag.neighbors(q)) for q in lattice.ag.nodes()) == 4
    heavy = chipmod.bundled("heavy_hex_127")
    assert len(heavy) == 127 and max(len(heavy.ag.neighbors(q)) for q in heavy.ag.nodes()) == 3
    for name in names:
        c = chipmod.bundled(name)
        nodes = c.ag.nodes()
        assert all(c.distance(nodes[0], q) < INF for q in nodes), f"{name} is not connected"
        assert all(0.01 <= c.readout_err[q] <= 0.08 and 0.0005 <= c.single_err[q] <= 0.005
                   for q in nodes)
        assert all(0.005 <= c.cz_error(a, b) <= 0.05 for a, b in c.ag.edges())
    with pytest.raises(ValueError, match="no bundled chip 'nope'"):
        chipmod.bundled("nope")


def test_bundled_files_are_what_the_generator_writes(tmp_path):
    subprocess.run([sys.executable, str(ROOT / "tools" / "make_chips.py"), str(tmp_path)],
                   check=True, capture_output=True)
    bundled = ROOT / "src" / "velmora" / "qcompiler" / "mapping" / "chips"
    written = sorted(p.name for p in tmp_path.glob("*.json"))
    assert written == sorted(p.name for p in bundled.glob("*.json"))
    for name in written:
        assert (tmp_path / name).read_text() == (bundled / name).read_text()


# ---------------------------------------------------------------------------
# The layout module and the native chip


class Delegate:
    """A plain Python chip description that forwards every question to a
    native chip's Python methods (so the layout module takes its generic
    path)."""

    def __init__(self, chip):
        self._chip = chip
        self.readout_err = chip.readout_err
        self.single_err = chip.single_err

    @property
    def ag(self):
        return self._chip.ag

    def qubit_score(self, q):
        return self._chip.qubit_score(q)

    def coupling(self, p, q):
        return self._chip.coupling(p, q)

    def cz_error(self, p, q):
        return self._chip.cz_error(p, q)

    def distance(self, p, q):
        return self._chip.distance(p, q)


def same_everywhere(name, native, *args, **kwargs):
    """layout.name on the native chip, on a Delegate of it, and the plain
    transcription on the native chip all give the same outcome."""
    got = outcome(getattr(layout, name), native, *args, **kwargs)
    assert got == outcome(getattr(layout, name), Delegate(native), *args, **kwargs)
    assert got == outcome(getattr(ref, name), native, *args, **kwargs)
    return got


def counter_of(qcis):
    return layout._extract_interactions(qcis)


@pytest.mark.parametrize("index", range(16))
def test_layout_functions_agree_on_native_and_python_chips(index):
    rng = random.Random(1000 + index)
    native = Chip.from_description(random_sources(16, seed=21)[index])
    nodes = native.ag.nodes()
    for _ in range(3):
        qcis = chips.random_qcis(rng, 8)
        num_log, interactions = counter_of(qcis)
        seed = rng.randrange(1000)
        got = outcome(layout.generate_layout, qcis, native, seed=seed)
        assert got == outcome(layout.generate_layout, qcis, Delegate(native), seed=seed)
        assert got == outcome(ref.generate_layout, qcis, native, seed=seed)
        q = rng.choice(nodes)
        for stretched in (False, True):
            same_everywhere("_grow_connected_subgraph", native, q, max(num_log, 1),
                            stretched=stretched)
        if num_log <= 6:
            same_everywhere("_find_best_path", native, max(num_log, 1))
            same_everywhere("_chain_layout", native, interactions, num_log)
        if num_log <= len(nodes):
            sub = rng.sample(nodes, num_log)
            placement = dict(enumerate(sub))
            same_everywhere("_eval_layout", native, placement, interactions)
            same_everywhere("_bfs_layout", native, sub, interactions, num_log)
            degree = collections.Counter()
            for key, cnt in interactions.items():
                for x in key:
                    degree[x] += cnt
            same_everywhere("_score_subgraph", native, sub, interactions, degree)
            same_everywhere("_refine_layout", native, placement, interactions, seed=seed)


def test_foreign_qubits_give_the_errors_of_the_python_methods():
    native = chipmod.bundled("lattice_66")
    _, interactions = counter_of("CZ Q0 Q1\nCZ Q1 Q2\n")
    for placement in ({0: 0, 1: 1, 2: 999}, {0: 0, 1: 0.0 + 12, 2: "x"}, {0: 0, 1: 1, 2: 3}):
        got = same_everywhere("_eval_layout", native, placement, interactions)
    assert got[0] == "value"
    got = same_everywhere("_eval_layout", native, {0: 0, 1: 999, 2: 1}, interactions)
    assert got == raised(KeyError("qubit 999 is not on the chip"))


def test_bundled_lattice_layouts_agree():
    native = chipmod.bundled("lattice_66")
    rng = random.Random(3)
    circuits = (chips.chain_qcis(12, rng), chips.sparse_qcis(rng, 9, 14),
                chips.dense_qcis(rng, 8, 30))
    for qcis in circuits:
        got = outcome(layout.generate_layout, qcis, native, seed=7)
        assert got[0] == "value"
        assert got == outcome(layout.generate_layout, qcis, Delegate(native), seed=7)


def test_a_subclass_is_asked_through_its_python_methods():
    class Scored(Chip):
        calls = 0

        def qubit_score(self, q):
            Scored.calls += 1
            return -super().qubit_score(q)

    base = chipmod.bundled("grid_4x4")
    sub = Scored.from_json(base.to_json())
    assert type(sub) is Scored
    qcis = chips.dense_qcis(random.Random(1), 5, 12)
    got = outcome(layout.generate_layout, qcis, sub, seed=1)
    assert Scored.calls > 0
    assert got == outcome(ref.generate_layout, qcis, sub, seed=1)


def test_layout_module_does_not_import_the_chip_module():
    code = ("import sys\n"
            "from layout_devkit import chips\n"
            "from velmora.qcompiler.mapping import layout\n"
            "layout.generate_layout('CZ Q0 Q1\\nCZ Q1 Q2\\n', chips.line_chip(5))\n"
            "print('velmora.qcompiler.mapping._chip' in sys.modules)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_native_chip_survives_the_layout_call():
    # The chip access object holds the chip; nothing of it is kept after.
    c = chipmod.bundled("grid_4x4")
    before = sys.getrefcount(c)
    for _ in range(5):
        layout.generate_layout("CZ Q0 Q1\nCZ Q1 Q2\nCZ Q2 Q0\n", c, seed=2)
    assert sys.getrefcount(c) == before
    assert math.isfinite(c.qubit_score(0))


def test_threads_sharing_one_native_chip_get_the_sequential_results():
    native = chipmod.bundled("lattice_66")
    rng = random.Random(8)
    jobs = [(chips.random_qcis(rng, 9), rng.randrange(100)) for _ in range(24)]
    expected = [outcome(layout.generate_layout, qcis, native, seed=seed) for qcis, seed in jobs]
    results = [None] * len(jobs)
    # A fresh copy: its hop rows are first made by the threads at once.
    shared = Chip.from_json(native.to_json())

    def work(first):
        for i in range(first, len(jobs), 8):
            qcis, seed = jobs[i]
            results[i] = outcome(layout.generate_layout, qcis, shared, seed=seed)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == expected


class OneFarPair(Delegate):
    """A native chip's description with one pair's distance changed."""

    def __init__(self, chip, pair, distance):
        super().__init__(chip)
        self._pair, self._far = frozenset(pair), distance

    def distance(self, p, q):
        return self._far if frozenset((p, q)) == self._pair else self._chip.distance(p, q)


# A snapshot keeps no table while the distances are the hop counts; the
# first that is not (on the first, a middle or the last pair read) makes the
# whole table, the hop counts read before it included.
@pytest.mark.parametrize("pair", [(0, 0), (0, 5), (4, 9), (11, 11)])
def test_snapshot_keeps_distances_that_differ_from_the_hop_counts(pair):
    base = Chip.from_description(chips.lattice_chip(3, 4, random.Random(6)))
    plain = Chip.from_description(Delegate(base))
    assert "distances" not in json.loads(plain.to_json()) and plain == base
    source = OneFarPair(base, pair, 7.5)
    snap = Chip.from_description(source)
    assert answers(snap) == answers(source)
    assert json.loads(snap.to_json())["distances"][pair[1]][pair[0]] == 7.5
    assert snap != base


@pytest.mark.parametrize("length, refused", [(65535, False), (65536, True)])
def test_a_connected_part_holds_at_most_65535_qubits(length, refused):
    # Hop counts are kept in 16 bits; the sentinel stays above every count.
    couplers = [(q, q + 1, 0.01) for q in range(length - 1)]
    if refused:
        with pytest.raises(ValueError, match="at most 65535 qubits, not 65536"):
            Chip(couplers)
        return
    line = Chip(couplers + [(length, length + 1, 0.01)])
    assert (line.distance(0, length - 1), line.distance(length - 1, 1)) == (length - 1, length - 2)
    assert line.distance(0, length) == INF and line.distance(length + 1, length) == 1


def test_layouts_on_a_line_longer_than_a_byte_of_hops_follow_the_transcription():
    # Counts of 254 hops or more are read from a row's 16-bit copy.
    line = Chip([(q, q + 1, 0.01 + (q % 5) * 0.002) for q in range(300)])
    assert [line.distance(0, q) for q in (253, 254, 255, 300)] == [253, 254, 255, 300]
    qcis = "CZ Q0 Q1\nCZ Q1 Q2\nCZ Q2 Q3\nCZ Q0 Q3\n"
    assert outcome(layout.generate_layout, qcis, line) == outcome(ref.generate_layout, qcis, line)
    placement = {0: 0, 1: 299, 2: 150}
    interactions = {(0, 1): 1, (1, 2): 2}
    same_everywhere("_eval_layout", line, placement, interactions)


class Rescored(Delegate):
    """A native chip's description with its scores mapped through `score`."""

    def __init__(self, chip, score):
        super().__init__(chip)
        self._score = score

    def qubit_score(self, q):
        return self._score(self._chip.qubit_score(q))


# The native path search skips subtrees that cannot beat the best path; with
# tied, coarse and spread scores it must still return the first best path of
# the full search that a Python chip gets.
@pytest.mark.parametrize("score", [
    lambda s: s,
    lambda s: round(s, 1),
    lambda s: 1.0,
    lambda s: math.floor(s * 8) * 0.125 - 0.5,
    lambda s: s * 1e6,
], ids=["plain", "rounded", "equal", "steps", "large"])
def test_native_path_search_equals_the_full_search(score):
    for index, source in enumerate(random_sources(6, seed=77)):
        native = Chip.from_description(Rescored(Chip.from_description(source), score))
        for length in range(1, 9):
            for top_k in (50, 2):
                got = layout._find_best_path(native, length, top_k)
                assert got == layout._find_best_path(Delegate(native), length, top_k), \
                    (index, length, top_k)


# Region growth on the native tables against the growth a Python chip gets,
# ties between scores and between penalties included.
@pytest.mark.parametrize("score", [
    lambda s: s,
    lambda s: round(s, 1),
    lambda s: 1.0,
], ids=["plain", "rounded", "equal"])
def test_native_growth_equals_the_growth_through_python(score):
    for source in random_sources(6, seed=78):
        native = Chip.from_description(Rescored(Chip.from_description(source), score))
        nodes = native.ag.nodes()
        for seed in nodes[:4]:
            for size in (1, 3, len(nodes) // 2, len(nodes)):
                for stretched in (False, True):
                    got = layout._grow_connected_subgraph(native, seed, size, stretched)
                    assert got == layout._grow_connected_subgraph(Delegate(native), seed, size,
                                                                  stretched)


class Flip:
    """A `stretched` whose truth alternates, asked once per growth step."""

    def __init__(self):
        self.asked = 0

    def __bool__(self):
        self.asked += 1
        return self.asked % 2 == 0


class Size:
    """A region size that only compares: len(sub) < Size(n)."""

    def __init__(self, n):
        self.n = n
        self.asked = 0

    def __gt__(self, length):
        self.asked += 1
        return length < self.n


# Sizes and modes that Python decides (a float, an object compared at every
# step, a truth asked at every step) on the native tables too: the same
# region, and the same questions asked as often.
@pytest.mark.parametrize("size, stretched", [
    (lambda n: float(n), lambda: True),
    (lambda n: n, Flip),
    (Size, Flip),
], ids=["float-size", "flipping-mode", "object-size"])
def test_native_growth_with_sizes_and_modes_python_decides(size, stretched):
    for source in random_sources(4, seed=79):
        rescored = Rescored(Chip.from_description(source), lambda s: round(s, 1))
        native = Chip.from_description(rescored)
        nodes = native.ag.nodes()
        for seed in nodes[:3]:
            runs = []
            for chip in (native, Delegate(native)):
                wanted, mode = size(len(nodes) // 2 + 1), stretched()
                runs.append((layout._grow_connected_subgraph(chip, seed, wanted, mode),
                             getattr(wanted, "asked", None), getattr(mode, "asked", None)))
            assert runs[0] == runs[1]
