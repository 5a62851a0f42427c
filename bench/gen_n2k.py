#!/usr/bin/env python3
"""Writes a voyage-recorder (.DAT) or canboat raw log of about SIZE megabytes:
a boat sailing at 10 messages per second per sensor (position, wind, speed,
heading) with a system time every second; the recorder's clock wraps at 60 s.
Usage: gen_n2k.py ydvr|raw PATH MEGABYTES"""
import math
import struct
import sys

kind, path, megabytes = sys.argv[1], sys.argv[2], float(sys.argv[3])
limit = int(megabytes * 1_000_000)
START = 1641636000  # 2022-01-08T10:00:00Z

def messages(tenth):
    """(pgn, source, payload) of one tenth of a second."""
    t = tenth / 10.0
    out = []
    if tenth % 10 == 0:
        secs = START + int(t)
        out.append((126992, 5, bytes([0, 0xF0]) + struct.pack('<HI', secs // 86400, (secs % 86400) * 10000)))
    lat = int((45.5 + t * 1e-5) * 1e7)
    lon = int((13.5 + t * 1e-5) * 1e7)
    out.append((129025, 5, struct.pack('<ii', lat, lon)))
    angle = int((0.7 + 0.1 * math.sin(t / 30)) * 10000)
    out.append((130306, 10, struct.pack('<BHHBBB', 0, 600 + tenth % 50, angle, 0xFA, 0xFF, 0xFF)))
    out.append((128259, 35, struct.pack('<BHHBBB', 0, 300 + tenth % 20, 0xFFFF, 0, 0xFF, 0xFF)))
    out.append((127250, 20, struct.pack('<BHhhB', 0, 15000 + tenth % 100, 0x7FFF, 0x7FFF, 0xFD)))
    return out

def can_id(pgn, source, priority=3):
    return (priority << 26) | (pgn << 8) | source

written = 0
with open(path, 'wb') as f:
    if kind == 'ydvr':
        f.write(struct.pack('<HI', 0, 0xFFFFFFFF) + b'YDVR v04')
    tenth = 0
    while written < limit:
        chunk = []
        for pgn, source, payload in messages(tenth):
            if kind == 'ydvr':
                ms = (tenth * 100 + len(chunk)) % 60000
                chunk.append(struct.pack('<HI', ms, can_id(pgn, source)) + payload)
            else:
                secs = START + tenth // 10
                stamp = '%s.%03dZ' % (__import__('time').strftime('%Y-%m-%dT%H:%M:%S', __import__('time').gmtime(secs)),
                                      (tenth % 10) * 100 + len(chunk))
                chunk.append(('%s,3,%d,%d,255,%d,%s\n' % (stamp, pgn, source, len(payload),
                                                           ','.join('%02x' % b for b in payload))).encode())
        data = b''.join(chunk)
        f.write(data)
        written += len(data)
        tenth += 1
