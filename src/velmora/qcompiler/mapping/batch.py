"""Laying out many circuits at once on a pool of threads.

`generate_layouts(circuits, chip)` yields `generate_layout(qcis, chip, seed)`
for each circuit, in the circuits' order, while a pool of threads works
ahead; with `search=True` it yields `search.search_layout`'s layouts
instead.  The native chip (`velmora.qcompiler.mapping.chip.Chip`) releases the
GIL for the search, so the threads lay out side by side; a plain-Python chip
works too, but its member calls hold the GIL and gain little from threads.
"""

from __future__ import annotations

import os
import queue
import threading
from collections import deque
from collections.abc import Callable, Generator, Iterable, Iterator
from concurrent.futures import Future
from concurrent.futures import TimeoutError as FutureTimeout
from typing import Any, TypeAlias, TypeVar

from velmora.qcompiler.mapping import layout
from velmora.qcompiler.mapping.search import DEFAULT_EFFORT, search_layout

__all__ = ["LayoutStrategy", "default_jobs", "generate_layouts", "layout_strategy",
           "map_in_order"]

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


def layout_strategy(search: bool = False, effort: float | None = None, *,
                    jobs: int = 1) -> LayoutStrategy:
    """How each circuit of a batch on `jobs` threads is laid out:
    `layout.generate_layout`, or with `search` `search.search_layout` at
    `effort` (default: the search's own).

    Where several circuits are laid out side by side, each search runs on
    its circuit's thread alone (threads=1): the batch already keeps the
    cores busy, and the search gives the same layout on any number of
    threads, so the layouts do not depend on `jobs`."""
    if not search:
        if effort is not None:
            raise ValueError("effort sets the layout search's budget; it needs search=True")
        return layout.generate_layout
    search_effort = DEFAULT_EFFORT if effort is None else effort
    threads = 1 if jobs > 1 else None

    def searched(qcis: str, chip: layout.ChipDescription, seed: Any) -> layout.Layout | None:
        return search_layout(qcis, chip, seed, effort=search_effort, threads=threads)

    return searched


def generate_layouts(circuits: Iterable[str], chip: layout.ChipDescription,
                     seed: Any = 0, jobs: int | None = None, *, search: bool = False,
                     effort: float | None = None) -> Iterator[layout.Layout | None]:
    """`layout.generate_layout(qcis, chip, seed=seed)` for each circuit, laid
    out on `jobs` threads (default: the cores) and yielded in the circuits'
    order: the same layouts as the calls one after another.  With `search`,
    `search.search_layout(qcis, chip, seed, effort=effort)` instead (`effort`
    only goes with `search`), the same layouts whatever `jobs` is.  The chip
    is only read, by every thread at once; an error raised for one circuit
    is raised at its place, as `map_in_order` says."""
    if jobs is None:
        jobs = default_jobs()
    place = layout_strategy(search, effort, jobs=jobs)
    return map_in_order(lambda qcis: place(qcis, chip, seed), circuits, jobs)
