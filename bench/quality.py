"""Layout quality as users measure it: what a router makes of each layout.

Every method lays out each circuit of a directory of QCIS files (default
../shared/circuits beside the project) on the bundled chips; every layout is
then routed by the same judge, Qiskit's SabreSwap (heuristic "decay", fixed
trials), on the chip's coupling map, once with each of five judge seeds.
Seeded methods (velmora's, Qiskit's) lay out with each of two seeds.  Per
circuit and method, means over the layout seeds and the judge seeds: SWAPs
inserted, log10 of the estimated success probability (product of 1 - CZ error
over every two-qubit gate after routing, a SWAP being three CZs, times
1 - readout error of each measured qubit), with its standard deviation over
those runs (the judge's spread: a difference smaller than it is no gain),
the interacting pairs that sit on couplers before routing, and the layout
stage's time.  Per chip the summary gives the share of circuits on which
each of ours has an ESP at least Qiskit level 3's (ties within 0.005).

Methods: velmora's search (`search`) and exact strategy (`exact`), Qiskit's
preset layout stage at optimization levels 2 and 3, SabreLayout alone,
DenseLayout, pytket's GraphPlacement and NoiseAwarePlacement.  The peers see
the same error rates through a Qiskit Target (CZ, readout and single-qubit
errors) or pytket's noise maps.

    python bench/quality.py                       # everything (several minutes)
    python bench/quality.py --chips lattice_66 --circuits ghz_n40,qft_n29 --methods search,qiskit_o3
    python bench/quality.py --scale               # 500 qubits on a 1,000-qubit lattice

Needs the bench extra: pip install ".[bench]".  Exits with status 1 if a
method returns something that is not a valid layout.
"""

import argparse
import json
import math
import pathlib
import random
import statistics
import sys
import time

from velmora.qcompiler.mapping import _search
from velmora.qcompiler.mapping import layout as exact_layout
from velmora.qcompiler.mapping import search as velmora_search
from velmora.qcompiler.mapping.chip import Chip, bundled

HERE = pathlib.Path(__file__).resolve().parent
# ../shared/circuits, beside the project's root.
DEFAULT_CIRCUITS = HERE.parent.parent / "shared" / "circuits"
CHIPS = ("lattice_66", "heavy_hex_127")
# Seeds of the seeded methods and of the judge; a row is the mean over both.
METHOD_SEEDS = (11, 23)
JUDGE_SEEDS = (0, 1, 2, 3, 4)
JUDGE_TRIALS = 8
# Two mean log10 ESPs this close are a tie.
ESP_TIE = 0.005
LOG10 = math.log(10.0)


# ---------------------------------------------------------------------------
# Circuits and chips in the peers' terms

class Problem:
    """One circuit read from QCIS: its CZ sequence and measured qubits."""

    def __init__(self, name, qcis):
        self.name = name
        self.qcis = qcis
        num_log, interactions = exact_layout._extract_interactions(qcis)
        self.qubits = num_log
        self.pairs = [tuple(pair) for pair in interactions]
        gates, measured = _search.read_circuit(qcis, num_log)
        self.gates = [(a, b) for a, b, weight in gates for _ in range(int(weight))]
        self.measured = measured

    def qiskit(self):
        from qiskit import QuantumCircuit
        circ = QuantumCircuit(self.qubits, len(self.measured))
        for a, b in self.gates:
            circ.cz(a, b)
        for c, q in enumerate(self.measured):
            circ.measure(q, c)
        return circ

    def tket(self):
        from pytket import Circuit
        circ = Circuit(self.qubits)
        for a, b in self.gates:
            circ.CZ(a, b)
        return circ


class Device:
    """A velmora chip with its Qiskit Target and pytket maps."""

    def __init__(self, name, chip):
        from qiskit.circuit import Measure, Parameter
        from qiskit.circuit.library import CZGate, RZGate, SXGate, XGate
        from qiskit.transpiler import CouplingMap, InstructionProperties, Target

        self.name = name
        self.chip = chip
        self.nodes = list(chip.ag.nodes())
        self.index = {q: i for i, q in enumerate(self.nodes)}
        self.edges = [(self.index[a], self.index[b]) for a, b in chip.ag.edges()]
        self.cz = {}
        for a, b in chip.ag.edges():
            err = chip.cz_error(a, b)
            self.cz[self.index[a], self.index[b]] = self.cz[self.index[b], self.index[a]] = err
        self.readout = [chip.readout_err.get(q, 0.0) for q in self.nodes]
        self.single = [chip.single_err.get(q, 0.0) for q in self.nodes]
        n = len(self.nodes)
        target = Target(num_qubits=n)
        cz = {pair: InstructionProperties(error=err) for pair, err in self.cz.items()}
        target.add_instruction(CZGate(), cz)
        for gate in (RZGate(Parameter("theta")), SXGate(), XGate()):
            error = 0.0 if gate.name == "rz" else None
            errors = {(i,): InstructionProperties(error=self.single[i] if error is None else 0.0)
                      for i in range(n)}
            target.add_instruction(gate, errors)
        readout = {(i,): InstructionProperties(error=self.readout[i]) for i in range(n)}
        target.add_instruction(Measure(), readout)
        self.target = target
        self.coupling = CouplingMap(list(self.cz))

    def tket_architecture(self):
        from pytket.architecture import Architecture
        from pytket.circuit import Node
        nodes = [Node(i) for i in range(len(self.nodes))]
        arc = Architecture([(nodes[a], nodes[b]) for a, b in self.edges])
        return arc, nodes


# ---------------------------------------------------------------------------
# Methods: each returns a list, logical qubit -> physical index

SEARCH_OPTIONS = {}


def run_velmora(problem, device, seed, search):
    if search:
        found = velmora_search.search_layout(problem.qcis, device.chip, seed, **SEARCH_OPTIONS)
    else:
        found = exact_layout.generate_layout(problem.qcis, device.chip, seed)
    if found is None:
        return None
    return [device.index.get(found.get(q), -1) if q in found else -1 for q in range(problem.qubits)]


def _qiskit_layout_list(layout, circ):
    return [layout[q] if q in layout.get_virtual_bits() else -1 for q in circ.qubits]


def run_qiskit_preset(level):
    def run(problem, device, seed):
        from qiskit.transpiler import generate_preset_pass_manager
        circ = problem.qiskit()
        pm = generate_preset_pass_manager(optimization_level=level, target=device.target,
                                          seed_transpiler=seed)
        out = pm.layout.run(circ)
        return _qiskit_layout_list(out.layout.initial_layout, circ)
    return run


def run_qiskit_pass(make):
    def run(problem, device, seed):
        from qiskit.transpiler import PassManager
        circ = problem.qiskit()
        pm = PassManager([make(device, seed)])
        pm.run(circ)
        return _qiskit_layout_list(pm.property_set["layout"], circ)
    return run


def _sabre(device, seed):
    from qiskit.transpiler.passes import SabreLayout
    return SabreLayout(device.target, seed=seed)


def _dense(device, seed):
    from qiskit.transpiler.passes import DenseLayout
    return DenseLayout(target=device.target)


def run_tket(noise_aware):
    def run(problem, device, seed):
        from pytket.placement import GraphPlacement, NoiseAwarePlacement
        arc, nodes = device.tket_architecture()
        if noise_aware:
            placement = NoiseAwarePlacement(
                arc,
                node_errors={nodes[i]: device.single[i] for i in range(len(nodes))},
                link_errors={(nodes[a], nodes[b]): err for (a, b), err in device.cz.items()},
                readout_errors={nodes[i]: device.readout[i] for i in range(len(nodes))})
        else:
            placement = GraphPlacement(arc)
        circ = problem.tket()
        placed = placement.get_placement_map(circ)
        result = [-1] * problem.qubits
        for qubit, node in placed.items():
            if node.reg_name == "node":
                result[qubit.index[0]] = node.index[0]
        return complete(problem, device, result)
    return run


def complete(problem, device, placement):
    """Puts the qubits a placement leaves out (pytket's "unplaced" ones, for
    which its router would pick a place when they are first used) each on
    the free qubit nearest its placed partners, the lowest index on a tie."""
    partners = {q: [] for q in range(problem.qubits)}
    for a, b in problem.gates:
        partners[a].append(b)
        partners[b].append(a)
    result = list(placement)
    free = sorted(set(range(len(device.nodes))) - set(result))
    for q in range(problem.qubits):
        if result[q] >= 0:
            continue
        placed = [result[r] for r in partners[q] if result[r] >= 0]
        def spread(p, placed=placed):
            return sum(device.chip.distance(device.nodes[p], device.nodes[r]) for r in placed)
        best = min(free, key=spread)
        result[q] = best
        free.remove(best)
    return result


# Each method takes (problem, device, seed); the deterministic ones ignore the seed.
METHODS = {
    "search": lambda p, d, s: run_velmora(p, d, s, True),
    "exact": lambda p, d, s: run_velmora(p, d, s, False),
    "qiskit_o2": run_qiskit_preset(2),
    "qiskit_o3": run_qiskit_preset(3),
    "sabre": run_qiskit_pass(_sabre),
    "dense": run_qiskit_pass(_dense),
    "tket_graph": run_tket(False),
    "tket_noise": run_tket(True),
}
SEEDED = ("search", "exact", "qiskit_o2", "qiskit_o3", "sabre")
OURS = ("search", "exact")


# ---------------------------------------------------------------------------
# The judge

def valid(problem, device, placement):
    return (placement is not None and len(placement) == problem.qubits
            and all(0 <= p < len(device.nodes) for p in placement)
            and len(set(placement)) == len(placement))


def judge(problem, device, placement, seed):
    """(SWAPs, log10 ESP) of the circuit routed from `placement` by the judge seeded `seed`."""
    from qiskit.transpiler import Layout, PassManager
    from qiskit.transpiler.passes import (
        ApplyLayout,
        EnlargeWithAncilla,
        FullAncillaAllocation,
        SabreSwap,
        SetLayout,
    )
    circ = problem.qiskit()
    init = Layout({circ.qubits[q]: p for q, p in enumerate(placement)})
    pm = PassManager([SetLayout(init), FullAncillaAllocation(device.coupling),
                      EnlargeWithAncilla(), ApplyLayout(),
                      SabreSwap(device.coupling, heuristic="decay", seed=seed,
                                trials=JUDGE_TRIALS)])
    routed = pm.run(circ)
    swaps = 0
    log_esp = 0.0
    for inst in routed.data:
        qs = [routed.find_bit(q).index for q in inst.qubits]
        name = inst.operation.name
        if name == "cz":
            log_esp += math.log1p(-device.cz[qs[0], qs[1]])
        elif name == "swap":
            swaps += 1
            log_esp += 3 * math.log1p(-device.cz[qs[0], qs[1]])
        elif name == "measure":
            log_esp += math.log1p(-device.readout[qs[0]])
    return swaps, log_esp / LOG10


def on_couplers(problem, device, placement):
    return sum((placement[a], placement[b]) in device.cz for a, b in problem.pairs)


# ---------------------------------------------------------------------------

def geomean(values):
    values = list(values)
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else float("nan")


def load_problems(directory, names, largest):
    files = sorted(pathlib.Path(directory).glob("*.qcis"))
    if names:
        wanted = set(names)
        files = [f for f in files if f.stem in wanted]
        missing = wanted - {f.stem for f in files}
        if missing:
            sys.exit("no such circuits: " + ", ".join(sorted(missing)))
    if not files:
        sys.exit(f"no .qcis circuits in {directory}")
    problems = [Problem(f.stem, f.read_text()) for f in files]
    return [p for p in problems if 0 < p.qubits <= largest]


def run_chip(device, problems, methods, out, peer_cache):
    rows = {}
    invalid = []
    failed = []
    try:
        from tqdm import tqdm
        progress = tqdm(total=len(problems) * len(methods), desc=device.name, file=sys.stderr,
                        leave=False)
    except ImportError:
        progress = None
    for problem in problems:
        if problem.qubits > len(device.nodes):
            continue
        for method in methods:
            key = (f"{device.name}/{problem.name}/{method}/seeds {METHOD_SEEDS}, "
                   f"judges {JUDGE_SEEDS}")
            if method not in OURS and key in peer_cache:
                rows[problem.name, method] = peer_cache[key]
                if progress is not None:
                    progress.update()
                continue
            runs = []    # (SWAPs, log10 ESP) per layout seed and judge seed
            times, coupled = [], []
            for seed in METHOD_SEEDS if method in SEEDED else METHOD_SEEDS[:1]:
                start = time.perf_counter()
                try:
                    placement = METHODS[method](problem, device, seed)
                except Exception as exc:   # a peer that gives up (pytket's time limit) has no row
                    if method in OURS:
                        raise
                    failed.append((device.name, problem.name, method, str(exc).splitlines()[0]))
                    break
                times.append(time.perf_counter() - start)
                if not valid(problem, device, placement):
                    invalid.append((device.name, problem.name, method, placement))
                    break
                runs += [judge(problem, device, placement, j) for j in JUDGE_SEEDS]
                coupled.append(on_couplers(problem, device, placement))
            else:
                esps = [e for _, e in runs]
                rows[problem.name, method] = dict(
                    swaps=statistics.fmean(w for w, _ in runs), esp=statistics.fmean(esps),
                    esp_sd=statistics.pstdev(esps), time=statistics.fmean(times),
                    coupled=statistics.fmean(coupled), pairs=len(problem.pairs))
                if method not in OURS:
                    peer_cache[key] = rows[problem.name, method]
            if progress is not None:
                progress.update()
    if progress is not None:
        progress.close()
    print_chip(device, problems, methods, rows, out)
    for chip, circuit, method, message in failed:
        print(f"{method} failed on {circuit} ({chip}): {message}", file=out)
    return rows, invalid


def print_chip(device, problems, methods, rows, out):
    names = [p.name for p in problems if any((p.name, m) in rows for m in methods)]
    print(f"\n== {device.name}: means of SWAPs / log10 ESP +- its sd / pairs on couplers / "
          "layout ms ==", file=out)
    header = f"{'circuit':<22}" + "".join(f"{m:>36}" for m in methods)
    print(header, file=out)
    for name in names:
        cells = []
        for m in methods:
            r = rows.get((name, m))
            cells.append(f"{'-':>36}" if r is None else
                         f"{r['swaps']:>8.1f} {r['esp']:>8.2f} +-{r['esp_sd']:<5.2f} "
                         f"{r['coupled']:>5.1f}/{r['pairs']:<3} {r['time'] * 1e3:>6.1f}")
        print(f"{name:<22}" + "".join(cells), file=out)


def summarise(device, problems, methods, rows, out):
    names = [p.name for p in problems if (p.name, "search") in rows]
    if "search" not in methods or not names:
        return {}
    peers = [m for m in methods if m not in OURS]
    print(f"\n-- {device.name}: search against each method ({len(names)} circuits) --", file=out)
    print(f"{'method':<12}{'wins':>6}{'ties':>6}{'losses':>8}{'gm (SWAPs+1) ratio':>20}"
          f"{'gm time ratio':>15}{'median time ratio':>19}", file=out)
    for m in methods:
        if m == "search":
            continue
        common = [n for n in names if (n, m) in rows]
        ours = [rows[n, "search"] for n in common]
        theirs = [rows[n, m] for n in common]
        pairs = list(zip(ours, theirs, strict=True))
        wins = sum(a["esp"] > b["esp"] + ESP_TIE for a, b in pairs)
        ties = sum(abs(a["esp"] - b["esp"]) <= ESP_TIE for a, b in pairs)
        swap_ratio = geomean((a["swaps"] + 1) / (b["swaps"] + 1) for a, b in pairs)
        time_ratios = [a["time"] / b["time"] for a, b in pairs]
        print(f"{m:<12}{wins:>6}{ties:>6}{len(common) - wins - ties:>8}{swap_ratio:>20.3f}"
              f"{geomean(time_ratios):>15.3f}{statistics.median(time_ratios):>19.3f}", file=out)
    # What the SWAP ratios above can be measured against: on each circuit
    # the fewest SWAPs any peer reaches, an oracle no single peer is.
    fewest = {n: min(rows[n, m]["swaps"] for m in peers if (n, m) in rows)
              for n in names if any((n, m) in rows for m in peers)}
    if fewest:
        to_fewest = geomean((rows[n, "search"]["swaps"] + 1) / (fewest[n] + 1) for n in fewest)
        line = ("fewest SWAPs of any peer, per circuit: search's gm (SWAPs+1) ratio to it "
                f"{to_fewest:.3f}")
        on_o3 = [n for n in fewest if (n, "qiskit_o3") in rows]
        if on_o3:
            to_o3 = geomean((fewest[n] + 1) / (rows[n, "qiskit_o3"]["swaps"] + 1) for n in on_o3)
            line += f", its gm ratio to qiskit_o3 {to_o3:.3f}"
        print(line, file=out)
    best_peer = {}
    for n in names:
        have = [rows[n, m] for m in peers if (n, m) in rows]
        if have:
            best_peer[n] = max(r["esp"] for r in have)
    at_least = [n for n in best_peer if rows[n, "search"]["esp"] >= best_peer[n] - ESP_TIE]
    lost = sorted(set(best_peer) - set(at_least))
    print(f"search >= best peer's ESP on {len(at_least)}/{len(best_peer)} circuits "
          f"({100 * len(at_least) / max(1, len(best_peer)):.0f}%)", file=out)
    for n in lost:
        winner = max((m for m in peers if (n, m) in rows), key=lambda m: rows[n, m]["esp"])
        print(f"   behind on {n}: {rows[n, 'search']['esp']:.3f} vs {winner} {best_peer[n]:.3f} "
              f"(SWAPs {rows[n, 'search']['swaps']} vs {rows[n, winner]['swaps']})", file=out)
    if "exact" in methods:
        worse = [n for n in names if (n, "exact") in rows
                 and rows[n, "search"]["esp"] < rows[n, "exact"]["esp"] - ESP_TIE]
        print(f"search < exact on {len(worse)} circuits: {', '.join(worse) or 'none'}", file=out)
    missed = [n for n in names if rows[n, "search"]["swaps"] > 0
              and any(rows[n, m]["swaps"] == 0 for m in peers if (n, m) in rows)]
    print(f"a peer reaches zero SWAPs and search does not: {', '.join(missed) or 'none'}", file=out)
    times = [rows[n, "search"]["time"] for n in names]
    print(f"search time: median {statistics.median(times) * 1e3:.1f} ms, "
          f"max {max(times) * 1e3:.1f} ms", file=out)
    spread = [rows[n, m]["esp_sd"] for n in names for m in methods if (n, m) in rows]
    print("judge spread: median sd of log10 ESP over a row's runs "
          f"{statistics.median(spread):.3f}, "
          f"max {max(spread):.3f}", file=out)
    for ours in (m for m in OURS if m in methods):
        on_o3 = [n for n in names if (n, ours) in rows and (n, "qiskit_o3") in rows]
        if on_o3:
            ahead = sum(rows[n, ours]["esp"] >= rows[n, "qiskit_o3"]["esp"] - ESP_TIE
                        for n in on_o3)
            print(f"{device.name}: {ours} ESP >= Qiskit level 3's on {ahead}/{len(on_o3)} circuits "
                  f"({100 * ahead / len(on_o3):.0f}%; means over {len(METHOD_SEEDS)} layout "
                  f"seeds x {len(JUDGE_SEEDS)} judge seeds, ties within {ESP_TIE})", file=out)
    return {n: (best_peer[n], rows[n, "search"]["esp"]) for n in best_peer}


def picture(points, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, len(points), figsize=(6 * len(points), 5.5), squeeze=False)
    for ax, (chip, pts) in zip(axes[0], points.items(), strict=True):
        xs = [p[0] for p in pts.values()]
        ys = [p[1] for p in pts.values()]
        ahead = [y >= x - 1e-9 for x, y in zip(xs, ys, strict=True)]
        marked = list(zip(xs, ys, ahead, strict=True))
        ax.scatter([x for x, _, a in marked if a], [y for _, y, a in marked if a], s=18,
                   color="tab:blue", label="search at least the best peer")
        ax.scatter([x for x, _, a in marked if not a], [y for _, y, a in marked if not a], s=24,
                   color="tab:red", marker="x", label="search behind")
        lo = min(xs + ys + [0.0])
        ax.plot([lo, 0], [lo, 0], color="grey", linewidth=1)
        ax.set_xscale("symlog", linthresh=0.1)
        ax.set_yscale("symlog", linthresh=0.1)
        ax.set_xlabel("best peer: log10 ESP after routing")
        ax.set_ylabel("velmora search: log10 ESP after routing")
        ax.set_title(f"{chip}: above the diagonal, search is better")
        ax.legend(loc="upper left", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=120)


def scale_check(out):
    """A 500-qubit circuit of local interactions on a 25 x 40 lattice."""
    rnd = random.Random(5)
    rows, cols = 25, 40
    couplers = []
    for r in range(rows):
        for c in range(cols):
            q = r * cols + c
            if c + 1 < cols:
                couplers.append((q, q + 1, rnd.uniform(0.005, 0.03)))
            if r + 1 < rows:
                couplers.append((q, q + cols, rnd.uniform(0.005, 0.03)))
    n = rows * cols
    chip = Chip(couplers, readout_err={q: rnd.uniform(0.01, 0.05) for q in range(n)},
                single_err={q: rnd.uniform(0.0005, 0.003) for q in range(n)})
    side = 20   # logical qubits on a 20 x 25 grid, gates between near neighbours
    lines = []
    for _ in range(2000):
        q = rnd.randrange(500)
        r, c = divmod(q, 25)
        r2 = min(side - 1, max(0, r + rnd.choice((-1, 0, 1, 2))))
        c2 = min(24, max(0, c + rnd.choice((-1, 0, 1, 2))))
        p = r2 * 25 + c2
        if p != q:
            lines.append(f"CZ Q{q} Q{p}")
    lines.append("M " + " ".join(f"Q{q}" for q in range(500)))
    qcis = "\n".join(lines) + "\n"
    start = time.perf_counter()
    exact = exact_layout.generate_layout(qcis, chip, 0)
    mid = time.perf_counter()
    found = velmora_search.search_layout(qcis, chip, 0)
    end = time.perf_counter()
    ok = found is not None and len(found) == 500 and len(set(found.values())) == 500
    print(f"\n500 qubits on a 1,000-qubit lattice: search_layout {(end - mid) * 1e3:.0f} ms "
          f"(of which generate_layout about {(mid - start) * 1e3:.0f} ms); valid: {ok}", file=out)
    return ok and exact is not None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chips", default=",".join(CHIPS), help="comma-separated bundled chips")
    parser.add_argument("--circuits", default="",
                        help="comma-separated circuit names (default: all that fit)")
    parser.add_argument("--methods", default=",".join(METHODS),
                        help="comma-separated: " + ", ".join(METHODS))
    parser.add_argument("--dir", default=str(DEFAULT_CIRCUITS), help="directory of .qcis circuits")
    parser.add_argument("--picture", default=str(HERE / "results" / "quality.png"),
                        help="where to draw the figure")
    parser.add_argument("--effort", type=float, default=None,
                        help="the search's effort (default: its default)")
    parser.add_argument("--threads", type=int, default=None,
                        help="the search's threads (default: its default)")
    parser.add_argument("--scale", action="store_true",
                        help="only the 500-qubit / 1,000-qubit timing")
    parser.add_argument("--peer-cache", default="",
                        help="JSON file of the peers' results: read if it exists, rows not in it "
                             "are added (their times are those of the run that measured them)")
    args = parser.parse_args(argv)
    out = sys.stdout
    if args.effort is not None:
        SEARCH_OPTIONS["effort"] = args.effort
    if args.threads is not None:
        SEARCH_OPTIONS["threads"] = args.threads
    if args.scale:
        return 0 if scale_check(out) else 1
    methods = [m for m in args.methods.split(",") if m]
    unknown = [m for m in methods if m not in METHODS]
    if unknown:
        parser.error("unknown methods: " + ", ".join(unknown))
    started = time.perf_counter()
    cache_path = pathlib.Path(args.peer_cache) if args.peer_cache else None
    peer_cache = json.loads(cache_path.read_text()) if cache_path and cache_path.exists() else {}
    points = {}
    invalid = []
    for name in [c for c in args.chips.split(",") if c]:
        device = Device(name, bundled(name))
        problems = load_problems(args.dir, [c for c in args.circuits.split(",") if c],
                                 len(device.nodes))
        rows, bad = run_chip(device, problems, methods, out, peer_cache)
        invalid += bad
        pts = summarise(device, problems, methods, rows, out)
        if pts:
            points[name] = pts
    if cache_path:
        cache_path.write_text(json.dumps(peer_cache, indent=0, sort_keys=True))
    if points:
        path = pathlib.Path(args.picture)
        path.parent.mkdir(parents=True, exist_ok=True)
        picture(points, path)
        print(f"\npicture: {path}", file=out)
    print(f"run time: {time.perf_counter() - started:.0f} s", file=out)
    for chip, circuit, method, placement in invalid:
        print(f"INVALID layout: {method} on {circuit} ({chip}): {placement}", file=out)
    return 1 if invalid else 0


if __name__ == "__main__":
    sys.exit(main())
