"""Chip descriptions for the layout stage.

`Chip` is the native chip description type (see its documentation for the
constructors and the JSON format); the layout module answers every chip
question of an exact `Chip` from its native tables.  `bundled(name)` loads
one of the chips shipped with the package, `bundled_names()` lists them.
"""

from importlib import resources

from velmora.qcompiler.mapping._chip import Chip

__all__ = ["Chip", "bundled", "bundled_names"]

_PACKAGE = "velmora.qcompiler.mapping"


def _chips_dir():
    return resources.files(_PACKAGE) / "chips"


def bundled_names():
    """The names of the bundled chips, sorted (e.g. "lattice_66")."""
    return sorted(entry.name[:-len(".json")] for entry in _chips_dir().iterdir()
                  if entry.name.endswith(".json"))


def bundled(name):
    """The bundled chip `name` (one of bundled_names())."""
    if name not in bundled_names():
        raise ValueError("no bundled chip %r (bundled: %s)" % (name, ", ".join(bundled_names())))
    return Chip.from_json((_chips_dir() / (name + ".json")).read_text(encoding="utf-8"))
