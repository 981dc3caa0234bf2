"""The benchmark's circuits, generated deterministically.

Every circuit is built from a fixed seed with the circuit builders of the
development kit (layout_devkit.chips), so two runs, and two machines, lay
out exactly the same text.  The one-million-line circuit for the reader is generated
here: a realistic gate mix (CZ and SWAP between random qubits, single-qubit
gates, RZ with an angle, a final measurement).
"""

import random

from layout_devkit import chips

# Seeds of the circuit generators; changing one changes the workload.
_SEED_BASE = 20260101


def _rng(tag):
    # One generator per circuit, keyed by a stable tag, so adding or
    # reordering workloads never changes the others' text.
    return random.Random(f"{_SEED_BASE}:{tag}")


def pair_circuit():
    """Two logical qubits: the single-coupler short cut."""
    return "X2P Q0\nCZ Q0 Q1\nY2M Q1\nCZ Q1 Q0\nM Q0 Q1\n"


def chain_circuit(n):
    """A path through n qubits, randomly labelled, 1-3 gates per link."""
    return chips.chain_qcis(n, _rng(f"chain{n}"))


def ring_circuit(n):
    """A ring of n qubits: maximum degree 2 but no chain."""
    return chips.ring_qcis(n)


def sparse_circuit(n):
    """3n gates on a random tree plus about n/4 extra pairs."""
    return chips.sparse_qcis(_rng(f"sparse{n}"), n, 3 * n)


def dense_circuit(n, gates):
    """`gates` CZ/SWAP gates on uniformly random pairs."""
    return chips.dense_qcis(_rng(f"dense{n}"), n, gates)


# generate_layout workloads: (name, circuit builder, slow-reference flag).
# The flag marks reference runs that --quick skips.
def layout_workloads():
    return [
        ("pair", pair_circuit, False),
        ("chain_4", lambda: chain_circuit(4), False),
        ("chain_8", lambda: chain_circuit(8), False),
        ("chain_12", lambda: chain_circuit(12), True),
        ("chain_13", lambda: chain_circuit(13), False),
        ("ring_16", lambda: ring_circuit(16), False),
        ("sparse_20", lambda: sparse_circuit(20), False),
        ("sparse_40", lambda: sparse_circuit(40), True),
        ("sparse_60", lambda: sparse_circuit(60), True),
        ("dense_30", lambda: dense_circuit(30, 400), True),
    ]


def million_line_circuit(lines=1_000_000, qubits=60):
    """A long circuit with the gate mix of real compiled programs."""
    rng = _rng("reader")
    singles = ["X2P", "X2M", "Y2P", "Y2M", "XY2P", "XY2M"]
    out = []
    append = out.append
    randrange = rng.randrange
    rand = rng.random
    for _ in range(lines - 1):
        roll = rand()
        if roll < 0.35:
            a = randrange(qubits)
            b = (a + 1 + randrange(qubits - 1)) % qubits
            append(f"{'CZ' if roll < 0.33 else 'SWAP'} Q{a} Q{b}")
        elif roll < 0.55:
            append(f"RZ Q{randrange(qubits)} {rng.uniform(-3.14159, 3.14159):.6f}")
        elif roll < 0.98:
            append(f"{singles[randrange(6)]} Q{randrange(qubits)}")
        else:
            # Gates the reader does not count (still parsed line by line).
            append(f"B Q{randrange(qubits)} Q{randrange(qubits)}")
    append("M " + " ".join(f"Q{q}" for q in range(qubits)))
    return "\n".join(out) + "\n"


def batch_circuits(count=200):
    """A mixed batch: chains, rings, sparse and dense circuits of 4-30 qubits."""
    rng = _rng("batch")
    out = []
    for i in range(count):
        kind = i % 5
        if kind == 0:
            text = chips.chain_qcis(rng.randint(4, 12), rng)
        elif kind == 1:
            text = chips.ring_qcis(rng.randint(5, 20))
        elif kind in (2, 3):
            n = rng.randint(6, 30)
            text = chips.sparse_qcis(rng, n, rng.randint(n, 3 * n))
        else:
            n = rng.randint(6, 20)
            text = chips.dense_qcis(rng, n, rng.randint(4 * n, 8 * n))
        out.append(text)
    return out


def small_circuits():
    """Cheap circuits that cover every stage, for the memory loop."""
    rng = _rng("small")
    return [
        pair_circuit(),
        chips.chain_qcis(5, rng),                  # perfect chain
        chips.ring_qcis(6),                        # BFS assignment + refinement
        chips.sparse_qcis(rng, 8, 16),             # stretched growth + refinement
        chips.dense_qcis(rng, 7, 40),              # dense: quality-first only
    ]
