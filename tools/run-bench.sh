#!/usr/bin/env bash
# Runs every benchmark built in the given (release) build folder.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-release}"
case "$build" in /*) ;; *) build="$here/$build" ;; esac
# The compression corpus lives beside the repository, in shared/bench-corpus (BENCH_CORPUS overrides).
export BENCH_CORPUS="${BENCH_CORPUS:-$here/../shared/bench-corpus}"
if [ -z "$(ls -A "$BENCH_CORPUS" 2>/dev/null)" ]; then
  echo "run-bench: the benchmark corpus is missing or empty: $BENCH_CORPUS" >&2
  echo "run-bench: put the compression corpus there (or set BENCH_CORPUS to its folder)" >&2
  exit 1
fi
root="$(mktemp -d /tmp/devroot-bench-XXXXXX)"
trap 'rm -rf "$root"' EXIT
export PLATFORM_DEVICE_ROOT="$root"
for b in "$build"/bin/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
