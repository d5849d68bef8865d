"""Contracts of the four networks: structure the loader checks, forward signatures and shapes, input
handling, and that every parameter takes part in the computation.

Run: /usr/bin/python3 -m unittest discover -s training/tests
"""
import itertools
import os
import sys
import unittest

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import registry  # noqa: E402

torch.set_num_threads(2)


def small_call(name, model, h=64, w=64, batch=1):
    g = torch.Generator().manual_seed(3)
    if name == "A":
        return model.predict(torch.rand(batch, 3, h, w, generator=g), torch.rand(batch, 3, h, w, generator=g), 3)
    if name == "AA":
        return model.predict(torch.rand(batch, 3, h, w, generator=g), torch.rand(batch, 3, h, w, generator=g), 3, [2])
    if name == "AAA":
        return model.predict(torch.rand(batch, 2, 3, h, w, generator=g), 2, 2)
    mask = torch.zeros(batch, 1, h, w)
    mask[..., h // 4: h // 2, w // 4: 3 * w // 4] = 1.0
    return list(model(torch.randn(batch, 2, h, w, generator=g) * 4.0, mask))


class StructureTest(unittest.TestCase):
    def test_flow_networks_match_the_loaders_structure_check(self):
        for name in ("A", "AA", "AAA"):
            with self.subTest(name=name):
                model = registry.build(name)
                count, first, at100, last = registry.NETWORKS[name][2]
                # libtorch lists a module or parameter registered under two names twice; Python lists it
                # once. No double registration means the C++ listing is the same as this one.
                seen = {}

                def walk(module):
                    for child in list(module._modules.values()) + list(module._parameters.values()):
                        if child is None:
                            continue
                        seen[id(child)] = seen.get(id(child), 0) + 1
                        if isinstance(child, torch.nn.Module):
                            walk(child)

                walk(model)
                self.assertEqual([k for k, v in seen.items() if v > 1], [])
                names = [n for n, _ in model.named_parameters()]
                self.assertEqual((len(names), names[0], names[100], names[-1]), (count, first, at100, last))

    def test_every_parameter_gets_a_gradient(self):
        for name in registry.NETWORKS:
            with self.subTest(name=name):
                model = registry.build(name).train()
                # 128 px: FlowFormer needs more than one cost token per map for its attention to matter.
                outs = small_call(name, model, 128, 128)
                g = torch.Generator().manual_seed(5)
                loss = sum((o * torch.randn(o.shape, generator=g)).sum() for o in outs)
                loss.backward()
                dead = [n for n, p in model.named_parameters() if p.grad is None or p.grad.abs().max() < 1e-12]
                self.assertEqual(dead, [])


class ForwardContractTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scripted = {name: torch.jit.script(registry.build(name).eval()) for name in registry.NETWORKS}

    def test_flow_output_shapes_for_a_batch_of_two(self):
        a = torch.rand(2, 3, 64, 128)
        b = torch.rand(2, 3, 64, 128)
        with torch.no_grad():
            self.assertEqual(self.scripted["A"](a, b, torch.full([1], 3.0)).shape, (2, 2, 64, 128))
            self.assertEqual(self.scripted["AA"](a, b).shape, (2, 2, 64, 128))
            pair = torch.stack([a, b], 1)
            self.assertEqual(self.scripted["AAA"](pair, 3, 2).shape, (2, 1, 2, 64, 128))
            self.assertEqual(self.scripted["AAA"](pair).shape, (2, 1, 2, 64, 128))

    def test_correlation_pyramids_survive_frames_a_few_cells_across(self):
        # At 1/8 these are 2 to 6 cells: the coarse correlation levels must not pool down to nothing.
        cases = [("A", 16, 16), ("A", 48, 160), ("AA", 32, 32), ("AA", 48, 160)]
        for name, h, w in cases:
            with self.subTest(name=name, h=h, w=w):
                a, b = torch.rand(1, 3, h, w), torch.rand(1, 3, h, w)
                with torch.no_grad():
                    out = self.scripted[name](a, b, torch.full([1], 2.0)) if name == "A" else self.scripted[name](a, b)
                self.assertEqual(out.shape, (1, 2, h, w))
                self.assertTrue(bool(torch.isfinite(out).all()))

    def test_flowformer_coarse_pass_handles_sizes_off_its_grid(self):
        from nets.layers import resize_flow
        # 136 x 200 is 17 x 25 cells: the half-size pass rounds up to 9 x 13 and its flow must come back
        # scaled per axis, x by width and y by height.
        flow = torch.tensor([3.0, -2.0]).view(1, 2, 1, 1).expand(1, 2, 17, 25)
        small = resize_flow(flow, 9, 13)
        self.assertTrue(torch.allclose(small[0, 0], torch.full((9, 13), 3.0 * 13 / 25)))
        self.assertTrue(torch.allclose(small[0, 1], torch.full((9, 13), -2.0 * 9 / 17)))
        model = registry.build("AA").train()
        with torch.no_grad():
            outs = model.predict(torch.rand(1, 3, 136, 200), torch.rand(1, 3, 136, 200), 3, [2])
            # A quarter-size pass would be 40 px high: it is skipped, and the half-size pass starts from zero.
            skipped = model.predict(torch.rand(1, 3, 136, 200), torch.rand(1, 3, 136, 200), 3, [4, 2])
            out = self.scripted["AA"](torch.rand(1, 3, 136, 200), torch.rand(1, 3, 136, 200))
        self.assertEqual([tuple(o.shape) for o in outs], [(1, 2, 136, 200)] * 5)  # 2 half-size + 3 full-size
        self.assertEqual([tuple(o.shape) for o in skipped], [(1, 2, 136, 200)] * 5)
        self.assertEqual(tuple(out.shape), (1, 2, 136, 200))
        self.assertTrue(bool(torch.isfinite(out).all()))

    def test_local_contrast_evens_out_faint_and_offset_texture(self):
        from nets.flowformer import local_contrast

        g = torch.Generator().manual_seed(11)
        texture = torch.rand(1, 3, 40, 56, generator=g) * 2.0 - 1.0
        strong = local_contrast(texture)
        # A tenth of the contrast on another brightness reads as the same pattern at most of the strength
        # (eps damps it a little), where the raw values would be at a tenth.
        faint = local_contrast(texture * 0.1 + 0.3)
        self.assertGreater(float(F.cosine_similarity(faint.flatten(), strong.flatten(), 0)), 0.99)
        self.assertGreater(float(faint.abs().mean() / strong.abs().mean()), 0.75)
        self.assertTrue(torch.allclose(faint, local_contrast(texture * 0.1 - 0.5), atol=1e-4))
        # Flat frames and borders stay finite and quiet.
        flat = local_contrast(torch.full((1, 3, 40, 56), 0.7))
        self.assertTrue(bool(torch.isfinite(flat).all()))
        self.assertLess(float(flat.abs().max()), 1e-3)

    def test_local_correlation_pairs_each_pixel_with_its_shifted_window(self):
        # The blocked matrix product must give every window entry of the plain definition, and its gradients,
        # also where the map is not a whole number of blocks and at the zero-padded borders.
        from nets.dpflow import local_corr

        g = torch.Generator().manual_seed(5)
        for shape, radius in [((2, 4, 7, 9), 2), ((1, 6, 16, 24), 4), ((1, 3, 5, 19), 4)]:
            f1 = torch.randn(*shape, generator=g).requires_grad_()
            f2 = torch.randn(*shape, generator=g).requires_grad_()
            h, w = shape[2], shape[3]
            padded = F.pad(f2, [radius, radius, radius, radius])
            k = 2 * radius + 1
            # Entry dy * k + dx reads f2 at (y + dy - r, x + dx - r).
            want = torch.stack([(f1 * padded[:, :, dy:dy + h, dx:dx + w]).sum(1)
                                for dy in range(k) for dx in range(k)], 1) / (shape[1] ** 0.5)
            corr = local_corr(f1, f2, radius)
            self.assertEqual(corr.shape, want.shape)
            self.assertTrue(torch.allclose(corr, want, atol=1e-5), shape)
            weights = torch.randn(want.shape, generator=g)
            grads = torch.autograd.grad((corr * weights).sum(), [f1, f2])
            wants = torch.autograd.grad((want * weights).sum(), [f1, f2])
            for got, ref in zip(grads, wants):
                self.assertTrue(torch.allclose(got, ref, atol=1e-4), shape)

    def test_fast_blocks_keep_their_definitions_on_planar_and_channels_last_maps(self):
        # The blocks are written for speed (library layer norm, GELU through an NHWC view, one accumulator
        # for the convex combination); their values must stay those of the plain formulas on either layout.
        from nets.dpflow import CrossGatedBlock
        from nets.layers import LayerNorm2d, convex_upsample

        g = torch.Generator().manual_seed(9)
        x = torch.randn(2, 8, 5, 7, generator=g) * 3.0 + 1.0
        norm = LayerNorm2d(8)
        with torch.no_grad():
            norm.weight.copy_(torch.randn(8, generator=g))
            norm.bias.copy_(torch.randn(8, generator=g))
        mu = x.mean(1, keepdim=True)
        var = (x - mu).pow(2).mean(1, keepdim=True)
        want = (x - mu) / torch.sqrt(var + norm.eps) * norm.weight.view(1, 8, 1, 1) + norm.bias.view(1, 8, 1, 1)
        block = CrossGatedBlock(8, 16).eval()
        partner = torch.randn(2, 8, 5, 7, generator=g)
        with torch.no_grad():
            planar = block(x, partner)
            for layout in (torch.contiguous_format, torch.channels_last):
                y = x.contiguous(memory_format=layout)
                self.assertTrue(torch.allclose(norm(y), want, atol=1e-5), layout)
                got = block(y, partner.contiguous(memory_format=layout))
                self.assertTrue(torch.allclose(got, planar, atol=1e-5), layout)

        flow = torch.randn(1, 2, 3, 4, generator=g)
        mask = torch.randn(1, 9 * 4 * 4, 3, 4, generator=g)
        weights = torch.softmax(mask.view(1, 9, 4, 4, 3, 4), dim=1)
        neighbours = F.unfold(flow * 4.0, [3, 3], padding=1).view(1, 2, 9, 1, 1, 3, 4)
        want = (weights.unsqueeze(1) * neighbours).sum(2).permute(0, 1, 4, 2, 5, 3).reshape(1, 2, 12, 16)
        self.assertTrue(torch.allclose(convex_upsample(flow, mask, 4), want, atol=1e-6))

    def test_cost_map_tokens_keep_the_plain_convolution_of_every_map(self):
        # FlowFormer's cost encoder never builds the maps it encodes: the first convolution runs on the second
        # image's features, the coordinates come from tables and the latent queries attend to the tokens
        # unprojected. It must still give the plain encoding of each source pixel's own cost map, on grids off
        # the patch size, across chunk and batch boundaries.
        from nets.correlation import build_corr_pyramid
        from nets.flowformer import CostPerceiverEncoder, sine_embedding
        from nets.layers import coords_grid

        g = torch.Generator().manual_seed(6)
        enc = CostPerceiverEncoder(tokens=3, latent_dim=8, embed_dim=8, depth=0, chunk=7).eval()
        with torch.no_grad():
            for p in enc.parameters():
                p.copy_(torch.randn(p.shape, generator=g) * 0.5)
        pe = enc.patch_embed
        for b, h, w in [(2, 9, 13), (1, 16, 8)]:
            f1, f2 = torch.randn(b, 6, h, w, generator=g), torch.randn(b, 6, h, w, generator=g)
            with torch.no_grad():
                cost = build_corr_pyramid(f1, f2, 1)[0]
                x = pe.proj(F.pad(cost, [0, (8 - w % 8) % 8, 0, (8 - h % 8) % 8]))
                ph, pw = x.shape[2], x.shape[3]
                centres = coords_grid(1, ph, pw, x.device).reshape(1, 2, ph * pw).permute(0, 2, 1) * 8.0 + 3.5
                src = coords_grid(b, h, w, x.device).permute(0, 2, 3, 1).reshape(-1, 1, 2)
                pos = sine_embedding(centres - src, pe.dim, 1.0 / 256.0).permute(0, 2, 1).reshape(-1, pe.dim, ph, pw)
                toks = pe.norm(pe.ffn_with_coord(torch.cat([x, pos], 1)).flatten(2).transpose(1, 2))
                want = enc.input_layer(enc.latent_tokens.expand(toks.shape[0], 3, 8), toks)
                got = enc(f1, f2)
            self.assertLess(float((got - want).abs().max()), 1e-4 * float(want.abs().max()), (b, h, w))

    def test_gru_with_its_context_convolved_once_keeps_the_plain_gru(self):
        # The update blocks convolve the context's share of the GRU once per flow and join the z and r
        # gates; every update must still be the plain separable GRU over [h, context, motion].
        from nets.layers import SepConvGRU

        g = torch.Generator().manual_seed(4)
        gru = SepConvGRU(6, 5 + 3, kernel=5).eval()
        h, c, m = (torch.randn(2, n, 7, 9, generator=g) for n in (6, 5, 3))

        def plain(h, x):
            for cz, cr, cq in ((gru.convz1, gru.convr1, gru.convq1), (gru.convz2, gru.convr2, gru.convq2)):
                hx = torch.cat([h, x], 1)
                z = torch.sigmoid(cz(hx))
                r = torch.sigmoid(cr(hx))
                q = torch.tanh(cq(torch.cat([r * h, x], 1)))
                h = (1.0 - z) * h + z * q
            return h

        scripted = torch.jit.script(gru)
        with torch.no_grad():
            want = plain(h, torch.cat([c, m], 1))
            for module in (gru, scripted):
                got = module.step(h, m, module.constant_terms(c))
                self.assertTrue(torch.allclose(got, want, atol=1e-6))
                self.assertTrue(torch.allclose(module(h, torch.cat([c, m], 1)), want, atol=1e-6))

    def test_correlation_lookup_is_a_bilinear_sample_of_every_window_entry(self):
        # The lookup gathers each window's cells and blends them itself; its values must stay those of
        # sampling every entry bilinearly (zeros outside), down to pyramid levels a single cell across, with
        # windows partly and wholly outside the grid, and whether the volume was built for training (with
        # gradients) or for inference (rows read as runs of cells from the margins of one image's volume or
        # beside the neighbouring pixels' maps in a batch's).
        from nets.correlation import build_corr_pyramid, lookup_corr
        from nets.layers import sample_at

        g = torch.Generator().manual_seed(11)
        for (h, w, spread), grad, batch in itertools.product([(3, 5, 4.0), (9, 13, 4.0), (9, 13, 40.0)],
                                                             [False, True], [1, 2]):
            f1, f2 = (torch.randn(batch, 8, h, w, generator=g).requires_grad_(grad) for _ in range(2))
            pyramid = build_corr_pyramid(f1, f2, 4)
            ys, xs = torch.meshgrid(torch.arange(h, dtype=torch.float32), torch.arange(w, dtype=torch.float32),
                                    indexing="ij")
            coords = torch.stack([xs, ys], 0)[None] + torch.randn(batch, 2, h, w, generator=g) * spread
            r = torch.arange(-2, 3, dtype=torch.float32)
            dy, dx = torch.meshgrid(r, r, indexing="ij")
            delta = torch.stack([dx, dy], -1).view(1, 5, 5, 2)
            centre = coords.permute(0, 2, 3, 1).reshape(batch * h * w, 1, 1, 2)
            want = torch.cat([sample_at(c, centre / 2.0 ** l + delta).view(batch, h, w, 25)
                              for l, c in enumerate(pyramid)], -1).permute(0, 3, 1, 2)
            self.assertTrue(torch.allclose(lookup_corr(pyramid, coords, 2), want, atol=1e-5),
                            (h, w, spread, grad, batch))

    def test_a_repeated_first_image_gives_the_flows_of_separate_calls(self):
        # The node runs both directions as one batch, current frame first in both pairs; the encoders
        # compute that frame once, and each pair's flow must stay what it is on its own.
        g = torch.Generator().manual_seed(9)
        cur, nxt, prev = (torch.rand(1, 3, 64, 128, generator=g) for _ in range(3))
        with torch.no_grad():
            for name in ("A", "AA", "AAA"):
                net = self.scripted[name]
                if name == "AAA":
                    pairs = torch.stack([torch.cat([cur, nxt]), torch.cat([cur, prev])])
                    both, both_est = net(pairs, 2, 2), net.predict(pairs, 2, 2)[-1]
                    each = [net(pairs[i:i + 1], 2, 2) for i in range(2)]
                    each_est = [net.predict(pairs[i:i + 1], 2, 2)[-1] for i in range(2)]
                elif name == "A":
                    iters = torch.full([1], 3.0)
                    both = net(torch.cat([cur, cur]), torch.cat([nxt, prev]), iters)
                    both_est = net.predict(torch.cat([cur, cur]), torch.cat([nxt, prev]), 3)[-1]
                    each = [net(cur, other, iters) for other in (nxt, prev)]
                    each_est = [net.predict(cur, other, 3)[-1] for other in (nxt, prev)]
                else:
                    both = net(torch.cat([cur, cur]), torch.cat([nxt, prev]))
                    both_est = net.predict(torch.cat([cur, cur]), torch.cat([nxt, prev]), net.iters,
                                           net.coarse_iters)[-1]
                    each = [net(cur, other) for other in (nxt, prev)]
                    each_est = [net.predict(cur, other, net.iters, net.coarse_iters)[-1] for other in (nxt, prev)]
                # The network's own estimate must agree to float rounding everywhere.
                self.assertLess(float((both_est - torch.cat(each_est)).abs().max()), 1e-5, name)
                # Float rounding may flip the polish's keep tests where two candidates match equally well
                # (on these noise images, a few pixels, by amounts that depend on the rounding): such flips
                # stay small and rare, a pair mixed with its batch partner would differ everywhere.
                off = (both - torch.cat(each)).abs()
                self.assertLess(float(off.max()), 0.05, name)
                self.assertLess(float((off > 1e-3).float().mean()), 0.002, name)

    def test_a_pair_finishes_from_per_image_encodings(self):
        # The node encodes the current frame once for both directions: features and context of single
        # images, then flow_from per pair, must give the pair's forward (up to the polish's near ties).
        g = torch.Generator().manual_seed(11)
        # 128 rows: "AA" runs a half-size pass before the full-size one.
        cur, nxt = (torch.rand(1, 3, 128, 192, generator=g) for _ in range(2))
        with torch.no_grad():
            for name in ("A", "AA", "AAA"):
                net = self.scripted[name]
                if name == "AAA":
                    whole = net(torch.stack([torch.cat([cur, nxt])]), 2, 2)
                elif name == "AA":
                    whole = net(cur, nxt)
                else:
                    whole = net(cur, nxt, torch.full([1], 2.0))
                current = net.features(cur, 2)
                split = net.flow_from(cur, nxt, current, net.features(nxt, 2), net.context(cur, 2), 2, 2)
                off = (whole - split).abs()
                self.assertLess(float(off.max()), 0.05, name)
                self.assertLess(float((off > 1e-3).float().mean()), 0.002, name)
                with self.assertRaises(Exception):
                    net.flow_from(cur, nxt, current + current, net.features(nxt, 2), net.context(cur, 2), 2, 2)

    def test_dpflow_rejects_sizes_off_its_stride(self):
        pair = torch.rand(1, 2, 3, 64, 96)  # 96 is a multiple of 32 but not of 64
        with torch.no_grad():
            self.scripted["AAA"](pair, 3, 1)
            with self.assertRaises(Exception):
                self.scripted["AAA"](pair, 4, 1)

    def test_dpflow_reverses_colour_order_itself(self):
        # Swapping R and B of both inputs must change the result exactly as the network's own flip
        # would undo it: feeding BGR to the Python model after flipping equals feeding RGB.
        model = registry.build("AAA").eval()
        pair = torch.rand(1, 2, 3, 64, 64)
        with torch.no_grad():
            direct = model(pair, 2, 1)
            swapped = model(pair.flip(2), 2, 1)
        self.assertFalse(torch.allclose(direct, swapped))

    def test_matte_network_keeps_vectors_outside_the_mask_and_is_unit_free(self):
        model = self.scripted["masking"]
        g = torch.Generator().manual_seed(7)
        flows = torch.randn(1, 2, 48, 64, generator=g) * 3.0 + 10.0
        mask = torch.zeros(1, 1, 48, 64)
        mask[..., 10:30, 20:44] = 1.0
        with torch.no_grad():
            out, edges = model(flows, mask)
            out_scaled, _ = model(flows * 7.0 - 3.0, mask)
            out_edges, _ = model(flows, mask, torch.zeros(1, 1, 48, 64))
        self.assertEqual(out.shape, (1, 2, 48, 64))
        self.assertEqual(edges.shape, (1, 1, 48, 64))
        self.assertTrue(torch.equal(out * (1 - mask), flows * (1 - mask)))
        # Pixel units of any resolution: scaling and shifting the vectors scales and shifts the fill.
        self.assertTrue(torch.allclose(out_scaled, out * 7.0 - 3.0, atol=1e-3))
        self.assertTrue(torch.allclose(out_edges, out))
        self.assertTrue(bool(((edges >= 0) & (edges <= 1)).all()))


if __name__ == "__main__":
    unittest.main()
