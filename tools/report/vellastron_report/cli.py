"""The vellastron-report command line.

Exit status: 0 done; 1 wrong usage or an output that cannot be written
(for drain and recheck, also a reader that went away); 2 some input file
could not be read as a report (the others were still processed), or
scontrol or a step of a re-check failed (drain, recheck, metrics --slurm);
3 some host is slow (slow), dropped more than --threshold (compare) or
regressed (history, drain), or a node re-checked is still not ok (recheck).
2 wins over 3, and 1 over both.
"""

import argparse
import datetime
import importlib.util
import os
import sys
from typing import TYPE_CHECKING, Any, Callable, List, NoReturn, Optional, Tuple

from . import analysis, context, drawing, formats, inputs, metrics, output, streams
from .cache import Cache, default_path
from .inputs import Problems
from .model import Run
from .version import version
from .paths import shown_path, shown_text

if TYPE_CHECKING:   # imported where a command needs it
    from .history import History

EXIT_OK = 0
EXIT_USAGE = 1
EXIT_INPUT = 2
EXIT_SLOW = 3

PROGRAM = "vellastron-report"


class UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, "%s: %s\n" % (self.prog, message))


def _bounded(convert: Callable[[str], Any], what: str, within: Callable[[Any], bool],
             bounds: str) -> Callable[[str], Any]:
    """The reading of a numeric option: its text converted (else it is not
    what), and held within its bounds."""
    def read(text: str) -> Any:
        try:
            value = convert(text)
        except ValueError:
            raise argparse.ArgumentTypeError("not %s: %r" % (what, text))
        if not within(value):
            raise argparse.ArgumentTypeError("must be %s: %r" % (bounds, text))
        return value
    return read


_threshold = _bounded(float, "a number", lambda value: 0 <= value < 100,
                      "at least 0 and below 100")
_days = _bounded(float, "a number", lambda value: 0 < value < 36500, "above 0 and below 36500")
_percent = _bounded(float, "a number", lambda value: 0 <= value <= 100,
                    "at least 0 and at most 100")
_count = _bounded(int, "a whole number", lambda value: value >= 0, "0 or more")


def _moment(text: str) -> datetime.datetime:
    try:
        return datetime.datetime.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a date and time (YYYY-MM-DD[THH:MM[:SS]]): %r"
                                         % text)


def _fleet_options(command: argparse.ArgumentParser) -> None:
    """The options of every command that judges a fleet's history."""
    command.add_argument("--missing-after", type=_days, metavar="DAYS",
                         help="a host whose latest check is older than the fleet's latest "
                              "check by more than DAYS is missing (default: 1.5 times the "
                              "usual spacing of a host's checks)")
    command.add_argument("--now", type=_moment, metavar="TIME",
                         help="the time of reading (YYYY-MM-DD[THH:MM[:SS]], local time; "
                              "default: now): a results file dated more than a day after "
                              "it is left out")
    caching = command.add_mutually_exclusive_group()
    caching.add_argument("--cache", metavar="PATH",
                         help="the cache of what was read before (default: "
                              "$XDG_CACHE_HOME/vellastron/report.sqlite3, or "
                              "~/.cache/vellastron/report.sqlite3)")
    caching.add_argument("--no-cache", action="store_true",
                         help="read every file, and keep nothing for the next run")


def _cap_options(command: argparse.ArgumentParser) -> None:
    command.add_argument("--max-percent", type=_percent, default=10.0, metavar="PCT",
                         help="drain no one when more of the fleet's Slurm nodes regressed "
                              "than PCT%% of them or --max-nodes, whichever is more "
                              "(default 10)")
    command.add_argument("--max-nodes", type=_count, default=1, metavar="N",
                         help="the cap never stops fewer than N nodes (default 1)")


def _arguments() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROGRAM,
        description="Reads the results files (or saved console logs) of vellastron-memory.",
        epilog="Exit status: 0 done, 1 wrong usage or an output that cannot be written, "
               "2 an input file failed (the others are still processed) or scontrol or a "
               "re-check failed (drain, recheck, metrics --slurm), 3 a host is slow (slow), "
               "dropped (compare --threshold) or regressed (history, drain), or a node "
               "re-checked is not ok (recheck).")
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
    _fleet_options(history)

    html = commands.add_parser(
        "html", help="the history as one HTML page: verdict, heat map, hosts, latest run, context")
    html.add_argument("files", nargs="+", metavar="FILE|DIR",
                      help="results files or console logs, or folders to search for results "
                           "files, as for history")
    html.add_argument("-o", "--output", required=True, metavar="REPORT.html",
                      help="the page to write")
    html.add_argument("--threshold", type=_threshold, default=10.0, metavar="PCT",
                      help="as for history (default 10)")
    _fleet_options(html)

    metrics_command = commands.add_parser(
        "metrics", help="the figures in the OpenMetrics text format, for node_exporter")
    metrics_command.add_argument("files", nargs="+", metavar="FILE|DIR")
    metrics_kinds = metrics_command.add_mutually_exclusive_group()
    metrics_kinds.add_argument("--latest", action="store_true",
                               help="only the newest run of each root host, each series "
                                    "labelled by what it measures")
    metrics_kinds.add_argument("--history", action="store_true",
                               help="history's verdicts per host and phase instead of the "
                                    "figures; folders are searched for results files")
    metrics_command.add_argument("--threshold", type=_threshold, default=10.0, metavar="PCT",
                                 help="with --history, as for history (default 10)")
    metrics_command.add_argument("--slurm", action="store_true",
                                 help="with --history, also the nodes that drain set aside "
                                      "and recheck's reservations, read with scontrol")
    _fleet_options(metrics_command)

    drain_command = commands.add_parser(
        "drain", help="the Slurm drains that history's verdicts call for; a dry run "
                      "unless --apply")
    drain_command.add_argument("files", nargs="+", metavar="FILE|DIR",
                               help="results files or console logs, or folders to search "
                                    "for results files")
    drain_command.add_argument("--apply", action="store_true",
                               help="run the scontrol commands instead of printing them")
    drain_command.add_argument("--resume", action="store_true",
                               help="also resume the nodes drained by this command whose "
                                    "latest check is ok")
    _cap_options(drain_command)
    drain_command.add_argument("--threshold", type=_threshold, default=10.0, metavar="PCT",
                               help="as for history (default 10)")
    _fleet_options(drain_command)

    recheck_command = commands.add_parser(
        "recheck", help="check the nodes that drain set aside again, in a reservation, and "
                        "return those that are ok; a dry run unless --apply",
        usage="%(prog)s FILE|DIR... [--apply] [--threshold PCT] [--now TIME] "
              "[--missing-after DAYS] -- CHECK [ARGUMENT...]")
    recheck_command.add_argument("files", nargs="+", metavar="FILE|DIR",
                                 help="results files or console logs, or folders to search "
                                      "for results files: the check must write into one of "
                                      "them")
    recheck_command.add_argument("--apply", action="store_true",
                                 help="run the re-check instead of printing what it runs")
    recheck_command.add_argument("--threshold", type=_threshold, default=10.0, metavar="PCT",
                                 help="as for history (default 10)")
    _fleet_options(recheck_command)

    plot = commands.add_parser("plot", help="bar chart of the workers' rates per phase")
    plot.add_argument("files", nargs="+", metavar="FILE")
    plot.add_argument("-o", "--output", required=True, metavar="CHART",
                      help="the chart to write, .png or .svg")
    plot.add_argument("--threshold", type=_threshold, default=10.0, metavar="PCT",
                      help="highlight workers this many percent below the median (default 10)")
    plot.add_argument("--max-bars", type=int, default=drawing.MAX_BARS, metavar="N",
                      help="above N workers draw the sorted distribution instead of bars "
                           "(default %d)" % drawing.MAX_BARS)
    return parser


def _parse(argv: List[str]) -> argparse.Namespace:
    """The arguments; for recheck, the words after the first -- are the
    check to run (arguments.check), as they are."""
    parser = _arguments()
    if argv[:1] == ["recheck"] and "--" in argv:
        split = argv.index("--")
        arguments = parser.parse_args(argv[:split])
        arguments.check = argv[split + 1:]
        return arguments
    arguments = parser.parse_args(argv)
    arguments.check = []
    return arguments


def _report(failure: object) -> None:
    """One line on standard error. With standard error closed or failing the
    line is lost, and the command goes on with its output and its status."""
    try:
        sys.stderr.write("%s: %s\n" % (PROGRAM, shown_text(str(failure))))
        sys.stderr.flush()
    except (AttributeError, OSError, ValueError):
        pass


def _write_text(text: str) -> None:
    """Text for people on standard output, with what a host name or a
    context record holds that would act on a terminal (an escape, a carriage
    return) escaped as in paths."""
    sys.stdout.write("\n".join(shown_text(line) for line in text.split("\n")))


def _read_all(paths: List[str], pairs: bool = True) -> Tuple[List[Run], bool]:
    return inputs.read_runs(paths, Problems(_report), pairs)


def _fleet(arguments: argparse.Namespace,
           problems: Optional[Problems] = None) -> Tuple[Optional["History"], bool]:
    """The fleet's History from the files and folders given (None when no
    run could be read), and whether any input failed. Read through the
    cache, and the walk over the checks kept there, unless --no-cache."""
    from . import history
    store = None if arguments.no_cache else Cache(arguments.cache or default_path(), _report)
    try:
        runs, failed = inputs.fleet(arguments.files, problems if problems is not None
                                    else Problems(_report), arguments.now, store)
        fleet = history.build(runs, arguments.threshold, missing_after=arguments.missing_after,
                              kept=store) if runs else None
    finally:
        if store is not None:
            store.close()
    return fleet, failed


def _show(arguments: argparse.Namespace) -> int:
    runs, failed = _read_all(arguments.files)
    if arguments.json:
        formats.write_json(output.run_records(runs), sys.stdout)
    elif arguments.csv:
        output.write_csv(runs, sys.stdout)
    else:
        _write_text("\n\n".join(output.run_text(run) for run in runs))
        if runs:
            sys.stdout.write("\n")
    return EXIT_INPUT if failed else EXIT_OK


def _slow(arguments: argparse.Namespace) -> int:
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
        formats.write_json(found, sys.stdout)
    elif texts:
        _write_text("\n\n".join(texts) + "\n")
    if failed:
        return EXIT_INPUT
    return EXIT_SLOW if any_slow else EXIT_OK


def _compare(arguments: argparse.Namespace) -> int:
    runs, failed = _read_all([arguments.old, arguments.new], pairs=False)
    if failed:
        return EXIT_INPUT
    old, new = runs
    comparison = analysis.compare_runs(old, new)
    _write_text(output.compare_text(old, new, comparison) + "\n")
    limit = arguments.threshold
    dropped = limit is not None and any(value is not None and value < -limit
                                        for change in comparison.common
                                        for value in change.changes)
    return EXIT_SLOW if dropped else EXIT_OK


def _history(arguments: argparse.Namespace) -> int:
    from . import history_report
    chart_format = _chart_format(arguments.plot, arguments.files) if arguments.plot else None
    fleet, failed = _fleet(arguments)
    if fleet is None:
        return EXIT_INPUT if failed else EXIT_OK
    if arguments.json:
        formats.write_json(history_report.document(fleet), sys.stdout)
    elif arguments.csv:
        history_report.write_csv(fleet, sys.stdout)
    else:
        _write_text(history_report.text(fleet) + "\n")
    if chart_format:
        from . import heatmap
        _draw(heatmap.draw, arguments.plot, fleet, arguments.plot, chart_format)
    if failed:
        return EXIT_INPUT
    return EXIT_SLOW if fleet.regressed else EXIT_OK


def _html(arguments: argparse.Namespace) -> int:
    from . import html_report
    _check_output(arguments.output, arguments.files, "the page")
    # What went wrong with the inputs is named on the page as on standard
    # error; a damaged context record too, though the run is still used and
    # the status is what it is without the record, as for history.
    problems = Problems(_report)
    fleet, failed = _fleet(arguments, problems)
    text = html_report.page(fleet, problems, arguments.threshold, inputs.read_again)
    try:
        html_report.write(text, arguments.output)
    except OSError as failure:
        raise UsageError("cannot write %s: %s" % (shown_path(arguments.output),
                                                  failure.strerror or failure))
    return EXIT_INPUT if failed else EXIT_OK


def _check_output(path: str, given: List[str], what: str) -> None:
    """Refuses, before anything is read, an output that would replace an
    input or one that is not a regular file (whole_file.refusal)."""
    from .whole_file import refusal
    problem = refusal(path, inputs.read_files(given), what)
    if problem:
        raise UsageError(problem)


def _metrics(arguments: argparse.Namespace) -> int:
    if arguments.slurm and not arguments.history:
        raise UsageError("--slurm goes with --history")
    if arguments.history:
        from . import history_report
        fleet, failed = _fleet(arguments)
        if fleet is not None:
            nodes = None
            if arguments.slurm:
                # Read before anything is written: a failure leaves no output.
                from . import drain, slurm
                try:
                    nodes = drain.drained_nodes(fleet, slurm.read_nodes(),
                                                slurm.read_reservations())
                except slurm.ScontrolError as failure:
                    return _slurm_failed(failure)
            metrics.write_history(fleet, history_report.records(fleet), sys.stdout, nodes)
        return EXIT_INPUT if failed else EXIT_OK
    runs, failed = _read_all(arguments.files)
    metrics.write(runs, sys.stdout, latest=arguments.latest)
    return EXIT_INPUT if failed else EXIT_OK


def _say(line: str) -> None:
    """One line of drain's or recheck's output, written at once: a reader
    that went away is an output that cannot be written, since what they
    report is what they did."""
    try:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        raise streams.OutputError("the reader went away (broken pipe)")


def _slurm_failed(failure: Exception) -> int:
    """An scontrol that failed, or a step of a re-check: exit 2."""
    _report(failure)
    return EXIT_INPUT


def _drain(arguments: argparse.Namespace) -> int:
    from . import drain, slurm
    fleet, failed = _fleet(arguments)
    if fleet is None:
        return EXIT_INPUT if failed else EXIT_OK
    try:
        plan = drain.plan(fleet, slurm.read_nodes(), arguments.max_percent,
                          arguments.max_nodes, arguments.resume)
        _say(plan.text(arguments.apply).rstrip("\n"))
        if arguments.apply:
            drain.apply(plan, _say)
    except slurm.ScontrolError as failure:
        return _slurm_failed(failure)
    if failed:
        return EXIT_INPUT
    return EXIT_SLOW if fleet.regressed else EXIT_OK


def _recheck(arguments: argparse.Namespace) -> int:
    from . import recheck, slurm
    if not arguments.check:
        raise UsageError("recheck needs the check to run, after --: "
                         "recheck FILE|DIR... -- CHECK [ARGUMENT...]")
    fleet, failed = _fleet(arguments)
    if fleet is None:
        return EXIT_INPUT if failed else EXIT_OK

    def judge() -> "History":
        again, _ = _fleet(arguments)
        if again is None:
            raise recheck.RecheckError("no run could be read after the check")
        return again

    try:
        plan = recheck.plan(fleet, slurm.read_nodes(), slurm.read_reservations(),
                            arguments.check)
        _say(plan.text(arguments.apply).rstrip("\n"))
        outcome = recheck.apply(plan, judge, _say) if arguments.apply else None
    except (slurm.ScontrolError, recheck.RecheckError) as failure:
        return _slurm_failed(failure)
    if failed:
        return EXIT_INPUT
    return EXIT_SLOW if outcome is not None and outcome.drained else EXIT_OK


def _chart_format(chart: str, given: List[str]) -> str:
    """The chart's format from its name, after the checks that come before
    any input is read."""
    extension = os.path.splitext(chart)[1].lower()
    if extension not in (".png", ".svg"):
        raise UsageError("the chart's name must end in .png or .svg: %s" % shown_path(chart))
    _check_output(chart, given, "the chart")
    if importlib.util.find_spec("matplotlib") is None:
        raise UsageError("charts need matplotlib (Debian: python3-matplotlib)")
    return extension[1:]


def _draw(function: Callable[..., None], chart: str, *arguments: Any) -> None:
    try:
        function(*arguments)
    except OSError as failure:
        raise UsageError("cannot write %s: %s" % (shown_path(chart), failure.strerror or failure))
    except Exception as failure:  # whatever the drawing library raises
        # Among others, a chart of 2^16 pixels or more in either direction.
        raise UsageError("cannot draw %s: %s" % (shown_path(chart), failure or
                                                 type(failure).__name__))


def _plot(arguments: argparse.Namespace) -> int:
    if arguments.max_bars < 1:
        raise UsageError("--max-bars must be at least 1")
    image_format = _chart_format(arguments.output, arguments.files)
    from . import chart

    runs, failed = _read_all(arguments.files)
    drawable = [run for run in runs if run.phases]
    for run in runs:
        if not run.phases:
            _report("%s: no cluster phases (1 process), left out of the chart"
                    % shown_path(run.path))
    if drawable:
        _draw(chart.draw, arguments.output, drawable, arguments.output, image_format,
              arguments.threshold, arguments.max_bars)
    elif not failed:
        raise UsageError("nothing to draw: no file has cluster phases")
    return EXIT_INPUT if failed else EXIT_OK


def main(argv: Optional[List[str]] = None) -> int:
    if sys.stdout is None or sys.stderr is None:
        streams.hold_standard_descriptors()
    if sys.stdout is not None:
        streams.escape_what_cannot_be_shown(sys.stdout)
    original = sys.stdout
    sys.stdout = streams.Output(original)  # type: ignore[assignment]  # the stream's interface
    try:
        return _run(argv)
    except streams.OutputError as failure:
        _report("cannot write the output: %s" % failure)
        streams.discard_stdout(original)
        return EXIT_USAGE
    except BrokenPipeError:
        # The reader went away (| head): stop quietly.
        streams.discard_stdout(original)
        return EXIT_OK
    finally:
        sys.stdout = original


def _run(argv: Optional[List[str]]) -> int:
    try:
        arguments = _parse(sys.argv[1:] if argv is None else list(argv))
    except SystemExit:
        # --help and --version write on standard output too.
        sys.stdout.flush()
        raise
    if hasattr(arguments, "files"):
        arguments.files = inputs.expanded(arguments.files)
    command = {"show": _show, "slow": _slow, "compare": _compare, "plot": _plot,
               "history": _history, "metrics": _metrics, "drain": _drain, "html": _html,
               "recheck": _recheck}
    try:
        status = command[arguments.command](arguments)
    except UsageError as failure:
        _report(failure)
        status = EXIT_USAGE
    sys.stdout.flush()
    return status
