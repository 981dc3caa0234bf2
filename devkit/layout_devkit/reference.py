"""Initial layout: map logical qubits to physical qubits.

Strategy: 2-qubit edge enumeration → chain path search → greedy subgraph
growth (quality-first / stretched) → BFS assignment → SA refinement."""

# Plain-Python transcription of velmora.qcompiler.mapping.layout.
#
# This file is the oracle that the compiled module is checked against call
# for call (results, exceptions and the sequence of chip accesses) and the
# baseline it is benchmarked against.  It is written to be read: every
# function is a direct rendering of the algorithm, with the evaluation
# order, start values, comparisons and container types that the compiled
# module reproduces.  The functions, the constant and the docstrings carry
# the same names and texts as the module; `_unpack2` and the input guard
# (`TranscriptionLimitError`, `_guard_table` and its limits) are the only
# extra names.
#
# The guard: the transcription builds its tables by qubit number, as the
# algorithm reads, so a circuit naming qubit 4000000000 would take it tens
# of gigabytes.  Such an input is refused with TranscriptionLimitError, an
# error of the test kit that the module never raises, before any table is
# built; every input within the limits is computed exactly as before.
#
# Conventions followed throughout:
#   * best-so-far searches start from -inf (or None) and replace only on a
#     strictly greater score, so the first of equal candidates stays and NaN
#     never wins;
#   * rankings are stable sorts with reverse=True (equal keys keep their
#     input order) and max() keeps the first maximal element;
#   * sets built below are real set/frozenset objects, because their
#     iteration order feeds into results;
#   * internal calls go through module globals, `chip.ag` is fetched anew in
#     every `chip.ag.xxx(...)` expression, and nothing is cached except the
#     per-call qubit scores in `_grow_connected_subgraph` and
#     `_find_best_path` (see there).

from collections import Counter


class TranscriptionLimitError(RuntimeError):
    """An input the transcription refuses to run: a table it would build by
    qubit number is past the guard's limit.  Never raised by the module."""


# The most entries of a table built by qubit number (about 300 MB as a dict
# of sets), and of the refinement's square cost matrix.
MAX_TABLE_ENTRIES = 1_000_000
MAX_MATRIX_ENTRIES = 4_000_000


def _guard_table(n, limit=MAX_TABLE_ENTRIES, square=False):
    entries = n * n if square else n
    if entries > limit:
        raise TranscriptionLimitError(
            "the transcription would build a table of %d entries for %d qubits "
            "(limit %d)" % (entries, n, limit))


def _unpack2(obj):
    # Take a pair apart the way the compiled module does: iterate `obj`,
    # pulling at most three items, and refuse anything but exactly two with
    # the module's ValueError texts, and a non-iterable with the TypeError of
    # tuple unpacking.  (Plain tuple unpacking on 3.10 words the "too few"
    # case differently.)
    if not (hasattr(type(obj), "__iter__") or hasattr(type(obj), "__getitem__")):
        raise TypeError("cannot unpack non-iterable %s object" % type(obj).__name__)
    it = iter(obj)
    for first in it:
        for second in it:
            for _ in it:
                raise ValueError("too many values to unpack (expected 2)")
            return first, second
        raise ValueError("need more than 1 value to unpack")
    raise ValueError("need more than 0 values to unpack")


def _extract_interactions(qcis):
    # Only the exact str type is accepted, subclasses included in the refusal.
    if type(qcis) is not str:
        extra = ""
        if isinstance(qcis, str):
            extra = " (a subclass of str is not accepted)"
        raise TypeError(
            "Argument 'qcis' has incorrect type (expected str, got %s)%s"
            % (type(qcis).__name__, extra))
    interactions = Counter()
    max_q = -1
    for line in qcis.splitlines():
        line = line.strip()
        if not line:
            continue
        tokens = line.split()
        gate = tokens[0].upper()
        if gate == "CZ" or gate == "SWAP":
            # Every qubit operand is converted first; a bad one raises here.
            qubits = []
            for tok in tokens[1:]:
                if tok.startswith("Q"):
                    qubits.append(int(tok[1:]))
            if len(qubits) >= 2:
                interactions[frozenset((qubits[0], qubits[1]))] += 1
                max_q = max(max_q, qubits[0], qubits[1])
        elif gate in ("X2P", "X2M", "Y2P", "Y2M", "XY2P", "XY2M", "RZ", "M"):
            for tok in tokens[1:]:
                if tok.startswith("Q"):
                    max_q = max(max_q, int(tok[1:]))
    return (max_q + 1, interactions)


def _grow_connected_subgraph(chip, seed, size, stretched=False):
    """Grow a connected subgraph from *seed*.

    When *stretched* is True, frontier qubits that are already adjacent to
    many selected qubits are penalised, producing a more chain/tree-like
    subgraph shape for sparse interaction graphs.
    """
    sub = [seed]
    # Permitted caching: each qubit's `qubit_score` is asked once per call.
    # A qubit is scored at the start of the first growth step at which it
    # is in the frontier; the qubits still unscored are taken in the order
    # in which they entered the frontier.
    score = {}
    unscored = []
    frontier = set()
    for nb in chip.ag.neighbors(seed):
        if nb not in frontier:
            unscored.append(nb)
        frontier.add(nb)

    def quality_key(q):
        return (score[q], q)

    def stretched_key(q):
        # Penalty: how many of q's neighbours are selected at this step.
        # max() calls this once per frontier qubit, in the set's order.
        k = 0
        for x in chip.ag.neighbors(q):
            if x in sub:
                k += 1
        return (score[q], -k, q)

    while len(sub) < size and frontier:
        for q in unscored:
            score[q] = chip.qubit_score(q)
        unscored = []
        best = max(frontier, key=stretched_key if stretched else quality_key)
        sub.append(best)
        frontier.discard(best)
        for nb in chip.ag.neighbors(best):
            if nb not in sub:
                if nb not in frontier:
                    unscored.append(nb)
                frontier.add(nb)
    return sub


_MAX_EXHAUSTIVE_PATH = 12


def _find_best_path(chip, length, top_k=50):
    """Find the best simple path of *length* vertices in the full chip topology.

    Searches exhaustively from the top *top_k* qubits, keeping the path with
    the highest total qubit_score.  The search is exponential in *length*
    (~5x per extra qubit on a 66-qubit degree-4 lattice: 3s at 12, 33s at 15),
    so longer chains return None and fall back to the greedy subgraph
    strategies.  Those score candidates with _eval_layout, which also weighs
    cz_error, and measure no worse than this search past ~12 qubits.
    """
    if length > _MAX_EXHAUSTIVE_PATH:
        return None
    # Permitted caching: the seed ranking scores every node once, in nodes()
    # order, and the path sums reuse those scores; a qubit the ranking did
    # not see is scored once, when a complete path first needs it.
    scores = {}

    def rank_key(q):
        s = chip.qubit_score(q)
        scores[q] = s
        return s

    seeds = sorted(chip.ag.nodes(), key=rank_key, reverse=True)[:top_k]
    best_path = None
    best_sum = float("-inf")
    for start in seeds:
        stack = [(start, [start], {start})]
        while stack:
            cur, path, visited = stack.pop()
            if len(path) == length:
                s = 0
                for q in path:
                    if q not in scores:
                        scores[q] = chip.qubit_score(q)
                    s = s + scores[q]
                if s > best_sum:
                    best_sum = s
                    best_path = path
                continue
            for nb in chip.ag.neighbors(cur):
                if nb not in visited:
                    stack.append((nb, path + [nb], visited | {nb}))
    return best_path


def _chain_layout(chip, interactions, n):
    """Map a chain-like interaction graph onto a physical path in the full chip.

    Returns (score, layout) or (None, None) when no path of length *n* exists.
    """
    _guard_table(n)
    log_adj = {q: set() for q in range(n)}
    for key in interactions:
        qa, qb = _unpack2(key)
        log_adj[qa].add(qb)
        log_adj[qb].add(qa)
    endpoints = [q for q in range(n) if len(log_adj[q]) == 1]
    if len(endpoints) != 2:
        return (None, None)
    # Walk from the lower-numbered endpoint, always to the first partner
    # (in the set's order) not yet on the walk.
    log_order = [endpoints[0]]
    while len(log_order) < n:
        cur = log_order[-1]
        for nb in log_adj[cur]:
            if nb not in log_order:
                log_order.append(nb)
                break
        else:
            return (None, None)
    phy_path = _find_best_path(chip, n)
    if phy_path is None:
        return (None, None)
    layout = {}
    for i in range(n):
        layout[log_order[i]] = phy_path[i]
    score = _eval_layout(chip, layout, interactions)
    return (score, layout)


def _eval_layout(chip, layout, interactions):
    """Score a logical->physical assignment.

    Adjacent pairs contribute positive score; non-adjacent pairs are
    penalised by their distance so the optimiser prefers layouts where
    interacting qubits are *close* even when not directly coupled.
    """
    edge_score = 0.0
    for item in interactions.items():
        key, cnt = _unpack2(item)
        qa, qb = _unpack2(key)
        pa = layout[qa]
        pb = layout[qb]
        if chip.coupling(pa, pb):
            edge_score += cnt / (chip.cz_error(pa, pb) + 0.01)
        else:
            edge_score -= (cnt * chip.distance(pa, pb)) * 0.15
    return edge_score


def _bfs_layout(chip, subgraph, interactions, n):
    """BFS-based assignment: match circuit interaction graph to physical topology."""
    from collections import deque

    _guard_table(n)
    log_adj = {q: set() for q in range(n)}
    for key in interactions:
        qa, qb = _unpack2(key)
        log_adj[qa].add(qb)
        log_adj[qb].add(qa)
    top_degree = sorted(range(n), key=lambda q: len(log_adj[q]), reverse=True)[:3]
    phy_set = set(subgraph)
    best_total = float("-inf")
    best_layout = None
    for seed_log in top_degree:
        for seed_phy in subgraph:
            layout = {seed_log: seed_phy}
            used = {seed_phy}
            queue = deque([seed_log])
            while queue:
                cur_log = queue.popleft()
                cur_phy = layout[cur_log]
                for nb_log in log_adj[cur_log]:
                    if nb_log in layout:
                        continue
                    best_p = None
                    best_s = float("-inf")
                    for nb_phy in chip.ag.neighbors(cur_phy):
                        if nb_phy not in phy_set or nb_phy in used:
                            continue
                        s = chip.qubit_score(nb_phy) / (chip.cz_error(cur_phy, nb_phy) + 0.01)
                        if s > best_s:
                            best_s = s
                            best_p = nb_phy
                    if best_p is not None:
                        layout[nb_log] = best_p
                        used.add(best_p)
                        queue.append(nb_log)
            # Fill-in: whatever the search did not reach goes, in ascending
            # order, to the best free qubit (first maximal in phy_set order).
            for q in range(n):
                if q not in layout:
                    p = max((p for p in phy_set if p not in used), key=chip.qubit_score)
                    layout[q] = p
                    used.add(p)
            total = _eval_layout(chip, layout, interactions) + sum(
                chip.qubit_score(layout[q]) for q in range(n)) * 0.001
            if total > best_total:
                best_total = total
                best_layout = layout
    return (best_total, best_layout)


def _score_subgraph(chip, subgraph, interactions, log_degree):
    """Score subgraph: try BOTH assignment strategies, keep best."""
    n = len(subgraph)
    if n == 0:
        return (0.0, {})
    # Degree order: heaviest logical qubit on the region's first qubit.
    log_order = sorted(range(n), key=lambda q: log_degree.get(q, 0), reverse=True)
    layout_a = {}
    for i in range(n):
        layout_a[log_order[i]] = subgraph[i]
    score_a = _eval_layout(chip, layout_a, interactions)
    node_a = sum(chip.qubit_score(p) for p in subgraph[:n])
    best = node_a * 0.01 + score_a
    best_layout = layout_a
    log_adj = {q: set() for q in range(n)}
    for key in interactions:
        qa, qb = _unpack2(key)
        log_adj[qa].add(qb)
        log_adj[qb].add(qa)
    max_log_deg = max(len(s) for s in log_adj.values())
    if max_log_deg <= 2:
        score_b, layout_b = _unpack2(_bfs_layout(chip, subgraph, interactions, n))
        # A None layout (no BFS trial scored above -inf) leaves the
        # degree-order layout in place.
        if layout_b is not None:
            node_b = sum(chip.qubit_score(layout_b[i]) for i in range(n))
            if node_b * 0.01 + score_b > best:
                best = node_b * 0.01 + score_b
                best_layout = layout_b
    return (best, best_layout)


def _build_cost_matrix(chip, interactions, n):
    """Build a position-aware cost matrix for SA refinement.

    Each interacting pair (qa, qb) contributes (1 - pos/total) to cost_m[qa][qb],
    so earlier gates have higher weight.
    """
    _guard_table(n, MAX_MATRIX_ENTRIES, square=True)
    cost_m = {qa: {qb: 0.0 for qb in range(n)} for qa in range(n)}
    total = sum(interactions.values())
    cumulative = 0.0
    for item in interactions.items():
        key, cnt = _unpack2(item)
        qa, qb = _unpack2(key)
        weight = 1.0 - cumulative / max(total, 1)
        cumulative += cnt
        cost_m[qa][qb] += cnt * weight
        cost_m[qb][qa] += cnt * weight
    return cost_m


def _sa_cost(layout, cost_m, chip, qubits_log):
    """Total cost: weighted sum of swap-distances between interacting pairs."""
    total = 0.0
    for qa in qubits_log:
        for qb in qubits_log:
            if not qa < qb:
                continue
            w = cost_m[qa][qb]
            if w <= 0:
                continue
            d = chip.distance(layout[qa], layout[qb])
            total += w * (d - 1)
    return total


def _refine_layout(chip, layout, interactions, seed=0):
    """SA refinement using a position-aware cost matrix.

    Builds a cost matrix from interaction frequencies weighted by circuit
    position, then optimises the layout to minimise total weighted SWAP-
    distance across all interacting qubit pairs.
    """
    import math
    import random

    logicals = sorted(layout.keys())
    n = len(logicals)
    if n < 2:
        return dict(layout)
    cost_m = _build_cost_matrix(chip, interactions, n)
    qubits_log = tuple(logicals)
    best_layout = dict(layout)
    best_cost = _sa_cost(best_layout, cost_m, chip, qubits_log)
    cur_layout = dict(best_layout)
    cur_cost = best_cost
    rng = random.Random(seed)
    cur_rev = {phy: log for log, phy in cur_layout.items()}
    t = 100.0
    alpha = 0.95
    markovlen = 70
    while t > 1.0:
        for _ in range(markovlen):
            # Draws, in order: the logical qubit, then (if its physical
            # qubit has neighbours) the neighbour, then (only for a move
            # that does not lower the cost) the acceptance number.
            q_log1 = rng.choice(qubits_log)
            q_phy1 = cur_layout[q_log1]
            nbrs = list(chip.ag.neighbors(q_phy1))
            if not nbrs:
                continue
            q_phy2 = rng.choice(nbrs)
            if q_phy2 not in cur_rev:
                continue  # never move onto a free physical qubit
            q_log2 = cur_rev[q_phy2]
            cur_layout[q_log1] = q_phy2
            cur_layout[q_log2] = q_phy1
            cur_rev[q_phy1] = q_log2
            cur_rev[q_phy2] = q_log1
            new_cost = _sa_cost(cur_layout, cost_m, chip, qubits_log)
            delta = new_cost - cur_cost
            if delta < 0 or rng.random() < math.exp(-delta / t):
                cur_cost = new_cost
                if cur_cost < best_cost:
                    best_cost = cur_cost
                    best_layout = dict(cur_layout)
            else:
                cur_layout[q_log1] = q_phy1
                cur_layout[q_log2] = q_phy2
                cur_rev[q_phy1] = q_log1
                cur_rev[q_phy2] = q_log2
        t = t * alpha
    return best_layout


def generate_layout(qcis, chip, seed=0):
    if type(qcis) is not str:
        extra = ""
        if isinstance(qcis, str):
            extra = " (a subclass of str is not accepted)"
        raise TypeError(
            "Argument 'qcis' has incorrect type (expected str, got %s)%s"
            % (type(qcis).__name__, extra))
    num_log, interactions = _unpack2(_extract_interactions(qcis))
    if num_log == 0:
        return {}
    log_degree = Counter()
    for item in interactions.items():
        pair, cnt = _unpack2(item)
        qa, qb = _unpack2(pair)
        log_degree[qa] += cnt
        log_degree[qb] += cnt

    # Two logical qubits: the best single coupler, unrefined.
    if num_log == 2:
        best_edge = None
        best_score = float("-inf")
        for edge in chip.ag.edges():
            a, b = _unpack2(edge)
            cz = chip.cz_error(a, b)
            ro = (chip.readout_err.get(a, 10) + chip.readout_err.get(b, 10)) / 2
            sg = (chip.single_err.get(a, 1) + chip.single_err.get(b, 1)) / 2
            score = ((-cz) - ro) - (sg * 0.5)
            if score > best_score:
                best_score = score
                best_edge = (a, b)
        if best_edge is not None:
            return {0: best_edge[0], 1: best_edge[1]}

    # General strategy.
    _guard_table(num_log)
    log_adj = {q: set() for q in range(num_log)}
    for key in interactions:
        qa, qb = _unpack2(key)
        log_adj[qa].add(qb)
        log_adj[qb].add(qa)
    max_log_deg = max((len(s) for s in log_adj.values()), default=0)

    # Chain path search; a chain with every pair on a coupler is final.
    if max_log_deg <= 2:
        score_c, layout_c = _unpack2(_chain_layout(chip, interactions, num_log))
        if score_c is not None:
            perfect_chain = True
            for key in interactions:
                qa, qb = _unpack2(key)
                if not chip.coupling(layout_c[qa], layout_c[qb]):
                    perfect_chain = False
                    break
            if perfect_chain:
                return layout_c

    # Region growth from the 50 best-scored qubits.
    phy_scores = {}
    for q in chip.ag.nodes():
        phy_scores[q] = chip.qubit_score(q)
    seeds = sorted(chip.ag.nodes(), key=lambda q: phy_scores[q], reverse=True)[:50]
    best_layout = None
    best_score = float("-inf")
    num_pairs = len(interactions)
    modes = [False]
    if num_pairs <= 4 * num_log:
        modes.append(True)
    for physical_seed in seeds:
        for stretched in modes:
            sub = _grow_connected_subgraph(chip, physical_seed, num_log, stretched=stretched)
            if len(sub) < num_log:
                continue
            score, layout = _unpack2(_score_subgraph(chip, sub, interactions, log_degree))
            if score > best_score:
                best_score = score
                best_layout = layout
    if best_layout is not None:
        return _refine_layout(chip, best_layout, interactions, seed=seed)
    return None
