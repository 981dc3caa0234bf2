"""The QCIS reader against the plain-Python reading: line and token
splitting, case, qubit numbers, counts and key order, errors."""

import collections

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from layout_devkit import reference
from layout_devkit.compare import normalise, outcome, raised

from velmora.qcompiler.mapping import _search, layout


def agree(text):
    mine = outcome(layout._extract_interactions, text)
    assert mine == outcome(reference._extract_interactions, text)
    return mine


def fs(*qs):
    """A pair's key, built from its first appearance as the reader builds it."""
    return frozenset(qs)


def read(n, items):
    """The outcome of a reading: n and a Counter of these (key, count) items."""
    return ("value", normalise((n, collections.Counter(dict(items)))))


@pytest.mark.parametrize("text, n, items", [
    ("", 0, []),
    (" \n\t\n\u3000\r\n", 0, []),
    ("CZ Q0 Q1\ncz Q1 Q0\nSWAP Q1 Q0", 2, [(fs(0, 1), 3)]),
    ("CZ Q3 Q1\nCZ Q0 Q2", 4, [(fs(1, 3), 1), (fs(0, 2), 1)]),
    ("X2P Q5", 6, []),
    ("RZ Q3 1.5707", 4, []),
    ("M Q0 Q1 Q2", 3, []),
    ("H Q7\nCNOT Q0 Q1", 0, []),
    ("CZ Q1", 0, []),
    ("CZ Q1 Q2 Q9", 3, [(fs(1, 2), 1)]),
    ("CZ q1 q2", 0, []),
    ("CZ Q-3 Q-5", 0, [(fs(-3, -5), 1)]),
    ("CZ Q2 Q2", 3, [(fs(2), 1)]),
    ("FOO Q1,Q2", 0, []),
    ("CZ Q0 Q1\r\n  Y2M Q4\r\n", 5, [(fs(0, 1), 1)]),
    # the host's own line boundaries, white space, case mapping and digits
    ("CZ Q0 Q1\x1cCZ\x85Q1\u2028CZ Q2\u00a0Q3", 4, [(fs(0, 1), 1), (fs(2, 3), 1)]),
    ("\u017fwap Q1 Q2", 3, [(fs(1, 2), 1)]),
    ("CZ Q\u0663 Q\uff11_0", 11, [(fs(3, 10), 1)]),
    ("CZ Q+1 2 Q3", 4, [(fs(1, 3), 1)]),
    ("CZ Q+1 Q2", 3, [(fs(1, 2), 1)]),
])
def test_reader_cases(text, n, items):
    assert agree(text) == read(n, items)


@pytest.mark.parametrize("text, message", [
    ("CZ Q1,Q2", "invalid literal for int() with base 10: '1,Q2'"),
    ("X2P Q", "invalid literal for int() with base 10: ''"),
    ("CZ Q0 Q1\nM Q1.5\nCZ Qa Q1", "invalid literal for int() with base 10: '1.5'"),
    ("CZ Q0 Q1 Qx", "invalid literal for int() with base 10: 'x'"),
])
def test_bad_qubit_tokens_raise_the_hosts_value_error(text, message):
    assert agree(text) == raised(ValueError(message))


@pytest.mark.parametrize("token", ["Q9223372036854775808", "Q-9223372036854775809",
                                   "Q" + "9" * 30])
def test_numbers_beyond_64_bits_raise_overflow_error_naming_the_token(token):
    with pytest.raises(OverflowError, match=token):
        layout._extract_interactions(f"CZ Q0 Q1\nCZ Q1 {token}\n")
    if "-" in token:
        # a negative number on a single-qubit line can never be the maximum
        assert agree(f"X2P {token}") == read(0, [])
    else:
        with pytest.raises(OverflowError, match=token):
            layout._extract_interactions(f"X2P {token}")


def test_large_numbers_within_64_bits_are_read():
    big = 2**62
    assert agree(f"CZ Q{big} Q0") == read(big + 1, [(fs(big, 0), 1)])


def test_counter_is_the_namespace_counter_replayed_line_by_line(monkeypatch):
    log = []

    class Recording(collections.Counter):
        def __setitem__(self, key, value):
            log.append((tuple(key), value))
            super().__setitem__(key, value)

    text = "CZ Q0 Q1\nCZ Q2 Q1\nSWAP Q1 Q0\nCZ Q0 Qbad"
    monkeypatch.setattr(layout, "Counter", Recording)
    with pytest.raises(ValueError):
        layout._extract_interactions(text)
    mine, log[:] = log[:], []
    monkeypatch.setattr(reference, "Counter", Recording)
    with pytest.raises(ValueError):
        reference._extract_interactions(text)
    assert mine == log == [(tuple(fs(0, 1)), 1), (tuple(fs(1, 2)), 1), (tuple(fs(0, 1)), 2)]

    n, counter = layout._extract_interactions(text[:-len("\nCZ Q0 Qbad")])
    assert type(counter) is Recording and n == 3


def test_every_call_makes_a_new_counter():
    a = layout._extract_interactions("CZ Q0 Q1")
    b = layout._extract_interactions("CZ Q0 Q1")
    assert a == b and a[1] is not b[1]


# Random text made of the pieces that decide a reading.
GATES = ["CZ", "cz", "Swap", "\u017fwap", "X2P", "x2m", "Y2P", "y2M", "XY2P", "xy2m",
         "RZ", "m", "M", "H", "FOO", "CNOT"]
SPACES = [" ", "\t", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x1f", "\x85", "\xa0",
          "\u1680", "\u2000", "\u2009", "\u200a", "\u202f", "\u205f", "\u3000"]
BREAKS = ["\n", "\r", "\r\n", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85",
          "\u2028", "\u2029"]
DIGITS = "0123456789\u0663\u0967\uff11\u0e52"

number = st.builds(lambda sign, digits, under: sign + under.join(digits),
                   st.sampled_from(["", "", "-", "+"]),
                   st.lists(st.text(DIGITS, min_size=1, max_size=3), min_size=1, max_size=2),
                   st.sampled_from(["", "_"]))
operand = st.one_of(
    st.builds(lambda n: "Q" + n, number),
    st.builds(lambda n: "q" + n, number),
    st.sampled_from(["1.5707", "Q", "Q1,Q2", "Qx", "-0.3", "Q1.0"]),
    st.text(st.characters(), max_size=3),
)
line = st.builds(lambda lead, gate, ops, seps: lead + gate + "".join(
                     s + o for s, o in zip(seps, ops, strict=False)),
                 st.sampled_from(["", " ", "\t", "\u3000"]),
                 st.sampled_from(GATES),
                 st.lists(operand, max_size=4),
                 st.lists(st.text(st.sampled_from(SPACES), min_size=1, max_size=2),
                          min_size=4, max_size=4))
text = st.builds(lambda lines, breaks: "".join(
                     ln + b for ln, b in zip(lines, breaks, strict=False)),
                 st.lists(line, max_size=8),
                 st.lists(st.sampled_from(BREAKS), min_size=8, max_size=8))


@settings(max_examples=400, deadline=None)
@given(text)
def test_reader_matches_the_plain_reading_on_random_text(t):
    agree(t)


def plain_search_reading(t):
    """The search's reading in plain Python: its gates in order as (a, b,
    weight) and its measured qubits (it reads the qubits of one-qubit gates
    too, every one but RZ, and fails on them alike)."""
    gates, measured = [], set()
    for line in t.splitlines():
        tokens = line.split()
        gate = tokens[0].upper() if tokens else ""
        if gate not in ("CZ", "SWAP", "M", "X2P", "X2M", "Y2P", "Y2M", "XY2P", "XY2M"):
            continue
        qubits = [int(token[1:]) for token in tokens[1:] if token.startswith("Q")]
        if gate not in ("CZ", "SWAP", "M"):
            continue
        if gate == "M":
            measured.update(qubits)
        elif len(qubits) >= 2 and qubits[0] != qubits[1] and min(qubits[:2]) >= 0:
            gates.append((qubits[0], qubits[1], 3.0 if gate == "SWAP" else 1.0))
    return gates, measured


# More qubits than any generated number names.
MANY_QUBITS = 2**20


def search_reading(t):
    try:
        gates, measured = plain_search_reading(t)
    except ValueError as exc:
        assert outcome(_search.read_circuit, t, MANY_QUBITS) == raised(exc)
        return
    named = [q for a, b, _ in gates for q in (a, b)] + [q for q in measured if q >= 0]
    n = 1 + max(named, default=-1)
    assert _search.read_circuit(t, n) == (gates, sorted(q for q in measured if q >= 0))


@settings(max_examples=300, deadline=None)
@given(text)
def test_the_search_reader_reads_what_the_layout_reader_reads(t):
    # natively where the text is ASCII, with the host's reading elsewhere
    search_reading(t)
    search_reading(t.encode("ascii", "replace").decode("ascii"))


@settings(max_examples=200, deadline=None)
@given(st.text(st.characters(), max_size=60))
def test_reader_matches_the_plain_reading_on_arbitrary_unicode(t):
    agree(t)


# Long texts are read with the GIL released; the tokens that need the host
# (non-ASCII gate names and digits, unusual literals) and the errors then
# take it back.  Each case hides its token among plain lines.
@pytest.mark.parametrize("token_line", [
    "\u017fwap Q3 Q9",          # upper-cases to SWAP
    "CZ Q\u0661 Q12",           # an Arabic-Indic digit
    "cz Q0_7 Q+5",              # underscores and a sign
    "CZ Q3 Q" + "0" * 70 + "7", # a literal too long to read natively
    "CZ Q3 Qx",                 # the host's ValueError
])
def test_long_texts_read_as_the_host_reads_them(token_line):
    plain = "".join(f"CZ Q{i % 7} Q{(i * 3) % 11}\nX2P Q{i % 5}\n" for i in range(800))
    text = plain[: len(plain) // 2] + token_line + "\n" + plain[len(plain) // 2:]
    assert len(text) > 8192
    agree(text)


def test_long_text_with_a_number_beyond_64_bits_raises_overflow_error():
    token = "Q" + "9" * 30
    with pytest.raises(OverflowError, match=token):
        layout._extract_interactions("CZ Q0 Q1\n" * 1000 + f"CZ Q1 {token}\n" + "CZ Q0 Q1\n" * 1000)
