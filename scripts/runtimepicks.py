"""Where code picks its behaviour by naming a runtime: the one definition
that scripts/check-layers.py holds the tree to and scripts/house-figures.py
counts, so the check and the figures never disagree on what a site is.

A site is a line of code (comments left out) that
- compares with a runtime's id: a constant of src/platform/runtimeinfo/ids.h
  (`id == runtimeinfo::kCodex`) or the id spelled as a literal
  (`id == "codex"`);
- calls a hook through a fixed id (`BehaviourOf(runtimeinfo::kClaudeCode)`);
- looks a row up by a fixed id (`runtimeinfo::Find(runtimeinfo::kCodex)`,
  `framework::FindBehaviour(kPi)`), where the caller would loop over the
  rows or ask the row it holds;
- passes a fixed id to a membership test (`std::find(b, e, kCodex)`,
  `Contains(ids, kCodex)`, `HasTarget(targets, std::string(kPi))`,
  `ids.count(kOmp)`), which asks whether one runtime is among the chosen
  ones where the rows that answer yes would be looped over;
- compares with a delivery one runtime alone has: a named destination with
  a delivery and a scope (`Destination::kPluginGlobal`) when one row of the
  table alone offers it (its layout chosen by the destination, plugin
  delivery where the row offers it), or one of the names a row gives its
  destinations (`"claude-plugin-global"`, from its destination_prefix);
  the generic values (`kNone`, `kBuild`) and questions about the delivery
  and the scope (`d.IsPlugin()`, `d.Scope == Scope::kProject`) are no site.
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
ROWS = "src/platform/runtimeinfo/table.cpp"
# The named values of runtimeinfo::Destination that have a delivery and a
# scope: (name, delivery, scope word of the destination names).
ROUTED = (
    ("kNativeGlobal", "native", "global"),
    ("kNativeProject", "native", "project"),
    ("kPluginGlobal", "plugin", "global"),
    ("kPluginProject", "plugin", "project"),
)

Site = namedtuple("Site", "line kind runtime literal")
ID_COMPARISON = "id comparison"
FIXED_HOOK = "fixed-id hook call"
FIXED_ROW = "fixed-id row lookup"
FIXED_MEMBER = "fixed-id membership test"
DELIVERY_COMPARISON = "delivery comparison"
KINDS = (ID_COMPARISON, FIXED_HOOK, FIXED_ROW, FIXED_MEMBER, DELIVERY_COMPARISON)
# The lookups that return a runtime's row (or its hooks) by id.
ROW_LOOKUPS = ("Find", "FindBehaviour", "FindRuntime")
# The calls that ask whether an id is among others: the standard searches
# and the house's Contains/Has questions, free or as a member.
MEMBERSHIP = re.compile(r"\b(?:find|count|contains|Contains\w*|Has\w*|Includes?\w*)\s*\(")
ROW_LOOKUP = re.compile(rf"\b(?:{'|'.join(ROW_LOOKUPS)})\s*\(")


def id_constants(root):
    """{constant name: id} as ids.h declares them; empty without ids.h."""
    try:
        with open(os.path.join(root, ID_CONSTANTS), encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return {}
    return dict(re.findall(r'constexpr std::string_view (k\w+) = "([^"]+)"', text))


def deliveries(root):
    """Deliveries one runtime alone has, as the table's rows offer them:
    {"Destination::<name>" or a destination name literal ("claude-plugin-global"):
    that runtime's id}. A named value two rows offer is generic; empty
    without the table."""
    try:
        with open(os.path.join(root, ROWS), encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return {}
    starts = [m.start() for m in re.finditer(r'\{\s*\.id\s*=\s*"', text)]
    offers, out = {}, {}
    for start, end in zip(starts, starts[1:] + [len(text)]):
        row = text[start:end]
        rid = re.search(r'\.id\s*=\s*"([^"]+)"', row).group(1)
        if not re.search(r"\.project\s*=\s*(?:\w+::)*kDestination\b", row):
            continue
        plugin = re.search(r"\.plugin_delivery\s*=\s*true\b", row) is not None
        prefix = re.search(r'\.destination_prefix\s*=\s*"([^"]+)"', row)
        for name, delivery, scope in ROUTED:
            if delivery == "plugin" and not plugin:
                continue
            offers.setdefault(name, set()).add(rid)
            if prefix:
                out[f'"{prefix.group(1)}-{delivery}-{scope}"'] = rid
    for name, rids in offers.items():
        if len(rids) == 1:
            out[f"Destination::{name}"] = next(iter(rids))
    return out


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


def _words(ids, delivered):
    return [*ids, *(f'"{v}"' for v in ids.values()), "Destination::",
            *(d for d in delivered if d.startswith('"'))]


def _patterns(ids, delivered):
    consts = "|".join(sorted(ids))
    literals = "|".join(re.escape(v) for v in sorted(ids.values()))
    # Longest first, so no value is matched by a shorter one it starts with.
    named = "|".join(re.escape(d[len("Destination::"):])
                     for d in sorted(delivered, key=len, reverse=True)
                     if d.startswith("Destination::")) or r"(?!)"
    names = "|".join(re.escape(d) for d in sorted(delivered, key=len, reverse=True)
                     if d.startswith('"')) or r"(?!)"
    return (
        re.compile(rf"[!=]=\s*(?:\w+::)*({consts})\b|\b({consts})\s*[!=]="),
        re.compile(rf'[!=]=\s*"({literals})"|"({literals})"\s*[!=]='),
        re.compile(rf"\bBehaviourOf\(\s*(?:\w+::)*({consts})\s*\)"),
        re.compile(rf"[!=]=\s*(?:\w+::)*Destination::({named})\b|"
                   rf"\bDestination::({named})\s*[!=]=|"
                   rf"[!=]=\s*({names})|({names})\s*[!=]="),
    )


def call_arguments(code, open_paren):
    """The arguments of the call whose "(" is code[open_paren], each
    stripped, split at the call's own commas; a call left open at the end
    of its statement (a ";") gives the arguments read so far."""
    args, depth, start, end = [], 0, open_paren + 1, len(code)
    for i in range(open_paren, len(code)):
        c = code[i]
        if c == ";":
            end = i
            break
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(code[start:i].strip())
                return args
        elif c == "," and depth == 1:
            args.append(code[start:i].strip())
            start = i + 1
    args.append(code[start:end].strip())
    return args


def fixed_id(arg, consts):
    """The id constant arg names, bare or qualified, or wrapped in a string
    conversion (`std::string(runtimeinfo::kPi)`); else None."""
    m = re.fullmatch(r"(?:std::string(?:_view)?\s*\(\s*)?(?:\w+::)*(\w+)\s*\)?", arg)
    if m and m.group(1) in consts and (arg.endswith(")") == arg.startswith("std::")):
        return m.group(1)
    return None


def sites(text, ids, delivered):
    """Every site of C++ text, one per match: (line, kind, the runtime's id,
    whether the id is spelled as a literal). ids: id_constants();
    delivered: deliveries()."""
    # Most files name no runtime at all: a plain search spares them the scan.
    if not ids or not any(w in text for w in _words(ids, delivered)):
        return
    const_cmp, literal_cmp, fixed_hook, delivery_cmp = _patterns(ids, delivered)
    lines = code_lines(text)
    # A call's arguments may run over several lines: the calls are read in
    # the whole text, each site on the line its call starts.
    code = "\n".join(lines)
    for pattern, kind in ((ROW_LOOKUP, FIXED_ROW), (MEMBERSHIP, FIXED_MEMBER)):
        for m in pattern.finditer(code):
            args = call_arguments(code, m.end() - 1)
            # A row lookup takes the id alone; a membership test may take it anywhere.
            for arg in args[:1] if kind == FIXED_ROW else args:
                if (const := fixed_id(arg, ids)) is not None:
                    yield Site(code.count("\n", 0, m.start()) + 1, kind, ids[const], False)
    for n, code in enumerate(lines, 1):
        for m in const_cmp.finditer(code):
            yield Site(n, ID_COMPARISON, ids[m.group(1) or m.group(2)], False)
        for m in literal_cmp.finditer(code):
            yield Site(n, ID_COMPARISON, m.group(1) or m.group(2), True)
        for m in fixed_hook.finditer(code):
            yield Site(n, FIXED_HOOK, ids[m.group(1)], False)
        for m in delivery_cmp.finditer(code):
            named = m.group(1) or m.group(2)
            key = f"Destination::{named}" if named else m.group(3) or m.group(4)
            # A destination's name is no id: the literal rule does not see it.
            yield Site(n, DELIVERY_COMPARISON, delivered[key], False)


def sources(root, under="src"):
    """(path from the root, path) of every C++ file under root/under, sorted."""
    for base, dirs, names in os.walk(os.path.join(root, under)):
        dirs.sort()
        for name in sorted(names):
            if name.endswith((".cpp", ".h")):
                path = os.path.join(base, name)
                yield os.path.relpath(path, root).replace(os.sep, "/"), path
