#!/usr/bin/env python3
"""Writes a Vakaros log of ROWS measurement rows at 10 Hz: position and
attitude rows, with a wind and a boat-speed row of the same time after every
fourth one, and a start sequence (pings, a 300 s countdown, the gun) near the
beginning. Prints the number of distinct time stamps.
Usage: gen_vakaros.py OUT ROWS"""
import math
import struct
import sys


def main():
    path, rows = sys.argv[1], int(sys.argv[2])
    t0 = 1_718_000_000_000  # ms since 1970, 2024-06-10 06:13:20 UTC
    out = bytearray(b"\xff\x05" + bytes(6))
    out += b"\x05" + struct.pack("<QBff", t0 + 1000, 0, 50.76, -1.30)
    out += b"\x05" + struct.pack("<QBff", t0 + 2000, 1, 50.761, -1.298)
    out += b"\x04" + struct.pack("<QBi", t0 + 3000, 1, 300)
    out += b"\x04" + struct.pack("<QBi", t0 + 303000, 3, 0)
    lat, lon = 50.75, -1.30
    i = written = 0
    while written < rows:
        t = t0 + i * 100
        heading = (i * 0.01) % 360.0
        half = math.radians(heading) / 2
        lat += 1e-6
        lon += 1.3e-6
        out += b"\x02" + struct.pack("<Qiifffffff", t, round(lat * 1e7), round(lon * 1e7), 3.0,
                                     math.radians(heading), 1.5, math.cos(half), 0.0, 0.0, math.sin(half))
        written += 1
        if i % 4 == 0 and written + 2 <= rows:
            out += b"\x0a" + struct.pack("<Qff", t, 40.0, 6.0)
            out += b"\x0b" + struct.pack("<Qff", t, 2.9, 0.1)
            written += 2
        i += 1
    with open(path, "wb") as f:
        f.write(out)
    print(i)


if __name__ == "__main__":
    main()
