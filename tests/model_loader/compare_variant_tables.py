"""The plug-in's variant table (printed by variant_table_dump) and training/variants.py state the same facts:
the networks' names, getters, knob indices, classes, checked structures, default iterations, level rules and
strides. A network made on the training side with facts the plug-in does not share would load as corrupt or
run with the wrong call.

usage: compare_variant_tables.py DUMP_EXECUTABLE VARIANTS_PY
"""
import importlib.util
import json
import subprocess
import sys

FLOW_FACTS = ("class", "getter", "panel_index", "structure", "iterations", "levels", "stride")


def table(command):
    return json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


def main() -> int:
    cpp = table([sys.argv[1]])
    python = table([sys.executable, sys.argv[2]])
    spec = importlib.util.spec_from_file_location("variants", sys.argv[2])
    variants = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(variants)

    # One check per network (all its facts) and one for the pyramid level rule; each lists what differs.
    checks = {}
    for width, height, levels in cpp.pop("pyramid_levels_at"):
        theirs = variants.pyramid_levels(width, height)
        if theirs != levels:
            checks.setdefault("pyramid levels", []).append(f"at {width} x {height}: plug-in {levels}, training {theirs}")
    checks.setdefault("pyramid levels", [])
    for name in sorted(set(cpp) | set(python)):
        problems = checks.setdefault(name, [])
        if name not in cpp or name not in python:
            problems.append("only on the " + ("plug-in" if name in cpp else "training") + " side")
            continue
        for fact in ("getter",) if name == "masking" else FLOW_FACTS:
            if cpp[name].get(fact) != python[name].get(fact):
                problems.append(f"{fact}: plug-in {cpp[name].get(fact)!r}, training {python[name].get(fact)!r}")

    failed = [name for name, problems in checks.items() if problems]
    for name in failed:
        for problem in checks[name]:
            print(f"{name}: {problem}")
    print(f"{len(checks) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
