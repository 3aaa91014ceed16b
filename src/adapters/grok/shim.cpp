// The envelope shim Grok Build runs in front of a wrapped hook handler. It
// must never block Grok Build on its own account: whatever goes wrong inside
// it, the real script still gets Grok Build's payload, or the shim exits 0.
#include "adapters/grok/hooks.h"

namespace zv::grok {
namespace {

// The script reads all of its input, keeps the raw event name, and gives the child a transcoded
// copy. A snake_case member is added only where it is absent: toolName "read_file" adds tool_name
// "Read", "db__query" adds "mcp__db__query", and "pre_tool_use" adds "PreToolUse". Input that is
// not a JSON object is passed on as it came. The child's output is held until it closes, because
// the deny line replaces stdout and can be chosen only once the exit code is known. That test
// compares the raw name "pre_tool_use", and a decision the script printed itself is left alone.
constexpr std::string_view kShim = R"JS(#!/usr/bin/env node
'use strict';
// Installed by Zolvane. Grok Build runs: node <this file> <command> [args...]
// The hook script receives the event payload with Claude Code's snake_case
// member names added beside Grok Build's camelCase ones, and a PreToolUse
// block by exit code 2 is restated as a deny decision Grok Build reads.
const { spawn } = require('child_process');
const fs = require('fs');

const KEY_MAP = [
  ['hookEventName', 'hook_event_name', 'event'],
  ['sessionId', 'session_id', null],
  ['toolName', 'tool_name', 'tool'],
  ['toolInput', 'tool_input', null],
  ['toolResult', 'tool_response', null],
  ['toolUseId', 'tool_use_id', null],
  ['toolInputTruncated', 'tool_input_truncated', null],
  ['permissionMode', 'permission_mode', null],
  ['workspaceRoot', 'workspace_root', null],
  ['stopHookActive', 'stop_hook_active', null],
  ['lastAssistantMessage', 'last_assistant_message', null],
  ['errorDetails', 'error_details', null],
  ['backgroundTasks', 'background_tasks', null],
  ['sessionCrons', 'session_crons', null],
];

const TOOL_ALIASES = {
  run_terminal_command: 'Bash',
  read_file: 'Read',
  search_replace: 'Edit',
  grep: 'Grep',
  list_dir: 'Glob',
  web_search: 'WebSearch',
  spawn_subagent: 'Task',
};

const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function eventName(v) {
  if (typeof v !== 'string' || !/^[a-z0-9]+(_[a-z0-9]+)*$/.test(v)) return v;
  return v.split('_').map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join('');
}

function toolName(v) {
  if (typeof v !== 'string') return v;
  if (has(TOOL_ALIASES, v)) return TOOL_ALIASES[v];
  if (v.includes('__') && !v.startsWith('mcp__')) return 'mcp__' + v;
  return v;
}

function transcode(raw) {
  try {
    const obj = JSON.parse(raw);
    if (!isPlainObject(obj)) return raw;
    for (const [camel, snake, kind] of KEY_MAP) {
      if (!has(obj, camel) || has(obj, snake)) continue;
      let v = obj[camel];
      if (kind === 'event') v = eventName(v);
      else if (kind === 'tool') v = toolName(v);
      obj[snake] = v;
    }
    return JSON.stringify(obj);
  } catch (e) {
    return raw;
  }
}

function hasDecision(stdout) {
  const lines = stdout.split('\n').map((l) => l.trim()).filter((l) => l !== '');
  for (let i = lines.length - 1; i >= 0; i--) {
    try {
      const o = JSON.parse(lines[i]);
      if (isPlainObject(o) && typeof o.decision === 'string') return true;
    } catch (e) {
      // not a decision line
    }
  }
  return false;
}

function main() {
  const argv = process.argv.slice(2);
  if (argv.length === 0 || !argv[0]) process.exit(0);
  let input = '';
  try {
    input = fs.readFileSync(0, 'utf8');
  } catch (e) {
    input = '';
  }
  let event = '';
  try {
    const o = JSON.parse(input);
    if (isPlainObject(o) && typeof o.hookEventName === 'string') event = o.hookEventName;
  } catch (e) {
    // raw payload
  }
  const payload = transcode(input);
  const command = argv[0] === 'node' ? process.execPath : argv[0];
  let child;
  try {
    child = spawn(command, argv.slice(1), { stdio: ['pipe', 'pipe', 'pipe'], shell: false });
  } catch (e) {
    process.exit(0);
  }
  const out = [];
  const err = [];
  child.on('error', () => process.exit(0));
  child.stdout.on('data', (c) => out.push(c));
  child.stderr.on('data', (c) => err.push(c));
  child.stdin.on('error', () => {});
  try {
    child.stdin.end(payload);
  } catch (e) {
    // the child may not read its input
  }
  child.on('close', (code) => {
    let stdout = Buffer.concat(out).toString('utf8');
    const stderr = Buffer.concat(err).toString('utf8');
    const status = typeof code === 'number' ? code : 0;
    if (event === 'pre_tool_use' && status === 2 && !hasDecision(stdout)) {
      const reason = stderr.trim() || 'Blocked by an Zolvane safety hook';
      stdout = JSON.stringify({ decision: 'deny', reason }) + '\n';
    }
    if (stdout) process.stdout.write(stdout);
    if (stderr) process.stderr.write(stderr);
    process.exitCode = status;
  });
}

try {
  main();
} catch (e) {
  process.exit(0);
}
)JS";

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run and the caller frees
// nothing. TranslateHookManifest names the script as kShimFileName directly under the hooks root,
// so this text has to be saved under that name in that folder or the wrapped commands find no
// file. The script relies on the argument order WrapCommandHandlerWithShim produces: for "node
// shim node a.js" it sees "node" and "a.js", and starts a.js with the Node.js binary it is itself
// running on. The child is started without a shell, so the arguments are not expanded a second
// time.
std::string_view ShimScript() { return kShim; }

}  // namespace zv::grok
