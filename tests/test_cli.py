"""The velmora-layout command-line tool, run as a user runs it."""

import json
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples" / "circuits"


def tool(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "velmora.qcompiler.mapping", *args],
                          input=stdin, capture_output=True, text=True, timeout=120)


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
    pairs = [l for l in root.iter(ns + "line") if l.get("class") in ("coupled", "uncoupled")]
    assert len(pairs) == 10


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
    ("too large", "needs 12 qubits but chip tiny has 3"),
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


def test_help_explains_every_option():
    run = tool("--help")
    assert run.returncode == 0
    for option in ("--chip", "--seed", "--format", "--svg", "examples:", "lattice_66"):
        assert option in run.stdout
