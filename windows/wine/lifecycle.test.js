// The module in host processes of its own: loading under another executable
// name, and a process that ends while the hook and polling run.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path').win32;
const { work, runHost } = require('./harness.js');

const nodeExe = process.env.NUDGEWISE_NODE_EXE;
const modulePath = process.env.NUDGEWISE_MODULE;

test('loads under a renamed host executable', () => {
  const renamed = path.join(work, 'renamed-host.exe');
  fs.copyFileSync(nodeExe, renamed);
  const run = runHost(renamed, `console.log(Object.keys(require(${JSON.stringify(modulePath)})).length)`);
  assert.equal(run.status, 0, run.output);
  assert.equal(run.output.trim(), '12');
});

test('a host ends promptly while the hook and polling run', () => {
  const script = `
    const m = require(${JSON.stringify(modulePath)});
    m.onKeyDown(() => {});
    m.onFocusChange(() => {});
    m.startKeyboardHook();
    m.startFocusPolling(20);
    setTimeout(() => console.log('done'), 300);`;
  const run = runHost(nodeExe, script);
  assert.equal(run.status, 0, run.output);
  assert.equal(run.output.trim(), 'done');
  // Start-up under wine takes about a second; hanging would take the limit.
  assert.ok(run.elapsedMs < 15000, `${run.elapsedMs} ms`);
});
