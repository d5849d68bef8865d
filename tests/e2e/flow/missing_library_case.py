#!/usr/bin/env python3
"""Renders with a copy of Velloran.so in a folder without VelloranModels.so: the open reports the missing
library on standard error, the render fails with the patch error and writes no frame."""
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
    a = p.parse_args()
    shutil.rmtree(a.work, ignore_errors=True)
    plugins = os.path.join(a.work, "plugins")
    os.makedirs(plugins)
    shutil.copy(a.plugin, plugins)
    subprocess.run([sys.executable, os.path.join(a.samples, "make_sample.py"), "sequence",
                    os.path.join(a.work, "plate"), "--frames", "6", "--size", "160", "96"], check=True)
    values = {"WORK": a.work, "W": "160", "H": "96", "FORWARD": "true", "BACKWARD": "true", "MAX_SIZE": "1500", "OVERLAP": "500",
              "PADDING": "100", "SCALE": "1"}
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
    if done.returncode != 1:
        problems.append("exit status %d, expected 1" % done.returncode)
    for text in ("[Velloran] Failed to load VelloranModels", "Velloran1 frame 3: Error during image patch processing"):
        if text not in done.stderr:
            problems.append("standard error lacks %r" % text)
    if glob.glob(os.path.join(a.work, "out", "*")):
        problems.append("an output file was written")
    if problems:
        print("FAIL: " + "; ".join(problems), file=sys.stderr)
        print(done.stdout, done.stderr, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
