#!/usr/bin/env python3
"""The whole simulated cash machine at once, on one fresh device root.

  machine.py BUILD [--work DIR] [--pki DIR] [--limit SECONDS] [--scene NAME ...]

BUILD is the build folder (its bin/ holds the programs and the stand-in libraries). The device root
is laid out as the banking application leaves it (NVRAM with versions, operation mode and error
totals, a journal, the device data files, "VigilonCE.INI" with the host simulator's port, the
certificates, an old application in \\ATM); then, all at the same time on that root:

- agent: `osprel` against the monitoring-host simulator (tools/host_sim/host_sim.py, TLS on
  loopback): login, public key, software versions, service mode and device status on link 1; a
  remote command (machine information) on link 2; the journal pull on link 3, taken in full,
  then decrypted with openssl, unpacked here and compared record by record with the journal on the
  device root; the host pushes the update package MASTER7.ZIP by job 9010, cut after two blocks
  and resumed from the agent's part. A second `osprel` started meanwhile must go down by itself.
- update: once the agent has stored the package in \\UPDATE7 and set mailbox code 3, the banking
  application's part: it takes the code, sets RMSFileUpdate=1 and starts `update`, which installs
  the package into \\ATM and requests the reset through "RST1:". The agent runs on meanwhile and is
  ended by SIGTERM (its WM_CLOSE) when the update is over.
- printer: `quellit` writes its XFS registration, then `tessaly_host` loads the control
  (libtessaly.so), opens "TicketPrinter" through the XFS manager (which starts
  `quellit SERVICE:TicketPrinter` against the GEN5 printer simulator on a pseudo-terminal), prints
  a ticket, ejects it and shows the control's events down to MediaTaken once the ticket is taken.
- emv: `kestrin_host` runs libkestrin.so against the card simulator: a transaction approved
  offline, one declined offline and one approved online whose issuer scripts all succeed.

--scene runs only the scenes named (agent, update, printer, emv; update needs agent). Each scene's
account is shown once all have ended, then a summary of each scene and what was checked. Exit
code 0 when every check held, 1 when one failed, 128 + the signal's number when SIGTERM or SIGINT
stopped the run. Every wait has a bound that follows --limit (a step waits the limit, a shorter
wait widens with it); a program that leaves a process holding its output fails its step, and
what it left is ended. However the run ends, every process it started is ended and its temporary
work folder removed.
"""
import argparse
import ctypes
import hashlib
import io
import os
import queue
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
REPO = os.path.dirname(TOOLS)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TOOLS, "devroot"))
import build_devroot  # noqa: E402  (reads the device root's journal and NVRAM)
import run_osprel  # noqa: E402  (device root, host simulator, waits)
import show_host_log  # noqa: E402
import update as update_scene  # noqa: E402  (the banking application's part of an update)
import update_e2e  # noqa: E402  (the package the host delivers)

PRINTER_SIM = os.path.join(TOOLS, "printer_sim", "printer_sim.py")
PROFILES = os.path.join(TOOLS, "kestrin_host", "profiles")
XFS_HEADER = os.path.join(REPO, "platform", "xfs", "include", "xfsapi.h")
BLOCK, CUT_AFTER = update_e2e.BLOCK, update_e2e.CUT_AFTER   # the host's blocks; the first try is cut after two
RMT_NOTICE = "060010300RMTJOB-0001-DEMO"   # job 1030, machine information
# The journal pull asks for every record from this point on: a date-time and the last index the
# host has (0: none yet).
EJ_FROM_TIME, EJ_FROM_INDEX = "20260115000000", 0
# Journal uploads use two-key triple DES: the key-variant character, then the seven bytes of
# OSPREL_TDES_KEY1, then the second key.
VARIANT = "A"
SECOND_KEY = "6F14E9832CB750DA"
WAITING = "waiting for the ticket to be taken"
# The ticket tessaly_host sends (a GEN5 template command: template id, copies, then the field
# texts); the printer must receive it byte for byte.
TICKET = ("^P|0|1|00-0000-0000-0001-0042|DEMO VENUE|DEMO STREET 1|DEMO CITY|||00-0000-0000-0001-0042|01/01/2024|"
          "12:00:00|TICKET # 0001|TEN UNITS AND NO CENTS||10.00||30 days|MACHINE# 1|000000000100010042|^")
TRANSACTIONS = [("approved", "OFFLINE APPROVED"), ("declined", "OFFLINE DECLINED"), ("online", "ONLINE APPROVED")]
# What quellit's registration writes, as the scene shows it: (key, value, data).
REGISTRATION = [("HKU\\.DEFAULT\\XFS\\LOGICAL_SERVICES\\TicketPrinter", "Provider", "Quellit"),
                ("HKLM\\SOFTWARE\\XFS\\SERVICE_PROVIDERS\\Quellit", "exec", "\\ATM\\Quellit.exe"),
                ("HKLM\\SOFTWARE\\ATM\\DEVINFO\\TicketPrinter", "ComPort", "COM5")]
# Every wait of the run follows --limit: a step (a program run to its end, a simulator's start)
# waits the limit itself; the shorter waits below are their lengths at the default limit, widened
# in proportion to a longer one (Machine.bound).
LIMIT = 60.0        # the default limit, seconds
SIM_ANSWER = 10.0   # seconds the printer simulator may take to answer a command
GRACE = 5.0         # seconds a process asked to end may take before it is killed, and that the
                    # output of a program that has ended may take to close


class Stopped(Exception):
    """SIGTERM or SIGINT reached the run."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class TimedOut(Exception):
    """A wait ran out of time; the message says what it waited for."""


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


ended = run_osprel.ended
process_state = run_osprel.process_state


def end_group(proc):
    """Kills the process group of `proc`, a program run in a group of its own that has ended or
    was killed: what it left behind. Its output is closed."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except OSError:
        pass
    proc.stdout.close()


def ran_out(proc, seconds):
    """After a wait of `seconds` for `proc` ran out: (its exit code, a note saying so) when it has
    ended meanwhile (its state would say "has ended"); else it is killed: (None, its state when
    the wait ran out, as process_state says it)."""
    state = process_state(proc.pid)
    rc = proc.poll()   # after the look: a process it found ended has its exit code here
    if rc is not None:
        return rc, " (it ended only as the %.0f s ran out)" % seconds
    proc.kill()
    proc.wait()
    return None, state


def wait_exit(proc, seconds):
    """(exit code, '') when `proc` ends within `seconds`; else what ran_out says."""
    try:
        return proc.wait(timeout=seconds), ""
    except subprocess.TimeoutExpired:
        return ran_out(proc, seconds)


def children_of_all():
    """Parent process id -> ids of its living children, for every process."""
    tree = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] != "Z":
            tree.setdefault(int(fields[1]), []).append(int(name))
    return tree


def descendants(pid):
    """The living processes below `pid`."""
    tree, found, todo = children_of_all(), [], [pid]
    while todo:
        for child in tree.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def command_name(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        return "?"
    words = [os.path.basename(a.decode(errors="replace")) for a in args[:2] if a]
    if not words:
        # A process that has ended keeps no command line; its name stays in its status.
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat = f.read()
            return stat[stat.index("(") + 1:stat.rindex(")")]
        except (OSError, ValueError):
            return "?"
    return " ".join(words[1:] if words and words[0].startswith("python") else words[:1])


def xfs_error_names():
    """XFS result codes by value, from the project's own header: -43 -> WFS_ERR_SERVICE_NOT_FOUND."""
    names = {}
    try:
        with open(XFS_HEADER, encoding="utf-8", errors="replace") as f:
            for m in re.finditer(r"#define\s+(WFS_ERR_\w+)\s+\(-(\d+)\)", f.read()):
                names[-int(m.group(2))] = m.group(1)
    except OSError:
        pass
    return names


class Machine:
    def __init__(self, build, work, limit, out, scenes):
        self.out = out
        self.bin = os.path.join(build, "bin")
        self.work = work
        self.root = os.path.join(work, "root")
        self.limit = limit
        self.scenes = scenes
        self.start = time.monotonic()
        # Set once the agent has left the package with mailbox code 3 (package_ok) or has given up.
        self.package_news = threading.Event()
        self.package_ok = False
        self.stored_package = None   # the bytes the agent left in \UPDATE7, read before update ran
        self.update_over = threading.Event()
        self.host = None
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.children = []

    def spawn(self, args, **kw):
        """A child process that the run ends, should its scene break before it does. None start
        once the run is being stopped."""
        with self.lock:
            if self.stopping.is_set():
                raise TimedOut("the run is being stopped: %s not started" % os.path.basename(args[0]))
            proc = subprocess.Popen(args, **kw)
            self.children.append(proc)
        return proc

    def bound(self, seconds):
        """A wait that takes `seconds` at the default limit, widened in proportion to a longer
        one."""
        return seconds * max(1.0, self.limit / LIMIT)

    def run(self, args, what, env=None, merge=True, timeout=None):
        """A program run to its end: (exit code, its output, with its errors when `merge`);
        TimedOut naming `what` when it does not end within the limit, or when a process it left
        behind holds its output open (what it left, its process group, is ended then)."""
        timeout = timeout or self.limit
        # A process group of its own, so that what it leaves can be ended with it; no input (a
        # group that is not the terminal's foreground would be stopped by a read of the terminal).
        proc = self.spawn(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT if merge else subprocess.DEVNULL, universal_newlines=True,
                          process_group=0)
        try:
            out, _ = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            rc, state = ran_out(proc, timeout)
            if rc is None:
                end_group(proc)
                raise TimedOut("%s did not end within %.0f s%s" % (what, timeout, state)) from None
            # It has ended: the rest of its output is in the pipe already, unless a process it
            # left holds the pipe open.
            try:
                out, _ = proc.communicate(timeout=self.bound(GRACE))
            except subprocess.TimeoutExpired:
                end_group(proc)
                raise TimedOut("%s %s, but a process it left holds its output" % (what, ended(rc))) from None
        return proc.returncode, out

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

    def sleep(self, seconds):
        """A pause in a scene's polling; TimedOut once the run is being stopped."""
        if self.stopping.wait(seconds):
            raise TimedOut("the run is being stopped")

    def end_processes(self):
        """Ends every process the run started, also those its children left behind (the run is
        their subreaper): SIGTERM, then SIGKILL after a grace period. Returns the names of those
        that were still running."""
        with self.lock:
            self.stopping.set()
            procs = list(self.children)
        me = os.getpid()
        left = descendants(me)   # the living ones: a child another thread waits for polls as running
        names = ["%s (pid %d)%s" % (command_name(pid), pid, process_state(pid)) for pid in left]
        for pid in left:
            for sig in (signal.SIGTERM, signal.SIGCONT):   # a stopped process takes its SIGTERM once continued
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass
        grace = self.bound(GRACE)
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline and descendants(me):
            reap(procs)
            time.sleep(0.05)
        for pid in descendants(me):
            names = [n + " (killed after %.0f s)" % grace if "(pid %d)" % pid in n else n for n in names]
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline and descendants(me):
            time.sleep(0.05)
        reap(procs)
        return names


def reap(procs):
    """Collects the exit of every child that ended: those we started (through their Popen, which
    keeps the exit code) and the orphans handed to us."""
    ours = {p.pid for p in procs}
    for p in procs:
        p.poll()
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in ours:
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if fields[0] == "Z" and int(fields[1]) == os.getpid():
                os.waitpid(int(name), os.WNOHANG)
        except (OSError, IndexError, ValueError):
            pass


def become_subreaper():
    """Makes the orphans of the run's children (a provider whose host has gone) our children, so
    that the run can end them too. Linux only; elsewhere the children are ended one by one."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(36, 1, 0, 0, 0)   # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass


# ---- agent and monitoring host -------------------------------------------------------------

def host_options(work, package_path):
    push = {"file": package_path, "name": update_e2e.PACKAGE, "block": BLOCK}
    return {"termid": "ATM0001", "headerid": "HDR0001", "pull": "10|0|000000|235959",
            "notices": [RMT_NOTICE, update_e2e.NOTICE, update_e2e.NOTICE],
            "transfers": [None, {"push": dict(push, cut_after=CUT_AFTER)}, {"push": push}],
            "ej_data": "EJ|0|%s|%d|%s" % (EJ_FROM_TIME, EJ_FROM_INDEX, VARIANT),
            "ej_pull": {"save": os.path.join(work, "journal.enc"), "block": BLOCK}}


def host_events(log, job):
    return run_osprel.log_records(log, lambda rec: rec.get("job") == job and "event" in rec)


def mailbox(root):
    """The remote-command mailbox word (NVRAM area 2 offset 2905) as text."""
    return str(struct.unpack("<H", build_devroot.read_at(root, update_e2e.MAILBOX, 2))[0])


def journal_expected(records):
    """The records of the journal `records` ((index, date-time, text) in journal order) that the
    pull must bring: the export holds one calendar day, from the first record after the point the
    host gave, up to the first record of another day."""
    for k, (index, stamp, _) in enumerate(records):
        if stamp >= EJ_FROM_TIME and index > EJ_FROM_INDEX:
            end = k
            while end < len(records) and records[end][1][:8] == stamp[:8]:
                end += 1
            return records[k:end]
    return []


def compare_journal(lines, expected):
    """True when the export's lines are the expected records, each as stored and in order; says
    where they part."""
    texts = [text for _, _, text in expected]
    if not expected:
        print("the device root's journal holds no record after %s (index %d)" % (EJ_FROM_TIME, EJ_FROM_INDEX))
        return False
    if lines == texts:
        print("the export holds records %d to %d of the device root's journal, each as stored"
              % (expected[0][0], expected[-1][0]))
        return True
    got = set(lines)
    for index, stamp, _ in (r for r in expected if r[2] not in got):
        print("record %d (%s) of the device root's journal is MISSING from the export" % (index, stamp))
    wanted = set(texts)
    for line in (l for l in lines if l not in wanted):
        print("the export holds a record the device root's journal does not: %s" % line[:100])
    if set(lines) == wanted:
        print("the export holds the journal's records in ANOTHER ORDER or twice")
    return False


def show_journal(m, pulled):
    """Decrypts the pulled export with openssl, unpacks it and compares its records with the device
    root's journal; True when it is whole and readable and holds every record it should."""
    work = m.work
    info = (pulled.get("info") or "").split("|")
    if len(info) < 6:
        print("the agent's description of the export is incomplete: %r" % pulled.get("info"))
        return False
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
    rc, out = m.run(cmd, "openssl")
    if rc != 0:
        print(out.rstrip())
        print("openssl could not decrypt it (exit code %d)" % rc)
        return False
    with open(padded, "rb") as f:
        data = f.read()
    if not data or not 1 <= data[-1] <= 8:
        print("the decrypted export has no valid padding")
        return False
    data = data[:-data[-1]]  # the 1 to 8 bytes of padding, each holding the count
    archive = os.path.join(work, os.path.basename(info[0]) or "export.zip")
    with open(archive, "wb") as f:
        f.write(data)
    rc, listing = m.run(["unzip", "-l", archive], "unzip -l")
    print("$ unzip -l %s" % os.path.basename(archive))
    print(listing.rstrip())
    try:
        with zipfile.ZipFile(archive) as z:
            lines = z.read(z.namelist()[0]).decode("utf-16").splitlines()
    except (zipfile.BadZipFile, IndexError, UnicodeDecodeError) as e:
        print("the export does not unpack: %s: %s" % (type(e).__name__, e))
        return False
    print("first records of %d:" % len(lines))
    for line in lines[:5]:
        print("  " + line)
    ok = rc == 0 and bool(pulled.get("crc_ok"))
    if str(len(data)) != info[5]:
        print("the zip has %d bytes, the agent said %s" % (len(data), info[5]))
        ok = False
    expected = journal_expected(build_devroot.read_journal(m.root))
    ok = compare_journal(lines, expected) and ok
    if expected and (info[2] != str(expected[-1][0]) or info[1] != expected[-1][1]):
        print("the agent named record %s (%s) as the last; the journal's last is %d (%s)"
              % (info[2], info[1], expected[-1][0], expected[-1][1]))
        ok = False
    return ok


def agent_log_lines(path):
    """The lines of the agent's log that tell its start, its links, why a TLS link failed (the
    host certificate's name check among them) and its end."""
    keys = ("Agent Start", "already exists", "Connection to ATMS", "Agent End")
    tls = ("SSL", "TLS", "certificate", "verify", "post_connection_check")

    def wanted(line):
        return any(k in line for k in keys) or ("EROR" in line and any(k in line for k in tls))
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip()[:200] for line in f if wanted(line)]
    except OSError as e:
        return ["(no log: %s)" % e]


def push_link_ended(log):
    """The connection that carried the whole update package has ended since (the agent closes it
    after its last answer, and writes the mailbox before that): connection number, else None."""
    recs = run_osprel.log_records(log, lambda rec: True)
    pushed = {r["conn"] for r in recs if r.get("job") == "9010" and r.get("event") == "pushed"}
    for r in recs:
        if r.get("conn") in pushed and r.get("event") in ("eof", "error"):
            return r["conn"]
    return None


def agent_scene(m):
    package_path = os.path.join(m.work, update_e2e.PACKAGE)
    with open(package_path, "rb") as f:
        package = f.read()
    log, sim = m.host_log, m.host
    stored = os.path.join(m.root, "UPDATE7", update_e2e.PACKAGE)
    checks = {}
    second = "not started"
    second_rc = None
    code = ""
    lost = None       # the connection of a download that ended without mailbox code 3
    host_end = None   # how the host simulator ended, when it did before the scene was over
    over = threading.Event()
    osprel = os.path.realpath(m.program("osprel"))
    with open(os.path.join(m.work, "osprel.out"), "w") as out:
        agent = m.spawn([m.program("osprel")], env=m.env(), stdout=out, stderr=subprocess.STDOUT)
        # The agent reconnects to the host's port for as long as it runs; once the simulator has
        # gone, the kernel may give that port to another run's host, which takes the same test PKI.
        watcher = end_with_the_simulator(
            m, sim, over, lambda: run_osprel.running([agent]) + processes_of(m.root, osprel),
            lambda how, pid: print("the monitoring-host simulator %s during the scene: its agent (pid %d) is ended "
                                   "at once" % (how, pid)))
        try:
            deadline = time.monotonic() + m.limit
            while True:
                # The host first: once it has gone, the watcher ends the agent, an end not of its own.
                if sim.poll() is not None:
                    host_end = "%s after %.1f s, before the scene was over" % (ended(sim.returncode), m.elapsed())
                    print("the monitoring-host simulator %s" % host_end)
                    break
                if agent.poll() is not None:
                    break
                left = run_osprel.missing(log)
                if second == "not started" and "login" not in left:
                    # The first agent holds its mutex by now: a second copy must go down by itself.
                    copy = m.spawn([m.program("osprel")], env=m.env(), stdout=out, stderr=subprocess.STDOUT)
                    second_rc, state = wait_exit(copy, m.bound(20))
                    second = ended(second_rc) + state
                if not m.package_ok and lost is None and any(e["event"] == "pushed" for e in host_events(log, "9010")):
                    # The agent answers the last block before it writes the mailbox: wait for both.
                    ended_link = push_link_ended(log)
                    code = mailbox(m.root)
                    if code == "3":
                        # Read now: a successful update takes the package away.
                        m.stored_package = open(stored, "rb").read() if os.path.isfile(stored) else None
                        m.live("agent: the host's %s stored, mailbox code 3" % update_e2e.PACKAGE)
                        m.package_ok = True
                        m.package_news.set()
                    elif ended_link is not None:
                        # Read after the link ended: no code 3 can come any more.
                        lost = ended_link
                        m.package_news.set()
                pulled = any(e["event"] == "pulled" for e in host_events(log, "8030"))
                if not left and second != "not started" and pulled and (m.package_ok or lost is not None):
                    break
                if time.monotonic() >= deadline:
                    waiting = left + ([] if pulled else ["the journal pull taken in full"]) + \
                        ([] if m.package_ok or lost is not None else ["the download stored with mailbox code 3"]) + \
                        ([] if second != "not started" else ["a second osprel"])
                    states = [(name, process_state(p.pid)) for name, p in
                              (("osprel", agent), ("the monitoring-host simulator", sim))]
                    stopped = [name + state for name, state in states if state]
                    print("gave up after %.0f s waiting for: %s%s" % (
                        m.limit, ", ".join(waiting), "; " + ", ".join(stopped) if stopped else ""))
                    break
                m.sleep(0.2)
            m.package_news.set()
            # The agent runs on while the update program works, as it does on the machine.
            if m.package_ok and "update" in m.scenes and not m.update_over.wait(4 * m.limit):
                print("the update did not end within %.0f s" % (4 * m.limit))
            ended_by_itself = agent.poll() is not None
            if not ended_by_itself:
                agent.send_signal(signal.SIGTERM)
            agent_end = m.bound(15)
            rc, state = wait_exit(agent, agent_end)
        finally:
            m.package_news.set()
            over.set()
            watcher.join()
    if host_end is None and sim.poll() is not None:
        host_end = "%s before the scene was over" % ended(sim.returncode)
        print("the monitoring-host simulator %s" % host_end)
    sim.kill()
    sim.wait()
    ended_with_host = agent.pid in watcher.told
    print("osprel %s after %.1f s and %s"
          % ("was ended with its host" if ended_with_host else "ended by itself" if ended_by_itself
             else "was sent SIGTERM", m.elapsed(),
             ended(rc) if not (rc is None and not ended_by_itself) else
             "did not end within %.0f s (killed)" % agent_end + state))
    print()
    print("== what the host saw (cN: connection N)")
    show_host_log.main(log)
    if second == "not started":
        print("no second osprel was started: the host never saw the first one log in")
    elif second_rc == 0:
        print("a second osprel ended with 0: it went down by itself")
    else:
        print("a second osprel %s" % second)

    print()
    print("== what the host received, compared with what the demo laid out")
    recs = run_osprel.log_records(log, lambda rec: True)
    for compare in (run_osprel.versions_compared, run_osprel.devices_compared):
        for line in compare(recs)[1]:
            print(line)
    checks.update(run_osprel.held(log))
    checks["a second osprel went down by itself"] = second_rc == 0

    print()
    print("== the download of %s (%d bytes, blocks of %d) by job 9010" % (update_e2e.PACKAGE, len(package), BLOCK))
    cut, resumed, pushed = update_e2e.show_delivery(log)
    same = m.stored_package == package
    print("\\UPDATE7\\%s as the agent left it: %s" % (
        update_e2e.PACKAGE, "sha256 %s, the same bytes as the host's" % hashlib.sha256(package).hexdigest()[:16]
        if same else "DIFFERS from the host's" if m.stored_package is not None else
        "MISSING" if m.package_ok else "not looked at (no mailbox code 3)"))
    print("remote-command mailbox (NVRAM area 2 offset 2905) after the transfer: %s (3: an update is waiting)"
          % (code or "not read"))
    if lost is not None:
        print("the agent closed the download's connection c%d with mailbox code %s: no code 3 can come any more"
              % (lost, code))
    checks["download cut after %d blocks" % CUT_AFTER] = cut
    checks["download resumed from the agent's part (CRC-32 checked)"] = resumed
    checks["download pushed to its end"] = pushed
    # Not made without code 3: the package is read only once the agent says it is whole.
    checks["stored package the same as the host's"] = same if m.package_ok else None
    checks["mailbox code 3"] = m.package_ok

    print()
    print("== the journal pull (job 8030), decrypted on the host side")
    pulled = [e for e in host_events(log, "8030") if e["event"] == "pulled"]
    if not pulled:
        print("NOT SEEN")
    checks["journal pulled in full, decrypted, unpacked and the same as the device root's"] = \
        bool(pulled) and show_journal(m, pulled[-1])

    print()
    print("== \\Osprel.LOG (agent start, links, TLS trouble and end)")
    for line in agent_log_lines(os.path.join(m.root, "Osprel.LOG")):
        print(line)
    checks["osprel ended cleanly on SIGTERM"] = rc == 0 and not ended_by_itself
    if rc != 0 or ended_by_itself:
        print()
        print("== the end of osprel's output")
        with open(os.path.join(m.work, "osprel.out"), encoding="utf-8", errors="replace") as f:
            print("".join(f.readlines()[-40:]).rstrip() or "(nothing)")
    return checks


def update_scene_run(m):
    try:
        if not m.package_news.wait(4 * m.limit):
            print("no word from the agent scene within %.0f s" % (4 * m.limit))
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
        # \ATM must hold what the host sent, every file of the package.
        release = update_scene.zip_release(os.path.join(m.work, update_e2e.PACKAGE))
        if release is None:
            print("the host's %s cannot be read" % update_e2e.PACKAGE)
            return {"the host's package readable": False}
        return dict(update_scene.install(m.bin, m.root, work, release,
                                         lambda cmd, what, env=None: m.run(cmd, what, env)))
    finally:
        m.update_over.set()


# ---- ticket printer ------------------------------------------------------------------------

class Printer:
    """printer_sim.py as a child, one command a line; its start awaited for the run's limit (a
    step, as the host simulator's start), every answer for SIM_ANSWER seconds widened with the
    limit."""

    def __init__(self, m):
        self.answer_wait = m.bound(SIM_ANSWER)
        # In a session of its own, out of reach of a terminal's Ctrl-C (the run ends it; it also
        # ends when its input closes).
        self.proc = m.spawn([sys.executable, PRINTER_SIM, "--busy-ms", "300"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, universal_newlines=True, encoding="latin-1",
                            start_new_session=True)
        self.answers = queue.Queue()
        self.lock = threading.Lock()
        self.broken = None   # why it no longer answers
        threading.Thread(target=self._read, daemon=True).start()
        first = self._answer("its start", m.limit)
        if not first.startswith("PORT "):
            raise RuntimeError("the printer simulator started with %r instead of its PORT line" % first)
        self.port = first[5:]

    def _read(self):
        for line in self.proc.stdout:
            self.answers.put(line)
        self.answers.put(None)

    def _answer(self, what, seconds=None):
        seconds = seconds or self.answer_wait
        try:
            line = self.answers.get(timeout=seconds)
        except queue.Empty:
            self.broken = "the printer simulator gave no answer to %s within %.0f s%s" % (
                what, seconds, process_state(self.proc.pid))
            raise TimedOut(self.broken) from None
        if line is None:
            try:
                how = ended(self.proc.wait(timeout=self.answer_wait))
            except subprocess.TimeoutExpired:
                how = "closed its output%s" % process_state(self.proc.pid)
            self.broken = "the printer simulator %s before it answered %s" % (how, what)
            raise TimedOut(self.broken)
        return line.strip()

    def command(self, line):
        with self.lock:
            if self.broken:
                raise TimedOut(self.broken)
            try:
                self.proc.stdin.write(line + "\n")
                self.proc.stdin.flush()
            except OSError as e:
                # Its input closed: it has ended, or ends now.
                try:
                    how = ended(self.proc.wait(timeout=self.answer_wait))
                except subprocess.TimeoutExpired:
                    how = "closed its input (%s)%s" % (e, process_state(self.proc.pid))
                self.broken = "the printer simulator %s before it took %r" % (how, line)
                raise TimedOut(self.broken) from None
            return self._answer(repr(line))

    def close(self):
        if not self.broken:
            try:
                self.command("quit")
            except TimedOut:
                pass
        try:
            self.proc.wait(timeout=0 if self.broken else self.answer_wait)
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


def show_xfs_results(text, names):
    """tessaly_host's lines, a method's XFS result code named: "OpenSessionSync() -> -43" gains
    "(WFS_ERR_SERVICE_NOT_FOUND)"."""
    m = re.search(r" -> (-\d+)$", text)
    if m and int(m.group(1)) in names:
        return "%s (%s)" % (text, names[int(m.group(1))])
    return text


def end_with_the_simulator(m, sim, over, targets, say):
    """run_osprel.end_with_the_simulator, telling into the scene's account."""
    buf = m.out.current() if m.out else None
    return run_osprel.end_with_the_simulator(sim, over, targets, say, lambda: m.out and m.out.attach(buf))


def end_providers_with_the_line(m, printer, quellit, over):
    """The run's providers, and any the manager starts later, end at once with the printer
    simulator: a provider reconnects to its port once a second, and the line is gone."""
    return end_with_the_simulator(
        m, printer.proc, over, lambda: processes_of(m.root, quellit),
        lambda how, pid: print("the printer simulator %s during the scene: its provider (pid %d) is ended at once"
                               % (how, pid)))


def printer_scene(m):
    checks = {}
    quellit = os.path.realpath(m.program("quellit"))
    printer = Printer(m)
    over = threading.Event()
    watcher = end_providers_with_the_line(m, printer, quellit, over)
    try:
        print("== quellit without \"SERVICE:\": the XFS registration")
        env = m.env("printer-debug.log")
        rc, out = m.run([quellit], "quellit (its registration)", env)
        print(out, end="")
        print("quellit %s" % ended(rc))
        for line in lines_with(env["PLATFORM_DEBUG_OUTPUT"], "MessageBox"):
            print(line)
        registered = rc == 0
        for key, value, want in REGISTRATION:
            got_rc, got = m.run([m.program("regtool"), "--root", m.root, "get", key, value], "regtool", merge=False)
            got = got.strip() if got_rc == 0 else ""
            print("%s\\%s = %s%s" % (key, value, got or "(not set)", "" if got == want else "   (WRONG: %s expected)" % want))
            registered = registered and got == want
        checks["quellit registered itself: exit 0 and the three values above"] = registered

        print()
        print("== tessaly_host through the control and the XFS manager (COM5: is the simulator's %s)" % printer.port)
        env["PLATFORM_COM5"] = printer.port
        # Its own limit for a step (the open, each event awaited) follows the run's.
        step = "%d" % (m.bound(LIMIT) * 1000)
        host = m.spawn([m.program("tessaly_host"), "--template", TICKET, "--timeout-ms", step], env=env,
                       stdout=subprocess.PIPE, universal_newlines=True)
        lines = []
        buf = m.out.current()
        names = xfs_error_names()

        def show():
            # On a thread of its own: the provider that the manager started inherits the host's
            # output, which therefore stays open after the host has ended.
            m.out.attach(buf)
            for line in host.stdout:
                lines.append(line.strip())
                print("  " + show_xfs_results(line.rstrip(), names))
                if line.strip() == WAITING:
                    # The customer takes the ticket a moment after it came out.
                    time.sleep(1.0)
                    try:
                        print("  (the ticket is taken from the printer: %s)" % printer.command("ticket off"))
                    except TimedOut as e:
                        print("  (the ticket cannot be taken: %s)" % e)

        reader = threading.Thread(target=show, daemon=True)
        reader.start()
        # Who else of the scene may not answer: the provider that the manager started (its
        # child, or ours once orphaned), the printer simulator.
        rc = host_end(m, host, lambda: processes_of(m.root, quellit) + [printer.proc.pid])
        reader.join(timeout=m.bound(GRACE))
        if WAITING in lines and not any(l.startswith("event MediaTaken(") for l in lines):
            print("MediaTaken never came after the ticket was ejected")
        print("tessaly_host %s" % ended(rc))
        checks["tessaly_host opened, printed, ejected and closed (exit 0)"] = rc == 0
        events = [l for l in lines if l.startswith("event ")]
        checks["the control fired SendRawDataComplete, ControlMediaComplete and MediaTaken"] = all(
            any(l.startswith("event " + name + "(") for l in events)
            for name in ("SendRawDataComplete", "ControlMediaComplete", "MediaTaken"))

        print()
        print("== what the printer received")
        try:
            commands = printer.command("commands")
            print(commands)
        except TimedOut as e:
            print(e)
            commands = None
        received = commands is not None and ticket_received(commands, TICKET)
        checks["the printer received the ticket tessaly_host sent, byte for byte"] = received
        checks["the printer simulator answered every command"] = printer.broken is None
    finally:
        over.set()
        watcher.join()
        for pid in processes_of(m.root, quellit):
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
            deadline = time.monotonic() + m.bound(30)
            while time.monotonic() < deadline and pid in processes_of(m.root, quellit):
                time.sleep(0.1)
            stopped = pid not in processes_of(m.root, quellit)
            print("the provider (pid %d) was asked to stop%s" % (pid, "" if stopped else " and is STILL RUNNING"))
        printer.close()
    return checks


def host_end(m, host, others):
    """Waits for tessaly_host for the run's limit: its exit code, None when it had to be killed.
    When the wait runs out, says so, naming those of others() (with the host's own descendants)
    that are stopped or have ended."""
    try:
        return host.wait(timeout=m.limit)
    except subprocess.TimeoutExpired:
        pids = descendants(host.pid) + others()
        stopped = ["%s (pid %d)%s" % (command_name(pid), pid, process_state(pid))
                   for pid in sorted(set(pids), key=pids.index) if process_state(pid)]
        rc, note = ran_out(host, m.limit)
        also = "; " + ", ".join(stopped) if stopped else ""
        if rc is None:
            print("tessaly_host did not end within %.0f s%s%s" % (m.limit, note, also))
        else:
            print("tessaly_host ended only as the %.0f s wait for it ran out%s" % (m.limit, also))
        return rc


def ticket_received(answer, ticket):
    """True when the printer simulator's "commands" answer, which accounts for every byte the
    printer received besides its status requests, holds one print job, `ticket` byte for byte,
    resets and feeds aside, and nothing else; says where a ticket that came parts from it and
    names every byte outside a command."""
    listed = answer[3:] if answer.startswith("OK ") else ""
    entries = [c for c in listed.split(" ; ") if c]
    loose = [(k, c) for k, c in enumerate(entries) if c.startswith(("stray ", "partial "))]
    jobs = [c for c in entries if c != "^r|^" and not c.startswith("^f|") and not c.startswith(("stray ", "partial "))]
    for k, entry in loose:
        kind, data = entry.split(" ", 1)
        where = "after the ticket" if k and entries[k - 1] == ticket else \
            "after %r" % entries[k - 1][:20] if k else "before any command"
        if kind == "stray":
            count = len(data) // 2
            print("the printer received %d byte%s outside any command, %s: %s" % (
                count, "" if count == 1 else "s", where, data))
        else:
            print("the printer received the start of a command that never ended, %s: %s" % (where, data))
    if jobs == [ticket] and not loose:
        print("the printer received the ticket tessaly_host sent (%d bytes), byte for byte" % len(ticket))
        return True
    if jobs == [ticket]:
        return False
    if not jobs:
        print("the printer received NO ticket")
    elif len(jobs) > 1:
        print("the printer received %d print jobs instead of one" % len(jobs))
    for job in jobs:
        if job == ticket:
            continue
        k = next((i for i, (a, b) in enumerate(zip(job, ticket)) if a != b), min(len(job), len(ticket)))
        print("the printer received a ticket of %d bytes that DIFFERS from the %d tessaly_host sent from byte %d on:"
              % (len(job), len(ticket), k))
        print("  received: %r" % job[max(0, k - 10):k + 20])
        print("  sent:     %r" % ticket[max(0, k - 10):k + 20])
    return False


def lines_with(path, key):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip() for line in f if key in line]
    except OSError as e:
        return ["(no debug output: %s)" % e]


# ---- EMV kernel ----------------------------------------------------------------------------

def elements(output):
    """The data elements kestrin_host printed: tag (hex text) -> value (hex text)."""
    found = {}
    for line in output.splitlines():
        words = line.split()
        if line.startswith("  ") and len(words) >= 3 and re.fullmatch(r"[0-9A-F]+", words[0]):
            found[words[0]] = words[-1]
    return found


def script_failures(output, scripts):
    """What went wrong with the issuer scripts, by the Issuer Script Results (DFFFFF51: per script
    five bytes, the first's high nibble 0 not performed, 1 failed, 2 performed) and the TVR's fifth
    byte (0x20: a script failed before the final GENERATE AC, 0x10: after it); empty when all
    `scripts` were performed without failure."""
    found = elements(output)
    problems = []
    results = found.get("DFFFFF51")
    if results is None:
        problems.append("no Issuer Script Results (DFFFFF51)")
    else:
        data = bytes.fromhex(results) if re.fullmatch(r"([0-9A-F]{2})*", results) else b""
        if len(data) != 5 * scripts:
            problems.append("Issuer Script Results %s: %d results for %d scripts" % (results, len(data) // 5, scripts))
        for k in range(0, len(data) - 4, 5):
            state = data[k] >> 4
            if state != 2:
                problems.append("issuer script %d (id %s): %s" % (
                    k // 5 + 1, data[k + 1:k + 5].hex().upper(),
                    {0: "not performed", 1: "processing FAILED at command %d" % (data[k] & 15)}.get(
                        state, "result %02X" % data[k])))
    tvr = found.get("95", "")
    if len(tvr) != 10:
        problems.append("no TVR (95)")
    else:
        byte5 = int(tvr[8:10], 16)
        if byte5 & 0x20:
            problems.append("TVR %s: script processing failed before the final GENERATE AC" % tvr)
        if byte5 & 0x10:
            problems.append("TVR %s: script processing failed after the final GENERATE AC" % tvr)
    return problems


def emv_scene(m):
    checks = {}
    for name, expected in TRANSACTIONS:
        card = os.path.join(PROFILES, name + ".card")
        with open(card, encoding="utf-8") as f:
            profile = f.read()
        title = profile.splitlines()[0].lstrip("# ").strip()
        print("== %s: %s" % (name, title))
        try:
            rc, out = m.run([m.program("kestrin_host"), "--card", card], "kestrin_host (%s)" % name,
                            m.env("emv-debug.log"))
        except TimedOut as e:
            # One transaction that hangs fails alone; the next card still runs.
            rc, out = None, str(e)
        print(out.rstrip())
        if rc not in (0, None):
            print("kestrin_host %s" % ended(rc))
        outcome = [l[len("outcome: "):].strip() for l in out.splitlines() if l.startswith("outcome: ")]
        held = rc == 0 and outcome == [expected]
        if name == "online":
            scripts = len(re.findall(r"^issuer 7[12] ", profile, re.M))
            problems = script_failures(out, scripts)
            for problem in problems:
                print(problem)
            held = held and not problems
            expected += ", its %d issuer scripts performed without failure" % scripts
        print()
        checks["%s: %s" % (name, expected)] = held
    return checks


# ---- the run -------------------------------------------------------------------------------

# A check held (True), failed (False) or was not made (None: what it looks at never came, for a
# reason another check names).
MARKS = {True: "ok  ", False: "FAIL", None: "--  "}


def held(checks):
    """A scene held when every check was made and held."""
    return all(result is True for result in checks.values())


SCENES = [
    ("agent", "agent and monitoring host", "osprel, host_sim over TLS: login, status, remote command, journal pull, download",
     agent_scene),
    ("update", "update", "update installs the package the host sent and requests the reset", update_scene_run),
    ("printer", "ticket printer", "tessaly_host, libtessaly.so, XFS manager, quellit, simulated GEN5 printer",
     printer_scene),
    ("emv", "EMV kernel", "kestrin_host, libkestrin.so, card simulator", emv_scene),
]


def run_scene(m, scene, buf):
    """Plays one scene of SCENES on the calling thread, what it prints going to `buf`: its checks.
    A scene that breaks is a failed scene, told like the others."""
    m.out.attach(buf)
    name, title, _, play = scene
    try:
        checks = play(m)
    except Exception as e:
        reason = str(e) if isinstance(e, TimedOut) else "%s: %s" % (type(e).__name__, e)
        print("the scene broke: %s" % reason)
        checks = {"the scene ran to its end (%s)" % reason: False}
        if name == "agent":
            # No package comes any more; another scene's break is no news of it.
            m.package_news.set()
    if not m.stopping.is_set():
        m.live("%s: %s" % (title, "ok" if held(checks) else "FAILED"))
    return checks


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", help="build folder")
    ap.add_argument("--work", help="work folder (default: a temporary one, removed at the end)")
    ap.add_argument("--pki", help="an existing test PKI (tools/pki/make_test_pki.sh) instead of a new one")
    ap.add_argument("--limit", type=float, default=LIMIT, help="longest wait of any one step, in seconds")
    ap.add_argument("--scene", action="append", choices=[s[0] for s in SCENES],
                    help="run only this scene (again for more); default: all")
    args = ap.parse_args(argv)
    chosen = args.scene or [s[0] for s in SCENES]
    if "update" in chosen and "agent" not in chosen:
        ap.error("the update scene installs what the agent scene downloads: add --scene agent")
    scenes = [s for s in SCENES if s[0] in chosen]
    build = os.path.abspath(args.build)
    for name in ("osprel", "update", "regtool", "quellit", "tessaly_host", "libtessaly.so", "kestrin_host",
                 "libkestrin.so"):
        if not os.path.exists(os.path.join(build, "bin", name)):
            print("machine.py: %s/bin/%s not found; build the folder first" % (build, name), file=sys.stderr)
            return 2

    def stop(signum, frame):
        raise Stopped(signum)

    become_subreaper()
    work = None
    m = None
    out = SceneOutput(sys.stdout)
    threads, buffers, results = [], [io.StringIO() for _ in scenes], [None] * len(scenes)
    code = 1
    old_handlers = {sig: signal.signal(sig, stop) for sig in (signal.SIGTERM, signal.SIGINT)}
    try:
        work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="atm-machine-")
        os.makedirs(work, exist_ok=True)
        m = Machine(build, work, args.limit, out, chosen)
        pki = os.path.abspath(args.pki) if args.pki else os.path.join(work, "pki")
        if not args.pki:
            rc, text = m.run(["bash", os.path.join(TOOLS, "pki", "make_test_pki.sh"), pki], "make_test_pki.sh",
                             merge=True)
            if rc != 0:
                print(text.rstrip())
                print("machine.py: making the test certificates failed (exit code %d)" % rc)
                return 1
        package_path = os.path.join(work, update_e2e.PACKAGE)
        update_e2e.make_package(package_path)
        port = 0
        if "agent" in chosen:
            m.host, port, m.host_log = run_osprel.start_host(work, pki, 4 * args.limit,
                                                             host_options(work, package_path), args.limit, m.live)
            m.children.append(m.host)
        update_e2e.lay_out(m.root, port, pki, m.bound(120))
        print("== the machine (device root %s), %s" % (
            m.root, "every scene at once" if len(scenes) == len(SCENES) else "scenes: " + ", ".join(chosen)))
        if m.host:
            print("the monitoring-host simulator listens on 127.0.0.1:%d" % port)
        sys.stdout.flush()

        def run(i):
            results[i] = run_scene(m, scenes[i], buffers[i])

        sys.stdout = out   # the main thread's own lines go straight through
        # Daemon threads: a stopped run does not wait for a scene to notice.
        threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(len(scenes))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = m.elapsed()

        for (_, title, what, _), buf in zip(scenes, buffers):
            print()
            print("######## %s (%s)" % (title, what))
            print(buf.getvalue().rstrip())
        print()
        print("== summary (%.0f s, one device root)" % took)
        ok = True
        for (_, title, _, _), checks in zip(scenes, results):
            good = held(checks)
            ok &= good
            print("  %s: %s" % (title, "ok" if good else "FAILED"))
            for text, result in checks.items():
                print("    %s %s%s" % (MARKS[result], text, " (not made)" if result is None else ""))
        code = 0 if ok else 1
    except Stopped as e:
        code = 128 + e.signum
        print()
        print("machine.py: stopped by %s after %.1f s; ending every process it started" % (
            e, m.elapsed() if m else 0.0))
    except (TimedOut, RuntimeError, OSError, subprocess.SubprocessError) as e:
        print("machine.py: the machine could not be set up: %s" % e)
        code = 1
    finally:
        # A second signal does not cut the clean-up short.
        for sig in old_handlers:
            signal.signal(sig, signal.SIG_IGN)
        # The scenes' threads still print into their own accounts meanwhile.
        if m is not None:
            left = m.end_processes()
            m.update_over.set()
            m.package_news.set()
            for t in threads:
                t.join(timeout=m.bound(GRACE))
            left += [n for n in m.end_processes() if n not in left]
            if left and code != 0:
                print("machine.py: ended %s" % ", ".join(left))
            elif left:
                print("machine.py: still running at the end and ended now: %s" % ", ".join(left))
        sys.stdout = out.real
        if work and not args.work:
            shutil.rmtree(work, ignore_errors=True)
            if os.path.exists(work):
                print("machine.py: the work folder %s could not be removed" % work)
            elif code > 128:
                print("machine.py: the work folder %s is removed" % work)
        for sig, handler in old_handlers.items():
            signal.signal(sig, handler)
    if code > 128:
        print("machine.py: FAILED: stopped by %s before the scenes ended" % signal.Signals(code - 128).name)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
