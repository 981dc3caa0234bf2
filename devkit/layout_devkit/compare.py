"""The one way the tests compare two implementations' answers to the same
call: its outcome, the result or the exception it raised, in a form that
compares equal exactly when the two did the same.

`normalise(value)` keeps what an exact answer must match: container types
(a Counter is no plain dict), dict insertion and set iteration order, and
float bits (NaN included).  `raised(exc)` is an exception's type and
arguments, normalised.  `outcome(fn, *args, **kwargs)` is ("value",
normalise(result)) or raised(exc); `attempt` keeps the plain result or
exception, for a test that looks into it, and `settled` makes it an outcome.
"""

import struct


def normalise(value):
    """A comparable form of a result (see the module's docstring)."""
    if isinstance(value, dict):
        return (type(value).__name__, [(normalise(k), normalise(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple, set, frozenset)):
        return (type(value).__name__, [normalise(v) for v in value])
    if isinstance(value, float):
        # repr tells every float from every other but one NaN from another:
        # those are told apart by their bits (sign and payload).
        if value != value:
            return ("float", "nan:" + struct.pack(">d", value).hex())
        return ("float", repr(value))
    return (type(value).__name__, value)


def raised(exc):
    """An exception as an outcome: its type and its normalised arguments."""
    return ("raised", type(exc), normalise(exc.args))


def attempt(fn, *args, **kwargs):
    """(fn's result, None), or (None, the exception it raised)."""
    try:
        return fn(*args, **kwargs), None
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome
        return None, exc


def settled(attempted):
    """The comparable form of an attempt: ("value", normalise(result)) or
    raised(exception)."""
    result, exc = attempted
    return raised(exc) if exc is not None else ("value", normalise(result))


def outcome(fn, *args, **kwargs):
    """What fn(*args, **kwargs) did, as a comparable value."""
    return settled(attempt(fn, *args, **kwargs))
