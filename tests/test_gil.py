"""With the native chip type, generate_layout and the refinement run their
long native stretches with the GIL released, and doing so changes nothing:
results, calls of rebound functions and imports are those of the same work
on a plain Python chip description, which runs with the GIL held."""

import builtins
import random
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from layout_devkit import chips

from velmora.qcompiler.mapping import layout as L

Chip = pytest.importorskip("velmora.qcompiler.mapping.chip").Chip

LATTICE = chips.lattice_chip(rng=random.Random(3))
NATIVE = Chip.from_description(LATTICE)

DENSE = chips.dense_qcis(random.Random(2), 12, 40)
SPARSE = chips.sparse_qcis(random.Random(5), 14, 20)
STAR = chips.star_qcis(random.Random(4), 7, 12)
REFINED = chips.dense_qcis(random.Random(2), 30, 200)
# Rings are no chains, and their partner sets of two send every region
# through the BFS assignment as well.
CIRCUITS = [chips.ring_qcis(n) for n in (3, 5, 8, 12)] + [DENSE, SPARSE, STAR] + [
    chips.random_qcis(random.Random(s), 9) for s in range(6)
]


def canonical(layout):
    return None if layout is None else list(layout.items())


@pytest.fixture
def slow_switching():
    # A thread holding the GIL keeps it for the whole test unless it lets
    # it go itself: other threads run only while a call has it released.
    old = sys.getswitchinterval()
    sys.setswitchinterval(60.0)
    yield
    sys.setswitchinterval(old)


def ticks_during(call, attempts=20):
    """How far a counting thread gets while `call` runs, over up to
    `attempts` calls (stopping at the first call during which it counted)."""
    ticks = [0]
    stop = threading.Event()
    running = threading.Event()

    def count():
        running.set()
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0)  # hands the GIL back to a thread that asks for it

    counter = threading.Thread(target=count)
    counter.start()
    running.wait()
    seen = 0
    try:
        for _ in range(attempts):
            before = ticks[0]
            call()
            seen += ticks[0] - before
            if seen:
                break
    finally:
        stop.set()
        counter.join()
    return seen


@pytest.mark.parametrize(
    "call",
    [
        lambda: L.generate_layout(DENSE, NATIVE, 1),
        lambda: L.generate_layout(chips.ring_qcis(10), NATIVE, 2),
        # Large enough that the annealing outlasts the counting thread's
        # wake-up on a busy machine (a 7-qubit star takes some 60 us).
        lambda: L._refine_layout(NATIVE, {i: i for i in range(30)},
                                 L._extract_interactions(REFINED)[1], seed=5),
        lambda: L._extract_interactions("CZ Q1 Q2\nX2P Q3\n" * 50000),
    ],
    ids=["dense", "ring", "refine", "reader"],
)
def test_another_thread_runs_while_native_work_runs(call, slow_switching):
    assert ticks_during(call) > 0


def test_a_python_chip_keeps_the_gil(slow_switching):
    # The same work on a description whose members are Python code never
    # lets the counting thread in: the check above does see the difference.
    assert ticks_during(lambda: L.generate_layout(DENSE, LATTICE, 1), attempts=2) == 0


def test_native_chip_in_threads_matches_python_chip():
    expected = [canonical(L.generate_layout(q, LATTICE, s)) for s, q in enumerate(CIRCUITS)]
    jobs = list(enumerate(CIRCUITS)) * 3
    random.Random(8).shuffle(jobs)
    with ThreadPoolExecutor(max_workers=8) as pool:
        got = list(pool.map(lambda sq: (sq[0], canonical(L.generate_layout(sq[1], NATIVE, sq[0]))),
                            jobs))
    for s, layout in got:
        assert layout == expected[s], f"circuit {s}"


def shifted_seed(own, calls):
    def seed(self, a=None, *args, **kwargs):
        calls.append("seed")
        return own(self, a + 1 if isinstance(a, int) else a, *args, **kwargs)
    return seed


def spying(own, name, calls):
    def spy(*args, **kwargs):
        calls.append(name)
        return own(*args, **kwargs)
    return spy


@pytest.mark.parametrize("name", ["_eval_layout", "_bfs_layout", "_score_subgraph",
                                  "_grow_connected_subgraph"])
def test_rebound_function_is_called_as_with_a_python_chip(name, monkeypatch):
    # A function rebound in the namespace keeps the loop on the path that
    # hands off to it, with the native chip as with a Python one.
    calls = []
    monkeypatch.setattr(L, name, spying(getattr(L, name), name, calls))
    qcis = chips.ring_qcis(6)
    expected = canonical(L.generate_layout(qcis, LATTICE, 3))
    python_calls = len(calls)
    del calls[:]
    assert canonical(L.generate_layout(qcis, NATIVE, 3)) == expected
    assert len(calls) == python_calls > 0


@pytest.mark.parametrize("qcis", [chips.ring_qcis(7), SPARSE], ids=["ring", "sparse"])
def test_imports_are_those_of_a_python_chip(qcis, monkeypatch):
    # Each BFS assignment imports deque and the refinement math and random,
    # whether or not the work in between runs without the GIL.
    seen = []
    real_import = builtins.__import__

    def recording_import(name, *args, **kwargs):
        if threading.current_thread() is main:
            seen.append(name)
        return real_import(name, *args, **kwargs)

    main = threading.current_thread()
    monkeypatch.setattr(builtins, "__import__", recording_import)
    expected = canonical(L.generate_layout(qcis, LATTICE, 1))
    python_imports = list(seen)
    del seen[:]
    assert canonical(L.generate_layout(qcis, NATIVE, 1)) == expected
    monkeypatch.undo()
    assert seen == python_imports
    assert "random" in seen


@pytest.mark.parametrize("patch", ["seed", "random"])
def test_patched_generator_is_called_as_with_a_python_chip(patch, monkeypatch):
    # The generator is made, and a patched method of it called, with the GIL
    # held, as often as with a Python chip: the cost work moved next to the
    # search without the GIL is not seen.
    calls = []
    monkeypatch.setattr(random.Random, patch, spying(getattr(random.Random, patch), patch, calls))
    for qcis in (SPARSE, chips.ring_qcis(9)):
        expected = canonical(L.generate_layout(qcis, LATTICE, 4))
        python_calls = len(calls)
        del calls[:]
        assert canonical(L.generate_layout(qcis, NATIVE, 4)) == expected
        assert len(calls) == python_calls > 0
        del calls[:]


@pytest.mark.parametrize("qcis, trigger, change", [
    (SPARSE, "math", "seed"),
    (SPARSE, "math", "_sa_cost"),
    (chips.ring_qcis(9), "math", "_build_cost_matrix"),
    (chips.ring_qcis(9), "collections", "_refine_layout"),
], ids=["sparse-seed", "sparse-sa_cost", "ring-build_cost_matrix",
        "ring-refine_layout"])
def test_a_change_made_just_before_the_refinement_decides_it(qcis, trigger, change,
                                                             monkeypatch):
    # The refinement's search may be worked out beside the growth, without
    # the GIL; an import made after the growth (the BFS assignment's, the
    # refinement's own) that patches the generator or rebinds a function
    # still decides the refinement, as with a Python chip.
    real_import = builtins.__import__
    main = threading.current_thread()

    def run(chip):
        calls = []
        armed = [True]

        def hook(name, *args, **kwargs):
            if armed[0] and name == trigger and threading.current_thread() is main:
                armed[0] = False
                if change == "seed":
                    monkeypatch.setattr(random.Random, "seed",
                                        shifted_seed(random.Random.seed, calls))
                else:
                    monkeypatch.setattr(L, change, spying(getattr(L, change), change, calls))
            return real_import(name, *args, **kwargs)

        monkeypatch.setattr(builtins, "__import__", hook)
        try:
            result = canonical(L.generate_layout(qcis, chip, 4))
        finally:
            monkeypatch.undo()
        assert not armed[0]
        return result, calls

    expected, python_calls = run(LATTICE)
    assert python_calls
    assert run(NATIVE) == (expected, python_calls)
    if change == "seed":
        # The shifted stream does lead elsewhere: the check above sees it.
        assert canonical(L.generate_layout(qcis, NATIVE, 4)) != expected
