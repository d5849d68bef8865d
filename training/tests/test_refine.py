"""The full-resolution polish that ends every flow network's forward (nets/refine.py).

Run: /usr/bin/python3 -m unittest discover -s training/tests
"""
import os
import sys
import unittest

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from nets.refine import _window_sum, deblock, polish  # noqa: E402

torch.set_num_threads(2)


def texture(h: int, w: int, seed: int = 0) -> torch.Tensor:
    """Smooth random texture in 0..1, [1, 3, h, w]: detail at a few scales (4-16 px) and colour planes that
    move together, like a photograph."""
    g = torch.Generator().manual_seed(seed)
    img = sum(F.interpolate(torch.rand(1, 1, h // s, w // s, generator=g), size=[h, w], mode="bicubic",
                            align_corners=False) / s for s in (4, 8, 16))
    img = (img - img.min()) / (img.max() - img.min())
    return img * torch.tensor([0.9, 1.0, 0.8]).view(1, 3, 1, 1)


def shifted(img: torch.Tensor, dx: float, dy: float) -> torch.Tensor:
    """img moved by (dx, dy): out(x) = img(x - d), so the flow from img to out is +d."""
    h, w = img.shape[2], img.shape[3]
    ys, xs = torch.meshgrid(torch.arange(h, dtype=torch.float32), torch.arange(w, dtype=torch.float32),
                            indexing="ij")
    grid = torch.stack([2 * (xs - dx + 0.5) / w - 1, 2 * (ys - dy + 0.5) / h - 1], -1)[None]
    return F.grid_sample(img, grid, mode="bicubic", padding_mode="border", align_corners=False)


def blocky_error(h: int, w: int, amplitude: float, seed: int = 1) -> torch.Tensor:
    """An error constant on 8 x 8 blocks, as a badly upsampled 1/8 grid leaves it."""
    g = torch.Generator().manual_seed(seed)
    coarse = (torch.rand(1, 2, h // 8, w // 8, generator=g) * 2 - 1) * amplitude
    return F.interpolate(coarse, scale_factor=8.0, mode="nearest")


class Polish(unittest.TestCase):
    def test_removes_block_errors_on_textured_motion(self):
        # Identical frames and a sub-pixel translation: the truth is known everywhere.
        img = texture(96, 128)
        inner = (slice(None), slice(None), slice(8, -8), slice(8, -8))
        for dx, dy in ((0.0, 0.0), (0.4, -0.3), (2.7, 1.2)):
            with self.subTest(shift=(dx, dy)):
                truth = torch.tensor([dx, dy]).view(1, 2, 1, 1).expand(1, 2, 96, 128)
                guess = truth + blocky_error(96, 128, 0.6)
                out = polish(img, shifted(img, dx, dy), guess)
                before = (guess - truth)[inner].norm(dim=1).mean()
                after = (out - truth)[inner].norm(dim=1).mean()
                self.assertLess(float(after), 0.4 * float(before))

    def test_half_size_start_reaches_errors_of_several_pixels(self):
        # Block errors up to 2.5 px: beyond the full-size steps' reach, within that of the half-size start
        # (without the neighbours' flow, which on one translation would find the truth on its own).
        img = texture(96, 128)
        inner = (slice(None), slice(None), slice(8, -8), slice(8, -8))
        truth = torch.tensor([2.7, 1.2]).view(1, 2, 1, 1).expand(1, 2, 96, 128)
        guess = truth + blocky_error(96, 128, 2.5)
        errors = {}
        for levels, steps in ((1, 3), (2, 4)):
            out = polish(img, shifted(img, 2.7, 1.2), guess, levels=levels, steps=steps, spread_from=0)
            errors[levels] = float((out - truth)[inner].norm(dim=1).mean())
        self.assertLess(errors[2], 0.15)
        self.assertLess(errors[2], 0.5 * errors[1])

    def test_motion_carried_across_a_boundary_is_taken_back(self):
        # The left half moves 3 px, the right half stands still; the guess carries the motion 12 px into the
        # still half, as the 1/8 grid does. Too far for the Gauss-Newton steps: the neighbours' flow fixes it
        # (the fill of untrusted points, which reaches part of the band too, left out).
        img = texture(96, 128)
        moved = img.clone()
        moved[:, :, :, :64] = shifted(img, 3.0, 0.0)[:, :, :, :64]
        truth = torch.zeros(1, 2, 96, 128)
        truth[:, 0, :, :64] = 3.0
        guess = truth.clone()
        guess[:, 0, :, :76] = 3.0
        band = (slice(None), slice(None), slice(8, -8), slice(66, 76))
        errors = {}
        for spread_from in (0, 8):
            out = polish(img, moved, guess, spread_from=spread_from, fill_step=0)
            errors[spread_from] = float((out - truth)[band].norm(dim=1).mean())
        self.assertGreater(errors[0], 2.0)
        self.assertLess(errors[8], 0.3)

    def test_occluded_points_take_their_own_surface_motion(self):
        # A dark surface moving 1 px meets a bright one moving 4 px; a strip of the dark one is covered in
        # frame 2 (replaced by unrelated texture), and the guess gives it the bright surface's motion, as a
        # network extrapolating across the boundary does. Nothing matches there, so no step can correct it:
        # the strip takes the motion of the trusted dark points around it, not of the bright ones.
        dark = texture(96, 128) * 0.3
        bright = 0.6 + texture(96, 128, seed=2) * 0.3
        img = torch.cat([dark[:, :, :, :64], bright[:, :, :, 64:]], 3)
        moved = torch.cat([shifted(dark, 1.0, 0.0)[:, :, :, :64], shifted(bright, 4.0, 0.0)[:, :, :, 64:]], 3)
        moved[:, :, :, 58:64] = texture(96, 128, seed=5)[:, :, :, 58:64] * 0.3
        truth = torch.zeros(1, 2, 96, 128)
        truth[:, 0, :, :64] = 1.0
        truth[:, 0, :, 64:] = 4.0
        guess = truth.clone()
        guess[:, 0, :, 58:64] = 4.0
        strip = (slice(None), slice(None), slice(8, -8), slice(58, 64))
        errors = {}
        for fill_step in (0, 2):
            out = polish(img, moved, guess, spread_from=0, fill_step=fill_step)
            errors[fill_step] = float((out - truth)[strip].norm(dim=1).mean())
        self.assertGreater(errors[0], 2.0)
        self.assertLess(errors[2], 0.5)

    def test_noise_is_not_read_as_motion(self):
        # Frames that differ only by noise (or not at all) are still, whatever the network drew into them; a
        # faint noisy ramp that really moves keeps its motion.
        img = texture(96, 128)
        g = torch.Generator().manual_seed(4)
        guess = blocky_error(96, 128, 0.6)
        # The settings the three networks' forwards pass.
        for levels, steps, deblock_radius, settle_every in ((2, 4, 3, True), (1, 3, 2, False)):
            with self.subTest(levels=levels, deblock_radius=deblock_radius):
                run = lambda a, b: polish(a, b, guess, levels, steps, deblock_radius=deblock_radius,  # noqa: E731
                                          settle_every=settle_every)
                self.assertEqual(float(run(img, img).abs().max()), 0.0)
                noisy = img + 0.01 * torch.randn(img.shape, generator=g)
                self.assertLess(float(run(img, noisy).norm(dim=1).mean()), 0.06)
        ys, xs = torch.meshgrid(torch.arange(96, dtype=torch.float32), torch.arange(128, dtype=torch.float32),
                                indexing="ij")
        ramp = (0.5 + 0.0005 * xs + 0.0003 * ys).expand(1, 3, 96, 128).contiguous()
        a = ramp + 0.002 * torch.randn(ramp.shape, generator=g)
        b = shifted(ramp, 1.2, 0.3) + 0.002 * torch.randn(ramp.shape, generator=g)
        truth = torch.tensor([1.2, 0.3]).view(1, 2, 1, 1).expand(1, 2, 96, 128)
        out = polish(a, b, truth.clone())
        self.assertLess(float((out.norm(dim=1) < 0.05).float().mean()), 0.01)
        self.assertLess(float((out - truth).norm(dim=1).mean()), 0.1)

    def test_leaves_flat_images_and_occluded_regions_alone(self):
        # No texture: nothing to measure, so the field may only be smoothed, never pushed.
        flat = torch.full((1, 3, 64, 64), 0.4)
        guess = torch.full((1, 2, 64, 64), 1.5)
        self.assertTrue(torch.allclose(polish(flat, flat, guess), guess, atol=1e-5))
        # A flat wall under a slow pan, with sensor noise: zero matches as well as the motion, which stays.
        g = torch.Generator().manual_seed(6)
        wall1 = flat + 0.002 * torch.randn(flat.shape, generator=g)
        wall2 = flat + 0.002 * torch.randn(flat.shape, generator=g)
        pan = torch.tensor([1.2, 0.0]).view(1, 2, 1, 1).expand(1, 2, 64, 64)
        out = polish(wall1, wall2, pan.clone())
        self.assertLess(float((out.norm(dim=1) < 0.6).float().mean()), 0.01)
        # A patch of frame 2 replaced by unrelated texture: the network's answer there must not be dragged
        # towards whatever matches best.
        img = texture(96, 128)
        moved = shifted(img, 1.0, 0.0)
        moved[:, :, 32:64, 48:80] = texture(96, 128, seed=5)[:, :, 32:64, 48:80]
        truth = torch.zeros(1, 2, 96, 128)
        truth[:, 0] = 1.0
        out = polish(img, moved, truth.clone())
        self.assertLess(float((out - truth)[:, :, 40:56, 56:72].abs().max()), 0.5)

    def test_keeps_dtype_and_scripts(self):
        img = texture(32, 48)
        guess = torch.zeros(2, 2, 32, 48, dtype=torch.float64)
        out = torch.jit.script(polish)(torch.cat([img, img]), torch.cat([img, img]), guess)
        self.assertEqual(out.dtype, torch.float64)
        self.assertEqual(tuple(out.shape), (2, 2, 32, 48))


class Filters(unittest.TestCase):
    def test_window_sum_is_the_plain_sum(self):
        # Against zero padding and a 2-D sum of every window, in float64: odd sizes, windows wider than the
        # map, a batch of several channels (whose result must stay contiguous for the callers' views).
        g = torch.Generator().manual_seed(8)
        for shape in ((2, 3, 13, 11), (1, 1, 5, 4), (1, 1, 1, 1)):
            x = torch.randn(*shape, generator=g, dtype=torch.float64)
            for radius in (0, 1, 3, 5):
                with self.subTest(shape=shape, radius=radius):
                    p = F.pad(x, [radius] * 4)
                    k = 2 * radius + 1
                    plain = sum(p[:, :, i:i + shape[2], j:j + shape[3]] for i in range(k) for j in range(k))
                    out = _window_sum(x, radius)
                    self.assertTrue(out.is_contiguous())
                    self.assertLess(float((out - plain).abs().max()), 1e-12)

    def test_deblock_is_the_plain_bilateral_mean(self):
        # Against the filter written tap by tap in float64: odd sizes, a batch, a colour guide, and a frame taller
        # than one band of rows, so that wrongly placed shared weights, borders or band seams show.
        g = torch.Generator().manual_seed(7)
        for n, c, h, w, radius in ((2, 1, 13, 11, 3), (1, 3, 9, 16, 2), (1, 1, 261, 7, 3)):
            with self.subTest(shape=(n, c, h, w), radius=radius):
                image = torch.rand(n, c, h, w, generator=g)
                flow = torch.randn(n, 2, h, w, generator=g)
                sigma_space, sigma_colour = 2.0 * radius / 3.0, 0.1
                guide = F.pad(image.double(), [radius] * 4, mode="replicate")
                padded = F.pad(flow.double(), [radius] * 4, mode="replicate")
                acc = torch.zeros(n, 2, h, w, dtype=torch.float64)
                norm = torch.zeros(n, 1, h, w, dtype=torch.float64)
                for dy in range(-radius, radius + 1):
                    for dx in range(-radius, radius + 1):
                        at = (slice(None), slice(None), slice(radius + dy, radius + dy + h),
                              slice(radius + dx, radius + dx + w))
                        d2 = ((guide[at] - image.double()) ** 2).sum(1, keepdim=True)
                        weight = torch.exp(-0.5 * d2 / sigma_colour ** 2
                                           - 0.5 * (dx * dx + dy * dy) / sigma_space ** 2)
                        acc += weight * padded[at]
                        norm += weight
                out = deblock(image, flow, radius, sigma_space, sigma_colour)
                self.assertLess(float((out.double() - acc / norm).abs().max()), 1e-5)


if __name__ == "__main__":
    unittest.main()
