#!/usr/bin/env python3
"""Runs scenario files: the built zv over small kits, each case one block of
text with the command lines and the tree, output or JSON they must leave.

A kit install, refresh or uninstall is judged by the files it leaves, so the
case says them as a listing instead of C++ over fixtures; a new case is a
few lines, and a file of related cases reads as a table. Each case runs in
a fresh folder holding home/ (HOME, ZOLVANE_HOME and every runtime's home,
as the C++ tests' ScopedHome sets them), proj/ (where zv runs) and kits/.
The step language is in tests/scenarios/README.md.

Usage: run.py --zv PATH FILE.scn...   (exit 1 naming each failed case, its
line and the difference)
"""
import argparse
import fnmatch
import hashlib
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile


# The names tests/support/testenv.cpp clears (and the kits folder its kit
# tests unset): a home the caller's environment names must never reach the
# run. What is not set again below falls back to a folder under HOME.
HOME_VARIABLES = [
    "HOME", "ZOLVANE_HOME", "CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
    "XDG_DATA_HOME", "XDG_STATE_HOME", "ZOLVANE_CLAUDE_HOME", "CURSOR_HOME", "ZOLVANE_CURSOR_HOME",
    "OPENCODE_CONFIG_DIR", "PI_CODING_AGENT_DIR", "GROK_HOME", "OMP_HOME", "DSH_HOME",
    "ZOLVANE_GEMINI_CONFIG_ROOT", "ZOLVANE_ANTIGRAVITY_CLI_ROOT", "USERPROFILE", "APPDATA",
    "LOCALAPPDATA", "ZOLVANE_KITS_DIR"]
SCRUBBED = [
    "CI", "NO_COLOR", "TERM", "COLUMNS", "LINES", "COLORTERM", "ZV_COLOR", "COLORFGBG", "ZV_NERD_FONT",
    "NERD_FONT", "NERDFONT", "TERM_PROGRAM", "WT_SESSION", "KONSOLE_VERSION", "ZV_YES",
    "ZV_NO_INTERACTIVE", "ZV_DISABLE_FIRSTRUN_GATE", "ANTHROPIC_API_KEY", "OPENAI_API_KEY",
    "GITHUB_ACTIONS", "LANG", "LC_ALL"]


class Failed(Exception):
    pass


def environment(home):
    env = {k: v for k, v in os.environ.items() if k not in HOME_VARIABLES and k not in SCRUBBED}
    env.update({
        "HOME": home,
        "ZOLVANE_HOME": home + "/.zolvane",
        "CLAUDE_CONFIG_DIR": home + "/.claude",
        "CODEX_HOME": home + "/.codex",
        "XDG_CONFIG_HOME": home + "/.config",
        "XDG_CACHE_HOME": home + "/.cache",
        "XDG_DATA_HOME": home + "/.local/share",
        "XDG_STATE_HOME": home + "/.local/state",
        "ZV_TEST_MODE": "1",
    })
    return env


def parse(path):
    """[(name, line, [(line, verb, rest, block lines)])] of a scenario file."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    cases = []
    i = 0
    while i < len(lines):
        text = lines[i]
        n = i + 1
        i += 1
        if not text.strip() or text.lstrip().startswith("#"):
            continue
        if text.startswith("|"):
            raise SystemExit(f"{path}:{n}: a '|' line belongs under a step")
        verb, _, rest = text.strip().partition(" ")
        block = []
        while i < len(lines) and lines[i].startswith("|"):
            block.append(lines[i][2:] if lines[i].startswith("| ") else lines[i][1:])
            i += 1
        if verb == "case":
            cases.append((rest.strip(), n, []))
        elif not cases:
            raise SystemExit(f"{path}:{n}: a step before the first case")
        else:
            cases[-1][2].append((n, verb, rest.strip(), block))
    return cases


def snapshot(root):
    """{relative path: content digest, "dir" or "link -> target"} under root."""
    out = {}
    if not os.path.lexists(root):
        return out
    for dirpath, dirs, files in os.walk(root):
        for d in list(dirs):
            full = os.path.join(dirpath, d)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                out[rel] = "link -> " + os.readlink(full)
                dirs.remove(d)
            else:
                out[rel + "/"] = "dir"
        for name in files:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                out[rel] = "link -> " + os.readlink(full)
            else:
                with open(full, "rb") as f:
                    out[rel] = "sha256:" + hashlib.sha256(f.read()).hexdigest()
    return out


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def check_tree(root, expected):
    """The differences between the files under root and the expected lines:
    "path" (a file), "path ~ text" (a file holding text), "path = text" (a
    file that is text and a newline); "*" in a path matches within a name."""
    have = sorted(p for p, v in snapshot(root).items() if not p.endswith("/"))
    problems = []
    matched = set()
    for line in expected:
        pattern, op, text = line, None, None
        for sep in (" ~ ", " = "):
            if sep in line:
                pattern, _, text = line.partition(sep)
                op = sep.strip()
                break
        pattern = pattern.strip()
        hits = [p for p in have if fnmatch.fnmatchcase(p, pattern)
                and p.count("/") == pattern.count("/")]
        if not hits:
            problems.append(f"missing: {pattern}")
            continue
        for p in hits:
            matched.add(p)
            if op is None:
                continue
            body = read(os.path.join(root, p))
            if op == "~" and text not in body:
                problems.append(f"{p}: does not hold {text!r}; it reads {body[:300]!r}")
            if op == "=" and body != text + "\n":
                problems.append(f"{p}: expected {text + chr(10)!r}, it reads {body[:300]!r}")
    for p in have:
        if p not in matched:
            problems.append(f"unexpected: {p}")
    return problems


def check_same(before, after):
    problems = []
    for p in sorted(set(before) | set(after)):
        if p not in after:
            problems.append(f"gone: {p}")
        elif p not in before:
            problems.append(f"new: {p}")
        elif before[p] != after[p]:
            problems.append(f"changed: {p}")
    return problems


def json_at(doc, path):
    for part in path.split("."):
        if isinstance(doc, list):
            doc = doc[int(part)]
        elif isinstance(doc, dict) and part in doc:
            doc = doc[part]
        else:
            raise KeyError(path)
    return doc


class Case:
    def __init__(self, zv, folder):
        self.zv = zv
        self.dir = folder
        self.home = os.path.join(folder, "home")
        self.proj = os.path.join(folder, "proj")
        for d in (self.home, self.proj, os.path.join(folder, "kits")):
            os.makedirs(d)
        self.vars = {"HOME": self.home, "PROJECT": self.proj, "KITS": os.path.join(folder, "kits"),
                     "CASE": folder}
        self.snapshots = {}
        self.last = None

    def expand(self, text):
        for k, v in self.vars.items():
            text = text.replace("$" + k, v)
        return text

    def path(self, rel):
        """A path of the case folder; never one outside it."""
        full = os.path.normpath(os.path.join(self.dir, self.expand(rel)))
        if os.path.commonpath([full, self.dir]) != self.dir:
            raise Failed(f"{rel} is outside the case's folder")
        return full

    def step(self, verb, rest, block):
        if verb == "file":
            full = self.path(rest)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write("".join(line + "\n" for line in block))
        elif verb == "remove":
            full = self.path(rest)
            shutil.rmtree(full) if os.path.isdir(full) else os.remove(full)
        elif verb == "snapshot":
            self.snapshots[rest] = snapshot(self.dir)
        elif verb == "zv":
            args = [self.expand(a) for a in shlex.split(rest)]
            p = subprocess.run([self.zv] + args, cwd=self.proj, env=environment(self.home),
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
            self.last = p
        elif verb == "exit":
            self.need_run()
            if self.last.returncode != int(rest):
                raise Failed(f"exit {self.last.returncode}, expected {rest}\n"
                             f"stdout: {self.last.stdout[-1500:]}\nstderr: {self.last.stderr[-1500:]}")
        elif verb in ("stdout", "stderr"):
            self.need_run()
            out = getattr(self.last, verb)
            op, _, text = rest.partition(" ")
            text = self.expand(text)
            if op == "~" and text not in out:
                raise Failed(f"{verb} does not hold {text!r}; it reads:\n{out[-2000:]}")
            elif op == "!~" and text in out:
                raise Failed(f"{verb} holds {text!r}; it reads:\n{out[-2000:]}")
            elif op == "=" and out != "".join(self.expand(b) + "\n" for b in block):
                raise Failed(f"{verb} differs; it reads:\n{out[-2000:]}")
            elif op not in ("~", "!~", "="):
                raise Failed(f"{verb} takes ~, !~ or =, not {op!r}")
        elif verb == "json":
            self.need_run()
            key, _, want = rest.partition(" = ")
            try:
                got = json_at(json.loads(self.last.stdout), key.strip())
            except (ValueError, KeyError, IndexError) as e:
                raise Failed(f"stdout has no JSON value at {key.strip()} ({e}); it reads:\n"
                             f"{self.last.stdout[-2000:]}")
            if got != json.loads(self.expand(want)):
                raise Failed(f"JSON {key.strip()} is {json.dumps(got)}, expected {want}")
        elif verb == "tree":
            problems = check_tree(self.path(rest), block)
            if problems:
                raise Failed(f"the tree under {rest} differs:\n  " + "\n  ".join(problems))
        elif verb == "same":
            name, _, sub = rest.partition(" ")
            if name not in self.snapshots:
                raise Failed(f"no snapshot named {name}")
            prefix = (sub.strip().rstrip("/") + "/") if sub.strip() else ""
            before = {p: v for p, v in self.snapshots[name].items() if p.startswith(prefix)}
            after = {p: v for p, v in snapshot(self.dir).items() if p.startswith(prefix)}
            problems = check_same(before, after)
            if problems:
                raise Failed(f"the tree{' under ' + prefix if prefix else ''} is not as at "
                             f"snapshot {name}:\n  " + "\n  ".join(problems))
        else:
            raise Failed(f"unknown step {verb!r}")

    def need_run(self):
        if self.last is None:
            raise Failed("no zv step before this check")


def run_file(zv, path):
    failures = []
    cases = parse(path)
    for name, line, steps in cases:
        folder = os.path.realpath(tempfile.mkdtemp(prefix="zv-scenario-"))
        try:
            case = Case(zv, folder)
            for n, verb, rest, block in steps:
                try:
                    case.step(verb, rest, block)
                except Failed as e:
                    failures.append(f"{path}:{n}: case \"{name}\" (line {line}): {verb}: {e}")
                    break
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zv", required=True)
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    zv = os.path.abspath(args.zv)
    failed = False
    for path in args.files:
        failures = run_file(zv, path)
        for f in failures:
            print(f, file=sys.stderr)
        failed = failed or bool(failures)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
