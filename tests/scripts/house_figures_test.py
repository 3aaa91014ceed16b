#!/usr/bin/env python3
"""scripts/house-figures.py: the runtime struct's members are all counted,
a trailing comment after one included, and its slots are counted slot by
slot (a capability's hooks by the rows whose instance sets them) beside
the rows that offer each capability."""
import importlib.util
import os
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
SPEC = importlib.util.spec_from_file_location("house_figures", os.path.join(ROOT, "scripts", "house-figures.py"))
figures = importlib.util.module_from_spec(SPEC)
SPEC.loader.exec_module(figures)

HEADER = """#pragma once
struct PlantedCapability {
  bool (*Ask)(int x) = nullptr;  // NOLINT(readability-identifier-naming)
  int (*Tell)(int x,  // NOLINT(readability-identifier-naming)
              int y) = nullptr;
};
struct Behaviour {
  bool plain = false;
  bool hidden = false;  // NOLINT(readability-identifier-naming)
  // bool commented_out = false;
  int (*hook)(int x) = nullptr;
  const PlantedCapability* planted = nullptr;  // NOLINT(readability-identifier-naming)
};
"""
# Row a offers the capability and sets one of its hooks; row b sets only
# plain members.
ROWS = {
    "a": """const framework::PlantedCapability& Planted() {
  static const framework::PlantedCapability k{
      .Ask = AskA,
  };
  return k;
}
void Register(Behaviour& b) {
  b.hidden = true;
  b.planted = &Planted();
}
""",
    "b": "void Register(Behaviour& b) {\n  b.hidden = true;\n  b.plain = true;\n  b.hook = H;\n}\n",
}


class Slots(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        root = self.dir.name
        os.makedirs(os.path.join(root, "src/adapters/framework"))
        with open(os.path.join(root, "src/adapters/framework/behaviour.h"), "w") as f:
            f.write(HEADER)
        for pkg, text in ROWS.items():
            os.makedirs(os.path.join(root, "src/adapters", pkg))
            with open(os.path.join(root, "src/adapters", pkg, "behaviour.cpp"), "w") as f:
                f.write(text)

    def tearDown(self):
        self.dir.cleanup()

    def test_members_slots_and_capabilities(self):
        filled, caps = figures.behaviour_slots(self.dir.name)
        self.assertEqual({m: sorted(r) for m, r in filled.items()},
                         {"plain": ["b"], "hidden": ["a", "b"], "hook": ["b"], "planted": ["a"]})
        member, by_hook = caps["PlantedCapability"]
        self.assertEqual(member, "planted")
        self.assertEqual({h: sorted(r) for h, r in by_hook.items()}, {"Ask": ["a"], "Tell": []})


if __name__ == "__main__":
    unittest.main()
