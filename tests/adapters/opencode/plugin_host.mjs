// A stand-in for OpenCode's side of the plugin interface, enough to drive
// the hook bridge plugin under plain Node, in the shape the pinned OpenCode
// calls it: server(input) with the SDK client and the folder, the hooks it
// returns called with (input, output), and bus events through the "event"
// hook. Each test builds a plugins folder from the script bytes zv emits
// (ZV_PLUGIN_ASSETS names the folder that holds index.js) and a hooks.json
// of its own, then loads that copy.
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

// A project with .opencode/plugins/zolvane-<kit>.js (the plugin script)
// and .opencode/plugins/zolvane-<kit>/ holding hooks.json (an object of
// events, or raw text) and the files given (relative path -> text).
// in: the project's folder name below a fresh temporary folder (a name
// with a blank, say); a fresh temporary folder of its own without it.
export function makePlugin({ hooks = {}, raw, kit = 'demo', files = {}, in: name } = {}) {
  const project = name === undefined ? tempDir('proj') : path.join(tempDir('proj'), name);
  const plugins = path.join(project, '.opencode', 'plugins');
  const dir = path.join(plugins, `zolvane-${kit}`);
  const entry = path.join(plugins, `zolvane-${kit}.js`);
  fs.mkdirSync(path.join(dir, 'hooks'), { recursive: true });
  fs.copyFileSync(path.join(assets, 'index.js'), entry);
  // Node needs to be told the folder holds ES modules; OpenCode does not.
  fs.writeFileSync(path.join(plugins, 'package.json'), '{"type":"module"}\n');
  fs.writeFileSync(path.join(dir, 'hooks.json'), raw !== undefined ? raw : JSON.stringify({ hooks }, null, 2));
  for (const [rel, data] of Object.entries(files)) {
    const p = path.join(dir, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, data, { mode: 0o750 });
  }
  return { project, dir, load: () => import(pathToFileURL(entry).href) };
}

// OpenCode's plugin input and the hooks the plugin returned. sessions maps
// a session id to what client.session.get answers ({parentID, agent}); an
// id missing there answers an error, as OpenCode's client does. Prompts
// sent to sessions are kept in order as {sessionID, text}; each one
// resolves the promise nextPrompt handed out before it.
export function createHost({ directory, sessions = {}, promptFails = false } = {}) {
  const prompts = [];
  const waiters = [];
  let hooks = {};
  const client = {
    session: {
      async get({ path: { id } }) {
        if (!Object.prototype.hasOwnProperty.call(sessions, id)) return { error: { name: 'NotFoundError' } };
        return { data: { id, ...sessions[id] } };
      },
      async prompt({ path: { id }, body }) {
        const req = { sessionID: id, text: body.parts.map((p) => p.text).join('') };
        prompts.push(req);
        const w = waiters.shift();
        if (w) w(req);
        if (promptFails) throw new Error('prompt refused');
        return { data: {} };
      },
    },
  };
  const input = { client, project: { id: 'p' }, directory, worktree: directory, serverUrl: new URL('http://localhost:4096'), $: null };
  return {
    input,
    prompts,
    attach: (h) => (hooks = h),
    hooks: () => hooks,
    nextPrompt: () => new Promise((resolve) => waiters.push(resolve)),
    async emit(type, properties) {
      await hooks.event({ event: { type, properties } });
    },
    async before(toolId, args, sessionID = 's1') {
      return hooks['tool.execute.before']({ tool: toolId, sessionID, callID: 'c1' }, { args });
    },
    async after(toolId, args, output, sessionID = 's1') {
      return hooks['tool.execute.after']({ tool: toolId, sessionID, callID: 'c1', args }, output);
    },
    async prompt(sessionID, text, agent) {
      const output = { message: { sessionID, role: 'user' }, parts: [{ type: 'text', text }] };
      await hooks['chat.message']({ sessionID, agent }, output);
      return output.parts[0].text;
    },
  };
}

// Loads the plugin and calls its server() with stderr collected; returns
// the hooks and the warnings written meanwhile (the array keeps filling
// until restore).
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
  const hooks = await mod.default.server(host.input);
  host.attach(hooks);
  return { mod, hooks, warnings, restore: () => (process.stderr.write = write) };
}

// Waits until check() holds, giving the plugin's queued work turns to run;
// false when it never does.
export async function until(check) {
  for (let i = 0; i < 6000; i++) {
    if (check()) return true;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  return false;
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
