#!/usr/bin/env python3
"""Checks that every package is live: reached from src/app by includes.

The app's files are reached; a reached file reaches every package it
includes, and a reached package reaches through all of its files (its .cpp
files are linked once any of its headers is used). A package that nothing
reaches is code built ahead of its caller, or dead. Either it is listed in
docs/ARCHITECTURE.md under the heading "Not wired yet", one line each:

    - `area/package`: wired by <the issue or subsystem that will call it>

or the check fails. A listed package that is reached fails too, so the list
stays true; so does a listed package that does not exist. A package with
no header of its own cannot be included; it defines what is declared
elsewhere (base/fmtlib: fmt's compiled part) and counts as reached.

Usage: check-live.py [--root DIR]   (DIR holds src/ and docs/)
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LISTED = re.compile(r"^-\s+`([a-z0-9_]+/[a-z0-9_]+)`:\s*wired by\s+\S")
HEADING = "Not wired yet"


def package_of(rel):
    """The package a path relative to src/ belongs to, as "area/package";
    a file directly in an area (app/main.cpp) belongs to the area itself.
    The one place that knows the layout src/<area>/<package>/."""
    parts = rel.split("/")
    if len(parts) < 2:
        return None
    if len(parts) == 2:
        return parts[0]
    return f"{parts[0]}/{parts[1]}"


def packages(src):
    """package -> the paths (relative to src/) of its .h and .cpp files."""
    out = {}
    for dirpath, _, files in os.walk(src):
        for name in files:
            if name.endswith((".h", ".cpp")):
                rel = os.path.relpath(os.path.join(dirpath, name), src).replace(os.sep, "/")
                pkg = package_of(rel)
                if pkg is not None:
                    out.setdefault(pkg, []).append(rel)
    return out


def reached(src, pkgs):
    """The packages reached from the app's files."""
    includes = {}
    for pkg, files in pkgs.items():
        targets = set()
        for rel in files:
            with open(os.path.join(src, rel), encoding="utf-8", errors="replace") as f:
                for inc in INCLUDE.findall(f.read()):
                    there = package_of(inc)
                    if there in pkgs and there != pkg:
                        targets.add(there)
        includes[pkg] = targets
    # A package without a header of its own cannot be included: it defines
    # what is declared elsewhere (base/fmtlib, fmt's compiled part) and is
    # linked for that.
    seen = {p for p, files in pkgs.items() if p == "app" or not any(f.endswith(".h") for f in files)}
    todo = list(seen)
    while todo:
        for nxt in includes[todo.pop()]:
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


def listed(doc):
    """package -> its line under "Not wired yet"; and the lines there that
    do not have the expected form."""
    out, bad = {}, []
    try:
        lines = open(doc, encoding="utf-8").read().splitlines()
    except OSError:
        return out, bad
    inside = False
    for line in lines:
        if line.startswith("#"):
            inside = line.lstrip("#").strip() == HEADING
            continue
        if not inside or not line.startswith("- "):
            continue
        m = LISTED.match(line)
        if m:
            out[m.group(1)] = line
        else:
            bad.append(line)
    return out, bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    root = ap.parse_args().root
    src = os.path.join(root, "src")
    pkgs = packages(src)
    live = reached(src, pkgs)
    known, bad = listed(os.path.join(root, "docs", "ARCHITECTURE.md"))
    problems = [
        f"docs/ARCHITECTURE.md: under \"{HEADING}\" a line must read "
        f"\"- `area/package`: wired by ...\": {line}" for line in bad]
    for pkg in sorted(pkgs):
        if pkg not in live and pkg not in known:
            problems.append(
                f"src/{pkg}: nothing reached from src/app includes it; wire it, remove it, or "
                f"list it under \"{HEADING}\" in docs/ARCHITECTURE.md with what will wire it")
    for pkg, line in sorted(known.items()):
        if pkg not in pkgs:
            problems.append(f"docs/ARCHITECTURE.md lists a package that does not exist: {line}")
        elif pkg in live:
            problems.append(
                f"docs/ARCHITECTURE.md lists src/{pkg} as not wired yet, but src/app reaches it "
                f"now; take it off the list: {line}")
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
