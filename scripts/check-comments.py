#!/usr/bin/env python3
"""Checks that opening comments and the map stay short.

A file's opening comment says what the file is and why in about 15 lines;
longer design notes go to docs/design/<topic>.md, linked from the header
("Design: docs/design/<topic>.md") and from the map. The check fails for
any .h or .cpp under src/ whose opening comment is LIMIT lines or more (no
list of exceptions), and when docs/ARCHITECTURE.md is over BUDGET lines, so
a new section of the map replaces text rather than adds it.

The opening comment is the first comment block of the file: leading blank
lines and a `#pragma once` before it are skipped; it runs over comment
lines (`//` lines and `/* ... */` blocks) and the blank lines between
them, and ends at the first other line (an #include is code: a comment
after the includes is not the opening one). Its length is counted from its
first comment line to its last, blank lines inside included.

Usage: check-comments.py [--root DIR] [--report]
  --report  prints the figures (opening comments of LIMIT lines or more,
            the longest, the map's lines) and fails only as the check does.
"""
import argparse
import os
import sys

LIMIT = 30
BUDGET = 554
MAP = os.path.join("docs", "ARCHITECTURE.md")


def opening_comment(lines):
    """The number of lines of the opening comment of a file's lines."""
    first = last = None
    in_block = False
    for i, raw in enumerate(lines):
        line = raw.strip()
        if in_block:
            last = i
            if "*/" in line:
                in_block = False
            continue
        if not line:
            continue
        if first is None and line == "#pragma once":
            continue
        if line.startswith("//"):
            first = i if first is None else first
            last = i
            continue
        if line.startswith("/*"):
            first = i if first is None else first
            last = i
            in_block = "*/" not in line[2:]
            continue
        break
    return 0 if first is None else last - first + 1


def measure(root):
    """(path relative to root, opening comment lines) for every source."""
    out = []
    for dirpath, dirs, files in os.walk(os.path.join(root, "src")):
        dirs.sort()
        for name in sorted(files):
            if name.endswith((".h", ".cpp")):
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    n = opening_comment(f.read().splitlines())
                out.append((os.path.relpath(path, root).replace(os.sep, "/"), n))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    ap.add_argument("--report", action="store_true")
    args = ap.parse_args()
    sizes = measure(args.root)
    with open(os.path.join(args.root, MAP), encoding="utf-8") as f:
        map_lines = len(f.read().splitlines())
    long = [(rel, n) for rel, n in sizes if n >= LIMIT]
    if args.report:
        top = max(sizes, key=lambda s: s[1], default=("-", 0))
        print(f"opening comments of {LIMIT}+ lines: {len(long)}")
        print(f"longest opening comment: {top[1]} lines ({top[0]})")
        print(f"{MAP}: {map_lines} lines (budget {BUDGET})")
        for rel, n in sorted(long, key=lambda s: -s[1]):
            print(f"  {n:4d} {rel}")
    failed = False
    for rel, n in long:
        print(f"{rel}: opening comment of {n} lines (limit {LIMIT - 1}); "
              "move design notes to docs/design/<topic>.md", file=sys.stderr)
        failed = True
    if map_lines > BUDGET:
        print(f"{MAP}: {map_lines} lines, over its budget of {BUDGET}; "
              "a new section replaces text (detail goes to docs/design/)", file=sys.stderr)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
