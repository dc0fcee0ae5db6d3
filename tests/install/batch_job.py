"""An installed batch script run as a batch job of one node runs it, with
no Slurm here: stand-ins for srun, which runs the job's step once, here,
and scontrol, which names the job's output; the job's standard output in
vellastron-JOBID.out of the folder it runs in; and the MPI stack's
launcher, first on PATH as the stack's module puts it, starting two
processes as the allocation would give it."""

import json
import os
import pathlib
import stat
import subprocess

from vellastron_testing import RESULTS_PREFIX, launcher_command, refuse_job_where_none_is_claimed

JOB_ID = "4242"

STAND_INS = {
    "srun": '#!/bin/sh\nwhile [ "${1#-}" != "$1" ]; do shift; done\nexec "$@"\n',
    "scontrol": '#!/bin/sh\necho "   StdOut=$PWD/vellastron-%s.out"\n' % JOB_ID,
}

# The names under which Debian installs its MPI stacks' programs: on a host
# of the Red Hat family none is on PATH until a stack's module is loaded.
MPI_PROGRAM_PREFIXES = ("mpi", "orte", "ompi", "hydra", "opal_", "oshmem", "shmem")


def _script(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def slurm_stand_ins(folder):
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for name, text in STAND_INS.items():
        _script(folder / name, text)
    return folder


def stack_launcher(folder, name, mpiexec, flavour):
    """folder/name: the stack's launcher, by the name a job script calls,
    giving the job two processes. A script, not a link: Hydra looks for its
    proxy beside the path it was started by."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    command = " ".join("'%s'" % word for word in launcher_command(mpiexec, flavour, 2, {}, []))
    _script(folder / name, '#!/bin/sh\nexec %s "$@"\n' % command)
    return folder


def host_without_mpi(folder):
    """A folder of links to this machine's programs but its MPI stacks':
    the PATH of a host whose MPI comes with a module."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True)
    for entry in os.scandir("/usr/bin"):
        if not entry.name.startswith(MPI_PROGRAM_PREFIXES):
            (folder / entry.name).symlink_to(entry.path)
    return folder


class BatchJob:
    """What a batch script left in its folder: its status, its output and
    errors, the results files and the context record beside the last."""

    def __init__(self, finished, folder):
        self.status = finished.returncode
        self.console = (folder / ("vellastron-%s.out" % JOB_ID)).read_text().splitlines()
        self.errors = (folder / ("vellastron-%s.err" % JOB_ID)).read_text()
        self.results = sorted(p for p in folder.iterdir() if p.name.startswith(RESULTS_PREFIX)
                              and not p.name.endswith(".context.json"))
        record = pathlib.Path(str(self.results[-1]) + ".context.json") if self.results else None
        self.record = json.loads(record.read_text()) if record and record.exists() else None

    def describe(self):
        return "status %d\n--- output ---\n%s\n--- errors ---\n%s" % (
            self.status, "\n".join(self.console), self.errors)


def run_batch_script(script, folder, path, settings=None):
    """Runs the batch script in folder as the batch job of one node, with
    the stand-ins of srun and scontrol first on PATH and then path (a list
    of folders), and settings added to the environment."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    stand_ins = slurm_stand_ins(folder.parent / "slurm-stand-ins")
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("SLURM_", "OMPI_", "VELLASTRON_"))}
    env.update({"PATH": ":".join(str(p) for p in [stand_ins] + list(path)),
                "SLURM_JOB_ID": JOB_ID, "SLURM_JOB_NUM_NODES": "1"})
    env.update(settings or {})
    refuse_job_where_none_is_claimed()
    with open(folder / ("vellastron-%s.out" % JOB_ID), "w") as output, \
            open(folder / ("vellastron-%s.err" % JOB_ID), "w") as errors:
        finished = subprocess.run(["/usr/bin/timeout", "600", str(script)], cwd=folder, env=env,
                                  stdin=subprocess.DEVNULL, stdout=output, stderr=errors,
                                  timeout=660)
    return BatchJob(finished, folder)
