// The hook bridge plugin under the stand-in OpenCode host: which handlers
// run for which tools, what blocks and what fails open, the context given
// to prompts, the stop-hook continuation and the handler time limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as fs from 'node:fs';
import * as path from 'node:path';

import { command, createHost, gone, makePlugin, setup, tempDir, until } from './plugin_host.mjs';

async function start(hooks, hostOptions = {}, files = {}) {
  const plugin = makePlugin({ hooks, files });
  const host = createHost({ directory: plugin.project, sessions: { s1: {} }, ...hostOptions });
  const s = await setup(plugin, host);
  return { plugin, host, ...s };
}

async function denial(fn) {
  try {
    await fn();
  } catch (err) {
    return err.message;
  }
  return null;
}

test('tool matchers: alternatives, the mapped names, and an invalid expression', async () => {
  const block = (reason) => command(`echo ${reason} >&2; exit 2`);
  const { host, restore } = await start({
    PreToolUse: [
      { matcher: 'Edit|Write', hooks: [block('edits')] },
      { matcher: '(', hooks: [block('paren')] },
      { matcher: 'Bash', hooks: [block('shell')] },
    ],
  });
  try {
    const cases = [
      ['edit', 'edits'],
      ['write', 'edits'],
      ['read', null],
      ['Edit|Write', null], // the expression, not the text, is matched
      ['(', 'paren'],
      ['(x', null],
      ['bash', 'shell'],
      ['Bash', 'shell'], // an unknown id passes unchanged
      ['shell', null],
      ['multiedit', null], // anchored at both ends
    ];
    for (const [tool, want] of cases) {
      assert.equal(await denial(() => host.before(tool, {})), want, tool);
    }
  } finally {
    restore();
  }
});

test('denials by exit 2, a block decision or a deny permission; everything else fails open', async () => {
  const out = (json) => `printf '%s' '${JSON.stringify(json)}'`;
  const cases = [
    { name: 'exit 2 with stderr', cmd: 'echo no way >&2; exit 2', want: 'no way' },
    { name: 'exit 2 and nothing said', cmd: 'exit 2', want: 'blocked by an Zolvane hook' },
    { name: 'block decision', cmd: out({ decision: 'block', reason: 'r1' }), want: 'r1' },
    {
      name: 'deny permission',
      cmd: out({ hookSpecificOutput: { permissionDecision: 'deny', permissionDecisionReason: 'r2' }, reason: 'r0' }),
      want: 'r2',
    },
    { name: 'deny with only a reason', cmd: out({ hookSpecificOutput: { permissionDecision: 'deny' }, reason: 'r3' }), want: 'r3' },
    { name: 'block decision with exit 1', cmd: out({ decision: 'block', reason: 'r4' }) + '; exit 1', want: 'r4' },
    { name: 'allow decision', cmd: out({ hookSpecificOutput: { permissionDecision: 'allow' } }), want: null },
    { name: 'exit 1', cmd: 'echo broken >&2; exit 1', want: null },
    { name: 'crash', cmd: 'kill -SEGV $$', want: null },
    { name: 'malformed JSON', cmd: `printf '%s' '{"decision": "block"'`, want: null },
    { name: 'JSON that is not an object', cmd: `printf '%s' '["block"]'; exit 0`, want: null },
    { name: 'no such program', cmd: 'zv-no-such-program-anywhere', want: null },
  ];
  for (const c of cases) {
    const { host, restore } = await start({ PreToolUse: [{ hooks: [command(c.cmd)] }] });
    try {
      assert.equal(await denial(() => host.before('read', {})), c.want, c.name);
    } finally {
      restore();
    }
  }
  // A program given with arguments that cannot start warns and fails open.
  const { host, warnings, restore } = await start({
    PreToolUse: [{ hooks: [command('/nonexistent/zv-hook', { args: ['a'] })] }],
  });
  try {
    assert.equal(await denial(() => host.before('read', {})), null);
    assert.ok(warnings.some((w) => w.includes('/nonexistent/zv-hook: failed')), warnings.join('\n'));
  } finally {
    restore();
  }
});

test('the first denial ends the event; later handlers do not run', async () => {
  const dir = tempDir('order');
  const mark = path.join(dir, 'ran');
  const { host, restore } = await start({
    PreToolUse: [{ hooks: [command('exit 2'), command(`touch '${mark}'`)] }],
  });
  try {
    assert.equal(await denial(() => host.before('read', {})), 'blocked by an Zolvane hook');
    assert.equal(fs.existsSync(mark), false);
  } finally {
    restore();
  }
});

test('a project folder with a blank and a quote: every form of a script reference runs', async () => {
  const dir = tempDir('marks');
  const marks = path.join(dir, 'marks');
  const script = `#!/bin/sh\ncat >/dev/null\necho "$1" >> '${marks}'\n`;
  const files = { 'hooks/rec.sh': script, 'hooks/dir one/rec sp.sh': script };
  const root = '${CLAUDE_PLUGIN_ROOT}';
  const plugin = makePlugin({
    in: "proj with blank's",
    files,
    hooks: {
      PreToolUse: [
        {
          hooks: [
            command(`${root}/hooks/rec.sh plain`),
            command(`"${root}/hooks/dir one/rec sp.sh" quoted`),
            command(`sh '${root}/hooks/rec.sh' single`),
            command(`sh ${root}/hooks/dir\\ one/rec\\ sp.sh escaped`),
            command(`${root}/hooks/dir one/rec sp.sh`, { args: ['args'] }),
            command('node', { args: ['-e', `require('fs').appendFileSync('${marks}', 'node\\n')`] }),
          ],
        },
      ],
    },
  });
  const host = createHost({ directory: plugin.project, sessions: { s1: {} } });
  const { restore } = await setup(plugin, host);
  try {
    await host.before('bash', { command: 'true' }, 's1');
    const ran = fs.readFileSync(marks, 'utf8').trim().split('\n').sort();
    assert.deepEqual(ran, ['args', 'escaped', 'node', 'plain', 'quoted', 'single']);
  } finally {
    restore();
  }
});

test('payload, environment and the plugin root in commands and arguments', async () => {
  const files = {
    'hooks/record.sh': '#!/bin/sh\ncat > "$1"\nprintf "%s|%s|%s" "$CLAUDE_PLUGIN_ROOT" "$CLAUDE_PROJECT_DIR" "$ZOLVANE_RUNTIME" > "$1.env"\n',
  };
  const dir = tempDir('payload');
  const file = path.join(dir, 'payload.json');
  const { plugin, host, restore } = await start(
    {
      PreToolUse: [{ matcher: 'Edit', hooks: [command('sh', { args: ['${CLAUDE_PLUGIN_ROOT}/hooks/record.sh', file] })] }],
      PostToolUse: [{ hooks: [command(`sh "\${CLAUDE_PLUGIN_ROOT}/hooks/record.sh" '${file}.post'`)] }],
    },
    {},
    files,
  );
  try {
    await host.before('edit', { filePath: '/x/a.txt', oldString: 'a', newString: 'b', keep: 1 }, 's1');
    const payload = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.deepEqual(payload, {
      session_id: 's1',
      cwd: plugin.project,
      transcript_path: '',
      tool_name: 'Edit',
      tool_input: { filePath: '/x/a.txt', oldString: 'a', newString: 'b', keep: 1, file_path: '/x/a.txt', old_string: 'a', new_string: 'b' },
      hook_event_name: 'PreToolUse',
    });
    assert.equal(fs.readFileSync(file + '.env', 'utf8'), `${plugin.dir}|${plugin.project}|opencode`);

    // After the call, with its result.
    await host.after('read', { path: 'b.txt' }, { title: 'b.txt', output: 'ok', metadata: {} });
    const post = JSON.parse(fs.readFileSync(file + '.post', 'utf8'));
    assert.equal(post.tool_name, 'Read');
    assert.deepEqual(post.tool_input, { path: 'b.txt', file_path: 'b.txt' });
    assert.deepEqual(post.tool_response, { title: 'b.txt', output: 'ok', metadata: {} });
    assert.equal(post.hook_event_name, 'PostToolUse');
  } finally {
    restore();
  }
});

test('prompt context: plain text of a prompt hook is added in markers, capped; a tool hook discards it', async () => {
  const big = (ch, n) => `node -e "process.stdout.write('${ch}'.repeat(${n}))"`;
  const { host, restore } = await start({
    PreToolUse: [{ hooks: [command('echo just text')] }],
    UserPromptSubmit: [{ hooks: [command('echo first context'), command(`printf '%s' '{"hookSpecificOutput":{"additionalContext":"second"}}'`)] }],
  });
  try {
    assert.equal(await denial(() => host.before('read', {})), null);
    assert.equal(
      await host.prompt('s1', 'hello'),
      'hello\n\n<zolvane-hook-context>\nfirst context\n\nsecond\n</zolvane-hook-context>',
    );
  } finally {
    restore();
  }
  const capped = await start({
    UserPromptSubmit: [{ hooks: [command(big('a', 20000)), command(big('b', 20000))] }],
  });
  try {
    const text = await capped.host.prompt('s1', 'p');
    const inner = text.slice('p\n\n<zolvane-hook-context>\n'.length, -'\n</zolvane-hook-context>'.length);
    assert.equal(inner.length, 32768);
    assert.equal(inner, 'a'.repeat(20000) + '\n\n' + 'b'.repeat(32768 - 20002));
  } finally {
    capped.restore();
  }
});

test('sessions: start once, every prompt submitted, a denied prompt rejected, subagents and session end', async () => {
  const dir = tempDir('sessions');
  const log = path.join(dir, 'log');
  const rec = (event) => command(`node -e "let d='';process.stdin.on('data',c=>d+=c).on('end',()=>require('fs').appendFileSync('${log}',d+'\\n'))"`);
  const { host, restore } = await start(
    {
      SessionStart: [{ hooks: [rec('SessionStart')] }],
      UserPromptSubmit: [{ hooks: [rec('UserPromptSubmit'), command(`grep -q forbidden && { echo no forbidden prompts >&2; exit 2; }; exit 0`)] }],
      SubagentStart: [{ hooks: [rec('SubagentStart')] }],
      SessionEnd: [{ hooks: [rec('SessionEnd')] }],
    },
    { sessions: { top: {}, other: {}, looked: { parentID: 'top', agent: 'review' } } },
  );
  try {
    // The bus tells of a child session before its first prompt; one it
    // did not tell of is looked up.
    await host.emit('session.created', { sessionID: 'child', info: { id: 'child', parentID: 'top', agent: 'explore' } });
    await host.prompt('top', 'one');
    await host.prompt('top', 'two');
    await host.prompt('child', 'work');
    await host.prompt('child', 'more');
    await host.prompt('looked', 'go', 'review');
    await assert.rejects(host.prompt('other', 'something forbidden'), /no forbidden prompts/);
    await host.emit('session.deleted', { sessionID: 'top', info: { id: 'top' } });
    await host.emit('session.deleted', { sessionID: 'child', info: { id: 'child' } });
    const lines = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n') : []);
    assert.ok(await until(() => lines().length >= 8), lines().join('\n'));
    const events = lines().map((l) => JSON.parse(l));
    const summary = events.map((e) => [e.hook_event_name, e.session_id, e.prompt ?? e.source ?? e.agent_type ?? e.reason]);
    assert.deepEqual(summary, [
      ['SessionStart', 'top', 'startup'],
      ['UserPromptSubmit', 'top', 'one'],
      ['UserPromptSubmit', 'top', 'two'],
      ['SubagentStart', 'child', 'explore'],
      ['SubagentStart', 'looked', 'review'],
      ['SessionStart', 'other', 'startup'],
      ['UserPromptSubmit', 'other', 'something forbidden'],
      ['SessionEnd', 'top', 'other'],
    ]);
    assert.equal(events[3].agent_id, 'child');
  } finally {
    restore();
  }
});

test('a stop hook that always blocks continues the session once, never twice in a row', async () => {
  const dir = tempDir('stop');
  const log = path.join(dir, 'stop.log');
  const { host, restore } = await start({
    Stop: [{ hooks: [command(`cat >> '${log}'; echo >> '${log}'; echo keep going >&2; exit 2`)] }],
  }, { sessions: { s1: {} } });
  try {
    await host.emit('session.created', { sessionID: 's1', info: { id: 's1' } });
    const sent = host.nextPrompt();
    await host.emit('session.idle', { sessionID: 's1' });
    assert.deepEqual(await sent, { sessionID: 's1', text: 'keep going' });
    // The continuation prompt runs no prompt hooks; the stop after it sees
    // the flag and its block is not followed.
    await host.emit('session.idle', { sessionID: 's1' });
    // Events without a session id are skipped.
    await host.emit('session.idle', {});
    const runs = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n') : []);
    assert.ok(await until(() => runs().length >= 2));
    assert.equal(host.prompts.length, 1);
    const parsed = runs().map((l) => JSON.parse(l));
    assert.deepEqual(parsed.map((r) => r.stop_hook_active), [false, true]);
    assert.equal(parsed[0].hook_event_name, 'Stop');
  } finally {
    restore();
  }
});

test('a failed continuation warns; the stop after it still counts as the continuation\'s', async () => {
  const { host, warnings, restore } = await start(
    { SubagentStop: [{ hooks: [command('echo again >&2; exit 2')] }] },
    { sessions: { kid: { parentID: 'p', agent: 'general' } }, promptFails: true },
  );
  try {
    const first = host.nextPrompt();
    await host.emit('session.idle', { sessionID: 'kid' });
    await first;
    // The flag set for the failed continuation lets this block pass...
    await host.emit('session.idle', { sessionID: 'kid' });
    // ...and the one after may continue the session again.
    const third = host.nextPrompt();
    await host.emit('session.idle', { sessionID: 'kid' });
    await third;
    assert.ok(await until(() => warnings.length >= 2));
    assert.equal(host.prompts.length, 2);
    assert.ok(warnings.some((w) => w.includes('SubagentStop continuation failed: prompt refused')), warnings.join('\n'));
  } finally {
    restore();
  }
});

test('a timed-out shell handler is killed with everything it started; what it printed still counts', async () => {
  const dir = tempDir('timeout');
  const pidFile = path.join(dir, 'child.pid');
  const { host, warnings, restore } = await start({
    PreToolUse: [
      { matcher: 'Read', hooks: [command(`sleep 300 & echo $! > '${pidFile}'; wait`, { timeout: 1 })] },
      { matcher: 'Write', hooks: [command(`printf '%s' '{"decision":"block","reason":"late"}'; sleep 300`, { timeout: 1 })] },
    ],
  });
  try {
    assert.equal(await denial(() => host.before('read', {})), null);
    const pid = Number(fs.readFileSync(pidFile, 'utf8').trim());
    assert.ok(pid > 0);
    assert.equal(await gone(pid), true, 'the handler\'s child still runs');
    assert.ok(warnings.some((w) => w.endsWith('timed out after 1000 ms')), warnings.join('\n'));
    assert.equal(await denial(() => host.before('write', {})), 'late');
  } finally {
    restore();
  }
});

test('an unreadable manifest disables the hooks with one warning; no handlers wire nothing', async () => {
  const plugin = makePlugin({ raw: '{"hooks": ' });
  const host = createHost({ directory: plugin.project });
  const { hooks, warnings, mod, restore } = await setup(plugin, host);
  try {
    assert.deepEqual(Object.keys(hooks), ['event']);
    assert.equal(warnings.length, 1);
    assert.match(warnings[0], /^\[zolvane\] opencode hook bridge: hooks\.json unreadable, hooks disabled: /);
    assert.equal(mod.default.id, 'zolvane-hooks-demo');
    assert.equal(typeof mod.default.server, 'function');
  } finally {
    restore();
  }
  // Groups without command handlers, or of the wrong shape, wire nothing.
  const quiet = await start({
    PreToolUse: [{ hooks: [{ type: 'http', url: 'http://x' }] }, 'not a group', { matcher: '*' }],
    Stop: [{ hooks: [{ type: 'command', command: 42 }] }],
  });
  try {
    assert.deepEqual(Object.keys(quiet.hooks), ['event']);
  } finally {
    quiet.restore();
  }
});
