"""The generated circuits of the end-to-end benchmark (bench/pipeline.py).

Circuits from Qiskit's circuit library, 5 to 120 qubits, each built from a
fixed seed so that every run benches the same circuits: QFT, quantum volume,
n-local ansatze with linear, circular, pairwise and full entanglement, QAOA
on random 3-regular graphs, phase estimation, Grover, adders and multipliers,
Trotter steps of lattice Hamiltonians, star-shaped oracles (Deutsch-Jozsa,
Bernstein-Vazirani) and random circuits.  Every circuit ends by measuring
every qubit, since the benchmark's ESP counts the readouts; parameters are
bound to seeded random angles.

    python bench/pipeline_corpus.py     # lists the circuits: name, qubits, two-qubit gates
"""

import math
import random
import zlib


def _bound(circuit, seed):
    """The circuit with every parameter bound to a seeded random angle."""
    rnd = random.Random(seed)
    if circuit.parameters:
        circuit = circuit.assign_parameters(
            [rnd.uniform(-math.pi, math.pi) for _ in circuit.parameters]
        )
    return circuit


def _measured(circuit, name):
    from qiskit import QuantumCircuit

    out = QuantumCircuit(circuit.num_qubits, name=name)
    out.compose(circuit, inplace=True)
    out.measure_all()
    return out


def _regular3(n, rnd):
    """The edges of a random 3-regular simple graph on n (even) vertices:
    the pairing model, redrawn until the pairing has no loop or double edge."""
    while True:
        stubs = [v for v in range(n) for _ in range(3)]
        rnd.shuffle(stubs)
        edges = {tuple(sorted(stubs[i : i + 2])) for i in range(0, len(stubs), 2)}
        if len(edges) == len(stubs) // 2 and all(a != b for a, b in edges):
            return sorted(edges)


def qft(n):
    from qiskit import QuantumCircuit
    from qiskit.circuit.library import QFTGate

    circuit = QuantumCircuit(n)
    circuit.h(range(n))
    circuit.append(QFTGate(n), range(n))
    return circuit


def quantum_volume(n, depth, seed):
    from qiskit.circuit.library import quantum_volume

    return quantum_volume(n, depth, seed=seed)


def n_local(n, entanglement, reps):
    from qiskit.circuit.library import n_local

    return n_local(n, ["ry", "rz"], "cx", entanglement=entanglement, reps=reps)


def qaoa(n, reps, seed):
    from qiskit.circuit.library import qaoa_ansatz
    from qiskit.quantum_info import SparsePauliOp

    edges = _regular3(n, random.Random(seed))
    cost = SparsePauliOp.from_sparse_list([("ZZ", list(edge), 1.0) for edge in edges], num_qubits=n)
    return qaoa_ansatz(cost, reps=reps)


def phase_estimation(n):
    """n - 1 counting qubits estimating the angle of a phase gate on the last
    qubit: controlled powers as controlled phases (the library's builder
    repeats the unitary 2**k times), then the inverse QFT."""
    from qiskit import QuantumCircuit
    from qiskit.circuit.library import QFTGate

    counting = n - 1
    circuit = QuantumCircuit(n)
    circuit.x(n - 1)
    circuit.h(range(counting))
    for k in range(counting):
        circuit.cp(2 * math.pi / 3 * 2**k, k, n - 1)
    circuit.append(QFTGate(counting).inverse(), range(counting))
    return circuit


def grover(n, iterations):
    """Grover search for the all-ones string: a multi-controlled Z oracle."""
    from qiskit import QuantumCircuit
    from qiskit.circuit.library import grover_operator

    oracle = QuantumCircuit(n)
    oracle.h(n - 1)
    oracle.mcx(list(range(n - 1)), n - 1)
    oracle.h(n - 1)
    step = grover_operator(oracle)
    circuit = QuantumCircuit(n)
    circuit.h(range(n))
    for _ in range(iterations):
        circuit.compose(step, inplace=True)
    return circuit


def arithmetic(kind, k):
    from qiskit import QuantumCircuit
    from qiskit.synthesis import (
        adder_qft_d00,
        adder_ripple_c04,
        multiplier_cumulative_h18,
        multiplier_qft_r17,
    )

    make = {
        "adder_ripple": lambda: adder_ripple_c04(k, kind="full"),
        "adder_qft": lambda: adder_qft_d00(k, kind="half"),
        "multiplier_cumulative": lambda: multiplier_cumulative_h18(k),
        "multiplier_qft": lambda: multiplier_qft_r17(k),
    }[kind]
    body = make()
    circuit = QuantumCircuit(body.num_qubits)
    circuit.h(range(2 * k))  # superpositions of the operands
    circuit.compose(body, inplace=True)
    return circuit


def _lattice_edges(lattice, n):
    if lattice == "line":
        return [(i, i + 1) for i in range(n - 1)]
    side = math.isqrt(n)
    assert side * side == n, "a square lattice needs a square number of sites"
    return [(r * side + c, r * side + c + 1) for r in range(side) for c in range(side - 1)] + [
        (r * side + c, (r + 1) * side + c) for r in range(side - 1) for c in range(side)
    ]


def trotter(model, lattice, n, steps):
    """`steps` first-order Trotter steps of a Heisenberg (XX + YY + ZZ) or
    transverse-field Ising (ZZ + X) Hamiltonian on a line or a square lattice."""
    from qiskit import QuantumCircuit
    from qiskit.circuit.library import PauliEvolutionGate
    from qiskit.quantum_info import SparsePauliOp
    from qiskit.synthesis import LieTrotter

    edges = _lattice_edges(lattice, n)
    terms = [
        (p, list(e), 1.0)
        for e in edges
        for p in (("XX", "YY", "ZZ") if model == "heisenberg" else ("ZZ",))
    ]
    if model == "ising":
        terms += [("X", [q], 0.7) for q in range(n)]
    hamiltonian = SparsePauliOp.from_sparse_list(terms, num_qubits=n)
    circuit = QuantumCircuit(n)
    circuit.x(range(0, n, 2))
    circuit.append(
        PauliEvolutionGate(hamiltonian, time=0.1 * steps, synthesis=LieTrotter(reps=steps)),
        range(n),
    )
    return circuit


def star(kind, n, seed):
    """A star-shaped oracle: every other qubit talks to the last one.
    Deutsch-Jozsa with a balanced parity oracle, or Bernstein-Vazirani with
    a seeded random secret."""
    from qiskit import QuantumCircuit

    rnd = random.Random(seed)
    inputs = list(range(n - 1))
    secret = inputs if kind == "dj" else [q for q in inputs if rnd.random() < 0.5] or [0]
    circuit = QuantumCircuit(n)
    circuit.x(n - 1)
    circuit.h(range(n))
    for q in secret:
        circuit.cx(q, n - 1)
    circuit.h(inputs)
    return circuit


def random_circuit(n, depth, seed):
    from qiskit.circuit.random import random_circuit

    return random_circuit(n, depth, max_operands=2, seed=seed)


# name -> (builder, arguments); seeds are fixed per circuit.
SPECS = {
    **{f"qft_{n}": (qft, (n,)) for n in (8, 16, 24, 32, 48)},
    **{f"qv_{n}": (quantum_volume, (n, n, 100 + n)) for n in (8, 16, 24, 32)},
    "qv_64_d8": (quantum_volume, (64, 8, 164)),
    **{
        f"nlocal_{ent}_{n}": (n_local, (n, ent, reps))
        for ent, n, reps in (
            ("linear", 20, 2),
            ("linear", 80, 2),
            ("circular", 30, 2),
            ("circular", 60, 2),
            ("pairwise", 40, 2),
            ("pairwise", 100, 1),
            ("full", 12, 2),
            ("full", 24, 1),
        )
    },
    **{f"qaoa_3reg_{n}": (qaoa, (n, 2, 300 + n)) for n in (10, 20, 40, 80, 120)},
    **{f"qpe_{n}": (phase_estimation, (n,)) for n in (10, 20, 40)},
    **{f"grover_{n}": (grover, (n, 2)) for n in (5, 8, 11)},
    **{
        f"{kind}_{k}": (arithmetic, (kind, k))
        for kind, k in (
            ("adder_ripple", 8),
            ("adder_ripple", 24),
            ("adder_qft", 8),
            ("adder_qft", 20),
            ("multiplier_cumulative", 3),
            ("multiplier_cumulative", 5),
            ("multiplier_qft", 4),
            ("multiplier_qft", 6),
        )
    },
    **{
        f"trotter_{model}_{lattice}_{n}": (trotter, (model, lattice, n, steps))
        for model, lattice, n, steps in (
            ("heisenberg", "line", 30, 3),
            ("heisenberg", "line", 100, 2),
            ("heisenberg", "square", 25, 2),
            ("ising", "square", 64, 2),
            ("ising", "line", 120, 3),
            ("ising", "square", 16, 4),
        )
    },
    **{
        f"star_{kind}_{n}": (star, (kind, n, 500 + n))
        for kind, n in (("dj", 20), ("dj", 50), ("dj", 100), ("bv", 30), ("bv", 120))
    },
    **{
        f"random_{n}": (random_circuit, (n, depth, 700 + n))
        for n, depth in ((10, 20), (30, 12), (60, 8), (120, 6))
    },
}


def build(name):
    """The generated circuit `name` (a key of SPECS), measured, parameters bound."""
    make, args = SPECS[name]
    return _measured(_bound(make(*args), zlib.crc32(name.encode())), name)


def main():
    from qiskit import transpile

    for name in SPECS:
        circuit = build(name)
        flat = transpile(circuit, basis_gates=["cx", "rz", "sx", "x"], optimization_level=0)
        twoq = sum(1 for inst in flat.data if inst.operation.num_qubits == 2)
        print(f"{name:<32}{circuit.num_qubits:>5}{twoq:>8}")


if __name__ == "__main__":
    main()
