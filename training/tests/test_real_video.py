"""The real-video scorer must rank fields by how well they explain the frames, and never score half-read footage.

Run: /usr/bin/python3 -m unittest discover -s training/tests
"""
import importlib.util
import json
import os
import tempfile
import unittest
from unittest import mock

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "real_video", os.path.join(os.path.dirname(HERE), "validation", "real_video.py"))
rv = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(rv)


def textured(h=48, w=64, seed=0):
    rng = np.random.default_rng(seed)
    small = rng.random((h // 4, w // 4, 3)).astype(np.float32)
    return cv2.resize(small, (w, h), interpolation=cv2.INTER_CUBIC).clip(0, 1)


def shifted(img, s):
    """img with its content moved by s = (dx, dy) px: the true flow from img to the result is s."""
    h, w = img.shape[:2]
    gx, gy = np.meshgrid(np.arange(w, dtype=np.float32), np.arange(h, dtype=np.float32))
    return cv2.remap(img, gx - s[0], gy - s[1], cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT)


class PairMetricsTest(unittest.TestCase):
    def setUp(self):
        self.a = textured()
        self.s = np.array([2.0, -1.0], np.float32)
        self.b = shifted(self.a, self.s)
        self.g0, self.g1 = rv.grey(self.a), rv.grey(self.b)
        self.truth = np.broadcast_to(self.s, self.a.shape[:2] + (2,)).copy()

    def test_fields_rank_by_how_well_they_explain_the_frames(self):
        h, w = self.a.shape[:2]
        in_frame = (w - 2) * (h - 1) / (w * h)  # the true flow maps the last 2 columns and the top row out
        nan_rows = self.truth.copy()
        nan_rows[:4] = np.nan
        # name: (forward, backward, photo at most / at least, kept, fb, share failing fb)
        cases = {
            "truth": (self.truth, -self.truth, ("<", 0.3), in_frame, 0.0, 0.0),
            "zero": (0 * self.truth, 0 * self.truth, (">", 5.0), 1.0, 0.0, 0.0),
            "backwards": (-self.truth, self.truth, (">", 8.0), None, 0.0, 0.0),
            # a backward field that disagrees everywhere: nothing kept, scored on all it maps in
            "inconsistent": (self.truth, 0 * self.truth, ("<", 0.3), 0.0, float(np.hypot(2, 1)), 1.0),
            # non-finite vectors count as leaving the frame, and never turn the means into NaN
            "nan rows": (nan_rows, -self.truth, ("<", 0.3), in_frame * (h - 4) / h, 0.0, 0.0),
        }
        for name, (fw, bw, (op, bound), kept, fb, fails) in cases.items():
            with self.subTest(name):
                m = rv.pair_metrics(fw, bw, self.g0, self.g1)
                self.assertTrue(all(np.isfinite(v) for v in m.values()), m)
                self.assertTrue(m["photo"] < bound if op == "<" else m["photo"] > bound, m)
                if kept is not None:
                    self.assertAlmostEqual(m["kept"], kept, delta=0.02)
                self.assertAlmostEqual(m["fb"], fb, delta=1e-4)
                self.assertAlmostEqual(m["fb_out"], fails, delta=1e-4)

    def test_dis_scores_near_the_truth_on_a_real_shift(self):
        m = rv.pair_metrics(rv.vselect.dis_medium(self.a, self.b), rv.vselect.dis_medium(self.b, self.a),
                            self.g0, self.g1)
        self.assertLess(m["photo"], 1.5)
        self.assertLess(m["fb"], 0.5)


class FootageTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cache, rv.CACHE = rv.CACHE, os.path.join(self.tmp.name, "cache")
        a, b, c = (np.uint8(255 * textured(48, 64, k)) for k in range(3))
        self.video = os.path.join(self.tmp.name, "clip.avi")
        writer = cv2.VideoWriter(self.video, cv2.VideoWriter_fourcc(*"MJPG"), 25, (64, 48))
        for frame in (a, a, b, c, c):  # two pulldown repeats
            writer.write(frame)
        writer.release()

    def tearDown(self):
        rv.CACHE = self.cache
        self.tmp.cleanup()

    def test_repeats_are_dropped_and_a_range_past_the_end_is_an_error(self):
        self.assertEqual(len(rv.decode(self.video, 0, 4)), 3)
        self.assertEqual(len(rv.decode(self.video, 1, 3)), 2)  # frame 1 repeats frame 0 even at the start
        with self.assertRaisesRegex(rv.SourceError, "has 5 frames"):
            rv.decode(self.video, 2, 9)

    def test_extract_writes_what_the_host_reads_and_leaves_nothing_on_failure(self):
        clip = rv.Clip("t", "(test)", "", self.video, 0, 4, "")
        out = rv.extract(clip, 32)
        png = cv2.cvtColor(cv2.imread(os.path.join(out, "frame_0000.png")), cv2.COLOR_BGR2RGB)
        exr = rv.read_linear(os.path.join(out, "frame_0000.exr"))
        self.assertEqual(exr.shape, (24, 32, 3))
        np.testing.assert_allclose(exr, rv.preprocess.srgb_to_linear(png / 255.0), atol=1e-6)
        with open(os.path.join(out, "meta.json")) as f:
            self.assertEqual(json.load(f)["frames"], 3)
        self.assertEqual([len(f) for _, f, _ in rv.load_all([rv.Source("t", out, 0, 0, -1, False)])], [3])
        # A range past the end, or a write failing half-way, leaves no folder that could pass for a cached clip.
        with self.assertRaises(rv.SourceError):
            rv.extract(clip._replace(name="u", last=9), 32)
        real, calls = rv.preprocess.srgb_to_linear, []

        def fail_on_second_frame(x):
            calls.append(1)
            if len(calls) == 2:
                raise OSError("disk full")
            return real(x)

        with mock.patch.object(rv.preprocess, "srgb_to_linear", fail_on_second_frame), self.assertRaises(OSError):
            rv.extract(clip._replace(name="v"), 32)
        self.assertEqual(sorted(os.listdir(rv.CACHE)), [os.path.basename(out)])
        # A cached folder without its record is made again, not read.
        os.remove(os.path.join(out, "meta.json"))
        self.assertEqual(rv.extract(clip, 32), out)
        self.assertTrue(os.path.isfile(os.path.join(out, "meta.json")))

    def test_a_folder_of_frames_must_hold_one_size(self):
        folder = os.path.join(self.tmp.name, "frames")
        os.makedirs(folder)
        cv2.imwrite(os.path.join(folder, "f0.png"), np.zeros((8, 8, 3), np.uint8))
        cv2.imwrite(os.path.join(folder, "f1.png"), np.zeros((8, 10, 3), np.uint8))
        with self.assertRaisesRegex(rv.SourceError, "one size per clip"):
            rv.load_clip(folder)


if __name__ == "__main__":
    unittest.main()
