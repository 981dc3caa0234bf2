"""Scale and bad sizes: each case works within sensible memory or raises a
clear exception; none crashes.

Where the plain-Python transcription can follow in reasonable time, the
answer (or exception) must be its answer.  Cases that could exhaust memory
run in a child interpreter under an address-space limit, so that a failure
shows as a MemoryError there rather than as the machine running out.
"""

import math
import os
import random
import subprocess
import sys
import textwrap

import pytest
from layout_devkit import chips, reference
from layout_devkit.compare import outcome

from velmora.qcompiler.mapping import layout as L

try:
    from velmora.qcompiler.mapping.chip import Chip
except ImportError:
    Chip = None


# ---------------------------------------------------------------------------
# Ten million lines


def block_of_lines(rng, lines):
    gates = []
    for _ in range(lines):
        roll = rng.random()
        a, b = rng.sample(range(8), 2)
        if roll < 0.4:
            gates.append(f"{rng.choice(['CZ', 'cz', 'SWAP'])} Q{a} Q{b}")
        elif roll < 0.8:
            gates.append(f"{rng.choice(['X2P', 'Y2M', 'XY2P', 'M'])} Q{a}")
        elif roll < 0.9:
            gates.append(f"RZ Q{a} 1.5707")
        else:
            gates.append(rng.choice(["H Q3", "", "   ", "CNOT Q0 Q1", "\tM Q1 Q2"]))
    return "\r\n".join(gates) + "\r\n"


def test_ten_million_lines():
    block = block_of_lines(random.Random(4), 1000)
    repeats = 10_000
    text = block * repeats                      # 10,000,000 lines, ~90 MB
    n, counter = L._extract_interactions(text)
    ref_n, ref_counter = reference._extract_interactions(block)
    assert n == ref_n
    assert list(counter.items()) == [(k, c * repeats) for k, c in ref_counter.items()]
    del text


def test_ten_million_lines_laid_out(monkeypatch):
    # The layout of a ten-million-line circuit is the transcription's, given
    # the same counter (its own reader would need minutes for the text).
    block = "CZ Q0 Q1\nX2P Q2\nCZ Q1 Q2\nCZ Q2 Q3\nSWAP Q3 Q0\nCZ Q1 Q3\nM Q0 Q1 Q2 Q3\n"
    text = block * (10_000_000 // 7)
    chip = chips.grid_chip(3, 3, random.Random(2))
    got = L.generate_layout(text, chip, 5)
    monkeypatch.setattr(reference, "_extract_interactions", L._extract_interactions)
    assert list(got.items()) == list(reference.generate_layout(text, chip, 5).items())


# ---------------------------------------------------------------------------
# Qubit numbers of 30 digits (and more)

BIG = "9" * 30
ONES = "1" * 30


@pytest.mark.parametrize("text", [
    "CZ Q1 Q2 Q" + BIG,                  # third qubit: converted, then ignored
    "X2P Q-" + BIG + "\nCZ Q0 Q1\n",     # very negative: never the maximum
    "CZ Q" + "0" * 29 + "7 Q1",          # leading zeros
    "FOO Q" + BIG,                       # not a counted gate
    "X2P Q9223372036854775806",          # the largest count that fits
    "CZ Q-9223372036854775808 Q0",
    "CZ Q1 Q" + "9" * 5000,              # more digits than int() converts
    "M Q" + "1_" * 15 + "1",             # underscores between digits
])
def test_long_numbers_read_as_the_host_reads_them(text):
    assert outcome(L._extract_interactions, text) == outcome(reference._extract_interactions, text)


@pytest.mark.parametrize("text, token", [
    ("CZ Q0 Q" + ONES, "Q" + ONES),
    ("CZ Q" + ONES + " Q0", "Q" + ONES),
    ("X2P Q" + BIG, "Q" + BIG),
    ("X2P Q9223372036854775807", "Q9223372036854775807"),
    ("CZ Q0 Q-9223372036854775809", "Q-9223372036854775809"),
    ("CZ Q0 Q1\nM Q2 Q" + BIG + " Q3\nCZ Q4 Q" + ONES, "Q" + BIG),
])
@pytest.mark.parametrize("fn", [L._extract_interactions,
                                lambda t: L.generate_layout(t, chips.line_chip(4))])
def test_numbers_beyond_64_bits_are_refused_naming_the_token(fn, text, token):
    with pytest.raises(OverflowError) as err:
        fn(text)
    assert repr(token) in str(err.value)


def test_a_bad_literal_before_an_overflow_is_the_hosts_error():
    text = "X2P Q" + BIG + "\nCZ Q1 Qx\n"
    with pytest.raises(ValueError) as err:
        L._extract_interactions(text)
    with pytest.raises(ValueError) as ref:
        reference._extract_interactions(text)
    assert str(err.value) == str(ref.value)


# The sanitizer runtime reserves terabytes of address space up front, so
# that a child under an address-space limit cannot even start.
UNDER_SANITIZER = "asan" in os.environ.get("LD_PRELOAD", "")


def run_limited(code, limit_gb):
    """Runs `code` in a child interpreter limited to `limit_gb` GiB of
    address space; returns its last output line.  Under the sanitizer the
    calling test is skipped from here on."""
    if UNDER_SANITIZER:
        pytest.skip("the sanitizer runtime reserves terabytes of address space")
    prelude = textwrap.dedent(f"""\
        import resource
        resource.setrlimit(resource.RLIMIT_AS, ({limit_gb} << 30, {limit_gb} << 30))
        """)
    proc = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, f"child crashed ({proc.returncode}): {proc.stderr[-2000:]}"
    return proc.stdout.strip().splitlines()[-1]


@pytest.mark.parametrize("number", ["999999999", "999999999999", "9223372036854775806"])
def test_huge_qubit_count_is_none_within_a_small_limit(number):
    # One logical qubit number far beyond any chip: no region is that large,
    # and nothing is allocated by the qubit number on the way to saying so.
    last = run_limited(f"""
        from layout_devkit import chips
        from velmora.qcompiler.mapping import layout
        try:
            print(layout.generate_layout("X2P Q{number}\\nCZ Q0 Q1\\n", chips.grid_chip(3, 3)),
                  layout.generate_layout("CZ Q0 Q{number}\\n", chips.grid_chip(3, 3)))
        except Exception as e:
            print(type(e).__name__, e)
        """, 1)
    assert last == "None None", last


@pytest.mark.skipif(Chip is None, reason="the native chip module is not importable")
def test_both_modules_report_a_failed_allocation_as_the_host_does():
    # Tables far past the 1 GiB limit: the cost matrix of 20,000 logical
    # qubits, every hop row of a 30,000-qubit line chip (made as they are
    # read), and a bytearray of the host's own.
    last = run_limited("""
        from collections import Counter
        from layout_devkit import chips
        from velmora.qcompiler.mapping import layout
        from velmora.qcompiler.mapping.chip import Chip
        line = Chip([(q, q + 1, 0.01) for q in range(29999)])
        seen = []
        for make in (lambda: bytearray(8 << 30),
                     lambda: layout._build_cost_matrix(chips.grid_chip(2, 2), Counter(), 20000),
                     lambda: [line.distance(q, 0) for q in range(30000)]):
            try:
                make()
            except Exception as e:
                seen.append(repr(e))
        print(seen, line.distance(0, 29999))
        """, 1)
    assert last == str(["MemoryError()"] * 3) + " 29999"


# ---------------------------------------------------------------------------
# A chip of 10,000 qubits


class BigGrid:
    """A rows x cols grid described arithmetically (no all-pairs tables)."""

    def __init__(self, rows, cols):
        self.rows, self.cols = rows, cols
        self.ag = self
        self.readout_err = {q: 0.01 + (q % 13) * 0.002 for q in range(rows * cols)}
        self.single_err = {q: 0.001 + (q % 7) * 0.0002 for q in range(rows * cols)}

    def nodes(self):
        return list(range(self.rows * self.cols))

    def edges(self):
        out = []
        for q in range(self.rows * self.cols):
            r, c = divmod(q, self.cols)
            if c + 1 < self.cols:
                out.append((q, q + 1))
            if r + 1 < self.rows:
                out.append((q, q + self.cols))
        return out

    def neighbors(self, q):
        r, c = divmod(q, self.cols)
        out = []
        if r > 0:
            out.append(q - self.cols)
        if c > 0:
            out.append(q - 1)
        if c + 1 < self.cols:
            out.append(q + 1)
        if r + 1 < self.rows:
            out.append(q + self.cols)
        return out

    def qubit_score(self, q):
        return 1.0 - self.readout_err[q] - self.single_err[q] - (q * 7919 % 101) * 1e-4

    def coupling(self, p, q):
        return q in self.neighbors(p)

    def cz_error(self, p, q):
        return 0.01 + ((p * 31 + q * 17) % 23) * 0.001

    def distance(self, p, q):
        (a, b), (c, d) = divmod(p, self.cols), divmod(q, self.cols)
        return abs(a - c) + abs(b - d)


@pytest.mark.parametrize("qcis", [
    chips.chain_qcis(6),
    chips.sparse_qcis(random.Random(8), 9, 14),
    "CZ Q0 Q1\nCZ Q1 Q0\n",
], ids=["chain", "sparse", "pair"])
def test_ten_thousand_qubit_chip(qcis):
    chip = BigGrid(100, 100)
    assert outcome(L.generate_layout, qcis, chip, 1) == outcome(
        reference.generate_layout, qcis, chip, 1)


@pytest.mark.skipif(Chip is None, reason="the native chip module is not importable")
@pytest.mark.parametrize("side, limit_gb", [(100, 1), (250, 1)])
def test_native_chip_of_many_qubits_works(side, limit_gb):
    # 10,000 and 62,500 qubits: the hop counts are made per row as layouts
    # read them, so neither chip needs an all-pairs table.
    last = run_limited(f"""
        from layout_devkit.chips import grid_couplers
        from velmora.qcompiler.mapping import layout
        from velmora.qcompiler.mapping.chip import Chip
        side = {side}
        chip = Chip(grid_couplers(side, side))
        lay = layout.generate_layout("CZ Q0 Q1\\nCZ Q1 Q2\\nCZ Q0 Q2\\nCZ Q2 Q3\\n", chip)
        print(sorted(lay) == [0, 1, 2, 3] and len(set(lay.values())) == 4,
              chip.distance(0, side * side - 1) == 2 * (side - 1))
        """, limit_gb)
    assert last == "True True"


# ---------------------------------------------------------------------------
# NaN and infinite error rates and scores

NAN, INF = float("nan"), float("inf")


def odd_chip(kind):
    base = chips.grid_chip(3, 3, random.Random(6))
    nodes, couplers, _, readout, single = base._init_args
    couplers, readout, single = dict(couplers), dict(readout), dict(single)
    scores = {q: 1.0 - readout[q] for q in nodes}
    if kind == "nan-scores":
        scores.update({1: NAN, 4: NAN, 7: NAN})
    elif kind == "inf-scores":
        scores.update({2: INF, 5: -INF, 8: INF})
    elif kind == "nan-cz":
        for key in list(couplers)[::3]:
            couplers[key] = NAN
    elif kind == "inf-cz":
        for key in list(couplers)[1::3]:
            couplers[key] = INF
    elif kind == "inf-readout":
        readout.update({0: INF, 3: NAN})
        single.update({4: INF, 1: -INF})
    elif kind == "all-nan":
        scores = {q: NAN for q in nodes}
        couplers = {key: NAN for key in couplers}
    return chips.RecordingChip(nodes, couplers, scores=scores, readout=readout, single=single)


KINDS = ["nan-scores", "inf-scores", "nan-cz", "inf-cz", "inf-readout", "all-nan"]
CIRCUITS = {
    "pair": "CZ Q0 Q1\n",
    "chain": chips.chain_qcis(4),
    "ring": chips.ring_qcis(5),
    "star": "CZ Q0 Q1\nCZ Q0 Q2\nCZ Q0 Q3\nCZ Q2 Q3\n",
}


@pytest.mark.parametrize("circuit", list(CIRCUITS))
@pytest.mark.parametrize("kind", KINDS)
def test_nan_and_infinite_values_follow_the_transcription(kind, circuit):
    mine, theirs = odd_chip(kind), odd_chip(kind)
    got = outcome(L.generate_layout, CIRCUITS[circuit], mine, 3)
    want = outcome(reference.generate_layout, CIRCUITS[circuit], theirs, 3)
    assert got == want
    assert mine.log == theirs.log


def test_nan_distances_follow_the_transcription():
    mine, theirs = odd_chip("nan-cz"), odd_chip("nan-cz")
    for chip in (mine, theirs):
        chip._dist = {p: {q: (NAN if (p + q) % 4 == 0 and p != q else d) for q, d in row.items()}
                      for p, row in chip._dist.items()}
    qcis = CIRCUITS["star"]
    assert outcome(L.generate_layout, qcis, mine, 8) == outcome(
        reference.generate_layout, qcis, theirs, 8)
    assert mine.log == theirs.log
    assert math.isnan(L._sa_cost({0: 0, 1: 4}, {0: {1: 1.0}, 1: {0: 1.0}}, mine, (0, 1)))


# ---------------------------------------------------------------------------
# A circuit larger than the chip

@pytest.mark.parametrize("qcis, chip", [
    (chips.chain_qcis(12), chips.grid_chip(3, 3)),
    ("CZ Q0 Q1\nCZ Q0 Q2\nCZ Q0 Q3\nM Q9\n", chips.grid_chip(3, 3)),
    (chips.sparse_qcis(random.Random(1), 20, 30), chips.lattice_chip(3, 6)),
    ("CZ Q0 Q1\n", chips.PyChip([0, 1, 2], {})),                 # no couplers at all
    ("CZ Q0 Q1\nCZ Q1 Q2\n", chips.PyChip([0, 1, 2, 3], {(0, 1): 0.01, (2, 3): 0.01})),
    ("M Q" + "9" * 5 + "\n", chips.grid_chip(2, 2)),
], ids=["chain", "star", "sparse", "no-couplers", "split-chip", "hundred-thousand"])
def test_circuit_larger_than_the_chip(qcis, chip):
    got = outcome(L.generate_layout, qcis, chip)
    assert got == outcome(reference.generate_layout, qcis, chip)


# Qubit numbers far past the chip, in a chain (the walk stops at the gap), a
# star (more than two partners) and a gap after a dense pair.
LARGE_NUMBER_CIRCUITS = [
    "CZ Q0 Q{big}\n",
    "CZ Q0 Q1\nCZ Q0 Q2\nCZ Q0 Q3\nCZ Q0 Q{big}\n",
    "CZ Q0 Q1\nCZ Q1 Q2\nCZ Q2 Q0\nX2P Q{big}\nCZ Q3 Q{big}\n",
]


@pytest.mark.parametrize("template", LARGE_NUMBER_CIRCUITS, ids=["chain", "star", "gap"])
def test_qubit_numbers_far_past_the_chip_ask_the_chip_what_the_host_asks(template):
    # The transcription can follow at 200,000; at 4,000,000,000 the module
    # (in a child under a small limit) must ask the chip the same questions
    # and answer the same, since no region of either size exists.
    run = f"""
        from layout_devkit import chips
        from velmora.qcompiler.mapping import layout
        def run(fn, big):
            chip = chips.RecordingChip.wrap(chips.lattice_chip(3, 4))
            return fn({template!r}.format(big=big), chip, 5), chip.log
        """
    namespace = {}
    exec(textwrap.dedent(run), namespace)
    expected = namespace["run"](reference.generate_layout, 200_000)
    assert expected[0] is None and expected[1]
    assert namespace["run"](L.generate_layout, 200_000) == expected
    native = "" if Chip is None else f"""
        from velmora.qcompiler.mapping.chip import Chip
        native = Chip.from_description(chips.lattice_chip(3, 4))
        assert layout.generate_layout({template.format(big=4_000_000_000)!r}, native, 5) is None
        """
    last = run_limited(run + native + """
        print(repr(run(layout.generate_layout, 4_000_000_000)))
        """, 1)
    assert last == repr(expected)


def test_transcription_refuses_what_it_cannot_afford():
    # Its tables by qubit number would take tens of gigabytes; the guard
    # refuses before building any, within a small limit.
    last = run_limited("""
        from layout_devkit import chips, reference
        seen = []
        chip = chips.lattice_chip(3, 4)
        for call in (lambda: reference.generate_layout("CZ Q0 Q4000000000\\n", chip),
                     lambda: reference._chain_layout(chip, {}, 10**8),
                     lambda: reference._build_cost_matrix(chip, {}, 10**5)):
            try:
                call()
            except reference.TranscriptionLimitError as e:
                seen.append(str(e).split(" (")[0])
        print(seen)
        """, 1)
    assert last == str([
        "the transcription would build a table of 4000000001 entries for 4000000001 qubits",
        "the transcription would build a table of 100000000 entries for 100000000 qubits",
        "the transcription would build a table of 10000000000 entries for 100000 qubits",
    ])


@pytest.mark.parametrize("stretched", [False, True])
def test_one_nan_object_as_every_score_breaks_ties_as_the_host_does(stretched):
    # The host compares the keys (score, q) as tuples, which take two
    # references to one NaN object as equal items and go on to compare q;
    # distinct NaN objects compare unequal and the first qubit stays.
    nodes, couplers, _, readout, single = chips.grid_chip(3, 3)._init_args
    for scores in ({q: NAN for q in nodes}, {q: float("nan") for q in nodes}):
        mine = chips.RecordingChip(nodes, couplers, scores=scores, readout=readout, single=single)
        theirs = chips.RecordingChip(nodes, couplers, scores=scores, readout=readout,
                                     single=single)
        assert L._grow_connected_subgraph(mine, 0, 4, stretched) == \
            reference._grow_connected_subgraph(theirs, 0, 4, stretched)
        assert mine.log == theirs.log
