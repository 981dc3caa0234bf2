"""The native chip type against the plain-Python transcription.

Every generated chip is laid out once more as its native snapshot,
`Chip.from_description(chip)`: the module then answers every chip question
from the snapshot's tables, and must give what the transcription gives on
the plain-Python chip: the same items in the same order, every float to
the bit, or the same exception.  For every function of the module the
cases are drawn by hypothesis through the development kit's generators
(hypothesis is their random source), so that a failure is shrunk to a
small chip and circuit, which is printed; the generated cases of
test_generate's differential run on their snapshots as well.
"""

import collections

import pytest
from hypothesis import HealthCheck, assume, given, note, settings
from hypothesis import strategies as st
from layout_devkit import chips, reference
from layout_devkit.chips import circuits_and_chips
from layout_devkit.compare import outcome

from velmora.qcompiler.mapping import layout
from velmora.qcompiler.mapping.chip import Chip


def chip_source(chip):
    """Python text that builds `chip` again."""
    nodes, couplers, scores, readout, single = chip._init_args
    return (f"PyChip({nodes!r}, {couplers!r}, scores={scores!r}, readout={readout!r}, "
            f"single={single!r})")


def degrees(interactions):
    degree = collections.Counter()
    for key, count in interactions.items():
        for q in key:
            degree[q] += count
    return degree


def region(rng, chip, n):
    """A region of up to n qubits of `chip`: grown by the transcription from
    a drawn qubit in a drawn mode, or n qubits drawn at random."""
    nodes = chip.ag.nodes()
    if rng.random() < 0.7:
        return reference._grow_connected_subgraph(chip, rng.choice(nodes), n,
                                                  stretched=rng.random() < 0.5)
    return rng.sample(nodes, min(n, len(nodes)))


def placement(rng, chip, n):
    """Logical qubits 0 .. n-1 (as many as the region holds) placed on a
    region, in a drawn order."""
    sub = region(rng, chip, n)
    return dict(zip(rng.sample(range(n), min(n, len(sub))), sub, strict=False))


def affordable_path_length(chip):
    """The longest path the transcription's exhaustive search finds in
    well under a second on `chip`: it walks some n * degree ** (length - 1)
    paths."""
    n = len(chip.ag.nodes())
    degree = 2 * len(chip.ag.edges()) / n
    length = 1
    while length < 8 and n * degree ** length <= 100_000:
        length += 1
    return length


def searched_path_length(text):
    """At least the length of the path search that laying out `text`
    starts: its number of logical qubits when they could form one chain
    (n - 1 pairs, every qubit in one, none with more than two partners),
    else 0."""
    n, interactions = reference._extract_interactions(text)
    partners = collections.Counter(q for key in interactions for q in key)
    chain = (len(interactions) == n - 1 and max(partners.values(), default=0) <= 2
             and len(partners) == n)
    return n if chain else 0


class _Chip:
    """Stands for the chip among a call's arguments."""

    def __repr__(self):
        return "chip"


CHIP = _Chip()


# The arguments of each function of the module for a generated case
# (circuit, chip, layout seed), with further ones drawn from `rng`:
# (positional arguments with CHIP for the chip, keyword arguments).

def args_generate_layout(rng, text, chip, seed):
    assume(searched_path_length(text) <= affordable_path_length(chip))
    return (text, CHIP), {"seed": seed}


def args_grow_connected_subgraph(rng, text, chip, seed):
    nodes = chip.ag.nodes()
    start = rng.choice(nodes)
    size = rng.randint(-1, len(nodes) + 2)
    return (CHIP, start, size), {"stretched": rng.random() < 0.5}


def args_find_best_path(rng, text, chip, seed):
    # A length below 1 is never reached, so the search walks every simple
    # path of the chip: only affordable on a few qubits.
    shortest = -1 if len(chip.ag.nodes()) <= 6 else 1
    length = rng.randint(shortest, affordable_path_length(chip))
    return (CHIP, length, rng.choice([50, 0, 1, 3, -1, 100])), {}


def args_chain_layout(rng, text, chip, seed):
    n = rng.randint(0, affordable_path_length(chip))
    _, interactions = reference._extract_interactions(chips.chain_qcis(n, rng))
    return (CHIP, interactions, n + rng.choice([0, 0, 0, -1, 1])), {}


def args_eval_layout(rng, text, chip, seed):
    n, interactions = reference._extract_interactions(text)
    return (CHIP, placement(rng, chip, n), interactions), {}


def args_bfs_layout(rng, text, chip, seed):
    n, interactions = reference._extract_interactions(text)
    sub = region(rng, chip, n)
    return (CHIP, sub, interactions, len(sub)), {}


def args_score_subgraph(rng, text, chip, seed):
    n, interactions = reference._extract_interactions(text)
    return (CHIP, region(rng, chip, n), interactions, degrees(interactions)), {}


def args_build_cost_matrix(rng, text, chip, seed):
    n, interactions = reference._extract_interactions(text)
    return (CHIP, interactions, n), {}


def args_sa_cost(rng, text, chip, seed):
    n, interactions = reference._extract_interactions(text)
    lay = placement(rng, chip, n)
    cost_m = reference._build_cost_matrix(chip, interactions, n)
    return (lay, cost_m, CHIP, tuple(sorted(lay))), {}


def args_refine_layout(rng, text, chip, seed):
    n, interactions = reference._extract_interactions(text)
    return (CHIP, placement(rng, chip, n), interactions), {"seed": seed}


ARGUMENTS = {
    "generate_layout": args_generate_layout,
    "_grow_connected_subgraph": args_grow_connected_subgraph,
    "_find_best_path": args_find_best_path,
    "_chain_layout": args_chain_layout,
    "_eval_layout": args_eval_layout,
    "_bfs_layout": args_bfs_layout,
    "_score_subgraph": args_score_subgraph,
    "_build_cost_matrix": args_build_cost_matrix,
    "_sa_cost": args_sa_cost,
    "_refine_layout": args_refine_layout,
}


def on(chip, args):
    return tuple(chip if a is CHIP else a for a in args)


# The examples are the same in every run: the suite runs twice in CI (once
# under AddressSanitizer) and keeps to its time.
@pytest.mark.parametrize("name", ARGUMENTS)
@settings(max_examples=100, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(rng=st.randoms(use_true_random=False))
def test_native_snapshot_agrees_with_transcription(name, rng):
    text, chip, seed = chips.random_layout_case(rng)
    args, kwargs = ARGUMENTS[name](rng, text, chip, seed)
    note("chip = " + chip_source(chip))
    note("{}({})".format(name, ", ".join([repr(a) for a in args] +
                                     ["{}={!r}".format(*item) for item in kwargs.items()])))
    expected = outcome(getattr(reference, name), *on(chip, args), **kwargs)
    native = Chip.from_description(chip)
    assert outcome(getattr(layout, name), *on(native, args), **kwargs) == expected


# The cases of test_generate's differential, on their snapshots: the module
# with the plain-Python chip gives the transcription's result there (with
# the same chip calls), so the snapshot must give that result too.
@pytest.mark.parametrize("case", list(circuits_and_chips(300, 2024)), ids=lambda c: str(c[0]))
def test_generated_cases_agree_on_the_native_snapshot(case):
    _, text, chip, seed = case
    expected = outcome(layout.generate_layout, text, chip, seed=seed)
    assert outcome(layout.generate_layout, text, Chip.from_description(chip), seed=seed) == expected
