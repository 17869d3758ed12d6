#!/usr/bin/env python3
"""The main job's verdict (tools/demo/machine.py): a scene whose programs do not do what the scene
shows fails the run, even when every program ends with 0; a stopped piece or a stop signal ends the
run in bounded time; and however it ends, nothing it started keeps running and its work folder is
gone.

  machine_test.py [CLASS ...]   (unittest's arguments)

Environment: MACHINE_BUILD (the build folder), HOSTLINK_TEST_PKI (a test PKI; made here without).
The test process makes itself the subreaper of what it starts, so that whatever the main job leaves
behind becomes its child and is found.
"""
import contextlib
import ctypes
import io
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(REPO, "tools")
MACHINE = os.path.join(TOOLS, "demo", "machine.py")
HOST_SIM = os.path.join(TOOLS, "host_sim", "host_sim.py")
sys.path.insert(0, os.path.join(TOOLS, "demo"))
import machine  # noqa: E402
import run_osprel  # noqa: E402
import show_host_log  # noqa: E402
import update  # noqa: E402
import update_e2e  # noqa: E402

PYTHON = "#!%s\n" % sys.executable

# An update program that shows success and requests the reset, as a real update does; what it
# installs into \ATM is the code in {install}.
UPDATE_STUB = PYTHON + """import os, shutil, zipfile
root = os.environ["PLATFORM_DEVICE_ROOT"]
{install}
platform = os.path.join(root, ".platform")
os.makedirs(os.path.join(platform, "paskin"), exist_ok=True)
os.makedirs(os.path.join(platform, "rst1"), exist_ok=True)
open(os.path.join(platform, "paskin", "screen.txt"), "w").write("var.APValue1=Update success !!\\n")
open(os.path.join(platform, "rst1", "requests"), "wb").write(b"\\x01")
"""

# Programs replaced in a copy of the build's bin/ (the rest are links to the real ones). {real} is
# the real bin/ folder, {work} the test's own folder.
STUBS = {
    # The agent ends at once, with 0: the host sees nothing, no package ever reaches the update,
    # and an end before the SIGTERM is no clean end.
    "osprel": "#!/bin/sh\nexit 0\n",
    # Registers nothing and claims success.
    "quellit": "#!/bin/sh\nexit 0\n",
    # Claims success but prints nothing, and leaves the printer simulator that the same main job
    # started stopped (SIGSTOP): it answers nothing more.
    "tessaly_host": PYTHON + """import os, signal
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        fields = open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()
        cmd = open("/proc/%s/cmdline" % pid, "rb").read()
    except OSError:
        continue
    if int(fields[1]) == os.getppid() and b"printer_sim.py" in cmd:
        os.kill(int(pid), signal.SIGSTOP)
""",
    # Online: the real kernel, but the card answers every issuer script command with 6985, so
    # both scripts fail. The approved card's run stops (SIGSTOP) and never ends. Otherwise every
    # card is declined offline, with exit code 0.
    "kestrin_host": PYTHON + """import os, re, signal, sys
card = sys.argv[-1]
if card.endswith("approved.card"):
    os.kill(os.getpid(), signal.SIGSTOP)
if card.endswith("online.card"):
    failing = os.path.join("{work}", "failing-scripts.card")
    text = open(card).read()
    with open(failing, "w") as f:
        f.write(re.sub(r"^(answer [0-9A-F]+) 9000", r"\\1 6985", text, flags=re.M))
    os.execv("{real}/kestrin_host", ["kestrin_host", "--card", failing])
print("outcome: OFFLINE DECLINED")
""",
}

# The real agent on a journal that gained a record of the next day (the export holds one day, so
# a correct agent leaves it out). Once the agent has ended, after the pull, record 10 is changed on
# the device root: the export no longer matches the journal inside that one day. The second copy
# started meanwhile runs the real agent alone.
JOURNAL_STUBS = {
    "osprel": PYTHON + """import os, signal, subprocess, sys
sys.path.insert(0, os.path.join("{tools}", "devroot"))
import build_devroot
root = os.environ["PLATFORM_DEVICE_ROOT"]
marker = os.path.join("{work}", "first-agent")
if os.path.exists(marker):
    os.execv("{real}/osprel", ["{real}/osprel"])
open(marker, "w").close()
subprocess.run([sys.executable, os.path.join("{tools}", "devroot", "build_devroot.py"), root,
                "--journal-record", "21:20260116090000:NEXT DAY"], check=True, stdout=subprocess.DEVNULL)
agent = subprocess.Popen(["{real}/osprel"])
signal.signal(signal.SIGTERM, lambda *_: agent.send_signal(signal.SIGTERM))
rc = agent.wait()
path, _ = build_devroot.window_file(root, "jnl")
data = open(path, "rb").read()
assert data.count(b"JNL 0010 ") == 1
open(path, "r+b").write(data.replace(b"JNL 0010 ", b"JNX 0010 "))
sys.exit(rc if rc >= 0 else 128 - rc)
""",
}


# The real agent on a copy of the device root, so that nothing it writes reaches the demo's: the
# mailbox there never holds code 3. In the copy the card reader's data file holds the encryptor's
# data and the printer's version slot the dispenser's version. The second copy started meanwhile
# never ends by itself: it stops.
COPY_ROOT_STUBS = {
    "osprel": PYTHON + """import os, shutil, signal, subprocess, sys
marker = os.path.join("{work}", "first-agent")
if os.path.exists(marker):
    os.kill(os.getpid(), signal.SIGSTOP)
    sys.exit(0)
open(marker, "w").close()
copy = os.path.join("{work}", "agent-root")
shutil.copytree(os.environ["PLATFORM_DEVICE_ROOT"], copy, symlinks=True)
dev = os.path.join(copy, "ATM2", "DEV")
shutil.copy(os.path.join(dev, "DEV_MONITOR_PIN.dat"), os.path.join(dev, "DEV_MONITOR_IDC.dat"))
subprocess.run([sys.executable, os.path.join("{tools}", "devroot", "build_devroot.py"), copy,
                "--atm-info", "sp_ptr=CDM-3.0"], check=True, stdout=subprocess.DEVNULL)
os.execve("{real}/osprel", ["{real}/osprel"], dict(os.environ, PLATFORM_DEVICE_ROOT=copy))
""",
}

# The printer simulator, but a print job loses its byte at offset 60 on the way, and the exit
# sensor stays on once a ticket came out (taking the ticket is answered OK and changes nothing).
BROKEN_PRINTER_SIM = """import sys
sys.path.insert(0, "{tools}/printer_sim")
import printer_sim
print_job = printer_sim.Printer.gen5_command
printer_sim.Printer.gen5_command = lambda self, cmd: print_job(self, cmd[:60] + cmd[61:] if cmd[:3] == b"^P|" else cmd)
set_flag = printer_sim.set_flag
printer_sim.set_flag = lambda printer, name, on: name == "ticket" and not on or set_flag(printer, name, on)
printer_sim.main()
"""

# The printer simulator, but the ticket stays at the exit: taking it is answered OK, changes
# nothing and leaves a mark.
UNTAKEN_PRINTER_SIM = """import sys
sys.path.insert(0, "{tools}/printer_sim")
import printer_sim
set_flag = printer_sim.set_flag
def taken(printer, name, on):
    if name == "ticket" and not on:
        open("{marker}", "w").close()
        return True
    return set_flag(printer, name, on)
printer_sim.set_flag = taken
printer_sim.main()
"""

# A printer simulator that writes its PORT line after {start} seconds, does {then} and answers
# each command "OK <command>" after {answer} seconds.
SLOW_PRINTER_SIM = """import os, sys, time
time.sleep({start})
print("PORT /dev/null", flush=True)
{then}
for line in sys.stdin:
    time.sleep({answer})
    print("OK " + line.strip(), flush=True)
    if line.strip() == "quit":
        break
"""

# machine.py with another printer simulator: python3 -c RUN_WITH_PRINTER SIMULATOR BUILD ARGS...
RUN_WITH_PRINTER = ("import sys; sys.path.insert(0, %r); import machine; machine.PRINTER_SIM = sys.argv.pop(1); "
                    "sys.exit(machine.main(sys.argv[1:]))" % os.path.join(TOOLS, "demo"))

# An update program that waits until the test lets it end (the file {work}/update-may-end, within
# 120 s), and installs nothing: the agent runs on meanwhile.
HELD_UPDATE_STUBS = {
    "update": PYTHON + """import os, time
deadline = time.monotonic() + 120
while not os.path.exists(os.path.join("{work}", "update-may-end")) and time.monotonic() < deadline:
    time.sleep(0.05)
""",
}

# The agent stops at once. The provider that the XFS manager starts stops tessaly_host, its parent,
# and then itself; without "SERVICE:" (the registration) it is the real one. The manager starts
# the provider from the programs' folder: PLATFORM_PROCESS_DIR names the stubs' one.
# Pieces that stop and stay stopped. When a piece that links a process group to the rest of its
# session ends, the kernel sends a group with stopped members SIGHUP and SIGCONT: the run ignores
# SIGHUP (hangup_ignored), and the stubs stop again once continued.
STOPPED_STUBS = {
    "osprel": "#!/bin/sh\nwhile :; do kill -STOP $$; done\n",
    "quellit": PYTHON + """import os, signal, sys
if sys.argv[1:2] == ["SERVICE:TicketPrinter"]:
    while True:
        os.kill(os.getppid(), signal.SIGSTOP)
        os.kill(os.getpid(), signal.SIGSTOP)
os.execv("{real}/quellit", ["{real}/quellit"] + sys.argv[1:])
""",
}


def hangup_ignored():
    signal.signal(signal.SIGHUP, signal.SIG_IGN)


def test_pki(folder):
    """A test PKI in `folder`: a copy of HOSTLINK_TEST_PKI, or made here without one."""
    real = os.environ.get("HOSTLINK_TEST_PKI")
    if real:
        shutil.copytree(real, folder)
    else:
        subprocess.run(["bash", os.path.join(TOOLS, "pki", "make_test_pki.sh"), folder], check=True,
                       stdout=subprocess.DEVNULL)
    return folder


def become_subreaper():
    ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)   # PR_SET_CHILD_SUBREAPER


def living_descendants():
    """(pid, command line) of every living process below this one."""
    tree = {}
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % name, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except (OSError, IndexError):
            continue
        if fields[0] != "Z":
            tree.setdefault(int(fields[1]), []).append((int(name), cmd))
    found, todo = [], [os.getpid()]
    while todo:
        for pid, cmd in tree.get(todo.pop(), []):
            found.append((pid, cmd))
            todo.append(pid)
    return found


def reap_all():
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


class MainJob(unittest.TestCase):
    """Runs the main job in a folder of its own; checks afterwards that nothing of it is left."""

    @classmethod
    def setUpClass(cls):
        become_subreaper()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="machine-test-")
        self.tmp = os.path.join(self.work, "tmp")   # the main job's temporary work folder goes here
        os.makedirs(self.tmp)
        self.addCleanup(shutil.rmtree, self.work, True)
        self.addCleanup(self.end_leftovers)

    def end_leftovers(self):
        for pid, _ in living_descendants():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.2)
        reap_all()

    def fake_build(self, stubs, name="build"):
        real = os.path.join(os.path.abspath(os.environ["MACHINE_BUILD"]), "bin")
        bin_dir = os.path.join(self.work, name, "bin")
        os.makedirs(bin_dir)
        for name in os.listdir(real):
            path = os.path.join(bin_dir, name)
            if name in stubs:
                with open(path, "w") as f:
                    f.write(stubs[name].replace("{real}", real).replace("{work}", self.work).replace("{tools}", TOOLS))
                os.chmod(path, stat.S_IRWXU)
            else:
                os.symlink(os.path.join(real, name), path)
        return os.path.dirname(bin_dir)

    def start(self, build, *more, printer_sim=None, env=None, preexec_fn=None):
        args = [sys.executable] + (["-c", RUN_WITH_PRINTER, printer_sim] if printer_sim else [MACHINE])
        args += [build, "--limit", "60"] + list(more)
        if os.environ.get("HOSTLINK_TEST_PKI") and "--pki" not in more:
            args += ["--pki", os.environ["HOSTLINK_TEST_PKI"]]
        return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                                env=dict(os.environ, TMPDIR=self.tmp, **(env or {})), preexec_fn=preexec_fn)

    def finish(self, proc, output, seconds):
        """Waits for the main job's end (the output read meanwhile into `output`); its exit code."""
        try:
            rc = proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            self.fail("the main job did not end within %d s:\n%s" % (seconds, "".join(output)))
        return rc

    def run_job(self, build, *more, seconds=240, printer_sim=None, env=None, preexec_fn=None):
        proc = self.start(build, *more, printer_sim=printer_sim, env=env, preexec_fn=preexec_fn)
        output = []
        reader = threading.Thread(target=lambda: output.extend(proc.stdout), daemon=True)
        reader.start()
        rc = self.finish(proc, output, seconds)
        reader.join(10)
        return rc, "".join(output)

    def assert_nothing_left(self, text):
        left = living_descendants()
        self.assertEqual(left, [], "still running after the main job ended:\n%s" % text)
        self.assertEqual(os.listdir(self.tmp), [], "the work folder is still there:\n%s" % text)

    def assert_lines(self, text, lines):
        for line in lines:
            with self.subTest(line=line):
                self.assertIn(line, text.splitlines(), text)


class FailingScenes(MainJob):
    def test_each_scene_that_does_not_do_what_it_shows_fails_the_run(self):
        rc, text = self.run_job(self.fake_build(STUBS), "--limit", "30")
        self.assertEqual(rc, 1, text)
        summary = text[text.index("== summary"):]
        self.assert_lines(summary, [
            "  agent and monitoring host: FAILED",
            "    FAIL login",
            "    FAIL osprel ended cleanly on SIGTERM",
            "  update: FAILED",
            "    FAIL the package from the host waiting",
            "  ticket printer: FAILED",
            "    FAIL quellit registered itself: exit 0 and the three values above",
            "    ok   tessaly_host opened, printed, ejected and closed (exit 0)",
            "    FAIL the control fired SendRawDataComplete, ControlMediaComplete and MediaTaken",
            "    FAIL the printer received the ticket tessaly_host sent, byte for byte",
            "    FAIL the printer simulator answered every command",
            "  EMV kernel: FAILED",
            "    FAIL approved: OFFLINE APPROVED",
            "    ok   declined: OFFLINE DECLINED",
            "    FAIL online: ONLINE APPROVED, its 2 issuer scripts performed without failure"])
        # Why, in the scenes' accounts.
        self.assert_lines(text, [
            "no second osprel was started: the host never saw the first one log in",
            "HKU\\.DEFAULT\\XFS\\LOGICAL_SERVICES\\TicketPrinter\\Provider = (not set)   (WRONG: Quellit expected)",
            "HKLM\\SOFTWARE\\XFS\\SERVICE_PROVIDERS\\Quellit\\exec = (not set)   (WRONG: \\ATM\\Quellit.exe expected)",
            "HKLM\\SOFTWARE\\ATM\\DEVINFO\\TicketPrinter\\ComPort = (not set)   (WRONG: COM5 expected)",
            "the printer simulator gave no answer to 'commands' within 10 s (its process is stopped)",
            "kestrin_host (approved) did not end within 30 s (its process is stopped)",
            "issuer script 1 (id 00000001): processing FAILED at command 1",
            "issuer script 2 (id 00000002): processing FAILED at command 1"])
        self.assertRegex(text, r"TVR [0-9A-F]{8}3[0-9A-F]: script processing failed before the final GENERATE AC")
        self.assertRegex(text, r"TVR [0-9A-F]{8}3[0-9A-F]: script processing failed after the final GENERATE AC")
        self.assert_nothing_left(text)

    def test_an_agent_that_refuses_the_machine_information_job_fails_the_remote_command(self):
        # The real agent while the banking application is in a transaction: it asks for the job on
        # link 2 as always, then refuses it with 'e'.
        stubs = {"osprel": PYTHON + """import os, subprocess, sys
subprocess.run([sys.executable, os.path.join("{tools}", "devroot", "build_devroot.py"),
                os.environ["PLATFORM_DEVICE_ROOT"], "--atm-info", "transaction=1"], check=True,
               stdout=subprocess.DEVNULL)
os.execv("{real}/osprel", ["{real}/osprel"])
"""}
        # The scene fails by design and so runs to its limit; 20 s were too few on a loaded machine
        # for the agent even to reach the job.
        rc, text = self.run_job(self.fake_build(stubs), "--scene", "agent", "--limit", "60")
        self.assertEqual(rc, 1, text)
        summary = text[text.index("== summary"):]
        self.assert_lines(summary, ["    ok   login", "    FAIL remote command answered"])
        self.assertRegex(text, r"(?m)^c\d+   agent-> 0600/1031 ready message +RMTJOB-0001-DEMO$")
        self.assertRegex(text, r"(?m)^c\d+   agent-> 0600/1031 job reply, result 'e' \(refused: the banking "
                               r"application is in a transaction\) ")
        self.assert_nothing_left(text)

    def test_a_registration_with_one_value_wrong_or_missing_fails(self):
        # The real registration, then one of its three values spoilt; the control is not run.
        keys = [("HKU\\.DEFAULT\\XFS\\LOGICAL_SERVICES\\TicketPrinter", "Provider", "Quellit"),
                ("HKLM\\SOFTWARE\\XFS\\SERVICE_PROVIDERS\\Quellit", "exec", "\\ATM\\Quellit.exe"),
                ("HKLM\\SOFTWARE\\ATM\\DEVINFO\\TicketPrinter", "ComPort", "COM5")]
        cases = [(0, ["delete"], "(not set)"), (1, ["set"], "\\ATM\\Other.exe"), (2, ["set"], "COM6"),
                 (2, ["delete"], "(not set)")]
        for k, (spoilt, command, shown) in enumerate(cases):
            with self.subTest(value=keys[spoilt][1], command=command[0]):
                key, value, _ = keys[spoilt]
                spoil = command + [key, value] + ([] if shown == "(not set)" else [shown])
                stubs = {"tessaly_host": "#!/bin/sh\nexit 0\n",
                         "quellit": PYTHON + """import os, subprocess, sys
if sys.argv[1:]:
    os.execv("{real}/quellit", ["{real}/quellit"] + sys.argv[1:])
rc = subprocess.call(["{real}/quellit"])
subprocess.run(["{real}/regtool", "--root", os.environ["PLATFORM_DEVICE_ROOT"]] + %r, check=True)
sys.exit(rc)
""" % spoil}
                rc, text = self.run_job(self.fake_build(stubs, "build%d" % k), "--scene", "printer")
                self.assertEqual(rc, 1, text)
                self.assert_lines(text, [
                    "quellit ended with 0",
                    "    FAIL quellit registered itself: exit 0 and the three values above"] + [
                    "%s\\%s = %s" % (k, v, want) if k != key else
                    "%s\\%s = %s   (WRONG: %s expected)" % (k, v, shown, want) for k, v, want in keys])
                self.assert_nothing_left(text)


class JournalLeftOut(MainJob):
    def test_a_record_that_differs_inside_the_days_export_fails_the_run(self):
        # The limit of the whole job under the sanitizers: the wait ends once everything came.
        rc, text = self.run_job(self.fake_build(JOURNAL_STUBS), "--scene", "agent", "--limit", "120")
        self.assertEqual(rc, 1, text)
        summary = text[text.index("== summary"):]
        # The record is the only fault: every other check holds, the next day's record included.
        self.assertEqual([l for l in summary.splitlines() if l.startswith("    FAIL ")],
                         ["    FAIL journal pulled in full, decrypted, unpacked and the same as the device root's"], text)
        self.assert_lines(summary, ["    ok   journal pull answered", "    ok   osprel ended cleanly on SIGTERM"])
        self.assert_lines(text, [
            "a second osprel ended with 0: it went down by itself",
            "record 10 (20260115090900) of the device root's journal is MISSING from the export",
            "the export holds a record the device root's journal does not: "
            "0062^0^0010^2026^01^15^09^09^00^^^^^^^JNL 0010 20260115090900"])
        self.assertNotIn("record 21", text)
        self.assertNotIn("as the last", text)
        self.assert_nothing_left(text)


class Contents(MainJob):
    """What arrived is compared with what was sent or laid out, not only seen."""

    def test_versions_and_device_status_other_than_laid_out_fail_and_a_code_3_that_cannot_come_ends_the_wait(self):
        # The limit of the whole job under the sanitizers: only the download ends the wait here.
        rc, text = self.run_job(self.fake_build(COPY_ROOT_STUBS), "--scene", "agent", "--scene", "update",
                                "--limit", "120")
        self.assertEqual(rc, 1, text)
        summary = text[text.index("== summary"):]
        self.assertEqual([l for l in summary.splitlines() if l.startswith("    ") and not l.startswith("    ok   ")], [
            "    FAIL software versions",
            "    FAIL device status",
            "    FAIL a second osprel went down by itself",
            "    --   stored package the same as the host's (not made)",
            "    FAIL mailbox code 3",
            "    FAIL the package from the host waiting"], text)
        self.assert_lines(text, [
            "software versions 4|AP|B01.02.03|SP_IDC|IDC-2.1|SP_PTR|CDM-3.0|SP_CDM|CDM-3.0: NOT as laid out "
            "(4|AP|B01.02.03|SP_IDC|IDC-2.1|SP_PTR|PTR-1.4|SP_CDM|CDM-3.0)",
            "  SP_PTR: 'CDM-3.0' instead of 'PTR-1.4'",
            "device status 0601 CardReader|||2|1||6||: NOT as DEV_MONITOR_IDC.dat gives (CardReader|0|2|2|1||6||)",
            "  field 1: '' instead of '0'",
            "  field 2: '' instead of '2'",
            "a second osprel did not end in time and was killed (its process is stopped)",
            "\\UPDATE7\\MASTER7.ZIP as the agent left it: not looked at (no mailbox code 3)",
            "the agent never left a package with mailbox code 3"])
        # The wait for code 3 ended with the download's connection, not with the limit.
        self.assertRegex(text, r"(?m)^the agent closed the download's connection c\d+ with mailbox code 0: "
                               r"no code 3 can come any more$")
        self.assertNotIn("gave up", text)
        self.assert_nothing_left(text)

    def test_a_damaged_ticket_a_stuck_exit_sensor_and_a_host_certificate_of_another_name_are_told(self):
        pki = test_pki(os.path.join(self.work, "pki"))
        for ext in ("pem", "key"):
            shutil.copy(os.path.join(pki, "host_wrong." + ext), os.path.join(pki, "host_san." + ext))
        sim = os.path.join(self.work, "printer_sim.py")
        with open(sim, "w") as f:
            f.write(BROKEN_PRINTER_SIM.replace("{tools}", TOOLS))
        # 45 s: the agent's first link (the name check) may take 30 under the sanitizers.
        rc, text = self.run_job(os.environ["MACHINE_BUILD"], "--scene", "agent", "--scene", "printer",
                                "--limit", "45", "--pki", pki, printer_sim=sim)
        self.assertEqual(rc, 1, text)
        summary = text[text.index("== summary"):]
        self.assert_lines(summary, [
            "    FAIL login",
            "    ok   quellit registered itself: exit 0 and the three values above",
            "    FAIL tessaly_host opened, printed, ejected and closed (exit 0)",
            "    FAIL the control fired SendRawDataComplete, ControlMediaComplete and MediaTaken",
            "    FAIL the printer received the ticket tessaly_host sent, byte for byte",
            "    ok   the printer simulator answered every command"])
        self.assert_lines(text, [
            "  (the ticket is taken from the printer: OK)",
            "tessaly_host did not end within 45 s",
            "MediaTaken never came after the ticket was ejected",
            "the printer received a ticket of 193 bytes that DIFFERS from the 194 tessaly_host sent from byte 60 on:",
            "  received: 'ET 1|DEMO ITY|||00-0000-0000-0'",
            "  sent:     'ET 1|DEMO CITY|||00-0000-0000-'"])
        # The agent's log names the name it found and the one it wanted.
        self.assertRegex(text, r"(?m)^\[.*\] \[EROR\] .*compare ERR 1 \[OtherServer:VigilonServerCert\]")
        self.assert_nothing_left(text)


class RefusedCertificate(MainJob):
    def run_with_pki(self, change):
        """The agent scene with a copy of the test PKI that change(folder) alters; its output."""
        pki = test_pki(os.path.join(self.work, "pki"))
        change(pki)
        # 45 s: under the sanitizers on a loaded machine the agent's first link may take 30.
        args = [sys.executable, MACHINE, os.environ["MACHINE_BUILD"], "--scene", "agent", "--limit", "45",
                "--pki", pki]
        run = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                             timeout=180, env=dict(os.environ, TMPDIR=self.tmp))
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertIn("    FAIL login", run.stdout.splitlines(), run.stdout)
        self.assert_nothing_left(run.stdout)
        return run.stdout

    def test_a_host_that_refuses_the_agents_certificate_is_shown_on_both_sides(self):
        # The host trusts another root than the one that issued the agent's certificate.
        text = self.run_with_pki(lambda pki: shutil.copy(os.path.join(pki, "other_root.pem"),
                                                         os.path.join(pki, "root.pem")))
        self.assertRegex(text, r"(?m)^c0 connection 0: the host refused the TLS handshake: .*certificate verify failed")
        self.assertRegex(text, r"(?m)^\[.*\] \[EROR\] .*SSL_CB_ALERT\[.*unknown CA\]")

    def test_an_agent_that_refuses_the_hosts_certificate_is_shown_on_both_sides(self):
        # The host shows a certificate of a root the agent does not trust.
        def untrusted(pki):
            for ext in ("pem", "key"):
                shutil.copy(os.path.join(pki, "host_untrusted." + ext), os.path.join(pki, "host_san." + ext))
        text = self.run_with_pki(untrusted)
        self.assertRegex(text, r"(?m)^c0 connection 0: the agent refused the TLS handshake \(its alert\): "
                               r".*alert unknown ca")
        self.assertRegex(text, r"(?m)^\[.*\] \[EROR\] .*SSL_CB_ALERT\[.*write:fatal:unknown CA\]")
        self.assertNotIn("the host refused", text)


class Stopped(MainJob):
    def start_mid_run(self, *more, ready=lambda running: True):
        """Starts the main job and waits until it is mid-run: the agent has logged in on the host
        simulator and ready(the living processes as (pid, command line)) holds. (process, its
        output as read so far, the thread that reads it, the host simulator's port)."""
        osprel = os.path.join(os.path.abspath(os.environ["MACHINE_BUILD"]), "bin", "osprel")
        proc = self.start(os.environ["MACHINE_BUILD"], *more)
        output = []
        reader = threading.Thread(target=lambda: output.extend(proc.stdout), daemon=True)
        reader.start()
        deadline = time.monotonic() + 180
        port = log = None
        while time.monotonic() < deadline and proc.poll() is None:
            for line in list(output):
                if line.startswith("the monitoring-host simulator listens on 127.0.0.1:"):
                    port = int(line.rsplit(":", 1)[1])
                if line.startswith("== the machine (device root "):
                    log = os.path.join(os.path.dirname(line.split("(device root ", 1)[1].split(")")[0]), "host.jsonl")
            running = living_descendants()
            logged_in = False
            if log and os.path.exists(log):
                with open(log, encoding="utf-8") as f:
                    logged_in = any('"tran": "1020"' in l for l in f)
            if logged_in and any(c.startswith(osprel) for _, c in running) and ready(running):
                return proc, output, reader, port
            time.sleep(0.1)
        proc.kill()
        proc.wait()
        self.fail("the main job never got mid-run:\n%s" % "".join(output))

    def test_sigterm_mid_run_ends_every_process_and_removes_the_work_folder(self):
        # Also mid-run for the printer: the provider that the XFS manager started is stopped
        # (SIGSTOP) as soon as it runs, so it takes no SIGTERM that is not followed by SIGCONT
        # and never ends by itself. Taken whenever it is seen (for as long as the print lasts),
        # not only in the short moment between tessaly_host's end and the scene's stop of it,
        # which a loaded machine can let pass between two looks.
        def provider_left_stopped(running):
            for pid, cmd in running:
                if "/quellit SERVICE:" in cmd:
                    try:
                        os.kill(pid, signal.SIGSTOP)
                        return True
                    except ProcessLookupError:
                        pass
            return False

        proc, output, reader, port = self.start_mid_run(ready=provider_left_stopped)
        proc.send_signal(signal.SIGTERM)
        rc = self.finish(proc, output, 60)
        reader.join(10)
        text = "".join(output)
        self.assertEqual(rc, 128 + signal.SIGTERM, text)
        self.assertIn("machine.py: FAILED: stopped by SIGTERM before the scenes ended", text.splitlines())
        self.assert_nothing_left(text)
        with self.assertRaises(ConnectionRefusedError, msg="the host simulator's port is still held"):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()

    def test_a_host_simulator_that_dies_mid_run_is_named(self):
        proc, output, reader, _ = self.start_mid_run("--scene", "agent")
        sims = [pid for pid, cmd in living_descendants() if "host_sim.py" in cmd]
        self.assertEqual(len(sims), 1, sims)
        os.kill(sims[0], signal.SIGKILL)
        rc = self.finish(proc, output, 120)
        reader.join(10)
        text = "".join(output)
        self.assertEqual(rc, 1, text)
        self.assertRegex(text, r"(?m)^the monitoring-host simulator was killed by SIGKILL after [0-9.]+ s, "
                               r"before the scene was over$")
        self.assert_nothing_left(text)

    def assert_the_agent_ends_with_its_host(self, proc, output, reader, osprel, line, let_go):
        """Kills the one host simulator below the test with SIGKILL and waits up to 30 s for the end
        of the one agent (the program `osprel`); then let_go(whether it still runs), and the end of
        `proc`, whose output `reader` reads into `output`. The agent must have ended, `proc` with 1,
        saying `line` (with the agent's pid), and nothing may be left."""
        running = living_descendants()
        sims = [pid for pid, cmd in running if "host_sim.py" in cmd]
        agents = [pid for pid, cmd in running if cmd.split()[:1] == [osprel]]
        self.assertEqual((len(sims), len(agents)), (1, 1), running)
        os.kill(sims[0], signal.SIGKILL)
        deadline = time.monotonic() + 30
        while agents[0] in dict(living_descendants()) and time.monotonic() < deadline:
            time.sleep(0.05)
        still = agents[0] in dict(living_descendants())
        let_go(still)
        rc = self.finish(proc, output, 120)
        reader.join(10)
        text = "".join(output)
        self.assertFalse(still, "osprel still ran 30 s after its host simulator was killed:\n%s" % text)
        self.assertEqual(rc, 1, text)
        self.assert_lines(text, [line % agents[0]])
        self.assert_nothing_left(text)

    def test_an_agent_whose_host_simulator_dies_is_ended_at_once_though_the_update_runs_on(self):
        # The agent would reconnect to the dead host's port, which the kernel may give to another
        # run's host (of the same test PKI), for as long as the update works: here until the test
        # lets the update end, which it does only once the agent has gone.
        build = self.fake_build(HELD_UPDATE_STUBS)
        proc = self.start(build, "--scene", "agent", "--scene", "update")
        output = []
        reader = threading.Thread(target=lambda: output.extend(proc.stdout), daemon=True)
        reader.start()
        stored = "agent: the host's MASTER7.ZIP stored, mailbox code 3"
        deadline = time.monotonic() + 180
        while not any(line.rstrip().endswith("] " + stored) for line in list(output)):
            self.assertTrue(time.monotonic() < deadline and proc.poll() is None,
                            "the agent never stored the package:\n%s" % "".join(output))
            time.sleep(0.05)
        self.assert_the_agent_ends_with_its_host(
            proc, output, reader, os.path.join(build, "bin", "osprel"),
            "the monitoring-host simulator was killed by SIGKILL during the scene: its agent (pid %d) is ended at once",
            lambda still: open(os.path.join(self.work, "update-may-end"), "w").close())

    def test_a_tool_whose_host_simulator_dies_ends_its_agent_at_once(self):
        # The tools' waits are far longer than the test waits for the agent's end.
        build = os.path.abspath(os.environ["MACHINE_BUILD"])
        osprel = os.path.join(build, "bin", "osprel")
        pki = os.environ.get("HOSTLINK_TEST_PKI")
        cases = [("run_osprel.py", ["--osprel", osprel, "--limit", "100"]),
                 ("update_e2e.py", [build, "--agent-only", "--limit", "100"] + (["--pki", pki] if pki else []))]
        for script, args in cases:
            with self.subTest(script):
                work = os.path.join(self.work, script)
                proc = subprocess.Popen([sys.executable, os.path.join(TOOLS, "demo", script), "--work", work] + args,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
                output = []
                reader = threading.Thread(target=lambda: output.extend(proc.stdout), daemon=True)
                reader.start()
                log = os.path.join(work, "host.jsonl")
                deadline = time.monotonic() + 120
                while "login" in run_osprel.missing(log):
                    self.assertTrue(time.monotonic() < deadline and proc.poll() is None,
                                    "the agent never logged in:\n%s" % "".join(output))
                    time.sleep(0.05)
                # A tool whose agent runs on is ended here, not after its 100 s.
                self.assert_the_agent_ends_with_its_host(
                    proc, output, reader, osprel,
                    "the monitoring-host simulator was killed by SIGKILL: osprel (pid %d) is ended at once",
                    lambda still: still and self.end_leftovers())

    def test_stopped_pieces_are_named_when_a_wait_runs_out(self):
        # The XFS manager starts the provider from the programs' folder, the stubs' here.
        build = self.fake_build(STOPPED_STUBS)
        rc, text = self.run_job(build, "--scene", "agent", "--scene", "printer", "--limit", "20",
                                env={"PLATFORM_PROCESS_DIR": os.path.join(build, "bin")}, preexec_fn=hangup_ignored)
        self.assertEqual(rc, 1, text)
        self.assertRegex(text, r"(?m)^gave up after 20 s waiting for: login, .*; osprel \(its process is stopped\)$")
        self.assertRegex(text, r"(?m)^tessaly_host did not end within 20 s \(its process is stopped\); "
                               r"quellit \(pid \d+\) \(its process is stopped\)$")
        self.assert_nothing_left(text)


class SideBySide(MainJob):
    def test_a_printer_simulator_killed_in_one_run_leaves_the_run_beside_it_alone(self):
        # The first run's simulator dies while its provider holds the line and tessaly_host waits
        # for a ticket that is never taken, until the run's limit. The second run, started then,
        # makes its line at once, likely under the number just freed. Its provider has the line to
        # itself: the first run's provider reaches no terminal by the name it was given, and its
        # run ends it at once.
        build = os.environ["MACHINE_BUILD"]
        marker = os.path.join(self.work, "ticket-taken")
        sim_script = os.path.join(self.work, "printer_sim.py")
        with open(sim_script, "w") as f:
            f.write(UNTAKEN_PRINTER_SIM.replace("{tools}", TOOLS).replace("{marker}", marker))
        # The limit only ends the wait for the ticket to be taken; the scene needs far less before.
        first = self.start(build, "--scene", "printer", "--limit", "20", printer_sim=sim_script)
        out1 = []
        reader1 = threading.Thread(target=lambda: out1.extend(first.stdout), daemon=True)
        reader1.start()
        deadline = time.monotonic() + 120
        holder = sim = None
        while holder is None and time.monotonic() < deadline and first.poll() is None:
            time.sleep(0.05)
            if not os.path.exists(marker):
                continue
            running = living_descendants()
            sims = [pid for pid, cmd in running if cmd.split()[1:2] == [sim_script]]
            lines = {t for t in fd_targets(sims[0]) if t.startswith("/dev/pts/")} if sims else set()
            for pid, cmd in running:
                if "/quellit SERVICE:" in cmd and lines & fd_targets(pid):
                    holder, sim = pid, sims[0]
        self.assertIsNotNone(holder, "the provider never held the line of a ticket at the exit:\n%s" % "".join(out1))
        os.kill(sim, signal.SIGKILL)
        # The terminal's number is free once the provider, too, has let go of it, and the kernel
        # has taken its name away.
        while (lines & fd_targets(holder) or any(os.path.exists(t) for t in lines)) and time.monotonic() < deadline:
            time.sleep(0.01)
        rc2, text2 = self.run_job(build, "--scene", "printer", seconds=180)
        rc1 = self.finish(first, out1, 180)
        reader1.join(10)
        text1 = "".join(out1)
        self.assertEqual(rc2, 0, text2)
        self.assert_lines(text2, ["  ticket printer: ok",
                                  "    ok   the printer received the ticket tessaly_host sent, byte for byte"])
        self.assertEqual(rc1, 1, text1)
        self.assert_lines(text1, ["the printer simulator was killed by SIGKILL during the scene: its provider "
                                  "(pid %d) is ended at once" % holder])
        self.assert_nothing_left(text1 + text2)


def gone(pid):
    """The process `pid` has ended (also when no parent has collected it yet)."""
    return not os.path.exists("/proc/%d" % pid) or machine.process_state(pid) == " (its process has ended)"


def wait_state(proc, state):
    deadline = time.monotonic() + 30
    while machine.process_state(proc.pid) != state and time.monotonic() < deadline:
        time.sleep(0.01)


class EndsAsItsWaitRunsOut(subprocess.Popen):
    """A program whose first wait with a time limit runs out just as the program ends: the wait
    says it ran out, a look at the process finds it ended."""
    ran_out = False

    def wait(self, timeout=None):
        self.run_out(timeout)
        return super().wait(timeout)

    def communicate(self, input=None, timeout=None):
        self.run_out(timeout)
        return super().communicate(input, timeout)

    def run_out(self, timeout):
        if timeout is not None and not self.ran_out:
            self.ran_out = True
            wait_state(self, " (its process has ended)")
            raise subprocess.TimeoutExpired(self.args, timeout)


def fd_targets(pid):
    """What the open descriptors of process `pid` lead to."""
    found = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                found.add(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
            except OSError:
                pass
    except OSError:
        pass
    return found


class Tools(unittest.TestCase):
    def test_a_host_simulator_whose_set_up_fails_ends_at_once_saying_why(self):
        work = tempfile.mkdtemp(prefix="host-sim-test-")
        self.addCleanup(shutil.rmtree, work, True)
        pki = os.environ.get("HOSTLINK_TEST_PKI")
        bad_script = os.path.join(work, "script.json")
        with open(bad_script, "w") as f:
            f.write("{not json")
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.addCleanup(taken.close)
        missing = os.path.join(work, "missing.pem")
        cases = [(["--cert", missing, "--key", missing], missing),
                 (["--notls", "--script", bad_script], bad_script),
                 (["--notls", "--port", str(taken.getsockname()[1])], "port %d" % taken.getsockname()[1])]
        if pki:
            cases.append((["--cert", os.path.join(pki, "host_san.pem"), "--key", os.path.join(pki, "host_san.key"),
                           "--ca", missing], missing))
        for args, named in cases:
            with self.subTest(args=args):
                sim = subprocess.Popen([sys.executable, HOST_SIM, "--lifetime", "600"] + args, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, universal_newlines=True)
                try:
                    out, err = sim.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    sim.kill()
                    sim.communicate()
                    self.fail("the simulator stayed alive after its set-up failed")
                self.assertNotEqual(sim.returncode, 0)
                self.assertNotIn("PORT", out)
                self.assertIn("host_sim.py: set-up failed: ", err)
                self.assertIn(named, err)
                self.assertNotIn("Traceback", err)

    def test_each_frame_is_shown_under_its_own_connection(self):
        records = [
            {"conn": 0, "event": "connected", "version": "TLSv1.2"},
            {"conn": 0, "code": "0400", "tran": "1020", "body": "LOGIN"},
            {"conn": 1, "event": "connected", "version": "TLSv1.2"},
            {"conn": 0, "event": "sent", "code": "0400", "tran": "1021", "result": "1", "body": ""},
            {"conn": 1, "code": "0600", "tran": "1031", "result": "Y", "body": "019RMTCMD"},
            {"conn": 2, "event": "handshake_failed", "text": "certificate verify failed"},
            {"conn": 3, "event": "handshake_failed", "text": "[SSL: TLSV1_ALERT_UNKNOWN_CA] tlsv1 alert unknown ca"},
            {"conn": 4, "event": "handshake_failed", "text": "EOF occurred in violation of protocol"},
        ]
        lines = show_host_log.lines(records)
        self.assertEqual(lines[1].split()[:3], ["c0", "agent->", "0400/1020"])
        self.assertEqual(lines[3].split()[:3], ["c0", "host", "->"])
        self.assertEqual(lines[4].split()[:3], ["c1", "agent->", "0600/1031"])
        self.assertIn("result 'Y' (CRC mismatch)", lines[4])
        self.assertEqual(lines[5], "c2 connection 2: the host refused the TLS handshake: certificate verify failed")
        self.assertEqual(lines[6], "c3 connection 3: the agent refused the TLS handshake (its alert): "
                                   "[SSL: TLSV1_ALERT_UNKNOWN_CA] tlsv1 alert unknown ca")
        self.assertEqual(lines[7], "c4 connection 4: the TLS handshake broke off: EOF occurred in violation of protocol")

    def test_xfs_result_codes_are_named(self):
        names = machine.xfs_error_names()
        for line, shown in (("OpenSessionSync() -> -43", "OpenSessionSync() -> -43 (WFS_ERR_SERVICE_NOT_FOUND)"),
                            ("OpenSessionSync() -> -29", "OpenSessionSync() -> -29 (WFS_ERR_INVALID_SERVPROV)"),
                            ("SendRawData(\"x\") -> 0", "SendRawData(\"x\") -> 0")):
            with self.subTest(line=line):
                self.assertEqual(machine.show_xfs_results(line, names), shown)

    def stub_update(self, install):
        """A build directory of its own whose update program is the stub doing `install`; the real regtool."""
        work = tempfile.mkdtemp(prefix="update-test-")
        self.addCleanup(shutil.rmtree, work, True)
        real = os.path.join(os.path.abspath(os.environ["MACHINE_BUILD"]), "bin")
        bin_dir = os.path.join(work, "build", "bin")
        os.makedirs(bin_dir)
        os.symlink(os.path.join(real, "regtool"), os.path.join(bin_dir, "regtool"))
        with open(os.path.join(bin_dir, "update"), "w") as f:
            f.write(UPDATE_STUB.replace("{install}", install))
        os.chmod(os.path.join(bin_dir, "update"), stat.S_IRWXU)
        return work, bin_dir

    def test_an_update_that_ends_with_0_and_resets_but_installs_nothing_fails(self):
        # Leaves \ATM as it was.
        work, bin_dir = self.stub_update("")
        run = subprocess.run([sys.executable, os.path.join(TOOLS, "demo", "update.py"), os.path.dirname(bin_dir),
                              "--work", os.path.join(work, "run")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             universal_newlines=True, timeout=120)
        self.assertEqual(run.returncode, 1, run.stdout)
        for line in ("ok   update ran to its end (exit code 0, also after a failed update)",
                     "ok   the reset requested through RST1: (01), as after any update",
                     "ok   \"Update success !!\" on the final screen",
                     "FAIL \\ATM holds the release and nothing else",
                     "\\ATM\\Pelvor.exe DIFFERS from the package's",
                     "\\ATM\\new.dll is MISSING",
                     "\\ATM\\old.dll of the old application is STILL THERE"):
            with self.subTest(line=line):
                self.assertIn(line, run.stdout.splitlines(), run.stdout)

    def test_an_update_that_installs_other_than_the_package_or_leaves_it_behind_fails(self):
        # Each stub installs the host's package as the real program does (\ATM replaced by the
        # package's files but its title), then spoils one thing.
        install = """atm = os.path.join(root, "ATM")
download = os.path.join(root, "UPDATE7")
shutil.rmtree(atm)
with zipfile.ZipFile(os.path.join(download, "MASTER7.ZIP")) as z:
    z.extractall(os.path.join(download, "MASTER7"))
    for name in z.namelist():
        if name != "UpdateInfo.dat":
            z.extract(name, atm)
{spoil}"""
        remove = """os.remove(os.path.join(download, "MASTER7.ZIP"))
shutil.rmtree(os.path.join(download, "MASTER7"))
"""
        atm_check, download_check = "\\ATM holds the release and nothing else", \
            "\\UPDATE7 holds no package after the update (the installed zip and its folder removed)"
        cases = [
            ("a file of the package left out", remove + 'os.remove(os.path.join(atm, "data", "screens.txt"))',
             atm_check, ["\\ATM\\data\\screens.txt is MISSING"]),
            ("the package's title copied too, and an empty folder made",
             'shutil.copy(os.path.join(download, "MASTER7", "UpdateInfo.dat"), atm)\n'
             'os.makedirs(os.path.join(atm, "cache"))\n' + remove,
             atm_check, ["\\ATM\\UpdateInfo.dat is not the package's: a STRAY file",
                         "\\ATM\\cache is an empty folder the package does not have: a STRAY folder"]),
            ("the old application's library kept", remove + 'open(os.path.join(atm, "old.dll"), "w").close()',
             atm_check, ["\\ATM\\old.dll of the old application is STILL THERE"]),
            ("the installed zip and its folder left in the download folder", "",
             download_check, ["\\UPDATE7\\MASTER7 is STILL THERE", "\\UPDATE7\\MASTER7.ZIP is STILL THERE"]),
        ]
        for name, spoil, failing, lines in cases:
            with self.subTest(name):
                work, bin_dir = self.stub_update(install.replace("{spoil}", spoil))
                # The device root as the agent scene leaves it: the host's package in \UPDATE7, code 3.
                m = machine.Machine(os.path.dirname(bin_dir), work, 60.0, None, ["agent", "update"])
                with contextlib.redirect_stdout(io.StringIO()):
                    update.lay_out(m.root)
                package = os.path.join(work, update_e2e.PACKAGE)
                update_e2e.make_package(package)
                shutil.copy(package, os.path.join(m.root, "UPDATE7", update_e2e.PACKAGE))
                m.package_ok = True
                m.package_news.set()
                shown = io.StringIO()
                with contextlib.redirect_stdout(shown):
                    checks = machine.update_scene_run(m)
                text = shown.getvalue()
                self.assertEqual(checks, {
                    "update ran to its end (exit code 0, also after a failed update)": True,
                    "the reset requested through RST1: (01), as after any update": True,
                    "\"Update success !!\" on the final screen": True,
                    atm_check: atm_check != failing,
                    download_check: download_check != failing}, text)
                self.assertEqual([l for l in text.splitlines() if any(k in l for k in ("MISSING", "DIFFERS", "STILL",
                                                                                       "STRAY"))], lines, text)
                after = text.splitlines()
                after = after[after.index("== \\UPDATE7 after the update") + 1]
                self.assertEqual(after == "  (empty)", download_check != failing, text)

    def test_only_the_machine_information_jobs_own_reply_with_result_1_answers_the_remote_command(self):
        ready = {"conn": 1, "code": "0600", "tran": "1031", "result": "1", "body": "RMTJOB-0001-DEMO"}
        job = {"conn": 1, "event": "sent", "code": "0600", "tran": "1030", "result": " ",
               "body": "011RMTCMD-0001S000000 0000000000000"}

        def reply(result, data, conn=1):
            return {"conn": conn, "code": "0600", "tran": "1031", "result": result,
                    "body": "011RMTCMD-0001S000000 000000%05d" % len(data) + data}

        info = "|Windows CE 7.0|0|ATM-SIM-01|" + "|" * 21
        cases = [("the ready message alone", [ready], False),
                 ("the job refused: in a transaction", [ready, job, reply("e", "")], False),
                 ("the job failed", [ready, job, reply("0", "")], False),
                 ("done, but no machine information", [ready, job, reply("1", "")], False),
                 ("a reply on another connection than the job's", [ready, job, reply("1", info, conn=2)], False),
                 ("the machine information, but the result failed", [ready, job, reply("0", info)], False),
                 ("the machine information, but the result refused", [ready, job, reply("e", info)], False),
                 ("the machine information", [ready, job, reply("1", info)], True)]
        for name, records, held in cases:
            with self.subTest(name):
                self.assertEqual(run_osprel.verdicts(records)["remote command answered"], held)

    def test_only_an_answer_with_result_1_answers_the_journal_pull(self):
        ready = {"conn": 2, "code": "0600", "tran": "8031", "result": "1", "body": ""}

        def answer(result):
            data = "vg_ej_20260115.txt.zip|20260115091900|20||0D3CFBF3|429|1" if result == "1" else ""
            return {"conn": 2, "code": "0600", "tran": "8031", "result": result,
                    "body": "011EJPULL-0001S000000 000000%05d" % len(data) + data}

        cases = [("the ready message alone", [ready], False),
                 ("making the export failed", [ready, answer("K")], False),
                 ("nothing new in the journal", [ready, answer("X")], False),
                 ("in a transaction", [ready, answer("e")], False),
                 ("the export described", [ready, answer("1")], True)]
        for name, records, held in cases:
            with self.subTest(name):
                self.assertEqual(run_osprel.verdicts(records)["journal pull answered"], held)

    def test_versions_and_device_status_are_compared_field_by_field_with_what_was_laid_out(self):
        def frame(code, tran, body):
            return {"conn": 0, "code": code, "tran": tran, "result": " ", "body": body}

        def status(tran, device):
            return frame("0700", tran, "202601150930000000|" + device)

        versions = frame("0400", "3020", "4|AP|B01.02.03|SP_IDC|IDC-2.1|SP_PTR|PTR-1.4|SP_CDM|CDM-3.0")
        printer = status("0101", "ReceiptPrinter|0|1|1|" + "3|" * 18 + "0||")
        reader = status("0601", "CardReader|0|2|2|1||6||")
        encryptor = status("0901", "Encryptor|4|||")
        right = [versions, printer, reader, encryptor]
        cases = [
            ("as laid out", right, True, True, []),
            ("the printer's version from the dispenser's slot",
             [frame("0400", "3020", "4|AP|B01.02.03|SP_IDC|IDC-2.1|SP_PTR|CDM-3.0|SP_CDM|CDM-3.0")] + right[1:],
             False, True, ["  SP_PTR: 'CDM-3.0' instead of 'PTR-1.4'"]),
            ("a version left out and its count too",
             [frame("0400", "3020", "3|AP|B01.02.03|SP_IDC|IDC-2.1|SP_CDM|CDM-3.0")] + right[1:],
             False, True, ["  SP_PTR: MISSING instead of 'PTR-1.4'", "  the count is '3' instead of 4"]),
            ("a version the demo did not lay out",
             [frame("0400", "3020", "5|AP|B01.02.03|SP_IDC|IDC-2.1|SP_PTR|PTR-1.4|SP_CDM|CDM-3.0|EP_SIU|X")]
             + right[1:], False, True, ["  EP_SIU: 'X', a module the demo gave no version",
                                        "  the count is '5' instead of 4"]),
            ("the card reader read from the encryptor's file",
             [versions, printer, status("0601", "CardReader|||2|1||6||"), encryptor],
             True, False, ["  field 1: '' instead of '0'", "  field 2: '' instead of '2'"]),
            ("a field too many", [versions, printer, reader, status("0901", "Encryptor|4||||")],
             True, False, ["  6 fields instead of 5"]),
            ("a time stamp cut short",
             [versions, printer, reader, frame("0700", "0901", "2026011509300000|Encryptor|4|||")],
             True, False, ["  its time stamp '2026011509300000' is not 14 digits and 0000"]),
            ("a device not reported", [versions, printer, reader, status("0701", "CashDispenser|0|||0||")],
             True, False, ["device status 0701 CashDispenser|0|||0||: a device the demo laid out NO file for",
                           "device status 0901: NOT REPORTED, though DEV_MONITOR_PIN.dat is laid out"]),
        ]
        for name, records, versions_held, devices_held, lines in cases:
            with self.subTest(name):
                held = run_osprel.verdicts(records)
                self.assertEqual((held["software versions"], held["device status"]), (versions_held, devices_held))
                shown = run_osprel.versions_compared(records)[1] + run_osprel.devices_compared(records)[1]
                self.assertEqual([l for l in shown if l.startswith("  ") or "NO file" in l or "NOT REPORTED" in l],
                                 lines, shown)

    def test_what_the_host_simulator_writes_on_a_full_disk_is_labelled(self):
        # Its log is /dev/full: the record of the first connection (a handshake that failed) cannot
        # be written, and the connection's thread ends with a traceback.
        work = tempfile.mkdtemp(prefix="host-full-test-")
        self.addCleanup(shutil.rmtree, work, True)
        os.symlink("/dev/full", os.path.join(work, "host.jsonl"))
        told = []
        sim, port, _ = run_osprel.start_host(work, test_pki(os.path.join(work, "pki")), 60, {}, 30, told.append)
        self.addCleanup(sim.wait)
        self.addCleanup(sim.kill)
        socket.create_connection(("127.0.0.1", port), timeout=10).close()
        deadline = time.monotonic() + 30
        while not any("No space left on device" in line for line in told) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(any("No space left on device" in line for line in told), told)
        self.assertIn("[host_sim.py] Traceback (most recent call last):", told)
        self.assertEqual([line for line in told if not line.startswith("[host_sim.py] ")], [], told)

    def test_a_host_simulator_stopped_during_its_set_up_is_named(self):
        work = tempfile.mkdtemp(prefix="host-stopped-test-")
        self.addCleanup(shutil.rmtree, work, True)
        stub = os.path.join(work, "host_sim.py")
        with open(stub, "w") as f:
            f.write("import os, signal\nos.kill(os.getpid(), signal.SIGSTOP)\n")
        self.addCleanup(setattr, run_osprel, "HOST_SIM", run_osprel.HOST_SIM)
        run_osprel.HOST_SIM = stub
        with self.assertRaises(RuntimeError) as raised:
            run_osprel.start_host(work, work, 60, {}, 3, lambda line: None)
        self.assertEqual(str(raised.exception),
                         "the host simulator did not start: no PORT line within 3 s (its process is stopped)")

    def test_a_printer_simulator_that_died_is_named(self):
        work = tempfile.mkdtemp(prefix="printer-died-test-")
        self.addCleanup(shutil.rmtree, work, True)
        self.addCleanup(setattr, machine, "PRINTER_SIM", machine.PRINTER_SIM)
        cases = [("before the command came", "sys.exit(3)",
                  "the printer simulator ended with 3 before it took 'ticket off'"),
                 ("on the command", "sys.stdin.readline()\nos.kill(os.getpid(), signal.SIGKILL)",
                  "the printer simulator was killed by SIGKILL before it answered 'ticket off'"),
                 # Not dead, but deaf: its input closed and the process stopped (the wait for its
                 # end takes the 10 s of an answer).
                 ("its input closed", "sys.stdin.close()\nos.close(0)\nos.kill(os.getpid(), signal.SIGSTOP)",
                  "the printer simulator closed its input ([Errno 32] Broken pipe) (its process is stopped) "
                  "before it took 'ticket off'")]
        for k, (name, end, said) in enumerate(cases):
            with self.subTest(name):
                machine.PRINTER_SIM = os.path.join(work, "printer%d.py" % k)
                with open(machine.PRINTER_SIM, "w") as f:
                    f.write("import os, signal, sys\nprint('PORT /dev/null', flush=True)\n" + end + "\n")
                printer = machine.Printer(machine.Machine(work, work, 60.0, None, ["printer"]))
                if k == 0:
                    printer.proc.wait()
                while k == 2 and not machine.process_state(printer.proc.pid):
                    time.sleep(0.05)
                with self.assertRaises(machine.TimedOut) as raised:
                    printer.command("ticket off")
                printer.close()
                self.assertEqual(str(raised.exception), said)

    def test_every_shorter_wait_of_the_run_widens_with_its_limit_and_never_narrows(self):
        # (--limit, a wait's seconds at the default limit of 60 s, its seconds at that limit)
        cases = [(60.0, 10.0, 10.0), (120.0, 10.0, 20.0), (600.0, 5.0, 50.0), (20.0, 15.0, 15.0)]
        for limit, default, widened in cases:
            with self.subTest(limit=limit, default=default):
                self.assertEqual(machine.Machine("build", "work", limit, None, []).bound(default), widened)

    def test_the_printer_simulators_start_may_take_the_limit_and_its_answers_widen_with_it(self):
        work = tempfile.mkdtemp(prefix="printer-slow-test-")
        self.addCleanup(shutil.rmtree, work, True)
        self.addCleanup(setattr, machine, "PRINTER_SIM", machine.PRINTER_SIM)
        self.addCleanup(setattr, machine, "SIM_ANSWER", machine.SIM_ANSWER)
        # An answer is awaited half a second at the default limit of 60 s.
        machine.SIM_ANSWER = 0.5
        # (name, limit, seconds before the PORT line, what it does then, seconds before each
        # answer, why its start fails, what the command "status" gets)
        cases = [("a start of 1.5 s within a limit of 10 s", 10.0, 1.5, "", 0, None, "OK status"),
                 ("an answer after 1 s: a limit ten times the default awaits it 5 s", 600.0, 0, "", 1.0, None,
                  "OK status"),
                 ("a start beyond the limit", 1.0, 30, "", 0,
                  "the printer simulator gave no answer to its start within 1 s", None),
                 ("its output closed while it runs on", 60.0, 0, "os.close(1)\ntime.sleep(30)", 0, None,
                  "the printer simulator closed its output before it answered 'status'")]
        for k, (name, limit, start, then, answer, start_fails, status) in enumerate(cases):
            with self.subTest(name):
                machine.PRINTER_SIM = os.path.join(work, "printer%d.py" % k)
                with open(machine.PRINTER_SIM, "w") as f:
                    f.write(SLOW_PRINTER_SIM.replace("{start}", str(start)).replace("{then}", then)
                            .replace("{answer}", str(answer)))
                m = machine.Machine(work, work, limit, None, ["printer"])
                self.addCleanup(m.end_processes)
                began = time.monotonic()
                if start_fails:
                    with self.assertRaises(machine.TimedOut) as raised:
                        machine.Printer(m)
                    self.assertEqual(str(raised.exception), start_fails)
                    continue
                printer = machine.Printer(m)
                self.assertEqual(printer.port, "/dev/null")
                try:
                    said = printer.command("status")
                except machine.TimedOut as e:
                    said = str(e)
                printer.close()
                self.assertEqual(said, status)
                self.assertEqual(printer.proc.returncode, 0 if status.startswith("OK") else -signal.SIGKILL)
                # Not the 30 s the stand-in would run on.
                self.assertLess(time.monotonic() - began, 20)

    def test_a_scene_that_breaks_is_no_news_of_the_package_to_the_update_scene(self):
        def printer_breaks(m):
            raise RuntimeError("the printer simulator started with '' instead of its PORT line")

        def package_after_the_printer(m):
            threads["printer"].join()
            # The printer scene has broken and said so; only now does the agent leave its package.
            heard["before the package"] = m.package_news.is_set()
            m.package_ok = True
            m.package_news.set()
            return {"mailbox code 3": True}

        def agent_breaks(m):
            raise RuntimeError("the agent broke")

        def printer_holds(m):
            return {"the printer received the ticket": True}

        # (name, agent scene, printer scene, the update scene's checks, a line only its account has)
        cases = [("the printer scene breaks", package_after_the_printer, printer_breaks,
                  {"the host's package readable": False}, "the host's MASTER7.ZIP cannot be read"),
                 ("the agent scene breaks", agent_breaks, printer_holds,
                  {"the package from the host waiting": False}, "the agent never left a package with mailbox code 3")]
        for name, agent, printer, update_checks, update_line in cases:
            with self.subTest(name):
                work = tempfile.mkdtemp(prefix="scenes-test-")
                self.addCleanup(shutil.rmtree, work, True)
                live = io.StringIO()
                out = machine.SceneOutput(live)
                m = machine.Machine(work, work, 60.0, out, ["agent", "update", "printer"])
                # The real update scene; the agent has left no package file in the work folder.
                scenes = {"agent": ("agent", "agent and monitoring host", "", agent),
                          "update": next(s for s in machine.SCENES if s[0] == "update"),
                          "printer": ("printer", "ticket printer", "", printer)}
                buffers = {n: io.StringIO() for n in scenes}
                results, heard, threads = {}, {}, {}
                def play(n):
                    results[n] = machine.run_scene(m, scenes[n], buffers[n])
                for n in scenes:
                    threads[n] = threading.Thread(target=play, args=(n,))
                with contextlib.redirect_stdout(out):
                    for n in ("printer", "update", "agent"):   # the agent waits for the printer's thread
                        threads[n].start()
                    for t in threads.values():
                        t.join(60)
                accounts = {n: b.getvalue() for n, b in buffers.items()}
                self.assertEqual(results["update"], update_checks, accounts)
                self.assertEqual([n for n, text in accounts.items() if update_line in text.splitlines()], ["update"],
                                 accounts)
                self.assertNotEqual(heard.get("before the package"), True, accounts)
                # Each scene's verdict, told live as it ends.
                told = [l.split("] ", 1)[1] for l in live.getvalue().splitlines()]
                self.assertEqual(sorted(told), sorted(
                    "%s: %s" % (scenes[n][1], "ok" if all(v is True for v in results[n].values()) else "FAILED")
                    for n in scenes))

    def test_a_provider_the_manager_starts_after_the_printer_simulator_died_is_ended_too(self):
        work = tempfile.mkdtemp(prefix="watcher-test-")
        self.addCleanup(shutil.rmtree, work, True)
        # The provider: a program of its own name (the watcher knows it by its file) on the run's
        # device root.
        quellit = os.path.join(work, "quellit")
        shutil.copy("/bin/sleep", quellit)
        m = machine.Machine(work, work, 60.0, None, ["printer"])
        env = dict(os.environ, PLATFORM_DEVICE_ROOT=m.root)
        started = []

        def provider():
            started.append(subprocess.Popen([quellit, "600"], env=env))
            return started[-1]

        sim = subprocess.Popen(["/bin/sleep", "600"])
        over = threading.Event()
        told = io.StringIO()
        with contextlib.redirect_stdout(told):
            watcher = machine.end_providers_with_the_line(m, types.SimpleNamespace(proc=sim), quellit, over)
            try:
                first = provider()
                sim.kill()
                self.assertEqual(first.wait(30), -signal.SIGKILL)
                # The manager starts the provider again once the first has gone.
                later = provider()
                try:
                    rc = later.wait(30)
                except subprocess.TimeoutExpired:
                    rc = None
                self.assertEqual(rc, -signal.SIGKILL, "a provider started after the simulator died runs on")
            finally:
                over.set()
                watcher.join()
                sim.wait()
                for p in started:
                    p.kill()
                    p.wait()
        self.assertEqual(told.getvalue().splitlines(), [
            "the printer simulator was killed by SIGKILL during the scene: its provider (pid %d) is ended at once"
            % p.pid for p in started])

    def test_the_ticket_must_come_to_the_printer_byte_for_byte(self):
        ticket = machine.TICKET
        damaged = ticket[:60] + ticket[61:]
        cases = [("the ticket", [ticket], True, []),
                 ("the ticket after a reset", ["^r|^", ticket], True, []),
                 ("no ticket", ["^r|^"], False, ["the printer received NO ticket"]),
                 ("the ticket twice", [ticket, ticket], False, ["the printer received 2 print jobs instead of one"]),
                 ("a byte lost", [damaged], False,
                  ["the printer received a ticket of %d bytes that DIFFERS from the %d tessaly_host sent from byte 60 on:"
                   % (len(ticket) - 1, len(ticket)),
                   "  received: 'ET 1|DEMO ITY|||00-0000-0000-0'", "  sent:     'ET 1|DEMO CITY|||00-0000-0000-'"]),
                 ("a byte too many at its end", [ticket + "^"], False,
                  ["the printer received a ticket of %d bytes that DIFFERS from the %d tessaly_host sent from byte %d on:"
                   % (len(ticket) + 1, len(ticket), len(ticket)),
                   "  received: '00010042|^^'", "  sent:     '00010042|^'"]),
                 ("a byte after its closing '^'", [ticket, "stray 41"], False,
                  ["the printer received 1 byte outside any command, after the ticket: 41"]),
                 ("bytes before it", ["stray 0d0a", "^r|^", ticket], False,
                  ["the printer received 2 bytes outside any command, before any command: 0d0a"]),
                 ("the start of a command after it", [ticket, "partial 5e507c"], False,
                  ["the printer received the start of a command that never ended, after the ticket: 5e507c"])]
        for name, commands, held, lines in cases:
            with self.subTest(name):
                shown = io.StringIO()
                with contextlib.redirect_stdout(shown):
                    self.assertEqual(machine.ticket_received("OK " + " ; ".join(commands), ticket), held)
                self.assertEqual(shown.getvalue().splitlines()[held:], lines)

    def test_a_program_that_ends_just_as_its_wait_runs_out_is_told_as_ended(self):
        work = tempfile.mkdtemp(prefix="late-end-test-")
        self.addCleanup(shutil.rmtree, work, True)
        m = machine.Machine(work, work, 1.0, None, ["printer"])
        ends = "import sys; print('done'); sys.exit(3)"
        stops = "import os, signal; os.kill(os.getpid(), signal.SIGSTOP)"
        # Ends at once, but leaves a child that holds its output for 30 s; the child's pid is
        # written to a file.
        child = os.path.join(work, "child")
        leaves = ("import os, sys, time\nprint('done', flush=True)\npid = os.fork()\nif pid == 0:\n"
                  "    time.sleep(30)\n    os._exit(0)\nopen(%r, 'w').write(str(pid))\nsys.exit(3)" % child)
        # (name, program, whether its first wait runs out as it ends, what each way of waiting gives;
        # None where that way does not read the output)
        cases = [("ended as the wait ran out", ends, True,
                  (3, ["tessaly_host ended only as the 1 s wait for it ran out"]),
                  (3, " (it ended only as the 1 s ran out)"), (3, "done\n")),
                 ("stopped", stops, False,
                  (None, ["tessaly_host did not end within 1 s (its process is stopped)"]),
                  (None, " (its process is stopped)"), "the program did not end within 1 s (its process is stopped)"),
                 ("a child it left holds its output", leaves, False, None, None,
                  "the program ended with 3, but a process it left holds its output")]
        for name, program, late, host, waited, ran in cases:
            kind = EndsAsItsWaitRunsOut if late else subprocess.Popen
            start = [sys.executable, "-c", program]
            if host is not None:
                with self.subTest(name, wait="host_end"):
                    proc = kind(start, stdout=subprocess.DEVNULL)
                    if not late:
                        wait_state(proc, " (its process is stopped)")
                    shown = io.StringIO()
                    with contextlib.redirect_stdout(shown):
                        self.assertEqual(machine.host_end(m, proc, lambda: []), host[0])
                    self.assertEqual(shown.getvalue().splitlines(), host[1])
            if waited is not None:
                with self.subTest(name, wait="wait_exit"):
                    proc = kind(start, stdout=subprocess.DEVNULL)
                    if not late:
                        wait_state(proc, " (its process is stopped)")
                    self.assertEqual(machine.wait_exit(proc, 1), waited)
            with self.subTest(name, wait="run"):
                m.spawn = lambda args, **kw: kind(args, **kw)
                began = time.monotonic()
                if late:
                    self.assertEqual(m.run(start, "the program"), ran)
                else:
                    with self.assertRaises(machine.TimedOut) as raised:
                        m.run(start, "the program")
                    self.assertEqual(str(raised.exception), ran)
                # The wait for the program, then at most 5 s for the rest of its output.
                self.assertLess(time.monotonic() - began, 1 + 5 + 5)
                if os.path.exists(child):
                    # What it left was ended with it.
                    with open(child) as f:
                        pid = int(f.read())
                    deadline = time.monotonic() + 10
                    while not gone(pid) and time.monotonic() < deadline:
                        time.sleep(0.01)
                    self.assertTrue(gone(pid), "the child it left still runs")

    def test_a_process_that_has_ended_is_named_by_its_program(self):
        proc = subprocess.Popen(["/bin/sleep", "0"])
        self.addCleanup(proc.wait)
        wait_state(proc, " (its process has ended)")
        self.assertEqual(machine.command_name(proc.pid), "sleep")

    def test_a_host_log_cut_short_on_a_full_disk_shows_every_whole_line(self):
        work = tempfile.mkdtemp(prefix="host-log-test-")
        self.addCleanup(shutil.rmtree, work, True)
        log = os.path.join(work, "host.jsonl")
        with open(log, "w", encoding="utf-8") as f:
            f.write(json.dumps({"conn": 0, "event": "connected", "version": "TLSv1.2"}) + "\n")
            f.write(json.dumps({"conn": 0, "code": "0400", "tran": "1020", "result": "1", "body": "LOGIN"}) + "\n")
            f.write('{"conn": 0, "code": "0400", "tran": "30')
        shown = io.StringIO()
        with contextlib.redirect_stdout(shown):
            show_host_log.main(log)
        lines = shown.getvalue().splitlines()
        self.assertEqual(len(lines), 3, lines)
        self.assertEqual(lines[1].split()[:3], ["c0", "agent->", "0400/1020"])
        self.assertEqual(lines[2], "(line 3 of the host's log is cut short or not JSON: "
                                   "'{\"conn\": 0, \"code\": \"0400\", \"tran\": \"30')")
        missing = run_osprel.missing(log)
        self.assertNotIn("login", missing)
        self.assertIn("public key", missing)

    def test_the_journal_pull_must_bring_one_day_from_the_point_on(self):
        def rec(index, stamp):
            return (index, stamp, "JNL %04d %s" % (index, stamp))
        # The host asks from 2026-01-15 00:00:00, after index 0.
        before, first, second = rec(1, "20260114235900"), rec(2, "20260115000000"), rec(3, "20260115235959")
        next_day = rec(4, "20260116000000")
        cases = [("one day", [first, second], [first, second]),
                 ("the records before the point left out", [before, first, second], [first, second]),
                 ("the journal spans midnight", [before, first, second, next_day], [first, second]),
                 ("only the next day after the point", [before, next_day], [next_day]),
                 ("nothing after the point", [before], [])]
        for name, records, expected in cases:
            with self.subTest(name):
                self.assertEqual(machine.journal_expected(records), expected)


if __name__ == "__main__":
    unittest.main()
