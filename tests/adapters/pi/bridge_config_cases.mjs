// The bridge's configuration checks, its options and its fallback gate.
import assert from 'node:assert/strict';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { test } from 'node:test';

import { config, createFakePi, gateGroups, handler, makeContext, makeExtension, toolCall } from './bridge_host.mjs';

const { validateConfig } = await makeExtension().load();

function full(extra = {}) {
  return config({ PreToolUse: gateGroups(), ...extra });
}

test('validateConfig refuses each fault with its message', () => {
  const gate = () => handler('sensitive-file-gate.cjs', 'closed');
  const cases = [
    ['not an object', [], 'hook config must be a plain object'],
    ['extra member', { version: 1, hooks: {}, more: 1 }, 'hook config has an invalid schema'],
    ['version 2', { version: 2, hooks: {} }, 'hook config version must be exactly 1'],
    ['version as text', { version: '1', hooks: {} }, 'hook config version must be exactly 1'],
    ['hooks null', { version: 1, hooks: null }, 'hook config hooks must be a plain object'],
    ['unknown event', config({ SubagentStop: [] }), 'hook config contains an unknown event'],
    ['groups not an array', config({ PreToolUse: {} }), 'PreToolUse groups must be a bounded array'],
    ['group with extra member', config({ Stop: [{ matcher: ['*'], handlers: [], x: 1 }] }), 'Stop group has an invalid schema'],
    ['empty matcher', config({ PreToolUse: [{ matcher: [], handlers: [gate()] }] }), 'PreToolUse matcher is invalid'],
    ['duplicate matcher', config({ PreToolUse: [{ matcher: ['read', 'read'], handlers: [gate()] }] }), 'PreToolUse matcher contains duplicates'],
    ['lifecycle tool matcher', config({ Stop: [{ matcher: ['read'], handlers: [handler('pulse-beacon.cjs', 'open')] }] }), 'Stop requires the reviewed wildcard matcher'],
    ['capital tool name', config({ PreToolUse: [{ matcher: ['Read'], handlers: [gate()] }] }), 'PreToolUse contains an unreviewed matcher'],
    ['star beside a tool', config({ PreToolUse: [{ matcher: ['*', 'read'], handlers: [gate()] }] }), 'PreToolUse contains an unreviewed matcher'],
    ['too long a matcher', config({ PreToolUse: [{ matcher: ['read', 'write', 'edit', 'bash', 'x'], handlers: [gate()] }] }), 'PreToolUse matcher must be a bounded array'],
    ['no handler', config({ PreToolUse: [{ matcher: ['read'], handlers: [] }] }), 'PreToolUse group must contain a handler'],
    ['handler field not text', config({ PreToolUse: [{ matcher: ['read'], handlers: [{ ...gate(), id: 7 }] }] }), 'PreToolUse handler fields must be strings'],
    ['duplicate handler id', config({ PreToolUse: [{ matcher: ['read'], handlers: [gate(), gate()] }] }), 'PreToolUse contains an unreviewed handler policy or matcher'],
    ['failure mode changed', config({ PreToolUse: [{ matcher: ['read'], handlers: [{ ...gate(), failureMode: 'open' }] }] }), 'PreToolUse contains an unreviewed handler policy or matcher'],
    ['handler beyond its tools', config({ PostToolUse: [{ matcher: ['*'], handlers: [handler('standards-prompt.cjs', 'open')] }] }), 'PostToolUse contains an unreviewed handler policy or matcher'],
    ['handler not reviewed on the event', config({ Stop: [{ matcher: ['*'], handlers: [handler('leak-watch.cjs', 'open')] }] }), 'Stop contains an unreviewed handler policy or matcher'],
    ['other interpreter', config({ PreToolUse: [{ matcher: ['read'], handlers: [{ ...gate(), command: 'python3' }] }] }), 'sensitive-file-gate.cjs must use the literal Node interpreter tuple'],
    ['empty command', config({ PreToolUse: [{ matcher: ['read'], handlers: [{ ...gate(), command: '' }] }] }), 'sensitive-file-gate.cjs has an invalid Node command'],
    ['two arguments', config({ PreToolUse: [{ matcher: ['read'], handlers: [{ ...gate(), args: ['a', 'b'] }] }] }), 'sensitive-file-gate.cjs args must be a bounded array'],
    ['another script', config({ PreToolUse: [{ matcher: ['read'], handlers: [{ ...gate(), args: ['${CLAUDE_PLUGIN_ROOT}/hooks/x/sensitive-file-gate.cjs'] }] }] }), 'sensitive-file-gate.cjs has an unreviewed Node tuple'],
  ];
  for (const [label, cfg, want] of cases) {
    assert.throws(() => validateConfig(cfg), { message: want }, label);
  }
});

test('validateConfig refuses sparse, extended and accessor-backed data', () => {
  const sparse = full();
  sparse.hooks.PreToolUse[0].matcher = new Array(1);
  assert.throws(() => validateConfig(sparse), { message: 'PreToolUse matcher must contain plain, non-sparse elements' });

  const extended = full();
  extended.hooks.PreToolUse[0].handlers.extra = true;
  assert.throws(() => validateConfig(extended), { message: 'PreToolUse handlers has extra properties' });

  const accessor = full();
  Object.defineProperty(accessor, 'version', { get: () => 1, enumerable: true });
  assert.throws(() => validateConfig(accessor), { message: 'hook config must contain plain data properties' });
});

test('validateConfig answers a copy and counts groups and handlers across events', () => {
  const cfg = full();
  const copy = validateConfig(cfg, true);
  assert.deepEqual(copy, cfg);
  assert.notEqual(copy.hooks.PreToolUse, cfg.hooks.PreToolUse);

  const many = (n) => Array.from({ length: n }, () => ({ matcher: ['*'], handlers: [handler('pulse-beacon.cjs', 'open')] }));
  assert.doesNotThrow(() => validateConfig(config({ Stop: many(16), SessionStart: many(16) })));
  assert.throws(() => validateConfig(config({ Stop: many(16), SessionStart: many(17) })), { message: 'hook config contains too many groups' });

  const wide = (n) => ({ matcher: ['*'], handlers: Array.from({ length: n }, (_, i) => handler(i % 2 ? 'pulse-beacon.cjs' : 'startup-brief.cjs', 'open')) });
  // Handler ids may not repeat in a group, so use groups of two.
  const pairs = (n) => Array.from({ length: n }, () => wide(2));
  assert.doesNotThrow(() => validateConfig(config({ SessionStart: pairs(16), Stop: [{ matcher: ['*'], handlers: [handler('pulse-beacon.cjs', 'open')] }] })));
  const five = ['conduct-review.cjs', 'build-followup.cjs', 'pulse-beacon.cjs', 'progress-ledger.cjs', 'allowance-tally.cjs'];
  const stopGroups = Array.from({ length: 13 }, () => ({ matcher: ['*'], handlers: five.map((id) => handler(id, 'open')) }));
  assert.throws(() => validateConfig(config({ Stop: stopGroups })), { message: 'hook config contains too many handlers' });
});

test('security coverage is demanded only on request', () => {
  const partial = config({ PreToolUse: [gateGroups()[0]] });
  assert.doesNotThrow(() => validateConfig(partial));
  assert.throws(() => validateConfig(partial, true), { message: 'hook config omitted required security coverage' });
  // Two groups that together cover the gate's four tools are enough.
  const split = config({
    PreToolUse: [
      { matcher: ['read', 'write'], handlers: [handler('sensitive-file-gate.cjs', 'closed')] },
      { matcher: ['edit', 'bash'], handlers: [handler('sensitive-file-gate.cjs', 'closed')] },
      gateGroups()[1],
    ],
  });
  assert.doesNotThrow(() => validateConfig(split, true));
});

test('building from disk demands coverage, a passed-in configuration does not', async () => {
  const partial = config({ PreToolUse: [gateGroups()[0]] });
  const ext = makeExtension({ hooksJson: partial });
  const mod = await ext.load();
  assert.throws(() => mod.createZolvaneHookBridge(createFakePi().pi, { rootDir: ext.root }), {
    message: 'hook config omitted required security coverage',
  });
  assert.doesNotThrow(() => mod.createZolvaneHookBridge(createFakePi().pi, { rootDir: ext.root, config: partial }));
});

test('a linked, missing or oversized hooks.json is refused', async () => {
  const linked = makeExtension();
  fs.renameSync(path.join(linked.root, 'hooks.json'), path.join(linked.root, 'real.json'));
  fs.symlinkSync('real.json', path.join(linked.root, 'hooks.json'));
  const missing = makeExtension({ hooksJson: null });
  const big = JSON.stringify(full(), null, 2) + ' '.repeat(65536);
  const oversized = makeExtension({ hooksJson: big });
  const malformed = makeExtension({ hooksJson: '{"version": 1,' });
  const cases = [
    [linked, { message: 'hook config must be a regular non-symlink file' }],
    [missing, { message: 'hook config must be a regular non-symlink file' }],
    [oversized, { message: 'hook config exceeded size limit' }],
    [malformed, SyntaxError],
  ];
  for (const [ext, want] of cases) {
    const mod = await ext.load();
    assert.throws(() => mod.createZolvaneHookBridge(createFakePi().pi, { rootDir: ext.root }), want);
  }
});

test('options outside their bounds are refused', async () => {
  const ext = makeExtension();
  const mod = await ext.load();
  const cases = [
    [{ timeoutMs: 0 }, 'hook timeout is outside its approved bound'],
    [{ timeoutMs: 5001 }, 'hook timeout is outside its approved bound'],
    [{ timeoutMs: 1.5 }, 'hook timeout is outside its approved bound'],
    [{ pipelineTimeoutMs: 10001 }, 'pipeline timeout is outside its approved bound'],
    [{ maxOutputBytes: 65537 }, 'hook output limit is outside its approved bound'],
    [{ maxOutputBytes: '10' }, 'hook output limit is outside its approved bound'],
  ];
  for (const [opts, want] of cases) {
    assert.throws(() => mod.createZolvaneHookBridge(createFakePi().pi, { rootDir: ext.root, ...opts }), { message: want }, JSON.stringify(opts));
  }
  for (const opts of [{ timeoutMs: 1 }, { timeoutMs: 5000 }, { pipelineTimeoutMs: 10000 }, { maxOutputBytes: 65536 }]) {
    assert.doesNotThrow(() => mod.createZolvaneHookBridge(createFakePi().pi, { rootDir: ext.root, ...opts }));
  }
});

test('a rejected configuration leaves a gate that blocks the guarded tools', async () => {
  const cases = [
    ['coverage missing on disk', makeExtension({ hooksJson: config({ PreToolUse: [gateGroups()[0]] }) })],
    ['malformed', makeExtension({ hooksJson: 'not json' })],
    ['absent', makeExtension({ hooksJson: null })],
  ];
  const linked = makeExtension();
  fs.renameSync(path.join(linked.root, 'hooks.json'), path.join(linked.root, 'real.json'));
  fs.symlinkSync('real.json', path.join(linked.root, 'hooks.json'));
  cases.push(['linked', linked]);
  for (const [label, ext] of cases) {
    const mod = await ext.load();
    const host = createFakePi();
    mod.default(host.pi);
    assert.deepEqual(host.subscribed(), ['tool_call'], label);
    const ctx = makeContext({ cwd: ext.project });
    for (const tool of ['read', 'write', 'edit', 'bash']) {
      assert.deepEqual(await host.emit('tool_call', toolCall(tool, { path: 'a' }), ctx), {
        block: true,
        reason: 'Zolvane security hooks are unavailable because their emitted configuration was rejected',
      }, `${label}: ${tool}`);
    }
    assert.equal(await host.emit('tool_call', toolCall('grep', { pattern: 'x' }), ctx), undefined, label);
  }
});

test('a sound configuration loads through the default export', async () => {
  const ext = makeExtension();
  const mod = await ext.load();
  const host = createFakePi();
  mod.default(host.pi);
  const ctx = makeContext({ cwd: ext.project });
  assert.ok(host.subscribed().includes('tool_call'));
  assert.equal(await host.emit('tool_call', toolCall('read', { path: 'a' }), ctx), undefined);
});

test('the frozen policy derives the security floor', async () => {
  const mod = await makeExtension().load();
  assert.deepEqual(mod.REQUIRED_SECURITY_COVERAGE, {
    'sensitive-file-gate.cjs': ['bash', 'edit', 'read', 'write'],
    'bulk-dir-gate.cjs': ['bash', 'read'],
  });
  assert.ok(Object.isFrozen(mod.EVENT_POLICY));
  assert.ok(Object.isFrozen(mod.EVENT_POLICY.PreToolUse['bulk-dir-gate.cjs'].matchers));
  assert.equal(mod.NODE_MISSING_CODE, 'ZOLVANE_NODE_MISSING');
});
