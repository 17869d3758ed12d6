#!/usr/bin/env python3
"""A GEN5 or EPIC ticket printer on a pseudo-terminal.

Prints "PORT <path>" on stdout, then serves the printer side of the line. The path is
/proc/<its pid>/fd/<n>, the simulator's own descriptor of the terminal: it leads nowhere once the
simulator has ended, whatever process gets the terminal's number next.

GEN5 (--model gen5, the default):
  ENQ (0x05)          -> status reply "S|GEN5|<version>|b1|b2|b3|b4|b5|"
  "^r|^"              reset: clears jam and ticket, busy for --busy-ms
  "^f|I|1|^"          feed: a ticket goes to the exit, busy for --busy-ms
  any other "^...^"   print job: busy for --busy-ms, then a ticket at the exit
  any other byte      outside a "^...^" command: recorded as stray
Status bytes travel as 0x80 | bits: never 0, never the separator '|' and never XON or XOFF,
whatever bits are set (0x40 | bits would make '|' of 0x3C).

EPIC (--model epic): binary commands, each status reply one raw byte (any of the 256 values,
XON and XOFF included):
  ESC '@' (1B 40)              initialise
  ESC ENQ 1 (1B 05 01)         -> "EPIC PRN <version>" CR LF (the version is the third field)
  GS 'S' (1D 53)               -> status byte S: 0x01 ready, 0x02 paper present, 0x08 head open,
                                  0x10 chassis open
  GS 'z' (1D 7A)               -> status byte Z: 0x01 paper low, 0x40 ticket at the exit, 0x80 jam
  GS 'C' n <text> CR           field record n
  GS 'O' t                     template t: the fields so far are printed, a ticket goes to the exit
  anything else                raw bytes, recorded as they come

Control, one command a line on stdin, each answered by one line on stdout ("OK ..." or "ERR ..."):
  silent on|off       stop / resume answering every request
  paperout on|off     GEN5 byte 1 bit 0x04; EPIC S bit 0x02 cleared
  jam on|off          GEN5 byte 4 bit 0x02; EPIC Z bit 0x80
  low on|off          GEN5 byte 4 bit 0x01; EPIC Z bit 0x01
  ticket on|off       GEN5 byte 3 bit 0x08; EPIC Z bit 0x40 (on: a ticket waits at the exit)
  head on|off         EPIC S bit 0x08
  chassis on|off      EPIC S bit 0x10
  bits <b1> <b2> <b3> <b4> <b5>   GEN5: set the five status bit sets (hex)
  bits <s> <z>        EPIC: set the two status bytes (hex)
  busy <ms>           how long GEN5 commands keep the busy bit set
  pace <min> <max>    GEN5: every status reply goes out byte by byte, each byte <min> to <max> ms
                      after the one before it (0 0: whole, the default)
  delay <ms>          GEN5: every status answer goes out <ms> after its request (0: at once, the
                      default); requests that come meanwhile wait their turn
  fields <n>          GEN5: status replies carry their first <n> fields (7 leaves out status
                      byte 5; 8, the default, is the whole reply)
  version <text>      firmware version in the reply
  trail <hex>|off     GEN5: bytes sent after the eighth field of every status reply (a ninth field,
                      CR LF, blanks); off: none, the default
  answer <kind> <how> [n|ms|hex]
                      the next answer of one kind (status: ENQ or GS S; extstatus: GS z;
                      version: ESC ENQ 1) comes another way, once:
                        silent        no answer
                        long <n>      n bytes: GEN5 and EPIC version replies pad the version
                                      with 'v'; EPIC status bytes are followed by 0xFF bytes
                        split <ms>    in two pieces, <ms> apart (a single byte comes <ms> late)
                        garbage <n>   n bytes of a fixed pseudo-random sequence (in GEN5 mode
                                      never XON or XOFF)
                        hex <bytes>   exactly these bytes
                        cut <n>       GEN5 status: its first n bytes; the rest never comes
                        late <n>      GEN5 status: its first n bytes; the rest goes out ahead of
                                      the answer to the next status request
                        garble <n>    as late, with one '|' too many in the rest (after its first
                                      byte)
                        noise <n>     GEN5 status: n bytes of the noise sequence, then the reply
  xoff | xon          send XOFF / XON to the port
  idle                "OK" once every request received has been answered whole (a paced answer
                      included); "ERR still answering" after 60 s
  received            "OK <hex of every byte received so far>"
  commands            "OK <commands received, separated by ' ; '>" (GEN5: each "^...^" command,
                      "stray <hex>" for the bytes between two commands that are no status
                      request; EPIC: "init", "field <n> <text>", "template <hex>", "raw <hex>";
                      status and version requests are only counted; in both models a command
                      not yet whole comes last as "partial <hex>"): every byte received is in
                      one of them or was a request
  requests            "OK status=<n> extstatus=<n> version=<n>"
  clear               forget what was received and counted
  quit
"""
import argparse
import fcntl
import os
import random
import resource
import select
import struct
import sys
import threading
import time
import termios
import tty

ENQ = 0x05
ESC = 0x1B
GS = 0x1D
CR = 0x0D
XON = 0x11
XOFF = 0x13


class Printer:
    def __init__(self, model, busy_ms, version):
        self.lock = threading.Lock()
        self.answering = False  # the line's worker has read requests and not yet sent their answers
        self.model = model
        self.bits = [0, 0, 0, 0, 0]
        self.s = 0x03  # EPIC: ready, paper present
        self.z = 0x00
        self.silent = False
        self.busy_ms = busy_ms
        self.busy_until = 0.0
        self.version = version
        self.received = bytearray()
        self.commands = []
        self.counts = {"status": 0, "extstatus": 0, "version": 0}
        self.pending = bytearray()
        self.raw = bytearray()
        self.once = {}  # kind -> (how, argument)
        self.noise = random.Random(21)
        self.pace = (0, 0)  # GEN5: ms between the bytes of a status reply
        self.fields = 8  # GEN5: fields of a status reply
        self.trail = b""  # GEN5: bytes after a status reply's eighth field
        self.delay = 0  # GEN5: ms between a status request and its answer
        self.late = b""  # GEN5: the rest of a cut reply, sent ahead of the next answer
        self.pacing = random.Random(7)

    # ---- answers ----------------------------------------------------------------------------

    def gen5_status(self, pad_to=None):
        bits = list(self.bits)
        if time.monotonic() < self.busy_until:
            bits[0] |= 0x20
        version = self.version.encode()
        tail = b"".join(bytes([0x80 | (b & 0x3F)]) + b"|" for b in bits[:max(0, self.fields - 3)])
        head = b"S|GEN5|"
        if pad_to is not None:
            version = version.ljust(max(len(version), pad_to - len(head) - 1 - len(tail)), b"v")
        return head + version + b"|" + tail

    def epic_version(self, pad_to=None):
        head = b"EPIC PRN "
        version = self.version.encode()
        if pad_to is not None:
            version = version.ljust(max(len(version), pad_to - len(head) - 2), b"v")
        return head + version + b"\r\n"

    def garbage(self, n):
        out = bytearray()
        while len(out) < n:
            b = self.noise.randrange(256)
            if self.model == "gen5" and b in (XON, XOFF):
                continue
            out.append(b)
        return bytes(out)

    # The pieces (bytes, pause before them in ms) that answer one request of `kind`.
    def answer(self, kind):
        if self.model != "gen5" or kind != "status":
            return self.answer_whole(kind)
        late, self.late = self.late, b""
        pieces = self.answer_whole(kind)
        if late:
            pieces = [(late, 0)] + pieces
        low, high = self.pace
        if high:
            pieces = [(data[i:i + 1], self.pacing.randint(low, high)) for data, _ in pieces for i in range(len(data))]
        if pieces and self.delay:
            pieces[0] = (pieces[0][0], pieces[0][1] + self.delay)
        return pieces

    def answer_whole(self, kind):
        self.counts[kind] += 1
        how, arg = self.once.pop(kind, (None, None))
        if how is None and self.silent:
            return []
        if how == "silent":
            return []
        if how == "garbage":
            return [(self.garbage(arg), 0)]
        if how == "hex":
            return [(arg, 0)]
        pad = arg if how == "long" else None
        if kind == "version":
            body = self.epic_version(pad)
        elif self.model == "gen5":
            body = self.gen5_status(pad) + self.trail
        else:
            byte = self.s if kind == "status" else self.z
            body = bytes([byte]) + (b"\xff" * (pad - 1) if pad else b"")
        if how == "cut":
            return [(body[:arg], 0)]
        if how in ("late", "garble"):
            rest = body[arg:]
            self.late = rest[:1] + b"|" + rest[1:] if how == "garble" else rest
            return [(body[:arg], 0)]
        if how == "noise":
            return [(self.garbage(arg), 0), (body, 0)]
        if how == "split":
            half = len(body) // 2
            return [(body[:half], 0), (body[half:], arg)] if half else [(body, arg)]
        return [(body, 0)]

    # ---- what arrives ------------------------------------------------------------------------

    # Bytes from the port; returns the pieces to send back.
    def feed(self, data):
        with self.lock:
            self.received += data
            if self.model == "gen5":
                return self.feed_gen5(data)
            self.pending += data
            return self.feed_epic()

    def feed_gen5(self, data):
        out = []
        for b in data:
            if b == ENQ and not self.pending:
                self.flush_raw()
                out += self.answer("status")
                continue
            if b != ord("^") and not self.pending:
                self.raw.append(b)   # outside any command: told as stray, never dropped
                continue
            self.flush_raw()
            self.pending.append(b)
            if b == ord("^") and len(self.pending) > 1:
                self.gen5_command(bytes(self.pending))
                self.pending.clear()
        return out

    def gen5_command(self, cmd):
        self.commands.append(cmd.decode("latin-1"))
        if cmd == b"^r|^":
            self.set_bit(3, 0x02, False)
            self.set_bit(2, 0x08, False)
            self.start_busy()
        elif cmd.startswith(b"^f|"):
            self.start_busy()
            self.set_bit(2, 0x08, True)
        else:
            self.start_busy()
            self.set_bit(2, 0x08, True)

    def flush_raw(self):
        if self.raw:
            self.commands.append(("stray " if self.model == "gen5" else "raw ") + self.raw.hex())
            self.raw.clear()

    # Every command so far, the bytes between them and, last, a command not yet whole.
    def listed(self):
        self.flush_raw()
        return self.commands + (["partial " + self.pending.hex()] if self.pending else [])

    def feed_epic(self):
        out = []
        p = self.pending
        while p:
            if p[0] == ESC:
                if len(p) < 2:
                    break
                if p[1] == ord("@"):
                    self.flush_raw()
                    self.commands.append("init")
                    del p[:2]
                    continue
                if p[1] == ENQ:
                    if len(p) < 3:
                        break
                    if p[2] == 1:
                        self.flush_raw()
                        out += self.answer("version")
                        del p[:3]
                        continue
            elif p[0] == GS:
                if len(p) < 2:
                    break
                if p[1] in (ord("S"), ord("z")):
                    self.flush_raw()
                    out += self.answer("status" if p[1] == ord("S") else "extstatus")
                    del p[:2]
                    continue
                if p[1] == ord("C"):
                    end = p.find(bytes([CR]), 3)
                    if len(p) < 3 or end < 0:
                        break
                    self.flush_raw()
                    self.commands.append("field %d %s" % (p[2], bytes(p[3:end]).decode("latin-1")))
                    del p[:end + 1]
                    continue
                if p[1] == ord("O"):
                    if len(p) < 3:
                        break
                    self.flush_raw()
                    self.commands.append("template %02x" % p[2])
                    self.z |= 0x40
                    del p[:3]
                    continue
            self.raw.append(p[0])
            del p[:1]
        return out

    def set_bit(self, byte, mask, on):
        if on:
            self.bits[byte] |= mask
        else:
            self.bits[byte] &= ~mask

    def start_busy(self):
        self.busy_until = time.monotonic() + self.busy_ms / 1000.0


def set_flag(printer, name, on):
    if printer.model == "gen5":
        flags = {"paperout": (0, 0x04), "jam": (3, 0x02), "low": (3, 0x01), "ticket": (2, 0x08)}
        if name not in flags:
            return False
        printer.set_bit(*flags[name], on)
        return True
    flags = {"paperout": ("s", 0x02, True), "head": ("s", 0x08, False), "chassis": ("s", 0x10, False),
             "low": ("z", 0x01, False), "ticket": ("z", 0x40, False), "jam": ("z", 0x80, False)}
    if name not in flags:
        return False
    which, mask, inverted = flags[name]
    value = getattr(printer, which)
    value = value | mask if on != inverted else value & ~mask
    setattr(printer, which, value)
    return True


def parse_answer(args):
    if len(args) < 2 or args[0] not in ("status", "extstatus", "version"):
        return None
    kind, how = args[0], args[1]
    if how == "silent":
        return kind, (how, None)
    if how in ("long", "split", "garbage", "cut", "late", "garble", "noise") and len(args) == 3 and args[2].isdigit():
        return kind, (how, int(args[2]))
    if how == "hex" and len(args) >= 3:
        try:
            return kind, (how, bytes.fromhex("".join(args[2:])))
        except ValueError:
            return None
    return None


def control(printer, master, line):
    words = line.split()
    if not words:
        return "ERR empty"
    cmd, args = words[0], words[1:]
    if cmd == "idle":
        return wait_idle(printer, master)
    with printer.lock:
        if cmd == "silent":
            printer.silent = args[:1] == ["on"]
        elif cmd in ("paperout", "jam", "low", "ticket", "head", "chassis"):
            if not set_flag(printer, cmd, args[:1] == ["on"]):
                return "ERR not a flag of this model: " + cmd
        elif cmd == "bits" and printer.model == "gen5" and len(args) == 5:
            printer.bits = [int(a, 16) for a in args]
        elif cmd == "bits" and printer.model == "epic" and len(args) == 2:
            printer.s, printer.z = (int(a, 16) & 0xFF for a in args)
        elif cmd == "busy" and args:
            printer.busy_ms = int(args[0])
        elif cmd == "pace" and len(args) == 2 and printer.model == "gen5":
            low, high = int(args[0]), int(args[1])
            if not 0 <= low <= high:
                return "ERR pace <min> <max>"
            printer.pace = (low, high)
        elif cmd == "delay" and len(args) == 1 and printer.model == "gen5":
            if not args[0].isdigit():
                return "ERR delay <ms>"
            printer.delay = int(args[0])
        elif cmd == "fields" and len(args) == 1 and printer.model == "gen5":
            n = int(args[0])
            if not 3 <= n <= 8:
                return "ERR fields 3..8"
            printer.fields = n
        elif cmd == "trail" and len(args) >= 1 and printer.model == "gen5":
            if args == ["off"]:
                printer.trail = b""
            else:
                try:
                    printer.trail = bytes.fromhex("".join(args))
                except ValueError:
                    return "ERR trail <hex>|off"
        elif cmd == "version" and args:
            printer.version = " ".join(args)
        elif cmd == "answer":
            parsed = parse_answer(args)
            if not parsed:
                return ("ERR answer <status|extstatus|version> <silent|long n|split ms|garbage n|hex bytes|cut n|late n"
                        "|garble n|noise n>")
            printer.once[parsed[0]] = parsed[1]
        elif cmd == "xoff":
            os.write(master, bytes([XOFF]))
        elif cmd == "xon":
            os.write(master, bytes([XON]))
        elif cmd == "received":
            return "OK " + printer.received.hex()
        elif cmd == "commands":
            return "OK " + " ; ".join(printer.listed())
        elif cmd == "requests":
            return "OK " + " ".join("%s=%d" % kv for kv in printer.counts.items())
        elif cmd == "clear":
            printer.received.clear()
            printer.commands.clear()
            printer.raw.clear()
            for k in printer.counts:
                printer.counts[k] = 0
        elif cmd == "quit":
            return None
        else:
            return "ERR unknown " + cmd
    return "OK"


def serve(printer, master, stop):
    while not stop.is_set():
        r, _, _ = select.select([master], [], [], 0.05)
        if not r:
            continue
        # Set before the read: until the answers are out, a request is either still queued at the
        # port or being answered, which `idle` waits on.
        printer.answering = True
        try:
            data = os.read(master, 4096)
        except OSError:
            printer.answering = False
            time.sleep(0.02)  # no one has the port open
            continue
        for piece, pause_ms in printer.feed(data):
            if pause_ms:
                time.sleep(pause_ms / 1000.0)
            os.write(master, piece)
        printer.answering = False


def queued(master):
    """Bytes the port has sent that the worker has not read yet."""
    try:
        return struct.unpack("i", fcntl.ioctl(master, termios.FIONREAD, b"\0\0\0\0"))[0]
    except OSError:
        return 0


def wait_idle(printer, master, seconds=60):
    deadline = time.monotonic() + seconds
    while printer.answering or queued(master):
        if time.monotonic() >= deadline:
            return "ERR still answering"
        time.sleep(0.01)
    return "OK"


def own_path(fd):
    """A name of the terminal behind `fd` that lives only as long as this process: its /proc entry
    for a copy of `fd` at a number drawn at random, so that a later process given this pid by the
    kernel is most unlikely to hold a terminal under the same number."""
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    top = 4096 if soft == resource.RLIM_INFINITY else min(soft, 4096)
    if top > 128:
        try:
            moved = fcntl.fcntl(fd, fcntl.F_DUPFD, random.SystemRandom().randrange(64, top))
            os.set_inheritable(moved, False)
            os.close(fd)
            fd = moved
        except OSError:
            pass   # every number above the draw is taken: the terminal keeps its own
    return "/proc/%d/fd/%d" % (os.getpid(), fd)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", choices=("gen5", "epic"), default="gen5")
    ap.add_argument("--busy-ms", type=int, default=300)
    ap.add_argument("--version", help="firmware version (GEN5: 'GEN5 FW 1.23', EPIC: 'V2.07.1')")
    ap.add_argument("--record", help="append every byte received to this file")
    opts = ap.parse_args()
    version = opts.version or ("GEN5 FW 1.23" if opts.model == "gen5" else "V2.07.1")

    master, slave = os.openpty()
    tty.setraw(slave)
    # Keeping the slave open here means the master never sees a hang-up while the port is closed.
    path = own_path(slave)
    printer = Printer(opts.model, opts.busy_ms, version)
    stop = threading.Event()
    worker = threading.Thread(target=serve, args=(printer, master, stop), daemon=True)
    worker.start()
    print("PORT " + path, flush=True)
    for line in sys.stdin:
        answer = control(printer, master, line.strip())
        if answer is None:
            break
        print(answer, flush=True)
    stop.set()
    worker.join()
    if opts.record:
        with open(opts.record, "ab") as f:
            f.write(printer.received)
    try:
        print("OK bye", flush=True)
    except BrokenPipeError:
        pass  # the controller went first


if __name__ == "__main__":
    main()
