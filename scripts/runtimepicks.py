"""Where code picks its behaviour by naming a runtime: the one definition
that scripts/check-layers.py holds the tree to and scripts/house-figures.py
counts, so the check and the figures never disagree on what a site is.

A site is a line of code (comments left out) that
- compares with a runtime's id: a constant of src/platform/runtimeinfo/ids.h
  (`id == runtimeinfo::kCodex`) or the id spelled as a literal
  (`id == "codex"`);
- calls a hook through a fixed id (`BehaviourOf(runtimeinfo::kClaudeCode)`);
- compares with a delivery one runtime alone has (`Destination::kPluginGlobal`
  is Claude Code's); the generic ones (`kNone`, `kBuild`) are no site.
The runtime table (its rows and their hooks) and the runtime's own adapter
packages are where such names belong; the callers decide what to do with a
site elsewhere.

A module of scripts/, imported by the scripts beside it; it runs nothing.
"""
import os
import re
from collections import namedtuple

# id -> the adapter packages that are that runtime's own.
RUNTIME_IDS = {
    "agy": ("agy",),
    "claude-code": ("claude_code",),
    "codex": ("codex", "codexruntime"),
    "cursor": ("cursor",),
    "dsh": ("dsh",),
    "grok": ("grok",),
    "omp": ("omp",),
    "opencode": ("opencode",),
    "pi": ("pi",),
    "portable": ("portable",),
}
# The table: its rows (runtimeinfo) and their hooks (adapters/builtin).
TABLE = ("src/platform/runtimeinfo/", "src/adapters/builtin/")
ID_CONSTANTS = "src/platform/runtimeinfo/ids.h"
# The values of runtimeinfo::Destination that are one runtime's deliveries,
# and whose they are.
DELIVERIES = {
    "kNativeGlobal": "claude-code",
    "kNativeProject": "claude-code",
    "kPluginGlobal": "claude-code",
    "kPluginProject": "claude-code",
}

Site = namedtuple("Site", "line kind runtime literal")
ID_COMPARISON = "id comparison"
FIXED_HOOK = "fixed-id hook call"
DELIVERY_COMPARISON = "delivery comparison"
KINDS = (ID_COMPARISON, FIXED_HOOK, DELIVERY_COMPARISON)


def id_constants(root):
    """{constant name: id} as ids.h declares them; empty without ids.h."""
    try:
        with open(os.path.join(root, ID_CONSTANTS), encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return {}
    return dict(re.findall(r'constexpr std::string_view (k\w+) = "([^"]+)"', text))


def in_table(rel):
    return rel.startswith(TABLE)


def own_runtime(rel):
    """The id whose own adapter package holds rel (a path from the root),
    or None."""
    parts = rel.split("/")
    if len(parts) > 3 and parts[0] == "src" and parts[1] == "adapters":
        for rid, packages in RUNTIME_IDS.items():
            if parts[2] in packages:
                return rid
    return None


def comment_end(text, i):
    """Where the comment that starts at text[i] ends (a line comment before
    its newline), or None when no comment starts there."""
    if text.startswith("//", i):
        j = text.find("\n", i)
        return len(text) if j < 0 else j
    if text.startswith("/*", i):
        j = text.find("*/", i + 2)
        return len(text) if j < 0 else j + 2
    return None


def code_lines(text):
    """The lines of C++ text with comments blanked; string and character
    literals are kept, so a comparison with a literal is still seen."""
    out, i, n, cur = [], 0, len(text), []
    while i < n:
        c = text[i]
        if c == "\n":
            out.append("".join(cur))
            cur = []
            i += 1
        elif (j := comment_end(text, i)) is not None:
            for _ in range(text.count("\n", i, j)):
                out.append("".join(cur))
                cur = []
            i = j
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            cur.append(text[i:j + 1])
            i = j + 1
        else:
            cur.append(c)
            i += 1
    out.append("".join(cur))
    return out


def _words(ids):
    return [*ids, *(f'"{v}"' for v in ids.values()), "Destination::"]


def _patterns(ids):
    consts = "|".join(sorted(ids))
    literals = "|".join(re.escape(v) for v in sorted(ids.values()))
    deliveries = "|".join(sorted(DELIVERIES))
    return (
        re.compile(rf"[!=]=\s*(?:\w+::)*({consts})\b|\b({consts})\s*[!=]="),
        re.compile(rf'[!=]=\s*"({literals})"|"({literals})"\s*[!=]='),
        re.compile(rf"\bBehaviourOf\(\s*(?:\w+::)*({consts})\s*\)"),
        re.compile(rf"[!=]=\s*(?:\w+::)*Destination::({deliveries})\b|"
                   rf"\bDestination::({deliveries})\s*[!=]="),
    )


def sites(text, ids):
    """Every site of C++ text, one per match: (line, kind, the runtime's id,
    whether the id is spelled as a literal). ids: id_constants()."""
    # Most files name no runtime at all: a plain search spares them the scan.
    if not ids or not any(w in text for w in _words(ids)):
        return
    const_cmp, literal_cmp, fixed_hook, delivery_cmp = _patterns(ids)
    for n, code in enumerate(code_lines(text), 1):
        for m in const_cmp.finditer(code):
            yield Site(n, ID_COMPARISON, ids[m.group(1) or m.group(2)], False)
        for m in literal_cmp.finditer(code):
            yield Site(n, ID_COMPARISON, m.group(1) or m.group(2), True)
        for m in fixed_hook.finditer(code):
            yield Site(n, FIXED_HOOK, ids[m.group(1)], False)
        for m in delivery_cmp.finditer(code):
            yield Site(n, DELIVERY_COMPARISON, DELIVERIES[m.group(1) or m.group(2)], False)


def sources(root, under="src"):
    """(path from the root, path) of every C++ file under root/under, sorted."""
    for base, dirs, names in os.walk(os.path.join(root, under)):
        dirs.sort()
        for name in sorted(names):
            if name.endswith((".cpp", ".h")):
                path = os.path.join(base, name)
                yield os.path.relpath(path, root).replace(os.sep, "/"), path
