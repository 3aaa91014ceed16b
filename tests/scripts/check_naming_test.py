#!/usr/bin/env python3
"""scripts/check-naming.py: a name against the rule on a changed line fails,
the same name on a line nobody touched since the base passes, and so does a
changed line that follows the rule."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check-naming.py")

OLD = """#pragma once
namespace zv::planted {
struct OldStyle {
  int old_member = 0;
};
int oldFunction();
}  // namespace zv::planted
"""

SOURCE = """#include "planted/names.h"
namespace zv::planted {
int oldFunction() { return 1; }
}  // namespace zv::planted
"""


class CheckNaming(unittest.TestCase):
    def setUp(self):
        if not (shutil.which("clang-tidy-16") or shutil.which("clang-tidy")):
            self.fail("clang-tidy is missing: scripts/setup-deps.sh installs it")
        self.dir = tempfile.mkdtemp(prefix="zv-naming-")
        self.addCleanup(shutil.rmtree, self.dir)
        shutil.copy(os.path.join(ROOT, ".clang-tidy"), self.dir)
        self.write("src/planted/names.h", OLD)
        self.write("src/planted/names.cpp", SOURCE)
        self.git("init", "-q")
        self.git("add", "-A")
        self.git("-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm", "base")
        base = self.git("rev-parse", "HEAD").stdout.strip()
        self.write("scripts/naming-base.txt", "# base\n" + base + "\n")

    def write(self, rel, text):
        path = os.path.join(self.dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def git(self, *args):
        return subprocess.run(["git", "-C", self.dir, *args], capture_output=True, text=True,
                              check=True)

    def check(self, *args):
        p = subprocess.run([sys.executable, CHECK, "--root", self.dir, "--jobs", "2", *args],
                           capture_output=True, text=True)
        return p.returncode, p.stdout, p.stderr

    def test_untouched_lines_keep_their_old_names(self):
        rc, out, err = self.check()
        self.assertEqual(rc, 0, out + err)
        self.assertIn("no changed lines", out)

    def test_only_changed_lines_are_held_to_the_rule(self):
        # (added text, the name the check must report, or None when it passes)
        cases = (
            ("int badName();\n", "function 'badName'"),
            ("struct lower_type {};\n", "struct 'lower_type'"),
            ("struct Fine {\n  int snake_member = 0;\n};\n", "public member 'snake_member'"),
            ("class Holder {\n public:\n  int Get() const;\n private:\n  int count;\n};\n",
             "private member 'count'"),
            ("enum class Mode { kOne, two };\n", "enum constant 'two'"),
            ("int GoodName();\nstruct Pascal {\n  int Member = 0;\n};\n"
             "class Kept {\n private:\n  int count_ = 0;\n};\nenum class Mode { kOne };\n", None),
            # A member added to a struct of the old style keeps that style
            # and says so.
            ("struct Row {\n  int old_style = 0;  // NOLINT(readability-identifier-naming)\n};\n",
             None),
        )
        for added, reported in cases:
            with self.subTest(added=added):
                self.write("src/planted/names.h",
                           OLD.replace("int oldFunction();\n", "int oldFunction();\n" + added))
                rc, out, err = self.check()
                if reported is None:
                    self.assertEqual(rc, 0, out + err)
                else:
                    self.assertEqual(rc, 1, out + err)
                    self.assertIn(reported, out)
                # The old names on untouched lines are never reported.
                self.assertNotIn("oldFunction", out)
                self.assertNotIn("old_member", out)

    def test_a_new_file_counts_whole_and_a_missing_base_is_an_error(self):
        self.write("src/planted/fresh.cpp", "namespace zv::planted {\nint freshName() { return 2; }\n}\n")
        rc, out, err = self.check()
        self.assertEqual(rc, 1, out + err)
        self.assertIn("function 'freshName'", out)
        rc, out, err = self.check("--base", "0" * 40)
        self.assertEqual(rc, 2, out + err)
        self.assertIn("is not in this clone", err)


if __name__ == "__main__":
    unittest.main()
