#!/usr/bin/env python3
"""File transfers scene: osprel against the monitoring-host simulator, one journal pull in full
and one download cut half-way and resumed.

The host announces a software-update download (job 9010) twice: the first transfer is cut after
two blocks (the connection drops without TLS close), the second is offered the agent's partial
file ("yesresume|<bytes>|<CRC-32>"), checks that CRC-32 against its own copy and sends only the
rest. On the journal-pull link the host pulls the encrypted journal export block by block. The
scene then decrypts the export with the openssl command line, unpacks it and prints its first
records, and compares the update file the agent stored with the host's.

  transfers.py --osprel BUILD/bin/osprel --work DIR [--limit SECONDS]

Exit code 0 when the pull and the resumed download both completed and checked out.
"""
import argparse
import hashlib
import io
import os
import random
import signal
import subprocess
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import run_osprel  # noqa: E402  (the device root and the wait of the main demo)

PACKAGE = "B01.02.04.zip"
NOTICE = "060090100UPDATE-0001"   # job 9010, data "UPDATE-0001"
BLOCK = 4096
CUT_AFTER = 2
# Two-key triple DES of journal uploads: the key-variant character, then the seven bytes of
# OSPREL_TDES_KEY1, then the second key.
VARIANT = "A"
SECOND_KEY = "6F14E9832CB750DA"


def events(log):
    return run_osprel.log_records(log, lambda rec: "event" in rec and "job" in rec)


def make_package(path):
    """An update package the host offers: a zip of a few files, not compressible, about 20 KB."""
    rnd = random.Random(9010)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr("readme.txt", "Application update B01.02.04\r\n")
        z.writestr("app/bank.bin", bytes(rnd.randrange(256) for _ in range(12000)))
        z.writestr("app/screens.dat", bytes(rnd.randrange(256) for _ in range(8000)))
    with open(path, "wb") as f:
        f.write(buf.getvalue())
    return buf.getvalue()


def host_options(work, package):
    push = {"file": package, "name": PACKAGE, "block": BLOCK}
    return {"termid": "ATM0001", "headerid": "HDR0001", "pull": "10|0|000000|235959",
            "notices": [NOTICE, NOTICE],
            "transfers": [{"push": dict(push, cut_after=CUT_AFTER)}, {"push": push}],
            "ej_data": "EJ|0|20260115000000|0|" + VARIANT,
            "ej_pull": {"save": os.path.join(work, "journal.enc"), "block": BLOCK}}


def show_journal(work, pulled):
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
    subprocess.run(cmd, check=True)
    with open(padded, "rb") as f:
        data = f.read()
    data = data[:-data[-1]]  # the encryption's 1 to 8 bytes of padding, each holding the count
    archive = os.path.join(work, info[0])
    with open(archive, "wb") as f:
        f.write(data)
    print("$ unzip -l %s" % os.path.basename(archive))
    subprocess.run(["unzip", "-l", archive], check=True)
    with zipfile.ZipFile(archive) as z:
        text = z.read(z.namelist()[0]).decode("utf-16")
    lines = text.splitlines()
    print("first records of %d:" % len(lines))
    for line in lines[:5]:
        print("  " + line)
    return len(data) == int(info[5]) and bool(lines) and bool(pulled.get("crc_ok"))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--osprel", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--limit", type=float, default=60.0, help="longest wait for both transfers")
    args = ap.parse_args(argv)
    work = os.path.abspath(args.work)
    root, pki = os.path.join(work, "root"), os.path.join(work, "pki")
    os.makedirs(work, exist_ok=True)
    subprocess.run(["bash", os.path.join(TOOLS, "pki", "make_test_pki.sh"), pki], check=True,
                   stdout=subprocess.DEVNULL)
    package_path = os.path.join(work, PACKAGE)
    package = make_package(package_path)
    sim, port, log = run_osprel.start_host(work, pki, args.limit + 30, host_options(work, package_path))
    ok = False
    try:
        run_osprel.build_root(root, port, pki)
        env = dict(os.environ, PLATFORM_DEVICE_ROOT=root)
        with open(os.path.join(work, "osprel.out"), "w") as out:
            agent = subprocess.Popen([args.osprel], env=env, stdout=out, stderr=subprocess.STDOUT)
            start = time.monotonic()
            while time.monotonic() - start < args.limit and agent.poll() is None:
                seen = events(log)
                if (any(e["event"] == "pulled" and e["job"] == "8030" for e in seen) and
                        any(e["event"] == "pushed" and e["job"] == "9010" for e in seen)):
                    break
                time.sleep(0.2)
            took = time.monotonic() - start
            time.sleep(0.5)
            if agent.poll() is None:
                agent.send_signal(signal.SIGTERM)
            rc = run_osprel.wait_exit(agent, 15)
    finally:
        sim.kill()
        sim.wait()
    seen = events(log)
    print("both transfers seen after %.1f s; osprel ended with %s on SIGTERM" % (took, rc))

    print()
    print("== the download of %s (%d bytes, blocks of %d)" % (PACKAGE, len(package), BLOCK))
    resumed = False
    tries = 0
    for e in seen:
        if e["job"] != "9010":
            continue
        if e["event"] == "resume_offer":
            tries += 1
            print("try %d, the agent's answer to the start: %s%s" % (
                tries, e["answer"], "" if "crc_ok" not in e else
                " (CRC-32 of the host's first %d bytes %s)" % (e["offset"], "matches" if e["crc_ok"] else "DIFFERS")))
            resumed = resumed or bool(e.get("crc_ok"))
        elif e["event"] == "cut":
            print("try %d: the agent took %d blocks (%s), then the connection dropped"
                  % (tries, len(e["trace"].split()), e["trace"]))
        elif e["event"] in ("pushed", "push_failed"):
            print("try %d: %s, the agent answered each block: %s" % (tries, e["event"], e["trace"]))
    stored = os.path.join(root, "UPDATE7", PACKAGE)
    same = os.path.exists(stored) and open(stored, "rb").read() == package
    if os.path.exists(stored):
        print("\\UPDATE7\\%s: sha256 %s, %s the host's" % (
            PACKAGE, hashlib.sha256(open(stored, "rb").read()).hexdigest()[:16], "same as" if same else "NOT"))
    else:
        print("\\UPDATE7\\%s is missing" % PACKAGE)
    mailbox = subprocess.run([sys.executable, os.path.join(TOOLS, "devroot", "build_devroot.py"), root,
                              "--get", "2:2905:u16"], capture_output=True, text=True).stdout.strip()
    print("remote-command mailbox (NVRAM area 2 offset 2905): %s (3: an update is waiting)" % mailbox)

    print()
    print("== the journal pull")
    pulled = [e for e in seen if e["event"] == "pulled" and e["job"] == "8030"]
    journal_ok = bool(pulled) and show_journal(work, pulled[-1])
    if not pulled:
        print("NOT SEEN")
    ok = resumed and same and journal_ok and rc == 0
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
