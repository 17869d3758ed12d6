#!/usr/bin/env python3
"""The whole simulated cash machine at once, on one fresh device root.

  machine.py BUILD [--work DIR] [--pki DIR] [--limit SECONDS]

BUILD is the build folder (its bin/ holds the programs and the stand-in libraries). The device root
is laid out as the banking application leaves it (NVRAM with versions, operation mode and error
totals, a journal, the device data files, "VigilonCE.INI" with the host simulator's port, the
certificates, an old application in \\ATM); then, all at the same time on that root:

- agent: `osprel` against the monitoring-host simulator (tools/host_sim/host_sim.py, TLS on
  loopback): login, public key, software versions, service mode and device status on link 1; a
  remote command (machine information) on link 2; the journal pull on link 3, taken in full,
  then decrypted with openssl and unpacked here; the host pushes the update package MASTER7.ZIP by
  job 9010, cut after two blocks and resumed from the agent's part. A second `osprel` started
  meanwhile must go down by itself.
- update: once the agent has stored the package in \\UPDATE7 and set mailbox code 3, the banking
  application's part: it takes the code, sets RMSFileUpdate=1 and starts `update`, which installs
  the package into \\ATM and requests the reset through "RST1:". The agent runs on meanwhile and is
  ended by SIGTERM (its WM_CLOSE) when the update is over.
- ticket printer: `quellit` writes its XFS registration, then `tessaly_host` loads the control
  (libtessaly.so), opens "TicketPrinter" through the XFS manager (which starts
  `quellit SERVICE:TicketPrinter` against the GEN5 printer simulator on a pseudo-terminal), prints
  a ticket, ejects it and shows the control's events down to MediaTaken once the ticket is taken.
- EMV: `kestrin_host` runs libkestrin.so against the card simulator: a transaction approved
  offline, one declined offline and one approved online with issuer scripts.

Each scene's account is shown once all have ended, then a summary of each scene and what was
checked. Exit code 0 when every check held.
"""
import argparse
import contextlib
import hashlib
import io
import os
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
import run_osprel  # noqa: E402  (device root, host simulator, waits)
import show_host_log  # noqa: E402
import update as update_scene  # noqa: E402  (the banking application's part of an update)
import update_e2e  # noqa: E402  (the package the host delivers)

PRINTER_SIM = os.path.join(TOOLS, "printer_sim", "printer_sim.py")
PROFILES = os.path.join(TOOLS, "kestrin_host", "profiles")
BLOCK, CUT_AFTER = update_e2e.BLOCK, update_e2e.CUT_AFTER   # the host's blocks; the first try is cut after two
RMT_NOTICE = "060010300RMTJOB-0001-DEMO"   # job 1030, machine information
# Journal uploads use two-key triple DES: the key-variant character, then the seven bytes of
# OSPREL_TDES_KEY1, then the second key.
VARIANT = "A"
SECOND_KEY = "6F14E9832CB750DA"
WAITING = "waiting for the ticket to be taken"
TRANSACTIONS = [("approved", "OFFLINE APPROVED"), ("declined", "OFFLINE DECLINED"), ("online", "ONLINE APPROVED")]


class SceneOutput:
    """Stands in for sys.stdout: what a scene's threads print goes to that scene's buffer, so the
    scenes can run side by side and still be told one after another."""

    def __init__(self, real):
        self.real = real
        self.local = threading.local()

    def attach(self, buf):
        self.local.buf = buf

    def current(self):
        return getattr(self.local, "buf", None)

    def live(self, text):
        """A line shown at once, whatever thread says it."""
        self.real.write(text + "\n")
        self.real.flush()

    def write(self, text):
        buf = getattr(self.local, "buf", None)
        return (buf if buf is not None else self.real).write(text)

    def flush(self):
        self.real.flush()


class Machine:
    def __init__(self, build, work, limit, out):
        self.out = out
        self.bin = os.path.join(build, "bin")
        self.work = work
        self.root = os.path.join(work, "root")
        self.limit = limit
        self.start = time.monotonic()
        # Set once the agent has left the package with mailbox code 3 (package_ok) or has given up.
        self.package_news = threading.Event()
        self.package_ok = False
        self.children = []
        self.update_over = threading.Event()

    def spawn(self, args, **kw):
        """A child process that the run ends, should its scene break before it does."""
        proc = subprocess.Popen(args, **kw)
        self.children.append(proc)
        return proc

    def program(self, name):
        return os.path.join(self.bin, name)

    def env(self, debug_log=None):
        env = dict(os.environ, PLATFORM_DEVICE_ROOT=self.root, PLATFORM_LIBRARY_DIR=self.bin)
        if debug_log:
            env["PLATFORM_DEBUG_OUTPUT"] = os.path.join(self.work, debug_log)
        return env

    def elapsed(self):
        return time.monotonic() - self.start

    def live(self, text):
        self.out.live("[%5.1f s] %s" % (self.elapsed(), text))


# ---- agent and monitoring host -------------------------------------------------------------

def host_options(work, package_path):
    push = {"file": package_path, "name": update_e2e.PACKAGE, "block": BLOCK}
    return {"termid": "ATM0001", "headerid": "HDR0001", "pull": "10|0|000000|235959",
            "notices": [RMT_NOTICE, update_e2e.NOTICE, update_e2e.NOTICE],
            "transfers": [None, {"push": dict(push, cut_after=CUT_AFTER)}, {"push": push}],
            "ej_data": "EJ|0|20260115000000|0|" + VARIANT,
            "ej_pull": {"save": os.path.join(work, "journal.enc"), "block": BLOCK}}


def host_events(log, job):
    return run_osprel.log_records(log, lambda rec: rec.get("job") == job and "event" in rec)


def show_journal(work, pulled):
    """Decrypts the pulled export with openssl, unpacks it and shows its first records; True when
    it is whole and readable."""
    info = pulled["info"].split("|")
    print("the agent described it as %s: records up to %s (index %s), CRC-32 %s, %s bytes before encryption"
          % (info[0], info[1], info[2], info[4], info[5]))
    print("the host received %d bytes in %d block(s), CRC-32 %s (%s)"
          % (pulled["bytes"], len(pulled["trace"].split()), pulled["crc"],
             "matches" if pulled.get("crc_ok") else "DOES NOT MATCH"))
    key = "%02X" % ord(VARIANT) + os.environ.get("OSPREL_TDES_KEY1", "3B91C45E07A8D2") + SECOND_KEY
    padded = os.path.join(work, "journal.padded")
    cmd = ["openssl", "enc", "-d", "-des-ede", "-nopad", "-K", key, "-in", os.path.join(work, "journal.enc"),
           "-out", padded, "-provider", "legacy", "-provider", "default"]
    print("$ " + " ".join(cmd))
    if subprocess.run(cmd).returncode != 0:
        print("openssl could not decrypt it")
        return False
    with open(padded, "rb") as f:
        data = f.read()
    if not data or not 1 <= data[-1] <= 8:
        print("the decrypted export has no valid padding")
        return False
    data = data[:-data[-1]]  # the 1 to 8 bytes of padding, each holding the count
    archive = os.path.join(work, info[0])
    with open(archive, "wb") as f:
        f.write(data)
    listing = subprocess.run(["unzip", "-l", archive], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             universal_newlines=True)
    print("$ unzip -l %s" % os.path.basename(archive))
    print(listing.stdout.rstrip())
    try:
        with zipfile.ZipFile(archive) as z:
            lines = z.read(z.namelist()[0]).decode("utf-16").splitlines()
    except (zipfile.BadZipFile, IndexError, UnicodeDecodeError) as e:
        print("the export does not unpack: %s" % e)
        return False
    print("first records of %d:" % len(lines))
    for line in lines[:5]:
        print("  " + line)
    return listing.returncode == 0 and len(data) == int(info[5]) and bool(lines) and bool(pulled.get("crc_ok"))


def agent_scene(m):
    package_path = os.path.join(m.work, update_e2e.PACKAGE)
    with open(package_path, "rb") as f:
        package = f.read()
    log, sim = m.host_log, m.host
    stored = os.path.join(m.root, "UPDATE7", update_e2e.PACKAGE)
    checks = {}
    with open(os.path.join(m.work, "osprel.out"), "w") as out:
        agent = m.spawn([m.program("osprel")], env=m.env(), stdout=out, stderr=subprocess.STDOUT)
        second_rc = None
        mailbox = ""
        deadline = time.monotonic() + m.limit
        while time.monotonic() < deadline and agent.poll() is None:
            left = run_osprel.missing(log)
            if second_rc is None and "login" not in left:
                # The first agent holds its mutex by now: a second copy must go down by itself.
                second = m.spawn([m.program("osprel")], env=m.env(), stdout=out, stderr=subprocess.STDOUT)
                second_rc = run_osprel.wait_exit(second, 20)
                if second_rc is None:
                    second_rc = "still running"
            if not m.package_ok and any(e["event"] == "pushed" for e in host_events(log, "9010")):
                # The agent answers the last block before it writes the mailbox: wait for both.
                mailbox = update_e2e.mailbox(m.root)
                if mailbox == "3":
                    m.live("agent: the host's %s stored, mailbox code 3" % update_e2e.PACKAGE)
                    m.package_ok = True
                    m.package_news.set()
            pulled = any(e["event"] == "pulled" for e in host_events(log, "8030"))
            if not left and second_rc is not None and pulled and m.package_ok:
                break
            time.sleep(0.2)
        m.package_news.set()
        # The agent runs on while the update program works, as it does on the machine.
        if m.package_ok:
            m.update_over.wait(m.limit)
        ended_by_itself = agent.poll() is not None
        if not ended_by_itself:
            agent.send_signal(signal.SIGTERM)
        rc = run_osprel.wait_exit(agent, 15)
    sim.kill()
    sim.wait()
    print("osprel %s after %.1f s and ended with %s"
          % ("ended by itself" if ended_by_itself else "was sent SIGTERM", m.elapsed(), rc))
    print()
    print("== what the host saw")
    show_host_log.main(log)
    left = run_osprel.missing(log)
    for label, _ in run_osprel.EXPECTED:
        checks[label] = label not in left
    checks["a second osprel went down by itself"] = second_rc == 0
    print("a second osprel ended with %s" % second_rc)

    print()
    print("== the download of %s (%d bytes, blocks of %d) by job 9010" % (update_e2e.PACKAGE, len(package), BLOCK))
    cut, resumed, pushed = update_e2e.show_delivery(log)
    same = os.path.isfile(stored) and open(stored, "rb").read() == package
    print("\\UPDATE7\\%s: %s" % (update_e2e.PACKAGE, "sha256 %s, the same bytes as the host's"
                                 % hashlib.sha256(package).hexdigest()[:16] if same else
                                 "DIFFERS from the host's" if os.path.exists(stored) else "MISSING"))
    print("remote-command mailbox (NVRAM area 2 offset 2905) after the transfer: %s (3: an update is waiting)"
          % (mailbox or "not read"))
    checks["download cut after %d blocks" % CUT_AFTER] = cut
    checks["download resumed from the agent's part (CRC-32 checked)"] = resumed
    checks["download pushed to its end"] = pushed
    checks["stored package the same as the host's"] = same
    checks["mailbox code 3"] = mailbox == "3"

    print()
    print("== the journal pull (job 8030), decrypted on the host side")
    pulled = [e for e in host_events(log, "8030") if e["event"] == "pulled"]
    if not pulled:
        print("NOT SEEN")
    checks["journal pulled in full, decrypted and unpacked"] = bool(pulled) and show_journal(m.work, pulled[-1])

    print()
    print("== \\Osprel.LOG (agent start, links and end)")
    try:
        with open(os.path.join(m.root, "Osprel.LOG"), encoding="utf-8", errors="replace") as f:
            for line in f:
                if any(k in line for k in ("Agent Start", "already exists", "Connection to ATMS", "Agent End")):
                    print(line.rstrip()[:160])
    except OSError:
        print("(no log)")
    checks["osprel ended cleanly on SIGTERM"] = rc == 0 and not ended_by_itself
    if rc != 0:
        print()
        print("== the end of osprel's output")
        with open(os.path.join(m.work, "osprel.out"), encoding="utf-8", errors="replace") as f:
            print("".join(f.readlines()[-40:]).rstrip())
    return checks


def update_scene_run(m):
    try:
        m.package_news.wait(4 * m.limit)
        if not m.package_ok:
            print("the agent never left a package with mailbox code 3")
            return {"the package from the host waiting": False}
        print("== the downloaded-update folder, as the agent left it")
        update_scene.show_tree(m.root, "UPDATE7", "\\UPDATE7:")
        print()
        update_scene.show_tree(m.root, "ATM", "== \\ATM before the update")
        print()
        work = os.path.join(m.work, "update")
        os.makedirs(work, exist_ok=True)
        checks = dict(update_scene.install(m.bin, m.root, work))
        installed = os.path.join(m.root, "ATM")

        def holds(rel, text):
            path = os.path.join(installed, rel)
            return os.path.isfile(path) and open(path, "rb").read() == text.encode("latin-1")

        # The package's UpdateInfo.dat only titles the update; the rest is the release.
        checks["\\ATM holds the host's release, the old application's files gone"] = all(
            holds(rel, text) for rel, text in update_e2e.RELEASE.items() if rel != "UpdateInfo.dat") and \
            all(rel in update_e2e.RELEASE or not os.path.exists(os.path.join(installed, rel))
                for rel in update_scene.OLD_APP)
        return checks
    finally:
        m.update_over.set()


# ---- ticket printer ------------------------------------------------------------------------

class Printer:
    """printer_sim.py as a child, one command a line."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, PRINTER_SIM, "--busy-ms", "300"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, universal_newlines=True, encoding="latin-1")
        first = self.proc.stdout.readline().strip()
        if not first.startswith("PORT "):
            raise RuntimeError("printer simulator: " + first)
        self.port = first[5:]
        self.lock = threading.Lock()

    def command(self, line):
        with self.lock:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            return self.proc.stdout.readline().strip()

    def close(self):
        with contextlib.suppress(OSError):
            self.command("quit")
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def processes_of(root, program):
    """Process ids of `program` running on the device root `root`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.path.realpath("/proc/%s/exe" % pid) != program:
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if ("PLATFORM_DEVICE_ROOT=" + root).encode() in env:
            found.append(int(pid))
    return found


def printer_scene(m):
    checks = {}
    quellit = os.path.realpath(m.program("quellit"))
    printer = Printer()
    try:
        print("== quellit without \"SERVICE:\": the XFS registration")
        env = m.env("printer-debug.log")
        reg = subprocess.run([quellit], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             universal_newlines=True, timeout=60)
        print(reg.stdout, end="")
        print("quellit ended with %d" % reg.returncode)
        checks["quellit registered itself"] = reg.returncode == 0
        with open(env["PLATFORM_DEBUG_OUTPUT"], encoding="utf-8", errors="replace") as f:
            for line in f:
                if "MessageBox" in line:
                    print(line.rstrip())
        for key, value in (("HKU\\.DEFAULT\\XFS\\LOGICAL_SERVICES\\TicketPrinter", "Provider"),
                           ("HKLM\\SOFTWARE\\XFS\\SERVICE_PROVIDERS\\Quellit", "exec"),
                           ("HKLM\\SOFTWARE\\ATM\\DEVINFO\\TicketPrinter", "ComPort")):
            got = subprocess.run([m.program("regtool"), "--root", m.root, "get", key, value],
                                 stdout=subprocess.PIPE, universal_newlines=True)
            print("%s\\%s = %s" % (key, value, got.stdout.strip()))

        print()
        print("== tessaly_host through the control and the XFS manager (COM5: is the simulator's %s)" % printer.port)
        env["PLATFORM_COM5"] = printer.port
        host = m.spawn([m.program("tessaly_host"), "--timeout-ms", "60000"], env=env,
                       stdout=subprocess.PIPE, universal_newlines=True)
        lines = []
        buf = m.out.current()

        def show():
            # On a thread of its own: the provider that the manager started inherits the host's
            # output, which therefore stays open after the host has ended.
            m.out.attach(buf)
            for line in host.stdout:
                lines.append(line.strip())
                print("  " + line.rstrip())
                if line.strip() == WAITING:
                    # The customer takes the ticket a moment after it came out.
                    time.sleep(1.0)
                    print("  (the ticket is taken from the printer: %s)" % printer.command("ticket off"))

        reader = threading.Thread(target=show, daemon=True)
        reader.start()
        try:
            rc = host.wait(timeout=m.limit)
        except subprocess.TimeoutExpired:
            host.kill()
            rc = host.wait()
        reader.join(timeout=5)
        print("tessaly_host ended with %d" % rc)
        checks["tessaly_host opened, printed, ejected and closed (exit 0)"] = rc == 0
        events = [l for l in lines if l.startswith("event ")]
        checks["the control fired SendRawDataComplete, ControlMediaComplete and MediaTaken"] = all(
            any(l.startswith("event " + name + "(") for l in events)
            for name in ("SendRawDataComplete", "ControlMediaComplete", "MediaTaken"))

        print()
        print("== what the printer received")
        commands = printer.command("commands")
        print(commands)
        checks["the printer received the ticket"] = "^P|" in commands
    finally:
        for pid in processes_of(m.root, quellit):
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGTERM)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and pid in processes_of(m.root, quellit):
                time.sleep(0.1)
            stopped = pid not in processes_of(m.root, quellit)
            print("the provider (pid %d) was asked to stop%s" % (pid, "" if stopped else " and is STILL RUNNING"))
        printer.close()
    return checks


# ---- EMV kernel ----------------------------------------------------------------------------

def emv_scene(m):
    checks = {}
    for name, expected in TRANSACTIONS:
        card = os.path.join(PROFILES, name + ".card")
        with open(card, encoding="utf-8") as f:
            title = f.readline().lstrip("# ").strip()
        print("== %s: %s" % (name, title))
        run = subprocess.run([m.program("kestrin_host"), "--card", card], env=m.env("emv-debug.log"),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        print(run.stdout.rstrip())
        print()
        outcome = [l[len("outcome: "):].strip() for l in run.stdout.splitlines() if l.startswith("outcome: ")]
        held = run.returncode == 0 and outcome == [expected]
        if name == "online":
            held = held and "Issuer Script Results" in run.stdout
            expected += ", issuer scripts run"
        checks["%s: %s" % (name, expected)] = held
    return checks


# ---- the run -------------------------------------------------------------------------------

SCENES = [
    ("agent and monitoring host", "osprel, host_sim over TLS: login, status, remote command, journal pull, download"),
    ("update", "update installs the package the host sent and requests the reset"),
    ("ticket printer", "tessaly_host, libtessaly.so, XFS manager, quellit, simulated GEN5 printer"),
    ("EMV kernel", "kestrin_host, libkestrin.so, card simulator"),
]


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", help="build folder")
    ap.add_argument("--work", help="work folder (default: a temporary one, removed at the end)")
    ap.add_argument("--pki", help="an existing test PKI (tools/pki/make_test_pki.sh) instead of a new one")
    ap.add_argument("--limit", type=float, default=60.0, help="longest wait of any one step, in seconds")
    args = ap.parse_args(argv)
    build = os.path.abspath(args.build)
    for name in ("osprel", "update", "regtool", "quellit", "tessaly_host", "libtessaly.so", "kestrin_host",
                 "libkestrin.so"):
        if not os.path.exists(os.path.join(build, "bin", name)):
            print("machine.py: %s/bin/%s not found; build the folder first" % (build, name), file=sys.stderr)
            return 2
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="atm-machine-")
    os.makedirs(work, exist_ok=True)
    out = SceneOutput(sys.stdout)
    m = None
    try:
        pki = os.path.abspath(args.pki) if args.pki else os.path.join(work, "pki")
        if not args.pki:
            subprocess.run(["bash", os.path.join(TOOLS, "pki", "make_test_pki.sh"), pki], check=True,
                           stdout=subprocess.DEVNULL)
        m = Machine(build, work, args.limit, out)
        package_path = os.path.join(work, update_e2e.PACKAGE)
        update_e2e.make_package(package_path)
        m.host, port, m.host_log = run_osprel.start_host(work, pki, 4 * args.limit, host_options(work, package_path))
        update_e2e.lay_out(m.root, port, pki)
        print("== the machine (device root %s), every scene at once" % m.root)
        sys.stdout.flush()

        runs = [lambda: agent_scene(m), lambda: update_scene_run(m), lambda: printer_scene(m),
                lambda: emv_scene(m)]
        buffers = [io.StringIO() for _ in SCENES]
        results = [None] * len(SCENES)

        def run(i):
            out.attach(buffers[i])
            try:
                results[i] = runs[i]()
            except Exception as e:  # a scene that breaks is a failed scene, told like the others
                print("the scene broke: %r" % e)
                results[i] = {"the scene ran to its end": False}
                m.package_news.set()
            m.live("%s: %s" % (SCENES[i][0], "ok" if all(results[i].values()) else "FAILED"))

        sys.stdout = out
        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(SCENES))]
        try:
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            sys.stdout = out.real
        took = m.elapsed()

        for (title, what), buf in zip(SCENES, buffers):
            print()
            print("######## %s (%s)" % (title, what))
            print(buf.getvalue().rstrip())
        print()
        print("== summary (%.0f s, one device root)" % took)
        ok = True
        for (title, _), checks in zip(SCENES, results):
            good = all(checks.values())
            ok &= good
            print("  %s: %s" % (title, "ok" if good else "FAILED"))
            for text, held in checks.items():
                print("    %s %s" % ("ok  " if held else "FAIL", text))
        return 0 if ok else 1
    finally:
        if m is not None:
            for proc in m.children + ([m.host] if getattr(m, "host", None) else []):
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
