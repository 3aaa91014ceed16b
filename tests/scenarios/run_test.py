#!/usr/bin/env python3
"""tests/scenarios/run.py: a case whose expectation is wrong fails, naming
its file, line and the difference; a right one passes; and the program runs
with its homes in the case's folder, whatever the caller's environment says.

A small shell program stands in for zv: what is tested is the runner's
verdict, not zv's behaviour."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py")

# Writes out.txt in the project, a state file in ZOLVANE_HOME, prints its
# homes and a JSON object, and exits with its first argument.
STAND_IN = textwrap.dedent("""\
    #!/bin/sh
    echo "made by $0" > out.txt
    mkdir -p "$ZOLVANE_HOME/state" && echo state > "$ZOLVANE_HOME/state/run.json"
    echo "{\\"home\\": \\"$HOME\\", \\"codex\\": \\"$CODEX_HOME\\", \\"kits\\": \\"${ZOLVANE_KITS_DIR:-}\\"}"
    echo "to stderr" >&2
    exit "$1"
    """)

GOOD = textwrap.dedent("""\
    case the stand-in's tree
    file proj/notes.md
    | kept
    snapshot before
    zv 0
    exit 0
    stderr ~ to stderr
    json home = "$HOME"
    json codex = "$HOME/.codex"
    json kits = ""
    tree proj
    | notes.md = kept
    | out.txt ~ made by
    tree home
    | .zolvane/state/*.json
    same before proj/notes.md
    """)


class Runner(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="zv-scenario-test-")
        self.zv = os.path.join(self.dir.name, "zv")
        with open(self.zv, "w") as f:
            f.write(STAND_IN)
        os.chmod(self.zv, 0o755)

    def tearDown(self):
        self.dir.cleanup()

    def run_scn(self, text):
        path = os.path.join(self.dir.name, "case.scn")
        with open(path, "w") as f:
            f.write(text)
        # The caller's own homes must not reach the program.
        env = dict(os.environ, CODEX_HOME="/nonexistent/codex", ZOLVANE_KITS_DIR="/nonexistent/kits")
        p = subprocess.run([sys.executable, RUNNER, "--zv", self.zv, path], env=env,
                           capture_output=True, text=True)
        return p.returncode, p.stderr

    def test_a_right_case_passes(self):
        rc, err = self.run_scn(GOOD)
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "")

    def test_a_wrong_expectation_fails_naming_the_difference(self):
        cases = [
            ("a file the tree lacks", "| out.txt ~ made by", "| out.txt ~ made by\n| missing.txt",
             11, "tree: the tree under proj differs:\n  missing: missing.txt"),
            ("a file the listing leaves out", "| out.txt ~ made by\n", "",
             11, "tree: the tree under proj differs:\n  unexpected: out.txt"),
            ("other content", "| notes.md = kept", "| notes.md = changed",
             11, "notes.md: expected 'changed\\n', it reads 'kept\\n'"),
            ("a text the file lacks", "| out.txt ~ made by", "| out.txt ~ made twice",
             11, "out.txt: does not hold 'made twice'"),
            ("another exit code", "exit 0", "exit 2", 6, "exit: exit 0, expected 2"),
            ("another JSON value", 'json kits = ""', 'json kits = "/elsewhere"',
             10, 'json: JSON kits is "", expected "/elsewhere"'),
            ("a change since the snapshot", "same before proj/notes.md", "same before proj",
             16, "same: the tree under proj/ is not as at snapshot before:\n  new: proj/out.txt"),
        ]
        for name, old, new, line, message in cases:
            with self.subTest(name):
                self.assertIn(old, GOOD)
                rc, err = self.run_scn(GOOD.replace(old, new, 1))
                self.assertEqual(rc, 1, err)
                self.assertIn(f"case.scn:{line}: case \"the stand-in's tree\" (line 1): ", err)
                self.assertIn(message, err)

    def test_each_case_runs_in_a_fresh_folder_and_a_failure_stops_only_its_case(self):
        rc, err = self.run_scn(textwrap.dedent("""\
            case first
            zv 1
            exit 0
            tree proj
            | never checked
            case second
            tree proj
            tree home
            """))
        self.assertEqual(rc, 1)
        self.assertIn('case.scn:3: case "first" (line 1): exit: exit 1, expected 0', err)
        self.assertNotIn("never checked", err)
        self.assertNotIn('case "second"', err)

    def test_a_path_outside_the_case_folder_is_refused(self):
        rc, err = self.run_scn("case escape\nfile ../outside.txt\n| no\n")
        self.assertEqual(rc, 1)
        self.assertIn("../outside.txt is outside the case's folder", err)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.dir.name), "outside.txt")))


if __name__ == "__main__":
    unittest.main()
