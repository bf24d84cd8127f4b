// The low-level keyboard hook with keys pressed through xdotool (real key
// events as far as Windows can tell) in the test application's window.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { loadModule, useApp, xdotool, waitFor, sleep } = require('./harness.js');

const nudgewise = loadModule();
const VK_TAB = 9;
const events = [];

const app = useApp((started) => started.command('focus multi'));

// Presses one key chord and gives back what the hook reported and whether
// the application received the key.
async function press(chord, virtualKey) {
  events.length = 0;
  app.clearKeys();
  assert.equal(await xdotool('key', '--clearmodifiers', chord), 0);
  const reported = await waitFor(() => events.find((e) => e.keyCode === virtualKey), 3000);
  // The application's key file is written on its own thread: give it time
  // to show a key that did arrive.
  const received = Boolean(await waitFor(() => app.keys().includes(virtualKey), 700));
  return { reported, received };
}

test('consuming switched on before the worker runs is dropped', async () => {
  nudgewise.setConsumeKeys(true);
  nudgewise.onKeyDown((key) => events.push(key));
  nudgewise.startKeyboardHook();
  await sleep(300);
  const { reported, received } = await press('Tab', VK_TAB);
  assert.ok(reported, 'Tab reported');
  assert.ok(received, 'Tab passed on');
});

test('keys are reported with their characters and flags', async () => {
  const cases = [
    { chord: 'a', vk: 0x41, characters: 'a', shift: false, ctrl: false, alt: false },
    { chord: 'shift+a', vk: 0x41, characters: 'A', shift: true, ctrl: false, alt: false },
    { chord: 'ctrl+b', vk: 0x42, shift: false, ctrl: true, alt: false },
    { chord: 'alt+c', vk: 0x43, shift: false, ctrl: false, alt: true },
    { chord: 'Return', vk: 0x0d, characters: '\r', shift: false, ctrl: false, alt: false },
    { chord: 'super+x', vk: 0x58, cmd: true, shift: false, ctrl: false, alt: false },
  ];
  for (const c of cases) {
    const { reported } = await press(c.chord, c.vk);
    assert.ok(reported, `${c.chord} reported`);
    assert.deepEqual(Object.keys(reported), ['keyCode', 'characters', 'cmd', 'ctrl', 'alt', 'shift'], c.chord);
    if (c.characters !== undefined) assert.equal(reported.characters, c.characters, c.chord);
    assert.equal(typeof reported.characters, 'string', c.chord);
    assert.equal(reported.cmd, c.cmd ?? false, c.chord);
    assert.equal(reported.shift, c.shift, c.chord);
    assert.equal(reported.ctrl, c.ctrl, c.chord);
    assert.equal(reported.alt, c.alt, c.chord);
  }
});

// The characters come from the keyboard state the focused application
// sees, Caps Lock's toggle included, not from the worker thread's own.
test('with Caps Lock on, letters are reported in upper case and Shift turns them back', async () => {
  const VK_CAPITAL = 0x14;
  events.length = 0;
  assert.equal(await xdotool('key', 'Caps_Lock'), 0);
  try {
    assert.ok(await waitFor(() => events.find((e) => e.keyCode === VK_CAPITAL), 3000), 'Caps Lock reported');
    const cases = [
      { chord: 'f', vk: 0x46, characters: 'F' },
      { chord: 'shift+g', vk: 0x47, characters: 'g' },
      { chord: '7', vk: 0x37, characters: '7' },
    ];
    for (const c of cases) {
      events.length = 0;
      // Without --clearmodifiers, which would switch Caps Lock off.
      assert.equal(await xdotool('key', c.chord), 0);
      const reported = await waitFor(() => events.find((e) => e.keyCode === c.vk), 3000);
      assert.ok(reported, `${c.chord} reported`);
      assert.equal(reported.characters, c.characters, c.chord);
    }
  } finally {
    await xdotool('key', 'Caps_Lock');
  }
  const { reported } = await press('h', 0x48);
  assert.equal(reported?.characters, 'h', 'Caps Lock off again');
});

// Wine gives the hook the Alt of Alt+Tab but not its Tab: that case is
// checked on the decision alone (the host's unit tests).
test('Tab is swallowed only while consuming, and never with control or a Windows key held', async () => {
  const cases = [
    { consume: true, chord: 'Tab', swallowed: true },
    { consume: true, chord: 'shift+Tab', swallowed: true },
    { consume: true, chord: 'ctrl+Tab', swallowed: false },
    { consume: true, chord: 'super+Tab', swallowed: false },
    { consume: false, chord: 'Tab', swallowed: false },
    { consume: false, chord: 'shift+Tab', swallowed: false },
  ];
  for (const c of cases) {
    nudgewise.setConsumeKeys(c.consume);
    const { reported, received } = await press(c.chord, VK_TAB);
    const name = `${c.chord} consuming ${c.consume}`;
    assert.ok(reported, `${name}: reported`);
    assert.equal(received, !c.swallowed, `${name}: passed on`);
  }
  nudgewise.setConsumeKeys(false);
});

test("the module's own injected keys are neither reported nor swallowed", async () => {
  nudgewise.setConsumeKeys(true);
  events.length = 0;
  app.clearKeys();
  assert.equal(nudgewise.insertText('pasted'), true);
  assert.ok(await waitFor(() => app.text('multi').includes('pasted'), 5000), 'the paste arrived');
  await sleep(300);
  assert.deepEqual(events, []);
  assert.ok(app.keys().includes(0x56), 'V reached the application');
  nudgewise.setConsumeKeys(false);
});

test('a handler that throws keeps receiving keys', async () => {
  let calls = 0;
  nudgewise.onKeyDown(() => {
    calls += 1;
    throw new Error('handler failure');
  });
  for (const chord of ['x', 'y', 'z']) await xdotool('key', chord);
  assert.ok(await waitFor(() => calls >= 3, 3000), `calls: ${calls}`);
  nudgewise.onKeyDown((key) => events.push(key));
});

test('no keys after the hook is stopped; stopping twice is harmless', async () => {
  nudgewise.stopKeyboardHook();
  nudgewise.stopKeyboardHook();
  await sleep(200);
  const { reported, received } = await press('d', 0x44);
  assert.equal(reported, undefined);
  assert.ok(received);
  nudgewise.startKeyboardHook();
  nudgewise.startKeyboardHook();
  await sleep(300);
  events.length = 0;
  await xdotool('key', 'e');
  await waitFor(() => events.length > 0, 3000);
  await sleep(200);
  assert.equal(events.filter((e) => e.keyCode === 0x45).length, 1, 'one hook after two starts');
});
