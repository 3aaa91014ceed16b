// Runs the real Pi against a scripted model served on the loopback
// interface, so that whole turns (prompt, tool calls, tool results, the
// next request) happen without a network.
//
//   node pi_loopback.mjs <plan.json>
//
// The plan names the Pi program, the project, the profile and home, the
// prompt and the scripted replies. The server answers the n-th chat
// completion request with the n-th reply (the last "text" reply once they
// run out) and remembers every request body. The profile's models.json
// registers the server as the provider "loopback" with one model
// "scripted"; a models.json already in the profile is put back afterwards.
//
// A reply is {"text": "..."}, {"tool": "<pi tool>", "args": {...}}, or
// {"hang": true}, which never answers (a model that is still thinking).
// Two replies play a model that follows a skill: {"readSkill": "<name>"}
// reads the SKILL.md that the request's list of available skills places
// for that name, and {"runSkillCommand": "<text>"} runs, through bash, the
// first command in backquotes of the last tool result that contains the
// text, a relative path in it resolved against the skill's folder as Pi
// tells its model to.
// Prints {"exit", "signal", "events", "stderr", "requests"} as one JSON
// document: events are the lines of Pi's JSON event stream.
//
// With "rpc": true Pi runs in RPC mode and gets the prompt as a command. With
// "abortWhen" (a text of a command line) as well, the driver waits until a
// process below Pi runs that command, notes every process below Pi, sends
// Pi {"type":"abort"}, and reports under "remaining" those of the noted
// processes still alive once Pi has answered and a bounded wait is over.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

const plan = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const replies = plan.replies ?? [];
const requests = [];
const hanging = [];

function chunk(delta, finish) {
  return {
    id: "chatcmpl-loopback",
    object: "chat.completion.chunk",
    created: 0,
    model: "scripted",
    choices: [{ index: 0, delta, finish_reason: finish ?? null }],
  };
}

function answer(res, reply, n) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  const send = (v) => res.write(`data: ${JSON.stringify(v)}\n\n`);
  send(chunk({ role: "assistant", content: "" }));
  if (reply.tool) {
    send(
      chunk({
        tool_calls: [
          {
            index: 0,
            id: `call_${n}`,
            type: "function",
            function: { name: reply.tool, arguments: JSON.stringify(reply.args ?? {}) },
          },
        ],
      }),
    );
    send(chunk({}, "tool_calls"));
  } else {
    send(chunk({ content: reply.text ?? "done" }));
    send(chunk({}, "stop"));
  }
  send({
    id: "chatcmpl-loopback",
    object: "chat.completion.chunk",
    created: 0,
    model: "scripted",
    choices: [],
    usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
  });
  res.write("data: [DONE]\n\n");
  res.end();
}

// Every text of a request's messages, one after the other.
function messageText(v) {
  if (typeof v === "string") return v;
  if (Array.isArray(v)) return v.map(messageText).join("\n");
  if (v && typeof v === "object") return Object.values(v).map(messageText).join("\n");
  return "";
}

// Where the request's system prompt places each available skill.
function skillLocations(request) {
  const text = messageText(request.messages ?? []);
  const out = {};
  const re = /<name>([^<]*)<\/name>\s*<description>[^<]*<\/description>\s*<location>([^<]*)<\/location>/g;
  for (let m = re.exec(text); m; m = re.exec(text)) out[m[1]] = m[2];
  return out;
}

let lastSkillFile = "";
function followKit(reply, request) {
  if (reply.readSkill) {
    const at = skillLocations(request)[reply.readSkill];
    if (!at) return { text: `no skill ${reply.readSkill} offered` };
    lastSkillFile = at;
    return { tool: "read", args: { path: at } };
  }
  if (reply.runSkillCommand) {
    const results = (request.messages ?? []).filter((m) => m.role === "tool");
    const texts = results.map((m) => messageText(m.content));
    const found = texts.reverse().find((t) => t.includes(reply.runSkillCommand));
    const m = found ? /`([^`]+)`/.exec(found) : null;
    if (!m) return { text: "no command in the skill" };
    let command = m[1];
    const words = command.split(" ");
    if (!path.isAbsolute(words[0]) && lastSkillFile) {
      words[0] = path.resolve(path.dirname(lastSkillFile), words[0]);
      command = words.join(" ");
    }
    return { tool: "bash", args: { command } };
  }
  return reply;
}

const server = http.createServer((req, res) => {
  let body = "";
  req.setEncoding("utf8");
  req.on("data", (d) => (body += d));
  req.on("end", () => {
    if (req.method !== "POST" || !req.url.endsWith("/chat/completions")) {
      res.writeHead(404, { "content-type": "application/json" });
      res.end(JSON.stringify({ error: { message: `no route ${req.method} ${req.url}` } }));
      return;
    }
    let parsed = null;
    try {
      parsed = JSON.parse(body);
    } catch {
      parsed = { unparsed: body };
    }
    requests.push(parsed);
    const n = requests.length - 1;
    const reply = followKit(replies[n] ?? { text: "done" }, parsed);
    if (reply.hang) {
      hanging.push(res);
      return;
    }
    answer(res, reply, n);
  });
});

await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const port = server.address().port;

fs.mkdirSync(plan.profile, { recursive: true });
const modelsFile = path.join(plan.profile, "models.json");
const before = fs.existsSync(modelsFile) ? fs.readFileSync(modelsFile) : null;
fs.writeFileSync(
  modelsFile,
  JSON.stringify({
    providers: {
      loopback: {
        baseUrl: `http://127.0.0.1:${port}/v1`,
        api: "openai-completions",
        apiKey: "loopback",
        compat: { supportsDeveloperRole: false, supportsReasoningEffort: false },
        models: [{ id: "scripted", reasoning: false, input: ["text"], contextWindow: 128000, maxTokens: 4096 }],
      },
    },
  }),
);

const args = [
  ...(plan.rpc ? ["--mode", "rpc"] : ["--mode", "json", "-p"]),
  "--no-session",
  "--offline",
  "--provider",
  "loopback",
  "--model",
  "scripted",
  ...(plan.args ?? []),
  ...(plan.rpc ? [] : [plan.prompt ?? "go"]),
];
const env = {
  HOME: plan.home,
  PI_CODING_AGENT_DIR: plan.profile,
  PI_OFFLINE: "1",
  PATH: plan.path ?? process.env.PATH,
  ...(plan.env ?? {}),
};
const child = spawn(plan.pi, args, {
  cwd: plan.cwd,
  env,
  stdio: [plan.rpc ? "pipe" : "ignore", "pipe", "pipe"],
});
let out = "";
let err = "";
child.stdout.setEncoding("utf8");
child.stderr.setEncoding("utf8");
const lineWaiters = [];
child.stdout.on("data", (d) => {
  out += d;
  for (const w of lineWaiters.splice(0)) w();
});
child.stderr.on("data", (d) => (err += d));
const closed = new Promise((resolve) => child.on("close", (c, s) => resolve([c, s])));

// Every process below pid, with its command line.
function descendants(pid) {
  const ps = spawnSync("ps", ["-eo", "pid=,ppid=,args="], { encoding: "utf8" });
  const rows = (ps.stdout || "").split("\n").map((l) => /^\s*(\d+)\s+(\d+)\s+(.*)$/.exec(l)).filter(Boolean);
  const found = [];
  const queue = [pid];
  while (queue.length) {
    const p = queue.shift();
    for (const r of rows) {
      if (Number(r[2]) !== p) continue;
      found.push({ pid: Number(r[1]), args: r[3] });
      queue.push(Number(r[1]));
    }
  }
  return found;
}
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};
// Waits, within a bound, for a condition the polling can observe.
async function until(cond, ms) {
  const deadline = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
  return true;
}

let remaining = null;
let aborted = false;
if (plan.rpc) {
  child.stdin.write(JSON.stringify({ id: "p1", type: "prompt", message: plan.prompt ?? "go" }) + "\n");
  if (plan.abortWhen) {
    const seen = await until(() => descendants(child.pid).some((d) => d.args.includes(plan.abortWhen)), 60000);
    const noted = descendants(child.pid);
    if (seen) {
      aborted = true;
      child.stdin.write(JSON.stringify({ id: "a1", type: "abort" }) + "\n");
      await until(() => out.includes('"type":"agent_end"'), 30000);
      await until(() => noted.every((d) => !alive(d.pid)), 10000);
      remaining = noted.filter((d) => alive(d.pid));
    }
  } else {
    await until(() => out.includes('"type":"agent_end"'), 120000);
  }
  child.stdin.end();
}
const [code, signal] = await closed;
for (const res of hanging) res.destroy();
server.close();
if (before === null) fs.rmSync(modelsFile, { force: true });
else fs.writeFileSync(modelsFile, before);

const events = [];
for (const line of out.split("\n")) {
  if (line.trim() === "") continue;
  try {
    events.push(JSON.parse(line));
  } catch {
    events.push({ type: "unparsed", line });
  }
}
process.stdout.write(JSON.stringify({ exit: code, signal, events, stderr: err, requests, aborted, remaining }));
