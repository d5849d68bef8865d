"""Train one network on procedural pairs, resumably, in the background.

usage: nice -n 5 /usr/bin/python3 training/train.py NAME [--steps N] [--batch B] [--fresh]

NAME is A (RAFT), AA (FlowFormer), AAA (DPFlow) or masking. State lives in training/runs/NAME/:
latest.pt (weights, optimiser, step, CPU seconds, random state; written every few minutes), best.pt (best
validation score so far, what export.py ships), log.csv (one line per logged step). A run resumes from
latest.pt; without it, it starts from the committed archive's weights when that archive was trained
(so a fresh machine continues where the shipped networks left off) unless --fresh is given. A run that starts
a fresh optimiser on trained weights warms its learning rate up again.

Curriculum: small crops and motions first, larger ones later (see STAGES). Loss: the sequence loss of the
published recipes (L1 of every intermediate prediction, weighted gamma^(n - i)); the matte network learns
the residual of the Laplace fill inside the mask.
"""
import argparse
import math
import os
import signal
import sys
import time

import cv2
import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data  # noqa: E402
import matte_data  # noqa: E402
import ranks  # noqa: E402
import registry  # noqa: E402

# (first step, crop height, crop width, largest displacement in pixels)
# Displacements widen faster than crops: the correlation pyramid reaches far at any crop size, and a CPU
# budget of a few hours must already cover the motions the held-out set and real shots contain.
STAGES = [(0, 128, 192, 16.0), (1000, 160, 224, 48.0), (2500, 192, 256, 96.0), (6000, 256, 320, 128.0),
          (12000, 320, 448, 128.0)]
CHECKPOINT_SECONDS = int(os.environ.get("VELLORAN_CHECKPOINT_SECONDS", "300"))
GAMMA = 0.8


def stage_for(step: int):
    cur = STAGES[0]
    for s in STAGES:
        if step >= s[0]:
            cur = s
    return cur


def forward_flow(name: str, model, img1, img2, rng: np.random.Generator, training: bool):
    levels = 3
    h, w = img1.shape[2], img1.shape[3]
    if name == "AAA" and training and rng.random() < 0.3 and h % 64 == 0 and w % 64 == 0:
        levels = 4  # the node runs 4 levels from a 2200 px diagonal (HD) on
    return registry.predictions(name, model, img1, img2, levels, training)


def sequence_loss(preds, flow, valid):
    n = len(preds)
    loss = flow.new_zeros(())
    for i, p in enumerate(preds):
        loss = loss + GAMMA ** (n - 1 - i) * (p - flow).abs().mean()
    epe = (preds[-1] - flow).norm(dim=1, keepdim=True)
    return loss, float(epe.mean()), float((epe * valid).sum() / valid.sum().clamp(min=1))


WARMUP = 200


def lr_at(step: int, base: float, total: int, warm_from: int = 0, decay_from: int = 0) -> float:
    """Cosine decay from decay_from to total steps, down to a fifth of base, after a linear warm-up from
    warm_from (the start, or the step where a fresh optimiser took over trained weights: Adam's first steps
    are full-size). A restart on trained weights passes decay_from so its whole decay fits the steps it has."""
    warm = min(1.0, (step - warm_from + 1) / WARMUP)
    frac = min(1.0, max(0.0, (step - decay_from) / max(1, total - decay_from)))
    return warm * base * (0.2 + 0.8 * 0.5 * (1 + math.cos(math.pi * frac)))


def param_groups(model, scales):
    """Parameters split by name prefix: [(params, lr factor)], the first group holding the rest at 1."""
    groups = [([], 1.0)] + [([], factor) for _, factor in scales]
    for n, p in model.named_parameters():
        i = next((k + 1 for k, (prefix, _) in enumerate(scales) if n.startswith(prefix)), 0)
        groups[i][0].append(p)
    for (prefix, _), (params, _) in zip(scales, groups[1:]):
        if not params:
            raise SystemExit(f"--lr-scale: no parameter starts with {prefix!r}")
    return groups


def parse_scale(text: str):
    prefix, _, factor = text.partition("=")
    try:
        return prefix, float(factor)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected PREFIX=FACTOR, got {text!r}")


class Validator:
    """A fixed set of pairs from the training photographs (seed 999), scored by end-point error."""

    def __init__(self, name: str, textures, n: int = 8):
        self.name = name
        if name == "masking":
            # Matte samples are cheap and vary widely (a plain fill is near exact on some, off by tens of
            # pixels on others): four times as many as for the flow networks.
            gen = matte_data.MatteGenerator(999)
            self.items = [gen.batch(2, 128, 160) for _ in range(2 * n)]
        else:
            gen = data.PairGenerator(textures, 999, node_input=True)
            self.items = [data.batch(gen, 2, 256, 320, 48.0) for _ in range(n // 2)]

    def score(self, model) -> float:
        model.eval()
        errs = []
        rng = np.random.default_rng(0)
        with torch.no_grad():
            for item in self.items:
                if self.name == "masking":
                    errs.append(matte_data.masked_epe(model, *item))
                else:
                    img1, img2, flow, valid = item
                    pred = forward_flow(self.name, model, img1, img2, rng, False)[-1]
                    errs.append(float((pred - flow).norm(dim=1).mean()))
        model.train()
        return float(np.mean(errs))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("name", choices=list(registry.NETWORKS))
    parser.add_argument("--steps", type=int, default=40000)
    parser.add_argument("--batch", type=int, default=4)
    parser.add_argument("--lr", type=float, default=3e-4)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--fresh", action="store_true", help="do not start from the committed archive")
    parser.add_argument("--threads", type=int, default=2, help="CPU threads for this run")
    parser.add_argument("--curriculum-offset", type=int, default=None,
                        help="take crops and motions from this many steps further along the curriculum (kept "
                             "in the checkpoint; a network that already matches well can move on sooner)")
    parser.add_argument("--low-contrast", type=float, default=0.0,
                        help="share of flow pairs with their contrast cut to a tenth to a third")
    parser.add_argument("--still-share", type=float, default=0.1,
                        help="share of flow pairs that are still shots (zero motion; most read identically)")
    parser.add_argument("--subpixel-share", type=float, default=0.15,
                        help="share of flow pairs whose motions stay under 2 px")
    parser.add_argument("--small-share", type=float, default=0.5,
                        help="share of flow pairs that keep the first stage's small motions (the rest reach the "
                             "stage's largest)")
    parser.add_argument("--decay-from", type=int, default=None,
                        help="start the cosine decay of the learning rate at this step instead of 0 (a restart "
                             "on trained weights; kept in the checkpoint)")
    parser.add_argument("--run", default=None,
                        help="run folder under runs/ (default: NAME); a second run of the same network with "
                             "another --seed keeps its own checkpoints")
    parser.add_argument("--ranks", type=int, default=1,
                        help="processes training this run together, each on its own batch of --batch pairs with "
                             "--threads threads, gradients averaged (run_background.sh starts them)")
    parser.add_argument("--rank", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, default=29500, help=argparse.SUPPRESS)
    parser.add_argument("--keep-snapshots", action="store_true",
                        help="also keep the weights of every checkpoint in runs/NAME/snaps/ (to choose among "
                             "or average late checkpoints afterwards)")
    parser.add_argument("--lr-scale", type=parse_scale, action="append", default=[], metavar="PREFIX=FACTOR",
                        help="learning rate times FACTOR for parameters whose names start with PREFIX "
                             "(repeatable; the optimiser keeps one group per prefix, so keep it when resuming)")
    args = parser.parse_args()
    if not 0 <= args.rank < args.ranks:
        raise SystemExit(f"--rank {args.rank} is outside 0..{args.ranks - 1}")
    torch.set_num_threads(args.threads)
    cv2.setNumThreads(args.threads)  # the pair generator's warps; OpenCV would otherwise take every core
    name = args.name
    out = registry.run_dir(args.run or name)
    os.makedirs(out, exist_ok=True)
    latest = os.path.join(out, "latest.pt")
    best_path = os.path.join(out, "best.pt")
    log_path = os.path.join(out, "log.csv")

    model = registry.build(name, args.seed)
    groups = param_groups(model, args.lr_scale)
    opt = torch.optim.AdamW([{"params": p} for p, _ in groups], lr=args.lr, weight_decay=1e-5)
    step, cpu_seconds, best = 0, 0.0, float("inf")
    offset = 0
    warm_from = 0
    decay_from = 0
    gen_state = None
    if os.path.exists(latest):
        ck = torch.load(latest, map_location="cpu")
        model.load_state_dict(ck["model"])
        step, cpu_seconds, best = ck["step"], ck["cpu_seconds"], ck["best"]
        if "opt" in ck:
            opt.load_state_dict(ck["opt"])
            warm_from = ck.get("warm_from", 0)
        else:
            warm_from = step  # weights only (e.g. grown from an archive)
        offset = ck.get("curriculum_offset", 0)
        decay_from = ck.get("decay_from", 0)
        gen_state = ck.get("rng")
        if args.rank == 0:
            print(f"resumed {name} at step {step} ({cpu_seconds / 3600:.2f} CPU h)", flush=True)
    elif not args.fresh and os.path.exists(registry.archive_path(name)):
        meta = registry.archive_meta(name)
        if meta.get("steps", 0) > 0:
            registry.load_weights(model, registry.archive_path(name))
            step, cpu_seconds = meta["steps"], meta.get("cpu_seconds", 0.0)
            warm_from = step
            if args.rank == 0:
                print(f"started {name} from the committed archive (step {step})", flush=True)

    if step >= args.steps:
        # --steps is where the run stops as well as the length of its rate decay: say so rather than exit quietly.
        raise SystemExit(f"{name} is already at step {step}: give --steps above it to train on")
    if args.curriculum_offset is not None:
        offset = args.curriculum_offset
    if args.decay_from is not None:
        if not 0 <= args.decay_from < args.steps:
            raise SystemExit(f"--decay-from {args.decay_from} must lie below --steps {args.steps}")
        decay_from = args.decay_from
    averager = ranks.GradientAverager(args.rank, args.ranks, args.port)
    lead = args.rank == 0
    textures = data.load_textures(data.split_photos(False, extra=True))
    # Each rank draws its own pairs; rank 0 continues the checkpoint's stream, the others start afresh.
    seed = args.seed * 1000 + step + 7919 * args.rank
    # Pairs as the node feeds them from linear plates with default knobs (see camera.py).
    gen = data.PairGenerator(textures, seed, low_contrast=args.low_contrast, node_input=True,
                             still_share=args.still_share, subpixel_share=args.subpixel_share)
    if gen_state is not None and lead:
        gen.rng.bit_generator.state = gen_state
    matte_gen = matte_data.MatteGenerator(seed) if name == "masking" else None
    validator = Validator(name, textures) if lead else None
    torch.manual_seed(args.seed + step + 7919 * args.rank)
    rng = np.random.default_rng(args.seed + step + 7919 * args.rank)
    params = list(model.parameters())

    def save():
        state = {"model": model.state_dict(), "opt": opt.state_dict(), "step": step, "cpu_seconds": cpu_seconds,
                 "best": best, "rng": gen.rng.bit_generator.state, "curriculum_offset": offset,
                 "warm_from": warm_from, "decay_from": decay_from}
        torch.save(state, latest + ".tmp")
        os.replace(latest + ".tmp", latest)

    def save_weights(path: str, val: float):
        """Weights only (best.pt, snapshots): what export.py and average.py read."""
        torch.save({"model": model.state_dict(), "step": step, "cpu_seconds": cpu_seconds, "val": val},
                   path + ".tmp")
        os.replace(path + ".tmp", path)

    new_log = not os.path.exists(log_path)
    log = open(log_path if lead else os.devnull, "a")
    if new_log and lead:
        log.write("step,loss,epe,epe_noc,lr,sec_per_step,cpu_hours,val\n")
    stop = []
    # kill -TERM ends the run at the next step boundary with a checkpoint, losing nothing.
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    model.train()
    last_ck = time.time()
    cpu0 = time.process_time()
    while step < args.steps:
        t0 = time.time()
        lr = lr_at(step, args.lr, args.steps, warm_from, decay_from)
        for g, (_, factor) in zip(opt.param_groups, groups):
            g["lr"] = lr * factor
        if name == "masking":
            flows, masks, filled, edges = matte_gen.batch(args.batch, *matte_data.crop_for(step))
            loss, epe = matte_data.loss(model, flows, masks, filled, edges)
            epe_noc = epe
        else:
            _, h, w, disp = stage_for(step + offset)
            # Some pairs keep the first stage's motions (half by default): shots mostly move a few pixels per
            # frame, and a network that sees only large motions late in its curriculum starts to invent them
            # on still ones.
            img1, img2, flow, valid = data.batch(gen, args.batch, h, w, disp, STAGES[0][3], args.small_share)
            preds = forward_flow(name, model, img1, img2, rng, True)
            loss, epe, epe_noc = sequence_loss(preds, flow, valid)
        opt.zero_grad()
        loss.backward()
        now_cpu = time.process_time()
        # A stop asked of any rank stops them all at this step; CPU time counts every rank's.
        stop_votes, cpu_step = averager.average(params, [1.0 if stop else 0.0, now_cpu - cpu0])
        cpu0 = now_cpu
        cpu_seconds += cpu_step
        # Stop only at a step every rank voted on: a signal that lands after this step's vote waits for the next
        # one, or rank 0 would leave the others blocked in an average it never joins.
        stopping = stop_votes > 0
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        step += 1
        if step % 10 == 0 or step < 5:
            log.write(f"{step},{float(loss):.4f},{epe:.3f},{epe_noc:.3f},{lr:.2e},{time.time() - t0:.2f},"
                      f"{cpu_seconds / 3600:.3f},\n")
            log.flush()
        if not lead:
            if stopping:
                break
            continue
        if time.time() - last_ck > CHECKPOINT_SECONDS or step == args.steps or stopping:
            val = validator.score(model)
            if val < best:
                best = val
                save_weights(best_path, val)
            save()
            if args.keep_snapshots:
                snap_dir = os.path.join(out, "snaps")
                os.makedirs(snap_dir, exist_ok=True)
                save_weights(os.path.join(snap_dir, f"step{step:06d}.pt"), val)
            log.write(f"{step},,,,,,{cpu_seconds / 3600:.3f},{val:.4f}\n")
            log.flush()
            print(f"{name} step {step}: val {val:.3f} (best {best:.3f}), {cpu_seconds / 3600:.2f} CPU h", flush=True)
            last_ck = time.time()
            if stopping:
                break
    return 0


if __name__ == "__main__":
    sys.exit(main())
