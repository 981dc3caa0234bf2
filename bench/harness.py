"""Timing, result comparison and reporting for the benchmark."""

import gc
import json
import statistics
import time


class Settings:
    """How hard to measure.

    repeats   -- timed runs per cell (after one warm-up run)
    slow      -- a cell whose warm-up took longer than this many seconds is
                 timed once more only (its figure is one run, marked so)
    quick     -- skip the reference runs marked slow
    """

    def __init__(self, quick):
        self.quick = quick
        self.repeats = 3 if quick else 7
        self.slow = 1.0 if quick else 3.0


class Timing:
    """The measured runs of one cell."""

    def __init__(self, samples, result, loops=1):
        self.samples = samples
        self.result = result
        self.loops = loops

    @property
    def median(self):
        return statistics.median(self.samples)

    def as_json(self):
        return {"median_s": self.median, "runs": len(self.samples), "calls_per_run": self.loops,
                "min_s": min(self.samples), "max_s": max(self.samples), "samples_s": self.samples}


def _timed(fn, loops=1):
    # The cyclic collector is off during a timed run (as timeit does) so that
    # a collection triggered by earlier garbage is not charged to this run.
    # Short calls are repeated `loops` times and the mean per call is taken,
    # since one microsecond call cannot be timed alone.
    gc.collect()
    gc.disable()
    try:
        t0 = time.perf_counter()
        for _ in range(loops):
            result = fn()
        t1 = time.perf_counter()
    finally:
        gc.enable()
    return (t1 - t0) / loops, result


# A timed sample lasts at least this long; shorter calls are looped.
MIN_SAMPLE_S = 0.005


def measure(fn, settings, repeats=None, warmup=True):
    """Warm up once, then time `repeats` runs (one only if the warm-up was
    slow; a run of a call shorter than MIN_SAMPLE_S loops it and gives the
    mean per call).  The result of the last run is kept for comparison; every run
    must give the same result as the first."""
    repeats = repeats or settings.repeats
    samples = []
    first = None
    loops = 1
    if warmup:
        t, first = _timed(fn)
        if t > settings.slow:
            repeats = 1
        elif t < MIN_SAMPLE_S:
            loops = min(10_000, int(MIN_SAMPLE_S / max(t, 1e-7)) + 1)
    for _ in range(repeats):
        t, result = _timed(fn, loops)
        samples.append(t)
        if first is None:
            first = result
        elif not same(result, first):
            raise AssertionError("a repeated run gave a different result")
    return Timing(samples, first, loops)


def canonical(value):
    """A comparable form of a result: dictionaries as item lists (their
    order is part of a result), counters likewise, tuples and lists
    element-wise."""
    if isinstance(value, dict):
        return ("dict", [(canonical(k), canonical(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [canonical(v) for v in value])
    if isinstance(value, frozenset):
        return ("frozenset", list(value))
    if isinstance(value, float):
        return ("float", value.hex())
    return value


def same(a, b):
    return canonical(a) == canonical(b)


class Mismatches:
    """Collects result disagreements and prints each one loudly."""

    def __init__(self):
        self.items = []

    def check(self, label, expected, got, expected_name, got_name):
        if same(expected, got):
            return True
        self.items.append({"workload": label, "between": [expected_name, got_name],
                           "expected": repr(expected)[:300], "got": repr(got)[:300]})
        print()
        print("!" * 78)
        print(f"!!! MISMATCH in {label}: {expected_name} and {got_name} differ")
        print(f"!!!   {expected_name}: {repr(expected)[:300]}")
        print(f"!!!   {got_name}: {repr(got)[:300]}")
        print("!" * 78, flush=True)
        return False


def fmt_time(seconds):
    if seconds is None:
        return "-"
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return "%.2f ms" % (seconds * 1e3)
    return "%.1f us" % (seconds * 1e6)


def fmt_ratio(r):
    if r is None:
        return "-"
    if r >= 100:
        return f"{r:.0f}x"
    if r >= 10:
        return f"{r:.1f}x"
    return f"{r:.2f}x"


def ratio(slow, fast):
    if slow is None or fast is None or fast <= 0:
        return None
    return slow / fast


def table(headers, rows):
    """Plain-text table, columns sized to their content."""
    cells = [[str(c) for c in headers]] + [[str(c) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(headers))]
    lines = []
    for n, r in enumerate(cells):
        lines.append("  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                               for i, (c, w) in enumerate(zip(r, widths, strict=False))))
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def write_json(path, data):
    with open(path, "w") as f:
        json.dump(data, f, indent=1, sort_keys=False)
        f.write("\n")
