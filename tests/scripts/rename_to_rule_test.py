#!/usr/bin/env python3
"""scripts/rename-to-rule.py: which units a package's renames run over. A
unit that includes the package's headers is run, a Windows-named file the
Linux build compiles for real (portable logic tested here) is run like any
other, and a file whose whole body is Windows code, empty here, is left out
and listed for a hand."""
import importlib.util
import os
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
spec = importlib.util.spec_from_file_location(
    "rename_to_rule", os.path.join(ROOT, "scripts", "rename-to-rule.py"))
tool = importlib.util.module_from_spec(spec)
spec.loader.exec_module(tool)

BUILD = os.path.join(tool.ROOT, "build")
PKG = os.path.join(tool.ROOT, "src", "install", "skilltree")


def entry(rel):
    obj = "CMakeFiles/zv.dir/%s.o" % rel
    return {"directory": BUILD, "file": "../" + rel,
            "command": "c++ -c ../%s -o %s" % (rel, obj)}, obj


class UnitsUsing(unittest.TestCase):
    # (file, what ninja recorded it reading (None: not built), run?)
    CASES = [
        ("src/install/skilltree/walk.cpp",
         ["../src/install/skilltree/walk.cpp", "../src/install/skilltree/walk.h"], True),
        # A portable Windows walk: compiled and tested on Linux, its uses of
        # the package's names must be renamed with them.
        ("src/install/skilltree/walk_windows.cpp",
         ["../src/install/skilltree/walk_windows.cpp", "../src/install/skilltree/walk.h",
          "/usr/include/c++/13/string"], True),
        ("src/adapters/codex/doctor_windows.cpp",
         ["../src/adapters/codex/doctor_windows.cpp", "../src/install/skilltree/tree.h"], True),
        ("src/insight/analyticsstore/windows.cpp",
         ["../src/insight/analyticsstore/windows.cpp", "../src/install/skilltree/tree.h"], True),
        # Windows code wholly under its guard: nothing of the project read.
        ("src/install/skilltree/walk_windows_win32.cpp",
         ["../src/install/skilltree/walk_windows_win32.cpp", "/usr/include/stdc-predef.h"], False),
        ("src/install/sandbox/appcontainer_win32.cpp",
         ["../src/install/sandbox/appcontainer_win32.cpp"], False),
        ("src/state/binaryupdate/handoff_os_windows.cpp", None, False),
        # Not built yet: run whatever it includes.
        ("src/core/other/fresh.cpp", None, True),
        ("src/core/other/unrelated.cpp",
         ["../src/core/other/unrelated.cpp", "../src/base/errors/result.h"], False),
        ("tests/install/skilltree/walk_windows_test.cpp",
         ["../tests/install/skilltree/walk_windows_test.cpp", "../src/install/skilltree/walk_windows.h"],
         True),
    ]

    def test_units_run_and_left_out(self):
        db, deps = [], {}
        for rel, read, _ in self.CASES:
            e, obj = entry(rel)
            db.append(e)
            if read is not None:
                deps[obj] = read
        units = tool.units_using(PKG, db, deps)
        left = tool.windows_units(db, deps)
        for rel, _, run in self.CASES:
            path = os.path.join(tool.ROOT, rel)
            with self.subTest(rel):
                self.assertEqual(path in units, run)
                if "windows" in rel or "win32" in rel:
                    self.assertEqual(path in left, not run and not rel.startswith("tests/"))

    def test_a_file_outside_the_tree_is_never_run(self):
        db = [{"directory": "/elsewhere", "file": "x.cpp", "command": "c++ -c x.cpp -o x.o"}]
        self.assertEqual(tool.units_using(PKG, db, {}), [])


if __name__ == "__main__":
    unittest.main()
