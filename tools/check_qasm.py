"""Reads every OpenQASM file of a folder and lays it out (needs the [qiskit] extra).

    .venv/bin/python tools/check_qasm.py DIR [--transpile]

For each file: read through the Qiskit extra, convert to QCIS, lay out with
`generate_layout` on the bundled lattice_66 and heavy_hex_127 chips (when the
circuit fits), and with --transpile also `transpile(..., layout_method=
"velmora")` on heavy_hex_127 as a Target, checked against its coupling map.
Where a .qcis twin of the same name lies in DIR/.. (as for the reference
circuits), its interaction counts are compared too; a difference is reported,
not an error, since the twins were converted by another tool.  Exit status 1
when any file fails to read or lay out.
"""

import argparse
import sys
import time
from collections import Counter
from pathlib import Path

from velmora.qcompiler.mapping import layout
from velmora.qcompiler.mapping.chip import bundled
from velmora.qcompiler.mapping.qiskit_bridge import circuit_to_qcis, read_qasm, target_from_chip

CHIPS = ("lattice_66", "heavy_hex_127")


def check(path, chips, target, transpile_too):
    """A row of the table, or raises."""
    circuit = read_qasm(path)
    qcis = circuit_to_qcis(circuit)
    num_log, interactions = layout._extract_interactions(qcis)
    row = {"file": path.name, "qubits": num_log, "pairs": len(interactions),
           "gates2q": sum(interactions.values())}
    for name, chip in chips.items():
        if num_log > len(chip):
            row[name] = "too big"
            continue
        start = time.perf_counter()
        placement = layout.generate_layout(qcis, chip, seed=0)
        elapsed = time.perf_counter() - start
        if placement is None or sorted(placement) != list(range(num_log)) \
                or len(set(placement.values())) != num_log:
            raise RuntimeError(f"no valid layout on {name}: {placement!r}")
        coupled = sum(1 for pair in interactions if chip.coupling(*(placement[q] for q in pair)))
        row[name] = f"{coupled}/{len(interactions)} coupled, {elapsed * 1e3:.1f} ms"
    if transpile_too:
        from qiskit import transpile
        from qiskit.transpiler import PassManager
        from qiskit.transpiler.passes import CheckMap

        start = time.perf_counter()
        out = transpile(circuit, target, layout_method="velmora", seed_transpiler=0,
                        optimization_level=1)
        row["transpile"] = f"{time.perf_counter() - start:.2f} s"
        check_map = PassManager([CheckMap(target)])
        check_map.run(out)
        if not check_map.property_set["is_swap_mapped"]:
            raise RuntimeError("the transpiled circuit breaks the coupling map")
    twin = path.parent.parent / (path.stem + ".qcis")
    if twin.exists():
        _, twin_interactions = layout._extract_interactions(twin.read_text(encoding="utf-8"))
        row["twin"] = "same counts" if Counter(twin_interactions) == Counter(interactions) \
            else "counts differ"
    return row


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", type=Path)
    parser.add_argument("--transpile", action="store_true",
                        help="also transpile with the plugin on heavy_hex_127")
    args = parser.parse_args(argv)
    files = sorted(args.folder.glob("*.qasm"))
    if not files:
        parser.error(f"no .qasm files in {args.folder}")
    chips = {name: bundled(name) for name in CHIPS}
    target = target_from_chip(chips["heavy_hex_127"])
    failures = 0
    twins = Counter()
    for path in files:
        try:
            row = check(path, chips, target, args.transpile)
        except Exception as exc:  # report every file, then fail
            failures += 1
            print(f"FAIL {path.name}: {type(exc).__name__}: {exc}")
            continue
        twins[row.get("twin", "no twin")] += 1
        print("  ".join(f"{key}={value}" for key, value in row.items()))
    print(f"\n{len(files) - failures} of {len(files)} files read and laid out; "
          f"interaction counts against the .qcis twins: {dict(twins)}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
