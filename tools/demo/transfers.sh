#!/usr/bin/env bash
# File transfers scene: osprel against the monitoring-host simulator, a journal pull in full
# (decrypted with openssl, unpacked, first records shown) and a download cut after two blocks
# and resumed. Argument: the release build folder (default build-release).
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$here/build-release}"
case "$build" in /*) ;; *) build="$here/$build" ;; esac

work="$(mktemp -d /tmp/osprel-transfers-XXXXXX)"
trap 'rm -rf "$work"' EXIT

echo "== osprel: file transfers with the monitoring-host simulator (work folder $work)"
python3 "$here/tools/demo/transfers.py" --osprel "$build/bin/osprel" --work "$work"
