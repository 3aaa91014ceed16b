#!/usr/bin/env python3
"""Seeds N skill evolution candidate records under HOME/state/skill-evolve/
candidates for bench/evolution-list.sh, each one a record zv verifies in
full: candidate.json with its ID and record digests, a one-file overlay and
an evidence report whose digest it pins. Every text is ASCII without "<",
">" or "&", where the compact and the canonical JSON forms are the ones
Python writes with sorted or declared keys. Prints the record files, one a
line.

Usage: evolution_seed.py HOME N
"""
import base64
import hashlib
import json
import os
import sys


def digest(text):
    return "sha256:" + hashlib.sha256(text.encode()).hexdigest()


def canonical(v):
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def compact(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def write(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(data)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    home, n = sys.argv[1], int(sys.argv[2])
    store = os.path.join(home, "state", "skill-evolve", "candidates")
    os.makedirs(store, mode=0o700, exist_ok=True)
    for d in (os.path.join(home, "state"), os.path.join(home, "state", "skill-evolve"), store):
        os.chmod(d, 0o700)
    bounds = {"maxSessions": 5, "maxItemsPerKind": 8, "maxExcerptRunes": 160, "maxSessionBytes": 10485760,
              "truncated": False}
    for i in range(n):
        skill = "bench-skill-%04d" % i
        tree = digest("tree %d" % i)
        content = ("# %s\nline %d\n" % (skill, i)).encode()
        op = {"op": "add", "path": "notes.md", "contentBase64": base64.b64encode(content).decode(), "mode": "100644"}
        overlay = {"schema": "zolvane.skill-overlay/v1", "baseTreeDigest": tree, "ops": [op]}
        overlay_bytes = canonical(overlay)
        ev_digest = digest(compact({"schema": "zolvane.skill-evidence/v1", "skill": skill, "bounds": bounds,
                                    "sessions": [], "evidence": []}))
        identity = "@bench/" + skill
        cid = digest(canonical({"evidenceDigest": ev_digest, "identity": identity, "baseTreeDigest": tree,
                                "priorOverlayDigest": "", "overlayDigest": digest(overlay_bytes)}))
        cand = {
            "schema": "zolvane.skill-evolution-candidate/v1", "candidateId": cid, "recordDigest": "",
            "skill": {"ref": skill, "identity": identity, "alias": skill, "kit": "bench", "version": "1.0.0",
                      "shared": False},
            "base": {"foundationTreeDigest": tree, "treeDigest": tree},
            "evidenceDigest": ev_digest,
            "overlay": {"schema": "zolvane.skill-overlay/v1", "overlayDigest": digest(overlay_bytes),
                        "compositionDigest": digest("composition %d" % i), "ops": 1},
            "diff": [{"path": "notes.md", "op": "add", "mode": "100644",
                      "diff": "@@ -0,0 +1,2 @@\n+# %s\n+line %d\n" % (skill, i), "linesAdded": 2,
                      "linesRemoved": 0}],
            "findings": None,
            "blastRadius": {"filesChanged": 1, "linesAdded": 2, "linesRemoved": 0, "forkNeeded": False,
                            "aliasesAffected": [skill]},
            "classification": "preference", "confidence": "low", "evaluation": None, "apply": None,
        }
        cand["recordDigest"] = digest(canonical(cand))
        cand["evaluation"] = {"state": "not_evaluated"}
        cand["apply"] = {"state": "not_applied"}
        report = {"schema": "zolvane.skill-evidence/v1", "mode": "dry-run", "status": "insufficient",
                  "skill": {"ref": skill, "normalized": skill, "change": "personal-overlay-only"},
                  "sessions": [], "evidence": [], "conflicts": [], "bounds": bounds, "warnings": [],
                  "evidenceDigest": ev_digest}
        rec = os.path.join(store, cid[len("sha256:"):])
        os.mkdir(rec, 0o700)
        write(os.path.join(rec, "candidate.json"), json.dumps(cand, indent=2, ensure_ascii=False) + "\n")
        write(os.path.join(rec, "overlay.json"), overlay_bytes)
        write(os.path.join(rec, "evidence.json"), json.dumps(report, indent=2) + "\n")
        for f in ("candidate.json", "overlay.json", "evidence.json"):
            print(os.path.join(rec, f))


if __name__ == "__main__":
    main()
