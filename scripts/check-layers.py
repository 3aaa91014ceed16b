#!/usr/bin/env python3
"""Checks the include graph of src/ against the layers.

Layers, lowest first: base, platform, state, secrets, install and insight
(side by side), core and cli (side by side), adapters, kits, commands, gui, app. Side
by side means neither includes the other. A file may include its own
area and the areas below it; an include that points up or sideways fails.

Every folder of src/ that holds sources is an area with a rank here, and
the Layers table of docs/ARCHITECTURE.md gives each area the same rank, so
a new area is checked from its first file and the map says where it sits.

Inside an area, packages that include one another in a circle fail too,
unless the circle is listed in docs/ARCHITECTURE.md under "Known package
cycles" (one line per cycle: "- `area`: pkg, pkg, ...: reason"); a listed
cycle that is gone fails as well, so the list stays true.

A runtime id spelled as a string literal outside the runtime table and
that runtime's own adapter fails unless ID_ALLOWLIST below lists it; an
entry nothing needs any more fails as well.

Outside the runtime table and a runtime's own adapter, code neither
compares with a runtime id constant or a delivery one runtime alone has,
nor calls a hook or looks a row up through a fixed id, nor passes a fixed
id to a membership test (scripts/runtimepicks.py says what such a site
is), and one runtime's package includes no other runtime's; the
sites still waiting are listed with a reason in scripts/layer-allowlist.txt,
and an entry nothing needs any more fails as well.

A file under src/commands or src/gui includes no runtime's internal header: of
src/adapters only the framework, the packages every runtime shares and the
runtime headers declared public (see the block "Commands reach a runtime
only through the adapter framework" below).

The environment is read only through platform/env (and userenv, the
product home's .env): a raw getenv, secure_getenv or std::getenv anywhere
else in src/ fails with the file and line.

A home variable's name ("HOME", the variables a row of the runtime table
names as its home's) appears only in the table and those packages: the
user's home is env::UserHome, a runtime's env::RuntimeHome; the sites still
waiting are in scripts/layer-allowlist.txt as well.

Heavy library headers (libsodium, RE2, OpenSSL, SQLite, libfyaml, toml++,
zstd, zlib, utf8proc, c-ares, libidn2, argon2, and fmt beyond fmt/core.h)
stay out of public headers: a header of src/ may include one only when it
is private to its package, named internal.h or *_internal.h and included
by no file of another package.

Usage: check-layers.py [--root DIR] [--id-allowlist FILE]
       (DIR holds src/ and docs/)
"""
import argparse
import os
import re
import sys

import runtimepicks
from runtimepicks import RUNTIME_IDS

RANK = {"base": 0, "platform": 1, "state": 2, "secrets": 3, "install": 4, "insight": 4,
        "core": 5, "cli": 5, "adapters": 6, "kits": 7, "commands": 8, "gui": 9, "app": 10}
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


LAYER_ROW = re.compile(r"^\|\s*`([a-z]+)`\s*\|[^|]*\|\s*(\d+)\s*\|")


def unranked_areas(root):
    """A folder of src/ with no rank, and a rank the map's Layers table
    gives otherwise than RANK (or not at all)."""
    problems = []
    src = os.path.join(root, "src")
    for name in sorted(os.listdir(src)):
        folder = os.path.join(src, name)
        if os.path.isdir(folder) and name not in RANK and any(sources(folder)):
            problems.append(f"src/{name}: an area with no rank; rank it in RANK "
                            f"(scripts/check-layers.py) and in the Layers table of "
                            f"docs/ARCHITECTURE.md")
    doc, inside, has_table = {}, False, False
    path = os.path.join(root, "docs", "ARCHITECTURE.md")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.startswith("## "):
                    inside = line.strip() == "## Layers"
                    has_table = has_table or inside
                    continue
                m = LAYER_ROW.match(line) if inside else None
                if m:
                    doc[m.group(1)] = int(m.group(2))
    # A tree whose map has no Layers section (a test's small fixture) has
    # no table to hold against RANK.
    for area in sorted(set(RANK) | set(doc)) if has_table else ():
        if doc.get(area) != RANK.get(area):
            problems.append(f"docs/ARCHITECTURE.md: the Layers table ranks {area} "
                            f"{doc.get(area, 'nowhere')}, scripts/check-layers.py ranks it "
                            f"{RANK.get(area, 'nowhere')}")
    return problems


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


# ---------------------------------------------------------------------------
# Runtime ids as string literals
#
# What differs per runtime belongs to its row of the runtime table, so a
# runtime's id spelled as a string literal belongs in the table and in that
# runtime's own adapter package. Anywhere else code names an id through
# runtimeinfo's constants (src/platform/runtimeinfo/ids.h) or reads it from a
# row; a literal that must stay (a persisted key, a stored file name, a
# word that only looks like an id) is listed in ID_ALLOWLIST with the
# reason. An entry that no longer matches a literal fails too, so the list
# only shrinks.
#
# A literal matches only when the whole literal is an id or an alias:
# "pi" does, "pi-subagents", "claude-code-plugin" and "codex exec" do not
# (those are other names: packages, destinations, commands). Comments are
# not code and are not read; a raw string is one literal.

# The ids and their own adapter packages: RUNTIME_IDS in scripts/runtimepicks.py.
# The other names a user may type for a runtime (the rows' aliases).
RUNTIME_ALIASES = {
    "antigravity": "agy",
    "claude code": "claude-code",
    "grok-build": "grok",
    "grok build": "grok",
    "oh-my-pi": "omp",
    "oh my pi": "omp",
}
ID_TABLE = runtimepicks.TABLE
ID_CONSTANTS = runtimepicks.ID_CONSTANTS

# Reasons several entries share.
USAGE_PROVIDER = ("a usage provider's name ('claude' is one too), as usage settings, "
                  "credentials and messages spell it: the providers' vocabulary, not the "
                  "runtime table's")
MCP_HARNESS = ("an MCP harness name ('claude' or 'codex'), as mcp output shows it: the harnesses' "
               "vocabulary, not the runtime table's")
TRUST_PROGRAM = ("a program name the trust walk knows an agent by ('claude' is one too), matched "
                 "against the executables it passes")
CONVERTING = "src/commands is being moved onto row lookups and hooks; pruned as that lands"

# (file, literal, reason): a runtime id literal that stays where it is.
ID_ALLOWLIST = [
    ("src/core/effectiveness/contribution.cpp", "codex",
     "the contribution payload's closed runtime vocabulary, fixed by its format, not a row"),
    ("src/core/effectiveness/contribution.cpp", "claude-code",
     "the contribution payload's closed runtime vocabulary, fixed by its format, not a row"),
    ("src/core/effectiveness/contribution.cpp", "opencode",
     "the contribution payload's closed runtime vocabulary, fixed by its format, not a row"),
    ("src/core/effectiveness/contribution.cpp", "cursor",
     "the contribution payload's closed runtime vocabulary, fixed by its format, not a row"),
    ("src/core/effectiveness/contribution.cpp", "grok",
     "the payload's runtime vocabulary and the model family of that name, fixed by its format"),
    ("src/gui/dashboardroutes/sessionroutes.cpp", "cursor",
     "the session page's paging cursor (query key and reply member), not the Cursor runtime"),
    ("src/gui/dashboardroutes/mcproutes.cpp", "codex",
     "the one MCP link target: the link writer renders Codex's config.toml and nothing else"),
    ("src/secrets/secretsync/pull.h", "cursor",
     "the sync.db meta key of the change-log replay position, not the runtime"),
    ("src/core/projects/activity.cpp", "opencode",
     "a folder name on disk: OpenCode keeps its sessions under ~/.local/share/opencode/storage"),
    ("src/state/config/model.cpp", "codex", "the codex: section key of the stored config file"),
    ("src/install/mcpdiscovery/discovery.cpp", "codex", MCP_HARNESS),
    ("src/install/mcpdiscovery/mutations.cpp", "codex", MCP_HARNESS),
    ("src/install/mcpverify/verify.cpp", "codex", MCP_HARNESS),
    ("src/secrets/syncstate/meta.cpp", "cursor",
     "the stored sync state's paging cursor key, not the Cursor runtime"),
    ("src/insight/usagecreds/usagecreds.cpp", "codex",
     USAGE_PROVIDER + "; also the folder Codex keeps auth.json in (~/.config/codex)"),
    ("src/insight/usagecreds/usagecreds.cpp", "cursor", USAGE_PROVIDER),
    ("src/insight/usagecreds/usagecreds.cpp", "grok", USAGE_PROVIDER),
    ("src/insight/usageproviders/usageproviders.cpp", "codex", USAGE_PROVIDER),
    ("src/insight/usageproviders/usageproviders.cpp", "cursor", USAGE_PROVIDER),
    ("src/insight/usageproviders/usageproviders.cpp", "grok", USAGE_PROVIDER),
    ("src/insight/sessions/sessionrecords.cpp", "cursor",
     "the session detail's paging cursor member, not the Cursor runtime"),
    ("src/secrets/zvv1/relay_tools.cpp", "cursor",
     "the relay protocol's paging cursor field, not the Cursor runtime"),
    ("src/commands/mcpcmd/linkverify.cpp", "codex",
     "the one target `mcp link --to` takes, as the user types it: mcplink writes Codex's MCP "
     "configuration only"),
    ("src/commands/secretscmd/audit.cpp", "cursor",
     "the --cursor flag of `secrets audit`: a paging cursor, not the Cursor runtime"),
    ("src/commands/secretscmd/sync_views.cpp", "cursor",
     "the sync status document's change-log position key, not the Cursor runtime"),
    ("src/commands/sessionscmd/sessionscmd.cpp", "cursor",
     "the --cursor flag of `sessions show`: a line cursor, not the Cursor runtime"),
    ("src/gui/api/audit.cpp", "cursor",
     "the audit page query's paging cursor member, not the Cursor runtime"),
    ("src/gui/api/secretsync.cpp", "cursor",
     "the sync overview document's change-log position member, not the Cursor runtime"),
    # --- src/commands: being moved onto row lookups and hooks; pruned when that lands ---
    ("src/secrets/secretsync/secrettools.cpp", "cursor",
     "the relay list tool's paging cursor argument, not the Cursor runtime"),
]

RAW_STRING = re.compile(r'R"([^()\\\s]{0,16})\(')


def string_literals(text):
    """(line, value) of every string literal in C++ text, comments and
    character literals skipped; an escape is kept as written."""
    i, n, line = 0, len(text), 1
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif (j := runtimepicks.comment_end(text, i)) is not None:
            line += text.count("\n", i, j)
            i = j
        elif c.isalnum() or c == "_":
            j = i
            while j < n and (text[j].isalnum() or text[j] == "_"):
                j += 1
            prefix = text[i:j]
            raw = RAW_STRING.match(text, j - 1) if prefix in ("R", "u8R", "uR", "UR", "LR") else None
            if raw:
                end = ")" + raw.group(1) + '"'
                k = text.find(end, raw.end())
                k = n if k < 0 else k
                yield line, text[raw.end():k]
                line += text.count("\n", i, k)
                i = k + len(end)
            elif j < n and text[j] == "'" and text[i].isdigit():
                i = j + 1  # a digit separator, 1'000
            else:
                i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            if c == '"':
                yield line, text[i + 1:j]
            i = j + 1
        else:
            i += 1


def id_constants(root):
    """The ids ids.h declares, or None when the tree has no ids.h."""
    try:
        text = open(os.path.join(root, ID_CONSTANTS), encoding="utf-8").read()
    except OSError:
        return None
    return {v for _, v in string_literals(text)}


def read_id_allowlist(path):
    """Allowlist entries from a file: file<TAB>literal<TAB>reason a line."""
    entries = []
    for line in open(path, encoding="utf-8").read().splitlines():
        if line.strip() and not line.startswith("#"):
            file, literal, reason = line.split("\t", 2)
            entries.append((file, literal, reason))
    return entries


def runtime_id_literals(root, allowlist, missing_is_stale=True):
    """Problems: id literals outside the table, their own adapter and the
    allowlist; allowlist entries nothing uses; ids.h and RUNTIME_IDS apart."""
    problems = []
    declared = id_constants(root)
    if declared is not None:
        for rid in sorted(declared - set(RUNTIME_IDS)):
            problems.append(f"{ID_CONSTANTS}: runtime id \"{rid}\" is missing from RUNTIME_IDS in "
                            f"scripts/runtimepicks.py; add it with its adapter package")
        for rid in sorted(set(RUNTIME_IDS) - declared):
            problems.append(f"scripts/runtimepicks.py: RUNTIME_IDS names \"{rid}\", which "
                            f"{ID_CONSTANTS} does not declare")
    names = {rid: rid for rid in RUNTIME_IDS}
    names.update(RUNTIME_ALIASES)
    allowed = {(f, lit) for f, lit, _ in allowlist}
    used = set()
    src = os.path.join(root, "src")
    for path in sorted(sources(src)):
        rel = "src/" + os.path.relpath(path, src).replace(os.sep, "/")
        if rel.startswith(ID_TABLE):
            continue
        parts = rel.split("/")
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for n, value in string_literals(text):
            rid = names.get(value)
            if rid is None:
                continue
            if parts[1] == "adapters" and len(parts) > 3 and parts[2] in RUNTIME_IDS[rid]:
                continue
            if (rel, value) in allowed:
                used.add((rel, value))
                continue
            problems.append(
                f"{rel}:{n}: runtime id \"{value}\" as a string literal outside the runtime table "
                f"and its own adapter; name it through runtimeinfo ({ID_CONSTANTS}) or a row "
                f"field, or list it in ID_ALLOWLIST in scripts/check-layers.py with the reason it "
                f"must stay")
    for f, lit, reason in allowlist:
        if not reason.strip():
            problems.append(f"scripts/check-layers.py: ID_ALLOWLIST entry {f} \"{lit}\" gives "
                            f"no reason")
        if (f, lit) not in used and (missing_is_stale or os.path.exists(os.path.join(root, f))):
            problems.append(f"scripts/check-layers.py: ID_ALLOWLIST entry {f} \"{lit}\" is no "
                            f"longer needed; remove it")
    return problems


# ---------------------------------------------------------------------------
# ---- Commands reach a runtime only through the adapter framework ---------
#
# A file under src/commands may include, of src/adapters, the framework's
# public headers only: the framework itself (adapters/framework/), the
# packages that serve every runtime (SHARED_ADAPTER_PACKAGES), and the few
# runtime headers made public on purpose (PUBLIC_RUNTIME_HEADERS, each with
# its reason). Every other adapters package is one runtime's, and its headers
# are that runtime's internals: what a command needs of them goes behind a
# framework interface or a hook of the runtime's Behaviour
# (adapters/framework/behaviour.h). A new adapters package is a runtime's
# unless it is added to the shared list.
#
# The includes that still wait for that move are listed in the file
# PENDING_COMMAND_INCLUDES names, one "file header" pair a line (a line
# starting with "#" is a comment); an entry whose include is gone fails as
# well, so the list only shrinks.

SHARED_ADAPTER_PACKAGES = {
    "framework",        # the framework: contracts, the runtime table, behaviours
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
    # The server's options and its list-only run, which that command's flags
    # fill and whose completion it reports.
    "adapters/codexruntime/discovery.h": "the codex-runtime command fills the server's options",
    # The server's entry in Codex's config.toml, which that command's register
    # and unregister write and take out.
    "adapters/codexruntime/registration.h": "the codex-runtime command registers this server",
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
    # The desktop bridge sits above the commands and holds to the same rule.
    paths = [p for area in ("commands", "gui") for p in sources(os.path.join(src, area))]
    for path in sorted(paths):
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
                    f"(adapters/framework/, a hook of the runtime's Behaviour)")
    for rel, header in sorted(pending - seen):
        problems.append(
            f"{PENDING_COMMAND_INCLUDES} lists {rel} {header}, which is no longer included: "
            f"take the entry out")
    return problems

# ---- end of the commands' runtime include rule ---------------------------
# --- Raw environment reads ------------------------------------------------
# Everything reads the environment through platform/env, so a test can put
# values in front of it and every runtime's home is resolved in one place.

ENV_OWNERS = ("platform/env/", "platform/userenv/")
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


def raw_uses(src, owners, pattern, message):
    """Problems "src/<file>:<line>: " + message(match) for each use of
    pattern in code (comments and strings left out) outside the owners."""
    problems = []
    for path in sorted(sources(src)):
        rel = os.path.relpath(path, src).replace(os.sep, "/")
        if rel.startswith(owners):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for n, code in code_lines(text):
            for m in pattern.finditer(code):
                problems.append(f"src/{rel}:{n}: {message(m)}")
    return problems


def raw_environment_reads(src):
    return raw_uses(
        src, ENV_OWNERS, RAW_GETENV,
        lambda m: f"reads the environment with {m.group(1)}; only "
                  f"platform/env and platform/userenv may: use env::Get, env::Lookup or the "
                  f"home functions in platform/env/env.h")

# --- Raw folder listings --------------------------------------------------
# A folder is read through fsutil's listing and walk (platform/fsutil/
# listing.h, walk.h), so that the order, links, dot names and failures are
# the same wherever one is read.

LISTING_OWNER = "platform/fsutil/"
RAW_LISTING = re.compile(r"\b((?:recursive_)?directory_iterator)\b")


def raw_folder_listings(src):
    return raw_uses(
        src, LISTING_OWNER, RAW_LISTING,
        lambda m: f"lists a folder with std::filesystem::{m.group(1)}; use "
                  f"fsutil::ListDir, ListDirNames, ListDirFolders or Walk")

# --- Behaviour picked by naming a runtime ---------------------------------
# What differs per runtime is row data or a capability the row offers, so
# outside the runtime table and the runtime's own adapter packages code
# neither compares with a runtime's id constant, nor calls a hook or looks a
# row up through a fixed id, nor asks whether a fixed id is among others,
# nor compares with a delivery only one runtime has; what a site
# is, scripts/runtimepicks.py says (house-figures.py counts the same sites).
# Nor does one runtime's package include another runtime's: what two
# runtimes share lives in the framework or a shared package.
#
# The sites that still wait for their row field or capability are listed in
# the file LAYER_ALLOWLIST names, one "file kind reason" a line (a line
# starting with "#" is a comment), the reason saying why the site is still
# there; an entry whose file no longer has a site of its kind fails too, so
# the list only shrinks.

LAYER_ALLOWLIST = "scripts/layer-allowlist.txt"
RUNTIME_INCLUDE = "runtime-include"
ALLOWLIST_KINDS = {
    "id-comparison": runtimepicks.ID_COMPARISON,
    "fixed-id-hook": runtimepicks.FIXED_HOOK,
    "fixed-id-row": runtimepicks.FIXED_ROW,
    "fixed-id-member": runtimepicks.FIXED_MEMBER,
    "delivery-comparison": runtimepicks.DELIVERY_COMPARISON,
    RUNTIME_INCLUDE: RUNTIME_INCLUDE,
    "home-variable": "home variable",
    "command-include": "command include",
    "engine-header": "engine header",
}
ADAPTER_INCLUDE = re.compile(r'^\s*#\s*include\s+"adapters/([a-z0-9_]+)/[^"]+"')


def read_layer_allowlist(root):
    """{(file, kind): reason} and the problems of the list itself."""
    entries, problems = {}, []
    try:
        text = open(os.path.join(root, LAYER_ALLOWLIST), encoding="utf-8").read()
    except OSError:
        return entries, problems
    for n, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split(None, 2)
        where = f"{LAYER_ALLOWLIST}:{n}"
        if len(fields) < 2 or fields[1] not in ALLOWLIST_KINDS:
            problems.append(f"{where}: not \"file kind reason\" with a kind of "
                            f"{', '.join(sorted(ALLOWLIST_KINDS))}")
        elif len(fields) < 3 or not fields[2].strip():
            problems.append(f"{where}: the entry {fields[0]} {fields[1]} gives no reason")
        else:
            entries[(fields[0], ALLOWLIST_KINDS[fields[1]])] = fields[2]
    return entries, problems


def listed_or_problem(allowed, seen, problems, rel, n, kind, message):
    """A site the allowlist lists is marked seen; any other is a problem."""
    if (rel, kind) in allowed:
        seen.add((rel, kind))
    else:
        problems.append(f"{rel}:{n}: {message}, or list the file in {LAYER_ALLOWLIST} "
                        f"with the reason it must wait")


def runtime_picks(root):
    """Problems of the rule above: each site outside the table, the
    runtime's own packages and the allowlist (file and line), each include
    of another runtime's package, and each entry nothing needs any more."""
    allowed, problems = read_layer_allowlist(root)
    ids = runtimepicks.id_constants(root)
    delivered = runtimepicks.deliveries(root)
    owner = {pkg: rid for rid, pkgs in RUNTIME_IDS.items() for pkg in pkgs}
    seen = set()
    for rel, path in runtimepicks.sources(root):
        if runtimepicks.in_table(rel):
            continue
        own = runtimepicks.own_runtime(rel)
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        found = []
        for site in runtimepicks.sites(text, ids, delivered):
            # A literal is the string literal rule's: it fails there.
            if not site.literal and site.runtime != own:
                found.append((site.line, site.kind,
                              f"{site.kind} with {site.runtime}: make it a field of the "
                              f"runtime's row or a capability the row offers"))
        if own is not None:
            for n, line in enumerate(text.split("\n"), 1):
                m = ADAPTER_INCLUDE.match(line)
                if m and owner.get(m.group(1), own) != own:
                    found.append((n, RUNTIME_INCLUDE,
                                  f"{own}'s package includes adapters/{m.group(1)}/, "
                                  f"{owner[m.group(1)]}'s: move what both use into the "
                                  f"framework or a shared package"))
        for n, kind, message in found:
            listed_or_problem(allowed, seen, problems, rel, n, kind, message)
    kind_word = {v: k for k, v in ALLOWLIST_KINDS.items()}
    for rel, kind in sorted(set(allowed) - seen):
        if kind in ("home variable", "command include", "engine header"):
            continue  # home_variable_names's and command_includes's
        problems.append(f"{LAYER_ALLOWLIST} lists {rel} {kind_word[kind]}, which has no such site "
                        f"any more: take the entry out")
    return problems

# --- Commands include no other command -------------------------------------
# A command turns flags into a request, makes one call into an engine and
# renders what it returns; so a file of src/commands includes, of
# src/commands, only its own package, the command table and the shared
# frames (COMMAND_FRAMES), and a package of an engine area (ENGINE_AREAS)
# only through its declared public header: <area>/<package>/<package>.h, or
# the one ENGINE_HEADERS names. What one command needs of another is an
# engine and moves below the commands. The files still waiting are listed
# in LAYER_ALLOWLIST with the kind command-include (another command's
# package) or engine-header (an engine's other headers) and the reason.

COMMAND_FRAMES = {
    "table": "the command table: every command's row and its registration",
    "readframe": "the frame of the read commands: their flags, paging and output",
    "assetframe": "the frame of the asset groups: the generic asset commands and their views",
}
# The cli area (src/cli: flags, the command tree, rendering, the terminal)
# is the commands' frame below them, and the layers let any command use it.
ENGINE_AREAS = ("kits",)
ENGINE_HEADERS = {}  # "area/package" -> its declared header, when not <package>.h
COMMAND_INCLUDE_KIND = "command include"
ENGINE_HEADER_KIND = "engine header"
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s+"(([a-z]+)/([a-z0-9_]+)/[^"]+)"')


def declared_header(area, package):
    return ENGINE_HEADERS.get(f"{area}/{package}", f"{area}/{package}/{package}.h")


def command_includes(root):
    """Problems of the rule above, with the allowlist's entries it needs no
    more (the other kinds are runtime_picks's)."""
    allowed, _ = read_layer_allowlist(root)
    kinds = (COMMAND_INCLUDE_KIND, ENGINE_HEADER_KIND)
    problems, seen = [], set()
    for rel, path in runtimepicks.sources(root, "src/commands"):
        own = rel.split("/")[2]
        if own == "table":
            continue  # the table names every command
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().split("\n")
        for n, line in enumerate(lines, 1):
            m = INCLUDE_LINE.match(line)
            if not m:
                continue
            header, area, package = m.groups()
            if area == "commands" and package != own and package not in COMMAND_FRAMES:
                kind = COMMAND_INCLUDE_KIND
                message = (f"a command includes {header}, the {package} command's: move what "
                           f"both need into an engine below the commands")
            elif area in ENGINE_AREAS and header != declared_header(area, package):
                kind = ENGINE_HEADER_KIND
                message = (f"a command includes {header}; reach src/{area}/{package} through "
                           f"its declared header {declared_header(area, package)}")
            else:
                continue
            listed_or_problem(allowed, seen, problems, rel, n, kind, message)
    kind_word = {v: k for k, v in ALLOWLIST_KINDS.items()}
    for rel, kind in sorted(allowed):
        if kind in kinds and (rel, kind) not in seen:
            problems.append(f"{LAYER_ALLOWLIST} lists {rel} {kind_word[kind]}, which includes "
                            f"no such header any more: take the entry out")
    return problems

# --------------------------------------------------------------------------

# --- Home variables --------------------------------------------------------
# A runtime's home is the one its row declares (the variables that move it,
# the folder it falls back on), read through env::RuntimeHome, and the
# user's home comes from env::UserHome; so the name of a home variable
# ("HOME" and each row's home, transcript and checkpoint variables, as the table spells
# them) appears as a string literal only in the table and the environment's
# own packages. The sites that still name one are listed in LAYER_ALLOWLIST
# with the kind home-variable and the reason.

HOME_OWNERS = ("src/platform/runtimeinfo/",) + tuple("src/" + o for o in ENV_OWNERS)
RUNTIME_TABLE = "src/platform/runtimeinfo/table.cpp"
USER_HOME_VARIABLE = "HOME"


def home_variables(root):
    """"HOME" and the variables the rows of the table name as a home's."""
    names = {USER_HOME_VARIABLE}
    try:
        text = open(os.path.join(root, RUNTIME_TABLE), encoding="utf-8").read()
    except OSError:
        return names
    names.update(re.findall(r'\.(?:transcript_)?home_env\s*=\s*"([^"]+)"', text))
    for m in re.finditer(r"k\w*CheckpointEnv\[\]\s*=\s*\{([^}]*)\}", text):
        names.update(v for _, v in string_literals(m.group(1)))
    return names


def home_variable_names(root):
    """Problems of the rule above, and the allowlist's entries it needs no
    more (the other kinds are runtime_picks's)."""
    allowed, _ = read_layer_allowlist(root)
    names = home_variables(root)
    problems, seen = [], set()
    for rel, path in runtimepicks.sources(root):
        if rel.startswith(HOME_OWNERS):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if not any(name in text for name in names):
            continue
        for n, value in string_literals(text):
            if value not in names:
                continue
            if (rel, "home variable") in allowed:
                seen.add(rel)
                continue
            problems.append(
                f"{rel}:{n}: names the home variable {value}; read the user's home with "
                f"env::UserHome and a runtime's home with env::RuntimeHome (its row declares "
                f"the variables), or list the file in {LAYER_ALLOWLIST} with the reason")
    for rel, kind in sorted(allowed):
        if kind == "home variable" and rel not in seen:
            problems.append(f"{LAYER_ALLOWLIST} lists {rel} home-variable, which names no home "
                            f"variable any more: take the entry out")
    return problems

# --------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    ap.add_argument("--id-allowlist", help="read the runtime id allowlist from this file "
                    "(file<TAB>literal<TAB>reason a line) instead of ID_ALLOWLIST")
    args = ap.parse_args()
    root = args.root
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
    # ID_ALLOWLIST names files of this tree: in another tree (a test's
    # fixture) an entry for a file the tree does not hold is not stale.
    own_tree = os.path.realpath(root) == os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
    if args.id_allowlist:
        problems.extend(runtime_id_literals(root, read_id_allowlist(args.id_allowlist)))
    else:
        problems.extend(runtime_id_literals(root, ID_ALLOWLIST, missing_is_stale=own_tree))
    problems += unranked_areas(root)
    problems += check_command_runtime_includes(root, src)
    problems += raw_environment_reads(src)
    problems += raw_folder_listings(src)
    problems += runtime_picks(root)
    problems += home_variable_names(root)
    problems += command_includes(root)
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
