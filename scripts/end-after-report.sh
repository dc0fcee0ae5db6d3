#!/usr/bin/env bash
# Usage: end-after-report.sh GRACE LAUNCHER [ARGUMENTS...]
#
# Runs an MPI launcher (standard input as given to this script) and passes
# its standard output through line by line. Once the report's last line,
# "Press Enter to Exit.", has gone by, the job has GRACE seconds to end; a
# launcher still running then is sent SIGTERM (SIGKILL 10 s later), a reason
# goes to standard error and the status is 124. Otherwise the status is the
# launcher's own.
#
# Why: Debian 12's MPICH 4.0.2 over UCX 1.13 can hang in MPI_Finalize when
# its messages go over TCP, after the report and the results file are
# complete. The bound is only for jobs whose standard input is not a
# terminal: at a terminal the prompt waits for the user's Enter.
set -u

if [ $# -lt 2 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 GRACE LAUNCHER [ARGUMENTS...]" >&2
  exit 2
fi
grace=$1
shift
closing_line="Press Enter to Exit."

fifo_dir=$(mktemp -d "${TMPDIR:-/tmp}/vellastron-output.XXXXXX") || exit 1
trap 'rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/output" || exit 1

# A background command's input would be /dev/null: hand it this script's.
exec 4<&0
"$@" <&4 4<&- >"$fifo_dir/output" &
launcher=$!
exec 4<&-
exec 3<"$fifo_dir/output"
# Signals to this script reach the launcher, which ends its job's processes.
trap 'kill -TERM "$launcher" 2>/dev/null' TERM INT HUP

deadline=
while :; do
  if [ -n "$deadline" ]; then
    left=$((deadline - SECONDS))
    [ "$left" -le 0 ] && break
    IFS= read -r -t "$left" line <&3
  else
    IFS= read -r line <&3
  fi
  status=$?
  if [ "$status" -eq 0 ]; then
    printf '%s\n' "$line"
    if [ -z "$deadline" ] && [ "${line%$'\r'}" = "$closing_line" ]; then
      deadline=$((SECONDS + grace))
    fi
  elif [ "$status" -gt 128 ]; then
    break # the grace has run out with the output still open
  else
    [ -n "$line" ] && printf '%s' "$line"
    break # end of the output
  fi
done
# The output has ended or the grace has run out: wait for the launcher,
# until the deadline if the closing line was seen.
while kill -0 "$launcher" 2>/dev/null; do
  if [ -n "$deadline" ] && [ "$SECONDS" -ge "$deadline" ]; then
    kill -TERM "$launcher" 2>/dev/null
    # Pass on what the launcher still writes while it ends its job (its
    # processes' ends are its to report), for at most 10 s; then make sure.
    timeout 10 cat <&3
    kill -KILL "$launcher" 2>/dev/null
    wait "$launcher" 2>/dev/null
    echo "vellastron: the job was still running ${grace} s after its report ended, and was" \
      "stopped. The report and the results file are complete; this is the known hang of" \
      "MPICH over TCP in MPI_Finalize (see the README)." >&2
    exit 124
  fi
  sleep 0.2
done
exec 3<&-
wait "$launcher"
