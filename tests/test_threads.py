"""Eight threads calling every function on shared chips and counters give
the results of sequential calls.

The same chip objects, counters, layouts and regions are shared by all
threads; each call is made several times, in a shuffled order, with a
very short switch interval so that threads interleave inside calls back
into Python.  With the native chip type the searches release the GIL and
run truly in parallel.
"""

import collections
import random
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest
from layout_devkit import chips

from velmora.qcompiler.mapping import layout as L

try:
    from velmora.qcompiler.mapping.chip import Chip
except ImportError:
    Chip = None

GRID = chips.grid_chip(3, 4, random.Random(7))
LATTICE = chips.lattice_chip(rng=random.Random(3))
CHAIN = chips.chain_qcis(5)
STAR = "CZ Q0 Q1\nCZ Q0 Q2\nCZ Q0 Q3\nCZ Q1 Q2\nCZ Q3 Q4\nM Q0 Q1 Q2 Q3 Q4\n"
SPARSE = chips.sparse_qcis(random.Random(5), 14, 20)
CHAIN_C = L._extract_interactions(CHAIN)[1]
STAR_C = L._extract_interactions(STAR)[1]
SUB = [0, 1, 5, 4, 8]
LAYOUT = {0: 0, 1: 1, 2: 5, 3: 4, 4: 8}
DEGREE = collections.Counter({0: 4, 1: 2, 2: 2, 3: 2, 4: 1})


def calls_on(chip, big):
    """Every function, on one shared chip; `big` is a chip of the 66-qubit
    lattice for the longer searches."""
    cost = L._build_cost_matrix(chip, STAR_C, 5)
    return [
        lambda: L._extract_interactions(SPARSE),
        lambda: L._grow_connected_subgraph(chip, 5, 6),
        lambda: L._grow_connected_subgraph(chip, 0, 6, stretched=True),
        lambda: L._find_best_path(chip, 6),
        lambda: L._chain_layout(chip, CHAIN_C, 5),
        lambda: L._eval_layout(chip, LAYOUT, STAR_C),
        lambda: L._bfs_layout(chip, SUB, CHAIN_C, 5),
        lambda: L._score_subgraph(chip, SUB, STAR_C, DEGREE),
        lambda: L._build_cost_matrix(chip, STAR_C, 5),
        lambda: L._sa_cost(LAYOUT, cost, chip, (0, 1, 2, 3, 4)),
        lambda: L._refine_layout(chip, LAYOUT, STAR_C, seed=9),
        lambda: L.generate_layout("CZ Q1 Q0\n", chip),
        lambda: L.generate_layout(CHAIN, chip),
        lambda: L.generate_layout(STAR, chip, 2),
        lambda: L.generate_layout(SPARSE, big, 4),
        lambda: L._find_best_path(big, 7, top_k=10),
    ]


def canonical(result):
    # Dictionaries compare with their order; everything else as it is.
    if isinstance(result, dict):
        return ("dict", [(k, canonical(v)) for k, v in result.items()])
    if isinstance(result, tuple):
        return tuple(canonical(x) for x in result)
    return result


CHIPS = {"python": lambda: (GRID, LATTICE)}
if Chip is not None:
    CHIPS["native"] = lambda: (Chip.from_description(GRID), Chip.from_description(LATTICE))


@pytest.fixture
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(old)


@pytest.mark.parametrize("kind", list(CHIPS))
def test_eight_threads_agree_with_sequential_calls(kind, fast_switching):
    calls = calls_on(*CHIPS[kind]())
    expected = [canonical(call()) for call in calls]
    order = [i for i in range(len(calls)) for _ in range(3)]
    random.Random(1).shuffle(order)
    with ThreadPoolExecutor(max_workers=8) as pool:
        futures = [(i, pool.submit(calls[i])) for i in order]
        got = [(i, canonical(f.result())) for i, f in futures]
    for i, result in got:
        assert result == expected[i], f"call {i} differs under threads"


@pytest.mark.skipif(Chip is None, reason="the native chip module is not importable")
def test_threads_on_one_native_chip_match_python_chip(fast_switching):
    # The same work on the native chip, in threads, gives what the plain
    # Python description gives sequentially.
    native = Chip.from_description(LATTICE)
    circuits = [chips.random_qcis(random.Random(s), 9) for s in range(16)]
    expected = [canonical(L.generate_layout(q, LATTICE, s)) for s, q in enumerate(circuits)]
    with ThreadPoolExecutor(max_workers=8) as pool:
        got = list(pool.map(lambda sq: canonical(L.generate_layout(sq[1], native, sq[0])),
                            enumerate(circuits)))
    assert got == expected
