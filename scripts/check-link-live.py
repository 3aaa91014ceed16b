#!/usr/bin/env python3
"""Fails when the link of zv drops most of a source file's code and the file
is not listed as waiting for it, and when a listed file has become live.

scripts/check-live.py follows packages: a package reached from src/app is
live even when the one function that reaches it is all the executable
keeps. The linker knows better. zv is linked with --gc-sections over
objects built with -ffunction-sections, so every function is a section of
its own and the linker's list of the sections it drops (--print-gc-sections)
says, per object and so per source file, how much of the code nothing in zv
reaches. This check links zv once more, beside the build, with that list
turned on and its own archives given as lazy objects (--start-lib), so each
dropped section names its object's full path; a member the link never takes
loses all of its code.

A file's code is its functions' sections (executable, outside COMDAT
groups: an inline function or template instance belongs to no one file).
A file losing LOST or more of it fails unless scripts/link-dead.txt lists
it, one line "src/... .cpp  wire: what will reach it", "... platform: the
platform it runs on, its logic tested here" or "... library: the outside
library compiled whole", and a listed file that keeps more than that fails
too, so the list does not outlive its reason.

Usage: check-link-live.py [--build DIR] [--root DIR] [--report]
  (--report prints every file's loss instead of checking)
"""
import argparse
import os
import re
import shlex
import struct
import subprocess
import sys
import tempfile

# A file losing this share of its code or more counts as dead at the link.
LOST = 0.9
# Below this much code a file is glue (a registration, a constant table's
# accessor); what it loses says nothing.
MIN_BYTES = 512
LIST = "scripts/link-dead.txt"
REASON = re.compile(r"^(wire|platform|library):\s+\S")

SHF_EXECINSTR = 0x4
SHF_GROUP = 0x200


def code_sections(path):
    """{section name: [sizes]} of the object's own code sections."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        return {}
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    # Past 0xff00 sections the counts live in the first section header.
    first = struct.unpack_from("<IIQQQQII", data, shoff)
    if shnum == 0:
        shnum = first[5]
    if shstrndx == 0xFFFF:
        shstrndx = first[6]
    headers = [struct.unpack_from("<IIQQQQII", data, shoff + i * shentsize) for i in range(shnum)]
    strtab = headers[shstrndx][4]
    out = {}
    for name, _type, flags, _addr, _off, size, _link, _info in headers:
        if flags & SHF_EXECINSTR and not flags & SHF_GROUP and size:
            end = data.index(b"\0", strtab + name)
            out.setdefault(data[strtab + name:end].decode(), []).append(size)
    return out


def target_command(build, target):
    """The steps that make a target, from the build tree (Ninja or Makefiles)."""
    txt = os.path.join(build, "CMakeFiles", f"{target}.dir", "link.txt")
    if os.path.exists(os.path.join(build, "build.ninja")):
        out = subprocess.run(["ninja", "-C", build, "-t", "commands", target], check=True,
                             capture_output=True, text=True).stdout.splitlines()
        # Ninja chains the tool with its pre- and post-steps on one line.
        return [s.strip() for s in out[-1].split("&&")]
    if os.path.exists(txt):
        # Makefiles keep one step a line (an archive's ar, then ranlib).
        with open(txt, encoding="utf-8") as f:
            return [s.strip() for s in f.read().splitlines() if s.strip()]
    raise SystemExit(f"check-link-live.py: {build} holds no build of {target}")


def link_command(build):
    for step in target_command(build, "zv"):
        args = shlex.split(step)
        if "-o" in args and args[args.index("-o") + 1] == "zv":
            return args
    raise SystemExit("check-link-live.py: no link step of zv in the build tree")


def archive_objects(build, archive):
    target = os.path.basename(archive)[len("lib"):-len(".a")]
    for step in target_command(build, target):
        args = shlex.split(step)
        if len(args) > 2 and os.path.basename(args[0]).endswith("ar") and archive in args:
            return [a for a in args[args.index(archive) + 1:] if a.endswith(".o")]
    raise SystemExit(f"check-link-live.py: no archive step of {archive}")


def relink(build):
    """({object: dropped section names}, the objects of zv's own code, loaded objects)."""
    args = link_command(build)
    out = []
    own = []
    for a in args:
        if re.fullmatch(r"libzv_\w+\.a", a):
            objs = archive_objects(build, a)
            own += objs
            out += ["-Wl,--start-lib"] + objs + ["-Wl,--end-lib"]
        elif a.endswith(".o"):
            own.append(a)
            out.append(a)
        elif a.startswith("-Wl,--symbol-ordering-file") or a.startswith("-Wl,--compress-debug"):
            continue  # layout and debug sections change nothing that is kept
        else:
            out.append(a)
    with tempfile.TemporaryDirectory(prefix="zv-linklive-") as tmp:
        i = out.index("-o")
        out[i + 1] = os.path.join(tmp, "zv")
        out += ["-Wl,--strip-all", "-Wl,--print-gc-sections", "-Wl,--trace"]
        p = subprocess.run(out, cwd=build, capture_output=True, text=True)
    if p.returncode != 0:
        raise SystemExit(f"check-link-live.py: the link of zv failed:\n{p.stderr[-4000:]}")
    dropped = {}
    removing = re.compile(r"removing unused section (.+?):\((.+)\)$")
    for line in (p.stdout + p.stderr).splitlines():
        m = removing.search(line)
        if m:
            dropped.setdefault(m.group(1), []).append(m.group(2))
    loaded = {line.strip() for line in p.stdout.splitlines()}
    return dropped, own, loaded


def source_of(obj):
    """CMakeFiles/zv_core.dir/src/core/x/y.cpp.o -> src/core/x/y.cpp"""
    m = re.search(r"\.dir/(src/.+)\.o$", obj)
    return m.group(1) if m else None


def losses(build):
    """[(source, code bytes, dropped bytes)] of every object of zv's own code."""
    dropped, own, loaded = relink(build)
    out = []
    for obj in own:
        src = source_of(obj)
        if src is None:
            continue
        sections = code_sections(os.path.join(build, obj))
        total = sum(sum(v) for v in sections.values())
        if obj not in loaded:
            out.append((src, total, total))
            continue
        lost = 0
        for name in dropped.get(obj, []):
            sizes = sections.get(name)
            if sizes:
                lost += sizes.pop()
        out.append((src, total, lost))
    return sorted(out)


def read_list(root):
    """({path: reason}, problems) of the listed files."""
    listed, problems = {}, []
    path = os.path.join(root, LIST)
    if not os.path.exists(path):
        return listed, problems
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            rel, _, reason = line.partition(" ")
            reason = reason.strip()
            if not REASON.match(reason):
                problems.append(f"{LIST}:{n}: {rel} needs a reason: \"wire: what will reach it\", "
                                f"\"platform: where it runs\" or \"library: which\"")
            if rel in listed:
                problems.append(f"{LIST}:{n}: {rel} is listed twice")
            listed[rel] = reason
    return listed, problems


def check(root, rows):
    listed, problems = read_list(root)
    seen = set()
    for src, total, lost in rows:
        seen.add(src)
        share = lost / total if total else 0.0
        dead = total >= MIN_BYTES and share >= LOST
        if dead and src not in listed:
            problems.append(
                f"{src}: the link of zv drops {share:.0%} of its code ({lost} of {total} bytes): "
                f"reach it from zv, or list it in {LIST} with what will wire it or the platform "
                f"whose logic it is")
        elif not dead and src in listed:
            problems.append(
                f"{src} is listed in {LIST} but zv keeps {1 - share:.0%} of its code: drop the line")
    for rel in listed:
        if rel not in seen:
            problems.append(f"{LIST}: {rel} is not a source file of zv: drop the line")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    ap.add_argument("--build", default=None)
    ap.add_argument("--report", action="store_true")
    args = ap.parse_args()
    build = os.path.abspath(args.build or os.path.join(args.root, os.environ.get("ZV_BUILD_DIR", "build")))
    rows = losses(build)
    if args.report:
        for src, total, lost in sorted(rows, key=lambda r: (-(r[2] / r[1]) if r[1] else 0, r[0])):
            print(f"{lost / total if total else 0:6.1%} {total:8d} {src}")
        return 0
    problems = check(args.root, rows)
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
