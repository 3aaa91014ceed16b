#!/usr/bin/env python3
"""Seeds a self-improve event store for bench/self-improve-nudge.sh.

Usage: selfimprove_seed.py ZOLVANE_HOME COUNT

Writes COUNT valid events to ZOLVANE_HOME/state/self-improve/events.jsonl,
all within the last day, over 200 skills and the signal types the
recorder writes, about a third of them clean observations; enables the
feature in ZOLVANE_HOME/config.yaml. The ids and fingerprints are the
recorder's own hashes, so the store loads every line.
"""
import datetime
import hashlib
import json
import os
import sys

SIGNALS = [
    ("none", "observation", "none"),
    ("denied_tool_call", "strong", "user_denied"),
    ("tool_error", "weak", "timeout"),
    ("none", "observation", "none"),
    ("retry", "weak", "duplicate_call"),
    ("task_failure", "strong", "test_failure"),
]


def hash16(*parts):
    return hashlib.sha256("\0".join(parts).encode()).hexdigest()[:16]


def main():
    home, count = sys.argv[1], int(sys.argv[2])
    store = os.path.join(home, "state", "self-improve")
    os.makedirs(store, mode=0o700, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    lines = []
    for i in range(count):
        skill = "zv-skill-%03d" % (i % 200)
        digest = "sha256:" + hashlib.sha256(skill.encode()).hexdigest()
        typ, strength, cls = SIGNALS[i % len(SIGNALS)]
        session = "ses_" + hash16("session", str(i))
        at = (now - datetime.timedelta(seconds=count - i)).strftime("%Y-%m-%dT%H:%M:%SZ")
        ev = {
            "schema_version": 1,
            "event_id": "sie_" + hash16(session, skill, digest, typ, cls),
            "recorded_at": at,
            "runtime": "claude-code",
            "hook_event": "Stop",
            "session_ref": session,
            "project_ref": "prj_" + hash16("project"),
            "skill": {"id": skill, "digest": digest},
            "signal": {"type": typ, "strength": strength, "error_class": cls},
            "fingerprint": "fp_" + hash16(skill, digest, typ, cls),
            "evidence_refs": [{"kind": "user_turn", "line": 1 + i % 50, "tool": ""}],
        }
        lines.append(json.dumps(ev, separators=(",", ":")))
    path = os.path.join(store, "events.jsonl")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, 0o600)
    with open(os.path.join(home, "config.yaml"), "w") as f:
        f.write("skill_self_improve:\n  enabled: true\n")
    print(path)


if __name__ == "__main__":
    main()
