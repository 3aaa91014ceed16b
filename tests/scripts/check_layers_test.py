#!/usr/bin/env python3
"""scripts/check-layers.py: heavy library headers stay out of public
headers."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from scripttree import Tree  # noqa: E402


class HeavyHeaders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = Tree()

    @classmethod
    def tearDownClass(cls):
        cls.tree.close()

    def tearDown(self):
        self.tree.undo()

    def test_the_tree_passes(self):
        rc, _, err = self.tree.run("check-layers.py")
        self.assertEqual(rc, 0, err)

    def test_a_public_header_with_a_heavy_include_fails(self):
        for lib in ("sodium.h", "re2/re2.h", "openssl/evp.h", "sqlite3.h", "toml++/toml.hpp",
                    "fmt/format.h"):
            with self.subTest(lib):
                self.tree.write("src/platform/planted/planted.h", f"#pragma once\n#include <{lib}>\n")
                rc, _, err = self.tree.run("check-layers.py")
                self.assertEqual(rc, 1)
                self.assertIn(f"src/platform/planted/planted.h:2: a public header includes <{lib}>", err)

    def test_fmt_core_and_the_same_include_in_a_cpp_file_pass(self):
        self.tree.write("src/platform/planted/planted.h", "#pragma once\n#include <fmt/core.h>\n")
        self.tree.write("src/platform/planted/planted.cpp", "#include <sodium.h>\n")
        rc, _, err = self.tree.run("check-layers.py")
        self.assertEqual(rc, 0, err)

    def test_a_private_header_serves_only_its_own_package(self):
        self.tree.write("src/platform/planted/internal.h", "#pragma once\n#include <re2/re2.h>\n")
        self.tree.write("src/platform/planted/a.cpp", '#include "platform/planted/internal.h"\n')
        rc, _, err = self.tree.run("check-layers.py")
        self.assertEqual(rc, 0, err)
        self.tree.write("src/platform/other/b.cpp", '#include "platform/planted/internal.h"\n')
        rc, _, err = self.tree.run("check-layers.py")
        self.assertEqual(rc, 1)
        self.assertIn("src/platform/other/b.cpp:1: includes platform/planted/internal.h, which is "
                      "private to src/platform/planted", err)


if __name__ == "__main__":
    unittest.main()
