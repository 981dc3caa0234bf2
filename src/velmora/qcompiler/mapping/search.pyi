"""Quality-first layout search: layouts judged by what routing makes of them."""

from collections.abc import Hashable
from typing import Any, Protocol

from velmora.qcompiler.mapping.layout import ChipDescription

Layout = dict[int, Any]

DEFAULT_EFFORT: float
MAX_EFFORT: float

class CancelEvent(Protocol):
    """What `cancel` takes: a threading.Event, or anything with is_set()."""

    def is_set(self) -> bool: ...

def search_layout(
    qcis: str,
    chip: ChipDescription,
    seed: Hashable = 0,
    *,
    effort: float = ...,
    threads: int | None = None,
    cancel: CancelEvent | None = None,
) -> Layout | None: ...
