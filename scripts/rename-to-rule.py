#!/usr/bin/env python3
"""Renames one package's names to the naming rule (docs/ARCHITECTURE.md,
"Names"), mechanically, with clang-tidy's own fixes.

The rule binds changed lines (scripts/check-naming.py); the names written
before it are brought to it one package at a time, each package in a
commit of its own that changes names and nothing else. clang-tidy renames
a declaration and every use it sees in one translation unit, so every
unit that includes one of the package's headers is run, and only the
renames of names the package declares are kept: a unit's own names
elsewhere wait for their package's turn. clang-apply-replacements then
applies the renames of all units, each edit once.

Usage: rename-to-rule.py PACKAGE_DIR [--build DIR] [--jobs N] [--dry-run]
                         [--leave-used-in DIR]...
PACKAGE_DIR is a folder of src/ (src/secrets/secretsync). --dry-run prints
the renames without applying them. --leave-used-in leaves, and lists, every
name that code under DIR uses (a folder another change rewrites now, whose
edits a rename there would collide with). Build the tree again afterwards: a name
a macro body spells is one clang-tidy leaves as it is, and the build says
where.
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

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
TIDY = ("clang-tidy-16", "clang-tidy")
APPLY = ("clang-apply-replacements-16", "clang-apply-replacements")
WINDOWS_ONLY = re.compile(r"(_win32|_windows[^/]*|/windows)\.cpp$")


def tool(names):
    for n in names:
        if shutil.which(n):
            return n
    sys.exit("rename-to-rule: %s is needed (scripts/setup-deps.sh)" % names[0])


def ninja_deps(build):
    """Object -> the files it was built from, as ninja recorded them (it
    keeps the compiler's dependency lists in its log, not in .d files)."""
    deps, cur = {}, None
    proc = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True)
    for line in proc.stdout.splitlines():
        if line and not line[0].isspace():
            cur = deps.setdefault(line.split(":", 1)[0], [])
        elif cur is not None and line.strip():
            cur.append(line.strip())
    return deps


def unit_reads(entry, deps):
    """A compile database entry's file and the files ninja recorded it
    reading, both absolute; None for a unit not built yet."""
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    m = re.search(r"\s-o\s+(\S+)", entry.get("command", ""))
    read = deps.get(m.group(1)) if m else None
    if read is not None:
        read = [os.path.normpath(os.path.join(entry["directory"], t)) for t in read]
    return path, read


def windows_only(path, read):
    """Whether a Windows-named unit is left out. A file the Linux build
    compiles for real (walk_windows.cpp: portable logic tested here) reads
    the project's headers, and its uses of a renamed name must follow; a
    file whose whole body is Windows code compiles here to an empty unit
    that reads no file of the project but itself (the compiler's own
    headers aside), so clang-tidy would see none of it. A
    unit ninja has no record of was not compiled by this build."""
    if not WINDOWS_ONLY.search(path):
        return False
    if read is None:
        return True
    return all(t == path for t in read if t.startswith(ROOT + os.sep))


def units_using(package, db, deps):
    """The compile database's units that are in the package or include one
    of its headers, directly or through others (deps: ninja's dependency
    log, object -> files read); a unit not built yet is run whatever it
    includes."""
    out = []
    for entry in db:
        path, read = unit_reads(entry, deps)
        if not path.startswith(ROOT + os.sep):
            continue
        if windows_only(path, read):
            continue
        if path.startswith(package + os.sep) or read is None or any(
                t.startswith(package + os.sep) for t in read):
            out.append(path)
    return sorted(set(out))


def windows_units(db, deps):
    """The units windows_only leaves out."""
    out = []
    for entry in db:
        path, read = unit_reads(entry, deps)
        if path.startswith(ROOT + os.sep) and windows_only(path, read):
            out.append(path)
    return out


def run_unit(tidy, build, package, unit, out_yaml):
    header_filter = re.escape(os.path.relpath(package, ROOT)) + "/.*"
    cmd = [tidy, "-p", build, "--quiet", "--checks=-*,readability-identifier-naming",
           "--header-filter=" + header_filter, "--export-fixes=" + out_yaml, unit]
    proc = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True)
    return unit, proc.returncode, proc.stderr


def keep_package_fixes(yaml_path, package):
    """The exported fixes whose declaration lies in the package, as a YAML
    document clang-apply-replacements reads; None when there are none."""
    import yaml  # python3-yaml
    with open(yaml_path, encoding="utf-8") as f:
        doc = yaml.safe_load(f) or {}
    kept = []
    for d in doc.get("Diagnostics", []) or []:
        msg = d.get("DiagnosticMessage", {})
        where = os.path.normpath(os.path.join(ROOT, msg.get("FilePath", "")))
        if (where.startswith(package + os.sep) and msg.get("Replacements") and
                KINDS.search(msg.get("Message", ""))):
            kept.append(d)
    if not kept:
        return None
    doc["Diagnostics"] = kept
    return doc


# Functions and methods only: a type or member renamed where its new name
# is taken stays as it was, and a struct whose members are renamed in part
# would mix two styles, which the rule forbids more than either style.
KINDS = re.compile(r"invalid case style for (function|method|global function|class method) '")

IDENT = re.compile(r"\b[A-Za-z_][A-Za-z0-9_]*\b")


# What is no declaration: comments, string and character literals (raw
# ones first, whose body may hold quotes), and a plain test's suite name,
# which gtest only pastes into a class name of its own.
NOT_CODE = re.compile(r'R"([^(\s"]*)\(.*?\)\1"|//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|'
                      r"'(?:\\.|[^'\\\n])*'|\bTEST\(\s*\w+\s*,", re.S)


def identifiers(paths, code_only=False):
    """Every identifier the files spell; with code_only, those their code
    spells (a name a comment or a message holds is free to take)."""
    seen = set()
    for p in paths:
        try:
            with open(p, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        if code_only:
            text = NOT_CODE.sub(" ", text)
        seen.update(IDENT.findall(text))
    return seen


LOWER_CAMEL = re.compile(r"[a-z][A-Za-z0-9]*")


def new_name(diag, old):
    """The name the diagnostic renames old to. A lowerCamel name only
    takes a capital first letter: clang-tidy splits a word at a digit,
    so validUTF8 would become ValidUtF8 where the rule wants ValidUTF8."""
    reps = diag["DiagnosticMessage"].get("Replacements") or []
    texts = {r.get("ReplacementText", "") for r in reps}
    if len(texts) != 1:
        return None
    new = texts.pop()
    if old and LOWER_CAMEL.fullmatch(old) and new.lower() == old.lower():
        new = old[0].upper() + old[1:]
        for r in reps:
            r["ReplacementText"] = new
    return new


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("package")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    ap.add_argument("--dry-run", action="store_true")
    ap.add_argument("--leave-used-in", action="append", default=[], metavar="DIR")
    a = ap.parse_args()
    package = os.path.abspath(a.package)
    if not package.startswith(os.path.join(ROOT, "src") + os.sep) or not os.path.isdir(package):
        sys.exit("rename-to-rule: %s is not a folder of src/" % a.package)
    db_path = os.path.join(a.build, "compile_commands.json")
    if not os.path.exists(db_path):
        sys.exit("rename-to-rule: no %s (run scripts/build.sh first)" % db_path)
    with open(db_path, encoding="utf-8") as f:
        db = json.load(f)
    tidy, apply = tool(TIDY), tool(APPLY)
    deps = ninja_deps(a.build) if shutil.which("ninja") else {}
    units = units_using(package, db, deps)
    import yaml
    with tempfile.TemporaryDirectory() as tmp:
        fixes = os.path.join(tmp, "fixes")
        os.mkdir(fixes)
        docs = []
        with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
            jobs = [pool.submit(run_unit, tidy, a.build, package, u, os.path.join(tmp, "%d.yaml" % i))
                    for i, u in enumerate(units)]
            for i, job in enumerate(jobs):
                unit, rc, err = job.result()
                raw = os.path.join(tmp, "%d.yaml" % i)
                if not os.path.exists(raw):
                    if rc != 0:
                        sys.stderr.write("rename-to-rule: %s: clang-tidy failed:\n%s" % (unit, err[-2000:]))
                    continue
                doc = keep_package_fixes(raw, package)
                if doc is not None:
                    docs.append(doc)
        # A new name some file's code already spells (a type the member would
        # shadow, a function of the same name) is no mechanical rename:
        # those names are left, and listed, for a hand to decide.
        touched = set()
        for doc in docs:
            for d in doc["Diagnostics"]:
                for r in d["DiagnosticMessage"].get("Replacements") or []:
                    touched.add(os.path.normpath(os.path.join(ROOT, r["FilePath"])))
        for dirpath, _, files in os.walk(package):
            touched.update(os.path.join(dirpath, f) for f in files)
        taken = identifiers(touched, code_only=True)
        held_dirs = [os.path.abspath(d) + os.sep for d in a.leave_used_in]
        held = {}
        for doc in docs:
            for d in doc["Diagnostics"]:
                m = re.search(r"'([^']+)'", d["DiagnosticMessage"].get("Message", ""))
                for r in d["DiagnosticMessage"].get("Replacements") or []:
                    where = os.path.normpath(os.path.join(ROOT, r["FilePath"]))
                    if m and any(where.startswith(h) for h in held_dirs):
                        held.setdefault(m.group(1), os.path.relpath(where, ROOT))
        # A Windows-only file clang-tidy cannot see uses a name as much.
        for path in windows_units(db, deps):
            if any(path.startswith(h) for h in held_dirs):
                for name in identifiers([path]):
                    held.setdefault(name, os.path.relpath(path, ROOT))
        renames, clashes = {}, {}
        found = set()
        for n, doc in enumerate(docs):
            keep = []
            for d in doc["Diagnostics"]:
                m = re.search(r"'([^']+)'", d["DiagnosticMessage"].get("Message", ""))
                old = m.group(1) if m else None
                new = new_name(d, old)
                found.add(old)
                if old is None or new is None or new in taken:
                    clashes[old or "?"] = new
                    continue
                if old in held:
                    continue
                renames[old] = (new, d["DiagnosticMessage"]["FilePath"])
                keep.append(d)
            if keep:
                doc["Diagnostics"] = keep
                with open(os.path.join(fixes, "%d.yaml" % n), "w", encoding="utf-8") as f:
                    yaml.safe_dump(doc, f)
        # The Windows-only files clang-tidy cannot see here: a renamed name
        # one of them spells is for a hand (the Windows build says where).
        for path in sorted(windows_units(db, deps)):
            spelt = identifiers([path]) & set(renames)
            if spelt:
                print("windows-only: %s spells %s" % (os.path.relpath(path, ROOT),
                                                       ", ".join(sorted(spelt))))
        for old in sorted(clashes):
            print("left: %s -> %s (the new name is taken)" % (old, clashes[old]))
        for old in sorted(held):
            if old not in clashes and old in found:
                print("left: %s (%s uses it)" % (old, held[old]))
        for name in sorted(renames):
            new, where = renames[name]
            print("%s -> %s  (%s)" % (name, new, os.path.relpath(os.path.join(ROOT, where), ROOT)))
        print("rename-to-rule: %d names of %s over %d units, %d left" %
              (len(renames), os.path.relpath(package, ROOT), len(units),
               len(clashes) + len(found & set(held) - set(clashes))))
        if a.dry_run or not renames:
            return 0
        proc = subprocess.run([apply, "--remove-change-desc-files=false", fixes], cwd=ROOT)
        return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
