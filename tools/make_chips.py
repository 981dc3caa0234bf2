"""Writes the bundled chip descriptions (src/velmora/qcompiler/mapping/chips).

    python tools/make_chips.py [OUTPUT_DIR]

Every chip is generated from a fixed seed, so running this again rewrites
the very same files.  Error rates are drawn uniformly from ranges typical
of current superconducting chips and rounded to five decimals:
readout 0.01-0.08, single-qubit 0.0005-0.005, CZ 0.005-0.05.  Qubit
scores are left to the chip type's default formula.  Every qubit carries
drawing coordinates "x", "y" (lattice units).
"""

import json
import random
import sys
from pathlib import Path

READOUT = (0.01, 0.08)
SINGLE = (0.0005, 0.005)
CZ = (0.005, 0.05)

OUT = Path(__file__).resolve().parent.parent / "src" / "velmora" / "qcompiler" / "mapping" / "chips"


def lattice(rows, cols):
    """Rotated square lattice: qubit r * cols + c couples to the row below at
    columns c and c + 1 when r is even, c and c - 1 when r is odd, so interior
    qubits have four couplers.  Odd rows are drawn half a column to the left."""
    coords = {r * cols + c: (c - 0.5 * (r % 2), r) for r in range(rows) for c in range(cols)}
    edges = []
    for r in range(rows - 1):
        for c in range(cols):
            q = r * cols + c
            edges.append((q, q + cols))
            other = c + 1 if r % 2 == 0 else c - 1
            if 0 <= other < cols:
                edges.append((q, (r + 1) * cols + other))
    return coords, edges


def heavy_hex_127():
    """Heavy-hex chip of 127 qubits: seven rows (14, then 15 per row, the
    last 14) joined by four bridge qubits between consecutive rows, the
    bridges alternating between columns 0, 4, 8, 12 and 2, 6, 10, 14."""
    coords = {q: (q, 0) for q in range(14)}
    edges = [(q, q + 1) for q in range(13)]
    prev = dict(zip(range(14), range(14)))   # column -> qubit of the row above
    nxt = 14
    for r in range(1, 7):
        bridge_cols = (0, 4, 8, 12) if r % 2 == 1 else (2, 6, 10, 14)
        bridges = list(range(nxt, nxt + 4))
        nxt += 4
        cols = list(range(1, 15)) if r == 6 else list(range(15))
        row = list(range(nxt, nxt + len(cols)))
        nxt += len(cols)
        for b, c in zip(bridges, bridge_cols):
            coords[b] = (c, 2 * r - 1)
        for q, c in zip(row, cols):
            coords[q] = (c, 2 * r)
        edges += [(row[i], row[i + 1]) for i in range(len(row) - 1)]
        below = dict(zip(cols, row))
        for b, c in zip(bridges, bridge_cols):
            edges.append((prev[c], b))
            edges.append((b, below[c]))
        prev = below
    assert len(coords) == 127
    return coords, edges


def grid(rows, cols):
    """Square grid, qubit r * cols + c, couplers to the right and down."""
    coords = {r * cols + c: (c, r) for r in range(rows) for c in range(cols)}
    edges = []
    for r in range(rows):
        for c in range(cols):
            q = r * cols + c
            if c + 1 < cols:
                edges.append((q, q + 1))
            if r + 1 < rows:
                edges.append((q, q + cols))
    return coords, edges


def document(name, description, coords, edges, seed):
    rng = random.Random(seed)
    qubits = []
    for q in sorted(coords):
        x, y = coords[q]
        qubits.append({"id": q,
                       "readout_error": round(rng.uniform(*READOUT), 5),
                       "single_error": round(rng.uniform(*SINGLE), 5),
                       "x": x, "y": y})
    couplers = [{"qubits": [a, b], "cz_error": round(rng.uniform(*CZ), 5)} for a, b in edges]
    return {"format": "velmora-chip", "version": 1, "name": name,
            "description": description, "qubits": qubits, "couplers": couplers}


def render(doc):
    """JSON text with one qubit or coupler per line."""
    head = {k: v for k, v in doc.items() if k not in ("qubits", "couplers")}
    lines = ["{"]
    for k, v in head.items():
        lines.append("  %s: %s," % (json.dumps(k), json.dumps(v)))
    for key in ("qubits", "couplers"):
        lines.append('  "%s": [' % key)
        items = doc[key]
        for i, item in enumerate(items):
            lines.append("    " + json.dumps(item) + ("," if i + 1 < len(items) else ""))
        lines.append("  ]" + ("," if key == "qubits" else ""))
    lines.append("}")
    return "\n".join(lines) + "\n"


CHIPS = [
    ("lattice_66", "66-qubit rotated square lattice (6 rows of 11), interior qubits of degree 4",
     lambda: lattice(6, 11), 66),
    ("heavy_hex_127", "127-qubit heavy-hex lattice", heavy_hex_127, 127),
    ("grid_4x4", "16-qubit square grid (4 x 4)", lambda: grid(4, 4), 16),
]


def main(argv):
    out = Path(argv[1]) if len(argv) > 1 else OUT
    out.mkdir(parents=True, exist_ok=True)
    for name, description, shape, seed in CHIPS:
        coords, edges = shape()
        path = out / (name + ".json")
        path.write_text(render(document(name, description, coords, edges, seed)), encoding="utf-8")
        print("wrote %s (%d qubits, %d couplers)" % (path, len(coords), len(edges)))


if __name__ == "__main__":
    main(sys.argv)
