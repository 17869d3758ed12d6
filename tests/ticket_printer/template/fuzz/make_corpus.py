#!/usr/bin/env python3
"""Writes the template converter's seed corpus into corpus/ beside this script: one small file per
layout and per way a command can be refused or passed through."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def fields(n, blank_at=()):
    return "|".join((" " if i in blank_at else "") + "F%d" % i for i in range(n))


SEEDS = {
    "testprint2": b"^P|0|1|00-0000-0000-5366-8153|YOUR ESTABLISHMENT TEST|YOUR LOCATION TEST|"
    b"CITY TEST/ STATE TEST/ ZIP|||00-0000-0000-5366-8153|01/01/1991|00:02:21|TICKET # 0010|"
    b"FIFTY DOLLARS AND NO CENTS||$50.00||30 days|MACHINE# 0|000000000053668153|^\x00",
    "layout_r9": ("^P|9|1|" + fields(16) + "|^").encode(),
    "layout_r_blank": ("^P|C|1|" + fields(16, blank_at=(4, 5)) + "|^").encode(),
    "layout_s4": ("^P|4|1|" + fields(16) + "|^").encode(),
    "layout_sa": ("^P|A|1|" + fields(16) + "|^").encode(),
    "layout_sd_blank": ("^P|D|1|" + fields(16, blank_at=(4, 7, 10)) + "|^").encode(),
    "layout_e": ("^P|E|1|" + fields(23) + "|^").encode(),
    "layout_t": b"^P|6|1|anything|^",
    "passthrough": b"\x1b@plain data|^",
    "reset": b"^r|^",
    "short": b"^P|0|1|A|B|^",
    "long_field": ("^P|E|1|" + "x" * 300 + "|" + fields(22) + "|^").encode(),
}


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
