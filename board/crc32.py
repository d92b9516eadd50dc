#!/usr/bin/env python3
"""crc32.py FILE: prints FILE's check-file line ("%08x"): the watchdog's CRC, reflected, with
register 0 at the start and no final inversion, computed here independently of its code."""
import sys
import zlib

with open(sys.argv[1], "rb") as f:
    print("%08x" % (zlib.crc32(f.read(), 0xFFFFFFFF) ^ 0xFFFFFFFF))
