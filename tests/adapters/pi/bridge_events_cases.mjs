// Pi's events as hook pipelines, the remembered turn context, owned rules,
// the ask_user tool and the status-line footer.
import assert from 'node:assert/strict';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { test } from 'node:test';

import { config, createFakePi, gateGroups, handler, makeContext, makeExtension, makeUI, toolCall } from './bridge_host.mjs';

const tick = (ms = 0) => new Promise((r) => setTimeout(r, ms));

async function bridge(ext, options = {}, hostOptions = {}) {
  const mod = await ext.load();
  const host = createFakePi(hostOptions);
  mod.createZolvaneHookBridge(host.pi, { rootDir: ext.root, ...options });
  return { mod, host, ctx: makeContext({ cwd: ext.project }) };
}

// Prints a field of its payload as plain-text context.
const echo = (expr) => `const p = JSON.parse(require('fs').readFileSync(0, 'utf8')); console.log(${expr});`;

test('subscriptions follow the configured events', async () => {
  const cases = [
    ['gates only', config({ PreToolUse: gateGroups() }), ['session_start', 'tool_call']],
    ['with results', config({ PreToolUse: gateGroups(), PostToolUse: [{ matcher: ['*'], handlers: [handler('conduct-review.cjs', 'open')] }] }),
      ['session_start', 'tool_call', 'tool_result']],
    ['with prompts', config({ PreToolUse: gateGroups(), UserPromptSubmit: [{ matcher: ['*'], handlers: [handler('leak-watch.cjs', 'open')] }] }),
      ['before_agent_start', 'input', 'session_shutdown', 'session_start', 'tool_call']],
    ['with compaction', config({ PreToolUse: gateGroups(), PreCompact: [{ matcher: ['*'], handlers: [handler('memory-harvest.cjs', 'open')] }] }),
      ['session_before_compact', 'session_start', 'tool_call']],
    ['with stop', config({ PreToolUse: gateGroups(), Stop: [{ matcher: ['*'], handlers: [handler('progress-ledger.cjs', 'open')] }] }),
      ['agent_settled', 'before_agent_start', 'session_shutdown', 'session_start', 'tool_call']],
  ];
  for (const [label, cfg, want] of cases) {
    const { host } = await bridge(makeExtension({ hooksJson: cfg }));
    assert.deepEqual(host.subscribed(), want, label);
  }
});

test('a tool result gains the context of its handlers as text items', async () => {
  const ext = makeExtension({
    hooksJson: config({
      PreToolUse: gateGroups(),
      PostToolUse: [
        { matcher: ['read'], handlers: [handler('conduct-review.cjs', 'open'), handler('allowance-tally.cjs', 'open')] },
      ],
    }),
    scripts: {
      'conduct-review.cjs': echo("'saw ' + p.tool_name + ' ' + p.tool_response.content[0].text + ' ' + p.tool_response.is_error"),
      'allowance-tally.cjs': "console.log(JSON.stringify({ systemMessage: 'tally ok' })); process.exit(2);",
    },
  });
  const { host, ctx } = await bridge(ext);
  const event = { ...toolCall('read', { path: 'a' }), content: [{ type: 'text', text: 'body' }], details: {}, isError: false };
  assert.deepEqual(await host.emit('tool_result', event, ctx), {
    content: [
      { type: 'text', text: 'body' },
      { type: 'text', text: 'saw Read body false' },
      { type: 'text', text: 'tally ok' },
    ],
  });
  // Other tools and invalid sessions are left alone.
  assert.equal(await host.emit('tool_result', { ...event, toolName: 'grep' }, ctx), undefined);
  const bad = makeContext({ cwd: ext.project, sessionId: 'x'.repeat(257) });
  assert.equal(await host.emit('tool_result', event, bad), undefined);
});

test('prompt and lifecycle contexts reach the next turn once, in order', async () => {
  const ext = makeExtension({
    hooksJson: config({
      PreToolUse: gateGroups(),
      UserPromptSubmit: [{ matcher: ['*'], handlers: [handler('leak-watch.cjs', 'open'), handler('tidy-check.cjs', 'open')] }],
      SessionStart: [{ matcher: ['*'], handlers: [handler('startup-brief.cjs', 'open')] }],
      Stop: [{ matcher: ['*'], handlers: [handler('progress-ledger.cjs', 'open')] }],
    }),
    scripts: {
      'leak-watch.cjs': echo("'prompt was ' + p.prompt"),
      'tidy-check.cjs': "console.log(JSON.stringify({ hookSpecificOutput: { additionalContext: 'tidy' } }));",
      'startup-brief.cjs': echo("'source ' + p.source"),
      'progress-ledger.cjs': echo("'stopped ' + p.hook_event_name"),
    },
  });
  const { host, ctx } = await bridge(ext);
  await host.emit('session_start', { reason: 'reload' }, ctx);
  assert.deepEqual(await host.emit('input', { text: 'fix it' }, ctx), { action: 'continue' });
  await host.emit('agent_settled', {}, ctx);
  // Another session's contexts stay with that session.
  const other = makeContext({ cwd: ext.project, sessionId: 'session-2' });
  await host.emit('input', { text: 'elsewhere' }, other);

  assert.deepEqual(await host.emit('before_agent_start', { prompt: 'fix it, rewritten' }, ctx), {
    message: { customType: 'zolvane-hook', content: 'source clear\n\nstopped Stop\n\nprompt was fix it\n\ntidy', display: false },
  });
  assert.equal(await host.emit('before_agent_start', { prompt: 'again' }, ctx), undefined);
  assert.equal((await host.emit('before_agent_start', {}, other)).message.content, 'prompt was elsewhere\n\ntidy');

  // A prompt too large to remember is passed on without its context.
  await host.emit('input', { text: 'p'.repeat(131073) }, ctx);
  assert.equal(await host.emit('before_agent_start', {}, ctx), undefined);
  // Shutdown forgets what was remembered.
  await host.emit('input', { text: 'later' }, ctx);
  await host.emit('session_shutdown', {}, ctx);
  assert.equal(await host.emit('before_agent_start', {}, ctx), undefined);
});

test('session start reasons map to hook sources', async () => {
  const ext = makeExtension({
    hooksJson: config({ PreToolUse: gateGroups(), SessionStart: [{ matcher: ['*'], handlers: [handler('pulse-beacon.cjs', 'open')] }] }),
    scripts: { 'pulse-beacon.cjs': echo('p.source') },
  });
  const { host, ctx } = await bridge(ext);
  const cases = [['startup', 'startup'], ['resume', 'resume'], ['reload', 'clear'], ['new', 'startup'], ['fork', 'startup'], ['later', 'unknown'], [undefined, 'unknown']];
  for (const [reason, want] of cases) {
    await host.emit('session_start', { reason }, ctx);
    assert.equal((await host.emit('before_agent_start', {}, ctx)).message.content, want, String(reason));
  }
});

test('a blocking prompt hook stops the prompt and warns the user', async () => {
  const ext = makeExtension({
    hooksJson: config({ PreToolUse: gateGroups(), UserPromptSubmit: [{ matcher: ['*'], handlers: [handler('leak-watch.cjs', 'open')] }] }),
    scripts: { 'leak-watch.cjs': "console.log(JSON.stringify({ decision: 'block', reason: 'a secret is in the prompt' }));" },
  });
  const { host } = await bridge(ext);
  const ui = makeUI();
  const ctx = makeContext({ cwd: ext.project, ui });
  assert.deepEqual(await host.emit('input', { text: 'key=abc' }, ctx), { action: 'handled' });
  assert.deepEqual(ui.notifications, [{ message: 'a secret is in the prompt', level: 'warning' }]);
  const bad = makeContext({ cwd: ext.project, sessionId: 'a\0b', ui });
  assert.deepEqual(await host.emit('input', { text: 'key=abc' }, bad), { action: 'continue' });
});

test('compaction runs its hooks with Pi\'s reason and honours the abort signal', async () => {
  const ext = makeExtension({
    hooksJson: config({ PreToolUse: gateGroups(), PreCompact: [{ matcher: ['*'], handlers: [handler('memory-harvest.cjs', 'open')] }] }),
    scripts: { 'memory-harvest.cjs': "require('fs').writeFileSync('compact.json', require('fs').readFileSync(0));" },
  });
  const { host, ctx } = await bridge(ext);
  assert.equal(await host.emit('session_before_compact', { reason: 'threshold', willRetry: true }, ctx), undefined);
  const seen = JSON.parse(fs.readFileSync(path.join(ext.project, 'compact.json'), 'utf8'));
  assert.deepEqual(seen, {
    hook_event_name: 'PreCompact', session_id: 'session-1', cwd: ext.project,
    runtime: 'pi', trigger: 'threshold', compact_reason: 'threshold', will_retry: true,
  });
  fs.rmSync(path.join(ext.project, 'compact.json'));
  const aborted = new AbortController();
  aborted.abort();
  await host.emit('session_before_compact', { reason: 'manual', signal: aborted.signal }, ctx);
  assert.equal(fs.existsSync(path.join(ext.project, 'compact.json')), false);
});

function ruleExtension(rules, extraHooks = {}) {
  const files = {};
  for (const [name, text] of Object.entries(rules)) files[`.pi/rules/${name}`] = text;
  return makeExtension({ hooksJson: config({ PreToolUse: gateGroups(), ...extraHooks }), files });
}

test('scoped rules wait for their path, unconditional ones come at turn start', async () => {
  const ext = ruleExtension({
    'zv-demo-testing.md': '---\npaths:\n  - "src/**/*.ts"\n---\nWrite a test first.\n',
    'zv-demo-style.md': 'Use two spaces.\n',
    'zv-demo-Testing.md': 'ignored: capital letter\n',
    'zv-other-style.md': 'ignored: another kit\n',
  });
  const { host, ctx } = await bridge(ext);
  assert.ok(host.subscribed().includes('session_compact'));
  assert.deepEqual(await host.emit('before_agent_start', {}, ctx), {
    message: { customType: 'zolvane-rules', content: '# zv-demo-style.md\nUse two spaces.', display: false },
  });
  assert.equal(await host.emit('before_agent_start', {}, ctx), undefined);

  // A write under the pattern is held until the rule is in context.
  const reason = 'Zolvane rule zv-demo-testing.md applies to this path; retry after the rule is in context';
  assert.deepEqual(await host.emit('tool_call', toolCall('write', { path: 'src/a/b.ts', content: '' }), ctx), { block: true, reason });
  assert.deepEqual(host.messages, [{
    message: { customType: 'zolvane-rules', content: '# zv-demo-testing.md\nWrite a test first.', display: false },
    options: { deliverAs: 'steer' },
  }]);
  assert.equal(await host.emit('tool_call', toolCall('write', { path: 'src/a/b.ts', content: '' }), ctx), undefined);
  // Paths outside the pattern, and other tools, are not held.
  assert.equal(await host.emit('tool_call', toolCall('edit', { path: 'docs/a.ts' }), ctx), undefined);

  // A read only queues the rule for the next turn of its session.
  const other = makeContext({ cwd: ext.project, sessionId: 'session-2' });
  assert.equal(await host.emit('tool_call', toolCall('read', { path: path.join(ext.project, 'src/x.ts') }), other), undefined);
  assert.equal((await host.emit('before_agent_start', {}, other)).message.content,
    '# zv-demo-style.md\nUse two spaces.\n\n# zv-demo-testing.md\nWrite a test first.');

  // After compaction the unconditional rules are injected again.
  await host.emit('session_compact', {}, ctx);
  assert.equal((await host.emit('before_agent_start', {}, ctx)).message.content, '# zv-demo-style.md\nUse two spaces.');
});

test('an owned rule file that cannot be loaded holds every edit and write', async () => {
  const rules = {};
  for (let i = 0; i < 33; i++) rules[`zv-demo-r${i}.md`] = `rule ${i}\n`;
  const cases = [
    ['thirty-three rules', rules],
    ['oversized', { 'zv-demo-big.md': 'x'.repeat(12289) }],
    ['not UTF-8', { 'zv-demo-bad.md': Buffer.from([0xff, 0xfe, 0x00]) }],
  ];
  for (const [label, files] of cases) {
    const ext = ruleExtension(files);
    const { host, ctx } = await bridge(ext);
    const want = { block: true, reason: 'Zolvane owned rules are unavailable because an owned rule file could not be loaded' };
    assert.deepEqual(await host.emit('tool_call', toolCall('edit', { path: 'a.md' }), ctx), want, label);
    assert.deepEqual(await host.emit('tool_call', toolCall('write', { path: 'a.md' }), ctx), want, label);
    assert.equal(await host.emit('tool_call', toolCall('read', { path: 'a.md' }), ctx), undefined, label);
    assert.equal(await host.emit('tool_call', toolCall('bash', { command: 'ls' }), ctx), undefined, label);
  }
  // A linked rule file counts as unreadable too.
  const ext = ruleExtension({ 'zv-demo-real.md': 'x\n' });
  fs.symlinkSync(path.join(ext.project, '.pi/rules/zv-demo-real.md'), path.join(ext.project, '.pi/rules/zv-demo-link.md'));
  const { host, ctx } = await bridge(ext);
  assert.equal((await host.emit('tool_call', toolCall('write', { path: 'a' }), ctx)).reason,
    'Zolvane owned rules are unavailable because an owned rule file could not be loaded');
});

test('a turn injects rules in listing order while they fit', async () => {
  const body = (c, n) => c.repeat(n) + '\n';
  const rules = {
    'zv-demo-a.md': body('a', 12000),
    'zv-demo-b.md': body('b', 12000),
    'zv-demo-c.md': body('c', 12000),
    'zv-demo-d.md': body('d', 12200),
    'zv-demo-e.md': body('e', 3000),
  };
  const ext = ruleExtension(rules);
  const { host, ctx } = await bridge(ext);
  const order = fs.readdirSync(path.join(ext.project, '.pi/rules'));
  const blocks = [];
  let total = 0;
  for (const name of order) {
    const block = `# ${name}\n${rules[name]}`.trim();
    const next = total + (blocks.length ? 2 : 0) + Buffer.byteLength(block);
    if (next > 40960) continue;
    blocks.push(block);
    total = next;
  }
  assert.ok(blocks.length < order.length);
  const first = (await host.emit('before_agent_start', {}, ctx)).message.content;
  assert.equal(first, blocks.join('\n\n'));
  // What did not fit comes with the next turn.
  const rest = order.filter((n) => !blocks.some((b) => b.startsWith(`# ${n}\n`)));
  const second = (await host.emit('before_agent_start', {}, ctx)).message.content;
  assert.ok(rest.every((n) => second.includes(`# ${n}\n`)), second.slice(0, 200));
});

test('ask_user is registered once, only where no such tool exists and a dialog can show', async () => {
  const ui = makeUI();
  const cases = [
    ['no tools yet', [], 'tui', true],
    ['Ask_User exists', [{ name: 'Ask_User' }], 'tui', false],
    ['ask-question exists', [{ name: 'ask-question' }], 'tui', false],
    ['print mode', [], 'print', false],
  ];
  for (const [label, tools, mode, want] of cases) {
    const ext = makeExtension();
    const { host } = await bridge(ext, {}, { tools });
    const ctx = makeContext({ cwd: ext.project, mode, ui });
    await host.emit('session_start', { reason: 'startup' }, ctx);
    await host.emit('session_start', { reason: 'resume' }, ctx);
    assert.deepEqual(host.registered.map((t) => t.name), want ? ['ask_user'] : [], label);
  }
  assert.deepEqual(ui.notifications, []);

  // A Pi that cannot list its tools gets a warning and no tool.
  const ext = makeExtension();
  const mod = await ext.load();
  const host = createFakePi();
  delete host.pi.getAllTools;
  mod.createZolvaneHookBridge(host.pi, { rootDir: ext.root });
  const warned = makeUI();
  await host.emit('session_start', {}, makeContext({ cwd: ext.project, mode: 'tui', ui: warned }));
  assert.deepEqual(warned.notifications, [{ message: 'ask_user not registered: no-getAllTools', level: 'warning' }]);
  assert.deepEqual(host.registered, []);
});

test('ask_user asks through Pi\'s dialogs and refuses malformed questions', async () => {
  const ext = makeExtension();
  const { host } = await bridge(ext);
  const ui = makeUI();
  const ctx = makeContext({ cwd: ext.project, mode: 'tui', ui });
  await host.emit('session_start', {}, ctx);
  const [tool] = host.registered;
  assert.equal(tool.label, 'Ask User');
  assert.deepEqual(tool.parameters.required, ['question']);

  ui.selectAnswer = 'Yes — ship it';
  const signal = new AbortController().signal;
  const picked = await tool.execute('t1', { question: ' Ship? ', options: [{ label: 'Yes', description: 'ship it' }, ' No '] }, signal, undefined, ctx);
  assert.deepEqual(ui.dialogs[0], { kind: 'select', title: 'Ship?', choices: ['Yes — ship it', 'No'], opts: { signal } });
  assert.deepEqual(picked, { content: [{ type: 'text', text: 'Yes — ship it' }], details: { kind: 'select', choice: 'Yes — ship it' } });

  ui.inputAnswer = 'blue';
  const typed = await tool.execute('t2', { question: 'Colour?', placeholder: 'a colour' }, signal, undefined, ctx);
  assert.deepEqual(ui.dialogs[1], { kind: 'input', title: 'Colour?', placeholder: 'a colour' });
  assert.deepEqual(typed.details, { kind: 'input', answer: 'blue' });

  const cases = [
    [{ question: '  ' }, ctx, 'ask_user requires a question.'],
    [{ question: 'q'.repeat(4097) }, ctx, 'ask_user question is too long.'],
    [{ question: 'q' }, makeContext({ cwd: ext.project }), 'ask_user has no interactive dialog in this session. Ask in chat instead.'],
    [{ question: 'q', options: 'a' }, ctx, 'ask_user options must be an array.'],
    [{ question: 'q', options: new Array(33).fill('a') }, ctx, 'ask_user has too many options.'],
    [{ question: 'q', options: [3] }, ctx, 'ask_user options must be strings.'],
    [{ question: 'q', options: [' '] }, ctx, 'ask_user options must be non-empty.'],
    [{ question: 'q', options: ['o'.repeat(513)] }, ctx, 'ask_user option is too long.'],
  ];
  for (const [params, c, want] of cases) {
    await assert.rejects(tool.execute('t', params, signal, undefined, c), { message: want }, JSON.stringify(params).slice(0, 60));
  }
  ui.selectAnswer = undefined;
  await assert.rejects(tool.execute('t', { question: 'q', options: ['a'] }, signal, undefined, ctx), { message: 'User cancelled the question.' });
});

test('the default entry point leaves Pi\'s footer alone but guards it', async () => {
  const ext = makeExtension({ files: {} });
  fs.writeFileSync(path.join(ext.root, 'zv-demo-statusline.cjs'), "console.log('zv status');\n");
  const mod = await ext.load();
  const host = createFakePi();
  mod.default(host.pi);
  const ui = makeUI();
  const ctx = makeContext({ cwd: ext.project, mode: 'tui', ui });
  await host.emit('session_start', {}, ctx);
  await tick(50);
  assert.deepEqual(ui.footers, []);
  const a = () => ({ render: () => ['a'] });
  const b = () => ({ render: () => ['b'] });
  ui.setFooter(a);
  ui.setFooter(b);
  assert.deepEqual(ui.footers, [a]);
  ui.setFooter(undefined);
  ui.setFooter(b);
  assert.deepEqual(ui.footers, [a, undefined, b]);
});

test('a bridge built with a status-line mode draws the kit\'s script as the footer', async () => {
  const ext = makeExtension();
  fs.writeFileSync(path.join(ext.root, 'zv-demo-statusline.cjs'),
    "const p = JSON.parse(require('fs').readFileSync(0, 'utf8')); console.log('model ' + p.model.display_name + '\\n\\nsession ' + p.session_id);\n");
  const { host } = await bridge(ext, { statuslineMode: ' Full ' });
  const ui = makeUI();
  const ctx = { ...makeContext({ cwd: ext.project, mode: 'tui', ui }), model: { id: 'm-1' } };
  await host.emit('session_start', {}, ctx);
  await tick(20);
  assert.equal(ui.footers.length, 1);
  let renders = 0;
  const footer = ui.footers[0]({ requestRender: () => renders++ });
  for (let i = 0; i < 100 && renders === 0; i++) await tick(20);
  assert.deepEqual(footer.render(0), ['model m-1', '', 'session session-1']);
  assert.deepEqual(footer.render(5), ['model', '', 'sessi']);
  // Another extension's footer is refused while ours is in place.
  ui.setFooter(() => ({ render: () => ['other'] }));
  assert.equal(ui.footers.length, 1);
});

test('the footer is installed only for an owned, regular status-line script in a free tui footer', async () => {
  const ext = makeExtension();
  const { mod } = await bridge(ext);
  const script = path.join(ext.root, 'zv-demo-statusline.cjs');
  const tui = (ui) => makeContext({ cwd: ext.project, mode: 'tui', ui });
  const on = { statuslineMode: 'compact', rootDir: ext.root };
  const cases = [
    ['no context', null, on, 'not-tui'],
    ['print mode', makeContext({ cwd: ext.project, ui: makeUI() }), on, 'not-tui'],
    ['mode none', tui(makeUI()), { ...on, statuslineMode: 'none' }, 'disabled'],
    ['unknown mode', tui(makeUI()), { ...on, statuslineMode: 'fancy' }, 'disabled'],
    ['no footer setter', tui({ notify() {} }), on, 'no-setFooter'],
    ['no script', tui(makeUI()), on, 'missing-script'],
  ];
  for (const [label, ctx, options, reason] of cases) {
    assert.deepEqual(mod.installZolvaneStatuslineFooter(ctx, options), { installed: false, reason }, label);
  }
  fs.writeFileSync(path.join(ext.root, 'other.cjs'), '');
  assert.deepEqual(mod.installZolvaneStatuslineFooter(tui(makeUI()), { ...on, statuslineScriptPath: path.join(ext.root, 'other.cjs') }),
    { installed: false, reason: 'unsafe-script' });
  fs.writeFileSync(path.join(ext.root, 'real.cjs'), '');
  fs.symlinkSync(path.join(ext.root, 'real.cjs'), script);
  assert.deepEqual(mod.installZolvaneStatuslineFooter(tui(makeUI()), on), { installed: false, reason: 'unsafe-script' });
  fs.rmSync(script);
  fs.writeFileSync(script, "console.log('s');\n");
  const taken = makeUI();
  mod.watchFooterRegistration(taken);
  taken.setFooter(() => ({ render: () => ['theirs'] }));
  assert.deepEqual(mod.installZolvaneStatuslineFooter(tui(taken), on), { installed: false, reason: 'foreign' });
  const free = makeUI();
  assert.deepEqual(mod.installZolvaneStatuslineFooter(tui(free), on), { installed: true });
  assert.equal(free.footers.length, 1);
});
