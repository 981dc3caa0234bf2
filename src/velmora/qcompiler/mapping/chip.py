"""Chip descriptions for the layout stage.

`Chip` is the native chip description type (see its documentation for the
constructors and the JSON format); the layout module answers every chip
question of an exact `Chip` from its native tables.  `bundled(name)` loads
one of the chips shipped with the package (`bundled_json(name)` gives its
document), `bundled_names()` lists them.
"""

from __future__ import annotations

from importlib import resources
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from importlib.abc import Traversable

from velmora.qcompiler.mapping._chip import Chip

__all__ = ["Chip", "bundled", "bundled_json", "bundled_names"]

_PACKAGE = "velmora.qcompiler.mapping"


def _chips_dir() -> Traversable:
    return resources.files(_PACKAGE) / "chips"


def bundled_names() -> list[str]:
    """The names of the bundled chips, sorted (e.g. "lattice_66")."""
    return sorted(entry.name[:-len(".json")] for entry in _chips_dir().iterdir()
                  if entry.name.endswith(".json"))


def bundled_json(name: str) -> str:
    """The JSON document of the bundled chip `name` (one of bundled_names())."""
    if name not in bundled_names():
        raise ValueError(f"no bundled chip {name!r} (bundled: {', '.join(bundled_names())})")
    return (_chips_dir() / (name + ".json")).read_text(encoding="utf-8")


def bundled(name: str) -> Chip:
    """The bundled chip `name` (one of bundled_names())."""
    return Chip.from_json(bundled_json(name))
