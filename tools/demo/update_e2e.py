#!/usr/bin/env python3
"""Update scene end to end: the monitoring host delivers an update package to osprel, and
`update` installs it.

  update_e2e.py BUILD [--work DIR] [--agent-only] [--limit SECONDS] [--pki DIR]

BUILD is the build folder (its bin/ holds osprel, update, regtool and the stand-in libraries).
A fresh device root gets an old application in \\ATM. The monitoring-host simulator
(tools/host_sim/host_sim.py, TLS on loopback) announces a software-update download (job 9010)
and pushes the package MASTER7.ZIP (MASTER.ZIP on Windows CE 6), made here with zipfile; the
first transfer is cut after two blocks, the second resumes from the agent's partial file. The
agent stores the package in the downloaded-update folder (\\UPDATE7, \\UPDATE\\KV4810CE on Windows
CE 6, unless PLATFORM_UPDATE_DOWNLOAD_DIR names another) and writes remote-command code 3 into the
mailbox; it is then
ended by SIGTERM. Then tools/demo/update.py --root takes over the same device root: the banking
application's part and `update`, which installs the package into \\ATM and requests the reset
through "RST1:". With --agent-only the scene stops once the agent has done its part.

Exit code 0 when every step happened: the cut and the resume, the stored package equal to the
host's, mailbox code 3, osprel ending cleanly, and (without --agent-only) the update's success
with the reset request.
"""
import argparse
import base64
import io
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import run_osprel  # noqa: E402  (the simulated machine and the wait for a program's end)
import show_host_log  # noqa: E402  (the agent's result characters)
import update as update_scene  # noqa: E402  (the old application and the tree listing)

PACKAGE = update_scene.package_name()  # a full package, named as the machine's version takes it
NOTICE = "060090100UPDATE-0002"     # job 9010, data "UPDATE-0002"
BLOCK = 4096
CUT_AFTER = 2
MAILBOX = "2:2905"
RELEASE = {
    "UpdateInfo.dat": "AP 9.3 (delivered by the host)\r\n",
    "Pelvor.exe": "Pelvor AP 9.3\n",
    "new.dll": "a library of the new release\n",
    "data/settings.ini": "[AP]\nVersion=9.3\n",
}


def make_package(path):
    """The release as a zip, with a screen catalogue that compresses little, so that the
    transfer takes several blocks."""
    rnd = random.Random(93)
    buf = io.BytesIO()
    entries = [(rel, text.encode("latin-1")) for rel, text in RELEASE.items()]
    catalogue = base64.encodebytes(bytes(rnd.randrange(256) for _ in range(18000)))
    entries.append(("data/screens.txt", b"Screen catalogue of AP 9.3\n" + catalogue))
    with zipfile.ZipFile(buf, "w") as z:
        for rel, data in entries:
            z.writestr(zipfile.ZipInfo(rel, date_time=(2026, 1, 15, 9, 0, 0)), data, zipfile.ZIP_DEFLATED)
    with open(path, "wb") as f:
        f.write(buf.getvalue())
    return buf.getvalue()


def host_events(log):
    return run_osprel.log_records(log, lambda rec: rec.get("job") == "9010" and rec.get("event"))


def mailbox(root):
    r = subprocess.run([sys.executable, os.path.join(TOOLS, "devroot", "build_devroot.py"), root,
                        "--get", MAILBOX + ":u16"], stdout=subprocess.PIPE, universal_newlines=True, timeout=60)
    return r.stdout.strip()


def host_options(package_path):
    push = {"file": package_path, "name": PACKAGE, "block": BLOCK}
    return {"termid": "ATM0001", "headerid": "HDR0001", "pull_switch": "N",
            "notices": [NOTICE, NOTICE],
            "transfers": [{"push": dict(push, cut_after=CUT_AFTER)}, {"push": push}]}


def lay_out(root, port, pki, timeout=120):
    run_osprel.build_root(root, port, pki, timeout)
    for rel, text in update_scene.OLD_APP.items():
        path = os.path.join(root, "ATM", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def show_delivery(log):
    """The 9010 transfers as the host logged them; (cut after CUT_AFTER blocks, a later try resumed
    with a matching CRC-32, pushed to the end)."""
    tries, cut, resumed, pushed = 0, False, False, False
    for e in host_events(log):
        if e["event"] == "resume_offer":
            tries += 1
            print("try %d: the agent's answer to the start: %s%s" % (
                tries, e["answer"], "" if "crc_ok" not in e else
                " (CRC-32 of the host's first %d bytes %s)" % (e["offset"], "matches" if e["crc_ok"] else "DIFFERS")))
            resumed = resumed or (tries > 1 and bool(e.get("crc_ok")))
        elif e["event"] == "cut":
            cut = cut or len(e["trace"].split()) == CUT_AFTER
            print("try %d: the agent took %d blocks (%s), then the connection dropped"
                  % (tries, len(e["trace"].split()), e["trace"]))
        else:
            pushed = pushed or e["event"] == "pushed"
            result = "" if "result" not in e or e["result"] == "1" else \
                " with %s" % show_host_log.result_text(e["result"])
            print("try %d: %s%s, the agent answered the blocks: %s" % (tries, e["event"], result, e.get("trace", "")))
    return cut, resumed, pushed


def agent_part(build, work, limit, pki):
    """The host's delivery; True when the agent stored the package and set the mailbox."""
    root = os.path.join(work, "root")
    if not pki:
        pki = os.path.join(work, "pki")
        subprocess.run(["bash", os.path.join(TOOLS, "pki", "make_test_pki.sh"), pki], check=True,
                       stdout=subprocess.DEVNULL)
    package_path = os.path.join(work, PACKAGE)
    package = make_package(package_path)
    sim, port, log = run_osprel.start_host(work, pki, limit + 30, host_options(package_path))
    over = threading.Event()
    agents = []
    # The agent reconnects to the host's port while it runs: it goes as soon as the host does.
    watcher = run_osprel.end_with_the_simulator(sim, over, lambda: run_osprel.running(agents),
                                                run_osprel.tell_agent_ended)
    try:
        lay_out(root, port, pki)
        print("== osprel on the simulated machine; the host pushes %s (%d bytes, blocks of %d) by job 9010"
              % (PACKAGE, len(package), BLOCK))
        env = dict(os.environ, PLATFORM_DEVICE_ROOT=root)
        with open(os.path.join(work, "osprel.out"), "w") as out:
            agent = subprocess.Popen([os.path.join(build, "bin", "osprel")], env=env, stdout=out,
                                     stderr=subprocess.STDOUT)
            agents.append(agent)
            start = time.monotonic()
            code = ""
            # The agent answers the last block before it writes the mailbox: wait for both.
            while time.monotonic() - start < limit and agent.poll() is None:
                if any(e["event"] == "pushed" for e in host_events(log)):
                    code = mailbox(root)
                    if code == "3":
                        break
                time.sleep(0.2)
            took = time.monotonic() - start
            if agent.poll() is None:
                agent.send_signal(signal.SIGTERM)
            rc = run_osprel.wait_exit(agent, 15)
    finally:
        over.set()
        watcher.join()
        sim.kill()
        sim.wait()
    if agent.pid in watcher.told:
        print("after %.1f s osprel was ended with its host; it ended with %s" % (took, rc))
    else:
        print("after %.1f s osprel was sent SIGTERM; it ended with %s" % (took, rc))

    cut, resumed, pushed = show_delivery(log)
    # Where the agent stores it, as it and update read the setting.
    stored = os.path.join(update_scene.host_path(root, update_scene.download_folder()), PACKAGE)
    same = os.path.isfile(stored) and open(stored, "rb").read() == package
    print("%s\\%s: %s" % (update_scene.download_folder(), PACKAGE, "the same bytes as the host's" if same else
                                 "DIFFERS from the host's" if os.path.exists(stored) else "MISSING"))
    code = mailbox(root)
    print("remote-command mailbox (NVRAM area 2 offset 2905): %s (3: an update is waiting)" % code)
    steps = [("cut after %d blocks" % CUT_AFTER, cut), ("resumed", resumed), ("pushed", pushed),
             ("stored", same), ("mailbox 3", code == "3"), ("osprel ended cleanly", rc == 0)]
    failed = [name for name, ok in steps if not ok]
    if failed:
        print("NOT DONE: " + ", ".join(failed))
    return not failed


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", help="build folder")
    ap.add_argument("--work", help="work folder (default: a temporary one, removed at the end)")
    ap.add_argument("--agent-only", action="store_true", help="stop once the agent has done its part")
    ap.add_argument("--limit", type=float, default=60.0, help="longest wait for the delivery")
    ap.add_argument("--pki", help="an existing test PKI (tools/pki/make_test_pki.sh) instead of a new one")
    args = ap.parse_args(argv)
    build = os.path.abspath(args.build)
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="update-e2e-")
    os.makedirs(work, exist_ok=True)
    try:
        if not agent_part(build, work, args.limit, args.pki and os.path.abspath(args.pki)):
            return 1
        if args.agent_only:
            return 0
        print()
        print("== update takes over the device root the agent left")
        sys.stdout.flush()
        return subprocess.call([sys.executable, os.path.join(HERE, "update.py"), build,
                                "--root", os.path.join(work, "root"), "--work", os.path.join(work, "update")])
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
