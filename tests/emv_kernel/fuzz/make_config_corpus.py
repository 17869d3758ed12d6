#!/usr/bin/env python3
"""Writes the configuration loader's seed inputs (byte 0 options, then the blob) into a folder.

Option bit 0 asks the target to set the length word and CRC right; the seeds carry them right
already, so that they stay valid blobs when the bit is flipped. Usage: make_config_corpus.py FOLDER
"""
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc


def tlv(tag, value):
    t = bytes.fromhex(tag)
    n = len(value)
    if n < 0x80:
        length = bytes([n])
    elif n < 0x100:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82, n >> 8, n & 0xFF])
    return t + length + value


def blob(body):
    head = (len(body) + 2).to_bytes(2, "big") + body
    return head + crc16(head).to_bytes(2, "big")


terminal = tlv("BFFFFF02", tlv("9F35", b"\x22") + tlv("9F33", bytes.fromhex("604000")) + tlv("DFFFFF05", b"branch 7"))
customer = tlv("BFFFFF01", tlv("9F1A", bytes.fromhex("0826")) + tlv("9F1A", bytes.fromhex("0978")))
app1 = tlv("BFFFFF05", tlv("9F06", bytes.fromhex("A0000000031010")) + tlv("DFFFFF29", b"\x01") +
           tlv("9F09", bytes.fromhex("0096")))
app2 = tlv("BFFFFF05", tlv("9F06", bytes.fromhex("A00000000410101122334455667788990011")) + tlv("DFFFFF29", b""))
apps = tlv("BFFFFF03", tlv("BFFFFF04", tlv("9F09", bytes.fromhex("008C"))) + app1 + app2)

seeds = {
    "terminal": (0, blob(terminal)),
    "full": (0, blob(customer + terminal + tlv("9F7F", b"\x01") + apps)),
    "applications": (2, blob(apps)),
    "empty_elements": (0, blob(tlv("BFFFFF02", tlv("9F35", b"") + tlv("9F33", b"")))),
    "long_name": (0, blob(tlv("BFFFFF01", tlv("DFFFFF05", b"N" * 40)))),
    "long_value": (0, blob(tlv("BFFFFF02", tlv("DFFFFF30", bytes(range(256)) * 2)))),
    "nested_app": (0, blob(tlv("BFFFFF03", tlv("BFFFFF05", tlv("BFFFFF06", tlv("9F06", b"\xa0\x00")))))),
    "bad_crc": (0, blob(terminal)[:-1] + b"\x00"),
    "bad_length": (0, b"\x00\x10" + blob(terminal)[2:]),
    "unparsable": (1, blob(b"\xbf\xff\xff\x02\x81")),
    "fix_me": (1, b"\x00\x00" + terminal + b"\x00\x00"),
    "tiny": (0, b"\x00\x02"),
}
for name, (options, data) in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([options]) + data)
