"""What the project's Markdown pages name, checked against the checkout: the
files their relative links lead to and the headings of their anchors; and,
in their code spans and the commands of their shell examples, the project's
files, its programs' subcommands and options, and its settings.

What counts, so that a check is strict and has no false alarm:

- A path is a word with a "/" whose first folder is one of the checkout's
  top-level entries or, for a page in a folder, one of that folder's (a
  path that starts anywhere else names a build, an installed tree or a
  run's folder); or a file name without a folder that ends in a source
  file's extension. It must be a tracked file or folder, one that the
  build writes from PATH.in, or, with wildcards or {a,b}, match one. A
  word with a placeholder of PLACEHOLDER (VERSION, JOBID) names what a run
  or a build makes, unless it is there as it is written.
- A command is a line whose first word (after NAME=VALUE, sudo, timeout N,
  python3 and sbatch with its options) is one of the project's programs: by
  its path in the checkout, or by an installed name (vellastron-report,
  vellastron-memory, check.sh, openmpi.sbatch, mpich.sbatch, context.py,
  end-after-report.sh); a span that starts with a subcommand of
  vellastron-report and says more is that command of it. Its subcommand
  and options must be the program's own: vellastron-report's and the
  Python scripts' from their real parsers (their --help), a shell script's
  from the options its case patterns and tests take; vellastron-memory
  takes none. scripts/test.sh takes the names of its stages.
- A span that is an option alone (--threshold PCT) must be an option of
  one of the project's programs, or one of the other programs' options
  listed in FOREIGN_OPTIONS.
- A setting VELLASTRON_NAME must be read somewhere in the code.
"""

import functools
import os
import pathlib
import re
import shlex
import subprocess
import sys

import markdown_pages

ROOT = pathlib.Path(__file__).resolve().parents[2]
PYTHON = sys.executable

# The file name extensions of the checkout's sources: a file name of one of
# them, without a folder, names a file of the checkout.
SOURCE_EXTENSIONS = (".py", ".sh", ".sbatch", ".cpp", ".c", ".h", ".cmake", ".js", ".css",
                     ".json", ".yml", ".md", ".in", ".def", ".rc", ".wxs", ".toml", ".lua",
                     ".tcl", ".cmd", ".manifest", ".rpmlintrc", ".png", ".log")
# Installed programs by their installed names, and the file of the
# checkout that each one is.
INSTALLED = {
    "vellastron-report": "tools/report/vellastron-report",
    "check.sh": "scripts/slurm/check.sh",
    "openmpi.sbatch": "scripts/slurm/openmpi.sbatch",
    "mpich.sbatch": "scripts/slurm/mpich.sbatch",
    "context.py": "scripts/context.py",
    "end-after-report.sh": "scripts/end-after-report.sh",
}
REPORT = INSTALLED["vellastron-report"]
# Programs that run a command given to them after some words of their
# own: how many (end-after-report.sh GRACE LAUNCHER ...).
WRAPPERS = {INSTALLED["end-after-report.sh"]: 1}
# The programs' file name extensions.
PROGRAMS = (".py", ".sh", ".sbatch")
# Files named on their own that the checkout does not hold, and why.
NOT_IN_CHECKOUT = {
    "summary.md": "the bench scripts write it into their output folder",
}
BENCHMARK = "vellastron-memory"
# Options of other programs that the pages name alone, by program.
FOREIGN_OPTIONS = {
    "--allow-run-as-root": "Open MPI's mpirun",
    "--chdir": "Slurm's sbatch",
    "--exclusive": "Slurm's sbatch",
    "--mpi": "Slurm's srun",
    "--nodelist": "Slurm's sbatch",
    "--ntasks-per-node": "Slurm's sbatch and srun",
    "--collector.textfile.directory": "prometheus-node-exporter",
    "--without": "rpmbuild",
    "--nodeps": "rpmbuild",
    "--test": "spack install",
    "--skip-test-step": "EasyBuild's eb",
}
# The folders of the pytest suites, by the prefix of their ctest names
# (FLAVOUR.report.SUITE is tools/report/tests/test_SUITE.py).
SUITES = {"report": "tools/report/tests", "scripts": "tests/scripts", "install": "tests/install",
          "support": "tests/support", "docs": "tests/docs"}
SUITE = re.compile(r"^(?:(?:FLAVOUR|openmpi|mpich)\.)?(%s)\.(\w+)$" % "|".join(SUITES))
# The placeholders the pages write in file names, as in vellastron-JOBID.out,
# RESULTS.context.json or VERSION.lua.
PLACEHOLDER = re.compile(r"(?<![A-Za-z])(VERSION|JOBID|RESULTS|HOST|PREFIX|NAME|STACK|FLAVOUR|DIR)"
                         r"(?![A-Za-z])")
ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*=")
SETTING = re.compile(r"\bVELLASTRON_[A-Z0-9_]*[A-Z0-9]")
NUMBER = re.compile(r"^-[0-9.]+|^-(inf|nan)$")
SEPARATORS = {"|", "||", "&&", ";", "&", "(", ")"}
# Words before a command that are the shell's or run it.
SHELL_WORDS = {"sudo", "exec", "env", "!", "if", "then", "else", "do", "while", "until"}
REDIRECTIONS = {"<", ">", ">>", "<<", "<<<", ">&", "<&", "&>"}


class Interface:
    """What a program takes: its options, and its subcommands, each with
    its own options (argparse's), or the words it takes first (stages)."""

    def __init__(self, options, subcommands=None, words=None):
        self.options = set(options)
        self.subcommands = subcommands or {}
        self.words = words

    def all_options(self):
        return self.options.union(*self.subcommands.values())


class Checkout:
    """The checkout's files and folders, and its programs. Outside a git
    checkout, files is None."""

    def __init__(self, root=ROOT):
        self.root = pathlib.Path(root)
        self.files = tracked_files(self.root)
        if self.files is None:
            return
        self.folders = {str(pathlib.PurePosixPath(f).parent) for f in self.files}
        for folder in list(self.folders):
            while folder not in (".", ""):
                folder = str(pathlib.PurePosixPath(folder).parent)
                self.folders.add(folder)
        self.names = {pathlib.PurePosixPath(f).name for f in self.files}

    def exists(self, path):
        return path in self.files or path.rstrip("/") in self.folders

    def matching(self, pattern):
        """Whether a pattern with wildcards or {a,b} names tracked files."""
        alternatives = [pattern]
        braces = re.search(r"\{([^{}]*,[^{}]*)\}", pattern)
        if braces:
            alternatives = [pattern[:braces.start()] + choice + pattern[braces.end():]
                            for choice in braces.group(1).split(",")]
        regexes = [re.compile("^" + re.escape(p.rstrip("/")).replace(r"\*", "[^/]*")
                              .replace(r"\?", "[^/]") + "$") for p in alternatives]
        candidates = self.files | self.folders
        if "/" not in pattern:
            candidates = self.names
        return all(any(r.match(c) for c in candidates) for r in regexes)

    def text(self, path):
        return (self.root / path).read_text(encoding="utf-8", errors="replace")

    @functools.cached_property
    def code(self):
        """Every tracked file but the pages, the man pages and these tests,
        as one text: where settings are read."""
        texts = []
        for path in sorted(self.files):
            if not path.endswith(".md") and not path.startswith(("docs/man/", "tests/docs/")) \
                    and (self.root / path).stat().st_size < 1 << 20:
                texts.append(self.text(path))
        return "\n".join(texts)

    def interface(self, program):
        """The interface of a program of the checkout (its path), or of
        vellastron-memory; None for a file that is no program."""
        if program == BENCHMARK:
            return Interface(())
        return _interface(self.root, program)

    @functools.cached_property
    def every_option(self):
        """The options of every program of the checkout."""
        options = set()
        for path in sorted(self.files):
            if path == REPORT or self.is_script(path) or (
                    path.startswith(("scripts/", "bench/")) and path.endswith(PROGRAMS)):
                found = self.interface(path)
                if found is not None:
                    options |= found.all_options()
        return options

    def is_script(self, path):
        with open(self.root / path, "rb") as stream:
            return stream.read(2) == b"#!"


def tracked_files(root):
    """The checkout's files, tracked or new but not ignored, that exist; None
    outside a git checkout."""
    try:
        listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z", "--cached", "--others",
                                 "--exclude-standard"], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60)
    except OSError:
        return None
    if listed.returncode != 0:
        return None
    return {name for name in listed.stdout.decode().split("\0")
            if name and (root / name).is_file()}


# --- the programs' interfaces ---------------------------------------------------------
def _run(argv):
    finished = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    return finished.stdout + finished.stderr


def usage_options(help_text):
    """The options of argparse's --help: in its usage lines, and at the
    head of each entry of its lists."""
    heads = [help_text.split("\n\n")[0]]
    heads += re.findall(r"^  (-\S.*?)(?:\s{2,}|$)", help_text, re.M)
    return set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", "\n".join(heads)))


@functools.lru_cache(maxsize=None)
def _interface(root, program):
    path = root / program
    if not path.is_file():
        return None
    text = path.read_text(encoding="utf-8", errors="replace")
    first = text.split("\n", 1)[0]
    if program == REPORT:
        return _argparse_interface([PYTHON, str(path)], True)
    if program.endswith(".py") or "python" in first:
        # The user's programs answer --help; the tests' runners are read.
        if "ArgumentParser" in text and program.startswith(("scripts/", "bench/")):
            return _argparse_interface([PYTHON, str(path)], "add_subparsers" in text)
        return Interface(re.findall(r"[\"'](--[a-z][\w-]*)[\"']", text))
    if program.endswith((".sh", ".sbatch")) or re.match(r"#!.*\b(ba|da)?sh\b", first):
        return _shell_interface(text)
    return None


def _argparse_interface(argv, subcommands):
    options = usage_options(_run(argv + ["--help"]))
    if not subcommands:
        return Interface(options)
    refused = re.search(r"invalid choice: .*\(choose from ([^)]*)\)", _run(argv + ["\x01"]))
    assert refused, "%s names no subcommands" % argv
    names = [name.strip(" '\"") for name in refused.group(1).split(",")]
    return Interface(options, {name: usage_options(_run(argv + [name, "--help"]))
                               for name in names})


def _shell_interface(text):
    """A shell script's options: those its case patterns and its tests of
    an argument take; and, for a script of stages, their names."""
    code = re.sub(r"\\\n", " ", text)
    lines = [line for line in code.splitlines() if not line.lstrip().startswith("#")]
    options = set()
    for line in lines:
        pattern = re.match(r"^\s*((?:-[\w-]+|\*)(?:\s*\|\s*(?:-[\w-]+|\*))*)\s*\)", line)
        if pattern:
            options.update(re.findall(r"--?[A-Za-z][\w-]*", pattern.group(1)))
        options.update(re.findall(r"=\s*\"?(--?[A-Za-z][\w-]*)\"?\s*\]", line))
    stages = re.search(r"^all_stages=\(([^)]*)\)", code, re.M)
    return Interface(options, words=set(stages.group(1).split()) if stages else None)


# --- reading a page -----------------------------------------------------------------------
def words_of(text):
    """A command line's words, split where the shell splits them, with
    its comments, redirections and their targets left out, in commands."""
    lexer = shlex.shlex(text, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    try:
        tokens = list(lexer)
    except ValueError:
        tokens = text.split()
    commands, command, skip = [], [], False
    for token in tokens:
        if skip:
            skip = False
        elif token in SEPARATORS:
            commands.append(command)
            command = []
        elif token in REDIRECTIONS:
            skip = True
        else:
            command.append(token)
    commands.append(command)
    return [c for c in commands if c]


def unwrapped(words):
    """The words from the program on: without assignments, sudo, timeout
    and its bound, python3, and sbatch with its options."""
    while words:
        first = words[0]
        if ASSIGNMENT.match(first) or first in SHELL_WORDS:
            words = words[1:]
        elif first == "timeout":
            words = words[1:]
            while words and words[0].startswith("-"):
                words = words[1:]
            words = words[1:]
        elif first in ("python3", "/usr/bin/python3", "bash", "sh") and len(words) > 1 \
                and not words[1].startswith("-"):
            words = words[1:]
        elif first == "sbatch":
            words = words[1:]
            while words and words[0].startswith("-"):
                words = words[1:]
        else:
            return words
    return words


def bare(word):
    """A word without the brackets and quotes around it and the punctuation
    after it."""
    return word.lstrip("[({'\"").rstrip("])}'\",;:.")


class PageChecker:
    """What one page names in code, checked: the problems found, a line each."""

    def __init__(self, checkout, page):
        self.checkout = checkout
        self.page = page
        self.folder = str(pathlib.PurePosixPath(page).parent)
        self.problems = []

    def problem(self, line, text):
        self.problems.append("%s:%d: %s" % (self.page, line, text))

    # --- files
    def resolved(self, word):
        """The word as a path of the checkout (from its root or the page's
        folder), or None when it starts outside the checkout."""
        first = word.split("/", 1)[0]
        roots = [""] if self.checkout.exists(first) else []
        if self.folder != "." and self.checkout.exists(self.folder + "/" + first):
            roots.append(self.folder + "/")
        return [r + word for r in roots] if roots else None

    def check_path(self, word, line, alone):
        """A word that may be a path; alone, the word is all of its span."""
        word = bare(word)
        if not word or "://" in word or "=" in word or "@" in word or word in NOT_IN_CHECKOUT \
                or word.startswith(("/", "./", "~", "$", "%", "-", "\\", "<")):
            return
        if "/" in word:
            candidates = self.resolved(word)
            if candidates is None:
                return
        elif alone and word.endswith(SOURCE_EXTENSIONS) and not word.startswith("."):
            candidates = [word]
        else:
            return
        for candidate in candidates:
            if "/" not in candidate and candidate in self.checkout.names:
                return
            if self.checkout.exists(candidate) or (candidate + ".in") in self.checkout.files:
                return
            if re.search(r"[*?{]", candidate) and self.checkout.matching(candidate):
                return
        if PLACEHOLDER.search(word):
            return
        self.problem(line, "no such file in the checkout: %s" % word)

    # --- commands
    def program(self, words):
        """The program of a command and the words given to it, or None."""
        if not words:
            return None
        first = words[0]
        name = first.rsplit("/", 1)[-1]
        if name == BENCHMARK:
            return BENCHMARK, words[1:]
        candidates = self.resolved(first) if "/" in first else None
        for candidate in candidates or []:
            if candidate in self.checkout.files and (
                    candidate in INSTALLED.values() or self.checkout.is_script(candidate)):
                return candidate, words[1:]
        if name in INSTALLED and (first == name or first.startswith("/")):
            return INSTALLED[name], words[1:]
        report = self.checkout.interface(REPORT)
        if first in report.subcommands and len(words) > 1:
            return REPORT, words
        return None

    def check_command(self, words, line):
        found = self.program(words)
        if found is None:
            return
        program, arguments = found
        interface = self.checkout.interface(program)
        if interface is None:
            return
        subcommand, positionals = None, 0
        for index, word in enumerate(arguments):
            word = bare(word) if word.startswith("[") or word.endswith("]") else word
            if word == "--":
                return
            if word.startswith("-") and len(word) > 1 and not NUMBER.match(word):
                option = word.split("=", 1)[0]
                allowed = interface.subcommands[subcommand] if subcommand else interface.options
                if option not in allowed:
                    self.problem(line, "%s%s takes no option %s" % (
                        program, " " + subcommand if subcommand else "", option))
                continue
            if program in WRAPPERS and positionals == WRAPPERS[program]:
                # The rest is the command that the program runs.
                self.check_command(unwrapped(arguments[index:]), line)
                return
            positionals += 1
            if not re.fullmatch(r"[a-z][\w-]*", word):
                continue  # a value, a placeholder or a path
            if interface.subcommands and subcommand is None:
                if word not in interface.subcommands:
                    self.problem(line, "%s has no subcommand %s" % (program, word))
                    return
                subcommand = word
            elif interface.words is not None and word not in interface.words:
                self.problem(line, "%s takes no %s" % (program, word))

    def check_span(self, text, line):
        for setting in SETTING.findall(text):
            if not re.search(r"\b%s\b" % setting, self.checkout.code):
                self.problem(line, "no code reads %s" % setting)
        suite = SUITE.match(text)
        if suite and "%s/test_%s.py" % (SUITES[suite.group(1)], suite.group(2)) \
                not in self.checkout.files:
            self.problem(line, "no test %s" % text)
        commands = words_of(text)
        if len(commands) == 1 and commands[0][0].startswith("--"):
            for word in commands[0]:
                option = bare(word).split("=", 1)[0]
                if option.startswith("--") and option != "--" and \
                        option not in self.checkout.every_option | set(FOREIGN_OPTIONS):
                    self.problem(line, "no program of the project takes %s" % option)
            return
        for words in commands:
            for word in words:
                self.check_path(word, line, alone=len(commands) == 1 and len(words) == 1)
            self.check_command(unwrapped(words), line)


def check_names(checkout, page, text):
    """The problems with what the page names in code, one line each."""
    checker = PageChecker(checkout, page)
    for span, line in markdown_pages.code_spans(text):
        checker.check_span(span, line)
    for command, line in markdown_pages.fence_commands(text):
        checker.check_span(command, line)
    return checker.problems


def broken_links(checkout, page, text, anchors_of):
    """The page's relative links that lead to no file of the checkout, or
    to a heading that the page linked to lacks; anchors_of(path) gives a
    page's anchors."""
    broken = []
    folder = pathlib.PurePosixPath(page).parent
    for target, anchor, line in markdown_pages.links(text):
        if re.match(r"^[a-z]+:", target):
            continue
        linked = os.path.normpath(str(folder / target)) if target else page
        if not checkout.exists(linked):
            broken.append("%s:%d: no such file: %s" % (page, line, target))
        elif anchor and linked.endswith(".md") and anchor not in anchors_of(linked):
            broken.append("%s:%d: no heading for #%s in %s" % (page, line, anchor, linked))
    return broken
