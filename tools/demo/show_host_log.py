#!/usr/bin/env python3
"""Prints what the monitoring-host simulator saw, one line a frame: host.jsonl -> readable text.

The links run side by side, so their frames interleave in the log: every line carries the number of
the connection that carried it ("c2"), and a connection that never got past its handshake is
shown with the host's reason.
"""
import json
import sys

NAMES = {
    ("0400", "1020"): "login", ("0400", "1021"): "login accepted",
    ("0400", "3030"): "public key", ("0400", "3031"): "public key acknowledged",
    ("0400", "3020"): "software versions", ("0400", "3021"): "versions acknowledged",
    ("0400", "2030"): "service mode", ("0400", "2031"): "service mode acknowledged",
    ("0500", "4011"): "remote-command notice", ("0500", "4012"): "notice refused",
    ("0600", "8030"): "journal-pull job", ("0600", "1030"): "machine-information job",
}

# The agent's result characters in a job reply.
RESULTS = {
    "1": "done", "0": "failed", "e": "refused: the banking application is in a transaction",
    "c": "refused: supervisor mode", "d": "refused: not in a mode for setup", "8": "undefined job code",
    "9": "the remote-command file already exists", "D": "file error", "K": "the upload file failed",
    "B": "nothing matched the upload rule", "Y": "CRC mismatch", "O": "size mismatch",
    "i": "unpacking the setup download failed", "X": "nothing new in the journal",
}


def result_text(char):
    """A result character with its meaning: 'Y' (CRC mismatch)."""
    return "%r (%s)" % (char, RESULTS.get(char, "not a result the agent gives"))


def name(code, tran, body, sent):
    if code == "0700":
        return "device status acknowledged" if sent else "device status"
    if code == "0600" and tran.endswith("1"):
        return "job reply" if body[:3].isdigit() else "ready message"
    if code == "0600" and not body:
        return "end of job"
    return NAMES.get((code, tran), "frame")


def handshake_end(text):
    """Who ended a TLS handshake that failed, from the host's error text: an alert came from the
    agent; an end of file, a reset or a timeout tells no reason; anything else is the host's own
    refusal."""
    low = (text or "").lower()
    if "alert" in low:
        return "the agent refused the TLS handshake (its alert)"
    if any(k in low for k in ("eof", "reset by peer", "broken pipe", "timed out")):
        return "the TLS handshake broke off"
    return "the host refused the TLS handshake"


def lines(records):
    """The readable lines of the simulator's log records."""
    out = []
    for r in records:
        event = r.get("event")
        if event == "unreadable":
            out.append("(line %d of the host's log is cut short or not JSON: %r)" % (r["line"], r["text"][:60]))
            continue
        conn = r["conn"]
        tag = "c%d" % conn
        if event == "connected":
            out.append("%s connection %d: TLS %s" % (tag, conn, r.get("version")))
        elif event == "handshake_failed":
            out.append("%s connection %d: %s: %s" % (tag, conn, handshake_end(r.get("text")), r.get("text")))
        elif event == "error":
            out.append("%s connection %d: broken off: %s" % (tag, conn, r.get("text")))
        elif event in (None, "sent"):
            sent = event == "sent"
            body = r.get("body", "")
            if len(body) > 110:
                body = body[:107] + "..."
            what = name(r["code"], r["tran"], r.get("body", ""), sent)
            result = r.get("result", "1")
            if not sent and r["code"] == "0600" and what == "job reply" and result != "1":
                what += ", result " + result_text(result)
            out.append("%s   %s %s/%s %-26s %s" % (tag, "host ->" if sent else "agent->", r["code"], r["tran"],
                                                    what, body.strip()))
    return out


def main(path):
    records = []
    try:
        # A line cut short (the simulator's disk filled up) is named, and the rest still shown.
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                try:
                    rec = json.loads(line)
                except ValueError:
                    rec = None
                if not isinstance(rec, dict):
                    rec = {"event": "unreadable", "line": number, "text": line.rstrip("\n")}
                records.append(rec)
    except OSError as e:
        print("(no log of the host: %s)" % e)
        return
    for line in lines(records) or ["(nothing)"]:
        print(line)


if __name__ == "__main__":
    main(sys.argv[1])
