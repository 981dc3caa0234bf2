"""The layout search on a hostile caller's terms: huge thread counts and a
small address space.

    python bench/search_limits.py [--circuits DIR]

1. Every circuit of DIR (default: the shared benchmark circuits, else the
   examples) on the bundled 66-qubit lattice with threads=100000 and with
   threads=1: whether the layouts agree, and the most threads the process
   had alive at once (sampled every few hundred microseconds) beside the
   README's bound, the processors available plus the caller's.
2. In a child process under a 1 GB address space (RLIMIT_AS), every circuit
   with threads=2000 on the bundled lattice and on a 1,024-qubit lattice:
   how many calls returned a layout, raised MemoryError or failed, and the
   slowest call (the target: every call returns or raises within 10 s).
"""

from __future__ import annotations

import argparse
import os
import resource
import subprocess
import sys
import threading
import time
from pathlib import Path

from velmora.qcompiler.mapping.chip import bundled
from velmora.qcompiler.mapping.search import search_layout

ROOT = Path(__file__).resolve().parent.parent
SHARED = ROOT.parent / "shared" / "circuits"
LIMIT_BYTES = 1_000_000 * 1024
HUGE_THREADS = 100_000
LIMITED_THREADS = 2000
CHILD_THREADS = 4096   # the child's cap on this user's threads, in case the bound fails


def live_threads() -> int:
    return len(os.listdir("/proc/self/task"))


def circuits(folder: Path) -> list[Path]:
    return sorted(folder.glob("*.qcis"))


def thread_bound(paths: list[Path]) -> None:
    chip = bundled("lattice_66")
    peak, running = [0], [True]

    def sample() -> None:
        while running[0]:
            peak[0] = max(peak[0], live_threads())
            time.sleep(0.0002)

    before = live_threads() + 1   # the sampler's
    sampler = threading.Thread(target=sample)
    sampler.start()
    differ = [p.name for p in paths
              if search_layout(p.read_text(), chip, 3, threads=HUGE_THREADS)
              != search_layout(p.read_text(), chip, 3, threads=1)]
    running[0] = False
    sampler.join()
    bound = len(os.sched_getaffinity(0))
    print(f"threads={HUGE_THREADS} vs 1 on lattice_66, {len(paths)} circuits: "
          f"{'same layouts' if not differ else 'layouts differ: ' + ', '.join(differ)}")
    print(f"  most threads alive beside the caller's: {peak[0] - before} "
          f"(bound: {bound} processors)")


CHILD = """
import resource, sys, time, random
resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
from layout_devkit.chips import lattice_chip
from velmora.qcompiler.mapping.chip import Chip, bundled
from velmora.qcompiler.mapping.search import search_layout
chips = {{"lattice_66": bundled("lattice_66"),
          "lattice_1024": Chip.from_description(lattice_chip(32, 32, random.Random(3)))}}
for name, chip in chips.items():
    counts, slowest = {{}}, 0.0
    for path in sys.argv[1:]:
        start = time.perf_counter()
        try:
            found = search_layout(open(path).read(), chip, 3, threads={threads})
            kind = "layout" if found else "none"
        except MemoryError:
            kind = "MemoryError"
        except Exception as e:
            kind = type(e).__name__
        slowest = max(slowest, time.perf_counter() - start)
        counts[kind] = counts.get(kind, 0) + 1
    print(f"  {{name}}: {{counts}}, slowest call {{slowest:.2f}} s")
"""


def limit_threads() -> None:
    resource.setrlimit(resource.RLIMIT_NPROC, (CHILD_THREADS, CHILD_THREADS))


def limited(paths: list[Path]) -> None:
    print(f"under a {LIMIT_BYTES >> 20} MB address space, threads={LIMITED_THREADS}:")
    code = CHILD.format(limit=LIMIT_BYTES, threads=LIMITED_THREADS)
    done = subprocess.run([sys.executable, "-c", code, *map(str, paths)], capture_output=True,
                          text=True, timeout=600, preexec_fn=limit_threads)
    print(done.stdout, end="")
    if done.returncode != 0:
        print(f"  the child ended with status {done.returncode}: {done.stderr.strip()[-300:]}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    default = SHARED if SHARED.is_dir() else ROOT / "examples" / "circuits"
    parser.add_argument("--circuits", type=Path, default=default)
    args = parser.parse_args()
    paths = circuits(args.circuits)
    thread_bound(paths)
    limited(paths)


if __name__ == "__main__":
    main()
