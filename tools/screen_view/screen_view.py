#!/usr/bin/env python3
"""Shows the update program's screen and presses its function keys.

Reads what the screen-engine stand-in publishes in <device root>/.platform/paskin/screen.txt (the
screen shown, its variables, waiting commands) and the screen script it loaded, and appends key
codes to the common library's key queue <device root>/.platform/tobrel/fdk.queue under an flock,
where the update program's key thread reads them.

  screen_view.py [--root DIR] --once          print the screen once
  screen_view.py [--root DIR] --press F5 ...  press keys and exit
  screen_view.py [--root DIR]                 show the screen as it changes; type F1..F8 + Enter
"""
import argparse
import fcntl
import os
import select
import sys

KEY_CODES = {"F1": 16, "F3": 17, "F5": 18, "F7": 19, "F8": 24, "F6": 25, "F4": 26, "F2": 27}


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            out.append({"n": "\n", "r": "\r", "\\": "\\"}.get(text[i + 1], text[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def read_state(root):
    state = {"vars": {}}
    try:
        with open(os.path.join(root, ".platform", "paskin", "screen.txt"), encoding="utf-8") as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                if key.startswith("var."):
                    state["vars"][unescape(key[4:])] = unescape(value)
                else:
                    state[key] = unescape(value)
    except FileNotFoundError:
        return None
    return state


def host_path(root, win_path):
    """The host file of a Windows path, matching each component without regard to case."""
    cur = root
    for part in [p for p in win_path.replace("/", "\\").split("\\") if p]:
        match = part
        try:
            for name in os.listdir(cur):
                if name.lower() == part.lower():
                    match = name
                    break
        except OSError:
            pass
        cur = os.path.join(cur, match)
    return cur


def read_screens(root, script):
    screens, cur = {}, None
    try:
        with open(host_path(root, script), encoding="latin-1") as f:
            for raw in f:
                line = raw.strip()
                if line.startswith("["):
                    head = line[1:line.find("]")]
                    cur = None
                    if head.lower().startswith("screen "):
                        cur = screens.setdefault(head[7:], {"title": "", "texts": [], "buttons": []})
                    continue
                if cur is None or "=" not in line:
                    continue
                key, _, value = line.partition("=")
                parts = value.split(",")
                if key == "Title":
                    cur["title"] = value
                elif key == "Text":
                    cur["texts"].append(parts[0])
                elif key == "Button" and len(parts) >= 4:
                    cur["buttons"].append({"state": parts[0], "label": parts[1], "keys": parts[3:]})
    except OSError:
        pass
    return screens


def render(root):
    state = read_state(root)
    if state is None:
        return "(no screen published yet under %s)\n" % root
    name = state.get("screen", "")
    screen = read_screens(root, state.get("script", "")).get(name, {"title": "", "texts": [], "buttons": []})
    variables = state["vars"]
    lines = ["screen: %s   (redraws %s)" % (name or "-", state.get("redraws", "0"))]
    if screen["title"]:
        lines.append("== %s ==" % screen["title"])
    for var in screen["texts"] or sorted(v for v in variables if v.startswith("APValue")):
        for text in variables.get(var, "").replace("\r", "\n").split("\n"):
            lines.append("  %-9s %s" % (var + ":", text))
            var = ""
    for b in screen["buttons"]:
        on = variables.get(b["state"], "").lower() != "off"
        lines.append("  [%s] %s  (%s)" % ("/".join(b["keys"]), b["label"], "on" if on else "off"))
    if state.get("commands"):
        lines.append("waiting commands: %s" % state["commands"])
    return "\n".join(lines) + "\n"


def press(root, key):
    code = KEY_CODES.get(key.upper())
    if code is None:
        raise SystemExit("unknown key %r (F1..F8)" % key)
    folder = os.path.join(root, ".platform", "tobrel")
    os.makedirs(folder, exist_ok=True)
    fd = os.open(os.path.join(folder, "fdk.queue"), os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.lseek(fd, 0, os.SEEK_END)
        os.write(fd, bytes([code]))
    finally:
        os.close(fd)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", default=os.environ.get("PLATFORM_DEVICE_ROOT", "./devroot"))
    ap.add_argument("--once", action="store_true")
    ap.add_argument("--press", action="append", default=[])
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    for key in args.press:
        press(root, key)
    if args.press and not args.once:
        return 0
    if args.once:
        sys.stdout.write(render(root))
        return 0
    shown = None
    while True:
        text = render(root)
        if text != shown:
            sys.stdout.write("\n" + text + "key (F1..F8)> ")
            sys.stdout.flush()
            shown = text
        ready, _, _ = select.select([sys.stdin], [], [], 0.3)
        if ready:
            line = sys.stdin.readline()
            if not line:
                return 0
            if line.strip():
                try:
                    press(root, line.strip())
                except SystemExit as e:
                    print(e)
                shown = None


if __name__ == "__main__":
    sys.exit(main())
