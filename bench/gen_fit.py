#!/usr/bin/env python3
"""Writes a FIT activity of N record messages at 1 Hz (position, altitude,
speed, distance, heart rate), with a valid header and file CRC.
Usage: bench/gen_fit.py OUT.fit [records]"""
import struct
import sys

FIT_EPOCH = 631065600
SEMI = 2**31 / 180.0


def crc_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
        table.append(c)
    return table


def crc16(data, table=crc_table()):
    crc = 0
    for b in data:
        crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]
    return crc


def body(records):
    out = bytearray()
    # file_id: type activity (4), manufacturer 255, time_created
    out += bytes([0x40, 0, 0]) + struct.pack("<HB", 0, 3) + bytes([0, 1, 0x00, 1, 2, 0x84, 4, 4, 0x86])
    start = 1718366400 - FIT_EPOCH  # 2024-06-14T12:00:00Z
    out += bytes([0x00, 4]) + struct.pack("<HI", 255, start)
    fields = [(253, 4, 0x86), (0, 4, 0x85), (1, 4, 0x85), (2, 2, 0x84), (6, 2, 0x84), (5, 4, 0x86), (3, 1, 0x02)]
    out += bytes([0x41, 0, 0]) + struct.pack("<HB", 20, len(fields))
    for f in fields:
        out += bytes(f)
    rec = struct.Struct("<BIiiHHIB")
    lat, lon = 50.76, -1.30
    for i in range(records):
        lat_i = int((lat - i * 2.5e-5) * SEMI)
        lon_i = int((lon + i * 1.0e-5) * SEMI)
        alt = int((2.0 + (i % 10) * 0.2 + 500) * 5)
        speed = 3000 + (i * 37) % 2000
        out += rec.pack(0x01, start + i, lat_i, lon_i, alt, speed, i * 300, 60 + i % 100)
    return bytes(out)


def main():
    path = sys.argv[1]
    records = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    data = body(records)
    header = struct.pack("<BBHI4s", 14, 0x20, 2132, len(data), b".FIT")
    header += struct.pack("<H", crc16(header))
    whole = header + data
    with open(path, "wb") as f:
        f.write(whole + struct.pack("<H", crc16(whole)))


if __name__ == "__main__":
    main()
