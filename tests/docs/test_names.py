"""What every Markdown page of the checkout names in code exists: its
files, its programs' subcommands and options, its settings and its test
suites (doc_check.py says what counts); the report tool's suites each have
their row in docs/testing.md, and docs/layout.md names every module of the
report tool."""

# ctest: no jobs

import pathlib
import re

import pytest

import markdown_pages
from doc_check import check_names


def test_every_file_program_option_and_setting_named_exists(checkout, pages):
    problems = []
    for page, text in pages.items():
        problems += check_names(checkout, page, text)
    assert problems == []


# A sound span and the same span with one fault, and what is said of it.
CASES = [
    ("`scripts/slurm/check.sh`", "`scripts/slurm/chek.sh`",
     "no such file in the checkout: scripts/slurm/chek.sh"),
    ("`tests/unit/*_test.cpp`", "`tests/unit/*_tests.cpp`",
     "no such file in the checkout: tests/unit/*_tests.cpp"),
    ("`docs/man/`", "`docs/mans/`", "no such file in the checkout: docs/mans/"),
    ("`/usr/share/modulefiles/vellastron/{openmpi,mpich}`",
     "`docs/modulefile/vellastron.{tcl,lua,sh}.in`",
     "no such file in the checkout: docs/modulefile/vellastron.{tcl,lua,sh}.in"),
    ("`packaging/rpm/vellastron.rpmbuild`", "`packaging/rpm/vellastron.rpmbuilds`",
     "no such file in the checkout: packaging/rpm/vellastron.rpmbuilds"),
    ("`harness.py`", "`harnesses.py`", "no such file in the checkout: harnesses.py"),
    # Nothing to say: a placeholder names what a build or a run makes.
    ("`vellastron-VERSION.tar.gz` and `build/openmpi/vellastron-memory`",
     "`bench/VERSION/fidelity.sh` and `RESULTS.context.json`", None),
    ("`bench/RESULTS.md`", "`bench/RESULT.md`", "no such file in the checkout: bench/RESULT.md"),
    ("`vellastron-report history --json --plot heat.png runs/`",
     "`vellastron-report history --json --plots heat.png runs/`",
     "tools/report/vellastron-report history takes no option --plots"),
    ("`tools/report/vellastron-report --version`",
     "`tools/report/vellastron-report histroy runs/`",
     "tools/report/vellastron-report has no subcommand histroy"),
    ("`history --plot`", "`slow --plot`",
     "tools/report/vellastron-report slow takes no option --plot"),
    ("`mpirun -np 2 build/openmpi/vellastron-memory </dev/null`",
     "`build/openmpi/vellastron-memory --version`", "vellastron-memory takes no option --version"),
    ("`scripts/test.sh lint openmpi`", "`scripts/test.sh lint openmp`",
     "scripts/test.sh takes no openmp"),
    ("`sbatch --exclusive scripts/slurm/openmpi.sbatch --repeat 3`",
     "`sbatch --exclusive scripts/slurm/openmpi.sbatch --repeats 3`",
     "scripts/slurm/openmpi.sbatch takes no option --repeats"),
    ("`/usr/share/vellastron/slurm/check.sh --output runs --tasks-per-node 4 openmpi.sbatch`",
     "`/usr/share/vellastron/slurm/check.sh --output runs --task-per-node 4 openmpi.sbatch`",
     "scripts/slurm/check.sh takes no option --task-per-node"),
    ("`scripts/end-after-report.sh 60 mpiexec -n 2 build/mpich/vellastron-memory`",
     "`scripts/end-after-report.sh --grace 60 mpiexec -n 2 build/mpich/vellastron-memory`",
     "scripts/end-after-report.sh takes no option --grace"),
    ("`context.py record --console-log LOG -- mpirun -np 2`",
     "`context.py record --console LOG -- mpirun -np 2`",
     "scripts/context.py record takes no option --console"),
    ("`--missing-after DAYS`", "`--missing-before DAYS`",
     "no program of the project takes --missing-before"),
    ("`--allow-run-as-root`", "`--allow-run-as-user`",
     "no program of the project takes --allow-run-as-user"),
    ("`VELLASTRON_FINISH_GRACE=60`", "`VELLASTRON_FINISH_DELAY=60`",
     "no code reads VELLASTRON_FINISH_DELAY"),
    ("`FLAVOUR.report.real_runs`", "`FLAVOUR.report.real_run`", "no test FLAVOUR.report.real_run"),
]


@pytest.mark.parametrize("sound, faulty, fault", CASES, ids=[case[1] for case in CASES])
def test_the_check_finds_a_wrong_name_and_passes_the_right_one(checkout, sound, faulty, fault):
    assert check_names(checkout, "docs/page.md", "Run %s.\n" % sound) == []
    assert check_names(checkout, "docs/page.md", "Run %s.\n" % faulty) == (
        [] if fault is None else ["docs/page.md:1: " + fault])


def test_commands_of_shell_examples_are_checked_and_their_output_is_not(checkout):
    page = """Example:

```sh
tools/report/vellastron-report drain --apply \\
  --max-node 3 runs/   # the cap --nothing
```

```
$ vellastron-report slow --treshold 5 results_*.txt
vellastron-report show --cvs
```
"""
    assert check_names(checkout, "README.md", page) == [
        "README.md:4: tools/report/vellastron-report drain takes no option --max-node",
        "README.md:9: tools/report/vellastron-report slow takes no option --treshold"]


def report_suites(checkout):
    return {pathlib.PurePosixPath(path).stem[len("test_"):] for path in checkout.files
            if re.fullmatch(r"tools/report/tests/test_\w+\.py", path)}


def test_every_report_suite_has_its_row_in_the_table_of_docs_testing(checkout, pages):
    rows = re.findall(r"^\| `FLAVOUR\.report\.(\w+)` \|", pages["docs/testing.md"], re.M)
    assert sorted(rows) == sorted(set(rows))
    assert set(rows) == report_suites(checkout)


def test_docs_layout_names_every_module_of_the_report_tool(checkout, pages):
    named = {span for span, _line in markdown_pages.code_spans(pages["docs/layout.md"])}
    package = "tools/report/vellastron_report/"
    modules = {path[len(package):] for path in checkout.files
               if path.startswith(package) and "/" not in path[len(package):]
               and not path.endswith(("/__init__.py", "/__main__.py"))}
    assert modules and sorted(modules - named) == []
