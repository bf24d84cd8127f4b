// Under wine: the time the keyboard hook's callback takes per key event,
// and the round trip of insertText into another process's edit box.
// Run by bench/bench_windows_hook_insert.sh (inside scripts/winenv, with
// the test build of the module, whose `simulation` reads the hook's timings).
'use strict';
const path = require('node:path');
const { loadModule, startApp, xdotool, waitFor, sleep } = require(
  path.join(process.env.NUDGEWISE_SOURCE, 'windows', 'wine', 'harness.js'));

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
    const times = [];
    for (let i = 0; i < 20; i++) {
      await app.command('clear');
      const started = process.hrtime.bigint();
      const inserted = nudgewise.insertText(`round trip ${i}`);
      times.push(Number(process.hrtime.bigint() - started) / 1e6);
      if (!inserted || !(await waitFor(() => app.text('single') === `round trip ${i}`, 5000))) {
        throw new Error(`insertion ${i} did not arrive`);
      }
    }
    times.sort((a, b) => a - b);
    console.log(`insertText round trip: min ${times[0].toFixed(1)} ms, median ${times[10].toFixed(1)} ms, ` +
      `max ${times[19].toFixed(1)} ms (waits: 20 ms for clipboard monitors, then until the target reads ` +
      'the text, at most 2000 ms, then for the clipboard to close, at most 1000 ms)');
  } finally {
    app.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
