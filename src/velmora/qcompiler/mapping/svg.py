"""A picture of a layout: the chip's qubits and couplers, the placed logical
qubits labelled, and the circuit's interacting pairs, coupled ones drawn on
their coupler and uncoupled ones as dashed lines between their qubits."""

from collections import deque
from xml.sax.saxutils import escape

SPACING = 60.0
MARGIN = 40.0
RADIUS = 14.0


def positions(chip, document):
    """Drawing coordinates per qubit: the chip document's "x"/"y" fields when
    every qubit has them, else rows by breadth-first distance from the first
    qubit (one row per component after that)."""
    nodes = list(chip.ag.nodes())
    given = {}
    for entry in (document or {}).get("qubits", []):
        if isinstance(entry, dict) and "x" in entry and "y" in entry:
            given[entry["id"]] = (float(entry["x"]), float(entry["y"]))
    if nodes and all(q in given for q in nodes):
        return given
    placed = {}
    row = 0
    for start in nodes:
        if start in placed:
            continue
        depth = {start: 0}
        order = []
        queue = deque([start])
        while queue:
            q = queue.popleft()
            order.append(q)
            for nb in chip.ag.neighbors(q):
                if nb not in depth:
                    depth[nb] = depth[q] + 1
                    queue.append(nb)
        columns = {}
        for q in order:
            d = depth[q]
            placed[q] = (float(columns.get(d, 0)), float(row + d))
            columns[d] = columns.get(d, 0) + 1
        row += max(depth.values()) + 2
    return placed


def draw(chip, document, placement, pairs):
    """The SVG text.  `pairs` are the placed interacting pairs as the
    command-line tool describes them (physical ends and whether coupled)."""
    pos = positions(chip, document)
    xs = [x for x, _ in pos.values()] or [0.0]
    ys = [y for _, y in pos.values()] or [0.0]
    x0, y0 = min(xs), min(ys)

    def at(q):
        x, y = pos[q]
        return MARGIN + (x - x0) * SPACING, MARGIN + (y - y0) * SPACING

    width = 2 * MARGIN + (max(xs) - x0) * SPACING
    height = 2 * MARGIN + (max(ys) - y0) * SPACING + 30
    logical_of = {p: q for q, p in placement.items()}
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width:.0f}" '
           f'height="{height:.0f}" viewBox="0 0 {width:.0f} {height:.0f}" '
           'font-family="sans-serif" font-size="11">',
           '<g class="couplers" stroke="#c8c8c8" stroke-width="2">']
    for a, b in chip.ag.edges():
        (xa, ya), (xb, yb) = at(a), at(b)
        out.append(f'<line x1="{xa:.1f}" y1="{ya:.1f}" x2="{xb:.1f}" y2="{yb:.1f}"/>')
    out.append('</g>')
    out.append('<g class="pairs" stroke-width="4" stroke-linecap="round">')
    for p in pairs:
        pa, pb = p["physical"]
        (xa, ya), (xb, yb) = at(pa), at(pb)
        style = ('stroke="#2a7de1"' if p["coupled"]
                 else 'stroke="#e14b2a" stroke-dasharray="6,5"')
        out.append(f'<line class="{"coupled" if p["coupled"] else "uncoupled"}" '
                   f'x1="{xa:.1f}" y1="{ya:.1f}" x2="{xb:.1f}" y2="{yb:.1f}" {style}/>')
    out.append('</g>')
    out.append('<g class="qubits">')
    for q in chip.ag.nodes():
        x, y = at(q)
        used = q in logical_of
        fill = "#ffd866" if used else "#ffffff"
        out.append(f'<g class="qubit" data-physical="{escape(str(q))}">'
                   f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{RADIUS}" fill="{fill}" '
                   'stroke="#555"/>')
        label = f"L{logical_of[q]}" if used else str(q)
        weight = ' font-weight="bold"' if used else ' fill="#888"'
        out.append(f'<text x="{x:.1f}" y="{y + 4:.1f}" text-anchor="middle"{weight}>'
                   f'{escape(label)}</text></g>')
    out.append('</g>')
    out.append(f'<text x="{MARGIN}" y="{height - 12:.0f}">Lq: logical qubit q; '
               'blue: interacting pair on a coupler; red dashed: pair not coupled</text>')
    out.append('</svg>')
    return "\n".join(out) + "\n"
