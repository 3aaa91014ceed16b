#!/usr/bin/env python3
"""scripts/check-live.py: packages nothing reaches from src/app fail unless
listed under "Not wired yet", and a listed package that is reached fails."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from scripttree import TreeTestCase  # noqa: E402

LISTED = ("- `adapters/packageservices`: wired by the kit install from a runtime-neutral kit archive, "
          "which `kit install` refuses today (no issue filed yet)")


class CheckLive(TreeTestCase):
    def test_the_tree_passes_and_its_list_has_the_known_packages(self):
        rc, _, err = self.tree.run("check-live.py")
        self.assertEqual(rc, 0, err)
        self.assertIn(LISTED, self.tree.read("docs/ARCHITECTURE.md"))

    def test_an_unreferenced_package_fails_until_it_is_listed(self):
        self.tree.write("src/platform/planted/planted.h", "#pragma once\nint Planted();\n")
        self.tree.write("src/platform/planted/planted.cpp",
                        '#include "platform/planted/planted.h"\n'
                        '#include "platform/fsutil/file.h"\nint Planted() { return 1; }\n')
        rc, _, err = self.tree.run("check-live.py")
        self.assertEqual(rc, 1)
        self.assertIn("src/platform/planted: nothing reached from src/app includes it", err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)

        doc = self.tree.read("docs/ARCHITECTURE.md")
        doc = doc.replace(LISTED, LISTED + "\n- `platform/planted`: wired by the planted command")
        self.tree.write("docs/ARCHITECTURE.md", doc)
        rc, _, err = self.tree.run("check-live.py")
        self.assertEqual(rc, 0, err)

    def test_a_listed_package_that_gets_wired_fails(self):
        # Including a package that only a listed one includes wires both.
        self.tree.write("src/platform/plantedb/plantedb.h", "#pragma once\nint PlantedB();\n")
        self.tree.write("src/platform/plantedb/plantedb.cpp",
                        '#include "platform/plantedb/plantedb.h"\nint PlantedB() { return 2; }\n')
        self.tree.write("src/platform/planteda/planteda.h",
                        '#pragma once\n#include "platform/plantedb/plantedb.h"\nint PlantedA();\n')
        self.tree.write("src/platform/planteda/planteda.cpp",
                        '#include "platform/planteda/planteda.h"\nint PlantedA() { return PlantedB(); }\n')
        doc = self.tree.read("docs/ARCHITECTURE.md")
        doc = doc.replace(LISTED, LISTED + "\n- `platform/planteda`: wired by the planted command"
                          "\n- `platform/plantedb`: wired by the planted command, through platform/planteda")
        self.tree.write("docs/ARCHITECTURE.md", doc)
        rc, _, err = self.tree.run("check-live.py")
        self.assertEqual(rc, 0, err)
        main = self.tree.read("src/app/main.cpp")
        self.tree.write("src/app/main.cpp", '#include "platform/planteda/planteda.h"\n' + main)
        rc, _, err = self.tree.run("check-live.py")
        self.assertEqual(rc, 1)
        for pkg in ("platform/planteda", "platform/plantedb"):
            self.assertIn(f"lists src/{pkg} as not wired yet, but src/app reaches it", err)
        self.assertNotIn("state/firstrun", err)

    def test_list_lines_must_name_what_wires_them_and_an_existing_package(self):
        doc = self.tree.read("docs/ARCHITECTURE.md")
        for line, want in (
            ("- `platform/planted`", "a line must read"),
            ("- `platform/nosuchpackage`: wired by nothing yet", "lists a package that does not exist"),
        ):
            with self.subTest(line=line):
                self.tree.write("docs/ARCHITECTURE.md", doc.replace(LISTED, LISTED + "\n" + line))
                rc, _, err = self.tree.run("check-live.py")
                self.assertEqual(rc, 1)
                self.assertIn(want, err)


if __name__ == "__main__":
    unittest.main()
