"""Calls back into Python that change what the caller handed in.

Every chip member, and every __hash__, __eq__, __lt__ and __gt__ of a qubit
object, is Python code that can run anything.  Here it does: at its n-th
run (for several n) it empties or grows the caller's layout, counter,
region list or cost matrix, empties the chip's own neighbour and node lists,
rebinds or deletes a function of the module namespace, or raises.  Each
call must end in a clean exception (never SystemError) or a result of the
right shape, and every object involved must still be intact afterwards
(their repr touches every item; the sanitizer build watches the memory).
"""

import collections
import json
import os
import signal
import subprocess
import sys
import time

import pytest
from layout_devkit import chips

from velmora.qcompiler.mapping import layout as L


class Hostile(Exception):
    pass


class Trigger:
    """Counts the runs of hostile code; at the chosen runs it acts."""

    def __init__(self, at=(), action=None):
        self.runs = 0
        self.at = set(at)
        self.action = action

    def __call__(self):
        self.runs += 1
        if self.runs in self.at and self.action is not None:
            self.action()


TRIGGER = Trigger()


class HQ:
    """A qubit label whose hashing and comparisons run the trigger."""

    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v

    def __hash__(self):
        TRIGGER()
        return hash(self.v)

    def __eq__(self, other):
        TRIGGER()
        return isinstance(other, HQ) and self.v == other.v

    def __lt__(self, other):
        TRIGGER()
        return self.v < other.v

    def __gt__(self, other):
        TRIGGER()
        return self.v > other.v

    def __repr__(self):
        return f"HQ({self.v})"


class _Graph:
    """Hands out its own node and neighbour lists (not copies), so that
    hostile code can change lists the module is reading."""

    def __init__(self, graph):
        self.node_list = graph.nodes()
        self.adj = {q: graph.neighbors(q) for q in self.node_list}
        self.edge_list = graph.edges()

    def nodes(self):
        TRIGGER()
        return self.node_list

    def edges(self):
        TRIGGER()
        return self.edge_list

    def neighbors(self, q):
        TRIGGER()
        return self.adj[q]


class HostileChip(chips.PyChip):
    def __init__(self, chip):
        nodes, couplers, scores, readout, single = chip._init_args
        m = {q: HQ(q) for q in nodes}
        super().__init__(
            [m[q] for q in nodes], {(m[a], m[b]): e for (a, b), e in couplers.items()},
            scores=None if scores is None else {m[q]: s for q, s in scores.items()},
            readout={m[q]: e for q, e in readout.items()},
            single={m[q]: e for q, e in single.items()})
        self.graph = _Graph(self.ag)
        self.ag = self.graph

    def qubit_score(self, q):
        TRIGGER()
        return super().qubit_score(q)

    def coupling(self, p, q):
        TRIGGER()
        return super().coupling(p, q)

    def cz_error(self, p, q):
        TRIGGER()
        return super().cz_error(p, q)

    def distance(self, p, q):
        TRIGGER()
        return super().distance(p, q)


class Case:
    """Fresh arguments for one call: a hostile chip and the caller's
    containers, built from it."""

    def __init__(self):
        self.chip = HostileChip(chips.grid_chip(3, 3))
        q = self.chip.graph.node_list
        self.q = q
        self.chain = L._extract_interactions(chips.chain_qcis(4))[1]
        self.star = L._extract_interactions("CZ Q0 Q1\nCZ Q0 Q2\nCZ Q0 Q3\nCZ Q1 Q2\n")[1]
        self.sub = [q[0], q[1], q[4], q[3]]
        self.layout = {0: q[0], 1: q[1], 2: q[4], 3: q[3]}
        self.degree = collections.Counter({0: 3, 1: 2, 2: 2, 3: 1})
        self.cost = {a: {b: float(a != b) for b in range(4)} for a in range(4)}
        self.qlog = [0, 1, 2, 3]


CALLS = {
    "grow": (lambda c: L._grow_connected_subgraph(c.chip, c.q[4], 5), list),
    "grow-stretched": (lambda c: L._grow_connected_subgraph(c.chip, c.q[0], 5, True), list),
    "path": (lambda c: L._find_best_path(c.chip, 4), (list, type(None))),
    "chain": (lambda c: L._chain_layout(c.chip, c.chain, 4), tuple),
    "eval": (lambda c: L._eval_layout(c.chip, c.layout, c.star), float),
    "bfs": (lambda c: L._bfs_layout(c.chip, c.sub, c.chain, 4), tuple),
    "score": (lambda c: L._score_subgraph(c.chip, c.sub, c.chain, c.degree), tuple),
    "cost-matrix": (lambda c: L._build_cost_matrix(c.chip, c.star, 4), dict),
    "sa-cost": (lambda c: L._sa_cost(c.layout, c.cost, c.chip, c.qlog), float),
    "refine": (lambda c: L._refine_layout(c.chip, c.layout, c.star, seed=3), dict),
    "generate-pair": (lambda c: L.generate_layout("CZ Q0 Q1\n", c.chip), (dict, type(None))),
    "generate-chain": (lambda c: L.generate_layout(chips.chain_qcis(4), c.chip),
                       (dict, type(None))),
    "generate-star": (lambda c: L.generate_layout("CZ Q0 Q1\nCZ Q0 Q2\nCZ Q0 Q3\n", c.chip, 1),
                      (dict, type(None))),
}


def _rebind(name, value):
    setattr(L, name, value)


ACTIONS = {
    "raise": lambda c: (_ for _ in ()).throw(Hostile()),
    "clear-layout": lambda c: c.layout.clear(),
    "grow-layout": lambda c: c.layout.update({k: c.q[8 - k % 9] for k in range(4, 40)}),
    "clear-counters": lambda c: (c.chain.clear(), c.star.clear(), c.degree.clear()),
    "grow-counters": lambda c: (c.chain.update({frozenset({k, k + 1}): 2 for k in range(3, 30)}),
                                c.star.update({frozenset({0, k}): 1 for k in range(4, 30)})),
    "clear-region": lambda c: (c.sub.clear(), c.qlog.clear()),
    "grow-region": lambda c: (c.sub.extend(c.q * 3), c.qlog.extend(range(4, 30))),
    "clear-cost": lambda c: (c.cost.clear() if len(c.cost) > 2 else c.cost[0].clear()),
    "clear-graph": lambda c: (c.chip.graph.node_list.clear(),
                              [nbrs.clear() for nbrs in c.chip.graph.adj.values()],
                              c.chip.graph.edge_list.clear()),
    "grow-graph": lambda c: (c.chip.graph.node_list.extend(c.q),
                             [nbrs.extend(c.q[:3]) for nbrs in c.chip.graph.adj.values()]),
    "rebind-functions": lambda c: (_rebind("_eval_layout", lambda *a: 1.5),
                                   _rebind("_bfs_layout", lambda *a: (2.0, {})),
                                   _rebind("_sa_cost", lambda *a: 0.0),
                                   _rebind("_find_best_path", lambda *a, **k: None),
                                   _rebind("_grow_connected_subgraph", lambda *a, **k: [])),
    "delete-functions": lambda c: [delattr(L, name) for name in (
        "_eval_layout", "_bfs_layout", "_sa_cost", "_build_cost_matrix", "_find_best_path",
        "_chain_layout", "_score_subgraph", "_grow_connected_subgraph", "_refine_layout",
        "Counter", "_MAX_EXHAUSTIVE_PATH") if name in vars(L)],
}

RUNS = (1, 2, 5, 17, 60, 250, 1500)
NAMESPACE = list(vars(L).items())


def restore_namespace_now():
    # Rebinding keeps a name's place in the namespace, but deleting and
    # binding again moves it to the end: put back the whole namespace, in
    # its order.
    TRIGGER.action = None
    namespace = vars(L)
    namespace.clear()
    namespace.update(NAMESPACE)


@pytest.fixture(autouse=True)
def restore_namespace():
    yield
    TRIGGER.at = set()
    restore_namespace_now()


@pytest.mark.parametrize("action", list(ACTIONS))
@pytest.mark.parametrize("call", list(CALLS))
def test_mutation_from_callbacks_is_survived(call, action):
    fn, shape = CALLS[call]
    outcomes = collections.Counter()
    for at in RUNS:
        case = Case()
        TRIGGER.runs = 0
        TRIGGER.at = {at}
        TRIGGER.action = lambda case=case: ACTIONS[action](case)
        try:
            result = fn(case)
        except SystemError as e:
            raise AssertionError(f"SystemError with {action} at run {at}: {e}") from e
        except (Hostile, TypeError, ValueError, KeyError, IndexError, AttributeError,
                NameError, RuntimeError) as e:
            outcomes[type(e).__name__] += 1
            result = None
        else:
            assert isinstance(result, shape), (action, at, result)
            outcomes["result"] += 1
        restore_namespace_now()
        # Everything the call touched is still whole.
        repr((result, case.layout, case.chain, case.star, case.sub, case.cost, case.qlog,
              case.degree, case.chip.graph.adj, case.chip.graph.node_list))
        if TRIGGER.runs < at:
            break  # the call ran the hostile code fewer times than that
    assert outcomes


def test_hostile_qubits_alone_give_the_normal_answer():
    # Without an action the hostile objects are ordinary qubits: the result
    # is that of the same chip with plain labels.
    plain = chips.grid_chip(3, 3)
    case = Case()
    result = L.generate_layout("CZ Q0 Q1\nCZ Q0 Q2\nCZ Q0 Q3\nCZ Q1 Q2\n", case.chip, 4)
    expected = L.generate_layout("CZ Q0 Q1\nCZ Q0 Q2\nCZ Q0 Q3\nCZ Q1 Q2\n", plain, 4)
    assert {k: v.v for k, v in result.items()} == expected
    assert all(v is case.q[v.v] for v in result.values())


class Key(frozenset):
    """A counter key whose iteration runs the trigger."""

    def __iter__(self):
        TRIGGER()
        return super().__iter__()


class Count(int):
    """A count whose conversions run the trigger."""

    def __index__(self):
        TRIGGER()
        return int(self)

    def __float__(self):
        TRIGGER()
        return float(int(self))


KEY_CALLS = {
    "chain": lambda c, k: L._chain_layout(c.chip, k, 4),
    "eval": lambda c, k: L._eval_layout(c.chip, c.layout, k),
    "bfs": lambda c, k: L._bfs_layout(c.chip, c.sub, k, 4),
    "score": lambda c, k: L._score_subgraph(c.chip, c.sub, k, c.degree),
    "cost-matrix": lambda c, k: L._build_cost_matrix(c.chip, k, 4),
    "refine": lambda c, k: L._refine_layout(c.chip, c.layout, k),
}
KEY_ACTIONS = {
    "clear": lambda k: k.clear(),
    "add": lambda k: k.update({Key({0, 3}): Count(5), Key({1, 3}): Count(1)}),
    "delete-first": lambda k: k.pop(next(iter(k)), None),
    "raise": lambda k: (_ for _ in ()).throw(Hostile()),
}


def survives(run, at, action):
    """Runs `run()` with the trigger firing `action` at its run `at`: any
    error but a SystemError (a broken reference or state) is an outcome."""
    TRIGGER.runs = 0
    TRIGGER.at = {at}
    TRIGGER.action = action
    try:
        run()
    except SystemError as e:
        raise AssertionError(f"SystemError: {e}") from e
    except (Hostile, TypeError, ValueError, KeyError, RuntimeError):
        pass
    TRIGGER.action = None


@pytest.mark.parametrize("action", list(KEY_ACTIONS))
@pytest.mark.parametrize("call", list(KEY_CALLS))
def test_counter_mutated_by_its_own_keys_and_counts(call, action):
    for at in (1, 2, 3, 5, 8):
        case = Case()
        counter = collections.Counter({Key({0, 1}): Count(2), Key({1, 2}): Count(1),
                                       Key({2, 3}): Count(3)})
        survives(lambda case=case, counter=counter: KEY_CALLS[call](case, counter), at,
                 lambda counter=counter: KEY_ACTIONS[action](counter))
        repr(counter)


class LayoutKey(int):
    """A logical qubit key of a layout whose equality test runs the trigger
    (a dict look-up of an equal int compares with it)."""

    def __hash__(self):
        return int.__hash__(self)

    def __eq__(self, other):
        TRIGGER()
        return int(self) == other


@pytest.mark.parametrize("call", ["eval", "sa-cost", "refine"])
@pytest.mark.parametrize("action", ["clear", "replace", "raise"])
def test_layout_mutated_during_its_own_lookups(call, action):
    for at in (1, 2, 4, 7, 30):
        case = Case()
        case.layout = {LayoutKey(k): v for k, v in case.layout.items()}
        lay = case.layout
        acts = {
            "clear": lay.clear,
            "replace": lambda lay=lay, case=case: lay.update({k: case.q[8] for k in range(4)}),
            "raise": lambda: (_ for _ in ()).throw(Hostile()),
        }
        survives(lambda case=case: CALLS[call][0](case), at, acts[action])
        repr(lay)


try:
    from velmora.qcompiler.mapping.chip import Chip
except ImportError:
    Chip = None


@pytest.mark.skipif(Chip is None, reason="the native chip module is not importable")
@pytest.mark.parametrize("action", ["clear-counter", "clear-layout", "grow-counter", "raise"])
@pytest.mark.parametrize("call", list(KEY_CALLS))
def test_native_chip_with_hostile_counter_and_layout(call, action):
    # With the native chip nothing of the chip runs Python code, but the
    # counter's keys and counts and the layout's keys still do.
    native = Chip.from_description(chips.grid_chip(3, 3))
    for at in (1, 2, 3, 5, 8, 13):
        case = Case()
        case.chip = native
        case.sub = [0, 1, 4, 3]
        case.layout = {LayoutKey(k): v for k, v in {0: 0, 1: 1, 2: 4, 3: 3}.items()}
        counter = collections.Counter({Key({0, 1}): Count(2), Key({1, 2}): Count(1),
                                       Key({2, 3}): Count(3)})
        acts = {
            "clear-counter": counter.clear,
            "clear-layout": case.layout.clear,
            "grow-counter": lambda counter=counter: counter.update({Key({0, 3}): Count(1),
                                                                    Key({5, 6}): 1}),
            "raise": lambda: (_ for _ in ()).throw(Hostile()),
        }
        survives(lambda case=case, counter=counter: KEY_CALLS[call](case, counter), at,
                 acts[action])
        repr((counter, case.layout))


# --- The interpreter ending while layouts run on other threads ------------

# Daemon threads lay out on a 1,024-qubit lattice without end; the main
# thread then either returns or is interrupted in join().  Finalisation
# ends the threads as they next ask for the GIL; it must not abort the
# process (a thread's forced exit unwinding through native frames did).
# A child's start: a 1,024-qubit lattice and a 3,000-CZ circuit on 300 qubits.
LATTICE_WORK = """
import os, random, signal, sys, threading, time
from velmora.qcompiler.mapping import layout
from velmora.qcompiler.mapping.chip import Chip
from velmora.qcompiler.mapping.search import search_layout
n = 32
chip = Chip([(r * n + c, r * n + c + d, 0.01) for r in range(n) for c in range(n)
             for d in (1, n) if (c + 1 < n if d == 1 else r + 1 < n)])
rng = random.Random(1)
qcis = "".join(f"CZ Q{a} Q{b}\\n" for a, b in (rng.sample(range(300), 2) for _ in range(3000)))
"""

EXIT_RACE = LATTICE_WORK + """
place = layout.generate_layout if sys.argv[1] == "exact" else search_layout
def work():
    while True:
        place(qcis, chip, 0)
threads = [threading.Thread(target=work, daemon=True) for _ in range(4)]
for t in threads:
    t.start()
if sys.argv[2] == "join":
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even if inherited as ignored
    # To the main thread itself: the interpreter cannot wake a main thread
    # waiting in join() when the kernel hands a signal sent to the process
    # to one of the other Python threads.
    main = threading.main_thread().ident
    threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGINT)).start()
    threads[0].join()
else:
    threading.Event().wait(0.3)
"""


def limited_memory():
    # Under the sanitizer the child could not start within the limit (its
    # runtime reserves terabytes of address space): it runs unlimited.
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        return
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


# An uncaught KeyboardInterrupt ends the interpreter by SIGINT.
@pytest.mark.parametrize("end, status", [("return", 0), ("join", -signal.SIGINT)])
@pytest.mark.parametrize("strategy", ["exact", "search"])
def test_interpreter_exit_during_layouts_on_other_threads(tmp_path, strategy, end, status):
    for _ in range(4):
        run = subprocess.run([sys.executable, "-c", EXIT_RACE, strategy, end], cwd=tmp_path,
                             capture_output=True, text=True, timeout=60,
                             preexec_fn=limited_memory)
        assert run.returncode == status, run.stderr
        assert "terminate" not in run.stderr


# The search's own threads block Ctrl-C and its kin, so that a signal sent
# to the process reaches a thread of the interpreter: taken by a native
# thread, it would leave a main thread that waits in join() waiting.
SIGNAL_MASKS = LATTICE_WORK + """
done = threading.Event()
def work():
    while not done.is_set():
        search_layout(qcis, chip, 0, threads=4)
worker = threading.Thread(target=work)
worker.start()
ours = {threading.get_native_id()}
seen, unblocked = set(), set()
end = time.monotonic() + 1.5
while time.monotonic() < end:
    for tid in os.listdir("/proc/self/task"):
        if int(tid) in ours or int(tid) == worker.native_id:
            continue
        try:
            status = open(f"/proc/self/task/{tid}/status").read()
        except OSError:   # ended meanwhile
            continue
        # A thread that is ending has let go of its signal state, which
        # then reads as all zeros and zero threads.
        if int(status.split("Threads:")[1].split()[0]) == 0:
            continue
        blocked = int(status.split("SigBlk:")[1].split()[0], 16)
        seen.add(tid)
        if not blocked >> (signal.SIGINT - 1) & 1:
            unblocked.add(tid)
done.set()
worker.join()
print(len(seen), len(unblocked))
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs /proc and two processors")
def test_search_threads_block_asynchronous_signals(tmp_path):
    run = subprocess.run([sys.executable, "-c", SIGNAL_MASKS], cwd=tmp_path,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    seen, unblocked = map(int, run.stdout.split())
    assert seen > 0 and unblocked == 0


# --- OpenQASM includes: only from where the program stands -----------------

SECRET = "root:x:0:0:secret-token\n"


@pytest.fixture
def include_tree(tmp_path):
    """work/ holds the program and a usable include (also in a subfolder);
    the secret lies beside work/, reached by an absolute path, by `..`, and
    by a symlink inside work/ that leads out."""
    work = tmp_path / "work"
    (work / "lib").mkdir(parents=True)
    (tmp_path / "secret.inc").write_text(SECRET)
    gate = "gate pair a, b { cx a, b; }\n"
    (work / "pair.inc").write_text(gate)
    (work / "lib" / "pair.inc").write_text(gate)
    (work / "leak.inc").symlink_to(tmp_path / "secret.inc")
    return work


def qasm_including(name):
    return (f'OPENQASM 2.0;\ninclude "qelib1.inc";\ninclude "{name}";\n'
            "qreg q[2];\npair q[0], q[1];\n")


@pytest.mark.parametrize("include, widen, fault", [
    ("pair.inc", False, None),
    ("lib/pair.inc", False, None),
    ("{root}/secret.inc", False, 'line 3: include "{root}/secret.inc" is outside'),
    ("../secret.inc", False, 'line 3: include "../secret.inc" is outside'),
    ("leak.inc", False, 'line 3: include "leak.inc" is outside'),
    # Widened to the secret's folder, it is read, and its error names the
    # place without quoting it.
    ("../secret.inc", True, "included file secret.inc, line 1, column 0: not valid OpenQASM"),
])
@pytest.mark.parametrize("source", ["file", "text"])
def test_includes_resolve_only_inside_the_programs_folder(include_tree, monkeypatch,
                                                          include, widen, fault, source):
    qiskit_bridge = pytest.importorskip("velmora.qcompiler.mapping.qiskit_bridge")
    pytest.importorskip("qiskit")
    root = include_tree.parent
    include = include.format(root=root)
    widened = [root] if widen else []
    if source == "file":
        # A file's includes are beside it, wherever the caller stands.
        program = include_tree / "main.qasm"
        program.write_text(qasm_including(include))
        monkeypatch.chdir(root)
        read = lambda: qiskit_bridge.read_qasm(program, include_path=widened)  # noqa: E731
        name = str(program)
    else:
        monkeypatch.chdir(include_tree)
        read = lambda: qiskit_bridge.read_qasm_text(  # noqa: E731
            qasm_including(include), name="prog", include_path=widened)
        name = "prog"
    if fault is None:
        assert read().num_qubits == 2
        return
    with pytest.raises(ValueError) as caught:
        read()
    message = str(caught.value)
    assert message.startswith(f"{name}: {fault.format(root=root)}"), message
    assert "secret" not in message.replace("secret.inc", "") and "root:" not in message


@pytest.mark.parametrize("text, fault", [
    ("OPENQASM 2.0;\nqreg q[99999999999999999999];\n",
     "line 2: the number 99999999999999999999 is out of range"),
    ("OPENQASM 2.0;\nqreg q[2];\nU(0, 0, 0) q[99999999999999999999];\n",
     "line 3: the number 99999999999999999999 is out of range"),
])
def test_numbers_past_the_parsers_range_are_a_value_error(text, fault):
    qiskit_bridge = pytest.importorskip("velmora.qcompiler.mapping.qiskit_bridge")
    pytest.importorskip("qiskit")
    with pytest.raises(ValueError, match=f"^prog: {fault}$"):
        qiskit_bridge.read_qasm_text(text, name="prog")


@pytest.mark.parametrize("text, count", [
    ("OPENQASM 2.0;\nqreg q[3];\nqreg r [ 4 ];\ncreg c[9];\n", 7),
    ("OPENQASM 2.0;\n// qreg x[100];\n/* qreg y[5]; */ qreg q[2];\n", 2),
    ("OPENQASM 3.0;\nqubit[5] q;\nqubit a;\nbit[3] c;\n", 6),
])
def test_declared_qubits_are_counted_before_parsing(text, count):
    from velmora.qcompiler.mapping.qiskit_bridge import declared_qubits

    assert declared_qubits(text) == count


# --- Ctrl-C in a batch ------------------------------------------------------

# A batch whose every task takes far longer than the test waits: Ctrl-C must
# end it without waiting for the running ones, and the interpreter's exit
# must not wait for them either.
SLOW_BATCH = """
import signal, sys, threading, time
from velmora.qcompiler.mapping.batch import map_in_order
signal.signal(signal.SIGINT, signal.default_int_handler)
threading.Timer(0.5, signal.raise_signal, (signal.SIGINT,)).start()
started = time.monotonic()
try:
    for _ in map_in_order(time.sleep, [600] * 16, jobs=4):
        pass
except KeyboardInterrupt:
    print(round(time.monotonic() - started, 1))
"""


def test_ctrl_c_stops_a_batch_without_waiting_for_running_tasks():
    run = subprocess.run([sys.executable, "-c", SLOW_BATCH], capture_output=True, text=True,
                         timeout=60)
    assert (run.returncode, run.stderr) == (0, "")
    assert float(run.stdout) < 30  # the running tasks would take 600 s


@pytest.fixture
def long_searches(tmp_path):
    """Two large circuits, each searched at the highest effort for tens of
    seconds, and a 1,024-qubit grid chip's JSON, in tmp_path."""
    import random

    rng = random.Random(7)
    for k in range(2):
        pairs = (rng.sample(range(400), 2) for _ in range(6000))
        (tmp_path / f"c{k}.qcis").write_text("".join(f"CZ Q{a} Q{b}\n" for a, b in pairs))
    n = 32
    chip = {"format": "velmora-chip", "version": 1, "name": "lattice_1024",
            "qubits": [{"id": q, "readout_error": 0.02, "single_error": 0.001}
                       for q in range(n * n)],
            "couplers": [{"qubits": [q, q + d], "cz_error": 0.01} for q in range(n * n)
                         for d in (1, n) if (q % n + 1 < n if d == 1 else q + n < n * n)]}
    (tmp_path / "chip.json").write_text(json.dumps(chip))
    return tmp_path


# Ctrl-C while two searches run on a batch's pool: soon after the interrupt
# the process must be idle, the searches having been asked to stop.
STOPPED_SEARCHES = """
import signal, sys, threading, time
from pathlib import Path
from velmora.qcompiler.mapping.batch import generate_layouts
from velmora.qcompiler.mapping.chip import Chip
folder = Path(sys.argv[1])
chip = Chip.from_json((folder / "chip.json").read_text())
circuits = [(folder / f"c{k}.qcis").read_text() for k in range(2)]
signal.signal(signal.SIGINT, signal.default_int_handler)
threading.Timer(2, signal.raise_signal, (signal.SIGINT,)).start()
try:
    for _ in generate_layouts(circuits, chip, jobs=2, search=True, effort=1000):
        pass
except KeyboardInterrupt:
    time.sleep(0.5)  # time to stop
    cpu = time.process_time()
    time.sleep(1)
    print(time.process_time() - cpu)
"""


def test_ctrl_c_in_a_search_batch_stops_the_running_searches(long_searches):
    run = subprocess.run([sys.executable, "-c", STOPPED_SEARCHES, str(long_searches)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    # Two searches still running would have used two processor seconds.
    assert float(run.stdout) < 0.5


def test_one_ctrl_c_stops_the_tools_search_batch_quietly(long_searches):
    tmp_path = long_searches
    process = subprocess.Popen(
        [sys.executable, "-m", "velmora.qcompiler.mapping", str(tmp_path / "c0.qcis"),
         str(tmp_path / "c1.qcis"), "--chip", str(tmp_path / "chip.json"), "--search",
         "--effort", "1000", "--jobs", "2"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        time.sleep(2)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=15)
    finally:
        process.kill()
    assert (process.returncode, stdout) == (130, "")
    assert "Traceback" not in stderr and "Exception ignored" not in stderr, stderr
