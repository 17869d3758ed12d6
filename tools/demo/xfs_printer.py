#!/usr/bin/env python3
"""Ticket printer scene: an XFS application prints a ticket through the XFS manager and Quellit.

  xfs_printer.py BUILD [--work DIR]

BUILD is the build folder (its bin/ holds quellit, xfs_client, regtool and the stand-in
libraries). On a fresh device root the scene starts the GEN5 printer simulator
(tools/printer_sim/printer_sim.py) on a pseudo-terminal, runs `quellit` without "SERVICE:" (it
writes its XFS registration and the default settings, among them ComPort "COM5"), points "COM5:"
at the simulator's pseudo-terminal (setting PLATFORM_COM5) and runs `xfs_client`: the XFS manager
starts `quellit SERVICE:TicketPrinter`, and the client opens the service, queries status and
capabilities, prints a template ticket, ejects it and waits; the scene then takes the ticket from
the simulated printer, and the client shows the media-taken event and closes. At the end the
provider is asked to stop (SIGTERM).

Exit code 0 when the registration ended with 0, the client ended with 0 and the printer received
the ticket.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SIM = os.path.join(REPO, "tools", "printer_sim", "printer_sim.py")
WAITING = "waiting for the ticket to be taken"


class Printer:
    """printer_sim.py as a child, one command a line."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, SIM, "--busy-ms", "300"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, encoding="latin-1")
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
        try:
            self.command("quit")
        except (BrokenPipeError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def providers(root, program):
    """Process ids of `program` running on this device root."""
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


def main(client_name="xfs_client", through="the XFS manager", needs=(), scene="ticket printer scene"):
    """The scene with `client_name` (a program in BUILD/bin) as the application; `needs` are further
    files the client loads from there."""
    me = os.path.basename(sys.argv[0])
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--work")
    args = ap.parse_args()
    bin_dir = os.path.join(os.path.abspath(args.build), "bin")
    quellit = os.path.realpath(os.path.join(bin_dir, "quellit"))
    client = os.path.join(bin_dir, client_name)
    for p in (quellit, client):
        if not os.access(p, os.X_OK):
            print("%s: %s not found; build the folder first" % (me, p), file=sys.stderr)
            return 2
    for name in needs:
        if not os.path.exists(os.path.join(bin_dir, name)):
            print("%s: %s not found; build the folder first" % (me, name), file=sys.stderr)
            return 2
    work = args.work or tempfile.mkdtemp(prefix=client_name.replace("_", "-") + "-demo-")
    root = os.path.join(work, "root")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)

    printer = Printer()
    env = dict(os.environ)
    env.update({
        "PLATFORM_DEVICE_ROOT": root,
        "PLATFORM_DEBUG_OUTPUT": os.path.join(work, "debug.log"),
        "PLATFORM_LIBRARY_DIR": bin_dir,
    })
    ok = True
    try:
        print("== quellit without \"SERVICE:\": the XFS registration")
        rc = subprocess.run([quellit], env=env, timeout=60).returncode
        print("quellit ended with %d" % rc)
        ok &= rc == 0
        with open(env["PLATFORM_DEBUG_OUTPUT"], encoding="utf-8", errors="replace") as f:
            for line in f:
                if "MessageBox" in line:
                    print(line.rstrip())
        regtool = os.path.join(bin_dir, "regtool")
        for key, value in (("HKU\\.DEFAULT\\XFS\\LOGICAL_SERVICES\\TicketPrinter", "Provider"),
                           ("HKLM\\SOFTWARE\\XFS\\SERVICE_PROVIDERS\\Quellit", "exec"),
                           ("HKLM\\SOFTWARE\\ATM\\DEVINFO\\TicketPrinter", "ComPort")):
            out = subprocess.run([regtool, "--root", root, "get", key, value], capture_output=True, text=True)
            print("%s\\%s = %s" % (key, value, out.stdout.strip()))

        print()
        print("== %s through %s (COM5: is the simulator's %s)" % (client_name, through, printer.port))
        env["PLATFORM_COM5"] = printer.port
        proc = subprocess.Popen([client, "--timeout-ms", "60000"], env=env, stdout=subprocess.PIPE, text=True)

        def show():
            for line in proc.stdout:
                print("  " + line.rstrip(), flush=True)
                if line.strip() == WAITING:
                    # The customer takes the ticket a moment after it came out.
                    time.sleep(1.0)
                    print("  (the ticket is taken from the printer: %s)" % printer.command("ticket off"), flush=True)

        # The provider that the manager started inherits the client's output, which therefore stays
        # open after the client has ended: the lines are read on a thread of their own.
        reader = threading.Thread(target=show, daemon=True)
        reader.start()
        rc = proc.wait(timeout=180)
        reader.join(timeout=5)
        print("%s ended with %d" % (client_name, rc))
        ok &= rc == 0

        print()
        print("== what the printer received")
        commands = printer.command("commands")
        print(commands)
        ok &= "^P|" in commands
    finally:
        for pid in providers(root, quellit):
            os.kill(pid, signal.SIGTERM)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and pid in providers(root, quellit):
                time.sleep(0.1)
            stopped = pid not in providers(root, quellit)
            print("the provider (pid %d) was asked to stop%s" % (pid, "" if stopped else " and is STILL RUNNING"))
        printer.close()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    print("%s: %s" % (scene, "ok" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
