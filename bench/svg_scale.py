"""The time and memory of `velmora-layout --svg` as circuits and chips grow.

    python bench/svg_scale.py [--repeats N]

Each case runs the tool as a user does (a fresh process: read, lay out,
draw, write the picture) and prints the median wall time of REPEATS runs and
the largest resident memory of any run:

  60 qubits, 300 and 3,000 random CZs on the bundled 66-qubit lattice;
  200 qubits, 10,000 random CZs on a 1,000-qubit lattice (25 rows of 40);
  the same with one qubit drawn at x = y = 10^4, far from the others.

The circuits are random pairs of distinct qubits from a fixed seed.  The
drawing's work is capped (svg.DRAWING_WORK), so past a few hundred
uncoupled pairs the time stays flat and the later pairs are drawn as plain
arcs.  The machine is shared: compare the figures of one run.
"""

from __future__ import annotations

import argparse
import json
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from layout_devkit import chips


def random_circuit(qubits: int, gates: int, seed: int = 1) -> str:
    rng = random.Random(seed)
    return "".join(f"CZ Q{a} Q{b}\n" for a, b in
                   (rng.sample(range(qubits), 2) for _ in range(gates)))


def lattice_document(rows: int, cols: int, far_qubit: bool) -> str:
    """A lattice chip's JSON with drawing coordinates; with `far_qubit`,
    its last qubit drawn at (10^4, 10^4)."""
    topology = chips.lattice(rows, cols)
    rng = random.Random(5)
    qubits = [{"id": q, "readout_error": round(rng.uniform(0.01, 0.05), 5),
               "single_error": round(rng.uniform(0.001, 0.003), 5), "x": x, "y": y}
              for q, (x, y) in topology.coords.items()]
    if far_qubit:
        qubits[-1]["x"] = qubits[-1]["y"] = 10_000
    couplers = [{"qubits": [a, b], "cz_error": round(rng.uniform(0.01, 0.05), 5)}
                for a, b in topology.edges]
    return json.dumps({"format": "velmora-chip", "version": 1,
                       "name": f"lattice_{rows * cols}", "qubits": qubits,
                       "couplers": couplers})


def run_tool(circuit: Path, chip: str, picture: Path) -> float:
    """Wall seconds of one run."""
    start = time.perf_counter()
    subprocess.run([sys.executable, "-m", "velmora.qcompiler.mapping", str(circuit),
                    "--chip", chip, "--svg", str(picture)], stdout=subprocess.DEVNULL,
                   check=True)
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        work = Path(folder)
        (work / "lattice_1000.json").write_text(lattice_document(25, 40, far_qubit=False))
        (work / "lattice_1000_far.json").write_text(lattice_document(25, 40, far_qubit=True))
        cases = [("60 qubits, 300 CZ", 60, 300, "lattice_66"),
                 ("60 qubits, 3,000 CZ", 60, 3000, "lattice_66"),
                 ("200 qubits, 10,000 CZ", 200, 10_000, str(work / "lattice_1000.json")),
                 ("the same, one qubit at 10^4", 200, 10_000,
                  str(work / "lattice_1000_far.json"))]
        print(f"{'case':<30} {'chip':<18} {'median s':>9} {'peak MB':>8}")
        for label, qubits, gates, chip in cases:
            circuit = work / f"random_{qubits}_{gates}.qcis"
            circuit.write_text(random_circuit(qubits, gates))
            times = [run_tool(circuit, chip, work / "picture.svg") for _ in range(args.repeats)]
            peak = peak_child_mb(circuit, chip, work / "picture.svg")
            print(f"{label:<30} {Path(chip).stem:<18} {statistics.median(times):>9.2f} "
                  f"{peak:>8.0f}")
    return 0


def peak_child_mb(circuit: Path, chip: str, picture: Path) -> float:
    """The peak resident memory of one more run, measured inside it."""
    code = ("import resource, sys\n"
            "from velmora.qcompiler.mapping.cli import main\n"
            "status = main(sys.argv[1:])\n"
            "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n"
            "sys.exit(status)\n")
    run = subprocess.run([sys.executable, "-c", code, str(circuit), "--chip", chip,
                          "--svg", str(picture)], capture_output=True, text=True, check=True)
    return int(run.stdout.splitlines()[-1]) / 1024


if __name__ == "__main__":
    sys.exit(main())
