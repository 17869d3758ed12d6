#!/usr/bin/env python3
"""Monitoring-host simulator: the host end of the agent's TLS links, for tests and the demo.

Listens on loopback with a test certificate, reads the agent's frames (5-digit length, 55-byte
header, body; scrambled bodies are unscrambled) and follows a script per connection. Every
received frame is written as one JSON line to the log file, so a test can check what arrived.

Start:   host_sim.py --cert host.pem --key host.key [--ca root.pem] --script s.json --log l.jsonl
It prints "PORT <n>" on its first output line once it listens, and stops by itself after
--lifetime seconds or after --max-conns connections have ended. A set-up that fails (certificate,
script, log file, port) ends it at once with exit code 2 and the reason on standard error.

Script (JSON): {"connections": [[action, ...], ...]}; connection i runs list i (the last list
for every connection after it). Actions:
  {"recv": n}             read n frames (default 1)
  {"reply": {...}}        answer the last frame: same code, transaction with last digit '1',
                          result '1'; keys below override
  {"send": {...}}         send a frame; keys: code, tran, ip, id, fixed, result, scramble,
                          version, body (text, latin-1) or body_hex; "form": "dec" or "H";
                          "length": announce this length instead of the real one;
                          "chunks": [n, ...] write in pieces of these sizes, "gap" seconds apart
  {"raw_hex": "..."}      write these bytes
  {"sleep": s}            stay silent for s seconds
  {"await": path}         wait until this host file exists (a test's go-ahead)
  {"serve": true}         answer every frame as "reply" does until the agent closes
  {"drain": true}         read frames without answering until the agent closes (not logged)
  {"close": true}         TLS close notification, then close
  {"abort": true}         close the TCP connection without TLS close notification
  {"host": {...}}         play the monitoring host until the agent closes (see play_host)
  {"pull": {...}}         fetch a file from the agent in blocks (see Connection.pull)
  {"push": {...}}         send a file to the agent in blocks (see Connection.push)
At the end of a list without close or abort the simulator waits for the agent to close.
--notls accepts connections and never speaks TLS (the agent's handshake must time out); with
--trickle S it sends, one byte every S seconds, a handshake record that never completes.
"""
import argparse
import hashlib
import json
import os
import select
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import zlib

HEADER_LEN = 55
DEFAULT_TABLE_STEP, DEFAULT_TABLE_OFFSET = 37, 11
DEFAULT_ROT = (9, 4, 0)


def default_table():
    # Control bytes and DEL keep their value; printable ASCII is permuted among itself.
    table = list(range(128))
    for c in range(0x20, 0x7F):
        table[c] = 0x20 + ((c - 0x20) * DEFAULT_TABLE_STEP + DEFAULT_TABLE_OFFSET) % 95
    return table


class Unscrambler:
    def __init__(self, table_hex, rot):
        table = default_table() if not table_hex else list(bytes.fromhex(table_hex))
        if len(table) != 128:
            raise ValueError("scramble table needs 128 entries")
        self.inverse = [0] * 128
        for c, s in enumerate(table):
            self.inverse[s] = c
        self.letters, self.digits, self.high = rot

    def _unrotate(self, b):
        if 0x61 <= b <= 0x7A:
            return 0x61 + (b - 0x61 - self.letters) % 26
        if 0x41 <= b <= 0x5A:
            return 0x41 + (b - 0x41 - self.letters) % 26
        if 0x30 <= b <= 0x39:
            return 0x30 + (b - 0x30 - self.digits) % 10
        if b >= 0x80:
            return (b - self.high) % 256
        return b

    def __call__(self, body):
        # The agent transforms the body up to its first zero byte; the rest travels as it was.
        end = body.find(b"\0")
        end = len(body) if end < 0 else end
        out = bytearray()
        for b in body[:end]:
            if b < 0x80:
                b = self.inverse[b]
            out.append(self._unrotate(b))
        return bytes(out) + body[end:]


def field(value, width):
    data = value.encode("latin-1") if isinstance(value, str) else bytes(value)
    return (data + b" " * width)[:width]


def build_frame(desc, last=None):
    code = desc.get("code", last["code"] if last else "0400")
    tran = desc.get("tran")
    if tran is None:
        tran = (last["tran"][:3] + "1") if last else "0000"
    header = (field(code, 4) + field(tran, 4) + field(desc.get("ip", "127.0.0.1"), 15) +
              field(desc.get("id", "HOSTSIM"), 20) + field(desc.get("fixed", "1"), 1) +
              field(desc.get("result", "1"), 1) + field(desc.get("scramble", "0"), 1) +
              field(desc.get("version", ""), 5) + b"    ")
    if "body_hex" in desc:
        body = bytes.fromhex(desc["body_hex"])
    else:
        body = desc.get("body", "").encode("latin-1")
    return header + body


def crc32_text(data):
    return "%08X" % (zlib.crc32(data) & 0xFFFFFFFF)


def control_block(segment="S", option="00", flag=" ", block=0, length=0, form="dec"):
    """The 19-byte control block of a job frame; the length as five digits or 'H' and 4 bytes."""
    size = b"H" + struct.pack(">I", length & 0xFFFFFFFF) if form == "H" else (b"%05d" % length)[-5:]
    return (field(segment, 1) + field(option, 2) + b"0000" + field(flag, 1) + b"00" +
            (b"%04d" % block)[-4:] + size)


def job_bytes(id_block, control, data=b""):
    ident = id_block.encode("latin-1")
    return b"%03d" % len(ident) + ident + control + data


def split_job(rec):
    """Control block and data of a job frame as read_frame gave it."""
    body = rec["body"].encode("latin-1")
    try:
        n = int(body[:3])
    except ValueError:
        return b"", b""
    return body[3 + n:3 + n + 19], body[3 + n + 19:]


def pull_trace(blocks):
    """The blocks as one text: segment, length received and length stated, e.g. "M4096/04096"."""
    return " ".join("%s%d/%s" % (b["segment"], b["length"], b["stated"]) for b in blocks)


def push_trace(replies):
    """The agent's answers to the blocks as one text: result, segment, bytes sent, e.g. "1M4096"."""
    return " ".join("%s%s%d" % (r["result"], r["segment"], r["sent"]) for r in replies)


def file_summary(path):
    with open(path, "rb") as f:
        data = f.read()
    return {"bytes": len(data), "crc": crc32_text(data), "sha256": hashlib.sha256(data).hexdigest()}


def prefix(length, form):
    if form == "H":
        return b"H" + struct.pack(">I", length & 0xFFFFFFFF)
    return b"%05d" % length


class Connection:
    def __init__(self, sim, index, sock):
        self.sim, self.index, self.sock = sim, index, sock
        self.last = None

    def read_exact(self, n):
        data = bytearray()
        while len(data) < n:
            try:
                chunk = self.sock.recv(n - len(data))
            except (ssl.SSLError, OSError):
                chunk = b""
            if not chunk:
                return bytes(data) if data else None
            data += chunk
        return bytes(data)

    def read_frame(self, log=True):
        pre = self.read_exact(5)
        if pre is None or len(pre) < 5:
            self.sim.log({"conn": self.index, "event": "eof"})
            return None
        if pre[:1] == b"H":
            length = struct.unpack(">I", pre[1:])[0]
        else:
            length = int(pre.decode("latin-1"))
        frame = self.read_exact(length)
        if frame is None or len(frame) < length:
            self.sim.log({"conn": self.index, "event": "short", "length": length})
            return None
        head, body = frame[:HEADER_LEN], frame[HEADER_LEN:]
        text = head.decode("latin-1")
        rec = {"conn": self.index, "prefix": pre.decode("latin-1"), "length": length,
               "code": text[0:4], "tran": text[4:8], "ip": text[8:23], "id": text[23:43],
               "fixed": text[43], "result": text[44], "scramble": text[45],
               "version": text[46:51], "tail": text[51:55], "wire_body": body.hex()}
        plain = self.sim.unscramble(body) if text[45] == "1" else body
        rec["body"] = plain.decode("latin-1")
        self.last = rec
        if log:
            self.sim.log(rec)
        return rec

    def write(self, data, chunks=None, gap=0.0):
        if not chunks:
            self.sock.sendall(data)
            return
        pos = 0
        for size in chunks:
            if pos >= len(data):
                break
            self.sock.sendall(data[pos:pos + size])
            pos += size
            time.sleep(gap)
        if pos < len(data):
            self.sock.sendall(data[pos:])

    def send_frame(self, desc, form="dec", length=None, chunks=None, gap=0.0):
        frame = build_frame(desc, self.last)
        self.write(prefix(len(frame) if length is None else length, form) + frame, chunks, gap)

    def send_job(self, tran, body, code="0600"):
        frame = build_frame({"code": code, "tran": tran, "result": " ", "body_hex": body.hex()})
        self.write(prefix(len(frame), "dec") + frame)

    def wait_readable(self, seconds):
        if self.sock.pending():
            return True
        readable, _, _ = select.select([self.sock], [], [], seconds)
        return bool(readable)

    def pull(self, o):
        """Fetches a file the way the host does: the job (phase 1, unless "skip_job"), then 'S'
        with resume data, an 'M' for each block received and 'E' after the last.

        Keys: job ("8010"), id, data (job data), option ("00"), save (host file, required),
        block (block size, 4096), resume (true: resume from what `save` already holds, with its
        CRC-32), key / offset / crc (replace the resume fields; crc null leaves it out),
        cut_after (end the connection, without TLS close, after this many blocks; 0: right after
        the file's description), ack_extra (added to the count each 'M' reports).
        Logs {"event": "pulled", ...} with the file's size, CRC-32, SHA-256, the blocks ("trace",
        see pull_trace) and the description ("info"); "pull_refused" / "pull_failed" with the
        agent's result; "cut".
        Returns False when the agent closed, "abort" for a cut, True otherwise."""
        job, ident, save = o.get("job", "8010"), o.get("id", "PULL-0001"), o["save"]
        info = None
        if not o.get("skip_job"):
            data = o.get("data", "").encode("latin-1")
            self.send_job(job, job_bytes(ident, control_block("S", o.get("option", "00"), length=len(data)), data))
            rec = self.read_frame()
            if rec is None:
                return False
            if rec["result"] != "1":
                self.sim.log({"conn": self.index, "event": "pull_refused", "job": job, "result": rec["result"]})
                return True
            info = split_job(rec)[1].decode("latin-1").split("|")
        if o.get("cut_after") == 0:
            self.sim.log({"conn": self.index, "event": "cut", "job": job, "trace": ""})
            return "abort"
        have = b""
        if o.get("resume") and os.path.exists(save):
            with open(save, "rb") as f:
                have = f.read()
        key = "yesresume" if o.get("resume") else "noresume"
        key = o.get("key", key)
        if key.lower() == "noresume":
            have = b""
        with open(save, "wb") as f:
            f.write(have)
        crc = o.get("crc", crc32_text(have))
        fields = [key, str(o.get("offset", len(have)))] + ([] if crc is None else [crc])
        resume = "|".join(fields).encode("latin-1")
        block = int(o.get("block", 4096))
        self.send_job(job, job_bytes(ident, control_block("S", o.get("option", "00"), block=block,
                                                         length=len(resume)), resume))
        blocks = []
        while True:
            rec = self.read_frame(log=False)
            if rec is None:
                self.sim.log({"conn": self.index, "event": "eof", "job": job, "trace": pull_trace(blocks)})
                return False
            control, data = split_job(rec)
            seg = control[:1].decode("latin-1")
            if rec["result"] != "1":
                self.sim.log({"conn": self.index, "event": "pull_failed", "job": job, "result": rec["result"],
                              "segment": seg, "trace": pull_trace(blocks)})
                return True
            blocks.append({"segment": seg, "length": len(data), "stated": control[14:19].decode("latin-1"),
                           "flag": control[7:8].decode("latin-1"), "tran": rec["tran"]})
            with open(save, "ab") as f:
                f.write(data)
            if o.get("cut_after") is not None and len(blocks) >= int(o["cut_after"]):
                self.sim.log({"conn": self.index, "event": "cut", "job": job, "trace": pull_trace(blocks)})
                return "abort"
            if seg == "E":
                self.send_job(job, job_bytes(ident, control_block("E")))
                break
            self.send_job(job, job_bytes(ident, control_block("M", length=len(data) + int(o.get("ack_extra", 0)))))
        event = {"conn": self.index, "event": "pulled", "job": job, "trace": pull_trace(blocks),
                 "info": "|".join(info) if info else None}
        event.update(file_summary(save))
        if info and len(info) > 4:
            event["crc_ok"] = info[4] == event["crc"]
        self.sim.log(event)
        return True

    def push(self, o):
        """Sends a file the way the host does: the job with "key|CRC-32" (phase 1, unless
        "skip_job"), 'S' with the size and the name, then the blocks from where the agent's
        resume offer says, the last one 'E'.

        Keys: job ("9010"), id, file (host file) or content (text), name ("patch.zip", at data
        offset 298), alt_name (a '|'-ended name at offset 340), size (announce another size),
        crc (announce another CRC-32; null: send only the key), format ("05"), block (4096),
        flag (flag character of the blocks, " "), length_form ("dec" or "H"), length_extra
        (added to each block's stated length), cut_after (end the connection, without TLS
        close, after this many blocks; 0: right after the resume offer).
        Logs "resume_offer" (with crc_ok when the agent offered to resume), "pushed" with every
        reply ("trace", see push_trace), "push_refused" / "push_failed", "cut"."""
        job, ident = o.get("job", "9010"), o.get("id", "PUSH-0001")
        if "file" in o:
            with open(o["file"], "rb") as f:
                src = f.read()
        else:
            src = o.get("content", "").encode("latin-1")
        fmt, block = o.get("format", "05"), int(o.get("block", 4096))
        if not o.get("skip_job"):
            crc = o.get("crc", crc32_text(src))
            data = (o.get("key", "KEY") + ("" if crc is None else "|" + crc)).encode("latin-1")
            self.send_job(job, job_bytes(ident, control_block("S", fmt, length=len(data)), data))
            rec = self.read_frame()
            if rec is None:
                return False
            if rec["result"] != "1":
                self.sim.log({"conn": self.index, "event": "push_refused", "job": job, "result": rec["result"]})
                return True
        start = (b"%010d" % int(o.get("size", len(src))))[:10].ljust(298, b" ")
        start += o.get("name", "patch.zip").encode("latin-1")[:32].ljust(32, b" ")
        if "alt_name" in o:
            start = start.ljust(340, b" ") + o["alt_name"].encode("latin-1") + b"|"
        self.send_job(job, job_bytes(ident, control_block("S", fmt, block=block, length=len(start)), start))
        rec = self.read_frame()
        if rec is None:
            return False
        answer = split_job(rec)[1].decode("latin-1")
        if rec["result"] != "1":
            self.sim.log({"conn": self.index, "event": "push_failed", "job": job, "result": rec["result"],
                          "segment": "S", "trace": ""})
            return True
        parts = answer.split("|")
        offset = 0
        offer = {"conn": self.index, "event": "resume_offer", "job": job, "answer": answer}
        if parts[0] == "yesresume" and len(parts) > 2:
            offset = int(parts[1])
            offer["offset"] = offset
            offer["crc_ok"] = parts[2] == crc32_text(src[:offset])
        self.sim.log(offer)
        if offer.get("crc_ok") is False:
            return "abort"
        if o.get("cut_after") == 0:
            self.sim.log({"conn": self.index, "event": "cut", "job": job, "trace": ""})
            return "abort"
        pos, sent, replies = offset, 0, []
        while True:
            piece = src[pos:pos + block]
            last = pos + len(piece) >= len(src)
            seg = "E" if last else "M"
            control = control_block(seg, fmt, o.get("flag", " "), block,
                                    len(piece) + int(o.get("length_extra", 0)), o.get("length_form", "dec"))
            self.send_job(job, job_bytes(ident, control, piece))
            sent += 1
            rec = self.read_frame(log=False)
            if rec is None:
                self.sim.log({"conn": self.index, "event": "eof", "job": job, "trace": push_trace(replies)})
                return False
            reply = split_job(rec)[0]
            replies.append({"result": rec["result"], "segment": reply[:1].decode("latin-1"), "sent": len(piece)})
            if rec["result"] != "1":
                self.sim.log({"conn": self.index, "event": "push_failed", "job": job, "result": rec["result"],
                              "segment": seg, "trace": push_trace(replies)})
                return True
            pos += len(piece)
            if o.get("cut_after") is not None and sent >= int(o["cut_after"]):
                self.sim.log({"conn": self.index, "event": "cut", "job": job, "trace": push_trace(replies)})
                return "abort"
            if last:
                break
        self.sim.log({"conn": self.index, "event": "pushed", "job": job, "result": "1", "offset": offset,
                      "bytes": len(src), "trace": push_trace(replies)})
        return True

    def run(self, actions):
        try:
            for act in actions:
                if "recv" in act:
                    for _ in range(int(act["recv"])):
                        if self.read_frame() is None:
                            return
                elif "reply" in act:
                    self.send_frame(act["reply"], act.get("form", "dec"))
                elif "send" in act:
                    self.send_frame(act["send"], act.get("form", "dec"), act.get("length"),
                                    act.get("chunks"), float(act.get("gap", 0)))
                elif "raw_hex" in act:
                    self.write(bytes.fromhex(act["raw_hex"]), act.get("chunks"), float(act.get("gap", 0)))
                elif "sleep" in act:
                    time.sleep(float(act["sleep"]))
                elif "await" in act:
                    while not os.path.exists(act["await"]):
                        time.sleep(0.005)
                elif "host" in act:
                    play_host(self, act["host"] or {})
                    return
                elif "pull" in act or "push" in act:
                    done = self.pull(act["pull"]) if "pull" in act else self.push(act["push"])
                    if done is not True:
                        return
                elif "serve" in act:
                    while self.read_frame() is not None:
                        self.send_frame({})
                    return
                elif "drain" in act:
                    count = 0
                    while self.read_frame(log=False) is not None:
                        count += 1
                    self.sim.log({"conn": self.index, "event": "drained", "frames": count})
                    return
                elif "close" in act:
                    try:
                        self.sock.unwrap()
                    except (ssl.SSLError, OSError):
                        pass
                    return
                elif "abort" in act:
                    return
            while self.read_frame() is not None:
                pass
        except (ssl.SSLError, OSError) as e:
            self.sim.log({"conn": self.index, "event": "error", "text": str(e)})
        finally:
            try:
                self.sock.close()
            except OSError:
                pass


# ---- the monitoring host's side of the protocol -------------------------------------------
#
# {"host": {...}} answers every frame the way the monitoring host does, whatever link the
# connection turns out to be. Keys (all optional):
#   termid, headerid     what the login reply hands out ("ATM0001", "HDR0001")
#   pull                 journal-pull schedule "interval|window flag|start|end" ("10|0|000000|235959");
#                        the pull is switched on unless "pull_switch" is "N"
#   notice               body of a remote-command notice sent after the service-mode
#                        acknowledgement, e.g. "060010300RMTJOB-0001-DEMO" (none by default)
#   notices              several notices: the first as "notice", each next one once the
#                        remote-command conversation of the one before has ended
#   transfers            per notice, in order: {"pull": {...}} or {"push": {...}} (as the actions
#                        of that name, the job code taken from the notice) in place of the plain job
#   ej_data              job data of the journal pull ("EJ|0|20240101000000|0|A")
#   ej_pull              {"save": file, "block": n}: pull the journal export in blocks (as the
#                        "pull" action) instead of ending the job after its first reply
#   job_data             job data of the remote command announced by the notice ("")
# Frames the host sends are logged too, as {"conn": i, "event": "sent", ...}.

def job_body(id_block, data, segment="S"):
    control = segment + "00" + "0000" + " " + "00" + "0000" + "%05d" % len(data.encode("latin-1"))
    return "%03d" % len(id_block) + id_block + control + data


def host_send(conn, desc):
    frame = build_frame(desc, conn.last)
    conn.write(prefix(len(frame), "dec") + frame)
    text = frame[:HEADER_LEN].decode("latin-1")
    conn.sim.log({"conn": conn.index, "event": "sent", "code": text[0:4], "tran": text[4:8],
                  "result": text[44], "body": frame[HEADER_LEN:].decode("latin-1")})


def login_reply_body(opts):
    termid = opts.get("termid", "ATM0001")
    headerid = opts.get("headerid", "HDR0001")
    pull = opts.get("pull", "10|0|000000|235959")
    switch = opts.get("pull_switch", "Y")
    fields = pull.split("|")
    # Field 8 counts the schedule fields plus one; a count and one more field must follow them.
    tail = "|".join([termid, "", "", "", "", "", "", str(len(fields) + 1), switch] + fields + ["0", "END"])
    return " " * 179 + (headerid + " " * 20)[:20] + tail


def play_host(conn, opts):
    conn.remote_command = False
    try:
        host_conversation(conn, opts)
    finally:
        # A remote-command link that ended makes room for the next notice.
        if conn.remote_command:
            with conn.sim.lock:
                conn.sim.notice_due = True


def host_conversation(conn, opts):
    notices = opts.get("notices") or ([opts["notice"]] if opts.get("notice") else [])
    sim = conn.sim
    is_link1 = False
    while True:
        if is_link1 and not conn.wait_readable(0.2):
            # Between frames of link 1: the next notice once the last conversation has ended.
            with sim.lock:
                due = sim.notice_due and sim.notices_sent < len(notices) and time.monotonic() >= sim.notice_at
                if due:
                    sim.notice_due = False
                    body = notices[sim.notices_sent]
                    sim.notices_sent += 1
            if due:
                host_send(conn, {"code": "0500", "tran": "4011", "result": "1", "body": body})
            continue
        rec = conn.read_frame()
        if rec is None:
            return
        code, tran = rec["code"], rec["tran"]
        reply_tran = tran[:3] + "1"
        if code == "0400" and tran == "1020":
            is_link1 = True
            host_send(conn, {"code": "0400", "tran": "1021", "result": "1", "body": login_reply_body(opts)})
        elif code == "0400":
            host_send(conn, {"code": code, "tran": reply_tran, "result": "1"})
            with sim.lock:
                first = tran == "2030" and notices and sim.notices_sent == 0
                if first:
                    sim.notices_sent = 1
            if first:
                host_send(conn, {"code": "0500", "tran": "4011", "result": "1", "body": notices[0]})
        elif code == "0700":
            host_send(conn, {"code": code, "tran": tran, "result": "1"})
        elif code == "0500" and tran == "4012":
            # The notice came while the last conversation was still winding up: again in a second.
            with sim.lock:
                if sim.notices_sent > 0:
                    sim.notices_sent -= 1
                    sim.notice_due = True
                    sim.notice_at = time.monotonic() + 1.0
        elif code == "0600" and tran == "8031":
            # The journal-ready message: ask for the journal after the given point.
            ej_data = opts.get("ej_data", "EJ|0|20240101000000|0|A")
            if opts.get("ej_pull"):
                pull = dict(opts["ej_pull"], job="8030", id="EJPULL-0001", data=ej_data)
                if conn.pull(pull) is not True:
                    return
                continue
            host_send(conn, {"code": "0600", "tran": "8030", "result": " ",
                             "body": job_body("EJPULL-0001", ej_data)})
            if conn.read_frame() is None:
                return
            # The transfer itself is not played: a header-only 8030 ends the job.
            host_send(conn, {"code": "0600", "tran": "8030", "result": " "})
        elif code == "0600":
            # The remote-command ready message: the job that the notice announced.
            conn.remote_command = True
            with sim.lock:
                k = sim.rmt_conversations
                sim.rmt_conversations += 1
            notice = notices[min(k, len(notices) - 1)] if notices else ""
            job = notice[4:8] if len(notice) >= 8 else tran[:3] + "0"
            transfers = opts.get("transfers") or []
            transfer = transfers[k] if k < len(transfers) else None
            if transfer:
                kind = "pull" if "pull" in transfer else "push"
                plan = dict(transfer[kind], job=job, id="RMTCMD-0001")
                done = conn.pull(plan) if kind == "pull" else conn.push(plan)
                if done is not True:
                    return
                continue
            host_send(conn, {"code": "0600", "tran": job, "result": " ",
                             "body": job_body("RMTCMD-0001", opts.get("job_data", ""))})
            if conn.read_frame() is None:
                return
        # Anything else (a job reply, a notice refusal) is only logged.


class HostSim:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        # The host role's notices: how many went out, and whether the next one is due.
        self.notices_sent = 0
        self.notice_due = False
        self.notice_at = 0.0
        self.rmt_conversations = 0
        self.logfile = open(args.log, "a", encoding="utf-8") if args.log else None
        rot = tuple(int(x) for x in args.rot.split(",")) if args.rot else DEFAULT_ROT
        self.unscramble = Unscrambler(args.table, rot)
        self.script = {"connections": [[]]}
        if args.script:
            with open(args.script, encoding="utf-8") as f:
                try:
                    self.script = json.load(f)
                except ValueError as e:
                    raise ValueError("script %s: %s" % (args.script, e)) from None
        self.context = None
        if not args.notls:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            # The ssl module's errors name no file.
            try:
                self.context.load_cert_chain(args.cert, args.key)
            except OSError as e:
                raise ValueError("certificate %s with key %s: %s" % (args.cert, args.key, e)) from None
            if args.ca:
                try:
                    self.context.load_verify_locations(args.ca)
                except OSError as e:
                    raise ValueError("root certificate %s: %s" % (args.ca, e)) from None
                self.context.verify_mode = ssl.CERT_REQUIRED

    def log(self, rec):
        if not self.logfile:
            return
        with self.lock:
            self.logfile.write(json.dumps(rec) + "\n")
            self.logfile.flush()

    def actions_for(self, index):
        lists = self.script.get("connections") or [[]]
        return lists[min(index, len(lists) - 1)]

    def handle(self, index, raw):
        if self.context is None:
            # Holds the connection open without a word (or a byte at a time), until the agent
            # gives up.
            try:
                if self.args.trickle > 0:
                    record = b"\x16\x03\x03\x40\x00" + b"\x02" * 0x4000
                    for b in record:
                        raw.sendall(bytes([b]))
                        time.sleep(self.args.trickle)
                while raw.recv(4096):
                    pass
            except OSError:
                pass
            raw.close()
            return
        try:
            raw.settimeout(self.args.io_timeout)
            # A frame goes out as several TLS records: none of them waits for the agent's ACK.
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            tls = self.context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.log({"conn": index, "event": "handshake_failed", "text": str(e)})
            raw.close()
            return
        self.log({"conn": index, "event": "connected", "version": tls.version()})
        Connection(self, index, tls).run(self.actions_for(index))

    def listen(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            listener.bind(("127.0.0.1", self.args.port))
            listener.listen(16)
        except OSError as e:
            listener.close()
            raise ValueError("port %d: %s" % (self.args.port, e)) from None
        return listener

    def serve(self, listener):
        print("PORT %d" % listener.getsockname()[1], flush=True)
        threads = []
        index = 0
        while self.args.max_conns <= 0 or index < self.args.max_conns:
            raw, _ = listener.accept()
            t = threading.Thread(target=self.handle, args=(index, raw), daemon=True)
            t.start()
            threads.append(t)
            index += 1
        for t in threads:
            t.join()
        listener.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--ca", help="require a client certificate issued under this root")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--script")
    p.add_argument("--log")
    p.add_argument("--table", help="scramble table: 256 hex digits, substitute of byte c at c")
    p.add_argument("--rot", help="rotation amounts: letters,digits,high bytes")
    p.add_argument("--notls", action="store_true")
    p.add_argument("--trickle", type=float, default=0.0,
                   help="with --notls: seconds between the bytes of a never-ending handshake record")
    p.add_argument("--max-conns", type=int, default=0)
    p.add_argument("--io-timeout", type=float, default=30.0)
    p.add_argument("--lifetime", type=float, default=120.0)
    args = p.parse_args()
    if not args.notls and not (args.cert and args.key):
        p.error("--cert and --key are needed unless --notls")
    # Ctrl-C in a terminal reaches the whole process group: end without a traceback.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    try:
        sim = HostSim(args)
        listener = sim.listen()
    except Exception as e:  # noqa: BLE001  (whatever it was, whoever started us waits for the PORT line)
        print("host_sim.py: set-up failed: %s" % e, file=sys.stderr, flush=True)
        os._exit(2)
    # Never outlive a test that forgot us.
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    sim.serve(listener)
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
