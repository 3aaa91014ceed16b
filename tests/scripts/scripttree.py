"""A throw-away copy of the repository's sources and docs, for the tests of
the checks in scripts/: a test plants a change in the copy and runs a check
over it with --root; undo() puts the copy back as it was, so one copy
serves a whole test class."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def _sources(directory, names):
    # Only what the checks read: C++ files and folders (tests/ holds
    # fixtures the copy does not need).
    return [n for n in names
            if not os.path.isdir(os.path.join(directory, n)) and not n.endswith((".h", ".cpp"))]


class Tree:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zv-scripttree-")
        for part in ("src", "tests"):
            shutil.copytree(os.path.join(ROOT, part), os.path.join(self.dir, part), ignore=_sources)
        os.makedirs(os.path.join(self.dir, "docs"))
        shutil.copy(os.path.join(ROOT, "docs", "ARCHITECTURE.md"), os.path.join(self.dir, "docs"))
        # The lists the checks keep beside themselves (the commands' pending
        # runtime includes) name files of the tree, so the copy carries them.
        os.makedirs(os.path.join(self.dir, "scripts"))
        for name in os.listdir(os.path.join(ROOT, "scripts")):
            if name.endswith(".txt"):
                shutil.copy(os.path.join(ROOT, "scripts", name), os.path.join(self.dir, "scripts"))
        self.saved = {}  # path written -> its text before, None when new

    def undo(self):
        for rel, text in self.saved.items():
            if text is None:
                os.remove(self.path(rel))
            else:
                with open(self.path(rel), "w", encoding="utf-8") as f:
                    f.write(text)
        self.saved = {}

    def close(self):
        shutil.rmtree(self.dir)

    def path(self, rel):
        return os.path.join(self.dir, rel)

    def write(self, rel, text):
        if rel not in self.saved:
            self.saved[rel] = self.read(rel) if os.path.exists(self.path(rel)) else None
        os.makedirs(os.path.dirname(self.path(rel)), exist_ok=True)
        with open(self.path(rel), "w", encoding="utf-8") as f:
            f.write(text)

    def read(self, rel):
        with open(self.path(rel), encoding="utf-8") as f:
            return f.read()

    def run(self, script, *args):
        """(exit code, stdout, stderr) of scripts/<script> over the copy."""
        p = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", script), "--root", self.dir, *args],
                           capture_output=True, text=True)
        return p.returncode, p.stdout, p.stderr


class TreeTestCase(unittest.TestCase):
    """A test class over one copy of the tree, put back after each test."""

    @classmethod
    def setUpClass(cls):
        cls.tree = Tree()

    @classmethod
    def tearDownClass(cls):
        cls.tree.close()

    def tearDown(self):
        self.tree.undo()
