#!/usr/bin/env python3
"""Monitoring-host simulator: the host end of the agent's TLS links, for tests and the demo.

Listens on loopback with a test certificate, reads the agent's frames (5-digit length, 55-byte
header, body; scrambled bodies are unscrambled) and follows a script per connection. Every
received frame is written as one JSON line to the log file, so a test can check what arrived.

Start:   host_sim.py --cert host.pem --key host.key [--ca root.pem] --script s.json --log l.jsonl
It prints "PORT <n>" on its first output line once it listens, and stops by itself after
--lifetime seconds or after --max-conns connections have ended.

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
  {"serve": true}         answer every frame as "reply" does until the agent closes
  {"drain": true}         read frames without answering until the agent closes (not logged)
  {"close": true}         TLS close notification, then close
  {"abort": true}         close the TCP connection without TLS close notification
  {"host": {...}}         play the monitoring host until the agent closes (see play_host)
At the end of a list without close or abort the simulator waits for the agent to close.
--notls accepts connections and never speaks TLS (the agent's handshake must time out); with
--trickle S it sends, one byte every S seconds, a handshake record that never completes.
"""
import argparse
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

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
                elif "host" in act:
                    play_host(self, act["host"] or {})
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
#   ej_data              job data of the journal pull ("EJ|0|20240101000000|0|A")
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
    notice_sent = False
    while True:
        rec = conn.read_frame()
        if rec is None:
            return
        code, tran = rec["code"], rec["tran"]
        reply_tran = tran[:3] + "1"
        if code == "0400" and tran == "1020":
            host_send(conn, {"code": "0400", "tran": "1021", "result": "1", "body": login_reply_body(opts)})
        elif code == "0400":
            host_send(conn, {"code": code, "tran": reply_tran, "result": "1"})
            if tran == "2030" and opts.get("notice") and not notice_sent:
                notice_sent = True
                host_send(conn, {"code": "0500", "tran": "4011", "result": "1", "body": opts["notice"]})
        elif code == "0700":
            host_send(conn, {"code": code, "tran": tran, "result": "1"})
        elif code == "0600" and tran == "8031":
            # The journal-ready message: ask for the journal after the given point.
            host_send(conn, {"code": "0600", "tran": "8030", "result": " ",
                             "body": job_body("EJPULL-0001", opts.get("ej_data", "EJ|0|20240101000000|0|A"))})
            if conn.read_frame() is None:
                return
            # The transfer itself is not played: a header-only 8030 ends the job.
            host_send(conn, {"code": "0600", "tran": "8030", "result": " "})
        elif code == "0600":
            # The remote-command ready message: the job that the notice announced.
            notice = opts.get("notice", "")
            job = notice[4:8] if len(notice) >= 8 else tran[:3] + "0"
            host_send(conn, {"code": "0600", "tran": job, "result": " ",
                             "body": job_body("RMTCMD-0001", opts.get("job_data", ""))})
            if conn.read_frame() is None:
                return
        # Anything else (a job reply, a notice refusal) is only logged.


class HostSim:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.logfile = open(args.log, "a", encoding="utf-8") if args.log else None
        rot = tuple(int(x) for x in args.rot.split(",")) if args.rot else DEFAULT_ROT
        self.unscramble = Unscrambler(args.table, rot)
        self.script = {"connections": [[]]}
        if args.script:
            with open(args.script, encoding="utf-8") as f:
                self.script = json.load(f)
        self.context = None
        if not args.notls:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(args.cert, args.key)
            if args.ca:
                self.context.load_verify_locations(args.ca)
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
            tls = self.context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.log({"conn": index, "event": "handshake_failed", "text": str(e)})
            raw.close()
            return
        self.log({"conn": index, "event": "connected", "version": tls.version()})
        Connection(self, index, tls).run(self.actions_for(index))

    def serve(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.args.port))
        listener.listen(16)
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
    # Never outlive a test that forgot us.
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    HostSim(args).serve()
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
