"""The quality-first layout search: valid layouts, perfect embeddings where
they exist, error-aware choices, and the same layout on any thread count."""

import os
import pathlib
import random
import subprocess
import sys
from collections import Counter

import pytest

from layout_devkit.chips import PyChip, chain_qcis, grid_chip, lattice_chip, random_qcis, ring_qcis

from velmora.qcompiler.mapping import layout
from velmora.qcompiler.mapping.chip import Chip, bundled
from velmora.qcompiler.mapping import _search
from velmora.qcompiler.mapping.search import search_layout

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples" / "circuits"


def pairs_of(qcis):
    return [tuple(pair) for pair in layout._extract_interactions(qcis)[1]]


def assert_valid(qcis, chip, placement):
    num_log = layout._extract_interactions(qcis)[0]
    assert sorted(placement) == list(range(num_log))
    values = list(placement.values())
    assert len(set(values)) == len(values)
    assert set(values) <= set(chip.ag.nodes())


def uncoupled(qcis, chip, placement):
    return [(a, b) for a, b in pairs_of(qcis) if not chip.coupling(placement[a], placement[b])]


def qcis_of(pairs, measure=True):
    qubits = sorted({q for pair in pairs for q in pair})
    text = "".join(f"CZ Q{a} Q{b}\n" for a, b in pairs)
    return text + ("M " + " ".join(f"Q{q}" for q in qubits) + "\n" if measure else "")


def native(py_chip):
    return Chip.from_description(py_chip)


CIRCUITS = sorted(EXAMPLES.glob("*.qcis"))


@pytest.mark.parametrize("path", CIRCUITS, ids=lambda p: p.stem)
@pytest.mark.parametrize("chip_name", ["lattice_66", "heavy_hex_127", "grid_4x4"])
def test_layouts_are_valid_and_match_the_exact_strategy_on_what_fits(path, chip_name):
    chip = bundled(chip_name)
    qcis = path.read_text()
    exact = layout.generate_layout(qcis, chip, 3)
    found = search_layout(qcis, chip, 3)
    if exact is None:
        assert found is None
        return
    assert_valid(qcis, chip, found)


@pytest.mark.parametrize("text", [
    "CZ Q0 Q1\ncz q1 Q2\nSWAP Q2 Q3 Q4\nM Q0 Q5\nH Q7 Q8\n",
    "\tcz Q3 Q1 1.57\r\n\x0b# comment Q9\x1cSwap Q1 Q0\nCZ Q2 Q2\nX2P Q6\nM Q+6 Q007\n",
    # a tab and a 0x1f inside long lines of other gates end no line
    "RZ Q0 0.25\tand then\x1fCZ Q1 Q2 more\nX2P Q3 text long enough\x1fM Q4\rCZ Q0 Q1",
    # read by the interpreter: non-ASCII text, underscores and other digits
    "CZ Q1_0 Q\u0663\u2028cz Q3 Q10\u3000M Q3\nM Q-1 Q1_1\n",
    (EXAMPLES / "random_20.qcis").read_text(),
])
def test_the_gate_reader_sees_the_pairs_the_layout_module_counts(text):
    num_log, interactions = layout._extract_interactions(text)
    gates, measured = _search.read_circuit(text, num_log)
    counted = Counter(frozenset((a, b)) for a, b, _ in gates)
    assert counted == Counter({pair: n for pair, n in interactions.items() if len(pair) == 2 and min(pair) >= 0})
    swaps = sum(1 for line in text.splitlines() if line.split()[:1] in (["SWAP"], ["Swap"]))
    assert sum(w == 3.0 for _, _, w in gates) == swaps
    expected = {int(t[1:]) for line in text.splitlines() for t in line.split()[1:]
                if line.split()[0].upper() == "M" and t.startswith("Q")}
    assert measured == sorted(q for q in expected if 0 <= q < num_log)


# Tiny chips where a perfect embedding exists but is easy to miss: every
# interacting pair must land on a coupler.
#
#   T-shaped chip (7 qubits)    2 x 4 grid               ring of 8 on a 3 x 3 grid
#
#   0 - 1 - 2 - 3                0 - 1 - 2 - 3            0 - 1 - 2
#           |                    |   |   |   |            |   |   |
#           4                    4 - 5 - 6 - 7            3 - 4 - 5
#           |                                             |   |   |
#           5 - 6                                         6 - 7 - 8
T_CHIP = [(0, 1), (1, 2), (2, 3), (2, 4), (4, 5), (5, 6)]
GRID_2X4 = [(0, 1), (1, 2), (2, 3), (4, 5), (5, 6), (6, 7), (0, 4), (1, 5), (2, 6), (3, 7)]
GRID_3X3 = [(0, 1), (1, 2), (3, 4), (4, 5), (6, 7), (7, 8), (0, 3), (3, 6), (1, 4), (4, 7), (2, 5), (5, 8)]


def tiny_chip(couplers, errors=None):
    nodes = sorted({q for c in couplers for q in c})
    errors = errors or {}
    return PyChip(nodes, {c: errors.get(c, 0.02) for c in couplers})


@pytest.mark.parametrize("couplers, pairs", [
    # a star of three arms, one of length two: only qubit 2 has degree 3
    (T_CHIP, [(0, 1), (0, 2), (0, 3), (3, 4)]),
    # a chain through all seven qubits does not exist; one of six does
    (T_CHIP, [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5)]),
    # the 8-cycle is the grid's boundary
    (GRID_2X4, [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5), (5, 6), (6, 7), (7, 0)]),
    # a ladder of two squares sharing an edge, with a tail
    (GRID_2X4, [(0, 1), (1, 2), (2, 3), (3, 0), (1, 4), (4, 5), (5, 2), (5, 6)]),
    # the 3 x 3 grid's boundary ring around its centre, plus a spoke
    (GRID_3X3, [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5), (5, 6), (6, 7), (7, 0), (1, 8)]),
])
def test_perfect_embeddings_are_found_on_tiny_chips(couplers, pairs):
    chip = tiny_chip(couplers)
    qcis = qcis_of(pairs)
    found = search_layout(qcis, native(chip), 0)
    assert_valid(qcis, chip, found)
    assert uncoupled(qcis, chip, found) == []


def test_an_embedding_on_better_couplers_wins():
    # Two places for a triangle with a tail: the left one over couplers of
    # error 0.2, the right one over couplers of error 0.005.
    #
    #   0 - 1       4 - 5
    #    \ /         \ /
    #     2 - 3       6 - 7
    bad = {(0, 1): 0.2, (1, 2): 0.2, (0, 2): 0.2, (2, 3): 0.2}
    good = {(4, 5): 0.005, (5, 6): 0.005, (4, 6): 0.005, (6, 7): 0.005}
    chip = PyChip(range(8), {**bad, **good})
    qcis = qcis_of([(0, 1), (1, 2), (0, 2), (2, 3)])
    found = search_layout(qcis, native(chip), 0)
    assert set(found.values()) == {4, 5, 6, 7}
    assert uncoupled(qcis, chip, found) == []


@pytest.mark.parametrize("n", [13, 30, 48])
def test_long_chains_and_rings_land_on_couplers(n):
    chip = bundled("lattice_66")
    for qcis in (chain_qcis(n, random.Random(n)), ring_qcis(n if n % 2 == 0 else n + 1)):
        found = search_layout(qcis, chip, 1)
        assert_valid(qcis, chip, found)
        assert uncoupled(qcis, chip, found) == []


@pytest.mark.parametrize("repeats", [1, 3])
def test_a_ring_that_embeds_nowhere_lies_along_a_shortest_chip_cycle(repeats):
    # The heavy hex's shortest cycles have twelve qubits, so a ring of ten
    # embeds nowhere; along a 12-cycle nine of its pairs are coupled and the
    # last is three hops apart across the two unused qubits.  A path or a
    # compact region leaves more pairs apart.
    chip = bundled("heavy_hex_127")
    qcis = ring_qcis(10) * repeats
    found = search_layout(qcis, chip, 0)
    assert_valid(qcis, chip, found)
    apart = uncoupled(qcis, chip, found)
    assert len(set(apart)) == 1
    (a, b), = set(apart)
    assert chip.distance(found[a], found[b]) == 3


def test_grid_circuit_embeds_in_a_grid_chip():
    # A 4 x 5 grid of interactions on a 6 x 6 grid chip: a perfect embedding
    # exists and the region-growth strategy alone does not find it.
    pairs = [(r * 5 + c, r * 5 + c + 1) for r in range(4) for c in range(4)]
    pairs += [(r * 5 + c, (r + 1) * 5 + c) for r in range(3) for c in range(5)]
    chip = grid_chip(6, 6, random.Random(2))
    qcis = qcis_of(pairs)
    found = search_layout(qcis, native(chip), 0)
    assert uncoupled(qcis, chip, found) == []


def test_the_thread_count_does_not_change_the_layout():
    chip = bundled("heavy_hex_127")
    rng = random.Random(7)
    circuits = [(EXAMPLES / "dense_30.qcis").read_text(), (EXAMPLES / "random_20.qcis").read_text()]
    circuits += [random_qcis(rng, 40) for _ in range(3)]
    for qcis in circuits:
        for seed in (0, 12345):
            one = search_layout(qcis, chip, seed, threads=1)
            assert_valid(qcis, chip, one)
            for threads in (2, 5, 16):
                assert search_layout(qcis, chip, seed, threads=threads) == one


def test_the_layout_does_not_depend_on_the_hash_seed():
    code = ("from velmora.qcompiler.mapping.search import search_layout;"
            "from velmora.qcompiler.mapping.chip import bundled;"
            f"q=open({str(EXAMPLES / 'dense_30.qcis')!r}).read();"
            "print(sorted(search_layout(q, bundled('lattice_66'), 'a seed').items()))")
    outputs = {subprocess.run([sys.executable, "-c", code], env={**os.environ, "PYTHONHASHSEED": h},
                              capture_output=True, text=True, check=True).stdout
               for h in ("0", "1", "777")}
    assert len(outputs) == 1


def test_a_python_chip_gives_the_native_chips_layout_with_its_own_qubits():
    # Qubit ids beyond the small-int cache, so that identity means something.
    grid = grid_chip(4, 6, random.Random(4))
    big = {q: 10**9 + 7 * q for q in grid.ag.nodes()}
    py_chip = PyChip([big[q] for q in grid.ag.nodes()],
                     {(big[a], big[b]): grid.cz_error(a, b) for a, b in grid.ag.edges()},
                     readout={big[q]: grid.readout_err[q] for q in big})
    qcis = (EXAMPLES / "random_20.qcis").read_text()
    from_py = search_layout(qcis, py_chip, 5)
    assert from_py == search_layout(qcis, native(py_chip), 5)
    nodes = {id(q) for q in py_chip.ag.nodes()}
    assert all(id(p) in nodes for p in from_py.values())


@pytest.mark.parametrize("name", ["dense_30", "random_20", "star_9", "ring_10"])
def test_the_search_is_never_worse_than_the_exact_layout_by_its_own_estimate(name):
    chip = bundled("lattice_66")
    qcis = (EXAMPLES / f"{name}.qcis").read_text()
    exact = layout.generate_layout(qcis, chip, 0)
    found, estimate, swaps, _ = _search.search(chip, qcis, len(exact), exact, 0, 1.0, 2)
    assert _search.estimate(chip, qcis, len(exact), found) == (estimate, swaps)
    assert estimate <= _search.estimate(chip, qcis, len(exact), exact)[0]


def test_the_final_estimate_looks_ahead_one_layer_counting_a_run_of_gates_once():
    # On heavy_hex_127 the path 46-47-35-28-27: the front gate (Q0, Q2) can
    # be closed by swapping 46-47 or 47-35.  Summed over every later gate,
    # 46-47 looks better; the gates that directly follow the front (the run
    # of two (Q3, Q2) gates, counted once) favour 47-35, which leads to four
    # SWAPs in all instead of six.
    chip = bundled("heavy_hex_127")
    gates = [(1, 2), (0, 2), (3, 2), (3, 2), (0, 2), (1, 2), (4, 2), (4, 2), (1, 2), (3, 2)]
    qcis = "".join(f"CZ Q{a} Q{b}\n" for a, b in gates)
    assert _search.estimate(chip, qcis, 5, {0: 46, 1: 28, 2: 35, 3: 47, 4: 27})[1] == 4


def test_a_long_text_read_in_stretches_on_the_threads_loses_no_line():
    # Two megabytes: the search reads them in stretches on its four threads;
    # its estimate counts every gate, as the one-piece reading of estimate
    # does, and a bad gate in the last stretch still fails.
    chip = bundled("lattice_66")
    qcis = "CZ Q0 Q1\nSWAP Q2 Q1\tnote\n" * 80000 + "M Q0 Q2\n"
    exact = layout.generate_layout(qcis, chip, 0)
    found, estimate, swaps, _ = _search.search(chip, qcis, len(exact), exact, 0, 0.05, 4)
    assert _search.estimate(chip, qcis, len(exact), found) == (estimate, swaps)
    with pytest.raises(ValueError, match="beyond the circuit's qubits"):
        _search.search(chip, qcis + "CZ Q1 Q7\n", len(exact), exact, 0, 0.05, 4)


RING = "CZ Q0 Q1\nCZ Q1 Q2\nCZ Q2 Q3\nCZ Q3 Q4\nCZ Q4 Q0\nCZ Q0 Q2\n"


@pytest.mark.parametrize("qcis", [
    RING + "M Q0 Q3\n",
    RING + "CZ Q1 Q0_4\nM Q1\n",       # a number only int() reads
    RING + "CZ Q3 Q1 \u00e9\nM Q2\n",  # not ASCII
])
def test_the_search_reads_ahead_what_it_would_read_itself(qcis):
    chip = bundled("grid_4x4")
    exact = layout.generate_layout(qcis, chip, 0)
    args = (chip, qcis, len(exact), exact, 7, 1.0, 2)
    before = sys.getrefcount(qcis)
    ahead = _search.read_ahead(qcis, 2)
    assert sys.getrefcount(qcis) == before + 1   # held while it is read
    assert _search.search(*args, ahead) == _search.search(*args)
    del ahead
    assert sys.getrefcount(qcis) == before
    # Read ahead for another text, or for fewer qubits than a gate names:
    # the search reads the text itself, and fails as it then does.
    other = RING + "CZ Q4 Q2\n"
    assert (_search.search(chip, other, *args[2:], _search.read_ahead(qcis, 2))
            == _search.search(chip, other, *args[2:]))
    with pytest.raises(ValueError, match="beyond the circuit's qubits"):
        _search.search(chip, qcis, 4, None, 7, 1.0, 2, _search.read_ahead(qcis, 2))


@pytest.mark.parametrize("qcis, chip, expected", [
    ("", bundled("grid_4x4"), {}),
    ("CZ Q0 Q20\n", bundled("grid_4x4"), None),
])
def test_empty_and_oversized_circuits_answer_as_the_exact_strategy(qcis, chip, expected):
    assert search_layout(qcis, chip) == expected


@pytest.mark.parametrize("kwargs, error", [
    (dict(qcis=b"CZ Q0 Q1\n"), TypeError),
    (dict(effort=0), ValueError),
    (dict(effort=float("nan")), ValueError),
    (dict(threads=0), ValueError),
    (dict(threads=2**70), OverflowError),
])
def test_bad_arguments_raise(kwargs, error):
    args = dict(qcis="CZ Q0 Q1\nCZ Q1 Q2\n", chip=bundled("grid_4x4"))
    args.update(kwargs)
    with pytest.raises(error):
        search_layout(args.pop("qcis"), args.pop("chip"), **args)


def test_errors_of_a_python_chip_propagate():
    class Broken(PyChip):
        def cz_error(self, p, q):
            raise RuntimeError("broken chip")

    chip = Broken(range(4), {(0, 1): 0.01, (1, 2): 0.01, (2, 3): 0.01})
    with pytest.raises(RuntimeError, match="broken chip"):
        search_layout("CZ Q0 Q1\nCZ Q1 Q2\n", chip)
