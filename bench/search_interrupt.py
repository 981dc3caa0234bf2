"""How promptly Ctrl-C stops the layout search, in milliseconds.

    python bench/search_interrupt.py [--gates N] [--threads T ...]

A random circuit of N CZs (default 200,000) on 60 qubits, searched on the
bundled 66-qubit lattice; SIGINT arrives from a timer thread at delays
spread over one whole call (the reading ahead and the exact strategy at
the start, then every phase of the search), and the figure is the time
from the signal to the KeyboardInterrupt the call raises.  Prints each
delay's latency and the worst per thread count; the target is a worst
case under 100 ms.  Also checks that no native thread outlives an
interrupted call.
"""

from __future__ import annotations

import argparse
import os
import random
import signal
import threading
import time

from velmora.qcompiler.mapping.chip import bundled
from velmora.qcompiler.mapping.search import search_layout

QUBITS = 60
# Signal delays: the first milliseconds (reading, the exact strategy), then
# fractions of a whole call's time.
EARLY_DELAYS = (0.0005, 0.002, 0.008)
FRACTIONS = (0.05, 0.15, 0.3, 0.45, 0.6, 0.75, 0.9)


def random_circuit(gates: int) -> str:
    rng = random.Random(1)
    lines = [f"CZ Q{a} Q{b}" for a, b in (rng.sample(range(QUBITS), 2) for _ in range(gates))]
    lines.append("M " + " ".join(f"Q{q}" for q in range(QUBITS)))
    return "\n".join(lines) + "\n"


def live_threads() -> int:
    return len(os.listdir("/proc/self/task"))


def latency(qcis: str, threads: int, delay: float) -> float | None:
    """Seconds from SIGINT to KeyboardInterrupt, None if the call ended first."""
    sent: list[float] = []

    def interrupt() -> None:
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(delay, interrupt)
    timer.start()
    try:
        search_layout(qcis, bundled("lattice_66"), 1, threads=threads)
    except KeyboardInterrupt:
        return time.perf_counter() - sent[0]
    finally:
        timer.join()
    return None


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--gates", type=int, default=200_000)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    args = parser.parse_args()
    qcis = random_circuit(args.gates)
    before = live_threads()
    for threads in args.threads:
        start = time.perf_counter()
        search_layout(qcis, bundled("lattice_66"), 1, threads=threads)
        whole = time.perf_counter() - start
        print(f"threads={threads}: a whole call takes {whole * 1000:.0f} ms")
        worst = 0.0
        for delay in EARLY_DELAYS + tuple(f * whole for f in FRACTIONS):
            took = latency(qcis, threads, delay)
            if took is None:
                print(f"  SIGINT at {delay * 1000:7.1f} ms: the call ended first")
                continue
            worst = max(worst, took)
            print(f"  SIGINT at {delay * 1000:7.1f} ms: "
                  f"KeyboardInterrupt after {took * 1000:5.1f} ms")
        print(f"  worst: {worst * 1000:.1f} ms (target: under 100 ms)")
    left = live_threads() - before
    print(f"threads left behind by the interrupted calls: {left}")


if __name__ == "__main__":
    main()
