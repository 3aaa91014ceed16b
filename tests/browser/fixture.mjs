// A home for the dashboard's browser tests and bench: every runtime's home
// under one temporary folder, the example kits and one whose manifest does
// not parse, a registered project with sessions, a plan and a journal, an
// activity feed and an MCP server; and the server started over it.
import { spawn, execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

const here = path.dirname(new URL(import.meta.url).pathname);
export const repo = path.resolve(here, "../..");

export function Write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

// The slug Claude Code files a project's transcripts under.
export const ClaudeSlug = (dir) => dir.replace(/[\\/:.]/g, "-");

export function UserLine(ts, text, uuid, cwd) {
  return JSON.stringify({ type: "user", uuid, timestamp: ts, cwd, message: { role: "user", content: [{ type: "text", text }] } });
}
export function AssistantLine(ts, text, uuid, tokensIn, tokensOut) {
  return JSON.stringify({
    type: "assistant",
    uuid,
    timestamp: ts,
    requestId: "r-" + uuid,
    message: { id: "m-" + uuid, model: "claude-x", role: "assistant", content: [{ type: "text", text }], usage: { input_tokens: tokensIn, output_tokens: tokensOut, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 } },
  });
}

export function HomeEnv(home, kits) {
  const env = {
    PATH: process.env.PATH,
    LANG: "C.UTF-8",
    TZ: "UTC",
    HOME: home,
    ZOLVANE_HOME: home + "/.zolvane",
    CLAUDE_CONFIG_DIR: home + "/.claude",
    CODEX_HOME: home + "/.codex",
    XDG_CONFIG_HOME: home + "/.config",
    XDG_CACHE_HOME: home + "/.cache",
    XDG_DATA_HOME: home + "/.local/share",
    XDG_STATE_HOME: home + "/.local/state",
    OPENCODE_CONFIG_DIR: home + "/.config/opencode",
    PI_CODING_AGENT_DIR: home + "/.pi/agent",
  };
  if (kits) env.ZOLVANE_KITS_DIR = kits;
  return env;
}

export function MakeHome({ sessions = 2, kits = null } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "zv-page-"));
  const kitsDir = home + "/kits";
  fs.cpSync(repo + "/examples/kits", kitsDir, { recursive: true });
  Write(kitsDir + "/broken/kit.yaml", "name: [broken\nversion: 1\n");
  for (let i = 0; i < (kits || 0); i++)
    Write(`${kitsDir}/bulk-${String(i).padStart(4, "0")}/kit.yaml`, `name: bulk-${String(i).padStart(4, "0")}\nversion: 1.0.${i}\ndescription: Bulk kit ${i}\n`);
  const project = home + "/work/lantern";
  Write(project + "/README.md", "# lantern\n");
  Write(home + "/.zolvane/projects.json", JSON.stringify({ version: 1, projects: [{ name: "lantern", dir: project }] }));
  Write(project + "/plans/launch/plan.md", "---\ntitle: Launch the lantern\nstatus: in-progress\npriority: high\n---\n# Launch\n\n- [x] pick a wick\n- [ ] light it\n");
  Write(project + "/plans/launch/phase-01-wick.md", "# Wick\n\n- [x] buy wicks\n");
  Write(project + "/plans/journals/2027-01-02-first-light.md", "---\ntitle: First light\nsummary: The lantern burned for an hour.\n---\n# First light\n\nIt burned for an hour.\n");
  const transcripts = home + "/.claude/projects/" + ClaudeSlug(project);
  for (let i = 0; i < sessions; i++) {
    const day = new Date(Date.UTC(2027, 0, 3, 10, 0, 0) - i * 60000).toISOString();
    const later = new Date(Date.UTC(2027, 0, 3, 10, 5, 0) - i * 60000).toISOString();
    const id = i === 0 ? "sess-polish" : i === 1 ? "sess-wick" : "sess-" + String(i).padStart(5, "0");
    const text = i === 0 ? "Polish the glass" : i === 1 ? "Trim the wick" : "Task " + i;
    Write(`${transcripts}/${id}.jsonl`, UserLine(day, text, "u" + i, project) + "\n" + AssistantLine(later, "Done: " + text, "a" + i, 1200 + i, 340) + "\n");
  }
  Write(home + "/.zolvane/activity/events.ndjson", JSON.stringify({ id: "00000000000000000001", ts: "2027-01-03T09:00:00Z", kind: "write.completed", operation: "kit.install", kit: "repo-guide", runtime: "claude", scope: "global", file_count: 3, success: true }) + "\n");
  // A hook registered the way zv writes one: the runner and the script each
  // quoted on one command line.
  Write(home + "/.claude/hooks/lamp-guard.cjs", "process.exit(0);\n");
  Write(home + "/.claude/settings.json", JSON.stringify({ hooks: { PreToolUse: [{ matcher: "Bash", hooks: [{ type: "command", command: `'node' '${home}/.claude/hooks/lamp-guard.cjs'` }] }] } }, null, 2) + "\n");
  // One server that answers the MCP handshake, one whose program is not there.
  Write(home + "/mcp/lamp-echo.cjs", MCP_ECHO);
  Write(home + "/.claude/.mcp.json", JSON.stringify({ mcpServers: { "lamp-oil": { command: "node", args: ["oil.js"] }, "lamp-echo": { command: process.execPath, args: [home + "/mcp/lamp-echo.cjs"] } } }, null, 2) + "\n");
  return { home, kitsDir, project, env: HomeEnv(home, kitsDir) };
}

// An MCP server over stdio that answers initialize and nothing else.
const MCP_ECHO = `let buf = "";
process.stdin.on("data", (d) => {
  buf += d;
  let nl;
  while ((nl = buf.indexOf("\\n")) >= 0) {
    const line = buf.slice(0, nl);
    buf = buf.slice(nl + 1);
    let m;
    try { m = JSON.parse(line); } catch { continue; }
    if (m.method === "initialize")
      process.stdout.write(JSON.stringify({ jsonrpc: "2.0", id: m.id, result: { protocolVersion: "2024-11-05", capabilities: {}, serverInfo: { name: "lamp-echo", version: "1.0.0" } } }) + "\\n");
  }
});
`;

// The bytes zv's registry client checks a manifest's signature over: the
// manifest without "signature", its keys sorted at every level.
function SigningBytes(value) {
  if (Array.isArray(value)) return "[" + value.map(SigningBytes).join(",") + "]";
  if (value && typeof value === "object")
    return "{" + Object.keys(value).filter((k) => k !== "signature").sort().map((k) => JSON.stringify(k) + ":" + SigningBytes(value[k])).join(",") + "}";
  return JSON.stringify(value);
}

const VersionParts = (v) => v.split(/[.+-]/).slice(0, 3).map(Number);
const NewerFirst = (a, b) => {
  const [x, y] = [VersionParts(a.version), VersionParts(b.version)];
  return y[0] - x[0] || y[1] - x[1] || y[2] - x[2];
};

// One kit release as the registry publishes it: the gzipped tar of the kit's
// folder, and its manifest signed with key (tamper: a member changed after
// signing, so the signature no longer holds).
function KitRelease(key, { kit, version, channel = "stable", runtime = "claude-code", files, tamper = false }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "zv-release-"));
  for (const [rel, text] of Object.entries(files)) Write(`${dir}/${kit}/${rel}`, text);
  const artifact = execFileSync("tar", ["-czf", "-", "-C", dir, kit]);
  fs.rmSync(dir, { recursive: true, force: true });
  const manifest = {
    schemaVersion: "remote-registry.v1",
    kitId: kit,
    runtime,
    version,
    channel,
    sourceCommit: "0123abc",
    artifactSha256: crypto.createHash("sha256").update(artifact).digest("hex"),
    artifactSize: artifact.length,
    keyId: key.id,
    signatureAlgorithm: "ed25519",
  };
  manifest.signature = crypto.sign(null, Buffer.from(SigningBytes(manifest)), key.privateKey).toString("base64");
  if (tamper) manifest.sourceCommit = "4567def";
  return { kit, version, channel, runtime, manifest, artifact };
}

const Rfc3339 = (ms) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, "Z");
const PlatformArch = () => ({ x64: "amd64", arm64: "arm64" })[process.arch] || process.arch;

// Releases of zv itself as the release host publishes them, by path: per
// version its artifacts for this machine, the manifest signed with key, and
// each channel's signed pointer to its newest version (the last given);
// tamper changes a member of the manifest after it was signed.
function ZvReleaseFiles(key, base, releases) {
  const files = {};
  const sign = (doc) => ({ algorithm: "ed25519", keyId: key.id, value: crypto.sign(null, Buffer.from(JSON.stringify(doc)), key.privateKey).toString("base64") });
  const now = Date.now();
  const [createdAt, expiresAt] = [Rfc3339(now - 3600000), Rfc3339(now + 86400000)];
  for (const { version, channel = "stable", artifacts, tamper = false } of releases) {
    const listed = artifacts.map(({ kind, name, bytes, format = "binary" }) => {
      const at = `/artifacts/zv/${version}/${kind}/${name}`;
      files[at] = Buffer.from(bytes);
      return { kind, os: process.platform, arch: PlatformArch(), name, url: base + at, sha256: crypto.createHash("sha256").update(files[at]).digest("hex"), size: files[at].length, format };
    });
    // Members in the order zv signs them.
    const manifest = { schemaVersion: "binary-update.v1", product: "zolvane", version, channel, sourceCommit: "0123456789abcdef", createdAt, expiresAt, artifacts: listed };
    const signature = sign(manifest);
    if (tamper) manifest.sourceCommit = "fedcba9876543210";
    const body = JSON.stringify({ ...manifest, signature });
    const at = `/binaries/${version}/binary-update.json`;
    files[at] = Buffer.from(body);
    const pointer = { schemaVersion: "binary-update-channel.v1", product: "zolvane", channel, version, manifestUrl: base + at, manifestSha256: crypto.createHash("sha256").update(body).digest("hex"), createdAt, expiresAt };
    files[`/channels/${channel}/binary-update.json`] = Buffer.from(JSON.stringify({ ...pointer, signature: sign(pointer) }));
  }
  return files;
}

// A registry on loopback for the account's routes: an API-key sign-in, the
// notices feed and feedback filing; given kits, those releases resolved and
// downloaded as zv's registry client asks for them; given zvReleases, the
// release host of zv's own updates. All is signed with a key of the
// registry's own (keyEnv: the variables that make zv trust it and find the
// release host). Every request is kept in requests; a route in delays
// answers after that many milliseconds.
export function StartRegistry({ notices = [], delays = {}, kits = [], zvReleases = [] } = {}) {
  const requests = [];
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
  const key = { id: "lamp-registry-key", privateKey };
  const keyEnv = {
    ZOLVANE_REGISTRY_KEY_ID: key.id,
    ZOLVANE_REGISTRY_PUBLIC_KEY: publicKey.export({ format: "der", type: "spki" }).subarray(-32).toString("base64"),
  };
  keyEnv.ZOLVANE_BINARY_UPDATE_KEY_ID = key.id;
  keyEnv.ZOLVANE_BINARY_UPDATE_PUBLIC_KEY = keyEnv.ZOLVANE_REGISTRY_PUBLIC_KEY;
  let files = {};
  const releases = kits.map((k) => KitRelease(key, k));
  const artifactPath = (r) => `/artifacts/${r.kit}/${r.runtime}/${r.version}.tar.gz`;
  const resolve = (at, query) => {
    const m = at.match(/^\/api\/zolvane\/registry\/kits\/([^/]+)\/runtimes\/([^/]+)\/resolve$/);
    if (!m) return null;
    const want = { channel: query.get("channel") || "stable", version: query.get("version") || "" };
    const found = releases
      .filter((r) => r.kit === m[1] && r.runtime === m[2] && r.channel === want.channel && (!want.version || r.version === want.version))
      .sort(NewerFirst)[0];
    if (!found) return [404, { error: { code: "version_not_available", message: `no ${m[1]} ${want.version || "release"} on ${want.channel}` } }];
    return [200, { manifest: found.manifest, artifactUrl: artifactPath(found) }];
  };
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      const [at, search = ""] = req.url.split("?");
      requests.push({ method: req.method, path: at, query: search, auth: req.headers.authorization || "", body });
      const answer = (status, doc) => {
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(doc));
      };
      const reply = () => {
        if (at === "/api/zolvane/auth/api-key" && req.method === "POST") {
          if (JSON.parse(body || "{}").apiKey !== "lamp-key") return answer(401, { error: "bad key" });
          return answer(200, { token: "lamp-session", user: { email: "keeper@lamp.test" }, authMethod: "api_key" });
        }
        if (at === "/api/zolvane/announcements") return answer(200, { apiVersion: 1, items: notices });
        const resolved = resolve(at, new URLSearchParams(search));
        if (resolved) return answer(...resolved);
        const release = releases.find((r) => artifactPath(r) === at);
        const bytes = release ? release.artifact : files[at];
        if (bytes) {
          res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": bytes.length });
          return res.end(bytes);
        }
        if (at === "/api/zolvane/feedback" && req.method === "POST") return answer(200, { issueUrl: "http://127.0.0.1:" + server.address().port + "/issues/41", issueNumber: 41, schemaVersion: 1 });
        return answer(404, { error: "no route " + at });
      };
      setTimeout(reply, delays[at] || 0);
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => {
      const url = "http://127.0.0.1:" + server.address().port;
      files = ZvReleaseFiles(key, url, zvReleases);
      keyEnv.ZOLVANE_BINARY_UPDATE_URL = url;
      resolve({ url, requests, keyEnv, stop: () => new Promise((done) => server.close(done)) });
    }),
  );
}

export function ZvBin() {
  const bin = process.env.ZV_BIN || repo + "/build/zv";
  if (!fs.existsSync(bin)) throw new Error("no zv at " + bin + " (set ZV_BIN)");
  return bin;
}

export function Zv(env, ...args) {
  return ZvIn(undefined, env, ...args);
}

// The same run from a folder: the commands that act on "the current project".
export function ZvIn(cwd, env, ...args) {
  return execFileSync(ZvBin(), args, { cwd, env, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
}

// Starts `zv config start` (of bin) on a free port (or the one given); resolves with
// {base, stop()} once it reported its address.
export function StartServer(env, { port = 0, extra = {}, bin = ZvBin() } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, ["config", "start", "--json", "--no-open", "--port", String(port)], { env: { ...env, ...extra }, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    const timer = setTimeout(() => reject(new Error("zv config start did not report its address: " + out + err)), 30000);
    child.stdout.on("data", (d) => {
      out += d;
      try {
        const doc = JSON.parse(out);
        clearTimeout(timer);
        const addr = doc.data.bind_addr;
        resolve({
          base: "http://" + addr,
          port: Number(addr.slice(addr.lastIndexOf(":") + 1)),
          placeholder: JSON.stringify(doc).includes("placeholder"),
          stop: () =>
            new Promise((done) => {
              if (child.exitCode !== null) return done(child.exitCode);
              child.once("exit", (code) => done(code));
              child.kill("SIGTERM");
            }),
        });
      } catch {
        // Not the whole document yet.
      }
    });
    child.stderr.on("data", (d) => (err += d));
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error("zv config start exited " + code + ": " + err));
    });
  });
}

export async function LaunchChromium() {
  const { createRequire } = await import("node:module");
  const require = createRequire(repo + "/web/dashboard/package.json");
  const { chromium } = require("playwright-core");
  const exe = ["/usr/bin/chromium", "/usr/bin/chromium-browser"].find((p) => fs.existsSync(p));
  if (!exe) return null;
  // The sandbox needs user namespaces a root login does not get.
  const args = ["--disable-dev-shm-usage", "--disable-gpu"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: exe, args });
}
