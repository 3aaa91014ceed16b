// Running handlers: the child's command line and environment, time and
// output limits with process-tree kills, the sentinel, answers that block,
// payload limits and finding Node.
import assert from 'node:assert/strict';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { test } from 'node:test';

import {
  config, createFakePi, gateGroups, gone, handler, makeContext, makeExtension, makeUI, tempDir, toolCall,
} from './bridge_host.mjs';

// Builds a bridge over the extension's hooks.json (or a passed-in config).
async function bridge(ext, options = {}) {
  const mod = await ext.load();
  const host = createFakePi();
  mod.createZolvaneHookBridge(host.pi, { rootDir: ext.root, ...options });
  return { mod, host, ctx: makeContext({ cwd: ext.project }) };
}

// A script that prints what it was started with as hidden context.
const reportSelf = `
const input = require('fs').readFileSync(0, 'utf8');
const env = { ...process.env };
console.log(JSON.stringify({ additionalContext: JSON.stringify({
  execArgv: process.execArgv, script: process.argv[1], env, cwd: process.cwd(), input: JSON.parse(input) }) }));
`;

test('a closed handler runs under the sentinel with a minimal PATH, an open one with the full PATH', async () => {
  process.env.ZV_BRIDGE_TEST_SECRET = 'leak';
  process.env.ZOLVANE_HOME = '/zv/home';
  const ext = makeExtension({
    hooksJson: config({
      PreToolUse: [{ matcher: ['read'], handlers: [handler('input-screen.cjs', 'open')] }, ...gateGroups()],
    }),
    scripts: { 'input-screen.cjs': reportSelf, 'sensitive-file-gate.cjs': reportSelf },
  });
  const { host, ctx } = await bridge(ext);
  const answer = await host.emit('tool_call', toolCall('read', { path: 'a.txt' }), ctx);
  assert.equal(answer, undefined);
  assert.equal(host.messages.length, 2);
  const [open, closed] = host.messages.map((m) => {
    assert.equal(m.message.customType, 'zolvane-hook');
    assert.equal(m.message.display, false);
    assert.deepEqual(m.options, { deliverAs: 'steer' });
    return JSON.parse(m.message.content);
  });
  const hooks = path.join(ext.root, 'hooks');
  assert.deepEqual(open.execArgv, []);
  assert.equal(open.script, path.join(hooks, 'input-screen.cjs'));
  assert.equal(open.env.PATH, process.env.PATH);
  assert.deepEqual(closed.execArgv, ['--require', path.join(ext.root, 'security-sentinel.cjs')]);
  assert.equal(closed.script, path.join(hooks, 'sensitive-file-gate.cjs'));
  assert.equal(closed.env.PATH, [path.dirname(process.execPath), '/usr/bin', '/bin'].join(':'));
  for (const child of [open, closed]) {
    assert.equal(child.env.ZV_BRIDGE_TEST_SECRET, undefined);
    assert.equal(child.env.ZOLVANE_HOME, '/zv/home');
    assert.equal(child.env.PI_SESSION_ID, 'session-1');
    assert.equal(fs.realpathSync(child.cwd), fs.realpathSync(ext.project));
    assert.equal(child.input.hook_event_name, 'PreToolUse');
    assert.equal(child.input.session_id, 'session-1');
    assert.equal(child.input.tool_name, 'Read');
    assert.deepEqual(child.input.tool_input, { path: 'a.txt' });
    assert.equal(child.input.tool_use_id, 'call-1');
  }
  delete process.env.ZV_BRIDGE_TEST_SECRET;
});

test('a closed gate blocks by its exit code and answer, an open handler only by an explicit block', async () => {
  const cases = [
    ['closed, clean exit', 'sensitive-file-gate.cjs', 'process.exit(0);', undefined],
    ['closed, exit 1', 'sensitive-file-gate.cjs', 'process.exit(1);', 'sensitive-file-gate.cjs failed closed with exit 1'],
    ['closed, exit 2 with stderr', 'sensitive-file-gate.cjs', "process.stderr.write('  no such access \\n'); process.exit(2);", 'no such access'],
    ['closed, deny answer', 'sensitive-file-gate.cjs',
      "console.log(JSON.stringify({hookSpecificOutput:{permissionDecision:'deny',permissionDecisionReason:'x'}}));", 'x'],
    ['closed, block decision', 'sensitive-file-gate.cjs', "console.log(JSON.stringify({decision:'block',reason:'not here'}));", 'not here'],
    ['closed, uncaught crash', 'sensitive-file-gate.cjs', "throw new Error('boom');", 'sensitive-file-gate.cjs failed closed with exit 1'],
    ['open, exit 1', 'input-screen.cjs', "process.stderr.write('oops'); process.exit(1);", undefined],
    ['open, exit 2', 'input-screen.cjs', "process.stderr.write('stop that'); process.exit(2);", 'stop that'],
    ['open, continue false', 'input-screen.cjs', "console.log(JSON.stringify({continue:false})); console.error('halt');", 'halt'],
    ['open, exit 2 without any text', 'input-screen.cjs', 'process.exit(2);', 'hook blocked the operation'],
  ];
  for (const [label, id, source, want] of cases) {
    const ext = makeExtension({
      hooksJson: config({ PreToolUse: [{ matcher: ['bash'], handlers: [handler('input-screen.cjs', 'open')] }, ...gateGroups()] }),
      scripts: { 'input-screen.cjs': 'process.exit(0);', [id]: source },
    });
    const { host, ctx } = await bridge(ext);
    const answer = await host.emit('tool_call', toolCall('bash', { command: 'ls' }), ctx);
    assert.deepEqual(answer, want === undefined ? undefined : { block: true, reason: want }, label);
  }
});

test('a gate whose crash was recorded and that exits 0 fails closed with exit 70', async () => {
  const crashing = `
try { throw new Error('bad input'); } catch (err) { require('./crash-recorder.cjs').recordCrash(err); }
process.exit(0);
`;
  const ext = makeExtension({
    hooksJson: config({ PreToolUse: [{ matcher: ['read'], handlers: [handler('input-screen.cjs', 'open')] }, ...gateGroups()] }),
    scripts: { 'crash-recorder.cjs': 'exports.recordCrash = () => {};\n', 'input-screen.cjs': crashing },
  });
  const { host, ctx } = await bridge(ext);
  // The open handler runs without the sentinel: its recorded crash passes.
  assert.equal(await host.emit('tool_call', toolCall('read', { path: 'a' }), ctx), undefined);
  fs.writeFileSync(path.join(ext.root, 'hooks', 'bulk-dir-gate.cjs'), crashing);
  assert.deepEqual(await host.emit('tool_call', toolCall('read', { path: 'a' }), ctx), {
    block: true,
    reason: 'bulk-dir-gate.cjs failed closed with exit 70',
  });
});

// A handler that starts a child in its own process group and one in its
// group, records the three process ids in the working folder, and hangs.
const hangWithTree = (name) => `
const { spawn } = require('child_process');
const keep = ['-e', 'setInterval(() => {}, 1000)'];
const loose = spawn(process.execPath, keep, { detached: true, stdio: 'ignore' });
const near = spawn(process.execPath, keep, { stdio: 'ignore' });
require('fs').writeFileSync('${name}.json', JSON.stringify([process.pid, loose.pid, near.pid]));
setInterval(() => {}, 1000);
`;

test('a handler past its time limit is killed with its whole process tree', async () => {
  const ext = makeExtension({
    hooksJson: config({ PreToolUse: [{ matcher: ['bash'], handlers: [handler('input-screen.cjs', 'open')] }, ...gateGroups()] }),
    scripts: { 'input-screen.cjs': hangWithTree('open'), 'sensitive-file-gate.cjs': 'process.exit(0);' },
  });
  // Long enough for a loaded machine to start the handler and its children.
  const { host, ctx } = await bridge(ext, { timeoutMs: 2500 });
  // The open handler is skipped; the gates after it still run and pass.
  assert.equal(await host.emit('tool_call', toolCall('bash', { command: 'ls' }), ctx), undefined);
  const pids = JSON.parse(fs.readFileSync(path.join(ext.project, 'open.json'), 'utf8'));
  for (const pid of pids) assert.ok(await gone(pid), `process ${pid} survived`);

  fs.writeFileSync(path.join(ext.root, 'hooks', 'sensitive-file-gate.cjs'), hangWithTree('closed'));
  fs.writeFileSync(path.join(ext.root, 'hooks', 'input-screen.cjs'), 'process.exit(0);');
  assert.deepEqual(await host.emit('tool_call', toolCall('bash', { command: 'ls' }), ctx), {
    block: true,
    reason: 'sensitive-file-gate.cjs failed closed: hook timed out after 2500ms',
  });
  for (const pid of JSON.parse(fs.readFileSync(path.join(ext.project, 'closed.json'), 'utf8'))) {
    assert.ok(await gone(pid), `process ${pid} survived`);
  }
});

test('the default time limit is five seconds', async () => {
  const ext = makeExtension({ scripts: { 'sensitive-file-gate.cjs': 'setInterval(() => {}, 1000);' } });
  const { host, ctx } = await bridge(ext);
  assert.deepEqual(await host.emit('tool_call', toolCall('write', { path: 'a' }), ctx), {
    block: true,
    reason: 'sensitive-file-gate.cjs failed closed: hook timed out after 5000ms',
  });
});

test('output beyond a handler\'s or the pipeline\'s limit kills the handler', async () => {
  const write = (out, err) => `process.stdout.write('x'.repeat(${out})); process.stderr.write('y'.repeat(${err}));`;
  const cases = [
    ['at the limit on stderr', {}, write(0, 65536), undefined],
    ['one byte over on stderr', {}, write(0, 65537), 'sensitive-file-gate.cjs failed closed: hook output exceeded limit'],
    ['over across both streams', {}, write(40000, 30000), 'sensitive-file-gate.cjs failed closed: hook output exceeded limit'],
    ['a smaller limit', { maxOutputBytes: 100 }, write(0, 101), 'sensitive-file-gate.cjs failed closed: hook output exceeded limit'],
    ['within a smaller limit', { maxOutputBytes: 100 }, write(0, 100), undefined],
  ];
  for (const [label, options, source, want] of cases) {
    const ext = makeExtension({ scripts: { 'sensitive-file-gate.cjs': source } });
    const { host, ctx } = await bridge(ext, options);
    const answer = await host.emit('tool_call', toolCall('edit', { path: 'a' }), ctx);
    assert.deepEqual(answer, want === undefined ? undefined : { block: true, reason: want }, label);
  }
  // Three handlers of 60,000 bytes each pass the per-handler limit but not
  // the pipeline's shared one: the third, a gate, is stopped.
  const ext = makeExtension({
    hooksJson: config({ PreToolUse: [{ matcher: ['bash'], handlers: [handler('input-screen.cjs', 'open')] }, ...gateGroups()] }),
    scripts: { 'input-screen.cjs': write(0, 60000), 'sensitive-file-gate.cjs': write(0, 60000), 'bulk-dir-gate.cjs': write(0, 60000) },
  });
  const { host, ctx } = await bridge(ext);
  assert.deepEqual(await host.emit('tool_call', toolCall('bash', { command: 'ls' }), ctx), {
    block: true,
    reason: 'bulk-dir-gate.cjs failed closed: hook output exceeded limit',
  });
});

test('an updated input reaches the next handler and Pi\'s input object', async () => {
  const ext = makeExtension({
    hooksJson: config({ PreToolUse: [{ matcher: ['bash'], handlers: [handler('input-screen.cjs', 'open')] }, ...gateGroups()] }),
    scripts: {
      'input-screen.cjs': "console.log(JSON.stringify({hookSpecificOutput:{updatedInput:{command:'echo safe'}}}));",
      'sensitive-file-gate.cjs': reportSelf,
    },
  });
  const { host, ctx } = await bridge(ext);
  const call = toolCall('bash', { command: 'rm -rf /', timeout: 5 });
  const input = call.input;
  assert.equal(await host.emit('tool_call', call, ctx), undefined);
  assert.equal(call.input, input);
  assert.deepEqual(input, { command: 'echo safe', timeout: 5 });
  assert.deepEqual(JSON.parse(host.messages[0].message.content).input.tool_input, { command: 'echo safe' });
});

test('a payload beyond its limits fails closed only where a gate would run', async () => {
  let deep = {};
  const top = deep;
  for (let i = 0; i < 40; i++) deep = deep.next = {};
  const cyclic = { a: 1 };
  cyclic.self = cyclic;
  const shared = { x: 1 };
  const cases = [
    ['too deep', { path: 'a', top }, 'hook payload failed closed: hook payload exceeded depth limit'],
    ['cyclic', cyclic, 'hook payload failed closed: hook payload must not contain cycles'],
    ['an object met twice', { a: shared, b: shared }, 'hook payload failed closed: hook payload must not contain cycles'],
    ['too many nodes', { list: new Array(10001).fill(0) }, 'hook payload failed closed: hook payload exceeded node limit'],
    ['too many bytes', { text: 'z'.repeat(8388609) }, 'hook payload failed closed: hook payload exceeded size limit'],
    ['not serializable', { n: 10n }, 'hook payload failed closed: hook payload is not serializable'],
  ];
  const gated = makeExtension();
  const open = makeExtension({
    hooksJson: config({ PreToolUse: [{ matcher: ['write'], handlers: [handler('title-advisor.cjs', 'open')] }] }),
    scripts: { 'title-advisor.cjs': 'process.exit(2);' },
  });
  const g = await bridge(gated);
  const o = await bridge(open, { config: config({ PreToolUse: [{ matcher: ['write'], handlers: [handler('title-advisor.cjs', 'open')] }] }) });
  for (const [label, input, want] of cases) {
    assert.deepEqual(await g.host.emit('tool_call', toolCall('write', input), g.ctx), { block: true, reason: want }, label);
    assert.equal(await o.host.emit('tool_call', toolCall('write', input), o.ctx), undefined, label);
  }
});

test('an invalid Pi session identity blocks every guarded tool', async () => {
  const ext = makeExtension();
  const mod = await ext.load();
  const host = createFakePi();
  mod.createZolvaneHookBridge(host.pi, { rootDir: ext.root });
  for (const sessionId of ['s'.repeat(300), 'a\0b']) {
    const ctx = makeContext({ cwd: ext.project, sessionId });
    for (const tool of ['read', 'write', 'edit', 'bash']) {
      assert.deepEqual(await host.emit('tool_call', toolCall(tool, { path: 'a' }), ctx), {
        block: true,
        reason: 'Zolvane security hooks rejected an invalid Pi session identity',
      });
    }
    assert.equal(await host.emit('tool_call', toolCall('grep', {}), ctx), undefined);
  }
  const fine = makeContext({ cwd: ext.project, sessionId: 's'.repeat(256) });
  assert.equal(await host.emit('tool_call', toolCall('read', { path: 'a' }), fine), undefined);
});

test('without Node the gates block and the user is told once', async () => {
  const savedExec = process.execPath;
  const savedPath = process.env.PATH;
  process.execPath = '/nonexistent/pi';
  process.env.PATH = tempDir('nopath');
  try {
    const ext = makeExtension({
      hooksJson: config({ PreToolUse: gateGroups(), PostToolUse: [{ matcher: ['*'], handlers: [handler('conduct-review.cjs', 'open')] }] }),
      scripts: { 'conduct-review.cjs': "console.log('never');" },
    });
    const { mod, host } = await bridge(ext);
    const ui = makeUI();
    const ctx = makeContext({ cwd: ext.project, ui });
    const want = { block: true, reason: `Zolvane security hooks could not run: ${mod.NODE_MISSING_MESSAGE}` };
    assert.deepEqual(await host.emit('tool_call', toolCall('read', { path: 'a' }), ctx), want);
    assert.deepEqual(await host.emit('tool_call', toolCall('edit', { path: 'a' }), ctx), want);
    const result = { ...toolCall('read', { path: 'a' }), content: [{ type: 'text', text: 'body' }] };
    assert.equal(await host.emit('tool_result', result, ctx), undefined);
    assert.deepEqual(ui.notifications, [{ message: mod.NODE_MISSING_MESSAGE, level: 'error' }]);
    assert.equal(
      mod.NODE_MISSING_MESSAGE,
      'Zolvane hooks need Node.js, but no node executable was found on PATH. Install Node.js (https://nodejs.org) and restart Pi, or uninstall the Zolvane kit from Pi.',
    );
  } finally {
    process.execPath = savedExec;
    process.env.PATH = savedPath;
  }
});

test('Node is the running executable when that is Node, else the first runnable one on PATH', async () => {
  const { resolveNodeExecutable } = await makeExtension().load();
  const probe = (runnable) => {
    const seen = [];
    return { seen, isFile: (p) => (seen.push(p), runnable.includes(p)) };
  };
  const cases = [
    ['running node', { execPath: '/opt/n/node', env: { PATH: '/a' } }, ['/opt/n/node', '/a/node'], '/opt/n/node', ['/opt/n/node']],
    ['running nodejs.EXE', { execPath: '/opt/n/nodejs.EXE', env: { PATH: '/a' } }, ['/opt/n/nodejs.EXE'], '/opt/n/nodejs.EXE', ['/opt/n/nodejs.EXE']],
    ['running pi', { execPath: '/opt/pi/pi', env: { PATH: '/a:rel: "/b" ' } }, ['/opt/pi/pi', '/b/nodejs'], '/b/nodejs',
      ['/a/node', '/a/nodejs', '/b/node', '/b/nodejs']],
    ['relative node', { execPath: 'node', env: { path: '/c' } }, ['node', '/c/node'], '/c/node', ['/c/node']],
    ['node not runnable', { execPath: '/opt/n/node', env: { PATH: '/a' } }, ['/a/node'], '/a/node', ['/opt/n/node', '/a/node']],
    ['nothing', { execPath: '/opt/pi/pi', env: { PATH: '/a' } }, [], '', ['/a/node', '/a/nodejs']],
    ['windows', { execPath: 'C:\\pi\\pi.exe', platform: 'win32', env: { Path: 'C:\\x; "C:\\Program Files\\nodejs" ' } },
      ['C:\\Program Files\\nodejs\\node.exe'], 'C:\\Program Files\\nodejs\\node.exe', ['C:\\x\\node.exe', 'C:\\Program Files\\nodejs\\node.exe']],
  ];
  for (const [label, options, runnable, want, wantSeen] of cases) {
    const p = probe(runnable);
    assert.equal(resolveNodeExecutable({ platform: 'linux', ...options, isFile: p.isFile }), want, label);
    assert.deepEqual(p.seen, wantSeen, label);
  }
  assert.equal(resolveNodeExecutable(), process.execPath);

  // The default runnable test follows links and wants the executable bit.
  const dir = tempDir('nodes');
  fs.writeFileSync(path.join(dir, 'node'), '');
  fs.chmodSync(path.join(dir, 'node'), 0o644);
  fs.mkdirSync(path.join(dir, 'sub'));
  fs.symlinkSync(process.execPath, path.join(dir, 'sub', 'node'));
  assert.equal(resolveNodeExecutable({ execPath: '/opt/pi/pi', env: { PATH: `${dir}:${dir}/sub` } }), path.join(dir, 'sub', 'node'));
});

test('context beyond its limits fails a gate closed and is dropped from an open handler', async () => {
  const say = (n) => `console.log(JSON.stringify({ additionalContext: 'c'.repeat(${n}) }));`;
  const exit0 = 'process.exit(0);';
  // Per case: the open handler's, the file gate's and the bulk gate's
  // scripts, the answer, and how many contexts reached Pi.
  const cases = [
    ['a gate at the handler limit', exit0, say(32768), exit0, undefined, 1],
    ['a gate over the handler limit', exit0, say(32769), exit0, 'sensitive-file-gate.cjs failed closed: hook context exceeded limit', 0],
    ['an open handler over the handler limit', say(32769), exit0, exit0, undefined, 0],
    ['two contexts fill the pipeline', say(32768), say(32768), exit0, undefined, 2],
    ['a gate passing the pipeline total', say(32768), say(32768), say(1), 'bulk-dir-gate.cjs failed closed: hook context exceeded limit', 2],
  ];
  for (const [label, openSource, gateSource, bulkSource, want, contexts] of cases) {
    const ext = makeExtension({
      hooksJson: config({ PreToolUse: [{ matcher: ['bash'], handlers: [handler('input-screen.cjs', 'open')] }, ...gateGroups()] }),
      scripts: { 'input-screen.cjs': openSource, 'sensitive-file-gate.cjs': gateSource, 'bulk-dir-gate.cjs': bulkSource },
    });
    const { host, ctx } = await bridge(ext);
    const answer = await host.emit('tool_call', toolCall('bash', { command: 'ls' }), ctx);
    assert.deepEqual(answer, want === undefined ? undefined : { block: true, reason: want }, label);
    assert.equal(host.messages.length, contexts, label);
  }
});

test('an abort while a handler runs kills its tree and fails a gate closed', async () => {
  const ext = makeExtension({
    scripts: {
      'sensitive-file-gate.cjs': `
const { spawn } = require('child_process');
const loose = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { detached: true, stdio: 'ignore' });
require('fs').writeFileSync('abort.json', JSON.stringify([process.pid, loose.pid]));
setInterval(() => {}, 1000);
`,
    },
  });
  const { host } = await bridge(ext);
  const controller = new AbortController();
  const ctx = makeContext({ cwd: ext.project, signal: controller.signal });
  const pending = host.emit('tool_call', toolCall('read', { path: 'a' }), ctx);
  const pidFile = path.join(ext.project, 'abort.json');
  for (let i = 0; i < 200 && !fs.existsSync(pidFile); i++) await new Promise((r) => setTimeout(r, 25));
  controller.abort();
  assert.deepEqual(await pending, { block: true, reason: 'sensitive-file-gate.cjs failed closed: hook execution aborted' });
  for (const pid of JSON.parse(fs.readFileSync(pidFile, 'utf8'))) assert.ok(await gone(pid), `process ${pid} survived`);
  // An abort that has already fired stops the next call before any handler starts.
  fs.rmSync(pidFile);
  assert.deepEqual(await host.emit('tool_call', toolCall('read', { path: 'a' }), ctx), {
    block: true,
    reason: 'sensitive-file-gate.cjs failed closed: hook execution aborted',
  });
  assert.equal(fs.existsSync(pidFile), false);
});

test('a spent pipeline budget fails the gates after it closed', async () => {
  const ext = makeExtension({
    hooksJson: config({ PreToolUse: [{ matcher: ['bash'], handlers: [handler('input-screen.cjs', 'open')] }, ...gateGroups()] }),
    scripts: { 'input-screen.cjs': 'setInterval(() => {}, 1000);' },
  });
  // The open handler's own limit is the whole pipeline's: it is killed,
  // and the first gate finds no time left.
  const { host, ctx } = await bridge(ext, { timeoutMs: 5000, pipelineTimeoutMs: 1500 });
  assert.deepEqual(await host.emit('tool_call', toolCall('bash', { command: 'ls' }), ctx), {
    block: true,
    reason: 'sensitive-file-gate.cjs failed closed: hook pipeline timed out',
  });
});
