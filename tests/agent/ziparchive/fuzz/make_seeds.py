#!/usr/bin/env python3
"""Writes the seed archives of the zip reader's fuzzing into a folder, with manifest.tsv.

Each manifest line is: file, entry index, size, CRC-32 (hex) and what the reader must do with the
entry: "ok" extract it, "refused" refuse it (a method it has no inflater for), "any" either (ZIP64
size fields, which the system's minizip 1.1 does not apply on 64-bit hosts), "unnamed" refuse to
list it (a name of 260 bytes or more does not fit the entry record) but extract its data to memory.
Usage: make_seeds.py FOLDER [--large]
With --large, archives beyond the reader's 64 KiB read-ahead windows are written as well.
"""
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

PASSWORD = b"fuzz"  # the password the fuzz entry opens archives with
STAMP = (2021, 6, 30, 23, 59, 58)
out = sys.argv[1]
large = "--large" in sys.argv[2:]
os.makedirs(out, exist_ok=True)
manifest = []


def text(n, seed=1):
    words = [b"journal ", b"cash ", b"status ", b"ok ", b"\r\n", b"retract ", b"0001 "]
    parts, length, x = [], 0, seed
    while length < n:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        parts.append(words[x % len(words)])
        length += len(parts[-1])
    return b"".join(parts)[:n]


def info(name, method=zipfile.ZIP_DEFLATED, extra=b"", comment=b""):
    zi = zipfile.ZipInfo(name, STAMP)
    zi.compress_type = method
    zi.extra = extra
    zi.comment = comment
    zi.external_attr = 0o644 << 16
    return zi


def ut(mtime, atime=None, ctime=None, flags=None):
    times = [t for t in (mtime, atime, ctime) if t is not None]
    if flags is None:
        flags = (1 if mtime is not None else 0) | (2 if atime is not None else 0) | (4 if ctime is not None else 0)
    body = bytes([flags]) + b"".join(struct.pack("<i", t) for t in times)
    return struct.pack("<HH", 0x5455, len(body)) + body


def record(path, verdict=None):
    with zipfile.ZipFile(path) as z:
        for i, zi in enumerate(z.infolist()):
            ok = zi.compress_type in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED)
            fits = len(zi.orig_filename.encode("utf-8" if zi.flag_bits & 0x800 else "cp437")) < 260
            manifest.append((os.path.basename(path), i, zi.file_size, zi.CRC,
                             verdict or ("refused" if not ok else "ok" if fits else "unnamed")))


def archive(name, entries, comment=b"", stream=False):
    """entries: (ZipInfo or name, bytes) pairs, or (name, bytes, {'force_zip64': True})."""
    path = os.path.join(out, name)
    buf = io.BytesIO()
    target = buf
    if stream:  # an unseekable output: sizes and CRC follow the data in descriptors
        class Unseekable(io.RawIOBase):
            def writable(self):
                return True

            def write(self, b):
                return buf.write(b)

        target = Unseekable()
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
        z.comment = comment
        for e in entries:
            zi = e[0] if isinstance(e[0], zipfile.ZipInfo) else info(e[0])
            if len(e) > 2:
                with z.open(zi, "w", **e[2]) as f:
                    f.write(e[1])
            elif zi.filename.endswith("/"):
                z.writestr(zi, b"")
            else:
                z.writestr(zi, e[1])
    with open(path, "wb") as f:
        f.write(buf.getvalue())
    record(path)
    return path


archive("tiny_stored.zip", [(info("a.txt", zipfile.ZIP_STORED), b"hello")])
archive("tiny_deflated.zip", [(info("b.txt"), b"abcabcabcabcabcabc")])
archive("basic.zip", [
    (info("readme.txt"), text(3000)),
    (info("raw.bin", zipfile.ZIP_STORED), bytes(range(256)) * 2),
    (info("empty.txt"), b""),
    (info("folder/"), b""),
    (info("folder/inner.txt"), b"inner"),
], comment=b"archive comment")
archive("names.zip", [
    (info("../up.txt"), b"1"),
    (info("/abs.txt"), b"2"),
    (info("C:\\drive.txt"), b"3"),
    (info("a/../../b.txt"), b"4"),
    (info("..\\..\\Windows\\x.dll"), b"5"),
    (info("na\u00efve-\u00fc.txt"), b"6"),
    (info("n" * 300 + ".txt"), b"7"),
    (info("d/" * 140 + ".."), b"8"),
])
archive("extras.zip", [
    (info("ut_all.txt", extra=ut(1600000000, 1600000100, 1600000200)), b"times"),
    (info("ut_short.txt", extra=ut(1600000000, flags=7)), b"short block"),
    (info("unknown.txt", extra=struct.pack("<HH", 0xCAFE, 4) + b"abcd" + ut(-1)), b"unknown id first"),
    (info("comment.txt", comment=b"entry comment"), b"commented"),
])
archive("zip64.zip", [
    ("forced.txt", text(500, 2), {"force_zip64": True}),
    (info("plain.txt"), b"plain"),
])
archive("descriptor.zip", [
    ("streamed.txt", text(2000, 3), {}),
    ("streamed_empty.txt", b"", {}),
], stream=True)
inner = os.path.join(out, "tiny_stored.zip")
with open(inner, "rb") as f:
    inner_bytes = f.read()
archive("nested.zip", [
    (info("inner.zip", zipfile.ZIP_STORED), inner_bytes),
    (info("after.txt"), b"after"),
])
archive("bomb.zip", [(info("zeros.bin"), bytes(128 * 1024))])
archive("methods.zip", [
    (info("bz.txt", zipfile.ZIP_BZIP2), text(400, 4)),
    (info("xz.txt", zipfile.ZIP_LZMA), text(400, 5)),
    (info("ok.txt"), text(400, 6)),
])
# A read-only entry before others: what it leaves in the extraction's path must not stand in their way.
read_only = info("kept.txt")
read_only.external_attr = 0o444 << 16 | 0x01
archive("read_only.zip", [(read_only, text(300, 7)), (info("after.txt"), text(200, 8))])
archive("many.zip", [(info("f%02d.txt" % i, zipfile.ZIP_STORED if i % 2 else zipfile.ZIP_DEFLATED),
                      text(i * 7, i)) for i in range(20)])

def zip64_by_hand(name, payload):
    """One stored entry whose sizes and offset live in ZIP64 extra fields, behind ZIP64 end records."""
    crc = zlib.crc32(payload)
    dos_time, dos_date = (23 << 11) | (59 << 5) | 29, ((2021 - 1980) << 9) | (6 << 5) | 30
    fname = b"zip64_entry.txt"
    local_extra = struct.pack("<HHQQ", 1, 16, len(payload), len(payload))
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 0, dos_time, dos_date, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                        len(fname), len(local_extra)) + fname + local_extra + payload
    central_extra = struct.pack("<HHQQQ", 1, 24, len(payload), len(payload), 0)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 45, 45, 0, 0, dos_time, dos_date, crc,
                          0xFFFFFFFF, 0xFFFFFFFF, len(fname), len(central_extra), 0, 0, 0, 0o644 << 16,
                          0xFFFFFFFF) + fname + central_extra
    end64_at = len(local) + len(central)
    end64 = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, 1, 1, len(central), len(local))
    locator = struct.pack("<IIQI", 0x07064B50, 0, end64_at, 1)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    path = os.path.join(out, name)
    with open(path, "wb") as f:
        f.write(local + central + end64 + locator + end)
    record(path, "any")


zip64_by_hand("zip64_records.zip", text(300, 9))

# A self-extractor's stub before the archive: every offset is off by the stub's length.
with open(os.path.join(out, "basic.zip"), "rb") as f:
    body = f.read()
with open(os.path.join(out, "prefixed.zip"), "wb") as f:
    f.write(b"MZ" + bytes(510) + body)
record(os.path.join(out, "prefixed.zip"))

# Info-ZIP, when installed: a streamed archive and a traditionally encrypted one.
if shutil.which("zip"):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "secret.txt")
        with open(src, "wb") as f:
            f.write(text(1500, 7))
        os.utime(src, (1600000000, 1600000000))
        enc = os.path.join(out, "infozip_encrypted.zip")
        subprocess.run(["zip", "-q", "-X", "-j", "-P", PASSWORD.decode(), enc, src], check=True)
        record(enc)
        piped = subprocess.run(["zip", "-q", "-", "-"], input=text(900, 8), stdout=subprocess.PIPE, check=True)
        path = os.path.join(out, "infozip_streamed.zip")
        with open(path, "wb") as f:
            f.write(piped.stdout)
        record(path)

if large:
    # Entries that span windows, a central directory and an end-record search longer than one
    # window, and a stub that moves every offset beyond the first window.
    archive("large_entries.zip", [
        (info("stored.bin", zipfile.ZIP_STORED), bytes((i * 7919) & 0xFF for i in range(70000))),
        (info("text.txt"), text(200000, 11)),
        (info("small.txt"), b"after the large ones"),
    ])
    archive("long_comment.zip", [(info("a.txt"), b"a"), (info("b.txt", zipfile.ZIP_STORED), text(3000, 12))],
            comment=text(65000, 13))
    archive("many_entries.zip", [(info("dir%02d/a_file_with_a_longer_name_%04d.txt" % (i % 37, i), zipfile.ZIP_STORED),
                                  b"%d" % i) for i in range(900)])
    with open(os.path.join(out, "prefixed_large.zip"), "wb") as f:
        f.write(b"MZ" + bytes(100000) + body)
    record(os.path.join(out, "prefixed_large.zip"))

with open(os.path.join(out, "manifest.tsv"), "w") as f:
    for m in manifest:
        f.write("%s\t%d\t%d\t%08x\t%s\n" % m)
