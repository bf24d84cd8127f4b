// Text insertion by paste into another process's edit box, and the user's
// clipboard afterwards.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path').win32;
const { loadModule, useApp, appCommand, clipboardDump, waitFor, xdotool, work, testApp } = require('./harness.js');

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
    assert.ok(afterwards.formats.some((line) => line.endsWith(' ExcludeClipboardContentFromMonitorProcessing')),
      `${c.name}: the restored clipboard stays out of the history`);
  }
});

// The target sees exactly Ctrl+V, with the scan codes a keyboard sends,
// though the user still holds Shift (say from the Shift+Tab that accepted a
// completion); Shift is down again afterwards.
test('Shift held while inserting pastes the text, not a shortcut', async () => {
  const VK_SHIFT = 0x10, VK_CONTROL = 0x11, VK_V = 0x56;
  await app.command('focus single');
  await app.command('clear');
  assert.equal(await xdotool('keydown', 'shift'), 0);
  try {
    await waitFor(() => app.keys().includes(VK_SHIFT), 2000);
    app.clearKeys();
    assert.equal(nudgewise.insertText('held shift'), true);
    assert.equal(await waitFor(() => app.text('single') || undefined, 5000), 'held shift');
    const keys = app.keyEvents();
    const v = keys.find((key) => key.vk === VK_V);
    assert.ok(v, JSON.stringify(keys));
    assert.deepEqual({ ctrl: v.ctrl, alt: v.alt, shift: v.shift, scan: v.scan },
      { ctrl: true, alt: false, shift: false, scan: 0x2f }, 'V went down with Ctrl alone');
    assert.equal(keys.find((key) => key.vk === VK_CONTROL)?.scan, 0x1d, 'Ctrl with its scan code');
    const last = keys.findLast((key) => key.vk === VK_SHIFT);
    assert.ok(last && keys.indexOf(last) > keys.indexOf(v), `Shift down again: ${JSON.stringify(keys)}`);
  } finally {
    await xdotool('keyup', 'shift');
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

// Monitors that ignore the marker and read every change at once, as some
// clipboard tools do, read while the text is offered: whatever they get,
// the target pastes the new text, never the user's previous clipboard, and
// the user's clipboard comes back. These run last: the monitor inside the
// test application stays until it ends.
const monitors = [
  {
    name: 'a monitor that opens the clipboard with no window',
    async start(dir) {
      return spawn(testApp, ['clip-monitor', dir, 'no-window'], { stdio: 'ignore' });
    },
    log: (dir) => readOr(path.join(dir, 'monitor')),
  },
  {
    name: 'a monitor of another process with a window',
    async start(dir) {
      return spawn(testApp, ['clip-monitor', dir], { stdio: 'ignore' });
    },
    log: (dir) => readOr(path.join(dir, 'monitor')),
  },
  {
    name: 'a monitor with a window of the foreground process',
    async start() {
      await app.command('monitor');
      return undefined;
    },
    log: () => app.monitorLog(),
  },
];

function readOr(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

for (const monitor of monitors) {
  test(`with ${monitor.name}, twenty insertions paste the new text and restore the old`, async () => {
    const dir = fs.mkdtempSync(path.join(work, 'monitor-'));
    const child = await monitor.start(dir);
    const limit = setTimeout(() => child?.kill(), 120000);
    try {
      assert.ok(await waitFor(() => monitor.log(dir).startsWith('listening'), 10000), 'monitor listening');
      await app.command('focus single');
      for (let i = 0; i < 20; i++) {
        assert.equal(appCommand('clip-text', `old ${i}`), 0);
        await app.command('clear');
        assert.equal(nudgewise.insertText(`new ${i}`), true);
        assert.equal(await waitFor(() => app.text('single') || undefined, 5000), `new ${i}`, `insertion ${i}`);
        assert.equal(clipboardDump().text, `old ${i}`, `clipboard after insertion ${i}`);
      }
      const log = monitor.log(dir);
      // It did read while the text was offered, and the clipboard that came
      // back carried the marker.
      assert.match(log, /read (nothing|new \d+)/, log);
      assert.match(log, /read old 19 excluded/, log);
    } finally {
      clearTimeout(limit);
      child?.kill();
    }
  });
}
