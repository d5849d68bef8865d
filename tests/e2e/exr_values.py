#!/usr/bin/env python3
"""Reads image files with OpenImageIO's own command-line tools (an outside reader for our tests):
channel names per part from `iinfo -a -v` and pixel values from `oiiotool -a --dumpdata`.

As a module:   channels(path) -> {"R": [[...], ...], "forward.u": ...} with rows top-down as stored,
               plus parts(path) -> [(part name, [channel names])].
As a command:  exr_values.py FILE CHANNEL=VALUE... checks that every pixel of CHANNEL equals VALUE
               within --tolerance; exr_values.py FILE --has CHANNEL... checks channel names.
"""
import argparse
import re
import subprocess
import sys

_PIXEL = re.compile(r"^\s*Pixel \((-?\d+), (-?\d+)\):\s*(.*)$")
_SUBIMAGE = re.compile(r"^\s*subimage\s+(\d+):")


def parts(path):
    text = subprocess.run(["iinfo", "-a", "-v", path], check=True, capture_output=True, text=True).stdout
    found = []
    for line in text.splitlines():
        s = line.strip()
        if _SUBIMAGE.match(line) or (not found and s.startswith(path)):
            found.append(["", []])
        if s.startswith("channel list:") and found:
            found[-1][1] = [c.strip() for c in s[len("channel list:"):].split(",")]
        if s.startswith("name:") and found:
            found[-1][0] = s[len("name:"):].strip().strip('"')
    # A single-part file prints its header once; a multi-part one per subimage after the header.
    if len(found) > 1 and not found[0][1]:
        found = found[1:]
    return [tuple(p) for p in found if p[1]]


def channels(path):
    names = parts(path)
    text = subprocess.run(["oiiotool", "-a", "--dumpdata", path], check=True, capture_output=True, text=True).stdout
    values = {}
    part = 0
    rows = {}
    for line in text.splitlines():
        sub = _SUBIMAGE.match(line)
        if sub:
            part = int(sub.group(1))
            continue
        m = _PIXEL.match(line)
        if not m:
            continue
        x, y = int(m.group(1)), int(m.group(2))
        numbers = [float(v) for v in m.group(3).split()]
        for name, v in zip(names[part][1], numbers):
            rows.setdefault(name, {}).setdefault(y, {})[x] = v
    for name, by_row in rows.items():
        values[name] = [[by_row[y][x] for x in sorted(by_row[y])] for y in sorted(by_row)]
    return values


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("file")
    p.add_argument("expect", nargs="*", help="CHANNEL=VALUE")
    p.add_argument("--has", nargs="*", default=[], help="channel names that must exist")
    p.add_argument("--tolerance", type=float, default=1e-3)
    a = p.parse_args()
    values = channels(a.file)
    for name in a.has:
        if name not in values:
            sys.exit("%s: no channel %s (has %s)" % (a.file, name, ", ".join(sorted(values))))
    for item in a.expect:
        name, _, wanted = item.partition("=")
        if name not in values:
            sys.exit("%s: no channel %s (has %s)" % (a.file, name, ", ".join(sorted(values))))
        for row in values[name]:
            for v in row:
                if abs(v - float(wanted)) > a.tolerance:
                    sys.exit("%s: %s has %g, expected %s" % (a.file, name, v, wanted))


if __name__ == "__main__":
    main()
