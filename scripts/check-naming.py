#!/usr/bin/env python3
"""Holds zv's naming rule (docs/ARCHITECTURE.md, "Names"; the rule itself is
the repository's .clang-tidy) on every line of src/ changed since the rule
was adopted.

The rule came late to a tree that mixes styles, so it binds what is written
from then on: the lines `git diff <base>` adds or changes, the base being the
commit scripts/naming-base.txt names (a file not yet committed counts whole;
a file moved counts only for the lines its move changed).
Each changed .cpp is parsed by clang-tidy with the rule, a changed header
through the .cpp beside it or one that includes it, and only diagnostics on
changed lines count. Windows-only files are left out: they do not parse on
Linux (scripts/check-windows.py compiles them).

Usage: check-naming.py [--root DIR] [--base REV] [--jobs N] [--list] [--all FILE ...]
--list prints the files and lines that would be checked; --all checks the
named files whole (what the planted-fault test uses). Exit 0 when every
changed name follows the rule, 1 with the names that do not, 2 when
clang-tidy or the base commit is missing (scripts/setup-deps.sh installs
clang-tidy; a shallow clone lacks history).
"""
import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

DEFAULT_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
TIDY_NAMES = ("clang-tidy-16", "clang-tidy")
FLAGS = ["-std=c++20", "-D_GNU_SOURCE", "-Wno-unknown-warning-option"]
WINDOWS_ONLY = re.compile(r"(_win32|_windows[^/]*|/windows)\.cpp$")
HUNK = re.compile(r"^@@ -\d+(?:,\d+)? \+(\d+)(?:,(\d+))? @@")
DIAG = re.compile(r"^(.+?):(\d+):(\d+): warning: (.+) \[readability-identifier-naming\]$")


def git(root, *args):
    return subprocess.run(["git", "-C", root, *args], capture_output=True, text=True)


def base_commit(root, given):
    rev = given
    if not rev:
        with open(os.path.join(root, "scripts", "naming-base.txt"), encoding="utf-8") as f:
            rev = next(l.strip() for l in f if l.strip() and not l.startswith("#"))
    p = git(root, "rev-parse", "--verify", "--quiet", rev + "^{commit}")
    if p.returncode != 0:
        return None, rev
    return p.stdout.strip(), rev


def changed_lines(root, base):
    """{relative path: [[first, last], ...]} of lines added since base."""
    out = {}
    diff = git(root, "diff", "-U0", "--no-color", "--find-renames", base, "--", "src")
    if diff.returncode != 0:
        raise RuntimeError(diff.stderr.strip())
    path = None
    for line in diff.stdout.splitlines():
        if line.startswith("+++ "):
            path = line[6:] if line.startswith("+++ b/") else None
            continue
        m = HUNK.match(line)
        if m and path and path.endswith((".h", ".cpp")):
            first, count = int(m.group(1)), int(m.group(2) or "1")
            if count:
                out.setdefault(path, []).append([first, first + count - 1])
    untracked = git(root, "ls-files", "--others", "--exclude-standard", "--", "src")
    for rel in untracked.stdout.split():
        if rel.endswith((".h", ".cpp")):
            out[rel] = [[1, 1 << 30]]
    return {p: r for p, r in out.items() if not WINDOWS_ONLY.search(p)}


def includer_of(root, header, sources):
    """A .cpp that parses header: its sibling, else one that includes it."""
    sibling = header[:-2] + ".cpp"
    if sibling in sources:
        return sibling
    inc = '#include "' + header[len("src/"):] + '"'
    for rel in sources:
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            if inc in f.read():
                return rel
    return None


def translation_units(root, files):
    sources = sorted(
        os.path.relpath(os.path.join(d, n), root)
        for d, _, names in os.walk(os.path.join(root, "src")) for n in names
        if n.endswith(".cpp") and not WINDOWS_ONLY.search(os.path.join(d, n)))
    units, orphans = set(), []
    for rel in files:
        if rel.endswith(".cpp"):
            units.add(rel)
            continue
        tu = includer_of(root, rel, sources)
        if tu:
            units.add(tu)
        else:
            orphans.append(rel)
    return sorted(units), orphans


def run_tidy(tidy, root, unit, filter_file):
    # The filter goes in a response file: over a long history of changes it
    # outgrows what one command-line argument may hold.
    cmd = [tidy, "--quiet", "--config-file=" + os.path.join(root, ".clang-tidy"),
           "@" + filter_file, os.path.join(root, unit), "--",
           *FLAGS, "-I", os.path.join(root, "src")]
    p = subprocess.run(cmd, capture_output=True, text=True)
    found = []
    for line in p.stdout.splitlines():
        m = DIAG.match(line.strip())
        if m:
            found.append((os.path.relpath(m.group(1), root), int(m.group(2)), m.group(4)))
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=DEFAULT_ROOT)
    ap.add_argument("--base")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--all", nargs="+", metavar="FILE")
    args = ap.parse_args()
    root = os.path.abspath(args.root)

    if args.all:
        lines = {rel: [[1, 1 << 30]] for rel in args.all}
    else:
        base, rev = base_commit(root, args.base)
        if base is None:
            print(f"check-naming: the base commit {rev} is not in this clone "
                  "(a shallow clone? fetch its history)", file=sys.stderr)
            return 2
        lines = changed_lines(root, base)
    if args.list:
        for rel, ranges in sorted(lines.items()):
            print(rel, " ".join(f"{a}-{b}" for a, b in ranges))
        return 0
    if not lines:
        print("check-naming: no changed lines in src/")
        return 0
    tidy = next((shutil.which(n) for n in TIDY_NAMES if shutil.which(n)), None)
    if tidy is None:
        print("check-naming: clang-tidy is missing (scripts/setup-deps.sh installs it)",
              file=sys.stderr)
        return 2
    units, orphans = translation_units(root, sorted(lines))
    line_filter = [{"name": os.path.join(root, rel), "lines": r} for rel, r in lines.items()]
    bad = set()
    with tempfile.TemporaryDirectory(prefix="zv-naming-") as tmp:
        filter_file = os.path.join(tmp, "line-filter.rsp")
        with open(filter_file, "w") as f:
            # Single quotes: the response file's tokenizer leaves the JSON's
            # double quotes and backslashes as they are inside them.
            f.write("'--line-filter=" + json.dumps(line_filter) + "'\n")
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            for found in pool.map(lambda u: run_tidy(tidy, root, u, filter_file), units):
                bad.update(found)
    for rel in orphans:
        print(f"check-naming: {rel}: no source file includes it, so it was not checked")
    for rel, line, what in sorted(bad):
        print(f"{rel}:{line}: {what}")
    if bad:
        sys.stdout.flush()
        print(f"check-naming: {len(bad)} name(s) against the rule in docs/ARCHITECTURE.md "
              "(\"Names\")", file=sys.stderr)
        return 1
    print(f"check-naming: {len(units)} files checked, {sum(len(r) for r in lines.values())} "
          "changed ranges follow the naming rule")
    return 0


if __name__ == "__main__":
    sys.exit(main())
