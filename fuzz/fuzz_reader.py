"""Coverage-guided fuzzing of the QCIS reader (atheris).

Every input becomes a str, which the compiled reader and the plain-Python
reading of layout_devkit.reference (the host's own str.splitlines, strip, split,
upper and int) both read; they must agree on everything:

  * both fail with the same exception type and message, or
  * both return (n, counter) with equal n and equal counters: the same keys,
    iterating the same way, with the same counts, in the same order;
  * except where the text names a qubit number that cannot be held in 64
    bits and would enter the result: there the compiled reader refuses the
    text with OverflowError ("qubit number out of range in 'Q...'").

Anything else, and any crash, is a finding.

Half of the inputs are raw Unicode (the committed corpus files are a zero
byte followed by a QCIS text in UTF-8); the other half are assembled from a
vocabulary of the grammar's pieces (gate names in odd cases, qubit tokens,
signs, underscores, non-ASCII digits, every line boundary and Unicode white
space), which reaches the interesting paths far sooner.

Run (after `make install`, which builds the extension into .venv):

    make fuzz                                   # about a minute, as CI does
    .venv/bin/python fuzz/fuzz_reader.py build/fuzz-corpus fuzz/corpus \\
        -max_total_time=3600                    # an hour
    .venv/bin/python fuzz/fuzz_reader.py -runs=0 fuzz/corpus   # replay only

libFuzzer writes new inputs into the first corpus directory given, so keep
the committed corpus (fuzz/corpus) second.  A failing input is saved as
crash-* (see -artifact_prefix) and can be replayed by passing its path.
The compiled module is not instrumented for coverage (atheris follows the
Python side), and under the preloaded ASan runtime atheris sees no coverage
at all; so `make fuzz` searches on the plain build and then replays every
input it found under the sanitizer build (.venv-asan, from `make sanitize`)
with -runs=0 and the environment of the Makefile's ASAN_ENV.
"""

import sys

import atheris

with atheris.instrument_imports():
    from layout_devkit import reference

from velmora.qcompiler.mapping import layout

INT64_MIN = -(2 ** 63)
# The largest qubit number whose count (one more) still fits in 64 bits.
QUBIT_MAX = 2 ** 63 - 2

# Pieces of the grammar: gate names as the host upper-cases them (U+017F
# upper-cases to "S", U+0131 to "I"), qubit tokens and number parts, and the
# characters that separate tokens and lines.
GATES = ["CZ", "cz", "Cz", "SWAP", "swap", "\u017fwap", "X2P", "x2m", "Y2P", "y2m",
         "XY2P", "xy2m", "RZ", "rz", "M", "m", "H", "CNOT", "\u1e9e", "\ufb06"]
PIECES = ["Q", "q", "Q0", "Q1", "Q2", "Q-1", "Q+3", "Q007", "Q1_0", "Q1__0", "Q_1",
          "Q9223372036854775806", "Q9223372036854775807", "Q-9223372036854775808",
          "Q-9223372036854775809", "Q" + "9" * 30, "Q" + "0" * 80 + "5",
          "Q\u0663", "Q\u0661\u0662", "Q\uff17", "Q1.5", "Q1,Q2", "1.5707", "-",
          "+", "_", "0", "7", "\u0660", "\U0001d7ce"]
SPACES = [" ", "\t", "\n", "\r", "\r\n", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e",
          "\x1f", "\x85", "\xa0", "\u1680", "\u2000", "\u2028", "\u2029", "\u202f",
          "\u3000", "\u200b", "\ufeff"]


def text_from(data):
    # First byte even: the rest is the text itself, as UTF-8 (bytes that are
    # not UTF-8 become lone surrogates, so every input is some str); odd: the
    # rest drives the assembly from the vocabulary.
    if not data or data[0] % 2 == 0:
        return data[1:].decode("utf-8", "surrogateescape")
    fdp = atheris.FuzzedDataProvider(data[1:])
    out = []
    while fdp.remaining_bytes() > 0:
        kind = fdp.ConsumeIntInRange(0, 3)
        if kind == 0:
            out.append(fdp.PickValueInList(GATES))
        elif kind == 1:
            out.append(fdp.PickValueInList(PIECES))
        elif kind == 2:
            out.append(fdp.PickValueInList(SPACES))
        else:
            out.append(fdp.ConsumeUnicode(fdp.ConsumeIntInRange(1, 4)))
    return "".join(out)


def out_of_range(n, counter):
    # What the compiled reader cannot hold: a pair number outside int64 or
    # above QUBIT_MAX, or a qubit count above QUBIT_MAX + 1.
    if n - 1 > QUBIT_MAX:
        return True
    return any(not INT64_MIN <= q <= QUBIT_MAX for key in counter for q in key)


def check(text):
    try:
        expected = reference._extract_interactions(text)
    except ValueError as e:
        try:
            got = layout._extract_interactions(text)
        except ValueError as f:
            assert str(f) == str(e), (text, str(e), str(f))
            return
        raise AssertionError(f"no ValueError {str(e)!r} for {text!r}, got {got!r}") from e
    n, counter = expected
    if out_of_range(n, counter):
        try:
            got = layout._extract_interactions(text)
        except OverflowError as f:
            assert str(f).startswith("qubit number out of range in 'Q"), (text, str(f))
            return
        raise AssertionError(f"no OverflowError for {text!r}, got {got!r}")
    got_n, got_counter = layout._extract_interactions(text)
    assert got_n == n, (text, n, got_n)
    assert type(got_counter) is type(counter), (text, type(got_counter))
    assert list(got_counter.items()) == list(counter.items()), (text, counter, got_counter)
    assert [tuple(k) for k in got_counter] == [tuple(k) for k in counter], text


def test_one_input(data):
    check(text_from(data))


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
