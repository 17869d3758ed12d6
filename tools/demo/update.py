#!/usr/bin/env python3
"""Demo scene: a software update from the downloaded-update folder, as the agent leaves it.

  update.py BUILD [--work DIR] [--root ROOT]

BUILD is the build folder (its bin/ holds update, regtool and the stand-in libraries). Without
--root a fresh device root is laid out in DIR (a temporary folder by default) with an old
application in \\ATM, and the full package is placed as the agent leaves it after the host's
update job: the file MASTER7.ZIP in the downloaded-update folder \\UPDATE7 (on Windows CE 6,
PLATFORM_OS_VERSION 6.x: MASTER.ZIP in \\UPDATE\\KV4810CE; PLATFORM_UPDATE_DOWNLOAD_DIR names
another folder) and remote-command code 3 in the mailbox (NVRAM area 2 offset 2905). With --root
the device root where the agent left them is used as it stands.

Then the banking application's part: it reads the mailbox, takes code 3 (clears the mailbox),
sets the update mode RMSFileUpdate=1 and starts `update`, which installs the package into \\ATM
and requests the reset through "RST1:". The files of \\ATM are shown before and after, with the
final screen and the reset request. The exit code is 0 when the update succeeded and the reset
was requested.
"""
import argparse
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
DEVROOT = os.path.join(TOOLS, "devroot", "build_devroot.py")
MAILBOX = "2:2905"
APP_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\ATM\\APP"

OLD_APP = {
    "Pelvor.exe": "Pelvor AP 9.1\n",
    "old.dll": "a library the new release no longer has\n",
    "data/settings.ini": "[AP]\nVersion=9.1\n",
}
PACKAGE = {
    "UpdateInfo.dat": "AP 9.2 (demo release)\r\n",
    "Pelvor.exe": "Pelvor AP 9.2\n",
    "new.dll": "a library of the new release\n",
    "data/settings.ini": "[AP]\nVersion=9.2\n",
}


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, universal_newlines=True, timeout=120, **kw).stdout


def run_child(cmd, what, env=None, timeout=120):
    """A program run to its end: (exit code, its output with its errors); RuntimeError naming
    `what` when it does not end in time."""
    try:
        r = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                           timeout=timeout)
    except subprocess.TimeoutExpired:
        raise RuntimeError("%s did not end within %.0f s" % (what, timeout)) from None
    return r.returncode, r.stdout


def ce6():
    """The machine is a Windows CE 6 one: its OS version text begins "Windows CE 6"
    (PLATFORM_OS_VERSION, default 7.0.0)."""
    digits = re.match(r"\d*", os.environ.get("PLATFORM_OS_VERSION", "") or "7.0.0").group(0)
    major = str(int(digits)) if digits else "7"
    return ("Windows CE " + major).startswith("Windows CE 6")


def download_folder():
    """The downloaded-update folder (a Windows path) as the agent and update take it: the setting
    PLATFORM_UPDATE_DOWNLOAD_DIR, else \\UPDATE\\KV4810CE on Windows CE 6, \\UPDATE7 otherwise."""
    folder = os.environ.get("PLATFORM_UPDATE_DOWNLOAD_DIR", "")
    if folder:
        return folder
    return "\\UPDATE\\KV4810CE" if ce6() else "\\UPDATE7"


def package_name():
    """The full package's file name that update takes: MASTER.ZIP on Windows CE 6, MASTER7.ZIP
    otherwise."""
    return "MASTER.ZIP" if ce6() else "MASTER7.ZIP"


def host_path(root, winpath):
    """The host path of a Windows path in the device root; names are matched without regard to
    case against what exists, as the platform does."""
    path = root
    for part in re.split(r"[\\/]+", winpath):
        if not part:
            continue
        found = part
        if os.path.isdir(path):
            for name in os.listdir(path):
                if name.lower() == part.lower():
                    found = name
                    break
        path = os.path.join(path, found)
    return path


def release_files(package):
    """What \\ATM holds after the package is installed: its files but UpdateInfo.dat, which only
    titles the update."""
    return {rel: text for rel, text in package.items() if rel != "UpdateInfo.dat"}


def zip_release(path):
    """release_files of the package in the zip file `path`; None when it cannot be read."""
    try:
        with zipfile.ZipFile(path) as z:
            return release_files({i.filename: z.read(i) for i in z.infolist() if not i.is_dir()})
    except (OSError, zipfile.BadZipFile):
        return None


def package_release(root):
    """release_files of the package waiting in the downloaded-update folder, read before it is
    installed; None without one."""
    return zip_release(os.path.join(host_path(root, download_folder()), package_name()))


def installed(root, release):
    """True when \\ATM holds each file of `release` (relative path -> text or bytes) and nothing
    else: a full package replaces the folder whole, so a file of the old application or any other
    file or empty folder left there is wrong; says what differs."""
    ok = True
    atm = os.path.join(root, "ATM")
    for rel, data in sorted(release.items()):
        path = os.path.join(atm, rel)
        if not os.path.isfile(path):
            print("\\ATM\\%s is MISSING" % rel.replace("/", "\\"))
            ok = False
        elif open(path, "rb").read() != (data if isinstance(data, bytes) else data.encode("latin-1")):
            print("\\ATM\\%s DIFFERS from the package's" % rel.replace("/", "\\"))
            ok = False
    for dirpath, dirs, files in sorted(os.walk(atm)):
        for name in sorted(files, key=str.lower):
            rel = os.path.relpath(os.path.join(dirpath, name), atm).replace(os.sep, "/")
            if rel not in release:
                print("\\ATM\\%s %s" % (rel.replace("/", "\\"), "of the old application is STILL THERE"
                                        if rel in OLD_APP else "is not the package's: a STRAY file"))
                ok = False
        for name in sorted(dirs, key=str.lower):
            if not os.listdir(os.path.join(dirpath, name)):
                rel = os.path.relpath(os.path.join(dirpath, name), atm)
                print("\\ATM\\%s is an empty folder the package does not have: a STRAY folder"
                      % rel.replace(os.sep, "\\"))
                ok = False
    return ok


def download_leftovers(root):
    """Shows the downloaded-update folder after an update; returns the names left in it (a
    successful install removes the package it installed, its zip and the folder unpacked from it)."""
    folder = host_path(root, download_folder())
    show_tree(root, os.path.relpath(folder, root), "== %s after the update" % download_folder())
    left = sorted(os.listdir(folder), key=str.lower) if os.path.isdir(folder) else []
    for name in left:
        print("%s\\%s is STILL THERE" % (download_folder(), name))
    return left


def show_tree(root, folder, title):
    base = os.path.join(root, folder)
    print(title)
    if not os.path.isdir(base):
        print("  (no folder)")
        return
    if not os.listdir(base):
        print("  (empty)")
    for dirpath, _, files in sorted(os.walk(base)):
        for name in sorted(files, key=str.lower):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, base).replace(os.sep, "\\")
            with open(path, "rb") as f:
                head = f.read(60)
            if head.startswith(b"PK"):
                first = "(zip archive)"
            else:
                first = head.split(b"\n")[0].decode("latin-1").rstrip("\r")
            print("  \\%s\\%-22s %5d bytes  %s" % (folder, rel, os.path.getsize(path), first))


def screen_value(root, name):
    try:
        with open(os.path.join(root, ".platform", "paskin", "screen.txt"), encoding="utf-8") as f:
            for line in f:
                if line.startswith("var.%s=" % name):
                    v = line.rstrip("\n").split("=", 1)[1]
                    out, i = "", 0
                    while i < len(v):
                        if v[i] == "\\" and i + 1 < len(v):
                            out += {"n": "\n", "r": "\r", "\\": "\\"}.get(v[i + 1], v[i + 1])
                            i += 2
                        else:
                            out += v[i]
                            i += 1
                    return out
    except OSError:
        pass
    return ""


def lay_out(root):
    run([sys.executable, DEVROOT, root, "--clean"])
    for rel, text in OLD_APP.items():
        path = os.path.join(root, "ATM", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    # As the agent leaves a completed update download: the file in the update folder, code 3 in
    # the mailbox.
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for rel, text in PACKAGE.items():
            z.writestr(rel, text)
    folder = host_path(root, download_folder())
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, package_name()), "wb") as f:
        f.write(buf.getvalue())
    run([sys.executable, DEVROOT, root, "--set-u16", MAILBOX + "=3"])


def install(bindir, root, work, release, run_child=run_child):
    """The banking application's part on a device root whose mailbox holds code 3: it clears the
    mailbox, sets RMSFileUpdate=1 and starts `update`. Shows \\ATM afterwards, the final screen,
    the reset request and the install steps of update's log; returns what was checked as
    (text, held) pairs. `release` is what \\ATM must hold afterwards (see release_files);
    run_child(cmd, what, env) runs a program to its end as run_child does."""
    print("== the banking application takes code 3, sets RMSFileUpdate=1 and starts update")
    for cmd, what in (([sys.executable, DEVROOT, root, "--set-u16", MAILBOX + "=0"], "clearing the mailbox"),
                      ([os.path.join(bindir, "regtool"), "--root", root, "set", APP_KEY, "RMSFileUpdate", "dword:1"],
                       "setting RMSFileUpdate")):
        rc, out = run_child(cmd, what)
        if rc != 0:
            raise RuntimeError("%s failed (exit code %d): %s" % (what, rc, out.strip()))
    log = os.path.join(work, "update.log")
    env = dict(os.environ, PLATFORM_DEVICE_ROOT=root, PLATFORM_DEBUG_OUTPUT=log)
    start = time.monotonic()
    rc, out = run_child([os.path.join(bindir, "update")], "update", env)
    for line in out.splitlines():
        print("  " + line)
    print("update ended with %d after %.1f s (a 5-second count-down, then 10 seconds for the reset)"
          % (rc, time.monotonic() - start))
    print()
    show_tree(root, "ATM", "== \\ATM after the update")
    print()
    left = download_leftovers(root)
    print()
    print("== the final screen")
    screen = screen_value(root, "APValue1")
    for line in screen.split("\n"):
        print("  | " + line)
    requests = os.path.join(root, ".platform", "rst1", "requests")
    reset = open(requests, "rb").read() if os.path.exists(requests) else b""
    print("reset requests written to RST1: %s" % (reset.hex() or "none"))
    print()
    print("== update's log (install steps)")
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                if ">>  -- " in line or "UnzipItem" in line or "RST1" in line:
                    print("  " + line.rstrip())
    except OSError as e:
        print("  (no log: %s)" % e)
    print()
    holds = installed(root, release)
    # update ends with 0 and requests the reset after a failed update too: those two only show
    # that it ran to its end; the screen and \ATM show whether it installed.
    return [("update ran to its end (exit code 0, also after a failed update)", rc == 0),
            ("the reset requested through RST1: (01), as after any update", reset == b"\x01"),
            ("\"Update success !!\" on the final screen", "Update success !!" in screen),
            ("\\ATM holds the release and nothing else", holds),
            ("%s holds no package after the update (the installed zip and its folder removed)"
             % download_folder(), not left)]


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", help="build folder")
    ap.add_argument("--work", help="work folder (default: a temporary one, removed at the end)")
    ap.add_argument("--root", help="a device root where the agent left an update")
    args = ap.parse_args(argv)
    build = os.path.abspath(args.build)
    bindir = os.path.join(build, "bin")
    work = args.work or tempfile.mkdtemp(prefix="update-demo-")
    os.makedirs(work, exist_ok=True)
    try:
        root = os.path.abspath(args.root) if args.root else os.path.join(work, "root")
        if not args.root:
            lay_out(root)
        print("== the downloaded-update folder and the mailbox, as the agent left them")
        show_tree(root, os.path.relpath(host_path(root, download_folder()), root), download_folder() + ":")
        code = run([sys.executable, DEVROOT, root, "--get", MAILBOX + ":u16"]).strip()
        print("remote-command mailbox (NVRAM area 2 offset 2905): %s" % code)
        print()
        show_tree(root, "ATM", "== \\ATM before the update")
        print()
        if code != "3":
            print("no update announced (mailbox %s): nothing to do" % code)
            return 1

        release = package_release(root)
        if release is None:
            print("no readable package %s\\%s: nothing to install" % (download_folder(), package_name()))
            return 1
        checks = install(bindir, root, work, release)
        for text, held in checks:
            print("%s %s" % ("ok  " if held else "FAIL", text))
        return 0 if all(ok for _, ok in checks) else 1
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
