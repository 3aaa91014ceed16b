// The hook bridge module Pi loads from a kit's extension folder as
// index.ts. It is plain JavaScript in an ES module, which Pi's TypeScript
// loader accepts as it is and which Node runs unchanged. Its text is fixed:
// the emitter writes it byte for byte and removes an earlier copy only when
// that copy equals this text exactly.
#include "adapters/pi/bridge.h"

namespace zv::pi {
namespace {

constexpr std::string_view kBridgeModule =
    R"ZVBRIDGE(// Zolvane hook bridge for Pi. Installed by Zolvane; do not edit.
//
// Pi loads this module and calls its default export with its extension
// interface. The bridge runs the kit's reviewed hook handlers (hooks.json
// beside this file) as child Node.js processes on Pi's events, injects the
// kit's owned project rules, can draw the kit's status line as Pi's footer,
// and offers an ask_user tool when Pi has none. The two failure-closed
// handlers are security gates: when they cannot run, time out, crash or
// misbehave, the operation they guard is blocked.
//
// The module is plain JavaScript so that any loader Pi uses accepts it.
import * as fs from 'node:fs';
import * as path from 'node:path';
import { spawn } from 'node:child_process';
import { StringDecoder } from 'node:string_decoder';
import { fileURLToPath } from 'node:url';

export const MAX_CONFIG_BYTES = 65536;
export const MAX_PAYLOAD_BYTES = 8388608;
export const MAX_PAYLOAD_DEPTH = 32;
export const MAX_PAYLOAD_NODES = 10000;
export const MAX_GROUPS = 32;
export const MAX_HANDLERS_PER_GROUP = 16;
export const MAX_HANDLERS = 64;
export const MAX_CHILD_TIMEOUT_MS = 5000;
export const MAX_PIPELINE_TIMEOUT_MS = 10000;
export const MAX_CHILD_OUTPUT_BYTES = 65536;
export const MAX_PIPELINE_OUTPUT_BYTES = 131072;
export const MAX_HANDLER_CONTEXT_BYTES = 32768;
export const MAX_PIPELINE_CONTEXT_BYTES = 65536;
export const MAX_PIPELINE_CONTEXTS = 16;
export const MAX_SESSION_ID_BYTES = 256;
export const MAX_PROMPT_BYTES = 131072;
export const MAX_PENDING_PROMPTS = 64;
export const MAX_PENDING_CONTEXT_BYTES = 131072;
export const MAX_TERMINATION_WAIT_MS = 2000;
export const PROMPT_CONTEXT_TTL_MS = 300000;

export const MAX_RULE_FILES = 32;
export const MAX_RULE_CHARS = 12288;
export const MAX_RULE_INJECTION_CHARS = 40960;
export const MAX_STATUSLINE_OUTPUT_BYTES = 16384;
export const MAX_ASK_QUESTION_BYTES = 4096;
export const MAX_ASK_OPTIONS = 32;
export const MAX_ASK_OPTION_BYTES = 512;
export const ASK_USER_TOOL_NAME = 'ask_user';
const FOOTER_GUARD = Symbol.for('zolvane.pi.footerGuard');
const ASK_REGISTER_GUARD = Symbol.for('zolvane.pi.askUserRegistered');
const FOOTER_OWNER = 'zolvane';
const MAX_RULE_PATHS = 32;
const PS_LIST_TIMEOUT_MS = 1000;

const PLUGIN_ROOT_TOKEN = '${CLAUDE_PLUGIN_ROOT}';
const HOOK_ARG_PREFIX = '${CLAUDE_PLUGIN_ROOT}/hooks/';

export const NODE_MISSING_CODE = 'ZOLVANE_NODE_MISSING';
export const NODE_MISSING_MESSAGE =
  'Zolvane hooks need Node.js, but no node executable was found on PATH. Install Node.js ' +
  '(https://nodejs.org) and restart Pi, or uninstall the Zolvane kit from Pi.';

const FALLBACK_REASON =
  'Zolvane security hooks are unavailable because their emitted configuration was rejected';
const INVALID_SESSION_REASON =
  'Zolvane security hooks rejected an invalid Pi session identity';
const RULES_UNAVAILABLE_REASON =
  'Zolvane owned rules are unavailable because an owned rule file could not be loaded';

export const TOOL_NAMES = Object.freeze({ read: 'Read', write: 'Write', edit: 'Edit', bash: 'Bash' });
const PI_TOOLS = Object.freeze(['read', 'write', 'edit', 'bash']);

export const LIFECYCLE_WILDCARD_EVENTS = Object.freeze([
  'PreCompact',
  'UserPromptSubmit',
  'SessionStart',
  'Stop',
]);

function policyRow(failureMode, matchers) {
  return Object.freeze({ failureMode, matchers: Object.freeze(matchers) });
}

// The reviewed hook allowlist: event -> handler id -> failure mode and the
// Pi matchers the handler was reviewed for. Zolvane keeps an equal table.
export const EVENT_POLICY = Object.freeze({
  PreCompact: Object.freeze({
    'conduct-review.cjs': policyRow('open', ['*']),
    'memory-harvest.cjs': policyRow('open', ['*']),
  }),
  PreToolUse: Object.freeze({
    'input-screen.cjs': policyRow('open', ['bash', 'read']),
    'title-advisor.cjs': policyRow('open', ['write']),
    'sensitive-file-gate.cjs': policyRow('closed', ['read', 'write', 'edit', 'bash']),
    'bulk-dir-gate.cjs': policyRow('closed', ['bash', 'read']),
  }),
  PostToolUse: Object.freeze({
    'conduct-review.cjs': policyRow('open', ['*']),
    'standards-prompt.cjs': policyRow('open', ['write', 'edit']),
    'machine-load-notice.cjs': policyRow('open', ['bash']),
    'board-layout-check.cjs': policyRow('open', ['edit', 'write']),
    'allowance-tally.cjs': policyRow('open', ['*']),
  }),
  UserPromptSubmit: Object.freeze({
    'standards-prompt.cjs': policyRow('open', ['*']),
    'machine-load-notice.cjs': policyRow('open', ['*']),
    'leak-watch.cjs': policyRow('open', ['*']),
    'pulse-beacon.cjs': policyRow('open', ['*']),
    'tidy-check.cjs': policyRow('open', ['*']),
    'allowance-tally.cjs': policyRow('open', ['*']),
  }),
  SessionStart: Object.freeze({
    'pulse-beacon.cjs': policyRow('open', ['*']),
    'startup-brief.cjs': policyRow('open', ['*']),
  }),
  Stop: Object.freeze({
    'conduct-review.cjs': policyRow('open', ['*']),
    'build-followup.cjs': policyRow('open', ['*']),
    'pulse-beacon.cjs': policyRow('open', ['*']),
    'progress-ledger.cjs': policyRow('open', ['*']),
    'allowance-tally.cjs': policyRow('open', ['*']),
  }),
});

const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
const byteLength = (text) => Buffer.byteLength(text, 'utf8');
const byteOrder = (a, b) => Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));

// The tools a matcher list stands for on an event: on a tool event "*" is
// all four Pi tools; on a lifecycle event the list is taken as written.
function expandMatchers(event, matchers) {
  if (LIFECYCLE_WILDCARD_EVENTS.includes(event)) return new Set(matchers);
  const out = new Set();
  for (const m of matchers) {
    if (m === '*') for (const tool of PI_TOOLS) out.add(tool);
    else out.add(m);
  }
  return out;
}

function withinReviewed(event, reviewed, declared) {
  const allowed = expandMatchers(event, reviewed);
  for (const tool of expandMatchers(event, declared)) if (!allowed.has(tool)) return false;
  return true;
}

function deriveSecurityCoverage(policy) {
  const out = {};
  for (const event of Object.keys(policy)) {
    for (const id of Object.keys(policy[event])) {
      const row = policy[event][id];
      if (row.failureMode !== 'closed') continue;
      const tools = [...expandMatchers(event, row.matchers)].sort(byteOrder);
      if (hasOwn(out, id) && out[id].join('|') !== tools.join('|')) {
        throw new Error(
          `pi hook policy: failure-closed handler ${id} is reviewed for different matchers on ` +
            'two events; the security floor cannot be keyed by ID',
        );
      }
      out[id] = tools;
    }
  }
  for (const id of Object.keys(out)) Object.freeze(out[id]);
  return Object.freeze(out);
}

export const REQUIRED_SECURITY_COVERAGE = deriveSecurityCoverage(EVENT_POLICY);

// ---------------------------------------------------------------------------
// Configuration

function isPlainObject(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

function checkDataProperties(value, label) {
  for (const key of Reflect.ownKeys(value)) {
    const d = Object.getOwnPropertyDescriptor(value, key);
    if (!d || !hasOwn(d, 'value') || !d.enumerable) {
      throw new Error(`${label} must contain plain data properties`);
    }
  }
}

function checkPlainObject(value, label, keys) {
  if (!isPlainObject(value)) throw new Error(`${label} must be a plain object`);
  const own = Reflect.ownKeys(value);
  if (own.length !== keys.length || !keys.every((k) => own.includes(k))) {
    throw new Error(`${label} has an invalid schema`);
  }
  checkDataProperties(value, label);
}

function checkArray(value, label, bound) {
  if (!Array.isArray(value) || value.length > bound) {
    throw new Error(`${label} must be a bounded array`);
  }
  for (const key of Reflect.ownKeys(value)) {
    if (key === 'length') continue;
    if (typeof key !== 'string' || !/^(0|[1-9][0-9]*)$/.test(key) || Number(key) >= value.length) {
      throw new Error(`${label} has extra properties`);
    }
  }
  for (let i = 0; i < value.length; i++) {
    const d = Object.getOwnPropertyDescriptor(value, String(i));
    if (!d || !hasOwn(d, 'value') || !d.enumerable) {
      throw new Error(`${label} must contain plain, non-sparse elements`);
    }
  }
}

// Validates a hook configuration and answers a fresh copy of it. Every
// fault throws; requireSecurityCoverage also demands that the closed gates
// guard every tool the security floor names.
export function validateConfig(config, requireSecurityCoverage = false) {
  checkPlainObject(config, 'hook config', ['version', 'hooks']);
  if (config.version !== 1) throw new Error('hook config version must be exactly 1');
  const hooks = config.hooks;
  if (!isPlainObject(hooks)) throw new Error('hook config hooks must be a plain object');
  if (Reflect.ownKeys(hooks).some((k) => typeof k !== 'string')) {
    throw new Error('hook config hooks has an invalid schema');
  }
  checkDataProperties(hooks, 'hook config hooks');

  let groupsTotal = 0;
  let handlersTotal = 0;
  let scalarBytes = 0;
  const covered = {};
  for (const event of Object.keys(hooks)) {
    if (!hasOwn(EVENT_POLICY, event)) throw new Error('hook config contains an unknown event');
    const reviewed = EVENT_POLICY[event];
    const groups = hooks[event];
    checkArray(groups, `${event} groups`, MAX_GROUPS);
    groupsTotal += groups.length;
    if (groupsTotal > MAX_GROUPS) throw new Error('hook config contains too many groups');
    for (const group of groups) {
      checkPlainObject(group, `${event} group`, ['matcher', 'handlers']);
      const matcher = group.matcher;
      checkArray(matcher, `${event} matcher`, 4);
      if (matcher.length === 0 || matcher.some((m) => typeof m !== 'string')) {
        throw new Error(`${event} matcher is invalid`);
      }
      if (new Set(matcher).size !== matcher.length) {
        throw new Error(`${event} matcher contains duplicates`);
      }
      if (LIFECYCLE_WILDCARD_EVENTS.includes(event)) {
        if (matcher.length !== 1 || matcher[0] !== '*') {
          throw new Error(`${event} requires the reviewed wildcard matcher`);
        }
      } else {
        for (const m of matcher) {
          if (m === '*' ? matcher.length !== 1 : !PI_TOOLS.includes(m)) {
            throw new Error(`${event} contains an unreviewed matcher`);
          }
        }
      }
      for (const m of matcher) scalarBytes += byteLength(m);

      const handlers = group.handlers;
      checkArray(handlers, `${event} handlers`, MAX_HANDLERS_PER_GROUP);
      if (handlers.length === 0) throw new Error(`${event} group must contain a handler`);
      const seen = new Set();
      for (const handler of handlers) {
        checkPlainObject(handler, `${event} handler`, ['id', 'command', 'args', 'failureMode']);
        const { id, command, failureMode, args } = handler;
        if (typeof id !== 'string' || typeof command !== 'string' || typeof failureMode !== 'string') {
          throw new Error(`${event} handler fields must be strings`);
        }
        const policy = hasOwn(reviewed, id) ? reviewed[id] : null;
        if (
          !policy ||
          policy.failureMode !== failureMode ||
          seen.has(id) ||
          !withinReviewed(event, policy.matchers, matcher)
        ) {
          throw new Error(`${event} contains an unreviewed handler policy or matcher`);
        }
        seen.add(id);
        if (command === '' || command.includes('\0')) {
          throw new Error(`${id} has an invalid Node command`);
        }
        const lower = command.toLowerCase();
        if (lower !== 'node' && lower !== 'node.exe') {
          throw new Error(`${id} must use the literal Node interpreter tuple`);
        }
        checkArray(args, `${id} args`, 1);
)ZVBRIDGE"
    R"ZVBRIDGE(        if (args.length !== 1 || args[0] !== HOOK_ARG_PREFIX + id) {
          throw new Error(`${id} has an unreviewed Node tuple`);
        }
        scalarBytes += byteLength(id) + byteLength(command) + byteLength(failureMode) + byteLength(args[0]);
        if (scalarBytes > MAX_CONFIG_BYTES) throw new Error('hook config exceeded size limit');
        handlersTotal += 1;
        if (handlersTotal > MAX_HANDLERS) throw new Error('hook config contains too many handlers');
        if (failureMode === 'closed') {
          if (!hasOwn(covered, id)) covered[id] = new Set();
          for (const tool of expandMatchers(event, matcher)) covered[id].add(tool);
        }
      }
    }
  }
  if (scalarBytes > MAX_CONFIG_BYTES) throw new Error('hook config exceeded size limit');
  if (requireSecurityCoverage) {
    for (const id of Object.keys(REQUIRED_SECURITY_COVERAGE)) {
      const have = hasOwn(covered, id) ? covered[id] : new Set();
      for (const tool of REQUIRED_SECURITY_COVERAGE[id]) {
        if (!have.has(tool)) throw new Error('hook config omitted required security coverage');
      }
    }
  }
  let encoded;
  try {
    encoded = JSON.stringify(config);
  } catch {
    throw new Error('hook config is not serializable');
  }
  if (typeof encoded !== 'string') throw new Error('hook config is not serializable');
  if (byteLength(encoded) > MAX_CONFIG_BYTES) throw new Error('hook config exceeded size limit');
  return JSON.parse(encoded);
}

function loadConfigFile(rootDir) {
  const file = path.join(rootDir, 'hooks.json');
  let st;
  try {
    st = fs.lstatSync(file);
  } catch {
    throw new Error('hook config must be a regular non-symlink file');
  }
  if (!st.isFile() || st.isSymbolicLink()) {
    throw new Error('hook config must be a regular non-symlink file');
  }
  if (st.size > MAX_CONFIG_BYTES) throw new Error('hook config exceeded size limit');
  const data = fs.readFileSync(file);
  if (data.length > MAX_CONFIG_BYTES) throw new Error('hook config exceeded size limit');
  const text = new TextDecoder('utf-8', { fatal: true }).decode(data);
  return validateConfig(JSON.parse(text), true);
}

// ---------------------------------------------------------------------------
// Finding Node

function pathApi(platform) {
  return platform === 'win32' ? path.win32 : path.posix;
}

function defaultIsRunnable(candidate, platform) {
  try {
    const st = fs.statSync(candidate);
    if (!st.isFile()) return false;
    if (platform !== 'win32') fs.accessSync(candidate, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

function envLookup(env, name) {
  if (!env || typeof env !== 'object') return undefined;
  const valid = (v) => typeof v === 'string' && !v.includes('\0');
  if (hasOwn(env, name) && valid(env[name])) return env[name];
  const upper = name.toUpperCase();
  for (const key of Object.keys(env)) {
    if (key.toUpperCase() === upper && valid(env[key])) return env[key];
  }
  return undefined;
}

// The Node executable hook handlers run with, or '' when there is none:
// the running process itself when it is Node, else the first node on PATH.
export function resolveNodeExecutable(options = {}) {
  const execPath = hasOwn(options, 'execPath') ? options.execPath : process.execPath;
  const platform = hasOwn(options, 'platform') ? options.platform : process.platform;
  const env = hasOwn(options, 'env') ? options.env : process.env;
  const isFile = typeof options.isFile === 'function' ? options.isFile : defaultIsRunnable;
  const p = pathApi(platform);
  const runnable = (candidate) => {
    try {
      return Boolean(isFile(candidate, platform));
    } catch {
      return false;
    }
  };
  if (typeof execPath === 'string' && execPath !== '' && !execPath.includes('\0') && p.isAbsolute(execPath)) {
    if (/^(node|nodejs)(\.exe)?$/i.test(p.basename(execPath)) && runnable(execPath)) return execPath;
  }
  const searchPath = envLookup(env, 'PATH');
  if (searchPath === undefined) return '';
  const names = platform === 'win32' ? ['node.exe'] : ['node', 'nodejs'];
  for (let entry of searchPath.split(platform === 'win32' ? ';' : ':')) {
    entry = entry.trim();
    if (entry.length >= 2 && entry.startsWith('"') && entry.endsWith('"')) entry = entry.slice(1, -1);
    if (entry === '' || entry.includes('\0') || !p.isAbsolute(entry)) continue;
    for (const name of names) {
      const candidate = p.join(entry, name);
      if (runnable(candidate)) return candidate;
    }
  }
  return '';
}

function nodeMissingError() {
  const err = new Error(NODE_MISSING_MESSAGE);
  err.code = NODE_MISSING_CODE;
  return err;
}

function systemRoot(env) {
  return envLookup(env, 'SystemRoot') || envLookup(env, 'WINDIR') || 'C:\\Windows';
}

const WINDOWS_ENV = ['SystemRoot', 'WINDIR', 'ComSpec', 'PATHEXT', 'TEMP', 'TMP', 'USERPROFILE', 'APPDATA', 'LOCALAPPDATA', 'PROGRAMDATA'];
const POSIX_ENV = ['TMPDIR', 'TMP', 'TEMP', 'LANG', 'LC_ALL', 'USER', 'LOGNAME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME'];
const SHARED_ENV = ['HOME', 'ZOLVANE_HOME', 'ZOLVANE_BIN', 'ZV_INSTALL_DIR', 'QM_HOOK_LOG_DIR'];

function minimalPath(nodePath, platform, env) {
  const p = pathApi(platform);
  const parts =
    platform === 'win32'
      ? [nodePath ? p.dirname(nodePath) : '', p.join(systemRoot(env), 'System32'), systemRoot(env)]
      : [nodePath ? p.dirname(nodePath) : '', '/usr/bin', '/bin'];
  return parts.filter((s) => s !== '').join(platform === 'win32' ? ';' : ':');
}

// Only the variables a hook script needs reach it; a failure-closed gate
// also gets a PATH that holds nothing but Node and the system folders.
function childEnvironment({ env, platform, nodePath, failureMode, handlerId, sessionId, extra }) {
  const out = {};
  const take = (name) => {
    const v = envLookup(env, name);
    if (v !== undefined) out[name] = v;
  };
  for (const name of platform === 'win32' ? WINDOWS_ENV : POSIX_ENV) take(name);
  for (const name of SHARED_ENV) take(name);
  for (const name of extra || []) take(name);
  if (failureMode === 'closed') {
    out.PATH = minimalPath(nodePath, platform, env);
  } else {
    take('PATH');
  }
  if (handlerId === 'tidy-check.cjs') take('QM_SIMPLIFY_DISABLED');
  out.PI_SESSION_ID = typeof sessionId === 'string' ? sessionId : '';
  return out;
}

// ---------------------------------------------------------------------------
// Running one child

function listDescendants(pid) {
  return new Promise((resolve) => {
    let child;
    try {
      child = spawn('ps', ['-eo', 'pid=,ppid='], { stdio: ['ignore', 'pipe', 'ignore'], windowsHide: true });
    } catch {
      resolve([]);
      return;
    }
    let text = '';
    let done = false;
    const finish = (list) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      resolve(list);
    };
    const timer = setTimeout(() => {
      try {
        child.kill('SIGKILL');
      } catch {}
      finish([]);
    }, PS_LIST_TIMEOUT_MS);
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      text += chunk;
    });
    child.on('error', () => finish([]));
    child.on('close', () => {
      const children = new Map();
      for (const line of text.split('\n')) {
        const m = /^\s*(\d+)\s+(\d+)\s*$/.exec(line);
        if (!m) continue;
        const [c, parent] = [Number(m[1]), Number(m[2])];
        if (!children.has(parent)) children.set(parent, []);
        children.get(parent).push(c);
      }
      const out = [];
      const queue = [pid];
      const seen = new Set(queue);
      while (queue.length) {
        for (const c of children.get(queue.shift()) || []) {
          if (seen.has(c)) continue;
          seen.add(c);
          out.push(c);
          queue.push(c);
        }
      }
      finish(out);
    });
  });
}

function killTreeWindows(child, env) {
  return new Promise((resolve) => {
    const root = envLookup(env, 'SystemRoot') || envLookup(env, 'WINDIR');
    const taskkill = root ? path.win32.join(root, 'System32', 'taskkill.exe') : 'taskkill.exe';
    let killer;
    const done = () => {
      clearTimeout(timer);
      try {
        child.kill('SIGKILL');
      } catch {}
      resolve();
    };
    const timer = setTimeout(() => {
      try {
        killer && killer.kill('SIGKILL');
      } catch {}
      done();
    }, MAX_TERMINATION_WAIT_MS);
    try {
      killer = spawn(taskkill, ['/pid', String(child.pid), '/T', '/F'], {
        stdio: 'ignore',
        windowsHide: true,
        env: childEnvironment({ env, platform: 'win32', nodePath: '', failureMode: 'closed', handlerId: '', sessionId: '' }),
      });
      killer.on('error', done);
      killer.on('close', done);
    } catch {
      done();
    }
  });
}

async function killTreePosix(child) {
  const pid = child.pid;
  const descendants = await listDescendants(pid);
  const kill = (fn) => {
    try {
      fn();
    } catch {}
  };
  kill(() => process.kill(-pid, 'SIGKILL'));
  kill(() => child.kill('SIGKILL'));
  for (const d of descendants) kill(() => process.kill(d, 'SIGKILL'));
}

// Runs `node <args>` with the payload on standard input under a time limit,
// an output limit and abort signals; a limit or an abort kills the whole
// process tree. Answers {stdout, stderr, code, signal} or throws.
function runNodeChild(spec) {
  const {
    nodePath, args, cwd, env, platform, payloadText, timeoutMs, outputLimit,
    budget, signals, messages,
  } = spec;
  return new Promise((resolve, reject) => {
    let child;
    try {
      child = spawn(nodePath, args, {
        cwd,
        env,
        shell: false,
        windowsHide: true,
        detached: platform !== 'win32',
        stdio: ['pipe', 'pipe', 'pipe'],
      });
    } catch (err) {
      reject(err);
      return;
    }
    let kept = null;
    let closed = false;
    let terminating = null;
    let settled = false;
    let childOutput = 0;
    const out = new StringDecoder('utf8');
    const errs = new StringDecoder('utf8');
    let stdout = '';
    let stderr = '';
    const listeners = [];
    const cleanup = () => {
      clearTimeout(timer);
      for (const [sig, fn] of listeners) sig.removeEventListener('abort', fn);
    };
    const settle = (fn) => {
      if (settled) return;
      settled = true;
      cleanup();
      fn();
    };
    const terminate = (err) => {
      if (!kept) kept = err;
      if (terminating) return;
      try {
        child.stdout && child.stdout.pause();
        child.stderr && child.stderr.pause();
      } catch {}
      const started = Date.now();
      const kill = platform === 'win32' ? killTreeWindows(child, env) : killTreePosix(child);
      terminating = kill.then(() => undefined, () => undefined);
      const waitLeft = Math.max(0, MAX_TERMINATION_WAIT_MS - (Date.now() - started));
      const guard = setTimeout(() => {
        if (closed) return;
        for (const s of [child.stdin, child.stdout, child.stderr]) {
          try {
            s && s.destroy();
          } catch {}
        }
        settle(() => reject(kept));
      }, waitLeft);
      terminating.then(() => {
        if (closed) clearTimeout(guard);
      });
      child.once('close', () => clearTimeout(guard));
    };
    const onData = (decoder, which) => (chunk) => {
      if (kept) return;
      childOutput += chunk.length;
      budget.outputBytes += chunk.length;
      if (childOutput > outputLimit || budget.outputBytes > MAX_PIPELINE_OUTPUT_BYTES) {
        terminate(new Error(messages.output));
        return;
      }
      const text = decoder.write(chunk);
      if (which === 'out') stdout += text;
      else stderr += text;
    };
    child.stdout.on('data', onData(out, 'out'));
    child.stderr.on('data', onData(errs, 'err'));
    child.on('error', (err) => {
      if (!kept) kept = err;
      if (child.pid === undefined) {
        closed = true;
        settle(() => reject(kept));
      } else {
        terminate(err);
      }
    });
)ZVBRIDGE"
    R"ZVBRIDGE(    child.stdin.on('error', (err) => {
      if (closed || ['EPIPE', 'ECONNRESET', 'EOF'].includes(err && err.code)) return;
      terminate(err);
    });
    const timer = setTimeout(() => terminate(new Error(messages.timeout(timeoutMs))), timeoutMs);
    for (const sig of signals) {
      if (!sig || typeof sig.addEventListener !== 'function') continue;
      const fn = () => terminate(new Error('hook execution aborted'));
      sig.addEventListener('abort', fn, { once: true });
      listeners.push([sig, fn]);
    }
    child.on('close', (code, signal) => {
      closed = true;
      stdout += out.end();
      stderr += errs.end();
      const finish = () =>
        settle(() => {
          if (kept) reject(kept);
          else resolve({ stdout, stderr, code: typeof code === 'number' ? code : -1, signal: signal || null });
        });
      if (terminating) terminating.then(finish);
      else finish();
    });
    try {
      child.stdin.end(payloadText);
    } catch (err) {
      if (!['EPIPE', 'ECONNRESET', 'EOF'].includes(err && err.code)) terminate(err);
    }
  });
}

function resolveHandlerScript(arg, rootDir) {
  if (!arg.includes(PLUGIN_ROOT_TOKEN)) return arg;
  if (!arg.startsWith(PLUGIN_ROOT_TOKEN) || arg.indexOf(PLUGIN_ROOT_TOKEN, 1) !== -1) {
    throw new Error('unsafe CLAUDE_PLUGIN_ROOT interpolation');
  }
  const rest = arg.slice(PLUGIN_ROOT_TOKEN.length);
  if (!rest.startsWith('/') && !rest.startsWith('\\')) {
    throw new Error('CLAUDE_PLUGIN_ROOT must reference a contained path');
  }
  const root = path.resolve(rootDir);
  const script = path.resolve(root, rest.replace(/^[\\/]+/, ''));
  const rel = path.relative(root, script);
  if (rel !== '' && (rel === '..' || rel.startsWith('..' + path.sep) || path.isAbsolute(rel))) {
    throw new Error('CLAUDE_PLUGIN_ROOT escaped the extension root');
  }
  return script;
}

const HOOK_MESSAGES = Object.freeze({
  output: 'hook output exceeded limit',
  timeout: (ms) => `hook timed out after ${ms}ms`,
});

// One handler run. `run` carries the bridge's settings, `budget` the
// pipeline's deadline and shared output count.
async function runHook(handler, payloadText, run, budget) {
  const script = resolveHandlerScript(handler.args[0], run.rootDir);
  const closed = handler.failureMode === 'closed';
  const args = closed ? ['--require', path.join(path.resolve(run.rootDir), 'security-sentinel.cjs'), script] : [script];
  if (Date.now() >= budget.deadline) throw new Error('hook pipeline timed out');
  if (run.signals.some((s) => s && s.aborted)) throw new Error('hook execution aborted');
  const nodePath = run.nodePath();
  if (!nodePath) throw nodeMissingError();
  const timeoutMs = Math.max(1, Math.min(run.timeoutMs, budget.deadline - Date.now()));
  return runNodeChild({
    nodePath,
    args,
    cwd: run.cwd,
    env: childEnvironment({
      env: process.env,
      platform: process.platform,
      nodePath,
      failureMode: handler.failureMode,
      handlerId: handler.id,
      sessionId: run.sessionId,
    }),
    platform: process.platform,
    payloadText,
    timeoutMs,
    outputLimit: run.maxOutputBytes,
    budget,
    signals: run.signals,
    messages: HOOK_MESSAGES,
  });
}

// ---------------------------------------------------------------------------
// Payloads and answers

function encodePayload(payload) {
  let nodes = 0;
  let stringBytes = 0;
  const seen = new Set();
  const count = () => {
    nodes += 1;
    if (nodes > MAX_PAYLOAD_NODES) throw new Error('hook payload exceeded node limit');
  };
  const walk = (value, depth) => {
    count();
    if (typeof value === 'string') {
      stringBytes += byteLength(value);
      if (stringBytes > MAX_PAYLOAD_BYTES) throw new Error('hook payload exceeded size limit');
      return;
    }
    if (value === null || typeof value !== 'object') return;
    if (depth > MAX_PAYLOAD_DEPTH) throw new Error('hook payload exceeded depth limit');
    if (seen.has(value)) throw new Error('hook payload must not contain cycles');
    seen.add(value);
    if (Array.isArray(value)) {
      for (const item of value) walk(item, depth + 1);
      return;
    }
    for (const key of Object.keys(value)) {
      count();
      walk(value[key], depth + 1);
    }
  };
  walk(payload, 1);
  let text;
  try {
    text = JSON.stringify(payload);
  } catch {
    throw new Error('hook payload is not serializable');
  }
  if (typeof text !== 'string') throw new Error('hook payload is not serializable');
  if (byteLength(text) > MAX_PAYLOAD_BYTES) throw new Error('hook payload exceeded size limit');
  return text;
}

function interpretResult(result) {
  const stdout = String(result.stdout || '').trim();
  const stderr = String(result.stderr || '').trim();
  let parsed;
  let isJSON = false;
  if (stdout !== '') {
    try {
      parsed = JSON.parse(stdout);
      isJSON = true;
    } catch {}
  }
  const obj = parsed !== null && typeof parsed === 'object' ? parsed : {};
  const specific =
    obj.hookSpecificOutput !== null && typeof obj.hookSpecificOutput === 'object' ? obj.hookSpecificOutput : {};
  const block =
    obj.decision === 'block' || obj.continue === false || specific.permissionDecision === 'deny' || result.code === 2;
  let reason;
  if (typeof obj.reason === 'string') reason = obj.reason;
  else if (typeof specific.permissionDecisionReason === 'string') reason = specific.permissionDecisionReason;
  else if (stderr !== '') reason = stderr;
  else if (stdout !== '') reason = stdout;
  else reason = 'hook blocked the operation';
  let context = '';
  for (const c of [
    specific.additionalContext,
    obj.additionalContext,
    typeof obj.systemMessage === 'string' ? obj.systemMessage : undefined,
    isJSON ? undefined : stdout,
  ]) {
    if (c === undefined || c === null || c === '') continue;
    context = typeof c === 'string' ? c : '';
    break;
  }
  const updatedInput = specific.updatedInput !== undefined ? specific.updatedInput : obj.updatedInput;
  return { block, reason, context, updatedInput };
}

function validSessionId(ctx) {
  let id = '';
  try {
    const manager = ctx && ctx.sessionManager;
    const raw = manager && typeof manager.getSessionId === 'function' ? manager.getSessionId() : '';
    id = typeof raw === 'string' ? raw : '';
  } catch {
    id = '';
  }
  if (id.includes('\0') || byteLength(id) > MAX_SESSION_ID_BYTES) return { ok: false, id: '' };
  return { ok: true, id };
}

function currentDirectory(ctx) {
  return ctx && typeof ctx.cwd === 'string' && ctx.cwd !== '' ? ctx.cwd : process.cwd();
}

// ---------------------------------------------------------------------------
// Owned rules

export function isOwnedRuleFileName(kit, fileName) {
  if (typeof kit !== 'string' || kit === '' || typeof fileName !== 'string') return false;
  const prefix = `zv-${kit}-`;
  if (!fileName.startsWith(prefix) || !fileName.endsWith('.md')) return false;
  const middle = fileName.slice(prefix.length, fileName.length - 3);
  return /^[a-z0-9]+(?:-[a-z0-9]+)*$/.test(middle);
}

function kitFromRoot(rootDir) {
  const base = path.basename(path.resolve(rootDir));
  if (!base.startsWith('zolvane-hooks-')) return '';
  const kit = base.slice('zolvane-hooks-'.length);
  if (kit === '' || kit.includes('\0') || kit.includes('/') || kit.includes('\\') || kit.includes('..')) return '';
  return kit;
}

function parseRuleText(text) {
  const paths = [];
  const open = /^---\r?\n/.exec(text);
  if (!open) return { paths, body: text };
  const end = text.indexOf('\n---', 4);
  if (end < 0) return { paths, body: text };
  const front = text.slice(open[0].length, end).replace(/\r$/, '');
  let body = text.slice(end + 4);
  if (body.startsWith('\r\n')) body = body.slice(2);
  else if (body.startsWith('\n')) body = body.slice(1);
  if (body === '') body = text;
  let inList = false;
  for (const raw of front.split(/\r?\n/)) {
    const line = raw.replace(/\t/g, '  ');
    if (!inList) {
      if (/^paths: *$/.test(line)) inList = true;
      continue;
    }
    if (line.trim() === '') continue;
    const m = /^ +- +(?:'([^']*)'|"([^"]*)"|([^\s'"][^\s]*)) *$/.exec(line);
    if (!m) {
      inList = /^paths: *$/.test(line);
      continue;
    }
    const value = m[1] !== undefined ? m[1] : m[2] !== undefined ? m[2] : m[3];
    if (value === '' || value.includes('\0') || paths.length >= MAX_RULE_PATHS) continue;
    paths.push(value);
  }
  return { paths, body };
}

// The rules folder beside the extensions folder that holds this bridge: a
// project's .pi/rules, or the profile's rules for a bridge in the profile.
function rulesDirectory(rootDir) {
  const root = path.resolve(rootDir);
  const extensions = path.dirname(root);
  if (path.basename(extensions) !== 'extensions') return '';
  const dir = path.join(path.dirname(extensions), 'rules');
  try {
    const st = fs.lstatSync(dir);
    if (!st.isDirectory() || st.isSymbolicLink()) return '';
  } catch {
    return '';
  }
  return dir;
}

function readRuleFile(dir, name) {
  const file = path.join(dir, name);
  const real = fs.realpathSync(file);
  const realDir = fs.realpathSync(dir);
  if (path.dirname(real) !== realDir) return { failure: 'unreadable' };
  const st = fs.lstatSync(file);
  if (!st.isFile() || st.isSymbolicLink()) return { failure: 'unreadable' };
  if (st.size > MAX_RULE_CHARS) return { failure: 'oversized' };
  const data = fs.readFileSync(file);
  if (data.length > MAX_RULE_CHARS) return { failure: 'oversized' };
  return { text: new TextDecoder('utf-8', { fatal: true }).decode(data) };
}

// The kit's owned project rules: the zv-<kit>-*.md files in the project's
// .pi/rules folder, with the path patterns of their front matter.
export function scanOwnedProjectRules(rootDir) {
  const rules = [];
  const failures = [];
  const kit = kitFromRoot(rootDir);
  if (!kit) return { rules, failures };
  const dir = rulesDirectory(rootDir);
  if (!dir) return { rules, failures };
  let names;
  try {
    names = fs.readdirSync(dir);
  } catch {
    return { rules, failures };
  }
  for (const fileName of names) {
    if (!isOwnedRuleFileName(kit, fileName)) continue;
    if (rules.length >= MAX_RULE_FILES) {
      failures.push({ fileName, reason: 'too-many' });
      continue;
    }
    let read;
    try {
      read = readRuleFile(dir, fileName);
    } catch {
      read = { failure: 'unreadable' };
    }
    if (read.failure) {
      failures.push({ fileName, reason: read.failure });
      continue;
    }
    const { paths, body } = parseRuleText(read.text);
    rules.push({ id: fileName.slice(0, -3), fileName, paths, body });
  }
  return { rules, failures };
}

function globToRegExp(pattern) {
  let re = '^';
  for (let i = 0; i < pattern.length; ) {
    if (pattern.startsWith('**/', i)) {
      re += '(?:.*/)?';
      i += 3;
    } else if (pattern.startsWith('**', i)) {
      re += '.*';
      i += 2;
    } else if (pattern[i] === '*') {
      re += '[^/]*';
      i += 1;
    } else if (pattern[i] === '?') {
      re += '[^/]';
      i += 1;
    } else {
      re += pattern[i].replace(/[.+^${}()|[\]\\]/g, '\\$&');
      i += 1;
    }
  }
  try {
    return new RegExp(re + '$', 's');
  } catch {
    return null;
  }
}

function ruleMatches(rule, target) {
  if (target === '') return false;
  return rule.paths.some((p) => {
    const re = globToRegExp(p);
    return re !== null && re.test(target);
  });
}

function toolTargetPath(input, cwd) {
  if (!input || typeof input !== 'object') return null;
  let raw = null;
  for (const key of ['path', 'file_path', 'filePath']) {
    const v = input[key];
    if (typeof v === 'string' && v !== '' && !v.includes('\0')) {
      raw = v;
      break;
    }
  }
  if (raw === null) return null;
  const base = path.resolve(cwd);
  const abs = path.resolve(base, raw);
  const rel = path.relative(base, abs);
  if (rel === '') return '';
  if (rel !== '..' && !rel.startsWith('..' + path.sep) && !path.isAbsolute(rel)) return rel.split(path.sep).join('/');
  return abs.split(path.sep).join('/');
}

function formatRuleInjection(rules) {
)ZVBRIDGE"
    R"ZVBRIDGE(  const blocks = [];
  const included = [];
  let total = 0;
  for (const rule of rules) {
    const block = `# ${rule.fileName}\n${rule.body}`.trim();
    const size = byteLength(block);
    if (block === '' || size > MAX_RULE_CHARS) continue;
    const next = total + (blocks.length ? 2 : 0) + size;
    if (next > MAX_RULE_INJECTION_CHARS) continue;
    blocks.push(block);
    included.push(rule);
    total = next;
  }
  return { text: blocks.join('\n\n'), included };
}

function createRuleState(rootDir) {
  const { rules, failures } = scanOwnedProjectRules(rootDir);
  const unconditional = rules.filter((r) => r.paths.length === 0);
  const scoped = rules.filter((r) => r.paths.length > 0);
  const injected = new Map();
  const queued = new Map();
  const injectedOf = (session) => {
    if (!injected.has(session)) injected.set(session, new Set());
    return injected.get(session);
  };
  const queueOf = (session) => {
    if (!queued.has(session)) queued.set(session, []);
    return queued.get(session);
  };
  return {
    loaded: rules.length > 0 || failures.length > 0,
    rules,
    failures,
    reset(session) {
      injected.delete(session);
      queued.delete(session);
    },
    // The rule text for a turn start; included rules count as injected.
    turnInjection(session) {
      if (rules.length === 0) return '';
      const done = injectedOf(session);
      const queue = queueOf(session);
      const candidates = [
        ...unconditional.filter((r) => !done.has(r.id)),
        ...queue.filter((r) => !done.has(r.id)),
      ];
      const { text, included } = formatRuleInjection(candidates);
      if (included.length === 0) return '';
      for (const r of included) done.add(r.id);
      queued.set(session, queue.filter((r) => !done.has(r.id)));
      return text;
    },
    // After the PreToolUse pipeline let a call pass: the block reason, if
    // any, and the steering text of the rules that apply to its path.
    atToolCall(session, toolName, input, cwd) {
      const mutating = toolName === 'edit' || toolName === 'write';
      if (failures.length > 0 && mutating) return { reason: RULES_UNAVAILABLE_REASON, steer: '' };
      if (scoped.length === 0) return { reason: '', steer: '' };
      const target = toolTargetPath(input, cwd);
      if (target === null) return { reason: '', steer: '' };
      const done = injectedOf(session);
      const matches = scoped.filter((r) => !done.has(r.id) && ruleMatches(r, target));
      const queue = queueOf(session);
      for (const r of matches) if (!queue.includes(r)) queue.push(r);
      if (!mutating || matches.length === 0) return { reason: '', steer: '' };
      const { text, included } = formatRuleInjection(matches);
      // A rule sent into the context counts as injected, so that the retry
      // the block asks for can pass within the same turn.
      for (const r of included) done.add(r.id);
      if (included.length) queued.set(session, queue.filter((r) => !done.has(r.id)));
      return {
        reason: `Zolvane rule ${matches[0].fileName} applies to this path; retry after the rule is in context`,
        steer: included.length ? text : '',
      };
    },
  };
}

// ---------------------------------------------------------------------------
// Status-line footer

const STATUSLINE_MODES = ['full', 'compact', 'minimal', 'none'];

export function normalizeStatuslineMode(value) {
  if (typeof value !== 'string') return 'none';
  const mode = value.trim().toLowerCase();
  return STATUSLINE_MODES.includes(mode) ? mode : 'none';
}

export function resolveZolvaneStatuslineMode(options = {}) {
  return normalizeStatuslineMode(options && options.statuslineMode);
}

const OWNED_STATUSLINE_NAME = /^zv-[a-z0-9]+(?:-[a-z0-9]+)*-statusline\.cjs$/;

function checkStatuslineScript(root, scriptPath) {
  const name = path.basename(scriptPath);
  if (!OWNED_STATUSLINE_NAME.test(name)) throw new Error('statusline script name is not owned');
  const base = path.resolve(root);
  const file = path.resolve(base, name);
  const rel = path.relative(base, file);
  if (rel === '' || rel.startsWith('..') || path.isAbsolute(rel)) {
    throw new Error('statusline script escaped the extension root');
  }
  let st;
  try {
    st = fs.lstatSync(file);
  } catch {
    throw new Error('statusline script must be a regular non-symlink file');
  }
  if (!st.isFile() || st.isSymbolicLink()) throw new Error('statusline script must be a regular non-symlink file');
  return file;
}

export function resolveOwnedStatuslineScript(root) {
  const kit = kitFromRoot(root);
  if (!kit) return '';
  const file = path.join(path.resolve(root), `zv-${kit}-statusline.cjs`);
  try {
    fs.lstatSync(file);
    return file;
  } catch {
    return '';
  }
}

export function synthesizeClaudeStatuslinePayload(ctx) {
  const session = validSessionId(ctx);
  const cwd = currentDirectory(ctx);
  const model = (ctx && ctx.model) || {};
  const id = typeof model.id === 'string' ? model.id : '';
  let display = typeof model.displayName === 'string' && model.displayName !== '' ? model.displayName : '';
  if (!display && typeof model.name === 'string' && model.name !== '') display = model.name;
  if (!display) display = id !== '' ? id : 'Pi';
  const windowSize = Number.isFinite(model.contextWindow) ? model.contextWindow : 0;
  let usage = null;
  try {
    usage = ctx && typeof ctx.getContextUsage === 'function' ? ctx.getContextUsage() : null;
  } catch {
    usage = null;
  }
  let inputTokens = 0;
  if (usage && Number.isFinite(usage.tokens)) inputTokens = usage.tokens;
  else if (usage && Number.isFinite(usage.inputTokens)) inputTokens = usage.inputTokens;
  return {
    session_id: session.ok ? session.id : '',
    cwd,
    workspace: { current_dir: cwd },
    model: { id, display_name: display },
    context_window: { context_window_size: windowSize, current_usage: { input_tokens: inputTokens } },
  };
}

export async function executeStatuslineScript(scriptPath, payload, options = {}) {
  const timeoutMs = hasOwn(options, 'timeoutMs') ? options.timeoutMs : MAX_CHILD_TIMEOUT_MS;
  if (!Number.isInteger(timeoutMs) || timeoutMs < 1 || timeoutMs > MAX_CHILD_TIMEOUT_MS) {
    throw new Error('statusline timeout is outside its approved bound');
  }
  const limit = hasOwn(options, 'maxOutputBytes') ? options.maxOutputBytes : MAX_STATUSLINE_OUTPUT_BYTES;
  if (!Number.isInteger(limit) || limit < 1 || limit > MAX_STATUSLINE_OUTPUT_BYTES) {
    throw new Error('statusline output limit is outside its approved bound');
  }
  const nodePath = options.nodePath || resolveNodeExecutable();
  if (!nodePath) throw nodeMissingError();
  const sessionId = payload && typeof payload.session_id === 'string' ? payload.session_id : '';
  return runNodeChild({
    nodePath,
    args: [scriptPath],
    cwd: path.dirname(scriptPath),
    env: childEnvironment({
      env: process.env,
      platform: process.platform,
      nodePath,
      failureMode: 'open',
      handlerId: '',
      sessionId,
      extra: ['NO_COLOR', 'FORCE_COLOR', 'COLUMNS'],
    }),
    platform: process.platform,
    payloadText: JSON.stringify(payload),
    timeoutMs,
    outputLimit: limit,
    budget: { outputBytes: 0 },
    signals: [],
    messages: {
      output: 'statusline output exceeded limit',
      timeout: (ms) => `statusline timed out after ${ms}ms`,
    },
  });
}

// Wraps a user interface's footer setter once: a footer in place, ours or
// another extension's, is not replaced until it has been cleared.
export function watchFooterRegistration(ui) {
  if (!ui || typeof ui !== 'object' || typeof ui.setFooter !== 'function') return null;
  if (ui[FOOTER_GUARD]) return ui[FOOTER_GUARD];
  const state = { occupied: false, owner: null, installing: null };
  const original = ui.setFooter;
  Object.defineProperty(ui, FOOTER_GUARD, { value: state, enumerable: false });
  ui.setFooter = function watchedSetFooter(footer) {
    const owner = state.installing;
    const empty = footer === undefined || footer === null;
    if (!empty && state.occupied) return undefined;
    const answer = original.call(this, footer);
    if (empty) {
      state.occupied = false;
      state.owner = null;
    } else {
      state.occupied = true;
      state.owner = owner || 'foreign';
    }
    return answer;
  };
  return state;
}

function splitStatusLines(text) {
  const lines = String(text).split(/\r\n|\n|\r/);
  if (lines.length && lines[lines.length - 1] === '') {
    lines.pop();
    if (lines.length && lines[lines.length - 1] === '') lines.pop();
  }
  return lines;
}

export function installZolvaneStatuslineFooter(ctx, options = {}) {
  if (!ctx || ctx.mode !== 'tui') return { installed: false, reason: 'not-tui' };
  if (resolveZolvaneStatuslineMode(options) === 'none') return { installed: false, reason: 'disabled' };
  const ui = ctx.ui;
  if (!ui || typeof ui.setFooter !== 'function') return { installed: false, reason: 'no-setFooter' };
  const state = watchFooterRegistration(ui);
  if (state && state.occupied && state.owner !== FOOTER_OWNER) return { installed: false, reason: 'foreign' };
  const root = options.rootDir || moduleDirectory();
  const script = typeof options.statuslineScriptPath === 'string' && options.statuslineScriptPath !== ''
    ? options.statuslineScriptPath
    : resolveOwnedStatuslineScript(root);
  if (!script) return { installed: false, reason: 'missing-script' };
  let file;
  try {
    file = checkStatuslineScript(root, script);
  } catch {
    return { installed: false, reason: 'unsafe-script' };
  }
  const timeoutMs = Number.isInteger(options.timeoutMs) ? options.timeoutMs : MAX_CHILD_TIMEOUT_MS;
  const factory = (tui) => {
    let lines = [];
    let running = false;
    const refresh = () => {
      if (running) return;
      running = true;
      executeStatuslineScript(file, synthesizeClaudeStatuslinePayload(ctx), { timeoutMs })
        .then(
          (r) => {
            lines = r.code === 0 ? splitStatusLines(r.stdout) : [];
          },
          () => {
            lines = [];
          },
        )
        .then(() => {
          running = false;
          try {
            tui && typeof tui.requestRender === 'function' && tui.requestRender();
          } catch {}
        });
    };
    refresh();
    return {
      render(width) {
        if (Number.isInteger(width) && width > 0) return lines.map((l) => l.slice(0, width));
        return lines.slice();
      },
      invalidate() {
        refresh();
      },
    };
  };
  if (state) state.installing = FOOTER_OWNER;
  try {
    ui.setFooter(factory);
  } finally {
    if (state) state.installing = null;
  }
  if (state && state.owner !== FOOTER_OWNER) return { installed: false, reason: 'foreign' };
  return { installed: true };
}

// ---------------------------------------------------------------------------
// ask_user

const ASK_NAMES = ['ask', 'askuser', 'askuserquestion', 'askquestion', 'askhuman', 'question', 'userquestion', 'questionuser'];

export function isAskOrQuestionToolName(name) {
  if (typeof name !== 'string') return false;
  return ASK_NAMES.includes(name.toLowerCase().replace(/[^a-z0-9]/g, ''));
}

export function askUserUIAvailable(ctx) {
  if (!ctx || !ctx.hasUI || ctx.mode !== 'tui') return false;
  const ui = ctx.ui;
  if (ui === undefined || ui === null) return true;
  return typeof ui.select === 'function' && typeof ui.input === 'function';
}

export function inspectAskUserPresence(pi) {
  if (pi && pi[ASK_REGISTER_GUARD]) return { exists: true, reason: 'exists' };
  if (!pi || typeof pi.getAllTools !== 'function') return { exists: false, reason: 'no-getAllTools' };
  let tools;
  try {
    tools = pi.getAllTools();
  } catch {
    return { exists: false, reason: 'inspect-failed' };
  }
  if (!Array.isArray(tools)) return { exists: false, reason: 'malformed-tools' };
  for (const tool of tools) {
    const name = tool && typeof tool === 'object' ? tool.name : undefined;
)ZVBRIDGE"
    R"ZVBRIDGE(    if (typeof name !== 'string' || name.trim() === '') return { exists: false, reason: 'malformed-tools' };
    if (isAskOrQuestionToolName(name)) return { exists: true, reason: 'exists' };
  }
  return { exists: false, reason: 'absent' };
}

export function askUserParameterSchema() {
  return {
    type: 'object',
    properties: {
      question: { type: 'string', description: 'Question to show the user' },
      options: {
        type: 'array',
        items: { type: 'string' },
        description: 'Optional choices. When present, the user picks one; otherwise they type a free-text answer.',
      },
      placeholder: { type: 'string', description: 'Optional placeholder for free-text input' },
    },
    required: ['question'],
  };
}

function askChoices(options) {
  if (options === undefined || options === null) return null;
  if (!Array.isArray(options)) throw new Error('ask_user options must be an array.');
  if (options.length > MAX_ASK_OPTIONS) throw new Error('ask_user has too many options.');
  return options.map((item) => {
    let choice;
    if (typeof item === 'string') {
      choice = item.trim();
    } else if (item && typeof item === 'object' && typeof item.label === 'string') {
      const label = item.label.trim();
      const description = typeof item.description === 'string' ? item.description.trim() : '';
      choice = label !== '' && description !== '' ? `${label} — ${description}` : label;
    } else {
      throw new Error('ask_user options must be strings.');
    }
    if (choice === '') throw new Error('ask_user options must be non-empty.');
    if (byteLength(choice) > MAX_ASK_OPTION_BYTES) throw new Error('ask_user option is too long.');
    return choice;
  });
}

export async function executeAskUser(params, signal, ctx) {
  const question = params && typeof params.question === 'string' ? params.question.trim() : '';
  if (question === '') throw new Error('ask_user requires a question.');
  if (byteLength(question) > MAX_ASK_QUESTION_BYTES) throw new Error('ask_user question is too long.');
  if (!askUserUIAvailable(ctx)) throw new Error('ask_user has no interactive dialog in this session. Ask in chat instead.');
  const choices = askChoices(params.options);
  const ui = ctx.ui || {};
  if (choices) {
    if (typeof ui.select !== 'function') throw new Error('ask_user select dialog is unavailable.');
    const choice = await ui.select(question, choices, { signal });
    if (choice === undefined || choice === null) throw new Error('User cancelled the question.');
    return { content: [{ type: 'text', text: String(choice) }], details: { kind: 'select', choice } };
  }
  if (typeof ui.input !== 'function') throw new Error('ask_user input dialog is unavailable.');
  const placeholder = typeof params.placeholder === 'string' ? params.placeholder : undefined;
  const answer = await ui.input(question, placeholder);
  if (answer === undefined || answer === null) throw new Error('User cancelled the question.');
  return { content: [{ type: 'text', text: String(answer) }], details: { kind: 'input', answer } };
}

export function registerAskUserIfAbsent(pi, options = {}) {
  const presence = inspectAskUserPresence(pi);
  if (presence.reason !== 'absent') return { registered: false, reason: presence.reason };
  if (!askUserUIAvailable(options.ctx)) return { registered: false, reason: 'no-ui' };
  if (typeof pi.registerTool !== 'function') return { registered: false, reason: 'no-registerTool' };
  Object.defineProperty(pi, ASK_REGISTER_GUARD, { value: true, configurable: true, enumerable: false });
  try {
    pi.registerTool({
      name: ASK_USER_TOOL_NAME,
      label: 'Ask User',
      description: 'Ask the user a question with optional choices, or collect a free-text answer.',
      promptSnippet: 'Ask the user a question (choices or free text) when an interactive UI is available.',
      parameters: askUserParameterSchema(),
      execute: (toolCallId, params, signal, onUpdate, ctx) => executeAskUser(params, signal, ctx),
    });
  } catch (err) {
    delete pi[ASK_REGISTER_GUARD];
    throw err;
  }
  return { registered: true, reason: 'registered' };
}

function notify(ctx, message, level) {
  try {
    if (ctx && ctx.ui && typeof ctx.ui.notify === 'function') ctx.ui.notify(message, level);
  } catch {}
}

// ---------------------------------------------------------------------------
// The bridge

function moduleDirectory() {
  return path.dirname(fileURLToPath(import.meta.url));
}

function boundedOption(options, name, label, max) {
  if (!hasOwn(options, name) || options[name] === undefined) return max;
  const v = options[name];
  if (!Number.isInteger(v) || v < 1 || v > max) throw new Error(`${label} is outside its approved bound`);
  return v;
}

const START_SOURCES = { startup: 'startup', resume: 'resume', reload: 'clear', new: 'startup', fork: 'startup' };

function joinContexts(contexts) {
  return contexts.join('\n\n');
}

export function createZolvaneHookBridge(pi, options = {}) {
  const opts = options && typeof options === 'object' ? options : {};
  const rootDir = typeof opts.rootDir === 'string' && opts.rootDir !== '' ? opts.rootDir : moduleDirectory();
  const config = hasOwn(opts, 'config') && opts.config !== undefined ? validateConfig(opts.config, false) : loadConfigFile(rootDir);
  const timeoutMs = boundedOption(opts, 'timeoutMs', 'hook timeout', MAX_CHILD_TIMEOUT_MS);
  const pipelineTimeoutMs = boundedOption(opts, 'pipelineTimeoutMs', 'pipeline timeout', MAX_PIPELINE_TIMEOUT_MS);
  const maxOutputBytes = boundedOption(opts, 'maxOutputBytes', 'hook output limit', MAX_CHILD_OUTPUT_BYTES);
  const fixedNode = typeof opts.nodePath === 'string' && opts.nodePath !== '' ? opts.nodePath : '';
  const rules = createRuleState(rootDir);

  let cachedNode = null;
  const nodePath = () => {
    if (fixedNode) return fixedNode;
    if (cachedNode === null) cachedNode = resolveNodeExecutable();
    return cachedNode;
  };
  let nodeMissingReported = false;
  const reportNodeMissing = (ctx) => {
    if (nodeMissingReported) return;
    nodeMissingReported = true;
    try {
      if (ctx && ctx.hasUI && ctx.ui && typeof ctx.ui.notify === 'function') ctx.ui.notify(NODE_MISSING_MESSAGE, 'error');
      else console.error('[zolvane] ' + NODE_MISSING_MESSAGE);
    } catch {}
  };

  const groupsOf = (event) => (hasOwn(config.hooks, event) ? config.hooks[event] : []);
  const hasGroups = (event) => groupsOf(event).length > 0;

  // Runs an event's matching handlers one after another.
  async function runPipeline(event, toolName, payload, ctx, extraSignals) {
    const outcome = { block: false, reason: '', contexts: [], updatedInput: undefined };
    const groups = groupsOf(event).filter((g) => g.matcher.includes('*') || (toolName && g.matcher.includes(toolName)));
    const handlers = [];
    for (const g of groups) for (const h of g.handlers) handlers.push(h);
    if (handlers.length === 0) return outcome;
    const anyClosed = handlers.some((h) => h.failureMode === 'closed');
    let payloadText;
    try {
      payloadText = encodePayload(payload);
    } catch (err) {
      if (anyClosed) {
        outcome.block = true;
        outcome.reason = `hook payload failed closed: ${err.message}`;
      }
      return outcome;
    }
    const budget = { deadline: Date.now() + pipelineTimeoutMs, outputBytes: 0 };
    const session = typeof payload.session_id === 'string' ? payload.session_id : '';
    const run = {
      rootDir,
      cwd: currentDirectory(ctx),
      sessionId: session,
      timeoutMs,
      maxOutputBytes,
      nodePath,
      signals: [ctx && ctx.signal, ...(extraSignals || [])].filter(Boolean),
    };
    let contextBytes = 0;
    let updated;
    for (const handler of handlers) {
      const closed = handler.failureMode === 'closed';
      if (updated !== undefined) {
        try {
          payload.tool_input = updated;
          payloadText = encodePayload(payload);
        } catch (err) {
          if (closed) {
            return { ...outcome, block: true, reason: `${handler.id} failed closed: ${err.message}`, updatedInput: updated };
          }
          continue;
        }
      }
      let result;
      try {
        result = await runHook(handler, payloadText, run, budget);
      } catch (err) {
        if (err && err.code === NODE_MISSING_CODE) {
          reportNodeMissing(ctx);
          if (anyClosed) {
            return { ...outcome, block: true, reason: `Zolvane security hooks could not run: ${err.message}`, updatedInput: updated };
          }
          return { ...outcome, updatedInput: updated };
        }
        if (closed) {
          const message = err && err.message ? err.message : String(err);
          return { ...outcome, block: true, reason: `${handler.id} failed closed: ${message}`, updatedInput: updated };
        }
        continue;
      }
      const answer = interpretResult(result);
      if (answer.context !== '') {
        const size = byteLength(answer.context);
        const over =
          size > MAX_HANDLER_CONTEXT_BYTES ||
          contextBytes + size > MAX_PIPELINE_CONTEXT_BYTES ||
          outcome.contexts.length + 1 > MAX_PIPELINE_CONTEXTS;
        if (over) {
          if (closed) {
            return { ...outcome, block: true, reason: `${handler.id} failed closed: hook context exceeded limit`, updatedInput: updated };
          }
        } else {
          outcome.contexts.push(answer.context);
          contextBytes += size;
        }
      }
      if (answer.updatedInput !== null && typeof answer.updatedInput === 'object' && !Array.isArray(answer.updatedInput)) {
        updated = answer.updatedInput;
      }
      if (answer.block) return { ...outcome, block: true, reason: answer.reason, updatedInput: updated };
      if (closed && result.code !== 0) {
        return { ...outcome, block: true, reason: `${handler.id} failed closed with exit ${result.code}`, updatedInput: updated };
      }
    }
    return { ...outcome, updatedInput: updated };
  }

  // Remembered contexts, for the next turn's hidden message.
  let promptContexts = [];
  let lifecycleContexts = [];
  const rememberPrompt = (session, prompt, contexts) => {
    if (session === '' || contexts.length === 0 || byteLength(prompt) > MAX_PROMPT_BYTES) return;
    const text = joinContexts(contexts);
    const size = byteLength(text);
    if (size > MAX_PENDING_CONTEXT_BYTES) return;
    const now = Date.now();
    promptContexts = promptContexts.filter((e) => now - e.time < PROMPT_CONTEXT_TTL_MS);
    const total = () => promptContexts.reduce((n, e) => n + e.size, 0);
    while (promptContexts.length && (promptContexts.length >= MAX_PENDING_PROMPTS || total() + size > MAX_PENDING_CONTEXT_BYTES)) {
      promptContexts.shift();
    }
    promptContexts.push({ session, prompt, text, size, time: now });
  };
  const rememberLifecycle = (session, contexts) => {
    if (session === '' || contexts.length === 0) return;
    const text = joinContexts(contexts);
    const size = byteLength(text);
    if (size > MAX_PENDING_CONTEXT_BYTES) return;
    const total = () => lifecycleContexts.reduce((n, e) => n + e.size, 0);
    while (lifecycleContexts.length && (lifecycleContexts.length >= MAX_PENDING_PROMPTS || total() + size > MAX_PENDING_CONTEXT_BYTES)) {
      lifecycleContexts.shift();
    }
    lifecycleContexts.push({ session, text, size });
  };

  const steer = (customType, content) => {
    try {
      pi.sendMessage({ customType, content, display: false }, { deliverAs: 'steer' });
    } catch {}
  };

  const basePayload = (event, session, ctx) => ({
    hook_event_name: event,
    session_id: session,
    cwd: currentDirectory(ctx),
  });

  const on = (name, handler) => pi.on(name, handler);

  const preGroups = hasGroups('PreToolUse');
  if (preGroups || rules.loaded) {
    on('tool_call', async (event, ctx) => {
      const toolName = event && typeof event.toolName === 'string' ? event.toolName : '';
)ZVBRIDGE"
    R"ZVBRIDGE(      if (!hasOwn(TOOL_NAMES, toolName)) return undefined;
      const session = validSessionId(ctx);
      if (!session.ok) return preGroups ? { block: true, reason: INVALID_SESSION_REASON } : undefined;
      if (event.input === null || typeof event.input !== 'object') event.input = {};
      if (preGroups) {
        const payload = {
          ...basePayload('PreToolUse', session.id, ctx),
          tool_name: TOOL_NAMES[toolName],
          tool_input: event.input,
          tool_use_id: event.toolCallId,
        };
        const outcome = await runPipeline('PreToolUse', toolName, payload, ctx);
        if (outcome.updatedInput) Object.assign(event.input, outcome.updatedInput);
        for (const c of outcome.contexts) steer('zolvane-hook', c);
        if (outcome.block) return { block: true, reason: outcome.reason };
      }
      if (rules.loaded) {
        const r = rules.atToolCall(session.id, toolName, event.input, currentDirectory(ctx));
        if (r.steer) steer('zolvane-rules', r.steer);
        if (r.reason) return { block: true, reason: r.reason };
      }
      return undefined;
    });
  }

  if (hasGroups('PostToolUse')) {
    on('tool_result', async (event, ctx) => {
      const toolName = event && typeof event.toolName === 'string' ? event.toolName : '';
      if (!hasOwn(TOOL_NAMES, toolName)) return undefined;
      const session = validSessionId(ctx);
      if (!session.ok) return undefined;
      const content = Array.isArray(event.content) ? event.content : [];
      const payload = {
        ...basePayload('PostToolUse', session.id, ctx),
        tool_name: TOOL_NAMES[toolName],
        tool_input: event.input && typeof event.input === 'object' ? event.input : {},
        tool_use_id: event.toolCallId,
        tool_response: { content, details: event.details, is_error: Boolean(event.isError) },
      };
      const outcome = await runPipeline('PostToolUse', toolName, payload, ctx);
      if (outcome.contexts.length === 0) return undefined;
      return { content: [...content, ...outcome.contexts.map((text) => ({ type: 'text', text }))] };
    });
  }

  on('session_start', async (event, ctx) => {
    if (ctx && ctx.mode === 'tui' && ctx.ui) {
      watchFooterRegistration(ctx.ui);
      setTimeout(() => {
        try {
          installZolvaneStatuslineFooter(ctx, { ...opts, rootDir, timeoutMs });
        } catch {}
      }, 0);
    }
    try {
      const r = registerAskUserIfAbsent(pi, { ctx });
      if (!r.registered && r.reason !== 'exists' && r.reason !== 'no-ui') notify(ctx, `ask_user not registered: ${r.reason}`, 'warning');
    } catch {
      notify(ctx, 'ask_user registration failed', 'warning');
    }
    if (!hasGroups('SessionStart')) return undefined;
    const session = validSessionId(ctx);
    if (!session.ok) return undefined;
    const reason = event && typeof event.reason === 'string' ? event.reason : '';
    const payload = {
      ...basePayload('SessionStart', session.id, ctx),
      source: hasOwn(START_SOURCES, reason) ? START_SOURCES[reason] : 'unknown',
    };
    const outcome = await runPipeline('SessionStart', '', payload, ctx);
    rememberLifecycle(session.id, outcome.contexts);
    return undefined;
  });

  if (hasGroups('Stop')) {
    on('agent_settled', async (event, ctx) => {
      const session = validSessionId(ctx);
      if (!session.ok) return undefined;
      const outcome = await runPipeline('Stop', '', basePayload('Stop', session.id, ctx), ctx);
      rememberLifecycle(session.id, outcome.contexts);
      return undefined;
    });
  }

  if (hasGroups('UserPromptSubmit')) {
    on('input', async (event, ctx) => {
      const session = validSessionId(ctx);
      if (!session.ok) return { action: 'continue' };
      const prompt = event && typeof event.text === 'string' ? event.text : '';
      const payload = { ...basePayload('UserPromptSubmit', session.id, ctx), prompt };
      const outcome = await runPipeline('UserPromptSubmit', '', payload, ctx);
      if (outcome.block) {
        if (ctx && ctx.hasUI) notify(ctx, outcome.reason, 'warning');
        return { action: 'handled' };
      }
      rememberPrompt(session.id, prompt, outcome.contexts);
      return { action: 'continue' };
    });
  }

  if (hasGroups('PreCompact') || rules.loaded) {
    on('session_before_compact', async (event, ctx) => {
      const session = validSessionId(ctx);
      if (!session.ok) return undefined;
      if (hasGroups('PreCompact')) {
        const reason = event && typeof event.reason === 'string' ? event.reason : '';
        const payload = {
          ...basePayload('PreCompact', session.id, ctx),
          runtime: 'pi',
          trigger: reason,
          compact_reason: reason,
          will_retry: Boolean(event && event.willRetry),
        };
        await runPipeline('PreCompact', '', payload, ctx, [event && event.signal]);
      }
      rules.reset(session.id);
      return undefined;
    });
  }
  if (rules.loaded) {
    on('session_compact', async (event, ctx) => {
      const session = validSessionId(ctx);
      if (session.ok) rules.reset(session.id);
      return undefined;
    });
  }

  if (hasGroups('UserPromptSubmit') || hasGroups('SessionStart') || hasGroups('Stop') || rules.loaded) {
    on('before_agent_start', async (event, ctx) => {
      const session = validSessionId(ctx);
      if (!session.ok) return undefined;
      const parts = [];
      const mine = lifecycleContexts.filter((e) => e.session === session.id);
      lifecycleContexts = lifecycleContexts.filter((e) => e.session !== session.id);
      for (const e of mine) parts.push(e.text);
      const now = Date.now();
      promptContexts = promptContexts.filter((e) => now - e.time < PROMPT_CONTEXT_TTL_MS);
      const at = promptContexts.findIndex((e) => e.session === session.id);
      if (at >= 0) {
        parts.push(promptContexts[at].text);
        promptContexts.splice(at, 1);
      }
      const hookParts = parts.filter((p) => p !== '').length;
      const ruleText = rules.turnInjection(session.id);
      if (ruleText !== '') parts.push(ruleText);
      const content = parts.filter((p) => p !== '').join('\n\n');
      if (content === '') return undefined;
      return { message: { customType: hookParts === 0 ? 'zolvane-rules' : 'zolvane-hook', content, display: false } };
    });
    on('session_shutdown', async (event, ctx) => {
      const session = validSessionId(ctx);
      if (!session.ok) return undefined;
      promptContexts = promptContexts.filter((e) => e.session !== session.id);
      lifecycleContexts = lifecycleContexts.filter((e) => e.session !== session.id);
      rules.reset(session.id);
      return undefined;
    });
  }

  return { config, rules: rules.rules, ruleFailures: rules.failures };
}

// Pi's entry point. A configuration that cannot be trusted leaves a gate
// that blocks every tool the security hooks guard, never no gate at all.
export default function zolvaneHookExtension(pi) {
  try {
    createZolvaneHookBridge(pi);
  } catch {
    pi.on('tool_call', async (event) => {
      const toolName = event && typeof event.toolName === 'string' ? event.toolName : '';
      if (!hasOwn(TOOL_NAMES, toolName)) return undefined;
      return { block: true, reason: FALLBACK_REASON };
    });
  }
}
)ZVBRIDGE";

}  // namespace

std::string_view HookBridgeModule() { return kBridgeModule; }

}  // namespace zv::pi
