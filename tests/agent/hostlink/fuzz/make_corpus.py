#!/usr/bin/env python3
"""Writes the frame reader's seed inputs (byte 0 options, then the stream) into the folder given.

Options: bit 0 the host closes after the stream; bits 1-3 pick the TLS record size
(1, 2, 3, 5, 7, 64, 1024, all). Usage: make_corpus.py FOLDER
"""
import os
import struct
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def header(code=b"0400", tran=b"1020", scramble=b"0"):
    h = code + tran + b"127.0.0.1".ljust(15) + b"ATM0001".ljust(20) + b"0" + b"0" + scramble + b"03.02" + b"    "
    assert len(h) == 55
    return h


def frame(body=b"", code=b"0400", h=False):
    f = header(code) + body
    return (b"H" + struct.pack(">I", len(f)) if h else b"%05d" % len(f)) + f


def job_block(segment):
    data = b"journal data"
    control = segment + b"000001 " + b"0" * 11
    assert len(control) == 19
    return b"%03d" % len(data) + data + control


seeds = {
    "decimal": (0, frame()),
    "decimal_closed": (1, frame(b"Login|ATM0001")),
    "two_frames": (0, frame(b"first") + frame(b"second", b"0500")),
    "h_form": (0, frame(b"binary \x00\x01\xff", h=True)),
    "leading_blank": (0, b" 0055" + header()),
    "plus_sign": (0, b"+0055" + header()),
    "zero_length": (0, b"00000"),
    "negative": (0, b"-0001A"),
    "h_top_bit": (0, b"H\x80\x00\x00\x00"),
    "h_large_short": (1, b"H\x00\x01\x86\xa0" + header()),
    "closes_mid_body": (1, b"00100ABC"),
    "closes_in_prefix": (1, b"001"),
    "split_prefix": (0 | (0 << 1), frame(b"split")),
    "records_of_3": (2 << 1, frame(b"x" * 200) + frame()),
    "records_of_64": (5 << 1, frame(b"y" * 1000)),
    "job_data_m": (0, frame(job_block(b"M"), b"0600")),
    "job_data_e": (6 << 1, frame(job_block(b"E"), b"0600")),
    "silent": (0, b""),
    "closed_empty": (1, b""),
}
for name, (options, stream) in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([options]) + stream)
