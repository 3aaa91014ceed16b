// The agent runner module Pi loads from extensions/zolvane-agent/index.ts:
// the Agent tool, which plays a kit's agent as a child pi. Plain JavaScript
// in an ES module, which Pi's TypeScript loader accepts as it is and Node
// runs unchanged. Its text is fixed: every kit writes these same bytes, so
// all of them record the same hash for the shared file.
#include "adapters/pi/runner.h"

namespace zv::pi {
namespace {

constexpr std::string_view kRunnerModule =
    R"ZVRUNNER(// Zolvane agent runner for Pi. Installed by Zolvane; do not edit.
//
// Registers the Agent tool: the session hands a task to a specialist agent
// (a Markdown file in the project's .pi/agents or the Pi profile's agents
// folder), which plays it as a child `pi --mode json -p` with the agent's
// prompt, tools and model. The child's progress streams to the session and
// its final answer comes back, bounded. Cancelling the call kills the child
// with its whole process tree.
//
// The module is plain JavaScript so that any loader Pi uses accepts it.
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { StringDecoder } from 'node:string_decoder';
import { fileURLToPath } from 'node:url';

export const AGENT_TOOL_NAME = 'Agent';
export const MAX_AGENT_FILES = 64;
export const MAX_AGENT_FILE_BYTES = 131072;
export const MAX_CHILD_STREAM_BYTES = 524288;
export const MAX_PARENT_RESULT_BYTES = 51200;
export const MAX_TERMINATION_WAIT_MS = 2000;
export const AGENT_RUNNER_EXTENSION_NAME = 'zolvane-agent';
export const BUILTIN_TOOLS = Object.freeze(['read', 'write', 'edit', 'bash', 'grep', 'find', 'ls']);
export const EXTRA_CHILD_TOOLS = Object.freeze(['grep', 'find']);
// The tools a child gets when its agent names none: Pi's own defaults.
export const PI_DEFAULT_TOOLS = Object.freeze(['read', 'bash', 'edit', 'write']);
const OWNED_KIT_AGENT_STEM = /^zv-[a-z0-9]+(?:-[a-z0-9]+)*-(.+)$/i;
const REGISTERED = Symbol.for('zolvane.pi.agentRegistered');
const PS_LIST_TIMEOUT_MS = 1000;
const IS_WINDOWS = process.platform === 'win32';

const byteLength = (text) => Buffer.byteLength(text, 'utf8');
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// ---------------------------------------------------------------------------
// Registration

export function agentParameterSchema() {
  return {
    type: 'object',
    properties: {
      subagent_type: {
        type: 'string',
        description: 'Specialist name from project .pi/agents or the Pi profile agents (frontmatter name or file stem)',
      },
      prompt: { type: 'string', description: 'Task for the specialist child pi' },
    },
    required: ['subagent_type', 'prompt'],
  };
}

export function inspectAgentPresence(pi) {
  if (pi && pi[REGISTERED]) return { exists: true, reason: 'exists' };
  if (!pi || typeof pi.getAllTools !== 'function') return { exists: true, reason: 'no-getAllTools' };
  let tools;
  try {
    tools = pi.getAllTools();
  } catch {
    return { exists: true, reason: 'inspect-failed' };
  }
  if (!Array.isArray(tools)) return { exists: true, reason: 'malformed-tools' };
  for (const tool of tools) {
    if (!isObject(tool) || typeof tool.name !== 'string' || tool.name.trim() === '') {
      return { exists: true, reason: 'malformed-tools' };
    }
    if (tool.name === AGENT_TOOL_NAME) return { exists: true, reason: 'exists' };
  }
  return { exists: false, reason: 'absent' };
}

export function agentAlreadyRegistered(pi) {
  return inspectAgentPresence(pi).exists;
}

export const MAX_LISTED_DESCRIPTION_CHARS = 300;
const AGENT_TOOL_LEAD = 'Spawn a specialist as a child pi. Uses remapped project .pi/agents and Pi profile agents files.';

function oneLine(text, max) {
  const t = String(text || '').replace(/\s+/g, ' ').trim();
  return t.length > max ? t.slice(0, max - 1) + '\u2026' : t;
}

// The tool's description names every agent the session can run (the first
// scope that has a name wins, as the call resolves it), so the model knows
// which specialists there are and what each is for.
export function agentToolDescription(scopes) {
  const seen = new Set();
  const lines = [];
  for (const scope of Array.isArray(scopes) ? scopes : []) {
    for (const agent of scope.agents || []) {
      const name = agentName(agent);
      const key = name.toLowerCase();
      if (seen.has(key)) continue;
      seen.add(key);
      const description = oneLine(agent.description, MAX_LISTED_DESCRIPTION_CHARS);
      lines.push(description ? `- ${oneLine(name, 80)}: ${description}` : `- ${oneLine(name, 80)}`);
    }
  }
  if (lines.length === 0) return AGENT_TOOL_LEAD;
  return `${AGENT_TOOL_LEAD} Pass one of these as subagent_type:\n${lines.join('\n')}`;
}

export function registerAgentIfAbsent(pi, options = {}) {
  const presence = inspectAgentPresence(pi);
  if (presence.exists) return { registered: false, reason: presence.reason };
  if (typeof pi.registerTool !== 'function') return { registered: false, reason: 'no-registerTool' };
  const rootDir = options.rootDir || moduleDirectory();
  const cwd = typeof options.cwd === 'string' && options.cwd !== '' ? options.cwd : process.cwd();
  let description = AGENT_TOOL_LEAD;
  try {
    description = agentToolDescription(discoverSessionAgentScopes(rootDir, cwd));
  } catch {}
  pi[REGISTERED] = true;
  try {
    pi.registerTool({
      name: AGENT_TOOL_NAME,
      label: AGENT_TOOL_NAME,
      description,
      parameters: options.parameterSchema || agentParameterSchema(),
      execute: (toolCallId, params, signal, onUpdate, ctx) =>
        executeAgentTool(params, signal, onUpdate, ctx, rootDir),
    });
  } catch (err) {
    delete pi[REGISTERED];
    throw err;
  }
  return { registered: true, reason: 'registered' };
}

function moduleDirectory() {
  return path.dirname(fileURLToPath(import.meta.url));
}

export function createZolvaneAgent(pi, settings = {}) {
  const rootDir = settings.rootDir || moduleDirectory();
  const tryRegister = (cwd) =>
    registerAgentIfAbsent(pi, { rootDir, cwd, parameterSchema: settings.parameterSchema });
  if (pi && typeof pi.on === 'function') {
    pi.on('session_start', (event, ctx) => {
      tryRegister(ctx && typeof ctx.cwd === 'string' ? ctx.cwd : '');
    });
  }
  return { rootDir, tryRegister };
}

export default function zolvaneAgentExtension(pi) {
  createZolvaneAgent(pi);
}

// ---------------------------------------------------------------------------
// Agent discovery

function homeDirectory() {
  try {
    const h = os.homedir();
    if (h) return h;
  } catch {}
  return process.env.HOME || process.env.USERPROFILE || '';
}

export function activeProfileDir(env = process.env) {
  const raw = typeof env.PI_CODING_AGENT_DIR === 'string' ? env.PI_CODING_AGENT_DIR.trim() : '';
  const home = homeDirectory();
  if (raw !== '') {
    if (raw === '~') return home;
    if (raw.startsWith('~/')) return home ? path.join(home, raw.slice(2)) : '';
    return path.resolve(raw);
  }
  return home ? path.join(home, '.pi', 'agent') : '';
}

function realOrAbsolute(p) {
  try {
    return fs.realpathSync(p);
  } catch {
    return path.resolve(p);
  }
}

function pathKey(p) {
  const real = realOrAbsolute(p);
  return IS_WINDOWS ? real.toLowerCase() : real;
}

// The agents folder that belongs with this runner: the project's for a
// runner in <project>/.pi/extensions, the profile's for the profile's own.
export function runnerAgentsDirectory(rootDir, env = process.env) {
  const root = path.resolve(rootDir);
  const extensions = path.dirname(root);
  if (path.basename(extensions) !== 'extensions') return '';
  const above = path.dirname(extensions);
  if (path.basename(above) === '.pi') return path.join(above, 'agents');
  if (path.basename(root) !== AGENT_RUNNER_EXTENSION_NAME) return '';
  const profile = activeProfileDir(env);
  if (!profile) return '';
  if (pathKey(above) !== pathKey(profile)) return '';
  return path.join(profile, 'agents');
}

function isRealDirectory(dir) {
  try {
    return fs.lstatSync(dir).isDirectory();
  } catch {
    return false;
  }
}

function readAgentFile(dir, name) {
  const file = path.join(dir, name);
  let real;
  try {
    real = fs.realpathSync(file);
  } catch {
    return null;
  }
  const realDir = realOrAbsolute(dir);
  const rel = path.relative(realDir, real);
  if (rel === '' || rel.startsWith('..') || path.isAbsolute(rel)) return null;
  let st;
  try {
    st = fs.lstatSync(file);
  } catch {
    return null;
  }
  if (!st.isFile() || st.isSymbolicLink() || st.size > MAX_AGENT_FILE_BYTES) return null;
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(fs.readFileSync(file));
  } catch {
    return null;
  }
  if (byteLength(text) > MAX_AGENT_FILE_BYTES) return null;
  try {
    return parseAgentMarkdown(text, name);
  } catch {
    return null;
  }
}

function readAgentsDirectory(dir) {
  let names;
  try {
    names = fs.readdirSync(dir);
  } catch {
    return [];
  }
  const agents = [];
  for (const name of names) {
    if (agents.length >= MAX_AGENT_FILES) break;
    if (!name.toLowerCase().endsWith('.md') || name.includes('\0')) continue;
    const agent = readAgentFile(dir, name);
    if (agent) agents.push(agent);
  }
  return agents;
}

export function discoverSessionAgentScopes(rootDir, cwd, env = process.env) {
  const candidates = [];
  if (typeof cwd === 'string' && cwd.trim() !== '') candidates.push(path.join(path.resolve(cwd), '.pi', 'agents'));
  candidates.push(runnerAgentsDirectory(rootDir, env));
  const profile = activeProfileDir(env);
  candidates.push(profile ? path.join(profile, 'agents') : '');
  const taken = new Set();
  const scopes = [];
  for (const dir of candidates) {
    if (!dir) continue;
    const key = pathKey(dir);
    if (taken.has(key) || !isRealDirectory(dir)) continue;
    taken.add(key);
    const agents = readAgentsDirectory(dir);
    if (agents.length > 0) scopes.push({ dir, agents });
  }
  return scopes;
}

export function discoverProjectAgents(rootDir, env = process.env) {
  const dir = runnerAgentsDirectory(rootDir, env);
  if (!dir || !isRealDirectory(dir)) return [];
  return readAgentsDirectory(dir);
}

function unquote(value) {
  const v = String(value).trim();
  if (v.length >= 2 && (v[0] === '"' || v[0] === "'") && v[v.length - 1] === v[0]) return v.slice(1, -1);
  return v;
)ZVRUNNER"
    R"ZVRUNNER(}

function tokens(value) {
  let v = String(value).trim();
  if (v.startsWith('[')) v = v.slice(1);
  if (v.endsWith(']')) v = v.slice(0, -1);
  return v.split(',').map(unquote).filter((t) => t !== '');
}

export function childDefaultTools(list) {
  if (!Array.isArray(list) || list.length === 0) return [];
  const out = [];
  for (const entry of list) {
    if (typeof entry !== 'string') continue;
    const t = entry.trim().toLowerCase();
    if (t === '' || t === 'none' || !BUILTIN_TOOLS.includes(t) || out.includes(t)) continue;
    out.push(t);
  }
  return out;
}

const TOOL_KEYS = ['tools', 'allowed-tools', 'allowedTools'];
const DISALLOWED_KEYS = ['disallowed_tools', 'disallowed-tools', 'disallowedTools'];

export function parseAgentMarkdown(text, fileName) {
  const name0 = String(fileName || '');
  const fileStem = name0.replace(/\.md$/i, '');
  let body = text;
  const fields = {};
  let tools = [];
  let toolsNone = false;
  let disallowed = [];
  let newline = '';
  if (text.startsWith('---\r\n')) newline = '\r\n';
  else if (text.startsWith('---\n')) newline = '\n';
  if (newline) {
    const close = text.indexOf(newline + '---', 4);
    if (close >= 0) {
      const block = text.slice(3 + newline.length, close);
      let rest = text.slice(close + newline.length + 3);
      if (rest.startsWith('\r\n')) rest = rest.slice(2);
      else if (rest.startsWith('\n')) rest = rest.slice(1);
      body = rest;
      let current = '';
      for (const raw of block.split(/\r?\n/)) {
        const line = raw.replace(/\t/g, '  ');
        const keyLine = /^([A-Za-z0-9_-]+):(.*)$/.exec(line);
        if (keyLine) {
          current = keyLine[1];
          const value = keyLine[2].trim();
          if (current === 'name' || current === 'description' || current === 'model') {
            fields[current] = unquote(value);
          } else if (TOOL_KEYS.includes(current)) {
            const v = unquote(value);
            if (v === '' || v.toLowerCase() === 'none') {
              tools = [];
              toolsNone = v.toLowerCase() === 'none';
            } else {
              tools = tokens(value);
              toolsNone = false;
            }
          } else if (DISALLOWED_KEYS.includes(current)) {
            disallowed = tokens(value);
          }
          continue;
        }
        const item = /^\s*-\s*(\S.*)$/.exec(line);
        if (item && current) {
          const v = unquote(item[1]);
          if (TOOL_KEYS.includes(current)) tools.push(...tokens(v));
          else if (DISALLOWED_KEYS.includes(current)) disallowed.push(...tokens(v));
        }
      }
    }
  }
  return {
    name: fields.name && fields.name.trim() !== '' ? fields.name.trim() : fileStem,
    description: fields.description || '',
    model: fields.model || '',
    tools: toolsNone ? [] : childDefaultTools(tools),
    toolsNone,
    disallowedTools: childDefaultTools(disallowed),
    body,
    fileStem,
    fileName: name0,
  };
}

export function agentIdentityMatches(agent, requested) {
  const want = typeof requested === 'string' ? requested.trim().toLowerCase() : '';
  if (want === '' || !agent) return false;
  const names = [agent.name, agent.fileStem];
  const owned = OWNED_KIT_AGENT_STEM.exec(agent.fileStem || '');
  if (owned) names.push(owned[1]);
  return names.some((n) => typeof n === 'string' && n.toLowerCase() === want);
}

const agentName = (a) => a.name || a.fileStem || 'unknown';

export function resolveProjectAgent(agents, type) {
  const matches = agents.filter((a) => agentIdentityMatches(a, type));
  const available = agents.map(agentName);
  if (matches.length === 0) return { agent: null, ambiguous: false, matches, available };
  if (matches.length > 1) return { agent: null, ambiguous: true, matches, available };
  return { agent: matches[0], ambiguous: false, matches, available };
}

export function resolveScopedAgent(scopes, type) {
  const available = [];
  for (const s of scopes) for (const a of s.agents) if (!available.includes(agentName(a))) available.push(agentName(a));
  const kept = [];
  for (const s of scopes) {
    const r = resolveProjectAgent(s.agents, type);
    if (r.agent || r.ambiguous) kept.push({ ...r, dir: s.dir });
  }
  const want = typeof type === 'string' ? type.trim().toLowerCase() : '';
  const exact = kept.find((k) => k.matches.some((a) => (a.name || '').toLowerCase() === want));
  const chosen = exact || kept[0];
  if (!chosen) return { agent: null, ambiguous: false, matches: [], available, dir: '' };
  return { ...chosen, available };
}

export function formatAgentIdentity(agent) {
  const name = agent ? agent.name || agent.fileStem || 'unknown' : 'unknown';
  if (agent && agent.fileName && agent.fileName !== name + '.md') return `${name} (${agent.fileName})`;
  return name;
}

// ---------------------------------------------------------------------------
// The child's command line

// The pinned Pi takes an allow-list of tools only: the agent's own tools,
// else Pi's defaults, less the disallowed ones. The Agent tool is never in
// it, so a child cannot start children of its own.
export function buildChildPiSpawn(tools, toolsNone, disallowedTools, model, systemPromptFile, prompt) {
  const args = ['--mode', 'json', '-p', '--no-session'];
  const defaultTools = childDefaultTools(tools);
  if (toolsNone) {
    args.push('--no-tools');
  } else {
    const excluded = [];
    for (const t of Array.isArray(disallowedTools) ? disallowedTools : []) {
      const x = typeof t === 'string' ? t.trim().toLowerCase() : '';
      if (BUILTIN_TOOLS.includes(x) && !excluded.includes(x)) excluded.push(x);
    }
    const allowed = (defaultTools.length ? defaultTools : PI_DEFAULT_TOOLS).filter((t) => !excluded.includes(t));
    if (allowed.length) args.push('--tools', allowed.join(','));
    else args.push('--no-tools');
  }
  if (typeof model === 'string' && model.trim() !== '' && model.trim() !== 'inherit') args.push('--model', model.trim());
  if (systemPromptFile) args.push('--append-system-prompt', systemPromptFile);
  args.push(typeof prompt === 'string' ? prompt : '');
  const inv = getPiInvocation(args);
  return { command: inv.command, args: inv.args, defaultTools };
}

export function getPiInvocation(args) {
  const script = process.argv[1];
  if (typeof script === 'string' && script !== '' && !script.startsWith('/$bunfs/root/') && fs.existsSync(script)) {
    return { command: process.execPath, args: [script, ...args] };
  }
  const exe = path.basename(process.execPath || '').toLowerCase();
  if (!['node', 'node.exe', 'bun', 'bun.exe'].includes(exe)) return { command: process.execPath, args };
  return { command: 'pi', args };
}

export function resolveChildPiModel(agentModel, ctx) {
  const own = typeof agentModel === 'string' ? agentModel.trim() : '';
  if (own !== '' && own !== 'inherit') return own;
  const model = ctx && ctx.model;
  if (!model) return '';
  const id = typeof model.id === 'string' ? model.id.trim() : '';
  if (id === '') return '';
  if (id.includes('/')) return id;
  const provider =
    (typeof model.provider === 'string' && model.provider.trim()) ||
    (typeof model.providerName === 'string' && model.providerName.trim()) ||
    '';
  return provider ? `${provider}/${id}` : id;
}

export function remappedToolsNeedDefaultTools(tools) {
  return childDefaultTools(tools).some((t) => EXTRA_CHILD_TOOLS.includes(t));
}

// ---------------------------------------------------------------------------
// Running the child

function listDescendants(pid) {
  let out;
  try {
    out = spawnSync('ps', ['-eo', 'pid=,ppid='], { encoding: 'utf8', timeout: PS_LIST_TIMEOUT_MS });
  } catch {
    return [];
  }
  if (!out || out.error || out.status !== 0 || !out.stdout) return [];
  const children = new Map();
  for (const line of out.stdout.split('\n')) {
    const parts = line.trim().split(/\s+/);
    if (parts.length < 2) continue;
    const p = Number(parts[0]);
    const pp = Number(parts[1]);
    if (!Number.isInteger(p) || !Number.isInteger(pp) || p <= 0) continue;
    if (!children.has(pp)) children.set(pp, []);
    children.get(pp).push(p);
  }
  const found = [];
  const queue = [pid];
  const seen = new Set([pid]);
  while (queue.length) {
    const next = queue.shift();
    for (const c of children.get(next) || []) {
      if (seen.has(c)) continue;
      seen.add(c);
      found.push(c);
      queue.push(c);
    }
  }
  return found;
}

function taskkillPath(env) {
  for (const [k, v] of Object.entries(env || {})) {
    const key = k.toLowerCase();
    if ((key === 'systemroot' || key === 'windir') && v) return path.join(v, 'System32', 'taskkill.exe');
  }
  return 'taskkill.exe';
}

export function terminateProcessTree(child, env = process.env) {
  const pid = child && child.pid;
  if (!pid) return Promise.resolve();
  if (IS_WINDOWS) {
    return new Promise((resolve) => {
      let killer;
      const done = () => {
        clearTimeout(timer);
        try {
          killer && killer.kill('SIGKILL');
        } catch {}
        try {
          child.kill('SIGKILL');
        } catch {}
        resolve();
      };
      const timer = setTimeout(done, MAX_TERMINATION_WAIT_MS);
      try {
        killer = spawn(taskkillPath(env), ['/pid', String(pid), '/T', '/F'], { shell: false, windowsHide: true, stdio: 'ignore' });
        killer.on('exit', done);
        killer.on('error', done);
)ZVRUNNER"
    R"ZVRUNNER(      } catch {
        done();
      }
    });
  }
  const descendants = listDescendants(pid);
  try {
    process.kill(-pid, 'SIGKILL');
  } catch {}
  try {
    child.kill('SIGKILL');
  } catch {}
  for (const d of descendants) {
    try {
      process.kill(d, 'SIGKILL');
    } catch {}
  }
  return Promise.resolve();
}

export function extractAssistantText(messages) {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (!isObject(m) || m.role !== 'assistant' || !Array.isArray(m.content)) continue;
    for (const part of m.content) {
      if (isObject(part) && part.type === 'text' && typeof part.text === 'string' && part.text.trim() !== '') return part.text;
    }
  }
  return '';
}

export function runChildPi(spawnPlan, options = {}) {
  return new Promise((resolve, reject) => {
    const messages = [];
    const ledger = new Map();
    let stdout = '';
    let stderr = '';
    let counted = 0;
    let capped = false;
    let tail = '';
    let settled = false;
    let terminating = false;
    let firstError = null;
    let killPromise = null;
    let timer = null;
    const outDecoder = new StringDecoder('utf8');
    const errDecoder = new StringDecoder('utf8');
    const signal = options.signal;

    let child;
    try {
      child = spawn(spawnPlan.command, spawnPlan.args, {
        cwd: options.cwd || process.cwd(),
        env: options.env || process.env,
        shell: false,
        detached: !IS_WINDOWS,
        windowsHide: true,
        stdio: ['ignore', 'pipe', 'pipe'],
      });
    } catch (err) {
      reject(err);
      return;
    }

    const progress = () => {
      if (typeof options.onProgress !== 'function') return;
      try {
        options.onProgress(messages.slice(), ledger, extractAssistantText(messages));
      } catch {}
    };
    const parseLine = (line) => {
      if (line.trim() === '') return;
      let ev;
      try {
        ev = JSON.parse(line);
      } catch {
        return;
      }
      if (!isObject(ev)) return;
      if (ev.type === 'tool_execution_start' || ev.type === 'tool_execution_update' || ev.type === 'tool_execution_end') {
        noteToolExecution(ledger, ev);
        progress();
      } else if ((ev.type === 'message_end' || ev.type === 'tool_result_end') && isObject(ev.message)) {
        messages.push(ev.message);
        progress();
      }
    };
    let onAbort = null;
    const cleanup = () => {
      if (timer) clearTimeout(timer);
      timer = null;
      if (signal && onAbort) signal.removeEventListener('abort', onAbort);
    };
    const settle = (fn) => {
      if (settled) return;
      settled = true;
      cleanup();
      fn();
    };
    const requestTermination = (err) => {
      if (!firstError) firstError = err;
      if (terminating) return;
      terminating = true;
      try {
        child.stdout && child.stdout.pause();
        child.stderr && child.stderr.pause();
      } catch {}
      killPromise = terminateProcessTree(child, options.env || process.env);
      timer = setTimeout(() => {
        settle(() => {
          try {
            child.stdout && child.stdout.destroy();
            child.stderr && child.stderr.destroy();
          } catch {}
          reject(firstError);
        });
      }, MAX_TERMINATION_WAIT_MS);
    };
    const account = (n) => {
      counted += n;
    };
    child.stdout.on('data', (chunk) => {
      account(chunk.length);
      const text = outDecoder.write(chunk);
      if (!capped) stdout += text;
      const lines = (tail + text).split('\n');
      tail = lines.pop();
      for (const line of lines) parseLine(line);
      if (!capped && counted > MAX_CHILD_STREAM_BYTES) capped = true;
    });
    child.stderr.on('data', (chunk) => {
      account(chunk.length);
      const text = errDecoder.write(chunk);
      if (!capped) stderr += text;
      if (!capped && counted > MAX_CHILD_STREAM_BYTES) capped = true;
    });
    child.on('error', (err) => requestTermination(err));
    onAbort = () => requestTermination(new Error('child pi aborted'));
    if (signal) {
      if (signal.aborted) requestTermination(new Error('child pi aborted'));
      else signal.addEventListener('abort', onAbort, { once: true });
    }
    child.on('close', async (code) => {
      if (settled) return;
      const restOut = outDecoder.end();
      const restErr = errDecoder.end();
      if (!capped) {
        stdout += restOut;
        stderr += restErr;
      }
      const last = tail + restOut;
      if (last.trim() !== '') parseLine(last);
      if (killPromise) {
        try {
          await killPromise;
        } catch {}
      }
      settle(() => {
        if (firstError) {
          reject(firstError);
          return;
        }
        resolve({
          stdout,
          stderr,
          code: typeof code === 'number' ? code : -1,
          messages,
          text: extractAssistantText(messages),
          streamCapped: capped,
        });
      });
    });
  });
}

export function interpretChildPiResult(result) {
  if (!result || typeof result.code !== 'number') throw new Error('child pi produced no result');
  if (result.code !== 0) {
    const err = typeof result.stderr === 'string' ? result.stderr.trim() : '';
    throw new Error(err || `child pi exited ${result.code}`);
  }
  return result.text || '(no output)';
}

export function formatAgentDoneText(label, body) {
  const name = typeof label === 'string' && label.trim() !== '' ? label.trim() : 'agent';
  const text = typeof body === 'string' && body.trim() !== '' ? body.trim() : '(no output)';
  const header = `[${name}]`;
  if (text === header || text.startsWith(header + '\n') || text.startsWith(header + ' ')) return text;
  return `${header}\n${text}`;
}

export function truncateParentAgentText(text) {
  const full = String(text);
  const total = byteLength(full);
  if (total <= MAX_PARENT_RESULT_BYTES) return { text: full, truncated: false, omittedBytes: 0, full };
  let head = '';
  let used = 0;
  for (const ch of full) {
    const n = byteLength(ch);
    if (used + n > MAX_PARENT_RESULT_BYTES) break;
    head += ch;
    used += n;
  }
  const omitted = total - used;
  return {
    text: `${head}\n\n[Output truncated: ${omitted} bytes omitted. Full output preserved in tool details.]`,
    truncated: true,
    omittedBytes: omitted,
    full,
  };
}

// ---------------------------------------------------------------------------
// Progress

export function callIdKeys(id) {
  const t = typeof id === 'string' ? id.trim() : '';
  if (t === '') return [];
  const keys = [t];
  for (const part of t.split('|')) {
    const p = part.trim();
    if (p !== '' && !keys.includes(p)) keys.push(p);
  }
  return keys;
}

export function lookupToolLedger(ledger, id) {
  const keys = callIdKeys(id);
  for (const k of keys) if (ledger.has(k)) return ledger.get(k);
  const t = typeof id === 'string' ? id.trim() : '';
  if (t === '') return undefined;
  for (const [k, entry] of ledger) if (k.includes(t) || t.includes(k)) return entry;
  return undefined;
}

const emptyValue = (v) => v === undefined || v === null || v === '' || (Array.isArray(v) && v.length === 0);

function mergeArgs(earlier, later) {
  const out = isObject(earlier) ? { ...earlier } : {};
  if (!isObject(later)) return out;
  for (const [k, v] of Object.entries(later)) {
    if (emptyValue(v) && !emptyValue(out[k])) continue;
    out[k] = v;
  }
  return out;
}

function argsOf(x) {
  if (!isObject(x)) return null;
)ZVRUNNER"
    R"ZVRUNNER(  if (isObject(x.arguments)) return x.arguments;
  if (isObject(x.input)) return x.input;
  if (isObject(x.args)) return x.args;
  if (typeof x.arguments === 'string') {
    try {
      const v = JSON.parse(x.arguments);
      if (isObject(v)) return v;
    } catch {}
  }
  return null;
}

export function noteToolExecution(ledger, event) {
  const id = event && (event.toolCallId || event.id);
  if (typeof id !== 'string' || id.trim() === '') return;
  const entry = lookupToolLedger(ledger, id) || { callId: id, toolName: 'tool', args: {}, done: false };
  const name = (typeof event.toolName === 'string' && event.toolName.trim()) || (typeof event.name === 'string' && event.name.trim());
  if (name) entry.toolName = name;
  const a = argsOf(event);
  if (a) entry.args = mergeArgs(entry.args, a);
  if (event.type === 'tool_execution_end' || event.done === true) entry.done = true;
  for (const k of callIdKeys(id)) ledger.set(k, entry);
}

function shortPath(p) {
  const t = typeof p === 'string' ? p.trim() : '';
  if (t === '') return '…';
  const parts = t.replace(/\\/g, '/').split('/').filter((x) => x !== '');
  if (parts.length > 3) return '…/' + parts.slice(-3).join('/');
  return t;
}

const filePathOf = (a) => a.file_path ?? a.path ?? a.filePath;
const collapse = (s) => String(s).trim().replace(/\s+/g, ' ');
const cut = (s, max, keep) => (s.length > max ? s.slice(0, keep) + '…' : s);

export function formatToolProgressLine(toolName, args) {
  const name = typeof toolName === 'string' ? toolName : 'tool';
  const a = isObject(args) ? args : {};
  switch (name.toLowerCase()) {
    case 'bash': {
      const c = a.command ?? a.cmd;
      if (typeof c !== 'string' || c.trim() === '') return 'bash';
      return '$ ' + cut(collapse(c), 100, 97);
    }
    case 'read': {
      let line = 'read ' + shortPath(filePathOf(a));
      if (a.offset !== undefined || a.limit !== undefined) {
        const start = Number.isFinite(Number(a.offset)) && a.offset !== undefined ? Number(a.offset) : 1;
        line += ':' + start;
        if (a.limit !== undefined && Number.isFinite(Number(a.limit))) line += '-' + (start + Number(a.limit) - 1);
      }
      return line;
    }
    case 'write': {
      const n = typeof a.content === 'string' ? a.content.split('\n').length : 0;
      return 'write ' + shortPath(filePathOf(a)) + (n > 1 ? ` (${n} lines)` : '');
    }
    case 'edit': {
      let n = 0;
      if (Array.isArray(a.edits) && a.edits.length) n = a.edits.length;
      else if (typeof a.oldText === 'string' || typeof a.newText === 'string') n = 1;
      return 'edit ' + shortPath(filePathOf(a)) + (n > 1 ? ` (${n} edits)` : '');
    }
    case 'ls':
      return 'ls ' + shortPath(a.path ?? '.') + (a.limit !== undefined ? ` (limit ${a.limit})` : '');
    case 'find':
      return `find ${typeof a.pattern === 'string' && a.pattern.trim() ? a.pattern.trim() : '*'} in ${shortPath(a.path ?? '.')}` +
        (a.limit !== undefined ? ` (limit ${a.limit})` : '');
    case 'grep':
      return `grep /${typeof a.pattern === 'string' ? a.pattern.trim() : ''}/ in ${shortPath(a.path ?? '.')}` +
        (a.glob !== undefined ? ` (${a.glob})` : '') + (a.limit !== undefined ? ` limit ${a.limit}` : '');
    default: {
      if (Object.keys(a).length === 0) return name;
      let json;
      try {
        json = JSON.stringify(a);
      } catch {
        return name;
      }
      return name + ' ' + cut(json, 80, 77);
    }
  }
}

export function formatAgentProgress(messages, label, ledger) {
  const name = typeof label === 'string' && label.trim() !== '' ? label.trim() : 'agent';
  const lines = [];
  const lineOf = new Map();
  const known = new Map();
  const setLine = (id, text) => {
    const keys = callIdKeys(id);
    for (const k of keys) {
      if (lineOf.has(k)) {
        lines[lineOf.get(k)] = text;
        for (const kk of keys) lineOf.set(kk, lineOf.get(k));
        return;
      }
    }
    lines.push(text);
    for (const k of keys) lineOf.set(k, lines.length - 1);
  };
  const led = ledger instanceof Map ? ledger : new Map();
  for (const m of Array.isArray(messages) ? messages : []) {
    if (!isObject(m)) continue;
    if (m.role === 'assistant' && Array.isArray(m.content)) {
      for (const part of m.content) {
        if (!isObject(part)) continue;
        if (part.type === 'toolCall' || part.type === 'tool_use' || part.type === 'functionCall') {
          const tool = (typeof part.name === 'string' && part.name.trim()) || (typeof part.toolName === 'string' && part.toolName.trim()) || 'tool';
          const id = part.id || part.toolCallId || '';
          const entry = lookupToolLedger(led, id);
          const before = known.get(id) || (entry ? entry.args : {});
          const args = mergeArgs(before, argsOf(part));
          known.set(id, args);
          if (id) setLine(id, '→ ' + formatToolProgressLine(tool, args));
          else lines.push('→ ' + formatToolProgressLine(tool, args));
          if (id) known.set(id + '\0name', tool);
        } else if (part.type === 'text' && typeof part.text === 'string' && part.text.trim() !== '') {
          lines.push(cut(collapse(part.text), 160, 157));
        }
      }
    } else if (m.role === 'toolResult' || m.role === 'tool') {
      const id = m.toolCallId || m.id || '';
      const tool = m.toolName || m.name || known.get(id + '\0name');
      if (!tool) continue;
      const entry = lookupToolLedger(led, id);
      const args = mergeArgs(known.get(id) || (entry ? entry.args : {}), argsOf(m));
      if (id) setLine(id, '✓ ' + formatToolProgressLine(tool, args));
      else lines.push('✓ ' + formatToolProgressLine(tool, args));
    }
  }
  const seen = new Set();
  for (const entry of led.values()) {
    if (seen.has(entry)) continue;
    seen.add(entry);
    if (callIdKeys(entry.callId).some((k) => lineOf.has(k))) continue;
    setLine(entry.callId, (entry.done ? '✓ ' : '→ ') + formatToolProgressLine(entry.toolName, entry.args));
  }
  const last = lines.slice(-10);
  if (last.length === 0) return `[${name}] running…`;
  return `[${name}]\n${last.join('\n')}`;
}

// ---------------------------------------------------------------------------
// The tool

async function executeAgentTool(params, signal, onUpdate, ctx, rootDir) {
  const type = params && typeof params.subagent_type === 'string' ? params.subagent_type.trim() : '';
  const prompt = params && typeof params.prompt === 'string' ? params.prompt : '';
  if (type === '' || prompt === '') throw new Error('Agent requires subagent_type and prompt.');
  const cwd = ctx && typeof ctx.cwd === 'string' && ctx.cwd !== '' ? ctx.cwd : process.cwd();
  const resolved = resolveScopedAgent(discoverSessionAgentScopes(rootDir, cwd), type);
  if (resolved.ambiguous) {
    throw new Error(`Ambiguous subagent_type "${type}". Matches: ${resolved.matches.map(formatAgentIdentity).join(', ')}. Use a kit-scoped name.`);
  }
  if (!resolved.agent) {
    throw new Error(`Unknown subagent_type "${type}". Available: ${resolved.available.length ? resolved.available.join(', ') : 'none'}.`);
  }
  const agent = resolved.agent;
  const label = formatAgentIdentity(agent);
  const details = { agent: agent.name, agentFile: agent.fileName || '', agentDir: resolved.dir };
  const update = (text) => {
    if (typeof onUpdate !== 'function') return;
    try {
      onUpdate({ content: [{ type: 'text', text }], details: { ...details, status: 'running' } });
    } catch {}
  };
  let tmp = '';
  try {
    let promptFile = '';
    if (agent.body.trim() !== '') {
      tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zolvane-agent-'));
      promptFile = path.join(tmp, 'system-prompt.md');
      fs.writeFileSync(promptFile, agent.body, { encoding: 'utf8', mode: 0o600 });
    }
    const plan = buildChildPiSpawn(agent.tools, agent.toolsNone, agent.disallowedTools, resolveChildPiModel(agent.model, ctx), promptFile, prompt);
    update(formatAgentProgress([], label, new Map()));
    const result = await runChildPi(plan, {
      cwd,
      signal,
      onProgress: (messages, ledger) => update(formatAgentProgress(messages, label, ledger)),
    });
    const answer = interpretChildPiResult(result);
    const bounded = truncateParentAgentText(formatAgentDoneText(label, answer));
    const out = {
      defaultTools: plan.defaultTools,
      exitCode: result.code,
      ...details,
      streamCapped: result.streamCapped,
      truncated: bounded.truncated,
      status: 'done',
    };
    if (bounded.truncated) {
      out.fullText = bounded.full;
      out.omittedBytes = bounded.omittedBytes;
    }
    return { content: [{ type: 'text', text: bounded.text }], details: out };
  } finally {
    if (tmp) {
      try {
        fs.rmSync(tmp, { recursive: true, force: true });
      } catch {}
    }
  }
}
)ZVRUNNER";

}  // namespace

std::string_view AgentRunnerModule() { return kRunnerModule; }

}  // namespace zv::pi
