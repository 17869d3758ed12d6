#!/usr/bin/env bash
# The EMV kernel's scene: kestrin_host loads libkestrin.so and runs three transactions against
# cards of the card simulator: one approved offline, one declined offline and one that goes
# online (the issuer approves, authenticates and sends a script of each kind).
#   tools/demo/emv.sh BUILD_FOLDER
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$here/build-release}"
case "$build" in /*) ;; *) build="$here/$build" ;; esac
host="$build/bin/kestrin_host"
profiles="$here/tools/kestrin_host/profiles"
if [ ! -x "$host" ]; then
  echo "emv.sh: $host not found; build the folder first" >&2
  exit 2
fi

rc=0
for scene in approved declined online; do
  echo "== $scene: $(sed -n '1s/^# //p' "$profiles/$scene.card")"
  "$host" --card "$profiles/$scene.card" || rc=$?
  echo
done
exit $rc
