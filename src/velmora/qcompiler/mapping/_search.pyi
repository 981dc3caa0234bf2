"""The native layout search (use velmora.qcompiler.mapping.search)."""

from typing import Any

from velmora.qcompiler.mapping._chip import Chip

MAX_EFFORT: float

def search(
    chip: Chip,
    qcis: str,
    qubits: int,
    exact: dict[int, Any] | None,
    seed: int,
    effort: float,
    threads: int,
    ahead: object | None = None,
    cancel: object | None = None,
) -> tuple[dict[int, Any] | None, float, int, str]: ...
def read_ahead(qcis: str, threads: int) -> object: ...
def estimate(chip: Chip, qcis: str, qubits: int, layout: dict[int, Any]) -> tuple[float, int]: ...
def read_circuit(qcis: str, qubits: int) -> tuple[list[tuple[int, int, float]], list[int]]: ...
