#!/usr/bin/env python3
"""Checks the include graph of src/ against the layers.

Layers, lowest first: base, runtime, core and cli (side by side: neither
includes the other), adapters, commands, app. A file may include its own
area and the areas below it; an include that points up or sideways fails.

Inside an area, packages that include one another in a circle fail too,
unless the circle is listed in docs/ARCHITECTURE.md under "Known package
cycles" (one line per cycle: "- `area`: pkg, pkg, ...: reason"); a listed
cycle that is gone fails as well, so the list stays true.

Heavy library headers (libsodium, RE2, OpenSSL, SQLite, libfyaml, toml++,
zstd, zlib, utf8proc, c-ares, libidn2, argon2, and fmt beyond fmt/core.h)
stay out of public headers: a header of src/ may include one only when it
is private to its package, named internal.h or *_internal.h and included
by no file of another package.

Usage: check-layers.py [--root DIR]   (DIR holds src/ and docs/)
"""
import argparse
import os
import re
import sys

RANK = {"base": 0, "runtime": 1, "core": 2, "cli": 2, "adapters": 3, "commands": 4, "app": 5}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SYSTEM = re.compile(r'^\s*#\s*include\s+<([^>]+)>')
HEAVY = re.compile(r"^(sodium\.h|sodium/|re2/|openssl/|sqlite3\.h|libfyaml\.h|toml\+\+/|zstd\.h|"
                   r"zlib\.h|utf8proc\.h|ares\.h|idn2\.h|argon2\.h|fmt/(?!core\.h$))")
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


def private_header(rel):
    name = rel.rsplit("/", 1)[-1]
    return name == "internal.h" or name.endswith("_internal.h")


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    root = ap.parse_args().root
    src = os.path.join(root, "src")
    problems = []
    graph = {}  # area -> package -> packages it includes
    private = {}  # private header -> its package
    includes = []  # (file, line, its place, included path)
    for path in sorted(sources(src)):
        rel = os.path.relpath(path, src).replace(os.sep, "/")
        here = place(rel)
        if here is None:
            continue
        area, pkg = here
        with open(path, encoding="utf-8", errors="replace") as f:
            for n, line in enumerate(f, 1):
                lib = SYSTEM.match(line)
                if lib and rel.endswith(".h") and HEAVY.match(lib.group(1)):
                    if private_header(rel):
                        private[rel] = here
                    else:
                        problems.append(
                            f"src/{rel}:{n}: a public header includes <{lib.group(1)}>; move it into "
                            f"the .cpp files (pimpl), or into a header private to the package "
                            f"(internal.h or *_internal.h)")
                m = INCLUDE.match(line)
                if not m:
                    continue
                includes.append((rel, n, here, m.group(1)))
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
    for rel, n, here, inc in includes:
        if inc in private and private[inc] != here:
            problems.append(
                f"src/{rel}:{n}: includes {inc}, which is private to src/{'/'.join(private[inc])} "
                f"(it includes a heavy library header)")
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
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
