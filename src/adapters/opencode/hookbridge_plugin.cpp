// The plugin script of the OpenCode hook bridge. Its text is fixed and the
// same for every kit: the kit's own hooks come from hooks.json beside it,
// and the plugin's id from the folder it lies in. It is plain JavaScript in
// an ES module so that OpenCode's loader and Node run it unchanged.
#include "adapters/opencode/hookbridge.h"

namespace zv::opencode {
namespace {

constexpr std::string_view kPluginScript =
    R"ZVPLUGIN(// Zolvane hook bridge for OpenCode 2.x.
// Generated and owned by Zolvane: edits are overwritten on the next install and removed on uninstall.
//
// OpenCode runs plugins, not hook manifests. This plugin reads the kit's
// hook manifest (hooks.json beside this file, Claude Code's form) once at
// setup and runs its command handlers on these OpenCode hooks and events:
//   PreToolUse        tool hook "execute.before" (a denial fails the tool call)
//   PostToolUse       tool hook "execute.after", completed calls only
//   SessionStart      the first prompt of a top-level session
//   UserPromptSubmit  every prompt of a top-level session but a continuation
//                     (a denial rejects the prompt)
//   SubagentStart     the first prompt of a child session
//   Stop              "session.execution.succeeded" of a top-level session
//   SubagentStop      "session.execution.succeeded" of a child session
//                     (a denial prompts the session to continue, once in a row)
//   PreCompact        session hook "compaction", before the summary
//   SessionEnd        "session.deleted", and unload for sessions still open
//
// Hooks fail open: a handler that cannot start, fails, times out, crashes or
// prints malformed output never blocks. Only exit code 2, a "block"
// decision or a "deny" permission decision blocks.
import * as fs from 'node:fs';
import * as path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const ROOT_TOKEN = '${CLAUDE_PLUGIN_ROOT}';
const DEFAULT_TIMEOUT_MS = 30000;
const MAX_TIMEOUT_MS = 120000;
const MAX_OUTPUT_BYTES = 65536;
const MAX_CONTEXT_BYTES = 32768;
const MAX_SESSIONS = 256;

const TOOL_NAMES = {
  shell: 'Bash',
  read: 'Read',
  edit: 'Edit',
  write: 'Write',
  glob: 'Glob',
  grep: 'Grep',
  webfetch: 'WebFetch',
  websearch: 'WebSearch',
  subagent: 'Task',
  skill: 'Skill',
  question: 'AskUserQuestion',
  todo: 'TodoWrite',
  todowrite: 'TodoWrite',
};

const PLUGIN_DIR = path.dirname(fileURLToPath(import.meta.url));
const PLUGIN_NAME = path.basename(PLUGIN_DIR);

function warn(message) {
  try {
    process.stderr.write('[zolvane] opencode hook bridge: ' + message + '\n');
  } catch {
    // A closed standard error loses the warning, never the hook.
  }
}

function messageOf(err) {
  return err && typeof err.message === 'string' ? err.message : String(err);
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function readManifest() {
  try {
    const doc = JSON.parse(fs.readFileSync(path.join(PLUGIN_DIR, 'hooks.json'), 'utf8'));
    return isObject(doc) && isObject(doc.hooks) ? doc.hooks : {};
  } catch (err) {
    warn('hooks.json unreadable, hooks disabled: ' + messageOf(err));
    return {};
  }
}

function toolName(id) {
  return Object.prototype.hasOwnProperty.call(TOOL_NAMES, id) ? TOOL_NAMES[id] : id;
}

// A missing, empty or "*" matcher matches every tool; otherwise the
// matcher is a regular expression over the whole name, or, when it is not
// a valid one, the name itself.
function matches(matcher, name) {
  if (matcher === undefined || matcher === null || matcher === '' || matcher === '*') return true;
  if (typeof matcher !== 'string') return false;
  let re;
  try {
    re = new RegExp('^(?:' + matcher + ')$');
  } catch {
    return matcher === name;
  }
  return re.test(name);
}

function isCommandHandler(h) {
  return isObject(h) && h.type === 'command' && typeof h.command === 'string';
}

function groupsOf(manifest, event) {
  const groups = manifest[event];
  if (!Array.isArray(groups)) return [];
  return groups.filter((g) => isObject(g) && Array.isArray(g.hooks));
}

function hasHandlers(manifest, event) {
  return groupsOf(manifest, event).some((g) => g.hooks.some(isCommandHandler));
}

function selectHandlers(manifest, event, tool) {
  const out = [];
  for (const g of groupsOf(manifest, event)) {
    if (tool !== undefined && !matches(g.matcher, tool)) continue;
    for (const h of g.hooks) if (isCommandHandler(h)) out.push(h);
  }
  return out;
}

function timeoutOf(h) {
  const t = h.timeout;
  if (typeof t === 'number' && Number.isFinite(t) && t > 0) return Math.min(t * 1000, MAX_TIMEOUT_MS);
  return DEFAULT_TIMEOUT_MS;
}

function withRoot(text) {
  return text.split(ROOT_TOKEN).join(PLUGIN_DIR);
}

// Ends a handler's process and everything it started: the handler leads
// its own process group, so a shell's children go with it.
function killTree(child) {
  if (process.platform !== 'win32' && child.pid) {
    try {
      process.kill(-child.pid, 'SIGKILL');
      return;
    } catch {
      // The group is gone already, or was never made: kill the process.
    }
  }
  try {
    child.kill('SIGKILL');
  } catch {
    // Already gone.
  }
}

function runHandler(h, payload, cwd) {
  const limit = timeoutOf(h);
  const command = withRoot(h.command);
  const args = Array.isArray(h.args) ? h.args.map((a) => (typeof a === 'string' ? withRoot(a) : String(a))) : [];
  const env = {
    ...process.env,
    CLAUDE_PLUGIN_ROOT: PLUGIN_DIR,
    CLAUDE_PROJECT_DIR: cwd,
    ZOLVANE_RUNTIME: 'opencode',
  };
  return new Promise((resolve) => {
    let child;
    try {
      const opts = { cwd, env, stdio: ['pipe', 'pipe', 'pipe'], windowsHide: true, detached: process.platform !== 'win32' };
      child = args.length === 0 ? spawn(command, { ...opts, shell: true }) : spawn(command, args, opts);
    } catch (err) {
      warn(command + ': failed to start: ' + messageOf(err));
      resolve({ code: null, stdout: '', stderr: '' });
      return;
    }
    let stdout = '';
    let stderr = '';
    let done = false;
    let timedOut = false;
    const finish = (result) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      resolve(result);
    };
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      if (stdout.length < MAX_OUTPUT_BYTES) stdout += chunk;
    });
    child.stderr.on('data', (chunk) => {
      if (stderr.length < MAX_OUTPUT_BYTES) stderr += chunk;
    });
    const timer = setTimeout(() => {
      timedOut = true;
      warn([command, ...args].join(' ') + ': timed out after ' + limit + ' ms');
      killTree(child);
    }, limit);
    child.on('error', (err) => {
      if (timedOut) return;
      warn(command + ': failed: ' + messageOf(err));
      killTree(child);
      finish({ code: null, stdout: '', stderr: '' });
    });
    // A timed-out handler ends when its process does, whatever still holds
    // its pipes; the others when their output is complete.
    child.on('exit', () => {
      if (!timedOut) return;
      child.stdout.destroy();
      child.stderr.destroy();
      finish({ code: null, stdout, stderr });
    });
    child.on('close', (code) => finish({ code: timedOut ? null : code, stdout, stderr }));
    child.stdin.on('error', () => {});
    try {
      child.stdin.end(JSON.stringify(payload));
    } catch {
      // The handler does not read its input.
    }
  });
}

function interpret(result) {
  const out = result.stdout.trim();
  let parsed = null;
  if (out.startsWith('{')) {
    try {
      parsed = JSON.parse(out);
    } catch {
      parsed = null;
    }
    if (!isObject(parsed)) parsed = null;
  }
  const specific = parsed && isObject(parsed.hookSpecificOutput) ? parsed.hookSpecificOutput : {};
  const denied =
    result.code === 2 || (parsed !== null && parsed.decision === 'block') || specific.permissionDecision === 'deny';
  const firstText = (...values) => values.find((v) => typeof v === 'string' && v !== '');
  const reason =
    firstText(specific.permissionDecisionReason, parsed ? parsed.reason : undefined, result.stderr.trim(), out) ||
    'blocked by an Zolvane hook';
  let context;
  if (parsed !== null) context = typeof specific.additionalContext === 'string' ? specific.additionalContext : undefined;
  else context = result.code === 0 ? out : undefined;
  return { denied, reason, context };
}

function boundContext(contexts) {
  return contexts.join('\n\n').slice(0, MAX_CONTEXT_BYTES);
}

const plugin = {
  id: 'zolvane-hooks-' + PLUGIN_NAME.replace(/^zolvane-/, ''),
  setup(ctx) {
    const manifest = readManifest();
    const cwd = (ctx && ctx.location && ctx.location.directory) || process.cwd();
    const has = (event) => hasHandlers(manifest, event);

    async function runEvent(event, payload, tool) {
      const contexts = [];
      for (const h of selectHandlers(manifest, event, tool)) {
        const verdict = interpret(await runHandler(h, { ...payload, hook_event_name: event }, cwd));
        if (verdict.denied) return { denied: true, reason: verdict.reason, contexts };
        if (verdict.context) contexts.push(verdict.context);
      }
      return { denied: false, reason: '', contexts };
    }

    const base = (sessionID) => ({ session_id: sessionID || '', cwd, transcript_path: '' });

    const sessions = new Map();
    const started = new Set();
    const continuing = new Set();

    function remember(id, parentID, agent) {
      if (sessions.has(id)) return sessions.get(id);
      if (sessions.size >= MAX_SESSIONS) sessions.delete(sessions.keys().next().value);
      const s = { parentID: parentID || '', agent: agent || '', opened: false, stopActive: false };
      sessions.set(id, s);
      return s;
    }

    async function findSession(id) {
      if (sessions.has(id)) return sessions.get(id);
      try {
        const info = await ctx.session.get(id);
        return remember(id, info && info.parentID, info && info.agent);
      } catch {
        return remember(id, '', '');
      }
    }

    function toolInput(input) {
      const copy = isObject(input) ? { ...input } : {};
      if (copy.file_path === undefined) {
        if (typeof copy.filePath === 'string') copy.file_path = copy.filePath;
        else if (typeof copy.path === 'string') copy.file_path = copy.path;
      }
      if (copy.old_string === undefined && typeof copy.oldString === 'string') copy.old_string = copy.oldString;
      if (copy.new_string === undefined && typeof copy.newString === 'string') copy.new_string = copy.newString;
      return copy;
    }

    if (has('PreToolUse')) {
      ctx.tool.hook('execute.before', async (evt) => {
        const name = toolName(evt && evt.tool);
        const payload = { ...base(evt && evt.sessionID), tool_name: name, tool_input: toolInput(evt && evt.input) };
        const r = await runEvent('PreToolUse', payload, name);
        if (r.denied) throw new Error(r.reason);
      });
    }

    if (has('PostToolUse')) {
      ctx.tool.hook('execute.after', async (evt) => {
        if (!evt || evt.status !== 'completed') return;
        const name = toolName(evt.tool);
        const payload = {
          ...base(evt.sessionID),
          tool_name: name,
          tool_input: toolInput(evt.input),
          tool_response: evt.result === undefined ? null : evt.result,
        };
        await runEvent('PostToolUse', payload, name);
      });
    }

    if (has('SessionStart') || has('UserPromptSubmit') || has('SubagentStart') || has('SessionEnd')) {
      ctx.session.hook('prompt', async (evt) => {
        const id = evt && evt.sessionID;
        const s = await findSession(id);
        const first = !started.has(id);
        if (first) {
          if (started.size >= MAX_SESSIONS) started.clear();
          started.add(id);
        }
        if (continuing.has(id)) {
          continuing.delete(id);
          return;
        }
        const text = evt && evt.prompt && typeof evt.prompt.text === 'string' ? evt.prompt.text : '';
        const contexts = [];
        if (s.parentID) {
          if (first && has('SubagentStart')) {
            const r = await runEvent('SubagentStart', { ...base(id), agent_id: id, agent_type: s.agent || 'general' });
            contexts.push(...r.contexts);
          }
        } else {
          s.opened = true;
          if (first && has('SessionStart')) {
            const r = await runEvent('SessionStart', { ...base(id), source: 'startup' });
            contexts.push(...r.contexts);
          }
          if (has('UserPromptSubmit')) {
            const r = await runEvent('UserPromptSubmit', { ...base(id), prompt: text });
            if (r.denied) throw new Error(r.reason);
            contexts.push(...r.contexts);
          }
        }
        const context = boundContext(contexts);
        if (context && evt && isObject(evt.prompt))
          evt.prompt.text = text + '\n\n<zolvane-hook-context>\n' + context + '\n</zolvane-hook-context>';
      });
    }

    if (has('PreCompact')) {
      ctx.session.hook('compaction', async (evt) => {
        await runEvent('PreCompact', { ...base(evt && evt.sessionID), trigger: 'auto', custom_instructions: '' });
      });
    }

    async function finish(id) {
      const s = await findSession(id);
      const event = s.parentID ? 'SubagentStop' : 'Stop';
      if (!has(event)) return;
      const wasActive = s.stopActive;
      s.stopActive = false;
      const payload = { ...base(id), stop_hook_active: wasActive };
      if (s.parentID) {
        payload.agent_id = id;
        payload.agent_type = s.agent || 'general';
      }
      const r = await runEvent(event, payload);
      if (!r.denied || wasActive) return;
      s.stopActive = true;
      continuing.add(id);
      try {
        await ctx.session.prompt({ sessionID: id, text: r.reason });
      } catch (err) {
        continuing.delete(id);
        warn(event + ' continuation failed: ' + messageOf(err));
      }
    }

    async function end(id, reason) {
      const s = sessions.get(id);
      sessions.delete(id);
      if (!s || s.parentID || !s.opened || !has('SessionEnd')) return;
      await runEvent('SessionEnd', { ...base(id), reason });
    }

    // Stop, subagent stop and session end run one at a time in arrival
    // order, so a subagent's stop finishes before its parent's.
    let queue = Promise.resolve();
    const enqueue = (fn) => {
      queue = queue.then(fn).catch((err) => warn('lifecycle hook failed: ' + messageOf(err)));
      return queue;
    };

    const types = [];
    if (has('Stop') || has('SubagentStop')) types.push('session.execution.succeeded');
    if (has('SessionEnd')) types.push('session.deleted');
    if (types.length === 0) return undefined;
    types.push('session.created');

    const abort = new AbortController();
    (async () => {
      try {
        for await (const ev of ctx.event.subscribe(types, abort.signal)) {
          const data = ev && isObject(ev.data) ? ev.data : {};
          const id = data.sessionID;
          if (!id) continue;
          if (ev.type === 'session.created') remember(id, data.parentID, data.agent);
          else if (ev.type === 'session.execution.succeeded') enqueue(() => finish(id));
          else if (ev.type === 'session.deleted') enqueue(() => end(id, 'other'));
        }
      } catch (err) {
        if (!abort.signal.aborted) warn('event stream ended: ' + messageOf(err));
      }
    })();

    return async () => {
      await queue;
      const open = [...sessions.entries()].filter(([, s]) => !s.parentID && s.opened).map(([id]) => id);
      await Promise.all(open.map((id) => enqueue(() => end(id, 'prompt_input_exit'))));
      await queue;
      abort.abort();
    };
  },
};

export default plugin;
)ZVPLUGIN";

}  // namespace

std::string_view HookBridgePluginScript() { return kPluginScript; }

}  // namespace zv::opencode
