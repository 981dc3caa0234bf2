"""Large chips and oversize circuits: time and peak memory, case by case.

    python bench/large_chips.py            # every case
    python bench/large_chips.py load-json-30000 search-2500-on-10000

Each case runs in a fresh interpreter under an address-space limit and a
timeout: its inputs are made first, a small call of the same kind warms the
modules up, and then the measured call runs once (the peak is the resident
high-water mark above the resident size before it, as `memory.probe`
reads it).  Cases:

- chip loads from JSON text and from a pickle, for a 100 x 100 lattice
  (10,000 qubits) and a 30,000-qubit line;
- `generate_layout("CZ Q0 Q4000000000\\n", bundled("lattice_66"))`;
- the search: a 10-qubit circuit on a 50 x 50 lattice (the first call and
  the median of later ones, which find the chip's search tables made), a
  sparse 1,000-qubit circuit on a 50 x 100 lattice and a sparse 2,500-qubit
  one on a 100 x 100 lattice, at the default effort; "peak" there is the
  search call's own, "in all" adds the chip's load;
- one large search on 1, 2, 4 and 8 threads: a sparse 500-qubit circuit on
  a 25 x 40 lattice, the median of five calls at each thread count (after
  a first call that makes the chip's tables), and its speed-up over one
  thread.
"""

import json
import os
import random
import resource
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import memory  # noqa: E402
from layout_devkit.chips import grid_couplers as lattice_edges  # noqa: E402

LIMIT_BYTES = 6 << 30
TIMEOUT_SECONDS = 240


def line_edges(n):
    return [(q, q + 1, 0.01 + (q % 7) * 0.001) for q in range(n - 1)]


def chip_json(edges):
    return json.dumps({"format": "velmora-chip", "version": 1, "qubits": [
        {"id": q} for q in sorted({q for e in edges for q in e[:2]})],
        "couplers": [{"qubits": [a, b], "cz_error": e} for a, b, e in edges]})


def load_case(edges, form):
    def setup():
        import pickle

        from velmora.qcompiler.mapping.chip import Chip

        text = chip_json(edges)
        if form == "json":
            data, load = text, Chip.from_json
        else:
            data, load = pickle.dumps(Chip.from_json(text)), pickle.loads
        small = chip_json(line_edges(4)) if form == "json" else pickle.dumps(Chip(line_edges(4)))
        return (lambda: load(small)), (lambda: load(data))
    return setup


def oversize_case():
    from velmora.qcompiler.mapping import layout
    from velmora.qcompiler.mapping.chip import bundled
    chip = bundled("lattice_66")
    return (lambda: layout.generate_layout("CZ Q0 Q70\n", chip)), \
        (lambda: layout.generate_layout("CZ Q0 Q4000000000\n", chip))


def search_case(rows, cols, logical):
    def setup():
        from layout_devkit import chips

        from velmora.qcompiler.mapping.chip import Chip
        from velmora.qcompiler.mapping.search import search_layout
        chip = Chip(lattice_edges(rows, cols))
        qcis = chips.sparse_qcis(random.Random(logical), logical, 2 * logical)
        warm_chip = Chip(lattice_edges(4, 4))
        return (lambda: search_layout("CZ Q0 Q1\nCZ Q1 Q2\nCZ Q2 Q0\n", warm_chip)), \
            (lambda: search_layout(qcis, chip))
    return setup


CASES = {
    "load-json-10000": load_case(lattice_edges(100, 100), "json"),
    "load-pickle-10000": load_case(lattice_edges(100, 100), "pickle"),
    "load-json-30000": load_case(line_edges(30000), "json"),
    "load-pickle-30000": load_case(line_edges(30000), "pickle"),
    "cz-q0-q4000000000": oversize_case,
    "search-1000-on-5000": search_case(50, 100, 1000),
    "search-2500-on-10000": search_case(100, 100, 2500),
}


def repeated_small_search():
    """A 10-qubit search on a 2,500-qubit lattice: the first call, then the
    median of ten later calls on the same chip, at the default threads and
    then at one."""
    from layout_devkit import chips

    from velmora.qcompiler.mapping.chip import Chip
    from velmora.qcompiler.mapping.search import search_layout
    chip = Chip(lattice_edges(50, 50))
    qcis = chips.sparse_qcis(random.Random(10), 10, 20)

    def times(count, threads):
        taken = []
        for _ in range(count):
            start = time.perf_counter()
            search_layout(qcis, chip, threads=threads)
            taken.append(time.perf_counter() - start)
        return taken
    default = times(11, None)
    return {"first_s": default[0], "later_median_s": statistics.median(default[1:]),
            "one_thread_median_s": statistics.median(times(10, 1))}


SCALING_THREADS = (1, 2, 4, 8)
SCALING_REPEATS = 5


def thread_scaling():
    """A sparse 500-qubit circuit on a 25 x 40 lattice at 1 to 8 threads:
    the median of a few calls at each (the layout is the same at all)."""
    from layout_devkit import chips

    from velmora.qcompiler.mapping.chip import Chip
    from velmora.qcompiler.mapping.search import search_layout
    chip = Chip(lattice_edges(25, 40))
    qcis = chips.sparse_qcis(random.Random(500), 500, 1000)
    search_layout(qcis, chip, threads=1)   # the chip's tables and rows made
    medians, layouts = {}, set()
    for threads in SCALING_THREADS:
        times = []
        for _ in range(SCALING_REPEATS):
            start = time.perf_counter()
            found = search_layout(qcis, chip, threads=threads)
            times.append(time.perf_counter() - start)
            layouts.add(tuple(sorted(found.items())))
        medians[threads] = statistics.median(times)
    return {"medians": medians, "same_layout": len(layouts) == 1}


def child(name):
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT_BYTES, LIMIT_BYTES))
    if name == "search-10-on-2500":
        print(json.dumps(repeated_small_search()))
        return
    if name == "search-500-threads":
        print(json.dumps(thread_scaling()))
        return
    base = memory.rss_bytes()
    timing = {}

    def setup():
        warm, run = CASES[name]()

        def timed():
            start = time.perf_counter()
            run()
            timing["seconds"] = time.perf_counter() - start
        return warm, timed
    res = memory.probe(setup)
    res["seconds"] = timing["seconds"]
    res["in_all"] = res["hwm_after"] - base
    print(json.dumps(res))


def run_case(name):
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", name],
                          capture_output=True, text=True, timeout=TIMEOUT_SECONDS)
    if proc.returncode != 0:
        return None, proc.stderr.strip().splitlines()[-1:] or [f"exit {proc.returncode}"]
    return json.loads(proc.stdout.strip().splitlines()[-1]), None


def main(names):
    mb = 1 << 20
    for name in names or [*CASES, "search-10-on-2500", "search-500-threads"]:
        try:
            res, err = run_case(name)
        except subprocess.TimeoutExpired:
            res, err = None, [f"over {TIMEOUT_SECONDS} s"]
        if res is None:
            print(f"{name:<22} failed: {err[0]}", flush=True)
        elif "medians" in res:
            one = res["medians"]["1"]
            figures = [f"{t} threads {m * 1e3:6.1f} ms ({one / m:.2f}x)"
                       for t, m in res["medians"].items()]
            print(f"{name:<22} " + "   ".join(figures) +
                  ("" if res["same_layout"] else "   LAYOUTS DIFFER"), flush=True)
        elif "first_s" in res:
            print(f"{name:<22} first call {res['first_s'] * 1e3:8.1f} ms   "
                  f"later calls (median) {res['later_median_s'] * 1e3:7.1f} ms, "
                  f"at one thread {res['one_thread_median_s'] * 1e3:7.1f} ms", flush=True)
        else:
            print(f"{name:<22} {res['seconds'] * 1e3:9.1f} ms   "
                  f"peak {res['peak_growth'] / mb:8.1f} MB   in all {res['in_all'] / mb:8.1f} MB",
                  flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2])
    else:
        main(sys.argv[1:])
