#!/usr/bin/env python3
"""Drives the device library through ctypes, as an application outside the system would, against
the printer simulator on a pseudo-terminal.

    varnick_driver.py BIN_DIR SIM_SCRIPT      the checks; exit status 0 when all hold
    varnick_driver.py --peer BIN_DIR TTY      a second process, commanded one line at a time

The library finds the port through the platform's setting COM5 (its default port). Its pauses run
on the test peer's clock, which ends a pause as soon as the port has a reply waiting.
"""
import ctypes
import os
import subprocess
import sys
import threading
import time

FAIL = -14
EXPORTS = sorted([
    "TicketPrinter_CloseConnection", "TicketPrinter_GetEPVersion", "TicketPrinter_GetLastErrorCode",
    "TicketPrinter_GetStatus", "TicketPrinter_Initialize", "TicketPrinter_OpenConnection",
    "TicketPrinter_OpenConnectionEx", "TicketPrinter_TestPrint1", "TicketPrinter_TestPrint2",
    "TicketPrinter_WriteRawData",
])
VERSION = "FW 1.2.3"
# Real time at most in one of the library's pauses: what an unanswered read costs, and how late a
# reply may come (the library reads 7 times) under load.
PAUSE_CAP_MS = 200
ESC, LF = b"\x1b", b"\n"
TEMPLATE_TICKET = (
    b"^P|0|1|00-0000-0000-5366-8153|YOUR ESTABLISHMENT TEST|YOUR LOCATION TEST|CITY TEST/ STATE TEST/ ZIP|||"
    b"00-0000-0000-5366-8153|01/01/1991|00:02:21|TICKET # 0010|FIFTY DOLLARS AND NO CENTS||$50.00||30 days|"
    b"MACHINE# 0|000000000053668153|^\x00")

failures = []


START = time.monotonic()


def check(ok, what):
    print("%6.2f " % (time.monotonic() - START) + ("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def plain_env():
    """The environment for programs that do not load the library: without the sanitizer runtime."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}


def load(bin_dir):
    lib = ctypes.CDLL(os.path.join(bin_dir, "libvarnick.so"))
    peer = ctypes.CDLL(os.path.join(bin_dir, "libvarnick_test_peer.so"))
    for name in EXPORTS:
        getattr(lib, name).restype = ctypes.c_int
    lib.TicketPrinter_GetEPVersion.argtypes = [ctypes.c_wchar_p]
    lib.TicketPrinter_GetLastErrorCode.argtypes = [ctypes.POINTER(ctypes.c_wchar), ctypes.POINTER(ctypes.c_int)]
    lib.TicketPrinter_GetStatus.argtypes = [ctypes.POINTER(ctypes.c_ubyte)]
    lib.TicketPrinter_OpenConnectionEx.argtypes = [ctypes.c_uint32, ctypes.c_uint32]
    lib.TicketPrinter_WriteRawData.argtypes = [ctypes.c_char_p, ctypes.c_int]
    peer.vt_clock_install.argtypes = [ctypes.c_char_p, ctypes.c_uint]
    peer.vt_mutex_hold.argtypes = [ctypes.c_uint]
    return lib, peer


def last_error(lib):
    code = (ctypes.c_wchar * 8)(*"########")
    length = ctypes.c_int(0)
    rc = lib.TicketPrinter_GetLastErrorCode(code, ctypes.byref(length))
    return rc, length.value, code[:]


def status(lib, fill=0xAA):
    block = (ctypes.c_ubyte * 5)(*([fill] * 5))
    rc = lib.TicketPrinter_GetStatus(block)
    return rc, bytes(block)


def text_ticket(firmware):
    """The text test ticket as the printer must receive it."""
    t = b"^j|^" + ESC + b"M" + ESC + b"w\x01" + ESC + b"E"
    t += b"-" * 27 + LF + b" " * 8 + b"TEST TICKET" + LF + b"-" * 27 + ESC + b"w\x00"
    t += LF + LF + b"\x12" + ESC + b"E" + b"PRINTER INFORMATION" + LF + b"\x0f" + ESC + b"F" + b"Firmware:" + b" " * 7
    assert len(t) == 133
    b = LF + LF + b"\x12" + ESC + b"E" + b"PRINTER COMMUNICATION" + LF + b"\x0f" + ESC + b"F"
    b += b"Serial Port:" + b" " * 4 + b"RS-232" + LF
    b += b"Baud Rate:" + b" " * 6 + b"57600" + LF
    b += b"Data Bits:" + b" " * 6 + b"8" + LF
    b += b"Parity:" + b" " * 9 + b"None" + LF
    b += b"Stop Bit:" + b" " * 7 + b"One" + LF
    b += LF + b"\x12" + ESC + b"E" + b"CHARACTER TEST PRINTING" + LF + b"\x0f" + ESC + b"F"
    b += bytes(range(0x21, 0x4E)) + LF + bytes(range(0x4E, 0x5E)) + bytes(range(0x5F, 0x7C)) + b"}" + LF
    b += LF + b"\x12" + ESC + b"E" + b"BARCODE TEST PRINTING" + LF + b"\x0f" + ESC + b"F" + b"\t" + b" " * 5
    b += ESC + b"[b]l|100|2|6|1234567890|" + LF + LF + b"\x12" + LF + b"\x0c" + ESC + b"[^]" + ESC
    assert len(b) == 328
    return (t + firmware + b).ljust(1024, b"\x00")


class Simulator:
    """tools/printer_sim/printer_sim.py as a child, without the sanitizer runtime."""

    def __init__(self, script):
        self.proc = subprocess.Popen([sys.executable, script, "--busy-ms", "0", "--version", VERSION],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=plain_env())
        first = self.proc.stdout.readline().strip()
        assert first.startswith("PORT "), first
        self.path = first[5:]

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def received(self):
        answer = self.cmd("received")
        assert answer.startswith("OK"), answer
        return bytes.fromhex(answer[2:].strip())

    def wait_received(self, want, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.received() == want:
                return True
            time.sleep(0.01)
        return False

    def close(self):
        try:
            self.cmd("quit")
        finally:
            self.proc.wait(timeout=20)


class Peer:
    """A second process using the library (and the write mutex) on the same port."""

    def __init__(self, bin_dir, tty):
        self.proc = subprocess.Popen([sys.executable, __file__, "--peer", bin_dir, tty], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        assert self.cmd("ready") == "ready"

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def close(self):
        self.cmd("quit")
        self.proc.wait(timeout=20)


def peer_main(bin_dir, tty):
    lib, peer = load(bin_dir)
    peer.vt_clock_install(tty.encode(), PAUSE_CAP_MS)
    for line in sys.stdin:
        word = line.strip()
        if word == "ready":
            answer = "ready"
        elif word == "open":
            rc = lib.TicketPrinter_OpenConnectionEx(0, 0)
            answer = "%d %s" % (rc, "".join(last_error(lib)[2][:7]))
        elif word == "open1":
            answer = str(lib.TicketPrinter_OpenConnection())
        elif word == "close":
            answer = str(lib.TicketPrinter_CloseConnection())
        elif word == "hold":
            answer = str(peer.vt_mutex_hold(10000))
        elif word == "release":
            peer.vt_mutex_release()
            answer = "released"
        elif word == "quit":
            print("bye", flush=True)
            return 0
        else:
            answer = "unknown"
        print(answer, flush=True)
    return 0


def main(bin_dir, sim_script):
    names = subprocess.run(["nm", "-D", "--defined-only", os.path.join(bin_dir, "libvarnick.so")],
                           capture_output=True, text=True, check=True, env=plain_env()).stdout.split("\n")
    symbols = sorted(line.split()[-1] for line in names if line.strip())
    check(symbols == EXPORTS, "exactly the ten exports: %s" % symbols)

    sim = Simulator(sim_script)
    os.environ["PLATFORM_COM5"] = sim.path
    lib, peer = load(bin_dir)
    check(peer.vt_clock_install(sim.path.encode(), PAUSE_CAP_MS) == 1, "the clock watches the port")
    try:
        # Before any open.
        rc, block = status(lib)
        check(rc == FAIL and block == b"\xaa" * 5, "status before open: -14, block untouched (%d %s)" % (rc, block.hex()))
        rc, length, code = last_error(lib)
        check((rc, length, code) == (1, 7, "0000000#"), "error code before open, no terminator: %r" % code)

        # Open, and open again.
        check(lib.TicketPrinter_OpenConnectionEx(0, 0) == 0, "open")
        check(sim.wait_received(b"\x05\x05"), "open asks for the version and the status")
        check(lib.TicketPrinter_OpenConnectionEx(1, 2) == 0, "second open")
        check(lib.TicketPrinter_OpenConnection() == 1, "open through the short form while open")
        time.sleep(0.2)
        check(sim.received() == b"\x05\x05", "a second open does not touch the port")

        # Status: paper present is the printer's paper-out bit inverted.
        rc, block = status(lib)
        check((rc, block) == (0, b"\x04\x00\x00\x00\x01"), "status %d %s" % (rc, block.hex()))
        sim.cmd("paperout on")
        rc, block = status(lib)
        check((rc, block) == (0, b"\x00\x00\x00\x00\x01"), "paper out clears bit 0x04: %s" % block.hex())
        check(last_error(lib)[2][:7] == "T010400", "paper out gives T010400")
        sim.cmd("paperout off")

        # A printer that does not answer.
        sim.cmd("silent on")
        rc, block = status(lib, 0x55)
        check((rc, block) == (FAIL, b"\x55" * 5), "silent printer: -14, block untouched")
        check(last_error(lib)[2][:7] == "TDN0000", "silent printer gives TDN0000")
        sim.cmd("silent off")
        check(status(lib)[0] == 0, "the printer answers again")

        version = ctypes.create_unicode_buffer("#" * 23, 24)
        check(lib.TicketPrinter_GetEPVersion(version) == 0 and version.value == VERSION,
              "firmware version %r" % version.value)

        # Two processes: the port is exclusive, the write mutex is shared.
        other = Peer(bin_dir, sim.path)
        try:
            check(other.cmd("open") == "%d TDN0000" % FAIL, "a second process cannot open the held port")
            check(other.cmd("open1") == "0", "nor through the short form")
            check(other.cmd("hold") == "1", "the second process holds the write mutex")
            sim.cmd("clear")
            result = []
            writer = threading.Thread(target=lambda: result.append(lib.TicketPrinter_WriteRawData(b"HELD DATA\n", 10)))
            writer.start()
            writer.join(0.5)
            check(writer.is_alive() and sim.received() == b"", "the write waits for the mutex")
            check(other.cmd("release") == "released", "the second process lets go")
            writer.join(20)
            check(not writer.is_alive() and result == [0], "the write goes through afterwards: %r" % result)
            check(sim.wait_received(b"HELD DATA\n"), "the printer got the bytes")
            check(lib.TicketPrinter_CloseConnection() == 0, "close")
            check(other.cmd("open").startswith("0 "), "the second process opens the freed port")
            check(other.cmd("close") == "0", "and closes it")
        finally:
            other.close()
        check(lib.TicketPrinter_OpenConnectionEx(0, 0) == 0, "open again")

        # The two test tickets, byte for byte, each followed by the status request.
        sim.cmd("clear")
        check(lib.TicketPrinter_TestPrint2() == 0, "template test ticket")
        check(len(TEMPLATE_TICKET) == 235, "the template ticket is 235 bytes")
        check(sim.wait_received(TEMPLATE_TICKET + b"\x05"), "template test ticket on the wire")
        sim.cmd("clear")
        check(lib.TicketPrinter_TestPrint1() == 0, "text test ticket")
        want = text_ticket(VERSION.encode()) + b"\x05"
        check(sim.wait_received(want), "text test ticket on the wire: %s" % sim.received()[:64].hex())
        check(lib.TicketPrinter_CloseConnection() == 0, "close at the end")
    finally:
        peer.vt_clock_remove()
        sim.close()
    print("%d failure(s)" % len(failures), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--peer":
        sys.exit(peer_main(sys.argv[2], sys.argv[3]))
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
