"""What the benchmark and its scripts write, by name and size: the results
file's name, and the context record beside it (scripts/context.py writes
it, the report tool reads it). Defined here once; both import it."""

# A results file is RESULTS_PREFIX + the root's processor name + " @ local
# date ... time ....txt" (parse.py reads the rest of the name).
RESULTS_PREFIX = "results_memory_windows_clusters_mac_mx @ "
RESULTS_SUFFIX = ".txt"

# The context record of RESULTS is RESULTS + CONTEXT_SUFFIX.
CONTEXT_SUFFIX = ".context.json"
CONTEXT_FORMAT = 1
# The largest context record, in bytes: a job of 4096 processes on as many
# hosts needs about 2 MiB; scripts/context.py leaves out facts to stay
# within it, and the report tool reads no more.
CONTEXT_LIMIT = 4 * 1024 * 1024
CONTEXT_LIMIT_TEXT = "4 MiB"


def is_results_name(name: str) -> bool:
    """Whether a file's name is one the benchmark gives its results files."""
    return name.startswith(RESULTS_PREFIX) and name.endswith(RESULTS_SUFFIX)
