#!/usr/bin/env bash
# One short libFuzzer run: fuzz-run.sh PROGRAM RUNS WORK ARTIFACTS SEEDS [FLAGS...]
# New inputs go to WORK (never into the seed folder); an input that fails the target is written
# to ARTIFACTS and the run fails.
set -euo pipefail
program="$1" runs="$2" work="$3" artifacts="$4" seeds="$5"
shift 5
rm -rf "$work"
mkdir -p "$work" "$artifacts"
rc=0
"$program" -runs="$runs" -seed=1 -artifact_prefix="$artifacts/" -print_final_stats=1 "$@" "$work" "$seeds" || rc=$?
if [ "$rc" -ne 0 ]; then
  echo "fuzz-run: $(basename "$program") failed (exit $rc); failing input(s) kept in $artifacts:" >&2
  ls -l "$artifacts" >&2 || true
fi
exit "$rc"
