#!/usr/bin/env python3
"""Runs one end-to-end case of velloran-render: prepare a work folder, write the case's .nk with
its placeholders filled in, render it, and check the exit status, files and messages.

Placeholders in the script template: @WORK@ (the fresh work folder), @CASE@ (the folder of the
template), and any @KEY@ given with --define KEY=VALUE. Setup and check commands run through the
shell in the work folder with WORK_DIR, CASE_DIR, VELLORAN_RENDER and E2E_DIR in the environment
(E2E_DIR holds exr_values.py for reading outputs with oiiotool).
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def fail(message, result=None):
    print("FAIL: " + message, file=sys.stderr)
    if result is not None:
        print("--- velloran-render stdout ---\n" + result.stdout, file=sys.stderr)
        print("--- velloran-render stderr ---\n" + result.stderr, file=sys.stderr)
    sys.exit(1)


def run_shell(command, env, what):
    done = subprocess.run(command, shell=True, cwd=env["WORK_DIR"], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        fail("%s failed (%d): %s\n%s%s" % (what, done.returncode, command, done.stdout, done.stderr))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--render", required=True, help="the velloran-render executable")
    p.add_argument("--plugins", required=True, help="plug-in folder passed with --plugin-path")
    p.add_argument("--script", required=True, help="the .nk template")
    p.add_argument("--work", required=True, help="work folder (emptied first)")
    p.add_argument("--frames", help="frame ranges for -F")
    p.add_argument("--arg", action="append", default=[], help="extra velloran-render argument")
    p.add_argument("--define", action="append", default=[], help="KEY=VALUE placeholder")
    p.add_argument("--setup", action="append", default=[], help="shell command run before the render")
    p.add_argument("--expect-exit", type=int, default=0)
    p.add_argument("--expect-file", action="append", default=[], help="glob that must match")
    p.add_argument("--expect-no-file", action="append", default=[], help="glob that must match nothing")
    p.add_argument("--expect-stderr", action="append", default=[], help="text standard error must hold")
    p.add_argument("--check", action="append", default=[], help="shell command that must succeed")
    p.add_argument("--env", action="append", default=[], help="KEY=VALUE for the render's environment")
    a = p.parse_args()

    work = os.path.abspath(a.work)
    case = os.path.dirname(os.path.abspath(a.script))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    env = dict(os.environ, WORK_DIR=work, CASE_DIR=case, VELLORAN_RENDER=os.path.abspath(a.render), E2E_DIR=HERE)
    env.pop("VELLORAN_PLUGIN_PATH", None)

    for command in a.setup:
        run_shell(command, env, "setup")

    with open(a.script) as f:
        text = f.read()
    values = {"WORK": work, "CASE": case}
    for item in a.define:
        key, _, value = item.partition("=")
        values[key] = value
    for key, value in values.items():
        text = text.replace("@%s@" % key, value)
    script = os.path.join(work, os.path.basename(a.script))
    with open(script, "w") as f:
        f.write(text)

    command = [a.render, "-x", script, "--plugin-path", a.plugins] + a.arg
    # A render takes every core's worth of tensor threads and the BLAS its own pool as large: on 15 cores a
    # 160 x 96 frame took 20 s instead of 0.5 s even alone, and ctest runs many cases side by side.
    if "--threads" not in a.arg:
        command += ["--threads", "2"]
    if a.frames:
        command += ["-F", a.frames]
    render_env = dict(env)
    render_env.setdefault("OPENBLAS_NUM_THREADS", "2")
    for item in a.env:
        key, _, value = item.partition("=")
        render_env[key] = value
    result = subprocess.run(command, cwd=work, env=render_env, capture_output=True, text=True, timeout=1200)
    # Kept for the checks: what the render printed.
    for name, text in (("render.stdout", result.stdout), ("render.stderr", result.stderr)):
        with open(os.path.join(work, name), "w") as f:
            f.write(text)

    if result.returncode != a.expect_exit:
        fail("exit status %d, expected %d: %s" % (result.returncode, a.expect_exit, " ".join(command)), result)
    for text in a.expect_stderr:
        if text not in result.stderr:
            fail("standard error lacks %r" % text, result)
    for pattern in a.expect_file:
        if not glob.glob(os.path.join(work, pattern)):
            fail("no file matches %s" % pattern, result)
    for pattern in a.expect_no_file:
        found = glob.glob(os.path.join(work, pattern))
        if found:
            fail("unexpected file(s): %s" % ", ".join(found), result)
    # Whatever happened, no temporary frame may stay behind.
    leftovers = [os.path.join(d, f) for d, _, files in os.walk(work) for f in files if ".tmp-" in f]
    if leftovers:
        fail("temporary files left behind: %s" % ", ".join(leftovers), result)
    for command_text in a.check:
        run_shell(command_text, env, "check")
    print("ok: " + os.path.basename(a.script))


if __name__ == "__main__":
    main()
