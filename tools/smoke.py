"""A short smoke test of an installed build, for each interpreter the
package supports (make smoke-versions).

Lays out a sparse circuit on the bundled 66-qubit native chip and a ring on a
plain-Python copy of the same chip, each refined from a seed of more than 64
bits, twice; checks that each layout places every logical qubit on its own
qubit of the chip and that both runs agree, and prints the layouts as JSON.

  python tools/smoke.py [--write FILE] [--expect FILE]

--write FILE  also writes the layouts to FILE;
--expect FILE the layouts must be the ones in FILE (written by another build).
"""

import argparse
import json
import pathlib
import sys

from velmora.qcompiler.mapping import layout
from velmora.qcompiler.mapping.chip import bundled

CIRCUITS = pathlib.Path(__file__).resolve().parent.parent / "examples" / "circuits"
SEED = 2 ** 70 + 12345


class PlainChip:
    """The answers of a chip description, held in plain Python data."""

    class Graph:
        def __init__(self, chip):
            self._nodes = chip.ag.nodes()
            self._edges = chip.ag.edges()
            self._adj = {q: chip.ag.neighbors(q) for q in self._nodes}

        def nodes(self):
            return list(self._nodes)

        def edges(self):
            return list(self._edges)

        def neighbors(self, q):
            return list(self._adj[q])

    def __init__(self, chip):
        self.ag = self.Graph(chip)
        nodes = self.ag.nodes()
        self.readout_err = dict(chip.readout_err)
        self.single_err = dict(chip.single_err)
        self._scores = {q: chip.qubit_score(q) for q in nodes}
        self._cz = {}
        for a, b in self.ag.edges():
            self._cz[a, b] = self._cz[b, a] = chip.cz_error(a, b)
        self._dist = {(p, q): chip.distance(p, q) for p in nodes for q in nodes}

    def qubit_score(self, q):
        return self._scores[q]

    def coupling(self, p, q):
        return (p, q) in self._cz

    def cz_error(self, p, q):
        return self._cz[p, q]

    def distance(self, p, q):
        return self._dist[p, q]


def checked_layout(text, chip):
    runs = [layout.generate_layout(text, chip, seed=SEED) for _ in range(2)]
    first = runs[0]
    if first is None or list(runs[1].items()) != list(first.items()):
        raise SystemExit(f"smoke: no layout, or two runs disagree: {runs!r}")
    logical, physical = list(first), list(first.values())
    if sorted(logical) != list(range(len(logical))) or len(set(physical)) != len(physical) \
            or not set(physical) <= set(chip.ag.nodes()):
        raise SystemExit(f"smoke: not a layout on the chip: {first!r}")
    return [[q, p] for q, p in first.items()]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--write", help="also write the layouts to this file")
    ap.add_argument("--expect", help="the layouts must be the ones in this file")
    args = ap.parse_args()
    native = bundled("lattice_66")
    results = {
        "native": checked_layout((CIRCUITS / "random_20.qcis").read_text(), native),
        "python": checked_layout((CIRCUITS / "ring_10.qcis").read_text(), PlainChip(native)),
    }
    text = json.dumps(results)
    if args.write:
        pathlib.Path(args.write).write_text(text + "\n")
    if args.expect and json.loads(pathlib.Path(args.expect).read_text()) != results:
        raise SystemExit(f"smoke: the layouts differ from {args.expect}: {text}")
    print(f"smoke: python {sys.version.split()[0]}: {text}")


if __name__ == "__main__":
    main()
