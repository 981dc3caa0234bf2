"""A picture of a layout: the chip's qubits and couplers, the placed logical
qubits labelled, and the circuit's interacting pairs, coupled ones drawn on
their coupler and uncoupled ones as dashed curves between their qubits that
pass beside the other qubits and cross couplers without running along them."""

from __future__ import annotations

import heapq
import math
from collections import deque
from collections.abc import Iterator, Mapping, Sequence
from itertools import chain, pairwise
from typing import Any
from xml.sax.saxutils import escape

from velmora.qcompiler.mapping.chip import Chip

Point = tuple[float, float]

SPACING = 60.0
MARGIN = 40.0
RADIUS = 14.0
FONT_SIZE = 11
# The legend: its items, joined into as few lines as the picture's width
# holds, under the chip; the picture is widened (the chip centred) where one
# item is wider than the chip.  A text's width is known only once rendered:
# it is reckoned at GLYPH_WIDTH a character, a little above the average
# glyph of a wide sans-serif font (DejaVu Sans: 0.6 em over these items).
LEGEND_ITEMS = ("Lq: logical qubit q", "blue: interacting pair on a coupler",
                "red dashed: pair not coupled")
LEGEND_SEPARATOR = "; "
GLYPH_WIDTH = 0.65 * FONT_SIZE
LEGEND_PAD = 10.0
LEGEND_LINE = 15.0
# The first line's baseline below the chip's area, and the room left under
# the last one.
LEGEND_TOP = 18.0
LEGEND_BOTTOM = 12.0
# An uncoupled pair's curve keeps this far from the rim of every qubit but
# its ends, and may come this close to a coupler only when crossing it at
# an angle of at least MIN_CROSSING.
CLEARANCE = 4.0
NEAR_COUPLER = 4.0
MIN_CROSSING = math.radians(25)
# Sideways bends tried for a pair's arc, as fractions of the distance
# between its ends; when none is clear the curve is routed round the qubits
# on a raster of ROUTE_CELL pixels.
BENDS = (0.2, -0.2, 0.35, -0.35, 0.5, -0.5, 0.75, -0.75, 1.0, -1.0)
ARC_PIECES = 48
ROUTE_CELL = 5.0


def positions(chip: Chip, document: Mapping[str, Any] | None) -> dict[int, Point]:
    """Drawing coordinates per qubit: the chip document's "x"/"y" fields when
    every qubit has them, else rows by breadth-first distance from the first
    qubit (one row per component after that)."""
    nodes = list(chip.ag.nodes())
    given = {}
    for entry in (document or {}).get("qubits", []):
        if isinstance(entry, dict) and "x" in entry and "y" in entry:
            given[entry["id"]] = (_coordinate(entry, "x"), _coordinate(entry, "y"))
    if nodes and all(q in given for q in nodes):
        return given
    placed: dict[int, Point] = {}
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
        columns: dict[int, int] = {}
        for q in order:
            d = depth[q]
            placed[q] = (float(columns.get(d, 0)), float(row + d))
            columns[d] = columns.get(d, 0) + 1
        row += max(depth.values()) + 2
    return placed


def _coordinate(entry: Mapping[str, Any], axis: str) -> float:
    """A qubit's drawing coordinate: a finite number, or ValueError."""
    value = entry[axis]
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ValueError(f"qubit {entry['id']!r} has {axis} {value!r}, not a finite number")
    return float(value)


def _segment_distance(p: Point, a: Point, b: Point) -> float:
    """Distance from p to the segment ab."""
    dx, dy = b[0] - a[0], b[1] - a[1]
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy)
                                              / length2))
    return math.hypot(p[0] - a[0] - t * dx, p[1] - a[1] - t * dy)


def _segments_distance(a: Point, b: Point, c: Point, d: Point) -> float:
    def side(p: Point, q: Point, r: Point) -> float:
        return (q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0])

    if side(a, b, c) * side(a, b, d) < 0 and side(c, d, a) * side(c, d, b) < 0:
        return 0.0
    return min(_segment_distance(a, c, d), _segment_distance(b, c, d),
               _segment_distance(c, a, b), _segment_distance(d, a, b))


# The drawing's work, in checks of a straight piece against its surroundings
# and steps of a route's search, for all uncoupled pairs together: what a
# few seconds afford.  Pairs beyond it are drawn as plain arcs, unchecked (a
# picture with that many crossing pairs shows their number, not their way);
# one route may take at most ROUTE_STEPS of it.
DRAWING_WORK = 250_000
ROUTE_STEPS = 20_000
# The coarse grid that finds what a piece comes near has squares of SPACING.
# A coupler longer than LONG_COUPLER squares (coordinates that put a few
# qubits far from the rest) is kept out of it and checked against every
# piece, so that the grid's size grows with the chip, not the picture.
LONG_COUPLER = 64
# A segment's squares are found stretch by stretch, each this many squares
# long at most (a longer one's box would hold squares far from it).
STRETCH_SQUARES = 4


class Scene:
    """The qubits and couplers in pixels: what an uncoupled pair's curve
    must keep clear of."""

    def __init__(self, centres: Mapping[int, Point], couplers: Sequence[tuple[int, int]],
                 width: float, height: float) -> None:
        self.centres = centres
        self.couplers = [(centres[a], centres[b]) for a, b in couplers]
        self.width, self.height = width, height
        self.work_left = DRAWING_WORK
        # Qubits and couplers by the squares of a coarse grid they come near
        # (as near as a raster cell's centre may be and still matter), so
        # that a piece or cell is checked against its neighbourhood only.
        self._near_qubits: dict[tuple[int, int], list[Point]] = {}
        self._near_couplers: dict[tuple[int, int], list[tuple[Point, Point]]] = {}
        self._long_couplers: list[tuple[Point, Point]] = []
        for centre in centres.values():
            for square in self._squares(centre, centre, RADIUS + CLEARANCE + ROUTE_CELL):
                self._near_qubits.setdefault(square, []).append(centre)
        for c, d in self.couplers:
            if math.dist(c, d) > LONG_COUPLER * SPACING:
                self._long_couplers.append((c, d))
                continue
            for square in self._squares(c, d, NEAR_COUPLER + ROUTE_CELL):
                self._near_couplers.setdefault(square, []).append((c, d))
        # Per raster cell met by a route: the qubits too close to it, and
        # whether a coupler is near (worked out when first met).
        self._cells: dict[tuple[int, int], tuple[tuple[Point, ...], bool]] = {}

    @staticmethod
    def _squares(a: Point, b: Point, reach: float) -> set[tuple[int, int]]:
        """The coarse grid's squares that the box round each stretch of the
        segment ab, widened by `reach`, overlaps: one box for a short
        segment, and boxes along a long one, whose number grows with its
        length, not its area."""
        stretches = max(1, math.ceil(math.dist(a, b) / (STRETCH_SQUARES * SPACING)))
        found = set()
        for k in range(stretches):
            p = _between(a, b, k / stretches)
            q = _between(a, b, (k + 1) / stretches)
            for i in range(math.floor((min(p[0], q[0]) - reach) / SPACING),
                           math.floor((max(p[0], q[0]) + reach) / SPACING) + 1):
                for j in range(math.floor((min(p[1], q[1]) - reach) / SPACING),
                               math.floor((max(p[1], q[1]) + reach) / SPACING) + 1):
                    found.add((i, j))
        return found

    def piece_is_clear(self, a: Point, b: Point, ends: tuple[Point, Point]) -> bool:
        """Whether the straight piece ab of a curve between the qubits at
        `ends` neither covers another qubit nor runs along a coupler.  The
        stretch under the end qubits themselves is not drawn over anything."""
        self.work_left -= 1
        if all(min(math.dist(p, e) for e in ends) <= RADIUS for p in (a, b)):
            return True
        if not all(0 <= p[0] <= self.width and 0 <= p[1] <= self.height for p in (a, b)):
            return False
        squares = self._squares(a, b, 0.0)
        # A long piece, or many long couplers, cost as many checks.
        self.work_left -= (len(squares) + len(self._long_couplers)) // 8
        qubits = {q for square in squares for q in self._near_qubits.get(square, ())}
        for centre in qubits:
            if centre not in ends and _segment_distance(centre, a, b) < RADIUS + CLEARANCE:
                return False
        ux, uy = b[0] - a[0], b[1] - a[1]
        couplers = {k for square in squares for k in self._near_couplers.get(square, ())}
        for c, d in chain(couplers, self._long_couplers):
            if _segments_distance(a, b, c, d) >= NEAR_COUPLER:
                continue
            vx, vy = d[0] - c[0], d[1] - c[1]
            norms = math.hypot(ux, uy) * math.hypot(vx, vy)
            if norms == 0 or abs(ux * vy - uy * vx) / norms < math.sin(MIN_CROSSING):
                return False
        return True

    def polyline_is_clear(self, points: Sequence[Point], ends: tuple[Point, Point]) -> bool:
        return all(self.piece_is_clear(a, b, ends) for a, b in pairwise(points))

    def curve(self, a: Point, b: Point) -> str:
        """SVG path data from a to b: the first clear arc of BENDS, else a
        route round the qubits; the first arc, unchecked, once the drawing's
        work is spent."""
        ends = (a, b)
        mx, my = (a[0] + b[0]) / 2, (a[1] + b[1]) / 2
        nx, ny = a[1] - b[1], b[0] - a[0]  # the chord turned a quarter, as long
        controls = [(mx + bend * nx, my + bend * ny) for bend in BENDS]
        for control in controls:
            if self.work_left <= 0:
                break
            points = [_quadratic(a, control, b, i / ARC_PIECES) for i in range(ARC_PIECES + 1)]
            if self.polyline_is_clear(points, ends):
                return _arc(a, control, b)
        route = self.route(a, b) if self.work_left > 0 else None
        if route is None:
            return _arc(a, controls[0], b)
        return "M" + " L".join(f"{x:.1f},{y:.1f}" for x, y in route)

    def _cell_state(self, cell: tuple[int, int]) -> tuple[tuple[Point, ...], bool]:
        """The qubits whose rim the raster cell is too close to, and whether
        it is near a coupler."""
        state = self._cells.get(cell)
        if state is None:
            p = self._point(cell)
            square = (math.floor(p[0] / SPACING), math.floor(p[1] / SPACING))
            reach = RADIUS + CLEARANCE + ROUTE_CELL
            blocking = tuple(centre for centre in self._near_qubits.get(square, ())
                             if math.dist(p, centre) < reach)
            near = any(_segment_distance(p, c, d) < NEAR_COUPLER + ROUTE_CELL
                       for c, d in chain(self._near_couplers.get(square, ()),
                                                   self._long_couplers))
            state = self._cells[cell] = (blocking, near)
        return state

    @staticmethod
    def _point(cell: tuple[int, int]) -> Point:
        return (cell[0] * ROUTE_CELL, cell[1] * ROUTE_CELL)

    @staticmethod
    def _cell(p: Point) -> tuple[int, int]:
        return (round(p[0] / ROUTE_CELL), round(p[1] / ROUTE_CELL))

    def route(self, a: Point, b: Point) -> list[Point] | None:
        """A shortest path from a to b on the raster, through cells clear of
        every other qubit, crossing couplers rather than following them (a
        cell near a coupler costs more), then straightened wherever a
        straight piece is clear; None when the search outgrows its steps."""
        ends = (a, b)
        columns = int(self.width // ROUTE_CELL) + 1
        rows = int(self.height // ROUTE_CELL) + 1
        start, goal = self._cell(a), self._cell(b)
        best = {start: 0.0}
        came: dict[tuple[int, int], tuple[int, int]] = {}
        steps = min(ROUTE_STEPS, self.work_left)
        # Weighted A*: twice the straight distance to the goal steers the
        # search; a route somewhat dearer than the cheapest draws as well.
        frontier = [(0.0, 0.0, start)]
        while frontier:
            _, dist, cell = heapq.heappop(frontier)
            if cell == goal:
                break
            if dist > best[cell]:
                continue
            steps -= 1
            self.work_left -= 1
            if steps < 0:
                return None
            for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1), (1, 1), (1, -1), (-1, 1), (-1, -1)):
                nxt = (cell[0] + dx, cell[1] + dy)
                if not (0 <= nxt[0] < columns and 0 <= nxt[1] < rows):
                    continue
                blocking, near = self._cell_state(nxt)
                if any(centre not in ends for centre in blocking):
                    continue
                cost = 6.0 if near else 1.0
                total = dist + cost * math.hypot(dx, dy)
                if total < best.get(nxt, math.inf):
                    best[nxt] = total
                    came[nxt] = cell
                    heapq.heappush(frontier, (total + 2 * math.dist(nxt, goal), total, nxt))
        if goal not in best:  # walled in: nothing better than the chord
            return [a, b]
        cells = [goal]
        while cells[-1] != start:
            cells.append(came[cells[-1]])
        path = [a] + [self._point(c) for c in reversed(cells[1:-1])] + [b]
        # Straighten: from each kept point jump as far along the path as a
        # clear straight piece reaches, found by doubling the jump and then
        # halving the gap (a step to the next cell is always kept).
        def clear(i: int, j: int) -> bool:
            return self.polyline_is_clear(_subdivided(path[i], path[j]), ends)

        last = len(path) - 1
        kept = [path[0]]
        i = 0
        while i < last:
            reach, beyond = i + 1, None
            while beyond is None and reach < last:
                further = min(last, i + 2 * (reach - i))
                if clear(i, further):
                    reach = further
                else:
                    beyond = further
            while beyond is not None and beyond - reach > 1:
                middle = (reach + beyond) // 2
                if clear(i, middle):
                    reach = middle
                else:
                    beyond = middle
            kept.append(path[reach])
            i = reach
        return kept


def _arc(a: Point, control: Point, b: Point) -> str:
    return (f"M{a[0]:.1f},{a[1]:.1f} Q{control[0]:.1f},{control[1]:.1f} "
            f"{b[0]:.1f},{b[1]:.1f}")


def _between(a: Point, b: Point, t: float) -> Point:
    return (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t)


def _quadratic(a: Point, c: Point, b: Point, t: float) -> Point:
    s = 1 - t
    return (s * s * a[0] + 2 * s * t * c[0] + t * t * b[0],
            s * s * a[1] + 2 * s * t * c[1] + t * t * b[1])


def _subdivided(a: Point, b: Point) -> list[Point]:
    """The straight piece ab cut into pieces no longer than a raster cell."""
    n = max(1, math.ceil(math.dist(a, b) / ROUTE_CELL))
    return [_between(a, b, i / n) for i in range(n + 1)]


def text_width(text: str) -> float:
    """The width reckoned for `text` at FONT_SIZE."""
    return len(text) * GLYPH_WIDTH


def legend_lines(width: float) -> list[str]:
    """The legend's items in order, as many a line as `width` holds."""
    room = width - 2 * LEGEND_PAD
    lines: list[str] = []
    for item in LEGEND_ITEMS:
        if lines and text_width(lines[-1] + LEGEND_SEPARATOR + item) <= room:
            lines[-1] += LEGEND_SEPARATOR + item
        else:
            lines.append(item)
    return lines


def draw(chip: Chip, document: Mapping[str, Any] | None, placement: Mapping[int, int],
         pairs: Sequence[Mapping[str, Any]]) -> str:
    """The SVG text.  `pairs` are the placed interacting pairs as the
    command-line tool describes them (physical ends and whether coupled)."""
    pos = positions(chip, document)
    xs = [x for x, _ in pos.values()] or [0.0]
    ys = [y for _, y in pos.values()] or [0.0]
    x0, y0 = min(xs), min(ys)
    chip_width = 2 * MARGIN + (max(xs) - x0) * SPACING
    chip_height = 2 * MARGIN + (max(ys) - y0) * SPACING
    width = max(chip_width, max(map(text_width, LEGEND_ITEMS)) + 2 * LEGEND_PAD)
    legend = legend_lines(width)
    height = chip_height + LEGEND_TOP + (len(legend) - 1) * LEGEND_LINE + LEGEND_BOTTOM
    left = MARGIN + (width - chip_width) / 2
    centres = {q: (left + (x - x0) * SPACING, MARGIN + (y - y0) * SPACING)
               for q, (x, y) in pos.items()}
    edges = list(chip.ag.edges())
    scene = Scene(centres, edges, width, chip_height)
    logical_of = {p: q for q, p in placement.items()}

    def line(a: int, b: int, attributes: str = "") -> str:
        (xa, ya), (xb, yb) = centres[a], centres[b]
        return f'<line{attributes} x1="{xa:.1f}" y1="{ya:.1f}" x2="{xb:.1f}" y2="{yb:.1f}"/>'

    def pieces() -> Iterator[str]:
        yield (f'<svg xmlns="http://www.w3.org/2000/svg" width="{width:.0f}" '
               f'height="{height:.0f}" viewBox="0 0 {width:.0f} {height:.0f}" '
               f'font-family="sans-serif" font-size="{FONT_SIZE}">')
        yield '<g class="couplers" stroke="#c8c8c8" stroke-width="2">'
        yield from (line(a, b) for a, b in edges)
        yield '</g>'
        # Uncoupled pairs go under the coupled ones, and every pair under
        # the qubits.
        yield ('<g class="pairs" fill="none" stroke-width="3" stroke-linecap="round" '
               'stroke-linejoin="round">')
        for p in pairs:
            if not p["coupled"]:
                pa, pb = p["physical"]
                yield (f'<path class="uncoupled" d="{scene.curve(centres[pa], centres[pb])}" '
                       'stroke="#e14b2a" stroke-dasharray="6,5"/>')
        for p in pairs:
            if p["coupled"]:
                pa, pb = p["physical"]
                yield line(pa, pb, ' class="coupled" stroke="#2a7de1" stroke-width="4"')
        yield '</g>'
        yield '<g class="qubits">'
        for q in chip.ag.nodes():
            x, y = centres[q]
            used = q in logical_of
            fill = "#ffd866" if used else "#ffffff"
            label = f"L{logical_of[q]}" if used else str(q)
            weight = ' font-weight="bold"' if used else ' fill="#888"'
            yield (f'<g class="qubit" data-physical="{escape(str(q))}">'
                   f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{RADIUS}" fill="{fill}" '
                   'stroke="#555"/>'
                   f'<text x="{x:.1f}" y="{y + 4:.1f}" text-anchor="middle"{weight}>'
                   f'{escape(label)}</text></g>')
        yield '</g>'
        for i, text in enumerate(legend):
            yield (f'<text class="legend" x="{LEGEND_PAD:.0f}" '
                   f'y="{chip_height + LEGEND_TOP + i * LEGEND_LINE:.0f}">{escape(text)}</text>')
        yield '</svg>'

    return "\n".join(pieces()) + "\n"
