#!/usr/bin/env python3
"""Renders frame 3 of motion.nk (64 x 48, variant A) with a copy of Velloran.so beside a given model library,
or beside none without --models, and checks the outcome: exit status, texts on standard error and output,
whether the frame was written."""
import argparse
import glob
import os
import shutil
import subprocess
import sys


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__)
    for name in ("render", "plugin", "script", "samples", "work"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--models", help="the model library to put beside the plug-in (none when left out)")
    p.add_argument("--expect-exit", type=int, default=0)
    p.add_argument("--expect-stderr", action="append", default=[])
    p.add_argument("--expect-stdout", action="append", default=[])
    p.add_argument("--no-output", action="store_true", help="the frame must not be written")
    a = p.parse_args()
    shutil.rmtree(a.work, ignore_errors=True)
    plugins = os.path.join(a.work, "plugins")
    os.makedirs(plugins)
    shutil.copy(a.plugin, plugins)
    if a.models:
        shutil.copy(a.models, plugins)
    subprocess.run([sys.executable, os.path.join(a.samples, "make_sample.py"), "sequence",
                    os.path.join(a.work, "plate"), "--frames", "6", "--size", "64", "48"], check=True)
    values = {"WORK": a.work, "W": "64", "H": "48", "FORWARD": "true", "BACKWARD": "true", "MAX_SIZE": "1500",
              "OVERLAP": "500", "PADDING": "100", "SCALE": "1"}
    with open(a.script) as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace("@%s@" % key, value)
    script = os.path.join(a.work, "motion.nk")
    with open(script, "w") as f:
        f.write(text)
    env = dict(os.environ)
    env.pop("VELLORAN_PLUGIN_PATH", None)
    done = subprocess.run([a.render, "-x", script, "--plugin-path", plugins, "-F", "3"], env=env,
                          capture_output=True, text=True)
    problems = []
    if done.returncode != a.expect_exit:
        problems.append("exit status %d, expected %d" % (done.returncode, a.expect_exit))
    problems += ["standard error lacks %r" % t for t in a.expect_stderr if t not in done.stderr]
    problems += ["standard output lacks %r" % t for t in a.expect_stdout if t not in done.stdout]
    written = glob.glob(os.path.join(a.work, "out", "*"))
    if a.no_output and written:
        problems.append("an output file was written")
    if not a.no_output and not glob.glob(os.path.join(a.work, "out", "mv.0003.exr")):
        problems.append("the frame was not written")
    if problems:
        print("FAIL: " + "; ".join(problems), file=sys.stderr)
        print(done.stdout, done.stderr, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
