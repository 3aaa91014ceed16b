#!/usr/bin/env python3
"""Prints the figures that say how much of the kit wing still picks its
behaviour by runtime, so a restructuring can be measured before and after
by anyone, the same way each time.

- files that pick behaviour by runtime, and the sites that do it, as
  scripts/runtimepicks.py defines them (the same definition
  scripts/check-layers.py holds the tree to): comparisons with a runtime's
  id and hooks called through a fixed id outside the runtime table and the
  runtime's own adapter package; and comparisons with one of Claude Code's
  delivery modes anywhere but the table; and the allowlist's entries;
- the members of `framework::Behaviour`, and how many exactly one runtime
  fills (from the runtimes' `behaviour.cpp`), an optional capability
  counting as one; then slot by slot (its own members and each
  capability's hooks, with the rows that fill each) beside capability by
  capability (each one's hooks and the rows that offer it);
- the fields of `framework::InstallRequest`;
- the size of the kit commands and of each package of the kit engine's
  area, the longest functions of the kit wing, and how many functions of
  src/ are over 100 lines;
- the packages of src/commands that include one another in a circle, the
  includes from one command package to another (the command table, which
  names every command, left out), and the engine files in src/commands:
  files that include neither the cli frame nor the command table.
- how many times each runtime's writers run in one install: the README's
  quick start (scripts/quickstart.sh) run with the built zv, which appends
  a line per writer run to the file ZOLVANE_EMIT_TRACE names.

Usage: house-figures.py [--root DIR] [--zv BIN]. Reads files only, but for
the quick start, which runs BIN (default DIR/build/zv, left out when it is
missing) in temporary homes; prints one "name: value" line per figure.
"""
import argparse
import collections
import importlib.util
import os
import re
import shutil
import subprocess
import tempfile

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


def struct_body(text, name):
    """The body of `struct name {` in C++ text, comments blanked, so a
    trailing comment (a `// NOLINT`) never hides the member before it."""
    start = text.index(f"struct {name} {{")
    body = text[start + len(f"struct {name} {{"):text.index("\n};", start)]
    return "\n".join(runtimepicks.code_lines(body))


def members(body):
    """The members of a struct body: hooks (`R (*name)(...)`, their
    parameters on the lines after) and the other members, a type and a name
    on one line, as `bool x = false;` or `std::string_view name;`."""
    found = set(re.findall(r"\(\*(\w+)\)\s*\(", body))
    found |= set(re.findall(r"^\s+[\w:<>]+\s+(\w+)\s*(?:=[^;]*)?;\s*$", body, re.M))
    return found


def row_files(root):
    """{adapter package: its behaviour.cpp's text} of every runtime."""
    adapters = os.path.join(root, "src/adapters")
    out = {}
    for pkg in sorted(os.listdir(adapters)):
        path = os.path.join(adapters, pkg, "behaviour.cpp")
        if pkg != "framework" and os.path.exists(path):
            out[pkg] = read(path)
    return out


def behaviour_slots(root):
    """The members of `framework::Behaviour`, each with the rows that fill
    it, and its optional capabilities (one member each: `const
    XCapability* x = nullptr;`), each with its hooks and the rows that fill
    each hook: ({member: rows}, {capability: (member, {hook: rows})}). A
    row that offers a capability fills the hooks its instance sets (all of
    them when no instance is found in its behaviour.cpp)."""
    text = read(os.path.join(root, "src/adapters/framework/behaviour.h"))
    body = struct_body(text, "Behaviour")
    capabilities = dict(re.findall(r"^\s+const (\w+Capability)\*\s+(\w+)\s*=[^;]*;", body, re.M))
    own = members(body) | set(capabilities.values())
    filled = {m: set() for m in own}
    rows = row_files(root)
    for pkg, code in rows.items():
        for m in re.findall(r"\bb\.(\w+)\s*=", code):
            if m in filled:
                filled[m].add(pkg)
    caps = {}
    for cap, member in capabilities.items():
        hooks = members(struct_body(text, cap)) if f"struct {cap} {{" in text else set()
        by_hook = {h: set() for h in hooks}
        for pkg in filled.get(member, ()):
            inst = re.search(rf"\b{cap}\s+\w+\s*\{{", rows[pkg])
            if inst:
                depth, i = 1, inst.end()
                while depth and i < len(rows[pkg]):
                    depth += {"{": 1, "}": -1}.get(rows[pkg][i], 0)
                    i += 1
                set_hooks = set(re.findall(r"\.(\w+)\s*=", rows[pkg][inst.end():i]))
            else:
                set_hooks = hooks
            for h in hooks & set_hooks:
                by_hook[h].add(pkg)
        caps[cap] = (member, by_hook)
    return filled, caps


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


ENGINE_FILE = re.compile(r'#include "(cli/|commands/table/)')


def engine_file(path):
    return not ENGINE_FILE.search(read(path))


def command_package_includes(root):
    """(includes from one package of src/commands to another, of them to
    the table and the shared frames), the table's own left out."""
    inc = re.compile(r'^\s*#\s*include\s+"commands/([a-z0-9_]+)/', re.M)
    frames = set(layer_check().COMMAND_FRAMES)
    total = framed = 0
    for rel, path in sources(root, "src/commands"):
        pkg = rel.split("/")[2]
        if pkg == "table":
            continue
        for to in inc.findall(read(path)):
            if to != pkg:
                total += 1
                framed += to in frames
    return total, framed


def engine_files(root):
    """{package of src/commands: (engine files, their lines)}."""
    out = {}
    for rel, path in sources(root, "src/commands"):
        if engine_file(path):
            n, lines = out.get(rel.split("/")[2], (0, 0))
            out[rel.split("/")[2]] = (n + 1, lines + len(read(path).splitlines()))
    return out


def emitter_runs(root, zv):
    """Runs of each runtime's writers in the quick start's install, from the
    trace the built zv appends to; None when zv is not there or the install
    failed."""
    if not zv or not os.access(zv, os.X_OK):
        return None
    tmp = tempfile.mkdtemp(prefix="house-figures-")
    try:
        trace = os.path.join(tmp, "emit-trace")
        env = dict(os.environ, TMPDIR=tmp, ZV_QUICKSTART_BIN=os.path.abspath(zv),
                   ZOLVANE_EMIT_TRACE=trace)
        done = subprocess.run([os.path.join(root, "scripts", "quickstart.sh")], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if done.returncode != 0:
            return None
        runs = collections.Counter()
        if os.path.exists(trace):
            for line in read(trace).splitlines():
                kind, _, runtime = line.partition(" ")
                if kind == "emit" and runtime:
                    runs[runtime] += 1
        return runs
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=DEFAULT_ROOT)
    parser.add_argument("--zv", default=None)
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    ids = runtimepicks.id_constants(root)
    nfiles, counts = picks_by_runtime(root, ids)
    print(f"files that pick behaviour by runtime: {nfiles}")
    for name, n in counts.items():
        print(f"  {name}s: {n}")
    allowed, _ = layer_check().read_layer_allowlist(root)
    print(f"allowlist entries: {len(allowed)}, of them picking by runtime: "
          f"{sum(1 for _, kind in allowed if kind in runtimepicks.KINDS)} in "
          f"{len({rel for rel, kind in allowed if kind in runtimepicks.KINDS})} files")
    filled, caps = behaviour_slots(root)
    single = sum(1 for v in filled.values() if len(v) == 1)
    print(f"framework::Behaviour hooks: {len(filled)}, filled by one runtime only: {single}")
    # Slot by slot: the Behaviour's own members and every capability's hooks.
    cap_members = {member for member, _ in caps.values()}
    slots = {m: rows for m, rows in filled.items() if m not in cap_members}
    for cap, (_, by_hook) in caps.items():
        slots.update({f"{cap}.{h}": rows for h, rows in by_hook.items()})
    print(f"slots, counted slot by slot: {len(slots)}, filled by one runtime only: "
          f"{sum(1 for v in slots.values() if len(v) == 1)}")
    for name in sorted(slots, key=lambda n: ("." in n, n)):
        print(f"  slot {name}: {len(slots[name])} rows")
    # Capability by capability: how many rows offer each as a whole.
    print(f"optional capabilities a row offers as a whole: {len(caps)}, offered by one "
          f"runtime only: {sum(1 for m, _ in caps.values() if len(filled[m]) == 1)}")
    every = len(row_files(root))
    for cap, (member, by_hook) in caps.items():
        rows = sorted(filled[member])
        print(f"  {cap}: {len(by_hook)} hooks, answered by {every} rows, offered by {len(rows)} "
              f"({', '.join(rows) or 'none'})")
    # A capability found as one row's role (`PluginDeliveryOffer()` and its
    # like) rather than looped over (`RowsOffering`).
    role = [(rel, n) for rel, p in sources(root)
            for n in [len(re.findall(r"\b\w+Offer\(\)", read(p)))] if n]
    print(f"capabilities looked up as one row's role: {sum(n for _, n in role)} calls in "
          f"{len(role)} files")
    print(f"framework::InstallRequest fields: {install_request_fields(root)}")
    wing = kit_wing(root)
    for pkg in wing:
        files = [p for _, p in sources(root, pkg)]
        lines = sum(len(read(p).splitlines()) for p in files)
        neither = sum(1 for p in files if engine_file(p))
        print(f"{pkg}: {len(files)} files, {lines} lines, {neither} of them include neither the cli "
              "frame nor the command table")
    longest = sorted(((n, name, os.path.relpath(p, root)) for pkg in wing
                      for _, p in sources(root, pkg) if p.endswith(".cpp")
                      for name, n in functions(p)), reverse=True)[:5]
    for n, name, rel in longest:
        print(f"  longest: {name} {n} lines ({rel})")
    over = [(n, name) for _, p in sources(root) if p.endswith(".cpp")
            for name, n in functions(p) if n > 100]
    print(f"functions over 100 lines in src/: {len(over)}")
    circles = command_circles(root)
    print(f"package circles in src/commands: {len(circles)}")
    for comp in circles:
        print(f"  circle of {len(comp)}: {', '.join(comp)}")
    total, framed = command_package_includes(root)
    print(f"includes between command packages: {total}, of them to the shared frames: {framed}")
    engines = engine_files(root)
    print(f"engine files in src/commands: {sum(n for n, _ in engines.values())}, "
          f"{sum(l for _, l in engines.values())} lines")
    for pkg, (n, lines) in sorted(engines.items(), key=lambda kv: (-kv[1][0], kv[0])):
        print(f"  engine files in src/commands/{pkg}: {n}, {lines} lines")
    runs = emitter_runs(root, args.zv or os.path.join(root, "build", "zv"))
    if runs is None:
        print("emitter runs per install: not measured (no zv, or its quick start failed)")
    else:
        print("emitter runs per install (quick start): " +
              (", ".join(f"{rt} {n}" for rt, n in sorted(runs.items())) or "none"))


if __name__ == "__main__":
    main()
