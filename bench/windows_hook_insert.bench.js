// Under wine: the time the keyboard hook's callback takes per key event,
// and the round trip of insertText into another process's edit box with no
// clipboard monitor, with a monitor that reads every change, and over a
// clipboard of 20 formats.
// Run by bench/bench_windows_hook_insert.sh (inside scripts/winenv, with
// the test build of the module, whose `simulation` reads the hook's timings).
'use strict';
const path = require('node:path');
const fs = require('node:fs');
const { spawn } = require('node:child_process');
const { loadModule, startApp, xdotool, waitFor, sleep, appCommand, testApp, work } = require(
  path.join(process.env.NUDGEWISE_SOURCE, 'windows', 'wine', 'harness.js'));

// Twenty insertions, the clipboard set up before each; their round trips
// in ms, sorted.
async function roundTrips(nudgewise, app, name, clipboard) {
  const times = [];
  for (let i = 0; i < 20; i++) {
    if (appCommand(...clipboard) !== 0) throw new Error(`${name}: clipboard not set`);
    await app.command('clear');
    const text = `${name} ${i}`;
    const started = process.hrtime.bigint();
    const inserted = nudgewise.insertText(text);
    times.push(Number(process.hrtime.bigint() - started) / 1e6);
    if (!inserted || !(await waitFor(() => app.text('single') === text, 5000))) {
      throw new Error(`${name}: insertion ${i} did not arrive`);
    }
  }
  times.sort((a, b) => a - b);
  console.log(`insertText round trip, ${name}: median ${times[10].toFixed(1)} ms, ` +
    `worst ${times[19].toFixed(1)} ms (best ${times[0].toFixed(1)} ms)`);
  return times;
}

async function main() {
  const nudgewise = loadModule();
  const app = await startApp();
  try {
    await app.command('focus multi');
    let reported = 0;
    nudgewise.onKeyDown(() => {
      reported += 1;
    });
    nudgewise.startKeyboardHook();
    await sleep(300);
    // The first keys bind Node-API and warm wine up.
    await xdotool('key', '--delay', '5', ...Array(20).fill('a'));
    await waitFor(() => reported >= 20, 10000);
    nudgewise.simulation.takeHookTimings();
    reported = 0;
    const keys = 200;
    for (let i = 0; i < keys; i += 50) await xdotool('key', '--delay', '5', ...Array(50).fill('a'));
    await waitFor(() => reported >= keys, 10000);
    const after = nudgewise.simulation.takeHookTimings();
    const calls = after.calls;
    const meanUs = after.totalNanos / calls / 1000;
    console.log(`hook callback per key-down event: ${calls} events, ` +
      `mean ${meanUs.toFixed(1)} us, max ${(after.maxNanos / 1000).toFixed(1)} us; ${reported} reported`);
    nudgewise.stopKeyboardHook();

    await app.command('focus single');
    await roundTrips(nudgewise, app, 'warm-up', ['clip-text', 'user text']);
    const plain = await roundTrips(nudgewise, app, 'no monitor', ['clip-text', 'user text']);
    await roundTrips(nudgewise, app, 'clipboard of 20 formats', ['clip-formats', '20']);
    const dir = fs.mkdtempSync(path.join(work, 'monitor-'));
    const monitor = spawn(testApp, ['clip-monitor', dir], { stdio: 'ignore' });
    const limit = setTimeout(() => monitor.kill(), 120000);
    try {
      if (!(await waitFor(() => fs.existsSync(path.join(dir, 'monitor')), 10000))) {
        throw new Error('the monitor did not start');
      }
      const monitored = await roundTrips(nudgewise, app, 'monitor reading every change', ['clip-text', 'user text']);
      console.log(`with the monitor: median ${(monitored[10] - plain[10]).toFixed(1)} ms over no monitor ` +
        '(waits: 20 ms for clipboard monitors, then until the target reads the text, at most 2000 ms, ' +
        'then for the clipboard to close, at most 1000 ms)');
    } finally {
      clearTimeout(limit);
      monitor.kill();
    }
  } finally {
    app.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
