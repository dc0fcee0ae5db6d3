"""The vellastron-report command line.

Exit status: 0 done; 1 wrong usage or an output that cannot be written;
2 some input file could not be read as a report (the others were still
processed); 3 some host is slow (slow), dropped more than --threshold
(compare) or regressed (history). 2 wins over 3.
"""

import argparse
import importlib.util
import json
import os
import sys

from . import analysis, context, metrics, output
from .parse import InputError, read_run
from .version import version
from .paths import shown_path

EXIT_OK = 0
EXIT_USAGE = 1
EXIT_INPUT = 2
EXIT_SLOW = 3

PROGRAM = "vellastron-report"


class UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, "%s: %s\n" % (self.prog, message))


def _threshold(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text)
    if not 0 <= value < 100:
        raise argparse.ArgumentTypeError("must be at least 0 and below 100: %r" % text)
    return value


def _arguments():
    parser = _Parser(
        prog=PROGRAM,
        description="Reads the results files (or saved console logs) of vellastron-memory.",
        epilog="Exit status: 0 done, 1 wrong usage, 2 an input file failed "
               "(the others are still processed), 3 a host is slow (slow), dropped (compare "
               "--threshold) or regressed (history).")
    parser.add_argument("--version", action="version", version="%(prog)s " + version())
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    show = commands.add_parser("show", help="a table per file; or the records as JSON or CSV")
    show.add_argument("files", nargs="+", metavar="FILE")
    formats = show.add_mutually_exclusive_group()
    formats.add_argument("--json", action="store_true", help="write the records as JSON")
    formats.add_argument("--csv", action="store_true", help="write the records as CSV")

    slow = commands.add_parser(
        "slow", help="name the hosts more than PCT%% below their phase's median")
    slow.add_argument("files", nargs="+", metavar="FILE")
    slow.add_argument("--threshold", type=_threshold, default=10.0, metavar="PCT",
                      help="percent below the phase's median (default 10)")
    slow_formats = slow.add_mutually_exclusive_group()
    slow_formats.add_argument("--workers", action="store_true",
                              help="also list every slow worker by rank")
    slow_formats.add_argument("--json", action="store_true",
                              help="write a record per slow host and phase as JSON")

    compare = commands.add_parser("compare", help="each host's change per phase, NEW against OLD")
    compare.add_argument("old", metavar="OLD")
    compare.add_argument("new", metavar="NEW")
    compare.add_argument("--threshold", type=_threshold, metavar="PCT",
                         help="exit 3 when a host dropped more than PCT%% in some phase")

    history = commands.add_parser(
        "history", help="each host's latest run against its earlier runs; exit 3 on a regression")
    history.add_argument("files", nargs="+", metavar="FILE|DIR",
                         help="results files or console logs, or folders to search for "
                              "results files")
    history.add_argument("--threshold", type=_threshold, default=10.0, metavar="PCT",
                         help="percent below the host's own reference that is a regression "
                              "(default 10)")
    history_formats = history.add_mutually_exclusive_group()
    history_formats.add_argument("--json", action="store_true", help="write the records as JSON")
    history_formats.add_argument("--csv", action="store_true", help="write the records as CSV")
    history.add_argument("--plot", metavar="CHART",
                         help="also draw a heat map per phase, hosts by runs, .png or .svg")

    html = commands.add_parser(
        "html", help="the history as one HTML page: verdict, heat map, hosts, latest run, context")
    html.add_argument("files", nargs="+", metavar="FILE|DIR",
                      help="results files or console logs, or folders to search for results "
                           "files, as for history")
    html.add_argument("-o", "--output", required=True, metavar="REPORT.html",
                      help="the page to write")
    html.add_argument("--threshold", type=_threshold, default=10.0, metavar="PCT",
                      help="as for history (default 10)")

    metrics_command = commands.add_parser(
        "metrics", help="the figures in the OpenMetrics text format, for node_exporter")
    metrics_command.add_argument("files", nargs="+", metavar="FILE")
    metrics_command.add_argument("--latest", action="store_true",
                                 help="only the newest run of each root host")

    plot = commands.add_parser("plot", help="bar chart of the workers' rates per phase")
    plot.add_argument("files", nargs="+", metavar="FILE")
    plot.add_argument("-o", "--output", required=True, metavar="CHART",
                      help="the chart to write, .png or .svg")
    plot.add_argument("--threshold", type=_threshold, default=10.0, metavar="PCT",
                      help="highlight workers this many percent below the median (default 10)")
    plot.add_argument("--max-bars", type=int, default=300, metavar="N",
                      help="above N workers draw the sorted distribution instead of bars "
                           "(default 300)")
    return parser


def _report(failure):
    sys.stderr.write("%s: %s\n" % (PROGRAM, failure))


def _read_all(paths):
    """The runs that could be read, in the order given, and whether any failed.
    Every failure is reported as it is met."""
    runs, failed = [], False
    for path in paths:
        try:
            run = read_run(path)
        except InputError as failure:
            _report(failure)
            failed = True
            continue
        # The context only explains a run: a damaged record is reported and
        # the run is still used, with the exit status it has without it.
        try:
            run.context = context.load(path)
        except context.ContextError as failure:
            _report(failure)
        runs.append(run)
    return runs, failed


def _show(arguments):
    runs, failed = _read_all(arguments.files)
    if arguments.json:
        output.write_json(runs, sys.stdout)
    elif arguments.csv:
        output.write_csv(runs, sys.stdout)
    else:
        sys.stdout.write("\n\n".join(output.run_text(run) for run in runs))
        if runs:
            sys.stdout.write("\n")
    return EXIT_INPUT if failed else EXIT_OK


def _slow(arguments):
    runs, failed = _read_all(arguments.files)
    any_slow = False
    texts, found = [], []
    for run in runs:
        classes = context.hardware_classes(run)
        verdict = analysis.slow_hosts(run, arguments.threshold, classes)
        any_slow = any_slow or bool(verdict.slow)
        if arguments.json:
            found += output.slow_records(run, verdict)
        else:
            workers = (analysis.slow_workers(run, arguments.threshold, classes)
                       if arguments.workers else None)
            texts.append(output.slow_text(run, verdict, arguments.threshold, workers))
    if arguments.json:
        json.dump(found, sys.stdout, indent=2, allow_nan=False)
        sys.stdout.write("\n")
    elif texts:
        sys.stdout.write("\n\n".join(texts) + "\n")
    if failed:
        return EXIT_INPUT
    return EXIT_SLOW if any_slow else EXIT_OK


def _compare(arguments):
    runs, failed = _read_all([arguments.old, arguments.new])
    if failed:
        return EXIT_INPUT
    old, new = runs
    comparison = analysis.compare_runs(old, new)
    sys.stdout.write(output.compare_text(old, new, comparison) + "\n")
    limit = arguments.threshold
    dropped = limit is not None and any(value is not None and value < -limit
                                        for change in comparison.common
                                        for value in change.changes)
    return EXIT_SLOW if dropped else EXIT_OK


def _history(arguments):
    from . import history, history_report
    chart_format = _chart_format(arguments.plot, arguments.files) if arguments.plot else None
    paths, failed = [], False
    for path in arguments.files:
        found = history.results_files(path) if os.path.isdir(path) else [path]
        if not found:
            _report("%s: no results files in this folder" % shown_path(path))
            failed = True
        paths += found
    runs, unread = _read_all(paths)
    failed = failed or unread
    for run in [run for run in runs if run.started is None]:
        _report("%s: no start time in its name or closing line: left out of the history"
                % shown_path(run.path))
        failed = True
    runs = history.in_order([run for run in runs if run.started is not None])
    if not runs:
        return EXIT_INPUT if failed else EXIT_OK
    fleet = history.build(runs, arguments.threshold)
    if arguments.json:
        history_report.write_json(fleet, sys.stdout)
    elif arguments.csv:
        history_report.write_csv(fleet, sys.stdout)
    else:
        sys.stdout.write(history_report.text(fleet) + "\n")
    if chart_format:
        from . import heatmap
        _draw(heatmap.draw, arguments.plot, fleet, arguments.plot, chart_format)
    if failed:
        return EXIT_INPUT
    return EXIT_SLOW if any(record.regressed for record in fleet.records) else EXIT_OK


def _html(arguments):
    from . import history, html_report
    # A folder given is searched at any depth: the page must not land on a
    # results file of one, nor on a file given.
    if _is_input(arguments.output, arguments.files) or any(
            _is_input(arguments.output, history.results_files(path))
            for path in arguments.files if os.path.isdir(path)):
        raise UsageError("the page would overwrite an input file: %s"
                         % shown_path(arguments.output))
    problems, failed = [], []

    def note(message):
        _report(message)
        problems.append(message)
        failed.append(message)

    paths = []
    for path in arguments.files:
        found = history.results_files(path) if os.path.isdir(path) else [path]
        if not found:
            note("%s: no results files in this folder" % shown_path(path))
        paths += found
    runs = []
    for path in paths:
        try:
            run = read_run(path)
        except InputError as failure:
            note(str(failure))
            continue
        try:
            run.context = context.load(path)
        except context.ContextError as failure:
            # Named on the page too; the run is still used, and the exit
            # status is what it is without the record, as for history.
            _report(failure)
            problems.append(str(failure))
        if run.started is None:
            note("%s: no start time in its name or closing line: left out of the history"
                 % shown_path(run.path))
            continue
        runs.append(run)
    runs = history.in_order(runs)
    fleet = history.build(runs, arguments.threshold) if runs else None
    text = html_report.page(fleet, problems, arguments.threshold)
    try:
        html_report.write(text, arguments.output)
    except OSError as failure:
        raise UsageError("cannot write %s: %s" % (shown_path(arguments.output),
                                                  failure.strerror or failure))
    return EXIT_INPUT if failed else EXIT_OK


def _is_input(path, inputs):
    if not os.path.exists(path):
        return False
    for other in inputs:
        try:
            if os.path.samefile(path, other):
                return True
        except OSError:
            pass
    return False


def _metrics(arguments):
    runs, failed = _read_all(arguments.files)
    metrics.write(metrics.latest_runs(runs) if arguments.latest else runs, sys.stdout)
    return EXIT_INPUT if failed else EXIT_OK


def _chart_format(chart, inputs):
    """The chart's format from its name, after the checks that come before
    any input is read."""
    extension = os.path.splitext(chart)[1].lower()
    if extension not in (".png", ".svg"):
        raise UsageError("the chart's name must end in .png or .svg: %s" % shown_path(chart))
    if _is_input(chart, inputs):
        raise UsageError("the chart would overwrite an input file: %s" % shown_path(chart))
    if importlib.util.find_spec("matplotlib") is None:
        raise UsageError("charts need matplotlib (Debian: python3-matplotlib)")
    return extension[1:]


def _draw(function, chart, *arguments, hint=""):
    try:
        function(*arguments)
    except OSError as failure:
        raise UsageError("cannot write %s: %s" % (shown_path(chart), failure.strerror or failure))
    except ValueError as failure:
        # Among others, a chart of 2^16 pixels or more in either direction.
        raise UsageError("cannot draw %s: %s%s" % (shown_path(chart), failure, hint))


def _plot(arguments):
    if arguments.max_bars < 1:
        raise UsageError("--max-bars must be at least 1")
    image_format = _chart_format(arguments.output, arguments.files)
    from . import chart

    runs, failed = _read_all(arguments.files)
    drawable = [run for run in runs if run.phases]
    for run in runs:
        if not run.phases:
            sys.stderr.write("%s: %s: no cluster phases (1 process), left out of the chart\n"
                             % (PROGRAM, shown_path(run.path)))
    if drawable:
        _draw(chart.draw, arguments.output, drawable, arguments.output, image_format,
              arguments.threshold, arguments.max_bars,
              hint=" (give fewer files or a lower --max-bars)")
    elif not failed:
        raise UsageError("nothing to draw: no file has cluster phases")
    return EXIT_INPUT if failed else EXIT_OK


def main(argv=None):
    arguments = _arguments().parse_args(argv)
    command = {"show": _show, "slow": _slow, "compare": _compare, "plot": _plot,
               "history": _history, "metrics": _metrics, "html": _html}
    try:
        status = command[arguments.command](arguments)
        sys.stdout.flush()
        return status
    except UsageError as failure:
        _report(failure)
        return EXIT_USAGE
    except BrokenPipeError:
        # The reader went away (| head): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_OK
