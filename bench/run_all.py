"""Benchmark of velmora.qcompiler.mapping.layout, side by side in one process.

For every workload: the median time of several runs after a warm-up for
  reference -- the plain-Python transcription (layout_devkit.reference) with
               the plain-Python chip,
  py chip   -- the module with the plain-Python chip,
  native    -- the module with the native chip type,
and their ratios.  Every result of the module is compared with the
reference's (and the two module columns with each other); a mismatch is
printed loudly and listed in the JSON.

The floor: with a plain-Python chip most of the time is spent inside the
chip's own members.  A timing wrapper (bench/benchchips.py) adds up the
time spent inside them and counts the calls; "own" is the module's time
with the unwrapped chip minus that chip time.  The target is own <= half
the chip time.

  python bench/run_all.py            full run (well under 15 minutes)
  python bench/run_all.py --quick    fewer runs, slowest reference runs skipped
  options: --json PATH (default bench/results.json), --only GROUP[,GROUP]
  groups: reader layout path refine batch memory

Machines here are shared and noisy: the ratios of one run are the figures
that count, not the absolute times.
"""

import argparse
import datetime
import functools
import os
import platform
import statistics
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

# The benchmark's own modules, beside this script.
import benchchips
import harness
import memory
import workloads
from harness import fmt_ratio, fmt_time, ratio
from layout_devkit import reference as R

from velmora.qcompiler.mapping import layout

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

GROUPS = ("reader", "layout", "path", "refine", "batch", "memory")


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


class Cell:
    """One measured (or skipped, or failed) entry of a table."""

    def __init__(self, timing=None, note=None):
        self.timing = timing
        self.note = note

    @property
    def median(self):
        return self.timing.median if self.timing else None

    @property
    def result(self):
        return self.timing.result if self.timing else None

    def show(self):
        if self.timing is None:
            # Short form in the table; the full note goes under it.
            return (self.note or "-").split(" (")[0]
        mark = "*" if len(self.timing.samples) == 1 else ""
        return fmt_time(self.median) + mark

    def as_json(self):
        if self.timing is None:
            return {"skipped": self.note}
        return self.timing.as_json()


# The batch is laid out this many times over in one timed run, so that the
# threads' start and the last circuits' finish weigh little in its time.
BATCH_ROUNDS = 3


def lay_out_on_threads(pool, threads, chip, circuits, seeds, rounds=1):
    """generate_layout for every circuit (seed = its index, or the default),
    `rounds` times over, on `threads` threads of `pool`; the results of one
    round.  Each thread takes the next circuit from one shared iterator
    (handing out an index is a single C call, made with the GIL) and lays it
    out in a plain loop, so that the measurement is the module's and not the
    executor's per-task locking, which costs tens of microseconds per task
    once many threads contend for it."""
    n = len(circuits)
    indices = iter(range(n * rounds))

    def worker():
        done = []
        for k in indices:
            i = k % n
            qcis = circuits[i]
            done.append((i, layout.generate_layout(qcis, chip, seed=i) if seeds
                         else layout.generate_layout(qcis, chip)))
        return done

    results = [None] * n
    for part in [pool.submit(worker) for _ in range(threads)]:
        for i, result in part.result():
            results[i] = result
    return results


def run_cell(fn, settings, repeats=None, warmup=True):
    try:
        return Cell(harness.measure(fn, settings, repeats=repeats, warmup=warmup))
    except NotImplementedError as exc:
        return Cell(note=f"n/a (NotImplementedError: {exc})")
    except Exception as exc:  # reported, never hidden
        return Cell(note=f"error ({type(exc).__name__}: {str(exc)[:200]})")


class Bench:
    def __init__(self, args):
        self.args = args
        self.settings = harness.Settings(args.quick)
        self.mismatches = harness.Mismatches()
        self.data = {"meta": {}, "sections": {}}
        self.targets = []
        self.overhead = benchchips.timer_overhead()
        self.chipsets, self.native_reason = benchchips.chip_sets()

    # ------------------------------------------------------------------
    def check_all(self, label, cells):
        """Compare every pair of measured results of one workload."""
        named = [(n, c) for n, c in cells if c.timing is not None]
        ok = True
        for i in range(1, len(named)):
            ok &= self.mismatches.check(label, named[0][1].result, named[i][1].result,
                                        named[0][0], named[i][0])
        if len(named) < 2:
            return "unchecked"
        if not ok:
            return "MISMATCH"
        return "ok" if named[0][0] == "reference" else "ok (no ref)"

    def side_by_side(self, title, rows_in, floor=True):
        """rows_in: (label, ref_fn(chip) or None, mod_fn(chip), cs, slow, ref_note)."""
        print(f"\n== {title}", flush=True)
        rows = []
        floor_rows = []
        out = []
        notes = set()
        for label, ref_fn, mod_fn, cs, slow, ref_note in rows_in:
            full = f"{cs.name} / {label}"
            if ref_fn is None:
                ref = Cell(note=ref_note or "not run")
            elif self.settings.quick and slow:
                ref = Cell(note="skipped (--quick)")
            else:
                ref = run_cell(functools.partial(ref_fn, cs.plain), self.settings)
            py = run_cell(functools.partial(mod_fn, cs.plain), self.settings)
            if cs.native is not None:
                nat = run_cell(functools.partial(mod_fn, cs.native), self.settings)
            else:
                nat = Cell(note="no native chip")
            check = self.check_all(full, [("reference", ref), ("module+py chip", py),
                                          ("module+native chip", nat)])
            entry = {"chip": cs.name, "workload": label, "reference": ref.as_json(),
                     "module_py_chip": py.as_json(), "module_native_chip": nat.as_json(),
                     "ref_over_py": ratio(ref.median, py.median),
                     "ref_over_native": ratio(ref.median, nat.median),
                     "py_over_native": ratio(py.median, nat.median), "check": check}
            rows.append([label, ref.show(), py.show(), nat.show(),
                         fmt_ratio(entry["ref_over_py"]), fmt_ratio(entry["ref_over_native"]),
                         fmt_ratio(entry["py_over_native"]), check])
            if floor and py.timing is not None:
                use_ref = ref.timing is not None and not self.settings.quick
                fl = self.floor(full, mod_fn, ref_fn if use_ref else None, cs, py)
                entry["floor"] = fl
                floor_rows.append(self.floor_row(label, fl, ref))
            progress("{}: {}".format(full, "  ".join(rows[-1][1:])))
            notes.update(c.note for c in (ref, py, nat) if c.note and " (" in c.note)
            out.append(entry)
        print()
        print(harness.table(["workload", "reference", "module+py chip", "module+native",
                             "ref/py", "ref/native", "py/native", "results"], rows))
        if floor_rows:
            print("\n   floor with the plain-Python chip: own = module time - chip time; "
                  "target own/chip <= 0.5"
                  "\n   inside = time inside the members (timing wrapper);"
                  "\n   replayed = the logged calls replayed with starmap; medians over rounds")
            print(harness.table(["workload", "chip calls", "module", "inside", "own/inside",
                                 "replayed", "own/replayed", "ref own/replayed", "calls = ref"],
                                floor_rows))
        print("   (* = a single timed run: the warm-up took long)")
        print_notes(notes)
        return out

    def floor(self, label, mod_fn, ref_fn, cs, py):
        """The module's own time against the time its chip calls need.

        Rounds interleave, close in time, a run of the module with the plain
        chip, a replay of its logged chip calls, a fresh calibration of the
        timer bias and a run through the timing wrapper; the ratios are
        medians over rounds, so a load change on the machine moves the
        module's time and its floor together."""
        lc = benchchips.LoggingChip(cs.plain)
        logged = mod_fn(lc)
        self.mismatches.check(label + " (logging chip)", py.result, logged,
                              "module+py chip", "module+logging chip")
        groups = benchchips.prepare_replay(cs.plain, lc)
        del lc
        tc = benchchips.TimingChip(cs.plain)
        rounds = 2 if (py.median or 0) > self.settings.slow else (3 if self.settings.quick else 5)
        mods, replays, insides, wrapped = [], [], [], []
        result = None
        loops = py.timing.loops
        for _ in range(rounds):
            t_mod, _ = harness._timed(lambda: mod_fn(cs.plain), loops)
            t_rep, _ = harness._timed(lambda: benchchips.replay(groups), loops)
            bias = benchchips.timer_overhead()
            tc.reset()
            t_w, result = harness._timed(lambda: mod_fn(tc), loops)
            inside, calls, per = tc.totals(bias, loops)
            mods.append(t_mod)
            replays.append(t_rep)
            insides.append(inside)
            wrapped.append(t_w)
        self.mismatches.check(label + " (timing chip)", py.result, result,
                              "module+py chip", "module+timing chip")
        med = statistics.median

        def ratio_of(floors):
            if min(floors) <= 0:
                return None
            return med([(m - f) / f for m, f in zip(mods, floors, strict=True)])
        fl = {"rounds": rounds, "calls": calls, "per_member": per,
              "module_s": med(mods), "inside_chip_s": med(insides),
              "replayed_floor_s": med(replays),
              "module_with_timing_chip_s": med(wrapped),
              "module_own_s": med([m - i for m, i in zip(mods, insides, strict=True)]),
              "own_over_inside": ratio_of(insides), "own_over_replayed": ratio_of(replays)}
        both = [r for r in (fl["own_over_inside"], fl["own_over_replayed"]) if r is not None]
        fl["own_over_floor_worst"] = max(both) if both else None
        if ref_fn is not None:
            # The reference's calls through the same wrapper: the counts must
            # be the module's (same calls, same order is what the tests check).
            tr = benchchips.TimingChip(cs.plain)
            harness._timed(lambda: ref_fn(tr))
            _, ref_calls, ref_per = tr.totals(self.overhead)
            fl["ref_calls"] = ref_calls
            fl["ref_per_member"] = ref_per
            ref_counts = {k: v[0] for k, v in ref_per.items()}
            counts = {k: v[0] for k, v in per.items()}
            fl["calls_equal"] = ref_counts == counts
            if not fl["calls_equal"]:
                self.mismatches.items.append({"workload": label, "between": ["reference calls",
                                                                             "module calls"],
                                              "expected": repr(ref_per), "got": repr(per)})
                print(f"!!! MISMATCH in {label}: chip call counts differ: "
                      f"reference {ref_counts}, module {counts}")
        return fl

    @staticmethod
    def floor_row(label, fl, ref):
        ref_own = None
        if ref.timing is not None and fl["replayed_floor_s"] > 0:
            ref_own = (ref.median - fl["replayed_floor_s"]) / fl["replayed_floor_s"]
        eq = {True: "yes", False: "NO"}.get(fl.get("calls_equal"), "-")

        def num(x):
            return "-" if x is None else f"{x:.2f}"
        return [label, "{:,}".format(fl["calls"]), fmt_time(fl["module_s"]),
                fmt_time(fl["inside_chip_s"]), num(fl["own_over_inside"]),
                fmt_time(fl["replayed_floor_s"]), num(fl["own_over_replayed"]),
                num(ref_own), eq]

    # ------------------------------------------------------------------
    def reader(self):
        print("\n== reading a one-million-line QCIS circuit", flush=True)
        text = workloads.million_line_circuit()
        lines = text.count("\n")
        ref = run_cell(lambda: R._extract_interactions(text), self.settings)
        mod = run_cell(lambda: layout._extract_interactions(text), self.settings)
        check = self.check_all("reader", [("reference", ref), ("module", mod)])
        r = ratio(ref.median, mod.median)
        print(harness.table(["workload", "reference", "module", "ref/module", "results"],
                            [[f"{lines} lines, {len(text) / 1e6:.1f} MB", ref.show(), mod.show(),
                              fmt_ratio(r), check]]))
        self.data["sections"]["reader"] = {"lines": lines, "bytes": len(text),
                                           "reference": ref.as_json(),
                                           "module": mod.as_json(), "ref_over_module": r,
                                           "check": check}
        self.target("reader at least 20x the transcription",
                    r is not None and r >= 20 and check == "ok",
                    f"{fmt_ratio(r)}", measured=r is not None)

    def layouts(self):
        out = []
        for cs in self.chipsets:
            rows = []
            for name, build, slow in workloads.layout_workloads():
                qcis = build()
                rows.append((name, functools.partial(R.generate_layout, qcis, seed=0),
                             functools.partial(layout.generate_layout, qcis, seed=0),
                             cs, slow, None))
            title = f"generate_layout on {cs.name} ({cs.qubits} qubits, {cs.source})"
            out += self.side_by_side(title, rows)
        self.data["sections"]["generate_layout"] = out
        meas = [e for e in out if "floor" in e and e["floor"]["own_over_floor_worst"] is not None]
        worst = max((e["floor"]["own_over_floor_worst"] for e in meas), default=None)
        over = ["{}/{} {:.2f}".format(e["chip"], e["workload"], e["floor"]["own_over_floor_worst"])
                for e in meas if e["floor"]["own_over_floor_worst"] > 0.5]
        over_text = "; over: " + ", ".join(over) if over else ""
        self.target("py chip: module own time <= 0.5 x time inside the chip, "
                    "every generate_layout workload",
                    meas and worst <= 0.5,
                    f"worst own/chip {worst:.2f} (the higher of both estimates); "
                    f"{len(meas)} of {len(out)} workloads measured{over_text}"
                    if meas else "none measured",
                    measured=bool(meas), complete=len(meas) == len(out))
        nat = [e for e in out if e["ref_over_native"] is not None]
        worst_n = min((e["ref_over_native"] for e in nat), default=None)
        under = ["{}/{} {}".format(e["chip"], e["workload"], fmt_ratio(e["ref_over_native"]))
                 for e in nat if e["ref_over_native"] < 200]
        self.target("native chip: >= 200x the transcription, every generate_layout workload",
                    nat and worst_n >= 200,
                    f"worst {fmt_ratio(worst_n)}; {len(nat)} of {len(out)} workloads measured"
                    + ("; under: " + ", ".join(under) if under else "")
                    if nat else "none measured", measured=bool(nat), complete=len(nat) == len(out))

    def paths(self):
        out = []
        quick = self.settings.quick
        for cs in self.chipsets:
            rows = []
            for n in range(8, 13):
                rows.append((f"length {n}", lambda chip, n=n: R._find_best_path(chip, n),
                             lambda chip, n=n: layout._find_best_path(chip, n),
                             cs, n >= 11 and cs.qubits < 100, None))
            out += self.side_by_side(f"_find_best_path on {cs.name}", rows, floor=True)
        # Past the cap, native chip only; in full mode the module with the
        # plain chip (an exhaustive walk) and the reference at 13 check it.
        print("\n== _find_best_path with _MAX_EXHAUSTIVE_PATH raised to 15", flush=True)
        notes = set()
        saved = (layout._MAX_EXHAUSTIVE_PATH, R._MAX_EXHAUSTIVE_PATH)
        layout._MAX_EXHAUSTIVE_PATH = 15
        R._MAX_EXHAUSTIVE_PATH = 15
        rows = []
        try:
            for cs in self.chipsets:
                for n in (13, 14, 15):
                    label = f"{cs.name} / length {n}"
                    if cs.native is None:
                        nat = Cell(note="no native chip")
                    else:
                        nat = run_cell(lambda cs=cs, n=n: layout._find_best_path(cs.native, n),
                                       self.settings)
                    # On a degree-3 chip these walks are short.  On the
                    # lattice the exhaustive walks take seconds (the
                    # reference about 3 s at 13, 2.5x per step): one run
                    # each, no warm-up; --quick keeps only the module with
                    # the plain chip at 13, as a check of the native result.
                    cheap = cs.qubits > 100
                    if cheap:
                        py = run_cell(lambda cs=cs, n=n: layout._find_best_path(cs.plain, n),
                                      self.settings)
                        ref = run_cell(lambda cs=cs, n=n: R._find_best_path(cs.plain, n),
                                       self.settings)
                    elif quick:
                        py = (run_cell(lambda cs=cs, n=n: layout._find_best_path(cs.plain, n),
                                       self.settings,
                                       repeats=1, warmup=False)
                              if n == 13 else Cell(note="skipped (--quick)"))
                        ref = Cell(note="skipped (--quick)")
                    else:
                        py = run_cell(lambda cs=cs, n=n: layout._find_best_path(cs.plain, n),
                                      self.settings,
                                      repeats=1, warmup=False)
                        ref = run_cell(lambda cs=cs, n=n: R._find_best_path(cs.plain, n),
                                       self.settings,
                                       repeats=1, warmup=False)
                    check = self.check_all(label, [("reference", ref), ("module+py chip", py),
                                                   ("module+native chip", nat)])
                    rows.append([cs.name, n, ref.show(), py.show(), nat.show(),
                                 fmt_ratio(ratio(ref.median, nat.median)),
                                 fmt_ratio(ratio(py.median, nat.median)), check])
                    out.append({"chip": cs.name, "workload": f"length {n} (cap 15)",
                                "reference": ref.as_json(), "module_py_chip": py.as_json(),
                                "module_native_chip": nat.as_json(),
                                "ref_over_native": ratio(ref.median, nat.median),
                                "py_over_native": ratio(py.median, nat.median), "check": check})
                    progress("  ".join(str(c) for c in rows[-1]))
                    notes.update(c.note for c in (ref, py, nat) if c.note and " (" in c.note)
        finally:
            layout._MAX_EXHAUSTIVE_PATH, R._MAX_EXHAUSTIVE_PATH = saved
        print()
        print(harness.table(["chip", "length", "reference", "module+py chip", "module+native",
                             "ref/native", "py/native", "results"], rows))
        print("   (* = a single timed run)")
        print_notes(notes)
        self.data["sections"]["find_best_path"] = out
        lat = self.chipsets[0].name

        def native_time(n):
            for e in out:
                if e["chip"] == lat and e["workload"].startswith(f"length {n}"):
                    return e["module_native_chip"].get("median_s")
            return None
        t12, t15 = native_time(12), native_time(15)
        self.target("native chip: 12-qubit path search on the lattice < 20 ms",
                    t12 is not None and t12 < 0.020,
                    fmt_time(t12), measured=t12 is not None)
        self.target("native chip: 15-qubit path search (cap raised) < 100 ms",
                    t15 is not None and t15 < 0.100,
                    fmt_time(t15), measured=t15 is not None)

    def refine(self):
        out = []
        for cs in self.chipsets:
            rows = []
            for n in (20, 60):
                _, inter = R._extract_interactions(workloads.sparse_circuit(n))
                start = max(cs.plain.ag.nodes(), key=cs.plain.qubit_score)
                sub = R._grow_connected_subgraph(cs.plain, start, n)
                start_layout = {q: sub[q] for q in range(n)}
                rows.append((f"{n} logical",
                             lambda chip, l0=start_layout, i=inter:
                                 R._refine_layout(chip, l0, i, seed=0),
                             lambda chip, l0=start_layout, i=inter:
                                 layout._refine_layout(chip, l0, i, seed=0),
                             cs, n >= 60, None))
            out += self.side_by_side(f"_refine_layout alone on {cs.name}", rows)
        self.data["sections"]["refine_layout"] = out

    def batch(self):
        print("\n== batch of 200 circuits on the native chip, threads", flush=True)
        cs = self.chipsets[0]
        if cs.native is None:
            print("   skipped: no native chip")
            self.data["sections"]["batch"] = {"skipped": "no native chip"}
            self.target("batch throughput >= 0.7 x cores at all cores", False, "no native chip",
                        measured=False)
            return
        circuits = workloads.batch_circuits(200)
        native = cs.native
        try:
            expected = [layout.generate_layout(c, native, seed=i) for i, c in enumerate(circuits)]
        except NotImplementedError as exc:
            print(f"   skipped: {exc}")
            self.data["sections"]["batch"] = {"skipped": str(exc)}
            self.target("batch throughput >= 0.7 x cores at all cores", False, str(exc),
                        measured=False)
            return
        ncores = cores()
        counts = sorted({1, 2, 4, ncores})
        rows, out, base = [], [], None
        for k in counts:
            with ThreadPoolExecutor(max_workers=k) as pool:
                def run(pool=pool, k=k):
                    return lay_out_on_threads(pool, k, native, circuits, seeds=True,
                                              rounds=BATCH_ROUNDS)
                cell = run_cell(run, self.settings, repeats=3 if self.settings.quick else 5)
            check = "unchecked"
            if cell.timing is not None:
                same = self.mismatches.check(f"batch, {k} threads", expected, cell.result,
                                             "sequential", f"{k} threads")
                check = "ok" if same else "MISMATCH"
            tput = BATCH_ROUNDS * len(circuits) / cell.median if cell.timing else None
            if k == 1:
                base = tput
            speed = ratio(tput, base) if tput and base else None
            rows.append([k, cell.show(), "-" if tput is None else f"{tput:.0f}/s", fmt_ratio(speed),
                         "-" if speed is None else f"{speed / k:.2f}", check])
            out.append({"threads": k, "time": cell.as_json(), "circuits_per_s": tput,
                        "speedup": speed, "check": check})
            progress("  ".join(str(c) for c in rows[-1]))
        # The machine's own ceiling: the same thread counts on work that
        # surely runs without the GIL (sha256 of 1 MiB buffers).
        ceiling = machine_scaling(counts)
        # And the module's own GIL-free work: the 15-qubit path search (cap
        # raised), which lasts about as long as an average call of the batch
        # and holds the GIL for a few microseconds of it.
        own_ceiling = path_search_scaling(counts, native)
        for row, k in zip(rows, counts, strict=True):
            row.append(fmt_ratio(ceiling[k]))
            row.append(fmt_ratio(own_ceiling[k]))
        for entry in out:
            entry["machine_ceiling"] = ceiling[entry["threads"]]
            entry["path_search_scaling"] = own_ceiling[entry["threads"]]
        print()
        print(harness.table(["threads", f"{BATCH_ROUNDS} x batch", "throughput", "speedup",
                             "per thread",
                             "results", "machine ceiling", "path search"], rows))
        print("   machine ceiling = speedup of GIL-free sha256 work at the same thread count, "
              "measured now;")
        print("   path search = speedup of the native 15-qubit path search alone (GIL-free), "
              "measured now")
        # Which stages hold the GIL: one shape at a time, 1 thread against all.
        shapes = [("chain_12", workloads.chain_circuit(12)),
                  ("ring_16", workloads.ring_circuit(16)),
                  ("sparse_20", workloads.sparse_circuit(20)),
                  ("dense_30", workloads.dense_circuit(30, 400))]
        shape_rows, shape_out = [], []
        for name, qcis in shapes:
            jobs = [qcis] * 4 * ncores
            times = {}
            for k in (1, ncores):
                with ThreadPoolExecutor(max_workers=k) as pool:
                    cell = run_cell(lambda pool=pool, k=k, jobs=jobs: lay_out_on_threads(
                                        pool, k, native, jobs, seeds=False, rounds=BATCH_ROUNDS),
                                    self.settings, repeats=3)
                times[k] = cell.median
            speed = ratio(times[1], times[ncores])
            laid_out = len(jobs) * BATCH_ROUNDS
            shape_rows.append([name, laid_out, fmt_time(times[1]), fmt_time(times[ncores]),
                               fmt_ratio(speed)])
            shape_out.append({"shape": name, "circuits": laid_out, "one_thread_s": times[1],
                              "all_threads_s": times[ncores], "speedup": speed})
        print(f"\n   one shape at a time (copies of one circuit), 1 thread against {ncores}")
        print(harness.table(["shape", "circuits", "1 thread", f"{ncores} threads", "speedup"],
                            shape_rows))
        self.data["sections"]["batch"] = {"cores": ncores, "rows": out, "by_shape": shape_out}
        last = out[-1]["speedup"]
        self.target(f"batch speedup at {ncores} threads >= 0.7 x {ncores} cores",
                    last is not None and last >= 0.7 * ncores,
                    f"{fmt_ratio(last)} (needs {0.7 * ncores:.1f}x; GIL-free sha256 reaches "
                    f"{fmt_ratio(ceiling[ncores])} here now, the module's GIL-free "
                    f"path search alone {fmt_ratio(own_ceiling[ncores])})",
                    measured=last is not None)

    def memory(self):
        print("\n== memory", flush=True)
        sec = {}
        # Peak of one 60-qubit layout, each in a fresh interpreter.
        rows = []
        for kind in ("reference", "py_chip", "native"):
            if kind == "native" and self.chipsets[0].native is None:
                rows.append([kind, "no native chip", "-", "-"])
                continue
            try:
                res = memory.peak_in_subprocess(os.path.abspath(__file__), kind)
                sec["peak_" + kind] = res
                rows.append([kind, "%.0f kB" % (res["peak_growth"] / 1e3),
                             "%.0f kB" % (res["tracemalloc_peak"] / 1e3),
                             "%.1f MB" % (res["rss_before"] / 1e6)])
            except Exception as exc:
                rows.append([kind, "failed", "-", "-"])
                print(f"   note: {kind}: {str(exc)[-300:]}")
        print(f"   peak of one generate_layout, sparse 60 qubits on {self.chipsets[0].name} "
              "(fresh interpreter each)")
        print(harness.table(["run", "RSS peak growth", "Python-heap peak", "RSS before"], rows))

        # Growth: 100 calls against 10,000 calls.  The plain-Python chip
        # makes each call some milliseconds long; --quick stops it at 1,000.
        rows = []
        circuits = workloads.small_circuits()
        flat_all, long_enough = [], []
        for kind in ("native", "py_chip"):
            cs = self.chipsets[0]
            chip = cs.native if kind == "native" else cs.plain
            marks = (100, self.args.calls if kind == "native" or not self.settings.quick
                     else min(self.args.calls, 1_000))
            if chip is None:
                rows.append([kind, "no native chip"] + ["-"] * 5)
                continue
            try:
                t0 = time.perf_counter()
                def lay_out(c, s, chip=chip):
                    return layout.generate_layout(c, chip, seed=s)
                snaps = memory.growth(lay_out, circuits, marks)
                took = time.perf_counter() - t0
            except NotImplementedError as exc:
                rows.append([kind, "n/a"] + ["-"] * 5)
                print(f"   note: {kind}: NotImplementedError: {exc}")
                continue
            a, b = snaps[marks[0]], snaps[marks[1]]
            d_rss = b["rss"] - a["rss"]
            d_heap = None if a["heap"] is None else b["heap"] - a["heap"]
            d_blocks = b["py_blocks"] - a["py_blocks"]
            # Flat: under 64 bytes per call of malloc growth and no more than
            # a few dozen Python blocks (interpreter caches settle).
            flat = (d_heap is None or d_heap < 64 * (marks[1] - marks[0])) and d_blocks < 100
            flat_all.append(flat)
            long_enough.append(marks[1] >= 10_000)
            rows.append([kind, f"{marks[0]} -> {marks[1]}", f"{took:.1f} s",
                         f"{d_rss / 1e3:+.1f} kB",
                         "-" if d_heap is None else f"{d_heap / 1e3:+.1f} kB", f"{d_blocks:+d}",
                         "flat" if flat else "GROWS"])
            snapshots = {str(k): v for k, v in snaps.items()}
            sec["growth_" + kind] = {"marks": list(marks), "snapshots": snapshots,
                                     "seconds": took, "flat": flat}
        print("\n   growth between call 100 and the last call "
              "(small circuits of every shape, cycled)")
        print(harness.table(["chip", "calls", "time", "RSS", "malloc in use", "Python blocks",
                             "verdict"], rows))
        self.data["sections"]["memory"] = sec
        self.target("memory flat between 100 and 10,000 calls", bool(flat_all) and all(flat_all),
                    ", ".join(r[0] + ": " + r[-1] for r in rows), measured=bool(flat_all),
                    complete=len(flat_all) == 2 and all(long_enough))

    # ------------------------------------------------------------------
    def target(self, what, met, detail, measured=True, complete=True):
        state = "MET" if met else ("MISSED" if measured else "NOT MEASURED")
        if measured and not complete:
            state += " (partial)"
        self.targets.append({"target": what, "state": state, "detail": detail})

    def run(self):
        only = set(self.args.only.split(",")) if self.args.only else set(GROUPS)
        meta = self.data["meta"]
        meta.update({
            "date_utc": datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M:%S"),
            "mode": "quick" if self.args.quick else "full",
            "python": sys.version.split()[0], "platform": platform.platform(),
            "cores": cores(), "module": getattr(layout, "__file__", "?"),
            "git": _git_rev(), "timer_overhead_s": self.overhead,
            "load_average_start": os.getloadavg(),
            "settings": {"repeats": self.settings.repeats, "slow_s": self.settings.slow},
            "chips": {cs.name: {"qubits": cs.qubits, "source": cs.source,
                                "native": cs.native is not None} for cs in self.chipsets},
            "native_chip": self.native_reason or "available",
        })
        print("velmora layout benchmark ({} mode), {} UTC".format(meta["mode"], meta["date_utc"]))
        print(f"python {meta['python']}, {meta['cores']} cores "
              f"(load average {meta['load_average_start'][0]:.1f}), module {meta['module']}")
        print(f"git {meta['git']}; timer bias per timed chip call {self.overhead * 1e9:.0f} ns "
              "(subtracted)")
        for cs in self.chipsets:
            print(f"chip {cs.name}: {cs.qubits} qubits, {cs.source}")
        if self.native_reason:
            print(f"native column skipped: {self.native_reason}")
        print(f"times are medians of {self.settings.repeats} runs after a warm-up; "
              "ratios compare columns of this run", flush=True)
        started = time.perf_counter()
        for group, fn in (("reader", self.reader), ("layout", self.layouts), ("path", self.paths),
                          ("refine", self.refine), ("batch", self.batch), ("memory", self.memory)):
            if group in only:
                fn()
        meta["seconds"] = time.perf_counter() - started
        meta["load_average_end"] = os.getloadavg()
        self.data["targets"] = self.targets
        self.data["mismatches"] = self.mismatches.items
        print("\n== targets")
        for t in self.targets:
            print(f"{'[' + t['state'] + ']':<20} {t['target']}")
            print(textwrap.fill(t["detail"], width=100, initial_indent=" " * 21,
                                subsequent_indent=" " * 21))
        if self.mismatches.items:
            print(f"\n!!! {len(self.mismatches.items)} RESULT MISMATCHES (see above and the JSON)")
        else:
            print("\nall compared results agree")
        harness.write_json(self.args.json, self.data)
        print("wrote {} ({:.0f} s)".format(self.args.json, meta["seconds"]))
        return 1 if self.mismatches.items else 0


def machine_scaling(counts, jobs_per_thread=8):
    """Speedup of GIL-free work (hashlib releases the GIL on large buffers)
    at each thread count: what this machine allows right now."""
    import hashlib
    buf = os.urandom(1 << 20)

    def job(_):
        for _ in range(4):
            hashlib.sha256(buf).digest()
    times = {}
    jobs = jobs_per_thread * max(counts)
    for k in counts:
        with ThreadPoolExecutor(max_workers=k) as pool:
            list(pool.map(job, range(k)))
            best = None
            for _ in range(3):
                t0 = time.perf_counter()
                list(pool.map(job, range(jobs)))
                t = time.perf_counter() - t0
                best = t if best is None or t < best else best
        times[k] = best
    return {k: times[counts[0]] / times[k] for k in counts}


def path_search_scaling(counts, native, jobs_per_thread=20):
    """Speedup of the native 15-qubit path search (with _MAX_EXHAUSTIVE_PATH
    raised for the run) at each thread count, with the threads taking the
    searches from one shared iterator as the batch does."""
    def run(pool, k):
        searches = iter(range(jobs_per_thread * k))

        def worker():
            for _ in searches:
                layout._find_best_path(native, 15)
        for part in [pool.submit(worker) for _ in range(k)]:
            part.result()

    per_search = {}
    saved = layout._MAX_EXHAUSTIVE_PATH
    layout._MAX_EXHAUSTIVE_PATH = 15
    try:
        for k in counts:
            with ThreadPoolExecutor(max_workers=k) as pool:
                run(pool, k)
                best = None
                for _ in range(3):
                    t0 = time.perf_counter()
                    run(pool, k)
                    t = (time.perf_counter() - t0) / (jobs_per_thread * k)
                    best = t if best is None or t < best else best
            per_search[k] = best
    finally:
        layout._MAX_EXHAUSTIVE_PATH = saved
    return {k: per_search[counts[0]] / per_search[k] for k in counts}


def progress(text):
    print("   ... " + text, file=sys.stderr, flush=True)


def print_notes(notes):
    for note in sorted(notes):
        print("   note: " + note)


def _git_rev():
    try:
        rev = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
        return rev + ("+changes" if dirty else "") if rev else "?"
    except (OSError, subprocess.SubprocessError):
        return "?"


def probe_peak(kind):
    """Subprocess body for the memory peak of one 60-qubit layout."""
    import json

    def setup():
        cs = benchchips.chip_sets()[0][0]
        qcis = workloads.sparse_circuit(60)
        if kind == "reference":
            def fn(q):
                return R.generate_layout(q, cs.plain, seed=0)
        else:
            chip = cs.native if kind == "native" else cs.plain

            def fn(q):
                return layout.generate_layout(q, chip, seed=0)
        state = {"fn": fn, "qcis": qcis}
        return (lambda: fn(workloads.sparse_circuit(8))), (lambda: state.update(result=fn(qcis)))

    res = memory.probe(setup)
    cs = benchchips.chip_sets()[0][0]
    qcis = workloads.sparse_circuit(60)
    if kind == "reference":
        res["tracemalloc_peak"] = memory.tracemalloc_peak(
            lambda: R.generate_layout(qcis, cs.plain, seed=0))
    else:
        chip = cs.native if kind == "native" else cs.plain
        res["tracemalloc_peak"] = memory.tracemalloc_peak(
            lambda: layout.generate_layout(qcis, chip, seed=0))
    print(json.dumps(res))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true",
                    help="fewer runs; skip the slowest reference runs")
    ap.add_argument("--json", default=os.path.join(HERE, "results.json"),
                    help="where to write the JSON results")
    ap.add_argument("--only", default="", help="comma-separated groups: " + " ".join(GROUPS))
    ap.add_argument("--calls", type=int, default=10_000,
                    help="calls of the memory-growth loop (compared with call 100)")
    ap.add_argument("--probe-peak", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.probe_peak:
        probe_peak(args.probe_peak)
        return 0
    bad = set(filter(None, args.only.split(","))) - set(GROUPS)
    if bad:
        ap.error("unknown group(s): {}".format(", ".join(sorted(bad))))
    return Bench(args).run()


if __name__ == "__main__":
    sys.exit(main())
