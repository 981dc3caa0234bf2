"""Laying out many circuits from Python: velmora.qcompiler.mapping.batch."""

import multiprocessing
import threading
import time
from concurrent.futures import Executor, ProcessPoolExecutor

import pytest
from layout_devkit import chips

from velmora.qcompiler.mapping import batch, layout
from velmora.qcompiler.mapping.chip import Chip, bundled
from velmora.qcompiler.mapping.search import DEFAULT_EFFORT, search_layout


@pytest.fixture(scope="module")
def circuits():
    rng = chips.random.Random(14)
    out = []
    for i in range(24):
        if i % 3 == 0:
            out.append(chips.chain_qcis(rng.randint(4, 10), rng))
        elif i % 3 == 1:
            out.append(chips.ring_qcis(rng.randint(5, 12)))
        else:
            n = rng.randint(6, 16)
            out.append(chips.sparse_qcis(rng, n, 2 * n))
    return out


@pytest.mark.parametrize("jobs", [1, 3, 8])
def test_layouts_come_in_order_and_equal_the_calls_one_by_one(circuits, jobs):
    chip = bundled("lattice_66")
    expected = [list(layout.generate_layout(q, chip, seed=3).items()) for q in circuits]
    got = [list(p.items()) for p in batch.generate_layouts(circuits, chip, seed=3, jobs=jobs)]
    assert got == expected


@pytest.mark.parametrize("effort", [None, 0.5])
def test_searched_layouts_come_in_order_and_equal_search_layout_on_any_jobs(
        circuits, effort, monkeypatch):
    chip = bundled("lattice_66")
    search_effort = DEFAULT_EFFORT if effort is None else effort
    expected = [list(search_layout(q, chip, 3, effort=search_effort).items()) for q in circuits]
    # The exact strategy gives other layouts: the search is what ran.
    assert expected != [list(layout.generate_layout(q, chip, 3).items()) for q in circuits]
    asked = set()

    def recorded(qcis, chip, seed, *, effort, threads, cancel):
        asked.add((effort, threads))
        return search_layout(qcis, chip, seed, effort=effort, threads=threads, cancel=cancel)

    monkeypatch.setattr(batch, "search_layout", recorded)
    monkeypatch.setattr(batch, "default_jobs", lambda: 12)
    for jobs, threads in ((1, None), (4, 3)):
        asked.clear()
        got = batch.generate_layouts(circuits, chip, seed=3, jobs=jobs, search=True, effort=effort)
        assert [list(p.items()) for p in got] == expected
        # Circuits laid out side by side share the cores.
        assert asked == {(search_effort, threads)}


@pytest.mark.parametrize("jobs, cores, threads", [
    (1, 15, None), (2, 15, 8), (4, 15, 4), (8, 15, 2), (15, 15, 1), (40, 15, 1), (3, 1, 1),
])
def test_searches_side_by_side_share_the_cores(jobs, cores, threads):
    assert batch.search_threads(jobs, cores) == threads


def test_effort_goes_with_the_search_only():
    with pytest.raises(ValueError, match="effort sets the layout search's budget"):
        batch.generate_layouts(["CZ Q0 Q1\n"], bundled("grid_4x4"), effort=2.0)


def test_threads_really_share_the_work():
    seen = set()
    barrier = threading.Barrier(3, timeout=30)

    def task(item):
        seen.add(threading.get_ident())
        barrier.wait()  # only three threads at once get past this
        return item * 2

    assert list(batch.map_in_order(task, range(3), jobs=3)) == [0, 2, 4]
    assert len(seen) == 3


@pytest.mark.parametrize("jobs", [1, 4])
def test_an_error_is_raised_at_its_place_and_the_rest_is_not_started(jobs):
    started = []
    lock = threading.Lock()

    def task(item):
        with lock:
            started.append(item)
        if item == 5:
            raise KeyError(item)
        return item

    results = batch.map_in_order(task, range(1000), jobs=jobs)
    assert [next(results) for _ in range(5)] == [0, 1, 2, 3, 4]
    with pytest.raises(KeyError) as info:
        next(results)
    assert info.value.args == (5,)
    # At most a few tasks per thread were submitted ahead.
    assert len(started) <= 5 + 1 + 2 * jobs * 2


def test_order_holds_whatever_finishes_first():
    rng = chips.random.Random(5)
    delays = [rng.random() * 0.002 for _ in range(300)]

    def task(i):
        time.sleep(delays[i])
        return i

    assert list(batch.map_in_order(task, range(300), jobs=8)) == list(range(300))


def test_an_error_of_the_iterable_itself_comes_at_its_place():
    def items():
        yield from range(3)
        raise OSError("the list of circuits broke off")

    results = batch.map_in_order(lambda i: i * 10, items(), jobs=4)
    assert [next(results) for _ in range(3)] == [0, 10, 20]
    with pytest.raises(OSError, match="broke off"):
        next(results)


def test_closing_early_stops_reading_the_circuits():
    read = []

    def circuits():
        for i in range(10_000):
            read.append(i)
            yield "CZ Q0 Q1\nCZ Q1 Q2\n"

    results = batch.generate_layouts(circuits(), bundled("grid_4x4"), jobs=4)
    next(results)
    results.close()
    assert len(read) <= 1 + 2 * 4 + 1


def test_jobs_must_be_positive():
    with pytest.raises(ValueError, match="jobs must be at least 1, not 0"):
        batch.map_in_order(str, [], jobs=0)


# ---------------------------------------------------------------------------
# On an executor's workers

class CountingExecutor(Executor):
    """A process pool that counts the chips its tasks carry.  Its workers
    are spawned, not forked from a process whose threads may hold locks."""

    def __init__(self, workers):
        self.pool = ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn"))
        self.chips_sent = 0

    def submit(self, fn, /, *args, **kwargs):
        self.chips_sent += sum(isinstance(a, Chip) for a in args)
        return self.pool.submit(fn, *args, **kwargs)

    def shutdown(self, wait=True, *, cancel_futures=False):
        self.pool.shutdown(wait, cancel_futures=cancel_futures)


@pytest.fixture(scope="module")
def process_pool():
    with CountingExecutor(2) as pool:
        yield pool


@pytest.mark.parametrize("search", [False, True])
def test_an_executor_gives_the_threaded_layouts_in_order(circuits, process_pool, search):
    chip = bundled("lattice_66")
    expected = [list(p.items())
                for p in batch.generate_layouts(circuits, chip, seed=3, jobs=3, search=search)]
    got = batch.generate_layouts(circuits, chip, seed=3, jobs=2, search=search,
                                 executor=process_pool)
    assert [list(p.items()) for p in got] == expected


def test_an_error_on_a_worker_is_raised_at_its_place(circuits, process_pool):
    bad = [*circuits[:20], "CZ Q0 Qx\n", *circuits[20:]]
    results = batch.generate_layouts(bad, bundled("lattice_66"), seed=3, jobs=2,
                                     executor=process_pool)
    assert [next(results) for _ in range(20)] == [
        layout.generate_layout(q, bundled("lattice_66"), seed=3) for q in circuits[:20]]
    with pytest.raises(ValueError, match=r"invalid literal for int\(\) with base 10: 'x'"):
        next(results)


def test_the_chip_goes_to_each_worker_once_not_with_every_circuit(process_pool):
    process_pool.chips_sent = 0
    circuits = [f"CZ Q0 Q1\nCZ Q1 Q{2 + i % 5}\n" for i in range(800)]
    chip = bundled("grid_4x4")
    got = list(batch.generate_layouts(circuits, chip, jobs=2, executor=process_pool))
    assert got == [layout.generate_layout(q, chip) for q in circuits]
    # 800 circuits go in 50 tasks; the chip goes with the first two, and
    # again only where a worker asked for it before it had one.
    assert 2 <= process_pool.chips_sent <= 8


def test_an_error_of_the_iterable_comes_at_its_place_on_an_executor(process_pool):
    def circuits():
        yield from ["CZ Q0 Q1\n"] * 20
        raise OSError("the list of circuits broke off")

    results = batch.generate_layouts(circuits(), bundled("grid_4x4"), jobs=2,
                                     executor=process_pool)
    assert len([next(results) for _ in range(20)]) == 20
    with pytest.raises(OSError, match="broke off"):
        next(results)
