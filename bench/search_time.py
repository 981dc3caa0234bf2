"""Time the search over the shared circuits, against another build if asked.

    .venv/bin/python bench/search_time.py
    .venv/bin/python bench/search_time.py --against ../old/.venv/bin/python --rounds 5
    .venv/bin/python bench/search_time.py --dump layouts.json

One figure: every `../shared/circuits/*.qcis` searched on lattice_66 and
heavy_hex_127 at seed 11 and one thread, the sum of the calls' times, best
of three passes (each chip searched once beforehand, so that its tables are
made).  With `--against PYTHON` the same figure comes from this build and
from the other interpreter's installed build in turn, each in a fresh
process, for several rounds: on a shared machine only a comparison whose
two sides saw the same load is fair.  `--dump` writes every layout of the
shared circuits on every bundled chip at seeds 3 and 11 and 1 and 8
threads, with the estimate of each (`_search.estimate`), for a byte-wise
comparison of two builds.
"""
from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

CIRCUITS = Path(__file__).resolve().parents[2] / "shared" / "circuits"
TIMED_CHIPS = ("lattice_66", "heavy_hex_127")
TIMED_SEED = 11
PASSES = 3
DUMP_SEEDS = (3, 11)
DUMP_THREADS = (1, 8)


def _circuits(folder: Path) -> list[tuple[str, str]]:
    files = sorted(folder.glob("*.qcis"))
    if not files:
        raise SystemExit(f"no .qcis circuits in {folder}")
    return [(path.stem, path.read_text()) for path in files]


def time_searches(folder: Path) -> float:
    """The best of PASSES sums of one search per circuit and timed chip."""
    from velmora.qcompiler.mapping import chip as chip_module
    from velmora.qcompiler.mapping import search

    circuits = _circuits(folder)
    chips = [chip_module.bundled(name) for name in TIMED_CHIPS]
    for chip in chips:
        search.search_layout(circuits[0][1], chip, TIMED_SEED, threads=1)
    best = float("inf")
    for _ in range(PASSES):
        total = 0.0
        for chip in chips:
            for _name, text in circuits:
                start = time.perf_counter()
                search.search_layout(text, chip, TIMED_SEED, threads=1)
                total += time.perf_counter() - start
        best = min(best, total)
    return best


def dump_layouts(folder: Path, out: Path) -> None:
    from velmora.qcompiler.mapping import _search, search
    from velmora.qcompiler.mapping import chip as chip_module

    circuits = _circuits(folder)
    found: dict[str, object] = {}
    for chip_name in chip_module.bundled_names():
        chip = chip_module.bundled(chip_name)
        for name, text in circuits:
            for seed in DUMP_SEEDS:
                for threads in DUMP_THREADS:
                    result = search.search_layout(text, chip, seed, threads=threads)
                    key = f"{chip_name} {name} seed={seed} threads={threads}"
                    found[key] = None if not result else [
                        list(result.items()), _search.estimate(chip, text, len(result), result)]
    out.write_text(json.dumps(found, indent=0) + "\n")
    print(f"{len(found)} layouts written to {out}")


def _measure(python: str, folder: Path) -> float:
    run = subprocess.run([python, __file__, "--folder", str(folder), "--worker"],
                         check=True, capture_output=True, text=True)
    return float(run.stdout.split()[-1])


def compare(other: str, rounds: int, folder: Path) -> None:
    sides = {"this": sys.executable, "other": other}
    times: dict[str, list[float]] = {side: [] for side in sides}
    for r in range(rounds):
        # Alternate which side goes first, so that neither always follows
        # the other's warm caches.
        order = list(sides) if r % 2 == 0 else list(reversed(sides))
        for side in order:
            times[side].append(_measure(sides[side], folder))
        print(f"round {r + 1}: this {times['this'][-1]:.3f} s, other {times['other'][-1]:.3f} s",
              flush=True)
    for side in sides:
        values = times[side]
        print(f"{side:5}: best {min(values):.3f} s, median {statistics.median(values):.3f} s "
              f"({sides[side]})")
    ratios = [a / b for a, b in zip(times["this"], times["other"], strict=True)]
    print(f"this / other per round: median {statistics.median(ratios):.3f}, "
          f"best-to-best {min(times['this']) / min(times['other']):.3f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--folder", type=Path, default=CIRCUITS,
                        help="the .qcis circuits (default: %(default)s)")
    parser.add_argument("--against", metavar="PYTHON",
                        help="another build's interpreter to compare with")
    parser.add_argument("--rounds", type=int, default=5,
                        help="rounds of the comparison (default: %(default)s)")
    parser.add_argument("--dump", type=Path, metavar="FILE",
                        help="write the layouts to FILE instead")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.dump:
        dump_layouts(args.folder, args.dump)
    elif args.worker:
        print(f"{time_searches(args.folder):.6f}")
    elif args.against:
        compare(args.against, args.rounds, args.folder)
    else:
        print(f"shared circuits' searches, best of {PASSES}: {time_searches(args.folder):.3f} s")


if __name__ == "__main__":
    main()
