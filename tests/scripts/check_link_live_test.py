#!/usr/bin/env python3
"""scripts/check-link-live.py: a source file the link drops most of the
code of fails unless listed with a reason, and a listed file that the link
keeps fails.

The check reads the build tree's own commands, so the planted faults are
made in a small build tree of the same shape (a Ninja file with an archive
per area and a zv linked with --gc-sections), compiled and linked for real:
the verdicts come from the linker, not from a stand-in."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-link-live.py")

NINJA = textwrap.dedent("""\
    rule cxx
      command = c++ -O2 -ffunction-sections -fdata-sections -c $in -o $out
    rule ar
      command = rm -f $out && /usr/bin/ar qc $out $in
    rule link
      command = c++ -O2 -fuse-ld=lld -Wl,--gc-sections $in -o $out
    build CMakeFiles/zv.dir/src/app/main.cpp.o: cxx ../src/app/main.cpp
    build CMakeFiles/zv_core.dir/src/core/planted/used.cpp.o: cxx ../src/core/planted/used.cpp
    build CMakeFiles/zv_core.dir/src/core/planted/dead.cpp.o: cxx ../src/core/planted/dead.cpp
    build CMakeFiles/zv_core.dir/src/core/planted/unread.cpp.o: cxx ../src/core/planted/unread.cpp
    build libzv_core.a: ar CMakeFiles/zv_core.dir/src/core/planted/used.cpp.o $
        CMakeFiles/zv_core.dir/src/core/planted/dead.cpp.o $
        CMakeFiles/zv_core.dir/src/core/planted/unread.cpp.o
    build zv_core: phony libzv_core.a
    build zv: link CMakeFiles/zv.dir/src/app/main.cpp.o libzv_core.a
    """)

# Enough code per function that each file is well past the check's floor
# for glue.
BODY = "".join(f"  s = s * 31 + {i}u; s ^= s >> 7;\n" for i in range(40))


def function(name):
    return f"unsigned {name}(unsigned s) {{\n{BODY}  return s;\n}}\n"


class CheckLinkLive(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zv-linklive-test-")
        self.write("build/build.ninja", NINJA)
        # used.cpp: everything called. dead.cpp: linked (main calls one small
        # function) but its big ones never. unread.cpp: no member of it is
        # ever needed, so the link never takes it.
        self.write("src/core/planted/used.cpp", function("Used") + function("UsedToo"))
        self.write("src/core/planted/dead.cpp",
                   "unsigned Tiny(unsigned s) { return s + 1; }\n" + function("Dead") + function("DeadToo"))
        self.write("src/core/planted/unread.cpp", function("Unread"))
        self.main(["Used", "UsedToo", "Tiny"])
        self.write("scripts/link-dead.txt", "# none\n")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, rel, text):
        path = os.path.join(self.dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def main(self, calls):
        decls = "".join(f"unsigned {c}(unsigned);\n" for c in calls)
        body = "".join(f"  s = {c}(s);\n" for c in calls)
        self.write("src/app/main.cpp", f"{decls}int main(int argc, char**) {{\n"
                                       f"  unsigned s = argc;\n{body}  return int(s & 1);\n}}\n")

    def check(self):
        build = os.path.join(self.dir, "build")
        subprocess.run(["ninja", "-C", build, "zv"], check=True, capture_output=True)
        p = subprocess.run([sys.executable, SCRIPT, "--root", self.dir, "--build", build],
                           capture_output=True, text=True)
        return p.returncode, p.stderr

    def test_files_the_link_drops_fail_until_listed_with_a_reason(self):
        rc, err = self.check()
        self.assertEqual(rc, 1)
        lines = err.strip().splitlines()
        self.assertEqual(len(lines), 2, err)
        self.assertRegex(lines[0], r"^src/core/planted/dead\.cpp: the link of zv drops 9\d% of its code")
        self.assertRegex(lines[1], r"^src/core/planted/unread\.cpp: the link of zv drops 100% of its code")
        self.assertIn("list it in scripts/link-dead.txt with what will wire it", lines[0])

        self.write("scripts/link-dead.txt",
                   "src/core/planted/dead.cpp  wire: the planted command\n"
                   "src/core/planted/unread.cpp  platform: Windows, its logic tested here\n")
        rc, err = self.check()
        self.assertEqual(rc, 0, err)

    def test_a_listed_file_the_link_keeps_fails(self):
        self.write("scripts/link-dead.txt",
                   "src/core/planted/dead.cpp  wire: the planted command\n"
                   "src/core/planted/unread.cpp  wire: the planted command\n")
        # The command lands: main now calls what was dead.
        self.main(["Used", "UsedToo", "Tiny", "Dead", "DeadToo"])
        rc, err = self.check()
        self.assertEqual(rc, 1)
        self.assertEqual(err.strip().splitlines(), [
            "src/core/planted/dead.cpp is listed in scripts/link-dead.txt but zv keeps 100% of its "
            "code: drop the line"], err)

    def test_list_lines_need_a_reason_and_a_file_of_zv(self):
        self.write("scripts/link-dead.txt",
                   "src/core/planted/dead.cpp\n"
                   "src/core/planted/unread.cpp  wire: the planted command\n"
                   "src/core/planted/gone.cpp  wire: the planted command\n")
        rc, err = self.check()
        self.assertEqual(rc, 1)
        self.assertIn("scripts/link-dead.txt:1: src/core/planted/dead.cpp needs a reason", err)
        self.assertIn("scripts/link-dead.txt: src/core/planted/gone.cpp is not a source file of zv", err)
        self.assertNotIn("unread.cpp", err)


if __name__ == "__main__":
    unittest.main()
