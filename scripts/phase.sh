#!/usr/bin/env bash
# Times the phases of a build or test run, wall clock and CPU, so a log shows
# where the time went.
#
#   source scripts/phase.sh; phase_run NAME COMMAND [ARG...]; phase_report
#   bash scripts/phase.sh NAME COMMAND [ARG...]      (the same as one phase_run)
#   bash scripts/phase.sh --report
#
# Each phase appends one line to $TOVIMAR_PHASE_LOG (nothing is recorded when it
# is unset). One make invocation is one run: the first phase of a new run
# ($TOVIMAR_PHASE_RUN differs from the one at the head of the log) starts the log
# afresh. CPU time is that of the command and everything it waited for.

# phase_run NAME COMMAND...: runs COMMAND in a subshell (a fork starts with zero
# CPU times, so the subshell's children are COMMAND alone) and records it.
phase_run() {
  local name=$1
  shift
  (
    # Recorded on the way out, so that a command that stops the subshell under
    # `set -e` is recorded too, with its status.
    trap '_phase_record "$name" "$started" $?' EXIT
    started=$EPOCHREALTIME
    "$@"
  )
}

_phase_record() {
  local name=$1 started=$2 status=$3 ended=$EPOCHREALTIME stat
  [ -n "${TOVIMAR_PHASE_LOG:-}" ] || return 0
  # The CPU time of the waited-for children, from this subshell's own stat
  # (fields 16 and 17, in clock ticks); read without forking, which would reset it.
  read -r -a stat </proc/$BASHPID/stat
  _phase_open_run
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$started" "$ended" "${stat[15]}" "${stat[16]}" "$status" \
    >>"$TOVIMAR_PHASE_LOG"
}

_phase_open_run() {
  local run=${TOVIMAR_PHASE_RUN:-none}
  mkdir -p "$(dirname "$TOVIMAR_PHASE_LOG")"
  if [ ! -f "$TOVIMAR_PHASE_LOG" ] || [ "$(head -n 1 "$TOVIMAR_PHASE_LOG")" != "run $run" ]; then
    printf 'run %s\n' "$run" >"$TOVIMAR_PHASE_LOG"
  fi
}

# phase_report: prints the phases of the current run as a table. Phases may
# overlap, so the total wall time is from the first start to the last end.
phase_report() {
  [ -n "${TOVIMAR_PHASE_LOG:-}" ] && [ -f "$TOVIMAR_PHASE_LOG" ] || return 0
  echo
  echo "Phase times ($(nproc) cores; CPU = user + sys of the phase's processes):"
  tail -n +2 "$TOVIMAR_PHASE_LOG" | awk -F'\t' -v tick="$(getconf CLK_TCK)" '
    { cpu_s = ($4 + $5) / tick
      printf "  %-28s %8.1f s wall %8.1f s CPU%s\n", $1, $3 - $2, cpu_s, ($6 == 0 ? "" : "  (failed: " $6 ")")
      if (NR == 1 || $2 < first) first = $2
      if (NR == 1 || $3 > last) last = $3
      cpu += cpu_s }
    END { if (NR) printf "  %-28s %8.1f s wall %8.1f s CPU\n", "total", last - first, cpu }'
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    --report) phase_report ;;
    "") echo "usage: $0 NAME COMMAND [ARG...] | --report" >&2; exit 2 ;;
    *)
      # A failed phase of a make run ends it: show the table now.
      phase_run "$@" || { status=$?; phase_report >&2; exit "$status"; } ;;
  esac
fi
