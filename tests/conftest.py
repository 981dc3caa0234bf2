import pytest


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
