// The module's face in a real Windows node.exe, with the real UI Automation
// resolver (which wine's thin UI Automation gives no field to find).
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { loadModule, useApp, sleep, waitFor } = require('./harness.js');

const nudgewise = loadModule();

const app = useApp();

test('twelve enumerable, read-only, fixed functions in order', () => {
  const names = [
    'isAccessibilityTrusted', 'startFocusPolling', 'stopFocusPolling', 'startKeyboardHook', 'stopKeyboardHook',
    'setConsumeKeys', 'onFocusChange', 'onKeyDown', 'insertText', 'sampleScreenColor', 'refreshFocusNow',
    'setIgnoredBundleIdentifier',
  ];
  assert.deepEqual(Object.keys(nudgewise), names);
  for (const name of names) {
    const descriptor = Object.getOwnPropertyDescriptor(nudgewise, name);
    assert.equal(typeof descriptor.value, 'function', name);
    assert.equal(descriptor.enumerable, true, name);
    assert.equal(descriptor.writable, false, name);
    assert.equal(descriptor.configurable, false, name);
  }
});

test('trusted before anything was started', () => {
  assert.equal(nudgewise.isAccessibilityTrusted(), true);
});

test('screen colours', async () => {
  // The square shows once wine has drawn the window.
  const red = () => nudgewise.sampleScreenColor(app.red().x, app.red().y) === '#FF0000';
  assert.ok(await waitFor(red, 10000), `red square at ${JSON.stringify(app.red())}`);
  const { x, y } = app.red();
  const cases = [
    { name: 'the red square', args: [x, y], colour: '#FF0000' },
    { name: 'outside every display', args: [-100000, -100000], colour: '#FFFFFF' },
    { name: 'no coordinates', args: [], colour: '#FFFFFF' },
    { name: 'one coordinate', args: [x], colour: '#FFFFFF' },
    { name: 'not numbers', args: ['10', {}], colour: '#FFFFFF' },
    { name: 'not finite', args: [NaN, Infinity], colour: '#FFFFFF' },
    { name: 'beyond 32 bits', args: [2 ** 40, y], colour: '#FFFFFF' },
  ];
  for (const c of cases) assert.equal(nudgewise.sampleScreenColor(...c.args), c.colour, c.name);
});

test('the real resolver under wine finds no field, and nothing breaks', async () => {
  const events = [];
  nudgewise.onFocusChange((context) => events.push(context));
  assert.equal(nudgewise.refreshFocusNow(), null);
  nudgewise.startFocusPolling(50);
  await sleep(800);
  nudgewise.stopFocusPolling();
  // The first tick finds what the worker started with: no field, no report.
  assert.deepEqual(events, []);
  assert.equal(nudgewise.refreshFocusNow(), null);
});

test('insertText takes only a text', () => {
  for (const value of [undefined, null, 42, {}, ['a']]) assert.equal(nudgewise.insertText(value), false);
  assert.equal(nudgewise.insertText(''), false);
  assert.equal(nudgewise.insertText('\r\r'), false);
});
