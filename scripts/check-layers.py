#!/usr/bin/env python3
"""Checks the include graph of src/ against the layers.

Layers, lowest first: base, runtime, core and cli (side by side: neither
includes the other), adapters, commands, app. A file may include its own
area and the areas below it; an include that points up or sideways fails.

Inside an area, packages that include one another in a circle fail too,
unless the circle is listed in docs/ARCHITECTURE.md under "Known package
cycles" (one line per cycle: "- `area`: pkg, pkg, ...: reason"); a listed
cycle that is gone fails as well, so the list stays true.

The environment is read only through runtime/env (and userenv, the
product home's .env): a raw getenv, secure_getenv or std::getenv anywhere
else in src/ fails with the file and line.

Usage: check-layers.py [--root DIR]   (DIR holds src/ and docs/)
"""
import argparse
import os
import re
import sys

RANK = {"base": 0, "runtime": 1, "core": 2, "cli": 2, "adapters": 3, "commands": 4, "app": 5}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
KNOWN = re.compile(r"^-\s+`([a-z]+)`:\s*([a-z0-9_, ]+?):")


def sources(src):
    for dirpath, _, files in os.walk(src):
        for f in files:
            if f.endswith((".h", ".cpp")):
                yield os.path.join(dirpath, f)


def place(rel):
    """(area, package) of a path relative to src/; a file directly in an
    area (app/main.cpp) is its own package."""
    parts = rel.split("/")
    if len(parts) < 2 or parts[0] not in RANK:
        return None
    return parts[0], parts[1] if len(parts) > 2 else parts[1].split(".")[0]


def cycles(graph):
    """Strongly connected components of more than one package (Tarjan)."""
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(frozenset(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def known_cycles(doc):
    known = {}
    try:
        lines = open(doc, encoding="utf-8").read().splitlines()
    except OSError:
        return known
    inside = False
    for line in lines:
        if line.startswith("## "):
            inside = line.strip() == "## Known package cycles"
            continue
        m = KNOWN.match(line) if inside else None
        if m:
            pkgs = frozenset(p.strip() for p in m.group(2).split(",") if p.strip())
            known[(m.group(1), pkgs)] = line
    return known


# --- Raw environment reads ------------------------------------------------
# Everything reads the environment through runtime/env, so a test can put
# values in front of it and every runtime's home is resolved in one place.

ENV_OWNERS = ("runtime/env/", "runtime/userenv/")
RAW_GETENV = re.compile(r"(?<![\w.>:])((?:std::|::)?(?:secure_)?getenv)\s*\(")
STRING_LITERAL = re.compile(r'"(?:\\.|[^"\\])*"' + r"|'(?:\\.|[^'\\])*'")


def code_lines(text):
    """(line number, code) with comments and string literals blanked."""
    in_block = False
    for n, line in enumerate(text.split("\n"), 1):
        line = STRING_LITERAL.sub('""', line)
        code = ""
        i = 0
        while i < len(line):
            if in_block:
                end = line.find("*/", i)
                if end < 0:
                    i = len(line)
                    break
                in_block, i = False, end + 2
            elif line.startswith("//", i):
                break
            elif line.startswith("/*", i):
                in_block, i = True, i + 2
            else:
                code += line[i]
                i += 1
        yield n, code


def raw_environment_reads(src):
    problems = []
    for path in sorted(sources(src)):
        rel = os.path.relpath(path, src).replace(os.sep, "/")
        if rel.startswith(ENV_OWNERS):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for n, code in code_lines(text):
            for m in RAW_GETENV.finditer(code):
                problems.append(
                    f"src/{rel}:{n}: reads the environment with {m.group(1)}; only "
                    f"runtime/env and runtime/userenv may: use env::Get, env::Lookup or the "
                    f"home functions in runtime/env/env.h")
    return problems

# --------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    root = ap.parse_args().root
    src = os.path.join(root, "src")
    problems = []
    graph = {}  # area -> package -> packages it includes
    for path in sorted(sources(src)):
        rel = os.path.relpath(path, src).replace(os.sep, "/")
        here = place(rel)
        if here is None:
            continue
        area, pkg = here
        with open(path, encoding="utf-8", errors="replace") as f:
            for n, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                there = place(m.group(1))
                if there is None:
                    continue
                to_area, to_pkg = there
                if to_area == area:
                    if to_pkg != pkg:
                        graph.setdefault(area, {}).setdefault(pkg, set()).add(to_pkg)
                    continue
                if RANK[to_area] >= RANK[area]:
                    problems.append(
                        f"src/{rel}:{n}: {area} includes {m.group(1)} from the {to_area} layer, "
                        f"which is not below it")
    known = known_cycles(os.path.join(root, "docs", "ARCHITECTURE.md"))
    found = set()
    for area in sorted(graph):
        for comp in cycles(graph[area]):
            found.add((area, comp))
            if (area, comp) not in known:
                problems.append(
                    f"src/{area}: packages {', '.join(sorted(comp))} include one another in a "
                    f"circle; break it or list it under \"Known package cycles\" in "
                    f"docs/ARCHITECTURE.md with the reason")
    for key, line in sorted(known.items(), key=lambda kv: kv[1]):
        if key not in found:
            problems.append(f"docs/ARCHITECTURE.md lists a cycle that is no longer there: {line}")
    problems += raw_environment_reads(src)
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
