#!/usr/bin/env python3
"""Writes the seeds of the whole-transaction fuzz target into transaction_corpus/.

Byte 0 is the options byte of transaction_fuzz_target.h; then one control byte per exchange
(0 the card's own answer, 1 a changed byte, 2 a replacement answer, 3 a failed exchange)."""
import os

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "transaction_corpus")
os.makedirs(out, exist_ok=True)

OWN, CHANGE, REPLACE, FAIL = 0, 1, 2, 3

def replace(answer_hex):
    data = bytes.fromhex(answer_hex)
    return bytes([REPLACE, len(data)]) + data

seeds = {
    # The card answers for itself: newer and older interface, each issuer, every terminal type.
    "newer_online": bytes([0x00]),
    "older_online": bytes([0x01]),
    "issuer_declines": bytes([0x02]),
    "issuer_unreachable": bytes([0x04]),
    "logged_older": bytes([0x09]),
    "terminal_22": bytes([0x10]),
    "terminal_23": bytes([0x20]),
    "terminal_11_format2": bytes([0x70]),
    "pse": bytes([0x80]),
    # Exchanges without a PSE: SELECT PSE, SELECT AID, final SELECT, GET PROCESSING OPTIONS,
    # READ RECORD, GENERATE AC, EXTERNAL AUTHENTICATE, the script command, GENERATE AC.
    # The first GENERATE AC answered with a TC where an ARQC was asked for.
    "first_ac_tc": bytes([0x00]) + bytes([OWN] * 5) + replace("800B400001A1A2A3A4A5A6A7A89000"),
    # The record answered with a changed length byte.
    "changed_record": bytes([0x00]) + bytes([OWN] * 4) + bytes([CHANGE, 2, 0x7F]),
    "failed_gpo": bytes([0x01]) + bytes([OWN] * 3) + bytes([FAIL]),
    # The EXTERNAL AUTHENTICATE refused, the script command answered 6A82.
    "issuer_side": bytes([0x00]) + bytes([OWN] * 6) + replace("6300") + replace("6A82"),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
print("wrote %d seeds to %s" % (len(seeds), out))
