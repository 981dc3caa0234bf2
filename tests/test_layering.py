"""The native tree's layering: each folder of src/native includes only from
itself and the folders above it in the README's map."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
NATIVE = ROOT / "src" / "native"


def map_order():
    """The folders of the README's table, top to bottom."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("## How the code is organised", 1)[1]
    return re.findall(r"^\| `([a-z_]+)/` \|", section, flags=re.MULTILINE)


def test_every_include_runs_up_the_map():
    order = map_order()
    folders = sorted(p.name for p in NATIVE.iterdir() if p.is_dir())
    unmapped = set(folders) - set(order)
    assert not unmapped, f"add {sorted(unmapped)} to the README's map of src/native"
    assert set(order) <= set(folders), "the README's map lists folders src/native lacks"
    rank = {folder: i for i, folder in enumerate(order)}
    upward = []
    for source in sorted(NATIVE.rglob("*.[ch]pp")):
        here = source.relative_to(NATIVE).parts[0]
        text = source.read_text(encoding="utf-8")
        for target in re.findall(r'^#include "([a-z_]+)/', text, flags=re.MULTILINE):
            if rank[target] > rank[here]:
                upward.append(f"{source.relative_to(NATIVE)} includes {target}/")
    assert upward == []
