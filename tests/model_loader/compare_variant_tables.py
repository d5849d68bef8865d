"""The plug-in's variant table (printed by variant_table_dump) and training/variants.py state the same facts:
the networks' names, getters, knob indices, classes, checked structures, default iterations, level rules and
strides. A network made on the training side with facts the plug-in does not share would load as corrupt or
run with the wrong call.

usage: compare_variant_tables.py DUMP_EXECUTABLE VARIANTS_PY
"""
import json
import subprocess
import sys

FLOW_FACTS = ("class", "getter", "panel_index", "structure", "iterations", "levels", "stride")


def table(command):
    return json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


def main() -> int:
    cpp = table([sys.argv[1]])
    python = table([sys.executable, sys.argv[2]])
    failures = []
    if set(cpp) != set(python):
        failures.append(f"networks differ: plug-in {sorted(cpp)}, training {sorted(python)}")
    failed_networks = set()
    for name in sorted(set(cpp) & set(python)):
        facts = ("getter",) if name == "masking" else FLOW_FACTS
        for fact in facts:
            if cpp[name].get(fact) != python[name].get(fact):
                failed_networks.add(name)
                failures.append(f"{name}.{fact}: plug-in {cpp[name].get(fact)!r}, training {python[name].get(fact)!r}")
    for line in failures:
        print(line)
    compared = set(cpp) & set(python)
    failed = len(failed_networks) + len(set(cpp) ^ set(python))
    print(f"{len(compared) - len(failed_networks)} passed, {failed} failed")
    return 1 if failures else 0

if __name__ == "__main__":
    sys.exit(main())
