#!/usr/bin/env python3
"""scripts/check-windows.py: the Windows code is found and compiled for
Windows, and a call no Windows build can make fails the pass."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from scripttree import ROOT, TreeTestCase  # noqa: E402


WALK = "src/install/skilltree/walk_windows_win32.cpp"
HYDRATE = "src/platform/noderunner/pathhydrate.cpp"


class CheckWindows(TreeTestCase):
    def check(self, *args):
        p = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "check-windows.py"),
                            "--root", self.tree.dir, *args], capture_output=True, text=True)
        return p.returncode, p.stdout, p.stderr

    def test_the_windows_code_is_found_by_name_and_by_branch(self):
        self.tree.write("src/platform/planted/thing_win32.cpp", "int Planted() { return 1; }\n")
        self.tree.write("src/platform/planted/comment.cpp", "// only _WIN32 in words\nint F();\n")
        self.tree.write("src/platform/planted/branch.h", "#pragma once\n#if defined(_WIN32)\n#endif\n")
        rc, out, err = self.check("--list")
        self.assertEqual(rc, 0, err)
        listed = out.split()
        for rel in (WALK, HYDRATE, "src/state/binaryupdate/handoff_os_windows.cpp",
                    "src/platform/planted/thing_win32.cpp", "src/platform/planted/branch.h"):
            self.assertIn(rel, listed)
        self.assertNotIn("src/platform/planted/comment.cpp", listed)

    def test_these_files_compile_as_they_are(self):
        rc, out, err = self.check(WALK, HYDRATE, "src/platform/httpx/resolve.h")
        self.assertEqual(rc, 0, err)
        self.assertIn("3 files compile for Windows", out)

    def test_a_wrong_call_fails_and_names_its_file(self):
        cases = [
            # A Win32 call with a wrong signature in a Windows-only file.
            (WALK, 'GetModuleHandleW(L"ntdll.dll")', 'GetModuleHandleW(L"ntdll.dll", 0)',
             "too many arguments"),
            # A POSIX call outside the POSIX branch of a file that has a Windows one.
            (HYDRATE, "  ::setenv(\"PATH\", next.c_str(), 1);\n#endif\n",
             "  ::setenv(\"PATH\", next.c_str(), 1);\n#endif\n  ::fork();\n", "fork"),
        ]
        for rel, old, new, says in cases:
            with self.subTest(rel):
                text = self.tree.read(rel)
                self.assertIn(old, text)
                self.tree.write(rel, text.replace(old, new, 1))
                rc, out, err = self.check(rel)
                self.assertEqual(rc, 1, out)
                self.assertIn(f"{rel} does not compile for Windows", err)
                self.assertIn(says, err)
                self.tree.undo()

    def test_a_missing_compiler_is_its_own_failure(self):
        rc, _, err = self.check("--compiler", "zv-no-such-compiler", WALK)
        self.assertEqual(rc, 2)
        self.assertIn("scripts/setup-deps.sh", err)


if __name__ == "__main__":
    unittest.main()
