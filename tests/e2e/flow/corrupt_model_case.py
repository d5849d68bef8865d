#!/usr/bin/env python3
"""Renders with a copy of Velloran.so beside a model library whose flow archive fails the structure check:
the node reports "Loaded model is corrupt, please re-install" on standard error and still renders the frame
with that network."""
import argparse
import glob
import os
import shutil
import subprocess
import sys


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__)
    for name in ("render", "plugin", "models", "script", "samples", "work"):
        p.add_argument("--" + name, required=True)
    a = p.parse_args()
    shutil.rmtree(a.work, ignore_errors=True)
    plugins = os.path.join(a.work, "plugins")
    os.makedirs(plugins)
    shutil.copy(a.plugin, plugins)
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
    if done.returncode != 0:
        problems.append("exit status %d, expected 0" % done.returncode)
    if "Velloran1: Loaded model is corrupt, please re-install" not in done.stderr:
        problems.append("standard error lacks the corrupt-model message")
    if not glob.glob(os.path.join(a.work, "out", "mv.0003.exr")):
        problems.append("the frame was not written")
    if problems:
        print("FAIL: " + "; ".join(problems), file=sys.stderr)
        print(done.stdout, done.stderr, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
