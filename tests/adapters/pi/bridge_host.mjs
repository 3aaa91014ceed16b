// A stand-in for Pi's side of the extension interface, enough to drive the
// hook bridge module under plain Node: event subscription, hidden messages,
// tool listing and registration, the session manager and the user
// interface of a call's context. Each test builds an extension folder from
// the module bytes Zolvane emits (ZV_BRIDGE_ASSETS names the folder that
// holds them) and loads that copy.
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { pathToFileURL } from 'node:url';

const assets = process.env.ZV_BRIDGE_ASSETS;
if (!assets) throw new Error('ZV_BRIDGE_ASSETS is not set');

export const HOOK = '${CLAUDE_PLUGIN_ROOT}/hooks/';

export function handler(id, failureMode) {
  return { id, command: 'node', args: [HOOK + id], failureMode };
}

// The two security gates on every tool they must guard.
export function gateGroups() {
  return [
    { matcher: ['*'], handlers: [handler('sensitive-file-gate.cjs', 'closed')] },
    { matcher: ['bash', 'read'], handlers: [handler('bulk-dir-gate.cjs', 'closed')] },
  ];
}

export function config(hooks) {
  return { version: 1, hooks };
}

const ok = 'process.exit(0);\n';

let counter = 0;
const made = [];
process.on('exit', () => {
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});
export function tempDir(label = 'bridge') {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), `zv-${label}-`));
  made.push(dir);
  return dir;
}

// An extension folder <project>/.pi/extensions/zolvane-hooks-<kit> with the
// module, the sentinel, hooks.json and the hook scripts (id -> source).
// hooksJson may be an object or raw text; null writes no hooks.json.
export function makeExtension({ hooksJson = config({ PreToolUse: gateGroups() }), scripts = {}, kit = 'demo', files = {} } = {}) {
  const project = tempDir('proj');
  const root = path.join(project, '.pi', 'extensions', `zolvane-hooks-${kit}`);
  fs.mkdirSync(path.join(root, 'hooks'), { recursive: true });
  fs.copyFileSync(path.join(assets, 'index.ts'), path.join(root, `index-${++counter}.mjs`));
  fs.copyFileSync(path.join(assets, 'security-sentinel.cjs'), path.join(root, 'security-sentinel.cjs'));
  if (hooksJson !== null) {
    const text = typeof hooksJson === 'string' ? hooksJson : JSON.stringify(hooksJson, null, 2) + '\n';
    fs.writeFileSync(path.join(root, 'hooks.json'), text);
  }
  const all = { 'sensitive-file-gate.cjs': ok, 'bulk-dir-gate.cjs': ok, ...scripts };
  for (const [id, source] of Object.entries(all)) fs.writeFileSync(path.join(root, 'hooks', id), source);
  for (const [rel, data] of Object.entries(files)) {
    const p = path.join(project, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, data);
  }
  const modulePath = path.join(root, `index-${counter}.mjs`);
  return { project, root, load: () => import(pathToFileURL(modulePath).href) };
}

// Pi's extension interface as the bridge uses it.
export function createFakePi({ tools = [] } = {}) {
  const handlers = new Map();
  const messages = [];
  const registered = [];
  const pi = {
    on(name, fn) {
      if (!handlers.has(name)) handlers.set(name, []);
      handlers.get(name).push(fn);
    },
    sendMessage(message, options) {
      messages.push({ message, options });
    },
    getAllTools() {
      return [...tools, ...registered].map((t) => ({ name: t.name }));
    },
    registerTool(def) {
      registered.push(def);
    },
  };
  return {
    pi,
    messages,
    registered,
    subscribed: () => [...handlers.keys()].sort(),
    // Delivers an event to every subscriber; the last answer wins.
    async emit(name, event, ctx) {
      let answer;
      for (const fn of handlers.get(name) || []) {
        const r = await fn(event, ctx);
        if (r !== undefined) answer = r;
      }
      return answer;
    },
  };
}

export function makeUI() {
  const ui = {
    notifications: [],
    footers: [],
    notify(message, level) {
      ui.notifications.push({ message, level });
    },
    setFooter(footer) {
      ui.footers.push(footer);
    },
    selectAnswer: undefined,
    inputAnswer: undefined,
    dialogs: [],
    async select(title, choices, opts) {
      ui.dialogs.push({ kind: 'select', title, choices, opts });
      return ui.selectAnswer;
    },
    async input(title, placeholder) {
      ui.dialogs.push({ kind: 'input', title, placeholder });
      return ui.inputAnswer;
    },
  };
  return ui;
}

export function makeContext({ cwd, sessionId = 'session-1', mode = 'print', ui = null, signal } = {}) {
  return {
    cwd,
    mode,
    hasUI: ui !== null,
    ui: ui === null ? undefined : ui,
    signal,
    sessionManager: { getSessionId: () => sessionId },
  };
}

export function toolCall(toolName, input = {}) {
  return { type: 'tool_call', toolName, toolCallId: 'call-1', input };
}

// Waits until the process is gone (ESRCH), or gives up after a while.
export async function gone(pid, waitMs = 3000) {
  const until = Date.now() + waitMs;
  for (;;) {
    try {
      process.kill(pid, 0);
      // A killed process nobody has reaped yet is gone all the same.
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      if (/^\d+ \(.*\) Z/s.test(stat)) return true;
    } catch (err) {
      if (err.code === 'ESRCH' || err.code === 'ENOENT') return true;
    }
    if (Date.now() > until) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
}
