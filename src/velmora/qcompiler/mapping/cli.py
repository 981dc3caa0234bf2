"""velmora-layout: lay out a QCIS circuit on a chip from the command line.

    velmora-layout CIRCUIT.qcis [--chip CHIP.json] [--seed N]
                   [--format table|json] [--svg OUT.svg]

Prints the initial layout (logical qubit -> physical qubit), every
interacting pair with the coupler it lands on (or its distance when it lands
on no coupler) and the layout's score.  A user's mistake is reported as one
line on standard error with exit status 2.
"""

import argparse
import json
import sys
from pathlib import Path

from velmora.qcompiler.mapping import chip as chipmod
from velmora.qcompiler.mapping import layout
from velmora.qcompiler.mapping import svg

DEFAULT_CHIP = "lattice_66"
CHIPS_DIR = Path(__file__).parent / "chips"


def bundled_names():
    return sorted(p.stem for p in CHIPS_DIR.glob("*.json"))

EPILOG = """\
examples:
  velmora-layout circuit.qcis
      lay out circuit.qcis on the bundled 66-qubit lattice
  velmora-layout circuit.qcis --chip mychip.json --seed 7 --format json
  cat circuit.qcis | velmora-layout - --svg layout.svg
      read the circuit from standard input and draw the layout

bundled chips (usable as --chip NAME): {names}
"""


class UserError(Exception):
    """A mistake in the command line or its inputs: one line, exit status 2."""


def build_parser():
    parser = argparse.ArgumentParser(
        prog="velmora-layout",
        description="Place the logical qubits of a QCIS circuit on the physical "
                    "qubits of a chip, preferring coupled, low-error qubits.",
        epilog=EPILOG.format(names=", ".join(bundled_names())),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("circuit", metavar="CIRCUIT",
                        help="QCIS circuit file, or - to read standard input")
    parser.add_argument("--chip", metavar="CHIP",
                        help="chip description: a JSON file in the velmora-chip "
                             "format, or the name of a bundled chip "
                             f"(default: {DEFAULT_CHIP})")
    parser.add_argument("--seed", type=int, default=0, metavar="N",
                        help="seed of the refinement's random generator (default: 0); "
                             "the same seed always gives the same layout")
    parser.add_argument("--format", choices=("table", "json"), default="table",
                        help="output format (default: table)")
    parser.add_argument("--svg", metavar="OUT.svg",
                        help="also write a picture of the chip with the layout")
    return parser


def read_circuit(path):
    try:
        if path == "-":
            return sys.stdin.read()
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError as exc:
        raise UserError(f"cannot read circuit {path}: {exc.strerror}") from None
    except UnicodeDecodeError as exc:
        raise UserError(f"circuit {path} is not UTF-8 text: {exc.reason}") from None


def load_chip(choice):
    """The chip and its JSON document (for drawing coordinates)."""
    if choice is None:
        choice = DEFAULT_CHIP
    if choice in bundled_names():
        text = (CHIPS_DIR / f"{choice}.json").read_text(encoding="utf-8")
        source = f"bundled chip {choice}"
    else:
        try:
            with open(choice, encoding="utf-8") as f:
                text = f.read()
        except OSError as exc:
            raise UserError(f"cannot read chip {choice}: {exc.strerror}") from None
        except UnicodeDecodeError as exc:
            raise UserError(f"chip {choice} is not UTF-8 text: {exc.reason}") from None
        source = f"chip {choice}"
    try:
        chip = chipmod.Chip.from_json(text)
    except (ValueError, TypeError, KeyError) as exc:
        raise UserError(f"bad {source}: {exc}") from None
    return chip, json.loads(text)


def read_pairs(qcis, path):
    try:
        return layout._extract_interactions(qcis)
    except ValueError as exc:
        name = "standard input" if path == "-" else path
        raise UserError(f"bad QCIS in {name}: {exc}") from None


def describe(chip, placement, interactions):
    """The interacting pairs as placed, and the layout's score."""
    pairs = []
    for key, count in interactions.items():
        qa, qb = key
        pa, pb = placement[qa], placement[qb]
        entry = {"logical": [qa, qb], "physical": [pa, pb], "count": count}
        if chip.coupling(pa, pb):
            entry["coupled"] = True
            entry["cz_error"] = chip.cz_error(pa, pb)
        else:
            entry["coupled"] = False
            entry["distance"] = chip.distance(pa, pb)
        pairs.append(entry)
    score = layout._eval_layout(chip, placement, interactions)
    return pairs, score


def print_table(out, chip_name, num_log, placement, pairs, score):
    out.write(f"chip {chip_name}: {num_log} logical qubits placed\n\n")
    out.write("logical  physical\n")
    for q in sorted(placement):
        out.write(f"{q:>7}  {placement[q]:>8}\n")
    if pairs:
        out.write("\npair (logical)  physical   gates  coupler\n")
        for p in pairs:
            qa, qb = p["logical"]
            pa, pb = p["physical"]
            where = (f"cz error {p['cz_error']:.4g}" if p["coupled"]
                     else f"not coupled, distance {p['distance']}")
            out.write(f"{qa:>5} - {qb:<7} {pa:>4} - {pb:<4} {p['count']:>5}  {where}\n")
    coupled = sum(1 for p in pairs if p["coupled"])
    out.write(f"\n{coupled} of {len(pairs)} interacting pairs on couplers; score {score:.6g}\n")


def run(args, out):
    qcis = read_circuit(args.circuit)
    chip, document = load_chip(args.chip)
    num_log, interactions = read_pairs(qcis, args.circuit)
    if num_log > len(chip):
        raise UserError(f"the circuit needs {num_log} qubits but chip "
                        f"{chip.name} has {len(chip)}")
    try:
        placement = layout.generate_layout(qcis, chip, seed=args.seed)
    except ValueError as exc:
        raise UserError(f"cannot lay out {args.circuit}: {exc}") from None
    if placement is None:
        raise UserError(f"no connected region of {num_log} qubits on chip {chip.name}")
    pairs, score = describe(chip, placement, interactions)
    if args.format == "json":
        json.dump({"chip": chip.name, "seed": args.seed, "num_logical": num_log,
                   "layout": {str(q): p for q, p in placement.items()},
                   "pairs": pairs, "score": score}, out, indent=2)
        out.write("\n")
    else:
        print_table(out, chip.name, num_log, placement, pairs, score)
    if args.svg:
        picture = svg.draw(chip, document, placement, pairs)
        try:
            with open(args.svg, "w", encoding="utf-8") as f:
                f.write(picture)
        except OSError as exc:
            raise UserError(f"cannot write {args.svg}: {exc.strerror}") from None


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        run(args, sys.stdout)
    except UserError as exc:
        print(f"velmora-layout: error: {exc}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
