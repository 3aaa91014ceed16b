// Stop hook: hands the finished session to `zv skills self-improve record`,
// which stores its skill problems while the feature is on. It prints
// nothing.
"use strict";
// The runtime reads a hook's exit status: Claude Code blocks a stop when a
// Stop hook exits 2 and hands its error text to the model. A problem of
// this opt-in feature must never do that, so nothing here throws, a failed
// or slow zv is ignored and the hook always exits 0. ZOLVANE_BIN names the
// zv program when it is not on PATH.
const { spawnSync } = require("child_process");
const fs = require("fs");

// What `zv skills self-improve <subcommand>` printed for the hook's
// payload, or "" on any failure.
function runZv(subcommand) {
  try {
    let payload = Buffer.alloc(0);
    try {
      payload = fs.readFileSync(0);
    } catch (_) {}
    const zv = process.env.ZOLVANE_BIN || "zv";
    const r = spawnSync(zv, ["skills", "self-improve", subcommand, "--runtime", "claude-code"], {
      input: payload,
      timeout: 10000,
      maxBuffer: 1 << 20,
      stdio: ["pipe", "pipe", "ignore"],
    });
    if (r.error || r.status !== 0 || !r.stdout) return "";
    return r.stdout.toString("utf8");
  } catch (_) {
    return "";
  }
}

runZv("record");
process.exit(0);
