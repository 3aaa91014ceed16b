#!/usr/bin/env python3
"""CI cannot pass by skipping: with ZV_REQUIRE_RUNTIMES=1 a program missing
from tools/ fails before the build (scripts/test-programs.sh), and a test
that skipped for want of one fails the run (scripts/test-summary.py), while
a skip for a limit of the host is only counted."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

PROGRAMS = [
    "tools/runtimes/node_modules/.bin/claude",
    "tools/runtimes/node_modules/.bin/codex",
    "tools/runtimes/node_modules/.bin/pi",
    "tools/runtimes/node_modules/opencode-linux-x64/bin/opencode",
    "tools/bench/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage",
    "tools/mcp/node_modules/.bin/mcp-server-everything",
]


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZV_TEST_") and k != "ZV_REQUIRE_RUNTIMES"}
    env.update(extra)
    return env


class RequiredPrograms(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zv-ci-require-")
        for rel in PROGRAMS:
            path = os.path.join(self.dir, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(path, 0o755)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def programs(self, **env):
        script = os.path.join(ROOT, "scripts", "test-programs.sh")
        cmd = f'. "{script}"; zv_test_programs "{self.dir}" && env | grep "^ZV_TEST_" | sort'
        return subprocess.run(["bash", "-c", cmd], capture_output=True, text=True,
                              env=clean_env(ZV_TEST_NODE="/usr/bin/true", **env))

    def test_every_program_present_is_named_for_the_tests(self):
        p = self.programs(ZV_REQUIRE_RUNTIMES="1")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(f"ZV_TEST_CODEX={self.dir}/tools/runtimes/node_modules/.bin/codex", p.stdout)
        self.assertIn("ZV_TEST_MCP_SERVER=", p.stdout)

    def test_a_runtime_missing_from_tools_fails_when_required_and_is_said_otherwise(self):
        os.remove(os.path.join(self.dir, "tools/runtimes/node_modules/.bin/codex"))
        required = self.programs(ZV_REQUIRE_RUNTIMES="1")
        self.assertEqual(required.returncode, 1)
        self.assertIn("a required program is missing: ZV_TEST_CODEX", required.stderr)
        self.assertIn("scripts/setup-runtimes.sh", required.stderr)
        relaxed = self.programs()
        self.assertEqual(relaxed.returncode, 0, relaxed.stderr)
        self.assertIn("not installed, its tests will skip: ZV_TEST_CODEX", relaxed.stderr)


JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="zv" tests="4" failures="0" disabled="0" skipped="3">
  <testcase name="Kit.Runs" classname="Kit.Runs" time="0.1" status="run">
    <system-out>[ RUN      ] Kit.Runs
[       OK ] Kit.Runs</system-out>
  </testcase>
  <testcase name="Sandbox.RealPodman" classname="Sandbox.RealPodman" time="0.1" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>[ RUN      ] Sandbox.RealPodman
tests/install/sandbox/podman_test.cpp:40: Skipped
the host's cgroups are v1: the canary cannot prove limits

[  SKIPPED ] Sandbox.RealPodman</system-out>
  </testcase>
  <testcase name="Perms.OtherOwner" classname="Perms.OtherOwner" time="0.1" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>tests/x.cpp:9: Skipped
root reads every folder
</system-out>
  </testcase>
  %s
</testsuite>
"""

MISSING_CASE = """<testcase name="Codex.Session" classname="Codex.Session" time="0.1" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>tests/blackbox/kit_codex_session_test.cpp:77: Skipped
%s
</system-out>
  </testcase>"""


class SkipSummary(unittest.TestCase):
    def summary(self, body, *args):
        with tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False) as f:
            f.write(JUNIT % body)
        try:
            return subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "test-summary.py"),
                                   *args, "--label", "normal build", f.name],
                                  capture_output=True, text=True)
        finally:
            os.remove(f.name)

    def test_host_limits_are_counted_with_their_reasons(self):
        p = self.summary("", "--require")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("test: normal build: 2 skipped", p.stdout)
        self.assertIn("1 x the host's cgroups are v1: the canary cannot prove limits: Sandbox.RealPodman",
                      p.stdout)
        self.assertIn("1 x root reads every folder: Perms.OtherOwner", p.stdout)

    def test_a_skip_for_a_missing_program_fails_only_when_required(self):
        for reason in ("the codex program is not installed (set ZV_TEST_CODEX)",
                       "node is not installed",
                       "the pinned MCP server is not installed (scripts/setup-mcp-servers.sh)",
                       "needs age (scripts/setup-deps.sh)"):
            with self.subTest(reason):
                body = MISSING_CASE % reason
                required = self.summary(body, "--require")
                self.assertEqual(required.returncode, 1)
                self.assertIn("3 skipped", required.stdout)
                self.assertIn("1 tests skipped for want of a program", required.stderr)
                self.assertIn("Codex.Session", required.stderr)
                self.assertEqual(self.summary(body).returncode, 0)

    def test_an_unreadable_report_is_an_error(self):
        p = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "test-summary.py"),
                            "/nonexistent/ctest-junit.xml"], capture_output=True, text=True)
        self.assertEqual(p.returncode, 2)
        self.assertIn("cannot read", p.stderr)


if __name__ == "__main__":
    unittest.main()
