#!/usr/bin/env bash
# Usage: end-after-report.sh GRACE LAUNCHER [ARGUMENTS...]
#
# Runs an MPI launcher (standard input as given to this script) and passes
# its standard output through byte for byte. Once the report's last line,
# "Press Enter to Exit.", has gone by, the job has GRACE seconds to end
# (a whole number of at least 1, read in base 10: 08 is 8); a launcher still
# running then is sent SIGTERM (SIGKILL 10 s later), a reason goes to
# standard error and the status is 124. Otherwise the status is the
# launcher's own. SIGTERM, SIGINT or SIGHUP to this script end the launcher,
# and then the script, with 128 + the signal's number.
#
# Why: Debian 12's MPICH 4.0.2 over UCX 1.13 can hang in MPI_Finalize when
# its messages go over TCP, after the report and the results file are
# complete. The bound is only for jobs whose standard input is not a
# terminal: at a terminal the prompt waits for the user's Enter.
set -u

if [ $# -lt 2 ] || ! [[ $1 =~ ^0*[1-9][0-9]{0,8}$ ]]; then
  echo "usage: $0 GRACE LAUNCHER [ARGUMENTS...]   (GRACE: whole seconds, at least 1)" >&2
  exit 2
fi
grace=$((10#$1))
shift
launcher_name=$1
# The closing line on its own, with or without a carriage return.
closing_pattern=$'^Press Enter to Exit\\.\r?$'

work=$(mktemp -d "${TMPDIR:-/tmp}/vellastron-output.XXXXXX") || exit 1
launcher='' passer='' watcher='' timer=''
# stop_helpers: ends the processes of this script that may still run.
# shellcheck disable=SC2317  # called from the EXIT trap
stop_helpers() {
  local pid
  for pid in $timer $watcher $passer; do kill -TERM "$pid" 2>/dev/null; done
}
trap 'stop_helpers; rm -rf "$work"' EXIT
mkfifo "$work/output" "$work/watched" || exit 1

# end_launcher: SIGTERM, then SIGKILL if it still runs 10 s later.
end_launcher() {
  local waited=0
  kill -TERM "$launcher" 2>/dev/null
  while kill -0 "$launcher" 2>/dev/null && [ "$waited" -lt 100 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -KILL "$launcher" 2>/dev/null
}
# Signals to this script end the launcher, which ends its job's processes.
# shellcheck disable=SC2317  # called from the traps below
on_signal() {
  trap '' TERM INT HUP
  [ -n "$launcher" ] && end_launcher
  exit $((128 + $1))
}
trap 'on_signal 15' TERM
trap 'on_signal 2' INT
trap 'on_signal 1' HUP

# A background command's input would be /dev/null: hand it this script's.
exec 4<&0
"$@" <&4 4<&- >"$work/output" &
launcher=$!
exec 4<&-
# The output goes through tee in blocks, unchanged, and a copy to grep, which
# only looks for the closing line and stops there; tee then keeps passing the
# rest through (-p: a reader gone is no error).
tee -p "$work/watched" <"$work/output" &
passer=$!
LC_ALL=C grep -a -q -m 1 -E "$closing_pattern" <"$work/watched" &
watcher=$!

# wait is interrupted by the signals above; a command in the foreground
# would hold them back until it ends.
wait "$watcher"
seen=$?
watcher=
if [ "$seen" -eq 0 ]; then
  # The grace runs from the moment the closing line went by.
  (
    sleeper=
    trap 'kill -TERM "$sleeper" 2>/dev/null; exit 0' TERM
    sleep "$grace" &
    sleeper=$!
    wait "$sleeper" || exit 0
    : >"$work/expired"
    end_launcher
  ) &
  timer=$!
fi
wait "$launcher"
status=$?
if [ -n "$timer" ]; then
  kill -TERM "$timer" 2>/dev/null
  wait "$timer" 2>/dev/null
  timer=
fi
# What the launcher still writes while it ends its job (its processes' ends
# are its to report) is passed on, for at most 10 s.
waited=0
while kill -0 "$passer" 2>/dev/null && [ "$waited" -lt 100 ]; do
  sleep 0.1
  waited=$((waited + 1))
done
kill -TERM "$passer" 2>/dev/null
wait "$passer" 2>/dev/null
passer=

if [ -e "$work/expired" ]; then
  reason="vellastron: the job was still running ${grace} s after its report ended, and was"
  reason+=" stopped. The report and the results file are complete"
  # The launcher says which MPI it is; only MPICH's is known to hang there.
  if timeout 10 "$launcher_name" --version </dev/null 2>&1 | grep -q HYDRA; then
    reason+="; this is the known hang of MPICH over TCP in MPI_Finalize (see the README)"
  fi
  echo "$reason." >&2
  exit 124
fi
exit "$status"
