"""Chip descriptions, chip families and QCIS circuit builders for the layout
module's tests, benchmarks and tools.

`PyChip` is a small, fully deterministic chip description with the members
the layout stage reads; `RecordingChip` additionally logs every access so
that two implementations can be compared call for call.  Each chip family
(grid, rotated square lattice, heavy-hex) has one generator of its coupling
graph, from which both the test chips here (with reproducible pseudo-random
error rates) and the bundled chip files (tools/make_chips.py) are built.
The circuit builders make QCIS text of several interaction shapes.
"""

import random
from collections import deque
from typing import NamedTuple

INF = float("inf")

# Ranges of the generated error rates.
READOUT_RANGE = (0.01, 0.08)
SINGLE_RANGE = (0.0005, 0.005)
CZ_RANGE = (0.005, 0.05)

# Errors used by PyChip when none are given.
DEFAULT_READOUT = 0.02
DEFAULT_SINGLE = 0.001


class Graph:
    """Coupling graph with a fixed iteration order.

    `nodes()` follows the order given, `edges()` the coupler order, and
    `neighbors(q)` lists q's partners in the order its couplers were given.
    Each call returns a new list.
    """

    def __init__(self, nodes, edges):
        self._nodes = list(nodes)
        self._edges = [tuple(e) for e in edges]
        self._adj = {q: [] for q in self._nodes}
        for a, b in self._edges:
            self._adj[a].append(b)
            self._adj[b].append(a)

    def nodes(self):
        return list(self._nodes)

    def edges(self):
        return list(self._edges)

    def neighbors(self, q):
        return list(self._adj[q])


def _hop_distances(graph):
    """All-pairs BFS hop counts; float('inf') between components."""
    nodes = graph.nodes()
    dist = {}
    for src in nodes:
        row = {q: INF for q in nodes}
        row[src] = 0
        queue = deque([src])
        while queue:
            cur = queue.popleft()
            for nb in graph.neighbors(cur):
                if row[nb] == INF:
                    row[nb] = row[cur] + 1
                    queue.append(nb)
        dist[src] = row
    return dist


class PyChip:
    """Chip description.

    nodes     -- the physical qubits, in the order `ag.nodes()` yields them
    couplers  -- mapping (a, b) -> CZ error; its order is the order of
                 `ag.edges()` and of every qubit's neighbour list
    scores    -- optional mapping qubit -> qubit_score
    readout   -- optional mapping qubit -> readout error (default 0.02 each)
    single    -- optional mapping qubit -> single-qubit error (default 0.001)

    Without explicit scores a qubit scores
        1 - readout - single - (mean CZ error of its couplers)
    (the mean is 0 for an uncoupled qubit; a qubit missing from a given
    error mapping counts 0 there), so low errors score high.

    `coupling`, `cz_error` and `distance` are symmetric.  `cz_error` raises
    KeyError for qubits that share no coupler; `distance` is the hop count
    (0 from a qubit to itself, inf between components).
    """

    def __init__(self, nodes, couplers, scores=None, readout=None, single=None):
        nodes = list(nodes)
        couplers = dict(couplers)
        self._init_args = (nodes, couplers, scores, readout, single)
        known = set(nodes)
        cz = {}
        for (a, b), err in couplers.items():
            if a == b or a not in known or b not in known or (a, b) in cz:
                raise ValueError("bad coupler %r" % ((a, b),))
            cz[(a, b)] = err
            cz[(b, a)] = err
        self._cz = cz
        graph = Graph(nodes, couplers.keys())
        self.ag = graph
        if readout is None:
            readout = {q: DEFAULT_READOUT for q in nodes}
        if single is None:
            single = {q: DEFAULT_SINGLE for q in nodes}
        self.readout_err = dict(readout)
        self.single_err = dict(single)
        if scores is None:
            scores = {}
            for q in nodes:
                errs = [cz[(q, nb)] for nb in graph.neighbors(q)]
                mean_cz = sum(errs) / len(errs) if errs else 0.0
                scores[q] = (1.0 - readout.get(q, 0.0) - single.get(q, 0.0)
                             - mean_cz)
        self._scores = dict(scores)
        self._dist = _hop_distances(graph)

    def qubit_score(self, q):
        return self._scores[q]

    def coupling(self, p, q):
        return (p, q) in self._cz

    def cz_error(self, p, q):
        return self._cz[(p, q)]

    def distance(self, p, q):
        return self._dist[p][q]

    def __repr__(self):
        nodes = self._init_args[0]
        return "<%s %d qubits, %d couplers>" % (
            type(self).__name__, len(nodes), len(self._init_args[1]))


class _RecordingGraph:
    def __init__(self, graph, log):
        self._graph = graph
        self._log = log

    def nodes(self):
        self._log.append(("nodes",))
        return self._graph.nodes()

    def edges(self):
        self._log.append(("edges",))
        return self._graph.edges()

    def neighbors(self, q):
        self._log.append(("neighbors", q))
        return self._graph.neighbors(q)


class _RecordingErrors:
    """Error mapping that offers only `get`, and logs every call."""

    def __init__(self, name, data, log):
        self._name = name
        self._data = data
        self._log = log

    def get(self, q, default=None):
        self._log.append((self._name, q, default))
        return self._data.get(q, default)


class RecordingChip(PyChip):
    """PyChip that appends every access to `self.log`, in order:

    ('ag',) for each read of the attribute `ag`; ('nodes',), ('edges',),
    ('neighbors', q) for the graph operations; ('qubit_score', q),
    ('coupling', p, q), ('cz_error', p, q), ('distance', p, q) for the
    methods; ('readout_err', q, default) and ('single_err', q, default) for
    `get` on the error mappings (which offer nothing but `get`).
    """

    def __init__(self, *args, **kwargs):
        self.log = []
        super().__init__(*args, **kwargs)
        self.readout_err = _RecordingErrors("readout_err", self.readout_err, self.log)
        self.single_err = _RecordingErrors("single_err", self.single_err, self.log)

    @classmethod
    def wrap(cls, chip):
        """A recording copy of a PyChip (same qubits, order and errors)."""
        return cls(*chip._init_args)

    @property
    def ag(self):
        self.log.append(("ag",))
        return self._recording_graph

    @ag.setter
    def ag(self, graph):
        self._recording_graph = _RecordingGraph(graph, self.log)

    def qubit_score(self, q):
        self.log.append(("qubit_score", q))
        return super().qubit_score(q)

    def coupling(self, p, q):
        self.log.append(("coupling", p, q))
        return super().coupling(p, q)

    def cz_error(self, p, q):
        self.log.append(("cz_error", p, q))
        return super().cz_error(p, q)

    def distance(self, p, q):
        self.log.append(("distance", p, q))
        return super().distance(p, q)


# ---------------------------------------------------------------------------
# Chip families: one generator of each coupling graph, for the chips built
# below and for the bundled chip files.


class Topology(NamedTuple):
    """The coupling graph of a chip family: `coords` maps every qubit, in
    qubit order, to its drawing position (x, y) in lattice units; `edges`
    lists the couplers in order."""

    coords: dict
    edges: list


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
    return Topology(coords, edges)


def grid_couplers(rows, cols):
    """The square grid's couplers as `Chip` takes them, (p, q, cz error),
    with errors that repeat along rows and columns: a large chip made fast
    and the same in every process."""
    edges = []
    for q in range(rows * cols):
        if q % cols + 1 < cols:
            edges.append((q, q + 1, 0.01 + (q % 7) * 0.001))
        if q + cols < rows * cols:
            edges.append((q, q + cols, 0.012 + (q % 5) * 0.001))
    return edges


def lattice(rows, cols):
    """Rotated square lattice: qubit r * cols + c couples to the row below at
    columns c and c + 1 when r is even, c and c - 1 when r is odd, so every
    interior qubit has four couplers (two up, two down), as on common
    superconducting chips.  Odd rows are drawn half a column to the left."""
    coords = {r * cols + c: (c - 0.5 * (r % 2), r) for r in range(rows) for c in range(cols)}
    edges = []
    for r in range(rows - 1):
        for c in range(cols):
            q = r * cols + c
            edges.append((q, q + cols))
            other = c + 1 if r % 2 == 0 else c - 1
            if 0 <= other < cols:
                edges.append((q, (r + 1) * cols + other))
    return Topology(coords, edges)


def heavy_hex_127():
    """Heavy-hex chip of 127 qubits: seven rows (14, then 15 per row, the
    last 14) joined by four bridge qubits between consecutive rows, the
    bridges alternating between columns 0, 4, 8, 12 and 2, 6, 10, 14.
    Qubits are numbered row by row, each row's bridges before it."""
    coords = {q: (q, 0) for q in range(14)}
    edges = [(q, q + 1) for q in range(13)]
    above = dict(zip(range(14), range(14)))   # column -> qubit of the row above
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
            edges.append((above[c], b))
            edges.append((b, below[c]))
        above = below
    assert len(coords) == 127
    return Topology(coords, edges)


# ---------------------------------------------------------------------------
# Chip builders.  Every builder takes an optional random.Random for the
# error rates (a fixed default keeps them reproducible) and the options
#   int_scores -- small integer scores 1..4 (many ties, integer path sums)
#   tie_scores -- every qubit scores 1.0
#   relabel    -- integer labels that are not 0..n-1 and a shuffled nodes()
#                 order (neighbour and edge orders stay as built)


def _build(rng, nodes, edges, int_scores=False, tie_scores=False, relabel=False):
    if rng is None:
        rng = random.Random(0)
    if int_scores and tie_scores:
        raise ValueError("int_scores and tie_scores exclude each other")
    if relabel:
        labels = rng.sample(range(3 * len(nodes) + 7), len(nodes))
        mapping = dict(zip(nodes, labels))
        nodes = [mapping[q] for q in nodes]
        edges = [(mapping[a], mapping[b]) for a, b in edges]
        nodes = nodes[:]
        rng.shuffle(nodes)
    readout = {q: rng.uniform(*READOUT_RANGE) for q in nodes}
    single = {q: rng.uniform(*SINGLE_RANGE) for q in nodes}
    couplers = {(a, b): rng.uniform(*CZ_RANGE) for a, b in edges}
    scores = None
    if int_scores:
        scores = {q: rng.randint(1, 4) for q in nodes}
    elif tie_scores:
        scores = {q: 1.0 for q in nodes}
    return PyChip(nodes, couplers, scores=scores, readout=readout, single=single)


def line_chip(n, rng=None, **opts):
    """Qubits 0..n-1 coupled in a line."""
    return _build(rng, list(range(n)), [(i, i + 1) for i in range(n - 1)], **opts)


def ring_chip(n, rng=None, **opts):
    """Qubits 0..n-1 coupled in a ring (a line for n < 3)."""
    edges = [(i, i + 1) for i in range(n - 1)]
    if n >= 3:
        edges.append((n - 1, 0))
    return _build(rng, list(range(n)), edges, **opts)


def _build_family(rng, topology, **opts):
    return _build(rng, list(topology.coords), topology.edges, **opts)


def grid_chip(rows, cols, rng=None, **opts):
    """A chip on the square grid `grid(rows, cols)`."""
    return _build_family(rng, grid(rows, cols), **opts)


def lattice_chip(rows=6, cols=11, rng=None, **opts):
    """A chip on the rotated square lattice `lattice(rows, cols)` (the
    default is a 66-qubit chip)."""
    return _build_family(rng, lattice(rows, cols), **opts)


def heavy_hex_chip(rng=None, **opts):
    """A chip on the 127-qubit heavy-hex lattice `heavy_hex_127()`."""
    return _build_family(rng, heavy_hex_127(), **opts)


def random_graph_chip(rng, n, p, connected=False, **opts):
    """Random graph on qubits 0..n-1, each pair coupled with probability p.

    With connected=True a random spanning tree is laid first, so the chip
    is one component.  Couplers come in a shuffled order.
    """
    edges = set()
    if connected:
        for i in range(1, n):
            j = rng.randrange(i)
            edges.add((j, i))
    for i in range(n):
        for j in range(i + 1, n):
            if rng.random() < p:
                edges.add((i, j))
    edges = sorted(edges)
    rng.shuffle(edges)
    edges = [(b, a) if rng.random() < 0.5 else (a, b) for a, b in edges]
    return _build(rng, list(range(n)), edges, **opts)


def random_chip(rng):
    """A small chip (4 to 30 qubits) of a random kind, for differential tests."""
    opts = {}
    roll = rng.random()
    if roll < 0.25:
        opts["int_scores"] = True
    elif roll < 0.4:
        opts["tie_scores"] = True
    if rng.random() < 0.3:
        opts["relabel"] = True
    kind = rng.choice(["line", "ring", "grid", "lattice", "random", "random"])
    if kind == "line":
        return line_chip(rng.randint(4, 30), rng, **opts)
    if kind == "ring":
        return ring_chip(rng.randint(4, 30), rng, **opts)
    if kind == "grid":
        rows = rng.randint(2, 5)
        return grid_chip(rows, rng.randint(2, min(6, 30 // rows)), rng, **opts)
    if kind == "lattice":
        rows = rng.randint(2, 5)
        return lattice_chip(rows, rng.randint(2, 6), rng, **opts)
    n = rng.randint(4, 30)
    return random_graph_chip(rng, n, rng.uniform(0.05, 0.3),
                             connected=rng.random() < 0.7, **opts)


# ---------------------------------------------------------------------------
# QCIS circuit builders.  Every circuit ends with a measurement of all its
# qubits, so it has exactly n logical qubits.

_SINGLE_GATES = ["X2P", "X2M", "Y2P", "Y2M", "XY2P", "XY2M"]


def _single_gate(rng, q):
    if rng.random() < 0.3:
        return "RZ Q%d %.4f" % (q, rng.uniform(-3.1416, 3.1416))
    return "%s Q%d" % (rng.choice(_SINGLE_GATES), q)


def _two_qubit(rng, a, b):
    if rng is not None and rng.random() < 0.5:
        a, b = b, a
    gate = "SWAP" if rng is not None and rng.random() < 0.1 else "CZ"
    return "%s Q%d Q%d" % (gate, a, b)


def _render(rng, n, pairs, single_rate=0.5):
    """QCIS text for the two-qubit gates `pairs` (in order), with random
    single-qubit gates in between when rng is given, then `M` on all."""
    lines = []
    for a, b in pairs:
        if rng is not None and rng.random() < single_rate:
            lines.append(_single_gate(rng, rng.choice((a, b))))
        lines.append(_two_qubit(rng, a, b))
    if n > 0:
        lines.append("M " + " ".join("Q%d" % q for q in range(n)))
    return "\n".join(lines) + ("\n" if lines else "")


def chain_qcis(n, rng=None):
    """A path through all n qubits.

    Without rng: the path 0-1-...-(n-1), one CZ per link, in path order.
    With rng: a random labelling of the path, 1 to 3 gates per link, gates
    in shuffled order and random orientation, single-qubit gates between.
    """
    order = list(range(n))
    if rng is not None:
        rng.shuffle(order)
    pairs = []
    for i in range(n - 1):
        reps = rng.randint(1, 3) if rng is not None else 1
        pairs.extend([(order[i], order[i + 1])] * reps)
    if rng is not None:
        rng.shuffle(pairs)
    return _render(rng, n, pairs)


def ring_qcis(n):
    """CZ between i and i+1 (mod n) for every i: a ring of n >= 3 qubits."""
    return _render(None, n, [(i, (i + 1) % n) for i in range(n)])


def sparse_qcis(rng, n, pairs):
    """`pairs` gates drawn from a sparse pair pool: a random tree on the n
    qubits plus about n/4 extra pairs (at most ~1.25 distinct pairs per
    qubit).  Every pool pair is used at least once when pairs allows."""
    pool = []
    perm = list(range(n))
    rng.shuffle(perm)
    for i in range(1, n):
        pool.append((perm[rng.randrange(i)], perm[i]))
    for _ in range(n // 4):
        a, b = rng.sample(range(n), 2) if n >= 2 else (0, 0)
        if a != b:
            pool.append((a, b))
    if not pool:
        return _render(rng, n, [])
    gates = pool[:pairs] + [rng.choice(pool) for _ in range(max(0, pairs - len(pool)))]
    rng.shuffle(gates)
    return _render(rng, n, gates)


def dense_qcis(rng, n, pairs):
    """`pairs` gates on uniformly random distinct qubit pairs."""
    if n < 2:
        return _render(rng, n, [])
    gates = [tuple(rng.sample(range(n), 2)) for _ in range(pairs)]
    return _render(rng, n, gates, single_rate=0.2)


def star_qcis(rng, n, pairs):
    """`pairs` gates between a random centre qubit and the others."""
    if n < 2:
        return _render(rng, n, [])
    centre = rng.randrange(n)
    others = [q for q in range(n) if q != centre]
    gates = [(centre, q) for q in others]
    gates += [(centre, rng.choice(others)) for _ in range(max(0, pairs - len(gates)))]
    rng.shuffle(gates)
    return _render(rng, n, gates)


def random_qcis(rng, max_qubits):
    """A circuit of 0 to max_qubits qubits of a random shape (chain, ring,
    sparse, dense, star, a lone pair, single-qubit gates only), sometimes
    with harmless noise: blank lines, odd white space, lower-case gate
    names, CRLF line ends and gates that are not counted."""
    n = rng.randint(0, max_qubits)
    shape = rng.choice(["chain", "ring", "sparse", "dense", "star", "pair", "single"])
    if shape == "chain":
        text = chain_qcis(n, rng)
    elif shape == "ring" and n >= 3:
        text = ring_qcis(n)
    elif shape == "sparse":
        text = sparse_qcis(rng, n, rng.randint(n, 3 * n + 1))
    elif shape == "dense":
        text = dense_qcis(rng, n, rng.randint(n, n * n + 1))
    elif shape == "star":
        text = star_qcis(rng, n, rng.randint(n, 2 * n + 1))
    elif shape == "pair" and n >= 2:
        a, b = rng.sample(range(n), 2)
        text = _render(rng, n, [(a, b)] * rng.randint(1, 3))
    else:
        text = _render(rng, n, [])
        if n > 0:
            text = "\n".join(_single_gate(rng, rng.randrange(n))
                             for _ in range(rng.randint(0, 4))) + "\n" + text
    if rng.random() < 0.4:
        text = _add_noise(rng, text, n)
    return text


def _add_noise(rng, text, n):
    out = []
    for line in text.splitlines():
        roll = rng.random()
        if roll < 0.1:
            out.append("")
        elif roll < 0.15:
            out.append("H Q%d" % (n + 50))
        elif roll < 0.2:
            out.append("CNOT Q0 Q%d" % (n + 60))
        if rng.random() < 0.2:
            gate, _, rest = line.partition(" ")
            line = gate.lower() + " " + rest
        if rng.random() < 0.2:
            line = "  " + line.replace(" ", " \t ") + "   "
        out.append(line)
    sep = "\r\n" if rng.random() < 0.3 else "\n"
    return sep.join(out) + sep


# ---------------------------------------------------------------------------
# Generated cases and the comparison of results


def random_layout_case(rng):
    """One case of the generated generate_layout differential: a chip from
    random_chip, a circuit from random_qcis on at most 9 logical qubits (and
    no more than the chip has), and a layout seed in -1000 .. 999."""
    chip = random_chip(rng)
    text = random_qcis(rng, min(9, len(chip.ag.nodes())))
    return text, chip, rng.randrange(-1000, 1000)


def circuits_and_chips(count, seed):
    """`count` numbered cases of random_layout_case, (index, qcis, chip,
    layout seed), drawn from random.Random(seed)."""
    rng = random.Random(seed)
    for i in range(count):
        yield (i,) + random_layout_case(rng)
