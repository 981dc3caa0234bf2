"""The quality-first layout search: valid layouts, perfect embeddings where
they exist, error-aware choices, and the same layout on any thread count."""

import math
import os
import pathlib
import random
import resource
import subprocess
import sys
import threading
from collections import Counter
from concurrent.futures import CancelledError

import pytest
from layout_devkit.chips import (
    PyChip,
    chain_qcis,
    grid_chip,
    random_chip,
    random_qcis,
    ring_qcis,
)

from velmora.qcompiler.mapping import _search, layout
from velmora.qcompiler.mapping.chip import Chip, bundled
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
    assert counted == Counter({pair: n for pair,
                               n in interactions.items() if len(pair) == 2 and min(pair) >= 0})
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
GRID_3X3 = [(0, 1), (1, 2), (3, 4), (4, 5), (6, 7), (7, 8), (0, 3), (3, 6), (1, 4), (4, 7), (2, 5),
            (5, 8)]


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


# Placements alike in couplers, unlike in readout and one-qubit errors: the
# qubits carrying one-qubit gates go where those errors are low, though the
# readouts are a little worse there.  Two equal couplers 0 - 1 and 2 - 3, or
# one coupler whose ends differ.
GATES = "CZ Q0 Q1\nX2P Q0\nxy2p Q0 0.5\nY2M Q1\nRZ Q1 1.5\nX2M Q1\nM Q0 Q1\n"


@pytest.mark.parametrize("couplers, readout, single, qcis, expected", [
    ([(0, 1), (2, 3)], {0: 0.02, 1: 0.02, 2: 0.03, 3: 0.03}, {0: 0.05, 1: 0.05, 2: 0.001, 3: 0.001},
     GATES, {2, 3}),
    ([(0, 1), (2, 3)], {0: 0.03, 1: 0.03, 2: 0.02, 3: 0.02}, {0: 0.001, 1: 0.001, 2: 0.05, 3: 0.05},
     GATES, {0, 1}),
    ([(0, 1)], {0: 0.02, 1: 0.02}, {0: 0.001, 1: 0.05},
     "X2P Q0\nCZ Q0 Q1\n" + "Y2P Q1\n" * 3, {1: 0}),
])
def test_one_qubit_gates_go_to_the_qubits_of_low_one_qubit_error(couplers, readout, single, qcis,
                                                                  expected):
    chip = PyChip(sorted(single), {c: 0.02 for c in couplers}, readout=readout, single=single)
    for seed in range(3):
        found = search_layout(qcis, native(chip), seed)
        assert (set(found.values()) if isinstance(expected, set) else {1: found[1]}) == expected


@pytest.mark.parametrize("n", [13, 30, 48])
def test_long_chains_and_rings_land_on_couplers(n):
    chip = bundled("lattice_66")
    for qcis in (chain_qcis(n, random.Random(n)), ring_qcis(n if n % 2 == 0 else n + 1)):
        found = search_layout(qcis, chip, 1)
        assert_valid(qcis, chip, found)
        assert uncoupled(qcis, chip, found) == []


@pytest.mark.parametrize("n", [110, 120])
def test_a_chain_longer_than_any_chip_path_keeps_most_pairs_coupled(n):
    # heavy_hex_127's paths stop short of these chains; carried on from the
    # nearest free qubit at each dead end, a walk still keeps four pairs in
    # five side by side, where a compact region keeps about half.
    chip = bundled("heavy_hex_127")
    qcis = chain_qcis(n, random.Random(n))
    for seed in (0, 1):
        found = search_layout(qcis, chip, seed, threads=2)
        assert_valid(qcis, chip, found)
        assert len(uncoupled(qcis, chip, found)) <= n / 5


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


def grid_couplers(rng, rows, cols):
    return [(q, q + step, rng.uniform(0.005, 0.05))
            for q in range(rows * cols) for step in (1, cols)
            if (step == 1 and q % cols + 1 < cols) or (step == cols and q + cols < rows * cols)]


@pytest.mark.parametrize("make_qcis", [
    lambda rng: ring_qcis(12),
    lambda rng: chain_qcis(30) + qcis_of([tuple(rng.sample(range(30), 2)) for _ in range(200)]),
    lambda rng: chain_qcis(20) + qcis_of([(0, 19), (5, 14), (2, 17)]),
], ids=["ring", "random", "chain-with-chords"])
def test_a_layout_estimates_alike_beside_a_part_that_makes_the_chip_large(make_qcis):
    # A small chip keeps tables of every pair's hop count and coupler, a
    # large one finds them in its rows and coupler look-up: a layout on a
    # 6 x 6 grid must route alike alone and beside a 600-qubit line that no
    # routing of it reaches.
    rng = random.Random(5)
    grid = grid_couplers(rng, 6, 6)
    readout = {q: rng.uniform(0.01, 0.1) for q in range(36)}
    small = Chip(grid, readout_err=readout)
    line = [(q, q + 1, 0.01) for q in range(1000, 1599)]
    large = Chip(grid + line, readout_err={**readout, **{q: 0.02 for q in range(1000, 1600)}})
    qcis = make_qcis(rng)
    placement = layout.generate_layout(qcis, small)
    qubits = len(placement)
    for _ in range(3):
        shuffled = dict(zip(placement, rng.sample(range(36), qubits), strict=True))
        alone = _search.estimate(small, qcis, qubits, shuffled)
        assert _search.estimate(large, qcis, qubits, shuffled) == alone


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


# Hop counts of 254 or more are kept apart from the others: on a line too
# long for the rest (one the search keeps whole, and one beyond that), the
# router's distances are still the counts.  A CZ between the line's ends
# takes one SWAP per hop but the last.
@pytest.mark.parametrize("length", [400, 700])
def test_the_router_reads_distances_across_a_long_line(length):
    line = Chip([(q, q + 1, 0.01) for q in range(length - 1)])
    for far in (253, 254, 255, length - 1):
        assert _search.estimate(line, "CZ Q0 Q1\n", 2, {0: 0, 1: far})[1] == far - 1
    assert search_layout("CZ Q0 Q1\nCZ Q1 Q2\n", line) is not None


# A line of six qubits, every coupler at the same error: an estimate in CZs.
#
#   0 - 1 - 2 - 3 - 4 - 5
LINE_6 = [(p, p + 1) for p in range(5)]
STAR_5 = "".join(f"CZ Q0 Q{leaf}\n" for leaf in range(1, 6))


@pytest.mark.parametrize("qcis, least, most", [
    # nothing to merge with: the gate and a SWAP of three CZs
    ("CZ Q0 Q2\n", 4, 4),
    # the hub walks along its leaves, each SWAP right after the gate on its
    # pair (one CZ more); only the last may go the other way (three)
    (STAR_5, 5 + 4, 5 + 3 + 3),
    # three CZs on a pair and its SWAP take three CZs in all: the SWAP
    # costs nothing more; the last SWAP as in the star
    ("CZ Q0 Q1\n" * 3 + "CZ Q0 Q2\nCZ Q0 Q3\n", 5 + 1, 5 + 3),
])
def test_a_swap_merges_with_the_gates_just_run_on_its_pair(qcis, least, most):
    chip = native(tiny_chip(LINE_6))
    qubits = layout._extract_interactions(qcis)[0]
    estimate, swaps = _search.estimate(chip, qcis, qubits, {q: q for q in range(qubits)})
    czs = estimate / -math.log(1 - 0.02)
    assert least - 1e-9 <= czs <= most + 1e-9
    assert swaps == qubits - 2


def swap_test_qcis(pairs):
    # Qubit 0 controls a swap of each pair (i, pairs + i), one after another.
    return "".join(f"CZ Q{a} Q{b}\nCZ Q0 Q{b}\nCZ Q{a} Q{b}\nCZ Q0 Q{a}\nCZ Q0 Q{b}\n"
                   for a, b in ((i, pairs + i) for i in range(1, pairs + 1)))


@pytest.mark.parametrize("qcis, leaves", [
    ("".join(f"CZ Q{q} Q100\n" for q in range(100)), 100),
    (swap_test_qcis(40), 80),
], ids=["star_100", "swap_test_81"])
def test_a_star_longer_than_any_chip_path_routes_with_about_a_swap_per_leaf(qcis, leaves):
    # No simple path of heavy_hex_127 holds these, so laid along one the hub
    # meets most leaves far away (about two SWAPs a leaf).  Walked by the hub,
    # the leaves wait beside it and it moves on with one SWAP per stop or so;
    # its dead ends add a few more.
    chip = bundled("heavy_hex_127")
    qubits = leaves + 1
    for seed in (0, 1):
        found = search_layout(qcis, chip, seed, threads=2)
        assert_valid(qcis, chip, found)
        assert _search.estimate(chip, qcis, qubits, found)[1] <= 1.25 * leaves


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


# A circuit that fits grid_4x4, an empty one ({}), one too large (None).
FITTING, EMPTY, OVERSIZE = "CZ Q0 Q1\nCZ Q1 Q2\n", "", "CZ Q0 Q20\n"


@pytest.mark.parametrize("kwargs, error", [
    (dict(qcis=b"CZ Q0 Q1\n"), TypeError),
    (dict(seed={}), TypeError),
    (dict(effort="2"), TypeError),
    (dict(effort=None), TypeError),
    (dict(effort=True), TypeError),
    (dict(effort=0), ValueError),
    (dict(effort=-1), ValueError),
    (dict(effort=float("nan")), ValueError),
    (dict(effort=float("inf")), ValueError),
    (dict(effort=1000.5), ValueError),
    (dict(threads="4"), TypeError),
    (dict(threads=1.5), TypeError),
    (dict(threads=True), TypeError),
    (dict(threads=0), ValueError),
    (dict(threads=-1), ValueError),
    (dict(threads=-2**70), ValueError),
    (dict(cancel=object()), TypeError),
])
@pytest.mark.parametrize("qcis", [FITTING, EMPTY, OVERSIZE], ids=["fitting", "empty", "oversize"])
def test_bad_arguments_raise_the_same_error_whatever_the_circuit(kwargs, error, qcis):
    args = dict(qcis=qcis, chip=bundled("grid_4x4"))
    args.update(kwargs)
    with pytest.raises(error):
        search_layout(args.pop("qcis"), args.pop("chip"), **args)


@pytest.mark.parametrize("kwargs", [
    dict(effort=1000), dict(effort=2), dict(threads=2**70),
    dict(seed=None), dict(seed="a seed"), dict(seed=2.5),
])
def test_edge_arguments_that_are_valid_search(kwargs):
    chip = bundled("grid_4x4")
    assert_valid(FITTING, chip, search_layout(FITTING, chip, **kwargs))


def test_a_set_cancel_event_stops_before_any_work():
    cancel = threading.Event()
    cancel.set()
    with pytest.raises(CancelledError):
        search_layout(FITTING, bundled("grid_4x4"), cancel=cancel)
    cancel.clear()
    chip = bundled("grid_4x4")
    assert_valid(FITTING, chip, search_layout(FITTING, chip, cancel=cancel))


# Qubit labels the native chip refuses but any Python chip may use.
LABELINGS = {
    "negative": lambda i: -1 - i,
    "strings": lambda i: f"q{i}",
    "beyond 64 bits": lambda i: 2**63 + i,
    "mixed": lambda i: [False, True, "a", -7, 2**70, ("t", 1), 3.5][i] if i < 7 else f"x{i}",
}


class UnreachableIsNegative(PyChip):
    def distance(self, p, q):
        d = super().distance(p, q)
        return -1 if d == float("inf") else d


def hostile_chip(rng, label):
    """A devkit random chip under other labels, with numbers no error rate
    can be: dead parts (rates of 1 or more, the readout default of 10),
    unknown ones (negative, NaN), missing readouts, and -1 for unreachable."""
    base = random_chip(rng)
    nodes = base.ag.nodes()
    name = {q: label(i) for i, q in enumerate(nodes)}
    odd = [10.0, 1.0, 1.5, -0.1, float("nan")]
    def rate(value):
        return rng.choice(odd) if rng.random() < 0.2 else value
    couplers = {(name[a], name[b]): rate(base.cz_error(a, b)) for a, b in base.ag.edges()}
    readout = {name[q]: rate(base.readout_err[q]) for q in nodes if rng.random() < 0.9}
    single = {name[q]: rate(base.single_err[q]) for q in nodes}
    return UnreachableIsNegative([name[q] for q in nodes], couplers, readout=readout, single=single)


@pytest.mark.parametrize("labeling", LABELINGS)
def test_every_python_chip_the_exact_strategy_accepts_gets_a_valid_search_layout(labeling):
    rng = random.Random(f"hostile {labeling}")
    laid_out = 0
    for case in range(40):
        chip = hostile_chip(rng, LABELINGS[labeling])
        qcis = random_qcis(rng, min(9, len(chip.ag.nodes())))
        exact = layout.generate_layout(qcis, chip, case)
        found = search_layout(qcis, chip, case, threads=2)
        if exact is None:
            assert found is None
            continue
        assert_valid(qcis, chip, found)
        nodes = {id(q) for q in chip.ag.nodes()}
        assert all(id(p) in nodes for p in found.values())
        laid_out += bool(found)
    assert laid_out >= 20


def test_errors_of_a_python_chip_propagate():
    class Broken(PyChip):
        def cz_error(self, p, q):
            raise RuntimeError("broken chip")

    chip = Broken(range(4), {(0, 1): 0.01, (1, 2): 0.01, (2, 3): 0.01})
    with pytest.raises(RuntimeError, match="broken chip"):
        search_layout("CZ Q0 Q1\nCZ Q1 Q2\n", chip)


# ---------------------------------------------------------------------------
# A hostile machine: threads and memory refused, interrupts, thread bounds.
# Each probe runs in a fresh interpreter with a bounded address space and
# thread count and a timeout, so that a regression fails rather than hangs
# or takes the machine down.

PROBE_TIMEOUT = 120
PROBE_MEMORY = 4 << 30
PROBE_SETUP = """
import os, random, resource, sys, threading
from velmora.qcompiler.mapping.chip import bundled
from velmora.qcompiler.mapping.search import search_layout
def circuit(gates, qubits=60, seed=1):
    rng = random.Random(seed)
    pairs = (rng.sample(range(qubits), 2) for _ in range(gates))
    return "".join(f"CZ Q{a} Q{b}\\n" for a, b in pairs)
def live_threads():
    return len(os.listdir("/proc/self/task"))
"""


def user_threads():
    """The threads this user runs now, all processes counted."""
    uid, total = str(os.getuid()), 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            status = pathlib.Path(f"/proc/{pid}/status").read_text()
        except OSError:
            continue
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        if fields.get("Uid", "").split()[:1] == [uid]:
            total += int(fields.get("Threads", "1"))
    return total


def probe(code, memory=PROBE_MEMORY, env=None):
    """Runs PROBE_SETUP and `code` in a fresh interpreter under an address
    space of `memory` bytes and at most a few hundred more threads than
    this user runs now; its standard output."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer runtime reserves terabytes of address space")
    threads = user_threads() + 256

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
        resource.setrlimit(resource.RLIMIT_NPROC, (threads, threads))

    done = subprocess.run([sys.executable, "-c", PROBE_SETUP + code],
                          env={**os.environ, **(env or {})}, preexec_fn=limit,
                          capture_output=True, text=True, timeout=PROBE_TIMEOUT)
    assert done.returncode == 0, done.stderr
    return done.stdout


needs_two_processors = pytest.mark.skipif(
    len(os.sched_getaffinity(0)) < 2, reason="the search starts no thread on one processor")


@needs_two_processors
def test_a_huge_thread_count_runs_as_many_threads_as_processors():
    # Two processors: the reading ahead, the reader's stretches and the
    # pool's helpers never add more than two threads to the caller's,
    # however many are asked for, and the layout is threads=1's.
    out = probe("""
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
qcis = circuit(120_000)
chip = bundled("lattice_66")
one = search_layout(qcis, chip, 3, threads=1, effort=0.05)
peak, running = [live_threads()], [True]
def sample():
    while running[0]:
        peak[0] = max(peak[0], live_threads())
before = live_threads() + 1
sampler = threading.Thread(target=sample)
sampler.start()
many = [search_layout(qcis, chip, 3, threads=t, effort=0.05) for t in (100_000, 2**70)]
running[0] = False
sampler.join()
print(all(m == one for m in many), peak[0] - before)
""")
    same, extra = out.split()
    assert same == "True"
    assert 1 <= int(extra) <= 2


@needs_two_processors
@pytest.mark.parametrize("faults", ["thread=1", "thread=2", "thread=3", "thread=1,thread=5"])
def test_a_refused_thread_leaves_the_search_its_other_threads(faults):
    # Thread starts in order: the reading ahead, the reader's stretches,
    # the pool's helpers; the search goes on without the refused one.
    code = """
qcis = circuit(120_000)
print(sorted(search_layout(qcis, bundled("lattice_66"), 3, threads=4, effort=0.05).items()))
"""
    assert probe(code, env={"VELMORA_SEARCH_FAULTS": faults}) == probe(code)


@pytest.mark.parametrize("trial", [1, 2, 9])
def test_a_refused_allocation_in_a_trial_is_a_memory_error_and_the_next_search_runs(trial):
    out = probe("""
qcis = circuit(2_000)
before = live_threads()
try:
    search_layout(qcis, bundled("lattice_66"), 3, threads=4)
    print("no error")
except MemoryError:
    print("MemoryError", live_threads() - before)
print(sorted(search_layout(qcis, bundled("lattice_66"), 3, threads=4).items()) ==
      sorted(search_layout(qcis, bundled("lattice_66"), 3, threads=1).items()))
""", env={"VELMORA_SEARCH_FAULTS": f"trial={trial}"})
    assert out.split() == ["MemoryError", "0", "True"]


def test_a_1_gb_address_space_and_2000_threads_give_a_layout_or_a_memory_error():
    # On the bundled lattice and a 1,024-qubit chip the call returns or
    # raises MemoryError: no abort, no hang.
    out = probe("""
from layout_devkit.chips import lattice_chip
from velmora.qcompiler.mapping.chip import Chip
qcis = circuit(20_000)
for chip in (bundled("lattice_66"), Chip.from_description(lattice_chip(32, 32, random.Random(3)))):
    try:
        print("layout" if search_layout(qcis, chip, 3, threads=2000, effort=0.05) else "none")
    except MemoryError:
        print("MemoryError")
""", memory=1000 << 20)
    assert len(out.split()) == 2 and set(out.split()) <= {"layout", "MemoryError"}


def test_ctrl_c_raises_keyboard_interrupt_and_leaves_no_thread_behind():
    out = probe("""
import signal, time
signal.signal(signal.SIGINT, signal.default_int_handler)  # even if inherited as ignored
qcis = circuit(100_000)
before = live_threads()
timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
timer.start()
try:   # a search of many seconds at this effort
    search_layout(qcis, bundled("lattice_66"), 3, threads=4, effort=10)
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
timer.join()
print(live_threads() - before)
""")
    assert out.split() == ["interrupted", "0"]


def test_a_cancel_event_set_from_another_thread_ends_the_search():
    cancel = threading.Event()
    rng = random.Random(2)
    pairs = (rng.sample(range(60), 2) for _ in range(100_000))
    qcis = "".join(f"CZ Q{a} Q{b}\n" for a, b in pairs)
    timer = threading.Timer(0.3, cancel.set)   # a search of many seconds at effort 10
    timer.start()
    try:
        with pytest.raises(CancelledError):
            search_layout(qcis, bundled("lattice_66"), 3, threads=2, effort=10, cancel=cancel)
    finally:
        timer.join()
