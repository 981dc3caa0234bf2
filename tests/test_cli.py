"""The velmora-layout command-line tool, run as a user runs it."""

import fcntl
import itertools
import json
import math
import os
import pty
import re
import select
import signal
import stat
import struct
import subprocess
import sys
import termios
import threading
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples" / "circuits"
CHIPS = EXAMPLES.parent.parent / "src" / "velmora" / "qcompiler" / "mapping" / "chips"
QASMBENCH = EXAMPLES / "qasmbench"
TOOL = [sys.executable, "-m", "velmora.qcompiler.mapping"]
SVG = "{http://www.w3.org/2000/svg}"


def tool(*args, stdin=None):
    return subprocess.run([*TOOL, *args], input=stdin, capture_output=True, text=True,
                          timeout=120)


# The tool where Dask is not installed, whether it is here or not.
WITHOUT_DASK = [sys.executable, "-c", "import sys; sys.modules['distributed'] = None; "
                "from velmora.qcompiler.mapping.cli import main; sys.exit(main(sys.argv[1:]))"]
# The tool where the Qiskit extra is not installed, whether it is here or not.
WITHOUT_QISKIT = [sys.executable, "-c", "import sys; sys.modules['qiskit'] = None; "
                  "from velmora.qcompiler.mapping.cli import main; sys.exit(main(sys.argv[1:]))"]


@pytest.mark.parametrize("name", ["pair", "chain_4", "chain_12", "ring_10", "star_9",
                                  "random_20"])
def test_json_output_places_every_logical_qubit(name):
    run = tool(str(EXAMPLES / f"{name}.qcis"), "--format", "json")
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    placement = out["layout"]
    assert sorted(map(int, placement)) == list(range(out["num_logical"]))
    assert len(set(placement.values())) == len(placement)
    for pair in out["pairs"]:
        qa, qb = pair["logical"]
        assert pair["physical"] == [placement[str(qa)], placement[str(qb)]]


def test_table_output_and_stdin_agree_with_the_file():
    path = EXAMPLES / "chain_4.qcis"
    from_file = tool(str(path))
    from_stdin = tool("-", stdin=path.read_text())
    assert from_file.returncode == 0, from_file.stderr
    assert from_file.stdout == from_stdin.stdout
    assert "logical  physical" in from_file.stdout
    assert "3 of 3 interacting pairs on couplers" in from_file.stdout


def test_seed_is_reproducible():
    path = str(EXAMPLES / "random_20.qcis")
    assert tool(path, "--seed", "5").stdout == tool(path, "--seed", "5").stdout


def test_svg_holds_one_mark_per_qubit(tmp_path):
    out = tmp_path / "layout.svg"
    run = tool(str(EXAMPLES / "ring_10.qcis"), "--svg", str(out))
    assert run.returncode == 0, run.stderr
    root = ET.parse(out).getroot()
    ns = "{http://www.w3.org/2000/svg}"
    marks = [g for g in root.iter(ns + "g") if g.get("class") == "qubit"]
    assert len(marks) == 66
    labels = {t.text for g in marks for t in g.iter(ns + "text")}
    assert {f"L{q}" for q in range(10)} <= labels
    pairs = [e for e in root.iter() if e.get("class") in ("coupled", "uncoupled")]
    assert len(pairs) == 10


@pytest.mark.parametrize("chip", ["grid_4x4", "heavy_hex_127", "lattice_66", "tiny"])
def test_svg_text_stays_inside_the_picture(tmp_path, chip):
    """Every label and the whole legend lie inside the viewBox, a glyph
    taken at 0.6 em wide (the average of DejaVu Sans, a wide sans-serif
    font, over these texts), on every bundled chip and on a 3-qubit chip
    without coordinates."""
    chip_arg = str(small_chip_json(tmp_path)) if chip == "tiny" else chip
    out = tmp_path / "layout.svg"
    run = tool(str(EXAMPLES / "chain_4.qcis" if chip != "tiny" else EXAMPLES / "pair.qcis"),
               "--chip", chip_arg, "--svg", str(out))
    assert run.returncode == 0, run.stderr
    root = ET.parse(out).getroot()
    x0, y0, width, height = map(float, root.get("viewBox").split())
    size = float(root.get("font-size"))
    texts = list(root.iter(SVG + "text"))
    for text in texts:
        x, y, extent = float(text.get("x")), float(text.get("y")), 0.6 * size * len(text.text)
        left = x - extent / 2 if text.get("text-anchor") == "middle" else x
        assert x0 <= left and left + extent <= x0 + width, (chip, text.text)
        assert y0 <= y - size and y + size / 4 <= y0 + height, (chip, text.text)
    legend = "; ".join(t.text for t in texts if t.get("class") == "legend")
    assert legend == ("Lq: logical qubit q; blue: interacting pair on a coupler; "
                      "red dashed: pair not coupled")


def small_chip_json(tmp_path, qubits=3):
    doc = {"format": "velmora-chip", "version": 1, "name": "tiny",
           "qubits": [{"id": q, "readout_error": 0.02, "single_error": 0.001}
                      for q in range(qubits)],
           "couplers": [{"qubits": [q, q + 1], "cz_error": 0.01} for q in range(qubits - 1)]}
    path = tmp_path / "tiny.json"
    path.write_text(json.dumps(doc))
    return path


def test_custom_chip_file(tmp_path):
    run = tool(str(EXAMPLES / "pair.qcis"), "--chip", str(small_chip_json(tmp_path)),
               "--format", "json")
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout)["chip"] == "tiny"


@pytest.mark.parametrize("case, message", [
    ("missing circuit", "cannot read circuit"),
    ("bad qcis", "bad QCIS"),
    ("bad chip json", "bad chip"),
    ("missing chip", "cannot read chip"),
    ("too large", "chain_12.qcis needs 12 qubits but chip tiny has 3"),
])
def test_user_errors_give_one_line_and_status_2(tmp_path, case, message):
    chain = str(EXAMPLES / "chain_12.qcis")
    if case == "missing circuit":
        args = [str(tmp_path / "nope.qcis")]
    elif case == "bad qcis":
        bad = tmp_path / "bad.qcis"
        bad.write_text("CZ Q0 Q1\nCZ Q1,Q2\n")
        args = [str(bad)]
    elif case == "bad chip json":
        broken = tmp_path / "broken.json"
        broken.write_text('{"format": "velmora-chip", "version": 1, "qubits": []}')
        args = [chain, "--chip", str(broken)]
    elif case == "missing chip":
        args = [chain, "--chip", str(tmp_path / "nope.json")]
    else:
        args = [chain, "--chip", str(small_chip_json(tmp_path))]
    run = tool(*args)
    assert run.returncode == 2
    assert run.stdout == ""
    lines = run.stderr.splitlines()
    assert len(lines) == 1 and message in lines[0], run.stderr
    assert "Traceback" not in run.stderr


@pytest.mark.parametrize("name, hint", [
    ("lattice66", "did you mean lattice_66? "),
    ("nowhere", ""),
])
def test_an_unknown_chip_name_lists_the_bundled_chips(name, hint):
    run = tool(str(EXAMPLES / "pair.qcis"), "--chip", name)
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == (f"velmora-layout: error: cannot read chip {name}: no such file, "
                          f"nor a bundled chip ({hint}bundled: grid_4x4, heavy_hex_127, "
                          "lattice_66)\n")


def test_version_is_the_installed_distribution_s():
    from importlib.metadata import version

    run = tool("--version")
    expected = f"velmora-layout {version('velmora-qcompiler-layout')}\n"
    assert (run.returncode, run.stdout) == (0, expected)


def test_json_layout_keys_come_in_logical_order():
    from velmora.qcompiler.mapping import layout
    from velmora.qcompiler.mapping.chip import bundled

    qcis = (EXAMPLES / "random_20.qcis").read_text()
    # The library's own order differs, or the test could not tell.
    assert list(layout.generate_layout(qcis, bundled("lattice_66"))) != list(range(20))
    out = json.loads(tool(str(EXAMPLES / "random_20.qcis"), "--format", "json").stdout)
    assert list(out["layout"]) == [str(q) for q in range(20)]


@pytest.mark.parametrize("name, strategy", [
    ("random_20", []), ("random_20", ["--search"]), ("pair", []), ("dense_30", ["--search"]),
])
def test_the_estimate_is_the_search_s_own_for_the_printed_layout(name, strategy):
    from velmora.qcompiler.mapping import _search
    from velmora.qcompiler.mapping.chip import bundled

    path = str(EXAMPLES / f"{name}.qcis")
    out = json.loads(tool(path, *strategy, "--format", "json").stdout)
    placement = {int(q): p for q, p in out["layout"].items()}
    cost, swaps = _search.estimate(bundled("lattice_66"), (EXAMPLES / f"{name}.qcis").read_text(),
                                   out["num_logical"], placement)
    assert out["estimate"] == {"swaps": swaps, "log10_success": -cost / math.log(10)}
    table = tool(path, *strategy).stdout.splitlines()
    assert table[-2].startswith(f"score {out['score']:.6g}: ")
    assert "higher is better" in table[-2]
    assert table[-1].startswith(f"estimate {-cost / math.log(10):.6g} with {swaps} SWAP")
    assert table[-1].endswith("higher is better")
    # --no-estimate leaves it out, and nothing else.
    without = tool(path, *strategy, "--no-estimate", "--format", "json").stdout
    assert json.loads(without) == {k: v for k, v in out.items() if k != "estimate"}
    assert tool(path, *strategy, "--no-estimate").stdout.splitlines() == table[:-1]


def chip_json_with(tmp_path, change):
    """A copy of the bundled 4x4 grid's document, changed by `change`."""
    document = json.loads((CHIPS / "grid_4x4.json").read_text())
    change(document)
    path = tmp_path / "chip.json"
    path.write_text(json.dumps(document))
    return str(path)


CHAIN_4 = str(EXAMPLES / "chain_4.qcis")


def set_x(value):
    return lambda document: document["qubits"][2].update(x=value)


@pytest.mark.parametrize("make_args, message", [
    (lambda tmp: [CHAIN_4, "--chip", write(tmp / "deep.json", "[" * 100_000 + "]" * 100_000)],
     "bad chip {tmp}/deep.json: nested too deeply"),
    (lambda tmp: [CHAIN_4, "--chip", chip_json_with(tmp, set_x("left")),
                  "--svg", str(tmp / "x.svg")],
     "cannot draw chip grid_4x4: qubit 2 has x 'left', not a finite number"),
    (lambda tmp: [CHAIN_4, "--chip", chip_json_with(tmp, set_x(math.nan)),
                  "--svg", str(tmp / "x.svg")],
     "cannot draw chip grid_4x4: qubit 2 has x nan, not a finite number"),
    # Refused from the declaration, before any reader or conversion runs.
    (lambda tmp: [write(tmp / "big.qasm", "OPENQASM 2.0;\nqreg q[1000000];\n")],
     "{tmp}/big.qasm needs 1000000 qubits but chip lattice_66 has 66"),
    (lambda tmp: [write(tmp / "huge.qasm", "OPENQASM 2.0;\nqreg q[99999999999999999999];\n")],
     "{tmp}/huge.qasm needs 99999999999999999999 qubits but chip lattice_66 has 66"),
    (lambda tmp: [write(tmp / "dir.qcis", None)],
     "cannot read circuit {tmp}/dir.qcis: Is a directory"),
])
def test_hostile_inputs_are_one_line_mistakes(tmp_path, make_args, message):
    run = tool(*make_args(tmp_path))
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == f"velmora-layout: error: {message.format(tmp=tmp_path)}\n"
    assert not (tmp_path / "x.svg").exists()


def write(path, text):
    """A file of `text` at `path`, or a directory there for None."""
    if text is None:
        path.mkdir()
    else:
        path.write_text(text)
    return str(path)


def test_control_characters_in_names_are_printed_escaped(tmp_path):
    def rename(document):
        document["name"] = "evil\n\x1b[31mred"

    run = tool(str(EXAMPLES / "chain_4.qcis"), "--chip", chip_json_with(tmp_path, rename))
    assert run.returncode == 0
    assert run.stdout.splitlines()[0] == "chip evil\\n\\x1b[31mred: 4 logical qubits placed"
    odd = tmp_path / "a\x1bb.qcis"
    odd.write_text("CZ Q0 Q0\n")
    run = tool(str(odd))
    assert run.stderr.startswith(f"velmora-layout: error: bad QCIS in {tmp_path}/a\\x1bb.qcis,")


def test_help_explains_every_option():
    run = tool("--help")
    assert run.returncode == 0
    for option in ("--chip", "--seed", "--format", "--svg", "examples:", "lattice_66"):
        assert option in run.stdout


@pytest.mark.parametrize("text, message", [
    ("CZ Q0 Q1\nCZ Q0 Q99999999999999999999\n",
     "line 2: the qubit number of 'Q99999999999999999999' is out of range"),
    ("CZ Q0 Q1\r\n\nX2P Q7\ncz Q2 Q2\n", "line 4: cz acts on one qubit twice (Q2 and Q2)"),
    ("CZ Q0 Q1\nCZ Q1,Q2\n", "line 2: 'Q1,Q2' is not a qubit (Q and a decimal number)"),
    ("CZ Q1 Q2\nCZ Q-1 Q2\n", "line 2: 'Q-1' has a negative qubit number"),
    ("M Q0\nRZ Q-3 1.5\n", "line 2: 'Q-3' has a negative qubit number"),
    ("\ufeffCZ Q0 Q1\nCZ Q1 Q2\n", "line 1: the text opens with a byte-order mark (U+FEFF), "
                                   "read as part of its first token"),
    ("CZ Q0 Q1\n SWAP\tQ1 Q2  Q3 \n", "line 2: SWAP acts on two qubits, not 3 (Q1 Q2 Q3)"),
])
@pytest.mark.parametrize("source", ["file", "stdin"])
def test_bad_qcis_names_the_place_and_the_token(tmp_path, text, message, source):
    if source == "file":
        path = tmp_path / "bad.qcis"
        path.write_text(text, newline="")
        run, name = tool(str(path)), str(path)
    else:
        run, name = tool("-", stdin=text), "standard input"
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == f"velmora-layout: error: bad QCIS in {name}, {message}\n"


@pytest.mark.parametrize("text", ["", "# only a comment\nH Q0\nCZ Q1\n"])
def test_a_circuit_with_nothing_to_lay_out_is_a_mistake(text):
    run = tool("-", stdin=text)
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == ("velmora-layout: error: standard input holds no QCIS gate on a qubit "
                          "(such as CZ Q0 Q1 or M Q0); nothing to lay out\n")


EXTRA = "reading OpenQASM needs qiskit: pip install 'velmora-qcompiler-layout[qiskit]'"


@pytest.mark.parametrize("source, message", [
    ("stdin", f"standard input looks like OpenQASM; {EXTRA}"),
    ("renamed", f"{{folder}}/bell.qcis looks like OpenQASM; {EXTRA}"),
    ("qasm file", f"{{folder}}/bell_n4.qasm: {EXTRA}"),
    ("directory", f"directory {{folder}} holds only .qasm files: {EXTRA}"),
])
def test_openqasm_without_the_extra_names_it(tmp_path, source, message):
    bell = (QASMBENCH / "bell_n4.qasm").read_text()
    (tmp_path / "bell_n4.qasm").write_text(bell)
    (tmp_path / "bell.qcis").write_text(bell)
    args = {"stdin": ["-"], "renamed": [str(tmp_path / "bell.qcis")],
            "qasm file": [str(tmp_path / "bell_n4.qasm")], "directory": [str(tmp_path)]}[source]
    if source == "directory":
        (tmp_path / "bell.qcis").unlink()
    run = subprocess.run([*WITHOUT_QISKIT, *args, "--emit-qcis", str(tmp_path / "out.qcis")],
                         input=bell, capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == f"velmora-layout: error: {message.format(folder=tmp_path)}\n"
    assert not (tmp_path / "out.qcis").exists()


def test_a_directory_without_the_extra_leaves_its_qasm_files_out(tmp_path):
    (tmp_path / "bell_n4.qasm").write_text((QASMBENCH / "bell_n4.qasm").read_text())
    (tmp_path / "pair.qcis").write_text("CZ Q0 Q1\n")
    run = subprocess.run([*WITHOUT_QISKIT, str(tmp_path), "--format", "json"],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert [json.loads(r)["circuit"] for r in run.stdout.splitlines()] == [
        str(tmp_path / "pair.qcis")]
    assert run.stderr.splitlines() == [
        f"velmora-layout: warning: 1 .qasm file of directory {tmp_path} left out: {EXTRA}",
        "velmora-layout: 1 of 1 circuits laid out"]


def run_into_closed_pipe(*args):
    """The tool with a standard output whose reader has gone away."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        return subprocess.run([*TOOL, *args], stdout=write_end, stderr=subprocess.PIPE,
                              text=True, timeout=120)
    finally:
        os.close(write_end)


@pytest.mark.parametrize("args", [
    ["chain_12.qcis"],
    ["random_20.qcis", "--format", "json"],
    [".", "--format", "json"],
    [".", "--jobs", "1"],
])
def test_a_reader_going_away_stops_the_tool_quietly(args):
    args = [str(EXAMPLES / a) if a.endswith(".qcis") or a == "." else a for a in args]
    run = run_into_closed_pipe(*args)
    assert run.returncode == 141
    assert "Traceback" not in run.stderr and "Error" not in run.stderr, run.stderr


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir())


def test_svg_is_written_whole_or_not_at_all(tmp_path):
    circuit = str(EXAMPLES / "ring_10.qcis")
    run = tool(circuit, "--svg", str(tmp_path / "missing" / "x.svg"))
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == ("velmora-layout: error: cannot write "
                          f"{tmp_path / 'missing' / 'x.svg'}: No such file or directory\n")
    (tmp_path / "taken.svg").mkdir()
    run = tool(circuit, "--svg", str(tmp_path / "taken.svg"))
    assert (run.returncode, run.stdout) == (2, "")
    assert "Is a directory" in run.stderr
    run = run_into_closed_pipe(circuit, "--svg", str(tmp_path / "x.svg"))
    assert run.returncode == 141
    assert leftovers(tmp_path) == ["taken.svg"]
    run = tool(circuit, "--svg", str(tmp_path / "x.svg"))
    assert run.returncode == 0 and run.stdout
    assert leftovers(tmp_path) == ["taken.svg", "x.svg"]
    assert (tmp_path / "x.svg").stat().st_mode & 0o777 == 0o666 & ~current_umask()


def test_emitted_qcis_is_the_circuit_laid_out_whole_or_not_at_all(tmp_path):
    circuit = EXAMPLES / "chain_12.qcis"
    emitted = tmp_path / "out.qcis"
    run = tool(str(circuit), "--emit-qcis", str(emitted))
    assert run.returncode == 0, run.stderr
    assert emitted.read_bytes() == circuit.read_bytes()
    emitted.unlink()
    # A circuit the chip cannot hold, an unwritable target, a reader gone
    # away: no file, and nothing printed.
    too_large = tool(str(circuit), "--chip", str(small_chip_json(tmp_path)),
                     "--emit-qcis", str(emitted))
    assert (too_large.returncode, too_large.stdout) == (2, "")
    unwritable = tool(str(circuit), "--emit-qcis", str(tmp_path / "missing" / "out.qcis"))
    assert (unwritable.returncode, unwritable.stdout) == (2, "")
    assert "cannot write" in unwritable.stderr
    gone = run_into_closed_pipe(str(circuit), "--emit-qcis", str(emitted),
                                "--svg", str(tmp_path / "x.svg"))
    assert gone.returncode == 141
    assert leftovers(tmp_path) == ["tiny.json"]


def test_outputs_keep_what_their_paths_name(tmp_path):
    """A regular file is replaced with its mode; a symlink is written
    through; a fifo is written in place; a long legal name works."""
    circuit = EXAMPLES / "chain_12.qcis"
    kept = tmp_path / "kept.qcis"
    kept.write_text("old\n")
    kept.chmod(0o600)
    link = tmp_path / "link.qcis"
    link.symlink_to(kept.name)
    long_name = tmp_path / ("n" * 245 + ".qcis")
    fifo = tmp_path / "fifo.qcis"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    for target in (link, long_name, fifo):
        run = tool(str(circuit), "--emit-qcis", str(target))
        assert (run.returncode, run.stderr) == (0, ""), target
    reader.join(timeout=30)
    assert received == [circuit.read_bytes()]
    assert link.is_symlink() and kept.read_bytes() == circuit.read_bytes()
    assert kept.stat().st_mode & 0o777 == 0o600
    assert long_name.read_bytes() == circuit.read_bytes()
    assert stat.S_ISFIFO(fifo.lstat().st_mode)
    assert sorted(leftovers(tmp_path)) == sorted([kept.name, link.name, long_name.name, fifo.name])


@pytest.mark.skipif(os.geteuid() != 0, reason="making device nodes needs root")
@pytest.mark.parametrize("device, status, message", [
    ("null", 0, ""),
    ("full", 2, "velmora-layout: error: cannot write {}: No space left on device\n"),
])
def test_device_outputs_are_written_not_replaced(tmp_path, device, status, message):
    node = tmp_path / device
    os.mknod(node, 0o666 | stat.S_IFCHR, os.stat(f"/dev/{device}").st_rdev)
    for option in ("--emit-qcis", "--svg"):
        run = tool(str(EXAMPLES / "ring_10.qcis"), option, str(node))
        assert (run.returncode, run.stderr) == (status, message.format(node))
        assert (run.stdout != "") == (status == 0)
        assert stat.S_ISCHR(node.lstat().st_mode)
    assert leftovers(tmp_path) == [device]


@pytest.mark.parametrize("target", ["", "{}/"])
def test_an_unusable_output_path_fails_before_any_output(tmp_path, target):
    run = tool(str(EXAMPLES / "ring_10.qcis"), "--svg", target.format(tmp_path / "x"))
    assert (run.returncode, run.stdout) == (2, "")
    assert len(run.stderr.splitlines()) == 1 and "cannot write" in run.stderr


def default_stop_signals():
    """A run of this suite in the background has SIGINT (and under nohup
    SIGHUP) ignored, which its children would inherit."""
    for signum in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        signal.signal(signum, signal.SIG_DFL)


@pytest.mark.parametrize("signum, status", [(signal.SIGTERM, 143), (signal.SIGHUP, 129),
                                            (signal.SIGINT, 130)])
def test_a_stop_signal_while_output_blocks_leaves_no_staging_file(tmp_path, signum, status):
    # A table larger than a pipe holds, into a pipe nobody reads yet.
    circuit = tmp_path / "dense.qcis"
    circuit.write_text("".join(f"CZ Q{a} Q{b}\n" for a in range(60) for b in range(a)))
    out = tmp_path / "out"
    out.mkdir()
    process = subprocess.Popen([*TOOL, str(circuit), "--format", "json", "--emit-qcis",
                                str(out / "x.qcis")], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=default_stop_signals)
    try:
        deadline = time.monotonic() + 60
        while not list(out.iterdir()) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)  # into the blocked write
        assert process.poll() is None
        process.send_signal(signum)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == status, stderr
    assert b"Traceback" not in stderr
    assert leftovers(out) == []


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def parse_path(d):
    """The points an uncoupled pair's path runs through, finely sampled."""
    numbers = [float(v) for v in re.findall(r"-?\d+(?:\.\d+)?", d)]
    points = list(zip(numbers[::2], numbers[1::2], strict=True))
    if "Q" in d:
        (ax, ay), (cx, cy), (bx, by) = points
        return [((1 - t) ** 2 * ax + 2 * (1 - t) * t * cx + t * t * bx,
                 (1 - t) ** 2 * ay + 2 * (1 - t) * t * cy + t * t * by)
                for t in (i / 400 for i in range(401))]
    out = []
    for (ax, ay), (bx, by) in itertools.pairwise(points):
        n = max(1, int(math.dist((ax, ay), (bx, by))))
        out += [(ax + (bx - ax) * i / n, ay + (by - ay) * i / n) for i in range(n)]
    return out + [points[-1]]


def distance_to_segment(p, a, b):
    dx, dy = b[0] - a[0], b[1] - a[1]
    t = max(0.0, min(1.0, ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / (dx * dx + dy * dy)))
    return math.dist(p, (a[0] + t * dx, a[1] + t * dy))


@pytest.mark.parametrize("circuit, chip", [
    (QASMBENCH / "ghz_n40.qcis", "heavy_hex_127"),
    (EXAMPLES / "dense_30.qcis", "lattice_66"),
])
def test_uncoupled_pairs_leave_qubits_and_couplers_visible(tmp_path, circuit, chip):
    """Every uncoupled pair's curve keeps off every qubit but its two ends,
    and meets a coupler only to cross it: it never stays within 3 px of one
    for longer than a steep crossing would (12 px)."""
    out = tmp_path / "layout.svg"
    run = tool(str(circuit), "--chip", chip, "--svg", str(out))
    assert run.returncode == 0, run.stderr
    root = ET.parse(out).getroot()
    circles = [(float(c.get("cx")), float(c.get("cy"))) for c in root.iter(SVG + "circle")]
    radius = float(next(root.iter(SVG + "circle")).get("r"))
    couplers_group = next(g for g in root.iter(SVG + "g") if g.get("class") == "couplers")
    couplers = [((float(e.get("x1")), float(e.get("y1"))),
                 (float(e.get("x2")), float(e.get("y2")))) for e in couplers_group]
    paths = [e.get("d") for e in root.iter(SVG + "path") if e.get("class") == "uncoupled"]
    assert len(paths) == run.stdout.count("not coupled")
    assert paths
    for d in paths:
        points = parse_path(d)
        ends = (points[0], points[-1])
        visible = [p for p in points if min(math.dist(p, e) for e in ends) > radius]
        for centre in circles:
            if centre not in ends:
                assert min(math.dist(p, centre) for p in points) > radius, (d, centre)
        for a, b in couplers:
            run_length = longest = 0
            for p in visible:
                run_length = run_length + 1 if distance_to_segment(p, a, b) < 3 else 0
                longest = max(longest, run_length)
            # Samples are about 1 px apart on a route, closer on an arc.
            assert longest < 12 * (400 / max(1, math.dist(*ends)) if "Q" in d else 1) + 2, d


def test_batch_writes_json_lines_in_input_order_and_goes_on_after_a_failure(tmp_path):
    bad = tmp_path / "bad.qcis"
    bad.write_text("CZ Q0 Q0\n")
    names = ["ring_10", "chain_4", "random_20", "pair"]
    paths = [str(EXAMPLES / f"{n}.qcis") for n in names[:2]] + [str(bad)] + \
        [str(EXAMPLES / f"{n}.qcis") for n in names[2:]]
    runs = [tool(*paths, "--format", "json", "--jobs", jobs) for jobs in ("1", "3")]
    assert runs[0].stdout == runs[1].stdout
    for run in runs:
        assert run.returncode == 2
        assert run.stderr.splitlines() == [
            f"velmora-layout: error: bad QCIS in {bad}, line 1: CZ acts on one qubit twice "
            "(Q0 and Q0)",
            "velmora-layout: 4 of 5 circuits laid out, 1 failed"]
    records = [json.loads(line) for line in runs[0].stdout.splitlines()]
    assert [r["circuit"] for r in records] == paths
    assert "error" in records[2] and "layout" not in records[2]
    for path, record in zip(paths, records, strict=True):
        if path != str(bad):
            alone = json.loads(tool(path, "--format", "json").stdout)
            assert record == alone


def test_devices_and_fifos_in_a_batch_fail_alone(tmp_path):
    fifo = tmp_path / "fifo.qcis"
    os.mkfifo(fifo)  # no writer: must be refused, not waited for
    good = str(EXAMPLES / "ring_10.qcis")
    run = tool(good, "/dev/zero", str(fifo), good, "--format", "json")
    assert run.returncode == 2
    records = [json.loads(line) for line in run.stdout.splitlines()]
    assert [("error" in r) for r in records] == [False, True, True, False]
    assert records[1]["error"] == ("cannot read circuit /dev/zero: not a regular file "
                                   "(a device or fifo can only be the one circuit)")
    # As the one circuit, a fifo is read once its writer comes.
    writer = threading.Timer(0.5, fifo.write_text, ("CZ Q0 Q1\n",))
    writer.start()
    alone = tool(str(fifo), "--format", "json")
    writer.join()
    assert alone.returncode == 0, alone.stderr
    assert json.loads(alone.stdout)["num_logical"] == 2


def test_a_directory_names_the_entries_it_skips(tmp_path):
    (tmp_path / "ok.qcis").write_text("CZ Q0 Q1\n")
    (tmp_path / "gone.qcis").symlink_to(tmp_path / "nowhere")
    (tmp_path / "loop.qcis").symlink_to(tmp_path / "loop.qcis")
    os.mkfifo(tmp_path / "pipe.qcis")
    (tmp_path / "zero.qcis").symlink_to("/dev/zero")
    (tmp_path / "sub.qcis").mkdir()
    (tmp_path / "notes.txt").write_text("not a circuit\n")
    run = tool(str(tmp_path), "--format", "json")
    assert run.returncode == 0, run.stderr
    assert [json.loads(line)["circuit"] for line in run.stdout.splitlines()] == [
        str(tmp_path / "ok.qcis")]
    warning, summary = run.stderr.splitlines()
    assert warning == (f"velmora-layout: warning: 5 .qcis or .qasm entries of directory "
                       f"{tmp_path} skipped, not being regular files: gone.qcis (dangling "
                       "symlink), loop.qcis (symlink loop), pipe.qcis (fifo), sub.qcis "
                       "(directory), zero.qcis (link to a device)")


def test_a_directory_and_a_list_of_paths_are_batches(tmp_path):
    by_name = sorted(str(p) for p in EXAMPLES.glob("*.qcis"))
    from_dir = tool(str(EXAMPLES), "--format", "json")
    from_list = tool("--files-from", "-", "--format", "json", stdin="\n".join(by_name) + "\n")
    assert from_dir.returncode == from_list.returncode == 0, from_dir.stderr
    assert [json.loads(r)["circuit"] for r in from_dir.stdout.splitlines()] == by_name
    assert from_dir.stdout == from_list.stdout
    count = len(by_name)
    assert from_dir.stderr == f"velmora-layout: {count} of {count} circuits laid out\n"
    tables = tool(str(EXAMPLES / "pair.qcis"), str(EXAMPLES / "chain_4.qcis"))
    assert tables.stdout.startswith(f"== {EXAMPLES / 'pair.qcis'} ==\nchip lattice_66: 2 logical")
    assert f"\n== {EXAMPLES / 'chain_4.qcis'} ==\n" in tables.stdout


@pytest.mark.parametrize("args, message", [
    (["a.qcis", "b.qcis", "--svg", "x.svg"], "--svg draws one circuit's layout"),
    (["a.qcis", "b.qasm", "--emit-qcis", "x.qcis"], "--emit-qcis writes one circuit's QCIS"),
    (["-", "-"], "standard input can hold one circuit or the list of paths"),
    ([], "no circuit given"),
])
def test_batch_usage_mistakes(args, message):
    run = tool(*args, stdin="")
    assert (run.returncode, run.stdout) == (2, "")
    assert message in run.stderr and len(run.stderr.splitlines()) == 1


@pytest.mark.parametrize("args, message", [
    ([str(EXAMPLES / "pair.qcis"), "--dask", "tcp://127.0.0.1:1"],
     "--dask lays out a batch on a cluster; give several circuits, a directory or "
     "--files-from"),
    ([str(EXAMPLES), "--dask", "tcp://127.0.0.1:1"],
     "--dask needs Dask's distributed: pip install 'velmora-qcompiler-layout[dask]'"),
])
def test_dask_usage_mistakes(args, message):
    run = subprocess.run([*WITHOUT_DASK, *args], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == f"velmora-layout: error: {message}\n"


def read_terminal(fd, process):
    """Everything written to the pseudo-terminal until the process ends."""
    chunks = []
    while True:
        ready, _, _ = select.select([fd], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # the slave side closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    process.wait(timeout=60)
    return b"".join(chunks).decode("utf-8", "replace")


def test_progress_bar_on_a_terminal_only():
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    process = subprocess.Popen([*TOOL, str(EXAMPLES), "--format", "json", "--jobs", "2"],
                               stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    stdout = process.stdout.read()
    screen = read_terminal(master, process)
    os.close(master)
    assert process.returncode == 0
    count = len(list(EXAMPLES.glob("*.qcis")))
    assert f"| 0/{count} [" in screen and "circuit/s]" in screen
    assert f"velmora-layout: {count} of {count} circuits laid out" in screen
    assert len(stdout.splitlines()) == count
    # Without a terminal: the summary alone.
    run = tool(str(EXAMPLES), "--format", "json", "--jobs", "2")
    assert run.stderr == f"velmora-layout: {count} of {count} circuits laid out\n"


# ---------------------------------------------------------------------------
# --search: the layout search in place of the exact strategy

def search_layout_of(name, seed, effort=None, chip="lattice_66"):
    from velmora.qcompiler.mapping.chip import bundled
    from velmora.qcompiler.mapping.layout import generate_layout
    from velmora.qcompiler.mapping.search import DEFAULT_EFFORT, search_layout

    qcis = (EXAMPLES / f"{name}.qcis").read_text()
    found = search_layout(qcis, bundled(chip), seed,
                          effort=DEFAULT_EFFORT if effort is None else effort)
    # Otherwise the test could not tell the search from the exact strategy.
    assert found != generate_layout(qcis, bundled(chip), seed)
    return {str(q): p for q, p in found.items()}


@pytest.mark.parametrize("name, seed, effort", [
    ("chain_12", 0, None),
    ("random_20", 4, None),
    # At half the effort the search finds another layout for this one.
    ("random_20", 4, "0.5"),
    ("star_9", 9, "3"),
])
def test_search_lays_out_as_search_layout(name, seed, effort):
    args = [str(EXAMPLES / f"{name}.qcis"), "--search", "--seed", str(seed), "--format", "json"]
    run = tool(*args, *(["--effort", effort] if effort else []))
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    assert out["layout"] == search_layout_of(name, seed, effort and float(effort))
    assert len(set(out["layout"].values())) == out["num_logical"]
    for pair in out["pairs"]:
        qa, qb = pair["logical"]
        assert pair["physical"] == [out["layout"][str(qa)], out["layout"][str(qb)]]


def test_search_in_a_batch_is_the_same_on_any_number_of_jobs(tmp_path):
    names = ["random_20", "ring_10", "dense_30", "star_9"]
    bad = tmp_path / "bad.qcis"
    bad.write_text("CZ Q0 Q0\n")
    paths = [str(EXAMPLES / f"{n}.qcis") for n in names] + [str(bad)]
    runs = [tool(*paths, "--search", "--seed", "2", "--format", "json", "--jobs", jobs)
            for jobs in ("1", "4")]
    assert runs[0].stdout == runs[1].stdout
    assert [run.returncode for run in runs] == [2, 2]
    records = [json.loads(line) for line in runs[0].stdout.splitlines()]
    assert [r["circuit"] for r in records] == paths
    assert [r["layout"] for r in records[:-1]] == [search_layout_of(n, 2) for n in names]
    assert "error" in records[-1]


NO_SEARCH = "velmora-layout: error: --effort sets the layout search's budget; give --search too"


@pytest.mark.parametrize("args, message", [
    (["--effort", "2"], NO_SEARCH),
    ([str(EXAMPLES / "pair.qcis"), "--effort", "2", "--jobs", "2"], NO_SEARCH),
    (["--search", "--effort", "0"], "argument --effort: must be above 0 and at most 1000, not 0"),
    (["--search", "--effort", "nan"], "argument --effort: must be above 0 and at most 1000"),
    (["--search", "--effort", "lots"], "argument --effort: invalid search_effort value: 'lots'"),
])
def test_search_usage_mistakes(args, message):
    run = tool(str(EXAMPLES / "chain_4.qcis"), *args)
    assert (run.returncode, run.stdout) == (2, "")
    assert message in run.stderr.splitlines()[-1], run.stderr
    assert "Traceback" not in run.stderr


def test_include_path_widens_where_openqasm_includes_come_from(tmp_path):
    pytest.importorskip("qiskit")
    (tmp_path / "lib").mkdir()
    (tmp_path / "lib" / "pair.inc").write_text("gate pair a, b { cx a, b; }\n")
    (tmp_path / "work").mkdir()
    program = ('OPENQASM 2.0;\ninclude "qelib1.inc";\ninclude "../lib/pair.inc";\n'
               "qreg q[2];\npair q[0], q[1];\n")
    refused = subprocess.run([*TOOL, "-"], input=program, capture_output=True, text=True,
                             cwd=tmp_path / "work", timeout=120)
    assert (refused.returncode, refused.stdout) == (2, "")
    assert refused.stderr == ("velmora-layout: error: bad OpenQASM in standard input: line 3: "
                              'include "../lib/pair.inc" is outside the folders includes may '
                              "come from: .\n")
    widened = subprocess.run([*TOOL, "-", "--include-path", str(tmp_path / "lib")],
                             input=program, capture_output=True, text=True,
                             cwd=tmp_path / "work", timeout=120)
    assert widened.returncode == 0, widened.stderr
    assert "1 of 1 interacting pairs on couplers" in widened.stdout


def test_a_far_qubit_and_many_pairs_draw_in_bounded_memory(tmp_path):
    """One qubit drawn at x = y = 10^4 spans the picture over 600,000 pixels
    a side; the scene must still be built and drawn under a memory limit,
    every uncoupled pair drawn (past the work cap, as a plain arc)."""
    import resource

    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer runtime reserves terabytes of address space")

    def one_far_qubit(document):
        document["qubits"][-1].update(x=10_000, y=10_000)

    chip = chip_json_with(tmp_path, one_far_qubit)
    circuit = tmp_path / "dense.qcis"
    circuit.write_text("".join(f"CZ Q{a} Q{b}\n" for a in range(16) for b in range(a)) * 3)
    picture = tmp_path / "x.svg"

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

    run = subprocess.run([*TOOL, str(circuit), "--chip", chip, "--svg", str(picture)],
                         capture_output=True, text=True, timeout=120, preexec_fn=limited)
    assert run.returncode == 0, run.stderr
    root = ET.parse(picture).getroot()
    uncoupled = root.findall(f".//{SVG}path[@class='uncoupled']")
    assert len(uncoupled) == sum(1 for line in run.stdout.splitlines() if "not coupled" in line)
    assert float(root.get("width")) > 600_000
