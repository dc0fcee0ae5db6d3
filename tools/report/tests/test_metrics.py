"""The metrics of runs made up in Python (no MPI): what --latest publishes
when hosts move between roots, and the class families of --history."""

# ctest: no jobs (runs beside other tests)

import datetime
import io
import re

import model_fleets
from model_fleets import MONDAY
from vellastron_report import history, history_report, metrics


def make_run(week, root, rates, model=None):
    return model_fleets.make_run(MONDAY + datetime.timedelta(weeks=week), rates, root=root,
                                 classes={host: model for host in rates} if model else None)


def exposition(runs, **options):
    stream = io.StringIO()
    metrics.write(runs, stream, **options)
    return stream.getvalue()


def test_latest_publishes_each_hosts_newest_run_and_no_former_root():
    runs = [make_run(0, "old-root", {"a": 100, "b": 100}),
            make_run(1, "new-root", {"a": 90, "B.example.org": 80}),
            # A re-run of one host from a login node, after the weekly check.
            make_run(1, "login", {"a": 70})]
    runs[2].started += datetime.timedelta(days=2)
    text = exposition(runs, latest=True)
    rates = dict(re.findall(r'vellastron_worker_rate_millions_per_second\{host="([^"]+)",'
                            r'rank="\d+",phase="low_speed"\} (\S+)', text))
    # Each host once, from its newest run, under one name: of two spellings
    # reported as often, the newer.
    assert rates == {"a": "70.0", "B.example.org": "80.0"}
    roots = set(re.findall(r'vellastron_run_processes\{root="([^"]+)"\}', text))
    # The former root measured no host last: it publishes nothing any more.
    assert roots == {"new-root", "login"}


def test_history_metrics_carry_the_class_events():
    hosts = ["c%02d" % index for index in range(8)]
    runs = [make_run(week, "root", {host: 85.0 if week >= 6 else 100.0 for host in hosts},
                     "Model C") for week in range(8)]
    built = history.build(runs, 10)
    stream = io.StringIO()
    metrics.write_history(built, history_report.records(built), stream)
    text = stream.getvalue()
    assert 'vellastron_class_status{class="Model C, 64 GiB",phase="low_speed"} 2.0' in text
    assert re.search(r'vellastron_class_change_ratio\{class="Model C, 64 GiB",'
                     r'phase="low_speed"\} -0\.15', text)
    assert 'vellastron_host_status{host="c01",phase="low_speed"} 0.0' in text
    assert text.endswith("# EOF\n")
