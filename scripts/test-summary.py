#!/usr/bin/env python3
"""Counts the tests a ctest run skipped, grouped by the reason each gave, and
fails a run that must not skip for want of a program.

A test that cannot run here says why (GoogleTest's GTEST_SKIP() << reason);
ctest records the skip and the test's output in the JUnit file that
`ctest --output-junit` writes. Left alone, those reasons scroll past in a
run of thousands of tests, so a green run can hide that the strongest tests
never ran. This prints one line per reason with its count and the tests it
covers. With --require (scripts/test.sh passes it when ZV_REQUIRE_RUNTIMES=1,
as .ci/run sets it) a skip whose reason names a program the setup scripts
install (the agent programs, ccusage, the MCP server, Node, or a Debian
package of scripts/setup-deps.sh) fails the run: there it is a broken
setup, not a limit of the host.

Usage: test-summary.py [--require] [--label NAME] JUNIT.xml
"""
import argparse
import collections
import re
import sys
import xml.etree.ElementTree as ET

# What a skip for a missing program says: the variables that name the
# programs, the setup scripts that install them, and "<program> is not
# installed" / "needs <package>" in the words the tests use.
MISSING_PROGRAM = re.compile(
    r"ZV_TEST_[A-Z_]+|scripts/setup-[a-z-]+\.sh|"
    r"\b(claude|codex|pi|opencode|ccusage|node|node\.js|mcp server|age|age-keygen|strace|"
    r"python3|sqlite3|script)\b[^.;]*\b(is not installed|are not installed|not installed|is needed|"
    r"is not set)|"
    r"\bno (node|node\.js)\b|\bneeds (age|strace|sqlite3|python3)\b",
    re.I)

SKIP_LINE = re.compile(r"^(?:.*?:\d+: )?Skipped\s*$")


def skip_reason(output):
    """The reason GoogleTest printed after "file:line: Skipped", else the
    first line of the output that says why."""
    lines = (output or "").splitlines()
    for i, line in enumerate(lines):
        if SKIP_LINE.match(line.strip()):
            rest = [l.strip() for l in lines[i + 1:] if l.strip() and not l.startswith("[")]
            if rest:
                return rest[0]
    return "(no reason given)"


def skipped_tests(path):
    tree = ET.parse(path)
    for case in tree.getroot().iter("testcase"):
        if case.find("skipped") is None and case.get("status") not in ("notrun", "skipped"):
            continue
        if case.get("status") == "disabled":
            continue
        out = case.findtext("system-out") or ""
        yield case.get("name", "?"), skip_reason(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--require", action="store_true")
    parser.add_argument("--label", default="tests")
    parser.add_argument("junit")
    args = parser.parse_args()
    try:
        skipped = list(skipped_tests(args.junit))
    except (OSError, ET.ParseError) as e:
        print(f"test-summary: cannot read {args.junit}: {e}", file=sys.stderr)
        return 2
    by_reason = collections.defaultdict(list)
    for name, reason in skipped:
        by_reason[reason].append(name)
    print(f"test: {args.label}: {len(skipped)} skipped")
    for reason, names in sorted(by_reason.items(), key=lambda kv: (-len(kv[1]), kv[0])):
        shown = ", ".join(sorted(names)[:4]) + (f" and {len(names) - 4} more" if len(names) > 4 else "")
        print(f"test:   {len(names)} x {reason}: {shown}")
    if args.require:
        broken = sorted(name for name, reason in skipped if MISSING_PROGRAM.search(reason))
        if broken:
            print(f"test: {args.label}: {len(broken)} tests skipped for want of a program the setup "
                  "installs, which ZV_REQUIRE_RUNTIMES=1 forbids: " + ", ".join(broken), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
