"""Laying out many circuits at once, on a pool of threads or on any
`concurrent.futures.Executor`.

`generate_layouts(circuits, chip)` yields `generate_layout(qcis, chip, seed)`
for each circuit, in the circuits' order, while a pool of threads works
ahead; with `search=True` it yields `search.search_layout`'s layouts
instead.  The native chip (`velmora.qcompiler.mapping.chip.Chip`) releases the
GIL for the search, so the threads lay out side by side; a plain-Python chip
works too, but its member calls hold the GIL and gain little from threads.

With `executor=` (a process pool, Dask's `Client.get_executor()`, Ray's
executor) the circuits go to the executor's workers a few at a time; the
chip goes to each worker about once and stays there (`map_with_chip`).
"""

from __future__ import annotations

import functools
import os
import queue
import threading
import uuid
from collections import OrderedDict, deque
from collections.abc import Callable, Generator, Iterable, Iterator
from concurrent.futures import Executor, Future
from concurrent.futures import TimeoutError as FutureTimeout
from dataclasses import dataclass
from typing import Any, TypeAlias, TypeVar

from velmora.qcompiler.mapping import layout
from velmora.qcompiler.mapping.search import DEFAULT_EFFORT, search_layout

__all__ = ["LayoutStrategy", "default_jobs", "generate_layouts", "layout_strategy",
           "map_in_order", "map_with_chip", "search_threads"]

T = TypeVar("T")
R = TypeVar("R")

# Tasks submitted ahead of the one whose result is awaited, per thread: enough
# that no thread waits while the caller takes a result, few enough that an
# endless iterable of circuits is read only as fast as it is laid out.
_AHEAD_PER_THREAD = 2
# Seconds between looks for a pending signal while waiting for a result.
_SIGNAL_CHECK_INTERVAL = 0.1


def default_jobs() -> int:
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # platforms without CPU affinity
        return os.cpu_count() or 1


def map_in_order(fn: Callable[[T], R], items: Iterable[T],
                 jobs: int | None = None) -> Generator[R, None, None]:
    """`fn(item)` for each item, computed on `jobs` threads (default: the
    cores) and yielded in the items' order.

    An exception raised by `fn` is raised, unchanged, where its result would
    have been yielded; the tasks not yet started are then dropped, and it
    propagates at once, the running ones ending on their own (daemon)
    threads with their results unused.  Closing the iterator early does the
    same (`close()` it, or let it go), and so does Ctrl-C: a batch stops
    without waiting for its running layouts.  With `jobs=1` everything runs
    on the calling thread.
    """
    if jobs is None:
        jobs = default_jobs()
    if jobs < 1:
        raise ValueError(f"jobs must be at least 1, not {jobs}")
    if jobs == 1:
        return (fn(item) for item in items)
    return _pooled(fn, items, jobs)


def _pooled(fn: Callable[[T], R], items: Iterable[T], jobs: int) -> Generator[R, None, None]:
    # (A pool of threads each taking the next item from the shared iterator
    # and an ordered hand-over of their results was measured too: no
    # faster.  What a batch loses against threads that only lay out is the
    # caller's thread taking the GIL for each result, either way.)
    tasks: queue.SimpleQueue[tuple[Future[R], T] | None] = queue.SimpleQueue()
    for _ in range(jobs):
        # Daemon threads: leaving early (Ctrl-C, an error, close()) waits
        # for none of them, and neither does the interpreter's exit.
        threading.Thread(target=_work, args=(fn, tasks), daemon=True,
                         name="velmora-batch").start()
    pending: deque[Future[R]] = deque()
    source = iter(items)
    try:
        while True:
            try:
                item = next(source)
            except StopIteration:
                break
            except Exception:
                # The iterable's own error comes at its place too.
                while pending:
                    yield _result(pending.popleft())
                raise
            future: Future[R] = Future()
            tasks.put((future, item))
            pending.append(future)
            if len(pending) >= _AHEAD_PER_THREAD * jobs:
                yield _result(pending.popleft())
        while pending:
            yield _result(pending.popleft())
    finally:
        # The tasks not yet started are dropped; a running one ends on its
        # thread, its result unused (an exact layout takes milliseconds).
        for future in pending:
            future.cancel()
        for _ in range(jobs):
            tasks.put(None)


def _result(future: Future[R]) -> R:
    """The future's result, waited for in short stretches: Python runs a
    signal's handler (Ctrl-C's KeyboardInterrupt) on the main thread only,
    and a signal that the kernel hands to another thread wakes no one up
    from a wait without end."""
    while True:
        try:
            return future.result(timeout=_SIGNAL_CHECK_INTERVAL)
        except FutureTimeout:
            continue


def _work(fn: Callable[[T], R], tasks: queue.SimpleQueue[tuple[Future[R], T] | None]) -> None:
    """A pool thread: runs tasks until told to stop (None)."""
    while (task := tasks.get()) is not None:
        future, item = task
        if not future.set_running_or_notify_cancel():
            continue
        try:
            result = fn(item)
        except BaseException as exc:  # handed to the caller's thread unchanged
            future.set_exception(exc)
        else:
            future.set_result(result)
        del task, future, item


# How one circuit of a batch is laid out: (qcis, chip, seed) -> layout or None.
# (The chip protocol exists only for the type checker, hence the quotes.)
LayoutStrategy: TypeAlias = Callable[[str, "layout.ChipDescription", Any],
                                     "layout.Layout | None"]


def search_threads(jobs: int, cores: int | None = None) -> int | None:
    """The threads each search gets when `jobs` circuits are laid out side
    by side on `cores` (default: this process's cores): an equal share,
    rounded up, so that every core has work even while some searches are
    in a stretch of fewer threads than they have (at most one thread per
    job more than the cores); None (the search's own default) for one job
    at a time."""
    if jobs == 1:
        return None
    return -(-(default_jobs() if cores is None else cores) // jobs)


@dataclass(frozen=True)
class _Searched:
    """`search_layout` at a fixed effort and thread count, as a strategy
    (a plain object, so that it pickles to an executor's workers; `cancel`,
    which stops its running searches, only goes with a pool of threads)."""

    effort: float
    threads: int | None
    cancel: threading.Event | None = None

    def __call__(self, qcis: str, chip: layout.ChipDescription,
                 seed: Any) -> layout.Layout | None:
        return search_layout(qcis, chip, seed, effort=self.effort, threads=self.threads,
                             cancel=self.cancel)


def layout_strategy(search: bool = False, effort: float | None = None, *,
                    jobs: int = 1, threads: int | None = None,
                    cancel: threading.Event | None = None) -> LayoutStrategy:
    """How each circuit of a batch on `jobs` threads is laid out:
    `layout.generate_layout`, or with `search` `search.search_layout` at
    `effort` (default: the search's own).

    Where several circuits are laid out side by side, the cores are shared
    between them: each search runs on `threads` threads (default:
    `search_threads(jobs)`).  The search gives the same layout on any
    number of threads, so the layouts do not depend on `jobs`.  Once
    `cancel` is set, the searches still running stop (an exact layout takes
    milliseconds, and is not stopped)."""
    if not search:
        if effort is not None:
            raise ValueError("effort sets the layout search's budget; it needs search=True")
        return layout.generate_layout
    return _Searched(DEFAULT_EFFORT if effort is None else effort,
                     search_threads(jobs) if threads is None else threads, cancel)


# Work sent to an executor: circuits a few at a time (one task's overhead on
# a cluster is about a millisecond, more than an exact layout takes), and a
# task carries the chip only until its worker has it.  Each worker keeps the
# chips of the last few batches by token.
_ITEMS_PER_TASK = 16
_CHIPS_KEPT_PER_WORKER = 4
_worker_chips: OrderedDict[str, Any] = OrderedDict()
_worker_chips_lock = threading.Lock()


def _run_on_worker(fn: Callable[[Any, T], R], token: str, chip: Any,
                   items: list[T]) -> tuple[list[R], BaseException | None] | None:
    """`fn(chip, item)` for the items, on an executor's worker: the results
    and the exception that stopped them (None if none did), or None when
    the chip was not sent and this worker does not have it."""
    with _worker_chips_lock:
        if chip is None:
            chip = _worker_chips.get(token)
            if chip is None:
                return None
        else:
            _worker_chips[token] = chip
        _worker_chips.move_to_end(token)
        while len(_worker_chips) > _CHIPS_KEPT_PER_WORKER:
            _worker_chips.popitem(last=False)
    results: list[R] = []
    for item in items:
        try:
            results.append(fn(chip, item))
        except Exception as exc:
            return results, exc
    return results, None


def _chunked(items: Iterable[T], size: int) -> Iterator[list[T]]:
    """The items in lists of `size`; an error of the iterable comes after
    the items read before it."""
    chunk: list[T] = []
    try:
        for item in items:
            chunk.append(item)
            if len(chunk) == size:
                yield chunk
                chunk = []
    except Exception:
        if chunk:
            yield chunk
        raise
    if chunk:
        yield chunk


def map_with_chip(fn: Callable[[Any, T], R], items: Iterable[T], chip: Any,
                  jobs: int | None = None, executor: Executor | None = None,
                  ) -> Generator[R, None, None]:
    """`fn(chip, item)` for each item, yielded in the items' order, with the
    errors at their places, as `map_in_order` does.

    Without an executor, on `jobs` threads of this process.  With one, on
    its workers, `jobs` (default: this machine's cores) being how many
    it runs at once: `fn` and the items must pickle, and the chip is sent
    with a worker's first tasks only.  Tasks carry the chip until the first
    `jobs` have gone out, then a token only; a worker that has not had the
    chip by then answers so, and that task goes again with the chip."""
    if jobs is None:
        jobs = default_jobs()
    if executor is None:
        return map_in_order(lambda item: fn(chip, item), items, jobs)
    if jobs < 1:
        raise ValueError(f"jobs must be at least 1, not {jobs}")
    return _on_executor(fn, items, chip, jobs, executor)


def _on_executor(fn: Callable[[Any, T], R], items: Iterable[T], chip: Any, jobs: int,
                 executor: Executor) -> Generator[R, None, None]:
    token = uuid.uuid4().hex
    pending: deque[tuple[list[T], Future[Any]]] = deque()
    sent = 0

    def submit(chunk: list[T], with_chip: bool) -> Future[Any]:
        return executor.submit(_run_on_worker, fn, token, chip if with_chip else None, chunk)

    def take() -> Iterator[R]:
        chunk, future = pending[0]
        outcome = _result(future)
        if outcome is None:
            # Send again, with the chip, every task that came back without it.
            for i, (other, later) in enumerate(pending):
                if later.done() and not later.cancelled() and later.result() is None:
                    pending[i] = (other, submit(other, True))
            outcome = _result(pending[0][1])
        pending.popleft()
        results, error = outcome
        yield from results
        if error is not None:
            raise error

    chunks = _chunked(items, _ITEMS_PER_TASK)
    try:
        while True:
            try:
                chunk = next(chunks)
            except StopIteration:
                break
            except Exception:
                while pending:
                    yield from take()
                raise
            pending.append((chunk, submit(chunk, sent < jobs)))
            sent += 1
            if len(pending) >= _AHEAD_PER_THREAD * jobs:
                yield from take()
        while pending:
            yield from take()
    finally:
        for _, future in pending:
            future.cancel()


def _lay_out(place: LayoutStrategy, seed: Any, chip: layout.ChipDescription,
             qcis: str) -> layout.Layout | None:
    return place(qcis, chip, seed)


def generate_layouts(circuits: Iterable[str], chip: layout.ChipDescription,
                     seed: Any = 0, jobs: int | None = None, *, search: bool = False,
                     effort: float | None = None,
                     executor: Executor | None = None) -> Iterator[layout.Layout | None]:
    """`layout.generate_layout(qcis, chip, seed=seed)` for each circuit, laid
    out on `jobs` threads (default: the cores) and yielded in the circuits'
    order: the same layouts as the calls one after another.  With `search`,
    `search.search_layout(qcis, chip, seed, effort=effort)` instead (`effort`
    only goes with `search`), the same layouts whatever `jobs` is; the
    searches share the cores (`search_threads`).  The chip is only read, by
    every thread at once; an error raised for one circuit is raised at its
    place, as `map_in_order` says.

    With `executor` (any `concurrent.futures.Executor`: a process pool,
    Dask's `Client.get_executor()`, Ray's), the circuits are laid out on its
    workers, `jobs` (default: this machine's cores) at a time, as
    `map_with_chip` says; there each search runs on one thread, the workers
    being the parallelism.  The chip, the seed and the layouts must pickle."""
    if jobs is None:
        jobs = default_jobs()
    # Searches on this process's threads are stopped when the batch ends
    # early (an executor's workers drop their tasks themselves).
    cancel = threading.Event() if search and executor is None else None
    place = layout_strategy(search, effort, jobs=jobs,
                            threads=1 if executor is not None else None, cancel=cancel)
    results = map_with_chip(functools.partial(_lay_out, place, seed), circuits, chip, jobs,
                            executor)
    return results if cancel is None else cancelling(results, cancel)


def cancelling(results: Iterator[R], cancel: threading.Event) -> Generator[R, None, None]:
    """`results`, with `cancel` set once they end, early (an error, Ctrl-C,
    `close()`) or not: what still runs for them stops."""
    try:
        yield from results
    finally:
        cancel.set()
