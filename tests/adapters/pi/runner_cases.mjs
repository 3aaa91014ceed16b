// The agent runner module as zv writes it (ZV_RUNNER_MODULE names a copy
// with an .mjs name): the child's command line, agent files and their
// resolution, the child run with its limits and kills, and the answer's
// bounds. Children here are small Node scripts standing in for `pi`.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { test } from 'node:test';

const mod = await import(process.env.ZV_RUNNER_MODULE);

function tempDir() {
  return fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'runner-case-'));
}

function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

// A spawn plan that runs a Node script as the child.
function scriptChild(source) {
  const dir = tempDir();
  const file = path.join(dir, 'child.cjs');
  write(file, source);
  return { command: process.execPath, args: [file], defaultTools: [] };
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

test('the child command line follows the agent: tools, none, disallowed, model, prompt file', () => {
  const cases = [
    { tools: ['read', 'grep'], none: false, disallowed: [], model: '', file: '', want: ['--tools', 'read,grep'] },
    { tools: [], none: true, disallowed: [], model: '', file: '', want: ['--no-tools'] },
    { tools: [], none: false, disallowed: ['bash'], model: '', file: '', want: ['--tools', 'read,edit,write'] },
    { tools: [], none: false, disallowed: [], model: 'openai/gpt-5', file: '/t/system-prompt.md',
      want: ['--tools', 'read,bash,edit,write', '--model', 'openai/gpt-5', '--append-system-prompt', '/t/system-prompt.md'] },
    { tools: [], none: false, disallowed: [], model: 'inherit', file: '', want: ['--tools', 'read,bash,edit,write'] },
  ];
  for (const c of cases) {
    const plan = mod.buildChildPiSpawn(c.tools, c.none, c.disallowed, c.model, c.file, 'do it');
    const args = plan.args.slice(plan.args.indexOf('--mode'));
    assert.deepEqual(args, ['--mode', 'json', '-p', '--no-session', ...c.want, 'do it'], JSON.stringify(c));
    assert.ok(!args.includes('Agent'));
  }
  // Started the way this process was: Node and the same script.
  const plan = mod.buildChildPiSpawn([], false, [], '', '', 'x');
  assert.equal(plan.command, process.execPath);
  assert.equal(plan.args[0], process.argv[1]);
});

test('the child model is the agent model, else the parent session model with its provider', () => {
  assert.equal(mod.resolveChildPiModel('openai/gpt-5', { model: { id: 'other', provider: 'x' } }), 'openai/gpt-5');
  assert.equal(mod.resolveChildPiModel('', { model: { id: 'gpt-5', provider: 'openai' } }), 'openai/gpt-5');
  assert.equal(mod.resolveChildPiModel('inherit', { model: { id: 'gpt-5', providerName: 'openai' } }), 'openai/gpt-5');
  assert.equal(mod.resolveChildPiModel('', { model: { id: 'a/b', provider: 'p' } }), 'a/b');
  assert.equal(mod.resolveChildPiModel('', { model: { id: 'bare' } }), 'bare');
  assert.equal(mod.resolveChildPiModel('', {}), '');
});

test('agent files: front matter, lists, an empty block and a byte-order mark', () => {
  const a = mod.parseAgentMarkdown(
    '---\r\nname: "Reviewer"\r\ntools:\r\n  - Read\r\n  - grep\r\n  - WebFetch\r\ndisallowed_tools: [bash, "ls"]\r\nmodel: openai/gpt-5\r\n---\r\nReview it.\r\n',
    'zv-acme-reviewer.md');
  assert.equal(a.name, 'Reviewer');
  assert.deepEqual(a.tools, ['read', 'grep']);
  assert.deepEqual(a.disallowedTools, ['bash', 'ls']);
  assert.equal(a.model, 'openai/gpt-5');
  assert.equal(a.body, 'Review it.\r\n');
  assert.equal(mod.parseAgentMarkdown('---\ntools: none\n---\nx', 'n.md').toolsNone, true);
  const empty = mod.parseAgentMarkdown('---\n---\nbody\n', 'plain.md');
  assert.equal(empty.name, 'plain');
  assert.equal(empty.body, '---\n---\nbody\n');
  const bom = '\uFEFF---\nname: x\ntools: read\n---\nB\n';
  const b = mod.parseAgentMarkdown(bom, 'zv-acme-bommed.md');
  assert.equal(b.name, 'zv-acme-bommed');
  assert.deepEqual(b.tools, []);
  assert.equal(b.body, bom);
});

test('agents resolve by name, stem or kit-owned stem, project before profile, ambiguity named', () => {
  const home = tempDir();
  const project = path.join(home, 'proj');
  const profile = path.join(home, 'profile');
  const env = { PI_CODING_AGENT_DIR: profile, HOME: home };
  const runner = path.join(project, '.pi', 'extensions', 'zolvane-agent');
  write(path.join(project, '.pi', 'agents', 'zv-acme-reviewer.md'), '---\ndescription: d\n---\nproject reviewer\n');
  write(path.join(profile, 'agents', 'zv-acme-reviewer.md'), '---\nname: other\n---\nprofile\n');
  write(path.join(profile, 'agents', 'zv-acme-tester.md'), '---\nname: tester\n---\nT\n');
  write(path.join(project, '.pi', 'agents', 'big.md'), 'x'.repeat(131073));
  const scopes = mod.discoverSessionAgentScopes(runner, project, env);
  assert.deepEqual(scopes.map((s) => s.dir), [path.join(project, '.pi', 'agents'), path.join(profile, 'agents')]);
  const r = mod.resolveScopedAgent(scopes, 'Reviewer');
  assert.equal(r.agent.body, 'project reviewer\n');
  assert.equal(r.dir, path.join(project, '.pi', 'agents'));
  assert.deepEqual(r.available, ['zv-acme-reviewer', 'other', 'tester']);
  assert.equal(mod.resolveScopedAgent(scopes, 'tester').agent.name, 'tester');
  assert.equal(mod.resolveScopedAgent(scopes, 'big').agent, null);

  write(path.join(project, '.pi', 'agents', 'reviewer.md'), 'plain\n');
  const amb = mod.resolveScopedAgent(mod.discoverSessionAgentScopes(runner, project, env), 'reviewer');
  assert.equal(amb.ambiguous, true);
  assert.deepEqual(amb.matches.map(mod.formatAgentIdentity).sort(), ['reviewer', 'zv-acme-reviewer']);
  const named = mod.parseAgentMarkdown('---\nname: reviewer\n---\nx', 'zv-acme-reviewer.md');
  assert.equal(mod.formatAgentIdentity(named), 'reviewer (zv-acme-reviewer.md)');
});

test('the Agent tool is registered once, and never beside another Agent tool', () => {
  const make = (tools) => {
    const registered = [];
    const handlers = {};
    const pi = {
      on: (name, fn) => { (handlers[name] ||= []).push(fn); },
      getAllTools: () => [...tools, ...registered.map((t) => ({ name: t.name }))],
      registerTool: (t) => registered.push(t),
    };
    return { pi, registered, start: () => (handlers.session_start || []).forEach((fn) => fn({}, {})) };
  };
  const one = make([{ name: 'read' }]);
  mod.createZolvaneAgent(one.pi, { rootDir: '/p/.pi/extensions/zolvane-agent' });
  mod.createZolvaneAgent(one.pi, { rootDir: '/home/.pi/agent/extensions/zolvane-agent' });
  assert.equal(one.registered.length, 0);
  one.start();
  one.start();
  assert.deepEqual(one.registered.map((t) => t.name), ['Agent']);
  assert.deepEqual(mod.inspectAgentPresence(one.pi), { exists: true, reason: 'exists' });

  const theirs = make([{ name: 'Agent' }]);
  assert.deepEqual(mod.registerAgentIfAbsent(theirs.pi), { registered: false, reason: 'exists' });
  assert.equal(theirs.registered.length, 0);
  assert.deepEqual(mod.inspectAgentPresence({ getAllTools: () => [{}] }), { exists: true, reason: 'malformed-tools' });
});

test("the Agent tool's description names each agent the session can run, with its description", () => {
  const project = tempDir();
  write(path.join(project, '.pi', 'agents', 'zv-acme-reviewer.md'),
    '---\nname: reviewer\ndescription: Reviews a change \t for risks.\n---\nReview.\n');
  write(path.join(project, '.pi', 'agents', 'zv-acme-scout.md'), '---\nname: scout\n---\nScout.\n');
  write(path.join(project, '.pi', 'agents', 'notes.txt'), 'not an agent\n');
  const registered = [];
  const handlers = {};
  const pi = {
    on: (name, fn) => { (handlers[name] ||= []).push(fn); },
    getAllTools: () => registered.map((t) => ({ name: t.name })),
    registerTool: (t) => registered.push(t),
  };
  mod.createZolvaneAgent(pi, { rootDir: path.join(project, '.pi', 'extensions', 'zolvane-agent') });
  handlers.session_start.forEach((fn) => fn({}, { cwd: project }));
  assert.equal(registered.length, 1);
  const lines = registered[0].description.split('\n');
  assert.deepEqual(lines.slice(1).sort(), ['- reviewer: Reviews a change for risks.', '- scout']);
  // Without agents it stays the plain sentence, and a long description is cut.
  assert.equal(mod.agentToolDescription([]).includes('\n'), false);
  const long = mod.agentToolDescription([{ agents: [{ name: 'x', description: 'y'.repeat(1000) }] }]);
  assert.ok(long.split('\n')[1].length < mod.MAX_LISTED_DESCRIPTION_CHARS + 10);
});

test('a flood of output is capped but the final answer survives; malformed lines are ignored', async () => {
  const answer = { type: 'message_end', message: { role: 'assistant', content: [{ type: 'text', text: 'the answer' }] } };
  const plan = scriptChild(`
    const big = 'x'.repeat(64 * 1024);
    for (let i = 0; i < 32; i++) process.stdout.write(JSON.stringify({ type: 'tool_execution_update', toolCallId: 'c', toolName: 'bash', partial: big }) + '\\n');
    process.stdout.write('not json at all\\n{"type":\\n');
    process.stdout.write(${JSON.stringify(JSON.stringify(answer))});
  `);
  const result = await mod.runChildPi(plan, {});
  assert.equal(result.code, 0);
  assert.equal(result.streamCapped, true);
  assert.ok(result.stdout.length <= mod.MAX_CHILD_STREAM_BYTES + 128 * 1024, String(result.stdout.length));
  assert.equal(mod.interpretChildPiResult(result), 'the answer');
});

test('a character split between two chunks is decoded whole', async () => {
  const text = JSON.stringify({ type: 'message_end', message: { role: 'assistant', content: [{ type: 'text', text: 'héllo ✓' }] } }) + '\n';
  const bytes = Buffer.from(text, 'utf8');
  const cut = bytes.indexOf(Buffer.from('✓', 'utf8')) + 1;
  const plan = scriptChild(`
    const b = Buffer.from(${JSON.stringify(bytes.toString('base64'))}, 'base64');
    process.stdout.write(b.subarray(0, ${cut}), () => setTimeout(() => process.stdout.write(b.subarray(${cut})), 50));
  `);
  const result = await mod.runChildPi(plan, {});
  assert.equal(result.text, 'héllo ✓');
  assert.ok(result.stdout.includes('héllo ✓'));
});

test('a failed child fails the call with its error or its exit code', async () => {
  const quiet = await mod.runChildPi(scriptChild('process.exit(1);'), {});
  assert.throws(() => mod.interpretChildPiResult(quiet), { message: 'child pi exited 1' });
  const loud = await mod.runChildPi(scriptChild("process.stderr.write('  no model  \\n'); process.exit(3);"), {});
  assert.throws(() => mod.interpretChildPiResult(loud), { message: 'no model' });
  assert.throws(() => mod.interpretChildPiResult(null), { message: 'child pi produced no result' });
  assert.equal(mod.interpretChildPiResult(await mod.runChildPi(scriptChild(''), {})), '(no output)');
  await assert.rejects(mod.runChildPi({ command: '/no/such/pi', args: [] }, {}), /ENOENT/);
});

test('aborting kills the child and its descendants, even ones that ignore the signal', async () => {
  const dir = tempDir();
  const pidFile = path.join(dir, 'grandchild.pid');
  const plan = scriptChild(`
    const { spawn } = require('child_process');
    const g = spawn(process.execPath, ['-e', "process.on('SIGTERM', () => {}); setInterval(() => {}, 1000)"], { stdio: 'ignore' });
    require('fs').writeFileSync(${JSON.stringify(pidFile)}, String(g.pid));
    process.on('SIGTERM', () => {});
    console.log(JSON.stringify({ type: 'tool_execution_start', toolCallId: 'c1', toolName: 'bash', args: { command: 'npm test' } }));
    setInterval(() => {}, 1000);
  `);
  const controller = new AbortController();
  const seen = [];
  const run = mod.runChildPi(plan, {
    signal: controller.signal,
    onProgress: (messages, ledger) => {
      seen.push(mod.formatAgentProgress(messages, 'tester', ledger));
      if (fs.existsSync(pidFile)) controller.abort();
    },
  });
  await assert.rejects(run, { message: 'child pi aborted' });
  assert.deepEqual(seen, ['[tester]\n→ $ npm test']);
  const grandchild = Number(fs.readFileSync(pidFile, 'utf8'));
  // The kill is SIGKILL to the group and each descendant; reaping may lag.
  const deadline = Date.now() + 10000;
  while (alive(grandchild) && Date.now() < deadline) spawnSync('sleep', ['0.05']);
  assert.equal(alive(grandchild), false);
});

test('an answer over the parent bound is cut at a character and the rest kept in details', () => {
  const text = 'é'.repeat(30000);
  const r = mod.truncateParentAgentText(text);
  assert.equal(r.truncated, true);
  assert.equal(r.full, text);
  assert.equal(r.omittedBytes, 60000 - 51200);
  assert.ok(r.text.startsWith('é'.repeat(25600) + '\n\n[Output truncated: 8800 bytes omitted.'));
  assert.deepEqual(mod.truncateParentAgentText('short'), { text: 'short', truncated: false, omittedBytes: 0, full: 'short' });
  assert.equal(mod.formatAgentDoneText('rev', 'done'), '[rev]\ndone');
  assert.equal(mod.formatAgentDoneText('rev', '[rev] done'), '[rev] done');
  assert.equal(mod.formatAgentDoneText('', ''), '[agent]\n(no output)');
});

test('progress lines: running then done, one line per call, the last ten', () => {
  const ledger = new Map();
  mod.noteToolExecution(ledger, { type: 'tool_execution_start', toolCallId: 'a|b', toolName: 'bash', args: { command: 'npm   test' } });
  const call = { role: 'assistant', content: [{ type: 'toolCall', id: 'a|b', name: 'bash', arguments: {} }] };
  assert.equal(mod.formatAgentProgress([call], 'x', ledger), '[x]\n→ $ npm test');
  mod.noteToolExecution(ledger, { type: 'tool_execution_end', toolCallId: 'b', args: {} });
  const result = { role: 'toolResult', toolCallId: 'a|b', toolName: 'bash' };
  assert.equal(mod.formatAgentProgress([call, result], 'x', ledger), '[x]\n✓ $ npm test');
  const many = [];
  for (let i = 0; i < 12; i++) many.push({ role: 'assistant', content: [{ type: 'text', text: `step ${i}` }] });
  const lines = mod.formatAgentProgress(many, 'x', new Map()).split('\n');
  assert.deepEqual(lines, ['[x]', ...Array.from({ length: 10 }, (_, i) => `step ${i + 2}`)]);
  assert.equal(mod.formatAgentProgress([], 'x', new Map()), '[x] running…');
  assert.equal(mod.formatToolProgressLine('read', { path: '/a/b/c/d/e.txt', offset: 5, limit: 10 }), 'read …/c/d/e.txt:5-14');
  assert.equal(mod.formatToolProgressLine('write', { path: 'f', content: 'a\nb\nc' }), 'write f (3 lines)');
});
