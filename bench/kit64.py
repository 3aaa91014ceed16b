#!/usr/bin/env python3
"""Writes the benchmarks' 64 MiB kit "bench-kit" at ROOT: 30 folder skills of
text that compresses like documentation plus binary assets that do not
compress, and 10 agents; about 60 MiB of content in about 440 files, every
file exported. The same bytes on every run (fixed seeds). With
--registrations it also writes the neutral package's .zolvane/
registrations.json. In smoke mode (ZV_BENCH_SMOKE=1) the kit has the same
shape at a tiny size: 3 skills of small files and 2 agents.

Usage: kit64.py ROOT [--registrations]
"""
import json, os, random, sys
root = sys.argv[1]
registrations = "--registrations" in sys.argv[2:]
smoke = os.environ.get("ZV_BENCH_SMOKE") == "1"
nskills, nagents, scale = (3, 2, 64) if smoke else (30, 10, 1)
rnd = random.Random(8)
words = [("".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))))
         for _ in range(4000)]
def text(size):
    lines, n = [], 0
    while n < size:
        line = " ".join(rnd.choice(words) for _ in range(12)) + "\n"
        lines.append(line)
        n += len(line)
    return "".join(lines)
if registrations:
    os.makedirs(os.path.join(root, ".zolvane"))
os.makedirs(os.path.join(root, "agents"))
skills = []
for s in range(nskills):
    d = os.path.join(root, "skills", "s%02d" % s)
    os.makedirs(os.path.join(d, "assets"))
    open(os.path.join(d, "SKILL.md"), "w").write(
        "---\nname: zv-s%02d\ndescription: bench skill %d\n---\n%s" % (s, s, text(2048)))
    for i in range(10):
        open(os.path.join(d, "doc%02d.md" % i), "w").write(text(120 * 1024 // scale))
    for i in range(3 if s % 3 else 4):
        open(os.path.join(d, "assets", "blob%d.bin" % i), "wb").write(rnd.randbytes(240 * 1024 // scale))
    skills.append("    - {name: zv-s%02d, path: skills/s%02d/}\n" % (s, s))
agents = []
for a in range(nagents):
    open(os.path.join(root, "agents", "a%02d.md" % a), "w").write(
        "---\nname: a%02d\ndescription: bench agent\n---\n%s" % (a, text(8192)))
    agents.append("    - {name: a%02d, path: agents/a%02d.md}\n" % (a, a))
open(os.path.join(root, "kit.yaml"), "w").write(
    "name: bench-kit\nversion: \"1.0.0\"\ndescription: bench kit\nexports:\n  skills:\n" +
    "".join(skills) + "  agents:\n" + "".join(agents))
if registrations:
    open(os.path.join(root, ".zolvane", "registrations.json"), "w").write(json.dumps({
        "schemaVersion": "zolvane.kit-registrations/v1", "kitId": "bench-kit",
        "kitVersion": "1.0.0", "kitRootToken": "${ZOLVANE_KIT_ROOT}"}))
