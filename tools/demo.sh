#!/usr/bin/env bash
# Runs the main job on the built-in simulated machine: osprel against the monitoring-host
# simulator on loopback, on a fresh device root, and what the host saw and the agent left behind.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-release}"
case "$build" in /*) ;; *) build="$here/$build" ;; esac

work="$(mktemp -d /tmp/osprel-demo-XXXXXX)"
trap 'rm -rf "$work"' EXIT

echo "== osprel against the monitoring-host simulator (work folder $work)"
rc=0
python3 "$here/tools/demo/run_osprel.py" --osprel "$build/bin/osprel" --work "$work" --second-copy || rc=$?
root="$work/root"

echo
echo "== what the host saw"
python3 "$here/tools/demo/show_host_log.py" "$work/host.jsonl"
echo
echo "== the run"
python3 - "$work/result.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
print("everything seen after %.1f s; osprel ended with %s on SIGTERM" % (r["seconds_to_all_seen"], r.get("osprel_rc")))
if "second_rc" in r:
    print("a second osprel went down by itself with %s after %.1f s" % (r["second_rc"], r["second_secs"]))
if r["missing"]:
    print("NOT SEEN: " + ", ".join(r["missing"]))
PY
echo
echo "== left behind in the device root"
(cd "$root" && ls -1 *.zip 2>/dev/null | sed 's/^/journal export: /') || true
echo "remote-command mailbox (NVRAM area 2 offset 2905): $(python3 "$here/tools/devroot/build_devroot.py" "$root" --get 2:2905:u16)"
echo
echo "== \\Osprel.LOG (agent start, links and end)"
grep -aE "Agent Start|already exists|Connection to ATMS|\[SendLogInData\]|Agent End" "$root/Osprel.LOG" | cut -c1-200

# The scenes of the other deliverables, each on a fresh device root of its own.
results=("osprel against the monitoring host: $([ $rc -eq 0 ] && echo ok || echo FAILED)")
scene() {
  local title="$1"
  shift
  echo
  echo "######## $title"
  local r=0
  "$@" || r=$?
  results+=("$title: $([ $r -eq 0 ] && echo ok || echo "FAILED ($r)")")
  [ $r -eq 0 ] || rc=1
}
scene "file transfers (journal pull, download with a resume)" "$here/tools/demo/transfers.sh" "$build"
scene "software update end to end (host push by job 9010 with a resume, agent, update)" \
  python3 "$here/tools/demo/update_e2e.py" "$build"
scene "EMV transactions through libkestrin.so" "$here/tools/demo/emv.sh" "$build"
scene "ticket printer through the XFS manager (quellit, xfs_client, simulated GEN5 printer)" \
  python3 "$here/tools/demo/xfs_printer.py" "$build"
scene "ticket-printer control (tessaly_host, libtessaly.so, XFS manager, quellit, simulated GEN5 printer)" \
  python3 "$here/tools/demo/tessaly_printer.py" "$build"

echo
echo "== summary"
printf '  %s\n' "${results[@]}"
exit $rc
