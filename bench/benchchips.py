"""Chips for the benchmark: the same chip as a plain-Python object and as
the native chip type, and a timing wrapper that measures the chip's share.

With the native chip module installed, the bundled chips are the source and
the plain-Python chip is a snapshot of them (a `chips.PyChip` with the same
qubits, couplers, orders and numbers), so the three columns of the table lay
out the very same chip.  Without it, the plain-Python chips are generated
(the development kit's 66-qubit lattice and 127-qubit heavy-hex chips), and
the native column is skipped.
"""

import random
import time

from layout_devkit import chips


class ChipSet:
    """One chip in its plain-Python and (if available) native form."""

    def __init__(self, name, plain, native, source):
        self.name = name
        self.plain = plain
        self.native = native
        self.source = source
        self.qubits = len(plain.ag.nodes())


def native_module():
    """The native chip module, or (None, reason)."""
    try:
        from velmora.qcompiler.mapping import chip as chipmod
    except ImportError as exc:
        return None, f"native chip module not importable ({exc})"
    missing = [n for n in ("Chip", "bundled", "bundled_names") if not hasattr(chipmod, n)]
    if missing:
        return None, "native chip module lacks {}".format(", ".join(missing))
    return chipmod, None


class _FixedGraph(chips.Graph):
    """A chips.Graph whose neighbour lists are given, not derived."""

    def __init__(self, nodes, edges, adj):
        super().__init__(nodes, edges)
        self._adj = {q: list(adj[q]) for q in self._nodes}


def plain_snapshot(native):
    """A plain-Python chips.PyChip answering exactly what `native` answers,
    through Python code of the same kind as the test chips.  Raises
    AssertionError if some member of the snapshot disagrees."""
    nodes = list(native.ag.nodes())
    edges = [tuple(e) for e in native.ag.edges()]
    couplers = {(a, b): native.cz_error(a, b) for a, b in edges}
    scores = {q: native.qubit_score(q) for q in nodes}
    readout = {q: native.readout_err.get(q, 10) for q in nodes}
    single = {q: native.single_err.get(q, 1) for q in nodes}
    plain = chips.PyChip(nodes, couplers, scores=scores, readout=readout, single=single)
    adj = {q: list(native.ag.neighbors(q)) for q in nodes}
    if any(plain.ag.neighbors(q) != adj[q] for q in nodes):
        plain.ag = _FixedGraph(nodes, edges, adj)
    for p in nodes:
        for q in nodes:
            assert plain.coupling(p, q) == bool(native.coupling(p, q)), (p, q)
            assert plain.distance(p, q) == native.distance(p, q), (p, q)
            if plain.coupling(p, q):
                assert plain.cz_error(p, q) == native.cz_error(p, q), (p, q)
    return plain


def heavy_hex_127():
    """The generated heavy-hex chip, its error rates drawn from seed 127."""
    return chips.heavy_hex_chip(random.Random(127))


def _pick(names, *words):
    for name in names:
        if all(w in name.lower() for w in words):
            return name
    return None


def chip_sets():
    """[(lattice ChipSet), (heavy-hex ChipSet)], and a note on the source."""
    chipmod, reason = native_module()
    if chipmod is None:
        return [
            ChipSet("lattice_66", chips.lattice_chip(6, 11), None, "chips.lattice_chip(6, 11)"),
            ChipSet("heavy_hex_127", heavy_hex_127(), None, "chips.heavy_hex_chip(Random(127))"),
        ], reason
    names = list(chipmod.bundled_names())
    out = []
    lattice = "lattice_66" if "lattice_66" in names else _pick(names, "lattice")
    heavy = _pick(names, "heavy") or _pick(names, "hex")
    for label, name, fallback in (("lattice_66", lattice, lambda: chips.lattice_chip(6, 11)),
                                  ("heavy_hex", heavy, heavy_hex_127)):
        if name is not None:
            native = chipmod.bundled(name)
            out.append(ChipSet(name, plain_snapshot(native), native, f"bundled {name!r}"))
        else:
            # No bundled chip of this kind: snapshot the generated one.
            plain = fallback()
            native = chipmod.Chip.from_description(plain)
            out.append(ChipSet(label, plain_snapshot(native), native,
                               f"Chip.from_description(generated {label})"))
    return out, None


# ---------------------------------------------------------------------------
# Timing wrapper

MEMBERS = ("nodes", "edges", "neighbors", "qubit_score", "coupling",
           "cz_error", "distance", "readout_err.get", "single_err.get")

_pc = time.perf_counter


def timer_overhead(samples=100_000):
    """Seconds that one empty `t0 = pc(); t1 = pc()` region reads, the
    bias each timed member call carries (median of batches)."""
    batch = []
    for _ in range(20):
        acc = 0.0
        for _ in range(samples // 20):
            t0 = _pc()
            t1 = _pc()
            acc += t1 - t0
        batch.append(acc / (samples // 20))
    batch.sort()
    return batch[len(batch) // 2]


class _Acc:
    __slots__ = ("t", "n")

    def __init__(self):
        self.t = [0.0] * len(MEMBERS)
        self.n = [0] * len(MEMBERS)


class _TimingGraph:
    def __init__(self, graph, acc):
        self._nodes = graph.nodes
        self._edges = graph.edges
        self._neighbors = graph.neighbors
        self._acc = acc

    def nodes(self):
        t0 = _pc()
        r = self._nodes()
        t1 = _pc()
        a = self._acc
        a.t[0] += t1 - t0
        a.n[0] += 1
        return r

    def edges(self):
        t0 = _pc()
        r = self._edges()
        t1 = _pc()
        a = self._acc
        a.t[1] += t1 - t0
        a.n[1] += 1
        return r

    def neighbors(self, q):
        t0 = _pc()
        r = self._neighbors(q)
        t1 = _pc()
        a = self._acc
        a.t[2] += t1 - t0
        a.n[2] += 1
        return r


class _TimingErrors:
    def __init__(self, table, acc, slot):
        self._get = table.get
        self._acc = acc
        self._slot = slot

    def get(self, q, default=None):
        t0 = _pc()
        r = self._get(q, default)
        t1 = _pc()
        a = self._acc
        a.t[self._slot] += t1 - t0
        a.n[self._slot] += 1
        return r


class TimingChip:
    """Wraps a plain-Python chip; every member adds the time spent inside
    the wrapped member (the call of the wrapped chip's bound method and its
    body) to a per-member total, and counts its calls.  The time outside
    those regions, including the wrapper's own frame, is the caller's."""

    def __init__(self, inner):
        self._acc = acc = _Acc()
        self.ag = _TimingGraph(inner.ag, acc)
        self.readout_err = _TimingErrors(inner.readout_err, acc, 7)
        self.single_err = _TimingErrors(inner.single_err, acc, 8)
        self._qubit_score = inner.qubit_score
        self._coupling = inner.coupling
        self._cz_error = inner.cz_error
        self._distance = inner.distance

    def reset(self):
        acc = self._acc
        acc.t[:] = [0.0] * len(MEMBERS)
        acc.n[:] = [0] * len(MEMBERS)

    def totals(self, overhead=0.0, runs=1):
        """Per run of `runs` since the last reset: (seconds inside members,
        minus the timer bias; calls; per-member {name: [calls, seconds]})."""
        acc = self._acc
        per = {}
        for name, t, n in zip(MEMBERS, acc.t, acc.n, strict=False):
            if n:
                per[name] = [n // runs, max(0.0, t - n * overhead) / runs]
        calls = sum(acc.n) // runs
        inside = max(0.0, sum(acc.t) - sum(acc.n) * overhead) / runs
        return inside, calls, per

    def qubit_score(self, q):
        t0 = _pc()
        r = self._qubit_score(q)
        t1 = _pc()
        a = self._acc
        a.t[3] += t1 - t0
        a.n[3] += 1
        return r

    def coupling(self, p, q):
        t0 = _pc()
        r = self._coupling(p, q)
        t1 = _pc()
        a = self._acc
        a.t[4] += t1 - t0
        a.n[4] += 1
        return r

    def cz_error(self, p, q):
        t0 = _pc()
        r = self._cz_error(p, q)
        t1 = _pc()
        a = self._acc
        a.t[5] += t1 - t0
        a.n[5] += 1
        return r

    def distance(self, p, q):
        t0 = _pc()
        r = self._distance(p, q)
        t1 = _pc()
        a = self._acc
        a.t[6] += t1 - t0
        a.n[6] += 1
        return r


# ---------------------------------------------------------------------------
# Replayed floor: a second estimate of the time spent in the chip's members.
# The calls of one run are logged, then replayed member by member with
# itertools.starmap, which calls each bound method from C, as the module
# does, with nothing around the call.


class LoggingChip:
    """Wraps a plain-Python chip and logs the arguments of every call, per
    member (`args[slot]` lists the argument tuples in call order;
    `counts[slot]` counts the calls)."""

    def __init__(self, inner):
        self.args = args = [[] for _ in MEMBERS]
        self._inner = inner
        graph = inner.ag
        readout = inner.readout_err
        single = inner.single_err

        class _Graph:
            def nodes(_self):
                args[0].append(())
                return graph.nodes()

            def edges(_self):
                args[1].append(())
                return graph.edges()

            def neighbors(_self, q):
                args[2].append((q,))
                return graph.neighbors(q)

        class _Errors:
            def __init__(_self, table, slot):
                _self._get = table.get
                _self._args = args[slot]

            def get(_self, q, default=None):
                _self._args.append((q, default))
                return _self._get(q, default)

        self.ag = _Graph()
        self.readout_err = _Errors(readout, 7)
        self.single_err = _Errors(single, 8)

    def qubit_score(self, q):
        self.args[3].append((q,))
        return self._inner.qubit_score(q)

    def coupling(self, p, q):
        self.args[4].append((p, q))
        return self._inner.coupling(p, q)

    def cz_error(self, p, q):
        self.args[5].append((p, q))
        return self._inner.cz_error(p, q)

    def distance(self, p, q):
        self.args[6].append((p, q))
        return self._inner.distance(p, q)


def prepare_replay(inner, logging_chip):
    """[(bound member of `inner`, argument tuples)] for `replay`.  Only the
    calls: the attribute reads that lead to a member (`chip.ag`, the
    method look-up) are the caller's time, as in the timing wrapper."""
    members = [inner.ag.nodes, inner.ag.edges, inner.ag.neighbors, inner.qubit_score,
               inner.coupling, inner.cz_error, inner.distance,
               inner.readout_err.get, inner.single_err.get]
    return [(fn, args) for fn, args in zip(members, logging_chip.args, strict=False) if args]


def replay(groups):
    """Seconds to make the prepared calls once, member by member."""
    from collections import deque
    from itertools import starmap
    total = 0.0
    for fn, args in groups:
        t0 = _pc()
        deque(starmap(fn, args), maxlen=0)
        total += _pc() - t0
    return total
