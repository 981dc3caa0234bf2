"""End to end through Qiskit: what `transpile` gives back with each layout method.

Every circuit is transpiled for every device with Qiskit's preset pass
manager (as `transpile` builds it) at each optimization level and with each
method, at three `seed_transpiler` (11, 23, 37).  Per run: the final
circuit's two-qubit gate count and two-qubit depth, log10 of its estimated
success probability (ESP: the product of 1 - error over every instruction of
the final circuit, readout included, with the device Target's own errors; a
gate whose error is at least 1 is dead and makes the ESP 0, log10 -inf), the
layout stage's time and the whole transpile's time.  Per circuit and method
the medians over the seeds count; per device and level each method is
compared with Qiskit's default layout.

Devices: FakeSherbrooke and FakeTorino (qiskit-ibm-runtime's snapshots of
real calibration data) and seeded GenericBackendV2 devices with synthetic
errors (bench/qiskit_layout.py's): 27 qubits on the Falcon heavy-hex graph,
127 on the bundled heavy_hex_127 graph.
Circuits: the OpenQASM files of a folder (default ../shared/circuits/qasm)
and the generated corpus of bench/pipeline_corpus.py, of 5 qubits or more.

A method is a small recipe, NAME=LAYOUT[,ROUTING][;OPTION;OPTION...]:
LAYOUT and ROUTING are `transpile`'s layout_method and routing_method
(empty: Qiskit's default); an OPTION is KEY=VALUE, passed to
generate_preset_pass_manager as a keyword argument (the value read as a
Python literal, else as a string), or env.NAME=VALUE, an environment
variable set during the run, or hook=MODULE:FUNCTION, a function called as
FUNCTION(pass_manager, backend, level, seed) that returns the pass manager
to run (to add or replace passes).  The built-in methods are

    default=  sabre=sabre  velmora=velmora  velmora-search=velmora-search

and --methods takes built-in names and recipes, e.g.
    --methods default,velmora-search,"vs-vf2=velmora-search;hook=mymod:add_vf2post"

Every run's result is cached on disk (build/pipeline-cache/, one file per
run, keyed by device, circuit, method recipe, level, seed and Qiskit's version,
for methods that run velmora code by a digest of the installed package, and
by --threads when above 1), so adding a method reruns only that method;
--no-cache ignores the cache.
Runs go to a pool of --jobs processes (default 4, at most 6), each pinned to
--threads cores of its own (default 1), so that Qiskit's and the search's
threads stay bounded and every method gets the same share of the machine.

    python bench/pipeline.py --quick                  # a few minutes
    python bench/pipeline.py                          # everything (an hour or more)
    python bench/pipeline.py --devices torino --circuits 'qft_*,ghz*' --levels 3

Needs the bench extra: pip install ".[bench]".
"""

import argparse
import ast
import concurrent.futures
import fnmatch
import hashlib
import importlib
import io
import json
import math
import multiprocessing
import os
import pathlib
import statistics
import sys
import time
import warnings
from functools import cache, lru_cache

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import pipeline_corpus  # noqa: E402
from qiskit_layout import FALCON_27, backend_on  # noqa: E402

ROOT = HERE.parent
DEFAULT_QASM = ROOT.parent / "shared" / "circuits" / "qasm"
CACHE = ROOT / "build" / "pipeline-cache"
OUT = ROOT / "build" / "pipeline"
SEEDS = (11, 23, 37)
LEVELS = (2, 3)
DEVICES = ("sherbrooke", "torino", "generic27", "generic127")
BUILTIN_METHODS = {
    "default": "default=",
    "sabre": "sabre=sabre",
    "velmora": "velmora=velmora",
    "velmora-search": "velmora-search=velmora-search",
}
MIN_QUBITS = 5
MAX_JOBS = 6
# Two log10 ESPs this close are a tie.
ESP_TIE = 0.005
# The quick run: a real and a generic device; every family, small and large.
QUICK_DEVICES = ("torino", "generic127")
QUICK_CIRCUITS = (
    "ghz_n40",
    "qft_n18",
    "dnn_n16",
    "ising_n26",
    "multiplier_n15",
    "knn_n25",
    "qft_48",
    "nlocal_linear_80",
    "nlocal_full_12",
    "qaoa_3reg_40",
    "qv_16",
    "qpe_40",
    "grover_8",
    "adder_ripple_24",
    "trotter_heisenberg_square_25",
    "star_dj_100",
    "star_bv_30",
    "random_60",
)


# ---------------------------------------------------------------------------
# Devices and circuits


@cache
def device(name):
    """The backend of a device name."""
    from qiskit_ibm_runtime.fake_provider import FakeSherbrooke, FakeTorino

    from velmora.qcompiler.mapping.chip import bundled

    if name == "sherbrooke":
        return FakeSherbrooke()
    if name == "torino":
        return FakeTorino()
    if name == "generic27":
        return backend_on(FALCON_27, 27)
    if name == "generic127":
        return backend_on(bundled("heavy_hex_127").ag.edges(), 127)
    raise ValueError(f"unknown device {name!r}; the devices are {', '.join(DEVICES)}")


def load_circuits(qasm_dir, patterns, quick):
    """[(name, QuantumCircuit)] of the folder's OpenQASM files and the
    generated corpus, of MIN_QUBITS or more, whose names match a pattern."""
    from velmora.qcompiler.mapping.qiskit_bridge import read_qasm

    circuits = []
    for path in sorted(pathlib.Path(qasm_dir).glob("*.qasm")):
        if _wanted(path.stem, patterns, quick):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # measurements of undeclared registers, left out
                circuits.append((path.stem, read_qasm(path)))
    circuits += [
        (name, pipeline_corpus.build(name))
        for name in pipeline_corpus.SPECS
        if _wanted(name, patterns, quick)
    ]
    return [(name, c) for name, c in circuits if c.num_qubits >= MIN_QUBITS]


def _wanted(name, patterns, quick):
    if quick and name not in QUICK_CIRCUITS:
        return False
    return not patterns or any(fnmatch.fnmatchcase(name, p) for p in patterns)


def circuit_digest(circuit):
    from qiskit import qpy

    buffer = io.BytesIO()
    qpy.dump(circuit, buffer)
    return hashlib.sha256(buffer.getvalue()).hexdigest()[:16]


# ---------------------------------------------------------------------------
# Methods


class Method:
    """A method recipe, NAME=LAYOUT[,ROUTING][;KEY=VALUE...] (see the module documentation)."""

    def __init__(self, recipe):
        self.recipe = recipe
        name, sep, rest = recipe.partition("=")
        if not sep or not name:
            raise ValueError(f"method {recipe!r}: expected NAME=LAYOUT[,ROUTING][;KEY=VALUE...]")
        self.name = name
        methods, *options = rest.split(";")
        layout, _, routing = methods.partition(",")
        self.layout = layout or None
        self.routing = routing or None
        self.kwargs, self.env, self.hook = {}, {}, None
        for option in options:
            key, sep, value = option.partition("=")
            if not sep or not key:
                raise ValueError(f"method {recipe!r}: option {option!r} is not KEY=VALUE")
            if key == "hook":
                module, sep, function = value.partition(":")
                if not sep:
                    raise ValueError(f"method {recipe!r}: hook={value!r} is not MODULE:FUNCTION")
                self.hook = (module, function)
            elif key.startswith("env."):
                self.env[key[4:]] = value
            else:
                try:
                    self.kwargs[key] = ast.literal_eval(value)
                except (ValueError, SyntaxError):
                    self.kwargs[key] = value

    @property
    def runs_velmora(self):
        """Whether the method may run velmora code (its results then depend on the build)."""
        return (
            any((m or "").startswith("velmora") for m in (self.layout, self.routing))
            or self.hook is not None
            or bool(self.env)
        )

    def pass_manager(self, backend, level, seed):
        from qiskit.transpiler import generate_preset_pass_manager

        pm = generate_preset_pass_manager(
            optimization_level=level,
            backend=backend,
            seed_transpiler=seed,
            layout_method=self.layout,
            routing_method=self.routing,
            **self.kwargs,
        )
        if self.hook is not None:
            module, function = self.hook
            pm = getattr(importlib.import_module(module), function)(pm, backend, level, seed)
        return pm


def parse_methods(text):
    methods = [Method(BUILTIN_METHODS.get(item, item)) for item in text.split(",") if item]
    names = [m.name for m in methods]
    if len(set(names)) != len(names):
        raise ValueError(f"two methods of one name in {names}")
    return methods


@lru_cache(maxsize=1)
def velmora_digest():
    """A digest of the installed velmora package (its Python and native files)."""
    import velmora.qcompiler.mapping as package

    digest = hashlib.sha256()
    for root in package.__path__:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.is_file() and path.suffix in (".py", ".so", ".json"):
                digest.update(path.name.encode())
                digest.update(path.read_bytes())
    return digest.hexdigest()[:16]


# ---------------------------------------------------------------------------
# One run


class _Clock:
    """Analysis passes that note the time they run at, around the layout stage."""

    def __init__(self):
        from qiskit.transpiler.basepasses import AnalysisPass

        marks = self.marks = {}

        class Mark(AnalysisPass):
            def __init__(self, label):
                super().__init__()
                self.label = label

            def run(self, dag):
                marks[self.label] = time.perf_counter()

        self.mark = Mark

    def wrap_layout(self, pm):
        from qiskit.transpiler import PassManager

        if pm.layout is not None:
            pm.layout = (
                PassManager([self.mark("start")]) + pm.layout + PassManager([self.mark("end")])
            )

    def layout_seconds(self):
        return self.marks["end"] - self.marks["start"] if "end" in self.marks else 0.0


def log10_esp(circuit, target):
    """(log10 ESP, dead gates) of a circuit on the target: every instruction
    with an error in the target counts 1 - error; errors of 1 or more are dead."""
    total, dead = 0.0, 0
    for inst in circuit.data:
        op = inst.operation
        if getattr(op, "_directive", False) or op.name == "delay":
            continue
        qargs = tuple(circuit.find_bit(q).index for q in inst.qubits)
        props = target[op.name].get(qargs) if op.name in target else None
        if props is None and op.name in target:
            props = target[op.name].get(None)
        error = getattr(props, "error", None)
        if error is None:
            continue
        if error >= 1.0:
            dead += 1
        else:
            total += math.log10(1.0 - error)
    return (-math.inf if dead else total), dead


def two_qubit(circuit):
    """(count, depth) of the two-qubit gates of a circuit."""

    def is_2q(inst):
        return inst.operation.num_qubits == 2 and not getattr(inst.operation, "_directive", False)

    return sum(1 for inst in circuit.data if is_2q(inst)), circuit.depth(is_2q)


def run_one(device_name, circuit, recipe, level, seed):
    method = Method(recipe)
    backend = device(device_name)
    saved = {key: os.environ.get(key) for key in method.env}
    os.environ.update(method.env)
    try:
        clock = _Clock()
        start = time.perf_counter()
        pm = method.pass_manager(backend, level, seed)
        clock.wrap_layout(pm)
        out = pm.run(circuit)
        elapsed = time.perf_counter() - start
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
    esp, dead = log10_esp(out, backend.target)
    count, depth = two_qubit(out)
    return {
        "twoq": count,
        "depth2q": depth,
        "esp": esp,
        "dead": dead,
        "layout_s": clock.layout_seconds(),
        "transpile_s": elapsed,
    }


def run_task(task):
    """The runs of one (device, circuit, method, level) at the seeds not cached."""
    device_name, circuit, recipe, level, seeds = task
    results = {}
    for seed in seeds:
        try:
            results[seed] = run_one(device_name, circuit, recipe, level, seed)
        except Exception as exc:  # a method that fails is reported, the others go on
            results[seed] = {
                "error": f"{type(exc).__name__}: {str(exc).splitlines()[0] if str(exc) else ''}"
            }
    return results


_worker_index = None


def _init_worker(counter, threads):
    """Pins the worker to `threads` cores of its own and bounds Qiskit's threads."""
    global _worker_index
    with counter.get_lock():
        _worker_index = counter.value
        counter.value += 1
    allowed = sorted(os.sched_getaffinity(0))
    first = (_worker_index * threads) % len(allowed)
    os.sched_setaffinity(0, {allowed[(first + i) % len(allowed)] for i in range(threads)})
    os.environ["RAYON_NUM_THREADS"] = str(threads)
    # The velmora plugins name a device's dead hardware on every run.
    warnings.filterwarnings("ignore", message="chip_from_target: left out")


# ---------------------------------------------------------------------------
# The cache


def cache_key(device_name, circuit_name, digest, method, level, seed, qiskit_version, threads=1):
    key = {
        "device": device_name,
        "circuit": circuit_name,
        "digest": digest,
        "method": method.recipe,
        "level": level,
        "seed": seed,
        "qiskit": qiskit_version,
    }
    if method.runs_velmora:
        key["velmora"] = velmora_digest()
    if threads != 1:
        # Times on several cores per run are other figures (keys of one-core
        # runs are left as they were).
        key["threads"] = threads
    return hashlib.sha256(json.dumps(key, sort_keys=True).encode()).hexdigest()


def _cache_path(key):
    return CACHE / key[:2] / f"{key}.json"


def cache_get(key):
    try:
        return json.loads(_cache_path(key).read_text())
    except (OSError, ValueError):
        return None


def cache_put(key, result):
    path = _cache_path(key)
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".tmp")
    tmp.write_text(json.dumps(result))
    tmp.replace(path)


# ---------------------------------------------------------------------------
# Summaries


def median_row(runs):
    """The medians over the seeds of one circuit and method (None if a run failed)."""
    if any("error" in r for r in runs):
        return None
    return {k: statistics.median(r[k] for r in runs) for k in runs[0]}


def geomean(values):
    values = list(values)
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else math.nan


def relative_loss(ours, theirs):
    """How far below `theirs` a log10 ESP `ours` is, as a fraction of |theirs| (0 if not below)."""
    if ours >= theirs - ESP_TIE or theirs == -math.inf:
        return 0.0
    if ours == -math.inf or theirs == 0.0:
        return math.inf
    return (theirs - ours) / abs(theirs)


def compare(rows, name, base="default"):
    """The summary of method `name` against `base` over the circuits both ran."""
    common = [c for c in rows if rows[c].get(name) and rows[c].get(base)]
    if not common:
        return None
    wins = ties = losses = 0
    worst = (0.0, None)
    for c in common:
        ours, theirs = rows[c][name]["esp"], rows[c][base]["esp"]
        if ours == theirs or abs(ours - theirs) <= ESP_TIE:
            ties += 1
        elif ours > theirs:
            wins += 1
        else:
            losses += 1
        loss = relative_loss(ours, theirs)
        if loss > worst[0]:
            worst = (loss, c)
    return {
        "circuits": len(common),
        "wins": wins,
        "ties": ties,
        "losses": losses,
        "at_least": (wins + ties) / len(common),
        "gmean_2q": geomean(
            max(1, rows[c][name]["twoq"]) / max(1, rows[c][base]["twoq"]) for c in common
        ),
        "median_time": statistics.median(
            rows[c][name]["transpile_s"] / rows[c][base]["transpile_s"] for c in common
        ),
        "median_layout_s": statistics.median(rows[c][name]["layout_s"] for c in common),
        "worst_loss": worst[0],
        "worst_circuit": worst[1],
        "dead": sum(1 for c in common if rows[c][name]["esp"] == -math.inf),
    }


def print_summary(device_name, level, rows, methods, out):
    print(
        f"\n== {device_name}, optimization level {level}: against the default "
        f"(log10 ESP ties within {ESP_TIE}) ==",
        file=out,
    )
    print(
        f"{'method':<22}{'circuits':>9}{'W/T/L':>12}{'>= default':>11}{'gm 2q':>8}{'med time':>9}"
        f"{'layout s':>9}{'dead':>6}  worst relative ESP loss",
        file=out,
    )
    summary = {}
    for m in methods:
        s = compare(rows, m.name)
        if s is None:
            continue
        summary[m.name] = s
        worst = (
            "none"
            if s["worst_circuit"] is None
            else f"{s['worst_loss']:.1%} ({s['worst_circuit']})"
        )
        print(
            f"{m.name:<22}{s['circuits']:>9}{s['wins']:>5}/{s['ties']}/{s['losses']:<4}"
            f"{s['at_least']:>10.0%}{s['gmean_2q']:>8.3f}{s['median_time']:>9.2f}"
            f"{s['median_layout_s']:>9.3f}{s['dead']:>6}  {worst}",
            file=out,
        )
    failed = sorted({(c, m) for c in rows for m, r in rows[c].items() if r is None})
    for c, m in failed:
        print(f"   {m} failed on {c}", file=out)
    return summary


def print_rows(device_name, level, rows, methods, out):
    print(
        f"\n-- {device_name}, level {level}: 2q gates / 2q depth / log10 ESP / transpile s --",
        file=out,
    )
    print(f"{'circuit':<30}" + "".join(f"{m.name:>34}" for m in methods), file=out)
    for c in rows:
        cells = []
        for m in methods:
            r = rows[c].get(m.name)
            cells.append(
                f"{'-':>34}"
                if r is None
                else f"{r['twoq']:>8.0f}{r['depth2q']:>7.0f}{r['esp']:>10.2f}"
                f"{r['transpile_s']:>9.2f}"
            )
        print(f"{c:<30}" + "".join(cells), file=out)


def picture(tables, methods, path):
    """log10 ESP of each method against the default's, per device and level."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    keys = sorted(tables)
    others = [m.name for m in methods if m.name != "default"]
    fig, axes = plt.subplots(1, len(keys), figsize=(5 * len(keys), 5), squeeze=False)
    for ax, key in zip(axes[0], keys, strict=False):
        rows = tables[key]
        lows = []
        for i, name in enumerate(others):
            pts = [
                (rows[c]["default"]["esp"], rows[c][name]["esp"])
                for c in rows
                if rows[c].get("default") and rows[c].get(name)
            ]
            finite = [(x, y) for x, y in pts if math.isfinite(x) and math.isfinite(y)]
            lows += [v for p in finite for v in p]
            ax.scatter(
                [p[0] for p in finite],
                [p[1] for p in finite],
                s=14,
                marker="ox+^vsd"[i % 7],
                label=f"{name} ({len(pts) - len(finite)} dead)",
            )
        lo = min(lows + [-1.0])
        ax.plot([lo, 0], [lo, 0], color="grey", linewidth=1)
        ax.set_xscale("symlog", linthresh=1)
        ax.set_yscale("symlog", linthresh=1)
        ax.set_xlabel("default layout: log10 ESP")
        ax.set_ylabel("method: log10 ESP")
        ax.set_title(f"{key[0]}, level {key[1]}: above the line is better", fontsize=9)
        ax.legend(fontsize=7, loc="upper left")
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


# ---------------------------------------------------------------------------


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="methods: " + "  ".join(BUILTIN_METHODS.values()),
    )
    parser.add_argument(
        "qasm_dir",
        nargs="?",
        default=str(DEFAULT_QASM),
        help="folder of OpenQASM circuits (default: %(default)s)",
    )
    parser.add_argument(
        "--devices", default=",".join(DEVICES), help="comma-separated: " + ", ".join(DEVICES)
    )
    parser.add_argument("--circuits", default="", help="comma-separated name globs (default: all)")
    parser.add_argument("--levels", default=",".join(map(str, LEVELS)), help="optimization levels")
    parser.add_argument(
        "--methods",
        default=",".join(BUILTIN_METHODS),
        help="built-in names or recipes NAME=LAYOUT[,ROUTING][;KEY=VALUE...]",
    )
    parser.add_argument(
        "--quick", action="store_true", help="a small representative subset (a few minutes)"
    )
    parser.add_argument(
        "--jobs", type=int, default=4, help=f"worker processes (at most {MAX_JOBS})"
    )
    parser.add_argument("--threads", type=int, default=1, help="cores per worker")
    parser.add_argument(
        "--no-cache", action="store_true", help="rerun every run (the cache is still written)"
    )
    parser.add_argument("--rows", action="store_true", help="print every circuit's medians too")
    parser.add_argument("--out", default=str(OUT), help="folder for results.json and pipeline.png")
    args = parser.parse_args(argv)
    if not 1 <= args.jobs <= MAX_JOBS:
        parser.error(f"--jobs must be 1 .. {MAX_JOBS}")
    if args.threads < 1:
        parser.error("--threads must be at least 1")
    try:
        methods = parse_methods(args.methods)
    except ValueError as exc:
        parser.error(str(exc))
    if "default" not in [m.name for m in methods]:
        methods.insert(0, parse_methods("default")[0])
    devices = [d for d in (QUICK_DEVICES if args.quick else args.devices.split(",")) if d]
    for d in devices:
        if d not in DEVICES:
            parser.error(f"unknown device {d!r}; the devices are {', '.join(DEVICES)}")
    levels = [int(x) for x in args.levels.split(",") if x]
    patterns = [p for p in args.circuits.split(",") if p]

    import qiskit

    started = time.perf_counter()
    circuits = load_circuits(args.qasm_dir, patterns, args.quick)
    if not circuits:
        sys.exit("no circuits match")
    digests = {name: circuit_digest(c) for name, c in circuits}
    results = {}  # (device, level, circuit, method) -> {seed: run}
    tasks, keys = [], {}
    for d in devices:
        size = device(d).num_qubits
        for name, circuit in circuits:
            if circuit.num_qubits > size:
                continue
            for level in levels:
                for m in methods:
                    slot = results.setdefault((d, level, name, m.name), {})
                    todo = []
                    for seed in SEEDS:
                        version = qiskit.__version__
                        key = cache_key(
                            d, name, digests[name], m, level, seed, version, args.threads
                        )
                        keys[d, level, name, m.name, seed] = key
                        cached = None if args.no_cache else cache_get(key)
                        if cached is None:
                            todo.append(seed)
                        else:
                            slot[seed] = cached
                    if todo:
                        tasks.append(
                            (
                                (d, level, name, m.name),
                                (d, circuit, m.recipe, level, tuple(todo)),
                                len(circuit.data),
                            )
                        )
    # The longest first, so that the pool does not wait on one at the end.
    tasks.sort(key=lambda t: -t[2])
    runs = sum(len(t[1][4]) for t in tasks)
    print(
        f"{len(circuits)} circuits, {len(devices)} devices, levels {levels}, "
        f"{len(methods)} methods: {runs} runs to do, {len(keys) - runs} cached",
        file=sys.stderr,
    )
    if tasks:
        try:
            from tqdm import tqdm

            progress = tqdm(total=runs, file=sys.stderr, leave=False)
        except ImportError:
            progress = None
        context = multiprocessing.get_context("spawn")
        counter = context.Value("i", 0)
        with concurrent.futures.ProcessPoolExecutor(
            args.jobs,
            mp_context=context,
            initializer=_init_worker,
            initargs=(counter, args.threads),
        ) as pool:
            futures = {pool.submit(run_task, task): slot for slot, task, _ in tasks}
            for future in concurrent.futures.as_completed(futures):
                slot = futures[future]
                for seed, result in future.result().items():
                    results[slot][seed] = result
                    if "error" not in result:
                        cache_put(keys[(*slot, seed)], result)
                    if progress is not None:
                        progress.update()
        if progress is not None:
            progress.close()

    out = sys.stdout
    tables = {}
    for (d, level, name, m), by_seed in results.items():
        tables.setdefault((d, level), {}).setdefault(name, {})[m] = median_row(
            [by_seed[s] for s in SEEDS]
        )
    report = {
        "seeds": SEEDS,
        "methods": {m.name: m.recipe for m in methods},
        "summary": {},
        "rows": {},
    }
    for d in devices:
        for level in levels:
            rows = tables.get((d, level))
            if not rows:
                continue
            if args.rows:
                print_rows(d, level, rows, methods, out)
            report["summary"][f"{d}/{level}"] = print_summary(d, level, rows, methods, out)
            report["rows"][f"{d}/{level}"] = rows
    out_dir = pathlib.Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)
    (out_dir / "results.json").write_text(json.dumps(report, indent=1))
    if len(methods) > 1 and tables:
        picture(tables, methods, out_dir / "pipeline.png")
        print(f"\npicture: {out_dir / 'pipeline.png'}", file=out)
    errors = [
        (k, s, r["error"])
        for k, by_seed in results.items()
        for s, r in by_seed.items()
        if "error" in r
    ]
    for (d, level, name, m), seed, message in errors[:20]:
        print(f"FAILED {m} on {name} ({d}, level {level}, seed {seed}): {message}", file=out)
    print(
        f"results: {out_dir / 'results.json'}; run time {time.perf_counter() - started:.0f} s",
        file=out,
    )
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
