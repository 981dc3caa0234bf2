"""Batches on a Dask cluster: a LocalCluster of two worker processes
(skipped where Dask's distributed, the [dask] extra, is absent)."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

distributed = pytest.importorskip("distributed")

from velmora.qcompiler.mapping import batch  # noqa: E402
from velmora.qcompiler.mapping.chip import bundled  # noqa: E402

EXAMPLES = Path(__file__).resolve().parent.parent / "examples" / "circuits"
TOOL = [sys.executable, "-m", "velmora.qcompiler.mapping"]


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def scheduler_file(client, tmp_path_factory):
    """A scheduler file as `dask scheduler --scheduler-file` writes one (the
    client reads only its address)."""
    path = tmp_path_factory.mktemp("dask") / "scheduler.json"
    path.write_text(json.dumps({"type": "Scheduler", "address": client.scheduler.address}))
    return path


@pytest.fixture(scope="module")
def circuits():
    return [p.read_text() for p in sorted(EXAMPLES.rglob("*.qcis"))] * 3


@pytest.mark.parametrize("search", [False, True])
def test_a_cluster_gives_the_threaded_layouts_and_errors_at_their_places(client, circuits,
                                                                         search):
    chip = bundled("heavy_hex_127")
    bad = [*circuits[:17], "CZ Q0 Q0 Q\n", *circuits[17:]]
    expected = list(batch.generate_layouts(circuits[:17], chip, seed=5, jobs=4, search=search))
    results = batch.generate_layouts(bad, chip, seed=5, jobs=2, search=search,
                                     executor=client.get_executor())
    assert [next(results) for _ in range(17)] == expected
    with pytest.raises(ValueError):
        next(results)
    rest = batch.generate_layouts(circuits, chip, seed=5, search=search,
                                  executor=client.get_executor())
    assert list(rest) == list(batch.generate_layouts(circuits, chip, seed=5, jobs=1,
                                                     search=search))


@pytest.mark.parametrize("search", [[], ["--search"]])
def test_the_tool_on_a_cluster_writes_what_one_job_writes(client, scheduler_file, tmp_path,
                                                          search):
    (tmp_path / "bad.qcis").write_text("CZ Q0 Q0\n")
    for path in sorted(EXAMPLES.glob("*.qcis")):
        (tmp_path / path.name).write_text(path.read_text())

    def run(*args):
        return subprocess.run([*TOOL, str(tmp_path), "--format", "json", *search, *args],
                              capture_output=True, text=True, timeout=120)

    alone = run("--jobs", "1")
    assert alone.returncode == 2 and '"error"' in alone.stdout
    for where in (client.scheduler.address, str(scheduler_file)):
        on_cluster = run("--dask", where)
        assert (on_cluster.returncode, on_cluster.stdout, on_cluster.stderr) == (
            alone.returncode, alone.stdout, alone.stderr)
