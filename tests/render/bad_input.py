#!/usr/bin/env python3
"""Bad input for velloran-render, one table of cases per family: whatever the input, the render
host ends with a clear message and its documented exit status, in bounded time and memory, with
no crash, no hang, no temporary file left and nothing written for a failed frame.

    bad_input.py --render BIN --plugins DIR --fixtures DIR --work DIR FAMILY

Families: scripts, frames, sizes, images, plugins, output, signals.
"""
import argparse
import glob
import os
import resource
import shutil
import signal
import struct
import subprocess
import sys
import time
import zlib
from dataclasses import dataclass, field
from typing import Callable, List, Optional

TINY = 'Root { inputs 0 format "8 8 0 0 8 8 1 tiny" first_frame 1 last_frame 1 }\n'
CONSTANT = "Constant { inputs 0 color 0.5 name C }\n"


@dataclass
class Case:
    name: str
    script: str                     # the .nk text; @WORK@ is the case's folder
    exit: int                       # expected exit status
    stderr: List[str] = field(default_factory=list)    # texts standard error must hold
    files: List[str] = field(default_factory=list)     # globs that must match
    no_files: List[str] = field(default_factory=list)  # globs that must match nothing
    args: List[str] = field(default_factory=list)
    setup: Optional[Callable[[str], None]] = None      # makes inputs in the work folder
    check: Optional[Callable[[str], Optional[str]]] = None  # returns a problem or None
    seconds: float = 60                # wall-clock bound
    max_rss_mb: float = 1500           # peak memory bound of the render
    file_size_limit: Optional[int] = None  # RLIMIT_FSIZE in bytes: a disk that fills up
    signals: List[int] = field(default_factory=list)  # sent once the marker file exists
    plugin_dirs: List[str] = field(default_factory=list)  # extra --plugin-path folders ("@WORK@/...")


def exr_bytes(work, name, size, channels=3, compression="zip"):
    path = os.path.join(work, name)
    subprocess.run(["oiiotool", "--pattern", "constant:color=" + ",".join(["0.5"] * channels),
                    "%dx%d" % size, str(channels), "-d", "half", "--compression", compression, "-o", path],
                   check=True)
    with open(path, "rb") as f:
        return bytearray(f.read())


def header_end(data):
    """Offset just past the (single-part) header's terminating NUL."""
    p = 8
    while True:
        e = data.index(b"\0", p)
        name = data[p:e]
        p = e + 1
        if not name:
            return p
        p = data.index(b"\0", p) + 1
        size = struct.unpack("<i", data[p:p + 4])[0]
        p += 4 + size


def set_windows(data, w, h):
    for attribute in (b"dataWindow\0box2i\0", b"displayWindow\0box2i\0"):
        i = data.find(attribute) + len(attribute) + 4
        data[i:i + 16] = struct.pack("<iiii", 0, 0, w - 1, h - 1)


def write(work, name, data):
    with open(os.path.join(work, name), "wb") as f:
        f.write(data)


# --- inputs -------------------------------------------------------------------------------------

def claims_16k_without_pixels(work):
    """An EXR header claiming 16000 x 16000 with its offset table but no pixel data."""
    d = exr_bytes(work, "small.exr", (16, 16))
    end = header_end(d)
    set_windows(d, 16000, 16000)
    chunks = 16000 // 16
    table = b"".join(struct.pack("<Q", end + 8 * chunks + 40 * i) for i in range(chunks))
    write(work, "claims16k.exr", d[:end] + table)


def claims_64k_png(work):
    subprocess.run(["oiiotool", "--pattern", "constant:color=1,1,1", "8x8", "3", "-d", "uint8", "-o",
                    os.path.join(work, "small.png")], check=True)
    with open(os.path.join(work, "small.png"), "rb") as f:
        d = bytearray(f.read())
    i = d.find(b"IHDR")
    d[i + 4:i + 12] = struct.pack(">II", 65536, 65536)
    d[i + 17:i + 21] = struct.pack(">I", zlib.crc32(bytes(d[i:i + 17])))
    write(work, "claims64k.png", d)


def png_text_claiming_gigabytes(work):
    """A small PNG whose text chunk claims 1.7 GB: the file ends long before."""
    subprocess.run(["oiiotool", "--pattern", "constant:color=1,1,1", "8x8", "3", "-d", "uint8", "-o",
                    os.path.join(work, "small.png")], check=True)
    with open(os.path.join(work, "small.png"), "rb") as f:
        d = f.read()
    i = d.find(b"IHDR") + 4 + 13 + 4  # after IHDR's data and CRC
    write(work, "text.png", d[:i] + struct.pack(">I", 1769497935) + b"tEXtComment\0" + b"x" * 40)


def two_parts_bad_pixel_type(work):
    a = os.path.join(work, "a.exr")
    b = os.path.join(work, "b.exr")
    subprocess.run(["oiiotool", "--pattern", "constant:color=1,1,1,1", "16x8", "4", "-d", "half", "-o", a], check=True)
    subprocess.run(["oiiotool", "--pattern", "constant:color=2,2", "16x8", "2", "--chnames", "u,v", "-d", "half",
                    "-o", b], check=True)
    two = os.path.join(work, "two.exr")
    subprocess.run(["oiiotool", a, b, "--siappend", "-o", two], check=True)
    with open(two, "rb") as f:
        d = bytearray(f.read())
    tag = b"channels\0chlist\0"
    second = d.find(tag, d.find(tag) + 1)
    name_end = d.index(b"\0", second + len(tag) + 4)
    d[name_end + 1:name_end + 5] = struct.pack("<i", 7)
    write(work, "badtype.exr", d)


def cut_short_exr(work):
    d = exr_bytes(work, "whole.exr", (64, 64))
    write(work, "cut.exr", d[:len(d) // 2])


def dpx_claiming_gigabytes(work):
    """A DPX header whose user-data size claims 1.4 GB in a file of a few kilobytes."""
    path = os.path.join(work, "small.dpx")
    subprocess.run(["oiiotool", "--pattern", "noise", "8x8", "3", "-d", "uint16", "-o", path], check=True)
    with open(path, "rb") as f:
        d = bytearray(f.read())
    d[32:36] = struct.pack(">I" if d[:4] == b"SDPX" else "<I", 0x56000020)
    write(work, "userdata.dpx", d)


def fifo(work):
    os.mkfifo(os.path.join(work, "pipe.exr"))


def noise(work):
    subprocess.run(["oiiotool", "--pattern", "noise", "256x256", "4", "-o", os.path.join(work, "noise.exr")],
                   check=True)
    subprocess.run(["oiiotool", "--pattern", "noise", "256x256", "6", "--chnames", "R,G,B,A,forward.u,forward.v",
                    "-o", os.path.join(work, "layers.exr")], check=True)


def small_window_in_huge_format(work):
    subprocess.run(["oiiotool", "--pattern", "constant:color=1,1,1", "8x8", "3", "--fullsize", "60000x60000",
                    "-o", os.path.join(work, "window.exr")], check=True)


def symlinked_output(work):
    noise(work)
    write(work, "victim.txt", b"keep me\n")
    os.symlink(os.path.join(work, "victim.txt"), os.path.join(work, "out.exr"))


def victim_intact(work):
    with open(os.path.join(work, "victim.txt"), "rb") as f:
        if f.read() != b"keep me\n":
            return "the symlink's target was written"
    if os.path.islink(os.path.join(work, "out.exr")):
        return "the output is still the planted symlink"
    return None


def not_a_plugin(work):
    """A plug-in folder holding a library that is not a plug-in, and a cut-short model library."""
    folder = os.path.join(work, "plugins")
    os.makedirs(folder)
    shutil.copy(os.path.join(FIXTURES, "NotAPlugin.so"), folder)
    with open(os.path.join(PLUGINS, "VelloranModels.so"), "rb") as f:
        models = f.read()
    write(folder, "VelloranModels.so", models[:len(models) // 2])
    write(folder, "Readme.so", b"not a shared library\n")


def nothing_loaded(work):
    if os.path.exists(os.path.join(work, "loaded.marker")):
        return "a library that is not a plug-in was loaded"
    return None


def chain(n):
    return TINY + CONSTANT + "".join("Shuffle { name S%d }\n" % i for i in range(n - 2)) + \
        "Write { file @WORK@/chain.exr name W }\n"


def read_write(path, out="@WORK@/out.####.exr"):
    return TINY + "Read { inputs 0 file %s name R1 }\nWrite { file %s name W1 }\n" % (path, out)


FAMILIES = {
    "scripts": [
        Case("chain of 10000 nodes", chain(10000), 0, files=["chain.exr"], seconds=60),
        Case("chain of 100000 nodes", chain(100000), 0, files=["chain.exr"], seconds=120, max_rss_mb=2500),
        Case("chain deeper than the limit", chain(100002), 2, ["nodes deep here"], no_files=["chain.exr"],
             seconds=120, max_rss_mb=2500),
        Case("unclosed brace", TINY + "Constant { inputs 0\n", 2, ["velloran-render: error: "]),
        Case("binary garbage", "\x00\x01\xff{{}}}\x7f", 2, ["velloran-render: error: "]),
        Case("input from nothing", "Write { inputs 1 file @WORK@/x.exr }\n", 2, ["velloran-render: error: "],
             no_files=["x.exr"]),
    ],
    "frames": [
        Case("Root range ending at INT_MAX",
             'Root { inputs 0 format "8 8 0 0 8 8 1 tiny" first_frame 2147483646 last_frame 2147483647 }\n' +
             CONSTANT + "Write { file @WORK@/r.%d.exr name W }\n", 0,
             files=["r.2147483646.exr", "r.2147483647.exr"], no_files=["r.-*"]),
        Case("Root range of two billion frames",
             'Root { inputs 0 first_frame -2147483648 last_frame 2147483647 }\n' + CONSTANT +
             "Write { file @WORK@/r.%d.exr name W }\n", 2, ["more than a million frames"], no_files=["r.*"],
             seconds=20, max_rss_mb=400),
        Case("Write range ending at INT_MAX without Root", CONSTANT +
             "Write { file @WORK@/w.%d.exr use_limit true first 2147483646 last 2147483647 name W }\n", 0,
             files=["w.2147483646.exr", "w.2147483647.exr"], no_files=["w.-*", "w.1.*"], seconds=20),
        Case("Write range of two billion frames without Root", CONSTANT +
             "Write { file @WORK@/w.%d.exr use_limit true first -2147483648 last 2147483647 name W }\n", 2,
             ["more than a million frames"], no_files=["w.*"], seconds=20, max_rss_mb=400),
        Case("frame INT_MAX on the command line", TINY + CONSTANT + "Write { file @WORK@/f.%d.exr name W }\n", 0,
             files=["f.2147483647.exr"], args=["-F", "2147483647"]),
    ],
    "sizes": [
        Case("Root format 65536 x 65536", 'Root { inputs 0 format "65536 65536 0 0 65536 65536 1 big" }\n' +
             CONSTANT + "Write { file @WORK@/b.exr name W }\n", 2, ["more than 2^31 - 1 pixels"], no_files=["b.*"]),
        Case("Root format 46341 x 46341", 'Root { inputs 0 format "46341 46341 0 0 46341 46341 1 big" }\n' +
             CONSTANT + "Write { file @WORK@/b.exr name W }\n", 2, ["more than 2^31 - 1 pixels"], no_files=["b.*"]),
        Case("plane of 40000 x 40000 x 3", TINY +
             'Constant { inputs 0 format "40000 40000 0 0 40000 40000 1 big" name C }\n' +
             "Write { file @WORK@/b.exr name W }\n", 1, ["larger than the host's limit"], no_files=["b.*"],
             max_rss_mb=600),
        Case("PNG header claiming 65536 x 65536", read_write("@WORK@/claims64k.png"), 1,
             ["claims64k.png", "larger than the limit"], no_files=["out.*"], setup=claims_64k_png, max_rss_mb=400),
        Case("EXR header claiming 16000 x 16000 without pixels", read_write("@WORK@/claims16k.exr"), 1,
             ["claims16k.exr"], no_files=["out.*"], setup=claims_16k_without_pixels, max_rss_mb=600),
    ],
    "images": [
        Case("/dev/zero", read_write("/dev/zero"), 1, ["/dev/zero: not a regular file"], no_files=["out.*"],
             seconds=20),
        Case("a FIFO", read_write("@WORK@/pipe.exr"), 1, ["pipe.exr: not a regular file"], no_files=["out.*"],
             setup=fifo, seconds=20),
        Case("a folder", read_write("@WORK@"), 1, ["not a regular file"], no_files=["out.*"]),
        Case("missing file", read_write("@WORK@/missing.exr"), 1, ["missing.exr"], no_files=["out.*"]),
        Case("two-part EXR with an unknown pixel type", read_write("@WORK@/badtype.exr"), 1,
             ["badtype.exr", "unknown pixel type 7"], no_files=["out.*"], setup=two_parts_bad_pixel_type),
        Case("DPX header claiming 1.4 GB of user data", read_write("@WORK@/userdata.dpx"), 1,
             ["userdata.dpx: malformed DPX header"], no_files=["out.*"], setup=dpx_claiming_gigabytes, seconds=20,
             max_rss_mb=400),
        Case("PNG text chunk claiming 1.7 GB", read_write("@WORK@/text.png"), 1,
             ["text.png: malformed PNG: chunk 'tEXt' of 1769497935 bytes runs past the end"], no_files=["out.*"],
             setup=png_text_claiming_gigabytes, max_rss_mb=400),
        Case("EXR cut in half", read_write("@WORK@/cut.exr"), 1, ["cut.exr"], no_files=["out.*"],
             setup=cut_short_exr),
    ],
    "plugins": [
        Case("mistyped class loads nothing else", TINY + "VelloranWrap { inputs 0 }\n"
             "Write { file @WORK@/x.exr name W }\n", 2,
             ["unknown node class 'VelloranWrap'", "searched", "plugins"], no_files=["x.exr"],
             setup=not_a_plugin, check=nothing_loaded, plugin_dirs=["@WORK@/plugins"]),
        Case("class named after a library that is not a plug-in", TINY + "NotAPlugin { inputs 0 }\n"
             "Write { file @WORK@/x.exr name W }\n", 2,
             ["unknown node class 'NotAPlugin'", "not a plug-in"], no_files=["x.exr"], setup=not_a_plugin,
             check=nothing_loaded, plugin_dirs=["@WORK@/plugins"]),
        Case("class named after a cut-short model library", TINY + "VelloranModels { inputs 0 }\n"
             "Write { file @WORK@/x.exr name W }\n", 2, ["unknown node class 'VelloranModels'"], no_files=["x.exr"],
             setup=not_a_plugin, plugin_dirs=["@WORK@/plugins"]),
    ],
    "output": [
        Case("full disk, PNG", read_write("@WORK@/noise.exr", "@WORK@/out.png"), 1, ["out.png: cannot write"],
             no_files=["out.png"], setup=noise, file_size_limit=8192),
        Case("full disk, JPEG", read_write("@WORK@/noise.exr", "@WORK@/out.jpg"), 1, ["out.jpg: cannot write"],
             no_files=["out.jpg"], setup=noise, file_size_limit=8192),
        Case("full disk, TIFF", read_write("@WORK@/noise.exr", "@WORK@/out.tif"), 1, ["out.tif"],
             no_files=["out.tif"], setup=noise, file_size_limit=8192),
        Case("full disk, EXR", read_write("@WORK@/noise.exr", "@WORK@/out.exr"), 1, ["out.exr"],
             no_files=["out.exr"], setup=noise, file_size_limit=8192),
        Case("full disk, EXR of a part per layer", read_write("@WORK@/layers.exr", "@WORK@/out.exr").replace(
            "Write {", 'Write { channels all interleave "channels"'), 1, ["out.exr"], no_files=["out.exr"],
             setup=noise, file_size_limit=8192),
        Case("PNG of a small data window in a 60000 x 60000 format", read_write("@WORK@/window.exr", "@WORK@/out.png"),
             1, ["out.png: image of 60000 x 60000 pixels"], no_files=["out.png"], setup=small_window_in_huge_format,
             max_rss_mb=600),
        Case("symlink planted at the output name", read_write("@WORK@/noise.exr", "@WORK@/out.exr"), 0,
             files=["out.exr"], setup=symlinked_output, check=victim_intact),
        Case("output name is a folder", read_write("@WORK@/noise.exr", "@WORK@/taken.exr"), 1,
             ["taken.exr: cannot move the finished file into place"],
             setup=lambda w: (noise(w), os.makedirs(os.path.join(w, "taken.exr")))),
    ],
    "signals": [
        Case("SIGINT", TINY + "WaitForAbort { marker @WORK@/rendering name Wait }\n"
             "Write { file @WORK@/s.exr name W }\n", 130, ["aborted at W frame 1"], no_files=["s.*"],
             signals=[signal.SIGINT]),
        Case("SIGINT twice", TINY + "WaitForAbort { marker @WORK@/rendering name Wait }\n"
             "Write { file @WORK@/s.exr name W }\n", 130, no_files=["s.*"], signals=[signal.SIGINT, signal.SIGINT]),
        Case("SIGTERM", TINY + "WaitForAbort { marker @WORK@/rendering name Wait }\n"
             "Write { file @WORK@/s.exr name W }\n", 143, ["aborted at W frame 1"], no_files=["s.*"],
             signals=[signal.SIGTERM]),
        Case("SIGHUP", TINY + "WaitForAbort { marker @WORK@/rendering name Wait }\n"
             "Write { file @WORK@/s.exr name W }\n", 129, ["aborted at W frame 1"], no_files=["s.*"],
             signals=[signal.SIGHUP]),
    ],
}


def run_case(case, render, plugins, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    if case.setup:
        case.setup(work)
    script = os.path.join(work, "case.nk")
    with open(script, "w") as f:
        f.write(case.script.replace("@WORK@", work))
    command = [render, "-x", script]
    for folder in case.plugin_dirs + [plugins, FIXTURES]:
        command += ["--plugin-path", folder.replace("@WORK@", work)]
    command += case.args
    env = dict(os.environ, VELLORAN_HUGE_PAGES="0", LOADED_MARKER=os.path.join(work, "loaded.marker"))
    env.pop("VELLORAN_PLUGIN_PATH", None)

    def limits():
        if case.file_size_limit:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a full disk answers EFBIG, no signal
            resource.setrlimit(resource.RLIMIT_FSIZE, (case.file_size_limit, case.file_size_limit))

    start = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, preexec_fn=limits)
    if case.signals:
        marker = os.path.join(work, "rendering")
        while not os.path.exists(marker) and proc.poll() is None and time.monotonic() - start < case.seconds:
            time.sleep(0.02)
        for number in case.signals:
            proc.send_signal(number)
    try:
        out, err = proc.communicate(timeout=case.seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return "still running after %g s" % case.seconds, err.decode(errors="replace")
    rss_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    err = err.decode(errors="replace")
    problems = []
    if proc.returncode != case.exit:
        problems.append("exit %d, expected %d" % (proc.returncode, case.exit))
    problems += ["standard error lacks %r" % t for t in case.stderr if t not in err]
    problems += ["no file matches %s" % g for g in case.files if not glob.glob(os.path.join(work, g))]
    problems += ["%s was written" % g for g in case.no_files if glob.glob(os.path.join(work, g))]
    left = glob.glob(os.path.join(work, "**", "*.tmp-*"), recursive=True)
    if left:
        problems.append("temporary files left: %s" % left)
    if rss_mb > case.max_rss_mb:
        problems.append("peak memory %.0f MB over %g MB" % (rss_mb, case.max_rss_mb))
    if case.check:
        problem = case.check(work)
        if problem:
            problems.append(problem)
    return "; ".join(problems), err


def main():
    global FIXTURES, PLUGINS
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--render", required=True)
    p.add_argument("--plugins", required=True, help="the build's plug-in folder")
    p.add_argument("--fixtures", required=True, help="folder of the test plug-ins")
    p.add_argument("--work", required=True)
    p.add_argument("--time-scale", type=float, default=1.0, help="stretches every time bound (sanitizer builds)")
    p.add_argument("family", choices=sorted(FAMILIES))
    a = p.parse_args()
    FIXTURES, PLUGINS = a.fixtures, a.plugins
    for case in FAMILIES[a.family]:
        case.seconds *= a.time_scale
    failed = 0
    for i, case in enumerate(FAMILIES[a.family]):
        # Each case in its own process so that its peak memory is its own.
        work = os.path.join(os.path.abspath(a.work), a.family, "case%02d" % i)
        pid = os.fork()
        if pid == 0:
            problem, err = run_case(case, a.render, a.plugins, work)
            if problem:
                print("FAIL %s: %s\n--- stderr ---\n%s" % (case.name, problem, err[-3000:]))
            else:
                print("ok   %s" % case.name)
            sys.stdout.flush()
            os._exit(1 if problem else 0)
        _, status = os.waitpid(pid, 0)
        failed += status != 0
    print("%d of %d cases failed" % (failed, len(FAMILIES[a.family])))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
