#!/usr/bin/env python3
"""scripts/check-comments.py: an opening comment of 30 lines or more fails,
whatever file holds it, and so does docs/ARCHITECTURE.md past its budget."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from scripttree import ROOT, TreeTestCase  # noqa: E402

PLANTED = "src/platform/planted/planted.h"


def comment(n, prefix="// "):
    return "".join(f"{prefix}line {i}\n" for i in range(n))


class CheckComments(TreeTestCase):
    def test_the_tree_passes_and_the_report_names_the_figures(self):
        rc, out, err = self.tree.run("check-comments.py", "--report")
        self.assertEqual(rc, 0, err)
        self.assertIn("opening comments of 30+ lines: 0", out)
        self.assertRegex(out, r"longest opening comment: \d+ lines \(src/")
        self.assertRegex(out, r"docs/ARCHITECTURE.md: \d+ lines \(budget \d+\)")

    def test_opening_comments_are_measured_as_documented(self):
        # (file text, fails): the block runs over blank lines between comment
        # lines, skips a leading #pragma once, and ends at the first code line.
        cases = (
            (comment(29) + "#pragma once\n", False),
            (comment(30) + "#pragma once\n", True),
            ("\n#pragma once\n\n" + comment(30) + "int x;\n", True),
            (comment(15) + "\n\n" + comment(14) + "#pragma once\n", True),
            (comment(15) + "\n" + comment(13) + "#pragma once\n", False),
            ("/* one\n" + comment(27, " * ") + " */\nint x;\n", False),
            ("/* one\n" + comment(28, " * ") + " */\nint x;\n", True),
            ("#pragma once\n" + comment(10) + '#include "base/ctx/ctx.h"\n' + comment(40) + "int x;\n", False),
        )
        for text, fails in cases:
            with self.subTest(text=text[:40]):
                self.tree.write(PLANTED, text)
                rc, _, err = self.tree.run("check-comments.py")
                self.assertEqual(rc, 1 if fails else 0, err)
                if fails:
                    self.assertIn(f"{PLANTED}: opening comment of", err)
                    self.assertEqual(len(err.strip().splitlines()), 1, err)

    def test_a_long_comment_in_a_source_file_fails_too(self):
        self.tree.write("src/platform/planted/planted.cpp", comment(31) + "int x;\n")
        rc, out, err = self.tree.run("check-comments.py", "--report")
        self.assertEqual(rc, 1)
        self.assertIn("src/platform/planted/planted.cpp: opening comment of 31 lines", err)
        self.assertIn("opening comments of 30+ lines: 1", out)
        self.assertIn("longest opening comment: 31 lines (src/platform/planted/planted.cpp)", out)

    def test_the_map_past_its_budget_fails_until_a_line_goes(self):
        doc = self.tree.read("docs/ARCHITECTURE.md")
        # The map as it stands may be under its budget: filled to it first,
        # so that one more section is past it.
        budget = int(re.search(r"^BUDGET = (\d+)$", open(os.path.join(ROOT, "scripts", "check-comments.py"), encoding="utf-8").read(), re.M).group(1))
        doc += "\n" * (budget - doc.count("\n"))
        self.tree.write("docs/ARCHITECTURE.md", doc + "\n## A new section\n")
        rc, _, err = self.tree.run("check-comments.py")
        self.assertEqual(rc, 1)
        self.assertIn("docs/ARCHITECTURE.md", err)
        self.assertIn("over its budget", err)

        # The section replaces three lines of the map: the map is within budget.
        lines = doc.split("\n")
        del lines[1:4]
        self.tree.write("docs/ARCHITECTURE.md", "\n".join(lines) + "\n## A new section\n")
        rc, _, err = self.tree.run("check-comments.py")
        self.assertEqual(rc, 0, err)


if __name__ == "__main__":
    unittest.main()
