#!/usr/bin/env python3
"""Checks the include graph of src/ against the layers.

Layers, lowest first: base, runtime, core and cli (side by side: neither
includes the other), adapters, commands, app. A file may include its own
area and the areas below it; an include that points up or sideways fails.

Inside an area, packages that include one another in a circle fail too,
unless the circle is listed in docs/ARCHITECTURE.md under "Known package
cycles" (one line per cycle: "- `area`: pkg, pkg, ...: reason"); a listed
cycle that is gone fails as well, so the list stays true.

A file under src/commands includes no runtime's internal header: of
src/adapters only the framework, the packages every runtime shares and the
runtime headers declared public (see the block "Commands reach a runtime
only through the adapter framework" below).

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


# ---- Commands reach a runtime only through the adapter framework ---------
#
# A file under src/commands may include, of src/adapters, the framework's
# public headers only: the framework itself (adapters/adapter/), the
# packages that serve every runtime (SHARED_ADAPTER_PACKAGES), and the few
# runtime headers made public on purpose (PUBLIC_RUNTIME_HEADERS, each with
# its reason). Every other adapters package is one runtime's, and its headers
# are that runtime's internals: what a command needs of them goes behind a
# framework interface or a hook of the runtime's Behaviour
# (adapters/adapter/behaviour.h). A new adapters package is a runtime's
# unless it is added to the shared list.
#
# The includes that still wait for that move are listed in the file
# PENDING_COMMAND_INCLUDES names, one "file header" pair a line (a line
# starting with "#" is a comment); an entry whose include is gone fails as
# well, so the list only shrinks.

SHARED_ADAPTER_PACKAGES = {
    "adapter",          # the framework: contracts, the runtime table, behaviours
    "agentmodel",       # the agent model vocabulary every runtime's agents take
    "agentmodelstate",  # what zv last wrote into each runtime's agent files
    "agentmodelsvc",    # the one service the commands change agent models through
    "codingagents",     # which registered runtimes' programs are installed
    "hookrefs",         # which hook manifest an install uses, for any runtime
    "packageservices",  # the hook model and the emitters package projection runs
    "supporttier",      # the support grid over every row
    "writefamily",      # the write family OpenCode, Grok Build and DSH share
}

PUBLIC_RUNTIME_HEADERS = {
    # The agent runtime server's entry point: the codex-runtime command exists
    # to run it, and it takes its options from that command's flags.
    "adapters/codexruntime/server.h": "the codex-runtime command runs this server",
}

# The pending list's file, relative to the root; a root without it has none.
PENDING_COMMAND_INCLUDES = "scripts/command-includes-pending.txt"

COMMAND_INCLUDE = re.compile(r'^\s*#\s*include\s+"(adapters/([a-z0-9_]+)/[^"]+)"')


def pending_command_includes(root):
    pending = set()
    try:
        lines = open(os.path.join(root, PENDING_COMMAND_INCLUDES), encoding="utf-8").read()
    except OSError:
        return pending
    for line in lines.splitlines():
        if line.strip() and not line.startswith("#"):
            path, header = line.split()
            pending.add((path, header))
    return pending


def check_command_runtime_includes(root, src):
    """Problems of the rule above: a command's include of a runtime's internal
    header (file and line), and a pending entry no longer needed."""
    pending = pending_command_includes(root)
    problems, seen = [], set()
    commands = os.path.join(src, "commands")
    for path in sorted(sources(commands)):
        rel = "src/" + os.path.relpath(path, src).replace(os.sep, "/")
        with open(path, encoding="utf-8", errors="replace") as f:
            for n, line in enumerate(f, 1):
                m = COMMAND_INCLUDE.match(line)
                if not m:
                    continue
                header, package = m.group(1), m.group(2)
                if package in SHARED_ADAPTER_PACKAGES or header in PUBLIC_RUNTIME_HEADERS:
                    continue
                if (rel, header) in pending:
                    seen.add((rel, header))
                    continue
                problems.append(
                    f"{rel}:{n}: a command includes {header}, an internal header of the "
                    f"{package} runtime; reach it through the adapter framework "
                    f"(adapters/adapter/, a hook of the runtime's Behaviour)")
    for rel, header in sorted(pending - seen):
        problems.append(
            f"{PENDING_COMMAND_INCLUDES} lists {rel} {header}, which is no longer included: "
            f"take the entry out")
    return problems

# ---- end of the commands' runtime include rule ---------------------------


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
    problems += check_command_runtime_includes(root, src)
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
