"""Quality-first layout search: layouts judged by what routing makes of them."""

from collections.abc import Hashable
from typing import Any

from velmora.qcompiler.mapping.layout import ChipDescription

Layout = dict[int, Any]

DEFAULT_EFFORT: float

def search_layout(
    qcis: str,
    chip: ChipDescription,
    seed: Hashable = 0,
    *,
    effort: float = ...,
    threads: int | None = None,
) -> Layout | None: ...
