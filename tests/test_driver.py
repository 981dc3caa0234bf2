"""generate_layout's entry: empty circuits, the two-qubit short cut, and the
hand-off of the circuit reading through the module namespace."""

import collections

import pytest
from layout_devkit import chips

from velmora.qcompiler.mapping import layout


def triangle(**opts):
    couplers = {(0, 1): 0.02, (1, 2): 0.01, (0, 2): 0.03}
    return chips.RecordingChip([0, 1, 2], couplers, **opts)


@pytest.mark.parametrize("text", ["", "\n \t\n", "H Q0\nCNOT Q0 Q1", "CZ Q-3 Q-5"])
def test_circuit_without_qubits_gives_new_empty_dict_untouched_chip(text):
    chip = triangle()
    result = layout.generate_layout(text, chip)
    assert result == {} and type(result) is dict
    assert chip.log == []


def test_two_qubit_short_cut_call_sequence_and_choice():
    chip = triangle(readout={0: 0.01, 1: 0.01, 2: 0.05}, single={})
    result = layout.generate_layout("X2P Q1\nM Q0", chip, seed=3)
    # edge scores: -(cz) - mean readout - 0.5 * mean single (single missing -> 1)
    assert list(result.items()) == [(0, 0), (1, 1)]
    expected = [("ag",), ("edges",)]
    for a, b in [(0, 1), (1, 2), (0, 2)]:
        expected += [("cz_error", a, b), ("readout_err", a, 10), ("readout_err", b, 10),
                     ("single_err", a, 1), ("single_err", b, 1)]
    assert chip.log == expected


def test_two_qubit_tie_keeps_first_edge_and_defaults():
    couplers = {(5, 7): 0.02, (7, 9): 0.02}
    chip = chips.PyChip([5, 7, 9], couplers, readout={}, single={})
    assert layout.generate_layout("CZ Q1 Q0", chip) == {0: 5, 1: 7}


def test_two_qubit_without_usable_edges_goes_on_to_the_general_strategy():
    nan = float("nan")
    chip = chips.PyChip([0, 1, 2], {(0, 1): nan}, scores={0: 1.0, 1: 2.0, 2: 3.0})
    result = layout.generate_layout("CZ Q0 Q1", chip)
    # no chain is perfect (NaN never scores), the region search places it
    assert set(result) == {0, 1}
    assert set(result.values()) == {0, 1}
    assert layout.generate_layout("CZ Q0 Q1", chips.PyChip([0, 1], {})) is None


def test_one_qubit_pair_key_is_refused():
    with pytest.raises(ValueError, match=r"^need more than 1 value to unpack$"):
        layout.generate_layout("CZ Q2 Q2", triangle())


def test_reader_is_found_through_the_namespace(rebind):
    seen = []

    def reader(qcis):
        seen.append(qcis)
        return 2, collections.Counter({(0, 1): 1})

    rebind("_extract_interactions", reader)
    chip = chips.PyChip([0, 1], {(0, 1): 0.01})
    assert layout.generate_layout("whatever", chip) == {0: 0, 1: 1}
    assert seen == ["whatever"]


@pytest.mark.parametrize("result, message", [
    ((1, 2, 3), "too many values to unpack (expected 2)"),
    ((1,), "need more than 1 value to unpack"),
    ((), "need more than 0 values to unpack"),
])
def test_reader_result_must_be_a_pair(rebind, result, message):
    rebind("_extract_interactions", lambda qcis: result)
    with pytest.raises(ValueError) as err:
        layout.generate_layout("", chips.PyChip([0], {}))
    assert str(err.value) == message


def test_chip_errors_propagate_unchanged():
    class Boom(Exception):
        pass

    class Chip(chips.PyChip):
        def cz_error(self, p, q):
            raise Boom(p, q)

    chip = Chip([0, 1], {(0, 1): 0.01})
    with pytest.raises(Boom) as err:
        layout.generate_layout("CZ Q0 Q1", chip)
    assert err.value.args == (0, 1)


def test_chip_numbers_of_other_types_are_read_or_refused():
    import fractions

    class Chip(chips.PyChip):
        def cz_error(self, p, q):
            return fractions.Fraction(1, 50)

    assert layout.generate_layout("CZ Q0 Q1", Chip([0, 1], {(0, 1): 0.0})) == {0: 0, 1: 1}

    class Bad(chips.PyChip):
        def cz_error(self, p, q):
            return "0.01"

    with pytest.raises(TypeError, match="cz_error.*str"):
        layout.generate_layout("CZ Q0 Q1", Bad([0, 1], {(0, 1): 0.0}))


class _GetLogged(dict):
    def __init__(self, items, log):
        super().__init__(items)
        self.log = log

    def get(self, key, default=None):
        self.log.append((key, default))
        return super().get(key, default)


class _Err(int):
    """An error given as an int subclass with its own conversion."""

    def __float__(self):
        return 0.5


# The error tables read as plain dicts and as a dict subclass with its own
# get, with keys that share a slot of the table (0, 8, 16), qubits missing
# and values of another number type: the same look-ups, fallbacks and
# choice as the transcription.
@pytest.mark.parametrize("table", [lambda items, log: dict(items), _GetLogged])
@pytest.mark.parametrize("far", [0.05, _Err(0)])
def test_two_qubit_short_cut_reads_error_tables_as_python_does(table, far):
    from layout_devkit import reference

    def run(fn):
        log = []
        couplers = {(0, 8): 0.02, (8, 16): 0.01, (16, 3): 0.03}
        chip = chips.PyChip([0, 8, 16, 3], couplers)
        chip.readout_err = table({0: 0.01, 8: 0.01, 3: far}, log)
        chip.single_err = table({8: 0.002, 16: 0.002}, log)
        return list(fn("CZ Q0 Q1\n", chip).items()), log

    assert run(layout.generate_layout) == run(reference.generate_layout)
