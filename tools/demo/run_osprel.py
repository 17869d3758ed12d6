#!/usr/bin/env python3
"""Runs osprel once on a simulated machine against the monitoring-host simulator.

Lays out a device root (NVRAM with versions and operation mode, a journal, the banking
application's device data files, the ini file with the simulator's port, the test certificates in
the program folder), starts tools/host_sim/host_sim.py on loopback in its host role, starts osprel,
waits until the host has seen the whole start-up (login, public key, versions, service mode,
device status, the journal pull answered and the remote command answered), then sends SIGTERM,
which the agent takes as WM_CLOSE. With --second-copy a second osprel is started meanwhile; it
must go down by itself.

  run_osprel.py --osprel BUILD/bin/osprel --work DIR [--second-copy] [--limit SECONDS]

Everything lands in DIR: root/ (the device root), pki/, host.jsonl (one line per frame the host
received or sent), osprel.out, result.json. The exit code is 0 when everything was seen and osprel
ended cleanly.
"""
import argparse
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)

DEVICE_DIR = "ATM2/DEV"
DEVICE_FILES = {
    "DEV_MONITOR_PTR.dat": "[PTR_DEVICE_DATA]\nDevice_Status=DEVONLINE\nMedia_Status=NOTPRESENT\nPaper_Status=LOW\n",
    "DEV_MONITOR_IDC.dat": "[IDC_DEVICE_DATA]\nDevice_Status=DEVONLINE\nMedia_Status=NOTPRESENT\n",
    "DEV_MONITOR_PIN.dat": "[PIN_DEVICE_DATA]\nDevice_Status=DEVHWERROR\n",
}
# What the host must get for each of those files: the status frame's transaction (class and
# sub-type) and the device body, '|'-separated fields by the device's field table.
DEVICE_REPORTS = {
    "0101": ("DEV_MONITOR_PTR.dat", "ReceiptPrinter|0|1|1|" + "3|" * 18 + "0||"),
    "0601": ("DEV_MONITOR_IDC.dat", "CardReader|0|2|2|1||6||"),
    "0901": ("DEV_MONITOR_PIN.dat", "Encryptor|4|||"),
}
# The software versions laid out in NVRAM: (name the host knows, --atm-info name, version text).
VERSIONS = [("AP", "ap", "B01.02.03"), ("SP_IDC", "sp_idc", "IDC-2.1"), ("SP_PTR", "sp_ptr", "PTR-1.4"),
            ("SP_CDM", "sp_cdm", "CDM-3.0")]
# The order in which the agent reports the modules that have a version.
MODULE_ORDER = ["AP", "SP_IDC", "EP_IDC", "SP_PTR", "EP_PTR", "SP_CDM", "EP_CDM", "SP_EPP", "EP_EPP", "SP_SIU",
                "EP_SIU"]
NOTICE = "060010300RMTJOB-0001-DEMO"
HOST_SIM = os.path.join(TOOLS, "host_sim", "host_sim.py")


def frame_seen(code, tran=None, body=False, result=None):
    """A test on the host's log: the agent sent a frame of that code (and transaction; with a body;
    with that result character)."""
    return lambda recs: any("event" not in r and r.get("code") == code and (tran is None or r.get("tran") == tran)
                            and (r.get("body") or not body) and (result is None or r.get("result") == result)
                            for r in recs)


def job_replies(recs, job):
    """(result character, data) of each frame that answers the host's job `job` (e.g. "1030"): what
    the agent sent on a connection after the host had sent it that job there. The ready message
    that asks for the job carries the same code and transaction, but comes before it."""
    asked, out = set(), []
    for r in recs:
        if r.get("event") == "sent" and r.get("code") == "0600" and r.get("tran") == job:
            asked.add(r["conn"])
        elif "event" not in r and r.get("conn") in asked and r.get("code") == "0600" and \
                r.get("tran") == job[:3] + "1":
            # Body: the id block's length (three digits), the id block, the 19-byte control block, data.
            body = r.get("body", "")
            n = int(body[:3]) if body[:3].isdigit() else -1
            if n >= 0 and len(body) >= 3 + n + 19:
                out.append((r.get("result"), body[3 + n + 19:]))
    return out


def machine_information(recs):
    """The machine-information job answered with '1' and its fields ("|field|...|")."""
    return any(result == "1" and data.startswith("|") for result, data in job_replies(recs, "1030"))


def fields_differ(got, want):
    """Where two '|'-separated texts part, field by field: lines like "field 1: 'x' instead of 'y'"."""
    a, b = got.split("|"), want.split("|")
    out = ["field %d: %r instead of %r" % (k, x, y) for k, (x, y) in enumerate(zip(a, b)) if x != y]
    if len(a) != len(b):
        out.append("%d fields instead of %d" % (len(a), len(b)))
    return out


def versions_body():
    """The software-version body the laid-out versions give: their count, then name and version of
    each in the agent's order."""
    laid = {name: text for name, _, text in VERSIONS}
    names = [n for n in MODULE_ORDER if n in laid]
    return "|".join([str(len(names))] + ["%s|%s" % (n, laid[n]) for n in names])


def versions_compared(recs):
    """Lines comparing each software-version frame with the versions laid out; (held, lines)."""
    want = versions_body()
    bodies = [r.get("body", "") for r in recs if "event" not in r and r.get("code") == "0400"
              and r.get("tran") == "3020"]
    if not bodies:
        return False, ["no software versions"]
    held, lines = True, []
    laid = [(n, v) for n, _, v in VERSIONS]
    for body in bodies:
        if body == want:
            lines.append("software versions %s: as laid out" % body)
            continue
        held = False
        lines.append("software versions %s: NOT as laid out (%s)" % (body, want))
        parts = body.split("|")
        got = dict(zip(parts[1::2], parts[2::2]))
        for name, text in laid:
            if got.get(name) != text:
                lines.append("  %s: %s instead of %r" % (name, "%r" % got[name] if name in got else "MISSING", text))
        for name in (n for n in got if n not in dict(laid)):
            lines.append("  %s: %r, a module the demo gave no version" % (name, got[name]))
        if parts[0] != str(len(laid)):
            lines.append("  the count is %r instead of %d" % (parts[0], len(laid)))
    return held, lines


def device_reports(recs):
    """The device-status frames the agent sent: (transaction, body) in order."""
    return [(r.get("tran"), r.get("body", "")) for r in recs if "event" not in r and r.get("code") == "0700"]


def devices_reported(recs):
    """As many devices reported as the demo laid out files for (their contents checked apart)."""
    return len({tran for tran, _ in device_reports(recs)}) >= len(DEVICE_REPORTS)


def devices_compared(recs):
    """Lines comparing each device-status frame with what its laid-out data file gives, field by
    field; (held, lines). Every laid-out device must be reported, and only those."""
    reports = device_reports(recs)
    held, lines = True, []
    for tran, body in reports:
        stamp, _, device = body.partition("|")
        if tran not in DEVICE_REPORTS:
            held = False
            lines.append("device status %s %s: a device the demo laid out NO file for" % (tran, device))
            continue
        name, want = DEVICE_REPORTS[tran]
        problems = [] if re.fullmatch(r"\d{14}0000", stamp) else \
            ["its time stamp %r is not 14 digits and 0000" % stamp]
        problems += fields_differ(device, want)
        held = held and not problems
        lines.append("device status %s %s: %s" % (tran, device, "NOT as %s gives (%s)" % (name, want) if problems
                                                   else "as %s gives" % name))
        lines += ["  " + p for p in problems]
    for tran in sorted(set(DEVICE_REPORTS) - {t for t, _ in reports}):
        held = False
        lines.append("device status %s: NOT REPORTED, though %s is laid out" % (tran, DEVICE_REPORTS[tran][0]))
    return held, lines


def compared(lines_of):
    return lambda recs: lines_of(recs)[0]


# What the host must have seen: (label, test that it arrived, test that it is what it should be).
# A scene waits for the first, so that a wrong answer ends the wait as a right one does.
EXPECTED = [
    ("login", frame_seen("0400", "1020"), None),
    ("public key", frame_seen("0400", "3030"), None),
    ("software versions", frame_seen("0400", "3020"), compared(versions_compared)),
    ("service mode", frame_seen("0400", "2030"), None),
    ("device status", devices_reported, compared(devices_compared)),
    ("journal pull answered", frame_seen("0600", "8031", body=True), frame_seen("0600", "8031", True, "1")),
    ("remote command answered", lambda recs: bool(job_replies(recs, "1030")), machine_information),
]


def log_records(path, keep):
    """The records of a simulator's JSON-lines log for which keep(record) holds; none while it is
    absent. A line that is not JSON (the last one cut short, on a full disk) is passed over."""
    out = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                try:
                    rec = json.loads(line)
                except ValueError:
                    continue
                if isinstance(rec, dict) and keep(rec):
                    out.append(rec)
    except OSError:
        pass
    return out


def missing(path):
    """What the host has not yet seen."""
    recs = log_records(path, lambda rec: True)
    return [label for label, arrived, _ in EXPECTED if not arrived(recs)]


def verdicts(recs):
    """Each label -> True when what the host saw (its log records) holds: it arrived, and is right
    where that is checked."""
    return {label: arrived(recs) and (right is None or right(recs)) for label, arrived, right in EXPECTED}


def held(path):
    return verdicts(log_records(path, lambda rec: True))


def build_root(root, port, pki, timeout=120):
    for name, text in DEVICE_FILES.items():
        folder = os.path.join(root, DEVICE_DIR)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "w", newline="\r\n") as f:
            f.write(text)
    args = [sys.executable, os.path.join(TOOLS, "devroot", "build_devroot.py"), root,
            "--atm-info", "mode=4", "--atm-info", "transaction=0",
            "--atm-info", "terminal_id=ATM-SIM-01", "--atm-info", "serial_no=SN0001",
            "--atm-info", "machine_text=SIMULATED ATM"]
    for _, field, text in VERSIONS:
        args += ["--atm-info", "%s=%s" % (field, text)]
    args += ["--atm-info", "err_date=01152026", "--atm-info", "err_time=093000", "--atm-error", "E1001:3",
             "--journal", "1:20:20260115090000"]
    for section in ("JNLAgent", "RMTCMDAgent", "EJAgent"):
        args += ["--ini", "%s.SVR_IP=127.0.0.1" % section, "--ini", "%s.CON_PORT=%d" % (section, port)]
    args += ["--ini", "JNLAgent.DEVICE_FILE_DIR=\\ATM2\\DEV"]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, timeout=timeout)
    for name in ("rootcert_cli.pem", "cert_cli.pem"):
        shutil.copy(os.path.join(pki, name), os.path.join(root, name))


def first_line(proc, seconds):
    """The first line a child writes to its standard output (a pipe opened unbuffered, in bytes),
    or what it wrote until it ended or `seconds` had passed; (text, whole line seen)."""
    fd, data = proc.stdout.fileno(), b""
    deadline = time.monotonic() + seconds
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        piece = os.read(fd, 256)
        if not piece:
            break
        data += piece
    return data.decode("latin-1").split("\n")[0].strip(), b"\n" in data


def process_state(pid):
    """' (its process is stopped)' and the like for a process that does not answer; else ''."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return ""
    return {"T": " (its process is stopped)", "t": " (its process is stopped by a debugger)",
            "Z": " (its process has ended)"}.get(state, "")


def ended(rc):
    """How a child ended, in words."""
    if rc is None:
        return "did not end in time and was killed"
    if rc < 0:
        try:
            return "was killed by %s" % signal.Signals(-rc).name
        except ValueError:
            return "was killed by signal %d" % -rc
    return "ended with %d" % rc


def tell_stderr(text):
    print(text, file=sys.stderr, flush=True)


def relay(stream, label, tell):
    """Passes each line of a child's output to tell(), labelled with whose it is."""
    for raw in iter(stream.readline, b""):
        tell("%s %s" % (label, raw.decode("utf-8", errors="replace").rstrip("\n")))
    stream.close()


def start_host(work, pki, lifetime, opts, setup_limit=60.0, tell=tell_stderr):
    """The monitoring-host simulator acting as the host with `opts`: (process, port, log path).
    What it writes to its standard error (why its set-up failed, a traceback when its log cannot
    be written) reaches tell(), each line labelled "[host_sim.py]"."""
    script = os.path.join(work, "host_script.json")
    with open(script, "w") as f:
        json.dump({"connections": [[{"host": opts}]]}, f)
    log = os.path.join(work, "host.jsonl")
    sim = subprocess.Popen([sys.executable, HOST_SIM,
                            "--cert", os.path.join(pki, "host_san.pem"), "--key", os.path.join(pki, "host_san.key"),
                            "--ca", os.path.join(pki, "root.pem"), "--script", script, "--log", log,
                            "--lifetime", str(lifetime)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    errors = threading.Thread(target=relay, args=(sim.stderr, "[host_sim.py]", tell), daemon=True)
    errors.start()
    line, whole = first_line(sim, setup_limit)
    if not (whole and line.startswith("PORT ")):
        state = process_state(sim.pid)
        rc = sim.poll()
        sim.kill()
        sim.wait()
        errors.join(5)   # its reason comes before ours
        raise RuntimeError("the host simulator did not start: %s" % (
            "it ended with %s (its reason above)" % rc if rc is not None else
            "no PORT line within %.0f s%s" % (setup_limit, state) if not line else "it printed %r" % line))
    return sim, int(line.split()[1]), log


def end_with_the_simulator(sim, over, targets, say, prepare=None):
    """Once the simulator `sim` (a child) ends before `over` is set, kills the processes targets()
    names at once, and any that appear after that, until `over`: they reconnect to it by a name (a
    terminal, a port) that the machine hands to another run once it has gone. say(how the
    simulator ended, pid) tells each of them once; prepare() runs first on the thread. The thread;
    its `told` holds the pids it ended."""
    def watch():
        if prepare:
            prepare()
        while not over.is_set():
            try:
                rc = sim.wait(timeout=0.2)
                break
            except subprocess.TimeoutExpired:
                pass
        else:
            return
        how = ended(rc)
        while not over.is_set():
            for pid in targets():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    continue
                if pid not in watcher.told:
                    watcher.told.add(pid)
                    say(how, pid)
            over.wait(0.1)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.told = set()
    watcher.start()
    return watcher


def running(procs):
    """The pids of those children that have not ended."""
    return [p.pid for p in procs if p.poll() is None]


def tell_agent_ended(how, pid):
    tell_stderr("the monitoring-host simulator %s: osprel (pid %d) is ended at once" % (how, pid))


def wait_exit(proc, seconds):
    try:
        return proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--osprel", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--second-copy", action="store_true")
    ap.add_argument("--limit", type=float, default=45.0, help="longest wait for the host to see everything")
    args = ap.parse_args(argv)
    work = os.path.abspath(args.work)
    root, pki = os.path.join(work, "root"), os.path.join(work, "pki")
    os.makedirs(work, exist_ok=True)
    subprocess.run(["bash", os.path.join(TOOLS, "pki", "make_test_pki.sh"), pki], check=True,
                   stdout=subprocess.DEVNULL)
    sim, port, log = start_host(work, pki, args.limit + 30,
                                {"termid": "ATM0001", "headerid": "HDR0001", "pull": "10|0|000000|235959",
                                 "notice": NOTICE})
    result = {"port": port}
    over = threading.Event()
    agents = []
    # The agents reconnect to the host's port while they run: they go as soon as the host does.
    watcher = end_with_the_simulator(sim, over, lambda: running(agents), tell_agent_ended)
    try:
        build_root(root, port, pki)
        env = dict(os.environ, PLATFORM_DEVICE_ROOT=root)
        out = open(os.path.join(work, "osprel.out"), "w")
        agent = subprocess.Popen([args.osprel], env=env, stdout=out, stderr=subprocess.STDOUT)
        agents.append(agent)
        start = time.monotonic()
        second_done = not args.second_copy
        while time.monotonic() - start < args.limit and agent.poll() is None:
            left = missing(log)
            if not second_done and "login" not in left:
                # The first agent holds the mutex by now: a second copy must go down by itself.
                t0 = time.monotonic()
                second = subprocess.Popen([args.osprel], env=env, stdout=out, stderr=subprocess.STDOUT)
                agents.append(second)
                result["second_rc"] = wait_exit(second, 20)
                result["second_secs"] = round(time.monotonic() - t0, 1)
                second_done = True
            if not left and second_done:
                break
            time.sleep(0.2)
        result["seconds_to_all_seen"] = round(time.monotonic() - start, 1)
        if agent.poll() is None:
            time.sleep(0.5)
            agent.send_signal(signal.SIGTERM)
        result["osprel_rc"] = wait_exit(agent, 15)
        out.close()
    finally:
        over.set()
        watcher.join()
        sim.kill()
        sim.wait()
    if watcher.told:
        result["ended_with_the_host"] = sorted(watcher.told)
    result["missing"] = missing(log)
    result["wrong"] = [label for label, ok in held(log).items() if not ok and label not in result["missing"]]
    with open(os.path.join(work, "result.json"), "w") as f:
        json.dump(result, f, indent=1)
    ok = not result["missing"] and not result["wrong"] and result.get("osprel_rc") == 0 and \
        result.get("second_rc", 0) == 0
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
