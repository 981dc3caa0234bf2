import os
import sys

# The fixtures (chips, circuits) and the plain-Python transcription live
# beside the tests.
sys.path.insert(0, os.path.dirname(__file__))


import pytest  # noqa: E402


@pytest.fixture
def rebind():
    """Rebinds attributes of the layout module for one test; the originals
    come back afterwards."""
    from velmora.qcompiler.mapping import layout

    saved = {}

    def set_(name, value):
        saved.setdefault(name, getattr(layout, name))
        setattr(layout, name, value)

    yield set_
    for name, value in saved.items():
        setattr(layout, name, value)
