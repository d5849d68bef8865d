"""Write the four TorchScript archives into model_library/archives/ and verify each one.

usage: /usr/bin/python3 training/export.py [NAME ...] [--untrained] [--latest] [--checkpoint NAME=PATH]
                                         [--checker PATH]

For every network: weights from training/runs/NAME/best.pt (latest.pt with --latest, or the file given with
--checkpoint, such as an average.py result) when present (else the existing archive, else a fresh seeded
initialisation, or always fresh with --untrained), scripted and saved to a temporary file,
then checked: loads in libtorch from memory through the plug-in loader's own reader (the check_archive
target of the CMake build, built from tools/check_archive.cpp), passes the loader's structure check, stays
within 25 MB, and gives the same output as the Python model. Only then is the archive replaced (atomic
rename), so a failed export never leaves a broken archive behind.
"""
import argparse
import json
import os
import subprocess
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import registry  # noqa: E402

CHECKER_ENV = "VELLORAN_CHECK_ARCHIVE"


def checker(given: str = "") -> str:
    """The check_archive program of a CMake build (target check_archive): --checker, else $VELLORAN_CHECK_ARCHIVE,
    else bin/check_archive of the repository's build folder."""
    path = given or os.environ.get(CHECKER_ENV) or os.path.join(registry.REPO, "build", "bin", "check_archive")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"no archive checker at {path}: build it with `cmake --build build --target "
                           f"check_archive`, or name it with --checker or ${CHECKER_ENV}")
    return path


def sample_inputs(name: str):
    """Images to compare the archive with the Python model on, and the iterations to run (few, to stay quick)."""
    g = torch.Generator().manual_seed(1)
    if name == "A":
        return (torch.rand(1, 3, 64, 96, generator=g), torch.rand(1, 3, 64, 96, generator=g)), 4
    if name == "AA":
        # Large enough for its quarter- and half-size passes to run (it skips passes below 64 px).
        return (torch.rand(1, 3, 256, 320, generator=g), torch.rand(1, 3, 256, 320, generator=g)), None
    if name == "AAA":
        return (torch.rand(1, 3, 64, 96, generator=g), torch.rand(1, 3, 64, 96, generator=g)), 2
    mask = torch.zeros(1, 1, 64, 96)
    mask[..., 20:40, 30:60] = 1.0
    return (torch.randn(1, 2, 64, 96, generator=g) * 5.0, mask), None


def run_network(name: str, module, inputs, iterations):
    """The flow networks through their call adapter (as the node calls them); the matte network's first output."""
    if name in registry.CALLS:
        return registry.call(name, module, *inputs, levels=3, iterations=iterations)
    out = module(*inputs)
    return out[0] if isinstance(out, tuple) else out


def export(name: str, untrained: bool, latest: bool = False, checkpoint: str = "", check_archive: str = "") -> None:
    model = registry.build(name)
    if checkpoint and not os.path.exists(checkpoint):
        raise RuntimeError(f"{name}: no checkpoint {checkpoint}")
    checkpoint = checkpoint or os.path.join(registry.run_dir(name), "latest.pt" if latest else "best.pt")
    source = "fresh initialisation"
    meta = {"steps": 0, "cpu_seconds": 0.0}
    if not untrained:
        if os.path.exists(checkpoint):
            ck = torch.load(checkpoint, map_location="cpu")
            model.load_state_dict(ck["model"])
            meta = {"steps": ck["step"], "cpu_seconds": ck["cpu_seconds"], "val": ck.get("val")}
            if "averaged_steps" in ck:
                meta["averaged_steps"] = ck["averaged_steps"]
            source = checkpoint
        elif os.path.exists(registry.archive_path(name)):
            registry.load_weights(model, registry.archive_path(name))
            meta = registry.archive_meta(name) or meta
            source = registry.archive_path(name)
    model.eval()
    scripted = torch.jit.script(model)
    final = registry.archive_path(name)
    os.makedirs(os.path.dirname(final), exist_ok=True)
    tmp = final + ".tmp"
    torch.jit.save(scripted, tmp, _extra_files={registry.META_FILE: json.dumps(meta)})
    try:
        size = os.path.getsize(tmp)
        if size > registry.MAX_ARCHIVE_BYTES:
            raise RuntimeError(f"{name}: archive of {size} bytes exceeds 25 MB")
        # The checker holds a flow variant to the plug-in's own table of expected structures.
        cmd = [check_archive or checker(), tmp] + ([name] if registry.NETWORKS[name][2] else [])
        res = subprocess.run(cmd, capture_output=True, text=True)
        if res.returncode != 0:
            raise RuntimeError(f"{name}: libtorch check failed:\n{res.stdout}{res.stderr}")
        inputs, iterations = sample_inputs(name)
        with torch.no_grad():
            ref = run_network(name, model, inputs, iterations)
            got = run_network(name, torch.jit.load(tmp), inputs, iterations)
        if not torch.allclose(ref, got, atol=1e-4, rtol=1e-4):
            raise RuntimeError(f"{name}: the archive's output differs from the Python model")
        os.replace(tmp, final)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)
    print(f"{name}: {final} ({size / 1e6:.1f} MB) from {source}, {meta['steps']} steps, "
          f"{meta['cpu_seconds'] / 3600:.2f} CPU h; {res.stdout.strip().splitlines()[-1]}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("names", nargs="*", default=list(registry.NETWORKS))
    parser.add_argument("--untrained", action="store_true", help="export freshly initialised weights")
    parser.add_argument("--latest", action="store_true",
                        help="export the run's last checkpoint instead of its best validation checkpoint (the "
                             "validation pairs stop at 48 px; a run trained further on larger motions can be "
                             "better than its best validation score says)")
    parser.add_argument("--checkpoint", action="append", default=[], metavar="NAME=PATH",
                        help="export NAME from this checkpoint file")
    parser.add_argument("--checker", default="", metavar="PATH",
                        help="the check_archive program of a CMake build (default: $" + CHECKER_ENV +
                             ", else build/bin/check_archive)")
    args = parser.parse_args()
    check_archive = checker(args.checker)
    checkpoints = dict(c.split("=", 1) for c in args.checkpoint)
    torch.set_num_threads(2)
    for name in args.names:
        export(name, args.untrained, args.latest, checkpoints.get(name, ""), check_archive)
    return 0


if __name__ == "__main__":
    sys.exit(main())
