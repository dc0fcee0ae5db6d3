"""Every command's --json output against its JSON Schema in docs/schema, on
results files that the real benchmark wrote under the real launcher: three
weekly checks of a fleet whose latest (two repeats) has a host that dropped,
a lone slow worker, a host replaced and a new kernel in the context record;
a job whose rates are infinite or not a number; a job of one process; and
the checked-in results file and console log. Each schema is also shown to
refuse a record with a field renamed, missing or retyped, and every command
of the parser that has --json to have a schema."""

import argparse
import copy
import json
import shutil

import jsonschema
import pytest

from conftest import DATA, EPOCH, HERE, report, simulated_workers
from vellastron_report import cli

SCHEMAS = HERE.parents[2] / "docs" / "schema"
SCHEMA_SUFFIX = ".schema.json"
SECONDS = (0.5, 1.0, 2.0)
HOSTS = ("node-01", "node-02", "node-03")
RANKS_PER_HOST = 3
WEEK = 7 * 24 * 3600
HOUR = 3600
ROOT_CLOCK = [reading for seconds in SECONDS for reading in (0, seconds)]
FACTS = {"cpu_model": "Test CPU", "memory_bytes": 16 * 1024 ** 3}

# Each job of the fleet: its week, its repeat's hour, its hosts, the root's
# kernel release in its context record, and whether the latest check's
# faults are in it: node-02 keeps 70% of its low speed rate, rank 1 alone
# takes twice as long in the high speed phase.
FLEET = {
    "w0": dict(week=0, hour=0, hosts=HOSTS, kernel="6.1", faults=False),
    "w1": dict(week=1, hour=0, hosts=HOSTS, kernel="6.1", faults=False),
    "w2a": dict(week=2, hour=0, hosts=("node-01", "node-02", "node-04"), kernel="6.2",
                faults=True),
    "w2b": dict(week=2, hour=1, hosts=("node-01", "node-02", "node-04"), kernel="6.2",
                faults=True),
}


def fleet_settings(week, hour, hosts, faults, **_):
    def seconds(host, rank):
        found = list(SECONDS)
        if faults and host == "node-02":
            found[1] /= 0.7
        if faults and rank == 1:
            found[2] *= 2
        return found
    return simulated_workers(EPOCH + week * WEEK + hour * HOUR, hosts, RANKS_PER_HOST, seconds)


def context_record(results, hosts, kernel, **_):
    record = {"format": 1, "results_file": results.name,
              "mpi": {"implementation": "Open MPI", "version": "4.1.4"},
              "root": dict(FACTS, host="node-00", kernel_release=kernel),
              "hosts": [{"host": host, "ranks": list(range(index * RANKS_PER_HOST + 1,
                                                           (index + 1) * RANKS_PER_HOST + 1)),
                         "facts": dict(FACTS, kernel_release=kernel)}
                        for index, host in enumerate(hosts)]}
    (results.parent / (results.name + ".context.json")).write_text(json.dumps(record))


@pytest.fixture(scope="module")
def inputs(launcher, tmp_path_factory):
    """The files the commands read: "fleet" a folder of the fleet's runs with
    their context records, "latest" the latest check's results files, and
    "odd" the other jobs' and the checked-in files."""
    fleet = tmp_path_factory.mktemp("fleet")
    latest = []
    for name, job in FLEET.items():
        directory = tmp_path_factory.mktemp(name)
        (made,) = launcher.run(directory, 1, clocks={0: ROOT_CLOCK}, names={0: "node-00"},
                               extra=fleet_settings(**job)).results_files
        folder = fleet / ("week%d" % job["week"])
        folder.mkdir(exist_ok=True)
        copied = folder / made.name
        shutil.copy(made, copied)
        context_record(copied, **job)
        if job["faults"]:
            latest.append(copied)
    # A root that measured no time, and workers with a zero and a
    # not-a-number time: figures that JSON can only carry as text.
    directory = tmp_path_factory.mktemp("odd")
    settings = {"VELLASTRON_TEST_SIMULATED_SIZE": 3,
                "VELLASTRON_TEST_SIMULATED_HOST_1": "node-01",
                "VELLASTRON_TEST_SIMULATED_SECONDS_1": "0,nan,1",
                "VELLASTRON_TEST_SIMULATED_HOST_2": "node-02",
                "VELLASTRON_TEST_SIMULATED_SECONDS_2": "0.5,1,2"}
    (odd,) = launcher.run(directory, 1, clocks={0: [0, 0, 1, 1.5, 2, 3]},
                          names={0: "node-00"}, extra=settings).results_files
    directory = tmp_path_factory.mktemp("alone")
    (alone,) = launcher.run(directory, 1, clocks={0: ROOT_CLOCK},
                            names={0: "node-00"}).results_files
    return {"fleet": fleet, "latest": latest,
            "odd": [odd, alone, DATA / "four-processes.txt", DATA / "four-processes.console.log"]}


def json_commands():
    """The commands whose parser has --json."""
    parser = cli._arguments()
    (commands,) = [action for action in parser._actions
                   if isinstance(action, argparse._SubParsersAction)]
    return sorted(name for name, command in commands.choices.items()
                  if any("--json" in action.option_strings for action in command._actions))


def schema(command):
    found = json.loads((SCHEMAS / (command + SCHEMA_SUFFIX)).read_text())
    jsonschema.Draft7Validator.check_schema(found)
    return jsonschema.Draft7Validator(found)


# Each command's runs with --json: the inputs they read.
RUNS = {
    "show": [lambda found: found["latest"] + found["odd"]],
    "slow": [lambda found: found["latest"] + found["odd"]],
    # A host absent from the latest weekly check is missing after a day.
    "history": [lambda found: [found["fleet"], "--missing-after", "1"],
                lambda found: found["odd"][:1]],
}


@pytest.fixture(scope="module")
def written(inputs):
    """{command: the documents that command --json writes over its inputs}."""
    found = {}
    for command in json_commands():
        if command not in RUNS:
            pytest.fail("%s has --json but no inputs to run it on here" % command)
        found[command] = []
        for arguments in RUNS[command]:
            result = report(command, "--json", *arguments(inputs))
            assert result.status in (0, 3) and result.stderr == "", result.stderr
            found[command].append(json.loads(result.stdout))
    return found


def test_every_command_with_json_has_a_schema_and_no_schema_is_stray():
    schemas = {path.name[:-len(SCHEMA_SUFFIX)] for path in SCHEMAS.glob("*" + SCHEMA_SUFFIX)}
    assert schemas == set(json_commands())


@pytest.mark.parametrize("command", json_commands())
def test_real_output_follows_the_schema(written, command):
    validator = schema(command)
    documents = written[command]
    for document in documents:
        errors = ["%s: %s" % ("/".join(map(str, error.absolute_path)), error.message)
                  for error in validator.iter_errors(document)]
        assert errors == []
        # The format comes first, so a reader sees it before anything else.
        for record in document if isinstance(document, list) else [document]:
            assert next(iter(record)) == "format"
    # The inputs reach the shapes and values that the schemas hold fixed.
    if command == "show":
        records = documents[0]
        assert {record["source"] for record in records} == {"results file", "console log"}
        assert {} in [record["phases"] for record in records]
        assert any(record["context"] for record in records)
        assert '"inf"' in json.dumps(records) and '"nan"' in json.dumps(records)
    elif command == "slow":
        assert {record["scope"] for record in documents[0]} == {"host", "worker"}
    else:
        statuses = {record["status"] for record in documents[0]["records"]}
        assert statuses >= {"ok", "missing", "new"} and statuses & {"suspect", "regressed"}
        assert any(record["context_changes"] for record in documents[0]["records"])
        assert '"inf"' in json.dumps(documents[1])


def _rename(old, new):
    def change(item):
        item[new] = item.pop(old)
    return change


def _remove(name):
    def change(item):
        del item[name]
    return change


def _set(name, value):
    def change(item):
        item[name] = value
    return change


# (command, the output's document to change, where in it, how)
BROKEN = {
    "show: no format": ("show", 0, [0], _remove("format")),
    "show: later format": ("show", 0, [0], _set("format", 2)),
    "show: processes renamed": ("show", 0, [0], _rename("processes", "process_count")),
    "show: processes as text": ("show", 0, [0], _set("processes", "4")),
    "show: worker rate renamed": ("show", 0, [0, "phases", "low_speed", "workers", 0],
                                  _rename("millions_per_sec", "millions_per_second")),
    "show: worker rate as other text": ("show", 0, [0, "phases", "low_speed", "workers", 0],
                                        _set("millions_per_sec", "fast")),
    "show: baseline phase missing": ("show", 0, [0, "baseline"], _remove("high_speed")),
    "show: unknown phase": ("show", 0, [0, "phases"], _rename("low_speed", "low speed")),
    "slow: percent renamed": ("slow", 0, [0], _rename("percent_below", "percent")),
    "slow: unknown scope": ("slow", 0, [0], _set("scope", "node")),
    "slow: ranks as text": ("slow", 0, [0], _set("ranks", "1,2,3")),
    "history: no format": ("history", 0, [], _remove("format")),
    "history: unknown status": ("history", 0, ["records", 0], _set("status", "slow")),
    "history: regressed missing": ("history", 0, ["records", 0], _remove("regressed")),
    "history: regressed as text": ("history", 0, ["records", 0], _set("regressed", "false")),
    "history: repeats as text": ("history", 0, ["checks", 0], _set("repeats", "1")),
    "history: field added to a run": ("history", 0, ["runs", 0], _set("user", "root")),
}


@pytest.mark.parametrize("command, index, where, change", BROKEN.values(), ids=BROKEN.keys())
def test_schema_refuses_a_changed_field(written, command, index, where, change):
    document = copy.deepcopy(written[command][index])
    item = document
    for step in where:
        item = item[step]
    change(item)
    with pytest.raises(jsonschema.ValidationError):
        schema(command).validate(document)
