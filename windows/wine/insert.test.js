// Text insertion by paste into another process's edit box, and the user's
// clipboard afterwards.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path').win32;
const { loadModule, useApp, appCommand, clipboardDump, waitFor, work, testApp } = require('./harness.js');

const nudgewise = loadModule();

const app = useApp();

test('twenty insertions in a row each paste their own text', async () => {
  await app.command('focus single');
  for (let i = 0; i < 20; i++) {
    await app.command('clear');
    const text = `insertion ${i} ✓`;
    assert.equal(nudgewise.insertText(text), true, text);
    const got = await waitFor(() => app.text('single') || undefined, 5000);
    assert.equal(got, text);
  }
});

// A monitor that ignores the marker and reads every change at once, as some
// clipboard tools do: its read must not count as the target's. (A target
// that pastes while such a monitor holds the clipboard open pastes nothing;
// that race is the monitor's, so an empty field is allowed here.)
test('a clipboard monitor that reads first does not bring the old clipboard back early', async () => {
  const dir = fs.mkdtempSync(path.join(work, 'monitor-'));
  const monitorFile = path.join(dir, 'monitor');
  const monitor = spawn(testApp, ['clip-monitor', dir], { stdio: 'ignore' });
  const limit = setTimeout(() => monitor.kill(), 60000);
  try {
    assert.ok(await waitFor(() => fs.existsSync(monitorFile), 10000), 'monitor listening');
    await app.command('focus single');
    for (let i = 0; i < 3; i++) {
      assert.equal(appCommand('clip-text', `old ${i}`), 0);
      await app.command('clear');
      assert.equal(nudgewise.insertText(`new ${i}`), true);
      const got = await waitFor(() => app.text('single') || undefined, 1000);
      assert.ok(got === undefined || got === `new ${i}`, `pasted ${JSON.stringify(got)}`);
      assert.equal(clipboardDump().text, `old ${i}`);
    }
    assert.match(fs.readFileSync(monitorFile, 'utf8'), /read new 2 excluded/, 'the monitor read the offered text, marked');
  } finally {
    clearTimeout(limit);
    monitor.kill();
  }
});

test('the clipboard before an insertion is back afterwards', async () => {
  await app.command('focus single');
  const cases = [
    { name: 'a text', put: ['clip-text', 'the user\u2019s clipboard'] },
    { name: 'an image', put: ['clip-image'] },
  ];
  for (const c of cases) {
    assert.equal(appCommand(...c.put), 0, c.name);
    const before = clipboardDump();
    await app.command('clear');
    assert.equal(nudgewise.insertText(`over ${c.name}`), true, c.name);
    assert.equal(await waitFor(() => app.text('single') || undefined, 5000), `over ${c.name}`, c.name);
    const afterwards = clipboardDump();
    assert.equal(afterwards.text, before.text, `${c.name}: text`);
    const memory = (dump) => dump.formats.filter((line) => !line.endsWith('handle'));
    for (const line of memory(before)) assert.ok(afterwards.formats.includes(line), `${c.name}: ${line}`);
  }
});

test('carriage returns are removed before pasting', async () => {
  await app.command('focus multi');
  await app.command('clear');
  assert.equal(nudgewise.insertText('one\r\ntwo'), true);
  const got = await waitFor(() => app.text('multi') || undefined, 5000);
  assert.equal(got.includes('\r'), false, JSON.stringify(got));
  assert.match(got, /one\s*two/);
});

test('a clipboard held open by another program gives false and stays as it was', async () => {
  assert.equal(appCommand('clip-text', 'kept'), 0);
  await app.command('focus single');
  await app.command('clear');
  const marker = path.join(work, `held-${process.pid}`);
  const holder = spawn(testApp, ['clip-hold', '3000', marker], { stdio: 'ignore' });
  const limit = setTimeout(() => holder.kill(), 20000);
  try {
    assert.ok(await waitFor(() => fs.existsSync(marker), 10000), 'clipboard held');
    assert.equal(nudgewise.insertText('not pasted'), false);
  } finally {
    await new Promise((resolve) => holder.once('exit', resolve));
    clearTimeout(limit);
  }
  assert.equal(clipboardDump().text, 'kept');
  assert.equal(app.text('single'), '');
});
