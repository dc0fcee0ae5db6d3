"""scripts/run.sh, the way to run the benchmark by hand from a checkout: it
leaves each run's results file with its context record beside it, whether
the console is read whole or cut short, once or repeated, and refuses a
count of repeats that is no count."""

import json
import os
import pathlib
import subprocess

import pytest

from vellastron_testing import thp_file_mode

PROJECT = pathlib.Path(__file__).resolve().parents[2]
REPORT = PROJECT / "tools" / "report" / "vellastron-report"


def history_checks(folder):
    finished = subprocess.run([str(REPORT), "history", "--json", str(folder)],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=300)
    assert finished.returncode == 0, finished.stderr
    return json.loads(finished.stdout)["checks"]


# The console as the user reads it: whole, or only its first lines, the
# reader gone long before the job ends; one run, or repeats.
@pytest.mark.parametrize("arguments, environment, runs, reader", [
    ([], {}, 1, ""),
    ([], {}, 1, " | head -3"),
    (["--repeat", "2"], {}, 2, ""),
    ([], {"VELLASTRON_REPEATS": "2"}, 2, ""),
])
def test_run_script_leaves_results_file_and_its_record(tmp_path, arguments, environment, runs,
                                                       reader):
    if os.environ.get("VELLASTRON_MPI_FLAVOUR") != "openmpi":
        pytest.skip("scripts/run.sh runs Open MPI's build")
    finished = subprocess.run(["sh", "-c", 'timeout 600 "$0" "$@" 2%s' % reader,
                               str(PROJECT / "scripts" / "run.sh")] + arguments,
                              cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, env=dict(os.environ, **environment))
    assert finished.returncode == 0, finished.stderr
    if reader:
        assert len(finished.stdout.splitlines()) == 3
    results = sorted(path for path in tmp_path.iterdir() if path.name.endswith(".txt"))
    assert len(results) == runs
    for path in results:
        record = json.loads(pathlib.Path(str(path) + ".context.json").read_text())
        assert record["results_file"] == path.name
        assert record["root"]["kernel_release"] == os.uname().release
        assert record["root"]["transparent_huge_pages_enabled"] == thp_file_mode("enabled")
        assert record["mpi"]["implementation"] == "Open MPI"
        assert record["launcher_command"][-1].endswith("vellastron-memory")
    # The runs of one day are the repeats of one check.
    assert [check["repeats"] for check in history_checks(tmp_path)] == [runs]


@pytest.mark.parametrize("arguments", [["--repeat", "0"], ["--repeat", "x", "2"], ["2", "3"]])
def test_run_script_refuses_a_bad_repeat_count(tmp_path, arguments):
    finished = subprocess.run(["timeout", "60", str(PROJECT / "scripts" / "run.sh")] + arguments,
                              cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True)
    assert finished.returncode == 2
    assert "usage:" in finished.stderr and "--repeat R" in finished.stderr
    assert list(tmp_path.iterdir()) == []
