#!/usr/bin/env python3
"""Fails when a source file includes a header of a folder above its own.

The folders of src/wakelore form layers; a folder may include only folders
below it, so that the code reads (and builds) from the bottom up:

    core <- input <- nav <- race <- formats, nmea <- pipeline <- process <- app

formats and nmea sit side by side and do not include each other. A new folder
must be given its place in LAYERS before anything may include it.

Usage: check_includes.py SRC_DIR       check a tree (exit 1 on violations)
       check_includes.py --self-test    check that violations are caught
"""
import os
import re
import sys
import tempfile

LAYERS = {
    "core": 0,
    "input": 1,
    "nav": 2,
    "race": 3,
    "formats": 4,
    "nmea": 4,
    "pipeline": 5,
    "process": 6,
    "scrape": 6,
    "app": 7,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"(?:(wakelore)/([A-Za-z0-9_]+)|(app))/')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")


def folder_of(src_dir, path):
    rel = os.path.relpath(path, src_dir).split(os.sep)
    if rel[0] == "wakelore" and len(rel) > 2:
        return rel[1]
    return rel[0]


def violations(src_dir):
    found = []
    for root, _, files in os.walk(src_dir):
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, name)
            here = folder_of(src_dir, path)
            if here not in LAYERS:
                found.append(f"{path}: folder '{here}' has no place in the layer table")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    there = m.group(2) or m.group(3)
                    if there == here:
                        continue
                    if there not in LAYERS:
                        found.append(f"{path}:{number}: includes unknown folder '{there}': {line.strip()}")
                    elif LAYERS[there] >= LAYERS[here]:
                        found.append(f"{path}:{number}: {here} must not include {there}: {line.strip()}")
    return found


def self_test():
    cases = [
        ("wakelore/core/a.h", '#include "wakelore/input/b.h"\n', True),
        ("wakelore/nav/a.cpp", '  #  include "wakelore/pipeline/b.h"\n', True),
        ("wakelore/formats/a.cpp", '#include "wakelore/nmea/b.h"\n', True),
        ("wakelore/nmea/a.cpp", '#include "wakelore/formats/b.h"\n', True),
        ("wakelore/race/a.cpp", '#include "app/cli.h"\n', True),
        ("wakelore/newfolder/a.cpp", '#include "wakelore/core/b.h"\n', True),
        ("wakelore/pipeline/a.cpp", '#include "wakelore/core/b.h"\n#include "wakelore/nmea/c.h"\n', False),
        ("app/a.cpp", '#include "wakelore/pipeline/b.h"\n#include "app/c.h"\n', False),
        ("wakelore/input/a.cpp", '#include <vector>\n// #include "wakelore/app/x.h" in a comment\n', False),
    ]
    failed = 0
    for rel, text, expect_violation in cases:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, rel)
            os.makedirs(os.path.dirname(path))
            with open(path, "w") as f:
                f.write(text)
            got = bool(violations(tmp))
            if got != expect_violation:
                failed += 1
                print(f"self-test: {rel} with {text!r}: expected violation={expect_violation}, got {got}")
    if failed:
        return 1
    print(f"self-test: {len(cases)} cases as expected")
    return 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    found = violations(argv[1])
    for v in found:
        print(v)
    if found:
        print(f"{len(found)} include(s) point up the layers")
        return 1
    print("includes point down the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
