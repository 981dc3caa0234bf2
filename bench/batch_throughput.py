"""Batch throughput of the bundled example circuits, in layouts per second.

    python bench/batch_throughput.py [--rounds N] [--repeats N]

The example circuits (examples/circuits, QASMBench's ghz_n40 among them),
ROUNDS times over, on the bundled 66-qubit lattice with the native chip, at
1, 4 and all cores' threads, two ways:

  api   velmora.qcompiler.mapping.batch.generate_layouts over the texts;
  tool  what velmora-layout does for a batch (cli.lay_out_batch: read each
        file and check its text, lay out on the pool, describe the pairs and
        the score), without the process start and the printing.

Each figure is the median of REPEATS timed runs after a warm-up; every
run's layouts are compared with sequential generate_layout calls.  The
machine is shared: compare the figures of one run with each other.
"""

from __future__ import annotations

import argparse
import functools
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path

from velmora.qcompiler.mapping import batch, cli, layout
from velmora.qcompiler.mapping.chip import bundled

EXAMPLES = Path(__file__).resolve().parent.parent / "examples" / "circuits"


def timed(run: Callable[[], list[object]], repeats: int) -> tuple[float, list[object]]:
    run()
    samples = []
    result: list[object] = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples), result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    paths = sorted(str(p) for p in EXAMPLES.rglob("*.qcis")) * args.rounds
    texts = [Path(p).read_text(encoding="utf-8") for p in paths]
    chip = bundled("lattice_66")
    expected: list[object] = [layout.generate_layout(q, chip, seed=0) for q in texts]
    cores = batch.default_jobs()
    print(f"{len(paths) // args.rounds} example circuits x {args.rounds} = {len(paths)} "
          f"layouts per run on {chip.name}; {cores} cores; median of {args.repeats}")
    print(f"{'threads':>7}  {'api layouts/s':>13}  {'speed-up':>8}  "
          f"{'tool layouts/s':>14}  {'speed-up':>8}")
    mismatches = 0
    base: dict[str, float] = {}
    def api(jobs: int) -> list[object]:
        return list(batch.generate_layouts(texts, chip, jobs=jobs))

    def tool(jobs: int) -> list[object]:
        return [getattr(placed, "placement", placed)
                for placed in cli.lay_out_batch(paths, chip, 0, jobs)]

    for jobs in sorted({1, 4, cores}):
        ways = {"api": functools.partial(api, jobs), "tool": functools.partial(tool, jobs)}
        figures = []
        for way, run in ways.items():
            seconds, result = timed(run, args.repeats)
            if result != expected:
                mismatches += 1
                print(f"!!! {way} at {jobs} threads: layouts differ from sequential calls")
            rate = len(paths) / seconds
            base.setdefault(way, rate)
            figures.append(f"{rate:>13.0f}  {rate / base[way]:>7.2f}x")
        figures[1] = " " + figures[1]
        print(f"{jobs:>7}  " + "  ".join(figures))
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
