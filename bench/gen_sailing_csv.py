#!/usr/bin/env python3
"""Writes a generated 50 Hz sailing log as CSV on standard output: time,
position, speeds, headings, wind and heel, one row per sample (under 6 hours
at 1,000,000 rows, so it stays one segment).
Usage: gen_sailing_csv.py ROWS"""
import math
import sys

n = int(sys.argv[1])
out = sys.stdout
out.write("Utc,Lat,Lon,SOG,COG,BoatSpeed,Heading,AWA,AWS,TWA,TWS,Heel\n")
t0 = 1718352000  # 2024-06-14 08:00:00 UTC
for i in range(n):
    s = t0 + i * 0.02
    a = i / 5000.0
    out.write("%.2f,%.6f,%.6f,%.2f,%.1f,%.2f,%.1f,%.1f,%.2f,%.1f,%.2f,%.1f\n" % (
        s, 50.7 + 0.01 * math.sin(a), -1.3 + 0.01 * math.cos(a), 6 + math.sin(a), (215 + 10 * a) % 360,
        5.8 + math.sin(a), (210 + 10 * a) % 360, 35 + 5 * math.sin(a), 14 + math.cos(a), 42 + 3 * math.sin(a),
        12 + math.cos(a), 15 * math.sin(a)))
