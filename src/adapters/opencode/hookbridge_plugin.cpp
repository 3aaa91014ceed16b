// The plugin script of the OpenCode hook bridge. Its text is fixed and the
// same for every kit: the kit's own hooks come from hooks.json in the
// folder named as the script, and the plugin's id from that name. It is plain JavaScript in
// an ES module so that OpenCode's loader and Node run it unchanged.
#include "adapters/opencode/hookbridge.h"

namespace zv::opencode {
namespace {

constexpr std::string_view kPluginScript =
    R"ZVPLUGIN(// Zolvane hook bridge for OpenCode.
// Generated and owned by Zolvane: edits are overwritten on the next install and removed on uninstall.
//
// OpenCode runs plugins, not hook manifests, and loads the plugin files
// that lie directly in its plugins folder. This one reads the kit's hook
// manifest (hooks.json, Claude Code's form) from the folder of its own name
// beside it once at start and runs its command handlers on these plugin
// hooks and events:
//   PreToolUse        "tool.execute.before" (a denial fails the tool call)
//   PostToolUse       "tool.execute.after"
//   SessionStart      "chat.message", the first prompt of a top-level session
//   UserPromptSubmit  "chat.message", every prompt of a top-level session but a
//                     continuation (a denial rejects the prompt)
//   SubagentStart     "chat.message", the first prompt of a child session
//   Stop              event "session.idle" of a top-level session
//   SubagentStop      event "session.idle" of a child session
//                     (a denial prompts the session to continue, once in a row)
//   PreCompact        "experimental.session.compacting", before the summary
//   SessionEnd        event "session.deleted"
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
  bash: 'Bash',
  read: 'Read',
  edit: 'Edit',
  write: 'Write',
  glob: 'Glob',
  grep: 'Grep',
  webfetch: 'WebFetch',
  websearch: 'WebSearch',
  task: 'Task',
  list: 'LS',
  skill: 'Skill',
  question: 'AskUserQuestion',
  todo: 'TodoWrite',
  todowrite: 'TodoWrite',
};

// This file is plugins/zolvane-<kit>.js; the kit's hook files lie in
// plugins/zolvane-<kit>/.
const PLUGIN_FILE = fileURLToPath(import.meta.url);
const PLUGIN_NAME = path.basename(PLUGIN_FILE).replace(/\.[^.]*$/, '');
const PLUGIN_DIR = path.join(path.dirname(PLUGIN_FILE), PLUGIN_NAME);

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

// A handler without args is a shell line: the folder goes in as one word,
// quoted as the quoting around the token needs, so a blank or a shell
// character in it neither splits nor expands. A folder the shell reads as
// it is goes in unchanged.
function withRootInLine(line) {
  const posix = process.platform !== 'win32';
  if (!line.includes(ROOT_TOKEN) || !/[\s"'`$\\&|;<>()[\]{}*?!#~%^]/.test(PLUGIN_DIR)) return withRoot(line);
  let out = '';
  let quote = '';
  for (let i = 0; i < line.length; ) {
    if (line.startsWith(ROOT_TOKEN, i)) {
      if (!posix) out += quote === '"' ? PLUGIN_DIR : '"' + PLUGIN_DIR + '"';
      else if (quote === '') out += "'" + PLUGIN_DIR.split("'").join("'\\''") + "'";
      else if (quote === "'") out += PLUGIN_DIR.split("'").join("'\\''");
      else out += PLUGIN_DIR.replace(/[\\"$`]/g, (c) => '\\' + c);
      i += ROOT_TOKEN.length;
      continue;
    }
    const ch = line[i++];
    out += ch;
    if (quote === "'") {
      if (ch === "'") quote = '';
    } else if (ch === '\\' && posix && i < line.length) {
      out += line[i++];
    } else if (ch === "'" && quote === '' && posix) {
      quote = "'";
    } else if (ch === '"') {
      quote = quote === '"' ? '' : '"';
    }
  }
  return out;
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
  const args = Array.isArray(h.args) ? h.args.map((a) => (typeof a === 'string' ? withRoot(a) : String(a))) : [];
  // With args the command is one program, started without a shell.
  const command = args.length === 0 ? withRootInLine(h.command) : withRoot(h.command);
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

async function server(input) {
  const manifest = readManifest();
  const cwd = (input && input.directory) || process.cwd();
  const client = input && input.client;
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
    if (sessions.has(id)) {
      const s = sessions.get(id);
      if (parentID && !s.parentID) s.parentID = parentID;
      if (agent && !s.agent) s.agent = agent;
      return s;
    }
    if (sessions.size >= MAX_SESSIONS) sessions.delete(sessions.keys().next().value);
    const s = { parentID: parentID || '', agent: agent || '', opened: false, stopActive: false };
    sessions.set(id, s);
    return s;
  }

  // A session the events have not told about yet is looked up.
  async function findSession(id, agent) {
    if (sessions.has(id)) return remember(id, '', agent);
    try {
      const r = await client.session.get({ path: { id } });
      const info = r && r.data ? r.data : r;
      return remember(id, info && info.parentID, (info && info.agent) || agent);
    } catch {
      return remember(id, '', agent);
    }
  }

  function toolInput(args) {
    const copy = isObject(args) ? { ...args } : {};
    if (copy.file_path === undefined) {
      if (typeof copy.filePath === 'string') copy.file_path = copy.filePath;
      else if (typeof copy.path === 'string') copy.file_path = copy.path;
    }
    if (copy.old_string === undefined && typeof copy.oldString === 'string') copy.old_string = copy.oldString;
    if (copy.new_string === undefined && typeof copy.newString === 'string') copy.new_string = copy.newString;
    return copy;
  }

  const hooks = {};

  if (has('PreToolUse')) {
    hooks['tool.execute.before'] = async (info, output) => {
      const name = toolName(info && info.tool);
      const payload = { ...base(info && info.sessionID), tool_name: name, tool_input: toolInput(output && output.args) };
      const r = await runEvent('PreToolUse', payload, name);
      if (r.denied) throw new Error(r.reason);
    };
  }

  if (has('PostToolUse')) {
    hooks['tool.execute.after'] = async (info, output) => {
      const name = toolName(info && info.tool);
      const payload = {
        ...base(info && info.sessionID),
        tool_name: name,
        tool_input: toolInput(info && info.args),
        tool_response: output === undefined ? null : output,
      };
      await runEvent('PostToolUse', payload, name);
    };
  }

  if (has('SessionStart') || has('UserPromptSubmit') || has('SubagentStart') || has('SessionEnd')) {
    hooks['chat.message'] = async (info, output) => {
      const id = info && info.sessionID;
      const s = await findSession(id, info && info.agent);
      const first = !started.has(id);
      if (first) {
        if (started.size >= MAX_SESSIONS) started.clear();
        started.add(id);
      }
      if (continuing.has(id)) {
        continuing.delete(id);
        return;
      }
      const parts = output && Array.isArray(output.parts) ? output.parts : [];
      const textPart = parts.find((p) => isObject(p) && p.type === 'text' && typeof p.text === 'string');
      const text = textPart ? textPart.text : '';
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
      if (context && textPart) textPart.text = text + '\n\n<zolvane-hook-context>\n' + context + '\n</zolvane-hook-context>';
    };
  }

  if (has('PreCompact')) {
    hooks['experimental.session.compacting'] = async (info) => {
      await runEvent('PreCompact', { ...base(info && info.sessionID), trigger: 'auto', custom_instructions: '' });
    };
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
      await client.session.prompt({ path: { id }, body: { parts: [{ type: 'text', text: r.reason }] } });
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

  hooks.event = async ({ event } = {}) => {
    if (!event || typeof event.type !== 'string') return;
    const props = isObject(event.properties) ? event.properties : {};
    const info = isObject(props.info) ? props.info : {};
    const id = props.sessionID || info.id;
    if (!id) return;
    if (event.type === 'session.created') remember(id, info.parentID, info.agent);
    else if (event.type === 'session.idle' && (has('Stop') || has('SubagentStop'))) enqueue(() => finish(id));
    else if (event.type === 'session.deleted' && has('SessionEnd')) enqueue(() => end(id, 'other'));
  };

  return hooks;
}

// OpenCode takes a file plugin as a default export with an id and server().
export default {
  id: 'zolvane-hooks-' + PLUGIN_NAME.replace(/^zolvane-/, ''),
  server,
};
)ZVPLUGIN";

}  // namespace

std::string_view HookBridgePluginScript() { return kPluginScript; }

}  // namespace zv::opencode
