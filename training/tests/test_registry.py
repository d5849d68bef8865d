"""The variant table: its facts print as JSON without torch (the C++ side reads them), and every flow network
answers its call adapter with a flow of the image size, for the Python model and its archive alike.

Run: /usr/bin/python3 -m unittest discover -s training/tests
"""
import json
import os
import subprocess
import sys
import unittest

import torch

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, HERE)
import registry  # noqa: E402


class VariantTableTest(unittest.TestCase):
    def test_facts_print_without_torch(self):
        # torch made unimportable: the facts must not need it.
        code = ("import sys, runpy; sys.modules['torch'] = None; "
                f"runpy.run_path({os.path.join(HERE, 'variants.py')!r}, run_name='__main__')")
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
        facts = json.loads(out)
        self.assertEqual(set(facts), set(registry.NETWORKS))
        for name, (cls, archive, structure) in registry.NETWORKS.items():
            with self.subTest(name=name):
                self.assertEqual(facts[name]["class"], cls.__name__)
                self.assertEqual(facts[name]["archive"], archive)
                self.assertEqual(facts[name]["getter"], f"pm_get_model_{name}")
                s = facts[name]["structure"]
                self.assertEqual(structure, (s["count"], s["first"], s["at_100"], s["last"]) if s else None)

    def test_level_rule_and_stride(self):
        for (w, h), levels in (((1920, 1080), 4), ((3840, 2160), 5), ((1024, 768), 3)):
            with self.subTest(size=(w, h)):
                self.assertEqual(registry.pyramid_levels(w, h), levels)
        self.assertEqual(registry.stride("AAA", 4), 64)
        self.assertEqual(registry.stride("A"), 8)

    def test_call_adapters_return_flow_for_model_and_archive(self):
        torch.manual_seed(0)
        a, b = torch.rand(1, 3, 64, 96), torch.rand(1, 3, 64, 96)
        for name in registry.FLOW_NAMES:
            model = registry.build(name).eval()
            for kind, module in (("model", model), ("archive", torch.jit.script(model))):
                with self.subTest(name=name, kind=kind), torch.no_grad():
                    out = registry.call(name, module, a, b, 3, 2)
                    self.assertEqual(tuple(out.shape), (1, 2, 64, 96))
                    self.assertTrue(torch.isfinite(out).all())


if __name__ == "__main__":
    unittest.main()
