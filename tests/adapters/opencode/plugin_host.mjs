// A stand-in for OpenCode 2's side of the plugin interface, enough to drive
// the hook bridge plugin under plain Node: tool and session hooks, session
// lookups and prompts, and an event stream. Each test builds a plugin
// folder from the script bytes zv emits (ZV_PLUGIN_ASSETS names the folder
// that holds index.js) and a hooks.json of its own, then loads that copy.
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { pathToFileURL } from 'node:url';

const assets = process.env.ZV_PLUGIN_ASSETS;
if (!assets) throw new Error('ZV_PLUGIN_ASSETS is not set');

const made = [];
process.on('exit', () => {
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});

export function tempDir(label = 'plugin') {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), `zv-${label}-`));
  made.push(dir);
  return dir;
}

export function command(cmd, extra = {}) {
  return { type: 'command', command: cmd, ...extra };
}

// A project with .opencode/plugins/zolvane-<kit>/ holding the plugin
// script, hooks.json (an object of events, or raw text) and the files
// given (relative path -> text).
export function makePlugin({ hooks = {}, raw, kit = 'demo', files = {} } = {}) {
  const project = tempDir('proj');
  const dir = path.join(project, '.opencode', 'plugins', `zolvane-${kit}`);
  fs.mkdirSync(path.join(dir, 'hooks'), { recursive: true });
  fs.copyFileSync(path.join(assets, 'index.js'), path.join(dir, 'index.js'));
  // Node needs to be told the folder holds ES modules; OpenCode does not.
  fs.writeFileSync(path.join(dir, 'package.json'), '{"type":"module"}\n');
  fs.writeFileSync(path.join(dir, 'hooks.json'), raw !== undefined ? raw : JSON.stringify({ hooks }, null, 2));
  for (const [rel, data] of Object.entries(files)) {
    const p = path.join(dir, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, data, { mode: 0o750 });
  }
  return { project, dir, load: () => import(pathToFileURL(path.join(dir, 'index.js')).href) };
}

// An event stream that the test feeds and the plugin reads until its
// signal aborts.
function stream() {
  const pending = [];
  let wake = null;
  let closed = false;
  return {
    push(ev) {
      pending.push(ev);
      if (wake) wake();
    },
    close() {
      closed = true;
      if (wake) wake();
    },
    async *iterate(signal) {
      for (;;) {
        while (pending.length > 0) yield pending.shift();
        if (closed || (signal && signal.aborted)) return;
        await new Promise((resolve) => {
          wake = resolve;
          if (signal) signal.addEventListener('abort', resolve, { once: true });
        });
        wake = null;
      }
    },
  };
}

// OpenCode's plugin context. sessions maps a session id to what
// session.get returns ({parentID, agent}); an id missing there fails the
// lookup. Prompts sent to sessions are kept in order; each one resolves
// the promise nextPrompt handed out before it.
export function createHost({ directory, sessions = {}, promptFails = false } = {}) {
  const tool = new Map();
  const session = new Map();
  const prompts = [];
  const waiters = [];
  const events = stream();
  let subscribed = null;
  const ctx = {
    location: { directory },
    tool: {
      hook(name, fn) {
        tool.set(name, fn);
      },
    },
    session: {
      hook(name, fn) {
        session.set(name, fn);
      },
      async get(id) {
        if (!Object.prototype.hasOwnProperty.call(sessions, id)) throw new Error('no session ' + id);
        return { id, ...sessions[id] };
      },
      async prompt(req) {
        prompts.push(req);
        const w = waiters.shift();
        if (w) w(req);
        if (promptFails) throw new Error('prompt refused');
      },
    },
    event: {
      subscribe(types, signal) {
        subscribed = types;
        return events.iterate(signal);
      },
    },
  };
  return {
    ctx,
    tool,
    session,
    prompts,
    subscribed: () => subscribed,
    emit: (type, data) => events.push({ type, data }),
    nextPrompt: () => new Promise((resolve) => waiters.push(resolve)),
    async before(toolId, input, sessionID = 's1') {
      return tool.get('execute.before')({ tool: toolId, input, sessionID });
    },
    async prompt(sessionID, text) {
      const evt = { sessionID, prompt: { text } };
      await session.get('prompt')(evt);
      return evt.prompt.text;
    },
  };
}

// Runs setup with stderr collected; returns the unload operation and the
// warnings written meanwhile (the array keeps filling until restore).
export async function setup(plugin, host) {
  const warnings = [];
  const write = process.stderr.write.bind(process.stderr);
  process.stderr.write = (chunk, ...rest) => {
    const text = String(chunk);
    if (text.startsWith('[zolvane] ')) {
      warnings.push(text.trimEnd());
      return true;
    }
    return write(chunk, ...rest);
  };
  const mod = await plugin.load();
  const unload = mod.default.setup(host.ctx);
  return { mod, unload, warnings, restore: () => (process.stderr.write = write) };
}

// True once no process with the pid runs any more (gone, or a zombie
// waiting for its parent), checked until it holds.
export async function gone(pid) {
  for (let i = 0; i < 100000; i++) {
    let state;
    try {
      state = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0];
    } catch {
      return true;
    }
    if (state === 'Z' || state === 'X') return true;
    await new Promise((resolve) => setImmediate(resolve));
  }
  return false;
}
