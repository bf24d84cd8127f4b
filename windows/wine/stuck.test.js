// A focus capture stuck in an application that does not answer, through the
// test build of the module: its simulated field takes seconds to answer each
// UI Automation call, as a hung application does. Keys are real (xdotool in
// the test application's window).
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { loadModule, useApp, xdotool, waitFor, sleep } = require('./harness.js');

const nudgewise = loadModule();
const { simulation } = nudgewise;
const VK_TAB = 9;
// What the module waits for a command at most (limits::commandTimeoutMs),
// with room for a busy machine.
const commandBoundMs = 6000 + 2000;
const events = [];

const app = useApp((started) => started.command('focus multi'));

const field = { executable: 'notepad.exe', document: 'hello', selectionStart: 5, caretHeight: 18, identity: 1 };

// Puts the worker into a capture of the slow field, and gives the field back
// afterwards (which waits for the call in flight).
async function whileStuck(answerDelayMs, body) {
  simulation.show({ ...field, answerDelayMs });
  nudgewise.startFocusPolling(80);
  await sleep(300);
  try {
    await body();
  } finally {
    nudgewise.stopFocusPolling();
    simulation.show(null);
  }
}

test('keys typed during a stuck capture arrive at once, and Tab is swallowed', async () => {
  nudgewise.onKeyDown((key) => events.push({ key, at: Date.now() }));
  nudgewise.startKeyboardHook();
  nudgewise.setConsumeKeys(true);
  await sleep(300);
  await whileStuck(3000, async () => {
    for (const [chord, vk] of [['a', 0x41], ['b', 0x42], ['Tab', VK_TAB], ['c', 0x43]]) {
      events.length = 0;
      app.clearKeys();
      assert.equal(await xdotool('key', chord), 0);
      const pressed = Date.now();
      const reported = await waitFor(() => events.find((e) => e.key.keyCode === vk), 2500, 5);
      assert.ok(reported, `${chord} reported`);
      // A hook behind the worker would wait for the 3 s call.
      assert.ok(reported.at - pressed < 1000, `${chord} reported after ${reported.at - pressed} ms`);
      const received = Boolean(await waitFor(() => app.keys().includes(vk), 700));
      assert.equal(received, vk !== VK_TAB, `${chord} passed on`);
    }
  });
  nudgewise.setConsumeKeys(false);
});

test('refreshFocusNow and insertText during a stuck capture give up within their bound', async () => {
  // Longer than both waits together, so that neither command is begun.
  await whileStuck(16000, async () => {
    const cases = [
      { name: 'refreshFocusNow', call: () => nudgewise.refreshFocusNow(), failure: null },
      { name: 'insertText', call: () => nudgewise.insertText('never pasted'), failure: false },
    ];
    for (const c of cases) {
      const started = Date.now();
      const result = c.call();
      const elapsed = Date.now() - started;
      assert.equal(result, c.failure, c.name);
      assert.ok(elapsed < commandBoundMs, `${c.name} returned after ${elapsed} ms`);
    }
  });
  // The given-up insertion is not carried out once the worker is free.
  await sleep(500);
  assert.ok(!app.text('multi').includes('never pasted'));
  // And the worker serves commands again.
  simulation.show(field);
  assert.equal(nudgewise.refreshFocusNow()?.elementId, 'notepad.exe-42.1');
});
