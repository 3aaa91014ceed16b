#!/usr/bin/env python3
"""scripts/tsan-tests.py: every file that starts threads has a test under
ThreadSanitizer, and what it names exists."""
import importlib.util
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from scripttree import ROOT, TreeTestCase  # noqa: E402


class TSanTests(TreeTestCase):
    def test_the_tree_passes_with_one_line_per_test_program(self):
        rc, out, err = self.tree.run("tsan-tests.py")
        self.assertEqual(rc, 0, err)
        lines = dict(line.split(" ", 1) for line in out.splitlines())
        self.assertEqual(lines["zv_base_tests"], "Parallel*")
        self.assertIn("MCPStdio.*", lines["zv_platform_tests"].split(":"))
        self.assertIn("zv_core_tests", lines)

    def test_a_planted_thread_starting_file_without_a_test_fails(self):
        cases = [
            ("a named thread", "std::thread t([] {});\nt.join();"),
            ("a temporary jthread", "auto t = std::jthread([] {});"),
            ("std::async", "auto f = std::async(std::launch::async, [] {});"),
            ("pthread_create", "pthread_t t; pthread_create(&t, nullptr, run, nullptr);"),
            ("the worker pool", "parallel::ForEach(n, 4, [](size_t) {});"),
        ]
        for name, body in cases:
            with self.subTest(name):
                self.tree.write("src/platform/planted/worker.cpp", f"void Go() {{\n  {body}\n}}\n")
                rc, out, err = self.tree.run("tsan-tests.py")
                self.assertEqual(rc, 1)
                self.assertEqual(out, "")
                self.assertIn("src/platform/planted/worker.cpp starts threads but no test runs it "
                              "under ThreadSanitizer", err)

    def test_what_starts_no_thread_is_left_out(self):
        self.tree.write("src/platform/planted/worker.cpp",
                        "// std::thread would do, but\n"
                        "unsigned n = std::thread::hardware_concurrency();\n"
                        "std::atomic<std::thread::id> holder;\n"
                        'const char* s = "std::thread";\n')
        rc, _, err = self.tree.run("tsan-tests.py")
        self.assertEqual(rc, 0, err)

    def test_a_pattern_without_a_test_and_a_key_without_threads_fail(self):
        # The covering test renamed: the pattern names nothing any more.
        rel = "tests/platform/mcpstdio/mcpstdio_test.cpp"
        self.tree.write(rel, self.tree.read(rel).replace("TEST(MCPStdio,", "TEST(Renamed,"))
        # A removal's unlinks no longer side by side: its key covers nothing.
        self.tree.write("src/state/backups/util.cpp", "int x;\n")
        rc, _, err = self.tree.run("tsan-tests.py")
        self.assertEqual(rc, 1)
        self.assertIn("MCPStdio.* matches no test of zv_platform_tests", err)
        self.assertIn("COVER names src/state/backups/util.cpp, which starts no threads any more", err)

    def test_a_new_thread_starting_file_beside_keyed_ones_needs_its_own_key(self):
        # Each folder already holds keyed files whose tests start threads;
        # those tests say nothing about a newcomer's threads.
        for rel in ("src/install/installtxn/flusher.cpp", "src/insight/sessions/watch.cpp",
                    "src/commands/kitcmd/prefetch.cpp"):
            with self.subTest(rel):
                self.tree.write(rel, "void Go() {\n  std::thread t([] {});\n  t.join();\n}\n")
                rc, out, err = self.tree.run("tsan-tests.py")
                self.tree.undo()
                self.assertEqual(rc, 1)
                self.assertEqual(out, "")
                self.assertIn(f"{rel} starts threads but no test runs it under ThreadSanitizer", err)

    def test_a_folder_key_fails(self):
        spec = importlib.util.spec_from_file_location(
            "tsan_tests", os.path.join(ROOT, "scripts", "tsan-tests.py"))
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        cover = {k: v for k, v in mod.COVER.items() if not k.startswith("src/commands/kitcmd/")}
        cover["src/commands/kitcmd/"] = ["zv_commands_tests:InstallProgressReporter.*"]
        mod.COVER = cover
        problems, _, _ = mod.check(self.tree.dir)
        self.assertIn("scripts/tsan-tests.py: COVER names the folder src/commands/kitcmd/: key each "
                      "thread-starting file in it on its own, with the tests that start its threads",
                      problems)
        self.assertIn("src/commands/kitcmd/progress.cpp starts threads but no test runs it under "
                      "ThreadSanitizer: add a line to COVER in scripts/tsan-tests.py naming a test "
                      "that starts them", problems)


if __name__ == "__main__":
    unittest.main()
