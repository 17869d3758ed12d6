#!/usr/bin/env python3
"""Lays out a device root: the folders, files and registry values the suite expects on the machine.

The device root is the host folder that stands for the machine's file system ("\\" on the device).
Tests and the demo build a fresh one with this tool; later layers (journal files, device data
files, certificates) are added by options as the suite grows.

NVRAM: the main-board library stand-in keeps each NVRAM window in a file below
<root>/.platform/nvram (see platform/maker/include/maker/nvram_layout.h): system area N in
"areaNN.bin" (4096 bytes), journal block N in "jnlNN.bin" (32768 bytes), log block N in
"logNN.bin" (32768 bytes) and the reserved area in "reserved.bin" (4096 bytes). The builder makes
the system areas the agent maps (2, 3, 4, 5, 6, 8) and an empty journal block 0, and can write
and read values at any place of them, so that the banking application's data can be laid out
before a run and inspected after it.

A place is WINDOW:OFFSET, where WINDOW is a system area number, "jnl" or "jnlN", "log" or "logN",
or "rsvd"; OFFSET is a byte offset (decimal or 0x hex). Texts are narrow, in the ANSI code page
(Windows-1252 unless --codepage says otherwise), written with their terminating zero; numbers are
little-endian.

  --set-text 2:3839=V01.02.03     --set-u16 2:2905=3        --set-u32 jnl:8=1
  --set-bytes 3:40=4142430a       --journal-record 101:20240131235959:"CASH WITHDRAWAL"
  --get 2:2905:u16   --get 3:40:text   --get 2:3839:text:64   --get 5:1170:bytes:8

With --get the tool prints one line per --get (the value; bytes as hex) instead of the root path.

Setup items are laid out by key as the agent reports them (see SETUP_ITEMS), and a signed
update-sources list with its root bundle by repository and hives pattern:

  --setup receipt_header1="Main Street" --setup fast_cash="20|40|60|80|100|200"
  --update-repo updates.example.test --update-hives '/hives/$os/$territory/$lineage/$model'

The fields the agent's ATM information accessor reads have names (see ATM_INFO_FIELDS):

  --atm-info mode=4 --atm-info transaction=1 --atm-info ap=B01.02 --atm-info sp_idc=IDC-2.1
  --atm-info err_date=01312024 --atm-info err_time=235959 --atm-error E1001:3
"""
import argparse
import datetime
import decimal
import os
import re
import shutil
import struct
import subprocess
import sys

FOLDERS = [
    "ATM",
    "ATM2",
    "ATM2/JNL",
    "ATM2/LOG",
    "Windows",
    "Temp",
]

# Registry values the agent reads on the machine: network settings and the device name.
REGISTRY = r"""REGEDIT4

[HKEY_LOCAL_MACHINE\Comm\CS8900A1\Parms\Tcpip]
"EnableDHCP"=dword:00000000
"IPAddress"=multi_sz:"127.0.0.1"
"DhcpIPAddress"="0.0.0.0"

[HKEY_LOCAL_MACHINE\Ident]
"Name"="ATM-SIM-01"
"""

# NVRAM windows: file stem and size.
SYSTEM_AREA_SIZE = 4096
SYSTEM_AREA_COUNT = 32
BLOCK_SIZE = 32768
BLOCK_COUNT = 16
RESERVED_SIZE = 4096
DEFAULT_AREAS = [2, 3, 4, 5, 6, 8]

# The journal block (SaveBlock) as the banking application keeps it.
JNL_FIRST = 8
JNL_LAST = 12
JNL_NEXT = 28
JNL_DATA = 32
JNL_DATA_SIZE = BLOCK_SIZE - JNL_DATA
JNL_HEADER_SIZE = 38
JNL_SEPARATOR = b"X\x1c"


class PlaceError(ValueError):
    pass


def nvram_dir(root):
    return os.path.join(root, ".platform", "nvram")


def window_file(root, window):
    """(path, size) of a window name: "2", "jnl", "jnl1", "log", "log0", "rsvd"."""
    w = window.strip().lower()
    if w.isdigit():
        n = int(w)
        if n >= SYSTEM_AREA_COUNT:
            raise PlaceError("system area %d out of range 0..%d" % (n, SYSTEM_AREA_COUNT - 1))
        return os.path.join(nvram_dir(root), "area%02d.bin" % n), SYSTEM_AREA_SIZE
    m = re.fullmatch(r"(jnl|log)(\d*)", w)
    if m:
        n = int(m.group(2) or "0")
        if n >= BLOCK_COUNT:
            raise PlaceError("block %d out of range 0..%d" % (n, BLOCK_COUNT - 1))
        return os.path.join(nvram_dir(root), "%s%02d.bin" % (m.group(1), n)), BLOCK_SIZE
    if w in ("rsvd", "reserved"):
        return os.path.join(nvram_dir(root), "reserved.bin"), RESERVED_SIZE
    raise PlaceError("unknown NVRAM window %r" % window)


def ensure_window(path, size, init=None):
    """Creates the file zero-filled (or from `init`) when missing; extends a short one with zeros."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(init if init is not None else bytes(size))
    elif os.path.getsize(path) < size:
        with open(path, "r+b") as f:
            f.truncate(size)


def empty_journal_block():
    block = bytearray(BLOCK_SIZE)
    struct.pack_into("<ii", block, JNL_FIRST, -1, -1)
    struct.pack_into("<i", block, JNL_NEXT, 0)
    return bytes(block)


def parse_place(root, place):
    window, sep, offset = place.rpartition(":")
    if not sep or not window:
        raise PlaceError("place %r is not WINDOW:OFFSET" % place)
    path, size = window_file(root, window)
    try:
        off = int(offset, 0)
    except ValueError:
        raise PlaceError("bad offset in %r" % place) from None
    if off < 0 or off >= size:
        raise PlaceError("offset %d outside the %d-byte window" % (off, size))
    return path, size, off


def write_at(root, place, data):
    path, size, off = parse_place(root, place)
    if off + len(data) > size:
        raise PlaceError("%d bytes at %s run past the %d-byte window" % (len(data), place, size))
    ensure_window(path, size, empty_journal_block() if size == BLOCK_SIZE and "jnl" in os.path.basename(path) else None)
    with open(path, "r+b") as f:
        f.seek(off)
        f.write(data)


def read_at(root, place, count):
    path, size, off = parse_place(root, place)
    count = min(count, size - off)
    if not os.path.exists(path):
        return bytes(count)
    with open(path, "rb") as f:
        f.seek(off)
        data = f.read(count)
    return data + bytes(count - len(data))


def split_assignment(arg):
    place, sep, value = arg.partition("=")
    if not sep:
        raise PlaceError("%r is not PLACE=VALUE" % arg)
    return place, value


def encode_text(text, codepage):
    return text.encode(codepage, errors="replace")


def journal_record(index, stamp, text, codepage):
    """One record: the 38-byte header, the text and a closing zero byte."""
    if not re.fullmatch(r"\d{14}", stamp):
        raise PlaceError("journal time %r is not YYYYMMDDhhmmss" % stamp)
    body = encode_text(text, codepage) + b"\x00"
    length = JNL_HEADER_SIZE + len(body)
    if not 1 <= length <= 1000:
        raise PlaceError("journal record of %d bytes (at most 1000)" % length)
    if not 1 <= index <= 9999:
        raise PlaceError("journal index %d outside 1..9999" % index)
    y, mo, d, h, mi, s = (int(stamp[a:b]) for a, b in ((0, 4), (4, 6), (6, 8), (8, 10), (10, 12), (12, 14)))
    header = "%04d^0^%04d^%04d^%02d^%02d^%02d^%02d^%02d" % (length, index, y, mo, d, h, mi, s)
    header = header.ljust(JNL_HEADER_SIZE, "^").encode("ascii")
    return header + body


def append_journal_record(root, spec, codepage, block="jnl"):
    m = re.fullmatch(r"(\d+):(\d{14}):(.*)", spec, re.S)
    if not m:
        raise PlaceError("journal record %r is not INDEX:YYYYMMDDhhmmss:TEXT" % spec)
    index = int(m.group(1))
    record = journal_record(index, m.group(2), m.group(3), codepage)
    path, size = window_file(root, block)
    ensure_window(path, size, empty_journal_block())
    with open(path, "r+b") as f:
        head = bytearray(f.read(JNL_DATA))
        first, last = struct.unpack_from("<ii", head, JNL_FIRST)
        (used,) = struct.unpack_from("<i", head, JNL_NEXT)
        if used < 0 or used > JNL_DATA_SIZE:
            raise PlaceError("journal block in use %d bytes; not a valid block" % used)
        piece = (JNL_SEPARATOR if used else b"") + record
        if used + len(piece) > JNL_DATA_SIZE:
            raise PlaceError("journal block full")
        f.seek(JNL_DATA + used)
        f.write(piece)
        struct.pack_into("<ii", head, JNL_FIRST, index if first == -1 or used == 0 else first, index)
        struct.pack_into("<i", head, JNL_NEXT, used + len(piece))
        f.seek(0)
        f.write(head)


# ---- ATM information fields ----------------------------------------------------------------
#
# The places the agent's ATM information accessor reads, by name: (area, offset, kind, slot).
# A text may fill its slot; it gets its terminating zero only when there is room for it, so that
# a slot without terminator can be laid out too.
ATM_INFO_FIELDS = {
    "mode": (3, 38, "u16", 2),                 # operation mode word
    "transaction": (3, 1052, "text", 16),      # decimal, non-zero inside a transaction
    "serial_no": (3, 40, "text", 22),
    "terminal_id": (3, 316, "text", 22),
    "machine_text": (8, 128, "text", 68),      # machine information type 1
    "remote_cmd": (2, 2905, "u16", 2),         # remote-command mailbox
    "err_date": (4, 530, "text", 9),           # error summary date, MMDDYYYY
    "err_time": (4, 540, "text", 9),           # error summary time, hhmmss
    "err_count": (4, 550, "u16", 2),
}
# Software versions by module number, and the names the host knows them by.
ATM_VERSION_PLACES = {
    0: (2, 3839, 64), 1: (2, 3903, 64),
    2: (5, 754, 16), 3: (5, 738, 16), 4: (5, 770, 16), 5: (5, 722, 16), 6: (5, 786, 16),
    7: (5, 1018, 16), 8: (5, 1058, 16), 9: (5, 1098, 16),
    21: (5, 898, 16), 22: (5, 882, 16), 23: (5, 914, 16), 24: (5, 866, 16), 25: (5, 930, 16),
    26: (5, 1034, 16), 27: (5, 1074, 16), 28: (5, 1114, 16),
}
ATM_VERSION_NAMES = {
    "ap": 0, "sp_idc": 2, "sp_ptr": 3, "sp_cdm": 4, "sp_epp": 5, "sp_siu": 6,
    "ep_idc": 21, "ep_ptr": 22, "ep_cdm": 23, "ep_epp": 24, "ep_siu": 25,
}
for _n, (_a, _o, _w) in ATM_VERSION_PLACES.items():
    ATM_INFO_FIELDS["version%d" % _n] = (_a, _o, "text", _w)
for _name, _n in ATM_VERSION_NAMES.items():
    ATM_INFO_FIELDS[_name] = ATM_INFO_FIELDS["version%d" % _n]
ATM_ERR_ENTRY = 556
ATM_ERR_ENTRY_SIZE = 14
ATM_ERR_CODE_SLOT = 8
ATM_ERR_MAX = (SYSTEM_AREA_SIZE - ATM_ERR_ENTRY) // ATM_ERR_ENTRY_SIZE


def set_atm_info(root, arg, codepage):
    """--atm-info NAME=VALUE: one named field of the ATM information accessor."""
    name, value = split_assignment(arg)
    field = ATM_INFO_FIELDS.get(name.strip().lower())
    if field is None:
        raise PlaceError("unknown ATM information field %r (%s)" % (name, ", ".join(sorted(ATM_INFO_FIELDS))))
    area, offset, kind, slot = field
    if kind == "u16":
        data = struct.pack("<H", int(value, 0) & 0xFFFF)
    else:
        data = encode_text(value, codepage)
        if len(data) > slot:
            raise PlaceError("%s holds at most %d bytes, not %d" % (name, slot, len(data)))
        if len(data) < slot:
            data += b"\x00"
    write_at(root, "%d:%d" % (area, offset), data)


def add_atm_error(root, spec, codepage):
    """--atm-error CODE:STACKCOUNT: appends an error-total entry and counts it."""
    code, sep, stack = spec.rpartition(":")
    if not sep:
        raise PlaceError("error entry %r is not CODE:STACKCOUNT" % spec)
    (count,) = struct.unpack("<H", read_at(root, "4:550", 2))
    if count >= ATM_ERR_MAX:
        raise PlaceError("the error totals hold at most %d entries" % ATM_ERR_MAX)
    data = encode_text(code, codepage)
    if len(data) > ATM_ERR_CODE_SLOT:
        raise PlaceError("error code %r is longer than %d bytes" % (code, ATM_ERR_CODE_SLOT))
    entry = data.ljust(ATM_ERR_CODE_SLOT, b"\x00") + struct.pack("<H", int(stack, 0) & 0xFFFF)
    write_at(root, "4:%d" % (ATM_ERR_ENTRY + count * ATM_ERR_ENTRY_SIZE), entry.ljust(ATM_ERR_ENTRY_SIZE, b"\x00"))
    write_at(root, "4:550", struct.pack("<H", count + 1))


def apply_atm_info(root, infos, errors, codepage):
    for arg in infos:
        set_atm_info(root, arg, codepage)
    for spec in errors:
        add_atm_error(root, spec, codepage)


def format_get(root, spec, codepage):
    parts = spec.split(":")
    if len(parts) < 3:
        raise PlaceError("--get %r is not WINDOW:OFFSET:KIND[:COUNT]" % spec)
    place = ":".join(parts[:2])
    kind = parts[2].lower()
    count = int(parts[3], 0) if len(parts) > 3 else None
    if kind == "u8":
        return str(read_at(root, place, 1)[0])
    if kind == "u16":
        return str(struct.unpack("<H", read_at(root, place, 2))[0])
    if kind == "u32":
        return str(struct.unpack("<I", read_at(root, place, 4))[0])
    if kind == "i32":
        return str(struct.unpack("<i", read_at(root, place, 4))[0])
    if kind == "text":
        data = read_at(root, place, count if count is not None else 256)
        return data.split(b"\x00", 1)[0].decode(codepage, errors="replace")
    if kind == "bytes":
        return read_at(root, place, count if count is not None else 16).hex()
    raise PlaceError("unknown kind %r (u8, u16, u32, i32, text, bytes)" % kind)


def build(root, clean=False, areas=(), codepage="cp1252", sets=(), records=()):
    if clean and os.path.isdir(root):
        shutil.rmtree(root)
    for folder in FOLDERS:
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    state = os.path.join(root, ".platform")
    os.makedirs(state, exist_ok=True)
    reg = os.path.join(state, "registry.reg")
    if not os.path.exists(reg):
        with open(reg, "w", encoding="utf-8") as f:
            f.write(REGISTRY)
    for area in list(DEFAULT_AREAS) + list(areas):
        ensure_window(*window_file(root, str(area)))
    ensure_window(*window_file(root, "jnl"), init=empty_journal_block())
    for kind, arg in sets:
        place, value = split_assignment(arg)
        if kind == "text":
            data = encode_text(value, codepage) + b"\x00"
        elif kind == "bytes":
            data = bytes.fromhex(value.replace(" ", ""))
        elif kind == "u16":
            data = struct.pack("<H", int(value, 0) & 0xFFFF)
        else:
            data = struct.pack("<I", int(value, 0) & 0xFFFFFFFF)
        write_at(root, place, data)
    for spec in records:
        append_journal_record(root, spec, codepage)
    return root


# ---- the agent's ini file ------------------------------------------------------------------
#
# "VigilonCE.INI" in the program folder: one section per host link. The host address and port stay
# empty until set, so an agent started in an empty machine waits for them.

INI_NAME = "VigilonCE.INI"
INI_SECTIONS = {
    "JNLAgent": {"SVR_IP": "", "CON_PORT": ""},
    "RMTCMDAgent": {"SVR_IP": "", "CON_PORT": ""},
    "EJAgent": {"SVR_IP": "", "CON_PORT": ""},
}


def ini_path(root, program_dir):
    parts = [p for p in program_dir.replace("\\", "/").split("/") if p]
    folder = os.path.join(root, *parts)
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, INI_NAME)


def write_ini(root, program_dir, settings):
    """Writes the ini file with the defaults and SECTION.KEY=VALUE settings (kept when re-run)."""
    path = ini_path(root, program_dir)
    sections = {name: dict(keys) for name, keys in INI_SECTIONS.items()}
    if os.path.exists(path):
        current = None
        with open(path, encoding="cp1252") as f:
            for line in f:
                line = line.strip()
                if line.startswith("[") and line.endswith("]"):
                    current = sections.setdefault(line[1:-1], {})
                elif current is not None and "=" in line and not line.startswith(";"):
                    key, value = line.split("=", 1)
                    current[key.strip()] = value.strip()
    for arg in settings:
        place, value = split_assignment(arg)
        if "." not in place:
            raise ValueError("ini setting %r is not SECTION.KEY=VALUE" % arg)
        section, key = place.split(".", 1)
        sections.setdefault(section, {})[key] = value
    with open(path, "w", encoding="cp1252", newline="\r\n") as f:
        for name, keys in sections.items():
            f.write("[%s]\n" % name)
            for key, value in keys.items():
                f.write("%s=%s\n" % (key, value))
            f.write("\n")
    return path


# ---- journal layout ------------------------------------------------------------------------
#
# A whole journal: records FIRST to LAST (wrapping after 9999 to 1), each stored file complete
# from its first index (n * 100, 1 for file 0) so that it verifies, the file of LAST in journal
# block 0 with the block's first and last stored index set to FIRST and LAST.

JNL_MAX_INDEX = 9999
JNL_FILE_RECORDS = 100
JNL_FOLDER = os.path.join("ATM2", "JNL")


def journal_stamp(stamp):
    if not re.fullmatch(r"\d{14}", stamp):
        raise PlaceError("journal time %r is not YYYYMMDDhhmmss" % stamp)
    return datetime.datetime.strptime(stamp, "%Y%m%d%H%M%S")


def journal_file_first(index):
    n = index // JNL_FILE_RECORDS
    return 1 if n == 0 else n * JNL_FILE_RECORDS


def journal_walk(first, last):
    """Indexes from the start of FIRST's file to LAST, in writing order."""
    for i in (first, last):
        if not 1 <= i <= JNL_MAX_INDEX:
            raise PlaceError("journal index %d outside 1..%d" % (i, JNL_MAX_INDEX))
    out = [journal_file_first(first)]
    while out[-1] != last:
        out.append(1 if out[-1] == JNL_MAX_INDEX else out[-1] + 1)
        if len(out) > JNL_FILE_RECORDS * JNL_FILE_RECORDS:
            raise PlaceError("journal from %d to %d does not end" % (first, last))
    return out


def journal_text(index, stamp, size):
    """The text of a laid-out record: its index and time, filled to `size` characters."""
    text = "JNL %04d %s" % (index, stamp)
    filler = " CASH WITHDRAWAL AMOUNT 100.00"
    while len(text) < size:
        text += filler
    return text[:size] if size else text


def journal_records(entries, codepage):
    """Record data of (index, stamp, text) entries with separators between them."""
    return JNL_SEPARATOR.join(journal_record(i, s, t, codepage) for i, s, t in entries)


def write_journal_file(root, number, date, data):
    path = os.path.join(root, JNL_FOLDER, "JNL%02d_%s.dat" % (number, date))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


def lay_out_journal(root, spec, times=(), text_size=0, codepage="cp1252"):
    m = re.fullmatch(r"(\d+):(\d+):(\d{14})(?::(\d+))?", spec)
    if not m:
        raise PlaceError("journal %r is not FIRST:LAST:YYYYMMDDhhmmss[:STEPSECONDS]" % spec)
    first, last = int(m.group(1)), int(m.group(2))
    start = journal_stamp(m.group(3))
    step = datetime.timedelta(seconds=int(m.group(4) or "60"))
    overrides = {}
    for t in times:
        index, sep, stamp = t.partition("=")
        if not sep:
            raise PlaceError("journal time %r is not INDEX=YYYYMMDDhhmmss" % t)
        journal_stamp(stamp)
        overrides[int(index)] = stamp
    walk = journal_walk(first, last)
    # Times run from the start at FIRST; records laid out before FIRST in its file are older.
    base = walk.index(first)
    runs = []
    for k, index in enumerate(walk):
        stamp = overrides.get(index, (start + (k - base) * step).strftime("%Y%m%d%H%M%S"))
        entry = (index, stamp, journal_text(index, stamp, text_size))
        if runs and runs[-1][0] == index // JNL_FILE_RECORDS and index != journal_file_first(index):
            runs[-1][1].append(entry)
        else:
            runs.append((index // JNL_FILE_RECORDS, [entry]))
    for number, entries in runs[:-1]:
        write_journal_file(root, number, entries[-1][1][:8], journal_records(entries, codepage))
    data = journal_records(runs[-1][1], codepage)
    if len(data) > JNL_DATA_SIZE:
        raise PlaceError("the current journal file needs %d bytes (at most %d)" % (len(data), JNL_DATA_SIZE))
    block = bytearray(empty_journal_block())
    struct.pack_into("<ii", block, JNL_FIRST, first, last)
    struct.pack_into("<i", block, JNL_NEXT, len(data))
    block[JNL_DATA:JNL_DATA + len(data)] = data
    path, size = window_file(root, "jnl")
    ensure_window(path, size, empty_journal_block())
    with open(path, "r+b") as f:
        f.write(block)


def lay_out_stale_journal_file(root, spec, codepage="cp1252"):
    """A complete file NN dated YYYYMMDD whose texts read "STALE": an earlier cycle's file."""
    m = re.fullmatch(r"(\d{1,2}):(\d{8})", spec)
    if not m:
        raise PlaceError("stale journal file %r is not NN:YYYYMMDD" % spec)
    number, date = int(m.group(1)), m.group(2)
    stamp = journal_stamp(date + "000000")
    first = journal_file_first(number * JNL_FILE_RECORDS)
    entries = []
    for k, index in enumerate(range(first, number * JNL_FILE_RECORDS + JNL_FILE_RECORDS)):
        s = (stamp + datetime.timedelta(seconds=k)).strftime("%Y%m%d%H%M%S")
        entries.append((index, s, "STALE %04d" % index))
    write_journal_file(root, number, date, journal_records(entries, codepage))


def parse_journal_data(data, codepage="cp1252"):
    """(index, YYYYMMDDhhmmss, text) of each record in record data, the text as the agent's journal
    reader gives it: the record's bytes up to the last, which is not part of it."""
    out, pos = [], 0
    while pos + JNL_HEADER_SIZE <= len(data):
        if out:
            if data[pos:pos + len(JNL_SEPARATOR)] != JNL_SEPARATOR:
                break
            pos += len(JNL_SEPARATOR)
        fields = [f for f in data[pos:pos + JNL_HEADER_SIZE].decode("latin-1").split("^") if f]
        try:
            length, index = int(fields[0]), int(fields[2])
            stamp = "%04d%02d%02d%02d%02d%02d" % tuple(int(f) for f in fields[3:9])
        except (ValueError, IndexError, TypeError):
            break
        if length < 1 or pos + length > len(data):
            break
        out.append((index, stamp, data[pos:pos + length - 1].decode(codepage, errors="replace")))
        pos += length
    return out


def read_journal(root, codepage="cp1252"):
    """The records the device root's journal holds, from the first stored index to the last, in
    journal order: the stored files under \\ATM2\\JNL and the current file in journal block 0."""
    path, _ = window_file(root, "jnl")
    with open(path, "rb") as f:
        block = f.read()
    first, last = struct.unpack_from("<ii", block, JNL_FIRST)
    (used,) = struct.unpack_from("<i", block, JNL_NEXT)
    if first == -1 or last == -1 or not 0 <= used <= JNL_DATA_SIZE:
        return []
    walk = journal_walk(first, last)
    walk = walk[walk.index(first):]
    current = last // JNL_FILE_RECORDS
    found = {}
    folder = os.path.join(root, JNL_FOLDER)
    for number in sorted({i // JNL_FILE_RECORDS for i in walk} - {current}):
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            if re.fullmatch(r"JNL%02d_\d{8}\.dat" % number, name, re.I):
                with open(os.path.join(folder, name), "rb") as f:
                    for rec in parse_journal_data(f.read(JNL_DATA_SIZE), codepage):
                        if rec[0] // JNL_FILE_RECORDS == number:
                            found[rec[0]] = rec
    for rec in parse_journal_data(block[JNL_DATA:JNL_DATA + used], codepage):
        found[rec[0]] = rec
    return [found[i] for i in walk if i in found]


def apply_journal(root, args):
    for spec in args.journal_stale:
        lay_out_stale_journal_file(root, spec, args.codepage)
    if args.journal:
        lay_out_journal(root, args.journal, args.journal_time, args.journal_text_size, args.codepage)


# ---- setup items ---------------------------------------------------------------------------
#
# The banking application's settings that the agent reports as setup items, by key:
# (area, offset, kind, width). Values are given as the agent reports them and stored as the
# application keeps them: dispense_limit with two zero digits behind, the surcharge amounts as
# text in hundredths, percent_surcharge as a word in hundredths, tls_version "1"/"2" as the codes
# 43/44, schedule_reboot_time "hhmm" as a number, array items as six values joined by '|'.
SETUP_ITEMS = {
    "terminal_id": (3, 316, "text", 22),
    "msg_type": (3, 62, "text", 10),
    "routing_id": (3, 308, "text", 8),
    "terminal_status_enable": (8, 196, "u16", 2),
    "reversal_at_host_error_enable": (8, 198, "u16", 2),
    "reason_for_reversal_enable": (8, 210, "u16", 2),
    "rkt_enable": (8, 416, "u16", 2),
    "rkt_random_number_enable": (8, 418, "u16", 2),
    "ej_upload_enable": (8, 420, "u16", 2),
    "status_monitor_enable": (2, 2873, "u16", 2),
    "comm_header_enable": (2, 2875, "u16", 2),
    "communication_id": (2, 3121, "text", 10),
    "crc_enable": (6, 1522, "u16", 2),
    "tcpip_type": (6, 1520, "u16", 2),
    "eot_check_mode": (2, 3147, "text", 10),
    "health_check_enable": (2, 2897, "u16", 2),
    "health_check_interval": (2, 2895, "u16", 2),
    "host1_name": (6, 1000, "text", 256),
    "host1_port": (6, 1256, "u16", 2),
    "host2_name": (6, 1258, "text", 256),
    "host2_port": (6, 1514, "u16", 2),
    "tls_enable": (6, 1518, "u16", 2),
    "tls_version": (8, 404, "u16", 2),
    "tls_cert_enable": (8, 430, "u16", 2),
    "configuration_at_start_enable": (8, 226, "u16", 2),
    "auto_day_total_enable": (6, 2690, "u16", 2),
    "auto_day_type": (6, 2692, "u16", 2),
    "auto_day_total_time_hour": (6, 2700, "u16", 2),
    "auto_day_total_time_minutes": (6, 2702, "u16", 2),
    "fast_cash": (3, 340, "i32x6", 24),
    "dispense_limit": (3, 300, "text", 8),
    "check_low_sensor_enable": (3, 18, "u16", 2),
    "select_receipt_enable": (3, 32, "u16", 2),
    "receipt_header1": (3, 546, "text", 42),
    "receipt_header2": (3, 588, "text", 42),
    "receipt_tail": (3, 630, "text", 42),
    "receipt_address1": (3, 714, "text", 42),
    "receipt_address2": (3, 756, "text", 42),
    "receipt_address3": (3, 798, "text", 42),
    "receipt_phone_no": (3, 840, "text", 42),
    "adv_idle_display_time_interval": (6, 912, "u16", 2),
    "adv_flag": (6, 0, "flags6", 6),
    "trans_adv_display_time": (6, 914, "u16", 2),
    "trans_adv_flag": (6, 916, "flags6", 6),
    "back_image_change_enable": (6, 922, "u16", 2),
    "back_image_flag": (6, 926, "flags6", 6),
    "back_default_image_type": (6, 924, "u16", 2),
    "surcharge_enable": (3, 20, "u16", 2),
    "surcharge_owner": (3, 404, "text", 22),
    "surcharge_amount": (3, 394, "text", 10),
    "percent_surcharge_enable": (6, 2036, "u16", 2),
    "percent_surcharge_option": (6, 2038, "u16", 2),
    "percent_surcharge": (8, 2296, "u16", 2),
    "welcome_message1": (6, 1884, "text", 30),
    "welcome_message2": (6, 1914, "text", 30),
    "welcome_message3": (6, 1944, "text", 30),
    "prebalance_enable": (6, 2042, "u16", 2),
    "mod10_enable": (6, 1796, "u16", 2),
    "paper_low_sensor_enable": (8, 202, "u16", 2),
    "epp_flicker_option": (8, 204, "u16", 2),
    "cst_sound_enable": (8, 206, "u16", 2),
    "receipt_on_screen_enable": (8, 1172, "u16", 2),
    "user_note_counting_enable": (8, 1912, "u16", 2),
    "balance_no_fee_notice_enable": (8, 1992, "u16", 2),
    "emv_kernel_version": (8, 1844, "u16", 2),
    "cdu_dispensed_style": (8, 2945, "u16", 2),
    "cdu_binding_enable": (8, 2638, "u16", 2),
    "customized_dualbalance_enable": (8, 1976, "u16", 2),
    "customized_tirsurcharge_enable": (8, 1978, "u16", 2),
    "customized_dcc_enable": (8, 1980, "u16", 2),
    "customized_crsurcharge": (8, 1982, "text", 10),
    "customized_surcharge_enable": (8, 2661, "u16", 2),
    "update_schedule_enable": (8, 3723, "u16", 2),
    "update_schedule_dow": (8, 3725, "u16", 2),
    "serial_no": (3, 40, "text", 22),
    "speaker_volume": (2, 2749, "u16", 2),
    "default_language": (6, 2050, "u16", 2),
    "language_eng_enable": (3, 0, "u16", 2),
    "language_spn_enable": (3, 2, "u16", 2),
    "language_frn_enable": (3, 10, "u16", 2),
    "language_chn_enable": (3, 4, "u16", 2),
    "language_kor_enable": (3, 6, "u16", 2),
    "language_jpn_enable": (3, 8, "u16", 2),
    "supervisor_language": (8, 1170, "u16", 2),
    "network_type": (6, 1516, "u16", 2),
    "dhcp_enable": (6, 996, "u16", 2),
    "ip_address": (6, 932, "text", 16),
    "subnetmask": (6, 948, "text", 16),
    "gateway": (6, 964, "text", 16),
    "dns": (6, 980, "text", 16),
    "dns2": (8, 2913, "text", 16),
    "schedule_reboot_option": (8, 2895, "u16", 2),
    "schedule_reboot_time": (8, 2897, "u16", 2),
    "schedule_reboot_interval": (8, 2899, "u16", 2),

}
SETUP_TLS_CODES = {"1": 43, "2": 44}


def setup_hundredths(key, text):
    try:
        amount = decimal.Decimal(text.strip() or "0") * 100
    except decimal.InvalidOperation:
        raise PlaceError("%s: %r is not an amount" % (key, text)) from None
    if amount != amount.to_integral_value():
        raise PlaceError("%s: %r has more than two decimals" % (key, text))
    return int(amount)


def setup_word(key, value):
    if key == "tls_version" and value in SETUP_TLS_CODES:
        n = SETUP_TLS_CODES[value]
    elif key == "percent_surcharge":
        n = setup_hundredths(key, value)
    elif key == "schedule_reboot_time":
        if not re.fullmatch(r"\d{4}", value):
            raise PlaceError("schedule_reboot_time %r is not hhmm" % value)
        n = int(value)
    else:
        n = int(value or "0", 10)
    if not 0 <= n <= 0xFFFF:
        raise PlaceError("%s: %r does not fit 16 bits" % (key, value))
    return struct.pack("<H", n)


def set_setup_value(root, arg, codepage):
    """--setup KEY=VALUE: one setup item at its NVRAM place."""
    key, value = split_assignment(arg)
    key = key.strip()
    item = SETUP_ITEMS.get(key)
    if item is None:
        raise PlaceError("unknown setup item %r (update_repo_* come from --update-repo/--update-hives)" % key)
    area, offset, kind, width = item
    if kind == "u16":
        data = setup_word(key, value)
    elif kind == "text":
        if key == "dispense_limit":
            value += "00"
        elif key in ("surcharge_amount", "customized_crsurcharge"):
            value = str(setup_hundredths(key, value))
        data = encode_text(value, codepage)
        if len(data) > width:
            raise PlaceError("%s holds at most %d bytes, not %d" % (key, width, len(data)))
        data = data.ljust(width, b"\x00")
    else:
        parts = value.split("|")
        if len(parts) > 6:
            raise PlaceError("%s has 6 elements, not %d" % (key, len(parts)))
        if kind == "i32x6":
            data = b"".join(struct.pack("<i", int(p or "0", 10)) for p in parts)
        else:
            if any(p not in ("0", "1") for p in parts):
                raise PlaceError("%s elements are 0 or 1" % key)
            data = bytes(int(p) for p in parts)
    write_at(root, "%d:%d" % (area, offset), data)


# ---- update-sources list -------------------------------------------------------------------
#
# "\ATM2\update-sources.up": the list text signed as PEM PKCS#7 by a signer certificate of a test
# root, and "\Windows\ciroots.p7b": that root as a certs-only PKCS#7 bundle (DER or PEM). The
# root and signer are made once per device root and kept in .platform/update-sources.

UPDATE_SOURCES_LIST = os.path.join("ATM2", "update-sources.up")
UPDATE_SOURCES_BUNDLE = os.path.join("Windows", "ciroots.p7b")


def openssl(*args, cwd):
    r = subprocess.run(("openssl",) + args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise PlaceError("openssl %s failed: %s" % (args[0], r.stderr.strip()))


def lay_out_update_sources(root, repo, hives, bundle_form="der"):
    pki = os.path.join(root, ".platform", "update-sources")
    os.makedirs(pki, exist_ok=True)
    if not os.path.exists(os.path.join(pki, "signer.pem")):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "key.pem", cwd=pki)
        openssl("req", "-x509", "-new", "-key", "key.pem", "-subj", "/O=Device Root/CN=Update Lists Root",
                "-days", "3650", "-out", "root.pem", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=pki)
        openssl("req", "-new", "-key", "key.pem", "-subj", "/O=Device Root/CN=Update Lists Signer",
                "-out", "signer.csr", cwd=pki)
        with open(os.path.join(pki, "signer.ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n")
        openssl("x509", "-req", "-in", "signer.csr", "-CA", "root.pem", "-CAkey", "key.pem", "-CAcreateserial",
                "-days", "3650", "-extfile", "signer.ext", "-out", "signer.pem", cwd=pki)
    with open(os.path.join(pki, "list.txt"), "w", newline="") as f:
        f.write("[update]\r\n")
        if repo is not None:
            f.write("repo=%s\r\n" % repo)
        if hives is not None:
            f.write("hives=%s\r\n" % hives)
    openssl("smime", "-sign", "-nodetach", "-binary", "-outform", "PEM", "-in", "list.txt", "-signer", "signer.pem",
            "-inkey", "key.pem", "-out", os.path.abspath(os.path.join(root, UPDATE_SOURCES_LIST)), cwd=pki)
    openssl("crl2pkcs7", "-nocrl", "-certfile", "root.pem", "-outform", bundle_form.upper(),
            "-out", os.path.abspath(os.path.join(root, UPDATE_SOURCES_BUNDLE)), cwd=pki)


def apply_setup(root, args):
    for arg in args.setup:
        set_setup_value(root, arg, args.codepage)
    if args.update_repo is not None or args.update_hives is not None:
        lay_out_update_sources(root, args.update_repo, args.update_hives, args.update_bundle_form)


class SetAction(argparse.Action):
    """Keeps every --set-* in command-line order."""

    def __call__(self, parser, namespace, values, option_string=None):
        namespace.sets.append((self.dest[len("set_"):], values))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.splitlines()[1:]))
    ap.add_argument("root", help="host folder of the device root")
    ap.add_argument("--clean", action="store_true", help="remove the folder first")
    ap.add_argument("--area", type=int, action="append", default=[],
                    help="also make system area N (2, 3, 4, 5, 6 and 8 are always made)")
    ap.add_argument("--codepage", default="cp1252", help="code page of NVRAM texts (default cp1252)")
    ap.set_defaults(sets=[])
    for kind, meta in (("text", "PLACE=TEXT"), ("bytes", "PLACE=HEX"), ("u16", "PLACE=N"), ("u32", "PLACE=N")):
        ap.add_argument("--set-" + kind, dest="set_" + kind, metavar=meta, action=SetAction,
                        help="write a %s at an NVRAM place" % kind)
    ap.add_argument("--journal-record", action="append", default=[], metavar="INDEX:YYYYMMDDhhmmss:TEXT",
                    help="append a record to journal block 0")
    ap.add_argument("--atm-info", action="append", default=[], metavar="NAME=VALUE",
                    help="set a field the ATM information accessor reads (mode, transaction, serial_no, "
                         "terminal_id, machine_text, remote_cmd, err_date, err_time, err_count, ap, "
                         "sp_idc.., ep_idc.., versionN)")
    ap.add_argument("--atm-error", action="append", default=[], metavar="CODE:STACKCOUNT",
                    help="append an entry to the error totals (area 4) and count it")
    ap.add_argument("--journal", metavar="FIRST:LAST:YYYYMMDDhhmmss[:STEPSECONDS]",
                    help="lay out a journal: records FIRST to LAST (wrapping after 9999), 60 s apart "
                         "unless a step is given, full files under \\ATM2\\JNL and LAST's file in block 0")
    ap.add_argument("--journal-time", action="append", default=[], metavar="INDEX=YYYYMMDDhhmmss",
                    help="give one record of --journal its own time")
    ap.add_argument("--journal-text-size", type=int, default=0, metavar="N",
                    help="fill each --journal record's text to N characters")
    ap.add_argument("--journal-stale", action="append", default=[], metavar="NN:YYYYMMDD",
                    help="also write an older journal file NN of that date (texts \"STALE nnnn\")")
    ap.add_argument("--program-dir", default="\\", metavar="WINDIR",
                    help="Windows folder of the programs, where the ini file goes (default \\)")
    ap.add_argument("--ini", action="append", default=[], metavar="SECTION.KEY=VALUE",
                    help="set a value of the agent's ini file")
    ap.add_argument("--setup", action="append", default=[], metavar="KEY=VALUE",
                    help="lay out a setup item at its NVRAM place, given as the agent reports it")
    ap.add_argument("--update-repo", metavar="HOST",
                    help="write a signed update-sources list with this repository (and its root bundle)")
    ap.add_argument("--update-hives", metavar="PATTERN",
                    help="the list's hives pattern ($os, $territory, $lineage, $model)")
    ap.add_argument("--update-bundle-form", choices=("der", "pem"), default="der",
                    help="form of the root bundle \\Windows\\ciroots.p7b (default der)")
    ap.add_argument("--get", action="append", default=[], metavar="PLACE:KIND[:COUNT]",
                    help="print a value (u8, u16, u32, i32, text, bytes)")
    args = ap.parse_args(argv)
    root = os.path.abspath(args.root)
    try:
        build(root, args.clean, args.area, args.codepage, args.sets, args.journal_record)
        apply_atm_info(root, args.atm_info, args.atm_error, args.codepage)
        apply_journal(root, args)
        apply_setup(root, args)
        write_ini(root, args.program_dir, args.ini)
        if args.get:
            for spec in args.get:
                print(format_get(root, spec, args.codepage))
        else:
            print(root)
    except (PlaceError, ValueError, LookupError) as e:
        print("build_devroot: %s" % e, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
