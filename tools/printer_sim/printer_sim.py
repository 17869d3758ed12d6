#!/usr/bin/env python3
"""A GEN5 ticket printer on a pseudo-terminal.

Prints "PORT <slave path>" on stdout, then serves the printer side of the line:
  ENQ (0x05)          -> status reply "S|GEN5|<version>|b1|b2|b3|b4|b5|"
  "^r|^"              reset: clears jam and ticket, busy for --busy-ms
  "^f|I|1|^"          feed: a ticket goes to the exit, busy for --busy-ms
  any other "^...^"   print job: busy for --busy-ms, then a ticket at the exit
Status bytes travel as 0x80 | bits: never 0, never the separator '|' and never XON or XOFF,
whatever bits are set (0x40 | bits would make '|' of 0x3C).

Control, one command a line on stdin, each answered by one line on stdout ("OK ..." or "ERR ..."):
  silent on|off       stop / resume answering status requests
  paperout on|off     byte 1 bit 0x04
  jam on|off          byte 4 bit 0x02
  low on|off          byte 4 bit 0x01
  ticket on|off       byte 3 bit 0x08 (on: a ticket waits at the exit; off: it was taken)
  bits <b1> <b2> <b3> <b4> <b5>   set the five status bit sets (hex)
  busy <ms>           how long commands keep the busy bit set
  version <text>      firmware version in the reply
  xoff | xon          send XOFF / XON to the port
  received            "OK <hex of every byte received so far>"
  commands            "OK <commands received, separated by ' ; '>"
  clear               forget what was received
  quit
"""
import argparse
import os
import select
import sys
import threading
import time
import tty

ENQ = 0x05


class Printer:
    def __init__(self, busy_ms, version):
        self.lock = threading.Lock()
        self.bits = [0, 0, 0, 0, 0]
        self.silent = False
        self.busy_ms = busy_ms
        self.busy_until = 0.0
        self.version = version
        self.received = bytearray()
        self.commands = []
        self.pending = bytearray()

    def set_bit(self, byte, mask, on):
        if on:
            self.bits[byte] |= mask
        else:
            self.bits[byte] &= ~mask

    def status(self):
        bits = list(self.bits)
        if time.monotonic() < self.busy_until:
            bits[0] |= 0x20
        fields = [b"S", b"GEN5", self.version.encode()] + [bytes([0x80 | (b & 0x3F)]) for b in bits]
        return b"|".join(fields) + b"|"

    def start_busy(self):
        self.busy_until = time.monotonic() + self.busy_ms / 1000.0

    # Bytes from the port; returns what to send back.
    def feed(self, data):
        out = bytearray()
        with self.lock:
            self.received += data
            for b in data:
                if b == ENQ and not self.pending:
                    if not self.silent:
                        out += self.status()
                    continue
                self.pending.append(b)
                if b == ord("^") and len(self.pending) > 1 and self.pending[0] == ord("^"):
                    self.command(bytes(self.pending))
                    self.pending.clear()
                elif self.pending[0] != ord("^"):
                    self.pending.clear()
        return bytes(out)

    def command(self, cmd):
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


def control(printer, master, line):
    words = line.split()
    if not words:
        return "ERR empty"
    cmd, args = words[0], words[1:]
    flags = {"paperout": (0, 0x04), "jam": (3, 0x02), "low": (3, 0x01), "ticket": (2, 0x08)}
    with printer.lock:
        if cmd == "silent":
            printer.silent = args[:1] == ["on"]
        elif cmd in flags:
            printer.set_bit(*flags[cmd], args[:1] == ["on"])
        elif cmd == "bits" and len(args) == 5:
            printer.bits = [int(a, 16) for a in args]
        elif cmd == "busy" and args:
            printer.busy_ms = int(args[0])
        elif cmd == "version" and args:
            printer.version = " ".join(args)
        elif cmd == "xoff":
            os.write(master, b"\x13")
        elif cmd == "xon":
            os.write(master, b"\x11")
        elif cmd == "received":
            return "OK " + printer.received.hex()
        elif cmd == "commands":
            return "OK " + " ; ".join(printer.commands)
        elif cmd == "clear":
            printer.received.clear()
            printer.commands.clear()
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
        try:
            data = os.read(master, 4096)
        except OSError:
            time.sleep(0.02)  # no one has the port open
            continue
        reply = printer.feed(data)
        if reply:
            os.write(master, reply)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--busy-ms", type=int, default=300)
    ap.add_argument("--version", default="GEN5 FW 1.23")
    ap.add_argument("--record", help="append every byte received to this file")
    opts = ap.parse_args()

    master, slave = os.openpty()
    tty.setraw(slave)
    # Keeping the slave open here means the master never sees a hang-up while the port is closed.
    path = os.ttyname(slave)
    printer = Printer(opts.busy_ms, opts.version)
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
