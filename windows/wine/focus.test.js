// Focus polling, refresh and their JavaScript objects, through the worker and
// binding of the test build, which resolves focus in a simulated UI
// Automation desktop (wine's own finds no text field).
'use strict';
const { test, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { loadModule, waitFor, sleep, runHost } = require('./harness.js');

const nudgewise = loadModule();
const { simulation } = nudgewise;
const events = [];
const collect = (context) => events.push(context);

const field = {
  executable: 'notepad.exe',
  windowTitle: 'notes.txt - Editor',
  name: 'Body',
  document: 'hello world',
  selectionStart: 5,
  caretX: 140,
  caretY: 210,
  caretHeight: 18,
  identity: 1,
};

// The next event, within timeoutMs; undefined when none came.
async function nextEvent(timeoutMs = 3000) {
  const got = await waitFor(() => events.length > 0, timeoutMs);
  return got ? events.shift() : undefined;
}

beforeEach(() => {
  nudgewise.stopFocusPolling();
  nudgewise.setIgnoredBundleIdentifier();
  simulation.show(null);
  nudgewise.onFocusChange(collect);
  events.length = 0;
});

// Starts polling from "nothing focused" so that every test begins at the
// same point.
async function startPolling(interval) {
  nudgewise.startFocusPolling(interval);
  await sleep(150);
  events.length = 0;
}

// First, while the worker has never seen a field.
test('refreshFocusNow: the field, else the last context, else null', async () => {
  assert.equal(nudgewise.refreshFocusNow(), null);
  simulation.show(field);
  const context = nudgewise.refreshFocusNow();
  assert.equal(context.elementId, 'notepad.exe-42.1');
  simulation.show(null);
  assert.deepEqual(nudgewise.refreshFocusNow(), context);
  assert.deepEqual(events, [], 'a refresh calls no handler');
});

test('a focused field arrives as the focus object, keys in order', async () => {
  await startPolling(40);
  simulation.show(field);
  const context = await nextEvent();
  assert.ok(context);
  assert.deepEqual(Object.keys(context), [
    'appName', 'bundleIdentifier', 'elementId', 'precedingText', 'trailingText', 'selectedText', 'windowTitle',
    'surroundingContext', 'caretQuality', 'isSecureField', 'isRtl', 'caretRect', 'inputRect',
  ]);
  assert.equal(context.appName, 'notepad.exe');
  assert.equal(context.bundleIdentifier, 'notepad.exe');
  assert.equal(context.elementId, 'notepad.exe-42.1');
  assert.equal(context.precedingText, 'hello');
  assert.equal(context.trailingText, ' world');
  assert.equal(context.selectedText, '');
  assert.equal(context.windowTitle, 'notes.txt - Editor');
  assert.equal(typeof context.surroundingContext, 'string');
  assert.ok(['exact', 'derived', 'estimated'].includes(context.caretQuality));
  assert.equal(context.isSecureField, false);
  assert.equal(context.isRtl, false);
  for (const rect of [context.caretRect, context.inputRect]) {
    assert.deepEqual(Object.keys(rect), ['x', 'y', 'width', 'height']);
    for (const value of Object.values(rect)) assert.equal(typeof value, 'number');
  }
  assert.equal(context.caretRect.x, 140);
  assert.equal(context.caretRect.y, 210);
  assert.deepEqual(context.inputRect, { x: 100, y: 200, width: 300, height: 60 });
});

test('what a tick reports within one element', async () => {
  const cases = [
    { name: 'the caret one line down', change: { caretY: 228 }, reported: true },
    { name: 'the caret to the right', change: { caretX: 150 }, reported: true },
    { name: 'other text before the caret', change: { document: 'help world', selectionStart: 4 }, reported: true },
    { name: 'only the caret height', change: { caretHeight: 30 }, reported: false },
    { name: 'only the text after the caret', change: { document: 'hello there' }, reported: false },
    { name: 'only the window title', change: { windowTitle: 'other' }, reported: false },
  ];
  for (const c of cases) {
    simulation.show(field);
    await startPolling(40);
    simulation.show({ ...field, ...c.change });
    const event = await nextEvent(c.reported ? 3000 : 500);
    assert.equal(Boolean(event), c.reported, c.name);
    nudgewise.stopFocusPolling();
  }
});

test('focus leaving every field arrives once as null', async () => {
  simulation.show(field);
  await startPolling(40);
  simulation.show(null);
  assert.equal(await nextEvent(), null);
  assert.equal(await nextEvent(500), undefined);
});

test('another element is reported', async () => {
  simulation.show(field);
  await startPolling(40);
  simulation.show({ ...field, identity: 2 });
  const context = await nextEvent();
  assert.equal(context.elementId, 'notepad.exe-42.2');
});

test('the ignored executable, ignoring case, and clearing it', async () => {
  const clearings = [
    { name: 'no argument', clear: () => nudgewise.setIgnoredBundleIdentifier() },
    { name: 'null', clear: () => nudgewise.setIgnoredBundleIdentifier(null) },
    { name: 'a number', clear: () => nudgewise.setIgnoredBundleIdentifier(7) },
    { name: 'the empty text', clear: () => nudgewise.setIgnoredBundleIdentifier('') },
  ];
  for (const c of clearings) {
    simulation.show(field);
    await startPolling(40);
    nudgewise.setIgnoredBundleIdentifier('NOTEPAD.EXE');
    assert.equal(await nextEvent(), null, `${c.name}: ignored`);
    c.clear();
    const context = await nextEvent();
    assert.equal(context && context.appName, 'notepad.exe', `${c.name}: reported again`);
    nudgewise.stopFocusPolling();
  }
});

test('a refreshed element is still reported by the next tick', async () => {
  await startPolling(40);
  simulation.show({ ...field, identity: 3 });
  nudgewise.stopFocusPolling();
  await sleep(100);
  events.length = 0;
  assert.equal(nudgewise.refreshFocusNow().elementId, 'notepad.exe-42.3');
  nudgewise.startFocusPolling(40);
  const context = await nextEvent();
  assert.equal(context && context.elementId, 'notepad.exe-42.3');
});

test('the polling interval: missing, not a number, or a number', async () => {
  const cases = [
    { name: 'missing', args: [], interval: 80 },
    { name: 'a string', args: ['250'], interval: 80 },
    { name: 'not finite', args: [NaN], interval: 80 },
    { name: '250', args: [250], interval: 250 },
  ];
  for (const c of cases) {
    nudgewise.startFocusPolling(...c.args);
    await sleep(100);
    simulation.takeResolutionCount();
    await sleep(1500);
    const ticks = simulation.takeResolutionCount();
    nudgewise.stopFocusPolling();
    const expected = 1500 / c.interval;
    assert.ok(ticks >= expected * 0.5 && ticks <= expected * 1.5, `${c.name}: ${ticks} ticks in 1.5 s`);
  }
});

test('starting polling again restarts it with one immediate capture', async () => {
  nudgewise.startFocusPolling(60000);
  await sleep(200);
  assert.equal(simulation.takeResolutionCount(), 1);
  nudgewise.startFocusPolling(60000);
  await sleep(200);
  assert.equal(simulation.takeResolutionCount(), 1);
  nudgewise.stopFocusPolling();
});

test('a handler that is not a function silences events until a function comes', async () => {
  simulation.show(field);
  await startPolling(40);
  nudgewise.onFocusChange(42);
  simulation.show({ ...field, identity: 4 });
  await sleep(400);
  assert.deepEqual(events, []);
  nudgewise.onFocusChange(collect);
  simulation.show({ ...field, identity: 5 });
  const context = await nextEvent();
  assert.equal(context && context.elementId, 'notepad.exe-42.5');
});

test('a handler that throws keeps receiving events', async () => {
  let calls = 0;
  nudgewise.onFocusChange(() => {
    calls += 1;
    throw new Error('handler failure');
  });
  await startPolling(40);
  for (const identity of [6, 7, 8]) {
    simulation.show({ ...field, identity });
    await sleep(200);
  }
  assert.ok(calls >= 3, `calls: ${calls}`);
});

test('handlers replaced while events flow: a released handler gets nothing new', async () => {
  await startPolling(5);
  const counts = [];
  for (let i = 0; i < 100; i++) {
    counts.push(0);
    const mine = i;
    nudgewise.onFocusChange(() => {
      counts[mine] += 1;
    });
    simulation.show({ ...field, identity: 100 + i });
    await sleep(5);
  }
  // Events queued before a replacement are still delivered: let them drain.
  await sleep(300);
  const released = counts.slice(0, -1);
  const last = counts.at(-1);
  simulation.show({ ...field, identity: 999 });
  assert.ok(await waitFor(() => counts.at(-1) > last, 3000), 'the current handler gets the next event');
  assert.deepEqual(counts.slice(0, -1), released);
});

test('an environment that closes while its events flow', () => {
  // A worker thread's environment takes the events, then ends while the
  // addon's worker keeps polling; the main thread then uses the module.
  const modulePath = JSON.stringify(process.env.NUDGEWISE_MODULE);
  const script = `
    const { Worker } = require('node:worker_threads');
    const inner = new Worker(\`
      const m = require(\${JSON.stringify(${modulePath})});
      let n = 0;
      m.onFocusChange(() => { n += 1; });
      m.onKeyDown(() => {});
      m.startFocusPolling(1);
      const timer = setInterval(() => m.simulation.show({ document: 'x' + n, identity: n % 7 }), 1);
      setTimeout(() => { clearInterval(timer); process.exit(0); }, 300);
    \`, { eval: true });
    inner.on('exit', async () => {
      const m = require(${modulePath});
      let got = 0;
      m.onFocusChange(() => { got += 1; });
      m.simulation.show(null);
      m.startFocusPolling(5);
      m.simulation.show({ document: 'after', identity: 99 });
      setTimeout(() => { console.log(got > 0 ? 'delivered' : 'nothing'); process.exit(0); }, 500);
    });`;
  const run = runHost(process.env.NUDGEWISE_NODE_EXE, script);
  assert.equal(run.status, 0, run.output);
  assert.equal(run.output.trim(), 'delivered');
});
