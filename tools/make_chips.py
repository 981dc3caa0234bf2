"""Writes the bundled chip descriptions (src/velmora/qcompiler/mapping/chips).

    python tools/make_chips.py [OUTPUT_DIR]

The coupling graphs are the chip families of the development kit's
layout_devkit.chips (installed by `make install`), the ones the tests
build their chips from.  Every chip is generated from a fixed seed, so
running this again rewrites the very same files.  Error rates are drawn
uniformly from the kit's ranges, typical of current superconducting chips
(readout 0.01-0.08, single-qubit 0.0005-0.005, CZ 0.005-0.05), and rounded
to five decimals.  Qubit scores are left to the chip type's default
formula.  Every qubit carries drawing coordinates "x", "y" (lattice units).
"""

import json
import random
import sys
from pathlib import Path

from layout_devkit import chips

OUT = Path(__file__).resolve().parent.parent / "src" / "velmora" / "qcompiler" / "mapping" / "chips"


def document(name, description, topology, seed):
    coords, edges = topology
    rng = random.Random(seed)
    qubits = []
    for q in sorted(coords):
        x, y = coords[q]
        qubits.append({"id": q,
                       "readout_error": round(rng.uniform(*chips.READOUT_RANGE), 5),
                       "single_error": round(rng.uniform(*chips.SINGLE_RANGE), 5),
                       "x": x, "y": y})
    couplers = [{"qubits": [a, b], "cz_error": round(rng.uniform(*chips.CZ_RANGE), 5)}
                for a, b in edges]
    return {"format": "velmora-chip", "version": 1, "name": name,
            "description": description, "qubits": qubits, "couplers": couplers}


def render(doc):
    """JSON text with one qubit or coupler per line."""
    head = {k: v for k, v in doc.items() if k not in ("qubits", "couplers")}
    lines = ["{"]
    for k, v in head.items():
        lines.append(f"  {json.dumps(k)}: {json.dumps(v)},")
    for key in ("qubits", "couplers"):
        lines.append(f'  "{key}": [')
        items = doc[key]
        for i, item in enumerate(items):
            lines.append("    " + json.dumps(item) + ("," if i + 1 < len(items) else ""))
        lines.append("  ]" + ("," if key == "qubits" else ""))
    lines.append("}")
    return "\n".join(lines) + "\n"


CHIPS = [
    ("lattice_66", "66-qubit rotated square lattice (6 rows of 11), interior qubits of degree 4",
     lambda: chips.lattice(6, 11), 66),
    ("heavy_hex_127", "127-qubit heavy-hex lattice", chips.heavy_hex_127, 127),
    ("grid_4x4", "16-qubit square grid (4 x 4)", lambda: chips.grid(4, 4), 16),
]


def main(argv):
    out = Path(argv[1]) if len(argv) > 1 else OUT
    out.mkdir(parents=True, exist_ok=True)
    for name, description, family, seed in CHIPS:
        topology = family()
        path = out / (name + ".json")
        path.write_text(render(document(name, description, topology, seed)), encoding="utf-8")
        print(f"wrote {path} ({len(topology.coords)} qubits, {len(topology.edges)} couplers)")


if __name__ == "__main__":
    main(sys.argv)
