#!/usr/bin/env python3
"""Reads image files with OpenImageIO's own command-line tools (an outside reader for our tests):
channel names per part from `iinfo -a -v` and pixel values from `oiiotool -a --dumpdata`.

As a module:   parts(path) -> [(part name, [channel names])]
               pixels(path) -> {"R": {(x, y): value}, "forward.u": ...}, file coordinates (y down)
               channels(path) -> {"R": [[row values], ...]}, rows top-down as stored
As a command:  exr_values.py FILE CHANNEL=VALUE...   every pixel of CHANNEL equals VALUE (--tolerance)
               exr_values.py FILE --has CHANNEL...   the channels exist
               exr_values.py FILE --same OTHER       same channel names and values (a pixel outside a
                                                     file's data window counts as 0)
               exr_values.py FILE --at CHANNEL X Y VALUE   one pixel (file coordinates, y down)
               exr_values.py FILE --parts NAME...    the part names, in order
               exr_values.py FILE --part-channels INDEX A,B,...   the channel names of one part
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
        if _SUBIMAGE.match(line) or not found:
            found.append(["", []])
        if s.startswith("channel list:"):
            found[-1][1] = [c.strip() for c in s[len("channel list:"):].split(",")]
        if s.startswith("name:"):
            found[-1][0] = s[len("name:"):].strip().strip('"')
    return [tuple(p) for p in found if p[1]]


def pixels(path):
    names = parts(path)
    text = subprocess.run(["oiiotool", "-a", "--dumpdata", path], check=True, capture_output=True, text=True).stdout
    values = {}
    part = 0
    for line in text.splitlines():
        sub = _SUBIMAGE.match(line)
        if sub:
            part = int(sub.group(1))
            continue
        m = _PIXEL.match(line)
        if not m:
            continue
        xy = (int(m.group(1)), int(m.group(2)))
        for name, v in zip(names[part][1], m.group(3).split()):
            values.setdefault(name, {})[xy] = float(v)
    return values


def channels(path):
    result = {}
    for name, by_xy in pixels(path).items():
        rows = {}
        for (x, y), v in by_xy.items():
            rows.setdefault(y, {})[x] = v
        result[name] = [[rows[y][x] for x in sorted(rows[y])] for y in sorted(rows)]
    return result


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("file")
    p.add_argument("expect", nargs="*", help="CHANNEL=VALUE")
    p.add_argument("--has", nargs="*", default=[], help="channel names that must exist")
    p.add_argument("--same", help="another file that must hold the same channels and values")
    p.add_argument("--at", nargs=4, action="append", default=[], metavar=("CHANNEL", "X", "Y", "VALUE"))
    p.add_argument("--parts", nargs="*", help="expected part names in order")
    p.add_argument("--part-channels", nargs=2, action="append", default=[], metavar=("INDEX", "NAMES"))
    p.add_argument("--tolerance", type=float, default=1e-3)
    a = p.parse_args()
    found_parts = parts(a.file)
    if a.parts is not None and [n for n, _ in found_parts] != a.parts:
        sys.exit("%s: parts %s, expected %s" % (a.file, [n for n, _ in found_parts], a.parts))
    for index, names in a.part_channels:
        i = int(index)
        if i >= len(found_parts) or found_parts[i][1] != names.split(","):
            sys.exit("%s: part %d channels %s, expected %s" % (a.file, i, found_parts[i:i + 1], names))
    values = pixels(a.file)
    for name, x, y, wanted in a.at:
        v = values.get(name, {}).get((int(x), int(y)))
        if v is None or abs(v - float(wanted)) > a.tolerance:
            sys.exit("%s: %s at (%s, %s) is %s, expected %s" % (a.file, name, x, y, v, wanted))
    for name in a.has:
        if name not in values:
            sys.exit("%s: no channel %s (has %s)" % (a.file, name, ", ".join(sorted(values))))
    for item in a.expect:
        name, _, wanted = item.partition("=")
        if name not in values:
            sys.exit("%s: no channel %s (has %s)" % (a.file, name, ", ".join(sorted(values))))
        for xy, v in values[name].items():
            if abs(v - float(wanted)) > a.tolerance:
                sys.exit("%s: %s at %s is %g, expected %s" % (a.file, name, xy, v, wanted))
    if a.same:
        other = pixels(a.same)
        if sorted(values) != sorted(other):
            sys.exit("channels differ: %s has %s, %s has %s" % (a.file, sorted(values), a.same, sorted(other)))
        for name in values:
            for xy in set(values[name]) | set(other[name]):
                v, w = values[name].get(xy, 0.0), other[name].get(xy, 0.0)
                if abs(v - w) > a.tolerance:
                    sys.exit("%s at %s: %g in %s, %g in %s" % (name, xy, v, a.file, w, a.same))


if __name__ == "__main__":
    main()
