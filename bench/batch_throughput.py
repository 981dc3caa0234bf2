"""Batch throughput of the bundled example circuits, in layouts per second.

    python bench/batch_throughput.py [--rounds N] [--repeats N] [--searches N]
                                     [--cluster] [--cluster-circuits N]

1. The exact strategy: the example circuits (examples/circuits, QASMBench's
   ghz_n40 among them), ROUNDS times over, on the bundled 66-qubit lattice
   with the native chip, at 1, 4 and all cores' threads, two ways:

     api   velmora.qcompiler.mapping.batch.generate_layouts over the texts;
     tool  what velmora-layout does for a batch (cli.lay_out_batch: read each
           file and check its text, lay out and estimate on the pool,
           describe the pairs and the score), without the process start and
           the printing.

2. Searches: SEARCHES of the example circuits on heavy_hex_127 through
   generate_layouts(search=True) at 1, 2, 4, 8 and all cores' jobs, the
   cores shared between the jobs and each search's own threads; a batch of
   several jobs slower than one job is flagged.

3. With --cluster (Dask's distributed, the [dask] extra): a LocalCluster of
   1, 2 and 4 worker processes (one thread each), CLUSTER_CIRCUITS of the
   example circuits on heavy_hex_127 through generate_layouts(executor=...),
   exact and searched; the search's throughput on 4 processes is checked to
   be at least 3x one process's, and the tool's output with --dask on 4
   processes to equal its output with --jobs 1.

Each figure is the median of REPEATS timed runs after a warm-up (the cluster
figures: one run after a warm-up of a few circuits); every run's layouts are compared with
sequential calls.  The exit status is 1 when a check fails.  The machine is
shared: compare the figures of one run with each other.
"""

from __future__ import annotations

import argparse
import functools
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from concurrent.futures import Executor
from pathlib import Path

from velmora.qcompiler.mapping import batch, cli, layout
from velmora.qcompiler.mapping.chip import Chip, bundled
from velmora.qcompiler.mapping.search import search_layout

EXAMPLES = Path(__file__).resolve().parent.parent / "examples" / "circuits"
TOOL = [sys.executable, "-m", "velmora.qcompiler.mapping"]
SEARCH_CHIP = "heavy_hex_127"
CLUSTER_SIZES = (1, 2, 4)
# The cluster's search throughput on its largest size against one worker's.
CLUSTER_SPEED_UP = 3.0
# Circuits laid out on a new cluster before it is timed.
WARM_UP_CIRCUITS = 256


def timed(run: Callable[[], list[object]], repeats: int) -> tuple[float, list[object]]:
    run()
    samples = []
    result: list[object] = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples), result


def example_paths(count: int) -> list[str]:
    """`count` example circuit paths, the examples over and over."""
    found = sorted(str(p) for p in EXAMPLES.rglob("*.qcis"))
    return [found[i % len(found)] for i in range(count)]


def exact_throughput(rounds: int, repeats: int) -> int:
    paths = sorted(str(p) for p in EXAMPLES.rglob("*.qcis")) * rounds
    texts = [Path(p).read_text(encoding="utf-8") for p in paths]
    chip = bundled("lattice_66")
    expected: list[object] = [layout.generate_layout(q, chip, seed=0) for q in texts]
    cores = batch.default_jobs()
    print(f"exact strategy: {len(paths) // rounds} example circuits x {rounds} = "
          f"{len(paths)} layouts per run on {chip.name}; {cores} cores; median of {repeats}")
    print(f"{'threads':>7}  {'api layouts/s':>13}  {'speed-up':>8}  "
          f"{'tool layouts/s':>14}  {'speed-up':>8}")
    failures = 0
    base: dict[str, float] = {}

    def api(jobs: int) -> list[object]:
        return list(batch.generate_layouts(texts, chip, jobs=jobs))

    def tool(jobs: int) -> list[object]:
        work = cli.LayOut(batch.layout_strategy(), 0, estimate=True)
        return [getattr(placed, "placement", placed)
                for placed in cli.lay_out_batch(paths, chip, jobs, work)]

    for jobs in sorted({1, 4, cores}):
        ways = {"api": functools.partial(api, jobs), "tool": functools.partial(tool, jobs)}
        figures = []
        for way, run in ways.items():
            seconds, result = timed(run, repeats)
            if result != expected:
                failures += 1
                print(f"!!! {way} at {jobs} threads: layouts differ from sequential calls")
            rate = len(paths) / seconds
            base.setdefault(way, rate)
            figures.append(f"{rate:>13.0f}  {rate / base[way]:>7.2f}x")
        figures[1] = " " + figures[1]
        print(f"{jobs:>7}  " + "  ".join(figures))
    return failures


def search_sharing(count: int, repeats: int) -> int:
    """Searches at several job counts; a failure per mismatch or per job
    count slower than one job."""
    texts = [Path(p).read_text(encoding="utf-8") for p in example_paths(count)]
    chip = bundled(SEARCH_CHIP)
    cores = batch.default_jobs()
    expected: list[object] = [search_layout(q, chip, 0) for q in texts]
    print(f"\nsearches: {count} example circuits on {chip.name}; {cores} cores; "
          f"median of {repeats}")
    print(f"{'jobs':>5}  {'threads each':>12}  {'seconds':>8}  {'layouts/s':>9}  "
          f"{'vs 1 job':>8}")
    failures = 0
    one_job = 0.0
    for jobs in sorted({1, 2, 4, 8, cores} & set(range(1, cores + 1))):
        seconds, result = timed(
            lambda jobs=jobs: list(batch.generate_layouts(texts, chip, jobs=jobs, search=True)),
            repeats)
        one_job = one_job or seconds
        flag = ""
        if result != expected:
            failures += 1
            flag = "  !!! layouts differ from sequential calls"
        elif seconds > one_job:
            failures += 1
            flag = "  !!! slower than one job"
        threads = batch.search_threads(jobs)
        print(f"{jobs:>5}  {'default' if threads is None else threads:>12}  {seconds:>8.3f}  "
              f"{count / seconds:>9.0f}  {one_job / seconds:>7.2f}x{flag}")
    return failures


def on_executor(texts: list[str], chip: Chip, workers: int, search: bool,
                executor: Executor) -> list[object]:
    return list(batch.generate_layouts(texts, chip, jobs=workers, search=search,
                                       executor=executor))


def cluster_throughput(count: int) -> int:
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        print("\n--cluster needs Dask's distributed: pip install '.[dask]'")
        return 1
    paths = example_paths(count)
    texts = [Path(p).read_text(encoding="utf-8") for p in paths]
    chip = bundled(SEARCH_CHIP)
    expected = {
        False: [layout.generate_layout(q, chip, 0) for q in texts],
        True: list(batch.generate_layouts(texts, chip, search=True)),
    }
    print(f"\nlocal Dask cluster: {count} example circuits on {chip.name}, worker processes "
          "of one thread each; one run after a warm-up")
    print(f"{'workers':>7}  {'exact layouts/s':>15}  {'speed-up':>8}  "
          f"{'searched layouts/s':>18}  {'speed-up':>8}")
    failures = 0
    base: dict[bool, float] = {}
    for workers in CLUSTER_SIZES:
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            # Unmerged: the example circuits repeat, their tasks would be one each.
            executor = client.get_executor(pure=False)
            figures = []
            for search in (False, True):
                # The warm-up starts every worker's imports on a few tasks.
                on_executor(texts[:WARM_UP_CIRCUITS], chip, workers, search, executor)
                start = time.perf_counter()
                result = on_executor(texts, chip, workers, search, executor)
                rate = count / (time.perf_counter() - start)
                if result != expected[search]:
                    failures += 1
                    print(f"!!! {workers} workers: layouts differ from sequential calls")
                base.setdefault(search, rate)
                figures.append(f"{rate:>{18 if search else 15}.0f}  {rate / base[search]:>7.2f}x")
                if search and workers == CLUSTER_SIZES[-1] \
                        and rate < CLUSTER_SPEED_UP * base[search]:
                    failures += 1
                    figures[-1] += f"  !!! below {CLUSTER_SPEED_UP:g}x one worker"
            print(f"{workers:>7}  " + "  ".join(figures))
            if workers == CLUSTER_SIZES[-1]:
                failures += same_tool_output(paths, cluster.scheduler_address)
    return failures


def same_tool_output(paths: list[str], address: str) -> int:
    """Whether velmora-layout --search writes the same on the cluster as on
    one job."""
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as listing:
        listing.write("\n".join(paths) + "\n")
        listing.flush()
        runs = {where: subprocess.run([*TOOL, "--files-from", listing.name, "--search",
                                       "--format", "json", *args],
                                      capture_output=True, text=True, check=False)
                for where, args in (("--jobs 1", ["--jobs", "1"]),
                                    ("--dask", ["--dask", address]))}
    one, cluster = runs["--jobs 1"], runs["--dask"]
    same = (one.returncode, one.stdout) == (cluster.returncode, cluster.stdout)
    print(f"velmora-layout --search on {len(paths)} circuits: output with --dask on "
          f"{CLUSTER_SIZES[-1]} workers {'equals' if same else '!!! differs from'} "
          f"--jobs 1 ({len(one.stdout.splitlines())} lines, status {one.returncode})")
    return 0 if same and one.returncode == 0 else 1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--searches", type=int, default=100)
    parser.add_argument("--cluster", action="store_true",
                        help="also measure a local Dask cluster (needs the [dask] extra)")
    parser.add_argument("--cluster-circuits", type=int, default=2000)
    args = parser.parse_args()
    failures = exact_throughput(args.rounds, args.repeats)
    failures += search_sharing(args.searches, args.repeats)
    if args.cluster:
        failures += cluster_throughput(args.cluster_circuits)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
