#!/usr/bin/env python3
"""Writes the local kit of 200 skills the kit install is measured with.

Usage: skillkit.py KIT_DIR [RULES_DIR]

KIT_DIR/kit.yaml names the kit after KIT_DIR's last element and exports
skills/s000/ .. skills/s199/, each a SKILL.md with front matter and about
3 KiB of text (the same text on every run). With RULES_DIR, the same 200
texts also go there as rule files, with a ruler.toml selecting the claude
and codex agents, for `ruler apply` to write. In smoke mode
(ZV_BENCH_SMOKE=1) the kit holds 5 skills.
"""
import os
import random
import sys


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    kit = sys.argv[1]
    rules = sys.argv[2] if len(sys.argv) == 3 else None
    count = 5 if os.environ.get("ZV_BENCH_SMOKE") == "1" else 200
    rnd = random.Random(23)
    words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9)))
             for _ in range(3000)]
    if rules:
        os.makedirs(rules)
    exports = []
    for i in range(count):
        name = "s%03d" % i
        paras = []
        for _ in range(6):
            paras.append(" ".join(rnd.choice(words) for _ in range(90)))
        text = ("---\nname: %s\ndescription: Bench skill %d, %s %s.\n---\n\n# %s\n\n%s\n"
                % (name, i, rnd.choice(words), rnd.choice(words), name, "\n\n".join(paras)))
        d = os.path.join(kit, "skills", name)
        os.makedirs(d)
        open(os.path.join(d, "SKILL.md"), "w").write(text)
        if rules:
            open(os.path.join(rules, name + ".md"), "w").write(text)
        exports.append("    - {path: skills/%s/, name: %s}\n" % (name, name))
    open(os.path.join(kit, "kit.yaml"), "w").write(
        "name: %s\nversion: \"1.0.0\"\ndescription: %d skills\nexports:\n  skills:\n"
        % (os.path.basename(os.path.normpath(kit)), count) + "".join(exports))
    if rules:
        open(os.path.join(rules, "ruler.toml"), "w").write(
            'default_agents = ["claude", "codex"]\n\n'
            '[agents.claude]\nenabled = true\n\n'
            '[agents.codex]\nenabled = true\n')


if __name__ == "__main__":
    main()
