"""SIGINT during a long search ends it with KeyboardInterrupt.

The exhaustive path search for a long chain on the 66-qubit lattice takes
far longer than the test waits: with a Python chip, 22 qubits; with the
native chip, whose search is much faster, four qubits more than the first
length whose search takes over 0.3 s (each extra qubit multiplies the
work, so that is some seconds).  A helper thread sends SIGINT to the main
thread shortly after the search starts; the call must end with
KeyboardInterrupt *from inside the search* and leave nothing behind: the
chip's reference count, the signal handler, the thread count and the next
search's answer are as before.

Whether it ended inside the search is told without a clock: the call runs
under list.extend(itertools.starmap(...)), all C code that never looks at
pending signals, so a search that ran to the end would have put its path
into the list before the interpreter raised KeyboardInterrupt.  The delay
from the signal to the exception is printed (run with -s to see it).
"""

import gc
import itertools
import signal
import sys
import threading
import time

import pytest
from layout_devkit import chips

from velmora.qcompiler.mapping import layout as L

try:
    from velmora.qcompiler.mapping.chip import Chip
except ImportError:
    Chip = None

needs_native_chip = pytest.mark.skipif(
    Chip is None,
    reason="the native chip module (velmora.qcompiler.mapping.chip) is not importable")

DELAY = 0.25  # seconds from the start of the call to SIGINT
LATTICE = chips.lattice_chip()


def interrupted(func, *args):
    """Runs func(*args) with SIGINT sent to this thread after DELAY.  Returns
    (whether it raised KeyboardInterrupt, what completed, seconds from the
    signal to the exception)."""
    main = threading.get_ident()
    cancel = threading.Event()
    sent = []

    def send():
        if not cancel.wait(DELAY):
            sent.append(time.perf_counter())
            signal.pthread_kill(main, signal.SIGINT)

    completed = []
    sender = threading.Thread(target=send)
    sender.start()
    raised = False
    try:
        try:
            completed.extend(itertools.starmap(func, [args]))
        finally:
            # A signal the search did not see is raised here at the latest.
            cancel.set()
            sender.join()
    except KeyboardInterrupt:
        raised = True
        caught = time.perf_counter()
    latency = caught - sent[0] if raised and sent else None
    return raised, completed, latency


@pytest.fixture
def long_paths(monkeypatch):
    monkeypatch.setattr(L, "_MAX_EXHAUSTIVE_PATH", 66)
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, old)


_long = {}


def long_length(chip):
    """A path length whose search on the native chip takes some seconds."""
    if "native" not in _long:
        for n in range(12, 60):
            start = time.perf_counter()
            L._find_best_path(chip, n)
            if time.perf_counter() - start > 0.3:
                break
        _long["native"] = n + 4
    return _long["native"]


def native_lattice():
    return Chip.from_description(LATTICE)


CASES = [
    pytest.param(native_lattice, lambda c: (L._find_best_path, c, long_length(c)),
                 id="native-path", marks=needs_native_chip),
    pytest.param(native_lattice,
                 lambda c: (L.generate_layout, chips.chain_qcis(long_length(c)), c),
                 id="native-generate", marks=needs_native_chip),
    pytest.param(lambda: LATTICE, lambda c: (L._find_best_path, c, 22), id="python-path"),
]


@pytest.mark.parametrize("make_chip, make_call", CASES)
def test_sigint_stops_a_long_search(long_paths, make_chip, make_call):
    chip = make_chip()
    before = L._find_best_path(chip, 5)
    gc.collect()
    refs = sys.getrefcount(chip)
    threads = threading.active_count()
    handler = signal.getsignal(signal.SIGINT)

    func, *args = make_call(chip)
    raised, completed, latency = interrupted(func, *args)
    del args
    assert raised or completed, "the call ended in another way"
    assert raised, "the search ended before the interrupt was sent"
    assert completed == [], "the search ran to its end before the interrupt was seen"
    print("\nSIGINT to KeyboardInterrupt: %.1f ms" % (latency * 1000))

    gc.collect()
    assert sys.getrefcount(chip) == refs
    assert threading.active_count() == threads
    assert signal.getsignal(signal.SIGINT) is handler
    assert L._find_best_path(chip, 5) == before
