"""What the velmora layout stage costs inside Qiskit's transpile, next to
Qiskit's own layout stages, measured in the same run (needs the [qiskit] extra).

    .venv/bin/python bench/qiskit_layout.py [--repeats N]

Devices: a 27-qubit heavy-hex (the Falcon coupling graph) and the bundled
127-qubit heavy-hex, each a seeded GenericBackendV2 (so it carries error
rates).  Circuits: seeded random circuits of one- and two-qubit gates, and
a quantum Fourier transform (every pair interacts).  For
each layout method, the preset pass manager at optimization level 2 (the
transpile default) is built once; the figures are medians of N runs:

    transpile   the whole pass manager on the circuit
    layout      the layout stage alone, on the output of the init stage
    2q gates    two-qubit gates in the result (a quality figure: routing's
                swaps are in it)

"default" is Qiskit's default layout stage (VF2Layout, then SabreLayout).
The velmora stage builds its chip from the target once per pass manager, on
the first circuit; "chip" is that one-off cost, measured on its own.
"""

import argparse
import statistics
import time

from qiskit.circuit.random import random_circuit
from qiskit.providers.fake_provider import GenericBackendV2
from qiskit.synthesis import synth_qft_full
from qiskit.transpiler import CouplingMap, generate_preset_pass_manager

from velmora.qcompiler.mapping.chip import bundled
from velmora.qcompiler.mapping.qiskit_bridge import chip_from_target

# The 27-qubit heavy-hex coupling graph of IBM's Falcon processors.
FALCON_27 = [(0, 1), (1, 2), (1, 4), (2, 3), (3, 5), (4, 7), (5, 8), (6, 7), (7, 10), (8, 9),
             (8, 11), (10, 12), (11, 14), (12, 13), (12, 15), (13, 14), (14, 16), (15, 18),
             (16, 19), (17, 18), (18, 21), (19, 20), (19, 22), (21, 23), (22, 25), (23, 24),
             (24, 25), (25, 26)]

METHODS = ("default", "sabre", "velmora")


def backend_on(edges, num_qubits):
    both_ways = CouplingMap([e for a, b in edges for e in ((a, b), (b, a))])
    return GenericBackendV2(num_qubits, basis_gates=["cz", "rz", "sx", "x", "id"],
                            coupling_map=both_ways, seed=2026)


def median_time(run, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def two_qubit_gates(circuit):
    return sum(1 for inst in circuit.data if inst.operation.num_qubits == 2)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args(argv)

    devices = {
        "falcon_27": (backend_on(FALCON_27, 27), (10, 20)),
        "heavy_hex_127": (backend_on(bundled("heavy_hex_127").ag.edges(), 127), (20, 60, 100)),
    }
    qft_size = 12
    print(f"medians of {args.repeats} runs; times in ms\n")
    print(f"{'device':<14} {'circuit':<12} {'method':<8} {'transpile':>10} {'layout':>9} "
          f"{'2q gates':>9}")
    for device_name, (backend, sizes) in devices.items():
        chip_time, _ = median_time(lambda b=backend: chip_from_target(b), args.repeats)
        circuits = {f"random_{n}": random_circuit(n, 12, max_operands=2, measure=True, seed=n)
                    for n in sizes}
        circuits[f"qft_{qft_size}"] = synth_qft_full(qft_size)
        for label, circuit in circuits.items():
            for method in METHODS:
                pm = generate_preset_pass_manager(
                    2, backend=backend, layout_method=None if method == "default" else method,
                    seed_transpiler=11)
                pm.run(circuit)  # warm-up; velmora builds its chip here
                whole, out = median_time(lambda pm=pm, c=circuit: pm.run(c), args.repeats)
                staged = pm.init.run(circuit)
                stage, _ = median_time(lambda pm=pm, s=staged: pm.layout.run(s), args.repeats)
                print(f"{device_name:<14} {label:<12} {method:<8} {whole * 1e3:>10.1f} "
                      f"{stage * 1e3:>9.1f} {two_qubit_gates(out):>9}")
        print(f"{device_name:<14} {'':<12} {'chip':<8} {'':>10} {chip_time * 1e3:>9.1f}")
        print()


if __name__ == "__main__":
    main()
