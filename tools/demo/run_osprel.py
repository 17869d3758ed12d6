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
import select
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)

DEVICE_DIR = "ATM2/DEV"
DEVICE_FILES = {
    "DEV_MONITOR_PTR.dat": "[PTR_DEVICE_DATA]\nDevice_Status=DEVONLINE\nMedia_Status=NOTPRESENT\nPaper_Status=LOW\n",
    "DEV_MONITOR_IDC.dat": "[IDC_DEVICE_DATA]\nDevice_Status=DEVONLINE\nMedia_Status=NOTPRESENT\n",
    "DEV_MONITOR_PIN.dat": "[PIN_DEVICE_DATA]\nDevice_Status=DEVHWERROR\n",
}
NOTICE = "060010300RMTJOB-0001-DEMO"

def frame_seen(code, tran=None, body=False):
    """A test on the host's log: the agent sent a frame of that code (and transaction; with a body)."""
    return lambda recs: any("event" not in r and r.get("code") == code and (tran is None or r.get("tran") == tran)
                            and (r.get("body") or not body) for r in recs)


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


# What the host must have seen: (label, test on the host's logged records).
EXPECTED = [
    ("login", frame_seen("0400", "1020")),
    ("public key", frame_seen("0400", "3030")),
    ("software versions", frame_seen("0400", "3020")),
    ("service mode", frame_seen("0400", "2030")),
    ("device status", frame_seen("0700")),
    ("journal pull answered", frame_seen("0600", "8031", body=True)),
    ("remote command answered", machine_information),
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
    recs = log_records(path, lambda rec: True)
    return [label for label, test in EXPECTED if not test(recs)]


def build_root(root, port, pki):
    for name, text in DEVICE_FILES.items():
        folder = os.path.join(root, DEVICE_DIR)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "w", newline="\r\n") as f:
            f.write(text)
    args = [sys.executable, os.path.join(TOOLS, "devroot", "build_devroot.py"), root,
            "--atm-info", "mode=4", "--atm-info", "transaction=0",
            "--atm-info", "terminal_id=ATM-SIM-01", "--atm-info", "serial_no=SN0001",
            "--atm-info", "machine_text=SIMULATED ATM", "--atm-info", "ap=B01.02.03",
            "--atm-info", "sp_idc=IDC-2.1", "--atm-info", "sp_ptr=PTR-1.4", "--atm-info", "sp_cdm=CDM-3.0",
            "--atm-info", "err_date=01152026", "--atm-info", "err_time=093000", "--atm-error", "E1001:3",
            "--journal", "1:20:20260115090000"]
    for section in ("JNLAgent", "RMTCMDAgent", "EJAgent"):
        args += ["--ini", "%s.SVR_IP=127.0.0.1" % section, "--ini", "%s.CON_PORT=%d" % (section, port)]
    args += ["--ini", "JNLAgent.DEVICE_FILE_DIR=\\ATM2\\DEV"]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, timeout=120)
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


def start_host(work, pki, lifetime, opts, setup_limit=60.0):
    """The monitoring-host simulator acting as the host with `opts`: (process, port, log path)."""
    script = os.path.join(work, "host_script.json")
    with open(script, "w") as f:
        json.dump({"connections": [[{"host": opts}]]}, f)
    log = os.path.join(work, "host.jsonl")
    sim = subprocess.Popen([sys.executable, os.path.join(TOOLS, "host_sim", "host_sim.py"),
                            "--cert", os.path.join(pki, "host_san.pem"), "--key", os.path.join(pki, "host_san.key"),
                            "--ca", os.path.join(pki, "root.pem"), "--script", script, "--log", log,
                            "--lifetime", str(lifetime)], stdout=subprocess.PIPE, bufsize=0)
    line, whole = first_line(sim, setup_limit)
    if not (whole and line.startswith("PORT ")):
        rc = sim.poll()
        sim.kill()
        sim.wait()
        raise RuntimeError("the host simulator did not start: %s" % (
            "it ended with %s (its reason above)" % rc if rc is not None else
            "no PORT line within %.0f s" % setup_limit if not line else "it printed %r" % line))
    return sim, int(line.split()[1]), log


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
    try:
        build_root(root, port, pki)
        env = dict(os.environ, PLATFORM_DEVICE_ROOT=root)
        out = open(os.path.join(work, "osprel.out"), "w")
        agent = subprocess.Popen([args.osprel], env=env, stdout=out, stderr=subprocess.STDOUT)
        start = time.monotonic()
        second_done = not args.second_copy
        while time.monotonic() - start < args.limit and agent.poll() is None:
            left = missing(log)
            if not second_done and "login" not in left:
                # The first agent holds the mutex by now: a second copy must go down by itself.
                t0 = time.monotonic()
                second = subprocess.Popen([args.osprel], env=env, stdout=out, stderr=subprocess.STDOUT)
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
        sim.kill()
        sim.wait()
    result["missing"] = missing(log)
    with open(os.path.join(work, "result.json"), "w") as f:
        json.dump(result, f, indent=1)
    ok = not result["missing"] and result.get("osprel_rc") == 0 and result.get("second_rc", 0) == 0
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
