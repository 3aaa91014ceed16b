#!/usr/bin/env python3
"""Prints the figures that say how much of the kit wing still picks its
behaviour by runtime, so a restructuring can be measured before and after
by anyone, the same way each time.

- files that pick behaviour by runtime, and the sites that do it, as
  scripts/runtimepicks.py defines them (the same definition
  scripts/check-layers.py holds the tree to): comparisons with a runtime's
  id and hooks called through a fixed id outside the runtime table and the
  runtime's own adapter package; and comparisons with one of Claude Code's
  delivery modes anywhere but the table;
- the hooks of `framework::Behaviour`, and how many exactly one runtime
  fills (from the runtimes' `behaviour.cpp`), an optional capability
  counting as one; and the hooks of each optional capability;
- the fields of `framework::InstallRequest`;
- the size of the kit commands and of each package of the kit engine's
  area, and the longest functions of the kit wing;
- the packages of src/commands that include one another in a circle.

Usage: house-figures.py [--root DIR]. Reads files only; prints one
"name: value" line per figure.
"""
import argparse
import importlib.util
import os
import re

import runtimepicks
from runtimepicks import sources

DEFAULT_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
KIT_COMMANDS = ("src/commands/kitcmd", "src/commands/updatecmd")
# The kit engine's area: every package under it counts as kit wing too.
KIT_ENGINE = "src/kits"


def kit_wing(root):
    engine = os.path.join(root, KIT_ENGINE)
    pkgs = sorted(os.listdir(engine)) if os.path.isdir(engine) else []
    return list(KIT_COMMANDS) + [f"{KIT_ENGINE}/{p}" for p in pkgs
                                 if os.path.isdir(os.path.join(engine, p))]


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def picks_by_runtime(root, ids):
    delivered = runtimepicks.deliveries(root)
    files, counts = set(), {kind: 0 for kind in runtimepicks.KINDS}
    for rel, path in sources(root):
        if runtimepicks.in_table(rel):
            continue
        own = runtimepicks.own_runtime(rel)
        for site in runtimepicks.sites(read(path), ids, delivered):
            # One runtime's delivery values are counted everywhere, its own
            # package included: each is a choice a question about the scope
            # and the delivery would make instead.
            if site.kind == runtimepicks.DELIVERY_COMPARISON:
                counts[site.kind] += 1
            elif site.runtime != own:
                counts[site.kind] += 1
                files.add(rel)
    return len(files), counts


def behaviour_hooks(root):
    text = read(os.path.join(root, "src/adapters/framework/behaviour.h"))
    start = text.index("struct Behaviour {")
    body = text[start:text.index("\n};", start)]
    hooks = set(re.findall(r"\(\*(\w+)\)\s*\(", body))
    # The other members: a type and a name on one line, as `bool x = false;`
    # or `std::string_view name;`.
    hooks |= set(re.findall(r"^\s+[\w:<>]+\s+(\w+)\s*(?:=[^;]*)?;\s*$", body, re.M))
    # The optional capabilities, one member each: `const XCapability* x = nullptr;`.
    capabilities = dict(re.findall(
        r"^\s+const (\w+Capability)\*\s+(\w+)\s*=[^;]*;\s*(?://.*)?$", body, re.M))
    hooks |= set(capabilities.values())
    filled = {h: set() for h in hooks}
    adapters = os.path.join(root, "src/adapters")
    for pkg in sorted(os.listdir(adapters)):
        path = os.path.join(adapters, pkg, "behaviour.cpp")
        if pkg == "framework" or not os.path.exists(path):
            continue
        for h in re.findall(r"\bb\.(\w+)\s*=", read(path)):
            if h in filled:
                filled[h].add(pkg)
    return len(hooks), sum(1 for v in filled.values() if len(v) == 1)


def capability_hooks(root):
    """The optional capabilities of framework/behaviour.h, each with the
    number of its hooks, counted as the Behaviour's are."""
    text = read(os.path.join(root, "src/adapters/framework/behaviour.h"))
    out = []
    for m in re.finditer(r"^struct (\w+Capability) \{", text, re.M):
        body = text[m.end():text.index("\n};", m.end())]
        hooks = set(re.findall(r"\(\*(\w+)\)\s*\(", body))
        hooks |= set(re.findall(r"^\s+[\w:<>]+\s+(\w+)\s*(?:=[^;]*)?;\s*$", body, re.M))
        out.append((m.group(1), len(hooks)))
    return out


def install_request_fields(root):
    text = read(os.path.join(root, "src/adapters/framework/installrequest.h"))
    start = text.index("struct InstallRequest {")
    body = text[start + len("struct InstallRequest {"):text.index("\n};", start)]
    depth, fields = 0, 0
    for line in body.splitlines():
        code = line.split("//", 1)[0].strip()
        # A field ends in its name (and an initialiser); a method in ")".
        if depth == 0 and re.search(r"\w+\s*(=[^=].*)?;$", code) and not re.search(r"\)\s*(const)?;$", code):
            fields += 1
        depth += code.count("{") - code.count("}")
    return fields


def functions(path):
    # Top-level function definitions by brace matching: good enough to rank
    # lengths, not a parser.
    lines = read(path).splitlines()
    head = re.compile(r"^[A-Za-z][\w:<>,\s\*&~]*\b([\w:~]+)\([^;]*$")
    i = 0
    while i < len(lines):
        m = head.match(lines[i])
        if m and not lines[i].startswith(("namespace", "struct", "class", "enum", "using", "#")):
            j, depth, opened = i, 0, False
            while j < len(lines):
                depth += lines[j].count("{") - lines[j].count("}")
                opened = opened or "{" in lines[j]
                if lines[j].rstrip().endswith(";") and not opened:
                    break
                if opened and depth <= 0:
                    yield m.group(1), j - i + 1
                    break
                j += 1
            i = j + 1
        else:
            i += 1


def layer_check():
    # scripts/check-layers.py, for its circle finder: one definition of a
    # package circle for the check and the figure.
    spec = importlib.util.spec_from_file_location(
        "check_layers", os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def command_circles(root):
    # Packages of src/commands that include one another in a circle, as
    # scripts/check-layers.py finds them (strongly connected components).
    inc = re.compile(r'^\s*#\s*include\s+"commands/([a-z0-9_]+)/', re.M)
    graph = {}
    for rel, path in sources(root, "src/commands"):
        pkg = rel.split("/")[2]
        graph.setdefault(pkg, set()).update(p for p in inc.findall(read(path)) if p != pkg)
    return sorted(sorted(c) for c in layer_check().cycles(graph))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=DEFAULT_ROOT)
    root = os.path.abspath(parser.parse_args().root)
    ids = runtimepicks.id_constants(root)
    nfiles, counts = picks_by_runtime(root, ids)
    print(f"files that pick behaviour by runtime: {nfiles}")
    for name, n in counts.items():
        print(f"  {name}s: {n}")
    hooks, single = behaviour_hooks(root)
    print(f"framework::Behaviour hooks: {hooks}, filled by one runtime only: {single}")
    caps = capability_hooks(root)
    print(f"optional capabilities a row offers as a whole: {len(caps)}"
          + "".join(f"\n  {name}: {n} hooks" for name, n in caps))
    print(f"framework::InstallRequest fields: {install_request_fields(root)}")
    wing = kit_wing(root)
    for pkg in wing:
        files = [p for _, p in sources(root, pkg)]
        lines = sum(len(read(p).splitlines()) for p in files)
        neither = sum(1 for p in files if not re.search(r'#include "(cli/|commands/table/)', read(p)))
        print(f"{pkg}: {len(files)} files, {lines} lines, {neither} of them include neither the cli "
              "frame nor the command table")
    longest = sorted(((n, name, os.path.relpath(p, root)) for pkg in wing
                      for _, p in sources(root, pkg) if p.endswith(".cpp")
                      for name, n in functions(p)), reverse=True)[:5]
    for n, name, rel in longest:
        print(f"  longest: {name} {n} lines ({rel})")
    circles = command_circles(root)
    print(f"package circles in src/commands: {len(circles)}")
    for comp in circles:
        print(f"  circle of {len(comp)}: {', '.join(comp)}")


if __name__ == "__main__":
    main()
